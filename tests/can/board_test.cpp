// Boards and the hardware dispatch, against the recording type-1 back end
// (the CAN FD module's back end has its own tests on the simulated module).
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "can/zkcanbusstat.h"
#include "can/zkcanhw.h"
#include "can/zkcanmsg.h"
#include "can_fixture.h"
#include "tp1_fake.h"
#include "frame/boot_fixture.h"
#include "frame/heap.h"
#include "host/vcm.h"
#include "can/zkmcr.h"
#include "support/can_reset.h"
#include "support/heap_steps.h"

namespace {

constexpr uint32_t slot_address(unsigned slot) { return 0x06000000u | slot << 21; }

class BoardHwTest : public CanTest {
protected:
    void SetUp() override
    {
        CanTest::SetUp();
        tp1_fake.reset();
        std::memset(can_tp1_ch_map, 0, sizeof can_tp1_ch_map);
    }
    // Slot `slot` holds a module of this class and type.
    static void module(unsigned slot, uint16_t cls, uint16_t type)
    {
        zk7310_slot_cfg cfg{};
        cfg.cls = cls;
        cfg.type = type;
        zk7310_fixture_set_slot(slot, cfg);
    }
};

TEST_F(BoardHwTest, TypeBySlotClass)
{
    const struct {
        uint16_t cls, type;
        int32_t code, board_type;
    } cases[] = {{64, 1, 0, 6}, {96, 1, 0, 7}, {96, 2, 5, 1}, {0, 0, 5, 1}};
    for (const auto &c : cases) {
        module(4, c.cls, c.type);
        ZkCanBoardType t = 0;
        EXPECT_EQ(ZkCanBoardHw_getType(slot_address(4), &t), c.code);
        EXPECT_EQ(t, c.board_type);
    }
}

// A module number where the address belongs (a number below 16 has no
// module bits) names no module, whatever sits in slot 0: no board, 5, and
// the module's driver is never started on it (it would end the application).
TEST_F(BoardHwTest, AnAddressThatNamesNoModuleIsNoBoard)
{
    for (const uint16_t cls : {64, 96}) {
        module(0, cls, 1);
        for (const uint32_t address : {0u, 1u, 2u, 15u, 0x1FFFFFu}) {
            SCOPED_TRACE(address);
            tp1_fake.reset();
            ZkCanBoardType t = 0;
            EXPECT_EQ(ZkCanBoardHw_getType(address, &t), 5);
            EXPECT_EQ(t, 1);
            ZkSCanBoard *b = reinterpret_cast<ZkSCanBoard *>(1);
            EXPECT_EQ(ZkCanBoard_create(&b, address), 5);
            EXPECT_EQ(b, nullptr);
            EXPECT_FALSE(tp1_fake.called("ZkCanBoardTp1_init"));
            EXPECT_EQ(g_ZkCanBoards[0].board, nullptr);
        }
        ZkCanBoardType t = 0;
        EXPECT_EQ(ZkCanBoardHw_getType(slot_address(0), &t), 0);  // the module's own address
    }
}

TEST_F(BoardHwTest, SharedBoardIsCountedAndRegistersTheLibraryOnce)
{
    module(2, 64, 1);
    module(5, 64, 1);
    ZkSCanBoard *a = nullptr, *b = nullptr, *c = nullptr;
    EXPECT_EQ(ZkCanBoard_create(&a, slot_address(2)), 0);
    EXPECT_EQ(ZkCanBoard_create(&b, slot_address(2)), 2);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refCount, 2);
    EXPECT_EQ(g_ZkCanBoards[2].board, a);
    EXPECT_EQ(ZkCanBoard_create(&c, slot_address(5)), 0);
    EXPECT_EQ(c->type, 6);
    vcm_module_entry *e = vcm_module_find(VCM_ID_CAN, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "CAN Communication Module");
    EXPECT_EQ(vcm_module_find(VCM_ID_CAN, e), nullptr);
    EXPECT_TRUE(tp1_fake.called("ZkCanBoardTp1_init"));
    EXPECT_EQ(ZkCanBoard_destroy(&b), 0);
    EXPECT_EQ(g_ZkCanBoards[2].board, a);
    EXPECT_EQ(ZkCanBoard_destroy(&a), 0);
    EXPECT_EQ(g_ZkCanBoards[2].board, nullptr);  // no entry left behind
    ZkSCanBoard *none = nullptr;
    clear_msgs();
    EXPECT_EQ(ZkCanBoard_destroy(&none), 1);
    ASSERT_FALSE(msgs().empty());
    EXPECT_NE(msgs()[0].text.find("*pBoard"), std::string::npos);
}

