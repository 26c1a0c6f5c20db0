// Acquisition lists under their servers: creation, the commands that
// activate and deactivate them, their status words and the status block
// exchanged with the host, the variables the host adds, and deletion.
//
// The foreground service may preempt any of this: commands pass through one
// store of the command word, deletion first sets the state to 0 and unlinks
// the state from its group before it frees anything.
#include <atomic>
#include <initializer_list>
#include <cstring>

#include "daq/daq_intern.h"
#include "daq/daq_list.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "platform/memory.h"

extern "C" {
// Static storage makes this null at start, so ZkDaq_preemption_point does nothing until a hook is
// set.
ZkDaq_preemption_fn ZkDaq_preemption_hook;
}

namespace {

// The upper half of a command word is its sequence number: 0x00050003 is command 3 with sequence
// 5. getListState compares it with ack_seq.
uint32_t sequence_of(uint32_t command) { return command >> 16; }

// Posts a command: the foreground acts on a new sequence number.
void post_command(ZkDaq_list_state *s, uint32_t command)
{
    // Keeps the compiler from moving earlier stores below the command store. The foreground can
    // interrupt between any two instructions and must not see the command before what was prepared
    // for it.
    std::atomic_signal_fence(std::memory_order_release);
    // Sequence and command go out in one 32-bit store, so the foreground cannot see one without
    // the other. The sequence wraps at 16 bits: posting command 3 over 0xFFFF0001 gives
    // 0x00000003. The command must fit the lower half. The word holds one command, so a second
    // post replaces the first.
    s->command = ((sequence_of(s->command) + 1) & 0xFFFFu) << 16 | command;
}

// Puts the new-format word into the host's block right after a command, without waiting for the
// next ZkDaq_UpdateListStatus.
void write_status_new(ZkDaq_list *l)
{
    if (!l->status)
        return;
    be32 w;
    w = ZkDaq_getListStatusWordNew(l);
    zk_memcpyx(&l->status->status_new, &w, 4);
}

}  // namespace

ZkDaq_list *ZkDaq_ListOf(const ZkDaq_object_handle *h)
{
    ZkDaq_list *l = nullptr;
    return getObjectList(nullptr, g_DaqManagerBG.database, h, &l) == 0 ? l : nullptr;
}

// The database returns an untyped pointer and the object's kind, so the kind is compared before
// the cast. *out is null on every failure, which ZkDaq_GetListState and ZkDaq_GetListSampleCount
// rely on when they look only for the handle code.
int getObjectList(void *ctx, ZkDaq_database *db, const ZkDaq_object_handle *h, ZkDaq_list **out)
{
    *out = nullptr;
    void *o = nullptr;
    if (ZkDaq_GetObject(ctx, db, h, &o) != ZKDAQ_OBJ_LIST)
        return ZKDAQ_ERR_HANDLE;
    if (!o)
        return ZKDAQ_ERR_NULL;
    *out = static_cast<ZkDaq_list *>(o);
    return 0;
}

// All ones means inactive. Zero-filled memory does not give that state, so each due time needs
// this call after its block was cleared.
void ZkDaq_InitDueTime(ZkDaq_due_time *d)
{
    d->interval = ZKDAQ_NONE64;
    d->target = ZKDAQ_NONE64;
}

void ZkDaq_InitTrigger(void *, ZkDaq_list *, ZkDaq_trigger_block *b)
{
    if (b)
        std::memset(static_cast<void *>(b), 0, sizeof *b);
}

