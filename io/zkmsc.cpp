// The I/O extension unit's protocol, master side: start-up handshake and
// regular traffic over the unit's DPM (io/zkmsc.h).
#include "io/zkmsc.h"

#include <cstdio>
#include <cstring>

#include "frame/heap.h"
#include "frame/intlock.h"
#include "frame/live.h"
#include "host/module_ids.h"
#include "host/vcm.h"
#include "io/zkio.h"
#include "io/zkmsc_free.h"
#include "platform/cpu.h"

namespace {

constexpr uint32_t ZKMSC_VCM_ID = 0x6000;
constexpr uint32_t BASED_ON_ID = 0x33FF;

// The handles handed out, by kind: a pointer that is none of its kind (a
// handle of another kind, a copy, a middle, a block that is no handle) is
// refused before anything is read through it. Only a unit's handle without
// areas is ever taken back (zkmsc_handle_free); those of an earlier heap
// lay-out went with it.
struct live_handles {
    zk_live_set units, sets, fifos, infos;
    unsigned long layout = 0;
};
live_handles &live()
{
    static live_handles t;
    if (t.layout != heap_layouts()) {
        t.units.forget();
        t.sets.forget();
        t.fifos.forget();
        t.infos.forget();
        t.layout = heap_layouts();
    }
    return t;
}
bool unit_ok(const zkmsc_handle *h) { return live().units.has(h); }
// A set or FIFO is taken only with the unit it was made on: its addresses
// mean nothing in another unit's map. A set moves only the way it was made
// for: the counter and index words of a set the unit writes are the unit's,
// and a read of the master's own set would hand out its words as the unit's.
bool set_ok(const zkmsc_handle *h, const zkmsc_param_handle *p, uint16_t way)
{
    const uint16_t other = way == ZKMSC_DIR_WRITE ? ZKMSC_DIR_READ : ZKMSC_DIR_WRITE;
    return unit_ok(h) && live().sets.has(p) && p->unit == h && p->direction != other;
}
bool fifo_ok(const zkmsc_handle *h, const zkmsc_fifo_handle *f)
{
    return unit_ok(h) && live().fifos.has(f) && f->unit == h;
}
bool info_ok(const zkmsc_info_section *info) { return live().infos.has(info); }

}  // namespace

bool zkmsc_handle_live(const zkmsc_handle *h) { return unit_ok(h); }

