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

}  // namespace board
