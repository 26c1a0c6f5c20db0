// Tasks and the scheduler: a task is a record and a function; the scheduler
// runs ready tasks as plain calls inside the interrupt that activated them,
// with external interrupts enabled around the call so that a later interrupt
// can run a task of higher priority on top of it.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "frame/heap.h"
#include "frame/intlock.h"
#include "frame/timebase.h"
#include "host/msg.h"
#include "kernel/elog.h"
#include "kernel/rud.h"
#include "kernel/rud_it.h"
#include "platform/cpu.h"

// Keeps the tasks in one doubly linked list sorted by priority number, 0 being the most urgent,
// and runs the ready ones by walking it from front to back. An activation counts the call, stamps
// trigger and absolute time and moves the record to its place among the active tasks of its
// priority; rud_scheduler then calls the task functions in list order. An interrupt handler either
// passes one task to rud_scheduler, or first registers several and then passes on the most urgent.
// Because a pass can be interrupted by another pass, list, ready-queue ends and rud_current_task
// are shared between nesting levels and are changed with interrupts off.
rud_tcb *rud_task_list;
// Indexed by priority, 0 to RUD_LOWEST_PRIORITY. An entry points into rud_task_list at the last
// active task of that priority and is null when there is none; the array must exist before the
// first activation.
rud_tcb **rud_end_of_ready_queue;
rud_tcb *rud_current_task;
// Most urgent task registered since the last scheduler pass. rud_scheduler takes a task equal to
// this pointer as already activated, so it must be cleared whenever the registrations are used up
// or dropped.
rud_tcb *rud_hp_registered_task;
rud_tcb *rud_dummy_task;
int32_t rud_overrun_flag;
ts_timestamp rud_zkts_when_idle_mode_was_left;
rud_bg_hook_fcn rud_background_enter_hook_fcn_pointer;
rud_bg_hook_fcn rud_background_leave_hook_fcn_pointer;
// Starts at 1, so the 0 that rud_current_task_task_id_get returns outside a task matches no real
// task.
int32_t rud_next_task_id = 1;

