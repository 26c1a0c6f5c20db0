// The application heap: allocator, break, monitor, locked wrappers,
// information block and statistics, failure injection.
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "frame/boot_fixture.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "frame/stdsvc.h"
#include "host/vcm.h"
#include "support/board_test.h"

namespace {


uint32_t *word_at(uint32_t a) { return board::unchecked<uint32_t>(a); }

bool usage_bit(uint32_t raw)
{
    uint32_t k = (raw - _HEAP_START) / HEAP_MON_GRANULE;
    return (zk7310_fse_heap_usage_data[k / 32] >> (k % 32)) & 1;
}

// First monitored block whose guards are damaged, found as the safety
// monitor finds it: through the usage bitmap.
uint32_t first_corrupted_block()
{
    for (uint32_t k = 0; k < HEAP_MON_BITMAP_BITS; k++) {
        if (!(zk7310_fse_heap_usage_data[k / 32] >> (k % 32) & 1))
            continue;
        uint32_t raw = _HEAP_START + HEAP_MON_GRANULE * k;
        if (!heap_mon_guards_intact(raw))
            return raw;
    }
    return 0;
}

class Heap : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        hblib_bg_fcn_table = nullptr;  // its heap array went with the board memory
        hblib_bg_fcn_count = 0;
    }

    // A heap of `size` bytes right behind the board-library heap.
    void small_heap(uint32_t size, bool monitor = false)
    {
        heap_layout l = heap_layout_default();
        if (monitor) {
            l.usage_bitmap = l.heap_start;
            l.heap_start += HEAP_MON_BITMAP_BYTES;
        }
        l.heap_end = l.heap_start + size;
        heap_setup(l);
    }

    void monitor_on()
    {
        zk7310_app_heap_mon_on_off = HEAP_MON_ENABLE;
        heap_setup(heap_layout_default());  // start-up reserves the bitmap
    }
};

TEST_F(Heap, DefaultLayoutFollowsTheStartUpArithmetic)
{
    heap_layout l = heap_layout_default();
    EXPECT_EQ(_HEAP_START, l.heap_start);
    EXPECT_EQ(_HEAP, _HEAP_START);
    EXPECT_EQ(_ZK_HEAP_START, l.zk_start);
    EXPECT_EQ(l.zk_end - l.zk_start, 0xFFF0u);  // 64 KB less 16 bytes
    EXPECT_EQ(l.heap_start, l.zk_end + 16);     // monitor off: 16 bytes after the board heap
    EXPECT_EQ(l.usage_bitmap, 0u);
    EXPECT_TRUE(board::range_ok(l.heap_start, l.heap_end - l.heap_start, board::WRITE));
}

TEST_F(Heap, LayoutTable)
{
    struct {
        uint32_t end_of_prog, local_end;
        bool monitor;
        uint32_t zk_start, bitmap, heap_start, heap_end;
    } cases[] = {
        // 16 MB of local memory
        {0x001FFFFF, 0x01000000, false, 0x00200000, 0, 0x00210000, 0x00FEFFE0},
        // a program loaded to RAM ending at 0x1FE000
        {0x001FE000, 0x01000000, false, 0x001FE010, 0, 0x0020E010, 0x00FEFFE0},
        // monitor area between the two heaps
        {0x001FFFFF, 0x01000000, true, 0x00200000, 0x00210000, 0x00250000, 0x00FEFFE0},
    };
    for (const auto &c : cases) {
        heap_layout l = heap_layout_for(c.end_of_prog, c.local_end, c.monitor);
        EXPECT_EQ(l.zk_start, c.zk_start);
        EXPECT_EQ(l.usage_bitmap, c.bitmap);
        EXPECT_EQ(l.heap_start, c.heap_start);
        EXPECT_EQ(l.heap_end, c.heap_end);
    }
}

TEST_F(Heap, BlocksAreAlignedDistinctAndUsableAsAsked)
{
    std::vector<char *> blocks;
    for (size_t n : {0, 1, 7, 12, 13, 100, 511, 512, 4096, 70000}) {
        auto *p = static_cast<char *>(board_malloc(n));
        ASSERT_NE(p, nullptr) << n;
        EXPECT_EQ(board::addr(p) % 8, 0u);
        EXPECT_GE(dlmalloc_mem_size_get(p), n);
        EXPECT_EQ(dlmalloc_mem_size_get(p) % 8, 4u);  // chunk size word minus 4
        std::memset(p, 0xA5, n);
        blocks.push_back(p);
    }
    for (size_t i = 1; i < blocks.size(); i++)
        EXPECT_NE(blocks[i], blocks[i - 1]);
    for (char *p : blocks)
        board_free(p);
    EXPECT_EQ(dlmalloc_bytes_in_use(), 0u);
}

