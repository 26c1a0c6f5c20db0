// I/O slot access: a module's dual-port memory (16-bit words at a 4-byte
// spacing, reached as registers through the slot window) and the look-ups in
// the boot firmware's I/O configuration (the lines wired to a slot, the
// ordinal of a module among those of its kind).
#pragma once

#include <cstdint>

#include "platform/io.h"

// Slot number carried in a module address (bits 21-24).
constexpr unsigned zk7310_slot_of(uint32_t module_address) { return (module_address >> 21) & 0xF; }
// A module address carries bit 25 or 26; a module table entry without a
// module (and a module number given where an address belongs) is below 16.
constexpr bool zk7310_names_module(uint32_t address) { return (address & 0x06000000u) != 0; }

// Word (i, j) lies at byte offset 4*i + 8*j from the DPM base.
// Inline: drivers reach every module word through these.
inline void zk7310_dpm_write_fcn(uint32_t dpm_base, uint32_t i, uint32_t j, uint16_t value)
{
    io_write16(dpm_base + 4 * i + 8 * j, value);
}
inline uint16_t zk7310_dpm_read_fcn(uint32_t dpm_base, uint32_t i, uint32_t j)
{
    return io_read16(dpm_base + 4 * i + 8 * j);
}
// dst[k] = word at 4*i + 8*k, k = 0 .. n-1
void zk7310_dpm_block_read_fcn(uint32_t dpm_base, uint32_t i, uint32_t n, uint16_t *dst);
// word at 4*i + 8*k = src[k]
void zk7310_dpm_block_write_fcn(uint32_t dpm_base, uint32_t i, uint32_t n, const uint16_t *src);

// The slot's line mask (bit b = line b + 1) as the slot look-ups build it.
uint32_t zk7310_slot_line_mask(unsigned slot);

// Lowest line of the module's slot (lines 4-24, or 4-16 on the older
// generation): 0, or 5 with *line = 0 when there is none. Class and type
// are not used.
int zk7310_get_hw_interrupt(uint32_t module_address, uint16_t mod_class, uint16_t mod_type, uint16_t *line);
// Number of lines of the slot: 0, or 5 when it is 0.
int zk7310_get_hw_interrupt_count(uint32_t module_address, uint16_t *count);
// The n-th (1-based) line counting upwards: 0, or 5 leaving *line unchanged.
int zk7310_get_hw_interrupt_by_index(uint32_t module_address, uint16_t n, uint16_t *line);
// 1 + the number of slots below `slot` holding a module of the same class
// (low byte) and type.
uint16_t zk7310_get_current_module_number(uint16_t mod_class, uint16_t mod_type, unsigned slot);
