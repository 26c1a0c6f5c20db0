#include "frame/intc.h"

#include "frame/cfg.h"
#include "frame/intlock.h"
#include "platform/io.h"

extern "C" {
uint32_t zk7310_interrupt_mask = 0xFFFFFFFFu;
uint32_t zk7310_interrupt_mask_register = ZK7310_INTC_MASK16;
uint32_t zk7310_interrupt_mask_register32 = ZK7310_INTC_MASK32;
volatile uint32_t ZK7310_Dec_Int_Enable_Flag = 0;
}

namespace {

inline bool newer() { return zk7310_is_new_generation(); }

inline unsigned last_line() { return newer() ? ZK7310_LINE_LAST_NEW : ZK7310_LINE_LAST_OLD; }

// The shadow goes to the register whole, so the two never differ.
void write_mask()
{
    if (newer())
        io_write32(zk7310_interrupt_mask_register32, zk7310_interrupt_mask);
    else
        io_write16(zk7310_interrupt_mask_register, static_cast<uint16_t>(zk7310_interrupt_mask));
}

inline uint32_t line_bit(unsigned line) { return line <= ZK7310_INTC_LINES ? 1u << (line - 1) : 0; }

uint32_t smi_read() { return newer() ? io_read32(ZK7310_INTC_SMI32) : io_read16(ZK7310_INTC_SMI16); }

void smi_write(uint32_t v)
{
    if (newer())
        io_write32(ZK7310_INTC_SMI32, v);
    else
        io_write16(ZK7310_INTC_SMI16, static_cast<uint16_t>(v));
}

}  // namespace

void zk7310_intc_reset_state()
{
    zk7310_interrupt_mask = 0xFFFFFFFFu;
    zk7310_interrupt_mask_register = ZK7310_INTC_MASK16;
    zk7310_interrupt_mask_register32 = ZK7310_INTC_MASK32;
    ZK7310_Dec_Int_Enable_Flag = 0;
}

int zk7310_enable_hardware_int(unsigned line)
{
    if (line == 0) {
        ZK7310_Dec_Int_Enable_Flag = 1;
        return 0;
    }
    // The lock covers both the change of the shadow and the register write; an interrupt handler
    // changing another line in between could otherwise have its update lost.
    uint32_t status = zk_int_lock();
    zk7310_interrupt_mask &= ~line_bit(line);  // a line above 32 leaves the shadow as it is
    write_mask();
    zk_int_unlock(status);
    return 0;
}

void zk7310_disable_hardware_int(unsigned line)
{
    if (line == 0) {
        ZK7310_Dec_Int_Enable_Flag = 0;
        return;
    }
    uint32_t status = zk_int_lock();
    zk7310_interrupt_mask |= line_bit(line);
    write_mask();
    zk_int_unlock(status);
}

void zk7310_reset_interrupt_flag(unsigned line)
{
    if (line == 0)
        return;
    // Only this one bit is written, with no read first: writing back the flags read would
    // acknowledge every other pending line as well. On the older generation a line above 16 is cut
    // to 0 and acknowledges nothing.
    uint32_t bit = line_bit(line);
    if (newer())
        io_write32(ZK7310_INTC_FLAG32, bit);
    else
        io_write16(ZK7310_INTC_FLAG16, static_cast<uint16_t>(bit));
}

int zk7310_get_interrupt_flag(unsigned line)
{
    if (line == 0)
        return 0;
    uint32_t flags = newer() ? io_read32(ZK7310_INTC_FLAG32) : io_read16(ZK7310_INTC_FLAG16);
    return (flags & line_bit(line)) ? 1 : 0;
}

zk7310_int_handler zk7310_set_interrupt_vector(unsigned line, zk7310_int_handler handler, uint32_t save_fp)
{
    if (line > last_line())
        return nullptr;
    zk7310_int_handler prev = ptVecTable[line];
    ptVecTable[line] = handler;
    ptSaveRegTable[line] = save_fp;
    return prev;
}

zk7310_int_handler zk7310_get_interrupt_vector(unsigned line)
{
    return line > last_line() ? nullptr : ptVecTable[line];
}

zk7310_int_handler zk7310_set_smi_vector(unsigned line, zk7310_int_handler handler, uint32_t save_fp)
{
    if (line < 1 || line > last_line())
        return nullptr;
    uint32_t reg = smi_read();
    uint32_t s = line - 1;
    if (newer())
        smi_write((s & 0xFu) | ((s & 0x10u) << 1) | (reg & ZK7310_SMI_ENABLE));
    else
        smi_write((reg & ZK7310_SMI_ENABLE) | s);
    zk7310_int_handler prev = ptSmiTable[0];
    ptSmiTable[0] = handler;
    ptSmiSaveRegTable[0] = save_fp;
    return prev;
}

zk7310_int_handler zk7310_get_smi_vector() { return ptSmiTable[0]; }

unsigned zk7310_get_smi_number()
{
    uint32_t reg = smi_read();
    if (newer())
        return ((reg & 0xFu) | ((reg & 0x20u) >> 1)) + 1;
    return (reg & 0xFu) + 1;
}

void zk7310_enable_smi()
{
    uint32_t status = zk_int_lock();
    uint32_t keep = newer() ? 0x3Fu : 0x1Fu;
    smi_write((smi_read() & keep) | ZK7310_SMI_ENABLE);
    zk_int_unlock(status);
}

void zk7310_disable_smi()
{
    uint32_t status = zk_int_lock();
    // Both masks leave out 0x10, the enable bit. The selected line and the installed handler stay,
    // so zk7310_enable_smi alone resumes.
    uint32_t keep = newer() ? 0x2Fu : 0x0Fu;  // the line number bits
    smi_write(smi_read() & keep);
    zk_int_unlock(status);
}

zk7310_int_descriptor *zk7310_get_int_descriptor_ptr(unsigned line)
{
    line &= 0xFFFFu;
    return line < ZK7310_INT_DESCRIPTORS ? &zk7310_int_descriptor_table[line] : nullptr;
}
