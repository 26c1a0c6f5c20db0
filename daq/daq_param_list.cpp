// A list's numbered parameters: static ones go into the pending
// configuration and mark the list changed; dynamic ones (divider, duration)
// are stored under the host edit lock and withdraw a take-over the
// foreground has not served; the application-stop word acts at once.
// Trigger equations are checked and turned into the board's byte order on
// the way in, and back into the host's on the way out.
#include <cmath>
#include <cstring>

#include "daq/daq_intern.h"
#include "daq/daq_list.h"
#include "frame/heap.h"

namespace {

// L_RESERVED_A, L_RESERVED_B and L_ACTIVATIONS can be read but not set. The 0x12 ids must stay one
// unbroken run from L_DURATION to L_SIZING_PERIOD, because ZkDaq_ListSet64 checks them as a range.
enum : uint32_t {
    L_COUNT_MODE = 0x06003001u,
    L_START_ON_ACTIVATION = 0x06003002u,
    L_DIVIDER = 0x06003003u,
    L_TS_SOURCE = 0x06003004u,
    L_MARK_RETRIGGERS = 0x06003006u,
    L_RESERVED_A = 0x06003007u,
    L_RESERVED_B = 0x06003008u,
    L_SERVICE = 0x06003009u,
    L_SECOND_TS = 0x06003010u,
    L_SINGLE_SHOT = 0x06003013u,
    L_RECORD_PRETRIGGER = 0x06003014u,
    L_ACTIVATIONS = 0x06003015u,
    L_APP_STOP = 0x06003016u,
    L_REARM = 0x06003017u,

    L_DURATION = 0x12003101u,
    L_START_DELAY = 0x12003102u,
    L_STOP_DELAY = 0x12003103u,
    L_SAMPLE_PERIOD = 0x12003104u,
    L_START_DUE = 0x12003105u,
    L_STOP_DUE = 0x12003106u,
    L_SIZING_PERIOD = 0x12003107u,

    L_START_EQN = 0xA1003201u,
    L_STOP_EQN = 0xA1003202u,
};

// Times beyond this (seconds, or service calls) are refused: no conversion
// into a time stamp or a count may overflow.
constexpr double TIME_LIMIT = 1e12;

// The static 0/1 flags: id and field.
struct flag_param {
    uint32_t id;
    // A pointer to member, so one table entry serves both reading and writing the field in
    // whichever configuration it is applied to.
    uint32_t ZkDaq_list_configuration::*field;
};
// ZkDaq_ListSet32 and ZkDaq_ListGet32 search this table before their switches, so a flag listed
// here needs no case in either.
constexpr flag_param flags[] = {
    {L_COUNT_MODE, &ZkDaq_list_configuration::count_mode},
    {L_START_ON_ACTIVATION, &ZkDaq_list_configuration::start_on_activation},
    {L_MARK_RETRIGGERS, &ZkDaq_list_configuration::mark_retriggers},
    {L_SECOND_TS, &ZkDaq_list_configuration::second_ts},
    {L_SINGLE_SHOT, &ZkDaq_list_configuration::single_shot},
    {L_RECORD_PRETRIGGER, &ZkDaq_list_configuration::record_pretrigger},
};

const flag_param *flag_of(uint32_t id)
{
    for (const flag_param &f : flags)
        if (f.id == id)
            return &f;
    return nullptr;
}

// A dynamic field is edited under the host edit lock; a take-over the
// foreground has not served is withdrawn.
template <typename F>
void edit_live(ZkDaq_list_state *s, F edit)
{
    // The lock goes up before the request is withdrawn and comes down only after the edit is
    // complete. It is a plain 0/1 word, not a count, so an edit must not call edit_live again: the
    // inner call would release the lock too early.
    s->edit_lock = 1;
    ZkDaq_preemption_point("parameter locked");
    s->takeover_request = 0;
    edit();
    s->edit_lock = 0;
}

// Recognises only an equation that is a single constant of zero. A longer stream that would work
// out to zero still counts as able to fire.
bool is_constant_false(const ZkDaq_trigger_equation &e)
{
    // An equation that was never set, or is empty, can never fire.
    if (!e.tokens || e.length == 0)
        return true;
    if (e.length < 8)
        return false;
    // The words are read big-endian, so the tokens must already be in the board's order, as they
    // are once ZkDaq_ListSetEquation has stored them.
    const uint32_t op = load_be32(e.tokens);
    if (op < 0x301 || op > 0x30A)
        return false;
    // These three codes carry two value words, the rest of the range one. So {0x308, 0, 0} with
    // length 12 and {0x301, 0} with length 8 are constant false, while {0x301, 5} is not.
    if (op == 0x307 || op == 0x308 || op == 0x30A)
        return e.length == 12 && load_be32(e.tokens + 1) == 0 && load_be32(e.tokens + 2) == 0;
    return e.length == 8 && load_be32(e.tokens + 1) == 0;
}

// Also reports the trigger mode bit that belongs to the equation; an id that names no equation
// gives a null slot and mode 0.
ZkDaq_trigger_equation *slot_of(ZkDaq_list_configuration &c, uint32_t id, uint32_t *mode)
{
    *mode = 0;
    if (id == L_START_EQN) {
        *mode = ZKDAQ_MODE_START_EQN;
        return &c.start_eqn;
    }
    if (id == L_STOP_EQN) {
        *mode = ZKDAQ_MODE_STOP_EQN;
        return &c.stop_eqn;
    }
    return nullptr;
}

// The pending equation an id names: 0, -100 without list state, -150.
int equation_slot(const ZkDaq_list *l, uint32_t id, ZkDaq_trigger_equation **slot, uint32_t *mode)
{
    if (!l->state)
        return ZKDAQ_ERR_NULL;
    *slot = slot_of(l->state->pending_cfg, id, mode);
    return *slot ? 0 : ZKDAQ_ERR_PARAMETER_ID;
}

}  // namespace

