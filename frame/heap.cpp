// The application heap: our boundary-tag allocator over board_sbrk, the
// heap monitor's guard words and usage bitmap, the locked hblib_ wrappers,
// the heap information block and its statistics.

#include "frame/heap.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "frame/intlock.h"
#include "frame/stdsvc.h"
#include "host/vcm.h"
#include "platform/memory.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZK_HEAP_QUARANTINE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZK_HEAP_QUARANTINE 1
#endif
#endif
#ifdef ZK_HEAP_QUARANTINE
#include <sanitizer/asan_interface.h>
#endif

extern "C" {
uint32_t _HEAP_START;
uint32_t _HEAP_END;
uint32_t _HEAP;
// In writable data with bytes in the file: the sealing step (tools/seal.py) patches it.
__attribute__((section(".data"))) uint32_t zk7310_app_heap_mon_on_off;
uint32_t zk7310_app_heap_mon_on_off_bk;
uint32_t *zk7310_fse_heap_usage_data;
heap_info_block *vcm_heap_info;
vcm_module_entry *malloc_vcm;
}

// Pool resets of the board-library heap and the sections (in zkmalloc.cpp).
void zkmalloc_power_on();
void zk_heap_reset();

namespace {

// ---- allocator ----
//
// A chunk starts with two 32-bit words: `prev_foot`, the size of the previous
// chunk while that one is free, and `head`, this chunk's size (a multiple of 8)
// with CINUSE (this chunk in use) and PINUSE (previous chunk in use). The
// caller's block starts 8 bytes in and may also use the next chunk's
// prev_foot, hence usable = size - 4. Free chunks keep forward and back links
// in their first two payload words and sit in size bins. The top chunk borders
// the break and is cut from, never binned. Each segment (a run of memory
// obtained contiguously through board_sbrk) keeps HEAP_TOP_FOOT bytes behind
// its top chunk; when a later break is not contiguous the segment is closed:
// a fence post ends its chunk run and its record {base, size, older record}
// lies in that foot.

constexpr uint32_t PINUSE = 1, CINUSE = 2, FLAGS = PINUSE | CINUSE;
constexpr uint32_t FENCE_SIZE = 4;  // a head whose size is 4 is a fence post
constexpr uint32_t MIN_CHUNK = 16;
constexpr uint32_t MAX_REQUEST = 0x7FFFFF00u;
constexpr uint32_t GRANULARITY = 0x10000;  // break moves in 64 KB steps when it can
constexpr unsigned SMALL_BINS = 64;        // exact sizes below 512
constexpr unsigned NBINS = 96;
constexpr uint32_t SEG_RECORD = 16;        // record offset inside the foot

struct dl_state {
    uint32_t top, topsize;
    uint32_t seg_base, seg_size;  // the open segment
    uint32_t closed;              // record of the newest closed segment, 0 = none
    uint32_t footprint, max_footprint;
    uint32_t binmap[NBINS / 32];
    uint32_t bins[NBINS];  // first chunk of each bin, 0 = empty
};
dl_state gm;

inline uint32_t &word(uint32_t a) { return *board::unchecked<uint32_t>(a); }
inline uint32_t &prev_foot(uint32_t c) { return word(c); }
inline uint32_t &head(uint32_t c) { return word(c + 4); }
inline uint32_t &fd(uint32_t c) { return word(c + 8); }
inline uint32_t &bk(uint32_t c) { return word(c + 12); }
inline uint32_t chunk_size(uint32_t c) { return head(c) & ~FLAGS; }
inline uint32_t mem_of(uint32_t c) { return c + 8; }
inline void *ptr_of(uint32_t a) { return board::unchecked<void>(a); }
inline uint32_t align8(uint32_t a) { return (a + 7) & ~7u; }

// Pointer -> board address without aborting on a host pointer (foreign
// pointers handed to a free are ignored, not fatal).
bool board_address(const void *p, uint32_t &a)
{
    uintptr_t u = reinterpret_cast<uintptr_t>(p);
    if (u > 0xFFFFFFFFu)
        return false;
    a = static_cast<uint32_t>(u);
    return true;
}

uint32_t request_size(size_t n) { return n + 4 <= MIN_CHUNK ? MIN_CHUNK : (static_cast<uint32_t>(n) + 4 + 7) & ~7u; }

unsigned bin_index(uint32_t size)
{
    if (size < SMALL_BINS * 8)
        return size >> 3;
    unsigned log2 = 31 - __builtin_clz(size);
    return SMALL_BINS + (log2 - 9);
}

void bin_insert(uint32_t c, uint32_t size)
{
    unsigned i = bin_index(size);
    uint32_t first = gm.bins[i];
    fd(c) = first;
    bk(c) = 0;
    if (first)
        bk(first) = c;
    gm.bins[i] = c;
    gm.binmap[i / 32] |= 1u << (i % 32);
}

void bin_unlink(uint32_t c, uint32_t size)
{
    unsigned i = bin_index(size);
    uint32_t f = fd(c), b = bk(c);
    if (b)
        fd(b) = f;
    else
        gm.bins[i] = f;
    if (f)
        bk(f) = b;
    if (!gm.bins[i])
        gm.binmap[i / 32] &= ~(1u << (i % 32));
}

// Smallest binned chunk of at least nb bytes, or 0.
uint32_t bin_find(uint32_t nb)
{
    for (unsigned i = bin_index(nb); i < NBINS; i++) {
        if (!(gm.binmap[i / 32] & (1u << (i % 32)))) {
            // skip the rest of an empty map word at once
            if ((gm.binmap[i / 32] >> (i % 32)) == 0)
                i |= 31;
            continue;
        }
        uint32_t best = 0, best_size = 0;
        for (uint32_t c = gm.bins[i]; c; c = fd(c)) {
            uint32_t s = chunk_size(c);
            if (s >= nb && (!best || s < best_size)) {
                best = c;
                best_size = s;
                if (s == nb)
                    break;
            }
        }
        if (best)
            return best;
    }
    return 0;
}

void set_top(uint32_t c, uint32_t size)
{
    gm.top = c;
    gm.topsize = size;
    head(c) = size | PINUSE;
}

// Marks [c, c+size) in use; the chunk behind it learns that.
void set_inuse(uint32_t c, uint32_t size)
{
    head(c) = size | CINUSE | (head(c) & PINUSE);
    head(c + size) |= PINUSE;
}

// Writes a free chunk with its footer and bins it. The caller has merged.
void make_free(uint32_t c, uint32_t size)
{
    head(c) = size | PINUSE;
    prev_foot(c + size) = size;
    head(c + size) &= ~PINUSE;
    bin_insert(c, size);
}

void close_segment()
{
    uint32_t seg_end = gm.seg_base + gm.seg_size;
    uint32_t foot = seg_end - HEAP_TOP_FOOT;
    uint32_t fence = gm.top;
    if (gm.topsize >= MIN_CHUNK) {
        // the old top becomes an ordinary free chunk ended by the fence post
        fence = foot;
        head(fence) = FENCE_SIZE | CINUSE;
        make_free(gm.top, gm.topsize);
    } else {
        head(fence) = FENCE_SIZE | CINUSE | PINUSE;
    }
    word(foot + SEG_RECORD) = gm.seg_base;
    word(foot + SEG_RECORD + 4) = gm.seg_size;
    word(foot + SEG_RECORD + 8) = gm.closed;
    gm.closed = foot + SEG_RECORD;
    gm.top = 0;
    gm.topsize = 0;
}

// Grows the heap so that the top chunk holds at least nb bytes.
bool sys_grow(uint32_t nb)
{
    uint32_t brk = board_sbrk(0);
    bool contiguous = gm.top && brk == gm.seg_base + gm.seg_size;
    uint64_t need = contiguous ? uint64_t(nb) - gm.topsize : (align8(brk) - brk) + uint64_t(nb) + HEAP_TOP_FOOT;
    uint64_t rounded = (need + GRANULARITY - 1) & ~uint64_t(GRANULARITY - 1);
    uint32_t got = HEAP_SBRK_FAIL, size = 0;
    for (uint64_t ask : {rounded, (need + 7) & ~uint64_t(7)}) {
        if (ask > 0xFFFFFFFFu)
            continue;
        got = board_sbrk(static_cast<uint32_t>(ask));
        if (got != HEAP_SBRK_FAIL) {
            size = static_cast<uint32_t>(ask);
            break;
        }
    }
    if (got == HEAP_SBRK_FAIL)
        return false;
    gm.footprint += size;
    gm.max_footprint = std::max(gm.max_footprint, gm.footprint);
    if (contiguous && got == gm.seg_base + gm.seg_size) {
        gm.seg_size += size;
        set_top(gm.top, gm.topsize + size);
        return true;
    }
    if (gm.top)
        close_segment();
    uint32_t base = align8(got);
    gm.seg_base = base;
    gm.seg_size = (got + size - base) & ~7u;
    set_top(base, gm.seg_size - HEAP_TOP_FOOT);
    return true;
}

uint32_t alloc_chunk(uint32_t nb)
{
    if (uint32_t c = bin_find(nb)) {
        uint32_t size = chunk_size(c);
        bin_unlink(c, size);
        if (size - nb >= MIN_CHUNK) {
            head(c) = nb | CINUSE | (head(c) & PINUSE);
            make_free(c + nb, size - nb);
        } else {
            set_inuse(c, size);
        }
        return c;
    }
    if (!gm.top || gm.topsize < nb) {
        if (!sys_grow(nb))
            return 0;
    }
    uint32_t c = gm.top;
    uint32_t rest = gm.topsize - nb;
    head(c) = nb | CINUSE | PINUSE;
    set_top(c + nb, rest);
    return c;
}

// ---- quarantine (address-sanitizer builds) ----
//
// Held chunks stay in use for the allocator, so nothing of it reads or
// writes their payload; the sanitizer reports whoever else does.
void free_chunk(uint32_t c);

#ifdef ZK_HEAP_QUARANTINE
constexpr uint32_t QUARANTINE_CHUNKS = 256;
constexpr uint32_t QUARANTINE_BYTES = 1u << 20;
// A chunk's size is kept with it: its header lies in board memory, which a
// fresh board zeroes under it and a stray write of the block before changes.
struct held_chunk {
    uint32_t c, size;
};
struct quarantine {
    bool on = false;
    held_chunk chunk[QUARANTINE_CHUNKS] = {};
    uint32_t first = 0, count = 0, bytes = 0;
};
quarantine quar;

void payload_poisoned(const held_chunk &h, bool poisoned)
{
    void *p = ptr_of(mem_of(h.c));
    const size_t n = h.size - 8;
    if (poisoned)
        ASAN_POISON_MEMORY_REGION(p, n);
    else
        ASAN_UNPOISON_MEMORY_REGION(p, n);
}

// What becomes free is the allocator's again, whoever poisoned it: its
// links are written there, and it is handed out again.
void payload_freed(uint32_t c, uint32_t size) { payload_poisoned({c, size}, false); }

// A held chunk's payload is poisoned: only then is the list walked (a queue
// of thousands of nodes freed walked 256 entries for each). Its user may
// have poisoned a block of its own, which is still no held one.
bool held(uint32_t c)
{
    if (quar.count == 0 || !__asan_address_is_poisoned(ptr_of(mem_of(c))))
        return false;
    for (uint32_t i = 0; i < quar.count; ++i)
        if (quar.chunk[(quar.first + i) % QUARANTINE_CHUNKS].c == c)
            return true;
    return false;
}

// The oldest held chunk back to the allocator (`give` false: the heap is
// being laid out anew, only the poison goes).
void release_oldest(bool give)
{
    const held_chunk h = quar.chunk[quar.first];
    quar.first = (quar.first + 1) % QUARANTINE_CHUNKS;
    quar.count--;
    quar.bytes -= h.size;
    if (give)
        free_chunk(h.c);
    else
        payload_poisoned(h, false);
}

// True when something was given back (an allocation that failed may retry).
bool release_all(bool give)
{
    const bool any = quar.count != 0;
    while (quar.count)
        release_oldest(give);
    return any;
}
#else
void payload_freed(uint32_t, uint32_t) {}
bool held(uint32_t) { return false; }
bool release_all(bool) { return false; }
#endif

// The chunk of an allocator block handed out earlier, or 0 for anything else
// (null, foreign, misaligned, already free).
uint32_t inuse_chunk(const void *p)
{
    uint32_t m;
    if (!p || !board_address(p, m) || (m & 7) || m < _HEAP_START + 8 || m >= _HEAP)
        return 0;
    // A header inside a block the quarantine holds is none (and unreadable).
    uint32_t c = m - 8;
    if (heap_quarantined(ptr_of(c + 4), 4))
        return 0;
    uint32_t h = head(c), size = h & ~FLAGS;
    if (!(h & CINUSE) || size < MIN_CHUNK || (size & 7) || uint64_t(c) + size + 8 > _HEAP)
        return 0;
    if (heap_quarantined(ptr_of(c + size + 4), 4) || !(head(c + size) & PINUSE))
        return 0;
    return held(c) ? 0 : c;
}

void free_chunk(uint32_t c)
{
    uint32_t size = chunk_size(c);
    payload_freed(c, size);
    if (!(head(c) & PINUSE)) {
        uint32_t prev_size = prev_foot(c);
        c -= prev_size;
        bin_unlink(c, prev_size);
        size += prev_size;
    }
    uint32_t next = c + size;
    if (next == gm.top) {
        set_top(c, size + gm.topsize);
        return;
    }
    uint32_t nh = head(next);
    if ((nh & ~FLAGS) != FENCE_SIZE && !(nh & CINUSE)) {
        uint32_t next_size = nh & ~FLAGS;
        bin_unlink(next, next_size);
        size += next_size;
    }
    make_free(c, size);
}

// A chunk its user gave back: free, or held while the quarantine is on.
void retire(uint32_t c)
{
#ifdef ZK_HEAP_QUARANTINE
    if (quar.on) {
        while (quar.count == QUARANTINE_CHUNKS || (quar.count && quar.bytes + chunk_size(c) > QUARANTINE_BYTES))
            release_oldest(true);
        const held_chunk h{c, chunk_size(c)};
        quar.chunk[(quar.first + quar.count) % QUARANTINE_CHUNKS] = h;
        quar.count++;
        quar.bytes += h.size;
        payload_poisoned(h, true);
        return;
    }
#endif
    free_chunk(c);
}

// Gives the tail of in-use chunk c beyond nb back, when it is big enough.
void shrink_chunk(uint32_t c, uint32_t nb)
{
    uint32_t size = chunk_size(c);
    if (size - nb < MIN_CHUNK)
        return;
    head(c) = nb | CINUSE | (head(c) & PINUSE);
    uint32_t rest = c + nb;
    head(rest) = (size - nb) | CINUSE | PINUSE;
    free_chunk(rest);
}

// ---- layout and power-on ----

bool laid_out;
unsigned long layouts;
uint32_t sealed_mon_word;  // the enable word as the image was built
unsigned fail_countdown;
bool fail_persistent, failing;
unsigned long alloc_calls;

void dl_reset()
{
    release_all(false);
    gm = dl_state{};
}

void lay_out()
{
    if (!laid_out)
        heap_setup(heap_layout_default());
}

}  // namespace

