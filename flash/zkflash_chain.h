// Chains of flash blocks (allocation and release), and the administration's
// operations that work on the chip directly: application images, wiping the
// non-volatile data block, 32-bit block access and CRCs. All blocking; they
// run outside the real-time operation while no flash request is in work.
#pragma once

#include <cstdint>

#include "frame/board_init.h"

// Application image record at byte 0x60 of an APPL chain's first block.
enum : uint32_t {
    ZKFLASH_IMAGE_RECORD_SIZE = 408,
    ZKFLASH_IMAGE_OFFSET = 0x1F8,  // the image follows the record in the first block
};

uint32_t zkflash_chain_malloc(zkflash_handle *handle, uint32_t size, uint32_t magic, uint32_t p1, uint32_t p2);
void zkflash_chain_free(zkflash_handle *handle, uint32_t address);
void zkflash_application_free(zkflash_handle *handle, uint32_t slot);
void zkflash_para_free(zkflash_handle *handle, uint32_t slot, uint32_t index);
void zkflash_nvdata_free(zkflash_handle *handle);
void zkflash_custom_free(zkflash_handle *handle);
// Releases data chain j and its record in the recorder header.
void zkflash_flight_rec_free(zkflash_handle *handle, uint32_t j);

// A single-block chain (HEAD, NVDA) is rewritten into a fresh block, so the
// old copy stays until the new one is complete: `begin` takes a free block
// with the old one's header marked pending (word 2 all ones, word 1 the next
// generation), the caller writes the contents, `commit` clears the pending
// mark, enters the copy in the handle and releases the old block. The scan
// drops a pending copy, and of two complete ones the older. 0 from `begin`
// when no block is free or the chip fails (error state set).
uint32_t zkflash_copy_begin(zkflash_handle *handle, uint32_t old);
uint8_t zkflash_copy_commit(zkflash_handle *handle, uint32_t old, uint32_t copy);

void zkflash_application_burn(zkflash_handle *handle, uint32_t position);
uint32_t zkflash_application_load(zkflash_handle *handle, uint32_t position);  // 1: no application there
void zkflash_nvdata_clear(zkflash_handle *handle);
int16_t zkflash_block_write32(uint32_t address, uint32_t count, const uint32_t *source);
int16_t zkflash_block_read32(uint32_t address, uint32_t count, uint32_t *destination);
uint32_t zkflash_crc_generation(uint32_t address, uint32_t length);
uint32_t zkflash_crc_swop_generation(uint32_t address, uint32_t length);

// Board memory the burn takes the image from (the board's RAM address 0)
// and that the load copies it to (the loader's load address 0x2000000 lies
// in RAM in the loader's map; here the flash window is there). Both default
// to the start of local memory; tests point them at scratch memory.
extern "C" {
extern uint32_t zkflash_burn_source;
extern uint32_t zkflash_load_target;
}
