// The whole image booted in this process, for the system tests: boot
// firmware, device models, processor start-up, board initialisation, the
// generated model and the frame's start-up, then background passes on virtual
// time. The host is the PC tool's command client on the same global memory.
#pragma once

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
#include "pctools/command_client.h"
#include "pctools/hsvc_program_builder.h"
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
        zkcan_objects_forget();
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
        before_boot();
        board::board_devices_install();
        zk7310_go_startup();
        image_model_bind();
        ymi_main_startup();
        ASSERT_TRUE(client.ready()) << client.problem();
    }
    // What a test's host does between the boot firmware and the start-up.
    virtual void before_boot() {}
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

}  // namespace
