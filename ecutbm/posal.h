// The ECU time-base manager's platform abstraction: bounded strings, one
// print function, the board's clocks and one duration-measurement mark.
// The rest of the manager calls only the abstraction entries; each forwards
// to the board implementation beside it, which is all a port replaces.
#pragma once

#include <cstdint>

namespace ZkNEcuTbmData {
class ZkTEcuTbmData;
}
using ZkTEcuTbmData = ZkNEcuTbmData::ZkTEcuTbmData;

// All or nothing: a string that does not fit (size counts the terminator)
// is not copied at all and the result is null.
char *posalStrIO_strcpy_s(char *dest, uint32_t size, const char *src);
char *posalStrIO_strncpy_s(char *dest, uint32_t size, const char *src, uint32_t count);
char *posalStrIO_strcat_s(char *dest, uint32_t size, const char *src);
// One information message (module 0, number 0); 0.
int posalStrIO_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

double GetHardwareReferenceClockPosAl();   // virtual local time, s; restarts with the time base
int GetOrbalinkTime2PosAl(double *time);   // the same clock; 1
int GetCurrentHwTimePosAl(double *time);   // time base plus all time dropped by its resets; 1
uint32_t getHWFrequencyPosAl(ZkTEcuTbmData *data);
void resetTmMeasurementPosAl();
void startTmMeasurementPosAl();
double endTmMeasurementPosAl();  // seconds since the start mark; the mark stays

// Board implementations.
char *strcpy_s_PosImpl(char *dest, uint32_t size, const char *src);
char *strncpy_s_PosImpl(char *dest, uint32_t size, const char *src, uint32_t count);
char *strcat_s_PosImpl(char *dest, uint32_t size, const char *src);
int printf_PosImpl(const char *format, __builtin_va_list args);
double GetHardwareReferenceClockPosImpl();
int GetOrbalinkTime2PosImpl(double *time);
int GetCurrentHwTimePosImpl(double *time);
uint32_t getHWFrequencyPosImpl(ZkTEcuTbmData *data);
void resetTmMeasurementPosImpl();
void startTmMeasurementPosImpl();
double endTmMeasurementPosImpl();
