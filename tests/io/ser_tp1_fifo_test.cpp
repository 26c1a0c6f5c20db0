// The serial channels' byte rings in the CAN type-1 module's dual-port
// memory, with the slave's side played by direct writes of its words.
#include "io/ser_tp1.h"

#include "frame/heap.h"
#include "frame/slot.h"
#include "io_board.h"
#include "platform/cpu.h"

namespace {

class SerTp1FifoTest : public IoBoardTest {
protected:
    void SetUp() override
    {
        IoBoardTest::SetUp();
        ser_tp1_fifo_forget();
        ASSERT_EQ(ser_tp1_fifo_init(&list, SER_TP1_FIFO_AREA, IO_MODULE, 2, 64, 2, 2, zk7310_dpm_write_fcn,
                                    zk7310_dpm_read_fcn),
                  0);
        ser_tp1_fifo_list[3] = list;
    }
    // Control word k of channel c, as the slave sees it.
    uint16_t word(unsigned c, unsigned k) { return board::dpm_peer_read(dpm, 7808 + 4 * k + 2 * c); }
    void slave_word(unsigned c, unsigned k, uint16_t v) { board::dpm_peer_write(dpm, 7808 + 4 * k + 2 * c, v); }
    // Receive entry e of channel c, written by the slave.
    void slave_byte(unsigned c, unsigned e, uint8_t v) { board::dpm_peer_write(dpm, 7552 + 128 * c + 2 * e, v); }

