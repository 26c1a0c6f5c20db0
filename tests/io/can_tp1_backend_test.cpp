// The CAN channel API over the classic CAN type-1 module: board start,
// apply, bit timing, partial networking, the receive path, acknowledgements,
// start, polling, and frames from a candump log reaching a message object.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "can/can_tp1_backend.h"
#include "can/zkcanboard.h"
#include "can/zkcanbusstat.h"
#include "can/zkcanhw.h"
#include "can/zkcanmsg.h"
#include "can/zkcanmsgsrv.h"
#include "can/zkcanpn.h"
#include "can/zkcanprint.h"
#include "can/zkmcr.h"
#include "can_tp1_board.h"
#include "frame/heap.h"
#include "io/can_tp1_start.h"
#include "kernel/timesync.h"
#include "platform/canfd_frames.h"
#include "support/can_doom.h"
#include "support/can_reset.h"
#include "support/can_stat_events.h"

namespace {

class CanTp1BackendTest : public BoardTest {
protected:
    // A board object of type 6 over a module of this revision (1: a plain
    // transceiver; 0: type 2 with termination and partial networking).
    void up(uint16_t revision = 1)
    {
        board_up({.host_services = false});
        board::cpu_set_poll_step(board::time_rate() / 10000);
        zk7310_fixture_set_slot(TP1_SLOT, {ZK7310_CLASS_CAN, 1, 1u << (TP1_LINE - 1), 1, revision});
        zk7310_io_cfg_sections_set();
        zk7310_init_module_address();
        module = can_tp1_address_table[0];
        can_tp1_start_forget();
        can_tp1_tables_clear();
        ZkTimeSync_forget();
        can_library_forget();
        ZkCanTp1_forget();
        model = board::cantp1_model_install(module, 24000000);
        msg_capture_start();
        ASSERT_EQ(ZkCanBoard_create(&board, module), 0);
        ASSERT_EQ(ZkCanCh_create(&ch, board, 1), 0);
        ASSERT_EQ(ch->board->type, ZKCAN_BOARD_TP1);
    }
    void TearDown() override
    {
        board::cantp1_model_remove_all();
        board::mslave_peer_detach_all();
        board::dpm_model_remove_all();
        can_tp1_tables_clear();
        msg_debug_hook_set(nullptr);
    }
    // A first apply at 500 kbit/s.
    void apply_500k()
    {
        ASSERT_EQ(ZkCanCh_setBaudRate(ch, 500000), 0);
        ASSERT_EQ(ZkCanCh_apply(ch), 0);
        ASSERT_NE(ch->backEnd, nullptr);
    }
    int count_of(int number) const
    {
        int n = 0;
        for (const auto &m : captured_msgs())
            n += m.number == number;
        return n;
    }
    can_tp1_channel_rec *driver() const { return static_cast<can_tp1_channel_rec *>(ch->backEnd); }

