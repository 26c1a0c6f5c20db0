// External, decrementer and system-management entries; the fatal path;
// the machine check.
#include <cstring>
#include <vector>

#include "frame/cfg.h"
#include "frame/intc.h"
#include "frame/sysctl.h"
#include "frame/timebase.h"
#include "platform/intc_model.h"
#include "platform/sysctl_model.h"
#include "start/entry.h"
#include "start/startup.h"
#include "start_fixture.h"

namespace {

std::vector<uint32_t> calls;  // zk7310_last_int_vector at each handler call

// Notes the vector number while the handler runs, so a call made for the wrong line shows up as a
// wrong value and not merely as a wrong count.
void record() { calls.push_back(zk7310_last_int_vector); }

// Handlers are plain functions without a context argument, so they report through the file-level
// log. It outlives a test and must be emptied before each one. Tests that boot more than once have
// to clear it again themselves if they look at its size.
class EntryTest : public StartTest {
protected:
    void SetUp() override
    {
        StartTest::SetUp();
        calls.clear();
    }
    zk7310_cfg *cfg() { return zk7310_cfg_block(); }
};

// ---- external interrupt ----

TEST_F(EntryTest, LowestPendingUnmaskedLineFirstEachAcknowledged)
{
    boot();
    for (unsigned line : {5u, 7u, 9u}) {
        zk7310_set_interrupt_vector(line, record, 0);
        board::intc_raise(line);
    }
    zk7310_enable_hardware_int(7);
    zk7310_enable_hardware_int(5);  // 9 stays masked
    // Setting EE delivers what is pending inside this call, so the results can be checked on the
    // next line without any waiting.
    board::msr_write(board::msr_read() | board::MSR_EE);

    EXPECT_EQ(calls, (std::vector<uint32_t>{5, 7}));
    EXPECT_EQ(board::intc_model_ack_count(5), 1u);
    EXPECT_EQ(board::intc_model_ack_count(7), 1u);
    EXPECT_EQ(board::intc_model_ack_count(9), 0u);
    EXPECT_EQ(board::intc_model_flags(), 1u << 8);  // line 9 still pending
}

TEST_F(EntryTest, LineBeyondTheTableIsAcknowledgedAsSpurious)
{
    boot();
    zk7310_enable_hardware_int(32);
    board::intc_raise(32);
    board::msr_write(board::msr_read() | board::MSR_EE);  // no handler, no fatal exit
    EXPECT_EQ(board::intc_model_ack_count(32), 1u);
    EXPECT_EQ(board::intc_model_flags(), 0u);
    EXPECT_EQ(cfg()->__cfg_except_flag, 0u);
}

TEST_F(EntryTest, NothingPendingReturnsAtOnce)
{
    boot();
    // Called directly, because with no line raised, setting EE would not lead into the entry. It
    // has to cope with an empty pending set: no handler call and no exception code.
    ext_int();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(cfg()->__cfg_except_flag, 0u);
}

TEST_F(EntryTest, LineWithoutHandlerIsFatalCodeFour)
{
    boot();
    zk7310_enable_hardware_int(6);
    board::intc_raise(6);
    // The macro takes the expression and the expected exit code, and the test goes on after the
    // exit, so the configuration block can still be inspected.
    EXPECT_BOARD_EXIT(board::msr_write(board::msr_read() | board::MSR_EE), 1);
    EXPECT_EQ(cfg()->__cfg_except_flag, ZK7310_EXC_EXT_NO_HANDLER);
    // The acknowledge is counted although the entry never returns, so it has to come before the
    // fatal exit.
    EXPECT_EQ(board::intc_model_ack_count(6), 1u);
}

TEST_F(EntryTest, OlderGenerationUsesSixteenBitRegisters)
{
    boot_firmware_fixture fw;
    // The revision goes into the firmware fixture before boot, since the start-up code receives it
    // from there.
    fw.revision = 19;
    boot(fw);
    zk7310_set_interrupt_vector(12, record, 1);
    zk7310_enable_hardware_int(12);
    board::intc_raise(12);
    board::msr_write(board::msr_read() | board::MSR_EE);
    EXPECT_EQ(calls, (std::vector<uint32_t>{12}));
    EXPECT_EQ(board::intc_model_ack_count(12), 1u);
}

int host_resets;
void host_reset() { host_resets++; }

TEST_F(EntryTest, LineThreeIsTheHostResetWhenTheFirmwareSaysSo)
{
    // Both targets are installed in each pass, so the one that stays uncalled proves the choice.
    // With subint 1 the line goes to host_reset and the vector table is bypassed; with 0 it is an
    // ordinary line.
    for (uint32_t subint : {1u, 0u}) {
        boot_firmware_fixture fw;
        fw.host_subint = subint;
        boot(fw);
        // Booting does not empty the log, and the second pass would otherwise start with whatever
        // the first one left.
        calls.clear();
        host_resets = 0;
        zk7310_links.host_reset = host_reset;
        zk7310_set_interrupt_vector(3, record, 1);
        zk7310_enable_hardware_int(3);
        board::intc_raise(3);
        board::msr_write(board::msr_read() | board::MSR_EE);
        // Interrupts go off again so that the next pass can boot, install its handlers and raise
        // the line before anything is delivered.
        board::msr_write(board::msr_read() & ~board::MSR_EE);
        EXPECT_EQ(host_resets, subint == 1 ? 1 : 0) << subint;
        EXPECT_EQ(calls.size(), subint == 1 ? 0u : 1u) << subint;
        EXPECT_EQ(board::intc_model_ack_count(3), 1u);
    }
}

// A handler that changes the FPSCR and enables interrupts: the full save
// gives the interrupted code its FPSCR back, the short path does not; both
// return with interrupts off inside the entry.
void fp_handler()
{
    board::fpscr_write(0x12345678);
    board::msr_write(board::msr_read() | board::MSR_EE);
}

TEST_F(EntryTest, FullSaveKeepsTheFloatingPointStatus)
{
    for (uint32_t save : {1u, 0u}) {
        boot();
        // Holds the interrupt back until the FPSCR value, the handler and the mask are in place;
        // the previous pass ended by setting EE.
        board::msr_write(board::msr_read() & ~board::MSR_EE);
        board::fpscr_write(0xF8);
        // The last argument chooses the path: 1 is the full save, after which 0xF8 must be back,
        // and 0 the short path, where the handler's 0x12345678 is left standing.
        zk7310_set_interrupt_vector(5, fp_handler, save);
        zk7310_enable_hardware_int(5);
        board::intc_raise(5);
        board::msr_write(board::msr_read() | board::MSR_EE);
        EXPECT_EQ(board::fpscr_read(), save ? 0xF8u : 0x12345678u) << save;
    }
}

// ---- decrementer ----

TEST_F(EntryTest, DecrementerReloadKeepsThePhaseWithALateEntry)
{
    boot();
    zk7310_dec_period_reg = 49998;  // 49,999 ticks
    ZK7310_Dec_Int_Enable_Flag = 1;
    zk7310_set_interrupt_vector(0, record, 1);
    board::dec_write(10);
    board::time_advance(40);  // entered 30 ticks late
    ASSERT_EQ(board::dec_read(), -30);
    board::msr_write(board::msr_read() | board::MSR_EE);
    // The period is added to the late count and does not replace it: -30 + 49,999 = 49,969.
    // Writing a plain 49,998 instead would push the following interrupts 30 ticks later.
    EXPECT_EQ(board::dec_read(), 49969);
    EXPECT_EQ(calls, (std::vector<uint32_t>{0}));
}

TEST_F(EntryTest, MissedPeriodsAreTakenAtOnceAndThePhaseStays)
{
    boot();
    zk7310_dec_period_reg = 999;  // 1000 ticks
    ZK7310_Dec_Int_Enable_Flag = 1;
    zk7310_set_interrupt_vector(0, record, 0);
    const uint64_t t0 = board::tb_read();
    board::dec_write(0);         // due at t0 + 1, then every 1000 ticks
    board::time_advance(2500);   // two more periods missed
    // The decrementer stands at -2500 here. Adding 1000 gives -1500, then -500, then 500, and the
    // handler runs once per addition, which makes three calls in this one entry.
    board::msr_write(board::msr_read() | board::MSR_EE);
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_EQ(board::dec_read(), 500);  // next one at t0 + 3001
    // This brings the count down to 0, which is not yet due: the interrupt comes when the
    // decrementer turns negative, one tick later.
    board::time_advance(500);
    EXPECT_EQ(calls.size(), 3u);
    board::cpu_spend(1);
    EXPECT_EQ(calls.size(), 4u);
    // 2500 + 500 + 1 ticks after t0, which is the original grid of t0 + 1 plus three whole
    // periods, so lateness has not accumulated.
    EXPECT_EQ(board::tb_read(), t0 + 3001);
}

TEST_F(EntryTest, DisabledDecrementerIsReloadedWithoutHandler)
{
    boot();
    zk7310_dec_period_reg = 49998;
    ZK7310_Dec_Int_Enable_Flag = 0;
    zk7310_set_interrupt_vector(0, record, 1);
    board::dec_write(0);
    board::time_advance(30);
    board::msr_write(board::msr_read() | board::MSR_EE);
    // The reload must not depend on the enable flag: -30 + 49,999, the same sum as with the
    // handler enabled. Otherwise the phase would be lost while the handler is switched off.
    EXPECT_EQ(board::dec_read(), 49969);
    EXPECT_TRUE(calls.empty());
}

// ---- system-management interrupt ----

TEST_F(EntryTest, SmiDecodesTheSelectedLineAndAcknowledgesIt)
{
    // The line is selected by zk7310_set_smi_vector and enabled by zk7310_enable_smi;
    // zk7310_enable_hardware_int plays no part. Each pass boots anew and ends with EE off, so the
    // two lines do not meet.
    for (unsigned line : {5u, 20u}) {
        boot();
        calls.clear();
        zk7310_set_smi_vector(line, record, 1);
        zk7310_enable_smi();
        board::intc_raise(line);
        board::msr_write(board::msr_read() | board::MSR_EE);
        board::msr_write(board::msr_read() & ~board::MSR_EE);
        EXPECT_EQ(calls.size(), 1u) << line;
        EXPECT_EQ(board::intc_model_ack_count(line), 1u) << line;
    }
}

// ---- fatal path ----

zk7310_regs sample_context()
{
    // Each register gets a value of its own, so a dump that swaps two slots is noticed. The
    // floating-point values are exact in binary and may be compared with plain equality.
    zk7310_regs ctx{};
    for (unsigned i = 0; i < 32; i++) {
        ctx.gpr[i] = 0x1000u + i;
        ctx.fpr[i] = 0.5 + i;
    }
    ctx.srr0 = 0x00012344;
    ctx.srr1 = 0x0000B032;
    ctx.dsisr = 0x42000000;
    ctx.dar = 0xDEADBEE0;
    ctx.cr = 0x24000088;
    ctx.ctr = 77;
    ctx.xer = 0x20000000;
    ctx.lr = 0x00012000;
    return ctx;
}

TEST_F(EntryTest, FatalPathDumpsEveryRegisterAndTheCode)
{
    boot();
    zk7310_regs ctx = sample_context();
    EXPECT_BOARD_EXIT(xhandler(ZK7310_EXC_ALIGNMENT, ctx), 1);

    const zk7310_cfg *c = cfg();
    for (unsigned i = 0; i < 32; i++) {
        EXPECT_EQ(c->__cfg_register_dump.gpr[i], 0x1000u + i) << i;
        // A double is dumped as two 32-bit words, high word first. They are joined into one 64-bit
        // value and copied with memcpy, which avoids reading an integer through a double pointer.
        uint64_t bits = uint64_t(uint32_t(c->__cfg_register_dump.fpr[i][0])) << 32 | uint32_t(c->__cfg_register_dump.fpr[i][1]);
        double d;
        std::memcpy(&d, &bits, 8);
        EXPECT_EQ(d, 0.5 + i) << i;
    }
    // f0 = 0.5 as the host reads it: big-endian double from byte 128 of the dump.
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&c->__cfg_register_dump) + 128;
    // The 32 general registers take 32 * 4 = 128 bytes, so the floating-point registers begin
    // there. 0.5 is 0x3FE0000000000000, hence the leading bytes 3F and E0.
    EXPECT_EQ(raw[0], 0x3F);
    EXPECT_EQ(raw[1], 0xE0);
    EXPECT_EQ(c->__cfg_exc_addr, 0x00012344u);
    EXPECT_EQ(c->__cfg_exc_srr1, 0x0000B032u);
    EXPECT_EQ(c->__cfg_exc_dsisr, 0x42000000u);
    EXPECT_EQ(c->__cfg_exc_dar, 0xDEADBEE0u);
    EXPECT_EQ(c->__cfg_cr_register_dump, 0x24000088u);
    EXPECT_EQ(c->__cfg_ctr_register_dump, 77u);
    EXPECT_EQ(c->__cfg_xer_register_dump, 0x20000000u);
    EXPECT_EQ(c->__cfg_lr_register_dump, 0x00012000u);
    EXPECT_EQ(c->__cfg_except_flag, ZK7310_EXC_ALIGNMENT);
}