namespace {

// A handle made is entered, or given back when the set cannot grow.
template <typename T>
bool enter(zk_live_set &set, T *p)
{
    if (set.enter(p))
        return true;
    board_free(p);
    return false;
}

// Every word lies inside the DPM the handle was made for: an address a
// caller made up (an area, a list or status word past its end) reaches no
// other memory; such a word reads 0 and takes no write. Addresses are
// counted in 64 bits: an area near the top of 32 bits must not wrap round
// onto the rings at the start of the DPM.
struct in_callback {
    explicit in_callback(const zkmsc_handle *h) : h_(const_cast<zkmsc_handle *>(h)) { ++h_->in_callback; }
    ~in_callback() { --h_->in_callback; }
    in_callback(const in_callback &) = delete;
    in_callback &operator=(const in_callback &) = delete;

private:
    zkmsc_handle *h_;
};
void wr(const zkmsc_handle *h, uint64_t address, uint16_t v)
{
    if (address < h->size) {
        in_callback during(h);
        h->write(h->user, static_cast<uint32_t>(address), 0, v);
    }
}
uint16_t rd(const zkmsc_handle *h, uint64_t address)
{
    if (address >= h->size)
        return 0;
    in_callback during(h);
    return h->read(h->user, static_cast<uint32_t>(address), 0);
}

// A word the unit writes: the last read when two never agreed.
uint16_t stable(const zkmsc_handle *h, uint64_t address)
{
    uint16_t v = 0;
    if (address < h->size) {
        in_callback during(h);
        zkio_stable_read(h->read, h->user, static_cast<uint32_t>(address), 0, &v);
    }
    return v;
}

// x mod m for a ring, set or FIFO length m (not necessarily a power of two).
uint16_t mod(int32_t x, uint32_t m) { return static_cast<uint16_t>(((x % int32_t(m)) + int32_t(m)) % int32_t(m)); }

// A waiting step: 10 s of board time from its own start, one bound for the
// polls of a step that waits more than once.
class wait_step {
public:
    bool over() const { return board::device_bound_passed(bound_); }

private:
    board::device_bound bound_ = board::device_bound_after(ZKMSC_TIMEOUT_S);
};

template <typename T>
T *alloc(size_t count)
{
    void *p = board_malloc(count * sizeof(T));
    if (p != nullptr)
        std::memset(p, 0, count * sizeof(T));
    return static_cast<T *>(p);
}

// ---- synchronisation ----

uint64_t slave_word(const zkmsc_handle *h, uint32_t area, unsigned k) { return area + uint64_t(k) * h->slave_stride; }
uint64_t master_word(const zkmsc_handle *h, uint32_t area, uint32_t k) { return area + uint64_t(k) * h->stride; }

bool slave_pattern_is(const zkmsc_handle *h, uint32_t area, const uint16_t *pattern)
{
    bool all = true;
    for (unsigned k = 0; k < ZKMSC_PATTERN_WORDS; ++k)  // every word once per pass
        all = rd(h, slave_word(h, area, k)) == (pattern ? pattern[k] : 0) && all;
    return all;
}

void master_pattern_write(const zkmsc_handle *h, uint32_t area, const uint16_t *pattern, uint16_t fill)
{
    for (unsigned k = 0; k < ZKMSC_PATTERN_WORDS; ++k)
        wr(h, master_word(h, area, k), pattern ? pattern[k] : fill);
}

void master_block_write(const zkmsc_handle *h, uint32_t area, const zkmsc_info_section *info)
{
    uint16_t b[ZKMSC_MASTER_BLOCK];
    std::memcpy(b, info->master_set1, sizeof info->master_set1);
    std::memcpy(b + 6, info->master_set2, sizeof info->master_set2);
    b[12] = info->marker;
    b[13] = static_cast<uint16_t>(info->cmd_list_addr);
    b[14] = static_cast<uint16_t>(info->cmd_list_addr >> 16);
    b[15] = static_cast<uint16_t>(info->status_addr);
    b[16] = static_cast<uint16_t>(info->status_addr >> 16);
    b[17] = h->cmd_len;
    b[18] = h->err_len;
    for (unsigned k = 0; k < ZKMSC_MASTER_BLOCK; ++k)
        wr(h, master_word(h, area, ZKMSC_PATTERN_WORDS + k), b[k]);
}

// Writes the master's list (each entry's tag last) and returns its words,
// the terminator included.
uint32_t master_list_write(const zkmsc_handle *h, const zkmsc_info_section *info)
{
    const uint16_t *list = info->master_list;
    uint32_t pos = 0;
    while (list != nullptr && list[pos] != ZKMSC_LIST_END) {
        const uint16_t length = list[pos + 1];
        for (uint32_t k = 1; k < 2u + length; ++k)
            wr(h, master_word(h, info->master_section, pos + k), list[pos + k]);
        wr(h, master_word(h, info->master_section, pos), list[pos]);
        pos += 2u + length;
    }
    wr(h, master_word(h, info->master_section, pos), ZKMSC_LIST_END);
    return pos + 1;
}

bool list_room(zkmsc_info_section *info, uint32_t words)
{
    if (words <= info->slave_list_words)
        return true;
    uint32_t room = info->slave_list_words;
    while (room < words)
        room += ZKMSC_LIST_STEP;
    auto *grown = static_cast<uint16_t *>(dlrealloc_fse(info->slave_list, room * sizeof(uint16_t)));
    if (grown == nullptr)
        return false;
    info->slave_list = grown;
    info->slave_list_words = room;
    return true;
}

// Copies the unit's list. The copy never reaches past the DPM: a length the
// unit names beyond it ends the copy with 4.
int slave_list_copy(const zkmsc_handle *h, zkmsc_info_section *info)
{
    // A synchronisation run again with the same section (a retry) copies
    // into the room the last one made: a fresh copy each time leaked it.
    info->slave_list_length = 0;
    if (!list_room(info, ZKMSC_LIST_STEP))
        return ZKMSC_NO_MEMORY;
    const uint32_t words_in_dpm =
        info->slave_section < h->size ? (h->size - info->slave_section) / (h->stride ? h->stride : 1) : 0;
    wait_step step;
    uint32_t pos = 0;
    for (;;) {
        if (pos >= words_in_dpm)
            return ZKMSC_NO_DPM;
        const uint16_t tag = stable(h, master_word(h, info->slave_section, pos));
        if (tag == 0) {  // not published yet
            if (step.over())
                return ZKMSC_TIMEOUT;
            zkio_poll();
            continue;
        }
        if (tag == ZKMSC_LIST_END) {
            info->slave_list[pos] = tag;
            info->slave_list_length = pos + 1;
            return ZKMSC_OK;
        }
        const uint16_t length = rd(h, master_word(h, info->slave_section, pos + 1));
        if (pos + length + 2u >= words_in_dpm)
            return ZKMSC_NO_DPM;
        if (!list_room(info, pos + length + 3u))  // the entry and the next tag
            return ZKMSC_NO_MEMORY;
        info->slave_list[pos] = tag;
        info->slave_list[pos + 1] = length;
        for (uint32_t k = 0; k < length; ++k)
            info->slave_list[pos + 2 + k] = rd(h, master_word(h, info->slave_section, pos + 2 + k));
        pos += length + 2u;
    }
}

bool lower(const uint16_t *a, const uint16_t *b) { return a[0] < b[0] || (a[0] == b[0] && a[1] < b[1]); }

// One version set: the lower of the two (mar, mir) wins; the master takes
// the unit's set, or waits for the unit to lower its own.
int negotiate(const zkmsc_handle *h, zkmsc_info_section *info, uint32_t master_area, uint32_t slave_area,
              unsigned first, const wait_step &step)
{
    uint16_t *mine = first == 0 ? info->master_set1 : info->master_set2;
    uint16_t *theirs = info->slave_block + first;
    for (;;) {
        if (theirs[0] == mine[0] && theirs[1] == mine[1])
            return ZKMSC_OK;
        if (lower(theirs, mine)) {
            std::memcpy(mine, theirs, 6 * sizeof(uint16_t));
            for (unsigned k = 0; k < 6; ++k)
                wr(h, master_word(h, master_area, ZKMSC_PATTERN_WORDS + first + k), mine[k]);
            continue;
        }
        if (step.over())
            return ZKMSC_TIMEOUT;
        zkio_poll();
        for (unsigned k = 0; k < 6; ++k) {
            const uint64_t a = slave_word(h, slave_area, ZKMSC_PATTERN_WORDS + first + k);
            theirs[k] = first == 0 && k < 2 ? stable(h, a) : rd(h, a);
        }
    }
}

// Room for one more word in a master ring: it keeps a word free, and writes
// a 0 after each word. `r` is the unit's read index.
bool room_at(uint16_t r, uint16_t widx, uint16_t len) { return mod(int32_t(r) - widx - 1, len) >= 2; }
uint16_t ring_read_index(zkmsc_handle *h, uint32_t ridx_addr, uint16_t len) { return stable(h, ridx_addr) % len; }

// With interrupts locked: takes the slot at the write index for a word
// written later and puts the new end marker after it; the unit stops at the
// slot's 0 until the word is there. -1 when the ring is full. The read index
// `r` was read before: between the room counted and the slot taken no DPM
// access runs a callback that could send into the ring.
uint16_t ring_bit(const zkmsc_handle *h, uint32_t base) { return base == h->mcmd_base ? 1u : 2u; }
int32_t ring_take_slot(zkmsc_handle *h, uint32_t base, uint16_t r, uint16_t *widx, uint16_t len)
{
    const uint16_t bit = ring_bit(h, base);
    if ((h->marking & bit) != 0 || !room_at(r, *widx, len))
        return -1;
    const uint16_t old = *widx;
    *widx = static_cast<uint16_t>((old + 1u) % len);
    h->marking = static_cast<uint16_t>(h->marking | bit);
    wr(h, base + *widx * h->stride, 0);
    h->marking = static_cast<uint16_t>(h->marking & ~bit);
    return old;
}
int32_t ring_reserve(zkmsc_handle *h, uint32_t base, uint32_t ridx_addr, uint16_t *widx, uint16_t len)
{
    return ring_take_slot(h, base, ring_read_index(h, ridx_addr, len), widx, len);
}

uint16_t command_word(uint16_t code, uint16_t sub) { return static_cast<uint16_t>(((sub * 4096u) & 0xF000u) | code); }

// A send with a command word reads the ring's read index once, before its
// checks (command_fits), and counts the room again with it once every check
// that reads the DPM is done (command_room): code that a DPM callback runs
// may have filled the ring meanwhile, and the send is then refused (5) with
// nothing taken. The slot is taken (command_reserve) right after, in the
// same locked section that takes the set or words: no command sent from an
// interrupt afterwards can take the room it counted on. -1: no command.
bool command_room(const zkmsc_handle *h, uint16_t code, uint16_t r)
{
    return code == 0 || ((h->marking & 1u) == 0 && room_at(r, h->mcmd_widx, h->cmd_len));
}
bool command_fits(zkmsc_handle *h, uint16_t code, uint16_t *r)
{
    *r = ring_read_index(h, h->mcmd_ridx_addr, h->cmd_len);
    return command_room(h, code, *r);
}
int32_t command_reserve(zkmsc_handle *h, uint16_t code, uint16_t r)
{
    return code == 0 ? -1 : ring_take_slot(h, h->mcmd_base, r, &h->mcmd_widx, h->cmd_len);
}

// The reserved command goes out once the data it announces is published.
void command_fill(zkmsc_handle *h, int32_t slot, uint16_t word)
{
    if (slot >= 0)
        wr(h, h->mcmd_base + uint32_t(slot) * h->stride, word);
}

// ---- parameter sets ----

bool sequential(const zkmsc_param_handle *p) { return (p->kind & 0xFFu) == ZKMSC_KIND_SEQUENTIAL; }

// Writes a set: `length` data words, after a length word when the handle
// has one. `words` holds W words of a fixed set.
int set_write(zkmsc_handle *h, zkmsc_param_handle *p, uint16_t code, uint16_t sub, const uint16_t *words,
              uint16_t length)
{
    uint16_t s;
    uint32_t v;
    int32_t slot;
    uint16_t r;
    bool sem = false;
    {
        zk_int_guard lock;
        if (!command_fits(h, code, &r))
            return ZKMSC_CMD_FULL;
        // Count c goes to set c mod N with c in 16 bits, as the unit reads
        // it: across 0xFFFF the count 0 is set 0 whatever N is.
        auto set_of = [p](uint32_t count) { return static_cast<uint16_t>(static_cast<uint16_t>(count) % p->n); };
        // A send of this set run by a DPM callback inside the checks moves
        // the counter: the checks start again for the next count, else two
        // counts would share a set.
        for (;;) {
            const uint16_t was = p->counter;
            s = set_of(was + 1u);
            if (sequential(p)) {
                if (p->busy[s] || stable(h, p->reading_addr) == s + 1u)
                    return ZKMSC_NO_FREE_SET;
                const uint16_t read = stable(h, p->read_counter_addr);
                if (p->kind == ZKMSC_KIND_SEQ_ERROR && static_cast<uint16_t>(was + 1u - read) > p->n)
                    return ZKMSC_SET_OVERRUN;
                if (p->kind == ZKMSC_KIND_SEQ_SEMAPHORE) {
                    if (zkmsc_semaphore_set(h, p->sem_addr[s]) != ZKMSC_OK)
                        return ZKMSC_SEM_TAKEN;
                    sem = true;
                }
                v = was + 1u;
            } else {
                const uint16_t reading = stable(h, p->reading_addr);
                uint32_t skipped = 0;
                while (p->busy[s] || reading == s + 1u) {
                    if (++skipped == p->n)
                        return ZKMSC_NO_FREE_SET;
                    s = set_of(was + 1u + skipped);
                }
                v = was + 1u + skipped;
            }
            if (p->counter == was)
                break;
            if (sem)
                zkmsc_semaphore_clear(h, p->sem_addr[s]);
            sem = false;
        }
        if (!command_room(h, code, r)) {
            if (sem)
                zkmsc_semaphore_clear(h, p->sem_addr[s]);
            return ZKMSC_CMD_FULL;
        }
        p->counter = static_cast<uint16_t>(v);
        p->busy[s] = 1;
        slot = command_reserve(h, code, r);
    }
    const uint32_t at = p->set_addr[s];
    if (p->var_length) {
        wr(h, at, length);
        for (uint16_t k = 0; k < length; ++k)
            wr(h, at + (k + 1u) * h->stride, words[k]);
    } else {
        for (uint16_t k = 0; k < p->w; ++k)
            wr(h, at + k * h->stride, words[k]);
    }
    int result = ZKMSC_OK;
    {
        zk_int_guard lock;
        if (sem)
            result = zkmsc_semaphore_clear(h, p->sem_addr[s]);
        p->busy[s] = 0;
        // A send that interrupted this one may have published a later count:
        // the counter word moves only forward, compared across its wrap.
        const uint16_t c = rd(h, p->write_counter_addr);
        if (static_cast<int16_t>(static_cast<uint16_t>(v) - c) > 0)
            wr(h, p->write_counter_addr, static_cast<uint16_t>(v));
    }
    command_fill(h, slot, command_word(code, sub));
    return result;
}

// Reads a set into `out`: W words, or (length handle) the length word and
// at most W - 1 data words.
int set_read(zkmsc_handle *h, zkmsc_param_handle *p, uint16_t *sets, uint16_t *length, uint16_t *out)
{
    uint16_t s, n = 0, w, r;
    bool publish = false, sem = false;
    {
        zk_int_guard lock;
        const uint16_t g = rd(h, p->reading_addr);
        w = stable(h, p->write_counter_addr);
        r = rd(h, p->read_counter_addr);
        if (g != 0) {  // an interrupted read of this master is copying set g - 1
            s = static_cast<uint16_t>((g - 1u) % p->n);
        } else {
            if (sequential(p) && r != w) {
                n = static_cast<uint16_t>(w - r) <= p->n ? static_cast<uint16_t>(r + 1u)
                                                          : static_cast<uint16_t>(w - p->n + 1u);
                s = static_cast<uint16_t>(n % p->n);
                if (p->kind == ZKMSC_KIND_SEQ_SEMAPHORE) {
                    if (zkmsc_semaphore_set(h, p->sem_addr[s]) != ZKMSC_OK)
                        return ZKMSC_SEM_TAKEN;
                    sem = true;
                }
            } else {
                n = w;
                s = static_cast<uint16_t>(w % p->n);
            }
            wr(h, p->reading_addr, static_cast<uint16_t>(s + 1u));
            publish = true;
        }
    }
    *sets = static_cast<uint16_t>(w - r);
    const uint32_t at = p->set_addr[s];
    if (p->var_length) {
        uint16_t l = rd(h, at);
        if (l > p->w - 1u)  // never more than the caller's W - 1 words
            l = static_cast<uint16_t>(p->w - 1u);
        *length = l;
        for (uint16_t k = 0; k < l; ++k)
            out[k] = rd(h, at + (k + 1u) * h->stride);
    } else {
        for (uint16_t k = 0; k < p->w; ++k)
            out[k] = rd(h, at + k * h->stride);
    }
    int result = ZKMSC_OK;
    if (publish) {
        zk_int_guard lock;
        wr(h, p->reading_addr, 0);
        wr(h, p->read_counter_addr, n);
        if (sem)
            result = zkmsc_semaphore_clear(h, p->sem_addr[s]);
    }
    return result;
}

// A single-word ring the master writes: the entry at w, a new end marker 0
// after it. The marker goes first so the unit never reads past the end.
int ring_put(zkmsc_handle *h, uint32_t base, uint32_t ridx_addr, uint16_t *widx, uint16_t len, uint16_t word,
             bool word_unlocked)
{
    uint32_t status = zk_int_lock();
    const int32_t old = ring_reserve(h, base, ridx_addr, widx, len);
    if (old < 0) {
        zk_int_unlock(status);
        return -1;
    }
    if (word_unlocked)
        zk_int_unlock(status);
    wr(h, base + old * h->stride, word);
    if (!word_unlocked)
        zk_int_unlock(status);
    return 0;
}

void ring_take(zkmsc_handle *h, uint32_t base, uint32_t ridx_addr, uint16_t *ridx, uint16_t len, uint16_t *out)
{
    *out = stable(h, base + (*ridx % len) * h->stride);
    if (*out != 0) {
        *ridx = static_cast<uint16_t>((*ridx + 1u) % len);
        wr(h, ridx_addr, *ridx);
    }
}

}  // namespace