// Random allocations, reallocations and releases against a model of the
// contents: no block ever overlaps another, contents survive, and once all is
// released the heap has coalesced back into its top chunk.
TEST_F(Heap, RandomTrafficKeepsContentsAndCoalesces)
{
    std::mt19937 rng(7310);
    struct live {
        uint8_t *p;
        size_t n;
        uint8_t fill;
    };
    std::vector<live> blocks;
    auto check = [](const live &b) {
        for (size_t i = 0; i < b.n; i++)
            if (b.p[i] != b.fill)
                return false;
        return true;
    };
    for (int step = 0; step < 4000; step++) {
        unsigned op = rng() % 10;
        if (op < 5 || blocks.empty()) {
            size_t n = rng() % 3 == 0 ? rng() % 5000 : rng() % 200;
            auto *p = static_cast<uint8_t *>(board_malloc(n));
            ASSERT_NE(p, nullptr);
            uint8_t fill = static_cast<uint8_t>(rng());
            std::memset(p, fill, n);
            blocks.push_back({p, n, fill});
        } else if (op < 8) {
            size_t i = rng() % blocks.size();
            ASSERT_TRUE(check(blocks[i])) << "step " << step;
            board_free(blocks[i].p);
            blocks.erase(blocks.begin() + i);
        } else {
            size_t i = rng() % blocks.size();
            size_t n = rng() % 3000;
            auto *p = static_cast<uint8_t *>(board_realloc(blocks[i].p, n));
            ASSERT_NE(p, nullptr);
            for (size_t k = 0; k < std::min(n, blocks[i].n); k++)
                ASSERT_EQ(p[k], blocks[i].fill) << "step " << step;
            std::memset(p, blocks[i].fill, n);
            blocks[i].p = p;
            blocks[i].n = n;
        }
    }
    for (const live &b : blocks) {
        EXPECT_TRUE(check(b));
        board_free(b.p);
    }
    EXPECT_EQ(dlmalloc_bytes_in_use(), 0u);
    EXPECT_GE(dlmalloc_max_footprint(), dlmalloc_footprint());
}

TEST_F(Heap, StatisticsFollowTheFootprint)
{
    EXPECT_EQ(dlmalloc_top_size(), 0u);
    EXPECT_EQ(dlmalloc_bytes_in_use(), 0u);  // no top chunk yet
    void *a = board_malloc(100);
    void *b = board_malloc(1000);
    uint32_t chunks = (dlmalloc_mem_size_get(a) + 4) + (dlmalloc_mem_size_get(b) + 4);
    EXPECT_EQ(dlmalloc_bytes_in_use(), chunks);
    EXPECT_EQ(dlmalloc_footprint(), dlmalloc_get_used_heap());
    EXPECT_EQ(dlmalloc_footprint(), chunks + dlmalloc_top_size() + HEAP_TOP_FOOT);
    board_free(a);  // a free chunk inside the heap, found by the walk
    EXPECT_EQ(dlmalloc_bytes_in_use(), dlmalloc_mem_size_get(b) + 4);
    board_free(b);
    EXPECT_EQ(dlmalloc_bytes_in_use(), 0u);
}

TEST_F(Heap, BreakStaysInsideTheRegion)
{
    uint32_t start = _HEAP_START, end = _HEAP_END;
    EXPECT_EQ(board_sbrk(0), start);
    EXPECT_EQ(board_sbrk(end - start), HEAP_SBRK_FAIL);  // exactly the end
    EXPECT_EQ(_HEAP, start);
    EXPECT_EQ(board_sbrk(0xFFFFFFF0u), HEAP_SBRK_FAIL);  // wraps below the start
    EXPECT_EQ(board_sbrk(end - start - 1), start);
    EXPECT_EQ(_HEAP, end - 1);
    EXPECT_EQ(dlmalloc_get_free_heap(), 1u);
    EXPECT_EQ(dlmalloc_get_used_heap(), end - start - 1);
    EXPECT_EQ(board_sbrk(1), HEAP_SBRK_FAIL);
}

