// Start-up and interrupt dispatch of the CAN type-1 module (its slave clock,
// firmware choice, the slave start, the communication set-up) and the
// serial layer's per-slot sub-interrupt handlers it installs.
#pragma once

#include <cstdint>

#include "io/can_tp1.h"

// Module control register (16 bits) at this offset from the module base.
constexpr uint32_t CAN_TP1_CTRL_OFFSET = 0x60000;
enum : uint16_t {
    CAN_TP1_CTRL_RUN = 0x01,
    CAN_TP1_CTRL_PREPARED = 0x02,
    CAN_TP1_CTRL_READY = 0x04,    // set by the slave
    CAN_TP1_CTRL_CLOCK_A = 0x08,  // 36 or 64 MHz
    CAN_TP1_CTRL_CLOCK_B = 0x20,  // with A: 64 MHz
};

// Start-up words of the dual-port memory (DPM callback indices).
enum : uint32_t {
    CAN_TP1_DPM_VERSION = 16,
    CAN_TP1_DPM_FW_ID = 18,       // 18, 20, 22, 24
    CAN_TP1_DPM_MODULE_ID = 26,   // 26 low, 28 high
    CAN_TP1_DPM_CLOCK_CODE = 30,
    CAN_TP1_DPM_FIRMWARE = 32,
    CAN_TP1_DPM_GO_ON = 0x1FE0,   // the later synchronisation word
    CAN_TP1_IOCFG_REVISION = 36,  // + slot: hardware revision
    CAN_TP1_IOCFG_VARIANT = 52,   // + slot: hardware variant
};
constexpr uint16_t CAN_TP1_GO_ON = 0x1E1E;
enum : uint16_t {
    CAN_TP1_CMD_RESTART_INFO = 67,
    CAN_TP1_CMD_FREQ_INFO = 91,
};

extern uint16_t init_done[CAN_TP1_SLOTS];
extern uint32_t can_tp1_firmware[CAN_TP1_SLOTS];          // 15 until chosen
extern uint32_t can_tp1_firmware_version[CAN_TP1_SLOTS];

unsigned can_tp1_get_processor_type(uint32_t module);
int can_tp1_is_frequency_supported(uint32_t module, uint32_t hz);
uint32_t can_tp1_max_frequency_get(uint32_t module);
void can_tp1_frequency_select(uint32_t module, uint32_t hz);
int can_tp1_set_frequency(uint32_t module, uint32_t hz);
uint32_t can_tp1_default_frequency_set(uint32_t module);
uint32_t can_tp1_frequency_get(uint32_t module);
uint32_t can_tp1_firmware_select(uint32_t module, uint32_t choice);
void can_tp1_init(uint32_t module);
void can_tp1_go_on(uint32_t module);
int can_tp1_freq_info(uint32_t module);
int can_tp1_sint_init(uint32_t module, uint32_t line);
int can_tp1_communication_init(uint32_t module, uint32_t mode);
// The driver's registration tables of a slot, fresh (101 without memory).
int can_tp1_tables_reset(uint32_t slot);
// Who registered an entry of a slot's client, for the calls that take an
// entry back as a bare index: a channel's transceiver dump (its number plus
// one, on the service client), a data-RAM read or a data-RAM write (the
// slave takes a write's words after its entry: executed as a read, it would
// take the commands that follow as them).
enum : uint8_t { CAN_TP1_ENTRY_DATA_RAM_READ = 0x80, CAN_TP1_ENTRY_DATA_RAM_WRITE = 0x81 };
bool can_tp1_entry_is(uint32_t slot, uint32_t client, uint32_t entry, uint8_t owner);
bool can_tp1_entry_note(uint32_t slot, uint32_t client, uint32_t entry, uint8_t owner);  // false without memory
// No entry of the slot's clients has an owner noted (part of the reset).
void can_tp1_entry_owners_forget(uint32_t slot);
void can_tp1_int_handler();
// The slot whose line mask holds `line` (CAN_TP1_SLOTS: none), and one pass
// of the handler's dispatch for a module.
unsigned can_tp1_slot_of_line(uint32_t line);
void can_tp1_dispatch(uint32_t module, unsigned slot);
// One number for the CAN side: 1 handed to the CAN handler, 0 the buffer
// warning served, -1 a serial number (16..31) left to the caller.
int can_tp1_dispatch_can(uint32_t module, unsigned slot, int n);

// Serial sub-interrupt handlers per slot (number - 16, -1 closing).
using ser_tp1_subint_fn = void (*)(uint32_t module, int subint);
extern ser_tp1_subint_fn ser_tp1_subint_handler[CAN_TP1_SLOTS];
void ser_tp1_callback_dummy_fcn(uint32_t module, int subint);
ser_tp1_subint_fn ser_tp1_subint_handler_install(uint32_t module, ser_tp1_subint_fn handler);

// Tests: a fresh application (no module started, no choices made).
void can_tp1_start_forget();
