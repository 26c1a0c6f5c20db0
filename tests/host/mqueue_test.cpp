// Message queues and pipes: sizes, entries and their padding, wrap at the
// ring's end, full and empty, receive of all and peek, the external window,
// the pipe description; host-written words that make no sense; and the PC
// tool's side of a pipe against the target's.
#include <algorithm>
#include <random>
#include <string>

#include "hsvc_fixture.h"
#include "host/mqueue.h"
#include "pctools/pipe_client.h"

namespace {

class MqueueTest : public HsvcTest {
protected:
    void SetUp() override
    {
        HsvcTest::SetUp();
        // The allocation count of the external window is global, so each test starts with the
        // window unused.
        reset_extmem();
    }
    void TearDown() override
    {
        // The queue goes before the base fixture is torn down. q is still null in tests that did
        // not create one.
        mqueue_destroy(q);
        HsvcTest::TearDown();
    }
    // A queue whose ring is `ring` bytes (count x entry + 63 rounded down to 32, minus 64).
    void make(uint32_t ring)
    {
        // The extra byte makes up for the rounding: 65 + 63 = 128, minus 64 gives 64. An entry
        // size of exactly 64 would give 127, rounded down to 96, and a ring of only 32 bytes. The
        // ring must be a multiple of 32.
        ASSERT_EQ(mqueue_create(1, ring + 1, MQUEUE_ID_RECEIVE, 0, 0, 0, &q), 0);
        ASSERT_EQ(q->ring_size, ring);
    }
    // The ring starts right behind the 32 bytes of the header, matching the data offset stored
    // there.
    uint8_t *ring() { return reinterpret_cast<uint8_t *>(q->buffer) + 32; }
    // Ascending bytes, so a shifted or swapped part shows up in a comparison. A different first
    // value tells two entries apart.
    static std::vector<uint8_t> bytes(uint32_t n, uint8_t first = 1)
    {
        std::vector<uint8_t> v(n);
        for (uint32_t i = 0; i < n; i++)
            v[i] = uint8_t(first + i);
        return v;
    }
    static std::string last_text()
    {
        // The count starts at 1 while entries start at 0: after 33 messages the newest is in (33 -
        // 1) % 32 = 0. Zero must be handled separately, as n - 1 would wrap around.
        uint32_t n = msg_descriptor->hdr.total_count;
        return n ? msg_descriptor->entry[(n - 1) % 32].text : "";
    }
    mqueue_handle *q = nullptr;
};

TEST_F(MqueueTest, CreateLaysOutHeaderAndRing)
{
    ASSERT_EQ(mqueue_create(100, 260, MQUEUE_ID_SEND, 0, 0, 0, &q), 0);
    EXPECT_EQ(q->ident, MQUEUE_IDENT);
    // 100 x 260 + 63 = 26063, rounded down to 26048, minus 64 gives the ring of 25984 bytes. The
    // end offset adds the 32 bytes of the header.
    EXPECT_EQ(q->buffer->end, 26016u);
    EXPECT_EQ(q->buffer->data, 32u);
    EXPECT_EQ(q->buffer->id, 1u);
    EXPECT_EQ(q->buffer->write, 0u);
    EXPECT_EQ(q->ring_size, 25984u);
    EXPECT_GE(board::addr(q->buffer), board::GLOBAL_BASE);  // the host reaches it
    mqueue_properties p;
    ASSERT_EQ(mqueue_get_properties(q, &p), 0);
    EXPECT_EQ(p.end, 26016u);
    EXPECT_EQ(p.used, 0);
}

TEST_F(MqueueTest, TenByteEntryTakesSixteenBytesAndNeedsTwelveToReceive)
{
    make(64);
    auto data = bytes(10);
    ASSERT_EQ(mqueue_send(q, data.data(), 10), 10);
    // The length word of 4 plus 10 bytes makes 14, padded to the next multiple of 4. The stored
    // length counts itself but not the padding.
    EXPECT_EQ(q->buffer->write, 16u);
    EXPECT_EQ(load_be32(ring()), 14u);
    uint8_t out[12] = {};
    // The padding is part of what the receiver must have room for, so a buffer of exactly 10 bytes
    // is refused. The entry stays queued and can be fetched with a larger one.
    EXPECT_EQ(mqueue_receive(q, out, 10), MQUEUE_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(last_text(), " need 12 (10), got 10\n");
    EXPECT_EQ(q->buffer->read, 0u);
    EXPECT_EQ(mqueue_receive(q, out, 12), 10);
    EXPECT_EQ(std::memcmp(out, data.data(), 10), 0);
    EXPECT_EQ(mqueue_receive(q, out, 12), MQUEUE_ERR_EMPTY_OR_FULL);
}

TEST_F(MqueueTest, EntryOfTheRingSizeIsTooLarge)
{
    make(64);
    auto data = bytes(60);
    // 60 bytes plus the length word fill the ring completely, which could never fit, so this is a
    // different error from a queue that is full at the moment.
    EXPECT_EQ(mqueue_send(q, data.data(), 60), MQUEUE_ERR_ENTRY_TOO_LARGE);
    EXPECT_EQ(mqueue_send(q, data.data(), 56), 56);  // 60 bytes of 64: one word stays free
    // Even an empty entry needs 4 bytes for its length word. Taking the last free word would make
    // both indices equal, which means empty.
    EXPECT_EQ(mqueue_send(q, data.data(), 0), MQUEUE_ERR_EMPTY_OR_FULL);
}

TEST_F(MqueueTest, EntryWrapsAtTheRingEnd)
{
    make(64);
    // Both indices are moved to 56, which leaves an empty queue with 8 bytes before the ring's
    // end.
    q->buffer->write = 56;
    q->buffer->read = 56;
    auto data = bytes(12, 0x10);
    ASSERT_EQ(mqueue_send(q, data.data(), 12), 12);
    // The entry takes 16 bytes: the length word at 56, four data bytes at 60 and the other eight
    // from offset 0. The write index becomes 56 + 16 - 64 = 8.
    EXPECT_EQ(load_be32(ring() + 56), 16u);
    EXPECT_EQ(std::memcmp(ring() + 60, data.data(), 4), 0);
    EXPECT_EQ(std::memcmp(ring(), data.data() + 4, 8), 0);
    EXPECT_EQ(q->buffer->write, 8u);
    // Remembers where the newest entry starts, which the write index alone does not tell. Peeking
    // needs it.
    EXPECT_EQ(q->buffer->last, 56u);
    uint8_t out[12];
    ASSERT_EQ(mqueue_peek_last_entry(q, out, 12), 12);
    EXPECT_EQ(std::memcmp(out, data.data(), 12), 0);
    ASSERT_EQ(mqueue_receive(q, out, 12), 12);
    EXPECT_EQ(std::memcmp(out, data.data(), 12), 0);
}

TEST_F(MqueueTest, ReceiveWithoutBufferDiscards)
{
    make(64);
    auto data = bytes(6);
    mqueue_send(q, data.data(), 6);
    // Without a buffer the result is still the length of the data, 6, and the read index passes
    // the padded 12 bytes.
    EXPECT_EQ(mqueue_receive(q, nullptr, 0), 6);
    EXPECT_EQ(q->buffer->read, q->buffer->write);
}

TEST_F(MqueueTest, ReceiveAllTakesEveryPendingEntry)
{
    make(128);
    for (uint32_t n : {3u, 8u, 1u})
        mqueue_send(q, bytes(n).data(), n);
    uint8_t out[128];
    // The three entries take 28 bytes together. A buffer of 20 could hold the first two, but
    // nothing is taken, as the next call still gets all of them.
    EXPECT_EQ(mqueue_receive_b(q, out, 20), MQUEUE_ERR_BUFFER_TOO_SMALL);
    // Unlike mqueue_receive(), the result counts raw entries with length words and padding. The
    // second one therefore starts at offset 8 of the output.
    EXPECT_EQ(mqueue_receive_b(q, out, sizeof out), 8 + 12 + 8);
    EXPECT_EQ(load_be32(out + 8), 12u);
    EXPECT_EQ(mqueue_receive(q, out, sizeof out), MQUEUE_ERR_EMPTY_OR_FULL);
}

TEST_F(MqueueTest, PeekLeavesTheNewestEntry)
{
    make(64);
    mqueue_send(q, bytes(4).data(), 4);
    mqueue_send(q, bytes(8, 9).data(), 8);
    uint8_t out[8];
    // With no buffer the call only reports the length, so a caller can ask first and then provide
    // the room.
    EXPECT_EQ(mqueue_peek_last_entry(q, nullptr, 0), 8);
    EXPECT_EQ(mqueue_peek_last_entry(q, out, 4), MQUEUE_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(mqueue_peek_last_entry(q, out, 8), 8);
    EXPECT_EQ(out[0], 9);
    // The older entry comes out first and both are still there, so peeking has moved no index.
    EXPECT_EQ(mqueue_receive(q, out, 8), 4);
    EXPECT_EQ(mqueue_receive(q, out, 8), 8);
    EXPECT_EQ(mqueue_peek_last_entry(q, out, 8), MQUEUE_ERR_EMPTY_OR_FULL);
}

TEST_F(MqueueTest, FullQueueRefusesUntilTheReaderMovesOn)
{
    make(64);
    auto data = bytes(8);
    int sent = 0;
    // Each entry takes 12 bytes. Five use 60, and a sixth would need 72, so the loop ends at the
    // first refusal.
    while (mqueue_send(q, data.data(), 8) == 8)
        sent++;
    EXPECT_EQ(sent, 5);  // 5 x 12 bytes of 64
    EXPECT_NE(q->buffer->write, q->buffer->read);
    uint8_t out[8];
    EXPECT_EQ(mqueue_receive(q, out, 8), 8);
    EXPECT_EQ(mqueue_send(q, data.data(), 8), 8);
}

TEST_F(MqueueTest, ExternalWindowHandsOutWordsInOrder)
{
    // Sizes are rounded up to whole words: 5 bytes take 8, so the next block starts at offset 8,
    // and 4 more bring the total to 12.
    EXPECT_EQ(board::addr(zk7310_malloc_extmem(5)), 0x03600000u);
    EXPECT_EQ(board::addr(zk7310_malloc_extmem(4)), 0x03600008u);
    EXPECT_EQ(zk7310_malloc_extmem(0x7E000 - 8), nullptr);  // 4 bytes too many
    EXPECT_EQ(gu32Allocated, 12u);
    // The refused request has not used anything up, so a block that fills the window to its last
    // byte still fits.
    EXPECT_EQ(board::addr(zk7310_malloc_extmem(0x7E000 - 12)), 0x0360000Cu);
    reset_extmem();
    EXPECT_EQ(board::addr(zk7310_malloc_extmem(1)), 0x03600000u);

    mqueue_handle *x = nullptr;
    reset_extmem();
    // The fourth argument puts the buffer in the external window, where make() passes 0 and gets
    // board memory.
    ASSERT_EQ(mqueue_create(10, 16, 1, 1, 0, 0, &x), 0);
    EXPECT_EQ(board::addr(x->buffer), 0x03600000u);
    mqueue_destroy(x);
}

TEST_F(MqueueTest, PipeDescriptionAndItsMirror)
{
    mpipe *p = nullptr;
    ASSERT_EQ(mpipe_create_with_channel_id(8, 32, 64, 0, 0, 0, 5, &p), 0);
    EXPECT_EQ(p->send->buffer->id, 1u);
    EXPECT_EQ(p->receive->buffer->id, 2u);
    auto *desc = host_alloc(12);
    EXPECT_EQ(mpipe_save_address(p, desc), 12);
    // The description is written from the partner's view: what this side receives from comes
    // first, then what it sends to, then the channel.
    EXPECT_EQ(load_be32(desc), board::addr(p->receive->buffer));
    EXPECT_EQ(load_be32(desc + 4), board::addr(p->send->buffer));
    EXPECT_EQ(load_be32(desc + 8), 5u);

    mpipe *other = nullptr;
    int context = 0;
    ASSERT_EQ(mpipe_open_clib(0xC0DE, &context, board::addr(desc), &other), 0);
    // The opener takes the first word as its send queue, so the two ends are crossed and share the
    // same buffers.
    EXPECT_EQ(other->send->buffer, p->receive->buffer);
    EXPECT_EQ(other->receive->buffer, p->send->buffer);
    EXPECT_EQ(other->channel, 5);
    EXPECT_EQ(other->send->ident, 0xC0DEu);
    ASSERT_EQ(mpipe_send(other, "ping", 4), 4);
    char out[4];
    EXPECT_EQ(mpipe_receive(p, out, 4), 4);
    EXPECT_EQ(std::memcmp(out, "ping", 4), 0);
    mpipe_properties props;
    EXPECT_EQ(mpipe_get_properties(p, &props), 0);
    // The opened end goes first. The creating side is still used afterwards and is destroyed last.
    EXPECT_EQ(mpipe_close_mem(other), 0);
    EXPECT_EQ(mpipe_sendv(p, nullptr), MQUEUE_ERR_NO_VECTOR);
    mpipe_destroy(p);
}

// ---- host-written words ----

struct corrupt_case {
    const char *name;
    // Gets both the header and the ring, because some cases damage the indices or offsets and
    // others the length word of the first entry.
    void (*spoil)(mqueue_header *h, uint8_t *ring);
};

// Before the damage 20 bytes are pending at offset 0 of a 64-byte ring. Offset 64 is just past the
// end, 3 is shorter than the length word itself, and 40 exceeds what is pending. Rounding
// 0xFFFFFFFD up to a word would wrap to 0 in 32 bits, so it has to be rejected before that.
const corrupt_case corrupt_cases[] = {
    {"write_index_past_ring", [](mqueue_header *h, uint8_t *) { h->write = 64; }},
    {"read_index_past_ring", [](mqueue_header *h, uint8_t *) { h->read = 0x7FFFFFF0; }},
    {"read_index_not_a_word", [](mqueue_header *h, uint8_t *) { h->read = 2; }},
    {"length_word_below_4", [](mqueue_header *, uint8_t *r) { store_be32(r, 3); }},
    {"length_word_0", [](mqueue_header *, uint8_t *r) { store_be32(r, 0); }},
    {"length_word_past_pending", [](mqueue_header *, uint8_t *r) { store_be32(r, 40); }},
    {"length_word_huge", [](mqueue_header *, uint8_t *r) { store_be32(r, 0xFFFFFFFD); }},
    {"end_offset_moved", [](mqueue_header *h, uint8_t *) { h->end = 0x10000; }},
    {"data_offset_moved", [](mqueue_header *h, uint8_t *) { h->data = 0; }},
};

class MqueueCorruptTest : public MqueueTest, public ::testing::WithParamInterface<corrupt_case> {};

TEST_P(MqueueCorruptTest, IsReportedAndNothingMoves)
{
    make(64);
    mqueue_send(q, bytes(8).data(), 8);   // 12 bytes pending at 0
    mqueue_send(q, bytes(4).data(), 4);   // 8 more
    GetParam().spoil(q->buffer, ring());
    // Taken after the damage, because some cases change the read index itself. The calls must not
    // move it from there.
    uint32_t r = q->buffer->read;
    uint8_t out[64];
    EXPECT_EQ(mqueue_receive(q, out, sizeof out), MQUEUE_ERR_CORRUPT);
    EXPECT_EQ(mqueue_receive_b(q, out, sizeof out), MQUEUE_ERR_CORRUPT);
    // Discarding copies nothing but would still move the read index by lengths it cannot rely on,
    // so it must fail as well.
    EXPECT_EQ(mqueue_receive_b(q, nullptr, 0), MQUEUE_ERR_CORRUPT);
    EXPECT_EQ(uint32_t(q->buffer->read), r);
}

// The names become part of the test names, so they may hold only letters, digits and underscores
// and must be unique.
INSTANTIATE_TEST_SUITE_P(HostWords, MqueueCorruptTest, ::testing::ValuesIn(corrupt_cases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(MqueueTest, OpeningABufferThatIsNoQueueFails)
{
    mqueue_handle *x = nullptr;
    EXPECT_EQ(mqueue_open_mem(0x00001000, &x), MQUEUE_ERR_CORRUPT);
    auto *h = reinterpret_cast<mqueue_header *>(host_alloc(64));
    h->end = 0x7FFFFFFF;  // a ring far past the mapped memory
    // The data offset is the normal one, so the refusal can only come from the end offset.
    h->data = 32;
    EXPECT_EQ(mqueue_open_mem(board::addr(h), &x), MQUEUE_ERR_CORRUPT);
    EXPECT_EQ(x, nullptr);
}

// ---- the PC tool against the target ----

TEST_F(MqueueTest, PcToolAndTargetExchangeThroughAPipeAcrossManyWraps)
{
    mpipe *p = nullptr;
    ASSERT_EQ(mpipe_create_with_channel_id(4, 40, 40, 0, 0, 0, 3, &p), 0);
    auto *desc = host_alloc(12);
    mpipe_save_address(p, desc);
    hostlink::link view{board::unchecked(board::GLOBAL_BASE), board::HOSTLINK_SIZE, true};
    // The tool finds both queues from the same three words that mpipe_open_clib() uses, but reads
    // them through its own view of the memory.
    hostlink::pipe_client pc(view, board::addr(desc));
    ASSERT_TRUE(pc.valid()) << pc.problem();
    EXPECT_EQ(pc.channel(), 3);

    // A fixed seed gives the same lengths in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 300; i++) {
        // Lengths from 0 to 39, so empty messages are included and a result of 0 is a success
        // here. The first byte changes with i, so data left from an earlier round does not match.
        auto data = bytes(uint32_t(rng() % 40), uint8_t(i));
        // PC -> target
        ASSERT_EQ(pc.to_target().send(data), int(data.size()));
        // The longest message, 39 bytes, needs 40 with padding. Each message is fetched before the
        // next is sent, so the rings do not fill while their indices keep wrapping.
        uint8_t out[44] = {};
        ASSERT_EQ(mpipe_receive(p, out, sizeof out), int(data.size()));
        ASSERT_TRUE(std::equal(data.begin(), data.end(), out));
        // target -> PC
        ASSERT_EQ(mpipe_send(p, data.data(), uint32_t(data.size())), int(data.size()));
        std::vector<uint8_t> back;
        ASSERT_EQ(pc.from_target().receive(back), int(data.size()));
        ASSERT_EQ(back, data);
    }
    mpipe_destroy(p);
}

}  // namespace
