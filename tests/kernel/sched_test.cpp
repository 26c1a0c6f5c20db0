// Scheduling scenarios on the simulated processor: tasks are started by
// interrupt lines whose handlers call the scheduler, and tasks raise further
// lines while they run, so nested interrupts preempt them as on the board.
#include <cstring>
#include <string>
#include <vector>

#include "fake_board.h"
#include "frame/intc.h"
#include "frame/intlock.h"
#include "kernel/elog.h"
#include "kernel/rud.h"
#include "kernel/rud_packages.h"
#include "kernel/ts.h"
#include "platform/cpu.h"
#include "platform/intc_model.h"

namespace {

// A name with "+" marks the start of a run and with "-" its end, so preemption reads like
// brackets: L+ H+ H- L-.
std::vector<std::string> trace;
// Indexed by line number. The shared handler looks its task up with the last vector taken, so a
// line must have its entry before it is raised.
rud_tcb *line_task[32];

// Handler of a test line: activates and schedules the line's task.
void line_handler() { rud_scheduler(line_task[zk7310_last_int_vector]); }

// Raises a line and lets the processor take it at once (an interrupt point).
void fire(unsigned line)
{
    // Raising only marks the line. It is taken at the interrupt point, and there only if
    // interrupts are on, which is why tests outside a task go through from_background.
    board::intc_raise(line);
    board::cpu_interrupt_point();
}

std::string name_of(const rud_tcb *t) { return t->task_name; }

// Task body: notes its start, runs the lines planned for it, notes its end.
std::vector<unsigned> plan[32];
// The plan is copied and cleared before the lines are fired. A task that is started again, even by
// a line of its own plan, then finds an empty plan and doesn't repeat it. Plans are indexed by
// task id, which must stay below 32.
void body(rud_tcb *t)
{
    trace.push_back(name_of(t) + "+");
    auto todo = plan[t->task_id];
    plan[t->task_id].clear();
    for (unsigned line : todo)
        fire(line);
    trace.push_back(name_of(t) + "-");
}

class SchedTest : public KernelTest {
protected:
    // Some tests call this again for each case, so it must bring back the whole starting state:
    // empty trace and plans, no line tasks, and a new boot that lets task ids begin at 2 again.
    void SetUp() override
    {
        KernelTest::SetUp();
        trace.clear();
        for (auto &p : plan)
            p.clear();
        std::memset(line_task, 0, sizeof line_task);
        ASSERT_TRUE(boot());
    }

    // A task started by `line`, named `name`.
    rud_tcb *task_on(unsigned line, const char *name, int prio, int ovc_type = 0, rud_task_fcn ovc = nullptr,
                     int ovc_max = 0)
    {
        rud_tcb *t = rud_create_task(body, prio, ovc_type, ovc, ovc_max, 0);
        EXPECT_NE(t, nullptr);
        rud_task_name_set(t, name);
        // The task is entered before the handler is installed and the line enabled, so the handler
        // can't meet an empty entry.
        line_task[line] = t;
        zk7310_set_interrupt_vector(line, line_handler, 1);
        zk7310_enable_hardware_int(line);
        return t;
    }