TEST_F(EntryTest, ExitRunsOnTheInterruptedStackOnlyWellInsideIt)
{
    // No boot here: the two bounds are set by hand, giving a stack of 0x10000 bytes, because
    // zk7310_exit_stack is tested against them directly.
    zk7310_stack_bottom = board::LOCAL_BASE + 0x100000;
    zk7310_stack_pointer_init = zk7310_stack_bottom + 0x10000;
    const uint32_t inside = zk7310_stack_bottom + 0x2000;
    // 0x2000 bytes above the bottom leaves enough room, so the exit goes on just below the
    // interrupted pointer. At 0x800 above the bottom, at the very top, or at an address outside
    // the stack it starts over from the initial pointer.
    EXPECT_EQ(zk7310_exit_stack(inside), inside - 8);
    EXPECT_EQ(load_be32(board::ptr(inside + 4, 4)), 4u);
    EXPECT_EQ(zk7310_exit_stack(zk7310_stack_bottom + 0x800), zk7310_stack_pointer_init);
    EXPECT_EQ(zk7310_exit_stack(zk7310_stack_pointer_init), zk7310_stack_pointer_init);
    EXPECT_EQ(zk7310_exit_stack(0x12345678), zk7310_stack_pointer_init);
}

// Plays the host: it runs as a timed event while xhandler is waiting and changes the address in
// the configuration block.
void host_sets_breakpoint(void *) { zk7310_cfg_block()->__cfg_iabr = 0x00040100; }

