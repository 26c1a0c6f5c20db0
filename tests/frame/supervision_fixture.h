// A board with the watchdog, the challenge-response units and the system
// controller modelled, time stamps running and a machine-check entry that
// records what the dispatch answered.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "frame/boot_fixture.h"
#include "frame/crm.h"
#include "frame/fsm.h"
#include "frame/heap.h"
#include "frame/stdsvc.h"
#include "frame/timebase.h"
#include "frame/wdg.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "kernel/ts.h"
#include "platform/crm_model.h"
#include "platform/sysctl_model.h"
#include "platform/wdg_model.h"
#include "support/board_test.h"
#include "support/board_up.h"
#include "support/msg_capture.h"

inline std::vector<captured_msg> &sup_messages = captured_msgs();
inline std::vector<int> sup_dispatch_results;
inline int sup_hook_calls;

// The machine-check entry of these tests: ask the dispatch, keep its answer.
inline void sup_machine_check_entry() { sup_dispatch_results.push_back(zk7310_mcp_int_handle()); }
inline void sup_count_hook() { sup_hook_calls++; }

class SupervisionTest : public BoardTest {
protected:
    boot_firmware_fixture fw;

    void SetUp() override
    {
        BoardTest::SetUp();
        sup_dispatch_results.clear();
        sup_hook_calls = 0;
        fw.system_pld_fw = {1, 6, 0, 0};  // new enough for every safety feature
        board_up();
    }

    // Applies the fixture (after a test changed it) and brings the board up.
    void board_up()
    {
        msg_module_clear();
        msg_capture_start();
        ::board_up({.messages = false, .host_services = false}, fw);
        board::wdg_model_install();
        board::crm_model_install();
        board::sysctl_model_install();
        board::cpu_set_entry(board::vector::machine_check, sup_machine_check_entry);
    }

    static uint64_t ticks(double seconds) { return uint64_t(std::llround(seconds * double(board::time_rate()))); }

    // Background passes `step` seconds apart for `seconds` in all; the
    // watchdog and challenge-response services and the background hooks run
    // in each. Returns the number of passes in which the supervisor failed.
    static int run(double seconds, double step = 0.001)
    {
        int failures = 0;
        uint64_t end = board::tb_read() + ticks(seconds);
        while (board::tb_read() < end) {
            board::cpu_spend(ticks(step));
            (void)zk7310_wd_service();
            if (zk7310_crm_service() == CRM_SUPERVISOR_FAILED)
                failures++;
            hblib_background_hook_process();
        }
        return failures;
    }

    static bool message_seen(int number)
    {
        for (const captured_msg &m : sup_messages)
            if (m.number == number)
                return true;
        return false;
    }
    static std::string message_text(int number)
    {
        for (const captured_msg &m : sup_messages)
            if (m.number == number)
                return m.text;
        return {};
    }
};
