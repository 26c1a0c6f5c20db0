// The whole image booted in this process: boot firmware, device models,
// processor start-up, board initialisation, the generated model and the
// frame's start-up, then background passes on virtual time. The host is the
// PC tool's command client on the same global memory.
#include <gtest/gtest.h>

#include <cstring>

#include "app/image.h"
#include "can/ip_tp1.h"
#include "can/zk8615.h"
#include "can/zkcanfd7310.h"
#include "can/zkcanhw.h"
#include "can/zkcanpn.h"
#include "can/zkcanprint.h"
#include "can/zkmcr.h"
#include "frame/appframe.h"
#include "frame/board_init.h"
#include "frame/boot_fixture.h"
#include "frame/fpexc.h"
#include "frame/heap.h"
#include "frame/intc.h"
#include "host/msg.h"
#include "model/canpk/canpk.h"
#include "platform/board_devices.h"
#include "platform/cpu.h"
#include "platform/hostlink/command_client.h"
#include "platform/hostlink/hsvc_program_builder.h"
#include "start/entry.h"
#include "start/startup.h"
#include "support/board_test.h"

namespace {

struct image_halted {};
[[noreturn]] void throw_halt(const char *) { throw image_halted{}; }
bool end_exit_loop() { return true; }

class ImageBootTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        msg_module_clear();
        msg_echo_set(false);
        ymi_frame_forget();
        zk7310_board_init_forget();
        ppc_exception_state_reset();
        zk7310_links_reset();
        zk7310_intc_reset_state();
        // The CAN objects the last boot made went with its memory.
        zkmcr_forget();
        ZkCanBoard_forget();
        ZkCanCh_forget();
        ZkCanHw_forget();
        ZkCanPn_forget();
        zkcan_print_reset();
        ip_tp1_forget();
        zkcanfd7310_forget();
        zk8615_forget();
        CANPK_forget();
        zk7310_halt_hook_set(throw_halt);
        zk7310_exit_pass_hook_set(end_exit_loop);

        boot_firmware_fixture fw;
        fw.apply();
        board::board_devices_install();
        zk7310_go_startup();
        image_model_bind();
        ymi_main_startup();
        ASSERT_TRUE(client.ready()) << client.problem();
    }
    void TearDown() override
    {
        zk7310_halt_hook_set(nullptr);
        zk7310_exit_pass_hook_set(nullptr);
    }

    // One pass and up to 1 ms of idling, as the image's loop does.
    static void pass()
    {
        ymi_background_pass();
        board::cpu_idle(board::time_rate() / 1000);
    }
    static void run_for(double seconds)
    {
        const uint64_t passes = static_cast<uint64_t>(seconds * 1000.0 + 0.5);
        for (uint64_t i = 0; i < passes; i++)
            pass();
    }
    std::vector<int> frame_messages()
    {
        std::vector<int> out;
        msg_buffer_entry *e = nullptr;
        while (msg_buffer_get_next_entry(&e) > 0) {
            if (msg_header_module(e->header) == MSG_SM_FRAME)
                out.push_back(static_cast<int>(e->msg_no.get()));
            msg_buffer_quit_next_entry();
        }
        return out;
    }
    // The host writes simState by its address, as the PC tool does.
    void host_sets_state(int32_t state)
    {
        ASSERT_TRUE(client.execute({hostlink::cmd_layout::WRITE_ADR32, 0, board::addr(const_cast<int32_t *>(&simState)),
                                    0, static_cast<uint32_t>(state)},
                                   pass))
            << client.problem();
        pass();
    }

    hostlink::link view{board::unchecked(board::GLOBAL_BASE), board::GLOBAL_SIZE, true};
    hostlink::command_client client{view};
};

TEST_F(ImageBootTest, RunsTwoHundredBaseStepsPerSecond)
{
    EXPECT_EQ(frame_messages(), (std::vector<int>{720, 721, 700}));
    EXPECT_EQ(uint32_t(zk7310_cfg_section->__cfg_appl_state), uint32_t{ZK7310_APPL_INIT_DONE});
    run_for(1.0);
    EXPECT_DOUBLE_EQ(*pYmi_TIMERA_TCnt, 200.0);
    EXPECT_DOUBLE_EQ(*currentTime, 1.0);
    EXPECT_EQ(*pYmi_TIMERA_OCnt, 0);
    EXPECT_EQ(lastSimState, 2);
}

TEST_F(ImageBootTest, HostPausesStopsAndRestarts)
{
    run_for(0.1);
    frame_messages();
    host_sets_state(1);
    EXPECT_EQ(frame_messages(), (std::vector<int>{701}));
    const double paused = *currentTime;
    run_for(0.05);
    EXPECT_DOUBLE_EQ(*currentTime, paused);

    host_sets_state(2);
    EXPECT_EQ(frame_messages(), (std::vector<int>{723, 700}));
    run_for(0.05);
    EXPECT_GT(*currentTime, paused);

    host_sets_state(0);
    EXPECT_EQ(frame_messages(), (std::vector<int>{702}));
    host_sets_state(2);
    EXPECT_EQ(frame_messages(), (std::vector<int>{723, 700}));
    run_for(0.1);
    EXPECT_NEAR(*currentTime, 0.1, 0.0051) << "a restart begins the model at time 0";
}

TEST_F(ImageBootTest, CapturesTheModelTimeInEveryStep)
{
    // A ring buffer of 64 samples of the model time, with time stamps.
    hostlink::hsvc_program_builder b(hostlink::hsvc_buffer::ring);
    b.capture({hostlink::hsvc_var::direct(8, board::addr(currentTime))}, true);
    const uint32_t bytes = 64 * b.sample_bytes();
    const uint32_t host = *client.host_memory_start();
    b.descriptor().start = host;
    b.descriptor().end = host + bytes;
    const std::vector<uint8_t> program = b.build();
    const uint32_t scratch = host + bytes;
    auto answer = client.add_program(1, program, scratch, 3, pass);
    ASSERT_TRUE(answer.has_value()) << client.problem();
    ASSERT_GE(answer->code, 0);

    run_for(0.1);
    // The buffer holds model times in steps of 5 ms (written before the
    // update of their step).
    uint8_t sample[8];
    const uint32_t sample_bytes = b.sample_bytes();
    double previous = -1.0;
    unsigned seen = 0;
    for (uint32_t at = host; at + sample_bytes <= host + bytes && seen < 10; at += sample_bytes) {
        ASSERT_TRUE(client.read_bytes(at + sample_bytes - 8, sample, 8));
        const uint64_t bits = hostlink::hsvc_be64(sample);  // big-endian, as on the board
        double t;
        std::memcpy(&t, &bits, 8);
        if (previous >= 0.0) {
            EXPECT_NEAR(t - previous, 0.005, 1e-9);
        }
        previous = t;
        seen++;
    }
    EXPECT_EQ(seen, 10u);
}

}  // namespace
