// Services, the mapping table and binding. The tables are contiguous arrays
// on the board heap: entry (s, k) sits at s's first_index + k, so a handler
// reaches it with one addition. They only grow.
#include <cfloat>
#include <cstring>
#include <initializer_list>

#include "frame/heap.h"
#include "frame/idt.h"
#include "frame/intc.h"
#include "frame/intlock.h"
#include "kernel/rud.h"
#include "kernel/rud_it.h"
#include "kernel/rud_packages.h"
#include "platform/memory.h"

// Keeps the record of which task or hook belongs to which interrupt, and hands handlers to the
// hardware. rud_bind_interrupt drives most of it: it defines the service if needed, grows the
// mapping table, fills the entry, works out rate dividers, runs the service's init function and
// installs the handler. rud_trigger_interrupt later runs the entry's hook or passes its task to
// the scheduler. The tables and counts are globals that rud_hooks.cpp reads too. Growing a table
// can move it, so a pointer into one must not be kept across a define or an expansion.
rud_service_descriptor *rud_handler_descriptor_table;
int32_t rud_num_services;
// Next number rud_get_new_service hands out; rud_define_service lifts it past the services it
// creates.
int32_t rud_new_service;
rud_mapping_entry *rud_task_mapping_table;
// Indexed by interrupt line. Each element holds a copy of its service's first_index, so shifting
// that service's entries has to update the copy too.
rud_interrupt_descriptor *rud_interrupt_descriptor_table;
int32_t rud_num_int_vectors;

namespace {

constexpr uint32_t DESCRIPTOR_OFFSET = 0x16000006u;
constexpr uint32_t SLOT_STRIDE = 0x200000u;

bool service_exists(int s) { return s >= 0 && s < rud_num_services; }

rud_service_descriptor &desc(int s) { return rud_handler_descriptor_table[s]; }

// Number of mapping entries in use. The last service's block ends the table because blocks lie in
// service order without gaps.
int32_t mapping_end()
{
    if (rud_num_services == 0)
        return 0;
    const rud_service_descriptor &last = desc(rud_num_services - 1);
    return last.first_index + last.num_subentries;
}

// Leaves first_index alone, since that depends on the services before this one; both callers in
// rud_define_service set it.
void set_defaults(rud_service_descriptor &d)
{
    d.bound = 0;
    d.num_subentries = 0;
    d.enable_fcn = rud_service_enable_fcn;
    d.disable_fcn = rud_service_disable_fcn;
    d.init_fcn = nullptr;
    d.vector = -1;
    d.idle_handler = rud_dummy_void_fcn;
    d.service_flags = 0;
    // The first binding with an ordinary period is below this and so sets the base.
    d.base_period = DBL_MAX;
    d.enable_count = 0;
    d.package = -1;
    d.receiver_1 = nullptr;
    d.receiver_2 = nullptr;
    d.parent_service = 0;
    d.hw_period = 0.0;
}

// The kernel interrupt descriptor of a line that names service s, or null.
rud_interrupt_descriptor *line_entry_of(int s)
{
    const int v = desc(s).vector;
    if (v < 0 || v >= rud_num_int_vectors)
        return nullptr;
    rud_interrupt_descriptor &e = rud_interrupt_descriptor_table[v];
    // When two services name the same line, the last to claim it owns the descriptor, and the
    // other gets null here.
    return e.service == s ? &e : nullptr;
}

}  // namespace

// Counts are kept as int32_t, so one past INT32_MAX is refused even if the heap could hold it.
bool rud_table_takes(int64_t count, size_t size)
{
    return count >= 0 && count <= INT32_MAX && heap_takes(uint64_t(count), size);
}

