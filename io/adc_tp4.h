// Driver of the ADC type-4 module: 16 independent converter channels (single
// conversions or bursts of up to 8192 values) behind 16-bit registers 8 bytes
// apart. Set-up errors are messages of module 5 that stop the application;
// reads turn raw values into doubles (unipolar 0..1, bipolar -1..1).
//
// Channels are 1-16. Set-up functions refuse any other number (message 313);
// the reads leave their outputs at 0 for one.
#pragma once

#include <cstdint>

#include "kernel/rud_slave_io.h"

enum : uint32_t {
    ADC_TP4_CLASS = 16,
    ADC_TP4_TYPE = 4,
    ADC_TP4_CHANNELS = 16,
    ADC_TP4_MAX_BURST = 8192,
    ADC_TP4_PARAM_WORDS = 42,
    ADC_TP4_PARAM_FAULTY = 16,
    ADC_TP4_PARAM_RANGE = 25,
    ADC_TP4_PARAM_TIMESTAMP = 26,  // + channel - 1
};

// Reads that wait for the data-ready bit give up after this long, beside the
// time a channel on its own timer takes for its burst (zkio_adc_ready_limit),
// counted again from a stop or start of the channel during the wait: a
// conversion on the longest period, 1.342 s, is never given up on.
constexpr double ADC_TP4_READ_TIMEOUT = 5.0;

extern uint16_t InitDone[16];
extern uint16_t *AdcTp4pp[16];

void adc_tp4_init(uint32_t base);
void adc_tp4_conversion_trigger_source_set(uint32_t base, uint16_t channel, uint16_t source);
void adc_tp4_timer_period_set(uint32_t base, uint16_t channel, double period);
void adc_tp4_burst_mode_set(uint32_t base, uint16_t channel, uint16_t mode);
void adc_tp4_burst_size_set(uint32_t base, uint16_t channel, uint16_t size);
void adc_tp4_burst_trigger_set(uint32_t base, uint16_t channel, uint16_t trigger);
void adc_tp4_timestamping_mode_set(uint32_t base, uint16_t a, uint16_t b, uint16_t mode);
void adc_tp4_single_init2(uint32_t base, uint16_t channel, uint16_t range, uint16_t source, double period);
void adc_tp4_burst_init2(uint32_t base, uint16_t channel, uint16_t range, uint16_t mode, uint16_t size,
                         uint16_t trigger, uint16_t source, double period);

void adc_tp4_channel_control(uint32_t base, uint32_t mask, uint32_t operation);
void adc_tp4_sw_trigger(uint32_t base, uint32_t mask);
void adc_tp4_no_of_converted_values_read(uint32_t base, uint16_t channel, uint16_t kind, uint16_t *count);
uint16_t adc_tp4_data_ready(uint32_t base, uint16_t channel);

// The new and immediate reads return 0, or 1 when no data became ready
// in that time (nothing read then). Burst reads store at most
// `capacity` values.
int adc_tp4_single_new_read(uint32_t base, uint16_t channel, double *value);
void adc_tp4_single_current_read(uint32_t base, uint16_t channel, uint16_t *ready, double *value);
int adc_tp4_burst_new_read(uint32_t base, uint16_t channel, uint16_t first, uint16_t count, double *values,
                           uint32_t capacity);
void adc_tp4_burst_current_read(uint32_t base, uint16_t channel, uint16_t first, uint16_t count, uint16_t *ready,
                                double *values, uint32_t capacity);
int adc_tp4_burst_immediate_read(uint32_t base, uint16_t channel, uint16_t *count, double *values, uint32_t capacity);

// ---- interrupts: per kind enable, disable, ack, pending, read ----
#define ADC_TP4_KIND(prefix)                                   \
    void prefix##enable(uint32_t base, int channel);           \
    void prefix##disable(uint32_t base, int channel);          \
    void prefix##ack(uint32_t base);                           \
    int prefix##pending(uint32_t base);                        \
    void prefix##read(uint32_t base, uint16_t *flags);

ADC_TP4_KIND(adc_tp4_burst_start_int_)
ADC_TP4_KIND(adc_tp4_data_ready_int_)
ADC_TP4_KIND(adc_tp4_data_lost_int_)
ADC_TP4_KIND(adc_tp4_conv_trigger_ovfl_int_)
#undef ADC_TP4_KIND

int adc_tp4_next_pending_int_get(uint16_t *word);
