// The receive dispatch against users' callbacks that misuse the item they are
// handed or the objects of the channel while the frame is on its way.
#include <cstring>
#include <vector>

#include "can/zkcanmsg.h"
#include "can_fixture.h"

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
    // A received frame as a back end reports it.
    void report(uint32_t id_word, int32_t format, uint32_t length = 8, uint8_t fill = 0x11)
    {
        ZkSCanMsgUpdate u{};
        u.kind = ZKCAN_UPDATE_FRAME;
        u.item.id = id_word;
        u.item.format = format;
        u.item.length = length;
        u.item.direction = ZKCAN_MSG_DIR_RX;
        u.item.status = ZKCAN_MSG_STATUS_NEW_DATA;
        u.item.rtr = ZKCAN_MSG_RTR_DISABLED;
        u.item.brs = ZKCAN_MSG_BRS_DISABLED;
        u.item.time = 0.5;
        for (uint32_t k = 0; k < ZKCAN_MAX_DATA; ++k)
            u.item.data[k] = uint8_t(fill + k);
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

}  // namespace
