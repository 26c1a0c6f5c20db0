/*
 * Checks the software supervision of tasks and of the background service on top of a modelled
 * hardware watchdog. Tasks register with a time limit and report by an arm call followed by a
 * perform call; each service pass checks their stamps and retriggers the hardware. When a task is
 * overdue, or the passes themselves stop, the hardware raises a machine check whose handler names
 * the expired party. The tests move the board's time by hand and read the outcome from the model,
 * the recorded dispatch results and the admin data. Initialization must come first, and the first
 * service pass is what starts the hardware.
 */
#include "frame/wdg.h"

#include <climits>
#include <cstring>

#include "frame/cfg.h"
#include "frame/safety_words.h"
#include "start/entry.h"
#include "supervision_fixture.h"

namespace {

// Adds shorthands for registering and reporting to the supervision fixture. The defaults give a
// task half the background limit, so a silent task is noticed by the service before the background
// limit matters.
class WdgTest : public SupervisionTest {
protected:
    // Background mode 2, background limit 10 ms.
    void init() { zk7310_wd_init(2, 0.01); }

    // The returned id and the one stored through the pointer must agree. Ids count down from -1 in
    // registration order; 0 stands for the background service.
    int task(const char *name, int mode = 1, double limit = 0.005)
    {
        int id = 0;
        EXPECT_EQ(zk7310_wd_task_monitoring_init(name, mode, &id, limit), id);
        return id;
    }

    // Arms, then performs. An arm error is returned at once and the perform is skipped, so the
    // caller sees the first failure.
    static int report(int id)
    {
        int err = zk7310_wd_task_retrigger_arm(id, WD_TASK_RETRIGGER_KEY);
        return err ? err : zk7310_wd_task_retrigger_perform(id);
    }