// ---- start-up ----

namespace {

// Where a unit's free area starts until sets or FIFOs take it: behind the
// four rings and their four index words (counted in 64 bits: a wide stride
// must not wrap to a small map).
uint64_t rings_end(uint32_t a, uint32_t b, uint32_t stride) { return (2ull * a + 2ull * b + 4ull) * stride; }

}  // namespace

bool zkmsc_vcm_register()
{
    vcm_module_entry *e = vcm_module_register(ZKMSC_VCM_ID, vcm_module_find(VCM_ID_HBLIB7310, nullptr),
                                              "Master to Slave Communication", 1, 0, 1, VCM_SPB_RELEASE, 0, 0, 0,
                                              VCM_KIND_MODULE);
    if (e == nullptr)
        return false;
    vcm_module_status_set(e, VCM_STATUS_RUNNING);
    return true;
}

int zkmsc_handle_get(zkmsc_handle **out, uint32_t user, uint32_t second, uint32_t start, uint32_t size,
                     uint32_t stride, uint32_t slave_stride, zkmcom_write_fn write, zkmcom_read_fn read, uint16_t a,
                     uint16_t b)
{
    // No place for the handle is refused as a handle that is no set would be,
    // before anything is taken from the heap (so for every call below); so
    // is a handle with no way to the unit's memory, which every call uses.
    if (out == nullptr || write == nullptr || read == nullptr)
        return ZKMSC_BAD_HANDLE;
    // Rings of fewer than 2 words, or a map larger than the DPM, cannot work.
    if (a < 2 || b < 2 || stride == 0 || rings_end(a, b, stride) > size)
        return ZKMSC_NO_DPM;
    auto *h = alloc<zkmsc_handle>(1);
    if (h == nullptr || !enter(live().units, h))
        return ZKMSC_NO_MEMORY;
    h->user = user;
    h->second = second;
    h->start = start;
    h->size = size;
    h->stride = stride;
    h->slave_stride = slave_stride;
    h->write = write;
    h->read = read;
    h->cmd_len = a;
    h->err_len = b;
    h->mcmd_base = 0;
    h->scmd_base = a * stride;
    h->merr_base = 2u * a * stride;
    h->serr_base = (2u * a + b) * stride;
    const uint32_t idx = (2u * a + 2u * b) * stride;
    h->mcmd_ridx_addr = idx;
    h->scmd_ridx_addr = idx + stride;
    h->merr_ridx_addr = idx + 2 * stride;
    h->serr_ridx_addr = idx + 3 * stride;
    h->free_addr = idx + 4 * stride;
    // No init command list before a synchronisation names one: its words
    // would land on the unit's pattern, and the end marker read back as the
    // unit's answer.
    h->init_cmd_ptr = size;
    h->init_status_addr = size;
    h->init_cmd_limit = size;
    *out = h;
    return ZKMSC_OK;
}

