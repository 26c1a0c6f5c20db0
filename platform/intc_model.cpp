#include "platform/intc_model.h"

#include "platform/cpu.h"
#include "platform/io.h"

namespace board {
namespace {

enum : uint32_t {
    OFF_FLAG = 0x00,     // 0x03810404
    OFF_MASK = 0x08,     // 0x0381040C
    OFF_PENDING = 0x18,  // 0x0381041C
    OFF_SMI = 0x20,      // 0x03810424
};

struct intc_state {
    bool installed = false;
    intc_generation gen = intc_generation::newer;
    uint32_t flags = 0;
    uint32_t mask = 0xFFFFFFFFu;
    uint32_t held = 0;  // lines a source holds asserted
    uint32_t smi = 0;
    uint64_t acks[32] = {};
};

intc_state st;

uint32_t line_mask()  // lines that exist on this generation
{
    return st.gen == intc_generation::newer ? 0xFFFFFFFFu : 0x0000FFFFu;
}

uint32_t smi_bits() { return st.gen == intc_generation::newer ? 0x3Fu : 0x1Fu; }

// Bit of the line the SMI select register routes to the SMI, 0 when disabled.
uint32_t smi_route()
{
    if (!(st.smi & 0x10u))
        return 0;
    uint32_t n = st.smi & 0xFu;
    if (st.gen == intc_generation::newer)
        n |= (st.smi & 0x20u) >> 1;
    return (1u << n) & line_mask();
}

uint32_t external_pending() { return st.flags & ~st.mask & ~smi_route(); }

unsigned lowest_line(uint32_t bits)
{
    return bits ? static_cast<unsigned>(__builtin_ctz(bits)) + 1 : 0;
}

void drive()
{
    cpu_set_external_level(external_pending() != 0);
    uint32_t r = smi_route();
    cpu_set_smi_level(r && (st.flags & r));
}

void acknowledge(uint32_t bits)
{
    bits &= line_mask();
    for (uint32_t b = bits; b; b &= b - 1)
        st.acks[__builtin_ctz(b)]++;
    st.flags &= ~bits;
    st.flags |= st.held & bits;  // a held line is pending again at once
}

// The registers are words of the 32-bit (newer) layout; a 16-bit access at
// +2 is the low half, a byte access one of its bytes (big-endian).
uint32_t reg_read(uint32_t word_off)
{
    switch (word_off) {
    case OFF_FLAG: return st.flags & line_mask();
    case OFF_MASK: return st.gen == intc_generation::newer ? st.mask : (st.mask | 0xFFFF0000u);
    case OFF_PENDING: return lowest_line(external_pending());
    case OFF_SMI: return st.smi;
    default: return 0;
    }
}

void reg_write(uint32_t word_off, uint32_t v)
{
    switch (word_off) {
    case OFF_FLAG: acknowledge(v); break;
    case OFF_MASK:
        st.mask = st.gen == intc_generation::newer ? v : (v | 0xFFFF0000u);
        break;
    case OFF_SMI: st.smi = v & smi_bits(); break;
    default: break;  // pending line and the gaps: read-only / unused
    }
    drive();
}

uint32_t io_rd(void *, uint32_t off, unsigned width)
{
    uint32_t word_off = off & ~3u;
    uint32_t v = reg_read(word_off);
    unsigned shift = 8 * (4 - width - (off & 3u));  // big-endian position of the accessed part
    if (width == 4)
        return v;
    return (v >> shift) & (width == 2 ? 0xFFFFu : 0xFFu);
}

void io_wr(void *, uint32_t off, uint32_t value, unsigned width)
{
    uint32_t word_off = off & ~3u;
    if (width == 4) {
        reg_write(word_off, value);
        return;
    }
    unsigned shift = 8 * (4 - width - (off & 3u));
    uint32_t part = (width == 2 ? 0xFFFFu : 0xFFu) << shift;
    uint32_t v = (value << shift) & part;
    if (word_off == OFF_FLAG) {
        reg_write(word_off, v);  // write-1-to-acknowledge: the other bits are 0
        return;
    }
    // A narrow write changes only its own bytes of the register.
    uint32_t cur = word_off == OFF_MASK ? st.mask : reg_read(word_off);
    reg_write(word_off, (cur & ~part) | v);
}

}  // namespace

void intc_model_install(intc_generation gen)
{
    st = intc_state{};
    st.installed = true;
    st.gen = gen;
    io_map(INTC_BASE, INTC_SIZE, io_device{"interrupt controller", io_rd, io_wr, nullptr});
    drive();
}

void intc_model_remove()
{
    if (st.installed)
        io_unmap(INTC_BASE);
    st = intc_state{};
    cpu_set_external_level(false);
    cpu_set_smi_level(false);
}

bool intc_model_installed() { return st.installed; }

void intc_raise(unsigned line)
{
    if (line < 1 || line > 32)
        return;
    st.flags |= (1u << (line - 1)) & line_mask();
    drive();
}

void intc_lower(unsigned line)
{
    if (line < 1 || line > 32)
        return;
    uint32_t bit = 1u << (line - 1);
    st.flags &= ~bit;
    st.held &= ~bit;
    drive();
}

void intc_hold(unsigned line, bool asserted)
{
    if (line < 1 || line > 32)
        return;
    uint32_t bit = (1u << (line - 1)) & line_mask();
    if (asserted) {
        st.held |= bit;
        st.flags |= bit;
    } else {
        st.held &= ~bit;
    }
    drive();
}

uint32_t intc_model_flags() { return st.flags; }
uint32_t intc_model_mask() { return st.mask; }
uint32_t intc_model_smi_select() { return st.smi; }
unsigned intc_model_pending_line() { return lowest_line(external_pending()); }
uint64_t intc_model_ack_count(unsigned line) { return (line >= 1 && line <= 32) ? st.acks[line - 1] : 0; }

}  // namespace board
