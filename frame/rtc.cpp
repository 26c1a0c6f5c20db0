/*
 * Reaches each device through memory-mapped registers, mostly by writing an index or address and
 * then moving the data. The NVRAM, pressure and acceleration set-up functions check the hardware
 * generation and firmware first and record success in a global; the matching access functions
 * refuse with a code until that global is set. PROM and sensor accesses are paced by a busy or
 * ready bit polled with a time limit, while clock registers are accessed without waiting. A hook
 * registered during static initialisation puts the globals back to their start values when the
 * board memory is cleared.
 */
#include "frame/rtc.h"

#include <algorithm>

#include "frame/cfg.h"
#include "frame/timebase.h"
#include "host/msg.h"
#include "platform/cpu.h"
#include "platform/exit.h"
#include "platform/io.h"
#include "platform/memory.h"
#include "platform/rtc_model.h"

// The device models must agree with the registers used here.
static_assert(uint32_t(ZK7310_RTC_INDEX) == uint32_t(board::RTC_INDEX));
static_assert(uint32_t(ZK7310_RTC_DATA) == uint32_t(board::RTC_DATA));
static_assert(uint32_t(ZK7310_PROM_CONTROL) == uint32_t(board::PROM_CONTROL));
static_assert(uint32_t(ZK7310_PROM_DATA) == uint32_t(board::PROM_DATA));
static_assert(uint32_t(ZK7310_ACCEL_ACCESS) == uint32_t(board::ACCEL_ACCESS));
static_assert(uint32_t(ZK7310_ACCEL_CURRENT) == uint32_t(board::ACCEL_CURRENT));

extern "C" {
// Set to 1 by zk7310_nvram_init only after its checks pass; nvram_check refuses access while it is
// 0.
int32_t NvRamInitialised;
int32_t ZK7310PressureMeasInitialised;
// Holds ZK7310_ACCEL_INIT_MARKER while set up, not 1: any other value, even a non-zero one, counts
// as not set up.
uint32_t AccelSensorInitialized;
uint32_t AccelSensorReadMode;
// 16384 for range 0, 8192 for range 1 and 4096 for range 2, in counts of the left-aligned 16-bit
// value.
double AccelSensorConvRawToG = 16384.0;
}

