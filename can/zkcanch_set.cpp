// Channel settings: each setter checks its value against the inventory,
// stores it and marks it in pendingChanges for the next apply; the getters
// hand out what the back end reported.
#include <cmath>
#include <cstring>

#include "can/zkcanboard.h"
#include "can/zkcanch.h"
#include "can/zkcanhw.h"
#include "can/zkcanprint.h"
#include "frame/intlock.h"

namespace {

// Stores `value` and changes the bits in one locked section.
template <typename T>
void store(ZkSCanCh *ch, T &field, T value, uint32_t set, uint32_t clear = 0)
{
    // Reading and writing pendingChanges must not be interrupted, since ZkCanCh_apply clears the
    // same word. The clear mask is used first, so a bit named in both masks ends up set. The bits
    // are set even if the value is unchanged, so setting the same value again sends it again.
    zk_int_guard lock;
    field = value;
    ch->pendingChanges = (ch->pendingChanges & ~clear) | set;
}

// Baud-rate clamp with info 18; returns 18 when clamped.
int32_t clamp_rate(ZkSCanCh *ch, uint32_t &rate, uint32_t min, uint32_t max, const char *func, zkcan_place *at)
{
    // The rate is a reference, so the caller goes on with the corrected value. With a range of
    // 10000 to 1000000, a request of 2000000 becomes 1000000 and the code is 18. That code is a
    // notice: the callers still store the rate.
    int32_t code = 0;
    if (rate < min) {
        ZKCAN_INFO_IN(at, ZKCAN_AT_OWN, func, 18,
                      "%s: The selected baud rate of %d bd for %s exceeds the allowed range (%d to %d).",
                      ch->descriptor, int(rate), func, int(min), int(max));
        rate = min;
        code = 18;
    }
    if (max < rate) {
        ZKCAN_INFO_IN(at, ZKCAN_AT_OWN + 1, func, 18,
                      "%s: The selected baud rate of %d bd for %s exceeds the allowed range (%d to %d).",
                      ch->descriptor, int(rate), func, int(min), int(max));
        rate = max;
        code = 18;
    }
    return code;
}

// Sample-point setters share everything but the field, the bits and the name.
int32_t set_sample_point(ZkSCanCh *ch, float &field, float value, uint32_t bits, const char *func, zkcan_place *at)
{
    const float min = ch->inventory.minSamplePoint, max = ch->inventory.maxSamplePoint;
    // NaN is no sample point: refused, never taken as in range.
    if (std::isnan(value)) {
        ZKCAN_INFO_IN(at, ZKCAN_AT_OWN, func, 22,
                      "%s: The selected sample point of %.3f exceeds the allowed range (%.3f to %.3f).",
                      ch->descriptor, double(value), double(min), double(max));
        return 22;
    }
    // The limited value lives in a copy, because the message at the end has to show what the
    // caller asked for.
    float v = value;
    bool clamped = false;
    if (min > v) {
        v = min;
        clamped = true;
    }
    if (max < v) {
        v = max;
        clamped = true;
    }
    {
        zk_int_guard lock;
        // Floats are compared with a tolerance, so a difference from rounding alone, such as 0.8
        // against 0.800001, doesn't cause a new transfer. The test and the store share one lock.
        if (std::fabs(field - v) > 1e-5f) {
            field = v;
            ch->pendingChanges |= bits;
        }
    }
    if (!clamped)
        return 0;
    ZKCAN_INFO_IN(at, ZKCAN_AT_OWN + 1, func, 22,
                  "%s: The selected sample point of %.3f exceeds the allowed range (%.3f to %.3f).", ch->descriptor,
                  double(value), double(min), double(max));
    return 22;
}

// Type 7 is deliberately absent from the list; a board of one of these types has its sample point
// setter refused with 112.
bool is_classic_board(int32_t type)
{
    return type == 2 || type == 3 || type == 4 || type == 5 || type == 6 || type == 8;
}

int32_t board_type(const ZkSCanCh *ch) { return ch->board ? ch->board->type : ZKCAN_BOARD_NONE; }

// Getters of one word: checks, then the read under the lock.
template <typename T>
int32_t get_locked(ZkSCanCh *ch, T *out, T ZkSCanCh::*field, const char *arg, const char *func, zkcan_place *at)
{
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, at))
        return r;
    if (!out) {
        ZKCAN_WARN_NULL_IN(at, ZKCAN_AT_OWN, ch->descriptor, arg, func);
        return 1;
    }
    // The back end's reports write these fields, so the read is locked. The guard holds until the
    // function returns, after the value has been copied out.
    zk_int_guard lock;
    *out = ch->*field;
    return 0;
}

