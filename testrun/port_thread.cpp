// CPython's thread interface on the board: no threads, only coroutines. The
// thread identity is the running coroutine's record. A lock is a count and
// the coroutine that holds it, on the runtime heap; thread-local storage is
// keyed by the identity, so every coroutine has its own.
//
// Two locks are special. The interpreter lock is never contended (one
// context runs at a time); the eval loop gives it up and takes it again at
// its periodic ticks, which no Python code can avoid: there the time slice is
// checked (zkqsx_periodic_point). The import lock has one owner at a time; a
// context that wants it while another holds it waits for it if it can give
// up its slice (a coroutine), and otherwise the import fails before it
// touches the lock, unless the module is loaded already and not in the middle
// of being imported.
#include "testrun/pyport.h"

#include <frameobject.h>
#include <pythread.h>

#include <cstring>
#include <string>

#include "platform/exit.h"
#include "testrun/coro.h"
#include "testrun/overrun.h"
#include "testrun/python_init.h"
#include "testrun/zkqsx_heap.h"

size_t _pythread_stacksize = 0;

namespace {

bool thread_initialized = false;

struct port_lock {
    int32_t count;
    co_record *owner;
};
port_lock *interpreter_lock = nullptr;
port_lock *import_lock = nullptr;
port_lock *last_allocated = nullptr;
port_lock *last_acquired = nullptr;
// While the interpreter lock is made: the eval loop then serves pending calls
// in every coroutine, not only in the one that made it.
bool ident_zero = false;

void mark_initialized() { thread_initialized = true; }

// One value per (key, identity), in a list on the runtime heap.
struct tls_entry {
    tls_entry *next;
    int key;
    long ident;
    void *value;
};
tls_entry *tls_list = nullptr;
int tls_next_key = 0;

long ident_now() { return reinterpret_cast<long>(co_current); }

void tls_remove_if(bool (*match)(const tls_entry *, int, long), int key, long ident)
{
    tls_entry **link = &tls_list;
    while (*link) {
        tls_entry *e = *link;
        if (match(e, key, ident)) {
            *link = e->next;
            zkqsx_free(e);
        } else {
            link = &e->next;
        }
    }
}

tls_entry *tls_find(int key, long ident)
{
    for (tls_entry *e = tls_list; e; e = e->next)
        if (e->key == key && e->ident == ident)
            return e;
    return nullptr;
}

}  // namespace

