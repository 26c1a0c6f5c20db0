#include "frame/saturate.h"
#include "io/fpga_dio_tp1.h"

#include <cmath>
#include <cstring>

#include "io/fpga_tp1_hw.h"

uint16_t FpgaDioTp1InitDone[16];
FpgaDioTp1ParamRecord *FpgaDioTp1Params[16];

namespace {

// The driver's own copy of each slot's record: the caller's may be gone
// (on its stack) once init has returned.
FpgaDioTp1ParamRecord slot_records[16];

}  // namespace

using fpga_tp1::rd;
using fpga_tp1::wr;

namespace {

constexpr uint32_t REG_OUT_MODE = 0x408, REG_CHANNEL = 0x500, REG_INT_CONTROL = 0x800, REG_IN_ENABLE = 0x818,
                   REG_IN_STATUS = 0x840, REG_OUT_ENABLE = 0x858, REG_OUT_STATUS = 0x880, REG_DIGIN = 0xA00,
                   REG_DIGOUT = 0xA18, REG_OUT_STATE = 0xA30, REG_MEAS_CONFIG = 0xB00, REG_GEN_CONFIG = 0xC40,
                   REG_MEAS_RESULT = 0x1100, REG_GEN_VALUE = 0x1380;
constexpr double BASE_CLOCK = 20000000.0;
constexpr double MIN_PERIOD = 6.666666666666667e-06, MAX_FREQUENCY = 150000.0;
constexpr uint32_t FREQ_COUNT_MAX = 0x1FFFFF;
constexpr uint32_t LIMIT_WORDS[3] = {0x80000000u, 0x40000000u, 0};

int index_of(int port, int channel) { return 16 * port + channel - 17; }
uint32_t port_reg(uint32_t area, int port) { return area + 8u * uint32_t(port - 1); }
uint16_t port_mask(int port) { return port == 3 ? 0xFF : 0xFFFF; }
double clock_of(int range) { return BASE_CLOCK / std::ldexp(1.0, range - 1); }

FpgaDioTp1ParamRecord *record_of(unsigned slot) { return slot < 16 ? FpgaDioTp1Params[slot] : nullptr; }
bool initialised(unsigned slot) { return slot < 16 && FpgaDioTp1InitDone[slot] == 1 && FpgaDioTp1Params[slot]; }

// Channels of port p the record allows: min(count - 16 (p - 1), 16; 8 on port 3).
int channel_limit(const FpgaDioTp1ParamRecord *r, int port)
{
    const int left = (r ? r->channel_count : 40) - 16 * (port - 1);
    const int width = port == 3 ? 8 : 16;
    return left < width ? (left > 0 ? left : 0) : width;
}

// The block's address names the module it lies in: with another slot's
// record a set-up would claim channels in one record and write the other
// module's registers.
bool block_of(uint32_t base, unsigned slot) { return fpga_tp1::slot_of(base) == slot; }

// Not initialised (or a block of another slot), then port; the operation's
// own checks follow.
uint32_t common_checks(uint32_t base, unsigned slot, int port)
{
    const FpgaDioTp1ParamRecord *r = record_of(slot);
    uint32_t bits = initialised(slot) && block_of(base, slot) ? 0 : FPGA_DIO_ERR_NOT_INIT;
    if (port < 1 || port > (r ? r->port_count : 0) || port > 3)
        bits |= FPGA_DIO_ERR_PORT;
    return bits;
}

// The record and channel index of a run-time call: null when the slot was
// never set up, or the port or channel lies outside its record (nothing of
// the record or the block is reached through such a call).
FpgaDioTp1ParamRecord *channel_at(unsigned slot, int port, int channel, int &i)
{
    FpgaDioTp1ParamRecord *r = initialised(slot) ? record_of(slot) : nullptr;
    if (r == nullptr || port < 1 || port > 3 || port > r->port_count || channel < 1 ||
        channel > channel_limit(r, port))
        return nullptr;
    i = index_of(port, channel);
    return r;
}

FpgaDioTp1ParamRecord *port_at(unsigned slot, int port)
{
    FpgaDioTp1ParamRecord *r = initialised(slot) ? record_of(slot) : nullptr;
    return r != nullptr && port >= 1 && port <= 3 && port <= r->port_count ? r : nullptr;
}

// The digital ports' registers exist for ports 1 to 3 only.
bool port_ok(int port) { return port >= 1 && port <= 3; }

uint32_t range_check(int range) { return (range >= 1 && range <= 16) ? 0 : FPGA_DIO_ERR_RANGE; }
uint32_t bit_check(int v, uint32_t error) { return (v == 0 || v == 1) ? 0 : error; }

bool claim(uint16_t *functions, int i, uint16_t f)
{
    if (functions[i] == FPGA_DIO_FREE || functions[i] == f) {
        functions[i] = f;
        return true;
    }
    return false;
}

// Walks the mask's channels of the port, claiming each for `f` before `body`;
// a conflict stores the channel, stops the walk and gives 0x80. The refused
// channel's registers are not written: they belong to the function that holds
// it, which would otherwise be reprogrammed by a set-up reported as failed.
template <typename Body>
uint32_t each_channel(FpgaDioTp1ParamRecord *r, int port, uint16_t mask, int limit, bool input, uint16_t f,
                      uint16_t *conflict, Body body)
{
    for (int c = 1; c <= limit; ++c) {
        if (!((mask >> (c - 1)) & 1u))
            continue;
        const int i = index_of(port, c);
        const bool ok = claim(input ? r->in_function : r->out_function, i, f);
        if (!ok) {
            if (conflict != nullptr)  // no place for the channel: the bit alone tells
                *conflict = static_cast<uint16_t>(c);
            return FPGA_DIO_ERR_CONFLICT;
        }
        body(i);
    }
    return 0;
}

int walk_limit(int port) { return port == 3 ? 8 : 16; }

// Bits of a channel's configuration: the input functions own the measurement
// input bit, the output functions the rest. A channel holds one of each, so
// neither set-up may undo the other's.
constexpr uint16_t CH_MEASURE = 0x400, CH_OUTPUT = 0xFFFF & ~CH_MEASURE, CH_SWITCHES_GENERATED = 0x13;

void write_field(uint32_t base, uint32_t reg, uint32_t field, uint32_t value)
{
    wr(base, reg, static_cast<uint16_t>(io_field(rd(base, reg), field, value)));
}

void channel_field(uint32_t base, int i, uint16_t field, uint32_t value)
{
    write_field(base, REG_CHANNEL + 8u * uint32_t(i), field, value);
}

// Truncation toward zero into an unsigned 32-bit count; NaN and negatives give 0.
uint32_t count_of(double x) { return zk_saturate<uint32_t>(x); }

}  // namespace

