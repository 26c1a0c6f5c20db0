/*
 * Checks the master's side of the paired FIFOs in dual-port memory by playing the slave through
 * direct reads and writes of the shared words. A fresh two-FIFO set is built for each test, and
 * most of the work goes through FIFO 1, so an offset that ignores the FIFO number shows up. Data
 * and index words are compared in memory as well as through the calls' results.
 */
#include "io/zkmcom.h"
#include "io_board.h"

namespace {

constexpr uint16_t Q = 64;

class FifoTest : public IoBoardTest {
protected:
    void SetUp() override
    {
        IoBoardTest::SetUp();
        // A fatal failure here leaves SetUp before set[1] is read, and the test body is then not
        // run.
        ASSERT_EQ(zkmcom_fifo_init(&set, 0x100, IO_MODULE, 2, Q, 2, 2, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn),
                  0);
        f = set[1];
    }
    // Addresses count bytes while the rings hold 16-bit words, so ring position n is at base + n *
    // 2.
    uint16_t peek(uint32_t address) { return board::dpm_peer_read(dpm, address); }
    void poke(uint32_t address, uint16_t v) { board::dpm_peer_write(dpm, address, v); }

    zkmcom_fifo_set set = nullptr;
    zkmcom_fifo *f = nullptr;
};

TEST_F(FifoTest, LayoutOfTheIndexWords)
{
    // Both transmit rings come before both receive rings, so FIFO 1 transmits from word 64 and
    // receives from word 192. The index words follow at word 256, one per FIFO in each group.
    EXPECT_EQ(f->tx_base, 0x100u + 64 * 2);
    EXPECT_EQ(f->rx_base, 0x100u + 3 * 64 * 2);
    EXPECT_EQ(f->tx_write_addr, 0x100u + (128 * 2 + 1) * 2);
    EXPECT_EQ(f->sem_addr, 0x100u + ((128 + 6) * 2 + 1) * 2);
}

TEST_F(FifoTest, EmptyFifo)
{
    // One of the 64 positions stays free, since equal indices mean empty.
    EXPECT_EQ(zkmcom_fifo_transmit_space_get(set, 1), 63u);
    EXPECT_EQ(zkmcom_fifo_receive_count_get(set, 1), 0u);
}

TEST_F(FifoTest, WritingWrapsAndPublishesTheLastPosition)
{
    // The index names the last word written, so the next three land at positions 63, 0 and 1, and
    // 1 is published unscaled.
    f->tx_write = 62;
    const uint16_t w[] = {0xA, 0xB, 0xC};
    zkmcom_fifo_write(set, 1, 3, w);
    EXPECT_EQ(peek(f->tx_base + 63 * 2), 0xA);
    EXPECT_EQ(peek(f->tx_base + 0), 0xB);
    EXPECT_EQ(peek(f->tx_base + 2), 0xC);
    EXPECT_EQ(peek(f->tx_write_addr), 1);
}

TEST_F(FifoTest, TheSlavesIndicesAreScaled)
{
    // The slave's index is divided by the scale of 2: 126 / 2 = 63, one position behind the
    // master's 0, which costs one word of the 63.
    poke(f->tx_read_addr, 126);  // position 63
    EXPECT_EQ(zkmcom_fifo_transmit_space_get(set, 1), 62u);
    for (uint16_t k = 1; k <= 3; ++k)
        poke(f->rx_base + k * 2, static_cast<uint16_t>(100 + k));
    poke(f->rx_write_addr, 6);  // position 3
    ASSERT_EQ(zkmcom_fifo_receive_count_get(set, 1), 3u);
    uint16_t out[3];
    zkmcom_fifo_read(set, 1, 3, out);
    EXPECT_EQ(out[2], 103);
    EXPECT_EQ(peek(f->rx_read_addr), 3);
    EXPECT_EQ(zkmcom_fifo_receive_count_get(set, 1), 0u);
}

TEST_F(FifoTest, ErrorFlagsToggle)
{
    const uint32_t flag_word = set[0]->err_flag_addr;
    uint32_t flags;
    poke(flag_word, 8);
    zkmcom_fifo_error_read(set, &flags);
    EXPECT_EQ(flags, 8u);
    zkmcom_fifo_error_clear(set, 8);
    zkmcom_fifo_error_read(set, &flags);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(peek(set[0]->err_ack_addr), 8);
    // A flag is pending while its bit differs from the acknowledge word: 8 against 0 is set, 8
    // against 8 is clear, and 0 against 8 is set again.
    poke(flag_word, 0);  // toggled again
    zkmcom_fifo_error_read(set, &flags);
    EXPECT_EQ(flags, 8u);
}

TEST_F(FifoTest, Semaphore)
{
    EXPECT_EQ(zkmcom_fifo_semaphore_set(set, 1), 0);
    EXPECT_EQ(peek(f->sem_addr), 1);
    EXPECT_EQ(zkmcom_fifo_semaphore_clear(set, 1), 0);
    EXPECT_EQ(peek(f->sem_addr), 0);
    // The word holds 1 for the master and 2 for the slave; clearing must leave the slave's hold
    // alone.
    poke(f->sem_addr, 2);
    EXPECT_EQ(zkmcom_fifo_semaphore_clear(set, 1), ZKMCOM_SEM_NOT_HELD);
    EXPECT_EQ(peek(f->sem_addr), 2);
}

TEST_F(FifoTest, ASemaphoreTheSlaveKeepsTimesOutAfterOneSecond)
{
    poke(f->sem_addr, 2);
    const uint64_t start = board::tb_read();
    EXPECT_EQ(zkmcom_fifo_semaphore_set(set, 1), ZKMCOM_TIMEOUT);
    EXPECT_NEAR(seconds_since(start), 1.0, 0.01);
    EXPECT_EQ(peek(f->sem_addr), 2);
}

TEST_F(FifoTest, ClearEmptiesBothSides)
{
    const uint16_t w[] = {1, 2};
    zkmcom_fifo_write(set, 1, 2, w);
    poke(f->err_flag_addr, 4);
    zkmcom_fifo_clear(set, 1);
    EXPECT_EQ(f->tx_write, 0u);
    // The first word written went to position 1, so a zero here shows that the ring's contents are
    // wiped too.
    EXPECT_EQ(peek(f->tx_base + 2), 0);
    EXPECT_EQ(peek(f->tx_write_addr), 0);
    EXPECT_EQ(peek(f->err_flag_addr), 0);
}

TEST_F(FifoTest, AnUnknownFifoNumberIsRefused)
{
    // Valid numbers are 0 and 1; this call has no error code and reports no room instead.
    EXPECT_EQ(zkmcom_fifo_transmit_space_get(set, 2), 0u);
    EXPECT_EQ(zkmcom_fifo_semaphore_set(set, 2), ZKMCOM_BAD_CLIENT);
    EXPECT_EQ(zkmcom_fifo_semaphore_clear(set, 2), ZKMCOM_SEM_NOT_HELD);
}

}  // namespace