namespace {

bool grow_int_vectors(int line)
{
    if (line < rud_num_int_vectors)
        return true;
    if (!rud_table_takes(int64_t{line} + 1, sizeof(rud_interrupt_descriptor)))
        return false;
    void *p = board_realloc(rud_interrupt_descriptor_table, sizeof(rud_interrupt_descriptor) * (line + 1));
    if (p == nullptr)
        return false;
    // Stored only after the null check, so a refusal leaves the global pointer and count as they
    // were.
    rud_interrupt_descriptor_table = static_cast<rud_interrupt_descriptor *>(p);
    for (int i = rud_num_int_vectors; i <= line; ++i)
        rud_interrupt_descriptor_table[i] = rud_interrupt_descriptor{0, 0};
    rud_num_int_vectors = line + 1;
    return true;
}

// Entry (s, k) when it exists (bound or not), else null.
rud_mapping_entry *entry_at(int s, int k)
{
    if (!service_exists(s) || k < 0 || k >= desc(s).num_subentries)
        return nullptr;
    return &rud_task_mapping_table[desc(s).first_index + k];
}

// Stricter than entry_at: the entry must also carry the BOUND flag that rud_bind_interrupt sets.
rud_mapping_entry *bound_entry(int s, int k)
{
    rud_mapping_entry *e = entry_at(s, k);
    return (e && (e->flags & RUD_FLAG_BOUND)) ? e : nullptr;
}

// (s, k, j) as the setters resolve it: s, k bound; with j != -1 the entry j of
// the linked service, bound too. `service`/`subentry` receive the entry's.
rud_mapping_entry *resolve(int s, int k, int j, int *service = nullptr, int *subentry = nullptr)
{
    rud_strip_subentry(s, k);
    rud_mapping_entry *e = bound_entry(s, k);
    if (e == nullptr)
        return nullptr;
    if (j != -1) {
        // The link is read from the (s, k) entry before e is replaced; j then counts within the
        // linked service.
        const int c = e->linked_service;
        e = bound_entry(c, j);
        if (e == nullptr)
            return nullptr;
        s = c;
        k = j;
    }
    if (service)
        *service = s;
    if (subentry)
        *subentry = k;
    return e;
}

uint32_t module_base_of_line(int line)
{
    if (line < 0 || line >= static_cast<int>(ZK7310_INT_DESCRIPTORS))
        return 0;
    // Slot 3 gives 3 * 0x200000 + 0x16000006 = 0x16600006.
    return zk7310_int_descriptor_table[line].slot * SLOT_STRIDE + DESCRIPTOR_OFFSET;
}

}  // namespace

// Pointers are dropped without freeing, as the heap behind them is cleared as well. The counts go
// to zero with their tables, so no index check passes against a null table.
void rud_kernel_state_clear()
{
    rud_task_list = nullptr;
    rud_end_of_ready_queue = nullptr;
    rud_current_task = nullptr;
    rud_hp_registered_task = nullptr;
    rud_dummy_task = nullptr;
    rud_overrun_flag = 0;
    rud_zkts_when_idle_mode_was_left = ts_timestamp{0, 0};
    rud_background_enter_hook_fcn_pointer = nullptr;
    rud_background_leave_hook_fcn_pointer = nullptr;
    rud_next_task_id = 1;
    rud_handler_descriptor_table = nullptr;
    rud_num_services = 0;
    rud_new_service = 0;
    rud_task_mapping_table = nullptr;
    rud_interrupt_descriptor_table = nullptr;
    rud_num_int_vectors = 0;
    rud_status = nullptr;
    rud_idle_data = nullptr;
    rud_service_package = nullptr;
    rud_num_service_packages = 0;
    rud_version_ptr = nullptr;
    rud_sys_time_per_tic = 0.0;
    rud_dec_period = DBL_MAX;
    rud_timer_period = DBL_MAX;
    rud_it_state_clear();
}

