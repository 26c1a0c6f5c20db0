#include <unistd.h>

#include <functional>
#include <optional>
#include <array>
#include <string>
#include <vector>

#include "frame/appframe.h"
#include "frame/intlock.h"
#include "host/msg.h"
#include "host/rpc.h"
#include "pctools/seq_client.h"
#include "platform/cpu.h"
#include "platform/memory.h"
#include "sequence_fixture.h"
#include "testrun/command_server.h"
#include "testrun/hostcall.h"
#include "testrun/python_init.h"
#include "testrun/runtime.h"
#include "testrun/sequence_commands.h"
#include "testrun/stdout.h"
#include "testrun/variables.h"
#include "testrun/vcm_entries.h"

namespace {

using hostlink::seq_client;

struct tool_killed {};

// The PC tool's client against the runtime in this process: every wait of
// the client is one background pass (and a sample while the model runs).
class ServerTest : public SequenceTest {
protected:
    void SetUp() override
    {
        SequenceTest::SetUp();
        zkqsx_rpc_server_reset();
        drain();
        zkqsx_hostcall_loopback_mode = 0;
    }
    void TearDown() override
    {
        zkqsx_rpc_server_reset();
        drain();
        SequenceTest::TearDown();
    }
    static void drain()
    {
        for (mpipe *p : {global_sequence_control, hostcall_mpipe})
            for (mqueue_handle *q : {p->send, p->receive})
                while (mqueue_receive(q, nullptr, 0) >= 0) {
                }
    }
    // A background pass, then a sample unless the runtime holds the board's
    // time for a peer on the host (as the image's idle does on virtual time).
    void pass()
    {
        zkqsx_rpc_server();
        if (zkqsx_sim_state == 0 && !zkqsx_waits_for_host())
            sample();
    }
    // A tool that is killed at its `moment`-th wait for the image (counted in `waits`).
    seq_client killed_at(int moment, int &waits)
    {
        return seq_client{view,
                          [this, moment, &waits] {
                              if (waits++ == moment)
                                  throw tool_killed{};
                              pass();
                          },
                          60000};
    }
    std::vector<uint8_t> archive(const std::string &source)
    {
        std::string z = zip_archive({{"MyTest.pyc", pyc_image(source.c_str())}});
        return {z.begin(), z.end()};
    }
    static std::vector<uint8_t> pickle(const char *expr)
    {
        std::string src = std::string("__import__('cPickle').dumps(") + expr + ", 2)";
        PyObject *d = PyModule_GetDict(PyImport_AddModule("__main__"));
        PyObject *r = PyRun_String(src.c_str(), Py_eval_input, d, d);
        std::vector<uint8_t> b;
        if (r)
            b.assign(PyString_AsString(r), PyString_AsString(r) + PyString_Size(r));
        Py_XDECREF(r);
        return b;
    }
    uint32_t create_ok(const std::string &source, int32_t channel = scPreComputation)
    {
        int32_t error = 99;
        uint32_t handle = 0;
        EXPECT_EQ(client.create("C:\\seq\\MyTest.py", {}, "a test", channel, 0, archive(source), error, handle), 0);
        EXPECT_EQ(error, 0);
        return handle;
    }
    int32_t seq_cmd(uint32_t handle, int32_t command, const std::vector<uint8_t> &arg = {})
    {
        int32_t result = 77;
        EXPECT_EQ(client.sequence_command(handle, command, arg, result), 0);
        return result;
    }
    int32_t global(int32_t command, int32_t argument = 0)
    {
        int32_t result = 77;
        EXPECT_EQ(client.global_command(command, argument, result), 0);
        return result;
    }
    uint32_t state_of(uint32_t handle)
    {
        uint32_t s = 99;
        EXPECT_EQ(client.state(handle, s), 0);
        return s;
    }
    void identifier(uint32_t command, mpipe *pipe = global_sequence_control)
    {
        uint8_t id[12] = {};
        store_be32(id + 8, command);
        ASSERT_GE(mqueue_send(pipe->receive, id, sizeof id), 0);
    }
    int replies() const
    {
        mqueue_properties p{};
        mqueue_get_properties(global_sequence_control->send, &p);
        return p.used;
    }

