// The receive dispatch against users' callbacks that misuse the item they are
// handed or the objects of the channel while the frame is on its way.
#include <cstring>
#include <vector>

#include "can/zkcanmsg.h"
#include "can_fixture.h"
#include "frame/heap.h"
#include "support/can_reset.h"

namespace {

class RxDispatchTest : public CanTest {
protected:
    void SetUp() override
    {
        CanTest::SetUp();
        ch = sim_channel(sim_board());
        ZkCanCh_start(ch);
    }

public:
    ZkSCanMsg *rx(uint32_t id, int32_t format = ZKCAN_MSG_FORMAT_STD)
    {
        ZkSCanMsg *m = nullptr;
        EXPECT_EQ(ZkCanMsg_createRx(&m, ch, id, format), 0);
        ZkCanMsg_start(m);
        return m;
    }
    // A received data frame at 0.5 s, its bytes counting up from `fill`.
    static ZkSCanMsgItem frame(uint32_t id_word, int32_t format, uint32_t length = 8, uint8_t fill = 0x11)
    {
        ZkSCanMsgItem it{};
        it.time = 0.5;
        it.state = 2;
        it.direction = ZKCAN_MSG_DIR_RX;
        it.status = ZKCAN_MSG_STATUS_NEW_DATA;
        it.id = id_word;
        it.length = length;
        it.format = format;
        it.rtr = ZKCAN_MSG_RTR_DISABLED;
        it.brs = ZKCAN_MSG_BRS_DISABLED;
        for (uint32_t k = 0; k < ZKCAN_MAX_DATA; ++k)
            it.data[k] = uint8_t(fill + k);
        return it;
    }
    // That frame as a back end reports it.
    void report(uint32_t id_word, int32_t format, uint32_t length = 8, uint8_t fill = 0x11,
                int32_t direction = ZKCAN_MSG_DIR_RX)
    {
        ZkSCanMsgUpdate u{};
        u.kind = ZKCAN_UPDATE_FRAME;
        u.item = frame(id_word, format, length, fill);
        u.item.direction = direction;
        ZkCanMsg_updateRxMsg(ch, &u);
    }
    // The object's frame is new and of that identifier.
    static void expect_new(ZkSCanMsg *m, uint32_t id)
    {
        ZkSCanMsgItem got{};
        EXPECT_EQ(ZkCanMsg_readRxItem(m, &got), 0);
        EXPECT_EQ(got.status, ZKCAN_MSG_STATUS_NEW_DATA) << "the frame of 0x" << std::hex << id << " lost";
        EXPECT_EQ(got.id, id);
    }
    ZkSCanCh *ch = nullptr;
};

struct made_inside {
    uint32_t written_id;  // what the callback writes into its item first
    uint32_t made_id;     // then the receive object it makes
    int32_t code = -1;
    ZkSCanMsg *made = nullptr;
};
made_inside inside;

// A receive object's callback writes another identifier into its own item,
// then makes a receive object of the same format: the answer and the object
// are those of the identifier asked for, whatever the item holds, and the
// list stays sorted for every later search.
TEST_F(RxDispatchTest, AReceiveCallbackThatWritesItsIdentifierThenMakesAnObject)
{
    const struct {
        uint32_t written, made;
    } cases[] = {
        {0x300, 0x300},       // its new identifier: another object's
        {0x300, 0x100},       // its own identifier: itself, "exists"
        {0x7F, 0x100},        // below every other, its own asked for
        {0xFFFFFFFF, 0x180},  // no identifier at all, a neighbour asked for
        {0x180, 0x180},       // a neighbour's
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "writes 0x" << std::hex << c.written << ", makes 0x" << c.made);
        ZkSCanMsg *low = rx(0x80), *own = rx(0x100), *high = rx(0x180);
        static ZkSCanCh *the_channel;
        the_channel = ch;
        ZkCanMsg_connectEvent(own, [](void *, ZkSCanMsgItem *it) {
            it->id = inside.written_id;
            inside.code = ZkCanMsg_createRx(&inside.made, the_channel, inside.made_id, ZKCAN_MSG_FORMAT_STD);
        }, nullptr);
        inside = {c.written, c.made};
        report(0x100, ZKCAN_MSG_FORMAT_STD);
        ZkSCanMsg *const existing = c.made == 0x80 ? low : c.made == 0x100 ? own : c.made == 0x180 ? high : nullptr;
        if (existing) {
            EXPECT_EQ(inside.code, 2);
            EXPECT_EQ(inside.made, existing) << "another object's handle given";
        } else {
            EXPECT_EQ(inside.code, 0);
            EXPECT_NE(inside.made, own);
        }
        ZkCanMsg_connectEvent(own, nullptr, nullptr);
        // Every identifier is found once afterwards, each object by its own.
        for (uint32_t id : {0x80u, 0x100u, 0x180u, 0x300u}) {
            ZkSCanMsg *again = nullptr;
            const int32_t code = ZkCanMsg_createRx(&again, ch, id, ZKCAN_MSG_FORMAT_STD);
            ZkCanMsg_start(again);
            EXPECT_EQ(again->item.id, id);
            if (id != 0x300 || c.made == 0x300) {
                EXPECT_EQ(code, 2) << "0x" << std::hex << id << " made twice";
            }
            ZkSCanMsgItem drop{};
            ZkCanMsg_readRxItem(again, &drop);
            report(id, ZKCAN_MSG_FORMAT_STD);
            expect_new(again, id);
        }
        ASSERT_EQ(ZkCanMsg_destroy(ch), 0);
    }
}

