// Data streams: construction, stream information, the initial filling
// against a streamer on the board's timed events, and the replay.
#include <bit>
#include <cstring>
#include <vector>

#include "host/mqueue.h"
#include "platform/cpu.h"
#include "platform/endian.h"
#include "python_fixture.h"
#include "support/python_up.h"
#include "testrun/datastream.h"
#include "testrun/overrun.h"
#include "testrun/runtime.h"
#include "testrun/sequence.h"

namespace {

using sets_t = std::vector<std::vector<double>>;

// Builds one packet as the host's streamer sends it: a 20-byte header of five big-endian words
// (command, counter, payload size, 1, identifier), then the sets as big-endian doubles, each set
// led by its time stamp. One set of a time and three values gives 20 + 4 * 8 = 52 bytes. A `size`
// of zero or more replaces the true payload size in the header only, so a test can announce a
// length that the bytes do not have.
std::string packet(int32_t cmd, int32_t counter, int32_t ident, const sets_t &sets, int32_t size = -1)
{
    size_t n = 0;
    for (const auto &s : sets)
        n += s.size() * 8;
    std::string p(20 + n, '\0');
    auto *b = reinterpret_cast<uint8_t *>(p.data());
    store_be32(b, uint32_t(cmd));
    store_be32(b + 4, uint32_t(counter));
    store_be32(b + 8, size < 0 ? uint32_t(n) : uint32_t(size));
    store_be32(b + 12, 1);
    store_be32(b + 16, uint32_t(ident));
    size_t at = 20;
    for (const auto &s : sets)
        for (double v : s) {
            // The double's bits go out unchanged; a plain conversion to an integer would turn a
            // time of 0.005 into 0.
            store_be64(b + at, std::bit_cast<uint64_t>(v));
            at += 8;
        }
    return p;
}

// A message in plain text instead of sets: command -1, with the text straight after the header.
// The packet is first built empty, so its size word says 0 and has to be stored again once the
// text is attached.
std::string text_packet(const std::string &text)
{
    std::string p = packet(-1, 0, 0, {});
    p += text;
    store_be32(reinterpret_cast<uint8_t *>(p.data()) + 8, uint32_t(text.size()));
    return p;
}

// Looks the stream up by its Python name in `__main__`. The reference is borrowed: the pointer
// holds only while some Python object keeps the stream alive, so take it again after the name is
// bound to a new stream.
zkqsx_datastream *stream(const char *name)
{
    PyObject *o = PyDict_GetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), name);
    return reinterpret_cast<zkqsx_datastream *>(o);
}

// Puts a packet into the queue the target receives from. The result is the number of bytes taken,
// 52 for a packet of one four-value set, and the callers take a negative one as a failure.
int host_send(zkqsx_datastream *ds, const std::string &p)
{
    return mqueue_send(ds->pipe->receive, p.data(), uint32_t(p.size()));
}

// The target's messages to the host, as (word, identifier) pairs.
std::vector<std::pair<int32_t, int32_t>> host_messages(zkqsx_datastream *ds)
{
    std::vector<std::pair<int32_t, int32_t>> out;
    uint8_t m[8];
    // Reading removes the messages, so each call gives only those sent since the last one. Some
    // tests call it just to throw the earlier ones away.
    while (mqueue_receive(ds->pipe->send, m, 8) == 8)
        out.emplace_back(int32_t(load_be32(m)), int32_t(load_be32(m + 4)));
    return out;
}

// The host's side while the target waits: one packet per board millisecond.
// The host's clock counted, `ns` a read, while it lives (the test's own
// holds move it on); the host's own clock after.
struct host_clock {
    explicit host_clock(uint64_t ns) { board::time_set_counted_host_clock(ns); }
    ~host_clock() { board::time_set_counted_host_clock(0); }
};

double host_seconds() { return double(board::host_clock_ns()) / 1e9; }

struct streamer {
    zkqsx_datastream *ds = nullptr;
    std::vector<std::string> packets;
    size_t next = 0;
    // Sends one packet, then books itself again a millisecond of board time later while packets
    // remain. `next` moves on only after a successful send, so a packet that a full queue refused
    // is tried again in order and no counter is skipped. The event holds a bare pointer, so the
    // streamer must stay in place until its last tick.
    static void tick(void *ctx)
    {
        auto *s = static_cast<streamer *>(ctx);
        if (s->next < s->packets.size() && host_send(s->ds, s->packets[s->next]) >= 0)
            ++s->next;
        if (s->next < s->packets.size())
            board::event_after(board::time_rate() / 1000, tick, s);
    }
    void start() { board::event_after(1, tick, this); }
};

