// A user's callback that destroys its own channel (or board) from inside a
// call the user makes, not only from the inner function a back end calls:
// the call must read and write nothing of what the callback freed. With the
// heap's quarantine on, a sanitizer build reports any such access.
#include <cstring>
#include <vector>

#include "can/zkcanmsg.h"
#include "can/zkcanprint.h"
#include "can_fixture.h"
#include "frame/heap.h"
#include "platform/cpu.h"

namespace {

class CallbackDestroyTest : public CanTest {
protected:
    void SetUp() override
    {
        CanTest::SetUp();
        heap_quarantine(true);
    }
    void TearDown() override
    {
        heap_quarantine(false);
        CanTest::TearDown();
    }
    // A started channel on a new board, kept in `doomed` and `doomed_board`,
    // whose queues' frames are acknowledged by the controller.
    ZkSCanCh *doomed_acknowledged_channel();
};

ZkSCanCh *doomed;

// A standard data frame of one byte, ready to send.
ZkSCanMsgItem frame(uint32_t id)
{
    ZkSCanMsgItem it{};
    it.state = 2;
    it.id = id;
    it.format = 1;
    it.length = 1;
    it.rtr = 1;
    it.brs = 1;
    return it;
}

// Frames 0x10 and 0x11 of the queue, sent.
void send_two(ZkSCanMsg *q)
{
    for (uint32_t id : {0x10u, 0x11u}) {
        ZkSCanMsgItem it = frame(id);
        ASSERT_EQ(ZkCanMsg_transmitItem(q, &it), 0);
    }
}

// A bus-off event on the apply of a simulated channel in the bus-off mode:
// the user's callback destroys the channel the user is applying.
TEST_F(CallbackDestroyTest, AnApplyWhoseBusStateCallbackDestroysTheChannel)
{
    doomed = sim_channel(sim_board());
    ZkSCanCh *ch = doomed;
    ASSERT_EQ(ZkCanCh_connectEvent(ch, 9, [](void *, int32_t) { ZkCanCh_destroy(&doomed); }, nullptr), 0);
    ASSERT_EQ(ZkCanCh_setBusMode(ch, 2), 0);
    EXPECT_EQ(ZkCanCh_apply(ch), 0);
    EXPECT_EQ(doomed, nullptr);
    // The handle is refused from then on, and a new channel works.
    EXPECT_EQ(ZkCanCh_apply(ch), 128);
}

}  // namespace

namespace {

ZkSCanBoard *doomed_board;
int32_t hand_over(void *, void *) { return 0; }
int doom_calls;
// A user's transmit callback that destroys its channel, then its board.
void destroy_channel_and_board(void *, ZkSCanMsgItem *)
{
    ++doom_calls;
    ZkCanCh_destroy(&doomed);
    ZkCanBoard_destroy(&doomed_board);
}

ZkSCanCh *CallbackDestroyTest::doomed_acknowledged_channel()
{
    doomed_board = sim_board();
    doomed = sim_channel(doomed_board);
    doomed_board->type = 5;
    ZkBusSignal_connect(&doomed->signals[ZKCAN_SIG_TRANSMIT], nullptr, hand_over);
    EXPECT_EQ(ZkCanCh_start(doomed), 0);
    return doomed;
}

// A frame that times out in the controller, reported from inside the board
// update the user makes: the user's transmit callback destroys the channel
// and then the board.
TEST_F(CallbackDestroyTest, ATimeOutCallbackInsideTheBoardUpdateDestroysChannelAndBoard)
{
    doomed_board = sim_board();
    doomed = sim_channel(doomed_board);
    ZkSCanCh *ch = doomed;
    ASSERT_EQ(ZkCanCh_setBusMode(ch, 1), 0);
    ASSERT_EQ(ZkCanCh_apply(ch), 0);  // bus on
    doomed_board->type = 5;           // a queue acknowledged by the controller
    ZkBusSignal_connect(&ch->signals[ZKCAN_SIG_TRANSMIT], nullptr, hand_over);
    ASSERT_EQ(ZkCanCh_start(ch), 0);
    ZkSCanMsg *q = nullptr;
    ASSERT_EQ(ZkCanMsg_createTxQueue(&q, ch), 0);
    ASSERT_EQ(ZkCanMsg_start(q), 0);
    doom_calls = 0;
    ASSERT_EQ(ZkCanMsg_connectEvent(q, destroy_channel_and_board, nullptr), 0);
    ASSERT_NO_FATAL_FAILURE(send_two(q));
    ZkSCanBoard *board = doomed_board;
    for (int k = 0; k < 4 && doomed; ++k) {
        ZkCanBoard_update(board);
        board::time_advance(board::time_rate());
    }
    EXPECT_EQ(doom_calls, 1);
    EXPECT_EQ(doomed, nullptr);
    EXPECT_EQ(doomed_board, nullptr);
    EXPECT_EQ(ZkCanBoard_update(board), 128);
    EXPECT_EQ(ZkCanBoard_updateAll(), 0);
}

}  // namespace

