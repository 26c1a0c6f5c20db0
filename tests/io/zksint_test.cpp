/*
 * Tests two sub-interrupt schemes over the dual-ported memory of a fake board, with both ends of a
 * channel created in one process on the same words. In the first, a raise flips a flag bit, which
 * stays pending until the receiver's acknowledge word matches it; acknowledge takes the flags in
 * and decode hands the events out. In the second, each sub-interrupt has a status word that moves
 * through idle, raised, taken and ended, and sending needs a live connection first. The tests
 * drive one end and check the other end's results or the raw memory words.
 */
#include <cmath>
#include <vector>

#include "io/zksint.h"
#include "io_board.h"

namespace {

// The CAN type-1 module's words: the master receives at 0x1FF4/0x1FF8/0x1FFC.
constexpr uint32_t FLAG = 0x1FF4, ACK = 0x1FF8, INT_ACK = 0x1FFC, TRIGGER = 0x1FFE;

class SintTest : public IoBoardTest {
protected:
    // 32 sub-interrupts in 16-bit words take two words, so the second flag word lies at FLAG + 2
    // and the second acknowledge word at ACK + 2.
    zksint_receiver *receiver(uint32_t method = ZKSINT_METHOD_MASTER_SLAVE, uint32_t mode = ZKSINT_INIT_FRESH)
    {
        return zksint_define_int_receiver_function(32, FLAG, ACK, INT_ACK, IO_MODULE, 16, zksint_dpm_write,
                                                   zksint_dpm_read, mode, method);
    }
    // The slave's sender, seen from this side: it shares the receiver's words.
    zksint_sender *sender()
    {
        return zksint_define_int_sender_fcn(32, FLAG, ACK, TRIGGER, IO_MODULE, 16, zksint_dpm_write, zksint_dpm_read,
                                            ZKSINT_INIT_FRESH);
    }
    // Decoding hands out one event per call and a negative number when none is left, so the loop
    // also empties the receiver. It yields only what an earlier acknowledge or reset took in.
    std::vector<int> decode_all(zksint_receiver *r)
    {
        std::vector<int> out;
        for (int k = zksint_decode(r); k >= 0; k = zksint_decode(r))
            out.push_back(k);
        return out;
    }
    uint16_t peek(uint32_t address) { return board::dpm_peer_read(dpm, address); }
};

// 17 / 16 = 1 picks the word and 17 % 16 = 1 the bit, hence 0x0002 at FLAG + 2 while word 0 stays
// 0.
TEST_F(SintTest, SubInterrupt17IsBit1OfWord1)
{
    zksint_sender *s = sender();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->words, 2u);
    EXPECT_EQ(zksint_interrupt(s, 17), 0u);
    EXPECT_EQ(peek(FLAG + 2), 0x0002);
    EXPECT_EQ(peek(FLAG), 0);
}

TEST_F(SintTest, ASecondRaiseWaitsForTheAcknowledge)
{
    zksint_receiver *r = receiver();
    zksint_sender *s = sender();
    EXPECT_EQ(zksint_interrupt(s, 5), 0u);
    // The refusal returns the mask of the bit still pending, here 0x20; 0 means the raise went
    // out.
    EXPECT_EQ(zksint_interrupt(s, 5), 1u << 5);
    EXPECT_EQ(peek(FLAG), 1u << 5);  // nothing written by the refused raise
    zksint_acknowledge(r);
    EXPECT_EQ(zksint_interrupt(s, 5), 0u);
    EXPECT_EQ(peek(FLAG), 0);  // flipped back
    // Only the first raise shows up: the second came after the acknowledge and waits for the next
    // one.
    EXPECT_EQ(decode_all(r), std::vector<int>{5});
}

TEST_F(SintTest, DecodingIsAscendingAndOnce)
{
    zksint_receiver *r = receiver();
    zksint_sender *s = sender();
    zksint_interrupt(s, 20);
    zksint_interrupt(s, 3);
    zksint_acknowledge(r);
    EXPECT_EQ(decode_all(r), (std::vector<int>{3, 20}));
    // 20 - 16 = 4, so sub-interrupt 20 is bit 4 of the second acknowledge word.
    EXPECT_EQ(peek(ACK + 2), 1u << 4);  // the receiver copied the flags
}