int rud_define_service(int s, int vector, rud_handler idle_handler, rud_enable_fcn enable_fcn,
                       rud_enable_fcn disable_fcn, rud_init_fcn init_fcn)
{
    // A vector of -1 means a service without an interrupt line; anything lower is refused.
    if (s < 0 || vector < -1)
        return 0;
    // The line first: its refusal then leaves a new service undefined.
    if (vector != -1 && !grow_int_vectors(vector))
        return 0;
    bool has_entries = false;
    if (s < rud_num_services) {
        has_entries = desc(s).num_subentries != 0;
    } else {
        if (!rud_table_takes(int64_t{s} + 1, sizeof(rud_service_descriptor)))
            return 0;
        void *p = board_realloc(rud_handler_descriptor_table, sizeof(rud_service_descriptor) * (s + 1));
        if (p == nullptr)
            return 0;
        const int32_t end = mapping_end();
        rud_handler_descriptor_table = static_cast<rud_service_descriptor *>(p);
        // Defining service 5 when three exist also creates 3 and 4 with defaults. Being empty,
        // they all start at the current table end, which keeps first_index in order.
        for (int i = rud_num_services; i <= s; ++i) {
            std::memset(static_cast<void *>(&desc(i)), 0, sizeof(rud_service_descriptor));
            set_defaults(desc(i));
            desc(i).first_index = end;
        }
        rud_num_services = s + 1;
        if (rud_new_service < rud_num_services)
            rud_new_service = rud_num_services;
    }
    rud_service_descriptor &d = desc(s);
    d.first_index = s == 0 ? 0 : desc(s - 1).first_index + desc(s - 1).num_subentries;
    // A redefined service that has entries keeps its flags, base period and bound state, since its
    // bindings rely on them; only the fields below change.
    if (!has_entries)
        set_defaults(d);
    d.vector = vector;
    d.idle_handler = idle_handler ? idle_handler : rud_dummy_void_fcn;  // idle mode must never install a null
    d.enable_fcn = enable_fcn;
    d.disable_fcn = disable_fcn;
    d.init_fcn = init_fcn;
    // The newest definition takes the line over, whichever service held it before.
    if (vector != -1)
        rud_interrupt_descriptor_table[vector] = rud_interrupt_descriptor{d.first_index, s};
    return 1;
}

// Makes sub-entry k exist by opening a gap behind the service's block and shifting later services
// up. The new entries have no defined content until the caller fills them. A k that already exists
// succeeds without change.
int rud_expand_mapping_table(int s, int k)
{
    if (!service_exists(s) || k < 0)
        return 0;
    const int32_t n = mapping_end();
    const int64_t grow = int64_t{k} + 1 - desc(s).num_subentries;
    if (grow <= 0)
        return 1;
    if (!rud_table_takes(n + grow, sizeof(rud_mapping_entry)))
        return 0;
    const auto d = static_cast<int32_t>(grow);
    void *p = board_realloc(rud_task_mapping_table, sizeof(rud_mapping_entry) * (n + d));
    if (p == nullptr)
        return 0;
    rud_task_mapping_table = static_cast<rud_mapping_entry *>(p);
    // With service 1 holding 2 entries from index 3 in a table of 9, k = 3 gives d = 2 and tail =
    // 5: entries 5 to 8 move to 7 to 10, and 5 and 6 are the new ones.
    const int32_t tail = desc(s).first_index + desc(s).num_subentries;
    if (s != rud_num_services - 1) {
        // Source and target overlap when more than d entries are shifted, so memcpy would not do.
        std::memmove(static_cast<void *>(&rud_task_mapping_table[tail + d]), &rud_task_mapping_table[tail],
                     sizeof(rud_mapping_entry) * (n - tail));
        for (int t = s + 1; t < rud_num_services; ++t) {
            rud_interrupt_descriptor *line = line_entry_of(t);
            desc(t).first_index += d;
            // Without this the line would still point at the old index, which now belongs to
            // another entry.
            if (line)
                line->first_index = desc(t).first_index;
        }
    }
    desc(s).num_subentries = k + 1;
    return 1;
}

