// The controller client on the channel the set-up block made: reading into a
// frame record, board updates at most once per model time, transmission and
// the bit-rate change.
#include <cmath>

#include "host/module_ids.h"
#include "tests/model/canpk/canpk_fixture.h"

// Each test gets its own client, already initialised and receiving, on a model whose time it
// controls through now.
class ClientTest : public CanPkTest {
protected:
    CanPkClient client{};
    MsgData frame{};
    real_T now = 0.25;

    void SetUp() override
    {
        CanPkTest::SetUp();
        init();
        // Comes after init(), which points currentTime at the model's own time; from here a test
        // moves model time by assigning now. The base TearDown clears the pointer before this
        // member goes away.
        currentTime = &now;
        CANPK_CTL_SETUP_ZOZO_client_init(&client);
        CANPK_CTL_SETUP_ZOZO_rx_start(&client);
    }
};

// The expected codes add up: 1 for extended, 2 for CAN FD, 4 for bit-rate switch. FD extended with
// the switch gives 1 + 2 + 4 = 7, while a classic format gives 0 or 1 whatever its brs.
TEST_F(ClientTest, ItemFormatsBecomeBlocksetFormats)
{
    const struct {
        int32_t format, brs;
        uint32_t code;
    } cases[] = {
        {ZKCAN_MSG_FORMAT_STD, 1, 0}, {ZKCAN_MSG_FORMAT_STD, 2, 0},    {ZKCAN_MSG_FORMAT_EXT, 2, 1},
        {ZKCAN_MSG_FORMAT_FD_STD, 2, 6}, {ZKCAN_MSG_FORMAT_FD_STD, 1, 2}, {ZKCAN_MSG_FORMAT_FD_EXT, 2, 7},
        {ZKCAN_MSG_FORMAT_FD_EXT, 1, 3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CANPK_itemFormat(c.format, c.brs), c.code) << c.format << "/" << c.brs;
}

TEST_F(ClientTest, ReadFillsTheRecordAndZeroesTheRestOfTheData)
{
    board::canfd_frame f = camera_frame(0x091, 0.125, 12);
    for (int b = 0; b < 12; ++b)
        f.data[b] = uint8_t(b + 1);
    receive(f);
    receive(camera_frame(0x092, 0.126), true);
    receive(camera_frame(0x093, 0.127), false, true);
    // The record is filled with 0xEE first, so the zeros found at bytes 12 and 63 can only come
    // from the read.
    std::fill(std::begin(frame.data), std::end(frame.data), uint8_t(0xEE));

    ASSERT_EQ(CANPK_CTL_SETUP_ZOZO_rx(&client, &frame), 1);
    EXPECT_EQ(frame.identifier, 0x091u);
    EXPECT_EQ(frame.length, 12u);
    EXPECT_EQ(frame.format, 6u);
    EXPECT_EQ(frame.time, 0.125);
    EXPECT_EQ(frame.rawTime, 0.125);
    EXPECT_EQ(frame.ownFrame, 0u);
    EXPECT_EQ(frame.flags, 0u);
    EXPECT_EQ(frame.data[11], 12);
    EXPECT_EQ(frame.data[12], 0);
    EXPECT_EQ(frame.data[63], 0);

    ASSERT_EQ(CANPK_CTL_SETUP_ZOZO_rx(&client, &frame), 1);
    EXPECT_EQ(frame.ownFrame, 1u);
    ASSERT_EQ(CANPK_CTL_SETUP_ZOZO_rx(&client, &frame), 1);  // flagged frames are delivered too
    EXPECT_EQ(frame.flags, 1u);
    EXPECT_EQ(CANPK_CTL_SETUP_ZOZO_rx(&client, &frame), 0);
}

// Three reads at 0.25 cost one board update; moving now to 0.255 allows the next one.
TEST_F(ClientTest, TheBoardIsUpdatedAtMostOncePerModelTime)
{
    const int before = board_updates;
    EXPECT_EQ(CANPK_CTL_SETUP_ZOZO_rx(&client, &frame), 0);
    EXPECT_EQ(CANPK_CTL_SETUP_ZOZO_rx(&client, &frame), 0);
    EXPECT_EQ(CANPK_CTL_SETUP_ZOZO_rx(&client, &frame), 0);
    EXPECT_EQ(board_updates, before + 1);
    EXPECT_EQ(YMICANPK_DataFetchTime[1], 0.25);
    now = 0.255;
    // receive() goes straight to the dispatch without a board update, so the second count below
    // comes from the read alone.
    receive(camera_frame(0x091, 0.25));
    EXPECT_EQ(CANPK_CTL_SETUP_ZOZO_rx(&client, &frame), 1);
    EXPECT_EQ(board_updates, before + 2);
}

TEST_F(ClientTest, AStoppedClientReadsNothingAndLeavesTheBoardAlone)
{
    CANPK_CTL_SETUP_ZOZO_rx_stop(&client);
    receive(camera_frame(0x091, 0.1));
    const int before = board_updates;
    // A frame is waiting, yet the read gives 0 and does not even touch the board.
    EXPECT_EQ(CANPK_CTL_SETUP_ZOZO_rx(&client, &frame), 0);
    EXPECT_EQ(board_updates, before);
    EXPECT_EQ(client.receptionStopped, 1);
}

TEST_F(ClientTest, InitOnceOnly)
{
    ZkSCanMsg *const mon = client.rxMonitor;
    const int n = monitors();
    CANPK_CTL_SETUP_ZOZO_client_init(&client);
    // A repeated init must keep the same monitor and add none to the channel's list.
    EXPECT_EQ(client.rxMonitor, mon);
    EXPECT_EQ(monitors(), n);
}

TEST_F(ClientTest, TransmittedFramesComeBackAsOwnFramesOfTheSameFormat)
{
    MsgData out{};
    out.identifier = 0x123;
    for (uint32_t code : {0u, 1u, 2u, 3u, 6u, 7u}) {
        out.format = code;
        // Classic CAN carries at most 8 bytes; 12 is a length only CAN FD has.
        out.length = code < 2 ? 8 : 12;
        // The last byte differs per code, 0x56 for code 6 for example, so an echo left from an
        // earlier round would be noticed.
        out.data[out.length - 1] = uint8_t(0x50 + code);
        ASSERT_EQ(CANPK_CTL_SETUP_ZOZO_tx(&client, &out), 0) << code;
        // Model time stays at 0.25 through the loop, so the reads cannot be relied on to update
        // the board each round; the test does it by hand.
        ZkCanBoard_update(CanPK_board);  // handed to the module, which echoes it
        ZkCanBoard_update(CanPK_board);  // the echo received
        ASSERT_EQ(CANPK_CTL_SETUP_ZOZO_rx(&client, &frame), 1) << code;
        EXPECT_EQ(frame.format, code);
        EXPECT_EQ(frame.ownFrame, 1u);
        EXPECT_EQ(frame.identifier, 0x123u);
        EXPECT_EQ(frame.length, out.length);
        EXPECT_EQ(frame.data[out.length - 1], 0x50 + code);
    }
    // Codes 4 and 5 would be a bit-rate switch without CAN FD, and 8 lies past the last format;
    // each is refused with 1.
    for (uint32_t code : {4u, 5u, 8u}) {
        out.format = code;
        EXPECT_EQ(CANPK_CTL_SETUP_ZOZO_tx(&client, &out), 1) << code;
    }
    EXPECT_LT(CANPK_CTL_SETUP_ZOZO_tx_queue_level(&client), uint32_t(CANPK_TX_QUEUE_SIZE));
    // A client that was never initialised answers the full queue size, so a caller sees no room to
    // send.
    CanPkClient none{};
    EXPECT_EQ(CANPK_CTL_SETUP_ZOZO_tx_queue_level(&none), uint32_t(CANPK_TX_QUEUE_SIZE));
}

TEST_F(ClientTest, BitRateChangeTruncatesToKilobitsAndKeepsWhatWasAsked)
{
    // 250.9 kbit/s is cut to 250 and set as 250000 bit/s, while the getter still returns 250.9.
    CANPK_CTL_SETUP_ZOZO_baudrate_set(250.9);
    EXPECT_EQ(CanPK_channel->baudRate, 250000u);
    EXPECT_EQ(CANPK_CTL_SETUP_ZOZO_baudrate_get(), 250.9);
    EXPECT_EQ(CANPK_CTL_SETUP_ZOZO_baudrateFD_get(), 2000.0);

    for (double bad : {-1.0, 1e12, double(NAN)}) {
        CANPK_CTL_SETUP_ZOZO_baudrate_set(bad);  // no bit rate: nothing asked, nothing kept
        EXPECT_EQ(CANPK_CTL_SETUP_ZOZO_baudrate_get(), 250.9) << bad;
        EXPECT_EQ(CanPK_channel->baudRate, 250000u);
    }
    uint32_t rate = 0;
    // The limit is that of uint32_t: 4294967295 is the largest value accepted, and one more is
    // refused. A double holds both exactly.
    EXPECT_TRUE(CANPK_bitRate(4294967295.0, &rate));
    EXPECT_EQ(rate, 4294967295u);
    EXPECT_FALSE(CANPK_bitRate(4294967296.0, &rate));
}
