// Model of the ADC type-4 module: 16 independent converter channels behind
// 16-bit registers 8 bytes apart from the module base. Reset answers with
// its acknowledge and then its ready pattern; the power-on self-test
// finishes after a settable time with settable error and faulty-channel
// bits; a running channel converts on its software trigger (single: one
// value; burst: the burst size of values), or on its timer (the burst size
// times the period after its start), from a value source the test sets, and
// raises its data-ready bit and, when enabled, its interrupt flags.
#pragma once

#include <cstdint>

namespace board {

// The module's fixed reset answers (the driver waits for them).
enum : uint16_t {
    ADC_TP4_RESET_ACK = 0xAC4E,
    ADC_TP4_RESET_READY = 0x4EAD,
};

enum : uint32_t {
    ADC_TP4_REG_RESET = 0x018,
    ADC_TP4_REG_CONTROL = 0x280,
    ADC_TP4_REG_SW_TRIGGER = 0x290,
    ADC_TP4_REG_SELFTEST = 0x2A0,
    ADC_TP4_REG_SUBINT_ACK = 0x2F0,
    ADC_TP4_REG_SUBINT_FLAG = 0x2F8,
    ADC_TP4_REG_BLOCK = 0x800,  // + 0x80 * (channel - 1)
    ADC_TP4_CH_CONFIG = 0x00,
    ADC_TP4_CH_TIMER = 0x10,
    ADC_TP4_CH_BURST_SIZE = 0x20,
    ADC_TP4_CH_COUNT = 0x28,
    ADC_TP4_CH_COUNT2 = 0x30,
    ADC_TP4_CH_STATUS = 0x38,
    ADC_TP4_CH_VALUE = 0x40,
    ADC_TP4_CH_BURST_INDEX = 0x70,
    ADC_TP4_CH_BURST_DATA = 0x78,
    ADC_TP4_WINDOW = 0x1000,
};

struct adc_tp4_model;

adc_tp4_model *adc_tp4_model_install(uint32_t module_address);
void adc_tp4_model_remove_all();

// Faults and timing: reset never answers; the self-test takes `seconds` and
// ends with these status bits (bits 3-15 module errors, 16 + c - 1 channel c).
void adc_tp4_model_set_dead(adc_tp4_model *m, bool dead);
void adc_tp4_model_set_selftest(adc_tp4_model *m, double seconds, uint32_t result_bits);
// The raw value channel c converts next (bursts count up from it).
void adc_tp4_model_set_value(adc_tp4_model *m, unsigned channel, uint16_t raw);
// Raise the flag of interrupt kind 0-3 (burst start, data ready, data lost,
// trigger overflow) for channel c.
void adc_tp4_model_raise(adc_tp4_model *m, unsigned kind, unsigned channel);
// Register contents as the module holds them (byte offset from the base).
uint16_t adc_tp4_model_reg(const adc_tp4_model *m, uint32_t offset);

}  // namespace board