// The pointer is dereferenced unchecked, so it must not be null.
bool isConstantFalse(const ZkDaq_trigger_equation *e) { return is_constant_false(*e); }

int ZkDaq_ListSet32(ZkDaq_list *l, uint32_t id, uint32_t value)
{
    ZkDaq_list_state *s = l->state;
    if (!s)
        return ZKDAQ_ERR_NULL;
    ZkDaq_list_configuration &p = s->pending_cfg;
    if (const flag_param *f = flag_of(id)) {
        // Flags are strictly 0 or 1. A refused value leaves both the field and the changed mark
        // alone.
        if (value > 1)
            return ZKDAQ_ERR_RANGE;
        p.*(f->field) = value;
        l->changed = 1;
        return 0;
    }
    switch (id) {
    case L_DIVIDER:
        if (value == 0)
            return ZKDAQ_ERR_RANGE;
        // The divider is dynamic: it is edited under the lock and does not mark the list changed.
        edit_live(s, [&] { p.divider = value; });
        return 0;
    case L_TS_SOURCE:
        // A service call offers two time stamps: there is no third to select.
        if (value > 1)
            return ZKDAQ_ERR_RANGE;
        p.ts_source = value;
        l->changed = 1;
        return 0;
    case L_SERVICE:
        if (value >= ZKDAQ_SERVICES)
            return ZKDAQ_ERR_RANGE;
        p.service_index = value;
        l->changed = 1;
        return 0;
    // Stored in the list state, not the pending configuration, so it needs neither the lock nor
    // the changed mark.
    case L_APP_STOP: s->app_stop = value; return 0;
    case L_REARM:
        // Read as signed, the accepted range is -1 to 0x7FFFFFFF: 0xFFFFFFFF passes as -1, while
        // 0xFFFFFFFE is -2 and is refused.
        if (int32_t(value) < -1)
            return ZKDAQ_ERR_RANGE;
        p.rearm_count = value;
        l->changed = 1;
        return 0;
    default: return ZKDAQ_ERR_PARAMETER_ID;
    }
}

// Reads the pending configuration, so the host gets back what it last set, whether or not that has
// been applied. The activation counter and the stop word come from the list state instead.
int ZkDaq_ListGet32(const ZkDaq_list *l, uint32_t id, uint32_t *value)
{
    const ZkDaq_list_state *s = l->state;
    if (!s)
        return ZKDAQ_ERR_NULL;
    const ZkDaq_list_configuration &p = s->pending_cfg;
    if (const flag_param *f = flag_of(id)) {
        *value = p.*(f->field);
        return 0;
    }
    switch (id) {
    case L_DIVIDER: *value = p.divider; return 0;
    case L_TS_SOURCE: *value = p.ts_source; return 0;
    case L_RESERVED_A: *value = p.reserved_a; return 0;
    case L_RESERVED_B: *value = p.reserved_b; return 0;
    case L_SERVICE: *value = p.service_index; return 0;
    case L_ACTIVATIONS: *value = s->activation_counter; return 0;
    case L_APP_STOP: *value = s->app_stop; return 0;
    case L_REARM: *value = p.rearm_count; return 0;
    default: return ZKDAQ_ERR_PARAMETER_ID;
    }
}

