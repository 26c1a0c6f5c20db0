// Trigger evaluation and list events: each sample decides from the start and
// stop triggers what happened, and the event processing turns that into the
// list's state, the window marks of its ring and the records in it.
#include <type_traits>

#include "daq/daq_intern.h"
#include "daq/daq_list.h"

namespace {

// Runs one typed evaluator and reduces its result to 0 or 1 in *condition. A float is tested as
// not equal to 0.0, so a NaN from a successful evaluation fires as well. The evaluator's return
// code goes back unchanged, so a caller can tell a false equation from a failed one.
template <typename T, typename F>
int32_t evaluate(F evaluator, const ZkDaq_trigger_equation *eq, ZkRpnEqn_context *ctx, uint8_t *condition,
                 uint32_t spare1, uint32_t spare2)
{
    // Starts at 0 and counts only when the evaluator succeeded: an
    // equation in error never fires a trigger.
    T result{};
    int32_t rc = evaluator(eq->tokens, eq->length, ctx, &result, spare1, spare2);
    if constexpr (sizeof(T) == 8 && !std::is_floating_point_v<T>)
        *condition = rc == 0 && double(result) != 0.0;
    else if constexpr (std::is_floating_point_v<T>)
        *condition = rc == 0 && !(double(result) == 0.0);
    else
        *condition = rc == 0 && result != 0;
    return rc;
}

uint64_t now_of(uint32_t count_mode, const ZkDaq_service_group *g, const ts_timestamp *t)
{
    // Both clocks share one 64-bit form: the group's call counter in count mode, otherwise the
    // stamp with mat in the upper half, so mat 2 and mit 5 give 0x200000005.
    return count_mode == 1 ? uint64_t(g ? g->calls : 0) : uint64_t(t->mat) << 32 | t->mit;
}

}  // namespace

// The result type picks the evaluator and the C++ type it writes into. An unknown type returns
// before *condition is touched, so a caller must preset it, as ZkDaq_EvaluateTriggerCondition does
// with 0.
int ZkDaq_CalculateTriggerCondition(uint32_t, const ZkDaq_trigger_equation *eq, ZkRpnEqn_context *context,
                                    ZkDaq_foreground_table *, uint8_t *condition, uint32_t spare1, uint32_t spare2)
{
    switch (eq->result_type) {
    case 0x101: return evaluate<uint8_t>(ZkRpnEqn_CalculateUInt8Value, eq, context, condition, spare1, spare2);
    case 0x102: return evaluate<int8_t>(ZkRpnEqn_CalculateInt8Value, eq, context, condition, spare1, spare2);
    case 0x103: return evaluate<uint16_t>(ZkRpnEqn_CalculateUInt16Value, eq, context, condition, spare1, spare2);
    case 0x104: return evaluate<int16_t>(ZkRpnEqn_CalculateInt16Value, eq, context, condition, spare1, spare2);
    case 0x105: return evaluate<uint32_t>(ZkRpnEqn_CalculateUInt32Value, eq, context, condition, spare1, spare2);
    case 0x106: return evaluate<int32_t>(ZkRpnEqn_CalculateInt32Value, eq, context, condition, spare1, spare2);
    case 0x107: return evaluate<uint64_t>(ZkRpnEqn_CalculateUInt64Value, eq, context, condition, spare1, spare2);
    case 0x108: return evaluate<int64_t>(ZkRpnEqn_CalculateInt64Value, eq, context, condition, spare1, spare2);
    case 0x109: return evaluate<float>(ZkRpnEqn_CalculateFloat32Value, eq, context, condition, spare1, spare2);
    case 0x10A: return evaluate<double>(ZkRpnEqn_CalculateFloat64Value, eq, context, condition, spare1, spare2);
    default: return ZKRPN_E_RESULT_TYPE;
    }
}

