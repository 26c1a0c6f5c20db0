// Reading marshalled code images from memory with the time slice's
// preemption points: one at the start of every object, one before every
// 4096-byte chunk of a string's bytes. The importer and the compiled-image
// runner read through here; Python's own marshal.loads stays CPython's.
#pragma once

#include "testrun/pyport.h"

// New reference to the object marshalled in [data, data + size), or null
// with the error (TestOverrunError on an overrun in mode 1, EOFError when
// the image ends early, ValueError on bad data).
PyObject *zkqsx_marshal_loads(const char *data, Py_ssize_t size);
