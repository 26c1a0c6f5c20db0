// The board's I/O configuration turned into tables once at initialisation:
// the module address tables (bus address of the k-th module of a kind), the
// interrupt descriptor table (per line: module class, type, slot, index and
// the sub-interrupt receivers the driver installs) and the per-slot module
// descriptor table (the line a module raises its sub-interrupts on).
#pragma once

#include <cstdint>

#include "frame/intc.h"
#include "platform/endian.h"

enum : unsigned {
    ZK7310_MODULE_TABLE_SIZE = 16,
    ZK7310_MODULE_KINDS = 13,
    ZK7310_BB_IO_RECORDS = 4,
};

// Results of the look-ups here and in frame/slot.h
enum : int {
    ZK7310_IO_OK = 0,
    ZK7310_IO_NO_LINE = 5,
    ZK7310_IO_OLD_GENERATION = 6,
    ZK7310_IO_NOT_FOUND = 7,
};

// The descriptor record and the table's declaration are with the interrupt
// controller layer (frame/intc.h); the table is defined and filled here.

extern uint32_t adc_tp1_address_table[ZK7310_MODULE_TABLE_SIZE];
extern uint32_t adc_tp3_address_table[ZK7310_MODULE_TABLE_SIZE];
extern uint32_t adc_tp4_address_table[ZK7310_MODULE_TABLE_SIZE];
extern uint32_t can_tp1_address_table[ZK7310_MODULE_TABLE_SIZE];
extern uint32_t dac_tp1_address_table[ZK7310_MODULE_TABLE_SIZE];
extern uint32_t dac_tp3_address_table[ZK7310_MODULE_TABLE_SIZE];
extern uint32_t dio_tp1_address_table[ZK7310_MODULE_TABLE_SIZE];
extern uint32_t dio_tp3_address_table[ZK7310_MODULE_TABLE_SIZE];
extern uint32_t dio_tp4_address_table[ZK7310_MODULE_TABLE_SIZE];
extern uint32_t ecu_tp1_address_table[ZK7310_MODULE_TABLE_SIZE];
extern uint32_t ip_tp1_address_table[ZK7310_MODULE_TABLE_SIZE];
extern uint32_t fpga_tp1_address_table[ZK7310_MODULE_TABLE_SIZE];
extern uint32_t aio_tp1_address_table[ZK7310_MODULE_TABLE_SIZE];

// The thirteen kinds with their tables, in the order above.
struct zk7310_module_kind {
    uint16_t mod_class;
    uint16_t mod_type;
    uint32_t *table;
};
extern const zk7310_module_kind zk7310_module_kinds[ZK7310_MODULE_KINDS];
// Index into zk7310_module_kinds, -1 when the kind has no table.
int zk7310_module_kind_find(uint16_t mod_class, uint16_t mod_type);

// Per slot: the line the slot's module raises its sub-interrupts on; 0 until
// its driver writes it.
extern uint16_t zk7310_module_descriptor_table[ZK7310_MODULE_TABLE_SIZE];

// Set by board initialisation: the I/O configuration words (big-endian) and
// the four 64-byte on-board configuration records.
extern const be16 *zk7310_IO_cfg_section;
extern void *zk7310_bb_IO_cfg_section;

// The two address windows chosen by zk7310_init_module_address.
extern uint32_t zk7310_io_window1;
extern uint32_t zk7310_io_window2;

// Points the two section pointers at the configuration block's words
// (board initialisation's step; also used by tests after a fixture).
void zk7310_io_cfg_sections_set();

void zk7310_init_module_address();
// The module address board initialisation gives the module in `slot` of the
// I/O configuration words `io` (170 big-endian words).
uint32_t zk7310_slot_module_address(const be16 *io, unsigned slot);
void zk7310_init_int_descriptor();

// The n-th (1-based) on-board record whose first two words are (class, type):
// 0 found (*out set), 7 not found, 6 on the older board generation.
int zk7310_bb_hw_config_section_get(uint16_t mod_class, uint16_t mod_type, unsigned n, void **out);

// Marks the module's free line with a virtual class (full 16 bits): 0, the
// look-up's code, or 7 when the line is not free for that class and type.
int zk7310_virtual_class_set(uint32_t module_address, uint16_t mod_class, uint16_t mod_type);

// Clears every table back to its load state (tests).
void zk7310_idt_clear();
