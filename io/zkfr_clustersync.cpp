// Cluster synchronisation: once per period the application passes the master
// cluster's state and global time; the slave cluster's controllers are told
// which way to correct their rate and offset.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "host/msg.h"
#include "io/zkfr.h"
#include "platform/exit.h"

// Indexed by cluster id 0 to 3. A slot stays null until zkflexray_clustersync_init fills it;
// record() ends the application on a null slot, while zkflexray_clustersync_svc_get hands the null
// back.
zkflexray_clustersync_rec *zkflexray_clustersyncsvc_arr[4];

namespace {

constexpr uint32_t NONE = 0, AHEAD = 2, BEHIND = 3;

[[noreturn]] void stop(int number, const char *text)
{
    msg_error_printf(30, number, "%s", text);
    board::board_exit(1);
}

// The per-id functions need a set-up record; without one the caller is named.
zkflexray_clustersync_rec *record(uint32_t id, const char *function)
{
    zkflexray_clustersync_rec *r = id < 4 ? zkflexray_clustersyncsvc_arr[id] : nullptr;
    if (r == nullptr) {
        msg_error_printf(30, 109, "%s: cluster synchronisation not initialized!", function);
        board::board_exit(1);
    }
    return r;
}

// The codes go into the record before the call, because the block carries only a pointer to that
// record. The block itself lives on the stack and ends with this function.
void apply_codes(zkflexray_clustersync_rec *r, zkflexray_ctrl_rec *c, uint32_t rate, uint32_t offset)
{
    r->rate_code = rate;
    r->offset_code = offset;
    struct {
        zkflexray_clustersync_rec *record;
        uint32_t one;
    } block{r, 1};
    c->ops->op[80](c, &block);
}

}  // namespace

zkflexray_clustersync_rec *zkflexray_clustersync_init(uint32_t id, uint32_t rate_max, uint32_t offset_max,
                                                      uint32_t cycle_offset, uint32_t time_offset)
{
    // The block is taken before any parameter is checked, so a failed allocation returns null
    // without the warnings or the id error below.
    auto *r = static_cast<zkflexray_clustersync_rec *>(
        zkflexray_malloc_for(sizeof(zkflexray_clustersync_rec), "zkflexray_clustersync_init", 0, ZKFR_CLUSTERSYNC));
    if (r == nullptr)
        return nullptr;
    // An excessive limit is reduced and the application goes on: 9 becomes 7. An excessive id
    // further down ends it instead, since it would index past the four slots.
    if (rate_max > 7) {
        msg_warning_printf(30, 107, "zkflexray_clustersync_init: parameter rate_corr too high. Set to max. allowed value.");
        rate_max = 7;
    }
    if (offset_max > 7) {
        msg_warning_printf(30, 108, "zkflexray_clustersync_init: parameter offs_corr too high. Set to max. allowed value.");
        offset_max = 7;
    }
    if (id > 3) {
        msg_error_printf(30, 106, "zkflexray_clustersync_init: parameter cluster_id too high (max. allowed value: %d)!", 3);
        board::board_exit(1);
    }
    // Zeroing leaves enabled, state and the stored master and slave readings at 0 until
    // zkflexray_clustersync_enable and the first zkflexray_clustersync_slv_apply.
    std::memset(r, 0, sizeof *r);
    r->cluster_id = id;
    r->rate_max = rate_max;
    r->offset_max = offset_max;
    r->cycle_offset = cycle_offset;
    r->time_offset = time_offset;
    zkflexray_clustersyncsvc_arr[id] = r;
    // The cluster record with this id must already be registered, otherwise this call stops the
    // application.
    zkflexray_clustersync_slv_cycle_add(r);
    return r;
}

zkflexray_clustersync_rec *zkflexray_clustersync_svc_get(uint32_t id) { return id < 4 ? zkflexray_clustersyncsvc_arr[id] : nullptr; }

