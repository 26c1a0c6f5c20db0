// Applying a list's configuration: the checks, the service group, the data
// channel on first use, the due times and pre-trigger samples, a fresh ring,
// the static fields copied over; the live fields and everything the
// foreground reads while it records are handed over through the take-over
// request, set last.
#include <atomic>
#include <cmath>
#include <initializer_list>
#include <cstring>

#include "daq/daq_intern.h"
#include "daq/daq_list.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "platform/memory.h"

namespace {

constexpr uint32_t DEFAULT_EQN_TYPE = 0x105;
constexpr uint32_t DEFAULT_EQN_CONST = 0x305;

// A time of the configuration as a due-time interval: service calls rounded
// up in count mode, else a time stamp upper word first. Saturates.
uint64_t interval_of(double value, bool count_mode)
{
    if (count_mode) {
        // Rounding up means a due time never comes early: 2.1 calls become 3. The negated
        // comparison also sends NaN to 0.
        double c = std::ceil(value);
        if (!(c > 0.0))
            return 0;
        // The constant rounds to 2^63 as a double, the first value that a conversion to int64_t
        // cannot hold.
        if (c >= 9223372036854775807.0)
            return uint64_t(INT64_MAX);
        return uint64_t(int64_t(c));
    }
    ts_timestamp t;
    ts_timestamp_calculate(&t, std::isfinite(value) ? value : 0.0);
    return uint64_t(t.mat) << 32 | t.mit;
}

uint32_t *default_tokens()
{
    // Two words of four bytes, matching the length 8 set by ZkDaq_CreateListConfiguration. If
    // memory runs out the token pointer stays null, and copy_equation later refuses the equation.
    auto *t = static_cast<uint32_t *>(hblib_malloc(8));
    if (t) {
        // Tokens are kept in the board's order (big-endian words).
        store_be32(t, DEFAULT_EQN_CONST);
        store_be32(t + 1, 0);
    }
    return t;
}

int copy_equation(ZkDaq_trigger_equation &to, const ZkDaq_trigger_equation &from)
{
    if (!from.tokens)
        return ZKDAQ_ERR_NULL;
    // A buffer of the same length is reused. Otherwise the old one goes first, and the length
    // stays 0 until the new one exists, so a failed allocation leaves a null pointer with length
    // 0.
    if (to.length != from.length || !to.tokens) {
        if (to.tokens)
            hblib_free(to.tokens);
        // An empty equation still gets four bytes, since a null pointer stands for a missing
        // equation.
        to.tokens = static_cast<uint32_t *>(hblib_malloc(from.length ? from.length : 4));
        to.length = 0;
        if (!to.tokens)
            return ZKDAQ_ERR_NULL;
    }
    to.host_word = from.host_word;
    to.result_type = from.result_type;
    to.length = from.length;
    std::memcpy(to.tokens, from.tokens, from.length);
    return 0;
}

}  // namespace

void ZkDaq_CreateListConfiguration(void *, ZkDaq_list *l, ZkDaq_list_configuration *c)
{
    if (!c || !l || !l->server || !l->server->application)
        return;
    // Overwrites whatever was there without freeing it, so a configuration in use has to go
    // through ZkDaq_DeleteListConfiguration first.
    std::memset(static_cast<void *>(c), 0, sizeof *c);
    c->divider = 1;
    c->start_eqn = {DEFAULT_EQN_TYPE, DEFAULT_EQN_TYPE, 8, default_tokens()};
    c->stop_eqn = {DEFAULT_EQN_TYPE, DEFAULT_EQN_TYPE, 8, default_tokens()};
    // Negative due times mean none. A sample period of -1 means not yet set, and
    // checkConfigurationConsistency refuses it until the client supplies one.
    c->start_due = -1.0;
    c->stop_due = -1.0;
    c->sample_period = -1.0;
    c->sizing_period = 0.001;
    c->rearm_count = 0xFFFFFFFFu;
    c->reserved_a = 0xFFFFFFFFu;
    c->reserved_b = 0xFFFFFFFFu;
    l->changed = 1;
}

int ZkDaq_DeleteListConfiguration(void *, ZkDaq_application *, ZkDaq_list_configuration *c)
{
    if (!c)
        return ZKDAQ_ERR_NULL;
    // Each pointer is cleared once freed, so a second call finds nothing left to free. The
    // structure itself stays with its owner.
    for (uint32_t **p : {&c->start_eqn.tokens, &c->stop_eqn.tokens}) {
        if (*p)
            hblib_free(*p);
        *p = nullptr;
    }
    for (ZkDaq_variable_descriptor **p : {&c->variables, &c->retired}) {
        if (*p)
            hblib_free(*p);
        *p = nullptr;
    }
    ZkDaq_DeleteCopyPlan(&c->plan);
    ZkDaq_DeleteCopyPlan(&c->retired_plan);
    c->variable_count = 0;
    c->sample_size = 0;
    return 0;
}

