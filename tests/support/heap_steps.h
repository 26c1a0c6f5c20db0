// Every board allocation of a user's call sequence failed in turn, and the
// board heap taken to its last byte: what a set-up does when memory runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "frame/heap.h"

// An allocator with an injected failure: the n-th allocation from now
// refused (0: none), the allocations made so far, and what is in use.
struct alloc_faults {
    void (*fail_nth)(unsigned n);
    unsigned long (*calls)();
    uint64_t (*in_use)();
};

inline alloc_faults board_heap_faults()
{
    return {[](unsigned n) { heap_fail_nth_alloc(n); }, heap_alloc_calls,
            [] { return uint64_t{dlmalloc_bytes_in_use()}; }};
}

// Runs `run` with the n-th allocation failing, n = 1, 2, ... until a run
// makes fewer than n allocations (it went through without meeting the
// failure). `run` checks the failing call's own answer and answers true only
// when the whole sequence worked; `undo` then releases what it made, as a
// user would. For every n: no success reported, nothing kept in use after
// `undo`, and the same sequence without a failure works. Answers the number
// of allocations of a sequence that works.
inline unsigned fail_each_step(const std::function<bool()> &run, const std::function<void()> &undo,
                               const alloc_faults &faults, unsigned limit = 2000)
{
    for (unsigned n = 1; n <= limit; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " refused");
        const uint64_t used = faults.in_use();
        const unsigned long before = faults.calls();
        faults.fail_nth(n);
        const bool worked = run();
        faults.fail_nth(0);
        const unsigned long made = faults.calls() - before;
        undo();
        EXPECT_EQ(faults.in_use(), used) << "memory kept";
        if (made < n) {
            EXPECT_TRUE(worked) << "the sequence fails with memory to spare";
            return static_cast<unsigned>(made);
        }
        EXPECT_FALSE(worked) << "a refused allocation reported as success";
        EXPECT_TRUE(run()) << "the sequence after a refused allocation";
        undo();
        EXPECT_EQ(faults.in_use(), used) << "memory kept after the second run";
        if (testing::Test::HasFatalFailure())
            break;
    }
    ADD_FAILURE() << "the sequence never went through";
    return limit;
}

// The same for the board heap.
inline unsigned heap_fail_each_step(const std::function<bool()> &run, const std::function<void()> &undo,
                                    unsigned limit = 2000)
{
    return fail_each_step(run, undo, board_heap_faults(), limit);
}

// A pool taken to the last byte it gives (an allocation of one byte fails),
// and given back: the board heap unless another pool's pair is named.
class heap_exhausted {
public:
    explicit heap_exhausted(void *(*take)(size_t) = dlmalloc, void (*give)(void *) = dlfree) : give_(give)
    {
        for (size_t size = size_t{1} << 30; size > 0;) {
            if (void *p = take(size))
                blocks_.push_back(p);
            else
                size /= 2;
        }
    }
    ~heap_exhausted()
    {
        for (void *p : blocks_)
            give_(p);
    }
    heap_exhausted(const heap_exhausted &) = delete;
    heap_exhausted &operator=(const heap_exhausted &) = delete;

private:
    void (*give_)(void *);
    std::vector<void *> blocks_;
};

// The board heap's largest free piece: a free chunk or the top chunk.
inline uint32_t heap_largest_free()
{
    uint32_t largest = dlmalloc_top_size();
    dlmalloc_walk(
        [](uint32_t, uint32_t size, bool in_use, void *ctx) {
            auto *l = static_cast<uint32_t *>(ctx);
            if (!in_use && size > *l)
                *l = size;
        },
        &largest);
    return largest;
}

// Runs `round` `count` times: after the first few the heap in use and its
// largest free piece stay where they were.
inline void heap_stays_flat(const std::function<void()> &round, int count = 300)
{
    for (int k = 0; k < 5; ++k)
        round();
    const uint32_t used = dlmalloc_bytes_in_use(), largest = heap_largest_free();
    for (int k = 0; k < count; ++k) {
        round();
        ASSERT_EQ(dlmalloc_bytes_in_use(), used) << "round " << k;
        ASSERT_EQ(heap_largest_free(), largest) << "round " << k;
    }
}

// Runs `body` with freed board blocks held back (the sanitizer build then
// reports a read or write through a stale pointer where it happens), gives
// them back, and checks the heap in use ends where it began.
inline void heap_held_back(const std::function<void()> &body)
{
    const uint32_t used = dlmalloc_bytes_in_use();
    heap_quarantine(true);
    body();
    heap_quarantine(false);
    EXPECT_EQ(dlmalloc_bytes_in_use(), used) << "board heap kept";
}