    ser_tp1_fifo_set list = nullptr;
};

TEST_F(SerTp1FifoTest, TheLayoutAndAnEmptyRing)
{
    EXPECT_EQ(list[0]->word[0], 7808u);
    EXPECT_EQ(list[1]->word[8], 7810u + 32);
    EXPECT_EQ(list[1]->tx_base, 7424u);
    EXPECT_EQ(list[0]->rx_base, 7552u);
    EXPECT_EQ(ser_tp1_fifo_transmit_space_get(list, 0), 63u);
    EXPECT_EQ(ser_tp1_fifo_transmit_count_get(list, 0), 0u);
    EXPECT_EQ(ser_tp1_fifo_receive_count_get(list, 1), 0u);
}

TEST_F(SerTp1FifoTest, WritesFillEntriesFromOneAndWrap)
{
    uint8_t bytes[10];
    for (uint8_t k = 0; k < 10; ++k)
        bytes[k] = uint8_t(0xA0 + k);
    ser_tp1_fifo_write(list, 0, 10, bytes);
    EXPECT_EQ(board::dpm_peer_read(dpm, 7296 + 2 * 1), 0xA0u);
    EXPECT_EQ(board::dpm_peer_read(dpm, 7296 + 2 * 10), 0xA9u);
    EXPECT_EQ(word(0, 0), 10u);
    EXPECT_EQ(ser_tp1_fifo_transmit_count_get(list, 0), 10u);
    slave_word(0, 3, 20);  // the slave took all ten (index times 2)
    EXPECT_EQ(ser_tp1_fifo_transmit_count_get(list, 0), 0u);
    EXPECT_EQ(ser_tp1_fifo_transmit_space_get(list, 0), 63u);
    list[0]->tx_write = 63;
    slave_word(0, 3, 126);
    const uint8_t one = 0x55;
    ser_tp1_fifo_write(list, 0, 1, &one);
    EXPECT_EQ(board::dpm_peer_read(dpm, 7296), 0x55u);
    EXPECT_EQ(word(0, 0), 0u);
}

TEST_F(SerTp1FifoTest, ReadingUpToATerminator)
{
    slave_byte(1, 1, 65);
    slave_byte(1, 2, 13);
    slave_byte(1, 3, 66);
    slave_word(1, 2, 6);  // three bytes (times 2)
    ASSERT_EQ(ser_tp1_fifo_receive_count_get(list, 1), 3u);
    uint8_t buf[3] = {};
    EXPECT_EQ(ser_tp1_fifo_read_term(list, 1, 3, buf, 13), 2u);
    EXPECT_EQ(buf[1], 13u);
    EXPECT_EQ(word(1, 1), 2u);
    EXPECT_EQ(ser_tp1_fifo_receive_count_get(list, 1), 1u);
    ser_tp1_fifo_read(list, 1, 1, buf);
    EXPECT_EQ(buf[0], 66u);
    EXPECT_EQ(ser_tp1_fifo_read_term(list, 1, 0, buf, 13), 0u);
}

TEST_F(SerTp1FifoTest, EventBitsAndTheAcknowledge)
{
    list[0]->ack = 1;
    slave_word(0, 4, 5);
    uint32_t flags = 0;
    ser_tp1_fifo_error_read(list, 0, &flags);
    EXPECT_EQ(flags, 4u);
    ser_tp1_fifo_error_clear(list, 0, 4);
    ser_tp1_fifo_error_read(list, 0, &flags);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(word(0, 5), 5u);
    ser_tp1_fifo_error_clear(list, 0, 4);  // not pending: now it is
    ser_tp1_fifo_error_read(list, 0, &flags);
    EXPECT_EQ(flags, 4u);
    // no acknowledge: 7 after 1 s; the slave's toggle of bit 2: 0
    const uint64_t t0 = board::tb_read();
    EXPECT_EQ(ser_tp1_fifo_acknowledge_check(list, 1), 7);
    EXPECT_NEAR(seconds_since(t0), 1.0, 0.01);
    slave_word(1, 4, 2);
    EXPECT_EQ(ser_tp1_fifo_acknowledge_check(list, 1), 0);
    ser_tp1_fifo_error_read(list, 1, &flags);
    EXPECT_EQ(flags, 0u);
}

TEST_F(SerTp1FifoTest, TheSemaphoreWaitsAtMost70Microseconds)
{
    slave_word(0, 6, 2);
    const uint64_t t0 = board::tb_read();
    EXPECT_EQ(ser_tp1_fifo_semaphore_set(list, 0), 201);
    EXPECT_LT(seconds_since(t0), 0.001);
    EXPECT_EQ(word(0, 6), 2u);
    EXPECT_EQ(ser_tp1_fifo_semaphore_clear(list, 0), 200);
    slave_word(0, 6, 0);
    EXPECT_EQ(ser_tp1_fifo_semaphore_set(list, 0), 0);
    EXPECT_EQ(word(0, 6), 1u);
    EXPECT_EQ(ser_tp1_fifo_semaphore_clear(list, 0), 0);
    EXPECT_EQ(ser_tp1_fifo_semaphore_clear(list, 0), 200);
}

TEST_F(SerTp1FifoTest, StatusSubInterruptsCarryNewCopiesOnly)
{
    zkser_channel h{};
    h.slot = 3;
    h.channel = 0;
    ser_tp1_channel_ptr[0][3] = &h;
    ser_tp1_subint_lsr_reg[3][0] = SER_TP1_STATUS_PRESET;
    struct {
        uint16_t copy;
        int valid;
    } cases[] = {{0x0012, 1}, {0x0012, 0}, {0x0113, 1}};
    for (const auto &c : cases) {
        slave_word(0, 8, c.copy);
        EXPECT_EQ(ser_tp1_subint_valid(IO_MODULE, 16), c.valid) << std::hex << c.copy;
        EXPECT_EQ(ser_tp1_subint_lsr_status[3][0], uint32_t(c.valid));
    }
    EXPECT_EQ(h.pending_status[1], 0x13u);
    ser_tp1_subint_msr_reg[3][0] = 0x7F00;
    slave_word(0, 7, 0x0000);
    EXPECT_EQ(ser_tp1_subint_valid(IO_MODULE, 19), 0);
    EXPECT_EQ(ser_tp1_subint_valid(IO_MODULE, 17), 1);
    EXPECT_EQ(ser_tp1_subint_valid(IO_MODULE, 18), 1);
    EXPECT_EQ(ser_tp1_subint_valid(IO_MODULE, 20), 0);  // channel 1 has no handle
    EXPECT_EQ(ser_tp1_subint_valid(IO_MODULE, 5), 1);
}

// A channel count whose ring table passes what the board's heap can address
// is refused: on the 32-bit board the table's bytes wrapped to a few, and
// each channel's ring pointer was written past them. Nothing is taken from
// the heap, and the rings made before still work.
TEST_F(SerTp1FifoTest, AChannelCountPastTheHeapsReachIsRefused)
{
    const uint32_t used = dlmalloc_bytes_in_use();
    for (const uint32_t n : {0x40000000u, 0x40000001u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(n);
        ser_tp1_fifo_set other = nullptr;
        EXPECT_EQ(ser_tp1_fifo_init(&other, SER_TP1_FIFO_AREA, IO_MODULE, n, 64, 2, 2, zk7310_dpm_write_fcn,
                                    zk7310_dpm_read_fcn),
                  1);
        EXPECT_EQ(other, nullptr);
        EXPECT_EQ(dlmalloc_bytes_in_use(), used);
    }
    EXPECT_EQ(ser_tp1_fifo_transmit_space_get(list, 0), 63u);
}

}  // namespace
