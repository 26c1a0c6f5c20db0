// FlexRay cycles and time: cluster records, the 64-bit cycle count, display
// periods, the sync step that steers the board's time to the FlexRay global
// time, and the time record the host fetches.
#include <cmath>
#include <cstring>

#include "frame/intlock.h"
#include "frame/saturate.h"
#include "host/hsvc.h"
#include "host/msg.h"
#include "io/zkfr.h"
#include "platform/endian.h"
#include "platform/exit.h"

namespace {

constexpr uint32_t DEFAULT_CYCLE = 5000;

int32_t trunc32(double x) { return zk_saturate<int32_t>(x); }
// Reads the unsigned result as two's complement, so 0xFFFFFFFF becomes -1.
int32_t wrap32(uint32_t x) { return static_cast<int32_t>(x); }

// A round length of 0 stands for the default one, with a warning.
uint32_t round_length(uint32_t length, const char *function)
{
    if (length != 0)
        return length;
    msg_warning_printf(30, 110, "%s: Misconfiguration of parameter round_length. Assuming a round_length of %d MAT.",
                       function, static_cast<int>(DEFAULT_CYCLE));
    return DEFAULT_CYCLE;
}

// Entry 0 holds the coming cycle, entry 2 the one before it and entry 1 the number of wraps. After
// a call with 62, a call with 63 turns entry 0 from 63 to 0 and adds a wrap. The wrap shows only
// if both cycles were counted, so the count relies on one call per cycle.
void count_cycle(uint16_t c)
{
    uint32_t *ci = zkflexray_cycle_info;
    ci[2] = ci[0];
    ci[0] = (c + 1u) % 64u;
    if (ci[0] == 0 && ci[2] == 63)
        ++ci[1];
}

// The block first, then the length and the id are checked (a refused id after
// the length's warning), and the record is filled.
zkflexray_cluster_rec *cluster_new(uint32_t length, uint32_t id, double macrotick, const char *function)
{
    auto *r = static_cast<zkflexray_cluster_rec *>(zkflexray_malloc_for(sizeof(zkflexray_cluster_rec), function, 0, ZKFR_CLUSTER));
    if (r == nullptr)
        return nullptr;
    length = round_length(length, function);
    if (id > 3) {
        msg_error_printf(30, 106, "%s: parameter cluster_id too high (max. allowed value: %d)!", function, 3);
        board::board_exit(1);
    }
    *r = zkflexray_cluster_rec{macrotick, length, 0, id, 0, 0, 0, 0, zkflexray_cycle_reset_dummy, nullptr};
    // The count is shared by the whole board, so creating any further cluster record starts it
    // again from 0.
    std::memset(zkflexray_cycle_info, 0, sizeof zkflexray_cycle_info);
    zkflexray_cycle_reset_register(zkflexray_cycle_reset_dummy);
    return r;
}

}  // namespace

void zkflexray_cycle_reset_dummy() {}

// This record is not entered in zkflexray_cluster_cycle_arr; the caller has to keep the pointer,
// since a lookup by id will not find it through this call.
zkflexray_cluster_rec *zkflexray_clustercycle_init(uint32_t length, double macrotick)
{
    return cluster_new(length, 0, macrotick, "zkflexray_clustercycle_init");
}

zkflexray_cluster_rec *zkflexray_clustercycle_init_mb(uint32_t length, uint32_t id, double macrotick)
{
    zkflexray_cluster_rec *r = cluster_new(length, id, macrotick, "zkflexray_clustercycle_init_mb");
    if (r != nullptr)
        zkflexray_cluster_cycle_arr[id] = r;
    return r;
}

