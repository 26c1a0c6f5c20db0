#include "can/zkcanmsgsrv.h"

#include <algorithm>
#include <vector>

#include "can_fixture.h"
#include "frame/heap.h"
#include "kernel/ts.h"
#include "platform/cpu.h"

namespace {

struct report {
    uint32_t id;
    int32_t status;
};
std::vector<report> acks;
int32_t on_msgsrv_ack(void *, void *arg)
{
    auto *item = static_cast<ZkSCanMsgItem *>(arg);
    acks.push_back({item->id, item->status});
    return 0;
}

std::vector<uint32_t> sent;
int32_t refuse_from;  // the transmit slot refuses while sent.size() >= refuse_from
int32_t on_transmit(void *, void *arg)
{
    if (int32_t(sent.size()) >= refuse_from)
        return 1;
    sent.push_back(static_cast<ZkSCanMsgItem *>(arg)->id);
    return 0;
}

class MsgSrvTest : public CanTest {
protected:
    void SetUp() override
    {
        CanTest::SetUp();
        acks.clear();
        sent.clear();
        refuse_from = 1000;
        ZkCanMsgSrv_init(&srv, 32, 0);
        ZkBusSignal_connect(&ack_sig, this, on_msgsrv_ack);
        ZkBusSignal_connect(&tx_sig, this, on_transmit);
    }
    void TearDown() override
    {
        for (ZkCanMsgTxQueue *q : queues)
            ZkCanMsgTxQueue_destroy(q);
        ZkCanMsgSrv_destroy(&srv);
        CanTest::TearDown();
    }
    ZkCanMsgTxQueue *queue(int32_t capacity)
    {
        ZkCanMsgTxQueue *q = ZkCanMsgTxQueue_create(&srv, &ack_sig, capacity);
        queues.push_back(q);
        return q;
    }
    static ZkSCanMsgItem item(uint32_t id, int32_t format = ZKCAN_MSG_FORMAT_STD)
    {
        ZkSCanMsgItem it{};
        it.id = id;
        it.format = format;
        it.rtr = 1;
        it.owner = reinterpret_cast<ZkSCanMsg *>(uintptr_t(0x1000 + id));
        return it;
    }
    int32_t write(ZkCanMsgTxQueue *q, uint32_t id, int32_t format = ZKCAN_MSG_FORMAT_STD)
    {
        ZkSCanMsgItem it = item(id, format);
        return ZkCanMsgTxQueue_write(q, &it);
    }
    // free + pending + hardware = capacity of all queues
    void expect_conserved()
    {
        int32_t free_nodes = 0, capacity = 0;
        for (ZkCanMsgTxQueue *q : queues) {
            free_nodes += ZkCanMsgTxQueue_freeCount(q);
            capacity += q->capacity;
        }
        EXPECT_EQ(free_nodes + ZkLinkedList_length(&srv.pending) + ZkLinkedList_length(&srv.hw1) +
                      ZkLinkedList_length(&srv.hw2),
                  capacity);
    }
    ZkCanMsgSrv srv{};
    ZkBusSignal ack_sig{}, tx_sig{};
    std::vector<ZkCanMsgTxQueue *> queues;
};

TEST_F(MsgSrvTest, QueueOfTwoAcceptsTwoWrites)
{
    ZkCanMsgTxQueue *q = queue(2);
    EXPECT_EQ(write(q, 1), 0);
    EXPECT_EQ(write(q, 2), 0);
    EXPECT_EQ(write(q, 3), -1);
    EXPECT_EQ(ZkCanMsgTxQueue_getCount(q), 2);
    expect_conserved();
}

TEST_F(MsgSrvTest, KeepsWriteOrderAcrossRefusals)
{
    ZkCanMsgTxQueue *a = queue(4), *b = queue(4);
    write(a, 1);
    write(b, 2);
    write(a, 3);
    refuse_from = 0;
    EXPECT_EQ(ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig), -1);
    EXPECT_EQ(ZkLinkedList_length(&srv.pending), 3);
    refuse_from = 1000;
    while (ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig) == 0) {
    }
    EXPECT_EQ(sent, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(ZkLinkedList_length(&srv.hw1), 3);
    expect_conserved();
}

