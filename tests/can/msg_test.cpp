#include <cstring>
#include <vector>

#include "can/zkcanmsg.h"
#include "can/zkcanprint.h"
#include "can/zkmcr.h"
#include "can_fixture.h"
#include "frame/heap.h"
#include "support/can_reset.h"

namespace {

class MsgTest : public CanTest {
protected:
    void SetUp() override
    {
        CanTest::SetUp();
        ch = sim_channel(sim_board());
    }
    // A frame as a back end delivers it: flag bits in the identifier word.
    static ZkSCanMsgUpdate frame(uint32_t id, int32_t format, bool rtr = false, uint32_t length = 8)
    {
        ZkSCanMsgUpdate u{};
        u.kind = ZKCAN_UPDATE_FRAME;
        bool ext = format == ZKCAN_MSG_FORMAT_EXT || format == ZKCAN_MSG_FORMAT_FD_EXT;
        u.item.id = id | (ext ? uint32_t(ZKCAN_ID_EXT_FLAG) : 0u) | (rtr ? uint32_t(ZKCAN_ID_RTR_FLAG) : 0u);
        u.item.format = format;
        u.item.rtr = rtr ? 2 : 1;
        u.item.length = length;
        u.item.status = ZKCAN_MSG_STATUS_NEW_DATA;
        u.item.direction = ZKCAN_MSG_DIR_RX;
        for (uint32_t i = 0; i < 64; ++i)
            u.item.data[i] = uint8_t(i + 1);
        return u;
    }
    void dispatch(ZkSCanMsgUpdate u) { ZkCanMsg_updateRxMsg(ch, &u); }
    ZkSCanMsg *monitor(uint32_t id, uint32_t mask, int32_t format, int32_t rtr, uint32_t depth = 4)
    {
        ZkSCanMsg *m = nullptr;
        EXPECT_EQ(ZkCanMsg_createRxMonitor(&m, ch), 0);
        EXPECT_EQ(ZkCanMsg_setFilter(m, id, mask, format, rtr), 0);
        ZkCanMsg_setQueueSize(m, depth);
        EXPECT_EQ(ZkCanMsg_apply(m), 0);
        ZkCanMsg_start(m);
        return m;
    }
    static int drain(ZkSCanMsg *m)
    {
        int n = 0;
        ZkSCanMsgItem it{};
        for (;;) {
            ZkCanMsg_readRxItem(m, &it);
            if (it.status == ZKCAN_MSG_STATUS_NO_DATA)
                return n;
            ++n;
        }
    }
    ZkSCanCh *ch = nullptr;
};

TEST_F(MsgTest, FormatsByChannelKind)
{
    // object formats, filter formats: FD-capable channel, classic channel
    const struct {
        int32_t format;
        int32_t obj_fd, obj_classic, filter_fd, filter_classic;
    } cases[] = {
        {1, 0, 0, 0, 0},   {2, 0, 0, 0, 0},   {3, 33, 33, 0, 0}, {4, 0, 33, 0, 33},
        {5, 0, 33, 0, 33}, {6, 33, 33, 0, 33}, {7, 33, 33, 0, 0}, {8, 33, 33, 33, 33},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        ch->inventory.canFd = 1;
        EXPECT_EQ(ZkCanCh_checkFormat(ch, c.format), c.obj_fd);
        EXPECT_EQ(ZkCanCh_checkFilterFormat(ch, c.format), c.filter_fd);
        ch->inventory.canFd = 0;
        EXPECT_EQ(ZkCanCh_checkFormat(ch, c.format), c.obj_classic);
        EXPECT_EQ(ZkCanCh_checkFilterFormat(ch, c.format), c.filter_classic);
    }
}

TEST_F(MsgTest, IdentifierWidths)
{
    const struct {
        uint32_t id;
        int32_t format;
        int32_t code;
    } cases[] = {{0x7FF, 1, 0}, {0x800, 1, 34}, {0x1FFFFFFF, 2, 0}, {0x20000000, 2, 34},
                 {0x800, 4, 34}, {0x20000000, 7, 34}, {0xFFFFFFFF, 9, 0}};
    // A creator refuses through the same print place as the check: look at its
    // text first, then count the check's refusals from fresh limits.
    ZkSCanMsg *m;
    EXPECT_EQ(ZkCanMsg_createRx(&m, ch, 0x800, 1), 34);
    ASSERT_EQ(count_of(34), 1);
    EXPECT_NE(msgs().front().text.find("ZKCAN_MSG_FORMAT_STD"), std::string::npos) << msgs().front().text;
    clear_msgs();
    zkcan_print_reset();
    for (const auto &c : cases)
        EXPECT_EQ(ZkCanCh_checkId(ch, c.id, c.format, "test"), c.code) << c.id << " " << c.format;
    EXPECT_EQ(count_of(34), 3);  // format 7 refuses silently
}

TEST_F(MsgTest, CreatorsShareIdentifiersPerFormat)
{
    ZkSCanMsg *a, *b, *c;
    EXPECT_EQ(ZkCanMsg_createRx(&a, ch, 0x100, 1), 0);
    EXPECT_EQ(ZkCanMsg_createRx(&b, ch, 0x100, 1), 2);
    EXPECT_EQ(a, b);
    EXPECT_EQ(ZkCanMsg_createRx(&c, ch, 0x100, 2), 0);
    EXPECT_NE(a, c);
    ch->inventory.canFd = 0;
    EXPECT_EQ(ZkCanMsg_createRx(&c, ch, 0x100, 4), 33);
    ZkSCanMsg *t;
    ch->inventory.canFd = 1;
    EXPECT_EQ(ZkCanMsg_createTx(&t, ch, 0x123, 4), 0);
    EXPECT_EQ(ch->messages->list[4].count, 1);
    EXPECT_EQ(ch->messages->list[ZKCAN_LIST_TX_ALL].items[0], t);
    EXPECT_EQ(ZkCanMsg_createTx(&b, ch, 0x123, 4), 2);
    EXPECT_EQ(ZkCanMsg_createDataMonitor(&b, ch, -1), 36);
}

// A data monitor's depth has no limit of its own: only a ring whose storage
// the ring module cannot hold (it would end the application) is refused.
TEST_F(MsgTest, DataMonitorDepthIsLimitedOnlyByTheRing)
{
    ZkSCanCh *ch = sim_channel(sim_board());
    ZkSCanMsg *d = nullptr;
    ASSERT_EQ(ZkCanMsg_createDataMonitor(&d, ch, 70000), 0);
    EXPECT_EQ(d->monitorDepth, 70000);
    const int32_t largest = int32_t(0x7FFFFFFFu / sizeof(ZkSCanMsgUpdate)) - 1;
    clear_msgs();
    EXPECT_EQ(ZkCanMsg_createDataMonitor(&d, ch, largest + 1), 36);
    EXPECT_EQ(ZkCanMsg_createDataMonitor(&d, ch, INT32_MAX), 36);
    ASSERT_EQ(count_of(36), 1);  // the place's one print
    EXPECT_NE(msgs()[0].text.find("(0 to " + std::to_string(largest) + ")"), std::string::npos) << msgs()[0].text;
}

// A depth inside the accepted range whose ring the board's heap cannot hold:
// error 3 to the caller, the application goes on, nothing is left behind.
TEST_F(MsgTest, AMonitorRingTheHeapCannotHoldIsError3)
{
    ZkSCanCh *ch = sim_channel(sim_board());
    ZkSCanMsg *d = nullptr;
    ASSERT_EQ(ZkCanMsg_createDataMonitor(&d, ch, 4), 0);
    EXPECT_EQ(ZkCanMsg_createDataMonitor(&d, ch, 1000000), 3);
    EXPECT_EQ(d, nullptr);
    const uint32_t used = dlmalloc_bytes_in_use();  // the list's room has grown once
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(ZkCanMsg_createDataMonitor(&d, ch, 1000000), 3);
    EXPECT_EQ(ch->messages->list[ZKCAN_LIST_DATA_MONITOR].count, 1);
    EXPECT_EQ(dlmalloc_bytes_in_use(), used);
    ASSERT_EQ(ZkCanMsg_createDataMonitor(&d, ch, 4), 0);
}

// Every creator and a queue size's apply, with each of their allocations
// failing in turn: error 3 with nothing kept, never the end of the
// application, and the next request works.
TEST_F(MsgTest, AllocationFailuresAreError3AtEveryStep)
{
    ZkSCanCh *ch = sim_channel(sim_board());
    ZkSCanMsg *warm = nullptr;
    ASSERT_EQ(ZkCanMsg_createRx(&warm, ch, 0x7FF, 1), 0);  // the lists exist
    using creator = int32_t (*)(ZkSCanMsg **, ZkSCanCh *);
    const struct {
        const char *name;
        creator make;
    } creators[] = {
        {"createTx", [](ZkSCanMsg **m, ZkSCanCh *c) { return ZkCanMsg_createTx(m, c, 0x10, 1); }},
        {"createTxQueue", [](ZkSCanMsg **m, ZkSCanCh *c) { return ZkCanMsg_createTxQueue(m, c); }},
        {"createRx", [](ZkSCanMsg **m, ZkSCanCh *c) { return ZkCanMsg_createRx(m, c, 0x11, 1); }},
        {"createRxMonitor", [](ZkSCanMsg **m, ZkSCanCh *c) { return ZkCanMsg_createRxMonitor(m, c); }},
        {"createDataMonitor", [](ZkSCanMsg **m, ZkSCanCh *c) { return ZkCanMsg_createDataMonitor(m, c, 4); }},
    };
    for (const auto &c : creators) {
        for (unsigned n = 1; n <= 8; ++n) {
            SCOPED_TRACE(testing::Message() << c.name << ", allocation " << n);
            const uint32_t used = dlmalloc_bytes_in_use();
            heap_fail_nth_alloc(n);
            ZkSCanMsg *m = nullptr;
            const int32_t r = c.make(&m, ch);
            heap_fail_nth_alloc(0);
            if (r == 0) {
                ZkCanMsg_destroy(ch);
                ASSERT_EQ(ZkCanMsg_createRx(&warm, ch, 0x7FF, 1), 0);
                break;  // no allocation left to fail
            }
            EXPECT_EQ(r, 3);
            EXPECT_EQ(m, nullptr);
            // a ring's table entry stays (in the table's block, rounded up)
            EXPECT_LE(dlmalloc_bytes_in_use(), used + 2 * ZKMCR_ENTRY_BYTES);
        }
    }
    ZkSCanMsg *q = nullptr;
    ASSERT_EQ(ZkCanMsg_createTxQueue(&q, ch), 0);
    for (unsigned n = 1; n <= 4; ++n) {
        SCOPED_TRACE(testing::Message() << "queue size apply, allocation " << n);
        ASSERT_EQ(ZkCanMsg_setQueueSize(q, 40 + n), 0);
        heap_fail_nth_alloc(n);
        const int32_t r = ZkCanMsg_apply(q);
        heap_fail_nth_alloc(0);
        EXPECT_TRUE(r == 0 || r == 3) << r;
    }
    ASSERT_EQ(ZkCanMsg_setQueueSize(q, 64), 0);
    EXPECT_EQ(ZkCanMsg_apply(q), 0);
}

TEST_F(MsgTest, ListsStaySortedAndBisectionFindsEveryObject)
{
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 200; ++i)
        ids.push_back((i * 7919u) % 2000u);  // distinct, scrambled
    for (uint32_t id : ids) {
        ZkSCanMsg *m;
        ASSERT_EQ(ZkCanMsg_createRx(&m, ch, id, 1), 0);
    }
    const ZkSCanMsgList &l = ch->messages->list[8];
    ASSERT_EQ(l.count, 200);
    for (int32_t i = 1; i < l.count; ++i)
        EXPECT_LT(l.items[i - 1]->item.id, l.items[i]->item.id);
    for (uint32_t id : ids) {
        ZkSCanMsg *m = ZkCanMsg_bsearch(id, l.items, l.count);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->item.id, id);
    }
    EXPECT_EQ(ZkCanMsg_bsearch(2001, l.items, l.count), nullptr);
    EXPECT_EQ(ZkCanMsg_bsearch(5, nullptr, 0), nullptr);
}

