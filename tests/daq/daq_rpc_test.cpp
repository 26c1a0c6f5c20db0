// The host's remote calls from the PC tool's side: servers created, applied,
// deleted; the answers of the calls without an object of their own; what the
// server does with calls it must not run.
#include <cstring>

#include "daq_fixture.h"
#include "host/rpc.h"

using hostlink::daq_handle;
using hostlink::rpc_value;
using hostlink::rpc_values;
namespace DL = hostlink::daq_layout;

namespace {

// Checks the service's remote call server by calling it through the fixture's client and comparing
// the answers with the service's own state, which target_handle, ZkDaq_ServerOf and g_DaqManagerBG
// make visible. Tests of malformed calls go around the client: raw() queues hand-made entries and
// the reply is then received while background passes run. Client calls and raw calls share one
// pipe, so a test has to take the reply of a raw call before it makes the next call. Several tests
// end with an ordinary client call to show that the pipe is still in step.
class DaqRpc : public DaqTest {
protected:
    // Sends raw entries into the service's receive queue.
    void raw(const std::vector<std::vector<uint8_t>> &entries)
    {
        // Each inner vector goes out as an entry of its own, so a test decides where a call's
        // arguments are split or cut short. A failed assertion leaves only this helper; the
        // calling test runs on.
        for (const auto &e : entries)
            ASSERT_GE(pipe->to_target().send(e), 0);
    }
    // Words are laid out most significant byte first on any machine: be({0, 0, 8}) is 12 bytes of
    // which only the last, 8, is not zero.
    static std::vector<uint8_t> be(std::initializer_list<uint32_t> words)
    {
        std::vector<uint8_t> b;
        for (uint32_t w : words)
            for (int i = 3; i >= 0; i--)
                b.push_back(uint8_t(w >> (8 * i)));
        return b;
    }
    // The one-word reply of a call that was refused.
    int32_t one_word_reply()
    {
        rpc_values r;
        // The service lives in this process, so the receive is handed a background pass to run;
        // without it nothing would serve the queued call. The expected 4 is the size of the single
        // result word.
        EXPECT_EQ(hostlink::rpc_receive_values(*pipe, "%d", r, [] { _ZkDaq_Background(nullptr); }, 1000), 4);
        // An empty reply gives 0 instead of indexing an empty vector; the callers expect an error
        // code, so their comparison fails as well.
        return r.empty() ? 0 : int32_t(r[0].i);
    }
};

TEST_F(DaqRpc, ServerCreateGivesAHandleUnderTheManager)
{
    auto c = client->create_object(DL::OBJ_SERVER, manager());
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.handle.owner, 0xFFFFFFFFu);
    // The first server's key is one above the manager's own, 0x0ABC0000.
    EXPECT_EQ(c.handle.key, 0x0ABC0001u);
    ZkDaq_object_handle h = target_handle(c.handle);
    // The handle is looked up in the service too, so it must be registered there and not merely
    // returned.
    EXPECT_NE(ZkDaq_ServerOf(&h), nullptr);
}

TEST_F(DaqRpc, CreateOfOtherTypes)
{
    // A result of 0 does not prove that an object was made: the manager and client types answer 0
    // with a null handle, while the unknown types 7 and 0 answer an error with the same null
    // handle.
    struct {
        uint32_t type;
        int32_t result;
    } cases[] = {{DL::OBJ_MANAGER, 0}, {DL::OBJ_CLIENT, 0}, {7, ZKDAQ_ERR_OBJECT_TYPE}, {0, ZKDAQ_ERR_OBJECT_TYPE}};
    for (auto c : cases) {
        auto r = client->create_object(c.type, manager());
        EXPECT_EQ(r.handle, (daq_handle{0, 0})) << "type " << c.type;
        EXPECT_EQ(r.result, c.result) << "type " << c.type;
    }
}

TEST_F(DaqRpc, SixtyFifthServerIsRefusedUntilOneGoes)
{
    std::vector<daq_handle> servers;
    for (int i = 0; i < 64; i++)
        servers.push_back(new_server());
    EXPECT_EQ(client->create_object(DL::OBJ_SERVER, manager()).result, ZKDAQ_ERR_SERVERS);
    // The server given back is one from the middle, so the free place must be found wherever it
    // arises and not only at the end.
    EXPECT_EQ(client->delete_object(servers[10]), 0);
    EXPECT_EQ(client->create_object(DL::OBJ_SERVER, manager()).result, 0);
}