namespace {

constexpr double PROM_TIMEOUT = 0.01;  // 10 ms
// 50 polls have 49 gaps between them, which is why the wait multiplies the interval by one less
// than this.
constexpr unsigned ACCEL_READY_POLLS = 50;
constexpr double ACCEL_POLL_INTERVAL = 50e-6;
constexpr uint32_t ACCEL_READY = 0x80000000u;
constexpr uint32_t ACCEL_READ_REQ = 0x40000000u;
constexpr uint32_t ACCEL_WRITE_REQ = 0x20000000u;
constexpr uint32_t ACCEL_KEEP = 0x800000FFu;  // ready and data-read bits are kept when a request is written
// The same bit as ACCEL_READY but read from a sample word, where a set bit means there is nothing
// to take.
constexpr uint32_t ACCEL_NO_SAMPLE = 0x80000000u;
// A separate flag is needed because the nine count bits end at 511 and cannot express a full
// buffer of 512.
constexpr uint32_t ACCEL_BUF_FULL = 0x200u;
constexpr uint32_t ACCEL_BUF_COUNT = 0x1FFu;
// Output data periods of the rate codes 0-7, in seconds.
constexpr double accel_period[8] = {0.00125, 0.0025, 0.005, 0.01, 0.02, 0.08, 0.16, 0.64};

// NVRAM generation test, made on the first access and remembered: 0 not yet, 1 newer, 2 older.
int nvram_generation;

zk7310_cfg *cfg() { return zk7310_cfg_section; }
uint32_t hw_version() { return cfg()->__cfg_version; }
uint32_t hw_revision() { return cfg()->__cfg_revision; }
uint32_t pld_major() { return cfg()->__cfg_system_pld_fw_version.major; }
uint32_t pld_minor() { return cfg()->__cfg_system_pld_fw_version.minor; }
// Compares major first and minor only on a tie: against 1.3, version 2.0 passes and 1.2 fails.
bool pld_at_least(uint32_t major, uint32_t minor)
{
    return pld_major() > major || (pld_major() == major && pld_minor() >= minor);
}

// Ends the application when the System PLD is older than 1.3.
void require_pld_1_3(int number, const char *feature)
{
    if (pld_at_least(1, 3))
        return;
    msg_error_printf(MSG_SM_HBLIB, number,
                     "Please update your firmware, System PLD version 1.3 or higher required to support the %s "
                     "feature!",
                     feature);
    board::board_exit(1);
}

// The battery-backed RAM range [offset, offset + length) lies in the clock's RAM.
int rtc_ram_check(uint32_t offset, uint32_t length)
{
    // Must come before the length test, whose subtraction would wrap for an offset above 16. With
    // offset 10, length 6 passes and 7 is refused; length 0 passes for each valid offset.
    if (offset > 15)
        return ZK7310_RTC_RAM_OFFSET;
    if (length > ZK7310_RTC_RAM_SIZE - offset)
        return ZK7310_RTC_RAM_LENGTH;
    return 0;
}

// One sample's three axes in g.
void sample_to_xyz(uint32_t sample, double *x, double *y, double *z)
{
    *x = zk7310_accel_sample_to_g(sample, 0);
    *y = zk7310_accel_sample_to_g(sample, 1);
    *z = zk7310_accel_sample_to_g(sample, 2);
}

// ---- clock registers ----
void rtc_reg_write(unsigned index, unsigned value)
{
    // The index write selects what the data register stands for, so the two accesses form a pair.
    // Another clock access between them would send the value to the wrong register.
    io_write16(ZK7310_RTC_INDEX, uint16_t(index));
    io_write16(ZK7310_RTC_DATA, uint16_t(value & 0xFFu));
}

uint8_t rtc_reg_read(unsigned index)
{
    io_write16(ZK7310_RTC_INDEX, uint16_t(index));
    return uint8_t(io_read16(ZK7310_RTC_DATA));
}

// One decimal digit per nibble: 0x59 gives 5 * 10 + 9 = 59. The nibbles are not checked to be
// decimal digits.
uint16_t from_bcd(uint8_t b) { return uint16_t((b >> 4) * 10 + (b & 0xFu)); }
// The reverse: 59 gives 5 << 4 | 9 = 0x59. Only the last two decimal digits survive, so callers
// must keep values within 0-99.
uint8_t to_bcd(unsigned v) { return uint8_t((v / 10 % 10) << 4 | v % 10); }

// The record's fields in register order 0x20-0x28.
uint16_t zk7310_rtc_record::*const rtc_fields[9] = {
    &zk7310_rtc_record::sec100, &zk7310_rtc_record::sec,  &zk7310_rtc_record::min,
    &zk7310_rtc_record::hour,   &zk7310_rtc_record::date, &zk7310_rtc_record::month,
    &zk7310_rtc_record::year,   &zk7310_rtc_record::day_of_week, &zk7310_rtc_record::week,
};

// The fields are unsigned, so only date and month need a lower bound. The date is tested against
// 31 whatever the month; matching date to month is left to the caller.
bool rtc_record_valid(const zk7310_rtc_record &r)
{
    return r.sec100 <= 99 && r.sec <= 59 && r.min <= 59 && r.hour <= 23 && r.date >= 1 && r.date <= 31 &&
           r.month >= 1 && r.month <= 12 && r.year <= 99 && r.week <= 53 && r.day_of_week <= 7;
}

// ---- PROM ----
uint16_t prom_control() { return io_read16(ZK7310_PROM_CONTROL); }

// NVRAM access checks in the order of their codes' precedence.
int nvram_check(uint32_t offset, uint32_t length, const void *buffer)
{
    // The board generation is asked for once and kept until zk7310_rtc_forget clears it.
    if (!nvram_generation)
        nvram_generation = zk7310_is_new_generation() ? 1 : 2;
    if (nvram_generation == 2)
        return ZK7310_NVRAM_NOT_SUPPORTED;
    if (!NvRamInitialised)
        return ZK7310_NVRAM_NOT_INITIALISED;
    if (!buffer)
        return ZK7310_NVRAM_NULL_BUFFER;
    // Offset and length are each bounded before they are added, so the sum stays below 8192 and
    // cannot wrap. Offset 4095 with length 1 passes; offset 4096 is refused even with length 0.
    if (offset >= ZK7310_NVRAM_SIZE || length > ZK7310_NVRAM_SIZE || offset + length > ZK7310_NVRAM_SIZE)
        return ZK7310_NVRAM_RANGE;
    return 0;
}

// ---- time base waits ----
void busy_wait(double seconds)
{
    // The deadline is fixed once, before polling, so slow polls do not add up to a longer wait.
    const uint64_t end = board::device_clock_after(seconds);
    while (!board::device_clock_passed(end))
        board::cpu_poll();
}

bool accel_set_up() { return AccelSensorInitialized == ZK7310_ACCEL_INIT_MARKER; }

}  // namespace

