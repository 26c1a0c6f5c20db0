// The function interface of the ECU time-base manager: argument checks,
// duration measurement and time recording around the two time operations,
// and registry access; everything else is the manager's and the data's.
#include "ecutbm/api.h"

#include "ecutbm/posal.h"

namespace {

// A handle is used only once a registry names it: a data handle, a destroyed
// manager or any other block is never read, so it refuses like a null one.
ZkCEcuTbM *M(void *handle) { return ZkCEcuTbM::findInstance(static_cast<ZkCEcuTbM *>(handle)); }
// Goes through M() first, so a non-null result also proves that the handle names a registered
// manager. Null has two causes: an unregistered handle, or a manager without data. Functions that
// need only the data object therefore test d alone.
ZkTEcuTbmData *D(void *handle)
{
    ZkCEcuTbM *m = M(handle);
    return m ? m->getData() : nullptr;
}
// The same for a data handle: data objects leave their list with their last manager.
ZkTEcuTbmData *DD(void *data) { return ZkTEcuTbmData::findDataObject(static_cast<ZkTEcuTbmData *>(data)); }

// The manager operation `op` on a registered handle; 0 for any other.
template <typename... P, typename... A>
int on_manager(void *handle, int (ZkCEcuTbM::*op)(P...), A... args)
{
    // P is deduced from the member pointer and A from the arguments passed, so an argument only
    // has to convert to its parameter's type; one shared pack would demand an exact match. For
    // start and stop both packs are empty.
    ZkCEcuTbM *m = M(handle);
    return m ? (m->*op)(args...) : 0;
}

}  // namespace

// C1: a null handle refuses. C2: a manager without data refuses too. C3: C1
// and a null output refuses. Every function with an output refuses a null one
// (a user's slip is never written through).
#define CHECK_C1 if (!m) return 0
// The CHECK macros read the locals m, d and out by name and return from the function they stand
// in, so each can only be used where those names are declared. C2 must come before the first use
// of d.
#define CHECK_C2 if (!m || !d) return 0
// Looks at m and out but not at d, so a function that also needs the data object cannot rely on it
// alone.
#define CHECK_C3 if (!m || !out) return 0

// api.h defines the same macro names to emit declarations, so they must be undefined again before
// this point: redefining a live macro with another body is an error. Both sets expand the same
// api.def, so a signature changed here has to be changed there too. The manager goes along as
// second argument, telling the data object through which manager the value came.
#define DATA_SET(name, type)                                                                             \
    int ZkEcuTbM_##name(void *handle, type value)                                                        \
    {                                                                                                    \
        ZkCEcuTbM *m = M(handle);                                                                        \
        ZkTEcuTbmData *d = D(handle);                                                                    \
        CHECK_C2;                                                                                        \
        return d->name(value, m);                                                                        \
    }
// check is pasted onto CHECK_: C1 gives CHECK_C1 and needs just the manager, C2 also demands a
// data object. With C1 nothing reads d, hence the maybe_unused. C3 would not compile here, as
// there is no out.
#define MGR_SET(name, type, check, op)                                                                   \
    int ZkEcuTbM_##name(void *handle, type value)                                                        \
    {                                                                                                    \
        ZkCEcuTbM *m = M(handle);                                                                        \
        [[maybe_unused]] ZkTEcuTbmData *d = D(handle);                                                   \
        CHECK_##check;                                                                                   \
        return m->op(value);                                                                             \
    }
// out gets its own test after C2 because no CHECK macro covers m, d and out together.
#define DATA_GET(name, type)                                                                             \
    int ZkEcuTbM_##name(void *handle, type *out)                                                         \
    {                                                                                                    \
        ZkCEcuTbM *m = M(handle);                                                                        \
        ZkTEcuTbmData *d = D(handle);                                                                    \
        CHECK_C2;                                                                                        \
        return out ? d->name(out) : 0;                                                                   \
    }
// Declares no d, so check can be C1 or C3 but not C2. With C3 a null out is refused before op is
// called.
#define MGR_GET(name, type, check, op)                                                                   \
    int ZkEcuTbM_##name(void *handle, type *out)                                                         \
    {                                                                                                    \
        ZkCEcuTbM *m = M(handle);                                                                        \
        CHECK_##check;                                                                                   \
        return m->op(out);                                                                               \
    }
