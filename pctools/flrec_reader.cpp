#include "pctools/flrec_reader.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "flash/zkflash.h"
#include "flash/zkflash_flrec.h"
#include "flash/zkflrec.h"
#include "pctools/exact_seconds.h"
#include "pctools/zkhost_watch.h"
#include "platform/endian.h"

namespace hostlink {
namespace {

constexpr uint32_t WINDOW = FLASH7310_WINDOW_START, MANAGED = ZKFLASH_MANAGED_START, END = ZKFLASH_MANAGED_END,
                   BLOCK = ZKFLASH_BLOCK_SIZE;
constexpr uint32_t HEAD = 0x48454144u, DATA = 0x44415441u, VALID = 0x76616C69u, MAGIC = 0x486C5263u;
constexpr uint32_t RECORDER_CHAIN = 4;  // the data chain this recorder writes
constexpr uint32_t HEADER_AREA = ZKFLASH_FLREC_HEADER, TABLE = ZKFLREC_TABLE, PAGE = ZKFLASH_PAGE_BYTES,
                   DATA_START = ZKFLASH_DATA_START;
constexpr uint64_t TICKS_PER_SECOND = 12500000;  // 80 ns: eight decimals show a tick exactly
constexpr double TICK = 1.0 / TICKS_PER_SECOND;

// Every read goes through here: past the end of what was given reads as
// erased flash.
struct image {
    const uint8_t *p;
    size_t n;
    bool has(uint32_t a, uint32_t len) const { return a >= WINDOW && a - WINDOW + uint64_t(len) <= n; }
    uint32_t w(uint32_t a) const { return has(a, 4) ? load_be32(p + (a - WINDOW)) : 0xFFFFFFFFu; }
    uint8_t b(uint32_t a) const { return has(a, 1) ? p[a - WINDOW] : 0xFFu; }
};

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08X", unsigned(v));
    return b;
}

bool block_start(uint32_t a) { return a >= MANAGED && a < END && (a - MANAGED) % BLOCK == 0; }

// A value read while the time base was in doubt, waiting for the next one.
struct held_value {
    uint32_t lost_before;  // records lost between it and the one before
    unsigned index;
    uint32_t raw, field;
    uint64_t least;   // the earliest half period it can lie in
    unsigned segment;  // records lost that may have been any lie between segments
};

struct stream_state {
    unsigned run = 0;
    uint32_t hi = 0, base = 0;
    uint32_t field = 0;  // the time field of the last record read
    // Records lost that may have held a time base (or one whose base could
    // not be read): the values behind them wait in `held` for the next
    // base read to tell theirs.
    bool doubt = false;
    uint64_t least = 0;
    unsigned segment = 0;
    std::vector<held_value> held;
    uint32_t lost = 0;  // records lost since the last one shown
    uint32_t last_hi = 0;  // the time of the last record shown or lost
    uint64_t last_low = 0;
    uint64_t half() const { return uint64_t(hi) * 2 + (base >> 31); }
    void lose_base()
    {
        if (!doubt)
            least = half();
        doubt = true;
        segment++;
    }
    // Records lost that may have been any (not values for certain).
    void lose(uint32_t n)
    {
        lost += n;
        if (n)
            lose_base();
    }
    // Time never goes back in a run: a time field more than a few seconds
    // below the one before lies in a later half period (the margin keeps
    // writers that took their times in another order than they wrote).
    void time_field(uint32_t f)
    {
        if (doubt && f + (1u << 20) < field)
            least++;
        field = f;
    }
};

uint32_t block_end(const image &im, uint32_t block)
{
    return zkflash_block_data_end(block, [&im](uint32_t a) { return im.w(a); });
}

uint16_t lane(const image &im, uint32_t page, unsigned slot, unsigned k)
{
    const uint32_t w = im.w(page + 8 * slot + (k & 2u) * 2);
    return uint16_t(k & 1u ? w : w >> 16);
}

// A sample at hi * 2^32 + low ticks: its seconds are derived here only.
flrec_sample sample_at(unsigned run, uint32_t hi, uint64_t low, unsigned index, std::string name, uint32_t raw)
{
    return {run, (double(hi) * 4294967296.0 + double(low)) * TICK, index, std::move(name), raw, hi, low};
}

void flush_lost(stream_state &st, std::vector<flrec_sample> &out)
{
    if (st.lost)
        out.push_back(sample_at(st.run, st.last_hi, st.last_low, 0, "(lost)", st.lost));
    st.lost = 0;
}

constexpr unsigned SLOTS = PAGE / 8;

// One page of two-word slots. A slot that is neither erased nor a whole
// record counts as a lost record: zeros (a page whose write failed and was
// written over), a tag lane never programmed, or a record whose last lane
// (the low time bits) a cut left erased while the lanes before it hold data.
bool slot_broken(const image &im, uint32_t page, unsigned j, unsigned lane3_end)
{
    const unsigned tag = im.w(page + 8 * j + 4) >> 24;
    return tag == 0 || tag == 0xFF || j >= lane3_end;
}

// A page written again after its write failed (zeros but its control
// records): a slot whose value and tag lanes all read 0 is no record. None
// of its value records is shown (a cell that does not program keeps a 1 the
// zeros could not clear, and a time lane the failed write had programmed
// may stand beside it); its control records are read.
bool written_again(const image &im, uint32_t page)
{
    for (unsigned j = 0; j < PAGE / 8; j++)
        if (im.w(page + 8 * j) == 0 && (im.w(page + 8 * j + 4) >> 16) == 0)
            return true;
    return false;
}

// A value on the time base it was read on.
void show(stream_state &st, const flrec_data &d, unsigned index, uint32_t raw, uint32_t field,
          std::vector<flrec_sample> &out)
{
    const uint64_t low = uint64_t(st.base) + uint64_t(field) * 128;
    st.last_hi = st.hi;
    st.last_low = low;
    flush_lost(st, out);
    out.push_back(sample_at(st.run, st.hi, low, index, index < d.names.size() ? d.names[index] : "", raw));
}

// The values held in doubt, once the next base is read (`known`; `next` its
// half period, hi * 2 + half): a block start repeats the base the values
// behind the last loss lie on, a new time base follows theirs. A value is
// shown where one half period alone fits it, else counted lost (as all are
// where the run ends first).
void settle_held(stream_state &st, const flrec_data &d, bool known, uint64_t next, bool repeated,
                 std::vector<flrec_sample> &out)
{
    if (!st.doubt)
        return;
    const uint32_t hi = st.hi, base = st.base, tail = st.lost;
    const uint64_t latest = repeated ? next : next - 1;
    st.lost = 0;
    for (const held_value &h : st.held) {
        st.lost += h.lost_before;
        const bool behind_last_loss = repeated && h.segment == st.segment;
        const uint64_t at = behind_last_loss ? next : h.least;
        if (!known || (!repeated && next == 0) || (behind_last_loss ? next < h.least : latest != h.least)) {
            st.lost++;
            continue;
        }
        st.hi = uint32_t(at >> 1);
        st.base = uint32_t(at & 1) << 31;
        show(st, d, h.index, h.raw, h.field, out);
    }
    st.lost += tail;
    st.hi = hi;
    st.base = base;
    st.held.clear();
    st.doubt = false;
}

// A time base record, alone or as a block start's second slot (`repeated`:
// the base in force then), on a page whose last lane was begun (its first
// lanes read back as written). Its base is a half period, the field's last
// lane zeros: one that reads erased was kept off by a cut, and the first
// three lanes tell the base. One whose base bits are none of these, a new
// one not past the base in force, or a repeated one that differs from it
// (no record lost since) is damaged: the base is in doubt from there.
void take_timebase(stream_state &st, uint32_t w0, uint32_t w1, bool repeated, const flrec_data &d,
                   std::vector<flrec_sample> &out)
{
    if ((w1 >> 24) != ZKFLREC_TAG_TIMEBASE)
        return;
    const uint32_t bits = (w1 & 0xFFFFu) == 0xFFFFu ? w1 & 0xFF0000u : w1 & 0xFFFFFFu;
    const uint64_t next = uint64_t(w0) * 2 + (bits >> 23);
    if ((bits != 0 && bits != 0x800000u) ||
        (!st.doubt && (repeated ? next != st.half() : next <= st.half()))) {
        st.lose_base();
        return;
    }
    settle_held(st, d, true, next, repeated, out);
    st.hi = w0;
    st.base = bits << 8;
    st.field = 0;
}

// The records after the last shown, where the run ends.
void end_run(stream_state &st, const flrec_data &d, std::vector<flrec_sample> &out)
{
    settle_held(st, d, false, 0, false, out);
    flush_lost(st, out);
}

// A time base whose tag a flipped bit turned into a count's, an unnamed
// variable's or an erased one: its time bits still a half period's, which
// a value or a count hits once in 2^23 (and a free slot's read all ones).
bool flipped_timebase(const flrec_data &d, unsigned tag, uint32_t field)
{
    const bool one_bit_off = std::popcount(tag ^ ZKFLREC_TAG_TIMEBASE) == 1;
    const bool unnamed = tag == ZKFLREC_TAG_OVERFLOW || tag >= d.names.size() || d.names[tag].empty();
    return one_bit_off && unnamed && (field == 0 || field == 0x800000u);
}

// `run_may_end`: no page of the same run follows, so the page may be a
// run's last one, part filled (its free slots, erased, are the last ones).
void decode_page(const image &im, uint32_t page, bool run_may_end, const flrec_data &d, stream_state &st,
                 std::vector<flrec_sample> &out)
{
    const bool again = written_again(im, page);
    // Its erased slots held records only where the rewrite did not end.
    const bool cut_short = again && zkflash_rewrite_cut_short([&im, page](unsigned i) { return im.w(page + 4 * i); });
    unsigned lane3_end = 0;
    for (unsigned j = 0; j < SLOTS; j++)
        if (lane(im, page, j, 3) != 0xFFFFu)
            lane3_end = j + 1;
    // A page with a broken slot is one whose write failed or was cut: its
    // erased slots held records too (a zeros rewrite cut short leaves the
    // slots it had not reached as the failed write left them).
    bool broken = false;
    unsigned used = 0;
    for (unsigned j = 0; j < SLOTS; j++)
        if (im.w(page + 8 * j) != 0xFFFFFFFFu || im.w(page + 8 * j + 4) != 0xFFFFFFFFu) {
            broken |= slot_broken(im, page, j, lane3_end);
            used = j + 1;
        }
    // Erased slots behind the last one programmed are a run's last page's
    // free slots, or records a cut kept its program from reaching (the
    // run's tail, gone as the pages still in RAM): neither is counted.
    if (!run_may_end)
        used = SLOTS;
    for (unsigned j = 0; j < SLOTS; j++) {
        const uint32_t at = page + 8 * j;
        const uint32_t w0 = im.w(at), w1 = im.w(at + 4);
        if (again && !zkflash_slot_kept(w0, w1)) {
            st.lost++;  // a value: the rewrite keeps every control record
            continue;
        }
        if (again && w0 == 0xFFFFFFFFu && w1 == 0xFFFFFFFFu) {
            st.lose(cut_short && j < used);
            continue;
        }
        if (w0 == 0xFFFFFFFFu && w1 == 0xFFFFFFFFu) {
            // Once a last lane is programmed the other lanes of every
            // record of the page were written: an erased slot held none.
            st.lose(broken && lane3_end == 0 && j < used);
            continue;
        }
        const unsigned tag = w1 >> 24;
        // Every record's first lanes read back as written before a last
        // lane is programmed: a tag that reads erased beside one is no
        // record, only stray bits in a free slot (a disturbed cell); nor is
        // a single 0 bit anywhere in a slot (every record programs two).
        if (flipped_timebase(d, tag, w1 & 0xFFFFFFu)) {
            st.lose(1);
            continue;
        }
        if ((tag == 0xFF && lane3_end != 0) || zkflash_slot_stray_bit(w0, w1))
            continue;
        if (slot_broken(im, page, j, lane3_end)) {
            // A control record whose last lane a cut kept off is no value
            // lost: a start-up record still opens its run (what follows is
            // its own), a block start takes its second slot along.
            if (j >= lane3_end && zkflash_tag_kept(tag) && tag != ZKFLREC_TAG_OVERFLOW) {
                if (tag == ZKFLREC_TAG_STARTUP) {
                    end_run(st, d, out);
                    st = stream_state{st.run + 1};
                } else if (lane3_end == 0) {
                    // No lane read back: the base it carried is lost (a
                    // block start's is the one before it).
                    if (tag != ZKFLREC_TAG_BLOCK)
                        st.lose_base();
                } else if (tag == ZKFLREC_TAG_TIMEBASE) {
                    take_timebase(st, w0, w1, false, d, out);
                } else if (tag == ZKFLREC_TAG_BLOCK && j + 1 < SLOTS) {
                    take_timebase(st, im.w(at + 8), im.w(at + 12), true, d, out);
                }
                j += tag == ZKFLREC_TAG_BLOCK;
                continue;
            }
            // A tag that reads as a value's or a count's was no time base:
            // bits a write failed to program read 1, and 0xFE has one 0.
            if ((tag >= 1 && tag <= 250) || tag == ZKFLREC_TAG_OVERFLOW)
                st.lost++;
            else
                st.lose(1);
            continue;
        }
        const uint32_t field = w1 & 0xFFFFFFu;
        if (tag == ZKFLREC_TAG_STARTUP) {
            end_run(st, d, out);
            st = stream_state{st.run + 1};
        } else if (tag == ZKFLREC_TAG_BLOCK) {
            // Block start: clock stamp, then the current time base.
            if (j + 1 < SLOTS)
                take_timebase(st, im.w(at + 8), im.w(at + 12), true, d, out);
            j++;
        } else if (tag == ZKFLREC_TAG_TIMEBASE) {
            take_timebase(st, w0, w1, false, d, out);
        } else if (tag == ZKFLREC_TAG_OVERFLOW) {
            st.lost += w0;
            st.time_field(field);
            if (!st.doubt) {
                st.last_hi = st.hi;
                st.last_low = uint64_t(st.base) + uint64_t(field) * 128;
            }
        } else if (tag >= 1 && tag <= 250 && st.doubt) {
            st.time_field(field);
            st.held.push_back({st.lost, tag, w0, field, st.least, st.segment});
            st.lost = 0;
        } else if (tag >= 1 && tag <= 250) {
            st.time_field(field);
            show(st, d, tag, w0, field, out);
        } else {
            st.lose(1);
        }
    }
}

bool page_written(const image &im, uint32_t page)
{
    return zkflash_page_opens_with_record([&im, page](unsigned i) { return im.w(page + 4 * i); });
}

// The pages inside the data, in recording order: the records of those the
// recorder wrote; an erased page there is a hole a failed write left (its
// records lost). A page that holds bits but opens with no record is either
// a failed write's value lanes (lost too) or stray bits a start passed by
// (nothing lost): those lie right before the start's first page, whose
// first record is the start-up record.
void decode_pages(const image &im, const std::vector<uint32_t> &pages, const flrec_data &d, stream_state &st,
                  std::vector<flrec_sample> &out)
{
    // Whether the next page written after page i, if any, opens a run.
    const auto run_may_end = [&](size_t i) {
        size_t next = i + 1;
        while (next < pages.size() && !page_written(im, pages[next]))
            next++;
        return next == pages.size() || (im.w(pages[next] + 4) >> 24) == ZKFLREC_TAG_STARTUP;
    };
    for (size_t i = 0; i < pages.size(); i++) {
        const uint32_t page = pages[i];
        if (page_written(im, page)) {
            decode_page(im, page, run_may_end(i), d, st, out);
            continue;
        }
        if (!zkflash_page_blank([&im, page](unsigned k) { return im.w(page + 4 * k); }) && run_may_end(i))
            continue;
        // A block's first page that the same run goes on behind opened with
        // the block start (a run's first page has no later pages written
        // before it is): its two slots held no values, and the time base
        // they carried (or one in its other slots) is gone.
        const bool block_opening = (page - MANAGED) % BLOCK == DATA_START && !run_may_end(i);
        st.lose(block_opening ? SLOTS - 2 : SLOTS);
    }
}

}  // namespace

