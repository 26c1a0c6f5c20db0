// The drivers' bounded waits for a device: the bound is board time on either
// clock, whatever number of polls it takes, and a bound beyond the clock's
// range (a device's own time-out data) is no time-out.
#include <cmath>
#include <string>

#include "platform/cpu.h"
#include "support/board_test.h"

namespace {

using namespace board;

class PollUntil : public BoardTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        time_set_wall_clock(GetParam());
    }
    void TearDown() override { time_set_wall_clock(false); }
};

bool came;

// A device that never gets ready, polled with only the poll step between the
// polls (on the virtual clock nothing else moves time): the wait ends after
// its bound in board time.
TEST_P(PollUntil, ANeverReadyDeviceTimesOutAfterTheBound)
{
    const uint64_t bound = time_rate() / 500;  // 2 ms
    unsigned polls = 0;
    const uint64_t from = device_clock();
    EXPECT_FALSE(poll_until(0.002, [&polls] { return ++polls == 0; }, cpu_poll));
    const uint64_t waited = device_clock() - from;
    EXPECT_GE(waited, bound);
    if (!GetParam()) {
        EXPECT_LT(waited, bound + 2 * (time_rate() / 1000000)) << "more than a poll step past the bound";
        EXPECT_GT(polls, 1000u);
    }
}

// A device whose busy time is a timed event: the wait sees it, with the board
// idling in between, under every bound that reaches that far, also one past
// the clock's range; a bound of no time (negative or NaN) polls once.
TEST_P(PollUntil, ADeviceReadyWithinTheBoundIsSeen)
{
    const uint64_t busy = time_rate() / 1000;  // 1 ms
    for (const double seconds : {0.5, 1e16, 1e300, double(INFINITY)}) {
        SCOPED_TRACE(seconds);
        came = false;
        const uint64_t from = device_clock();
        event_after(busy, [](void *) { came = true; }, nullptr);
        EXPECT_TRUE(poll_until(seconds, [] { return came; }));
        EXPECT_GE(device_clock() - from, busy);
    }
    for (const double seconds : {0.0, -1.0, double(NAN)}) {
        SCOPED_TRACE(seconds);
        unsigned polls = 0;
        EXPECT_FALSE(poll_until(seconds, [&polls] { return ++polls == 0; }));
        EXPECT_EQ(polls, 1u);
        EXPECT_TRUE(poll_until(seconds, [] { return true; }));
    }
}

// A wait judges a device on its own time, as a board polling without pause
// would have seen it: one that became ready before the bound counts however
// late the look that sees it (a long pass between the polls: a host's hold,
// or the board's interrupt work slowed by a busy host); one ready only at
// the bound or after fails, however soon it is seen. A device that does not
// say when it became ready counts when seen.
class PollUntilOnVirtualTime : public BoardTest {};

TEST_F(PollUntilOnVirtualTime, ADeviceIsJudgedOnItsOwnTime)
{
    const uint64_t us = time_rate() / 1000000;
    const struct {
        const char *name;
        uint64_t ready_us;
        bool says_when;
        uint64_t pass_us;  // board time a pass between two polls takes
        bool in_time;
    } cases[] = {
        {"ready early, seen at once", 300, true, 1, true},
        {"ready early, seen 3 ms late", 300, true, 3000, true},
        {"ready just before the bound, seen late", 999, true, 700, true},
        {"ready at the bound", 1000, true, 1, false},
        {"ready after the bound, seen at once", 1001, true, 1, false},
        {"ready after the bound, seen by a pass that began before it", 1500, true, 3000, false},
        {"says nothing, seen late", 300, false, 3000, true},
        {"never ready", UINT64_MAX / 2, true, 700, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t ready_at = device_clock() + c.ready_us * us;
        const auto ready = [&c, ready_at] {
            if (device_clock() < ready_at)
                return false;
            if (c.says_when)
                device_answer_since(ready_at);
            return true;
        };
        EXPECT_EQ(poll_until(0.001, ready, [&c, us] { cpu_spend(c.pass_us * us); }), c.in_time);
    }
}

// Answers read by interrupt work taken inside a poll (a model's read that
// is an interrupt point) are none of the wait's: only the wait's own reads
// tell when its device became ready.
TEST_F(PollUntilOnVirtualTime, OnlyTheWaitsOwnReadsCount)
{
    static uint64_t other_tick;
    other_tick = device_clock() + time_rate();  // another device, ready a second on
    cpu_set_entry(vector::decrementer, [] { device_answer_since(other_tick); });
    msr_write(msr_read() | MSR_EE);
    const uint64_t from = device_clock();
    EXPECT_TRUE(poll_until(
        0.001,
        [from] {
            dec_write(0x7FFFFFFF);
            dec_write(-1);
            cpu_interrupt_point();
            device_answer_since(from);
            return true;
        },
        cpu_poll));
    EXPECT_EQ(cpu_taken(vector::decrementer), 1u);
    msr_write(msr_read() & ~MSR_EE);
}

std::string clock_name(const ::testing::TestParamInfo<bool> &p) { return p.param ? "wall_clock" : "virtual_time"; }

INSTANTIATE_TEST_SUITE_P(Clocks, PollUntil, ::testing::Values(false, true), clock_name);

}  // namespace
