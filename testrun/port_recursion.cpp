// The interpreter's recursion check on the board's stacks. Imports, unimports
// and releases run on coroutine stacks of 64 KiB, where a thousand Python
// frames (the interpreter's own limit) do not fit, and a sequence may raise
// the limit as far as it likes: a recursion that overran its stack would
// write over the runtime heap or end the image. Every nesting the interpreter
// counts (calls, repr, pickling, comparisons) therefore checks the room left
// on the running context's stack as well as the limit; so do the nestings it
// does not count: hashing a tuple of tuples, the next item of an iterator
// that draws from another iterator.
#include "testrun/pyport.h"

#include <pthread.h>

#include <cstdint>
#include <cstring>

#include "testrun/coro.h"

namespace {

// Stack kept free below the deepest check: native work between two checks
// (a slice check, an interrupt taken on this stack, an error being raised).
constexpr uintptr_t STACK_RESERVE = 16 * 1024;

int recursion_limit = 1000;
uintptr_t main_stack_low = 0;

// Checks on every nesting, not only past the limit.
const bool armed = (_Py_CheckRecursionLimit = 0, true);

uintptr_t main_stack_bottom()
{
    if (main_stack_low == 0) {
        pthread_attr_t attr;
        void *addr = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &addr, &size);
            pthread_attr_destroy(&attr);
        }
        main_stack_low = reinterpret_cast<uintptr_t>(addr);
    }
    return main_stack_low;
}

}  // namespace

uintptr_t zkqsx_stack_room()
{
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const uintptr_t low =
        co_current == &co_main ? main_stack_bottom() : reinterpret_cast<uintptr_t>(co_current->stack_base);
    return here > low ? here - low : 0;
}

bool zkqsx_stack_low() { return zkqsx_stack_room() < STACK_RESERVE; }

extern "C" {

int Py_GetRecursionLimit() { return recursion_limit; }

void Py_SetRecursionLimit(int limit)
{
    (void)armed;
    recursion_limit = limit;
    _Py_CheckRecursionLimit = 0;
}

int _Py_CheckRecursiveCall(const char *where)
{
    PyThreadState *ts = PyThreadState_GET();
    const bool over_limit = ts->recursion_depth > recursion_limit;
    if (over_limit || zkqsx_stack_low()) {
        --ts->recursion_depth;
        PyErr_Format(PyExc_RuntimeError, over_limit ? "maximum recursion depth exceeded%s"
                                                    : "maximum recursion depth exceeded%s (the stack is used up)",
                     where);
        return -1;
    }
    return 0;
}

// Reached through the linker's wrapping of PyObject_Hash: the interpreter's
// containers hash their items through it. A plain string's hash never nests,
// and the dictionaries take it as one that cannot fail.
long __real_PyObject_Hash(PyObject *v);
long __wrap_PyObject_Hash(PyObject *v);
long __wrap_PyObject_Hash(PyObject *v)
{
    if (PyString_CheckExact(v))
        return __real_PyObject_Hash(v);
    if (Py_EnterRecursiveCall(" while hashing an object"))
        return -1;
    const long h = __real_PyObject_Hash(v);
    Py_LeaveRecursiveCall();
    return h;
}

}  // extern "C"

namespace {

// Iterator types whose next item comes from another iterator, with their own
// next function.
struct stock_next {
    PyTypeObject *type;
    iternextfunc next;
};
stock_next stock_nexts[48];
int stock_next_count = 0;

iternextfunc stock_next_of(PyTypeObject *type)
{
    for (; type; type = type->tp_base)  // a subclass inherits the checked slot
        for (int i = 0; i < stock_next_count; ++i)
            if (stock_nexts[i].type == type)
                return stock_nexts[i].next;
    return nullptr;
}

PyObject *checked_next(PyObject *self)
{
    const iternextfunc next = stock_next_of(Py_TYPE(self));
    if (!next) {
        PyErr_SetString(PyExc_SystemError, "iterator without its next function");
        return nullptr;
    }
    if (Py_EnterRecursiveCall(" while getting the next item of an iterator"))
        return nullptr;
    PyObject *item = next(self);
    Py_LeaveRecursiveCall();
    return item;
}

void check_next_of(PyObject *candidate)
{
    if (!PyType_Check(candidate))
        return;
    auto *type = reinterpret_cast<PyTypeObject *>(candidate);
    if (!type->tp_iternext || type->tp_iternext == checked_next ||
        type->tp_iternext == _PyObject_NextNotImplemented || stock_next_count == 48)
        return;
    stock_nexts[stock_next_count++] = {type, type->tp_iternext};
    type->tp_iternext = checked_next;
}

}  // namespace

