#include "can_tp1_board.h"

namespace {

class CanTp1MsgTest : public CanTp1Test {
protected:
    void SetUp() override
    {
        CanTp1Test::SetUp();
        bring_up();
        ch = can_tp1_channel_init(TP1_MODULE, 0, 500000, 0, -1);
        ASSERT_NE(ch, nullptr);
        msg_capture_take();
    }
    int last_exit_number()
    {
        const auto msgs = msg_capture_take();
        return msgs.empty() ? -1 : msgs.back().number;
    }

    can_tp1_channel_rec *ch = nullptr;
};

TEST_F(CanTp1MsgTest, TxRegistrationWords)
{
    can_tp1_msg_rec *m = can_tp1_msg_tx_register(ch, 1, 0x123, 0, 0x07, 2, 1.0f, 0.5f, 0.0f);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->inform, 0x06u);  // TX messages return no data
    EXPECT_EQ(m->client, 1u);
    EXPECT_EQ(m->entry, 1);
    const auto reg = commands(CAN_TP1_CMD_REG_TX);
    ASSERT_EQ(reg.size(), 1u);
    // one second is 3 000 000 ticks at 24 MHz; a timeout of 0 is sent as 0
    EXPECT_EQ(reg[0].words, (std::vector<uint16_t>{6, 2, 0, 0, 0x123, 0, 0, 0xC6C0, 0x2D, 0xE360, 0x16, 0, 0}));
    EXPECT_EQ(can_tp1_msg_map[TP1_SLOT][1][1], m);
    EXPECT_EQ(can_tp1_task_list[TP1_SLOT][1]->table[1]->result_count, 6u);
}

TEST_F(CanTp1MsgTest, TheHundredAndFirstMessageIsRefused)
{
    can_tp1_channel_rec *ch1 = can_tp1_channel_init(TP1_MODULE, 1, 500000, 0, -1);
    for (uint32_t n = 0; n < 100; ++n)
        ASSERT_NE(can_tp1_msg_rx_register(n % 2 ? ch1 : ch, n % 4, n, 0, 0x01, -1), nullptr) << n;
    EXPECT_BOARD_EXIT(can_tp1_msg_rx_register(ch1, 0, 0x7FF, 0, 0x01, -1), 1);
    EXPECT_EQ(last_exit_number(), 144);
}

TEST_F(CanTp1MsgTest, AnEleventhRmMessageIsRefused)
{
    for (uint32_t n = 0; n < 10; ++n)
        ASSERT_NE(can_tp1_msg_rm_register(ch, 0, 0x100 + n, 0, 0x02, -1), nullptr);
    EXPECT_BOARD_EXIT(can_tp1_msg_rm_register(ch, 0, 0x200, 0, 0x02, -1), 1);
    EXPECT_EQ(last_exit_number(), 150);
}

TEST_F(CanTp1MsgTest, TimingChecksAt500k)
{
    float timeout = 0.0f;
    EXPECT_EQ(can_tp1_check_timing(ch, CAN_TP1_TX, &timeout, 0, 0), 0);
    EXPECT_FLOAT_EQ(timeout, 100.0f * 136.0f / 500000.0f);  // 27.2 ms
    const struct {
        float timeout, start, rep;
        int code;
    } cases[] = {{0.0008f, 0, 0, 149}, {0.01f, 421, 0, 145}, {0.01f, 0, 0.0002f, 147},
                 {0.01f, 0, 101, 146},  {101, 0, 0, 148},     {0.01f, 420, 0.001f, 0}};
    for (const auto &c : cases) {
        float t = c.timeout;
        EXPECT_EQ(can_tp1_check_timing(ch, CAN_TP1_TX, &t, c.start, c.rep), c.code) << c.timeout;
    }
    EXPECT_BOARD_EXIT(can_tp1_msg_tx_register(ch, 0, 1, 0, 0, -1, 0, 0, 0.0008f), 1);
    EXPECT_EQ(last_exit_number(), 149);
}

TEST_F(CanTp1MsgTest, IdentifierRanges)
{
    EXPECT_BOARD_EXIT(can_tp1_msg_tx_register(ch, 0, 0x800, 0, 0, -1, 0, 0, 0), 1);
    auto msgs = msg_capture_take();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].text, "CAN_Tp1_M1: Message ID out of range: 0x800");
    EXPECT_EQ(msgs[1].number, 143);
    TearDown();
    SetUp();
    EXPECT_BOARD_EXIT(can_tp1_msg_rx_register(ch, 0, 0x20000000, 4, 0, -1), 1);
    EXPECT_EQ(last_exit_number(), 143);
    TearDown();
    SetUp();
    EXPECT_NE(can_tp1_msg_rx_register(ch, 0, 0x1FFFFFFF, 4, 0, -1), nullptr);
    EXPECT_NE(can_tp1_msg_rx_register(ch, 0, 0x7FF, 0, 0, -1), nullptr);
}

TEST_F(CanTp1MsgTest, GlobalMaskConflict)
{
    ASSERT_NE(can_tp1_msg_rx_register(ch, 0, 0x100, 4, 0x01, -1), nullptr);
    ASSERT_NE(can_tp1_msg_rx_register(ch, 0, 0x101, 4, 0x01, -1), nullptr);
    EXPECT_EQ(can_tp1_glob_mask[TP1_SLOT][0], 0xFFFFFFFEu);
    ASSERT_NE(can_tp1_msg_rm_register(ch, 0, 0x200, 4, 0x02, -1), nullptr);
    EXPECT_NE(can_tp1_msg_tx_register(ch, 0, 0x200, 4, 0, -1, 0, 0, 0), nullptr);  // same key: no conflict
    msg_capture_take();
    EXPECT_BOARD_EXIT(can_tp1_msg_tx_register(ch, 0, 0x201, 4, 0, -1, 0, 0, 0), 1);
    const auto msgs = msg_capture_take();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].text, "CAN_Tp1_M1: Message conflict ID: 0x201");
    EXPECT_EQ(msgs[1].number, 143);
}