TEST_F(Heap, ExhaustionFailsCleanlyAndRecovers)
{
    small_heap(0x10000);
    std::vector<void *> blocks;
    while (void *p = board_malloc(1000))
        blocks.push_back(p);
    EXPECT_GT(blocks.size(), 50u);
    EXPECT_EQ(board_malloc(0x10000), nullptr);
    EXPECT_EQ(board_calloc(1, 0x7FFFFFFF), nullptr);
    EXPECT_EQ(board_malloc(SIZE_MAX), nullptr);
    for (void *p : blocks)
        board_free(p);
    void *big = board_malloc(blocks.size() * 1000);
    EXPECT_NE(big, nullptr);  // released blocks merged again
}

TEST_F(Heap, ForeignBreakMovesOpenASecondSegment)
{
    void *a = board_malloc(100);
    uint32_t end_of_first = board_sbrk(0);
    ASSERT_EQ(board_sbrk(20), end_of_first);  // somebody else takes 20 bytes
    void *big = board_malloc(0x20000);       // does not fit the first segment's top
    ASSERT_NE(big, nullptr);
    EXPECT_GT(board::addr(big), end_of_first);
    EXPECT_EQ(board::addr(big) % 8, 0u);
    // the first segment's top became a free chunk the walk finds
    struct {
        uint32_t limit, free;
    } first{end_of_first, 0};
    dlmalloc_walk([](uint32_t chunk, uint32_t size, bool in_use, void *ctx) {
        auto *f = static_cast<decltype(first) *>(ctx);
        if (!in_use && chunk < f->limit)
            f->free += size;
    }, &first);
    EXPECT_GT(first.free, 0xF000u);
    void *small = board_malloc(64);  // served from the closed segment's free chunk
    EXPECT_LT(board::addr(small), end_of_first);
    board_free(a);
    board_free(small);
    board_free(big);
    void *again = board_malloc(0x10000);
    EXPECT_NE(again, nullptr);
}

TEST_F(Heap, ReallocGrowsShrinksAndKeepsContents)
{
    auto *p = static_cast<uint8_t *>(board_realloc(nullptr, 40));  // null: as malloc
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 40; i++)
        p[i] = static_cast<uint8_t>(i);
    auto *grown = static_cast<uint8_t *>(board_realloc(p, 400));  // next to the top: in place
    EXPECT_EQ(grown, p);
    void *fence = board_malloc(8);
    auto *moved = static_cast<uint8_t *>(board_realloc(grown, 100000));
    ASSERT_NE(moved, nullptr);
    auto *shrunk = static_cast<uint8_t *>(board_realloc(moved, 10));
    EXPECT_EQ(shrunk, moved);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(shrunk[i], i);
    EXPECT_EQ(board_realloc(shrunk, 0x7FFFFFFF), nullptr);  // fails, block kept
    EXPECT_EQ(shrunk[9], 9);
    board_free(shrunk);
    board_free(fence);
    EXPECT_EQ(dlmalloc_bytes_in_use(), 0u);
}

TEST_F(Heap, FreeIgnoresNullForeignAndFreedPointers)
{
    int on_stack = 0;
    void *host = std::malloc(16);
    board_free(nullptr);
    board_free(&on_stack);
    board_free(host);
    std::free(host);
    void *a = board_malloc(48);
    void *b = board_malloc(48);
    board_free(a);
    board_free(a);  // double free: harmless
    board_free(static_cast<char *>(b) + 8);
    void *c = board_malloc(48);
    void *d = board_malloc(48);
    EXPECT_NE(c, d);
    EXPECT_NE(d, b);
    board_free(b);
    board_free(c);
    board_free(d);
    EXPECT_EQ(dlmalloc_bytes_in_use(), 0u);
}

// Under the address sanitizer the fuzzers hold freed blocks back, unreadable
// (a stale pointer's read otherwise meets the next owner's data unreported):
// the heap still serves every request it could (the held blocks go back when
// it runs out), a second free of a held block is ignored as any second free,
// and turning the quarantine off gives every held block back.
struct quarantine_on {
    quarantine_on() { heap_quarantine(true); }
    ~quarantine_on() { heap_quarantine(false); }
};

