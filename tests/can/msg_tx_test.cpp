#include <cstring>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "can/zkcanhw.h"
#include "can/zkcanmsg.h"
#include "can/zkmcr.h"
#include "can_fixture.h"
#include "frame/heap.h"
#include "frame/intlock.h"

namespace {

// A back end on a hardware-like channel: the transmit slot takes items (or
// refuses them) and the test reports them back through the dispatch.
struct fake_backend {
    std::vector<ZkSCanMsgItem> taken;
    bool refuse = false;
};
fake_backend backend;

int32_t take(void *, void *arg)
{
    if (backend.refuse)
        return 1;
    backend.taken.push_back(*static_cast<ZkSCanMsgItem *>(arg));
    return 0;
}

std::vector<int32_t> outcomes;
void on_outcome(void *, ZkSCanMsgItem *it) { outcomes.push_back(it->status); }

class MsgTxTest : public CanTest {
protected:
    void SetUp() override
    {
        CanTest::SetUp();
        backend = {};
        outcomes.clear();
        ZkSCanBoard *b = sim_board();
        ch = sim_channel(b);
        // As on a hardware channel: the object's queue is acknowledged, not echoed.
        b->type = 5;
        ZkBusSignal_connect(&ch->signals[ZKCAN_SIG_TRANSMIT], this, take);
        ZkCanCh_start(ch);
    }
    ZkSCanMsg *queue(uint32_t size = 2)
    {
        ZkSCanMsg *q = nullptr;
        EXPECT_EQ(ZkCanMsg_createTxQueue(&q, ch), 0);
        if (size != 2) {
            ZkCanMsg_setQueueSize(q, size);
            EXPECT_EQ(ZkCanMsg_apply(q), 0);
        }
        ZkCanMsg_start(q);
        return q;
    }
    static ZkSCanMsgItem item(uint32_t id, int32_t format = 1, uint32_t length = 8)
    {
        ZkSCanMsgItem it{};
        it.state = 2;
        it.id = id;
        it.format = format;
        it.rtr = 1;
        it.brs = 1;
        it.length = length;
        return it;
    }
    // Frames 0x60 and 0x61 of a queue handed to the controller, then the
    // channel's messages destroyed.
    void two_in_flight_then_messages_destroyed()
    {
        ZkSCanMsg *q = queue(4);
        ZkSCanMsgItem first = item(0x60), second = item(0x61);
        ASSERT_EQ(ZkCanMsg_transmitItem(q, &first), 0);
        ASSERT_EQ(ZkCanMsg_transmitItem(q, &second), 0);
        ASSERT_EQ(backend.taken.size(), 2u);
        ASSERT_EQ(ZkCanMsg_destroy(ch), 0);
    }
    // After two_in_flight_then_messages_destroyed: the next messages' queue,
    // its outcomes recorded, with its frame `id` handed to the controller.
    ZkSCanMsg *next_life_queue(uint32_t id)
    {
        ZkSCanMsg *q = queue(4);
        ZkCanMsg_connectEvent(q, on_outcome, nullptr);
        ZkSCanMsgItem again = item(id);
        EXPECT_EQ(ZkCanMsg_transmitItem(q, &again), 0);
        EXPECT_EQ(backend.taken.size(), 3u);
        return q;
    }
    // After two_in_flight_then_messages_destroyed and the end of the old
    // frames: the next messages' frame `id` is handed over and reported sent
    // on its own acknowledgement.
    ZkSCanMsg *next_life_sends(uint32_t id)
    {
        ZkSCanMsg *q = next_life_queue(id);
        if (backend.taken.size() == 3u)
            ack(backend.taken[2]);
        EXPECT_EQ(outcomes, std::vector<int32_t>{ZKCAN_MSG_STATUS_NEW_DATA});
        return q;
    }
    // The controller reports a frame: sent by this channel, or received.
    void report(const ZkSCanMsgItem &frame, int32_t direction)
    {
        ZkSCanMsgUpdate u{};
        u.kind = ZKCAN_UPDATE_FRAME;
        u.item = frame;
        u.item.direction = direction;
        u.item.status = ZKCAN_MSG_STATUS_NEW_DATA;
        ZkCanMsg_updateRxMsg(ch, &u);
    }
    void ack(const ZkSCanMsgItem &sent) { report(sent, ZKCAN_MSG_DIR_TX); }
    // A started receive monitor of depth 4.
    ZkSCanMsg *monitor()
    {
        ZkSCanMsg *m = nullptr;
        EXPECT_EQ(ZkCanMsg_createRxMonitor(&m, ch), 0);
        EXPECT_EQ(ZkCanMsg_setQueueSize(m, 4), 0);
        EXPECT_EQ(ZkCanMsg_apply(m), 0);
        ZkCanMsg_start(m);
        return m;
    }
    // The next item a receive monitor gives is the frame `id`, unread before.
    static void expect_unread(ZkSCanMsg *m, uint32_t id)
    {
        ZkSCanMsgItem got{};
        EXPECT_EQ(ZkCanMsg_readRxItem(m, &got), 0);
        EXPECT_EQ(got.status, ZKCAN_MSG_STATUS_NEW_DATA) << "an unread frame lost";
        EXPECT_EQ(got.id, id);
    }
    ZkSCanCh *ch = nullptr;
};

TEST_F(MsgTxTest, SetterCheckOrder)
{
    ZkSCanMsg *tx, *rx, *q;
    ZkCanMsg_createTx(&tx, ch, 0x10, 1);
    ZkCanMsg_createRx(&rx, ch, 0x10, 1);
    ZkCanMsg_createTxQueue(&q, ch);
    ZkSCanMsg *fd;
    ZkCanMsg_createTx(&fd, ch, 0x11, 4);
    const struct {
        const char *what;
        std::function<int32_t()> call;
        int32_t code;
    } cases[] = {
        {"DLC 70 on a receive object: range first", [&] { return ZkCanMsg_setDlc(rx, 70); }, 35},
        {"DLC 5 on a receive object", [&] { return ZkCanMsg_setDlc(rx, 5); }, 32},
        {"DLC 9 on format 1", [&] { return ZkCanMsg_setDlc(tx, 9); }, 35},
        {"DLC 64 on format 4", [&] { return ZkCanMsg_setDlc(fd, 64); }, 0},
        {"data null", [&] { return ZkCanMsg_setData(tx, nullptr); }, 1},
        {"RTR 3", [&] { return ZkCanMsg_setRtr(tx, 3); }, 42},
        {"RTR on a queue", [&] { return ZkCanMsg_setRtr(q, 1); }, 32},
        {"BRS on format 1", [&] { return ZkCanMsg_setBrs(tx, 2); }, 33},
        {"BRS 3 on format 4", [&] { return ZkCanMsg_setBrs(fd, 3); }, 69},
        {"BRS 2 on format 4", [&] { return ZkCanMsg_setBrs(fd, 2); }, 0},
        {"queue size on a transmit object", [&] { return ZkCanMsg_setQueueSize(tx, 5); }, 32},
        {"queue size in force", [&] { return ZkCanMsg_setQueueSize(q, 2); }, 0},
        {"queue size 0", [&] { return ZkCanMsg_setQueueSize(q, 0); }, 36},
        {"queue size 65536", [&] { return ZkCanMsg_setQueueSize(q, 65536); }, 36},
        {"retry count", [&] { return ZkCanMsg_setTxRetryCount(q, 3); }, 112},
        {"monitor level", [&] { return ZkCanMsg_getRxMonitorLevel(nullptr, nullptr); }, 112},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.call(), c.code) << c.what;
    EXPECT_EQ(q->changed[ZKCAN_PEND_QUEUE_SIZE], 0);
    ch->inventory.rtr = 0;
    EXPECT_EQ(ZkCanMsg_setRtr(tx, 2), 113);
    EXPECT_EQ(tx->changed[ZKCAN_PEND_RTR], 0);
    ZkCanMsg_setTxRetryCount(tx, 1);
    EXPECT_EQ(count_of(112), 1);  // once per run, whatever the object
}

TEST_F(MsgTxTest, ApplyOfATransmitObjectTakesEveryPendingValue)
{
    ZkSCanMsg *tx;
    ZkCanMsg_createTx(&tx, ch, 0x10, 4);
    uint8_t data[64];
    for (int i = 0; i < 64; ++i)
        data[i] = uint8_t(100 + i);
    ZkCanMsg_setDlc(tx, 12);
    ZkCanMsg_setData(tx, data);
    ZkCanMsg_setBrs(tx, 2);
    ZkCanMsg_setTxTime(tx, 1.5);
    EXPECT_EQ(tx->item.length, 0u);  // nothing in force before apply
    EXPECT_EQ(ZkCanMsg_apply(tx), 0);
    EXPECT_EQ(tx->item.length, 12u);
    EXPECT_EQ(tx->item.data[63], 163);
    EXPECT_EQ(tx->item.brs, 2);
    EXPECT_EQ(tx->txTime, 1.5);
}

TEST_F(MsgTxTest, QueueResizeWaitsForTheItemInFlight)
{
    ZkSCanMsg *q = queue();
    ZkSCanMsgItem it = item(0x20);
    EXPECT_EQ(ZkCanMsg_transmitItem(q, &it), 0);
    ASSERT_EQ(backend.taken.size(), 1u);
    EXPECT_EQ(ZkCanMsg_setQueueSize(q, 40), 0);
    EXPECT_EQ(ZkCanMsg_apply(q), 40);
    expect_unlocked();
    EXPECT_EQ(q->queueSize, 2);
    EXPECT_EQ(q->changed[ZKCAN_PEND_QUEUE_SIZE], 1);
    ack(backend.taken[0]);
    EXPECT_EQ(ZkCanMsg_apply(q), 0);
    EXPECT_EQ(q->queueSize, 40);
    EXPECT_EQ(ZkCanMsgTxQueue_freeCount(q->txQueue), 40);
}

TEST_F(MsgTxTest, CheckParameterTable)
{
    ZkSCanMsg *q = queue();
    ch->fdMode = 2;
    const struct {
        ZkSCanMsgItem it;
        int32_t code;
    } cases[] = {
        {item(0x10, 3), 33},         {item(0x800, 1), 34}, {[] { auto i = item(0x10); i.rtr = 0; return i; }(), 42},
        {[] { auto i = item(0x10, 4); i.rtr = 2; return i; }(), 42},
        {item(0x10, 1, 9), 35},      {item(0x10, 4, 64), 0}, {item(0x10, 4, 65), 35},
        {item(0x10, 1, 0xFFFFFFFF), 35},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZkCanMsg_CheckParameter(q, &c.it, "test"), c.code) << c.it.id << " " << c.it.format;
    ch->fdMode = 1;
    ZkSCanMsgItem fd = item(0x10, 4);
    EXPECT_EQ(ZkCanMsg_CheckParameter(q, &fd, "test"), 44);
}

TEST_F(MsgTxTest, TransmitItemRefusals)
{
    ZkSCanMsg *q = queue();
    ZkSCanMsgItem fd = item(0x10, 4);
    EXPECT_EQ(ZkCanMsg_transmitItem(q, &fd), 44);  // FD mode 1
    ch->fdMode = 2;
    fd.brs = 3;
    EXPECT_EQ(ZkCanMsg_transmitItem(q, &fd), 69);
    ZkSCanMsgItem rtr = item(0x10);
    rtr.rtr = 2;
    ch->inventory.rtr = 0;
    EXPECT_EQ(ZkCanMsg_transmitItem(q, &rtr), 113);
    ZkSCanMsgItem idle = item(0x10);
    idle.state = 1;
    EXPECT_EQ(ZkCanMsg_transmitItem(q, &idle), 0);
    EXPECT_TRUE(backend.taken.empty());
    ZkCanCh_stop(ch);
    ZkSCanMsgItem ok = item(0x10);
    EXPECT_EQ(ZkCanMsg_transmitItem(q, &ok), 131);
    ZkCanMsg_stop(q);
    EXPECT_EQ(ZkCanMsg_transmitItem(q, &ok), 0);
}

TEST_F(MsgTxTest, FullFifoWaitsForTheUpdate)
{
    ZkSCanMsg *q = queue(8);
    ch->hwTxFifoLevel = ch->inventory.txFifo;  // full
    ZkSCanMsgItem it = item(0x30);
    EXPECT_EQ(ZkCanMsg_transmitItem(q, &it), 0);
    EXPECT_TRUE(backend.taken.empty());
    ZkCanCh_update(ch);  // the simulated update reports an empty FIFO
    EXPECT_EQ(backend.taken.size(), 1u);
}

TEST_F(MsgTxTest, RefusedHandOverStaysQueuedAndIsNoLoss)
{
    ZkSCanMsg *q = queue();
    backend.refuse = true;
    ZkSCanMsgItem it = item(0x31);
    EXPECT_EQ(ZkCanMsg_transmitItem(q, &it), 0);
    EXPECT_EQ(ch->lostTxCount, 0u);
    backend.refuse = false;
    ZkCanCh_update(ch);
    ASSERT_EQ(backend.taken.size(), 1u);
    EXPECT_EQ(backend.taken[0].id, 0x31u);
}

TEST_F(MsgTxTest, FullQueueAnswers38AndCountsOneLoss)
{
    ZkSCanMsg *q = queue();
    ZkSCanMsgItem it = item(0x40);
    EXPECT_EQ(ZkCanMsg_transmitItem(q, &it), 0);
    EXPECT_EQ(ZkCanMsg_transmitItem(q, &it), 0);
    EXPECT_EQ(ZkCanMsg_transmitItem(q, &it), 38);
    EXPECT_EQ(ch->lostTxCount, 1u);
    uint32_t n = 0;
    EXPECT_EQ(ZkCanMsg_getTxQueueCount(q, &n), 0);
    EXPECT_EQ(n, 2u);
}

// A refused item is left as the caller had it: the next one to read it
// must not see this queue as its owner or a timeout it never had.
TEST_F(MsgTxTest, FullQueueLeavesTheRefusedItemAsItWas)
{
    ZkSCanMsg *q = queue();
    ZkSCanMsgItem it = item(0x41);
    ASSERT_EQ(ZkCanMsg_transmitItem(q, &it), 0);
    ASSERT_EQ(ZkCanMsg_transmitItem(q, &it), 0);
    q->txTimeoutEnabled = 1;
    ZkSCanMsgItem refused = item(0x42);
    refused.status = 7;
    refused.owner = nullptr;
    int32_t r;
    {
        zk_int_guard lock;
        r = ZkCanMsg_transmitQueueItem(q, &refused);
    }
    EXPECT_EQ(r, 38);
    EXPECT_EQ(refused.status, 7);
    EXPECT_EQ(refused.owner, nullptr);
}

TEST_F(MsgTxTest, PreTransmitCallbackVetoes)
{
    ZkSCanMsg *tx;
    ZkCanMsg_createTx(&tx, ch, 0x50, 1);
    ZkCanMsg_start(tx);
    static int mode;
    ZkCanCh_connectEvent2(ch, 2, [](void *, ZkSCanMsgItem *it) -> int32_t {
        if (mode == 1)
            return 1;
        if (mode == 2)
            it->state = 1;
        return 0;
    }, nullptr);
    mode = 1;
    EXPECT_EQ(ZkCanMsg_transmit(tx), 0);
    mode = 2;
    EXPECT_EQ(ZkCanMsg_transmit(tx), 0);
    EXPECT_EQ(tx->item.state, 2);  // the run state reads 2 again
    EXPECT_TRUE(backend.taken.empty());
    mode = 0;
    EXPECT_EQ(ZkCanMsg_transmit(tx), 0);
    EXPECT_EQ(backend.taken.size(), 1u);
}

// A careless pre-transmit callback sends the object again and again until
// its queue refuses: every refused call, nested or the one that ran the
// callback, answers 38, counts one loss and leaves the object's item as it
// was; the queue holds what the nested calls put in it.
TEST_F(MsgTxTest, APreTransmitCallbackFillingTheQueueLeavesTheRefusedAsTheyWere)
{
    ZkSCanMsg *tx;
    ASSERT_EQ(ZkCanMsg_createTx(&tx, ch, 0x50, 1), 0);
    ZkCanMsg_start(tx);
    tx->txTimeoutEnabled = 1;
    tx->item.status = 7;
    backend.refuse = true;
    static ZkSCanMsg *sent;
    static std::vector<int32_t> nested;
    sent = tx;
    nested.clear();
    ZkCanCh_connectEvent2(ch, 2, [](void *, ZkSCanMsgItem *) -> int32_t {
        static bool inside;
        if (inside)
            return 0;
        inside = true;
        int32_t r = 0;
        while (r == 0 && nested.size() < 64) {
            sent->item.status = 7;
            r = ZkCanMsg_transmit(sent);
            nested.push_back(r);
        }
        sent->item.status = 7;
        inside = false;
        return 0;
    }, nullptr);
    const uint32_t lost = ch->lostTxCount;
    EXPECT_EQ(ZkCanMsg_transmit(tx), 38);
    EXPECT_EQ(tx->item.status, 7);
    EXPECT_EQ(tx->item.owner, tx);
    ASSERT_FALSE(nested.empty());
    EXPECT_EQ(nested.back(), 38);
    EXPECT_EQ(ch->lostTxCount, lost + 2u);
    EXPECT_EQ(tx->txQueue->count, int32_t(nested.size() - 1));
    ZkCanCh_connectEvent2(ch, 2, nullptr, nullptr);
}

TEST_F(MsgTxTest, AcknowledgementReachesTheMonitorAndTheCallback)
{
    ZkSCanMsg *q = queue(4);
    ZkCanMsg_connectEvent(q, on_outcome, nullptr);
    ZkSCanMsgItem caller = item(0x60);
    caller.status = 77;
    EXPECT_EQ(ZkCanMsg_transmitItem(q, &caller), 0);
    EXPECT_EQ(caller.status, 77);  // the caller's item is never changed
    EXPECT_EQ(caller.owner, nullptr);
    EXPECT_EQ(ch->txMovedSinceLevel, 1u);
    ack(backend.taken[0]);
    EXPECT_EQ(outcomes, std::vector<int32_t>{ZKCAN_MSG_STATUS_NEW_DATA});
    EXPECT_EQ(ch->txMovedSinceLevel, 0u);
    ZkSCanMsgItem out{};
    EXPECT_EQ(ZkCanMsg_readTxItem(q, &out), 0);
    EXPECT_EQ(out.status, ZKCAN_MSG_STATUS_NEW_DATA);
    EXPECT_EQ(out.id, 0x60u);
    EXPECT_EQ(out.count, 1);
    EXPECT_EQ(ZkCanMsg_readTxItem(q, &out), 0);
    EXPECT_EQ(out.status, ZKCAN_MSG_STATUS_NO_DATA);
    EXPECT_EQ(out.time, 0.0);
}

TEST_F(MsgTxTest, TransmitMonitorOverrunReports3)
{
    ZkSCanMsg *q = queue(2);  // a ring of 3 entries
    for (int i = 0; i < 4; ++i) {
        ZkSCanMsgItem it = item(0x70 + i);
        ZkCanMsg_transmitItem(q, &it);
        ack(backend.taken.back());
    }
    ZkSCanMsgItem out{};
    ZkCanMsg_readTxItem(q, &out);
    EXPECT_EQ(out.status, ZKCAN_MSG_STATUS_DATA_LOST);
}

TEST_F(MsgTxTest, ReadsChangeStatusFromNewToNoData)
{
    ZkSCanMsg *rx;
    ZkCanMsg_createRx(&rx, ch, 0x5, 1);
    ZkCanMsg_start(rx);
    ZkSCanMsgUpdate u{};
    u.kind = 2;
    u.item = item(0x5);
    u.item.status = 2;
    u.item.direction = 2;
    ZkCanMsg_updateRxMsg(ch, &u);
    ZkSCanMsgItem a{}, b{};
    ZkCanMsg_readRxItem(rx, &a);
    ZkCanMsg_readRxItem(rx, &b);
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.id, 0x5u);
}

