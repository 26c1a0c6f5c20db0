// The simulated channel from creation to bus state, end to end.
#include <vector>

#include "can_fixture.h"

namespace {

// Filled by on_event in order of arrival, so the comparisons below check order and count together.
// It outlives a test and is therefore cleared at the start.
std::vector<int32_t> events;
void on_event(void *, int32_t e) { events.push_back(e); }

using SimTest = CanTest;

TEST_F(SimTest, ApplyReportsAtOnceAndTheBusFollowsTheBusMode)
{
    events.clear();
    ZkSCanCh *ch = sim_channel(sim_board());
    EXPECT_STREQ(ch->signals[ZKCAN_SIG_APPLY].name, "ZkCanCh_applySimulatedCb");
    ZkCanCh_connectEvent(ch, 9, on_event, nullptr);
    ZkCanCh_connectEvent(ch, 10, on_event, nullptr);
    ZkCanCh_setBaudRate(ch, 500000);
    ZkCanCh_setSamplePoint(ch, 0.875f);
    EXPECT_EQ(ZkCanCh_apply(ch), 0);
    int32_t state = 0;
    ZkCanCh_getBusState(ch, &state);
    EXPECT_EQ(state, 5);  // bus mode 2 after set-up
    // Event 10 is connected as well but has not come yet: it follows with the second apply, once
    // bus mode 1 has brought the bus from state 5 to state 2.
    EXPECT_EQ(events, std::vector<int32_t>{9});
    uint32_t rate = 0;
    float sp = 0;
    ZkCanCh_getBaudRate(ch, &rate);
    ZkCanCh_getSamplePoint(ch, &sp);
    EXPECT_EQ(rate, 500000u);
    // 0.875 reads back as 0.88, so the sample point has been rounded to whole percent.
    EXPECT_FLOAT_EQ(sp, 0.88f);
    EXPECT_EQ(ch->unconfirmedApply, 0u);

    ZkCanCh_setBusMode(ch, 1);
    EXPECT_EQ(ZkCanCh_apply(ch), 0);
    ZkCanCh_getBusState(ch, &state);
    EXPECT_EQ(state, 2);
    EXPECT_EQ(events, (std::vector<int32_t>{9, 10}));
    EXPECT_EQ(ch->unconfirmedApply, 0u);

    int32_t xcvr = 0;
    EXPECT_EQ(ZkCanCh_getTransceiverState(ch, &xcvr), 120);
    EXPECT_EQ(ZkCanCh_start(ch), 0);
    EXPECT_EQ(ZkCanBoard_updateAll(), 0);
}

TEST_F(SimTest, UpdateAllStopsAtAForeignNode)
{
    ZkSCanBoard *b = sim_board();
    sim_channel(b);
    struct {
        ZkLinkedList link;
        char name[32];
    } foreign{{}, "NotABoard"};
    ZkLinkedList_insertFirst(&foreign.link, &g_pZkCanBoardList);
    EXPECT_EQ(ZkCanBoard_updateAll(), 128);
    EXPECT_EQ(count_of(128), 1);
    // The node lives on this test's stack while the list is global, so it has to leave the list
    // before the function returns.
    ZkLinkedList_delete(&foreign.link);
    EXPECT_EQ(ZkCanBoard_updateAll(), 0);
}

}  // namespace