TEST_F(MsgSrvTest, AckOfThirdItemReportsTheFirstTwoAsFlagged)
{
    ZkCanMsgTxQueue *q = queue(4);
    for (uint32_t id : {0x10u, 0x11u, 0x12u, 0x13u})
        write(q, id);
    for (int i = 0; i < 4; ++i)
        ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
    ZkSCanMsgItem ack = item(0x12);
    ack.id |= ZKCAN_ID_EXT_FLAG | ZKCAN_ID_RTR_FLAG;  // the back end's flag bits do not matter
    ack.status = ZKCAN_MSG_STATUS_NEW_DATA;
    ZkSCanMsg *owner = ZkCanMsgSrv_updateTxItem(&srv, &ack);
    EXPECT_EQ(owner, reinterpret_cast<ZkSCanMsg *>(uintptr_t(0x1012)));
    ASSERT_EQ(acks.size(), 3u);
    EXPECT_EQ(acks[0].id, 0x10u);
    EXPECT_EQ(acks[0].status, ZKCAN_MSG_STATUS_FLAGGED);
    EXPECT_EQ(acks[1].id, 0x11u);
    EXPECT_EQ(acks[1].status, ZKCAN_MSG_STATUS_FLAGGED);
    EXPECT_EQ(acks[2].status, ZKCAN_MSG_STATUS_NEW_DATA);
    EXPECT_EQ(ZkCanMsgTxQueue_getCount(q), 1);
    expect_conserved();
}

TEST_F(MsgSrvTest, UnmatchedAckChangesNothingAndIsReportedOnce)
{
    ZkCanMsgTxQueue *q = queue(2);
    write(q, 1);
    write(q, 2);
    ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
    ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
    ZkSCanMsgItem ack = item(0x7);
    EXPECT_EQ(ZkCanMsgSrv_updateTxItem(&srv, &ack), nullptr);
    EXPECT_EQ(ZkCanMsgSrv_updateTxItem(&srv, &ack), nullptr);
    EXPECT_TRUE(acks.empty());
    EXPECT_EQ(ZkLinkedList_length(&srv.hw1), 2);
    EXPECT_EQ(count_of(0), 1);  // the warning, once
    EXPECT_EQ(count_of(161), 1);
}

TEST_F(MsgSrvTest, TwoQueueFlagSendsExtendedItemsToTheSecondList)
{
    ZkCanMsgSrv_init(&srv, 32, 1);
    ZkCanMsgTxQueue *q = queue(4);
    write(q, 1, ZKCAN_MSG_FORMAT_EXT);
    write(q, 2, ZKCAN_MSG_FORMAT_FD_EXT);
    ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
    ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
    EXPECT_EQ(ZkLinkedList_length(&srv.hw2), 1);
    EXPECT_EQ(ZkLinkedList_length(&srv.hw1), 1);
    ZkSCanMsgItem ack = item(1, ZKCAN_MSG_FORMAT_EXT);
    EXPECT_NE(ZkCanMsgSrv_updateTxItem(&srv, &ack), nullptr);
    EXPECT_EQ(ZkLinkedList_length(&srv.hw2), 0);
}