    // Passes 1 ms apart in which the task reports every time.
    static void run_reporting(int id, int passes)
    {
        for (int i = 0; i < passes; i++) {
            // Time passes before the report, and the report comes before the service, so the pass
            // sees a fresh stamp. With 1 ms steps a 5 ms limit stays far off.
            board::cpu_spend(ticks(0.001));
            EXPECT_EQ(report(id), WD_OK);
            EXPECT_EQ(zk7310_wd_service(), WD_OK);
        }
    }
};

TEST_F(WdgTest, InitRunsTheSelfTestAndLeavesTheWatchdogStopped)
{
    init();
    EXPECT_EQ(IsWatchDogInitialized, WD_INITIALIZED_MARKER);
    // 10 ms in watchdog ticks: 1,000,000 / 0.01 s means the hardware counts at 100 MHz, not at the
    // 25 MHz of the time base.
    EXPECT_EQ(WdGeneralAdmin.hw_ticks, 1000000u);
    EXPECT_EQ(WdGeneralAdmin.state, WD_STATE_NOT_STARTED);
    // The self-test must leave no trace: watchdog stopped, status clear and no machine check
    // raised.
    EXPECT_FALSE(board::wdg_model_running());
    EXPECT_EQ(board::wdg_model_status(), 0u);
    EXPECT_EQ(board::wdg_model_machine_checks(), 0u);

    // the first pass starts it in background mode 2 | 0xC, later ones retrigger
    EXPECT_EQ(zk7310_wd_service(), WD_OK);
    EXPECT_EQ(board::wdg_model_nibble(), 0xEu);
    EXPECT_EQ(board::wdg_model_timeout(), 1000000u);
    EXPECT_EQ(WdGeneralAdmin.state, WD_STATE_ON);
    EXPECT_EQ(run(0.5), 0);
    EXPECT_TRUE(sup_dispatch_results.empty());
    // More than 400 retriggers in 0.5 s means one at least every 1.25 ms on average, well inside
    // the 10 ms limit.
    EXPECT_GT(board::wdg_model_retriggers(), 400u);
    EXPECT_EQ(board::wdg_model_refused_writes(), 0u);
}

// One set-up call that must be refused. prepare may be null and edits the firmware data before the
// board comes up; call runs afterwards. number serves as both the exit code and the message
// number.
struct refusal {
    const char *what;
    void (*prepare)(boot_firmware_fixture &fw);
    void (*call)();
    int number;
};

TEST_F(WdgTest, SetUpRefusalsEndTheApplicationWithTheirMessage)
{
    const refusal cases[] = {
        {"limit 0.00009 s", nullptr, [] { zk7310_wd_init(2, 0.00009); }, 1026},
        {"limit above 10 s", nullptr, [] { zk7310_wd_init(3, 10.5); }, 1026},
        {"background mode 1", nullptr, [] { zk7310_wd_init(1, 0.01); }, 1032},
        {"hardware 1.19", [](boot_firmware_fixture &f) { f.revision = 19; }, [] { zk7310_wd_init(2, 0.01); }, 1031},
        {"logic firmware 1.3", [](boot_firmware_fixture &f) { f.system_pld_fw = {1, 3, 0, 0}; },
         [] { zk7310_wd_init(2, 0.01); }, 1024},
        {"self-test fails", nullptr,
         [] {
             // The model is told to fail after the board is up, directly before the init that runs
             // the self-test.
             board::wdg_model_fail_selftest(true);
             zk7310_wd_init(2, 0.01);
         },
         1025},
        {"task before init", nullptr, [] { zk7310_wd_task_monitoring_init("T", 1, nullptr, 0.01); }, 1023},
        {"hook before init", nullptr, [] { zk7310_wd_interrupt_hook_fcn_set(sup_count_hook); }, 1023},
        {"task limit 0.00009 s", nullptr,
         [] {
             // A valid init is needed first, otherwise the call would end with 1023 before its
             // limit is looked at.
             zk7310_wd_init(2, 0.01);
             zk7310_wd_task_monitoring_init("T", 1, nullptr, 0.00009);
         },
         1026},
        {"task mode 4", nullptr,
         [] {
             zk7310_wd_init(2, 0.01);
             zk7310_wd_task_monitoring_init("T", 4, nullptr, 0.01);
         },
         1027},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a reset board, an empty message list and fresh firmware data, so neither
        // state nor a message of an earlier row can satisfy the checks.
        board_test_reset();
        sup_messages.clear();
        fw = boot_firmware_fixture{};
        // Firmware 1.6 is the accepted baseline. The 1.3 row overrides it in prepare, which
        // therefore has to run after this line and before board_up().
        fw.system_pld_fw = {1, 6, 0, 0};
        if (c.prepare)
            c.prepare(fw);
        board_up();
        EXPECT_BOARD_EXIT(c.call(), c.number);
        ASSERT_TRUE(message_seen(c.number));
    }
    // Reads the message of the last row, the one with task mode 4; earlier rows' messages were
    // cleared.
    EXPECT_EQ(message_text(1027), "Specified watchdog mode 4 is invalid. Valid values: 1 .. 3.");
}

TEST_F(WdgTest, LimitMessageNamesTheRange)
{
    EXPECT_BOARD_EXIT(zk7310_wd_init(2, 0.00009), 1026);
    EXPECT_EQ(message_text(1026),
              "Specified watchdog timeout limit 9.000000e-05s is invalid. Valid range: 1.000000e-04s .. "
              "1.000000e+01s.");
    ASSERT_EQ(sup_messages.size(), 1u);
    EXPECT_EQ(sup_messages[0].cls, MSG_MC_ERROR);
    EXPECT_EQ(sup_messages[0].module, MSG_SM_HBLIB);
}

TEST_F(WdgTest, ExpiredTaskLeadsToMachineCheckAndDispatch)
{
    init();
    // The hook can be set only after the init; before it the call ends the application with 1023.
    zk7310_wd_interrupt_hook_fcn_set(sup_count_hook);
    // The challenge-response units are started here so that their being switched off by the
    // handler can be observed below.
    zk7310_crm_init();
    ASSERT_EQ(zk7310_crm_monitoring_start(CRM_START_KEY), CRM_OK);
    int ctrl = task("ControlTask", 1, 0.005);
    EXPECT_EQ(ctrl, -1);
    // 50 passes of 1 ms are ten times the task's limit, so regular reports must be what keeps it
    // alive.
    run_reporting(ctrl, 50);
    ASSERT_TRUE(sup_dispatch_results.empty());

    // the task falls silent: after 5 ms the service reprograms the hardware,
    // 50 µs later the machine check comes
    for (int i = 0; i < 7 && WdGeneralAdmin.state != WD_STATE_EXPIRED; i++) {
        // No report in this loop. The 5 ms limit is reached within the seven passes, which bound
        // the loop if expiry fails to come. The service returns WD_OK even in the pass that finds
        // the task overdue.
        board::cpu_spend(ticks(0.001));
        EXPECT_EQ(zk7310_wd_service(), WD_OK);
    }
    ASSERT_EQ(WdGeneralAdmin.state, WD_STATE_EXPIRED);
    EXPECT_TRUE(sup_dispatch_results.empty());
    EXPECT_EQ(board::wdg_model_timeout(), WD_EXPIRY_TICKS);
    EXPECT_EQ(board::wdg_model_nibble(), WD_NIBBLE_TASK_MODE1);
    // 60 µs is just past the 50 µs expiry time, so the machine check falls inside this step.
    board::cpu_spend(ticks(60e-6));
    ASSERT_EQ(sup_dispatch_results, std::vector<int>{1});
    EXPECT_EQ(sup_hook_calls, 1);

    // task mode 1: the handler stopped the watchdog and cleared the flag
    EXPECT_FALSE(board::wdg_model_running());
    EXPECT_EQ(board::wdg_model_status() & 1u, 0u);
    // and switched the challenge-response units off
    EXPECT_EQ(board::crm_model_global(board::CRM_G_ENABLE), 0u);

    // 99 is no id the watchdog hands out, so a call that left it unwritten would show.
    int id = 99;
    char name[WD_TASK_NAME_SIZE];
    ASSERT_EQ(zk7310_wd_task_expired_get(&id, name), WD_OK);
    EXPECT_EQ(id, ctrl);
    // The length is given explicitly because the name field need not end in a zero when all 32
    // bytes are used.
    EXPECT_EQ(std::string(name, 11), "ControlTask");
    EXPECT_EQ(name[11], '\0');

    // the expired state is left only through the machine check
    EXPECT_EQ(zk7310_wd_service(), WD_OK);
    EXPECT_EQ(WdGeneralAdmin.state, WD_STATE_EXPIRED);
}

TEST_F(WdgTest, SilentBackgroundLeadsToMachineCheckAndRestartInMode0xB)
{
    init();
    ASSERT_EQ(zk7310_wd_service(), WD_OK);
    // 9 ms, a pass, then 9.9 ms: together 18.9 ms since the start, yet no expiry, so the second
    // pass must have restarted the 10 ms. The further 0.2 ms makes 10.1 ms and crosses the limit.
    board::cpu_spend(ticks(0.009));
    ASSERT_EQ(zk7310_wd_service(), WD_OK);
    board::cpu_spend(ticks(0.0099));
    EXPECT_TRUE(sup_dispatch_results.empty());
    board::cpu_spend(ticks(0.0002));
    ASSERT_EQ(sup_dispatch_results, std::vector<int>{1});
    // background mode 2 is not task mode 1: the watchdog runs on with 0xB
    EXPECT_EQ(board::wdg_model_nibble(), WD_NIBBLE_MCP_RESTART);
    EXPECT_EQ(board::wdg_model_timeout(), 1000000u);
    EXPECT_EQ(board::wdg_model_status(), 0u);
    int id = -5;
    char name[WD_TASK_NAME_SIZE];
    ASSERT_EQ(zk7310_wd_task_expired_get(&id, name), WD_OK);
    // Id 0 names the background service as the expired party, since no registered task was
    // involved.
    EXPECT_EQ(id, 0);
    // Compares the whole 32-byte field, so the bytes after the 17-letter name must be zero too.
    EXPECT_EQ(std::memcmp(name, "BackgroundService\0\0\0\0\0\0\0\0\0\0\0\0\0\0", WD_TASK_NAME_SIZE), 0);
}

TEST_F(WdgTest, MachineCheckEntryEndsTheApplicationAsMonitorCause)
{
    // With the entries installed, the expiry runs through the machine check entry and ends the
    // application. The cause is left in the configuration block's flag, as the exit code is 0.
    zk7310_entries_install();
    init();
    ASSERT_EQ(zk7310_wd_service(), WD_OK);
    EXPECT_BOARD_EXIT(board::cpu_spend(ticks(0.011)), 0);
    EXPECT_EQ(uint32_t(zk7310_cfg_block()->__cfg_comm_flag), uint32_t(ZK7310_COMM_MC_MONITOR));
}

TEST_F(WdgTest, MachineCheckOfAnotherSourceLeavesTheWatchdogAlone)
{
    init();
    ASSERT_EQ(zk7310_wd_service(), WD_OK);
    uint64_t deadline = board::wdg_model_deadline();
    // Both handlers are called with no watchdog expiry pending. A return of 0 means "not mine",
    // against the 1 recorded for a real expiry, and neither nibble nor deadline may move.
    EXPECT_EQ(zk7310_wd_mcp_int_handle(), 0);
    EXPECT_EQ(zk7310_mcp_int_handle(), 0);
    EXPECT_EQ(board::wdg_model_nibble(), 0xEu);
    EXPECT_EQ(board::wdg_model_deadline(), deadline);
}

// The first cluster holds 20 tasks and each extension 8, so new clusters are due at task 21 and at
// task 20 + 8 + 1 = 29.
TEST_F(WdgTest, ClustersGrowAtThe21stAndThe29thTask)
{
    init();
    for (int n = 0; n < 20; n++)
        EXPECT_EQ(task("t"), -(n + 1));
    EXPECT_EQ(WdFirstTaskCluster.next, 0u);

    EXPECT_EQ(task("t21"), -21);
    ASSERT_NE(WdFirstTaskCluster.next, 0u);
    // Clusters are linked by 32-bit board addresses, which have to be turned back into host
    // pointers here.
    auto *ext1 = board::unchecked<WdExtCluster>(WdFirstTaskCluster.next);
    EXPECT_EQ(WdGeneralAdmin.last_cluster, ext1);
    WdTaskElement *e = nullptr;
    ASSERT_EQ(zk7310_wd_task_admin_data_get(-21, &e), WD_OK);
    EXPECT_EQ(e, &ext1->task[0]);
    EXPECT_EQ(std::string(e->name), "t21");
    // Besides the links between clusters, each task element links to the next one, and that chain
    // must run across the cluster boundary.
    EXPECT_EQ(WdFirstTaskCluster.task[19].next, board::addr(&ext1->task[0]));

    for (int n = 22; n <= 28; n++)
        task("t");
    EXPECT_EQ(ext1->next, 0u);
    // Task 28 is the eighth in the extension, index 28 - 21 = 7, and still needs no second one.
    ASSERT_EQ(zk7310_wd_task_admin_data_get(-28, &e), WD_OK);
    EXPECT_EQ(e, &ext1->task[7]);

    EXPECT_EQ(task("t29"), -29);
    ASSERT_NE(ext1->next, 0u);
    auto *ext2 = board::unchecked<WdExtCluster>(ext1->next);
    ASSERT_EQ(zk7310_wd_task_admin_data_get(-29, &e), WD_OK);
    EXPECT_EQ(e, &ext2->task[0]);
    EXPECT_EQ(ext1->task[7].next, board::addr(e));

    // the chain visits all 29 in registration order
    WdTaskIteratorData it;
    // The iterator must return the same element as the lookup by id: step k belongs to id -(k +
    // 1). Its index is that of the element last returned.
    zk7310_wd_task_iterator_init(&it);
    for (uint32_t k = 0; k < 29; k++) {
        WdTaskElement *t = zk7310_wd_task_iterator(&it);
        WdTaskElement *want = nullptr;
        ASSERT_EQ(zk7310_wd_task_admin_data_get(-int(k + 1), &want), WD_OK);
        EXPECT_EQ(t, want) << k;
        EXPECT_EQ(zk7310_wd_task_iterator_indx_get(&it), k);
    }
    EXPECT_EQ(zk7310_wd_task_iterator(&it), &WdFirstTaskCluster.task[0]);  // wraps
}

TEST_F(WdgTest, NoMemoryForAnExtensionClusterEndsTheApplication)
{
    init();
    for (int n = 0; n < 20; n++)
        task("t");
    // The first 20 tasks need no extension cluster, so the allocation made to fail is the one for
    // task 21.
    heap_fail_nth_alloc(1);
    EXPECT_BOARD_EXIT(task("t21"), 1029);
}

TEST_F(WdgTest, TaskIdsOutsideTheListAreRefused)
{
    init();
    task("a");
    task("b");
    // With two tasks, valid ids are -1 and -2. 0 is the background service, -3 is one past the
    // end, and INT_MIN has no positive counterpart in an int, so negating it blindly would
    // overflow.
    for (int id : {0, 1, -3, INT_MIN, INT_MAX}) {
        EXPECT_EQ(zk7310_wd_task_retrigger_arm(id, WD_TASK_RETRIGGER_KEY), WD_ERR_TASK_ID) << id;
        EXPECT_EQ(zk7310_wd_task_retrigger_perform(id), WD_ERR_TASK_ID) << id;
    }
    // The id is valid here, so the error comes from the key, which differs in one bit.
    EXPECT_EQ(zk7310_wd_task_retrigger_arm(-1, WD_TASK_RETRIGGER_KEY ^ 1u), WD_ERR_KEY);
}

TEST_F(WdgTest, RetriggerWithoutArmChangesNothing)
{
    init();
    int id = task("a");
    ts_timestamp before = WdFirstTaskCluster.task[0].stamp;
    // Time moves on before the refused call; a stamp wrongly renewed by it would then differ from
    // the saved one.
    board::cpu_spend(ticks(0.002));
    EXPECT_EQ(zk7310_wd_task_retrigger_perform(id), WD_ERR_KEY);
    EXPECT_EQ(WdFirstTaskCluster.task[0].stamp.mit, before.mit);
    EXPECT_EQ(WdFirstTaskCluster.task[0].stamp.mat, before.mat);
    // arm and perform are one-shot
    EXPECT_EQ(report(id), WD_OK);
    EXPECT_EQ(zk7310_wd_task_retrigger_perform(id), WD_ERR_KEY);
}

TEST_F(WdgTest, StampInTheFutureAfterTimeBaseResetIsNotAnExpiry)
{
    init();
    int id = task("a", 1, 0.005);
    run_reporting(id, 20);
    ts_reset();  // the time base starts again at 0: every stamp lies in the future
    // The pass must neither expire the task nor leave its stamp ahead: the check below wants it at
    // or before the present time, so that later limits count properly again.
    EXPECT_EQ(zk7310_wd_service(), WD_OK);
    EXPECT_EQ(WdGeneralAdmin.state, WD_STATE_ON);
    ts_timestamp now;
    ts_timestamp_read(&now);
    EXPECT_TRUE(ts_timestamp_compare(&WdFirstTaskCluster.task[0].stamp, &now, TS_LESS_EQUAL));
    run_reporting(id, 20);
    EXPECT_TRUE(sup_dispatch_results.empty());
}

// On the wall clock, a short hold of the host just before a task's limit
// shows in the time stamps before the board has counted it: no expiry then.
TEST_F(WdgTest, AHoldOfTheHostNearTheLimitDoesNotExpireATask)
{
    init();
    int id = task("a", 1, 0.005);
    board::time_set_counted_host_clock(100);
    board::time_set_wall_clock(true);
    // Sweeps the working time before the hold from about 4.7 ms to 5.1 ms in 10 µs steps, so the
    // 150 µs hold falls short of the 5 ms limit, straddles it, or follows it. The factor 200 / 201
    // allows for the 0.1 µs read after every 20 µs of work.
    for (unsigned at = 0; at < 40; ++at) {
        ASSERT_EQ(report(id), WD_OK);
        const uint64_t reported = board::device_clock();
        // work to just before the limit (a look's read is 0.1 us of it), then the hold
        for (uint64_t ns = 0; ns < 5'000'000 * 200 / 201 - 300'000 + at * 10'000; ns += 20'000) {
            board::time_counted_host_runs(20'000);
            (void)board::tb_read();
        }
        board::time_counted_host_holds(150'000);
        (void)board::tb_read();
        int expired = 0;
        ASSERT_EQ(zk7310_wd_task_timer_check(&WdFirstTaskCluster.task[0], &expired), WD_OK);
        // Expiry is permitted but not demanded: if the check reports one, the counted clock must
        // have moved at least 5 ms since the report.
        EXPECT_TRUE(!expired || board::device_clock_counted() - reported >= ticks(0.005)) << "at " << at;
    }
    board::time_set_wall_clock(false);
    board::time_set_counted_host_clock(0);
}

TEST_F(WdgTest, StateOffRetriggersButChecksNoTask)
{
    init();
    int id = task("a", 1, 0.002);
    // Stopping takes an arm and a perform. A perform alone, or an arm with a wrong key, is
    // refused.
    ASSERT_EQ(zk7310_wd_task_monitor_stop_perform(), WD_ERR_KEY);
    ASSERT_EQ(zk7310_wd_task_monitor_stop_arm(WD_STOP_KEY ^ 2u), WD_ERR_KEY);
    ASSERT_EQ(zk7310_wd_task_monitor_stop_arm(WD_STOP_KEY), WD_OK);
    ASSERT_EQ(zk7310_wd_task_monitor_stop_perform(), WD_OK);
    // stopped before the first pass: the start state is off
    ASSERT_EQ(zk7310_wd_service(), WD_OK);
    EXPECT_EQ(WdGeneralAdmin.state, WD_STATE_OFF);
    unsigned before = board::wdg_model_retriggers();
    // 0.1 s is 50 times the task's 2 ms limit, so a pass that still checked tasks would certainly
    // find this one overdue.
    EXPECT_EQ(run(0.1), 0);  // the task never reports
    EXPECT_TRUE(sup_dispatch_results.empty());
    EXPECT_EQ(WdGeneralAdmin.state, WD_STATE_OFF);
    // About one retrigger per millisecond: the hardware watchdog still guards the background while
    // task checks are off.
    EXPECT_GE(board::wdg_model_retriggers() - before, 99u);

    // restart: every task starts afresh from now
    ASSERT_EQ(zk7310_wd_task_monitor_restart(), WD_OK);
    // The restart sets the state itself; no service pass is needed in between.
    EXPECT_EQ(WdGeneralAdmin.state, WD_STATE_ON);
    run_reporting(id, 10);
    EXPECT_TRUE(sup_dispatch_results.empty());
}

TEST_F(WdgTest, TaskNameIsAFixed32ByteField)
{
    init();
    const char full[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";  // 32 characters
    // The array is one byte longer than the field, so the text fills all 32 bytes and its
    // terminating zero is not stored.
    static_assert(sizeof full == WD_TASK_NAME_SIZE + 1);
    const char longer[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Exactly 32 characters are kept whole, 36 are cut to the first 32, and a null name gives an
    // empty field.
    task(full);
    task(longer);
    task(nullptr);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(std::memcmp(WdFirstTaskCluster.task[i].name, full, WD_TASK_NAME_SIZE), 0);
    EXPECT_EQ(WdFirstTaskCluster.task[2].name[0], '\0');

    // the expired party's name comes out as exactly 32 bytes
    WdGeneralAdmin.expired_id = -2;
    char out[WD_TASK_NAME_SIZE + 1];
    // The buffer has one byte more than the field. If its '#' survives, the call wrote no
    // terminator past the 32 bytes.
    std::memset(out, '#', sizeof out);
    int id = 0;
    ASSERT_EQ(zk7310_wd_task_expired_get(&id, out), WD_OK);
    EXPECT_EQ(id, -2);
    EXPECT_EQ(std::memcmp(out, full, WD_TASK_NAME_SIZE), 0);
    EXPECT_EQ(out[WD_TASK_NAME_SIZE], '#');
}

TEST_F(WdgTest, ControlWritesNeedArmPatternAndReadBack)
{
    // Runs without init: the register functions work on their own and check arm, then pattern,
    // then read-back.
    EXPECT_EQ(zk7310_wd_hw_ctrl_write_perform(wd_ctrl_word(0)), WD_ERR_KEY);
    EXPECT_EQ(zk7310_wd_hw_ctrl_write_arm(WD_CTRL_WRITE_KEY ^ 4u), WD_ERR_KEY);
    ASSERT_EQ(zk7310_wd_hw_ctrl_write_arm(WD_CTRL_WRITE_KEY), WD_OK);
    // Armed properly, but the added 16 breaks the control word's pattern, so the error is about
    // the value and not the key.
    EXPECT_EQ(zk7310_wd_hw_ctrl_write_perform(wd_ctrl_word(0) + 16), WD_ERR_CTRL_VALUE);
    ASSERT_EQ(zk7310_wd_hw_ctrl_write_arm(WD_CTRL_WRITE_KEY), WD_OK);
    EXPECT_EQ(zk7310_wd_hw_ctrl_write_perform(wd_ctrl_word(0xE)), WD_OK);
    EXPECT_EQ(board::wdg_model_nibble(), 0xEu);

    board::wdg_model_corrupt_readback(true);
    // The set-up reads the register back after writing, so a write that does not stick is
    // reported.
    EXPECT_EQ(zk7310_wd_hw_wdt_setup_and_start(1000, 0xF), WD_ERR_READBACK);
    board::wdg_model_corrupt_readback(false);

    // disable: only the disable key stops it
    ASSERT_EQ(zk7310_wd_hw_wdt_setup_and_start(100000, 0xE), WD_OK);
    // The call's result is not looked at; whether the model still runs tells if the key was
    // accepted.
    zk7310_wd_hw_wdt_disable(WD_CTRL_WRITE_KEY);
    EXPECT_TRUE(board::wdg_model_running());
    zk7310_wd_hw_wdt_disable(WD_DISABLE_KEY);
    EXPECT_FALSE(board::wdg_model_running());
    EXPECT_EQ(board::wdg_model_refused_writes(), 0u);
}

TEST_F(WdgTest, CorruptStateWordIsReported)
{
    init();
    ASSERT_EQ(zk7310_wd_service(), WD_OK);
    // A value that is none of the defined states must be reported by the next pass, not treated as
    // on or off.
    WdGeneralAdmin.state = 0x12345678u;
    EXPECT_EQ(zk7310_wd_service(), WD_ERR_CORRUPT);
    // a broken extension link is found, not followed
    for (int n = 0; n < 21; n++)
        task("t");
    // Task 21 lies in the extension cluster, so the lookup cannot avoid this link. The error must
    // be the one for corruption, not the one for an unknown id.
    WdFirstTaskCluster.next = 0x00000010u;  // outside the board's memory
    WdTaskElement *e;
    EXPECT_EQ(zk7310_wd_task_admin_data_get(-21, &e), WD_ERR_CORRUPT);
}

TEST_F(WdgTest, NothingHappensBeforeInit)
{
    // The service can be called early: it returns WD_OK and leaves the hardware alone. The other
    // calls refuse, and since their keys are the right ones, the missing init is the only reason.
    EXPECT_EQ(zk7310_wd_service(), WD_OK);
    EXPECT_EQ(board::wdg_model_retriggers(), 0u);
    EXPECT_EQ(zk7310_wd_task_retrigger_arm(-1, WD_TASK_RETRIGGER_KEY), WD_ERR_NOT_INITIALIZED);
    EXPECT_EQ(zk7310_wd_task_monitor_stop_arm(WD_STOP_KEY), WD_ERR_NOT_INITIALIZED);
    EXPECT_EQ(zk7310_wd_task_monitor_restart(), WD_ERR_NOT_INITIALIZED);
    EXPECT_EQ(zk7310_wd_hw_wdt_reset_arm(WD_HW_RESET_KEY), WD_ERR_NOT_INITIALIZED);
}

}  // namespace
