// The board-library heap, the global and data-acquisition sections and the
// word-access copy.
#include <cstring>
#include <vector>

#include "frame/boot_fixture.h"
#include "frame/heap.h"
#include "host/vcm.h"
#include "support/board_test.h"

namespace {

// Size in 8-byte units from the header in front of a pool block.
uint32_t units_of(const void *p) { return static_cast<const uint32_t *>(p)[-1]; }


class ZkHeap : public BoardTest {};

TEST_F(ZkHeap, EightBytesTakeTwoUnits)
{
    void *p = zk_malloc(8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(units_of(p), 2u);
    EXPECT_EQ(units_of(zk_malloc(0)), 2u);  // 0 counts as 1
    EXPECT_EQ(units_of(zk_malloc(9)), 3u);
    EXPECT_GE(board::addr(p), _ZK_HEAP_START + 8);
    EXPECT_LT(board::addr(p), _ZK_HEAP);
}

TEST_F(ZkHeap, SlackOfTwoUnitsGoesWithTheBlockAndMoreIsSplit)
{
    struct {
        size_t freed;  // bytes of the block freed first
        uint32_t freed_units, handed_units;
    } cases[] = {
        {24, 4, 4},  // 4 units for a 2-unit request: handed out whole
        {32, 5, 2},  // 5 units: split
    };
    for (const auto &c : cases) {
        board_test_reset();
        void *hole = zk_malloc(c.freed);
        void *fence = zk_malloc(8);  // keeps the hole from merging with the rest
        ASSERT_EQ(units_of(hole), c.freed_units);
        zk_free(hole);
        void *p = zk_malloc(8);
        EXPECT_EQ(p, hole);
        EXPECT_EQ(units_of(p), c.handed_units);
        if (c.handed_units < c.freed_units) {
            // the rest stays free in its place and serves the next request
            void *rest = zk_malloc(8);
            EXPECT_EQ(board::addr(rest), board::addr(p) + 16);
        }
        zk_free(fence);
    }
}

TEST_F(ZkHeap, DoubleFreeLeavesTheListAlone)
{
    void *a = zk_malloc(40);
    void *b = zk_malloc(40);
    void *c = zk_malloc(40);
    zk_free(b);
    zk_free(b);  // starts a free block
    zk_free(a);  // merges with b
    zk_free(b);  // now inside a free block
    zk_free(a);
    EXPECT_EQ(_zk_badlist, 0);
    void *x = zk_malloc(40);
    void *y = zk_malloc(40);
    EXPECT_NE(x, y);
    EXPECT_TRUE((x == a && y == b) || (x == b && y == a));
    zk_free(c);
}

TEST_F(ZkHeap, OverlapWithTheFreeListDisablesTheHeapForGood)
{
    auto *a = static_cast<uint32_t *>(zk_malloc(56));  // 8 units
    void *fence = zk_malloc(8);
    zk_free(a);
    // a forged block that starts inside the free block and runs past its end
    a[0] = 0;
    a[1] = 20;
    zk_free(a + 2);
    EXPECT_EQ(_zk_badlist, 1);
    EXPECT_EQ(zk_malloc(8), nullptr);
    zk_free(fence);
    EXPECT_EQ(zk_malloc(8), nullptr);
}

TEST_F(ZkHeap, ForeignPointersAreIgnored)
{
    int local = 0;
    zk_free(nullptr);
    zk_free(&local);
    zk_free(board_malloc(16));
    void *p = zk_malloc(16);
    zk_free(static_cast<char *>(p) + 4);  // misaligned
    EXPECT_EQ(_zk_badlist, 0);
    EXPECT_NE(zk_malloc(16), p);
}

TEST_F(ZkHeap, BreakStaysStrictlyInsideTheRegion)
{
    uint32_t start = _ZK_HEAP_START, end = _ZK_HEAP_END;
    EXPECT_EQ(zk_sbrk(0), start);
    EXPECT_EQ(zk_sbrk(end - start), HEAP_SBRK_FAIL);
    EXPECT_EQ(zk_sbrk(0xFFFFFFF8u), HEAP_SBRK_FAIL);
    EXPECT_EQ(zk_sbrk(end - start - 8), start);
    EXPECT_EQ(zk_sbrk(0), end - 8);
}

TEST_F(ZkHeap, ExhaustionAndReuseOfTheWhole64K)
{
    std::vector<void *> blocks;
    while (void *p = zk_malloc(1000))
        blocks.push_back(p);
    // 126 units asked, 128 taken from the break each time (two units of
    // slack go with the block); a 64th would reach the region's end
    EXPECT_EQ(blocks.size(), 63u);
    EXPECT_EQ(zk_malloc(0xFFFFFFF8u), nullptr);
    EXPECT_EQ(zk_malloc(0x7FFFFFF0u), nullptr);
    EXPECT_EQ(zk_malloc(0xFFFFFFF7u + size_t(1)), nullptr);

    // The free block at the break is topped up by what it lacks.
    void *last = blocks.back();
    blocks.pop_back();
    zk_free(last);
    void *grown = zk_malloc(1200);  // 151 units
    EXPECT_EQ(grown, last);
    EXPECT_EQ(zk_sbrk(0), _ZK_HEAP_START + 63 * 1024 + (151 - 128) * 8);

    for (void *p : blocks)
        zk_free(p);
    zk_free(grown);
    void *big = zk_malloc(60000);  // everything merged again
    EXPECT_NE(big, nullptr);
    EXPECT_EQ(_zk_badlist, 0);
}

// ---- global and data-acquisition sections ----

class Sections : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        fw.apply();
        zk7310_cfg *cfg = zk7310_cfg_block();
        cfg->__cfg_zkdaqmem_start = board::DAQ_BASE + 0x1000;
        cfg->__cfg_zkdaqmem_size = 0x10000;
        zkmem_init();
        start = cfg->__cfg_MallocSecStart;
    }
    static uint32_t brk() { return zk7310_cfg_block()->__cfg_MallocSecPtr; }
    boot_firmware_fixture fw;
    uint32_t start = 0;
};

