// Flash administration: the managed blocks from 0x2200000 (54 of 256 KB), each
// with a 96-byte header (24 big-endian words) that names its use and its
// place in a chain; the start-up scan that fills `zk7310_flash_handle` and
// repairs what an interrupted allocation or release left behind; the
// error-state convention shared by every administration operation.
#pragma once

#include <cstdint>

#include "flash/flash7310.h"
#include "frame/board_init.h"

enum : uint32_t {
    ZKFLASH_MANAGED_START = 0x02200000u,
    ZKFLASH_MANAGED_END = FLASH7310_WINDOW_END,
    ZKFLASH_BLOCK_SIZE = FLASH7310_BLOCK_SIZE,
    ZKFLASH_BLOCKS = (ZKFLASH_MANAGED_END - ZKFLASH_MANAGED_START) / ZKFLASH_BLOCK_SIZE,  // 54
    ZKFLASH_HEADER_SIZE = 0x60,
    ZKFLASH_HEADER_WORDS = 24,
    ZKFLASH_USABLE = ZKFLASH_BLOCK_SIZE - ZKFLASH_HEADER_SIZE,  // 0x3FFA0
    ZKFLASH_NONE = 0xFFFFFFFFu,
    ZKFLASH_STRUCT_VERSION = 0x00010200u,  // header structure 1.2.0
    ZKFLASH_VALID = 0x76616C69u,           // 'vali'
    ZKFLASH_RELEASE = 840967201u,          // 0x32202421: programmable over 'vali'
    ZKFLASH_MAGIC_APPL = 0x4150504Cu,
    ZKFLASH_MAGIC_PARA = 0x50415241u,
    ZKFLASH_MAGIC_HEAD = 0x48454144u,
    ZKFLASH_MAGIC_DATA = 0x44415441u,
    ZKFLASH_MAGIC_NVDA = 0x4E564441u,
    ZKFLASH_MAGIC_CUST = 0x43555354u,
    ZKFLASH_SLOTS = 4,
    ZKFLASH_PARA_SETS = 4,
    ZKFLASH_DATA_CHAINS = 5,
    // The HEAD block holds an area per data chain j at HEAD + stride (j + 1):
    // a recorder's header and its variable table (0x8000 on 256 KB blocks).
    ZKFLASH_HEAD_RECORD_STRIDE = ZKFLASH_BLOCK_SIZE / 8,
    ZKFLASH_MAX_HANDLES = 15,              // recorder clients (queue and state handles)
};

static_assert(ZKFLASH_HEAD_RECORD_STRIDE * (ZKFLASH_DATA_CHAINS + 1) <= ZKFLASH_BLOCK_SIZE,
              "every data chain's area lies inside the HEAD block");
static_assert(ZKFLASH_BLOCK_SIZE != 0x40000u || (ZKFLASH_BLOCKS == 54 && ZKFLASH_USABLE == 0x3FFA0u &&
                                                ZKFLASH_HEAD_RECORD_STRIDE == 0x8000u));

// Header word indices.
enum : unsigned {
    ZKFLASH_W_MAGIC = 0,
    ZKFLASH_W_P1 = 1,      // switch position / data chain index / first parameter
    ZKFLASH_W_P2 = 2,      // parameter set index / second parameter
    ZKFLASH_W_SEQ = 3,
    ZKFLASH_W_COUNT = 4,
    ZKFLASH_W_PREV = 5,
    ZKFLASH_W_NEXT = 6,
    ZKFLASH_W_SIZE = 7,
    ZKFLASH_W_VERSION = 8,
    ZKFLASH_W_MARK = 9,
};

// Administration error codes (besides the chip driver's 2, 3, 7, 10, 16).
enum : uint32_t {
    ZKFLASH_ERR_APPL_SWITCH = 1,
    ZKFLASH_ERR_PARA_SWITCH = 2,
    ZKFLASH_ERR_NO_APPL = 3,
    ZKFLASH_ERR_PARA_TAKEN = 4,
    ZKFLASH_ERR_APPL_TAKEN = 5,
    ZKFLASH_ERR_RECORDER_EXISTS = 6,
    ZKFLASH_ERR_UNKNOWN_USE = 7,
    ZKFLASH_ERR_NO_SPACE = 8,
    ZKFLASH_ERR_QUEUE_FULL = 9,
    ZKFLASH_ERR_TIMEOUT = 10,
    ZKFLASH_ERR_NO_HEAD = 11,
    ZKFLASH_ERR_QUEUE_HANDLES = 12,
    ZKFLASH_ERR_WORDS_LOST = 13,
    ZKFLASH_ERR_OVERWRITE = 14,
    ZKFLASH_ERR_STATE_HANDLES = 15,
    ZKFLASH_ERR_VERIFY = 16,
    ZKFLASH_ERR_RECORDER_MEMORY = 17,
    ZKFLASH_ERR_ERASE_INFO = 18,
};

extern "C" {
extern uint32_t ZkFlashVerMar, ZkFlashVerMir, ZkFlashVerMai, ZkFlashVerSpb, ZkFlashVerSpn, ZkFlashVerPlv;
extern uint32_t ZkFlashStructVerMar, ZkFlashStructVerMir, ZkFlashStructVerMai, ZkFlashStructVerSpb,
    ZkFlashStructVerSpn, ZkFlashStructVerPlv;
}

// A block header as native words.
struct zkflash_header {
    uint32_t w[ZKFLASH_HEADER_WORDS];
};

void zkflash_vcm_register();
void zkflash_init(zkflash_handle *handle);
void zkflash_handle_get(zkflash_handle *handle);
// Reports __cfg_zkflash_error_state as an error message (module 5) and resets it to 0.
void zkflash_error_handler();
uint32_t zkflash_block_status_get(uint32_t address);  // 0 free, 1 in use, 2 outside the managed area
uint32_t zkflash_switch_position_get();
uint32_t zkflash_appl_switch_position_get();
uint32_t zkflash_para_switch_position_get();

// ---- shared by the administration's operations ----

// The error-state convention: the chip result goes to __cfg_flash_error_state
// and, when not 0, also to __cfg_zkflash_error_state. Returns the result.
uint8_t zkflash_chip(uint8_t rc);
void zkflash_error_set(uint32_t code);  // __cfg_zkflash_error_state = code

// True when `address` is the start of one of the 54 managed blocks.
bool zkflash_is_block_start(uint32_t address);
bool zkflash_is_magic(uint32_t word);
// A header that the administration could have written: known use, its
// indices in range, sequence inside the chain, links to managed blocks.
bool zkflash_header_sane(const zkflash_header &h);

zkflash_header zkflash_header_read(uint32_t block);
// {magic, p1, p2, seq, count, prev, next, 0x60, 1.2.0, 'vali', 0xFF...}
zkflash_header zkflash_header_make(uint32_t magic, uint32_t p1, uint32_t p2, uint32_t seq, uint32_t count,
                                   uint32_t prev, uint32_t next);
zkflash_header zkflash_free_header();
// 48 halfwords through the buffered write; the error-state convention applies.
uint8_t zkflash_header_write(uint32_t block, const zkflash_header &h);
// Release mark over 'vali', erase, 'vali' again: the free header.
uint8_t zkflash_block_release(uint32_t block);

// Clears the whole flash window: every block erased with the free header.
void zkflash_complete_free(zkflash_handle *handle);

// Blocks with a damaged header the last scan kept (and reported).
unsigned zkflash_damaged_blocks();

// Back to the state at load (a fresh board).
void zkflash_forget();
