// Time-base data: defaults, settings and their change reports, user data,
// texts, and the synchronised time with its worked numbers.
#include <cstring>
#include <memory>

#include "ecutbm/data.h"
#include "ecutbm_fixture.h"

namespace {

using ZkNEcuTbmData::ZkTEcuTbmData;

// A manager pointer for the settings that are verified only for a manager;
// the data object never looks through it.
ZkCEcuTbM *const some_manager = reinterpret_cast<ZkCEcuTbM *>(alignof(std::max_align_t));

using EcuTbmData = EcuTbmTest;

TEST_F(EcuTbmData, DefaultsAndInstanceIds)
{
    // The first object lives on the heap so that it can be destroyed before d is made. Its id is
    // saved ahead of the reset, because d is compared with an object that is already gone.
    auto first = std::make_unique<ZkTEcuTbmData>();
    const uint32_t id = first->InstanceID;
    // A new object stands last in the list, at index count - 1; the index equal to the count lies
    // past the end and gives null below.
    EXPECT_EQ(ZkTEcuTbmData::getDataObject(ZkTEcuTbmData::getNumOfDataObjects() - 1), first.get());
    first.reset();
    ZkTEcuTbmData d;
    EXPECT_EQ(d.InstanceID, id + 1) << "never reused";
    EXPECT_EQ(ZkTEcuTbmData::getDataObject(ZkTEcuTbmData::getNumOfDataObjects()), nullptr);

    double v;
    uint32_t u;
    d.getSyncLossTimeout(&v);
    EXPECT_EQ(v, 2.0);
    d.getSyncLossThreshold(&v);
    EXPECT_EQ(v, 0.001);
    d.getStartRateCorrection(&v);
    EXPECT_EQ(v, 1.0);
    d.getTimeLeapFutureThreshold(&v);
    EXPECT_EQ(v, 0.001);
    d.getOffsetCorrectionAdaptionInterval(&v);
    EXPECT_EQ(v, 0.5);
    d.getClearTimeleapCount(&u);
    EXPECT_EQ(u, 1u);
    EXPECT_EQ(d.IsSystemWideGlobalTimeMaster, 1);
    EXPECT_EQ(d.RateCorrectionMeasurementDuration, 5.0);
    EXPECT_EQ(d.RateCorrectionsPerMeasurementDuration, 1u);
    EXPECT_STREQ(d.getTimeCorrectionMethodsStr(), "JumpOffsetCorrection");
    EXPECT_STREQ(d.getTimeBaseStatusStr(), "ZKECUTBM_STATUS_START_VALUE");

    // Every setting at its default changes nothing and says nothing.
    d.setSyncLossTimeout(2.0, nullptr);
    d.setSyncLossThreshold(0.001, nullptr);
    d.setStartRateCorrection(1.0, nullptr);
    d.setClearTimeleapCount(1, nullptr);
    d.setTimeLeapFutureThreshold(0.001, nullptr);
    d.setTimeLeapPastThreshold(0.001, nullptr);
    d.setOffsetCorrectionJumpThreshold(0.0, nullptr);
    d.setOffsetCorrectionAdaptionInterval(0.5, nullptr);
    d.setTimeMeasurementSupport(0, nullptr);
    d.setIsSystemWideGlobalTimeMaster(1, nullptr);
    // The mask still at 0 shows that a call repeating the default does not count as a setting
    // made.
    EXPECT_EQ(d.PropertySetMask, 0u);
    EXPECT_TRUE(texts().empty());
}

TEST_F(EcuTbmData, ASettingReportsItsChangesFromTheSecondOn)
{
    ZkTEcuTbmData d;
    // From 2.0 to 3.0 is the first change of this setting: it is accepted without a text. From 3.0
    // to 4.0 below is the second, and gives one.
    EXPECT_EQ(d.setSyncLossTimeout(3.0, nullptr), 1);
    EXPECT_TRUE(texts().empty());
    EXPECT_EQ(d.setSyncLossTimeout(4.0, some_manager), 1);
    ASSERT_EQ(texts().size(), 1u);
    EXPECT_EQ(texts()[0], "SYNC_LOSS_TIMEOUT changed");
    d.setSyncLossTimeout(4.0, nullptr);
    EXPECT_EQ(texts().size(), 1u) << "the same value again is no change";

    // The duration goes from its default 5.0 to 2.0 without a manager, then to 3.0 with one. The
    // second call is then the first that counts, so it is as quiet as a first change and the
    // number of texts stays at 1.
    d.setRateCorrectionMeasurementDuration(2.0, nullptr);
    d.setRateCorrectionMeasurementDuration(3.0, some_manager);
    EXPECT_EQ(texts().size(), 1u) << "without a manager the first call did not count";
    EXPECT_EQ(ZkTEcuTbmData::getPropertyName(0x8000), "UNKNOWN");
}

TEST_F(EcuTbmData, RateCorrectionOffsetsAndUserData)
{
    ZkTEcuTbmData d;
    // Four measurements spread over the default duration of 5.0 s start 5.0 / 4 = 1.25 s apart, so
    // measurement i starts at i * 1.25. The four offsets are exact in binary, hence the exact
    // comparison.
    EXPECT_EQ(d.setRateCorrectionsPerMeasurementDuration(4, some_manager), 1);
    ZkEcuRateCorrectionMeasurementDataT out{};
    const double offsets[] = {0, 1.25, 2.5, 3.75};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(d.getRateCorrectionMeasurementValues(&out, i), 1);
        EXPECT_EQ(out.startOffset, offsets[i]);
    }
    EXPECT_EQ(d.getRateCorrectionMeasurementValues(&out, 4), 0);
    EXPECT_EQ(d.getRateCorrectionMeasurementValues(&out, -1), 0);
    EXPECT_EQ(d.setRateCorrectionsPerMeasurementDuration(17, some_manager), 0);
    EXPECT_EQ(d.RateCorrectionsPerMeasurementDuration, 4u);