TEST_F(MsgTxTest, EnableTxTimeoutOnTheCanFdModuleIsRefused)
{
    ZkSCanMsg *q = queue();
    EXPECT_EQ(ZkCanMsg_enableTxTimeout(q), 0);
    ZkSCanMsgItem it = item(0x9);
    ZkCanMsg_transmitItem(q, &it);
    EXPECT_EQ(backend.taken[0].status, ZKCAN_MSG_STATUS_TX_TIMEOUT);
    ch->board->type = ZKCAN_BOARD_CANFD;
    EXPECT_EQ(ZkCanMsg_enableTxTimeout(q), 112);
}

TEST_F(MsgTxTest, FailedRingRecreationLeavesNoDanglingHandle)
{
    ZkSCanMsg *q = queue();
    // As after a failed re-creation: the object has no transmit monitor.
    zkmcr_destroy(q->txMonitorRing);
    q->hasTxMonitorRing = 0;
    ZkSCanMsgItem it = item(0x9);
    ZkCanMsg_transmitItem(q, &it);
    ack(backend.taken[0]);
    ZkSCanMsgItem out{};
    EXPECT_EQ(ZkCanMsg_readTxItem(q, &out), 0);
    EXPECT_EQ(out.status, ZKCAN_MSG_STATUS_NO_DATA);
}