TEST_F(Heap, AQuarantineHoldsFreedBlocksButServesEveryRequest)
{
    small_heap(0x10000);
    {
        quarantine_on held;
        std::vector<void *> blocks;
        while (void *p = board_malloc(1000))
            blocks.push_back(p);
        for (void *p : blocks)
            board_free(p);
        board_free(blocks[0]);
        EXPECT_EQ(board_realloc(blocks[1], 2000), nullptr);  // a freed block is no block
        void *big = board_malloc(blocks.size() * 1000);
        EXPECT_NE(big, nullptr);
        board_free(big);
    }
    EXPECT_EQ(dlmalloc_bytes_in_use(), 0u);
}

#if defined(__SANITIZE_ADDRESS__)
#define ZK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZK_TEST_ASAN 1
#endif
#endif
#ifdef ZK_TEST_ASAN
#include <sanitizer/asan_interface.h>

TEST_F(Heap, AUseOfAFreedBlockIsReportedWhileTheQuarantineHoldsIt)
{
    for (const bool moved_by_realloc : {false, true}) {
        SCOPED_TRACE(moved_by_realloc ? "the old place of a block realloc moved" : "a freed block");
        EXPECT_DEATH(
            {
                quarantine_on held;
                auto *p = static_cast<volatile char *>(board_malloc(32));
                board_malloc(32);  // in the way of growing in place
                if (moved_by_realloc)
                    board_realloc(const_cast<char *>(p), 4000);
                else
                    board_free(const_cast<char *>(p));
                p[8] = 1;
            },
            "use-after-poison");
    }
}

// A pointer into a block the quarantine holds, given to free or realloc as
// a caller may (a stale pointer, or one past a record's start): it is no
// block, refused without a read of the held bytes its chunk header would be
// (the check read them, and the sanitizer took the fuzzers' misuse for a
// fault of ours).
TEST_F(Heap, APointerIntoAHeldBlockIsNoBlockAndIsNotRead)
{
    quarantine_on held;
    auto *live = static_cast<uint32_t *>(board_malloc(256));
    auto *p = static_cast<char *>(board_malloc(256));
    board_free(p);
    for (size_t at : {size_t{8}, size_t{16}, size_t{128}, size_t{248}}) {
        board_free(p + at);
        EXPECT_EQ(board_realloc(p + at, 16), nullptr);
    }
    // Words of a live block that read as the header of a chunk ending where
    // the held block's payload begins.
    const auto *c = reinterpret_cast<char *>(live) + 8;
    live[3] = uint32_t(p - c) | 3u;
    board_free(reinterpret_cast<char *>(live) + 16);
    EXPECT_EQ(board_realloc(reinterpret_cast<char *>(live) + 16, 8), nullptr);
    EXPECT_EQ(live[3], uint32_t(p - c) | 3u);
    board_free(live);
}

// What the quarantine holds is known from its own records, not from board
// memory: a block whose bytes its user poisoned is still a block to give
// back, and a held one is refused however it comes again. With the
// quarantine off, the user's poison does not outlive the block either.
TEST_F(Heap, TheQuarantineRefusesExactlyTheBlocksItHolds)
{
    small_heap(0x10000);
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "quarantine on" : "quarantine off");
        heap_quarantine(on);
        auto *mine = static_cast<char *>(board_malloc(64));
        auto *zero = static_cast<char *>(board_malloc(0));
        auto *other = static_cast<char *>(board_malloc(64));
        board_free(other);  // something held, so the quarantine looks
        ASAN_POISON_MEMORY_REGION(mine, 16);  // the user's own use of its block
        board_free(mine);
        board_free(zero);
        for (char *again : {mine, zero, other}) {
            if (!on)
                break;  // freed blocks merged: only the quarantine knows them
            board_free(again);
            EXPECT_EQ(board_realloc(again, 8), nullptr);
        }
        heap_quarantine(false);
        EXPECT_EQ(dlmalloc_bytes_in_use(), 0u);
        void *p = board_malloc(0x8000);  // over every place held
        ASSERT_NE(p, nullptr);
        std::memset(p, 1, 0x8000);
        board_free(p);
        EXPECT_EQ(dlmalloc_bytes_in_use(), 0u);
    }
}

// A fresh board while blocks are held: its memory is zeroed under them, and
// the heap laid out anew must serve every place again, unpoisoned.
TEST_F(Heap, AFreshBoardWhileTheQuarantineHoldsBlocksServesTheirPlaces)
{
    {
        quarantine_on held;
        for (size_t size : {size_t{0}, size_t{24}, size_t{1000}, size_t{5000}})
            board_free(board_malloc(size));
        board::memory_clear();
        auto *big = static_cast<char *>(board_malloc(0x4000));  // over every place held
        ASSERT_NE(big, nullptr);
        std::memset(big, 2, 0x4000);
        board_free(big);
    }
    EXPECT_EQ(dlmalloc_bytes_in_use(), 0u);
}
#endif

