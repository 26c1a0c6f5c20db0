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
// on: whether the built-in names and the import lists in sys differ from
// start-up (cheap enough for every step), and putting back the modules of
// start-up in sys.modules and (`builtins_and_sys`) the built-in names and
// the import lists; the number of entries put back.
bool zkqsx_shared_state_changed();
int zkqsx_shared_state_restore(bool builtins_and_sys);

// The collector's `gc.collect` and `gc.garbage` as start-up found them
// (borrowed; null if start-up had none).
PyObject *zkqsx_gc_collect();
PyObject *zkqsx_gc_garbage();
// `gc.collect` as sequences see it: the collector's own, with room for what
// it parks made first (a failed park ends the interpreter); same arguments
// and result.
PyObject *zkqsx_guarded_gc_collect(PyObject *self, PyObject *args, PyObject *kw);

// The interpreter's registry entry (ready / not ready).
void zkqsx_vcm_set_ravelin_initialized();
void zkqsx_vcm_set_ravelin_uninitialized();
}