// expr is expanded inside the function and may use the local m; it is evaluated only after C3 has
// passed. The result is 1 whatever the value, so a stored 0 can be told from a refusal, which
// returns 0 and leaves *out alone.
#define MGR_VAL(name, type, expr)                                                                        \
    int ZkEcuTbM_##name(void *handle, type *out)                                                         \
    {                                                                                                    \
        ZkCEcuTbM *m = M(handle);                                                                        \
        CHECK_C3;                                                                                        \
        *out = expr;                                                                                     \
        return 1;                                                                                        \
    }
// Null stands for an unregistered handle as well as for a manager without data, so callers have to
// test the text before printing it.
#define DATA_TEXT(name)                                                                                  \
    const char *ZkEcuTbM_##name(void *handle)                                                            \
    {                                                                                                    \
        ZkTEcuTbmData *d = D(handle);                                                                    \
        return d ? d->name() : nullptr;                                                                  \
    }
// Needs the manager only: a manager without data still yields its text here, where a DATA_TEXT
// function returns null.
#define MGR_TEXT(name)                                                                                   \
    const char *ZkEcuTbM_##name(void *handle)                                                            \
    {                                                                                                    \
        ZkCEcuTbM *m = M(handle);                                                                        \
        return m ? m->name() : nullptr;                                                                  \
    }
// The size is read from the data object, so a manager without data is refused even with a valid
// size pointer.
#define TBL_SZ(name, op)                                                                                 \
    int ZkEcuTbM_##name(void *handle, uint32_t *size)                                                    \
    {                                                                                                    \
        ZkCEcuTbM *m = M(handle);                                                                        \
        ZkTEcuTbmData *d = D(handle);                                                                    \
        CHECK_C2;                                                                                        \
        return size ? d->op(size) : 0;                                                                   \
    }
// obj names one of the two locals, so one macro serves tables held by the manager and by the data
// object. With m, a manager without data still answers; with d, both must exist. index is passed
// on as it is, so its range is a matter for op.
#define TBL_ENTRY(name, obj, op)                                                                         \
    int ZkEcuTbM_##name(void *handle, uint32_t index, double *duration)                                  \
    {                                                                                                    \
        ZkCEcuTbM *m = M(handle);                                                                        \
        [[maybe_unused]] ZkTEcuTbmData *d = D(handle);                                                   \
        if (!m || !obj || !duration)                                                                     \
            return 0;                                                                                    \
        return obj->op(index, duration);                                                                 \
    }
#include "ecutbm/api.def"

int ZkEcuTbM_create(const char *ecuName, uint32_t timeBaseNumber, void **handle)
{
    return ZkCEcuTbM::create(ecuName, timeBaseNumber, handle);
}
// On a refused handle *newHandle is not written, so look at the result before using the new
// handle.
int ZkEcuTbM_assign(void *handle, const char *ecuName, void **newHandle)
{
    ZkCEcuTbM *m = M(handle);
    return m ? ZkCEcuTbM::assign(m, ecuName, newHandle) : 0;
}
int ZkEcuTbM_destroyByID(const char *ecuName, uint32_t timeBaseNumber)
{
    return ZkCEcuTbM::destroy(ecuName, timeBaseNumber);
}
int ZkEcuTbM_destroyByHandle(void *handle) { return ZkCEcuTbM::destroy(handle); }
int ZkEcuTbM_destroyAll() { return ZkCEcuTbM::deleteInstances(); }

// The output is overwritten even when nothing is found: it then becomes null and the result is 0.
// A handle kept in the same variable is lost by a failed search.
int ZkEcuTbM_findInstanceByID(const char *ecuName, uint32_t timeBaseNumber, void **handle)
{
    if (!handle)
        return 0;
    *handle = ZkCEcuTbM::findInstance(ecuName, timeBaseNumber);
    return *handle != nullptr;
}