// Binding again overwrites the entry's flags and values, but a null task, or a hook neither given
// nor found, leaves the earlier one in place. Memory is obtained before the entry is touched, so
// RUD_BIND_NO_MEMORY leaves existing bindings as they were.
int rud_bind_interrupt(int s, int k, rud_tcb *task, uint32_t bind_flags, int32_t bind_value, rud_hook_fcn hook,
                       double period)
{
    if (s < 0)
        return RUD_BIND_DEFINE_FAILED;
    if (k < 0)
        return RUD_NO_ENTRY;
    rud_strip_subentry(s, k);
    // Kept to undo the definition if expansion fails, including lower-numbered services created
    // along with it.
    const int32_t services = rud_num_services, fresh = rud_new_service;
    if (s >= rud_num_services &&
        !rud_define_service(s, -1, nullptr, rud_service_enable_fcn, rud_service_disable_fcn, nullptr))
        return RUD_BIND_DEFINE_FAILED;
    const int32_t old_count = desc(s).num_subentries;
    if (k >= old_count) {
        if (!rud_expand_mapping_table(s, k)) {
            // A service defined only for this binding goes with it.
            rud_num_services = services;
            rud_new_service = fresh;
            return RUD_BIND_NO_MEMORY;
        }
        // Growing from 1 entry to k = 3 fills 1, 2 and 3, so the skipped ones do not keep leftover
        // bytes from the reallocation or the shift.
        for (int i = old_count; i <= k; ++i)
            rud_task_mapping_table[desc(s).first_index + i] =
                rud_mapping_entry{rud_dummy_task, 0, nullptr, 0, 0, 0, 1, 1, 0};
    }
    rud_service_descriptor &d = desc(s);
    const int m = d.first_index + k;
    rud_mapping_entry &e = rud_task_mapping_table[m];
    // Flags add up over the sub-entries of a service, and a handler is installed below only while
    // the combined value is exactly 1.
    d.service_flags |= bind_flags;
    if (task) {
        // Must precede the divider loop, which reads sample_time of each task in the service, this
        // one included.
        task->sample_time = period;
        e.task = task;
    }
    e.bind_flags = bind_flags;
    e.bind_value = bind_value;
    // Assigned rather than or-ed, so ENABLED and INITIALISED from an earlier binding are dropped.
    // rud_define_subint_mode below needs BOUND to be set already.
    e.flags = RUD_FLAG_BOUND;
    e.service = s;
    if (hook) {
        e.hook = hook;
    } else {
        rud_hook_fcn found = nullptr;
        rud_hook_find(&found, s, k);
        if (found)
            e.hook = found;
    }
    rud_define_subint_mode(s, k, 1);
    // A shorter period becomes the new base and the dividers are worked out again: binding 0.002
    // to a service with a 0.01 task gives that task 5 and the new one 1.
    if (d.base_period > period) {
        d.base_period = period;
        // A period of zero or less gives no usable ratio, so the dividers keep their values.
        if (period > 0.0)
            for (int i = 0; i < d.num_subentries; ++i) {
                rud_tcb *t = rud_task_mapping_table[d.first_index + i].task;
                if (t)
                    t->rate_divider = rud_round_double(t->sample_time / period);
            }
    } else if (task && d.base_period > 0.0) {
        task->rate_divider = rud_round_double(period / d.base_period);
    }
    // The entry is filled in by now, so init_fcn can look it up. A non-zero result ends the
    // binding before a handler is installed or the service is marked bound.
    if (d.init_fcn && d.init_fcn(s, k, period) != 0)
        return RUD_BIND_INIT_FAILED;
    // Goes through desc(s) again because d would dangle if init_fcn had made the service table
    // grow.
    rud_install_proper_int_handler(s, desc(s).service_flags);
    desc(s).bound = 1;
    return RUD_OK;
}

// Cuts off the fraction and adds one when it was at least 0.5: a ratio computed as 4.9999 gives 5,
// and 2.4 gives 2.
int32_t rud_round_double(double value)
{
    const double whole = static_cast<double>(static_cast<int64_t>(value));
    int64_t r = static_cast<int64_t>(whole);
    if (value - whole >= 0.5)
        ++r;
    return static_cast<int32_t>(r);
}

