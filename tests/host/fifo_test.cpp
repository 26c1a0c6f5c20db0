// Byte FIFOs of the board library.
#include <cstring>
#include <numeric>
#include <vector>

#include "frame/heap.h"
#include "host/zkfifo.h"
#include "support/board_test.h"

namespace {

// The values count up from first and wrap after 255, so a lost, doubled or misplaced byte shows in
// a comparison.
std::vector<uint8_t> bytes(size_t n, uint8_t first = 0)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

class Fifo : public BoardTest {
protected:
    // Also runs after tests that made no FIFO; freeing a null one does nothing, as
    // NullFifoIsHarmless checks.
    void TearDown() override { zkfifo_free(fifo); }
    void make(uint32_t size, uint32_t discard)
    {
        fifo = zkfifo_init(size, discard);
        ASSERT_NE(fifo, nullptr);
    }
    void write(const std::vector<uint8_t> &v) { zkfifo_write(fifo, static_cast<uint32_t>(v.size()), v.data()); }
    std::vector<uint8_t> read(uint32_t n)
    {
        std::vector<uint8_t> v(n);
        // Shrinks the vector to the count really read, so comparing it with the expected bytes
        // checks the length too.
        v.resize(zkfifo_read(fifo, n, v.data()));
        return v;
    }
    zkfifo *fifo = nullptr;
};

TEST_F(Fifo, RingIsTheLargestPowerOfTwoNotAboveTheSize)
{
    for (auto [size, ring] : {std::pair{100u, 64u}, {64u, 64u}, {1u, 1u}, {65535u, 32768u}}) {
        zkfifo *f = zkfifo_init(size, 0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->size, ring);
        EXPECT_EQ(f->status, ZKFIFO_OK);
        EXPECT_EQ(zkfifo_in_count_get(f), 0u);
        zkfifo_free(f);
    }
    EXPECT_EQ(zkfifo_init(0, 0), nullptr);
}

TEST_F(Fifo, TruncatedWriteIsReportedAndFullFifoStoresNothing)
{
    make(100, 0);
    write(bytes(70));
    EXPECT_EQ(zkfifo_in_count_get(fifo), 63u);  // one byte of the ring stays empty
    EXPECT_EQ(fifo->status, ZKFIFO_FULL);      // cut short: not passed off as success
    // The status is not cleared by reading it; resetting it here proves that the second write
    // reports FULL by itself.
    fifo->status = ZKFIFO_OK;
    write(bytes(5, 200));
    EXPECT_EQ(fifo->status, ZKFIFO_FULL);
    EXPECT_EQ(zkfifo_in_count_get(fifo), 63u);
    EXPECT_EQ(read(100), bytes(63));
}

TEST_F(Fifo, WriteThatFitsLeavesTheStatusAlone)
{
    make(64, 0);
    write(bytes(63));
    EXPECT_EQ(fifo->status, ZKFIFO_OK);
    EXPECT_EQ(read(63), bytes(63));
}

TEST_F(Fifo, DiscardsWholeBlocksOfOldData)
{
    make(64, 16);
    write(bytes(60));
    // 20 bytes need 17 more than the 3 free, and one block of 16 is not enough. Bytes 0 to 31 go,
    // which leaves 32 to 59 in front of the new 20.
    write(bytes(20, 100));  // 3 free: two blocks of 16 go
    EXPECT_EQ(fifo->status, ZKFIFO_FULL);
    EXPECT_EQ(zkfifo_in_count_get(fifo), 60u - 32 + 20);
    std::vector<uint8_t> want = bytes(28, 32);
    auto tail = bytes(20, 100);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(read(64), want);
}

TEST_F(Fifo, DiscardNeverMovesPastTheDataNorWrapsTheWriteOverItself)
{
    make(64, 16);
    write(bytes(10));
    // The old 10 bytes are fewer than one block, so the discard stops at the end of the data. Of
    // the new bytes the first 63 are kept, 50 to 112.
    write(bytes(200, 50));  // more than the ring holds at all
    EXPECT_EQ(fifo->status, ZKFIFO_FULL);
    EXPECT_EQ(zkfifo_in_count_get(fifo), 63u);
    EXPECT_EQ(read(64), bytes(63, 50));
}

TEST_F(Fifo, ReadStopsAfterTheTerminator)
{
    make(64, 0);
    write({'a', 'b', 0x0A, 'c', 'd'});
    uint8_t out[8] = {};
    EXPECT_EQ(zkfifo_read_term(fifo, sizeof out, out, 0x0A), 3u);
    EXPECT_EQ(std::memcmp(out, "ab\n", 3), 0);
    EXPECT_EQ(zkfifo_in_count_get(fifo), 2u);
    // 0x10A ends in 0x0A, but the count of 1 ends this read before a terminator is met.
    EXPECT_EQ(zkfifo_read_term(fifo, 1, out, 0x10A), 1u);  // compared as 8 bits; count bounds it
    EXPECT_EQ(out[0], 'c');
    EXPECT_EQ(zkfifo_read_term(fifo, 8, out, 0x0A), 1u);  // no terminator: what there is
    EXPECT_EQ(zkfifo_read_term(fifo, 8, out, 0x0A), 0u);
}

TEST_F(Fifo, DataWrapAroundTheRingEnd)
{
    make(16, 0);
    // Every round moves the indexes on by 11 in a ring of 16, so the data starts at 0, 11, 6, 1
    // and so on, and is split at the end in many of the rounds.
    for (int round = 0; round < 20; round++) {
        auto v = bytes(11, static_cast<uint8_t>(round * 11));
        write(v);
        EXPECT_EQ(read(11), v);
    }
    EXPECT_EQ(fifo->status, ZKFIFO_OK);
    EXPECT_EQ(read(1).size(), 0u);  // empty: 0 bytes
}

TEST_F(Fifo, ClearResetsIndicesStatusAndBytes)
{
    make(16, 0);
    // 20 bytes overfill the 15 usable ones, which leaves a FULL status and non-zero bytes for the
    // clear to remove.
    write(bytes(20));
    zkfifo_clear(fifo);
    EXPECT_EQ(fifo->status, ZKFIFO_OK);
    EXPECT_EQ(zkfifo_in_count_get(fifo), 0u);
    for (uint32_t i = 0; i < fifo->size; i++)
        EXPECT_EQ(fifo->data[i], 0);
}

TEST_F(Fifo, InitWithoutMemoryLeavesNothingBehind)
{
    uint32_t used = dlmalloc_bytes_in_use();
    // Fails the first and then the second allocation. In the second case the block already
    // obtained must be given back, or the bytes in use would grow.
    for (unsigned n : {1u, 2u}) {
        heap_fail_nth_alloc(n);
        EXPECT_EQ(zkfifo_init(32, 0), nullptr);
        EXPECT_EQ(dlmalloc_bytes_in_use(), used);
    }
    // Switches the failure off again, so that later allocations succeed.
    heap_fail_nth_alloc(0);
}

TEST_F(Fifo, NullFifoIsHarmless)
{
    uint8_t b = 0;
    zkfifo_write(nullptr, 1, &b);
    EXPECT_EQ(zkfifo_read(nullptr, 1, &b), 0u);
    EXPECT_EQ(zkfifo_read_term(nullptr, 1, &b, 0), 0u);
    EXPECT_EQ(zkfifo_in_count_get(nullptr), 0u);
    zkfifo_clear(nullptr);
    zkfifo_free(nullptr);
}

}  // namespace