void fpga_dio_tp1_forget()
{
    std::memset(FpgaDioTp1InitDone, 0, sizeof FpgaDioTp1InitDone);
    std::memset(FpgaDioTp1Params, 0, sizeof FpgaDioTp1Params);
}

uint32_t fpga_dio_tp1_init(uint32_t, unsigned slot, FpgaDioTp1ParamRecord *r)
{
    if (slot >= 16 || r == nullptr || FpgaDioTp1InitDone[slot] == 1)
        return 0;
    FpgaDioTp1ParamRecord &own = slot_records[slot];
    own = *r;
    FpgaDioTp1Params[slot] = &own;
    for (int i = 0; i < 40; ++i) {
        own.out_function[i] = own.in_function[i] = FPGA_DIO_FREE;
        own.out_mode[i] = own.in_mode[i] = 0;
        own.out_clock[i] = own.in_clock[i] = 1.0;
    }
    *r = own;  // the caller's record shows the state the init left
    FpgaDioTp1InitDone[slot] = 1;
    return 0;
}

uint32_t fpga_dio_tp1_multi_source_int_mode_set(uint32_t base, unsigned slot, int port, int channel, int kind,
                                                int mode)
{
    uint32_t bits = common_checks(base, slot, port);
    if (channel < 1 || channel > (port >= 1 && port <= 3 ? channel_limit(record_of(slot), port) : 0))
        bits |= FPGA_DIO_ERR_CHANNEL;
    if (bits)
        return bits;
    FpgaDioTp1ParamRecord *r = record_of(slot);
    const int i = index_of(port, channel);
    uint16_t control = rd(base, REG_INT_CONTROL);
    if (kind == 1) {
        r->in_int_mode[i] = static_cast<uint8_t>(mode & 3);
        control = static_cast<uint16_t>(io_bits_set(control, 0x4));
    } else {
        r->out_int_mode[i] = static_cast<uint8_t>(mode & 3);
        control = static_cast<uint16_t>(io_bits_set(control, 0x8));
    }
    wr(base, REG_INT_CONTROL, control);
    return 0;
}

uint32_t fpga_dio_tp1_digin_init(uint32_t base, unsigned slot, int port, uint16_t mask, uint16_t *conflict)
{
    if (uint32_t bits = common_checks(base, slot, port))
        return bits;
    FpgaDioTp1ParamRecord *r = record_of(slot);
    return each_channel(r, port, mask, channel_limit(r, port), true, FPGA_DIO_DIGIN, conflict, [](int) {});
}

