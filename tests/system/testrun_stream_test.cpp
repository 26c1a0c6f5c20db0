// Recorded data replayed into a sequence's variable: zkhost streams a CSV
// file to the sequence's data stream while another zkhost starts it.
#include <gtest/gtest.h>

#include "image_process.h"
#include "testrun_image.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

using namespace image_process;

// Both tests run a real image process and drive it from separate zkhost processes, judging them by
// exit status and printed text. Commands that run to their end go through image.zkhost, which
// leaves their text in `out`. A streamer has to stay alive while the test does other things, so it
// is launched with start, watched through its log and collected with wait_for. The order is the
// same in both: image running, description loaded, sequence created, and its handle cut from the
// output for the stream to attach to. The first test then starts its sequences to consume the
// data, while the second leaves its sequence unstarted so that both streams stay open.
TEST(TestRuntime, ZkhostStreamsAFileThatASequenceReplays)
{
#ifndef ZK_HAVE_TESTRUN
    // GTEST_SKIP returns from the test, so the code below is still compiled in such a build but
    // does not run.
    GTEST_SKIP() << "this build has no test runtime";
#endif
    // mkdtemp writes the chosen name over the Xs, so this must be a writable array and not a
    // pointer to a literal.
    char dir_template[] = "/tmp/zk_stream_XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    // The image's own description: the runtime refuses one it cannot read.
    const std::string zud = std::string(AURELIA_M3_PATH) + ".zud", data = dir + "/rec.csv", seq = dir + "/replay.py";
    {
        // The inner scope closes the stream, which puts the rows on disk before zkhost opens the
        // file.
        std::ofstream csv(data);
        // The columns are matched by name, not position: `other` comes first and is not in the
        // map. Row 3 is "-3,0.015,30", of which the sequence should see only 30, at time 0.015.
        csv << "other,t,u\n";
        for (int i = 0; i < 12; ++i)
            csv << -i << "," << i * 0.005 << "," << i * 10 << "\n";
    }
    // The stream's map, then the sequence that replays it.
    const std::string map = "import datastream, variable\n"
                            "v = variable._DynamicVariable('replayed')\n"
                            "m = datastream.CreateVariableMap('t')\n"
                            "m.AddVariable('u', v)\n"
                            "s = datastream.MatFile('rec.mat', m)\n";
    std::ofstream(seq) << map << "def MainGenerator():\n"
                          "    for _ in s.Replay():\n"
                          "        print 'value', v.Value\n"
                          "        yield\n";
    running_image image("stream");
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    std::string out;
    ASSERT_EQ(image.zkhost({"seq", "load", "--zud", zud}, out), 0) << out;
    ASSERT_EQ(image.zkhost({"seq", "create", seq}, out), 0) << out;
    const size_t at = out.find("sequence 0x");
    ASSERT_NE(at, std::string::npos) << out;
    // "sequence " is 9 characters long, so the handle begins at its "0x" and takes 10 characters:
    // the prefix and eight digits.
    const std::string h = out.substr(at + 9, 10);

    const std::string log = dir + "/stream.txt";
    // Its "streaming" line to a full disk: the stream is not started, the
    // command fails saying why, and the next stream is served as usual.
    const std::string full = std::string("exec ") + ZKHOST_PATH + " --host-memory " + image.name + " --image " +
                             AURELIA_M3_PATH + " stream " + h + " --file " + data + " >/dev/full 2>" + log;
    // Writes to /dev/full fail for lack of space, while stderr still goes to the log, where the
    // reason can be read. With exec, zkhost takes the shell's place, so the status awaited is its
    // own.
    EXPECT_EQ(wait_for(start("/bin/sh", {"-c", full}, dir + "/sh.txt")), 4) << read_file(log);
    EXPECT_TRUE(contains(read_file(log), "No space left on device")) << read_file(log);
    const pid_t streamer = start(ZKHOST_PATH, {"--host-memory", image.name, "--image", AURELIA_M3_PATH, "stream", h,
                                               "--file", data},
                                 log);
    log_holds(log, "streaming", 10);
    // One value per data set: `t` is the time axis and `other` is left out, so only `u` counts.
    ASSERT_TRUE(contains(read_file(log), "streaming " + data + ": 12 data sets of 1 values in 12 packets to t"))
        << read_file(log);
    // The sequence is started only after the log has shown the stream, so the replay finds its
    // data on the way.
    ASSERT_EQ(image.zkhost({"seq", "start", h, "--follow"}, out), 0) << out;
    size_t from = 0;
    for (int i = 0; i < 12; ++i) {
        const std::string line = "value " + std::to_string(i * 10) + ".0\n";
        const size_t found = out.find(line, from);
        ASSERT_NE(found, std::string::npos) << line << out;
        // The search resumes at the line just found, not after it. That is enough to prove the
        // order, because each expected line differs from the one before: "value 10.0" cannot match
        // at "value 0.0".
        from = found;
    }
    EXPECT_TRUE(contains(out, ": terminated (1)")) << out;
    EXPECT_EQ(wait_for(streamer, 30), 0) << read_file(log);
    EXPECT_TRUE(contains(read_file(log), "stopped by the target after 12 packets")) << read_file(log);
    // A replay the sequence ends before its data did not take the stream
    // whole: the streamer says so and fails.
    std::ofstream(seq) << map << "def MainGenerator():\n"
                          "    for i, _ in enumerate(s.Replay()):\n"
                          "        if i == 2:\n"
                          "            break\n"
                          "        yield\n";
    // The script was rewritten under the same path, so it has to be created again and gets a
    // handle of its own. It yields for data sets 0 and 1 and leaves the loop on the third.
    ASSERT_EQ(image.zkhost({"seq", "create", seq}, out), 0) << out;
    const std::string early = handle_of(out);
    const std::string longer = dir + "/longer.csv";  // more packets than the stream's pipe holds ahead
    {
        std::ofstream csv(longer);
        csv << "u,t\n";
        for (int i = 0; i < 200000; ++i)
            csv << i << "," << i * 0.005 << "\n";
    }
    const pid_t short_of = start(ZKHOST_PATH, {"--host-memory", image.name, "--image", AURELIA_M3_PATH, "stream",
                                               early, "--file", longer},
                                 log + ".2");
    ASSERT_TRUE(log_holds(log + ".2", "streaming", 10)) << read_file(log + ".2");
    ASSERT_EQ(image.zkhost({"seq", "start", early, "--follow"}, out), 0) << out;
    EXPECT_EQ(wait_for(short_of, 30), 4) << read_file(log + ".2");
    EXPECT_TRUE(contains(read_file(log + ".2"), "packets: the replay ended before its data")) << read_file(log + ".2");
    ASSERT_EQ(image.zkhost({"seq", "remove", "all"}, out), 0) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
    for (const std::string &p : {data, longer, seq, log, log + ".2", dir + "/sh.txt"})
        unlink(p.c_str());
    rmdir(dir.c_str());
}

