// The board's housekeeping devices: the battery-backed real-time clock with
// 16 bytes of RAM, the serial PROM with the operation-time counter and the
// 4096-byte non-volatile RAM, the pressure sensor and the acceleration sensor.
//
// Each feature a board may lack checks the board generation and the system
// logic firmware at set-up and ends the application with a numbered error of
// the board library when it is missing. None of these functions takes a lock:
// the clock and the PROM each have one index or address register shared by
// all accesses, so callers must not interleave.
#pragma once

#include <cstdint>

// ---- registers ----
enum : uint32_t {
    ZK7310_RTC_INDEX = 0x03800006u,
    ZK7310_RTC_DATA = 0x0380000Eu,
    ZK7310_PROM_CONTROL = 0x0380005Au,  // bit 15 busy, bit 14 write, bits 0-12 address
    ZK7310_PROM_DATA = 0x03800062u,
    ZK7310_PRESSURE_RAW = 0x03800012u,
    ZK7310_ACCEL_ACCESS = 0x03800110u,
    ZK7310_ACCEL_BUF_STATUS = 0x03800114u,
    ZK7310_ACCEL_BUF_DATA = 0x03800118u,
    ZK7310_ACCEL_CURRENT = 0x0380011Cu,

    ZK7310_PROM_BUSY = 0x8000u,
    ZK7310_PROM_WRITE = 0x4000u,
    ZK7310_PROM_OPTIME = 244u,       // operation-time counter, bytes 244-247, little-endian
    ZK7310_NVRAM_BASE = 0x1000u,     // PROM address of NVRAM offset 0
    ZK7310_NVRAM_SIZE = 4096u,
    ZK7310_RTC_RAM_SIZE = 16u,
    ZK7310_ACCEL_MAX_REG = 49u,
    ZK7310_ACCEL_BUFFER_SIZE = 512u,
    ZK7310_ACCEL_INIT_MARKER = 0x41CC5E17u,  // AccelSensorInitialized while set up
};

// Result codes.
enum : int {
    ZK7310_RTC_RAM_OFFSET = 2,      // offset above 15
    ZK7310_RTC_RAM_LENGTH = 3,      // offset + length beyond 16
    ZK7310_NVRAM_NOT_SUPPORTED = 1001,
    ZK7310_NVRAM_NOT_INITIALISED = 1002,
    ZK7310_NVRAM_RANGE = 1003,
    ZK7310_NVRAM_TIMEOUT = 1004,
    ZK7310_NVRAM_NULL_BUFFER = 1005,
    ZK7310_ACCEL_NOT_INITIALISED = 1,
    ZK7310_ACCEL_NO_SAMPLE = 2,
    ZK7310_ACCEL_TIMEOUT = 3,
    ZK7310_ACCEL_BAD_REGISTER = 4,
    ZK7310_ACCEL_HW_VERSION = 5,
    ZK7310_ACCEL_FW_VERSION = 6,
    ZK7310_ACCEL_BAD_MODE = 7,
    ZK7310_ACCEL_BAD_RANGE = 8,
    ZK7310_ACCEL_BAD_RATE = 9,
};

// The clock record: nine unsigned 16-bit fields in this order.
struct zk7310_rtc_record {
    uint16_t sec100;       // hundredths of a second 0-99
    uint16_t sec;          // 0-59
    uint16_t min;          // 0-59
    uint16_t hour;         // 0-23
    uint16_t date;         // 1-31
    uint16_t month;        // 1-12
    uint16_t year;         // two digits 0-99
    uint16_t day_of_week;  // 0-7
    uint16_t week;         // 0-53
};
static_assert(sizeof(zk7310_rtc_record) == 18);

extern "C" {
extern int32_t NvRamInitialised;
extern int32_t ZK7310PressureMeasInitialised;
extern uint32_t AccelSensorInitialized;
extern uint32_t AccelSensorReadMode;     // 0 single sample, 1 sample buffer
extern double AccelSensorConvRawToG;     // counts per g
}

// ---- real-time clock ----
void zk7310_read_rtc(zk7310_rtc_record *rec);
// Ends the application (error 1008) on a field out of range; returns 1.
int zk7310_rtc_write(const zk7310_rtc_record *rec);
int zk7310_rtc_ram_read(uint32_t offset, uint32_t length, void *buffer);
int zk7310_rtc_ram_write(uint32_t offset, uint32_t length, const void *buffer);

// ---- serial PROM and NVRAM ----
// 1 when the PROM stayed busy for the whole timeout (seconds), else 0.
int sys7310_keyprom_wait(double timeout);
// Waits up to 10 ms before and after the access; no error is returned.
void zk7310_keyprom_data_read(uint32_t address, uint8_t *out);
uint32_t zk7310_operation_time_read();  // 0 on the older generation
int zk7310_nvram_init();
int zk7310_nvram_read(uint32_t offset, uint32_t length, void *buffer);
int zk7310_nvram_write(uint32_t offset, uint32_t length, const void *buffer);

// ---- pressure ----
void zk7310_pressure_init();
int zk7310_pressure_read(double *pressure);  // 0, or 1 (not set up; *pressure = 0.0)

// ---- acceleration sensor ----
// range 0-2 (+-2, 4, 8 g), read mode 0 single sample / 1 sample buffer, data
// rate 0-7; ends the application on any error.
void zk7310_accel_sensor_init(uint32_t range, uint32_t mode, uint32_t rate);
int zk7310_accel_sensor_reg_write(uint32_t reg, uint32_t value);
int zk7310_accel_sensor_reg_read(uint32_t reg, uint32_t *value);
// Fills at most `capacity` entries of x, y, z (in g) and sets *count; the
// samples that do not fit stay in the sensor's buffer. 0, 1 (not set up) or
// 2 (no sample taken).
int zk7310_accel_sensor_xyz_axis_read(double *x, double *y, double *z, uint32_t capacity, uint32_t *count);
// Set-up steps.
int zk7310_accel_sensor_wait_for_ready();  // 0 or 3
int zk7310_accel_sensor_param_check(uint32_t range, uint32_t mode, uint32_t rate);
int zk7310_accel_sensor_exists_check();
int zk7310_accel_sensor_reset();
[[noreturn]] void zk7310_accel_sensor_handle_init_error(int code, uint32_t range, uint32_t mode, uint32_t rate);
// One 32-bit sample's axis (0 x, 1 y, 2 z) in g at the current range.
double zk7310_accel_sample_to_g(uint32_t sample, unsigned axis);

// Forget the module's state: a fresh board (memory_clear runs it).
void zk7310_rtc_forget();
