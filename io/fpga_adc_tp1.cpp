#include "io/fpga_adc_tp1.h"

#include <cmath>
#include <cstring>
#include <iterator>

#include "io/fpga_tp1_hw.h"
#include "io/zkio.h"
#include "kernel/ts.h"
#include "platform/cpu.h"

uint16_t FpgaAdcTp1InitDone[16];
FpgaAdcTp1ParamRecord *FpgaAdcTp1Params[16];

namespace {

// The driver's own copy of each slot's record: the caller's may be gone
// (on its stack) once init has returned.
FpgaAdcTp1ParamRecord slot_records[16];

}  // namespace

using fpga_tp1::rd;
using fpga_tp1::wr;

namespace {

constexpr uint32_t REG_RESET = 0x018, REG_EEPROM_ADDR = 0x188, REG_EEPROM_DATA = 0x190, REG_CONTROL = 0x280,
                   REG_SW_TRIGGER = 0x290, REG_SELFTEST = 0x2A0, REG_PAGE = 0x800;
constexpr uint32_t CH_CONFIG = 0x00, CH_TIMER = 0x10, CH_BURST_SIZE = 0x20, CH_COUNT = 0x28, CH_COUNT2 = 0x30,
                   CH_READY = 0x38, CH_VALUE = 0x40, CH_BURST_INDEX = 0x70, CH_BURST_DATA = 0x78;
constexpr uint32_t EEPROM_RANGE_WORD = 0x140;
constexpr uint32_t BURST_MAX = 8192, TIMER_MAX = 0x7FFFFFF;
constexpr double RANGE0 = 1.5258789e-05, RANGE1 = 3.05175781e-05;
// Bound of the self-test that neither finishes nor reports. The new reads'
// data-ready waits have theirs in wait_ready: a burst on the channel's own
// timer may take hours (8192 values at 1.342 s), so the bound grows with it.
constexpr double SELFTEST_LIMIT = 2.0;

uint32_t page(int ch) { return REG_PAGE + 0x80u * (uint32_t(ch) - 1u); }

constexpr int CHANNELS = static_cast<int>(std::size(FpgaAdcTp1ParamRecord{}.burst_size));

// A channel's bit in the module's 16-bit masks; none for a channel the module
// cannot have, whose page would be some other register (the run-time
// functions check nothing else).
uint16_t channel_bit(int ch) { return ch >= 1 && ch <= CHANNELS ? static_cast<uint16_t>(1u << (ch - 1)) : 0; }
bool channel_ok(int ch) { return channel_bit(ch) != 0; }

uint32_t rd32(uint32_t base, uint32_t offset) { return fpga_tp1::rd32_high_first(base, offset); }
void wr32(uint32_t base, uint32_t offset, uint32_t v) { fpga_tp1::wr32_high_first(base, offset, v); }

// One field of a 32-bit register written, read and write each in a locked
// section of its own.
void rmw32(uint32_t base, uint32_t offset, uint32_t field, uint32_t value)
{
    wr32(base, offset, io_field(rd32(base, offset), field, value));
}


FpgaAdcTp1ParamRecord *record_of(unsigned slot) { return slot < 16 ? FpgaAdcTp1Params[slot] : nullptr; }

// The block's address names the module it lies in: with another slot's
// record the set-up would write one module's registers by the other's
// record (and an init would mark the other slot initialised).
bool block_of(uint32_t base, unsigned slot) { return fpga_tp1::slot_of(base) == slot; }

// Not initialised (or a block of another slot), defect channel, channel
// number: all three, in that order.
uint32_t preconditions(uint32_t base, unsigned slot, int ch)
{
    const FpgaAdcTp1ParamRecord *r = record_of(slot);
    uint32_t bits = (slot < 16 && FpgaAdcTp1InitDone[slot] == 1 && block_of(base, slot)) ? 0 : FPGA_ADC_ERR_NOT_INIT;
    // The record's count, but never past its table of burst sizes.
    const int count = r && r->channel_count < CHANNELS ? r->channel_count : CHANNELS;
    if (r && ch >= 1 && ch <= 16 && (r->defect_mask >> (ch - 1)) & 1u)
        bits |= FPGA_ADC_ERR_DEFECT;
    if (ch < 1 || ch > count)
        bits |= FPGA_ADC_ERR_CHANNEL;
    return bits;
}

uint32_t source_check(int source)
{
    return (source == 0 || source == 2 || (source >= 4 && source <= 11)) ? 0 : FPGA_ADC_ERR_SOURCE;
}

uint32_t range_check(unsigned slot, int range)
{
    if (range < 0 || range > 1)
        return FPGA_ADC_ERR_RANGE_VALUE;
    const FpgaAdcTp1ParamRecord *r = record_of(slot);
    return (r && range != r->input_range) ? FPGA_ADC_ERR_RANGE_MISMATCH : 0;
}

double convert(unsigned slot, uint16_t raw)
{
    const FpgaAdcTp1ParamRecord *r = record_of(slot);
    return (r && r->input_range == 1) ? raw * RANGE1 - 1.0 : raw * RANGE0;
}

bool wait_ready(uint32_t base, int ch)
{
    const auto state = [base, ch] {
        return zkio_adc_channel{(rd32(base, REG_CONTROL) & channel_bit(ch)) != 0, rd32(base, page(ch) + CH_CONFIG),
                                rd32(base, page(ch) + CH_TIMER), rd(base, page(ch) + CH_BURST_SIZE)};
    };
    return zkio_adc_wait_ready(FPGA_ADC_READ_TIMEOUT, state,
                               [base, ch] { return (rd(base, page(ch) + CH_READY) & 1u) != 0; });
}

// The whole read, both waits for the EEPROM's busy bit, within one bound:
// judged on the device's time (poll_until), not on a stamp taken before it.
bool eeprom_idle(uint32_t base, const board::device_bound &bound)
{
    return board::poll_until(bound, [base] { return !(rd(base, REG_EEPROM_DATA) & 0x8000u); }, zkio_poll);
}

bool eeprom_read(uint32_t base, uint16_t address, uint16_t *word)
{
    const board::device_bound bound = board::device_bound_after(0.0001);
    if (!eeprom_idle(base, bound))
        return false;
    wr(base, REG_EEPROM_ADDR, address);
    wr(base, REG_EEPROM_DATA, 0);
    if (!eeprom_idle(base, bound))
        return false;
    *word = rd(base, REG_EEPROM_DATA);
    return true;
}

bool software_reset(uint32_t base)
{
    wr(base, REG_RESET, 1);
    if (!board::poll_until(1.0, [base] { return rd(base, REG_RESET) == FPGA_ADC_RESET_ACK1; }, zkio_poll))
        return false;
    return rd(base, REG_RESET) == FPGA_ADC_RESET_ACK2;
}

void defect_evaluation(uint32_t base, FpgaAdcTp1ParamRecord *r)
{
    const uint32_t status = rd32(base, REG_SELFTEST);
    r->defect_mask = static_cast<uint16_t>(r->defect_mask | (status >> 16));
}

// The self-test's end within SELFTEST_LIMIT; from 1 s on, each poll also
// reads the defects, and error bits in the status end it at once.
uint32_t self_test(uint32_t base, FpgaAdcTp1ParamRecord *r)
{
    const board::device_bound evaluate = board::device_bound_after(1.0);
    uint32_t status = 0;
    const auto ended = [&] {
        const bool late = board::device_bound_passed(evaluate);
        status = rd32(base, REG_SELFTEST);
        if (status & 1u)
            return true;
        if (!late)
            return false;
        defect_evaluation(base, r);
        return (status & 0xFFF8u) != 0;
    };
    if (board::poll_until(SELFTEST_LIMIT, ended, zkio_poll) && (status & 1u))
        return 0;
    return FPGA_ADC_ERR_SELFTEST;
}

uint32_t timer_ticks(double period)
{
    const double t = period * 1e8 + 0.5;
    if (!(t >= 1.0))  // negative, below one tick, or not a number
        return 0;
    return t >= double(TIMER_MAX) ? TIMER_MAX : static_cast<uint32_t>(t);
}

void write_burst_size(uint32_t base, unsigned slot, int ch, uint32_t size)
{
    if (size == 0)
        size = 1;
    if (size > BURST_MAX)
        size = BURST_MAX;
    wr(base, page(ch) + CH_BURST_SIZE, static_cast<uint16_t>(size));
    record_of(slot)->burst_size[ch - 1] = static_cast<uint16_t>(size);
}

// Values [start, start + count) of the burst buffer.
void burst_values(uint32_t base, unsigned slot, int ch, uint16_t start, uint32_t count, double *values)
{
    wr(base, page(ch) + CH_BURST_INDEX, start);
    for (uint32_t k = 0; k < count; ++k)
        values[k] = convert(slot, rd(base, page(ch) + CH_BURST_DATA));
}

// 0xFFFF: the module's burst size word, at most the configured burst the
// caller's array is made for.
uint32_t burst_count(uint32_t base, unsigned slot, int ch, uint16_t count)
{
    if (count != 0xFFFF)
        return count;
    const uint32_t n = rd(base, page(ch) + CH_BURST_SIZE);
    const FpgaAdcTp1ParamRecord *r = record_of(slot);
    const uint32_t size = r ? r->burst_size[ch - 1] : 0;
    const uint32_t limit = size ? size : BURST_MAX;
    return n < limit ? n : limit;
}

}  // namespace

