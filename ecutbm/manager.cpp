// Manager instances of the ECU time-base manager and their registry.
#include "ecutbm/manager.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ecutbm/posal.h"

// Creates, finds, shares and deletes managers, and passes their calls on to the data object behind
// them. A manager is identified by ECU name and time-base number: create makes one with data of
// its own, while assign makes one under another name on the data of an existing manager. Both
// enter it in the static registry as the last step, so an entry is complete when it can be found.
// Data lives until its last manager is destroyed. A manager may have no data at all, which is why
// the calls that need it test the pointer and return 0. The registry has no locking, so calls that
// change it must not overlap.
std::vector<ZkCEcuTbM *> ZkCEcuTbM::ZkCEcuTbMInstances;

namespace {

// Advances with each manager constructed, including one that is discarded afterwards, so the
// numbers may have gaps.
uint32_t ClassId = 0;
constexpr uint32_t UnitId = 1;
constexpr const char *DESCRIPTION = "ecu time base manager instance";

// A manager made but not registered, undone when memory ran out: 0.
int discard(ZkCEcuTbM *m)
{
    // The manager was built in separately obtained storage, so it is taken down in the same two
    // steps. Its destructor also gives up the data reference: data made by create goes with it,
    // data shared through assign stays with its other managers. The registry needs no clean-up,
    // because insertion is the last step that can fail.
    m->~ZkCEcuTbM();
    ::operator delete(m);
    return 0;
}

}  // namespace

ZkCEcuTbM::ZkCEcuTbM(uint32_t classId, uint32_t unitId, const char *descr, ZkTEcuTbmData *shared)
    : mClassId(classId), mUnitId(unitId)
{
    // Without memory for its data (or for the reference to it) the manager
    // goes on without a data object, as every use of it allows.
    try {
        // The nothrow form covers only the object's own storage. Its constructor can still throw
        // when the data list has to grow, which is what the catch is for.
        data = shared ? shared : new (std::nothrow) ZkTEcuTbmData();
        if (data)
            data->addReference(this);
    } catch (const std::bad_alloc &) {
        // Fresh data that could not take the reference has no other owner and would leak; shared
        // data belongs to other managers and must survive.
        if (data != shared)
            delete data;
        data = nullptr;
    }
    posalStrIO_strncpy_s(mDescr, sizeof mDescr, descr, sizeof mDescr - 1);
    mDescr[sizeof mDescr - 1] = '\0';
    posalStrIO_strcpy_s(EcuName, sizeof EcuName, "");
    // Either table may be null after this, so each use has to test it first.
    SynchronizedTBRecordTable = new (std::nothrow) ZkCEcuTbmSynchronizedTBRecordTable();
    if (SynchronizedTBRecordTable && data)
        SynchronizedTBRecordTable->sync_tb_init(data);
    OffsetTBRecordTable = new (std::nothrow) ZkCEcuTbmOffsetTBRecordTable();
}

ZkCEcuTbM::~ZkCEcuTbM()
{
    // The reference is removed before asking whether one is left; the other way round this manager
    // would still count and the data would never be freed.
    if (data) {
        data->removeReference(this);
        if (!data->referenced())
            delete data;  // the last manager of a time base takes its data with it
    }
    delete SynchronizedTBRecordTable;
    delete OffsetTBRecordTable;
}

// Asking twice for the same name and number gives the same manager, and nothing counts the
// requests: a single deleteInstance ends it for everyone holding the handle.
int ZkCEcuTbM::create(const char *ecuName, uint32_t timeBaseNumber, void **handle)
{
    // Numbers 0 to 15 are accepted. On these refusals the handle is left as it was, whereas
    // running out of memory sets it to null.
    if (timeBaseNumber > 15 || !ecuName || !handle)
        return 0;
    if (ZkCEcuTbM *m = findInstance(ecuName, timeBaseNumber)) {
        *handle = m;
        return 1;
    }
    void *storage = ::operator new(sizeof(ZkCEcuTbM), std::nothrow);
    if (!storage) {
        *handle = nullptr;
        return 0;
    }
    // Null for the shared data makes the constructor allocate a new data object.
    auto *m = new (storage) ZkCEcuTbM(ClassId++, UnitId, DESCRIPTION, nullptr);
    try {
        // Name and number together are the search key, so both are set before the manager is
        // entered in the registry.
        m->setEcuName(ecuName);
        if (m->data) {
            m->data->setTimeBaseNumber(timeBaseNumber);
            // The record head was filled before the number was known.
            if (m->SynchronizedTBRecordTable)
                m->SynchronizedTBRecordTable->sync_tb_init(m->data);
        }
        // The push_back inside may throw; the catch then discards the manager, and no entry is
        // left pointing at it.
        insertInstance(m);
    } catch (const std::bad_alloc &) {
        *handle = nullptr;
        return discard(m);
    }
    *handle = m;
    return 1;
}

