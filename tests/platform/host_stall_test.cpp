// On the wall clock, time in which the host did not run the board's thread
// is no board time (a busy host stopped the model with task overruns while
// the image used a tenth of a core); the thread's own work is.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/cpu.h"
#include "platform/flash_model.h"
#include "platform/host_stalls.h"
#include "support/board_test.h"

namespace {

using namespace board;

class HostStall : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        time_set_wall_clock(true);
    }
    void TearDown() override { time_set_wall_clock(false); }
};

uint64_t thread_cpu_ms()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * 1000u + uint64_t(t.tv_nsec) / 1000000u;
}

// Reads the time base until this thread has worked `ms` of its own.
void work(uint64_t ms)
{
    for (const uint64_t until = thread_cpu_ms() + ms; thread_cpu_ms() < until;)
        (void)tb_read();
}

TEST_F(HostStall, OnlyTheThreadsOwnWorkIsBoardTime)
{
    constexpr uint64_t WORK_MS = 60, STOPPED_MS = 300;
    const uint64_t ticks_per_ms = time_rate() / 1000;
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "the host stops the thread meanwhile" : "the thread only works");
        pid_t host = -1;
        const host_stalls before = time_host_stalls();
        const uint64_t start = tb_read();
        if (stopped) {
            const pid_t board = getpid();
            host = fork();
            if (host == 0) {
                usleep(10 * 1000);
                kill(board, SIGSTOP);
                usleep(STOPPED_MS * 1000);
                kill(board, SIGCONT);
                _exit(0);
            }
        }
        work(WORK_MS);
        if (host > 0)
            waitpid(host, nullptr, 0);
        work(1);  // a look after the stop, wherever it fell
        const uint64_t board_ms = (tb_read() - start) / ticks_per_ms;
        const host_stalls after = time_host_stalls();
        // Thread time overstates the work on a loaded host: the time its
        // hypervisor took the processor is charged to the thread and is no
        // board time either. Work taken for a stall would leave next to none.
        EXPECT_GE(board_ms, WORK_MS * 3 / 4);
        if (stopped) {
            EXPECT_LT(board_ms, WORK_MS + STOPPED_MS / 2);
            EXPECT_GE(after.ns - before.ns, (STOPPED_MS - 50) * 1000000u);
            EXPECT_GE(after.count, before.count + 1);
        }
    }
}

// A guest's kernel charges the time its hypervisor took the processor to
// the thread that was running: a stretch without a look at the clock is that
// as likely as board code (which looks far more often), and counts only
// from an allowance per step, however many a step meets (stretches of 2 ms
// each counted 0.5 ms, and a step of 68 us of work overran); one longer than
// a hold can take is the program's own, so such a call still shows as an
// overrun. In the background no stretch counts past the next timed event:
// on the board the decrementer interrupts background work, so it never makes
// a step late (a busy host charged 100 ms to the image's background, and the
// base step came 100 ms late: a task overrun).
struct stretches {
    uint64_t ms;
    unsigned times;
};
stretches in_entry;
uint64_t entry_board_ticks;

// Stretches of thread time without a look, a look after each.
uint64_t board_ticks_of(stretches st)
{
    work(1);
    const uint64_t start = tb_read();
    for (unsigned i = 0; i < st.times; ++i) {
        for (const uint64_t until = thread_cpu_ms() + st.ms; thread_cpu_ms() < until;) {
        }
        (void)tb_read();
    }
    return tb_read() - start;
}

void stretches_entry() { entry_board_ticks = board_ticks_of(in_entry); }