// Streams and `seq` commands share the runtime's Global Control pipe: each
// takes the pipe's turn for its call and its answer, and never gets another's.
TEST(TestRuntime, TwoStreamsAndSeqCommandsAtOnceEachGetTheirOwnAnswers)
{
#ifndef ZK_HAVE_TESTRUN
    GTEST_SKIP() << "this build has no test runtime";
#endif
    scratch_dir dir("streams");
    // The two files differ in column names and in length, 12 rows against 7, so an answer
    // delivered to the wrong streamer shows in its report.
    std::string first = "t,u\n", second = "s,w\n";
    for (int i = 0; i < 12; ++i)
        first += std::to_string(i * 0.005) + "," + std::to_string(i) + "\n";
    for (int i = 0; i < 7; ++i)
        second += std::to_string(i * 0.005) + "," + std::to_string(-i) + "\n";
    const std::string a = dir.write("a.csv", first), b = dir.write("b.csv", second);
    const std::string seq = dir.write("two.py", "import datastream, variable\n"
                                                "m = datastream.CreateVariableMap('t')\n"
                                                "m.AddVariable('u', variable._DynamicVariable('first'))\n"
                                                "n = datastream.CreateVariableMap('s')\n"
                                                "n.AddVariable('w', variable._DynamicVariable('second'))\n"
                                                "s0 = datastream.MatFile('a.mat', m)\n"
                                                "s1 = datastream.MatFile('b.mat', n)\n"
                                                "def MainGenerator():\n"
                                                "    yield\n");
    running_image image("two_streams");
    ASSERT_TRUE(loaded(image));
    std::string out;
    ASSERT_EQ(image.zkhost({"seq", "create", seq}, out), 0) << out;
    const std::string h = handle_of(out);
    const std::vector<std::string> at = {"--host-memory", image.name, "--image", AURELIA_M3_PATH};
    // `args` is taken by value, so the connection options go in front of a private copy. The
    // process is only launched here; the caller must wait for the pid.
    auto zkhost = [&](std::vector<std::string> args, const std::string &log) {
        args.insert(args.begin(), at.begin(), at.end());
        return start(ZKHOST_PATH, args, log);
    };
    const std::string logs[] = {dir.path + "/0.txt", dir.path + "/1.txt", dir.path + "/state.txt",
                                dir.path + "/dynvars.txt"};
    dir.files.insert(dir.files.end(), std::begin(logs), std::end(logs));
    // How the four processes interleave is up to the scheduler, so one round proves little and the
    // race is run many times.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        // All four are launched before any is waited for, so that their calls can overlap. The
        // index picks the data stream: 0 is the one mapped to `t`, 1 the one mapped to `s`.
        const pid_t s0 = zkhost({"stream", h, "--index", "0", "--file", a}, logs[0]);
        const pid_t s1 = zkhost({"stream", h, "--index", "1", "--file", b}, logs[1]);
        const pid_t state = zkhost({"seq", "state", h}, logs[2]);
        const pid_t dynvars = zkhost({"seq", "dynvars"}, logs[3]);
        EXPECT_EQ(wait_for(state), 0) << read_file(logs[2]);
        EXPECT_EQ(wait_for(dynvars), 0) << read_file(logs[3]);
        // EXPECT, not ASSERT: a failed round must still go on to end and collect both streamers.
        // Waiting for this line also keeps the signal from arriving before the stream is set up.
        EXPECT_TRUE(log_holds(logs[0], "streaming", 10)) << read_file(logs[0]);
        EXPECT_TRUE(log_holds(logs[1], "streaming", 10)) << read_file(logs[1]);
        // Ended before the replay stopped: the replay did not get its data.
        kill(s0, SIGTERM);
        kill(s1, SIGTERM);
        // Status 4 is an ordinary exit: zkhost catches the signal and reports the interruption
        // itself.
        EXPECT_EQ(wait_for(s0), 4) << read_file(logs[0]);
        EXPECT_EQ(wait_for(s1), 4) << read_file(logs[1]);
        for (int i : {0, 1})
            EXPECT_TRUE(contains(read_file(logs[i]), "zkhost stream: interrupted before the target stopped the replay"))
                << read_file(logs[i]);
        // Each answer is the one its own call asked for.
        EXPECT_TRUE(contains(read_file(logs[0]), "streaming " + a + ": 12 data sets of 1 values in 12 packets to t"))
            << read_file(logs[0]);
        EXPECT_TRUE(contains(read_file(logs[1]), "streaming " + b + ": 7 data sets of 1 values in 7 packets to s"))
            << read_file(logs[1]);
        // The sequence was never started, and streaming to it must not change that, so it is still
        // new in every round.
        EXPECT_TRUE(contains(read_file(logs[2]), "(two.py): new (0)")) << read_file(logs[2]);
        const std::string vars = read_file(logs[3]);
        EXPECT_TRUE(contains(vars, "first") && contains(vars, "second")) << vars;
        // Stops at the first bad round, whose logs the next one would reuse; the trace gives its
        // number.
        if (HasFailure())
            break;
    }
    ASSERT_EQ(image.zkhost({"seq", "remove", "all"}, out), 0) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

}  // namespace
