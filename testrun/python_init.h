// Starting the interpreter once for the test runtime.
#pragma once

#include "testrun/pyport.h"

#include <cstdint>

extern "C" {
extern int32_t zkqsx_python_initialized;
extern PyThreadState *main_thread_state;
extern PyObject *static_modules;  // names of the modules that exist after start-up

typedef void (*zkqsx_extension_init)(void);
struct zkqsx_extension_table {
    zkqsx_extension_init *fcn;
    int32_t count;
};
extern zkqsx_extension_table zkqsx_c_extension_init_fcn_table;

void zkqsx_python_init();
int zkqsx_python_init_modules();
void zkqsx_python_freeze_modules();
int zkqsx_python_add_c_extension_module(zkqsx_extension_init init);
void zkqsx_python_deinit();
void zkqsx_python_exec(const char *image, int32_t length);

// What a sequence changed of the shared interpreter that the runtime relies
// on (built-in names, the modules of start-up, the import lists in sys):
// whether it differs from start-up (cheap), and putting it back (the number
// of entries put back).
bool zkqsx_shared_state_changed();
int zkqsx_shared_state_restore();

// The interpreter's registry entry (ready / not ready).
void zkqsx_vcm_set_ravelin_initialized();
void zkqsx_vcm_set_ravelin_uninitialized();
}