// Decides only what happened: it arms and clears due times and trigger histories but leaves
// s->state to ZkDaq_ProcessListEvents, which needs *events afterwards. *start_position and
// *pretrigger_start are written only for a pre-trigger start. The returned status is that of the
// equation evaluated last, so a stop equation replaces the status of the start equation.
int ZkDaq_EvaluateTriggerCondition(uint32_t arg, ZkDaq_service_group *g, ZkDaq_list_state *s, const ts_timestamp *t,
                                   ZkDaq_foreground_table *fg, uint32_t *events, uint64_t *start_position,
                                   ts_timestamp *pretrigger_start, ZkDaq_list_buffer *b)
{
    const ZkDaq_list_configuration &c = s->applied_cfg;
    const uint32_t mode = s->trigger_mode, cm = c.count_mode;
    const uint64_t now = now_of(cm, g, t);
    const uint32_t app_data = fg ? fg->application_data : 0;
    uint32_t ev = 0;
    int status = 0;
    bool started = false;
    if (s->state != ZKDAQ_LIST_RECORDING || c.mark_retriggers == 1) {
        uint8_t fired = 0;
        if (mode & ZKDAQ_MODE_START_EQN)
            status = ZkDaq_CalculateTriggerCondition(arg, &c.start_eqn, &s->start.context, fg, &fired,
                                                     c.service_index, app_data);
        // The due time is looked at only if the equation has not fired, so the equation wins when
        // both hold.
        bool by_due = false;
        if ((mode & ZKDAQ_MODE_START_DUE) && !fired)
            fired = by_due = ZkDaq_CheckDueTime(cm, &now, &s->start.due) == 1;
        if (fired) {
            started = true;
            if (s->state == ZKDAQ_LIST_RECORDING) {
                ev = ZKDAQ_EVW_RETRIGGER;
            } else {
                ev = by_due ? ZKDAQ_EVW_START_DUE : ZKDAQ_EVW_START_TRIGGER;
                // A sample count other than -1 goes before a negative start delay; with neither,
                // the window opens now or once the delay has run. The count gets one more when the
                // divider stands within the remainder: 10 samples, remainder 2 and counter 1 give
                // 11, counter 3 gives 10.
                if (s->start.pretrigger_samples != -1) {
                    ev |= ZKDAQ_EVW_PRETRIGGER_SAMPLES;
                    *start_position = uint32_t(s->start.pretrigger_samples) +
                                      (s->divider_counter != 0 && s->divider_counter <= s->start.pretrigger_remainder);
                } else if (c.start_delay < 0.0) {
                    ev |= ZKDAQ_EVW_PRETRIGGER_TIME;
                    *start_position = b ? b->start_point_ref : 0;
                    *pretrigger_start = *t;
                    ts_sub_time_from_timestamp(pretrigger_start, -c.start_delay);
                } else if (ZkDaq_SetDueTime(cm, &now, &s->start.delay, 0) == 0) {
                    ev |= ZKDAQ_EVW_WINDOW_START;
                }
                ZkDaq_DeactivateDueTime(&s->start.due);
            }
            ZkDaq_SetDueTime(cm, &now, &s->stop.due, 0);
            // Kept because a configuration taken over during the recording works out its duration
            // from here. A retrigger moves it too, and with it the end of the duration.
            s->recording_start = now;
            ZkDaq_SetDueTime(cm, &s->recording_start, &s->duration_due, 1);
            // With retriggers marked, the start equation is evaluated on through the recording and
            // keeps its history.
            if (c.mark_retriggers != 1)
                ZkDaq_ResetTriggerHistory(&s->start.context);
        }
    }
    // In the sample that starts a recording s->state still holds the old value; started lets the
    // stop side run at once, so start and stop can fall in one sample.
    if (s->state == ZKDAQ_LIST_RECORDING || started) {
        if ((mode & (ZKDAQ_MODE_START_EQN | ZKDAQ_MODE_START_DUE)) && ZkDaq_CheckDueTime(cm, &now, &s->start.delay))
            ev |= ZKDAQ_EVW_WINDOW_START;
        // While a stop delay runs, the stop has already been seen; a second one would arm the
        // delay again and push the end further out.
        if (!ZkDaq_DueTimeActive(&s->stop.delay)) {
            uint8_t stopped = 0;
            bool by_due = false;
            if (mode & ZKDAQ_MODE_STOP_EQN)
                status = ZkDaq_CalculateTriggerCondition(arg, &c.stop_eqn, &s->stop.context, fg, &stopped,
                                                         c.service_index, app_data);
            if (mode & ZKDAQ_MODE_STOP_DUE) {
                if (!stopped)
                    stopped = by_due = ZkDaq_CheckDueTime(cm, &now, &s->stop.due) == 1;
                else
                    ZkDaq_DeactivateDueTime(&s->stop.due);
            }
            if (stopped) {
                ev |= by_due ? ZKDAQ_EVW_STOP_DUE : ZKDAQ_EVW_STOP_TRIGGER;
                if (ZkDaq_SetDueTime(cm, &now, &s->stop.delay, 0) == 0)
                    ev |= ZKDAQ_EVW_RECORDING_END;
            }
        }
        if ((mode & (ZKDAQ_MODE_STOP_EQN | ZKDAQ_MODE_STOP_DUE)) && ZkDaq_CheckDueTime(cm, &now, &s->stop.delay))
            ev |= ZKDAQ_EVW_RECORDING_END;
        if (ZkDaq_CheckDueTime(cm, &now, &s->duration_due))
            ev |= ZKDAQ_EVW_RECORDING_END;
        // What is left of this recording must not act on the next one. The start due time is armed
        // anew, so a list that re-arms counts its wait from this end.
        if (ev & ZKDAQ_EVW_RECORDING_END) {
            ZkDaq_DeactivateDueTime(&s->start.delay);
            ZkDaq_DeactivateDueTime(&s->duration_due);
            ZkDaq_DeactivateDueTime(&s->stop.delay);
            ZkDaq_SetDueTime(cm, &now, &s->start.due, 0);
            ZkDaq_ResetTriggerHistory(&s->stop.context);
        }
    }
    *events = ev;
    return status;
}

