// Platform abstraction of the ECU time-base manager: the entries, and their
// implementations on this board (time stamps of the kernel, messages).
#include "ecutbm/posal.h"
#include "ecutbm/tmeas.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/msg.h"
#include "kernel/ts.h"

namespace {

uint64_t TmMeasurementStart;  // ns of the time base at the last start; one for the program

uint64_t now_ns() { return ZkEcuTbm_truncU64(ts_time_read() * 1e9); }

}  // namespace

char *strcpy_s_PosImpl(char *dest, uint32_t size, const char *src)
{
    const size_t n = std::strlen(src);
    if (size == 0 || n > size - 1)
        return nullptr;
    std::memcpy(dest, src, n + 1);
    return dest;
}

char *strncpy_s_PosImpl(char *dest, uint32_t size, const char *src, uint32_t count)
{
    // The fit is tested on the whole source, not on count; count is kept
    // within the buffer so nothing is written outside it.
    if (size == 0 || std::strlen(src) > size - 1)
        return nullptr;
    std::strncpy(dest, src, count < size ? count : size);
    return dest;
}

char *strcat_s_PosImpl(char *dest, uint32_t size, const char *src)
{
    const size_t used = size ? strnlen(dest, size) : 0;
    if (used >= size)
        return nullptr;  // no terminated string in the buffer: nothing to append to
    const size_t n = std::strlen(src);
    if (n > size - used - 1)
        return nullptr;
    std::memcpy(dest + used, src, n + 1);
    return dest;
}

int printf_PosImpl(const char *format, va_list args)
{
    char text[400];
    std::vsnprintf(text, sizeof text, format, args);
    msg_info_printf(0, 0, "%s", text);
    return 0;
}

double GetHardwareReferenceClockPosImpl()
{
    ts_timestamp t;
    ts_timestamp_read(&t);
    return ts_time_calculate(&t);
}

int GetOrbalinkTime2PosImpl(double *time)
{
    *time = GetHardwareReferenceClockPosImpl();
    return 1;
}

int GetCurrentHwTimePosImpl(double *time)
{
    *time = ts_time_read() + ts_sum_of_reseted_time_get();
    return 1;
}

uint32_t getHWFrequencyPosImpl(ZkTEcuTbmData *) { return 25000000; }

void resetTmMeasurementPosImpl() { TmMeasurementStart = 0; }

void startTmMeasurementPosImpl() { TmMeasurementStart = now_ns(); }

double endTmMeasurementPosImpl() { return double(now_ns() - TmMeasurementStart) / 1e9; }

char *posalStrIO_strcpy_s(char *dest, uint32_t size, const char *src) { return strcpy_s_PosImpl(dest, size, src); }
char *posalStrIO_strncpy_s(char *dest, uint32_t size, const char *src, uint32_t count)
{
    return strncpy_s_PosImpl(dest, size, src, count);
}
char *posalStrIO_strcat_s(char *dest, uint32_t size, const char *src) { return strcat_s_PosImpl(dest, size, src); }
int posalStrIO_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int rc = printf_PosImpl(format, args);
    va_end(args);
    return rc;
}
double GetHardwareReferenceClockPosAl() { return GetHardwareReferenceClockPosImpl(); }
int GetOrbalinkTime2PosAl(double *time) { return GetOrbalinkTime2PosImpl(time); }
int GetCurrentHwTimePosAl(double *time) { return GetCurrentHwTimePosImpl(time); }
uint32_t getHWFrequencyPosAl(ZkTEcuTbmData *data) { return getHWFrequencyPosImpl(data); }
void resetTmMeasurementPosAl() { resetTmMeasurementPosImpl(); }
void startTmMeasurementPosAl() { startTmMeasurementPosImpl(); }
double endTmMeasurementPosAl() { return endTmMeasurementPosImpl(); }
