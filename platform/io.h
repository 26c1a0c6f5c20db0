// Register access. Device registers are not memory: drivers read and write
// them through these calls, which dispatch by address to the device model
// registered for the range (on the board they are volatile loads and stores).
// Values are register values; byte order is the device model's business.
#pragma once

#include <cstdint>

#include "platform/cpu.h"

namespace board {

struct io_device {
    const char *name;
    // width is 1, 2 or 4; offset is from the registered base
    uint32_t (*read)(void *ctx, uint32_t offset, unsigned width);
    void (*write)(void *ctx, uint32_t offset, uint32_t value, unsigned width);
    void *ctx;
    // Optional image of a dual-port window (16-bit words at a 4-byte spacing):
    // a 16-bit read of word k (offset 4*k) whose bit k in `plain` is set has
    // no side effect and returns image[k] without calling the model. The model
    // keeps both arrays current; a driver's receive loop then costs loads.
    const uint16_t *image = nullptr;
    const uint64_t *plain = nullptr;
    uint32_t image_words = 0;
    // Optional: the image holds only up to this virtual device-clock tick (the
    // model's next change by itself, e.g. a frame due from the bus; ~0: no
    // limit). Later reads call the model.
    const uint64_t *plain_until = nullptr;
};

// Registers a device for [base, base+size); a later registration over the
// same range replaces the earlier one (tests swap models freely).
void io_map(uint32_t base, uint32_t size, const io_device &dev);
void io_unmap(uint32_t base);
void io_reset();  // forget every device

// Accesses to an address no device claims read all ones and are counted.
unsigned io_unclaimed_count();
uint32_t io_last_unclaimed();

// The mapping that answered last (size 0: none). A driver talks to one device
// dozens of times in a row, so the accesses below try it in the caller and
// call the dispatcher only when it does not cover the address. Only a mapping
// no newer one overlaps is kept here; any io_map/io_unmap/io_reset clears it.
struct io_cached {
    uint32_t base = 0, size = 0;
    io_device dev = {};
};
extern io_cached io_last;
uint32_t io_read_dispatch(uint32_t addr, unsigned width);
void io_write_dispatch(uint32_t addr, uint32_t v, unsigned width);

// Word k lies in the device's window image and a 16-bit read of it is plain.
[[gnu::always_inline]] inline bool io_plain_index(const io_device &d, uint32_t k)
{
    return k < d.image_words && (d.plain[k >> 6] >> (k & 63u) & 1u);
}

// The image holds at the device clock of the last look.
[[gnu::always_inline]] inline bool io_image_current(const io_device &d)
{
    return !(d.plain_until && *d.plain_until != ~uint64_t{0} && device_clock_seen() >= *d.plain_until);
}

// Word k of a device's window image when a 16-bit read of it is plain.
[[gnu::always_inline]] inline bool io_plain_word(const io_device &d, uint32_t off, uint16_t *v)
{
    const uint32_t k = off >> 2;
    if ((off & 3u) || !io_plain_index(d, k) || !io_image_current(d))
        return false;
    *v = d.image[k];
    return true;
}

[[gnu::always_inline]] inline uint32_t io_read(uint32_t a, unsigned w)
{
    const io_cached &c = io_last;
    if (a - c.base < c.size && c.dev.read) {
        uint16_t v;
        if (w == 2 && io_plain_word(c.dev, a - c.base, &v))
            return v;
        return c.dev.read(c.dev.ctx, a - c.base, w);
    }
    return io_read_dispatch(a, w);
}

// `count` 32-bit registers of a dual-port window, 16 bytes apart from `a`
// on: each the 16-bit word at its address (low half), then the one 8 bytes
// on (high half). When every half is plain in the cached mapping and its
// image current: loads only, looked up once (a frame read from a CAN FD
// module is some twenty of these), and true. False when one is not (what
// was stored in `values` then means nothing; no device was called).
[[gnu::always_inline]] inline bool io_read16_halves_plain(uint32_t a, uint32_t count, uint32_t *values)
{
    const io_cached &c = io_last;
    const uint32_t off = a - c.base;
    if (count == 0)
        return true;
    if (off >= c.size || c.size - off <= 16u * (count - 1) + 8 || !c.dev.read || (off & 3u) ||
        !io_image_current(c.dev))
        return false;
    for (uint32_t j = 0, k = off >> 2; j < count; j++, k += 4) {
        if (!io_plain_index(c.dev, k) || !io_plain_index(c.dev, k + 2))
            return false;
        values[j] = uint32_t(c.dev.image[k + 2]) << 16 | c.dev.image[k];
    }
    return true;
}

// One such register: plain loads when it can, else two reads in that order.
[[gnu::always_inline]] inline uint32_t io_read16_halves(uint32_t a)
{
    uint32_t v;
    if (io_read16_halves_plain(a, 1, &v))
        return v;
    const uint32_t lo = uint16_t(io_read(a, 2));
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    return uint32_t(uint16_t(io_read(a + 8, 2))) << 16 | lo;
}

[[gnu::always_inline]] inline void io_write(uint32_t a, uint32_t v, unsigned w)
{
    const io_cached &c = io_last;
    if (a - c.base < c.size && c.dev.write) {
        c.dev.write(c.dev.ctx, a - c.base, v, w);
        return;
    }
    io_write_dispatch(a, v, w);
}

}  // namespace board

// One field of a register value written: the bits of `field` take those of
// `value`, every other bit keeps its old state. Bits of `value` outside the
// field are dropped, so a word larger than its field never reaches a
// neighbouring field, channel or bit nobody named. Every driver's
// read-modify-write goes through here.
constexpr uint32_t io_field(uint32_t old, uint32_t field, uint32_t value) { return (old & ~field) | (value & field); }
constexpr uint32_t io_bits_set(uint32_t old, uint32_t bits) { return io_field(old, bits, ~0u); }
constexpr uint32_t io_bits_clear(uint32_t old, uint32_t bits) { return io_field(old, bits, 0); }

inline uint8_t io_read8(uint32_t addr) { return static_cast<uint8_t>(board::io_read(addr, 1)); }
inline uint16_t io_read16(uint32_t addr) { return static_cast<uint16_t>(board::io_read(addr, 2)); }
inline uint32_t io_read32(uint32_t addr) { return board::io_read(addr, 4); }
inline void io_write8(uint32_t addr, uint8_t v) { board::io_write(addr, v, 1); }
inline void io_write16(uint32_t addr, uint16_t v) { board::io_write(addr, v, 2); }
inline void io_write32(uint32_t addr, uint32_t v) { board::io_write(addr, v, 4); }
