// The board's heaps and memory pools.
//
// Four pools, each for its own users:
//  - the application heap (`board_malloc`/`board_free`/`board_calloc`/
//    `board_realloc`, the board's plain malloc family; `dlcalloc_fse`,
//    `dlzalloc_fse`, `dlrealloc_fse` are the same calls under their library
//    names) over our own boundary-tag allocator that grows by `board_sbrk`
//    inside [_HEAP_START, _HEAP_END) of local memory. With the heap monitor
//    on, every block carries guard words and its start is marked in the usage
//    bitmap that the functional-safety heap monitor scans;
//  - the interrupt-safe `hblib_` wrappers: the same heap under the interrupt lock;
//  - the board-library heap `zk_malloc`/`zk_free`: first fit over 64 KB;
//  - the global memory section (`malloc_global`) and the data-acquisition
//    section (`malloc_global_daq`) in host-visible memory.
// The host process's own malloc is never replaced: these are the board's.
//
// None of the pools takes a lock except the `hblib_` wrappers; callers keep to
// one context at a time. No allocator prints a message: callers report.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/endian.h"

struct vcm_module_entry;

// ---- shared constants (also read by the functional-safety heap monitor) ----
enum : uint32_t {
    HEAP_MON_ENABLE = 0x48504D4Eu,       // "HPMN": the enable word's guard value
    HEAP_MON_GUARD_LEAD = 0xA5C3E187u,   // eight words before the caller's block
    HEAP_MON_GUARD_TRAIL = 0x5A3C1E78u,  // last eight words of the usable size
    HEAP_MON_GUARD_WORDS = 8,
    HEAP_MON_OVERHEAD = 64,              // bytes of guards per monitored block
    HEAP_MON_OFFSET = 32,                // caller's pointer = raw block + 32
    HEAP_MON_GRANULE = 8,                // one bitmap bit per 8 bytes of heap
    HEAP_MON_BITMAP_BYTES = 0x40000,     // 256 KB: 2^21 bits, the first 16 MB of heap
    HEAP_MON_BITMAP_BITS = HEAP_MON_BITMAP_BYTES * 8,
    HEAP_TOP_FOOT = 40,                  // trailing overhead kept behind the top chunk
    HEAP_SBRK_FAIL = 0xFFFFFFFFu,        // board_sbrk / zk_sbrk failure (-1)
    ZK_HEAP_SIZE = 0x10000,              // board-library heap region
    HEAP_INFO_SIZE = 24,
    HEAP_STAT_REQUEST = 2,               // host writes this into the entry's instance word
    HEAP_STAT_BUSY = 3,
    HEAP_STAT_DONE = 1,
};

// Heap information block: memory block of registry entry 0x1133, host-visible.
struct heap_info_block {
    be32 used;   // bytes in use (statistics hook, on request)
    be32 free;   // _HEAP_END - _HEAP
    be32 start;  // _HEAP_START
    be32 end;    // _HEAP_END
    be32 brk;    // _HEAP, the current break
    be32 peak;   // largest footprint ever obtained through board_sbrk
};
static_assert(sizeof(heap_info_block) == HEAP_INFO_SIZE);

extern "C" {
// Application heap bounds and break (board addresses, set by start-up).
extern uint32_t _HEAP_START;
extern uint32_t _HEAP_END;
extern uint32_t _HEAP;
// Board-library heap bounds and break.
extern uint32_t _ZK_HEAP_START;
extern uint32_t _ZK_HEAP_END;
extern uint32_t _ZK_HEAP;
extern uint8_t _zk_badlist;  // set once a freed block overlapped the free list

// The heap monitor is on while either word holds HEAP_MON_ENABLE. The first
// is written into the image by the sealing tool, the second by the safety
// monitor's set-up.
extern uint32_t zk7310_app_heap_mon_on_off;
extern uint32_t zk7310_app_heap_mon_on_off_bk;
// Usage bitmap (HEAP_MON_BITMAP_BYTES, zeroed by start-up); null when the
// monitor was off at start-up. Bit k (word k/32, bit k%32 from the least
// significant) is set while a monitored raw block starts at _HEAP_START + 8k.
extern uint32_t *zk7310_fse_heap_usage_data;

extern heap_info_block *vcm_heap_info;  // null until dlmalloc_init registered the heap
extern vcm_module_entry *malloc_vcm;

// Data-acquisition section bounds (kept here, not in the configuration block).
extern uint32_t cfg_DAQ_MallocSecStart;
extern uint32_t cfg_DAQ_MallocSecPtr;
extern uint32_t cfg_DAQ_MallocSecEnd;
}

// ---- layout (start-up) ----

// Region bounds as start-up lays them out. `usage_bitmap` is 0 unless the heap
// monitor is on. All addresses are board addresses in local memory.
struct heap_layout {
    uint32_t zk_start;      // _ZK_HEAP_START
    uint32_t zk_end;        // _ZK_HEAP_END
    uint32_t usage_bitmap;  // zk7310_fse_heap_usage_data (HEAP_MON_BITMAP_BYTES), or 0
    uint32_t heap_start;    // _HEAP_START
    uint32_t heap_end;      // _HEAP_END
};

// The layout start-up computes for a program ending at `end_of_prog` in a local
// memory ending at `local_end` (exclusive), with or without the monitor area.
heap_layout heap_layout_for(uint32_t end_of_prog, uint32_t local_end, bool monitor);
// Our default: local memory at board::LOCAL_BASE with the first 1 MB standing
// for the program; the monitor area when the enable word asks for it.
heap_layout heap_layout_default();

