// Idle mode and service enabling, on the decrementer task as the frame binds
// it and on software services.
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

// The frame's idle function, counted here.
int idle_function_calls;
void rud_idle_function() { ++idle_function_calls; }

namespace {

int runs;
// Shared by the tasks of these tests, so runs is the sum over all of them.
void count_run(rud_tcb *) { ++runs; }

// Starts every test with a booted kernel and a timer task on service 2, sub-entry 0. Services are
// not enabled yet; a test that wants activations calls rud_enable_services and then lets time pass
// with run_for or triggers a software service.
class IdleTest : public KernelTest {
protected:
    rud_tcb *timer_task = nullptr;

    void SetUp() override
    {
        KernelTest::SetUp();
        // The counters are globals and would otherwise carry over from the test before.
        runs = 0;
        idle_function_calls = 0;
        ASSERT_TRUE(boot());
        // as the frame does it
        timer_task = rud_create_task(count_run, 1, 1, nullptr, 1, 0);
        // The period of 5 ms is behind the expected counts: 200 runs in 1 s, 10 in 0.05 s.
        ASSERT_EQ(rud_bind_interrupt(2, 0, timer_task, 1, -1, nullptr, 0.005), 0);
        ASSERT_EQ(rud_set_task_type(2, 0, -1, 0, nullptr, 1, 0.0), 0);
    }
    // Dereferences the lookup at once, so it may only be asked for a pair that has been bound.
    static rud_mapping_entry &entry(int s, int k) { return *rud_get_mapping_table_entry(s, k); }
    // Sees only what events returns, that is records up to the current index of the ring.
    static int count(uint32_t code)
    {
        int n = 0;
        for (const auto &r : events())
            n += r.code == code;
        return n;
    }
};

TEST_F(IdleTest, DecrementerTaskGetsExactlyTwoHundredActivationsInOneSecond)
{
    rud_enable_services();
    // The exact 200 holds only if the decrementer reload makes up for interrupts taken late; a
    // small delay per period would add up and cost an activation.
    run_for(1.0);
    EXPECT_EQ(runs, 200);
    EXPECT_EQ(timer_task->task_calls, 200.0);
    EXPECT_EQ(timer_task->ovc_counter, 0);
}

TEST_F(IdleTest, IdleModeSwitchesTheTimerEntryOffAndOnAgain)
{
    rud_enable_services();
    EXPECT_EQ(entry(2, 0).flags, 0x1u | 0x2u | 0x8u | 0x10u);
    run_for(0.05);
    EXPECT_EQ(runs, 10);

    // The ring holds 64 records. Starting at 0 here keeps the records of entering and leaving idle
    // mode from being overwritten before they are counted below.
    events_clear();
    rud_enter_idle_mode();
    EXPECT_EQ(*rud_status, 1u);
    EXPECT_EQ(hblib7310_rud_rtmode, 0);
    // Only 0x8 has gone, and it returns on leaving idle mode; the other bits of the entry outlast
    // the change.
    EXPECT_EQ(entry(2, 0).flags, 0x1u | 0x2u | 0x10u);
    EXPECT_EQ(ZK7310_Dec_Int_Enable_Flag, 0u);
    // The number of calls is noted on entering idle mode: the 10 runs made so far.
    EXPECT_EQ(timer_task->task_calls_at_idle, 10.0);
    run_for(0.05);
    EXPECT_EQ(runs, 10) << "no activations in idle mode";
    EXPECT_EQ(idle_function_calls, 0) << "the idle service is the software service 0";

    // Moves the clock on, so that the time noted on leaving differs from the time of entering.
    // Virtual time then stands still until the test reads it, which allows an exact comparison.
    board::time_advance(1234);
    rud_leave_idle_mode();
    ts_timestamp now;
    ts_timestamp_read(&now);
    EXPECT_EQ(rud_zkts_when_idle_mode_was_left.mit, now.mit);
    EXPECT_EQ(*rud_status, 0u);
    EXPECT_EQ(entry(2, 0).flags, 0x1u | 0x2u | 0x8u | 0x10u);
    run_for(0.05);
    EXPECT_EQ(runs, 20);
    EXPECT_EQ(count(RUD_EV_EI), 1);
    EXPECT_EQ(count(RUD_EV_LI), 1);
}

TEST_F(IdleTest, SwitchingTwiceIsHarmlessButLogged)
{
    events_clear();
    // The mode does not nest: a second entry leaves the status at 1, and a single leave ends it.
    // Each call still writes its event, hence the counts of 2.
    rud_enter_idle_mode();
    rud_enter_idle_mode();
    EXPECT_EQ(*rud_status, 1u);
    rud_leave_idle_mode();
    board::time_advance(500);
    rud_leave_idle_mode();  // already in real-time mode: logs and notes the time only
    ts_timestamp now;
    ts_timestamp_read(&now);
    EXPECT_EQ(rud_zkts_when_idle_mode_was_left.mit, now.mit);
    EXPECT_EQ(count(RUD_EV_EI), 2);
    EXPECT_EQ(count(RUD_EV_LI), 2);
}

TEST_F(IdleTest, EntryEnabledForBothModesStaysEnabled)
{
    rud_tcb *t = rud_create_task(count_run, 3, 0, nullptr, 0, 0);
    ASSERT_EQ(rud_bind_interrupt(150, 0, t, 1, 0, nullptr, 0.0), 0);
    // Mode 3 enables the entry for real-time and idle mode alike, so neither change of mode
    // touches its enabled flag.
    ASSERT_EQ(rud_define_subint_mode(150, 0, 3), 0);
    rud_enable_services();
    rud_enter_idle_mode();
    EXPECT_TRUE(entry(150, 0).flags & RUD_FLAG_ENABLED);
    // The task has run by the time the trigger returns, so no run_for is needed and the timer task
    // adds nothing to runs.
    rud_trigger_interrupt(150, 0);
    EXPECT_EQ(runs, 1);
    rud_leave_idle_mode();
    EXPECT_TRUE(entry(150, 0).flags & RUD_FLAG_ENABLED);
}

TEST_F(IdleTest, EnablingInIdleModeTakesOnlyTheIdleEntries)
{
    rud_tcb *t = rud_create_task(count_run, 3, 0, nullptr, 0, 0);
    ASSERT_EQ(rud_bind_interrupt(150, 0, t, 1, 0, nullptr, 0.0), 0);
    ASSERT_EQ(rud_bind_interrupt(150, 1, t, 1, 0, nullptr, 0.0), 0);
    // Mode 2 is idle mode only, whereas sub-entry 0 keeps what binding gave it, real-time mode
    // only.
    ASSERT_EQ(rud_define_subint_mode(150, 1, 2), 0);
    rud_enter_idle_mode();
    // Disabling first gives rud_enable_services a clean start: whatever is enabled afterwards was
    // chosen by that call in idle mode.
    rud_disable_services();
    rud_enable_services();
    EXPECT_FALSE(entry(150, 0).flags & RUD_FLAG_ENABLED);
    EXPECT_TRUE(entry(150, 1).flags & RUD_FLAG_ENABLED);
    EXPECT_FALSE(entry(2, 0).flags & RUD_FLAG_ENABLED);
    rud_disable_services();
    EXPECT_FALSE(entry(150, 1).flags & RUD_FLAG_ENABLED);
}

TEST_F(IdleTest, IdleServiceSendsItsActivationsToTheIdleFunction)
{
    ASSERT_EQ(rud_define_idle_service(2, 0), 0);
    // 0x2 stands for real-time mode and 0x4 for idle mode; defining the idle service adds the
    // second and keeps the first.
    EXPECT_EQ(entry(2, 0).flags & 0x6, 0x6u);
    rud_enable_services();
    rud_enter_idle_mode();
    // The handler in the vector is exchanged, not the binding: the same 10 decrementer interrupts
    // in 0.05 s now end in the idle function, and the task gets none.
    EXPECT_EQ(zk7310_get_interrupt_vector(0), rud_dec_handler_idle);
    run_for(0.05);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(idle_function_calls, 10);
    rud_leave_idle_mode();
    EXPECT_EQ(zk7310_get_interrupt_vector(0), rud_dec_handler_local);
    run_for(0.05);
    EXPECT_EQ(runs, 10);
    EXPECT_EQ(idle_function_calls, 10);
    // Sub-entry 5 was not bound, so there is nothing to make an idle service of.
    EXPECT_EQ(rud_define_idle_service(2, 5), RUD_NO_ENTRY);
    EXPECT_EQ(rud_define_idle_interrupt(2, 0, 3), RUD_NO_ENTRY) << "no linked service";
}

int child_idle_calls;
void child_idle_handler() { ++child_idle_calls; }
int parent_hook(int) { return 0; }
int child_idle_hook(int) { return 7; }

TEST_F(IdleTest, LinkedIdleEntryRunsTheChildsIdleHandlerThroughItsOwnType)
{
    const int parent = 150, child = 151;
    child_idle_calls = 0;
    ASSERT_EQ(rud_define_service(parent, -1, nullptr, rud_softint_enable_fcn, rud_softint_disable_fcn, nullptr), 1);
    ASSERT_EQ(rud_define_service(child, -1, child_idle_handler, rud_softint_enable_fcn, rud_softint_disable_fcn,
                                 nullptr),
              1);
    ASSERT_EQ(rud_bind_interrupt(parent, 0, nullptr, 1, 0, parent_hook, 0.0), 0);
    ASSERT_EQ(rud_bind_interrupt(child, 0, rud_create_task(count_run, 2, 1, nullptr, 1, 0), 1, 0, nullptr, 0.0), 0);
    const int m = rud_get_mapping_pos(parent, 0);
    // The link must be in place before rud_define_idle_interrupt, which returns RUD_NO_ENTRY for
    // an entry without a linked service.
    entry(parent, 0).linked_service = child;
    ASSERT_EQ(rud_define_idle_interrupt(parent, 0, 0), 0);

    rud_enter_idle_mode();
    ASSERT_EQ(entry(parent, 0).hook, rud_linked_idle_hook);
    // The hook receives the position in the mapping table and has to find the linked child from
    // it; the call shows that it gets to child_idle_handler.
    EXPECT_EQ(entry(parent, 0).hook(m), 0);
    EXPECT_EQ(child_idle_calls, 1);
    rud_leave_idle_mode();
    // Leaving idle mode must put back the parent's own hook, or its real-time interrupts would go
    // on to the idle handler.
    EXPECT_EQ(entry(parent, 0).hook, parent_hook);

    // a child served by a hook package puts the package's idle hook there
    rud_handler_descriptor_table[child].idle_hook = child_idle_hook;
    rud_enter_idle_mode();
    EXPECT_EQ(entry(parent, 0).hook, child_idle_hook);
    rud_leave_idle_mode();
    EXPECT_EQ(entry(parent, 0).hook, parent_hook);
    // Still 1 from the direct call above: changing modes only exchanges hooks and runs none.
    EXPECT_EQ(child_idle_calls, 1);
}

// Defining the idle interrupt again, with the same or another linked entry:
// the entries it names are enabled for idle mode, the ones it replaces no
// longer (the same linked entry again lost its 0x4 and so its idle runs).
TEST_F(IdleTest, AnIdleInterruptDefinedAgainKeepsItsLinkedEntryForIdleMode)
{
    const int parent = 150, child = 151;
    ASSERT_EQ(rud_define_service(parent, -1, nullptr, rud_softint_enable_fcn, rud_softint_disable_fcn, nullptr), 1);
    ASSERT_EQ(rud_define_service(child, -1, nullptr, rud_softint_enable_fcn, rud_softint_disable_fcn, nullptr), 1);
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(rud_bind_interrupt(parent, k, nullptr, 1, 0, parent_hook, 0.0), 0);
        ASSERT_EQ(rud_bind_interrupt(child, k, rud_create_task(count_run, 2, 1, nullptr, 1, 0), 1, 0, nullptr, 0.0), 0);
        entry(parent, k).linked_service = child;
    }
    const auto idle_on = [](int s, int k) { return (entry(s, k).flags & RUD_FLAG_IDLE_ENABLE) != 0; };
    // Pairs of parent and child sub-entry. {0, 0} twice repeats a definition, {0, 1} moves only
    // the child, {1, 1} moves only the parent, and the last repeats again. After each step just
    // the named parent and the named child may be enabled for idle mode.
    const struct {
        int k, j;
    } steps[] = {{0, 0}, {0, 0}, {0, 1}, {1, 1}, {1, 1}};
    for (const auto &st : steps) {
        ASSERT_EQ(rud_define_idle_interrupt(parent, st.k, st.j), 0);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(idle_on(parent, k), k == st.k) << st.k << "/" << st.j << " parent " << k;
            EXPECT_EQ(idle_on(child, k), k == st.j) << st.k << "/" << st.j << " child " << k;
        }
    }
    // Child sub-entry 5 is not bound. The refusal must come before the old pair is released, so
    // parent 1 and child 1 remain enabled.
    EXPECT_EQ(rud_define_idle_interrupt(parent, 0, 5), RUD_NO_ENTRY);  // refused: nothing changes
    EXPECT_TRUE(idle_on(parent, 1) && idle_on(child, 1));
}

