/*
 * Simulates an FPGA module behind a mapped register window: 16-bit registers in a sparse map, plus
 * behaviour for those that act when touched. Installing a model maps read() and write() with the
 * model as their context; both try the special registers first, then the ADC block, then the user
 * read buffers, and fall back to the plain map. Nothing runs in the background: configuration
 * steps, erase, autoboot and conversion times take effect when a register is accessed, by
 * comparison with the device clock. The functions at the end are the test's side, for setting
 * contents and faults and for looking at what was written.
 */
#include "platform/fpga_tp1_model.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "platform/cpu.h"
#include "platform/io.h"

namespace board {

namespace {

enum class flash_mode { read, status, id, erase_setup, unlock_setup, buf_setup, buf_count, buf_data };
enum class config_state { idle, reset, ready, config, done };

struct flash_device {
    flash_mode mode = flash_mode::read;
    unsigned amd_stage = 0;  // unlock cycles seen (AMD)
    bool erase_armed = false;
    // Set in place of an erase when the erase_never_done fault is on; the status then reads 0x0000
    // until to_read() clears it.
    bool erase_stuck = false;
    uint64_t busy_until = 0;  // device clock tick the running erase ends
    uint32_t buf_left = 0;
    std::vector<std::pair<uint32_t, uint16_t>> buffer;
    std::set<uint32_t> unlocked;  // Intel blocks (all locked at power-up)
};

struct read_buffer {
    uint32_t control;
    std::deque<uint16_t> halves;
    uint16_t count, status;
};

}  // namespace

struct fpga_tp1_model {
    uint32_t address = 0;
    std::unordered_map<uint32_t, uint16_t> regs;
    std::vector<fpga_tp1_write> writes;
    // start-up
    bool loaded = true, crc_error = false;
    unsigned running_after = 0, status_reads = 0;
    // piggy-back
    bool pb_unpowered = false, pb_repairable = true;
    std::vector<uint16_t> pb_writes;
    // autoboot
    unsigned autoboot_busy_reads = 2, autoboot_busy_left = 0;
    bool autoboot_stuck = false;
    double autoboot_time = 0.0;
    uint64_t autoboot_until = 0;  // device clock tick the running autoboot ends
    // configuration
    config_state cfg = config_state::idle;
    unsigned ready_reads = 2, reset_reads = 0;
    double mode_delay = 0.0;
    bool config_fails = false, pulse_armed = false;
    uint64_t reset_tick = 0;
    size_t words_at_mode = 0;
    std::vector<uint16_t> config_words;
    // user read buffers, keyed by data port
    std::map<uint32_t, read_buffer> read_buffers;
    // multi-I/O ADC block
    bool adc_on = false;
    fpga_adc_block adc;
    bool adc_acked = false;
    uint64_t adc_reset_tick = 0;
    uint16_t adc_source[16] = {};
    std::vector<uint16_t> adc_burst[16];
    uint16_t adc_burst_read[16] = {};
    uint64_t adc_ready_tick[16] = {};  // 0: no conversion on its way
    // flash
    fpga_flash_kind kind = fpga_flash_kind::intel;
    flash_device dev[2];
    // Keyed by even byte address. A missing word reads 0xFFFF, so erasing a block means dropping
    // its entries.
    std::unordered_map<uint32_t, uint16_t> flash;
    unsigned erases = 0;
    double erase_time = 0.0;
    bool flash_reset_armed = false;
    fpga_flash_faults faults;
};

namespace {

std::vector<std::unique_ptr<fpga_tp1_model>> &models()
{
    static std::vector<std::unique_ptr<fpga_tp1_model>> m;
    return m;
}

uint16_t reg(const fpga_tp1_model *m, uint32_t offset)
{
    auto it = m->regs.find(offset);
    return it == m->regs.end() ? 0 : it->second;
}

// A 32-bit value takes two 16-bit registers 8 bytes apart, low half first: 0x00150301 at offset o
// puts 0x0301 at o and 0x0015 at o + 8.
void set32(fpga_tp1_model *m, uint32_t offset, uint32_t v)
{
    m->regs[offset] = static_cast<uint16_t>(v);
    m->regs[offset + 8] = static_cast<uint16_t>(v >> 16);
}

// ---- flash ----

uint32_t flash_address(const fpga_tp1_model *m)
{
    return uint32_t{reg(m, FPGA_TP1_REG_FLASH_ADDR_HIGH)} << 16 | reg(m, FPGA_TP1_REG_FLASH_ADDR_LOW);
}

// Steps by one halfword and writes both address registers, so that a carry gets across: 0x0000FFFE
// becomes 0x00010000.
void flash_advance(fpga_tp1_model *m)
{
    uint32_t a = flash_address(m) + 2;
    m->regs[FPGA_TP1_REG_FLASH_ADDR_LOW] = static_cast<uint16_t>(a);
    m->regs[FPGA_TP1_REG_FLASH_ADDR_HIGH] = static_cast<uint16_t>(a >> 16);
}

flash_device &device_at(fpga_tp1_model *m, uint32_t a) { return m->dev[a >= FPGA_TP1_FLASH_AREA1 ? 1 : 0]; }
uint32_t block_of(uint32_t a) { return a & ~(FPGA_TP1_FLASH_BLOCK - 1); }

// AMD blocks need no unlocking; an Intel block is locked until intel_write() has entered it in
// unlocked. Erasing or programming a locked block changes nothing and sets no error bit.
bool writable(const fpga_tp1_model *m, const flash_device &d, uint32_t a)
{
    return m->kind == fpga_flash_kind::amd || d.unlocked.count(block_of(a)) != 0;
}

// The contents go at once and the erase time shows only in the status: a device put back into read
// mode before busy_until already gives 0xFFFF for the whole block.
void flash_erase(fpga_tp1_model *m, flash_device &d, uint32_t a)
{
    if (m->faults.erase_never_done) {
        d.erase_stuck = true;
        return;
    }
    if (!writable(m, d, a))
        return;
    ++m->erases;
    d.busy_until = board::device_clock() + uint64_t(m->erase_time * double(board::time_rate()));
    const uint32_t b = block_of(a);
    for (uint32_t w = b; w < b + FPGA_TP1_FLASH_BLOCK; w += 2)
        m->flash.erase(w);
}

void flash_program(fpga_tp1_model *m, flash_device &d)
{
    for (auto [a, v] : d.buffer) {
        if (!writable(m, d, a))
            continue;
        auto it = m->flash.find(a & ~1u);
        uint16_t old = it == m->flash.end() ? 0xFFFF : it->second;
        m->flash[a & ~1u] = static_cast<uint16_t>(old & v);  // programming only clears bits
    }
    d.buffer.clear();
    d.mode = flash_mode::status;
}

// Leaves the unlocked blocks, busy_until and the buffer as they are, so going back to read mode
// does not shorten a running erase.
void to_read(flash_device &d)
{
    d.mode = flash_mode::read;
    d.amd_stage = 0;
    d.erase_armed = false;
    d.erase_stuck = false;
}

// Buffer words shared by both command sets: true when the write was data.
bool buffer_write(fpga_tp1_model *m, flash_device &d, uint32_t a, uint16_t v)
{
    // The count is one less than the number of words: 15 announces 16. Once those are in, buf_left
    // is 0 and the function returns false, so the next write is taken as a command again; that is
    // how the confirm gets through.
    if (d.mode == flash_mode::buf_count || d.mode == flash_mode::buf_setup) {
        d.buf_left = uint32_t{v} + 1;
        d.buffer.clear();
        d.mode = flash_mode::buf_data;
        return true;
    }
    if (d.mode == flash_mode::buf_data && d.buf_left > 0) {
        d.buffer.emplace_back(a, v);
        --d.buf_left;
        flash_advance(m);
        return true;
    }
    return false;
}

void intel_write(fpga_tp1_model *m, flash_device &d, uint32_t a, uint16_t v)
{
    // Buffer words are taken out first, because a data word such as 0xFF or 0x70 would otherwise
    // run as a command.
    if (buffer_write(m, d, a, v))
        return;
    switch (v) {
    case 0xFF: to_read(d); break;
    case 0x70: d.mode = flash_mode::status; break;
    case 0x90: d.mode = flash_mode::id; break;
    case 0x20: d.mode = flash_mode::erase_setup; break;
    case 0x60: d.mode = flash_mode::unlock_setup; break;
    case 0xE8: d.mode = flash_mode::buf_setup; break;
    // The confirm acts on the mode left by the writes before it: 0x20 then 0xD0 erases, 0x60 then
    // 0xD0 unlocks, and after 0xE8, the count and all the data it programs the buffer. In other
    // modes it does nothing.
    case 0xD0:
        if (d.mode == flash_mode::erase_setup) {
            flash_erase(m, d, a);
            d.mode = flash_mode::status;
        } else if (d.mode == flash_mode::unlock_setup) {
            if (!m->faults.stays_locked)
                d.unlocked.insert(block_of(a));
            d.mode = flash_mode::status;
        } else if (d.mode == flash_mode::buf_data) {
            flash_program(m, d);
        }
        break;
    default: break;
    }
}

void amd_write(fpga_tp1_model *m, flash_device &d, uint32_t a, uint16_t v)
{
    if (buffer_write(m, d, a, v))
        return;
    // The unlock pair is 0xAA at 0xAAA, then 0x55 at 0x555, compared on the low 16 address bits.
    // An erase needs it twice: 0xAA, 0x55, 0x80, 0xAA, 0x55, then 0x30 at an address in the block.
    // erase_armed carries the 0x80 across the second pair.
    const uint32_t lower = a & 0xFFFF;
    if (v == 0xF0) {
        to_read(d);
    } else if (v == 0xAA && lower == 0xAAA) {
        d.amd_stage = 1;
    } else if (v == 0x55 && lower == 0x555 && d.amd_stage == 1) {
        d.amd_stage = 2;
    } else if (v == 0x70 && lower == 0xAAA) {
        d.mode = flash_mode::status;
    } else if (v == 0x29 && d.mode == flash_mode::buf_data) {
        flash_program(m, d);
    } else if (d.amd_stage == 2) {
        d.amd_stage = 0;
        if (v == 0x80) {
            d.erase_armed = true;
        } else if (v == 0x30 && d.erase_armed) {
            d.erase_armed = false;
            flash_erase(m, d, a);
            d.mode = flash_mode::status;
        } else if (v == 0x25) {
            d.mode = flash_mode::buf_count;
        }
    }
}

uint16_t flash_read(fpga_tp1_model *m)
{
    const uint32_t a = flash_address(m);
    flash_device &d = device_at(m, a);
    switch (d.mode) {
    case flash_mode::read: {
        auto it = m->flash.find(a & ~1u);
        uint16_t v = it == m->flash.end() ? 0xFFFF : it->second;
        // The flip is applied to the value read and not to the store, so every array read of that
        // address shows the same wrong bit while fpga_tp1_model_flash_word() still gives the
        // programmed word.
        if (m->faults.flip_at >= 0 && uint32_t(m->faults.flip_at) == (a & ~1u))
            v ^= 1u;
        flash_advance(m);
        return v;
    }
    // Identifier and status reads do not advance the address, so polling stays on the same block.
    // 0x0002 marks a locked one.
    case flash_mode::id:
        return d.unlocked.count(block_of(a)) ? 0x0000 : 0x0002;
    default:
        return (m->faults.never_ready || d.erase_stuck || !board::device_ready_since(d.busy_until)) ? 0x0000 : 0x0080;
    }
}

// ---- configuration ----

uint16_t selmap_status(fpga_tp1_model *m)
{
    uint16_t s = static_cast<uint16_t>((m->loaded ? 0 : 0x2) | (m->crc_error ? 0x1 : 0));
    // Once a reset pulse has been given, each further step is taken by a status read, so the
    // caller has to poll to get from reset to done. One read moves on by at most one state.
    switch (m->cfg) {
    case config_state::idle:
        // The counter is compared before it goes up: with running_after 2 the first two reads lack
        // 0x4 and the third has it. With ~0u it does not appear in this state.
        if (m->running_after != ~0u && m->status_reads++ >= m->running_after)
            s |= 0x4;
        return s;
    case config_state::reset:
        if (++m->reset_reads < m->ready_reads)
            return 0;
        m->cfg = config_state::ready;
        return 0x2A;
    case config_state::ready: {
        // Two configuration words and mode_delay seconds since the reset pulse are both needed. A
        // negative mode_delay holds the model in this state until another pulse.
        if (m->config_words.size() >= 2 && m->mode_delay >= 0 &&
            device_ready_since(device_tick_after(m->reset_tick, m->mode_delay))) {
            m->cfg = config_state::config;
            m->words_at_mode = m->config_words.size();
            return 0x2A | 0x10;
        }
        return 0x2A;
    }
    case config_state::config:
        // At least one word must arrive after the read that entered this state; words sent earlier
        // were counted in words_at_mode and do not finish the configuration.
        if (m->config_words.size() > m->words_at_mode && !m->config_fails) {
            m->cfg = config_state::done;
            m->loaded = true;
            return 0x4;
        }
        return 0x2A | 0x10;
    case config_state::done:
        return static_cast<uint16_t>(0x4 | (m->crc_error ? 0x1 : 0));
    }
    return s;
}

// ---- multi-I/O ADC block ----

constexpr uint32_t ADC_RESET = 0x018, ADC_EEPROM_ADDR = 0x188, ADC_EEPROM = 0x190, ADC_CONTROL = 0x280,
                   ADC_TRIGGER = 0x290, ADC_SELFTEST = 0x2A0, ADC_PAGE = 0x800;
constexpr uint32_t ADC_STATUS[4] = {0x310, 0x330, 0x360, 0x380};
constexpr uint32_t DIO_STATUS[6] = {0x840, 0x848, 0x850, 0x880, 0x888, 0x890};

bool in_adc(const fpga_tp1_model *m, uint32_t offset)
{
    return m->adc_on && offset >= FPGA_MIO_ADC && offset < FPGA_MIO_ADC + 0x1000;
}

uint16_t &adc_reg(fpga_tp1_model *m, uint32_t r) { return m->regs[FPGA_MIO_ADC + r]; }

// Channels count from 1. Channel 3 has its page at 0x800 + 2 * 0x80 = 0x900, so this sets bit 0 of
// word 0x938 and bit 2 of the second status register.
void adc_ready(fpga_tp1_model *m, unsigned c)
{
    adc_reg(m, ADC_PAGE + 0x80 * (c - 1) + 0x38) |= 1u;
    adc_reg(m, ADC_STATUS[1]) |= static_cast<uint16_t>(1u << (c - 1));
}

// Fills the burst at once and delays only the ready flags. The values count up from the channel's
// source, so order and gaps can be checked: source 100 and size 3 give 100, 101 and 102, and word
// 0x40 holds the last. A size of 0 counts as 1.
void adc_convert(fpga_tp1_model *m, unsigned c, double extra_seconds = 0.0)
{
    const uint32_t p = ADC_PAGE + 0x80 * (c - 1);
    uint16_t size = adc_reg(m, p + 0x20);
    if (size == 0)
        size = 1;
    auto &b = m->adc_burst[c - 1];
    b.clear();
    for (uint16_t k = 0; k < size; ++k)
        b.push_back(static_cast<uint16_t>(m->adc_source[c - 1] + k));
    m->adc_burst_read[c - 1] = 0;
    adc_reg(m, p + 0x40) = b.back();
    adc_reg(m, p + 0x28) = size;
    adc_reg(m, p + 0x30) = size;
    if (const double seconds = m->adc.conversion_seconds + extra_seconds; seconds > 0.0) {
        // The added tick makes up for the rounding down and keeps the value from being 0, which
        // would mean no conversion.
        m->adc_ready_tick[c - 1] = device_clock() + uint64_t(seconds * double(time_rate())) + 1;
        return;
    }
    adc_ready(m, c);
}

// A conversion on its way becomes ready once its time has come.
void adc_ripen(fpga_tp1_model *m, unsigned c)
{
    if (m->adc_ready_tick[c - 1] != 0 && device_clock() >= m->adc_ready_tick[c - 1]) {
        m->adc_ready_tick[c - 1] = 0;
        adc_ready(m, c);
    }
}

// Returns true when it has set out. On false, read() goes on to the plain register, so a branch
// can do its side effect and leave the value to the map.
bool adc_read(fpga_tp1_model *m, uint32_t r, uint16_t *out)
{
    // Reading changes state here: the first read after a reset write gives 0xAC4E and later ones
    // 0x4EAD.
    if (r == ADC_RESET) {
        if (m->adc.reset_dead)
            *out = 0;
        else if (!m->adc_acked)
            *out = (m->adc_acked = true, 0xAC4E);
        else
            *out = 0x4EAD;
        return true;
    }
    if (r == ADC_EEPROM) {
        *out = m->adc.eeprom_stuck ? 0x8000 : adc_reg(m, ADC_EEPROM);
        return true;
    }
    if (r == ADC_SELFTEST || r == ADC_SELFTEST + 8) {
        // error and defect flags show while the test runs; bit 0 once it is finished
        const bool done = device_ready_since(device_tick_after(m->adc_reset_tick, m->adc.selftest_seconds));
        const uint32_t bits = done ? m->adc.selftest_bits | 1u : m->adc.selftest_bits & ~1u;
        *out = static_cast<uint16_t>(r == ADC_SELFTEST ? bits : bits >> 16);
        return true;
    }
    if (r >= ADC_PAGE && r < ADC_PAGE + 16 * 0x80 && (r - ADC_PAGE) % 0x80 == 0x38) {
        adc_ripen(m, (r - ADC_PAGE) / 0x80 + 1);
        return false;  // the register itself
    }
    if (r >= ADC_PAGE && (r - ADC_PAGE) % 0x80 == 0x78) {
        // in_adc() holds r below 0x1000, so c stays within 1 to 16; r = 0x978 gives 0x178 / 0x80 +
        // 1 = 3. Each read moves on by one value, and past the end of the burst it gives 0.
        const unsigned c = (r - ADC_PAGE) / 0x80 + 1;
        const auto &b = m->adc_burst[c - 1];
        const uint16_t i = m->adc_burst_read[c - 1]++;
        *out = i < b.size() ? b[i] : 0;
        return true;
    }
    return false;
}

// Returns true when the write is used up; on false, write() goes on and stores the value in the
// register as well.
bool adc_write(fpga_tp1_model *m, uint32_t r, uint16_t v)
{
    if (r == ADC_RESET) {
        if (v & 1u) {
            m->adc_acked = false;
            m->adc_reset_tick = device_clock();
        }
        return true;
    }
    if (r == ADC_EEPROM) {
        if (v == 0 && !m->adc.eeprom_stuck)
            adc_reg(m, ADC_EEPROM) = adc_reg(m, ADC_EEPROM_ADDR) == 0x140 ? m->adc.range_word : 0;
        return true;
    }
    for (uint32_t st : ADC_STATUS)
        if (r == st) {
            adc_reg(m, r) = static_cast<uint16_t>(adc_reg(m, r) & ~v);  // write 1 to clear
            return true;
        }
    if (r == ADC_TRIGGER) {
        // Only channels enabled in the control register convert on a trigger; the immediate-read
        // requests further down do not check that.
        for (unsigned c = 1; c <= 16; ++c)
            if ((v >> (c - 1)) & 1u && (adc_reg(m, ADC_CONTROL) >> (c - 1)) & 1u)
                adc_convert(m, c);
        return false;
    }
    if (r == ADC_CONTROL) {
        // A channel started on its timer (source 2) converts once a period:
        // its burst is there the burst size times the period after the start.
        for (unsigned c = 1; c <= 16; ++c) {
            const uint32_t p = ADC_PAGE + 0x80 * (c - 1);
            // Compares v with the old register value, which works because write() stores v only
            // after this function has returned. A channel that was already on is not started
            // again.
            const bool started = !((adc_reg(m, ADC_CONTROL) >> (c - 1)) & 1u) && ((v >> (c - 1)) & 1u);
            if (started && ((adc_reg(m, p) >> 8) & 0xFu) == 2) {
                // The period is a 27-bit count of 10 ns steps: 100000 with a burst size of 4
                // delays the ready flags by 100000 * 1e-8 * 4 = 4 ms, on top of
                // conversion_seconds.
                const uint32_t ticks = (uint32_t(adc_reg(m, p + 0x18)) << 16 | adc_reg(m, p + 0x10)) & 0x7FFFFFFu;
                const uint16_t size = adc_reg(m, p + 0x20);
                adc_convert(m, c, double(ticks) * 1e-8 * double(size ? size : 1));
            }
        }
        return false;
    }
    if (r == ADC_CONTROL + 8) {  // immediate-read requests
        for (unsigned c = 1; c <= 16; ++c)
            if ((v >> (c - 1)) & 1u)
                adc_convert(m, c);
        return false;
    }
    // Sets where the next read of the channel's burst port starts, so a burst can be read again
    // from any position.
    if (r >= ADC_PAGE && (r - ADC_PAGE) % 0x80 == 0x70)
        m->adc_burst_read[(r - ADC_PAGE) / 0x80] = v;
    return false;
}

read_buffer *buffer_of_port(fpga_tp1_model *m, uint32_t offset)
{
    // Four offsets 8 bytes apart drain the same queue: for a port at 0x100 also 0x108, 0x110 and
    // 0x118. The break keeps the unsigned subtraction from wrapping below 0.
    for (uint32_t back : {0u, 8u, 16u, 24u}) {
        if (offset < back)
            break;
        auto it = m->read_buffers.find(offset - back);
        if (it != m->read_buffers.end())
            return &it->second;
    }
    return nullptr;
}

uint32_t read(void *ctx, uint32_t offset, unsigned)
{
    auto *m = static_cast<fpga_tp1_model *>(ctx);
    switch (offset) {
    case FPGA_TP1_REG_SELMAP_STATUS: return selmap_status(m);
    case FPGA_TP1_REG_PB_CTRL: return m->pb_unpowered ? uint16_t{FPGA_TP1_PB_NOT_POWERED} : reg(m, offset);
    case FPGA_TP1_REG_FLASH_DATA: return flash_read(m);
    case FPGA_TP1_REG_AUTOBOOT_STATUS:
        if (m->autoboot_stuck || !board::device_ready_since(m->autoboot_until))
            return 0x8000;
        // Busy reads are counted only once the time is up: with a count of 2, two more reads give
        // 0x8000 before 0x1000 shows.
        if (m->autoboot_busy_left > 0) {
            --m->autoboot_busy_left;
            m->autoboot_until = board::device_clock();  // ready from the next read
            return 0x8000;
        }
        return 0x1000;
    default: break;
    }
    if (uint16_t v; in_adc(m, offset) && adc_read(m, offset - FPGA_MIO_ADC, &v))
        return v;
    if (read_buffer *b = buffer_of_port(m, offset)) {
        if (b->halves.empty())
            return 0;
        uint16_t v = b->halves.front();
        b->halves.pop_front();
        return v;
    }
    return reg(m, offset);
}

void write(void *ctx, uint32_t offset, uint32_t value, unsigned)
{
    auto *m = static_cast<fpga_tp1_model *>(ctx);
    const auto v = static_cast<uint16_t>(value);
    // Logged before anything else, so the list also holds writes that are then swallowed. In the
    // switch below, break goes on towards storing the value in the plain register, and return does
    // not.
    m->writes.push_back({offset, v});
    switch (offset) {
    case FPGA_TP1_REG_CONFIG_CTRL:
        // The reset pulse is 0x20 followed by 0x80; without the first, 0x80 is merely stored. The
        // pulse drops the words collected so far, so a configuration has to be sent after it.
        if (v == 0x20) {
            m->pulse_armed = true;
        } else if (v == 0x80 && m->pulse_armed) {
            m->pulse_armed = false;
            m->cfg = config_state::reset;
            m->reset_reads = 0;
            m->reset_tick = device_clock();
            m->config_words.clear();
            m->loaded = false;
        }
        break;
    case FPGA_TP1_REG_CONFIG_DATA: m->config_words.push_back(v); return;
    case FPGA_TP1_REG_PB_CTRL: {
        m->pb_writes.push_back(v);
        // The five most recent writes must match in this order; whatever came before them does not
        // matter.
        static const std::vector<uint16_t> sequence = {1, 3, 1, 3, 2};
        if (m->pb_unpowered && m->pb_repairable && m->pb_writes.size() >= 5 &&
            std::equal(sequence.begin(), sequence.end(), m->pb_writes.end() - 5))
            m->pb_unpowered = false;
        break;
    }
    case FPGA_TP1_REG_AUTOBOOT_START:
        if (v == 1) {
            m->autoboot_busy_left = m->autoboot_busy_reads;
            m->autoboot_until = board::device_clock() + uint64_t(m->autoboot_time * double(board::time_rate()));
        }
        break;
    case FPGA_TP1_REG_SUBINT_FLAGS: m->regs[offset] = static_cast<uint16_t>(reg(m, offset) & ~v); return;
    case FPGA_TP1_REG_FLASH_CTRL:
        if (v == 4) {
            m->flash_reset_armed = true;
        } else if (v == 0 && m->flash_reset_armed) {
            m->flash_reset_armed = false;
            to_read(m->dev[0]);
            to_read(m->dev[1]);
        }
        break;
    case FPGA_TP1_REG_FLASH_DATA: {
        const uint32_t a = flash_address(m);
        flash_device &d = device_at(m, a);
        if (m->kind == fpga_flash_kind::amd)
            amd_write(m, d, a, v);
        else
            intel_write(m, d, a, v);
        return;
    }
    default: break;
    }
    if (in_adc(m, offset) && adc_write(m, offset - FPGA_MIO_ADC, v))
        return;
    for (uint32_t st : DIO_STATUS)
        if (offset == FPGA_MIO_DIO + st) {
            m->regs[offset] = static_cast<uint16_t>(reg(m, offset) & ~v);  // write 1 to clear
            return;
        }
    for (auto &[port, b] : m->read_buffers) {
        if (offset == b.control && v == 1) {  // request: latch count and status
            m->regs[b.control] = b.status;
            m->regs[b.control + 8] = b.count;
            return;
        }
        // Without this return, the second half of a 32-bit request would overwrite the count just
        // latched there.
        if (offset == b.control + 8)  // the request's high half
            return;
    }
    m->regs[offset] = v;
}

}  // namespace

fpga_tp1_model *fpga_tp1_model_install(uint32_t module_address)
{
    auto m = std::make_unique<fpga_tp1_model>();
    m->address = module_address;
    fpga_tp1_model *raw = m.get();
    models().push_back(std::move(m));
    fpga_tp1_model_set_ids(raw, 0x15, 0x03, 0x01, 0x15, 0x03);
    fpga_tp1_model_set_product(raw, FPGA_TP1_PRODUCT_DOUBLE);
    fpga_tp1_model_set_temperature(raw, 45.0);
    io_map(module_address, FPGA_TP1_WINDOW, io_device{"fpga_tp1", read, write, raw});
    return raw;
}

void fpga_tp1_model_remove_all()
{
    // The windows go before the models are freed, since each mapped device holds a raw pointer to
    // its model as context.
    for (auto &m : models())
        io_unmap(m->address);
    models().clear();
}

// name must not be null. At most 256 characters are taken and the rest is filled with zeros. Four
// characters share a word, the first one lowest, so "ABCD" gives 0x44434241; the words lie 16
// bytes apart because each takes two registers.
void fpga_tp1_model_set_application(fpga_tp1_model *m, const char *name, uint64_t id)
{
    char chars[256] = {};
    for (unsigned k = 0; k < 256 && name[k] != 0; ++k)
        chars[k] = name[k];
    for (unsigned i = 0; i < 64; ++i) {
        uint32_t w = 0;
        for (unsigned c = 0; c < 4; ++c)
            w |= uint32_t(uint8_t(chars[4 * i + c])) << (8 * c);
        set32(m, FPGA_TP1_REG_APPL_NAME + 16 * i, w);
    }
    set32(m, FPGA_TP1_REG_APPL_ID_HIGH, static_cast<uint32_t>(id >> 32));
    set32(m, FPGA_TP1_REG_APPL_ID_LOW, static_cast<uint32_t>(id));
}

void fpga_tp1_model_set_ids(fpga_tp1_model *m, uint32_t family, uint32_t revision, uint32_t sub, uint32_t pb_family,
                            uint32_t pb_revision)
{
    // Family 0x15, revision 3 and sub 1 give 0x00150301. The same sub also becomes the low byte of
    // the piggy-back revision register.
    set32(m, FPGA_TP1_REG_FW_ID, (family & 0x3FFF) << 16 | (revision & 0xFF) << 8 | (sub & 0xFF));
    m->regs[FPGA_TP1_REG_PB_ID] = static_cast<uint16_t>(pb_family & 0x3FFF);
    m->regs[FPGA_TP1_REG_PB_REV] = static_cast<uint16_t>((pb_revision & 0xFF) << 8 | (sub & 0xFF));
}

void fpga_tp1_model_set_product(fpga_tp1_model *m, uint16_t product_id) { m->regs[FPGA_TP1_REG_PRODUCT_ID] = product_id; }

void fpga_tp1_model_set_temperature(fpga_tp1_model *m, double celsius)
{
    // 45.0 gives 318.15 * 4096 / 503.975 = 2585.7, rounded to 2586 (0xA1A); shifted left by 4 and
    // with bit 0 set, the register holds 0xA1A1. The clamp below keeps the code within 12 bits.
    const double steps = std::nearbyint((celsius + 273.15) * 4096.0 / 503.975);
    const auto code = static_cast<uint32_t>(std::fmax(0.0, std::fmin(steps, 4095.0))) << 4;
    set32(m, FPGA_TP1_REG_TEMPERATURE, code | 1u);
}

void fpga_tp1_model_set_startup(fpga_tp1_model *m, bool loaded, bool crc_error, unsigned running_after)
{
    m->loaded = loaded;
    m->crc_error = crc_error;
    m->running_after = running_after;
    m->status_reads = 0;
    m->cfg = config_state::idle;
}

void fpga_tp1_model_set_test_error(fpga_tp1_model *m, bool on) { m->regs[FPGA_TP1_REG_TEST_STATUS] = on ? 1 : 0; }

void fpga_tp1_model_set_pb_unpowered(fpga_tp1_model *m, bool repairable)
{
    m->pb_unpowered = true;
    m->pb_repairable = repairable;
    // Forgets earlier writes, so the repair sequence has to be written in full after this call.
    m->pb_writes.clear();
}

void fpga_tp1_model_set_autoboot(fpga_tp1_model *m, unsigned busy_reads, bool stuck)
{
    m->autoboot_busy_reads = busy_reads;
    if (m->autoboot_stuck && !stuck)
        m->autoboot_until = std::max(m->autoboot_until, board::device_clock());  // ready from now at the earliest
    m->autoboot_stuck = stuck;
}

void fpga_tp1_model_set_configuration(fpga_tp1_model *m, unsigned ready_reads, double mode_delay, bool fails)
{
    m->ready_reads = ready_reads;
    m->mode_delay = mode_delay;
    m->config_fails = fails;
}

const std::vector<uint16_t> &fpga_tp1_model_config_words(const fpga_tp1_model *m) { return m->config_words; }

void fpga_tp1_model_raise(fpga_tp1_model *m, unsigned k)
{
    // k is taken modulo 8, so 9 raises bit 1. Flags already up stay up until a 1 is written to
    // them.
    m->regs[FPGA_TP1_REG_SUBINT_FLAGS] = static_cast<uint16_t>(reg(m, FPGA_TP1_REG_SUBINT_FLAGS) | (1u << (k & 7)));
}

void fpga_tp1_model_set_reg(fpga_tp1_model *m, uint32_t offset, uint16_t value) { m->regs[offset] = value; }
uint16_t fpga_tp1_model_reg(const fpga_tp1_model *m, uint32_t offset) { return reg(m, offset); }

void fpga_tp1_model_fill_read_buffer(fpga_tp1_model *m, uint32_t control, uint32_t port,
                                     const std::vector<uint16_t> &halves, uint16_t count, uint16_t status)
{
    // Replaces whatever was left at this port. count and status reach the registers only with a
    // request, and count is not checked against the number of halves.
    m->read_buffers[port] = read_buffer{control, std::deque<uint16_t>(halves.begin(), halves.end()), count, status};
}

const std::vector<fpga_tp1_write> &fpga_tp1_model_writes(const fpga_tp1_model *m) { return m->writes; }
void fpga_tp1_model_clear_writes(fpga_tp1_model *m) { m->writes.clear(); }

void fpga_tp1_model_set_adc(fpga_tp1_model *m, const fpga_adc_block &adc)
{
    m->adc_on = true;
    m->adc = adc;
    // Starts the self-test time anew; a later write of bit 0 to the reset register does so again.
    m->adc_reset_tick = device_clock();
}

void fpga_tp1_model_set_adc_source(fpga_tp1_model *m, unsigned channel, uint16_t raw)
{
    m->adc_source[(channel - 1) & 15] = raw;
}

void fpga_tp1_model_set_flash(fpga_tp1_model *m, fpga_flash_kind kind) { m->kind = kind; }

uint16_t fpga_tp1_model_flash_word(const fpga_tp1_model *m, uint32_t address)
{
    auto it = m->flash.find(address & ~1u);
    return it == m->flash.end() ? 0xFFFF : it->second;
}

unsigned fpga_tp1_model_flash_erases(const fpga_tp1_model *m) { return m->erases; }
void fpga_tp1_model_set_flash_faults(fpga_tp1_model *m, const fpga_flash_faults &f)
{
    if (m->faults.never_ready && !f.never_ready)
        for (flash_device &d : m->dev)
            d.busy_until = std::max(d.busy_until, board::device_clock());  // ready from now at the earliest
    // Copied last, because the test above needs the old faults to see that never_ready is being
    // lifted.
    m->faults = f;
}
void fpga_tp1_model_set_autoboot_time(fpga_tp1_model *m, double seconds) { m->autoboot_time = seconds; }
void fpga_tp1_model_set_flash_erase_time(fpga_tp1_model *m, double seconds) { m->erase_time = seconds; }

}  // namespace board