TEST_F(BoardHwTest, NoCanModuleIsReportedOnce)
{
    ZkSCanBoard *b = nullptr;
    EXPECT_EQ(ZkCanBoard_create(&b, slot_address(7)), 5);
    EXPECT_EQ(ZkCanBoard_create(&b, slot_address(7)), 5);
    EXPECT_EQ(numbers(), (std::vector<int>{5, 160}));
    EXPECT_EQ(msgs()[0].text, "ZkCan:  The selected target hardware was not found.");
    EXPECT_EQ(g_pZkCanBoardList.next, &g_pZkCanBoardList);
}

TEST_F(BoardHwTest, ClassicChannelGetsItsQueuePairOnce)
{
    module(3, 64, 1);
    ZkSCanBoard *b = nullptr;
    ZkCanBoard_create(&b, slot_address(3));
    ZkSCanCh *ch = nullptr;
    ASSERT_EQ(ZkCanCh_create(&ch, b, 2), 0);
    EXPECT_EQ(ch->msgServer.twoHwQueues, 1);
    ZkCanTxQueuePair *pair = g_ZkCanTxMsgs[3][1];
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->slot, 3);
    EXPECT_EQ(pair->index, 1);
    EXPECT_EQ(ZkCanMsgHw_SetupTwoTxQueues(ch), 0);
    EXPECT_EQ(g_ZkCanTxMsgs[3][1], pair);
    EXPECT_EQ(ZkCanMsgHw_SetupTwoTxQueues(nullptr), 1);
    ZkCanMsgHw_freeTwoTxQueues();
}

// The pair's record, either ring or either reader the heap cannot give: error
// 3, nothing kept but the rings' table entries, and the next setup works.
TEST_F(BoardHwTest, AQueuePairTheHeapCannotHoldIsError3AtEveryStep)
{
    module(3, 64, 1);
    ZkSCanBoard *b = nullptr;
    ZkCanBoard_create(&b, slot_address(3));
    ZkSCanCh *ch = nullptr;
    ASSERT_EQ(ZkCanCh_create(&ch, b, 2), 0);
    ZkCanMsgHw_freeTwoTxQueues();
    for (unsigned n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n);
        ASSERT_LE(n, 16u);
        const uint32_t used = dlmalloc_bytes_in_use();
        heap_fail_nth_alloc(n);
        const int32_t r = ZkCanMsgHw_SetupTwoTxQueues(ch);
        heap_fail_nth_alloc(0);
        if (r == 0)
            break;
        EXPECT_EQ(r, 3);
        EXPECT_EQ(g_ZkCanTxMsgs[3][1], nullptr);
        EXPECT_LE(dlmalloc_bytes_in_use(), used + 2 * ZKMCR_ENTRY_BYTES);
    }
    ZkCanTxQueuePair *pair = g_ZkCanTxMsgs[3][1];
    ASSERT_NE(pair, nullptr);
    uint8_t in[ZKCAN_ITEM_SIZE_SHORT] = {7}, out[ZKCAN_ITEM_SIZE_SHORT] = {};
    EXPECT_EQ(zkmcr_write(pair->ring2, in), ZKMCR_WRITTEN);
    EXPECT_EQ(zkmcr_read(pair->ring2, pair->client2, out), 0);
    EXPECT_EQ(out[0], 7);
    ZkCanMsgHw_freeTwoTxQueues();
}