// Returns 0 and a null handle when the registry gives no manager for the index, unlike
// findDataObjectByNumber, which returns 1 in the matching case.
int ZkEcuTbM_findInstanceByNumber(uint32_t index, void **handle)
{
    if (!handle)
        return 0;
    *handle = ZkCEcuTbM::findInstance(index);
    return *handle != nullptr;
}

// An empty registry also returns 0, although the count has been written. With no managers the
// caller gets count 0 and result 0, with three it gets count 3 and result 1; only a null count
// leaves the output untouched.
int ZkEcuTbM_getNumberOfInstances(uint32_t *count)
{
    if (!count)
        return 0;
    *count = ZkCEcuTbM::getNumberOfInstances();
    return *count != 0;
}

// Lets a caller probe a stored handle before use: 1 while the registry holds it, 0 otherwise.
int ZkEcuTbM_findInstanceByHandle(void *handle) { return M(handle) != nullptr; }
int ZkEcuTbM_start(void *handle) { return on_manager(handle, &ZkCEcuTbM::start); }
int ZkEcuTbM_stop(void *handle) { return on_manager(handle, &ZkCEcuTbM::stop); }

int ZkEcuTbM_printAll(void *handle)
{
    ZkCEcuTbM *m = M(handle);
    if (!m)
        return 0;
    // The 1 that follows tells only that the handle was accepted, not how the printing went.
    m->printAll();
    return 1;
}

int ZkEcuTbM_setUserData(void *handle, const uint8_t *bytes, uint32_t length)
{
    ZkTEcuTbmData *d = D(handle);
    // The handle is looked up a second time to pass the manager along, as the DATA_SET functions
    // do. A non-null d means the first lookup found it, so the second finds it too as long as the
    // registry has not changed in between.
    return d ? d->setUserData(bytes, length, M(handle)) : 0;
}

int ZkEcuTbM_getTimeBaseStatus(void *handle, uint32_t *status)
{
    ZkTEcuTbmData *d = D(handle);
    // The condition groups as (d && status), so a null status never reaches the data object. The
    // true asks for the sync-loss check the header mentions.
    return d && status ? d->getTimeBaseStatus(status, true) : 0;
}

int ZkEcuTbM_getUserData(void *handle, const uint8_t **bytes, uint32_t *length)
{
    ZkTEcuTbmData *d = D(handle);
    return d ? d->getUserData(bytes, length) : 0;
}

int ZkEcuTbM_getRateCorrectionMeasurementValues(void *handle, ZkEcuRateCorrectionMeasurementDataT *values,
                                                int32_t index)
{
    ZkTEcuTbmData *d = D(handle);
    return d ? d->getRateCorrectionMeasurementValues(values, index) : 0;
}

// A 0 can mean that there is no data object behind the handle or be the data object's own answer.
int ZkEcuTbM_referenced(void *handle)
{
    ZkTEcuTbmData *d = D(handle);
    return d ? d->referenced() : 0;
}

// Asks the manager for its reference, whereas dataGetReference asks the data object behind it.
// What comes back is stored untested, so 1 says only that handle and output were accepted; check
// *manager before using it.
int ZkEcuTbM_getReference(void *handle, uint32_t index, void **manager)
{
    ZkCEcuTbM *m = M(handle);
    if (!m || !manager)
        return 0;
    *manager = m->getReference(index);
    return 1;
}

// Zero references still return 1, so here 0 always means a refused call.
int ZkEcuTbM_dataGetNumOfReferences(void *handle, uint32_t *count)
{
    ZkTEcuTbmData *d = D(handle);
    if (!count || !d)
        return 0;
    *count = d->getNumOfReferences();
    return 1;
}

int ZkEcuTbM_dataGetReference(void *handle, uint32_t index, void **manager)
{
    ZkTEcuTbmData *d = D(handle);
    if (!manager || !d)
        return 0;
    *manager = d->getReference(index);
    return 1;
}

// Returns 1 for a count of 0 as well, unlike getNumberOfInstances.
int ZkEcuTbM_getNumberOfDataObjects(uint32_t *count)
{
    if (!count)
        return 0;
    *count = ZkTEcuTbmData::getNumOfDataObjects();
    return 1;
}