    uint32_t module = 0;
    board::cantp1_model *model = nullptr;
    ZkSCanBoard *board = nullptr;
    ZkSCanCh *ch = nullptr;
};

TEST_F(CanTp1BackendTest, TheBoardStartsTheModuleAndTheChannelKnowsItsLimits)
{
    up();
    EXPECT_EQ(init_done[TP1_SLOT], 1u);
    const ZkCanChInventory &inv = ch->inventory;
    EXPECT_EQ(inv.clock, 24000000u);
    EXPECT_EQ(inv.minBaudRate, 10000u);
    EXPECT_EQ(inv.maxBaudRate, 1000000u);
    EXPECT_EQ(inv.txFifo, 10u);
    EXPECT_EQ(inv.busStat, 1u);
    EXPECT_EQ(inv.transceiver[1].supported, 1u);
    EXPECT_EQ(inv.transceiver[0].supported, 0u);
    EXPECT_EQ(inv.bitTimingLimits[ZKCAN_BT_TSEG1].max, 16);
    EXPECT_FLOAT_EQ(inv.maxSamplePoint, 0.91f);
}

TEST_F(CanTp1BackendTest, AnExplicitBitTimingMakesTheDriverChannel)
{
    up();
    ZkCanChApplyRecord rec{};
    rec.changes = ZKCAN_CHG_BITTIMING;
    rec.bitTiming = {1, 0, 12, 1, 3, 24000000};
    rec.rateApplySeq = 7;
    ASSERT_EQ(ZkCanChTp1_apply(ch, &rec), 0);
    EXPECT_EQ(driver()->btr0, 0x43u);
    EXPECT_EQ(driver()->btr1, 0x1Cu);
    EXPECT_EQ(board::cantp1_model_channel(model, 0).btr0, 0x43u);
    EXPECT_EQ(ch->actualBaudRate, 187500u);
    EXPECT_NEAR(ch->actualSamplePoint, 0.87f, 1e-6);
    EXPECT_EQ(rec.changes & ZKCAN_CHG_BITTIMING, 0u);
    // a later timing change does not reach the module
    rec.changes = ZKCAN_CHG_BITTIMING;
    rec.bitTiming.Brp = 5;
    ASSERT_EQ(ZkCanChTp1_apply(ch, &rec), 0);
    EXPECT_EQ(driver()->btr0, 0x43u);
    // a BTR0 of 0x164: Brp 100, Sjw 1
    can_tp1_channel_rec r{};
    r.btr0 = 0x164;
    r.btr1 = 0x1C;
    ZkSCanBitTiming bt;
    ZkCanChTp1_getBitTiming(&r, &bt);
    EXPECT_EQ(bt.Brp, 100);
    EXPECT_EQ(bt.Sjw, 1);
    EXPECT_EQ(ZkCanChTp1_getSamplePoint(0, 0x1C), 87u);
}

TEST_F(CanTp1BackendTest, ChangeFailuresMapToTheApisCodes)
{
    up();
    apply_500k();
    ZkCanChApplyRecord rec{};
    struct {
        uint32_t change;
        uint32_t value;
        int32_t result;
        int warning;
    } cases[] = {
        {ZKCAN_CHG_XCVR_MODE, 4, 0, 117},        // 165: not supported, go on
        {ZKCAN_CHG_AUTOWUP_MODE, 2, 0, 112},     // 167
        {ZKCAN_CHG_AUTOWUP_SWITCH, 1, 0, 0},     // no switch on this module: the driver warns (252)
        {ZKCAN_CHG_BUSMODE, 2, 0, 0},            // before the first start: nothing
    };
    for (const auto &c : cases) {
        rec = {};
        rec.changes = c.change;
        rec.transceiverMode = rec.autoWakeupMode = rec.autoWakeupSwitch = c.value;
        rec.busMode = static_cast<uint8_t>(c.value);
        captured_msgs().clear();
        EXPECT_EQ(ZkCanChTp1_apply(ch, &rec), c.result) << c.change;
        if (c.warning) {
            EXPECT_EQ(count_of(c.warning), 1) << c.change;
        }
    }
    // without a driver channel the partial-networking setters answer 129
    ZkSCanCh *other = nullptr;
    ASSERT_EQ(ZkCanCh_create(&other, board, 2), 0);
    EXPECT_EQ(ZkCanTp1_setPnBaudRate(other, 500000), 129);
    EXPECT_EQ(ZkCanTp1_setPnId(other, 1, 3), 33);
    // a module without partial networking: 258
    EXPECT_EQ(ZkCanTp1_setPnBaudRate(ch, 500000), 258);
    EXPECT_EQ(ZkCanTp1_startPn(ch, nullptr), 258);
}

TEST_F(CanTp1BackendTest, PartialNetworkingCodes)
{
    up(0);  // type-2 transceiver
    apply_500k();
    EXPECT_EQ(ZkCanTp1_setPnBaudRate(ch, 33333), 256);
    EXPECT_EQ(ZkCanTp1_setPnId(ch, 0x800, 1), 34);
    EXPECT_EQ(ZkCanTp1_setPnDataLen(ch, 9), 257);
    EXPECT_EQ(ZkCanTp1_setPnDataIgnore(ch, 2), 259);
    ZkSCanPnConfig pn{};
    pn.baudRate = 500000;
    pn.id = 0x123;
    pn.format = 1;
    pn.dataLen = 2;
    pn.changeMask = ZKCAN_PN_CHG_BAUDRATE | ZKCAN_PN_CHG_ID | ZKCAN_PN_CHG_DATALEN;
    EXPECT_EQ(ZkCanTp1_applyPn(ch, &pn), 0);
    EXPECT_EQ(pn.changeMask, 0u);
    EXPECT_FALSE(board::cantp1_model_pn_applied(model, 0).empty());
}

TEST_F(CanTp1BackendTest, ReceivedEntriesBecomeMessageItems)
{
    up();
    apply_500k();
    ZkSCanMsg *mon = nullptr;
    ASSERT_EQ(ZkCanMsg_createRxMonitor(&mon, ch), 0);
    ASSERT_EQ(ZkCanMsg_start(mon), 0);
    can_tp1_msg_rec rx{};
    rx.type = CAN_TP1_RX;
    rx.slot = TP1_SLOT;
    rx.channel = driver();
    // extended identifier, time count of 2^31 ticks (715.8 s at 24 MHz), length 3
    const uint32_t ext[11] = {0x5678, 0x1234, 4, 0, 0, 1, 3, 0xBBAA, 0xDDCC, 0, 0};
    ZkCanMsgTp1_rxCb(&rx, ext);
    ZkSCanMsgItem item{};
    ASSERT_EQ(ZkCanMsg_readRxItem(mon, &item), 0);
    EXPECT_EQ(item.id & 0x1FFFFFFFu, 0x12345678u);  // the message layer takes bit 29 as the format
    EXPECT_EQ(item.format, 2);
    EXPECT_EQ(item.length, 3u);
    EXPECT_EQ(item.data[0], 0xAAu);
    EXPECT_EQ(item.data[1], 0xBBu);
    EXPECT_EQ(item.data[2], 0xCCu);
    EXPECT_NEAR(item.time, 715.8, 0.05);
    EXPECT_EQ(item.direction, 2);
    // a length code of 9: warning 68 and length 0
    const uint32_t bad[11] = {0x100, 0, 0, 0, 0, 0, 9, 1, 2, 3, 4};
    ZkCanMsgTp1_rxCb(&rx, bad);
    EXPECT_EQ(count_of(68), 1);
    ASSERT_EQ(ZkCanMsg_readRxItem(mon, &item), 0);
    EXPECT_EQ(item.length, 0u);
    EXPECT_EQ(item.format, 1);
}

TEST_F(CanTp1BackendTest, AcknowledgementsMatchTheirItemAndTimeoutsWarnOnce)
{
    up();
    apply_500k();
    ZkCanTxQueuePair *t = g_ZkCanTxMsgs[TP1_SLOT][0];
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->hwQueue1, nullptr);
    auto *tx = static_cast<can_tp1_msg_rec *>(t->hwQueue1);
    ZkSCanMsgItem a{}, b{};
    a.id = 0x100;
    a.format = 1;
    b.id = 0x200;
    b.format = 1;
    ASSERT_EQ(zkmcr_write(t->ring1, &a), 0);
    ASSERT_EQ(zkmcr_write(t->ring1, &b), 0);
    // the acknowledgement of 0x200 (timed out): 0x100 is dropped on the way
    const uint32_t ack[5] = {0x200, 0, 0, 0, 0};
    ZkCanMsgTp1_rxCb(tx, ack);
    EXPECT_EQ(count_of(67), 1);
    EXPECT_EQ(t->counter, 1);
    ZkSCanMsgItem left;
    EXPECT_EQ(zkmcr_nread(t->ring1, t->client1, sizeof left, &left), 1);  // nothing left
    // a second timeout: no second warning; a sent frame: status 2
    ASSERT_EQ(zkmcr_write(t->ring1, &a), 0);
    const uint32_t ack2[5] = {0x100, 0, 0, 0, 0};
    ZkCanMsgTp1_rxCb(tx, ack2);
    EXPECT_EQ(count_of(67), 1);
    // through the module: transmit, update, the acknowledgement comes back sent
    ASSERT_EQ(ZkCanCh_start(ch), 0);
    ZkSCanMsgItem c{};
    c.id = 0x321;
    c.format = 1;
    c.length = 2;
    c.data[0] = 0x11;
    EXPECT_EQ(ZkCanChTp1_transmit(ch, &c), 0);
    ASSERT_EQ(board::cantp1_model_sent(model).size(), 1u);
    EXPECT_EQ(board::cantp1_model_sent(model)[0].id, 0x321u);
    EXPECT_EQ(ZkCanChTp1_update(ch, nullptr), 0);
    EXPECT_EQ(t->counter, 3);
    EXPECT_EQ(count_of(67), 1);
}