extern "C" {

void PyThread_init_thread() { mark_initialized(); }
void PyThread__init_thread() {}

// No thread module is built in and nothing starts threads.
long PyThread_start_new_thread(void (*)(void *), void *)
{
    mark_initialized();
    return 0;
}

long PyThread_get_thread_ident()
{
    mark_initialized();
    return ident_zero ? 0 : ident_now();
}

void PyThread_exit_thread()
{
    if (!thread_initialized)
        board::board_exit(0);
}
void PyThread__exit_thread() { PyThread_exit_thread(); }
void PyThread_exit_prog(int status) { board::board_exit(status); }
void PyThread__exit_prog(int status) { board::board_exit(status); }

PyThread_type_lock PyThread_allocate_lock()
{
    mark_initialized();
    auto *lock = static_cast<port_lock *>(zkqsx_malloc(sizeof(port_lock)));
    if (lock)
        *lock = {0, nullptr};
    last_allocated = lock;
    return lock;
}

void PyThread_free_lock(PyThread_type_lock lock)
{
    if (lock == interpreter_lock)
        interpreter_lock = nullptr;
    if (lock == import_lock)
        import_lock = nullptr;
    zkqsx_free(lock);
}

// A lock held by another coroutine: one whose slice may suspend it gives up
// its slice until the lock is free; any other context cannot wait (the
// holder runs only after it) and does not get it.
int PyThread_acquire_lock(PyThread_type_lock handle, int waitflag)
{
    auto *lock = static_cast<port_lock *>(handle);
    if (lock->count != 0 && lock != interpreter_lock) {
        if (!waitflag || lock->owner == co_current)
            return 0;
        while (lock->count != 0 && zkqsx_may_wait())
            zkqsx_wait_a_slice();
        if (lock->count != 0)
            return 0;
    }
    lock->count = 1;
    lock->owner = co_current;
    last_acquired = lock;
    return 1;
}

// A second release leaves the lock free; a count below zero could never be
// taken again.
void PyThread_release_lock(PyThread_type_lock handle)
{
    auto *lock = static_cast<port_lock *>(handle);
    if (lock->count > 0)
        --lock->count;
    if (lock->count == 0)
        lock->owner = nullptr;
    // The eval loop's periodic ticks (and blocking calls) give the
    // interpreter lock up with no thread state current.
    if (lock == interpreter_lock && !_PyThreadState_Current)
        zkqsx_periodic_point();
}

size_t PyThread_get_stacksize() { return _pythread_stacksize; }
int PyThread_set_stacksize(size_t) { return -2; }

int PyThread_create_key() { return ++tls_next_key; }

void PyThread_delete_key(int key)
{
    tls_remove_if([](const tls_entry *e, int k, long) { return e->key == k; }, key, 0);
}

// As CPython's: a value already set for this identity stays.
int PyThread_set_key_value(int key, void *value)
{
    if (tls_find(key, ident_now()))
        return 0;
    auto *e = static_cast<tls_entry *>(zkqsx_malloc(sizeof(tls_entry)));
    if (!e)
        return -1;
    *e = {tls_list, key, ident_now(), value};
    tls_list = e;
    return 0;
}

void *PyThread_get_key_value(int key)
{
    tls_entry *e = tls_find(key, ident_now());
    return e ? e->value : nullptr;
}

void PyThread_delete_key_value(int key)
{
    tls_remove_if([](const tls_entry *e, int k, long id) { return e->key == k && e->ident == id; }, key,
                  ident_now());
}

// No fork on the board: nothing to re-initialise.
void PyThread_ReInitTLS() {}

}  // extern "C"

void zkqsx_threads_init()
{
    if (!PyEval_ThreadsInitialized()) {
        ident_zero = true;
        PyEval_InitThreads();
        ident_zero = false;
        interpreter_lock = last_allocated;
    }
}

void zkqsx_import_lock_find()
{
    // The import lock is made by the first import; taking it here shows which it is.
    _PyImport_AcquireLock();
    port_lock *taken = last_acquired;
    if (_PyImport_ReleaseLock() > 0)
        import_lock = taken;
}

bool zkqsx_may_wait() { return PyTestOverrun_Mode == PYTEST_OVR_PREEMPT && co_current != &co_main; }

void zkqsx_wait_a_slice()
{
    // As at a used-up slice: back to the caller in the main thread state,
    // on in a later sample.
    PyThreadState *saved = PyThreadState_Swap(main_thread_state);
    co_resume(ZKQSX_PREEMPTED);
    PyThreadState_Swap(saved);
}