namespace {

ZkSCanCh *relived;
std::vector<int32_t> new_life_outcomes;

void report_frame(ZkSCanCh *ch, uint32_t id)
{
    ZkSCanMsgUpdate u{};
    u.kind = ZKCAN_UPDATE_FRAME;
    u.item = frame(id);
    u.item.direction = ZKCAN_MSG_DIR_TX;
    u.item.status = ZKCAN_MSG_STATUS_NEW_DATA;
    ZkCanMsg_updateRxMsg(ch, &u);
}

// An acknowledgement that overtakes a frame: the callback that hears of the
// lost frame destroys the channel's messages, makes new ones and sends a
// frame of the acknowledged identifier again. The acknowledgement ends the
// old frame only; the new frame is reported on its own acknowledgement.
TEST_F(CallbackDestroyTest, AnOvertakenFramesCallbackDestroysTheMessagesAndSendsAgain)
{
    ZkSCanBoard *b = sim_board();
    relived = sim_channel(b);
    b->type = 5;
    ZkBusSignal_connect(&relived->signals[ZKCAN_SIG_TRANSMIT], nullptr, hand_over);
    ASSERT_EQ(ZkCanCh_start(relived), 0);
    new_life_outcomes.clear();
    ZkSCanMsg *q = nullptr;
    ASSERT_EQ(ZkCanMsg_createTxQueue(&q, relived), 0);
    ASSERT_EQ(ZkCanMsg_start(q), 0);
    ASSERT_EQ(ZkCanMsg_connectEvent(q, [](void *, ZkSCanMsgItem *) {
        ZkCanMsg_destroy(relived);
        ZkSCanMsg *again = nullptr;
        ZkCanMsg_createTxQueue(&again, relived);
        ZkCanMsg_start(again);
        ZkCanMsg_connectEvent(again, [](void *, ZkSCanMsgItem *it) { new_life_outcomes.push_back(it->status); },
                              nullptr);
        ZkSCanMsgItem it = frame(0x11);
        ZkCanMsg_transmitItem(again, &it);
    }, nullptr), 0);
    ASSERT_NO_FATAL_FAILURE(send_two(q));
    report_frame(relived, 0x11);  // 0x10 lost: the callback runs
    EXPECT_TRUE(new_life_outcomes.empty());
    EXPECT_TRUE(ZkLinkedList_isEmpty(&relived->msgServer.gone1));
    EXPECT_EQ(ZkLinkedList_length(&relived->msgServer.hw1), 1);
    report_frame(relived, 0x11);  // the new frame
    ASSERT_EQ(new_life_outcomes.size(), 1u);
    EXPECT_EQ(new_life_outcomes[0], ZKCAN_MSG_STATUS_NEW_DATA);
}

}  // namespace