// Sets up a bare sequence record with the Python helpers the tests share. A typical test makes a
// stream `s`, plays the host by queueing packets, runs the initial filling, then steps an iterator
// from `s.Replay()` while `sample()` moves the time on.
class DataStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_step = zkqsx_step_size;
        now = 0.0;
        python_sequence_up(seq, now, "streams");
        std::strcpy(seq.file_name, "C:\\seq\\streams.py");
        // `err` turns a call's outcome into text: 'ok', 'end' for StopIteration, or type and
        // message joined by a bare colon. A blank after the colon in an expected text is therefore
        // part of the message itself. The three variables are created only when missing, because
        // the globals outlive a single test.
        ASSERT_EQ(py_run("import datastream, variable\n"
                         "from datastream import *\n"
                         "def err(f, *a, **k):\n"
                         "    try:\n"
                         "        f(*a, **k)\n"
                         "    except StopIteration:\n"
                         "        return 'end'\n"
                         "    except Exception as e:\n"
                         "        return '%s:%s' % (type(e).__name__, e)\n"
                         "    return 'ok'\n"
                         "if 'va' not in globals():\n"
                         "    va = variable._DynamicVariable('ds_a')\n"
                         "    vb = variable._DynamicVariable('ds_b')\n"
                         "    vc = variable._DynamicVariable('ds_c')\n"
                         "def vmap(n=3):\n"
                         "    m = CreateVariableMap('t')\n"
                         "    for name, v in zip('abc', (va, vb, vc))[:n]:\n"
                         "        m.AddVariable(name, v)\n"
                         "    return m\n"),
                  "");
    }
    void TearDown() override
    {
        // Streams and iterators must go while the record and its time still exist. Dropping the
        // names releases them, and the check at the end proves that every stream has left the
        // record's list.
        py_run("for _n in ('s', 'it', 's2', 'it2'):\n    globals().pop(_n, None)\n");
        zkqsx_step_size = saved_step;
        zkqsx_current_time = nullptr;
        current_sequence = nullptr;
        EXPECT_EQ(seq.data_streams, nullptr);
    }
    // A stream `s` of n variables, filled with `packets` as the start would.
    zkqsx_datastream *filled(const std::vector<std::string> &packets, const char *args = "")
    {
        // `args` is pasted in behind the map, so it has to start with a comma, as in ",
        // ReplayMode=RM_LINEAR". The packets are queued before the filling starts, which means
        // they must all fit into the pipe.
        EXPECT_EQ(py_run((std::string("s = MatFile('rec.mat', vmap()") + args + ")").c_str()), "");
        zkqsx_datastream *ds = stream("s");
        for (const auto &p : packets)
            EXPECT_GE(host_send(ds, p), 0);
        // The one-second rule ends the wait: nothing more comes (the host's
        // second, counted a millisecond a read).
        host_clock counted(1'000'000);
        // The text after `<<` is evaluated only on a failure; it then raises the error again to
        // show why the filling gave up.
        EXPECT_EQ(zkqsx_datastream_fill_pipe(&seq), 0) << py_run("raise");
        return ds;
    }
    void sample() { now += 0.005; }
    std::string values() { return py_eval("(va.Value, vb.Value, vc.Value)"); }

    double saved_step;
    // The replay takes its time from here, so changing it is what makes the next set due. TearDown
    // clears the global pointer to the current time before the fixture goes.
    double now;
    zkqsx_sequence seq{};
};

