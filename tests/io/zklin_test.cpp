#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "host/vcm.h"
#include "io/zklin.h"
#include "platform/cpu.h"
#include "support/board_test.h"
#include "support/board_up.h"
#include "support/heap_steps.h"
#include "support/can_doom.h"
#include "support/misuse_blocks.h"
#include "support/msg_capture.h"

namespace {

// The LIN firmware behind the four callbacks, scripted by the test.
struct lin_firmware {
    struct command {
        uint16_t kind;
        std::vector<uint8_t> data;
    };
    std::deque<command> pending;           // commands the firmware has for the board
    std::vector<std::pair<uint16_t, uint32_t>> sent;  // command, length
    std::vector<uint8_t> last_data;
    int busy_answers = 0;                  // the next sends answer 101
    unsigned send_calls = 0;
    uint16_t interrupt_value = 0;
    int read_error = 0;
};
lin_firmware fw;

int fw_send(zklin_board *, uint16_t, uint16_t command, uint32_t length, const void *data)
{
    ++fw.send_calls;
    if (fw.busy_answers != 0) {
        if (fw.busy_answers > 0)
            --fw.busy_answers;
        return ZKLIN_BUSY;
    }
    fw.sent.emplace_back(command, length);
    const auto *p = static_cast<const uint8_t *>(data);
    fw.last_data.assign(p, p + (data ? (length < 8 ? length : 8) : 0));  // the header at most
    return 0;
}

int fw_read(zklin_board *, uint16_t, uint32_t max, uint16_t *kind, uint32_t *length, void *data)
{
    if (fw.read_error)
        return fw.read_error;
    if (fw.pending.empty())
        return ZKLIN_NO_DATA;
    const auto c = fw.pending.front();
    fw.pending.pop_front();
    *kind = c.kind;
    *length = static_cast<uint32_t>(c.data.size());
    if (!c.data.empty())
        std::memcpy(data, c.data.data(), c.data.size() < max ? c.data.size() : max);
    return 0;
}

int fw_int_read(zklin_board *, uint16_t *value)
{
    *value = fw.interrupt_value;
    return 0;
}

int fw_ready(zklin_board *) { return 1; }

class ZklinTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        board_up();
        board::cpu_set_poll_step(board::time_rate() / 10000);
        fw = lin_firmware{};
        std::memset(zklin_board_array, 0, sizeof zklin_board_array);
        std::memset(zklin_board_reference_count, 0, sizeof zklin_board_reference_count);
        zklin_objects_forget();
        zklin_board_forget();
        msg_capture_take();
    }
    zklin_board *board(uint32_t index = 2, uint32_t channels = 2)
    {
        auto *b = reinterpret_cast<zklin_board *>(zklin_obj_new(nullptr, sizeof(zklin_board), "lin", ZKLIN_BOARD));
        b->send = fw_send;
        b->read = fw_read;
        b->int_read = fw_int_read;
        b->ready = fw_ready;
        EXPECT_EQ(zklin_board_init(b, index, channels, 1e-6), 0);
        return b;
    }
};

TEST_F(ZklinTest, DataStatusKeepsALossUntilTheLock)
{
    zklin_obj *o = zklin_obj_new(nullptr, sizeof(zklin_obj), "frame", ZKLIN_FRAME);
    EXPECT_EQ(zklin_obj_lock(o), ZKLIN_NO_DATA);
    zklin_obj_unlock(o);
    zklin_obj_data_updated(o);
    EXPECT_EQ(zklin_obj_lock(o), 0);
    zklin_obj_unlock(o);
    zklin_obj_data_updated(o);
    zklin_obj_data_updated(o);
    zklin_obj_data_updated(o);  // a third update before the read: still lost
    board::msr_write(board::msr_read() | board::MSR_EE);
    EXPECT_EQ(zklin_obj_lock(o), ZKLIN_DATA_LOST);
    EXPECT_FALSE(board::interrupts_enabled());
    EXPECT_EQ(zklin_obj_is_locked(o), 1);
    zklin_obj_unlock(o);
    EXPECT_TRUE(board::interrupts_enabled());
    zklin_obj_destroy(o);
}

TEST_F(ZklinTest, NamesAreBounded)
{
    const std::string ok(63, 'n'), long_name(64, 'n');
    zklin_obj *o = zklin_obj_new(nullptr, sizeof(zklin_obj), ok.c_str(), ZKLIN_NODE);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(std::string(o->name), ok);
    EXPECT_EQ(zklin_obj_new(nullptr, sizeof(zklin_obj), long_name.c_str(), ZKLIN_NODE), nullptr);
    EXPECT_EQ(o->data_status, uint32_t(ZKLIN_NO_DATA));
    EXPECT_EQ(o->created, 1u);
}

TEST_F(ZklinTest, Signals)
{
    static int calls;
    calls = 0;
    os_signal *s = os_signal_new();
    os_signal_emit(s, nullptr);  // count 0: nothing
    int receivers[OS_SIGNAL_SLOTS];
    auto slot = [](void *, void *) { ++calls; };
    for (unsigned k = 0; k < OS_SIGNAL_SLOTS; ++k)
        EXPECT_EQ(os_signal_connect(s, &receivers[k], slot), 0);
    int extra;
    EXPECT_EQ(os_signal_connect(s, &extra, slot), 1);  // full: an error, nothing changed
    EXPECT_EQ(os_signal_remove(s, &receivers[3]), 0);
    EXPECT_EQ(os_signal_connect(s, &extra, slot), 0);
    EXPECT_EQ(s->receivers[3], &extra);
    EXPECT_EQ(s->count, OS_SIGNAL_SLOTS);
    os_signal_emit(s, nullptr);
    EXPECT_EQ(calls, 128);
    EXPECT_EQ(os_signal_remove(s, &calls), 1);
    os_signal_destroy(s);
}

TEST_F(ZklinTest, ErrorTableAndPrinting)
{
    EXPECT_EQ(zklin_error_array[153].cls, 3u);
    EXPECT_STREQ(zklin_error_array[110].text, "Only old data was avialable");
    EXPECT_EQ(zklin_error_array[150].code, 218u);
    EXPECT_STREQ(zklin_error_array[150].text, " ");
    unsigned defined = 0;
    for (const auto &e : zklin_error_array)
        defined += e.code != 218;
    EXPECT_EQ(defined, 59u);
    zklin_obj *ch = zklin_obj_new(nullptr, sizeof(zklin_obj), "LIN1", ZKLIN_CHANNEL);
    EXPECT_EQ(zklin_obj_error_print(ch, 102, 10, "x.c"), 0);
    EXPECT_TRUE(msg_capture_take().empty());
    EXPECT_EQ(zklin_obj_error_print(ch, 153, 42, "lin.c"), 3);
    auto msgs = msg_capture_take();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].text, "zklin_error_print: file lin.c, line 42 ");
    EXPECT_EQ(msgs[1].text, "zklin_channel_p: UART resource conflict");
    EXPECT_EQ(msgs[2].text, "  for channel : LIN1");
    EXPECT_EQ(msgs[2].module, 28);
    EXPECT_EQ(zklin_obj_error_print(ch, 105, 1, "f"), 3);
    msgs = msg_capture_take();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].text, "unknown object: Null pointer access");
    // What is no live object (destroyed, zeroed, random, no memory, a copy)
    // is printed as unknown, nothing of it read.
    zklin_obj copy = *ch;
    zklin_obj *gone = zklin_obj_new(nullptr, sizeof(zklin_obj), "LIN2", ZKLIN_CHANNEL);
    zklin_obj_destroy(gone);
    misuse_blocks blocks(sizeof(zklin_obj));
    for (void *bad : {static_cast<void *>(gone), blocks.zeroed(), blocks.random(), blocks.unmapped(),
                      static_cast<void *>(&copy)}) {
        EXPECT_EQ(zklin_obj_error_print(static_cast<const zklin_obj *>(bad), 153, 1, "f"), 3);
        msgs = msg_capture_take();
        ASSERT_EQ(msgs.size(), 2u);
        EXPECT_EQ(msgs[1].text, "unknown object: UART resource conflict");
    }
    zklin_obj_destroy(ch);
}

TEST_F(ZklinTest, BoardLife)
{
    zklin_board *b0 = reinterpret_cast<zklin_board *>(zklin_obj_new(nullptr, sizeof(zklin_board), "b", ZKLIN_BOARD));
    EXPECT_EQ(zklin_board_init(b0, 16, 1, 1e-6), ZKLIN_INTERNAL);
    EXPECT_EQ(zklin_board_index_ptr_get(16), nullptr);
    zklin_board *b = board(4);
    EXPECT_EQ(zklin_board_init(b, 4, 2, 1e-6), 0);
    EXPECT_EQ(zklin_board_reference_count[4], 2);
    zklin_board_destroy(b);
    EXPECT_EQ(zklin_board_index_ptr_get(4), b);
    static int destroyed;
    destroyed = 0;
    os_signal_connect(b->destroy_signal[0], b, [](void *, void *) { ++destroyed; });
    zklin_mem_read_obj *m = nullptr;
    ASSERT_EQ(zklin_board_mem_read_create(b, &m), 0);
    zklin_board_destroy(b);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(zklin_board_index_ptr_get(4), nullptr);
    EXPECT_EQ(zklin_board_mem_read_request(m, 0x100, 4), ZKLIN_NULL);  // detached, not dangling
}

