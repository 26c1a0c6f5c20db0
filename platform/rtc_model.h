// Models of the housekeeping devices behind the system logic device: the
// battery-backed real-time clock with its RAM, the serial PROM (operation-time
// counter and non-volatile RAM) and the acceleration sensor.
//
// Real-time clock: an index register and a data register (low byte). The
// clock has 256 byte registers; 0x20-0x28 hold the time in BCD (hundredths,
// seconds, minutes, hours, date, month, two-digit year, day of week, week),
// 80-95 are the 16 bytes of clock RAM, the rest are plain control bytes.
// The clock runs on the device clock. Reading register 0xF1 latches the
// running time into 0x20-0x28 (so the nine reads after it agree); writing
// 0xF1 sets the clock from what was written to 0x20-0x28. Day of week and
// week are kept as set.
//
// Serial PROM: a control register (bit 15 busy, bit 14 write, bits 0-12
// address) and a data register (low byte) over an 8 KB image. Writing the
// control register starts a read (bit 14 clear: the byte appears in the data
// register) or a write (bit 14 set: the byte last written to the data
// register is stored). Each access keeps the PROM busy for a configurable
// time on the device clock; a command written while busy is ignored and
// counted. Bytes 244-247 hold the operation-time counter (little-endian),
// 0x1000-0x1FFF the non-volatile RAM.
//
// Acceleration sensor: the access register (bit 31 ready, bit 30 read
// request, bit 29 write request, bits 16-21 device register, bits 8-15 data to
// write, bits 0-7 data read), the sample buffer status (bit 9 full, bits 0-8
// count; a write with bit 31 set empties it), the buffer data (one sample per
// read, oldest first) and the current sample (bit 31 set: none valid). The
// device has 50 registers; writing 0x40 to register 43 resets it, and the
// reset bit reads back set for a configurable number of reads (at most 10 on
// a healthy sensor). An access keeps the ready bit clear for a configurable
// time.
#pragma once

#include <cstdint>

namespace board {

enum : uint32_t {
    RTC_INDEX = 0x03800006u,      // 16-bit
    RTC_DATA = 0x0380000Eu,       // 16-bit, low byte used
    PROM_CONTROL = 0x0380005Au,   // 16-bit
    PROM_DATA = 0x03800062u,      // 16-bit, low byte used
    ACCEL_ACCESS = 0x03800110u,   // 32-bit
    ACCEL_BUF_STATUS = 0x03800114u,
    ACCEL_BUF_DATA = 0x03800118u,
    ACCEL_CURRENT = 0x0380011Cu,

    PROM_BUSY = 0x8000u,
    PROM_WRITE = 0x4000u,
    PROM_ADDR_MASK = 0x1FFFu,
    PROM_SIZE = 0x2000u,
    PROM_OPTIME = 244u,          // operation-time counter, 4 bytes little-endian
    PROM_NVRAM = 0x1000u,        // non-volatile RAM, 4096 bytes

    RTC_REG_TIME = 0x20u,        // 0x20-0x28
    RTC_REG_RAM = 80u,           // 80-95
    RTC_REG_LATCH = 0xF1u,

    ACCEL_READY = 0x80000000u,
    ACCEL_READ_REQ = 0x40000000u,
    ACCEL_WRITE_REQ = 0x20000000u,
    ACCEL_REGISTERS = 50u,
    ACCEL_REG_RANGE = 14u,
    ACCEL_REG_RATE = 42u,
    ACCEL_REG_RESET = 43u,
    ACCEL_RESET_BIT = 0x40u,
    ACCEL_BUFFER_SIZE = 512u,
    ACCEL_NO_SAMPLE = 0x80000000u,
};

// Registers the three devices and resets them: clock at 2024-01-01 00:00:00.00
// (day of week 1, week 1), RAM and control bytes 0; PROM image 0xFF with the
// operation-time counter 0 and the NVRAM 0, busy times 20 us (read) and
// 200 us (write); sensor present, registers 0, access time 20 us, reset
// clearing after 3 reads, empty buffer, no current sample.
void rtc_model_install();
void rtc_model_remove();

// ---- real-time clock ----
struct rtc_model_time {
    unsigned sec100, sec, min, hour, date, month, year, day_of_week, week;
};
void rtc_model_set_time(const rtc_model_time &t);
rtc_model_time rtc_model_get_time();  // the running clock now
uint8_t rtc_model_reg(unsigned index);  // raw byte, as last stored
unsigned rtc_model_write_count(unsigned index);

// ---- serial PROM ----
uint8_t *rtc_model_prom();  // the 8 KB image
void rtc_model_set_operation_time(uint32_t value);
void rtc_model_set_prom_busy_ticks(uint64_t read_ticks, uint64_t write_ticks);
void rtc_model_set_prom_stuck(bool stuck);  // busy for ever
unsigned rtc_model_prom_ignored();          // commands written while busy
unsigned rtc_model_prom_reads();            // read accesses started
unsigned rtc_model_prom_writes();           // write accesses started

// ---- acceleration sensor ----
void rtc_model_accel_set_present(bool present);  // absent: never ready
void rtc_model_accel_set_access_ticks(uint64_t ticks);
void rtc_model_accel_set_reset_reads(unsigned reads);  // reads of register 43 that still show the reset bit
uint8_t rtc_model_accel_reg(unsigned reg);
void rtc_model_accel_set_reg(unsigned reg, uint8_t value);
// Samples: three signed 10-bit fields (x bits 20-29, y 10-19, z 0-9).
constexpr uint32_t rtc_model_accel_sample(int x, int y, int z)
{
    return (uint32_t(x) & 0x3FFu) << 20 | (uint32_t(y) & 0x3FFu) << 10 | (uint32_t(z) & 0x3FFu);
}
void rtc_model_accel_push(uint32_t sample);  // into the buffer (dropped once 512 are held)
unsigned rtc_model_accel_buffered();
void rtc_model_accel_set_current(uint32_t sample);  // ACCEL_NO_SAMPLE: none valid
unsigned rtc_model_accel_buffer_resets();

}  // namespace board