TEST_F(MsgSrvTest, TimeOutScanDropsAtMostTwoHeadsPerScan)
{
    ZkCanMsgTxQueue *q = queue(4);
    for (uint32_t id = 1; id <= 3; ++id)
        write(q, id);
    for (int i = 0; i < 3; ++i)
        ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
    ZkCanMsgSrv_scanForHwTimeout(&srv, 1, 0.01);  // starts the head's timer
    EXPECT_TRUE(acks.empty());
    board::time_advance(uint64_t(0.02 * double(board::time_rate())));
    ZkCanMsgSrv_scanForHwTimeout(&srv, 1, 0.01);
    // The head times out; the next head's timer starts only now.
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].status, ZKCAN_MSG_STATUS_FLAGGED);
    board::time_advance(uint64_t(0.02 * double(board::time_rate())));
    ZkCanMsgSrv_scanForHwTimeout(&srv, 1, 0.01);
    EXPECT_EQ(acks.size(), 2u);
    expect_conserved();
}

TEST_F(MsgSrvTest, ItemsOfTheSecondHardwareListTimeOutToo)
{
    ZkCanMsgSrv_init(&srv, 32, 1);
    ZkCanMsgTxQueue *q = queue(2);
    write(q, 1, ZKCAN_MSG_FORMAT_EXT);
    ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
    ZkCanMsgSrv_scanForHwTimeout(&srv, 1, 0.01);
    board::time_advance(uint64_t(0.02 * double(board::time_rate())));
    ZkCanMsgSrv_scanForHwTimeout(&srv, 1, 0.01);
    EXPECT_EQ(acks.size(), 1u);
    EXPECT_EQ(ZkCanMsgTxQueue_getCount(q), 0);
}

TEST_F(MsgSrvTest, FutureTransmitTimeHoldsTheTimer)
{
    ZkCanMsgTxQueue *q = queue(2);
    ZkSCanMsgItem it = item(1);
    it.time = ts_time_read() + 1.0;
    ZkCanMsgTxQueue_write(q, &it);
    ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
    ZkCanMsgSrv_scanForHwTimeout(&srv, 1, 0.01);
    auto *node = reinterpret_cast<ZkCanMsgTxNode *>(srv.hw1.next);
    EXPECT_EQ(node->scanCount, 0);
    board::time_advance(uint64_t(1.5 * double(board::time_rate())));
    ZkCanMsgSrv_scanForHwTimeout(&srv, 1, 0.01);
    EXPECT_EQ(node->scanCount, 2);
    EXPECT_TRUE(acks.empty());
}

// A model restart sets the time base back to zero while a head waits for its
// acknowledgement: its time-out still ends one time-out after it started.
TEST_F(MsgSrvTest, ATimeOutAcrossAModelRestartEndsOnTime)
{
    board::time_advance(100 * board::time_rate());
    ZkCanMsgTxQueue *q = queue(2);
    write(q, 1);
    ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
    ZkCanMsgSrv_scanForHwTimeout(&srv, 1, 0.01);  // starts the head's timer
    ts_reset();
    ASSERT_LT(ts_time_read(), 1.0);
    board::time_advance(uint64_t(0.005 * double(board::time_rate())));
    ZkCanMsgSrv_scanForHwTimeout(&srv, 1, 0.01);
    EXPECT_TRUE(acks.empty()) << "timed out early";
    board::time_advance(uint64_t(0.01 * double(board::time_rate())));
    ZkCanMsgSrv_scanForHwTimeout(&srv, 1, 0.01);
    ASSERT_EQ(acks.size(), 1u) << "still waiting after the restart";
    EXPECT_EQ(acks[0].status, ZKCAN_MSG_STATUS_FLAGGED);
}

TEST_F(MsgSrvTest, ClearReportsNothingAndEmptiesTheQueues)
{
    ZkCanMsgTxQueue *q = queue(3);
    for (uint32_t id = 1; id <= 3; ++id)
        write(q, id);
    ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
    ZkCanMsgSrv_clear(&srv);
    EXPECT_TRUE(acks.empty());
    EXPECT_EQ(ZkCanMsgTxQueue_getCount(q), 0);
    EXPECT_EQ(ZkCanMsgTxQueue_freeCount(q), 3);
}