namespace {

const ts_timestamp ts_zero{0, 0};

// Event records carry the call count as a 32-bit word: beyond 2^32 calls it
// wraps like a counter (a plain conversion would be undefined there).
uint32_t calls_word(double calls)
{
    // Written as a negated comparison so that NaN ends up here too, along with zero and negative
    // counts.
    if (!(calls > 0.0))
        return 0;
    // For example 4294967297.0 calls, 2^32 + 1, are logged as 1.
    return static_cast<uint32_t>(std::fmod(std::trunc(calls), 4294967296.0));
}

// The count is also copied to the variable set through rud_task_infopointer_set, so each change of
// a live count has to go through here to keep both equal.
void calls_add(rud_tcb *t, double d)
{
    t->task_calls += d;
    if (t->task_calls_ptr)
        *t->task_calls_ptr = t->task_calls;
}

void log_task_event(uint32_t code, const rud_tcb *t)
{
    elog_log_event(code, calls_word(t->task_calls), static_cast<uint32_t>(t->task_id));
}

bool valid_priority(int32_t p) { return p >= 0 && p <= RUD_LOWEST_PRIORITY; }

void unlink(rud_tcb *t)
{
    if (t->prev)
        t->prev->next = t->next;
    else if (rud_task_list == t)
        rud_task_list = t->next;
    if (t->next)
        t->next->prev = t->prev;
    t->next = t->prev = nullptr;
}

void insert_after(rud_tcb *t, rud_tcb *pos)
{
    t->prev = pos;
    t->next = pos->next;
    if (pos->next)
        pos->next->prev = t;
    pos->next = t;
}

void insert_before(rud_tcb *t, rud_tcb *pos)
{
    t->next = pos;
    t->prev = pos->prev;
    if (pos->prev)
        pos->prev->next = t;
    else
        rud_task_list = t;
    pos->prev = t;
}

// Goes behind the last task whose priority number is not larger, so equal priorities stay in order
// of creation: a new 3 put into 1, 3, 5 gives 1, 3, 3, 5. The scan relies on the list being sorted
// already.
void rud_insert_task(rud_tcb *t)
{
    rud_tcb *last = nullptr;
    for (rud_tcb *p = rud_task_list; p && p->priority <= t->priority; p = p->next)
        last = p;
    if (last) {
        insert_after(t, last);
    } else {
        t->prev = nullptr;
        t->next = rud_task_list;
        if (rud_task_list)
            rud_task_list->prev = t;
        rud_task_list = t;
    }
}

// Returns a reference into the array, so callers assign through it. The index is not checked here;
// rud_create_task has limited the priority.
rud_tcb *&eorq(const rud_tcb *t) { return rud_end_of_ready_queue[t->priority]; }

void compute_absolute_time(rud_tcb *t)
{
    switch (t->timing_mode) {
    case 0:
        // activate has counted this call already, hence the minus one: the first activation falls
        // on time_offset itself. With a sample time of 0.01 and an offset of 0.002, the third
        // gives 2 * 0.01 + 0.002 = 0.022.
        ts_timestamp_calculate(&t->absolute_time, (t->task_calls - 1.0) * t->sample_time + t->time_offset);
        break;
    case 1: {
        const rud_tcb *ref = t->reference_task;
        if (ref == nullptr) {
            t->absolute_time = t->trigger_time;
        } else if (!(ref->task_calls > 0.0)) {
            t->absolute_time = ts_zero;
        } else if (ref->task_calls > ref->task_calls_at_idle) {
            ts_timestamp_offset(&ref->absolute_time, &ref->trigger_time, &t->trigger_time, &t->absolute_time);
        } else {
            // the reference has not run since idle mode: one of its periods on
            ts_time_offset(&ts_zero, &ref->absolute_time, &t->absolute_time, ref->sample_time);
        }
        break;
    }
    default:
        // activated from the background there is no activating task to follow:
        // the task's own trigger time stands in
        t->absolute_time = t->activating_task ? t->activating_task->absolute_time : t->trigger_time;
        break;
    }
}

// Moves the record within the run of equal priorities, since list order is execution order. Policy
// 0 is first come, first served: the task goes directly behind the current end and becomes the new
// end. Any other policy puts it ahead of the active tasks of its priority, and the end pointer
// stays unless the queue was empty.
void queue_ready(rud_tcb *t)
{
    rud_tcb *e = eorq(t);
    if (t->scheduling_policy == 0) {
        if (e && e != t) {
            unlink(t);
            insert_after(t, e);
        }
        eorq(t) = t;
        return;
    }
    if (e == nullptr) {
        eorq(t) = t;
        return;
    }
    // in front of the ready or running tasks of its priority
    rud_tcb *first = nullptr;
    // Walks back from the end only over ready or running neighbours of the same priority; the last
    // one accepted is the front of the active group.
    for (rud_tcb *p = e; p && p != t && p->priority == t->priority &&
                         (p->state == RUD_TASK_READY || p->state == RUD_TASK_RUNNING);
         p = p->prev)
        first = p;
    if (first) {
        unlink(t);
        insert_before(t, first);
    }
}

void apply_overrun(rud_tcb *t)
{
    elog_log_event(RUD_EV_OD, calls_word(t->task_calls), static_cast<uint32_t>(t->task_id));
    switch (t->ovc_type) {
    case 0:
        ++t->ovc_counter;
        break;
    case 1:
        ++t->ovc_counter;
        if (t->ovc_fcn)
            t->ovc_fcn(t);
        break;
    case 2: {
        // The count before the increment is compared, and it is 1 for a task with no overrun yet.
        // With ovc_max 2, the first two overruns (1 and 2) only queue a repeat, and the third (3 >
        // 2) also calls ovc_fcn. The repeats are worked off by the loop in run_task.
        const int32_t before = t->ovc_repeat++;
        if (before > t->ovc_max && t->ovc_fcn)
            t->ovc_fcn(t);
        ++t->ovc_counter;
        break;
    }
    default:
        break;  // ignored and not counted
    }
}

// Activation; returns false for an overrun (the scheduler then stops).
bool activate(rud_tcb *t, bool note_highest)
{
    switch (t->state) {
    case RUD_TASK_IDLE: {
        if (note_highest) {
            rud_tcb *hp = rud_hp_registered_task;
            // On equal priority a policy 0 task leaves the earlier registration in place, while
            // any other policy replaces it. This matches queue_ready, which puts such a task in
            // front, so the pass starts at the foremost one.
            if (hp == nullptr ||
                (t->scheduling_policy == 0 ? t->priority < hp->priority : t->priority <= hp->priority))
                rud_hp_registered_task = t;
        }
        calls_add(t, 1.0);
        // From here until run_task sets the state back to idle, a further activation counts as an
        // overrun.
        t->state = RUD_TASK_READY;
        t->ovc_repeat = 1;
        t->activating_task = rud_current_task;
        ts_timestamp_read(&t->trigger_time);
        log_task_event(RUD_EV_TR, t);
        compute_absolute_time(t);
        queue_ready(t);
        return true;
    }
    case RUD_TASK_READY:
    case RUD_TASK_RUNNING:
        apply_overrun(t);
        return false;
    // The suspension takes full effect at this activation, which is neither counted nor run. If
    // the task was the end of its ready queue, the end moves back to its predecessor of equal
    // priority.
    case RUD_TASK_SUSPEND_PENDING:
        t->state = RUD_TASK_SUSPENDED;
        if (eorq(t) == t)
            eorq(t) = (t->prev && t->prev->priority == t->priority) ? t->prev : nullptr;
        return true;
    default:
        return true;  // suspended
    }
}

// Entered with interrupts off and left the same way. The loop runs once per activation plus once
// for each overrun queued by policy type 2, and the task stays in state running throughout.
void run_task(rud_tcb *t)
{
    t->state = RUD_TASK_RUNNING;
    rud_current_task = t;
    do {
        log_task_event(RUD_EV_TS, t);
        // the one place where the kernel lets interrupts in: a nested
        // interrupt may run a task of higher priority on top of this one
        zk7310_set_interrupt_status(board::MSR_EE);
        t->task_fcn(t);
        // Interrupts go off again before the shared pointers and the record are touched.
        board::msr_write(board::msr_read() & ~board::MSR_EE);
        // A nested pass may have written rud_current_task while the function ran.
        rud_current_task = t;
        ts_timestamp end;
        ts_timestamp_read(&end);
        log_task_event(RUD_EV_TE, t);
        if (t->deadline_event) {
            // cleared too: the pool hands the event out again, and a second
            // cancel through a stale pointer would hit somebody else's
            rud_it_event *ev = t->deadline_event;
            t->deadline_event = nullptr;
            rud_it_event_cancel(ev);
        }
        // Measured from the activation, so waiting time and preemption are included. A repeated
        // run keeps the first trigger time and therefore reports a longer value.
        t->turnaround_time = ts_timestamp_interval(&t->trigger_time, &end);
        if (t->turnaround_time_ptr)
            *t->turnaround_time_ptr = t->turnaround_time;
        // Counts the next run in advance, so that a repeat logs its own call number; the one count
        // too many is taken back after the loop. One activation with one repeat adds 1 + 2 - 1 = 2
        // calls.
        calls_add(t, 1.0);
        --t->ovc_repeat;
    } while (t->ovc_repeat > 0);
    calls_add(t, -1.0);
    if (eorq(t) == t)
        eorq(t) = nullptr;
    t->state = RUD_TASK_IDLE;
}

// Looks up the task of mapping entry (s, k); null when there is none.
rud_tcb *entry_task(int s, int k)
{
    rud_mapping_entry *e = rud_get_mapping_table_entry(s, k);
    return e ? e->task : nullptr;
}

}  // namespace

