// Processor exception management: the application's interface to the
// floating-point exceptions that the exception entry (start/entry.h) traps,
// classifies and counts, and the stack backtrace that the exit routine leaves
// for the host in the block of registry entry 0x120d.
//
// Floating-point exception kinds 0-11:
//   0 division by zero (ZX, ZE)       4 signalling NaN (VXSNAN, VE)
//   1 overflow (OX, OE)               5 infinity - infinity (VXISI)
//   2 underflow (UX, UE)              6 infinity / infinity (VXIDI)
//   3 inexact (XX, XE)                7 zero / zero (VXZDZ)
//                                     8 infinity * zero (VXIMZ)
//                                     9 invalid compare (VXVC)
//                                    10 square root (VXSQRT)
//                                    11 integer conversion (VXCVI)
// The eight invalid-operation kinds share the one enable bit VE; the mask
// register tells the entry which of them to ignore.
//
// Kinds above 11 are refused by every call here (nothing changes, the
// result is 0) instead of indexing past the tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/endian.h"

// ---- floating-point status and control register (PowerPC bit names) ----
enum : uint32_t {
    FPSCR_FX = 0x80000000u,      // exception summary
    FPSCR_FEX = 0x40000000u,     // enabled exception summary
    FPSCR_VX = 0x20000000u,      // invalid operation summary
    FPSCR_OX = 0x10000000u,
    FPSCR_UX = 0x08000000u,
    FPSCR_ZX = 0x04000000u,
    FPSCR_XX = 0x02000000u,
    FPSCR_VXSNAN = 0x01000000u,
    FPSCR_VXISI = 0x00800000u,
    FPSCR_VXIDI = 0x00400000u,
    FPSCR_VXZDZ = 0x00200000u,
    FPSCR_VXIMZ = 0x00100000u,
    FPSCR_VXVC = 0x00080000u,
    FPSCR_VXSQRT = 0x00000200u,
    FPSCR_VXCVI = 0x00000100u,
    FPSCR_VE = 0x80u,
    FPSCR_OE = 0x40u,
    FPSCR_UE = 0x20u,
    FPSCR_ZE = 0x10u,
    FPSCR_XE = 0x08u,
    FPSCR_ENABLES = FPSCR_VE | FPSCR_OE | FPSCR_UE | FPSCR_ZE | FPSCR_XE,
    // Fields 0, 1, 2, 3 and 5 (four bits each from the most significant):
    // summary, exception and invalid-operation status bits.
    FPSCR_STATUS_FIELDS = 0xFFFF0F00u,
    FPSCR_VX_ALL = FPSCR_VXSNAN | FPSCR_VXISI | FPSCR_VXIDI | FPSCR_VXZDZ | FPSCR_VXIMZ | FPSCR_VXVC |
                   FPSCR_VXSQRT | FPSCR_VXCVI,
};

enum : unsigned {
    PPC_EXC_KINDS = 12,
    PPC_EXC_DIVIDE_BY_ZERO = 0,
    PPC_EXC_OVERFLOW = 1,
    PPC_EXC_UNDERFLOW = 2,
    PPC_EXC_INEXACT = 3,
    PPC_EXC_INVALID_SNAN = 4,
    PPC_EXC_INVALID_ISI = 5,
    PPC_EXC_INVALID_IDI = 6,
    PPC_EXC_INVALID_ZDZ = 7,
    PPC_EXC_INVALID_IMZ = 8,
    PPC_EXC_INVALID_VC = 9,
    PPC_EXC_INVALID_SQRT = 10,
    PPC_EXC_INVALID_CVI = 11,
    PPC_EXC_INVALID_MASK = 0xFF0u,  // mask bits of kinds 4-11
};

// FPSCR status bit of each kind (the invalid-operation kinds: their VX* bit).
constexpr uint32_t ppc_exc_status_bit[PPC_EXC_KINDS] = {
    FPSCR_ZX, FPSCR_OX, FPSCR_UX, FPSCR_XX, FPSCR_VXSNAN, FPSCR_VXISI,
    FPSCR_VXIDI, FPSCR_VXZDZ, FPSCR_VXIMZ, FPSCR_VXVC, FPSCR_VXSQRT, FPSCR_VXCVI,
};
// FPSCR enable bit of each kind.
constexpr uint32_t ppc_exc_enable_bit[PPC_EXC_KINDS] = {
    FPSCR_ZE, FPSCR_OE, FPSCR_UE, FPSCR_XE, FPSCR_VE, FPSCR_VE,
    FPSCR_VE, FPSCR_VE, FPSCR_VE, FPSCR_VE, FPSCR_VE, FPSCR_VE,
};

// Mode word of a kind.
enum : uint32_t {
    PPC_EXC_MODE_EXIT = 0x01,      // end the application after the exception
    PPC_EXC_MODE_RECORD = 0x02,    // address, SRR1 and kind of the first one; the counter every time
    PPC_EXC_MODE_DUMP = 0x04,      // dump the registers on the first exception (and record)
    PPC_EXC_MODE_ALWAYS = 0x08,    // every occurrence counts as the first one
    PPC_EXC_MODE_FIRST = 0x10,     // internal: this occurrence counts as the first
    PPC_EXC_MODE_DEFAULT = PPC_EXC_MODE_EXIT | PPC_EXC_MODE_DUMP,
};

