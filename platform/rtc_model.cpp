/*
 * Answers register accesses for a clock, a serial PROM and an acceleration sensor out of three
 * file-wide states, which the public functions at the end read and change directly. Nothing runs
 * in the background: elapsed time and finished operations are worked out when someone asks, by
 * comparing the device clock with a stored tick. rtc_model_install must come first, as it fills
 * the states, derives the busy times from the clock rate and maps the handlers. Settings made
 * before it are lost.
 */
#include "platform/rtc_model.h"

#include <algorithm>
#include <deque>

#include "platform/cpu.h"
#include "platform/io.h"

namespace board {
namespace {

// The context pointer carries a register's base address, not an object; from_ctx turns it back, so
// base plus offset gives the absolute address the handlers compare.
void *as_ctx(uint32_t addr) { return reinterpret_cast<void *>(uintptr_t(addr)); }
uint32_t from_ctx(void *ctx) { return uint32_t(reinterpret_cast<uintptr_t>(ctx)); }

// ---- calendar (days since 1970-01-01 <-> civil date) ----
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, which puts the leap day at the end. For 2024-01-01 this gives
    // y 2023, era 5, yoe 23, doy 306 and doe 8706, so 5 * 146097 + 8706 - 719468 = 19723 days.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 first to make the era
    // round down and keep yoe within 0-399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t &y, unsigned &m, unsigned &d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    // Takes out the leap days gathered so far before dividing by 365; otherwise the last days of
    // long cycles would spill into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = int64_t(yoe) + era * 400 + (m <= 2);
}

// Keeps two digits only: 59 becomes 0x59, 123 becomes 0x23.
uint8_t to_bcd(unsigned v) { return uint8_t((v / 10 % 10) << 4 | v % 10); }
// Digits above 9 are not rejected: 0x1F gives 25.
unsigned from_bcd(uint8_t b) { return (b >> 4) * 10 + (b & 0xF); }

struct rtc_state {
    uint8_t reg[256] = {};
    unsigned writes[256] = {};
    uint8_t index = 0;
    int64_t base_centis = 0;  // clock time (hundredths since 1970) at base_tick
    uint64_t base_tick = 0;
    uint8_t day_of_week = 1, week = 1;
};

struct prom_state {
    uint8_t image[PROM_SIZE];
    uint16_t control = 0;     // last command (without the busy bit)
    uint8_t data_in = 0;      // byte written to the data register
    uint8_t data_out = 0;     // byte of the last completed read
    uint8_t pending = 0;      // byte of the read in progress
    bool read_pending = false;
    uint64_t busy_until = 0;
    uint64_t read_ticks = 0, write_ticks = 0;
    bool stuck = false;
    unsigned ignored = 0, reads = 0, writes = 0;
};

struct accel_state {
    uint8_t reg[64] = {};
    bool present = true;
    uint64_t access_ticks = 0;
    uint64_t ready_at = 0;
    uint32_t access = ACCEL_READY;  // register image without the ready bit's timing
    // reset_reads is the setting, reset_left what remains of it for the reset in progress.
    unsigned reset_reads = 3, reset_left = 0;
    std::deque<uint32_t> buffer;
    uint32_t current = ACCEL_NO_SAMPLE;
    unsigned buffer_resets = 0;
};

rtc_state r;
prom_state p;
accel_state a;

// ---- clock ----
int64_t centis_now()
{
    uint64_t rate = time_rate();
    uint64_t ticks = device_clock() - r.base_tick;
    // Whole hundredths since the clock was set. Measuring from base_tick each time keeps the
    // dropped remainder from adding up over calls, and the inner test avoids dividing by zero at
    // rates below 100.
    return r.base_centis + int64_t(ticks / (rate / 100 ? rate / 100 : 1));
}

rtc_model_time time_of(int64_t centis)
{
    // A day has 8640000 hundredths. The split expects a count that is not negative, which
    // set_clock ensures by placing years in 2000-2099.
    int64_t days = centis / 8640000;
    int64_t rest = centis % 8640000;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    rtc_model_time t{};
    t.sec100 = unsigned(rest % 100);
    t.sec = unsigned(rest / 100 % 60);
    t.min = unsigned(rest / 6000 % 60);
    t.hour = unsigned(rest / 360000);
    t.date = d;
    t.month = m;
    t.year = unsigned(y % 100);
    t.day_of_week = r.day_of_week;
    t.week = r.week;
    return t;
}

void set_clock(const rtc_model_time &t)
{
    // A month or date of 0, as in registers not yet written, counts as 1. The other fields are not
    // range-checked and simply carry: hour 25 lands at 01:00 the next day.
    int64_t days = days_from_civil(2000 + int64_t(t.year % 100), t.month ? t.month : 1, t.date ? t.date : 1);
    r.base_centis = days * 8640000 + int64_t(t.hour) * 360000 + int64_t(t.min) * 6000 + int64_t(t.sec) * 100 + t.sec100;
    r.base_tick = device_clock();
    r.day_of_week = uint8_t(t.day_of_week);
    r.week = uint8_t(t.week);
}

void latch_time()
{
    rtc_model_time t = time_of(centis_now());
    // The order here is the register order from 0x20 up, and commit_time relies on the same one.
    const unsigned f[9] = {t.sec100, t.sec, t.min, t.hour, t.date, t.month, t.year, t.day_of_week, t.week};
    for (unsigned i = 0; i < 9; i++)
        r.reg[RTC_REG_TIME + i] = to_bcd(f[i]);
}

void commit_time()
{
    // Takes all nine bytes as they stand, so fields not rewritten keep the value of the last latch
    // or write.
    uint8_t *b = &r.reg[RTC_REG_TIME];
    set_clock({from_bcd(b[0]), from_bcd(b[1]), from_bcd(b[2]), from_bcd(b[3]), from_bcd(b[4]), from_bcd(b[5]),
               from_bcd(b[6]), from_bcd(b[7]), from_bcd(b[8])});
}

uint32_t rtc_read(void *ctx, uint32_t off, unsigned)
{
    if (from_ctx(ctx) + off == RTC_INDEX)
        return r.index;
    // The index does not advance by itself, and the value returned is the stored byte of 0xF1, not
    // a part of the time.
    if (r.index == RTC_REG_LATCH)
        latch_time();
    return r.reg[r.index];
}

void rtc_write(void *ctx, uint32_t off, uint32_t v, unsigned)
{
    if (from_ctx(ctx) + off == RTC_INDEX) {
        r.index = uint8_t(v);
        return;
    }
    r.reg[r.index] = uint8_t(v);
    r.writes[r.index]++;
    // The value written to 0xF1 is stored and counted like any other but does not affect the time
    // set.
    if (r.index == RTC_REG_LATCH)
        commit_time();
}

// ---- PROM ----
bool prom_busy()
{
    if (p.stuck)
        return true;
    if (!device_ready_since(p.busy_until))
        return true;
    // A finished read is handed over here, on the first query after its time is up. Until then the
    // data register shows the byte of the read before it.
    if (p.read_pending) {
        p.data_out = p.pending;
        p.read_pending = false;
    }
    return false;
}

uint32_t prom_read(void *ctx, uint32_t off, unsigned)
{
    // Called for data reads too, so that software which waits without polling the control register
    // still gets the new byte.
    bool busy = prom_busy();
    if (from_ctx(ctx) + off == PROM_CONTROL)
        return (busy ? PROM_BUSY : 0u) | p.control;
    return p.data_out;
}

void prom_write(void *ctx, uint32_t off, uint32_t v, unsigned)
{
    // Accepted even while busy. A write already started is not disturbed, since its byte went into
    // the image at the start.
    if (from_ctx(ctx) + off == PROM_DATA) {
        p.data_in = uint8_t(v);
        return;
    }
    // Besides refusing the command, this call delivers a completed read before its pending byte
    // can be replaced.
    if (prom_busy()) {
        p.ignored++;
        return;
    }
    // Bit 13 and the busy bit are dropped: 0x60F4 reads back as 0x40F4. The address mask also
    // keeps the index inside the 8 KB image.
    p.control = uint16_t(v & (PROM_WRITE | PROM_ADDR_MASK));
    uint32_t addr = v & PROM_ADDR_MASK;
    if (v & PROM_WRITE) {
        // The image changes at once; only the busy time is delayed.
        p.image[addr] = p.data_in;
        p.writes++;
        p.busy_until = device_clock() + p.write_ticks;
    } else {
        p.pending = p.image[addr];
        p.read_pending = true;
        p.reads++;
        p.busy_until = device_clock() + p.read_ticks;
        prom_busy();  // no busy time: the byte is there at once
    }
}

// ---- acceleration sensor ----
bool accel_ready() { return a.present && device_ready_since(a.ready_at); }

void accel_reset_device()
{
    std::fill(std::begin(a.reg), std::end(a.reg), uint8_t(0));
    // With a setting of 0 the reset bit is clear from the start. The sample buffer and the current
    // sample survive a reset.
    a.reg[ACCEL_REG_RESET] = a.reset_reads ? uint8_t(ACCEL_RESET_BIT) : uint8_t(0);
    a.reset_left = a.reset_reads;
}

uint32_t accel_read(void *ctx, uint32_t off, unsigned)
{
    switch (from_ctx(ctx) + off) {
    case ACCEL_ACCESS: return (accel_ready() ? ACCEL_READY : 0u) | (a.access & ~ACCEL_READY);
    case ACCEL_BUF_STATUS: {
        size_t n = a.buffer.size();
        // A full buffer shows bit 9 with a count of 0, because 512 does not fit in the nine count
        // bits.
        return n >= ACCEL_BUFFER_SIZE ? 0x200u : uint32_t(n);
    }
    case ACCEL_BUF_DATA: {
        if (a.buffer.empty())
            return ACCEL_NO_SAMPLE;
        uint32_t v = a.buffer.front();
        a.buffer.pop_front();
        return v;
    }
    case ACCEL_CURRENT: return a.current;
    default: return 0xFFFFFFFFu;
    }
}

void accel_write(void *ctx, uint32_t off, uint32_t v, unsigned)
{
    switch (from_ctx(ctx) + off) {
    case ACCEL_ACCESS: {
        if (!a.present)
            return;
        // Six bits give 0-63, which fits the array; registers from 50 up ignore writes and read as
        // 0.
        unsigned reg = (v >> 16) & 0x3Fu;
        uint8_t data = 0;
        // The write request wins when both request bits are set.
        if (v & ACCEL_WRITE_REQ) {
            uint8_t val = uint8_t(v >> 8);
            if (reg == ACCEL_REG_RESET && (val & ACCEL_RESET_BIT))
                accel_reset_device();
            else if (reg < ACCEL_REGISTERS)
                a.reg[reg] = val;
            // A write returns no data, so the low byte keeps what the last access left there.
            data = uint8_t(a.access);
        } else if (v & ACCEL_READ_REQ) {
            if (reg < ACCEL_REGISTERS)
                data = a.reg[reg];
            // Counted after the byte was fetched, so this read still shows the bit. With a setting
            // of 3, three reads give 0x40 and the fourth gives 0.
            if (reg == ACCEL_REG_RESET && a.reset_left && --a.reset_left == 0)
                a.reg[ACCEL_REG_RESET] &= uint8_t(~ACCEL_RESET_BIT);
        } else {
            return;
        }
        // Reading register 43 during a reset with 0x402B0000 stores 0x402B0040; accel_read adds
        // bit 31 once the access time is over.
        a.access = (v & 0x7FFFFF00u) | data;
        a.ready_at = device_clock() + a.access_ticks;
        return;
    }
    case ACCEL_BUF_STATUS:
        if (v & 0x80000000u) {
            a.buffer.clear();
            a.buffer_resets++;
        }
        return;
    default: return;
    }
}

}  // namespace