// Gives out the data handles that the ZkEcuTbmData_ functions take. The result is 1 even if the
// lookup gave null, so test *data; a null passed on is simply refused there.
int ZkEcuTbM_findDataObjectByNumber(uint32_t index, void **data)
{
    if (!data)
        return 0;
    *data = ZkTEcuTbmData::getDataObject(index);
    return 1;
}

// This and the other ZkEcuTbmData_ functions resolve through DD(), against the list of data
// objects. A manager handle is refused here, just as a data handle is refused by the ZkEcuTbM_
// functions.
int ZkEcuTbmData_getReference(void *data, uint32_t index, void **manager)
{
    ZkTEcuTbmData *d = DD(data);
    if (!d || !manager)
        return 0;
    *manager = d->getReference(index);
    return 1;
}

int ZkEcuTbmData_getNumberOfReferences(void *data, uint32_t *count)
{
    ZkTEcuTbmData *d = DD(data);
    if (!d || !count)
        return 0;
    *count = d->getNumOfReferences();
    return 1;
}

int ZkEcuTbmData_getTimeBaseNumber(void *data, uint32_t *number)
{
    ZkTEcuTbmData *d = DD(data);
    return d && number ? d->getTimeBaseNumber(number) : 0;
}

// Reads the time without measuring its duration, because the stopwatch and the duration table
// belong to a manager and none is given here.
int ZkEcuTbmData_getCurrentTime(void *data, uint64_t *seconds, uint32_t *nanoSeconds, uint32_t *status,
                                const uint8_t **userData, uint32_t *userDataLength)
{
    ZkTEcuTbmData *d = DD(data);
    return d ? d->getCurrentTime(seconds, nanoSeconds, status, userData, userDataLength) : 0;
}

int ZkEcuTbmData_getTimeBaseStatus(void *data, uint32_t *status)
{
    ZkTEcuTbmData *d = DD(data);
    return d && status ? d->getTimeBaseStatus(status, true) : 0;
}

int ZkEcuTbmData_getTimeCorrectionMethod(void *data, ZkEEcuTbM_TimeCorrectionMethod *method)
{
    ZkTEcuTbmData *d = DD(data);
    return d && method ? d->getTimeCorrectionMethod(method) : 0;
}

const char *ZkEcuTbmData_getTimeBaseStatusStr(void *data)
{
    ZkTEcuTbmData *d = DD(data);
    return d ? d->getTimeBaseStatusStr() : nullptr;
}
const char *ZkEcuTbmData_getTimeCorrectionMethodsStr(void *data)
{
    ZkTEcuTbmData *d = DD(data);
    return d ? d->getTimeCorrectionMethodsStr() : nullptr;
}

// The order matters: check the user data, start the measurement, record the state before, set the
// time, record the state after, then store the duration. The data object decides about the time
// itself; the manager does the measuring and recording around it.
int ZkEcuTbM_setBusGlobalTime(void *handle, uint64_t seconds, uint32_t nanoSeconds, uint32_t busStatus,
                              const uint8_t *userData, uint32_t userDataLength, uint32_t propagationDelay)
{
    ZkCEcuTbM *m = M(handle);
    ZkTEcuTbmData *d = D(handle);
    CHECK_C2;
    // Refused whole before anything is measured or recorded.
    if (!ZkTEcuTbmData::userDataFits(userData, userDataLength))
        return 0;
    // Started before the recording step, so the stored duration covers the recording work as well
    // as the update.
    if (d->TimeMeasurementSupport)
        m->startTmMeasurement();
    // Only the value 1 records; any other support value counts as off. The call has to stay ahead
    // of setBusGlobalTime, while the old time still stands.
    if (m->getStbMTimeRecordingSupport() == 1)
        m->setSyncTimeRecordBlockBeforeUpdate();
    int result = d->setBusGlobalTime(seconds, nanoSeconds, busStatus, userData, userDataLength, propagationDelay);
    // The offset record is the left operand, so it is written even when result is 0; swapped, the
    // short circuit would skip it. Data object 0 and offset 1 give 0, 1 and 0 give 0, and only 1
    // and 1 give 1.
    if (m->getStbMTimeRecordingSupport() == 1) {
        m->setSyncTimeRecordBlockAfterUpdate();
        // A time the data object refused stays refused, recorded or not.
        result = m->setOffsetTimeRecordBlock() && result;
    }
    // The duration is stored for a refused update too. The early return for unfitting user data
    // comes before the start, so it leaves no measurement open.
    if (d->TimeMeasurementSupport)
        m->storeSetBusGlobalTimeDuration(m->endTmMeasurement());
    return result;
}