// A slot of either destroy signal that destroys the board again, or sets
// it up again (a user's code told the board goes): the board goes all the
// same, each block freed once, and no table keeps it.
TEST_F(ZklinTest, ADestroySlotThatDestroysOrSetsUpTheBoardAgain)
{
    for (int which : {0, 1, 2, 3}) {
        SCOPED_TRACE(which);
        const uint32_t used = dlmalloc_bytes_in_use();
        zklin_board *b = board(4);
        static int calls;
        calls = 0;
        os_signal_connect(b->destroy_signal[which % 2], b, which < 2 ? os_slot_fn([](void *r, void *) {
            ++calls;
            EXPECT_EQ(zklin_board_destroy(static_cast<zklin_board *>(r)), 0);
        }) : os_slot_fn([](void *r, void *) {
            ++calls;
            EXPECT_EQ(zklin_board_init(static_cast<zklin_board *>(r), 4, 2, 1e-6), ZKLIN_WRONG_TYPE);
        }));
        EXPECT_EQ(zklin_board_destroy(b), 0);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(zklin_board_index_ptr_get(4), nullptr);
        EXPECT_EQ(dlmalloc_bytes_in_use(), used);
    }
}

// A board set up again (each set-up adds a reference) and destroyed as often
// gives every block back: ten rounds, so a leak shows.
TEST_F(ZklinTest, SetUpAgainAndDestroyedAsOftenLeavesNothing)
{
    const uint32_t used = dlmalloc_bytes_in_use();
    for (int round = 0; round < 10; ++round) {
        zklin_board *b = board(4);
        ASSERT_EQ(zklin_board_init(b, 4, 2, 1e-6), 0);
        ASSERT_EQ(zklin_board_destroy(b), 0);
        ASSERT_EQ(zklin_board_destroy(b), 0);
        ASSERT_EQ(zklin_board_index_ptr_get(4), nullptr);
    }
    EXPECT_EQ(dlmalloc_bytes_in_use(), used);
}

// A board holds one slot: set up at a second index it is refused, so its
// destroy, the interrupt switch and the cleanup never meet it freed (nor the
// block of whoever got its memory next).
TEST_F(ZklinTest, ABoardIsSetUpAtOneIndexOnly)
{
    const uint32_t used = dlmalloc_bytes_in_use();
    zklin_board *b = board(0);
    EXPECT_EQ(zklin_board_init(b, 1, 2, 1e-6), ZKLIN_INTERNAL);
    EXPECT_EQ(zklin_board_index_ptr_get(1), nullptr);
    EXPECT_EQ(zklin_board_reference_count[1], 0);
    EXPECT_EQ(zklin_board_reference_count[0], 1);
    EXPECT_EQ(zklin_board_destroy(b), 0);
    EXPECT_EQ(zklin_board_destroy(b), 0);
    EXPECT_EQ(zklin_interrupt_enable(1, 7), ZKLIN_NO_BOARD);
    void *other = dlzalloc_fse(sizeof(zklin_board));  // where the board was, zero filled
    zklin_board_cleanup();
    board_free(other);
    EXPECT_EQ(dlmalloc_bytes_in_use(), used);
}

