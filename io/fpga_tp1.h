// FPGA type-1 module (I/O class 0x70, type 1): start-up, identification and
// supervision, the user register and buffer access of the FPGA application,
// image programming over the configuration port or into the piggy-back flash,
// and the piggy-back flash driver. Every operation takes the module base
// address (fpga_tp1_address_table); its slot is bits 21-24.
//
// Registers are 16-bit halfwords; a 32-bit register is two halves 8 bytes
// apart, low half at the lower offset, both accessed in one interrupt-locked
// section. Failures of start-up, repair, autoboot, supervision and
// programming are an error message (module 5) and the end of the image.
#pragma once

#include <cstdint>

enum : uint32_t {
    FPGA_TP1_CLASS = 0x70,
    FPGA_TP1_TYPE = 1,
    FPGA_TP1_VCM_ID = 0x3122,
    FPGA_TP1_SUBINT_ACK_INDEX = 0x30C,  // 0xC30 / 4
    FPGA_TP1_SUBINT_FLAG_INDEX = 0x308, // 0xC20 / 4
};

// Firmware error word of fpga_tp1_detect_onboard_errors.
enum : uint32_t {
    FPGA_TP1_ERR_CRC = 0x1,
    FPGA_TP1_ERR_PB_OVERCURRENT = 0x2,
    FPGA_TP1_ERR_PB_VOLTAGE = 0x4,
    FPGA_TP1_ERR_TEST_IF = 0x8,
    FPGA_TP1_ERR_OVERHEATED = 0x10,
    FPGA_TP1_ERR_FATAL = 0xE,
};

extern "C" {
extern uint16_t FpgaTp1InitDone[16];
extern uint32_t fpga_tp1_periodic_error_detect_init;
}

// ---- start-up, identification, supervision, interrupts ----
void fpga_tp1_init(uint32_t base, const uint32_t *expected_id);  // {upper, lower}
void fpga_tp1_init_receiver(uint32_t base, uint32_t ack_index, uint32_t flag_index);
uint32_t fpga_tp1_detect_onboard_errors(uint32_t base);
void fpga_tp1_evaluate_onboard_errors();
void fpga_tp1_rst(uint32_t base);
void check_piggy_back_initialization(uint32_t base);
void fpga_tp1_disable_autoboot(uint32_t base);
void fpga_tp1_enable_autoboot(uint32_t base);
void fpga_tp1_get_board_rev(uint32_t base, uint32_t *a, uint32_t *b);
void fpga_tp1_get_flash_type(uint32_t base, uint32_t *type);
void fpga_tp1_get_fw_id(uint32_t base, uint32_t *family, uint32_t *revision, uint32_t *sub);
void fpga_tp1_get_pb_id(uint32_t base, uint32_t *family, uint32_t *revision, uint32_t *sub);
void fpga_tp1_get_appl_id(uint32_t base, uint64_t *id);
void fpga_tp1_get_appl_id_string(uint32_t base, char *name);  // 256 bytes
void fpga_tp1_get_product_id(uint32_t base, uint16_t *id);
void fpga_tp1_get_temperature(uint32_t base, double *celsius, uint16_t *status);
void fpga_tp1_enable_int(uint32_t base, uint32_t mask);
void fpga_tp1_disable_int(uint32_t base, uint32_t mask);
void fpga_tp1_ack_int(uint32_t base, uint32_t mask);
void fpga_tp1_read_int(uint32_t base, uint32_t *flags);
uint32_t fpga_tp1_pending_int(uint32_t base, uint32_t mask);

// ---- user registers and buffers of the FPGA application ----
// Formats (two lowest bits): 0 signed, 1 unsigned (both scaled), 2 IEEE
// floating point, 3 nothing.
void fpga_tp1_read_reg(uint32_t base, uint32_t reg, double *value, const double *scale, uint32_t format);
void fpga_tp1_read_reg64(uint32_t base, uint32_t reg, double *value, const double *scale, uint32_t format);
void fpga_tp1_write_reg(uint32_t base, uint32_t reg, const double *value, const double *scale, uint32_t format);
void fpga_tp1_write_reg64(uint32_t base, uint32_t reg, const double *value, const double *scale, uint32_t format);
// Groups latch before their reads and commit after their writes: groups
// 0-63 (another does nothing at all); a count of 0 only latches or commits.
void fpga_tp1_read_reg_grp(uint32_t base, uint32_t group, uint32_t count, const uint32_t *regs, double *values,
                           const double *scales, const uint32_t *formats);
void fpga_tp1_write_reg_grp(uint32_t base, uint32_t group, uint32_t count, const uint32_t *regs,
                            const double *values, const double *scales, const uint32_t *formats);