// Whichever pool is used first lays out all of local memory's pools.
void heap_lay_out() { lay_out(); }

namespace {

void heap_power_on()
{
    zk7310_app_heap_mon_on_off = sealed_mon_word;
    zk7310_app_heap_mon_on_off_bk = 0;
    laid_out = false;
    vcm_heap_info = nullptr;
    malloc_vcm = nullptr;
    fail_countdown = 0;
    fail_persistent = failing = false;
    alloc_calls = 0;
    zkmalloc_power_on();
    heap_setup(heap_layout_default());
}

[[maybe_unused]] const bool power_on_registered = [] {
    sealed_mon_word = zk7310_app_heap_mon_on_off;
    board::memory_clear_hook(heap_power_on);
    return true;
}();

// ---- monitor ----

void usage_bit(uint32_t raw, bool set)
{
    uint32_t *map = zk7310_fse_heap_usage_data;
    uint32_t k = (raw - _HEAP_START) / HEAP_MON_GRANULE;
    // Blocks beyond the bitmap's 16 MB keep their guards but are not marked:
    // the bitmap is never written past its end.
    if (!map || raw < _HEAP_START || k >= HEAP_MON_BITMAP_BITS)
        return;
    if (set)
        map[k / 32] |= 1u << (k % 32);
    else
        map[k / 32] &= ~(1u << (k % 32));
}

void write_guards(uint32_t raw)
{
    uint32_t usable = dlmalloc_mem_size_get(ptr_of(raw));
    for (uint32_t i = 0; i < HEAP_MON_GUARD_WORDS; i++) {
        word(raw + 4 * i) = HEAP_MON_GUARD_LEAD;
        word(raw + usable - 4 * HEAP_MON_GUARD_WORDS + 4 * i) = HEAP_MON_GUARD_TRAIL;
    }
}

bool fits_with_guards(size_t size) { return uint64_t(size) + HEAP_MON_OVERHEAD <= 0xFFFFFFFFu; }

void *mon_malloc(size_t size)
{
    if (!fits_with_guards(size))
        return nullptr;
    void *block = dlmalloc(size + HEAP_MON_OVERHEAD);
    if (!block)
        return nullptr;
    uint32_t raw = board::addr(block);
    write_guards(raw);
    usage_bit(raw, true);
    return ptr_of(raw + HEAP_MON_OFFSET);
}

void *plain_malloc(size_t size) { return heap_monitor_on() ? mon_malloc(size) : dlmalloc(size); }

void *plain_calloc(size_t count, size_t size)
{
    uint64_t total = uint64_t(count) * size;
    if (count > 0xFFFFFFFFu || size > 0xFFFFFFFFu || total > 0xFFFFFFFFu)
        return nullptr;  // the product overflows a board word
    if (!heap_monitor_on())
        return dlcalloc(count, size);
    void *p = mon_malloc(total);
    if (p)
        std::memset(p, 0, total);
    return p;
}

// Countdown of the test hook; true when this allocation is to fail.
bool alloc_fails()
{
    alloc_calls++;
    if (failing)
        return true;
    if (fail_countdown && --fail_countdown == 0) {
        failing = fail_persistent;
        return true;
    }
    return false;
}

}  // namespace