// Disabling masks the decoding, not the event. Sub-interrupt 4 is skipped while 9 comes out; once
// enabled again it appears after the next acknowledge restarts the scan, without a second raise
// from the sender.
TEST_F(SintTest, ADisabledSubInterruptStaysPending)
{
    zksint_receiver *r = receiver();
    zksint_sender *s = sender();
    zksint_subint_disable(r, 4);
    zksint_interrupt(s, 4);
    zksint_interrupt(s, 9);
    zksint_acknowledge(r);
    EXPECT_EQ(decode_all(r), std::vector<int>{9});
    zksint_subint_enable(r, 4);
    EXPECT_EQ(decode_all(r), std::vector<int>{});  // the scan has passed it
    zksint_acknowledge(r);
    EXPECT_EQ(decode_all(r), std::vector<int>{4});
}

TEST_F(SintTest, ResetDropsOnlyItsOwnEvent)
{
    zksint_receiver *r = receiver();
    zksint_sender *s = sender();
    zksint_interrupt(s, 1);
    zksint_interrupt(s, 2);
    // No acknowledge call follows the raises, so the reset itself has to take in the flag words:
    // it discards 1 and must keep 2 pending for the decode.
    zksint_subint_reset(r, 1);
    EXPECT_EQ(decode_all(r), std::vector<int>{2});
}

// With this method a set bit is an event by itself, with no comparison against the acknowledge
// word: 0x0005 gives 0 and 2. The flag word is left as it was, and the acknowledge word ends as
// 0xFFFF, not as a copy of the flags.
TEST_F(SintTest, FpgaMethodTakesEverySetBitAndWritesItBack)
{
    zksint_receiver *r = receiver(ZKSINT_METHOD_FPGA);
    board::dpm_peer_write(dpm, FLAG, 0x0005);
    zksint_acknowledge(r);
    EXPECT_EQ(decode_all(r), (std::vector<int>{0, 2}));
    EXPECT_EQ(peek(ACK), 0xFFFF);
    EXPECT_EQ(peek(FLAG), 0x0005);
}

// Both ends join a channel whose flags already stand at 0x0101. The receiver copies them to its
// acknowledge word, so no bit differs and nothing decodes. The sender starts from the same value,
// so raising 0 flips bit 0 to give 0x0100, which differs from the acknowledge word in that bit
// alone.
TEST_F(SintTest, TakingOverARunningChannel)
{
    board::dpm_peer_write(dpm, FLAG, 0x0101);
    zksint_receiver *r = receiver(ZKSINT_METHOD_MASTER_SLAVE, ZKSINT_INIT_TAKE_OVER);
    EXPECT_EQ(peek(ACK), 0x0101);  // nothing old counts as new
    zksint_acknowledge(r);
    EXPECT_EQ(decode_all(r), std::vector<int>{});
    zksint_sender *s = zksint_define_int_sender_fcn(32, FLAG, ACK, TRIGGER, IO_MODULE, 16, zksint_dpm_write,
                                                    zksint_dpm_read, ZKSINT_INIT_TAKE_OVER);
    EXPECT_EQ(s->flags[0], 0x0101u);
    EXPECT_EQ(zksint_interrupt(s, 0), 0u);
    zksint_acknowledge(r);
    EXPECT_EQ(decode_all(r), std::vector<int>{0});
}

TEST_F(SintTest, ASenderWhoseFlagWordIsItsTriggerWritesNoSeparateTrigger)
{
    // Static because the callback is a plain function pointer, so its lambda cannot capture a
    // local.
    static std::vector<uint32_t> writes;
    writes.clear();
    board::dpm_model_on_master_write(dpm, [](void *, uint32_t a, uint16_t) { writes.push_back(a); }, nullptr);
    zksint_sender *s = zksint_define_int_sender_fcn(16, FLAG, ACK, FLAG, IO_MODULE, 16, zksint_dpm_write,
                                                    zksint_dpm_read, ZKSINT_INIT_FRESH);
    EXPECT_EQ(writes, (std::vector<uint32_t>{ACK, FLAG}));  // the trigger's 0, once, after the loop
    writes.clear();
    zksint_interrupt(s, 3);
    EXPECT_EQ(writes, std::vector<uint32_t>{FLAG});
    // A fresh sender zeroes the words again, so bit 3, left pending by the raise above, does not
    // refuse the next one.
    zksint_sender *t = sender();
    writes.clear();
    zksint_interrupt(t, 3);
    // The flag goes out before the trigger, so the other side finds the bit when the interrupt
    // arrives.
    EXPECT_EQ(writes, (std::vector<uint32_t>{FLAG, TRIGGER}));
}

