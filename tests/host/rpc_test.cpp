// Remote calls: the pipe entries of each format, receiving with its size
// rules, identifiers, the time-out, the staging cycle, the PC tool's
// marshalling against the target's in both directions, and what the host may
// send that must not crash or exhaust the target.
#include <bit>
#include <string>

#include "hsvc_fixture.h"
#include "host/rpc.h"
#include "pctools/command_client.h"
#include "pctools/pipe_client.h"

using hostlink::rpc_value;
using hostlink::rpc_values;

namespace {

// Exercises remote calls over one pipe from both of its ends. The target side calls the zkrpc
// functions on `pipe`; the PC side is `pc`, which reaches the same pipe through the saved
// descriptor in host memory. A test either sends on the target and reads raw entries with
// `sent()`, or pushes entries from the PC and checks what the target's receive returns. SetUp must
// create the pipe and save its address before `pc` can attach. The staging tests build on the same
// fixture and route requests and replies through a shared memory area instead.
class RpcTest : public HsvcTest {
protected:
    void SetUp() override
    {
        HsvcTest::SetUp();
        // Called both here and in TearDown, around the pipe's lifetime, so that call state kept
        // outside the pipe does not pass from one test to the next.
        zkrpc_forget();
        // a wait's 10 s are the host's: 10 ms a read, so none is waited
        board::time_set_counted_host_clock(10'000'000);
        ASSERT_EQ(mpipe_create(8, 64, 64, 0, 0, 0, &pipe), 0);
        desc = host_alloc(12);
        // Must come before `pc` is built: the client is given nothing but the descriptor's
        // address.
        mpipe_save_address(pipe, desc);
        pc.emplace(view, board::addr(desc));
        ASSERT_TRUE(pc->valid()) << pc->problem();
    }
    void TearDown() override
    {
        board::time_set_counted_host_clock(0);
        mpipe_destroy(pipe);
        zkrpc_forget();
        HsvcTest::TearDown();
    }
    // What the target sent, entry by entry, as the PC reads it.
    std::vector<std::vector<uint8_t>> sent()
    {
        std::vector<std::vector<uint8_t>> v;
        std::vector<uint8_t> e;
        // Draining stops at the first negative result, so an entry of length 0 still counts as an
        // entry. Because the entries are consumed, a second call returns just what was sent since
        // the first.
        while (pc->from_target().receive(e) >= 0)
            v.push_back(e);
        return v;
    }

    mpipe *pipe = nullptr;
    uint8_t *desc = nullptr;
    // Covers the host link area from its base, so board addresses of pipes, admin blocks and
    // staging areas from `host_alloc` can be handed to the PC side.
    hostlink::link view{board::unchecked(board::GLOBAL_BASE), board::HOSTLINK_SIZE, true};
    // Optional because the client can be attached no earlier than SetUp, once the descriptor
    // exists.
    std::optional<hostlink::pipe_client> pc;
};

TEST_F(RpcTest, IntAndDoubleMakeAFourAndAnEightByteEntry)
{
    // The result is the length of the last entry, 8 for the double, and not the sum 4 + 8 = 12.
    EXPECT_EQ(zkrpc_send_args(pipe, "%d %f", -3, 0.25), 8);
    auto e = sent();
    ASSERT_EQ(e.size(), 2u);
    // -3 is 0xFFFFFFFD, sent with the high byte first.
    EXPECT_EQ(e[0], (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFD}));
    EXPECT_EQ(e[1].size(), 8u);
    EXPECT_EQ(std::bit_cast<double>(load_be64(e[1].data())), 0.25);
}