// A long run acknowledges more transmissions than the largest int32: the
// count in the queue pair comes round, as every count of the library does,
// and never overflows.
TEST_F(CanTp1BackendTest, TheAcknowledgementCountComesRound)
{
    up();
    apply_500k();
    ZkCanTxQueuePair *t = g_ZkCanTxMsgs[TP1_SLOT][0];
    ASSERT_NE(t, nullptr);
    auto *tx = static_cast<can_tp1_msg_rec *>(t->hwQueue1);
    // Past the largest int32, then past 2^32 back to 0.
    t->counter = INT32_MAX;
    for (const int32_t after : {INT32_MIN, INT32_MIN + 1, -1, 0, 1}) {
        if (after == -1)
            t->counter = -2;
        ZkSCanMsgItem a{};
        a.id = 0x100;
        a.format = 1;
        ASSERT_EQ(zkmcr_write(t->ring1, &a), 0);
        const uint32_t ack[5] = {0x100, 0x4000, 0, 0, 0};
        ZkCanMsgTp1_rxCb(tx, ack);
        EXPECT_EQ(t->counter, after);
    }
}

// Thousands of lives of a channel's messages, each destroyed with two frames
// (standard or extended) in the classic controller, acknowledged after the
// next update or the next life, with the channel stopped and started now and
// then: the controller's room comes back with every frame, so each frame of
// each life is still handed over at once and nothing is counted lost.
TEST_F(CanTp1BackendTest, ThousandsOfLivesWithFramesInFlightKeepTheControllersRoom)
{
    up();
    apply_500k();
    ASSERT_EQ(ZkCanCh_start(ch), 0);
    const int lives = 2000;
    for (int life = 0; life < lives; ++life) {
        SCOPED_TRACE(testing::Message() << "life " << life);
        ZkSCanMsg *q = nullptr;
        ASSERT_EQ(ZkCanMsg_createTxQueue(&q, ch), 0);
        ASSERT_EQ(ZkCanMsg_start(q), 0);
        ZkSCanMsgItem a{};
        a.state = 2;
        a.id = 0x100 + uint32_t(life % 3);
        a.format = 1 + life % 2;
        a.rtr = 1;
        a.brs = 1;
        a.length = 1;
        for (const uint32_t id : {a.id, 0x200u}) {
            a.id = id;
            ASSERT_EQ(ZkCanMsg_transmitItem(q, &a), 0);
        }
        ASSERT_EQ(ZkCanMsg_destroy(ch), 0);
        if (life % 2) {
            ASSERT_EQ(ZkCanCh_update(ch), 0);
        }
        if (life % 7 == 3) {
            ASSERT_EQ(ZkCanCh_stop(ch), 0);
            ASSERT_EQ(ZkCanCh_start(ch), 0);
        }
        ASSERT_EQ(board::cantp1_model_sent(model).size(), size_t(2 * (life + 1))) << "a frame was not handed over";
    }
    ASSERT_EQ(ZkCanCh_update(ch), 0);
    EXPECT_EQ(ch->txMovedSinceLevel, 0u);
    EXPECT_TRUE(ZkLinkedList_isEmpty(&ch->msgServer.gone1));
    EXPECT_TRUE(ZkLinkedList_isEmpty(&ch->msgServer.gone2));
    EXPECT_EQ(ch->lostTxCount, 0u);
}