TEST_F(DaqRpc, ApplyOfAServerRepliesItsMailboxOnce)
{
    daq_handle s = new_server();
    auto a = client->apply(s);
    EXPECT_EQ(a.result, 0);
    // The first word is the mailbox size, here the default of 0x8000 because the test set none;
    // the second is the mailbox's address in the image.
    EXPECT_EQ(a.word0, 0x8000u);
    EXPECT_EQ(a.completion, 1u);
    ZkDaq_object_handle h = target_handle(s);
    ZkDaq_server *srv = ZkDaq_ServerOf(&h);
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(a.word1, board::addr(srv->mailbox));
    // The tool writes its commands at this address, so the memory there has to be mapped as
    // writable.
    EXPECT_TRUE(board::range_ok(a.word1, 12, board::WRITE));
    EXPECT_EQ(srv->budget, 0x800000u + 0x10000u);
    // No application was chosen for this server, so apply ties it to the first one.
    EXPECT_EQ(srv->application, g_DaqManagerBG.first_application);

    auto again = client->apply(s);
    EXPECT_EQ(again.result, ZKDAQ_ERR_APPLIED);
    EXPECT_EQ(srv->mailbox_descriptor->address, a.word1);  // the first mailbox stays
}

TEST_F(DaqRpc, ApplyOfManagerAndUnknownHandles)
{
    auto m = client->apply(manager());
    EXPECT_EQ(m.result, 0);
    EXPECT_EQ(m.completion, 1u);
    EXPECT_EQ(m.word0, 0u);
    auto u = client->apply({0xFFFFFFFFu, 0x1234});
    EXPECT_EQ(u.result, ZKDAQ_ERR_HANDLE);
}

TEST_F(DaqRpc, MailboxSizeIsRoundedAndFrozenAfterApply)
{
    daq_handle s = new_server();
    EXPECT_EQ(client->set32(s, 0x06002003, 100), 0);
    // Zero stands for the largest buffer: it is accepted and reads back as
    // ZKDAQ_SERVER_BUFFER_MAX.
    EXPECT_EQ(client->set32(s, 0x06002002, 0), 0);
    EXPECT_EQ(client->get32(s, 0x06002002).value, ZKDAQ_SERVER_BUFFER_MAX);
    auto a = client->apply(s);
    // The 100 requested above was rounded up to 128, and apply reports the rounded size, not the
    // requested one.
    EXPECT_EQ(a.word0, 128u);
    EXPECT_EQ(client->set32(s, 0x06002002, 5), ZKDAQ_ERR_FROZEN);
    // Freezing stops writes only; parameters can still be read after apply.
    EXPECT_EQ(client->get32(s, 0x06002001).value, 0x0001000Fu);
}

TEST_F(DaqRpc, DeleteTakesMailboxAndHandle)
{
    daq_handle s = applied_server();
    // Translated while the server still exists, so the lookup after the delete uses a handle that
    // was once good.
    ZkDaq_object_handle h = target_handle(s);
    uint32_t entries = ZkDaq_getHashEntryCount(g_DaqManagerBG.database);
    EXPECT_EQ(client->delete_object(s), 0);
    EXPECT_EQ(ZkDaq_ServerOf(&h), nullptr);
    // Exactly one entry may go: none would leave a stale handle behind, and more would take those
    // of other objects.
    EXPECT_EQ(ZkDaq_getHashEntryCount(g_DaqManagerBG.database), entries - 1);
    EXPECT_EQ(g_DaqManagerBG.first_server, nullptr);
    EXPECT_EQ(client->delete_object(s), ZKDAQ_ERR_HANDLE);
}

TEST_F(DaqRpc, ListsOnlyUnderAServer)
{
    // A server exists here, so the refusals below come from the parent that was named and not from
    // the lack of a server.
    daq_handle s = applied_server();
    auto under_manager = client->create_object(DL::OBJ_LIST, manager());
    // The manager's handle is valid, but as the parent of a list it is answered like an unknown
    // one.
    EXPECT_EQ(under_manager.result, ZKDAQ_ERR_HANDLE);
    EXPECT_EQ(under_manager.handle, (daq_handle{0, 0}));
    EXPECT_EQ(client->create_object(DL::OBJ_LIST, {0, 0x0BAD0000}).result, ZKDAQ_ERR_HANDLE);
    (void)s;
}