TEST_F(HostStall, AStretchWithoutALookCountsPartlyAndInTheBackgroundNotPastTheNextEvent)
{
    const uint64_t ticks_per_ms = time_rate() / 1000;
    struct row {
        bool interrupt_work;
        stretches st;
        uint64_t min_ms, max_ms;  // board time of all the stretches
    };
    const row rows[] = {
        {false, {3, 1}, 0, 1}, {false, {30, 1}, 0, 1},  {false, {120, 1}, 0, 5},
        {true, {3, 1}, 0, 1},  {true, {30, 1}, 0, 1},   {true, {2, 20}, 0, 1}, {true, {1100, 1}, 1098, UINT64_MAX},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(::testing::Message() << (r.interrupt_work ? "in interrupt work: " : "in the background: ")
                                          << r.st.times << " x " << r.st.ms << " ms");
        uint64_t ticks;
        if (r.interrupt_work) {
            in_entry = r.st;
            entry_board_ticks = UINT64_MAX;
            cpu_set_entry(vector::decrementer, stretches_entry);
            msr_write(msr_read() & ~MSR_EE);
            dec_write(0x7FFFFFFF);
            dec_write(-1);  // passes zero: the interrupt is requested
            msr_write(msr_read() | MSR_EE);
            cpu_set_entry(vector::decrementer, nullptr);
            ticks = entry_board_ticks;
        } else {
            msr_write(msr_read() & ~MSR_EE);
            dec_write(int32_t(5 * ticks_per_ms));  // a timed event 5 ms ahead
            ticks = board_ticks_of(r.st);
            msr_write(msr_read() | MSR_EE);
        }
        ASSERT_NE(ticks, UINT64_MAX) << "the decrementer's entry did not run";
        EXPECT_GE(ticks / ticks_per_ms, r.min_ms);
        EXPECT_LE(ticks / ticks_per_ms, r.max_ms);
    }
}

// The same on the counted clock, where a stretch is charged without the
// work: a hypervisor's hold of the processor in a step is no board time (a
// loaded host held the image more than 50 ms at once, and the base step
// overran), up to what no hold takes.
uint64_t board_ticks_of_held(stretches st)
{
    const uint64_t start = tb_read();
    for (unsigned i = 0; i < st.times; ++i) {
        time_counted_host_runs(st.ms * 1'000'000u);
        (void)tb_read();
    }
    return tb_read() - start;
}

void held_entry() { entry_board_ticks = board_ticks_of_held(in_entry); }

TEST_F(HostStall, AHoldOfTheProcessorInAStepIsNoBoardTimeUpToWhatNoHoldTakes)
{
    time_set_counted_host_clock(100);
    time_set_wall_clock(true);
    const uint64_t ticks_per_ms = time_rate() / 1000;
    struct row {
        stretches st;
        uint64_t min_ms, max_ms;
        uint64_t charged_ms, charged_times;  // said as charged in a step, not counted
    };
    const row rows[] = {
        {{60, 1}, 0, 1, 59, 1},    {{120, 1}, 0, 1, 119, 1},       {{900, 1}, 0, 1, 899, 1},
        {{2, 20}, 0, 1, 39, 20}, {{1, 20}, 0, 1, 19, 20},          {{1200, 1}, 1199, 1201, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.st.times << " x " << r.st.ms << " ms");
        const host_stalls before = time_host_stalls();
        in_entry = r.st;
        entry_board_ticks = UINT64_MAX;
        cpu_set_entry(vector::decrementer, held_entry);
        msr_write(msr_read() & ~MSR_EE);
        dec_write(0x7FFFFFFF);
        dec_write(-1);
        msr_write(msr_read() | MSR_EE);
        cpu_set_entry(vector::decrementer, nullptr);
        ASSERT_NE(entry_board_ticks, UINT64_MAX) << "the decrementer's entry did not run";
        EXPECT_GE(entry_board_ticks / ticks_per_ms, r.min_ms);
        EXPECT_LE(entry_board_ticks / ticks_per_ms, r.max_ms);
        const host_stalls after = time_host_stalls();
        EXPECT_GE((after.charged_ns - before.charged_ns) / 1'000'000u, r.charged_ms);
        EXPECT_LE((after.charged_ns - before.charged_ns) / 1'000'000u, r.charged_ms + 1);
        EXPECT_EQ(after.charged_count - before.charged_count, r.charged_times);
        // Each is one of the times the host did not run the image, however short.
        EXPECT_GE(after.count - before.count, r.charged_times);
    }
    time_set_wall_clock(false);
    time_set_counted_host_clock(0);
}

}  // namespace

