// The foreground half of the data acquisition service: called once per
// occurrence of a numbered service (0..63). It never allocates, takes no lock
// and never talks to the host.
#include <atomic>
#include <initializer_list>

#include "daq/daq_intern.h"
#include "daq/daq_list.h"

namespace {

ts_timestamp as_stamp(uint64_t v) { return {uint32_t(v >> 32), uint32_t(v)}; }
uint64_t as_word(const ts_timestamp &t) { return uint64_t(t.mat) << 32 | t.mit; }

}  // namespace

// Arms d at *now plus its interval and returns 1, or returns 0 when no interval is configured and
// leaves the target as it was. In count mode minus_one makes the starting call the first one
// counted: an interval of 10 from call 100 is due at 109, not 110.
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

// A due time fires once: the call that finds it reached also disarms it, so the caller must act on
// the 1. For stamps with equal upper halves, target 100 is due from 95 on, and 94 is too early.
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
    // The same ring must not be treated as a new one: its open window would be moved back to
    // record 0.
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
    // Variables and plan change hands by pointer. The old ones are parked in the pending
    // configuration instead of being freed here, so they must be saved before they are
    // overwritten.
    p.retired = a.variables;
    a.variables = p.variables;
    p.retired_plan = a.plan;
    a.plan = p.plan;
    p.plan = nullptr;
    a.sample_size = p.sample_size;
    a.variable_count = p.variable_count;
    // A new divider begins with a sample: the take-over runs before the sample of the same call,
    // which then finds the counter at 0.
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
    // The duration goes on counting from the start of the recording, not from the take-over: a
    // start at call 100 and a new interval of 50 give 149. The old target is cleared first because
    // ZkDaq_SetDueTime leaves it standing when there is no new interval.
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
    // A held edit lock only postpones the take-over: the request stays set and is looked at again
    // on a later call.
    if (s->takeover_request != 1 || s->edit_lock != 0)
        return 0;
    int rc = update_dynamic_config(ctx, s, fg);
    // Keeps the compiler from moving the stores of the take-over behind the one that clears the
    // request.
    std::atomic_signal_fence(std::memory_order_release);
    s->takeover_request = 0;
    return rc;
}

namespace {

const ts_timestamp ZkDaqInvalidTimestamp{0, 0};

uint64_t now_of(const ZkDaq_list_state *s, const ZkDaq_service_group *g, const ts_timestamp &t)
{
    return s->applied_cfg.count_mode == 1 ? uint64_t(g->calls) : uint64_t(t.mat) << 32 | t.mit;
}

// Turns a new host command into event bits.
uint32_t process_command(ZkDaq_list_state *s, ZkDaq_service_group *g, const ts_timestamp &t, ZkDaq_list_buffer *b,
                         uint32_t command)
{
    const ZkDaq_list_configuration &c = s->applied_cfg;
    if (command == ZKDAQ_CMD_DEACTIVATE)
        return s->state != ZKDAQ_LIST_INACTIVE ? uint32_t(ZKDAQ_EVW_STOP_COMMAND) : 0u;
    if (command != ZKDAQ_CMD_ACTIVATE && command != ZKDAQ_CMD_ACTIVATE_PRETRIGGER)
        return 0;
    const uint8_t w = b->window_index & 1;
    // Activation needs an inactive list and a window slot with both marks cleared. Otherwise it
    // yields no event, and since the caller acknowledges the command all the same, it is not tried
    // again.
    if (s->state != ZKDAQ_LIST_INACTIVE || b->window_start[w] != ZKDAQ_NONE64 || b->window_stop[w] != ZKDAQ_NONE64)
        return 0;
    ZkDaq_ResetStartPointReference(s, b);
    const uint64_t now = now_of(s, g, t);
    // ZkDaq_SetDueTime does not touch a due time without an interval, so a target left from an
    // earlier recording could still fire.
    for (ZkDaq_due_time *d : {&s->start.delay, &s->start.due, &s->stop.delay, &s->stop.due, &s->duration_due})
        ZkDaq_DeactivateDueTime(d);
    if (c.start_on_activation == 1) {
        ZkDaq_SetDueTime(c.count_mode, &now, &s->stop.due, 0);
        ZkDaq_SetDueTime(c.count_mode, &now, &s->duration_due, 1);
        s->recording_start = now;
        return ZKDAQ_EVW_ACTIVATE | ZKDAQ_EVW_IMMEDIATE_TRIGGER;
    }
    ZkDaq_SetDueTime(c.count_mode, &now, &s->start.due, 0);
    return c.record_pretrigger == 1 && s->start.pretrigger_samples != -1 ? ZKDAQ_EVW_ACTIVATE_PRETRIGGER
                                                                         : ZKDAQ_EVW_ACTIVATE;
}

}  // namespace