    // One byte more than the time base keeps. The values run from 1 to 101 with no zero among
    // them, so a lost last byte cannot pass for an empty place in the store.
    uint8_t bytes[101];
    for (int i = 0; i < 101; i++)
        bytes[i] = uint8_t(i + 1);
    EXPECT_EQ(d.setUserData(bytes, 100, nullptr), 1);
    const uint8_t *got = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(d.getUserData(&got, &len), 1);
    EXPECT_EQ(len, 100u);
    EXPECT_EQ(std::memcmp(got, bytes, 100), 0) << "all hundred bytes, the last one too";
    EXPECT_EQ(d.tbmStrIsEqual(bytes, 100), 1);
    // Starting one byte on makes every position differ from what is stored, so even a partial copy
    // would show in the comparison that follows.
    EXPECT_EQ(d.setUserData(bytes + 1, 101, nullptr), 0) << "too long: refused, and said so";
    EXPECT_EQ(d.setUserData(nullptr, 5, nullptr), 0);
    EXPECT_EQ(d.tbmStrIsEqual(bytes, 100), 1) << "nothing changed";
    EXPECT_EQ(d.setUserData(nullptr, 0, nullptr), 1) << "no user data with the time";
    EXPECT_EQ(d.getUserData(nullptr, &len), 0);
}

