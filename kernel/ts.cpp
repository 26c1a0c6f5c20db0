/*
 * Keeps time as stamps of two words read from the processor's time base and converts, compares,
 * adds and subtracts them. ts_init comes first: it sets the tick and upper-word periods on which
 * the conversions depend and publishes them to the host block. Stamp arithmetic is done in whole
 * ticks, with carries and borrows at the modulus chosen by the mode. ts_reset restarts the time
 * base at zero and banks the elapsed seconds, while ts_sync counts synchronisations and, in modes
 * 1 and 2, restarts the lower word.
 */
#include "kernel/ts.h"

#include <bit>
#include <cmath>

#include "frame/intlock.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "kernel/elog.h"
#include "platform/cpu.h"
#include "platform/exit.h"
#include "platform/memory.h"

extern "C" {
int32_t zkts_mode;
double zkts_mit_period;
double zkts_mat_period;
uint32_t zkts_mit_per_mat;
// Counts the ts_sync calls made in modes 1 and 2 since the last ts_init or ts_reset.
uint32_t zkts_clock_mat;
double zkts_sum_of_reseted_time;
// Tells ts_reset whether the running time base holds time that belongs in the sum.
int32_t zkts_init_complete;
ts_host_parameter *zkts_host_parameter_ptr;
void *zkts_vcm_module_ptr;
}

namespace {

constexpr double TWO32 = 4294967296.0;
constexpr uint64_t MOD32 = uint64_t(1) << 32;

// Seconds or ticks as a word: truncated toward zero; negative times are
// clamped at 0 (never converted), 2^32 and above saturate.
uint32_t to_word(double v)
{
    // Written as a negated comparison so that NaN also gives 0.
    if (!(v > 0.0))
        return 0;
    if (v >= TWO32)
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>(v);
}

// The lower word's modulus: 2^32 in mode 0, zkts_mit_per_mat in modes 1 and 2.
// (Before a valid ts_init in modes 1 and 2 the ratio may be 0: count as mode 0.)
uint64_t modulus() { return zkts_mode == 0 || zkts_mit_per_mat == 0 ? MOD32 : zkts_mit_per_mat; }

struct difference {
    uint32_t upper;
    uint64_t lower;  // below the modulus (or equal to it in modes 1 and 2 at most)
};

// t2 - t1 as upper count and lower ticks, borrowing from the upper word.
difference subtract(const ts_timestamp *t1, const ts_timestamp *t2)
{
    // The upper difference may wrap below zero; callers add it modulo 2^32. Example in mode 0:
    // from {1, 10} to {2, 4} the upper count 1 drops to 0 by the borrow and the lower part is 2^32
    // - 6.
    difference d{t2->mat - t1->mat, 0};
    if (t1->mit <= t2->mit) {
        d.lower = t2->mit - t1->mit;
        return d;
    }
    d.upper--;
    uint64_t m = modulus();
    uint64_t x = t1->mit - t2->mit;
    if (x > m) {
        d.upper -= uint32_t(x / m);
        x %= m;
    }
    d.lower = m - x;
    return d;
}

// The raw bits let a big-endian integer field carry a double to the host.
uint64_t u64_bits(double v) { return std::bit_cast<uint64_t>(v); }

// The lower word can wrap between the two reads: upper 5 followed by a lower word just past its
// wrap would be a whole upper count too early. The second upper read then gives 6 and the loop
// starts again.
void read_consistent(ts_timestamp *ts)
{
    uint32_t upper, lower;
    do {
        upper = board::tb_read_upper();
        lower = board::tb_read_lower();
    } while (upper != board::tb_read_upper());
    ts->mat = upper;
    ts->mit = lower;
}

}  // namespace