// The channel count is 8 bits: a larger one is refused, never cut.
TEST_F(ZklinTest, AChannelCountAbove255IsRefused)
{
    for (uint32_t channels : {256u, 1000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(channels);
        auto *b = reinterpret_cast<zklin_board *>(zklin_obj_new(nullptr, sizeof(zklin_board), "b", ZKLIN_BOARD));
        EXPECT_EQ(zklin_board_init(b, 3, channels, 1e-6), ZKLIN_INTERNAL);
        EXPECT_EQ(zklin_board_index_ptr_get(3), nullptr);
        EXPECT_EQ(zklin_board_reference_count[3], 0);
        zklin_obj_destroy(&b->hdr);
    }
    zklin_board *b = board(3, 255);
    EXPECT_EQ(zklin_board_channel_max_count_get(b), 255u);
    zklin_board_destroy(b);
}

// The object functions look their handle up first: what is no live object
// (destroyed, zeroed, random, no memory, a copy, a middle) is neither read
// nor written, its destroy frees nothing, its lock takes no lock.
TEST_F(ZklinTest, ObjectFunctionsRefuseWhatIsNoLiveObject)
{
    zklin_obj *live = zklin_obj_new(nullptr, sizeof(zklin_obj), "frame", ZKLIN_FRAME);
    zklin_obj *gone = zklin_obj_new(nullptr, sizeof(zklin_obj), "gone", ZKLIN_FRAME);
    zklin_obj_destroy(gone);
    zklin_obj copy = *live;
    misuse_blocks blocks(2 * sizeof(zklin_obj));
    const uint32_t used = dlmalloc_bytes_in_use();
    board::msr_write(board::msr_read() | board::MSR_EE);
    for (void *bad : {static_cast<void *>(gone), blocks.zeroed(), blocks.random(), blocks.unmapped(),
                      static_cast<void *>(&copy), static_cast<void *>(reinterpret_cast<uint8_t *>(live) + 8)}) {
        SCOPED_TRACE(bad);
        auto *o = static_cast<zklin_obj *>(bad);
        zklin_obj_enable(o);
        zklin_obj_disable(o);
        EXPECT_EQ(zklin_obj_is_enabled(o), 0);
        EXPECT_EQ(zklin_obj_lock(o), ZKLIN_WRONG_TYPE);
        EXPECT_TRUE(board::interrupts_enabled());
        EXPECT_EQ(zklin_obj_unlock(o), ZKLIN_WRONG_TYPE);
        EXPECT_EQ(zklin_obj_is_locked(o), 0);
        zklin_obj_data_updated(o);
        zklin_obj_data_lost(o);
        zklin_obj_data_old(o);
        zklin_obj_destroy(o);
        EXPECT_EQ(dlmalloc_bytes_in_use(), used);
    }
    EXPECT_TRUE(blocks.untouched());
    EXPECT_EQ(std::memcmp(&copy, live, sizeof copy), 0);
    zklin_obj_destroy(live);
}

// A board object is a whole board record, and destroying it as an object
// takes it out of its slot as its last destroy would.
TEST_F(ZklinTest, ABoardObjectIsABoardRecordAndLeavesItsSlotWithIt)
{
    EXPECT_EQ(zklin_obj_new(nullptr, sizeof(zklin_obj), "small", ZKLIN_BOARD), nullptr);
    const uint32_t used = dlmalloc_bytes_in_use();
    zklin_board *b = board(5);
    ASSERT_EQ(zklin_board_init(b, 5, 2, 1e-6), 0);  // two references
    zklin_obj_destroy(&b->hdr);
    EXPECT_EQ(zklin_board_index_ptr_get(5), nullptr);
    EXPECT_EQ(zklin_board_reference_count[5], 0);
    EXPECT_EQ(zklin_interrupt_enable(5, 1), ZKLIN_NO_BOARD);
    EXPECT_EQ(zklin_board_destroy(b), 0);
    EXPECT_EQ(dlmalloc_bytes_in_use(), used);
}

// Signals are looked up as objects are: a destroyed or made-up signal is
// not touched, and a slot that destroys the signal it runs from leaves the
// rest of the emission reading a block that is still held.
TEST_F(ZklinTest, SignalsRefuseWhatIsNoLiveSignal)
{
    os_signal *gone = os_signal_new();
    os_signal_destroy(gone);
    misuse_blocks blocks(sizeof(os_signal));
    static int calls;
    calls = 0;
    const os_slot_fn count = [](void *, void *) { ++calls; };
    const uint32_t used = dlmalloc_bytes_in_use();
    for (void *bad : {static_cast<void *>(gone), blocks.zeroed(), blocks.random(), blocks.unmapped()}) {
        auto *s = static_cast<os_signal *>(bad);
        EXPECT_EQ(os_signal_connect(s, &calls, count), 1);
        EXPECT_EQ(os_signal_remove(s, &calls), 1);
        os_signal_emit(s, nullptr);
        os_signal_emit_single(s, nullptr);
        os_signal_destroy(s);
        EXPECT_EQ(dlmalloc_bytes_in_use(), used);
    }
    EXPECT_TRUE(blocks.untouched());
    EXPECT_EQ(calls, 0);
    static os_signal *own;
    own = os_signal_new();
    ASSERT_EQ(os_signal_connect(own, &calls, [](void *, void *) { os_signal_destroy(own); }), 0);
    ASSERT_EQ(os_signal_connect(own, &own, count), 0);
    os_signal_emit(own, nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(dlmalloc_bytes_in_use(), used);
    os_signal_emit(own, nullptr);
    EXPECT_EQ(calls, 1);
}

// A set-up that runs out of memory half way (each of its allocations in
// turn): 104, and the cleanup after it ends, with every slot empty.
TEST_F(ZklinTest, ASetUpWithoutMemoryLeavesNoSlotTheCleanupCannotEmpty)
{
    for (unsigned n = 1;; ++n) {
        SCOPED_TRACE(n);
        auto *b = reinterpret_cast<zklin_board *>(zklin_obj_new(nullptr, sizeof(zklin_board), "b", ZKLIN_BOARD));
        const unsigned long before = heap_alloc_calls();
        heap_fail_nth_alloc(n);
        const int r = zklin_board_init(b, 6, 2, 1e-6);
        heap_fail_nth_alloc(0);
        if (heap_alloc_calls() - before < n) {  // every allocation refused once
            EXPECT_EQ(r, 0);
            zklin_board_cleanup();
            zklin_obj_destroy(&b->hdr);
            EXPECT_GT(n, 4u);
            break;
        }
        EXPECT_EQ(r, ZKLIN_NO_MEMORY);
        zklin_board_cleanup();
        EXPECT_EQ(zklin_board_index_ptr_get(6), nullptr);
        EXPECT_EQ(zklin_interrupt_enable(6, 1), ZKLIN_NO_BOARD);
        zklin_obj_destroy(&b->hdr);
    }
}

// Each sequence a user sets the LIN module up with, every board allocation
// refused in turn: the failing call answers 104 or null, the board's
// destroy and the objects' destroys give every byte back, and the sequence
// then works. With the heap taken to its last byte likewise.
TEST_F(ZklinTest, EveryAllocationOfEverySetUpRefusedInTurn)
{
    std::vector<zklin_obj *> objects;
    std::vector<os_signal *> signals;
    std::vector<std::pair<os_signal **, uint32_t>> arrays;
    std::vector<zklin_mem_read_obj *> reads;
    const auto board_of = [&](uint32_t index, uint32_t channels, bool &ok) -> zklin_board * {
        zklin_obj *o = zklin_obj_new(nullptr, sizeof(zklin_board), "lin", ZKLIN_BOARD);
        if (o == nullptr)
            return ok = false, nullptr;
        objects.push_back(o);
        auto *b = reinterpret_cast<zklin_board *>(o);
        b->send = fw_send;
        b->read = fw_read;
        b->int_read = fw_int_read;
        b->ready = fw_ready;
        const int r = zklin_board_init(b, index, channels, 1e-6);
        EXPECT_TRUE(r == 0 || r == ZKLIN_NO_MEMORY) << r;
        ok = ok && r == 0;
        return b;
    };
    const struct {
        const char *name;
        std::function<bool()> run;
    } rows[] = {
        {"objects",
         [&] {
             zklin_obj *o = zklin_obj_new(nullptr, sizeof(zklin_obj), "channel", ZKLIN_CHANNEL);
             if (o == nullptr)
                 return false;
             objects.push_back(o);
             zklin_obj *n = zklin_obj_new(o, sizeof(zklin_obj) + 100, "node", ZKLIN_NODE);
             if (n == nullptr)
                 return false;
             objects.push_back(n);
             return true;
         }},
        {"board",
         [&] {
             bool ok = true;
             board_of(6, 2, ok);
             return ok;
         }},
        {"board set up twice",
         [&] {
             bool ok = true;
             zklin_board *b = board_of(6, 3, ok);
             if (ok) {
                 const int r = zklin_board_init(b, 6, 4, 1e-6);
                 EXPECT_TRUE(r == 0 || r == ZKLIN_NO_MEMORY) << r;
                 ok = r == 0;
             }
             return ok;
         }},
        {"two boards",
         [&] {
             bool ok = true;
             board_of(1, 1, ok);
             if (ok)
                 board_of(2, 5, ok);
             return ok;
         }},
        {"memory reads",
         [&] {
             bool ok = true;
             zklin_board *b = board_of(6, 1, ok);
             for (int k = 0; ok && k < 3; ++k) {
                 zklin_mem_read_obj *m = nullptr;
                 const int r = zklin_board_mem_read_create(b, &m);
                 EXPECT_TRUE(r == 0 || r == ZKLIN_NO_MEMORY) << r;
                 EXPECT_EQ(m == nullptr, r != 0);
                 if (m)
                     reads.push_back(m);
                 ok = r == 0;
             }
             return ok;
         }},
        {"signals",
         [&] {
             for (int k = 0; k < 3; ++k) {
                 os_signal *x = os_signal_new();
                 if (x == nullptr)
                     return false;
                 signals.push_back(x);
             }
             os_signal **a = nullptr;
             const int r = zklin_board_signal_array_create(&a, 7);
             EXPECT_TRUE(r == 0 || r == ZKLIN_NO_MEMORY) << r;
             EXPECT_EQ(a == nullptr, r != 0);
             if (a)
                 arrays.emplace_back(a, 7);
             return r == 0;
         }},
    };
    const auto undo = [&] {
        zklin_board_cleanup();
        for (zklin_obj *o : objects)
            zklin_obj_destroy(o);
        for (os_signal *x : signals)
            os_signal_destroy(x);
        for (auto [a, n] : arrays)
            zklin_board_signal_array_destroy(a, n);
        // memory-read objects outlive their board: the user's to free
        for (zklin_mem_read_obj *m : reads)
            board_free(m);
        zklin_board_forget();
        objects.clear();
        signals.clear();
        arrays.clear();
        reads.clear();
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_GT(heap_fail_each_step(row.run, undo), 0u);
        const uint32_t used = dlmalloc_bytes_in_use();
        {
            heap_exhausted full;
            EXPECT_FALSE(row.run());
            undo();
        }
        EXPECT_EQ(dlmalloc_bytes_in_use(), used);
        EXPECT_TRUE(row.run());
        undo();
    }
}

// Commands pending on a board whose set-up ran out of memory (each of its
// allocations in turn), or that was never set up: the update reads none of
// its missing signals, and a set-up that works then dispatches them.
TEST_F(ZklinTest, AnUpdateOfABoardWithoutItsSignalsDispatchesNothing)
{
    for (unsigned n = 0;; ++n) {
        SCOPED_TRACE(n);
        auto *b = reinterpret_cast<zklin_board *>(zklin_obj_new(nullptr, sizeof(zklin_board), "b", ZKLIN_BOARD));
        b->send = fw_send;
        b->read = fw_read;
        b->int_read = fw_int_read;
        b->ready = fw_ready;
        if (n != 0) {
            const unsigned long before = heap_alloc_calls();
            heap_fail_nth_alloc(n);
            const int r = zklin_board_init(b, 6, 2, 1e-6);
            heap_fail_nth_alloc(0);
            if (heap_alloc_calls() - before < n) {  // every allocation refused once
                EXPECT_EQ(r, 0);
                zklin_board_cleanup();
                zklin_obj_destroy(&b->hdr);
                break;
            }
            EXPECT_EQ(r, ZKLIN_NO_MEMORY);
        }
        fw.pending.push_back({2, {7}});
        fw.pending.push_back({3, {0, 0, 1}});
        EXPECT_NE(zklin_board_update(b), 0);
        EXPECT_EQ(fw.pending.size(), 2u);
        ASSERT_EQ(zklin_board_init(b, 6, 2, 1e-6), 0);
        static int heard;
        heard = 0;
        os_signal_connect(b->cmd_signals[2], b, [](void *, void *) { ++heard; });
        EXPECT_EQ(zklin_board_update(b), 0);
        EXPECT_EQ(heard, 1);
        zklin_board_cleanup();
        zklin_obj_destroy(&b->hdr);
        fw.pending.clear();
    }
}

TEST_F(ZklinTest, BusySendsAreRetriedForHalfASecond)
{
    zklin_board *b = board();
    fw.busy_answers = -1;
    const uint64_t start = board::tb_read();
    EXPECT_EQ(zklin_board_interrupt_enable(b), ZKLIN_BUSY);
    EXPECT_NEAR(double(board::tb_read() - start) / double(board::time_rate()), 0.5, 0.01);
    EXPECT_GT(fw.send_calls, 1u);
    fw.send_calls = 0;
    zklin_board_send_wait_mode_disable(b);
    EXPECT_EQ(zklin_board_interrupt_enable(b), ZKLIN_BUSY);
    EXPECT_EQ(fw.send_calls, 1u);
    // A send wait that is no number is none: one attempt, not a wait without end.
    fw.send_calls = 0;
    zklin_board_send_wait_mode_enable(b, std::nan(""));
    EXPECT_EQ(zklin_board_interrupt_enable(b), ZKLIN_BUSY);
    EXPECT_EQ(fw.send_calls, 1u);
    fw.busy_answers = 0;
    EXPECT_EQ(zklin_board_interrupt_enable(b), 0);
    EXPECT_EQ(fw.sent.back().first, 285);
}

TEST_F(ZklinTest, UpdateDispatchesEveryPendingCommand)
{
    zklin_board *b = board(2, 2);
    EXPECT_EQ(zklin_board_update(b), ZKLIN_NO_DATA);
    static std::vector<int> seen;
    seen.clear();
    os_signal_connect(b->cmd_signals[2], b, [](void *, void *d) { seen.push_back(static_cast<uint8_t *>(d)[0]); });
    os_signal_connect(b->channel_signals[ZKLIN_SIG_CHANNEL_INFO][1], b,
                      [](void *, void *) { seen.push_back(100); });
    fw.pending.push_back({2, {7}});
    fw.pending.push_back({3, {0, 0, 1}});  // channel 1: relayed
    fw.pending.push_back({3, {0, 0, 2}});  // channel 2 of 2: dropped
    EXPECT_EQ(zklin_board_update(b), 0);
    EXPECT_EQ(seen, (std::vector<int>{7, 100}));
    fw.pending.push_back({15, {}});
    EXPECT_EQ(zklin_board_update(b), ZKLIN_INTERNAL);
}

// Command 288 tells the send function 256 bytes more than the data: one
// that takes the command as long as it is told reads only the message.
TEST_F(ZklinTest, AMemoryWriteHoldsAllTheBytesItsCommandCounts)
{
    zklin_board *b = board();
    static std::vector<uint8_t> whole;
    b->send = [](zklin_board *, uint16_t, uint16_t, uint32_t length, const void *data) {
        const auto *p = static_cast<const uint8_t *>(data);
        whole.assign(p, p + length);
        return 0;
    };
    for (uint32_t n : {0u, 9u, 256u}) {
        SCOPED_TRACE(n);
        const std::vector<uint8_t> bytes(n, 0xA5);
        ASSERT_EQ(zklin_board_mem_write(b, 0x200, n, bytes.data()), 0);
        ASSERT_EQ(whole.size(), n + 256);
        EXPECT_TRUE(std::all_of(whole.begin() + 8, whole.begin() + 8 + n, [](uint8_t v) { return v == 0xA5; }));
        EXPECT_TRUE(std::all_of(whole.begin() + 8 + n, whole.end(), [](uint8_t v) { return v == 0; }));
    }
}

// Every command the board builds, at and past its limits, against a send
// function that reads all it is told: a length the memory calls refuse sends
// nothing and leaves no request pending, and the right call after it goes.
TEST_F(ZklinTest, EveryBuiltCommandHoldsWhatItCountsAtEachLength)
{
    zklin_board *b = board();
    static std::vector<std::pair<uint16_t, std::vector<uint8_t>>> got;
    got.clear();
    b->send = [](zklin_board *, uint16_t, uint16_t command, uint32_t length, const void *data) {
        const auto *p = static_cast<const uint8_t *>(data);
        got.emplace_back(command, std::vector<uint8_t>(p, p + (p ? length : 0)));
        return 0;
    };
    const std::vector<uint8_t> bytes(ZKLIN_MEM_DATA + 64, 0x5A);
    const struct {
        uint32_t length;
        int result;
    } writes[] = {{0, 0},         {1, 0},           {255, 0}, {256, 0}, {257, ZKLIN_MEM_LIMIT}, {0x80000000u, ZKLIN_MEM_LIMIT},
                  {0xFFFFFF00u, ZKLIN_MEM_LIMIT}, {0xFFFFFFFFu, ZKLIN_MEM_LIMIT}};
    for (const auto &w : writes) {
        SCOPED_TRACE(w.length);
        got.clear();
        EXPECT_EQ(zklin_board_mem_write(b, 0x300, w.length, bytes.data()), w.result);
        if (w.result != 0) {
            EXPECT_TRUE(got.empty());
            ASSERT_EQ(zklin_board_mem_write(b, 0x300, 2, bytes.data()), 0);  // the right call
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].second.size(), 258u);
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].first, 288);
        ASSERT_EQ(got[0].second.size(), w.length + 256);
        const auto &m = got[0].second;
        uint32_t counted = 0;  // the length word as the board writes it: host order, halves swapped
        std::memcpy(&counted, m.data() + 4, 4);
        EXPECT_EQ(counted, w.length << 16 | w.length >> 16);
        EXPECT_TRUE(std::all_of(m.begin() + 8, m.begin() + 8 + w.length, [](uint8_t v) { return v == 0x5A; }));
        EXPECT_TRUE(std::all_of(m.begin() + 8 + w.length, m.end(), [](uint8_t v) { return v == 0; }));
    }
    EXPECT_EQ(zklin_board_mem_write(b, 0x300, 0, nullptr), 0);  // no bytes need no block
    EXPECT_EQ(zklin_board_mem_write(b, 0x300, 1, nullptr), ZKLIN_NULL);

    zklin_mem_read_obj *o = nullptr;
    ASSERT_EQ(zklin_board_mem_read_create(b, &o), 0);
    const struct {
        uint32_t length;
        int result;
    } reads[] = {{0, ZKLIN_NULL}, {257, ZKLIN_MEM_LIMIT}, {0x10000, ZKLIN_MEM_LIMIT}, {0xFFFFFFFFu, ZKLIN_MEM_LIMIT},
                 {1, 0},          {256, 0}};
    for (const auto &r : reads) {
        SCOPED_TRACE(r.length);
        got.clear();
        EXPECT_EQ(zklin_board_mem_read_request(o, 0x400, r.length), r.result);
        if (r.result != 0) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].first, 289);
        ASSERT_EQ(got[0].second.size(), 8u);
        EXPECT_EQ(got[0].second[2] | got[0].second[3] << 8, int(r.length));
        o->pending = 0;  // as the firmware's reply would
    }
    got.clear();
    EXPECT_EQ(zklin_interrupt_request(2, 0xFFFFFFFFu), 0);  // number + 1 wraps to 0 in its 16 bits
    EXPECT_EQ(zklin_board_interrupt_enable(b), 0);
    EXPECT_EQ(zklin_board_interrupt_disable(b), 0);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].second, (std::vector<uint8_t>{0, 0}));
    EXPECT_TRUE(got[1].second.empty());
    EXPECT_TRUE(got[2].second.empty());
}