TEST_F(EcuTbmData, StatusAndMethodTexts)
{
    ZkTEcuTbmData d;
    // The texts of the set bits are joined by commas, lowest bit first: 0x0C is 0x04 + 0x08, and
    // 0x31 is 0x01 + 0x10 + 0x20. A bit without a text gives the unknown state, and 0xFF gives the
    // single error text instead of a list.
    const struct {
        uint32_t status;
        const char *text;
    } cases[] = {{0x0C, "ZKECUTBM_SYNC_TO_GATEWAY,ZKECUTBM_GLOBAL_TIME_BASE"},
                 {0x02, "unknown state"},
                 {0xFF, "ZKECUTBM_ERROR"},
                 {0x31, "ZKECUTBM_TIMEOUT,ZKECUTBM_TIMELEAP_FUTURE,ZKECUTBM_TIMELEAP_PAST"}};
    for (auto c : cases) {
        d.TimeBaseStatus = c.status;
        EXPECT_STREQ(d.getTimeBaseStatusStr(), c.text);
    }
    d.setTimeCorrectionMethod(ZkEEcuTbM_TimeCorrectionMethod(0));
    EXPECT_STREQ(d.getTimeCorrectionMethodsStr(), "unknown TimeCorrectionMethod");
    d.setTimeCorrectionMethod(RateCorrection);
    EXPECT_STREQ(d.getTimeCorrectionMethodsStr(), "RateCorrection");
}

// A data object started as its manager starts it.
struct started {
    ZkTEcuTbmData d;
    explicit started(double start_time)
    {
        // The calculation is set to run from start_time, and then the measurement blocks are
        // emptied, so the tests below find block 0 idle.
        d.setCalculationDefaults(ZkEcuTbm_notInitialized, start_time, 0);
        d.clearRateCorrectionMeasurements();
    }
    double now()
    {
        double t;
        d.getSynchronizedTime(&t, nullptr);
        return t;
    }
};

using EcuTbmSync = EcuTbmTest;