// Gives a time base a further ECU name. The number is taken from the existing data, and afterwards
// a setting made through either manager is seen by both.
int ZkCEcuTbM::assign(void *handle, const char *ecuName, void **newHandle)
{
    auto *from = static_cast<ZkCEcuTbM *>(handle);
    if (!from || !from->data || !ecuName)
        return 0;
    // A manager already known by this name and number is returned unchanged; it keeps the data it
    // has and is not moved to that of the source.
    if (ZkCEcuTbM *m = findInstance(ecuName, from->data->TimeBaseNumber)) {
        if (newHandle)
            *newHandle = m;
        return 1;
    }
    void *storage = ::operator new(sizeof(ZkCEcuTbM), std::nothrow);
    if (!storage) {
        if (newHandle)
            *newHandle = nullptr;
        return 0;
    }
    // Unlike in create, the record table needs no second sync_tb_init: the shared data already
    // holds its number when the constructor runs.
    auto *m = new (storage) ZkCEcuTbM(ClassId++, UnitId, DESCRIPTION, from->data);
    try {
        // A manager that could not join the shared data is no assignment.
        if (m->data != from->data)
            throw std::bad_alloc();
        m->setEcuName(ecuName);
        insertInstance(m);
    } catch (const std::bad_alloc &) {
        if (newHandle)
            *newHandle = nullptr;
        return discard(m);
    }
    if (newHandle)
        *newHandle = m;
    return 1;
}

int ZkCEcuTbM::deleteInstances()
{
    // The destructor does not touch this list, so the loop stays valid. Shared data is freed with
    // the last of its managers, whatever their order.
    for (ZkCEcuTbM *m : ZkCEcuTbMInstances)
        delete m;
    ZkCEcuTbMInstances.clear();
    return 1;
}

ZkCEcuTbM *ZkCEcuTbM::findInstance(const char *ecuName, uint32_t timeBaseNumber)
{
    if (!ecuName)
        return nullptr;
    // The number is kept in the data object, so a manager without data cannot be matched by this
    // search.
    for (ZkCEcuTbM *m : ZkCEcuTbMInstances)
        if (m && m->data && m->data->TimeBaseNumber == timeBaseNumber && std::strcmp(m->EcuName, ecuName) == 0)
            return m;
    return nullptr;
}

// Checks by address alone whether a pointer is registered; nothing it points to is read, so it can
// be used on a handle of unknown state.
ZkCEcuTbM *ZkCEcuTbM::findInstance(ZkCEcuTbM *manager)
{
    auto &l = ZkCEcuTbMInstances;
    return manager && std::find(l.begin(), l.end(), manager) != l.end() ? manager : nullptr;
}

// Deleting a manager moves later ones down, so an index is good only until the next deletion.
ZkCEcuTbM *ZkCEcuTbM::findInstance(uint32_t index)
{
    return index < ZkCEcuTbMInstances.size() ? ZkCEcuTbMInstances[index] : nullptr;
}

uint32_t ZkCEcuTbM::getNumberOfInstances() { return uint32_t(ZkCEcuTbMInstances.size()); }

// Neither duplicates nor null are checked here, and a failed allocation passes to the caller as an
// exception.
int ZkCEcuTbM::insertInstance(ZkCEcuTbM *manager)
{
    ZkCEcuTbMInstances.push_back(manager);
    return 1;
}