// Measures the duration as setBusGlobalTime does but records nothing. The data object's result is
// kept aside so that the measurement can be closed before returning.
int ZkEcuTbM_getCurrentTime(void *handle, uint64_t *seconds, uint32_t *nanoSeconds, uint32_t *status,
                            const uint8_t **userData, uint32_t *userDataLength)
{
    ZkCEcuTbM *m = M(handle);
    ZkTEcuTbmData *d = D(handle);
    CHECK_C2;
    if (d->TimeMeasurementSupport)
        m->startTmMeasurement();
    const int result = d->getCurrentTime(seconds, nanoSeconds, status, userData, userDataLength);
    if (d->TimeMeasurementSupport)
        m->storeGetCurrrentTimeDuration(m->endTmMeasurement());
    return result;
}

// Neither measured nor recorded, and the same holds for updateGlobalTime: only the bus path writes
// time record blocks.
int ZkEcuTbM_setGlobalTime(void *handle, uint64_t seconds, uint32_t nanoSeconds, const uint8_t *userData,
                           uint32_t userDataLength)
{
    ZkTEcuTbmData *d = D(handle);
    return d ? d->setGlobalTime(seconds, nanoSeconds, userData, userDataLength) : 0;
}

int ZkEcuTbM_updateGlobalTime(void *handle, uint64_t seconds, uint32_t nanoSeconds, const uint8_t *userData,
                              uint32_t userDataLength)
{
    ZkTEcuTbmData *d = D(handle);
    return d ? d->updateGlobalTime(seconds, nanoSeconds, userData, userDataLength) : 0;
}

int ZkEcuTbM_OrbalinkTime2GlobalTime(void *handle, double orbalinkTime, uint64_t *seconds, uint32_t *nanoSeconds)
{
    ZkTEcuTbmData *d = D(handle);
    // Written as a negated comparison so that NaN is refused along with 0.0 and negative values;
    // orbalinkTime <= 0.0 would be false for NaN and let it through.
    if (!d || !(orbalinkTime > 0.0))
        return 0;
    return d->orbalinkTime2GlobalTime(orbalinkTime, seconds, nanoSeconds);
}

// Returns 1 for any clock value, including 0.0, which OrbalinkTime2GlobalTime would refuse as
// input.
int ZkEcuTbM_getHardwareReferenceClock(void *handle, double *time)
{
    ZkTEcuTbmData *d = D(handle);
    if (!d || !time)
        return 0;
    *time = d->getOrbalinkTime();
    return 1;
}

int ZkEcuTbM_getOrbalinkTime(void *handle, double *time) { return ZkEcuTbM_getHardwareReferenceClock(handle, time); }
// Asks the platform layer directly, so it works without a handle, even while no manager exists.
int ZkEcuTbM_getOrbalinkTime2(double *time) { return time ? GetOrbalinkTime2PosAl(time) : 0; }
int ZkEcuTbM_getCurrentHwTime(double *time) { return time ? GetCurrentHwTimePosAl(time) : 0; }

int ZkEcuTbM_setTimeRecordingSupport(void *handle, uint8_t support, uint32_t syncBlockCount,
                                     uint32_t offsetBlockCount)
{
    ZkCEcuTbM *m = M(handle);
    // The recording switch and both rings belong to the manager, so a manager without data can be
    // set up too.
    CHECK_C1;
    // A ring that would shrink is refused as by its own setter, and the
    // refusal changes nothing (neither the switch nor the other ring).
    if (support == 1 && (syncBlockCount < m->getSyncTimeRecordTableBlockCount() ||
                         offsetBlockCount < m->getOffsetTimeRecordTableBlockCount()))
        return 0;
    // Equal counts pass the test above: with rings of 10 and 20 blocks, a request for 10 and 20 is
    // accepted, while 10 and 15 is refused. With support other than 1 the counts are ignored, so
    // switching off with 0 and 0 works and sends no new size to either ring.
    m->setStbMTimeRecordingSupport(support);
    if (support == 1) {
        m->setStbMSyncTimeRecordTableBlockCount(syncBlockCount);
        m->setStbMOffsetTimeRecordTableBlockCount(offsetBlockCount);
    }
    return 1;
}