// ---- real-time clock ----

void zk7310_read_rtc(zk7310_rtc_record *rec)
{
    // The same three control writes also end zk7310_rtc_write.
    rtc_reg_write(0, 0);
    rtc_reg_write(1, 0);
    rtc_reg_write(2, 0);
    (void)rtc_reg_read(0xF1);  // latches the running time
    // The fields come from the time latched just above, so a carry from seconds to minutes cannot
    // fall between two reads.
    for (unsigned i = 0; i < 9; i++)
        rec->*rtc_fields[i] = from_bcd(rtc_reg_read(0x20 + i));
}

int zk7310_rtc_write(const zk7310_rtc_record *rec)
{
    const zk7310_rtc_record &r = *rec;
    // Checked before any register is written, so a refused record leaves the clock as it was.
    if (!rtc_record_valid(r)) {
        msg_error_printf(MSG_SM_HBLIB, 1008,
                         "The entered real time clock format is invalid! The correct format is: Hundredth seconds "
                         "0-99, seconds 0-59, minutes 0-59, hours 0-23, date 1-31, month 1-12, year 0-99, week 0-53, "
                         "day of week 0-7.");
        msg_info_printf(MSG_SM_GENERIC, 0, "%d.%d.%d %d:%d:%d Week = %d | DayOfWeek = %d | Sec100 = %d", r.month,
                        r.date, r.year, r.hour, r.min, r.sec, r.week, r.day_of_week, r.sec100);
        board::board_exit(1);
    }
    // All nine values are converted up front, which leaves only register writes between the
    // opening and closing control writes.
    uint8_t bcd[9];
    for (unsigned i = 0; i < 9; i++)
        bcd[i] = to_bcd(r.*rtc_fields[i]);
    // The order of the control writes around the nine time registers is part of the device
    // protocol: keep it as it stands. Register 0xF1 is written here, whereas reading it latches
    // the time.
    rtc_reg_write(2, 0x10);
    rtc_reg_write(2, 0);
    for (unsigned i = 0; i < 9; i++)
        rtc_reg_write(0x20 + i, bcd[i]);
    rtc_reg_write(0xF1, 0);
    rtc_reg_write(0x10, 0xD2);
    rtc_reg_write(0, 0);
    rtc_reg_write(1, 0);
    rtc_reg_write(2, 0);
    // Success is 1 here, unlike the RAM functions below, where it is 0.
    return 1;
}

// The 16 bytes are clock registers 80 to 95, so offset 15 reads register 95. With length 0 neither
// the device nor the buffer is touched.
int zk7310_rtc_ram_read(uint32_t offset, uint32_t length, void *buffer)
{
    if (int rc = rtc_ram_check(offset, length))
        return rc;
    auto *out = static_cast<uint8_t *>(buffer);
    for (uint32_t k = 0; k < length; k++)
        out[k] = rtc_reg_read(80 + offset + k);
    return 0;
}

// Uses the same index and data registers as the time itself, so it must not interleave with a
// clock read or write.
int zk7310_rtc_ram_write(uint32_t offset, uint32_t length, const void *buffer)
{
    if (int rc = rtc_ram_check(offset, length))
        return rc;
    auto *in = static_cast<const uint8_t *>(buffer);
    for (uint32_t k = 0; k < length; k++)
        rtc_reg_write(80 + offset + k, in[k]);
    return 0;
}

// ---- serial PROM ----

int sys7310_keyprom_wait(double timeout)
{
    // The result is inverted for the callers: poll_until succeeding, with the busy bit clear,
    // becomes 0, so a non-zero result means timeout.
    return board::poll_until(timeout, [] { return !(prom_control() & ZK7310_PROM_BUSY); }, board::cpu_poll) ? 0 : 1;
}

