// Manager instances of the ECU time-base manager: one per (ECU name,
// time-base number), sharing the time-base data of that number with the
// managers assigned to it; the program-wide registry; the time-record tables.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ecutbm/data.h"
#include "ecutbm/posal.h"
#include "ecutbm/tmeas.h"

// Ties a name, a start and run state and two optional record tables to a pointer at the time-base
// data, which does the clock arithmetic and can be shared between managers. The static methods
// work on one program-wide list of managers, so they need no object. Recording a bus time takes
// two calls in order, one before the data changes and one after it, while an offset record takes a
// single call. The record structs are plain data copied out to callers, and the classes derived
// from them add zeroed construction.
enum ZkTEcuTbM_RunStatus : int {
    ZkEcuTbm_running = 0,
    ZkEcuTbm_stopped = 1,
    ZkEcuTbm_pending = 2,
};

// Time-record table heads and blocks, copied out to the application.
struct ZkEcuTbmSynchronizedTBRecordTableT {
    uint32_t TimeBaseNumber;
    uint32_t HWFrequency;
    uint32_t HWPrescaler;
};
struct ZkEcuTbmOffsetTBRecordTableT {
    uint32_t TimeDomain;
};
// The call before an update fills in only the local time and leaves the rest zero. The call after
// it replaces the whole entry under the same block number.
struct ZkEcuTbmSynchronizedTBRecordTableBlockT {
    uint64_t GlobalSeconds;
    uint32_t GlobalNanoSeconds;
    uint32_t TimeBaseStatus;
    uint32_t Reserved;
    double Rrc;
    uint64_t LocalSeconds;
    uint32_t LocalNanoSeconds;
    uint32_t PropagationDelay;
};
struct ZkEcuTbmOffsetTBRecordTableBlockT {
    // The local time at which the data object last took over a global time, split into whole
    // seconds and nanoseconds.
    uint64_t VirtualLocalSeconds;
    uint32_t VirtualLocalNanoSeconds;
    uint32_t TimeBaseStatus;
};

// Value-initialises the plain struct, so a field that the recording code does not set is stored as
// 0 and not as stack garbage.
class ZkCEcuTbmSynchronizedTBRecordTableBlock : public ZkEcuTbmSynchronizedTBRecordTableBlockT {
public:
    ZkCEcuTbmSynchronizedTBRecordTableBlock() : ZkEcuTbmSynchronizedTBRecordTableBlockT{} {}
    virtual ~ZkCEcuTbmSynchronizedTBRecordTableBlock() = default;
};
class ZkCEcuTbmOffsetTBRecordTableBlock : public ZkEcuTbmOffsetTBRecordTableBlockT {
public:
    ZkCEcuTbmOffsetTBRecordTableBlock() : ZkEcuTbmOffsetTBRecordTableBlockT{} {}
    virtual ~ZkCEcuTbmOffsetTBRecordTableBlock() = default;
};

class ZkCEcuTbmSynchronizedTBRecordTable {
public:
    virtual ~ZkCEcuTbmSynchronizedTBRecordTable() = default;
    void sync_tb_init(ZkTEcuTbmData *data);
    ZkEcuTbmSynchronizedTBRecordTableT head{};
    // Keyed by block number and filled as updates arrive, so a number without an entry has not
    // been recorded since the last clear.
    std::map<int, ZkEcuTbmSynchronizedTBRecordTableBlockT> Blocks;
};
class ZkCEcuTbmOffsetTBRecordTable {
public:
    virtual ~ZkCEcuTbmOffsetTBRecordTable() = default;
    // Resets the head only; the blocks have to be cleared separately, as
    // clearOffsetTimeRecordTable does.
    void offset_tb_init() { head.TimeDomain = 0; }
    ZkEcuTbmOffsetTBRecordTableT head{};
    std::map<int, ZkEcuTbmOffsetTBRecordTableBlockT> Blocks;
};

class ZkCEcuTbM : public ZkCEcuTbmTimeMeasurement {
public:
    ZkCEcuTbM(uint32_t classId, uint32_t unitId, const char *descr, ZkTEcuTbmData *data);
    ~ZkCEcuTbM() override;

    // The registry.
    static int create(const char *ecuName, uint32_t timeBaseNumber, void **handle);
    static int assign(void *handle, const char *ecuName, void **newHandle);
    static int destroy(const char *ecuName, uint32_t timeBaseNumber) { return deleteInstance(ecuName, timeBaseNumber); }
    // The cast back from void * is valid only if the handle was made from a ZkCEcuTbM pointer; a
    // base-class pointer passed as void * would not be adjusted.
    static int destroy(void *handle) { return deleteInstance(static_cast<ZkCEcuTbM *>(handle)); }
    static int deleteInstances();
    static ZkCEcuTbM *findInstance(const char *ecuName, uint32_t timeBaseNumber);
    static ZkCEcuTbM *findInstance(ZkCEcuTbM *manager);
    // A bare literal 0 fits this overload and the pointer overload equally well and does not
    // compile, so pass 0u or a uint32_t variable.
    static ZkCEcuTbM *findInstance(uint32_t index);
    static uint32_t getNumberOfInstances();
    static int insertInstance(ZkCEcuTbM *manager);
    static int deleteInstance(const char *ecuName, uint32_t timeBaseNumber);
    static int deleteInstance(ZkCEcuTbM *manager);

