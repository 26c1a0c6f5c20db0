#include "frame/timebase.h"

#include <cmath>

#include "frame/cfg.h"
#include "frame/intlock.h"
#include "host/msg.h"
#include "platform/cpu.h"
#include "platform/exit.h"
#include "platform/io.h"
#include "platform/timer_model.h"

extern "C" {
// Until board initialisation sets them, the clocks are those of the standard
// board (100 MHz bus), matching the lock's bus period.
double zk7310_bus_clck = 100e6;
double zk7310_decr_frq = 25e6;
double zk7310_decr_prd = 4e-8;
uint32_t zk7310_dec_period_reg = 0x7FFFFFFFu;  // until the first period is set
const double zk7310_tmr_frq_mltply[7] = {1.0 / 4, 1.0 / 8, 1.0 / 16, 1.0 / 32, 1.0 / 64, 1.0 / 128, 1.0 / 256};
double zk7310_tmr_frq;
double zk7310_tmr_prd;
}

namespace {

// Seconds times a rate as a register word: truncated toward zero; negative
// and NaN become 0, 2^32 and above saturate.
uint32_t ticks_u32(double v)
{
    if (!(v > 0.0))
        return 0;
    if (v >= 4294967296.0)
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>(v);
}

// Register accesses are ordered by the register layer itself (on the board
// each is followed by an I/O ordering barrier).
uint16_t control_read() { return io_read16(board::TMR_CONTROL); }
void control_write(uint32_t v) { io_write16(board::TMR_CONTROL, static_cast<uint16_t>(v)); }

// The halves are separate registers: re-read the high half so that a carry
// between the two reads cannot give a value off by 65,536 ticks. Called
// inside the interrupt lock.
uint32_t counter_read_locked()
{
    uint32_t high, low;
    do {
        high = io_read16(board::TMR_COUNT_HI);
        low = io_read16(board::TMR_COUNT_LO);
    } while (high != io_read16(board::TMR_COUNT_HI));
    return high << 16 | low;
}

}  // namespace

void zk7310_clocks_set(double bus_clock_hz)
{
    zk7310_bus_clck = bus_clock_hz;
    zk7310_bus_prd = 1.0 / bus_clock_hz;
    zk7310_decr_frq = bus_clock_hz * 0.25;
    zk7310_decr_prd = zk7310_bus_prd * 4.0;
    hblib_int_lock_threshold_update();
}

uint32_t zk7310_timebase_low_read() { return board::tb_read_lower(); }

uint32_t zk7310_timebase_read(uint32_t tb[2])
{
    uint32_t upper, lower;
    do {
        upper = board::tb_read_upper();
        lower = board::tb_read_lower();
    } while (upper != board::tb_read_upper());
    tb[0] = lower;
    tb[1] = upper;
    return upper;
}

double zk7310_timebase_fltread()
{
    uint32_t tb[2];
    zk7310_timebase_read(tb);
    return (tb[1] * 4294967296.0 + tb[0]) * zk7310_decr_prd;
}

void zk7310_decrementer_set(uint32_t ticks) { board::dec_write(static_cast<int32_t>(ticks)); }

void zk7310_decrementer_period_set(double period)
{
    zk7310_dec_period_reg = ticks_u32(zk7310_decr_frq * period) - 1u;
    zk7310_decrementer_set(zk7310_dec_period_reg);
}

void zk7310_decrementer_read(double *seconds)
{
    *seconds = static_cast<uint32_t>(board::dec_read()) * zk7310_decr_prd;
}

void zk7310_timer_init(uint32_t prescaler)
{
    uint32_t p = prescaler & 0xFFFFu;
    if (p >= 7) {
        msg_error_set(MSG_SM_HBLIB, 900, "zk7310_timer_init: Wrong prescaler value");
        board::board_exit(1);
    }
    if (p == 6 && zk7310_cfg_section->__cfg_revision < 8) {
        msg_error_set(MSG_SM_HBLIB, 901,
                      "zk7310_timer_init: Prescaler value only possible for CRVX with 750 FX processor");
        board::board_exit(1);
    }
    zk7310_timer_stop();
    control_write((control_read() & ~board::TMR_CTRL_PRESCALER) | (p << 2));
    zk7310_tmr_frq = zk7310_bus_clck * zk7310_tmr_frq_mltply[p];
    zk7310_tmr_prd = 1.0 / zk7310_tmr_frq;
}

uint32_t zk7310_timer_counter_read()
{
    zk_int_guard lock;
    return counter_read_locked();
}

void zk7310_timer_compare_set(double delay)
{
    zk7310_timer_stop();
    {
        zk_int_guard lock;
        uint32_t compare = counter_read_locked() + ticks_u32(delay * zk7310_tmr_frq);
        io_write16(board::TMR_COMPARE_LO, static_cast<uint16_t>(compare));
        io_write16(board::TMR_COMPARE_HI, static_cast<uint16_t>(compare >> 16));
    }
    zk7310_timer_start();
}

void zk7310_timer_read(double *seconds)
{
    uint32_t count = zk7310_timer_counter_read();
    *seconds = static_cast<uint32_t>(count - 1u) * zk7310_tmr_prd;
}

void zk7310_timer_start() { control_write(control_read() | board::TMR_CTRL_RUN); }
void zk7310_timer_stop() { control_write(control_read() & ~board::TMR_CTRL_RUN); }