    hostlink::link view{board::unchecked(board::GLOBAL_BASE), board::HOSTLINK_SIZE, true};
    hostlink::rpc_values out7_;
    seq_client client{view, [this] { pass(); }, 60000};
};

const char *const COUNTING = "import sys\n"
                             "def MainGenerator(n=3):\n"
                             "    sys.main_args = n\n"
                             "    for i in range(n): yield\n";

TEST_F(ServerTest, CreateStartFinishReadAndRemove)
{
    ASSERT_TRUE(client.ready()) << client.problem();
    uint32_t version = 0;
    EXPECT_EQ(client.python_version(version), 0);
    EXPECT_EQ(version, 0x02070BF0u);
    uint32_t handle = create_ok(COUNTING);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(state_of(handle), static_cast<uint32_t>(sesNew));
    ASSERT_EQ(client.sequences().size(), 1u);
    EXPECT_EQ(client.sequences()[0].first, handle);
    model_running(true);
    EXPECT_EQ(seq_cmd(handle, 20, pickle("2")), 0);
    EXPECT_EQ(py_eval("__import__('sys').main_args"), "2");
    for (int i = 0; i < 5; ++i)
        pass();
    EXPECT_EQ(state_of(handle), static_cast<uint32_t>(sesTerminated));
    hostlink::sequence_info info;
    ASSERT_EQ(client.info(handle, info), 0);
    EXPECT_EQ(info.name, "QSXSequence_0");
    EXPECT_EQ(info.file_name, "C:\\seq\\MyTest.py");
    EXPECT_EQ(info.description, "a test");
    EXPECT_EQ(info.step_ns, 5000000u);
    EXPECT_EQ(info.running_ns, 3 * 5000000u);
    hostlink::sequence_exception e;
    ASSERT_EQ(client.last_exception(handle, e), 0);
    EXPECT_EQ(e.name, "");
    // The reply to a removal comes when the unimport has ended.
    EXPECT_EQ(global(1, static_cast<int32_t>(handle)), 0);
    EXPECT_EQ(global_sequence_list, nullptr);
    EXPECT_EQ(zkqsx_remove_sequence_state, 0);
    EXPECT_TRUE(client.sequences().empty());
}

TEST_F(ServerTest, StartArgumentsAndCommandCodes)
{
    uint32_t handle = create_ok(COUNTING);
    EXPECT_EQ(seq_cmd(handle, 21), ZKQSX_ERR_INVALID_STATE);  // stop of a new sequence
    EXPECT_EQ(seq_cmd(handle, 30), ZKQSX_ERR_UNKNOWN_COMMAND);
    EXPECT_EQ(global(9), ZKQSX_ERR_UNKNOWN_GLOBAL_COMMAND);
    EXPECT_EQ(global(1, 0), ZKQSX_ERR_NO_SEQUENCE);
    EXPECT_EQ(global(1, 0x12345678), ZKQSX_ERR_NOT_FOUND);  // answered at once, the server goes on
    zkqsx_sequence *seq = global_sequence_list;
    EXPECT_EQ(seq_cmd(handle, 20, pickle("''")), 0);  // the empty string: no argument
    sample();                                         // the first step runs MainGenerator's body
    model_running(false);
    EXPECT_EQ(py_eval("__import__('sys').main_args"), "3");
    EXPECT_EQ(seq_cmd(handle, 20, pickle("5")), ZKQSX_ERR_INVALID_STATE);  // running: not started again
    EXPECT_EQ(seq_cmd(handle, 22), 0);
    EXPECT_EQ(seq_cmd(handle, 22), 0);  // pause of a paused sequence
    EXPECT_EQ(state_of(handle), static_cast<uint32_t>(sesPaused));
    EXPECT_EQ(seq_cmd(handle, 23), 0);
    EXPECT_EQ(seq_cmd(handle, 23), ZKQSX_ERR_INVALID_STATE);  // continue of a running one
    // Model stopped: the stop releases the generator objects before the reply.
    EXPECT_EQ(seq_cmd(handle, 21), 0);
    EXPECT_EQ(seq->main_generator, nullptr);
    EXPECT_EQ(seq_cmd(handle, 20, pickle("5")), 0);
    sample();
    model_running(false);
    EXPECT_EQ(py_eval("__import__('sys').main_args"), "5");
    // A start argument that cannot be unpickled is a failure, not a start without it.
    EXPECT_EQ(seq_cmd(handle, 21), 0);
    EXPECT_EQ(seq_cmd(handle, 20, {'x', 'y'}), ZKQSX_ERR_INVALID_STATE);
    EXPECT_EQ(seq->state, static_cast<uint32_t>(sesStopped));
    // Model running: the post service releases them while the stop waits.
    EXPECT_EQ(seq_cmd(handle, 20, {}), 0);
    model_running(true);
    timer(true);
    EXPECT_EQ(seq_cmd(handle, 21), 0);
    timer(false);
    EXPECT_EQ(seq->scheduler_root, nullptr);
    EXPECT_EQ(delete_resources_state, 0);
    EXPECT_EQ(global(2), 0);  // start all: only sequences in sesNew
    EXPECT_EQ(seq->state, static_cast<uint32_t>(sesStopped));
    EXPECT_EQ(global(6), 0);
    EXPECT_EQ(state_of(handle), static_cast<uint32_t>(sesError));
}

TEST_F(ServerTest, StopWaitTimesOutAndUndoes)
{
    uint32_t handle = create_ok(COUNTING);
    EXPECT_EQ(seq_cmd(handle, 20), 0);
    zkqsx_sequence *seq = global_sequence_list;
    int32_t result = 0;
    model_running(true);  // ... but no sample comes to release the objects
    zkqsx_sequence_command(21, seq, nullptr, 0, &result);
    EXPECT_EQ(result, ZKQSX_ERR_INVALID_STATE);
    EXPECT_EQ(seq->state, static_cast<uint32_t>(sesRunning));
    EXPECT_EQ(seq->delete_flag, 0);
    sample();
    EXPECT_NE(seq->scheduler_root, nullptr);  // the post service released nothing
}

TEST_F(ServerTest, IdentifiersAndFormats)
{
    for (uint32_t bad : {0u, 14u, 15u, 16u}) {
        testrun_msgs().clear();
        identifier(bad);
        zkqsx_rpc_server();
        char text[64];
        std::snprintf(text, sizeof text, "Invalid cmd_id (0x%08X)\n", bad);
        ASSERT_FALSE(testrun_msgs().empty());
        EXPECT_EQ(testrun_msgs().back().text, text);
    }
    // Two identifiers, two passes.
    identifier(13);
    identifier(13);
    zkqsx_rpc_server();
    int one = replies();
    EXPECT_GT(one, 0);
    zkqsx_rpc_server();
    EXPECT_EQ(replies(), 2 * one);
    drain();
    // Commands 1, 3 and 6 have no sequence on Global Control.
    hostlink::pipe_client g(view, board::addr(vcm_memory_ptr_get(vcm_entry_at(qsx_mod_vcm_entry->child))));
    for (uint32_t c : {1u, 3u, 6u}) {
        identifier(c);
        zkqsx_rpc_server();
        hostlink::rpc_values out;
        ASSERT_GE(hostlink::rpc_receive_values(g, c == 1 ? "%d %p" : c == 3 ? "%d %u" : "%d %r", out, nullptr, 10), 0);
        EXPECT_EQ(out[0].i, ZKQSX_ERR_NOT_FOUND) << c;
    }
    // Dynamic variables: the count, and an index the array does not have.
    ASSERT_GE(hostlink::rpc_send_call(g, 0, 0, 7, {}), 0);
    zkqsx_rpc_server();
    ASSERT_GE(hostlink::rpc_receive_values(g, "%d %d", out7_, nullptr, 10), 0);
    EXPECT_EQ(out7_[0].i, 0);
    ASSERT_GE(hostlink::rpc_send_call(g, 0, 0, 8, {hostlink::rpc_value::d(out7_[1].i + 5)}), 0);
    zkqsx_rpc_server();
    ASSERT_GE(hostlink::rpc_receive_values(g, "%d %p", out7_, nullptr, 10), 0);
    EXPECT_EQ(out7_[0].i, -8260);
    EXPECT_TRUE(out7_[1].words.empty());
    // An entry that is no identifier is dropped with a warning.
    testrun_msgs().clear();
    uint8_t junk[20] = {};
    mqueue_send(global_sequence_control->receive, junk, sizeof junk);
    zkqsx_rpc_server();
    ASSERT_FALSE(testrun_msgs().empty());
    EXPECT_EQ(testrun_msgs().back().text, "(zkqsx_rpc_server) an entry that is no call identifier was dropped.");
    // The host's format for a removal must be the command's own.
    hostlink::rpc_values out;
    ASSERT_GE(hostlink::rpc_send_call(g, 0, 0, 5, {hostlink::rpc_value::d(1), hostlink::rpc_value::r({'%', 'p'})}), 0);
    zkqsx_rpc_server();
    ASSERT_GE(hostlink::rpc_receive_values(g, "%d", out, nullptr, 10), 0);
    EXPECT_EQ(out[0].i, ZKQSX_ERR_ARGUMENTS);
    // An identifier whose arguments do not come does not hold the server.
    testrun_msgs().clear();
    identifier(5);
    zkqsx_rpc_server();
    EXPECT_TRUE(testrun_msgs().empty());
    // The tool sends them: its wait is the host's time, not the board's
    // (--fast runs the board several times faster than the wall).
    board::time_advance(static_cast<uint64_t>(11.0 / (4 * zk7310_bus_prd)));
    zkqsx_rpc_server();
    EXPECT_TRUE(testrun_msgs().empty());
    host_time_passes(11.0);
    zkqsx_rpc_server();
    ASSERT_FALSE(testrun_msgs().empty());
    EXPECT_EQ(testrun_msgs().back().text, "(zkqsx_rpc_server) the arguments of command 5 did not arrive (error=-8003) ");
}

// A restart writes the time base back to zero: the wait for arguments still
// ends after its own length, not once the time base has climbed back.
TEST_F(ServerTest, ArgumentsThatDoNotComeAreGivenUpAcrossARestart)
{
    board::time_advance(static_cast<uint64_t>(1000.0 / (4 * zk7310_bus_prd)));  // the board has run a while
    testrun_msgs().clear();
    identifier(5);
    zkqsx_rpc_server();
    board::tb_write_lower(0);
    board::tb_write_upper(0);
    host_time_passes(11.0);
    zkqsx_rpc_server();
    ASSERT_FALSE(testrun_msgs().empty());
    EXPECT_EQ(testrun_msgs().back().text, "(zkqsx_rpc_server) the arguments of command 5 did not arrive (error=-8003) ");
}

TEST_F(ServerTest, FailedImportIsAnsweredWithItsHandle)
{
    int32_t error = 0;
    uint32_t handle = 0;
    ASSERT_EQ(client.create("C:\\seq\\MyTest.py", {}, "", 0, 0, archive("x = 1\n"), error, handle), 0);
    EXPECT_EQ(error, ZKQSX_ERR_IMPORT_FAILED);  // the state machine's next call after the import
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(state_of(handle), static_cast<uint32_t>(sesError));
    hostlink::sequence_exception e;
    ASSERT_EQ(client.last_exception(handle, e), 0);
    EXPECT_EQ(e.name, "TypeError");
    EXPECT_EQ(e.value, "Sequence does not contain a 'MainGenerator' function.");
    EXPECT_EQ(global(1, -1), 0);
    EXPECT_EQ(global_sequence_list, nullptr);
    // Remove-all of an empty list is answered at once.
    EXPECT_EQ(global(1, -1), 0);
}

TEST_F(ServerTest, HostCallsStatusesAndSerials)
{
    const char *src = "import sys, hostcall\n"
                      "sys.hc = []\n"
                      "def MainGenerator():\n"
                      "    for i in range(2):\n"
                      "        r = []\n"
                      "        yield hostcall.Hostcall(r, 'f', 1)\n"
                      "        sys.hc.append(r)\n";
    struct {
        int32_t status;
        const char *reply;
    } answers[] = {{0, "[1, 2]"}, {0, "(1, 2)"}, {33001, "host says no"}, {33000, ""}};
    uint32_t handle = 0;
    model_running(true);
    for (auto &a : answers) {
        if (a.status != 0 || !handle) {
            if (handle && a.status == 33001) {
                EXPECT_EQ(py_eval("__import__('sys').hc"), "[[[1, 2]], [1, 2]]");
            }
            if (handle) {
                EXPECT_EQ(global(1, static_cast<int32_t>(handle)), 0);
            }
            handle = create_ok(src);
            EXPECT_EQ(seq_cmd(handle, 20), 0);
        }
        std::optional<hostlink::hostcall_request> r;
        for (int i = 0; i < 20 && !(r = client.next_hostcall()); ++i)
            pass();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->handle, handle);
        // A reply with another serial (a late one) never reaches the call.
        ASSERT_EQ(client.answer_hostcall({r->handle, r->serial + 1, {}}, 0, pickle("'late'")), 0);
        pass();
        std::string text = a.reply;
        std::vector<uint8_t> bytes = a.status == 0 ? pickle(a.reply) : std::vector<uint8_t>(text.begin(), text.end());
        ASSERT_EQ(client.answer_hostcall(*r, a.status, bytes), 0);
        pass();
        pass();
        if (a.status == 33001) {
            hostlink::sequence_exception e;
            ASSERT_EQ(client.last_exception(handle, e), 0);
            EXPECT_EQ(e.name, "HostException");
            EXPECT_EQ(e.value, "host says no");
        }
    }
    hostlink::sequence_exception e;
    ASSERT_EQ(client.last_exception(handle, e), 0);
    EXPECT_EQ(e.name, "RuntimeError");
    EXPECT_EQ(e.value, " no host script connected (33000) ");
    EXPECT_EQ(state_of(handle), static_cast<uint32_t>(sesError));
}