TEST_F(MsgTest, FramesAgainstObjectsAndMonitors)
{
    ZkSCanMsg *std_rx, *ext_rx;
    ZkCanMsg_createRx(&std_rx, ch, 0x100, 1);
    ZkCanMsg_createRx(&ext_rx, ch, 0x100, 2);
    ZkCanMsg_start(std_rx);
    ZkCanMsg_start(ext_rx);
    ZkSCanMsg *ext_mon = monitor(0x100, 0x1FFFFFFF, 2, 3);
    ZkSCanMsg *data_mon = monitor(0, 0, 1, 2);  // standard remote frames only
    ZkSCanMsg *open_mon = monitor(0, 0, 7, 3);

    dispatch(frame(0x100, 2));
    EXPECT_EQ(ext_rx->item.status, ZKCAN_MSG_STATUS_NEW_DATA);
    EXPECT_EQ(ext_rx->item.id, 0x100u);  // flag bits gone
    EXPECT_EQ(std_rx->item.status, ZKCAN_MSG_STATUS_NO_DATA);
    EXPECT_EQ(drain(ext_mon), 1);
    EXPECT_EQ(drain(data_mon), 0);
    dispatch(frame(0x100, 1, true));
    EXPECT_EQ(drain(data_mon), 1);
    EXPECT_EQ(drain(ext_mon), 0);
    EXPECT_EQ(drain(open_mon), 2);

    // Unread twice: data lost, counted once per overwritten frame.
    dispatch(frame(0x100, 2));
    EXPECT_EQ(ext_rx->item.status, ZKCAN_MSG_STATUS_DATA_LOST);
    EXPECT_EQ(ch->lostRxCount, 1u);
    ZkSCanMsgItem it{};
    ZkCanMsg_readRxItem(ext_rx, &it);
    EXPECT_EQ(it.status, ZKCAN_MSG_STATUS_DATA_LOST);
    EXPECT_EQ(it.count, 2);  // two extended frames since the start
    dispatch(frame(0x100, 2));
    EXPECT_EQ(ext_rx->item.status, ZKCAN_MSG_STATUS_NEW_DATA);
}