// Judges by the transceiver type stored in the settings, even if it hasn't been applied yet. So
// select the transceiver before setting its mode or its wake-up options.
bool modeCapable(const ZkSCanCh *ch)
{
    uint32_t t = uint32_t(ch->transceiverType);
    return t < ZKCAN_TRANSCEIVERS && ch->inventory.transceiver[t].modeCapable;
}

// Used as an early exit: 0 lets the setter continue, and 112 stops it before it stores anything.
int32_t need_fd(ZkSCanCh *ch, const char *func, zkcan_place *at)
{
    if (ch->inventory.canFd)
        return 0;
    ZKCAN_WARN_UNSUPPORTED_IN(at, ZKCAN_AT_REFUSED, ch->descriptor, func);
    return 112;
}

}  // namespace

int32_t ZkCanCh_setBaudRate(ZkSCanCh *ch, uint32_t rate)
{
    const char *func = "ZkCanCh_setBaudRate";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    int32_t code = clamp_rate(ch, rate, ch->inventory.minBaudRate, ch->inventory.maxBaudRate, func, ZKCAN_HERE);
    zk_int_guard lock;
    // An unchanged rate leaves the pending bits alone, including those of an explicit bit timing.
    if (rate != ch->baudRate) {
        ch->baudRate = rate;
        // The last setting wins: a new rate withdraws pending bit timings for both phases, as they
        // would contradict it. The data-phase bit is set as well, although that rate keeps its
        // value here, because ZkCanCh_apply has to compare it with the new nominal rate.
        ch->pendingChanges = (ch->pendingChanges | ZKCAN_CHG_BAUDRATE | ZKCAN_CHG_BAUDRATE_DP) &
                             ~(ZKCAN_CHG_BITTIMING | ZKCAN_CHG_BITTIMING_DP);
    }
    return code;
}

int32_t ZkCanCh_setBaudRateDataPhase(ZkSCanCh *ch, uint32_t rate)
{
    const char *func = "ZkCanCh_setBaudRateDataPhase";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    if (int32_t r = need_fd(ch, func, ZKCAN_HERE))
        return r;
    int32_t code =
        clamp_rate(ch, rate, ch->inventory.minBaudRateDataPhase, ch->inventory.maxBaudRateDataPhase, func, ZKCAN_HERE);
    zk_int_guard lock;
    if (rate != ch->baudRateDataPhase) {
        ch->baudRateDataPhase = rate;
        // Only the data phase's bit timing is withdrawn; one pending for the nominal phase stays
        // valid.
        ch->pendingChanges = (ch->pendingChanges | ZKCAN_CHG_BAUDRATE_DP) & ~ZKCAN_CHG_BITTIMING_DP;
    }
    return code;
}

// Returns the rate reported by the back end, not the one last set. A new setting shows up here
// only after it has been applied and reported, and it may differ from the request.
int32_t ZkCanCh_getBaudRate(ZkSCanCh *ch, uint32_t *out)
{
    return get_locked(ch, out, &ZkSCanCh::actualBaudRate, "pBaudRate", "ZkCanCh_getBaudRate", ZKCAN_HERE);
}

int32_t ZkCanCh_getBaudRateDataPhase(ZkSCanCh *ch, uint32_t *out)
{
    return get_locked(ch, out, &ZkSCanCh::actualBaudRateDataPhase, "pBaudRateDataPhase",
                      "ZkCanCh_getBaudRateDataPhase", ZKCAN_HERE);
}

int32_t ZkCanCh_setSamplePoint(ZkSCanCh *ch, float value)
{
    const char *func = "ZkCanCh_setSamplePoint";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    if (is_classic_board(board_type(ch))) {
        ZKCAN_WARNING(func, 112, "%s: The selected feature %s is not supported.", ch->descriptor, func);
        return 112;
    }
    // The baud-rate bit goes along because a bit timing results from the rate and the sample point
    // together, so the rate has to be sent again with the new point.
    return set_sample_point(ch, ch->samplePoint, value, ZKCAN_CHG_SAMPLEPOINT | ZKCAN_CHG_BAUDRATE, func, ZKCAN_HERE);
}

