// Flight recorder to flash: time-stamped 32-bit values of application
// variables, recorded from real-time tasks into RAM pages that the flash
// administration writes in the background. The recorder header and the
// variable table lie in the HEAD block (data chain 4's area, 0x28000 on 256 KB blocks),
// the record stream in the DATA chain.
//
// Records are two or four big-endian words; the top byte of the last word
// is the tag: a variable index 1..250 (value record, 24-bit time in units of
// 128 ticks of 80 ns), 0xFB start-up, 0xFC overflow, 0xFD+0xFE block start,
// 0xFE time base, 0xFF erased.
#pragma once

#include <cstdint>

#include "flash/zkflash_flrec.h"

enum : uint32_t {
    ZKFLREC_MAGIC = 0x486C5263u,  // 'HlRc'
    ZKFLREC_VERSION = 0x00010000u,
    ZKFLREC_TABLE = ZKFLASH_FLREC_HEADER + 128,  // variable table in the HEAD block (0x28080)
    ZKFLREC_ENTRY = 128,
    // 250, or what the header's area holds on smaller blocks.
    ZKFLREC_VARIABLES = (ZKFLASH_HEAD_RECORD_STRIDE - 128) / ZKFLREC_ENTRY < 250
                            ? (ZKFLASH_HEAD_RECORD_STRIDE - 128) / ZKFLREC_ENTRY
                            : 250,
    ZKFLREC_NAME_MAX = 121,
    ZKFLREC_TAG_STARTUP = 0xFB,
    ZKFLREC_TAG_OVERFLOW = 0xFC,
    ZKFLREC_TAG_BLOCK = 0xFD,
    ZKFLREC_TAG_TIMEBASE = 0xFE,
};

// The most page writes a recorder has queued at once: the page buffers of
// a full variable table (a write load of two a variable).
constexpr uint32_t ZKFLREC_PAGES_IN_FLIGHT = ((5u * 2u * ZKFLREC_VARIABLES) >> 5) + 1;

// zkflrec_write results besides the storage codes (13, 10, 9 from the queues).
enum : uint16_t {
    ZKFLREC_STORED = 0,
    ZKFLREC_OVER = 1,
    ZKFLREC_BAD_INDEX = 2,  // an index no variable was given (not 1..250)
    ZKFLREC_LOST = 9,
};

struct zkflrec_tb {
    uint32_t hi;
    uint32_t lo;  // for the last time base: the base, 0 or 0x80000000
};

extern "C" {
extern volatile uint16_t ZkFlRecInitDone;
extern uint16_t ZkFlRecFirstCall;
extern uint32_t ZkFlRecRTCStamp[2];
extern zkflrec_tb ZKFlRecInitTbStamp;
extern zkflrec_tb ZKFlRecLastTbStamp;
extern zkflash_flrec_state ZKFlRecStateHandle;
extern uint8_t ZkFlRecConfigHeader[128];
extern uint8_t ZkFlRecInitTable[251][128];
}

void zkflrec_vcm_register();
void zkflrec_initialize(uint16_t mode, uint16_t blocks);
uint16_t zkflrec_add_variable(const char *name, uint16_t type, uint16_t *index);
void zkflrec_start();
uint16_t zkflrec_write(zkflash_flrec_state *state, uint16_t index, const void *value);
uint16_t zkflrec_write_int32(uint16_t index, int32_t value);
uint16_t zkflrec_write_float32(uint16_t index, float value);

// Seconds -> 80 ns ticks as (hi, lo), each truncation saturating.
zkflrec_tb zkflrec_ticks(double seconds);
// The recorders' time in ticks: the time stamps' time with the runs before
// each model restart added, so that it never goes back while a recorder runs.
zkflrec_tb zkflrec_now();
// Elapsed ticks since `since` (a zkflrec_now, 64-bit difference).
zkflrec_tb zkflrec_elapsed(const zkflrec_tb &since);
// A time-base record is due for time t after the last announced {hi, base}.
bool zkflrec_timebase_due(const zkflrec_tb &t, const zkflrec_tb &last);
// The record's 24 bits of time: bits 7..30 of the low tick word.
inline uint32_t zkflrec_time24(uint32_t lo) { return (lo >> 7) & 0xFFFFFFu; }
// The clock stamp: hundredths | s << 8 | min << 16 | h << 24, then
// day | month << 8 | year << 16 | 0xFD << 24.
void zkflrec_read_rtc(uint32_t out[2]);

// Back to the state at load (a fresh board).
void zkflrec_forget();