TEST_F(ZklinTest, MemoryAccess)
{
    zklin_board *b = board();
    std::vector<uint8_t> big(257, 1);
    EXPECT_EQ(zklin_board_mem_write(b, 0x200, 257, big.data()), ZKLIN_MEM_LIMIT);
    EXPECT_EQ(zklin_board_mem_write(b, 0x00010002, 256, big.data()), 0);
    EXPECT_EQ(fw.sent.back(), (std::pair<uint16_t, uint32_t>{288, 512}));
    uint32_t address;
    std::memcpy(&address, fw.last_data.data(), 4);
    EXPECT_EQ(address, 0x00020001u);  // halves exchanged
    zklin_mem_read_obj *m = nullptr;
    ASSERT_EQ(zklin_board_mem_read_create(b, &m), 0);
    EXPECT_EQ(zklin_board_mem_read_request(m, 0x100, 300), ZKLIN_MEM_LIMIT);
    EXPECT_EQ(zklin_board_mem_read_request(m, 0x100, 4), 0);
    EXPECT_EQ(zklin_board_mem_read_request(m, 0x100, 4), ZKLIN_BUSY);
    uint8_t data[ZKLIN_MEM_DATA] = {};
    double t = 0;
    EXPECT_EQ(zklin_board_mem_read(m, data, &t), ZKLIN_NO_DATA);
    // the reply names a length above the area: at most 256 bytes are taken
    std::vector<uint8_t> reply(ZKLIN_CMD_BYTES, 0);
    reply[2] = 0x10;
    reply[3] = 0x01;  // 272 bytes claimed
    reply[4] = 0x40;  // 0x40 ticks of 1 µs
    reply[12] = 0xAB;
    fw.pending.push_back({12, reply});
    EXPECT_EQ(zklin_board_update(b), 0);
    EXPECT_EQ(m->reply.length, ZKLIN_MEM_DATA);
    EXPECT_EQ(zklin_board_mem_read(m, data, &t), 0);
    EXPECT_EQ(data[0], 0xAB);
    EXPECT_DOUBLE_EQ(t, 64e-6);
    EXPECT_EQ(zklin_board_mem_read(m, data, &t), ZKLIN_OLD_DATA);
}