int32_t ZkCanCh_setSamplePointDataPhase(ZkSCanCh *ch, float value)
{
    const char *func = "ZkCanCh_setSamplePointDataPhase";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    if (int32_t r = need_fd(ch, func, ZKCAN_HERE))
        return r;
    return set_sample_point(ch, ch->samplePointDataPhase, value, ZKCAN_CHG_SAMPLEPOINT_DP | ZKCAN_CHG_BAUDRATE_DP,
                            func, ZKCAN_HERE);
}

int32_t ZkCanCh_getSamplePoint(ZkSCanCh *ch, float *out)
{
    return get_locked(ch, out, &ZkSCanCh::actualSamplePoint, "pSamplePoint", "ZkCanCh_getSamplePoint", ZKCAN_HERE);
}

int32_t ZkCanCh_getSamplePointDataPhase(ZkSCanCh *ch, float *out)
{
    return get_locked(ch, out, &ZkSCanCh::actualSamplePointDataPhase, "pSamplePoint",
                      "ZkCanCh_getSamplePointDataPhase", ZKCAN_HERE);
}

int32_t ZkCanCh_getBusState(ZkSCanCh *ch, int32_t *out)
{
    return get_locked(ch, out, &ZkSCanCh::busState, "pBusState", "ZkCanCh_getBusState", ZKCAN_HERE);
}

// The mode also matters outside the hardware: ZkCanCh_update scans for transmit time-outs only
// while busMode is 1.
int32_t ZkCanCh_setBusMode(ZkSCanCh *ch, int32_t mode)
{
    const char *func = "ZkCanCh_setBusMode";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    if (mode < 1 || mode > 3) {
        ZKCAN_WARNING(func, 21, "%s: The selected bus mode %d is not supported.", ch->descriptor, int(mode));
        return 21;
    }
    store(ch, ch->busMode, mode, ZKCAN_CHG_BUSMODE);
    return 0;
}

int32_t ZkCanCh_setTransceiver(ZkSCanCh *ch, int32_t type)
{
    const char *func = "ZkCanCh_setTransceiver";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    // The range tests must come first, since they protect the array index that follows. Whether
    // the present rate and termination suit the new transceiver isn't examined here; ZkCanCh_apply
    // corrects both later.
    if (type < 0 || type > 10 || !ch->inventory.transceiver[type].supported) {
        ZKCAN_WARNING(func, 24, "%s: The selected transceiver type %d is not supported.", ch->descriptor, int(type));
        return 24;
    }
    zk_int_guard lock;
    // Selecting the same transceiver again marks nothing, so it isn't sent a second time.
    if (ch->transceiverType != type) {
        ch->transceiverType = type;
        ch->pendingChanges |= ZKCAN_CHG_TRANSCEIVER;
    }
    return 0;
}

int32_t ZkCanCh_setTermination(ZkSCanCh *ch, int32_t type)
{
    const char *func = "ZkCanCh_setTermination";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    if (type < 0 || type > 8) {
        ZKCAN_WARNING(func, 25, "%s: The selected termination type %d is not supported.", ch->descriptor, int(type));
        return 25;
    }
    // Types 1 and 2 depend on the inventory alone and can be settled now. Types 3 to 6 depend on
    // the transceiver, so they are accepted here and judged in ZkCanCh_apply. This lets a caller
    // set termination and transceiver in either order: type 3 is stored, then dropped with 25 if
    // the transceiver isn't 2 by then.
    if ((type == 1 && !ch->inventory.terminationAB) || (type == 2 && !ch->inventory.terminationCD)) {
        ZKCAN_INFO(func, 112, "%s: The selected feature %s is not supported.", ch->descriptor, func);
        return 112;
    }
    store(ch, ch->terminationType, type, ZKCAN_CHG_TERMINATION);
    return 0;
}

