/*
 * Drives the challenge and response model through its registers on board time and checks trip
 * counts, status bits and two callbacks. The fixture programs one unit, the tests move time with
 * cpu_spend and answer or miss its challenges. Unit registers are written directly, while global
 * ones go through a helper that unlocks first. Time is counted from the enable, the last write of
 * the setup, so the durations spent in a test add up.
 */
#include "platform/crm_model.h"

#include "frame/safety_words.h"
#include "platform/cpu.h"
#include "platform/io.h"
#include "support/board_test.h"

namespace {

// Outside the fixture because the handlers are plain functions without arguments; SetUp zeroes
// both for each test.
unsigned raised, resets;
void count_raise() { raised++; }
void count_reset() { resets++; }

using board::crm_global_reg;
using board::crm_unit_reg;

class CrmModelTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        raised = resets = 0;
        board::crm_model_install();
        board::crm_model_set_machine_check(count_raise);
        board::crm_model_set_hreset(count_reset);
    }
    void TearDown() override
    {
        board::crm_model_set_machine_check(nullptr);
        board::crm_model_set_hreset(nullptr);
    }

    // Time base ticks for n milliseconds; fractions let a test stop just before or after a
    // boundary.
    static uint64_t ms(double n) { return uint64_t(n * double(board::time_rate()) / 1e3); }
    static void global(uint32_t off, uint32_t v)
    {
        io_write32(crm_global_reg(board::CRM_G_LOCK), CRM_HW_UNLOCK_WORD);
        io_write32(crm_global_reg(off), v);
    }
    // Unit 1: 10 ms period, 5 ms limit, pairs (0x11, 0xA1) (0x22, 0xA2), trip limit 1.
    static void unit1(uint32_t mode)
    {
        global(board::CRM_G_CONTROL, CRM_CTRL_RESET_PATTERN);
        // The busy bit 0x80 is gone 0.011 ms after the reset pattern, so 0.02 ms is past the reset
        // phase before the run pattern.
        board::cpu_spend(ms(0.02));
        global(board::CRM_G_CONTROL, CRM_CTRL_RUN_PATTERN);
        // Periods and pair count are written less one: 9 is 10 ms, 4 is 5 ms, 1 is two pairs. The
        // trip limit is written as it is.
        io_write32(crm_unit_reg(1, board::CRM_U_CHAL_PERIOD), 9);
        io_write32(crm_unit_reg(1, board::CRM_U_RESP_PERIOD), 4);
        io_write32(crm_unit_reg(1, board::CRM_U_TRIP_LIMIT), 1);
        io_write32(crm_unit_reg(1, board::CRM_U_PAIR_COUNT), 1);
        const uint32_t pairs[4] = {0x11, 0xA1, 0x22, 0xA2};
        for (uint32_t k = 0; k < 4; k++)
            io_write32(crm_unit_reg(1, 4 * k), pairs[k]);
        // Unit 1's mode starts at bit 2, so mode 3 is written as 0xC; its enable is bit 1.
        global(board::CRM_G_ACTION_MODE, mode << 2);
        global(board::CRM_G_ENABLE, 2);
    }
    static uint32_t reg(uint32_t off) { return io_read32(crm_unit_reg(1, off)); }
};

TEST_F(CrmModelTest, ResetPhaseAndUnlock)
{
    io_write32(crm_global_reg(board::CRM_G_CONTROL), CRM_CTRL_RESET_PATTERN);
    EXPECT_EQ(board::crm_model_refused_writes(), 1u);
    global(board::CRM_G_CONTROL, CRM_CTRL_RESET_PATTERN);
    EXPECT_EQ(io_read32(crm_global_reg(board::CRM_G_CONTROL)), CRM_CTRL_RESET_PATTERN | 0x80u);
    board::cpu_spend(ms(0.011));
    EXPECT_EQ(io_read32(crm_global_reg(board::CRM_G_CONTROL)), uint32_t(CRM_CTRL_RESET_PATTERN));
    // Unlocked this time, so the value alone gets it refused.
    global(board::CRM_G_CONTROL, 0x1234);  // neither pattern
    EXPECT_EQ(board::crm_model_refused_writes(), 2u);
}