TEST_F(MsgSrvTest, ResizeRefusesWhileInUseAndCanBeRetriedAfterAFailure)
{
    ZkCanMsgTxQueue *q = queue(2);
    write(q, 1);
    EXPECT_EQ(ZkCanMsgTxQueue_resize(q, 2), -2);
    ZkCanMsgSrv_clear(&srv);
    heap_fail_nth_alloc(3);  // the third new node fails
    EXPECT_EQ(ZkCanMsgTxQueue_resize(q, 5), -1);
    EXPECT_EQ(q->capacity, 2);
    expect_conserved();
    EXPECT_EQ(ZkCanMsgTxQueue_resize(q, 5), 0);
    EXPECT_EQ(ZkCanMsgTxQueue_freeCount(q), 5);
    expect_conserved();
}

TEST_F(MsgSrvTest, FailedCreateHoldsNothing)
{
    const uint32_t used = dlmalloc_bytes_in_use();
    for (unsigned n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        heap_fail_nth_alloc(n);
        EXPECT_EQ(ZkCanMsgTxQueue_create(&srv, &ack_sig, 4), nullptr);
        EXPECT_EQ(dlmalloc_bytes_in_use(), used);
    }
    heap_fail_nth_alloc(0);
}

}  // namespace

namespace {

// Queues forgotten with frames in the controller: the pending frame goes back
// to its queue; those the controller holds stay until their acknowledgement
// or time-out, which report nothing, and no later frame takes them for its own.
TEST_F(MsgSrvTest, FramesOfForgottenQueuesEndUnreported)
{
    ZkCanMsgTxQueue *q = queue(4);
    for (uint32_t id = 1; id <= 4; ++id)
        write(q, id);
    for (int i = 0; i < 3; ++i)
        ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
    ZkCanMsgSrv_forgetQueues(&srv);
    EXPECT_EQ(ZkCanMsgTxQueue_getCount(q), 0);
    EXPECT_EQ(ZkCanMsgTxQueue_freeCount(q), 1);  // the pending one; three are in the controller
    ZkCanMsgTxQueue_destroy(q);
    queues.clear();
    EXPECT_EQ(ZkLinkedList_length(&srv.hw1), 0);
    ZkCanMsgTxQueue *fresh = queue(4);
    write(fresh, 2);
    write(fresh, 9);
    ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
    ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
    // frame 1 times out in the controller: nothing reported, nothing of the fresh queue
    ZkCanMsgSrv_scanForHwTimeout(&srv, 1, 0.01);
    board::time_advance(uint64_t(0.02 * double(board::time_rate())));
    ZkCanMsgSrv_scanForHwTimeout(&srv, 1, 0.01);
    EXPECT_EQ(ZkLinkedList_length(&srv.gone1), 2);
    // frame 2 of the old queue: its own, not the fresh queue's frame 2
    ZkSCanMsgItem two = item(2);
    EXPECT_EQ(ZkCanMsgSrv_updateTxItem(&srv, &two), nullptr);
    EXPECT_TRUE(acks.empty());
    EXPECT_EQ(ZkCanMsgTxQueue_getCount(fresh), 2);
    // the fresh frame 9 overtakes old frame 3: only the fresh frames are reported
    ZkSCanMsgItem nine = item(9);
    EXPECT_NE(ZkCanMsgSrv_updateTxItem(&srv, &nine), nullptr);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].id, 2u);
    EXPECT_EQ(acks[0].status, ZKCAN_MSG_STATUS_FLAGGED);
    EXPECT_EQ(acks[1].id, 9u);
    EXPECT_EQ(ZkLinkedList_length(&srv.gone1), 0);
    EXPECT_EQ(ZkCanMsgTxQueue_getCount(fresh), 0);
    expect_conserved();
}

}  // namespace

