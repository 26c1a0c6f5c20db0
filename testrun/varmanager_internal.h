// Shared by the loader, the lookup and the manager module.
#pragma once

#include "testrun/variables.h"

// VariableManagerError, made on first use.
PyObject *varmgr_error();
// Raises `type` with a formatted text (cut at 2047 characters).
void zud_set_error(PyObject *type, const char *format, ...) __attribute__((format(printf, 2, 3)));