TEST_F(EcuTbmSync, RunsFromTheStartTime)
{
    started s(100.0);
    advance(1.0);
    EXPECT_NEAR(s.now(), 101.0, 1e-9);
    uint64_t sec;
    uint32_t ns;
    EXPECT_EQ(s.d.getCurrentTime(&sec, &ns, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(sec, 101u);
    // 1.75 s splits into 1 s and 0.75 * 1e9 = 750000000 ns; the next check goes the other way,
    // from 2 s and 500000000 ns to 2.5.
    EXPECT_EQ(ZkTEcuTbmData::splitTimeStamp(1.75, &ns), 1u);
    EXPECT_EQ(ns, 750000000u);
    EXPECT_EQ(ZkTEcuTbmData::getNanoSecondsFromInt(2, 500000000), 2.5);
}

TEST_F(EcuTbmSync, OffsetAdaption)
{
    started s(100.0);
    s.d.setOffsetCorrectionJumpThreshold(1.0, nullptr);
    s.d.setOffsetCorrectionAdaptionInterval(0.5, nullptr);
    // No time has passed since the start at 100.0, so the offset is 100.2 - 100.0 = 0.2. That is
    // within the threshold of 1.0 and is spread over 0.5 s: Roc = 1 + 0.2 / 0.5 = 1.4.
    s.d.setGlobalTime(100, 200000000, nullptr, 0);
    EXPECT_NEAR(s.d.TimeOffset, 0.2, 1e-9);
    EXPECT_NEAR(s.d.Roc, 1.4, 1e-9);
    const double tlsync = s.d.SynchronizedTimeStampTLsync;
    // Half the interval at rate 1.4 adds 0.25 * 1.4 = 0.35. At its end the clock has run 0.7 from
    // 100.0, which is the global 100.2 plus the 0.5 s passed.
    advance(0.25);
    EXPECT_NEAR(s.now(), tlsync + 0.35, 1e-9);
    advance(0.25);
    EXPECT_NEAR(s.now(), 100.2 + 0.5, 1e-9);

    // The adapted offsets lie above -J and up to J, with J itself included. The three cases are 1
    // - 0 = J, 1 - 2 = -J, and an offset of 0.3 with J left at 0, where that range is empty.
    started j(0.0);
    j.d.setOffsetCorrectionJumpThreshold(1.0, nullptr);
    j.d.setGlobalTime(1, 0, nullptr, 0);
    EXPECT_NE(j.d.Roc, 1.0) << "an offset of exactly J is adapted";
    started k(2.0);
    k.d.setOffsetCorrectionJumpThreshold(1.0, nullptr);
    k.d.setGlobalTime(1, 0, nullptr, 0);
    EXPECT_EQ(k.d.Roc, 1.0) << "an offset of exactly -J is a jump";
    started none(0.0);
    none.d.setGlobalTime(0, 300000000, nullptr, 0);
    EXPECT_EQ(none.d.Roc, 1.0) << "with J = 0 every offset is a jump";
}

TEST_F(EcuTbmSync, TimeLeapsAndTheirCount)
{
    started s(100.0);
    uint32_t count;
    s.d.setGlobalTime(105, 0, nullptr, 0);
    EXPECT_EQ(s.d.TimeBaseStatus, uint32_t(ZKECUTBM_GLOBAL_TIME_BASE)) << "the first update is never a leap";
    // The local time is now 106.0 and the bus says 106.002: 2 ms ahead, past the future threshold
    // of 1 ms. The leap sets the count to the default ClearTimeleapCount of 1.
    advance(1.0);
    s.d.setBusGlobalTime(106, 2000000, 0, nullptr, 0, 0);
    EXPECT_TRUE(s.d.TimeBaseStatus & ZKECUTBM_TIMELEAP_FUTURE);
    s.d.getTimeleapCount(&count);
    EXPECT_EQ(count, 1u);
    // The clock jumped to 106.002, so 107.002 matches it and the update is free of a leap. It
    // takes the count from 1 to 0; the bit goes with the next such update.
    advance(1.0);
    s.d.setBusGlobalTime(107, 2000000, 0, nullptr, 0, 0);
    EXPECT_TRUE(s.d.TimeBaseStatus & ZKECUTBM_TIMELEAP_FUTURE) << "the first leap-free update keeps the bit";
    s.d.getTimeleapCount(&count);
    EXPECT_EQ(count, 0u);
    advance(1.0);
    s.d.setBusGlobalTime(108, 2000000, 0, nullptr, 0, 0);
    EXPECT_FALSE(s.d.TimeBaseStatus & ZKECUTBM_TIMELEAP_FUTURE);

    // The clock stands at 109.002 when 108.002 arrives, a step back of one second.
    advance(1.0);
    s.d.setBusGlobalTime(108, 2000000, 0, nullptr, 0, 0);
    EXPECT_TRUE(s.d.TimeBaseStatus & ZKECUTBM_TIMELEAP_PAST);
    started off(100.0);
    off.d.setTimeLeapFutureThreshold(0.0, nullptr);
    off.d.setGlobalTime(100, 0, nullptr, 0);
    advance(1.0);
    off.d.setGlobalTime(200, 0, nullptr, 0);
    EXPECT_FALSE(off.d.TimeBaseStatus & ZKECUTBM_TIMELEAP_FUTURE) << "a threshold of 0 switches the check off";
}

TEST_F(EcuTbmSync, SyncLossTimeout)
{
    // The timeout is 2.0 s by default. An age of exactly 2.0 is still in time, while 2.5 is too
    // old and sets both the timeout and the gateway bit.
    for (double after : {2.0, 2.5}) {
        started s(0.0);
        // The role of global time master is on by default and would suppress the timeout, so it is
        // given up first.
        s.d.setIsSystemWideGlobalTimeMaster(0, nullptr);
        s.d.setBusGlobalTime(10, 0, 0, nullptr, 0, 0);
        advance(after);
        uint32_t status;
        s.d.getTimeBaseStatus(&status, true);
        EXPECT_EQ(status & (ZKECUTBM_TIMEOUT | ZKECUTBM_SYNC_TO_GATEWAY),
                  after > 2.0 ? uint32_t(ZKECUTBM_TIMEOUT | ZKECUTBM_SYNC_TO_GATEWAY) : 0u)
            << after << " s after the update";
    }
    started master(0.0);
    master.d.setBusGlobalTime(10, 0, 0, nullptr, 0, 0);
    advance(10.0);
    uint32_t status;
    master.d.getTimeBaseStatus(&status, true);
    EXPECT_FALSE(status & ZKECUTBM_TIMEOUT) << "the global time master never times out";
}

TEST_F(EcuTbmSync, GatewayBitAndUpdateCounter)
{
    started s(0.0);
    s.d.setBusGlobalTime(1, 0, 0x04, nullptr, 0, 7);
    EXPECT_TRUE(s.d.TimeBaseStatus & ZKECUTBM_SYNC_TO_GATEWAY);
    advance(1.0);
    s.d.setBusGlobalTime(2, 0, 0, nullptr, 0, 7);
    // A start time written by hand stands for a running measurement. The next update turns the
    // gateway bit from 0 to 0x04, and the block must be back at 0.0, its idle value.
    s.d.RateCorrectionBlocks[0].localTimeAtStart = 1.0;
    advance(1.0);
    s.d.setBusGlobalTime(3, 0, 0x04, nullptr, 0, 7);
    EXPECT_EQ(s.d.RateCorrectionBlocks[0].localTimeAtStart, 0.0) << "a changed gateway bit restarts the measurement";

    s.d.timeBaseUpdateCounter = 255;
    s.d.setGlobalTime(4, 0, nullptr, 0);
    uint8_t c;
    s.d.getTimeBaseUpdateCounter(&c);
    EXPECT_EQ(c, 0);
    s.d.updateGlobalTime(5, 0, nullptr, 0);
    s.d.getTimeBaseUpdateCounter(&c);
    EXPECT_EQ(c, 0) << "updateGlobalTime does not count";
}

TEST_F(EcuTbmSync, StaggeredRateCorrection)
{
    started s(0.0);
    // The local time is moved on first so that t1 differs from 0.0, the value an idle block holds.
    advance(1.0);
    const double t1 = s.d.getOrbalinkTime();
    double global = 1000.0;
    for (int k = 0; k <= 6; k++) {
        const uint64_t sec = uint64_t(global);
        s.d.setBusGlobalTime(sec, uint32_t((global - double(sec)) * 1e9 + 0.5), 0, nullptr, 0, 0);
        if (k == 0) {
            EXPECT_EQ(s.d.RateCorrectionBlocks[0].localTimeAtStart, t1);
        }
        if (k == 5) {
            EXPECT_EQ(s.d.Rrc, 1.0) << "not yet complete at t1 + 5";
        }
        advance(1.0);
        global += 1.0005;
    }
    // The measurement needs more than its 5.0 s, so it ends at the update of k = 6: the global
    // time has moved 6 * 1.0005 = 6.003 s in 6 s of local time, a rate of 1.0005.
    EXPECT_NEAR(s.d.Rrc, 1.0005, 1e-9) << "complete at t1 + 6";
    EXPECT_EQ(s.d.RateCorrectionBlocks[0].localTimeAtStart, 0.0);
}

TEST_F(EcuTbmSync, TimeMeasurementOfTheTwoOperations)
{
    started s(0.0);
    s.d.setTimeMeasurementSupport(1, nullptr);
    s.d.setBusGlobalTime(1, 0, 0, nullptr, 0, 0);
    s.d.getCurrentTime(nullptr, nullptr, nullptr, nullptr, nullptr);
    uint32_t n1, n2;
    s.d.getSetGlobalTimeTblSz(&n1);
    s.d.getGetCurrentTimeTblSz(&n2);
    EXPECT_EQ(n1, 1u);
    EXPECT_EQ(n2, 1u);
    uint64_t sec;
    uint32_t ns;
    // The last update set the global time to 1 s at this very local time, so 2.0 s later it reads
    // 3 s.
    EXPECT_EQ(s.d.orbalinkTime2GlobalTime(s.d.getOrbalinkTime() + 2.0, &sec, &ns), 1);
    EXPECT_EQ(sec, 3u);
    EXPECT_EQ(s.d.orbalinkTime2GlobalTime(0.0, nullptr, &ns), 0);
}

}  // namespace
