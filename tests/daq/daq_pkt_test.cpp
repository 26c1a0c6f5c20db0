// The packet transport of fast data acquisition: packet FIFOs byte for byte,
// the handle pool, handle application with its codes, and the transport with
// the packet engine's model as its far side: records of a list as packets,
// the delete, clear and reconnect handshakes, and a far side that does not
// answer.
#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "daq/daq_list.h"
#include "daq_fixture.h"
#include "platform/pkt_engine_model.h"

using hostlink::daq_handle;

namespace {

class DaqPacket : public DaqListTest {
protected:
    void SetUp() override
    {
        DaqListTest::SetUp();
        board::pkt_engine_install(board::DAQ_BASE);
    }
    void TearDown() override
    {
        board::pkt_engine_remove();
        DaqListTest::TearDown();
    }
    static uint8_t *data(const ZkFifoBlock *b) { return board::unchecked<uint8_t>(b->data); }
    static ZkFifoBlock *block(uint32_t a) { return ZkFifoBuffer_block(a); }
    static uint8_t *header(const ZkFifoBuffer *f, uint32_t at) { return data(block(f->first)) + at; }
    static uint32_t length(const uint8_t *h) { return load_le32(h + ZKFIFO_PH_LENGTH); }
    static uint16_t flags(const uint8_t *h) { return load_le16(h + ZKFIFO_PH_FLAGS); }
    static uint8_t *entry(const ZkPktTxRx_handle *h) { return board::unchecked<uint8_t>(h->entry); }
    ZkPktTxRx_handle *handle(uint16_t kind)
    {
        ZkPktTxRx_handle *h = nullptr;
        EXPECT_EQ(ZkPktTxRx_createHandle(0, &h, kind, nullptr), 0);
        return h;
    }
    ZkPktTxRx_handle *server_handle(uint32_t port = 5002, uint32_t size = 0x100000)
    {
        ZkPktTxRx_handle *h = handle(ZKPKT_SERVER);
        ZkPktTxRx_setPortNumber(0, h, port);
        ZkPktTxRx_setMSS(0, h, 1456);
        ZkPktTxRx_setSendBufferBlockSize(0, h, 8192);
        ZkPktTxRx_setSendBufferSize(0, h, size);
        return h;
    }
    // The engine serving a tool's socket, and one applied server handle.
    ZkPktTxRx_handle *engine_with_tool_socket(const char *what)
    {
        const std::string name = std::string(what) + "_" + std::to_string(getpid());
        board::pkt_engine_install(board::DAQ_BASE, 0, false);
        EXPECT_TRUE(board::pkt_engine_listen(name));
        engine_address = board::pkt_engine_socket_name(name);
        ZkPktTxRx_handle *h = server_handle();
        EXPECT_EQ(ZkPktTxRx_apply(0, h), 0);
        return h;
    }
    // A tool's socket with an address of its own, for the packets.
    static int tool_socket()
    {
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sa_family_t own = AF_UNIX;  // bound to a name the kernel picks
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&own), sizeof own), 0);
        return fd;
    }
    // A tool's request for the handle's packets, as zkhost sends it (or its
    // goodbye, "ZKPB").
    bool ask_for(int fd, uint32_t number, const char *what = "ZKPC") const
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path + 1, engine_address.data(), engine_address.size());
        uint8_t m[8];
        std::memcpy(m, what, 4);
        store_be32(m + 4, number);
        return sendto(fd, m, 8, 0, reinterpret_cast<sockaddr *>(&a),
                      socklen_t(offsetof(sockaddr_un, sun_path) + 1 + engine_address.size())) == 8;
    }
    // The tool asks for the handle's packets and one of `n` bytes is sent:
    // the length the tool receives (-1: none).
    ssize_t one_packet_through(int tool, ZkPktTxRx_handle *h, uint32_t n)
    {
        if (!ask_for(tool, h->number))
            return -1;
        const std::vector<uint8_t> d = bytes(n);
        if (ZkPktTxRx_send(0, h, d.data(), n) != 0)
            return -1;
        board::pkt_engine_poll();
        uint8_t got[2000];
        return recv(tool, got, sizeof got, 0);
    }
    std::string engine_address;
    bool said(const char *text) const
    {
        for (const daq_message &m : daq_messages())
            if (m.text == text)
                return true;
        return false;
    }
    std::vector<uint8_t> bytes(uint32_t n, uint8_t first = 1)
    {
        std::vector<uint8_t> v(n);
        for (uint32_t i = 0; i < n; i++)
            v[i] = uint8_t(first + i);
        return v;
    }
};