TEST_F(BoardHwTest, LegacyMappingOfSlot3Index1)
{
    static can_tp1_ch_record rec;
    rec = {slot_address(3), 3, -1, 1};
    can_tp1_ch_map[3][1] = reinterpret_cast<can_tp1_channel_rec *>(&rec);
    EXPECT_EQ(ZkCanHw_recoverFromLegacyChannel(&rec), nullptr);  // no board in slot 3
    module(3, 64, 1);
    ZkSCanBoard *b = nullptr;
    ZkCanBoard_create(&b, slot_address(3));
    ZkSCanCh *ch = ZkCanHw_recoverFromLegacyChannel(&rec);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->channelNo, 2u);
    EXPECT_EQ(ch->busMode, 1);
    EXPECT_EQ(ch->isLegacy, 1);
    EXPECT_EQ(ch->backEnd, &rec);
    EXPECT_EQ(ZkCanHw_recoverFromLegacyChannel(&rec), ch);
    EXPECT_EQ(ZkCanCh_start(&rec), 0);
    // A pointer outside the legacy map is refused, never read as a record.
    can_tp1_ch_record elsewhere = rec;
    EXPECT_EQ(ZkCanHw_recoverFromLegacyChannel(&elsewhere), nullptr);
    EXPECT_EQ(ZkCanCh_start(&elsewhere), 128);
    void *handle = nullptr;
    EXPECT_EQ(ZkCanCh_getHandle(&handle, slot_address(3), 2), 5);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(ZkCanCh_getHandle(&handle, slot_address(3), 0), 5);  // no record there
    EXPECT_EQ(ZkCanCh_getHandle(&handle, slot_address(3), 1), 0);
    EXPECT_EQ(handle, static_cast<void *>(&rec));
    ZkCanMsgHw_freeTwoTxQueues();
}

// The legacy record's look-up by address takes only an address that names a
// module: a module number where the address belongs (1, as a board's create
// is given by mistake) would read slot 0's record and hand out that module's
// channel as the caller's. 5 and no record, as for a slot without one.
TEST_F(BoardHwTest, ALegacyHandleIsNotFoundByAModuleNumber)
{
    static can_tp1_ch_record rec;
    rec = {slot_address(0), 0, -1, 0};
    can_tp1_ch_map[0][0] = reinterpret_cast<can_tp1_channel_rec *>(&rec);
    module(0, 64, 1);
    for (const uint32_t address : {0u, 1u, 2u, 15u, 0x1FFFFFu}) {
        void *handle = &rec;
        EXPECT_EQ(ZkCanCh_getHandle(&handle, address, 0), 5) << address;
        EXPECT_EQ(handle, nullptr) << address;
    }
    void *handle = nullptr;
    EXPECT_EQ(ZkCanCh_getHandle(&handle, slot_address(0), 0), 0);  // the module's own address
    EXPECT_EQ(handle, static_cast<void *>(&rec));
}

TEST_F(BoardHwTest, ClassicTransceiverCodesAreMapped)
{
    module(3, 64, 1);
    ZkSCanBoard *b = nullptr;
    ZkCanBoard_create(&b, slot_address(3));
    ZkSCanCh *ch = nullptr;
    ZkCanCh_create(&ch, b, 1);
    ch->backEnd = ch;
    ch->inventory.transceiver[1].modeCapable = 1;
    const std::pair<int32_t, int32_t> codes[] = {{152, 129}, {302, 120}, {5, 122}, {6, 118}, {0, 0}, {77, 77}};
    for (auto [in, out] : codes) {
        tp1_fake.code = in;
        int32_t state;
        EXPECT_EQ(ZkCanCh_getTransceiverState(ch, &state), out) << in;
    }
    ZkCanMsgHw_freeTwoTxQueues();
}