// The whole software transmit road on a simulated channel with a back end of
// its own: create, apply, transmit, the back end takes the frame, the frame
// comes back as an own transmission, the outcome is read.
TEST_F(MsgTxTest, SoftwareTransmitRoadEndToEnd)
{
    ZkSCanMsg *tx;
    ASSERT_EQ(ZkCanMsg_createTx(&tx, ch, 0x123, 1), 0);
    uint8_t data[64] = {0xDE, 0xAD};
    ZkCanMsg_setDlc(tx, 2);
    ZkCanMsg_setData(tx, data);
    ASSERT_EQ(ZkCanMsg_apply(tx), 0);
    ZkCanMsg_start(tx);
    ASSERT_EQ(ZkCanMsg_transmit(tx), 0);
    ASSERT_EQ(backend.taken.size(), 1u);
    EXPECT_EQ(backend.taken[0].data[1], 0xAD);
    EXPECT_EQ(backend.taken[0].owner, tx);
    ZkSCanMsg *mon;
    ZkCanMsg_createRxMonitor(&mon, ch);
    ZkCanMsg_start(mon);
    ack(backend.taken[0]);
    ZkSCanMsgItem out{};
    ZkCanMsg_readTxItem(tx, &out);
    EXPECT_EQ(out.status, ZKCAN_MSG_STATUS_NEW_DATA);
    EXPECT_EQ(out.id, 0x123u);
    ZkSCanMsgItem seen{};
    ZkCanMsg_readRxItem(mon, &seen);
    EXPECT_EQ(seen.id, 0x123u);
    EXPECT_EQ(seen.direction, ZKCAN_MSG_DIR_TX);
}

// A simulated board has no hardware to queue for: a valid transmission
// answers 0 and queues nothing, an invalid one its check's code; the frames
// that reach the channel's transmit signal come back as echoes to the monitors.
using SimulatedTxTest = CanTest;

TEST_F(SimulatedTxTest, TransmitQueuesNothingAndTheSignalEchoes)
{
    ZkSCanCh *ch = sim_channel(sim_board());
    ASSERT_EQ(ZkCanCh_start(ch), 0);
    ZkSCanMsg *tx = nullptr, *q = nullptr, *mon = nullptr;
    ASSERT_EQ(ZkCanMsg_createTx(&tx, ch, 0x123, ZKCAN_MSG_FORMAT_STD), 0);
    ASSERT_EQ(ZkCanMsg_createTxQueue(&q, ch), 0);
    ASSERT_EQ(ZkCanMsg_createRxMonitor(&mon, ch), 0);
    ASSERT_EQ(ZkCanMsg_setQueueSize(mon, 8), 0);
    ASSERT_EQ(ZkCanMsg_apply(mon), 0);
    for (ZkSCanMsg *m : {tx, q, mon})
        ASSERT_EQ(ZkCanMsg_start(m), 0);
    EXPECT_EQ(ZkCanMsg_transmit(tx), 0);
    ZkSCanMsgItem it{};
    it.state = 2;
    it.id = 0x456;
    it.format = ZKCAN_MSG_FORMAT_STD;
    it.rtr = ZKCAN_MSG_RTR_DISABLED;
    it.length = 2;
    EXPECT_EQ(ZkCanMsg_transmitItem(q, &it), 0);
    EXPECT_EQ(ZkLinkedList_length(&ch->msgServer.pending), 0) << "nothing queued";
    EXPECT_EQ(ZkCanMsgTxQueue_getCount(q->txQueue), 0);
    it.id = 0x800;  // beyond 11 bits
    EXPECT_NE(ZkCanMsg_transmitItem(q, &it), 0);
    // One firing of the transmit signal: one echo per transmit object.
    it.id = 0x456;
    it.data[0] = 0xAB;
    EXPECT_EQ(ZkBusSignal_call(&ch->signals[ZKCAN_SIG_TRANSMIT], &it), 0);
    ZkSCanMsgItem got{};
    int echoes = 0;
    while (ZkCanMsg_readRxItem(mon, &got) == 0 && got.status != ZKCAN_MSG_STATUS_NO_DATA) {
        ++echoes;
        EXPECT_EQ(got.id, 0x456u);
        EXPECT_EQ(got.data[0], 0xAB);
    }
    EXPECT_EQ(echoes, 2);
}

}  // namespace

namespace {

// A user's transmit event callback that destroys the channel's messages (the
// freed memory taken over at once): the acknowledgement reaches nothing more.
TEST_F(MsgTxTest, AnAcknowledgementCallbackThatDestroysTheMessagesEndsTheDispatch)
{
    static ZkSCanCh *owner;
    static int calls;
    owner = ch;
    calls = 0;
    ZkSCanMsg *q = queue(4);
    ZkCanMsg_connectEvent(q, [](void *, ZkSCanMsgItem *) {
        ++calls;
        ZkCanMsg_destroy(owner);
        for (int i = 0; i < 64; ++i)
            std::memset(hblib_malloc(sizeof(ZkSCanMsg)), 0x7F, sizeof(ZkSCanMsg));
    }, nullptr);
    ZkSCanMsgItem first = item(0x60), second = item(0x61);
    ASSERT_EQ(ZkCanMsg_transmitItem(q, &first), 0);
    ASSERT_EQ(ZkCanMsg_transmitItem(q, &second), 0);
    ASSERT_EQ(backend.taken.size(), 2u);
    ack(backend.taken[1]);  // overtakes the first: both are reported
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ch->messages, nullptr);
    // the acknowledged frame, kept when its queue went, has had its acknowledgement
    EXPECT_EQ(ZkLinkedList_length(&ch->msgServer.gone1), 0);
}

}  // namespace