void zkmsc_handle_free(zkmsc_handle *h)
{
    // Its sets and FIFOs name it: a handle made later at the same address
    // would take them as its own.
    if (!unit_ok(h) || h->free_addr != rings_end(h->cmd_len, h->err_len, h->stride) || h->in_callback != 0)
        return;
    live().units.leave(h);
    board_free(h);
}

void zkmsc_init_cmd_limit_set(zkmsc_handle *h, uint32_t address)
{
    if (unit_ok(h) && address <= h->size)
        h->init_cmd_limit = address;
}

int zkmsc_info_section_init(zkmsc_info_section **out, uint32_t master_section, uint32_t slave_section,
                            uint16_t marker, uint32_t cmd_list_addr, uint32_t status_addr,
                            const uint16_t *master_list)
{
    if (out == nullptr)
        return ZKMSC_BAD_HANDLE;
    auto *info = alloc<zkmsc_info_section>(1);
    if (info == nullptr || !enter(live().infos, info))
        return ZKMSC_NO_MEMORY;
    info->master_section = master_section;
    info->slave_section = slave_section;
    info->marker = marker;
    info->cmd_list_addr = cmd_list_addr;
    info->status_addr = status_addr;
    info->master_list = master_list;
    *out = info;
    return ZKMSC_OK;
}

