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

// The types of `itertools` (and of the groups its groupby hands out) and
// `enumerate`: the native iterators that nest.
int zkqsx_checked_nesting_install()
{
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
    return 0;
}
