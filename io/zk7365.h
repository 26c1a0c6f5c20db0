// The multi-I/O extension board ZK7365 on an FPGA type-1 module slot: its
// firmware's ADC block (module + 0x2000, 8 channels) and digital I/O block
// (module + 0x4000, port 1, 16 channels). Set-ups report an error (module 15)
// and end the image; run-time and interrupt wrappers forward without checks.
#pragma once

#include <cstdint>

#include "io/fpga_adc_tp1.h"
#include "io/fpga_dio_tp1.h"

// The application id the multi-I/O firmware reports.
constexpr uint64_t ZK7365_FIRMWARE_APPL_ID = 0x0073650001000100ull;
constexpr uint16_t ZK7365_VIRTUAL_CLASS = 368;

extern "C" {
// These tables have 16 entries each, so an index must stay within 0 to 15; the arrays check
// nothing themselves.
extern uint16_t Zk7365InitDone[16];
extern uint32_t Adc7365Tp1StartAddress[16];
extern FpgaAdcTp1ParamRecord Adc7365Tp1Params[16];
extern uint32_t Dio7365Tp1StartAddress[16];
extern FpgaDioTp1ParamRecord Dio7365Tp1Params[16];
}

uint32_t adc_7365_tp1_addr_offset_get();
uint32_t dio_7365_tp1_addr_offset_get();

void zk_7365_init(uint32_t address);

// ---- ADC ----
struct adc_7365_report {
    // Only the pointer is stored, so the text must outlive the record; a string literal does.
    const char *operation;
    // Members left out of a brace initialiser become 0, so the reporter cannot tell an omitted
    // channel from channel 0.
    int channel;
    int source;
};
// Because of [[noreturn]], callers need no code after the call, and the implementation must end
// the image on every path: returning would be undefined behaviour. A temporary report built in the
// call is enough, as it lives until the call ends.
[[noreturn]] void adc_7365_tp1_error_report_and_exit(uint32_t address, uint32_t bits, const adc_7365_report &r);
void adc_7365_tp1_init(uint32_t address);
void adc_7365_tp1_conversion_trigger_source_set(uint32_t address, int ch, int source);
void adc_7365_tp1_timer_period_set(uint32_t address, int ch, double period);
void adc_7365_tp1_single_init2(uint32_t address, int ch, int range, int source, double period);
// Takes a mask, not a channel number as the set-ups above do. Both are integers, so a mix-up
// compiles: channel number 3 passed here would be taken as the two bits of 0x0003.
void adc_7365_tp1_channel_control(uint32_t address, uint16_t mask, int mode);
void adc_7365_tp1_sw_trigger(uint32_t address, uint32_t mask);
uint16_t adc_7365_tp1_data_ready(uint32_t address, int ch);
void adc_7365_tp1_single_new_read(uint32_t address, int ch, double *value);
void adc_7365_tp1_single_current_read(uint32_t address, int ch, uint16_t *ready, double *value);

// Interrupt wrappers (the kernel's hook packages call enable/disable/ack/pending).
#define ADC_7365_TP1_INT_KIND(kind)                                      \
    void adc_7365_tp1_##kind##_int_enable(uint32_t address, int ch);     \
    void adc_7365_tp1_##kind##_int_disable(uint32_t address, int ch);    \
    void adc_7365_tp1_##kind##_int_ack(uint32_t address);                \
    int adc_7365_tp1_##kind##_int_pending(uint32_t address);             \
    void adc_7365_tp1_##kind##_int_read(uint32_t address, uint16_t *status);
// Each line declares five functions, here adc_7365_tp1_burst_start_int_enable and its disable,
// ack, pending and read partners. Enable and disable name a channel; the other three take only the
// address and so cannot be limited to one channel.
ADC_7365_TP1_INT_KIND(burst_start)
ADC_7365_TP1_INT_KIND(data_ready)
ADC_7365_TP1_INT_KIND(data_lost)
ADC_7365_TP1_INT_KIND(conv_trigger_ovfl)
#undef ADC_7365_TP1_INT_KIND

// ---- digital I/O ----
struct dio_7365_report {
    const char *operation;
    int channel;
    // Not every set-up has a value for the members from here on: PWM output takes a range and a
    // mode, frequency output a range and a limit, digital input neither.
    int range;
    int update_mode;
    int limit;
};
[[noreturn]] void dio_7365_tp1_error_report_and_exit(uint32_t address, uint32_t bits, const dio_7365_report &r);
void dio_7365_tp1_init(uint32_t address);
void dio_7365_tp1_int_mode_set(uint32_t address, int c, int kind, int mode);
void dio_7365_tp1_digin_init(uint32_t address, uint16_t mask);
void dio_7365_tp1_pwm2d_init(uint32_t address, uint16_t mask, int range, int mode);
void dio_7365_tp1_f2d_init(uint32_t address, uint16_t mask, int range);
void dio_7365_tp1_digout_mode_set(uint32_t address, uint16_t mode);
void dio_7365_tp1_digout_init(uint32_t address, uint16_t mask, int low_side, int high_side);
void dio_7365_tp1_pwm_init(uint32_t address, uint16_t mask, int low_side, int high_side, int range, int mode);
// Same parameter types as the PWM set-up above, but the last int is a limit here and a mode there,
// so the compiler will not notice swapped calls or arguments.
void dio_7365_tp1_freq_init(uint32_t address, uint16_t mask, int low_side, int high_side, int range, int limit);
uint16_t dio_7365_tp1_digin_read(uint32_t address, uint16_t mask);
uint16_t dio_7365_tp1_digin_read16(uint32_t address);
void dio_7365_tp1_pwm2d_read(uint32_t address, int c, double *frequency, double *duty);
double dio_7365_tp1_f2d_read(uint32_t address, int c);
void dio_7365_tp1_digout_write(uint32_t address, uint16_t mask, uint16_t value);
void dio_7365_tp1_digout_write16(uint32_t address, uint16_t value);
// The updates take one channel number, while the set-ups take a mask that can name several
// channels at once.
void dio_7365_tp1_pwm_update(uint32_t address, int c, double period, double duty);
void dio_7365_tp1_freq_update(uint32_t address, int c, double frequency);
void dio_7365_tp1_input_int_enable(uint32_t address, int c);
void dio_7365_tp1_input_int_disable(uint32_t address, int c);
void dio_7365_tp1_input_int_ack(uint32_t address);
int dio_7365_tp1_input_int_pending(uint32_t address);
void dio_7365_tp1_output_int_enable(uint32_t address, int c);
void dio_7365_tp1_output_int_disable(uint32_t address, int c);
void dio_7365_tp1_output_int_ack(uint32_t address);
int dio_7365_tp1_output_int_pending(uint32_t address);

void zk7365_forget();