int zkmsc_version_set(zkmsc_info_section *info, uint16_t set, uint16_t mar, uint16_t mir, uint16_t mai, uint16_t spb,
                      uint16_t spn, uint16_t plv)
{
    if (!info_ok(info))
        return ZKMSC_BAD_HANDLE;
    if (set != 1 && set != 2)
        return ZKMSC_BAD_VERSION_SET;
    uint16_t *v = set == 1 ? info->master_set1 : info->master_set2;
    const uint16_t words[6] = {mar, mir, mai, spb, spn, plv};
    std::memcpy(v, words, sizeof words);
    return ZKMSC_OK;
}

int zkmsc_synchronize(zkmsc_handle *h, zkmsc_info_section *info, uint32_t master_area, uint32_t slave_area,
                      const uint16_t master_pattern[ZKMSC_PATTERN_WORDS],
                      const uint16_t slave_pattern[ZKMSC_PATTERN_WORDS])
{
    if (!unit_ok(h) || !info_ok(info) || master_pattern == nullptr || slave_pattern == nullptr)
        return ZKMSC_BAD_HANDLE;
    // Interrupts run while it waits for the unit: one that gives the handle
    // back leaves it, as from inside a callback.
    in_callback during(h);
    // A refused synchronisation names no init command list either (the
    // unit may not be there to read it): the list is named on success only.
    h->init_cmd_ptr = h->init_status_addr = h->size;
    if (!board::poll_until(ZKMSC_TIMEOUT_S, [&] { return slave_pattern_is(h, slave_area, slave_pattern); }, zkio_poll))
        return ZKMSC_TIMEOUT;
    for (unsigned k = 0; k < ZKMSC_PATTERN_WORDS; ++k)
        wr(h, slave_word(h, slave_area, k), static_cast<uint16_t>(~slave_pattern[k]));
    master_block_write(h, master_area, info);
    master_pattern_write(h, master_area, master_pattern, 0);
    const uint32_t list_words = master_list_write(h, info);
    for (unsigned k = 0; k < ZKMSC_SLAVE_BLOCK; ++k)
        info->slave_block[k] = rd(h, slave_word(h, slave_area, ZKMSC_PATTERN_WORDS + k));
    if (const int r = slave_list_copy(h, info); r != ZKMSC_OK)
        return r;
    {
        wait_step step;  // one limit for both version sets
        if (const int r = negotiate(h, info, master_area, slave_area, 0, step); r != ZKMSC_OK)
            return r;
        if (info->master_set2[0] != 0 || info->slave_block[6] != 0)
            if (const int r = negotiate(h, info, master_area, slave_area, 6, step); r != ZKMSC_OK)
                return r;
    }
    master_pattern_write(h, master_area, nullptr, 0);
    if (!board::poll_until(ZKMSC_TIMEOUT_S, [&] { return slave_pattern_is(h, slave_area, nullptr); }, zkio_poll)) {
        master_pattern_write(h, master_area, nullptr, 0xFFFF);
        return ZKMSC_TIMEOUT;
    }
    for (unsigned k = 0; k < ZKMSC_MASTER_BLOCK; ++k)
        wr(h, master_word(h, master_area, ZKMSC_PATTERN_WORDS + k), 0);
    for (uint32_t k = 0; k < list_words; ++k)
        wr(h, master_word(h, info->master_section, k), 0);
    h->init_cmd_ptr = info->cmd_list_addr;
    h->init_status_addr = info->status_addr;
    return ZKMSC_OK;
}

int zkmsc_init_cmd_send(zkmsc_handle *h, uint16_t code, uint16_t n, const uint16_t *words)
{
    if (!unit_ok(h) || !zkio_block_ok(words, n))
        return ZKMSC_BAD_HANDLE;
    const uint32_t p = h->init_cmd_ptr;
    // The entry and the end marker after it stay below the unit's control words.
    if (p + (n + 3ull) * h->stride > h->init_cmd_limit)
        return ZKMSC_NO_DPM;
    wr(h, p + h->stride, n);
    for (uint16_t k = 0; k < n; ++k)
        wr(h, p + (k + 2u) * h->stride, words[k]);
    wr(h, p, code);
    h->init_cmd_ptr = p + (n + 2u) * h->stride;
    return ZKMSC_OK;
}