void fpga_adc_tp1_forget()
{
    std::memset(FpgaAdcTp1InitDone, 0, sizeof FpgaAdcTp1InitDone);
    std::memset(FpgaAdcTp1Params, 0, sizeof FpgaAdcTp1Params);
}

uint32_t fpga_adc_tp1_init(uint32_t base, unsigned slot, FpgaAdcTp1ParamRecord *r)
{
    if (slot >= 16 || r == nullptr || !block_of(base, slot))
        return FPGA_ADC_ERR_NOT_INIT;
    if (FpgaAdcTp1InitDone[slot] == 1)
        return 0;
    FpgaAdcTp1ParamRecord &own = slot_records[slot];
    FpgaAdcTp1Params[slot] = &own;
    own = FpgaAdcTp1ParamRecord{};
    own.channel_count = r->channel_count;
    // The caller's record shows what the init found, as the driver keeps it.
    const auto done = [&](uint32_t bits) {
        *r = own;
        return bits;
    };
    if (!software_reset(base))
        return done(FPGA_ADC_ERR_RESET);
    if (uint32_t bits = self_test(base, &own))
        return done(bits);
    uint16_t word = 0;
    if (!eeprom_read(base, EEPROM_RANGE_WORD, &word))
        return done(FPGA_ADC_ERR_EEPROM);
    own.input_range = word != 0 ? 1 : 0;
    FpgaAdcTp1InitDone[slot] = 1;
    return done(0);
}