// The back end's shared channel check prints at each entry point's own place.
TEST_F(CanTp1BackendTest, EachEntryPointPrintsItsOwnChannelCheck)
{
    up();
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(ZkCanChTp1_start(nullptr, nullptr), 1);
        EXPECT_EQ(ZkCanChTp1_stop(nullptr, nullptr), 1);
        EXPECT_EQ(ZkCanChTp1_update(nullptr, nullptr), 1);
    }
    EXPECT_EQ(count_of(1), 3);
    EXPECT_EQ(count_of(160), 3);
}

TEST_F(CanTp1BackendTest, AStartWithASilentSlaveWarnsTwiceAndGoesOn)
{
    up();
    apply_500k();
    board::dpm_peer_write(board::cantp1_model_dpm(model), CAN_TP1_DPM_TXQUEUE_LEVEL, 5);  // never empties
    board::mslave_peer_set_silent(board::cantp1_model_peer(model), true);
    EXPECT_EQ(ZkCanChTp1_start(ch, nullptr), 0);
    EXPECT_EQ(count_of(7), 4);  // two warnings and their information lines
    int from_start = 0;
    for (const auto &m : captured_msgs())
        from_start += m.text == "...from ZkCanChTp1_start()";
    EXPECT_EQ(from_start, 2);
    EXPECT_EQ(g_ZkCanChXXXX[TP1_SLOT][0].started, 1u);
}

