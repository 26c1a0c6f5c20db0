// Coroutines of the test runtime: symmetric, one value passed on every
// transfer, each on its own stack. Work that cannot finish within one sample
// (importing a sequence, unimporting it, releasing its resources) runs on a
// coroutine that gives control back when its time slice is used up and goes
// on in a later sample exactly where it stopped.
//
// There is one running coroutine (`co_current`); all transfers happen in one
// execution context and nothing here takes a lock. The caller must not delete
// the running coroutine, call a deleted one or call one whose supplied stack
// has gone: none of this is checked.
#pragma once

#include <cstdint>

extern "C" {

// A value passed on a transfer: one pointer-sized word.
typedef intptr_t co_value;
typedef co_value (*co_body)(co_value);

// The coroutine record; it lies at the top of the coroutine's stack memory.
struct co_record {
    void *stack_pointer;       // saved while not running; points at the switch frame
    co_record *last_caller;    // who last transferred control here (every switch in writes it)
    co_record *resume_target;  // where co_resume goes
    void *user_word;           // free for the user (the overrun handling parks a thread state here)
    co_body body;
    int32_t owned_stack_size;  // bytes the library allocated; 0 for a caller's stack
    void *stack_base;          // start of the stack memory
    void *releases;            // the innermost object release running here (port_recursion.cpp)
};

enum : int32_t {
    CO_MIN_STACK = 4000,      // smallest stack co_create accepts
    CO_STACK_ROUND = 4096,    // allocated stacks: size rounded up to this ...
    CO_STACK_SLACK = 32,      // ... less this
    CO_HELPER_STACK = 4096,   // the exit helper's static stack
};

extern co_record co_main;      // the context that is no coroutine (the timer task's services)
extern co_record *co_current;  // the running coroutine; &co_main at start

// The exit helper and its arguments (target, value).
extern co_record *co_exit_helper;
extern co_value helper_args[2];
extern unsigned char stk[CO_HELPER_STACK];  // the helper's stack

// New coroutine running `body`; `stack` null has `size` (rounded up to 4096,
// less 32) allocated from the runtime heap. Null when `size` < 4000 (with an
// error message) or when the heap is exhausted (silently).
co_record *co_create(co_body body, void *stack, int32_t size);
// Transfers control to `co` with `value`; returns the value of the transfer
// that brings control back.
co_value co_call(co_record *co, co_value value);
// Transfers control to the running coroutine's resume target.
co_value co_resume(co_value value);
// Ends the running coroutine: it is deleted from the helper's stack and
// control goes to `co` (co_exit: to the resume target) with `value`.
[[noreturn]] void co_exit_to(co_record *co, co_value value);
[[noreturn]] void co_exit(co_value value);
// Frees the stack if the library allocated it; the record is not cleared.
void co_delete(co_record *co);

// The body wrapper, the first code a new coroutine runs.
[[noreturn]] void __co_wrap(co_value value);

// The processor-specific switch (coro_switch_x86_64.S): saves the callee-saved
// state on the current stack, stores the stack pointer in co_current, loads
// `co`'s, makes `co` current with the previous one as its last caller, and
// returns `value` in the restored context.
co_value co_switch(co_record *co, co_value value);
}

// Host build only: where a new coroutine's initial switch frame lies and what
// it holds (the board's frame is the PowerPC one and exists only there).
enum : uint32_t {
    CO_FRAME_BYTES = 56,        // MXCSR, x87 control word, rbx, rbp, r12-r15
    CO_MXCSR_DEFAULT = 0x1F80,  // round to nearest, every exception masked
    CO_FPUCW_DEFAULT = 0x037F,
};
