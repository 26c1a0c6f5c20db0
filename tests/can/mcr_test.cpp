#include "can/zkmcr.h"

#include <cstring>

#include "can_fixture.h"
#include "frame/heap.h"
#include "host/module_ids.h"
#include "host/vcm.h"

namespace {

class McrTest : public CanTest {
protected:
    static uint32_t ring(uint32_t depth, uint32_t len = 4)
    {
        uint32_t b = 99;
        EXPECT_EQ(zkmcr_buffer(len, depth, &b), 0);
        return b;
    }
    static uint32_t client(uint32_t b, uint32_t mode, zkmcr_overrun_fn cb = nullptr)
    {
        uint32_t c = 99;
        EXPECT_EQ(zkmcr_client(b, mode, cb, &c), 0);
        return c;
    }
    static int write(uint32_t b, uint32_t v) { return zkmcr_write(b, &v); }
    static std::vector<uint32_t> drain(uint32_t b, uint32_t c)
    {
        std::vector<uint32_t> got;
        uint32_t v;
        while (zkmcr_read(b, c, &v) == 0)
            got.push_back(v);
        return got;
    }
};

int answer;
int answer_cb(uint32_t, uint32_t, const void *) { return answer; }

TEST_F(McrTest, RegistersOnceAsMultiClientRingbuffer)
{
    EXPECT_EQ(zkmcr_init(), 1);
    vcm_module_entry *e = vcm_module_find(VCM_ID_MCR, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "Multi Client Ringbuffer");
    EXPECT_EQ(vcm_module_find(VCM_ID_MCR, e), nullptr);
}

// Depth 3: the fourth unread write finds the client overrun.
struct mode_case {
    uint32_t mode;
    int cb_answer;
    int fourth_write;
    std::vector<uint32_t> read;
    uint32_t last_state;
};

TEST_F(McrTest, OverrunModes)
{
    const mode_case cases[] = {
        {1, 0, ZKMCR_PUSHED, {2, 3, 4}, 1},
        {2, 0, ZKMCR_REFUSED, {1, 2, 3}, 2},
        {4, 1, ZKMCR_PUSHED, {2, 3, 4}, 4},
        {4, 2, ZKMCR_REFUSED, {1, 2, 3}, 4},
        {4, 7, ZKMCR_REFUSED, {1, 2, 3}, 4},   // an answer out of range refuses, never ends the image
        {0, 0, ZKMCR_REFUSED, {1, 2, 3}, 2},   // an invalid mode refuses
        {9, 0, ZKMCR_REFUSED, {1, 2, 3}, 2},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " answer " << c.cb_answer);
        answer = c.cb_answer;
        uint32_t b = ring(3);
        uint32_t cl = client(b, c.mode, c.mode == 4 ? answer_cb : nullptr);
        for (uint32_t v = 1; v <= 3; ++v)
            EXPECT_EQ(write(b, v), ZKMCR_WRITTEN);
        EXPECT_EQ(write(b, 4), c.fourth_write);
        EXPECT_EQ(zkmcr_client_last_write_state(b, cl), c.last_state);
        EXPECT_EQ(drain(b, cl), c.read);
    }
}