namespace {

// The channel's messages destroyed while frames of a queue are in flight:
// the message server keeps none of the freed queue's nodes, and the frames'
// late acknowledgements match nothing (they read the freed queue before).
TEST_F(MsgTxTest, FramesInFlightWhenTheMessagesGoAreForgotten)
{
    ASSERT_NO_FATAL_FAILURE(two_in_flight_then_messages_destroyed());
    EXPECT_EQ(ZkLinkedList_length(&ch->msgServer.pending), 0);
    EXPECT_EQ(ZkLinkedList_length(&ch->msgServer.hw1), 0);
    EXPECT_EQ(ZkLinkedList_length(&ch->msgServer.hw2), 0);
    for (int i = 0; i < 64; ++i)
        std::memset(hblib_malloc(sizeof(ZkSCanMsg)), 0x7F, sizeof(ZkSCanMsg));
    ack(backend.taken[1]);
    ack(backend.taken[0]);
    EXPECT_EQ(ch->messages, nullptr);
}

// A user's pre-transmit callback that destroys the channel's messages, the
// object being sent included (the freed memory taken over at once): the send
// reaches nothing of them afterwards, and the next send is refused.
TEST_F(MsgTxTest, APreTransmitCallbackThatDestroysTheMessagesSendsNothing)
{
    static ZkSCanCh *owner;
    owner = ch;
    ZkSCanMsg *tx;
    ZkCanMsg_createTx(&tx, ch, 0x50, 1);
    ZkCanMsg_start(tx);
    ZkSCanMsg *q = queue(4);
    ZkCanCh_connectEvent2(ch, 2, [](void *, ZkSCanMsgItem *) -> int32_t {
        ZkCanMsg_destroy(owner);
        for (int i = 0; i < 64; ++i)
            std::memset(hblib_malloc(sizeof(ZkSCanMsg)), 0x7F, sizeof(ZkSCanMsg));
        return 0;
    }, nullptr);
    EXPECT_NE(ZkCanMsg_transmit(tx), 0);
    EXPECT_TRUE(backend.taken.empty());
    ZkSCanMsgItem it = item(0x61);
    EXPECT_NE(ZkCanMsg_transmitItem(q, &it), 0);
    EXPECT_TRUE(backend.taken.empty());
    EXPECT_EQ(ch->lostTxCount, 0u);
}

}  // namespace

namespace {

// A queue resize the heap cannot give the nodes for: the apply fails, and
// the queue still takes as many frames as its size says (it took none).
TEST_F(MsgTxTest, AFailedQueueResizeKeepsTheOldSize)
{
    for (unsigned n = 1; n <= 3; ++n) {
        backend.taken.clear();
        ZkSCanMsg *q = queue(4);
        ASSERT_EQ(ZkCanMsg_setQueueSize(q, 8), 0);
        heap_fail_nth_alloc(n);
        EXPECT_EQ(ZkCanMsg_apply(q), 3) << n;
        heap_fail_nth_alloc(0);
        expect_unlocked();
        EXPECT_EQ(q->queueSize, 4);
        EXPECT_EQ(q->changed[ZKCAN_PEND_QUEUE_SIZE], 1);
        EXPECT_EQ(ZkCanMsgTxQueue_freeCount(q->txQueue), 4) << n;
        for (uint32_t k = 0; k < 4; ++k) {
            ZkSCanMsgItem it = item(0x100 * n + k);
            EXPECT_EQ(ZkCanMsg_transmitItem(q, &it), 0) << n << " " << k;
        }
        EXPECT_EQ(backend.taken.size(), 4u);
        for (const ZkSCanMsgItem &sent : std::vector<ZkSCanMsgItem>(backend.taken))
            ack(sent);
        EXPECT_EQ(ZkCanMsg_apply(q), 0);
        EXPECT_EQ(q->queueSize, 8);
    }
}

}  // namespace

namespace {

// The channel's messages destroyed while a frame is in the controller: the
// controller still sends it, and its acknowledgement must not be taken for
// a new object's frame of the same identifier (which is still waiting),
// nor report a new frame sent before it as lost.
TEST_F(MsgTxTest, ALateAcknowledgementOfAFrameWhoseMessagesWentReachesNoNewFrame)
{
    ASSERT_NO_FATAL_FAILURE(two_in_flight_then_messages_destroyed());
    ZkSCanMsg *q = next_life_queue(0x61);
    ASSERT_EQ(backend.taken.size(), 3u);
    const uint32_t lost = ch->lostTxCount;
    ack(backend.taken[0]);  // the old frames, sent after all
    ack(backend.taken[1]);
    EXPECT_TRUE(outcomes.empty());
    EXPECT_EQ(ch->lostTxCount, lost);
    uint32_t count = 0;
    EXPECT_EQ(ZkCanMsg_getTxQueueCount(q, &count), 0);
    EXPECT_EQ(count, 1u);  // still in flight
    ack(backend.taken[2]);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], ZKCAN_MSG_STATUS_NEW_DATA);
    EXPECT_EQ(ZkCanMsg_getTxQueueCount(q, &count), 0);
    EXPECT_EQ(count, 0u);
}

}  // namespace

namespace {

// Many lives of a channel's messages with frames in the controller, some
// acknowledged late, the rest there when the messages or the channel go: the
// heap grows by no more than the same lives without frames (the ring table
// keeps a record per transmit monitor for good).
TEST_F(MsgTxTest, FramesKeptForLateAcknowledgementsLeaveTheHeapFlat)
{
    ZkSCanBoard *board = ch->board;
    ZkCanCh_destroy(&ch);
    auto lives = [&](bool frames) {
        const uint32_t before = dlmalloc_bytes_in_use();
        for (int life = 0; life < 3; ++life) {
            board->type = ZKCAN_BOARD_SIM;
            ch = sim_channel(board);
            board->type = 5;
            ZkBusSignal_connect(&ch->signals[ZKCAN_SIG_TRANSMIT], this, take);
            ZkCanCh_start(ch);
            for (int round = 0; round < 30; ++round) {
                backend.taken.clear();
                ZkSCanMsg *q = queue(4);
                ZkSCanMsgItem a = item(0x60), b = item(0x61 + round % 3, round % 2 ? 2 : 1);
                if (frames) {
                    EXPECT_EQ(ZkCanMsg_transmitItem(q, &a), 0);
                    EXPECT_EQ(ZkCanMsg_transmitItem(q, &b), 0);
                }
                ch->txMovedSinceLevel = 0;
                EXPECT_EQ(ZkCanMsg_destroy(ch), 0);
                if (frames && round % 3 == 0)
                    ack(backend.taken[1]);
                else if (frames && round % 3 == 1)
                    ack(backend.taken[0]);
            }
            ZkCanCh_destroy(&ch);
        }
        return dlmalloc_bytes_in_use() - before;
    };
    lives(false);  // what stays for good is in place
    const uint32_t without = lives(false);
    EXPECT_EQ(lives(true), without);
}

}  // namespace

namespace {

// Every object's count at the largest int32: the next frame, read or
// outcome wraps it round (no overflow of a signed number), and it counts on.
TEST_F(MsgTxTest, CountsAtTheirLimitWrapRound)
{
    ZkSCanMsg *rx, *mon, *data;
    ASSERT_EQ(ZkCanMsg_createRx(&rx, ch, 0x5, 1), 0);
    ASSERT_EQ(ZkCanMsg_createRxMonitor(&mon, ch), 0);
    ASSERT_EQ(ZkCanMsg_createDataMonitor(&data, ch, 4), 0);
    ZkSCanMsg *q = queue(4);
    ZkCanMsg_connectEvent(q, on_outcome, nullptr);
    for (ZkSCanMsg *m : {rx, mon, data, q}) {
        ZkCanMsg_start(m);
        m->item.count = INT32_MAX;
    }
    ZkSCanMsgItem sent = item(0x70);
    ASSERT_EQ(ZkCanMsg_transmitItem(q, &sent), 0);
    ack(backend.taken[0]);
    report(item(0x5), ZKCAN_MSG_DIR_RX);
    EXPECT_EQ(rx->item.count, INT32_MIN);
    ZkSCanMsgItem got{};
    EXPECT_EQ(ZkCanMsg_readRxItem(mon, &got), 0);
    EXPECT_EQ(got.count, INT32_MIN);
    ZkSCanMsgUpdate record{};
    EXPECT_EQ(ZkCanMsg_readDataMonitorItem(data, sizeof record, &record), 0);
    EXPECT_EQ(data->item.count, INT32_MIN);
    EXPECT_EQ(ZkCanMsg_readTxItem(q, &got), 0);
    EXPECT_EQ(got.count, INT32_MIN);
    report(item(0x5), ZKCAN_MSG_DIR_RX);
    EXPECT_EQ(rx->item.count, INT32_MIN + 1);
}

}  // namespace