// Returns null for a bad priority, a null function or lack of memory. The new task is idle and,
// with timing mode 1 and no reference task, its absolute time equals its trigger time until
// someone configures it otherwise.
rud_tcb *rud_create_task(rud_task_fcn fcn, int32_t priority, int32_t ovc_type, rud_task_fcn ovc_fcn,
                         int32_t ovc_max, int32_t user_data)
{
    // a priority outside the ready-queue array would write past it
    if (!valid_priority(priority) || fcn == nullptr)
        return nullptr;
    auto *t = static_cast<rud_tcb *>(board_malloc(sizeof(rud_tcb)));
    if (t == nullptr)
        return nullptr;
    std::memset(static_cast<void *>(t), 0, sizeof *t);
    t->task_id = rud_next_task_id++;
    t->priority = priority;
    t->task_fcn = fcn;
    t->ovc_type = ovc_type;
    t->ovc_fcn = ovc_fcn;
    t->ovc_max = ovc_max;
    t->user_data = user_data;
    t->timing_mode = 1;
    t->state = RUD_TASK_IDLE;
    t->elog_display = -1;
    t->task_name = static_cast<char *>(board_malloc(RUD_TASK_NAME_SIZE));
    if (t->task_name == nullptr) {
        // The record is not in the task list yet, so freeing it leaves no pointer behind.
        board_free(t);
        return nullptr;
    }
    rud_insert_task(t);
    std::snprintf(t->task_name, RUD_TASK_NAME_SIZE, "Task %i", t->task_id);
    if (fcn != rud_dummy_task_fcn) {
        t->elog_display = elog_define_display(t->task_name);
        const struct {
            uint32_t code;
            uint32_t attributes;
            const char *name;
        } events[] = {{RUD_EV_TS, 5, "TS"}, {RUD_EV_TE, 9, "TE"}, {RUD_EV_TR, 17, "TR"},
                      {RUD_EV_OD, 1, "OD"}, {RUD_EV_DLV, 1, "DLV"}};
        for (const auto &ev : events)
            elog_describe_event(ev.code, static_cast<uint32_t>(t->elog_display), ev.attributes, 0,
                                static_cast<uint32_t>(t->task_id), ev.name);
    }
    return t;
}