void zkflexray_clustersync_slv_cycle_add(zkflexray_clustersync_rec *r)
{
    r = zkfr_checked(r, ZKFR_CLUSTERSYNC, "zkflexray_clustersync_slv_cycle_add", "clustersync");
    zkflexray_cluster_rec *cl = zkflexray_cluster_cycle_get(r->cluster_id);
    if (cl == nullptr)
        stop(109, "zkflexray_clustersync_slave_cycle_add: slave_cycle not initialized!");
    r->cluster = cl;
    // Turns time_offset into whole macroticks by truncation. With a macrotick of 0.000002, an
    // offset of 5 gives 5.5 / 2 = 2.75, so 2. A zero macrotick gives no finite quotient and ends
    // as 0; the range test also keeps the cast to uint32_t defined.
    const double k = (r->time_offset + 0.5) / (cl->macrotick * 1000000.0);
    r->offset_macroticks = std::isfinite(k) && k >= 0 && k < 4294967295.0 ? static_cast<uint32_t>(k) : 0;
    // Only controllers already attached to the cluster receive the record here; one attached later
    // is not reached by this loop.
    for (uint32_t i = 0; i < cl->ctrl_count; ++i) {
        zkflexray_ctrl_rec *c = cl->ctrls[i];
        zkflexray_config_begin(c);
        c->ops->op[79](c, r);
        zkflexray_config_end(c);
    }
}

// Stores the master's time, reads the slave's, shifts the master's by the configured offsets and
// then steers each slave controller by the difference.
void zkflexray_clustersync_slv_apply(uint32_t id, uint16_t s, uint16_t c, uint16_t m)
{
    zkflexray_clustersync_rec *r = record(id, "zkflexray_clustersync_slv_apply");
    zkflexray_cluster_rec *cl = r->cluster;
    r->master_state = s;
    r->master_cycle = c;
    r->master_macrotick = m;
    // The step needs a slave controller; without one the clusters are not in step.
    if (cl == nullptr || cl->ctrl_count == 0) {
        r->state = r->cycle_equal = r->offset_in_range = 0;
        return;
    }
    // One controller's time and status stand for the whole cluster; the differences computed from
    // them are used for every controller in the loop below.
    zkflexray_ctrl_rec *first = cl->ctrls[0];
    zkflexray_global_time_read(first, &r->slave_cycle, &r->slave_macrotick);
    r->slave_status = zkflexray_protstatus_read(first);
    const uint32_t k = r->offset_macroticks;
    // With k = 30, master macrotick 100 becomes 70 in the same cycle. Macrotick 10 borrows one
    // cycle: with a cycle length of 5000 it becomes 4980, and cycle 0 becomes 63. Only one cycle
    // is borrowed, so k must not exceed the cycle length.
    if (m >= k) {
        r->adjusted_macrotick = static_cast<uint16_t>(m - k);
        r->adjusted_cycle = c;
    } else {
        r->adjusted_macrotick = static_cast<uint16_t>(m + cl->cycle_length - k);
        r->adjusted_cycle = static_cast<uint16_t>((c + 63u) % 64u);
    }
    // Positive when the shifted master time is ahead of the slave, negative when it is behind:
    // 4980 against 4990 gives -10.
    r->offset_diff = int16_t(r->adjusted_macrotick) - int16_t(r->slave_macrotick);
    // Adding 64 first keeps the unsigned subtraction from wrapping: cycle 1 with an offset of 3
    // gives 62.
    r->adjusted_cycle = static_cast<uint16_t>((r->adjusted_cycle + 64u - r->cycle_offset % 64u) % 64u);
    // When either side has the wrong status, the flags are cleared but no controller is called,
    // and the last codes stay in the record.
    if ((s == 2 || s == 3) && r->slave_status == 2) {
        for (uint32_t i = 0; i < cl->ctrl_count; ++i)
            zkfr_clock_correction_control_slv(r, cl->ctrls[i]);
    } else {
        r->state = r->cycle_equal = r->offset_in_range = 0;
    }
}