TEST_F(DataStream, ConstructionChecks)
{
    // The rows sit on the limits or just beyond them: 0.1 and 1.0 pass as buffer levels while 0.09
    // and 1.01 do not, and 252 letters plus '.mat' make the 256 characters still allowed, where
    // 253 make one too many.
    struct row {
        const char *call, *result;
    } rows[] = {
        {"MatFile('a.mat', vmap(), BufferLevel=0.1, Epsilon=0.0)", "ok"},
        {"MatFile('a.MAT', vmap(), BufferLevel=1.0, Epsilon=0.25, ReplayMode=RM_BACKWARD)", "ok"},
        {"MatFile('a.mat', vmap(), BufferLevel=0.09)",
         "DataStreamError: The buffer level (0.09) is invalid. The limits of the buffer level are 0.1 and 1.0."},
        {"MatFile('a.mat', vmap(), BufferLevel=1.01)",
         "DataStreamError: The buffer level (1.01) is invalid. The limits of the buffer level are 0.1 and 1.0."},
        {"MatFile('a.mat', vmap(), Epsilon=0.26)",
         "DataStreamError: The value '0.26' for Epsilon is invalid. The limits for Epsilon are 0.0 and 0.25."},
        {"MatFile('a.mat', vmap(), ReplayMode=4)",
         "DataStreamError: Unsupported ReplayMode specified. Valid values are 'RM_STRICT' or 'RM_SAMPLED'."},
        {"MatFile('a.mat', vmap(), DataType=3)", "DataStreamError: The data type is not supported."},
        {"MatFile('', vmap())", "DataStreamError: The data file name must not be empty."},
        {"MatFile('x' * 252 + '.mat', vmap())", "ok"},
        {"MatFile('x' * 253 + '.mat', vmap())", "DataStreamError: The data file name is limited to 256 characters."},
        {"MDFFile('a.MF4', CreateVariableMapMDF('g', 's', 'p'))", "ok"},
        {"MDFFile('a.mat', CreateVariableMapMDF('g', 's', 'p'))",
         "TypeError:File type to be streamed is not supported. Only following file types are valid: '.mf4', '.mat'."},
        {"MatFile('amat', vmap())",
         "TypeError:File type to be streamed is not supported. Only following file types are valid: '.mf4', '.mat'."},
        {"MatFile('a.mat', CreateVariableMapMDF('g', 's', 'p'))",
         "TypeError:Wrong variable map type used. Use 'CreateVariableMap' for datastream with file type '.mat' and "
         "'CreatVariableMapMDF' for datastream with file type '.mf4'."},
        {"MatFile('a.mat', 5)", "TypeError: The argument is not of 'VariableMap' type."},
        {"vmap().AddVariable('x', 5)", "TypeError: The argument is not of 'variable' or 'dynamicvariable' type."},
    };
    // The lambda delays the call, so that even an error from building the map argument is raised
    // inside `err` and not before it.
    for (const auto &r : rows)
        EXPECT_EQ(py_eval((std::string("err(lambda: ") + r.call + ")").c_str()), r.result) << r.call;
    // A used map takes no more variables; a failed AddVariable leaves the map as it was.
    ASSERT_EQ(py_run("m = vmap(1); e = err(m.AddVariable, 'x', 5); s = MatFile('a.mat', m)"), "");
    EXPECT_EQ(py_eval("e[:9], err(m.AddVariable, 'y', va)"),
              "('TypeError', 'DataStreamError: The variable map must be completed before it is used in the data "
              "stream constructor.')");
    // Only the variable from `vmap(1)` counts; neither the add of a wrong type nor the one after
    // the map's use has changed the number.
    EXPECT_EQ(stream("s")->map->variable_count, 1);
    // The map is made while the sequence still counts as importing, since creating one is refused
    // as well once it runs. That leaves the state as the only reason for MatFile to fail below.
    ASSERT_EQ(py_run("m0 = vmap(0)"), "");
    seq.state = sesRunning;
    EXPECT_EQ(py_eval("err(MatFile, 'a.mat', m0), err(CreateVariableMap, 't')"),
              "('DataStreamError: The object must be created during the sequence init phase.', 'DataStreamError: The "
              "object must be created during the sequence init phase.')");
    seq.state = sesImporting;
    zkqsx_step_size = 0.0;
    EXPECT_EQ(py_eval("err(MatFile, 'a.mat', vmap())"), "DataStreamError: The model step size is not set.");
    py_run("del m, e, m0");
}