int ZkCEcuTbM::deleteInstance(const char *ecuName, uint32_t timeBaseNumber)
{
    ZkCEcuTbM *m = findInstance(ecuName, timeBaseNumber);
    return m ? deleteInstance(m) : 0;
}

int ZkCEcuTbM::deleteInstance(ZkCEcuTbM *manager)
{
    // Rejects null and handles that are not in the registry before the delete, so deleting a
    // manager a second time returns 0.
    if (!findInstance(manager))
        return 0;
    delete manager;
    auto &l = ZkCEcuTbMInstances;
    l.erase(std::remove(l.begin(), l.end(), manager), l.end());
    return 1;
}

// Needs data to be present; start and stop check that. The && chain stops at the first step that
// fails, so the measurements are cleared only after the defaults were set.
int ZkCEcuTbM::startOrStop(uint8_t stopping)
{
    const bool ok = setRunTimeDefaults() && data->setCalculationDefaults(InitState, StartTime, stopping) &&
                    data->clearRateCorrectionMeasurements();
    // Updated only now, so setCalculationDefaults above was given the state left by the previous
    // attempt.
    InitState = ok ? ZkEcuTbm_initialization_ok : ZkEcuTbm_initialization_error;
    return ok;
}

int ZkCEcuTbM::start()
{
    // A repeated start must not reset a running calculation. stop has no such shortcut and goes
    // through the defaults again each time.
    if (RunState == ZkEcuTbm_running)
        return 1;
    RunState = ZkEcuTbm_running;
    return data ? startOrStop(0) : 0;
}

int ZkCEcuTbM::stop()
{
    RunState = ZkEcuTbm_stopped;
    return data ? startOrStop(1) : 0;
}

int ZkCEcuTbM::setEcuName(const char *name)
{
    // Too long a name is not stored at all: the bounded copy is all or nothing.
    if (posalStrIO_strncpy_s(EcuName, sizeof EcuName, name, sizeof EcuName - 1))
        EcuName[sizeof EcuName - 1] = '\0';
    return 1;
}

int ZkCEcuTbM::setStartTime(double t)
{
    if (!data)
        return 0;
    StartTime = t;
    // The start time itself belongs to this manager, but this field is shared, so the other
    // managers of the time base see the new value too.
    data->ReceivedGlobalTimeTG = t;
    return 1;
}

int ZkCEcuTbM::setIsSystemWideGlobalTimeMaster(uint8_t v)
{
    return data ? data->setIsSystemWideGlobalTimeMaster(v, this) : 0;
}

int ZkCEcuTbM::setTimeMeasurementSupport(uint32_t v)
{
    // Only exactly 1 switches the support on; 2, for instance, is stored as 0.
    return data ? data->setTimeMeasurementSupport(v == 1 ? 1 : 0, this) : 0;
}

int ZkCEcuTbM::setRateCorrectionMeasurementDuration(double d)
{
    return data ? data->setRateCorrectionMeasurementDuration(d, this) : 0;
}

// A refused count (above 16) is reported, not passed over as done.
int ZkCEcuTbM::setRateCorrectionsPerMeasurementDuration(uint32_t n)
{
    return data ? data->setRateCorrectionsPerMeasurementDuration(n, this) : 0;
}

int ZkCEcuTbM::getEcuName(char **out)
{
    *out = EcuName;
    return 1;
}

int ZkCEcuTbM::getEcuIdentifier(uint32_t *number, char **name)
{
    *name = EcuName;
    if (!data)
        return 0;
    *number = data->TimeBaseNumber;
    return 1;
}

int ZkCEcuTbM::getInitStatus(ZkTEcuTbM_InitStatus *out) { return *out = InitState, 1; }
int ZkCEcuTbM::getRunStatus(ZkTEcuTbM_RunStatus *out) { return *out = RunState, 1; }
int ZkCEcuTbM::getStartTimeStamp(double *out) { return *out = StartTime, 1; }

int ZkCEcuTbM::getIsSystemWideGlobalTimeMaster(uint8_t *out)
{
    if (!data)
        return 0;
    *out = data->IsSystemWideGlobalTimeMaster;
    return 1;
}

