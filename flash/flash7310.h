// Driver of the main board's flash: four 16-bit Intel/Sharp CFI devices side
// by side on the 64-bit bus (lane k = halfword 2k of every 8-byte group),
// window 0x2000000..0x2F7FFFF in the blocks of platform/flash_geometry.h.
// The only code that talks to the devices.
//
// Blocking operations finish (or fail) before they return; the building
// blocks (aligned buffered write, erase start/suspend/resume, status reads)
// only start or probe and are strung together by the request machine one
// step per background pass.
//
// Result codes: 0 success, 2 address outside the window, 3 odd address or
// length, 5 routine not allowed for RAM execution, 6 routine too long,
// 7 block locked, 10 not ready within the time-out, 16 read-back differs
// (also a device that reports a failed program or erase).
#pragma once

#include <cstdint>

#include "platform/flash_geometry.h"

enum : uint8_t {
    FLASH7310_OK = 0,
    FLASH7310_RANGE = 2,
    FLASH7310_ODD = 3,
    FLASH7310_NOT_ALLOWED = 5,
    FLASH7310_TOO_LONG = 6,
    FLASH7310_LOCKED = 7,
    FLASH7310_TIMEOUT = 10,
    FLASH7310_VERIFY = 16,
};

enum : uint32_t {
    FLASH7310_WINDOW_START = board::FLASH_BASE,
    FLASH7310_WINDOW_END = board::FLASH_END,
    FLASH7310_BLOCK_SIZE = board::FLASH_BLOCK_SIZE,
    // block base = address & mask (0x02FC0000 for 256 KB blocks)
    FLASH7310_BLOCK_MASK = (FLASH7310_WINDOW_START | 0x00FFFFFFu) & ~(FLASH7310_BLOCK_SIZE - 1u),
};
static_assert(FLASH7310_BLOCK_SIZE != 0x40000u || FLASH7310_BLOCK_MASK == 0x02FC0000u);

// Status bits evaluated (low byte of a lane's halfword in status mode).
enum : uint32_t {
    FLASH7310_SR_READY = 0x80,
    FLASH7310_SR_SUSPENDED = 0x40,
    FLASH7310_SR_FAILED = 0x30,  // program or erase error reported by the device
    FLASH7310_SR_LOCKED = 0x02,
};

// Erase states of flash7310_block_clear_resume_status_read.
enum : uint32_t {
    FLASH7310_ERASE_RUNNING = 0x00,
    FLASH7310_ERASE_FINISHED = 0x80,
    FLASH7310_ERASE_SUSPENDED = 0xC0,
};

extern "C" {
extern double flash7310_max_write_buffer_timeout;  // s; 0.001 until the CFI data are read
extern double flash7310_max_erase_timeout;         // s; 4.0 until the CFI data are read
// What the RAM execution facility did (there is no instruction copy here).
extern uint32_t flash7310_ram_exec_count;
extern const void *flash7310_ram_exec_last;
}

uint8_t flash7310_clear(uint32_t address, uint32_t length);
uint8_t flash7310_write16(uint32_t address, uint16_t value);
uint8_t flash7310_write32(uint32_t address, uint32_t value);
uint8_t flash7310_block_write16(uint32_t destination, uint32_t count, const uint16_t *source);
// One 128-byte page through the four lanes' write buffers, started and not
// waited for; `lanes` (bit k for lane k) limits it to some lanes (the other
// lanes' halfwords of `source` are not used).
uint8_t flash7310_aligned_block_write16(uint32_t destination, const uint16_t *source, unsigned lanes = 0xFu);
// The halfwords of one 128-byte page in the lanes of `lanes`; the others
// of `destination` are left as they are.
uint8_t flash7310_aligned_block_read16(uint32_t address, uint16_t *destination, unsigned lanes = 0xFu);
uint8_t flash7310_block_read16(uint32_t address, uint32_t count, uint16_t *destination);
uint8_t flash7310_read16(uint32_t address, uint16_t *value);
uint8_t flash7310_status_read(uint32_t address, uint32_t *status, uint32_t mode);
uint8_t flash7310_status_clear(uint32_t address);
uint8_t flash7310_query_block_status_read(uint32_t address, uint32_t *value, uint32_t mode);
uint8_t flash7310_block_lock_status_get(uint32_t address, uint32_t *locked);
uint8_t flash7310_block_lock(uint32_t address);
uint8_t flash7310_all_blocks_unlock();
uint8_t flash7310_single_block_clear(uint32_t address);
uint8_t flash7310_single_block_clear_suspend(uint32_t address);
uint8_t flash7310_single_block_clear_resume(uint32_t address);
uint8_t flash7310_block_clear_resume_status_read(uint32_t address, uint32_t *state);
void flash7310_reset();
void flash7310_flash_timeouts_get();

// Runs one of the programming routines "from RAM" (clear, write32,
// block_write16, block_lock, all_blocks_unlock, query_block_status_read);
// the arguments are the routine's, pointers as board addresses. Any other
// routine: 5. The copy to RAM cannot exist on this processor: the call is
// recorded and the routine runs where it is.
uint8_t flash7310_function_execute_in_ram(const void *routine, uint32_t a, uint32_t b, uint32_t c);

// Time-outs back to their defaults (a fresh board).
void flash7310_forget();
