#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "can/zkmcr.h"
#include "can_tp1_board.h"
#include "frame/heap.h"
#include "support/heap_steps.h"
#include "support/misuse_blocks.h"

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
                 {0.01f, 0, 101, 146},  {101, 0, 0, 148},     {0.01f, 420, 0.001f, 0},
                 // no time at all: refused by the check it reaches, never sent as 0
                 {NAN, 0, 0, 149},      {0.01f, NAN, 0, 145}, {0.01f, 0, NAN, 146}};
    for (const auto &c : cases) {
        float t = c.timeout;
        EXPECT_EQ(can_tp1_check_timing(ch, CAN_TP1_TX, &t, c.start, c.rep), c.code) << c.timeout;
    }
    EXPECT_BOARD_EXIT(can_tp1_msg_tx_register(ch, 0, 1, 0, 0, -1, 0, 0, 0.0008f), 1);
    EXPECT_EQ(last_exit_number(), 149);
}

// A register pair a user gives whose quanta times prescaler pass 32 bits
// (the whole btr0 word): a rate of 0, too slow for any timeout, not a
// division by a product that wrapped to 0.
TEST_F(CanTp1MsgTest, ARegisterPairPastTheWordGivesNoRateNotADivisionByZero)
{
    EXPECT_EQ(can_tp1_calculate_baudrate(0xFFFFFF3Fu, 0x01, 24000000), 0u);
    EXPECT_EQ(can_tp1_calculate_baudrate(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu), 0u);
    can_tp1_channel_rec *slow = can_tp1_channel_init_advanced(TP1_MODULE, 1, 0xFFFFFF3Fu, 0x01, 0, -1);
    ASSERT_NE(slow, nullptr);
    float timeout = 0.01f;
    EXPECT_EQ(can_tp1_check_timing(slow, CAN_TP1_TX, &timeout, 0, 0), 149);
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

// A command the full ring refused (4) leaves the records as they were: the
// message keeps its identifier and takes no TX queue, the channel keeps its
// bit timing. Once the slave caught up, the same call sends and takes it.
TEST_F(CanTp1MsgTest, ACommandTheFullRingRefusedChangesNoRecord)
{
    can_tp1_msg_rec *tx = can_tp1_msg_tx_register(ch, 0, 0x321, 0, 0x02, -1, 0, 0, 0);
    ASSERT_NE(tx, nullptr);
    uint32_t btr0 = 0, btr1 = 0;
    ASSERT_EQ(can_tp1_baudrate_calculate(TP1_MODULE, 0, 250000, &btr0, &btr1, 1), 0);
    ASSERT_NE(btr0 | btr1 << 16, ch->btr0 | ch->btr1 << 16);
    const uint32_t data[8] = {};
    const struct {
        const char *call;
        std::function<int()> run;
        std::function<uint32_t()> state;
        uint32_t after;
    } cases[] = {
        {"can_tp1_msg_send_id", [&] { return can_tp1_msg_send_id(tx, 0x322, 8, data, 0.0f); }, [&] { return tx->id; },
         0x322},
        {"can_tp1_msg_txqueue_init", [&] { return can_tp1_msg_txqueue_init(tx, 1, 0.0f); },
         [&] { return tx->txqueue; }, 1},
        {"can_tp1_msg_send_id_queued", [&] { return can_tp1_msg_send_id_queued(tx, 0x323, 8, data); },
         [&] { return tx->id; }, 0x323},
        {"can_tp1_channel_set", [&] { return can_tp1_channel_set(ch, CAN_TP1_CMD_BAUDRATE, 250000); },
         [&] { return ch->btr0 | ch->btr1 << 16; }, btr0 | btr1 << 16},
    };
    board::mslave_peer *peer = board::cantp1_model_peer(model);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        const uint32_t before = c.state();
        board::mslave_peer_set_silent(peer, true);
        while (can_tp1_channel_BOff_go(ch) == 0) {
        }
        EXPECT_EQ(c.run(), ZKMCOM_RING_FULL);
        EXPECT_EQ(c.state(), before) << "refused, yet taken";
        board::mslave_peer_set_silent(peer, false);
        board::mslave_peer_poll(peer);
        EXPECT_EQ(c.run(), 0);
        EXPECT_EQ(c.state(), c.after);
    }
}