// Builds the list in stages: object, handle, state, status block, both configurations. Each
// failure gives back what was made so far. Linking into the server comes last, so a walk over the
// server's lists cannot meet a half-built one.
int ZkDaq_CreateList(void *ctx, uint32_t, const ZkDaq_object_handle *parent, ZkDaq_object_handle *out)
{
    // Only a server owns lists; any other object read as one would be garbage.
    ZkDaq_server *srv = ZkDaq_ServerOf(parent);
    if (!srv)
        return ZKDAQ_ERR_HANDLE;
    if (!srv->application)
        return ZKDAQ_ERR_NULL;
    auto *l = static_cast<ZkDaq_list *>(ZkDaq_zalloc(sizeof(ZkDaq_list)));
    if (!l)
        return ZKDAQ_ERR_NULL;
    ZkDaq_object_handle *h = ZkDaq_CreateObjectHandle(ctx, g_DaqManagerBG.database, parent->owner, l, ZKDAQ_OBJ_LIST);
    if (!h) {
        hblib_free(l);
        return ZKDAQ_ERR_NULL;
    }
    const ZkDaq_object_handle own = *h;
    // The state lives on the board heap and the host-visible block in global memory, so they are
    // released with different functions: hblib_free and free_global.
    auto *s = static_cast<ZkDaq_list_state *>(ZkDaq_zalloc(sizeof(ZkDaq_list_state)));
    auto *status = s ? static_cast<ZkDaq_list_status_block *>(malloc_global(sizeof(ZkDaq_list_status_block)))
                     : nullptr;
    // A failed state allocation also leaves status null, so this one test covers both.
    if (!status) {
        ZkDaq_RemoveObjectHandle(ctx, g_DaqManagerBG.database, &own);
        if (s)
            hblib_free(s);
        hblib_free(l);
        return ZKDAQ_ERR_NULL;
    }
    std::memset(static_cast<void *>(status), 0, sizeof *status);
    l->key = own.key;
    l->state = s;
    l->status = status;
    l->server = srv;
    l->last_window_end = ZKDAQ_NONE64;
    // The trigger blocks are cleared first, because the clearing would wipe the all-ones due times
    // set next.
    ZkDaq_InitTrigger(ctx, l, &s->start);
    ZkDaq_InitTrigger(ctx, l, &s->stop);
    ZkDaq_InitDueTime(&s->start.delay);
    ZkDaq_InitDueTime(&s->start.due);
    ZkDaq_InitDueTime(&s->stop.delay);
    ZkDaq_InitDueTime(&s->stop.due);
    ZkDaq_InitDueTime(&s->duration_due);
    // -1 stands for no pretrigger. ZkDaq_ActivateListInternal compares with it, and a zero would
    // read as a configured count.
    s->start.pretrigger_samples = -1;
    s->start.pretrigger_remainder = 0xFFFFFFFFu;
    ZkDaq_CreateListConfiguration(ctx, l, &s->applied_cfg);
    ZkDaq_CreateListConfiguration(ctx, l, &s->pending_cfg);
    // ZkDaq_CreateListConfiguration returns nothing, so a missing token store is the sign that it
    // ran out of memory.
    if (!s->applied_cfg.start_eqn.tokens || !s->applied_cfg.stop_eqn.tokens || !s->pending_cfg.start_eqn.tokens ||
        !s->pending_cfg.stop_eqn.tokens) {
        // A list whose equations could never be copied is of no use.
        ZkDaq_DeleteListConfiguration(ctx, srv->application, &s->pending_cfg);
        ZkDaq_DeleteListConfiguration(ctx, srv->application, &s->applied_cfg);
        ZkDaq_RemoveObjectHandle(ctx, g_DaqManagerBG.database, &own);
        free_global(status);
        hblib_free(s);
        hblib_free(l);
        return ZKDAQ_ERR_NULL;
    }
    // New lists go to the head of the chain, so the server's walks reach the newest list first.
    l->next = srv->first_list;
    srv->first_list = l;
    if (out)
        *out = own;
    return 0;
}

// True as soon as a deactivation is posted, even if the foreground has not acted on it yet. Also
// true while the state is still inactive: command 0x00020003 with state 0 counts as deactivated
// until the foreground changes the state.
bool ZkDaq_IsDeactivated(const ZkDaq_list *l)
{
    if (!l || !l->state)
        return true;
    return (l->state->command & 0xFFFFu) == ZKDAQ_CMD_DEACTIVATE || l->state->state == ZKDAQ_LIST_INACTIVE;
}