void ts_init(int mode)
{
    // Cleared first, so that the ts_reset below does not add time that ran before this
    // initialisation.
    zkts_init_complete = 0;
    // The registry entry and host block are created once; later calls reuse them and only rewrite
    // the values.
    if (!zkts_vcm_module_ptr) {
        vcm_module_entry *entry = vcm_module_register(VCM_ID_TIMESTAMP, vcm_module_find(VCM_ID_HBLIB7310, nullptr),
                                                      "Time Stamping Module", 1, 5, 3, VCM_SPB_RELEASE, 0, 0, 0,
                                                      VCM_KIND_MODULE);
        void *block = vcm_cfg_malloc(sizeof(ts_host_parameter));
        if (!block) {
            msg_error_set(MSG_SM_HBLIB, 15, "ts_init(): Memory allocation error.");
            board::board_exit(1);
        }
        vcm_memory_ptr_set(entry, block, sizeof(ts_host_parameter));
        zkts_vcm_module_ptr = entry;
        zkts_host_parameter_ptr = static_cast<ts_host_parameter *>(block);
    }
    zkts_mode = mode;
    if (mode < 0 || mode > 2) {
        msg_info_set(MSG_SM_HBLIB, 0, "ts_init(): invalid mode");
        board::board_exit(1);
    }
    zkts_mit_period = 4.0 * zk7310_bus_prd;
    zkts_mat_period = zkts_mit_period * TWO32;
    zkts_sum_of_reseted_time = 0.0;
    zkts_clock_mat = 0;
    // 2^32 does not fit the word, so mode 0 stores the largest value and modulus() supplies the
    // real one.
    zkts_mit_per_mat = mode == 0 ? 0xFFFFFFFFu : to_word(zkts_mat_period / zkts_mit_period);

    ts_host_parameter *h = zkts_host_parameter_ptr;
    h->mode = uint32_t(mode);
    h->mit_per_mat = zkts_mit_per_mat;
    h->mat_period = u64_bits(zkts_mat_period);
    h->mit_period = u64_bits(zkts_mit_period);
    h->mat_period2 = u64_bits(zkts_mat_period);
    h->sync_count = 0;
    vcm_module_status_set(static_cast<vcm_module_entry *>(zkts_vcm_module_ptr), VCM_STATUS_RUNNING);

    if (mode == 0)
        ts_reset();
    zkts_init_complete = 1;
}

// Restores the saved MSR instead of setting EE, so a caller that already had interrupts off keeps
// them off.
void ts_timestamp_read(ts_timestamp *ts)
{
    // a bare EE clear: too short to be worth the lock-duration bookkeeping
    uint32_t msr = board::msr_read();
    board::msr_write(msr & ~board::MSR_EE);
    read_consistent(ts);
    board::msr_write(msr);
}

void ts_timestamp_read_fast(ts_timestamp *ts) { read_consistent(ts); }

// A double holds 53 bits, so from an upper word of 2^21 on neighbouring ticks can give the same
// seconds.
double ts_time_calculate(const ts_timestamp *ts)
{
    return ts->mat * zkts_mat_period + ts->mit * zkts_mit_period;
}

double ts_time_read()
{
    ts_timestamp now;
    ts_timestamp_read(&now);
    return ts_time_calculate(&now);
}

// Truncates to whole ticks: 2.5 upper periods give {2, 2^31}. Negative seconds give {0, 0}.
void ts_timestamp_calculate(ts_timestamp *out, double seconds)
{
    uint32_t mat = to_word(seconds / zkts_mat_period);
    out->mat = mat;
    out->mit = to_word((seconds - mat * zkts_mat_period) / zkts_mit_period);
}

// The words are subtracted before scaling, so a short interval between two late stamps keeps its
// precision, and as doubles, so an earlier t2 gives a negative result instead of a wrap.
double ts_timestamp_interval(const ts_timestamp *t1, const ts_timestamp *t2)
{
    return (double(t2->mat) - double(t1->mat)) * zkts_mat_period +
           (double(t2->mit) - double(t1->mit)) * zkts_mit_period;
}

int ts_timestamp_compare(const ts_timestamp *a, const ts_timestamp *b, unsigned kind)
{
    int order = a->mat != b->mat ? (a->mat < b->mat ? -1 : 1) : (a->mit != b->mit ? (a->mit < b->mit ? -1 : 1) : 0);
    switch (kind) {
    case TS_LESS: return order < 0;
    case TS_LESS_EQUAL: return order <= 0;
    case TS_EQUAL: return order == 0;
    case TS_GREATER_EQUAL: return order >= 0;
    case TS_GREATER: return order > 0;
    default: return 0;
    }
}

// The lower words are summed in 64 bits to keep the carry: in mode 0, 0xFFFFFFFF + 2 leaves 1 and
// carries 1. The upper word wraps silently.
void ts_timestamp_add(const ts_timestamp *a, const ts_timestamp *b, ts_timestamp *out)
{
    uint32_t mat = a->mat + b->mat;
    uint64_t sum = uint64_t(a->mit) + b->mit;
    uint64_t m = modulus();
    if (sum >= m) {
        uint64_t k = sum / m;
        mat += uint32_t(k);
        sum -= k * m;
    }
    out->mat = mat;
    out->mit = uint32_t(sum);
}

// A t2 before t1 still works while the result is not negative: base {3, 0}, t1 {5, 0} and t2 {4,
// 0} add an upper difference of 0xFFFFFFFF to 3, which wraps to 2.
void ts_timestamp_offset(const ts_timestamp *base, const ts_timestamp *t1, const ts_timestamp *t2, ts_timestamp *out)
{
    difference d = subtract(t1, t2);
    uint64_t s = d.lower + base->mit;
    uint64_t m = modulus();
    uint32_t carry = 0;
    if (s >= m) {
        uint64_t k = s / m;
        carry = uint32_t(k);
        s -= k * m;
    }
    out->mat = base->mat + d.upper + carry;
    out->mit = uint32_t(s);
}