namespace {

// Frames of messages that went are still in the controller when a frame of
// the next messages is acknowledged (which ends them, overtaken): the
// acknowledgement's callback destroys the channel and then the board.
TEST_F(CallbackDestroyTest, AnAcknowledgementEndingOldFramesWhoseCallbackDestroysChannelAndBoard)
{
    ZkSCanCh *ch = doomed_acknowledged_channel();
    auto sending_queue = [&] {
        ZkSCanMsg *q = nullptr;
        EXPECT_EQ(ZkCanMsg_createTxQueue(&q, ch), 0);
        EXPECT_EQ(ZkCanMsg_start(q), 0);
        return q;
    };
    ZkSCanMsg *old_q = sending_queue();
    ASSERT_NO_FATAL_FAILURE(send_two(old_q));
    ASSERT_EQ(ZkCanMsg_destroy(ch), 0);
    ZkSCanMsg *q = sending_queue();
    doom_calls = 0;
    ASSERT_EQ(ZkCanMsg_connectEvent(q, destroy_channel_and_board, nullptr), 0);
    ZkSCanMsgItem it = frame(0x12);
    ASSERT_EQ(ZkCanMsg_transmitItem(q, &it), 0);
    report_frame(ch, 0x12);
    EXPECT_EQ(doom_calls, 1);
    EXPECT_EQ(doomed, nullptr);
    EXPECT_EQ(doomed_board, nullptr);
    EXPECT_EQ(ZkCanBoard_updateAll(), 0);
}

}  // namespace

namespace {

struct teardown_case {
    const char *callback;  // whose callback tears down
    const char *what;      // the messages (then new ones), the channel, the board
};
teardown_case running;
ZkSCanMsg *made_again;
int teardown_calls, heard_after;

void tear_down(void *, ZkSCanMsgItem *it)
{
    ++teardown_calls;
    it->id = 0xFFFFFFFF;  // and the item written over first
    it->length = 0xFFFFFFFF;
    switch (running.what[0]) {
    case 'm':
        ZkCanMsg_destroy(doomed);
        ZkCanMsg_createRx(&made_again, doomed, 0x10, 1);
        ZkCanMsg_start(made_again);
        break;
    case 'c':
        ZkCanCh_destroy(&doomed);
        break;
    default:
        ZkCanCh_destroy(&doomed);
        ZkCanBoard_destroy(&doomed_board);
    }
}

// Every kind of callback of a frame's dispatch tears down the messages
// (and makes a receive object of the frame's identifier again), the channel
// or the board: the dispatch ends there, nobody else hears of the frame,
// and nothing freed is touched.
TEST_F(CallbackDestroyTest, EveryCallbackOfTheDispatchTearsDown)
{
    for (const char *callback : {"acknowledgement", "receive object", "monitor", "data monitor"})
        for (const char *what : {"messages", "channel", "board"}) {
            SCOPED_TRACE(testing::Message() << callback << " destroys the " << what);
            running = {callback, what};
            teardown_calls = heard_after = 0;
            made_again = nullptr;
            ZkSCanCh *ch = doomed_acknowledged_channel();
            ZkSCanMsg *q = nullptr, *rx = nullptr, *mon = nullptr, *data = nullptr, *late = nullptr;
            ASSERT_EQ(ZkCanMsg_createTxQueue(&q, ch), 0);
            ASSERT_EQ(ZkCanMsg_createRx(&rx, ch, 0x10, 1), 0);
            ASSERT_EQ(ZkCanMsg_createRxMonitor(&mon, ch), 0);
            ASSERT_EQ(ZkCanMsg_createDataMonitor(&data, ch, 2), 0);
            ASSERT_EQ(ZkCanMsg_createRxMonitor(&late, ch), 0);
            for (ZkSCanMsg *m : {q, rx, mon, data, late})
                ZkCanMsg_start(m);
            ZkSCanMsg *tearer = callback[0] == 'a' ? q : callback[0] == 'r' ? rx : callback[0] == 'm' ? mon : data;
            ASSERT_EQ(ZkCanMsg_connectEvent(tearer, tear_down, nullptr), 0);
            for (ZkSCanMsg *m : {q, rx, mon, data, late})
                if (m != tearer)
                    ZkCanMsg_connectEvent(m, [](void *, ZkSCanMsgItem *) { heard_after += teardown_calls; }, nullptr);
            ZkSCanMsgItem it = frame(0x10);
            ASSERT_EQ(ZkCanMsg_transmitItem(q, &it), 0);
            report_frame(ch, 0x10);
            EXPECT_EQ(teardown_calls, 1);
            EXPECT_EQ(heard_after, 0) << "a callback heard of the frame after the teardown";
            if (what[0] == 'm') {
                ASSERT_NE(made_again, nullptr);
                ZkSCanMsgItem got{};
                EXPECT_EQ(ZkCanMsg_readRxItem(made_again, &got), 0);
                EXPECT_EQ(got.status, ZKCAN_MSG_STATUS_NO_DATA);
                ZkCanCh_destroy(&doomed);
            }
            if (what[0] != 'b')
                ZkCanBoard_destroy(&doomed_board);
            EXPECT_EQ(doomed_board, nullptr);
            EXPECT_EQ(ZkCanBoard_updateAll(), 0);
        }
}

}  // namespace