// The state as the host should see it. Once the foreground has acknowledged the sequence, the real
// state counts; before that, the state the command leads to. With sequence 7, ack_seq 6 and
// command 3 the answer is ARMED, although s->state may still be 0.
uint32_t getListState(const ZkDaq_list_state *s)
{
    const uint32_t command = s->command;
    if (sequence_of(command) == s->ack_seq)
        return s->state;
    switch (command & 0xFFFFu) {
    case ZKDAQ_CMD_DEACTIVATE: return ZKDAQ_LIST_INACTIVE;
    case ZKDAQ_CMD_ACTIVATE_PRETRIGGER: return ZKDAQ_LIST_PRETRIGGER;
    case ZKDAQ_CMD_ACTIVATE: return ZKDAQ_LIST_ARMED;
    default: return s->state;
    }
}

namespace {

uint32_t status_word(uint32_t state, bool old)
{
    static constexpr uint32_t old_words[] = {0x44000000u, 0x80000000u, 0x80800000u, 0x84000000u, 0x88000000u};
    static constexpr uint32_t new_words[] = {0x40000000u, 0x80000000u, 0x00800000u, 0x04000000u, 0x08000000u};
    // The tables have one entry per state up to RECORDING, the highest value, so this check keeps
    // the index inside them. RECORDING gives 0x88000000 in the old format and 0x08000000 in the
    // new one.
    if (state > ZKDAQ_LIST_RECORDING)
        return 0;
    return old ? old_words[state] : new_words[state];
}

}  // namespace

// Uses the raw state and the list events only. A command not yet acknowledged and the start and
// stop trigger bits do not show here, unlike in the new format. The caller makes sure that the
// list has a state.
uint32_t ZkDaq_getListStatusWordOld(const ZkDaq_list *l)
{
    return status_word(l->state->state, true) | l->events;
}

uint32_t ZkDaq_getListStatusWordNew(const ZkDaq_list *l)
{
    return status_word(getListState(l->state), false) | l->events | l->state->state_events;
}

void ZkDaq_ClearStateEvents(ZkDaq_list_state *s, uint32_t mask)
{
    // The foreground sets bits here from the timer task: no bit it sets
    // between the read and the write may be lost.
    zk_int_guard lock;
    s->state_events = s->state_events & ~mask;
}

// Posts an activation for the foreground to carry out. A list that was deactivated starts with
// clean events and may go through the pretrigger phase; one that is already active gets a plain
// ACTIVATE and keeps its events.
int ZkDaq_ActivateListInternal(void *, ZkDaq_list *l)
{
    if (!l || !l->state)
        return ZKDAQ_ERR_NULL;
    ZkDaq_list_state *s = l->state;
    if (!s->applied)
        return ZKDAQ_ERR_NOT_APPLIED;
    uint32_t command = ZKDAQ_CMD_ACTIVATE;
    if (ZkDaq_IsDeactivated(l)) {
        // An apply the foreground has not taken over yet has only staged its count.
        const int32_t pretrigger = s->takeover_request ? s->staged.pretrigger_samples : s->start.pretrigger_samples;
        if (s->pending_cfg.record_pretrigger && pretrigger != -1)
            command = ZKDAQ_CMD_ACTIVATE_PRETRIGGER;
        // The old events go before the command is posted. Cleared afterwards, this could erase
        // bits the foreground has already set for the new activation.
        ZkDaq_ClearStateEvents(s, ~0u);
        l->events = 0;
    }
    s->activation_counter++;
    post_command(s, command);
    write_status_new(l);
    return 0;
}

// Only posts the command; the foreground ends the recording when it takes it. A list that was
// never applied is accepted too, and ZkDaq_IsDeactivated is true from here on.
int ZkDaq_DeactivateListInternal(void *, ZkDaq_list *l)
{
    if (!l || !l->state)
        return ZKDAQ_ERR_NULL;
    post_command(l->state, ZKDAQ_CMD_DEACTIVATE);
    write_status_new(l);
    return 0;
}

int ZkDaq_ActivateList(void *ctx, uint32_t, const ZkDaq_object_handle *h)
{
    ZkDaq_list *l = ZkDaq_ListOf(h);
    return l ? ZkDaq_ActivateListInternal(ctx, l) : ZKDAQ_ERR_HANDLE;
}