TEST_F(DataStream, BuffersNumbersAndStreamInformation)
{
    ASSERT_EQ(py_run("s = MatFile('rec.mat', vmap())\n"
                     "s2 = MDFFile('rec.mf4', CreateVariableMapMDF('grp', 'gs', 'gp'), Downsampling=2)\n"),
              "");
    zkqsx_datastream *ds = stream("s");
    // With three variables a packet of one set has 52 bytes. The pipe's 8320 bytes are eight
    // buffers of 1040, the copy's 9360 are nine, and 9360 / 52 gives the copy's capacity of 180
    // packets.
    EXPECT_EQ(ds->buffer_size, 1040u);
    EXPECT_EQ(ds->inbound_queue_copy->area_size, 9360u);
    EXPECT_EQ(ds->inbound_queue_copy->capacity, 180);
    mpipe_properties props{};
    ASSERT_EQ(mpipe_get_properties(ds->pipe, &props), 0);
    EXPECT_GE(props.receive.end, 8320u);
    // The numbers go on from stream to stream through all tests of the run, so only the step from
    // the first name to the second can be checked, not the number itself.
    const int first = std::atoi(ds->stream_name + std::strlen("DataStream_"));
    EXPECT_EQ(std::string(stream("s2")->stream_name), "DataStream_" + std::to_string(first + 1));

    int32_t count = 0;
    EXPECT_EQ(zkqsx_datastream_count(&seq, &count), 0);
    EXPECT_EQ(count, 2);
    const char *bytes;
    uint32_t length, descriptor;
    // Indexes count from zero: with two streams, 2 is the first one out of range.
    EXPECT_EQ(zkqsx_datastream_info(&seq, 2, &bytes, &length, &descriptor), ZKQSX_DS_ERR_INDEX);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(zkqsx_datastream_info(&seq, i, &bytes, &length, &descriptor), 0);
        EXPECT_NE(descriptor, 0u);
        // The length is passed on because pickled bytes may contain zeros, at which a C string
        // would end. The dictionary takes a reference of its own, so the one from the creation is
        // given back.
        PyObject *blob = PyString_FromStringAndSize(bytes, length);
        PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "blob", blob);
        Py_DECREF(blob);
        ASSERT_EQ(py_run("import pickle; info = pickle.loads(blob); a, b = info"), "");
        EXPECT_EQ(py_eval("blob[:2] == '\\x80\\x02', len(a), a[1:8], len(b), b[:3], b[3:]"),
                  i == 0 ? "(True, 10, ('rec.mat', 'C:\\\\seq\\\\streams.py', 0L, 0L, 0L, 8320L, ''), 6, (4L, 0L, "
                           "['t', 'a', 'b', 'c']), (0.005, 0.0, 0L))"
                         : "(True, 10, ('rec.mf4', 'C:\\\\seq\\\\streams.py', 0L, 0L, 0L, 4480L, ''), 8, (4L, 2L, "
                           "['grp']), (0.005, 0.0, 0L, ['gs'], ['gp']))");
    }
    EXPECT_EQ(py_eval("str(pickle.loads(blob)[0][8:]), str(a[8:])"), "('(-inf, inf)', '(-inf, inf)')");
    // A stream outlived by its sequence record forgets the record.
    ASSERT_EQ(py_run("keep = s"), "");
    zkqsx_datastream_detach_all(&seq);
    EXPECT_EQ(ds->owner, nullptr);
    ASSERT_EQ(py_run("del keep, blob, info, a, b"), "");
}

TEST_F(DataStream, FillDropsStaleAndTextThenWaitsForLevel)
{
    ASSERT_EQ(py_run("s = MatFile('rec.mat', vmap(1), BufferLevel=0.1)"), "");
    streamer host{stream("s"), {}};
    // The counter 7 at the front plays a leftover of an earlier transmission and is followed by a
    // text. The filling has to pass over both and begin with the packet of counter 0.
    host.packets = {packet(0, 7, 0, {{0.0, 9.0}}), text_packet("old run"), packet(0, 0, 0, {{0.0, 1.0}})};
    // Far more packets than a level of 0.1 needs, so the level must end the wait and not the end
    // of the data or a pause.
    for (int k = 1; k < 400; ++k)
        host.packets.push_back(packet(0, k, 0, {{k * 0.005, 1.0 + k}}));
    host.start();
    const uint64_t t0 = board::tb_read();
    ASSERT_EQ(zkqsx_datastream_fill_pipe(&seq), 0);
    zkqsx_datastream *ds = stream("s");
    mpipe_properties props{};
    mpipe_get_properties(ds->pipe, &props);
    EXPECT_GT(props.receive.ratio, 0.1);
    EXPECT_LT(double(board::tb_read() - t0) / double(board::time_rate()), 1.0);
    EXPECT_EQ(ds->replay_state, 1);
    // Only the valid first packet has been moved to the copy so far; the rest still wait in the
    // pipe and count towards its level.
    EXPECT_EQ(ds->inbound_queue_copy->packet_count, 1);
    // Level 1.0 is never passed: the host's pause of one second ends the wait.
    host_clock counted(1'000'000);
    ASSERT_EQ(py_run("s = MatFile('rec.mat', vmap(1), BufferLevel=1.0)"), "");
    host = streamer{stream("s"), {packet(0, 0, 0, {{0.0, 1.0}}), packet(0, 1, 0, {{0.005, 2.0}})}};
    host.start();
    // Each look at the counted clock costs a millisecond itself, including the ones made here,
    // hence the margin of 0.1 s above the expected second.
    const double h1 = host_seconds();
    ASSERT_EQ(zkqsx_datastream_fill_pipe(&seq), 0);
    EXPECT_GT(host_seconds() - h1, 1.0);
    EXPECT_LT(host_seconds() - h1, 1.1);
    // A last packet in the pipe ends it at once.
    ASSERT_EQ(py_run("s = MatFile('rec.mat', vmap(1), BufferLevel=1.0)"), "");
    // Command 3 marks the last packet. Without it, the same two packets would again wait out the
    // full second.
    host = streamer{stream("s"), {packet(0, 0, 0, {{0.0, 1.0}}), packet(3, 1, 0, {{0.005, 2.0}})}};
    host.start();
    const uint64_t t2 = board::tb_read();
    ASSERT_EQ(zkqsx_datastream_fill_pipe(&seq), 0);
    EXPECT_LT(double(board::tb_read() - t2) / double(board::time_rate()), 0.1);
    // Nothing at all: the host's 20 s time-out.
    ASSERT_EQ(py_run("s = MatFile('rec.mat', vmap(1))"), "");
    const double h3 = host_seconds();
    EXPECT_EQ(zkqsx_datastream_fill_pipe(&seq), -1);
    EXPECT_NEAR(host_seconds() - h3, 20.0, 0.1);
    EXPECT_EQ(py_run("raise"), "DataStreamError:  Could not fill the data streaming buffer (timeout). ");
}