namespace {

// A queue size the apply cannot bring into force (the heap refuses from some
// allocation on, for good): the queue keeps the size it had, whether the new
// size was larger or smaller, and takes exactly as many frames as before.
TEST_F(MsgTxTest, AQueueResizeTheHeapCannotEndKeepsTheQueueAsItWas)
{
    const struct {
        int32_t from, to;
    } cases[] = {{8, 4}, {4, 8}, {8, 1}, {1, 3}};
    for (const auto &c : cases) {
        bool applied = false;
        for (unsigned n = 1; n <= 16 && !applied; ++n) {
            SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << ", failing from allocation " << n);
            ZkSCanMsg *q = queue(uint32_t(c.from));
            ASSERT_EQ(ZkCanMsg_setQueueSize(q, uint32_t(c.to)), 0);
            heap_fail_nth_alloc(n, true);
            const int32_t r = ZkCanMsg_apply(q);
            heap_fail_nth_alloc(0);
            expect_unlocked();
            applied = r == 0;
            const int32_t size = applied ? c.to : c.from;
            if (!applied) {
                EXPECT_EQ(r, 3);
                EXPECT_EQ(q->queueSize, c.from);
                EXPECT_EQ(q->changed[ZKCAN_PEND_QUEUE_SIZE], 1);
            }
            EXPECT_EQ(q->txQueue->capacity, size);
            EXPECT_EQ(ZkCanMsgTxQueue_freeCount(q->txQueue), size);
            for (int32_t k = 0; k < size; ++k) {
                ZkSCanMsgItem it = item(0x100 + uint32_t(k));
                EXPECT_EQ(ZkCanMsg_transmitItem(q, &it), 0) << k;
            }
            ZkSCanMsgItem extra = item(0x200);
            EXPECT_EQ(ZkCanMsg_transmitItem(q, &extra), 38);
            ZkCanMsgSrv_clear(&ch->msgServer);
            ch->txMovedSinceLevel = 0;
            backend.taken.clear();
        }
        EXPECT_TRUE(applied) << c.from << " -> " << c.to;
    }
}

}  // namespace

namespace {

// The controller sends the frames of messages that went, and acknowledges
// them while the channel has no messages (between a destroy and the next
// create, as in a model restart): those acknowledgements still end the old
// frames, so the next life's frame of the same identifier is reported sent
// on its own acknowledgement.
TEST_F(MsgTxTest, AcknowledgementsWhileNoMessagesExistEndTheOldFrames)
{
    ASSERT_NO_FATAL_FAILURE(two_in_flight_then_messages_destroyed());
    ack(backend.taken[0]);
    ack(backend.taken[1]);
    EXPECT_TRUE(ZkLinkedList_isEmpty(&ch->msgServer.gone1));
    ZkSCanMsg *q = next_life_sends(0x61);
    uint32_t count = 0;
    EXPECT_EQ(ZkCanMsg_getTxQueueCount(q, &count), 0);
    EXPECT_EQ(count, 0u);
}

// Thousands of lives of a channel's messages, each destroyed with frames in
// the controller whose acknowledgements come late (after the destroy) or
// never: every old frame ends, and no late acknowledgement reaches anybody.
// (The heap still grows by the table entry of each life's monitor ring:
// ring indices are never given out twice.)
TEST_F(MsgTxTest, ManyLivesOfMessagesWithFramesInFlightKeepNoFrame)
{
    for (int life = 0; life < 1000; ++life) {
        outcomes.clear();
        backend.taken.clear();
        ZkSCanMsg *q = queue(4);
        ZkCanMsg_connectEvent(q, on_outcome, nullptr);
        for (uint32_t k = 0; k < 3; ++k) {
            ZkSCanMsgItem it = item(0x60 + k);
            ASSERT_EQ(ZkCanMsg_transmitItem(q, &it), 0);
        }
        ASSERT_EQ(backend.taken.size(), 3u);
        ASSERT_EQ(ZkCanMsg_destroy(ch), 0);
        if (life % 4 != 3)  // the controller sends them after all
            for (const ZkSCanMsgItem &sent : backend.taken)
                ack(sent);
        else  // never acknowledged: they time out
            for (int scan = 0; scan < 8; ++scan) {
                board::time_advance(uint64_t(0.02 * double(board::time_rate())));
                zk_int_guard lock;
                ZkCanMsgSrv_scanForHwTimeout(&ch->msgServer, 1, 0.01);
            }
        ch->txMovedSinceLevel = 0;  // the controller's FIFO is empty again
        ASSERT_TRUE(outcomes.empty()) << life;
        ASSERT_TRUE(ZkLinkedList_isEmpty(&ch->msgServer.gone1)) << life;
    }
}

}  // namespace

namespace {

// The frames of messages that went end in the controller (acknowledged late
// or timed out) on a channel whose back end reports no transmit FIFO level
// between (the classic back end reports one only at the start): the room of
// the controller's FIFO comes back with them, so after many lives a new
// frame is still handed to the controller at once.
TEST_F(MsgTxTest, FramesOfMessagesThatWentGiveTheControllersRoomBack)
{
    // The channel's update reaches a back end that reports no FIFO level.
    ZkBusSignal_disconnect(&ch->signals[ZKCAN_SIG_UPDATE], ch);
    ZkBusSignal_connect(&ch->signals[ZKCAN_SIG_UPDATE], ch, [](void *, void *) -> int32_t { return 0; });
    ch->busMode = 1;  // normal, error active: the updates scan for time-outs
    ZkCanCh_updateBusState(ch, 2);
    ch->msgServer.twoHwQueues = 1;  // as on the classic back end: extended frames in a list of their own
    std::vector<ZkSCanMsgItem> late;  // acknowledged once the next messages exist
    for (int life = 0; life < 60; ++life) {
        SCOPED_TRACE(testing::Message() << "life " << life);
        backend.taken.clear();
        ZkSCanMsg *q = queue(4);
        for (const ZkSCanMsgItem &sent : late)
            ack(sent);
        late.clear();
        EXPECT_EQ(ch->txMovedSinceLevel, 0u);
        ZkSCanMsgItem a = item(0x60), b = item(0x61, ZKCAN_MSG_FORMAT_EXT);
        ASSERT_EQ(ZkCanMsg_transmitItem(q, &a), 0);
        ASSERT_EQ(ZkCanMsg_transmitItem(q, &b), 0);
        ASSERT_EQ(backend.taken.size(), 2u) << "the controller took no new frame";
        ASSERT_EQ(ZkCanMsg_destroy(ch), 0);
        if (life % 3 == 0) {  // sent after all, while no messages exist
            ack(backend.taken[0]);
            ack(backend.taken[1]);
        } else if (life % 3 == 1) {  // never sent: both time out in the channel's updates
            for (int update = 0; update < 8; ++update) {
                board::time_advance(uint64_t(0.05 * double(board::time_rate())));
                ASSERT_EQ(ZkCanCh_update(ch), 0);
            }
        } else {
            late = backend.taken;
            continue;
        }
        ASSERT_TRUE(ZkLinkedList_isEmpty(&ch->msgServer.gone1));
        ASSERT_TRUE(ZkLinkedList_isEmpty(&ch->msgServer.gone2));
        EXPECT_EQ(ch->txMovedSinceLevel, 0u);
    }
}

}  // namespace

namespace {

// A queue size apply the heap refuses at one allocation, at each in turn,
// for a grow and a shrink, up to the largest size: the apply answers 3 and
// the object is as it was, to the outcomes still unread in its transmit
// monitor and the heap in use; the same apply then goes through.
TEST_F(MsgTxTest, AQueueApplyRefusedAtAnyAllocationChangesNothing)
{
    const struct {
        uint32_t from, to;
        std::vector<unsigned> fail_at;  // empty: every allocation in turn
    } cases[] = {{4, 9, {}}, {9, 4, {}}, {3, 1, {}}, {1, 2, {}},
                 {2, 65535, {1, 2, 3, 1000, 65535, 65536, 65537}}, {65535, 1, {1, 2}}};
    for (const auto &c : cases) {
        std::vector<unsigned> fail_at = c.fail_at;
        if (fail_at.empty())
            for (unsigned n = 1; n <= c.to + 4; ++n)
                fail_at.push_back(n);
        for (unsigned n : fail_at) {
            SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << ", allocation " << n << " refused");
            backend.taken.clear();
            ZkSCanMsg *q = queue(c.from);
            for (uint32_t id : {0x70u, 0x71u}) {  // two outcomes, unread
                ZkSCanMsgItem it = item(id);
                ASSERT_EQ(ZkCanMsg_transmitItem(q, &it), 0);
                ack(backend.taken.back());
            }
            ASSERT_EQ(ZkCanMsg_setQueueSize(q, c.to), 0);
            const uint32_t used = dlmalloc_bytes_in_use();
            heap_fail_nth_alloc(n);
            const int32_t r = ZkCanMsg_apply(q);
            heap_fail_nth_alloc(0);
            expect_unlocked();
            if (r == 0) {
                EXPECT_EQ(q->queueSize, int32_t(c.to));
                EXPECT_EQ(q->txQueue->capacity, int32_t(c.to));
            } else {
                EXPECT_EQ(r, 3);
                EXPECT_EQ(dlmalloc_bytes_in_use(), used);
                EXPECT_EQ(q->queueSize, int32_t(c.from));
                EXPECT_EQ(q->txQueue->capacity, int32_t(c.from));
                EXPECT_EQ(ZkCanMsgTxQueue_freeCount(q->txQueue), int32_t(c.from));
                ZkSCanMsgItem out{};
                for (uint32_t id : {0x70u, 0x71u}) {
                    EXPECT_EQ(ZkCanMsg_readTxItem(q, &out), 0);
                    EXPECT_EQ(out.status, ZKCAN_MSG_STATUS_NEW_DATA);
                    EXPECT_EQ(out.id, id);
                }
                EXPECT_EQ(ZkCanMsg_apply(q), 0);
                EXPECT_EQ(q->txQueue->capacity, int32_t(c.to));
            }
            ASSERT_EQ(ZkCanMsg_destroy(ch), 0);
            if (HasFailure())
                return;
        }
    }
}

}  // namespace

