/*
 * Passes bytes from a writer to a reader through a ring with two masked indices. The fill level is
 * derived from their difference, so equal indices mean empty and one byte must stay unused to tell
 * full from empty. Reading moves read_index; writing moves write_index and, when it discards,
 * read_index too, which is why the two read functions hold the interrupt lock.
 */
#include "host/zkfifo.h"

#include <algorithm>
#include <cstring>

#include "frame/heap.h"
#include "frame/intlock.h"

zkfifo *zkfifo_init(uint32_t size, uint32_t discard_block)
{
    if (size == 0)
        return nullptr;
    auto *fifo = static_cast<zkfifo *>(hblib_malloc(sizeof(zkfifo)));
    if (!fifo)
        return nullptr;
    fifo->data = static_cast<uint8_t *>(hblib_malloc(size));
    if (!fifo->data) {
        hblib_free(fifo);
        return nullptr;
    }
    // Rounds down to a power of two so that wrapping is a mask: size 100 has 25 leading zeros,
    // giving 1 << 6 = 64 ring bytes, 63 of them usable.
    fifo->size = 1u << (31 - __builtin_clz(size));
    fifo->discard_block = discard_block;
    zkfifo_clear(fifo);
    return fifo;
}

void zkfifo_clear(zkfifo *fifo)
{
    if (!fifo)
        return;
    fifo->status = ZKFIFO_OK;
    fifo->write_index = 0;
    fifo->read_index = 0;
    std::memset(fifo->data, 0, fifo->size);
}

void zkfifo_free(zkfifo *fifo)
{
    if (!fifo)
        return;
    hblib_free(fifo->data);
    hblib_free(fifo);
}

uint32_t zkfifo_in_count_get(const zkfifo *fifo)
{
    // The unsigned difference survives the wrap: write_index 3 and read_index 60 in a ring of 64
    // give (3 - 60) & 63 = 7.
    return fifo ? (fifo->write_index - fifo->read_index) & (fifo->size - 1) : 0;
}

void zkfifo_write(zkfifo *fifo, uint32_t count, const void *source)
{
    if (!fifo || (!source && count))
        return;
    uint32_t mask = fifo->size - 1;
    uint32_t in = zkfifo_in_count_get(fifo);
    uint32_t room = fifo->size - in - 1;  // one byte always stays empty
    if (room == 0)
        fifo->status = ZKFIFO_FULL;
    // More than the ring can ever hold would wrap the write over itself.
    if (count > fifo->size - 1) {
        count = fifo->size - 1;
        fifo->status = ZKFIFO_FULL;
    }
    if (count > room) {
        if (uint32_t block = fifo->discard_block) {
            // Rounds the shortage up to whole blocks: 10 bytes to write, room for 3 and blocks of
            // 4 make a shortage of 7, so 8 are discarded.
            uint64_t discard = uint64_t(block) * ((count - room + block - 1) / block);
            discard = std::min<uint64_t>(discard, in);  // never more than is held
            fifo->read_index = (fifo->read_index + static_cast<uint32_t>(discard)) & mask;
            room += static_cast<uint32_t>(discard);
        }
        // a cut-short write is reported, never passed off as complete
        fifo->status = ZKFIFO_FULL;
        count = std::min(count, room);
    }
    const auto *src = static_cast<const uint8_t *>(source);
    uint32_t w = fifo->write_index;
    for (uint32_t i = 0; i < count; i++) {
        fifo->data[w] = src[i];
        w = (w + 1) & mask;
    }
    // Stored once after the copy, so the fill count does not include bytes still being copied.
    fifo->write_index = w;
}

uint32_t zkfifo_read(zkfifo *fifo, uint32_t count, void *destination)
{
    if (!fifo)
        return 0;
    zk_int_guard lock;
    uint32_t n = std::min(count, zkfifo_in_count_get(fifo));
    auto *dst = static_cast<uint8_t *>(destination);
    uint32_t r = fifo->read_index, mask = fifo->size - 1;
    for (uint32_t i = 0; i < n; i++) {
        // A null destination drops the bytes.
        if (dst)
            dst[i] = fifo->data[r];
        r = (r + 1) & mask;
    }
    fifo->read_index = r;
    return n;
}

uint32_t zkfifo_read_term(zkfifo *fifo, uint32_t count, void *destination, int terminator)
{
    if (!fifo)
        return 0;
    zk_int_guard lock;
    uint32_t n = std::min(count, zkfifo_in_count_get(fifo));
    auto *dst = static_cast<uint8_t *>(destination);
    uint32_t r = fifo->read_index, mask = fifo->size - 1, copied = 0;
    while (copied < n) {
        uint8_t byte = fifo->data[r];
        if (dst)
            dst[copied] = byte;
        copied++;
        r = (r + 1) & mask;
        // Without a match up to `count` bytes are taken, so the caller must look at the last byte
        // to know whether the terminator came.
        if (byte == static_cast<uint8_t>(terminator))
            break;
    }
    fifo->read_index = r;
    return copied;
}
