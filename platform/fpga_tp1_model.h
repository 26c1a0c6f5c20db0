// Model of the FPGA type-1 module: the framework's 16-bit register file
// (identification, temperature, interrupt registers, piggy-back control,
// autoboot, configuration port and status) and the user areas of the running
// FPGA application, plus the piggy-back flash behind its four interface
// registers: one Intel-style device (single layout) or two areas at 0 and
// 0x2000000 (double layout, Intel- or AMD-style commands).
//
// Registers keep what is written; the test sets what the hardware would
// report. Every write is logged (offset, value) so tests can check order.
#pragma once

#include <cstdint>
#include <vector>

namespace board {

enum : uint32_t {
    FPGA_TP1_WINDOW = 0x200000,
    FPGA_TP1_REG_APPL_NAME = 0x000,
    FPGA_TP1_REG_APPL_ID_HIGH = 0x700,
    FPGA_TP1_REG_APPL_ID_LOW = 0x710,
    FPGA_TP1_REG_FW_ID = 0x800,
    FPGA_TP1_REG_TEMPERATURE = 0xA00,
    FPGA_TP1_REG_INT_MASTER = 0xC00,
    FPGA_TP1_REG_INT_ENABLE = 0xC10,
    FPGA_TP1_REG_SUBINT_FLAGS = 0xC20,
    FPGA_TP1_REG_SUBINT_ACK = 0xC30,
    FPGA_TP1_REG_PRODUCT_ID = 0x1FFC80,
    FPGA_TP1_REG_BOARD_REV = 0x1FFC88,
    FPGA_TP1_REG_TEST_STATUS = 0x1FFCF8,
    FPGA_TP1_REG_PB_CTRL = 0x1FFD80,
    FPGA_TP1_REG_FLASH_DATA = 0x1FFE40,
    FPGA_TP1_REG_FLASH_ADDR_LOW = 0x1FFE50,
    FPGA_TP1_REG_FLASH_ADDR_HIGH = 0x1FFE58,
    FPGA_TP1_REG_FLASH_CTRL = 0x1FFE60,
    FPGA_TP1_REG_AUTOBOOT_VALUE = 0x1FFE80,
    FPGA_TP1_REG_AUTOBOOT_CMD = 0x1FFE88,
    FPGA_TP1_REG_AUTOBOOT_START = 0x1FFE90,
    FPGA_TP1_REG_AUTOBOOT_STATUS = 0x1FFE98,
    FPGA_TP1_REG_AUTOBOOT_UNLOCK = 0x1FFEA0,
    FPGA_TP1_REG_PB_ID = 0x1FFEA8,
    FPGA_TP1_REG_PB_REV = 0x1FFEB0,
    FPGA_TP1_REG_CONFIG_CTRL = 0x1FFEC0,
    FPGA_TP1_REG_SELMAP_STATUS = 0x1FFEC8,
    FPGA_TP1_REG_CONFIG_DATA = 0x1FFED0,
    FPGA_TP1_FLASH_AREA1 = 0x2000000,
    FPGA_TP1_FLASH_BLOCK = 0x20000,
};

enum : uint16_t {
    FPGA_TP1_PRODUCT_SINGLE = 0x2867,  // single flash, no temperature sensor
    FPGA_TP1_PRODUCT_DOUBLE = 0x2869,  // double flash, temperature sensor
    FPGA_TP1_PB_NOT_POWERED = 0x26,
};

enum class fpga_flash_kind { intel, amd };

struct fpga_tp1_model;

fpga_tp1_model *fpga_tp1_model_install(uint32_t module_address);
void fpga_tp1_model_remove_all();

// ---- what the framework reports ----
// An application is running: name (up to 256 characters), 56-bit id, the
// framework id (family, revision, sub-revision) and a piggy-back that matches it.
void fpga_tp1_model_set_application(fpga_tp1_model *m, const char *name, uint64_t id);
void fpga_tp1_model_set_ids(fpga_tp1_model *m, uint32_t family, uint32_t revision, uint32_t sub,
                            uint32_t pb_family, uint32_t pb_revision);
void fpga_tp1_model_set_product(fpga_tp1_model *m, uint16_t product_id);
void fpga_tp1_model_set_temperature(fpga_tp1_model *m, double celsius);
// selmap_status bits at start-up: no application (0x2), CRC error (0x1); the
// running bit 0x4 shows after `running_after` status reads (never: ~0u).
void fpga_tp1_model_set_startup(fpga_tp1_model *m, bool loaded, bool crc_error, unsigned running_after);
void fpga_tp1_model_set_test_error(fpga_tp1_model *m, bool on);
// pb_ctrl reads 0x26 until the power-up sequence 1,3,1,3,2 is written (or for
// ever when `repairable` is false).
void fpga_tp1_model_set_pb_unpowered(fpga_tp1_model *m, bool repairable);
// Autoboot status: busy for `busy_reads` reads after each start (stuck: always busy).
void fpga_tp1_model_set_autoboot(fpga_tp1_model *m, unsigned busy_reads, bool stuck);
// An autoboot also keeps the status busy for this long on the board's clock
// (the module loads its FPGA from its flash; 0: no time).
void fpga_tp1_model_set_autoboot_time(fpga_tp1_model *m, double seconds);
// Configuration through the data port: ready (0x2A) `ready_reads` status reads
// after the reset pulse; configuration mode (0x10) once two words arrived and
// `mode_delay` seconds passed since the pulse (never: negative); done (0x4)
// after the data unless `fails`.
void fpga_tp1_model_set_configuration(fpga_tp1_model *m, unsigned ready_reads, double mode_delay, bool fails);
// Words received at the data port since the last reset pulse.
const std::vector<uint16_t> &fpga_tp1_model_config_words(const fpga_tp1_model *m);
// Raises sub-interrupt flag k (0..7).
void fpga_tp1_model_raise(fpga_tp1_model *m, unsigned k);

// ---- user areas ----
void fpga_tp1_model_set_reg(fpga_tp1_model *m, uint32_t offset, uint16_t value);
uint16_t fpga_tp1_model_reg(const fpga_tp1_model *m, uint32_t offset);
// Halfwords the data port at `port` hands out one per read (any of its
// halves), and the count and status its control register latches on request.
void fpga_tp1_model_fill_read_buffer(fpga_tp1_model *m, uint32_t control, uint32_t port,
                                     const std::vector<uint16_t> &halves, uint16_t count, uint16_t status);

struct fpga_tp1_write {
    uint32_t offset;
    uint16_t value;
};
const std::vector<fpga_tp1_write> &fpga_tp1_model_writes(const fpga_tp1_model *m);
void fpga_tp1_model_clear_writes(fpga_tp1_model *m);

// ---- multi-I/O firmware: ADC block at +0x2000, digital I/O block at +0x4000 ----
enum : uint32_t {
    FPGA_MIO_ADC = 0x2000,
    FPGA_MIO_DIO = 0x4000,
};
struct fpga_adc_block {
    bool reset_dead = false;         // the reset acknowledge never comes
    double selftest_seconds = 0.001; // the self-test finishes this long after the reset
    uint32_t selftest_bits = 0;      // bits 3-15 errors, 16 + n - 1 channel n defective
    bool eeprom_stuck = false;       // the EEPROM stays busy
    uint16_t range_word = 0;         // EEPROM word 0x140 (non-zero: range 1)
    double conversion_seconds = 0.0; // a triggered conversion is ready this long after its trigger
};
// The firmware's ADC block answers (reset words 0xAC4E then 0x4EAD).
void fpga_tp1_model_set_adc(fpga_tp1_model *m, const fpga_adc_block &adc);
// The raw value ADC channel n converts next (bursts count up from it).
void fpga_tp1_model_set_adc_source(fpga_tp1_model *m, unsigned channel, uint16_t raw);

// ---- piggy-back flash ----
void fpga_tp1_model_set_flash(fpga_tp1_model *m, fpga_flash_kind kind);
// Word at a flash byte address (0xFFFF erased).
uint16_t fpga_tp1_model_flash_word(const fpga_tp1_model *m, uint32_t address);
unsigned fpga_tp1_model_flash_erases(const fpga_tp1_model *m);
// A block erase keeps the device busy (status bit 0x80 clear) for this long
// on the board's clock (0: done at once).
void fpga_tp1_model_set_flash_erase_time(fpga_tp1_model *m, double seconds);
struct fpga_flash_faults {
    bool never_ready = false;      // status bit 0x80 never set
    bool stays_locked = false;     // Intel blocks never unlock
    bool erase_never_done = false;
    int64_t flip_at = -1;          // a read at this byte address returns bit 0 flipped
};
void fpga_tp1_model_set_flash_faults(fpga_tp1_model *m, const fpga_flash_faults &f);

}  // namespace board