// Activates without running anything and returns the most urgent task registered so far. With null
// it only reports that task. An overrun is handled inside activate and does not change the result.
rud_tcb *rud_register_task(rud_tcb *task)
{
    if (task)
        activate(task, true);
    return rud_hp_registered_task;
}

// Must be called with interrupts off. A task that is not the registered one is activated here
// first, and an overrun ends the call, since the earlier activation is still being worked off.
void rud_scheduler(rud_tcb *t)
{
    if (t == nullptr)
        return;
    if (t != rud_hp_registered_task && !activate(t, false))
        return;
    // No current task means the background was interrupted; the hook runs before the first task
    // function does.
    if (rud_current_task == nullptr && rud_background_leave_hook_fcn_pointer)
        rud_background_leave_hook_fcn_pointer();
    rud_hp_registered_task = nullptr;
    const rud_tcb *c = rud_current_task;
    // Policy 0 needs a strictly more urgent task to preempt, other policies also preempt an equal
    // one. If priority 5 is running, a new policy 0 task of priority 5 stays ready, whereas one
    // with another policy runs on top at once.
    if (c && (t->scheduling_policy == 0 ? t->priority >= c->priority : t->priority > c->priority))
        return;  // waits until the pass running c reaches it
    for (rud_tcb *p = t; p;) {
        if (p->state == RUD_TASK_READY) {
            run_task(p);
            // The successor is read only after the run, because activations during the run may
            // have relinked the list.
            p = p->next;
        } else if (p->state == RUD_TASK_RUNNING) {
            // Everything behind this point belongs to the interrupted pass, which continues with
            // it later. The enter hook is skipped because the background has not been reached.
            rud_current_task = p;  // the preempted task resumes after this interrupt
            return;
        } else {
            p = p->next;
        }
    }
    rud_current_task = nullptr;
    if (rud_background_enter_hook_fcn_pointer)
        rud_background_enter_hook_fcn_pointer();
}

// Advances the sub-entries from the given one to the end of the service. All tasks due are
// registered first and the scheduler is called once, so the most urgent runs first whatever its
// sub-entry.
void rud_rate_scheduler(int service, int subentry)
{
    if (rud_get_mapping_pos(service, subentry) < 0)
        return;
    zk_int_guard lock;
    const rud_service_descriptor &d = rud_handler_descriptor_table[service];
    for (int k = subentry; k < d.num_subentries; ++k) {
        rud_tcb *t = rud_task_mapping_table[d.first_index + k].task;
        if (t == nullptr)
            continue;
        // counted in unsigned: a dummy entry (divider 0) counts for ever
        t->rate_counter = static_cast<int32_t>(static_cast<uint32_t>(t->rate_counter) + 1u);
        // A divider of 5 makes the task due on every fifth call, a divider of 1 on each call.
        if (t->rate_counter == t->rate_divider) {
            t->rate_counter = 0;
            rud_register_task(t);
        }
    }
    if (rud_hp_registered_task)
        rud_scheduler(rud_hp_registered_task);
}

// Only registers. The task runs once rud_scheduler is called with the registered task, which lets
// several sources be collected before one pass.
void rud_dispatch_int_and_register_task(int service, int subentry)
{
    rud_tcb *t = entry_task(service, subentry);
    if (t)
        rud_register_task(t);
}

