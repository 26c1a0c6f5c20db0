/*
 * Provides a hash set of live object pointers and a free that is postponed while a walk is in
 * progress. The set uses open addressing with linear probing, and removed entries become
 * tombstones until a rebuild drops them.
 */
#include "frame/live.h"

#include <cstdlib>

#include "frame/intlock.h"

namespace {

// Any address that is never an object's.
const char tombstone_mark = 0;
const void *const TOMBSTONE = &tombstone_mark;

uint32_t home(const void *p, uint32_t size)
{
    // The mask works as a modulo only because the size is a power of two.
    return uint32_t((uint64_t(uintptr_t(p)) * 0x9E3779B97F4A7C15ull) >> 32) & (size - 1);
}

}  // namespace

const void **zk_live_set::find(const void *p) const
{
    if (size_ == 0 || p == nullptr)
        return nullptr;
    // Ends because enter keeps at least a quarter of the slots null.
    for (uint32_t i = home(p, size_);; i = (i + 1) & (size_ - 1)) {
        const void **s = &slot_[i];
        if (*s == p)
            return s;
        if (*s == nullptr)
            return nullptr;
    }
}

bool zk_live_set::rebuild(uint32_t size)
{
    auto *slot = static_cast<const void **>(std::calloc(size, sizeof(const void *)));
    if (!slot)
        return false;
    for (uint32_t k = 0; k < size_; ++k) {
        const void *p = slot_[k];
        if (p == nullptr || p == TOMBSTONE)
            continue;
        uint32_t i = home(p, size);
        while (slot[i])
            i = (i + 1) & (size - 1);
        slot[i] = p;
    }
    std::free(slot_);
    slot_ = slot;
    size_ = size;
    // Tombstones were not copied, so only live entries count as used.
    used_ = live_;
    return true;
}

bool zk_live_set::enter(const void *p)
{
    if (p == nullptr)
        return false;
    zk_int_guard lock;
    if (find(p))
        return true;  // a heap set up afresh under a fixture that kept the set
    // used_ includes tombstones, live_ does not. With 64 slots and 48 used, 10 live entries
    // rebuild at 64 just to shed tombstones, while 48 live ones grow to 256.
    if (4 * (uint64_t(used_) + 1) > 3 * uint64_t(size_)) {
        uint32_t size = size_ ? size_ : 64;
        while (4 * (uint64_t(live_) + 1) > 3 * uint64_t(size) / 2)  // grow while half full
            size *= 2;
        if (!rebuild(size))
            return false;
    }
    uint32_t i = home(p, size_);
    while (slot_[i] != nullptr && slot_[i] != TOMBSTONE)
        i = (i + 1) & (size_ - 1);
    // A reused tombstone is already counted in used_.
    if (slot_[i] == nullptr)
        ++used_;
    slot_[i] = p;
    ++live_;
    return true;
}

void zk_live_set::leave(const void *p)
{
    zk_int_guard lock;
    if (const void **s = find(p)) {
        *s = TOMBSTONE;
        --live_;
    }
}

bool zk_live_set::has(const void *p) const { return find(p) != nullptr; }

void zk_live_set::forget()
{
    std::free(slot_);
    slot_ = nullptr;
    size_ = used_ = live_ = 0;
}

void zk_deferred_free::free(void *block)
{
    if (!block)
        return;
    zk_int_guard lock;
    if (depth_ == 0) {
        release_(block);
        return;
    }
    if (count_ == capacity_) {
        const uint32_t capacity = capacity_ ? 2 * capacity_ : 64;
        auto *grown = static_cast<void **>(std::realloc(held_, capacity * sizeof(void *)));
        if (!grown)
            return;  // lost to the heap rather than freed under a walker
        held_ = grown;
        capacity_ = capacity;
    }
    held_[count_++] = block;
}

void zk_deferred_free::end_walk()
{
    // Only the end of the outermost walk releases the held blocks.
    if (--depth_ != 0 || count_ == 0)
        return;
    zk_int_guard lock;
    for (uint32_t i = 0; i < count_; ++i)
        release_(held_[i]);
    // The array itself is kept for the next walk.
    count_ = 0;
}