uint16_t fpga_dio_tp1_digin_read(uint32_t base, int port, uint16_t mask)
{
    return port_ok(port) ? rd(base, port_reg(REG_DIGIN, port)) & mask : 0;
}

uint16_t fpga_dio_tp1_digin_read16(uint32_t base, int port)
{
    return port_ok(port) ? rd(base, port_reg(REG_DIGIN, port)) & port_mask(port) : 0;
}

uint32_t fpga_dio_tp1_pwm2d_init(uint32_t base, unsigned slot, int port, uint16_t mask, int range, int mode,
                                 uint16_t *conflict)
{
    if (uint32_t bits = common_checks(base, slot, port) | range_check(range) | bit_check(mode, FPGA_DIO_ERR_PWM_MODE))
        return bits;
    FpgaDioTp1ParamRecord *r = record_of(slot);
    return each_channel(r, port, mask, channel_limit(r, port), true, FPGA_DIO_PWM_IN, conflict, [&](int i) {
        wr(base, REG_MEAS_CONFIG + 8u * uint32_t(i), static_cast<uint16_t>((range - 1) | mode * 0x10));
        channel_field(base, i, CH_MEASURE, ~0u);
        r->in_mode[i] = static_cast<uint32_t>(mode);
        r->in_clock[i] = clock_of(range);
    });
}

uint32_t fpga_dio_tp1_f2d_init(uint32_t base, unsigned slot, int port, uint16_t mask, int range, uint16_t *conflict)
{
    if (uint32_t bits = common_checks(base, slot, port) | range_check(range))
        return bits;
    FpgaDioTp1ParamRecord *r = record_of(slot);
    return each_channel(r, port, mask, walk_limit(port), true, FPGA_DIO_FREQ_IN, conflict, [&](int i) {
        wr(base, REG_MEAS_CONFIG + 8u * uint32_t(i), static_cast<uint16_t>((range - 1) | 0x20));
        channel_field(base, i, CH_MEASURE, ~0u);
        r->in_clock[i] = clock_of(range);
    });
}

// Both phase counts 0 (nothing measured yet) give 0 Hz rather than a division by zero.
void fpga_dio_tp1_pwm2d_read(uint32_t base, unsigned slot, int port, int channel, double *frequency, double *duty)
{
    if (frequency == nullptr || duty == nullptr)  // refused as a channel outside the record, nothing written
        return;
    int i = 0;
    const FpgaDioTp1ParamRecord *r = channel_at(slot, port, channel, i);
    if (r == nullptr) {
        *frequency = 0.0;
        *duty = 0.0;
        return;
    }
    const uint32_t v = fpga_tp1::rd32_high_first(base, REG_MEAS_RESULT + 16u * uint32_t(i));
    const uint32_t low = v & 0xFFFF, high = v >> 16;
    if (low == 0xFFFF) {
        *frequency = 0.0;
        *duty = 0.0;
    } else if (high == 0xFFFF) {
        *frequency = 0.0;
        *duty = 1.0;
    } else if (high + low == 0) {
        *frequency = 0.0;
        *duty = 0.0;
    } else {
        *frequency = r->in_clock[i] / double(high + low);
        *duty = double(high) / double(high + low);
    }
}

double fpga_dio_tp1_f2d_read(uint32_t base, unsigned slot, int port, int channel)
{
    int i = 0;
    const FpgaDioTp1ParamRecord *r = channel_at(slot, port, channel, i);
    if (r == nullptr)
        return 0.0;
    const uint32_t n = fpga_tp1::rd32_high_first(base, REG_MEAS_RESULT + 16u * uint32_t(i)) & FREQ_COUNT_MAX;
    if (n == FREQ_COUNT_MAX || n == 0)  // overflow; 0: no period measured yet
        return 0.0;
    return r->in_clock[i] / double(n);
}

uint32_t fpga_dio_tp1_digout_mode_set(uint32_t base, unsigned slot, uint16_t mode)
{
    if (!initialised(slot) || !block_of(base, slot))
        return FPGA_DIO_ERR_NOT_INIT;
    wr(base, REG_OUT_MODE, mode);
    return 0;
}

