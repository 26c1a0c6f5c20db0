// Time slices of the interpreter. Before Python code runs the runtime arms a
// slice; a used-up slice raises TestOverrunError in the running code (mode 1)
// or suspends the running coroutine until its next call (mode 2).
//
// The board's interpreter checks the slice in its eval loop's periodic block.
// The prebuilt interpreter here cannot be changed, but its periodic block
// gives the interpreter lock up and takes it again: the port's lock function
// checks there (zkqsx_periodic_point), for any code, whatever it did to sys.
// A trace hook on every thread state that runs sequence code also counts line
// and call events and checks once every check interval + 1 events, with the
// same rules (never right before SETUP_FINALLY; the check interval of the
// mode); a tick after traced code leaves the check to the hook.
#pragma once

#include "testrun/pyport.h"

#include <cstdint>

enum : int32_t {
    PYTEST_OVR_DISABLED = 0,
    PYTEST_OVR_RAISE = 1,
    PYTEST_OVR_PREEMPT = 2,
};

// What co_resume hands the caller of a coroutine suspended by its slice.
inline constexpr intptr_t ZKQSX_PREEMPTED = 42;

extern "C" {
extern int32_t PyTestOverrun_Mode;
extern uint32_t PyTestOverrun_Tics;
extern uint32_t PyTestOverrun_StartTic;
extern PyObject *PyExc_TestOverrunError;
extern PyObject *PyExc_VecuStopError;

// Arms the slice from now (`seconds` long, clamped to at least one time-base
// tick, at most the model step and, inside a sample, to the end of the
// sequences' share of it), or disarms it with mode 0.
void PyTestOverrun_Setup(int mode, double seconds);
// Nonzero only in mode 1 with the slice used up; in mode 2 it suspends the
// running coroutine and answers 0 once resumed.
int PyTestOverrun_CheckPreemption();
int PyTestOverrun_Action();

// The import coroutine's slice per sample (seconds).
extern double zkqsx_import_timeslice;
// The model's base step in seconds (0 until the model sets it): no slice is longer.
extern double zkqsx_step_size;
}

// True when an armed slice is used up; nothing raised, nothing suspended.
bool zkqsx_slice_used_up();

// Sets TestOverrunError "Test overrun occurred. (FILE LINE)" and returns -1;
// an error already set stays as it is.
int zkqsx_overrun_raise(const char *file, int line);

// A check point: -1 with TestOverrunError set when the slice is used up, else 0.
#define ZKQSX_CHECK_POINT() (PyTestOverrun_CheckPreemption() ? zkqsx_overrun_raise(__FILE__, __LINE__) : 0)

// A large block (64 KiB or more) asked for while a raising slice is used up:
// true, and the interpreter's report of no memory for it is TestOverrunError.
// A new block (`written`) is charged as the board writes it on virtual time.
bool zkqsx_large_allocation_refused(size_t bytes, bool written);

// The timer task's services of one sample begin and end: from the start,
// every slice they arm ends by 80 % of the model step at the latest (the
// pre- and post-computation steps, releases, import and removal slices
// alike); the rest of the period is the model's own.
void zkqsx_sample_begins();
void zkqsx_sample_ends();

// Check points passed since start (for tests and statistics).
extern unsigned long zkqsx_check_points;

// Adds TestOverrunError and VecuStopError to `exceptions` and the built-in
// names; after Py_Initialize. 0, or -1 with a Python error.
int zkqsx_overrun_exceptions_init();

// The eval loop's periodic tick, with no thread state current: the check
// interval set again, the slice checked when the hook saw nothing since the
// last tick (mode 1: TestOverrunError raised in the running code at the next
// tick; mode 2: the coroutine suspended here), and a background point.
void zkqsx_periodic_point();
// A coroutine under a suspending slice may wait (for a lock, for its next
// slice): zkqsx_wait_a_slice gives control back to its caller until then.
bool zkqsx_may_wait();
void zkqsx_wait_a_slice();

// True while the armed slice ends the code it runs: its TestOverrunError was
// caught (a second check of the used-up slice found the same context still
// running) or zkqsx_overrun_end_code armed it. Every trace event, periodic
// tick and check point then raises TestOverrunError, so no Python code gets
// further than its next event and the context unwinds to the runtime, which
// never runs it again. Before the second check, a call of the code that was
// cut checks at once: what caught the cut (traceback's text of an exception
// whose __str__ loops) does not start that code afresh.
bool zkqsx_overrun_ending();
// Arms a raising slice that ends every piece of Python code at once: for the
// release of what a sequence leaves (finalizers) once its time is up.
void zkqsx_overrun_end_code();

// Sequence code that the runtime runs outside the per-sample loops and the
// import and removal coroutines (a start, a stop's release, an unpickled
// argument, the collector's finalizers, exception texts): under a raising
// slice of its own when none is armed, so it ends as a step would.
inline constexpr double SEQUENCE_CODE_SLICE = 1.0;  // clamped to the model step
class zkqsx_sequence_code {
public:
    zkqsx_sequence_code();
    ~zkqsx_sequence_code();
    zkqsx_sequence_code(const zkqsx_sequence_code &) = delete;
    zkqsx_sequence_code &operator=(const zkqsx_sequence_code &) = delete;

private:
    bool armed_;
};

// Installs the slice's hook on the current thread state (every thread state
// that runs sequence code needs it; it is installed again before each step).
void zkqsx_overrun_hook_install();

// Long background work in the interpreter (start-up, imports and removals
// run directly, the collector) counts this up while the timer task runs no
// Python code of its own: then the hook's checks and the runtime's own long
// loops are interrupt points, so the timer task and the board's interrupts
// are served meanwhile.
extern int32_t zkqsx_background_points;
void zkqsx_background_point();
// A source file's own name for the overrun texts: the build's directories say
// nothing to the user.
const char *zkqsx_file_name(const char *path);

struct zkqsx_background_section {
    zkqsx_background_section() { ++zkqsx_background_points; }
    ~zkqsx_background_section() { --zkqsx_background_points; }
    zkqsx_background_section(const zkqsx_background_section &) = delete;
    zkqsx_background_section &operator=(const zkqsx_background_section &) = delete;
};

// The hook's own check interval and down counter (the eval loop's stand-ins);
// 10 at load as on the board.
extern int32_t zkqsx_check_interval;
extern int32_t zkqsx_ticker;