TEST_F(Sections, InitSetsTheBoundsOnce)
{
    zk7310_cfg *cfg = zk7310_cfg_block();
    EXPECT_EQ(brk(), start);
    EXPECT_EQ(uint32_t(cfg->__cfg_MallocSecEnd), fw.hostmem_start);
    EXPECT_EQ(cfg_DAQ_MallocSecStart, board::DAQ_BASE + 0x1008);  // first multiple of 8 from start + 4
    EXPECT_EQ(cfg_DAQ_MallocSecPtr, cfg_DAQ_MallocSecStart);
    EXPECT_EQ(cfg_DAQ_MallocSecEnd, board::DAQ_BASE + 0x11000);
    cfg->__cfg_MallocSecPtr = start + 64;
    cfg->__cfg_zkdaqmem_start = 0;
    zkmem_init();
    zkmem_init_daq();
    EXPECT_EQ(brk(), start + 64);
    EXPECT_EQ(cfg_DAQ_MallocSecStart, board::DAQ_BASE + 0x1008);
}

TEST_F(Sections, DaqBoundsWaitUntilTheMemoryIsPlaced)
{
    // board initialisation: sections first, DAQ memory placed later
    board_test_reset();
    fw.apply();
    zk7310_cfg *cfg = zk7310_cfg_block();
    cfg->__cfg_zkdaqmem_start = 0;
    cfg->__cfg_zkdaqmem_size = 0;
    zkmem_init();
    EXPECT_EQ(malloc_global_daq(8), nullptr);
    cfg->__cfg_zkdaqmem_start = board::DAQ_BASE;
    cfg->__cfg_zkdaqmem_size = 0x10000;
    zkmem_init_daq();
    EXPECT_EQ(cfg_DAQ_MallocSecStart, board::DAQ_BASE + 8);
    EXPECT_NE(malloc_global_daq(8), nullptr);
}

TEST_F(Sections, OneByteTakesTwoUnitsAfterTheListHead)
{
    void *p = malloc_global(1);
    EXPECT_EQ(board::addr(p), start + 16);  // head at the start, then the block's header
    EXPECT_EQ(units_of(p), 2u);
    EXPECT_EQ(brk(), start + 8 + 16);
    void *q = malloc_global(9);
    EXPECT_EQ(units_of(q), 3u);
    EXPECT_EQ(brk(), start + 8 + 16 + 24);
}

TEST_F(Sections, ReleasedBlocksMergeAndServeBeforeTheBreakMoves)
{
    void *a = malloc_global(100);
    void *b = malloc_global(100);
    void *c = malloc_global(100);
    uint32_t top = brk();
    free_global(b);
    free_global(a);
    free_global(c);
    void *big = malloc_global(3 * 112 - 8);  // the three blocks as one
    EXPECT_EQ(big, a);
    EXPECT_EQ(brk(), top);
}

TEST_F(Sections, SizesBeyondTheSectionAreRefused)
{
    zk7310_cfg *cfg = zk7310_cfg_block();
    uint32_t size = cfg->__cfg_MallocSecEnd - start;
    void *first = malloc_global(8);
    uint32_t top = brk();
    EXPECT_EQ(malloc_global(0xFFFFFFFFu), nullptr);  // would have wrapped to 1 unit
    EXPECT_EQ(malloc_global(0xFFFFFFF9u), nullptr);
    EXPECT_EQ(malloc_global(size + 1), nullptr);
    EXPECT_EQ(malloc_global(size - 8), nullptr);  // fits the section, not its room
    EXPECT_EQ(brk(), top);
    void *next = malloc_global(8);
    EXPECT_EQ(board::addr(next), board::addr(first) + 16);
}

