// The interrupt lock: the system's only mutual exclusion.
//
// A section saves the external-interrupt-enable bit, clears it, notes the
// lower time-base word, does its work, reports its length to
// hblib_check_int_lock_duration and ORs the saved bit back. Sections do not
// count nesting: an inner section re-enables nothing the outer one disabled,
// and overwrites the single start word.
#pragma once

#include <cstdint>

#include "platform/cpu.h"

extern "C" {
extern volatile uint32_t hblib_int_disable_start_time;
extern uint32_t hblib_int_disable_max_time;
extern uintptr_t hblib_int_disable_max_time_ip;
extern double hblib_int_disable_max_time_flt;
extern uint32_t zk7310_int_lock_threshold_tick;
extern int hblib7310_rud_rtmode;
extern double zk7310_bus_prd;  // bus clock period in seconds, set by board initialisation
}

inline uint32_t zk7310_get_interrupt_status() { return board::msr_read() & board::MSR_EE; }
// ORs the bit back: a section entered with interrupts off leaves them off
inline void zk7310_set_interrupt_status(uint32_t status)
{
    board::msr_write(board::msr_read() | (status & board::MSR_EE));
}
void hblib_check_int_lock_duration_noted(uint32_t ticks);
// With the threshold known, a section outside real-time mode or within the
// threshold has nothing to note: that common case stays in the caller, the
// rest is out of line.
inline void hblib_check_int_lock_duration(uint32_t ticks)
{
    if (zk7310_int_lock_threshold_tick != 0 && (hblib7310_rud_rtmode == 0 || ticks <= zk7310_int_lock_threshold_tick))
        return;
    hblib_check_int_lock_duration_noted(ticks);
}
// 10 us in time-base ticks from zk7310_bus_prd. Board initialisation takes its
// first lock before it sets the clocks, so setting the bus clock computes the
// threshold again: a 66 MHz board must not keep the 100 MHz default.
void hblib_int_lock_threshold_update();
void hblib_rud_set_rt_mode(int mode);

// The time base for a section's length: an outermost section (entered with
// interrupts on) reads it as the processor does; a nested one lies inside
// that one and takes the board's last look (on the wall clock a driver's
// frame read is some twenty nested sections).
inline uint32_t zk_int_lock_time(uint32_t status)
{
    return status ? board::tb_read_lower() : board::tb_read_lower_seen();
}

// Steps 1-3 of a section: returns the saved status.
// A nested section finds the bit clear and leaves it so: no MSR write.
inline uint32_t zk_int_lock()
{
    uint32_t status = zk7310_get_interrupt_status();
    if (status)
        board::msr_write(board::msr_read() & ~board::MSR_EE);
    hblib_int_disable_start_time = zk_int_lock_time(status);
    return status;
}

// Steps 5-6: report the length, then OR the saved bit back.
inline void zk_int_unlock(uint32_t status)
{
    hblib_check_int_lock_duration(zk_int_lock_time(status) - hblib_int_disable_start_time);
    if (status & board::MSR_EE)
        board::msr_write_seen(board::msr_read() | board::MSR_EE);
}

// Scoped form for C++ callers: every return path ends the section.
class zk_int_guard {
public:
    zk_int_guard() : status_(zk_int_lock()) {}
    ~zk_int_guard() { zk_int_unlock(status_); }
    zk_int_guard(const zk_int_guard &) = delete;
    zk_int_guard &operator=(const zk_int_guard &) = delete;

private:
    uint32_t status_;
};