// What a user handler of a kind gets: the interrupted state, which it may
// change; the entry resumes with what the block holds afterwards.
struct ppc_exc_save_block {
    uint32_t gpr[32];
    double fpr[32];
    uint32_t srr0;  // the address after the faulting instruction
    uint32_t srr1;
    uint32_t lr;
    uint32_t reserved;
    union {
        double fpscr_double;  // as the processor stores the FPSCR: its word in the low half
        uint64_t fpscr_bits;
    };
};

// (kind, address after the faulting instruction, the kind's counter, block)
using ppc_exc_handler = void (*)(int kind, uint32_t srr0, uint32_t counter, ppc_exc_save_block *block);

extern "C" {
// Tables of the exception entry, reached through the pointers below.
extern ppc_exc_handler ExcTable[PPC_EXC_KINDS];  // null: no user handler
extern uint32_t ExcCounterTable[PPC_EXC_KINDS];
extern uint32_t ExcModeTable[PPC_EXC_KINDS];     // PPC_EXC_MODE_DEFAULT at load
extern uint32_t FirstExceptionFlag;              // set by the first exception treated as such
extern uint32_t ppc_exc_mask_register;           // bit k set: kind k disabled (all ones at load)
extern uint32_t ppc_exc_global_enabled;          // 1 while exceptions are globally enabled

extern ppc_exc_handler *ptExcTable;
extern uint32_t *ptExcCounterTable;
extern uint32_t *ptExcModeTable;

extern uint32_t ppc_in_int_save_block_flag;  // the walk has just stepped over an interrupt save block
}

// Back to the load state: no handlers, counters 0, modes 5, mask all ones,
// globally disabled, first-exception flag clear, module unregistered.
// A fresh board (memory cleared) does this by itself.
void ppc_exception_state_reset();

// ---- API ----

int ppc_exception_init();  // 0, or 1 when the registry entry or its block could not be made
void ppc_exception_enable(unsigned kind);
void ppc_exception_disable(unsigned kind);
void ppc_global_exception_enable();
void ppc_global_exception_disable();
uint32_t ppc_exception_mode_set(unsigned kind, uint32_t mode);  // previous mode
uint32_t ppc_exception_mode_get(unsigned kind);
// Sets the handler and the mode of this kind only; returns the previous handler.
ppc_exc_handler ppc_exception_handler_set(unsigned kind, ppc_exc_handler handler, uint32_t mode);
void ppc_all_exception_handlers_set(ppc_exc_handler handler, uint32_t mode);
uint32_t ppc_exception_counter_get(unsigned kind);
// Returns the previous count; the counter and its mirror in __cfg_exc_counter become 0.
uint32_t ppc_exception_counter_reset(unsigned kind);
uint32_t ppc_total_exception_count_get();
uint32_t ppc_exception_flag_get();    // __cfg_except_flag
uint32_t ppc_exception_flag_reset();  // previous __cfg_except_flag, which becomes 0

// ---- backtrace ----

enum : unsigned {
    PPC_BACKTRACE_MAX = 32,
    PPC_EXC_BLOCK_SIZE = 520,
    // PowerPC interrupt save block as the backtrace recognises it: a frame
    // whose back chain lies this far above it, the next frame this far above
    // it, and the interrupted instruction's address this far below it.
    PPC_SAVE_BLOCK_CHAIN = 176,
    PPC_SAVE_BLOCK_NEXT = 208,
    PPC_SAVE_BLOCK_SRR0 = 196,
};

// Host-visible block of registry entry 0x120d "PPC Exception Handling Module".
struct ppc_exception_block {
    be32 zero;
    be32 register_dump;  // address of __cfg_register_dump when the backtrace began at a fatal exception
    be32 stack_pointer;  // at the call of ppc_write_backtrace
    be32 stack_top;      // zk7310_stack_pointer_init
    be32 code_start;
    be32 code_end;
    be32 reserved[3];
    be32 count;          // entries, at most 32
    be32 frame[64];      // stack frame address of entry i
    be32 code[56];       // code address of entry i
};
static_assert(sizeof(ppc_exception_block) == PPC_EXC_BLOCK_SIZE);
static_assert(offsetof(ppc_exception_block, count) == 36);
static_assert(offsetof(ppc_exception_block, frame) == 40);
static_assert(offsetof(ppc_exception_block, code) == 296);

extern "C" ppc_exception_block *ppc_exception_vcm_info;  // null until ppc_exception_init

// Walks the board stack from the fatal exception recorded in the
// configuration block, or from the caller, into the block: 1 when written,
// 0 (with the info " no stacktrace module available ") when not registered.
int ppc_write_backtrace();
// Code address of a frame (its saved link register minus 4), 0 when none.
uint32_t ppc_get_return_address(uint32_t frame);
// The frame's successor on the walk, 0 where the walk ends.
uint32_t ppc_get_next_stackframe(uint32_t frame);
