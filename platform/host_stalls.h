// Wall mode: time the host did not run the board's thread (it ran other
// processes, or the thread waited in a write) is no board time: the time
// base stands still for it, as a halted board's would, and only a step's own
// work can run past its period (platform/cpu.cpp). Counted there, never reset.
#pragma once

#include <cstdint>

namespace board {

struct host_stalls {
    uint64_t count = 0;  // occasions of at least 1 ms
    uint64_t ns = 0;     // their total
};
host_stalls time_host_stalls();

}  // namespace board