namespace {

// A user's transmit callback that changes its own queue's size and applies
// it, for every outcome (overtaken, then acknowledged), growing and shrinking
// in turn: the apply waits while a frame is in flight and goes through once
// the queue is idle, nothing freed by it is touched after (the heap's
// quarantine shows it), and every outcome is still read.
TEST_F(MsgTxTest, ATransmitCallbackThatResizesItsOwnQueue)
{
    static ZkSCanMsg *self;
    static std::vector<int32_t> applied;
    applied.clear();
    heap_quarantine(true);
    [&] {
        ZkSCanMsg *q = self = queue(4);
        ZkCanMsg_connectEvent(q, [](void *, ZkSCanMsgItem *) {
            ZkCanMsg_setQueueSize(self, self->queueSize == 1 ? 6 : 1);
            applied.push_back(ZkCanMsg_apply(self));
        }, nullptr);
        for (int round = 0; round < 4; ++round) {
            backend.taken.clear();
            ZkSCanMsgItem a = item(0x30), b = item(0x31);
            ASSERT_EQ(ZkCanMsg_transmitItem(q, &a), 0);
            if (q->queueSize > 1) {
                ASSERT_EQ(ZkCanMsg_transmitItem(q, &b), 0);
            }
            ack(backend.taken.back());
            ZkSCanMsgItem out{};
            EXPECT_EQ(ZkCanMsg_readTxItem(q, &out), 0);
            EXPECT_EQ(out.id, backend.taken.back().id) << round;
            EXPECT_EQ(ZkCanMsgTxQueue_freeCount(q->txQueue), q->txQueue->capacity);
            EXPECT_EQ(q->txQueue->capacity, q->queueSize);
        }
    }();
    heap_quarantine(false);
    EXPECT_EQ(applied, (std::vector<int32_t>{40, 0, 0, 40, 0, 0}));
}

}  // namespace

namespace {

// A user's callbacks write into the item they are handed (a length past the
// data): the acknowledged frame's transmit callback, then a monitor's. The
// same frame then reaches the receive object of its identifier and the next
// monitors, which take no more data than an item holds.
TEST_F(MsgTxTest, AnItemTheCallbacksWroteIntoStaysWithinTheItem)
{
    for (const uint32_t length : {65u, 200u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(testing::Message() << "length " << length);
        static uint32_t written;
        written = length;
        backend.taken.clear();
        const ZkCanMsgEventCb writes = [](void *, ZkSCanMsgItem *it) {
            it->length = written;
            std::memset(it->data, 0x5A, sizeof it->data);
        };
        ZkSCanMsg *rx = nullptr, *first = nullptr, *next = nullptr, *data = nullptr;
        ASSERT_EQ(ZkCanMsg_createRx(&rx, ch, 0x33, ZKCAN_MSG_FORMAT_STD), 0);
        ASSERT_EQ(ZkCanMsg_createRxMonitor(&first, ch), 0);
        ASSERT_EQ(ZkCanMsg_createRxMonitor(&next, ch), 0);
        ASSERT_EQ(ZkCanMsg_createDataMonitor(&data, ch, 4), 0);
        for (ZkSCanMsg *m : {rx, first, next, data})
            ZkCanMsg_start(m);
        ZkCanMsg_connectEvent(first, writes, nullptr);
        ZkSCanMsg *q = queue(4);
        ZkCanMsg_connectEvent(q, writes, nullptr);
        ZkSCanMsgItem it = item(0x33);
        ASSERT_EQ(ZkCanMsg_transmitItem(q, &it), 0);
        ack(backend.taken[0]);
        ZkSCanMsgItem got{};
        for (ZkSCanMsg *m : {rx, first, next}) {
            EXPECT_EQ(ZkCanMsg_readRxItem(m, &got), 0);
            EXPECT_EQ(got.id, 0x33u);
            EXPECT_LE(got.length, uint32_t(ZKCAN_MAX_DATA));
        }
        ZkSCanMsgUpdate record{};
        EXPECT_EQ(ZkCanMsg_readDataMonitorItem(data, sizeof record, &record), 0);
        EXPECT_EQ(record.kind, ZKCAN_UPDATE_FRAME);
        EXPECT_LE(record.item.length, uint32_t(ZKCAN_MAX_DATA));
        ASSERT_EQ(ZkCanMsg_destroy(ch), 0);
    }
}

}  // namespace

namespace {

// While the channel has no messages the controller reports garbage: own
// frames never sent, the old identifiers with another format or remote
// state, received frames, records of another kind. None ends an old frame
// (each waits for its own report), and the next messages' frames are handed
// over and reported as ever.
TEST_F(MsgTxTest, GarbageReportsWhileNoMessagesExistEndNoOldFrame)
{
    ASSERT_NO_FATAL_FAILURE(two_in_flight_then_messages_destroyed());
    const struct {
        const char *what;
        uint32_t id;
        int32_t format, rtr, direction, kind;
    } garbage[] = {
        {"never sent", 0x62, 1, 1, ZKCAN_MSG_DIR_TX, ZKCAN_UPDATE_FRAME},
        {"extended", 0x60 | ZKCAN_ID_EXT_FLAG, 2, 1, ZKCAN_MSG_DIR_TX, ZKCAN_UPDATE_FRAME},
        {"remote", 0x60 | ZKCAN_ID_RTR_FLAG, 1, 2, ZKCAN_MSG_DIR_TX, ZKCAN_UPDATE_FRAME},
        {"CAN FD", 0x60, 4, 1, ZKCAN_MSG_DIR_TX, ZKCAN_UPDATE_FRAME},
        {"no format", 0x61, 0, 1, ZKCAN_MSG_DIR_TX, ZKCAN_UPDATE_FRAME},
        {"format past the last", 0x61, 99, 1, ZKCAN_MSG_DIR_TX, ZKCAN_UPDATE_FRAME},
        {"received", 0x60, 1, 1, ZKCAN_MSG_DIR_RX, ZKCAN_UPDATE_FRAME},
        {"another kind of record", 0x60, 1, 1, ZKCAN_MSG_DIR_TX, 1},
    };
    for (const auto &g : garbage) {
        ZkSCanMsgUpdate u{};
        u.kind = g.kind;
        u.item = item(g.id, g.format);
        u.item.rtr = g.rtr;
        u.item.direction = g.direction;
        u.item.status = ZKCAN_MSG_STATUS_NEW_DATA;
        ZkCanMsg_updateRxMsg(ch, &u);
        EXPECT_EQ(ZkLinkedList_length(&ch->msgServer.gone1), 2) << g.what;
    }
    ack(backend.taken[1]);  // ends both: the first was overtaken
    EXPECT_TRUE(ZkLinkedList_isEmpty(&ch->msgServer.gone1));
    EXPECT_EQ(ch->txMovedSinceLevel, 0u);
    next_life_sends(0x60);
}

}  // namespace

namespace {

// CAN FD switched on for a channel with two receive monitors holding unread
// frames, the heap refusing one allocation of the monitors' rebuild, each in
// turn: the apply answers 3 and every monitor keeps its ring and its frames
// (none is rebuilt while another cannot be); the next apply rebuilds both.
TEST_F(MsgTxTest, AnFdSwitchTheMonitorsCannotFollowKeepsEveryMonitorAsItWas)
{
    bool applied = false;
    for (unsigned n = 1; n <= 12 && !applied; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " refused");
        ZkSCanMsg *mon[2] = {monitor(), monitor()};
        report(item(0x44), ZKCAN_MSG_DIR_RX);
        ASSERT_EQ(ZkCanCh_setFeature(ch, ZKCAN_CH_FEATURE_FD_ON), 0);
        heap_fail_nth_alloc(n);
        const int32_t r = ZkCanCh_apply(ch);
        heap_fail_nth_alloc(0);
        applied = r == 0;
        for (ZkSCanMsg *m : mon) {
            if (applied) {
                ZkSCanMsgItem got{};
                EXPECT_EQ(ZkCanMsg_readRxItem(m, &got), 0);
                EXPECT_EQ(got.status, ZKCAN_MSG_STATUS_NO_DATA) << "a rebuilt ring starts empty";
            } else {
                EXPECT_EQ(r, 3);
                expect_unread(m, 0x44);
            }
        }
        if (!applied) {
            EXPECT_EQ(ZkCanCh_apply(ch), 0);
        }
        ASSERT_EQ(ZkCanCh_setFeature(ch, ZKCAN_CH_FEATURE_FD_OFF), 0);
        ASSERT_EQ(ZkCanCh_apply(ch), 0);
        ASSERT_EQ(ZkCanMsg_destroy(ch), 0);
    }
    EXPECT_TRUE(applied);
}

}  // namespace