namespace {

// ---- releases that nest ----
// Most types release what they hold from inside their own release, so a chain
// a sequence builds one stage at a time (an islice of an islice ..., partials,
// bound methods) is released by as many nested native calls as it has stages;
// the interpreter defers only lists, tuples, dicts, frames and a few more.
// Every type's release therefore checks the room left: with too little, the
// object waits on a list and is released once a release higher up the stack
// has room again, as the interpreter's own deferral does.

// Below this, a release waits; at or above the second the waiting ones go.
constexpr uintptr_t DEFER_ROOM = STACK_RESERVE + 8 * 1024;
constexpr uintptr_t DRAIN_ROOM = DEFER_ROOM + 8 * 1024;

struct stock_dealloc {
    PyTypeObject *type;
    destructor dealloc;
};
constexpr size_t DEALLOC_SLOTS = 2048;  // a power of two, well above the types there are
stock_dealloc stock_deallocs[DEALLOC_SLOTS];
size_t stock_dealloc_count = 0;

size_t dealloc_slot(const PyTypeObject *type)
{
    return (reinterpret_cast<uintptr_t>(type) >> 4) * 2654435761u % DEALLOC_SLOTS;
}

// The first type from `type` up its bases whose own release was replaced.
const stock_dealloc *stock_dealloc_of(PyTypeObject *type)
{
    for (; type; type = type->tp_base)  // a class of a sequence releases through its base
        for (size_t i = dealloc_slot(type);; i = (i + 1) % DEALLOC_SLOTS) {
            if (stock_deallocs[i].type == type)
                return &stock_deallocs[i];
            if (!stock_deallocs[i].type)
                break;
        }
    return nullptr;
}

// A release in progress, innermost first, one chain per stack (a coroutine
// may be switched away from inside a finalizer a release runs). A native
// type's release may end by calling its base's slot (defaultdict's calls
// dict's), which comes back here for the same object: that call is the
// base's part, not a new release.
struct release_in_progress {
    PyObject *op;
    const stock_dealloc *level;
    release_in_progress *outer;
};

void run_stock(PyObject *op, const stock_dealloc *level)
{
    release_in_progress here{op, level, static_cast<release_in_progress *>(co_current->releases)};
    co_current->releases = &here;
    level->dealloc(op);
    co_current->releases = here.outer;
}

// The base's part of a release of `op` in progress at `level`: the first base
// above it with a release of its own.
const stock_dealloc *base_part(const stock_dealloc *level)
{
    for (PyTypeObject *base = level->type->tp_base; base; base = base->tp_base) {
        const stock_dealloc *next = stock_dealloc_of(base);
        if (!next)
            break;
        if (next->dealloc != level->dealloc)
            return next;
        base = next->type;
    }
    return nullptr;
}

// Waiting objects: a collected object through its (unlinked) collector
// header, any other through its reference count, which is 0 and nobody reads.
PyObject *waiting = nullptr;
// Marks in the collector header of a waiting object: was it tracked.
constexpr Py_ssize_t WAITING_TRACKED = -100, WAITING_UNTRACKED = -101;

bool gc_object(PyObject *op) { return PyObject_IS_GC(op); }

// The link is copied in and out by bytes: the fields are of other types.
static_assert(sizeof(Py_ssize_t) >= sizeof(PyObject *) && sizeof(PyGC_Head *) == sizeof(PyObject *));

void *link_field(PyObject *op)
{
    if (gc_object(op))
        return &_Py_AS_GC(op)->gc.gc_prev;
    return &op->ob_refcnt;
}

PyObject *link_of(PyObject *op)
{
    PyObject *next;
    std::memcpy(&next, link_field(op), sizeof next);
    return next;
}

void set_link(PyObject *op, PyObject *next) { std::memcpy(link_field(op), &next, sizeof next); }

// A weak reference reads the reference count of what it refers to: only an
// object without them may carry the link there.
bool may_wait(PyObject *op) { return gc_object(op) || Py_TYPE(op)->tp_weaklistoffset == 0; }

void wait_for_room(PyObject *op)
{
    if (gc_object(op)) {
        const bool tracked = _Py_AS_GC(op)->gc.gc_refs != _PyGC_REFS_UNTRACKED;
        PyObject_GC_UnTrack(op);
        _Py_AS_GC(op)->gc.gc_refs = tracked ? WAITING_TRACKED : WAITING_UNTRACKED;
    }
    // A class of a sequence gives up its reference to itself after its base's
    // release returns: keep the class while its object waits.
    if (PyType_HasFeature(Py_TYPE(op), Py_TPFLAGS_HEAPTYPE))
        Py_INCREF(Py_TYPE(op));
    set_link(op, waiting);
    waiting = op;
}

void release_waiting()
{
    while (waiting) {
        PyObject *op = waiting;
        waiting = link_of(op);
        if (gc_object(op)) {
            const bool tracked = _Py_AS_GC(op)->gc.gc_refs == WAITING_TRACKED;
            _Py_AS_GC(op)->gc.gc_refs = _PyGC_REFS_UNTRACKED;
            if (tracked)
                PyObject_GC_Track(op);
        }
        op->ob_refcnt = 0;
        PyTypeObject *type = Py_TYPE(op);
        const bool heap_type = PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE);
        run_stock(op, stock_dealloc_of(type));
        if (heap_type)
            Py_DECREF(type);
    }
}