TEST_F(MsgTest, StoppedMonitorStoresNothingAndStartsAtTheWritePosition)
{
    ZkSCanMsg *m = monitor(0, 0, 7, 3, 20);
    ZkCanMsg_stop(m);
    for (int i = 0; i < 10; ++i)
        dispatch(frame(0x10, 1));
    ZkCanMsg_start(m);
    EXPECT_EQ(drain(m), 0);
    dispatch(frame(0x10, 1));
    EXPECT_EQ(drain(m), 1);
}

TEST_F(MsgTest, MonitorOverrunLosesTheOldestAndReportsStatus3)
{
    ZkSCanMsg *m = monitor(0, 0, 7, 3, 2);  // a ring of depth 3: three unread items
    for (uint32_t id = 1; id <= 4; ++id)
        dispatch(frame(id, 1));
    EXPECT_EQ(m->item.status, ZKCAN_MSG_STATUS_DATA_LOST);
    EXPECT_EQ(ch->lostRxCount, 1u);
    ZkSCanMsgItem it{};
    ZkCanMsg_readRxItem(m, &it);
    EXPECT_EQ(it.status, ZKCAN_MSG_STATUS_DATA_LOST);
    EXPECT_EQ(it.id, 2u);
    ZkCanMsg_readRxItem(m, &it);
    EXPECT_EQ(it.status, ZKCAN_MSG_STATUS_NEW_DATA);
    EXPECT_EQ(it.id, 3u);
}