// A delay or time that is no number, or data that is not there for a length,
// is refused (7) with nothing sent; the module would take such a time as 0
// (at once, no repetition). The right call after it goes out as ever.
TEST_F(CanTp1MsgTest, ATimeThatIsNoNumberOrMissingDataIsRefusedAndTheNextCallSends)
{
    can_tp1_msg_rec *tx = can_tp1_msg_tx_register(ch, 0, 0x321, 0, 0x26, -1, 0, 0, 0);
    ASSERT_NE(tx, nullptr);
    ASSERT_EQ(can_tp1_msg_txqueue_init(tx, 1, 0.0f), 0);
    const uint32_t data[8] = {1, 2};
    const float nan = NAN, one = 1.0f;
    const struct {
        const char *call;
        uint16_t command;
        bool timed, takes_data;
        std::function<int(const uint32_t *, float)> send;
    } cases[] = {
        {"trigger", CAN_TP1_CMD_TRIGGER, true, false,
         [&](const uint32_t *, float d) { return can_tp1_msg_trigger(tx, d); }},
        {"write", CAN_TP1_CMD_WRITE_TX, false, true,
         [&](const uint32_t *p, float) { return can_tp1_msg_write(tx, 2, p); }},
        {"send", CAN_TP1_CMD_SEND, true, true,
         [&](const uint32_t *p, float d) { return can_tp1_msg_send(tx, 2, p, d); }},
        {"send_id", CAN_TP1_CMD_SEND_ID, true, true,
         [&](const uint32_t *p, float d) { return can_tp1_msg_send_id(tx, p && d == d ? 0x321 : 0x7FF, 2, p, d); }},
        {"send_id_queued", CAN_TP1_CMD_SEND_QUEUED, false, true,
         [&](const uint32_t *p, float) { return can_tp1_msg_send_id_queued(tx, p ? 0x321 : 0x7FF, 2, p); }},
        {"set time", CAN_TP1_CMD_MSG_SET, true, false,
         [&](const uint32_t *, float d) { return can_tp1_msg_set(tx, 2, d == d ? &one : &nan); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        if (c.timed) {
            EXPECT_EQ(c.send(data, nan), 7);
        }
        if (c.takes_data) {
            EXPECT_EQ(c.send(nullptr, 0.0f), 7);
        }
        EXPECT_TRUE(commands(c.command).empty());
        EXPECT_EQ(tx->id, 0x321u);
        EXPECT_EQ(c.send(data, 0.5f), 0);
        EXPECT_EQ(commands(c.command).size(), 1u);
    }
    // a length of 0 reads no data: none is needed
    EXPECT_EQ(can_tp1_msg_send(tx, 0, nullptr, 0.0f), 0);
}

// A time-out of 0 skips the timing check, but a start or repetition time that
// is no number is still refused by its own code instead of going out as 0.
TEST_F(CanTp1MsgTest, ATimeoutOf0LeavesNoRoomForAStartOrRepetitionThatIsNoNumber)
{
    const struct {
        float start, rep;
        int code;
    } cases[] = {{NAN, 0, 145}, {0, NAN, 146}};
    for (const auto &c : cases) {
        EXPECT_BOARD_EXIT(can_tp1_msg_tx_register(ch, 0, 1, 0, 0, -1, c.start, c.rep, 0), 1);
        EXPECT_EQ(last_exit_number(), c.code);
        EXPECT_BOARD_EXIT(can_tp1_msg_rqtx_register(ch, 0, 1, 0, 0, -1, c.start, c.rep, 0), 1);
        EXPECT_EQ(last_exit_number(), c.code);
    }
    EXPECT_TRUE(commands(CAN_TP1_CMD_REG_TX).empty());
    // the described pass of a timeout of 0: no bound on start or repetition
    EXPECT_NE(can_tp1_msg_tx_register(ch, 0, 1, 0, 0, -1, 500.0f, 200.0f, 0), nullptr);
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
    // No code here for a bad delay: one that is no number goes as none, as one below 0 does.
    EXPECT_EQ(can_tp1_msg_txqueue_init(tx, 1, NAN), 0);
    EXPECT_EQ(commands(CAN_TP1_CMD_TXQUEUE_INIT).back().words, (std::vector<uint16_t>{0, 1, 0, 0}));
    EXPECT_TRUE(msg_capture_take().empty());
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
    // Registered again, it keeps its record and entry: each call made new
    // ones and left the old ones taken.
    const can_tp1_processed_rec *rec = tx->processed_rec;
    const int32_t entry = rec->entry;
    heap_stays_flat([&] { can_tp1_msg_processed_register(tx); }, 50);
    EXPECT_EQ(tx->processed_rec, rec);
    EXPECT_EQ(rec->entry, entry);
    EXPECT_EQ(can_tp1_msg_processed_request(tx), 0);
    EXPECT_EQ(can_tp1_msg_processed_read(tx, &t, &processed), 0);
    EXPECT_EQ(processed, 1u);
}

// Every message, channel and service function against what is not a live
// record of its kind: another kind, a freed block (the driver takes back no
// record it handed out), a zeroed or random block, no memory at all, a string
// literal, a copy of a live record on the stack, a misaligned pointer, the
// middle of a live record. Each is answered as null is (the same code, or the
// same stop of the application with the same message), nothing of it is
// read or written and the module hears nothing.
// The registration checks are callable on their own: what is no live
// channel or message gets the check's failure code, nothing read through it.
TEST_F(CanTp1MsgTest, ChecksRefuseWhatIsNoLiveRecord)
{
    can_tp1_msg_rec *rx = can_tp1_msg_rx_register(ch, 2, 0x124, 0, 0x07, -1);
    ASSERT_NE(rx, nullptr);
    misuse_blocks blocks(sizeof(can_tp1_channel_rec) + sizeof(can_tp1_msg_rec));
    can_tp1_channel_rec ch_copy = *ch;
    for (void *bad : {static_cast<void *>(nullptr), blocks.zeroed(), blocks.random(), blocks.unmapped(),
                      static_cast<void *>(&ch_copy)}) {
        SCOPED_TRACE(bad);
        auto *c = static_cast<can_tp1_channel_rec *>(bad);
        auto *m = static_cast<can_tp1_msg_rec *>(bad);
        float timeout = 0.0f;
        EXPECT_EQ(can_tp1_check_timing(c, CAN_TP1_TX, &timeout, 0, 0), 145);
        EXPECT_EQ(can_tp1_check_all_id(c), 143);
        EXPECT_EQ(can_tp1_check_ident(c, rx), 143);
        EXPECT_EQ(can_tp1_check_ident(ch, m), 143);
        EXPECT_EQ(can_tp1_check_txrm_id(c, rx), 143);
        EXPECT_EQ(can_tp1_check_txrm_id(ch, m), 143);
        int32_t entry = -1;
        EXPECT_EQ(can_tp1_register(m, &entry, 1, 0, 0, nullptr), 144);
    }
    EXPECT_TRUE(blocks.untouched());
}

// A message of one channel checked against another is no message of that
// channel: 143, and the other channel's global filter is left as it was.
TEST_F(CanTp1MsgTest, ChecksRefuseAMessageOfAnotherChannel)
{
    can_tp1_channel_rec *ch1 = can_tp1_channel_init(TP1_MODULE, 1, 500000, 4, -1);
    ASSERT_NE(ch1, nullptr);
    can_tp1_msg_rec *rx = can_tp1_msg_rx_register(ch1, 2, 0x1234567, 4, 0x07, -1);
    ASSERT_NE(rx, nullptr);
    const uint32_t s = ch->slot, c = ch->channel;
    const uint32_t no = can_tp1_glob_no[s][c], id = can_tp1_glob_id[s][c], mask = can_tp1_glob_mask[s][c];
    EXPECT_EQ(can_tp1_check_ident(ch, rx), 143);
    EXPECT_EQ(can_tp1_check_txrm_id(ch, rx), 143);
    EXPECT_EQ(can_tp1_glob_no[s][c], no);
    EXPECT_EQ(can_tp1_glob_id[s][c], id);
    EXPECT_EQ(can_tp1_glob_mask[s][c], mask);
    EXPECT_EQ(can_tp1_check_ident(ch1, rx), 0);  // its own channel
}

// can_tp1_register takes only the message's own entry: another message's
// on the same client is refused as an entry never handed out (3), nothing
// is registered, and the other message still gets its frames. Before, the
// entry was registered again with the caller's words and mapped to the
// caller: the other message's frames went to it.
TEST_F(CanTp1MsgTest, RegisterRefusesAnotherMessagesEntry)
{
    can_tp1_msg_rec *a = can_tp1_msg_rx_register(ch, 0, 0x55, 0, 0x01, -1);
    can_tp1_msg_rec *b = can_tp1_msg_rx_register(ch, 0, 0x66, 0, 0x01, -1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(a->client, b->client);
    const size_t registered = commands(CAN_TP1_CMD_REG_RX).size();
    const uint32_t w[7] = {b->inform, 0xFFFFFFFFu, b->number, 0, 0x66, 0, 0};
    int32_t entry = a->entry;
    EXPECT_EQ(can_tp1_register(b, &entry, CAN_TP1_CMD_REG_RX, 0, 7, w), 3);
    EXPECT_EQ(entry, a->entry);
    EXPECT_EQ(commands(CAN_TP1_CMD_REG_RX).size(), registered);
    EXPECT_EQ(can_tp1_msg_at(TP1_SLOT, a->client, uint32_t(a->entry)), a);
    board::cantp1_model_receive(model, {0, 0x55, false, 1, {7}, 0});
    EXPECT_EQ(can_tp1_msg_read(a), 0);
    EXPECT_EQ(a->data[0], 7u);
    EXPECT_EQ(can_tp1_msg_read(b), 5);  // nothing for b
}

// A message registered again with its own entry keeps its data queue, its
// ring and one map slot: each call made a new queue and left the old one
// taken, and dropped the ring its readers read. A reader holds its owner's
// entry, not one of its own: refused as another's entry is.
TEST_F(CanTp1MsgTest, RegisteredAgainAMessageKeepsItsQueueAndRingAndTheHeapStaysFlat)
{
    can_tp1_msg_rec *a = can_tp1_msg_rx_register(ch, 0, 0x55, 0, 0x01, -1);
    can_tp1_msg_rec *b = can_tp1_msg_rx_register(ch, 0, 0x66, 0, 0x01, -1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    zkmcr_forget();
    zkmcr_init();
    const uint32_t depth = 4;
    ASSERT_EQ(can_tp1_msg_set(b, 16, &depth), 0);
    can_tp1_msg_rec *reader = nullptr;
    ASSERT_EQ(can_tp1_zkmcr_client_create(b, ZKMCR_MODE_PUSH, nullptr, &reader), 0);
    const auto words = [](const can_tp1_msg_rec *m, uint32_t id) {
        return std::vector<uint32_t>{m->inform, 0xFFFFFFFFu, m->number, 0, id, 0, 0};
    };
    const std::vector<uint32_t> wa = words(a, 0x55), wb = words(b, 0x66);
    const int32_t ea = a->entry, eb = b->entry;
    heap_stays_flat([&] {
        ASSERT_EQ(can_tp1_register(a, &a->entry, CAN_TP1_CMD_REG_RX, 0, 7, wa.data()), 0);
        ASSERT_EQ(can_tp1_register(b, &b->entry, CAN_TP1_CMD_REG_RX, 0, 7, wb.data()), 0);
    }, 50);
    int32_t entry = reader->entry;
    EXPECT_EQ(can_tp1_register(reader, &entry, CAN_TP1_CMD_REG_RX, 0, 7, wb.data()), 3);
    // nor does a record whose entry field names what the map does not give it
    int32_t write = -1;
    can_tp1_mem_write_register(TP1_MODULE, a->client, &write, 0x100, 3);
    a->entry = write;
    EXPECT_EQ(can_tp1_register(a, &a->entry, CAN_TP1_CMD_REG_RX, 0, 7, wa.data()), 3);
    a->entry = ea;
    EXPECT_EQ(a->entry, ea);
    EXPECT_EQ(b->entry, eb);
    EXPECT_EQ(can_tp1_msg_at(TP1_SLOT, a->client, uint32_t(ea)), a);
    EXPECT_EQ(can_tp1_msg_at(TP1_SLOT, b->client, uint32_t(eb)), b);
    board::cantp1_model_receive(model, {0, 0x55, false, 1, {9}, 0});
    board::cantp1_model_receive(model, {0, 0x66, false, 1, {8}, 0});
    EXPECT_EQ(can_tp1_msg_read(a), 0);
    EXPECT_EQ(a->data[0], 9u);
    can_tp1_msg_update_all(TP1_SLOT, 0);
    ASSERT_EQ(can_tp1_msg_read_from_zkmcr(reader), 0);
    EXPECT_EQ(reader->data[0], 8u);
}

TEST_F(CanTp1MsgTest, EveryFunctionAnswersWhatIsNotALiveRecordAsNull)
{
    can_tp1_msg_rec *tx = can_tp1_msg_tx_register(ch, 1, 0x123, 0, 0x07, -1, 0.0f, 0.0f, 0.0f);
    can_tp1_msg_rec *rx = can_tp1_msg_rx_register(ch, 2, 0x124, 0, 0x07, -1);
    ASSERT_NE(tx, nullptr);
    ASSERT_NE(rx, nullptr);
    uint32_t depth = 4;
    zkmcr_forget();
    zkmcr_init();
    ASSERT_EQ(can_tp1_msg_set(rx, 16, &depth), 0);
    can_tp1_service_rec *svc = can_tp1_service_register(ch, 0x2);
    ASSERT_NE(svc, nullptr);
    void *freed = board_malloc(sizeof(can_tp1_msg_rec));
    board_free(freed);
    msg_capture_take();

    constexpr int VOID = -1;
    using call = std::function<int(void *)>;
    const uint32_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    static can_tp1_msg_rec *owner;
    owner = rx;
    const auto M = [](void *p) { return static_cast<can_tp1_msg_rec *>(p); };
    const auto C = [](void *p) { return static_cast<can_tp1_channel_rec *>(p); };
    const auto S = [](void *p) { return static_cast<can_tp1_service_rec *>(p); };
    const struct {
        const char *name;
        call fn;
    } msg_entries[] = {
        {"msg_trigger", [&](void *p) { return can_tp1_msg_trigger(M(p), 0.0f); }},
        {"msg_write", [&](void *p) { return can_tp1_msg_write(M(p), 2, data); }},
        {"msg_send", [&](void *p) { return can_tp1_msg_send(M(p), 2, data, 0.0f); }},
        {"msg_send_id", [&](void *p) { return can_tp1_msg_send_id(M(p), 0x55, 2, data, 0.0f); }},
        {"msg_send_id_queued", [&](void *p) { return can_tp1_msg_send_id_queued(M(p), 0x55, 2, data); }},
        {"msg_txqueue_init", [&](void *p) { return can_tp1_msg_txqueue_init(M(p), 1, 0.0f); }},
        {"msg_txqueue_level_read", [&](void *p) { return int(can_tp1_msg_txqueue_level_read(M(p))); }},
        {"msg_set", [&](void *p) { return can_tp1_msg_set(M(p), 8, &depth); }},
        {"msg_sleep", [&](void *p) { return can_tp1_msg_sleep(M(p)); }},
        {"msg_wakeup", [&](void *p) { return can_tp1_msg_wakeup(M(p)); }},
        {"msg_rqtx_activate", [&](void *p) { return can_tp1_msg_rqtx_activate(M(p)); }},
        {"msg_processed_register", [&](void *p) { return can_tp1_msg_processed_register(M(p)), VOID; }},
        {"msg_processed_request", [&](void *p) { return can_tp1_msg_processed_request(M(p)); }},
        {"msg_processed_read",
         [&](void *p) {
             double t = 0;
             uint32_t n = 0;
             return can_tp1_msg_processed_read(M(p), &t, &n);
         }},
        {"msg_read", [&](void *p) { return can_tp1_msg_read(M(p)); }},
        {"msg_read_from_mem", [&](void *p) { return can_tp1_msg_read_from_mem(M(p)); }},
        {"msg_queue_level", [&](void *p) { return int(can_tp1_msg_queue_level(M(p))); }},
        {"msg_clear", [&](void *p) { return can_tp1_msg_clear(M(p)), VOID; }},
        {"msg_rqrx_register", [&](void *p) { return can_tp1_msg_rqrx_register(M(p), 0x07, -1) ? 1 : 0; }},
        {"zkmcr_client_create",
         [&](void *p) {
             can_tp1_msg_rec *r = nullptr;
             const int code = can_tp1_zkmcr_client_create(M(p), 0, nullptr, &r);
             return r ? 1000 : code;
         }},
        {"msg_read_from_zkmcr", [&](void *p) { return can_tp1_msg_read_from_zkmcr(M(p)); }},
        {"tx_msg_write_to_zkmcr", [&](void *p) { return can_tp1_tx_msg_write_to_zkmcr(M(p), 2, data, owner); }},
        {"tx_msg_write_to_zkmcr (owner)", [&](void *p) { return can_tp1_tx_msg_write_to_zkmcr(tx, 2, data, M(p)); }},
        {"tx_msg_read_loopback", [&](void *p) { return can_tp1_tx_msg_read_loopback(M(p), 2, data, owner); }},
    };
    const struct {
        const char *name;
        call fn;
    } channel_entries[] = {
        {"msg_tx_register", [&](void *p) { return can_tp1_msg_tx_register(C(p), 1, 0x10, 0, 7, -1, 0, 0, 0) ? 1 : 0; }},
        {"msg_rqtx_register", [&](void *p) { return can_tp1_msg_rqtx_register(C(p), 1, 0x10, 0, 7, -1, 0, 0, 0) ? 1 : 0; }},
        {"msg_rx_register", [&](void *p) { return can_tp1_msg_rx_register(C(p), 1, 0x10, 0, 7, -1) ? 1 : 0; }},
        {"msg_rm_register", [&](void *p) { return can_tp1_msg_rm_register(C(p), 1, 0x10, 0, 7, -1) ? 1 : 0; }},
        {"channel_termination_set", [&](void *p) { return can_tp1_channel_termination_set(C(p), 1); }},
        {"channel_wupswitch_set", [&](void *p) { return can_tp1_channel_wupswitch_set(C(p), 1); }},
        {"channel_transceiver_wakeup_switch_on", [&](void *p) { return can_tp1_channel_transceiver_wakeup_switch_on(C(p)); }},
        {"channel_start", [&](void *p) { return can_tp1_channel_start(C(p), 0), VOID; }},
        {"channel_txqueue_clear", [&](void *p) { return can_tp1_channel_txqueue_clear(C(p)); }},
        {"channel_BOff_go", [&](void *p) { return can_tp1_channel_BOff_go(C(p)); }},
        {"channel_BOff_return", [&](void *p) { return can_tp1_channel_BOff_return(C(p)); }},
        {"channel_all_sleep", [&](void *p) { return can_tp1_channel_all_sleep(C(p)); }},
        {"channel_all_wakeup", [&](void *p) { return can_tp1_channel_all_wakeup(C(p)); }},
        {"channel_set", [&](void *p) { return can_tp1_channel_set(C(p), 38, 1); }},
        {"service_register", [&](void *p) { return can_tp1_service_register(C(p), 0x2) ? 1 : 0; }},
        {"channel_trcv_status_register", [&](void *p) { return can_tp1_channel_trcv_status_register(C(p)), VOID; }},
        {"channel_trcv_status_request", [&](void *p) { return can_tp1_channel_trcv_status_request(C(p)); }},
        {"channel_trcv_status_read", [&](void *p) { return can_tp1_channel_trcv_status_read(C(p)); }},
        {"channel_pn_init", [&](void *p) { return can_tp1_channel_pn_init(C(p)), VOID; }},
        {"channel_trcv_registerdump_request", [&](void *p) { return can_tp1_channel_trcv_registerdump_request(C(p), 1); }},
        {"channel_transceiver_setMode", [&](void *p) { return can_tp1_channel_transceiver_setMode(C(p), 1); }},
        {"channel_transceiver_setAutoWupMode", [&](void *p) { return can_tp1_channel_transceiver_setAutoWupMode(C(p), 0); }},
        {"channel_pn_setBaudRate", [&](void *p) { return can_tp1_channel_pn_setBaudRate(C(p), 500000); }},
        {"channel_pn_setDataLen", [&](void *p) { return can_tp1_channel_pn_setDataLen(C(p), 2); }},
        {"channel_pn_apply", [&](void *p) { return can_tp1_channel_pn_apply(C(p)); }},
        {"channel_pn_getTrcvState",
         [&](void *p) {
             uint32_t state = 7;
             const int r = can_tp1_channel_pn_getTrcvState(C(p), &state);
             return state == 7 ? r : 1000;
         }},
    };
    const struct {
        const char *name;
        call fn;
    } service_entries[] = {
        {"service_request", [&](void *p) { return can_tp1_service_request(S(p)); }},
        {"service_read", [&](void *p) { return can_tp1_service_read(S(p)); }},
    };

    struct outcome {
        bool stopped;  // the application was stopped: `code` is the last message's number
        int code;
        bool operator==(const outcome &o) const { return stopped == o.stopped && code == o.code; }
    };
    const auto run = [&](const call &fn, void *p) -> outcome {
        msg_capture_take();
        try {
            return {false, fn(p)};
        } catch (const board_exit_called &) {
            return {true, last_exit_number()};
        }
    };
    misuse_blocks blocks(sizeof(can_tp1_msg_rec) + sizeof(can_tp1_channel_rec));
    static const char literal[] = "CAN";
    const auto commands_now = [&] { return board::mslave_peer_commands(board::cantp1_model_peer(model)).size(); };
    const auto check_kind = [&](const char *kind, auto &entries, void *live, size_t size, void *other) {
        std::vector<unsigned char> stack_copy(size), before(size);
        std::memcpy(stack_copy.data(), live, size);
        std::memcpy(before.data(), live, size);
        auto *bytes = static_cast<char *>(live);
        const struct {
            const char *misuse;
            void *handle;
        } misuses[] = {{"another kind", other},
                       {"a freed block", freed},
                       {"zeroed", blocks.zeroed()},
                       {"random", blocks.random()},
                       {"no memory", blocks.unmapped()},
                       {"a string literal", const_cast<char *>(literal)},
                       {"a stack copy", stack_copy.data()},
                       {"misaligned", bytes + 1},
                       {"the middle of a record", bytes + size / 2}};
        for (const auto &e : entries) {
            const outcome null = run(e.fn, nullptr);
            const size_t commands = commands_now();
            for (const auto &m : misuses) {
                const outcome got = run(e.fn, m.handle);
                EXPECT_TRUE(got == null) << kind << " " << e.name << ", " << m.misuse << ": " << got.stopped << "/"
                                         << got.code << " where null gives " << null.stopped << "/" << null.code;
            }
            EXPECT_EQ(commands_now(), commands) << e.name << ": the module heard of a misuse";
            EXPECT_TRUE(blocks.untouched()) << e.name;
            EXPECT_EQ(std::memcmp(stack_copy.data(), before.data(), size), 0) << e.name;
            EXPECT_EQ(std::memcmp(live, before.data(), size), 0) << e.name;
        }
    };
    check_kind("message", msg_entries, tx, sizeof *tx, ch);
    check_kind("channel", channel_entries, ch, sizeof *ch, rx);
    check_kind("service", service_entries, svc, sizeof *svc, tx);
    EXPECT_STREQ(literal, "CAN");
    // The live records still answer.
    EXPECT_EQ(can_tp1_msg_send(tx, 2, data, 0.0f), 0);
}

// A registration the heap refuses at any step counts only an entry it was
// handed: the count of commands registered on the client stays the highest
// entry handed out, and the next registration that works takes the next.
TEST_F(CanTp1MsgTest, ARegistrationTheHeapRefusesCountsNoCommand)
{
    can_tp1_msg_rec *a = can_tp1_msg_rx_register(ch, 0, 0x55, 0, 0x01, -1);
    ASSERT_NE(a, nullptr);
    const uint32_t client = a->client;
    ASSERT_EQ(can_tp1_max_idx[TP1_SLOT][client], uint32_t(a->entry));
    for (unsigned n = 1; n <= 6; ++n) {
        const uint32_t before = can_tp1_max_idx[TP1_SLOT][client];
        const unsigned long calls = heap_alloc_calls();
        heap_fail_nth_alloc(n);
        can_tp1_msg_rec *m = nullptr;
        try {
            m = can_tp1_msg_rx_register(ch, 0, 0x100 + n, 0, 0x01, -1);
        } catch (const board_exit_called &) {
        }
        heap_fail_nth_alloc(0);
        if (m != nullptr) {  // went through: n is past its allocations
            EXPECT_LT(heap_alloc_calls() - calls, n);
            break;
        }
        const uint32_t after = can_tp1_max_idx[TP1_SLOT][client];
        EXPECT_TRUE(after == before || after == before + 1) << "allocation " << n;
        can_tp1_msg_rec *next = can_tp1_msg_rx_register(ch, 0, 0x200 + n, 0, 0x01, -1);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(can_tp1_max_idx[TP1_SLOT][client], uint32_t(next->entry)) << "allocation " << n;
    }
}

}  // namespace