// Serves one list in one service call. Ring switch and take-over come first, so that the rest
// works with one ring and one configuration; then come the host's command, the pre-trigger fill,
// the triggers and the sample. The divider moves on last, because the event processing samples
// when it stands at 0.
int ZkDaq_processDaqList(uint32_t arg, ZkDaq_foreground_table *fg, ZkDaq_service_group *g, ZkDaq_list_state *s,
                         const ts_timestamp pair[2])
{
    if (s->ring_switch_request == 1) {
        ZkDaq_switchBuffers(nullptr, fg, s);
        s->ring_switch_request = 0;
    }
    if (s->takeover_request == 1 && s->edit_lock == 0)
        ZkDaq_configUpdate(nullptr, fg, s);
    ZkDaq_list_buffer *b = s->current.admin;
    if (!b)
        return s->takeover_request ? ZKDAQ_ERR_NULL : 0;
    const ZkDaq_list_configuration &c = s->applied_cfg;
    const ts_timestamp &t = pair[c.ts_source == 1 ? 1 : 0];
    const uint32_t command = s->command;
    // The upper half of the word is a sequence number, the lower half the command: 0x00030001 is
    // command 1 with number 3. It runs once, when its number differs from the acknowledged one.
    if (uint16_t(command >> 16) != s->ack_seq) {
        const uint32_t ev = process_command(s, g, t, b, command & 0xFFFFu);
        ZkDaq_ProcessListEvents(arg, g, s, &t, fg, ev, 0, 0, &ZkDaqInvalidTimestamp);
        s->ack_seq = uint16_t(command >> 16);
    }
    if (s->state == ZKDAQ_LIST_INACTIVE)
        return 0;
    if (s->state == ZKDAQ_LIST_PRETRIGGER) {
        // Triggers are not evaluated until enough records have followed the activation. Then the
        // start due time is counted from here, and the triggers are evaluated in this same call.
        const uint64_t filled = b->write_seq - b->activation_seq;
        const uint64_t need = uint64_t(uint32_t(s->start.pretrigger_samples)) +
                              (s->divider_counter != 0 && s->start.pretrigger_remainder >= s->divider_counter);
        if (filled >= need) {
            ZkDaq_ProcessListEvents(arg, g, s, &t, fg, ZKDAQ_EVW_PRETRIGGER_FILLED, 0, 0, &ZkDaqInvalidTimestamp);
            const uint64_t now = now_of(s, g, t);
            ZkDaq_SetDueTime(c.count_mode, &now, &s->start.due, 0);
        }
    }
    uint32_t ev = 0;
    uint64_t position = 0;
    ts_timestamp pretrigger{0, 0};
    int status = 0;
    if (s->state != ZKDAQ_LIST_PRETRIGGER) {
        const ts_timestamp copy = t;
        status = ZkDaq_EvaluateTriggerCondition(arg, g, s, &copy, fg, &ev, &position, &pretrigger, b);
    }
    // The sample bit is set whether or not a recording runs: the records written before a start
    // are what a pre-trigger window reaches back to.
    ZkDaq_ProcessListEvents(arg, g, s, &t, fg, ev | ZKDAQ_EVW_SAMPLE, uint32_t(position >> 32), uint32_t(position),
                            &pretrigger);
    // With divider 3 the counter runs 0, 1, 2, 0, which samples every third call; dividers 0 and 1
    // both sample on every call.
    if (++s->divider_counter >= c.divider)
        s->divider_counter = 0;
    return status;
}

int _ZkDaq_Service(int arg, int, int index, ts_timestamp *time)
{
    if (!time || g_DaqManagerBG.initialised == 0)
        return 0;
    ZkDaq_application *a = g_DaqManagerBG.first_application;
    ZkDaq_foreground_table *fg = a ? a->foreground : nullptr;
    if (!fg)
        return 0;
    // The cast turns a negative index into a large number, so one comparison covers both ends.
    if (uint32_t(index) >= ZKDAQ_SERVICES)
        return ZKDAQ_ERR_RANGE;
    // Read once per call, so that lists with the same time source get the same stamp for this
    // occurrence.
    ts_timestamp pair[2] = {*time, {0, 0}};
    ts_timestamp_read(&pair[1]);
    if (index != 0) {
        fg->task_time = pair[0];
        fg->board_time = pair[1];
    }
    ZkDaq_service_group *g = fg->groups[index];
    if (!g)
        return 0;
    g->calls++;
    int status = 0;
    for (ZkDaq_list_state *s = g->first; s; s = s->next_in_group) {
        if (s->applied != 1)
            continue;
        // An error in one list does not cost the others their turn; the last error is the one
        // returned.
        if (int rc = ZkDaq_processDaqList(uint32_t(arg), fg, g, s, pair))
            status = rc;
    }
    return status;
}