// Counted once by every public allocator (also the pools in zkmalloc.cpp).
bool heap_alloc_fault() { return alloc_fails(); }

// ---- layout ----

heap_layout heap_layout_for(uint32_t end_of_prog, uint32_t local_end, bool monitor)
{
    heap_layout l{};
    l.zk_start = (end_of_prog + 1 + 15) & ~15u;
    l.zk_end = (l.zk_start + 0xFFFF) & ~15u;
    uint32_t next = l.zk_end + 16;
    if (monitor) {
        l.usage_bitmap = next;
        next += HEAP_MON_BITMAP_BYTES;
    }
    l.heap_start = next;
    uint32_t stack_pointer = (local_end - 1) & ~15u;
    l.heap_end = (stack_pointer - 0x10000 - 1) & ~15u;
    return l;
}

heap_layout heap_layout_default()
{
    return heap_layout_for(board::LOCAL_BASE + 0x000FFFFF, board::LOCAL_BASE + board::LOCAL_SIZE,
                           zk7310_app_heap_mon_on_off == HEAP_MON_ENABLE);
}

void heap_setup(const heap_layout &l)
{
    _ZK_HEAP_START = _ZK_HEAP = l.zk_start;
    _ZK_HEAP_END = l.zk_end;
    _HEAP_START = _HEAP = l.heap_start;
    _HEAP_END = l.heap_end;
    zk7310_fse_heap_usage_data = nullptr;
    if (l.usage_bitmap) {
        if (void *map = board::ptr(l.usage_bitmap, HEAP_MON_BITMAP_BYTES, board::WRITE)) {
            board::memory_zero(map, HEAP_MON_BITMAP_BYTES);  // 256 KB of which a test touches a few words
            zk7310_fse_heap_usage_data = static_cast<uint32_t *>(map);
        }
    }
    dl_reset();
    zk_heap_reset();
    laid_out = true;
    ++layouts;
}