zkflexray_cluster_rec *zkflexray_cluster_cycle_get(uint32_t id) { return id < 4 ? zkflexray_cluster_cycle_arr[id] : nullptr; }
uint32_t zkflexray_cycle_lo_read() { return zkflexray_cycle_info[0]; }
// The full count is hi * 64 + lo: hi 2 and lo 5 make 133.
uint32_t zkflexray_cycle_hi_read() { return zkflexray_cycle_info[1]; }
uint32_t zkflexray_cluster_cycle_lo_read(const zkflexray_cluster_rec *c)
{
    return zkfr_checked(c, ZKFR_CLUSTER, __func__, "cluster")->cycle_lo;
}
uint32_t zkflexray_cluster_cycle_hi_read(const zkflexray_cluster_rec *c)
{
    return zkfr_checked(c, ZKFR_CLUSTER, __func__, "cluster")->cycle_hi;
}

void zkflexray_cluster_cyclecount_update(zkflexray_cluster_rec *cl)
{
    cl = zkfr_checked(cl, ZKFR_CLUSTER, __func__, "cluster");
    if (cl->cluster_id == 0)
        return;
    // The loop does not stop at a match, so the last controller with status 2 supplies the cycle,
    // while choose_source settles on the lowest-numbered one.
    zkflexray_ctrl_rec *source = nullptr;
    for (uint32_t k = 0; k < cl->ctrl_count; ++k)
        if (zkflexray_protstatus_read(cl->ctrls[k]) == 2)
            source = cl->ctrls[k];
    zk_int_guard lock;
    const uint32_t c = source ? zkflexray_cycle_counter_read(source) : 0;
    cl->cycle_lo = c % 64u;
    // Only a direct step from 63 to 0 counts as a wrap, which is why the previous cycle is kept.
    if (cl->cycle_lo == 0 && cl->cycle_prev == 63)
        ++cl->cycle_hi;
    cl->cycle_prev = cl->cycle_lo;
}

zkflexray_dispcycle_rec *zkflexray_dispcycle_init(zkflexray_ctrl_rec *ctrl, uint32_t period, uint32_t mode,
                                                  double offset)
{
    ctrl = zkfr_ctrl(ctrl, __func__);
    zkflexray_cluster_rec *cl = ctrl->cluster;
    if (cl == nullptr)  // a display period needs the controller's cluster
        zkflexray_param_error(__func__, "cluster");
    auto *d = static_cast<zkflexray_dispcycle_rec *>(zkflexray_malloc_for(
        sizeof(zkflexray_dispcycle_rec), "zkflexray_dispcycle_init", zkflexray_module_id(ctrl), ZKFR_DISPCYCLE));
    if (d == nullptr)
        return nullptr;
    *d = zkflexray_dispcycle_rec{cl, ctrl, period, 0, offset, mode};
    // The length is written back to the cluster because the next line and the sync service divide
    // by it.
    cl->cycle_length = round_length(cl->cycle_length, "zkflexray_dispcycle_init");
    // Holds the highest cycle index: a period of 20000 with length 5000 gives 3. A period shorter
    // than one cycle wraps to the largest uint32_t, and adding 1 in sync_step brings it back to 0,
    // which is handled there. The value belongs to the cluster, so a later display period on it
    // replaces this one.
    cl->display_cycles = period / cl->cycle_length - 1;
    return d;
}

zkflexray_syncsvc_rec *zkflexray_syncsvc_init(zkflexray_dispcycle_rec *x, uint32_t mode, double a, double b, double w)
{
    x = zkfr_checked(x, ZKFR_DISPCYCLE, __func__, "dispcycle");
    auto *r = static_cast<zkflexray_syncsvc_rec *>(zkflexray_malloc_for(
        sizeof(zkflexray_syncsvc_rec), "zkflexray_syncsvc_init", zkflexray_module_id(x->ctrl), ZKFR_SYNCSVC));
    if (r == nullptr)
        return nullptr;
    std::memset(r, 0, sizeof *r);
    const double d = x->cluster->macrotick;
    const double l = x->cluster->cycle_length;
    r->disp = x;
    r->sync_point = a;
    r->limit = b;
    r->window = w;
    r->mode = mode;
    // Example with macrotick 0.000001 and length 5000: a sync point of 0.012 is 12000 macroticks,
    // so the target cycle is 2.
    r->target_cycle = static_cast<uint32_t>(trunc32(a / d)) / x->cluster->cycle_length;
    double q = a / (l * d);
    double f = q - trunc32(q);
    // The time from the sync point to the end of its cycle. In the example q is 2.4 and f is 0.4,
    // leaving 0.003. It must be computed before the branch below replaces f.
    r->rest = l * (1.0 - f) * d;
    // A point pushed past the end of the period wraps to its start: 0.018 plus an offset of 0.005
    // in a period of 0.02 leaves 0.003, so f becomes 0.6 and the target macrotick 3000.
    if (x->mode == 1 && a + x->offset > x->period * d) {
        q = (a + x->offset - x->period * d) / (l * d);
        f = q - trunc32(q);
    }
    // Going through float rounds away the tiny error of the division, so 1999.9999999 becomes 2000
    // before the truncation.
    r->target_macrotick = static_cast<uint32_t>(trunc32(static_cast<float>(l * f)));
    // The latest service set up decides the time source, until choose_source picks another.
    zkfr_time_src_ctrl = x->ctrl;
    return r;
}

