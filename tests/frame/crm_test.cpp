/*
 * Tests challenge-response monitoring on a modelled board. A unit hands out a challenge per period
 * and expects the paired response within a time limit; missed or wrong answers count as trips, and
 * passing the failure limit raises a machine check. Unit 0 belongs to the supervisor, whose own
 * test cycle makes that unit fail on purpose. A test normally calls zk7310_crm_init(), adds units,
 * starts the monitoring and moves time with run() or board::cpu_spend(), then looks at return
 * codes, model registers, CrmGeneralAdmin and the dispatch results.
 */
#include "frame/crm.h"

#include <cstring>

#include "frame/safety_words.h"
#include "supervision_fixture.h"

namespace {

constexpr uint32_t UNIT_ID = 0x2001;
// Challenge and response alternate: 0x11 is answered by 0xA1, 0x22 by 0xA2. The count passed along
// with it is in pairs, so 4 for these eight values.
const uint32_t PAIRS[8] = {0x11, 0xA1, 0x22, 0xA2, 0x33, 0xA3, 0x44, 0xA4};

// Takes the place of the random source behind the supervisor's phase lengths, so that its timing
// repeats from run to run.
int fixed_four() { return 4; }

class CrmTest : public SupervisionTest {
protected:
    void SetUp() override
    {
        SupervisionTest::SetUp();
        zk7310_crm_rand_set(fixed_four);
    }

    static uint32_t unit_reg(unsigned u, uint32_t off) { return board::crm_model_unit(u, off); }
    static uint32_t global(uint32_t off) { return board::crm_model_global(off); }
    static uint32_t total_failures() { return unit_reg(0, board::CRM_U_TOTAL); }