uint32_t fpga_adc_tp1_conversion_trigger_source_set(uint32_t base, unsigned slot, int ch, int source)
{
    if (uint32_t bits = preconditions(base, slot, ch) | source_check(source))
        return bits;
    rmw32(base, page(ch) + CH_CONFIG, ZKIO_ADC_SOURCE, uint32_t(source) << 8);
    return 0;
}

uint32_t fpga_adc_tp1_burst_mode_set(uint32_t base, unsigned slot, int ch, int mode)
{
    if (uint32_t bits = preconditions(base, slot, ch) | ((mode == 0 || mode == 1) ? 0 : FPGA_ADC_ERR_BURST_MODE))
        return bits;
    rmw32(base, page(ch) + CH_CONFIG, ZKIO_ADC_BURST, uint32_t(mode) << 16);
    return 0;
}

uint32_t fpga_adc_tp1_burst_trigger_set(uint32_t base, unsigned slot, int ch, int source)
{
    if (uint32_t bits = preconditions(base, slot, ch) | source_check(source))
        return bits;
    rmw32(base, page(ch) + CH_CONFIG, ZKIO_ADC_TRIGGER, uint32_t(source));
    return 0;
}

uint32_t fpga_adc_tp1_timer_period_set(uint32_t base, unsigned slot, int ch, double period)
{
    if (uint32_t bits = preconditions(base, slot, ch))
        return bits;
    wr32(base, page(ch) + CH_TIMER, timer_ticks(period));
    return 0;
}

uint32_t fpga_adc_tp1_burst_size_set(uint32_t base, unsigned slot, int ch, uint32_t size)
{
    if (uint32_t bits = preconditions(base, slot, ch))
        return bits;
    write_burst_size(base, slot, ch, size);
    return 0;
}

void fpga_adc_tp1_channel_control(uint32_t base, uint16_t mask, int mode)
{
    zk_int_guard lock;
    switch (mode) {
    case 1: rmw32(base, REG_CONTROL, mask, ~0u); break;
    case 2:
        rmw32(base, REG_CONTROL, mask, 0);
        rmw32(base, REG_CONTROL, mask, ~0u);
        break;
    case 3: rmw32(base, REG_CONTROL, uint32_t{mask} << 16, ~0u); break;
    default: rmw32(base, REG_CONTROL, mask, 0); break;
    }
}

void fpga_adc_tp1_sw_trigger(uint32_t base, uint32_t mask)
{
    wr(base, REG_SW_TRIGGER, static_cast<uint16_t>(mask));
    wr(base, REG_SW_TRIGGER + 8, static_cast<uint16_t>(mask >> 16));
}