// Works on adjusted_cycle, slave_cycle and offset_diff as zkflexray_clustersync_slv_apply left
// them, so those must be current when it is called directly.
void zkfr_clock_correction_control_slv(zkflexray_clustersync_rec *r, zkflexray_ctrl_rec *c)
{
    r = zkfr_checked(r, ZKFR_CLUSTERSYNC, __func__, "clustersync");
    c = zkfr_ctrl(c, __func__);
    // The codes are measured on the record's cluster: another cluster's
    // controller would be steered by a clock it does not share.
    if (c->cluster != r->cluster)
        zkflexray_param_error(__func__, "ctrl");
    if (r->slave_status != 2 && r->slave_status != 3)
        return;
    r->cycle_diff = int16_t(r->adjusted_cycle) - int16_t(r->slave_cycle);
    // While the cycles differ, the macrotick difference says nothing useful, so offset_diff is not
    // looked at.
    if (r->cycle_diff != 0) {
        apply_codes(r, c, BEHIND, BEHIND);
        r->cycle_equal = r->offset_in_range = 0;
        const int gap = std::abs(int(r->adjusted_cycle) - int(r->slave_cycle));
        // Cycle numbers run from 0 to 63, so 63 and 0 have a gap of 63 and still count as
        // neighbours. An enabled record that was in step survives such a slip of one cycle; a
        // larger gap clears state.
        const bool neighbours = gap < 2 || (gap > 62 && gap < 64);
        r->state = (r->enabled == 1 && r->state == 1 && neighbours) ? 1 : 0;
        return;
    }
    r->cycle_equal = 1;
    const int32_t d = r->offset_diff;
    // Being in step is gained within 25 macroticks and lost only beyond 70. At 40 the state keeps
    // its earlier value, so it does not flicker near one threshold.
    if (d > 70 || d < -70) {
        r->state = 0;
        r->offset_in_range = 0;
    }
    // Beyond 25 both rate and offset are corrected; from 6 to 25 only the offset is.
    if (d > 25) {
        r->offset_in_range = 0;
        apply_codes(r, c, AHEAD, AHEAD);
    } else if (d > 5) {
        r->offset_in_range = 1;
        apply_codes(r, c, NONE, AHEAD);
        r->state = 1;
    } else if (d < -25) {
        r->offset_in_range = 0;
        apply_codes(r, c, BEHIND, BEHIND);
    } else if (d < -5) {
        r->offset_in_range = 1;
        apply_codes(r, c, NONE, BEHIND);
        r->state = 1;
    } else {
        // Within 5 macroticks either way the codes are cleared in the record only; op[80] is not
        // called.
        r->rate_code = r->offset_code = NONE;
        r->offset_in_range = 1;
        r->state = 1;
    }
}

// In this code the flag decides only whether state survives a slip of one cycle; the correction
// codes are passed on either way.
void zkflexray_clustersync_enable(uint32_t id) { record(id, "zkflexray_clustersync_enable")->enabled = 1; }
void zkflexray_clustersync_disable(uint32_t id) { record(id, "zkflexray_clustersync_disable")->enabled = 0; }
uint32_t zkflexray_clustersync_state_get(uint32_t id) { return record(id, "zkflexray_clustersync_state_get")->state; }
uint32_t zkflexray_clustersync_ratecorrval_get(uint32_t id)
{
    return record(id, "zkflexray_clustersync_ratecorrval_get")->rate_value;
}
uint32_t zkflexray_clustersync_offscorrval_get(uint32_t id)
{
    return record(id, "zkflexray_clustersync_offscorrval_get")->offset_value;
}
double zkflexray_clustersync_cyclediff_get(uint32_t id)
{
    return record(id, "zkflexray_clustersync_cyclediff_get")->cycle_diff;
}
double zkflexray_clustersync_offsdiff_get(uint32_t id)
{
    return record(id, "zkflexray_clustersync_offsdiff_get")->offset_diff;
}

void zkflexray_clustersync_info_ms_get(uint32_t id, uint16_t *state, uint16_t *cycle, uint16_t *macrotick)
{
    const zkflexray_clustersync_rec *r = record(id, "zkflexray_clustersync_info_ms_get");
    zkfr_given(state, "zkflexray_clustersync_info_ms_get", "state");
    zkfr_given(cycle, "zkflexray_clustersync_info_ms_get", "cycle");
    zkfr_given(macrotick, "zkflexray_clustersync_info_ms_get", "macrotick");
    *state = r->master_state;
    *cycle = r->master_cycle;
    *macrotick = r->master_macrotick;
}

// Returns what the last zkflexray_clustersync_slv_apply read, not a fresh reading.
void zkflexray_clustersync_info_slv_get(uint32_t id, uint16_t *status, uint16_t *cycle, uint16_t *macrotick)
{
    const zkflexray_clustersync_rec *r = record(id, "zkflexray_clustersync_info_slv_get");
    zkfr_given(status, "zkflexray_clustersync_info_slv_get", "status");
    zkfr_given(cycle, "zkflexray_clustersync_info_slv_get", "cycle");
    zkfr_given(macrotick, "zkflexray_clustersync_info_slv_get", "macrotick");
    *status = r->slave_status;
    *cycle = r->slave_cycle;
    *macrotick = r->slave_macrotick;
}
