// A test sequence on the running image through zkhost, as a test engineer
// runs one: the board accessed, a sequence created from Python source,
// started with an argument and followed (output, a host call), its state and
// exception read, a failing one, and both removed.
#include <gtest/gtest.h>

#include "testrun_image.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace image_process;

std::string write_file(const std::string &dir, const char *name, const char *text)
{
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
}

TEST(TestRuntime, ASequenceEndToEndThroughZkhost)
{
#ifndef ZK_HAVE_TESTRUN
    GTEST_SKIP() << "this build has no test runtime";
#endif
    char dir_template[] = "/tmp/zk_seq_XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string hello = write_file(dir, "hello.py",
                                         "import hostcall, variable\n"
                                         "out1 = variable.Variable('Model Root/Constant/Out1')\n"
                                         "def MainGenerator(n=1):\n"
                                         "    for i in range(n):\n"
                                         "        print 'step', i, 'Out1 =', out1.Value\n"
                                         "        yield\n"
                                         "    r = []\n"
                                         "    yield hostcall.Hostcall(r, 'add', 2, 3)\n"
                                         "    print 'host says', r[0]\n");
    const std::string failing = write_file(dir, "failing.py",
                                           "def MainGenerator():\n"
                                           "    yield\n"
                                           "    raise ValueError('boom')\n");
    const std::string dotted = write_file(dir, "hello.v2.py",
                                          "def MainGenerator():\n"
                                          "    print 'second version runs'\n"
                                          "    yield\n");
    const std::string script = write_file(dir, "host.py",
                                          "def hostcall(name, *args):\n"
                                          "    if name == 'add': return sum(args)\n"
                                          "    raise ValueError('unknown ' + name)\n");

    running_image image("seq");
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    std::string out;
    // The image's own variable description, written beside it by the build.
    ASSERT_EQ(image.zkhost({"seq", "load"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "load: done")) << out;

    ASSERT_EQ(image.zkhost({"seq", "create", hello, "--description", "end to end"}, out), 0) << out;
    const std::string h = handle_of(out);
    ASSERT_FALSE(h.empty()) << out;
    ASSERT_EQ(image.zkhost({"seq", "start", h, "--args", "3", "--follow", "--host-script", script}, out), 0) << out;
    const char *in_order[] = {"start: done", "step 0 Out1 = 1.0", "step 1", "step 2", "host says 5",
                              ": terminated (1)"};
    size_t at = 0;
    for (const char *line : in_order) {
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
        at = found;
    }
    ASSERT_EQ(image.zkhost({"seq", "state", h}, out), 0) << out;
    // The host call takes as many samples as the PC needs to answer.
    EXPECT_TRUE(contains(out, "QSXSequence_0 (hello.py): terminated (1), channel 0, priority 0, ")) << out;
    ASSERT_EQ(image.zkhost({"seq", "exception", h}, out), 0) << out;
    EXPECT_TRUE(contains(out, "no exception")) << out;

    ASSERT_EQ(image.zkhost({"seq", "create", failing}, out), 0) << out;
    const std::string f = handle_of(out);
    EXPECT_NE(image.zkhost({"seq", "start", f, "--follow"}, out), 0) << out;
    EXPECT_TRUE(contains(out, ": error (2)")) << out;
    ASSERT_EQ(image.zkhost({"seq", "exception", f}, out), 0) << out;
    EXPECT_TRUE(contains(out, "File \"failing.py\", line 3, in MainGenerator\nValueError: boom")) << out;

    // A file name with more points: the module is named by the name up to
    // the first, by zkhost and by the image alike.
    ASSERT_EQ(image.zkhost({"seq", "create", dotted}, out), 0) << out;
    const std::string d = handle_of(out);
    ASSERT_EQ(image.zkhost({"seq", "start", d, "--follow"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "second version runs")) << out;
    EXPECT_TRUE(contains(out, ": terminated (1)")) << out;

    ASSERT_EQ(image.zkhost({"seq", "remove", h}, out), 0) << out;
    ASSERT_EQ(image.zkhost({"seq", "remove", "all"}, out), 0) << out;
    ASSERT_EQ(image.zkhost({"seq", "list"}, out), 0) << out;
    EXPECT_FALSE(contains(out, "QSXSequence_")) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
    for (const std::string &p : {hello, failing, dotted, script})
        unlink(p.c_str());
    rmdir(dir.c_str());
}

// What a sequence's cleanup prints as it is removed (its finally clause, a
// finalizer) is what `seq remove` prints: one removed by its handle while
// the model runs, and every one at `seq remove all`.
TEST(TestRuntime, SeqRemovePrintsWhatTheCleanupWrote)
{
#ifndef ZK_HAVE_TESTRUN
    GTEST_SKIP() << "this build has no test runtime";
#endif
    running_image image("seqrm");
    ASSERT_TRUE(loaded(image));
    scratch_dir dir("seqrm");
    std::string out;
    std::vector<std::string> handles;
    for (const char *tag : {"ra", "rb", "rc"}) {
        const std::string file = dir.write((std::string(tag) + ".py").c_str(),
                                           std::string("class Bye(object):\n"
                                                       "    def __del__(self):\n"
                                                       "        print 'finalized ") + tag + "'\n"
                                           "def MainGenerator():\n"
                                           "    b = Bye()\n"
                                           "    try:\n"
                                           "        while 1:\n"
                                           "            yield\n"
                                           "    finally:\n"
                                           "        print 'nul\\x00 kept'\n"
                                           "        print 'cleanup of " + tag + "'\n");
        ASSERT_EQ(image.zkhost({"seq", "create", file}, out), 0) << out;
        handles.push_back(handle_of(out));
        ASSERT_EQ(image.zkhost({"seq", "start", handles.back()}, out), 0) << out;
    }
    ASSERT_EQ(image.zkhost({"seq", "remove", handles[0]}, out), 0) << out;
    EXPECT_TRUE(contains(out, "cleanup of ra\nfinalized ra\n")) << out;
    EXPECT_TRUE(contains(out, std::string("nul\0 kept\n", 10))) << out;  // a line's bytes, a zero among them
    ASSERT_EQ(image.zkhost({"seq", "remove", "all"}, out), 0) << out;
    for (const char *line : {"cleanup of rb\nfinalized rb\n", "cleanup of rc\nfinalized rc\n"})
        EXPECT_TRUE(contains(out, line)) << out;
    EXPECT_FALSE(contains(out, "ra\n")) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// The camera's ICM_Object_Prot0_A frames of the sample log, one every 250 ms,
// played over and over (--can-log-loop with the seconds returned): on virtual
// time the sample's 3 s pass before a sequence is loaded, these still play
// while it runs (the image replays hundreds of times faster than real time,
// and a loaded machine may take seconds to load and start the sequence).
std::string long_camera_log(const std::string &dir, std::string &loop_seconds)
{
    std::ifstream in(CAMERA_SAMPLE_LOG);
    std::vector<std::string> frames;
    for (std::string line; std::getline(in, line);)
        if (contains(line, " 091##"))
            frames.push_back(line.substr(line.find(')') + 1));
    const std::string path = dir + "/camera_long.log";
    std::ofstream out(path);
    for (size_t i = 0; i < frames.size(); ++i) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "(%010zu.%06zu)", i / 4, (i % 4) * 250000);
        out << stamp << frames[i] << '\n';
    }
    loop_seconds = std::to_string(0.25 * double(frames.size()));
    return path;
}

