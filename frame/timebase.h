// The board's three time sources: the processor's 64-bit time base, the
// decrementer that drives the base-rate timer task, and the on-board 32-bit
// timer with its compare register (the kernel's timer service).
#pragma once

#include <cstdint>

extern "C" {
// Clock variables, set by board initialisation from the configuration
// block's bus clock (zk7310_clocks_set); zk7310_bus_prd lives with the lock.
extern double zk7310_bus_clck;  // bus clock in Hz
extern double zk7310_bus_prd;   // bus period in s
extern double zk7310_decr_frq;  // decrementer and time-base frequency: bus clock / 4
extern double zk7310_decr_prd;  // one time-base tick in s

// Decrementer reload in ticks minus 1; the decrementer entry adds this
// plus 1 to the running decrementer so the period keeps its phase.
extern uint32_t zk7310_dec_period_reg;

// On-board timer: prescaler factors 1/4 ... 1/256 and the rate chosen by
// zk7310_timer_init.
extern const double zk7310_tmr_frq_mltply[7];
extern double zk7310_tmr_frq;
extern double zk7310_tmr_prd;
}

// Sets the four clock variables from the bus clock in Hz.
void zk7310_clocks_set(double bus_clock_hz);

uint32_t zk7310_timebase_low_read();
// Consistent 64-bit read: tb[0] = lower word, tb[1] = upper word; returns
// the upper word. (Note the order: a ts_timestamp is {upper, lower}.)
uint32_t zk7310_timebase_read(uint32_t tb[2]);
// The time base in seconds (never negative).
double zk7310_timebase_fltread();

void zk7310_decrementer_set(uint32_t ticks);
// reload = trunc(zk7310_decr_frq * period) - 1, stored in
// zk7310_dec_period_reg and written to the decrementer.
void zk7310_decrementer_period_set(double period);
// Seconds left to the next decrementer interrupt.
void zk7310_decrementer_read(double *seconds);

// Prescaler 0..6 (low 16 bits used); 7 or more ends the image with error
// 900, prescaler 6 below board revision 8 with error 901. Leaves the timer
// stopped.
void zk7310_timer_init(uint32_t prescaler);
// Arms the compare register `delay` seconds from the counter's current value
// and (re)starts the timer.
void zk7310_timer_compare_set(double delay);
// (counter - 1) * zk7310_tmr_prd.
void zk7310_timer_read(double *seconds);
void zk7310_timer_start();
void zk7310_timer_stop();

// The counter as one consistent 32-bit value (high-low-high), inside the
// interrupt lock.
uint32_t zk7310_timer_counter_read();