int zkmsc_init_cmd_finished(zkmsc_handle *h)
{
    if (!unit_ok(h))
        return ZKMSC_BAD_HANDLE;
    if (h->init_cmd_ptr >= h->init_cmd_limit)  // no list was started
        return ZKMSC_NO_DPM;
    in_callback during(h);  // it waits for the unit, as the synchronisation does
    wr(h, h->init_cmd_ptr, ZKMSC_LIST_END);
    uint16_t status = 0;
    if (!board::poll_until(ZKMSC_TIMEOUT_S, [&] { return (status = stable(h, h->init_status_addr)) != 0; }, zkio_poll))
        return ZKMSC_TIMEOUT;
    wr(h, h->init_status_addr, 0);
    return status == ZKMSC_INIT_DONE ? int(ZKMSC_OK) : int(static_cast<int16_t>(status));
}

int zkmsc_fw_version_print(char *text, size_t size, const zkmsc_info_section *info)
{
    if (!info_ok(info) || (text == nullptr && size != 0)) {
        if (text != nullptr && size != 0)
            text[0] = 0;
        return 0;
    }
    const uint16_t *b = info->slave_block;
    if (b[14] == 0 && b[16] == 0)
        std::snprintf(text, size, "%u.%u", b[12], b[13]);
    else
        std::snprintf(text, size, "%u.%u.%s%u", b[12], b[13], b[16] == 2 ? "b" : b[16] == 4 ? "a" : "", b[14]);
    return b[24] != 0 ? 1 : 0;
}

namespace {

vcm_module_entry *fw_entry(const zkmsc_info_section *info, uint32_t id, vcm_module_entry *parent, const char *name)
{
    const uint16_t *b = info->slave_block;
    return zkmcom_fw_module(b[12], b[13], b[14], b[15], id, parent, name);
}

}  // namespace

int zkmsc_fw_register_vcm(const zkmsc_info_section *info, uint32_t id, const char *name, uint8_t c0, uint8_t c1,
                          uint8_t c2, uint8_t c3, uint8_t d, uint8_t e, uint32_t a, uint32_t b)
{
    if (!info_ok(info))
        return ZKMSC_BAD_HANDLE;
    vcm_module_entry *module = fw_entry(info, id, nullptr, name);
    if (module == nullptr || zkmcom_fw_describe(module, 1, c0, c1, c2, c3, d, e, a, b) != 0)
        return ZKMSC_NO_MEMORY;
    vcm_module_status_set(module, VCM_STATUS_RUNNING);
    return ZKMSC_OK;
}

int zkmsc_user_fw_register_vcm(const zkmsc_info_section *info, uint32_t id, const char *name, uint8_t c0, uint8_t c1,
                               uint8_t c2, uint8_t c3, uint8_t d, uint8_t e, uint32_t a, uint32_t b)
{
    if (!info_ok(info))
        return ZKMSC_BAD_HANDLE;
    const uint16_t *w = info->slave_block;
    vcm_module_entry *module = vcm_module_register(id, nullptr, name, w[24] & 0xFFu, w[25] & 0xFFu, w[26] & 0xFFu, 0,
                                                   0, 0, 0, VCM_KIND_MODULE);
    if (module == nullptr)
        return ZKMSC_NO_MEMORY;
    // No room for the firmware it is based on is no memory as well: the
    // user's module is left as a failed description leaves it.
    vcm_module_entry *based = fw_entry(info, BASED_ON_ID, module, "based on Zelkor Firmware");
    if (based == nullptr || zkmcom_fw_describe(module, 0, c0, c1, c2, c3, d, e, a, b) != 0)
        return ZKMSC_NO_MEMORY;
    vcm_module_status_set(module, VCM_STATUS_RUNNING);
    vcm_module_status_set(based, VCM_STATUS_RUNNING);
    return ZKMSC_OK;
}

// ---- traffic ----

int zkmsc_param_handle_get(zkmsc_handle *h, zkmsc_param_handle **out, uint16_t kind, uint16_t direction,
                           uint16_t var_length, uint16_t n, uint16_t w)
{
    // A set moves one way only: one made for neither way would move both.
    if (!unit_ok(h) || out == nullptr || (direction != ZKMSC_DIR_READ && direction != ZKMSC_DIR_WRITE))
        return ZKMSC_BAD_HANDLE;
    const bool var = var_length == 1;  // only 1 means a length word (callers pass 2 for fixed sets)
    // W counts the length word and is 16 bits wide; the area is counted in
    // 64 bits, so no product or sum wraps to a small one.
    const uint32_t width = w + (var ? 1u : 0u);
    const uint64_t words = uint64_t(n) * width + 3u + (kind == ZKMSC_KIND_SEQ_SEMAPHORE ? n : 0u);
    if (n == 0 || width == 0 || width > 0xFFFFu || h->free_addr + words * h->stride >= uint64_t(h->size) - 2)
        return ZKMSC_NO_DPM;
    auto *p = alloc<zkmsc_param_handle>(1);
    auto *busy = alloc<uint16_t>(n);
    auto *sets = alloc<uint32_t>(n);
    auto *sems = kind == ZKMSC_KIND_SEQ_SEMAPHORE ? alloc<uint32_t>(n) : nullptr;
    if (p == nullptr || busy == nullptr || sets == nullptr || (kind == ZKMSC_KIND_SEQ_SEMAPHORE && sems == nullptr) ||
        !live().sets.enter(p)) {
        board_free(p);
        board_free(busy);
        board_free(sets);
        board_free(sems);
        return ZKMSC_NO_MEMORY;
    }
    const uint32_t base = h->free_addr;
    p->kind = kind;
    p->direction = direction;
    p->var_length = var ? 1 : 0;
    p->base = base;
    p->n = n;
    p->w = static_cast<uint16_t>(width);
    p->busy = busy;
    p->set_addr = sets;
    p->sem_addr = sems;
    for (uint32_t k = 0; k < n; ++k) {
        sets[k] = base + k * width * h->stride;
        if (sems)
            sems[k] = base + (n * width + 3u + k) * h->stride;
    }
    p->write_counter_addr = base + n * width * h->stride;
    p->read_counter_addr = p->write_counter_addr + h->stride;
    p->reading_addr = p->write_counter_addr + 2 * h->stride;
    p->unit = h;
    h->free_addr = base + uint32_t(words) * h->stride;
    *out = p;
    return ZKMSC_OK;
}