TEST_F(ServerTest, HostCallLoopbackAndErrors)
{
    EXPECT_EQ(py_run("import hostcall\nhostcall.Hostcall([], 'f')"),
              "RuntimeError: A Hostcall can only be made by a running sequence.");
    EXPECT_EQ(py_run("hostcall.Hostcall()"),
              "TypeError: A Hostcall must contain at least one argument for the return values.");
    EXPECT_EQ(py_run("hostcall.Hostcall((), 'f')"), "TypeError: The first argument of the hostcall must be a list");
    uint32_t handle = create_ok("import sys, hostcall\n"
                                "def MainGenerator():\n"
                                "    hostcall._SetLoopbackMode(1)\n"
                                "    r = []\n"
                                "    h = hostcall.Hostcall(r, 'f', 1, 2)\n"
                                "    yield h\n"
                                "    sys.loop = (r, h.next())\n"
                                "    hostcall._SetLoopbackMode(0)\n");
    model_running(true);
    EXPECT_EQ(seq_cmd(handle, 20), 0);
    for (int i = 0; i < 4; ++i)
        pass();
    EXPECT_EQ(py_eval("__import__('sys').loop"), "(['f', 1, 2], None)");
}

}  // namespace

namespace {

TEST_F(ServerTest, PrintsGoToTheSequencesPipeAllThatFitInOnePass)
{
    uint32_t handle = create_ok("import sys\n"
                                "def MainGenerator():\n"
                                "    print 'a', 2\n"
                                "    print 'x' * 5000\n"
                                "    sys.refused = sys.stdout.write(5)\n"
                                "    sys.stderr.write('abc')\n"
                                "    sys.stderr.write('\\n')\n"
                                "    yield\n");
    EXPECT_EQ(seq_cmd(handle, 20), 0);
    testrun_msgs().clear();
    sample();
    model_running(false);
    EXPECT_EQ(py_eval("__import__('sys').refused"), "False");
    bool invalid = false, abc = false;
    for (auto &m : testrun_msgs()) {
        invalid |= m.text == "(hblib_stdout_write) Invalid Input.";
        abc |= m.text == "abc" && m.cls == MSG_MC_WARNING;
    }
    EXPECT_TRUE(invalid);
    EXPECT_TRUE(abc);
    zkqsx_rpc_server();
    auto lines = client.read_stdout(handle);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "a 2");
    EXPECT_EQ(lines[1], std::string(4087, 'x') + "~");
}

}  // namespace

