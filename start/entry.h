// The processor's interrupt and exception entries on the simulated board.
//
// On the board these are PowerPC code behind the vectors at address 0; here
// they are functions the simulated processor calls (board::cpu_set_entry)
// or that code calls where the board's processor would trap. What is PowerPC
// only (saving and restoring registers, the vectors themselves, SPRG
// scratch use) has no counterpart: a handler is called like any function,
// and the register state an exception reports comes in a register context.
//
// External, decrementer and system-management entries dispatch through the
// vector tables (frame/vectors.h); the floating-point entry through the
// exception tables (frame/fpexc.h). Every other exception is fatal: the
// register context goes into the configuration block for the host and the
// application ends through exit.
#pragma once

#include <cstdint>

#include "frame/vectors.h"

// Register state of an interrupted program as an exception reports it.
struct zk7310_regs {
    uint32_t gpr[32];  // r0-r31; r1 is the stack pointer
    double fpr[32];
    uint32_t srr0;     // address of the interrupted (or faulting) instruction
    uint32_t srr1;     // machine state register of the interrupted program
    uint32_t dsisr;
    uint32_t dar;
    uint32_t cr;
    uint32_t ctr;
    uint32_t xer;
    uint32_t lr;
};

extern "C" {
extern uint32_t zk7310_last_int_vector;  // line being serviced, 0 for the decrementer

// Special registers the simulated processor does not carry.
extern uint32_t zk7310_spr_hid0;  // bit 0 (0x80000000): machine-check input enabled
extern uint32_t zk7310_spr_iabr;  // instruction address breakpoint (low bits: enabled, translated)
extern uint32_t zk7310_dcache_flush_count;  // data cache blocks written back
}

enum : uint32_t {
    MSR_FE0 = 0x0800u,
    MSR_FE1 = 0x0100u,
    MSR_IR = 0x0020u,
    MSR_DR = 0x0010u,
    ZK7310_ENTRY_MSR = MSR_FE0 | MSR_FE1 | MSR_IR | MSR_DR,  // 0x0930: set by every entry
    HID0_EMCP = 0x80000000u,
    ZK7310_FATAL_PROBE_REG = 0x16000006u,  // board register the fatal path reads
    ZK7310_STACK_GUARD = 0x1000u,           // exit runs on the initial stack within 4 KB of the bottom
};

// Installs the external, decrementer, system-management and machine-check
// entries into the simulated processor.
void zk7310_entries_install();

// ---- entries ----
void ext_int();      // external interrupt: the controller's pending line
void dec_int();      // decrementer: reload keeping the phase, then line 0
void sys_man_int();  // system-management interrupt: the selected SMI line
void machine_check_int();
// Floating-point enabled exceptions (program exception): classifies by the
// simulated FPSCR, counts, records, dumps, calls the kind's handler; returns
// to the interrupted program (SRR0 advanced past the faulting instruction)
// unless the kind's mode ends the application. A program exception that is
// not an enabled floating-point one is fatal (code 6).
void program_error(zk7310_regs &ctx);

// Installed for every line without a handler: fatal, code 4.
void default_int_handler();

// Fatal path: dumps the context into the configuration block with the code
// and ends the application. Code 14 (breakpoint stop) instead waits until the
// host writes the next breakpoint address to __cfg_iabr, arms it and returns.
void xhandler(uint32_t code, zk7310_regs &ctx);

// The register context of code interrupted on this machine: what the
// simulated processor has (stack pointer, machine state), zero elsewhere.
zk7310_regs zk7310_current_context();

// The stack the fatal path calls exit on: the interrupted stack pointer when
// it lies above the bottom's 4 KB guard and below the top (it writes 4 into
// the word at offset 4 of the interrupted frame and pushes an 8-byte frame),
// else the initial stack pointer.
uint32_t zk7310_exit_stack(uint32_t sp);

// ---- floating-point classification ----
enum : int {
    ZK7310_FP_FATAL = -1,   // not an enabled floating-point exception: fatal, code 6
    ZK7310_FP_IGNORED = -2, // a masked invalid-operation kind: return at once, uncounted
};
// Kind 0-11 of the exception from the FPSCR value read at the trap and the
// mask register, or one of the two codes above.
int zk7310_fp_classify(uint32_t fpscr, uint32_t mask);

// The floating-point unit of the simulated processor: sets the given status
// bits (ZX, OX, UX, XX or VX* bits) in the FPSCR with their summaries (FX for
// new bits, VX, FEX when an enabled one is set) and, when FEX is set, takes
// the program exception with `ctx` (the current context when null).
void zk7310_fp_raise(uint32_t status_bits, zk7310_regs *ctx = nullptr);

// ---- machine check ----

// The reaction to the board's machine-check status: the first alarm bit in
// priority order (0x04 processor over-temperature, 0x01 case
// over-temperature, 0x40 watchdog, 0x10 over-voltage, 0x08 processor
// under-temperature, 0x02 case under-temperature, 0x20 under-voltage) sets
// its code (250, 248, 244, 246, 249, 247, 245) and, for the temperatures,
// __cfg_overtemp_flag; no known bit sets 243. Always ends through exit
// with status 0, so the exit routine brings the board to a safe state.
[[noreturn]] void zk7310_mcp_status_react(uint32_t status);

// ---- processor stop ----

// The processor sleeps for good: external-interrupt and machine-check
// enables cleared, power-management bit set.
[[noreturn]] void zk7310_power_down();
// Writes the data cache block holding the address back to memory (counted only).
void zk7310_data_cache_block_flush(uint32_t address);

#include "start/halt.h"

// ---- routines of other layers the entries call ----

// Each defaults to that layer's routine when the image links it (board
// initialisation's host reset, the system controller's transfer finish and
// status read, the supervision units' machine-check dispatch, board
// initialisation's cache preload) and to null otherwise; tests put their own
// in. A null host reset leaves line 3 to its vector-table handler; a null
// status read reads status 0.
struct zk7310_entry_links {
    void (*host_reset)();
    int (*clr_sys_service)();
    uint8_t (*read_mcp_status)();  // answer byte of the status command
    int (*mcp_int_handle)();
    uint32_t (*cache_load)(uint32_t start, uint32_t length);
};
extern zk7310_entry_links zk7310_links;
void zk7310_links_reset();