TEST_F(RpcTest, ByteBlockIsALengthEntryAndADataEntry)
{
    uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    zkrpc_byte_block b{10, data};
    // 10 is the data entry's length again; the 4 bytes of the length entry are not added.
    EXPECT_EQ(zkrpc_send_args(pipe, "%r", &b), 10);
    auto e = sent();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(load_be32(e[0].data()), 10u);
    EXPECT_EQ(e[1], std::vector<uint8_t>(data, data + 10));

    // One `r` value on the PC side makes both entries, the length and the data, so the block can
    // be sent back as it came.
    ASSERT_GE(hostlink::rpc_send_values(*pc, {rpc_value::r(e[1])}), 0);
    zkrpc_byte_block got{};
    EXPECT_EQ(zkrpc_receive_args(pipe, "%r", &got), 10);
    EXPECT_EQ(got.length, 10u);
    EXPECT_EQ(std::memcmp(got.bytes, data, 10), 0);
    EXPECT_GE(dlmalloc_mem_size_get(got.bytes), 15u);  // length + 5
    // Received bytes lie in a block allocated by the receive call, and the caller has to free it.
    hblib_free(got.bytes);
}

TEST_F(RpcTest, ShortEntriesAreAWrongSize)
{
    // An entry without bytes is a valid pipe message, but `%d` needs 4 bytes and `%f` needs 8.
    pc->to_target().send({});
    int v = 1234;
    EXPECT_EQ(zkrpc_receive_args(pipe, "%d", &v), ZKRPC_ERR_SIZE);
    EXPECT_EQ(v, 1234);  // never a stale value taken for an argument
    pc->to_target().send({1, 2});
    double f = 0;
    EXPECT_EQ(zkrpc_receive_args(pipe, "%f", &f), ZKRPC_ERR_SIZE);
}

TEST_F(RpcTest, FormatRulesDifferForSendingAndReceiving)
{
    int a = 0, b = 0;
    // Sending skips the second blank between two items, while receiving refuses the same format.
    EXPECT_EQ(zkrpc_send_args(pipe, "%d  %d", 1, 2), 4);
    // Nothing was sent to the target here, so an error of format instead of a time-out shows that
    // the format is checked before any wait.
    EXPECT_EQ(zkrpc_receive_args(pipe, "%d  %d", &a, &b), ZKRPC_ERR_FORMAT);
    EXPECT_EQ(zkrpc_send_args(pipe, "d"), ZKRPC_ERR_FORMAT);
    EXPECT_EQ(zkrpc_send_args(pipe, ""), ZKRPC_ERR_FORMAT);
    EXPECT_EQ(zkrpc_receive_args(pipe, "x%d", &a), ZKRPC_ERR_FORMAT);
    // Takes away the two integers sent above, so that the count below covers the failing call
    // alone.
    sent();
    // Sending works through the format item by item: 1 has already gone out when `%x` is refused.
    EXPECT_EQ(zkrpc_send_args(pipe, "%d %x", 1, 2), ZKRPC_ERR_FORMAT);
    EXPECT_EQ(sent().size(), 1u);  // the entries before the bad letter stay
}

TEST_F(RpcTest, IdentifierFromThePipe)
{
    uint32_t w1, w2, w3;
    // An identifier is polled for: an empty pipe returns at once, unlike an argument, which is
    // waited for.
    EXPECT_EQ(zkrpc_receive_identifier(pipe, &w1, &w2, &w3), MQUEUE_ERR_EMPTY_OR_FULL);
    ASSERT_GE(hostlink::rpc_send_call(*pc, 1, 2, 0x33, {}), 0);
    EXPECT_EQ(zkrpc_receive_identifier(pipe, &w1, &w2, &w3), 12);
    EXPECT_EQ(w3, 0x33u);
    pc->to_target().send(std::vector<uint8_t>(8));
    EXPECT_EQ(zkrpc_receive_identifier(pipe, &w1, &w2, &w3), ZKRPC_ERR_SIZE);
    pc->to_target().send(std::vector<uint8_t>(20));  // too long: dropped, the pipe goes on
    EXPECT_EQ(zkrpc_receive_identifier(pipe, &w1, &w2, &w3), ZKRPC_ERR_SIZE);
    // Both entries of the wrong size were consumed; otherwise this call would meet one of them
    // again.
    EXPECT_EQ(zkrpc_receive_identifier(pipe, &w1, &w2, &w3), MQUEUE_ERR_EMPTY_OR_FULL);

    EXPECT_EQ(zkrpc_send_identifier(pipe, 7, 8, 9), 12);
    auto e = sent();
    ASSERT_EQ(e.size(), 1u);
    // The identifier is one entry of three big-endian words, so the third starts at byte 8.
    EXPECT_EQ(load_be32(e[0].data() + 8), 9u);
}