int ZkDaq_DeactivateList(void *ctx, uint32_t, const ZkDaq_object_handle *h)
{
    ZkDaq_list *l = ZkDaq_ListOf(h);
    return l ? ZkDaq_DeactivateListInternal(ctx, l) : ZKDAQ_ERR_HANDLE;
}

int ZkDaq_DeleteList(void *ctx, uint32_t, const ZkDaq_object_handle *h)
{
    ZkDaq_list *l = ZkDaq_ListOf(h);
    return l ? ZkDaq_DeleteListInternal(ctx, l) : ZKDAQ_ERR_HANDLE;
}

namespace {

// Walks the links rather than the states, so the first state needs no special case. The state
// keeps its own next_in_group, so a walk standing on it can still go on to the rest.
void unlink_from_group(ZkDaq_list *l)
{
    if (!l->group)
        return;
    ZkDaq_list_state **link = &l->group->first;
    while (*link && *link != l->state)
        link = &(*link)->next_in_group;
    // One pointer store takes the state out of the foreground's walk.
    if (*link)
        *link = l->state->next_in_group;
    l->group = nullptr;
}

}  // namespace

// Releases the rings, the data channel and both configurations, but not the state or the list
// itself. The state must be out of its group first, or the foreground could still use a ring that
// is being freed.
void ZkDaq_ClearList(void *ctx, ZkDaq_list *l)
{
    ZkDaq_list_state *s = l->state;
    if (l->group || l->read.admin || s->current.admin || s->next.admin) {
        // Each ring once, though the three references may name the same one.
        ZkDaq_list_buffer *read = l->read.admin, *current = s->current.admin;
        if (read)
            ZkDaq_DestroyListBuffer(ctx, nullptr, &l->read);
        if (current && current != read)
            ZkDaq_DestroyListBuffer(ctx, nullptr, &s->current);
        // The pointers saved above are compared, not the ring references, which may have changed
        // by now. If read and current both name ring R and next names N, R goes through read and N
        // here.
        if (s->next.admin && s->next.admin != read && s->next.admin != current)
            ZkDaq_DestroyListBuffer(ctx, nullptr, &s->next);
        l->read = {};
        s->current = {};
        s->next = {};
    }
    if (l->channel) {
        ZkDaq_DeleteDataChannel(ctx, l->channel);
        l->channel = nullptr;
    }
    ZkDaq_application *a = l->server ? l->server->application : nullptr;
    ZkDaq_DeleteListConfiguration(ctx, a, &s->pending_cfg);
    ZkDaq_DeleteListConfiguration(ctx, a, &s->applied_cfg);
}

// Makes the list unreachable before anything is freed: state inactive, out of the server's chain,
// out of its group. Only then do its parts go, and the handle last.
int ZkDaq_DeleteListInternal(void *ctx, ZkDaq_list *l)
{
    if (!l)
        return ZKDAQ_ERR_NULL;
    if (l->state)
        l->state->state = ZKDAQ_LIST_INACTIVE;
    if (ZkDaq_server *srv = l->server) {
        ZkDaq_list **link = &srv->first_list;
        while (*link && *link != l)
            link = &(*link)->next;
        if (*link)
            *link = l->next;
        if (l->state)
            unlink_from_group(l);
        // This pointer may name the list about to be freed, so it is dropped whichever list it
        // names.
        srv->resume_list = nullptr;
        // A preemption here finds the list out of both chains with its memory still intact.
        ZkDaq_preemption_point("list unlinked");
        if (l->state) {
            // l->server is still set at this point, because ZkDaq_ClearList takes the application
            // from it.
            ZkDaq_ClearList(ctx, l);
            hblib_free(l->state);
        }
        if (l->status)
            free_global(l->status);
    }
    // The key is copied before the list is freed, since the handle is removed by key afterwards.
    ZkDaq_object_handle own{0, l->key, ZKDAQ_OBJ_LIST};
    hblib_free(l);
    return ZkDaq_RemoveObjectHandle(ctx, g_DaqManagerBG.database, &own);
}

