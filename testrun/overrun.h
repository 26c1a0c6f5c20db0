// The time-slice check that long interpreter operations make at fixed points.
#pragma once

#include "testrun/pyport.h"

extern "C" {
// Nonzero: the slice armed in the raising mode is used up. In the preempting
// mode the call suspends the calling coroutine and answers 0 once resumed.
int PyTestOverrun_CheckPreemption();
extern PyObject *PyExc_TestOverrunError;
}

// Sets TestOverrunError "Test overrun occurred. (FILE LINE)" and returns -1.
int zkqsx_overrun_raise(const char *file, int line);

// A check point: -1 with TestOverrunError set when the slice is used up, else 0.
#define ZKQSX_CHECK_POINT() (PyTestOverrun_CheckPreemption() ? zkqsx_overrun_raise(__FILE__, __LINE__) : 0)

// Check points passed since start (for tests and the overrun statistics).
extern unsigned long zkqsx_check_points;

extern "C" {
// Arms the time slice: mode 0 off, 1 raising, 2 preempting; `slice` seconds from now.
void PyTestOverrun_Setup(int mode, double slice);
// The import coroutine's slice per sample (seconds).
extern double zkqsx_import_timeslice;
}
// The mode and slice last armed (until the time slices arrive in full).
extern int zkqsx_overrun_mode;
extern double zkqsx_overrun_slice;