void zk7310_keyprom_data_read(uint32_t address, uint8_t *out)
{
    // Both wait results are dropped, so a caller cannot tell a timed-out read from a good one.
    sys7310_keyprom_wait(PROM_TIMEOUT);
    // The mask keeps the address out of the write and busy bits, so this can only request a read.
    io_write16(ZK7310_PROM_CONTROL, uint16_t(address & 0x1FFFu));
    sys7310_keyprom_wait(PROM_TIMEOUT);
    *out = uint8_t(io_read16(ZK7310_PROM_DATA));
}

// Assembles the counter lowest byte first: bytes 0x10, 0x02, 0, 0 give 0x210 = 528. A result of 0
// can mean an older board or a counter that stands at 0.
uint32_t zk7310_operation_time_read()
{
    if (!zk7310_is_new_generation())
        return 0;
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; i++) {
        uint8_t b;
        zk7310_keyprom_data_read(ZK7310_PROM_OPTIME + i, &b);
        value |= uint32_t(b) << (8 * i);
    }
    return value;
}

int zk7310_nvram_init()
{
    // A repeated call skips the checks; the flag is only set once they have passed.
    if (NvRamInitialised)
        return 0;
    if (!zk7310_is_new_generation()) {
        msg_error_printf(MSG_SM_HBLIB, 1001, "The hardware version %d.%d does not support the non-volatile RAM feature!",
                         int(hw_version()), int(hw_revision()));
        board::board_exit(1);
    }
    require_pld_1_3(1007, "non-volatile RAM");
    NvRamInitialised = 1;
    return 0;
}

int zk7310_nvram_read(uint32_t offset, uint32_t length, void *buffer)
{
    if (int rc = nvram_check(offset, length, buffer))
        return rc;
    auto *out = static_cast<uint8_t *>(buffer);
    // An earlier access may still be running, and the address register must not be written while
    // the PROM is busy.
    if (sys7310_keyprom_wait(PROM_TIMEOUT))
        return ZK7310_NVRAM_TIMEOUT;
    for (uint32_t k = 0; k < length; k++) {
        // Offset 5 gives address 0x1005. The highest, 0x1FFF, still leaves the write bit clear, so
        // this starts a read.
        io_write16(ZK7310_PROM_CONTROL, uint16_t(ZK7310_NVRAM_BASE + offset + k));
        // A timeout here leaves the first k bytes of the buffer filled and the rest untouched.
        if (sys7310_keyprom_wait(PROM_TIMEOUT))
            return ZK7310_NVRAM_TIMEOUT;
        out[k] = uint8_t(io_read16(ZK7310_PROM_DATA));
    }
    return 0;
}

int zk7310_nvram_write(uint32_t offset, uint32_t length, const void *buffer)
{
    if (int rc = nvram_check(offset, length, buffer))
        return rc;
    auto *in = static_cast<const uint8_t *>(buffer);
    for (uint32_t k = 0; k < length; k++) {
        // Waits for the previous byte to finish; on a timeout the bytes already sent stay written.
        if (sys7310_keyprom_wait(PROM_TIMEOUT))
            return ZK7310_NVRAM_TIMEOUT;
        // The data must be in place before the control write below, which carries the write bit
        // and starts the access. Offset 5 gives control word 0x5005.
        io_write16(ZK7310_PROM_DATA, in[k]);
        io_write16(ZK7310_PROM_CONTROL, uint16_t((ZK7310_NVRAM_BASE + offset + k) | ZK7310_PROM_WRITE));
    }
    // The loop waits only before each byte, so the last one needs its own wait before success is
    // reported.
    if (sys7310_keyprom_wait(PROM_TIMEOUT))
        return ZK7310_NVRAM_TIMEOUT;
    return 0;
}

// ---- pressure ----

void zk7310_pressure_init()
{
    if (ZK7310PressureMeasInitialised)
        return;
    uint32_t v = hw_version(), r = hw_revision();
    // Any revision of version 2 or later passes; within version 1 the revision must be 23 or more.
    if (!(v > 1 || (v == 1 && r >= 23))) {
        msg_error_printf(MSG_SM_HBLIB, 1015,
                         "The ZK7310 hardware version %d.%d does not support the pressure measurement feature! At "
                         "least the hardware version 1.23 is required.",
                         int(v), int(r));
        board::board_exit(1);
    }
    require_pld_1_3(1016, "pressure measurement");
    ZK7310PressureMeasInitialised = 1;
}

