// ADC function block of an FPGA module (up to 16 channels): software reset,
// power-on self-test, defect channels, input range from the piggy-back
// EEPROM, per-channel trigger sources, timer, bursts, reads as normalised
// values, and four interrupt kinds. Set-ups return OR-combined error bits (0
// success) and never print; run-time reads and interrupt functions check
// nothing. One instance per slot.
#pragma once

#include <cstdint>

constexpr uint32_t FPGA_ADC_ERR_RESET = 0x001;
constexpr uint32_t FPGA_ADC_ERR_SELFTEST = 0x002;
constexpr uint32_t FPGA_ADC_ERR_DEFECT = 0x008;
constexpr uint32_t FPGA_ADC_ERR_CHANNEL = 0x010;
constexpr uint32_t FPGA_ADC_ERR_NOT_INIT = 0x020;
constexpr uint32_t FPGA_ADC_ERR_SOURCE = 0x040;
constexpr uint32_t FPGA_ADC_ERR_BURST_MODE = 0x080;
constexpr uint32_t FPGA_ADC_ERR_RANGE_MISMATCH = 0x100;
constexpr uint32_t FPGA_ADC_ERR_RANGE_VALUE = 0x200;
constexpr uint32_t FPGA_ADC_ERR_EEPROM = 0x400;

// The block's two reset acknowledge words, one after the other.
enum : uint16_t {
    FPGA_ADC_RESET_ACK1 = 0xAC4E,
    FPGA_ADC_RESET_ACK2 = 0x4EAD,
};

struct FpgaAdcTp1ParamRecord {
    uint16_t burst_size[16];
    uint16_t defect_mask;
    uint16_t burst_start_pending;
    uint16_t burst_start_enabled;
    uint16_t data_ready_pending;
    uint16_t data_ready_enabled;
    uint16_t data_lost_pending;
    uint16_t data_lost_enabled;
    uint16_t ovfl_pending;
    uint16_t ovfl_enabled;
    uint16_t channel_count;  // set by the record's owner before init
    uint16_t input_range;
};
static_assert(sizeof(FpgaAdcTp1ParamRecord) == 27 * 2);

extern "C" {
extern uint16_t FpgaAdcTp1InitDone[16];
extern FpgaAdcTp1ParamRecord *FpgaAdcTp1Params[16];
}

uint32_t fpga_adc_tp1_init(uint32_t base, unsigned slot, FpgaAdcTp1ParamRecord *record);
uint32_t fpga_adc_tp1_conversion_trigger_source_set(uint32_t base, unsigned slot, int ch, int source);
uint32_t fpga_adc_tp1_timer_period_set(uint32_t base, unsigned slot, int ch, double period);
uint32_t fpga_adc_tp1_burst_mode_set(uint32_t base, unsigned slot, int ch, int mode);
uint32_t fpga_adc_tp1_burst_size_set(uint32_t base, unsigned slot, int ch, uint32_t size);
uint32_t fpga_adc_tp1_burst_trigger_set(uint32_t base, unsigned slot, int ch, int source);
void fpga_adc_tp1_channel_control(uint32_t base, uint16_t mask, int mode);
void fpga_adc_tp1_sw_trigger(uint32_t base, uint32_t mask);
void fpga_adc_tp1_no_of_converted_values_read(uint32_t base, int ch, int selector, uint16_t *count);
uint16_t fpga_adc_tp1_data_ready(uint32_t base, int ch);
uint32_t fpga_adc_tp1_single_init(uint32_t base, unsigned slot, int ch, int range, int source, double period);
// New and immediate reads wait for data ready FPGA_ADC_READ_TIMEOUT seconds
// beside the time the channel's own timer takes for its burst, its size times
// the period (zkio_adc_ready_limit), counted again from a stop or start of the
// channel during the wait (zkio_adc_wait_ready): an outside trigger that never
// comes must not hold the processor for good. 0, or 1 when no data became ready in time
// (nothing stored then).
constexpr double FPGA_ADC_READ_TIMEOUT = 5.0;
int fpga_adc_tp1_single_new_read(uint32_t base, unsigned slot, int ch, double *value);
void fpga_adc_tp1_single_current_read(uint32_t base, unsigned slot, int ch, uint16_t *ready, double *value);
uint32_t fpga_adc_tp1_burst_init(uint32_t base, unsigned slot, int ch, int range, int mode, uint32_t size,
                                 int burst_source, int conversion_source, double period);
// Bursts: the new and current reads store `count` values (0xFFFF: as many as
// the burst size register says); the immediate read stores the module's count
// of values, at most the channel's configured burst size.
int fpga_adc_tp1_burst_new_read(uint32_t base, unsigned slot, int ch, uint16_t start, uint16_t count, double *values);
void fpga_adc_tp1_burst_current_read(uint32_t base, unsigned slot, int ch, uint16_t start, uint16_t count,
                                     uint16_t *ready, double *values);
int fpga_adc_tp1_burst_immediate_read(uint32_t base, unsigned slot, int ch, uint16_t *count, double *values);

#define FPGA_ADC_TP1_INT_KIND(kind)                                        \
    void fpga_adc_tp1_##kind##_int_enable(uint32_t base, unsigned slot, int ch);  \
    void fpga_adc_tp1_##kind##_int_disable(uint32_t base, unsigned slot, int ch); \
    void fpga_adc_tp1_##kind##_int_ack(uint32_t base, unsigned slot);            \
    int fpga_adc_tp1_##kind##_int_pending(uint32_t base, unsigned slot);         \
    void fpga_adc_tp1_##kind##_int_read(uint32_t base, uint16_t *status);
FPGA_ADC_TP1_INT_KIND(burst_start)
FPGA_ADC_TP1_INT_KIND(data_ready)
FPGA_ADC_TP1_INT_KIND(data_lost)
FPGA_ADC_TP1_INT_KIND(conv_trigger_ovfl)
#undef FPGA_ADC_TP1_INT_KIND

void fpga_adc_tp1_forget();