TEST_F(ZklinTest, InterruptsAndTimes)
{
    EXPECT_EQ(zklin_interrupt_decode(5), -1);  // no board
    zklin_board *b = board(5);
    fw.interrupt_value = 0;
    EXPECT_EQ(zklin_interrupt_decode(5), -1);
    fw.interrupt_value = 4;
    EXPECT_EQ(zklin_interrupt_decode(5), 3);
    EXPECT_EQ(zklin_interrupt_request(5, 6), 0);
    EXPECT_EQ(fw.sent.back(), (std::pair<uint16_t, uint32_t>{287, 2}));
    EXPECT_EQ(zklin_interrupt_enable(7, 1), ZKLIN_NO_BOARD);
    EXPECT_EQ(zklin_interrupt_enable(5, 1), 0);  // no such interrupt object
    zklin_interrupt_obj io{9, nullptr, nullptr};
    b->interrupts[3] = &io;
    EXPECT_EQ(zklin_interrupt_enable(5, 9), ZKLIN_INT_NOT_INIT);
    const uint8_t one_high[8] = {0, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_DOUBLE_EQ(zklin_board_decode_to_float64(b, one_high), 4294.967296);
    uint32_t words[2];
    EXPECT_EQ(zklin_board_encode_to_uint64(b, words, 4294.967296 + 0.5), 500000u);
    EXPECT_EQ(words[1], 1u);
    EXPECT_EQ(zklin_board_encode_to_uint32(b, 0.25), 250000u);
    EXPECT_EQ(zklin_board_encode_to_uint32(b, -3.0), 0u);
}

// Every board function against what is not a live board: another kind of
// object, a destroyed board, a zeroed or random block, no memory at all,
// null, a string literal, a copy of a live board, a misaligned pointer and
// the middle of a live board. Each is refused (105 for null, 107 for the
// rest; counts and times 0) before anything of it is read, nothing is
// written and the firmware hears nothing.
TEST_F(ZklinTest, EveryBoardFunctionRefusesWhatIsNotALiveBoard)
{
    zklin_board *live = board(2);
    zklin_board *gone = board(3);
    zklin_mem_read_obj *mem = nullptr;
    ASSERT_EQ(zklin_board_mem_read_create(live, &mem), 0);
    zklin_obj *channel = zklin_obj_new(&live->hdr, sizeof(zklin_obj), "LIN1", ZKLIN_CHANNEL);
    ASSERT_EQ(zklin_board_destroy(gone), 0);
    misuse_blocks blocks(sizeof(zklin_board));
    alignas(zklin_board) unsigned char stack_copy[sizeof(zklin_board)];
    std::memcpy(stack_copy, live, sizeof stack_copy);
    std::vector<unsigned char> live_before(sizeof(zklin_board));
    std::memcpy(live_before.data(), live, sizeof(zklin_board));
    static const char literal[] = "lin";
    fw = lin_firmware{};
    fw.pending.push_back({2, {7}});
    fw.interrupt_value = 4;

    const struct {
        const char *name;
        std::function<int(zklin_board *)> call;
        int refused, null;
    } entries[] = {
        {"init", [](zklin_board *b) { return zklin_board_init(b, 4, 2, 1e-6); }, ZKLIN_WRONG_TYPE, ZKLIN_NULL},
        {"update", [](zklin_board *b) { return zklin_board_update(b); }, ZKLIN_WRONG_TYPE, ZKLIN_NULL},
        {"is_ready", [](zklin_board *b) { return zklin_board_is_ready(b); }, ZKLIN_WRONG_TYPE, ZKLIN_NULL},
        {"send_wait_mode_enable", [](zklin_board *b) { return zklin_board_send_wait_mode_enable(b, 9.0); },
         ZKLIN_WRONG_TYPE, ZKLIN_NULL},
        {"send_wait_mode_disable", [](zklin_board *b) { return zklin_board_send_wait_mode_disable(b); },
         ZKLIN_WRONG_TYPE, ZKLIN_NULL},
        {"interrupt_enable", [](zklin_board *b) { return zklin_board_interrupt_enable(b); }, ZKLIN_WRONG_TYPE,
         ZKLIN_NULL},
        {"interrupt_disable", [](zklin_board *b) { return zklin_board_interrupt_disable(b); }, ZKLIN_WRONG_TYPE,
         ZKLIN_NULL},
        {"interrupt_read",
         [](zklin_board *b) {
             uint16_t v = 0xBEEF;
             const int r = zklin_board_interrupt_read(b, &v);
             return v == 0xBEEF ? r : -1;
         },
         ZKLIN_WRONG_TYPE, ZKLIN_NULL},
        {"cmd_send", [](zklin_board *b) { return zklin_board_cmd_send(b, 0, 285, 0, nullptr); }, ZKLIN_WRONG_TYPE,
         ZKLIN_NULL},
        {"cmd_read",
         [](zklin_board *b) {
             uint16_t kind = 0;
             uint32_t length = 0;
             uint8_t data[ZKLIN_CMD_BYTES];
             return zklin_board_cmd_read(b, 0, sizeof data, &kind, &length, data);
         },
         ZKLIN_WRONG_TYPE, ZKLIN_NULL},
        {"mem_write",
         [](zklin_board *b) {
             const uint8_t d[4] = {1, 2, 3, 4};
             return zklin_board_mem_write(b, 0x100, 4, d);
         },
         ZKLIN_WRONG_TYPE, ZKLIN_NULL},
        {"mem_read_create",
         [](zklin_board *b) {
             zklin_mem_read_obj *o = nullptr;
             const int r = zklin_board_mem_read_create(b, &o);
             return o == nullptr ? r : -1;
         },
         ZKLIN_WRONG_TYPE, ZKLIN_NULL},
        {"channel_max_count_get", [](zklin_board *b) { return int(zklin_board_channel_max_count_get(b)); }, 0, 0},
        {"decode_to_float64",
         [](zklin_board *b) {
             const uint8_t t[8] = {1, 0, 0, 0, 1, 0, 0, 0};
             return int(zklin_board_decode_to_float64(b, t));
         },
         0, 0},
        {"encode_to_uint64",
         [](zklin_board *b) {
             uint32_t w[2] = {7, 7};
             const uint32_t r = zklin_board_encode_to_uint64(b, w, 1.0);
             return w[0] == 7 && w[1] == 7 ? int(r) : -1;
         },
         0, 0},
        {"encode_to_uint32", [](zklin_board *b) { return int(zklin_board_encode_to_uint32(b, 1.0)); }, 0, 0},
    };
    for (const auto &e : entries) {
        const struct {
            const char *misuse;
            void *handle;
        } misuses[] = {{"another kind", channel},
                       {"a memory-read object", mem},
                       {"destroyed", gone},
                       {"zeroed", blocks.zeroed()},
                       {"random", blocks.random()},
                       {"no memory", blocks.unmapped()},
                       {"a string literal", const_cast<char *>(literal)},
                       {"a stack copy", stack_copy},
                       {"misaligned", reinterpret_cast<char *>(live) + 1},
                       {"the middle of a board", reinterpret_cast<char *>(live) + offsetof(zklin_board, send)},
                       {"null", nullptr}};
        for (const auto &m : misuses) {
            const int expected = m.handle ? e.refused : e.null;
            EXPECT_EQ(e.call(static_cast<zklin_board *>(m.handle)), expected) << e.name << ", " << m.misuse;
        }
        EXPECT_TRUE(blocks.untouched()) << e.name;
        EXPECT_EQ(std::memcmp(stack_copy, live_before.data(), sizeof stack_copy), 0) << e.name;
        EXPECT_EQ(std::memcmp(live, live_before.data(), sizeof(zklin_board)), 0) << e.name;
        EXPECT_EQ(std::strcmp(literal, "lin"), 0);
    }
    EXPECT_EQ(fw.send_calls, 0u) << "the firmware heard nothing";
    EXPECT_EQ(fw.pending.size(), 1u);
    // A memory-read object's functions look it up as well.
    uint8_t data[ZKLIN_MEM_DATA];
    double t = 0;
    for (void *o : {static_cast<void *>(channel), static_cast<void *>(live), blocks.zeroed(), blocks.random(),
                    blocks.unmapped(), static_cast<void *>(const_cast<char *>(literal)), static_cast<void *>(stack_copy)}) {
        EXPECT_EQ(zklin_board_mem_read_request(static_cast<zklin_mem_read_obj *>(o), 0x100, 4), ZKLIN_WRONG_TYPE);
        EXPECT_EQ(zklin_board_mem_read(static_cast<zklin_mem_read_obj *>(o), data, &t), ZKLIN_WRONG_TYPE);
    }
    EXPECT_EQ(zklin_board_mem_read_request(nullptr, 0x100, 4), ZKLIN_NULL);
    EXPECT_TRUE(blocks.untouched());
    EXPECT_EQ(fw.send_calls, 0u);
    // The live board still answers.
    EXPECT_EQ(zklin_board_channel_max_count_get(live), 2u);
    EXPECT_EQ(zklin_board_update(live), 0);
    EXPECT_EQ(zklin_board_mem_read_request(mem, 0x100, 4), 0);
}

// A slot of the board's command signals that destroys the board while the
// update dispatches (a user's code reached from a received command): the
// update ends there, and nothing of the board is read or written once its
// blocks are back in the heap (every free block is taken and filled at once).
TEST_F(ZklinTest, ASlotThatDestroysTheBoardEndsTheUpdate)
{
    static zklin_board *doomed;
    static can_heap_fill fill;
    static int calls;
    doomed = board(2, 2);
    calls = 0;
    const auto destroy = [](void *, void *) {
        ++calls;
        zklin_board_destroy(doomed);
        fill.take();
    };
    ASSERT_EQ(os_signal_connect(doomed->cmd_signals[2], doomed, destroy), 0);
    ASSERT_EQ(os_signal_connect(doomed->cmd_signals[2], &calls, [](void *, void *) { ++calls; }), 0);
    fw.pending.push_back({2, {7}});
    fw.pending.push_back({2, {8}});
    EXPECT_EQ(zklin_board_update(doomed), 0);
    EXPECT_EQ(calls, 2) << "the other slot of that command still hears it; the next command is not read";
    EXPECT_EQ(fw.pending.size(), 1u);
    EXPECT_TRUE(fill.untouched()) << "a freed block was written";
    fill.release();
    EXPECT_EQ(zklin_board_update(doomed), ZKLIN_WRONG_TYPE);
}

// The board's read function may run code of the user's that takes the
// boards down or sets this one up again (the API fuzzer's read did): the
// update then dispatches nothing through signal arrays that are gone, and
// reads nothing of a board that is gone.
TEST_F(ZklinTest, AReadThatTakesTheBoardDownOrSetsItUpAgainEndsTheUpdateCleanly)
{
    static zklin_board *b;
    static bool set_up_again;
    for (const bool again : {false, true}) {
        SCOPED_TRACE(again ? "set up again, out of memory half way" : "taken down");
        set_up_again = again;
        b = board(2, 2);
        b->read = [](zklin_board *self, uint16_t sub, uint32_t max, uint16_t *kind, uint32_t *length, void *data) {
            const int r = fw_read(self, sub, max, kind, length, data);
            if (!set_up_again) {
                zklin_board_cleanup();
            } else {
                heap_fail_nth_alloc(1);
                zklin_board_init(self, 2, 2, 1e-6);
                heap_fail_nth_alloc(0);
            }
            return r;
        };
        fw.pending.push_back({2, {7}});
        EXPECT_NE(zklin_board_update(b), 0);
        EXPECT_NE(zklin_board_update(b), 0);
        fw.pending.clear();
        if (again) {
            b->read = fw_read;
            ASSERT_EQ(zklin_board_init(b, 2, 2, 1e-6), 0);
            fw.pending.push_back({2, {7}});
            EXPECT_EQ(zklin_board_update(b), 0) << "set up whole, it dispatches again";
            zklin_board_cleanup();
        }
    }
}

// A send or ready function that takes the board down and answers busy,
// with a send wait: the retries end there, and nothing of the board is read
// once its blocks are back in the heap (every free block is taken and
// filled at once).
TEST_F(ZklinTest, ASendOrReadyThatTakesTheBoardDownEndsTheRetries)
{
    static can_heap_fill fill;
    static int tries;
    for (const bool ready : {false, true}) {
        SCOPED_TRACE(ready ? "ready" : "send");
        zklin_board *b = board(2, 2);
        zklin_board_send_wait_mode_enable(b, 0.01);
        tries = 0;
        static void (*const take_down)() = [] {
            ++tries;
            zklin_board_cleanup();
            fill.take();
        };
        if (ready) {
            b->ready = [](zklin_board *) {
                take_down();
                return 0;
            };
            EXPECT_EQ(zklin_board_is_ready(b), ZKLIN_WRONG_TYPE);
        } else {
            b->send = [](zklin_board *, uint16_t, uint16_t, uint32_t, const void *) {
                take_down();
                return int(ZKLIN_BUSY);
            };
            EXPECT_EQ(zklin_board_interrupt_enable(b), ZKLIN_WRONG_TYPE);
        }
        EXPECT_EQ(tries, 1);
        fill.release();
    }
}

// A null place for what a board call gives back, or a null block for bytes
// it moves, is refused as a null handle is (105) before the firmware hears
// of it or anything is written; a null block for no bytes is no block. The
// right call after each refusal works.
TEST_F(ZklinTest, ANullOutputOrDataBlockIsRefusedAndTheNextCallWorks)
{
    zklin_board *b = board();
    fw.pending.push_back({2, {7, 8}});
    fw.interrupt_value = 4;
    uint16_t kind = 0xBEEF, value = 0xBEEF;
    uint32_t length = 0xDEADBEEF;
    uint8_t data[ZKLIN_CMD_BYTES] = {};
    const uint8_t bytes[4] = {1, 2, 3, 4};
    os_signal **signals = nullptr;
    const struct {
        const char *name;
        std::function<int()> call;
    } cases[] = {
        {"cmd_send data", [&] { return zklin_board_cmd_send(b, 0, 5, 4, nullptr); }},
        {"cmd_read kind", [&] { return zklin_board_cmd_read(b, 0, sizeof data, nullptr, &length, data); }},
        {"cmd_read length", [&] { return zklin_board_cmd_read(b, 0, sizeof data, &kind, nullptr, data); }},
        {"cmd_read data", [&] { return zklin_board_cmd_read(b, 0, sizeof data, &kind, &length, nullptr); }},
        {"interrupt_read", [&] { return zklin_board_interrupt_read(b, nullptr); }},
        {"mem_write data", [&] { return zklin_board_mem_write(b, 0x200, 4, nullptr); }},
        {"mem_read_create", [&] { return zklin_board_mem_read_create(b, nullptr); }},
        {"signal_array_create", [&] { return zklin_board_signal_array_create(nullptr, 3); }},
    };
    const size_t in_use = dlmalloc_bytes_in_use();
    for (const auto &c : cases) {
        EXPECT_EQ(c.call(), ZKLIN_NULL) << c.name;
        EXPECT_EQ(fw.send_calls, 0u) << c.name;
        EXPECT_EQ(fw.pending.size(), 1u) << c.name;
        EXPECT_EQ(kind, 0xBEEF) << c.name;
        EXPECT_EQ(length, 0xDEADBEEFu) << c.name;
        EXPECT_EQ(b->mem_count, 0u) << c.name;
        EXPECT_EQ(dlmalloc_bytes_in_use(), in_use) << c.name;
    }
    EXPECT_EQ(zklin_board_cmd_send(b, 0, 5, 0, nullptr), 0);  // no bytes need no block
    EXPECT_EQ(zklin_board_cmd_send(b, 0, 5, 4, bytes), 0);
    EXPECT_EQ(zklin_board_cmd_read(b, 0, sizeof data, &kind, &length, data), 0);
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(zklin_board_interrupt_read(b, &value), 0);
    EXPECT_EQ(value, 4);
    EXPECT_EQ(zklin_board_mem_write(b, 0x200, 4, bytes), 0);
    zklin_mem_read_obj *m = nullptr;
    EXPECT_EQ(zklin_board_mem_read_create(b, &m), 0);
    EXPECT_NE(m, nullptr);
    EXPECT_EQ(zklin_board_signal_array_create(&signals, 3), 0);
    EXPECT_EQ(zklin_board_signal_array_destroy(signals, 3), 0);
}

// A memory-read request whose command the firmware did not take (busy past
// the send wait, or an error of the send function): nothing is pending, and
// the next request is sent (the object stayed pending, and every later
// request of it answered 101 for good).
TEST_F(ZklinTest, AMemoryReadRequestThatWasNotSentLeavesNothingPending)
{
    static int answer;
    for (const int refused : {int(ZKLIN_BUSY), int(ZKLIN_INTERNAL)}) {
        SCOPED_TRACE(refused);
        zklin_board *b = board();
        zklin_board_send_wait_mode_disable(b);
        zklin_mem_read_obj *m = nullptr;
        ASSERT_EQ(zklin_board_mem_read_create(b, &m), 0);
        answer = refused;
        b->send = [](zklin_board *self, uint16_t sub, uint16_t command, uint32_t length, const void *data) {
            const int r = answer;
            answer = 0;
            return r != 0 ? r : fw_send(self, sub, command, length, data);
        };
        EXPECT_EQ(zklin_board_mem_read_request(m, 0x100, 4), refused);
        ASSERT_EQ(zklin_board_mem_read_request(m, 0x100, 4), 0);
        ASSERT_FALSE(fw.sent.empty());
        EXPECT_EQ(fw.sent.back().first, 289);
        EXPECT_EQ(zklin_board_mem_read_request(m, 0x100, 4), ZKLIN_BUSY) << "pending now";
        zklin_board_cleanup();
    }
}

// Another board set up at a taken index, from the application or from the
// first board's read function during its update, overwrites it: the first
// board goes as its last destroy would take it (it lost its slot but kept
// its blocks, and the slot's count held one set-up too many, so the second
// board's destroy left that one standing).
TEST_F(ZklinTest, ABoardSetUpAtATakenIndexTakesTheOtherOneDown)
{
    static zklin_board *second;
    static int from_read;
    for (const bool inside : {false, true}) {
        SCOPED_TRACE(inside ? "from the first board's read" : "from the application");
        const uint32_t used = dlmalloc_bytes_in_use();
        zklin_board *first = board(2);
        second = reinterpret_cast<zklin_board *>(zklin_obj_new(nullptr, sizeof(zklin_board), "two", ZKLIN_BOARD));
        second->read = fw_read;
        static int destroyed;
        destroyed = 0;
        os_signal_connect(first->destroy_signal[1], first, [](void *, void *) { ++destroyed; });
        from_read = -1;
        if (inside) {
            first->read = [](zklin_board *self, uint16_t sub, uint32_t max, uint16_t *kind, uint32_t *length,
                             void *data) {
                from_read = zklin_board_init(second, 2, 2, 1e-6);
                return fw_read(self, sub, max, kind, length, data);
            };
            fw.pending.push_back({2, {7}});
            EXPECT_EQ(zklin_board_update(first), ZKLIN_WRONG_TYPE);
            EXPECT_EQ(from_read, 0);
        } else {
            EXPECT_EQ(zklin_board_init(second, 2, 2, 1e-6), 0);
        }
        EXPECT_EQ(destroyed, 1);
        EXPECT_EQ(zklin_board_index_ptr_get(2), second);
        EXPECT_EQ(zklin_board_reference_count[2], 1);
        EXPECT_EQ(zklin_board_channel_max_count_get(first), 0u);
        EXPECT_EQ(zklin_board_update(first), ZKLIN_WRONG_TYPE);
        EXPECT_EQ(zklin_board_destroy(second), 0);
        EXPECT_EQ(zklin_board_index_ptr_get(2), nullptr);
        EXPECT_EQ(dlmalloc_bytes_in_use(), used);
        fw.pending.clear();
    }
}

// The board's public slot for memory-read replies, called or connected by a
// user with a receiver that is no board (null, another LIN object, a zeroed,
// random or unmapped block, a destroyed board) or with no reply: nothing is
// read or written (it read the receiver as a board); a board's own reply
// still lands.
TEST_F(ZklinTest, TheMemoryReplySlotTakesOnlyABoardAndAReply)
{
    zklin_board *b = board(2);
    zklin_board *gone = board(3);
    zklin_mem_read_obj *m = nullptr;
    ASSERT_EQ(zklin_board_mem_read_create(b, &m), 0);
    zklin_board_destroy(gone);
    zklin_obj *channel = zklin_obj_new(&b->hdr, sizeof(zklin_obj), "LIN1", ZKLIN_CHANNEL);
    misuse_blocks junk(sizeof(zklin_board));
    std::vector<uint8_t> reply(ZKLIN_CMD_BYTES, 0);
    reply[12] = 0xAB;
    for (void *receiver : {static_cast<void *>(nullptr), static_cast<void *>(channel), junk.zeroed(), junk.random(),
                           junk.unmapped(), static_cast<void *>(gone)})
        zklin_board_mem_read_info_received(receiver, reply.data());
    zklin_board_mem_read_info_received(b, nullptr);
    EXPECT_TRUE(junk.untouched());
    EXPECT_EQ(m->received, 0u);
    zklin_board_mem_read_info_received(b, reply.data());
    EXPECT_EQ(m->received, 1u);
    EXPECT_EQ(m->reply.data[0], 0xAB);
}

// A signal array destroyed with a count past the one it was made with, or an
// array that create never made: no signal pointer is written past the array
// (count nulls were written through it, over the next block of the heap),
// nothing that is not an array is freed, and the array's own signals go.
TEST_F(ZklinTest, ASignalArrayIsDestroyedWithinItsOwnCount)
{
    const uint32_t used = dlmalloc_bytes_in_use();
    os_signal **a = nullptr;
    ASSERT_EQ(zklin_board_signal_array_create(&a, 3), 0);
    auto *next = static_cast<uint32_t *>(board_malloc(64));
    std::memset(next, 0x5A, 64);
    EXPECT_EQ(zklin_board_signal_array_destroy(a, 0x10000), 0);
    EXPECT_EQ(next[0], 0x5A5A5A5Au);
    EXPECT_EQ(next[15], 0x5A5A5A5Au);
    misuse_blocks junk(64);
    os_signal *mine[2] = {os_signal_new(), os_signal_new()};
    EXPECT_EQ(zklin_board_signal_array_destroy(mine, 2), 0);
    EXPECT_EQ(zklin_board_signal_array_destroy(static_cast<os_signal **>(junk.random()), 8), 0);
    EXPECT_EQ(zklin_board_signal_array_destroy(reinterpret_cast<os_signal **>(next), 16), 0);
    EXPECT_TRUE(junk.untouched());
    EXPECT_EQ(next[0], 0x5A5A5A5Au);
    EXPECT_EQ(os_signal_connect(mine[0], next, [](void *, void *) {}), 0) << "a signal of no array stays";
    os_signal_destroy(mine[0]);
    os_signal_destroy(mine[1]);
    board_free(next);
    EXPECT_EQ(dlmalloc_bytes_in_use(), used);
}

}  // namespace