unsigned long heap_layouts() { return layouts; }

bool heap_quarantined(const void *p, size_t n)
{
#ifdef ZK_HEAP_QUARANTINE
    return quar.count != 0 && __asan_region_is_poisoned(const_cast<void *>(p), n) != nullptr;
#else
    (void)p;
    (void)n;
    return false;
#endif
}

void heap_quarantine(bool on)
{
#ifdef ZK_HEAP_QUARANTINE
    release_all(laid_out);
    quar.on = on;
#else
    (void)on;
#endif
}

// ---- allocator entry points ----

void *dlmalloc(size_t size)
{
    lay_out();
    if (uint64_t(size) > MAX_REQUEST)
        return nullptr;
    uint32_t c = alloc_chunk(request_size(size));
    if (!c && release_all(true))
        c = alloc_chunk(request_size(size));  // what the quarantine held was free
    return c ? ptr_of(mem_of(c)) : nullptr;
}

void dlfree(void *p)
{
    if (uint32_t c = inuse_chunk(p))
        retire(c);
}

void *dlcalloc(size_t count, size_t size)
{
    uint64_t total = uint64_t(count) * size;
    if (count && total / count != size)
        return nullptr;
    void *p = total <= MAX_REQUEST ? dlmalloc(total) : nullptr;
    if (p)
        std::memset(p, 0, total);
    return p;
}