namespace {

// Queues forgotten twice with frames in the controller, on both hardware
// lists: each acknowledgement or time-out ends the oldest frame of its list
// first, and a live frame is reported only for what is its own.
TEST_F(MsgSrvTest, TwoGenerationsOfForgottenFramesOnBothListsEndInOrder)
{
    ZkCanMsgSrv_init(&srv, 32, 1);
    const uint32_t ext2[] = {1, 2};
    for (uint32_t gen = 0; gen < 2; ++gen) {
        ZkCanMsgTxQueue *q = queue(2);
        write(q, 1);
        write(q, ext2[gen], ZKCAN_MSG_FORMAT_EXT);
        ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
        ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
        ZkCanMsgSrv_forgetQueues(&srv);
        ZkCanMsgTxQueue_destroy(q);
        queues.clear();
    }
    ZkCanMsgTxQueue *live = queue(2);
    write(live, 1);
    write(live, 1, ZKCAN_MSG_FORMAT_EXT);
    ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
    ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
    EXPECT_EQ(ZkLinkedList_length(&srv.gone1), 2);
    EXPECT_EQ(ZkLinkedList_length(&srv.gone2), 2);
    ZkSCanMsgItem std1 = item(1);
    EXPECT_EQ(ZkCanMsgSrv_updateTxItem(&srv, &std1), nullptr);  // the first generation's
    EXPECT_EQ(ZkCanMsgSrv_updateTxItem(&srv, &std1), nullptr);  // the second's
    EXPECT_TRUE(acks.empty());
    EXPECT_NE(ZkCanMsgSrv_updateTxItem(&srv, &std1), nullptr);  // the live one
    ASSERT_EQ(acks.size(), 1u);
    // The extended list: both old frames time out one after the other, the
    // live frame's time-out runs only once they are gone.
    const double timeout = 0.01;
    auto step = [&] {
        board::time_advance(uint64_t(0.6 * timeout * double(board::time_rate())));
        ZkCanMsgSrv_scanForHwTimeout(&srv, 1, timeout);
    };
    int scans = 0;
    while (!ZkLinkedList_isEmpty(&srv.gone2) && scans < 20) {
        step();
        ++scans;
    }
    EXPECT_TRUE(ZkLinkedList_isEmpty(&srv.gone2));
    EXPECT_EQ(acks.size(), 1u);
    step();
    EXPECT_EQ(acks.size(), 1u) << "the live frame timed out on the old frames' time";
    for (int i = 0; i < 4 && acks.size() == 1u; ++i)
        step();
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[1].status, ZKCAN_MSG_STATUS_FLAGGED);
    EXPECT_EQ(ZkCanMsgTxQueue_getCount(live), 0);
    expect_conserved();
}

// Thousands of lives of a queue, each forgotten with frames in the
// controller, some acknowledged late, some timing out: the heap stays flat.
TEST_F(MsgSrvTest, ForgottenFramesOfManyLivesHoldNoMemory)
{
    uint32_t after_warm_up = 0;
    for (int life = 0; life < 3000; ++life) {
        if (life == 100)
            after_warm_up = dlmalloc_bytes_in_use();
        ZkCanMsgTxQueue *q = queue(4);
        for (uint32_t id = 1; id <= 4; ++id)
            write(q, id + uint32_t(life % 3));
        for (int i = 0; i < 3; ++i)
            ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
        ZkCanMsgSrv_forgetQueues(&srv);
        ZkCanMsgTxQueue_destroy(q);
        queues.clear();
        if (life % 2) {
            ZkSCanMsgItem last = item(3 + uint32_t(life % 3));
            ZkCanMsgSrv_updateTxItem(&srv, &last);
        } else {
            board::time_advance(uint64_t(0.02 * double(board::time_rate())));
            ZkCanMsgSrv_scanForHwTimeout(&srv, 1, 0.01);
        }
    }
    EXPECT_LE(dlmalloc_bytes_in_use(), after_warm_up);
    EXPECT_TRUE(acks.empty());
}

}  // namespace

