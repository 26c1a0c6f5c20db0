/*
 * Plays a 16-channel converter module behind a register window mapped with io_map(). Bus accesses
 * arrive in read() and write(), which act on certain offsets and otherwise use a plain array of
 * 16-bit registers. Software triggers and timers both end in convert(), which builds samples from
 * the value the test set, fills the channel's result registers and raises its data-ready flag.
 * Nothing is scheduled: self-test and timer results are settled against device_clock() when a
 * register is read.
 */
#include "platform/adc_tp4_model.h"

#include <memory>
#include <vector>

#include "platform/cpu.h"
#include "platform/io.h"

namespace board {

struct adc_tp4_model {
    uint32_t address = 0;
    // One entry per 8 bytes of the window, 512 in all; reg() turns a byte offset into an index.
    uint16_t regs[ADC_TP4_WINDOW / 8] = {};
    unsigned reset_reads = 0;  // acknowledge answers still to give
    bool resetting = false;
    bool dead = false;
    double selftest_seconds = 0.001;
    uint32_t selftest_bits = 0;
    uint64_t selftest_start = 0;
    uint16_t source[16] = {};
    std::vector<uint16_t> burst[16];
    // Next sample the burst data register hands out. convert() leaves it alone, so a reader sets
    // it through the burst index register before reading a new burst.
    uint16_t burst_read[16] = {};
    uint64_t timer_due[16] = {};  // device clock of a timer's burst end, 0 for none
};

namespace {

// Indexed by the kind given to adc_tp4_model_raise(); convert() passes kind 1 and so sets bits in
// 0x330.
constexpr uint32_t FLAG_REGS[4] = {0x310, 0x330, 0x360, 0x380};

std::vector<std::unique_ptr<adc_tp4_model>> &models()
{
    static std::vector<std::unique_ptr<adc_tp4_model>> m;
    return m;
}

// The modulo keeps the index inside the array whatever the offset; 0x280 lands on entry 80.
uint16_t &reg(adc_tp4_model *m, uint32_t offset) { return m->regs[(offset / 8) % (ADC_TP4_WINDOW / 8)]; }
uint32_t block(unsigned c) { return ADC_TP4_REG_BLOCK + 0x80 * (c - 1); }

void convert(adc_tp4_model *m, unsigned c)
{
    const uint32_t b = block(c);
    const bool burst = reg(m, b + ADC_TP4_CH_CONFIG + 8) & 1u;  // bit 16 of the configuration
    uint16_t size = reg(m, b + ADC_TP4_CH_BURST_SIZE);
    if (!burst || size == 0)
        size = 1;
    m->burst[c - 1].clear();
    // Samples count up from the source value and wrap at 16 bits: source 100 with size 3 gives
    // 100, 101, 102, and the value register ends up holding 102.
    for (uint16_t k = 0; k < size; ++k)
        m->burst[c - 1].push_back(static_cast<uint16_t>(m->source[c - 1] + k));
    reg(m, b + ADC_TP4_CH_VALUE) = m->burst[c - 1].back();
    reg(m, b + ADC_TP4_CH_COUNT) = size;
    reg(m, b + ADC_TP4_CH_COUNT2) = size;
    reg(m, b + ADC_TP4_CH_STATUS) |= 1u;
    adc_tp4_model_raise(m, 1, c);
}

bool running(adc_tp4_model *m, unsigned c) { return (reg(m, ADC_TP4_REG_CONTROL) >> (c - 1)) & 1u; }

// A channel started on its timer (source 2) converts once a period, so its
// burst is there the burst size times the period after the start.
void timer_start(adc_tp4_model *m, unsigned c)
{
    const uint32_t b = block(c);
    // The period is 27 bits wide: the low 16 in the first timer word, the upper 11 in the next.
    const uint64_t ticks = (uint64_t(reg(m, b + ADC_TP4_CH_TIMER + 8)) << 16 | reg(m, b + ADC_TP4_CH_TIMER)) & 0x7FFFFFFu;
    const uint16_t size = reg(m, b + ADC_TP4_CH_BURST_SIZE);
    // A tick counts as 10 ns, so 100000 ticks with a burst size of 4 come due after 4 ms.
    const double seconds = double(ticks) * 1e-8 * double(size ? size : 1);
    // The added 1 keeps the due time from being 0, which means no timer is pending.
    m->timer_due[c - 1] = device_clock() + uint64_t(seconds * double(time_rate())) + 1;
}

// Called from read() when status, value or count is polled. The due time is cleared before
// converting, so one start yields one burst.
void timer_ripen(adc_tp4_model *m, unsigned c)
{
    if (m->timer_due[c - 1] != 0 && device_clock() >= m->timer_due[c - 1]) {
        m->timer_due[c - 1] = 0;
        convert(m, c);
    }
}

uint32_t read(void *ctx, uint32_t offset, unsigned)
{
    auto *m = static_cast<adc_tp4_model *>(ctx);
    if (offset == ADC_TP4_REG_RESET) {
        if (m->dead || !m->resetting)
            return 0;
        // Three reads after a reset request give the acknowledge, later ones the ready pattern,
        // until another request reloads the count.
        if (m->reset_reads > 0) {
            --m->reset_reads;
            return ADC_TP4_RESET_ACK;
        }
        return ADC_TP4_RESET_READY;
    }
    if (offset == ADC_TP4_REG_SELFTEST || offset == ADC_TP4_REG_SELFTEST + 8) {
        if (!device_ready_since(device_tick_after(m->selftest_start, m->selftest_seconds)))
            return 0;  // still testing
        // Bit 0 is forced on to tell a finished test from the 0 read while it runs: result bits
        // 0x00020008 read as 0x0009 here and 0x0002 in the next word.
        return offset == ADC_TP4_REG_SELFTEST ? ((m->selftest_bits | 1u) & 0xFFFFu) : (m->selftest_bits >> 16);
    }
    if (offset >= ADC_TP4_REG_BLOCK && offset < ADC_TP4_WINDOW) {
        // Offset 0x8C0 gives channel 2, register 0x40. The range check above holds c to 1-16,
        // which the per-channel arrays rely on.
        const unsigned c = (offset - ADC_TP4_REG_BLOCK) / 0x80 + 1;
        const uint32_t r = (offset - ADC_TP4_REG_BLOCK) % 0x80;
        if (r == ADC_TP4_CH_STATUS || r == ADC_TP4_CH_VALUE || r == ADC_TP4_CH_COUNT)
            timer_ripen(m, c);
        if (r == ADC_TP4_CH_BURST_DATA) {
            auto &b = m->burst[c - 1];
            // The index steps on each read, even past the end of the burst, where the answer is 0.
            const uint16_t i = m->burst_read[c - 1]++;
            return i < b.size() ? b[i] : 0;
        }
    }
    return reg(m, offset);
}

void write(void *ctx, uint32_t offset, uint32_t value, unsigned)
{
    auto *m = static_cast<adc_tp4_model *>(ctx);
    const uint16_t v = static_cast<uint16_t>(value);
    if (offset == ADC_TP4_REG_RESET) {
        if (v & 1u) {
            m->resetting = true;
            m->reset_reads = 3;
            m->selftest_start = device_clock();
        }
        return;
    }
    for (unsigned k = 0; k < 4; ++k) {
        if (offset == FLAG_REGS[k]) {
            reg(m, offset) &= static_cast<uint16_t>(~v);  // write 1 to clear
            return;
        }
    }
    if (offset == ADC_TP4_REG_SW_TRIGGER || offset == ADC_TP4_REG_SW_TRIGGER + 8) {
        // Bits of the second word stand for channels 17 and up, which the range check below drops.
        const unsigned first = offset == ADC_TP4_REG_SW_TRIGGER ? 1 : 17;
        for (unsigned bit = 0; bit < 16; ++bit)
            if ((v >> bit) & 1u && first + bit <= 16 && running(m, first + bit))
                convert(m, first + bit);
        return;
    }
    if (offset >= ADC_TP4_REG_BLOCK && offset < ADC_TP4_WINDOW) {
        const unsigned c = (offset - ADC_TP4_REG_BLOCK) / 0x80 + 1;
        const uint32_t r = (offset - ADC_TP4_REG_BLOCK) % 0x80;
        if (r == ADC_TP4_CH_BURST_INDEX)
            m->burst_read[c - 1] = v;
    }
    // Taken before the store, because the start and stop edges below compare the old control word
    // with the new one.
    const uint16_t before = reg(m, ADC_TP4_REG_CONTROL);
    reg(m, offset) = v;
    if (offset == ADC_TP4_REG_CONTROL) {
        // a started channel on its timer (source 2) converts on it; a stopped one loses its data
        for (unsigned c = 1; c <= 16; ++c) {
            const bool was = (before >> (c - 1)) & 1u, now = (v >> (c - 1)) & 1u;
            // The source, period and burst size are looked at on the start edge, so they must be
            // written before the control bit is set.
            if (!was && now && ((reg(m, block(c) + ADC_TP4_CH_CONFIG) >> 8) & 0xFu) == 2)
                timer_start(m, c);
            if (was && !now) {
                reg(m, block(c) + ADC_TP4_CH_STATUS) &= ~1u;
                m->timer_due[c - 1] = 0;
            }
        }
    }
}

}  // namespace

adc_tp4_model *adc_tp4_model_install(uint32_t module_address)
{
    auto m = std::make_unique<adc_tp4_model>();
    m->address = module_address;
    m->selftest_start = device_clock();
    // The bus keeps this pointer as its context. It survives growth of the list because the list
    // holds unique_ptrs, not the models themselves.
    adc_tp4_model *raw = m.get();
    models().push_back(std::move(m));
    io_map(module_address, ADC_TP4_WINDOW, {"adc_tp4", read, write, raw});
    return raw;
}

void adc_tp4_model_remove_all()
{
    // Unmap before freeing, or the bus would still hold pointers to deleted models.
    for (auto &m : models())
        io_unmap(m->address);
    models().clear();
}

void adc_tp4_model_set_dead(adc_tp4_model *m, bool dead) { m->dead = dead; }

// Does not restart the test: the new duration counts from the last reset request, or from
// installation if there was none.
void adc_tp4_model_set_selftest(adc_tp4_model *m, double seconds, uint32_t result_bits)
{
    m->selftest_seconds = seconds;
    m->selftest_bits = result_bits;
}

void adc_tp4_model_set_value(adc_tp4_model *m, unsigned channel, uint16_t raw)
{
    if (channel >= 1 && channel <= 16)
        m->source[channel - 1] = raw;
}

void adc_tp4_model_raise(adc_tp4_model *m, unsigned kind, unsigned channel)
{
    if (kind < 4 && channel >= 1 && channel <= 16)
        reg(m, FLAG_REGS[kind]) |= static_cast<uint16_t>(1u << (channel - 1));
}

// Reads the array directly, without the side effects of a bus read: no timer burst ripens and no
// burst index moves.
uint16_t adc_tp4_model_reg(const adc_tp4_model *m, uint32_t offset)
{
    return m->regs[(offset / 8) % (ADC_TP4_WINDOW / 8)];
}

}  // namespace board