// Sets every bound and break, zeroes the bitmap, forgets every pool's state.
// Start-up calls it once before the first allocation; a fresh board (memory
// cleared) returns to heap_layout_default() by itself.
void heap_setup(const heap_layout &layout);
// How many times the heap was laid out: what was kept of an earlier lay-out
// (a block's address) names nothing in this one.
unsigned long heap_layouts();

// ---- application heap ----

void *board_malloc(size_t size);
void board_free(void *p);  // null ignored; pointers outside the heap ignored
void *dlcalloc_fse(size_t count, size_t size);
void *dlzalloc_fse(size_t size);  // dlcalloc_fse(size, 1)
void *dlrealloc_fse(void *p, size_t size);  // null p: board_malloc
inline void *board_calloc(size_t count, size_t size) { return dlcalloc_fse(count, size); }
inline void *board_realloc(void *p, size_t size) { return dlrealloc_fse(p, size); }
// Whether `count` items of `size` bytes fit the heap's size type: on the
// 32-bit board a larger product wraps to a few bytes, which the items then
// overrun. The count is 64 bits wide, so a header or index added to a
// caller's 32-bit count cannot wrap before it is looked at.
inline bool heap_takes(uint64_t count, size_t size) { return size == 0 || count <= SIZE_MAX / size; }

bool heap_monitor_on();

// Usable bytes of an allocator block: chunk size word without its flag bits, minus 4.
uint32_t dlmalloc_mem_size_get(const void *block);
uint32_t dlmalloc_get_free_heap();  // _HEAP_END - _HEAP
uint32_t dlmalloc_get_used_heap();  // _HEAP - _HEAP_START
// Moves the break by `increment` bytes; returns the old break, or
// HEAP_SBRK_FAIL when the new break would leave (_HEAP_START, _HEAP_END).
uint32_t board_sbrk(uint32_t increment);

// Registers entry 0x1133 with its information block and the statistics hook:
// 0, or 1 when the parent entry is missing or registration fails.
int dlmalloc_init();
void update_malloc_statistics();  // background hook: answers the host's request

// True when the guards of the monitored raw block (start of the allocator
// block, as the bitmap gives it) are intact.
bool heap_mon_guards_intact(uint32_t raw_block);

// The allocator under the heap (no monitor, no lock): what the statistics and
// the monitor read of it.
void *dlmalloc(size_t size);
void dlfree(void *p);
void *dlcalloc(size_t count, size_t size);
void *dlrealloc(void *p, size_t size);
uint32_t dlmalloc_footprint();      // bytes obtained through board_sbrk
uint32_t dlmalloc_max_footprint();  // the largest footprint so far
uint32_t dlmalloc_top_size();       // size of the top chunk, 0 while there is none
// Calls `fn` for every chunk from each segment's start up to its end, the top
// chunk or a fence post (top chunk excluded).
using dlmalloc_chunk_fn = void (*)(uint32_t chunk, uint32_t size, bool in_use, void *ctx);
void dlmalloc_walk(dlmalloc_chunk_fn fn, void *ctx);
// Bytes in use as the statistics hook computes them.
uint32_t dlmalloc_bytes_in_use();

// ---- interrupt-safe wrappers: one locked section per call ----

void *hblib_malloc(size_t size);
void hblib_free(void *p);
void *hblib_calloc(size_t count, size_t size);
void *hblib_realloc(void *p, size_t size);

// ---- board-library heap ----

uint32_t zk_sbrk(uint32_t increment);  // old break, or HEAP_SBRK_FAIL
void *zk_malloc(size_t size);
void zk_free(void *p);  // null ignored

// ---- global and data-acquisition sections ----

void zkmem_init();      // both sections' bounds, once
void zkmem_init_daq();  // the data-acquisition section's bounds, once
// The data-acquisition memory's place and size from the board generation
// (configuration block), then the section's bounds.
void zk7310_daqmem_init();
void zkmem_vcm_register();  // registry entry 0x1120
void *malloc_global(size_t size);
void free_global(void *p);  // null and pointers outside the section ignored
void *malloc_global_daq(size_t size);
void free_global_daq(void *p);

// ---- word-access copy ----

// Copies n bytes with aligned 32-bit reads and writes only; no destination
// byte outside [dst, dst + n) changes. Ranges must not overlap.
void *zk_memcpyx(void *dst, const void *src, size_t n);

// ---- test hook ----

// Makes the n-th board allocation from now fail (1 = the next one; 0 = off),
// and with `persistent` every one after it too. Counts board_malloc,
// board_calloc, dlzalloc_fse, board_realloc, hblib_*, zk_malloc,
// malloc_global and malloc_global_daq, each call once.
void heap_fail_nth_alloc(unsigned n, bool persistent = false);
// Board allocation calls counted so far (for loops over every failure point).
unsigned long heap_alloc_calls();
// Address-sanitizer builds only (a no-op elsewhere): with `on`, a freed
// allocator block is held back from reuse and unreadable for the next many
// frees, so a read or write through a stale pointer is reported where it
// happens. The heap reuses a block at once otherwise, and a stale read meets
// the next owner's data. Off gives every held block back; turn it off before
// the board's memory is cleared or laid out anew.
void heap_quarantine(bool on);
// True when the `n` bytes at `p` lie in a block the quarantine holds (a freed
// block: no live object is there); false in every other build.
bool heap_quarantined(const void *p, size_t n);