namespace {

// A receive monitor's new depth (larger, smaller, the largest) applied while
// the heap refuses one allocation, each in turn: the apply answers 3 and the
// monitor keeps its depth, its ring and its unread frame; it then goes through.
TEST_F(MsgTxTest, AMonitorDepthTheHeapRefusesKeepsTheMonitorAsItWas)
{
    for (const uint32_t to : {9u, 1u, 65535u}) {
        bool applied = false;
        for (unsigned n = 1; n <= 8 && !applied; ++n) {
            SCOPED_TRACE(testing::Message() << "depth 4 -> " << to << ", allocation " << n << " refused");
            ZkSCanMsg *mon = monitor();
            report(item(0x45), ZKCAN_MSG_DIR_RX);
            ASSERT_EQ(ZkCanMsg_setQueueSize(mon, to), 0);
            heap_fail_nth_alloc(n);
            const int32_t r = ZkCanMsg_apply(mon);
            heap_fail_nth_alloc(0);
            expect_unlocked();
            applied = r == 0;
            if (applied) {
                EXPECT_EQ(mon->monitorDepth, int32_t(to));
            } else {
                EXPECT_EQ(r, 3);
                EXPECT_EQ(mon->monitorDepth, 4);
                EXPECT_EQ(mon->changed[ZKCAN_PEND_QUEUE_SIZE], 1);
                expect_unread(mon, 0x45);
                EXPECT_EQ(ZkCanMsg_apply(mon), 0);
                EXPECT_EQ(mon->monitorDepth, int32_t(to));
            }
            ASSERT_EQ(ZkCanMsg_destroy(ch), 0);
        }
        EXPECT_TRUE(applied);
    }
}

}  // namespace

namespace {

// Messages destroyed, made again with a frame sent, and destroyed again, all
// before the controller reports anything: its reports then come in its
// order, over both lives, while no messages exist. Each ends its own frame,
// none reaches anybody, and the next messages' frame is reported on its own.
TEST_F(MsgTxTest, TwoLivesDestroyedBeforeAnyReportEndInTheControllersOrder)
{
    ASSERT_NO_FATAL_FAILURE(two_in_flight_then_messages_destroyed());
    next_life_queue(0x60);
    ASSERT_EQ(ZkCanMsg_destroy(ch), 0);
    ASSERT_EQ(ZkLinkedList_length(&ch->msgServer.gone1), 3);
    const std::vector<ZkSCanMsgItem> sent = backend.taken;
    ack(sent[0]);
    EXPECT_EQ(ZkLinkedList_length(&ch->msgServer.gone1), 2) << "the second life's 0x60 taken for the first's";
    ack(sent[1]);
    ack(sent[2]);
    EXPECT_TRUE(ZkLinkedList_isEmpty(&ch->msgServer.gone1));
    EXPECT_EQ(ch->txMovedSinceLevel, 0u);
    EXPECT_TRUE(outcomes.empty());
    backend.taken.resize(2);
    next_life_sends(0x60);
}

}  // namespace

namespace {

// A user's callback writes over every field of the item it was handed but
// the run state: the acknowledged frame's (a queue's), a receive object's
// (its own item), a receive monitor's. The frame still reaches only the
// objects of its own identifier and format, the next monitors take it as
// the controller reported it, and the receive objects are found by their
// identifiers afterwards.
TEST_F(MsgTxTest, WhatACallbackWritesIntoItsItemSteersNothing)
{
    ZkSCanMsg *const bogus = reinterpret_cast<ZkSCanMsg *>(uintptr_t(0x10));
    static ZkSCanMsg *owner_written;
    owner_written = bogus;
    const ZkCanMsgEventCb scribbles = [](void *, ZkSCanMsgItem *it) {
        it->time = -1.0;
        it->direction = 77;
        it->status = 77;
        it->id = 0;
        it->length = 0x7FFFFFFF;
        it->format = ZKCAN_MSG_FORMAT_EXT;
        it->rtr = 77;
        it->brs = 77;
        it->owner = owner_written;
        std::memset(it->data, 0x5A, sizeof it->data);
    };
    for (const char *writer : {"acknowledgement", "receive", "monitor"}) {
        SCOPED_TRACE(writer);
        backend.taken.clear();
        ZkSCanMsg *rx32 = nullptr, *rx33 = nullptr, *rx34 = nullptr, *ext33 = nullptr, *data = nullptr;
        ASSERT_EQ(ZkCanMsg_createRx(&rx32, ch, 0x32, ZKCAN_MSG_FORMAT_STD), 0);
        ASSERT_EQ(ZkCanMsg_createRx(&rx33, ch, 0x33, ZKCAN_MSG_FORMAT_STD), 0);
        ASSERT_EQ(ZkCanMsg_createRx(&rx34, ch, 0x34, ZKCAN_MSG_FORMAT_STD), 0);
        ASSERT_EQ(ZkCanMsg_createRx(&ext33, ch, 0x33, ZKCAN_MSG_FORMAT_EXT), 0);
        ZkSCanMsg *first = monitor(), *next = monitor();
        ASSERT_EQ(ZkCanMsg_createDataMonitor(&data, ch, 4), 0);
        for (ZkSCanMsg *m : {rx32, rx33, rx34, ext33, data})
            ZkCanMsg_start(m);
        ZkSCanMsg *q = queue(4);
        ZkSCanMsg *target = writer[0] == 'a' ? q : writer[0] == 'r' ? rx33 : first;
        ZkCanMsg_connectEvent(target, scribbles, nullptr);
        ZkSCanMsgItem it = item(0x33);
        it.time = 0.25;
        it.data[0] = 0x11;
        ASSERT_EQ(ZkCanMsg_transmitItem(q, &it), 0);
        ASSERT_EQ(backend.taken.size(), 1u);
        ack(backend.taken[0]);

        ZkSCanMsgItem got{};
        EXPECT_EQ(ZkCanMsg_readRxItem(ext33, &got), 0);
        EXPECT_EQ(got.status, ZKCAN_MSG_STATUS_NO_DATA) << "the frame reached another format's object";
        EXPECT_EQ(ZkCanMsg_readRxItem(rx33, &got), 0);
        EXPECT_EQ(got.id, 0x33u);
        EXPECT_EQ(got.format, ZKCAN_MSG_FORMAT_STD);
        EXPECT_LE(got.length, uint32_t(ZKCAN_MAX_DATA));
        EXPECT_EQ(ZkCanMsg_readRxItem(next, &got), 0);
        EXPECT_EQ(got.status, ZKCAN_MSG_STATUS_NEW_DATA);
        EXPECT_EQ(got.id, 0x33u);
        EXPECT_EQ(got.format, ZKCAN_MSG_FORMAT_STD);
        EXPECT_EQ(got.length, 8u);
        EXPECT_EQ(got.time, 0.25);
        EXPECT_EQ(got.data[0], 0x11);
        EXPECT_EQ(got.direction, ZKCAN_MSG_DIR_TX);
        ZkSCanMsgUpdate record{};
        EXPECT_EQ(ZkCanMsg_readDataMonitorItem(data, sizeof record, &record), 0);
        EXPECT_EQ(record.item.id, 0x33u);
        EXPECT_EQ(record.item.format, ZKCAN_MSG_FORMAT_STD);
        EXPECT_EQ(record.item.owner, q) << "another user's pointer handed on";

        // The receive objects are still found by their identifiers.
        for (ZkSCanMsg *m : {rx32, rx34}) {
            report(item(m == rx32 ? 0x32 : 0x34), ZKCAN_MSG_DIR_RX);
            EXPECT_EQ(ZkCanMsg_readRxItem(m, &got), 0);
            EXPECT_EQ(got.status, ZKCAN_MSG_STATUS_NEW_DATA) << "a frame of 0x" << std::hex << got.id << " lost";
        }
        ZkSCanMsg *again = nullptr;
        EXPECT_EQ(ZkCanMsg_createRx(&again, ch, 0x33, ZKCAN_MSG_FORMAT_STD), 2);
        EXPECT_EQ(again, rx33);
        ASSERT_EQ(ZkCanMsg_destroy(ch), 0);
    }
}

}  // namespace

namespace {

// Each standard transmit object is found again by its own identifier, not
// made a second time.
void expect_each_found(ZkSCanCh *ch, std::initializer_list<std::pair<ZkSCanMsg *, uint32_t>> objects)
{
    for (const auto &[m, id] : objects) {
        ZkSCanMsg *again = nullptr;
        EXPECT_EQ(ZkCanMsg_createTx(&again, ch, id, 1), 2) << "0x" << std::hex << id << " made twice";
        EXPECT_EQ(again, m);
    }
}

// The channel's pre-transmit callback, handed a transmit object's own item,
// writes another identifier or format into it (the frame may be changed so),
// and a frame is received meanwhile: the frame goes out so, and the object
// is still found by its own identifier and format afterwards.
TEST_F(MsgTxTest, APreTransmitCallbackThatWritesATransmitObjectsIdentifier)
{
    struct written {
        uint32_t id;
        int32_t format;
    };
    static written w;
    static decltype(this) self;
    self = this;
    for (written c : {written{0x7F, 1}, written{0x300, 1}, written{0x100, 2}, written{0xFFFFFFFF, 1}}) {
        SCOPED_TRACE(testing::Message() << "writes 0x" << std::hex << c.id << " format " << c.format);
        w = c;
        ZkSCanMsg *low = nullptr, *own = nullptr, *high = nullptr;
        ASSERT_EQ(ZkCanMsg_createTx(&low, ch, 0x80, 1), 0);
        ASSERT_EQ(ZkCanMsg_createTx(&own, ch, 0x100, 1), 0);
        ASSERT_EQ(ZkCanMsg_createTx(&high, ch, 0x180, 1), 0);
        ZkCanMsg_start(own);
        ASSERT_EQ(ZkCanCh_connectEvent2(ch, 2, [](void *, ZkSCanMsgItem *it) {
            it->id = w.id;
            it->format = w.format;
            self->report(item(0x555), ZKCAN_MSG_DIR_RX);  // a frame received meanwhile
            return int32_t(0);
        }, nullptr), 0);
        backend.taken.clear();
        ZkCanMsg_transmit(own);
        if (c.id <= 0x7FF) {  // the frame goes out as the callback left it
            ASSERT_EQ(backend.taken.size(), 1u);
            EXPECT_EQ(backend.taken[0].id, c.id);
            EXPECT_EQ(backend.taken[0].format, c.format);
        }
        ASSERT_EQ(ZkCanCh_connectEvent2(ch, 2, [](void *, ZkSCanMsgItem *) { return int32_t(0); }, nullptr), 0);
        expect_each_found(ch, {{low, 0x80}, {own, 0x100}, {high, 0x180}});
        ASSERT_EQ(ZkCanMsg_destroy(ch), 0);
    }
}

}  // namespace