void checked_dealloc(PyObject *op)
{
    const auto *innermost = static_cast<const release_in_progress *>(co_current->releases);
    if (innermost && innermost->op == op) {
        // Never deferred: the object is half released already.
        if (const stock_dealloc *base = base_part(innermost->level))
            run_stock(op, base);
        else
            Py_TYPE(op)->tp_free(op);
        return;
    }
    const uintptr_t room = zkqsx_stack_room();
    if (room < DEFER_ROOM && may_wait(op)) {
        wait_for_room(op);
        return;
    }
    run_stock(op, stock_dealloc_of(Py_TYPE(op)));
    if (waiting && room >= DRAIN_ROOM)
        release_waiting();
}

void check_dealloc_of(PyTypeObject *type)
{
    // Values that hold no other object keep their own release.
    static PyTypeObject *const plain[] = {&PyInt_Type, &PyBool_Type, &PyLong_Type, &PyFloat_Type, &PyString_Type,
                                          &PyUnicode_Type};
    for (PyTypeObject *p : plain)
        if (type == p)
            return;
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) || !type->tp_dealloc || type->tp_dealloc == checked_dealloc ||
        stock_dealloc_count >= DEALLOC_SLOTS / 2)
        return;
    size_t i = dealloc_slot(type);
    while (stock_deallocs[i].type)
        i = (i + 1) % DEALLOC_SLOTS;
    stock_deallocs[i] = {type, type->tp_dealloc};
    ++stock_dealloc_count;
    type->tp_dealloc = checked_dealloc;
}

// Every readied type below `type`, through the lists of subclasses.
void check_deallocs_below(PyTypeObject *type)
{
    check_dealloc_of(type);
    PyObject *subclasses = PyObject_CallMethod(reinterpret_cast<PyObject *>(type), const_cast<char *>("__subclasses__"),
                                               nullptr);
    if (!subclasses) {
        PyErr_Clear();
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(subclasses); ++i)
        check_deallocs_below(reinterpret_cast<PyTypeObject *>(PyList_GET_ITEM(subclasses, i)));
    Py_DECREF(subclasses);
}

// The types a module names are readied first: the built-ins (enumerate,
// slice, ...) are until their first attribute is looked up.
void ready_types_of(PyObject *module)
{
    PyObject *dict = PyModule_Check(module) ? PyModule_GetDict(module) : nullptr;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (dict && PyDict_Next(dict, &pos, &key, &value))
        if (PyType_Check(value) && !PyType_HasFeature(reinterpret_cast<PyTypeObject *>(value), Py_TPFLAGS_READY) &&
            PyType_Ready(reinterpret_cast<PyTypeObject *>(value)) != 0)
            PyErr_Clear();
}

}  // namespace

void zkqsx_checked_release_install()
{
    PyObject *modules = PyImport_GetModuleDict();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(modules, &pos, &key, &value))
        ready_types_of(value);
    check_deallocs_below(&PyBaseObject_Type);
}

void zkqsx_release_waiting()
{
    if (waiting)
        release_waiting();
}

// The types of `itertools` (and of the groups its groupby hands out) and
// `enumerate`: the native iterators that nest.
int zkqsx_checked_nesting_install()
{
    zkqsx_checked_release_install();
    check_next_of(reinterpret_cast<PyObject *>(&PyEnum_Type));
    PyObject *itertools = PyImport_ImportModule("itertools");
    if (!itertools)
        return -1;
    PyObject *dict = PyModule_GetDict(itertools);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        check_next_of(value);
    // groupby([0]) gives one (key, group) pair.
    PyObject *groupby = PyDict_GetItemString(dict, "groupby");
    PyObject *groups = groupby ? PyObject_CallFunction(groupby, const_cast<char *>("([i])"), 0) : nullptr;
    PyObject *pair = groups ? PyIter_Next(groups) : nullptr;
    PyObject *group = pair && PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2
                          ? reinterpret_cast<PyObject *>(Py_TYPE(PyTuple_GET_ITEM(pair, 1)))
                          : nullptr;
    Py_XINCREF(group);
    Py_XDECREF(pair);
    Py_XDECREF(groups);
    Py_DECREF(itertools);
    if (!group)
        return -1;
    check_next_of(group);
    Py_DECREF(group);
    zkqsx_checked_release_install();
    return 0;
}