// Returns 1 only if the state changed. An idle task is suspended at once; a ready one keeps its
// place in the list as suspend pending, where the scheduler steps over it. A running or already
// suspended task is left alone and gives 0.
int rud_suspend_task(int service, int subentry)
{
    zk_int_guard lock;
    rud_tcb *t = entry_task(service, subentry);
    if (t == nullptr)
        return 0;
    if (t->state == RUD_TASK_IDLE) {
        t->state = RUD_TASK_SUSPENDED;
        return 1;
    }
    if (t->state == RUD_TASK_READY) {
        t->state = RUD_TASK_SUSPEND_PENDING;
        return 1;
    }
    return 0;
}

// Undoes rud_suspend_task and does not run the task: suspended goes back to idle, suspend pending
// back to ready. Other states give 0.
int rud_activate_task(int service, int subentry)
{
    zk_int_guard lock;
    rud_tcb *t = entry_task(service, subentry);
    if (t == nullptr)
        return 0;
    if (t->state == RUD_TASK_SUSPENDED) {
        t->state = RUD_TASK_IDLE;
        return 1;
    }
    if (t->state == RUD_TASK_SUSPEND_PENDING) {
        t->state = RUD_TASK_READY;
        return 1;
    }
    return 0;
}

void rud_setup_overrun_handling(rud_tcb *task, int32_t ovc_type, rud_task_fcn ovc_fcn, int32_t ovc_max)
{
    task->ovc_type = ovc_type;
    task->ovc_fcn = ovc_fcn;
    task->ovc_max = ovc_max;
}

void rud_default_overrun_fcn(rud_tcb *)
{
    rud_overrun_flag = 1;
    rud_enter_idle_mode();
}

void rud_reset_tasks()
{
    for (rud_tcb *t = rud_task_list; t; t = t->next) {
        t->turnaround_time = 0.0;
        // Makes a task that is running now end after its current run, because run_task decrements
        // this to 0.
        t->ovc_repeat = 1;
        t->ovc_counter = 0;
        t->rate_counter = 0;
        t->activating_task = nullptr;
        t->task_calls = 0.0;
        t->task_calls_at_idle = 0.0;
        t->dlv_counter = 0;
        if (t->turnaround_time_ptr)
            *t->turnaround_time_ptr = t->turnaround_time;
        if (t->task_calls_ptr)
            *t->task_calls_ptr = t->task_calls;
        t->trigger_time = ts_zero;
        t->absolute_time = ts_zero;
        if (t->state == RUD_TASK_READY) {
            t->state = RUD_TASK_IDLE;
            if (eorq(t) == t)
                eorq(t) = nullptr;
        }
    }
}

void rud_reset_scheduling()
{
    for (rud_tcb *t = rud_task_list; t; t = t->next) {
        switch (t->state) {
        case RUD_TASK_READY:
            t->state = RUD_TASK_IDLE;
            t->ovc_repeat = 0;
            if (t->prev)
                eorq(t) = (t->prev->state == RUD_TASK_RUNNING && t->prev->priority == t->priority) ? t->prev
                                                                                                  : nullptr;
            break;
        case RUD_TASK_RUNNING:
            t->ovc_repeat = 1;  // finishes its current run only
            break;
        case RUD_TASK_SUSPEND_PENDING:
            t->state = RUD_TASK_SUSPENDED;
            t->ovc_repeat = 0;
            break;
        default:
            t->ovc_repeat = 0;
            break;
        }
    }
    // The tasks registered so far have lost their ready state; a pointer kept here would make
    // rud_scheduler skip the activation of that task.
    rud_hp_registered_task = nullptr;
}

int rud_task_name_set(rud_tcb *task, const char *name)
{
    // strncpy does not terminate a name that fills the buffer, hence the explicit zero below. A
    // null name becomes an empty one.
    std::strncpy(task->task_name, name ? name : "", RUD_TASK_NAME_SIZE - 1);
    task->task_name[RUD_TASK_NAME_SIZE - 1] = '\0';
    return elog_set_display_label(static_cast<unsigned>(task->elog_display), task->task_name);
}

// Kind 1 selects the turnaround time, kind 2 the call count; other kinds are ignored. The variable
// is written during scheduling, so it must outlive its use here; null detaches it.
void rud_task_infopointer_set(rud_tcb *task, int kind, double *ptr)
{
    if (kind == 1)
        task->turnaround_time_ptr = ptr;
    else if (kind == 2)
        task->task_calls_ptr = ptr;
}

