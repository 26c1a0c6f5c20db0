/*
 * Drives the clock and PROM model through its 16-bit I/O registers while board time is moved by
 * hand. The fixture's two reg helpers write a register's number to the index port, then write or
 * read its value at the data port. Model functions serve only to install it, set busy times and
 * look at PROM cells and counts.
 */
#include "platform/rtc_model.h"

#include "platform/cpu.h"
#include "platform/io.h"
#include "support/board_test.h"

namespace {

class RtcModelTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        board::rtc_model_install();
    }
    static void reg(unsigned i, uint8_t v)
    {
        io_write16(board::RTC_INDEX, uint16_t(i));
        io_write16(board::RTC_DATA, v);
    }
    static uint8_t reg(unsigned i)
    {
        io_write16(board::RTC_INDEX, uint16_t(i));
        return uint8_t(io_read16(board::RTC_DATA));
    }
};

TEST_F(RtcModelTest, ClockIsSetThroughItsTimeRegistersAndLatchedForReading)
{
    const uint8_t bcd[9] = {0x00, 0x30, 0x59, 0x23, 0x28, 0x02, 0x23, 0x02, 0x09};  // 28.2.23 23:59:30.00
    for (unsigned i = 0; i < 9; i++)
        reg(0x20 + i, bcd[i]);
    reg(0xF1, 0);  // set
    board::time_advance(31 * board::time_rate());
    EXPECT_EQ(reg(0x21), 0x30);  // not latched yet
    // Reading 0xF1 latches the running time: 23:59:30 plus 31 s is 00:00:01 on the next day.
    reg(0xF1);
    EXPECT_EQ(reg(0x21), 0x01);
    EXPECT_EQ(reg(0x24), 0x01);  // 1 March: 2023 is no leap year
    EXPECT_EQ(reg(0x25), 0x03);
    EXPECT_EQ(reg(0x28), 0x09);
}

TEST_F(RtcModelTest, PromIgnoresCommandsWhileBusy)
{
    board::rtc_model_set_prom_busy_ticks(100, 100);
    board::rtc_model_prom()[10] = 0x11;
    io_write16(board::PROM_CONTROL, 10);
    EXPECT_TRUE(io_read16(board::PROM_CONTROL) & board::PROM_BUSY);
    io_write16(board::PROM_DATA, 0x99);
    io_write16(board::PROM_CONTROL, board::PROM_WRITE | 10);
    // Both writes above fall into the busy time, yet the count rises by one.
    EXPECT_EQ(board::rtc_model_prom_ignored(), 1u);
    board::time_advance(100);
    EXPECT_EQ(io_read16(board::PROM_CONTROL), 10);
    EXPECT_EQ(io_read16(board::PROM_DATA), 0x11);
    EXPECT_EQ(board::rtc_model_prom()[10], 0x11);
}

}  // namespace