// No function is registered here despite the name: the caller passes a block number and its own
// block to be filled.
int ZkEcuTbM_SyncTimeRecordBlockCallback(void *handle, int blockNo, ZkEcuTbmSynchronizedTBRecordTableBlockT *out)
{
    ZkCEcuTbM *m = M(handle);
    return m && out ? m->syncTimeRecordBlockCallback(blockNo, out) : 0;
}

int ZkEcuTbM_OffsetTimeRecordBlockCallback(void *handle, int blockNo, ZkEcuTbmOffsetTBRecordTableBlockT *out)
{
    ZkCEcuTbM *m = M(handle);
    return m && out ? m->offsetTimeRecordBlockCallback(blockNo, out) : 0;
}

int ZkEcuTbM_clearSynchTimeRecordTable(void *handle)
{
    return on_manager(handle, &ZkCEcuTbM::clearSynchTimeRecordTable);
}
int ZkEcuTbM_clearOffsetTimeRecordTable(void *handle)
{
    return on_manager(handle, &ZkCEcuTbM::clearOffsetTimeRecordTable);
}

int ZkEcuTbM_clearTimeMeasurementTables(void *handle)
{
    ZkCEcuTbM *m = M(handle);
    ZkTEcuTbmData *d = D(handle);
    CHECK_C2;
    // The manager and the data object each hold duration tables. The manager's go first, and the
    // data object's are cleared only if that succeeded, so after a 0 the manager's may already be
    // empty.
    return m->clearTmMeasurementsTables() && d->clearTmMeasurementsTables();
}

// The comma expression writes 0 and then yields 1: an empty list is a successful answer, and only
// a null pointer returns 0.
int ZkEcuTbM_getSizeOfErrorList(uint32_t *size) { return size ? (*size = 0, 1) : 0; }
int ZkEcuTbM_getNumOfErrors(uint32_t *count) { return count ? (*count = 0, 1) : 0; }
// There is never an error to report, so this and the two entry functions below return 0 without
// touching the text buffer; its content must not be read afterwards.
int ZkEcuTbM_getLastError(char *, uint32_t) { return 0; }
int ZkEcuTbM_getErrorListEntry(uint32_t, char *, uint32_t) { return 0; }
int ZkEcuTbM_getPlainErrorListEntry(uint32_t, char *, uint32_t) { return 0; }
// The index is ignored: each one gives code 0 and result 1.
int ZkEcuTbM_getErrorCode(uint32_t, uint32_t *code) { return code ? (*code = 0, 1) : 0; }
// Unlike getErrorCode this returns 0 even after writing the code, since there is no last error to
// find.
int ZkEcuTbM_getLastErrorCode(uint32_t *code)
{
    if (code)
        *code = 0;
    return 0;
}
// The local error functions ask the manager alone, so they also work on a manager without data.
int ZkEcuTbM_getLastLocalError(void *handle, char *text, uint32_t size)
{
    return on_manager(handle, &ZkCEcuTbM::getLastLocalError, text, size);
}
int ZkEcuTbM_getLocalErrorListEntry(void *handle, uint32_t index, char *text, uint32_t size)
{
    return on_manager(handle, &ZkCEcuTbM::getLocalErrorListEntry, index, text, size);
}
int ZkEcuTbM_getPlainLocalErrorListEntry(void *handle, uint32_t index, char *text, uint32_t size)
{
    return on_manager(handle, &ZkCEcuTbM::getPlainLocalErrorListEntry, index, text, size);
}
int ZkEcuTbM_getLocalErrorCode(void *handle, uint32_t index, uint32_t *code)
{
    ZkCEcuTbM *m = M(handle);
    // Not sent through on_manager, which checks only the handle: a null code has to be refused
    // here as well.
    return m && code ? m->getLocalErrorCode(index, code) : 0;
}
