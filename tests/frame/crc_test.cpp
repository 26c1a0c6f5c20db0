/*
 * Checks the CRC functions against a plain bitwise reference and against one known value for
 * "abc". Test data goes into board memory at base, and the calculation functions take their read
 * function as an argument, so recording_read() can log each address while passing the read on.
 * This lets the tests check the result together with the access pattern.
 */
#include "frame/crc.h"

#include <cstring>
#include <vector>

#include "support/board_test.h"

namespace {

// Bit by bit, straight from the definition: MSB first, poly 0x04C11DB7, init 0.
uint32_t reference(const uint8_t *p, size_t n)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        // The next byte goes into the top eight bits, because bits leave at the top.
        crc ^= uint32_t{p[i]} << 24;
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// Shared by the tests; SetUp() empties it, and a test that checks several ranges has to clear it
// between them.
std::vector<uint32_t> reads;
int recording_read(uint32_t addr, uint32_t count, uint32_t *out)
{
    reads.push_back(addr);
    EXPECT_EQ(count, 1u);
    return zkcrc_read_32(addr, count, out);
}

class Crc : public BoardTest {
protected:
    static constexpr uint32_t base = board::GLOBAL_BASE + 0x10000;
    uint8_t *mem() { return board::unchecked<uint8_t>(base); }
    void put(uint32_t at, const void *bytes, size_t n) { std::memcpy(mem() + at, bytes, n); }
    void SetUp() override
    {
        BoardTest::SetUp();
        reads.clear();
    }
};

TEST_F(Crc, CheckValues)
{
    put(0, "abc", 3);
    EXPECT_EQ(zkcrc_generation(base, 3), 0x2C17398Cu);
    EXPECT_EQ(zkcrc_calculation(base, 0, recording_read), 0u);
    EXPECT_TRUE(reads.empty()) << "length 0 reads nothing";
}

TEST_F(Crc, UnalignedRangeEqualsTheSameBytesAligned)
{
    put(0x41, "abc", 3);  // one byte into a word
    EXPECT_EQ(zkcrc_calculation(base + 0x41, 3, recording_read), 0x2C17398Cu);
    // All three bytes lie in the word at 0x40, so one aligned read is enough.
    EXPECT_EQ(reads, std::vector<uint32_t>{base + 0x40});
}

TEST_F(Crc, EveryStartAndLengthMatchesTheDefinition)
{
    uint8_t data[64];
    for (unsigned i = 0; i < sizeof data; i++)
        data[i] = static_cast<uint8_t>(i * 37 + 11);
    put(0, data, sizeof data);
    for (uint32_t start = 0; start < 4; start++)
        for (uint32_t len = 0; start + len <= 40; len++) {
            reads.clear();
            EXPECT_EQ(zkcrc_calculation(base + start, len, recording_read), reference(data + start, len))
                << start << "+" << len;
            // one read per word touched, aligned, in address order
            uint32_t words = len ? ((start + len + 3) / 4 - start / 4) : 0;
            // Start 3 with length 2 gives (3 + 2 + 3) / 4 - 3 / 4 = 2 words. The assert guards the
            // indexing below.
            ASSERT_EQ(reads.size(), words);
            for (uint32_t k = 0; k < words; k++)
                EXPECT_EQ(reads[k], base + (start & ~3u) + 4 * k);
        }
}

TEST_F(Crc, SwappedVariantTakesEachWordReversed)
{
    const uint8_t stored[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    put(0, stored, sizeof stored);
    const uint8_t one_word[] = {4, 3, 2, 1};
    EXPECT_EQ(zkcrc_swop_generation(base, 4), reference(one_word, 4));
    const uint8_t stream[] = {4, 3, 2, 1, 8, 7, 6, 5, 12, 11, 10, 9};
    EXPECT_EQ(zkcrc_swop_generation(base, 12), reference(stream, 12));
    // a final partial word gives its least significant bytes
    EXPECT_EQ(zkcrc_swop_generation(base, 6), reference(stream, 6));
    // a start inside a word enters it at that stream offset
    EXPECT_EQ(zkcrc_swop_calculation(base + 1, 5, zkcrc_read_32), reference(stream + 1, 5));
    EXPECT_EQ(zkcrc_swop_generation(base, 0), 0u);
}

TEST_F(Crc, UnmappedWordReadsAsZeroInsteadOfFaulting)
{
    // Preset to ones, so the 0 below must have been written by the failed read.
    uint32_t w = 0xFFFFFFFFu;
    EXPECT_EQ(zkcrc_read_32(0x00001000u, 1, &w), -1);
    EXPECT_EQ(w, 0u);
    const uint8_t zeros[8] = {};
    // The -1 of the read does not stop the calculation: the words go in as zeros.
    EXPECT_EQ(zkcrc_generation(0x00001000u, 8), reference(zeros, 8));
}

}  // namespace