int ZkCEcuTbM::getAdditonalRateCorrection(double *out)
{
    if (!data)
        return 0;
    *out = data->Roc;
    return 1;
}

int ZkCEcuTbM::getTimeMeasurementSupport(uint32_t *out)
{
    if (!data)
        return 0;
    *out = data->TimeMeasurementSupport != 0;
    return 1;
}

int ZkCEcuTbM::getRateCorrectionMeasurementDuration(double *out)
{
    if (!data)
        return 0;
    *out = data->RateCorrectionMeasurementDuration;
    return 1;
}

int ZkCEcuTbM::getRateCorrectionsPerMeasurementDuration(uint32_t *out)
{
    if (!data)
        return 0;
    *out = data->RateCorrectionsPerMeasurementDuration;
    return 1;
}

// Shares StatusText with getRunStatusStr: the second call overwrites the first result, so the two
// must not be used as arguments of one print call.
const char *ZkCEcuTbM::getInitStatusStr()
{
    return ZkEcuTbm_nameInto(StatusText, sizeof StatusText, InitState,
                             {{ZkEcuTbm_notInitialized, "ZkEcuTbm_notInitialized"},
                              {ZkEcuTbm_initialization_ok, "ZkEcuTbm_initialization_ok"},
                              {ZkEcuTbm_initialization_error, "ZkEcuTbm_initialization_error"}},
                             "unknown initStatus");
}

const char *ZkCEcuTbM::getRunStatusStr()
{
    return ZkEcuTbm_nameInto(StatusText, sizeof StatusText, RunState,
                             {{ZkEcuTbm_running, "ZkEcuTbm_running"},
                              {ZkEcuTbm_stopped, "ZkEcuTbm_stopped"},
                              {ZkEcuTbm_pending, "ZkEcuTbm_pending"}},
                             "unknown runStatus");
}

// Lists the other managers of the same data, leaving this one out. Positions therefore differ from
// those in the data object: of three managers the second gets the first and third, and its index 1
// is the third.
std::vector<ZkCEcuTbM *> ZkCEcuTbM::getReferences()
{
    std::vector<ZkCEcuTbM *> r;
    if (data)
        for (ZkCEcuTbM *m : data->getReferences())
            if (m != this)
                r.push_back(m);
    return r;
}

uint32_t ZkCEcuTbM::getNumOfReferences() { return uint32_t(getReferences().size()); }

ZkCEcuTbM *ZkCEcuTbM::getReference(uint32_t i)
{
    // Works on a fresh copy each time, so an index may mean another manager once one has joined or
    // left.
    const auto r = getReferences();
    return i < r.size() ? r[i] : nullptr;
}

