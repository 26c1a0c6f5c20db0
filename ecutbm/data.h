// The data of one synchronised time base, shared by every manager of the
// same (ECU name, time-base number): its settings, its synchronisation
// state and the rate-correction measurement blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ecutbm/tmeas.h"

// Describes the state that managers of one time base have in common and the constants that give it
// meaning. The fields are public and carry defaults, so an object can be read as soon as it is
// built. Managers enter themselves with addReference and leave with removeReference; the object
// does not delete itself when the last one goes, that is left to the manager's destructor. The
// setters shown return 1 when a value is accepted and 0 when it is refused, and a manager passed
// as `by` to the rate-correction setters turns on their change report.
class ZkCEcuTbM;

// Time-base status bits (those of an AUTOSAR synchronized time-base manager).
enum : uint32_t {
    // The start value is the absence of all bits and has to be compared for equality; a bit test
    // cannot find it.
    ZKECUTBM_STATUS_START_VALUE = 0x00,
    ZKECUTBM_TIMEOUT = 0x01,
    ZKECUTBM_SYNC_TO_GATEWAY = 0x04,
    ZKECUTBM_GLOBAL_TIME_BASE = 0x08,
    ZKECUTBM_TIMELEAP_FUTURE = 0x10,
    ZKECUTBM_TIMELEAP_PAST = 0x20,
    // Has all the other bits set, so compare for equality before testing single bits. A combined
    // state looks like 0x0C, gateway plus global time base.
    ZKECUTBM_ERROR = 0xFF,
};

// Numbering starts at 1, so a zeroed value is no method and is rendered as "unknown
// TimeCorrectionMethod".
enum ZkEEcuTbM_TimeCorrectionMethod : uint32_t {
    JumpOffsetCorrection = 1,
    RateOffsetAdaption = 2,
    RateCorrection = 3,
};

enum ZkTEcuTbM_InitStatus : int {
    ZkEcuTbm_notInitialized = 0,
    ZkEcuTbm_initialization_ok = 1,
    ZkEcuTbm_initialization_error = 2,
};

// Property identifiers: a setting reports its changes from the second on.
enum : uint32_t {
    // Each identifier is a single bit of its own because verifyProperty collects them in
    // PropertySetMask. A new one needs an unused bit and a case in property_name, or it is
    // announced as "UNKNOWN".
    ZKECUTBM_PROP_SYNC_LOSS_TIMEOUT = 0x0001,
    ZKECUTBM_PROP_SYNC_LOSS_THRESHOLD = 0x0002,
    ZKECUTBM_PROP_START_RATE_CORRECTION = 0x0004,
    ZKECUTBM_PROP_CLEAR_TIMELEAP_COUNT = 0x0008,
    ZKECUTBM_PROP_TIMELEAP_FUTURE_THRESHOLD = 0x0010,
    ZKECUTBM_PROP_TIMELEAP_PAST_THRESHOLD = 0x0020,
    ZKECUTBM_PROP_OFFSET_CORRECTION_JUMP_THRESHOLD = 0x0040,
    ZKECUTBM_PROP_OFFSET_CORRECTION_ADAPTION_INTERVAL = 0x0080,
    ZKECUTBM_PROP_USERDATA = 0x0100,
    ZKECUTBM_PROP_PROPAGATION_DELAY = 0x0200,
    ZKECUTBM_PROP_MEASUREMENT_SUPPORT = 0x0400,
    ZKECUTBM_PROP_RATE_CORRECTION_MEASUREMENT_DURATION = 0x0800,
    ZKECUTBM_PROP_RATE_CORRECTIONS_PER_MEASUREMENT_DURATION = 0x1000,
    ZKECUTBM_PROP_IS_SYSTEM_WIDE_GLOBAL_TIME_MASTER = 0x2000,
    ZKECUTBM_PROP_START_TIME_STAMP = 0x4000,
};

// Size of UserBytes and the limit applied by userDataFits; the two must stay equal for the copy in
// setUserData to stay in bounds.
constexpr uint32_t ZKECUTBM_USER_BYTES = 100;
// Size of the block array and the highest count its setter accepts.
constexpr uint32_t ZKECUTBM_RATE_BLOCKS = 16;
// Has to hold the longest status text: all five names with their commas come to 116 characters
// plus the terminator.
constexpr uint32_t ZKECUTBM_TEXT = 300;

namespace ZkNEcuTbmData {

// Lives as long as some manager refers to it. Objects are known by address in the static list, and
// managers hold plain pointers to them.
class ZkTEcuTbmData : public ZkCEcuTbmTimeMeasurement {
public:
    ZkTEcuTbmData();
    ~ZkTEcuTbmData() override;