TEST_F(CanTp1BackendTest, BusStatePollingEveryHalfSecondChannelOneLater)
{
    up();
    apply_500k();
    ZkSCanCh *second = nullptr;
    ASSERT_EQ(ZkCanCh_create(&second, board, 2), 0);
    ASSERT_EQ(ZkCanCh_setBaudRate(second, 500000), 0);
    ASSERT_EQ(ZkCanCh_apply(second), 0);
    const ZkCanChTp1State &s0 = g_ZkCanChXXXX[TP1_SLOT][0], &s1 = g_ZkCanChXXXX[TP1_SLOT][1];
    EXPECT_DOUBLE_EQ(s0.busStatePeriod, 0.5);
    EXPECT_NEAR(s1.lastBusStateRequest - s0.lastBusStateRequest, 0.25, 0.01);
    // the slave reports error passive: state 3 once the answer is there
    board::cantp1_model_set_bus_state(model, 0, 0x40);
    board::cpu_spend(board::time_rate() * 6 / 10);
    ZkCanChTp1_update(ch, nullptr);  // the request
    EXPECT_EQ(s0.busStatePending, 1u);
    ZkCanChTp1_update(ch, nullptr);  // the answer
    EXPECT_EQ(s0.lastBusState, 3u);
    EXPECT_EQ(ch->busState, 3);
    // the statistics apply moves the polling period
    ZkSCanBusStatConfig cfg{2.0, 1};
    EXPECT_EQ(ZkCanChTp1_applyBusStat(ch, &cfg), 0);
    EXPECT_DOUBLE_EQ(s0.busStatePeriod, 2.0);
    EXPECT_NE(s0.statService, nullptr);
}

// A started channel whose object receives 0x123, fed by the module's
// firmware model from a candump log; the log file goes with the test.
class CanTp1LogTest : public CanTp1BackendTest {
protected:
    ZkSCanMsg *rx = nullptr;
    board::canfd_log_reader *reader = nullptr;
    std::string path = "/tmp/zk_tp1_log_" + std::to_string(getpid()) + ".log";

    void TearDown() override
    {
        CanTp1BackendTest::TearDown();  // the model that reads the log first
        board::canfd_log_close(reader);
        std::remove(path.c_str());
    }
    void receive_from_log(const char *text)
    {
        up();
        apply_500k();
        ASSERT_EQ(ZkCanMsg_createRx(&rx, ch, 0x123, 1), 0);
        ASSERT_EQ(ZkCanMsg_start(rx), 0);
        ASSERT_EQ(ZkCanCh_start(ch), 0);
        FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
        reader = board::canfd_log_open(path.c_str());
        ASSERT_NE(reader, nullptr);
        board::cantp1_model_set_source(model, board::canfd_log_source(reader));
    }
};

TEST_F(CanTp1LogTest, AMessageObjectReceivesFramesFromACandumpLog)
{
    ASSERT_NO_FATAL_FAILURE(
        receive_from_log("(100.000000) can0 123#DEADBEEF\n(100.010000) can1 123#0102\n(100.020000) can0 124#05\n"));
    board::cpu_spend(board::time_rate() / 20);  // 50 ms: every frame is due
    ASSERT_EQ(ZkCanCh_update(ch), 0);
    ZkSCanMsgItem item{};
    ASSERT_EQ(ZkCanMsg_readRxItem(rx, &item), 0);
    EXPECT_EQ(item.id, 0x123u);
    EXPECT_EQ(item.length, 4u);
    EXPECT_EQ(item.data[0], 0xDEu);
    EXPECT_EQ(item.data[3], 0xEFu);
    EXPECT_EQ(board::canfd_log_frames(reader), 3u);
}