std::vector<uint32_t> seen;
void on_item(void *, ZkSCanMsgItem *it) { seen.push_back(it->id); }

TEST_F(MsgTest, DataMonitorOfDepthZeroOnlyCallsBack)
{
    seen.clear();
    ZkSCanMsg *d;
    ASSERT_EQ(ZkCanMsg_createDataMonitor(&d, ch, 0), 0);
    ZkCanMsg_connectEvent(d, on_item, nullptr);
    ZkCanMsg_start(d);
    dispatch(frame(0x55, 1));
    dispatch(frame(0x56, 1));
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x55, 0x56}));
    ZkSCanMsgUpdate rec{};
    EXPECT_EQ(ZkCanMsg_readDataMonitorItem(d, sizeof rec, &rec), 0);
    EXPECT_EQ(rec.kind, 1);
}

TEST_F(MsgTest, DataMonitorStoresWholeRecords)
{
    ZkSCanMsg *d;
    ZkCanMsg_createDataMonitor(&d, ch, 4);
    ZkCanMsg_start(d);
    dispatch(frame(0x77, 5, false, 64));
    ZkSCanMsgUpdate rec{};
    EXPECT_EQ(ZkCanMsg_readDataMonitorItem(d, 3, &rec), 0);
    EXPECT_EQ(rec.kind, 0);  // a length below 4 touches nothing
    EXPECT_EQ(ZkCanMsg_readDataMonitorItem(d, sizeof rec, &rec), 0);
    EXPECT_EQ(rec.kind, ZKCAN_UPDATE_FRAME);
    EXPECT_EQ(rec.item.id, 0x77u);
    EXPECT_EQ(rec.item.data[63], 64);
    EXPECT_EQ(rec.item.count, 1);
    // No record, or a length that ends before the item's count: a warning
    // and 1, or nothing written past the length.
    dispatch(frame(0x78, 5, false, 8));
    EXPECT_EQ(ZkCanMsg_readDataMonitorItem(d, sizeof rec, nullptr), 1);
    std::memset(&rec, 0xAB, sizeof rec);
    const uint32_t length = offsetof(ZkSCanMsgUpdate, item) + offsetof(ZkSCanMsgItem, count);
    EXPECT_EQ(ZkCanMsg_readDataMonitorItem(d, length, &rec), 0);
    EXPECT_EQ(rec.kind, ZKCAN_UPDATE_FRAME);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&rec);
    for (size_t k = length; k < sizeof rec; ++k)
        ASSERT_EQ(bytes[k], 0xAB) << "byte " << k;
}