// Bit 0 of mode controls RT and bit 1 idle. A clear bit clears its flag, so mode 2 leaves idle
// only and mode 0 neither.
int rud_define_subint_mode(int s, int k, int mode)
{
    rud_strip_subentry(s, k);
    rud_mapping_entry *e = bound_entry(s, k);
    if (e == nullptr)
        return RUD_NO_ENTRY;
    e->flags = (mode & 1) ? (e->flags | RUD_FLAG_RT_ENABLE) : (e->flags & ~RUD_FLAG_RT_ENABLE);
    e->flags = (mode & 2) ? (e->flags | RUD_FLAG_IDLE_ENABLE) : (e->flags & ~RUD_FLAG_IDLE_ENABLE);
    return RUD_OK;
}

int rud_define_subint_mode_si(int s, int k, int j, int mode)
{
    if (j == -1)
        return rud_define_subint_mode(s, k, mode);
    rud_mapping_entry *parent = resolve(s, k, -1);
    int c = 0;
    rud_mapping_entry *linked = resolve(s, k, j, &c);
    if (parent == nullptr || linked == nullptr)
        return RUD_NO_ENTRY;
    for (uint32_t bit : {RUD_FLAG_RT_ENABLE, RUD_FLAG_IDLE_ENABLE}) {
        const bool on = mode & (bit == RUD_FLAG_RT_ENABLE ? 1 : 2);
        if (on) {
            linked->flags |= bit;
            parent->flags |= bit;
            continue;
        }
        // Cleared before the scan so the entry does not count itself; the parent loses the bit
        // only when no sub-entry of the linked service still has it.
        linked->flags &= ~bit;
        bool any = false;
        for (int i = 0; i < desc(c).num_subentries; ++i)
            any = any || (rud_task_mapping_table[desc(c).first_index + i].flags & bit);
        if (!any)
            parent->flags &= ~bit;
    }
    return RUD_OK;
}

int rud_set_task_type(int s, int k, int j, int timing_mode, rud_tcb *reference_task, int divider, double offset)
{
    int sv = 0, sub = 0;
    rud_mapping_entry *e = resolve(s, k, j, &sv, &sub);
    if (e == nullptr)
        return RUD_NO_ENTRY;
    rud_tcb *t = e->task;
    // Only an initialised entry has a running source to change. A sample time of 0.01 with divider
    // 5 makes it fire every 0.002, and the down counter passes every fifth.
    if ((e->flags & RUD_FLAG_INITIALISED) && desc(sv).init_fcn)
        desc(sv).init_fcn(sv, sub, t->sample_time / divider);  // reprogram for the shorter period
    t->timing_mode = timing_mode;
    t->reference_task = reference_task;
    t->time_offset = offset;
    e->divider = divider;
    // Starting at 1 runs the task on the first interrupt; with divider 5 it runs next on the 6th
    // and the 11th.
    e->down_counter = 1;
    return RUD_OK;
}

// Shifts the task's phase: 1 runs it on the next counted interrupt, 3 on the third. After that the
// divider is reloaded.
int rud_step_counter_set(int s, int k, int j, int32_t value)
{
    rud_mapping_entry *e = resolve(s, k, j);
    if (e == nullptr)
        return RUD_NO_ENTRY;
    e->down_counter = value;
    return RUD_OK;
}

int rud_step_counter_get(int s, int k, int j, int32_t *value)
{
    rud_mapping_entry *e = resolve(s, k, j);
    if (e == nullptr)
        return RUD_NO_ENTRY;
    *value = e->down_counter;
    return RUD_OK;
}

// The policy is stored in the task, so entries bound to the same task share it.
int rud_task_scheduling_policy_set(int s, int k, int j, int32_t policy)
{
    rud_mapping_entry *e = resolve(s, k, j);
    if (e == nullptr)
        return RUD_NO_ENTRY;
    e->task->scheduling_policy = policy;
    return RUD_OK;
}

int rud_task_scheduling_policy_get(int s, int k, int j, int32_t *policy)
{
    rud_mapping_entry *e = resolve(s, k, j);
    if (e == nullptr)
        return RUD_NO_ENTRY;
    *policy = e->task->scheduling_policy;
    return RUD_OK;
}