void ZkDaq_DeleteServerLists(void *ctx, ZkDaq_server *s)
{
    ZkDaq_list *next = nullptr;
    for (ZkDaq_list *l = s->first_list; l; l = next) {
        // Read before the deletion, which frees l.
        next = l->next;
        ZkDaq_DeleteListInternal(ctx, l);
    }
    s->first_list = nullptr;
}

// Stops at the first list that fails; those activated before it stay active. The code is
// ZKDAQ_ERR_NOT_APPLIED whatever the cause.
int ZkDaq_ActivateServerLists(void *ctx, ZkDaq_server *s)
{
    for (ZkDaq_list *l = s->first_list; l; l = l->next)
        if (ZkDaq_ActivateListInternal(ctx, l) != 0)
            return ZKDAQ_ERR_NOT_APPLIED;
    return 0;
}

void ZkDaq_DeactivateServerLists(void *ctx, ZkDaq_server *s)
{
    for (ZkDaq_list *l = s->first_list; l; l = l->next)
        ZkDaq_DeactivateListInternal(ctx, l);
}

// The word is taken before the clearing, so the caller still sees the events it clears. The mask
// applies to the list's events and to the state's.
int ZkDaq_GetListState(void *, const ZkDaq_object_handle *h, uint32_t clear, uint32_t *out)
{
    ZkDaq_list *l = nullptr;
    int rc = getObjectList(nullptr, g_DaqManagerBG.database, h, &l);
    if (rc == ZKDAQ_ERR_HANDLE)
        return rc;
    if (!out || !l || !l->state)
        return ZKDAQ_ERR_NULL;
    *out = ZkDaq_getListStatusWordNew(l);
    l->events &= ~clear;
    ZkDaq_ClearStateEvents(l->state, clear);
    return 0;
}

int ZkDaq_GetListSampleCount(void *, const ZkDaq_object_handle *h, uint32_t reset, uint32_t *out)
{
    ZkDaq_list *l = nullptr;
    int rc = getObjectList(nullptr, g_DaqManagerBG.database, h, &l);
    if (rc == ZKDAQ_ERR_HANDLE)
        return rc;
    if (!out || !l)
        return ZKDAQ_ERR_NULL;
    *out = l->samples_sent;
    // Only the low byte counts as the reset flag: 1 resets, 0x100 does not.
    if (reset & 0xFFu)
        l->samples_sent = 0;
    return 0;
}

// One exchange with the host's block: status and byte count go out, then the host's request is
// carried out. Bit 0 resets the sample count, bit 16 says that consumed is valid, and the bits
// left are the events to clear.
int ZkDaq_UpdateListStatus(void *, ZkDaq_list *l)
{
    if (!l || !l->status || !l->state)
        return ZKDAQ_ERR_NULL;
    ZkDaq_list_status_block *b = l->status;
    ZkDaq_output *o = l->channel ? l->channel->first_output : nullptr;
    be32 words[2];
    words[0] = ZkDaq_getListStatusWordOld(l);
    words[1] = o ? o->unacknowledged : 0;
    // Eight bytes cover status_old and output_bytes, which lie next to each other.
    zk_memcpyx(&b->status_old, words, 8);
    be32 w;
    w = ZkDaq_getListStatusWordNew(l);
    zk_memcpyx(&b->status_new, &w, 4);
    be32 req_word;
    zk_memcpyx(&req_word, &b->request, 4);
    uint32_t request = req_word;
    if ((request & 0x10000u) && o) {
        be32 consumed;
        zk_memcpyx(&consumed, &b->consumed, 4);
        // The host cannot have consumed more than it was given.
        const uint32_t c = consumed;
        // With 100 bytes unacknowledged, consumed 30 leaves 70 and consumed 150 leaves 0 instead
        // of wrapping. output_bytes was written above, so the host sees the lower count at the
        // next update.
        o->unacknowledged = c > o->unacknowledged ? 0 : o->unacknowledged - c;
    }
    w = l->samples_sent;
    zk_memcpyx(&b->samples_sent, &w, 4);
    // The count was written to the block just before, so the host gets the final value. Bit 0 is
    // then taken back from the request, which tells the host that the reset is done.
    if (request & 1u) {
        l->samples_sent = 0;
        request &= ~1u;
        w = request;
        zk_memcpyx(&b->request, &w, 4);
    }
    if (request == 0)
        return 0;
    // Bit 16 is still in the request, so acknowledging consumed bytes also clears
    // ZKDAQ_EV_SHIPPED, which has the same value.
    l->events &= ~request;
    ZkDaq_ClearStateEvents(l->state, request);
    w = ZkDaq_getListStatusWordOld(l);
    zk_memcpyx(&b->status_old, &w, 4);
    w = ZkDaq_getListStatusWordNew(l);
    zk_memcpyx(&b->status_new, &w, 4);
    be32 zero[2];
    zero[0] = 0;
    zero[1] = 0;
    // Eight bytes clear consumed and request together. This comes after the new status words, so a
    // request back at 0 follows the status it asked for.
    zk_memcpyx(&b->consumed, zero, 8);
    return 0;
}