// Scales the raw reading linearly: raw 1000 gives about 63.54 + 50 = 113.54. No wait is needed
// before the register is read.
int zk7310_pressure_read(double *pressure)
{
    if (!ZK7310PressureMeasInitialised) {
        *pressure = 0.0;
        return 1;
    }
    *pressure = io_read16(ZK7310_PRESSURE_RAW) * 0.0635386119257087 + 50.0;
    return 0;
}

// ---- acceleration sensor ----

// The 50 polls 50 us apart as a bound of board time from the first to the
// last: a poll that interrupt work held back past it (a busy host) grants
// the sensor no more time, and an access ready before it counts however
// late it is seen. The interval after the last poll is waited as before.
int zk7310_accel_sensor_wait_for_ready()
{
    if (board::poll_until(
            (ACCEL_READY_POLLS - 1) * ACCEL_POLL_INTERVAL,
            [] { return (io_read32(ZK7310_ACCEL_ACCESS) & ACCEL_READY) != 0; }, [] { busy_wait(ACCEL_POLL_INTERVAL); }))
        return 0;
    // Brings a failing call from the 2.45 ms polling bound to the full 50 intervals, 2.5 ms.
    busy_wait(ACCEL_POLL_INTERVAL);
    return ZK7310_ACCEL_TIMEOUT;
}

namespace {

// Hands one register request to the sensor once it is ready, keeping the
// access word's other bits; 0 or the sensor's error code.
int accel_request(uint32_t reg, uint32_t request)
{
    // Set-up and register number are checked before the device is touched, so these two errors
    // cost no wait.
    if (!accel_set_up())
        return ZK7310_ACCEL_NOT_INITIALISED;
    if (reg > ZK7310_ACCEL_MAX_REG)
        return ZK7310_ACCEL_BAD_REGISTER;
    if (zk7310_accel_sensor_wait_for_ready())
        return ZK7310_ACCEL_TIMEOUT;
    uint32_t old = io_read32(ZK7310_ACCEL_ACCESS);
    // Register number from bit 16, value in bits 8-15, request bit on top: writing 0x40 to
    // register 43 gives 0x202B4000 before the kept bits are ORed in. The mask drops the register,
    // value and request bits of the previous access.
    io_write32(ZK7310_ACCEL_ACCESS, reg << 16 | request | (old & ACCEL_KEEP));
    return 0;
}

}  // namespace

// Only the low eight bits of the value are sent. The second wait makes success mean that the
// access has completed, not merely that it was posted.
int zk7310_accel_sensor_reg_write(uint32_t reg, uint32_t value)
{
    if (int rc = accel_request(reg, ACCEL_WRITE_REQ | (value & 0xFFu) << 8))
        return rc;
    return zk7310_accel_sensor_wait_for_ready();
}

// The result is zeroed first, so after an error the caller finds 0 and not a stale value. The low
// byte is taken only once the sensor reports ready again.
int zk7310_accel_sensor_reg_read(uint32_t reg, uint32_t *value)
{
    *value = 0;
    if (int rc = accel_request(reg, ACCEL_READ_REQ))
        return rc;
    if (zk7310_accel_sensor_wait_for_ready())
        return ZK7310_ACCEL_TIMEOUT;
    *value = io_read32(ZK7310_ACCEL_ACCESS) & 0xFFu;
    return 0;
}

// Decides from the configuration section alone, without touching the sensor. Hardware is tested
// before firmware, so a board lacking both reports the hardware code.
int zk7310_accel_sensor_exists_check()
{
    uint32_t v = hw_version(), r = hw_revision();
    if (v == 0 || (v == 1 && r < 23))
        return ZK7310_ACCEL_HW_VERSION;
    if (pld_major() == 0 || (pld_major() == 1 && pld_minor() < 4))
        return ZK7310_ACCEL_FW_VERSION;
    return 0;
}