namespace {

// The board's own signal arrays handed to the array destroy by a user's
// code (the board record shows them): the board reads none of them again.
// Its update dispatches nothing, as for a board without its signals, and a
// set-up makes them anew. Freed blocks are held back, so a read through a
// stale pointer shows in the sanitizer build.
TEST_F(ZklinTest, ABoardsSignalArraysDestroyedByTheUserAreNotReadAgain)
{
    heap_held_back([&] {
        for (int which : {-1, int(ZKLIN_SIG_FRAME_RX)}) {
            SCOPED_TRACE(which);
            zklin_board *b = board(4, 2);
            if (which < 0)
                zklin_board_signal_array_destroy(b->cmd_signals, ZKLIN_CMD_KINDS);
            else
                zklin_board_signal_array_destroy(b->channel_signals[which], 2);
            fw.pending.push_back({4, {1, 0, 0}});  // a received frame on channel 1
            EXPECT_EQ(zklin_board_update(b), ZKLIN_INTERNAL);
            EXPECT_EQ(fw.pending.size(), 1u);
            ASSERT_EQ(zklin_board_init(b, 4, 2, 1e-6), 0);
            static int heard;
            heard = 0;
            os_signal_connect(b->channel_signals[ZKLIN_SIG_FRAME_RX][1], b, [](void *, void *) { ++heard; });
            EXPECT_EQ(zklin_board_update(b), 0);
            EXPECT_EQ(heard, 1);
            zklin_board_cleanup();
            fw.pending.clear();
        }
    });
}


// The user's own array made where the board's destroyed one was (the same
// block, the same count) is not taken for the board's: the update delivers
// nothing into it, and the board's destroy leaves it the user's.
TEST_F(ZklinTest, AUserArrayInTheBlockOfTheBoardsDestroyedOneStaysTheUsers)
{
    zklin_board *b = board(4, 2);
    os_signal **old = b->channel_signals[ZKLIN_SIG_FRAME_RX];
    zklin_board_signal_array_destroy(old, 2);
    os_signal **mine = nullptr;
    ASSERT_EQ(zklin_board_signal_array_create(&mine, 2), 0);
    ASSERT_EQ(mine, old);  // the heap gave the block back: the case this is about
    static int heard;
    heard = 0;
    ASSERT_EQ(os_signal_connect(mine[1], &heard, [](void *, void *) { ++heard; }), 0);
    fw.pending.push_back({4, {1, 0, 0}});  // a received frame on channel 1
    EXPECT_EQ(zklin_board_update(b), ZKLIN_INTERNAL);
    EXPECT_EQ(heard, 0);
    EXPECT_EQ(zklin_board_destroy(b), 0);
    EXPECT_EQ(os_signal_connect(mine[0], &heard, [](void *, void *) { ++heard; }), 0);
    os_signal_emit(mine[1], nullptr);
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(zklin_board_signal_array_destroy(mine, 2), 0);
}
}  // namespace

