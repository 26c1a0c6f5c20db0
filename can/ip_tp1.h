// IP carrier service: the carrier in an I/O slot runs the four address spaces
// of its IP module (memory, I/O, ID, interrupt) as IP bus cycles with a
// completion handshake. Slot checks, reset, initialisation, start and clock
// mode, and 16-bit, byte and block access to each space.
//
// Access results: 0 success, 1 offset or address out of range (nothing is
// accessed), 2 carrier status bit 2, 3 status bit 3. A carrier that never
// shows the done bit is reported as 2 after a bounded poll.
#pragma once

#include <atomic>
#include <cstdint>

#include "frame/slot.h"

enum : uint32_t {
    IP_TP1_MEM = 0x00000u,    // window index of the memory page
    IP_TP1_IO = 0x10000u,
    IP_TP1_ID = 0x14000u,
    IP_TP1_INT = 0x18000u,
    IP_TP1_PAGE = 0x1A000u,
    IP_TP1_LATCH = 0x1C000u,
    IP_TP1_CSR = 0x1E000u,
    IP_TP1_CSR_DONE = 0x0002u,
    IP_TP1_CSR_ERR2 = 0x0004u,
    IP_TP1_CSR_ERR3 = 0x0008u,
    IP_TP1_CSR_RUN = 0x0010u,
    IP_TP1_CSR_LANES = 0x0060u,
    IP_TP1_MEM_SIZE = 0x800000u,
    IP_TP1_POLL_LIMIT = 1000u,  // status reads before a silent carrier counts as failed
};

// I/O ordering barrier: on the board an eieio; here the compiler keeps the order.
inline void ip_tp1_eieio() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// Carrier window word by index, and the control/status word.
inline uint16_t ip_tp1_window_read(uint32_t module_address, uint32_t index)
{
    return zk7310_dpm_read_fcn(module_address, index, 0);
}
inline void ip_tp1_window_write(uint32_t module_address, uint32_t index, uint16_t value)
{
    zk7310_dpm_write_fcn(module_address, index, 0, value);
}
// Polls the control/status word until the done bit, at most IP_TP1_POLL_LIMIT
// reads: 0, 2 (bit 2 or no answer) or 3 (bit 3).
int ip_tp1_wait_done(uint32_t module_address);

void ip_tp1_init(uint32_t module_address, uint16_t mode);
void ip_tp1_reset(uint32_t module_address);
void ip_tp1_start(uint32_t module_address);
void ip_tp1_set_clock_mode(uint32_t module_address, uint16_t mode);

int ip_tp1_mem_write(uint32_t module_address, uint32_t address, uint16_t value);
int ip_tp1_mem_read(uint32_t module_address, uint32_t address, uint16_t *value);
int ip_tp1_mem_write_byte(uint32_t module_address, uint32_t address, uint8_t value);
int ip_tp1_mem_read_byte(uint32_t module_address, uint32_t address, uint8_t *value);
int ip_tp1_mem_block_write(uint32_t module_address, uint32_t address, uint32_t length, const uint8_t *bytes);
int ip_tp1_mem_block_read(uint32_t module_address, uint32_t address, uint32_t length, uint8_t *bytes);
// One page-bounded chunk of a block transfer: *chunk in = the bytes wanted,
// out = the bytes moved; result 0 or the error bits (0x4, 0x8) of the word that failed.
int ip_tp1_mem_write_block_help(uint32_t module_address, uint32_t address, uint32_t *chunk, const uint8_t *bytes);
int ip_tp1_mem_read_block_help(uint32_t module_address, uint32_t address, uint32_t *chunk, uint8_t *bytes);

int ip_tp1_io_write(uint32_t module_address, uint32_t offset, uint16_t value);
int ip_tp1_io_read(uint32_t module_address, uint32_t offset, uint16_t *value);
int ip_tp1_io_write_byte(uint32_t module_address, uint32_t offset, uint8_t value);
int ip_tp1_io_read_byte(uint32_t module_address, uint32_t offset, uint8_t *value);
int ip_tp1_id_write(uint32_t module_address, uint32_t offset, uint16_t value);
int ip_tp1_id_read(uint32_t module_address, uint32_t offset, uint16_t *value);
int ip_tp1_id_write_byte(uint32_t module_address, uint32_t offset, uint8_t value);
int ip_tp1_id_read_byte(uint32_t module_address, uint32_t offset, uint8_t *value);
int ip_tp1_int_write(uint32_t module_address, uint32_t offset, uint16_t value);
int ip_tp1_int_read(uint32_t module_address, uint32_t offset, uint16_t *value);
int ip_tp1_int_write_byte(uint32_t module_address, uint32_t offset, uint8_t value);
int ip_tp1_int_read_byte(uint32_t module_address, uint32_t offset, uint8_t *value);

// Forgets which slots were initialised (tests: a fresh board).
void ip_tp1_forget();