namespace {

// Many short holds of the host, each followed by a look at the clock, in one
// step or in one device wait: what holds add is bounded per step, not per
// hold (holds of 0.15 ms, each under the time a look is checked in, counted
// whole; a step of 68 us of work showed 5 ms of board time and overran, and a
// flash buffer was taken for late). A hold the thread was charged for
// (a hypervisor's) is told from work only where no look came for a while.
struct hold_kind {
    const char *name;
    bool charged;  // charged to the thread, as a hypervisor's hold is
    uint64_t us;
    unsigned times;  // between two polls, or in the step
    bool steps = false;  // a step after each (its allowance comes anew)
};

void empty_step() {}

void step_now()
{
    const entry_fn was = cpu_entry(vector::decrementer);
    const uint32_t msr = msr_read();
    cpu_set_entry(vector::decrementer, empty_step);
    msr_write(msr & ~MSR_EE);
    dec_write(0x7FFFFFFF);
    dec_write(-1);
    msr_write(msr | MSR_EE);
    msr_write(msr);
    cpu_set_entry(vector::decrementer, was);
}

void hold(const hold_kind &h)
{
    for (unsigned i = 0; i < h.times; ++i) {
        if (h.charged)
            time_counted_host_runs(h.us * 1000u);
        else
            time_counted_host_holds(h.us * 1000u);
        (void)tb_read();
        if (h.steps)
            step_now();
    }
}

const hold_kind step_holds[] = {
    {"short holds", false, 150, 400},
    {"long holds", false, 3000, 40},
    {"short charged stretches without a look", true, 450, 40},
    {"charged stretches without a look", true, 2000, 20},
    {"short holds and charged stretches", false, 150, 20},
};
const hold_kind *in_step;

void holding_entry()
{
    const uint64_t start = tb_read();
    hold(*in_step);
    if (!in_step->charged) {
        const hold_kind charged{"", true, 450, 20};
        hold(charged);
    }
    entry_board_ticks = tb_read() - start;
}

TEST_F(HostStall, ManyHoldsInOneStepAddABoundedTime)
{
    time_set_counted_host_clock(100);
    time_set_wall_clock(true);
    const uint64_t ticks_per_us = time_rate() / 1000000;
    for (const hold_kind &h : step_holds) {
        SCOPED_TRACE(::testing::Message() << h.name << ": " << h.times << " x " << h.us << " us");
        in_step = &h;
        entry_board_ticks = UINT64_MAX;
        cpu_set_entry(vector::decrementer, holding_entry);
        msr_write(msr_read() & ~MSR_EE);
        dec_write(0x7FFFFFFF);
        dec_write(-1);
        msr_write(msr_read() | MSR_EE);
        cpu_set_entry(vector::decrementer, nullptr);
        ASSERT_NE(entry_board_ticks, UINT64_MAX) << "the decrementer's entry did not run";
        // the step's allowance, a check's stretch, and the reads' own time
        EXPECT_LE(entry_board_ticks / ticks_per_us, 1000u);
    }
    time_set_wall_clock(false);
    time_set_counted_host_clock(0);
}

// A flash word and buffer program and a block erase at their default
// time-outs (ready after the typical time, late after the maximum): the
// holds between the polls, at every spacing from 1 us to 10 ms, are no time
// of the device's, so it is never seen ready and late at once (a hold of
// 0.15 ms, shorter than the time a look is checked in, passed a word
// program's 0.13 ms bound).
TEST_F(HostStall, ManyHoldsInOneDeviceWaitDoNotMakeTheDeviceLate)
{
    time_set_counted_host_clock(100);
    time_set_wall_clock(true);
    const flash_model_timing flash{};
    const struct {
        const char *name;
        uint64_t busy_us;
        uint8_t max;
    } devices[] = {
        {"word program", uint64_t(1) << flash.cfi_typ_word, flash.cfi_max_word},
        {"buffer program", uint64_t(1) << flash.cfi_typ_buffer, flash.cfi_max_buffer},
        {"block erase", uint64_t(1000) << flash.cfi_typ_erase, flash.cfi_max_erase},
    };
    const hold_kind between_polls[] = {
        {"holds of 1 us", false, 1, 50},       {"holds of 10 us", false, 10, 7},
        {"holds of 50 us", false, 50, 3},      {"short holds", false, 150, 7},
        {"a hold of 0.19 ms", false, 190, 1},  {"long holds", false, 3000, 1},
        {"a hold of 10 ms", false, 10000, 1},  {"short charged stretches without a look", true, 450, 2},
        {"charged stretches without a look", true, 2000, 1},
        {"charged stretches without a look, a step after each", true, 450, 3, true},
    };
    for (const auto &d : devices)
        for (const hold_kind &h : between_polls) {
            SCOPED_TRACE(::testing::Message() << d.name << ", " << h.name << ": " << h.times << " x " << h.us << " us");
            const double bound = double(d.busy_us << d.max) / 1e6;
            for (unsigned wait = 0; wait < 40; ++wait) {
                // work before the wait, looking at the clock, so that the
                // wait begins at every distance from the last check
                for (unsigned i = 0; i < 20; ++i) {
                    time_counted_host_runs(20'000 + wait * 1'000);
                    (void)tb_read();
                }
                bool came = false;
                event_after(d.busy_us * (time_rate() / 1000000), [](void *c) { *static_cast<bool *>(c) = true; },
                            &came);
                ASSERT_TRUE(poll_until(
                    bound, [&came] { return came; },
                    [&h] {
                        hold(h);
                        cpu_poll();
                    }))
                    << "wait " << wait;
            }
        }
    time_set_wall_clock(false);
    time_set_counted_host_clock(0);
}

}  // namespace