// ---- variables ----

int ZkDaq_AddVariables(void *, uint32_t, const ZkDaq_object_handle *h, uint32_t count, const uint32_t *words)
{
    if (!words)
        return ZKDAQ_ERR_NULL;
    ZkDaq_list *l = nullptr;
    int rc = getObjectList(nullptr, g_DaqManagerBG.database, h, &l);
    if (rc != 0)
        return rc;
    if (!l->state)
        return ZKDAQ_ERR_NULL;
    ZkDaq_list_state *s = l->state;
    ZkDaq_list_configuration &p = s->pending_cfg;
    // What the host sends is checked whole before anything changes: the
    // foreground copies every size into a slot sized by their sum.
    uint64_t sum = s->takeover_request ? 0 : p.sample_size;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t *d = words + 6 * i;
        // A descriptor has three offsets, as many as the deepest indirection allowed.
        if (d[2] > ZKDAQ_MAX_INDIRECTION)
            return ZKDAQ_ERR_RANGE;
        // With no size below 1, the limit on the sum also bounds the number of variables, and so
        // the table size computed below.
        if (d[1] == 0 || d[1] > ZKDAQ_MAX_ELEMENT)
            return ZKDAQ_ERR_RING_FULL;
        sum += d[1];
        if (sum > ZKDAQ_MAX_ELEMENT)
            return ZKDAQ_ERR_RING_FULL;
    }
    // Stays 1 while the pending table is being changed. Both ways out below must set it back to 0.
    s->edit_lock = 1;
    ZkDaq_preemption_point("variables locked");
    if (p.retired) {
        hblib_free(p.retired);
        p.retired = nullptr;
    }
    ZkDaq_DeleteCopyPlan(&p.retired_plan);
    // The table changes: apply plans it again.
    ZkDaq_DeleteCopyPlan(&p.plan);
    // An apply the foreground has not taken over is withdrawn and its table dropped. The new
    // variables then start an empty table, which is why the sum above began at 0.
    if (s->takeover_request) {
        s->takeover_request = 0;
        if (p.variables)
            hblib_free(p.variables);
        p.variables = nullptr;
        p.variable_count = 0;
        p.sample_size = 0;
    }
    const size_t entries = size_t(p.variable_count) + count;
    void *table = p.variables ? hblib_realloc(p.variables, entries * sizeof(ZkDaq_variable_descriptor))
                              : hblib_malloc((entries ? entries : 1) * sizeof(ZkDaq_variable_descriptor));
    // Count, size and pointer are still untouched here, so a failed allocation adds none of the
    // variables.
    if (!table) {
        s->edit_lock = 0;
        return ZKDAQ_ERR_NULL;
    }
    auto *v = static_cast<ZkDaq_variable_descriptor *>(table);
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t *d = words + 6 * i;
        // Appends behind the existing entries. Two variables of 12 bytes in all, joined by one of
        // 4 and one of 8, give four variables and a sample size of 24.
        v[p.variable_count + i] = {d[0], d[1], d[2], {d[3], d[4], d[5]}, 0};
        p.sample_size += d[1];
    }
    p.variables = v;
    p.variable_count = uint32_t(entries);
    ZkDaq_preemption_point("variables added");
    s->edit_lock = 0;
    return 0;
}