int32_t ZkCanCh_setFeedThroughMode(ZkSCanCh *ch, int32_t mode)
{
    const char *func = "ZkCanCh_setFeedThroughMode";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    if (mode < 0 || mode > 1 || (mode == 1 && !ch->inventory.feedThrough)) {
        ZKCAN_WARNING(func, 26, "%s: The selected feed-through mode %d is not supported.", ch->descriptor, int(mode));
        return 26;
    }
    // Without the capability just mode 0 gets this far. It already holds, so the call succeeds and
    // nothing is marked for the back end.
    if (ch->inventory.feedThrough)
        store(ch, ch->feedThroughMode, mode, ZKCAN_CHG_FEEDTHROUGH);
    return 0;
}

int32_t ZkCanCh_setReceiveMode(ZkSCanCh *ch, int32_t mode)
{
    const char *func = "ZkCanCh_setReceiveMode";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    // Mode 1 is accepted on any channel, mode 2 only where the inventory has a silent mode.
    if (mode != 1 && !(mode == 2 && ch->inventory.silentMode)) {
        ZKCAN_WARNING(func, 19, "%s: The selected receive mode %d is not supported.", ch->descriptor, int(mode));
        return 19;
    }
    store(ch, ch->receiveMode, mode, ZKCAN_CHG_RECEIVEMODE);
    return 0;
}

int32_t ZkCanCh_setTimestampMode(ZkSCanCh *ch, int32_t mode)
{
    const char *func = "ZkCanCh_setTimestampMode";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    // Mode 2 needs no support from the hardware, whereas mode 1 is refused without hardware
    // timestamps.
    if (mode != 2 && !(mode == 1 && ch->inventory.hwTimestamping)) {
        ZKCAN_WARNING(func, 16, "%s: The selected timestamping mode %d is not supported.", ch->descriptor, int(mode));
        return 16;
    }
    store(ch, ch->timestampMode, mode, ZKCAN_CHG_TIMESTAMP);
    return 0;
}

int32_t ZkCanCh_setBusOffRecoveryMode(ZkSCanCh *ch, int32_t mode)
{
    const char *func = "ZkCanCh_setBusOffRecoveryMode";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    if (mode < 1 || mode > 3) {
        ZKCAN_WARNING(func, 17, "%s: The selected recovery mode %d is not supported.", ch->descriptor, int(mode));
        return 17;
    }
    store(ch, ch->busOffRecoveryMode, mode, ZKCAN_CHG_RECOVERY);
    return 0;
}

// One list of values steers two separate fields: the off and on values go to fdMode, the ISO and
// non-ISO values to fdIsoMode. ZKCAN_CH_FEATURE_3 passes the checks but changes nothing.
int32_t ZkCanCh_setFeature(ZkSCanCh *ch, int32_t feature)
{
    const char *func = "ZkCanCh_setFeature";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    if (feature < 1 || feature > 5) {
        ZKCAN_INFO(func, 112, "%s: The selected feature %s is not supported.", ch->descriptor, "Feature");
        return 112;
    }
    const ZkCanChInventory &inv = ch->inventory;
    // Finds the name of the first capability that is missing for the request; null means that it
    // can be met. Switching FD off needs no capability.
    const char *missing = feature == ZKCAN_CH_FEATURE_FD_ON && !inv.canFd               ? "ZKCAN_CH_FEATURE_FD_ON"
                          : feature == ZKCAN_CH_FEATURE_FD_ISO_MODE && !inv.isoCanFd    ? "ZKCAN_CH_FEATURE_FD_ISO_MODE"
                          : feature == ZKCAN_CH_FEATURE_FD_NON_ISO_MODE && !inv.nonIsoCanFd
                              ? "ZKCAN_CH_FEATURE_FD_NON_ISO_MODE"
                              : nullptr;
    if (missing) {
        ZKCAN_WARNING(func, 112, "%s: The selected feature %s is not supported.", ch->descriptor, missing);
        return 112;
    }
    zk_int_guard lock;
    if (feature == ZKCAN_CH_FEATURE_FD_OFF || feature == ZKCAN_CH_FEATURE_FD_ON) {
        if (ch->fdMode != feature) {
            ch->fdMode = feature;
            ch->pendingChanges |= ZKCAN_CHG_FDMODE;
            // Switching FD on also marks the data-phase rate, which may have been set long before.
            // ZkCanCh_apply then checks it against the nominal rate and sends it.
            if (feature == ZKCAN_CH_FEATURE_FD_ON)
                ch->pendingChanges |= ZKCAN_CHG_BAUDRATE_DP;
        }
    } else if (feature != ZKCAN_CH_FEATURE_3 && ch->fdIsoMode != feature) {
        ch->fdIsoMode = feature;
        ch->pendingChanges |= ZKCAN_CHG_FDMODE;
        // The data-phase rate is sent again only while fdMode is 2; otherwise it waits until FD is
        // switched on.
        if (ch->fdMode == 2)
            ch->pendingChanges |= ZKCAN_CHG_BAUDRATE_DP;
    }
    return 0;
}

