// Time stamps: the processor's 64-bit time base as a pair of 32-bit words,
// converted to and from seconds; the time dropped by resets of the time base
// is kept so that times which must run on can add it.
#pragma once

#include <cstdint>

#include "platform/endian.h"

// Internal (native) time stamp: upper word first. Host-visible copies use
// big-endian words of their own.
struct ts_timestamp {
    uint32_t mat;  // upper word of the time base
    uint32_t mit;  // lower word; one tick lasts 4 bus periods
};

enum : unsigned {
    TS_LESS = 0,
    TS_LESS_EQUAL = 1,
    TS_EQUAL = 2,
    TS_GREATER_EQUAL = 3,
    TS_GREATER = 4,
};

// Host parameter block (memory block of registry entry 0x1110).
struct ts_host_parameter {
    be32 mode;
    be32 mit_per_mat;
    be64 mat_period;   // IEEE double bits, seconds per upper-word count
    be64 mit_period;   // seconds per lower-word tick
    be64 mat_period2;  // the upper period again
    be32 sync_count;
    be32 reserved;     // not written
};
static_assert(sizeof(ts_host_parameter) == 40);

extern "C" {
extern int32_t zkts_mode;
extern double zkts_mit_period;
extern double zkts_mat_period;
extern uint32_t zkts_mit_per_mat;
extern uint32_t zkts_clock_mat;
extern double zkts_sum_of_reseted_time;
extern int32_t zkts_init_complete;
extern ts_host_parameter *zkts_host_parameter_ptr;
extern void *zkts_vcm_module_ptr;  // this module's registry entry (null until the first ts_init)
}

// Mode 0: time base reset to zero, lower-word modulus 2^32. Modes 1 and 2:
// time base left running, modulus zkts_mit_per_mat. Ends the image on an
// invalid mode or when the host block cannot be allocated.
void ts_init(int mode);

void ts_timestamp_read(ts_timestamp *ts);       // with external interrupts off around the read
void ts_timestamp_read_fast(ts_timestamp *ts);  // interrupts already off
double ts_time_read();
double ts_time_calculate(const ts_timestamp *ts);
void ts_timestamp_calculate(ts_timestamp *out, double seconds);
// Seconds from t1 to t2 (negative when t2 is earlier).
double ts_timestamp_interval(const ts_timestamp *t1, const ts_timestamp *t2);
// 1 when `a kind b` holds (kinds TS_LESS..TS_GREATER), else 0; other kinds 0.
int ts_timestamp_compare(const ts_timestamp *a, const ts_timestamp *b, unsigned kind);
void ts_timestamp_add(const ts_timestamp *a, const ts_timestamp *b, ts_timestamp *out);
// out = base + (t2 - t1)
void ts_timestamp_offset(const ts_timestamp *base, const ts_timestamp *t1, const ts_timestamp *t2,
                         ts_timestamp *out);
// out = base + (now - t1) when `now` is not before t1. A time base written
// back (a model restart) after t1 was read leaves now before it: false, and
// out is left alone.
bool ts_timestamp_offset_since(const ts_timestamp *base, const ts_timestamp *t1, const ts_timestamp *now,
                               ts_timestamp *out);
// out = (t2 - t1) + seconds, rounded to the nearest tick (halves up)
void ts_time_offset(const ts_timestamp *t1, const ts_timestamp *t2, ts_timestamp *out, double seconds);
void ts_sub_time_from_timestamp(ts_timestamp *ts, double seconds);

void ts_sync();
void ts_reset();
double ts_sum_of_reseted_time_get();
double ts_mit_period_get();
double ts_mat_period_get();

// Forget the module: a fresh board (memory_clear runs it).
void ts_forget();