// With several bad arguments the first failing test names the error: mode, then range, then rate.
// The rate bound also protects the index into accel_period during set-up.
int zk7310_accel_sensor_param_check(uint32_t range, uint32_t mode, uint32_t rate)
{
    if (mode > 1)
        return ZK7310_ACCEL_BAD_MODE;
    if (range > 2)
        return ZK7310_ACCEL_BAD_RANGE;
    if (rate > 7)
        return ZK7310_ACCEL_BAD_RATE;
    return 0;
}

// Sets bit 0x40 of register 43 and reads it back up to ten times until the sensor clears it. It
// goes through the register functions, so the set-up marker must already be in place.
int zk7310_accel_sensor_reset()
{
    if (int rc = zk7310_accel_sensor_reg_write(43, 0x40))
        return rc;
    for (int i = 0; i < 10; i++) {
        uint32_t v;
        if (int rc = zk7310_accel_sensor_reg_read(43, &v))
            return rc;
        if (!(v & 0x40u))
            return 0;
    }
    return ZK7310_ACCEL_TIMEOUT;
}

// Turns a result code into a message whose number is also the exit code of the application. The
// last three arguments serve only the messages about bad parameters.
void zk7310_accel_sensor_handle_init_error(int code, uint32_t range, uint32_t mode, uint32_t rate)
{
    int number;
    switch (code) {
    case ZK7310_ACCEL_NOT_INITIALISED:
        number = 1013;
        msg_error_printf(MSG_SM_HBLIB, number,
                         "The acceleration sensor has not been initialized. Please call the initialization function "
                         "first.");
        break;
    case ZK7310_ACCEL_TIMEOUT:
        number = 1012;
        msg_error_printf(MSG_SM_HBLIB, number,
                         "A timeout occurred when waiting for completion of an access to the acceleration sensor.");
        break;
    case ZK7310_ACCEL_BAD_REGISTER:
        number = 1014;
        msg_error_printf(MSG_SM_HBLIB, number,
                         "The specified acceleration sensor device register address is invalid. Valid addresses: "
                         "0x00 .. 0x%02X.",
                         unsigned(ZK7310_ACCEL_MAX_REG));
        break;
    case ZK7310_ACCEL_HW_VERSION:
        number = 1020;
        msg_error_printf(MSG_SM_HBLIB, number,
                         "The ZK7310 hardware version %d.%d does not support the acceleration measurement feature! At "
                         "least hardware version %d.%d is required.",
                         int(hw_version()), int(hw_revision()), 1, 23);
        break;
    case ZK7310_ACCEL_FW_VERSION:
        number = 1021;
        msg_error_printf(MSG_SM_HBLIB, number,
                         "Please update your firmware, System PLD version %d.%d or higher required to support the "
                         "acceleration measurement feature!",
                         1, 4);
        break;
    case ZK7310_ACCEL_BAD_MODE:
        number = 1009;
        msg_error_printf(MSG_SM_HBLIB, number,
                         "The specified acceleration sensor read mode %d is invalid. Valid modes: 0 .. %d.", int(mode), 1);
        break;
    case ZK7310_ACCEL_BAD_RANGE:
        number = 1010;
        msg_error_printf(MSG_SM_HBLIB, number,
                         "The specified acceleration sensor measurement range %d is invalid. Valid ranges: 0 .. %d.",
                         int(range), 2);
        break;
    case ZK7310_ACCEL_BAD_RATE:
        number = 1011;
        msg_error_printf(MSG_SM_HBLIB, number,
                         "The specified acceleration sensor output data rate %d is invalid. Valid rates: 0 .. %d.",
                         int(rate), 7);
        break;
    // Also reached by codes that set-up does not produce, such as ZK7310_ACCEL_NO_SAMPLE.
    default:
        number = 1022;
        msg_error_printf(MSG_SM_HBLIB, number,
                         "Acceleration sensor measurement feature: Unknown error occurred (code specified: %d).", code);
        break;
    }
    board::board_exit(number);
}