bool flrec_decode(const uint8_t *flash, size_t size, flrec_data &out, std::string &error)
{
    static_assert(FLREC_FLASH_SIZE == END - WINDOW);
    if (size != FLREC_FLASH_SIZE) {
        // Some other file, or a flash file cut short: the size alone cannot tell.
        error = "not a whole flash image: " + std::to_string(size) + " bytes, a board's flash has " +
                std::to_string(END - WINDOW) + " (is it the image's --flash file?)";
        return false;
    }
    const image im{flash, size};
    out = flrec_data{};
    // The header block is rewritten through a copy: one still pending
    // (word 2 not 0) was never completed, and of two complete ones the
    // newer generation (word 1) holds.
    uint32_t head = 0;
    for (uint32_t b = MANAGED; b < END; b += BLOCK)
        if (im.w(b) == HEAD && im.w(b + 12) == 0 && im.w(b + 36) == VALID && im.w(b + 8) == 0 &&
            (!head || int32_t(im.w(b + 4) - im.w(head + 4)) >= 0))
            head = b;
    // One whose own header is damaged (a flipped bit) is kept by the image,
    // which goes on recording into it: known by the recorder header it holds
    // and the data chain that header names, its use word intact or not.
    for (int pass = 0; pass < 2 && !head; pass++)
        for (uint32_t b = MANAGED; b < END && !head; b += BLOCK)
            if ((pass == 1 || im.w(b) == HEAD) && im.w(b + HEADER_AREA) == MAGIC &&
                block_start(im.w(b + HEADER_AREA + 8)) && im.w(im.w(b + HEADER_AREA + 8)) == DATA) {
                head = b;
                out.notes.push_back("the header block at 0x" + hex(b) + " has a damaged header; read as it stands");
            }
    if (!head) {
        error = "no flight recorder header block in the flash";
        out.no_recorder = true;
        return false;
    }
    const uint32_t hdr = head + HEADER_AREA;
    if (im.w(hdr) != MAGIC) {
        error = "the header block at 0x" + hex(head) + " holds no recorder header ('HlRc') at 0x" + hex(hdr);
        out.no_recorder = true;
        return false;
    }
    if ((im.w(hdr + 36) & 0x00FFFF00u) > 0x00010000u) {
        error = "recorder format newer than 1.0 (0x" + hex(im.w(hdr + 36)) + " at 0x" + hex(hdr + 36) + ")";
        return false;
    }
    out.mode = im.w(hdr + 28);
    out.names.assign(251, "");
    for (unsigned i = 1; i <= ZKFLREC_VARIABLES; i++) {
        const uint32_t e = head + TABLE + (i - 1) * 128;
        if (((im.w(e) >> 16) & 0xFF) == 0xFF)
            break;
        std::string name;
        for (uint32_t k = 0; k < 122; k++) {
            const char c = char(im.b(e + 6 + k));
            if (!c)
                break;
            name += c;
        }
        out.names[i] = name;
    }
    // The chain in order; a link back to a block already taken is a cycle,
    // and a block of another recorder's chain (word 1) is not ours to read.
    // A block whose header reads erased is a ring's block whose erase a cut
    // cut short (its header and first half gone): its remaining records,
    // which the ring gave up, are not read (their time base went with the
    // block's first page), and the walk goes on at the block that names it
    // as its predecessor.
    std::vector<uint32_t> chain;
    size_t erasing = SIZE_MAX;
    // A link or a header word damaged (one flipped bit): the block the
    // chain goes on with is the one of our chain whose own link back and
    // place name the block before, its other header word intact.
    const auto follows = [&im](uint32_t c, uint32_t prev, size_t k) {
        return block_start(c) &&
               std::popcount(im.w(c) ^ DATA) + std::popcount(im.w(c + 4) ^ RECORDER_CHAIN) <= 1 &&
               im.w(c + 20) == prev && im.w(c + 12) == k;
    };
    const auto found_by_link_back = [&](uint32_t prev, size_t k) {
        uint32_t found = 0;
        for (uint32_t c = MANAGED; c < END; c += BLOCK)
            if (follows(c, prev, k))
                found = found ? UINT32_MAX : c;
        return found == UINT32_MAX ? 0 : found;
    };
    uint32_t b = im.w(hdr + 8);
    // The header's link names the chain's first block: no link back, its
    // place 0 (one of the two may be the damaged word).
    if (!(block_start(b) && ((out.mode == 1 && im.w(b) == 0xFFFFFFFFu) || follows(b, 0xFFFFFFFFu, 0) ||
                             (im.w(b) == DATA && im.w(b + 4) == RECORDER_CHAIN &&
                              (im.w(b + 20) == 0xFFFFFFFFu || im.w(b + 12) == 0))))) {
        const uint32_t first_block = found_by_link_back(0xFFFFFFFFu, 0);
        if (!first_block) {
            error = "the recorder's data chain is missing: the recorder header at 0x" + hex(hdr) +
                    " names 0x" + hex(b) + ", no first block of its chain";
            return false;
        }
        out.notes.push_back("the recorder header at 0x" + hex(hdr) + " names 0x" + hex(b) +
                            ", no first block of its chain; read from the one at 0x" + hex(first_block));
        b = first_block;
    }
    while (b != 0xFFFFFFFFu) {
        if (block_start(b) && std::find(chain.begin(), chain.end(), b) != chain.end()) {
            error = "the recorder's data chain links back to its block at 0x" + hex(b);
            return false;
        }
        const uint32_t prev = chain.empty() ? 0xFFFFFFFFu : chain.back();
        if (block_start(b) && im.w(b) == DATA && im.w(b + 4) == RECORDER_CHAIN) {
            const uint32_t next = chain.empty() || im.w(b + 20) == prev ? 0 : found_by_link_back(prev, chain.size());
            if (next) {
                out.notes.push_back("the block at 0x" + hex(prev) + " links to 0x" + hex(b) +
                                    ", which does not link back; read on at 0x" + hex(next) + ", which does");
                b = next;
            }
            chain.push_back(b);
            b = im.w(b + 24);
            continue;
        }
        if (follows(b, prev, chain.size())) {
            out.notes.push_back("the block at 0x" + hex(b) + " has a damaged header; read as it stands");
            chain.push_back(b);
            b = im.w(b + 24);
            continue;
        }
        if (const uint32_t next = chain.empty() ? 0 : found_by_link_back(prev, chain.size())) {
            out.notes.push_back("the block at 0x" + hex(prev) + " links to 0x" + hex(b) +
                                ", no block of its chain; read on at 0x" + hex(next) + ", which links back to it");
            b = next;
            continue;
        }
        if (out.mode != 1 || !block_start(b) || im.w(b) != 0xFFFFFFFFu || erasing != SIZE_MAX)
            break;
        erasing = chain.size();
        chain.push_back(b);
        uint32_t next = 0;
        for (uint32_t c = MANAGED; c < END; c += BLOCK)
            if (im.w(c) == DATA && im.w(c + 4) == RECORDER_CHAIN && im.w(c + 20) == b)
                next = c;
        b = next;
    }
    if (chain.size() == (erasing == SIZE_MAX ? 0u : 1u)) {
        error = "the recorder's data chain is missing: the recorder header at 0x" + hex(hdr) + " names 0x" +
                hex(im.w(hdr + 8));
        return false;
    }
    std::vector<uint32_t> ends;
    for (size_t k = 0; k < chain.size(); k++)
        ends.push_back(k == erasing ? DATA_START : block_end(im, chain[k]));
    // A ring recording starts with its oldest block: the first written block
    // after an erased one.
    size_t first = 0;
    auto written = [&](size_t k) { return ends[k] != DATA_START; };
    if (out.mode == 1)
        for (size_t k = 0; k < chain.size(); k++)
            if (!written((k + chain.size() - 1) % chain.size()) && written(k))
                first = k;
    // A block whose first record is a block start was entered by the run
    // that wrote the block before it, once that block's last page was
    // queued (a run that starts in a block opens it with its start-up
    // record): erased pages at that block's end, no more than were ever in
    // flight, are pages whose writes failed, their records lost.
    for (size_t k = 0; k + 1 < chain.size(); k++) {
        const size_t at = (first + k) % chain.size(), next = (first + k + 1) % chain.size();
        if (written(at) && written(next) && im.w(chain[next] + DATA_START + 4) >> 24 == ZKFLREC_TAG_BLOCK &&
            ends[at] + ZKFLREC_PAGES_IN_FLIGHT * PAGE >= BLOCK)
            ends[at] = BLOCK;
    }
    std::vector<uint32_t> pages;
    for (size_t k = 0; k < chain.size(); k++) {
        const size_t at = (first + k) % chain.size();
        for (uint32_t page = chain[at] + DATA_START; page < chain[at] + ends[at]; page += PAGE)
            pages.push_back(page);
    }
    stream_state st;
    decode_pages(im, pages, out, st, out.samples);
    end_run(st, out, out.samples);
    return true;
}

namespace {

// A name with a comma, a quote or a line break goes in quotes, its quotes doubled.
std::string csv_field(const std::string &v)
{
    if (v.find_first_of(",\"\r\n") == std::string::npos)
        return v;
    std::string q = "\"";
    for (char c : v) {
        if (c == '"')
            q += '"';
        q += c;
    }
    return q + "\"";
}

}  // namespace

std::string flrec_csv(const flrec_data &d)
{
    std::string s = "run,time_s,index,name,int32,float32\n";
    char line[256];
    for (const flrec_sample &x : d.samples) {
        std::snprintf(line, sizeof line, "%u,%s,%u,", x.run,
                      exact_seconds(x.ticks_hi, x.ticks_low, TICKS_PER_SECOND, 8).c_str(), x.index);
        s += line;
        s += csv_field(x.name);
        std::snprintf(line, sizeof line, ",%d,", int32_t(x.raw));
        s += line;
        s += show_real(x.raw, 4);
        s += '\n';
    }
    return s;
}

}  // namespace hostlink