    // The background loop with interrupts on, taking `line`.
    static void from_background(unsigned line)
    {
        // Interrupts are on only while the line is taken. They go off again before the test looks
        // at the results, so nothing can run between its checks.
        board::msr_write(board::msr_read() | board::MSR_EE);
        fire(line);
        board::msr_write(board::msr_read() & ~board::MSR_EE);
    }
};

using strings = std::vector<std::string>;

TEST_F(SchedTest, FirstTaskGetsIdTwoAndItsDefaultName)
{
    rud_tcb *t = rud_create_task(body, 3, 0, nullptr, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(rud_dummy_task->task_id, 1);
    EXPECT_EQ(rud_dummy_task->state, RUD_TASK_SUSPENDED);
    EXPECT_EQ(t->task_id, 2);
    EXPECT_STREQ(t->task_name, "Task 2");
    EXPECT_EQ(t->timing_mode, 1);
    rud_task_name_set(t, "0123456789012345678901234567890123456789");
    // The 40 characters are cut to 31, which leaves room for the terminator in 32 bytes.
    EXPECT_STREQ(t->task_name, "0123456789012345678901234567890");
    // The dummy task already holds 128, the last valid number. A refused task comes back as a null
    // pointer.
    EXPECT_EQ(rud_create_task(body, 129, 0, nullptr, 0, 0), nullptr) << "beyond the ready-queue array";
}

TEST_F(SchedTest, TaskListIsOrderedByPriorityAndCreation)
{
    rud_tcb *a = task_on(5, "A", 4);
    rud_tcb *b = task_on(6, "B", 2);
    rud_tcb *c = task_on(7, "C", 4);
    std::vector<rud_tcb *> order;
    for (rud_tcb *t = rud_task_list; t; t = t->next)
        order.push_back(t);
    // A and C share priority 4 and keep their order of creation, although B with priority 2 was
    // put in front of both. The dummy task was created first but stays last.
    EXPECT_EQ(order, (std::vector<rud_tcb *>{b, a, c, rud_dummy_task}));
}

TEST_F(SchedTest, EqualPriorityRunsInActivationOrderWithoutPreempting)
{
    task_on(5, "A", 4);
    task_on(6, "B", 4);
    task_on(7, "C", 4);
    plan[2] = {7, 6};  // A activates C, then B
    from_background(5);
    EXPECT_EQ(trace, (strings{"A+", "A-", "C+", "C-", "B+", "B-"}));
    EXPECT_EQ(rud_current_task, nullptr);
}

TEST_F(SchedTest, RegisteredBatchStartsWithTheHighestAndKeepsFifoAmongEquals)
{
    rud_tcb *a = task_on(5, "A", 4);
    rud_tcb *b = task_on(6, "B", 4);
    rud_tcb *h = task_on(7, "H", 1);
    zk_int_guard lock;  // as a handler would
    // Registering only makes a task ready; nothing runs until the scheduler is called. B is
    // registered before A, although A was created first, so the trace shows the order of
    // registration among equals.
    rud_register_task(b);
    rud_register_task(a);
    // The call returns the highest-priority task registered so far, and that is the one the
    // scheduler must be given.
    EXPECT_EQ(rud_register_task(h), h);
    rud_scheduler(rud_hp_registered_task);
    EXPECT_EQ(trace, (strings{"H+", "H-", "B+", "B-", "A+", "A-"}));
}

TEST_F(SchedTest, LowerPriorityNumberPreemptsAndTheLowerTaskResumes)
{
    rud_tcb *low = task_on(5, "L", 10);
    rud_tcb *high = task_on(6, "H", 2);
    plan[low->task_id] = {6};
    // Clears the log after the boot and the task creation, so that it holds just the events of
    // this run.
    events_clear();
    from_background(5);
    EXPECT_EQ(trace, (strings{"L+", "H+", "H-", "L-"}));
    // TR and TS of the low task, then TR/TS/TE of the high one, then TE of the low one
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const auto &r : events())
        if (r.code == RUD_EV_TR || r.code == RUD_EV_TS || r.code == RUD_EV_TE)
            got.push_back({r.code, r.arg2});
    const uint32_t l = low->task_id, h = high->task_id;
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{
                       {RUD_EV_TR, l}, {RUD_EV_TS, l}, {RUD_EV_TR, h}, {RUD_EV_TS, h}, {RUD_EV_TE, h}, {RUD_EV_TE, l}}));
}

rud_tcb *current_after_nested;
void low_body_checking_current(rud_tcb *t)
{
    trace.push_back("L+");
    fire(6);
    // Read right after the nested run has returned. Without restoring, it would still name H or be
    // null while L goes on.
    current_after_nested = rud_current_task;
    (void)t;
    trace.push_back("L-");
}

TEST_F(SchedTest, CurrentTaskNamesThePreemptedTaskAgainAfterTheNestedOne)
{
    rud_tcb *low = task_on(5, "L", 10);
    // task_on installs the common body, so a test with a body of its own replaces the function
    // before the line is first raised.
    low->task_fcn = low_body_checking_current;
    task_on(6, "H", 2);
    from_background(5);
    EXPECT_EQ(current_after_nested, low);
    EXPECT_EQ(trace, (strings{"L+", "H+", "H-", "L-"}));
}

TEST_F(SchedTest, EqualPriorityPreemptsOnlyUnderANonZeroPolicy)
{
    struct {
        int policy;
        strings expected;
    } cases[] = {{0, {"A+", "A-", "B+", "B-"}}, {1, {"A+", "B+", "B-", "A-"}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.policy);
        // Boots anew for each case: the plan is indexed by task id, and a trace left from the
        // first policy would spoil the comparison.
        SetUp();
        rud_tcb *a = task_on(5, "A", 4);
        rud_tcb *b = task_on(6, "B", 4);
        // The policy is set on the arriving task, not on the running one. With 1, B interrupts A
        // at equal priority; with 0 it waits until A has ended.
        b->scheduling_policy = c.policy;
        plan[a->task_id] = {6};
        from_background(5);
        EXPECT_EQ(trace, c.expected);
    }
}

