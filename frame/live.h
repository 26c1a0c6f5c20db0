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

// Blocks freed while a walk that calls users' callbacks runs, given back to
// the heap through `release` when the outermost walk ends: a callback may
// destroy what the walk still holds (its own object included), and the walk
// then reads and writes nothing that is back in the heap. The list is kept
// outside the board heap, as the live set is.
class zk_deferred_free {
public:
    explicit constexpr zk_deferred_free(void (*release)(void *)) : release_(release) {}

    // Held for the length of a walk; walks nest.
    class walk {
    public:
        explicit walk(zk_deferred_free &d) : d_(d) { ++d_.depth_; }
        ~walk() { d_.end_walk(); }
        walk(const walk &) = delete;
        walk &operator=(const walk &) = delete;

    private:
        zk_deferred_free &d_;
    };

    // Frees `block` now, or when the outermost walk ends; null is ignored.
    void free(void *block);

private:
    void end_walk();

    void (*release_)(void *);
    // A plain count: a walk started from an interrupt ends before the
    // interrupted code goes on.
    int depth_ = 0;
    void **held_ = nullptr;
    uint32_t count_ = 0, capacity_ = 0;
};
