// Model of the main board's flash: four 16-bit devices side by side on the
// 64-bit bus (lane k = halfword 2k of every 8-byte group belongs to device k),
// window 0x2000000..0x2F7FFFF in blocks of platform/flash_geometry.h (one
// erase block of a quarter of it in each device). Every device runs the Intel/Sharp command set on its own:
// read array, status, clear status, identifier/CFI query, single halfword
// program, write buffer (16 halfwords per device), block erase with suspend
// and resume, block lock and clear-all-locks. Programming only clears bits;
// an erase sets the block's lane to 0xFFFF. Operations take time on the
// device clock (status 0x80 while ready, 0x40 erase suspended,
// 0x02 block locked, 0x10 program error, 0x20 erase error), and the model
// catches up with it whenever a lane is touched.
//
// Contents are kept as the board sees them (big-endian halfwords), either in
// private memory (tests) or in a file mapped shared, so that they survive a
// restart of the image; a file that does not exist yet is an erased chip.
//
// Faults for tests: a lane that never gets ready, locked blocks, program and
// erase failures, cells that never program, and a power cut after any number of programmed halfwords
// (the contents freeze there; power_restore is the next start).
#pragma once

#include <cstdint>
#include <string>

#include "platform/flash_geometry.h"

namespace board {

// Device status bits (low byte of a lane's halfword in status mode).
enum : uint16_t {
    FLASH_SR_READY = 0x80,
    FLASH_SR_SUSPENDED = 0x40,
    FLASH_SR_ERASE_ERROR = 0x20,
    FLASH_SR_PROGRAM_ERROR = 0x10,
    FLASH_SR_LOCKED = 0x02,
};

// What the devices report in their CFI query (device words 0x1F..0x25,
// exponents) and how long the operations really take.
struct flash_model_timing {
    uint8_t cfi_typ_word = 4;     // 2^4 µs
    uint8_t cfi_typ_buffer = 7;   // 2^7 µs
    uint8_t cfi_typ_erase = 5;    // 2^5 ms
    uint8_t cfi_max_word = 3;     // times the typical time
    uint8_t cfi_max_buffer = 3;
    uint8_t cfi_max_erase = 3;
    uint32_t word_us = 16;        // real durations
    uint32_t buffer_us = 128;
    uint32_t erase_us = 32000;
    uint32_t lock_us = 20;
    uint32_t unlock_us = 1000;
    uint32_t suspend_us = 15;     // erase suspend latency
};

// Installs the model over the flash window. `file` null or empty: private,
// erased memory. Otherwise the file is mapped (when missing or empty, made
// whole as a factory-cleared flash under FILE.new, then renamed, and
// `created` set) and locked for this process; false and a reason
// when it cannot be used (wrong size, no access, locked by another process).
bool flash_model_install(const char *file = nullptr, std::string *error = nullptr, bool *created = nullptr);
void flash_model_remove();
bool flash_model_installed();
void flash_model_set_timing(const flash_model_timing &t);
flash_model_timing flash_model_get_timing();

// The contents as the board sees them (FLASH_SIZE bytes, big-endian words),
// for tests and the host tools. Writing here bypasses the devices.
uint8_t *flash_model_bytes();
const uint8_t *flash_model_view();  // the same, to read only
uint16_t flash_model_peek16(uint32_t addr);
uint32_t flash_model_peek32(uint32_t addr);
void flash_model_poke32(uint32_t addr, uint32_t value);
void flash_model_erase_all();  // every byte 0xFF, locks cleared, devices idle
// The flash as a board leaves the factory (the host's "clear flash"):
// erased, and every managed block from 0x2200000 carrying the free header
// (all ones but the valid mark 'vali' in its tenth word).
void flash_model_factory_clear();

// ---- faults ----
void flash_model_set_stuck(unsigned lane, bool stuck);  // never reports ready
// Lock configuration word bits (bit 0 locked; bit 1 is what old boards use
// to ask for another erase) of one block in the lanes of `lane_mask`.
void flash_model_set_lock_config(uint32_t addr, unsigned lane_mask, uint16_t bits);
uint16_t flash_model_lock_config(uint32_t addr, unsigned lane);
// The next `count` program (or erase) operations of the lane, once `after`
// more have succeeded, fail with the error bit set and leave the array
// unchanged.
void flash_model_fail_program(unsigned lane, unsigned count, unsigned after = 0);
void flash_model_fail_erase(unsigned lane, unsigned count, unsigned after = 0);
// Cells that no program clears: `bits` of the halfword at `addr` stay 1
// (0: a sound halfword again). An erase leaves them 1 as any cell.
void flash_model_set_dead_bits(uint32_t addr, uint16_t bits);
// Power goes after `halfwords` more programmed halfwords: from then on no
// program or erase changes the array (the devices still answer ready, as a
// dying supply would let the code run on a moment). Negative: never.
void flash_model_power_cut_after(int64_t halfwords);
// Power goes during the erase after `erases` more erases (counted on lane
// 0): that block is left half erased, and nothing is changed from then on.
void flash_model_power_cut_at_erase(int64_t erases);
bool flash_model_power_lost();
// The next start: power back, every device idle in read-array mode,
// unfinished operations lost, program and erase failures not yet taken
// dropped (they were set for the cycle that ended).
void flash_model_power_restore();
uint64_t flash_model_programmed_halfwords();
// The contents saved, and put back as they were then (nothing else of the
// devices' state): only what changed since is copied.
void flash_model_checkpoint();
void flash_model_rollback();

struct flash_model_stats {
    uint64_t programs;  // program and buffered-program operations started
    uint64_t erases;    // erases started
    uint64_t erases_done;
    uint64_t suspends;
    uint64_t resumes;
};
flash_model_stats flash_model_get_stats();

}  // namespace board
