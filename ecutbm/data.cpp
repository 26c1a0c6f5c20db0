// Time-base data: construction, the list of all data objects, settings with
// their change reports, accessors and the two text renderings.
#include "ecutbm/data.h"

#include <algorithm>
#include <cstring>

#include "ecutbm/posal.h"

namespace ZkNEcuTbmData {

// Stores one time base's settings and measurement layout and hands them out as values or as text.
// An object enters a static list when it is built and leaves it when destroyed, so a lookup by
// index or address finds live objects. A simple setting passes through setVerified, which has
// verifyProperty judge the change against PropertySetMask before the field is written. The two
// rate-correction setters work as a pair: the count clears the blocks, then the duration spreads
// their start offsets. Both text renderings write into the same TextBuffer, so a returned string
// holds only until the next of these calls.
std::vector<ZkTEcuTbmData *> ZkTEcuTbmData::ZkCEcuTbMDataInstances;
// Counts up with each construction and is not lowered by destruction, so an InstanceID is not
// handed out again when its object goes.
uint32_t ZkTEcuTbmData::GInstanceId = 0;

// The null manager keeps this set-up silent and leaves PropertySetMask at 0, so the first real
// change by a manager still counts as the first. The member defaults are already in place here: a
// duration of 5.0 and one block give a single start offset of 0.
ZkTEcuTbmData::ZkTEcuTbmData() : InstanceID(GInstanceId++)
{
    setRateCorrectionsPerMeasurementDuration(1, nullptr);
    // Registered last: a construction that runs out of memory leaves no
    // entry naming freed storage.
    ZkCEcuTbMDataInstances.push_back(this);
}

// Objects behind the removed one move down a place, so an index held from before a destruction may
// name another object afterwards.
ZkTEcuTbmData::~ZkTEcuTbmData()
{
    // std::remove only shifts the remaining pointers forward; the erase is what shortens the list.
    auto &l = ZkCEcuTbMDataInstances;
    l.erase(std::remove(l.begin(), l.end(), this), l.end());
}

ZkTEcuTbmData *ZkTEcuTbmData::getDataObject(uint32_t index)
{
    return index < ZkCEcuTbMDataInstances.size() ? ZkCEcuTbMDataInstances[index] : nullptr;
}

std::vector<ZkTEcuTbmData *> ZkTEcuTbmData::getDataObjects() { return ZkCEcuTbMDataInstances; }
uint32_t ZkTEcuTbmData::getNumOfDataObjects() { return uint32_t(ZkCEcuTbMDataInstances.size()); }

// Compares addresses only, so a stale pointer can be passed in. The result comes from the list,
// which is how a const argument yields a non-const object without a cast.
ZkTEcuTbmData *ZkTEcuTbmData::findDataObject(const ZkTEcuTbmData *data)
{
    for (ZkTEcuTbmData *d : ZkCEcuTbMDataInstances)
        if (d == data)
            return d;
    return nullptr;
}

ZkCEcuTbM *ZkTEcuTbmData::getReference(uint32_t index) const
{
    return index < references.size() ? references[index] : nullptr;
}

// Drops each entry equal to the pointer and does nothing when there is none. The object stays
// alive even if the list is now empty; the manager's destructor asks referenced() afterwards and
// deletes it.
void ZkTEcuTbmData::removeReference(ZkCEcuTbM *m)
{
    references.erase(std::remove(references.begin(), references.end(), m), references.end());
}

namespace {

// The name without a string object: the announcement of a change allocates nothing.
const char *property_name(uint32_t id)
{
    // Matches a single identifier exactly: a combination such as 0x0003 falls to "UNKNOWN". The
    // results are string literals, so the pointer stays valid without an owner.
    switch (id) {
    case ZKECUTBM_PROP_SYNC_LOSS_TIMEOUT: return "SYNC_LOSS_TIMEOUT";
    case ZKECUTBM_PROP_SYNC_LOSS_THRESHOLD: return "SYNC_LOSS_THRESHOLD";
    case ZKECUTBM_PROP_START_RATE_CORRECTION: return "START_RATE_CORRECTION";
    case ZKECUTBM_PROP_CLEAR_TIMELEAP_COUNT: return "CLEAR_TIMELEAP_COUNT";
    case ZKECUTBM_PROP_TIMELEAP_FUTURE_THRESHOLD: return "TIMELEAP_FUTURE_THRESHOLD";
    case ZKECUTBM_PROP_TIMELEAP_PAST_THRESHOLD: return "TIMELEAP_PAST_THRESHOLD";
    case ZKECUTBM_PROP_OFFSET_CORRECTION_JUMP_THRESHOLD: return "OFFSET_CORRECTION_JUMP_THRESHOLD";
    case ZKECUTBM_PROP_OFFSET_CORRECTION_ADAPTION_INTERVAL: return "OFFSET_CORRECTION_ADAPTION_INTERVAL";
    case ZKECUTBM_PROP_USERDATA: return "USERDATA";
    case ZKECUTBM_PROP_PROPAGATION_DELAY: return "PROPAGATION_DELAY";
    case ZKECUTBM_PROP_MEASUREMENT_SUPPORT: return "MEASUREMENT_SUPPORT";
    case ZKECUTBM_PROP_RATE_CORRECTION_MEASUREMENT_DURATION: return "RATE_CORRECTION_MEASUREMENT_DURATION";
    case ZKECUTBM_PROP_RATE_CORRECTIONS_PER_MEASUREMENT_DURATION: return "RATE_CORRECTIONS_PER_MEASUREMENT_DURATION";
    case ZKECUTBM_PROP_IS_SYSTEM_WIDE_GLOBAL_TIME_MASTER: return "IS_SYSTEM_WIDE_GLOBAL_TIME_MASTER";
    case ZKECUTBM_PROP_START_TIME_STAMP: return "START_TIME_STAMP";
    default: return "UNKNOWN";
    }
}

}  // namespace

std::string ZkTEcuTbmData::getPropertyName(uint32_t id) { return property_name(id); }

// The first change of a property away from its default is silent; every
// later one, from whichever manager, is announced. Only the name is shown.
void ZkTEcuTbmData::verifyProperty(uint32_t id, ZkCEcuTbM *, ZkTEcuTbmVariant &, ZkTEcuTbmVariant &)
{
    // The mask belongs to the data object, not to a manager, so a first change by one manager
    // makes the next change by another one audible. For 0x0004 the first call finds the bit clear,
    // prints nothing and sets it; the second call prints.
    if ((PropertySetMask & id) == id)
        posalStrIO_printf("%s changed", property_name(id));
    PropertySetMask |= id;
}

// Setting the present value again is neither reported nor counted as a change. With
// SyncLossTimeout at its default 2.0, setting 2.0 does nothing, 3.0 is stored silently, and going
// back to 2.0 prints "SYNC_LOSS_TIMEOUT changed". The result is 1 in all these cases.
template <typename T>
int ZkTEcuTbmData::setVerified(T &field, T v, uint32_t id)
{
    if (field != v) {
        ZkTEcuTbmVariant oldValue(field), newValue(v);
        // Must come before the store, while the field still holds the value that oldValue was
        // built from.
        verifyProperty(id, nullptr, oldValue, newValue);
        field = v;
    }
    return 1;
}

// The manager argument is not passed on in this group of setters: setVerified reports with a null
// manager, so a change looks the same whoever made it.
int ZkTEcuTbmData::setSyncLossTimeout(double v, ZkCEcuTbM *) { return setVerified(SyncLossTimeout, v, ZKECUTBM_PROP_SYNC_LOSS_TIMEOUT); }
int ZkTEcuTbmData::setSyncLossThreshold(double v, ZkCEcuTbM *) { return setVerified(SyncLossThreshold, v, ZKECUTBM_PROP_SYNC_LOSS_THRESHOLD); }
int ZkTEcuTbmData::setStartRateCorrection(double v, ZkCEcuTbM *)
{
    return setVerified(StartRateCorrectionValue, v, ZKECUTBM_PROP_START_RATE_CORRECTION);
}
int ZkTEcuTbmData::setClearTimeleapCount(uint32_t v, ZkCEcuTbM *) { return setVerified(ClearTimeleapCount, v, ZKECUTBM_PROP_CLEAR_TIMELEAP_COUNT); }
int ZkTEcuTbmData::setTimeLeapFutureThreshold(double v, ZkCEcuTbM *)
{
    return setVerified(TimeLeapFutureThreshold, v, ZKECUTBM_PROP_TIMELEAP_FUTURE_THRESHOLD);
}
int ZkTEcuTbmData::setTimeLeapPastThreshold(double v, ZkCEcuTbM *)
{
    return setVerified(TimeLeapPastThreshold, v, ZKECUTBM_PROP_TIMELEAP_PAST_THRESHOLD);
}
int ZkTEcuTbmData::setOffsetCorrectionJumpThreshold(double v, ZkCEcuTbM *)
{
    return setVerified(OffsetCorrectionJumpThreshold, v, ZKECUTBM_PROP_OFFSET_CORRECTION_JUMP_THRESHOLD);
}
int ZkTEcuTbmData::setOffsetCorrectionAdaptionInterval(double v, ZkCEcuTbM *)
{
    return setVerified(OffsetCorrectionAdaptionInterval, v, ZKECUTBM_PROP_OFFSET_CORRECTION_ADAPTION_INTERVAL);
}
// Stores the byte as given; ZkCEcuTbM::setTimeMeasurementSupport reduces its argument to 0 or 1
// before calling.
int ZkTEcuTbmData::setTimeMeasurementSupport(uint8_t v, ZkCEcuTbM *)
{
    return setVerified(TimeMeasurementSupport, v, ZKECUTBM_PROP_MEASUREMENT_SUPPORT);
}
int ZkTEcuTbmData::setIsSystemWideGlobalTimeMaster(uint8_t v, ZkCEcuTbM *)
{
    return setVerified(IsSystemWideGlobalTimeMaster, v, ZKECUTBM_PROP_IS_SYSTEM_WIDE_GLOBAL_TIME_MASTER);
}

// Verified only when a manager asks: the data object's own set-up re-derives
// the offsets silently.
int ZkTEcuTbmData::setRateCorrectionMeasurementDuration(double duration, ZkCEcuTbM *by)
{
    if (by && duration != RateCorrectionMeasurementDuration) {
        ZkTEcuTbmVariant oldValue(RateCorrectionMeasurementDuration), newValue(duration);
        verifyProperty(ZKECUTBM_PROP_RATE_CORRECTION_MEASUREMENT_DURATION, by, oldValue, newValue);
    }
    RateCorrectionMeasurementDuration = duration;
    const uint32_t n = RateCorrectionsPerMeasurementDuration;
    // Spreads the blocks evenly over the duration: 5.0 with four blocks gives 0, 1.25, 2.5 and
    // 3.75. With a count of 0 the body never runs, so the division by n is not reached. Blocks
    // from n upwards are left untouched.
    for (uint32_t i = 0; i < n; i++)
        RateCorrectionBlocks[i].startOffset = i * (duration / n);
    return 1;
}

int ZkTEcuTbmData::setRateCorrectionsPerMeasurementDuration(uint32_t count, ZkCEcuTbM *by)
{
    // Refused before anything is stored or reported, so 17 leaves the old count and its blocks
    // intact. This bound is what keeps loops and lookups by count inside RateCorrectionBlocks. A
    // count of 0 is accepted.
    if (count > ZKECUTBM_RATE_BLOCKS)
        return 0;
    if (by && count != RateCorrectionsPerMeasurementDuration) {
        ZkTEcuTbmVariant oldValue(RateCorrectionsPerMeasurementDuration), newValue(count);
        verifyProperty(ZKECUTBM_PROP_RATE_CORRECTIONS_PER_MEASUREMENT_DURATION, by, oldValue, newValue);
    }
    RateCorrectionsPerMeasurementDuration = count;
    // Clears the whole array, not just the blocks in use, because measurements taken under the old
    // division do not fit the new one. It has to happen before the offsets are written below, or
    // it would wipe them.
    for (auto &b : RateCorrectionBlocks)
        b = {};
    // Reuses the present duration to lay out the offsets for the count stored just above. The null
    // manager keeps a change of count from being announced as a change of duration too.
    return setRateCorrectionMeasurementDuration(RateCorrectionMeasurementDuration, nullptr);
}

// ZkCEcuTbM::findInstance compares this number, so changing it changes how all managers sharing
// the object are found.
int ZkTEcuTbmData::setTimeBaseNumber(uint32_t n)
{
    TimeBaseNumber = n;
    return 1;
}

int ZkTEcuTbmData::setTimeCorrectionMethod(ZkEEcuTbM_TimeCorrectionMethod m)
{
    CorrectionMethod = m;
    return 1;
}

// Stored directly, without setVerified: no change report, and PropertySetMask is not touched.
int ZkTEcuTbmData::setPropagationDelay(uint32_t d, ZkCEcuTbM *)
{
    PropagationDelay = d;
    return 1;
}

// Null with length 0 fits and null with length 4 does not; with real bytes 0 to 100 fit and 101
// does not.
bool ZkTEcuTbmData::userDataFits(const uint8_t *data, uint32_t length)
{
    return data != nullptr ? length <= ZKECUTBM_USER_BYTES : length == 0;
}

int ZkTEcuTbmData::setUserData(const uint8_t *data, uint32_t length, ZkCEcuTbM *)
{
    if (!userDataFits(data, length))
        return 0;
    // Null leaves the earlier user data in place, whereas a non-null pointer with length 0 sets
    // UserDataLength to 0 and so empties it.
    if (!data)
        return 1;  // no user data came with the time
    // All 100 bytes are the user's: the last one is not overwritten with a terminator.
    UserDataLength = length;
    // The check above limits length to the buffer. A shorter update leaves old bytes behind it:
    // after ten bytes and then four, bytes 4 to 9 still hold the earlier content, so readers must
    // go by UserDataLength.
    std::memcpy(UserBytes, data, length);
    return 1;
}

namespace {

// Writes through the pointer without testing it, so the getters built on it need a valid address.
template <typename T>
int get(T *out, const T &field)
{
    *out = field;
    return 1;
}

}  // namespace

int ZkTEcuTbmData::getTimeBaseNumber(uint32_t *out) { return get(out, TimeBaseNumber); }
int ZkTEcuTbmData::getOrbalinkTimeStamp(double *out) { return get(out, OrbalinkTimeStampTVSync); }
int ZkTEcuTbmData::getSynchronizedTimeStamp(double *out) { return get(out, SynchronizedTimeStampTL); }
int ZkTEcuTbmData::getSynchronizedTimeStampTLsync(double *out) { return get(out, SynchronizedTimeStampTLsync); }
int ZkTEcuTbmData::getVirtualLocalTime(double *out) { return get(out, VirtualLocalTimeTV); }
int ZkTEcuTbmData::getReceivedGlobalTime(double *out) { return get(out, ReceivedGlobalTimeTG); }
int ZkTEcuTbmData::getTimeOffset(double *out) { return get(out, TimeOffset); }
int ZkTEcuTbmData::getSyncLossTimeout(double *out) { return get(out, SyncLossTimeout); }
int ZkTEcuTbmData::getSyncLossThreshold(double *out) { return get(out, SyncLossThreshold); }
int ZkTEcuTbmData::getStartRateCorrection(double *out) { return get(out, StartRateCorrectionValue); }
int ZkTEcuTbmData::getTimeLeapFutureThreshold(double *out) { return get(out, TimeLeapFutureThreshold); }
int ZkTEcuTbmData::getTimeLeapPastThreshold(double *out) { return get(out, TimeLeapPastThreshold); }
int ZkTEcuTbmData::getOffsetCorrectionJumpThreshold(double *out) { return get(out, OffsetCorrectionJumpThreshold); }
int ZkTEcuTbmData::getOffsetCorrectionAdaptionInterval(double *out) { return get(out, OffsetCorrectionAdaptionInterval); }
int ZkTEcuTbmData::getClearTimeleapCount(uint32_t *out) { return get(out, ClearTimeleapCount); }
int ZkTEcuTbmData::getTimeleapCount(uint32_t *out) { return get(out, TimeLeapCount); }
int ZkTEcuTbmData::getTimeCorrectionMethod(ZkEEcuTbM_TimeCorrectionMethod *out) { return get(out, CorrectionMethod); }
int ZkTEcuTbmData::getPropagationDelay(uint32_t *out) { return get(out, PropagationDelay); }
int ZkTEcuTbmData::getTimeBaseUpdateCounter(uint8_t *out) { return get(out, timeBaseUpdateCounter); }
int ZkTEcuTbmData::getSeconds(uint64_t *out) { return get(out, Seconds); }
int ZkTEcuTbmData::getNanoSeconds(uint32_t *out) { return get(out, NanoSeconds); }

// Hands out the object's own buffer, not a copy; a later setUserData changes what the caller sees
// through it.
int ZkTEcuTbmData::getUserData(const uint8_t **data, uint32_t *length)
{
    if (!data || !length)
        return 0;
    *data = UserBytes;
    *length = UserDataLength;
    return 1;
}

int ZkTEcuTbmData::tbmStrIsEqual(const uint8_t *data, uint32_t length)
{
    // Comparing the lengths first limits memcmp to the stored bytes. Two empty values are equal
    // even when data is null, while null with a non-zero length never matches. Zero bytes inside
    // the data count like any others.
    return length == UserDataLength && (length == 0 || (data && std::memcmp(data, UserBytes, length) == 0));
}

// Rrc is a factor around 1, so 1.0002 yields a deviation of about 0.0002. The value is written
// even when the result is 0; the caller has to check the result before using it.
int ZkTEcuTbmData::getRateDeviation(double *out)
{
    *out = Rrc - 1.0;
    return RateDeviationValid;
}

int ZkTEcuTbmData::getRateCorrectionMeasurementValues(ZkEcuRateCorrectionMeasurementDataT *out, int32_t index)
{
    // Only blocks within the current count can be read: with a count of 1 just index 0 passes,
    // with 0 none does. The sign is tested before the cast to unsigned.
    if (!out || index < 0 || uint32_t(index) >= RateCorrectionsPerMeasurementDuration)
        return 0;
    const auto &b = RateCorrectionBlocks[index];
    *out = {b.startOffset, b.globalTimeAtStart, b.localTimeAtStart};
    return 1;
}

double ZkTEcuTbmData::getOrbalinkTime() { return GetHardwareReferenceClockPosAl(); }

// Returns 1 for "close enough to zero", not an ordering as strcmp does. The limits are exclusive:
// 5e-10 gives 1, 1e-9 gives 0.
int ZkTEcuTbmData::cmpDoubleToZero(double x) { return x > -1e-9 && x < 1e-9; }

const char *ZkTEcuTbmData::getTimeBaseStatusStr()
{
    // The names are appended below, so text from an earlier call must be emptied first.
    posalStrIO_strcpy_s(TextBuffer, ZKECUTBM_TEXT, "");
    if (TimeBaseStatus == ZKECUTBM_STATUS_START_VALUE) {
        posalStrIO_strcpy_s(TextBuffer, ZKECUTBM_TEXT, "ZKECUTBM_STATUS_START_VALUE");
        return TextBuffer;
    }
    // Must be tested before the single bits: 0xFF contains them all and would otherwise be listed
    // as five separate states.
    if (TimeBaseStatus == ZKECUTBM_ERROR) {
        posalStrIO_strcpy_s(TextBuffer, ZKECUTBM_TEXT, "ZKECUTBM_ERROR");
        return TextBuffer;
    }
    // Each text carries its own trailing comma, since the code below cuts exactly one character
    // off the end. An entry added here needs one too.
    static const struct {
        uint32_t bit;
        const char *text;
    } bits[] = {{ZKECUTBM_TIMEOUT, "ZKECUTBM_TIMEOUT,"},
                {ZKECUTBM_SYNC_TO_GATEWAY, "ZKECUTBM_SYNC_TO_GATEWAY,"},
                {ZKECUTBM_GLOBAL_TIME_BASE, "ZKECUTBM_GLOBAL_TIME_BASE,"},
                {ZKECUTBM_TIMELEAP_FUTURE, "ZKECUTBM_TIMELEAP_FUTURE,"},
                {ZKECUTBM_TIMELEAP_PAST, "ZKECUTBM_TIMELEAP_PAST,"}};
    for (const auto &b : bits)
        if (TimeBaseStatus & b.bit)
            posalStrIO_strcat_s(TextBuffer, ZKECUTBM_TEXT, b.text);
    const size_t n = std::strlen(TextBuffer);
    // A status with none of the listed bits, such as 0x02, leaves the buffer empty; n - 1 would
    // then wrap round and index far outside it. For 0x09 the result is
    // "ZKECUTBM_TIMEOUT,ZKECUTBM_GLOBAL_TIME_BASE".
    if (n == 0)
        posalStrIO_strcpy_s(TextBuffer, ZKECUTBM_TEXT, "unknown state");
    else
        TextBuffer[n - 1] = '\0';  // the last comma
    return TextBuffer;
}

// Overwrites the text returned by getTimeBaseStatusStr, so use or copy one before asking for the
// other.
const char *ZkTEcuTbmData::getTimeCorrectionMethodsStr()
{
    return ZkEcuTbm_nameInto(TextBuffer, ZKECUTBM_TEXT, int(CorrectionMethod),
                             {{JumpOffsetCorrection, "JumpOffsetCorrection"},
                              {RateOffsetAdaption, "RateOffsetAdaption"},
                              {RateCorrection, "RateCorrection"}},
                             "unknown TimeCorrectionMethod");
}

}  // namespace ZkNEcuTbmData
