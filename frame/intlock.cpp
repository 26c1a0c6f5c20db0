/*
 * Keeps the record of the longest interrupt-off section, fed by the inline unlock path once a
 * section exceeds the threshold in real-time mode.
 */
#include "frame/intlock.h"

extern "C" {
volatile uint32_t hblib_int_disable_start_time;
uint32_t hblib_int_disable_max_time;
uintptr_t hblib_int_disable_max_time_ip;
double hblib_int_disable_max_time_flt;
uint32_t zk7310_int_lock_threshold_tick;
int hblib7310_rud_rtmode;
double zk7310_bus_prd = 1e-8;
}

void hblib_int_lock_threshold_update()
{
    // One tick is four bus periods, so the default 1e-8 s gives about 250 ticks.
    zk7310_int_lock_threshold_tick = static_cast<uint32_t>(1e-5 / (4.0 * zk7310_bus_prd));
}

// Must stay out of line, or the return address recorded below would not point into the reporting
// code.
__attribute__((noinline)) void hblib_check_int_lock_duration_noted(uint32_t ticks)
{
    if (zk7310_int_lock_threshold_tick == 0)
        hblib_int_lock_threshold_update();
    if (hblib7310_rud_rtmode == 0)
        return;
    if (ticks <= zk7310_int_lock_threshold_tick || ticks <= hblib_int_disable_max_time)
        return;
    hblib_int_disable_max_time = ticks;
    hblib_int_disable_max_time_ip = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    hblib_int_disable_max_time_flt = 4.0 * zk7310_bus_prd * ticks;
}

void hblib_rud_set_rt_mode(int mode) { hblib7310_rud_rtmode = mode; }