namespace {

// A step that overruns says what took its period: its own work, and the
// host's holds besides (the overrun's own message cannot tell them apart).
bool next_period_came;
unsigned holds_in_step;
// The step's work: looking at the clock every 20 us, or native calls that
// do not look (`call_ns` each).
uint64_t call_ns;
// Work with the interrupts locked out first (as the recorder's writes lock
// them), past more than two periods.
uint64_t locked_ns;

// The kernel's reload: one period after the last interrupt, the phase kept
// over periods missed whole.
void reload_period()
{
    const int32_t now = int32_t(uint32_t(dec_read()) + uint32_t(time_rate() / 200));
    dec_write(now);
    if (now < 0) {
        dec_write(0);
        dec_write(int32_t(0xFFFF0000u));
        dec_write(now);
    }
}

void late_step_entry()
{
    reload_period();
    if (cpu_nesting() > 1) {
        next_period_came = true;
        return;
    }
    for (uint64_t ns = 0; ns < locked_ns; ns += 20'000) {
        time_counted_host_runs(20'000);
        (void)tb_read();
        cpu_interrupt_point();
    }
    msr_write(msr_read() | MSR_EE);
    for (unsigned i = 0; i < holds_in_step; ++i) {
        time_counted_host_holds(3'000'000);
        (void)tb_read();
        cpu_interrupt_point();
    }
    // work until the next period comes
    for (unsigned i = 0; i < 100'000 && !next_period_came; ++i) {
        time_counted_host_runs(call_ns ? call_ns : 20'000);
        (void)tb_read();
        cpu_interrupt_point();
    }
    msr_write(msr_read() & ~MSR_EE);
}

TEST_F(HostStall, AStepPastItsPeriodSaysItsOwnWorkAndTheHostsHolds)
{
    time_set_counted_host_clock(100);
    time_set_wall_clock(true);
    const struct {
        unsigned holds;
        uint64_t call_ns, locked_ns;
        double own_ms;
    } rows[] = {{0, 0, 0, 5.0}, {20, 0, 0, 5.0}, {0, 1'300'000'000, 0, 1300.0}, {0, 0, 12'000'000, 12.0}};
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.holds << " holds of 3 ms, calls of " << r.call_ns << " ns, "
                                          << r.locked_ns << " ns locked");
        holds_in_step = r.holds;
        call_ns = r.call_ns;
        locked_ns = r.locked_ns;
        next_period_came = false;
        const late_work before = time_late_work();
        cpu_set_entry(vector::decrementer, late_step_entry);
        msr_write(msr_read() & ~MSR_EE);
        dec_write(0x7FFFFFFF);
        dec_write(-1);
        msr_write(msr_read() | MSR_EE);
        msr_write(msr_read() & ~MSR_EE);
        dec_write(0x7FFFFFFF);
        cpu_set_entry(vector::decrementer, nullptr);
        ASSERT_TRUE(next_period_came);
        const late_work l = time_late_work();
        // a call past whole periods: the kernel's catch-up takes each missed one
        EXPECT_GE(l.count, before.count + 1);
        if (!r.call_ns && !r.locked_ns) {
            EXPECT_EQ(l.count, before.count + 1);
        }
        EXPECT_NEAR(double(l.period_ns) / 1e6, 5.0, 0.1);
        EXPECT_NEAR(double(l.own_ns) / 1e6, r.own_ms, 0.3);
        EXPECT_EQ(l.unseen_ns, 0u);
        EXPECT_NEAR(double(l.held_ns) / 1e6, 3.0 * r.holds, 0.3);
    }
    time_set_wall_clock(false);
    time_set_counted_host_clock(0);
}

}  // namespace

namespace {

// A bound on a stored time stamp (a flash's time-out, a watchdog): a short
// hold of the host near the bound shows in the raw span before the counted
// time has come there; the span alone would take it for passed.
TEST_F(HostStall, AHoldNearABoundOnATimeStampDoesNotPassIt)
{
    time_set_counted_host_clock(100);
    time_set_wall_clock(true);
    const double rate = double(time_rate());
    const hold_kind near_bound[] = {
        {"a hold of 0.15 ms", false, 150, 1}, {"holds of 50 us", false, 50, 3}, {"a hold of 0.19 ms", false, 190, 1}};
    for (const double bound : {0.001, 0.0029})
        for (const hold_kind &h : near_bound) {
            SCOPED_TRACE(::testing::Message() << bound << " s, " << h.name);
            unsigned ahead = 0;  // where the span alone passed the bound
            for (unsigned at = 0; at < 40; ++at) {
                const uint64_t stamp = tb_read();
                const uint64_t stamp_device = device_clock();
                // work to just before the bound (each look's read is 0.1 us of
                // it), then the hold
                const uint64_t work_ns = uint64_t(bound * 1e9 * 200 / 201) - 300'000 + at * 10'000;
                for (uint64_t ns = 0; ns < work_ns; ns += 20'000) {
                    time_counted_host_runs(20'000);
                    (void)tb_read();
                }
                hold(h);
                const double since = double(tb_read() - stamp) / rate;
                const bool passed = device_clock_span_passed(since, bound);
                const double counted = double(device_clock_counted() - stamp_device) / rate;
                ahead += since >= bound && counted < bound;
                EXPECT_TRUE(!passed || counted >= bound)
                    << "at " << at << ": span " << since << ", counted " << counted;
                // and the bound does pass once counted time gets there
                for (unsigned i = 0; i < 50; ++i) {
                    time_counted_host_runs(20'000);
                    (void)tb_read();
                }
                EXPECT_TRUE(device_clock_span_passed(double(tb_read() - stamp) / rate, bound)) << "at " << at;
                EXPECT_FALSE(device_clock_span_passed(double(tb_read() - stamp) / rate, bound + 10.0));
            }
            EXPECT_GT(ahead, 0u) << "no hold showed in the span near the bound";
        }
    time_set_wall_clock(false);
    time_set_counted_host_clock(0);
}

// Time the host charged the thread without a look at the clock (its own
// interrupt work, a hypervisor's hold) between a stored stamp and the check
// is no part of the span's bound either, as of a device wait's: a 70 us
// semaphore time-out read the lock free and then failed on it.
TEST_F(HostStall, TimeChargedWithoutALookSinceAStampIsNoPartOfItsBound)
{
    time_set_counted_host_clock(100);
    time_set_wall_clock(true);
    const double rate = double(time_rate());
    for (const double bound : {7.0e-5, 0.001}) {
        SCOPED_TRACE(::testing::Message() << bound << " s");
        (void)tb_read();
        const uint64_t stamp = tb_read();
        const auto since = [&] { return double(tb_read() - stamp) / rate; };
        time_counted_host_runs(uint64_t(bound * 1e9 * 0.7));
        (void)tb_read();
        time_counted_host_runs(450'000);  // charged, no look
        EXPECT_FALSE(device_clock_span_passed(since(), bound, span_bound::exceeded)) << since();
        // the work itself still passes it
        for (unsigned i = 0; i < 20 && !device_clock_span_passed(since(), bound, span_bound::exceeded); ++i)
            time_counted_host_runs(uint64_t(bound * 1e9 / 10));
        EXPECT_TRUE(device_clock_span_passed(since(), bound, span_bound::exceeded));
    }
    time_set_wall_clock(false);
    time_set_counted_host_clock(0);
}

// Virtual time: the span alone, as it stands.
TEST(DeviceClockSpan, OnVirtualTimeTheSpanDecides)
{
    EXPECT_TRUE(device_clock_span_passed(1.0, 1.0));
    EXPECT_FALSE(device_clock_span_passed(1.0, 1.0, span_bound::exceeded));
    EXPECT_TRUE(device_clock_span_passed(1.5, 1.0, span_bound::exceeded));
    EXPECT_FALSE(device_clock_span_passed(0.5, 1.0));
}

}  // namespace
