// The interpreter port: what the board's interpreter offers beyond CPython's
// own interface, and the port's replacements of interpreter and runtime-
// library functions (each defined in our object files, so it takes the place
// of the interpreter's for every caller: see python27.cmake).
#pragma once

#include <Python.h>
#include <marshal.h>
#include <pythread.h>
#include <structseq.h>

#include <cstdint>
#include <ctime>

extern "C" {
// ---- time on the processor time base ----
double zkqsx_time_read();           // seconds since the time base was last zeroed
void zkqsx_sleep(double seconds);   // waits on the time base (interrupts stay enabled)
// Seconds on the board's own clock, which a model restart does not set back:
// the one to keep a deadline on across calls.
double zkqsx_clock_read();
// Whether `seconds` have passed on the board's clock since `since` (a
// zkqsx_clock_read): a time-out's test.
bool zkqsx_clock_passed(double since, double seconds);
// The same on the host's clock: a wait for a peer on the host (a tool's
// next words) is the host's time on every board clock.
double zkqsx_host_clock_read();
bool zkqsx_host_clock_passed(double since, double seconds);

// ---- the runtime library's calendar functions as the interpreter sees them
// (the interpreter's references are bound to these names); arguments ignored ----
time_t zkqsx_crt_time(time_t *t);
char *zkqsx_crt_asctime(const struct tm *);
char *zkqsx_crt_ctime(const time_t *);
struct tm *zkqsx_crt_gmtime(const time_t *);
struct tm *zkqsx_crt_localtime(const time_t *);
int zkqsx_crt_isatty(int fd);
char *zkqsx_crt_tempnam(const char *dir, const char *prefix);
char *zkqsx_crt_tmpnam_r(char *buffer);
[[noreturn]] void zkqsx_crt_abort();
extern struct tm default_tm;
extern const char *default_str;

// ---- built-in modules of the port ----
void initzelkoros();
void zkqsx_inittime();
void zkqsx_initzipimport();
extern PyMethodDef zkqsx_time_methods[];  // the `time` module's method table, in order

// ---- thread primitives that CPython 2.7.18 does not declare ----
void PyThread__init_thread();
void PyThread__exit_thread();
void PyThread_exit_prog(int status);
void PyThread__exit_prog(int status);
extern size_t _pythread_stacksize;

// ---- the thread port (port_thread.cpp) ----
// Makes the interpreter lock (before Py_Initialize) and learns the import
// lock (after it).
void zkqsx_threads_init();
void zkqsx_import_lock_find();
// Before an import: 0 when the caller may go on to the interpreter's import,
// with *served a new reference when the import was served from loaded
// modules; -1 with ImportError when another context holds the import lock
// and the caller cannot wait for it. `name` null: imp.acquire_lock.
int zkqsx_import_lock_wait(const char *name, PyObject *globals, PyObject *fromlist, int level, PyObject **served);

// The modules made natively at start-up are kept: one taken out of
// sys.modules is put back when `name` (its first part) is imported again.
void zkqsx_keep_native_modules();
void zkqsx_native_module_back(const char *name);

// ---- the recursion check (port_recursion.cpp) ----
// Bytes left on the running context's stack (coroutine or main).
uintptr_t zkqsx_stack_room();
// Too little left for another nesting: the interpreter's recursion check and
// the runtime's own recursive readers refuse to go deeper.
bool zkqsx_stack_low();
// The native iterators that draw from other iterators check it on every item.
int zkqsx_checked_nesting_install();
// Every readied type's release waits for room when its stack runs low (again
// after modules that bring new types); the waiting ones go at the next
// release with room, or here.
void zkqsx_checked_release_install();
void zkqsx_release_waiting();

// From now on sys.stdout and sys.stderr are kept per thread state; the ones
// sys holds now (the runtime's) are every thread state's until it sets its
// own; `now` is the running one.
void zkqsx_streams_per_thread_state(PyThreadState *now);

// Leaves the running thread state for `to` (as PyThreadState_Swap) once
// the releases it deferred are done. The interpreter defers the release of
// a deep chain's inner objects past its nesting limit and does them at the
// end of the next outermost release in the same thread state; a sequence's
// thread state may run none before it is left for good, and its deletion
// keeps what waits (with everything it holds) for ever. It releases as much
// as the armed slice lets it; the rest waits in the thread state.
PyThreadState *zkqsx_leave_thread_state(PyThreadState *to);
// What a deleted thread state's slice left of its release waits for the post
// service: released here as far as the armed slice lets it.
bool zkqsx_left_over();
void zkqsx_release_left_over();

// ---- compiled module images ----
int PyRun_ByteCode(const char *image, int32_t length);
PyObject *run_pyc_code(const char *image, int32_t length, PyObject *globals, PyObject *locals,
                       PyCompilerFlags *flags);
}

// Adds a readied type to a module under `name`.
inline void zkqsx_module_add_type(PyObject *module, const char *name, PyTypeObject *type)
{
    Py_INCREF(type);
    PyModule_AddObject(module, name, reinterpret_cast<PyObject *>(type));
}

// An exception class of the runtime, as PyErr_NewException makes one
// ("module.Name", base null for Exception, dict optional), but sealed: the
// class is shared by every sequence, so none may set or delete its
// attributes (TypeError); a subclass of it is the sequence's own.
PyObject *zkqsx_new_error(const char *qualified, PyObject *base, PyObject *dict);

// Adds the module's exception class `qualified` (derived from Exception,
// made once into *exc) under `name`.
inline void zkqsx_module_add_error(PyObject *module, const char *qualified, const char *name, PyObject **exc)
{
    if (!*exc)
        *exc = zkqsx_new_error(qualified, PyExc_Exception, nullptr);
    if (*exc) {
        Py_INCREF(*exc);
        PyModule_AddObject(module, name, *exc);
    }
}

// A method of another signature (keywords, own self type) for a PyMethodDef.
template <typename F>
inline PyCFunction py_method(F f)
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Loads the C extension modules that the interpreter's table of built-ins
// names (shared objects built beside the interpreter), once, before the
// interpreter starts. 0, or -1 after an error message naming the module.
int zkqsx_port_load_extensions();

// Maps cPickle's module names for per-sequence modules (after its init).
void zkqsx_cpickle_adapt();

// After a failed import: what it left that a fresh interpreter would not
// have (a package's submodules listed without the package, importers left
// unmade in sys.path_importer_cache) is taken out; the error stays.
void zkqsx_import_failed();

// Installs the module search rules: __import__, imp, the empty-entry hook,
// the guard of the codec search.
int zkqsx_import_port_install();

// An import refused for the time it would take (a load in real time, the
// lock held by another sequence's import): noted right after its error is
// set, which stays. Library code that takes any ImportError for "there is
// none" and keeps that answer must not keep a refusal: it raises the last
// one again (null) when the count shows one was made meanwhile, the last of
// them in the running thread state (an import's search may be suspended
// while another sequence's import is refused).
void zkqsx_import_refused();
unsigned long zkqsx_import_refusals();
bool zkqsx_import_refused_here();
PyObject *zkqsx_import_refusal_again();

// Replaces what the port changes in `__builtin__` (execfile); after
// Py_Initialize.
int zkqsx_port_builtins_install();

// The module search path, fixed: the two memory archives.
inline constexpr const char *ZKQSX_MODULE_PATH = "python27.zip:rtsequence.zip";
inline constexpr const char *ZKQSX_PLATFORM = "zk7310";