namespace {

// A frame with a transmit time waits in the controller when the model
// restarts (the time base goes back to zero): its time-out still runs once
// its time has come on the hardware's clock, not when the model's new time
// reaches the old number, and the frames behind it (of the same queue, or of
// a queue that went before the restart) time out in turn.
TEST_F(MsgSrvTest, AFrameDueBeforeAModelRestartTimesOutAfterItOnTime)
{
    for (const bool forgotten : {false, true}) {
        SCOPED_TRACE(forgotten ? "its queue went before the restart" : "its queue stays");
        acks.clear();
        board::time_advance(100 * board::time_rate());
        ZkCanMsgTxQueue *q = queue(2);
        ZkSCanMsgItem timed = item(1);
        timed.time = ts_time_read() + 0.5;
        ZkCanMsgTxQueue_write(q, &timed);
        ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
        if (forgotten) {
            ZkCanMsgSrv_forgetQueues(&srv);
            ZkCanMsgTxQueue_destroy(q);
            queues.clear();
        }
        ts_reset();
        ZkCanMsgTxQueue *fresh = queue(2);
        write(fresh, 9);
        ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
        for (int step = 0; step < 40; ++step) {
            board::time_advance(uint64_t(0.05 * double(board::time_rate())));
            ZkCanMsgSrv_scanForHwTimeout(&srv, 1, 0.01);
        }
        // two seconds after the restart: both frames have long timed out
        EXPECT_LT(ts_time_read(), 3.0);
        EXPECT_EQ(acks.size(), forgotten ? 1u : 2u);
        EXPECT_TRUE(ZkLinkedList_isEmpty(&srv.hw1));
        EXPECT_TRUE(ZkLinkedList_isEmpty(&srv.gone1));
        EXPECT_EQ(ZkCanMsgTxQueue_getCount(fresh), 0);
        expect_conserved();
    }
}

}  // namespace

namespace {

// Two model restarts in a row (the second before the first one's frames
// were due), with frames of a live queue and of one that went on both
// hardware lists, some written between the restarts: each frame waits for
// its own transmit time on the hardware's clock (the old ones 0.3 s after
// the first restart, the middle one 0.5 s), and its time-out starts at the
// first scan after it: no frame times out on another's time.
TEST_F(MsgSrvTest, FramesAcrossTwoRestartsInARowWaitForTheirOwnTimes)
{
    ZkCanMsgSrv_init(&srv, 32, 1);
    const double rate = double(board::time_rate());
    auto advance = [&](double s) { board::time_advance(uint64_t(s * rate)); };
    advance(50);
    ZkCanMsgTxQueue *old_q = queue(2);
    ZkSCanMsgItem old_std = item(1), old_ext = item(2, ZKCAN_MSG_FORMAT_EXT);
    old_std.time = ts_time_read() + 0.3;  // due 0.3 s from now, on the hardware's clock
    old_ext.time = ts_time_read() + 0.3;
    ZkCanMsgTxQueue_write(old_q, &old_std);
    ZkCanMsgTxQueue_write(old_q, &old_ext);
    ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
    ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
    ZkCanMsgSrv_forgetQueues(&srv);
    ZkCanMsgTxQueue_destroy(old_q);
    queues.clear();
    ts_reset();
    advance(0.1);
    ZkCanMsgTxQueue *mid = queue(2);
    ZkSCanMsgItem mid_std = item(3);
    mid_std.time = ts_time_read() + 0.4;  // 0.5 s after the first restart
    ZkCanMsgTxQueue_write(mid, &mid_std);
    ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
    ts_reset();
    advance(0.1);
    ZkCanMsgTxQueue *late = queue(2);
    write(late, 4, ZKCAN_MSG_FORMAT_EXT);
    ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
    // 0.2 s after the first restart: nothing is due on the old frames' time
    struct step {
        double at;  // seconds after the first restart
        size_t acks;
        int gone1, gone2;
    } steps[] = {{0.25, 0, 1, 1}, {0.28, 0, 1, 1}, {0.35, 0, 1, 1}, {0.40, 0, 0, 0},
                 {0.48, 1, 0, 0}, {0.56, 1, 0, 0}, {0.60, 2, 0, 0}};
    double at = 0.2;
    for (const step &s : steps) {
        SCOPED_TRACE(testing::Message() << s.at << " s after the first restart");
        advance(s.at - at);
        at = s.at;
        ZkCanMsgSrv_scanForHwTimeout(&srv, 1, 0.01);
        ZkCanMsgSrv_scanForHwTimeout(&srv, 1, 0.01);
        EXPECT_EQ(acks.size(), s.acks);
        EXPECT_EQ(ZkLinkedList_length(&srv.gone1), s.gone1);
        EXPECT_EQ(ZkLinkedList_length(&srv.gone2), s.gone2);
    }
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].id, 4u);  // the extended list had only the old frame ahead
    EXPECT_EQ(acks[1].id, 3u);
    expect_conserved();
}

}  // namespace

