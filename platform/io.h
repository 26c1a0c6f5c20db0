// Register access. Device registers are not memory: drivers read and write
// them through these calls, which dispatch by address to the device model
// registered for the range (on the board they are volatile loads and stores).
// Values are register values; byte order is the device model's business.
#pragma once

#include <cstdint>

namespace board {

struct io_device {
    const char *name;
    // width is 1, 2 or 4; offset is from the registered base
    uint32_t (*read)(void *ctx, uint32_t offset, unsigned width);
    void (*write)(void *ctx, uint32_t offset, uint32_t value, unsigned width);
    void *ctx;
};

// Registers a device for [base, base+size); a later registration over the
// same range replaces the earlier one (tests swap models freely).
void io_map(uint32_t base, uint32_t size, const io_device &dev);
void io_unmap(uint32_t base);
void io_reset();  // forget every device

// Accesses to an address no device claims read all ones and are counted.
unsigned io_unclaimed_count();
uint32_t io_last_unclaimed();

}  // namespace board

uint8_t io_read8(uint32_t addr);
uint16_t io_read16(uint32_t addr);
uint32_t io_read32(uint32_t addr);
void io_write8(uint32_t addr, uint8_t v);
void io_write16(uint32_t addr, uint16_t v);
void io_write32(uint32_t addr, uint32_t v);