TEST_F(IdleTest, ReferenceThatHasNotRunSinceIdleGivesItsTimePlusOnePeriod)
{
    rud_tcb *ref = rud_create_task(count_run, 2, 0, nullptr, 0, 0);
    rud_tcb *follower = rud_create_task(count_run, 3, 0, nullptr, 0, 0);
    ASSERT_EQ(rud_bind_interrupt(150, 0, ref, 1, 0, nullptr, 0.01), 0);
    ASSERT_EQ(rud_bind_interrupt(151, 0, follower, 1, 0, nullptr, 0.0), 0);
    ASSERT_EQ(rud_set_task_type(150, 0, -1, 0, nullptr, 1, 0.0), 0);
    // Makes ref the task from which the follower takes its time.
    ASSERT_EQ(rud_set_task_type(151, 0, -1, 1, ref, 1, 0.0), 0);
    rud_enable_services();
    // The time of ref advances by its period of 0.01 with each trigger, not by the clock, which
    // stands still here.
    for (int i = 0; i < 3; ++i)
        rud_trigger_interrupt(150, 0);  // reference at 0.00, 0.01, 0.02
    rud_enter_idle_mode();
    // Idle mode has switched the follower's entry off. It is allowed for both modes and enabled
    // again, while ref stays off and keeps its last time.
    ASSERT_EQ(rud_define_subint_mode(151, 0, 3), 0);
    rud_enable_services();
    rud_trigger_interrupt(151, 0);
    // The last time of ref plus one period: 0.02 + 0.01 = 0.03. The tolerance is for
    // floating-point rounding.
    EXPECT_NEAR(ts_time_calculate(&follower->absolute_time), 0.03, 1e-9);
}