TEST_F(BoardHwTest, ServiceRunsAtMostOncePerMillisecond)
{
    ZkSCanCh *ch = sim_channel(sim_board());
    int applies = 0;
    ZkBusSignal_connect(&ch->signals[ZKCAN_SIG_APPLY], &applies, [](void *u, void *) {
        ++*static_cast<int *>(u);
        return 0;
    });
    board::time_advance(uint64_t(0.002 * double(board::time_rate())));
    EXPECT_EQ(ZkCanBoard_service(), 0);
    ch->pendingChanges = ZKCAN_CHG_BUSMODE;
    EXPECT_EQ(ZkCanBoard_service(), 0);
    EXPECT_EQ(ch->pendingChanges, ZKCAN_CHG_BUSMODE);  // skipped within the millisecond
    board::time_advance(uint64_t(0.002 * double(board::time_rate())));
    EXPECT_EQ(ZkCanBoard_service(), 0);
    EXPECT_EQ(ch->pendingChanges, 0u);
    EXPECT_GE(applies, 1);
}

TEST_F(BoardHwTest, BoardWithChannelsIsKeptUntilTheyGo)
{
    module(6, 64, 1);
    ZkSCanBoard *b = nullptr;
    ZkCanBoard_create(&b, slot_address(6));
    ZkSCanCh *ch = nullptr;
    ZkCanCh_create(&ch, b, 1);
    ZkSCanBoard *copy = b;
    EXPECT_EQ(ZkCanBoard_destroy(&copy), 0);
    EXPECT_EQ(ch->board, b);  // still there for its channel
    EXPECT_EQ(ZkCanBoard_updateAll(), 0);
    ZkCanCh_destroy(&ch);
}

// Counts of handles at their limits: a create past the top stays there (a
// wrap would free the object under its holders' handles), and a board kept
// for its channels is not counted below none by a stale copy's destroy (the
// next create's handle would then be freed with the last channel).
TEST_F(BoardHwTest, HandleCountsStayWithinTheirRange)
{
    module(6, 64, 1);
    ZkSCanBoard *b = nullptr, *again = nullptr;
    ASSERT_EQ(ZkCanBoard_create(&b, slot_address(6)), 0);
    b->refCount = INT32_MAX;  // as after that many creates
    EXPECT_EQ(ZkCanBoard_create(&again, slot_address(6)), 2);
    EXPECT_EQ(b->refCount, INT32_MAX);
    b->refCount = 1;

    ZkSCanCh *ch = nullptr, *ch_again = nullptr;
    ASSERT_EQ(ZkCanCh_create(&ch, b, 1), 0);
    ch->refCount = UINT32_MAX;
    EXPECT_EQ(ZkCanCh_create(&ch_again, b, 1), 2);
    EXPECT_EQ(ch->refCount, UINT32_MAX);
    ch->refCount = 1;

    ZkSCanBoard *copy = b, *stale = b;
    EXPECT_EQ(ZkCanBoard_destroy(&copy), 0);   // kept for its channel
    EXPECT_EQ(ZkCanBoard_destroy(&stale), 0);  // a second copy of the same handle
    EXPECT_EQ(b->refCount, 0);
    ZkSCanBoard *held = nullptr;
    ASSERT_EQ(ZkCanBoard_create(&held, slot_address(6)), 2);
    EXPECT_EQ(ZkCanCh_destroy(&ch), 0);
    ASSERT_TRUE(ZkCanBoard_isLive(held)) << "the board freed under a handle its create gave";
    EXPECT_EQ(ZkCanCh_create(&ch, held, 1), 0);
    EXPECT_EQ(ZkCanCh_destroy(&ch), 0);
    EXPECT_EQ(ZkCanBoard_destroy(&held), 0);
    EXPECT_FALSE(ZkCanBoard_isLive(b));
}

// The type query given no place for the type is refused as every null
// argument of the channel API is: a warning naming it and 1, nothing
// written. The right query after it works.
TEST_F(BoardHwTest, ATypeQueryWithNoPlaceForTheTypeWarnsAndReturns1)
{
    module(4, 64, 1);
    clear_msgs();
    EXPECT_EQ(ZkCanBoardHw_getType(slot_address(4), nullptr), 1);
    ASSERT_FALSE(numbers().empty());
    EXPECT_EQ(numbers()[0], 1);
    EXPECT_NE(msgs()[0].text.find("pType"), std::string::npos) << msgs()[0].text;
    ZkCanBoardType t = 0;
    EXPECT_EQ(ZkCanBoardHw_getType(slot_address(4), &t), 0);
    EXPECT_EQ(t, ZKCAN_BOARD_TP1);
}