namespace {

ZkSCanMsg *resized;
int resize_calls;

// Two frames of a queue of four in the controller, the second acknowledged
// first (the first overtaken): each outcome's callback gives the queue
// another size and applies it, or sends again. The queue ends with every
// node back and its new size, and a frame sent afterwards is acknowledged.
TEST_F(CallbackDestroyTest, AnAcknowledgementsCallbackResizesOrRefillsItsQueue)
{
    for (uint32_t size : {1u, 8u, 0u}) {  // 0: sends again instead
        SCOPED_TRACE(testing::Message() << "size " << size);
        ZkSCanCh *ch = doomed_acknowledged_channel();
        ASSERT_EQ(ZkCanMsg_createTxQueue(&resized, ch), 0);
        ASSERT_EQ(ZkCanMsg_setQueueSize(resized, 4), 0);
        ASSERT_EQ(ZkCanMsg_apply(resized), 0);
        ASSERT_EQ(ZkCanMsg_start(resized), 0);
        static uint32_t new_size;
        new_size = size;
        resize_calls = 0;
        ASSERT_EQ(ZkCanMsg_connectEvent(resized, [](void *, ZkSCanMsgItem *) {
            if (++resize_calls > 2)
                return;
            if (new_size != 0) {
                ZkCanMsg_setQueueSize(resized, new_size);
                ZkCanMsg_apply(resized);
            } else {
                ZkSCanMsgItem again = frame(0x30);
                ZkCanMsg_transmitItem(resized, &again);
            }
        }, nullptr), 0);
        ASSERT_NO_FATAL_FAILURE(send_two(resized));
        report_frame(ch, 0x11);  // 0x10 overtaken, then 0x11
        EXPECT_EQ(resize_calls, 2);
        if (size == 0) {
            report_frame(ch, 0x30);
            report_frame(ch, 0x30);
        }
        ZkCanMsgTxQueue *q = resized->txQueue;
        EXPECT_EQ(ZkCanMsgTxQueue_getCount(q), 0);
        EXPECT_EQ(ZkCanMsgTxQueue_freeCount(q), q->capacity);
        EXPECT_EQ(q->capacity, size == 0 ? 4 : int32_t(size));
        ZkSCanMsgItem last = frame(0x12);
        ASSERT_EQ(ZkCanMsg_transmitItem(resized, &last), 0);
        report_frame(ch, 0x12);
        EXPECT_EQ(ZkCanMsgTxQueue_freeCount(resized->txQueue), resized->txQueue->capacity);
        ZkCanCh_destroy(&doomed);
        ZkCanBoard_destroy(&doomed_board);
    }
}

}  // namespace