void *dlrealloc(void *p, size_t size)
{
    if (!p)
        return dlmalloc(size);
    uint32_t c = inuse_chunk(p);
    if (!c || uint64_t(size) > MAX_REQUEST)
        return nullptr;
    uint32_t nb = request_size(size);
    uint32_t old = chunk_size(c);
    if (old >= nb) {
        shrink_chunk(c, nb);
        return p;
    }
    uint32_t next = c + old;
    if (next == gm.top && old + gm.topsize >= nb) {
        uint32_t rest = old + gm.topsize - nb;
        head(c) = nb | CINUSE | (head(c) & PINUSE);
        set_top(c + nb, rest);
        return p;
    }
    uint32_t nh = head(next);
    if (next != gm.top && (nh & ~FLAGS) != FENCE_SIZE && !(nh & CINUSE) && old + (nh & ~FLAGS) >= nb) {
        bin_unlink(next, nh & ~FLAGS);
        uint32_t merged = old + (nh & ~FLAGS);
        head(c) = merged | CINUSE | (head(c) & PINUSE);
        head(c + merged) |= PINUSE;
        shrink_chunk(c, nb);
        return p;
    }
    void *q = dlmalloc(size);
    if (!q)
        return nullptr;
    std::memcpy(q, p, std::min<size_t>(old - 4, size));
    retire(c);
    return q;
}