TEST_F(EntryTest, BreakpointStopWaitsForTheHostsNextAddress)
{
    boot();
    cfg()->__cfg_iabr = 0x00040000;
    // Has to be queued before the call, because xhandler keeps control until the block changes.
    board::event_after(1000, host_sets_breakpoint, nullptr);
    zk7310_regs ctx = sample_context();
    xhandler(ZK7310_EXC_IABR, ctx);  // returns once the host has written
    // The new address 0x00040100 is written with its two low bits set, giving 0x00040103.
    EXPECT_EQ(zk7310_spr_iabr, 0x00040103u);
    EXPECT_GE(board::tb_read(), 1000u);
    EXPECT_EQ(cfg()->__cfg_except_flag, ZK7310_EXC_IABR);
    EXPECT_EQ(cfg()->__cfg_exc_addr, 0x00012344u);
}

// ---- machine check ----

TEST_F(EntryTest, MachineCheckAlarmsInPriorityOrderAlwaysExit)
{
    struct row {
        uint32_t status, overtemp, code;
    };
    // Rows with several bits fix the priority: 0x41 gives 248, so 0x01 beats 0x40, and 0x60 gives
    // 244, so 0x40 beats 0x20. A status of 0, or 0x80 alone, falls through to 243.
    const row rows[] = {
        {0x04, 1, 250}, {0x01, 2, 248}, {0x40, 0, 244}, {0x10, 0, 246}, {0x08, 0, 249}, {0x02, 0, 247},
        {0x20, 0, 245}, {0x03, 2, 248}, {0x41, 2, 248}, {0x60, 0, 244}, {0x00, 0, 243}, {0x80, 0, 243},
    };
    for (const row &r : rows) {
        // Cleared for each row so that a flag left by the row before cannot make the next one
        // pass.
        cfg()->__cfg_overtemp_flag = 0;
        cfg()->__cfg_comm_flag = 0;
        // These exits use code 0, unlike the fatal path, which ends with 1; the cause is found in
        // the communication flag.
        EXPECT_BOARD_EXIT(zk7310_mcp_status_react(r.status), 0);
        EXPECT_EQ(cfg()->__cfg_comm_flag, r.code) << r.status;
        EXPECT_EQ(cfg()->__cfg_overtemp_flag, r.overtemp) << r.status;
    }
}