TEST_F(SintTest, CreationRefusals)
{
    // 2 is neither of the two methods; below, 12 is no accepted word width, and 32 is one past the
    // last sub-interrupt, 31.
    EXPECT_EQ(receiver(2), nullptr);
    EXPECT_EQ(zksint_define_int_sender_fcn(8, FLAG, ACK, TRIGGER, IO_MODULE, 12, zksint_dpm_write, zksint_dpm_read, 0),
              nullptr);
    EXPECT_NE(zksint_interrupt(sender(), 32), 0u);
}

// A count of sub-interrupts near 2^32: the object covers every number it
// takes, or there is none (the heap cannot hold it); its words never wrap
// to a count the raise or enable of a high sub-interrupt writes past.
TEST_F(SintTest, ACountNearTheTypesEndCoversEveryNumberOrMakesNoObject)
{
    // 0xFFFFFFE1 is the smallest count for which rounding up to 32-bit words by adding 31 wraps to
    // 0 in 32 bits.
    for (const uint32_t n : {0xFFFFFFFFu, 0xFFFFFFE1u, 0x80000000u})
        for (const uint32_t w : {1u, 16u, 32u}) {
            SCOPED_TRACE(testing::Message() << n << " sub-interrupts, " << w << " bits per word");
            zksint_receiver *r = zksint_define_int_receiver_function(n, FLAG, ACK, INT_ACK, IO_MODULE, w,
                                                                     zksint_dpm_write, zksint_dpm_read, 0, 0);
            if (r != nullptr) {
                // The product needs 64 bits: 0x10000000 words of 16 bits cover 2^32 numbers, which
                // would read as 0 in 32 bits.
                EXPECT_GE(uint64_t{r->words} * w, n);
                zksint_subint_enable(r, n - 1);
            }
            zksint_sender *s = zksint_define_int_sender_fcn(n, FLAG, ACK, TRIGGER, IO_MODULE, w, zksint_dpm_write,
                                                            zksint_dpm_read, 0);
            if (s != nullptr) {
                EXPECT_GE(uint64_t{s->words} * w, n);
            }
        }
    // Word-based: one 32-bit (16-bit) word per sub-interrupt, whose size in
    // bytes wraps a 32-bit size on the board.
    for (const uint32_t n : {0x40000001u, 0x80000001u, 0xFFFFFFFFu}) {
        // With 4-byte words 0x40000001 entries come to 4 bytes after the wrap, and with 2-byte
        // words 0x80000001 entries come to 2.
        EXPECT_EQ(zksint_wb_define_receiver(IO_MODULE, n, 0x7E00, 0x7FFC, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn,
                                            zk7310_dpm_block_read_fcn),
                  nullptr)
            << n;
        EXPECT_EQ(zksint_wb_define_sender(IO_MODULE, n, 0x7E00, 0x7FFE, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn,
                                          zk7310_dpm_block_read_fcn),
                  nullptr)
            << n;
    }
}

// ---- word-based ----

constexpr uint32_t AREA = 0x7E00, WB_INT = 0x7FFC;

// Adds a connected pair of word-based ends on one area to the fixture above, so each test can play
// both sides.
class WbSintTest : public SintTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first, as the two ends are created on the board it prepares. A
        // failed assertion here keeps the test body from running.
        SintTest::SetUp();
        rx = zksint_wb_define_receiver(IO_MODULE, 16, AREA, WB_INT, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn,
                                       zk7310_dpm_block_read_fcn);
        tx = zksint_wb_define_sender(IO_MODULE, 16, AREA, WB_INT, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn,
                                     zk7310_dpm_block_read_fcn);
        ASSERT_NE(rx, nullptr);
        ASSERT_NE(tx, nullptr);
    }
    // The status words start 60 bytes into the area, two bytes each: sub-interrupt 3 is at 0x7E00
    // + 60 + 6 = 0x7E42.
    uint16_t status(uint32_t k) { return peek(AREA + 60 + 2 * k); }
    // The order matters: both ends must have started before either looks for its peer, and the
    // receiver answers before the sender checks.
    void connect()
    {
        zksint_wb_startup(rx);
        zksint_wb_startup(tx);
        zksint_wb_alive(rx);  // sees the sender's start and answers with its counter
        zksint_wb_alive(tx);
    }
    std::vector<int> decode_wb()
    {
        std::vector<int> out;
        for (int k = zksint_wb_decode(rx); k >= 0; k = zksint_wb_decode(rx))
            out.push_back(k);
        return out;
    }

    zksint_wb_receiver *rx = nullptr;
    zksint_wb_sender *tx = nullptr;
};

