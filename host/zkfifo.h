// Byte FIFOs of the board library: a ring whose size is a power of two, one
// byte of it always empty. A write that does not fit either discards whole
// blocks of the oldest data (a discard block size above 0) or is cut short;
// either way the status becomes ZKFIFO_FULL until the user clears it.
//
// One writer (without lock, may run at interrupt level) and one reader (which
// copies under the interrupt lock).
#pragma once

#include <cstdint>

struct zkfifo {
    uint32_t status;         // 0, or ZKFIFO_FULL once the FIFO was full or data were discarded
    uint32_t write_index;
    uint32_t read_index;
    uint32_t size;           // ring size, a power of two
    uint32_t discard_block;  // 0: never discard
    uint8_t *data;
};

enum : uint32_t {
    ZKFIFO_OK = 0,
    ZKFIFO_FULL = 202,
};

// Ring of the largest power of two not above `size`; null without memory or for size 0.
zkfifo *zkfifo_init(uint32_t size, uint32_t discard_block);
void zkfifo_clear(zkfifo *fifo);
void zkfifo_free(zkfifo *fifo);
uint32_t zkfifo_in_count_get(const zkfifo *fifo);
void zkfifo_write(zkfifo *fifo, uint32_t count, const void *source);
uint32_t zkfifo_read(zkfifo *fifo, uint32_t count, void *destination);
// As zkfifo_read, but stops after a byte equal to `terminator` (8 bits); the
// result counts the terminator.
uint32_t zkfifo_read_term(zkfifo *fifo, uint32_t count, void *destination, int terminator);
