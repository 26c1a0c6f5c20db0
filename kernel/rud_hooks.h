// Add-on hook packages of the ADC type-4 module and the multi-I/O board: each
// member offers the five functions of a child service and a function that
// fills a rud_hook_package with them (rud_hook_package_find picks one).
#pragma once

#include "kernel/rud.h"

#define RUD_HOOK_MEMBER_DECL(member)                  \
    int member##hook(int mapping_index);              \
    int member##idle_hook(int mapping_index);         \
    int member##enable(int mapping_index, int service); \
    int member##disable(int mapping_index, int service); \
    int member##init(int service, int subentry);      \
    void member##hook_package_get(rud_hook_package *package);

RUD_HOOK_MEMBER_DECL(rud7310_adc_tp4_burst_start_int_)
RUD_HOOK_MEMBER_DECL(rud7310_adc_tp4_data_ready_int_)
RUD_HOOK_MEMBER_DECL(rud7310_adc_tp4_data_lost_int_)
RUD_HOOK_MEMBER_DECL(rud7310_adc_tp4_conv_trigger_ovfl_int_)
RUD_HOOK_MEMBER_DECL(rud7365_adc_tp1_burst_start_int_)
RUD_HOOK_MEMBER_DECL(rud7365_adc_tp1_data_ready_int_)
RUD_HOOK_MEMBER_DECL(rud7365_adc_tp1_data_lost_int_)
RUD_HOOK_MEMBER_DECL(rud7365_adc_tp1_conv_trigger_ovfl_int_)
RUD_HOOK_MEMBER_DECL(rud7365_dio_tp1_input_int_)
RUD_HOOK_MEMBER_DECL(rud7365_dio_tp1_output_int_)

#undef RUD_HOOK_MEMBER_DECL
