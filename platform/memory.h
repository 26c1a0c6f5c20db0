// The board memory map on this machine.
//
// Every board region is mapped at its board address below 4 GiB, so a board
// address and a pointer are the same number. Addresses that come from outside
// (host commands, programs, RPC arguments, flash contents) go through the
// checked conversions here before use; an address outside the map is an error
// for the caller to report, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>

namespace board {

enum : uint32_t {
    GLOBAL_BASE = 0x03000000u,  // host-visible memory; the configuration block is at its start
    GLOBAL_SIZE = 0x00600000u,  // kept clear of the external window and the register block
    EXTMEM_BASE = 0x03600000u,  // external shared memory window
    EXTMEM_SIZE = 0x0007E000u,
    HOSTLINK_SIZE = EXTMEM_BASE + EXTMEM_SIZE - GLOBAL_BASE,  // both lie in the shared file
    DAQ_BASE = 0x22800000u,  // external data-acquisition memory
    DAQ_SIZE = 0x01000000u,
    // Local memory (address 0 on the board; heaps and pools live here). Not at
    // 0x40000000: qemu-ppc puts a 32-bit guest's stack there and maps upwards from it.
    LOCAL_BASE = 0x30000000u,
    LOCAL_SIZE = 0x04000000u,
};

enum access : unsigned { READ = 1, WRITE = 2 };

// Maps the fixed regions once per process. `host_memory_name` names the POSIX
// shared-memory object that backs global memory so that a PC-side process can
// attach (nullptr: private memory, as in unit tests). Idempotent. False (and
// a line on standard error) when another running process holds the name.
bool memory_init(const char *host_memory_name = nullptr);

// Zero every RAM region (a fresh board for the next test).
void memory_clear();

// Zeroes [p, p+n) as memset does; whole pages of a private region are given
// back instead (they read as zeros and cost nothing until touched), so a
// large buffer cleared and then little used does not fault every page in.
void memory_zero(void *p, size_t n);

// Runs `fn` at the end of every memory_clear: a module whose state points into
// board memory returns to its power-on state with it. At most 64 routines.
void memory_clear_hook(void (*fn)());

// Removes the shared-memory name (the mapping stays until the process ends).
void memory_release_name();
const char *host_memory_name();

// Adds a RAM region at its board address (flash windows, module memory, ...).
// Returns the pointer, or nullptr when the range is taken or not below 4 GiB.
void *map_region(const char *name, uint32_t base, uint32_t size);

// True when [addr, addr+len) lies wholly inside one mapped region, or inside
// the image's own static data (read: code and data; write: data only).
bool range_ok_search(uint32_t addr, uint32_t len, unsigned acc);
// The range that answered the last search, for reads and for writes: a
// capture checks a thousand variables of one region per step. Regions are
// never unmapped, so a range once found stays good.
struct range_found {
    uint64_t lo = 1, hi = 0;
};
extern range_found range_last[2];
inline bool range_ok(uint32_t addr, uint32_t len, unsigned acc = READ)
{
    const range_found &r = range_last[(acc & WRITE) ? 1 : 0];
    if (addr >= r.lo && uint64_t(addr) + len <= r.hi)
        return true;
    return range_ok_search(addr, len, acc);
}

// Checked board address -> pointer; nullptr when the range is not mapped.
inline void *ptr(uint32_t addr, uint32_t len = 1, unsigned acc = READ)
{
    return range_ok(addr, len, acc) ? reinterpret_cast<void *>(static_cast<uintptr_t>(addr)) : nullptr;
}
template <typename T>
T *ptr_as(uint32_t addr, unsigned acc = READ) { return static_cast<T *>(ptr(addr, sizeof(T), acc)); }

// A value of checked board memory at a host-chosen address. Any byte of a
// mapped range may be named, the gaps the address sanitizer keeps between the
// image's variables included: there the read is the board's, not a fault.
template <typename T>
[[gnu::no_sanitize_address]] inline T read_raw(const void *p)
{
    T v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// Pointer -> board address. Aborts with a diagnostic when the pointer is not
// below 4 GiB: publishing a host-only address to the board is a bug.
uint32_t addr(const void *p);

// Pointer <-> board address without a map check, for the board's own records.
template <typename T = void>
inline T *unchecked(uint32_t a) { return reinterpret_cast<T *>(static_cast<uintptr_t>(a)); }

}  // namespace board