int32_t ZkCanCh_setTxRetryCount(ZkSCanCh *ch, int32_t mode, uint32_t count)
{
    const char *func = "ZkCanCh_setTxRetryCount";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    if (mode != 1 && mode != 2) {
        ZKCAN_WARNING(func, 43, "%s: The selected retry mode %d is not supported.", ch->descriptor, int(mode));
        return 43;
    }
    // The count is limited in mode 1 only. In mode 2 any count is let through.
    if (mode == 1 && count > 255) {
        ZKCAN_INFO(func, 41, "%s: The selected retry count %d exceeds the allowed range (%d to %d).", ch->descriptor,
                   int(count), 0, 255);
        return 41;
    }
    zk_int_guard lock;
    ch->txRetryMode = mode;
    // The caller counts repetitions, while the field counts all attempts, the first included: 0
    // retries are 1 attempt, and 3 retries are 4.
    ch->txAttempts = count + 1;
    ch->pendingChanges |= ZKCAN_CHG_TXRETRY;
    return 0;
}

int32_t ZkCanCh_setTransmissionSuspend(ZkSCanCh *ch, uint32_t value)
{
    const char *func = "ZkCanCh_setTransmissionSuspend";
    if (int32_t r = zkcan_ch_check(ch, "pCh", func, ZKCAN_HERE))
        return r;
    if (int32_t r = need_fd(ch, func, ZKCAN_HERE))
        return r;
    // Values that would have bit 8 set are moved up to the next multiple of 512, the others stay.
    // So 200 and 600 are kept, 300 (0x12C) becomes 512 and 800 (0x320) becomes 1024. The cap of
    // 1000 (0x3E8) has bit 8 set too, so larger requests end at 1024, above the cap itself.
    if (value > 1000)
        value = 1000;
    if (value & 0x100) {
        if (value <= 0x1FF)
            value = 0x200;
        else if (value >= 0x300)
            value = 0x400;
        value &= ~0x100u;
    }
    store(ch, ch->transmissionSuspend, value, ZKCAN_CHG_TX_SUSPEND);
    return 0;
}

int32_t ZkCanCh_setTransceiverMode(void *arg, int32_t mode)
{
    const char *func = "ZkCanCh_setTransceiverMode";
    ZkSCanCh *ch = ZkCanHw_recoverFromLegacyChannel(arg);
    // Only a non-null handle that isn't recognised gets 128 here. A null handle goes on to
    // zkcan_ch_check, which supplies its result.
    if (arg && !ch) {
        ZKCAN_WARN_TYPE(g_ZkCanDefaultDescriptor, func);
        return 128;
    }
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    if (!ch->backEnd) {
        ZKCAN_ERROR_NOT_INIT(ch->descriptor, func);
        return 129;
    }
    // An unsuitable transceiver and a mode outside 0 to 5 share the code 117, and no message is
    // printed for either.
    if (!modeCapable(ch) || mode < 0 || mode > 5)
        return 117;
    store(ch, ch->transceiverMode, mode, ZKCAN_CHG_XCVR_MODE);
    return 0;
}

int32_t ZkCanCh_setAutoWupMode(void *arg, int32_t mode)
{
    const char *func = "ZkCanCh_setAutoWupMode";
    ZkSCanCh *ch = ZkCanHw_recoverFromLegacyChannel(arg);
    if (arg && !ch) {
        ZKCAN_WARN_TYPE(g_ZkCanDefaultDescriptor, func);
        return 128;
    }
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    if (!ch->backEnd) {
        ZKCAN_ERROR_NOT_INIT(ch->descriptor, func);
        return 129;
    }
    // Support is tested before the value, the other way round from ZkCanCh_setAutoWupSwitch. On a
    // transceiver without mode support a value of 5 gives 112 here but 121 there.
    if (!modeCapable(ch))
        return 112;
    if (mode != 0 && mode != 1) {
        ZKCAN_WARNING(func, 121, "%s: The parameter %s is not in the valid range.", ch->descriptor, "WupSwitch");
        return 121;
    }
    store(ch, ch->autoWakeupMode, mode, ZKCAN_CHG_AUTOWUP_MODE);
    return 0;
}