// Looks the entry up without resolve, so flags can be changed on an entry that is not bound yet.
int rud_int_status_bit_clear(int s, int k, int j, uint32_t mask)
{
    rud_mapping_entry *e = rud_get_mapping_table_entry_si(s, k, j);
    if (e == nullptr)
        return RUD_NO_ENTRY;
    e->flags &= ~mask;
    return RUD_OK;
}

int rud_int_status_bit_set(int s, int k, int j, uint32_t mask)
{
    rud_mapping_entry *e = rud_get_mapping_table_entry_si(s, k, j);
    if (e == nullptr)
        return RUD_NO_ENTRY;
    e->flags |= mask;
    return RUD_OK;
}

// Acts as if interrupt (s, k) had come in. The guard is held until return, so also while the hook
// or the scheduler runs.
void rud_trigger_interrupt(int s, int k)
{
    zk_int_guard lock;
    rud_mapping_entry *e = entry_at(s, k);
    if (e == nullptr || !(e->flags & RUD_FLAG_ENABLED))
        return;
    const int m = desc(s).first_index + k;
    // A hook replaces the default treatment: it receives the mapping index and has to see to the
    // down counter and the task itself.
    if (e->hook) {
        e->hook(m);
    } else if (e->bind_flags & 1u) {
        if (--e->down_counter == 0) {
            e->down_counter = e->divider;
            rud_scheduler(e->task);
        }
    }
}

int rud_get_subentry(int, int, int linked_subentry) { return linked_subentry; }

// Only reserves a number; the service exists after rud_define_service or the first binding.
int rud_get_new_service() { return rud_new_service++; }

int rud_get_mapping_pos(int s, int k)
{
    if (!entry_at(s, k))
        return -1;
    return desc(s).first_index + k;
}

rud_mapping_entry *rud_get_mapping_table_entry(int s, int k) { return entry_at(s, k); }

rud_mapping_entry *rud_mapping_entry_at(int m)
{
    return m >= 0 && m < mapping_end() ? &rud_task_mapping_table[m] : nullptr;
}

rud_mapping_entry *rud_get_mapping_table_entry_si(int s, int k, int j)
{
    rud_mapping_entry *e = entry_at(s, k);
    if (e == nullptr || j == -1)
        return e;
    return entry_at(e->linked_service, j);
}

rud_tcb *rud_get_task_pointer(int s, int k, int j)
{
    rud_mapping_entry *e = rud_get_mapping_table_entry_si(s, k, j);
    return e ? e->task : nullptr;
}

// A missing entry also gives 0, the same value as a link to service 0.
int rud_get_hook_service(int s, int k)
{
    rud_mapping_entry *e = entry_at(s, k);
    return e ? e->linked_service : 0;
}

double rud_get_turnaround_time(int s, int k)
{
    rud_tcb *t = rud_get_task_pointer(s, k, -1);
    return t ? t->turnaround_time : 0.0;
}

int32_t rud_get_ovc_counter(int s, int k)
{
    rud_tcb *t = rud_get_task_pointer(s, k, -1);
    return t ? t->ovc_counter : 0;
}

int32_t rud_reset_ovc_counter(int s, int k)
{
    rud_tcb *t = rud_get_task_pointer(s, k, -1);
    if (t == nullptr)
        return 0;
    const int32_t n = t->ovc_counter;
    t->ovc_counter = 0;
    return n;
}

// For a service without entries this is the index its first one would get.
int rud_dispatch_int(int s) { return service_exists(s) ? desc(s).first_index : -1; }

// Marks the entry only and programs no hardware; rud_trigger_interrupt tests the flag. m is a
// mapping index, not a sub-entry, and one out of range is ignored.
int rud_service_enable_fcn(int m, int)
{
    if (m >= 0 && m < mapping_end())
        rud_task_mapping_table[m].flags |= RUD_FLAG_ENABLED;
    return 0;
}

