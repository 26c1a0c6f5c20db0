// The function interface of the ECU time-base manager: every operation as a
// plain function on opaque handles (a manager, or a time-base data object),
// for generated and custom code. Results: 1 done, 0 refused or not found;
// texts point into a buffer of the object. A handle counts only while the
// registry of its kind holds it: null, another kind, a destroyed object or
// any other block is refused (0, a null text) and never read.
#pragma once

#include <cstdint>

#include "ecutbm/manager.h"

#define DATA_SET(name, type) int ZkEcuTbM_##name(void *handle, type value);
#define MGR_SET(name, type, check, op) int ZkEcuTbM_##name(void *handle, type value);
#define DATA_GET(name, type) int ZkEcuTbM_##name(void *handle, type *out);
#define MGR_GET(name, type, check, op) int ZkEcuTbM_##name(void *handle, type *out);
#define MGR_VAL(name, type, expr) int ZkEcuTbM_##name(void *handle, type *out);
#define DATA_TEXT(name) const char *ZkEcuTbM_##name(void *handle);
#define MGR_TEXT(name) const char *ZkEcuTbM_##name(void *handle);
#define TBL_SZ(name, op) int ZkEcuTbM_##name(void *handle, uint32_t *size);
#define TBL_ENTRY(name, obj, op) int ZkEcuTbM_##name(void *handle, uint32_t index, double *duration);
#include "ecutbm/api.def"

// Registry and life cycle.
int ZkEcuTbM_create(const char *ecuName, uint32_t timeBaseNumber, void **handle);
int ZkEcuTbM_assign(void *handle, const char *ecuName, void **newHandle);
int ZkEcuTbM_destroyByID(const char *ecuName, uint32_t timeBaseNumber);
int ZkEcuTbM_destroyByHandle(void *handle);
int ZkEcuTbM_destroyAll();
int ZkEcuTbM_findInstanceByID(const char *ecuName, uint32_t timeBaseNumber, void **handle);
int ZkEcuTbM_findInstanceByNumber(uint32_t index, void **handle);
int ZkEcuTbM_getNumberOfInstances(uint32_t *count);
int ZkEcuTbM_findInstanceByHandle(void *handle);
int ZkEcuTbM_start(void *handle);
int ZkEcuTbM_stop(void *handle);
int ZkEcuTbM_printAll(void *handle);

int ZkEcuTbM_setUserData(void *handle, const uint8_t *bytes, uint32_t length);
int ZkEcuTbM_getTimeBaseStatus(void *handle, uint32_t *status);  // with the sync-loss check
int ZkEcuTbM_getUserData(void *handle, const uint8_t **bytes, uint32_t *length);
int ZkEcuTbM_getRateCorrectionMeasurementValues(void *handle, ZkEcuRateCorrectionMeasurementDataT *values,
                                                int32_t index);
int ZkEcuTbM_referenced(void *handle);
int ZkEcuTbM_getReference(void *handle, uint32_t index, void **manager);
int ZkEcuTbM_dataGetNumOfReferences(void *handle, uint32_t *count);
int ZkEcuTbM_dataGetReference(void *handle, uint32_t index, void **manager);

// Data objects without a manager.
int ZkEcuTbM_getNumberOfDataObjects(uint32_t *count);
int ZkEcuTbM_findDataObjectByNumber(uint32_t index, void **data);
int ZkEcuTbmData_getReference(void *data, uint32_t index, void **manager);
int ZkEcuTbmData_getNumberOfReferences(void *data, uint32_t *count);
int ZkEcuTbmData_getTimeBaseNumber(void *data, uint32_t *number);
int ZkEcuTbmData_getCurrentTime(void *data, uint64_t *seconds, uint32_t *nanoSeconds, uint32_t *status,
                                const uint8_t **userData, uint32_t *userDataLength);
int ZkEcuTbmData_getTimeBaseStatus(void *data, uint32_t *status);
int ZkEcuTbmData_getTimeCorrectionMethod(void *data, ZkEEcuTbM_TimeCorrectionMethod *method);
const char *ZkEcuTbmData_getTimeBaseStatusStr(void *data);
const char *ZkEcuTbmData_getTimeCorrectionMethodsStr(void *data);

// Global time and clocks.
int ZkEcuTbM_setBusGlobalTime(void *handle, uint64_t seconds, uint32_t nanoSeconds, uint32_t busStatus,
                              const uint8_t *userData, uint32_t userDataLength, uint32_t propagationDelay);
int ZkEcuTbM_getCurrentTime(void *handle, uint64_t *seconds, uint32_t *nanoSeconds, uint32_t *status,
                            const uint8_t **userData, uint32_t *userDataLength);
int ZkEcuTbM_setGlobalTime(void *handle, uint64_t seconds, uint32_t nanoSeconds, const uint8_t *userData,
                           uint32_t userDataLength);
int ZkEcuTbM_updateGlobalTime(void *handle, uint64_t seconds, uint32_t nanoSeconds, const uint8_t *userData,
                              uint32_t userDataLength);
int ZkEcuTbM_OrbalinkTime2GlobalTime(void *handle, double orbalinkTime, uint64_t *seconds, uint32_t *nanoSeconds);
int ZkEcuTbM_getHardwareReferenceClock(void *handle, double *time);
int ZkEcuTbM_getOrbalinkTime(void *handle, double *time);
int ZkEcuTbM_getOrbalinkTime2(double *time);
// Time base plus all time dropped by its resets: never steps back; needs no manager.
int ZkEcuTbM_getCurrentHwTime(double *time);

// Time recording and duration tables.
int ZkEcuTbM_setTimeRecordingSupport(void *handle, uint8_t support, uint32_t syncBlockCount,
                                     uint32_t offsetBlockCount);
int ZkEcuTbM_SyncTimeRecordBlockCallback(void *handle, int blockNo, ZkEcuTbmSynchronizedTBRecordTableBlockT *out);
int ZkEcuTbM_OffsetTimeRecordBlockCallback(void *handle, int blockNo, ZkEcuTbmOffsetTBRecordTableBlockT *out);
int ZkEcuTbM_clearSynchTimeRecordTable(void *handle);
int ZkEcuTbM_clearOffsetTimeRecordTable(void *handle);
int ZkEcuTbM_clearTimeMeasurementTables(void *handle);

// Error lists: they hold nothing.
int ZkEcuTbM_getSizeOfErrorList(uint32_t *size);
int ZkEcuTbM_getNumOfErrors(uint32_t *count);
int ZkEcuTbM_getLastError(char *text, uint32_t size);
int ZkEcuTbM_getErrorListEntry(uint32_t index, char *text, uint32_t size);
int ZkEcuTbM_getPlainErrorListEntry(uint32_t index, char *text, uint32_t size);
int ZkEcuTbM_getErrorCode(uint32_t index, uint32_t *code);
int ZkEcuTbM_getLastErrorCode(uint32_t *code);
int ZkEcuTbM_getLastLocalError(void *handle, char *text, uint32_t size);
int ZkEcuTbM_getLocalErrorListEntry(void *handle, uint32_t index, char *text, uint32_t size);
int ZkEcuTbM_getPlainLocalErrorListEntry(void *handle, uint32_t index, char *text, uint32_t size);
int ZkEcuTbM_getLocalErrorCode(void *handle, uint32_t index, uint32_t *code);