uint32_t fpga_dio_tp1_digout_init(uint32_t base, unsigned slot, int port, uint16_t mask, int low_side, int high_side,
                                  uint16_t *conflict)
{
    if (uint32_t bits = common_checks(base, slot, port) | bit_check(low_side, FPGA_DIO_ERR_LSHS) |
                        bit_check(high_side, FPGA_DIO_ERR_LSHS))
        return bits;
    FpgaDioTp1ParamRecord *r = record_of(slot);
    return each_channel(r, port, mask, walk_limit(port), false, FPGA_DIO_DIGOUT, conflict, [&](int i) {
        channel_field(base, i, CH_OUTPUT, uint32_t(low_side | high_side * 2 | 0x08));
    });
}

void fpga_dio_tp1_digout_write(uint32_t base, int port, uint16_t mask, uint16_t value)
{
    if (!port_ok(port))
        return;
    zk_int_guard lock;
    write_field(base, port_reg(REG_DIGOUT, port), mask & port_mask(port), value);
}

void fpga_dio_tp1_digout_write16(uint32_t base, int port, uint16_t value)
{
    if (port_ok(port))
        wr(base, port_reg(REG_DIGOUT, port), value & port_mask(port));
}

namespace {

// Generation set-up shared by PWM and frequency: configuration, switches, clock.
void generation_setup(uint32_t base, FpgaDioTp1ParamRecord *r, int i, int low_side, int high_side, int range,
                      uint16_t config)
{
    wr(base, REG_GEN_CONFIG + 8u * uint32_t(i), config);
    channel_field(base, i, CH_SWITCHES_GENERATED, uint32_t(low_side | high_side * 2 | 0x10));
    r->out_clock[i] = clock_of(range);
}

uint32_t generation_checks(uint32_t base, unsigned slot, int port, int low_side, int high_side, int range)
{
    return common_checks(base, slot, port) | bit_check(low_side, FPGA_DIO_ERR_LSHS) |
           bit_check(high_side, FPGA_DIO_ERR_LSHS) | range_check(range);
}

}  // namespace

uint32_t fpga_dio_tp1_pwm_init(uint32_t base, unsigned slot, int port, uint16_t mask, int low_side, int high_side,
                               int range, int mode, uint16_t *conflict)
{
    if (uint32_t bits = generation_checks(base, slot, port, low_side, high_side, range) |
                        bit_check(mode, FPGA_DIO_ERR_PWM_MODE))
        return bits;
    FpgaDioTp1ParamRecord *r = record_of(slot);
    return each_channel(r, port, mask, walk_limit(port), false, FPGA_DIO_PWM_OUT, conflict, [&](int i) {
        generation_setup(base, r, i, low_side, high_side, range, static_cast<uint16_t>((range - 1) | mode * 0x10));
        r->out_mode[i] = static_cast<uint32_t>(mode);
    });
}

uint32_t fpga_dio_tp1_freq_init(uint32_t base, unsigned slot, int port, uint16_t mask, int low_side, int high_side,
                                int range, int limit, uint16_t *conflict)
{
    if (uint32_t bits = generation_checks(base, slot, port, low_side, high_side, range) |
                        ((limit >= 0 && limit <= 2) ? 0 : FPGA_DIO_ERR_LIMIT))
        return bits;
    FpgaDioTp1ParamRecord *r = record_of(slot);
    return each_channel(r, port, mask, walk_limit(port), false, FPGA_DIO_FREQ_OUT, conflict, [&](int i) {
        r->out_mode[i] = LIMIT_WORDS[limit];
        generation_setup(base, r, i, low_side, high_side, range, static_cast<uint16_t>((range - 1) | 0x20));
    });
}

void fpga_dio_tp1_pwm_update(uint32_t base, unsigned slot, int port, int channel, double period, double duty)
{
    int i = 0;
    const FpgaDioTp1ParamRecord *r = channel_at(slot, port, channel, i);
    if (r == nullptr)
        return;
    if (!(period >= MIN_PERIOD))  // also a period that is not a number
        period = MIN_PERIOD;
    if (!(duty >= 0.0))
        duty = 0.0;
    if (duty > 1.0)
        duty = 1.0;
    uint32_t p = count_of(period * r->out_clock[i] + 0.5);
    p = p < 2 ? 2 : (p > 0xFFFF ? 0xFFFF : p);
    const uint32_t h = count_of(p * duty + 0.5);
    const uint32_t value = h << 16 | (r->out_mode[i] == 1 ? p : p - h);
    fpga_tp1::wr32_high_first(base, REG_GEN_VALUE + 16u * uint32_t(i), value);
}

