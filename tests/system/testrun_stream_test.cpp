// Recorded data replayed into a sequence's variable: zkhost streams a CSV
// file to the sequence's data stream while another zkhost starts it.
#include <gtest/gtest.h>

#include "image_process.h"

#include <unistd.h>

#include <fstream>
#include <string>

namespace {

using namespace image_process;

TEST(TestRuntime, ZkhostStreamsAFileThatASequenceReplays)
{
#ifndef ZK_HAVE_TESTRUN
    GTEST_SKIP() << "this build has no test runtime";
#endif
    char dir_template[] = "/tmp/zk_stream_XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    // The image's own description: the runtime refuses one it cannot read.
    const std::string zud = std::string(AURELIA_M3_PATH) + ".zud", data = dir + "/rec.csv", seq = dir + "/replay.py";
    {
        std::ofstream csv(data);
        csv << "other,t,u\n";
        for (int i = 0; i < 12; ++i)
            csv << -i << "," << i * 0.005 << "," << i * 10 << "\n";
    }
    std::ofstream(seq) << "import datastream, variable\n"
                          "v = variable._DynamicVariable('replayed')\n"
                          "m = datastream.CreateVariableMap('t')\n"
                          "m.AddVariable('u', v)\n"
                          "s = datastream.MatFile('rec.mat', m)\n"
                          "def MainGenerator():\n"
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
    const std::string h = out.substr(at + 9, 10);

    const std::string log = dir + "/stream.txt";
    // Its "streaming" line to a full disk: the stream is not started, the
    // command fails saying why, and the next stream is served as usual.
    const std::string full = std::string("exec ") + ZKHOST_PATH + " --host-memory " + image.name + " --image " +
                             AURELIA_M3_PATH + " stream " + h + " --file " + data + " >/dev/full 2>" + log;
    EXPECT_EQ(wait_for(start("/bin/sh", {"-c", full}, dir + "/sh.txt")), 4) << read_file(log);
    EXPECT_TRUE(contains(read_file(log), "No space left on device")) << read_file(log);
    const pid_t streamer = start(ZKHOST_PATH, {"--host-memory", image.name, "--image", AURELIA_M3_PATH, "stream", h,
                                               "--file", data},
                                 log);
    log_holds(log, "streaming", 10);
    ASSERT_TRUE(contains(read_file(log), "streaming " + data + ": 12 data sets of 1 values in 12 packets to t"))
        << read_file(log);
    ASSERT_EQ(image.zkhost({"seq", "start", h, "--follow"}, out), 0) << out;
    size_t from = 0;
    for (int i = 0; i < 12; ++i) {
        const std::string line = "value " + std::to_string(i * 10) + ".0\n";
        const size_t found = out.find(line, from);
        ASSERT_NE(found, std::string::npos) << line << out;
        from = found;
    }
    EXPECT_TRUE(contains(out, ": terminated (1)")) << out;
    EXPECT_EQ(wait_for(streamer, 30), 0) << read_file(log);
    EXPECT_TRUE(contains(read_file(log), "stopped by the target after 12 packets")) << read_file(log);
    ASSERT_EQ(image.zkhost({"seq", "remove", "all"}, out), 0) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
    for (const std::string &p : {data, seq, log, dir + "/sh.txt"})
        unlink(p.c_str());
    rmdir(dir.c_str());
}

}  // namespace