    // Every live data object, in construction order.
    static ZkTEcuTbmData *getDataObject(uint32_t index);
    // Returns a copy of the list, so objects may come and go while the caller walks it; the
    // pointers in it can become stale in the meantime.
    static std::vector<ZkTEcuTbmData *> getDataObjects();
    static uint32_t getNumOfDataObjects();
    // `data` if it is a live data object, else null (nothing of it is read).
    static ZkTEcuTbmData *findDataObject(const ZkTEcuTbmData *data);

    // The managers that share this object, in the order they joined.
    bool referenced() const { return !references.empty(); }
    uint32_t getNumOfReferences() const { return uint32_t(references.size()); }
    std::vector<ZkCEcuTbM *> getReferences() const { return references; }
    ZkCEcuTbM *getReference(uint32_t index) const;
    // Does not look for duplicates: a manager added twice is listed twice, and one removeReference
    // takes out both entries. The push_back may throw, which the manager's constructor catches.
    void addReference(ZkCEcuTbM *m) { references.push_back(m); }
    void removeReference(ZkCEcuTbM *m);

    // Verified settings: a change from the second on is announced.
    int setSyncLossTimeout(double v, ZkCEcuTbM *by);
    int setSyncLossThreshold(double v, ZkCEcuTbM *by);
    int setStartRateCorrection(double v, ZkCEcuTbM *by);
    int setClearTimeleapCount(uint32_t v, ZkCEcuTbM *by);
    int setTimeLeapFutureThreshold(double v, ZkCEcuTbM *by);
    int setTimeLeapPastThreshold(double v, ZkCEcuTbM *by);
    int setOffsetCorrectionJumpThreshold(double v, ZkCEcuTbM *by);
    int setOffsetCorrectionAdaptionInterval(double v, ZkCEcuTbM *by);
    int setTimeMeasurementSupport(uint8_t v, ZkCEcuTbM *by);
    int setIsSystemWideGlobalTimeMaster(uint8_t v, ZkCEcuTbM *by);
    // With a null `by` the duration is stored and the offsets are laid out again without a report.
    int setRateCorrectionMeasurementDuration(double duration, ZkCEcuTbM *by);
    // Accepts 0 to 16. Success discards all block measurements, even if the count is the same as
    // before.
    int setRateCorrectionsPerMeasurementDuration(uint32_t count, ZkCEcuTbM *by);

    int setTimeBaseNumber(uint32_t n);
    int setTimeCorrectionMethod(ZkEEcuTbM_TimeCorrectionMethod m);
    int setPropagationDelay(uint32_t d, ZkCEcuTbM *by);
    // 0 (nothing stored) for more than 100 bytes, or for no bytes with a length.
    int setUserData(const uint8_t *data, uint32_t length, ZkCEcuTbM *by);
    // User data the object can keep: none (no bytes, length 0) or up to 100
    // bytes. An update with other user data is refused whole.
    static bool userDataFits(const uint8_t *data, uint32_t length);

    int getTimeBaseNumber(uint32_t *out);
    int getOrbalinkTimeStamp(double *out);
    int getSynchronizedTimeStamp(double *out);
    int getSynchronizedTimeStampTLsync(double *out);
    int getVirtualLocalTime(double *out);
    int getReceivedGlobalTime(double *out);
    int getTimeOffset(double *out);
    int getSyncLossTimeout(double *out);
    int getSyncLossThreshold(double *out);
    int getStartRateCorrection(double *out);
    int getTimeLeapFutureThreshold(double *out);
    int getTimeLeapPastThreshold(double *out);
    int getOffsetCorrectionJumpThreshold(double *out);
    int getOffsetCorrectionAdaptionInterval(double *out);
    int getClearTimeleapCount(uint32_t *out);
    int getTimeleapCount(uint32_t *out);
    int getTimeCorrectionMethod(ZkEEcuTbM_TimeCorrectionMethod *out);
    int getPropagationDelay(uint32_t *out);
    int getTimeBaseUpdateCounter(uint8_t *out);
    int getSeconds(uint64_t *out);
    int getNanoSeconds(uint32_t *out);

    int getUserData(const uint8_t **data, uint32_t *length);
    int tbmStrIsEqual(const uint8_t *data, uint32_t length);
    // The result is the validity flag, not a plain success code.
    int getRateDeviation(double *out);
    int getRateCorrectionMeasurementValues(ZkEcuRateCorrectionMeasurementDataT *out, int32_t index);
    double getOrbalinkTime();
    static int cmpDoubleToZero(double x);
    static std::string getPropertyName(uint32_t id);
    const char *getTimeBaseStatusStr();
    const char *getTimeCorrectionMethodsStr();