void rtc_model_install()
{
    r = rtc_state{};
    set_clock({0, 0, 0, 0, 1, 1, 24, 1, 1});
    p = prom_state{};
    std::fill(std::begin(p.image), std::end(p.image), uint8_t(0xFF));
    // Must follow the 0xFF fill, as must the operation-time counter below, or the fill would
    // overwrite them.
    std::fill(p.image + PROM_NVRAM, p.image + PROM_SIZE, uint8_t(0));
    rtc_model_set_operation_time(0);
    // Whole ticks per microsecond: at 50 MHz this is 50, so a PROM read takes 1000 ticks. Below 1
    // MHz it is 0 and accesses finish at once.
    uint64_t us = time_rate() / 1000000;
    p.read_ticks = 20 * us;
    p.write_ticks = 200 * us;
    a = accel_state{};
    a.access_ticks = 20 * us;

    io_map(RTC_INDEX, 2, io_device{"real-time clock index", rtc_read, rtc_write, as_ctx(RTC_INDEX)});
    io_map(RTC_DATA, 2, io_device{"real-time clock data", rtc_read, rtc_write, as_ctx(RTC_DATA)});
    io_map(PROM_CONTROL, 2, io_device{"serial PROM control", prom_read, prom_write, as_ctx(PROM_CONTROL)});
    io_map(PROM_DATA, 2, io_device{"serial PROM data", prom_read, prom_write, as_ctx(PROM_DATA)});
    io_map(ACCEL_ACCESS, 16, io_device{"acceleration sensor", accel_read, accel_write, as_ctx(ACCEL_ACCESS)});
}