// The filling waits for the host's streamer: its waits are the host's time,
// whether the board's runs faster (--fast) or the host's passes without it.
TEST_F(DataStream, TheFillingsWaitsAreTheHostsTime)
{
    struct row {
        const char *what;
        double level;
        std::vector<std::string> packets;
        double packets_at_s, hold_at_s, hold_s;  // board times; the host's time that passes then
        int result;
        double board_min, board_max;  // the board's time waited
    };
    const std::string first = packet(0, 0, 0, {{0.0, 1.0}});
    const row rows[] = {
        {"a first packet after 30 s of a fast board", 0.1, {first, packet(3, 1, 0, {{0.005, 2.0}})}, 30.0, 0.0, 0.0,
         0, 30.0, 30.1},
        {"the host's pause of 1 s after 5 s of a fast board", 1.0, {first, packet(0, 1, 0, {{0.005, 2.0}})}, 0.0, 5.0,
         1.1, 0, 5.0, 5.1},
        {"nothing, the host's 20 s in 0.5 s of the board's", 0.1, {}, 0.0, 0.5, 21.0, -1, 0.5, 0.6},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // At one nanosecond a read the host's clock stands practically still, so only the hold
        // booked below can bring a limit about. In the first row 30 s pass on the board, yet the
        // 20 s time-out does not strike.
        host_clock counted(1);
        const std::string make = "s = MatFile('rec.mat', vmap(1), BufferLevel=" + std::to_string(r.level) + ")";
        ASSERT_EQ(py_run(make.c_str()), "");
        streamer host{stream("s"), r.packets};
        auto start = [](void *ctx) { static_cast<streamer *>(ctx)->start(); };
        // An event takes a plain function and a pointer, so the lambda captures nothing and reads
        // the seconds through `ctx`: 1.1 becomes 1,100,000,000 ns, just over the one-second pause.
        auto hold = [](void *ctx) { board::time_counted_host_holds(uint64_t(*static_cast<const double *>(ctx) * 1e9)); };
        const uint64_t t0 = board::tb_read();
        const int started = board::event_after(uint64_t(r.packets_at_s * double(board::time_rate())) + 1, start, &host);
        const int held = board::event_after(uint64_t(r.hold_at_s * double(board::time_rate())), hold,
                                            const_cast<double *>(&r.hold_s));
        EXPECT_EQ(zkqsx_datastream_fill_pipe(&seq), r.result);
        // Both events point at objects of this pass of the loop, so none may stay booked beyond
        // it.
        board::event_cancel(started);
        board::event_cancel(held);
        const double waited = double(board::tb_read() - t0) / double(board::time_rate());
        EXPECT_GE(waited, r.board_min);
        EXPECT_LT(waited, r.board_max);
        if (r.result != 0) {
            EXPECT_EQ(py_run("raise"), "DataStreamError:  Could not fill the data streaming buffer (timeout). ");
        }
    }
}

