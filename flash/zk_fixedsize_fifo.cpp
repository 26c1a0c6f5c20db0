/*
 * Keeps a ring of fixed-size elements in memory the caller provides: four big-endian words (write
 * count, read count, capacity, element size), then the slots. The counts run on modulo 2^32 and
 * are reduced by the capacity only to find a slot. Writing moves only the write count and reading
 * only the read count, each after the data are copied; two writers at once would pick the same
 * slot and need a lock of their own. The record wrappers fix the element at 8 bytes, and the
 * message functions share one FIFO through pMsgFifo, which zk_usb_flrec_msg_init must set first.
 */
#include "flash/zk_fixedsize_fifo.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/endian.h"
#include "platform/memory.h"

extern "C" {
void *pMsgFifo = nullptr;
}

namespace {

constexpr uint32_t RECORD_ELEMENT = 8;

struct view {
    uint8_t *base;
    uint32_t wr() const { return load_be32(base); }
    uint32_t rd() const { return load_be32(base + 4); }
    uint32_t cap() const { return load_be32(base + 8); }
    uint32_t esz() const { return load_be32(base + 12); }
    // Stays right when the write count wraps first: wr 3 and rd 0xFFFFFFFE give 5.
    uint32_t used() const { return wr() - rd(); }  // modulo 2^32
    // A FIFO whose counts claim more than it holds is broken.
    bool broken() const { return cap() == 0 || used() > cap(); }
    // Divides by the capacity, so broken() must be ruled out first.
    uint8_t *slot(uint32_t n) const { return base + ZK_FIFO_HEADER + (n % cap()) * esz(); }
    // The other side sees a count only after the data it covers.
    void publish(unsigned off, uint32_t v) const
    {
        std::atomic_thread_fence(std::memory_order_release);
        store_be32(base + off, v);
    }
};

view v(const void *fifo) { return view{static_cast<uint8_t *>(const_cast<void *>(fifo))}; }

}  // namespace

void *zk_fixedsize_fifo_init(uint32_t block_size, void *memory, uint32_t element_size)
{
    if (!memory || element_size == 0 || block_size < element_size + ZK_FIFO_HEADER)
        return nullptr;
    return zk_fixedsize_fifo_init_virtual(block_size, memory, element_size);
}

void *zk_fixedsize_fifo_init_virtual(uint32_t block_size, void *memory, uint32_t element_size)
{
    auto *b = static_cast<uint8_t *>(memory);
    store_be32(b, 0);
    store_be32(b + 4, 0);
    // Bytes that do not fill an element stay unused: 100 bytes after the header hold 12 elements
    // of 8. Element size 0 gives capacity 0, which broken() reports.
    store_be32(b + 8, element_size ? (block_size - ZK_FIFO_HEADER) / element_size : 0);
    store_be32(b + 12, element_size);
    return memory;
}

uint32_t zk_fixedsize_fifo_is_initialized(uint32_t block_size, const void *memory, uint32_t element_size)
{
    if (!memory || element_size == 0 || block_size < element_size + ZK_FIFO_HEADER)
        return 0;
    const view f = v(memory);
    if (f.cap() != (block_size - ZK_FIFO_HEADER) / element_size || f.esz() != element_size)
        return 0;
    // Counts taken modulo 2^32: a write count that wrapped before the read
    // count is still a valid FIFO, as long as what it holds fits.
    return f.used() <= f.cap() ? 1 : 0;
}

void *zk_fixedsize_fifo_open(uint32_t, void *memory) { return memory; }

uint32_t zk_fixedsize_fifo_write(void *fifo, uint32_t n, const void *source)
{
    const view f = v(fifo);
    if (f.broken())
        return 0;
    // Takes only what fits and does not wait: with 3 free slots, a request for 10 stores 3 and
    // returns 3.
    n = std::min(n, f.cap() - f.used());
    const uint32_t w = f.wr();
    const auto *src = static_cast<const uint8_t *>(source);
    for (uint32_t i = 0; i < n; i++)
        std::memcpy(f.slot(w + i), src + i * f.esz(), f.esz());
    f.publish(0, w + n);
    return n;
}

uint32_t zk_fixedsize_fifo_read(void *fifo, uint32_t n, void *destination)
{
    const view f = v(fifo);
    if (f.broken())
        return 0;
    n = std::min(n, f.used());
    const uint32_t r = f.rd(), s = r % f.cap();
    auto *dst = static_cast<uint8_t *>(destination);
    // With 8 slots, 5 elements from slot 6 are copied as 2 up to the end and 3 from slot 0.
    const uint32_t first = std::min(n, f.cap() - s);
    std::memcpy(dst, f.slot(r), size_t(first) * f.esz());
    if (n > first)
        std::memcpy(dst + size_t(first) * f.esz(), f.base + ZK_FIFO_HEADER, size_t(n - first) * f.esz());
    // Published after the copy, since the writer may reuse these slots from then on.
    f.publish(4, r + n);
    return n;
}

// Offers one unbroken run for reading in place: with 8 slots and 5 elements waiting from slot 6
// the count is 2, and the other 3 follow once the read pointer has moved on. An empty FIFO gives a
// pointer with count 0.
void *zk_fixedsize_fifo_get_readptr(void *fifo, uint32_t max, uint32_t *count)
{
    const view f = v(fifo);
    if (f.broken())
        return nullptr;
    const uint32_t s = f.rd() % f.cap();
    *count = std::min(s + std::min(max, f.used()), f.cap()) - s;
    return f.slot(f.rd());
}