// A receive object's callback writes over its identifier and, before it
// returns, a frame of a neighbour in its list is dispatched (the callback
// updates the board): the neighbour still takes it.
TEST_F(RxDispatchTest, AFrameDispatchedInsideACallbackThatWroteItsIdentifier)
{
    static RxDispatchTest *test;
    test = this;
    for (uint32_t written : {0x7Fu, 0x17Fu, 0x181u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(testing::Message() << "writes 0x" << std::hex << written);
        inside = {written, 0};
        rx(0x80);
        ZkSCanMsg *own = rx(0x100), *high = rx(0x180);
        ZkCanMsg_connectEvent(own, [](void *, ZkSCanMsgItem *it) {
            it->id = inside.written_id;
            test->report(0x180, ZKCAN_MSG_FORMAT_STD);
        }, nullptr);
        report(0x100, ZKCAN_MSG_FORMAT_STD);
        expect_new(high, 0x180);
        expect_new(own, 0x100);
        ASSERT_EQ(ZkCanMsg_destroy(ch), 0);
    }
}

// Every field a callback can reach, written over, but the state: in a
// receive object's item it is the object's run state.
void scribble(ZkSCanMsgItem *it)
{
    it->time = -7.0;
    it->count = 0x7FFFFFFF;
    it->direction = 0x55;
    it->status = 0x55;
    it->id = 0xFFFFFFFF;
    it->length = 0xFFFFFFFF;
    it->format = 0x55;
    it->rtr = 0x55;
    it->brs = 0x55;
    it->owner = reinterpret_cast<ZkSCanMsg *>(uintptr_t(0x55));
    std::memset(it->data, 0xEE, sizeof it->data);
}

// Frames of every length and format reach a receive object, two receive
// monitors and a data monitor, the first of each kind writing over what it
// was handed and having another frame dispatched inside its callback: the
// next ones take each frame as it was reported, whole.
TEST_F(RxDispatchTest, FramesOfEveryLengthAndFormatPastCallbacksThatWriteAndReenter)
{
    static RxDispatchTest *test;
    static int depth;
    test = this;
    depth = 0;
    const ZkCanMsgEventCb writes_and_reenters = [](void *, ZkSCanMsgItem *it) {
        scribble(it);
        if (depth++ == 0)  // the inner frame: another identifier, no data
            test->report(0x7FF, ZKCAN_MSG_FORMAT_STD, 0, 0);
        --depth;
    };
    struct taken {
        std::vector<ZkSCanMsgItem> items;
    };
    static taken monitor_took, data_took;
    for (int32_t format : {ZKCAN_MSG_FORMAT_STD, ZKCAN_MSG_FORMAT_EXT, ZKCAN_MSG_FORMAT_FD_STD,
                           ZKCAN_MSG_FORMAT_FD_EXT}) {
        const bool ext = format == ZKCAN_MSG_FORMAT_EXT || format == ZKCAN_MSG_FORMAT_FD_EXT;
        const uint32_t id = ext ? 0x1ABCDEF0 : 0x5A5;
        ZkSCanMsg *own = rx(id, format);
        ZkSCanMsg *first = nullptr, *next = nullptr, *data_first = nullptr, *data_next = nullptr;
        ASSERT_EQ(ZkCanMsg_createRxMonitor(&first, ch), 0);
        ASSERT_EQ(ZkCanMsg_createRxMonitor(&next, ch), 0);
        ASSERT_EQ(ZkCanMsg_createDataMonitor(&data_first, ch, 0), 0);
        ASSERT_EQ(ZkCanMsg_createDataMonitor(&data_next, ch, 0), 0);
        for (ZkSCanMsg *m : {first, next, data_first, data_next})
            ZkCanMsg_start(m);
        for (ZkSCanMsg *m : {own, first, data_first})
            ZkCanMsg_connectEvent(m, writes_and_reenters, nullptr);
        ZkCanMsg_connectEvent(next, [](void *, ZkSCanMsgItem *it) { monitor_took.items.push_back(*it); }, nullptr);
        ZkCanMsg_connectEvent(data_next, [](void *, ZkSCanMsgItem *it) { data_took.items.push_back(*it); }, nullptr);
        for (uint32_t length = 0; length <= ZKCAN_MAX_DATA; ++length) {
            SCOPED_TRACE(testing::Message() << "format " << format << ", length " << length);
            monitor_took.items.clear();
            data_took.items.clear();
            const uint32_t id_word = id | (ext ? ZKCAN_ID_EXT_FLAG : 0u);
            report(id_word, format, length, uint8_t(length));
            // As reported, the identifier without its flags.
            const ZkSCanMsgItem want = frame(id, format, length, uint8_t(length));
            // Three inner frames (one per writing callback) and the frame.
            for (taken *t : {&monitor_took, &data_took}) {
                ASSERT_EQ(t->items.size(), 4u);
                int outer = 0;
                for (const ZkSCanMsgItem &i : t->items) {
                    if (i.id == 0x7FF && i.length == 0)
                        continue;
                    ++outer;
                    EXPECT_EQ(std::memcmp(&i, &want, sizeof want), 0) << "the frame changed on its way";
                }
                EXPECT_EQ(outer, 1);
            }
            ZkSCanMsgItem got{};
            EXPECT_EQ(ZkCanMsg_readRxItem(own, &got), 0);
            EXPECT_EQ(got.id, id);
            EXPECT_EQ(got.format, format);
            EXPECT_LE(got.length, uint32_t(ZKCAN_MAX_DATA));
        }
        ASSERT_EQ(ZkCanMsg_destroy(ch), 0);
    }
}

// Monitors and a receive object made and started inside the callbacks of a
// frame's dispatch: the frame arrived before they started, so they take
// only the next one.
TEST_F(RxDispatchTest, ObjectsMadeInsideTheDispatchTakeOnlyTheNextFrame)
{
    static ZkSCanCh *the_channel;
    static std::vector<ZkSCanMsg *> made;
    static int32_t made_format;
    the_channel = ch;
    made.clear();
    const ZkCanMsgEventCb makes_all = [](void *, ZkSCanMsgItem *) {
        if (!made.empty())
            return;
        ZkSCanMsg *m = nullptr, *d = nullptr, *r = nullptr;
        ZkCanMsg_createRxMonitor(&m, the_channel);
        ZkCanMsg_createDataMonitor(&d, the_channel, 2);
        ZkCanMsg_createRx(&r, the_channel, 0x123, made_format);
        for (ZkSCanMsg *o : {m, d, r})
            ZkCanMsg_start(o);
        made = {m, d, r};
    };
    // The acknowledgement's road: the frame is the channel's own, handed to
    // a controller that takes everything.
    ch->board->type = 5;  // a hardware board: the queue is acknowledged, not echoed
    ZkBusSignal_connect(&ch->signals[ZKCAN_SIG_TRANSMIT], nullptr, [](void *, void *) { return int32_t(0); });
    for (const char *maker : {"acknowledgement", "receive object", "monitor", "data monitor"}) {
        SCOPED_TRACE(maker);
        made.clear();
        const bool ack = maker[0] == 'a';
        // The receive object made is of the frame's format where none is yet.
        made_format = ack ? ZKCAN_MSG_FORMAT_STD : ZKCAN_MSG_FORMAT_EXT;
        ZkSCanMsg *own = ack ? nullptr : rx(0x123), *mon = nullptr, *data = nullptr, *q = nullptr;
        ASSERT_EQ(ZkCanMsg_createRxMonitor(&mon, ch), 0);
        ASSERT_EQ(ZkCanMsg_createDataMonitor(&data, ch, 2), 0);
        ASSERT_EQ(ZkCanMsg_createTxQueue(&q, ch), 0);
        for (ZkSCanMsg *m : {mon, data, q})
            ZkCanMsg_start(m);
        ZkCanMsg_connectEvent(ack ? q : maker[0] == 'r' ? own : maker[0] == 'm' ? mon : data, makes_all, nullptr);
        if (ack) {
            const ZkSCanMsgItem it = frame(0x123, ZKCAN_MSG_FORMAT_STD);
            ASSERT_EQ(ZkCanMsg_transmitItem(q, &it), 0);
            report(0x123, ZKCAN_MSG_FORMAT_STD, 8, 0x11, ZKCAN_MSG_DIR_TX);
        } else {
            report(0x123, ZKCAN_MSG_FORMAT_STD);
        }
        ASSERT_EQ(made.size(), 3u);
        ZkSCanMsgItem got{};
        for (ZkSCanMsg *m : {made[0], made[2]}) {
            EXPECT_EQ(ZkCanMsg_readRxItem(m, &got), 0);
            EXPECT_EQ(got.status, ZKCAN_MSG_STATUS_NO_DATA) << "took a frame from before its start";
        }
        ZkSCanMsgUpdate record{};
        EXPECT_EQ(ZkCanMsg_readDataMonitorItem(made[1], sizeof record, &record), 0);
        EXPECT_EQ(record.kind, 1) << "took a frame from before its start";
        report(0x123 | (ack ? 0u : ZKCAN_ID_EXT_FLAG), made_format);
        for (ZkSCanMsg *m : {made[0], made[2]})
            expect_new(m, 0x123);
        ASSERT_EQ(ZkCanMsg_destroy(ch), 0);
    }
}

// A monitor's callback switches CAN FD on for the channel and applies it
// (every receive monitor's ring made again, at the long item size) and gives
// the next monitor another depth: the next monitor stores the frame whole in
// its new ring, and the frames after it too.
TEST_F(RxDispatchTest, AMonitorsCallbackRebuildsTheRingsOfTheNextMonitors)
{
    static ZkSCanCh *the_channel;
    static ZkSCanMsg *next;
    the_channel = ch;
    ZkSCanMsg *first = nullptr;
    ASSERT_EQ(ZkCanMsg_createRxMonitor(&first, ch), 0);
    ASSERT_EQ(ZkCanMsg_createRxMonitor(&next, ch), 0);
    ZkCanMsg_start(first);
    ZkCanMsg_start(next);
    ZkCanMsg_connectEvent(first, [](void *, ZkSCanMsgItem *) {
        ZkCanCh_setFeature(the_channel, ZKCAN_CH_FEATURE_FD_ON);
        ZkCanCh_apply(the_channel);
        ZkCanMsg_setQueueSize(next, 3);
        ZkCanMsg_apply(next);
    }, nullptr);
    report(0x321, ZKCAN_MSG_FORMAT_FD_STD, ZKCAN_MAX_DATA, 0x40);
    ZkCanMsg_connectEvent(first, [](void *, ZkSCanMsgItem *) {}, nullptr);
    report(0x322, ZKCAN_MSG_FORMAT_FD_STD, ZKCAN_MAX_DATA, 0x80);
    EXPECT_EQ(next->monitorDepth, 3);
    for (uint32_t id : {0x321u, 0x322u}) {
        ZkSCanMsgItem got{};
        EXPECT_EQ(ZkCanMsg_readRxItem(next, &got), 0);
        EXPECT_EQ(got.status, ZKCAN_MSG_STATUS_NEW_DATA);
        EXPECT_EQ(got.id, id);
        EXPECT_EQ(got.length, ZKCAN_MAX_DATA);
        EXPECT_EQ(got.data[63], uint8_t((id == 0x321 ? 0x40 : 0x80) + 63)) << "the frame cut short";
    }
}

// Two thousand lives of a channel's messages, each ended by a receive
// object's callback that writes over its item, makes a monitor and the next
// life's receive object inside the dispatch and destroys the messages: the
// heap holds no more after the last life than after the first, but for the
// ring module's table entries, which it keeps for every ring ever made.
TEST_F(RxDispatchTest, ThousandsOfLivesEndedInsideTheDispatchLeaveTheHeapAsItWas)
{
    static ZkSCanCh *the_channel;
    the_channel = ch;
    const ZkCanMsgEventCb ends_the_life = [](void *, ZkSCanMsgItem *it) {
        it->id = 0x7FF;
        ZkSCanMsg *m = nullptr, *r = nullptr;
        ZkCanMsg_createRxMonitor(&m, the_channel);
        ZkCanMsg_start(m);
        ZkCanMsg_createRx(&r, the_channel, 0x100, ZKCAN_MSG_FORMAT_STD);
        ZkCanMsg_destroy(the_channel);
    };
    uint32_t used = 0;
    for (int life = 0; life < 2000; ++life) {
        ZkSCanMsg *own = rx(0x100);
        ZkCanMsg_connectEvent(own, ends_the_life, nullptr);
        report(0x100, ZKCAN_MSG_FORMAT_STD);
        ASSERT_EQ(ch->messages, nullptr) << "life " << life;
        if (life == 0)
            used = dlmalloc_bytes_in_use();
    }
    // Each life after the first made one monitor ring more.
    EXPECT_LE(dlmalloc_bytes_in_use(), used + 1999 * ZKMCR_ENTRY_BYTES);
}

}  // namespace