TEST_F(MsgTest, DispatchTakesOnlyReceiveFormatsAndAtMost64Bytes)
{
    ZkSCanMsg *rx;
    ZkCanMsg_createRx(&rx, ch, 0x1, 1);
    ZkCanMsg_start(rx);
    for (int32_t f : {0, 3, 6, 7, 8, -1, 1000}) {
        ZkSCanMsgUpdate u = frame(0x1, 1);
        u.item.format = f;
        dispatch(u);
    }
    EXPECT_EQ(rx->item.count, 0);
    ZkSCanMsgUpdate u = frame(0x1, 1);
    u.item.length = 0xFFFFFFFF;
    dispatch(u);
    EXPECT_EQ(rx->item.length, 64u);
    ZkSCanMsgUpdate odd = frame(0x1, 1);
    odd.kind = 3;
    dispatch(odd);
    EXPECT_EQ(rx->item.count, 1);
}

TEST_F(MsgTest, FdSwitchRebuildsMonitorRingsWithWholeItems)
{
    ZkSCanMsg *m = monitor(0, 0, 7, 3, 4);
    EXPECT_EQ(zkmcr_element_length(m->monitorRing), ZKCAN_ITEM_SIZE_SHORT);
    dispatch(frame(0x1, 1));
    ZkCanCh_setFeature(ch, ZKCAN_CH_FEATURE_FD_ON);
    EXPECT_EQ(ZkCanCh_apply(ch), 0);
    EXPECT_EQ(zkmcr_element_length(m->monitorRing), ZKCAN_ITEM_SIZE);
    EXPECT_EQ(drain(m), 0);  // emptied
    dispatch(frame(0x2, 5, false, 64));
    ZkSCanMsgItem it{};
    ZkCanMsg_readRxItem(m, &it);
    EXPECT_EQ(it.data[63], 64);
}