TEST_F(DaqPacket, FifoPacketsByteForByte)
{
    ZkFifoBuffer *f = ZkFifoBuffer_create(8192, 1456, 10);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(uint32_t(f->block_count), 1u);
    EXPECT_EQ(ZkFifoBuffer_getFreeBufferBytes(f), 9u * 8192);
    const uint8_t expected[8] = {0x80, 0, 0, 0, 0x18, 0, 0, 0};
    EXPECT_EQ(std::memcmp(header(f, 0) + 8, expected, 8), 0);
    EXPECT_EQ(uint32_t(block(f->first)->write_offset), 24u);

    const std::vector<uint8_t> d = bytes(2000);
    ASSERT_EQ(ZkFifoBuffer_writeData(f, d.data(), 6, nullptr, 0), 0);
    EXPECT_EQ(length(header(f, 0)), 32u);
    ASSERT_EQ(ZkFifoBuffer_writeData(f, d.data(), 4, nullptr, 0), 0);
    EXPECT_EQ(length(header(f, 0)), 36u);
    EXPECT_EQ(flags(header(f, 0)), 0x0080);
    // A write of one packet's payload plus 4 closes the open packet first,
    // then fills one packet and continues in the next.
    ASSERT_EQ(ZkFifoBuffer_writeData(f, d.data(), 1456 - 24 + 4, nullptr, 0), 0);
    EXPECT_EQ(flags(header(f, 0)), 0x0081);
    EXPECT_EQ(flags(header(f, 40)), 0x1081);
    EXPECT_EQ(length(header(f, 40)), 1456u);
    EXPECT_EQ(std::memcmp(header(f, 40) + 24, d.data(), 1432), 0);
    EXPECT_EQ(flags(header(f, 1496)), 0x0081);
    EXPECT_EQ(length(header(f, 1496)), 28u);
    EXPECT_EQ(length(header(f, 1528)), 24u);  // the empty open packet behind them
    EXPECT_EQ(uint32_t(block(f->first)->header_offset), 1528u);

    // A user header stands before the data; the pad is counted, not written.
    ZkFifoBuffer *g = ZkFifoBuffer_create(8192, 1456, 10);
    const uint8_t user[4] = {9, 8, 7, 6};
    ASSERT_EQ(ZkFifoBuffer_writeData(g, d.data(), 10, user, 4), 0);
    EXPECT_EQ(length(header(g, 0)), 40u);
    EXPECT_EQ(std::memcmp(header(g, 0) + 24, user, 4), 0);
    EXPECT_EQ(std::memcmp(header(g, 0) + 28, d.data(), 10), 0);
    EXPECT_EQ(ZkFifoBuffer_writeData(g, d.data(), 10, user, 6), ZKFIFO_BAD_USER_HEADER);
    EXPECT_EQ(ZkFifoBuffer_writeData(g, nullptr, 10, user, 4), 0);
    EXPECT_EQ(length(header(g, 0)), 40u);
    EXPECT_EQ(uint32_t(g->busy), 0u);
    // A packet the far side took gets nothing more.
    store_le16(header(g, 0), ZKFIFO_STATUS_TAKEN);
    ASSERT_EQ(ZkFifoBuffer_writeData(g, d.data(), 4, nullptr, 0), 0);
    EXPECT_EQ(flags(header(g, 0)), 0x0081);
    EXPECT_EQ(length(header(g, 40)), 28u);
    EXPECT_EQ(ZkFifoBuffer_destroy(g), 0);
    EXPECT_EQ(ZkFifoBuffer_destroy(f), 0);
    EXPECT_EQ(ZkFifoBuffer_destroy(nullptr), ZKFIFO_NULL);
    EXPECT_EQ(ZkFifoBuffer_invalidate(nullptr), 0);
    EXPECT_EQ(ZkFifoBuffer_clear(nullptr), 0);
}

