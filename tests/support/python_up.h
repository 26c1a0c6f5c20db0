// The interpreter on a board that is already up, for tests, benchmarks and fuzzers.
#pragma once

#include <cstring>

#include "platform/cpu.h"
#include "platform/memory.h"
#include "support/board_up.h"
#include "testrun/archives.h"
#include "testrun/overrun.h"
#include "testrun/python_init.h"
#include "testrun/runtime.h"
#include "testrun/sequence.h"

// Call after board_up(): time.time() refuses a reading of zero, so the clock moves first.
inline void python_up()
{
    board::time_advance(1000);
    zkqsx_python_setup_stdlib_bcg();
    zkqsx_python_init();
}

// For benchmarks: a fresh board, then the interpreter.
inline void python_board_up()
{
    board::memory_init();
    board_up({.reset = true});
    python_up();
}

// A 5 ms step at time `now`, and `seq` importing as the current sequence, as the
// stimulus, watcher and data stream modules expect of their caller.
inline void python_sequence_up(zkqsx_sequence &seq, double &now, const char *name)
{
    zkqsx_step_size = 0.005;
    zkqsx_current_time = &now;
    std::strcpy(seq.name, name);
    seq.state = sesImporting;
    current_sequence = &seq;
}