TEST_F(Heap, CallocZeroesAndRefusesOverflow)
{
    auto *dirty = static_cast<uint8_t *>(board_malloc(256));
    std::memset(dirty, 0xFF, 256);
    board_free(dirty);
    auto *p = static_cast<uint8_t *>(board_calloc(16, 16));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(p[i], 0);
    EXPECT_EQ(board_calloc(0x10000, 0x10000), nullptr);
    EXPECT_NE(board_calloc(0, 0x10000), nullptr);
    auto *z = static_cast<uint8_t *>(dlzalloc_fse(33));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z[32], 0);
}

// ---- monitor ----

TEST_F(Heap, MonitoredZeroByteBlockCarriesGuardsAndItsBit)
{
    monitor_on();
    ASSERT_NE(zk7310_fse_heap_usage_data, nullptr);
    EXPECT_EQ(board::addr(zk7310_fse_heap_usage_data) + HEAP_MON_BITMAP_BYTES, _HEAP_START);
    auto *p = static_cast<uint8_t *>(board_malloc(0));
    ASSERT_NE(p, nullptr);
    uint32_t raw = board::addr(p) - HEAP_MON_OFFSET;
    uint32_t usable = dlmalloc_mem_size_get(board::unchecked(raw));
    EXPECT_GE(usable, 64u);
    for (uint32_t i = 0; i < 8; i++) {
        EXPECT_EQ(*word_at(raw + 4 * i), HEAP_MON_GUARD_LEAD);
        EXPECT_EQ(*word_at(raw + usable - 32 + 4 * i), HEAP_MON_GUARD_TRAIL);
    }
    EXPECT_TRUE(usage_bit(raw));
    EXPECT_TRUE(heap_mon_guards_intact(raw));
    board_free(p);
    EXPECT_FALSE(usage_bit(raw));
    board_free(p);  // twice: the bit and the heap are left alone
    EXPECT_EQ(dlmalloc_bytes_in_use(), 0u);
}

TEST_F(Heap, BackupWordAloneSwitchesTheMonitorOn)
{
    EXPECT_FALSE(heap_monitor_on());
    zk7310_app_heap_mon_on_off_bk = HEAP_MON_ENABLE;
    EXPECT_TRUE(heap_monitor_on());
    zk7310_app_heap_mon_on_off_bk = HEAP_MON_ENABLE + 1;
    EXPECT_FALSE(heap_monitor_on());
}

TEST_F(Heap, GuardDamageIsFoundThroughTheBitmap)
{
    monitor_on();
    auto *a = static_cast<uint8_t *>(board_malloc(40));
    auto *b = static_cast<uint8_t *>(board_malloc(24));
    auto *c = static_cast<uint8_t *>(board_malloc(100));
    EXPECT_EQ(first_corrupted_block(), 0u);
    uint32_t raw_b = board::addr(b) - HEAP_MON_OFFSET;
    uint32_t usable = dlmalloc_mem_size_get(board::unchecked(raw_b));
    uint32_t trail = usable - HEAP_MON_OFFSET - 32;  // first byte of the trailing guard
    b[trail] ^= 0x01;
    EXPECT_EQ(first_corrupted_block(), raw_b);
    b[trail] ^= 0x01;
    a[-1] = 0;  // last byte of the leading guard
    EXPECT_EQ(first_corrupted_block(), board::addr(a) - HEAP_MON_OFFSET);
    board_free(a);
    EXPECT_EQ(first_corrupted_block(), 0u);  // a freed block is no longer watched
    board_free(c);
    board_free(b);
}

TEST_F(Heap, MonitoredCallocFailsOnOverflowAndZeroes)
{
    monitor_on();
    EXPECT_EQ(board_calloc(0x10000, 0x10000), nullptr);
    EXPECT_EQ(board_malloc(0xFFFFFFC0u), nullptr);  // size + 64 leaves 32 bits
    auto *p = static_cast<uint8_t *>(board_calloc(3, 7));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 21; i++)
        EXPECT_EQ(p[i], 0);
    EXPECT_TRUE(heap_mon_guards_intact(board::addr(p) - HEAP_MON_OFFSET));
}

