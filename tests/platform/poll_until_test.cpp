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

// A device that gets ready just as the bound passes: ready for a driver that
// takes a late answer, too late for one whose device must answer within it.
class PollUntilOnVirtualTime : public BoardTest {};

TEST_F(PollUntilOnVirtualTime, AReadyOnlyAtTheBoundIsLateWhereTheDriverSaysSo)
{
    const uint64_t from = device_clock();
    const auto ready_at_bound = [from] { return device_clock() >= from + time_rate() / 1000; };
    EXPECT_TRUE(poll_until(0.001, ready_at_bound, cpu_poll));
    const uint64_t again = device_clock();
    EXPECT_FALSE(poll_until(
        0.001, [again] { return device_clock() >= again + time_rate() / 1000; }, cpu_poll, late_ready::fails));
}

std::string clock_name(const ::testing::TestParamInfo<bool> &p) { return p.param ? "wall_clock" : "virtual_time"; }

INSTANTIATE_TEST_SUITE_P(Clocks, PollUntil, ::testing::Values(false, true), clock_name);

}  // namespace
