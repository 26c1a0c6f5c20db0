/*
 * Checks the time-base, decrementer and timer functions against a simulated board whose registers
 * and clock the tests drive themselves. The fixture brings up the board, starts message capture
 * and derives the clocks before installing the timer model, so each test starts from known rates.
 * Tests write a counter or advance time, then compare what the firmware returns with the model's
 * registers. Injected carries check that values read in two halves stay consistent, and refused
 * settings are judged by exit code and captured message.
 */
#include "support/msg_capture.h"
#include "frame/timebase.h"

#include <string>
#include <vector>

#include "frame/boot_fixture.h"
#include "host/msg.h"
#include "platform/intc_model.h"
#include "platform/timer_model.h"
#include "support/board_test.h"

namespace {

std::vector<captured_msg> &tb_msgs = captured_msgs();


// The fixture's board: 100 MHz bus, time base 25 MHz, timer model in place.
class TimebaseTest : public BoardTest {
protected:
    // The base set-up comes first because the rest works on its board. fw.apply() precedes
    // zk7310_clocks_set(), from which the rates in all these tests follow.
    void SetUp() override
    {
        BoardTest::SetUp();
        msg_module_clear();
        msg_echo_set(false);
        msg_capture_start();
        fw.apply();
        zk7310_clocks_set(fw.bus_clock);
        board::timer_model_install();
    }
    boot_firmware_fixture fw;
};

TEST_F(TimebaseTest, ClocksFollowTheBusClock)
{
    EXPECT_DOUBLE_EQ(zk7310_bus_clck, 100e6);
    EXPECT_DOUBLE_EQ(zk7310_bus_prd, 1e-8);
    // The decrementer rate is a quarter of the bus clock: 100 MHz / 4 = 25 MHz, so one tick lasts
    // 40 ns.
    EXPECT_DOUBLE_EQ(zk7310_decr_frq, 25e6);
    EXPECT_DOUBLE_EQ(zk7310_decr_prd, 4e-8);
}

TEST_F(TimebaseTest, ReadIsConsistentAcrossACarry)
{
    board::tb_write_upper(1);
    board::tb_write_lower(0xFFFFFFF0u);
    // The carry turns 1:FFFFFFF0 into 2:00000000 during the read. Mixed halves such as 1:00000000
    // would be off by a whole turn of the lower word. The return value is the upper word.
    board::tb_inject_carry_once();
    uint32_t tb[2];
    EXPECT_EQ(zk7310_timebase_read(tb), 2u);
    EXPECT_EQ(tb[0], 0u) << "word 0 is the lower word";
    EXPECT_EQ(tb[1], 2u);

    board::tb_write_upper(0);
    board::tb_write_lower(25'000'000);
    EXPECT_DOUBLE_EQ(zk7310_timebase_fltread(), 1.0);
    EXPECT_EQ(zk7310_timebase_low_read(), 25'000'000u);
    // One unit of the upper word weighs 2^32 ticks, so the float read must combine both words.
    board::tb_write_upper(1);
    board::tb_write_lower(5);
    EXPECT_DOUBLE_EQ(zk7310_timebase_fltread(), (4294967296.0 + 5) * 4e-8);
}

TEST_F(TimebaseTest, DecrementerPeriod)
{
    struct row {
        double period;
        uint32_t reload;
    };
    // a negative period is taken as 0 (never converted), as the period 0 is
    for (const row &r : {row{0.005, 124'999}, row{0.001, 24'999}, row{0.0, 0xFFFFFFFFu}, row{-1.0, 0xFFFFFFFFu}}) {
        // The reload is period * 25 MHz - 1: 0.005 s gives 125,000 - 1 = 124,999. For period 0 the
        // subtraction wraps to 0xFFFFFFFF, the longest run.
        zk7310_decrementer_period_set(r.period);
        EXPECT_EQ(zk7310_dec_period_reg, r.reload) << r.period;
        EXPECT_EQ(uint32_t(board::dec_read()), r.reload) << r.period;
    }
    zk7310_decrementer_set(1000);
    board::time_advance(250);
    double left;
    zk7310_decrementer_read(&left);
    EXPECT_DOUBLE_EQ(left, 750 * 4e-8);
}

TEST_F(TimebaseTest, TimerInitChecksThePrescaler)
{
    io_write16(board::TMR_CONTROL, 0x8000);  // a bit of someone else: kept
    zk7310_timer_init(0x10003);              // low 16 bits used
    // Prescaler value n sits at bit 2 and divides the bus clock by 2^(n+2): 3 gives 32, and 6
    // gives 256 further down.
    EXPECT_EQ(board::timer_model_control(), 0x8000 | 3 << 2);
    EXPECT_DOUBLE_EQ(zk7310_tmr_frq, 100e6 / 32);
    EXPECT_DOUBLE_EQ(zk7310_tmr_prd, 32 / 100e6);

    EXPECT_BOARD_EXIT(zk7310_timer_init(7), 1);
    ASSERT_FALSE(tb_msgs.empty());
    EXPECT_EQ(tb_msgs.back().module, 5);
    EXPECT_EQ(tb_msgs.back().number, 900);
    EXPECT_EQ(tb_msgs.back().text, "zk7310_timer_init: Wrong prescaler value");

    // Value 6 depends on the configured revision: 7 refuses it with its own message number, 8
    // accepts it.
    zk7310_cfg_section->__cfg_revision = 7;
    EXPECT_BOARD_EXIT(zk7310_timer_init(6), 1);
    EXPECT_EQ(tb_msgs.back().number, 901);
    EXPECT_EQ(tb_msgs.back().text,
              "zk7310_timer_init: Prescaler value only possible for CRVX with 750 FX processor");

    zk7310_cfg_section->__cfg_revision = 8;
    zk7310_timer_init(6);
    EXPECT_DOUBLE_EQ(zk7310_tmr_frq, 100e6 / 256);
}

TEST_F(TimebaseTest, TimerStaysStoppedUntilStartedAndCountsAtItsRate)
{
    // Started before the init on purpose, so the cleared run bit below shows that the init itself
    // stops the timer.
    zk7310_timer_start();
    zk7310_timer_init(2);  // 1/16 of the bus clock: one count per 4 time-base ticks
    EXPECT_EQ(board::timer_model_control() & board::TMR_CTRL_RUN, 0);
    board::time_advance(400);
    EXPECT_EQ(zk7310_timer_counter_read(), 0u);
    zk7310_timer_start();
    board::time_advance(400);
    EXPECT_EQ(zk7310_timer_counter_read(), 100u);
    zk7310_timer_stop();
    board::time_advance(400);
    EXPECT_EQ(zk7310_timer_counter_read(), 100u);
}

TEST_F(TimebaseTest, CompareRaisesLineOne)
{
    board::intc_model_install();
    zk7310_timer_init(0);
    zk7310_timer_start();
    board::time_advance(1000);
    // The compare value is relative to the current count: 0.001 s * 25 MHz = 25,000, added to the
    // 1000 already counted.
    zk7310_timer_compare_set(0.001);  // 25,000 counts on
    EXPECT_EQ(board::timer_model_compare(), 1000u + 25'000u);
    EXPECT_NE(board::timer_model_control() & board::TMR_CTRL_RUN, 0) << "compare set restarts the timer";
    board::time_advance(24'999);
    EXPECT_EQ(board::timer_model_irq_count(), 0u);
    board::time_advance(1);
    EXPECT_EQ(board::timer_model_irq_count(), 1u);
    EXPECT_NE(board::intc_model_flags() & 1u, 0u);
}

TEST_F(TimebaseTest, TimerReadDoesNotTearAcrossACarry)
{
    board::timer_model_set_counter(0x0002'1234u);
    // the hook itself: a plain low-then-high read sees the carry in between
    board::timer_model_inject_carry_once();
    uint32_t low = io_read16(board::TMR_COUNT_LO);
    uint32_t high = io_read16(board::TMR_COUNT_HI);
    EXPECT_EQ(high << 16 | low, 0x0003'FFFFu);

    // Same start and same carry as above, but the firmware read must give the value after the
    // carry, not the torn 0x0003FFFF.
    board::timer_model_set_counter(0x0002'1234u);
    board::timer_model_inject_carry_once();
    EXPECT_EQ(zk7310_timer_counter_read(), 0x0003'0000u);

    zk7310_timer_init(0);
    board::timer_model_set_counter(0x0004'5678u);
    board::timer_model_inject_carry_once();
    double t;
    zk7310_timer_read(&t);
    // zk7310_timer_read() converts the count less one, hence 0x00050000 - 1.
    EXPECT_DOUBLE_EQ(t, (0x0005'0000u - 1) * 4e-8);
}

TEST_F(TimebaseTest, TimerReadOfZeroIsAFullTurn)
{
    zk7310_timer_init(0);
    // Count 0 less one wraps to 4,294,967,295 in unsigned arithmetic, about 171.8 s at 40 ns each.
    board::timer_model_set_counter(0);
    double t;
    zk7310_timer_read(&t);
    EXPECT_DOUBLE_EQ(t, 4294967295.0 * 4e-8);
}

}  // namespace