// The camera log replayed: a sequence waits for a decoded camera signal to
// change, ramps a model parameter step by step and prints what it saw, while
// the DAQ captures the same signal.
TEST(TestRuntime, ASequenceWatchesACameraSignalAndRampsAParameter)
{
#ifndef ZK_HAVE_TESTRUN
    GTEST_SKIP() << "this build has no test runtime";
#endif
    char dir_template[] = "/tmp/zk_seq_XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string seq = write_file(
        dir, "camera.py",
        "import variable, watcherlib, stimuluslib\n"
        "sig = variable.Variable('Model Root/CAN Message Block/Signals/ICM_Object_Prot0_A/CANPKCAN_RX_Msg_9_Sgn_1')\n"
        "par = variable.Variable('Tunable Parameters/constantValue')\n"
        "def MainGenerator():\n"
        "    print 'signal at start', sig.Value\n"
        "    watch = watcherlib.Watcher('changed(s,0.5)', {'s': sig}, 2.0).Watch()\n"
        "    yield watch\n"
        "    if watch.TimeoutExpired:\n"
        "        print 'no change within 2 s, signal still', sig.Value\n"
        "    else:\n"
        "        print 'signal changed to', sig.Value\n"
        "    i = 0\n"
        "    for v in stimuluslib.Ramp(0.05, 0, 1):\n"
        "        par.Value = v\n"
        "        yield\n"
        "        print 'step', i, 'signal', sig.Value, 'parameter', par.Value\n"
        "        i += 1\n");
    std::string loop;
    const std::string log = long_camera_log(dir, loop);
    running_image image("camseq", {"--fast", "--can-log", log, "--can-log-loop", loop});
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    std::string out;
    ASSERT_EQ(image.zkhost({"seq", "load"}, out), 0) << out;
    ASSERT_EQ(image.zkhost({"seq", "create", seq}, out), 0) << out;
    const std::string h = handle_of(out);
    ASSERT_FALSE(h.empty()) << out;
    auto daq = std::async(std::launch::async, [&image] {
        std::string csv;
        const int rc = image.zkhost({"daq", "CANPKCAN_RX_Msg_9_Sgn_1", "--count", "200"}, csv);
        return std::make_pair(rc, csv);
    });
    ASSERT_EQ(image.zkhost({"seq", "start", h, "--follow"}, out), 0) << out;
    const char *in_order[] = {"signal at start", "signal changed to", "step 0 signal", "parameter 0.0", "step 9 signal",
                              ": terminated (1)"};
    size_t at = 0;
    for (const char *line : in_order) {
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
        at = found;
    }
    EXPECT_FALSE(contains(out, "step 10 ")) << out;
    const auto value_after = [&out](const char *what) {
        const size_t from = out.find(what) + std::strlen(what);
        return out.substr(from, out.find('\n', from) - from);
    };
    EXPECT_NE(value_after("signal at start "), value_after("signal changed to ")) << out;
    const auto [rc, csv] = daq.get();
    EXPECT_EQ(rc, 0) << csv;
    size_t lines = 0;
    for (char c : csv)
        lines += c == '\n';
    EXPECT_GE(lines, 200u) << csv;
    std::set<std::string> seen;
    for (size_t at = csv.find(',', csv.find('\n')); at != std::string::npos; at = csv.find(',', at + 1))
        seen.insert(csv.substr(at + 1, csv.find('\n', at) - at - 1));
    EXPECT_GE(seen.size(), 2u) << "the captured signal moves: " << csv;
    ASSERT_EQ(image.zkhost({"seq", "state", h}, out), 0) << out;
    EXPECT_TRUE(contains(out, "QSXSequence_0 (camera.py): terminated (1)")) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
    unlink(seq.c_str());
    unlink(log.c_str());
    rmdir(dir.c_str());
}

}  // namespace