void fpga_tp1_read_reg_grp_mixed(uint32_t base, uint32_t group, uint32_t counts[2], const uint32_t *const regs[2],
                                 double *const values[2], const double *const scales[2],
                                 const uint32_t *const formats[2]);
void fpga_tp1_write_reg_grp_mixed(uint32_t base, uint32_t group, const uint32_t counts[2],
                                  const uint32_t *const regs[2], const double *const values[2],
                                  const double *const scales[2], const uint32_t *const formats[2]);
// `capacity` bounds what is stored in `values`; the reported count is the module's.
void fpga_tp1_read_buf(uint32_t base, uint32_t buf, uint32_t *count, double *values, uint32_t capacity,
                       const double *scale, uint32_t format, uint32_t *status);
void fpga_tp1_read_buf64(uint32_t base, uint32_t buf, uint32_t *count, double *values, uint32_t capacity,
                         const double *scale, uint32_t format, uint32_t *status);
void fpga_tp1_write_buf(uint32_t base, uint32_t buf, uint32_t count, const double *values, const double *scale,
                        uint32_t format);
void fpga_tp1_write_buf64(uint32_t base, uint32_t buf, uint32_t count, const double *values, const double *scale,
                          uint32_t format);
void IoFpga_read_sp_reg(uint32_t base, double *value, uint32_t id);
void IoFpga_write_sp_reg(uint32_t base, const double *value, uint32_t id);
void IoFpga_read_sp_buf(uint32_t base, double *values, uint32_t *count, uint32_t *status, uint32_t id);
void IoFpga_write_sp_buf(uint32_t base, const double *values, uint32_t count, uint32_t id);
uint32_t fpga_tp1_conv_float_to_uint32(double x);
uint32_t fpga_tp1_conv_float_to_single(double x);

// ---- image programming ----
enum : uint32_t {
    FPGA_TP1_OPT_FLASH = 0x1,
    FPGA_TP1_OPT_SRAM = 0x2,
    FPGA_TP1_OPT_COMPRESS = 0x4,
    FPGA_TP1_OPT_VERBOSE = 0x8,
    FPGA_TP1_OPT_NO_CHECKS = 0x10,
    FPGA_TP1_CHUNK = 0x8000,
};

// The record as the model's FPGA configuration lays it out: 11 words on the
// board, where words 3 and 6 are 32-bit addresses. Here they are pointers.
struct FpgaTp1ProgramParams {
    uint32_t version_major;
    uint32_t version_minor;
    uint32_t reserved2;
    const uint8_t *image;
    uint32_t image_size;
    uint32_t bitstream_size;
    const uint32_t *compat_list;
    uint32_t reserved7;
    uint32_t compat_count;
    uint32_t preamble;
    uint32_t options;
};

void fpga_tp1_program(uint32_t base, const FpgaTp1ProgramParams *params);

// ---- piggy-back flash ----
uint16_t fpga_tp1_program_swapbits(uint16_t v);
void fpga_tp1_flsh_rst(uint32_t base);
void fpga_tp1_flsh_chk_busy(uint32_t base);
void fpga_tp1_flsh_unlock_blk(uint32_t base, uint32_t address);
void fpga_tp1_flsh_unlock(uint32_t base, uint32_t size);
void fpga_tp1_flsh_unlock_at_addr(uint32_t base, uint32_t start, uint32_t size);
void fpga_tp1_flsh_erase_blk(uint32_t base, uint32_t address);
void fpga_tp1_flsh_erase(uint32_t base, uint32_t size, uint32_t options);
void fpga_tp1_flsh_erase_at_addr(uint32_t base, uint32_t start, uint32_t size, uint32_t options);
int fpga_tp1_double_flsh_erase(uint32_t base, uint32_t size, uint32_t options);
int fpga_tp1_single_flsh_program(uint32_t base, const uint8_t *data, uint32_t len, uint32_t total, uint32_t first,
                                 uint32_t options);
int fpga_tp1_double_flsh_program(uint32_t base, const uint8_t *data, uint32_t len, uint32_t total, uint32_t first);
int fpga_tp1_single_flsh_verify(uint32_t base, const uint8_t *data, uint32_t len, uint32_t total, uint32_t first);
int fpga_tp1_double_flsh_verify(uint32_t base, const uint8_t *data, uint32_t len, uint32_t total, uint32_t first);
void fpga_tp1_single_flsh_access_finalize(uint32_t base);
int fpga_tp1_double_flsh_access_finalize(uint32_t base);

// Forgets the per-slot start-up state (a fresh board in tests).
void fpga_tp1_forget();
