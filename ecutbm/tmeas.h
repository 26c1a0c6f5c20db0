// Building blocks of the ECU time-base manager: the tagged value of a
// setting, the duration tables every data object and manager carries, and
// the rate-correction measurement blocks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// A double truncated to uint64 without undefined behaviour: below 1 (and a
// NaN) gives 0, 2^64 and above all ones.
inline uint64_t ZkEcuTbm_truncU64(double x)
{
    if (!(x >= 1.0))
        return 0;
    return x >= 18446744073709551616.0 ? ~uint64_t(0) : uint64_t(x);
}

// Copies the name that `names` gives `value` (or `unknown`) into the text
// buffer of an object, with the bounded copy; returns the buffer.
struct ZkEcuTbmName {
    int value;
    const char *name;
};
const char *ZkEcuTbm_nameInto(char *buffer, uint32_t size, int value, std::initializer_list<ZkEcuTbmName> names,
                              const char *unknown);

// One setting's value, rendered as text for the change report.
class ZkTEcuTbmVariant {
public:
    ZkTEcuTbmVariant() : kind(1) { value.i32 = 0; }
    explicit ZkTEcuTbmVariant(const std::string &s) : kind(0), text(s) {}
    explicit ZkTEcuTbmVariant(int32_t v) : kind(1) { value.i32 = v; }
    explicit ZkTEcuTbmVariant(uint32_t v) : kind(2) { value.u32 = v; }
    explicit ZkTEcuTbmVariant(double v) : kind(3) { value.f64 = v; }
    explicit ZkTEcuTbmVariant(uint8_t v) : kind(4) { value.u8 = v; }
    // At most 98 bytes; a longer sequence is not stored (count 0).
    ZkTEcuTbmVariant(const uint8_t *data, uint32_t length);

    // Renders the value into the variant's own text, which it then holds (kind 0).
    const std::string &ToStdString();
    uint32_t getKind() const { return kind; }

private:
    uint32_t kind;
    std::string text;
    uint8_t bytes[99] = {};
    union {
        int32_t i32;
        uint32_t u32;
        double f64;
        uint8_t u8;
    } value;
};

// Durations of the take-over of a bus global time and of the reads of the
// current time, in seconds, in the order measured.
class ZkCEcuTbmTimeMeasurement {
public:
    ZkCEcuTbmTimeMeasurement();
    virtual ~ZkCEcuTbmTimeMeasurement() = default;

    // The start mark is one for the whole program, whatever the object.
    void startTmMeasurement();
    double endTmMeasurement();
    int storeSetBusGlobalTimeDuration(double d);
    int storeGetCurrrentTimeDuration(double d);
    int clearTmMeasurementsTables();
    int getSetGlobalTimeTblSz(uint32_t *count);
    int getGetCurrentTimeTblSz(uint32_t *count);
    int getSetGlobalTimeTMEntry(uint32_t index, double *out);
    int getGetCurrentTimeTMEntry(uint32_t index, double *out);
    uint64_t getNanoSecondsFromDouble(double seconds);

private:
    std::vector<double> setBusGlobalTimeDurations;
    std::vector<double> getCurrentTimeDurations;
};

struct ZkEcuRateCorrectionMeasurementValueBlockT {
    double startOffset = 0.0;        // after measurement 0 of the same time base: i * duration / n
    double globalTimeAtStart = 0.0;  // received global time when the running measurement started
    double localTimeAtStart = 0.0;   // virtual local time then; 0.0: idle
};

struct ZkEcuRateCorrectionMeasurementDataT {
    double startOffset;
    double globalTimeAtStart;
    double localTimeAtStart;
};

namespace ZkEcuTbmNRateCorrectionMeasurement {
// A value class with the block's layout; nothing in the system makes one.
class ZkEcuTbmCRateCorrectionMeasurement : public ZkEcuRateCorrectionMeasurementValueBlockT {
};
}  // namespace ZkEcuTbmNRateCorrectionMeasurement
