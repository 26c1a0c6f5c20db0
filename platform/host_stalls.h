// Wall mode: time the host did not run the board's thread (it ran other
// processes, or the thread waited in a write) is no board time: the time
// base stands still for it, as a halted board's would, and only a step's own
// work can run past its period (platform/cpu.cpp). Counted there, never reset.
#pragma once

#include <cstdint>

namespace board {

struct host_stalls {
    uint64_t count = 0;  // occasions of at least 1 ms, and every one charged in a step
    uint64_t ns = 0;     // their total
    // Of that, what the thread was charged for in a step without a look at
    // the clock: a hold of its processor, or a call that ran on that long
    // (up to a second no overrun can tell them apart); every such stretch.
    uint64_t charged_count = 0;
    uint64_t charged_ns = 0;
};
host_stalls time_host_stalls();

// The work that still ran when the decrementer's next period began (an
// overrun of the base step): what the host counted of it from its start
// (its outermost interrupt entry) to then. Wall clock only.
struct late_work {
    uint64_t count = 0;      // such periods so far
    uint64_t period_ns = 0;  // the decrementer's period (the kernel's reload)
    uint64_t own_ns = 0;     // the thread's processor time counted as its work
    uint64_t unseen_ns = 0;  // of that, charged without a look at the clock (a hold, or a long call)
    uint64_t held_ns = 0;    // the host held the image meanwhile: no board time
};
late_work time_late_work();

}  // namespace board
