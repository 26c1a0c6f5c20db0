// What the kernel uses of the slave-processor I/O drivers (CAN type-1
// module, its serial channels, sub-interrupt receivers, ADC type-4) and of the
// multi-I/O board drivers.
//
// The drivers come with their own subsystems. Until they are linked these are
// weak references: a null function means the driver is absent, and the kernel
// then serves no sub-interrupt of that kind (installation returns no
// handler, the serial init fails), instead of failing to link.
#pragma once

#include <cstdint>

struct zkser_channel;         // a serial channel of a CAN type-1 module
struct zksint_receiver;       // first field: number of sub-interrupts (i32)
struct zksint_wb_receiver;    // word-based receiver of the ECU interface

using can_tp1_subint_fn = void (*)(uint32_t module_base, int subint);
using zkser_subint_fn = void (*)(zkser_channel *channel, int subint);

enum : unsigned {
    ZKSER_SLOTS = 16,
    ZKSER_CHANNELS = 4,  // channels 0 and 1 used
};

#define ZK_WEAK __attribute__((weak))

extern zkser_channel *zkser_lookup_table[ZKSER_SLOTS][ZKSER_CHANNELS] ZK_WEAK;

can_tp1_subint_fn can_tp1_subint_handler_install(uint32_t module_base, can_tp1_subint_fn handler) ZK_WEAK;
zkser_subint_fn zkser_subint_handler_inst(zkser_channel *channel, zkser_subint_fn handler) ZK_WEAK;
zkser_channel *zkser_init(uint32_t module_base, int channel, int fifo_size) ZK_WEAK;
int zkser_subint_enable(zkser_channel *channel, uint32_t mask) ZK_WEAK;
int zkser_subint_disable(zkser_channel *channel, uint32_t mask) ZK_WEAK;

void zksint_acknowledge(zksint_receiver *receiver) ZK_WEAK;
int zksint_decode(zksint_receiver *receiver) ZK_WEAK;
void zksint_wb_acknowledge(zksint_wb_receiver *receiver) ZK_WEAK;
int zksint_wb_decode(zksint_wb_receiver *receiver) ZK_WEAK;
void zksint_wb_subint_disable(zksint_wb_receiver *receiver, int subint) ZK_WEAK;
void zksint_wb_subint_enable(zksint_wb_receiver *receiver, int subint) ZK_WEAK;
void zksint_wb_subint_reset(zksint_wb_receiver *receiver, int subint) ZK_WEAK;

// Interrupt kinds of the ADC type-4 module and of the multi-I/O board:
// acknowledge (module base), pending (module base: lowest channel 1-16, 0 for
// none, its flag cleared), enable and disable (module base, channel 1-16).
#define ZK_KIND_DRIVER(prefix)                                   \
    void prefix##ack(uint32_t module_base) ZK_WEAK;              \
    int prefix##pending(uint32_t module_base) ZK_WEAK;           \
    void prefix##enable(uint32_t module_base, int channel) ZK_WEAK; \
    void prefix##disable(uint32_t module_base, int channel) ZK_WEAK;

ZK_KIND_DRIVER(adc_tp4_burst_start_int_)
ZK_KIND_DRIVER(adc_tp4_data_ready_int_)
ZK_KIND_DRIVER(adc_tp4_data_lost_int_)
ZK_KIND_DRIVER(adc_tp4_conv_trigger_ovfl_int_)
ZK_KIND_DRIVER(adc_7365_tp1_burst_start_int_)
ZK_KIND_DRIVER(adc_7365_tp1_data_ready_int_)
ZK_KIND_DRIVER(adc_7365_tp1_data_lost_int_)
ZK_KIND_DRIVER(adc_7365_tp1_conv_trigger_ovfl_int_)
ZK_KIND_DRIVER(dio_7365_tp1_input_int_)
ZK_KIND_DRIVER(dio_7365_tp1_output_int_)

#undef ZK_KIND_DRIVER