// A log time the 64-bit time base never reaches holds that frame, and the
// rest of the log, for ever: it does not come at once.
TEST_F(CanTp1LogTest, ALogFrameBeyondTheTimeBasesReachIsHeldForEver)
{
    ASSERT_NO_FATAL_FAILURE(receive_from_log(
        "(0.000000) can0 123#01\n(999999999999.000000) can0 123#02\n(999999999999.500000) can0 123#03\n"));
    for (int k = 0; k < 3; ++k) {
        board::cpu_spend(board::time_rate() / 2);
        ASSERT_EQ(ZkCanCh_update(ch), 0);
        ZkSCanMsgItem item{};
        ZkCanMsg_readRxItem(rx, &item);
        EXPECT_EQ(item.data[0], 1u) << "pass " << k;
    }
}

// Create and destroy as a model restart does them: nothing but the ring
// module's table entry of the transmit object's ring stays on the heap, and
// the back end hands each statistics set to the live channel's
// statistics object alone (a released one is no longer connected).
TEST_F(CanTp1BackendTest, ChannelsComeAndGoAndStatisticsReachTheLiveOneOnce)
{
    up();
    apply_500k();
    ASSERT_EQ(ZkCanCh_destroy(&ch), 0);
    const uint32_t used = dlmalloc_bytes_in_use();  // the channel list and the driver channel stay
    for (int round = 0; round < 1000; ++round) {
        ASSERT_EQ(ZkCanCh_create(&ch, board, 1), 0);
        ZkSCanMsg *tx = nullptr;
        ASSERT_EQ(ZkCanMsg_createTx(&tx, ch, 0x10, ZKCAN_MSG_FORMAT_STD), 0);
        ASSERT_EQ(ZkCanCh_apply(ch), 0);
        ASSERT_EQ(ZkCanCh_destroy(&ch), 0);
        // Of the transmit object only its ring's table entry stays, which the
        // ring module keeps for every ring ever made.
        ASSERT_LE(dlmalloc_bytes_in_use(), used + (round + 1) * ZKMCR_ENTRY_BYTES) << "round " << round;
    }
    ASSERT_EQ(ZkCanCh_create(&ch, board, 1), 0);
    apply_500k();
    std::vector<int32_t> statuses;
    ASSERT_EQ(can_stat_record_statuses(ch->busStat, &statuses), 0);
    ZkSCanBusStatData d{};
    d.status = 2;
    ZkBusSignal_call(&ZkCanChTp1_state(ch).statCallback, &d);
    EXPECT_EQ(statuses, (std::vector<int32_t>{ZKCAN_MSG_STATUS_NEW_DATA}));
}

