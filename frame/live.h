// The live objects of a library: the addresses of the handles it has handed
// out and not yet taken back. A handle is looked up before anything is read
// through it, so a pointer that is no live handle (freed, zeroed, random,
// unmapped, a copy of an object, its middle, a misaligned one) is refused
// without being touched. A look-up compares addresses only.
//
// An address tells nothing of the object's life: a handle kept past its
// object's destroy names the next object the heap puts at the same address.
#pragma once

#include <cstdint>

class zk_live_set {
public:
    // False (nothing entered) when the set cannot grow.
    bool enter(const void *p);
    void leave(const void *p);
    bool has(const void *p) const;
    // Empty, as loaded (for test fixtures that start afresh).
    void forget();

private:
    // Open addressing with linear probing, a tombstone for each removal,
    // never more than three quarters in use; kept outside the board heap so
    // that a user's stray pointer never meets it. Changed under the
    // interrupt lock.
    const void **find(const void *p) const;
    bool rebuild(uint32_t size);

    const void **slot_ = nullptr;
    uint32_t size_ = 0;  // a power of two, or 0
    uint32_t used_ = 0;  // live entries and tombstones
    uint32_t live_ = 0;
};
