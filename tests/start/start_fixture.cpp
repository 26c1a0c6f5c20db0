/*
 * Puts the board into a known state for each start-up test and clears the hooks afterwards. SetUp
 * resets the platform first, then message capture, processor state, hooks and counters. A test
 * calls boot itself, after it has adjusted the firmware values.
 */
#include "start_fixture.h"

#include "frame/fpexc.h"
#include "frame/heap.h"
#include "frame/intc.h"
#include "frame/vectors.h"
#include "start/entry.h"
#include "start/runtime.h"
#include "start/startup.h"

#include "host/msg.h"

std::vector<captured_msg> &start_msgs = captured_msgs();

namespace {
// A halt must not return to the caller, so it leaves by an exception that EXPECT_BOARD_HALT
// catches.
[[noreturn]] void throw_halt(const char *why) { throw board_halted{why}; }

}  // namespace

void StartTest::SetUp()
{
    BoardTest::SetUp();
    msg_module_clear();
    msg_echo_set(false);
    msg_capture_start();
    ppc_exception_state_reset();
    zk7310_links_reset();
    zk7310_halt_hook_set(throw_halt);
    zk7310_progress_hook_set(nullptr);
    zk7310_stack_pointer_set(0);
    ppc_text_section_set(0, 0);
    zk7310_intc_reset_state();
    zk7310_last_int_vector = 0;
    zk7310_spr_iabr = 0;
    zk7310_spr_hid0 = 0;
    zk7310_dcache_flush_count = 0;
    ppc_cache_clear_count = 0;
    zk7310_stack_ctrl_overflow = 0;
}

void StartTest::TearDown()
{
    zk7310_halt_hook_set(nullptr);
    zk7310_progress_hook_set(nullptr);
    zk7310_stack_pointer_set(0);
    ppc_text_section_set(0, 0);
    zk7310_links_reset();
}

void StartTest::boot(boot_firmware_fixture fw)
{
    fw.apply();
    zkmem_init();
    zk7310_vector_tables_init(default_int_handler);
    zk7310_entries_install();
}