void rtc_model_remove()
{
    // Only the mappings go; the states stay readable until the next install.
    for (uint32_t base : {uint32_t(RTC_INDEX), uint32_t(RTC_DATA), uint32_t(PROM_CONTROL), uint32_t(PROM_DATA),
                          uint32_t(ACCEL_ACCESS)})
        io_unmap(base);
}

// Registers 0x20-0x28 keep their old bytes until the next latch.
void rtc_model_set_time(const rtc_model_time &t) { set_clock(t); }
rtc_model_time rtc_model_get_time() { return time_of(centis_now()); }
uint8_t rtc_model_reg(unsigned index) { return r.reg[index & 0xFF]; }
unsigned rtc_model_write_count(unsigned index) { return r.writes[index & 0xFF]; }

// Changes made through this pointer take effect at once, without busy time or counting. It stays
// valid across installs, which refill the same array.
uint8_t *rtc_model_prom() { return p.image; }
void rtc_model_set_operation_time(uint32_t value)
{
    for (unsigned i = 0; i < 4; i++)
        p.image[PROM_OPTIME + i] = uint8_t(value >> (8 * i));
}
void rtc_model_set_prom_busy_ticks(uint64_t read_ticks, uint64_t write_ticks)
{
    // Used by accesses started from now on; one in progress keeps its end time.
    p.read_ticks = read_ticks;
    p.write_ticks = write_ticks;
}
void rtc_model_set_prom_stuck(bool stuck) { p.stuck = stuck; }
unsigned rtc_model_prom_ignored() { return p.ignored; }
unsigned rtc_model_prom_reads() { return p.reads; }
unsigned rtc_model_prom_writes() { return p.writes; }

void rtc_model_accel_set_present(bool present) { a.present = present; }
void rtc_model_accel_set_access_ticks(uint64_t ticks) { a.access_ticks = ticks; }
void rtc_model_accel_set_reset_reads(unsigned reads) { a.reset_reads = reads; }
uint8_t rtc_model_accel_reg(unsigned reg) { return reg < 64 ? a.reg[reg] : 0; }
void rtc_model_accel_set_reg(unsigned reg, uint8_t value)
{
    // Stores the byte only: setting the reset bit of register 43 this way starts no reset.
    if (reg < 64)
        a.reg[reg] = value;
}
void rtc_model_accel_push(uint32_t sample)
{
    if (a.buffer.size() < ACCEL_BUFFER_SIZE)
        a.buffer.push_back(sample);
}
unsigned rtc_model_accel_buffered() { return unsigned(a.buffer.size()); }
void rtc_model_accel_set_current(uint32_t sample) { a.current = sample; }
unsigned rtc_model_accel_buffer_resets() { return a.buffer_resets; }

}  // namespace board