uint32_t ZkDaq_GetBufferElementSize(void *, const ZkDaq_list_state *s, int which)
{
    if (!s)
        return 0;
    // A nonzero which selects the applied configuration. The 8 extra bytes for a time stamp follow
    // the state's record type, not second_ts of the chosen configuration: 12 data bytes give 20
    // with it.
    const ZkDaq_list_configuration &c = which ? s->applied_cfg : s->pending_cfg;
    return c.sample_size + (s->record_type == ZKDAQ_RECORD_SAMPLE_TS ? 8 : 0);
}

namespace {

// The slot count for a ring of `element` data bytes per record and the given
// pre-trigger samples; 0 when that ring is beyond the limit.
uint32_t ring_slots(const ZkDaq_list_configuration &c, uint64_t element, int32_t pretrigger, uint32_t remainder)
{
    // Without a positive sample period the ring is sized from sizing_period, which is 0.001 by
    // default.
    const double period = c.sample_period > 0.0 ? c.sample_period : c.sizing_period;
    return zkdaq_ring_slots(period, c.divider, element, pretrigger, remainder);
}

}  // namespace

uint32_t ZkDaq_GetListBufferElements(void *ctx, const ZkDaq_list *l)
{
    const ZkDaq_list_state *s = l->state;
    return ring_slots(s->pending_cfg, ZkDaq_GetBufferElementSize(ctx, s, 0), s->start.pretrigger_samples,
                      s->start.pretrigger_remainder);
}

void resetTriggerHistory(void *, ZkDaq_trigger_block *b)
{
    resetTriggerHistory(0, &b->context, b->context.resultType);
}

int checkConfigurationConsistency(void *, ZkDaq_list *l)
{
    if (!l || !l->state || !l->server)
        return ZKDAQ_ERR_NULL;
    ZkDaq_application *a = g_DaqManagerBG.first_application;
    if (!a)
        return ZKDAQ_ERR_NO_APPLICATION;
    const ZkDaq_list_configuration &c = l->state->pending_cfg;
    if (c.service_index >= ZKDAQ_SERVICES)
        return ZKDAQ_ERR_RANGE;
    const ZkDaq_service_group *g = a->groups[c.service_index];
    // Lists on one service share its group and so its period, which must match exactly; the first
    // list to use the service sets it.
    if (c.sample_period == -1.0 || (g && g->period != c.sample_period))
        return ZKDAQ_ERR_INCONSISTENT;
    // A list without variables is accepted only if at least one of the two reserved fields has
    // been changed from its default.
    if (!c.variables && c.reserved_a == 0xFFFFFFFFu && c.reserved_b == 0xFFFFFFFFu)
        return ZKDAQ_ERR_INCONSISTENT;
    // The delay must be strictly shorter than the duration, so 0.5 against 0.5 is refused. Written
    // as a negation, the test also refuses NaN.
    if (c.duration_enabled && !(c.start_delay < c.duration))
        return ZKDAQ_ERR_INCONSISTENT;
    return 0;
}

// Copies the static part, with each equation's tokens going into a buffer of the applied side's
// own. Divider, duration, variables, sample size and copy plan are not copied here. A failed
// equation copy returns at once and leaves the fields before it already changed.
int copyListConfiguration(void *, ZkDaq_application *, ZkDaq_list *l)
{
    ZkDaq_list_state *s = l->state;
    ZkDaq_list_configuration &to = s->applied_cfg;
    const ZkDaq_list_configuration &from = s->pending_cfg;
    if (int rc = copy_equation(to.start_eqn, from.start_eqn))
        return rc;
    to.start_due = from.start_due;
    // The mode bit mirrors whether a start due time exists; 0 is a valid due time, a negative one
    // is not.
    s->trigger_mode = from.start_due >= 0.0 ? s->trigger_mode | ZKDAQ_MODE_START_DUE
                                            : s->trigger_mode & ~ZKDAQ_MODE_START_DUE;
    if (int rc = copy_equation(to.stop_eqn, from.stop_eqn))
        return rc;
    to.stop_due = from.stop_due;
    s->trigger_mode = from.stop_due >= 0.0 ? s->trigger_mode | ZKDAQ_MODE_STOP_DUE
                                           : s->trigger_mode & ~ZKDAQ_MODE_STOP_DUE;
    to.start_delay = from.start_delay;
    to.stop_delay = from.stop_delay;
    to.count_mode = from.count_mode;
    to.start_on_activation = from.start_on_activation;
    to.ts_source = from.ts_source;
    to.mark_retriggers = from.mark_retriggers;
    to.single_shot = from.single_shot;
    to.record_pretrigger = from.record_pretrigger;
    to.second_ts = from.second_ts;
    to.reserved_a = from.reserved_a;
    to.reserved_b = from.reserved_b;
    to.service_index = from.service_index;
    to.sample_period = from.sample_period;
    to.sizing_period = from.sizing_period;
    to.rearm_count = from.rearm_count;
    return 0;
}

