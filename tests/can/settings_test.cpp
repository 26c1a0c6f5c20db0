/*
 * Exercises the channel's setters and the getters that read settings back. A setter is judged by
 * three things: its return code, the bits it adds to pendingChanges and the value it leaves in the
 * channel. These can differ, as a clamped value returns a non-zero code yet is stored, and an
 * unchanged value returns 0 without marking a change. SetUp clears pendingChanges after making the
 * channel, and tests that count bits again clear it themselves between calls.
 */
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "can_fixture.h"

namespace {

class SettingsTest : public CanTest {
protected:
    void SetUp() override
    {
        CanTest::SetUp();
        ch = sim_channel(sim_board());
        // Start from zero so that the bits a test reads come from its own calls.
        ch->pendingChanges = 0;
    }
    ZkSCanCh *ch = nullptr;
};

// One call of a setter with the code it returns and the change bits it
// leaves (starting from none).
struct setter_case {
    // Printed by SCOPED_TRACE to tell which row failed.
    const char *what;
    std::function<int32_t(ZkSCanCh *)> call;
    int32_t code;
    // The exact value expected in pendingChanges, not a mask, so one bit too many fails the row as
    // well.
    uint32_t bits;
};

TEST_F(SettingsTest, SetterTable)
{
    // The rows share one channel, so their order matters. The rate 10 is clamped and moves the
    // rate away from 1000000; 2000000 is then clamped back to 1000000 and marks a change again,
    // which is why setting 1000000 next leaves no bits. The sample point 0.800001 counts as equal
    // to the current 0.8, 0.95 is stored as 0.91, and NaN returns the same code 22 but changes
    // nothing.
    const setter_case cases[] = {
        {"rate below minimum", [](ZkSCanCh *c) { return ZkCanCh_setBaudRate(c, 10); }, 18, 0x401},
        {"rate above maximum", [](ZkSCanCh *c) { return ZkCanCh_setBaudRate(c, 2000000); }, 18, 0x401},
        {"rate unchanged", [](ZkSCanCh *c) { return ZkCanCh_setBaudRate(c, 1000000); }, 0, 0},
        {"data rate", [](ZkSCanCh *c) { return ZkCanCh_setBaudRateDataPhase(c, 2000000); }, 0, 0x400},
        {"sample point within 1e-5", [](ZkSCanCh *c) { return ZkCanCh_setSamplePoint(c, 0.800001f); }, 0, 0},
        {"sample point clamped", [](ZkSCanCh *c) { return ZkCanCh_setSamplePoint(c, 0.95f); }, 22, 0x41},
        {"sample point NaN", [](ZkSCanCh *c) { return ZkCanCh_setSamplePoint(c, std::nanf("")); }, 22, 0},
        {"data sample point", [](ZkSCanCh *c) { return ZkCanCh_setSamplePointDataPhase(c, 0.7f); }, 0, 0x1400},
        {"bus mode 9", [](ZkSCanCh *c) { return ZkCanCh_setBusMode(c, 9); }, 21, 0},
        {"bus mode 1", [](ZkSCanCh *c) { return ZkCanCh_setBusMode(c, 1); }, 0, 0x2},
        {"transceiver 11", [](ZkSCanCh *c) { return ZkCanCh_setTransceiver(c, 11); }, 24, 0},
        {"transceiver 3", [](ZkSCanCh *c) { return ZkCanCh_setTransceiver(c, 3); }, 0, 0x4},
        {"termination 9", [](ZkSCanCh *c) { return ZkCanCh_setTermination(c, 9); }, 25, 0},
        {"termination 1", [](ZkSCanCh *c) { return ZkCanCh_setTermination(c, 1); }, 0, 0x8},
        {"feed-through 2", [](ZkSCanCh *c) { return ZkCanCh_setFeedThroughMode(c, 2); }, 26, 0},
        {"receive mode 2", [](ZkSCanCh *c) { return ZkCanCh_setReceiveMode(c, 2); }, 0, 0x20},
        {"receive mode 3", [](ZkSCanCh *c) { return ZkCanCh_setReceiveMode(c, 3); }, 19, 0},
        {"time stamps 1", [](ZkSCanCh *c) { return ZkCanCh_setTimestampMode(c, 1); }, 0, 0x80},
        {"time stamps 0", [](ZkSCanCh *c) { return ZkCanCh_setTimestampMode(c, 0); }, 16, 0},
        {"recovery 4", [](ZkSCanCh *c) { return ZkCanCh_setBusOffRecoveryMode(c, 4); }, 17, 0},
        {"recovery 3", [](ZkSCanCh *c) { return ZkCanCh_setBusOffRecoveryMode(c, 3); }, 0, 0x100},
        {"feature 6", [](ZkSCanCh *c) { return ZkCanCh_setFeature(c, 6); }, 112, 0},
        {"feature ISO while classic", [](ZkSCanCh *c) { return ZkCanCh_setFeature(c, 4); }, 0, 0x200},
        {"feature FD on", [](ZkSCanCh *c) { return ZkCanCh_setFeature(c, 2); }, 0, 0x600},
        {"feature 3", [](ZkSCanCh *c) { return ZkCanCh_setFeature(c, 3); }, 0, 0},
        {"retry mode 3", [](ZkSCanCh *c) { return ZkCanCh_setTxRetryCount(c, 3, 1); }, 43, 0},
        {"retry 256 in mode 1", [](ZkSCanCh *c) { return ZkCanCh_setTxRetryCount(c, 1, 256); }, 41, 0},
        {"retry 255 in mode 1", [](ZkSCanCh *c) { return ZkCanCh_setTxRetryCount(c, 1, 255); }, 0, 0x800},
        {"suspend", [](ZkSCanCh *c) { return ZkCanCh_setTransmissionSuspend(c, 300); }, 0, 0x40000},
        {"transceiver mode without capability", [](ZkSCanCh *c) { return ZkCanCh_setTransceiverMode(c, 1); }, 117,
         0},
        {"wake-up mode 7 without capability", [](ZkSCanCh *c) { return ZkCanCh_setAutoWupMode(c, 7); }, 112, 0},
        {"wake-up switch 7", [](ZkSCanCh *c) { return ZkCanCh_setAutoWupSwitch(c, 7); }, 121, 0},
        {"format 3", [](ZkSCanCh *c) { return ZkCanCh_setPreferredMessageFormat(c, 3); }, 33, 0},
    };
    for (const setter_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Only the bits are reset between rows; the settings carry over to the next one.
        ch->pendingChanges = 0;
        EXPECT_EQ(c.call(ch), c.code);
        EXPECT_EQ(ch->pendingChanges, c.bits);
    }
    EXPECT_EQ(ch->baudRate, 1000000u);
    EXPECT_FLOAT_EQ(ch->samplePoint, 0.91f);
    // The field counts attempts, not retries: 255 retries plus the first transmission make 256.
    EXPECT_EQ(ch->txAttempts, 256u);
    // Set by the "feature FD on" row; the later "feature 3" row leaves it alone.
    EXPECT_EQ(ch->fdMode, 2);
    EXPECT_EQ(ch->fdIsoMode, 4);
}

TEST_F(SettingsTest, RepeatedClampReturnsTheCodeWithoutBits)
{
    EXPECT_EQ(ZkCanCh_setBaudRate(ch, 2000000), 18);
    ch->pendingChanges = 0;
    // The clamped rate now equals the stored one, so nothing is marked as changed, but the caller
    // still learns that 2000000 was not accepted.
    EXPECT_EQ(ZkCanCh_setBaudRate(ch, 2000000), 18);
    EXPECT_EQ(ch->pendingChanges, 0u);
}

TEST_F(SettingsTest, SuspendMapping)
{
    // Pairs of requested and stored value. 300 and 511 are raised to 512, 800 becomes 1024 and
    // 5000 is cut to 1024, while 255 and 600 stay as given. The setter returns 0 for all of them,
    // so only the field shows the adjustment.
    const std::pair<uint32_t, uint32_t> cases[] = {{300, 512}, {511, 512}, {600, 600},
                                                   {800, 1024}, {5000, 1024}, {255, 255}};
    for (auto [in, out] : cases) {
        EXPECT_EQ(ZkCanCh_setTransmissionSuspend(ch, in), 0);
        EXPECT_EQ(ch->transmissionSuspend, out) << in;
    }
}

TEST_F(SettingsTest, RefusalsOfMissingCapabilities)
{
    ch->inventory.canFd = 0;
    ch->inventory.feedThrough = 0;
    EXPECT_EQ(ZkCanCh_setBaudRateDataPhase(ch, 2000000), 112);
    EXPECT_EQ(ZkCanCh_setSamplePointDataPhase(ch, 0.7f), 112);
    EXPECT_EQ(ZkCanCh_setTransmissionSuspend(ch, 3), 112);
    EXPECT_EQ(ZkCanCh_setFeature(ch, 2), 112);
    // Mode 0 is accepted even without the feed-through capability and marks no change; only
    // switching it on is refused.
    EXPECT_EQ(ZkCanCh_setFeedThroughMode(ch, 0), 0);
    EXPECT_EQ(ch->pendingChanges, 0u);
    EXPECT_EQ(ZkCanCh_setFeedThroughMode(ch, 1), 26);
    ch->board->type = ZKCAN_BOARD_TP1;
    EXPECT_EQ(ZkCanCh_setSamplePoint(ch, 0.7f), 112);
    // Back to the simulated type, so that the next refusal comes from the started channel and not
    // from the board.
    ch->board->type = ZKCAN_BOARD_SIM;
    ch->started = 1;
    EXPECT_EQ(ZkCanCh_setPreferredMessageFormat(ch, 2), 130);
}

TEST_F(SettingsTest, WarningPrintsOnceWithItsNote)
{
    EXPECT_EQ(ZkCanCh_setBusMode(ch, 9), 21);
    EXPECT_EQ(ZkCanCh_setBusMode(ch, 9), 21);
    // Both calls return 21, yet the warning and its note 161 are recorded a single time.
    EXPECT_EQ(numbers(), (std::vector<int>{21, 161}));
    EXPECT_EQ(msgs()[0].text, "ZkCan: The selected bus mode 9 is not supported.");
}

TEST_F(SettingsTest, DescriptorKeepsAtMost255Characters)
{
    std::string long_text(300, 'x');
    // The 300 characters are cut to 255 without an error code.
    EXPECT_EQ(ZkCanCh_setDescriptor(ch, long_text.c_str()), 0);
    EXPECT_EQ(std::strlen(ch->descriptor), 255u);
    char buf[6];
    ZkCanCh_setDescriptor(ch, "ZkCan");
    EXPECT_EQ(ZkCanCh_getDescriptor(ch, buf, 6), 0);
    EXPECT_STREQ(buf, "ZkCan");
    // The size includes the terminator: 6 holds all five characters of "ZkCan", 3 leaves room for
    // two.
    EXPECT_EQ(ZkCanCh_getDescriptor(ch, buf, 3), 0);
    EXPECT_STREQ(buf, "Zk");
}

TEST_F(SettingsTest, GettersHandOutTheSetUpValuesUntilAReport)
{
    uint32_t rate = 0;
    float sp = 0;
    int32_t state = 0;
    EXPECT_EQ(ZkCanCh_getBaudRate(ch, &rate), 0);
    EXPECT_EQ(rate, 1000000u);
    EXPECT_EQ(ZkCanCh_getSamplePoint(ch, &sp), 0);
    EXPECT_FLOAT_EQ(sp, 0.8f);
    EXPECT_EQ(ZkCanCh_getBusState(ch, &state), 0);
    EXPECT_EQ(state, 1);
    // A null output and a null channel give the same code 1.
    EXPECT_EQ(ZkCanCh_getBaudRate(ch, nullptr), 1);
    EXPECT_EQ(ZkCanCh_getBaudRate(nullptr, &rate), 1);
}

}  // namespace