int ZkDaq_ListSet64(ZkDaq_list *l, uint32_t id, double value)
{
    ZkDaq_list_state *s = l->state;
    if (!s)
        return ZKDAQ_ERR_NULL;
    // With unknown ids turned away here, the switch below covers every id that remains and needs
    // no default.
    if (id < L_DURATION || id > L_SIZING_PERIOD)
        return ZKDAQ_ERR_PARAMETER_ID;
    ZkDaq_list_configuration &p = s->pending_cfg;
    // Refuses NaN, infinities and magnitudes above the limit; 1e12 itself still passes.
    const bool usable = std::isfinite(value) && std::fabs(value) <= TIME_LIMIT;
    // A negative stop delay is both corrected and reported: -5.0 stores 0.0, marks the list
    // changed and still returns ZKDAQ_ERR_RANGE. An unusable value such as NaN stores nothing.
    if (id == L_STOP_DELAY && usable && value < 0.0) {
        p.stop_delay = 0.0;
        l->changed = 1;
        return ZKDAQ_ERR_RANGE;
    }
    if (!usable)
        return ZKDAQ_ERR_RANGE;
    switch (id) {
    case L_DURATION:
        if (value < 0.0)
            return ZKDAQ_ERR_RANGE;
        // Duration and its enable flag change together under one lock. Zero switches the limit
        // off. The early return keeps the changed mark clear, since the duration is dynamic.
        edit_live(s, [&] {
            p.duration = value;
            p.duration_enabled = value != 0.0;
        });
        return 0;
    // Negative values are allowed here, unlike for the stop delay.
    case L_START_DELAY: p.start_delay = value; break;
    case L_STOP_DELAY: p.stop_delay = value; break;
    case L_SAMPLE_PERIOD:
        if (value < 0.0)
            return ZKDAQ_ERR_RANGE;
        p.sample_period = value;
        break;
    // Every negative due time is stored as -1.0, so -0.5 reads back as -1.0.
    case L_START_DUE: p.start_due = value < 0.0 ? -1.0 : value; break;
    case L_STOP_DUE: p.stop_due = value < 0.0 ? -1.0 : value; break;
    case L_SIZING_PERIOD:
        if (value < 0.0)
            return ZKDAQ_ERR_RANGE;
        p.sizing_period = value;
        break;
    }
    // Reached only by the static parameters, once their value has been stored.
    l->changed = 1;
    return 0;
}

int ZkDaq_ListGet64(const ZkDaq_list *l, uint32_t id, double *value)
{
    const ZkDaq_list_state *s = l->state;
    if (!s)
        return ZKDAQ_ERR_NULL;
    const ZkDaq_list_configuration &p = s->pending_cfg;
    switch (id) {
    case L_DURATION: *value = p.duration; return 0;
    case L_START_DELAY: *value = p.start_delay; return 0;
    case L_STOP_DELAY: *value = p.stop_delay; return 0;
    case L_SAMPLE_PERIOD: *value = p.sample_period; return 0;
    case L_START_DUE: *value = p.start_due; return 0;
    case L_STOP_DUE: *value = p.stop_due; return 0;
    case L_SIZING_PERIOD: *value = p.sizing_period; return 0;
    default: return ZKDAQ_ERR_PARAMETER_ID;
    }
}

int ZkDaq_ListSetEquation(void *ctx, ZkDaq_list *l, uint32_t id, ZkDaq_trigger_equation *eq)
{
    ZkDaq_list_state *s = l->state;
    uint32_t mode = 0;
    ZkDaq_trigger_equation *slot = nullptr;
    if (int rc = equation_slot(l, id, &slot, &mode))
        return rc;
    // The check runs before the slot is touched, so a refused equation leaves the previous one in
    // force. It also turns the caller's tokens to the board's order in place, which is why the
    // copy below can take them as they are.
    if (int rc = ZkRpnEqnCfg_Check(ctx, eq->result_type, eq->tokens, eq->length, 1))
        return rc;
    uint32_t *tokens = slot->tokens;
    // A buffer of the same length is reused. Otherwise the new one is allocated before the old is
    // freed, so a failed allocation leaves the stored equation whole. An empty equation still gets
    // 4 bytes, which keeps its token pointer non-null.
    if (!tokens || slot->length != eq->length) {
        tokens = static_cast<uint32_t *>(hblib_malloc(eq->length ? eq->length : 4));
        if (!tokens)
            return ZKDAQ_ERR_NULL;
        if (slot->tokens)
            hblib_free(slot->tokens);
    }
    // From here the slot owns its own copy of the tokens; the caller keeps its buffer.
    std::memcpy(tokens, eq->tokens, eq->length);
    *slot = {eq->host_word, eq->result_type, eq->length, tokens};
    l->changed = 1;
    // Tested on the stored slot, whose tokens are in the board's order. A constant-false equation
    // adds no mode bit.
    if (!is_constant_false(*slot))
        s->trigger_mode |= mode;
    return 0;
}

int ZkDaq_ListGetEquation(const ZkDaq_list *l, uint32_t id, ZkDaq_trigger_equation *eq, uint32_t capacity)
{
    uint32_t mode = 0;
    ZkDaq_trigger_equation *slot = nullptr;
    if (int rc = equation_slot(l, id, &slot, &mode))
        return rc;
    // The record fields are filled in before the token pointer is tested, so a caller with null
    // tokens still learns the length. ZkDaq_GetParameter relies on this to size its reply.
    eq->result_type = slot->result_type;
    eq->host_word = slot->host_word;
    eq->length = slot->length;
    if (!eq->tokens)
        return ZKDAQ_ERR_NULL;
    // The caller's buffer must hold the whole stream.
    if (capacity < slot->length)
        return ZKDAQ_ERR_VALUE_SIZE;
    // An equation that was never set has no tokens to copy.
    if (!slot->tokens)
        return ZKDAQ_ERR_NULL;
    std::memcpy(eq->tokens, slot->tokens, slot->length);
    // The conversion back to the host's order runs on the caller's copy, so the stored tokens stay
    // in the board's order.
    return ZkRpnEqnCfg_Check(nullptr, slot->result_type, eq->tokens, slot->length, 0);
}
