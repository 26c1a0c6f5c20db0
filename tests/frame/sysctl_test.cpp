/*
 * Drives the system controller's mailbox commands, the periodic service built on them, the
 * operation-time read from the PROM, power hold and remote-in, against models of the controller
 * and the PROM. A test picks the board generation through boot(), sets delays and readings in the
 * model, runs the code and compares the commands the model logged, in order. The generations
 * differ in the service: the older one leaves a command outstanding between passes, while the
 * newer one finishes its exchange within a pass. Results of the service land in the configuration
 * block, and its progress shows in sys7310_service_state and pic_active.
 */
#include "support/msg_capture.h"
#include "frame/sysctl.h"

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "frame/boot_fixture.h"
#include "frame/cfg.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "frame/rtc.h"
#include "frame/timebase.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "kernel/ts.h"
#include "platform/rtc_model.h"
#include "platform/sysctl_model.h"
#include "support/board_test.h"
#include "support/board_up.h"

namespace {

std::vector<captured_msg> &sys_msgs = captured_msgs();


using words = std::vector<uint16_t>;

// A board with the system controller and the PROM in place; the newer
// generation unless a test says otherwise before calling boot().
class SysctlTest : public BoardTest {
protected:
    // The board is not brought up here, because each test first chooses its generation through
    // boot().
    void SetUp() override
    {
        BoardTest::SetUp();
        msg_module_clear();
        msg_echo_set(false);
        msg_capture_start();
    }
    void boot(uint32_t version = 1, uint32_t revision = 23)
    {
        // Version and revision go into the fixture before board_up() applies it. The models are
        // installed on the finished board, and the driver's remembered state is dropped last, so
        // that the service starts from its first state.
        fw.version = version;
        fw.revision = revision;
        board_up({.messages = false, .host_services = false}, fw);
        board::sysctl_model_install();
        board::rtc_model_install();
        zk7310_sysctl_forget();
        zk7310_rtc_forget();
    }
    void boot_older() { boot(1, 19); }
    static zk7310_cfg &cfg() { return *zk7310_cfg_section; }
    // Steps until the model has seen `n` more commands (bounded).
    static unsigned steps_until_commands(size_t n)
    {
        // Counts from the running total and not from the log, so commands sent earlier do not
        // matter. The bound of 10000 steps ends the loop if the service stops sending.
        uint64_t target = board::sysctl_model_command_total() + n;
        unsigned steps = 0;
        while (board::sysctl_model_command_total() < target && steps < 10000) {
            zk7310_sys_service();
            steps++;
        }
        return steps;
    }
    boot_firmware_fixture fw;
};

// ---- mailbox exchange ----

TEST_F(SysctlTest, ExchangeWaitsForTheDelayedEchoAndTheClear)
{
    boot();
    board::sysctl_model_set_delays(5, 3);
    board::sysctl_model_set_reading(0x30, 120);
    EXPECT_EQ(zk7310_pic_access(0x3000), 120);
    // A command word carries the code in its high byte: 0x30 becomes 0x3000, and the answer is the
    // reading set for code 0x30.
    EXPECT_EQ(board::sysctl_model_commands(), words{0x3000});
    EXPECT_TRUE(board::sysctl_model_idle());
    EXPECT_EQ(board::sysctl_model_violations(), 0u);
}

TEST_F(SysctlTest, ExchangeRunsInsideTheInterruptLock)
{
    // The host-reset interrupt uses the mailbox too. It is raised while the
    // background waits for an echo, and must be taken only after the exchange.
    boot();
    // The long echo delay keeps the exchange open when the event 3 microseconds later raises the
    // interrupt.
    board::sysctl_model_set_delays(6, 6);
    board::sysctl_model_set_reading(0x20, 150);
    board::cpu_set_entry(board::vector::external, [] {
        // The level is dropped first, since an external interrupt that stays asserted would be
        // taken again as soon as interrupts are enabled.
        board::cpu_set_external_level(false);
        zk7310_reset_io();
    });
    board::event_after(3 * board::time_rate() / 1000000, [](void *) {
        board::cpu_set_external_level(true);
    }, nullptr);
    // Interrupts must be enabled beforehand. Otherwise the request would stay pending for lack of
    // MSR_EE and the test would say nothing about the lock.
    board::msr_write(board::msr_read() | board::MSR_EE);
    EXPECT_NEAR(zk7310_read_temp_crvx(), 150 * 0.7366 - 67.86, 1e-12);
    EXPECT_EQ(board::cpu_taken(board::vector::external), 1u);
    // 0x2000 before 0x1400 shows that the handler's command waited for the read to finish. The
    // correct temperature, 150 * 0.7366 - 67.86 = 42.63, shows that the answer was not disturbed.
    EXPECT_EQ(board::sysctl_model_commands(), (words{0x2000, 0x1400}));
    EXPECT_EQ(board::sysctl_model_violations(), 0u);
}

TEST_F(SysctlTest, ControllerThatNeverAnswersFailsInsteadOfHanging)
{
    boot();
    board::sysctl_model_set_mute(true);
    // After 1000 polls without an answer the model throws, which turns an endless wait into an
    // exception the test can catch.
    board::sysctl_model_set_poll_budget(1000);
    board::msr_write(board::msr_read() | board::MSR_EE);
    EXPECT_THROW(zk7310_read_pic_version(), board::sysctl_model_stuck);
    EXPECT_TRUE(board::interrupts_enabled());  // the lock was left on the way out
}

// ---- readings and conversions ----

struct reading_case {
    const char *name;
    double (*read)();
    // Command code, sent as the high byte of the command word and also used to set the model's
    // reading.
    uint8_t cmd;
    uint8_t raw;
    double expected;
};

TEST_F(SysctlTest, ReadingsConvertTheRawAnswer)
{
    boot();
    // Raw 255 for a maximum and raw 0 for a minimum mean that no value is recorded, and give
    // FLT_MAX or FLT_MIN. The neighbouring raw 254 still converts, to 254 * 0.32227 = 81.86, and
    // raw 0 in a current reading is an ordinary -67.86. FLT_MIN is the smallest positive normal
    // float, not a negative number.
    const reading_case cases[] = {
        {"ppc", zk7310_read_temp_ppc, 0x30, 167, 167 * 0.7366 - 67.86},
        {"ppc max", zk7310_read_temp_ppc_max, 0x32, 200, 200 * 0.7366 - 67.86},
        {"ppc max none", zk7310_read_temp_ppc_max, 0x32, 255, double(FLT_MAX)},
        {"ppc min", zk7310_read_temp_ppc_min, 0x34, 90, 90 * 0.7366 - 67.86},
        {"ppc min none", zk7310_read_temp_ppc_min, 0x34, 0, double(FLT_MIN)},
        {"board", zk7310_read_temp_crvx, 0x20, 0, -67.86},
        {"board max none", zk7310_read_temp_crvx_max, 0x22, 255, double(FLT_MAX)},
        {"board min", zk7310_read_temp_crvx_min, 0x24, 1, 0.7366 - 67.86},
        {"voltage", zk7310_read_supply_vol, 0x40, 74, 74 * 0.32227},
        {"voltage max", zk7310_read_supply_vol_max, 0x42, 254, 254 * 0.32227},
        {"voltage max none", zk7310_read_supply_vol_max, 0x42, 255, double(FLT_MAX)},
        {"voltage min none", zk7310_read_supply_vol_min, 0x44, 0, double(FLT_MIN)},
    };
    board::sysctl_model_set_delays(2, 1);
    for (const auto &c : cases) {
        board::sysctl_model_set_reading(c.cmd, c.raw);
        // 1e-12: a multiply-add may be fused on the board's processor
        EXPECT_NEAR(c.read(), c.expected, 1e-12) << c.name;
        EXPECT_EQ(board::sysctl_model_commands().back(), c.cmd << 8) << c.name;
    }
    // The last value set for code 0x32 was 255, so this reads the "none" marker again. The
    // tolerance of 1e31 covers the rounding of the literal, which is about 3e30 away from FLT_MAX.
    EXPECT_NEAR(zk7310_read_temp_ppc_max(), 3.4028235e38, 1e31);
}

struct setter_case {
    const char *name;
    int (*set)(double);
    double value;
    int result;
    // The full command word, with the code in the high byte and the raw value in the low byte.
    uint16_t sent;  // 0: nothing sent
};

TEST_F(SysctlTest, MinimumSettersConvertAndRefuse)
{
    boot();
    // The setters compare against these raw maxima, so they must be in place before the first
    // case. A minimum has to lie strictly below its maximum: raw 150 is refused and 149 is sent.
    cfg().__cfg_ppc_temp_max = 150;
    cfg().__cfg_board_temp_max = 150;
    cfg().__cfg_vol_max = 100;
    // Temperatures convert as 1.357 * t + 92.08: 20 degrees give 119.22, -70 give -2.91 and are
    // refused, and 200 give 363.48, beyond a byte. Adding 0.01 to the limit cases keeps rounding
    // from pushing the value just under the whole number, where truncation would lose one step.
    const setter_case cases[] = {
        {"ppc 20 degC", zk7310_set_temp_ppc_min, 20.0, 0, 0x3300 | 119},  // trunc(119.22)
        {"ppc at the maximum", zk7310_set_temp_ppc_min, (150 - 92.08) / 1.357 + 0.01, 1, 0},
        {"ppc just below the maximum", zk7310_set_temp_ppc_min, (149 - 92.08) / 1.357 + 0.01, 0, 0x3300 | 149},
        {"ppc below raw 0", zk7310_set_temp_ppc_min, -70.0, 1, 0},
        {"ppc truncates toward zero", zk7310_set_temp_ppc_min, -68.0, 0, 0x3300 | 0},  // -0.196 -> 0
        {"board -20 degC", zk7310_set_temp_crvx_min, -20.0, 0, 0x2300 | 64},      // trunc(64.94)
        {"board above raw 255", zk7310_set_temp_crvx_min, 200.0, 1, 0},
        {"voltage 9 V", zk7310_set_supply_vol_min, 9.0, 0, 0x4300 | 27},         // trunc(27.927)
        {"voltage at the maximum", zk7310_set_supply_vol_min, 32.3, 1, 0},        // 100.2
        {"voltage NaN", zk7310_set_supply_vol_min, std::nan(""), 1, 0},
    };
    for (const auto &c : cases) {
        // Cleared per case so that a refused value shows as an empty log.
        board::sysctl_model_clear_log();
        EXPECT_EQ(c.set(c.value), c.result) << c.name;
        EXPECT_EQ(board::sysctl_model_commands(), c.sent ? words{c.sent} : words{}) << c.name;
    }
    // the controller now reports the new minimum
    EXPECT_NEAR(zk7310_read_supply_vol_min(), 27 * 0.32227, 1e-12);
}

TEST_F(SysctlTest, SingleCommandsSendTheirCodeAndReturnTheAnswer)
{
    boot();
    board::sysctl_model_set_delays(1, 1);
    board::sysctl_model_set_reading(0x61, 0x41);
    board::sysctl_model_set_reading(0x71, 0x02);
    board::sysctl_model_set_reading(0xF0, 0x31);
    EXPECT_EQ(zk7310_read_mcp_status(), 0x41);
    EXPECT_EQ(zk7310_read_hw_reset_status(), 0x02);
    EXPECT_EQ(zk7310_read_pic_version(), 0x31);
    zk7310_reset_flash();
    zk7310_reset_io();
    zk7310_start_io();
    zk7310_clear_wdt();
    EXPECT_EQ(board::sysctl_model_commands(), (words{0x6100, 0x7100, 0xF000, 0x1000, 0x1400, 0x1500, 0x5A00}));
}

TEST_F(SysctlTest, WatchdogIsUnlockedThenEnabledAndInterruptsGoOn)
{
    boot();
    // Interrupts are off before the call and on after it, so zk7310_enable_wdt() switches them on
    // itself and does not restore the earlier state. A caller that needs them off must allow for
    // that.
    EXPECT_FALSE(board::interrupts_enabled());
    zk7310_enable_wdt(0x1234);
    // The unlock word has to come before the enable word. Only the low byte of the code fits into
    // the command, so 0x1234 is sent as 0x5C34.
    EXPECT_EQ(board::sysctl_model_commands(), (words{0x53A5, 0x5C34}));
    EXPECT_TRUE(board::sysctl_model_wdt_enabled());
    EXPECT_EQ(board::sysctl_model_wdt_code(), 0x34);
    EXPECT_EQ(sys7310_wdt_enabled, 1);
    EXPECT_TRUE(board::interrupts_enabled());
}

// ---- older generation: one command outstanding across passes ----

TEST_F(SysctlTest, OlderServiceWaitsAcrossPassesForADelayedController)
{
    boot_older();
    board::sysctl_model_set_delays(4, 3);
    board::sysctl_model_set_reading(0x30, 160);
    board::sysctl_model_set_reading(0x20, 140);
    board::sysctl_model_set_reading(0x40, 75);
    // A value other than 0, so that the clearing in the first pass can be seen.
    cfg().__cfg_operation_time_counter = 77;

    zk7310_sys_service();  // first call: state 0, counter cleared, 0x3000 sent
    EXPECT_EQ(cfg().__cfg_operation_time_counter, 0u);
    EXPECT_EQ(sys7310_service_state, 1);
    EXPECT_EQ(pic_active, 1);
    // The four waiting passes match the echo delay of 4. The service checks once per pass and
    // never blocks, so the fifth pass is the first to take the answer.
    for (int i = 0; i < 4; i++) {  // the answer is not there yet: each pass returns at once
        zk7310_sys_service();
        EXPECT_EQ(sys7310_service_state, 1);
    }
    zk7310_sys_service();  // echo seen: taken back
    EXPECT_EQ(sys7310_service_state, 2);
    EXPECT_EQ(pic_active, 0);
    EXPECT_EQ(cfg().__cfg_ppc_temp, 160u);

    // The older service sends its next command after storing the previous answer, so once 0x3000
    // goes out again the board temperature and the voltage have both been stored.
    steps_until_commands(3);  // 0x2000, 0x4000 and round again to 0x3000
    EXPECT_EQ(cfg().__cfg_board_temp, 140u);
    EXPECT_EQ(cfg().__cfg_vol, 75u);
    EXPECT_EQ(board::sysctl_model_commands(), (words{0x3000, 0x2000, 0x4000, 0x3000}));
    EXPECT_EQ(board::sysctl_model_violations(), 0u);
}

TEST_F(SysctlTest, OlderServiceClearsTheWatchdogOnceItIsEnabled)
{
    boot_older();
    board::sysctl_model_set_delays(2, 2);
    steps_until_commands(3);
    // The 0x4000 sent last is still outstanding here. It must be finished before 0x53A5 goes out,
    // or two commands would share the mailbox.
    zk7310_enable_wdt(5);  // completes the outstanding command first
    steps_until_commands(4);
    EXPECT_EQ(board::sysctl_model_commands(),
              (words{0x3000, 0x2000, 0x4000, 0x53A5, 0x5C05, 0x5A00, 0x3000, 0x2000, 0x4000}));
    EXPECT_EQ(board::sysctl_model_violations(), 0u);
}

TEST_F(SysctlTest, DirectCallerCompletesTheOutstandingCommandFirst)
{
    boot_older();
    board::sysctl_model_set_delays(6, 2);
    board::sysctl_model_set_reading(0x30, 99);
    zk7310_sys_service();
    ASSERT_EQ(pic_active, 1);
    // The direct read starts while 0x3000 is still unanswered. It first waits for that answer and
    // stores it as the service would, moving the state on to 2, and then sends its own 0xF000.
    board::sysctl_model_set_reading(0xF0, 0x42);
    EXPECT_EQ(zk7310_read_pic_version(), 0x42);
    EXPECT_EQ(cfg().__cfg_ppc_temp, 99u);  // the service's answer was not lost
    EXPECT_EQ(pic_active, 0);
    EXPECT_EQ(sys7310_service_state, 2);
    EXPECT_EQ(board::sysctl_model_commands(), (words{0x3000, 0xF000}));
    EXPECT_EQ(board::sysctl_model_violations(), 0u);
}

TEST_F(SysctlTest, ClrSysServiceFinishesTheTransferAndLeavesTheMailboxIdle)
{
    boot_older();
    board::sysctl_model_set_delays(5, 5);
    zk7310_sys_service();
    ASSERT_EQ(pic_active, 1);
    EXPECT_EQ(zk7310_clr_sys_service(), 0);
    EXPECT_EQ(pic_active, 0);
    // An echo alone is not enough: the model must also have finished its clear phase, so that the
    // next user finds the mailbox free.
    EXPECT_TRUE(board::sysctl_model_idle());
    EXPECT_EQ(board::sysctl_model_commands(), words{0x3000});
}

// ---- newer generation ----

TEST_F(SysctlTest, NewerServiceCyclesThroughItsStatesAgainstADelayedController)
{
    boot();
    board::sysctl_model_set_delays(3, 2);
    board::sysctl_model_set_reading(0x30, 170);
    board::sysctl_model_set_reading(0x20, 145);
    board::sysctl_model_set_reading(0x40, 73);
    // One state per pass. The three readings account for three commands in seven passes, and
    // without the watchdog the service goes from 14 straight to 16, where the operation time is
    // read.
    const uint16_t expected_states[] = {9, 10, 11, 12, 13, 14, 16};
    for (uint16_t s : expected_states) {
        zk7310_sys_service();
        EXPECT_EQ(sys7310_service_state, s);
        EXPECT_EQ(pic_active, 0);  // nothing is left outstanding
    }
    EXPECT_EQ(cfg().__cfg_ppc_temp, 170u);
    EXPECT_EQ(cfg().__cfg_board_temp, 145u);
    EXPECT_EQ(cfg().__cfg_vol, 73u);
    EXPECT_EQ(board::sysctl_model_commands(), (words{0x3000, 0x2000, 0x4000}));
    EXPECT_TRUE(board::sysctl_model_idle());
}

TEST_F(SysctlTest, NewerServiceClearsTheWatchdogInState14)
{
    boot();
    zk7310_enable_wdt(9);
    // Drops the unlock and enable words from the log, leaving the commands of the service itself.
    // 0x5A00 now follows the three readings.
    board::sysctl_model_clear_log();
    for (int i = 0; i < 8; i++)
        zk7310_sys_service();
    EXPECT_EQ(sys7310_service_state, 16);
    EXPECT_EQ(board::sysctl_model_commands(), (words{0x3000, 0x2000, 0x4000, 0x5A00}));
}

// Runs the newer service until `rounds` operation-time rounds have ended.
void run_optime_rounds(int rounds)
{
    for (int guard = 0; rounds > 0 && guard < 10000; guard++) {
        // A round ends in the step that leaves state 16 for state 8, so the state has to be
        // sampled before the step as well as after it.
        bool in_optime = sys7310_service_state == 16;
        zk7310_sys_service();
        // Lets model time move on between passes, as the service itself does not wait for the
        // PROM.
        board::cpu_poll();  // the background loop's pass takes time
        if (in_optime && sys7310_service_state == 8)
            rounds--;
    }
    ASSERT_EQ(rounds, 0);
}

TEST_F(SysctlTest, OperationTimeIsPublishedOnlyAfterTwoEqualReads)
{
    boot();
    board::rtc_model_set_operation_time(123456);
    run_optime_rounds(1);
    EXPECT_EQ(cfg().__cfg_operation_time_counter, 0u);  // first read: nothing to compare with
    run_optime_rounds(1);
    EXPECT_EQ(cfg().__cfg_operation_time_counter, 123456u);

    board::rtc_model_set_operation_time(123457);
    // The first round with 123457 differs from the round before, so the old value stays published
    // until a second round confirms the new one.
    run_optime_rounds(1);
    EXPECT_EQ(cfg().__cfg_operation_time_counter, 123456u);
    run_optime_rounds(1);
    EXPECT_EQ(cfg().__cfg_operation_time_counter, 123457u);
}

TEST_F(SysctlTest, OperationTimeTornByACarryIsNeverPublished)
{
    boot();
    board::rtc_model_set_operation_time(0x01FF);
    run_optime_rounds(2);
    ASSERT_EQ(cfg().__cfg_operation_time_counter, 0x01FFu);
    // the counter carries after the low byte was read: this round assembles 0x02FF
    while (!(sys7310_service_state == 16 && sys7310_operation_time_index == 1)) {
        // Stops in state 16 with index 1, when the low byte 0xFF has been read but the higher
        // bytes have not.
        zk7310_sys_service();
        board::cpu_poll();
    }
    // The remaining bytes now come from 0x0200, so 0xFF joins 0x02 to make 0x02FF, a time the
    // counter never held. The next round reads 0x0200, which does not match, and the round after
    // that confirms it.
    board::rtc_model_set_operation_time(0x0200);
    run_optime_rounds(1);
    EXPECT_EQ(sys7310_operation_time_count, 0x02FFu);
    EXPECT_EQ(cfg().__cfg_operation_time_counter, 0x01FFu);
    run_optime_rounds(1);
    EXPECT_EQ(cfg().__cfg_operation_time_counter, 0x01FFu);  // 0x0200 once: not yet
    run_optime_rounds(1);
    EXPECT_EQ(cfg().__cfg_operation_time_counter, 0x0200u);
}

TEST_F(SysctlTest, OperationTimeReadNeverWaitsForABusyPromInsideTheLock)
{
    boot();
    board::rtc_model_set_operation_time(0xA1B2C3D4);
    uint64_t ms = board::time_rate() / 1000;
    // Both busy times are set to 2 ms, far longer than a pass, so a service that waited would show
    // up in the time base.
    board::rtc_model_set_prom_busy_ticks(2 * ms, 2 * ms);
    while (sys7310_service_state != 16)
        zk7310_sys_service();
    uint64_t before = board::tb_read();
    for (int i = 0; i < 20; i++)
        zk7310_sys_service();  // each pass finds the PROM busy and returns
    // Twenty passes without any advance of the time base show that the service polls once and
    // leaves. The index still at 0 shows that no byte was taken.
    EXPECT_EQ(board::tb_read(), before);
    EXPECT_EQ(sys7310_operation_time_index, 0);

    // The application reads the NVRAM in between: the service asks again.
    board::time_advance(2 * ms);
    // This read uses the same PROM between two steps of the service, which must then repeat its
    // own request instead of taking a byte that belongs to the other reader.
    zk7310_nvram_init();
    uint8_t b;
    ASSERT_EQ(zk7310_nvram_read(7, 1, &b), 0);
    // Two full rounds are needed, because a value is published after two equal reads. Advancing 2
    // ms after each step lets the PROM become ready for the next byte.
    for (int round = 0; round < 2; round++) {
        for (int guard = 0; guard < 100 && sys7310_service_state == 16; guard++) {
            zk7310_sys_service();
            board::time_advance(2 * ms);
        }
        while (sys7310_service_state != 16)
            zk7310_sys_service();
    }
    // Four different bytes, so a swapped or missing byte would change the result.
    EXPECT_EQ(cfg().__cfg_operation_time_counter, 0xA1B2C3D4u);
}

TEST_F(SysctlTest, OlderGenerationHasNoOperationTime)
{
    boot_older();
    board::rtc_model_set_operation_time(999);
    for (int i = 0; i < 50; i++)
        zk7310_sys_service();
    EXPECT_EQ(cfg().__cfg_operation_time_counter, 0u);
    // The count of PROM reads shows that the older service does not even try, which a counter of 0
    // alone would not prove.
    EXPECT_EQ(board::rtc_model_prom_reads(), 0u);
}

// ---- power hold ----

TEST_F(SysctlTest, PowerIsReleasedOnlyAfterTheLastUser)
{
    boot();
    // The return value is the mask of users: bit 0 for this caller, then bit 1 joins for USB and
    // gives 3. The hold command goes out when the first user arrives.
    EXPECT_EQ(zk7310_power_hold_on(), 1u);
    EXPECT_EQ(zk7310_power_hold_on_usb(), 3u);
    EXPECT_EQ(board::sysctl_model_commands(), words{0x1800});  // sent once
    EXPECT_TRUE(board::sysctl_model_power_held());

    zk7310_power_hold_off();
    // Clearing bit 0 of 3 leaves 2, so power stays held and no release is sent. 0x1900 follows
    // when the mask reaches 0.
    EXPECT_EQ(sys7310_powerhold_users, 2u);
    EXPECT_TRUE(board::sysctl_model_power_held());
    EXPECT_EQ(board::sysctl_model_command_count(0x19), 0u);

    zk7310_power_hold_off_usb();
    EXPECT_EQ(sys7310_powerhold_users, 0u);
    EXPECT_FALSE(board::sysctl_model_power_held());
    EXPECT_EQ(board::sysctl_model_commands(), (words{0x1800, 0x1900}));
}

TEST_F(SysctlTest, PowerHoldOffAllReleasesEveryParty)
{
    boot();
    zk7310_power_hold_on_usb();
    zk7310_power_hold_on_user(0x10);
    // Clears the USB bit and the user's 0x10 in one call, without either party releasing its own
    // hold.
    zk7310_power_hold_off_all();
    EXPECT_EQ(sys7310_powerhold_users, 0u);
    EXPECT_FALSE(board::sysctl_model_power_held());
}

TEST_F(SysctlTest, PowerHoldOffCompletesTheOutstandingCommandOfTheOlderService)
{
    boot_older();
    board::sysctl_model_set_delays(8, 4);
    board::sysctl_model_set_reading(0x30, 111);
    // The hold is taken before the service starts, so that the release later has a command to send
    // while 0x3000 is outstanding.
    zk7310_power_hold_on();
    zk7310_sys_service();
    ASSERT_EQ(pic_active, 1);
    zk7310_power_hold_off();
    // The release first completes the service's reading and stores it, so 111 is not lost and
    // 0x1900 comes last.
    EXPECT_EQ(cfg().__cfg_ppc_temp, 111u);
    EXPECT_FALSE(board::sysctl_model_power_held());
    EXPECT_EQ(board::sysctl_model_commands(), (words{0x1800, 0x3000, 0x1900}));
    EXPECT_EQ(board::sysctl_model_violations(), 0u);
}

// ---- remote-in ----

TEST_F(SysctlTest, RemoteInIsActiveLow)
{
    boot();
    zk7310_remote_in_init();
    EXPECT_EQ(zk7310_remote_in_read(), 0);
    board::sysctl_model_set_remote_in(true);
    EXPECT_EQ(zk7310_remote_in_read(), 1);
    // Every bit set except 0x20000000 reads as active, and that bit alone reads as inactive: the
    // input depends on this one bit, inverted.
    board::sysctl_model_set_board_status(0xDFFFFFFFu);
    EXPECT_EQ(zk7310_remote_in_read(), 1);
    board::sysctl_model_set_board_status(0x20000000u);
    EXPECT_EQ(zk7310_remote_in_read(), 0);
}

TEST_F(SysctlTest, RemoteInEndsTheApplicationOnTheOlderGeneration)
{
    boot_older();
    // The call does not return on this generation: it logs the error and ends the application with
    // code 1.
    EXPECT_BOARD_EXIT(zk7310_remote_in_init(), 1);
    ASSERT_FALSE(sys_msgs.empty());
    EXPECT_EQ(sys_msgs.back().cls, MSG_MC_ERROR);
    EXPECT_EQ(sys_msgs.back().module, 5);
    EXPECT_EQ(sys_msgs.back().number, 1000);
    EXPECT_EQ(sys_msgs.back().text, "The hardware version does not support remote in");
}

TEST_F(SysctlTest, StartupHandshakeIsUnderstoodByTheModel)
{
    boot();
    // The model reports the handshake as done after 0x6200 followed by 0x6000.
    zk7310_pic_access(0x6200);
    zk7310_pic_access(0x6000);
    EXPECT_TRUE(board::sysctl_model_handshake_done());
}

}  // namespace