// Follows one replay from start to end, through a gap, a packet of three sets and a pause, then a
// second replay of the same data. The messages to the host are checked at every change.
TEST_F(DataStream, ReplayOneSetPerSampleWithGapsAndMultiSetPackets)
{
    zkqsx_datastream *ds = filled({packet(0, 0, 0, {{0.0, 1, 2, 3}}), packet(0, 1, 0, {{0.010, 4, 5, 6}}),
                                   packet(0, 2, 0, {{0.015, 7, 8, 9}, {0.020, 10, 11, 12}, {0.025, 13, 14, 15}}),
                                   packet(4, 3, 0, {{0.060, 16, 17, 18}})});
    ASSERT_EQ(py_run("it = s.Replay()\nr = [it.next()]"), "");
    EXPECT_EQ(values(), "(1.0, 2.0, 3.0)");
    EXPECT_EQ(host_messages(ds), (std::vector<std::pair<int32_t, int32_t>>{{0, 0}}));
    sample();  // 0.005: the next set is due at 0.010
    ASSERT_EQ(py_run("r.append(it.next())"), "");
    EXPECT_EQ(values(), "(1.0, 2.0, 3.0)");
    // The steps at 0.010, 0.015, 0.020 and 0.025 each find one set due. The last three sets come
    // from a single packet, which must be played set by set.
    for (double expect : {4.0, 7.0, 10.0, 13.0}) {
        sample();
        ASSERT_EQ(py_run("it.next()"), "");
        EXPECT_EQ(py_eval("va.Value"), std::to_string(int(expect)) + ".0");
    }
    EXPECT_EQ(ds->replay_state, 0);
    // Paused for 3 samples at 0.025: the resuming step moves the origin by
    // (3 + 2) steps, so the set due at 0.060 lands at 0.085.
    now += 4 * 0.005;
    // The steps from 0.045 to 0.080 hold 13.0. The bound lies a little below 0.085 because
    // repeated adding of 0.005 may not hit that value exactly.
    for (; now < 0.0849; sample()) {
        ASSERT_EQ(py_run("it.next()"), "");
        EXPECT_EQ(py_eval("va.Value"), "13.0") << now;
    }
    ASSERT_EQ(py_run("it.next()"), "");
    EXPECT_EQ(py_eval("va.Value"), "16.0");
    EXPECT_EQ(py_eval("err(it.next)"), "end");
    // The iterator has ended but still exists, and that alone keeps the stream in use; only its
    // release below frees it for another replay.
    EXPECT_EQ(py_eval("err(s.Replay)"),
              "DataStreamError: Data stream '" + std::string(ds->stream_name) +
                  "' in sequence 'C:\\seq\\streams.py' is already in use.");
    ASSERT_EQ(py_run("del it"), "");
    EXPECT_EQ(host_messages(ds), (std::vector<std::pair<int32_t, int32_t>>{{-1, 0}}));
    EXPECT_EQ(ds->replay_state, 3);
    // Every packet fitted: the repetition runs from the copy and asks the
    // host for packet count - 1 under a new identifier.
    now = 1.0;
    ASSERT_EQ(py_run("it = s.Replay()\nit.next()"), "");
    EXPECT_EQ(host_messages(ds), (std::vector<std::pair<int32_t, int32_t>>{{3, 1}}));
    EXPECT_EQ(values(), "(1.0, 2.0, 3.0)");
    // The host's answer carries the counter it was asked for and the new identifier.
    ASSERT_EQ(host_send(ds, packet(4, 3, 1, {{0.060, 16, 17, 18}})), 52);
    std::vector<std::string> seen;
    // The count to 20 only stops a replay that fails to end by itself.
    for (int k = 1; k < 20 && py_eval("err(it.next)") == "ok"; ++k) {
        seen.push_back(py_eval("va.Value"));
        now += 0.005;
    }
    EXPECT_EQ(seen.back(), "16.0");
    ASSERT_EQ(py_run("del it"), "");
}