int ovc_calls;
void count_ovc(rud_tcb *) { ++ovc_calls; }
int sched_runs;
void self_retriggering(rud_tcb *t)
{
    ++sched_runs;
    // Fires in the first run only. With queued overruns the task runs again, and without this
    // guard each repeat would add two more activations.
    if (sched_runs == 1) {
        fire(5);  // two activations while it runs
        fire(5);
    }
    (void)t;
}

TEST_F(SchedTest, OverrunPoliciesCountQueueAndCallAsTheirTypeSays)
{
    struct {
        int type, max;
        int counter, calls, sched_runs;
    } cases[] = {
        {0, 0, 2, 0, 1},  // counted
        {1, 0, 2, 2, 1},  // counted and the overrun function each time
        {2, 1, 2, 1, 3},  // queued: the second one exceeds the maximum
        {3, 0, 0, 0, 1},  // ignored
        {-1, 0, 0, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        SetUp();
        ovc_calls = 0;
        sched_runs = 0;
        rud_tcb *t = task_on(5, "T", 1, c.type, count_ovc, c.max);
        t->task_fcn = self_retriggering;
        const double calls_before = t->task_calls;
        events_clear();
        from_background(5);
        EXPECT_EQ(t->ovc_counter, c.counter);
        EXPECT_EQ(ovc_calls, c.calls);
        EXPECT_EQ(sched_runs, c.sched_runs);
        EXPECT_EQ(t->task_calls - calls_before, c.sched_runs);
        EXPECT_EQ(t->state, RUD_TASK_IDLE);
        int od = 0;
        for (const auto &r : events())
            od += r.code == RUD_EV_OD;
        // This holds for type 3 and for the unknown type -1 too, where the counter stays at 0:
        // ignoring an overrun doesn't keep it out of the log.
        EXPECT_EQ(od, 2) << "every overrun is logged";
    }
}

int32_t repeat_seen[4];
// Samples the repeat count from inside the first run, since the repeats use it up before the test
// could read it.
void type2_probe(rud_tcb *t)
{
    ++sched_runs;
    if (sched_runs == 1) {
        fire(5);
        repeat_seen[0] = t->ovc_repeat;
        fire(5);
        repeat_seen[1] = t->ovc_repeat;
    }
}

TEST_F(SchedTest, QueuedOverrunsRaiseTheRepeatCount)
{
    ovc_calls = 0;
    sched_runs = 0;
    rud_tcb *t = task_on(5, "T", 1, 2, count_ovc, 1);
    t->task_fcn = type2_probe;
    from_background(5);
    // The current run counts as 1, so the first queued overrun makes it 2 and the second 3. The
    // second goes past the maximum of 1 and is still queued, but also calls the overrun function.
    EXPECT_EQ(repeat_seen[0], 2);
    EXPECT_EQ(repeat_seen[1], 3);
    EXPECT_EQ(ovc_calls, 1);
}

TEST_F(SchedTest, PeriodicTimingGivesTheSampleGrid)
{
    rud_tcb *t = task_on(5, "T", 1);
    // In this mode the task's time grows by the sample time with each activation. Run 1 is at 0
    // and run 201 at 200 * 0.005 = 1.0 s. The test doesn't advance the clock, so real trigger
    // times couldn't give this result.
    t->timing_mode = 0;
    t->sample_time = 0.005;
    for (int i = 1; i <= 201; ++i) {
        from_background(5);
        const double sim = ts_time_calculate(&t->absolute_time);
        if (i == 1) {
            EXPECT_DOUBLE_EQ(sim, 0.0);
        }
        if (i == 201) {
            EXPECT_NEAR(sim, 1.0, 1e-7);
        }
    }
}

ts_timestamp abs_seen;
void note_absolute(rud_tcb *t) { abs_seen = t->absolute_time; }

TEST_F(SchedTest, TimingModeTwoFromTheBackgroundUsesTheTriggerTime)
{
    rud_tcb *t = task_on(5, "T", 1);
    t->timing_mode = 2;
    t->task_fcn = note_absolute;
    // Moves the clock away from 0, so that a time stamp nobody wrote can't pass as equal.
    board::time_advance(12345);
    from_background(5);
    EXPECT_EQ(abs_seen.mat, t->trigger_time.mat);
    EXPECT_EQ(abs_seen.mit, t->trigger_time.mit);
    EXPECT_NE(abs_seen.mit, 0u);
}

double sim_in_task;
void convert_in_task(rud_tcb *t)
{
    ts_timestamp now;
    ts_timestamp_read(&now);
    // Subtracts the task's own time, so the result is near 0 when the current moment converts to
    // the time at which the task was triggered.
    sim_in_task = rud_zkts_timestamp_to_simtime_convert(&now) - ts_time_calculate(&t->absolute_time);
}

TEST_F(SchedTest, SimulationTimeConversion)
{
    EXPECT_EQ(rud_zkts_time_to_simtime_convert(1.0), 0.0) << "background";
    rud_tcb *t = task_on(5, "T", 1);
    t->task_fcn = convert_in_task;
    board::time_advance(1000);
    rud_leave_idle_mode();  // notes the leaving time
    board::time_advance(1000);
    from_background(5);
    EXPECT_NEAR(sim_in_task, 0.0, 1e-9) << "at the trigger moment the task's own time";
    // a moment before the last leaving of idle mode converts to 0
    rud_current_task = t;
    EXPECT_EQ(rud_zkts_time_to_simtime_convert(1e-9), 0.0);
    rud_current_task = nullptr;
}

TEST_F(SchedTest, SuspendAndActivateFollowTheStateTable)
{
    rud_tcb *t = rud_create_task(body, 3, 0, nullptr, 0, 0);
    // Suspending and activating address a task by service and sub-entry, so the task must be bound
    // before it can be found.
    ASSERT_EQ(rud_bind_interrupt(200, 0, t, 1, 0, nullptr, 0.0), 0);
    struct {
        int32_t from;
        int (*op)(int, int);
        int result;
        int32_t to;
    } cases[] = {
        {RUD_TASK_IDLE, rud_suspend_task, 1, RUD_TASK_SUSPENDED},
        {RUD_TASK_READY, rud_suspend_task, 1, RUD_TASK_SUSPEND_PENDING},
        {RUD_TASK_RUNNING, rud_suspend_task, 0, RUD_TASK_RUNNING},
        {RUD_TASK_SUSPENDED, rud_suspend_task, 0, RUD_TASK_SUSPENDED},
        {RUD_TASK_SUSPENDED, rud_activate_task, 1, RUD_TASK_IDLE},
        {RUD_TASK_SUSPEND_PENDING, rud_activate_task, 1, RUD_TASK_READY},
        {RUD_TASK_IDLE, rud_activate_task, 0, RUD_TASK_IDLE},
    };
    for (const auto &c : cases) {
        // The state is forced, so each transition is tested alone. The result is 1 when the state
        // changed and 0 when it was left as it was: a running task can't be suspended, and an
        // unknown entry gives 0 as well.
        t->state = c.from;
        EXPECT_EQ(c.op(200, 0), c.result);
        EXPECT_EQ(t->state, c.to);
    }
    EXPECT_EQ(rud_suspend_task(200, 7), 0) << "no such entry";
    EXPECT_EQ(rud_suspend_task(-1, 0), 0);
}

TEST_F(SchedTest, SuspendPendingTaskIsSkippedAndBecomesSuspendedAtItsNextActivation)
{
    rud_tcb *a = task_on(5, "A", 1);
    rud_tcb *b = task_on(6, "B", 3);
    ASSERT_EQ(rud_bind_interrupt(200, 0, b, 1, 0, nullptr, 0.0), 0);
    {
        // Holds interrupts off while B is ready but not yet started, the moment in which a suspend
        // can only be noted as pending. The scheduler then runs A and passes over B.
        zk_int_guard lock;
        rud_register_task(b);
        EXPECT_EQ(rud_suspend_task(200, 0), 1);
        EXPECT_EQ(b->state, RUD_TASK_SUSPEND_PENDING);
        rud_scheduler(a);
    }
    EXPECT_EQ(trace, (strings{"A+", "A-"}));
    from_background(6);
    EXPECT_EQ(b->state, RUD_TASK_SUSPENDED);
    // The queue of priority 3 must be empty, or the next task of that priority would be linked
    // behind a suspended one.
    EXPECT_EQ(rud_end_of_ready_queue[3], nullptr);
}

TEST_F(SchedTest, ResetsDropPendingWorkAndCounters)
{
    rud_tcb *a = task_on(5, "A", 1);
    // Starts at -1, a count the kernel can't produce, so both the 1 after the run and the 0 after
    // the reset must have been written through the pointer.
    double calls_copy = -1;
    rud_task_infopointer_set(a, 2, &calls_copy);
    from_background(5);
    EXPECT_EQ(calls_copy, 1.0);
    {
        zk_int_guard lock;
        rud_register_task(a);
    }
    EXPECT_EQ(a->state, RUD_TASK_READY);
    // This reset drops the ready task and sets its repeat count to 0 but leaves the counters.
    // rud_reset_tasks clears counters and the copied call count, and puts the repeat count back to
    // 1.
    rud_reset_scheduling();
    EXPECT_EQ(a->state, RUD_TASK_IDLE);
    EXPECT_EQ(a->ovc_repeat, 0);
    EXPECT_EQ(rud_hp_registered_task, nullptr);
    a->ovc_counter = 5;
    rud_reset_tasks();
    EXPECT_EQ(a->task_calls, 0.0);
    EXPECT_EQ(calls_copy, 0.0);
    EXPECT_EQ(a->ovc_counter, 0);
    EXPECT_EQ(a->ovc_repeat, 1);
}

rud_tcb *reset_seen_task;
int32_t reset_seen_state;
int32_t reset_seen_repeat;
// Saves what the reset left in the running task, because by the end of the test that task has
// finished and is idle.
void reset_handler()
{
    rud_reset_scheduling();
    reset_seen_state = reset_seen_task->state;
    reset_seen_repeat = reset_seen_task->ovc_repeat;
}

TEST_F(SchedTest, ResetWhileATaskRunsLetsItFinishItsRunAndDropsTheReadyOnes)
{
    rud_tcb *a = task_on(5, "A", 2);
    rud_tcb *b = task_on(6, "B", 4);  // lower priority: stays ready while A runs
    // This line resets from its own handler and has no task, so it must not go through task_on.
    zk7310_set_interrupt_vector(7, reset_handler, 1);
    zk7310_enable_hardware_int(7);
    reset_seen_task = a;
    plan[a->task_id] = {6, 7};
    from_background(5);
    EXPECT_EQ(reset_seen_state, RUD_TASK_RUNNING);
    EXPECT_EQ(reset_seen_repeat, 1);
    EXPECT_EQ(trace, (strings{"A+", "A-"})) << "B was ready and is dropped";
    EXPECT_EQ(b->state, RUD_TASK_IDLE);
    EXPECT_EQ(a->state, RUD_TASK_IDLE);
}

int enter_hook_calls, leave_hook_calls;
void enter_hook() { ++enter_hook_calls; }
void leave_hook() { ++leave_hook_calls; }

TEST_F(SchedTest, BackgroundHooksFrameTheScheduledWork)
{
    enter_hook_calls = leave_hook_calls = 0;
    rud_background_enter_hook_fcn_set(enter_hook);
    rud_background_leave_hook_fcn_set(leave_hook);
    rud_tcb *low = task_on(5, "L", 10);
    task_on(6, "H", 2);
    plan[low->task_id] = {6};
    from_background(5);
    // H interrupts L and not the background, so its start and end call neither hook: two runs, but
    // one leave and one enter.
    EXPECT_EQ(leave_hook_calls, 1) << "only when the background was interrupted";
    EXPECT_EQ(enter_hook_calls, 1);
}

TEST_F(SchedTest, AccessorsAnswerZeroInTheBackground)
{
    EXPECT_EQ(rud_current_task_priority_get(), 0);
    EXPECT_EQ(rud_current_task_task_calls_get(), 0.0);
    EXPECT_EQ(rud_current_task_task_name_get(), nullptr);
    EXPECT_EQ(rud_current_task_trigger_time_ptr_get(), nullptr);
    // Each of the three calls returns the flag as it stands afterwards, and they work without a
    // current task.
    EXPECT_EQ(rud_overrun_flag_set(), 1);
    EXPECT_EQ(rud_overrun_flag_get(), 1);
    EXPECT_EQ(rud_overrun_flag_clear(), 0);
}

TEST_F(SchedTest, TaskListPrintNamesEveryTask)
{
    task_on(5, "A", 4);
    rud_task_list_print("list");
    // The messages follow the task list, so A comes before the dummy task, whose "prev" names A.
    // The first line is the title.
    ASSERT_EQ(kernel_msgs.size(), 4u);
    EXPECT_EQ(kernel_msgs[0].text, "#---- list ------------------------------------------------#");
    EXPECT_EQ(kernel_msgs[1].text, "task 2, ~A~ Prio 4, State 0, EORQ[4]: ~None~, prev: ~None~");
    EXPECT_EQ(kernel_msgs[2].text, "task 1, ~Task 1~ Prio 128, State 3, EORQ[128]: ~None~, prev: ~A~");
}

}  // namespace
