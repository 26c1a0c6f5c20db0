// Idle mode: while the simulation does not run only the sub-entries enabled
// for idle mode stay active, and the idle service's handler sends its
// activations to the frame's empty idle function instead of the task.
#include "frame/intlock.h"
#include "kernel/elog.h"
#include "kernel/rud.h"
#include "kernel/rud_packages.h"

// Switches the kernel between run mode (status 0) and idle mode (status 1) by walking the bound
// mapping entries and calling the enable or disable function of each service where the wanted
// state differs from the present one. The two define functions choose the entry that idle mode
// redirects and record it in rud_idle_data. rud_enter_idle_mode saves the old service vector and
// hook there, and rud_leave_idle_mode puts them back, so the two work as a pair guarded by the
// status word.
uint32_t *rud_status;
rud_idle_data_t *rud_idle_data;

// The frame brings the real one; this keeps the kernel whole without it.
__attribute__((weak)) void rud_idle_function() {}
namespace {

rud_service_descriptor &desc(int s) { return rud_handler_descriptor_table[s]; }

// Gives null both for an entry that does not exist and for one that is not bound, so the define
// functions need one check for both.
rud_mapping_entry *bound_entry(int s, int k)
{
    rud_mapping_entry *e = rud_get_mapping_table_entry(s, k);
    return (e && (e->flags & RUD_FLAG_BOUND)) ? e : nullptr;
}

// A status word that is not yet allocated counts as run mode.
bool idle_mode() { return rud_status && *rud_status == 1; }

void set_status(uint32_t v)
{
    if (rud_status)
        *rud_status = v;
}

// Clears 0x4 of the current idle entry and of its linked entry.
void drop_current_idle_entries()
{
    // Dereferences rud_idle_data unchecked: both callers test it for null first.
    rud_idle_data_t &id = *rud_idle_data;
    rud_mapping_entry *cur = rud_get_mapping_table_entry(id.idle_service, id.idle_subentry);
    if (cur == nullptr)
        return;
    cur->flags &= ~RUD_FLAG_IDLE_ENABLE;
    if (id.idle_linked_subentry != -1) {
        rud_mapping_entry *l = rud_get_mapping_table_entry(cur->linked_service, id.idle_linked_subentry);
        if (l)
            l->flags &= ~RUD_FLAG_IDLE_ENABLE;
    }
}

// Calls `fn(entry, m, s)` for every bound mapping entry.
template <typename F>
void for_each_bound(F fn)
{
    // The callback gets the index into the whole mapping table, not the sub-entry number: with
    // first_index 10, sub-entry 2 arrives as 12.
    for (int s = 0; s < rud_num_services; ++s) {
        const rud_service_descriptor &d = desc(s);
        for (int k = 0; k < d.num_subentries; ++k) {
            const int m = d.first_index + k;
            rud_mapping_entry &e = rud_task_mapping_table[m];
            if (e.flags & RUD_FLAG_BOUND)
                fn(e, m, s);
        }
    }
}

// A service without an enable function is passed over, and its entry keeps its flags.
void call_enable(int m, int s)
{
    if (desc(s).enable_fcn)
        desc(s).enable_fcn(m, s);
}

void call_disable(int m, int s)
{
    if (desc(s).disable_fcn)
        desc(s).disable_fcn(m, s);
}

}  // namespace

// The entry is checked before anything changes, so a failed call leaves the earlier definition in
// force.
int rud_define_idle_service(int s, int k)
{
    rud_mapping_entry *e = bound_entry(s, k);
    if (e == nullptr || rud_idle_data == nullptr)
        return RUD_NO_ENTRY;
    drop_current_idle_entries();
    // Both flags are set, so the entry is active in either mode.
    e->flags |= RUD_FLAG_RT_ENABLE | RUD_FLAG_IDLE_ENABLE;
    rud_idle_data->idle_service = s;
    rud_idle_data->idle_subentry = k;
    rud_idle_data->idle_linked_subentry = -1;
    return RUD_OK;
}

// Like rud_define_idle_service, but j names a sub-entry of the service linked to (s, k), with -1
// for none. Both entries must be bound before the old definition is dropped.
int rud_define_idle_interrupt(int s, int k, int j)
{
    rud_mapping_entry *e = bound_entry(s, k);
    if (e == nullptr || rud_idle_data == nullptr)
        return RUD_NO_ENTRY;
    rud_mapping_entry *l = nullptr;
    if (j != -1 && (l = bound_entry(e->linked_service, j)) == nullptr)
        return RUD_NO_ENTRY;
    // The old entries lose 0x4 before the new ones get it: an entry that is
    // both (the same definition again) keeps it.
    drop_current_idle_entries();
    if (l)
        l->flags |= RUD_FLAG_RT_ENABLE | RUD_FLAG_IDLE_ENABLE;
    e->flags |= RUD_FLAG_RT_ENABLE | RUD_FLAG_IDLE_ENABLE;
    rud_idle_data->idle_service = s;
    rud_idle_data->idle_subentry = k;
    rud_idle_data->idle_linked_subentry = j;
    return RUD_OK;
}

int rud_linked_idle_hook(int m)
{
    rud_mapping_entry *e = rud_mapping_entry_at(m);
    if (e == nullptr || e->linked_service < 0 || e->linked_service >= rud_num_services)
        return 0;
    // The drivers call the CAN and serial idle handlers with their own
    // arguments: a line's hook has none to give them.
    if (rud_is_subint_service(e->linked_service))
        return 0;
    if (rud_handler h = desc(e->linked_service).idle_handler)
        h();
    return 0;
}

