// The main board's flash as it is built: the window, the block (one erase
// block in each of the four 16-bit devices side by side), the lanes. The one
// place the geometry is given: the devices' model, the driver, the flash
// administration, the recorder's layout and the PC tool derive from it.
// A build for devices with other blocks defines ZK_FLASH_BLOCK_SIZE.
#pragma once

#include <cstdint>

#ifndef ZK_FLASH_BLOCK_SIZE
#define ZK_FLASH_BLOCK_SIZE 0x40000u
#endif

namespace board {

enum : uint32_t {
    FLASH_BASE = 0x02000000u,
    FLASH_END = 0x02F80000u,  // first byte past the window
    FLASH_SIZE = FLASH_END - FLASH_BASE,
    FLASH_BLOCK_SIZE = ZK_FLASH_BLOCK_SIZE,
    FLASH_BLOCKS = FLASH_SIZE / FLASH_BLOCK_SIZE,  // 62 of 256 KB
    FLASH_LANES = 4,
    FLASH_LANE_BUFFER = 16,  // halfwords of one device's write buffer
};

// Blocks are aligned to their size (a block's base is its address with the
// low bits cleared), tile the window, and hold at least a 128-byte write of
// each lane's buffer.
static_assert((FLASH_BLOCK_SIZE & (FLASH_BLOCK_SIZE - 1)) == 0, "a block size is a power of two");
static_assert(FLASH_BASE % FLASH_BLOCK_SIZE == 0 && FLASH_SIZE % FLASH_BLOCK_SIZE == 0,
              "the window is whole blocks");
static_assert(FLASH_BLOCK_SIZE >= FLASH_LANES * FLASH_LANE_BUFFER * 2 * 64, "a block holds many pages");
// The window lies inside one 16 MB span from its base: a block's base keeps
// the base's high bits.
static_assert(FLASH_SIZE <= 0x01000000u && (FLASH_BASE & 0x00FFFFFFu) == 0, "the window within 16 MB");

}  // namespace board