TEST_F(CanTp1MsgTest, SubInterruptChecks)
{
    can_tp1_subints[TP1_SLOT][4] = 1;
    EXPECT_EQ(can_tp1_check_subint(TP1_SLOT, -1), 0);
    EXPECT_EQ(can_tp1_check_subint(TP1_SLOT, 15), 141);
    EXPECT_EQ(can_tp1_check_subint(TP1_SLOT, -2), 141);
    EXPECT_EQ(can_tp1_check_subint(TP1_SLOT, 4), 142);
    EXPECT_EQ(can_tp1_check_subint(TP1_SLOT, 5), 0);
}

TEST_F(CanTp1MsgTest, TransmitCommands)
{
    can_tp1_msg_rec *tx = can_tp1_msg_tx_register(ch, 0, 0x321, 0, 0x02, -1, 0, 0, 0);
    can_tp1_msg_rec *rx = can_tp1_msg_rx_register(ch, 0, 0x10, 0, 0x01, -1);
    const uint32_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(can_tp1_msg_write(rx, 3, data), 7);
    EXPECT_TRUE(commands(CAN_TP1_CMD_WRITE_TX).empty());
    EXPECT_EQ(can_tp1_msg_send(tx, 3, data, 0.0f), 0);
    // odd length: the high byte of the last word is 0, nothing is read past the caller's 3 bytes
    EXPECT_EQ(commands(CAN_TP1_CMD_SEND)[0].words, (std::vector<uint16_t>{0, 0, 0, 3, 0x0201, 0x0003}));
    const auto &sent = board::cantp1_model_sent(model);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 0x321u);
    EXPECT_EQ(sent[0].length, 3);
    EXPECT_EQ(can_tp1_msg_send_id(tx, 0x322, 8, data, 0.0f), 0);
    EXPECT_EQ(commands(CAN_TP1_CMD_SEND_ID)[0].words.size(), 6u + 4u + 1u);
    EXPECT_EQ(tx->id, 0x322u);
    EXPECT_EQ(can_tp1_msg_trigger(rx, 0), 7);
    EXPECT_EQ(can_tp1_msg_sleep(rx), 0);
    EXPECT_EQ(commands(31)[0].words, (std::vector<uint16_t>{1, 0}));
}

TEST_F(CanTp1MsgTest, LengthSettingIsCutTo8)
{
    can_tp1_msg_rec *tx = can_tp1_msg_tx_register(ch, 0, 0x1, 0, 0, -1, 0, 0, 0);
    const uint32_t twelve = 12;
    EXPECT_EQ(can_tp1_msg_set(tx, 32, &twelve), 0);
    EXPECT_EQ(commands(CAN_TP1_CMD_MSG_SET)[0].words, (std::vector<uint16_t>{0, 32, 8, 0}));
    can_tp1_msg_rec *rx = can_tp1_msg_rx_register(ch, 0, 0x2, 0, 0x01, -1);
    EXPECT_EQ(can_tp1_msg_set(rx, 32, &twelve), 7);
    const uint32_t mask = 0;
    EXPECT_EQ(can_tp1_msg_set(rx, 1, &mask), 0);  // every identifier
}

TEST_F(CanTp1MsgTest, TxQueueDelayAbove10sIsCut)
{
    can_tp1_msg_rec *tx = can_tp1_msg_tx_register(ch, 0, 0x1, 0, 0x26, -1, 0, 0, 0);
    const uint32_t data[8] = {};
    EXPECT_BOARD_EXIT(can_tp1_msg_send_id_queued(tx, 5, 1, data), 1);
    EXPECT_EQ(last_exit_number(), 153);
    EXPECT_EQ(can_tp1_msg_txqueue_init(tx, 1, 12.0f), 0);
    const auto msgs = msg_capture_take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].number, 301);
    EXPECT_EQ(msgs[0].text, "delay time (CAN_Tp1_M1): Too high (max. 10s)! Set to maximum.");
    const uint32_t ten = can_tp1_tstamp2tcount(TP1_MODULE, 10.0f);
    EXPECT_EQ(ten, 30000000u);
    EXPECT_EQ(commands(CAN_TP1_CMD_TXQUEUE_INIT)[0].words,
              (std::vector<uint16_t>{0, 1, uint16_t(ten & 0xFFFF), uint16_t(ten >> 16)}));
    EXPECT_EQ(can_tp1_msg_send_id_queued(tx, 5, 1, data), 0);
    EXPECT_EQ(can_tp1_msg_txqueue_level_read(tx), 0);
}

TEST_F(CanTp1MsgTest, ProcessedInformation)
{
    can_tp1_msg_rec *tx = can_tp1_msg_tx_register(ch, 0, 0x1, 0, 0, -1, 0, 0, 0);
    can_tp1_msg_processed_register(tx);
    ASSERT_NE(tx->processed_rec, nullptr);
    EXPECT_EQ(can_tp1_msg_processed_request(tx), 0);
    double t = -1;
    uint32_t processed = 0;
    EXPECT_EQ(can_tp1_msg_processed_read(tx, &t, &processed), 0);
    EXPECT_EQ(processed, 1u);
    EXPECT_GE(t, 0.0);
}

}  // namespace