// Here the iterator goes before a last packet has come, so the next replay asks with -2 under the
// old identifier 0 and still begins again at the first set.
TEST_F(DataStream, EarlyReleaseResumesTheOldTransmission)
{
    zkqsx_datastream *ds = filled({packet(0, 0, 0, {{0.0, 1, 0, 0}}), packet(0, 1, 0, {{0.005, 2, 0, 0}}),
                                   packet(0, 2, 0, {{0.010, 3, 0, 0}})});
    ASSERT_EQ(py_run("it = s.Replay()\nit.next()"), "");
    sample();
    ASSERT_EQ(py_run("it.next()\ndel it"), "");
    // Drops the messages of the first replay, so that the check below sees only the one from the
    // restart.
    host_messages(ds);
    ASSERT_EQ(py_run("it = s.Replay()"), "");
    EXPECT_EQ(host_messages(ds), (std::vector<std::pair<int32_t, int32_t>>{{-2, 0}}));
    std::vector<std::string> seen;
    for (int k = 0; k < 3; ++k, sample())
        seen.push_back(py_eval("err(it.next), va.Value"));
    EXPECT_EQ(seen, (std::vector<std::string>{"('ok', 1.0)", "('ok', 2.0)", "('ok', 3.0)"}));
    ASSERT_EQ(py_run("del it"), "");
}

TEST_F(DataStream, LinearInterpolatesBetweenSetsWithExactHits)
{
    ASSERT_EQ(py_run("vi = variable._DynamicVariable('ds_i')"), "");
    zkqsx_datastream *ds = filled(
        {packet(0, 0, 0, {{0.0, 0, 10, 100}}), packet(0, 1, 0, {{0.010, 2, 20, 200}}),
         packet(0, 2, 0, {{0.020, 4, 40, 400}}), packet(3, 3, 0, {{0.030, 6, 60, 600}})},
        ", ReplayMode=RM_LINEAR");
    ASSERT_EQ(py_run("it = s.Replay()"), "");
    std::vector<std::string> seen;
    // Sets lie 10 ms apart and steps 5 ms, so every second step hits a set exactly and the others
    // fall halfway: at 0.005 the value between 0 and 2 is 1. Seven values come out before the last
    // packet's set at 0.030 ends the replay.
    for (int k = 0; k < 10 && py_eval("err(it.next)") == "ok"; ++k, sample())
        seen.push_back(py_eval("va.Value"));
    EXPECT_EQ(seen, (std::vector<std::string>{"0.0", "1.0", "2.0", "3.0", "4.0", "5.0", "6.0"}));
    EXPECT_EQ(values(), "(6.0, 60.0, 600.0)");
    ASSERT_EQ(py_run("del it"), "");
    (void)ds;
}

// In each row a good first packet is followed by a bad one. The filling still succeeds; the error
// has to come at the step that needs the second packet, with the sizes checked against a set of 32
// bytes and the 20-byte header.
TEST_F(DataStream, BadPacketsFromTheHostRaiseAndNeverOverrun)
{
    struct row {
        std::string second;
        const char *error;
    } rows[] = {
        {packet(0, 1, 0, {{0.005, 1, 2, 3}}, 8), "DataStreamError: Invalid packet size (8) in data stream"},
        {packet(0, 1, 0, {{0.005, 1, 2, 3}}, 4000), "DataStreamError: Invalid packet size (4000) in data stream"},
        {packet(0, 1, 0, {{0.005, 1, 2}}), "DataStreamError: Invalid packet size (24) in data stream"},
        {packet(0, 5, 0, {{0.005, 1, 2, 3}}),
         "DataStreamError: Inconsistent data stream, counter failed. Maybe data packets are lost."},
        {text_packet(std::string(600, 'x')), "DataStreamError: Message from host PC: 'xxxx"},
        {packet(0, 1, 0, {}).substr(0, 12), "DataStreamError: Invalid packet length (12) in data stream"},
        {packet(0, 1, 0, {}, 0), "DataStreamError: Invalid packet size (0) in data stream"},
    };
    for (const auto &r : rows) {
        filled({packet(0, 0, 0, {{0.0, 1, 2, 3}}), r.second});
        ASSERT_EQ(py_run("it = s.Replay()\nit.next()"), "");
        sample();
        EXPECT_EQ(py_eval("err(it.next)").substr(0, std::strlen(r.error)), r.error);
        // The host's text has 600 letters, but what comes back to Python must stay below 400
        // characters.
        EXPECT_LT(py_eval("err(it.next)").size(), 400u);
        ASSERT_EQ(py_run("del it"), "");
    }
    // Two linear packets at one time stamp give the earlier values.
    filled({packet(0, 0, 0, {{0.0, 1, 2, 3}}), packet(0, 1, 0, {{0.0, 5, 6, 7}}),
            packet(3, 2, 0, {{0.0, 8, 9, 10}})},
           ", ReplayMode=RM_LINEAR");
    ASSERT_EQ(py_run("it = s.Replay()\nr = [err(it.next) for _ in range(4)]"), "");
    // A NaN is unequal to itself, so the comparison shows that the zero time between the packets
    // was not divided by.
    EXPECT_EQ(py_eval("r[0], va.Value == va.Value"), "('ok', True)");
    ASSERT_EQ(py_run("del it"), "");
    // An empty pipe while the replay needs a packet.
    filled({packet(0, 0, 0, {{0.0, 1, 2, 3}})});
    ASSERT_EQ(py_run("it = s.Replay()\nit.next()"), "");
    EXPECT_NE(py_eval("err(it.next)").find("DataStreamError: No data in receive buffer of data stream"), std::string::npos);
    // The stream goes first: its iterator is detached and ends quietly.
    ASSERT_EQ(py_run("del s"), "");
    EXPECT_EQ(py_eval("err(it.next)"), "end");
    ASSERT_EQ(py_run("del it"), "");
}

}  // namespace