namespace {

// The pre-transmit callback writes another identifier into a transmit
// object's own item and then, before it returns, has something else done
// that searches or holds the transmit objects: the frame still goes out as
// the callback left it, and the object is found by its own identifier after.
TEST_F(MsgTxTest, APreTransmitCallbackWritesItsIdentifierThenTransmitsOrMakes)
{
    static ZkSCanMsg *own, *other;
    static decltype(this) self;
    static int depth;
    static void (*action)(), (*inner)();
    self = this;
    struct road {
        const char *what;
        void (*action)();  // after the identifier is written
        void (*inner)();   // in the callback of a transmit inside that
    };
    const auto makes_own = [] {
        ZkSCanMsg *made = nullptr;
        EXPECT_EQ(ZkCanMsg_createTx(&made, self->ch, 0x100, 1), 2);
        EXPECT_EQ(made, own);
    };
    const road roads[] = {
        {"transmits another object", [] { EXPECT_EQ(ZkCanMsg_transmit(other), 0); }, nullptr},
        {"transmits its own object again", [] { EXPECT_EQ(ZkCanMsg_transmit(own), 0); }, nullptr},
        {"transmits its own object again, whose callback makes its identifier",
         [] { EXPECT_EQ(ZkCanMsg_transmit(own), 0); }, makes_own},
        {"makes a transmit object",
         [] {
             ZkSCanMsg *made = nullptr;
             EXPECT_EQ(ZkCanMsg_createTx(&made, self->ch, 0x400, 1), 0);
         },
         nullptr},
        {"makes its own object's identifier", makes_own, nullptr},
        {"has a frame received whose object transmits another",
         [] { self->report(item(0x555), ZKCAN_MSG_DIR_RX); }, nullptr},
    };
    for (const road &r : roads) {
        SCOPED_TRACE(r.what);
        action = r.action;
        inner = r.inner;
        depth = 0;
        ZkSCanMsg *low = nullptr, *high = nullptr, *rx = nullptr;
        ASSERT_EQ(ZkCanMsg_createTx(&low, ch, 0x80, 1), 0);
        ASSERT_EQ(ZkCanMsg_createTx(&own, ch, 0x100, 1), 0);
        ASSERT_EQ(ZkCanMsg_createTx(&other, ch, 0x180, 1), 0);
        ASSERT_EQ(ZkCanMsg_createTx(&high, ch, 0x200, 1), 0);
        ASSERT_EQ(ZkCanMsg_createRx(&rx, ch, 0x555, 1), 0);
        ZkCanMsg_start(own);
        ZkCanMsg_start(other);
        ZkCanMsg_start(rx);
        ZkCanMsg_connectEvent(rx, [](void *, ZkSCanMsgItem *) { EXPECT_EQ(ZkCanMsg_transmit(other), 0); }, nullptr);
        ASSERT_EQ(ZkCanCh_connectEvent2(ch, 2, [](void *, ZkSCanMsgItem *it) {
            if (it != &own->item)
                return int32_t(0);
            if (depth++ == 0) {
                it->id = 0x123;
                action();
            } else if (inner) {
                inner();
            }
            return int32_t(0);
        }, nullptr), 0);
        backend.taken.clear();
        EXPECT_EQ(ZkCanMsg_transmit(own), 0);
        ASSERT_FALSE(backend.taken.empty());
        EXPECT_EQ(backend.taken.back().id, 0x123u) << "the callback's identifier lost from the frame";
        EXPECT_EQ(backend.taken.back().owner, own);
        expect_each_found(ch, {{low, 0x80}, {own, 0x100}, {other, 0x180}, {high, 0x200}});
        ASSERT_EQ(ZkCanMsg_destroy(ch), 0);
    }
}

}  // namespace

namespace {

// A pre-transmit callback that turns its frame into another format (classic
// and FD) and sets the object's length or bit rate switch meanwhile: the
// setters check against the object's own format, which comes back when the
// callback ends, not the frame's of the moment.
TEST_F(MsgTxTest, SettersInsideAPreTransmitCallbackCheckTheObjectsOwnFormat)
{
    struct road {
        int32_t own, written;
        bool dlc;  // setDlc, else setBrs
        uint32_t value;
        int32_t expected;
    };
    static const road *r;
    static ZkSCanMsg *own;
    static int32_t got;
    const road roads[] = {
        {ZKCAN_MSG_FORMAT_STD, ZKCAN_MSG_FORMAT_FD_STD, true, 64, 35},
        {ZKCAN_MSG_FORMAT_EXT, ZKCAN_MSG_FORMAT_FD_EXT, true, 9, 35},
        {ZKCAN_MSG_FORMAT_STD, ZKCAN_MSG_FORMAT_EXT, true, 8, 0},
        {ZKCAN_MSG_FORMAT_FD_STD, ZKCAN_MSG_FORMAT_STD, true, 64, 0},
        {ZKCAN_MSG_FORMAT_FD_EXT, ZKCAN_MSG_FORMAT_EXT, true, 12, 0},
        {ZKCAN_MSG_FORMAT_FD_STD, ZKCAN_MSG_FORMAT_STD, true, 65, 35},
        {ZKCAN_MSG_FORMAT_STD, ZKCAN_MSG_FORMAT_FD_STD, false, ZKCAN_MSG_BRS_ENABLED, 33},
        {ZKCAN_MSG_FORMAT_FD_STD, ZKCAN_MSG_FORMAT_STD, false, ZKCAN_MSG_BRS_ENABLED, 0},
    };
    for (const road &c : roads) {
        SCOPED_TRACE(testing::Message() << "object format " << c.own << ", frame " << c.written << ", "
                                        << (c.dlc ? "length " : "brs ") << c.value);
        r = &c;
        got = -1;
        ASSERT_EQ(ZkCanMsg_createTx(&own, ch, 0x100, c.own), 0);
        ZkCanMsg_start(own);
        ASSERT_EQ(ZkCanCh_connectEvent2(ch, 2, [](void *, ZkSCanMsgItem *it) {
            it->format = r->written;
            got = r->dlc ? ZkCanMsg_setDlc(own, r->value) : ZkCanMsg_setBrs(own, int32_t(r->value));
            return int32_t(1);  // nothing sent
        }, nullptr), 0);
        ZkCanMsg_transmit(own);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(own->item.format, c.own);
        ASSERT_EQ(ZkCanMsg_destroy(ch), 0);
    }
}

// A frame the check refuses leaves the object's item as it was: its time
// reads the last frame sent, twice refused or not, and the next right frame
// takes the new transmit time.
TEST_F(MsgTxTest, ARefusedTransmitKeepsTheItemsTime)
{
    ZkSCanMsg *tx;
    ZkCanMsg_createTx(&tx, ch, 0x50, 1);
    ZkCanMsg_setDlc(tx, 4);
    ZkCanMsg_setTxTime(tx, 1.5);
    ASSERT_EQ(ZkCanMsg_apply(tx), 0);
    ZkCanMsg_start(tx);
    static uint32_t length;
    length = 4;
    ZkCanCh_connectEvent2(ch, 2, [](void *, ZkSCanMsgItem *it) -> int32_t {
        it->length = length;
        return 0;
    }, nullptr);
    ASSERT_EQ(ZkCanMsg_transmit(tx), 0);
    ASSERT_EQ(backend.taken.size(), 1u);
    EXPECT_EQ(tx->item.time, 1.5);
    ZkCanMsg_setTxTime(tx, 2.5);
    ASSERT_EQ(ZkCanMsg_apply(tx), 0);
    length = 20;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ZkCanMsg_transmit(tx), 35);
        EXPECT_EQ(tx->item.time, 1.5) << "refused, yet stamped";
        EXPECT_EQ(backend.taken.size(), 1u);
    }
    length = 4;
    EXPECT_EQ(ZkCanMsg_transmit(tx), 0);
    EXPECT_EQ(tx->item.time, 2.5);
    EXPECT_EQ(backend.taken.size(), 2u);
}

}  // namespace
