/*
 * Checks what a simulated channel answers about its features, clock, transceivers and modes. The
 * tests write straight into the channel's inventory, bit timing and back end pointer, because the
 * queries read those fields when they are called. Return code, output variable and recorded
 * messages are compared separately, since a query can return 0 and still leave its output
 * untouched.
 */
#include <cstring>

#include "can_fixture.h"

namespace {

class QueryTest : public CanTest {
protected:
    void SetUp() override
    {
        CanTest::SetUp();
        ch = sim_channel(sim_board());
    }
    ZkSCanCh *ch = nullptr;
};

TEST_F(QueryTest, FeatureNames)
{
    ch->inventory.numEfg = 0;
    ch->inventory.rtr = 0x100;  // only the low byte answers
    EXPECT_EQ(ZkCanCh_hasFeature(ch, "CAN_FD"), 1);
    EXPECT_EQ(ZkCanCh_hasFeature(ch, "EFG"), 0);
    EXPECT_EQ(ZkCanCh_hasFeature(ch, "RTR"), 0);
    EXPECT_EQ(ZkCanCh_hasFeature(ch, "can_fd"), 0);
    // Names match by case, so "can_fd" is unknown and records 112; the absent but known EFG and
    // RTR record nothing.
    EXPECT_EQ(count_of(112), 1);
    EXPECT_EQ(ZkCanCh_hasFeature(nullptr, "CAN_FD"), 0);
    uint32_t v = 0;
    EXPECT_EQ(ZkCanCh_getFeature(ch, "TX_FIFO", &v), 0);
    EXPECT_EQ(v, 32u);
    EXPECT_EQ(ZkCanCh_getFeature(ch, "MAX_SAMPLE_POINT", &v), 0);
    // The feature value comes back as 32 raw bits, so a float limit has to be copied bytewise, not
    // converted.
    float f;
    std::memcpy(&f, &v, 4);
    EXPECT_FLOAT_EQ(f, 0.91f);
    EXPECT_EQ(ZkCanCh_getFeature(ch, "BOGUS", &v), 112);
}

TEST_F(QueryTest, CanClockFollowsPllAndFdCapability)
{
    uint32_t v = 0;
    ch->inventory.canFd = 0;
    ch->inventory.pll = 0;
    ch->inventory.clock = 16000000;
    ZkCanCh_getFeature(ch, "CAN_CLOCK", &v);
    // Without the PLL the board clock is halved: 16000000 / 2 = 8000000.
    EXPECT_EQ(v, 8000000u);
    ch->inventory.canFd = 1;
    ch->inventory.pll = 1;
    ch->actualBitTiming.Clock = 80000000;
    ZkCanCh_getFeature(ch, "CAN_CLOCK", &v);
    EXPECT_EQ(v, 80000000u);
}

TEST_F(QueryTest, HasTransceiverClearsTheLimitsFirst)
{
    // Non-zero fields make the clearing visible even though type 11 is refused.
    ZkCanTransceiverInfo info{1, 2, 3, 4, 5};
    EXPECT_EQ(ZkCanCh_hasTransceiver(ch, 11, &info), 0);
    EXPECT_EQ(info.maxBaudRate, 0u);
    EXPECT_EQ(count_of(24), 1);
    EXPECT_EQ(ZkCanCh_hasTransceiver(ch, 3, &info), 1);
    EXPECT_EQ(info.maxBaudRate, 1000000u);
}

TEST_F(QueryTest, SimpleGettersAndTheirCheckOrder)
{
    int32_t fd = 0, iso = 0, type = 0;
    EXPECT_EQ(ZkCanCh_getFdMode(ch, &fd, nullptr), 0);
    EXPECT_EQ(fd, 1);
    EXPECT_EQ(ZkCanCh_getFdMode(ch, &fd, &iso), 0);
    EXPECT_EQ(iso, 5);
    EXPECT_EQ(ZkCanCh_getBoardType(ch, &type), 0);
    EXPECT_EQ(type, 9);
    // out first: the warning names the default descriptor even for a named channel
    ZkCanCh_setDescriptor(ch, "Cam");
    clear_msgs();
    EXPECT_EQ(ZkCanCh_getTransceiver(ch, nullptr), 1);
    EXPECT_EQ(msgs()[0].text, "ZkCan: Argument pType of function ZkCanCh_getTransceiver was a NULL pointer.");
    EXPECT_EQ(ZkCanCh_getBoardType(ch, nullptr), 1);
    // Index 2, because the first refusal already left two entries.
    EXPECT_EQ(msgs()[2].text, "Cam: Argument pBoardType of function ZkCanCh_getBoardType was a NULL pointer.");
}

TEST_F(QueryTest, TransceiverStateByBoardType)
{
    int32_t state = -1;
    EXPECT_EQ(ZkCanCh_getTransceiverState(ch, &state), 120);  // simulated: not mode capable
    ch->inventory.transceiver[1].modeCapable = 1;
    EXPECT_EQ(ZkCanCh_getTransceiverState(ch, &state), 0);
    EXPECT_EQ(state, -1);  // another type: nothing written
    ch->backEnd = nullptr;
    EXPECT_EQ(ZkCanCh_getTransceiverState(ch, &state), 129);
}

}  // namespace
