// Tagged values and duration measurement of the ECU time-base manager.
#include "ecutbm/tmeas.h"

#include <cstring>
#include <new>
#include <sstream>

#include "ecutbm/posal.h"

// Turns numbers and tagged values into text, and keeps the durations measured around time-base
// calls. A measurement sets one start mark through the platform layer, reads the elapsed seconds
// from it and appends them to one of two tables, one for setting a bus time and one for reading
// the current time. Since that mark is shared by the whole program, measurements must not overlap.
const char *ZkEcuTbm_nameInto(char *buffer, uint32_t size, int value, std::initializer_list<ZkEcuTbmName> names,
                              const char *unknown)
{
    const char *t = unknown;
    // The search does not stop at a match, so the last of several equal values wins.
    for (const auto &n : names)
        if (n.value == value)
            t = n.name;
    // A name that does not fit is not copied at all, so size must cover the longest name plus its
    // terminator.
    posalStrIO_strcpy_s(buffer, size, t);
    return buffer;
}

ZkTEcuTbmVariant::ZkTEcuTbmVariant(const uint8_t *data, uint32_t length) : kind(5)
{
    value.u32 = 0;
    // Null or longer data leaves a byte value of length 0; the limit counts the terminator written
    // after the data.
    if (data && length <= 98) {
        std::memcpy(bytes, data, length);
        bytes[length] = 0;
        value.u32 = length;
    }
}

const std::string &ZkTEcuTbmVariant::ToStdString()
{
    std::ostringstream s;
    switch (kind) {
    case 0: s << text; break;
    case 1: s << value.i32; break;
    case 2: s << value.u32; break;
    case 3: s << value.f64; break;
    case 4: s << (value.u8 ? "true" : "false"); break;
    case 5:
        // Bytes 1 and 255 come out as 0x1 and 0xff followed by the length; std::dec is restored so
        // that the length prints in decimal.
        for (uint32_t i = 0; i < value.u32; i++)
            s << "0x" << std::hex << unsigned(bytes[i]) << std::dec << ' ';
        s << " (len=" << value.u32 << ')';
        break;
    default: s << "unknown type"; break;
    }
    text = s.str();
    // The value is now text: a second call returns the same string, and the former type is lost.
    kind = 0;
    return text;
}

// Creating an object clears the shared start mark.
ZkCEcuTbmTimeMeasurement::ZkCEcuTbmTimeMeasurement() { resetTmMeasurementPosAl(); }

void ZkCEcuTbmTimeMeasurement::startTmMeasurement() { startTmMeasurementPosAl(); }
double ZkCEcuTbmTimeMeasurement::endTmMeasurement() { return endTmMeasurementPosAl(); }

namespace {

// The tables grow by one entry per measured call: one the memory cannot
// hold is dropped (0), never an exception out of the measured call.
int store_duration(std::vector<double> &table, double d)
{
    try {
        table.push_back(d);
        return 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

}  // namespace

int ZkCEcuTbmTimeMeasurement::storeSetBusGlobalTimeDuration(double d)
{
    return store_duration(setBusGlobalTimeDurations, d);
}

int ZkCEcuTbmTimeMeasurement::storeGetCurrrentTimeDuration(double d)
{
    return store_duration(getCurrentTimeDurations, d);
}

int ZkCEcuTbmTimeMeasurement::clearTmMeasurementsTables()
{
    // Clearing a vector keeps its capacity, so later entries can reuse the memory.
    setBusGlobalTimeDurations.clear();
    getCurrentTimeDurations.clear();
    return 1;
}

namespace {

int table_size(const std::vector<double> &t, uint32_t *count)
{
    *count = uint32_t(t.size());
    return 1;
}

int table_entry(const std::vector<double> &t, uint32_t index, double *out)
{
    // An index past the end leaves the output untouched.
    if (index >= t.size())
        return 0;
    *out = t[index];
    return 1;
}

}  // namespace

int ZkCEcuTbmTimeMeasurement::getSetGlobalTimeTblSz(uint32_t *count) { return table_size(setBusGlobalTimeDurations, count); }
int ZkCEcuTbmTimeMeasurement::getGetCurrentTimeTblSz(uint32_t *count) { return table_size(getCurrentTimeDurations, count); }
int ZkCEcuTbmTimeMeasurement::getSetGlobalTimeTMEntry(uint32_t index, double *out)
{
    return table_entry(setBusGlobalTimeDurations, index, out);
}
int ZkCEcuTbmTimeMeasurement::getGetCurrentTimeTMEntry(uint32_t index, double *out)
{
    return table_entry(getCurrentTimeDurations, index, out);
}

uint64_t ZkCEcuTbmTimeMeasurement::getNanoSecondsFromDouble(double x)
{
    const uint64_t s = ZkEcuTbm_truncU64(x);
    const uint64_t f = ZkEcuTbm_truncU64((x - double(s)) * 1000000000.0);
    // Whole seconds are multiplied as integers, which keeps them exact: 1.5 gives 1500000000. The
    // product wraps above about 18.4 billion seconds.
    return s * 1000000000u + f;
}