// Runs in the background while the foreground may interrupt at any point. Checks come first, then
// service group and channel, then the staged values and the new ring, and the request last.
// *completion receives the configuration version that follows the present one. An error return can
// leave a new group or channel in place; a later apply uses them again.
int ZkDaq_ApplyListConfiguration(void *ctx, uint32_t, const ZkDaq_object_handle *h, const void **descriptor,
                                 uint32_t *completion)
{
    ZkDaq_list *l = ZkDaq_ListOf(h);
    if (!l)
        return ZKDAQ_ERR_HANDLE;
    ZkDaq_application *a = l->server ? l->server->application : nullptr;
    if (!a)
        return ZKDAQ_ERR_NULL;
    if (int rc = checkConfigurationConsistency(ctx, l))
        return rc;
    // An unchanged configuration may be applied again while the list is active; a changed one
    // needs the list deactivated.
    if (l->changed && !ZkDaq_IsDeactivated(l))
        return ZKDAQ_ERR_ACTIVE;
    ZkDaq_list_state *s = l->state;
    // The reader may lag behind on a ring that is neither current nor next. Until it has moved on,
    // no further ring is created. On the first apply the pointers are null and compare equal.
    if (l->read.admin != s->current.admin && l->read.admin != s->next.admin)
        return ZKDAQ_ERR_OLD_RING;
    const ZkDaq_list_configuration &p = s->pending_cfg;
    if (p.service_index >= ZKDAQ_SERVICES)
        return ZKDAQ_ERR_RANGE;
    const uint32_t element = p.sample_size + (p.second_ts ? 8 : 0);
    if (element > ZKDAQ_MAX_ELEMENT)
        return ZKDAQ_ERR_RING_FULL;

    ZkDaq_service_group *g = a->groups[p.service_index];
    if (!g) {
        g = static_cast<ZkDaq_service_group *>(hblib_malloc(sizeof(ZkDaq_service_group)));
        if (!g)
            return ZKDAQ_ERR_NULL;
        std::memset(static_cast<void *>(g), 0, sizeof *g);
        // The group is filled in before its pointer is stored, so the foreground cannot meet one
        // without a period.
        g->period = p.sample_period;
        a->groups[p.service_index] = g;
        if (a->foreground)
            a->foreground->groups[p.service_index] = g;
    }
    if (l->group != g) {
        // Out of the old chain first, then into the new one with its next
        // already set, so a walking foreground never strays between chains.
        if (l->group) {
            // Walks the links rather than the nodes, so removing the first state needs no special
            // case.
            ZkDaq_list_state **link = &l->group->first;
            while (*link && *link != s)
                link = &(*link)->next_in_group;
            if (*link)
                *link = s->next_in_group;
        }
        s->next_in_group = g->first;
        g->first = s;
        l->group = g;
    }
    // The channel is created once and kept for later applies.
    if (!l->channel) {
        l->channel = ZkDaq_CreateDataChannel(ctx, l);
        if (!l->channel)
            return ZKDAQ_ERR_NULL;
    }

    // Record type, pre-trigger samples and due-time intervals are staged:
    // the foreground takes them over with the configuration.
    ZkDaq_staged st{};
    st.record_type = p.second_ts ? ZKDAQ_RECORD_SAMPLE_TS : ZKDAQ_RECORD_SAMPLE;
    // A divider of 0 is treated as 1.
    const uint32_t divider = p.divider ? p.divider : 1;
    uint32_t n = 0;
    bool pretrigger = false;
    // A negative start delay asks for samples from before the trigger. In count mode it is already
    // in service calls, so -2.5 gives 3; otherwise the group's period converts it into steps.
    if (p.count_mode && p.start_delay < 0.0) {
        n = zkdaq_to_u32(std::ceil(-p.start_delay));
        pretrigger = true;
    } else if (g->period > 0.0 && p.start_delay < 0.0) {
        n = zkdaq_pretrigger_steps(p.start_delay, g->period);
        pretrigger = true;
    }
    // These two values stand for no pre-trigger.
    st.pretrigger_samples = -1;
    st.pretrigger_remainder = 0xFFFFFFFFu;
    if (pretrigger) {
        const zkdaq_pretrigger samples = zkdaq_pretrigger_of(n, divider);
        if (samples.refused)
            return ZKDAQ_ERR_RING_CREATE;
        st.pretrigger_samples = samples.samples;
        st.pretrigger_remainder = samples.remainder;
    }
    const bool count = p.count_mode != 0;
    // The marker means no due time, and only the entries the configuration uses are replaced
    // below.
    for (uint64_t &i : st.interval)
        i = ZKDAQ_NONE64;
    // A start delay of 0 needs no due time, hence the strict comparison; for the others 0 is a
    // valid time and a negative value means none.
    if (p.start_delay > 0.0)
        st.interval[ZKDAQ_DUE_START_DELAY] = interval_of(p.start_delay, count);
    if (p.start_due >= 0.0)
        st.interval[ZKDAQ_DUE_START] = interval_of(p.start_due, count);
    if (p.stop_delay >= 0.0)
        st.interval[ZKDAQ_DUE_STOP_DELAY] = interval_of(p.stop_delay, count);
    if (p.stop_due >= 0.0)
        st.interval[ZKDAQ_DUE_STOP] = interval_of(p.stop_due, count);
    if (p.duration_enabled == 1)
        st.interval[ZKDAQ_DUE_DURATION] = interval_of(p.duration, count);
    const uint32_t slots = ring_slots(p, element, st.pretrigger_samples, st.pretrigger_remainder);
    if (slots == 0)
        return ZKDAQ_ERR_RING_CREATE;

    // A take-over or ring switch a previous apply or the background left
    // pending is withdrawn under the edit lock before anything it names is
    // touched: the foreground keeps its current configuration and ring until
    // this apply's request, set last.
    s->edit_lock = 1;
    s->takeover_request = 0;
    s->ring_switch_request = 0;
    s->edit_lock = 0;
    // Written only after the withdrawal above, so the foreground cannot take over a half-written
    // set.
    s->staged = st;
    // A next ring that was never switched to is destroyed, unless the foreground or the reader is
    // using the same one. The entry is emptied either way.
    if (s->next.admin && s->next.admin != s->current.admin && s->next.admin != l->read.admin)
        ZkDaq_DestroyListBuffer(ctx, nullptr, &s->next);
    s->next = {};
    ZkDaq_preemption_point("apply dropped the next ring");
    ZkDaq_ring ring{};
    if (ZkDaq_CreateListBuffer(ctx, l, slots, element, &ring) != 0)
        return ZKDAQ_ERR_RING_CREATE;
    // On the first apply the reader starts on the new ring at once. Later it keeps its present
    // ring, so records still waiting there are not lost by this call.
    if (!l->read.admin) {
        l->read = ring;
        l->read_slots = ring.admin->slot_count;
        l->read_element_size = ring.admin->element_size;
        l->read_seq = 0;
        l->last_window_end = ZKDAQ_NONE64;
        l->window_index = 0;
        l->in_window = 0;
    }
    s->next = ring;

    *descriptor = nullptr;
    // The reply lies in the output object, so the descriptor stays valid after the return. It
    // holds the board addresses of the list status and of the queue buffer, or 0 without a queue;
    // without an output the descriptor stays null.
    if (ZkDaq_output *o = l->channel->first_output) {
        o->apply_reply[0] = board::addr(l->status);
        o->apply_reply[1] = o->queue ? board::addr(o->queue->buffer) : 0;
        *descriptor = o->apply_reply;
    }
    // A failure here returns before the request is set, so the foreground is not asked to take
    // over the incomplete copy.
    if (int rc = copyListConfiguration(ctx, a, l))
        return rc;
    // Addresses are resolved here, once, not at every sample.
    ZkDaq_DeleteCopyPlan(&s->pending_cfg.plan);
    s->pending_cfg.plan = ZkDaq_CreateCopyPlan(s->pending_cfg.variables, s->pending_cfg.variable_count);
    *completion = s->config_version + 1;
    ZkDaq_preemption_point("apply before the take-over request");
    s->applied = 1;
    l->overflow_seen = 0;
    s->ring_overflows = 0;
    ZkDaq_ClearStateEvents(s, ~0u);
    // From here on the configuration counts as unchanged, which lets it be applied again while the
    // list is active.
    l->changed = 0;
    // Last: the foreground takes the whole of it from here on.
    std::atomic_signal_fence(std::memory_order_release);
    // The fence above stops the compiler from moving the earlier stores past this one. It emits no
    // processor barrier, so the ordering covers a foreground that interrupts on the same core.
    s->takeover_request = 1;
    return 0;
}
