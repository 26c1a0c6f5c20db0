// Aurelia_M3 replaying camera traffic from a log made here, looped so that it
// never runs out (on virtual time a slow or busy machine lets the board's time
// run far while zkhost starts, stopped or not), stopped and run again by zkhost
// once, twice and ten times at short intervals, on virtual time and in real
// time: after every restart a capture of one traffic period (and a little)
// sees the decoded camera signal change.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "image_process.h"
#include "restart_traffic.h"

namespace {

using namespace image_process;

// The values of the lane message's signal 1 in a capture of one traffic
// period and ten steps.
std::set<double> lane_values(const running_image &image, std::string &out)
{
    const int steps = int(restart_traffic::PERIOD_SECONDS / 0.005) + 10;
    std::set<double> values;
    if (image.zkhost({"capture", "CANPKCAN_RX_Msg_1_Sgn_1", "--count", std::to_string(steps)}, out) != 0)
        return values;
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);  // heading
    double t = 0.0, v = 0.0;
    while (lines >> t >> v)
        values.insert(v);
    return values;
}

void restarts_keep_the_traffic(const char *what, std::vector<std::string> options)
{
    constexpr double log_seconds = 60.0;
    const std::string log = "/tmp/" + unique_name(what) + ".log";
    struct removed {
        const std::string &path;
        ~removed() { unlink(path.c_str()); }
    } removed_at_end{log};
    restart_traffic::write_log(log, log_seconds);
    options.insert(options.end(), {"--can-log", log, "--can-log-loop", std::to_string(int(log_seconds))});
    running_image image(what, options);
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    std::string out;
    ASSERT_GE(lane_values(image, out).size(), 2u) << "before any restart\n" << out;
    for (int times : {1, 2, 10}) {
        for (int k = 0; k < times; ++k) {
            ASSERT_EQ(image.zkhost({"state", "stop"}, out), 0) << out;
            ASSERT_EQ(image.zkhost({"state", "run"}, out), 0) << out;
            ASSERT_TRUE(contains(out, "simState: 2 (RUN)")) << out;
            const std::set<double> seen = lane_values(image, out);
            if (contains(read_file(image.log), "Task Overrun: Program cannot be executed in real-time."))
                GTEST_SKIP() << "NOT CHECKED: this machine did not keep the image in real time (the test on "
                                "virtual time checks the same restarts):\n"
                             << read_file(image.log);
            ASSERT_GE(seen.size(), 2u) << times << " restarts, restart " << k + 1 << ": the signal stood still\n"
                                       << out;
        }
    }
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

TEST(ImageRestart, CameraTrafficIsDecodedAfterEveryRestartOnVirtualTime)
{
    restarts_keep_the_traffic("restart_fast", {"--fast"});
}

TEST(ImageRestart, CameraTrafficIsDecodedAfterEveryRestartInRealTime)
{
#ifdef ZK_EMULATOR
    GTEST_SKIP() << "an emulator on a loaded machine cannot keep the base step";
#endif
    restarts_keep_the_traffic("restart_realtime", {});
}

}  // namespace