    // Runs until the supervisor has come back to state 0 `cycles` times.
    static int run_cycles(int cycles, double max_seconds = 60.0, double step = 0.001)
    {
        // Returns the sum of the failures that run() reports, one step at a time. The time limit
        // ends the loop when the supervisor hangs, and the check on done then fails the test.
        int failures = 0, done = 0;
        uint32_t last = CrmGeneralAdmin.sv_state;
        uint64_t end = board::tb_read() + ticks(max_seconds);
        while (done < cycles && board::tb_read() < end) {
            failures += run(step, step);
            // Only the change from CHECK2 to START completes a cycle; a fall back to START out of
            // an earlier state, as after a time base reset, does not count.
            if (last == CRM_SV_STATE_CHECK2 && CrmGeneralAdmin.sv_state == CRM_SV_STATE_START)
                done++;
            last = CrmGeneralAdmin.sv_state;
        }
        EXPECT_EQ(done, cycles);
        return failures;
    }
};

TEST_F(CrmTest, InitConfiguresTheSupervisorUnit)
{
    zk7310_crm_init();
    EXPECT_EQ(IsChalRespMonitorInitialized, CRM_INITIALIZED_MARKER);
    EXPECT_EQ(IsChalRespMonitorInitializedRed, CRM_INITIALIZED_MARKER_RED);
    EXPECT_EQ(CrmGeneralAdmin.unit_count, 1u);
    EXPECT_EQ(CrmGeneralAdmin.causing_index, -1);
    EXPECT_EQ(std::string(CrmUnitDataCluster[0].name), "CnrMonitorSupervisor");
    EXPECT_EQ(CrmUnitDataCluster[0].id, CRM_SUPERVISOR_ID);
    EXPECT_EQ(CrmUnitDataCluster[0].chal_period_ms, 500u);
    EXPECT_EQ(CrmUnitDataCluster[0].time_limit_ms, 400u);
    EXPECT_EQ(global(board::CRM_G_CONTROL), uint32_t(CRM_CTRL_RUN_PATTERN));
    // The registers hold the value minus one: 500 ms becomes 499, 400 ms becomes 399, and 16 pairs
    // become 15, with their 32 values in the words from offset 0 on.
    EXPECT_EQ(unit_reg(0, board::CRM_U_CHAL_PERIOD), 499u);
    EXPECT_EQ(unit_reg(0, board::CRM_U_RESP_PERIOD), 399u);
    EXPECT_EQ(unit_reg(0, board::CRM_U_TRIP_LIMIT), 2u);
    EXPECT_EQ(unit_reg(0, board::CRM_U_PAIR_COUNT), 15u);
    for (unsigned k = 0; k < 32; k++)
        EXPECT_EQ(unit_reg(0, 4 * k), SupervisorChalRespValues[k]) << k;
    EXPECT_EQ(global(board::CRM_G_ACTION_MODE), 0u);
    // Init sets the supervisor's unit up but enables nothing; that is left to
    // zk7310_crm_monitoring_start().
    EXPECT_EQ(global(board::CRM_G_ENABLE), 0u);
    EXPECT_EQ(board::crm_model_refused_writes(), 0u);
    // a second init changes nothing
    zk7310_crm_init();
    EXPECT_EQ(CrmGeneralAdmin.unit_count, 1u);
}

// One refused call: the arguments of zk7310_crm_unit_init() in its order, with count in pairs and
// the times in seconds, then the message number, which is also the expected exit code.
struct unit_case {
    const char *what;
    uint32_t id, fail_limit, mode, count;
    const uint32_t *pairs;
    double period, limit;
    int number;
};

TEST_F(CrmTest, UnitParametersAreRefusedWithTheirMessage)
{
    static const uint32_t repeated_response[4] = {1, 7, 2, 7};
    static const uint32_t repeated_challenge[4] = {1, 7, 1, 8};
    static const uint32_t with_zero[4] = {1, 7, 2, 0};
    // The first row shows that equal times are refused. In the second the limit of 0.0005 s is too
    // short as well, so 1040 also fixes that the period is checked before the limit.
    const unit_case cases[] = {
        {"period 0.01 s, limit 0.01 s", 9, 1, 0, 4, PAIRS, 0.01, 0.01, 1044},
        {"period below 0.002 s", 9, 1, 0, 4, PAIRS, 0.001, 0.0005, 1040},
        {"period above 16.384 s", 9, 1, 0, 4, PAIRS, 16.385, 0.5, 1040},
        {"limit below 0.001 s", 9, 1, 0, 4, PAIRS, 0.01, 0.0005, 1038},
        {"failure limit 256", 9, 256, 0, 4, PAIRS, 0.01, 0.005, 1039},
        {"mode 4", 9, 1, 4, 4, PAIRS, 0.01, 0.005, 1041},
        {"no pairs", 9, 1, 0, 0, PAIRS, 0.01, 0.005, 1042},
        {"17 pairs", 9, 1, 0, 17, PAIRS, 0.01, 0.005, 1042},
        {"identifier of the supervisor", CRM_SUPERVISOR_ID, 1, 0, 4, PAIRS, 0.01, 0.005, 1051},
        {"null pairs", 9, 1, 0, 2, nullptr, 0.01, 0.005, 1046},
        {"repeated challenge", 9, 1, 0, 2, repeated_challenge, 0.01, 0.005, 1048},
        {"repeated response", 9, 1, 0, 2, repeated_response, 0.01, 0.005, 1049},
        {"zero value", 9, 1, 0, 2, with_zero, 0.01, 0.005, 1050},
    };
    for (const unit_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh board, since the refused call ends in a board exit and the
        // unit count below must be that of the init alone.
        board_test_reset();
        sup_messages.clear();
        board_up();
        zk7310_crm_init();
        EXPECT_BOARD_EXIT(zk7310_crm_unit_init("U", c.id, c.fail_limit, c.mode, c.count, c.pairs, c.period, c.limit),
                          c.number);
        EXPECT_TRUE(message_seen(c.number));
        EXPECT_EQ(CrmGeneralAdmin.unit_count, 1u);
        if (c.number == 1044) {
            EXPECT_EQ(message_text(1044),
                      "The specified challenge-response monitoring timing parameters are invalid (unit ID = 9): The "
                      "challenge period must be greater than the timeout limit.");
        }
    }
    // The messages are cleared only at the start of a pass, so that of the last case is still
    // there.
    EXPECT_EQ(message_text(1050),
              "The specified value pairs for challenge-response monitoring must not contain zero (unit ID = 9).");
}

TEST_F(CrmTest, SixteenthUnitIsRefused)
{
    zk7310_crm_init();
    // Identifiers 1 to 14 and the supervisor make 15 units, which fills the table.
    for (uint32_t id = 1; id < 15; id++)
        zk7310_crm_unit_init("U", id, 1, 0, 4, PAIRS, 0.01, 0.005);
    EXPECT_EQ(CrmGeneralAdmin.unit_count, 15u);
    EXPECT_BOARD_EXIT(zk7310_crm_unit_init("U", 99, 1, 0, 4, PAIRS, 0.01, 0.005), 1043);
    EXPECT_EQ(message_text(1043), "No further challenge-response monitoring unit available.");
}

TEST_F(CrmTest, InitRefusals)
{
    EXPECT_BOARD_EXIT(zk7310_crm_unit_init("U", 1, 1, 0, 4, PAIRS, 0.01, 0.005), 1035);
    EXPECT_BOARD_EXIT(zk7310_crm_int_hook_fcn_set(sup_count_hook), 1035);

    board::crm_model_set_reset_ticks(ticks(0.001));  // the reset phase never ends in time
    EXPECT_BOARD_EXIT(zk7310_crm_init(), 1052);

    // Each of the next two refusals gets a new board, and fw is changed before board_up() so that
    // the init meets the changed value.
    board_test_reset();
    fw.system_pld_fw = {1, 4, 0, 0};
    board_up();
    EXPECT_BOARD_EXIT(zk7310_crm_init(), 1036);

    board_test_reset();
    fw.revision = 19;
    board_up();
    EXPECT_BOARD_EXIT(zk7310_crm_init(), 1037);
}

TEST_F(CrmTest, ChallengeReadTwiceIsNewOnlyOnce)
{
    zk7310_crm_init();
    zk7310_crm_unit_init("Task", UNIT_ID, 3, 0, 4, PAIRS, 0.01, 0.005);
    ASSERT_EQ(zk7310_crm_monitoring_start(CRM_START_KEY), CRM_OK);
    uint32_t challenge = 0, is_new = 0;
    ASSERT_EQ(zk7310_crm_unit_challenge_get(UNIT_ID, &challenge, &is_new), CRM_OK);
    EXPECT_EQ(challenge, 0x11u);
    EXPECT_EQ(is_new, 1u);
    // A challenge is handed out once per period. A second read in the same period gives 0 and not
    // new, so a caller has to keep the first value.
    ASSERT_EQ(zk7310_crm_unit_challenge_get(UNIT_ID, &challenge, &is_new), CRM_OK);
    EXPECT_EQ(challenge, 0u);
    EXPECT_EQ(is_new, 0u);
    EXPECT_EQ(zk7310_crm_unit_challenge_get(UNIT_ID + 1, &challenge, &is_new), CRM_ERR_UNIT);

    // answered correctly in every period: no failure
    for (int period = 0; period < 8; period++) {
        // In the first pass challenge holds 0 from the repeated read, so 0x11 is given directly.
        // Later passes answer the challenge read at the end of the pass before.
        ASSERT_EQ(zk7310_crm_unit_response_set(UNIT_ID, zk7310_crm_response_find(4, PAIRS, period ? challenge : 0x11),
                                               1),
                  CRM_OK);
        // 10 ms is exactly one period, so each pass lands in the next one with a new challenge
        // waiting.
        board::cpu_spend(ticks(0.010));
        ASSERT_EQ(zk7310_crm_unit_challenge_get(UNIT_ID, &challenge, &is_new), CRM_OK);
        EXPECT_EQ(is_new, 1u);
    }
    // Preset to 9, so the zeros must come from the call.
    uint32_t trips = 9, total = 9, failed = 9;
    ASSERT_EQ(zk7310_crm_unit_fail_cntrs_get(UNIT_ID, &trips, &total, &failed), CRM_OK);
    EXPECT_EQ(trips, 0u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(board::crm_model_correct_answers(1), 8u);
}

TEST_F(CrmTest, FullSupervisorCycleWithoutError)
{
    zk7310_crm_init();
    ASSERT_EQ(zk7310_crm_monitoring_start(CRM_START_KEY), CRM_OK);
    EXPECT_EQ(global(board::CRM_G_ENABLE), 1u);
    EXPECT_EQ(run_cycles(1), 0);
    // The supervisor's unit fails three times per cycle; these failures are wanted and do not
    // count in sv_errors.
    EXPECT_EQ(total_failures(), 3u);
    EXPECT_EQ(run_cycles(2), 0);
    EXPECT_EQ(total_failures(), 9u);  // exactly 3 per cycle
    EXPECT_EQ(CrmGeneralAdmin.sv_errors, 0u);
    uint32_t status = 0;
    ASSERT_EQ(zk7310_crm_supervision_stat_get(&status), CRM_OK);
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(sup_dispatch_results.empty());
}

TEST_F(CrmTest, RandomPhaseLengthsAndSlowPassesStillCycleCleanly)
{
    for (double step : {0.0005, 0.001, 0.017, 0.04}) {
        SCOPED_TRACE(step);
        board_test_reset();
        board_up();
        // Replaces the fixed source from SetUp() and has to come before the init, which does the
        // seeding.
        zk7310_crm_rand_set(nullptr);  // the runtime library's generator, seeded at init
        zk7310_crm_init();
        ASSERT_EQ(zk7310_crm_monitoring_start(CRM_START_KEY), CRM_OK);
        EXPECT_EQ(run_cycles(3, 120.0, step), 0);
        EXPECT_EQ(total_failures(), 9u);
    }
}

TEST_F(CrmTest, TimeBaseResetRestartsTheTestWithoutError)
{
    zk7310_crm_init();
    ASSERT_EQ(zk7310_crm_monitoring_start(CRM_START_KEY), CRM_OK);
    ASSERT_EQ(run(3.0), 0);
    // Without this assert the check for START below could pass although the time base reset had
    // changed nothing.
    ASSERT_NE(CrmGeneralAdmin.sv_state, CRM_SV_STATE_START);
    ts_reset();
    EXPECT_EQ(zk7310_crm_service(), CRM_OK);
    EXPECT_EQ(CrmGeneralAdmin.sv_state, CRM_SV_STATE_START);
    EXPECT_EQ(run_cycles(1), 0);
    EXPECT_EQ(CrmGeneralAdmin.sv_errors, 0u);
}

TEST_F(CrmTest, StuckSupervisorUnitIsReported)
{
    zk7310_crm_init();
    ASSERT_EQ(zk7310_crm_monitoring_start(CRM_START_KEY), CRM_OK);
    ASSERT_EQ(run(2.0), 0);
    // With the units switched off, the failures that the supervisor waits for do not come, and it
    // has to report that.
    ASSERT_EQ(zk7310_crm_units_disable(CRM_DISABLE_KEY), CRM_OK);
    EXPECT_GE(run(1.3), 1);
    uint32_t status = 0;
    ASSERT_EQ(zk7310_crm_supervision_stat_get(&status), CRM_OK);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(CrmGeneralAdmin.sv_state, CRM_SV_STATE_START);
}

TEST_F(CrmTest, FailedUnitRaisesMachineCheckAndIsRecorded)
{
    zk7310_crm_init();
    zk7310_crm_int_hook_fcn_set(sup_count_hook);
    zk7310_wd_init(2, 0.5);
    ASSERT_EQ(zk7310_wd_service(), WD_OK);  // the watchdog runs
    // 33 characters: the name field is full, without a NUL
    zk7310_crm_unit_init("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", UNIT_ID, 1, 1, 4, PAIRS, 0.01, 0.005);
    ASSERT_EQ(zk7310_crm_monitoring_start(CRM_START_KEY), CRM_OK);
    // The mode takes two bits per unit, so mode 1 of unit 1 is 1 << 2.
    EXPECT_EQ(global(board::CRM_G_ACTION_MODE), 1u << 2);

    // never answered: a trip per period; the second passes the limit of 1
    board::cpu_spend(ticks(0.0051));
    // 5.1 ms is just past the time limit of 5 ms: one trip, which the failure limit of 1 still
    // allows.
    EXPECT_TRUE(sup_dispatch_results.empty());
    uint32_t trips = 0, total = 0, failed = 0;
    ASSERT_EQ(zk7310_crm_unit_fail_cntrs_get(UNIT_ID, &trips, &total, &failed), CRM_OK);
    EXPECT_EQ(trips, 1u);
    EXPECT_EQ(failed, 0u);
    // The next time limit ends at 10 + 5 = 15 ms and the clock now stands at about 15.1 ms, so the
    // second trip has happened but no third.
    board::cpu_spend(ticks(0.010));
    ASSERT_EQ(sup_dispatch_results, std::vector<int>{1});
    EXPECT_EQ(sup_hook_calls, 1);
    EXPECT_EQ(CrmGeneralAdmin.causing_index, 1);
    EXPECT_EQ(global(board::CRM_G_ENABLE), 0u);  // mode 1: every unit off
    EXPECT_FALSE(board::wdg_model_running());    // and the watchdog too
    ASSERT_EQ(zk7310_crm_unit_fail_cntrs_get(UNIT_ID, &trips, &total, &failed), CRM_OK);
    EXPECT_EQ(failed, 1u);

    uint32_t id = 0;
    char name[ZK7310_CRM_NAME_SIZE + 1];
    // The marker fills one byte more than the name field, so the last check shows that the call
    // writes no NUL behind a full name. A caller must not treat the result as a C string without
    // adding one.
    std::memset(name, '#', sizeof name);
    ASSERT_EQ(zk7310_crm_unit_causing_int_get(&id, name), CRM_OK);
    EXPECT_EQ(id, UNIT_ID);
    EXPECT_EQ(std::memcmp(name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", ZK7310_CRM_NAME_SIZE), 0);
    EXPECT_EQ(name[ZK7310_CRM_NAME_SIZE], '#');
}

TEST_F(CrmTest, ModeTwoKeepsTheCausingUnitEnabled)
{
    zk7310_crm_init();
    // With a failure limit of 0 the first trip already raises the machine check.
    zk7310_crm_unit_init("U", UNIT_ID, 0, 2, 4, PAIRS, 0.01, 0.005);
    ASSERT_EQ(zk7310_crm_monitoring_start(CRM_START_KEY), CRM_OK);
    uint32_t challenge, is_new;
    ASSERT_EQ(zk7310_crm_unit_challenge_get(UNIT_ID, &challenge, &is_new), CRM_OK);
    ASSERT_EQ(zk7310_crm_unit_response_set(UNIT_ID, 0x12345, 1), CRM_OK);  // wrong: counted at once
    ASSERT_EQ(sup_dispatch_results, std::vector<int>{1});
    // Bit 1 is the causing unit. Bit 0 of the supervisor is gone, as in mode 1, where the whole
    // register reads 0.
    EXPECT_EQ(global(board::CRM_G_ENABLE), 1u << 1);
    EXPECT_EQ(unit_reg(1, board::CRM_U_RESPONSE), 0u);
}

TEST_F(CrmTest, TriggersTakeKeyAndWord)
{
    zk7310_crm_init();
    // Arm and do work as a pair: without an accepted arm, do fails on the key even with the right
    // word.
    EXPECT_EQ(zk7310_crm_mcp_int_trig_do(CRM_MCP_TRIG_WORD), CRM_ERR_KEY);
    EXPECT_EQ(zk7310_crm_mcp_int_trig_arm(CRM_HRESET_TRIG_KEY), CRM_ERR_KEY);
    ASSERT_EQ(zk7310_crm_mcp_int_trig_arm(CRM_MCP_TRIG_KEY), CRM_OK);
    EXPECT_EQ(zk7310_crm_mcp_int_trig_do(CRM_HRESET_TRIG_WORD), CRM_ERR_WORD);
    EXPECT_EQ(zk7310_crm_mcp_int_trig_do(CRM_MCP_TRIG_WORD), CRM_ERR_KEY);  // one arm, one try
    EXPECT_TRUE(sup_dispatch_results.empty());

    // through the watchdog's forwarding calls
    EXPECT_EQ(zk7310_mcp_int_trig_arm(0), CRM_ERR_KEY);
    ASSERT_EQ(zk7310_mcp_int_trig_arm(CRM_MCP_TRIG_KEY), 0);
    EXPECT_EQ(zk7310_mcp_int_trig_do(CRM_MCP_TRIG_WORD), CRM_OK);
    EXPECT_EQ(sup_dispatch_results, std::vector<int>{1});
    EXPECT_EQ(CrmGeneralAdmin.causing_index, -1);  // no unit: the safety monitors were asked

    ASSERT_EQ(zk7310_crm_hreset_trig_arm(CRM_HRESET_TRIG_KEY), CRM_OK);
    EXPECT_EQ(zk7310_crm_hreset_trig_do(CRM_MCP_TRIG_WORD), CRM_ERR_WORD);
    EXPECT_EQ(board::crm_model_hresets(), 0u);
    ASSERT_EQ(zk7310_crm_hreset_trig_arm(CRM_HRESET_TRIG_KEY), CRM_OK);
    EXPECT_EQ(zk7310_crm_hreset_trig_do(CRM_HRESET_TRIG_WORD), CRM_OK);
    EXPECT_EQ(board::crm_model_hresets(), 1u);
}

TEST_F(CrmTest, HardwareResetDelayAfterMachineCheck)
{
    zk7310_crm_init();
    EXPECT_EQ(zk7310_crm_hreset_on_mcp_per_set(CRM_HW_UNLOCK_WORD ^ 1u, 0.5), CRM_ERR_WORD);
    // Both ends of the range: 16.384 s is already too long, and a negative delay is refused.
    EXPECT_EQ(zk7310_crm_hreset_on_mcp_per_set(CRM_HW_UNLOCK_WORD, 16.384), CRM_ERR_DELAY);
    EXPECT_EQ(zk7310_crm_hreset_on_mcp_per_set(CRM_HW_UNLOCK_WORD, -0.001), CRM_ERR_DELAY);
    ASSERT_EQ(zk7310_crm_hreset_on_mcp_per_set(CRM_HW_UNLOCK_WORD, 0.0105), CRM_OK);
    // The register counts milliseconds, and 10.5 ms becomes 11, so the fraction is not cut off.
    EXPECT_EQ(global(board::CRM_G_HRESET_DELAY), 11u);
    ASSERT_EQ(zk7310_crm_hreset_on_mcp_per_set(CRM_HW_UNLOCK_WORD, 0.0), CRM_OK);
    EXPECT_EQ(global(board::CRM_G_HRESET_DELAY), 0u);

    ASSERT_EQ(zk7310_crm_hreset_on_mcp_per_set(CRM_HW_UNLOCK_WORD, 0.02), CRM_OK);
    ASSERT_EQ(zk7310_crm_mcp_int_trig_arm(CRM_MCP_TRIG_KEY), CRM_OK);
    ASSERT_EQ(zk7310_crm_mcp_int_trig_do(CRM_MCP_TRIG_WORD), CRM_OK);
    EXPECT_EQ(sup_dispatch_results.size(), 1u);
    // The delay runs from the machine check: no reset after 19 of the 20 ms, exactly one after 21
    // ms.
    board::cpu_spend(ticks(0.019));
    EXPECT_EQ(board::crm_model_hresets(), 0u);
    board::cpu_spend(ticks(0.002));
    EXPECT_EQ(board::crm_model_hresets(), 1u);
}

TEST_F(CrmTest, StopKeepsOnlyTheSupervisorAndRestartBringsAllBack)
{
    zk7310_crm_init();
    zk7310_crm_unit_init("A", 1, 3, 0, 4, PAIRS, 0.01, 0.005);
    zk7310_crm_unit_init("B", 2, 3, 0, 4, PAIRS, 0.01, 0.005);
    // Start and restart take CRM_START_KEY. A stop needs both words in turn: CRM_STOP_KEY to arm,
    // then CRM_START_KEY to carry it out.
    EXPECT_EQ(zk7310_crm_monitoring_start(CRM_STOP_KEY), CRM_ERR_WORD);
    ASSERT_EQ(zk7310_crm_monitoring_start(CRM_START_KEY), CRM_OK);
    // Bits 0 to 2 stand for the supervisor, A and B; the stop below leaves only bit 0.
    EXPECT_EQ(global(board::CRM_G_ENABLE), 7u);
    EXPECT_EQ(zk7310_crm_monitoring_stop_do(CRM_START_KEY), CRM_ERR_KEY);
    EXPECT_EQ(zk7310_crm_monitoring_stop_arm(CRM_START_KEY), CRM_ERR_KEY);
    ASSERT_EQ(zk7310_crm_monitoring_stop_arm(CRM_STOP_KEY), CRM_OK);
    EXPECT_EQ(zk7310_crm_monitoring_stop_do(CRM_STOP_KEY), CRM_ERR_WORD);
    ASSERT_EQ(zk7310_crm_monitoring_stop_arm(CRM_STOP_KEY), CRM_OK);
    ASSERT_EQ(zk7310_crm_monitoring_stop_do(CRM_START_KEY), CRM_OK);
    EXPECT_EQ(global(board::CRM_G_ENABLE), 1u);
    EXPECT_EQ(zk7310_crm_monitoring_restart(CRM_STOP_KEY), CRM_ERR_WORD);
    ASSERT_EQ(zk7310_crm_monitoring_restart(CRM_START_KEY), CRM_OK);
    EXPECT_EQ(global(board::CRM_G_ENABLE), 7u);
    EXPECT_EQ(board::crm_model_refused_writes(), 0u);
}

TEST_F(CrmTest, RegisterPrintAndUnknownUnits)
{
    zk7310_crm_init();
    EXPECT_EQ(zk7310_crm_unit_hw_regs_print(15), CRM_ERR_UNIT_INDEX);
    sup_messages.clear();
    ASSERT_EQ(zk7310_crm_unit_hw_regs_print(0), CRM_OK);
    ASSERT_EQ(sup_messages.size(), 5u);
    EXPECT_EQ(sup_messages[0].number, 9999);
    EXPECT_EQ(sup_messages[0].cls, MSG_MC_INFO);
    // rfind(text, 0) returns 0 only if the message begins with the text, so the rest of the line
    // stays open. The values are the registers in hex: 0xF = 15, 0x1F3 = 499, 0x18F = 399.
    EXPECT_EQ(sup_messages[0].text.rfind("Unit 0: n = 0xF | Chal per = 0x1F3 | resp per = 0x18F | trip limit = 0x2", 0),
              0u);
    EXPECT_EQ(sup_messages[4].text, "Addresses: Unit regs = 0x3808000, global regs = 0x3808F00");

    uint32_t v = 0, w = 0, f = 0;
    EXPECT_EQ(zk7310_crm_unit_fail_cntrs_get(77, &v, &w, &f), CRM_ERR_UNIT);
    EXPECT_EQ(zk7310_crm_unit_response_set(77, 1, 1), CRM_ERR_UNIT);
    char name[ZK7310_CRM_NAME_SIZE];
    // No unit has caused a machine check yet, so there is no identifier or name to give.
    EXPECT_EQ(zk7310_crm_unit_causing_int_get(&v, name), CRM_ERR_UNIT);
}

TEST_F(CrmTest, ServiceDoesNothingUntilStarted)
{
    EXPECT_EQ(zk7310_crm_service(), CRM_OK);
    zk7310_crm_init();
    // Init alone is not enough: two seconds pass without a state change or a counted answer.
    EXPECT_EQ(run(2.0), 0);
    EXPECT_EQ(CrmGeneralAdmin.sv_state, CRM_SV_STATE_START);
    EXPECT_EQ(CrmSupervisor.correct, 0u);
    EXPECT_EQ(zk7310_crm_monitoring_start(0), CRM_ERR_WORD);
}

TEST_F(CrmTest, CorruptSupervisorStateCountsAnError)
{
    zk7310_crm_init();
    ASSERT_EQ(zk7310_crm_monitoring_start(CRM_START_KEY), CRM_OK);
    ASSERT_EQ(run(0.1), 0);
    // Matches none of the states. The service call has to notice this, count one error and go back
    // to START instead of acting on the value.
    CrmGeneralAdmin.sv_state = 0x0BADF00Du;
    board::cpu_spend(ticks(0.004));
    EXPECT_EQ(zk7310_crm_service(), CRM_SUPERVISOR_FAILED);
    EXPECT_EQ(CrmGeneralAdmin.sv_errors, 1u);
    EXPECT_EQ(CrmGeneralAdmin.sv_state, CRM_SV_STATE_START);
}

}  // namespace
