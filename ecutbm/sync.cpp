// Synchronised time of a time-base data object: taking over a global time,
// the local instance of the global time, offset jump or adaption, time
// leaps, status bits, the synchronisation-loss timeout and the staggered
// rate-correction measurements.
#include "ecutbm/data.h"

namespace ZkNEcuTbmData {

namespace {

// Status bits whose change between two updates restarts the rate measurement.
constexpr uint32_t RATE_RESTART_BITS =
    ZKECUTBM_TIMEOUT | ZKECUTBM_SYNC_TO_GATEWAY | ZKECUTBM_TIMELEAP_FUTURE | ZKECUTBM_TIMELEAP_PAST;

}  // namespace

// The range is open below and closed above: with a threshold of 0.5, an offset of 0.5 is adapted
// and -0.5 is a jump. A threshold of 0 admits no offset.
bool ZkTEcuTbmData::inAdaptionRange(double x) const
{
    return -OffsetCorrectionJumpThreshold < x && x <= OffsetCorrectionJumpThreshold;
}

void ZkTEcuTbmData::checkSyncLoss(double elapsed)
{
    // An elapsed time equal to the timeout is not yet a loss. The bits are only set here and stay
    // until an update or setCalculationDefaults changes the status.
    if (elapsed > SyncLossTimeout && IsSystemWideGlobalTimeMaster == 0)
        TimeBaseStatus |= ZKECUTBM_TIMEOUT | ZKECUTBM_SYNC_TO_GATEWAY;
}

// A double near 1.7e9 seconds resolves only about 0.24 microseconds, so the nanoseconds may not
// come back exactly when the sum is split again.
double ZkTEcuTbmData::getNanoSecondsFromInt(uint64_t s, uint32_t ns) { return double(ns) / 1000000000.0 + double(s); }

uint64_t ZkTEcuTbmData::splitTimeStamp(double t, uint32_t *ns)
{
    const uint64_t s = ZkEcuTbm_truncU64(t);
    // The fraction is scaled after the whole seconds are removed, so 2.5 gives 2 and 500000000.
    // The cap below keeps the nanosecond part under one full second.
    const uint64_t f = ZkEcuTbm_truncU64((t - double(s)) * 1000000000.0);
    *ns = uint32_t(f > 999999999u ? 999999999u : f);
    return s;
}

int ZkTEcuTbmData::getSynchronizedTimeForBusSetGlobalTime()
{
    const double el = getOrbalinkTime() - OrbalinkTimeStampTVSync;
    // Measured to the last time read, not to now, so it is 0 until getSynchronizedTime has run
    // since the update.
    const double elTV = VirtualLocalTimeTV - OrbalinkTimeStampTVSync;
    if (inAdaptionRange(TimeOffset) && elTV < OffsetCorrectionAdaptionInterval)
        SynchronizedTimeStampTLsync = ReceivedGlobalTimeTG + Rrc * el * Roc;
    else
        SynchronizedTimeStampTLsync = ReceivedGlobalTimeTG + el * Rrc;
    return 1;
}

int ZkTEcuTbmData::setNewSynchronizedTime(uint64_t s, uint32_t ns)
{
    // Must come first: it projects the old global time to now from the old reference values, which
    // the next lines overwrite.
    getSynchronizedTimeForBusSetGlobalTime();
    ReceivedGlobalTimeTG = getNanoSecondsFromInt(s, ns);
    // One clock reading serves both stamps, so the elapsed time starts at exactly 0.
    const double t = getOrbalinkTime();
    OrbalinkTimeStampTVSync = t;
    VirtualLocalTimeTV = t;
    // Positive when the received time is ahead: 105 received against 103 projected gives 2.
    TimeOffset = ReceivedGlobalTimeTG - SynchronizedTimeStampTLsync;

    // The first update after start is never a leap.
    if (FirstUpdateSeen != 1) {
        FirstUpdateSeen = 1;
    } else if (TimeLeapFutureThreshold > 0 && TimeOffset > TimeLeapFutureThreshold) {
        TimeBaseStatus |= ZKECUTBM_TIMELEAP_FUTURE;
        // Loads the number of ordinary updates to wait through; a new leap during the wait loads
        // it again.
        TimeLeapCount = ClearTimeleapCount;
    } else if (TimeLeapPastThreshold > 0 && -TimeOffset > TimeLeapPastThreshold) {
        TimeBaseStatus |= ZKECUTBM_TIMELEAP_PAST;
        TimeLeapCount = ClearTimeleapCount;
    } else if (TimeLeapCount != 0) {
        // On the bus path, a ClearTimeleapCount of 2 makes the next two ordinary updates count
        // down and the third clear the leap bits.
        TimeLeapCount--;
    } else {
        TimeBaseStatus &= ~uint32_t(ZKECUTBM_TIMELEAP_FUTURE | ZKECUTBM_TIMELEAP_PAST);
    }

    // An adaption interval of 0 adapts nothing: the offset is taken as a jump.
    Roc = inAdaptionRange(TimeOffset) && OffsetCorrectionAdaptionInterval != 0.0
              ? TimeOffset / OffsetCorrectionAdaptionInterval + 1.0
              : 1.0;

    // A rate measured across such a change would mix the step into the clock drift, so the running
    // measurements are dropped and Rrc keeps its value.
    if ((PreviousTimeBaseStatus ^ TimeBaseStatus) & RATE_RESTART_BITS) {
        clearRateCorrectionMeasurements();
    } else if (RateCorrectionMeasurementDuration > 0 && RateCorrectionsPerMeasurementDuration != 0 &&
               !(TimeBaseStatus & (ZKECUTBM_TIMELEAP_FUTURE | ZKECUTBM_TIMELEAP_PAST))) {
        const double TV = VirtualLocalTimeTV, TG = ReceivedGlobalTimeTG, D = RateCorrectionMeasurementDuration;
        for (uint32_t i = 0; i < RateCorrectionsPerMeasurementDuration; i++) {
            auto &b = RateCorrectionBlocks[i];
            // A localTimeAtStart of 0 marks an idle block. Block 0 comes first in the loop, so the
            // others see its new start: if it began at 100, a block with startOffset 5 begins at
            // the first update after 105.
            if (b.localTimeAtStart == 0.0 && RateCorrectionBlocks[0].localTimeAtStart + b.startOffset < TV) {
                b.globalTimeAtStart = TG;
                b.localTimeAtStart = TV;
            }
            if (b.localTimeAtStart != 0.0 && b.localTimeAtStart + D < TV) {
                // The divisor is larger than D and so never 0. A global advance of 10.001 over a
                // local advance of 10 gives 1.0001. Clearing the start afterwards frees the block
                // for a new measurement.
                Rrc = (TG - b.globalTimeAtStart) / (TV - b.localTimeAtStart);
                b.localTimeAtStart = 0.0;
            }
        }
    }
    PreviousTimeBaseStatus = TimeBaseStatus;
    return 1;
}

int ZkTEcuTbmData::updateGlobalTime(uint64_t s, uint32_t ns, const uint8_t *data, uint32_t length)
{
    // Checked before the time is taken: a refused update leaves the last one whole.
    if (!userDataFits(data, length))
        return 0;
    Seconds = s;
    NanoSeconds = ns;
    // Replaces the whole status, dropping old timeout, gateway and leap bits. It has to precede
    // setNewSynchronizedTime, which may add a leap bit.
    TimeBaseStatus = ZKECUTBM_GLOBAL_TIME_BASE;
    setNewSynchronizedTime(s, ns);
    return setUserData(data, length, nullptr);
}

int ZkTEcuTbmData::setGlobalTime(uint64_t s, uint32_t ns, const uint8_t *data, uint32_t length)
{
    // updateGlobalTime tests this again, but testing here keeps a refused update out of the
    // counter.
    if (!userDataFits(data, length))
        return 0;
    timeBaseUpdateCounter++;
    return updateGlobalTime(s, ns, data, length);
}

int ZkTEcuTbmData::setBusGlobalTime(uint64_t s, uint32_t ns, uint32_t busStatus, const uint8_t *data,
                                    uint32_t length, uint32_t propagationDelay)
{
    if (!userDataFits(data, length))
        return 0;
    // Read once so that the start and end of a measurement pair up. Refused data has already
    // returned and leaves no duration.
    const bool measure = TimeMeasurementSupport == 1;
    if (measure)
        startTmMeasurement();
    Seconds = s;
    PropagationDelay = propagationDelay;
    NanoSeconds = ns;
    TimeBaseStatus |= ZKECUTBM_GLOBAL_TIME_BASE;
    // Follows the bus in both directions; the other bits of busStatus are not taken over.
    if (busStatus & ZKECUTBM_SYNC_TO_GATEWAY)
        TimeBaseStatus |= ZKECUTBM_SYNC_TO_GATEWAY;
    else
        TimeBaseStatus &= ~uint32_t(ZKECUTBM_SYNC_TO_GATEWAY);
    TimeBaseStatus &= ~uint32_t(ZKECUTBM_TIMEOUT);
    timeBaseUpdateCounter++;
    setNewSynchronizedTime(s, ns);
    const int r = setUserData(data, length, nullptr);
    if (measure)
        storeSetBusGlobalTimeDuration(endTmMeasurement());
    return r;
}

int ZkTEcuTbmData::setCalculationDefaults(ZkTEcuTbM_InitStatus, double startTime, uint8_t stopping)
{
    // Saved before the reset because a start keeps the global-time bit, whereas a stop drops it.
    const uint32_t old = TimeBaseStatus;
    TimeBaseStatus = ZKECUTBM_STATUS_START_VALUE;
    if (stopping == 0 && (old & ZKECUTBM_GLOBAL_TIME_BASE))
        TimeBaseStatus |= ZKECUTBM_GLOBAL_TIME_BASE;
    Seconds = 0;
    NanoSeconds = 0;
    const double t = getOrbalinkTime();
    OrbalinkTimeStampTVSync = t;
    VirtualLocalTimeTV = t;
    SynchronizedTimeStampTL = 0.0;
    ReceivedGlobalTimeTG = startTime;
    // The reference stamp was set to now just above, so almost no time has elapsed and the
    // projection lands close to startTime.
    if (stopping == 0)
        getSynchronizedTimeForBusSetGlobalTime();
    Roc = 1.0;
    Rrc = StartRateCorrectionValue;
    TimeOffset = 0.0;
    TimeLeapCount = 0;
    timeBaseUpdateCounter = 0;
    // Lets the next received time differ from startTime by any amount without being flagged as a
    // leap.
    FirstUpdateSeen = 0;
    return 1;
}

int ZkTEcuTbmData::clearRateCorrectionMeasurements()
{
    // startOffset is left alone, so the blocks keep their stagger.
    for (uint32_t i = 0; i < RateCorrectionsPerMeasurementDuration && i < ZKECUTBM_RATE_BLOCKS; i++) {
        RateCorrectionBlocks[i].globalTimeAtStart = 0.0;
        RateCorrectionBlocks[i].localTimeAtStart = 0.0;
    }
    return 1;
}

// More than a read: it moves VirtualLocalTimeTV, Seconds and NanoSeconds and may set the loss
// bits, even for a local time given by the caller.
int ZkTEcuTbmData::getSynchronizedTime(double *out, const double *localTime)
{
    const double v = localTime ? *localTime : getOrbalinkTime();
    VirtualLocalTimeTV = v;
    const double el = v - OrbalinkTimeStampTVSync;
    // With Rrc 1, an offset of 0.2 and an interval of 10, Roc is 1.02: the clock starts 0.2 behind
    // the received time and gains 0.2 in 10 s, so both formulas agree when the interval ends.
    if (inAdaptionRange(TimeOffset) && el < OffsetCorrectionAdaptionInterval)
        *out = SynchronizedTimeStampTLsync + Rrc * el * Roc;
    else
        *out = ReceivedGlobalTimeTG + Rrc * el;
    checkSyncLoss(el);
    Seconds = splitTimeStamp(*out, &NanoSeconds);
    return 1;
}

int ZkTEcuTbmData::getCurrentTime(uint64_t *s, uint32_t *ns, uint32_t *status, const uint8_t **data,
                                  uint32_t *length)
{
    const bool measure = TimeMeasurementSupport == 1;
    if (measure)
        startTmMeasurement();
    // Must precede the copies below, which hand out the Seconds and NanoSeconds it has just set.
    getSynchronizedTime(&SynchronizedTimeStampTL, nullptr);
    if (s)
        *s = Seconds;
    if (ns)
        *ns = NanoSeconds;
    if (status)
        getTimeBaseStatus(status, false);
    if (data && length)
        getUserData(data, length);
    if (measure)
        storeGetCurrrentTimeDuration(endTmMeasurement());
    return 1;
}

int ZkTEcuTbmData::getTimeBaseStatus(uint32_t *status, bool checkTimeout)
{
    if (checkTimeout)
        checkSyncLoss(getOrbalinkTime() - OrbalinkTimeStampTVSync);
    *status = TimeBaseStatus;
    return 1;
}

int ZkTEcuTbmData::orbalinkTime2GlobalTime(double localTime, uint64_t *s, uint32_t *ns)
{
    // Refused before any state of the time base moves.
    if (!s || !ns)
        return 0;
    double t;
    getSynchronizedTime(&t, &localTime);
    *s = splitTimeStamp(t, ns);
    return 1;
}

}  // namespace ZkNEcuTbmData