TEST_F(DaqPacket, FifoLimitInvalidationAndGarbageCollection)
{
    ZkFifoBuffer *f = ZkFifoBuffer_create(4096, 1456, 3);
    const std::vector<uint8_t> d = bytes(100);
    int rc = 0;
    while ((rc = ZkFifoBuffer_writeData(f, d.data(), 100, nullptr, 0)) == 0) {
    }
    EXPECT_EQ(rc, ZKFIFO_NO_BLOCK);
    EXPECT_EQ(uint32_t(f->block_count), 3u);
    EXPECT_EQ(uint32_t(f->errors) & 1u, 1u);
    EXPECT_EQ(ZkFifoBuffer_writeData(f, d.data(), 4, nullptr, 0), 0);  // still fits the open packet
    EXPECT_EQ(ZkFifoBuffer_getFreeBufferBytes(f), 0u);
    // A marked current write block is never freed.
    block(f->current)->consumed = ZKFIFO_CONSUMED;
    ZkFifoBuffer_invalidate(f);
    EXPECT_EQ(uint32_t(f->block_count), 0u);
    EXPECT_EQ(uint32_t(f->errors), 0u);
    EXPECT_EQ(uint32_t(block(f->first)->consumed), ZKFIFO_CONSUMED);
    EXPECT_EQ(ZkFifoBuffer_GarbageCollection(f), 1);
    EXPECT_EQ(ZkFifoBuffer_GarbageCollection(f), 1);
    EXPECT_EQ(ZkFifoBuffer_GarbageCollection(f), 0);
    EXPECT_EQ(f->first, f->current);
    ZkFifoBuffer_clear(f);
    EXPECT_EQ(uint32_t(f->first), 0u);
    EXPECT_EQ(uint32_t(f->block_size), 4096u);
    ZkFifoBuffer_destroy(f);
}

TEST_F(DaqPacket, PoolEntriesServerIndexAndWalk)
{
    uint8_t *pool = static_cast<uint8_t *>(pZkPktTxRxAdmin);
    ZkPktTxRx_handle *a = handle(ZKPKT_CLIENT), *b = handle(ZKPKT_SERVER);
    EXPECT_EQ(uint32_t(a->number), 1u);
    EXPECT_EQ(uint32_t(b->number), 2u);
    EXPECT_EQ(load_be16(pool + ZKPKT_POOL_SERVER), 1u);
    EXPECT_EQ(handlepool_handle_remove(a), 0);
    EXPECT_EQ(handlepool_handle_remove(a), 4);
    ZkPktTxRx_handle *c = handle(ZKPKT_SERVER);
    EXPECT_EQ(uint32_t(c->number), 3u);  // no restart at entry 0
    EXPECT_EQ(load_be16(pool + ZKPKT_POOL_SERVER), 2u);
    handlepool_handle_state_set(b, ZKPKT_ENTRY_ACTIVE);
    EXPECT_EQ(handlepool_handle_remove(c), 0);
    EXPECT_EQ(load_be16(pool + ZKPKT_POOL_SERVER), 1u);  // the active server left
    EXPECT_EQ(load_be16(pool + ZKPKT_POOL_COUNT), 1u);
    uint16_t cursor = 0;
    uint8_t *e = nullptr;
    ASSERT_EQ(handlepool_next_handle_get(&cursor, &e), 0);
    EXPECT_EQ(cursor, 2u);
    EXPECT_EQ(handlepool_next_handle_get(&cursor, &e), 1);
    // A full pool: creation gives 4, the record is not entered.
    std::vector<ZkPktTxRx_handle *> more;
    for (int i = 0; i < 99; i++)
        more.push_back(handle(ZKPKT_CLIENT));
    ZkPktTxRx_handle *h = nullptr;
    EXPECT_EQ(ZkPktTxRx_createHandle(0, &h, ZKPKT_CLIENT, nullptr), ZKPKT_POOL_FULL);
    EXPECT_EQ(handlepool_handle_remove(h), 4);
    free_global_daq(h);
    free_global_daq(a);
    free_global_daq(c);
    // The manager's start-up and one more: the first clean-up only counts
    // down, the second deletes every handle and releases the pool.
    EXPECT_EQ(ZkPktTxRx_startUp(nullptr), pool);
    ZkPktTxRx_cleanUp();
    EXPECT_EQ(pZkPktTxRxAdmin, pool);
    ZkPktTxRx_cleanUp();
    EXPECT_EQ(pZkPktTxRxAdmin, nullptr);
    EXPECT_EQ(FifoBufferMemBytesAllocated, 0u);
}