namespace {

// Every print of the three sequences arrives on its own pipe: one that ends
// in mid-line holds back nobody.
TEST_F(ServerTest, ALineLeftOpenHoldsBackNoOtherSequence)
{
    const uint32_t a = create_ok("def MainGenerator():\n    print 'A says',\n    yield\n");
    const uint32_t b = create_ok("import sys\n"
                                 "def MainGenerator():\n"
                                 "    print 'B line'\n"
                                 "    sys.stdout.write('B open')\n"
                                 "    yield\n");
    const uint32_t c = create_ok("def MainGenerator():\n    print 'C line'\n    yield\n");
    model_running(true);
    for (uint32_t h : {a, b, c})
        ASSERT_EQ(seq_cmd(h, 20), 0);
    std::vector<std::string> out[3];
    for (int i = 0; i < 10; ++i) {
        pass();
        for (int k = 0; k < 3; ++k)
            for (std::string &t : client.read_stdout(std::array{a, b, c}[k]))
                out[k].push_back(t);
    }
    EXPECT_EQ(out[0], std::vector<std::string>{"A says"});
    // The soft space A's print left is A's own: B's line starts as B wrote it.
    EXPECT_EQ(out[1], (std::vector<std::string>{"B line", "B open"}));
    EXPECT_EQ(out[2], std::vector<std::string>{"C line"});
    EXPECT_EQ(state_of(c), static_cast<uint32_t>(sesTerminated));
    EXPECT_EQ(zkqsx_message_list, nullptr);
    EXPECT_EQ(zkqsx_stdout_memory_consumption, 0u);
}

// Two sequences printing in turns: each pipe gets its own lines in order.
TEST_F(ServerTest, InterleavedOutputKeepsEachSequencesOrder)
{
    const char *const turns = "def MainGenerator():\n"
                              "    for i in range(3):\n"
                              "        print __name__[:6], i\n"
                              "        yield\n";
    const uint32_t a = create_ok(turns), b = create_ok(turns);
    model_running(true);
    ASSERT_EQ(seq_cmd(a, 20), 0);
    ASSERT_EQ(seq_cmd(b, 20), 0);
    std::string seen_a, seen_b;
    for (int i = 0; i < 12; ++i) {
        pass();
        for (const std::string &t : client.read_stdout(a))
            seen_a += t + "|";
        for (const std::string &t : client.read_stdout(b))
            seen_b += t + "|";
    }
    EXPECT_EQ(seen_a, "MyTest 0|MyTest 1|MyTest 2|");
    EXPECT_EQ(seen_b, seen_a);
}

// What a removed sequence left queued, complete or open, is dropped: not sent,
// not echoed into the log, and it holds back nobody.
TEST_F(ServerTest, ARemovedSequencesPendingOutputIsDropped)
{
    const uint32_t a = create_ok("import sys\n"
                                 "def MainGenerator():\n"
                                 "    print 'gone 1'\n"
                                 "    print 'gone 2'\n"
                                 "    sys.stdout.write('gone open')\n"
                                 "    yield\n");
    const uint32_t b = create_ok("def MainGenerator():\n    print 'stays'\n    yield\n");
    ASSERT_EQ(seq_cmd(a, 20), 0);
    sample();
    zkqsx_zkmsg_loglevel = 1;
    EXPECT_EQ(global(1, static_cast<int32_t>(a)), 0);
    testrun_msgs().clear();
    ASSERT_EQ(seq_cmd(b, 20), 0);
    sample();
    std::vector<std::string> out;
    for (int i = 0; i < 6; ++i) {
        zkqsx_rpc_server();
        for (std::string &t : client.read_stdout(b))
            out.push_back(t);
    }
    zkqsx_zkmsg_loglevel = 0;
    EXPECT_EQ(out, std::vector<std::string>{"stays"});
    std::string echoed;
    for (const testrun_msg &m : testrun_msgs())
        if (m.text[0] != ' ')  // not the runtime's own
            echoed += m.text + "|";
    EXPECT_EQ(echoed, "stays|");
    EXPECT_EQ(zkqsx_message_list, nullptr);
}

// Runs passes until `want` messages came from `handle`'s pipe (or 4000 passes).
std::vector<std::string> read_until(seq_client &client, const std::function<void()> &pass, uint32_t handle,
                                    size_t want)
{
    std::vector<std::string> out;
    for (int i = 0; i < 4000 && out.size() < want; ++i) {
        pass();
        for (std::string &t : client.read_stdout(handle))
            out.push_back(t);
    }
    return out;
}

// A Logging write in mid-line ends the open line: the line, the logged text and
// the rest of the print all arrive while the sequence goes on, and so does a
// second sequence's output.
TEST_F(ServerTest, LoggingInMidLineEndsTheOpenLine)
{
    const uint32_t a = create_ok("import zkqsxsysmodule as zs\n"
                                 "def MainGenerator():\n"
                                 "    zs.Logging.Direction = 2\n"
                                 "    print 'a',\n"
                                 "    zs.Logging.info('logged')\n"
                                 "    print 'b'\n"
                                 "    while True: yield\n");
    const uint32_t b = create_ok("def MainGenerator():\n    print 'after'\n    while True: yield\n");
    model_running(true);
    ASSERT_EQ(seq_cmd(a, 20), 0);
    ASSERT_EQ(seq_cmd(b, 20), 0);
    const auto run = [this] { pass(); };
    EXPECT_EQ(read_until(client, run, a, 3), (std::vector<std::string>{"a", "logged", " b"}));
    EXPECT_EQ(read_until(client, run, b, 1), std::vector<std::string>{"after"});
    EXPECT_EQ(state_of(a), static_cast<uint32_t>(sesRunning));
}

// A write that ends in a newline ends its line, whoever wrote it: 300 written
// lines and a printed one arrive whole, each as it is written.
TEST_F(ServerTest, WrittenLinesEndingInANewlineArriveEach)
{
    const uint32_t h = create_ok("import sys\n"
                                 "def MainGenerator():\n"
                                 "    for i in range(300):\n"
                                 "        sys.stdout.write('line %d\\n' % i)\n"
                                 "    print 'end'\n"
                                 "    while True: yield\n");
    model_running(true);
    ASSERT_EQ(seq_cmd(h, 20), 0);
    const auto out = read_until(client, [this] { pass(); }, h, 301);
    ASSERT_EQ(out.size(), 301u);
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(out[i], "line " + std::to_string(i) + "\n");
    EXPECT_EQ(out[300], "end");
}

// A sequence whose last print left its line open, however it ended, still
// delivers that line to its own pipe.
TEST_F(ServerTest, ALineLeftOpenAtTheEndIsDelivered)
{
    const struct {
        const char *source;
        uint32_t state;
    } cases[] = {
        {"def MainGenerator():\n    print 'A says',\n    yield\n", sesTerminated},
        {"import sys\ndef MainGenerator():\n    sys.stdout.write('A says')\n    yield\n    raise ValueError('x')\n",
         sesError},
    };
    for (const auto &c : cases) {
        const uint32_t h = create_ok(c.source);
        model_running(true);
        ASSERT_EQ(seq_cmd(h, 20), 0);
        EXPECT_EQ(read_until(client, [this] { pass(); }, h, 1), std::vector<std::string>{"A says"}) << c.source;
        EXPECT_EQ(state_of(h), c.state);
        EXPECT_EQ(global(1, static_cast<int32_t>(h)), 0);
    }
    EXPECT_EQ(zkqsx_message_list, nullptr);
}

// A sequence whose output nobody reads starves nobody: another sequence's
// lines keep coming, and the chatty one's reader is told how many of its
// lines were dropped.
TEST_F(ServerTest, AnUnreadSequenceHoldsBackNoOtherOutput)
{
    const uint32_t chatty = create_ok("def MainGenerator():\n"
                                      "    for i in range(60):\n"
                                      "        for k in range(20):\n"
                                      "            print 'chatty', i, k, 'x' * 200\n"
                                      "        yield\n");
    const uint32_t quiet = create_ok("def MainGenerator():\n"
                                     "    for i in range(60):\n"
                                     "        print 'quiet', i\n"
                                     "        yield\n");
    model_running(true);
    ASSERT_EQ(seq_cmd(chatty, 20), 0);
    ASSERT_EQ(seq_cmd(quiet, 20), 0);
    const auto out = read_until(client, [this] { pass(); }, quiet, 60);
    ASSERT_EQ(out.size(), 60u);
    EXPECT_EQ(out[59], "quiet 59");
    // Now the chatty one is read: its first lines, then the count of the dropped.
    const auto first = read_until(client, [this] { pass(); }, chatty, 1000);
    ASSERT_FALSE(first.empty());
    EXPECT_LE(first[0].find("chatty 0 0 "), 1u) << first[0];  // after a soft space another test left
    int told = 0;
    size_t dropped = 0;
    for (const std::string &t : first)
        if (t.find("lines dropped") != std::string::npos) {
            ++told;
            dropped += std::stoul(t.substr(t.find_first_of("0123456789")));
        }
    EXPECT_GE(told, 1);
    EXPECT_EQ(first.size() - size_t(told) + dropped, 1200u);
}

// A tool that died after its calls (answers never read, on a sequence's pipe
// and on the Global Control pipe) leaves nothing that the next tool reads as
// its own answer: the sequence is read, stopped and removed as before.
TEST_F(ServerTest, ADeadToolsUnreadAnswersAreClearedByTheNextTool)
{
    const uint32_t h = create_ok("def MainGenerator():\n    while True:\n        print 'tick'\n        yield\n");
    model_running(true);
    ASSERT_EQ(seq_cmd(h, 20), 0);
    mpipe *script = nullptr;
    for (zkqsx_sequence *s = global_sequence_list; s; s = s->next)
        script = static_cast<mpipe *>(s->script_control_pipe);
    ASSERT_NE(script, nullptr);
    identifier(1, script);  // the info block, 268 words
    identifier(3, script);
    identifier(13);
    for (int i = 0; i < 4; ++i)
        pass();
    ASSERT_GT(replies(), 0);
    seq_client next{view, [this] { pass(); }, 60000};
    uint32_t state = 99;
    ASSERT_EQ(next.state(h, state), 0);
    EXPECT_EQ(state, static_cast<uint32_t>(sesRunning));
    hostlink::sequence_info info;
    ASSERT_EQ(next.info(h, info), 0);
    EXPECT_EQ(info.state, static_cast<uint32_t>(sesRunning));
    model_running(false);  // the stop then releases at once
    int32_t result = 77;
    ASSERT_EQ(next.sequence_command(h, 21, {}, result), 0);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(next.global_command(1, static_cast<int32_t>(h), result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(global_sequence_list, nullptr);
}

// An image that takes no command (busy with a create or an import): the tool
// says once what it waits for, then gives up with the link's code.
TEST_F(ServerTest, ASlowAnswerIsSaidOnce)
{
    seq_client busy{view, [] { usleep(10000); }, 2500};
    int said = 0;
    busy.on_waiting([&](int64_t) { ++said; });
    uint32_t version = 0;
    EXPECT_EQ(busy.python_version(version), hostlink::pipe_layout::RPC_TIMEOUT);
    EXPECT_EQ(said, 1);
}

// A Logging warning for the host and the log, first met by a full pipe: it is
// entered once and sent once, when the pipe has room again.
TEST_F(ServerTest, LoggingToBothWithAFullPipeIsLoggedAndSentOnce)
{
    const uint32_t h = create_ok("import zkqsxsysmodule as zs\n"
                                 "def MainGenerator():\n"
                                 "    for i in range(8):\n"
                                 "        print str(i) * 1000\n"
                                 "    zs.Logging.Direction = 3\n"
                                 "    zs.Logging.warning('w')\n"
                                 "    zs.Logging.Direction = 2\n"
                                 "    yield\n");
    ASSERT_EQ(seq_cmd(h, 20), 0);
    sample();
    testrun_msgs().clear();
    for (int i = 0; i < 12; ++i)
        zkqsx_rpc_server();  // nobody reads: the pipe fills up
    ASSERT_NE(zkqsx_message_list, nullptr);
    EXPECT_EQ(zkqsx_message_list->status, ZKQSX_STDOUT_RETRY);
    std::vector<std::string> out;
    for (int i = 0; i < 12; ++i) {
        zkqsx_rpc_server();
        for (std::string &t : client.read_stdout(h))
            out.push_back(t);
    }
    ASSERT_EQ(out.size(), 9u);
    EXPECT_EQ(out[8], "w");
    int warnings = 0;
    for (const testrun_msg &m : testrun_msgs())
        warnings += m.cls == MSG_MC_WARNING && m.text.rfind("w", 0) == 0;
    EXPECT_EQ(warnings, 1);
}

}  // namespace

namespace {

// An empty archive ends its transfer at once, refused; the reply is its own,
// so the next create is answered with the next sequence's handle.
TEST_F(ServerTest, AnEmptyArchiveIsRefusedAndLeavesThePipeInStep)
{
    int32_t error = 0;
    uint32_t handle = 0;
    ASSERT_EQ(client.create("C:\\seq\\MyTest.py", {}, "", 0, 0, {}, error, handle), 0);
    EXPECT_EQ(error, -8209);
    // The record without archive is listed, never imported, so it can be removed.
    EXPECT_EQ(state_of(handle), static_cast<uint32_t>(sesCreated));
    const uint32_t next = create_ok(COUNTING);
    EXPECT_NE(next, handle);
    EXPECT_EQ(state_of(next), static_cast<uint32_t>(sesNew));
    EXPECT_EQ(global(1, -1), 0);
    EXPECT_EQ(global_sequence_list, nullptr);
}

// Before the board is accessed there is no interpreter to import into.
TEST_F(ServerTest, CreateBeforeTheBoardIsAccessedIsAnInvalidState)
{
    zkqsx_python_initialized = 0;
    int32_t error = 0;
    uint32_t handle = 0;
    const int rc = client.create("C:\\seq\\MyTest.py", {}, "", 0, 0, archive(COUNTING), error, handle);
    zkqsx_python_initialized = 1;
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(error, ZKQSX_ERR_INVALID_STATE);
    EXPECT_EQ(handle, 0xFFFFFFFFu);
    EXPECT_EQ(global_sequence_list, nullptr);
}

}  // namespace

namespace {

// `_ReplyRPCImmediately` in the module code: the create is answered while the
// import goes on, and only once.
TEST_F(ServerTest, AnImportAskingForIsAnsweredBeforeItEnds)
{
    model_running(true);
    int32_t error = 99;
    uint32_t handle = 0;
    ASSERT_EQ(client.create("C:\\seq\\MyTest.py", {}, "", 0, 0,
                            archive("import zkqsxsysmodule as zs, sys\n"
                                    "zs._ReplyRPCImmediately()\n"
                                    "for i in range(40):\n"
                                    "    _spend(1000)\n"
                                    "sys.imported_late = True\n"
                                    "def MainGenerator():\n"
                                    "    yield\n"),
                            error, handle),
              0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(PySys_GetObject(const_cast<char *>("imported_late")), nullptr);  // the import goes on
    for (int i = 0; i < 500 && zkqsx_create_sequence_state != 0; ++i)
        pass();
    EXPECT_EQ(zkqsx_create_sequence_state, 0);
    EXPECT_EQ(replies(), 0);  // no second answer
    EXPECT_EQ(state_of(handle), static_cast<uint32_t>(sesNew));
    EXPECT_EQ(py_run("del __import__('sys').imported_late"), "");
}

// A result list that is not empty is warned about once per sequence; a reply
// that is no pickle is warned about and fails the call in the sequence.
TEST_F(ServerTest, HostCallWarnings)
{
    const uint32_t handle = create_ok("import hostcall\n"
                                      "def MainGenerator():\n"
                                      "    for i in range(2):\n"
                                      "        yield hostcall.Hostcall(['kept'], 'f', i)\n");
    model_running(true);
    testrun_msgs().clear();
    ASSERT_EQ(seq_cmd(handle, 20), 0);
    for (const char *reply : {"good", "bad"}) {
        std::optional<hostlink::hostcall_request> r;
        for (int i = 0; i < 20 && !(r = client.next_hostcall()); ++i)
            pass();
        ASSERT_TRUE(r) << reply;
        const std::string bad = "no pickle";
        ASSERT_EQ(client.answer_hostcall(*r, 0, *reply == 'g' ? pickle("1") : std::vector<uint8_t>(bad.begin(), bad.end())), 0);
        pass();
        pass();
    }
    int non_empty = 0, loads = 0;
    for (const testrun_msg &m : testrun_msgs()) {
        non_empty += m.text == "The first argument of the hostcall should be an empty list";
        loads += m.text == "pickle_loads failed.";
    }
    EXPECT_EQ(non_empty, 1);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(state_of(handle), static_cast<uint32_t>(sesError));
}

// Requests beyond the HostCalls pipe's room wait, with the warning, until the
// host has read the earlier ones.
TEST_F(ServerTest, AFullHostCallQueueIsWarnedAbout)
{
    std::vector<uint32_t> handles;
    for (int i = 0; i < 4; ++i)
        handles.push_back(create_ok("import hostcall\n"
                                    "def MainGenerator():\n"
                                    "    yield hostcall.Hostcall([], 'f', 'x' * 5000)\n"));
    model_running(true);
    testrun_msgs().clear();
    for (uint32_t h : handles)
        ASSERT_EQ(seq_cmd(h, 20), 0);
    for (int i = 0; i < 4; ++i)
        pass();
    bool full = false;
    for (const testrun_msg &m : testrun_msgs())
        full |= m.text == "Hostcall queue full.";
    EXPECT_TRUE(full);
    int served = 0;
    for (int i = 0; i < 40 && served < 4; ++i) {
        if (auto r = client.next_hostcall()) {
            ++served;
            EXPECT_EQ(client.answer_hostcall(*r, 0, pickle("0")), 0);
        }
        pass();
    }
    EXPECT_EQ(served, 4);
}

}  // namespace

namespace {

// The image's background loop on virtual time: a pass, then an idle in which
// the board's time moves on (and the samples come) unless a reader on the
// host holds it.
void image_pass()
{
    zkqsx_rpc_server();
    if (!zkqsx_waits_for_host())
        board::cpu_idle(board::time_rate() / 1000);
}

// A followed sequence printing five lines per step gets all its lines, in
// order, however slowly its reader reads and whatever sixteen sequences that
// nobody follows print meanwhile: on virtual time the step waits for the reader.
TEST_F(ServerTest, AFollowedSequenceLosesNoLineOnVirtualTime)
{
    std::vector<uint32_t> chatty;
    for (int i = 0; i < 16; ++i)
        chatty.push_back(create_ok("def MainGenerator():\n    while True:\n        print 'c' * 300\n        yield\n"));
    const uint32_t followed = create_ok("def MainGenerator():\n"
                                        "    for i in xrange(2000):\n"
                                        "        for k in xrange(5):\n"
                                        "            print 'line', 5 * i + k\n"
                                        "        yield\n");
    model_running(true);
    for (uint32_t h : chatty)
        ASSERT_EQ(seq_cmd(h, 20), 0);
    client.announce_reader(followed);  // as a followed start does
    ASSERT_EQ(seq_cmd(followed, 20), 0);
    timer(true);
    std::vector<std::string> lines;
    for (int n = 0; lines.size() < 10000 && n < 1000000; ++n) {
        image_pass();
        if (n % 1999 == 50)  // about 400 samples' worth of lines at a time
            for (std::string &t : client.read_stdout(followed))
                lines.push_back(t);
    }
    timer(false);
    ASSERT_EQ(lines.size(), 10000u);
    for (size_t i = 0; i < lines.size(); ++i)
        ASSERT_EQ(lines[i], "line " + std::to_string(i));
    // Nobody reads the others: they lose their own lines only.
    EXPECT_FALSE(zkqsx_waits_for_host());
    EXPECT_EQ(state_of(chatty[0]), static_cast<uint32_t>(sesRunning));
}

}  // namespace

namespace {

// A create whose tool dies at any moment of its transfer leaves nothing in
// the way: the next tool's create imports its own archive and gets its own
// handle, and the half-sent sequence is gone. With no next command, the
// half-sent transfer is given up after a while, and the image serves again.
TEST_F(ServerTest, AKilledCreateSwallowsNoLaterCreate)
{
    const std::vector<uint8_t> big =
        archive("def MainGenerator():\n    yield\nblob = '" + std::string(1 << 20, 'b') + "'\n");
    // The tool's waits it lives through: before its call, after the call, and
    // at points of the archive (64 entries, three at a time in the pipe).
    for (int moment : {0, 3, 4, 5, 8, 30, 60}) {
        for (bool next_create : {true, false}) {
            SCOPED_TRACE("killed after " + std::to_string(moment) + " waits, " +
                         (next_create ? "then a create" : "then nothing"));
            int waits = 0;
            seq_client killed = killed_at(moment, waits);
            int32_t error = 0;
            uint32_t handle = 0;
            EXPECT_THROW(killed.create("C:\\seq\\Big.py", {}, "killed", 0, 0, big, error, handle), tool_killed);
            if (!next_create) {
                // a wait for the tool: the host's time gives it up
                for (int i = 0; i < 100000 && zkqsx_create_sequence_state != 0; ++i) {
                    zkqsx_rpc_server();
                    board::time_advance(board::time_rate() / 100);
                    host_time_passes(0.01);
                }
                EXPECT_EQ(zkqsx_create_sequence_state, 0);
            }
            seq_client next{view, [this] { pass(); }, 60000};
            ASSERT_EQ(next.create("C:\\seq\\MyTest.py", {}, "next", 0, 0,
                                  archive("import sys\nsys.imported_next = __name__\n" + std::string(COUNTING)), error,
                                  handle),
                      0);
            EXPECT_EQ(error, 0);
            EXPECT_EQ(state_of(handle), static_cast<uint32_t>(sesNew));
            ASSERT_NE(global_sequence_list, nullptr);
            EXPECT_EQ(global_sequence_list->next, nullptr) << "the half-sent sequence is still listed";
            EXPECT_EQ(board_handle(global_sequence_list), handle);
            EXPECT_EQ(py_eval("__import__('sys').imported_next[:7]"), "MyTest_");
            EXPECT_EQ(global(1, -1), 0);
            EXPECT_EQ(global_sequence_list, nullptr);
        }
    }
}

// The same for a `load` killed while it sends the variable description: the
// image answers nobody and the next create is served.
TEST_F(ServerTest, AKilledLoadSwallowsNoLaterCreate)
{
    const std::vector<uint8_t> description(1 << 20, 0x5A), library(1 << 10, 0x5B);
    for (int moment : {3, 4, 10}) {
        SCOPED_TRACE("killed after " + std::to_string(moment) + " waits");
        int waits = 0;
        seq_client killed = killed_at(moment, waits);
        int32_t error = 0;
        EXPECT_THROW(killed.access_board(description, library, error), tool_killed);
        seq_client next{view, [this] { pass(); }, 60000};
        uint32_t handle = 0;
        ASSERT_EQ(next.create("C:\\seq\\MyTest.py", {}, "next", 0, 0, archive(COUNTING), error, handle), 0);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(state_of(handle), static_cast<uint32_t>(sesNew));
        EXPECT_EQ(zkqsx_access_board_state, 0);
        EXPECT_EQ(global(1, -1), 0);
    }
}

// A tool killed while the image works on its call (an import, a removal)
// whose answer comes after the next tool has begun: the next tool takes
// none of it for the answers to its own calls, on any pipe.
TEST_F(ServerTest, AnAnswerThatComesAfterItsToolDiedIsNoOtherToolsAnswer)
{
    const std::string slow = "for i in range(40):\n    _spend(1000)\n"
                             "def MainGenerator():\n    while True: yield\n";
    model_running(true);
    const struct {
        const char *dead_call;
        std::function<bool()> busy;  // the image works on the dead tool's call
    } cases[] = {
        {"remove", [] { return zkqsx_remove_sequence_state != 0; }},
        {"create", [] { return zkqsx_create_sequence_state == 4; }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string("killed in its ") + k.dead_call);
        py_install_spend();  // a removal takes the built-in away
        const uint32_t running = create_ok(slow);
        ASSERT_EQ(seq_cmd(running, 20), 0);
        seq_client killed{view,
                          [&] {
                              if (k.busy())
                                  throw tool_killed{};
                              pass();
                          },
                          60000};
        int32_t error = 0, result = 0;
        uint32_t handle = 0;
        if (std::string(k.dead_call) == "create")
            EXPECT_THROW(killed.create("C:\\seq\\Slow.py", {}, "killed", 0, 0, archive(slow), error, handle),
                         tool_killed);
        else
            EXPECT_THROW(killed.global_command(1, int32_t(running), result), tool_killed);
        seq_client next{view, [this] { pass(); }, 60000};
        uint32_t version = 0;
        EXPECT_EQ(next.python_version(version), 0);
        EXPECT_EQ(version, ZKQSX_PYTHON_VERSION);
        for (zkqsx_sequence *s = global_sequence_list; s; s = s->next) {
            uint32_t state = 99;
            EXPECT_EQ(next.state(board_handle(s), state), 0);
            EXPECT_EQ(state, s->state);
        }
        int32_t count = -1;
        EXPECT_EQ(next.dynvar_count(count), 0);
        EXPECT_EQ(count, zkqsx_dynamic_variable_count());
        ASSERT_EQ(next.global_command(1, -1, result), 0);
        EXPECT_EQ(result, 0);
        for (int i = 0; i < 100 && zkqsx_remove_sequence_state != 0; ++i)
            pass();
        EXPECT_EQ(global_sequence_list, nullptr);
        EXPECT_EQ(replies(), 0) << "an answer nobody reads";
    }
    model_running(false);
}

// A tool killed at any wait of its first calls (while it brings the pipe
// into step too), or held up there for longer than the image waits for a
// call's argument: the next tool's answers are its own, and nothing is left
// in the pipe.
TEST_F(ServerTest, AToolKilledOrHeldUpWhileItComesIntoStepLeavesTheNextOneInStep)
{
    const auto first_calls = [](seq_client &c) {
        uint32_t version = 0;
        int32_t count = -1;
        EXPECT_EQ(c.python_version(version), 0);
        EXPECT_EQ(version, ZKQSX_PYTHON_VERSION);
        EXPECT_EQ(c.dynvar_count(count), 0);
        EXPECT_EQ(count, zkqsx_dynamic_variable_count());
    };
    for (int moment = 0; moment < 12; ++moment) {
        SCOPED_TRACE("killed at its wait " + std::to_string(moment));
        int waits = 0;
        seq_client killed = killed_at(moment, waits);
        try {
            first_calls(killed);
        } catch (tool_killed) {
        }
        seq_client next{view, [this] { pass(); }, 60000};
        first_calls(next);
        EXPECT_EQ(replies(), 0);
    }
    // The image passes twice at each of the tool's waits, host time going on
    // between the two.
    seq_client held{view,
                    [this] {
                        pass();
                        host_time_passes(11.0);
                        pass();
                    },
                    60000};
    testrun_msgs().clear();
    first_calls(held);
    EXPECT_EQ(replies(), 0);
    bool given_up = false;
    for (const auto &m : testrun_msgs())
        given_up |= m.text.find("the arguments of command 8 did not arrive") != std::string::npos;
    EXPECT_TRUE(given_up) << "the image gave up waiting for the argument";
}

// A follower killed while it waits for the rest of a host-call request (the
// image sends a request entry by entry) leaves the whole request: the next
// follower reads it as it was sent, and the one after it.
TEST_F(ServerTest, AFollowerKilledHalfWayThroughARequestLeavesItWhole)
{
    zkrpc_byte_block first{3, reinterpret_cast<uint8_t *>(const_cast<char *>("one"))},
        second{3, reinterpret_cast<uint8_t *>(const_cast<char *>("two"))};
    ASSERT_GE(zkrpc_send_args(hostcall_mpipe, "%u %u", 0x03001000u, 7u), 0);
    int waits = 0;
    seq_client killed = killed_at(0, waits);
    EXPECT_THROW(killed.next_hostcall(), tool_killed);
    ASSERT_GE(zkrpc_send_args(hostcall_mpipe, "%r", &first), 0);
    ASSERT_GE(zkrpc_send_args(hostcall_mpipe, "%u %u %r", 0x03001000u, 8u, &second), 0);
    seq_client next{view, [this] { pass(); }, 60000};
    const auto r = next.next_hostcall();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->serial, 7u);
    EXPECT_EQ(std::string(r->pickle.begin(), r->pickle.end()), "one");
    ASSERT_EQ(next.answer_hostcall(*r, 0, {}), 0);
    const auto after = next.next_hostcall();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->serial, 8u);
    EXPECT_EQ(std::string(after->pickle.begin(), after->pickle.end()), "two");
}

// A call whose answer the tool gave up on (here: an entry of no answer's
// form) leaves that answer behind: the next call on the pipe clears it (the
// pipe is not as the tool left it) and is not answered by it.
TEST_F(ServerTest, AnAnswerGivenUpOnIsNotTakenForTheNextCallsAnswer)
{
    uint32_t version = 0;
    ASSERT_EQ(client.python_version(version), 0);
    const uint8_t junk[2] = {1, 2};
    ASSERT_GE(mqueue_send(global_sequence_control->send, junk, sizeof junk), 0);
    version = 0;
    EXPECT_EQ(client.python_version(version), 0);
    EXPECT_EQ(version, ZKQSX_PYTHON_VERSION);
    int32_t count = -1;
    EXPECT_EQ(client.dynvar_count(count), 0);
    EXPECT_EQ(count, zkqsx_dynamic_variable_count());
    EXPECT_EQ(client.python_version(version), 0);
    EXPECT_EQ(version, ZKQSX_PYTHON_VERSION);
    EXPECT_EQ(replies(), 0);
}

// A follower killed after it read a host call and before its answer went
// out leaves the call to the next follower, whose answer the sequence gets;
// killed once its answer is out, the next follower's second answer to the
// same call is dropped by its serial.
TEST_F(ServerTest, AHostCallReadByAKilledFollowerIsAnsweredByTheNext)
{
    const uint32_t handle = create_ok("import sys, hostcall\n"
                                      "sys.hc = []\n"
                                      "def MainGenerator():\n"
                                      "    for i in range(2):\n"
                                      "        r = []\n"
                                      "        yield hostcall.Hostcall(r, 'f', i)\n"
                                      "        sys.hc.append(r)\n"
                                      "    while True: yield\n");
    model_running(true);
    ASSERT_EQ(seq_cmd(handle, 20), 0);
    const auto request = [this](seq_client &c) {
        std::optional<hostlink::hostcall_request> r;
        for (int i = 0; i < 20 && !(r = c.next_hostcall()); ++i)
            pass();
        return r;
    };
    for (bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "killed once its answer was out" : "killed before it answered");
        std::optional<hostlink::hostcall_request> r;
        {
            seq_client killed{view, [this] { pass(); }, 60000};
            r = request(killed);
            ASSERT_TRUE(r);
            if (answered) {
                const be32 read = hostcall_mpipe->send->buffer->read;
                ASSERT_EQ(killed.answer_hostcall(*r, 0, pickle("'first'")), 0);
                hostcall_mpipe->send->buffer->read = read;  // killed before it took the call out
            }
        }
        seq_client next{view, [this] { pass(); }, 60000};
        const auto again = request(next);
        ASSERT_TRUE(again) << "the call the killed follower read is gone";
        EXPECT_EQ(again->serial, r->serial);
        ASSERT_EQ(next.answer_hostcall(*again, 0, pickle("'second'")), 0);
        for (int i = 0; i < 4; ++i)
            pass();
    }
    EXPECT_EQ(py_eval("__import__('sys').hc"), "[['second'], ['first']]");
    model_running(false);
    EXPECT_EQ(global(1, -1), 0);
}

}  // namespace
