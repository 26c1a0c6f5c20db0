// Every timing service of the kernel on both clocks. On the wall clock time
// runs on between two interrupt points, so each device event is handled a
// little after it was due; the services must keep their periods all the same.
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "fake_board.h"
#include "frame/intlock.h"
#include "kernel/rud.h"
#include "kernel/rud_it.h"
#include "kernel/ts.h"
#include "platform/cpu.h"
#include "platform/timer_model.h"

namespace {

int timing_runs;
void count_timing_run(rud_tcb *) { ++timing_runs; }

uint64_t board_ticks(double s) { return static_cast<uint64_t>(s * static_cast<double>(board::time_rate())); }

rud_tcb *bind_counted(int service, int k, double period)
{
    rud_tcb *t = rud_create_task(count_timing_run, 5, 0, nullptr, 0, 0);
    EXPECT_EQ(rud_bind_interrupt(service, k, t, 1, 0, nullptr, period), 0);
    return t;
}

double ts_start;

struct timing_service {
    const char *name;
    friend void PrintTo(const timing_service &c, std::ostream *os) { *os << c.name; }
    // Starts the service; returns the board time by which it must have come.
    std::function<double()> start;
    std::function<bool()> come;
};

const std::vector<timing_service> &services()
{
    static const std::vector<timing_service> table = {
        {"DecrementerTimerTask",
         [] {
             rud_tcb *t = rud_create_task(count_timing_run, 1, 1, nullptr, 1, 0);
             EXPECT_EQ(rud_bind_interrupt(2, 0, t, 1, -1, nullptr, 0.005), 0);
             EXPECT_EQ(rud_set_task_type(2, 0, -1, 0, nullptr, 1, 0.0), 0);
             rud_enable_services();
             return 0.050;
         },
         [] { return timing_runs >= 10; }},
        {"IntervalTimerEveryPeriod",
         [] {
             bind_counted(1, 0, 0.001);
             rud_enable_services();
             return 0.020;
         },
         [] { return timing_runs >= 20; }},
        {"IntervalTimerOnce",
         [] {
             bind_counted(1, 0, 0.0);
             rud_enable_services();
             zk_int_guard lock;
             EXPECT_NE(rud_it_task_register_rel(1, 0, -1, nullptr, 0.010, 0.0, 0.0), nullptr);
             return 0.010;
         },
         [] { return timing_runs >= 1; }},
        {"TimeTable",
         [] {
             bind_counted(1, 0, 0.0);
             bind_counted(1, 1, 0.0);
             rud_enable_services();
             rud_it_tt *tt = rud_it_tt_entry_add(1, 0, -1, nullptr, 1, 0.004, 0.0);
             EXPECT_EQ(rud_it_tt_entry_add(1, 1, -1, tt, 1, 0.010, 0.0), tt);
             EXPECT_EQ(rud_it_tt_register_rel(tt, 0, nullptr, 0.0), 0);
             return 0.010;
         },
         [] { return timing_runs >= 2; }},
        {"TimeStamps",
         [] {
             ts_start = ts_time_read();
             return 0.010;
         },
         [] { return ts_time_read() - ts_start >= 0.010; }},
    };
    return table;
}

class TimingOnBothClocks : public KernelTest, public ::testing::WithParamInterface<std::tuple<timing_service, bool>> {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        timing_runs = 0;
        ASSERT_TRUE(boot());
        board::timer_model_install();
        // The host's clock counted, not read: on the wall clock board time
        // is the thread's own work, and under emulation on a loaded host a
        // handler's pass took longer than the 1 ms period (or a hold of the
        // processor over a second, charged to the thread, counted whole);
        // the kernel then finds the next compare value passed and waits a
        // whole counter turn, as it should. Counted, every look still moves
        // the time on, but by the same on every host.
        if (std::get<1>(GetParam()))
            board::time_set_counted_host_clock(100);
        board::time_set_wall_clock(std::get<1>(GetParam()));
    }
    void TearDown() override
    {
        board::time_set_wall_clock(false);
        board::time_set_counted_host_clock(0);
        board::timer_model_remove();
    }
};

TEST_P(TimingOnBothClocks, ComesWhenDue)
{
    const timing_service &s = std::get<0>(GetParam());
    const uint64_t from = board::device_clock();
    const uint64_t due = board_ticks(s.start());
    const uint64_t give_up = from + 100 * due;  // board time, generous on a loaded host
    board::msr_write(board::msr_read() | board::MSR_EE);
    while (!s.come() && board::device_clock() < give_up)
        board::cpu_idle(board_ticks(0.0005));
    board::msr_write(board::msr_read() & ~board::MSR_EE);
    const uint64_t waited = board::device_clock() - from;
    EXPECT_TRUE(s.come()) << "not there " << waited << " ticks after the start, due after " << due << " (runs "
                          << timing_runs << ")";
    EXPECT_GE(waited, due) << "came early";
}

INSTANTIATE_TEST_SUITE_P(EveryService, TimingOnBothClocks,
                         ::testing::Combine(::testing::ValuesIn(services()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<timing_service, bool>> &p) {
                             return std::string(std::get<0>(p.param).name) +
                                    (std::get<1>(p.param) ? "OnTheWallClock" : "OnVirtualTime");
                         });

}  // namespace