// ---- what the other parts ask of lists ----

void ZkDaq_FreeServiceGroups(ZkDaq_application *a)
{
    // Groups are freed without a look at their chains, so the list states must have left them
    // before. The foreground table holds a second pointer to each group, hence both are set to
    // null.
    for (uint32_t i = 0; i < ZKDAQ_SERVICES; i++) {
        if (a->groups[i])
            hblib_free(a->groups[i]);
        a->groups[i] = nullptr;
        if (a->foreground)
            a->foreground->groups[i] = nullptr;
    }
}

int ZkDaq_StopAllLists(void *, ts_timestamp *t)
{
    ZkDaq_application *a = g_DaqManagerBG.first_application;
    if (!a || !a->foreground)
        return 0;
    ZkDaq_foreground_table *fg = a->foreground;
    *t = fg->task_time;
    for (ZkDaq_service_group *g : fg->groups) {
        if (!g)
            continue;
        for (ZkDaq_list_state *s = g->first; s; s = s->next_in_group) {
            // A copy for each list: time source 1 replaces it with the time read now, and that
            // must not change the stamp for the next list or for the caller.
            ts_timestamp copy = *t;
            if (s->applied_cfg.ts_source == 1)
                ts_timestamp_read(&copy);
            const ts_timestamp none{0, 0};
            if (s->app_stop == 1 && s->state != ZKDAQ_LIST_INACTIVE)
                ZkDaq_ProcessListEvents(0, g, s, &copy, fg, ZKDAQ_EVW_APPLICATION_STOP, 0, 0, &none);
        }
    }
    // Zeroed only after the walk, since the event processing is handed this table. The caller
    // keeps the task time in *t.
    fg->task_time = {0, 0};
    fg->board_time = {0, 0};
    return 0;
}

void ZkDaq_PacketDescriptorWord(const ZkDaq_object_handle *h, uint32_t *word)
{
    if (!(g_DaqManagerBG.flags & ZKDAQ_MANAGER_PACKETS))
        return;
    ZkDaq_list *l = ZkDaq_ListOf(h);
    ZkDaq_output *o = l && l->channel ? l->channel->first_output : nullptr;
    if (o && o->connection)
        *word = ZkDaq_OutputPortAndNumber(o);
}

// Every output that exists gets its packet connection first: an output
// left without one would lose every record it is given. When one cannot be
// made, the switch is refused and the data stay on the data queues.
int ZkDaq_SelectPacketTransport()
{
    if (g_DaqManagerBG.flags & ZKDAQ_MANAGER_PACKETS)
        return 0;
    for (ZkDaq_server *srv = g_DaqManagerBG.first_server; srv; srv = srv->next)
        for (ZkDaq_list *l = srv->first_list; l; l = l->next)
            for (ZkDaq_output *o = l->channel ? l->channel->first_output : nullptr; o; o = o->next)
                if (!o->connection) {
                    // Connections made before a failure stay. A later attempt skips them, because
                    // only outputs without one are connected.
                    if (int rc = ZkDaq_OutputConnect(o))
                        return rc;
                }
    g_DaqManagerBG.flags |= ZKDAQ_MANAGER_PACKETS;
    return 0;
}

// ---- what the host asks of a list's data ----

namespace {

int applied_list(const ZkDaq_object_handle *h, ZkDaq_list **out)
{
    if (int rc = getObjectList(nullptr, g_DaqManagerBG.database, h, out))
        return rc;
    if (!(*out)->state)
        return ZKDAQ_ERR_NULL;
    return (*out)->state->applied ? 0 : ZKDAQ_ERR_NOT_APPLIED;
}

}  // namespace