TEST_F(DaqPacket, ApplyCodesAndTheirTexts)
{
    struct {
        uint16_t kind;
        uint32_t ip, port, conn, mss, block, size;
        int code;
        const char *text;
    } cases[] = {
        {ZKPKT_CLIENT, 0, 1, 1, 0, 4096, 40960, 7, "Apply: IPAddressRemote not set for client.\n"},
        {ZKPKT_CLIENT, 1, 0, 1, 1456, 4096, 40960, 8, "Apply: PortNumberRemote not set for client.\n"},
        {ZKPKT_CLIENT, 1, 1, 0, 1456, 4096, 40960, 9, "Apply: ConnectionIDRemote not set for client.\n"},
        {ZKPKT_CLIENT, 1, 1, 1, 0, 4096, 40960, 10, "Apply: MSS not set.\n"},
        {ZKPKT_CLIENT, 1, 1, 1, 1456, 2048, 40960, 11, "Apply: RcvBufferBlockSize in MTU too small.\n"},
        {ZKPKT_SERVER, 0, 0, 0, 1456, 1024, 10240, 12, "Apply: SendBufferBlockSize in MTU too small.\n"},
        {ZKPKT_CLIENT, 1, 1, 1, 1456, 4096, 16384, 13, "Apply: Receive buffer block count limit is too small.\n"},
        {ZKPKT_SERVER, 0, 0, 0, 1456, 4096, 16384, 14, "Apply: Send buffer block count limit is too small.\n"},
        {ZKPKT_CLIENT, 1, 1, 1, 1456, 4096, 40960, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        daq_messages().clear();
        ZkPktTxRx_handle *h = handle(c.kind);
        ZkPktTxRx_setIPAddressRemote(0, h, c.ip);
        ZkPktTxRx_setPortNumberRemote(0, h, c.port);
        ZkPktTxRx_setConnIdRemote(0, h, c.conn);
        ZkPktTxRx_setMSS(0, h, c.mss);
        (c.kind ? ZkPktTxRx_setSendBufferBlockSize : ZkPktTxRx_setRcvBufferBlockSize)(0, h, c.block);
        (c.kind ? ZkPktTxRx_setSendBufferSize : ZkPktTxRx_setRcvBufferSize)(0, h, c.size);
        EXPECT_EQ(ZkPktTxRx_apply(0, h), c.code);
        if (c.text) {
            EXPECT_TRUE(said(c.text));
        }
        // A server that fails leaves the pool; a client stays in it, unapplied.
        const bool in_pool = load_be32(entry(h)) == board::addr(h);
        EXPECT_EQ(in_pool, !(c.code && c.kind == ZKPKT_SERVER));
        EXPECT_EQ(uint32_t(h->applied), c.code ? 0u : 1u);
        if (c.code == 0) {
            EXPECT_EQ(uint32_t(h->state), uint32_t(ZKPKT_STATE_OPEN));
            EXPECT_EQ(load_be32(entry(h) + 4), uint32_t(ZKPKT_ENTRY_ACTIVE));
            EXPECT_NE(uint32_t(h->recv_fifo), 0u);
            EXPECT_EQ(uint32_t(h->remote_address_kind), 2u);
        }
        if (in_pool)
            ZkPktTxRx_immediatelyDeleteHandle(h);
        else
            free_global_daq(h);
    }
}

TEST_F(DaqPacket, ServerHandlesShareTheSocketAndSendIntoTheirFifo)
{
    ZkPktTxRx_handle *a = server_handle(), *b = server_handle();
    ASSERT_EQ(ZkPktTxRx_apply(0, a), 0);
    a->socket = 77;  // what the network layer of a real engine would have opened
    ASSERT_EQ(ZkPktTxRx_apply(0, b), 0);
    EXPECT_EQ(uint32_t(b->socket), 77u);
    auto *f = board::unchecked<ZkFifoBuffer>(a->send_fifo);
    EXPECT_EQ(uint32_t(f->block_limit), 128u);
    EXPECT_EQ(uint32_t(a->socket_recv_size), 0x500000u);
    EXPECT_EQ(uint32_t(a->proto_a[4]), 0xFFFFu);

    const uint8_t user[6] = {};
    const std::vector<uint8_t> d = bytes(8);
    EXPECT_EQ(ZkPktTxRx_sendWithUserHeader(0, a, d.data(), 8, user, 6), ZKPKT_SEND_REFUSED);
    ZkPktTxRx_handle *client = handle(ZKPKT_CLIENT);
    EXPECT_EQ(ZkPktTxRx_send(0, client, d.data(), 8), ZKPKT_SEND_FULL);
    EXPECT_EQ(ZkPktTxRx_send(0, nullptr, d.data(), 8), ZKPKT_SEND_FULL);
    // Out of blocks: 17, and the error state says so once.
    f->block_limit = 1;
    const std::vector<uint8_t> big = bytes(10000);
    EXPECT_EQ(ZkPktTxRx_send(0, a, big.data(), 10000), ZKPKT_SEND_FULL);
    EXPECT_EQ(ZkPktTxRx_getErrorState(0, a), 1u);
    EXPECT_EQ(ZkPktTxRx_getErrorState(0, a), 0u);
    // Deleting the newer server moves the server index to the other.
    EXPECT_EQ(ZkPktTxRx_destroyHandle(0, b, 1), 0);
    EXPECT_EQ(load_be16(static_cast<uint8_t *>(pZkPktTxRxAdmin) + ZKPKT_POOL_SERVER), a->number - 1);
    ZkPktTxRx_immediatelyDeleteHandle(client);
    ZkPktTxRx_immediatelyDeleteHandle(a);
}

TEST_F(DaqPacket, HandshakesWithTheFarSideAndAFarSideThatDoesNotAnswer)
{
    ZkPktTxRx_handle *h = server_handle();
    ASSERT_EQ(ZkPktTxRx_apply(0, h), 0);
    uint8_t *e = entry(h);
    const std::vector<uint8_t> d = bytes(100);
    ASSERT_EQ(ZkPktTxRx_send(0, h, d.data(), 100), 0);
    EXPECT_EQ(ZkPktTxRx_clearHandle(0, h, 1), 0);
    EXPECT_EQ(uint32_t(h->state), 0u);
    EXPECT_TRUE(board::pkt_engine_take(h->number).empty());  // cleared, not delivered
    EXPECT_EQ(ZkPktTxRx_reconnect(0, nullptr), 0);
    EXPECT_EQ(uint32_t(h->state), 0u);

    // The engine asks for the data to be invalidated; the collection does it.
    h->state = ZKPKT_STATE_OPEN;
    ASSERT_TRUE(board::pkt_engine_request_invalidate(h->number));
    ZkPktTxRx_GarbageCollection();
    EXPECT_EQ(uint32_t(h->state), uint32_t(ZKPKT_STATE_OPEN));
    EXPECT_EQ(load_be32(e + 4), uint32_t(ZKPKT_ENTRY_ACTIVE));

    board::pkt_engine_set_answers(false);
    daq_messages().clear();
    const uint64_t before = board::tb_read();
    EXPECT_EQ(ZkPktTxRx_clearHandle(0, h, 1), ZKPKT_NO_ANSWER);
    EXPECT_EQ(ZkPktTxRx_destroyHandle(0, h, 1), ZKPKT_NO_ANSWER);
    EXPECT_LT(board::tb_read() - before, board::time_rate() * 2);
    EXPECT_TRUE(said("Destroy Handle: no answer from the packet engine.\n"));
    board::pkt_engine_set_answers(true);
    EXPECT_EQ(ZkPktTxRx_destroyHandle(0, h, 1), 0);
    EXPECT_EQ(load_be32(e), 0u);
    EXPECT_EQ(load_be32(e + 4), uint32_t(ZKPKT_ENTRY_DELETED));
    // A handle that is not in the pool is not waited on.
    ZkPktTxRx_handle *stray = handle(ZKPKT_CLIENT);
    handlepool_handle_remove(stray);
    board::pkt_engine_set_answers(false);
    EXPECT_EQ(ZkPktTxRx_destroyHandle(0, stray, 1), 0);
    free_global_daq(stray);
}

TEST_F(DaqPacket, ListRecordsAsPacketsWithTheirLength)
{
    // A list made before the switch gets its connection with it.
    ZkDaq_list *before = list_of(applied_list());
    EXPECT_EQ(client->get32(server, 0x06002008).result, 0);
    ASSERT_TRUE(g_DaqManagerBG.flags & ZKDAQ_MANAGER_PACKETS);
    EXPECT_NE(before->channel->first_output->connection, nullptr);
    daq_handle l = new_list(server);
    EXPECT_EQ(client->set64(l, PERIOD, 0.001), 0);
    EXPECT_EQ(client->set32(l, SERVICE, 1), 0);
    EXPECT_EQ(client->set32(l, 0x06003002, 1), 0);  // start on activation
    EXPECT_EQ(client->add_variables(l, vars({4, 4})), 0);
    const auto applied = client->apply(l);
    EXPECT_EQ(applied.result, 0);
    ZkDaq_list *t = list_of(l);
    ZkPktTxRx_handle *h = t->channel->first_output->connection;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(applied.word1, 5002u << 16 | uint32_t(h->number));
    EXPECT_EQ(client->activate(l), 0);
    ts_timestamp stamp{0, 0};
    for (int i = 0; i < 3; i++) {
        stamp.mit += 625000;
        _ZkDaq_Service(0, 0, 1, &stamp);
        _ZkDaq_Background(nullptr);
    }
    board::pkt_engine_poll();
    // Each record: its length in a 4-byte user header, the record, padded.
    const std::vector<uint8_t> s = board::pkt_engine_take(h->number);
    std::vector<std::pair<int, uint32_t>> records;
    for (size_t at = 0; at + 4 <= s.size();) {
        const uint32_t n = load_be32(s.data() + at);
        ASSERT_LE(at + 4 + n, s.size());
        records.push_back({s[at + 4], n});
        if (s[at + 4] == 1) {
            EXPECT_EQ(std::memcmp(s.data() + at + 16, values, 8), 0);
        }
        at += (4 + n + 3) & ~size_t(3);
    }
    using R = std::vector<std::pair<int, uint32_t>>;
    EXPECT_EQ(records, (R{{10, 12}, {1, 20}, {1, 20}, {1, 20}}));
    EXPECT_EQ(t->samples_sent, 3u);
    // Deleting the list deletes its handle through the engine.
    const uint32_t at = h->entry;
    client->deactivate(l);
    EXPECT_EQ(client->delete_object(l), 0);
    EXPECT_EQ(load_be32(board::unchecked<uint8_t>(at)), 0u);
}

// Only the image's own user may ask the engine for a handle's packets: its
// socket has no file permissions, the request's credentials are checked.
TEST_F(DaqPacket, TheEngineServesOnlyTheImagesUser)
{
    ZkPktTxRx_handle *h = engine_with_tool_socket("daq_pkt");
    // A request for the handle, sent as `uid`; whether its packet is taken.
    auto taken_for = [&](uid_t uid) {
        const pid_t child = fork();
        if (child == 0) {
            if (uid != getuid() && setuid(uid) != 0)
                _exit(3);
            _exit(ask_for(socket(AF_UNIX, SOCK_DGRAM, 0), h->number) ? 0 : 4);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return -1;
        const uint8_t d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ZkPktTxRx_send(0, h, d, 8);
        board::pkt_engine_poll();
        auto *f = board::unchecked<ZkFifoBuffer>(h->send_fifo);
        return int(load_le16(header(f, 0)) & ZKFIFO_STATUS_TAKEN);
    };
    const int stranger = taken_for(65534);
    if (stranger < 0)
        GTEST_SKIP() << "no other user to send as";
    EXPECT_EQ(stranger, 0);
    EXPECT_NE(taken_for(getuid()), 0);
    ZkPktTxRx_immediatelyDeleteHandle(h);
}

// The engine's pass can come at an interrupt point inside a data write: the
// block's write offset has moved, the open packet's length not yet. The
// writer-busy word keeps the engine off the FIFO until the write is whole.
TEST_F(DaqPacket, TheFarSideWaitsForAWriteInProgress)
{
    ZkPktTxRx_handle *h = server_handle();
    ASSERT_EQ(ZkPktTxRx_apply(0, h), 0);
    auto *f = board::unchecked<ZkFifoBuffer>(h->send_fifo);
    const std::vector<uint8_t> d = bytes(8);
    ASSERT_EQ(ZkPktTxRx_send(0, h, d.data(), 8), 0);
    // Half a write of 8 more bytes, as ZkFifoBuffer_writeData leaves it.
    ZkFifoBlock *b = block(f->current);
    uint8_t *open = data(b) + uint32_t(b->header_offset);
    f->busy = 1;
    std::memcpy(data(b) + uint32_t(b->write_offset), d.data(), 8);
    b->write_offset = b->write_offset + 8;
    board::pkt_engine_poll();
    EXPECT_EQ(load_le16(open) & ZKFIFO_STATUS_TAKEN, 0) << "taken in the middle of a write";
    store_le32(open + ZKFIFO_PH_LENGTH, length(open) + 8);
    f->busy = 0;
    board::pkt_engine_poll();
    EXPECT_EQ(board::pkt_engine_take(h->number).size(), 16u);
    // The packets after it still come.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(ZkPktTxRx_send(0, h, d.data(), 8), 0);
    board::pkt_engine_poll();
    EXPECT_EQ(board::pkt_engine_take(h->number).size(), 24u);
    ZkPktTxRx_immediatelyDeleteHandle(h);
}

// A tool killed while its list runs never deletes it: the engine takes and
// drops the handle's packets, so the FIFO does not grow into the memory of
// every later capture, and keeps none of them itself (a pass that finds the
// tool gone drops the packets behind the one that failed, too).
TEST_F(DaqPacket, TheEngineDrainsAHandleWhoseToolIsGone)
{
    ZkPktTxRx_handle *h = engine_with_tool_socket("daq_pkt_gone");
    board::unchecked<ZkFifoBuffer>(h->send_fifo)->block_limit = 4;  // 32 KB
    const int tool = tool_socket();
    EXPECT_EQ(one_packet_through(tool, h, 1000), 1000);
    close(tool);  // kill -9
    const std::vector<uint8_t> d = bytes(1000);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(ZkPktTxRx_send(0, h, d.data(), 1000), 0);
    board::pkt_engine_poll();
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(ZkPktTxRx_send(0, h, d.data(), 1000), 0) << "record " << i;
        board::pkt_engine_poll();
        ZkPktTxRx_GarbageCollection();
    }
    EXPECT_TRUE(board::pkt_engine_take(h->number).empty());
    ZkPktTxRx_immediatelyDeleteHandle(h);
}

// Requests for numbers no handle of the pool can have (a program of the
// image's user that sends anything at all) leave the engine as it was: it
// keeps nothing per request it cannot serve.
TEST_F(DaqPacket, RequestsForNoHandleAreNotKept)
{
    ZkPktTxRx_handle *h = engine_with_tool_socket("daq_pkt_none");
    const int tool = tool_socket();
    board::pkt_engine_poll();
    const size_t before = mallinfo2().uordblks;
    for (uint32_t n = 0; n < 20000; n++) {
        ASSERT_TRUE(ask_for(tool, 0x1000 + n, n % 2 ? "ZKPB" : "ZKPC")) << n;
        board::pkt_engine_poll();  // the socket's queue may hold only a few
    }
    board::pkt_engine_poll();
    // Allocations of the C library's heap (zero under the sanitizers'
    // allocator, which keeps its own books).
    EXPECT_LT(mallinfo2().uordblks, before + 65536);
    // The pool's own numbers are still served.
    EXPECT_EQ(one_packet_through(tool, h, 100), 100);
    close(tool);
    ZkPktTxRx_immediatelyDeleteHandle(h);
}

// A model restart writes the time base back to zero after the stopped board
// ran on for a long while: the engine goes on answering and taking packets at
// its own pace, and a handle destroyed then gives its memory back.
TEST_F(DaqPacket, TheEngineServesOnAfterTheTimeBaseIsWrittenBack)
{
    ZkPktTxRx_handle *h = server_handle();
    ASSERT_EQ(ZkPktTxRx_apply(0, h), 0);
    uint8_t *e = entry(h);
    // The stopped board idles on (here: one jump far ahead), the engine with it.
    board::tb_write_upper(100);
    board::cpu_idle(board::time_rate() / 100);
    board::tb_write_lower(0);
    board::tb_write_upper(0);
    const std::vector<uint8_t> d = bytes(100);
    ASSERT_EQ(ZkPktTxRx_send(0, h, d.data(), 100), 0);
    board::cpu_idle(board::time_rate() / 100);
    EXPECT_EQ(board::pkt_engine_take(h->number), d);
    daq_messages().clear();
    EXPECT_EQ(ZkPktTxRx_destroyHandle(0, h, 1), 0);
    EXPECT_FALSE(said("Destroy Handle: no answer from the packet engine.\n"));
    EXPECT_EQ(load_be32(e), 0u);
    EXPECT_EQ(load_be32(e + 4), uint32_t(ZKPKT_ENTRY_DELETED));
}

TEST_F(DaqPacket, PacketSwitchIsRefusedWithoutFastMemory)
{
    board::pkt_engine_remove();
    start(daq_old_board());
    server = applied_server();
    applied_list();
    const auto f = client->get32(server, 0x06002008);
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.value & ZKDAQ_MANAGER_PACKETS, 0u);  // the data stay on the queues
}

}  // namespace