TEST_F(DaqRpc, UnsupportedCallsAnswerMinus450)
{
    daq_handle s = new_server();
    // The handle is a good one, so the refusal concerns the call itself. The reply keeps its
    // second value, which is zero.
    auto start = client->enable_remote_start(s);
    EXPECT_EQ(start.result, ZKDAQ_ERR_NOT_SUPPORTED);
    EXPECT_EQ(start.word, 0u);
    auto stop = client->enable_remote_stop(s);
    EXPECT_EQ(stop.result, ZKDAQ_ERR_NOT_SUPPORTED);
    EXPECT_EQ(stop.word, 0u);
    EXPECT_EQ(client->disable_remote_start(s), ZKDAQ_ERR_NOT_SUPPORTED);
    EXPECT_EQ(client->disable_remote_stop(s), ZKDAQ_ERR_NOT_SUPPORTED);
    EXPECT_EQ(client->ack_remote_trigger(s, 1, 2), ZKDAQ_ERR_NOT_SUPPORTED);
    EXPECT_EQ(client->reconnect(5, 6), ZKDAQ_ERR_NOT_SUPPORTED);
}

TEST_F(DaqRpc, TimeQueriesServeServersOnly)
{
    daq_handle s = applied_server();
    auto sim = client->current_sim_time(s);
    EXPECT_EQ(sim.result, 0);
    EXPECT_EQ(sim.mat, 0u);
    EXPECT_EQ(sim.mit, 0u);  // no service step yet
    auto now = client->time_stamp(s);
    // Only the result is checked, because the time itself differs from run to run.
    EXPECT_EQ(now.result, 0);
    EXPECT_EQ(client->time_stamp(manager()).result, ZKDAQ_ERR_HANDLE);
    EXPECT_EQ(client->current_sim_time(manager()).result, ZKDAQ_ERR_HANDLE);
}

TEST_F(DaqRpc, ServerParameterKindsAndIds)
{
    daq_handle s = new_server();
    // This parameter is read-only: the write gets the code of an unknown id although the read
    // below succeeds.
    EXPECT_EQ(client->set64(s, 0x12002001, 1.0), ZKDAQ_ERR_PARAMETER_ID);
    EXPECT_GT(client->get64(s, 0x12002001).value, 0.0);
    EXPECT_EQ(client->get64(s, 0x12002002).result, 0);
    EXPECT_EQ(client->set_ptr(s, 0x22000001, {1, 2, 3}), ZKDAQ_ERR_PARAMETER_ID);
    EXPECT_EQ(client->get_ptr(s, 0x22000001).result, ZKDAQ_ERR_PARAMETER_ID);
    // This parameter can be written once, even before apply: 9 is taken, 10 is then refused as
    // frozen, and reading it is refused throughout.
    EXPECT_EQ(client->set32(s, 0x06002007, 9), 0);
    EXPECT_EQ(client->set32(s, 0x06002007, 10), ZKDAQ_ERR_FROZEN);
    EXPECT_EQ(client->get32(s, 0x06002007).result, ZKDAQ_ERR_PARAMETER_ID);
    // Unlike 0x06002002, where 0 means the maximum, a mailbox size of 0 is out of range.
    EXPECT_EQ(client->set32(s, 0x06002003, 0), ZKDAQ_ERR_RANGE);
    EXPECT_EQ(client->set32(manager(), 0x06002002, 1), 0);
    EXPECT_EQ(client->get32({0, 0x0BAD0000}, 0x06002002).result, ZKDAQ_ERR_HANDLE);
    EXPECT_EQ(client->get_equation(s, 0xA1003201).result, ZKDAQ_ERR_PARAMETER_ID);
}

