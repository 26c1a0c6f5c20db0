// Register access and reporting shared by the FPGA type-1 driver's files.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "frame/idt.h"
#include "frame/intlock.h"
#include "frame/slot.h"
#include "io/fpga_tp1.h"
#include "platform/io.h"

namespace fpga_tp1 {

constexpr int MSG_MODULE = 5;

// An I/O ordering barrier after every access (eieio on the board).
inline void barrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }

inline uint16_t rd(uint32_t base, uint32_t offset)
{
    uint16_t v = io_read16(base + offset);
    barrier();
    return v;
}

inline void wr(uint32_t base, uint32_t offset, uint16_t v)
{
    io_write16(base + offset, v);
    barrier();
}

// 32-bit register pair, low half first; the caller holds the lock.
inline uint32_t rd32_raw(uint32_t base, uint32_t offset)
{
    const uint32_t low = rd(base, offset);
    return uint32_t{rd(base, offset + 8)} << 16 | low;
}
inline void wr32_raw(uint32_t base, uint32_t offset, uint32_t v)
{
    wr(base, offset, static_cast<uint16_t>(v));
    wr(base, offset + 8, static_cast<uint16_t>(v >> 16));
}

// The same in one interrupt-locked section of its own.
inline uint32_t rd32(uint32_t base, uint32_t offset)
{
    zk_int_guard lock;
    return rd32_raw(base, offset);
}
inline void wr32(uint32_t base, uint32_t offset, uint32_t v)
{
    zk_int_guard lock;
    wr32_raw(base, offset, v);
}

// The function blocks of the multi-I/O firmware take a pair high half first,
// in one locked section of its own.
inline uint32_t rd32_high_first(uint32_t base, uint32_t offset)
{
    zk_int_guard lock;
    const uint32_t high = rd(base, offset + 8);
    return high << 16 | rd(base, offset);
}
inline void wr32_high_first(uint32_t base, uint32_t offset, uint32_t v)
{
    zk_int_guard lock;
    wr(base, offset + 8, static_cast<uint16_t>(v >> 16));
    wr(base, offset, static_cast<uint16_t>(v));
}

inline unsigned slot_of(uint32_t base) { return zk7310_slot_of(base); }
inline bool address_valid(uint32_t base) { return zk7310_names_module(base); }
uint16_t io_word(unsigned index);
bool is_fpga_slot(unsigned slot);
unsigned module_number(uint32_t base);

// Error message (module 5) and the end of the image.
[[noreturn]] void stop(int number, const char *format, ...) __attribute__((format(printf, 2, 3)));
// A programming image that is corrupt, or not there: error 364 and the end.
[[noreturn]] void corrupt_image(uint32_t base);
// The same for a driver of another message module.
[[noreturn]] void vstop(int module, int number, const char *format, va_list args) __attribute__((format(printf, 3, 0)));

// Busy-wait on the processor time base: lower-word ticks x 4 bus periods.
void wait_seconds(double seconds);

}  // namespace fpga_tp1
