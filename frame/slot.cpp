/*
 * Copies 16-bit words to and from a module's dual-port memory and answers look-ups in the I/O
 * configuration. The three interrupt-line look-ups share one path: the module address gives the
 * slot, the slot picks its configuration words, these merge into one mask, and the mask is scanned
 * upwards. Nothing is cached here, so each call reads the configuration afresh.
 */
#include "frame/slot.h"

#include "frame/cfg.h"
#include "frame/idt.h"
#include "platform/io.h"

namespace {

constexpr unsigned FIRST_SLOT_LINE = 4;

uint16_t io_word(unsigned n)
{
    // With no section or an index past its end the word reads as 0, which the line look-ups see as
    // no lines wired.
    if (zk7310_IO_cfg_section == nullptr || n >= ZK7310_IOCFG_WORDS)
        return 0;
    return zk7310_IO_cfg_section[n];
}

unsigned last_line() { return zk7310_is_new_generation() ? 24 : 16; }

bool line_set(uint32_t mask, unsigned line) { return (mask >> (line - 1)) & 1u; }

}  // namespace

void zk7310_dpm_block_read_fcn(uint32_t dpm_base, uint32_t i, uint32_t n, uint16_t *dst)
{
    uint32_t a = dpm_base + 4 * i;
    uint32_t k = 0;
    // Words lie 8 bytes apart, hence 32 per turn of four. With n = 6 one turn copies words 0 to 3
    // and the tail loop copies words 4 and 5.
    for (; k + 4 <= n; k += 4, a += 32) {
        dst[k] = io_read16(a);
        dst[k + 1] = io_read16(a + 8);
        dst[k + 2] = io_read16(a + 16);
        dst[k + 3] = io_read16(a + 24);
    }
    for (; k < n; ++k, a += 8)
        dst[k] = io_read16(a);
}

void zk7310_dpm_block_write_fcn(uint32_t dpm_base, uint32_t i, uint32_t n, const uint16_t *src)
{
    uint32_t a = dpm_base + 4 * i;
    uint32_t k = 0;
    for (; k + 4 <= n; k += 4, a += 32) {
        io_write16(a, src[k]);
        io_write16(a + 8, src[k + 1]);
        io_write16(a + 16, src[k + 2]);
        io_write16(a + 24, src[k + 3]);
    }
    for (; k < n; ++k, a += 8)
        io_write16(a, src[k]);
}

uint32_t zk7310_slot_line_mask(unsigned slot)
{
    slot &= 0xF;
    const uint32_t low = io_word(ZK7310_IOCFG_LINES_1_8 + slot) & 0xFFu;
    const uint32_t mid = io_word(ZK7310_IOCFG_LINES_9_16 + slot);
    if (!zk7310_is_new_generation())
        return (mid << 8 | low) & 0xFFFFu;
    const uint32_t high = io_word(ZK7310_IOCFG_LINES_17_24 + slot);
    return (high << 16 | mid << 8 | low) & 0xFFFFFFu;
}

int zk7310_get_hw_interrupt(uint32_t module_address, uint16_t, uint16_t, uint16_t *line)
{
    const uint32_t mask = zk7310_slot_line_mask(zk7310_slot_of(module_address));
    const unsigned last = last_line();
    for (unsigned l = FIRST_SLOT_LINE; l <= last; ++l) {
        if (line_set(mask, l)) {
            *line = static_cast<uint16_t>(l);
            return ZK7310_IO_OK;
        }
    }
    *line = 0;
    return ZK7310_IO_NO_LINE;
}

int zk7310_get_hw_interrupt_count(uint32_t module_address, uint16_t *count)
{
    const uint32_t mask = zk7310_slot_line_mask(zk7310_slot_of(module_address));
    const unsigned last = last_line();
    *count = 0;
    for (unsigned l = FIRST_SLOT_LINE; l <= last; ++l)
        if (line_set(mask, l))
            ++*count;
    return *count == 0 ? ZK7310_IO_NO_LINE : ZK7310_IO_OK;
}

int zk7310_get_hw_interrupt_by_index(uint32_t module_address, uint16_t n, uint16_t *line)
{
    const uint32_t mask = zk7310_slot_line_mask(zk7310_slot_of(module_address));
    const unsigned last = last_line();
    unsigned seen = 0;
    for (unsigned l = FIRST_SLOT_LINE; l <= last; ++l) {
        if (line_set(mask, l) && ++seen == n) {
            *line = static_cast<uint16_t>(l);
            return ZK7310_IO_OK;
        }
    }
    return ZK7310_IO_NO_LINE;
}

uint16_t zk7310_get_current_module_number(uint16_t mod_class, uint16_t mod_type, unsigned slot)
{
    if (slot > ZK7310_IO_SLOTS)
        slot = ZK7310_IO_SLOTS;
    // Starts at 1 because the slot itself is not scanned.
    uint16_t n = 1;
    for (unsigned s = 0; s < slot; ++s)
        if ((io_word(ZK7310_IOCFG_CLASS + s) & 0xFFu) == (mod_class & 0xFFu) &&
            io_word(ZK7310_IOCFG_TYPE + s) == mod_type)
            ++n;
    return n;
}
