// The embedded interpreter for tests: started once per test program.
#pragma once

#include "testrun/pyport.h"
#include "testrun_fixture.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Loads the extensions and starts the interpreter as the runtime does; 0 on success.
int testrun_python_start();

// Runs `source` in __main__; the Python error text ("" when none), cleared.
std::string py_run(const char *source);
// str() of evaluating `expr` in __main__; "<error: ...>" on failure.
std::string py_eval(const char *expr);

// The bytes of a compiled module: magic, modification time, marshalled code.
std::string pyc_image(const char *source, uint32_t mtime = 0);

// A ZIP archive of stored members (compression 8 only marks a member as
// deflated: its bytes stay as given).
struct zip_test_member {
    std::string name, data;
    uint16_t compression = 0;
};
std::string zip_archive(const std::vector<zip_test_member> &members, const std::string &in_front = "");
extern std::vector<testrun_msg> startup_msgs;

// Makes the built-in `_spend(ticks)`: sequence code's way to use time on the
// virtual time base.
void py_install_spend();