// A user's callback raised from ZkCanCh_update destroys an object of the
// library (its own channel, messages or statistics, or the channel's other
// objects or its board): the update ends cleanly and writes into no block of
// the heap once freed (each freed block is taken over and filled at once).
// The back end raises no channel event of the module's own: its channel
// event here is "bus off left".
TEST_F(CanTp1BackendTest, ACallbackMayDestroyAnyObjectDuringTheUpdate)
{
    can_doom_each([&](can_raiser raiser, can_doomed doomed) {
        SCOPED_TRACE(std::string(can_raiser_name(raiser)) + " destroys " + can_doomed_name(doomed));
        TearDown();
        SetUp();
        up();
        apply_500k();
        ASSERT_EQ(ZkCanCh_start(ch), 0);
        ZkSCanMsg *rx = nullptr;
        ASSERT_EQ(ZkCanMsg_createRx(&rx, ch, 0x91, ZKCAN_MSG_FORMAT_STD), 0);
        ASSERT_EQ(ZkCanMsg_start(rx), 0);
        ZkSCanPn *pn = nullptr;
        ZkCanPn_create(&pn, ch);
        ASSERT_NE(pn, nullptr);
        ZkSCanBusStat *stat = ch->busStat;
        ASSERT_NE(stat, nullptr);
        const auto update_until = [&](const auto &raised) {
            for (int k = 0; k < 40 && !raised(); ++k) {
                board::cpu_spend(board::time_rate() / 10);
                ASSERT_EQ(ZkCanCh_update(ch), 0);
            }
            ASSERT_TRUE(raised());
        };

        can_doom doom(doomed, &board, &ch);
        switch (raiser) {
        case can_raiser::bus_off:
            ASSERT_EQ(ZkCanCh_connectEvent(ch, 9, can_doom::on_channel_event, &doom), 0);
            board::cantp1_model_set_bus_state(model, 0, 0x80);
            break;
        case can_raiser::channel_event:
            board::cantp1_model_set_bus_state(model, 0, 0x80);
            ASSERT_NO_FATAL_FAILURE(update_until([&] { return ch->busState == 5; }));
            ASSERT_EQ(ZkCanCh_connectEvent(ch, 10, can_doom::on_channel_event, &doom), 0);
            board::cantp1_model_set_bus_state(model, 0, 0);
            break;
        case can_raiser::received_message: {
            ASSERT_EQ(ZkCanMsg_connectEvent(rx, can_doom::on_message, &doom), 0);
            board::cantp1_frame f{};
            f.id = 0x91;
            f.length = 2;
            board::cantp1_model_receive(model, f);
            board::cantp1_model_receive(model, f);  // a second frame after the destroy
            break;
        }
        case can_raiser::statistics:
            ASSERT_EQ(ZkCanBusStat_connectEvent(stat, can_doom::on_statistics, &doom), 0);
            ASSERT_EQ(ZkCanBusStat_setUpdatePeriod(stat, 0.1), 0);
            ASSERT_EQ(ZkCanBusStat_start(stat), 0);
            ASSERT_EQ(ZkCanBusStat_apply(stat), 0);
            break;
        }
        // The update that raises the callback is the one looked at.
        ZkSCanCh *const held = ch;
        for (int k = 0; k < 40 && doom.calls == 0; ++k) {
            board::cpu_spend(board::time_rate() / 10);
            EXPECT_EQ(ZkCanCh_update(held), 0);
        }
        doom.expect_clean(raiser, held);
    });
}

}  // namespace

namespace {

// A receive object's callback, run from inside the classic back end's update
// (the driver still walking its received entries), stops and starts the
// channel (which empties the module's data and the server) and updates it
// again, or re-enters the update only: the outer update ends cleanly, and
// the frames after it reach the object.
TEST_F(CanTp1BackendTest, AReceiveCallbackRestartsOrUpdatesTheChannelInsideTheUpdate)
{
    static ZkSCanCh *the_channel;
    static int calls;
    static bool restart;
    for (bool with_restart : {true, false}) {
        SCOPED_TRACE(with_restart ? "stop, start, update" : "update");
        TearDown();
        SetUp();
        up();
        apply_500k();
        ASSERT_EQ(ZkCanCh_start(ch), 0);
        the_channel = ch;
        calls = 0;
        restart = with_restart;
        ZkSCanMsg *rx = nullptr;
        ASSERT_EQ(ZkCanMsg_createRx(&rx, ch, 0x91, ZKCAN_MSG_FORMAT_STD), 0);
        ASSERT_EQ(ZkCanMsg_start(rx), 0);
        ASSERT_EQ(ZkCanMsg_connectEvent(rx, [](void *, ZkSCanMsgItem *it) {
            if (++calls != 1)
                return;
            it->id = 0x7FF;
            if (restart) {
                ZkCanCh_stop(the_channel);
                ZkCanCh_start(the_channel);
            }
            ZkCanCh_update(the_channel);
        }, nullptr), 0);
        board::cantp1_frame f{};
        f.id = 0x91;
        f.length = 2;
        for (uint8_t k = 1; k <= 3; ++k) {
            f.data[0] = k;
            board::cantp1_model_receive(model, f);
        }
        for (int k = 0; k < 4; ++k) {
            board::cpu_spend(board::time_rate() / 10);
            ASSERT_EQ(ZkCanCh_update(ch), 0);
        }
        ASSERT_GE(calls, 1);
        // A frame after it all reaches the object by its identifier.
        ZkSCanMsgItem got{};
        ZkCanMsg_readRxItem(rx, &got);
        f.data[0] = 9;
        board::cantp1_model_receive(model, f);
        for (int k = 0; k < 4 && got.data[0] != 9; ++k) {
            board::cpu_spend(board::time_rate() / 10);
            ASSERT_EQ(ZkCanCh_update(ch), 0);
            ZkCanMsg_readRxItem(rx, &got);
        }
        EXPECT_EQ(got.id, 0x91u);
        EXPECT_EQ(got.data[0], 9) << "the frame after the restart lost";
    }
}

}  // namespace