TEST_F(MsgTest, ClassicSizeReadLeavesTheRestUntouched)
{
    ZkSCanMsg *rx;
    ZkCanMsg_createRx(&rx, ch, 0x1, 1);
    ZkCanMsg_start(rx);
    dispatch(frame(0x1, 1));
    ZkSCanMsgItem it;
    std::memset(&it, 0xEE, sizeof it);
    ZkCanMsg_readRxItem(rx, &it);
    EXPECT_EQ(it.data[7], 8);
    EXPECT_EQ(it.data[8], 0xEE);
}

TEST_F(MsgTest, FilterChecks)
{
    ZkSCanMsg *m, *rx;
    ZkCanMsg_createRxMonitor(&m, ch);
    ZkCanMsg_createRx(&rx, ch, 1, 1);
    EXPECT_EQ(ZkCanMsg_setFilter(rx, 0, 0, 1, 1), 32);
    EXPECT_EQ(ZkCanMsg_setFilter(m, 0x7FF, 0x800, 1, 1), 37);
    EXPECT_EQ(ZkCanMsg_setFilter(m, 0x7FF, 0x800, 2, 1), 0);
    EXPECT_EQ(ZkCanMsg_setFilter(m, 0, 0, 1, 0), 42);
    EXPECT_EQ(ZkCanMsg_setFilter(m, 0, 0, 1, 4), 42);
    EXPECT_EQ(ZkCanMsg_setFilter(m, 0, 0, 8, 1), 33);
    ch->inventory.canFd = 0;
    EXPECT_EQ(ZkCanMsg_setFilter(m, 0, 0, 4, 1), 33);
    ch->inventory.canFd = 1;
    // Format 2, remote state 1: bits 29 and 30 in the mask, 29 set and 30 clear in the identifier.
    ZkCanMsg_setFilter(m, 0x100, 0x1FFFFFFF, 2, 1);
    ZkCanMsg_apply(m);
    EXPECT_EQ(m->filterMask, 0x1FFFFFFFu | ZKCAN_ID_EXT_FLAG | ZKCAN_ID_RTR_FLAG);
    EXPECT_EQ(m->filterId, 0x100u | ZKCAN_ID_EXT_FLAG);
}

TEST_F(MsgTest, StartAndStopOfEachKind)
{
    ZkSCanMsg *rx;
    ZkCanMsg_createRx(&rx, ch, 1, 1);
    ZkCanMsg_start(rx);
    dispatch(frame(1, 1));
    ZkCanMsg_stop(rx);
    dispatch(frame(1, 1));
    EXPECT_EQ(rx->item.count, 1);  // stopped: left unchanged
    ZkCanMsg_start(rx);
    EXPECT_EQ(rx->item.count, 0);
    EXPECT_EQ(rx->item.status, ZKCAN_MSG_STATUS_NO_DATA);
    EXPECT_EQ(ZkCanMsg_start(nullptr), 1);
    char junk[40] = "Other";
    EXPECT_EQ(ZkCanMsg_stop(reinterpret_cast<ZkSCanMsg *>(junk)), 128);
}

TEST_F(MsgTest, AfterTeardownTheDispatchFindsNothing)
{
    ZkSCanMsg *rx, *q;
    ZkCanMsg_createRx(&rx, ch, 1, 1);
    ZkCanMsg_start(rx);
    monitor(0, 0, 7, 3);
    ZkCanMsg_createTxQueue(&q, ch);
    ZkCanMsg_createTx(&q, ch, 5, 1);
    EXPECT_EQ(ch->signals[ZKCAN_SIG_TRANSMIT].slot[0], ZkCanMsg_transmitSimulatedCb);
    EXPECT_EQ(ZkCanMsg_destroy(ch), 0);
    EXPECT_EQ(ch->messages, nullptr);
    dispatch(frame(1, 1));  // nothing left to reach; the sanitizer would see a freed object
    // The transmit signal no longer names the freed queues.
    EXPECT_EQ(ZkBusSignal_call(&ch->signals[ZKCAN_SIG_TRANSMIT], nullptr), 0);
    EXPECT_EQ(ch->signals[ZKCAN_SIG_TRANSMIT].slot[0], nullptr);
}