// A read given no place for a result, or a null block for values it would
// store, is refused as a channel outside the block is (1 where it returns),
// before the module is touched and without writing any output.
void fpga_adc_tp1_no_of_converted_values_read(uint32_t base, int ch, int selector, uint16_t *count)
{
    if (count == nullptr)
        return;
    *count = channel_ok(ch) ? rd(base, page(ch) + (selector == 0 ? CH_COUNT : CH_COUNT2)) : 0;
}

uint16_t fpga_adc_tp1_data_ready(uint32_t base, int ch)
{
    return channel_ok(ch) ? rd(base, page(ch) + CH_READY) & 1u : 0;
}

uint32_t fpga_adc_tp1_single_init(uint32_t base, unsigned slot, int ch, int range, int source, double period)
{
    if (uint32_t bits = preconditions(base, slot, ch) | source_check(source) | range_check(slot, range))
        return bits;
    const uint16_t bit = channel_bit(ch);
    fpga_adc_tp1_channel_control(base, bit, 0);
    wr32(base, page(ch) + CH_CONFIG, zkio_adc_config(uint32_t(source), 0, 1));
    write_burst_size(base, slot, ch, 1);
    if (source == 2)
        wr32(base, page(ch) + CH_TIMER, timer_ticks(period));
    fpga_adc_tp1_channel_control(base, bit, 1);
    if (source != 2)
        fpga_adc_tp1_sw_trigger(base, bit);
    return 0;
}

uint32_t fpga_adc_tp1_burst_init(uint32_t base, unsigned slot, int ch, int range, int mode, uint32_t size,
                                 int burst_source, int conversion_source, double period)
{
    if (uint32_t bits = preconditions(base, slot, ch) | ((mode == 0 || mode == 1) ? 0 : FPGA_ADC_ERR_BURST_MODE) |
                        source_check(burst_source) | source_check(conversion_source) | range_check(slot, range))
        return bits;
    fpga_adc_tp1_channel_control(base, channel_bit(ch), 0);
    if (mode == 1)
        burst_source = 0;
    wr32(base, page(ch) + CH_CONFIG,
         zkio_adc_config(uint32_t(conversion_source), uint32_t(burst_source), uint32_t(mode)));
    write_burst_size(base, slot, ch, size);
    if (conversion_source == 2)
        wr32(base, page(ch) + CH_TIMER, timer_ticks(period));
    fpga_adc_tp1_channel_control(base, channel_bit(ch), 1);
    return 0;
}

int fpga_adc_tp1_single_new_read(uint32_t base, unsigned slot, int ch, double *value)
{
    if (value == nullptr || !channel_ok(ch) || !wait_ready(base, ch))
        return 1;
    *value = convert(slot, rd(base, page(ch) + CH_VALUE));
    return 0;
}

void fpga_adc_tp1_single_current_read(uint32_t base, unsigned slot, int ch, uint16_t *ready, double *value)
{
    if (ready == nullptr || value == nullptr)
        return;
    *ready = fpga_adc_tp1_data_ready(base, ch);
    *value = channel_ok(ch) ? convert(slot, rd(base, page(ch) + CH_VALUE)) : 0.0;
}

int fpga_adc_tp1_burst_new_read(uint32_t base, unsigned slot, int ch, uint16_t start, uint16_t count, double *values)
{
    if (!zkio_block_ok(values, count) || !channel_ok(ch))
        return 1;
    const uint32_t n = burst_count(base, slot, ch, count);
    if (!wait_ready(base, ch))
        return 1;
    burst_values(base, slot, ch, start, n, values);
    return 0;
}

void fpga_adc_tp1_burst_current_read(uint32_t base, unsigned slot, int ch, uint16_t start, uint16_t count,
                                     uint16_t *ready, double *values)
{
    if (ready == nullptr || !zkio_block_ok(values, count))
        return;
    *ready = fpga_adc_tp1_data_ready(base, ch);
    if (channel_ok(ch))
        burst_values(base, slot, ch, start, burst_count(base, slot, ch, count), values);
}

int fpga_adc_tp1_burst_immediate_read(uint32_t base, unsigned slot, int ch, uint16_t *count, double *values)
{
    if (count == nullptr || values == nullptr)  // the module's count is not known before
        return 1;
    if (!channel_ok(ch)) {
        *count = 0;
        return 1;
    }
    fpga_adc_tp1_channel_control(base, channel_bit(ch), 3);
    if (!wait_ready(base, ch))
        return 1;
    // The module's count, at most the configured burst size the caller's
    // array is made for.
    uint32_t n = rd(base, page(ch) + CH_COUNT);
    const FpgaAdcTp1ParamRecord *r = record_of(slot);
    const uint32_t size = r ? r->burst_size[ch - 1] : 0;
    const uint32_t limit = size ? size : BURST_MAX;
    if (n > limit)
        n = limit;
    *count = static_cast<uint16_t>(n);
    burst_values(base, slot, ch, 0, n, values);
    return 0;
}

