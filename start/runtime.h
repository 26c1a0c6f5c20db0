// Runtime start-up (`_ZK_START`) and the optional stack check.
//
// The runtime start-up bridges the processor start-up and `main`: data copy,
// runtime library state, static constructors, the configuration block's
// layout version, `main`, and application state 300 should `main` return.
// On this machine the host's loader and C++ runtime have already copied the
// data and run the constructors before the process's own main.
//
// The stack check turns the code's frame allocations (stwu r1,-N(r1)) into
// system-call trap words so that every function entry checks the new stack
// pointer against the stack's bounds. There is no PowerPC code to patch
// here: the code section is a word image in board memory (set with
// ppc_text_section_set); by default it is the image's own read-only text,
// which nothing patches.
#pragma once

#include <cstdint>

#include "start/startup.h"

struct zk7310_regs;

extern "C" {
extern int argc;
extern char *argv[1];
extern uint32_t zk7310_stack_ctrl_overflow;  // set once the stack check reported an overflow
}

enum : uint32_t {
    PPC_STWU_R1 = 0x94210000u,       // upper halfword of a frame allocation
    PPC_STACK_TRAP = 0x47FF0000u,    // system call with the stack-check mark in bits 6-15
    PPC_STACK_TRAP_SC_BIT = 0x0002u, // bit 30: the system-call encoding
    PPC_STACK_TRAP_RESERVE = 16u,    // bytes the trap keeps below the stack pointer
};

[[noreturn]] void _ZK_START(zk_main_fn app_main);

// The runtime library's initialised-data copy: 0 for success, else the
// reason (1 no starting point, 2 unknown operation, other: no end mark). On
// this machine the loader did it; tests put a failing one in.
extern int (*zk_runtime_data_copy)();

// ---- trap words ----
constexpr bool ppc_is_frame_alloc(uint32_t w) { return (w >> 16) == (PPC_STWU_R1 >> 16); }
constexpr bool ppc_is_stack_trap(uint32_t w) { return (w >> 16) == (PPC_STACK_TRAP >> 16); }
constexpr uint32_t ppc_stack_trap_encode(uint32_t stwu) { return PPC_STACK_TRAP | (stwu & 0xFFFFu) | PPC_STACK_TRAP_SC_BIT; }
constexpr uint32_t ppc_stack_trap_decode(uint32_t trap) { return (trap & 0xFFFDu) | PPC_STWU_R1; }

// ---- stack check ----
void ppc_stack_control_enable();
void ppc_stack_control_disable();
[[noreturn]] void ppc_stack_overflow_fcn(uint32_t address);
[[noreturn]] void ppc_stack_underflow_fcn(uint32_t address);
// The system-call exception: a stack-check trap completes the frame
// allocation it replaced (r1 lowered, back chain stored) or reports the
// violation; any other system call is fatal (code 9).
void system_call_handler(zk7310_regs &ctx);

// ---- stack queries ----
uint32_t ppc_stack_size_get();            // __cfg_stacksize
uint32_t ppc_available_stack_size_get();  // stack pointer - zk7310_stack_bottom (unsigned)
double ppc_available_relative_stack_size_get();

// The board's stack pointer r1. The image's code runs on the host's stack,
// so r1 is modelled: zk7310_stack_pointer_init less the depth the host stack
// has grown below the runtime start-up's frame, or, when set, an explicit
// value (a synthetic stack in board memory).
uint32_t zk7310_stack_pointer_get();
void zk7310_stack_pointer_set(uint32_t sp);  // 0: back to the model

// ---- code section and caches ----
void ppc_text_section_set(uint32_t start, uint32_t size);  // (0, 0): the image's own code
uint32_t ppc_text_section_start_get();
uint32_t ppc_text_section_end_get();  // last byte of the code section
void ppc_data_and_instruct_caches_clear(uint32_t address);
extern "C" uint32_t ppc_cache_clear_count;  // blocks written back and invalidated