// Every allocation of a create failing in turn: no board memory is 3 with
// nothing kept (no list entry, no slot entry, no heap), the library's registry
// entry is not lost to a failure, and the next create works.
TEST_F(BoardHwTest, EveryAllocationOfACreateIsError3OrGoesWithout)
{
    // the CAN FD module's own set-up has its tests on the simulated module
    const struct {
        const char *name;
        uint16_t cls;
    } rows[] = {{"classic module", 64}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        for (unsigned n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "allocation " << n);
            ASSERT_LE(n, 64u);
            TearDown();
            SetUp();
            module(4, row.cls, 1);
            const uint32_t used = dlmalloc_bytes_in_use();
            const unsigned long calls = heap_alloc_calls();
            ZkSCanBoard *b = reinterpret_cast<ZkSCanBoard *>(1);
            heap_fail_nth_alloc(n);
            const int32_t r = ZkCanBoard_create(&b, slot_address(4));
            heap_fail_nth_alloc(0);
            const bool hit = heap_alloc_calls() - calls >= n;
            if (r == 3) {
                EXPECT_TRUE(hit);
                EXPECT_EQ(b, nullptr);
                EXPECT_EQ(g_pZkCanBoardList.next, &g_pZkCanBoardList);
                EXPECT_EQ(g_ZkCanBoards[4].board, nullptr);
                EXPECT_EQ(dlmalloc_bytes_in_use(), used);
                ASSERT_EQ(ZkCanBoard_create(&b, slot_address(4)), 0);
            } else {
                ASSERT_EQ(r, 0);
            }
            // what a create may go without is made by a later one
            EXPECT_EQ(ZkCanBoard_destroy(&b), 0);
            ASSERT_EQ(ZkCanBoard_create(&b, slot_address(4)), 0);
            EXPECT_NE(vcm_module_find(VCM_ID_CAN, nullptr), nullptr);
            EXPECT_EQ(ZkCanBoard_destroy(&b), 0);
            if (!hit)
                break;
        }
    }
    // the heap full to its last byte: 3, nothing kept, and a create once it is back
    module(4, 64, 1);
    std::optional<heap_exhausted> full(std::in_place);
    const uint32_t used = dlmalloc_bytes_in_use();
    ZkSCanBoard *b = nullptr;
    EXPECT_EQ(ZkCanBoard_create(&b, slot_address(4)), 3);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(dlmalloc_bytes_in_use(), used);
    EXPECT_EQ(g_ZkCanBoards[4].board, nullptr);
    full.reset();
    ASSERT_EQ(ZkCanBoard_create(&b, slot_address(4)), 0);
    EXPECT_EQ(ZkCanBoard_destroy(&b), 0);
}

// One module under two addresses (the slot's base and the kernel's form):
// two boards and two channels for one hardware channel. When one of them
// goes, the slot table names the other, which still lives, instead of none
// (the back end hands the channel's frames to what the table names).
TEST_F(BoardHwTest, TheSlotTableNamesTheOtherBoardOfAModuleWhenOneGoes)
{
    module(3, 64, 1);
    ZkSCanBoard *a = nullptr, *b = nullptr;
    ASSERT_EQ(ZkCanBoard_create(&a, slot_address(3)), 0);
    ASSERT_EQ(ZkCanBoard_create(&b, slot_address(3) | 6), 0);
    ZkSCanCh *ca = nullptr, *cb = nullptr;
    ASSERT_EQ(ZkCanCh_create(&ca, a, 1), 0);
    ASSERT_EQ(ZkCanCh_create(&cb, b, 1), 0);
    ZkSCanBoard *const first = a;
    ZkSCanCh *const first_channel = ca;
    EXPECT_EQ(ZkCanCh_destroy(&cb), 0);
    EXPECT_EQ(g_ZkCanBoards[3].channel[0], first_channel);
    EXPECT_EQ(ZkCanBoard_destroy(&b), 0);
    EXPECT_EQ(g_ZkCanBoards[3].board, first);
    EXPECT_EQ(ZkCanCh_destroy(&ca), 0);
    EXPECT_EQ(g_ZkCanBoards[3].channel[0], nullptr);
    EXPECT_EQ(ZkCanBoard_destroy(&a), 0);
    EXPECT_EQ(g_ZkCanBoards[3].board, nullptr);
}

}  // namespace

