// Digital I/O function block of an FPGA module: up to three ports (16, 16 and
// 8 channels), each channel with one input function (digital input, PWM or
// frequency measurement) and one output function (digital output, PWM or
// frequency generation), and an input and an output interrupt. Set-ups return
// OR-combined error bits (0 success) and never print; run-time functions check
// nothing. One instance per slot.
#pragma once

#include <cstdint>

// Each code is a single bit, so a bad port together with a bad range gives 0x02 | 0x08 = 0x0A;
// test results with a mask, not for equality with one code.
constexpr uint32_t FPGA_DIO_ERR_NOT_INIT = 0x01;
constexpr uint32_t FPGA_DIO_ERR_PORT = 0x02;
constexpr uint32_t FPGA_DIO_ERR_CHANNEL = 0x04;
constexpr uint32_t FPGA_DIO_ERR_RANGE = 0x08;
constexpr uint32_t FPGA_DIO_ERR_PWM_MODE = 0x10;
constexpr uint32_t FPGA_DIO_ERR_LSHS = 0x20;
constexpr uint32_t FPGA_DIO_ERR_LIMIT = 0x40;
constexpr uint32_t FPGA_DIO_ERR_CONFLICT = 0x80;

// Odd values are input functions and even non-zero values output functions. The uint16_t base
// matches the elements of in_function and out_function in the record.
enum : uint16_t {
    FPGA_DIO_FREE = 0,
    FPGA_DIO_DIGIN = 1,
    FPGA_DIO_DIGOUT = 2,
    FPGA_DIO_PWM_IN = 3,
    FPGA_DIO_PWM_OUT = 4,
    FPGA_DIO_FREQ_IN = 5,
    FPGA_DIO_FREQ_OUT = 6,
};

// State of one slot's block. The 40 entries per array are the 16 + 16 + 8 channels of the three
// ports, with separate input and output settings for each channel.
struct FpgaDioTp1ParamRecord {
    uint16_t out_function[40];
    uint16_t in_function[40];
    uint32_t out_mode[40];
    uint32_t in_mode[40];
    double out_clock[40];
    double in_clock[40];
    // One word per port: 16 bits are enough for one bit per channel of the largest port.
    uint16_t in_pending[3];
    uint16_t out_pending[3];
    uint8_t in_int_mode[40];
    uint8_t out_int_mode[40];
    uint16_t channel_count;  // set by the record's owner before init
    uint16_t port_count;
};

extern "C" {
// One entry per slot, with C linkage so that the names stay unmangled.
extern uint16_t FpgaDioTp1InitDone[16];
// Holds pointers, not copies: a record entered here has to stay alive as long as its slot is in
// use.
extern FpgaDioTp1ParamRecord *FpgaDioTp1Params[16];
}

uint32_t fpga_dio_tp1_init(uint32_t base, unsigned slot, FpgaDioTp1ParamRecord *record);
uint32_t fpga_dio_tp1_multi_source_int_mode_set(uint32_t base, unsigned slot, int port, int channel, int kind,
                                                int mode);
// The mask can name several channels of one port in a single call; on the 8-channel port only
// eight of its bits can stand for a channel.
uint32_t fpga_dio_tp1_digin_init(uint32_t base, unsigned slot, int port, uint16_t mask, uint16_t *conflict);
uint16_t fpga_dio_tp1_digin_read(uint32_t base, int port, uint16_t mask);
uint16_t fpga_dio_tp1_digin_read16(uint32_t base, int port);
uint32_t fpga_dio_tp1_pwm2d_init(uint32_t base, unsigned slot, int port, uint16_t mask, int range, int mode,
                                 uint16_t *conflict);
uint32_t fpga_dio_tp1_f2d_init(uint32_t base, unsigned slot, int port, uint16_t mask, int range, uint16_t *conflict);
// Delivers both results through pointers and, as a run-time function, checks neither, so both have
// to point to valid doubles.
void fpga_dio_tp1_pwm2d_read(uint32_t base, unsigned slot, int port, int channel, double *frequency, double *duty);
double fpga_dio_tp1_f2d_read(uint32_t base, unsigned slot, int port, int channel);
uint32_t fpga_dio_tp1_digout_mode_set(uint32_t base, unsigned slot, uint16_t mode);
uint32_t fpga_dio_tp1_digout_init(uint32_t base, unsigned slot, int port, uint16_t mask, int low_side, int high_side,
                                  uint16_t *conflict);
void fpga_dio_tp1_digout_write(uint32_t base, int port, uint16_t mask, uint16_t value);
void fpga_dio_tp1_digout_write16(uint32_t base, int port, uint16_t value);
uint32_t fpga_dio_tp1_pwm_init(uint32_t base, unsigned slot, int port, uint16_t mask, int low_side, int high_side,
                               int range, int mode, uint16_t *conflict);
uint32_t fpga_dio_tp1_freq_init(uint32_t base, unsigned slot, int port, uint16_t mask, int low_side, int high_side,
                                int range, int limit, uint16_t *conflict);
// Takes one channel where the set-up takes a mask, so channels set up together are updated one by
// one.
void fpga_dio_tp1_pwm_update(uint32_t base, unsigned slot, int port, int channel, double period, double duty);
void fpga_dio_tp1_freq_update(uint32_t base, unsigned slot, int port, int channel, double frequency);
void fpga_dio_tp1_input_int_enable(uint32_t base, unsigned slot, int port, int channel);
void fpga_dio_tp1_output_int_enable(uint32_t base, unsigned slot, int port, int channel);
void fpga_dio_tp1_input_int_disable(uint32_t base, unsigned slot, int port, int channel);
void fpga_dio_tp1_output_int_disable(uint32_t base, unsigned slot, int port, int channel);
void fpga_dio_tp1_input_int_ack(uint32_t base, unsigned slot, int port);
void fpga_dio_tp1_output_int_ack(uint32_t base, unsigned slot, int port);
int fpga_dio_tp1_input_int_pending(uint32_t base, unsigned slot, int port);
int fpga_dio_tp1_output_int_pending(uint32_t base, unsigned slot, int port);

void fpga_dio_tp1_forget();