TEST_F(DaqRpc, ReadAndWriteVariablesByAddress)
{
    auto *v = static_cast<uint32_t *>(malloc_global(16));
    v[0] = 0x11223344;
    v[1] = 0x55667788;
    const uint32_t a = board::addr(v);
    // The two variables need 8 bytes but the reply may hold 7: the result is an error, yet the 7
    // bytes that fit still arrive, the first variable whole.
    auto r = client->read_variables({0, 1}, {{a, 4}, {a + 4, 4}}, 7);
    EXPECT_EQ(r.result, ZKDAQ_ERR_BUFFER_SHORT);
    ASSERT_EQ(r.data.size(), 7u);
    uint32_t first;
    // Variable data comes in the memory's own byte order, so it is copied as it stands and not
    // read as big-endian words.
    std::memcpy(&first, r.data.data(), 4);
    EXPECT_EQ(first, 0x11223344u);
    EXPECT_EQ(client->read_variables({0, 0}, {{a, 4}}, 4).result, ZKDAQ_ERR_HANDLE);
    EXPECT_EQ(client->read_variables({0, 1}, {}, 8).result, 0);

    std::vector<uint8_t> bytes(4);
    const uint32_t x = 0xCAFEF00D;
    std::memcpy(bytes.data(), &x, 4);
    // A successful write answers the number of bytes written, here 4.
    EXPECT_EQ(client->write_variables({0, 1}, {{a + 8, 4}}, bytes), 4);
    EXPECT_EQ(v[2], 0xCAFEF00Du);
}

TEST_F(DaqRpc, IndirectionFollowsTheWordsAndTheOffsets)
{
    auto *w = static_cast<uint32_t *>(malloc_global(64));
    std::memset(w, 0, 64);
    const uint32_t base = board::addr(w);
    w[0] = base + 16;       // B -> W1
    w[4 + 2] = base + 32;   // at W1 + 8 -> W2
    w[8 + 3] = 0xA5A5A5A5;  // the value at W2 + 12
    // Two links use the first two offsets. The word at base gives base + 16; plus 8 is base + 24,
    // w[6], which gives base + 32; plus 12 is base + 44, w[11], whose 4 bytes are the value.
    hostlink::daq_variable d{base, 4, 2, {8, 12, 0}};
    auto r = client->read_variables({0, 1}, {d}, 4);
    ASSERT_EQ(r.result, 4);
    uint32_t got;
    std::memcpy(&got, r.data.data(), 4);
    EXPECT_EQ(got, 0xA5A5A5A5u);
    // A null link reads as zeros; a count above 3 or memory outside the map
    // is refused, never a wild read nor made-up zeros.
    w[0] = 0;
    // Asking for the variable twice shows that a null link still fills its place in the reply: two
    // times 4 zero bytes, counted in the result.
    r = client->read_variables({0, 1}, {d, d}, 8);
    EXPECT_EQ(r.result, 8);
    EXPECT_EQ(r.data, std::vector<uint8_t>(8, 0));
    // The first has 4 links where a variable carries only 3 offsets; the second is a plain address
    // outside the map.
    for (hostlink::daq_variable bad : {hostlink::daq_variable{base, 4, 4, {}}, hostlink::daq_variable{0x7FFFFFF0, 4}}) {
        // The good variable comes first, so a single bad one must refuse the whole call even when
        // others could be read.
        EXPECT_EQ(client->read_variables({0, 1}, {d, bad}, 8).result, ZKDAQ_ERR_ACCESS);
        EXPECT_EQ(client->write_variables({0, 1}, {bad}, {1, 2, 3, 4}), ZKDAQ_ERR_ACCESS);
    }
}

TEST_F(DaqRpc, ReadReplyIsCapped)
{
    // The tool refuses a reply its pipe cannot carry before it sends it...
    auto r = client->read_variables({0, 1}, {}, 1u << 20);
    EXPECT_EQ(r.result, hostlink::pipe_layout::RPC_TOO_LARGE);
    EXPECT_TRUE(r.data.empty());
    // ...and the image, asked all the same, answers without the block.
    hostlink::rpc_values reply;
    // Calling by number skips the size check in read_variables. The three words are owner 0, key 1
    // and a reply size of 1 MiB.
    ASSERT_EQ(client->call(8, {hostlink::rpc_value::p({0, 1, 1u << 20})}, "%r%d", reply), 0);
    EXPECT_TRUE(reply[0].bytes.empty());
    EXPECT_EQ(reply[1].i, ZKDAQ_ERR_NULL);
}