int zkmsc_fifo_handle_get(zkmsc_handle *h, zkmsc_fifo_handle **out, uint16_t kind, uint16_t second, uint16_t d)
{
    if (!unit_ok(h) || out == nullptr)
        return ZKMSC_BAD_HANDLE;
    const uint32_t words = d + 3u;
    if (d < 2 || h->free_addr + uint64_t(words) * h->stride >= uint64_t(h->size) - 2)
        return ZKMSC_NO_DPM;
    auto *f = alloc<zkmsc_fifo_handle>(1);
    if (f == nullptr || !enter(live().fifos, f))
        return ZKMSC_NO_MEMORY;
    f->kind = kind;
    f->second = second;
    f->base = h->free_addr;
    f->d = d;
    f->write_idx_addr = f->base + d * h->stride;
    f->read_idx_addr = f->write_idx_addr + h->stride;
    f->sem_addr = f->write_idx_addr + 2 * h->stride;
    f->unit = h;
    h->free_addr = f->base + words * h->stride;
    *out = f;
    return ZKMSC_OK;
}

uint32_t zkmsc_dpm_space_get(const zkmsc_handle *h)
{
    return unit_ok(h) && h->free_addr < h->size ? (h->size - h->free_addr) / h->stride : 0;
}

int zkmsc_cmd_send(zkmsc_handle *h, uint16_t code, uint16_t sub)
{
    if (!unit_ok(h))
        return ZKMSC_BAD_HANDLE;
    return ring_put(h, h->mcmd_base, h->mcmd_ridx_addr, &h->mcmd_widx, h->cmd_len, command_word(code, sub), false) == 0 ? ZKMSC_OK
                                                                                                        : ZKMSC_CMD_FULL;
}

void zkmsc_cmd_read(zkmsc_handle *h, uint16_t *word)
{
    if (word == nullptr)
        return;
    if (!unit_ok(h)) {
        *word = 0;
        return;
    }
    ring_take(h, h->scmd_base, h->scmd_ridx_addr, &h->scmd_ridx, h->cmd_len, word);
}

int zkmsc_error_write(zkmsc_handle *h, uint16_t code)
{
    if (!unit_ok(h))
        return ZKMSC_BAD_HANDLE;
    return ring_put(h, h->merr_base, h->merr_ridx_addr, &h->merr_widx, h->err_len, code, true) == 0 ? ZKMSC_OK
                                                                                                       : ZKMSC_ERR_FULL;
}

void zkmsc_error_read(zkmsc_handle *h, uint16_t *code)
{
    if (code == nullptr)
        return;
    if (!unit_ok(h)) {
        *code = 0;
        return;
    }
    ring_take(h, h->serr_base, h->serr_ridx_addr, &h->serr_ridx, h->err_len, code);
}

int zkmsc_send(zkmsc_handle *h, zkmsc_param_handle *p, uint16_t code, uint16_t sub, const uint16_t *words)
{
    if (!set_ok(h, p, ZKMSC_DIR_WRITE))
        return ZKMSC_BAD_HANDLE;
    const uint16_t length = p->var_length ? static_cast<uint16_t>(p->w - 1u) : p->w;
    // A null block for the words is refused as a handle that is no set.
    if (!zkio_block_ok(words, length))
        return ZKMSC_BAD_HANDLE;
    return set_write(h, p, code, sub, words, length);
}

int zkmsc_var_send(zkmsc_handle *h, zkmsc_param_handle *p, uint16_t code, uint16_t sub, uint16_t length,
                   const uint16_t *words)
{
    // A fixed set would move its W words through the caller's L.
    if (!set_ok(h, p, ZKMSC_DIR_WRITE) || !p->var_length)
        return ZKMSC_BAD_HANDLE;
    // A length beyond the set would run into the next set: cut to the set.
    if (length > p->w - 1u)
        length = static_cast<uint16_t>(p->w - 1u);
    if (!zkio_block_ok(words, length))
        return ZKMSC_BAD_HANDLE;
    return set_write(h, p, code, sub, words, length);
}

int zkmsc_read(zkmsc_handle *h, zkmsc_param_handle *p, uint16_t *sets, uint16_t *out)
{
    if (!set_ok(h, p, ZKMSC_DIR_READ) || sets == nullptr || out == nullptr)
        return ZKMSC_BAD_HANDLE;
    uint16_t length = 0;
    return set_read(h, p, sets, &length, out);
}

int zkmsc_var_read(zkmsc_handle *h, zkmsc_param_handle *p, uint16_t *sets, uint16_t *length, uint16_t *out)
{
    if (!set_ok(h, p, ZKMSC_DIR_READ) || !p->var_length || sets == nullptr || length == nullptr || out == nullptr)
        return ZKMSC_BAD_HANDLE;
    return set_read(h, p, sets, length, out);
}

uint16_t zkmsc_fifo_space_get(zkmsc_handle *h, zkmsc_fifo_handle *f)
{
    if (!fifo_ok(h, f))
        return 0;
    // The unit's index first: a send from the read's callback moves ours.
    const uint16_t r = stable(h, f->read_idx_addr) % f->d;
    return mod(int32_t(r) - f->res_write_idx - 1, f->d);
}

uint16_t zkmsc_fifo_count_get(zkmsc_handle *h, zkmsc_fifo_handle *f)
{
    if (!fifo_ok(h, f))
        return 0;
    // Index words from the unit are taken mod D: a wild value cannot send
    // the copy outside the FIFO.
    f->write_idx = static_cast<uint16_t>(stable(h, f->write_idx_addr) % f->d);
    f->read_idx = static_cast<uint16_t>(stable(h, f->read_idx_addr) % f->d);
    return mod(int32_t(f->write_idx) - f->read_idx, f->d);
}