// Each step runs only while code is still 0, so the first failure skips the rest and reaches the
// error handler with its own code.
void zk7310_accel_sensor_init(uint32_t range, uint32_t mode, uint32_t rate)
{
    int code = zk7310_accel_sensor_exists_check();
    if (!code)
        code = zk7310_accel_sensor_param_check(range, mode, rate);
    if (!code) {
        AccelSensorInitialized = ZK7310_ACCEL_INIT_MARKER;  // the device access below needs it
        code = zk7310_accel_sensor_reset();
        if (!code)
            code = zk7310_accel_sensor_reg_write(14, range);
        if (!code) {
            // Each range step doubles the span and halves the counts per g: range 2 gives 16384 /
            // 4 = 4096.
            AccelSensorConvRawToG = 16384.0 / double(1u << range);
            // The rate sits from bit 3 upwards with bit 0 set: rate 3 gives 25.
            code = zk7310_accel_sensor_reg_write(42, rate * 8 + 1);
        }
        // Two periods plus 2 ms, spent polling: 4.5 ms at rate 0 but 1.282 s at rate 7.
        if (!code) {
            // let the sensor settle on the new rate
            busy_wait(2 * accel_period[rate] + 0.002);
            io_write32(ZK7310_ACCEL_BUF_STATUS, 0xC0000000u);
            AccelSensorReadMode = mode;
        }
    }
    if (code) {
        // Cleared before the error exit, so a failed set-up never leaves the sensor marked as
        // usable.
        AccelSensorInitialized = 0;
        zk7310_accel_sensor_handle_init_error(code, range, mode, rate);
    }
}

double zk7310_accel_sample_to_g(uint32_t sample, unsigned axis)
{
    // x is in bits 20-29, y in 10-19 and z in 0-9; an axis above 1 selects z.
    unsigned shift = axis == 0 ? 20 : axis == 1 ? 10 : 0;
    uint32_t field = (sample >> shift) & 0x3FFu;
    // the field in the upper ten bits of a signed 16-bit value
    auto v = int16_t(uint16_t(field << 6));
    // The shift by 6 puts the field's sign bit at bit 15. At range 0, field 0x100 becomes 16384
    // and gives 1.0 g, and 0x300 becomes -16384 and gives -1.0 g.
    return v / AccelSensorConvRawToG;
}

// Each of the three arrays needs room for capacity entries. The count is zeroed first, so it is
// valid on the error returns too.
int zk7310_accel_sensor_xyz_axis_read(double *x, double *y, double *z, uint32_t capacity, uint32_t *count)
{
    *count = 0;
    if (!accel_set_up())
        return ZK7310_ACCEL_NOT_INITIALISED;
    uint32_t n = 0;
    if (AccelSensorReadMode == 1) {
        uint32_t status = io_read32(ZK7310_ACCEL_BUF_STATUS);
        // The full flag overrides the count bits: status 0x200 means 512 samples, status 5 means
        // 5.
        uint32_t held = (status & ACCEL_BUF_FULL) ? ZK7310_ACCEL_BUFFER_SIZE : status & ACCEL_BUF_COUNT;
        // what does not fit stays in the sensor's buffer for the next call
        n = std::min({held, uint32_t(ZK7310_ACCEL_BUFFER_SIZE), capacity});
        // Reads the data register exactly n times, since each read takes one sample out of the
        // buffer.
        for (uint32_t i = 0; i < n; i++) {
            uint32_t s = io_read32(ZK7310_ACCEL_BUF_DATA);
            sample_to_xyz(s, &x[i], &y[i], &z[i]);
        }
    } else if (capacity > 0) {
        uint32_t s = io_read32(ZK7310_ACCEL_CURRENT);
        // A word without a new sample is not converted; n stays 0 and the arrays keep their
        // contents.
        if (!(s & ACCEL_NO_SAMPLE)) {
            sample_to_xyz(s, &x[0], &y[0], &z[0]);
            n = 1;
        }
    }
    *count = n;
    // A capacity of 0 also ends here as "no sample", in both read modes.
    return n ? 0 : ZK7310_ACCEL_NO_SAMPLE;
}

// Resets only the software state and writes no device register. The features must be set up again
// afterwards, and the generation is tested afresh on the next NVRAM access.
void zk7310_rtc_forget()
{
    NvRamInitialised = 0;
    ZK7310PressureMeasInitialised = 0;
    AccelSensorInitialized = 0;
    AccelSensorReadMode = 0;
    AccelSensorConvRawToG = 16384.0;
    nvram_generation = 0;
}

namespace {
// The constant exists only so that its initialiser runs at start-up and registers the hook; its
// value is not used.
[[maybe_unused]] const bool forget_registered = [] {
    board::memory_clear_hook(zk7310_rtc_forget);
    return true;
}();
}  // namespace