namespace {

// Boards, their objects and signals made and destroyed many times, set-ups
// that ran out of memory among them: the heap in use and its largest free
// piece stay flat.
TEST_F(ZklinTest, ManyLivesLeaveTheHeapFlat)
{
    unsigned round = 0;
    heap_stays_flat([&] {
        zklin_board *b = board(round % 16, 1 + round % 4);
        zklin_obj *ch = zklin_obj_new(&b->hdr, sizeof(zklin_obj), "ch", ZKLIN_CHANNEL);
        os_signal_connect(b->channel_signals[ZKLIN_SIG_FRAME_RX][0], ch, [](void *, void *) {});
        if (round % 3 == 0) {
            EXPECT_EQ(zklin_board_init(b, round % 16, 2, 1e-6), 0);
        }
        heap_fail_nth_alloc(1 + round % 7);
        zklin_board_init(b, round % 16, 3, 1e-6);  // again, out of memory half way
        heap_fail_nth_alloc(0);
        os_signal *own = os_signal_new();
        os_signal_destroy(own);
        zklin_obj_destroy(ch);
        if (round % 2)
            zklin_board_cleanup();
        zklin_obj_destroy(&b->hdr);
        ++round;
    });
}

}  // namespace

namespace {

// A parent that is no live object (destroyed, or any other block) gives a
// new object no board: its memory is never read. A live one gives its own.
TEST_F(ZklinTest, AParentThatIsNoLiveObjectIsNotRead)
{
    zklin_board *b = board(3);
    zklin_obj *ch = zklin_obj_new(&b->hdr, sizeof(zklin_obj), "ch", ZKLIN_CHANNEL);
    ASSERT_NE(ch, nullptr);
    zklin_obj *node = zklin_obj_new(ch, sizeof(zklin_obj), "node", ZKLIN_NODE);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->board, b);
    zklin_obj_destroy(node);
    zklin_obj_destroy(ch);
    zklin_obj other{};
    other.board = b;  // looks like an object of the board, made by no one
    for (zklin_obj *parent : {ch, &other}) {
        zklin_obj *o = zklin_obj_new(parent, sizeof(zklin_obj) + 64, "node", ZKLIN_NODE);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->board, nullptr);
        zklin_obj_destroy(o);
    }
}

}  // namespace

