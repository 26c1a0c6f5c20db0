// zkhost as a second process against a running image: this process is the
// image (named global memory, command server, host services, a base step
// that runs service 1), zkhost finds the variables in this program's own
// symbol table and reads, writes and captures them through the command queue.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "host/cmdsrv.h"
#include "host/hsvc.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "kernel/ts.h"
#include "platform/hostlink/symbols.h"
#include "platform/hostlink/zkhost_watch.h"
#include "run_zkhost.h"
#include "support/board_test.h"
#include "support/board_up.h"

// The image's variables, found by name. simState belongs to the application
// frame; this program stands in for it when the frame is not linked.
__attribute__((weak)) int simState = 0;
double zk_watch_speed = 12.5;
int16_t zk_watch_count = 0;
float zk_watch_gain = 0;

namespace {

std::string self_path()
{
    char b[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
    return n > 0 ? std::string(b, size_t(n)) : "";
}

class ZkhostWatchTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        ASSERT_NE(board::host_memory_name(), nullptr);
        board_up({.startup_hostmem = true});  // host memory is sized by the start-up, not by the firmware
        simState = 0;
        zk_watch_count = 0;
    }
    void TearDown() override { msg_echo_set(true); }

    // One background pass and one base step of 5 ms.
    void pass()
    {
        master_cmd_server();
        board::time_advance(board::time_rate() / 200);
        step_time.mit += uint32_t(board::time_rate() / 200);
        zk_watch_count++;
        hsvc_service_flag_set(1);
        hsvc_service_interpreter(1, &step_time);
    }

    // zkhost with the image served while it runs; its exit status and output.
    int zkhost(const std::vector<std::string> &args, std::string &out)
    {
        std::vector<std::string> all{"--host-memory", board::host_memory_name(), "--image", self_path()};
        all.insert(all.end(), args.begin(), args.end());
        return run_zkhost(all, out, [this] { pass(); });
    }

    ts_timestamp step_time{0, 0};
};

TEST(ZkhostSymbols, TheImageNamesItsVariables)
{
    std::string error;
    hostlink::symbol_table t = hostlink::symbol_table::load(self_path(), error);
    ASSERT_GT(t.size(), 0u) << error;
    auto s = t.find("zk_watch_speed");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->address, board::addr(&zk_watch_speed));
    EXPECT_EQ(s->size, 8u);
    EXPECT_EQ(t.big_endian(), zk::host_is_big_endian);
    auto v = hostlink::resolve_variable(t, "zk_watch_count", error);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->width, 2u);
    EXPECT_EQ(v->type, 'i');
    EXPECT_FALSE(hostlink::resolve_variable(t, "zk_watch_speed:q7", error));
    EXPECT_FALSE(hostlink::resolve_variable(t, "no_such_variable", error));
    EXPECT_EQ(hostlink::symbol_table::load("/dev/null", error).size(), 0u);
}

TEST_F(ZkhostWatchTest, StateIsReadAndSet)
{
    std::string out;
    simState = 1;
    ASSERT_EQ(zkhost({"state"}, out), 0) << out;
    EXPECT_EQ(out, "simState: 1 (PAUSE)\n");
    ASSERT_EQ(zkhost({"state", "run"}, out), 0) << out;
    EXPECT_EQ(simState, 2);
    EXPECT_EQ(out, "simState: 2 (RUN)\n");
    EXPECT_EQ(zkhost({"state", "faster"}, out), 2) << out;
}

TEST_F(ZkhostWatchTest, WriteGoesThroughTheCommandQueue)
{
    std::string out;
    ASSERT_EQ(zkhost({"write", "zk_watch_gain:f32", "0.75"}, out), 0) << out;
    EXPECT_EQ(zk_watch_gain, 0.75f);
    EXPECT_EQ(out, "zk_watch_gain = 0.75\n");
    ASSERT_EQ(zkhost({"write", "zk_watch_speed", "-3.25"}, out), 0) << out;
    EXPECT_EQ(zk_watch_speed, -3.25);
    EXPECT_NE(zkhost({"write", "zk_watch_speed", "fast"}, out), 0);
    EXPECT_NE(out.find("is no value"), std::string::npos) << out;
}

TEST_F(ZkhostWatchTest, CaptureAddsAProgramAndPrintsTheSamples)
{
    std::string out;
    zk_watch_speed = 8.5;
    ASSERT_EQ(zkhost({"capture", "zk_watch_speed", "zk_watch_count", "--count", "4"}, out), 0) << out;
    std::vector<std::string> lines;
    for (size_t a = 0, b; (b = out.find('\n', a)) != std::string::npos; a = b + 1)
        lines.push_back(out.substr(a, b - a));
    ASSERT_EQ(lines.size(), 5u) << out;
    EXPECT_NE(lines[0].find("time [s]"), std::string::npos) << out;
    EXPECT_NE(lines[0].find("zk_watch_count"), std::string::npos) << out;
    long first = -1;
    for (size_t i = 1; i < lines.size(); i++) {
        double t = 0, speed = 0;
        long count = 0;
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "%lf %lf %ld", &t, &speed, &count), 3) << lines[i];
        EXPECT_EQ(speed, 8.5);
        if (first < 0)
            first = count;
        EXPECT_EQ(count, first + long(i) - 1);  // one sample per base step
    }
    // The tool took its program away again.
    EXPECT_EQ(hsvc_host_service->num_programs[1], 0u);
}

TEST_F(ZkhostWatchTest, CaptureOfAServiceThatNeverRanIsRefused)
{
    std::string out;
    EXPECT_EQ(zkhost({"capture", "zk_watch_speed", "--service", "9"}, out), 4) << out;
    EXPECT_NE(out.find("add refused (-4: the service has never run)"), std::string::npos) << out;
}

}  // namespace