// ---- interrupts: four kinds, one family ----

namespace {

struct int_kind {
    uint32_t enable_reg, status_reg;
    uint16_t FpgaAdcTp1ParamRecord::*enabled;
    uint16_t FpgaAdcTp1ParamRecord::*pending;
};

constexpr int_kind BURST_START{0x308, 0x310, &FpgaAdcTp1ParamRecord::burst_start_enabled,
                               &FpgaAdcTp1ParamRecord::burst_start_pending};
constexpr int_kind DATA_READY{0x328, 0x330, &FpgaAdcTp1ParamRecord::data_ready_enabled,
                              &FpgaAdcTp1ParamRecord::data_ready_pending};
constexpr int_kind DATA_LOST{0x350, 0x360, &FpgaAdcTp1ParamRecord::data_lost_enabled,
                             &FpgaAdcTp1ParamRecord::data_lost_pending};
constexpr int_kind OVFL{0x378, 0x380, &FpgaAdcTp1ParamRecord::ovfl_enabled, &FpgaAdcTp1ParamRecord::ovfl_pending};

void int_enable(const int_kind &k, uint32_t base, unsigned slot, int ch)
{
    const uint16_t v = static_cast<uint16_t>(io_bits_set(rd(base, k.enable_reg), channel_bit(ch)));
    if (FpgaAdcTp1ParamRecord *r = record_of(slot))
        r->*k.enabled = static_cast<uint16_t>(r->*k.enabled | v);
    wr(base, k.enable_reg, v);
}

void int_disable(const int_kind &k, uint32_t base, unsigned slot, int ch)
{
    const uint16_t v = static_cast<uint16_t>(io_bits_clear(rd(base, k.enable_reg), channel_bit(ch)));
    if (FpgaAdcTp1ParamRecord *r = record_of(slot))
        r->*k.enabled = static_cast<uint16_t>(r->*k.enabled & v);
    wr(base, k.enable_reg, v);
}

void int_ack(const int_kind &k, uint32_t base, unsigned slot)
{
    FpgaAdcTp1ParamRecord *r = record_of(slot);
    if (r == nullptr)
        return;
    const uint16_t status = rd(base, k.status_reg);
    r->*k.pending = static_cast<uint16_t>(r->*k.pending | status);
    wr(base, k.status_reg, static_cast<uint16_t>(status | ~(r->*k.enabled)));
}

int int_pending(const int_kind &k, unsigned slot)
{
    FpgaAdcTp1ParamRecord *r = record_of(slot);
    if (r == nullptr || r->*k.pending == 0)
        return 0;
    const uint16_t p = r->*k.pending;
    int i = 0;
    while (!((p >> i) & 1u))
        ++i;
    r->*k.pending = static_cast<uint16_t>(p & ~(1u << i));
    return i + 1;
}

void int_read(const int_kind &k, uint32_t base, uint16_t *status)
{
    if (status != nullptr)
        *status = rd(base, k.status_reg);
}

}  // namespace

#define FPGA_ADC_TP1_INT_KIND(kind, K)                                                                            \
    void fpga_adc_tp1_##kind##_int_enable(uint32_t base, unsigned slot, int ch) { int_enable(K, base, slot, ch); }  \
    void fpga_adc_tp1_##kind##_int_disable(uint32_t base, unsigned slot, int ch) { int_disable(K, base, slot, ch); } \
    void fpga_adc_tp1_##kind##_int_ack(uint32_t base, unsigned slot) { int_ack(K, base, slot); }                    \
    int fpga_adc_tp1_##kind##_int_pending(uint32_t, unsigned slot) { return int_pending(K, slot); }                 \
    void fpga_adc_tp1_##kind##_int_read(uint32_t base, uint16_t *status) { int_read(K, base, status); }
FPGA_ADC_TP1_INT_KIND(burst_start, BURST_START)
FPGA_ADC_TP1_INT_KIND(data_ready, DATA_READY)
FPGA_ADC_TP1_INT_KIND(data_lost, DATA_LOST)
FPGA_ADC_TP1_INT_KIND(conv_trigger_ovfl, OVFL)
#undef FPGA_ADC_TP1_INT_KIND