bool ts_timestamp_offset_since(const ts_timestamp *base, const ts_timestamp *t1, const ts_timestamp *now,
                               ts_timestamp *out)
{
    if (ts_timestamp_compare(now, t1, TS_LESS))
        return false;
    ts_timestamp_offset(base, t1, now, out);
    return true;
}

void ts_time_offset(const ts_timestamp *t1, const ts_timestamp *t2, ts_timestamp *out, double seconds)
{
    if (seconds < 0.0) {
        // negative times never reach a word conversion: take the difference
        // and move it back, stopping at zero
        ts_time_offset(t1, t2, out, 0.0);
        ts_sub_time_from_timestamp(out, -seconds);
        return;
    }
    // Whole upper periods are split off first, so the tick sum stays small enough for a double to
    // keep its fraction for the rounding: 10.5 ticks become 11, 10.4 become 10.
    uint32_t k = to_word(seconds / zkts_mat_period);
    double r = seconds - k * zkts_mat_period;
    difference d = subtract(t1, t2);
    // With a tick period of 0, as before ts_init, the remainder adds nothing instead of making the
    // sum infinite or NaN.
    double ticks = double(d.lower) + (zkts_mit_period > 0.0 ? r / zkts_mit_period : 0.0);
    double whole = std::floor(ticks);
    if (ticks - whole >= 0.5)
        whole += 1.0;
    // (the split of the seconds may leave a remainder a hair below zero)
    uint64_t t = !(whole > 0.0) ? 0 : whole >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(whole);
    uint64_t m = modulus();
    uint32_t carry = 0;
    if (t >= m) {
        t -= m;
        carry = 1;
    }
    out->mat = d.upper + k + carry;
    out->mit = t >= MOD32 ? 0xFFFFFFFFu : uint32_t(t);
}

void ts_sub_time_from_timestamp(ts_timestamp *ts, double seconds)
{
    // Zero, negative and NaN seconds leave the stamp unchanged.
    if (!(seconds > 0.0))
        return;
    uint32_t k = to_word(seconds / zkts_mat_period);
    uint32_t n = to_word((seconds - k * zkts_mat_period) / zkts_mit_period);
    // a time before zero is zero: the stamp must not wrap to the far future
    if (k > ts->mat || (k == ts->mat && n > ts->mit)) {
        ts->mat = 0;
        ts->mit = 0;
        return;
    }
    ts->mat -= k;
    // The test above guarantees an upper count to borrow from here. Example in mode 0: {2, 5} less
    // 7 ticks is {1, 2^32 - 2}.
    if (n > ts->mit) {
        ts->mat--;
        ts->mit = uint32_t(ts->mit + modulus() - n);
    } else {
        ts->mit -= n;
    }
}

void ts_sync()
{
    // The lock keeps the count and the restart of the lower word together.
    zk_int_guard lock;
    if (zkts_mode == 1 || zkts_mode == 2) {
        zkts_clock_mat++;
        board::tb_write_lower(0);
    }
    if (zkts_host_parameter_ptr)
        ++zkts_host_parameter_ptr->sync_count;
}

void ts_reset()
{
    zk_int_guard lock;
    // Must read the time before the writes below erase it. Resets after 3 s and then after another
    // 5 s leave a sum of 8 s.
    if (zkts_init_complete)
        zkts_sum_of_reseted_time += ts_time_read();
    elog_set_timebase_offset(zkts_sum_of_reseted_time);
    // Lower word first: if it were about to wrap, it could otherwise carry into the upper word
    // just cleared.
    board::tb_write_lower(0);
    board::tb_write_upper(0);
    zkts_clock_mat = 0;
    if (zkts_host_parameter_ptr)
        zkts_host_parameter_ptr->sync_count = 0;
}

double ts_sum_of_reseted_time_get() { return zkts_sum_of_reseted_time; }
double ts_mit_period_get() { return zkts_mit_period; }
double ts_mat_period_get() { return zkts_mat_period; }

void ts_forget()
{
    zkts_mode = 0;
    zkts_mit_period = 0.0;
    zkts_mat_period = 0.0;
    zkts_mit_per_mat = 0;
    zkts_clock_mat = 0;
    zkts_sum_of_reseted_time = 0.0;
    zkts_init_complete = 0;
    // The block is dropped, not freed; the null module pointer makes the next ts_init register and
    // allocate again.
    zkts_host_parameter_ptr = nullptr;
    zkts_vcm_module_ptr = nullptr;
}

namespace {
// A fresh board (memory cleared) finds the module not started.
[[maybe_unused]] const bool forget_registered = [] {
    board::memory_clear_hook(ts_forget);
    return true;
}();
}  // namespace