TEST_F(IdleTest, DefaultOverrunFunctionSetsTheFlagAndEntersIdleMode)
{
    rud_setup_overrun_handling(timer_task, 1, rud_default_overrun_fcn, 1);
    {
        // With interrupts held off, the first registration leaves the task ready without running
        // it, so the second one meets it still waiting. The block ends the guard before the
        // results are checked.
        zk_int_guard lock;
        rud_register_task(timer_task);
        rud_register_task(timer_task);  // still ready: an overrun
    }
    EXPECT_EQ(rud_overrun_flag, 1);
    EXPECT_EQ(*rud_status, 1u);
    EXPECT_EQ(timer_task->ovc_counter, 1);
}

TEST_F(IdleTest, SubEntryEnableCallsTheServiceFunction)
{
    EXPECT_EQ(rud_subint_enable(2, 0, -1), 0);
    EXPECT_TRUE(entry(2, 0).flags & RUD_FLAG_ENABLED);
    // Enabling the sub-entry must reach the hardware side as well: the service's own function
    // switches on the decrementer interrupt.
    EXPECT_EQ(ZK7310_Dec_Int_Enable_Flag, 1u);
    EXPECT_EQ(rud_subint_disable(2, 0, -1), 0);
    EXPECT_FALSE(entry(2, 0).flags & RUD_FLAG_ENABLED);
    EXPECT_EQ(rud_subint_enable(2, 3, -1), RUD_NO_ENTRY);
    // A negative service number is turned down with the same code as an unbound sub-entry.
    EXPECT_EQ(rud_subint_disable(-1, 0, -1), RUD_NO_ENTRY);
}

}  // namespace