TEST_F(RpcTest, FullSendQueueIsNoRoomAndSendsNothing)
{
    // Fill the 480-byte send ring until 32 bytes or fewer are free.
    std::vector<uint8_t> big(40);
    // Entries of 40 bytes go in while more than 76 bytes are free. After that empty entries use up
    // the rest by their overhead alone, so that the ring gets down to the limit without a send
    // that fails.
    while (true) {
        mqueue_properties p;
        mqueue_get_properties(pipe->send, &p);
        int64_t room = int64_t(pipe->send->ring_size) - p.used;
        if (room <= 32)
            break;
        ASSERT_GE(mpipe_send(pipe, big.data(), room > 76 ? 40 : 0), 0);
    }
    uint32_t w = pipe->send->buffer->write;
    EXPECT_EQ(zkrpc_send_args(pipe, "%d", 1), ZKRPC_ERR_NO_ROOM);
    // An unmoved write index proves that no part of the entry was left in the ring.
    EXPECT_EQ(uint32_t(pipe->send->buffer->write), w);
}

// The peer is the tool on the host: its 10 s are the host's, however fast
// the board's clock runs (on virtual time 2,500 attempts of 10 ms are 25 s
// of the board's in a moment of the host's).
TEST_F(RpcTest, WaitingForTheHostCountsTheHostsSeconds)
{
    // At 10 ms of board time a poll, the board's 10 s are over after 1,000 polls and 2,500
    // attempts take 25 s. Neither may end the wait while the host's clock is still short of 10 s.
    board::cpu_set_poll_step(board::time_rate() / 100);
    board::time_set_counted_host_clock(1'000'000);  // 1 ms a read
    const uint64_t host_start = board::host_clock_ns();
    int v;
    EXPECT_EQ(zkrpc_receive_args(pipe, "%d", &v), ZKRPC_ERR_TIMEOUT);
    EXPECT_GT(board::host_clock_ns() - host_start, 10'000'000'000u);
}

TEST_F(RpcTest, WaitingForAnArgumentTimesOutAfterTenSecondsAndManyAttempts)
{
    // SetUp's host clock gains 10 ms a read, so its 10 s pass within about 1,000 reads. That
    // leaves the 2,500 attempts as the limit that decides here.
    board::cpu_set_poll_step(board::time_rate() / 100);  // 10 ms a look
    int v;
    uint64_t start = board::tb_read();
    EXPECT_EQ(zkrpc_receive_args(pipe, "%d", &v), ZKRPC_ERR_TIMEOUT);
    double waited = double(board::tb_read() - start) / double(board::time_rate());
    EXPECT_GT(waited, 25.0);  // 2,500 attempts of 10 ms
    // The spare second allows for up to 100 further polls around the wait.
    EXPECT_LT(waited, 26.0);
}

TEST_F(RpcTest, CommandsAreServedWhileWaiting)
{
    board::cpu_set_poll_step(board::time_rate() / 100);
    hostlink::command_client client(view);
    ASSERT_TRUE(client.ready());
    // Sent before the wait begins; nothing else in this test gives the target a chance to serve
    // it.
    client.send({hostlink::cmd_layout::ACKNOWLEDGE, 0, 9});
    int v;
    // The result is left unchecked because no argument is coming and the call ends in a time-out.
    zkrpc_receive_args(pipe, "%d", &v);
    EXPECT_EQ(*client.ack(9), 9u);
}

TEST_F(RpcTest, EveryFormatRoundTripsBetweenThePcAndTheTarget)
{
    // PC -> target: identifier and one value of every kind.
    rpc_values args{rpc_value::d(-7), rpc_value::u(0xFFFFFFF0u), rpc_value::real(-1.5e300),
                    rpc_value::p({1, 0x80000000u, 3}), rpc_value::r({'a', 'b', 'c', 'd', 'e'})};
    // The identifier entry goes ahead of the arguments, so the target has to take it first.
    ASSERT_GE(hostlink::rpc_send_call(*pc, 0xA, 0xB, 0xC, args), 0);
    uint32_t w1, w2, w3;
    ASSERT_EQ(zkrpc_receive_identifier(pipe, &w1, &w2, &w3), 12);
    EXPECT_EQ(w3, 0xCu);
    int d = 0;
    unsigned u = 0;
    double f = 0;
    zkrpc_word_array p{};
    zkrpc_byte_block r{};
    ASSERT_GE(zkrpc_receive_args(pipe, "%d %u %f %p %r", &d, &u, &f, &p, &r), 0);
    EXPECT_EQ(d, -7);
    EXPECT_EQ(u, 0xFFFFFFF0u);
    EXPECT_EQ(f, -1.5e300);
    ASSERT_EQ(p.count, 3u);
    EXPECT_EQ(p.words[1], 0x80000000u);
    ASSERT_EQ(r.length, 5u);
    EXPECT_EQ(std::memcmp(r.bytes, "abcde", 5), 0);

    // target -> PC: the same values back.
    ASSERT_GE(zkrpc_send_args(pipe, "%d %u %f %p %r", d, u, f, &p, &r), 0);
    rpc_values back;
    // The entries carry values without a type, so the PC must name the same format the target sent
    // with.
    ASSERT_GE(hostlink::rpc_receive_values(*pc, "%d %u %f %p %r", back, nullptr, 100), 0);
    ASSERT_EQ(back.size(), 5u);
    EXPECT_EQ(back[0].i, -7);
    EXPECT_EQ(back[1].i, 0xFFFFFFF0);
    EXPECT_EQ(back[2].f, -1.5e300);
    EXPECT_EQ(back[3].words, (std::vector<uint32_t>{1, 0x80000000u, 3}));
    EXPECT_EQ(back[4].bytes, (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e'}));
    hblib_free(p.words);
    hblib_free(r.bytes);
}

TEST_F(RpcTest, IdentifierAndArgumentsInOneGo)
{
    uint32_t words[2] = {5, 6};
    zkrpc_word_array p{2, words};
    // Again the last entry's length: two words of 4 bytes.
    EXPECT_EQ(zkrpc_send_identifier_and_args(pipe, 1, 2, 3, "%d %p", 4, &p), 8);
    auto e = sent();
    ASSERT_EQ(e.size(), 4u);  // identifier, int, count, words
    EXPECT_EQ(e[0].size(), 12u);
    EXPECT_EQ(load_be32(e[3].data() + 4), 6u);
    EXPECT_EQ(vector_elements, 0);  // the vector is freed
    EXPECT_EQ(zkrpc_send_identifier_and_args(pipe, 1, 2, 3, "d", 4), ZKRPC_ERR_FORMAT);
}

TEST_F(RpcTest, MessageVectorRefusesANullSource)
{
    message_vector_element *v = nullptr;
    EXPECT_EQ(message_vector_append(&v, "ab", 2), 1);
    // A failed append frees the whole vector, the "ab" element included, and sets the caller's
    // pointer to null, so there is nothing left to clean up.
    EXPECT_EQ(message_vector_append(&v, nullptr, 3), -1);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(vector_elements, 0);
}

// ---- what the host may send ----

TEST_F(RpcTest, CountsAndLengthsAreBoundedBeforeAllocating)
{
    zkrpc_word_array p{};
    zkrpc_byte_block r{};
    uint8_t huge[4];
    // 0x40000001 x 4 is 0x100000004, which is 4 in 32 bits: an unchecked product would allocate 4
    // bytes for about a billion words.
    store_be32(huge, 0x40000001u);  // x 4 wraps 32 bits
    // The two pointers select the vector's iterator constructor, so this sends the four bytes
    // between them.
    pc->to_target().send({huge, huge + 4});
    EXPECT_EQ(zkrpc_receive_args(pipe, "%p", &p), ZKRPC_ERR_SIZE);
    // 0xFFFFFFFE + 5 is 0x100000003, which would ask the heap for 3 bytes.
    store_be32(huge, 0xFFFFFFFEu);  // + 5 wraps 32 bits
    pc->to_target().send({huge, huge + 4});
    EXPECT_EQ(zkrpc_receive_args(pipe, "%r", &r), ZKRPC_ERR_SIZE);
    EXPECT_EQ(p.words, nullptr);
    EXPECT_EQ(r.bytes, nullptr);
}

TEST_F(RpcTest, NoMemoryForReceivedDataIsAnErrorNotTheEnd)
{
    ASSERT_GE(hostlink::rpc_send_values(*pc, {rpc_value::r({1, 2, 3})}), 0);
    // Armed after the PC has sent, so the allocation that fails is the one for the received bytes.
    heap_fail_nth_alloc(1);
    zkrpc_byte_block r{};
    EXPECT_EQ(zkrpc_receive_args(pipe, "%r", &r), ZKRPC_ERR_NO_MEMORY);
}

// ---- staging transport ----

class StagingTest : public RpcTest {
protected:
    void SetUp() override
    {
        RpcTest::SetUp();
        admin = reinterpret_cast<mbuffer_admin_block *>(host_alloc(44));
        area = host_alloc(256);
        // The admin block alone is registered here. The address of `area` reaches the target
        // later, with the request, and its 256 bytes match the size given here.
        ASSERT_EQ(mbuffer_create(pipe, 256, admin), 0);
    }
    mbuffer_admin_block *admin = nullptr;
    uint8_t *area = nullptr;
};

TEST_F(StagingTest, CreateWritesTheAdminBlock)
{
    EXPECT_EQ(admin->state, 0u);
    EXPECT_EQ(admin->size, 256u);
    EXPECT_EQ(admin->magic, MBUFFER_MAGIC);
    EXPECT_EQ(admin->one, 1u);
    EXPECT_TRUE(mbuffer_initialized(pipe));
    // Initialized lasts from creation on; active holds from taking a request until its reply.
    EXPECT_FALSE(mbuffer_active(pipe));
    EXPECT_EQ(mbuffer_create(pipe, 256, nullptr), ZKRPC_ERR_NO_MEMORY);
}

TEST_F(StagingTest, RequestAndReplyCycle)
{
    hostlink::staging_client h(view, board::addr(admin));
    ASSERT_GE(h.request(board::addr(area), 1, 2, 42, {rpc_value::d(5), rpc_value::r({9, 8, 7})}), 0);
    EXPECT_EQ(admin->state, MBUFFER_STATE_REQUEST);
    uint32_t w1, w2, w3;
    // Success is 0 on the staging path, where the pipe returns the entry's 12 bytes. Taking the
    // identifier moves the state from request to taken.
    ASSERT_EQ(zkrpc_receive_identifier(pipe, &w1, &w2, &w3), 0);
    EXPECT_EQ(w3, 42u);
    EXPECT_EQ(admin->state, MBUFFER_STATE_TAKEN);
    EXPECT_TRUE(mbuffer_active(pipe));
    int d = 0;
    zkrpc_byte_block r{};
    ASSERT_GE(zkrpc_receive_args(pipe, "%d %r", &d, &r), 0);
    EXPECT_EQ(d, 5);
    ASSERT_EQ(r.length, 3u);
    EXPECT_EQ(r.bytes[2], 7);
    // One send writes the reply, sets the state and ends the active phase, so the values of a
    // reply belong in a single call.
    EXPECT_EQ(zkrpc_send_args(pipe, "%d %f", 77, 2.0), 0);
    EXPECT_EQ(admin->state, MBUFFER_STATE_REPLY);
    EXPECT_FALSE(mbuffer_active(pipe));
    rpc_values back;
    ASSERT_GE(h.reply("%d %f", back, nullptr, 100), 0);
    EXPECT_EQ(back[0].i, 77);
    EXPECT_EQ(back[1].f, 2.0);
    hblib_free(r.bytes);
    EXPECT_EQ(zkrpc_receive_identifier(pipe, &w1, &w2, &w3), MQUEUE_ERR_EMPTY_OR_FULL);  // nothing pending
    // Sending an identifier and arguments together is not available while the pipe has a staging
    // area.
    EXPECT_EQ(zkrpc_send_identifier_and_args(pipe, 1, 2, 3, "%d", 1), MQUEUE_ERR_NO_VECTOR);
}

TEST_F(StagingTest, AreaOutsideHostMemoryIsRefused)
{
    uint32_t w1, w2, w3;
    admin->address = 0x40000000u;  // local memory: not the host's
    // Set by hand, without the client, so that the bad address is the one thing out of order.
    admin->state = MBUFFER_STATE_REQUEST;
    EXPECT_EQ(mbuffer_receive(pipe, &w1, 12), ZKRPC_ERR_NO_ROOM);
    // The area would start 100 bytes before the end of host memory and, at 256 bytes, run 156 past
    // it.
    admin->address = board::GLOBAL_BASE + board::HOSTLINK_SIZE - 100;  // the size runs past it
    // Through this call the refusal looks like an empty pipe, and the request stays untaken.
    EXPECT_EQ(zkrpc_receive_identifier(pipe, &w1, &w2, &w3), MQUEUE_ERR_EMPTY_OR_FULL);
    EXPECT_EQ(admin->state, MBUFFER_STATE_REQUEST);
}

TEST_F(StagingTest, RequestClaimingMoreThanTheAreaStopsAtItsEnd)
{
    hostlink::staging_client h(view, board::addr(admin));
    // The lone value 241 is read back as the length of a `%r`. Rounded up to words it is 244, and
    // 16 + 244 = 260 exceeds 256, whereas a length of 240 would end exactly at the limit.
    ASSERT_GE(h.request(board::addr(area), 1, 2, 3, {rpc_value::u(241)}), 0);
    uint32_t w1, w2, w3;
    ASSERT_EQ(zkrpc_receive_identifier(pipe, &w1, &w2, &w3), 0);
    zkrpc_byte_block r{};
    EXPECT_EQ(zkrpc_receive_args(pipe, "%r", &r), ZKRPC_ERR_NO_ROOM);  // 244 bytes from offset 16 of 256
    EXPECT_EQ(r.bytes, nullptr);
}

TEST_F(StagingTest, ReplyThatDoesNotFitIsNoRoom)
{
    hostlink::staging_client h(view, board::addr(admin));
    h.request(board::addr(area), 1, 2, 3, {});
    uint32_t w1, w2, w3;
    ASSERT_EQ(zkrpc_receive_identifier(pipe, &w1, &w2, &w3), 0);
    // 300 bytes exceed the area's 256 even before the length word.
    std::vector<uint8_t> big(300);
    zkrpc_byte_block r{300, big.data()};
    EXPECT_EQ(zkrpc_send_args(pipe, "%r", &r), ZKRPC_ERR_NO_ROOM);
    EXPECT_EQ(admin->state, MBUFFER_STATE_REPLY);  // the host is not left waiting
}

TEST_F(StagingTest, TransferToThePipe)
{
    hostlink::staging_client h(view, board::addr(admin));
    h.request(board::addr(area), 1, 2, 3, {});
    uint32_t w1, w2, w3;
    ASSERT_EQ(zkrpc_receive_identifier(pipe, &w1, &w2, &w3), 0);
    // Two length-prefixed entries written as the reply area.
    MBufferAdminData.position = 0;
    uint8_t e[12];
    // The prefix counts itself: 4 + 2 letters = 6. The write is 8 bytes because entries are padded
    // to whole words.
    store_be32(e, 6);
    e[4] = 'h';
    e[5] = 'i';
    ASSERT_EQ(mbuffer_message_shmem_write(pipe, e, 8), 0);
    // A prefix of 4 stands for an entry without data, which must arrive as an empty one and not be
    // dropped.
    store_be32(e, 4);
    ASSERT_EQ(mbuffer_message_shmem_write(pipe, e, 4), 0);
    EXPECT_EQ(mbuffer_shmem_to_mpipe_transfer(pipe), 0);
    auto s = sent();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], (std::vector<uint8_t>{'h', 'i'}));
    EXPECT_TRUE(s[1].empty());
}

}  // namespace