namespace {

// Inside the classic back end's update a receive object's callback transmits
// an object whose pre-transmit callback writes another identifier into its
// item and transmits a second object first: both frames reach the module,
// the first one as the callback left it, and both objects are found by
// their own identifiers afterwards.
TEST_F(CanTp1BackendTest, APreTransmitCallbackInsideTheUpdateWritesItsIdentifierAndTransmitsAnother)
{
    static ZkSCanMsg *first, *second;
    static int depth;
    up();
    apply_500k();
    ASSERT_EQ(ZkCanCh_start(ch), 0);
    depth = 0;
    ZkSCanMsg *rx = nullptr;
    ASSERT_EQ(ZkCanMsg_createRx(&rx, ch, 0x91, ZKCAN_MSG_FORMAT_STD), 0);
    ASSERT_EQ(ZkCanMsg_createTx(&first, ch, 0x100, ZKCAN_MSG_FORMAT_STD), 0);
    ASSERT_EQ(ZkCanMsg_createTx(&second, ch, 0x180, ZKCAN_MSG_FORMAT_STD), 0);
    for (ZkSCanMsg *m : {rx, first, second})
        ASSERT_EQ(ZkCanMsg_start(m), 0);
    ASSERT_EQ(ZkCanMsg_connectEvent(rx, [](void *, ZkSCanMsgItem *) { ZkCanMsg_transmit(first); }, nullptr), 0);
    ASSERT_EQ(ZkCanCh_connectEvent2(ch, 2, [](void *, ZkSCanMsgItem *it) {
        if (it == &first->item && depth++ == 0) {
            it->id = 0x123;
            ZkCanMsg_transmit(second);
        }
        return int32_t(0);
    }, nullptr), 0);
    board::cantp1_frame f{};
    f.id = 0x91;
    f.length = 2;
    board::cantp1_model_receive(model, f);
    for (int k = 0; k < 4 && board::cantp1_model_sent(model).size() < 2; ++k) {
        board::cpu_spend(board::time_rate() / 10);
        ASSERT_EQ(ZkCanCh_update(ch), 0);
    }
    const auto &sent = board::cantp1_model_sent(model);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].id, 0x180u);
    EXPECT_EQ(sent[1].id, 0x123u) << "the callback's identifier lost from the frame";
    // Each acknowledgement reaches its own object.
    ZkSCanMsgItem outcome{};
    for (int k = 0; k < 4 && outcome.status != ZKCAN_MSG_STATUS_NEW_DATA; ++k) {
        board::cpu_spend(board::time_rate() / 10);
        ASSERT_EQ(ZkCanCh_update(ch), 0);
        ASSERT_EQ(ZkCanMsg_readTxItem(first, &outcome), 0);
    }
    EXPECT_EQ(outcome.status, ZKCAN_MSG_STATUS_NEW_DATA);
    EXPECT_EQ(outcome.id, 0x123u);
    ASSERT_EQ(ZkCanMsg_readTxItem(second, &outcome), 0);
    EXPECT_EQ(outcome.status, ZKCAN_MSG_STATUS_NEW_DATA);
    EXPECT_EQ(outcome.id, 0x180u);
    for (ZkSCanMsg *m : {first, second}) {
        ZkSCanMsg *again = nullptr;
        EXPECT_EQ(ZkCanMsg_createTx(&again, ch, m == first ? 0x100 : 0x180, ZKCAN_MSG_FORMAT_STD), 2);
        EXPECT_EQ(again, m);
    }
}

}  // namespace