namespace {

bool import_lock_taken_by_other() { return import_lock && import_lock->count != 0 && import_lock->owner != co_current; }

// Is `name` the module of a body that runs in another thread state (suspended
// with its import)?
bool in_the_making(const char *name)
{
    PyThreadState *me = PyThreadState_GET();
    if (!me)
        return false;
    for (PyThreadState *ts = PyInterpreterState_ThreadHead(me->interp); ts; ts = PyThreadState_Next(ts)) {
        if (ts == me)
            continue;
        for (PyFrameObject *f = ts->frame; f; f = f->f_back) {
            PyObject *code_name = f->f_code->co_name;
            if (!PyString_Check(code_name) || std::strcmp(PyString_AS_STRING(code_name), "<module>") != 0)
                continue;
            PyObject *n = f->f_globals ? PyDict_GetItemString(f->f_globals, "__name__") : nullptr;
            if (n && PyString_Check(n) && std::strcmp(PyString_AS_STRING(n), name) == 0)
                return true;
        }
    }
    return false;
}

// sys.modules[name] when it is a module no body is still filling; borrowed.
PyObject *complete_module(const std::string &name)
{
    PyObject *m = PyDict_GetItemString(PyImport_GetModuleDict(), name.c_str());
    return m && PyModule_Check(m) && !in_the_making(name.c_str()) ? m : nullptr;
}

// The result of the import when every module it needs is loaded and complete
// (new reference), or null (no error set): only the interpreter's import,
// under the lock, can do it.
PyObject *import_of_loaded(const char *name, PyObject *globals, PyObject *fromlist, int level)
{
    if (level > 0 || !*name)
        return nullptr;
    const std::string full(name);
    const std::string head = full.substr(0, full.find('.'));
    if (level < 0 && globals && PyDict_Check(globals)) {
        // An implicit relative import: served only where it found nothing
        // in the importing module's package before (marked by None).
        PyObject *pkg = PyDict_GetItemString(globals, "__package__");
        PyObject *modname = PyDict_GetItemString(globals, "__name__");
        std::string parent;
        if (pkg && PyString_Check(pkg))
            parent = PyString_AS_STRING(pkg);
        else if (modname && PyString_Check(modname)) {
            parent = PyString_AS_STRING(modname);
            if (!PyDict_GetItemString(globals, "__path__"))
                parent = parent.find('.') == std::string::npos ? "" : parent.substr(0, parent.rfind('.'));
        }
        if (!parent.empty() && PyDict_GetItemString(PyImport_GetModuleDict(), (parent + "." + head).c_str()) != Py_None)
            return nullptr;
    }
    for (size_t dot = 0; dot != std::string::npos;) {
        dot = full.find('.', dot + 1);
        if (!complete_module(full.substr(0, dot)))
            return nullptr;
    }
    PyObject *result = complete_module(head);
    if (fromlist && PyObject_IsTrue(fromlist) == 1) {
        result = complete_module(full);
        Py_ssize_t n = PySequence_Check(fromlist) ? PySequence_Size(fromlist) : -1;
        for (Py_ssize_t i = 0; result && i < n; ++i) {
            PyObject *item = PySequence_GetItem(fromlist, i);
            if (!item || !PyString_Check(item) || std::strcmp(PyString_AS_STRING(item), "*") == 0 ||
                !PyObject_HasAttr(result, item))
                result = nullptr;
            Py_XDECREF(item);
        }
        if (n < 0)
            result = nullptr;
    }
    PyErr_Clear();
    Py_XINCREF(result);
    return result;
}

}  // namespace

int zkqsx_import_lock_wait(const char *name, PyObject *globals, PyObject *fromlist, int level, PyObject **served)
{
    *served = nullptr;
    while (import_lock_taken_by_other()) {
        if (zkqsx_may_wait()) {
            zkqsx_wait_a_slice();
            continue;
        }
        if (name && (*served = import_of_loaded(name, globals, fromlist, level)))
            return 0;
        PyErr_Format(PyExc_ImportError,
                     "Failed to import %.200s because the import lock is held by another sequence's import, "
                     "which this code cannot wait for",
                     name ? name : "(imp.acquire_lock)");
        zkqsx_import_refused();
        return -1;
    }
    return 0;
}

extern "C" {
PyObject *__real_PyImport_ImportModuleLevel(char *name, PyObject *globals, PyObject *locals, PyObject *fromlist,
                                            int level);
PyObject *__wrap_PyImport_ImportModuleLevel(char *name, PyObject *globals, PyObject *locals, PyObject *fromlist,
                                            int level);
}