uint32_t zkflexray_syncsvc_config(zkflexray_syncsvc_rec *r)
{
    r = zkfr_checked(r, ZKFR_SYNCSVC, __func__, "syncsvc");
    return zkfr_call(r->disp->ctrl, 15, r, __func__);
}

void zkflexray_syncsvc_syncmode_set(zkflexray_syncsvc_rec *r, uint32_t mode)
{
    r = zkfr_checked(r, ZKFR_SYNCSVC, __func__, "syncsvc");
    r->mode = mode;
    // Cleared at once, so that zkflexray_syncsvc_status_get does not report fine sync until the
    // next step runs.
    if (mode == 0)
        r->disp->fine_sync = 0;
}

void zkflexray_syncsvc_status_get(const zkflexray_dispcycle_rec *x, uint32_t *fine)
{
    x = zkfr_checked(x, ZKFR_DISPCYCLE, __func__, "dispcycle");
    zkfr_given(fine, __func__, "fine");
    *fine = x->fine_sync;
}

namespace {

// Where a sync step takes and puts its time: the board's time stamp, or the
// driver's time object (slots 68-70 of the display cycle's controller).
struct step_time {
    // Exactly one of the two is set; sync_step takes the driver path when object is not null.
    ts_timestamp *stamp;
    void *object;
};

void copy_counts(zkflexray_ctrl_rec *c)
{
    if (zkflexray_cluster_rec *cl = c->cluster) {
        cl->cycle_lo = zkflexray_cycle_info[0];
        cl->cycle_hi = zkflexray_cycle_info[1];
        cl->cycle_prev = zkflexray_cycle_info[2];
    }
}

// Driver-time variant: the lowest-numbered normal-active controller of the
// time source's cluster becomes the time source; null when there is none.
zkflexray_ctrl_rec *choose_source(zkflexray_dispcycle_rec *x)
{
    zkflexray_ctrl_rec *src = zkfr_time_src_ctrl ? zkfr_time_src_ctrl : x->ctrl;
    const zkflexray_cluster_rec *cl = src->cluster;
    zkflexray_ctrl_rec *chosen = nullptr;
    // Counting down without a break leaves the lowest-numbered match in all three places. With no
    // match, x->ctrl and the time source keep their values.
    for (uint32_t k = cl ? cl->ctrl_count : 0; k-- > 0;) {
        if (zkflexray_protstatus_read(cl->ctrls[k]) == 2) {
            chosen = cl->ctrls[k];
            x->ctrl = chosen;
            zkfr_time_src_ctrl = chosen;
        }
    }
    return chosen;
}

// Reads local and FlexRay time together, counts the cycle, derives a correction from the distance
// to the target position and writes the corrected time back. Without the conditions for steering,
// the time is still written, with a correction of 0.
void sync_step(zkflexray_syncsvc_rec *r, const step_time &when)
{
    zkflexray_dispcycle_rec *x = r->disp;
    const bool driver = when.object != nullptr;
    // Fixed at entry: fine_sync may change below, but averaging and shifting the history must use
    // the same length.
    const uint32_t n = x->fine_sync ? 10 : 5;
    uint16_t c = 0, m = 0;
    {
        // Both times are read under one lock, because a delay between them would look like a
        // deviation of the clock.
        zk_int_guard lock;
        if (driver)
            x->ctrl->ops->op[68](x->ctrl, when.object);
        else
            ts_timestamp_read(when.stamp);
        if (x->fine_sync)
            zkflexray_global_time_rd_fast(x->ctrl, &c, &m);
        else
            zkflexray_global_time_read(x->ctrl, &c, &m);
    }
    // Kept so that the count can be rolled back if the time source changes within this step.
    uint32_t before[3];
    std::memcpy(before, zkflexray_cycle_info, sizeof before);
    count_cycle(c);
    if (driver)
        copy_counts(x->ctrl);
    bool correct = r->mode != 0;
    // On the board path, one controller with a status other than 2 is enough to suspend the
    // correction.
    if (!driver) {
        for (uint32_t k = 0; correct && k < zkflexray_no_of_ctrl; ++k)
            correct = zkflexray_protstatus_read(zkflexray_ctrl_map[k]) == 2;
    } else if (correct && zkflexray_channel_sim == 1) {
        zkflexray_ctrl_rec *was = x->ctrl;
        zkflexray_ctrl_rec *now = choose_source(x);
        correct = now != nullptr;
        if (now != nullptr && now != was) {
            c = zkflexray_cycle_counter_read(now);
            // No macrotick was read from the new controller, so the one stored by the previous
            // step stands in.
            m = r->last_macrotick;
            std::memcpy(zkflexray_cycle_info, before, sizeof before);  // this call counts once
            count_cycle(c);
            copy_counts(now);
        }
    } else {
        correct = false;
    }
    const zkflexray_cluster_rec *cl = x->ctrl->cluster;
    const double d = cl->macrotick;
    const int32_t l = static_cast<int32_t>(cl->cycle_length);
    const uint16_t n_cycles = static_cast<uint16_t>(cl->display_cycles + 1);
    double correction = 0.0, into_history = 0.0;
    if (!correct) {
        x->fine_sync = 0;
    } else {
        // A display period of 0 cycles has no position to compare: nothing to steer.
        const uint32_t cycle = n_cycles ? c % n_cycles : 0;
        // Subtracted only when m is larger, as the 16-bit result would otherwise wrap.
        if (m > r->macrotick_offset)
            m = static_cast<uint16_t>(m - r->macrotick_offset);
        double avg = 0.0;
        for (uint32_t k = 0; k < n; ++k)
            avg += r->history[k];
        avg /= n;
        // An average as large as the limit is dropped rather than added to the new correction.
        if (std::fabs(avg) >= r->limit)
            avg = 0.0;
        const int32_t tc = static_cast<int32_t>(r->target_cycle);
        const int32_t ci = static_cast<int32_t>(cycle);
        // Signed 32-bit as the board computes it: with a user's cycle length
        // near the limit it wraps, never undefined.
        const uint32_t ul = cl->cycle_length, um = r->target_macrotick - m;
        // In the target cycle, macrotick 2010 against a target of 2000 gives -10. In mode 1, cycle
        // 1 with target cycle 2 and macrotick 100 gives 5000 + 1900 = 6900. Other modes need only
        // a direction: with four cycles, cycles 2 and 3 give plus one cycle length, 0 and 1 minus
        // one, unless they are the target.
        int32_t dev;
        if (ci == tc)
            dev = wrap32(um);
        else if (r->mode == 1)
            dev = wrap32((ci < tc ? r->target_cycle - cycle : n_cycles - cycle) * ul + um);
        else
            dev = ci + 1 > n_cycles / 2 ? l : wrap32(0u - ul);
        // Mode 1 moves ahead to the next period instead of far back: with a limit of 1000
        // macroticks and four cycles of 5000, -3000 becomes 17000.
        if (r->mode == 1 && dev < trunc32(-r->limit / d))
            dev = wrap32(static_cast<uint32_t>(dev) + (cl->display_cycles + 1) * ul);
        const double e = dev * d;
        bool history_avg = false;  // mode 1 beyond the limit: the history takes avg
        // Inside the window fine sync starts, beyond the limit it ends, and in between it stays as
        // it was.
        if (std::fabs(e) <= r->window) {
            correction = e + avg;
            x->fine_sync = 1;
        } else if (e < -r->limit) {
            correction = -r->limit;
            x->fine_sync = 0;
        } else if (e < 0) {
            correction = e + avg;
        } else if (e > r->limit) {
            x->fine_sync = 0;
            // Mode 1 takes the whole jump at once. Only avg enters the history, so that the jump
            // does not distort later averages.
            if (r->mode == 1) {
                correction = e + avg;
                history_avg = true;
            } else {
                correction = r->limit;
            }
        } else {
            correction = e + avg;
        }
        into_history = history_avg ? avg : correction;
    }
    double t;
    if (driver) {
        zkfr_time b{when.object, 0.0};
        x->ctrl->ops->op[69](x->ctrl, &b);
        t = b.t;
    } else {
        t = ts_time_calculate(when.stamp);
    }
    if (t > r->tb_offset)
        t -= r->tb_offset;
    // rest carries the time on from the sync point to the end of its cycle.
    t += correction + r->rest;
    r->last_correction = correction;
    r->last_macrotick = m;
    // Runs from the top down, so each value is moved before it is overwritten.
    for (uint32_t k = n - 1; k > 0; --k)
        r->history[k] = r->history[k - 1];
    r->history[0] = into_history;  // 0.0 without a correction
    if (driver) {
        zkfr_time b{when.object, t};
        x->ctrl->ops->op[70](x->ctrl, &b);
    } else {
        ts_timestamp_calculate(when.stamp, t);
    }
}

}  // namespace

