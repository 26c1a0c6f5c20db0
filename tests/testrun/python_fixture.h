// The embedded interpreter for tests: started once per test program.
#pragma once

#include "testrun/pyport.h"
#include "testrun_fixture.h"

#include <string>

// Loads the extensions and starts the interpreter as the runtime does; 0 on success.
int testrun_python_start();

// Runs `source` in __main__; the Python error text ("" when none), cleared.
std::string py_run(const char *source);
// str() of evaluating `expr` in __main__; "<error: ...>" on failure.
std::string py_eval(const char *expr);