int mcp_answer;
int clr_calls;
int fake_mcp() { return mcp_answer; }
// The comma expression counts the call and then returns 0.
int fake_clr() { return ++clr_calls, 0; }
uint8_t status_0x10() { return 0x10; }

TEST_F(EntryTest, MachineCheckAsksTheMonitorsFirst)
{
    boot();
    zk7310_links.mcp_int_handle = fake_mcp;
    zk7310_links.clr_sys_service = fake_clr;
    zk7310_links.read_mcp_status = status_0x10;

    // A nonzero answer settles the cause at once: the status 0x10 is not used and the clear
    // service is not called.
    mcp_answer = 1;
    clr_calls = 0;
    EXPECT_BOARD_EXIT(board::cpu_machine_check(), 0);
    EXPECT_EQ(cfg()->__cfg_comm_flag, ZK7310_COMM_MC_MONITOR);
    EXPECT_EQ(clr_calls, 0);

    mcp_answer = 0;
    // The first machine check ended in an exit, so the processor is reset and the entries
    // installed again before the second. The links are not set again and still apply.
    board::cpu_reset();
    zk7310_entries_install();
    EXPECT_BOARD_EXIT(board::cpu_machine_check(), 0);
    // With no cause from the monitors, the clear service runs once and status 0x10 decides.
    EXPECT_EQ(cfg()->__cfg_comm_flag, ZK7310_COMM_MC_VOLT_HIGH);
    EXPECT_EQ(clr_calls, 1);
}

