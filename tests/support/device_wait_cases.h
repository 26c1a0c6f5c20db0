// Drivers' waits for a timed device (busy for a time, then ready), judged on
// the device's own time: one that becomes ready at 90 % of the wait's bound
// succeeds, one ready at 110 % answers the wait's time-out, also when a step
// between two polls spends one and a half bounds (the look that sees the
// device then comes after both).
#pragma once

#include <functional>
#include <initializer_list>

#include <gtest/gtest.h>

#include "platform/cpu.h"
#include "support/decrementer_probe.h"

struct device_wait_case {
    const char *name;
    double bound;                          // the wait's, in seconds
    std::function<void(double)> busy_for;  // sets the device's busy time, in seconds
    std::function<int()> run;              // the driver's answer: 0, or its time-out's
    int timed_out;
};

inline uint64_t device_wait_ticks(double seconds) { return uint64_t(seconds * double(board::time_rate())); }

inline void expect_judged_on_own_time(std::initializer_list<device_wait_case> cases)
{
    for (const device_wait_case &c : cases)
        for (const bool slow_step : {false, true})
            for (const double part : {0.9, 1.1}) {
                SCOPED_TRACE(::testing::Message() << c.name << ", ready at " << int(part * 100) << " % of the bound"
                                                  << (slow_step ? ", a slow step" : ""));
                board::time_advance(device_wait_ticks(2 * c.bound));  // the last case's operation is over
                c.busy_for(part * c.bound);
                static uint64_t spend;
                spend = device_wait_ticks(1.5 * c.bound);
                decrementer_probe step;
                decrementer_probe::also = [] { board::cpu_spend(spend); };
                if (slow_step) {
                    board::dec_write(0x7FFFFFFF);
                    board::dec_write(int32_t(device_wait_ticks(0.05 * c.bound)));  // early in the wait
                }
                EXPECT_EQ(c.run(), part < 1 ? 0 : c.timed_out);
                EXPECT_EQ(decrementer_probe::taken, slow_step ? 1 : 0);
            }
}
