// Coroutine library: creation, transfers, the body wrapper, exit and delete.
// The register switch itself is coro_switch_x86_64.S.
#include "testrun/coro.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "host/module_ids.h"
#include "host/msg.h"
#include "testrun/zkqsx_heap.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define CO_ASAN 1
#else
#define CO_ASAN 0
#endif
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define CO_VALGRIND 1
#else
#define CO_VALGRIND 0
#endif

co_record co_main{};
co_record *co_current = &co_main;
co_record *co_exit_helper = nullptr;
co_value helper_args[2] = {0, 0};
// The exit helper's stack: static, so deleting the exiting coroutine never
// frees the stack that the deletion runs on.
alignas(16) unsigned char stk[CO_HELPER_STACK];

namespace {

uintptr_t align_down(uintptr_t a, uintptr_t to) { return a & ~(to - 1); }

// ---- stack registration for the checkers: they must know that the stack
// pointer moves between separate stacks on purpose ----

#if CO_VALGRIND
struct vg_stack {
    const co_record *co;
    unsigned id;
};
vg_stack vg_stacks[64];

void checker_stack_added(const co_record *co, const void *end)
{
    if (!RUNNING_ON_VALGRIND)
        return;
    unsigned id = VALGRIND_STACK_REGISTER(co->stack_base, end);
    for (auto &s : vg_stacks) {
        if (!s.co) {
            s = {co, id};
            return;
        }
    }
}

void checker_stack_removed(const co_record *co)
{
    for (auto &s : vg_stacks) {
        if (s.co == co) {
            VALGRIND_STACK_DEREGISTER(s.id);
            s = {};
        }
    }
}
#else
void checker_stack_added(const co_record *, const void *) {}
void checker_stack_removed(const co_record *) {}
#endif

#if CO_ASAN
// Bounds of the main context's stack, learnt on the first switch away from it.
const void *main_stack_bottom = nullptr;
size_t main_stack_size = 0;

void stack_bounds(const co_record *co, const void **bottom, size_t *size)
{
    if (co == &co_main) {
        *bottom = main_stack_bottom;
        *size = main_stack_size;
    } else {
        *bottom = co->stack_base;
        *size = static_cast<size_t>(reinterpret_cast<const unsigned char *>(co) -
                                    static_cast<const unsigned char *>(co->stack_base));
    }
}

void switch_finished(void *fake_stack)
{
    const void *old_bottom = nullptr;
    size_t old_size = 0;
    __sanitizer_finish_switch_fiber(fake_stack, &old_bottom, &old_size);
    if (co_current->last_caller == &co_main && !main_stack_bottom) {
        main_stack_bottom = old_bottom;
        main_stack_size = old_size;
    }
}

// A stack given back may still carry the poisoned red zones of frames that
// never returned; the heap hands the memory to others afterwards.
void stack_unpoison(const co_record *co)
{
    size_t size = static_cast<size_t>(reinterpret_cast<const unsigned char *>(co + 1) -
                                      static_cast<const unsigned char *>(co->stack_base));
    __asan_unpoison_memory_region(co->stack_base, size);
}
#else
void stack_unpoison(const co_record *) {}
#endif

co_value del_helper(co_value args)
{
    for (;;) {
        // The coroutine that just called is the one that exits.
        co_delete(co_current->last_caller);
        const co_value *a = reinterpret_cast<const co_value *>(args);
        args = co_call(reinterpret_cast<co_record *>(a[0]), a[1]);
    }
}

}  // namespace

co_record *co_create(co_body body, void *stack, int32_t size)
{
    if (size < CO_MIN_STACK) {
        msg_error_printf(MSG_SM_GENERIC, 0, "(co_create): size %d is too small. Mut be at least %d", size,
                         static_cast<int>(CO_MIN_STACK));
        return nullptr;
    }
    int32_t owned = 0;
    if (!stack) {
        int64_t rounded = (static_cast<int64_t>(size) + CO_STACK_ROUND - 1) / CO_STACK_ROUND * CO_STACK_ROUND -
                          CO_STACK_SLACK;
        if (rounded > INT32_MAX)
            return nullptr;
        owned = static_cast<int32_t>(rounded);
        stack = zkqsx_malloc(static_cast<size_t>(owned));
        if (!stack)
            return nullptr;
        size = owned;
    }
    auto base = reinterpret_cast<uintptr_t>(stack);
    // The record at the top of the memory, the initial switch frame below it.
    auto *co = reinterpret_cast<co_record *>(align_down(base + static_cast<uint32_t>(size) - sizeof(co_record), 16));
    // The frame is entered by `ret` as if __co_wrap had been called: the stack
    // pointer after the return must be 8 modulo 16. A zero word above the
    // return address ends the chain of frames.
    uintptr_t frame = align_down(reinterpret_cast<uintptr_t>(co) - (CO_FRAME_BYTES + 24), 16) + 8;
    auto *words = reinterpret_cast<uint64_t *>(frame);
    for (unsigned i = 0; i < CO_FRAME_BYTES / 8 + 2; ++i)
        words[i] = 0;
    auto *fp = reinterpret_cast<uint32_t *>(frame);
    fp[0] = CO_MXCSR_DEFAULT;
    fp[1] = CO_FPUCW_DEFAULT;
    words[CO_FRAME_BYTES / 8] = reinterpret_cast<uint64_t>(&__co_wrap);

    co->stack_pointer = reinterpret_cast<void *>(frame);
    co->last_caller = nullptr;
    co->resume_target = nullptr;
    co->user_word = nullptr;
    co->releases = nullptr;
    co->body = body;
    co->owned_stack_size = owned;
    co->stack_base = stack;
    stack_unpoison(co);
    checker_stack_added(co, co);
    return co;
}

co_value co_call(co_record *co, co_value value)
{
#if CO_ASAN
    void *fake_stack = nullptr;
    const void *bottom;
    size_t size;
    stack_bounds(co, &bottom, &size);
    __sanitizer_start_switch_fiber(&fake_stack, bottom, size);
    co_value result = co_switch(co, value);
    switch_finished(fake_stack);
    return result;
#else
    return co_switch(co, value);
#endif
}

co_value co_resume(co_value value)
{
    co_value result = co_call(co_current->resume_target, value);
    // Whoever called this time is the one to resume next time.
    co_current->resume_target = co_current->last_caller;
    return result;
}

void __co_wrap(co_value value)
{
#if CO_ASAN
    switch_finished(nullptr);
#endif
    co_current->resume_target = co_current->last_caller;
    for (;;)
        value = co_resume(co_current->body(value));
}

void co_exit_to(co_record *co, co_value value)
{
    helper_args[0] = reinterpret_cast<co_value>(co);
    helper_args[1] = value;
    if (!co_exit_helper)
        co_exit_helper = co_create(del_helper, stk, CO_HELPER_STACK);
    co_call(co_exit_helper, reinterpret_cast<co_value>(helper_args));
    // The helper never comes back to a deleted coroutine.
    abort();
}

void co_exit(co_value value) { co_exit_to(co_current->resume_target, value); }

void co_delete(co_record *co)
{
    if (co->owned_stack_size == 0)
        return;
    checker_stack_removed(co);
    stack_unpoison(co);
    zkqsx_free(co->stack_base);
}
