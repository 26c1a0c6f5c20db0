/*
 * Exercises the system controller model through its I/O registers. A command written to the
 * mailbox reads as busy for a set number of polls, then as an echo, until the writer takes it back
 * by writing zero. The mailbox has to read zero before the next command, and the model counts
 * breaches of that order.
 */
#include "platform/sysctl_model.h"

#include "platform/cpu.h"
#include "platform/io.h"
#include "support/board_test.h"

namespace {

class SysctlModelTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        board::sysctl_model_install();
    }
    static uint16_t mb() { return io_read16(board::SYSCTL_MAILBOX); }
    static void mb(uint16_t w) { io_write16(board::SYSCTL_MAILBOX, w); }
};

TEST_F(SysctlModelTest, MailboxShowsBusyThenEchoThenZero)
{
    // Two busy reads come before the echo, and one more echo read follows the take-back before
    // zero appears.
    board::sysctl_model_set_delays(2, 1);
    board::sysctl_model_set_reading(0x40, 0x4A);
    mb(0x4000);
    EXPECT_EQ(mb(), board::SYSCTL_BUSY);
    EXPECT_EQ(mb(), board::SYSCTL_BUSY);
    EXPECT_EQ(mb(), 0x404A);
    EXPECT_EQ(mb(), 0x404A);  // held until taken back
    mb(0);
    EXPECT_EQ(mb(), 0x404A);
    EXPECT_EQ(mb(), 0);
    EXPECT_TRUE(board::sysctl_model_idle());
    EXPECT_EQ(board::sysctl_model_violations(), 0u);
}

TEST_F(SysctlModelTest, ProtocolBreachesAreCounted)
{
    board::sysctl_model_set_delays(3, 3);
    mb(0x3000);
    mb(0);       // taken back before the echo
    mb(0x2000);  // written before the controller was idle again
    EXPECT_EQ(board::sysctl_model_violations(), 2u);
}

TEST_F(SysctlModelTest, WaitingBeyondThePollBudgetThrows)
{
    board::sysctl_model_set_poll_budget(10);
    mb(0x3000);  // answered at once, but nobody takes the echo back
    // These ten reads use up the budget, so the eleventh throws.
    for (int i = 0; i < 10; i++)
        mb();
    EXPECT_THROW(mb(), board::sysctl_model_stuck);
}

TEST_F(SysctlModelTest, WatchdogEnableNeedsTheUnlockWithItsGuardByte)
{
    // One whole exchange: command, poll for the echo, take-back, poll for zero. One poll each is
    // enough because this test sets no delays.
    auto send = [](uint16_t w) {
        mb(w);
        mb();
        mb(0);
        mb();
    };
    send(0x5C07);
    EXPECT_FALSE(board::sysctl_model_wdt_enabled());
    send(0x5300);  // wrong guard byte
    send(0x5C07);
    EXPECT_FALSE(board::sysctl_model_wdt_enabled());
    // The guard byte goes into the low half of the unlock word. The low byte of 0x5C07 is then the
    // watchdog code read back below as 7.
    send(0x5300 | board::SYSCTL_WDT_GUARD);
    send(0x5C07);
    EXPECT_TRUE(board::sysctl_model_wdt_enabled());
    EXPECT_EQ(board::sysctl_model_wdt_code(), 7);
}

TEST_F(SysctlModelTest, RawReadingsAndBoardStatus)
{
    board::sysctl_model_set_vbat_raw(500);
    board::sysctl_model_set_pressure_raw(321);
    EXPECT_EQ(io_read16(board::SYSCTL_VBAT), 500);
    EXPECT_EQ(io_read16(board::SYSCTL_PRESSURE), 321);
    EXPECT_EQ(io_read32(board::BOARD_STATUS) & board::BOARD_STATUS_REMOTE_IN, uint32_t(board::BOARD_STATUS_REMOTE_IN));
    board::sysctl_model_set_remote_in(true);
    // The status bit is inverted: it is set until the remote input is switched on.
    EXPECT_EQ(io_read32(board::BOARD_STATUS) & board::BOARD_STATUS_REMOTE_IN, 0u);
}

// The board writes a command every few background passes for weeks: the
// model keeps the last ones and counts the rest.
TEST_F(SysctlModelTest, KeepsTheLastCommandsAndCountsAll)
{
    const unsigned n = 4 * board::SYSCTL_MODEL_KEPT + 3;
    for (unsigned i = 0; i < n; i++) {
        mb(uint16_t(0x3000 | (i & 0xFF)));
        mb(0);
    }
    const std::vector<uint16_t> kept = board::sysctl_model_commands();
    ASSERT_EQ(kept.size(), size_t(board::SYSCTL_MODEL_KEPT));
    // With K commands kept, n is 4K + 3, so the oldest one left has index n - K = 3K + 3, cut to
    // its low byte as it was when written.
    EXPECT_EQ(kept.front(), 0x3000 | ((n - board::SYSCTL_MODEL_KEPT) & 0xFF));
    EXPECT_EQ(kept.back(), 0x3000 | ((n - 1) & 0xFF));
    EXPECT_EQ(board::sysctl_model_command_total(), n);
    EXPECT_EQ(board::sysctl_model_command_count(0x30), n);
}

}  // namespace