    // Writes nothing: the result is 1 when the manager has time-base data and 0 when it has none.
    int setRunTimeDefaults() { return data != nullptr; }
    int start();
    int stop();
    int setEcuName(const char *name);
    int setStartTime(double t);
    int setIsSystemWideGlobalTimeMaster(uint8_t v);
    int setTimeMeasurementSupport(uint32_t v);
    int setRateCorrectionMeasurementDuration(double d);
    int setRateCorrectionsPerMeasurementDuration(uint32_t n);
    int getEcuName(char **out);
    int getEcuIdentifier(uint32_t *number, char **name);
    int getInitStatus(ZkTEcuTbM_InitStatus *out);
    int getRunStatus(ZkTEcuTbM_RunStatus *out);
    int getStartTimeStamp(double *out);
    int getIsSystemWideGlobalTimeMaster(uint8_t *out);
    int getAdditonalRateCorrection(double *out);
    int getTimeMeasurementSupport(uint32_t *out);
    int getRateCorrectionMeasurementDuration(double *out);
    int getRateCorrectionsPerMeasurementDuration(uint32_t *out);
    const char *getInitStatusStr();
    const char *getRunStatusStr();
    uint32_t getClassId() const { return mClassId; }
    uint32_t getUnitId() const { return mUnitId; }
    std::vector<ZkCEcuTbM *> getReferences();
    uint32_t getNumOfReferences();
    ZkCEcuTbM *getReference(uint32_t i);
    ZkTEcuTbmData *getData() { return data; }
    void printAll();

    // The local error list holds nothing.
    int getLastLocalError(char *, uint32_t) { return 1; }
    // The comma expression stores 0 through the pointer first and then yields 1 as the result, so
    // the pointer must be valid.
    int getSizeOfLocalErrorList(uint32_t *size) { return *size = 0, 1; }
    int getLocalNumOfErrors(uint32_t *count) { return *count = 0, 1; }
    int getLocalErrorListEntry(uint32_t, char *, uint32_t) { return 1; }
    int getPlainLocalErrorListEntry(uint32_t, char *, uint32_t) { return 1; }
    int getLocalErrorCode(uint32_t, uint32_t *code) { return *code = 0, 1; }
    int getLastLocalErrorCode(uint32_t *code) { return *code = 0, 0; }

    // Time recording.
    int setStbMTimeRecordingSupport(uint8_t v);
    int setStbMSyncTimeRecordTableBlockCount(uint32_t n);
    int setStbMOffsetTimeRecordTableBlockCount(uint32_t n);
    uint8_t getStbMTimeRecordingSupport() const { return StbMTimeRecordingSupport; }
    uint32_t getSyncTimeRecordTableBlockCount() const { return StbMSyncTimeRecordTableBlockCount; }
    uint32_t getOffsetTimeRecordTableBlockCount() const { return StbMOffsetTimeRecordTableBlockCount; }
    // -1 after a clear, otherwise the number the next update writes. It can equal the count: with
    // 3 blocks it reads 3 after block 2 is complete, and the next update turns it into 0.
    int32_t getSyncTimeRecordTableCurrentBlockNo() const { return StbMSyncTimeRecordTableCurrentBlockNo; }
    int32_t getOffsetTimeRecordTableCurrentBlockNo() const { return StbMOffsetTimeRecordTableCurrentBlockNo; }
    int getSyncTimeRecordHead(ZkEcuTbmSynchronizedTBRecordTableT *out);
    int getOffsetTimeRecordHead(ZkEcuTbmOffsetTBRecordTableT *out);
    int syncTimeRecordBlockCallback(int blockNo, ZkEcuTbmSynchronizedTBRecordTableBlockT *out);
    int offsetTimeRecordBlockCallback(int blockNo, ZkEcuTbmOffsetTBRecordTableBlockT *out);
    // Must run before the data object takes the new time, and setSyncTimeRecordBlockAfterUpdate
    // must follow, because only the second call moves on to the next block.
    int setSyncTimeRecordBlockBeforeUpdate();
    int setSyncTimeRecordBlockAfterUpdate();
    int setOffsetTimeRecordBlock();
    int clearSynchTimeRecordTable();
    int clearOffsetTimeRecordTable();

private:
    int startOrStop(uint8_t stopping);

    // May be null; the recording methods test it and then store zeros or skip the copy.
    ZkTEcuTbmData *data = nullptr;
    uint32_t mClassId;
    uint32_t mUnitId;
    double StartTime = 0.0;
    char mDescr[100] = {};
    char EcuName[256] = {};
    ZkTEcuTbM_InitStatus InitState = ZkEcuTbm_notInitialized;
    ZkTEcuTbM_RunStatus RunState = ZkEcuTbm_pending;
    char StatusText[ZKECUTBM_TEXT] = {};
    uint8_t StbMTimeRecordingSupport = 0;
    uint32_t StbMSyncTimeRecordTableBlockCount = 0;
    uint32_t StbMOffsetTimeRecordTableBlockCount = 0;
    // Signed so that -1 can mean that no block has been started.
    int32_t StbMSyncTimeRecordTableCurrentBlockNo = -1;
    int32_t StbMOffsetTimeRecordTableCurrentBlockNo = -1;
    // While this is null the head, block, update and clear calls for synchronised records return
    // 0.
    ZkCEcuTbmSynchronizedTBRecordTable *SynchronizedTBRecordTable = nullptr;
    ZkCEcuTbmOffsetTBRecordTable *OffsetTBRecordTable = nullptr;

    // Holds plain pointers, so removing an element does not destroy the manager it points to.
    static std::vector<ZkCEcuTbM *> ZkCEcuTbMInstances;
};