namespace {

TEST_F(DataStream, StimulusSegmentsPlayTheReplay)
{
    const std::vector<std::string> data{packet(0, 0, 0, {{0.0, 1, 0, 0}}), packet(0, 1, 0, {{0.010, 4, 0, 0}}),
                                        packet(4, 2, 0, {{0.015, 7, 0, 0}})};
    filled(data);
    ASSERT_EQ(py_run("import stimuluslib\nsv = stimuluslib.SignalValue(s, va)\nseen = []"), "");
    // The inner append runs first, so a step that gives a value leaves the value and 'ok', while
    // the end leaves just 'end'. That makes eleven entries for six steps.
    for (int k = 0; k < 6; ++k, sample())
        ASSERT_EQ(py_run("seen.append(err(lambda: seen.append(sv.next())))"), "");
    EXPECT_EQ(py_eval("seen"), "[1.0, 'ok', 1.0, 'ok', 4.0, 'ok', 7.0, 'ok', 'end', 1.0, 'ok']");
    // The next step after the end replays again, from the copy at once.
    EXPECT_EQ(host_messages(stream("s")).back(), std::make_pair(2, 1));
    ASSERT_EQ(py_run("del sv"), "");
    // A DataFileSegment ends with its duration: two samples of 5 ms.
    filled(data);
    ASSERT_EQ(py_run("df = stimuluslib.DataFileSegment(0.01, s, va)\nseen = []"), "");
    for (int k = 0; k < 3; ++k, sample())
        ASSERT_EQ(py_run("seen.append(err(lambda: seen.append(df.next())))"), "");
    EXPECT_EQ(py_eval("seen"), "[1.0, 'ok', 1.0, 'ok', 'end']");
    ASSERT_EQ(py_run("del df, seen"), "");
}

}  // namespace

#include "sequence_fixture.h"
#include "testrun/sequence_commands.h"

namespace {

// Without a host the start waits the host's 20 s, then the sequence holds
// the time-out as its exception.
TEST_F(SequenceTest, AStartWithoutItsStreamerFailsIntoTheSequence)
{
    zkqsx_sequence *seq = create_imported("import datastream, variable\n"
                                          "m = datastream.CreateVariableMap('t')\n"
                                          "m.AddVariable('u', variable._DynamicVariable('u'))\n"
                                          "s = datastream.MatFile('a.mat', m)\n"
                                          "def MainGenerator():\n"
                                          "    yield\n");
    ASSERT_NE(seq, nullptr);
    // Makes sure that the import left a stream on the sequence; without one the start would have
    // nothing to wait for.
    ASSERT_NE(seq->data_streams, nullptr);
    int32_t result = 0;
    board::time_set_counted_host_clock(1'000'000);  // 1 ms of the host's a read
    const uint64_t h0 = board::host_clock_ns();
    zkqsx_sequence_command(ZKQSX_SEQ_START, seq, nullptr, 0, &result);
    EXPECT_NEAR(double(board::host_clock_ns() - h0) / 1e9, 20.0, 0.5);
    // Put back before the checks that can leave the test early, so that later tests do not run on
    // the counted clock.
    board::time_set_counted_host_clock(0);
    EXPECT_EQ(result, ZKQSX_ERR_STREAM_FILL);
    EXPECT_EQ(seq->state, uint32_t(sesError));
    const auto e = last_exception(seq);
    ASSERT_GE(e.size(), 2u);
    EXPECT_EQ(e[1], " Could not fill the data streaming buffer (timeout). ");
}

}  // namespace