    // Synchronisation.
    int setGlobalTime(uint64_t s, uint32_t ns, const uint8_t *data, uint32_t length);
    int updateGlobalTime(uint64_t s, uint32_t ns, const uint8_t *data, uint32_t length);
    int setBusGlobalTime(uint64_t s, uint32_t ns, uint32_t busStatus, const uint8_t *data, uint32_t length,
                         uint32_t propagationDelay);
    int setNewSynchronizedTime(uint64_t s, uint32_t ns);
    int getSynchronizedTimeForBusSetGlobalTime();
    int setCalculationDefaults(ZkTEcuTbM_InitStatus init, double startTime, uint8_t stopping);
    int clearRateCorrectionMeasurements();
    int getSynchronizedTime(double *out, const double *localTime);
    int getCurrentTime(uint64_t *s, uint32_t *ns, uint32_t *status, const uint8_t **data, uint32_t *length);
    int getTimeBaseStatus(uint32_t *status, bool checkTimeout);
    int orbalinkTime2GlobalTime(double localTime, uint64_t *s, uint32_t *ns);
    static uint64_t splitTimeStamp(double t, uint32_t *ns);
    static double getNanoSecondsFromInt(uint64_t s, uint32_t ns);

    // Fields, as the managers and their dump read them.
    uint32_t TimeBaseNumber = 0;
    // Has no default here; the constructor takes it from GInstanceId.
    uint32_t InstanceID;
    uint8_t IsSystemWideGlobalTimeMaster = 1;
    uint32_t TimeBaseStatus = ZKECUTBM_STATUS_START_VALUE;
    uint32_t PreviousTimeBaseStatus = 0;
    double OrbalinkTimeStampTVSync = 0.0;
    double SynchronizedTimeStampTLsync = 0.0;
    double SynchronizedTimeStampTL = 0.0;
    double VirtualLocalTimeTV = 0.0;
    double ReceivedGlobalTimeTG = 0.0;
    double TimeOffset = 0.0;
    // One bit for each setting that has been changed once; it is not cleared by setting a value
    // back to its default.
    uint32_t PropertySetMask = 0;
    double SyncLossTimeout = 2.0;
    double SyncLossThreshold = 0.001;
    double StartRateCorrectionValue = 1.0;
    double Roc = 1.0;
    // 1.0 stands for no deviation; getRateDeviation subtracts it.
    double Rrc = 1.0;
    ZkEEcuTbM_TimeCorrectionMethod CorrectionMethod = JumpOffsetCorrection;
    uint32_t TimeLeapCount = 0;
    uint32_t ClearTimeleapCount = 1;
    double TimeLeapFutureThreshold = 0.001;
    double TimeLeapPastThreshold = 0.001;
    double OffsetCorrectionJumpThreshold = 0.0;
    double OffsetCorrectionAdaptionInterval = 0.5;
    // Raw bytes without a terminator. Only the first UserDataLength of them are current.
    uint8_t UserBytes[ZKECUTBM_USER_BYTES] = {};
    uint32_t UserDataLength = 0;
    uint64_t Seconds = 0;
    uint32_t NanoSeconds = 0;
    uint32_t PropagationDelay = 0;
    uint8_t timeBaseUpdateCounter = 0;
    uint8_t FirstUpdateSeen = 0;
    uint8_t TimeMeasurementSupport = 0;
    double RateCorrectionMeasurementDuration = 5.0;
    // Number of blocks in use. It must not exceed ZKECUTBM_RATE_BLOCKS, since
    // getRateCorrectionMeasurementValues relies on it as its array bound.
    uint32_t RateCorrectionsPerMeasurementDuration = 1;
    uint8_t RateDeviationValid = 0;
    // Shared by both text renderings of this object, which makes the returned pointers short-lived
    // and the calls unfit for concurrent use.
    char TextBuffer[ZKECUTBM_TEXT] = {};
    ZkEcuRateCorrectionMeasurementValueBlockT RateCorrectionBlocks[ZKECUTBM_RATE_BLOCKS] = {};

private:
    // Defined in data.cpp, so it can be instantiated only there. T is deduced from both field and
    // value, which must therefore have exactly the same type.
    template <typename T>
    int setVerified(T &field, T v, uint32_t id);
    void verifyProperty(uint32_t id, ZkCEcuTbM *by, ZkTEcuTbmVariant &oldValue, ZkTEcuTbmVariant &newValue);
    bool inAdaptionRange(double x) const;
    void checkSyncLoss(double elapsed);

    // Plain pointers without ownership; a manager must take itself out before it dies, as its
    // destructor does.
    std::vector<ZkCEcuTbM *> references;
    static std::vector<ZkTEcuTbmData *> ZkCEcuTbMDataInstances;
    static uint32_t GInstanceId;
};

}  // namespace ZkNEcuTbmData