// Carries out the events in the order their records take in the ring: activation, start, sample,
// stop, end. A mark taken from write_seq before a write points at the record that follows. Without
// a ring nothing happens, not even a change of state.
void ZkDaq_ProcessListEvents(uint32_t arg, ZkDaq_service_group *g, ZkDaq_list_state *s, const ts_timestamp *t,
                             ZkDaq_foreground_table *, uint32_t ev, uint32_t start_hi, uint32_t start_lo,
                             const ts_timestamp *pretrigger_start)
{
    ZkDaq_list_buffer *b = s->current.admin;
    if (!b)
        return;
    auto write = [&](uint32_t type) { return ZkDaq_ListBufferWrite(nullptr, g, s, t, type, arg); };
    // the sample's record, on the divider's turn
    auto sample = [&] {
        if (s->divider_counter == 0)
            write(s->record_type ? s->record_type : ZKDAQ_RECORD_SAMPLE);
    };
    if (ev == ZKDAQ_EVW_SAMPLE) {  // most samples: nothing else happens
        sample();
        return;
    }
    const uint8_t w = b->window_index & 1;
    if (ev & (ZKDAQ_EVW_ACTIVATE | ZKDAQ_EVW_ACTIVATE_PRETRIGGER)) {
        s->recordings = 0;
        s->divider_counter = 0;
        s->state = (ev & ZKDAQ_EVW_ACTIVATE) ? ZKDAQ_LIST_ARMED : ZKDAQ_LIST_PRETRIGGER;
        write(ZKDAQ_RECORD_ACTIVATED);
        // Taken after the activation record, so the pre-trigger fill counts only what follows it.
        b->activation_seq = b->write_seq;
    }
    if (ev & ZKDAQ_EVW_PRETRIGGER_FILLED)
        s->state = ZKDAQ_LIST_ARMED;
    // A window already open keeps its start. For a pre-trigger of 10 samples with activation_seq
    // 5, write_seq 100 puts the start at 90 and write_seq 12 puts it at 5.
    if (b->window_start[w] == ZKDAQ_NONE64) {
        const uint64_t position = uint64_t(start_hi) << 32 | start_lo;
        if (ev & (ZKDAQ_EVW_IMMEDIATE_TRIGGER | ZKDAQ_EVW_WINDOW_START)) {
            b->window_start[w] = b->write_seq;
            b->window_start_time[w] = {0, 0};
        } else if (ev & ZKDAQ_EVW_PRETRIGGER_SAMPLES) {
            // Never before the activation.
            b->window_start[w] =
                b->activation_seq + position >= b->write_seq ? b->activation_seq : b->write_seq - position;
            b->window_start_time[w] = {0, 0};
        } else if (ev & ZKDAQ_EVW_PRETRIGGER_TIME) {
            b->window_start[w] = position;
            b->window_start_time[w] = pretrigger_start ? *pretrigger_start : ts_timestamp{0, 0};
        }
    }
    const bool start = ev & (ZKDAQ_EVW_START_TRIGGER | ZKDAQ_EVW_START_DUE);
    // Without a pre-trigger the divider restarts, so the sample of the trigger itself is recorded.
    // With one, the samples already in the ring set the rhythm, which has to go on unbroken.
    if (start && !(ev & (ZKDAQ_EVW_PRETRIGGER_SAMPLES | ZKDAQ_EVW_PRETRIGGER_TIME)))
        s->divider_counter = 0;
    if (ev & ZKDAQ_EVW_START_DUE)
        write(ZKDAQ_RECORD_START_DUE);
    else if (ev & (ZKDAQ_EVW_START_TRIGGER | ZKDAQ_EVW_RETRIGGER))
        write(ZKDAQ_RECORD_START);
    if (start || (ev & ZKDAQ_EVW_IMMEDIATE_TRIGGER)) {
        // Counted for the re-arm limit below; a retrigger belongs to the running recording and
        // does not count.
        s->recordings++;
        s->state = ZKDAQ_LIST_RECORDING;
    }
    if (start)
        s->state_events = s->state_events | ZKDAQ_EV_STARTED;
    if (ev & ZKDAQ_EVW_SAMPLE)
        sample();
    const bool stop = ev & (ZKDAQ_EVW_STOP_TRIGGER | ZKDAQ_EVW_STOP_DUE);
    // The stop can come while the start delay still runs. The window then opens at the stop
    // record, so that the end has a window to close.
    if (stop && b->window_start[w] == ZKDAQ_NONE64) {
        b->window_start[w] = b->write_seq;
        b->window_start_time[w] = {0, 0};
    }
    if (ev & ZKDAQ_EVW_STOP_TRIGGER)
        write(ZKDAQ_RECORD_STOP);
    else if (ev & ZKDAQ_EVW_STOP_DUE)
        write(ZKDAQ_RECORD_STOP_DUE);
    if (stop)
        s->state_events = s->state_events | ZKDAQ_EV_STOPPED;
    const bool end = ev & ZKDAQ_EVW_RECORDING_END;
    const bool ends = ev & (ZKDAQ_EVW_RECORDING_END | ZKDAQ_EVW_STOP_COMMAND | ZKDAQ_EVW_APPLICATION_STOP);
    bool closed = false;
    uint64_t mark = 0;
    if (ends) {
        // Only an open window gets a stop mark, the position of the closing record about to be
        // written. The index moves on to the other of the two slots, while w goes on naming the
        // closed one.
        if (b->window_start[w] != ZKDAQ_NONE64 && b->window_stop[w] == ZKDAQ_NONE64) {
            mark = b->write_seq;
            b->window_stop[w] = mark;
            b->window_index = w == 1 ? 0 : w + 1;
            closed = true;
        }
        s->state = ZKDAQ_LIST_STOPPED;
    }
    if (ev & ZKDAQ_EVW_APPLICATION_STOP) {
        write(ZKDAQ_RECORD_APP_STOP);
        write(ZKDAQ_RECORD_ENDED);
        s->state = ZKDAQ_LIST_INACTIVE;
    }
    if (end)
        write(ZKDAQ_RECORD_WINDOW_END);
    const ZkDaq_list_configuration &c = s->applied_cfg;
    // With rearm_count 2 the ends of recordings 1 and 2 leave the list stopped, ready for another
    // start, and the end of the third makes it inactive.
    if ((ev & ZKDAQ_EVW_STOP_COMMAND) || (end && (c.single_shot == 1 || c.rearm_count < s->recordings))) {
        write(ZKDAQ_RECORD_ENDED);
        s->state = ZKDAQ_LIST_INACTIVE;
    }
    // With a start at 40 and the mark at 50 the stop moves back to 49; with both at 50 the two
    // marks are cleared.
    if (closed && b->write_seq == mark) {
        // The closing record was refused (a full ring): the window ends at
        // its last written record, so no later sample is shipped as its end.
        if (mark > b->window_start[w])
            b->window_stop[w] = mark - 1;
        else
            b->window_start[w] = b->window_stop[w] = ZKDAQ_NONE64;  // it holds no record at all
    }
}
