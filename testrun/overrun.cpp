// Time slices: the check point and its exception. The slice itself (modes,
// arming, the eval loop's periodic check) is not in this build yet: no slice
// is ever armed, so every check passes.
#include "testrun/overrun.h"

unsigned long zkqsx_check_points = 0;
PyObject *PyExc_TestOverrunError = nullptr;

int PyTestOverrun_CheckPreemption()
{
    ++zkqsx_check_points;
    return 0;
}

int zkqsx_overrun_raise(const char *file, int line)
{
    if (!PyExc_TestOverrunError) {
        // Outside user code's `except Exception`: a used-up slice must end the step.
        PyExc_TestOverrunError = PyErr_NewException(const_cast<char *>("exceptions.TestOverrunError"),
                                                    PyExc_BaseException, nullptr);
        if (!PyExc_TestOverrunError)
            return -1;
    }
    PyErr_Format(PyExc_TestOverrunError, "Test overrun occurred. (%s %i)", file, line);
    return -1;
}

double zkqsx_import_timeslice = 2e-5;
int zkqsx_overrun_mode = 0;
double zkqsx_overrun_slice = 0.0;

void PyTestOverrun_Setup(int mode, double slice)
{
    zkqsx_overrun_mode = mode;
    zkqsx_overrun_slice = slice;
}
