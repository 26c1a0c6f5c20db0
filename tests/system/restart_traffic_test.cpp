// The model stopped and run again by the host, once, twice and ten times at
// short intervals, while the camera's traffic goes on: after every restart the
// decoded camera signals change and the frame counter grows, as before it.
// (A restart writes the time base back to zero; the bus, the CAN FD module's
// log source and its statistics go on at their own pace.)
#include <unistd.h>

#include <cstdio>
#include <string>

#include "frame/cfg.h"
#include "frame/idt.h"
#include "image_boot_fixture.h"
#include "model/Aurelia_M3.h"
#include "platform/canfd_frames.h"
#include "platform/canfd_module.h"
#include "restart_traffic.h"

namespace {

void no_report(const char *, unsigned, const char *) {}

class RestartTrafficTest : public ImageBootTest {
protected:
    board::canfd_log_reader *replay = nullptr;
    board::canfd_module_state *mod = nullptr;
    std::string log_path = "/tmp/zk_sys_restart_traffic_" + std::to_string(getpid()) + ".log";

    void before_boot() override
    {
        mod = board::canfd_module_at(zk7310_slot_module_address(zk7310_cfg_block()->__cfg_io_config, 0));
        ASSERT_NE(mod, nullptr);
        // A log far longer than the run: 600 s of model time.
        restart_traffic::write_log(log_path, 600.0);
        replay = board::canfd_log_open(log_path.c_str(), no_report);
        ASSERT_NE(replay, nullptr);
        board::canfd_module_set_source(mod, board::canfd_log_source(replay));
    }
    void TearDown() override
    {
        ImageBootTest::TearDown();
        board::canfd_log_close(replay);
        std::remove(log_path.c_str());
    }
    static int32_t frame_counter() { return Aurelia_M3_B.int32[AURELIA_M3_FRAME_COUNTER_SLOT]; }
    static uint16_t lane_signal() { return CANPKCAN_RX_Msg_1_Sgn_1; }

    // The signal takes another value within one traffic period (and a step),
    // the frame counter grows within one statistics period after a frame.
    ::testing::AssertionResult traffic_flows()
    {
        using namespace restart_traffic;
        const uint16_t signal = lane_signal();
        const int32_t counter = frame_counter();
        const double from = *currentTime;
        double changed = -1.0, grew = -1.0;
        while (*currentTime - from < STATISTICS_SECONDS + PERIOD_SECONDS + 0.05 && grew < 0.0) {
            pass();
            if (changed < 0.0 && lane_signal() != signal)
                changed = *currentTime - from;
            if (grew < 0.0 && frame_counter() > counter)
                grew = *currentTime - from;
        }
        if (changed >= 0.0 && changed <= PERIOD_SECONDS + 0.01 && grew >= 0.0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "from model time " << from << " (time base " << board::tb_read() << "): signal "
               << (changed >= 0.0 ? "changed after " + std::to_string(changed) + " s" : "stayed at " + std::to_string(signal))
               << ", frame counter " << (grew >= 0.0 ? "grew" : "stayed at " + std::to_string(counter));
    }
    void restart(double stopped_for)
    {
        host_sets_state(0);
        run_for(stopped_for);
        host_sets_state(2);
    }
};

TEST_F(RestartTrafficTest, CameraTrafficIsDecodedAfterEveryRestart)
{
    run_for(30.0);  // the board has run a while: a restart writes its time base back from there
    ASSERT_TRUE(traffic_flows());
    for (int times : {1, 2, 10}) {
        for (int k = 0; k < times; ++k) {
            restart(0.05);
            ASSERT_EQ(lastSimState, 2);
            ASSERT_TRUE(traffic_flows()) << times << " restarts, restart " << k + 1;
        }
    }
}

}  // namespace