int no_cause() { return 0; }

TEST_F(EntryTest, MachineCheckReadsTheSystemControllersStatus)
{
    boot();
    board::sysctl_model_install();
    board::sysctl_model_set_delays(2, 2);
    // Bits 0x40 and 0x01 together: as in the alarm table, 0x01 wins and sets the over-temperature
    // flag to 2. This time the status travels through the real access routines to the controller
    // model.
    board::sysctl_model_set_reading(board::SYSCTL_CMD_MCP_STATUS, 0x41);  // watchdog and case over-temperature
    zk7310_links.mcp_int_handle = no_cause;
    zk7310_links.clr_sys_service = zk7310_clr_sys_service;
    zk7310_links.read_mcp_status = zk7310_read_mcp_status;
    EXPECT_BOARD_EXIT(board::cpu_machine_check(), 0);
    EXPECT_EQ(cfg()->__cfg_comm_flag, ZK7310_COMM_MC_CASE_TEMP_HIGH);
    EXPECT_EQ(cfg()->__cfg_overtemp_flag, 2u);
    // One command means the status is fetched once and then evaluated, not read again for each
    // bit.
    EXPECT_EQ(board::sysctl_model_command_count(board::SYSCTL_CMD_MCP_STATUS), 1u);
    EXPECT_EQ(board::sysctl_model_violations(), 0u);
}

TEST_F(EntryTest, PowerDownSleepsWithInterruptsAndMachineChecksOff)
{
    // EE and ME start out set, so finding them clear afterwards proves that the power-down cleared
    // them. FP is not part of the comparison.
    board::msr_write(board::MSR_EE | board::MSR_ME | board::MSR_FP);
    EXPECT_BOARD_HALT(zk7310_power_down());
    EXPECT_EQ(board::msr_read() & (board::MSR_EE | board::MSR_ME | board::MSR_POW), uint32_t(board::MSR_POW));
}

}  // namespace