TEST_F(Sections, FreeOfNullForeignOrFreedPointersIsHarmless)
{
    int local = 0;
    free_global(nullptr);  // before the first allocation too
    free_global(&local);
    void *a = malloc_global(24);
    void *b = malloc_global(24);
    free_global(nullptr);
    free_global(&local);
    free_global(board_malloc(24));
    free_global(malloc_global_daq(24));
    free_global(board::unchecked(fw.hostmem_start + 64));
    free_global(a);
    free_global(a);
    free_global(b);
    free_global(b);
    void *x = malloc_global(24);
    void *y = malloc_global(24);
    EXPECT_NE(x, y);
    EXPECT_TRUE((x == a && y == b) || (x == b && y == a));
}

TEST_F(Sections, DaqSectionLivesInDaqMemory)
{
    void *p = malloc_global_daq(100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(board::addr(p), cfg_DAQ_MallocSecStart + 16);
    EXPECT_EQ(malloc_global_daq(0x10000), nullptr);
    void *q = malloc_global_daq(0x8000);
    EXPECT_NE(q, nullptr);
    uint32_t top = cfg_DAQ_MallocSecPtr;
    free_global_daq(p);
    free_global_daq(q);
    EXPECT_NE(malloc_global_daq(0x8000 + 100), nullptr);  // the two merged
    EXPECT_EQ(cfg_DAQ_MallocSecPtr, top);
}

TEST_F(Sections, WithoutBoundsEveryAllocationFails)
{
    board_test_reset();  // no configuration block, no init
    EXPECT_EQ(malloc_global(8), nullptr);
    EXPECT_EQ(malloc_global_daq(8), nullptr);
}

TEST_F(Sections, MemoryModuleRegistersOnce)
{
    vcm_module_register(VCM_ID_HBLIB7310, nullptr, "HBLib7310", 1, 0, 0, 15, 0, 0, 0, 0);
    zkmem_vcm_register();
    zkmem_vcm_register();
    vcm_module_entry *e = vcm_module_find(VCM_ID_MEMORY, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "Memory Management Module");
    EXPECT_EQ(uint32_t(e->version_high), vcm_version_high_word(1, 2, 0, 15));
    EXPECT_EQ(vcm_module_status_get(e), VCM_STATUS_RUNNING);
    EXPECT_EQ(vcm_module_find(VCM_ID_MEMORY, e), nullptr);
}

// ---- word-access copy ----

class WordCopy : public BoardTest {};

// Every pair of alignments and every length 0-40 against memcpy, with the
// bytes around the destination range left as they were.
TEST_F(WordCopy, MatchesMemcpyOverAllAlignmentsAndLengths)
{
    alignas(8) uint8_t src[64], dst[64], want[64];
    for (unsigned so = 0; so < 4; so++)
        for (unsigned d_o = 0; d_o < 4; d_o++)
            for (size_t n = 0; n <= 40; n++) {
                for (int i = 0; i < 64; i++) {
                    src[i] = static_cast<uint8_t>(i * 7 + 1);
                    dst[i] = want[i] = static_cast<uint8_t>(0xC0 ^ i);
                }
                std::memcpy(want + 8 + d_o, src + 8 + so, n);
                EXPECT_EQ(zk_memcpyx(dst + 8 + d_o, src + 8 + so, n), dst + 8 + d_o);
                ASSERT_EQ(std::memcmp(dst, want, 64), 0) << "src+" << so << " dst+" << d_o << " n=" << n;
            }
}

TEST_F(WordCopy, ThreeBytesBetweenDifferentMisalignments)
{
    alignas(4) uint8_t src[8] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    alignas(4) uint8_t dst[8] = {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7};
    zk_memcpyx(dst + 2, src + 1, 3);  // ...01 to ...10
    const uint8_t want[8] = {0xE0, 0xE1, 0x11, 0x12, 0x13, 0xE5, 0xE6, 0xE7};
    EXPECT_EQ(std::memcmp(dst, want, 8), 0);
}

// Source ranges at the very edges of local memory: a read of any word outside
// the words holding the range would leave the map.
TEST_F(WordCopy, ReadsOnlyTheWordsHoldingTheRange)
{
    const uint32_t low = board::LOCAL_BASE, high = board::LOCAL_BASE + board::LOCAL_SIZE;
    alignas(8) uint8_t dst[32];
    for (unsigned d_o = 0; d_o < 4; d_o++)
        for (size_t n = 1; n <= 9; n++) {
            auto *at_start = board::unchecked<uint8_t>(low);
            auto *at_end = board::unchecked<uint8_t>(high - n);
            for (size_t i = 0; i < n; i++)
                at_start[i] = at_end[i] = static_cast<uint8_t>(0x30 + i);
            zk_memcpyx(dst + d_o, at_start, n);
            EXPECT_EQ(std::memcmp(dst + d_o, at_start, n), 0);
            zk_memcpyx(dst + d_o, at_end, n);
            EXPECT_EQ(std::memcmp(dst + d_o, at_end, n), 0);
        }
}

}  // namespace
