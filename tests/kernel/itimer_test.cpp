// The interval timer on the on-board timer model: ordering, the pool, the
// drift-free periodic grid, cancelling, deadlines and time tables.
#include <string>
#include <vector>

#include "fake_board.h"
#include "frame/intc.h"
#include "frame/intlock.h"
#include "kernel/elog.h"
#include "kernel/rud.h"
#include "kernel/rud_it.h"
#include "kernel/ts.h"
#include "platform/cpu.h"
#include "platform/timer_model.h"

namespace {

std::vector<std::string> itimer_ran;
std::vector<uint32_t> compares_seen;  // compare register when a task starts
double spend_in_task;                 // seconds each run takes (interrupts on)

// Both notes are taken before the time is spent, because interrupts accepted during cpu_spend
// could arm another event and change the compare register.
void note_itimer_run(rud_tcb *t)
{
    itimer_ran.push_back(t->task_name);
    compares_seen.push_back(board::timer_model_compare());
    if (spend_in_task > 0.0)
        board::cpu_spend(static_cast<uint64_t>(spend_in_task * static_cast<double>(board::time_rate())));
}

int dlv_calls;
void count_dlv(rud_tcb *) { ++dlv_calls; }

class ItTest : public KernelTest {
protected:
    // The recorders are globals and outlive a test, so they are cleared here before anything can
    // run.
    void SetUp() override
    {
        KernelTest::SetUp();
        itimer_ran.clear();
        compares_seen.clear();
        spend_in_task = 0.0;
        dlv_calls = 0;
        ASSERT_TRUE(boot());
        board::timer_model_install();
    }
    // A task bound to sub-entry k of the interval timer.
    static rud_tcb *bind(int k, const char *name, double period = 0.0, int prio = 5)
    {
        rud_tcb *t = rud_create_task(note_itimer_run, prio, 0, nullptr, 0, 0);
        rud_task_name_set(t, name);
        EXPECT_EQ(rud_bind_interrupt(1, k, t, 1, 0, nullptr, period), 0);
        return t;
    }
    static uint64_t ticks(double s) { return static_cast<uint64_t>(s * static_cast<double>(board::time_rate())); }
    // Copies pointers, not events, so a later change to an event shows through an older snapshot.
    static std::vector<rud_it_event *> queue()
    {
        std::vector<rud_it_event *> q;
        for (rud_it_event *p = rud_it_p_next_event; p; p = p->next)
            q.push_back(p);
        return q;
    }
    // Lets the processor take interrupts until the virtual time has moved by `s`.
    static void idle_for(double s)
    {
        // cpu_idle may come back early after an interrupt, so the loop asks again for the time
        // that is left. Interrupts are accepted only inside this call; a test that advances the
        // time outside it makes the handler late.
        const uint64_t end = board::tb_read() + ticks(s);
        board::msr_write(board::msr_read() | board::MSR_EE);
        while (board::tb_read() < end)
            board::cpu_idle(end - board::tb_read());
        board::msr_write(board::msr_read() & ~board::MSR_EE);
    }
};

TEST_F(ItTest, DerivedConstantsFollowTheBusClock)
{
    EXPECT_DOUBLE_EQ(rud_it_tics_per_second, 25e6);
    // The counter has 32 bits: 2^32 / 25e6 tics per second = 171.79869184 s. The limits below are
    // in tics of 40 ns, so 90 is 3.6 µs, and the other three are 1.5, 2 and 3 times that.
    EXPECT_NEAR(rud_it_max_timer_interval, 171.79869184, 1e-6);
    EXPECT_EQ(rud_it_min_mit_isr, 90u);
    EXPECT_EQ(rud_it_min_cancel_dist_mit, 135u);
    EXPECT_EQ(rud_it_cancel_tic_offset, 180u);
    EXPECT_EQ(rud_it_tics_offset_isr, 270u);
}

TEST_F(ItTest, PeriodicTaskKeepsItsGridWhenTheHandlerRunsLate)
{
    bind(0, "P", 0.001);
    rud_enable_services();
    idle_for(0.0035);
    ASSERT_GE(compares_seen.size(), 2u);
    // interrupts held off for 0.6 ms: the next handler runs late
    board::time_advance(ticks(0.0006));
    idle_for(0.005);
    ASSERT_GE(compares_seen.size(), 8u);
    // 0.001 s * 25e6 = 25000 tics. The differences are unsigned and stay right when the counter
    // wraps. A period counted from the late handler instead of from the previous compare value
    // would break one of them.
    const uint32_t p = 25000;
    for (size_t i = 1; i < compares_seen.size(); ++i)
        EXPECT_EQ(compares_seen[i] - compares_seen[i - 1], p) << i;
    EXPECT_EQ(rud_it_free_idx, 1) << "one pending activation, nothing leaked";
}

TEST_F(ItTest, EventsOfTheSameTimeFireInRegistrationOrder)
{
    bind(0, "A");
    bind(1, "B");
    rud_enable_services();
    ts_timestamp at;
    ts_timestamp_read(&at);
    at.mit += 25000;  // 1 ms ahead
    {
        zk_int_guard lock;
        // Both events use the same time stamp, so time can't decide. Sub-entry 1 goes first on
        // purpose: B before A can then come only from the order of registration, not from the
        // sub-entry number.
        ASSERT_NE(rud_it_task_register_abs(1, 1, -1, &at, nullptr, 0.0), nullptr);
        ASSERT_NE(rud_it_task_register_abs(1, 0, -1, &at, nullptr, 0.0), nullptr);
    }
    idle_for(0.002);
    EXPECT_EQ(itimer_ran, (std::vector<std::string>{"B", "A"}));
    // One-shot events give their pool elements back after they have fired.
    EXPECT_EQ(rud_it_free_idx, 0);
}

TEST_F(ItTest, PoolHoldsOneHundredTwentyEightAndReportsTheNext)
{
    bind(0, "A");
    // The times lie at least 1 s ahead and the test never idles, so no element comes back while
    // the pool fills. The index that counts the elements in use ends at the pool length.
    for (int i = 0; i < RUD_IT_QUEUE_LEN; ++i)
        ASSERT_NE(rud_it_task_register_rel(1, 0, -1, nullptr, 1.0 + i * 1e-3, 0.0, 0.0), nullptr) << i;
    EXPECT_EQ(rud_it_free_idx, RUD_IT_QUEUE_LEN);
    kernel_msgs.clear();
    EXPECT_EQ(rud_it_task_register_rel(1, 0, -1, nullptr, 2.0, 0.0, 0.0), nullptr);
    ASSERT_EQ(kernel_msgs.size(), 1u);
    EXPECT_EQ(kernel_msgs[0].module, 23);
    // Set to a value of its own, so the check below passes only if the call writes it. This lower
    // function reports the empty pool through the status, while the task function above logs a
    // message.
    int status = -1;
    ts_timestamp now, at;
    ts_timestamp_read(&now);
    at = now;
    at.mit += 1000000;
    EXPECT_EQ(rud_it_event_register(1, 0, rud_get_mapping_pos(1, 0), &at, &now, rud_it_timer_get(), 0, &status, 0.04,
                                    8e-6),
              nullptr);
    EXPECT_EQ(status, RUD_IT_POOL_EMPTY);
    // queue ordered by time
    auto q = queue();
    for (size_t i = 1; i < q.size(); ++i)
        EXPECT_TRUE(ts_timestamp_compare(&q[i - 1]->activation_time, &q[i]->activation_time, TS_LESS_EQUAL));
}

TEST_F(ItTest, PoolExhaustionInTheHandlerIsReportedNotSilent)
{
    bind(0, "P", 0.001);
    bind(1, "O");
    rud_enable_services();
    ASSERT_EQ(rud_it_free_idx, 1);
    while (rud_it_free_idx < RUD_IT_QUEUE_LEN)
        ASSERT_NE(rud_it_task_register_rel(1, 1, -1, nullptr, 100.0, 0.0, 0.0), nullptr);
    kernel_msgs.clear();
    idle_for(0.004);
    EXPECT_EQ(itimer_ran, (std::vector<std::string>{"P"})) << "the chain ends with the pool";
    ASSERT_FALSE(kernel_msgs.empty()) << "the periodic successor could not be registered";
    EXPECT_EQ(kernel_msgs[0].module, 23);
    EXPECT_EQ(kernel_msgs[0].number, 101);
}

TEST_F(ItTest, ShortLeadActivatesAtOnceAndAPeriodicTaskGetsItsNextPeriod)
{
    rud_tcb *t = bind(0, "P");
    rud_enable_services();
    ts_timestamp before;
    ts_timestamp_read(&before);
    // The task runs inside the registering call, with no idle_for. The returned event is the next
    // period, counted from this run and not from the requested lead: 2.005 ms would miss the 1 µs
    // tolerance.
    rud_it_event *ev = rud_it_task_register_rel(1, 0, -1, nullptr, 5e-6, 0.0, 0.002);
    EXPECT_EQ(itimer_ran, (std::vector<std::string>{"P"})) << "activated and run at once";
    ASSERT_NE(ev, nullptr);
    EXPECT_NEAR(ts_timestamp_interval(&before, &ev->activation_time), 0.002, 1e-6);
    EXPECT_EQ(t->sample_time, 0.002);
}

TEST_F(ItTest, FarEventWaitsUnarmedUntilWithinOneCounterPeriod)
{
    bind(0, "F");
    rud_enable_services();
    // 200 s is more than the 171.8 s the counter can tell apart, so a compare value alone would
    // match too early. After 180 s only 20 s remain, which fits, and the event may be armed. The
    // further 21 s pass its time.
    rud_it_event *ev = rud_it_task_register_rel(1, 0, -1, nullptr, 200.0, 0.0, 0.0);
    ASSERT_NE(ev, nullptr);
    EXPECT_FALSE(ev->flags & RUD_IT_ARMED);
    idle_for(180.0);
    EXPECT_TRUE(ev->flags & RUD_IT_ARMED) << "armed by the interrupt of a full counter period";
    EXPECT_TRUE(itimer_ran.empty());
    idle_for(21.0);
    EXPECT_EQ(itimer_ran, (std::vector<std::string>{"F"}));
}

TEST_F(ItTest, CancellingTheHeadRearmsTheNextOrPushesItJustAhead)
{
    bind(0, "A");
    rud_enable_services();
    struct {
        double second_at;  // seconds from now of the second event
        // In tics, the head is due at 500 and the time moves on by 450. A second event at 550 is
        // then 100 tics away, below the minimum distance of 135, so the compare register is set
        // 180 tics later. One at 5000 is 4550 away and keeps its own value.
        bool pushed;
    } cases[] = {{22e-6, true}, {200e-6, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.second_at);
        rud_it_event *a = rud_it_task_register_rel(1, 0, -1, nullptr, 20e-6, 0.0, 0.0);
        rud_it_event *b = rud_it_task_register_rel(1, 0, -1, nullptr, c.second_at, 0.0, 0.0);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(board::timer_model_compare(), a->compare_value);
        board::time_advance(ticks(18e-6));  // interrupts off meanwhile
        // Saved before the cancel, so the expected value doesn't depend on what the cancel does to
        // this event.
        const uint32_t b_compare = b->compare_value;
        rud_it_event_cancel(a);
        EXPECT_EQ(rud_it_p_next_event, b);
        EXPECT_EQ(board::timer_model_compare(), c.pushed ? b_compare + rud_it_cancel_tic_offset : b_compare);
        rud_it_event_cancel(b);
        EXPECT_EQ(rud_it_p_next_event, nullptr);
        EXPECT_EQ(rud_it_event_status(b), 0.0) << "no longer queued";
        // The pool index must stay at 0: an element given back twice would upset the count.
        rud_it_event_cancel(b);  // twice: nothing
        EXPECT_EQ(rud_it_free_idx, 0);
    }
}

TEST_F(ItTest, DeadlinePassedDuringTheRunIsAViolation)
{
    rud_tcb *t = bind(0, "D");
    rud_it_dlv_fcn_set(t, count_dlv);
    rud_enable_services();
    events_clear();
    // The 1 ms is spent with interrupts on, so the deadline's interrupt can come while the task
    // still runs. The violation is counted, reported through the callback and logged once, and the
    // task's deadline pointer is cleared.
    spend_in_task = 0.001;
    ASSERT_NE(rud_it_task_register_rel(1, 0, -1, nullptr, 0.0005, 0.001, 0.0), nullptr);
    idle_for(0.003);
    EXPECT_EQ(t->dlv_counter, 1);
    EXPECT_EQ(dlv_calls, 1);
    EXPECT_EQ(t->deadline_event, nullptr);
    int dlv = 0;
    for (const auto &r : events())
        dlv += r.code == RUD_EV_DLV && r.arg2 == static_cast<uint32_t>(t->task_id);
    EXPECT_EQ(dlv, 1);
    // in time: the kernel cancels the deadline when the run ends
    spend_in_task = 0.0;
    ASSERT_NE(rud_it_task_register_rel(1, 0, -1, nullptr, 0.0005, 0.001, 0.0), nullptr);
    idle_for(0.003);
    EXPECT_EQ(t->dlv_counter, 1);
    // The deadline that was cancelled in time has gone back to the pool as well.
    EXPECT_EQ(rud_it_free_idx, 0);
}

TEST_F(ItTest, LateHandlerCancelsTheDeadlineNobodyWouldOwn)
{
    rud_tcb *t = bind(0, "P", 0.001);
    rud_enable_services();
    idle_for(0.0015);  // first activation done, next one queued
    // give the queued activation a deadline of its own
    rud_it_event *act = rud_it_p_next_event;
    ASSERT_NE(act, nullptr);
    {
        zk_int_guard lock;
        ts_timestamp now;
        ts_timestamp_read_fast(&now);
        // The deadline is set 12500 tics, 0.5 ms, after the activation, so it has passed too when
        // the handler finally comes.
        act->deadline_event = rud_it_task_register_tics_abs(1, 0, rud_get_mapping_pos(1, 0), &now, rud_it_timer_get(),
                                                            act->compare_value + 12500, 1);
    }
    ASSERT_EQ(rud_it_free_idx, 2);
    // the handler comes so late that the next period is less than 8 µs ahead
    board::time_advance(ticks(0.000995) + (act->compare_value - rud_it_timer_get()));
    idle_for(0.00001);
    EXPECT_EQ(t->deadline_event, nullptr);
    EXPECT_EQ(rud_it_free_idx, 0) << "the next period's deadline was cancelled, not leaked";
}

TEST_F(ItTest, TimeTablePlaysItsRoundsInTurn)
{
    bind(0, "A");
    bind(1, "B");
    rud_enable_services();
    // A null table makes a new one; the calls after it pass the table and get the same pointer
    // back. Rounds count from 1 but are stored from 0, so rounds[0] is round 1.
    rud_it_tt *tt = rud_it_tt_entry_add(1, 0, -1, nullptr, 1, 0.0005, 0.0);
    ASSERT_NE(tt, nullptr);
    ASSERT_EQ(rud_it_tt_entry_add(1, 1, -1, tt, 2, 0.0005, 0.0), tt);
    ASSERT_EQ(rud_it_tt_entry_add(1, 1, -1, tt, 1, 0.0002, 0.0), tt);
    EXPECT_EQ(tt->rounds[0].entries[0].subentry, 1u) << "ordered by interval";
    EXPECT_EQ(rud_it_tt_round_get(tt), 1);
    for (int i = 0; i < 3; ++i) {
        // Round 0 means the next one in turn. Round 1 plays B at 0.2 ms and A at 0.5 ms, round 2
        // plays B alone, then round 1 comes again: B A, B, B A.
        ASSERT_EQ(rud_it_tt_register_rel(tt, 0, nullptr, 0.0), 0);
        idle_for(0.001);
    }
    EXPECT_EQ(itimer_ran, (std::vector<std::string>{"B", "A", "B", "B", "A"}));
    EXPECT_EQ(rud_it_tt_round_get(tt), 2);
    // The table has two rounds, so 3 is refused with 1. A new entry for round 0 is refused with a
    // null pointer, and the table stays usable.
    EXPECT_EQ(rud_it_tt_register_rel(tt, 3, nullptr, 0.0), 1);
    EXPECT_EQ(rud_it_tt_entry_add(1, 0, -1, tt, 0, 0.1, 0.0), nullptr);
    ASSERT_EQ(rud_it_tt_register_rel(tt, 1, nullptr, 0.0), 0);
    EXPECT_EQ(rud_it_free_idx, 2);
    // Cancelling returns both queued events of round 1 to the pool before the table is deleted.
    rud_it_tt_cancel(tt);
    EXPECT_EQ(rud_it_free_idx, 0);
    rud_it_tt_delete(tt);
}

// A round whose table's bytes pass what the board's heap can address is no
// table: on the 32-bit board the byte count wrapped to a few, and the new
// rounds were written past them. The table keeps its rounds and takes the
// next right entry.
TEST_F(ItTest, ARoundWhoseTablePassesTheHeapsReachIsRefused)
{
    bind(0, "A");
    rud_it_tt *tt = rud_it_tt_entry_add(1, 0, -1, nullptr, 1, 0.0005, 0.0);
    ASSERT_NE(tt, nullptr);
    // The division is done in 64 bits so that it doesn't wrap itself. If a round took 8 bytes, the
    // count would be 536870912: its byte size wraps to 0 in 32 bits, and one round more wraps to
    // 8.
    const int wrapping = int((int64_t{1} << 32) / int64_t(sizeof(rud_it_tt_round)));
    for (const int round : {wrapping, wrapping + 1, INT32_MAX}) {
        EXPECT_EQ(rud_it_tt_entry_add(1, 0, -1, tt, round, 0.1, 0.0), nullptr) << round;
        // The same rounds are tried on a new table, since making one and growing one both compute
        // a size.
        EXPECT_EQ(rud_it_tt_entry_add(1, 0, -1, nullptr, round, 0.1, 0.0), nullptr) << round;
        EXPECT_EQ(tt->num_rounds, 1);
    }
    EXPECT_EQ(rud_it_tt_entry_add(1, 0, -1, tt, 2, 0.0005, 0.0), tt);
    EXPECT_EQ(tt->num_rounds, 2);
    rud_it_tt_delete(tt);
}

TEST_F(ItTest, DisableParksPeriodicEventsAndEnableRealignsThem)
{
    bind(0, "P", 0.001);
    bind(1, "O");
    rud_enable_services();
    idle_for(0.0015);
    ASSERT_EQ(rud_it_task_register_rel(1, 1, -1, nullptr, 0.5, 0.0, 0.0) != nullptr, true);
    // The head is P's next activation, because the other event is 0.5 s away. Its compare value
    // marks the grid that the enable has to find again.
    const uint32_t grid = rud_it_p_next_event->compare_value;
    const int m = rud_get_mapping_pos(1, 0);
    rud_interval_disable_fcn(m, 1);
    auto q = queue();
    // Parking keeps the event in the queue and its element in use. The largest high word sorts it
    // behind the event of the other entry.
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q.back()->activation_time.mat, 0xFFFFFFFFu) << "parked at the end";
    const size_t runs_before = itimer_ran.size();
    idle_for(0.005);
    EXPECT_EQ(itimer_ran.size(), runs_before);
    rud_interval_enable_fcn(m, 1);
    ASSERT_NE(rud_it_p_next_event, nullptr);
    const uint32_t next = rud_it_p_next_event->compare_value;
    // The time is now about 6.5 ms and the old activation was due at 2 ms. The first grid point at
    // least a period ahead is 8 ms, so the difference is 6 * 25000 = 150000 tics.
    EXPECT_EQ((next - grid) % 25000, 0u) << "back on its grid";
    EXPECT_GE(next - rud_it_timer_get(), 25000u - 1) << "at least a period ahead";
    // a one-shot event of a disabled entry is cancelled
    const int o = rud_get_mapping_pos(1, 1);
    rud_interval_disable_fcn(o, 1);
    // The parked or realigned periodic event is the one left; the one-shot event went back to the
    // pool.
    EXPECT_EQ(rud_it_free_idx, 1);
}

}  // namespace