namespace {

// An object destroyed inside its own locked section (a careless user's
// early return) gives the interrupt state it saved back: the interrupts
// come on again as its unlock would have let them.
TEST_F(ZklinTest, AnObjectDestroyedWhileLockedGivesTheInterruptsBack)
{
    const struct {
        const char *name;
        bool board;
        std::function<void(zklin_obj *)> destroy;
    } ways[] = {
        {"object", false, [](zklin_obj *o) { zklin_obj_destroy(o); }},
        {"board as object", true, [](zklin_obj *o) { zklin_obj_destroy(o); }},
        {"board's last destroy", true,
         [](zklin_obj *o) { zklin_board_destroy(reinterpret_cast<zklin_board *>(o)); }},
        {"board overwritten at its index", true, [this](zklin_obj *) { board(3); }},
    };
    for (const auto &w : ways) {
        SCOPED_TRACE(w.name);
        zklin_obj *o = w.board ? &board(3)->hdr : zklin_obj_new(nullptr, sizeof(zklin_obj), "frame", ZKLIN_FRAME);
        board::msr_write(board::msr_read() | board::MSR_EE);
        zklin_obj_lock(o);
        EXPECT_FALSE(board::interrupts_enabled());
        w.destroy(o);
        EXPECT_FALSE(zklin_obj_is_live(o));
        EXPECT_TRUE(board::interrupts_enabled());
        zklin_board_cleanup();
    }
}

}  // namespace

namespace {

// A slot that runs the board's update again from inside it (re-entering the
// dispatch), the inner one destroying the board or setting it up anew: every
// command is dispatched once, nothing freed is read (the freed blocks are
// held back for the sanitizer build) and the heap ends where it began.
TEST_F(ZklinTest, AnUpdateRunFromItsOwnSlot)
{
    heap_held_back([&] {
        for (int inner : {0, 1, 2}) {  // nothing, destroy, set up again
            SCOPED_TRACE(inner);
            static zklin_board *b;
            static int what, heard, depth;
            b = board(5, 2);
            what = inner;
            heard = depth = 0;
            os_signal_connect(b->cmd_signals[2], b, [](void *, void *) {
                ++heard;
                if (depth++ == 0)
                    zklin_board_update(b);
                else if (what == 1)
                    zklin_board_destroy(b);
                else if (what == 2)
                    zklin_board_init(b, 5, 1, 1e-6);
            });
            for (uint8_t k = 0; k < 4; ++k)
                fw.pending.push_back({2, {k}});
            zklin_board_update(b);
            EXPECT_EQ(heard, what == 0 ? 4 : 2);
            zklin_board_cleanup();
            zklin_obj_destroy(&b->hdr);
            fw.pending.clear();
        }
    });
}

}  // namespace

namespace {

// A board's time scale and a caller's seconds at and past every limit
// (0, negative, NaN, infinite, the smallest and largest doubles) through
// every time conversion and the send wait: nothing undefined (the
// sanitizer build stops at any), saturated words, and a busy board's send
// with a send wait that is no number tried once.
TEST_F(ZklinTest, TimesAtTheirLimits)
{
    const double nan = std::nan(""), inf = HUGE_VAL;
    const double values[] = {0.0, -1.0, nan, inf, -inf, 5e-324, 1e300, 1e-6, 4294967296.0};
    const uint8_t ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (double scale : values) {
        zklin_board *b = board(2);
        ASSERT_EQ(zklin_board_init(b, 2, 2, scale), 0);
        for (double seconds : values) {
            uint32_t words[2] = {};
            zklin_board_encode_to_uint32(b, seconds);
            zklin_board_encode_to_uint64(b, words, seconds);
            zklin_board_decode_to_float64(b, ones);
        }
        zklin_board_cleanup();
    }
    zklin_board *b = board(2);
    for (double wait : {nan, -1.0, -inf}) {
        fw.busy_answers = -1;  // busy for good
        fw.send_calls = 0;
        ASSERT_EQ(zklin_board_send_wait_mode_enable(b, wait), 0);
        EXPECT_EQ(zklin_board_cmd_send(b, 0, 5, 0, nullptr), ZKLIN_BUSY);
        EXPECT_EQ(fw.send_calls, 1u);
    }
}

}  // namespace

namespace {

// The module's version registration with each of its allocations refused:
// "Memory allocation error." and the end of the application; registered
// afterwards, the entry is there.
TEST_F(ZklinTest, TheVersionRegistrationWithoutMemoryEndsTheApplication)
{
    for (unsigned n = 1;; ++n) {
        SCOPED_TRACE(n);
        SetUp();  // a new board's life: no entry yet
        ASSERT_EQ(vcm_module_find(0x1131, nullptr), nullptr);
        const unsigned long before = heap_alloc_calls();
        heap_fail_nth_alloc(n);
        bool ended = false;
        try {
            zklin_board_vcm_register();
        } catch (const board_exit_called &e) {
            ended = e.status == 1;
        }
        heap_fail_nth_alloc(0);
        if (heap_alloc_calls() - before < n) {
            EXPECT_FALSE(ended);
            EXPECT_NE(vcm_module_find(0x1131, nullptr), nullptr);
            break;
        }
        EXPECT_TRUE(ended);
        const auto m = msg_capture_take();
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m.back().module, 28);
        EXPECT_EQ(m.back().number, 15);
        EXPECT_EQ(m.back().text, "Memory allocation error.");
        zklin_board_vcm_register();
        EXPECT_NE(vcm_module_find(0x1131, nullptr), nullptr);
    }
}

// A signal array of more signals than the board's heap can address is no
// memory: on the 32-bit board the block's bytes (the count and two words
// before it) wrapped to a few, and the signal pointers were written past
// them over the next block. Nothing is taken from the heap or written past
// it, and the next array is made.
TEST_F(ZklinTest, ASignalArrayPastTheHeapsReachIsNoMemory)
{
    const uint32_t used = dlmalloc_bytes_in_use();
    auto *next = static_cast<uint32_t *>(board_malloc(64));
    std::memset(next, 0x5A, 64);
    for (const uint32_t count : {0x3FFFFFFEu, 0x3FFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        os_signal **a = nullptr;
        EXPECT_EQ(zklin_board_signal_array_create(&a, count), ZKLIN_NO_MEMORY);
        EXPECT_EQ(a, nullptr);
        EXPECT_EQ(next[0], 0x5A5A5A5Au);
        EXPECT_EQ(next[15], 0x5A5A5A5Au);
    }
    os_signal **a = nullptr;
    ASSERT_EQ(zklin_board_signal_array_create(&a, 3), 0);
    EXPECT_NE(a[2], nullptr);
    EXPECT_EQ(zklin_board_signal_array_destroy(a, 3), 0);
    board_free(next);
    EXPECT_EQ(dlmalloc_bytes_in_use(), used);
}

}  // namespace