namespace {

// No block for the words, or no place for the flags: nothing moves (no index
// published, no word taken) and the right call after works.
TEST_F(FifoTest, ANullBlockMovesNothingAndTheNextCallWorks)
{
    poke(f->rx_write_addr, 2 * 2);  // the slave wrote two words
    poke(f->rx_base + 2, 0x11);
    poke(f->rx_base + 4, 0x22);
    zkmcom_fifo_write(set, 1, 2, nullptr);
    zkmcom_fifo_read(set, 1, 2, nullptr);
    zkmcom_fifo_error_read(set, nullptr);
    EXPECT_EQ(f->tx_write, 0u);
    EXPECT_EQ(peek(f->tx_write_addr), 0);
    EXPECT_EQ(zkmcom_fifo_receive_count_get(set, 1), 2u);
    uint16_t out[2] = {};
    zkmcom_fifo_read(set, 1, 2, out);
    EXPECT_EQ(out[1], 0x22);
    const uint16_t w[] = {1, 2};
    zkmcom_fifo_write(set, 1, 2, w);
    EXPECT_EQ(peek(f->tx_write_addr), 2);
    uint32_t flags = 7;
    zkmcom_fifo_error_read(set, &flags);
    EXPECT_EQ(flags, 0u);
}

}  // namespace