namespace {

// Three boards of one module, each with a channel on the module's first
// channel, destroyed in every order (a channel before or after its board):
// after each step the slot table names only a live board of the slot and a
// live channel of one, and names one while any is left; a board made
// afterwards is the one named.
TEST_F(BoardHwTest, ThreeBoardsOfOneModuleGoInEveryOrder)
{
    module(3, 64, 1);
    std::vector<int> order{0, 1, 2, 3, 4, 5};  // boards 0..2, channels 3..5
    int runs = 0;
    do {
        SCOPED_TRACE(testing::Message() << "order " << order[0] << order[1] << order[2] << order[3] << order[4]
                                        << order[5]);
        ZkSCanBoard *boards[3] = {};
        ZkSCanCh *channels[3] = {};
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(ZkCanBoard_create(&boards[k], slot_address(3) | uint32_t(2 * k)), 0);
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(ZkCanCh_create(&channels[k], boards[k], 1), 0);
        ZkSCanBoard *const made[3] = {boards[0], boards[1], boards[2]};
        ZkSCanCh *const made_ch[3] = {channels[0], channels[1], channels[2]};
        bool board_gone[3] = {}, channel_gone[3] = {};
        for (const int step : order) {
            if (step < 3) {
                ASSERT_EQ(ZkCanBoard_destroy(&boards[step]), 0);
                board_gone[step] = true;
            } else {
                ASSERT_EQ(ZkCanCh_destroy(&channels[step - 3]), 0);
                channel_gone[step - 3] = true;
            }
            // A board stays while its channel lives.
            bool any_board = false, any_channel = false;
            for (int k = 0; k < 3; ++k) {
                any_board = any_board || !board_gone[k] || !channel_gone[k];
                any_channel = any_channel || !channel_gone[k];
            }
            const ZkSCanBoard *named = g_ZkCanBoards[3].board;
            const ZkSCanCh *named_ch = g_ZkCanBoards[3].channel[0];
            EXPECT_EQ(named != nullptr, any_board);
            EXPECT_EQ(named_ch != nullptr, any_channel);
            bool board_ok = named == nullptr, channel_ok = named_ch == nullptr;
            for (int k = 0; k < 3; ++k) {
                board_ok = board_ok || (named == made[k] && (!board_gone[k] || !channel_gone[k]));
                channel_ok = channel_ok || (named_ch == made_ch[k] && !channel_gone[k]);
            }
            EXPECT_TRUE(board_ok);
            EXPECT_TRUE(channel_ok);
        }
        // All gone: a board made again is the one named.
        ZkSCanBoard *again = nullptr;
        ZkSCanCh *again_ch = nullptr;
        ASSERT_EQ(ZkCanBoard_create(&again, slot_address(3) | 2), 0);
        ASSERT_EQ(ZkCanCh_create(&again_ch, again, 1), 0);
        EXPECT_EQ(g_ZkCanBoards[3].board, again);
        EXPECT_EQ(g_ZkCanBoards[3].channel[0], again_ch);
        EXPECT_EQ(ZkCanCh_destroy(&again_ch), 0);
        EXPECT_EQ(ZkCanBoard_destroy(&again), 0);
        ++runs;
    } while (std::next_permutation(order.begin(), order.end()) && !HasFailure());
    EXPECT_EQ(runs, 720);
}

}  // namespace
