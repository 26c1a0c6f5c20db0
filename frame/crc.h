// CRC-32 over memory that can only be read in aligned 32-bit words (flash and
// other word-only memories): width 32, polynomial 0x04C11DB7, most
// significant bit first, initial value 0, no final XOR ("abc" gives
// 0x2C17398C). Every word goes through a caller-supplied read function.
#pragma once

#include <cstdint>

// Reads `count` (always 1 here) words from the aligned board address into
// `out` as the board sees them (big-endian); the result is not looked at.
using zkcrc_read_fcn = int (*)(uint32_t addr, uint32_t count, uint32_t *out);

// The plain read: the word at the address. An address outside the memory
// map reads as 0 and returns -1 instead of faulting.
int zkcrc_read_32(uint32_t addr, uint32_t count, uint32_t *out);

// Bytes of [start, start + length) in address order (each word's most
// significant byte first). Length 0 gives 0 and reads nothing.
uint32_t zkcrc_calculation(uint32_t start, uint32_t length, zkcrc_read_fcn read);

// The same with each word's bytes taken from the least significant to the
// most significant (data stored byte-reversed per word). Offsets inside a
// word count from its least significant byte: a start that is not a multiple
// of 4 enters its first word at that offset, and a final partial word gives
// its least significant bytes.
uint32_t zkcrc_swop_calculation(uint32_t start, uint32_t length, zkcrc_read_fcn read);

uint32_t zkcrc_generation(uint32_t start, uint32_t length);       // with zkcrc_read_32
uint32_t zkcrc_swop_generation(uint32_t start, uint32_t length);  // with zkcrc_read_32