void zk_fixedsize_fifo_proceed_readptr(void *fifo, uint32_t n) { v(fifo).publish(4, v(fifo).rd() + n); }

void *zk_fixedsize_fifo_get_writeptr(void *fifo, uint32_t max, uint32_t *count)
{
    const view f = v(fifo);
    if (f.broken())
        return nullptr;
    const uint32_t s = f.wr() % f.cap();
    *count = std::min(s + std::min(max, f.cap() - f.used()), f.cap()) - s;
    return f.slot(f.wr());
}

// The elements must be filled in first, and n must not exceed the count from
// zk_fixedsize_fifo_get_writeptr: going past the free space makes broken() true for later calls.
void zk_fixedsize_fifo_proceed_writeptr(void *fifo, uint32_t n) { v(fifo).publish(0, v(fifo).wr() + n); }
uint32_t zk_fixedsize_fifo_size(const void *fifo) { return v(fifo).cap(); }
uint32_t zk_fixedsize_fifo_available(const void *fifo) { return v(fifo).used(); }
uint32_t zk_fixedsize_fifo_free(const void *fifo) { return v(fifo).cap() - v(fifo).used(); }

void *zkflrec_usb_fifo_init(uint32_t block_size, void *memory)
{
    return zk_fixedsize_fifo_init(block_size, memory, RECORD_ELEMENT);
}
void *zkflrec_usb_fifo_init_virtual(uint32_t block_size, void *memory)
{
    return zk_fixedsize_fifo_init_virtual(block_size, memory, RECORD_ELEMENT);
}
void *zkflrec_usb_fifo_open(uint32_t block_size, void *memory) { return zk_fixedsize_fifo_open(block_size, memory); }
uint32_t zkflrec_usb_fifo_write(void *fifo, uint32_t n, const void *source)
{
    return zk_fixedsize_fifo_write(fifo, n, source);
}
uint32_t zkflrec_usb_fifo_read(void *fifo, uint32_t n, void *destination)
{
    return zk_fixedsize_fifo_read(fifo, n, destination);
}
void *zkflrec_usb_fifo_get_readptr(void *fifo, uint32_t max, uint32_t *count)
{
    return zk_fixedsize_fifo_get_readptr(fifo, max, count);
}
void zkflrec_usb_fifo_proceed_readptr(void *fifo, uint32_t n) { zk_fixedsize_fifo_proceed_readptr(fifo, n); }
void *zkflrec_usb_fifo_get_writeptr(void *fifo, uint32_t max, uint32_t *count)
{
    return zk_fixedsize_fifo_get_writeptr(fifo, max, count);
}
void zkflrec_usb_fifo_proceed_writeptr(void *fifo, uint32_t n) { zk_fixedsize_fifo_proceed_writeptr(fifo, n); }
uint32_t zkflrec_usb_fifo_size(const void *fifo) { return zk_fixedsize_fifo_size(fifo); }
uint32_t zkflrec_usb_fifo_free(const void *fifo) { return zk_fixedsize_fifo_free(fifo); }
uint32_t zkflrec_usb_fifo_available(const void *fifo) { return zk_fixedsize_fifo_available(fifo); }

int zk_usb_flrec_msg_init(int reinitialise)
{
    void *mem = board::ptr(ZK_USB_MSG_FIFO_ADDR, ZK_USB_MSG_FIFO_SIZE, board::WRITE);
    if (!mem) {
        pMsgFifo = nullptr;  // no shared memory on this board: the message step stays idle
        return 0;
    }
    // A FIFO already in the memory with the expected layout is taken over with its waiting
    // messages; otherwise, or on request, it starts empty.
    if (!reinitialise && zk_fixedsize_fifo_is_initialized(ZK_USB_MSG_FIFO_SIZE, mem, ZK_USB_MSG_ELEMENT))
        pMsgFifo = zk_fixedsize_fifo_open(ZK_USB_MSG_FIFO_SIZE, mem);
    else
        pMsgFifo = zk_fixedsize_fifo_init(ZK_USB_MSG_FIFO_SIZE, mem, ZK_USB_MSG_ELEMENT);
    return 0;
}

int zk_usb_flrec_msg_send(uint32_t type, uint32_t number, const char *format, ...)
{
    // When the FIFO is full the new message is dropped; nothing waits and no older message is
    // overwritten.
    if (!pMsgFifo || zk_fixedsize_fifo_free(pMsgFifo) == 0)
        return -1;
    zk_usb_flrec_msg_element e{};
    store_be32(e.type, type);
    store_be32(e.number, number);
    va_list ap;
    va_start(ap, format);
    // Text too long for the field is cut and still ends with a zero byte.
    std::vsnprintf(e.text, sizeof e.text, format, ap);
    va_end(ap);
    e.tilde = '~';
    e.nul = '\0';
    return zk_fixedsize_fifo_write(pMsgFifo, 1, &e) == 1 ? 0 : -1;
}

// Type and number arrive big-endian, as they were stored, so the receiver has to convert them. An
// empty FIFO gives -1.
int zk_usb_flrec_msg_receive(zk_usb_flrec_msg_element *out)
{
    if (!pMsgFifo)
        return -1;
    return zk_fixedsize_fifo_read(pMsgFifo, 1, out) == 1 ? 0 : -1;
}