TEST_F(DaqRpc, FunctionNumbersOutsideTheTableAreAnsweredNotDispatched)
{
    // 0 and 26 are refused as well as 0xFFFFFFFF, which a signed comparison would take for -1 and
    // let pass an upper limit.
    for (uint32_t f : {0u, 26u, 0xFFFFFFFFu}) {
        raw({be({0, 0, f}), be({1}), be({2})});
        EXPECT_EQ(one_word_reply(), ZKDAQ_ERR_NOT_SUPPORTED) << "function " << f;
        // Its argument entries went with it: the next call is served normally.
        EXPECT_EQ(client->create_object(DL::OBJ_SERVER, manager()).result, 0);
    }
}

TEST_F(DaqRpc, ShortWordBlocksAreRefusedWithoutTouchingThem)
{
    raw({be({0, 0, 8}), be({2}), be({0, 1})});  // call 8: owner and key, no reply size
    rpc_values r;
    // A refused read still answers in its normal shape, a block and a result, so one_word_reply()
    // would not fit here.
    ASSERT_GE(hostlink::rpc_receive_values(*pipe, "%r%d", r, [] { _ZkDaq_Background(nullptr); }, 1000), 0);
    EXPECT_TRUE(r[0].bytes.empty());
    EXPECT_EQ(r[1].i, ZKDAQ_ERR_NULL);
    raw({be({0, 0, 9}), be({1}), be({0}), be({1}), {7}});  // call 9: one word, then a 1-byte block
    EXPECT_EQ(one_word_reply(), ZKDAQ_ERR_NULL);
}

TEST_F(DaqRpc, ArgumentsThatDoNotArriveWholeNeverReachTheOperation)
{
    daq_handle s = new_server();
    // Call 5 announcing 12 words but carrying 2: the reception fails.
    raw({be({0, 0, 5}), be({s.owner}), be({s.key}), be({12}), be({1, 2})});
    EXPECT_EQ(one_word_reply(), ZKRPC_ERR_SIZE);
    // Call 2 with a short key entry: the server is not deleted.
    raw({be({0, 0, 2}), be({s.owner}), {1, 2}});
    EXPECT_EQ(one_word_reply(), ZKRPC_ERR_SIZE);
    ZkDaq_object_handle h = target_handle(s);
    EXPECT_NE(ZkDaq_ServerOf(&h), nullptr);
    // The delete with a whole key works, so the two broken calls left neither the server nor the
    // pipe disturbed.
    EXPECT_EQ(client->delete_object(s), 0);
}

TEST_F(DaqRpc, NothingPendingIsNothingDone)
{
    EXPECT_EQ(ZkDaq_RpcServer(nullptr, zk_daq_handler_table, g_DaqManagerBG.rpc_pipe), 0);
    // A missing pipe counts as nothing pending, so a service that has none can still be polled.
    EXPECT_EQ(ZkDaq_RpcServer(nullptr, zk_daq_handler_table, nullptr), 0);
}

TEST_F(DaqRpc, ClearApplicationDeletesItsServers)
{
    daq_handle s = new_server();
    // Ties this server to the start-up application by its id without an apply; the other server
    // gets neither and so outlives the clearing.
    EXPECT_EQ(client->set32(s, 0x06002004, 0xFFFFFFFFu), 0);
    daq_handle other = new_server();
    EXPECT_EQ(ZkDaq_ClearHostProcess(nullptr, 77), 0);
    // An id that matches no application also answers 0, so the result does not tell whether
    // anything was cleared.
    EXPECT_EQ(ZkDaq_ClearApplication(nullptr, 0x1234), 0);
    EXPECT_NE(g_DaqManagerBG.first_application, nullptr);
    // The id 0 removes the start-up application although that one's own id is 0xFFFFFFFF.
    EXPECT_EQ(ZkDaq_ClearApplication(nullptr, 0), 0);
    EXPECT_EQ(g_DaqManagerBG.first_application, nullptr);
    ZkDaq_object_handle gone = target_handle(s), kept = target_handle(other);
    EXPECT_EQ(ZkDaq_ServerOf(&gone), nullptr);
    EXPECT_NE(ZkDaq_ServerOf(&kept), nullptr);
}

}  // namespace
