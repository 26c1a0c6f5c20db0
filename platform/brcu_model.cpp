/*
 * Plays the processor of an extension unit that shares a dual-port memory with the master. Master
 * writes arrive in on_write(), which picks a reaction by address and by the current mode; answers
 * go back through wr(), at once or from a delayed event. In normal mode the order is restart,
 * ready words, pattern exchange, then rings, and the ring areas are ignored between a restart and
 * the end of that exchange. The programming modes instead take flash blocks through mailbox words.
 * What the unit observed collects in brcu_seen for the test to inspect.
 */
#include "platform/brcu_model.h"

#include <memory>

#include "platform/brcu_words.h"
#include "platform/cpu.h"

namespace board {

struct brcu_model {
    uint32_t address = 0;
    dpm_model *dpm = nullptr;
    brcu_unit_cfg cfg;
    brcu_seen seen;
    // Working copies of the version sets. The handshake may lower them, and a restart does not
    // bring the configured values back.
    uint16_t set1[6] = {};
    uint16_t set2[6] = {};
    bool master_pattern = false;  // the master's pattern is showing
    // Previous word written to the reset control address; on_write() needs it to recognise the
    // two-step start.
    uint16_t last_reset = 0;
    enum { NORMAL, BOOT_FIRMWARE, LOADER } mode = NORMAL;
    bool app_pending = false;  // restarted after a burn: the new application starts
    bool rings_live = true;    // from a restart to the end of the handshake the areas hold patterns
    bool stalled = false;      // takes no ring words (a unit that fell behind)
    // The unit's own ring positions: read indices for the master's two rings, write indices for
    // its own two.
    uint16_t mcmd_r = 0, merr_r = 0, scmd_w = 0, serr_w = 0;
    // Ids of pending events, 0 for none. Each handler zeroes its id first, so a fired event is not
    // cancelled later.
    int ready_event = 0, connect_event = 0, init_event = 0;
};

namespace {

using namespace brcu;

// Byte offsets in the dual-port memory: four rings, then the read index of each ring.
enum : uint32_t {
    MCMD = 0x000,
    SCMD = 0x200,
    MERR = 0x400,
    SERR = 0x480,
    MCMD_R = 0x500,
    SCMD_R = 0x502,
    MERR_R = 0x504,
    SERR_R = 0x506,
};

std::vector<std::unique_ptr<brcu_model>> &models()
{
    static std::vector<std::unique_ptr<brcu_model>> all;
    return all;
}

uint16_t rd(const brcu_model *m, uint32_t a) { return dpm_peer_read(m->dpm, a); }
void wr(brcu_model *m, uint32_t a, uint16_t v) { dpm_peer_write(m->dpm, a, v); }

// Remainder that is never negative, which the ring arithmetic needs because % keeps the sign in
// C++: mod(-1, 8) is 7.
uint16_t mod(int32_t x, uint32_t n) { return static_cast<uint16_t>(((x % int32_t(n)) + int32_t(n)) % int32_t(n)); }

int later(double seconds, event_fn fn, brcu_model *m)
{
    return event_after(static_cast<uint64_t>(seconds * static_cast<double>(time_rate())), fn, m);
}

void show_ready(void *ctx)
{
    auto *m = static_cast<brcu_model *>(ctx);
    m->ready_event = 0;
    if (m->cfg.alive)
        wr(m, UNIT_READY, READY_CODE);
}

void show_connection(void *ctx)
{
    auto *m = static_cast<brcu_model *>(ctx);
    m->connect_event = 0;
    wr(m, CONNECTION, 1);
}

void answer_init(void *ctx)
{
    auto *m = static_cast<brcu_model *>(ctx);
    m->init_event = 0;
    wr(m, INIT_STATUS, m->cfg.init_answer);
}

void arm_ready(brcu_model *m)
{
    // A restart during the delay must drop the older event, or the ready code would show too
    // early.
    if (m->ready_event)
        event_cancel(m->ready_event);
    m->ready_event = 0;
    if (m->cfg.ready_delay <= 0.0)
        show_ready(m);
    else
        m->ready_event = later(m->cfg.ready_delay, show_ready, m);
}

// Fills the 32 words after the 8-word pattern: set 1 in words 0-5, set 2 in 6-11, firmware in
// 12-16 and user firmware in 24-26. The rest stay 0.
void write_block(brcu_model *m)
{
    uint16_t b[32] = {};
    for (unsigned k = 0; k < 6; ++k) {
        b[k] = m->set1[k];
        b[6 + k] = m->set2[k];
    }
    for (unsigned k = 0; k < 5; ++k)
        b[12 + k] = m->cfg.fw[k];
    for (unsigned k = 0; k < 3; ++k)
        b[24 + k] = m->cfg.user_fw[k];
    for (unsigned k = 0; k < 32; ++k)
        wr(m, SLAVE_AREA + 2 * (8 + k), b[k]);
}

// Compares the first word, then the second; the other four do not count. 1.12 is lower than 1.14,
// while equal versions are not lower.
bool lower(const uint16_t *a, const uint16_t *b) { return a[0] < b[0] || (a[0] == b[0] && a[1] < b[1]); }

void on_master_pattern(brcu_model *m)
{
    uint16_t p[8];
    bool zero = true, expected = true;
    for (unsigned k = 0; k < 8; ++k) {
        p[k] = rd(m, MASTER_AREA + 2 * k);
        zero = zero && p[k] == 0;
        expected = expected && p[k] == MASTER_PATTERN[k];
    }
    if (expected) {
        m->master_pattern = true;
        m->seen.master_pattern_ok = true;
        // The block is read when the pattern's last word arrives, so the master has to write its
        // block before completing the pattern.
        for (unsigned k = 0; k < 19; ++k)
            m->seen.master_block[k] = rd(m, MASTER_AREA + 2 * (8 + k));
        const uint16_t *mb = m->seen.master_block;
        if (m->cfg.lowers) {
            if (lower(mb, m->set1))
                for (unsigned k = 0; k < 6; ++k)
                    m->set1[k] = mb[k];
            // Skipped when both sides have 0 in the first word of set 2. A master offering all
            // zeros against a non-zero set counts as lower and clears the unit's set.
            if ((mb[6] != 0 || m->set2[0] != 0) && lower(mb + 6, m->set2))
                for (unsigned k = 0; k < 6; ++k)
                    m->set2[k] = mb[6 + k];
            // Shows the block again so that the master can read the versions just agreed.
            write_block(m);
        }
        return;
    }
    // A zeroed pattern counts only after the right one was seen, so a master clearing memory
    // beforehand does not end the handshake.
    if (zero && m->master_pattern) {
        m->master_pattern = false;
        if (m->cfg.clears_pattern) {
            for (unsigned k = 0; k < 8; ++k)
                wr(m, SLAVE_AREA + 2 * k, 0);
            m->seen.synchronised = true;
            // The handshake is over: the unit sets its rings up in the same memory.
            for (uint32_t a = MCMD; a <= SERR_R; a += 2)
                wr(m, a, 0);
            // The indices must return to 0 together with the memory, as a zero word is what marks
            // an empty ring slot.
            m->mcmd_r = m->merr_r = m->scmd_w = m->serr_w = 0;
            m->rings_live = true;
        }
    }
}

// The list is complete when a walk from its start ends on the end marker
// just written.
void on_init_end(brcu_model *m, uint32_t at)
{
    std::vector<std::vector<uint16_t>> cmds;
    uint32_t p = INIT_CMDS;
    // Each entry is a code, a count n and n words, so the next one starts 2 * (n + 2) bytes on.
    // With n = 2 the list can end at offset 8; a 0xFFFF written at offset 6 is data, because the
    // walk steps from 0 to 8 and misses it. A marker at the very start is a complete, empty list.
    while (p < at) {
        const uint16_t n = rd(m, p + 2);
        std::vector<uint16_t> c{rd(m, p)};
        for (unsigned k = 0; k < n; ++k)
            c.push_back(rd(m, p + 4 + 2 * k));
        cmds.push_back(std::move(c));
        p += 2u * (n + 2u);
    }
    if (p != at)
        return;  // the marker was a data word
    m->seen.init_cmds = std::move(cmds);
    if (m->init_event)
        event_cancel(m->init_event);
    m->init_event = 0;
    if (m->cfg.init_delay <= 0.0)
        answer_init(m);
    else
        m->init_event = later(m->cfg.init_delay, answer_init, m);
}

// Moves waiting words from a master ring into the record until it meets a zero, publishing the
// read index after each word so the master sees the space come free.
void take_ring(brcu_model *m, uint32_t base, uint32_t ridx_addr, uint16_t *r, uint16_t len, std::vector<uint16_t> &to)
{
    // Taken words are not zeroed here, so the limit of one lap stops a ring without any zero from
    // being read forever.
    for (unsigned guard = 0; guard < len; ++guard) {
        const uint16_t w = rd(m, base + 2u * *r);
        if (w == 0)
            return;
        to.push_back(w);
        *r = static_cast<uint16_t>((*r + 1u) % len);
        wr(m, ridx_addr, *r);
    }
}

void restart(brcu_model *m)
{
    m->seen.restarts++;
    m->master_pattern = false;
    m->rings_live = false;
    m->mcmd_r = m->merr_r = m->scmd_w = m->serr_w = 0;
    for (uint32_t a = MCMD_R; a <= SERR_R; a += 2)
        wr(m, a, 0);
    // Must come before arm_ready(), which writes the ready code at once when the delay is 0; the
    // other order would wipe it.
    wr(m, UNIT_READY, 0);
    arm_ready(m);
}

// A block the programming firmware takes from the DPM into its flash.
void take_block(brcu_model *m, uint16_t counter)
{
    const uint32_t address = uint32_t(rd(m, MB_ADDR_HIGH)) << 16 | rd(m, MB_ADDR_LOW);
    const uint32_t length = uint32_t(rd(m, MB_LEN_HIGH)) << 16 | rd(m, MB_LEN_LOW);
    const uint32_t from = m->mode == brcu_model::LOADER ? BFW_BLOCKS : APPL_BLOCKS;
    // Recorded before the error check, so a refused block appears in the list as well.
    m->seen.blocks.push_back({address, length, counter});
    if (m->cfg.bfw_error != 0) {
        // On an error the taken counter keeps its old value, and no byte reaches the flash record.
        wr(m, MB_ERROR, static_cast<uint16_t>(m->cfg.bfw_error));
        return;
    }
    for (uint32_t k = 0; k < length && k < 2 * BLOCK_WORDS; ++k) {
        const uint16_t w = rd(m, from + (k & ~1u));
        // The high byte of a word comes first: 0x1234 at k = 0 puts 0x12 at address and 0x34 at
        // address + 1. An odd length ends on a high byte.
        m->seen.flash[address + k] = static_cast<uint8_t>(k & 1u ? w : w >> 8);
    }
    // Echoing the counter tells the master this block is done, so it follows the copy.
    wr(m, MB_TAKEN, counter);
}

void start_mode(brcu_model *m, uint16_t mode)
{
    switch (mode) {
    case START_NORMAL:
        m->mode = brcu_model::NORMAL;
        // Notes whether the master marked a new application as starting; on_master_ready() answers
        // that mark later.
        m->app_pending = rd(m, APPL_STARTED) == APPL_STARTING;
        restart(m);
        break;
    case START_PROGRAMMING:
        m->mode = brcu_model::BOOT_FIRMWARE;
        m->seen.programming_starts++;
        break;
    case START_DPM_PROGRAM:
        m->mode = brcu_model::LOADER;
        m->seen.loader_starts++;
        m->seen.loader.clear();
        // Copies everything below the block area, high byte first, as the loader image the master
        // left there.
        for (uint32_t a = 0; a < BFW_BLOCKS; a += 2) {
            const uint16_t w = rd(m, a);
            m->seen.loader.push_back(static_cast<uint8_t>(w >> 8));
            m->seen.loader.push_back(static_cast<uint8_t>(w));
        }
        break;
    default: break;
    }
}

// In a programming mode this reports protocol and status. In normal mode it answers a pending
// application start and then shows the handshake pattern.
void on_master_ready(brcu_model *m)
{
    switch (m->mode) {
    case brcu_model::BOOT_FIRMWARE:
    case brcu_model::LOADER:
        // The protocol word goes in ahead of the status, so a master that sees the ready status
        // finds it already valid.
        wr(m, MB_PROTOCOL, m->cfg.bfw_protocol);
        wr(m, MB_STATUS, m->mode == brcu_model::LOADER ? LOADER_READY : BFW_READY);
        return;
    default:
        if (m->app_pending && m->cfg.app_starts) {
            m->app_pending = false;
            // Happens once per marked restart; with app_starts off the mark stays unanswered.
            wr(m, APPL_STARTED, 1);
        }
        if (m->cfg.shows_pattern)
            brcu_model_present(m);
    }
}

void on_write(void *ctx, uint32_t a, uint16_t v)
{
    auto *m = static_cast<brcu_model *>(ctx);
    const bool programming = m->mode != brcu_model::NORMAL;
    if (a == RESET_CONTROL) {
        // Starting takes two writes: the mode with bit 0 clear, then the same value with bit 0
        // set. 0x0010 followed by 0x0011 passes mode 0x0010 on; repeating 0x0011 does nothing,
        // since the previous word is then 0x0011.
        if ((v & 1u) && m->last_reset == (v & ~1u))
            start_mode(m, static_cast<uint16_t>(v & ~1u));
        m->last_reset = v;
    } else if (a == REQUEST) {
        if (v != 0)
            m->seen.requests.push_back(v);
        if (programming && v == REQ_TRANSFER_DONE)
            wr(m, MB_STATUS, REQ_APPL_TRANSFER);  // programming finished
    } else if (a == MB_COUNTER) {
        // The counter triggers the transfer, so address, length and data have to be in place
        // before it is written.
        if (programming && v != 0)
            take_block(m, v);
    } else if (a == MASTER_READY) {
        if (v == READY_CODE)
            on_master_ready(m);
    } else if (programming) {
        return;  // the programming firmware knows nothing of the protocol areas
    } else if (a >= MASTER_AREA && a < MASTER_AREA + 16) {
        // Tested ahead of rings_live, because the pattern exchange and the command list must work
        // while the rings are still off.
        if (a == MASTER_AREA + 14)  // the pattern's last word
            on_master_pattern(m);
    } else if (a >= INIT_CMDS && a < REQUEST) {
        if (v == 0xFFFF)
            on_init_end(m, a);
    } else if (!m->rings_live || m->stalled) {
        return;
    } else if (a < SCMD) {
        take_ring(m, MCMD, MCMD_R, &m->mcmd_r, CMD_RING, m->seen.commands);
    } else if (a >= MERR && a < SERR) {
        take_ring(m, MERR, MERR_R, &m->merr_r, ERR_RING, m->seen.errors);
    }
}

// Adds one word to a ring of the unit, or returns false and writes nothing when there is no room.
bool put_ring(brcu_model *m, uint32_t base, uint32_t ridx_addr, uint16_t *w, uint16_t len, uint16_t word)
{
    // Two free slots are needed, one for the word and one for the zero that ends the ring. With
    // length 8 and the reader at 0, a write index of 5 leaves 2 and is accepted, while 6 leaves 1
    // and is refused, so 6 words fit.
    if (mod(int32_t(rd(m, ridx_addr) % len) - *w - 1, len) < 2)
        return false;
    const uint16_t old = *w;
    *w = static_cast<uint16_t>((old + 1u) % len);
    // The new end goes in before the word; otherwise a reader could run past the word into stale
    // data.
    wr(m, base + 2u * *w, 0);
    wr(m, base + 2u * old, word);
    return true;
}

}  // namespace

brcu_model *brcu_model_install(uint32_t module_address, const brcu_unit_cfg &cfg)
{
    auto m = std::make_unique<brcu_model>();
    m->address = module_address;
    m->cfg = cfg;
    for (unsigned k = 0; k < 6; ++k) {
        m->set1[k] = cfg.set1[k];
        m->set2[k] = cfg.set2[k];
    }
    m->dpm = dpm_model_install(module_address, DPM_BYTES);
    // The callback, like the delayed events, holds a plain pointer to the model, which
    // brcu_model_remove_all() therefore detaches before freeing it.
    dpm_model_on_master_write(m->dpm, on_write, m.get());
    brcu_model *raw = m.get();
    models().push_back(std::move(m));
    if (cfg.connect_delay <= 0.0)
        show_connection(raw);
    else
        raw->connect_event = later(cfg.connect_delay, show_connection, raw);
    arm_ready(raw);
    return raw;
}

void brcu_model_remove_all()
{
    for (auto &m : models()) {
        for (int e : {m->ready_event, m->connect_event, m->init_event})
            if (e)
                event_cancel(e);
        dpm_model_on_master_write(m->dpm, nullptr, nullptr);
    }
    models().clear();
}

dpm_model *brcu_model_dpm(brcu_model *m) { return m->dpm; }
brcu_unit_cfg &brcu_model_cfg(brcu_model *m) { return m->cfg; }
const brcu_seen &brcu_model_seen(const brcu_model *m) { return m->seen; }

void brcu_model_set1(const brcu_model *m, uint16_t out[6])
{
    for (unsigned k = 0; k < 6; ++k)
        out[k] = m->set1[k];
}

// Writes block, list and pattern in that order, so a master that finds the pattern can rely on the
// rest.
void brcu_model_present(brcu_model *m)
{
    write_block(m);
    // The list first, each tag after its entry; the pattern last.
    const std::vector<uint16_t> &l = m->cfg.info_list;
    size_t pos = 0;
    while (pos < l.size() && l[pos] != 0xFFFF) {
        // An entry is a tag, a length and that many words; length 2 puts the next tag 4 words on.
        // A list cut short counts as length 0 or stops at its last word.
        const size_t length = pos + 1 < l.size() ? l[pos + 1] : 0;
        for (size_t k = 1; k < 2 + length && pos + k < l.size(); ++k)
            wr(m, SLAVE_INFO + 2 * uint32_t(pos + k), l[pos + k]);
        wr(m, SLAVE_INFO + 2 * uint32_t(pos), l[pos]);
        pos += 2 + length;
    }
    if (pos < l.size())
        wr(m, SLAVE_INFO + 2 * uint32_t(pos), 0xFFFF);
    for (unsigned k = 0; k < 8; ++k)
        wr(m, SLAVE_AREA + 2 * k, UNIT_PATTERN[k]);
}

void brcu_model_connect(brcu_model *m, bool on) { wr(m, CONNECTION, on ? 1 : 0); }

void brcu_model_stall(brcu_model *m, bool on)
{
    m->stalled = on;
    if (on || !m->rings_live)
        return;
    // Taking normally follows a master write, so words that piled up during the stall have to be
    // fetched here.
    take_ring(m, MCMD, MCMD_R, &m->mcmd_r, CMD_RING, m->seen.commands);
    take_ring(m, MERR, MERR_R, &m->merr_r, ERR_RING, m->seen.errors);
}

bool brcu_model_command(brcu_model *m, uint16_t word)
{
    return put_ring(m, SCMD, SCMD_R, &m->scmd_w, CMD_RING, word);
}

bool brcu_model_error(brcu_model *m, uint16_t word) { return put_ring(m, SERR, SERR_R, &m->serr_w, ERR_RING, word); }

// Sets lie back to back, followed by the write counter, the read counter and a word naming the set
// being read. With n = 3, w = 4 and counter 4, the data goes to set 5 % 3 = 2 at base + 16; the
// counter at base + 24 becomes 5 only afterwards, so a reader does not pick up a half-written set.
void brcu_model_set_publish(brcu_model *m, const brcu_set_area &a, const uint16_t *words)
{
    const uint32_t wc = a.base + 2u * a.n * a.w;
    const uint16_t c = rd(m, wc);
    const uint32_t set = a.base + 2u * ((c + 1u) % a.n) * a.w;
    for (unsigned k = 0; k < a.w; ++k)
        wr(m, set + 2 * k, words[k]);
    wr(m, wc, static_cast<uint16_t>(c + 1u));
}

bool brcu_model_set_take(brcu_model *m, const brcu_set_area &a, uint16_t *out)
{
    const uint32_t wc = a.base + 2u * a.n * a.w;
    const uint16_t r = rd(m, wc + 2), w = rd(m, wc);
    if (r == w)
        return false;
    // Steps one set past the last one read rather than jumping to the newest.
    const uint16_t n = static_cast<uint16_t>(r + 1u);
    const uint16_t s = static_cast<uint16_t>(n % a.n);
    // Marks the set as in use while copying. It is stored plus one so that 0 can mean none: read
    // counter 4 with 3 sets gives set 2 and mark 3.
    wr(m, wc + 4, static_cast<uint16_t>(s + 1u));
    for (unsigned k = 0; k < a.w; ++k)
        out[k] = rd(m, a.base + 2u * (s * a.w + k));
    wr(m, wc + 4, 0);
    wr(m, wc + 2, n);
    return true;
}

// The indices follow the d data words, write before read, and point at the last slot used, so each
// step advances first. One slot stays empty to tell full from empty: d = 8 holds 7 words.
unsigned brcu_model_fifo_put(brcu_model *m, uint32_t base, uint16_t d, const uint16_t *words, unsigned n)
{
    const uint32_t wi = base + 2u * d;
    uint16_t w = rd(m, wi) % d;
    const uint16_t r = rd(m, wi + 2) % d;
    unsigned k = 0;
    for (; k < n && mod(int32_t(r) - w - 1, d) > 0; ++k) {
        w = static_cast<uint16_t>((w + 1u) % d);
        wr(m, base + 2u * w, words[k]);
    }
    // Published once after the loop, so the reader sees the new words together and only when they
    // are all stored.
    wr(m, wi, w);
    return k;
}

unsigned brcu_model_fifo_take(brcu_model *m, uint32_t base, uint16_t d, uint16_t *out, unsigned n)
{
    const uint32_t wi = base + 2u * d;
    const uint16_t w = rd(m, wi) % d;
    uint16_t r = rd(m, wi + 2) % d;
    unsigned k = 0;
    for (; k < n && r != w; ++k) {
        r = static_cast<uint16_t>((r + 1u) % d);
        out[k] = rd(m, base + 2u * r);
    }
    // Slots are handed back only after their words have been copied out.
    wr(m, wi + 2, r);
    return k;
}

}  // namespace board