void ZkCEcuTbM::printAll()
{
    // Each line: a line feed, the label padded to 40 columns, ": ", the value.
#define ZKECUTBM_LINE(label, conv, ...) posalStrIO_printf("\n%-40s: " conv, label, __VA_ARGS__)
    ZKECUTBM_LINE("Instance", "%p", static_cast<void *>(this));
    ZKECUTBM_LINE("data", "%p", static_cast<void *>(data));
    if (!data) {
        ZKECUTBM_LINE("ECU Name", "%s", EcuName);
        return;  // nothing more to show without the time-base data
    }
    ZkTEcuTbmData &d = *data;
    ZKECUTBM_LINE("data->InstanceID", "%u", d.InstanceID);
    ZKECUTBM_LINE("mClassId", "%u", mClassId);
    ZKECUTBM_LINE("mUnitId", "%u", mUnitId);
    ZKECUTBM_LINE("ECU Name", "%s", EcuName);
    ZKECUTBM_LINE("TimeBaseNumber", "%u", d.TimeBaseNumber);
    ZKECUTBM_LINE("mDescr", "%s", mDescr);
    ZKECUTBM_LINE("StartTime", "%f", StartTime);
    // This text and the next one use the same buffer, which works because each line is printed
    // before the other is requested.
    ZKECUTBM_LINE("InitState", "%s", getInitStatusStr());
    ZKECUTBM_LINE("RunState", "%s", getRunStatusStr());
    ZKECUTBM_LINE("TimeBaseStatus", "0x%x (%s)", d.TimeBaseStatus, d.getTimeBaseStatusStr());
    ZKECUTBM_LINE("SyncLossTimeout", "%f", d.SyncLossTimeout);
    ZKECUTBM_LINE("SyncLossThreshold", "%f", d.SyncLossThreshold);
    ZKECUTBM_LINE("StartRateCorrectionValue", "%f", d.StartRateCorrectionValue);
    ZKECUTBM_LINE("CorrectionMethod", "%s", d.getTimeCorrectionMethodsStr());
    ZKECUTBM_LINE("ClearTimeleapCount", "%u", d.ClearTimeleapCount);
    ZKECUTBM_LINE("TimeLeapFutureThreshold", "%f", d.TimeLeapFutureThreshold);
    ZKECUTBM_LINE("TimeLeapPastThreshold", "%f", d.TimeLeapPastThreshold);
    ZKECUTBM_LINE("OffsetCorrectionJumpThreshold", "%f", d.OffsetCorrectionJumpThreshold);
    ZKECUTBM_LINE("OffsetCorrectionAdaptionInterval", "%f", d.OffsetCorrectionAdaptionInterval);
    ZKECUTBM_LINE("Seconds", "%llu", static_cast<unsigned long long>(d.Seconds));
    ZKECUTBM_LINE("NanoSeconds", "%u", d.NanoSeconds);
    ZKECUTBM_LINE("UserDataLength", "%u", d.UserDataLength);
    // Shows the first three bytes whatever UserDataLength says; the array is always there, so
    // reading them stays in bounds.
    ZKECUTBM_LINE("UserBytes", "0x%x 0x%x 0x%x", d.UserBytes[0], d.UserBytes[1], d.UserBytes[2]);
    ZKECUTBM_LINE("PropagationDelay", "%u", d.PropagationDelay);
    ZKECUTBM_LINE("OrbalinkTimeStampTVSync", "%f", d.OrbalinkTimeStampTVSync);
    ZKECUTBM_LINE("SynchronizedTimeStampTL", "%f", d.SynchronizedTimeStampTL);
    ZKECUTBM_LINE("SynchronizedTimeStampTLsync", "%f", d.SynchronizedTimeStampTLsync);
    ZKECUTBM_LINE("VirtualLocalTimeTV", "%f", d.VirtualLocalTimeTV);
    ZKECUTBM_LINE("ReceivedGlobalTimeTG", "%f", d.ReceivedGlobalTimeTG);
    ZKECUTBM_LINE("Rrc", "%f", d.Rrc);
    ZKECUTBM_LINE("Roc (AdditonalRateCorrectionValue)", "%f", d.Roc);
    ZKECUTBM_LINE("TimeOffset", "%f", d.TimeOffset);
    ZKECUTBM_LINE("TimeLeapCount", "%u", d.TimeLeapCount);
    ZKECUTBM_LINE("timeBaseUpdateCounter", "%d", d.timeBaseUpdateCounter);
    ZKECUTBM_LINE("StbMTimeRecordingSupport", "%s", StbMTimeRecordingSupport ? "true" : "false");
    ZKECUTBM_LINE("StbMSyncTimeRecordTableBlockCount", "%u", StbMSyncTimeRecordTableBlockCount);
    ZKECUTBM_LINE("StbMOffsetTimeRecordTableBlockCount", "%u", StbMOffsetTimeRecordTableBlockCount);
    ZKECUTBM_LINE("SynchronizedTBRecordTable", "%p", static_cast<void *>(SynchronizedTBRecordTable));
    ZKECUTBM_LINE("OffsetTBRecordTable", "%p", static_cast<void *>(OffsetTBRecordTable));
    ZKECUTBM_LINE("StbMSyncTimeRecordTableCurrentBlockNo", "%d", StbMSyncTimeRecordTableCurrentBlockNo);
    ZKECUTBM_LINE("StbMOffsetTimeRecordTableCurrentBlockNo", "%d", StbMOffsetTimeRecordTableCurrentBlockNo);
#undef ZKECUTBM_LINE
}
