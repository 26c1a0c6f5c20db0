// The thin layer over the board's interrupt controller: masking lines
// (with a shadow of the mask register), acknowledging and testing pending
// flags, installing handlers into the vector tables and selecting the line
// that raises the system management interrupt (SMI).
//
// Line 0 is the decrementer (no controller bit); line n >= 1 owns bit n-1 of
// the flag and mask registers. The board generation is decided from the
// configuration block on every call: the older generation has 16-bit
// registers and handlers for lines 0..16 only, the newer 32-bit registers
// and handlers for lines 0..31.
#pragma once

#include <cstdint>

#include "frame/vectors.h"

// Controller registers (big-endian; the 16-bit register of the older
// generation is the low half of the newer generation's 32-bit register).
enum : uint32_t {
    ZK7310_INTC_FLAG32 = 0x03810404u,     // pending flags; write 1 to acknowledge
    ZK7310_INTC_FLAG16 = 0x03810406u,
    ZK7310_INTC_MASK32 = 0x0381040Cu,     // bit set = line masked
    ZK7310_INTC_MASK16 = 0x0381040Eu,
    ZK7310_INTC_PENDING32 = 0x0381041Cu,  // number of the line to service (low 6 bits), 0 = none
    ZK7310_INTC_PENDING16 = 0x0381041Eu,  // the same, low 5 bits
    ZK7310_INTC_SMI32 = 0x03810424u,      // bits 0-3 (line-1) low bits, bit 4 enable, bit 5 bit 4 of (line-1)
    ZK7310_INTC_SMI16 = 0x03810426u,      // bits 0-3 line-1, bit 4 enable
    ZK7310_SMI_ENABLE = 0x10u,
};

// Fixed lines.
enum : unsigned {
    ZK7310_LINE_DECREMENTER = 0,
    ZK7310_LINE_TIMER = 1,        // on-board timer
    ZK7310_LINE_HOST = 3,         // host interface (host reset when __cfg_host_subint is 1)
    ZK7310_LINE_POWER_DOWN = 4,
    ZK7310_LINE_LAST_NEW = 31,    // last line with a handler, newer generation
    ZK7310_LINE_LAST_OLD = 16,    // last line with a handler, older generation
    ZK7310_INTC_LINES = 32,       // controller lines 1..32
};

extern "C" {
extern uint32_t zk7310_interrupt_mask;              // shadow of the mask register, all ones at start
extern uint32_t zk7310_interrupt_mask_register;     // address of the 16-bit mask register
extern uint32_t zk7310_interrupt_mask_register32;   // address of the 32-bit mask register
extern volatile uint32_t ZK7310_Dec_Int_Enable_Flag;  // the decrementer entry calls line 0 only while set
}

// Back to the state at load: shadow all ones, decrementer disabled (tests,
// and the start-up before it quiesces the controller).
void zk7310_intc_reset_state();

int zk7310_enable_hardware_int(unsigned line);  // always 0
void zk7310_disable_hardware_int(unsigned line);
void zk7310_reset_interrupt_flag(unsigned line);  // acknowledge; line 0 does nothing
int zk7310_get_interrupt_flag(unsigned line);     // 1 when pending; 0 for line 0

// Returns the previous handler; a line beyond the generation's last line
// changes nothing and returns null.
zk7310_int_handler zk7310_set_interrupt_vector(unsigned line, zk7310_int_handler handler, uint32_t save_fp);
zk7310_int_handler zk7310_get_interrupt_vector(unsigned line);  // null beyond the last line

// Selects the SMI line (1-31 newer, 1-16 older) keeping the enable bit, then
// installs the handler; returns the previous SMI handler, or null (and
// changes nothing) for a line out of range.
zk7310_int_handler zk7310_set_smi_vector(unsigned line, zk7310_int_handler handler, uint32_t save_fp);
zk7310_int_handler zk7310_get_smi_vector();
unsigned zk7310_get_smi_number();  // 1-32
void zk7310_enable_smi();
void zk7310_disable_smi();

// ---- interrupt descriptor table (filled by board initialisation from the
// I/O configuration; the drivers set the receiver fields) ----
struct zk7310_int_descriptor {
    void *receiver;        // sub-interrupt receiver of the line
    void *sender;          // sub-interrupt sender
    void *reserved;
    uint16_t cls;          // module class (0xFF free line, 0 none; high byte: virtual class)
    uint16_t type;         // module type
    uint16_t index;        // number of this line among the slot's lines of the same kind
    uint32_t slot;         // I/O slot 0-15
    uint32_t address;      // (slot * 0x200000) + 0x16000006
    void *word_receiver;   // word-based sub-interrupt receiver (ECU interface)
};

enum : unsigned { ZK7310_INT_DESCRIPTORS = 32 };
// Defined and filled with the module tables (frame/idt.cpp).
extern zk7310_int_descriptor zk7310_int_descriptor_table[ZK7310_INT_DESCRIPTORS];

// Entry [line] of the descriptor table. A line beyond the table (taken
// modulo 65536 as the callers pass 16-bit lines) gives null instead of a
// pointer past the table.
zk7310_int_descriptor *zk7310_get_int_descriptor_ptr(unsigned line);
