/*
 * Tests the life of a CAN channel: applying settings, start and stop, bus state and events, and
 * the periodic update that moves and supervises transmit frames. The channel reaches its back end
 * through signals, and the fixture connects a recorder to the apply signal beside the simulated
 * back end. Tests disconnect that back end where its automatic answers would hide the behaviour
 * under test, and then feed in reports by hand. The recorders write to file-level vectors, which
 * have to be cleared before each use.
 */
#include <vector>

#include "can/zkcanmsgsrv.h"
#include "can_fixture.h"
#include "platform/cpu.h"

namespace {

std::vector<int32_t> events;
void on_event(void *, int32_t e) { events.push_back(e); }

std::vector<ZkCanChApplyRecord> applied;
// The recorder's return value; anything but 0 makes the apply fail as if a back end had refused
// it.
int32_t apply_answer;
int32_t on_apply(void *, void *arg)
{
    // The record is copied, so the tests can inspect it after the apply has returned.
    applied.push_back(*static_cast<ZkCanChApplyRecord *>(arg));
    return apply_answer;
}

class LifeTest : public CanTest {
protected:
    void SetUp() override
    {
        CanTest::SetUp();
        events.clear();
        applied.clear();
        apply_answer = 0;
        ch = sim_channel(sim_board());
        // 2..12 is the full range connectEvent accepts; 1 and 13 are refused.
        for (int32_t e = 2; e <= 12; ++e)
            ZkCanCh_connectEvent(ch, e, on_event, this);
        // A recorder beside the simulated back end's apply slot.
        ZkBusSignal_connect(&ch->signals[ZKCAN_SIG_APPLY], this, on_apply);
    }
    ZkSCanCh *ch = nullptr;
};

// The corrections apply makes, with the code it returns.
struct correction_case {
    const char *what;
    uint32_t baud, baud_dp;
    int32_t fd_mode, termination, transceiver;
    int32_t code;
    uint32_t baud_after, baud_dp_after;
    bool termination_sent;
};

TEST_F(LifeTest, ApplyCorrections)
{
    // A corrected rate is still sent, and the code only tells the caller about the change: 3000
    // becomes 5000 with code 18. A termination that does not suit the transceiver is different, as
    // its change bit is taken out of the record while the other changes go through.
    const correction_case cases[] = {
        {"rate above 1 Mbit/s", 2000000, 1000000, 1, 0, 1, 18, 1000000, 1000000, true},
        {"rate below minimum", 3000, 1000000, 1, 0, 1, 18, 5000, 1000000, true},
        {"data phase below arbitration", 1000000, 500000, 2, 0, 1, 133, 1000000, 1000000, true},
        {"data phase off: not tested", 1000000, 500000, 1, 0, 1, 0, 1000000, 500000, true},
        {"data phase above maximum", 500000, 9000000, 2, 0, 1, 18, 500000, 8000000, true},
        {"termination 3 with transceiver 1", 500000, 1000000, 1, 3, 1, 25, 500000, 1000000, false},
        {"termination 3 with transceiver 2", 500000, 1000000, 1, 3, 2, 0, 500000, 1000000, true},
        {"termination 8 with any transceiver", 500000, 1000000, 1, 8, 1, 0, 500000, 1000000, true},
    };
    for (const correction_case &c : cases) {
        SCOPED_TRACE(c.what);
        ch->baudRate = c.baud;
        ch->baudRateDataPhase = c.baud_dp;
        ch->fdMode = c.fd_mode;
        ch->terminationType = c.termination;
        ch->transceiverType = c.transceiver;
        // The bus mode bit is added to show that a dropped termination does not take unrelated
        // changes with it.
        ch->pendingChanges = ZKCAN_CHG_BAUDRATE | ZKCAN_CHG_TERMINATION | ZKCAN_CHG_BUSMODE;
        applied.clear();
        EXPECT_EQ(ZkCanCh_apply(ch), c.code);
        EXPECT_EQ(ch->baudRate, c.baud_after);
        EXPECT_EQ(ch->baudRateDataPhase, c.baud_dp_after);
        ASSERT_EQ(applied.size(), 1u);
        EXPECT_EQ(bool(applied[0].changes & ZKCAN_CHG_TERMINATION), c.termination_sent);
        EXPECT_EQ(applied[0].changes & ZKCAN_CHG_BUSMODE, ZKCAN_CHG_BUSMODE);
        EXPECT_EQ(ch->pendingChanges, 0u);
    }
}

TEST_F(LifeTest, ApplyRecordCarriesTheSettings)
{
    ch->samplePoint = 0.875f;
    ch->txAttempts = 256;
    EXPECT_EQ(ZkCanCh_apply(ch), 0);
    ASSERT_EQ(applied.size(), 1u);
    // These changes were already pending when the fixture finished; the test itself sets no change
    // bit. The sample point 0.875 is sent as a whole percentage, so 87.5 becomes 88 and the
    // channel reports 0.88 as the actual value.
    EXPECT_EQ(applied[0].changes, 0x5u);
    EXPECT_EQ(applied[0].samplePointPercent, 88);
    EXPECT_EQ(applied[0].txAttempts, 0);
    EXPECT_EQ(applied[0].busMode, 2);
    EXPECT_FLOAT_EQ(ch->actualSamplePoint, 0.88f);
    // Nothing pending: nothing fired.
    EXPECT_EQ(ZkCanCh_apply(ch), 0);
    EXPECT_EQ(applied.size(), 1u);
}

TEST_F(LifeTest, SequenceNumbersWrapAndConfirm)
{
    // Both groups, then rates only, then transceiver only, then neither.
    const struct {
        uint32_t changes;
        uint32_t unconfirmed;
        uint8_t rate_seq, xcvr_seq;
    } steps[] = {{0x5, 3, 1, 1}, {0x400, 1, 2, 1}, {0x8, 2, 2, 2}, {0x20, 0, 2, 2}};
    // A back end that does not confirm: only the recorder stays connected.
    ZkBusSignal_disconnect(&ch->signals[ZKCAN_SIG_APPLY], ch);
    // Bit 0 of unconfirmedApply stands for the rate group and bit 1 for the transceiver group.
    // Each apply replaces the value: after 3, a change of rates alone leaves 1, although the
    // transceiver group was never confirmed. A group's sequence number moves only when that group
    // is sent.
    for (const auto &s : steps) {
        ch->pendingChanges = s.changes;
        ZkCanCh_apply(ch);
        EXPECT_EQ(ch->unconfirmedApply, s.unconfirmed);
        EXPECT_EQ(applied.back().rateApplySeq, s.rate_seq);
        EXPECT_EQ(applied.back().xcvrApplySeq, s.xcvr_seq);
    }
    for (int i = 0; i < 254; ++i) {
        ch->pendingChanges = ZKCAN_CHG_BAUDRATE;
        ZkCanCh_apply(ch);
    }
    EXPECT_EQ(ch->rateApplySeq, 0);  // 2 + 254 wraps past 255
    // A report of an older number leaves the group unconfirmed.
    ZkCanChReport r{};
    // 255 is the number just before the wrapped 0. A group counts as confirmed only if the report
    // carries its current number and no failure flag, so the first two reports leave bit 0 set and
    // the third clears it.
    r.rateApplySeq = 255;
    r.xcvrApplySeq = ch->xcvrApplySeq;
    ZkCanCh_updateChannel(ch, &r);
    EXPECT_EQ(ch->unconfirmedApply, 1u);
    r.rateApplySeq = 0;
    r.errorFlags = ZKCAN_REPORT_RATE_FAILED;
    ZkCanCh_updateChannel(ch, &r);
    EXPECT_EQ(ch->unconfirmedApply, 1u);
    r.errorFlags = 0;
    ZkCanCh_updateChannel(ch, &r);
    EXPECT_EQ(ch->unconfirmedApply, 0u);
}

TEST_F(LifeTest, FailedApplyKeepsEverythingPending)
{
    // The failure must not use up a sequence number or lose a change bit. The repeated apply
    // therefore sends the same three changes, with number 1 and not 2.
    apply_answer = 1;
    ch->pendingChanges = ZKCAN_CHG_BAUDRATE | ZKCAN_CHG_TRANSCEIVER | ZKCAN_CHG_BUSMODE;
    EXPECT_EQ(ZkCanCh_apply(ch), 4);
    EXPECT_EQ(ch->pendingChanges, ZKCAN_CHG_BAUDRATE | ZKCAN_CHG_TRANSCEIVER | ZKCAN_CHG_BUSMODE);
    EXPECT_EQ(ch->rateApplySeq, 0);
    EXPECT_EQ(ch->xcvrApplySeq, 0);
    EXPECT_EQ(count_of(4), 1);
    apply_answer = 0;
    EXPECT_EQ(ZkCanCh_apply(ch), 0);
    EXPECT_EQ(applied.back().changes, ZKCAN_CHG_BAUDRATE | ZKCAN_CHG_TRANSCEIVER | ZKCAN_CHG_BUSMODE);
    EXPECT_EQ(applied.back().rateApplySeq, 1);
}

TEST_F(LifeTest, BusStateEvents)
{
    // State 4 raises event 8, and state 5 raises event 9 even when it is reported twice. Going
    // back to 2 raises event 10 after state 5 but nothing after state 4. Each list ends in state
    // 2, which gives the next one a known start.
    const struct {
        std::vector<int32_t> states;
        std::vector<int32_t> events;
    } cases[] = {{{2, 4, 5, 5, 2}, {8, 9, 9, 10}}, {{2, 4, 2}, {8}}, {{1, 3, 6, 2}, {}}};
    for (const auto &c : cases) {
        events.clear();
        for (int32_t s : c.states)
            ZkCanCh_updateBusState(ch, s);
        EXPECT_EQ(events, c.events);
    }
    int32_t last = 0;
    ZkCanCh_updateBusState(ch, 5);
    EXPECT_EQ(ZkCanCh_getLastEvent(ch, &last), 0);
    EXPECT_EQ(last, 9);
    // Reading the last event also resets it, so a second read gives 1.
    ZkCanCh_getLastEvent(ch, &last);
    EXPECT_EQ(last, 1);
}

TEST_F(LifeTest, ChannelEventsFromTheBackEnd)
{
    for (uint8_t code : {uint8_t(1), uint8_t(2), uint8_t(7), uint8_t(8), uint8_t(9), uint8_t(10), uint8_t(11),
                         uint8_t(12), uint8_t(13), uint8_t(255)})
        ZkCanCh_signalChannelEvent(ch, &code);
    // Codes 1, 8, 9, 13 and 255 raise no event here. Events 8 and 9 come from bus state changes
    // instead, as the test above shows.
    EXPECT_EQ(events, (std::vector<int32_t>{2, 7, 10, 11, 12}));
    ASSERT_EQ(count_of(39), 1);
    EXPECT_EQ(msgs()[0].text, "ZkCan: Received frames have been lost due to system overload.");
}

TEST_F(LifeTest, ConnectEventChecks)
{
    EXPECT_EQ(ZkCanCh_connectEvent(ch, 1, on_event, nullptr), 23);
    EXPECT_EQ(ZkCanCh_connectEvent(ch, 13, on_event, nullptr), 23);
    EXPECT_EQ(ZkCanCh_connectEvent(ch, 5, nullptr, nullptr), 1);
    // Event 3 is inside 2..12, yet connectEvent2 refuses it.
    EXPECT_EQ(ZkCanCh_connectEvent2(ch, 3, [](void *, ZkSCanMsgItem *) { return 0; }, nullptr), 23);
    EXPECT_EQ(ZkCanCh_connectTaskId(ch, 2, 7), 0);
}

TEST_F(LifeTest, StartAndStopAreIdempotent)
{
    int starts = 0;
    ZkBusSignal_connect(&ch->signals[ZKCAN_SIG_START], &starts, [](void *u, void *) {
        ++*static_cast<int *>(u);
        return 0;
    });
    EXPECT_EQ(ZkCanCh_start(ch), 0);
    EXPECT_EQ(ZkCanCh_start(ch), 0);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(ch->started, 1);
    EXPECT_EQ(ZkCanCh_stop(ch), 0);
    EXPECT_EQ(ZkCanCh_stop(ch), 0);
    EXPECT_EQ(ch->started, 0);
    // A stop that a handler refuses returns 4 and leaves the channel marked as started.
    ZkBusSignal_connect(&ch->signals[ZKCAN_SIG_STOP], this, [](void *, void *) { return 1; });
    ZkCanCh_start(ch);
    EXPECT_EQ(ZkCanCh_stop(ch), 4);
    EXPECT_EQ(ch->started, 1);
    char junk[64] = "not a channel";
    EXPECT_EQ(ZkCanCh_start(junk), 128);
}

TEST_F(LifeTest, UpdateRefusesAChannelWithoutBackEndSilently)
{
    ch->initialized = 0;
    // Update refuses without a message, whereas start returns the same code and does report it.
    EXPECT_EQ(ZkCanCh_update(ch), 129);
    EXPECT_TRUE(msgs().empty());
    EXPECT_EQ(ZkCanCh_start(ch), 129);
    EXPECT_EQ(count_of(129), 1);
}

std::vector<uint32_t> taken;
int32_t fifo_take(void *, void *arg)
{
    taken.push_back(static_cast<ZkSCanMsgItem *>(arg)->id);
    return 0;
}

TEST_F(LifeTest, UpdateMovesNoMoreThanTheFifoHasRoomFor)
{
    taken.clear();
    ZkBusSignal ack{};
    ZkCanMsgTxQueue *q = ZkCanMsgTxQueue_create(&ch->msgServer, &ack, 40);
    for (uint32_t id = 1; id <= 40; ++id) {
        ZkSCanMsgItem it{};
        it.id = id;
        ZkCanMsgTxQueue_write(q, &it);
    }
    ZkBusSignal_connect(&ch->signals[ZKCAN_SIG_TRANSMIT], this, fifo_take);
    ZkCanCh_update(ch);
    EXPECT_TRUE(taken.empty());  // not started
    ZkCanCh_start(ch);
    // Each update may move as many frames as the FIFO size less its reported level. With 8 places
    // and a level of 0 that is 8 frames per call, so 16 of the 40 are gone after two calls.
    ch->inventory.txFifo = 8;
    // The simulated update reports an empty FIFO each time.
    ZkCanCh_update(ch);
    EXPECT_EQ(taken.size(), 8u);
    ZkCanCh_update(ch);
    EXPECT_EQ(taken.size(), 16u);
    // A back end that reports a level of 6 leaves room for 2.
    ZkBusSignal_disconnect(&ch->signals[ZKCAN_SIG_UPDATE], ch);
    ZkCanCh_updateTxFifoLevel(ch, 6);
    ZkCanCh_update(ch);
    EXPECT_EQ(taken.size(), 18u);
    // No back end reports a new level now, so the two frames just moved count on top of the 6 and
    // the FIFO is taken as full.
    ZkCanCh_update(ch);
    EXPECT_EQ(taken.size(), 18u);
    // The queue was created with the address of the local ack, so it has to be gone before the
    // test returns.
    ZkCanMsgSrv_clear(&ch->msgServer);
    ZkCanMsgTxQueue_destroy(q);
}

TEST_F(LifeTest, LostMessagesAddUp)
{
    ZkCanCh_updateLostMessages(ch, 2, 3);
    // The counts are added to the totals, not stored over them: 2 + 1 and 3 + 0 both give 3.
    ZkCanCh_updateLostMessages(ch, 1, 0);
    ZkCanChStatus st{};
    EXPECT_EQ(ZkCanCh_getStatus(ch, &st), 0);
    EXPECT_EQ(st.lostTxCount, 3u);
    EXPECT_EQ(st.lostRxCount, 3u);
}

// The update supervises the frame at the head of the hardware list: on a bus
// that cannot send (state 1, 5 or 6) or outside normal mode its timer starts
// again; in error-active normal mode the head is given up after 13600 bit
// times.
struct supervision_case {
    int32_t state, mode;
    bool dropped;
};

int32_t accept_all(void *, void *) { return 0; }
std::vector<ZkSCanMsgItem> acked;
int32_t on_ack(void *, void *item)
{
    acked.push_back(*static_cast<ZkSCanMsgItem *>(item));
    return 0;
}

TEST_F(LifeTest, UpdateGivesUpTheHeadOnlyOnAnActiveBusInNormalMode)
{
    const supervision_case cases[] = {{2, 1, true}, {1, 1, false}, {5, 1, false},
                                      {6, 1, false}, {2, 2, false}, {3, 1, true}};
    ch->baudRate = 125000;
    // 13600 bit times at 125 kbit/s are 0.1088 s. Each step below advances 0.6 of that, so the
    // head is still within the limit after one step and beyond it after two, at 1.2. Where the
    // timer starts again at every update, it never gets past 0.6.
    const double limit = 13600.0 / 125000.0;
    const auto advance = [](double s) { board::time_advance(uint64_t(s * double(board::time_rate()))); };
    for (const supervision_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " mode " << c.mode);
        acked.clear();
        ZkBusSignal ack{}, transmit{};
        ZkBusSignal_connect(&ack, this, on_ack);
        ZkBusSignal_connect(&transmit, this, accept_all);
        ZkCanMsgTxQueue *q = ZkCanMsgTxQueue_create(&ch->msgServer, &ack, 2);
        ASSERT_NE(q, nullptr);
        ZkSCanMsgItem item{};
        item.id = 0x123;
        item.format = ZKCAN_MSG_FORMAT_STD;
        ASSERT_EQ(ZkCanMsgTxQueue_write(q, &item), 0);
        // The frame is put on the hardware list by hand, because the channel is not started and
        // its update would move nothing.
        ASSERT_EQ(ZkCanMsgSrv_moveFromSwToHwQueue(&ch->msgServer, &transmit), 0);
        ch->busState = c.state;
        ch->busMode = c.mode;
        ZkCanCh_update(ch);  // the head's timer starts (or starts again)
        advance(limit * 0.6);
        ZkCanCh_update(ch);
        EXPECT_TRUE(acked.empty()) << "not before the limit";
        advance(limit * 0.6);
        ZkCanCh_update(ch);
        EXPECT_EQ(acked.size(), c.dropped ? 1u : 0u);
        if (c.dropped) {
            // A frame that is given up still reaches the acknowledge signal, marked by its status,
            // so the sender learns what became of it.
            EXPECT_EQ(acked[0].status, ZKCAN_MSG_STATUS_FLAGGED);
        }
        // In the cases without a drop the frame is still on the hardware list, so the server is
        // emptied before the queue is destroyed and the next case begins with none.
        ZkCanMsgSrv_clear(&ch->msgServer);
        ZkCanMsgTxQueue_destroy(q);
    }
}

}  // namespace
