// The board-library heap, the global and data-acquisition sections, and the
// word-access copy.

#include <algorithm>
#include <cstring>

#include "frame/board_init.h"
#include "frame/cfg.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "host/vcm.h"
#include "platform/memory.h"

extern "C" {
uint32_t _ZK_HEAP_START;
uint32_t _ZK_HEAP_END;
uint32_t _ZK_HEAP;
uint8_t _zk_badlist;
uint32_t cfg_DAQ_MallocSecStart;
uint32_t cfg_DAQ_MallocSecPtr;
uint32_t cfg_DAQ_MallocSecEnd;
}

bool heap_alloc_fault();
void heap_lay_out();

namespace {

// Free-list header of the board-library heap and the sections: 8 bytes in
// front of every block, next free header (board address) and size in 8-byte
// units, header included.
struct header {
    uint32_t next;
    uint32_t size;
};

inline header &hdr(uint32_t a) { return *board::unchecked<header>(a); }
inline void *ptr_of(uint32_t a) { return board::unchecked<void>(a); }

bool board_address(const void *p, uint32_t &a)
{
    uintptr_t u = reinterpret_cast<uintptr_t>(p);
    if (u > 0xFFFFFFFFu)
        return false;
    a = static_cast<uint32_t>(u);
    return true;
}

// ---- board-library heap ----

header _zk_membase;  // list head, size 0; lies in the image's data, below 4 GiB
uint32_t _zk_avail;  // roving pointer, 0 until the first zk_malloc

uint32_t membase() { return board::addr(&_zk_membase); }

// Gets `units` more from the break, or fewer when only the top free block
// needs topping up. Returns the roving pointer after merging, or 0.
uint32_t zk_morecore(uint32_t units)
{
    if (units > ZK_HEAP_SIZE / 8)
        return 0;  // could never fit; also keeps units * 8 from wrapping
    uint32_t ask = std::max<uint32_t>(units, 128);
    uint32_t old = zk_sbrk(ask * 8);
    if (old == HEAP_SBRK_FAIL) {
        uint32_t highest = 0;
        for (uint32_t p = _zk_membase.next; p != membase(); p = hdr(p).next)
            highest = std::max(highest, p);
        ask = highest && highest + hdr(highest).size * 8 == _ZK_HEAP ? units - hdr(highest).size : units;
        old = zk_sbrk(ask * 8);
        if (old == HEAP_SBRK_FAIL)
            return 0;
    }
    hdr(old).size = ask;
    zk_free(ptr_of(old + 8));
    return _zk_avail;
}

// ---- sections ----

// Roving pointer, head and first header of one section, and its bounds.
struct section {
    uint32_t freep, base, baseptr;
    bool init_done;
};

section global_sec, daq_sec;

// Bounds of the global section live in the configuration block; those of
// the data-acquisition section in our own words.
struct global_bounds {
    static zk7310_cfg *cfg() { return zk7310_cfg_block(); }
    static uint32_t start() { return cfg()->__cfg_MallocSecStart; }
    static uint32_t end() { return cfg()->__cfg_MallocSecEnd; }
    static uint32_t brk() { return cfg()->__cfg_MallocSecPtr; }
    static void set_brk(uint32_t v) { cfg()->__cfg_MallocSecPtr = v; }
};

struct daq_bounds {
    static uint32_t start() { return cfg_DAQ_MallocSecStart; }
    static uint32_t end() { return cfg_DAQ_MallocSecEnd; }
    static uint32_t brk() { return cfg_DAQ_MallocSecPtr; }
    static void set_brk(uint32_t v) { cfg_DAQ_MallocSecPtr = v; }
};

template <class B>
void section_free(section &s, void *p)
{
    uint32_t a;
    // Null, a pointer from elsewhere or one before any allocation: nothing to do.
    if (!p || !s.freep || !board_address(p, a) || (a & 3) || a < s.base + 16 || a >= B::brk())
        return;
    uint32_t bp = a - 8;
    uint32_t size = hdr(bp).size;
    if (size == 0 || uint64_t(bp) + uint64_t(size) * 8 > B::brk())
        return;
    uint32_t f = s.freep;
    for (; !(bp > f && bp < hdr(f).next); f = hdr(f).next) {
        // A block that is already free is left alone (and the walk cannot
        // circle for ever looking for its gap).
        if (bp == f || bp == hdr(f).next)
            return;
        if (f >= hdr(f).next && (bp > f || bp < hdr(f).next))
            break;
    }
    if (f < bp && bp < f + hdr(f).size * 8)
        return;  // inside a free block
    uint32_t next = hdr(f).next;
    if (bp + size * 8 == next) {
        hdr(bp).size = size + hdr(next).size;
        hdr(bp).next = hdr(next).next;
    } else {
        hdr(bp).next = next;
    }
    if (f + hdr(f).size * 8 == bp) {
        hdr(f).size += hdr(bp).size;
        hdr(f).next = hdr(bp).next;
    } else {
        hdr(f).next = bp;
    }
    s.freep = f;
}

template <class B>
uint32_t section_more(section &s, uint32_t units)
{
    uint32_t brk = B::brk();
    if (uint64_t(brk) + uint64_t(units) * 8 >= B::end())
        return 0;
    hdr(brk).size = units;
    uint32_t now = brk + units * 8;
    B::set_brk((now + 7) & ~7u);
    section_free<B>(s, ptr_of(brk + 8));
    return s.freep;
}

template <class B>
void *section_alloc(section &s, size_t n)
{
    if (heap_alloc_fault())
        return nullptr;
    uint32_t start = B::start(), end = B::end();
    // Sizes beyond the section can never fit; refusing them here also keeps
    // the unit arithmetic below from wrapping.
    if (end <= start || uint64_t(n) > end - start)
        return nullptr;
    uint32_t units = static_cast<uint32_t>((uint64_t(n) + 7) / 8 + 1);
    if (!s.freep) {
        // headers are read as words: an odd start is rounded up
        uint32_t base = (start + 7) & ~7u;
        if (uint64_t(base) + 8 >= end)
            return nullptr;
        s.base = s.baseptr = s.freep = base;
        hdr(base) = {base, 0};
        B::set_brk(std::max(B::brk(), base) + 8);
    }
    uint32_t prev = s.freep;
    for (uint32_t p = hdr(prev).next;; prev = p, p = hdr(p).next) {
        if (hdr(p).size >= units) {
            if (hdr(p).size == units) {
                hdr(prev).next = hdr(p).next;
            } else {
                hdr(p).size -= units;
                p += hdr(p).size * 8;
                hdr(p).size = units;
            }
            s.freep = prev;
            return ptr_of(p + 8);
        }
        if (p == s.freep) {
            p = section_more<B>(s, units);
            if (!p)
                return nullptr;
        }
    }
}

// ---- word-access copy ----

// Source words are read whole, also where only some of their bytes belong to
// the range: the address sanitizer must not object to the rest of the word.
__attribute__((no_sanitize("address"))) inline uint32_t load_word(uintptr_t a)
{
    return *reinterpret_cast<const volatile uint32_t *>(a);
}

// A partial destination word is written back whole with its other bytes
// unchanged (the merge below): the same holds for the sanitizer.
__attribute__((no_sanitize("address"))) inline void store_word(uintptr_t a, uint32_t v)
{
    *reinterpret_cast<volatile uint32_t *>(a) = v;
}

// Writes bytes [first, first + count) of `value` into the destination word
// at `a`, keeping its other bytes; read, merge and write are one locked step.
void merge_word(uintptr_t a, uint32_t value, unsigned first, unsigned count)
{
    uint8_t keep[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    std::memset(keep + first, 0, count);
    uint32_t mask;
    std::memcpy(&mask, keep, 4);
    zk_int_guard lock;
    store_word(a, (load_word(a) & mask) | (value & ~mask));
}

// Word whose memory bytes are those of w0 from byte `shift` on, then of w1.
inline uint32_t funnel(uint32_t w0, uint32_t w1, unsigned shift)
{
    if (shift == 0)
        return w0;
    unsigned bits = 8 * shift;
    if constexpr (zk::host_is_big_endian)
        return (w0 << bits) | (w1 >> (32 - bits));
    else
        return (w0 >> bits) | (w1 << (32 - bits));
}

void copy_words(uintptr_t d, uintptr_t s, size_t words)
{
    for (; words >= 4; words -= 4, d += 16, s += 16) {
        uint32_t a = load_word(s), b = load_word(s + 4), c = load_word(s + 8), e = load_word(s + 12);
        store_word(d, a);
        store_word(d + 4, b);
        store_word(d + 8, c);
        store_word(d + 12, e);
    }
    for (; words; words--, d += 4, s += 4)
        store_word(d, load_word(s));
}

// Differently misaligned: source words pass through an 8-byte staging pair
// (w0, w1); each source word holding a byte of the range is read once.
void copy_shifted(uintptr_t d, uintptr_t s, size_t n)
{
    uintptr_t dend = d + n, send = s + n;
    uintptr_t dw = d & ~uintptr_t(3);
    // Source address of the first byte of destination word dw (may lie before s).
    uintptr_t sa = s - (d - dw);
    uintptr_t sw = sa & ~uintptr_t(3);
    unsigned shift = sa & 3;
    auto needed = [&](uintptr_t w) { return w + 4 > s && w < send; };
    uint32_t w0 = needed(sw) ? load_word(sw) : 0;
    uint32_t w1 = needed(sw + 4) ? load_word(sw + 4) : 0;
    for (; dw < dend; dw += 4) {
        uint32_t v = funnel(w0, w1, shift);
        unsigned first = dw < d ? unsigned(d - dw) : 0;
        unsigned last = dw + 4 > dend ? unsigned(dend - dw) : 4;
        if (first == 0 && last == 4)
            store_word(dw, v);
        else
            merge_word(dw, v, first, last - first);
        sw += 4;
        w0 = w1;
        w1 = needed(sw + 4) ? load_word(sw + 4) : 0;
    }
}

}  // namespace

// ---- board-library heap ----

void zk_heap_reset()
{
    _zk_membase = {};
    _zk_avail = 0;
    _zk_badlist = 0;
}

uint32_t zk_sbrk(uint32_t increment)
{
    heap_lay_out();
    if (increment == 0)
        return _ZK_HEAP;
    uint32_t old = _ZK_HEAP, now = old + increment;
    // an increment that wraps 32 bits is no move inside the region
    if (now < old || now <= _ZK_HEAP_START || now >= _ZK_HEAP_END)
        return HEAP_SBRK_FAIL;
    _ZK_HEAP = now;
    return old;
}

void *zk_malloc(size_t n)
{
    if (heap_alloc_fault())
        return nullptr;
    heap_lay_out();
    if (!_zk_avail) {
        _zk_membase = {membase(), 0};
        _zk_avail = membase();
    }
    if (n == 0)
        n = 1;
    if (uint64_t(n) > 0xFFFFFFF7u || _zk_badlist)
        return nullptr;
    uint32_t units = static_cast<uint32_t>((n + 7) / 8 + 1);
    uint32_t prev = _zk_avail;
    for (uint32_t p = hdr(prev).next;; prev = p, p = hdr(p).next) {
        if (hdr(p).size >= units) {
            if (hdr(p).size > units + 2) {
                uint32_t rest = p + units * 8;
                hdr(rest) = {hdr(p).next, hdr(p).size - units};
                hdr(prev).next = rest;
                hdr(p).size = units;
            } else {
                hdr(prev).next = hdr(p).next;  // up to two units of slack go with it
            }
            _zk_avail = prev;
            return ptr_of(p + 8);
        }
        if (p == _zk_avail) {
            p = zk_morecore(units);
            if (!p || _zk_badlist)
                return nullptr;
        }
    }
}

void zk_free(void *p)
{
    uint32_t a;
    if (!p || !_zk_avail || !board_address(p, a))
        return;
    uint32_t bp = a - 8;
    // Pointers that never came from this heap are ignored.
    if ((a & 7) || bp < _ZK_HEAP_START || bp >= _ZK_HEAP)
        return;
    uint32_t size = hdr(bp).size;
    uint32_t end = bp + size * 8;
    if (size == 0 || uint64_t(bp) + uint64_t(size) * 8 > _ZK_HEAP) {
        _zk_badlist = 1;
        return;
    }
    uint32_t f = _zk_avail;
    // A sorted ring has at most one free block per 8 bytes of heap.
    for (uint32_t steps = 0;; f = hdr(f).next) {
        uint32_t next = hdr(f).next;
        if (bp == next) {
            _zk_avail = f;  // already free
            return;
        }
        if ((f < bp && bp < next) || (f >= next && (bp > f || bp < next)))
            break;
        if (++steps > ZK_HEAP_SIZE / 8 + 2) {
            _zk_badlist = 1;
            return;
        }
    }
    uint32_t next = hdr(f).next;
    uint32_t f_end = f + hdr(f).size * 8;
    if (f < bp && bp < f_end) {
        if (end <= f_end)
            _zk_avail = f;  // inside a free block: already free
        else
            _zk_badlist = 1;
        return;
    }
    if (bp < next && end > next) {
        _zk_badlist = 1;
        return;
    }
    if (end == next) {
        hdr(bp) = {hdr(next).next, size + hdr(next).size};
    } else {
        hdr(bp).next = next;
    }
    if (f_end == bp) {
        hdr(f).size += hdr(bp).size;
        hdr(f).next = hdr(bp).next;
    } else {
        hdr(f).next = bp;
    }
    _zk_avail = f;
}

// ---- sections ----

void zkmalloc_power_on()
{
    global_sec = {};
    daq_sec = {};
    cfg_DAQ_MallocSecStart = cfg_DAQ_MallocSecPtr = cfg_DAQ_MallocSecEnd = 0;
}

void zkmem_init()
{
    if (global_sec.init_done)
        return;
    global_sec.init_done = true;
    zk7310_cfg *cfg = zk7310_cfg_block();
    cfg->__cfg_MallocSecPtr = cfg->__cfg_MallocSecStart.get();
    // the section ends where the host's memory begins
    cfg->__cfg_MallocSecEnd = cfg->__cfg_hostmem_start.get();
    zkmem_init_daq();
}

void zkmem_init_daq()
{
    if (daq_sec.init_done)
        return;
    zk7310_cfg *cfg = zk7310_cfg_block();
    // Board initialisation sets both sections before it places the DAQ
    // memory: latching empty bounds then would leave the section empty for
    // good, so the bounds are taken only once the memory has a size.
    if (cfg->__cfg_zkdaqmem_size == 0)
        return;
    daq_sec.init_done = true;
    uint32_t daq = cfg->__cfg_zkdaqmem_start;
    cfg_DAQ_MallocSecStart = cfg_DAQ_MallocSecPtr = (daq + 4 + 7) & ~7u;
    cfg_DAQ_MallocSecEnd = daq + cfg->__cfg_zkdaqmem_size;
}

void zk7310_daqmem_init()
{
    zk7310_cfg *c = zk7310_cfg_block();
    if (zk7310_at_least_1_23(c)) {
        c->__cfg_zkdaqmem_start = ZK7310_DAQMEM_NEW_BASE;
        // Less external memory than the reserved part leaves none for data
        // acquisition (instead of a size that wrapped below zero).
        const uint32_t ext = c->__cfg_ext_global_ram_size;
        c->__cfg_zkdaqmem_size = ext > ZK7310_EXT_GLOBAL_RESERVED ? ext - ZK7310_EXT_GLOBAL_RESERVED : 0;
    } else if (zk7310_is_new_generation(c->__cfg_version, c->__cfg_revision)) {
        c->__cfg_zkdaqmem_start = c->__cfg_hostmem_start + c->__cfg_hostmem_size;
    } else {
        c->__cfg_zkdaqmem_size = 0;
    }
    zkmem_init_daq();
}

void zkmem_vcm_register()
{
    vcm_module_entry *entry = vcm_module_find(VCM_ID_MEMORY, nullptr);
    if (entry && vcm_module_status_get(entry) == VCM_STATUS_RUNNING)
        return;
    vcm_module_entry *parent = vcm_module_find(VCM_ID_HBLIB7310, nullptr);
    entry = vcm_module_register(VCM_ID_MEMORY, parent, "Memory Management Module", 1, 2, 0, 15, 0, 0, 0,
                                VCM_KIND_MODULE);
    vcm_module_status_set(entry, VCM_STATUS_RUNNING);
}

void *malloc_global(size_t size) { return section_alloc<global_bounds>(global_sec, size); }
void free_global(void *p) { section_free<global_bounds>(global_sec, p); }
void *malloc_global_daq(size_t size) { return section_alloc<daq_bounds>(daq_sec, size); }
void free_global_daq(void *p) { section_free<daq_bounds>(daq_sec, p); }

// ---- word-access copy ----

void *zk_memcpyx(void *dst, const void *src, size_t n)
{
    if (n == 0)
        return dst;
    uintptr_t d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(src);
    unsigned dm = d & 3, sm = s & 3;
    if (dm != sm) {
        copy_shifted(d, s, n);
        return dst;
    }
    if (dm) {
        // partial first word, merged
        unsigned count = unsigned(std::min<size_t>(4 - dm, n));
        merge_word(d - dm, load_word(s - sm), dm, count);
        d += count;
        s += count;
        n -= count;
    }
    copy_words(d, s, n / 4);
    if (n & 3) {
        size_t whole = n & ~size_t(3);
        merge_word(d + whole, load_word(s + whole), 0, unsigned(n & 3));
    }
    return dst;
}