// Mode 4 with nobody to ask refuses the write, as an out-of-range answer
// does: the image goes on, the client keeps its elements and is marked.
TEST_F(McrTest, CallbackModeWithoutACallbackRefuses)
{
    uint32_t b = ring(2);
    uint32_t cl = client(b, 4);
    uint32_t pushed = client(b, 1);
    EXPECT_EQ(write(b, 1), ZKMCR_WRITTEN);
    EXPECT_EQ(write(b, 2), ZKMCR_WRITTEN);
    EXPECT_EQ(write(b, 3), ZKMCR_REFUSED);
    EXPECT_EQ(zkmcr_client_last_write_state(b, cl), 4u);
    EXPECT_EQ(zkmcr_client_last_write_state(b, pushed), 1u);
    EXPECT_EQ(drain(b, cl), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(drain(b, pushed), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(write(b, 4), ZKMCR_WRITTEN) << "room again once read";
}

TEST_F(McrTest, ExplicitFatalModeEndsTheImage)
{
    uint32_t b = ring(1);
    client(b, 3);
    write(b, 1);
    EXPECT_BOARD_EXIT(write(b, 2), 1);
    EXPECT_EQ(msgs().back().number, 214);
    EXPECT_EQ(msgs().back().text, "zkmcr_write(): Overrun for client 0, buffer 0");
}

TEST_F(McrTest, StricterModeWinsAndCallbackDecides)
{
    uint32_t b = ring(1);
    client(b, 1);
    client(b, 2);
    write(b, 1);
    EXPECT_EQ(write(b, 2), ZKMCR_REFUSED);
    uint32_t b2 = ring(1);
    answer = 1;
    client(b2, 4, answer_cb);
    client(b2, 2);
    write(b2, 1);
    EXPECT_EQ(write(b2, 2), ZKMCR_PUSHED);
}

TEST_F(McrTest, DisconnectedClientIsSkippedAndReconnectsAtWriteIndex)
{
    uint32_t b = ring(2);
    uint32_t c = client(b, 2);
    write(b, 1);
    zkmcr_client_disconnect(b, c);
    uint32_t v;
    EXPECT_EQ(zkmcr_read(b, c, &v), 1);
    for (uint32_t i = 2; i < 8; ++i)
        EXPECT_EQ(write(b, i), ZKMCR_WRITTEN);
    zkmcr_client_connect(b, c);
    EXPECT_TRUE(drain(b, c).empty());
    write(b, 8);
    EXPECT_EQ(drain(b, c), std::vector<uint32_t>{8});
}

TEST_F(McrTest, NreadCopiesPartAndConsumes)
{
    uint32_t b = ring(2, 16);
    uint32_t c = client(b, 1);
    uint8_t e[16];
    for (int i = 0; i < 16; ++i)
        e[i] = uint8_t(i + 1);
    zkmcr_write(b, e);
    uint8_t d[16] = {};
    EXPECT_EQ(zkmcr_nread(b, c, 8, d), 0);
    EXPECT_EQ(d[7], 8);
    EXPECT_EQ(d[8], 0);
    EXPECT_EQ(zkmcr_read(b, c, d), 1);
}

TEST_F(McrTest, ClearDropsUnreadAndDestroyEmptiesTheRecord)
{
    uint32_t b = ring(3);
    uint32_t c = client(b, 1);
    write(b, 1);
    write(b, 2);
    EXPECT_EQ(zkmcr_clear(b), 0);
    EXPECT_TRUE(drain(b, c).empty());
    EXPECT_EQ(zkmcr_clear_quick(77), 211);
    zkmcr_destroy(b);
    EXPECT_EQ(zkmcr_element_length(b), 0u);
    zkmcr_destroy(b);  // twice: nothing left to free
    uint32_t b2 = ring(3);
    EXPECT_NE(b2, b);  // indices are not reused
}

TEST_F(McrTest, CreationWithoutInitEndsTheImage)
{
    vcm_module_status_set(vcm_module_find(VCM_ID_MCR, nullptr), VCM_STATUS_REGISTERED);
    uint32_t b;
    EXPECT_BOARD_EXIT(zkmcr_buffer(4, 1, &b), 1);
    EXPECT_EQ(msgs().back().number, 210);
}

// Callbacks that change the ring module while the write that asked them is
// under way: the table of rings grows (and moves), the asking ring gets a
// reader more, or goes. The write lands where the ring is now, or nowhere.
int grow_answer = ZKMCR_MODE_PUSH;
int grow_table(uint32_t, uint32_t, const void *)
{
    for (int k = 0; k < 16; ++k) {
        uint32_t b;
        zkmcr_buffer(4, 1, &b);
    }
    return grow_answer;
}
int add_reader(uint32_t buffer, uint32_t, const void *)
{
    for (int k = 0; k < 16; ++k) {
        uint32_t c;
        zkmcr_client(buffer, ZKMCR_MODE_PUSH, nullptr, &c);
    }
    return ZKMCR_MODE_PUSH;
}
int destroy_ring(uint32_t buffer, uint32_t, const void *)
{
    zkmcr_destroy(buffer);
    return ZKMCR_MODE_PUSH;
}

TEST_F(McrTest, ACallbackThatChangesTheRingsSendsNoWriteAstray)
{
    ring(1);  // the asking ring is not the table's first entry
    uint32_t b = ring(1);
    uint32_t c = client(b, ZKMCR_MODE_CALLBACK, grow_table);
    EXPECT_EQ(write(b, 1), ZKMCR_WRITTEN);
    EXPECT_EQ(write(b, 2), ZKMCR_PUSHED);
    EXPECT_EQ(drain(b, c), std::vector<uint32_t>{2});
    EXPECT_EQ(write(b, 3), ZKMCR_WRITTEN);
    EXPECT_EQ(drain(b, c), std::vector<uint32_t>{3});

    uint32_t r = ring(1);
    uint32_t rc = client(r, ZKMCR_MODE_CALLBACK, add_reader);
    write(r, 1);
    EXPECT_EQ(write(r, 2), ZKMCR_PUSHED);
    EXPECT_EQ(drain(r, rc), std::vector<uint32_t>{2});

    uint32_t d = ring(1);
    client(d, ZKMCR_MODE_CALLBACK, destroy_ring);
    write(d, 1);
    EXPECT_EQ(write(d, 2), ZKMCR_REFUSED);
    EXPECT_EQ(zkmcr_element_length(d), 0u);
    EXPECT_EQ(write(d, 3), ZKMCR_REFUSED);  // a destroyed ring takes nothing
}

// What no ring or reader names is refused, nothing read or written for it.
TEST_F(McrTest, UnknownRingsAndReadersAreRefused)
{
    uint32_t b = ring(2);
    uint32_t c = client(b, ZKMCR_MODE_PUSH);
    zkmcr_destroy(b);
    uint32_t v = 7;
    for (uint32_t bad : {b, b + 1, 0xFFFFFFFFu}) {
        EXPECT_EQ(zkmcr_write(bad, &v), ZKMCR_REFUSED);
        EXPECT_EQ(zkmcr_read(bad, c, &v), 1);
        EXPECT_EQ(zkmcr_client_connect(bad, c), 0);
        EXPECT_EQ(zkmcr_client_disconnect(bad, c), 0);
        EXPECT_EQ(zkmcr_client_last_write_state(bad, c), 0u);
    }
    uint32_t live = ring(2);
    EXPECT_EQ(zkmcr_read(live, 5, &v), 1);
    EXPECT_EQ(zkmcr_client_last_write_state(live, 5), 0u);
    EXPECT_EQ(zkmcr_client_connect(live, 5), 0);
    EXPECT_EQ(v, 7u);
}

// A ring the heap cannot hold: the caller hears of it, the image goes on.
TEST_F(McrTest, ARingTheHeapCannotHoldIsReportedToTheCaller)
{
    const uint32_t used = dlmalloc_bytes_in_use();
    uint32_t b = 99;
    EXPECT_EQ(zkmcr_buffer_try(112, 1000000, &b), 15);
    EXPECT_EQ(b, 99u);
    EXPECT_EQ(dlmalloc_bytes_in_use(), used);
    b = ring(2);
    uint32_t c = 99;
    EXPECT_EQ(zkmcr_client_try(b, ZKMCR_MODE_PUSH, nullptr, &c), 0);
    EXPECT_EQ(c, 0u);
}

// A new depth rebuilds the ring in place: the readers keep their ring and
// their index, unread elements are gone, the old storage goes back.
TEST_F(McrTest, ARingResizedInPlaceKeepsItsReaders)
{
    uint32_t b = ring(2);
    uint32_t c = client(b, ZKMCR_MODE_PUSH);
    const uint32_t used = dlmalloc_bytes_in_use();
    write(b, 1);
    for (uint32_t depth : {8u, 1u, 4u})
        EXPECT_EQ(zkmcr_resize(b, depth), 0);
    EXPECT_TRUE(drain(b, c).empty());
    for (uint32_t v = 1; v <= 5; ++v)
        write(b, v);
    EXPECT_EQ(drain(b, c), (std::vector<uint32_t>{2, 3, 4, 5}));
    EXPECT_EQ(zkmcr_resize(b, 1000000000u), 15);  // too large: the ring stays as it was
    write(b, 6);
    EXPECT_EQ(drain(b, c), std::vector<uint32_t>{6});
    EXPECT_EQ(zkmcr_resize(b, 2), 0);
    EXPECT_EQ(dlmalloc_bytes_in_use(), used);
    zkmcr_destroy(b);
    EXPECT_EQ(zkmcr_resize(b, 4), 211);
}

// An overrun callback that writes into the ring that asks it, or into one
// whose callback writes back: the nested write asks no callback of a ring
// already asking (it asked again and again, until the stack ran out); it is
// refused as a full reader without a callback refuses, and the outer write
// goes on with the callback's answer.
uint32_t pair_of[2];
int nested_results[2];
int write_into_partner(uint32_t buffer, uint32_t, const void *)
{
    const int self = buffer == pair_of[0] ? 0 : 1;
    uint32_t v = 99;
    nested_results[self] = zkmcr_write(pair_of[1 - self], &v);
    return ZKMCR_MODE_PUSH;
}

TEST_F(McrTest, AWriteFromInsideARingsCallbackAsksNoCallbackOfThatRingAgain)
{
    for (const bool ping_pong : {false, true}) {
        SCOPED_TRACE(ping_pong ? "two rings writing into each other" : "a ring writing into itself");
        pair_of[0] = ring(1);
        pair_of[1] = ping_pong ? ring(1) : pair_of[0];
        const uint32_t c0 = client(pair_of[0], ZKMCR_MODE_CALLBACK, write_into_partner);
        const uint32_t c1 = ping_pong ? client(pair_of[1], ZKMCR_MODE_CALLBACK, write_into_partner) : c0;
        write(pair_of[0], 1);
        if (ping_pong)
            write(pair_of[1], 1);
        nested_results[0] = nested_results[1] = -1;
        EXPECT_EQ(write(pair_of[0], 2), ZKMCR_PUSHED);
        if (ping_pong) {
            EXPECT_EQ(nested_results[1], ZKMCR_REFUSED);  // into the asking ring
            EXPECT_EQ(nested_results[0], ZKMCR_PUSHED);
            EXPECT_EQ(drain(pair_of[1], c1), std::vector<uint32_t>{99});
        } else {
            EXPECT_EQ(nested_results[0], ZKMCR_REFUSED);
        }
        EXPECT_EQ(drain(pair_of[0], c0), std::vector<uint32_t>{2});
        // asked again by the next write from outside
        write(pair_of[0], 3);
        nested_results[0] = -1;
        EXPECT_EQ(write(pair_of[0], 4), ZKMCR_PUSHED);
        EXPECT_NE(nested_results[0], -1);
    }
}

// A null element to write or a null place to read into, where bytes would
// move through it: refused as an unknown ring is (write 2, read 1), nothing
// written, read or taken from the reader (each was copied through the null
// pointer); no bytes need no place, and the right call after each works.
TEST_F(McrTest, ANullElementOrDestinationIsRefusedAndTheNextCallWorks)
{
    uint32_t b = ring(4);
    uint32_t c = client(b, ZKMCR_MODE_PUSH);
    EXPECT_EQ(zkmcr_write(b, nullptr), ZKMCR_REFUSED);
    EXPECT_EQ(write(b, 7), ZKMCR_WRITTEN);
    EXPECT_EQ(zkmcr_read(b, c, nullptr), 1);
    EXPECT_EQ(zkmcr_nread(b, c, 4, nullptr), 1);
    EXPECT_EQ(zkmcr_nread(b, c, 0xFFFFFFFFu, nullptr), 1);
    EXPECT_EQ(drain(b, c), std::vector<uint32_t>{7}) << "the element stays for the reader";
    write(b, 8);
    EXPECT_EQ(zkmcr_nread(b, c, 0, nullptr), 0) << "no bytes: the element is taken, nothing copied";
    EXPECT_TRUE(drain(b, c).empty());
    uint32_t empty = ring(4, 0);  // elements of no bytes
    uint32_t ec = client(empty, ZKMCR_MODE_PUSH);
    EXPECT_EQ(zkmcr_write(empty, nullptr), ZKMCR_WRITTEN);
    EXPECT_EQ(zkmcr_read(empty, ec, nullptr), 0);
}

// No place for the new ring's or reader's index: refused as an unknown ring is
// (211), nothing made and nothing written through the null place.
TEST_F(McrTest, ANullPlaceForTheIndexIsRefusedAndNothingIsMade)
{
    uint32_t b = ring(2);
    const uint32_t used = dlmalloc_bytes_in_use();
    EXPECT_EQ(zkmcr_buffer_try(4, 2, nullptr), 211);
    EXPECT_EQ(zkmcr_client_try(b, ZKMCR_MODE_PUSH, nullptr, nullptr), 211);
    EXPECT_EQ(dlmalloc_bytes_in_use(), used);
    EXPECT_EQ(ring(2), b + 1) << "no ring was counted";
    EXPECT_EQ(client(b, ZKMCR_MODE_PUSH), 0u) << "no reader was counted";
}

}  // namespace
