/*
 * Checks the ICS307 clock synthesiser code at two levels. The first fixture runs only the
 * calculation, which turns a wanted frequency into divider values and a five-word programming
 * word. The second creates a whole synthesiser on the module state, so the words pass through two
 * callbacks into registers and on to the engine model. The calculation carries state: the range
 * chosen for one frequency steers the next, so the order of calls within a test matters.
 */
#include <cstring>

#include "can/zkpll_ics307.h"
#include "canfd_fixture.h"

namespace {

struct calc_case {
    uint32_t f;
    uint32_t table, row, od, p, q, achieved;
};

class Ics307CalcTest : public CanFdTest {
protected:
    ZkPllICS307Cfg *s = nullptr;
    uint32_t achieved = 0, w[5] = {};
    void SetUp() override
    {
        CanFdTest::SetUp();
        ASSERT_EQ(ZKPll_ICS307_cfg_init(&s, 50000000), 0u);
    }
    void TearDown() override { ZKPll_ICS307_cfg_deinit(s); }
};

TEST_F(Ics307CalcTest, VectorsFromTheStartState)
{
    // The dividers obey f = 50 MHz * p / (q * od). The first row gives 50 MHz * 104 / (25 * 13) =
    // 16 MHz exactly; the second gives 100 MHz / 8232 = 12147.7, reported as 12148.
    const calc_case cases[] = {
        {16000000, 2, 16, 13, 104, 25, 16000000},
        {12148, 1, 5, 8232, 12, 6, 12148},
        {40000000, 1, 17, 5, 12, 3, 40000000},
        {160000000, 1, 19, 2, 32, 5, 160000000},
    };
    for (const calc_case &c : cases) {
        // Each row needs a fresh configuration, since the range left by the row before would
        // influence the choice.
        ZKPll_ICS307_cfg_deinit(s);
        ASSERT_EQ(ZKPll_ICS307_cfg_init(&s, 50000000), 0u);
        ASSERT_EQ(ZKPll_ICS307_cfg_CalculateProgrammingWord(s, c.f, &achieved, w), 0u) << c.f;
        EXPECT_EQ(s->table, c.table) << c.f;
        EXPECT_EQ(s->row, c.row) << c.f;
        EXPECT_EQ(s->od, c.od) << c.f;
        EXPECT_EQ(s->p, c.p) << c.f;
        EXPECT_EQ(s->q, c.q) << c.f;
        EXPECT_EQ(achieved, c.achieved) << c.f;
    }
}

TEST_F(Ics307CalcTest, TheWorkedExampleWord)
{
    // The 16 MHz step leaves table 2 selected, so 160 MHz lands on table 2 row 19. From the start
    // state the same request takes table 1 row 19, as in the vectors above.
    ASSERT_EQ(ZKPll_ICS307_cfg_CalculateProgrammingWord(s, 16000000, &achieved, w), 0u);
    ASSERT_EQ(ZKPll_ICS307_cfg_CalculateProgrammingWord(s, 160000000, &achieved, w), 0u);
    EXPECT_EQ(s->table, 2u);
    EXPECT_EQ(s->row, 19u);
    EXPECT_EQ(w[0], 0x00030032u);
    EXPECT_EQ(w[1], 0u);
    EXPECT_EQ(w[2], 0x4C000000u);
    EXPECT_EQ(w[3], 0x18034000u);
    EXPECT_EQ(w[4], 0u);
}

TEST_F(Ics307CalcTest, OutOfRangeChangesNothingAndTheWindowHolds)
{
    ASSERT_EQ(ZKPll_ICS307_cfg_CalculateProgrammingWord(s, 16000000, &achieved, w), 0u);
    // The whole structure is copied so that a refused request that alters a field is noticed. The
    // two requests below lie 1 Hz outside either end of 12148..200000000.
    const ZkPllICS307Cfg before = *s;
    EXPECT_EQ(ZKPll_ICS307_cfg_CalculateProgrammingWord(s, 12147, &achieved, w), 1004u);
    EXPECT_EQ(ZKPll_ICS307_cfg_CalculateProgrammingWord(s, 200000001, &achieved, w), 1004u);
    EXPECT_EQ(std::memcmp(&before, s, sizeof before), 0);
    // 17 MHz lies in the window 14.4..17.6 MHz: od 13 stays although bit 24 would pick another row
    ASSERT_EQ(ZKPll_ICS307_cfg_CalculateProgrammingWord(s, 17000000, &achieved, w), 0u);
    EXPECT_EQ(s->od, 13u);
    ZKPll_ICS307_cfg_revertParameter(s);
    EXPECT_EQ(s->windowLow, 14400000u);
}

TEST_F(Ics307CalcTest, OutputDividerCodesAndChargePump)
{
    // 1 MHz moves to table 2 row 12, od 212: a code from the formula for od >= 38
    ASSERT_EQ(ZKPll_ICS307_cfg_CalculateProgrammingWord(s, 1000000, &achieved, w), 0u);
    EXPECT_EQ(s->od, 212u);
    // The argument is split as 1.25e-6 * m * d. For 18 both 18 * 1 and 9 * 2 have too large an m,
    // so 6 * 3 is taken. An argument of 0 gets the mask of a single step.
    EXPECT_EQ(ZKPll_ICS307_cfg_calculateIcpMask(1.25e-6 * 4), 0x10u);  // m 4, d 1
    EXPECT_EQ(ZKPll_ICS307_cfg_calculateIcpMask(1.25e-6 * 18), 0x0Au);  // m 9 too big: m 6, d 3
    EXPECT_EQ(ZKPll_ICS307_cfg_calculateIcpMask(0.0), ZKPll_ICS307_cfg_calculateIcpMask(1.25e-6));
}

// A ratio no divider pair of 1..2055 comes near (no number, not above 0,
// too small or too large) is no pair, never a multiplier of 0 or a cast of
// a NaN.
TEST_F(Ics307CalcTest, ARatioNoPairReachesIsRefused)
{
    // 1e-4 lies below the smallest ratio 1/2055, about 4.87e-4, and 2056 just above the largest.
    // The 7s are markers that must survive, as a refusal leaves the outputs unwritten.
    for (const double x : {__builtin_nan(""), -1.0, 0.0, 1e-12, 1e-4, 2056.0, 1e300, __builtin_inf()}) {
        uint32_t p = 7, q = 7;
        EXPECT_EQ(ZkPll_ICS307_cfg_findContinuedFractionLowJitter(&p, &q, x, 0.0005 * x), ZKPLL_ICS307_ERR_NO_PAIR)
            << x;
        EXPECT_EQ(p, 7u);
        EXPECT_EQ(q, 7u);
    }
    uint32_t p = 0, q = 0;
    EXPECT_EQ(ZkPll_ICS307_cfg_findContinuedFractionLowJitter(&p, &q, 1.5, 0.0005 * 1.5), 0u);
    EXPECT_EQ(p, 3u);
    EXPECT_EQ(q, 2u);
}

// The synthesiser writes through callbacks into channel 1's register block.
int pll_write(void *ctx, uint16_t off, uint16_t v)
{
    board::canfd_module_reg_write(static_cast<board::canfd_module_state *>(ctx), off, v);
    return 0;
}
int pll_read(void *ctx, uint16_t off, uint16_t *v)
{
    *v = board::canfd_module_reg_read(static_cast<board::canfd_module_state *>(ctx), off);
    return 0;
}

class Ics307Test : public CanFdTest {
protected:
    ZkPllICS307 *pll = nullptr;
    void TearDown() override
    {
        if (pll)
            ZkPll_ICS307_destroy(&pll);
    }
};

TEST_F(Ics307Test, CreateProgramsSixteenThenTheWordReachesTheEngine)
{
    ASSERT_EQ(ZkPll_ICS307_create(&pll, mod, pll_write, pll_read), 0);
    EXPECT_EQ(pll->currentFrequency, 16000000u);
    EXPECT_EQ(mod->ch[0].pll_programs, 1u);
    ASSERT_EQ(ZkPll_ICS307_setOutputFrequency(pll, 160000000), 0);
    // Each 32-bit word goes out low half first from offset 0x80: 0x00030032 becomes 0x0032, 0x0003
    // and 0x18034000 becomes 0x4000, 0x1803.
    const uint16_t regs[] = {0x0032, 0x0003, 0, 0, 0, 0x4C00, 0x4000, 0x1803};
    for (unsigned k = 0; k < 8; ++k)
        EXPECT_EQ(board::canfd_module_peek(mod, 0x80 + 2 * k), regs[k]) << k;
    EXPECT_EQ(board::canfd_module_peek(mod, 0x98), 1);
    EXPECT_EQ(mod->ch[0].pll_words[3], 0x18034000u);
    EXPECT_EQ(ZkPll_ICS307_setOutputFrequency(pll, 160000000), 0);
    EXPECT_EQ(mod->ch[0].pll_programs, 2u) << "the same frequency writes nothing";
    EXPECT_EQ(ZkPll_ICS307_getMaxOutputFrequency(), 161600000u);
}

TEST_F(Ics307Test, BusyEngineKeepsTheOldFrequency)
{
    ASSERT_EQ(ZkPll_ICS307_create(&pll, mod, pll_write, pll_read), 0);
    mod->ch[0].pll_busy_ticks = board::time_rate() / 100;  // 10 ms: still in time
    EXPECT_EQ(ZkPll_ICS307_setOutputFrequency(pll, 40000000), 0);
    // Read after the 40 MHz call succeeded, so this is the divider that has to come back when the
    // 160 MHz request times out.
    const uint32_t od = pll->cfg->od;
    mod->ch[0].pll_busy_ticks = board::time_rate() * 12 / 1000;  // 12 ms: too long
    EXPECT_EQ(ZkPll_ICS307_setOutputFrequency(pll, 160000000), 6);
    // After a failure the two frequencies differ: currentFrequency keeps the last one programmed,
    // while getOutputFrequency reports the last one calculated.
    EXPECT_EQ(pll->currentFrequency, 40000000u);
    uint32_t f = 0;
    EXPECT_EQ(ZkPll_ICS307_getOutputFrequency(pll, &f), 0);
    EXPECT_EQ(f, 160000000u) << "the failed calculation's achieved frequency";
    EXPECT_EQ(pll->cfg->od, od) << "the range selection is restored";
}

TEST_F(Ics307Test, RefusedFrequenciesAndNullArguments)
{
    ASSERT_EQ(ZkPll_ICS307_create(&pll, mod, pll_write, pll_read), 0);
    EXPECT_EQ(ZkPll_ICS307_setOutputFrequency(pll, 12147), 10);
    ASSERT_NE(msg_captured(16, 5), nullptr);
    EXPECT_NE(msg_captured(16, 5)->text.find("The frequency 12147 is out of range [12148..200000000]."),
              std::string::npos);
    // With no handle there is no channel to name, so the message prints 4294967295, which is -1 as
    // an unsigned 32-bit number.
    EXPECT_EQ(ZkPll_ICS307_setOutputFrequency(nullptr, 1000000), 1);
    EXPECT_EQ(msg_captured(16, 1)->text,
              "ZkPll_ICS307_setOutputFrequency on channel 4294967295: Parameter Pll was NULL.");
    EXPECT_EQ(ZkPll_ICS307_getOutputFrequency(pll, nullptr), 1);
    ZkPllICS307 *none = nullptr;
    EXPECT_EQ(ZkPll_ICS307_destroy(&none), 1);
}

TEST_F(Ics307Test, MeasuredFrequencyCountsTheEngineClock)
{
    ASSERT_EQ(ZkPll_ICS307_create(&pll, mod, pll_write, pll_read), 0);
    // The engine clock is set directly, while the programmed frequency is still 16 MHz, so the
    // result has to come from measuring. The tolerance is 0.1 percent.
    mod->ch[0].pll_hz = 160000000;
    uint32_t f = 0;
    ASSERT_EQ(ZkPll_ICS307_getMeasuredFrequency(pll, &f), 0);
    EXPECT_NEAR(f, 160000000.0, 160000.0);
}

}  // namespace