// The event and the mode call come before the status test, so they happen even when idle mode is
// already on. The rest runs only from status 0; a second pass would overwrite the saved vector and
// hook with the idle ones.
void rud_enter_idle_mode()
{
    elog_log_event(RUD_EV_EI, 0, 0);
    hblib_rud_set_rt_mode(0);
    if (rud_status == nullptr || *rud_status != 0)
        return;
    zk_int_guard lock;
    for_each_bound([](rud_mapping_entry &e, int m, int s) {
        // Only differences are acted on: an entry enabled now without the idle flag is disabled,
        // one with the flag that is off is enabled, and the others keep running undisturbed.
        const bool idle_on = e.flags & RUD_FLAG_IDLE_ENABLE;
        const bool now_on = e.flags & RUD_FLAG_ENABLED;
        if (!idle_on && now_on)
            call_disable(m, s);
        else if (idle_on && !now_on)
            call_enable(m, s);
    });
    if (rud_idle_data) {
        rud_idle_data_t &id = *rud_idle_data;
        const int is = id.idle_service;
        rud_handler idle_handler = (is >= 0 && is < rud_num_services) ? desc(is).idle_handler : nullptr;
        id.saved_vector = rud_install_service_vector(is, idle_handler);
        if (id.idle_linked_subentry != -1) {
            rud_mapping_entry *e = rud_get_mapping_table_entry(is, id.idle_subentry);
            if (e && e->linked_service >= 0 && e->linked_service < rud_num_services) {
                // Saved before the replacement so that rud_leave_idle_mode can restore it; a null
                // hook is saved and restored as null.
                id.saved_hook = e->hook;
                // the parent's interrupt runs the child service's idle handler
                const rud_hook_fcn child_hook = desc(e->linked_service).idle_hook;
                e->hook = child_hook ? child_hook : rud_linked_idle_hook;
            }
        }
    }
    // Records how often each task had been called when idle mode began.
    for (rud_tcb *t = rud_task_list; t; t = t->next)
        t->task_calls_at_idle = t->task_calls;
    // Set last and still under the interrupt lock, so no interrupt sees status 1 with half of the
    // entries switched.
    set_status(1);
}

// The time stamp is taken before the status test, so it is renewed even when the kernel was not
// idle.
void rud_leave_idle_mode()
{
    elog_log_event(RUD_EV_LI, 0, 0);
    hblib_rud_set_rt_mode(1);
    ts_timestamp_read(&rud_zkts_when_idle_mode_was_left);
    if (!idle_mode())
        return;
    zk_int_guard lock;
    if (rud_idle_data) {
        rud_idle_data_t &id = *rud_idle_data;
        // Vector and hook go back before the loop enables the run-mode entries. This relies on
        // rud_idle_data still naming the same service and sub-entry as when idle mode was entered.
        rud_install_service_vector(id.idle_service, id.saved_vector);
        if (id.idle_linked_subentry != -1) {
            rud_mapping_entry *e = rud_get_mapping_table_entry(id.idle_service, id.idle_subentry);
            if (e)
                e->hook = id.saved_hook;
        }
    }
    for_each_bound([](rud_mapping_entry &e, int m, int s) {
        const bool rt_on = e.flags & RUD_FLAG_RT_ENABLE;
        const bool now_on = e.flags & RUD_FLAG_ENABLED;
        if (rt_on && !now_on)
            call_enable(m, s);
        else if (!rt_on && now_on)
            call_disable(m, s);
    });
    set_status(0);
}

void rud_enable_services()
{
    elog_log_event(RUD_EV_ES, 0, 0);
    hblib_rud_set_rt_mode(1);
    const bool idle = idle_mode();
    for_each_bound([idle](rud_mapping_entry &e, int m, int s) {
        if (e.flags & RUD_FLAG_ENABLED)
            return;
        // The flag that counts depends on the present mode, so this call does not start run-mode
        // entries while the kernel is idle.
        if (idle ? (e.flags & RUD_FLAG_IDLE_ENABLE) : (e.flags & RUD_FLAG_RT_ENABLE))
            call_enable(m, s);
    });
}

// Leaves the run and idle flags alone, so rud_enable_services can later bring back the entries
// wanted in the current mode.
void rud_disable_services()
{
    elog_log_event(RUD_EV_DS, 0, 0);
    hblib_rud_set_rt_mode(1);
    for_each_bound([](rud_mapping_entry &e, int m, int s) {
        if (e.flags & RUD_FLAG_ENABLED)
            call_disable(m, s);
    });
}

// With j equal to -1 the call is for (s, k) itself; otherwise for sub-entry j of its linked
// service.
int rud_subint_enable(int s, int k, int j)
{
    rud_mapping_entry *e = rud_get_mapping_table_entry_si(s, k, j);
    if (e == nullptr)
        return RUD_NO_ENTRY;
    if (j != -1)
        s = rud_get_mapping_table_entry(s, k)->linked_service;
    // The distance from the table start is the mapping index that the enable functions expect.
    return desc(s).enable_fcn ? desc(s).enable_fcn(static_cast<int>(e - rud_task_mapping_table), s) : 0;
}

int rud_subint_disable(int s, int k, int j)
{
    rud_mapping_entry *e = rud_get_mapping_table_entry_si(s, k, j);
    if (e == nullptr)
        return RUD_NO_ENTRY;
    if (j != -1)
        s = rud_get_mapping_table_entry(s, k)->linked_service;
    return desc(s).disable_fcn ? desc(s).disable_fcn(static_cast<int>(e - rud_task_mapping_table), s) : 0;
}