int32_t ZkCanCh_setAutoWupSwitch(void *arg, int32_t value)
{
    const char *func = "ZkCanCh_setAutoWupSwitch";
    ZkSCanCh *ch = ZkCanHw_recoverFromLegacyChannel(arg);
    if (arg && !ch) {
        ZKCAN_WARN_TYPE(g_ZkCanDefaultDescriptor, func);
        return 128;
    }
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    if (!ch->backEnd) {
        ZKCAN_ERROR_NOT_INIT(ch->descriptor, func);
        return 129;
    }
    if (value != 0 && value != 1) {
        ZKCAN_WARNING(func, 121, "%s: The parameter %s is not in the valid range.", ch->descriptor, "WupSwitch");
        return 121;
    }
    if (!modeCapable(ch))
        return 112;
    store(ch, ch->autoWakeupSwitch, value, ZKCAN_CHG_AUTOWUP_SWITCH);
    return 0;
}

int32_t ZkCanCh_setDescriptor(ZkSCanCh *ch, const char *text)
{
    const char *func = "ZkCanCh_setDescriptor";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    if (!text) {
        ZKCAN_WARN_NULL(ch->descriptor, "pDescriptor", func);
        return 1;
    }
    // A longer text is cut to ZKCAN_DESCRIPTOR - 1 characters, and the last byte is set by hand
    // because strncpy may leave it open. The name takes effect at once in the messages and needs
    // no apply.
    std::strncpy(ch->descriptor, text, ZKCAN_DESCRIPTOR - 1);
    ch->descriptor[ZKCAN_DESCRIPTOR - 1] = '\0';
    return 0;
}

int32_t ZkCanCh_setPreferredMessageFormat(ZkSCanCh *ch, int32_t format)
{
    const char *func = "ZkCanCh_setPreferredMessageFormat";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    if (format != ZKCAN_MSG_FORMAT_STD && format != ZKCAN_MSG_FORMAT_EXT) {
        ZKCAN_WARNING(func, 33, "%s: The selected message format %d passed to %s is not valid for CAN frames.",
                      ch->descriptor, int(format), func);
        return 33;
    }
    // The format may change only while the channel is stopped. It takes effect directly and sets
    // no pending bit.
    if (ch->started) {
        ZKCAN_WARNING(func, 130, "%s: Stop the CAN Channel to perform this operation.", ch->descriptor);
        return 130;
    }
    ch->preferredMessageFormat = format;
    return 0;
}

int32_t ZkCanCh_getLastEvent(ZkSCanCh *ch, int32_t *out)
{
    const char *func = "ZkCanCh_getLastEvent";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    if (!out) {
        ZKCAN_WARN_NULL(ch->descriptor, "pEvent", func);
        return 1;
    }
    // Reading and resetting form one locked step, so an event arriving in between can't be lost.
    // The value 1 means that nothing happened since the last call. Only the newest event is kept:
    // of two events between calls, the caller sees the second. A null output returns earlier and
    // leaves the event in place.
    zk_int_guard lock;
    *out = ch->lastEvent;
    ch->lastEvent = 1;
    return 0;
}

int32_t ZkCanCh_getStatus(ZkSCanCh *ch, ZkCanChStatus *out)
{
    const char *func = "ZkCanCh_getStatus";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    if (!out) {
        ZKCAN_WARN_NULL(ch->descriptor, "pStatus", func);
        return 1;
    }
    // One lock covers all three values, so they belong to the same moment. The counters are
    // running totals and aren't reset by reading. In the last value, 1 marks an unconfirmed rate,
    // 2 an unconfirmed transceiver setting and 3 both.
    zk_int_guard lock;
    *out = {ch->lostTxCount, ch->lostRxCount, ch->unconfirmedApply};
    return 0;
}