TEST_F(Heap, MonitoredReallocMovesGuardsAndBit)
{
    monitor_on();
    auto *p = static_cast<uint8_t *>(board_malloc(16));
    std::memcpy(p, "sixteen bytes ok", 16);
    void *fence = board_malloc(8);
    uint32_t old_raw = board::addr(p) - HEAP_MON_OFFSET;
    auto *q = static_cast<uint8_t *>(board_realloc(p, 5000));
    ASSERT_NE(q, nullptr);
    uint32_t raw = board::addr(q) - HEAP_MON_OFFSET;
    EXPECT_NE(raw, old_raw);
    EXPECT_FALSE(usage_bit(old_raw));
    EXPECT_TRUE(usage_bit(raw));
    EXPECT_TRUE(heap_mon_guards_intact(raw));
    EXPECT_EQ(std::memcmp(q, "sixteen bytes ok", 16), 0);
    board_free(fence);
    board_free(q);
}

TEST_F(Heap, FailedMonitoredReallocKeepsTheBlockWatched)
{
    monitor_on();
    void *p = board_malloc(16);
    uint32_t raw = board::addr(p) - HEAP_MON_OFFSET;
    EXPECT_EQ(board_realloc(p, 0x7FFF0000), nullptr);  // no room
    EXPECT_TRUE(usage_bit(raw));
    EXPECT_EQ(board_realloc(p, 0xFFFFFFF0u), nullptr);  // size + 64 leaves 32 bits
    EXPECT_TRUE(usage_bit(raw));
    EXPECT_TRUE(heap_mon_guards_intact(raw));
    board_free(p);
    EXPECT_FALSE(usage_bit(raw));
}

TEST_F(Heap, BitmapIsNeverWrittenPastItsEnd)
{
    monitor_on();
    ASSERT_GT(_HEAP_END - _HEAP_START, 17u << 20);
    void *filler = board_malloc(16u << 20);  // pushes the next block beyond 16 MB
    auto *beyond = static_cast<uint8_t *>(board_malloc(32));
    ASSERT_NE(beyond, nullptr);
    uint32_t raw = board::addr(beyond) - HEAP_MON_OFFSET;
    EXPECT_GE((raw - _HEAP_START) / HEAP_MON_GRANULE, uint32_t(HEAP_MON_BITMAP_BITS));
    // guards written, no bit anywhere for it, and the heap's first block (right
    // behind the bitmap) undisturbed
    EXPECT_TRUE(heap_mon_guards_intact(raw));
    EXPECT_TRUE(heap_mon_guards_intact(board::addr(filler) - HEAP_MON_OFFSET));
    board_free(beyond);
    board_free(filler);
    EXPECT_EQ(first_corrupted_block(), 0u);
    EXPECT_EQ(dlmalloc_bytes_in_use(), 0u);
}

// ---- interrupt-safe wrappers ----

TEST_F(Heap, LockedWrappersRestoreTheInterruptState)
{
    board::msr_write(board::msr_read() | board::MSR_EE);
    void *p = hblib_malloc(10);
    EXPECT_TRUE(board::interrupts_enabled());
    p = hblib_realloc(p, 100);
    void *z = hblib_calloc(4, 4);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(z, nullptr);
    hblib_free(p);
    hblib_free(z);
    EXPECT_TRUE(board::interrupts_enabled());
    EXPECT_EQ(dlmalloc_bytes_in_use(), 0u);

    board::msr_write(board::msr_read() & ~board::MSR_EE);
    hblib_free(hblib_malloc(1));
    EXPECT_FALSE(board::interrupts_enabled());  // a section never turns them on
}

// ---- failure injection ----

TEST_F(Heap, NthAllocationFailsOnceOrForGood)
{
    heap_fail_nth_alloc(3);
    void *a = board_malloc(8);
    void *b = hblib_malloc(8);
    void *c = board_calloc(1, 8);  // the third
    void *d = board_realloc(nullptr, 8);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);

    unsigned long before = heap_alloc_calls();
    heap_fail_nth_alloc(1, true);
    EXPECT_EQ(zk_malloc(8), nullptr);
    EXPECT_EQ(board_malloc(8), nullptr);
    EXPECT_EQ(dlzalloc_fse(8), nullptr);
    EXPECT_EQ(heap_alloc_calls() - before, 3u);
    heap_fail_nth_alloc(0);
    EXPECT_NE(board_malloc(8), nullptr);
}