// Every import reaches the interpreter's import through here (the built-in
// __import__ calls it): the lock is waited for before the interpreter takes it.
PyObject *__wrap_PyImport_ImportModuleLevel(char *name, PyObject *globals, PyObject *locals, PyObject *fromlist,
                                            int level)
{
    PyObject *served;
    if (level <= 0)
        zkqsx_native_module_back(name);
    if (zkqsx_import_lock_wait(name, globals, fromlist, level, &served) != 0)
        return nullptr;
    if (served)
        return served;
    PyObject *m = __real_PyImport_ImportModuleLevel(name, globals, locals, fromlist, level);
    if (!m)
        zkqsx_import_failed();
    return m;
}

// ---- sys.stdout and sys.stderr per thread state ----
// Every sequence runs in a thread state of its own, but `sys` is one for all:
// a sequence that puts its own object in sys.stdout (or None) would take the
// output of every other one. The streams are kept per thread state: sys holds
// the running one's, the others wait in their thread state's dictionary; one
// that never set its own has the runtime's modules. The runtime's modules are
// shared, so their `softspace` (a `print` that ended in a comma or was cut by
// an exception) is kept per thread state too.
namespace {

PyThreadState *streams_owner = nullptr;  // whose streams sys holds now
PyObject *runtime_streams[2] = {nullptr, nullptr};
const char *const stream_names[2] = {"stdout", "stderr"};
const char *const parked_names[2] = {"zkqsx.stdout", "zkqsx.stderr"};
const char *const parked_spaces[2] = {"zkqsx.stdout.softspace", "zkqsx.stderr.softspace"};

void park_streams(PyObject *sysdict, PyThreadState *ts)
{
    if (!ts->dict && !(ts->dict = PyDict_New()))
        return;
    for (int i = 0; i < 2; ++i) {
        PyObject *own = PyDict_GetItemString(sysdict, stream_names[i]);
        if (own == runtime_streams[i]) {
            PyObject *space = PyInt_FromLong(PyFile_SoftSpace(own, 0));
            if (space)
                PyDict_SetItemString(ts->dict, parked_spaces[i], space);
            Py_XDECREF(space);
        }
        if (own)
            PyDict_SetItemString(ts->dict, parked_names[i], own);
        else if (PyDict_GetItemString(ts->dict, parked_names[i]))
            PyDict_DelItemString(ts->dict, parked_names[i]);
    }
}

void switch_streams(PyThreadState *to)
{
    if (!to || to == streams_owner || !runtime_streams[0] || !to->interp || !to->interp->sysdict)
        return;
    PyObject *sysdict = to->interp->sysdict;
    // Nothing here may disturb the exception of the code that runs on.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (streams_owner)
        park_streams(sysdict, streams_owner);
    for (int i = 0; i < 2; ++i) {
        PyObject *own = to->dict ? PyDict_GetItemString(to->dict, parked_names[i]) : nullptr;
        PyObject *stream = own ? own : runtime_streams[i];
        PyObject *now = PyDict_GetItemString(sysdict, stream_names[i]);
        if (now != stream)
            PyDict_SetItemString(sysdict, stream_names[i], stream);
        if (stream == runtime_streams[i]) {
            PyObject *space = to->dict ? PyDict_GetItemString(to->dict, parked_spaces[i]) : nullptr;
            PyFile_SoftSpace(stream, space && PyInt_Check(space) ? static_cast<int>(PyInt_AS_LONG(space)) : 0);
        }
    }
    streams_owner = to;
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

}  // namespace

void zkqsx_streams_per_thread_state(PyThreadState *now)
{
    for (int i = 0; i < 2; ++i) {
        Py_XDECREF(runtime_streams[i]);
        runtime_streams[i] = PySys_GetObject(const_cast<char *>(stream_names[i]));
        Py_XINCREF(runtime_streams[i]);
    }
    streams_owner = now;
}

extern "C" {
PyThreadState *__real_PyThreadState_Swap(PyThreadState *ts);
PyThreadState *__wrap_PyThreadState_Swap(PyThreadState *ts);
void __real_PyThreadState_Clear(PyThreadState *ts);
void __wrap_PyThreadState_Clear(PyThreadState *ts);
void __wrap__PyTrash_thread_destroy_chain();
}

// The runtime's switches and the eval loop's periodic ones come through here.
PyThreadState *__wrap_PyThreadState_Swap(PyThreadState *ts)
{
    PyThreadState *before = __real_PyThreadState_Swap(ts);
    switch_streams(ts);
    return before;
}

namespace {

// What the runtime's slices left of releases in thread states that go away or
// run Python code of anyone (the main one): its own list, out of reach of the
// release that running Python code makes whole.
PyObject *left_over = nullptr;

void hand_over(PyThreadState *ts)
{
    if (!ts->trash_delete_later)
        return;
    PyObject *last = ts->trash_delete_later;
    while (_Py_AS_GC(last)->gc.gc_prev)
        last = reinterpret_cast<PyObject *>(_Py_AS_GC(last)->gc.gc_prev);
    _Py_AS_GC(last)->gc.gc_prev = reinterpret_cast<PyGC_Head *>(left_over);
    left_over = ts->trash_delete_later;
    ts->trash_delete_later = nullptr;
}

// One deferred object at a time, each at most the interpreter's nesting limit
// deep: with `bounded`, a used-up slice leaves the rest for the next one (a
// chain of many thousands would otherwise hold the timer task past its step).
void release_deferred(bool bounded)
{
    PyThreadState *ts = PyThreadState_GET();
    if (!ts || ts->trash_delete_nesting > 0)
        return;
    bool first = true;
    while (ts->trash_delete_later) {
        // A coroutine's (an import's, a removal's) goes on in its next slice.
        const bool may_wait = zkqsx_may_wait();
        if ((bounded || may_wait) && !first && zkqsx_slice_used_up()) {
            if (!may_wait) {
                if (ts == main_thread_state)
                    hand_over(ts);
                return;
            }
            zkqsx_wait_a_slice();
        }
        first = false;
        PyObject *op = ts->trash_delete_later;
        ts->trash_delete_later = reinterpret_cast<PyObject *>(_Py_AS_GC(op)->gc.gc_prev);
        ++ts->trash_delete_nesting;
        (*Py_TYPE(op)->tp_dealloc)(op);
        --ts->trash_delete_nesting;
    }
}

}  // namespace

// Inside running Python code the release goes whole, as the interpreter has
// it (the code may need the memory next; its slice ends it after); from the
// runtime's own releases (a stop, the end of a step) it keeps to the slice.
void __wrap__PyTrash_thread_destroy_chain()
{
    PyThreadState *ts = PyThreadState_GET();
    release_deferred(ts && !ts->frame);
}

PyThreadState *zkqsx_leave_thread_state(PyThreadState *to)
{
    release_deferred(true);
    return PyThreadState_Swap(to);
}

// A thread state cleared for deletion no longer owns the streams in sys: the
// next one to run sets its own; what it deferred is released first, as far
// as the armed slice lets it (a removal's goes on over its slices). What a
// used-up slice leaves the post service releases a slice at a time.
void __wrap_PyThreadState_Clear(PyThreadState *ts)
{
    if (ts == streams_owner)
        streams_owner = nullptr;
    if (ts && ts->trash_delete_later) {
        PyThreadState *was = __real_PyThreadState_Swap(ts);
        release_deferred(true);
        __real_PyThreadState_Swap(was);
    }
    if (ts)
        hand_over(ts);
    __real_PyThreadState_Clear(ts);
}

bool zkqsx_left_over() { return left_over != nullptr; }

void zkqsx_release_left_over()
{
    if (!left_over || !main_thread_state)
        return;
    // Released as the main thread state's own, what they defer again kept
    // on the list.
    PyThreadState *was = __real_PyThreadState_Swap(main_thread_state);
    PyObject *own = main_thread_state->trash_delete_later;
    main_thread_state->trash_delete_later = left_over;
    left_over = nullptr;
    release_deferred(true);
    hand_over(main_thread_state);
    main_thread_state->trash_delete_later = own;
    __real_PyThreadState_Swap(was);
}