// Discards what the list has gathered but not delivered: overflow buffers, counters, status block
// and queue contents. The configuration stays, and the list must be deactivated.
int ZkDaq_ClearData(void *ctx, uint32_t, const ZkDaq_object_handle *h)
{
    ZkDaq_list *l = nullptr;
    if (int rc = applied_list(h, &l))
        return rc;
    if (!ZkDaq_IsDeactivated(l))
        return ZKDAQ_ERR_ACTIVE;
    // The scratch buffer first: a clear that cannot finish changes nothing.
    constexpr uint32_t SCRATCH = 0x20000;
    // 131,072 bytes, more than the data queue's 131,040-byte ring, so any entry fits.
    void *scratch = hblib_malloc(SCRATCH);
    if (!scratch)
        return ZKDAQ_ERR_NULL;
    if (ZkDaq_data_channel *c = l->channel) {
        // Relies on ZkDaq_DeleteOverflowBuffer moving c->oldest on; otherwise the loop would not
        // end.
        while (c->oldest)
            ZkDaq_DeleteOverflowBuffer(ctx, c, c->oldest);
        c->newest = nullptr;
        for (ZkDaq_output *o = c->first_output; o; o = o->next) {
            // The buffer this pointed to has just been deleted.
            o->current = nullptr;
            o->unacknowledged = 0;
            o->reference = 0;
        }
    }
    l->samples_sent = 0;
    l->events = 0;
    be32 zero[6];
    for (be32 &w : zero)
        w = 0;
    zk_memcpyx(l->status, zero, sizeof zero);
    if (ZkDaq_data_channel *c = l->channel) {
        // Receives into the scratch buffer and drops the data until a receive yields nothing or
        // fails. Without a queue of kind 0, got stays 0 and one round ends it.
        for (int got = 1; got > 0;) {
            got = 0;
            for (ZkDaq_output *o = c->first_output; o; o = o->next)
                if (o->kind == 0 && o->queue)
                    got = mqueue_receive_b(o->queue, scratch, SCRATCH);
        }
        if (g_DaqManagerBG.flags & ZKDAQ_MANAGER_PACKETS)
            if (ZkDaq_output *o = c->first_output)
                ZkDaq_OutputClear(o);
    }
    hblib_free(scratch);
    return 0;
}

int ZkDaq_GetListStatus(void *ctx, uint32_t, const ZkDaq_object_handle *h, uint32_t clear, uint32_t *out)
{
    if (!out)
        return ZKDAQ_ERR_NULL;
    ZkDaq_list *l = nullptr;
    if (int rc = applied_list(h, &l))
        return rc;
    *out = ZkDaq_getListStatusWordOld(l);
    ZkDaq_output *o = l->channel ? l->channel->first_output : nullptr;
    // Without an output the call ends before the clearing, so the events stay set.
    if (!o)
        return 0;
    int64_t r = l->read.admin ? ZkDaq_GetBytesToRead(ctx, l) : 0;
    if (r < 0)
        r = 0;
    // reference holds the ring bytes already reported at the last clear with bit 16. With 500 in
    // the ring and 200 unacknowledged the result is 700; that clear sets unacknowledged to 0 and
    // reference to 500, so 800 in the ring later gives 300.
    const int64_t bytes = r + int64_t(o->unacknowledged) - int64_t(o->reference);
    if (clear & 0x10000u) {
        o->unacknowledged = 0;
        o->reference = uint32_t(r);
    }
    l->events &= ~clear;
    ZkDaq_ClearStateEvents(l->state, clear);
    // A byte count, never one of the negative codes.
    return bytes < 0 ? 0 : bytes > INT32_MAX ? INT32_MAX : int(bytes);
}

int ZkDaq_GetObjectState2(void *ctx, uint32_t, const ZkDaq_object_handle *h, uint32_t clear, uint32_t *out,
                          uint32_t *samples)
{
    int rc = ZkDaq_GetListState(ctx, h, clear, out);
    // The sample count is read and reset only when the state was read successfully and the caller
    // wants it, so a failed call loses no count.
    if (rc == 0 && samples)
        rc = ZkDaq_GetListSampleCount(ctx, h, 1, samples);
    return rc;
}

int ZkDaq_GetObjectState(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, uint32_t clear, uint32_t *out)
{
    return ZkDaq_GetObjectState2(ctx, reserved, h, clear, out, nullptr);
}