uint32_t dlmalloc_mem_size_get(const void *block)
{
    uint32_t m = board::addr(block);
    return (head(m - 8) & ~FLAGS) - 4;
}

uint32_t dlmalloc_footprint() { return gm.footprint; }
uint32_t dlmalloc_max_footprint() { return gm.max_footprint; }
uint32_t dlmalloc_top_size() { return gm.top ? gm.topsize : 0; }

void dlmalloc_walk(dlmalloc_chunk_fn fn, void *ctx)
{
    auto walk = [&](uint32_t base, uint32_t limit) {
        for (uint32_t c = base; c < limit;) {
            if (c == gm.top)
                return;
            uint32_t h = head(c), size = h & ~FLAGS;
            if (size == FENCE_SIZE || size < MIN_CHUNK || uint64_t(c) + size > limit)
                return;
            fn(c, size, h & CINUSE, ctx);
            c += size;
        }
    };
    if (gm.top)
        walk(gm.seg_base, gm.seg_base + gm.seg_size);
    for (uint32_t r = gm.closed; r; r = word(r + 8))
        walk(word(r), word(r) + word(r + 4));
}

uint32_t dlmalloc_bytes_in_use()
{
    if (!gm.top)
        return 0;
    uint32_t free_bytes = 0;
    dlmalloc_walk([](uint32_t, uint32_t size, bool in_use, void *ctx) {
        if (!in_use)
            *static_cast<uint32_t *>(ctx) += size;
    }, &free_bytes);
    return gm.footprint - gm.topsize - HEAP_TOP_FOOT - free_bytes;
}

uint32_t dlmalloc_get_free_heap()
{
    lay_out();
    return _HEAP_END - _HEAP;
}

uint32_t dlmalloc_get_used_heap()
{
    lay_out();
    return _HEAP - _HEAP_START;
}

uint32_t board_sbrk(uint32_t increment)
{
    lay_out();
    if (increment == 0)
        return _HEAP;
    uint32_t old = _HEAP, now = old + increment;
    // an increment that wraps 32 bits is no move inside the region
    if (now < old || now >= _HEAP_END || now <= _HEAP_START)
        return HEAP_SBRK_FAIL;
    _HEAP = now;
    if (vcm_heap_info) {
        vcm_heap_info->brk = _HEAP;
        vcm_heap_info->free = _HEAP_END - _HEAP;
    }
    return old;
}

// ---- the board's malloc family ----

bool heap_monitor_on()
{
    return zk7310_app_heap_mon_on_off == HEAP_MON_ENABLE || zk7310_app_heap_mon_on_off_bk == HEAP_MON_ENABLE;
}

void *board_malloc(size_t size)
{
    if (alloc_fails())
        return nullptr;
    return plain_malloc(size);
}

void board_free(void *p)
{
    if (!p)
        return;
    if (!heap_monitor_on()) {
        dlfree(p);
        return;
    }
    uint32_t m;
    if (!board_address(p, m) || m < HEAP_MON_OFFSET)
        return;
    void *raw = ptr_of(m - HEAP_MON_OFFSET);
    if (!inuse_chunk(raw))
        return;
    usage_bit(m - HEAP_MON_OFFSET, false);
    dlfree(raw);
}