namespace {

// A head scanned again and again while the clock stands: its scan count
// stops at the largest int32 rather than overflow (the sanitizer ends the
// program there) or come round to 0 (which would start its time-out again),
// and the frame still times out one time-out after its first scan once the
// clock moves.
TEST_F(MsgSrvTest, AHeadScannedWhileTheClockStandsKeepsItsTimeOut)
{
    ZkCanMsgTxQueue *q = queue(2);
    write(q, 1);
    ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig);
    ZkCanMsgSrv_scanForHwTimeout(&srv, 1, 0.01);  // starts its timer
    auto *node = reinterpret_cast<ZkCanMsgTxNode *>(srv.hw1.next);
    const double started = node->timeoutStart;
    node->scanCount = INT32_MAX - 2;  // as after that many scans
    for (int scan = 0; scan < 4; ++scan)
        ZkCanMsgSrv_scanForHwTimeout(&srv, 1, 0.01);
    EXPECT_EQ(node->scanCount, INT32_MAX);
    EXPECT_EQ(node->timeoutStart, started);
    EXPECT_TRUE(acks.empty());
    board::time_advance(uint64_t(0.02 * double(board::time_rate())));
    ZkCanMsgSrv_scanForHwTimeout(&srv, 1, 0.01);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].status, ZKCAN_MSG_STATUS_FLAGGED);
}

}  // namespace

namespace {

// A frame with a transmit time written before a model restart but handed to
// the controller only after it (the controller took nothing then): its back
// end turns the time into the controller's clock when it takes the frame,
// on the new run's time base, so the frame waits for that time there, and
// its time-out starts only then, not at the old run's time of the number.
TEST_F(MsgSrvTest, AFrameHandedOverAfterAModelRestartWaitsForItsTimeInTheNewRun)
{
    const double rate = double(board::time_rate());
    board::time_advance(uint64_t(50 * rate));
    ZkCanMsgTxQueue *q = queue(2);
    ZkSCanMsgItem timed = item(1);
    timed.time = ts_time_read() + 1.0;  // model time 51 s
    refuse_from = 0;
    ZkCanMsgTxQueue_write(q, &timed);
    EXPECT_NE(ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig), 0);
    ts_reset();
    refuse_from = 1000;
    ASSERT_EQ(ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx_sig), 0);
    for (int step = 0; step < 50; ++step) {  // up to 50 s into the new run
        board::time_advance(uint64_t(rate));
        ZkCanMsgSrv_scanForHwTimeout(&srv, 1, 0.01);
    }
    EXPECT_TRUE(acks.empty()) << "timed out while the controller holds it for 51 s";
    for (int step = 0; step < 30; ++step) {
        board::time_advance(uint64_t(0.05 * rate));
        ZkCanMsgSrv_scanForHwTimeout(&srv, 1, 0.01);
    }
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].status, ZKCAN_MSG_STATUS_FLAGGED);
}

}  // namespace