void zkflexray_syncsvc_sync(zkflexray_syncsvc_rec *r, ts_timestamp *time)
{
    r = zkfr_checked(r, ZKFR_SYNCSVC, __func__, "syncsvc");
    zkfr_given(time, __func__, "time");
    sync_step(r, {time, nullptr});
}

void zkflexray_syncsvc(zkflexray_syncsvc_rec *r, void *time_object)
{
    r = zkfr_checked(r, ZKFR_SYNCSVC, __func__, "syncsvc");
    // Without a time object the whole step is skipped, the cycle count included.
    if (time_object != nullptr)
        sync_step(r, {nullptr, time_object});
}

void zkflexray_timestruct_get(void *record)
{
    zkfr_given(record, __func__, "record", 36);
    auto *out = static_cast<uint8_t *>(record);
    std::memset(out, 0, 36);
    zkflexray_ctrl_rec *src = zkfr_time_src_ctrl;
    if (src == nullptr)
        return;
    zk_int_guard lock;
    // The first word says that a time source exists, the second that the fields after it are
    // filled. A source whose status is not 2 leaves the second at 0, so a reader has to check
    // both.
    store_be32(out, 1);
    if (zkflexray_protstatus_read(src) != 2)
        return;
    ts_timestamp now, host;
    uint16_t cycle = 0, macrotick = 0;
    ts_timestamp_read(&now);
    zkflexray_global_time_read(src, &cycle, &macrotick);
    ts_timestamp_offset(&hsvc_ts_hsvc_soft_time, &hsvc_ts_hsvc_hard_time, &now, &host);
    const zkflexray_cluster_rec *cl = src->cluster;
    double mt = cl ? cl->macrotick : 0.0;
    uint64_t bits;
    // Copies the bit pattern of the double, so that it can be stored big-endian like the other
    // fields.
    std::memcpy(&bits, &mt, sizeof bits);
    store_be32(out + 4, 1);
    store_be32(out + 8, host.mat);
    store_be32(out + 12, host.mit);
    store_be64(out + 16, bits);
    store_be32(out + 24, cycle);
    store_be32(out + 28, macrotick);
    store_be32(out + 32, cl ? cl->cycle_length : 0);
}