void *dlcalloc_fse(size_t count, size_t size)
{
    if (alloc_fails())
        return nullptr;
    return plain_calloc(count, size);
}

void *dlzalloc_fse(size_t size) { return dlcalloc_fse(size, 1); }

void *dlrealloc_fse(void *p, size_t size)
{
    if (alloc_fails())
        return nullptr;
    if (!p)
        return plain_malloc(size);
    if (!heap_monitor_on())
        return dlrealloc(p, size);
    if (!fits_with_guards(size))
        return nullptr;
    uint32_t m;
    if (!board_address(p, m) || m < HEAP_MON_OFFSET || !inuse_chunk(ptr_of(m - HEAP_MON_OFFSET)))
        return nullptr;
    uint32_t raw = m - HEAP_MON_OFFSET;
    usage_bit(raw, false);
    void *moved = dlrealloc(ptr_of(raw), size + HEAP_MON_OVERHEAD);
    if (!moved) {
        usage_bit(raw, true);  // the old block stays allocated, so it stays watched
        return nullptr;
    }
    uint32_t now = board::addr(moved);
    write_guards(now);
    usage_bit(now, true);
    return ptr_of(now + HEAP_MON_OFFSET);
}

bool heap_mon_guards_intact(uint32_t raw)
{
    uint32_t usable = dlmalloc_mem_size_get(ptr_of(raw));
    if (usable < HEAP_MON_OVERHEAD)
        return false;
    for (uint32_t i = 0; i < HEAP_MON_GUARD_WORDS; i++) {
        if (word(raw + 4 * i) != HEAP_MON_GUARD_LEAD)
            return false;
        if (word(raw + usable - 4 * HEAP_MON_GUARD_WORDS + 4 * i) != HEAP_MON_GUARD_TRAIL)
            return false;
    }
    return true;
}

// ---- interrupt-safe wrappers ----

void *hblib_malloc(size_t size)
{
    zk_int_guard lock;
    return board_malloc(size);
}

void hblib_free(void *p)
{
    zk_int_guard lock;
    board_free(p);
}

void *hblib_calloc(size_t count, size_t size)
{
    zk_int_guard lock;
    return dlcalloc_fse(count, size);
}

void *hblib_realloc(void *p, size_t size)
{
    zk_int_guard lock;
    return dlrealloc_fse(p, size);
}

// ---- registration and statistics ----

int dlmalloc_init()
{
    lay_out();
    vcm_module_entry *parent = vcm_module_find(VCM_ID_HBLIB7310, nullptr);
    if (!parent)
        return 1;
    vcm_module_entry *entry =
        vcm_module_register(VCM_ID_MALLOC, parent, "Malloc Library", 1, 1, 2, 15, 0, 0, 1, 0);
    if (!entry)
        return 1;
    malloc_vcm = entry;
    // Without global memory for the block the heap still works, unpublished.
    if (auto *info = static_cast<heap_info_block *>(vcm_cfg_malloc(HEAP_INFO_SIZE))) {
        vcm_heap_info = info;
        std::memset(static_cast<void *>(info), 0, HEAP_INFO_SIZE);
        info->start = _HEAP_START;
        info->end = _HEAP_END;
        info->brk = _HEAP;
        info->free = info->end - info->brk;
        info->peak = 0;
        vcm_memory_ptr_set(entry, info, HEAP_INFO_SIZE);  // once filled
    }
    hblib_background_hook(update_malloc_statistics);
    vcm_module_status_set(entry, 1);
    return 0;
}

void update_malloc_statistics()
{
    if (!malloc_vcm || malloc_vcm->instance != HEAP_STAT_REQUEST)
        return;
    malloc_vcm->instance = HEAP_STAT_BUSY;
    if (vcm_heap_info) {
        vcm_heap_info->used = dlmalloc_bytes_in_use();
        vcm_heap_info->peak = dlmalloc_max_footprint();
    }
    malloc_vcm->instance = HEAP_STAT_DONE;
}

// ---- test hook ----

void heap_fail_nth_alloc(unsigned n, bool persistent)
{
    fail_countdown = n;
    fail_persistent = persistent;
    failing = false;
}

unsigned long heap_alloc_calls() { return alloc_calls; }
