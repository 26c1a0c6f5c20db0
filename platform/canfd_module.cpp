/*
 * Models the register window of a two-channel CAN FD module in software. Window accesses either
 * reach the registers directly, when the COMIF bit is set, or run a bus cycle that leaves the data
 * in a latch. Nothing runs in the background: canfd_module_sync works out from device_clock what
 * has fallen due since the last catch-up, and register accesses call it unless the record is
 * already current for this tick, which read_synced_at remembers. Received frames pass from the
 * source or an injection into a FIFO whose front is mirrored in a window image; committed transmit
 * frames queue until tx_sync writes them to the sink or loops them back.
 */
#include "platform/canfd_module.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "platform/cpu.h"
#include "platform/io.h"

namespace board {

// Looked up at each push, so a new depth applies from the next frame on; frames already queued
// above a lowered depth stay until they are released.
unsigned canfd_module_fifo_depth = 32;

namespace {

constexpr unsigned TX_DEPTH = 32;
// Byte addresses, formed as page << 16 | offset: pages 0 to 0x7F lie inside, page 0x80 is the
// first outside.
constexpr uint32_t IP_MEMORY_SIZE = 0x800000u;
constexpr uint64_t NS100_PER_S = 10000000u;

// Owns the modules by window address. Each state is a separate heap object, so the raw pointers
// given to io_map and to callers stay valid until canfd_module_remove erases the entry.
std::map<uint32_t, std::unique_ptr<canfd_module_state>> modules;

// Multiplies before dividing so that short times keep their precision: 200 us at 25,000,000 ticks
// a second gives 5000 ticks.
uint64_t ticks_from_us(uint64_t us) { return time_rate() * us / 1000000u; }

// The plain stored word, without any of the read or write effects of channel_read and
// channel_write. The mask drops bit 0 and everything above the channel's 8 KB, so any offset lands
// within words 0 to 4095.
uint16_t &reg(canfd_channel_model &c, uint32_t local) { return c.reg[(local & 0x1FFEu) / 2]; }
uint32_t reg32(canfd_channel_model &c, uint32_t local)
{
    // The low half sits at the lower offset, whatever the byte order of the host.
    return reg(c, local) | static_cast<uint32_t>(reg(c, local + 2)) << 16;
}
void set32(canfd_channel_model &c, uint32_t local, uint32_t v)
{
    reg(c, local) = static_cast<uint16_t>(v);
    reg(c, local + 2) = static_cast<uint16_t>(v >> 16);
}

unsigned fd_len(unsigned dlc, bool fdf)
{
    static const uint8_t len[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    dlc &= 0xF;
    // A classic frame may carry a DLC above 8 but still holds 8 bytes: DLC 9 means 12 bytes with
    // fdf and 8 without.
    return fdf ? len[dlc] : (dlc > 8 ? 8 : dlc);
}

unsigned dlc_of(unsigned len, bool fdf)
{
    if (!fdf)
        return len > 8 ? 8 : len;
    static const uint8_t len_of[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    // Picks the smallest DLC that holds len: 12 bytes give 9, and 13 bytes give 10, which stands
    // for 16.
    for (unsigned d = 0; d < 16; ++d)
        if (len_of[d] >= len)
            return d;
    return 15;
}

bool rx_enabled(canfd_channel_model &c)
{
    // Receiving needs the enable bit in 0x1800 and bit 15 in at least one of the two words 0x190E
    // and 0x1916. Without them a source frame is dropped and a loopback frame does not come back.
    return (reg(c, 0x1800) & 0x2) && ((reg(c, 0x190E) & 0x8000) || (reg(c, 0x1916) & 0x8000));
}

// Frame kind counted by the statistics: classic std/ext, FD std/ext.
void count_frame(canfd_channel_model &c, const canfd_module_frame &f)
{
    const bool ext = f.idword & (1u << 29);
    const bool fdf = f.ctl & 0x20;
    // Slots 4 to 7 are classic standard, classic extended, FD standard and FD extended, so an
    // extended FD frame lands in 4 + 2 + 1 = 7.
    c.stat_counts[4 + (fdf ? 2 : 0) + (ext ? 1 : 0)]++;
    // A fixed cost per frame plus its data bits: a standard frame of 8 bytes adds 47 + 64 = 111.
    // stats_sync turns the sum into the bus load.
    c.stat_bits += (ext ? 67 : 47) + 8u * fd_len(f.ctl & 0xF, fdf);
}

bool push_rx(canfd_channel_model &c, const canfd_module_frame &f)
{
    // A full FIFO refuses the newest frame and keeps the older ones; the refused frame shows up in
    // rx_lost but not in the statistics.
    if (c.rx.size() >= canfd_module_fifo_depth) {
        c.rx_lost++;
        return false;
    }
    c.rx.push_back(f);
    // Only a push into an empty FIFO changes the front. Otherwise the window words in the image
    // stay right and image_channel need not rebuild them.
    if (c.rx.size() == 1)
        c.rx_front_changed = true;
    count_frame(c, f);
    return true;
}

canfd_module_frame from_frame(const canfd_frame &f, uint64_t stamp)
{
    canfd_module_frame m;
    m.stamp = stamp;
    unsigned len = f.len > 64 ? 64 : f.len;
    // Packs the control word: DLC in bits 0 to 3, then remote, FD, bit rate switch and error state
    // from bit 4 up. An FD frame of 12 bytes with brs becomes 9 | 0x20 | 0x40 = 0x69.
    m.ctl = static_cast<uint16_t>(dlc_of(len, f.fdf) | (f.rtr ? 0x10 : 0) | (f.fdf ? 0x20 : 0) |
                                  (f.brs ? 0x40 : 0) | (f.esi ? 0x80 : 0));
    m.idword = (f.id & (f.ext ? 0x1FFFFFFFu : 0x7FFu)) | (f.ext ? 1u << 29 : 0);
    // A remote frame keeps its requested length in the DLC but brings no data.
    if (!f.rtr)
        std::memcpy(m.data, f.data, len);
    return m;
}

canfd_frame to_frame(const canfd_module_frame &m, unsigned channel)
{
    canfd_frame f;
    f.channel = static_cast<uint8_t>(channel);
    // Bit 0x80 is not turned into esi here: in a transmit control word it marks a timed frame, as
    // tx_sync uses it. The frame's t stays 0 because the sink is given the time separately.
    f.fdf = m.ctl & 0x20;
    f.rtr = m.ctl & 0x10;
    f.brs = m.ctl & 0x40;
    f.ext = m.idword & (1u << 29);
    f.id = m.idword & 0x1FFFFFFFu;
    f.len = static_cast<uint8_t>(fd_len(m.ctl & 0xF, f.fdf));
    std::memcpy(f.data, m.data, sizeof f.data);
    return f;
}

void stats_publish(canfd_channel_model &c, const uint16_t values[18])
{
    for (unsigned k = 0; k < 18; ++k)
        reg(c, 0x408 + 2 * k) = values[k];
    // The count rises by one per published set, after the 18 words at 0x408 to 0x42A are in place,
    // so a reader can tell a new set from the one it already has.
    set32(c, 0x404, reg32(c, 0x404) + 1);
}

uint64_t stat_period_ticks(canfd_channel_model &c)
{
    // The period at 0x400 counts cycles of the clock whose kHz value is at 0x230. With the default
    // 80000 kHz, a period of 80,000,000 is one second, that is time_rate() ticks. Zero in either
    // register switches the statistics off.
    const uint64_t period = reg32(c, 0x400);
    const uint64_t khz = reg32(c, 0x230);
    if (period == 0 || khz == 0)
        return 0;
    uint64_t t = period * time_rate() / (khz * 1000u);
    // A period shorter than a tick counts as one tick; with zero the loop in stats_sync would
    // never advance.
    return t ? t : 1;
}

void stats_sync(canfd_channel_model &c, uint64_t now)
{
    if (now < c.stat_next_tick || (reg(c, 0x400) | reg(c, 0x402)) == 0)
        return;  // nothing due or statistics off: spares the division on every access
    const uint64_t period = stat_period_ticks(c);
    if (period == 0)
        return;
    // Publishes one set for each period that has ended, including idle ones, and steps by whole
    // periods so that a late access does not shift the grid. Everything counted so far goes into
    // the first of these sets, which is why source_sync calls here before it adds a frame.
    while (now >= c.stat_next_tick) {
        uint16_t v[18];
        const double seconds = static_cast<double>(period) / static_cast<double>(time_rate());
        // Load relative to 500,000 bits a second, scaled to 16 bits: 250,000 bits in a one-second
        // period give 0.5, stored as 32767. A load of 1 or more is held at 65535.
        const double load = static_cast<double>(c.stat_bits) / (seconds * 500000.0);
        v[0] = static_cast<uint16_t>(load >= 1.0 ? 65535 : load * 65535.0);
        for (unsigned k = 1; k < 18; ++k)
            v[k] = static_cast<uint16_t>(c.stat_counts[k] > 0xFFFF ? 0xFFFF : c.stat_counts[k]);
        stats_publish(c, v);
        std::memset(c.stat_counts, 0, sizeof c.stat_counts);
        c.stat_bits = 0;
        c.stat_next_tick += period;
    }
}

void tx_sync(canfd_module_state *m, unsigned ch, uint64_t now)
{
    canfd_channel_model &c = m->ch[ch];
    // Sends strictly in queue order: a timed frame that is not yet due also holds back the untimed
    // ones behind it.
    while (!c.tx.empty()) {
        canfd_module_frame f = c.tx.front();
        const uint64_t count = canfd_module_counter(m, now);
        if ((f.ctl & 0x80) && f.stamp > count)
            break;  // timed frame, not yet due
        c.tx.pop_front();
        // The counter runs in units of 100 ns, so the division gives seconds for the log. A timed
        // frame is logged with the time of the catch-up that releases it.
        if (m->sink)
            canfd_sink_write(m->sink, static_cast<double>(count) / NS100_PER_S, to_frame(f, ch + 1));
        if (c.loopback && rx_enabled(c)) {
            f.stamp = count;
            // The looped-back copy loses the timed flag, whose bit means error state in a received
            // frame, and gains bit 8 and the channel's own_source in bits 12 to 15.
            f.ctl = static_cast<uint16_t>((f.ctl & 0x7F & ~0x80) | 0x100 | (c.own_source & 0xF) << 12);
            push_rx(c, f);
        } else {
            // Counted here only because push_rx, which counts the frames it accepts, was not
            // called.
            count_frame(c, f);
        }
    }
}

// Frames due from the source by `now`. The module is polled, never waits on
// the processor: frames come in when an access catches the module up, each
// with the stamp and statistics period of the moment it was due.
void source_sync(canfd_module_state *m, uint64_t now)
{
    // Plain reads of the image hold until the next source frame is due. With nothing to wait for
    // the limit is the largest tick; the loop lowers it when it stops at a future frame.
    m->plain_until = ~uint64_t{0};
    while (m->source_started && m->source_pending) {
        const uint64_t due = canfd_source_due(m->source_start_tick, m->source_t0, m->next_frame.t, time_rate());
        if (due > now) {
            m->plain_until = due;
            return;
        }
        canfd_channel_model &c = m->ch[m->next_frame.channel == 2 ? 1 : 0];
        if (rx_enabled(c)) {
            // Closes the periods that ended before this frame was due, so that it counts in the
            // period it belongs to even when one access brings in several periods' frames.
            stats_sync(c, due);
            // frames_in counts only what the FIFO took. A frame refused for lack of room adds to
            // rx_lost, one that met a disabled receiver to frames_dropped.
            if (push_rx(c, from_frame(m->next_frame, canfd_module_counter(m, due))))
                m->frames_in++;
        } else {
            m->frames_dropped++;
        }
        // One frame is held ahead in next_frame, since its time must be known before it can be
        // delivered. Once the source has no more, source_pending stays false until a new source is
        // set.
        m->source_pending = m->source.next && m->source.next(m->source.ctx, &m->next_frame);
    }
}

void switches_sync(canfd_module_state *m, uint64_t now)
{
    for (unsigned ch = 0; ch < 2; ++ch) {
        // With switch_never_confirms set the request stays pending, and the stored word never
        // follows the switch register.
        if (!m->switch_pending[ch] || m->switch_never_confirms || now < m->switch_confirm_at[ch])
            continue;
        m->switch_pending[ch] = false;
        const uint16_t sw = reg(m->ch[ch], 0xA4);
        const unsigned shift = ch ? 4 : 0;
        // Both channels share word 9: channel 1 in bits 0 and 1, channel 2 in bits 4 and 5. A
        // setting of 3 on channel 2 changes 0x0001 to 0x0031.
        uint16_t &w9 = m->fram[9];
        const uint16_t was = w9;
        w9 = static_cast<uint16_t>((w9 & ~(0x3u << shift)) | (sw & 0x3u) << shift);
        // Dated to the moment of confirmation rather than to this access, and only if the word
        // really changed; a later read command passes the date on through fram_data_since.
        if (w9 != was)
            m->fram_since[9] = m->switch_confirm_at[ch];
    }
}

void pll_sync(canfd_channel_model &c, uint64_t now)
{
    // pll_stuck keeps the busy flag up however much time passes.
    if (c.pll_busy && !c.pll_stuck && now >= c.pll_busy_until)
        c.pll_busy = false;
}

uint32_t pll_count(canfd_channel_model &c, uint64_t now)
{
    // A free-running count at pll_hz, derived from the ticks since the base and cut to 32 bits, so
    // it wraps around.
    return c.pll_count_base + static_cast<uint32_t>((now - c.pll_count_base_tick) * c.pll_hz / time_rate());
}

// ---- module registers ----

uint16_t global_read(canfd_module_state *m, uint32_t local)
{
    switch (local) {
    case 0x22:
        return m->trcv_type;
    case 0x30:
        if (m->fram_data_since != 0)
            device_answer_since(m->fram_data_since);
        return m->fram_data;
    case 0x32:
        return m->fram_addr;
    case 0x36:
        // A negative fram_busy_left means busy for good; otherwise the busy time must have passed
        // first.
        if (m->fram_busy_left < 0 || !device_ready_since(m->fram_busy_until))
            return 0x2000;
        // After that time a number of reads still see busy: with fram_busy_reads at 2, two more
        // reads return 0x2000 and the third returns the status.
        if (m->fram_busy_left > 0) {
            m->fram_busy_left--;
            m->fram_busy_until = device_clock();  // ready from the next read
            return 0x2000;
        }
        return m->fram_status;
    default:
        // Words 0 to 16 of the identification; other offsets below 0x40 that have no case read as
        // 0.
        return local < 0x22 ? m->idprom[local / 2] : 0;
    }
}

void global_write(canfd_module_state *m, uint32_t local, uint16_t v)
{
    switch (local) {
    case 0x32:
        m->fram_addr = v;
        break;
    case 0x34:
        if (v == 2) {
            // The word is fetched when the command is written, with the address wrapping at 64, so
            // a change to the memory during the busy time does not show in this read.
            m->fram_data = m->fram[m->fram_addr % 64];
            m->fram_data_since = m->fram_since[m->fram_addr % 64];
            m->fram_busy_left = m->fram_busy_reads;
            m->fram_busy_until = device_clock() + m->fram_busy_ticks;
        }
        break;
    default:
        break;
    }
}

// ---- window image ----

enum : uint32_t { RX_LEVEL_LOW = 0x1804, RX_LEVEL = 0x1806, RX_WIN = 0x1820, RX_WIN_END = 0x1870 };

inline void plain_set(uint64_t *bits, uint32_t k, bool on)
{
    // One bit per image index, 64 to a word: index 0x1806 is bit 6 of word 0x60.
    if (on)
        bits[k >> 6] |= uint64_t{1} << (k & 63);
    else
        bits[k >> 6] &= ~(uint64_t{1} << (k & 63));
}

// The receive level and window words of a channel, as reads return them (the
// model's reads take them from here too): one frame's words per change of the
// FIFO's front.
void image_channel(canfd_module_state *m, unsigned ch, bool on)
{
    canfd_channel_model &c = m->ch[ch];
    const uint32_t base = ch ? uint32_t{CANFD_CH2_BASE} : 0u;
    uint16_t *img = m->win_image + base;
    const bool empty = c.rx.empty();
    img[RX_LEVEL_LOW] = reg(c, RX_LEVEL_LOW);
    // An override of 0 or more replaces the true fill level; a negative one leaves it alone.
    img[RX_LEVEL] = static_cast<uint16_t>(c.rx_level_override >= 0 ? c.rx_level_override
                                          : empty                   ? 0
                                                                    : static_cast<int>(c.rx.size()));
    // A level read catches the module up: not plain while a timed frame
    // waits. Frames still to come from the source end the image's time
    // (plain_until).
    const bool level_on = on && c.tx.empty();
    const bool win_on = on;
    // Level state in bit 0, window state in bit 1. Comparing it with the last one set spares the
    // loop over the window's bits on the many calls that change nothing.
    const int8_t plain = static_cast<int8_t>(level_on | win_on << 1);
    if (c.plain != plain) {
        plain_set(m->win_plain, base + RX_LEVEL_LOW, level_on);
        plain_set(m->win_plain, base + RX_LEVEL, level_on);
        for (uint32_t k = RX_WIN; k < RX_WIN_END; k += 2)
            plain_set(m->win_plain, base + k, win_on);
        c.plain = plain;
    }
    if (!c.rx_front_changed)
        return;
    c.rx_front_changed = false;
    // An empty FIFO shows a window of zeros, so a released frame does not linger there.
    if (empty) {
        for (uint32_t k = RX_WIN; k < RX_WIN_END; k += 2)
            img[k] = 0;
        return;
    }
    const canfd_module_frame &f = c.rx.front();
    // The upper half of the stamp comes first, each half with its low word first:
    // 0x000123456789ABCD reads as 0x2345, 0x0001, 0xABCD, 0x6789.
    img[0x1820] = static_cast<uint16_t>(f.stamp >> 32);
    img[0x1822] = static_cast<uint16_t>(f.stamp >> 48);
    img[0x1824] = static_cast<uint16_t>(f.stamp);
    img[0x1826] = static_cast<uint16_t>(f.stamp >> 16);
    img[0x1828] = f.ctl;
    img[0x182A] = 0;
    img[0x182C] = static_cast<uint16_t>(f.idword);
    img[0x182E] = static_cast<uint16_t>(f.idword >> 16);
    // two data bytes per half, the first in the low byte (the odd image
    // words between are unused); eight bytes per load
    for (unsigned b = 0; b < 64; b += 8) {
        uint64_t w;  // bytes b..b+7, b in the low byte
        std::memcpy(&w, f.data + b, 8);
        if constexpr (std::endian::native == std::endian::big)
            w = __builtin_bswap64(w);
        // Data bytes 0x11, 0x22 at the start of the frame appear as 0x2211 at 0x1830.
        img[0x1830 + b] = static_cast<uint16_t>(w);
        img[0x1832 + b] = static_cast<uint16_t>(w >> 16);
        img[0x1834 + b] = static_cast<uint16_t>(w >> 32);
        img[0x1836 + b] = static_cast<uint16_t>(w >> 48);
    }
}

// Brings the image up to date with the record: after every access the model
// sees (a test may also have changed the record directly since).
void image_refresh(canfd_module_state *m)
{
    // Plain reads bypass canfd_module_reg_read, so they are allowed only with direct register
    // access and no on_read hook, which would otherwise miss them.
    const bool on = (m->csr & CANFD_CSR_COMIF) && !m->on_read;
    image_channel(m, 0, on);
    image_channel(m, 1, on);
}

// The same for the channel of a register offset alone.
void image_refresh_at(canfd_module_state *m, uint32_t offset)
{
    // Bit 13 of the offset selects the channel: 0x1806 belongs to the first, 0x3806 to the second.
    image_channel(m, offset >> 13 & 1, (m->csr & CANFD_CSR_COMIF) && !m->on_read);
}

uint16_t channel_read(canfd_module_state *m, unsigned ch, uint32_t local, uint64_t now)
{
    canfd_channel_model &c = m->ch[ch];
    switch (local) {
    case 0x92:
        if (c.pll_busy)
            return 1;
        device_answer_since(c.pll_busy_until);
        return 0;
    case 0x94:
        return static_cast<uint16_t>(pll_count(c, now));
    case 0x96:
        return static_cast<uint16_t>(pll_count(c, now) >> 16);
    case 0xAA:
        // A negative spi_busy_reads reports busy for ever; otherwise that many reads after a
        // transfer see 1 before the first 0.
        if (c.spi_busy_reads < 0)
            return 1;
        if (c.spi_busy_left > 0) {
            c.spi_busy_left--;
            return 1;
        }
        return 0;
    case 0x100: {
        uint16_t &ctl = reg(c, 0x100);
        // The reset bit clears itself by being read: with reset_reads at 3 two reads still show it
        // and the third returns it cleared. With 0 or 1 the first read clears it, and a negative
        // value keeps it set.
        if ((ctl & 0x8) && c.reset_reads >= 0) {
            if (c.reset_left <= 1)
                ctl &= static_cast<uint16_t>(~0x8u);
            else
                c.reset_left--;
        }
        return ctl;
    }
    case 0x138:
        // Reading the lowest word latches all 64 bits, and the other three words come from that
        // latch. A reader must therefore start at 0x138, or it gets the parts of an earlier time.
        c.ts_latch = canfd_module_counter(m, now);
        return static_cast<uint16_t>(c.ts_latch);
    case 0x13A:
        return static_cast<uint16_t>(c.ts_latch >> 16);
    case 0x13C:
        return static_cast<uint16_t>(c.ts_latch >> 32);
    case 0x13E:
        return static_cast<uint16_t>(c.ts_latch >> 48);
    case 0x1006:
        return static_cast<uint16_t>(c.tx_level_override >= 0 ? c.tx_level_override : static_cast<int>(c.tx.size()));
    default:
        break;
    }
    // the window image is current whenever a read reaches here
    if (local == RX_LEVEL || (local >= RX_WIN && local < RX_WIN_END))
        return m->win_image[(ch ? uint32_t{CANFD_CH2_BASE} : 0u) + local];
    return reg(c, local);
}

void commit_tx(canfd_module_state *m, unsigned ch)
{
    canfd_channel_model &c = m->ch[ch];
    canfd_module_frame f;
    // Takes the frame from the registers as they stand now, so everything must be written before
    // the commit bit. Bit 0x80 makes it a timed frame, due at the stamp.
    f.ctl = reg(c, 0x102A) & 0xFF;
    f.idword = reg32(c, 0x102C) & 0x3FFFFFFFu;
    // Unlike in the receive window, the lower half of the stamp comes first here.
    f.stamp = reg32(c, 0x1020) | static_cast<uint64_t>(reg32(c, 0x1024)) << 32;
    const unsigned len = (f.ctl & 0x10) ? 0 : fd_len(f.ctl & 0xF, f.ctl & 0x20);
    // Copies whole words, low byte first. An odd length takes one byte more than it needs: 5 bytes
    // copy indices 0 to 5, and the length from the DLC keeps the last one out of the log.
    for (unsigned b = 0; b < len; b += 2) {
        const uint16_t h = reg(c, 0x1030 + b);
        f.data[b] = static_cast<uint8_t>(h);
        f.data[b + 1] = static_cast<uint8_t>(h >> 8);
    }
    // A full queue loses the new frame and leaves the queued ones in order.
    if (c.tx.size() >= TX_DEPTH) {
        c.tx_lost++;
        return;
    }
    c.tx.push_back(f);
}

void channel_write(canfd_module_state *m, unsigned ch, uint32_t local, uint16_t v, uint64_t now)
{
    canfd_channel_model &c = m->ch[ch];
    switch (local) {
    case 0x92:
        if (v & 1) {
            // Keeps the words as they were at the start of programming, so later writes to 0x80 to
            // 0x90 do not alter what was programmed.
            for (unsigned k = 0; k < 4; ++k)
                c.pll_words[k] = reg32(c, 0x80 + 4 * k);
            c.pll_words[4] = reg(c, 0x90);
            c.pll_programs++;
            c.pll_busy = true;
            c.pll_busy_until = now + (c.pll_busy_ticks ? c.pll_busy_ticks : ticks_from_us(200));
            // The count so far must be taken before the base tick moves; the other way round the
            // ticks since the old base would be lost and the counter would jump back.
            c.pll_count_base = pll_count(c, now);
            c.pll_count_base_tick = now;
        }
        return;
    case 0xA4:
        reg(c, local) = v;
        m->switch_pending[ch] = true;
        // Confirmation comes 10 ms after the write unless switch_confirm_ticks sets another delay.
        // A second write before then starts the wait anew, and the value read at confirmation is
        // the latest one.
        m->switch_confirm_at[ch] = now + (m->switch_confirm_ticks ? m->switch_confirm_ticks : ticks_from_us(10000));
        return;
    case 0xAA:
        if (v & 1) {
            // The low byte goes out first and is kept; the reply replaces the high byte. Reading
            // register 1 just after a reset turns 0x0003 into 0x0403. Without a transceiver the
            // reply is 0xFF.
            const uint16_t w = reg(c, 0xAC);
            uint8_t reply = c.has_tja ? tja1145_model_transfer(&c.tja, w) : 0xFF;
            reg(c, 0xAC) = static_cast<uint16_t>((w & 0xFF) | reply << 8);
            c.spi_busy_left = c.spi_busy_reads;
        }
        return;
    case 0x100:
        reg(c, local) = v;
        if (v & 0x8)
            c.reset_left = c.reset_reads;
        return;
    case 0x400:
    case 0x402:
        reg(c, local) = v;
        // A write to either half of the period starts a fresh period and discards what was
        // counted, so the first set published covers only traffic after the change.
        c.stat_next_tick = now + stat_period_ticks(c);
        std::memset(c.stat_counts, 0, sizeof c.stat_counts);
        c.stat_bits = 0;
        return;
    case 0x800:
        // Each of the 16 groups with bit 0 set raises its odd bit in the 32-bit word at 0x810:
        // group 3, at 0x900, raises bit 7. The command itself is not stored.
        if (v & 1) {
            for (unsigned g = 0; g < 16; ++g)
                if (reg(c, 0x840 + 64 * g) & 1)
                    set32(c, 0x810, reg32(c, 0x810) | 1u << (2 * g + 1));
        }
        return;
    case 0x810:
    case 0x812:
        reg(c, local) &= static_cast<uint16_t>(~v);  // write 1 to clear
        return;
    case 0x1006:
    case 0x1806:
        return;  // levels are read only
    case 0x1070:
        if (v & 0x8000)
            commit_tx(m, ch);
        return;
    case 0x1800:
        reg(c, local) = v;
        // The first receive enable on either channel starts the source's clock; enabling again, or
        // enabling the other channel, does not restart it.
        if ((v & 0x2) && !m->source_started) {
            m->source_started = true;
            m->source_start_tick = now;
        }
        return;
    case 0x1870:
        // Reading the window leaves the frame in place; this write releases it and brings the next
        // one to the front. On an empty FIFO it does nothing.
        if ((v & 1) && !c.rx.empty()) {
            c.rx.pop_front();
            c.rx_front_changed = true;
        }
        return;
    default:
        reg(c, local) = v;
        return;
    }
}

// ---- IP memory space ----

uint16_t mem_peek(canfd_module_state *m, uint32_t a)
{
    // Looks at registers through the peek, so fetching the old value for a partial write neither
    // latches a counter nor uses up a busy read.
    if (a < 0x10000u)
        return canfd_module_peek(m, a);
    if (!m->ip_memory)
        return 0;
    // High byte at the even address. Before the first store there is no memory and all of it reads
    // as 0, as the zeroed allocation in mem_store would.
    return static_cast<uint16_t>(m->ip_memory[a & ~1u] << 8 | m->ip_memory[a | 1u]);
}

void mem_store(canfd_module_state *m, uint32_t a, uint16_t v)
{
    if (a < 0x10000u) {
        canfd_module_reg_write(m, a, v);
        return;
    }
    // Allocated on the first store only, since the 8 MB are rarely of use to a run that touches
    // registers alone; canfd_module_remove frees it.
    if (!m->ip_memory)
        m->ip_memory = static_cast<uint8_t *>(std::calloc(IP_MEMORY_SIZE, 1));
    m->ip_memory[a & ~1u] = static_cast<uint8_t>(v >> 8);
    m->ip_memory[a | 1u] = static_cast<uint8_t>(v);
}

uint16_t merge_lanes(uint16_t csr, uint16_t old, uint16_t v)
{
    // With the even lane set only the high byte is replaced, with the odd lane only the low one:
    // old 0x1234 and new 0xABCD give 0xAB34 or 0x12CD. If both bits are set the even lane decides.
    if (csr & CANFD_CSR_LANE_EVEN)
        return static_cast<uint16_t>((old & 0x00FF) | (v & 0xFF00));
    if (csr & CANFD_CSR_LANE_ODD)
        return static_cast<uint16_t>((old & 0xFF00) | (v & 0x00FF));
    return v;
}

// One IP bus cycle: false when the carrier reports an error (no data moves).
bool cycle_begin(canfd_module_state *m)
{
    m->cycles++;
    // Clears the outcome of the previous cycle, so the status bits describe the latest one.
    m->csr &= static_cast<uint16_t>(~(CANFD_CSR_DONE | CANFD_CSR_ERR2 | CANFD_CSR_ERR3));
    // A positive carrier_error_cycles fails that many cycles and then lets them through; a
    // negative one never counts down and fails them all.
    if (m->carrier_error_cycles != 0 && (m->carrier_error == 2 || m->carrier_error == 3)) {
        if (m->carrier_error_cycles > 0)
            m->carrier_error_cycles--;
        m->csr |= m->carrier_error == 2 ? CANFD_CSR_ERR2 : CANFD_CSR_ERR3;
        // A failed cycle still reports done beside its error bit, unless the carrier is dead; then
        // done never comes, neither here nor from cycle_end.
        if (!m->carrier_dead)
            m->csr |= CANFD_CSR_DONE;
        return false;
    }
    return true;
}

void cycle_end(canfd_module_state *m)
{
    if (!m->carrier_dead)
        m->csr |= CANFD_CSR_DONE;
}

uint16_t *space_word(canfd_module_state *m, uint32_t idx)
{
    // The index counts bytes and the arrays hold 16-bit words, hence the halving; nullptr means
    // the index belongs to none of the three spaces.
    if (idx >= CANFD_IDX_IO && idx < CANFD_IDX_IO + 128)
        return &m->io_space[(idx - CANFD_IDX_IO) / 2];
    if (idx >= CANFD_IDX_ID && idx < CANFD_IDX_ID + 64)
        return &m->idprom[(idx - CANFD_IDX_ID) / 2];
    if (idx >= CANFD_IDX_INT && idx < CANFD_IDX_INT + 4)
        return &m->int_space[(idx - CANFD_IDX_INT) / 2];
    return nullptr;
}

uint32_t window_read(void *ctx, uint32_t off, unsigned)
{
    auto *m = static_cast<canfd_module_state *>(ctx);
    // Each index occupies four bytes of the window, so byte offset 0x6018 is index 0x1806.
    const uint32_t idx = off / 4;
    switch (idx) {
    case CANFD_IDX_CSR:
        return m->csr;
    case CANFD_IDX_LATCH:
        return m->latch;
    case CANFD_IDX_PAGE:
        return m->page;
    default:
        break;
    }
    if (idx < 0x10000u) {
        if (m->csr & CANFD_CSR_COMIF)
            return canfd_module_reg_read(m, idx);
        // Without COMIF the read itself returns 0xFFFF; the data goes to the latch, to be fetched
        // from CANFD_IDX_LATCH. After a carrier error the latch keeps its old value.
        if (cycle_begin(m)) {
            // The page supplies the upper address bits: page 2 with index 0x1235 addresses
            // 0x21234.
            const uint32_t a = static_cast<uint32_t>(m->page) << 16 | (idx & 0xFFFEu);
            if (a < IP_MEMORY_SIZE)
                m->latch = a < 0x10000u ? canfd_module_reg_read(m, a) : mem_peek(m, a);
            cycle_end(m);
        }
        return 0xFFFF;
    }
    // These spaces are reached through a bus cycle and the latch even when COMIF is set.
    if (uint16_t *w = space_word(m, idx & ~1u)) {
        if (cycle_begin(m)) {
            m->latch = *w;
            cycle_end(m);
        }
        return 0xFFFF;
    }
    return 0xFFFF;
}

void window_write(void *ctx, uint32_t off, uint32_t value, unsigned)
{
    auto *m = static_cast<canfd_module_state *>(ctx);
    const uint32_t idx = off / 4;
    const uint16_t v = static_cast<uint16_t>(value);
    switch (idx) {
    case CANFD_IDX_CSR: {
        const uint16_t status = CANFD_CSR_DONE | CANFD_CSR_ERR2 | CANFD_CSR_ERR3;
        // The done and error bits belong to the bus cycles: a write keeps their present state and
        // changes the rest.
        m->csr = static_cast<uint16_t>((v & ~status) | (m->csr & status));
        // COMIF may just have changed, and with it whether plain reads of the image are allowed.
        image_refresh(m);
        return;
    }
    case CANFD_IDX_PAGE:
        m->page = v;
        return;
    case CANFD_IDX_LATCH:
        return;
    default:
        break;
    }
    if (idx < 0x10000u) {
        if (m->csr & CANFD_CSR_COMIF) {
            canfd_module_reg_write(m, idx, v);
            return;
        }
        if (cycle_begin(m)) {
            const uint32_t a = static_cast<uint32_t>(m->page) << 16 | (idx & 0xFFFEu);
            if (a < IP_MEMORY_SIZE)
                mem_store(m, a, merge_lanes(m->csr, mem_peek(m, a), v));
            cycle_end(m);
        }
        return;
    }
    if (uint16_t *w = space_word(m, idx & ~1u)) {
        if (cycle_begin(m)) {
            *w = merge_lanes(m->csr, *w, v);
            cycle_end(m);
        }
    }
}

void inventory_defaults(canfd_channel_model &c)
{
    set32(c, 0x200, 0x00010000u);  // inventory format
    set32(c, 0x210, 250000);        // lowest data-phase rate the FPGA supports
    set32(c, 0x218, 0x4002u);       // CAN FD (bit 14), silent mode (bit 1)
    set32(c, 0x228, 16);            // error frame generators
    set32(c, 0x230, 80000);         // statistics/core clock, kHz
    set32(c, 0x234, 160000);        // highest CAN clock, kHz
    reg(c, 0x12E) = 0x0002;
}

}  // namespace

// ---- TJA1145 ----

void tja1145_model_reset(tja1145_model *t, uint8_t device_id)
{
    std::memset(t->reg, 0, sizeof t->reg);
    t->reg[0x7E] = device_id;
    t->reg[0x01] = 4;     // standby
    t->reg[0x61] = 0x10;  // power-on event
    t->reg[0x03] = 0x20;
    t->spi_fail = false;
    t->transfers = 0;
}

uint8_t tja1145_model_transfer(tja1145_model *t, uint16_t word)
{
    t->transfers++;
    const uint8_t first = static_cast<uint8_t>(word);
    const uint8_t data = static_cast<uint8_t>(word >> 8);
    // The first byte holds the register address in bits 1 to 7 and the read flag in bit 0: 0x03
    // reads register 1, 0x02 writes it.
    const unsigned addr = first >> 1;
    // A failed transfer is counted, answers 0 and changes no register.
    if (t->spi_fail)
        return 0;
    if (first & 1)
        return t->reg[addr];
    switch (addr) {
    case 0x03:
    case 0x22:
    case 0x60:
    case 0x7E:
        break;  // read only
    case 0x61:
    case 0x63:
    case 0x64:
        t->reg[addr] &= static_cast<uint8_t>(~data);  // write 1 to clear
        break;
    case 0x01:
        t->reg[addr] = data & 0x7;
        // the transmitter follows the mode: active in normal mode only
        t->reg[0x22] = static_cast<uint8_t>((t->reg[addr] == 7) ? 0x80 : 0x00);
        break;
    default:
        t->reg[addr] = data;
        break;
    }
    return 0;
}

void tja1145_model_wake(tja1145_model *t, bool force)
{
    // Unless forced, a wake-up counts only when bit 0 of register 0x23 enables it.
    if (!force && !(t->reg[0x23] & 1))
        return;
    t->reg[0x63] |= 1;
    // Sleep (1) turns into standby (4); in any other mode only the event is recorded.
    if (t->reg[0x01] == 1)
        t->reg[0x01] = 4;
}

// ---- module ----

canfd_module_state *canfd_module_install(uint32_t module_address)
{
    // Replaces a module already at this address; pointers to the old state are invalid from here
    // on.
    canfd_module_remove(module_address);
    auto m = std::make_unique<canfd_module_state>();
    m->address = module_address;
    canfd_module_set_idprom(m.get(), 8615, 1, 0, 0);
    for (canfd_channel_model &c : m->ch) {
        inventory_defaults(c);
        tja1145_model_reset(&c.tja);
    }
    canfd_module_state *p = m.get();
    modules[module_address] = std::move(m);
    // The image and its plain bits must be current before io_map lets accesses use them.
    image_refresh(p);
    io_device dev{"CAN FD module", window_read, window_write, p};
    dev.image = p->win_image;
    dev.plain = p->win_plain;
    dev.image_words = sizeof p->win_image / sizeof p->win_image[0];
    dev.plain_until = &p->plain_until;
    io_map(module_address, CANFD_WINDOW_SPAN, dev);
    return p;
}

void canfd_module_remove(uint32_t module_address)
{
    auto it = modules.find(module_address);
    if (it == modules.end())
        return;
    std::free(it->second->ip_memory);
    // Unmapped before the erase, because the mapping points into the state that the erase
    // destroys.
    io_unmap(module_address);
    modules.erase(it);
}

canfd_module_state *canfd_module_at(uint32_t module_address)
{
    auto it = modules.find(module_address);
    return it == modules.end() ? nullptr : it->second.get();
}

void canfd_module_set_idprom(canfd_module_state *m, uint16_t model, unsigned major, unsigned minor, unsigned sub,
                             unsigned kind1, unsigned kind2, bool ipa_layout)
{
    std::memset(m->idprom, 0, sizeof m->idprom);
    if (ipa_layout) {
        m->idprom[0] = 0x4900 | 0x5A;  // the low bytes carry nothing of the identification
        m->idprom[1] = 0x5000 | 0x12;
        m->idprom[2] = 0x4100 | 0x07;
    } else {
        m->idprom[0] = 0x5649;
        m->idprom[1] = 0x5441;
        m->idprom[2] = 0x3420;
    }
    m->idprom[4] = 1;  // manufacturer
    m->idprom[5] = model;
    // Major and minor revision take four bits each: 1 and 2 give 0x0112.
    m->idprom[6] = static_cast<uint16_t>(0x0100 | (major & 0xF) << 4 | (minor & 0xF));
    m->idprom[15] = static_cast<uint16_t>(sub & 0xFF);
    // Word 17 is seen only through the ID space: register offset 0x22 returns trcv_type instead,
    // which keeps four bits of each kind rather than two.
    m->idprom[17] = static_cast<uint16_t>((kind1 & 0x3) | (kind2 & 0x3) << 8);
    m->trcv_type = static_cast<uint16_t>((kind1 & 0xF) | (kind2 & 0xF) << 8);
}

uint64_t canfd_module_counter(const canfd_module_state *m, uint64_t tick)
{
    const uint64_t rate = time_rate() ? time_rate() : 1;
    // Whole seconds and the remainder are converted apart, because tick * 10,000,000 would
    // overflow 64 bits after about 20 hours at 25 MHz. At that rate tick 37,500,000 gives
    // 10,000,000 + 5,000,000, or 1.5 s.
    return m->ts_offset + tick / rate * NS100_PER_S + tick % rate * NS100_PER_S / rate;
}

void canfd_module_sync(canfd_module_state *m)
{
    // One time serves all the steps. The source runs before the final stats_sync, since closing
    // the periods up to now first would move its earlier frames into a later period; the image
    // comes last because the steps before it change the FIFOs.
    const uint64_t now = device_clock();
    switches_sync(m, now);
    for (unsigned ch = 0; ch < 2; ++ch) {
        pll_sync(m->ch[ch], now);
        tx_sync(m, ch, now);
    }
    source_sync(m, now);
    for (canfd_channel_model &c : m->ch)
        stats_sync(c, now);
    image_refresh(m);
}

bool canfd_module_inject(canfd_module_state *m, unsigned channel, const canfd_frame &f, uint64_t stamp)
{
    canfd_channel_model &c = m->ch[channel == 2 ? 1 : 0];
    // Forces a full catch-up at the next register access even if the clock has not moved. The
    // frame enters whether or not the receiver is enabled; a stamp of 0 means the present counter
    // value.
    m->read_synced_at = ~uint64_t{0};
    const bool taken = push_rx(c, from_frame(f, stamp ? stamp : canfd_module_counter(m, device_clock())));
    image_refresh(m);
    return taken;
}

void canfd_module_set_source(canfd_module_state *m, canfd_source src)
{
    m->read_synced_at = ~uint64_t{0};
    m->source = src;
    // The first frame is fetched at once, as its time is the zero point for all later ones. If the
    // receiver was enabled before, the source starts now; otherwise the write to 0x1800 starts it.
    m->source_pending = src.next && src.next(src.ctx, &m->next_frame);
    m->source_t0 = m->source_pending ? m->next_frame.t : 0.0;
    if (m->source_started)
        m->source_start_tick = device_clock();
    canfd_module_sync(m);
}

// Only the pointer is kept, so the sink must outlive its use here; with nullptr, sent frames are
// not logged.
void canfd_module_set_sink(canfd_module_state *m, canfd_sink *sink) { m->sink = sink; }

void canfd_module_publish_stats(canfd_module_state *m, unsigned channel, const uint16_t values[18])
{
    m->read_synced_at = ~uint64_t{0};
    stats_publish(m->ch[channel == 2 ? 1 : 0], values);
}

uint16_t canfd_module_reg_read(canfd_module_state *m, uint32_t offset)
{
    // Lets the hook read registers itself without being called again. The flag is shared by all
    // modules, so reads of another module from within a hook do not call that one's hook either.
    static bool in_hook = false;
    if (m->on_read && !in_hook) {
        in_hook = true;
        m->on_read(m, offset);
        in_hook = false;
        m->read_synced_at = ~uint64_t{0};  // the hook may have changed anything
    }
    // A window read is dozens of register reads at one tick: catching up once
    // is enough until something changes.
    const uint64_t now = device_clock();
    if (now != m->read_synced_at) {
        canfd_module_sync(m);
        m->read_synced_at = now;
    } else {
        image_refresh_at(m, offset);  // the receive words are read from it; a test may have changed the record
    }
    if (offset >= 0x4000u)
        return 0;
    const uint32_t local = offset & 0x1FFEu;
    // The mask has removed the channel bit, so the module's own registers appear in both halves:
    // 0x0022 and 0x2022 read the same word.
    if (local < 0x40)
        return global_read(m, local);
    return channel_read(m, offset >> 13 & 1, local, now);
}

void canfd_module_reg_write(canfd_module_state *m, uint32_t offset, uint16_t value)
{
    const uint64_t now = device_clock();
    // The hook runs before the value takes effect and so finds the state as it was before the
    // write.
    if (m->on_write) {
        m->on_write(m, offset, value);
        m->read_synced_at = ~uint64_t{0};
    }
    // caught up before the write (unless nothing changed at this tick) ...
    if (now != m->read_synced_at)
        canfd_module_sync(m);
    if (offset >= 0x4000u)
        return;
    const uint32_t local = offset & 0x1FFEu;
    if (local < 0x40)
        global_write(m, local, value);
    else
        channel_write(m, offset >> 13 & 1, local, value, now);
    // ... and after it, for what the write set going (a commit, a start);
    // releasing a received frame sets nothing going
    if (local == 0x1870)
        image_refresh_at(m, offset);
    else
        canfd_module_sync(m);
    // The record now stands at this tick, so further accesses within it can skip the catch-up.
    m->read_synced_at = now;
}

uint16_t canfd_module_peek(const canfd_module_state *m, uint32_t offset)
{
    if (offset >= 0x4000u)
        return 0;
    const uint32_t local = offset & 0x1FFEu;
    if (local < 0x22)
        return m->idprom[local / 2];
    if (local == 0x22)
        return m->trcv_type;
    // The stored word as it is: no catch-up, no latching and no self-clearing bits. The receive
    // level and window are therefore not those of the FIFO, which live in the image.
    return m->ch[offset >> 13 & 1].reg[local / 2];
}

void canfd_module_poke(canfd_module_state *m, uint32_t offset, uint16_t value)
{
    m->read_synced_at = ~uint64_t{0};
    if (offset >= 0x4000u)
        return;
    // Stores without the effects of a register write: a commit bit sends nothing, and
    // write-1-to-clear words simply take the value.
    m->ch[offset >> 13 & 1].reg[(offset & 0x1FFEu) / 2] = value;
    image_refresh(m);
}

}  // namespace board