// The simulated channel's transmit slot given no item (its signal called
// with no argument, or a user's direct call) refuses it and echoes nothing.
TEST_F(MsgTest, ASimulatedTransmitOfNoItemIsRefused)
{
    ZkSCanMsg *tx;
    ZkSCanMsg *rx;
    ZkCanMsg_createTx(&tx, ch, 5, 1);
    ZkCanMsg_createRx(&rx, ch, 5, 1);
    ZkCanMsg_start(rx);
    EXPECT_EQ(ZkCanMsg_transmitSimulatedCb(tx, nullptr), 1);
    EXPECT_EQ(ZkBusSignal_call(&ch->signals[ZKCAN_SIG_TRANSMIT], nullptr), 1);
    EXPECT_EQ(rx->item.count, 0);
}

// A user's event callback that destroys the channel's messages (the freed
// memory taken over by something else at once) ends the dispatch of that
// frame: no further object of the freed registry is read or reached.
TEST_F(MsgTest, ACallbackThatDestroysTheMessagesEndsTheDispatch)
{
    static ZkSCanCh *target;
    static int calls;
    target = ch;
    calls = 0;
    auto destroy_all = [](void *, ZkSCanMsgItem *) {
        ++calls;
        ZkCanMsg_destroy(target);
        // Whatever the heap hands out next lies where the registry was.
        for (int i = 0; i < 64; ++i)
            std::memset(hblib_malloc(sizeof(ZkSCanMsgLists)), 0x7F, sizeof(ZkSCanMsgLists));
    };
    const struct {
        const char *where;
        void (*make)(ZkSCanCh *, ZkCanMsgEventCb);
    } cases[] = {
        {"receive object", [](ZkSCanCh *c, ZkCanMsgEventCb cb) {
             ZkSCanMsg *m = nullptr;
             ZkCanMsg_createRx(&m, c, 1, 1);
             ZkCanMsg_connectEvent(m, cb, nullptr);
             ZkCanMsg_start(m);
         }},
        {"monitor", [](ZkSCanCh *c, ZkCanMsgEventCb cb) {
             ZkSCanMsg *m = nullptr;
             ZkCanMsg_createRxMonitor(&m, c);
             ZkCanMsg_connectEvent(m, cb, nullptr);
             ZkCanMsg_start(m);
         }},
        {"data monitor", [](ZkSCanCh *c, ZkCanMsgEventCb cb) {
             ZkSCanMsg *m = nullptr;
             ZkCanMsg_createDataMonitor(&m, c, 4);
             ZkCanMsg_connectEvent(m, cb, nullptr);
             ZkCanMsg_start(m);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        calls = 0;
        c.make(ch, destroy_all);
        for (int k = 0; k < 3; ++k)  // more objects behind the first, each with the callback
            c.make(ch, destroy_all);
        monitor(0, 0, 7, 3);
        dispatch(frame(1, 1));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(ch->messages, nullptr);
        dispatch(frame(1, 1));
        EXPECT_EQ(calls, 1);
    }
}

// A channel whose messages were all destroyed is still a channel: every kind
// of message can be made on it again (and destroyed again), many times over.
TEST_F(MsgTest, EveryCreatorWorksAgainAfterTheMessagesWereDestroyed)
{
    const struct {
        const char *name;
        int32_t (*make)(ZkSCanMsg **, ZkSCanCh *);
    } creators[] = {
        {"createTx", [](ZkSCanMsg **m, ZkSCanCh *c) { return ZkCanMsg_createTx(m, c, 5, 1); }},
        {"createTxQueue", [](ZkSCanMsg **m, ZkSCanCh *c) { return ZkCanMsg_createTxQueue(m, c); }},
        {"createRx", [](ZkSCanMsg **m, ZkSCanCh *c) { return ZkCanMsg_createRx(m, c, 1, 1); }},
        {"createRxMonitor", [](ZkSCanMsg **m, ZkSCanCh *c) { return ZkCanMsg_createRxMonitor(m, c); }},
        {"createDataMonitor", [](ZkSCanMsg **m, ZkSCanCh *c) { return ZkCanMsg_createDataMonitor(m, c, 4); }},
    };
    for (int round = 0; round < 20; ++round) {
        for (const auto &c : creators) {
            ASSERT_EQ(ZkCanMsg_destroy(ch), 0) << c.name;
            ZkSCanMsg *m = nullptr;
            ASSERT_EQ(c.make(&m, ch), 0) << c.name << ", round " << round;
            ASSERT_NE(m, nullptr) << c.name;
            EXPECT_EQ(ZkCanMsg_start(m), 0) << c.name;
        }
    }
    EXPECT_EQ(ZkCanMsg_destroy(ch), 0);
    EXPECT_EQ(ZkCanMsg_destroy(ch), 0);  // nothing left: nothing to do
}

TEST_F(MsgTest, PrintStateDumpsTheTransmitSide)
{
    ZkSCanMsg *q;
    ZkCanMsg_createTxQueue(&q, ch);
    clear_msgs();
    ZkCanCh_printState(ch);
    ASSERT_EQ(msgs().size(), 4u);
    EXPECT_EQ(msgs()[1].text, "ZkCanMsgSrv_printState: PendingTxMessages SW 0 HW 0");
    EXPECT_EQ(msgs()[2].text, "ZkCanCh_printState 1755 TxFifoLevel 0 0");
    EXPECT_EQ(msgs()[3].text, "ZkCanMsgTxQueue_printState: SwUnusedTxMessages 2 TxQueueCount 0");
}

TEST_F(MsgTest, DestroyingTheChannelFreesEveryObject)
{
    ZkSCanBoard *b = sim_board(7);
    // A ring buffer's table entry stays when the ring goes (its index is
    // never reused): four entries, one for each object below with a ring,
    // are all a round may leave. Measured once the table is there.
    uint32_t used = 0, entries = 0;
    for (int round = 0; round < 4; ++round) {
        ZkSCanCh *c = sim_channel(b, 2);
        ZkSCanMsg *m;
        EXPECT_EQ(ZkCanMsg_createRx(&m, c, 1, 1), 0);
        EXPECT_EQ(ZkCanMsg_createTx(&m, c, 1, 1), 0);
        EXPECT_EQ(ZkCanMsg_createTxQueue(&m, c), 0);
        EXPECT_EQ(ZkCanMsg_createRxMonitor(&m, c), 0);
        EXPECT_EQ(ZkCanMsg_createDataMonitor(&m, c, 3), 0);
        EXPECT_EQ(ZkCanCh_destroy(&c), 0);
        if (round > 0) {
            EXPECT_EQ(dlmalloc_bytes_in_use(), used + entries) << "round " << round;
        }
        if (round == 0) {  // the first round also makes the channel list, which stays
            const uint32_t before = dlmalloc_bytes_in_use();
            for (int k = 0; k < 4; ++k) {
                uint32_t ring = 0;
                zkmcr_buffer(8, 1, &ring);
                zkmcr_destroy(ring);
            }
            entries = dlmalloc_bytes_in_use() - before;
        }
        used = dlmalloc_bytes_in_use();
    }
}

}  // namespace

namespace {

// A monitor's new depth whose ring or reader cannot be had: error 3, and the
// monitor keeps its ring with the frames in it; the same apply works next.
TEST_F(MsgTest, AFailedNewDepthKeepsTheMonitorsRingAndFrames)
{
    for (unsigned n = 1; n <= 2; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n);
        ZkSCanMsg *m = monitor(0, 0, 7, 3, 4);
        dispatch(frame(0x1, 1));
        dispatch(frame(0x2, 1));
        ASSERT_EQ(ZkCanMsg_setQueueSize(m, 8), 0);
        heap_fail_nth_alloc(n);
        EXPECT_EQ(ZkCanMsg_apply(m), 3);
        heap_fail_nth_alloc(0);
        EXPECT_EQ(m->monitorDepth, 4);
        EXPECT_EQ(drain(m), 2);
        dispatch(frame(0x3, 1));
        EXPECT_EQ(drain(m), 1);
        EXPECT_EQ(ZkCanMsg_apply(m), 0);
        EXPECT_EQ(m->monitorDepth, 8);
        ZkCanMsg_destroy(ch);
    }
}

}  // namespace