// A frequency of 0, below 0 or not a number takes the channel's limit behaviour.
void fpga_dio_tp1_freq_update(uint32_t base, unsigned slot, int port, int channel, double frequency)
{
    int i = 0;
    const FpgaDioTp1ParamRecord *r = channel_at(slot, port, channel, i);
    if (r == nullptr)
        return;
    const uint32_t reg = REG_GEN_VALUE + 16u * uint32_t(i);
    if (frequency > MAX_FREQUENCY)
        frequency = MAX_FREQUENCY;
    const uint32_t n = frequency > 0.0 ? count_of(r->out_clock[i] / frequency + 1.0) : FREQ_COUNT_MAX + 1;
    if (n <= FREQ_COUNT_MAX) {
        fpga_tp1::wr32_high_first(base, reg, (n < 2 ? 2 : n) & ~1u);
        return;
    }
    switch (r->out_mode[i]) {
    case 0x80000000u:
    case 0x40000000u: fpga_tp1::wr32_high_first(base, reg, r->out_mode[i]); break;
    case 0: {
        zk_int_guard lock;
        const bool high = (rd(base, port_reg(REG_OUT_STATE, port)) >> (channel - 1)) & 1u;
        fpga_tp1::wr32_high_first(base, reg, high ? 0x40000000u : 0x80000000u);
        break;
    }
    default: break;
    }
}

// ---- interrupts ----

namespace {

// A channel's 2-bit mode in its bank's enable register takes the stored
// mode: an enable after the mode changed gives that mode, not both ORed.
void int_enable(uint32_t bank, uint8_t mode, uint32_t base, int i)
{
    const unsigned shift = 2 * (i % 8);
    write_field(base, bank + 8u * uint32_t(i / 8), 3u << shift, uint32_t(mode) << shift);
}

void int_disable(uint32_t bank, uint32_t base, int i)
{
    write_field(base, bank + 8u * uint32_t(i / 8), 3u << (2 * (i % 8)), 0);
}

void int_ack(uint32_t status_area, uint16_t *pending, uint32_t base, int port)
{
    const uint32_t reg = port_reg(status_area, port);
    pending[port - 1] = static_cast<uint16_t>(pending[port - 1] | rd(base, reg));
    wr(base, reg, 0xFFFF);
}

// Lowest pending channel of the port; bits beyond the port's width are dropped.
int int_pending(uint16_t *pending, int port)
{
    uint16_t &p = pending[port - 1];
    p &= port_mask(port);
    if (p == 0)
        return 0;
    int b = 0;
    while (!((p >> b) & 1u))
        ++b;
    p = static_cast<uint16_t>(p & ~(1u << b));
    return b + 1;
}

}  // namespace

void fpga_dio_tp1_input_int_enable(uint32_t base, unsigned slot, int port, int channel)
{
    int i = 0;
    if (const FpgaDioTp1ParamRecord *r = channel_at(slot, port, channel, i))
        int_enable(REG_IN_ENABLE, r->in_int_mode[i], base, i);
}

void fpga_dio_tp1_output_int_enable(uint32_t base, unsigned slot, int port, int channel)
{
    int i = 0;
    if (const FpgaDioTp1ParamRecord *r = channel_at(slot, port, channel, i))
        int_enable(REG_OUT_ENABLE, r->out_int_mode[i], base, i);
}

void fpga_dio_tp1_input_int_disable(uint32_t base, unsigned slot, int port, int channel)
{
    int i = 0;
    if (channel_at(slot, port, channel, i))
        int_disable(REG_IN_ENABLE, base, i);
}

void fpga_dio_tp1_output_int_disable(uint32_t base, unsigned slot, int port, int channel)
{
    int i = 0;
    if (channel_at(slot, port, channel, i))
        int_disable(REG_OUT_ENABLE, base, i);
}

void fpga_dio_tp1_input_int_ack(uint32_t base, unsigned slot, int port)
{
    if (FpgaDioTp1ParamRecord *r = port_at(slot, port))
        int_ack(REG_IN_STATUS, r->in_pending, base, port);
}

void fpga_dio_tp1_output_int_ack(uint32_t base, unsigned slot, int port)
{
    if (FpgaDioTp1ParamRecord *r = port_at(slot, port))
        int_ack(REG_OUT_STATUS, r->out_pending, base, port);
}

int fpga_dio_tp1_input_int_pending(uint32_t, unsigned slot, int port)
{
    FpgaDioTp1ParamRecord *r = port_at(slot, port);
    return r ? int_pending(r->in_pending, port) : 0;
}

int fpga_dio_tp1_output_int_pending(uint32_t, unsigned slot, int port)
{
    FpgaDioTp1ParamRecord *r = port_at(slot, port);
    return r ? int_pending(r->out_pending, port) : 0;
}
