/*
 * Exercises the channel API on simulated boards: creating, sharing, looking up and destroying
 * channels, their user strings, the list of channels handed out, and the printing of warnings. The
 * tests lean on state that outlives a single call: the board's channel slots, the board table,
 * g_ChannelListCount and the print counters. A place that has spent its print budget stays silent,
 * so the order of calls decides which messages appear, and some tests reset the counters between
 * cases. The out-of-memory test compares the heap's bytes in use before and after a create that
 * fails.
 */
#include <algorithm>
#include <cstring>

#include <functional>
#include <vector>

#include "can/zkcanbusstat.h"
#include "can/zkcancore2.h"
#include "can/zkcanefg.h"
#include "can/zkcanhw.h"
#include "can/zkcanmsg.h"
#include "can/zkcanprint.h"
#include "can_fixture.h"
#include "support/can_reset.h"
#include "frame/heap.h"

namespace {

using ChannelTest = CanTest;

TEST_F(ChannelTest, CreateTwiceSharesTheChannelUntilTheLastDestroy)
{
    ZkSCanBoard *b = sim_board();
    ZkSCanCh *a = nullptr, *c = nullptr;
    EXPECT_EQ(ZkCanCh_create(&a, b, 1), 0);
    // A create for a channel that already exists answers 2 instead of 0, hands back the same
    // object and raises refCount, so each create needs a destroy of its own.
    EXPECT_EQ(ZkCanCh_create(&c, b, 1), 2);
    EXPECT_EQ(a, c);
    EXPECT_EQ(a->refCount, 2u);
    // With one reference left, destroy only clears the handle it was given; a and the board's slot
    // stay valid. Channel numbers start at 1, so channel 1 lives in channel[0].
    EXPECT_EQ(ZkCanCh_destroy(&c), 0);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(b->channel[0], a);
    EXPECT_EQ(ZkCanCh_destroy(&a), 0);
    EXPECT_EQ(b->channel[0], nullptr);
    EXPECT_EQ(g_ChannelListCount, 0u);
}

TEST_F(ChannelTest, NewChannelCarriesItsDefaults)
{
    ZkSCanCh *ch = sim_channel(sim_board());
    EXPECT_STREQ(ch->typeName, "ZkSCanCh");
    EXPECT_STREQ(ch->descriptor, "ZkCan");
    // A new channel already carries the change bits 0x1 and 0x4, although no setter has run.
    EXPECT_EQ(ch->pendingChanges, 0x5u);
    EXPECT_EQ(ch->busMode, 2);
    EXPECT_EQ(ch->busState, 1);
    EXPECT_EQ(ch->fdIsoMode, 5);
    EXPECT_FLOAT_EQ(ch->samplePoint, 0.8f);
    EXPECT_EQ(ch->userStringCapacity, 4u);
    EXPECT_NE(ch->messages, nullptr);
    // A simulated channel is initialised and listed at once.
    EXPECT_EQ(ch->initialized, 1);
    // A simulated channel is its own back end. On a CAN FD module this pointer leads to the back
    // end's own record instead, so code must not cast it without knowing the board.
    EXPECT_EQ(ch->backEnd, ch);
    ZkSCanCh **list;
    uint32_t n;
    EXPECT_EQ(ZkCanCh_getChannelList(&list, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(list[0], ch);
}

// A channel number that create refuses, the code it answers and the message numbers it prints. The
// code repeats on each call, the messages do not.
struct lookup_case {
    uint32_t channel_no;
    int32_t code;
    std::vector<int> messages;
};

TEST_F(ChannelTest, LookupCodes)
{
    ZkSCanBoard *b = sim_board();
    // The rows depend on their order. Number 0 prints error 20 and the note 160; number 3 is
    // refused at the same place, whose budget of one print is by then spent, so it answers 20
    // without a message.
    const lookup_case cases[] = {
        {0, 20, {20, 160}},
        {3, 20, {}},
    };
    for (const lookup_case &c : cases) {
        clear_msgs();
        // A junk value that is not null goes in, so the null check after the call proves that a
        // failed create clears the caller's handle.
        ZkSCanCh *ch = reinterpret_cast<ZkSCanCh *>(1);
        EXPECT_EQ(ZkCanCh_create(&ch, b, c.channel_no), c.code);
        EXPECT_EQ(ch, nullptr);
        EXPECT_EQ(numbers(), c.messages);
    }
    EXPECT_EQ(msgs().size(), 0u);
    ZkCanCh_create(nullptr, b, 0);
    clear_msgs();
    ZkSCanCh *ch;
    ZkCanCh_create(&ch, b, 0);  // the same place again: silent now
    EXPECT_TRUE(msgs().empty());
}

TEST_F(ChannelTest, ChannelZeroMessageNamesTheDefaultDescriptor)
{
    ZkSCanCh *ch;
    ZkCanCh_create(&ch, sim_board(), 0);
    ASSERT_FALSE(msgs().empty());
    EXPECT_EQ(msgs()[0].text, "ZkCan: The selected channel 0 is not supported.");
    EXPECT_EQ(msgs()[0].module, 45);
    // The note names the function that holds the printing place, ZkCanCh_getChannelHandle, not the
    // ZkCanCh_create that the test called.
    EXPECT_EQ(msgs()[1].text, "ZkCanCh_getChannelHandle(): Following errors of this type (20) are suppressed now.");
}

TEST_F(ChannelTest, WrongBoardAndNullArguments)
{
    // Objects are told apart by typeName. A zeroed board with another name there is refused with
    // 128, while a null board is refused with 1.
    ZkSCanBoard fake{};
    std::strcpy(fake.typeName, "Other");
    ZkSCanCh *ch;
    EXPECT_EQ(ZkCanCh_create(&ch, &fake, 1), 128);
    EXPECT_EQ(ZkCanCh_create(&ch, nullptr, 1), 1);
    EXPECT_EQ(ZkCanCh_destroy(nullptr), 1);
    ch = nullptr;
    clear_msgs();
    // The argument is valid here and the handle it points to is null. The code is 1 in both cases,
    // so the text has to tell them apart by naming *pCh.
    EXPECT_EQ(ZkCanCh_destroy(&ch), 1);
    EXPECT_NE(msgs()[0].text.find("*pCh"), std::string::npos);
}

// A place prints `limit` times, the last time with the note.
struct limit_case {
    int32_t limit;
    int prints;
    // One when the five calls use up a limit above zero, otherwise none.
    int notes;
};

TEST_F(ChannelTest, PrintLimits)
{
    // Five calls per row. Limit 3 prints three times and the third brings the note; -1 has no
    // limit, so all five print and no note comes. 0 and -2 print nothing, so a negative limit
    // other than -1 does not mean unlimited.
    const limit_case cases[] = {{1, 1, 1}, {3, 3, 1}, {-1, 5, 0}, {0, 0, 0}, {-2, 0, 0}};
    for (const limit_case &c : cases) {
        SCOPED_TRACE(c.limit);
        // The counters would otherwise carry over: after the row with limit 1 the place is spent,
        // and the row with limit 3 would print too little.
        zkcan_print_reset();
        g_ZkCanMaxWarningPrintCount = c.limit;
        clear_msgs();
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(ZkCanCh_destroy(nullptr), 1);  // the result never depends on printing
        EXPECT_EQ(count_of(1), c.prints);
        EXPECT_EQ(count_of(161), c.notes);
    }
}

TEST_F(ChannelTest, EachPlaceCountsForItself)
{
    ZkCanCh_destroy(nullptr);
    ZkCanCh_destroy(nullptr);
    ZkSCanCh *ch = nullptr;
    ZkCanCh_destroy(&ch);  // another place, same warning
    // The first two calls share a place, so the second adds nothing. The third fails at the check
    // of *pCh, which has a counter of its own and therefore prints the warning and the note again.
    EXPECT_EQ(numbers(), (std::vector<int>{1, 161, 1, 161}));
    EXPECT_EQ(msgs()[1].text, "ZkCanCh_destroy(): Following warnings of this type (1) are suppressed now.");
}

// The checks several public functions share print at their caller's place:
// one function's exhausted budget leaves the others theirs.
TEST_F(ChannelTest, EachPublicFunctionCountsForItselfThroughASharedCheck)
{
    // The first round spends each function's single print, the second must be silent. Six messages
    // remain, a warning and a note per function in call order, so index 5 is the note of the third
    // function.
    ZkCanCh_apply(nullptr);
    ZkCanCh_setBusMode(nullptr, 1);
    ZkCanCh_getBusState(nullptr, nullptr);
    ZkCanCh_apply(nullptr);
    ZkCanCh_setBusMode(nullptr, 1);
    ZkCanCh_getBusState(nullptr, nullptr);
    ASSERT_EQ(numbers(), (std::vector<int>{1, 161, 1, 161, 1, 161}));
    EXPECT_EQ(msgs()[0].text, "ZkCan: Argument Ch of function ZkCanCh_apply was a NULL pointer.");
    EXPECT_EQ(msgs()[2].text, "ZkCan: Argument Ch of function ZkCanCh_setBusMode was a NULL pointer.");
    EXPECT_EQ(msgs()[5].text, "ZkCanCh_getBusState(): Following warnings of this type (1) are suppressed now.");
}

// One check reached through two public functions. The helper text only labels a failure; both
// calls get the row's channel and receive message and may ignore them.
struct shared_check_case {
    const char *helper;
    int number;  // what each of the two functions prints once
    std::function<void(ZkSCanCh *, ZkSCanMsg *)> first, second;
};

TEST_F(ChannelTest, SharedChecksPrintOncePerCallingFunction)
{
    // The text at the start of this buffer stands where the type name is expected, so the type
    // checks refuse it as a channel and as a message. The casts are only good for calls that stop
    // at that check.
    char other[64] = "ZkSCanOther";
    auto *wrong = reinterpret_cast<ZkSCanCh *>(other);
    auto *wrong_msg = reinterpret_cast<ZkSCanMsg *>(other);
    const shared_check_case cases[] = {
        {"channel type", 128, [&](ZkSCanCh *, ZkSCanMsg *) { ZkCanCh_apply(wrong); },
         [&](ZkSCanCh *, ZkSCanMsg *) { ZkCanCh_update(wrong); }},
        {"getter's out pointer", 1, [](ZkSCanCh *c, ZkSCanMsg *) { ZkCanCh_getBaudRate(c, nullptr); },
         [](ZkSCanCh *c, ZkSCanMsg *) { ZkCanCh_getSamplePoint(c, nullptr); }},
        {"start and stop", 1, [](ZkSCanCh *, ZkSCanMsg *) { ZkCanCh_start(nullptr); },
         [](ZkSCanCh *, ZkSCanMsg *) { ZkCanCh_stop(nullptr); }},
        {"CAN FD needed", 112,
         [](ZkSCanCh *c, ZkSCanMsg *) {
             // The flag stays 0 for the second function and the second round, since a row uses one
             // channel throughout. The next row gets a new channel.
             c->inventory.canFd = 0;
             ZkCanCh_setBaudRateDataPhase(c, 2000000);
         },
         [](ZkSCanCh *c, ZkSCanMsg *) { ZkCanCh_setSamplePointDataPhase(c, 0.7f); }},
        {"baud-rate clamp", 18, [](ZkSCanCh *c, ZkSCanMsg *) { ZkCanCh_setBaudRate(c, 1); },
         [](ZkSCanCh *c, ZkSCanMsg *) { ZkCanCh_setBaudRateDataPhase(c, 1); }},
        {"message type", 128, [&](ZkSCanCh *, ZkSCanMsg *) { ZkCanMsg_apply(wrong_msg); },
         [&](ZkSCanCh *, ZkSCanMsg *) { ZkCanMsg_start(wrong_msg); }},
        {"operation for another type", 32, [](ZkSCanCh *, ZkSCanMsg *m) { ZkCanMsg_transmit(m); },
         [](ZkSCanCh *, ZkSCanMsg *m) {
             ZkSCanMsgItem item{};
             ZkCanMsg_readTxItem(m, &item);
         }},
        {"statistics object", 1, [](ZkSCanCh *, ZkSCanMsg *) { ZkCanBusStat_start(nullptr); },
         [](ZkSCanCh *, ZkSCanMsg *) { ZkCanBusStat_apply(nullptr); }},
        {"generator object", 1, [](ZkSCanCh *, ZkSCanMsg *) { ZkCanEfg_start(nullptr); },
         [](ZkSCanCh *, ZkSCanMsg *) { ZkCanEfg_setRtr(nullptr, 0); }},
        {"partial-networking object", 1, [](ZkSCanCh *, ZkSCanMsg *) { ZkCanPn_start(nullptr); },
         [](ZkSCanCh *, ZkSCanMsg *) { ZkCanPn_setIdMask(nullptr, 0); }},
        {"bit-timing clock", 132,
         [](ZkSCanCh *c, ZkSCanMsg *) {
             ZkSCanBitTiming bt{};
             bt.Clock = 0xFFFFFFFFu;
             ZkCanCh_setBitTiming(c, &bt);
         },
         [](ZkSCanCh *c, ZkSCanMsg *) {
             // The same clock value arrives as an argument here and as a field of the timing
             // record in the first call; both must end in message 132.
             ZkSCanUniversalBitTiming u{};
             ZkSCanBitTiming out{};
             ZkCanCh_convertUniversalBitTiming(c, 0xFFFFFFFFu, &u, nullptr, &out, nullptr);
         }},
        {"bit-timing register range", 142,
         [](ZkSCanCh *c, ZkSCanMsg *) {
             // The inventory is set to agree with the requested 80 MHz clock, so the clock check
             // has nothing to refuse and the call gets as far as the range check, which rejects
             // the Brp of -100000.
             c->inventory.pll = 0;
             c->inventory.clock = 80000000;
             c->inventory.minCanClock = 0;
             ZkSCanBitTiming bt{};
             bt.Clock = 80000000;
             bt.Brp = -100000;
             ZkCanCh_setBitTiming(c, &bt);
         },
         [](ZkSCanCh *c, ZkSCanMsg *) {
             // CAN FD has to be present, or the data-phase call could be refused for that before
             // it reaches the range check.
             c->inventory.canFd = 1;
             ZkSCanBitTiming bt{};
             bt.Brp = -100000;
             ZkCanCh_setBitTimingDataPhase(c, &bt);
         }},
        {"message format", 33,
         [](ZkSCanCh *c, ZkSCanMsg *) {
             ZkSCanMsg *m = nullptr;
             ZkCanMsg_createTx(&m, c, 1, 99);
         },
         [](ZkSCanCh *c, ZkSCanMsg *) {
             ZkSCanMsg *m = nullptr;
             ZkCanMsg_createRx(&m, c, 1, 99);
         }},
        {"creator's channel", 1,
         [](ZkSCanCh *, ZkSCanMsg *) {
             ZkSCanMsg *m = nullptr;
             ZkCanMsg_createTx(&m, nullptr, 1, ZKCAN_MSG_FORMAT_STD);
         },
         [](ZkSCanCh *, ZkSCanMsg *) {
             ZkSCanMsg *m = nullptr;
             ZkCanMsg_createRx(&m, nullptr, 1, ZKCAN_MSG_FORMAT_STD);
         }},
        {"CAN FD back end's channel type", 128, [&](ZkSCanCh *, ZkSCanMsg *) { ZkCanCore2_startCh(wrong, nullptr); },
         [&](ZkSCanCh *, ZkSCanMsg *) { ZkCanCore2_stopCh(wrong, nullptr); }},
        {"transceiver's channel", 1,
         [](ZkSCanCh *, ZkSCanMsg *) {
             int32_t state = 0;
             ZkCanCore2_getTrcvState(nullptr, &state);
         },
         [](ZkSCanCh *, ZkSCanMsg *) { ZkCanCore2_setTrcvMode(nullptr, 1); }},
        {"partial-networking setting", 1, [](ZkSCanCh *, ZkSCanMsg *) { ZkCanCore2_setPnIdMask(nullptr, 0); },
         [](ZkSCanCh *, ZkSCanMsg *) { ZkCanCore2_setPnDataMask(nullptr, nullptr); }},
    };
    for (const shared_check_case &c : cases) {
        SCOPED_TRACE(c.helper);
        // Each row needs unspent print counters and a new board. Several functions appear in more
        // than one row and would otherwise be silent the second time.
        can_library_forget();
        ZkSCanCh *ch = sim_channel(sim_board());
        ZkSCanMsg *rx = nullptr;
        ASSERT_EQ(ZkCanMsg_createRx(&rx, ch, 0x10, ZKCAN_MSG_FORMAT_STD), 0);
        clear_msgs();
        // The first round prints once in each function and the second adds nothing, which makes 2.
        // A counter shared by both functions would give 1, and no counting at all would give 4.
        for (int round = 0; round < 2; ++round) {
            c.first(ch, rx);
            c.second(ch, rx);
        }
        EXPECT_EQ(count_of(c.number), 2) << "printed once by each function";
    }
}

TEST_F(ChannelTest, UserStringsGrowAndAreFoundInOrder)
{
    ZkSCanBoard *b = sim_board();
    ZkSCanCh *ch = sim_channel(b);
    char buf[256];
    // With no string registered the answer is 137; once there are strings, a number out of range
    // gives 138 instead.
    EXPECT_EQ(ZkCanCh_getUserString(ch, buf, 1), 137);
    ZkSCanCh *got;
    for (const char *s : {"a", "b", "c", "d", "e"})
        EXPECT_EQ(ZkCanCh_register(&got, b, 1, s), 0);
    // A new channel has room for 4 strings, so the fifth made the table grow, by two places.
    EXPECT_EQ(ch->userStringCapacity, 6u);
    // Strings are numbered from 1. With five of them both 0 and 6 lie outside.
    EXPECT_EQ(ZkCanCh_getUserString(ch, buf, 0), 138);
    EXPECT_EQ(ZkCanCh_getUserString(ch, buf, 6), 138);
    EXPECT_EQ(ZkCanCh_getUserString(ch, buf, 5), 0);
    EXPECT_STREQ(buf, "e");
    EXPECT_EQ(ZkCanCh_unregister(&ch, "x"), 136);
    // Removing a string closes the gap: a, c, d, e remain in order, so number 2 is now c. Callers
    // must not keep string numbers across an unregister.
    EXPECT_EQ(ZkCanCh_unregister(&ch, "b"), 0);
    EXPECT_EQ(ZkCanCh_getUserString(ch, buf, 2), 0);
    EXPECT_STREQ(buf, "c");
    // Register only finds channels. Channel 2 was never created on this board, so the answer is
    // 135 and no channel is made.
    EXPECT_EQ(ZkCanCh_register(&got, b, 2, "z"), 135);
}

TEST_F(ChannelTest, DestroyedChannelLeavesNoAddressInTheTable)
{
    ZkSCanBoard *b = sim_board(5);
    ZkSCanCh *ch = sim_channel(b, 2);
    g_ZkCanBoards[5].channel[1] = ch;  // as the hardware dispatch records it
    // The channel is recorded twice, in its board and in the global table. Destroy must clear
    // both, or the table would keep the address of freed memory.
    ZkCanCh_destroy(&ch);
    EXPECT_EQ(g_ZkCanBoards[5].channel[1], nullptr);
}

TEST_F(ChannelTest, HandedOutListIsNeitherFreedNorMovedByARebuild)
{
    std::vector<ZkSCanCh *> live{sim_channel(sim_board(1))};
    ZkSCanCh **list;
    uint32_t n;
    ZkCanCh_getChannelList(&list, &n);
    ASSERT_EQ(n, 1u);
    for (int32_t s = 2; s < 12; ++s) {
        // Slots 2 to 11 make ten rounds of two channels each; with the first channel that gives
        // the 21 checked below.
        live.push_back(sim_channel(sim_board(s), 1));
        // This takes the board at the head of the list, which has to be a new one in each round.
        // On a board seen before, channel 2 would be shared, not listed again, and the count would
        // fall short of 21.
        live.push_back(sim_channel(ZkCanBoard_of(g_pZkCanBoardList.next), 2));
    }
    EXPECT_EQ(g_ChannelListCount, 21u);
    ASSERT_NE(g_pChannelList, list) << "the rebuilds outgrew the first array";
    // Had the old array been freed, blocks of its size would take its place.
    for (int k = 0; k < 16; ++k)
        std::memset(hblib_malloc(8 * sizeof(ZkSCanCh *)), 0xA5, 8 * sizeof(ZkSCanCh *));
    // The array handed out still names a live channel (rebuilds that fitted
    // refilled it in their order).
    EXPECT_NE(std::find(live.begin(), live.end(), list[0]), live.end());
}

TEST_F(ChannelTest, CreateWithoutMemoryHoldsNothing)
{
    ZkSCanBoard *b = sim_board();
    const uint32_t used = dlmalloc_bytes_in_use();
    for (unsigned n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        // Fails the first, second or third allocation of the create in turn, so the clean-up is
        // tried with nothing, one block and two blocks already held.
        heap_fail_nth_alloc(n);
        ZkSCanCh *ch = nullptr;
        EXPECT_EQ(ZkCanCh_create(&ch, b, 1), 3);
        EXPECT_EQ(ch, nullptr);
        EXPECT_EQ(b->channel[0], nullptr);
        EXPECT_EQ(dlmalloc_bytes_in_use(), used);
    }
    // Zero switches the failure off, so that it cannot hit an allocation made after this test.
    heap_fail_nth_alloc(0);
}

}  // namespace

namespace {

// A user's bus-state event callback that destroys the channel (the freed
// memory taken over at once): the state change writes nothing into it.
TEST_F(ChannelTest, ABusStateCallbackThatDestroysTheChannelEndsTheUpdate)
{
    // The callback is a lambda without captures, so it can reach these two only because they are
    // static.
    static ZkSCanCh *doomed;
    static std::vector<uint8_t *> refill;
    doomed = sim_channel(sim_board());
    refill.clear();
    auto destroy = [](void *, int32_t) {
        ZkCanCh_destroy(&doomed);
        // One of these blocks of a channel's size is likely to land on the memory just freed, and
        // the fill makes a late write into it visible.
        for (int i = 0; i < 16; ++i) {
            auto *b = static_cast<uint8_t *>(hblib_malloc(sizeof(ZkSCanCh)));
            std::memset(b, 0x7F, sizeof(ZkSCanCh));
            refill.push_back(b);
        }
    };
    // Destroy sets doomed to null, so the call below needs its own copy of the address.
    ZkSCanCh *ch = doomed;
    ASSERT_EQ(ZkCanCh_connectEvent(ch, 8, destroy, nullptr), 0);
    // A new channel is in state 1, so 4 is a change and raises event 8. When the callback returns,
    // the memory behind ch belongs to someone else.
    ZkCanCh_updateBusState(ch, 4);
    EXPECT_EQ(doomed, nullptr);
    ASSERT_EQ(refill.size(), 16u);
    for (uint8_t *b : refill)
        EXPECT_TRUE(std::all_of(b, b + sizeof(ZkSCanCh), [](uint8_t x) { return x == 0x7F; }));
}

}  // namespace
