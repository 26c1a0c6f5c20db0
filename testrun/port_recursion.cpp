// The interpreter's recursion check on the board's stacks. Imports, unimports
// and releases run on coroutine stacks of 64 KiB, where a thousand Python
// frames (the interpreter's own limit) do not fit, and a sequence may raise
// the limit as far as it likes: a recursion that overran its stack would
// write over the runtime heap or end the image. Every nesting the interpreter
// counts (calls, repr, pickling, comparisons) therefore checks the room left
// on the running context's stack as well as the limit.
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

}  // extern "C"