int zkmsc_fifo_send(zkmsc_handle *h, zkmsc_fifo_handle *f, uint16_t code, uint16_t sub, uint16_t n,
                    const uint16_t *words)
{
    if (!fifo_ok(h, f) || !zkio_block_ok(words, n))
        return ZKMSC_BAD_HANDLE;
    bool nested, took = false;
    uint16_t start, r;
    int32_t slot = -1;
    {
        zk_int_guard lock;
        constexpr uint16_t HELD = sizeof f->held_slot / sizeof f->held_slot[0];
        if (!command_fits(h, code, &r) ||
            (f->res_write_idx != f->write_idx && code != 0 && f->held_cmds == HELD))
            return ZKMSC_CMD_FULL;
        // The checks that read the DPM come first: code their callbacks run
        // may send on this FIFO or fill the command ring. What they leave is
        // counted after them, with no DPM access before the words are taken.
        if (rd(h, f->sem_addr) != ZKMSC_SEM_MASTER && zkmsc_fifo_space_get(h, f) < n) {
            if (f->kind == ZKMSC_FIFO_REFUSE ||
                mod(int32_t(f->write_idx) - f->res_write_idx - 1, f->d) < n)
                return ZKMSC_FIFO_FULL;
            if (zkmsc_semaphore_set(h, f->sem_addr) != ZKMSC_OK)
                return ZKMSC_SEM_TAKEN;
            took = true;
        }
        // else an interrupted send of ours is overwriting, or the unit left room
        nested = f->res_write_idx != f->write_idx;
        int refused = ZKMSC_OK;
        if (!command_room(h, code, r))
            refused = ZKMSC_CMD_FULL;
        else if (mod(int32_t(f->write_idx) - f->res_write_idx - 1, f->d) < n)
            refused = ZKMSC_FIFO_FULL;
        if (refused != ZKMSC_OK) {
            if (took)
                zkmsc_semaphore_clear(h, f->sem_addr);
            return refused;
        }
        start = f->res_write_idx;
        f->res_write_idx = static_cast<uint16_t>((start + n) % f->d);
        slot = command_reserve(h, code, r);
        if (nested && slot >= 0) {  // goes out when the interrupted send published the words
            if (f->held_cmds < HELD) {
                f->held_slot[f->held_cmds] = uint16_t(slot);
                f->held_word[f->held_cmds++] = command_word(code, sub);
            } else {  // sends nested in this one's checks filled the list: their slots lie before this
                      // one and stay 0 until the words are out, so it may be written now
                command_fill(h, slot, command_word(code, sub));
            }
        }
    }
    for (uint16_t k = 0; k < n; ++k)
        wr(h, f->base + ((start + 1u + k) % f->d) * h->stride, words[k]);
    int result = ZKMSC_OK;
    {
        zk_int_guard lock;
        if (took) {  // drop the oldest words
            f->read_idx = static_cast<uint16_t>((f->res_write_idx + 1u) % f->d);
            wr(h, f->read_idx_addr, f->read_idx);
            result = zkmsc_semaphore_clear(h, f->sem_addr);
        }
        if (nested)  // the interrupted send publishes for both
            return result;
        f->write_idx = f->res_write_idx;
        wr(h, f->write_idx_addr, f->write_idx);
        command_fill(h, slot, command_word(code, sub));
        for (uint16_t k = 0; k < f->held_cmds; ++k)
            command_fill(h, f->held_slot[k], f->held_word[k]);
        f->held_cmds = 0;
    }
    return took && result == ZKMSC_OK ? ZKMSC_FIFO_OVERWRITTEN : result;
}

int zkmsc_fifo_read(zkmsc_handle *h, zkmsc_fifo_handle *f, uint16_t n, uint16_t *out)
{
    if (!fifo_ok(h, f) || !zkio_block_ok(out, n))
        return ZKMSC_BAD_HANDLE;
    uint16_t start;
    bool publish = false;
    {
        zk_int_guard lock;
        if (rd(h, f->sem_addr) == ZKMSC_SEM_MASTER) {  // an interrupted read of ours holds it
            if (mod(int32_t(f->write_idx) - f->res_read_idx, f->d) < n)
                return ZKMSC_FIFO_SHORT;
            start = f->res_read_idx;
        } else {
            if (zkmsc_fifo_count_get(h, f) < n)
                return ZKMSC_FIFO_SHORT;
            if (zkmsc_semaphore_set(h, f->sem_addr) != ZKMSC_OK)
                return ZKMSC_SEM_TAKEN;
            start = static_cast<uint16_t>(stable(h, f->read_idx_addr) % f->d);
            f->read_idx = start;
            publish = true;
        }
        f->res_read_idx = static_cast<uint16_t>((start + n) % f->d);
    }
    for (uint16_t k = 0; k < n; ++k)
        out[k] = rd(h, f->base + ((start + 1u + k) % f->d) * h->stride);
    if (!publish)
        return ZKMSC_OK;
    zk_int_guard lock;
    f->read_idx = f->res_read_idx;
    wr(h, f->read_idx_addr, f->read_idx);
    return zkmsc_semaphore_clear(h, f->sem_addr);
}

int zkmsc_semaphore_set(zkmsc_handle *h, uint32_t address)
{
    if (!unit_ok(h))
        return ZKMSC_BAD_HANDLE;
    if (address >= h->size)  // no word of the unit's memory: nothing to take
        return ZKMSC_SEM_TAKEN;
    if (stable(h, address) == ZKMSC_SEM_SLAVE)
        return ZKMSC_SEM_TAKEN;
    wr(h, address, ZKMSC_SEM_MASTER);
    return stable(h, address) == ZKMSC_SEM_SLAVE ? ZKMSC_SEM_TAKEN : ZKMSC_OK;
}

int zkmsc_semaphore_clear(zkmsc_handle *h, uint32_t address)
{
    if (!unit_ok(h))
        return ZKMSC_BAD_HANDLE;
    if (address >= h->size)
        return ZKMSC_SEM_NOT_HELD;
    if (stable(h, address) != ZKMSC_SEM_MASTER)
        return ZKMSC_SEM_NOT_HELD;
    wr(h, address, ZKMSC_SEM_FREE);
    return ZKMSC_OK;
}