// ---- registration and statistics ----

class HeapRegistry : public Heap {
protected:
    void SetUp() override
    {
        Heap::SetUp();
        fw.apply();
        zkmem_init();
    }
    vcm_module_entry *register_board_library()
    {
        return vcm_module_register(VCM_ID_HBLIB7310, nullptr, "HBLib7310", 1, 0, 0, 15, 0, 0, 0, 0);
    }
    boot_firmware_fixture fw;
};

TEST_F(HeapRegistry, InitWithoutTheBoardLibraryEntryFails)
{
    EXPECT_EQ(dlmalloc_init(), 1);
    EXPECT_EQ(malloc_vcm, nullptr);
    EXPECT_EQ(vcm_heap_info, nullptr);
    EXPECT_NE(board_malloc(8), nullptr);  // the heap works unpublished
}

TEST_F(HeapRegistry, InitPublishesTheInformationBlock)
{
    register_board_library();
    ASSERT_EQ(dlmalloc_init(), 0);
    vcm_module_entry *e = vcm_module_find(VCM_ID_MALLOC, nullptr);
    ASSERT_EQ(e, malloc_vcm);
    EXPECT_STREQ(e->name, "Malloc Library");
    EXPECT_EQ(uint32_t(e->version_high), vcm_version_high_word(1, 1, 2, 15));
    EXPECT_EQ(uint32_t(e->instance), 1u);
    EXPECT_EQ(vcm_module_status_get(e), VCM_STATUS_RUNNING);
    ASSERT_EQ(vcm_memory_ptr_get(e), vcm_heap_info);
    EXPECT_EQ(uint32_t(e->mem_length), 24u);
    EXPECT_EQ(load_be32(reinterpret_cast<uint8_t *>(vcm_heap_info) + 8), _HEAP_START);
    EXPECT_EQ(uint32_t(vcm_heap_info->end), _HEAP_END);
    EXPECT_EQ(uint32_t(vcm_heap_info->brk), _HEAP);
    EXPECT_EQ(uint32_t(vcm_heap_info->free), _HEAP_END - _HEAP);
    EXPECT_EQ(uint32_t(vcm_heap_info->peak), 0u);

    void *p = board_malloc(100);  // moves the break
    EXPECT_EQ(uint32_t(vcm_heap_info->brk), _HEAP);
    EXPECT_GT(_HEAP, _HEAP_START);
    EXPECT_EQ(uint32_t(vcm_heap_info->free), _HEAP_END - _HEAP);
    board_free(p);
}

TEST_F(HeapRegistry, StatisticsAnswerOnlyTheHostsRequest)
{
    register_board_library();
    ASSERT_EQ(dlmalloc_init(), 0);
    uint32_t before = dlmalloc_bytes_in_use();  // the hook table
    void *a = board_malloc(1000);
    void *b = board_malloc(3000);
    board_free(a);

    hblib_background_hook_process();  // instance word 1: nothing to do
    EXPECT_EQ(uint32_t(vcm_heap_info->used), 0u);

    malloc_vcm->instance = 7;
    update_malloc_statistics();
    EXPECT_EQ(uint32_t(malloc_vcm->instance), 7u);
    EXPECT_EQ(uint32_t(vcm_heap_info->used), 0u);

    malloc_vcm->instance = HEAP_STAT_REQUEST;
    hblib_background_hook_process();  // the hook was registered by dlmalloc_init
    EXPECT_EQ(uint32_t(malloc_vcm->instance), HEAP_STAT_DONE);
    EXPECT_EQ(uint32_t(vcm_heap_info->used), before + dlmalloc_mem_size_get(b) + 4);
    EXPECT_EQ(uint32_t(vcm_heap_info->peak), dlmalloc_max_footprint());
    EXPECT_GT(dlmalloc_max_footprint(), 4000u);
    board_free(b);
}

TEST_F(Heap, FreshBoardForgetsThePools)
{
    void *p = board_malloc(5000);
    EXPECT_NE(p, nullptr);
    zk7310_app_heap_mon_on_off_bk = HEAP_MON_ENABLE;
    board_test_reset();
    EXPECT_EQ(_HEAP, _HEAP_START);
    EXPECT_EQ(dlmalloc_footprint(), 0u);
    EXPECT_FALSE(heap_monitor_on());
    EXPECT_EQ(board_malloc(5000), p);  // the same first block again
}

}  // namespace