TEST_F(CrmModelTest, AnswersMissingWrongAndCorrect)
{
    unit1(1);
    EXPECT_EQ(reg(board::CRM_U_CHALLENGE), 0x11u);
    io_write32(crm_unit_reg(1, board::CRM_U_RESPONSE), 0xA1);  // correct
    board::cpu_spend(ms(10));
    EXPECT_EQ(reg(board::CRM_U_CHALLENGE), 0x22u);
    EXPECT_EQ(reg(board::CRM_U_TRIPS), 0u);
    board::cpu_spend(ms(5.1));  // missing: counted at the end of the window
    EXPECT_EQ(reg(board::CRM_U_TRIPS), 1u);
    io_write32(crm_unit_reg(1, board::CRM_U_RESPONSE), 0xA2);  // late: counts nothing
    EXPECT_EQ(reg(board::CRM_U_TRIPS), 1u);
    EXPECT_EQ(raised, 0u);
    // 20.1 ms since the enable: the third window, back at the first pair.
    board::cpu_spend(ms(5));
    EXPECT_EQ(reg(board::CRM_U_CHALLENGE), 0x11u);
    io_write32(crm_unit_reg(1, board::CRM_U_RESPONSE), 0xA2);  // wrong: counted at once, past the limit
    EXPECT_EQ(reg(board::CRM_U_TRIPS), 2u);
    EXPECT_EQ(reg(board::CRM_U_TOTAL), 2u);
    EXPECT_EQ(raised, 1u);
    EXPECT_EQ(io_read32(crm_global_reg(board::CRM_G_CONTROL)) & 2u, 2u);
    // reading the status acknowledges the machine check; the failed bit stays
    EXPECT_EQ(io_read32(crm_global_reg(board::CRM_G_ACTION_STATUS)), (1u << 17) | (1u << 1));
    EXPECT_EQ(io_read32(crm_global_reg(board::CRM_G_CONTROL)) & 2u, 0u);
    EXPECT_EQ(io_read32(crm_global_reg(board::CRM_G_ACTION_STATUS)), 1u << 17);
    // a correct answer clears trips and the failed bit
    board::cpu_spend(ms(10));
    io_write32(crm_unit_reg(1, board::CRM_U_RESPONSE), 0xA2);
    EXPECT_EQ(reg(board::CRM_U_TRIPS), 0u);
    // Only the trips are cleared; the total keeps both failures.
    EXPECT_EQ(reg(board::CRM_U_TOTAL), 2u);
    EXPECT_EQ(io_read32(crm_global_reg(board::CRM_G_ACTION_STATUS)), 0u);
    EXPECT_EQ(board::crm_model_correct_answers(1), 2u);
}

TEST_F(CrmModelTest, ActionModesAndTriggers)
{
    unit1(3);  // hardware reset
    // The windows ending at 5 and 15 ms both pass unanswered: two trips, past the limit of 1.
    board::cpu_spend(ms(15.1));
    EXPECT_EQ(resets, 1u);
    EXPECT_EQ(raised, 0u);

    global(board::CRM_G_HRESET_DELAY, 20);
    global(board::CRM_G_MCP_TRIGGER, CRM_HRESET_TRIG_WORD);  // wrong word
    EXPECT_EQ(raised, 0u);
    global(board::CRM_G_MCP_TRIGGER, CRM_MCP_TRIG_WORD);
    EXPECT_EQ(raised, 1u);
    EXPECT_EQ(io_read32(crm_global_reg(board::CRM_G_ACTION_STATUS)) & 0x7FFFu, 0u);
    board::cpu_spend(ms(19.9));
    // The machine check came at once, but its reset waits out the 20 ms delay: none at 19.9, one
    // at 20.1.
    EXPECT_EQ(resets, 1u);
    board::cpu_spend(ms(0.2));
    EXPECT_EQ(resets, 2u);
    global(board::CRM_G_HRESET_TRIGGER, CRM_HRESET_TRIG_WORD);
    EXPECT_EQ(resets, 3u);
}

TEST_F(CrmModelTest, DisabledUnitPresentsNothingAndTimeBaseResetKeepsThePeriod)
{
    unit1(0);
    board::cpu_spend(ms(3));
    // Zeroed 3 ms into the window; the trip must still come at 5 ms of elapsed time, between 4.9
    // and 5.1.
    board::tb_write_upper(0);
    board::tb_write_lower(0);
    board::cpu_spend(ms(1.9));  // 4.9 ms into the window
    EXPECT_EQ(reg(board::CRM_U_TRIPS), 0u);
    board::cpu_spend(ms(0.2));
    EXPECT_EQ(reg(board::CRM_U_TRIPS), 1u);
    global(board::CRM_G_ENABLE, 0);
    EXPECT_EQ(reg(board::CRM_U_CHALLENGE), 0u);
    // Ten periods long, yet the disabled unit adds no trip and keeps the one it had.
    board::cpu_spend(ms(100));
    EXPECT_EQ(reg(board::CRM_U_TRIPS), 1u);
}

}  // namespace