void rud_task_list_print(const char *title)
{
    msg_info_printf(0, 0, "#---- %s ------------------------------------------------#", title);
    for (const rud_tcb *t = rud_task_list; t; t = t->next) {
        const rud_tcb *end = rud_end_of_ready_queue ? eorq(t) : nullptr;
        msg_info_printf(0, 0, "task %d, ~%s~ Prio %d, State %d, EORQ[%d]: ~%s~, prev: ~%s~", t->task_id,
                        t->task_name, t->priority, t->state, t->priority, end ? end->task_name : "None",
                        t->prev ? t->prev->task_name : "None");
    }
    msg_info_printf(0, 0, "#------------------------------------------------------------#");
}

void rud_background_enter_hook_fcn_set(rud_bg_hook_fcn fcn) { rud_background_enter_hook_fcn_pointer = fcn; }
void rud_background_leave_hook_fcn_set(rud_bg_hook_fcn fcn) { rud_background_leave_hook_fcn_pointer = fcn; }

double rud_zkts_time_to_simtime_convert(double seconds)
{
    if (rud_current_task == nullptr)
        return 0.0;
    ts_timestamp ts;
    ts_timestamp_calculate(&ts, seconds);
    return rud_zkts_timestamp_to_simtime_convert(&ts);
}

// Adds the time since the current task's trigger to its absolute time: with an absolute time of
// 0.020 and a timestamp 0.003 s after the trigger, the result is 0.023. Outside a task, or for a
// timestamp not later than the moment idle mode was left, it gives 0.
double rud_zkts_timestamp_to_simtime_convert(const ts_timestamp *ts)
{
    const rud_tcb *t = rud_current_task;
    if (t == nullptr)
        return 0.0;
    if (!ts_timestamp_compare(&rud_zkts_when_idle_mode_was_left, ts, TS_LESS))
        return 0.0;
    return ts_time_calculate(&t->absolute_time) + ts_timestamp_interval(&t->trigger_time, ts);
}

uint32_t rud_read_system_timer() { return zk7310_timebase_low_read(); }

// ---- accessors ----
double rud_current_task_turnaround_time_get() { return rud_current_task ? rud_current_task->turnaround_time : 0.0; }
int32_t rud_current_task_priority_get() { return rud_current_task ? rud_current_task->priority : 0; }
int32_t rud_current_task_task_id_get() { return rud_current_task ? rud_current_task->task_id : 0; }
int32_t rud_current_task_ovc_type_get() { return rud_current_task ? rud_current_task->ovc_type : 0; }
int32_t rud_current_task_ovc_counter_get() { return rud_current_task ? rud_current_task->ovc_counter : 0; }
int32_t rud_current_task_ovc_repeat_get() { return rud_current_task ? rud_current_task->ovc_repeat : 0; }
int32_t rud_current_task_ovc_max_get() { return rud_current_task ? rud_current_task->ovc_max : 0; }
int32_t rud_current_task_dlv_counter_get() { return rud_current_task ? rud_current_task->dlv_counter : 0; }
const char *rud_current_task_task_name_get() { return rud_current_task ? rud_current_task->task_name : nullptr; }
double rud_current_task_task_calls_get() { return rud_current_task ? rud_current_task->task_calls : 0.0; }
// Points into the live task record, which the next activation overwrites; null outside a task.
ts_timestamp *rud_current_task_trigger_time_ptr_get()
{
    return rud_current_task ? &rud_current_task->trigger_time : nullptr;
}
ts_timestamp *rud_current_task_absolute_time_ptr_get()
{
    return rud_current_task ? &rud_current_task->absolute_time : nullptr;
}

int32_t rud_task_ovc_type_get(const rud_tcb *task) { return task->ovc_type; }
void rud_task_ovc_type_set(rud_tcb *task, int32_t value) { task->ovc_type = value; }
int32_t rud_task_user_data_get(const rud_tcb *task) { return task->user_data; }
void rud_task_user_data_set(rud_tcb *task, int32_t value) { task->user_data = value; }
const char *rud_task_task_name_get(const rud_tcb *task) { return task->task_name; }
double rud_task_task_calls_get(const rud_tcb *task) { return task->task_calls; }
int32_t rud_overrun_flag_get() { return rud_overrun_flag; }
int32_t rud_overrun_flag_set() { return rud_overrun_flag = 1; }
int32_t rud_overrun_flag_clear() { return rud_overrun_flag = 0; }

// rud_create_task compares against this function: a task created with it gets no event display.
void rud_dummy_task_fcn(rud_tcb *) {}
void rud_dummy_ovc_fcn(rud_tcb *) {}
int rud_dummy_fcn() { return 0; }
void rud_dummy_void_fcn() {}
