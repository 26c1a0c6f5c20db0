// The foreground half of the data acquisition service: called once per
// occurrence of a numbered service (0..63). It never allocates, takes no lock
// and never talks to the host.
#include <atomic>

#include "daq/daq_intern.h"
#include "daq/daq_list.h"

namespace {

ts_timestamp as_stamp(uint64_t v) { return {uint32_t(v >> 32), uint32_t(v)}; }
uint64_t as_word(const ts_timestamp &t) { return uint64_t(t.mat) << 32 | t.mit; }

}  // namespace

int ZkDaq_SetDueTime(uint32_t count_mode, const uint64_t *now, ZkDaq_due_time *d, uint32_t minus_one)
{
    if (d->interval == ZKDAQ_NONE64)
        return 0;
    if (count_mode == 1) {
        d->target = *now + d->interval;
        if (minus_one && int64_t(d->interval) > 0)
            d->target -= 1;
    } else {
        const ts_timestamp interval = as_stamp(d->interval), from = as_stamp(*now);
        ts_timestamp sum;
        ts_timestamp_add(&interval, &from, &sum);
        d->target = as_word(sum);
    }
    return 1;
}

int ZkDaq_CheckDueTime(uint32_t count_mode, const uint64_t *now, ZkDaq_due_time *d)
{
    if (d->target == ZKDAQ_NONE64)
        return 0;
    const uint32_t nu = uint32_t(*now >> 32), nl = uint32_t(*now), tu = uint32_t(d->target >> 32),
                   tl = uint32_t(d->target);
    bool due;
    if (count_mode == 1)
        due = int32_t(nu) > int32_t(tu) || (nu == tu && nl >= tl);
    else
        // A target at most 5 minor ticks ahead counts as reached.
        due = nu > tu || (nu == tu && (nl >= tl || tl - nl <= 5));
    if (!due)
        return 0;
    d->target = ZKDAQ_NONE64;
    return 1;
}

int ZkDaq_DueTimeActive(const ZkDaq_due_time *d) { return d->target != ZKDAQ_NONE64; }
void ZkDaq_DeactivateDueTime(ZkDaq_due_time *d) { d->target = ZKDAQ_NONE64; }

void ZkDaq_switchBuffers(void *, ZkDaq_foreground_table *, ZkDaq_list_state *s)
{
    ZkDaq_list_buffer *cur = s->current.admin, *next = s->next.admin;
    if (cur && next && cur != next) {
        const uint8_t k = cur->window_index & 1;
        if (cur->window_start[k] != ZKDAQ_NONE64 && cur->window_stop[k] == ZKDAQ_NONE64) {
            // The open window goes on in the new ring from its first record.
            const uint8_t n = next->window_index & 1;
            next->window_start[n] = 0;
            next->window_start_time[n] = {0, 0};
        }
    }
    s->current = s->next;
}

namespace {

int update_dynamic_config(void *ctx, ZkDaq_list_state *s, ZkDaq_foreground_table *fg)
{
    if (!s)
        return ZKDAQ_ERR_NULL;
    ZkDaq_list_configuration &a = s->applied_cfg, &p = s->pending_cfg;
    p.retired = a.variables;
    a.variables = p.variables;
    a.sample_size = p.sample_size;
    a.variable_count = p.variable_count;
    if (a.divider != p.divider)
        s->divider_counter = 0;
    a.divider = p.divider;
    a.duration = p.duration;
    a.duration_enabled = p.duration_enabled;
    p.variables = nullptr;
    p.sample_size = 0;
    p.variable_count = 0;
    // What apply staged for a live list: the record type, the pre-trigger
    // samples, the due-time intervals and fresh trigger histories.
    const ZkDaq_staged &st = s->staged;
    s->record_type = st.record_type;
    s->start.pretrigger_samples = st.pretrigger_samples;
    s->start.pretrigger_remainder = st.pretrigger_remainder;
    s->start.delay.interval = st.interval[ZKDAQ_DUE_START_DELAY];
    s->start.due.interval = st.interval[ZKDAQ_DUE_START];
    s->stop.delay.interval = st.interval[ZKDAQ_DUE_STOP_DELAY];
    s->stop.due.interval = st.interval[ZKDAQ_DUE_STOP];
    s->duration_due.interval = st.interval[ZKDAQ_DUE_DURATION];
    s->start.context.resultType = a.start_eqn.result_type;
    s->stop.context.resultType = a.stop_eqn.result_type;
    resetTriggerHistory(ctx, &s->start);
    resetTriggerHistory(ctx, &s->stop);
    ZkDaq_switchBuffers(ctx, fg, s);
    if (s->state == ZKDAQ_LIST_RECORDING) {
        ZkDaq_DeactivateDueTime(&s->duration_due);
        ZkDaq_SetDueTime(a.count_mode, &s->recording_start, &s->duration_due, 1);
    }
    s->config_version++;
    return 0;
}

}  // namespace

int ZkDaq_configUpdate(void *ctx, ZkDaq_foreground_table *fg, ZkDaq_list_state *s)
{
    if (s->takeover_request != 1 || s->edit_lock != 0)
        return 0;
    int rc = update_dynamic_config(ctx, s, fg);
    std::atomic_signal_fence(std::memory_order_release);
    s->takeover_request = 0;
    return rc;
}

int _ZkDaq_Service(int, int, int index, ts_timestamp *)
{
    if (uint32_t(index) >= ZKDAQ_SERVICES)
        return ZKDAQ_ERR_RANGE;
    if (g_DaqManagerBG.initialised == 0)
        return 0;
    return 0;
}
