/*
 * Drives the watchdog model through its 32-bit registers while processor time is spent, and
 * watches its flags, counters and machine-check callback. Control and retrigger writes need the
 * unlock word directly before them, and the next write uses the unlock up. In normal running the
 * first expiry raises the machine check and a second one resets the board.
 */
#include "platform/wdg_model.h"

#include "frame/safety_words.h"
#include "platform/cpu.h"
#include "platform/io.h"
#include "support/board_test.h"

namespace {

// A plain global because the callback takes no argument; SetUp zeroes it for each test.
unsigned wdg_raised;
void count_wdg_raise() { wdg_raised++; }

class WdgModelTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        wdg_raised = 0;
        board::wdg_model_install();
        board::wdg_model_set_machine_check(count_wdg_raise);
    }
    void TearDown() override { board::wdg_model_set_machine_check(nullptr); }

    static uint64_t us(double n) { return uint64_t(n * double(board::time_rate()) / 1e6); }
    static void control(uint32_t nibble, bool unlock = true)
    {
        if (unlock)
            io_write32(board::WDG_UNLOCK, WD_HW_UNLOCK_WORD);
        io_write32(board::WDG_CONTROL, wd_ctrl_word(nibble));
    }
    static void retrigger()
    {
        io_write32(board::WDG_UNLOCK, WD_HW_UNLOCK_WORD);
        io_write32(board::WDG_RETRIGGER, WD_HW_RETRIGGER_WORD);
    }
};

TEST_F(WdgModelTest, WritesWithoutUnlockAreRefused)
{
    io_write32(board::WDG_TIMEOUT, 100000);  // 1 ms
    control(0xE, false);
    EXPECT_FALSE(board::wdg_model_running());
    io_write32(board::WDG_UNLOCK, WD_HW_UNLOCK_WORD);
    io_write32(board::WDG_STATUS, 0);  // any other write uses up the unlock
    io_write32(board::WDG_CONTROL, wd_ctrl_word(0xE));
    io_write32(board::WDG_UNLOCK, WD_HW_UNLOCK_WORD);
    io_write32(board::WDG_CONTROL, (WD_HW_CTRL_PATTERN ^ 1u) << 4 | 0xE);  // wrong pattern
    EXPECT_FALSE(board::wdg_model_running());
    // The three are the write without unlock, the one whose unlock the status write had used up,
    // and the one with the wrong pattern.
    EXPECT_EQ(board::wdg_model_refused_writes(), 3u);
    control(0xE);
    EXPECT_TRUE(board::wdg_model_running());
    EXPECT_EQ(io_read32(board::WDG_CONTROL), 0xEu);
    EXPECT_EQ(io_read32(board::WDG_TIMEOUT), 100000u);
}

TEST_F(WdgModelTest, ExpiryRaisesTheMachineCheckUnlessRetriggered)
{
    io_write32(board::WDG_TIMEOUT, 100000);  // 1 ms
    control(0xE);
    // The ten rounds add up to 9 ms against a timeout of 1 ms, so each retrigger has to start the
    // count afresh.
    for (int i = 0; i < 10; i++) {
        board::cpu_spend(us(900));
        retrigger();
    }
    EXPECT_EQ(wdg_raised, 0u);
    EXPECT_EQ(board::wdg_model_retriggers(), 10u);
    board::cpu_spend(us(999));
    EXPECT_EQ(wdg_raised, 0u);
    board::cpu_spend(us(2));
    EXPECT_EQ(wdg_raised, 1u);
    EXPECT_EQ(io_read32(board::WDG_STATUS), 1u);
    // nobody reacts: the second expiry resets the board and the watchdog stops
    board::cpu_spend(us(1001));
    EXPECT_EQ(io_read32(board::WDG_STATUS), 3u);
    EXPECT_EQ(board::wdg_model_board_resets(), 1u);
    EXPECT_FALSE(board::wdg_model_running());
    // Flags are cleared by writing zeros and kept by ones, so ~1 clears only bit 0 and turns 3
    // into 2.
    io_write32(board::WDG_STATUS, ~1u);
    EXPECT_EQ(io_read32(board::WDG_STATUS), 2u);
    io_write32(board::WDG_STATUS, 0);
    EXPECT_EQ(io_read32(board::WDG_STATUS), 0u);
}

TEST_F(WdgModelTest, SelfTestSetsBothFlagsWithoutMachineCheck)
{
    // Timeout counts are 10 ns, so 10 is 0.1 µs and both expiries fit into the 0.4 µs spent below.
    io_write32(board::WDG_TIMEOUT, 10);
    control(WD_NIBBLE_SELFTEST);
    board::cpu_spend(us(0.4));
    EXPECT_EQ(io_read32(board::WDG_STATUS), 3u);
    EXPECT_EQ(wdg_raised, 0u);

    // Stops the watchdog and clears both flags, since the first run's 3 would otherwise hide the
    // failed self-test.
    control(0);
    io_write32(board::WDG_STATUS, 0);
    board::wdg_model_fail_selftest(true);
    control(WD_NIBBLE_SELFTEST);
    board::cpu_spend(us(1));
    EXPECT_EQ(io_read32(board::WDG_STATUS), 0u);
}

TEST_F(WdgModelTest, ReadBackFaultAndTimeBaseReset)
{
    io_write32(board::WDG_TIMEOUT, 100000);  // 1 ms
    board::wdg_model_corrupt_readback(true);
    control(0x5);
    EXPECT_NE(io_read32(board::WDG_CONTROL), 0x5u);
    board::wdg_model_corrupt_readback(false);
    control(0);

    board::cpu_spend(us(5000));
    control(0xB);
    board::cpu_spend(us(400));
    board::tb_write_upper(0);
    board::tb_write_lower(0);  // the count keeps its 600 µs
    // The deadline is a time base value, so with the time base at zero it equals the time left:
    // 1000 - 400 = 600 µs.
    EXPECT_EQ(board::wdg_model_deadline(), us(600));
    board::cpu_spend(us(599));
    EXPECT_EQ(wdg_raised, 0u);
    board::cpu_spend(us(2));
    EXPECT_EQ(wdg_raised, 1u);
}

}  // namespace