int rud_service_disable_fcn(int m, int)
{
    if (m >= 0 && m < mapping_end())
        rud_task_mapping_table[m].flags &= ~RUD_FLAG_ENABLED;
    return 0;
}

// The service number decides the route: the CAN driver, the serial driver or the line's own
// vector. Returns the previous handler; null can also mean that nothing was installed.
rud_handler rud_install_service_vector(int s, rud_handler handler)
{
    if (!service_exists(s) || desc(s).vector == -1)
        return nullptr;
    const int line = desc(s).vector;
    if (s >= RUD_SERVICE_CAN_FIRST && s <= RUD_SERVICE_CAN_LAST) {
        if (!can_tp1_subint_handler_install)
            return nullptr;
        return rud_as_handler(can_tp1_subint_handler_install(module_base_of_line(line),
                                                             reinterpret_cast<can_tp1_subint_fn>(handler)));
    }
    if (s >= RUD_SERVICE_UART_FIRST && s <= RUD_SERVICE_UART_LAST) {
        if (!zkser_subint_handler_inst || !zkser_lookup_table || line >= static_cast<int>(ZK7310_INT_DESCRIPTORS))
            return nullptr;
        const unsigned slot = zk7310_int_descriptor_table[line].slot & 0xF;
        zkser_subint_fn previous = nullptr;
        // Both channels of the slot get the same handler, and the result is the previous one of
        // the last channel present.
        for (int ch = 0; ch < 2; ++ch) {
            zkser_channel *c = zkser_lookup_table[slot][ch];
            if (c)
                previous = zkser_subint_handler_inst(c, reinterpret_cast<zkser_subint_fn>(handler));
        }
        return rud_as_handler(previous);
    }
    return zk7310_set_interrupt_vector(static_cast<unsigned>(line), handler, 1);
}

// Reads the line's vector even for CAN and UART services, whose handlers are given to a driver, so
// there it need not return what was installed.
rud_handler rud_get_service_vector(int s)
{
    if (!service_exists(s) || desc(s).vector == -1)
        return nullptr;
    return zk7310_get_interrupt_vector(static_cast<unsigned>(desc(s).vector));
}

int rud_install_proper_int_handler(int s, uint32_t service_flags)
{
    if (service_flags != 1 || !service_exists(s))
        return 0;
    if (s == 1) {
        rud_install_service_vector(s, rud_interval_handler_local);
    } else if (s == 2) {
        rud_install_service_vector(s, rud_dec_handler_local);
    } else if ((s >= 3 && s <= 21) || s == 23 || (s >= 66 && s <= 105)) {
        // set_defaults leaves the package at -1, so one must be assigned before binding or no
        // handler goes in.
        const int p = desc(s).package;
        if (p < 0 || p >= rud_num_service_packages)
            return -1;
        rud_install_service_vector(s, rud_service_package[p].local_handler);
        const int line = desc(s).vector;
        // Claims the line for s again if another service has taken it since; line_entry_of then
        // finds it and later expansions keep its index current.
        if (line >= 0 && line < rud_num_int_vectors)
            rud_interrupt_descriptor_table[line] = rud_interrupt_descriptor{desc(s).first_index, s};
    } else if (s >= RUD_SERVICE_CAN_FIRST && s <= RUD_SERVICE_CAN_LAST) {
        rud_install_service_vector(s, rud_as_handler(rud_can_tp1_callback_fcn_local));
    } else if (s >= RUD_SERVICE_UART_FIRST && s <= RUD_SERVICE_UART_LAST) {
        rud_install_service_vector(s, rud_as_handler(rud_uart_tp1_callback_fcn_local));
    } else if (s == 106) {
        rud_install_service_vector(s, rud_byp_eth_handler_local);
    }
    return 0;
}

namespace {
// A fresh board (memory cleared) finds the kernel not started: its tables
// lived on the board heap.
[[maybe_unused]] const bool forget_registered = [] {
    // Runs during static initialisation, as the lambda is called to give the constant its value.
    board::memory_clear_hook(rud_kernel_state_clear);
    return true;
}();
}  // namespace