// Follows word 3 through a full cycle and back to a second send. A send returns 1 both without a
// connection and while the word is still taken.
TEST_F(WbSintTest, RaisedTakenEnded)
{
    for (uint32_t k = 0; k < 16; ++k)
        EXPECT_EQ(status(k), ZKSINT_WB_IDLE);
    EXPECT_EQ(zksint_wb_send(tx, 3), 1);  // not connected yet
    connect();
    ASSERT_EQ(tx->connected, 1u);
    EXPECT_EQ(zksint_wb_send(tx, 3), 0);
    EXPECT_EQ(status(3), ZKSINT_WB_RAISED);
    EXPECT_EQ(zksint_wb_send(tx, 9), 0);
    zksint_wb_acknowledge(rx);
    EXPECT_EQ(status(3), ZKSINT_WB_TAKEN);
    EXPECT_EQ(status(9), ZKSINT_WB_TAKEN);
    EXPECT_EQ(decode_wb(), (std::vector<int>{3, 9}));
    EXPECT_EQ(zksint_wb_send(tx, 3), 1);  // taken: refused, nothing written
    EXPECT_EQ(status(3), ZKSINT_WB_TAKEN);
    zksint_wb_end_of_sint_set(rx, 3);
    EXPECT_EQ(status(3), ZKSINT_WB_ENDED);
    EXPECT_EQ(zksint_wb_eosi_poll(tx, 3, 0.1), 0);
    EXPECT_EQ(zksint_wb_send(tx, 3), 0);  // ended counts as free
}

TEST_F(WbSintTest, ResetTurnsOnlyARaisedWordIdle)
{
    connect();
    zksint_wb_send(tx, 1);
    zksint_wb_send(tx, 2);
    zksint_wb_acknowledge(rx);
    // Sent after the acknowledge, so 5 is still raised when it is reset, while 2 is already taken
    // and must not change.
    zksint_wb_send(tx, 5);
    zksint_wb_subint_reset(rx, 5);
    zksint_wb_subint_reset(rx, 2);
    EXPECT_EQ(status(5), ZKSINT_WB_IDLE);
    EXPECT_EQ(status(2), ZKSINT_WB_TAKEN);
    // The poll returns 0 for an ended word, 1 for one that went idle and 2 when the time-out runs
    // out first.
    EXPECT_EQ(zksint_wb_eosi_poll(tx, 5, 0.1), 1);
    const uint64_t start = board::tb_read();
    EXPECT_EQ(zksint_wb_eosi_poll(tx, 2, 0.25), 2);
    EXPECT_NEAR(seconds_since(start), 0.25, 0.01);
    EXPECT_EQ(zksint_wb_eosi_poll(tx, 2, std::nan("")), 2) << "a time-out that is no number: one poll";
}

TEST_F(WbSintTest, ConnectionFollowsThePeersCounterAndState)
{
    // However often the sender checks, it stays unconnected while the receiver has not started.
    for (int n = 0; n < 5; ++n)
        zksint_wb_alive(tx);
    EXPECT_EQ(tx->connected, 0u);
    const uint16_t tx_alive = peek(AREA + ZKSINT_WB_TX_ALIVE);
    zksint_wb_startup(rx);
    zksint_wb_alive(tx);
    EXPECT_EQ(tx->connected, 1u);
    // The one call since the counter was read moves it on by exactly one.
    EXPECT_EQ(peek(AREA + ZKSINT_WB_TX_ALIVE), tx_alive + 1);
    EXPECT_EQ(peek(AREA), ZKSINT_WB_PATTERN[0]);
    EXPECT_EQ(peek(AREA + 4), ZKSINT_WB_PATTERN[2]);
    zksint_wb_alive(rx);
    EXPECT_EQ(rx->connected, 1u);
    // Suspending one end does not touch the other's state directly; the sender notices at its next
    // alive call.
    zksint_wb_suspend(rx);
    zksint_wb_alive(tx);
    EXPECT_EQ(tx->connected, 0u);
}

}  // namespace
