// The interval timer (service 1): activations and deadlines at given times on
// the on-board timer's compare register. One queue ordered by time stamp;
// events come from a fixed pool so the interrupt path never allocates.
#include "kernel/rud_it.h"

#include <cmath>
#include <cstring>

#include "frame/heap.h"
#include "frame/intc.h"
#include "frame/intlock.h"
#include "frame/timebase.h"
#include "host/msg.h"
#include "kernel/elog.h"
#include "kernel/rud.h"
#include "kernel/rud_packages.h"
#include "platform/cpu.h"
#include "platform/io.h"
#include "platform/timer_model.h"

// Keeps a time-ordered queue of activations and deadlines and waits for its head with one 32-bit
// compare register. Registration turns a lead time into a time stamp, which orders the queue, and
// a compare value, which the hardware matches. The handler takes off the due events, registers
// each periodic one again, activates its task and then sets the timer for the new head. Queue,
// pool and compare register are shared by all paths, so public functions that change them lock
// interrupts. rud_it_initialize must run before an event can be registered.
rud_it_event *rud_it_p_next_event;
// A stack of event pointers: take_event reads at rud_it_free_idx and moves up, give_back moves
// down and writes there.
rud_it_event **rud_it_p_free_events;
// Also the number of events in use.
int32_t rud_it_free_idx;
int32_t rud_it_queue_len = RUD_IT_QUEUE_LEN;
// Seconds. An activation closer than this is made at once instead of being queued, since the
// compare register might be set too late.
double rud_it_min_dist1 = 8e-6;
// The same limit for a deadline registered together with its activation.
double rud_it_min_dist2 = 1.1e-5;
// The interrupt path's margins are all derived from this value in rud_it_initialize.
double rud_it_min_dist_isr = 3.6e-6;
double rud_it_tics_per_second;
// Seconds the counter takes to wrap; about 171.8 s at 25 MHz. An event farther away cannot be told
// by its compare value alone.
double rud_it_max_timer_interval;
// Look-ahead of the handler, in the low word of a time stamp.
uint32_t rud_it_min_mit_isr;
uint32_t rud_it_min_cancel_dist_mit;
uint32_t rud_it_cancel_tic_offset;
uint32_t rud_it_tics_offset_isr;
uint32_t rud_it_timer_correction_count;
ts_timestamp rud_it_ts_zero;

namespace {

constexpr unsigned LINE = 1;
constexpr int SERVICE = 1;
// The greatest time stamp there is, so a parked event sorts behind the real ones.
constexpr ts_timestamp PARKED{0xFFFFFFFFu, 0xFFFFFFFFu};
// Limit for an unsigned compare value minus counter: a larger result means that the counter is
// ahead by fewer than 0x30000 (196608) ticks.
constexpr uint32_t JUST_PASSED = 0xFFFD0000u;

rud_it_event *pool_block;  // the 128 events

bool is_deadline(const rud_it_event *ev) { return ev->flags & RUD_IT_DEADLINE; }
bool is_armed(const rud_it_event *ev) { return ev->flags & RUD_IT_ARMED; }

// Mapping index of (service, sub-entry), -1 when it does not exist.
int index_of(uint32_t s, uint32_t k)
{
    // The arguments are unsigned, so a negative number becomes a huge one and fails the same range
    // check.
    if (s >= static_cast<uint32_t>(rud_num_services))
        return -1;
    const rud_service_descriptor &d = rud_handler_descriptor_table[s];
    if (k >= static_cast<uint32_t>(d.num_subentries))
        return -1;
    return d.first_index + static_cast<int>(k);
}

rud_mapping_entry *entry(int m) { return m >= 0 ? &rud_task_mapping_table[m] : nullptr; }
rud_mapping_entry *entry_of(const rud_it_event *ev) { return entry(index_of(ev->service, ev->subentry)); }
rud_tcb *task_of(const rud_it_event *ev)
{
    rud_mapping_entry *e = entry_of(ev);
    return e ? e->task : nullptr;
}

// A sample time of 0 marks a task that is not periodic.
bool periodic(const rud_tcb *t) { return t && t->sample_time != 0.0; }

// A task's period in counter ticks (0 when it has none that fits a tick).
uint32_t period_ticks(const rud_mapping_entry *e)
{
    // An entry with a divider gets several events per sample time: 0.5 s with divider 4 at 25 MHz
    // gives 3125000 ticks, and activate_entry registers the task at every fourth event.
    if (e == nullptr || !periodic(e->task) || e->divider == 0)
        return 0;
    const double p = e->task->sample_time / e->divider * rud_it_tics_per_second;
    // The range is tested before the cast, because converting a double that does not fit is
    // undefined.
    return p >= 1.0 && p < 4294967296.0 ? static_cast<uint32_t>(p) : 0;
}

// Seconds as a time stamp after `base` (non-negative seconds only).
ts_timestamp after(const ts_timestamp &base, double seconds)
{
    ts_timestamp out;
    ts_time_offset(&rud_it_ts_zero, &base, &out, seconds > 0.0 ? seconds : 0.0);
    return out;
}

void now_fast(ts_timestamp *now) { ts_timestamp_read_fast(now); }

// Hands out a cleared event, or null with a warning when the pool is used up. The caller fills it
// in and queues it.
rud_it_event *take_event(uint32_t s, uint32_t k)
{
    if (rud_it_p_free_events == nullptr || rud_it_free_idx >= RUD_IT_QUEUE_LEN) {
        // never silently: a periodic chain ends here
        msg_warning_printf(MSG_SM_RTKERNEL, 101,
                           "rud_it: no free interval timer event (%d in use), service %u sub-entry %u not registered",
                           static_cast<int>(rud_it_free_idx), s, k);
        return nullptr;
    }
    rud_it_event *ev = rud_it_p_free_events[rud_it_free_idx++];
    std::memset(static_cast<void *>(ev), 0, sizeof *ev);
    return ev;
}

// The event must already be out of the queue: clearing next on a queued one would cut off the
// events behind it.
void give_back(rud_it_event *ev)
{
    ev->next = nullptr;
    ev->time_table = nullptr;
    rud_it_p_free_events[--rud_it_free_idx] = ev;
}

bool earlier_or_equal(const ts_timestamp &a, const ts_timestamp &b)
{
    return ts_timestamp_compare(&a, &b, TS_LESS_EQUAL);
}

// Activating entry m: `from_handler` leaves the task's deadline event alone
// (the handler has just set it).
void activate_entry(int m, bool from_handler, bool idle_sub = false)
{
    // An entry reacts in one of three ways: the idle sub-entry calls the idle function, an entry
    // with a hook calls the hook, and one with bit 0 of bind_flags registers its task. The first
    // and third count down the divider; a hook is called at every event.
    rud_mapping_entry *e = entry(m);
    if (e == nullptr)
        return;
    if (idle_sub) {
        if (--e->down_counter == 0) {
            e->down_counter = e->divider;
            rud_idle_function();
        }
        return;
    }
    // A disabled entry swallows the activation, while the idle branch above does not look at this
    // flag.
    if (!(e->flags & RUD_FLAG_ENABLED))
        return;
    if (!from_handler && e->task)
        e->task->deadline_event = nullptr;
    if (e->hook) {
        e->hook(m);
    } else if (e->bind_flags & 1u) {
        if (--e->down_counter == 0) {
            e->down_counter = e->divider;
            rud_register_task(e->task);
        }
    }
}

// Logs and counts the missed deadline. The task's pointer is cleared before its own function is
// called, because the event is already spent.
void deadline_violation(int m)
{
    rud_mapping_entry *e = entry(m);
    if (e == nullptr || !(e->flags & RUD_FLAG_ENABLED) || e->task == nullptr)
        return;
    rud_tcb *t = e->task;
    elog_log_event(RUD_EV_DLV, 0, static_cast<uint32_t>(t->task_id));
    t->deadline_event = nullptr;
    ++t->dlv_counter;
    if (t->dlv_fcn)
        t->dlv_fcn(t);
}

// The new head's compare value once the old head left the queue.
void rearm_after_head_change(const ts_timestamp &now)
{
    // Needed when the head is cancelled, since the compare register still holds the old head's
    // value. An empty queue turns the line off, and an unarmed head is armed once it lies within
    // one counter period.
    rud_it_event *h = rud_it_p_next_event;
    if (h == nullptr) {
        zk7310_disable_hardware_int(LINE);
        return;
    }
    if (is_armed(h)) {
        // Line off and flag reset first, so that a match of the removed head does not remain
        // pending.
        zk7310_disable_hardware_int(LINE);
        zk7310_reset_interrupt_flag(LINE);
        ts_timestamp limit{0, rud_it_min_cancel_dist_mit};
        ts_timestamp_add(&now, &limit, &limit);
        // A head closer than 1.5 times the 3.6 µs margin could pass while the register is written.
        // It gets a compare value about 7.2 µs later: slightly late, but not missed for a whole
        // counter period.
        if (ts_timestamp_compare(&h->activation_time, &limit, TS_GREATER_EQUAL))
            rud_it_timer_set_abs(h->compare_value);
        else
            rud_it_timer_set_abs(h->compare_value + rud_it_cancel_tic_offset);
        zk7310_enable_hardware_int(LINE);
    } else if (ts_timestamp_interval(&now, &h->activation_time) <= rud_it_max_timer_interval) {
        rud_it_timer_set_abs(h->compare_value);
        h->flags |= RUD_IT_ARMED;
    }
}

// Takes the event out of the queue; false when it is not queued.
bool unlink_event(rud_it_event *ev)
{
    // Takes an event out without returning it to the pool: rud_it_event_cancel gives it back
    // afterwards, while rud_interval_disable_fcn puts it into the queue again. The count bounds
    // the walk.
    rud_it_event *prev = nullptr;
    rud_it_event *p = rud_it_p_next_event;
    for (int n = 0; p && p != ev && n <= RUD_IT_QUEUE_LEN; ++n) {
        prev = p;
        p = p->next;
    }
    if (p != ev || ev == nullptr)
        return false;
    if (prev) {
        prev->next = ev->next;
    } else {
        rud_it_p_next_event = ev->next;
        ts_timestamp now;
        now_fast(&now);
        rearm_after_head_change(now);
    }
    ev->next = nullptr;
    if (rud_it_p_next_event == nullptr)
        zk7310_disable_hardware_int(LINE);
    return true;
}

void schedule_registered()
{
    if (rud_hp_registered_task)
        rud_scheduler(rud_hp_registered_task);
}

// The common interrupt body. The first part works off the events that are due, the second sets the
// timer for whatever is then at the head. `idle` sends the events of the idle sub-entry to the
// idle function.
void handler(bool count_corrections, bool idle)
{
    elog_log_event(RUD_EV_IS, 0, LINE);
    ts_timestamp now;
    now_fast(&now);
    // An unarmed head means that the counter has matched a whole period or more too early; nothing
    // is due then, and only the second part runs.
    if (rud_it_p_next_event && is_armed(rud_it_p_next_event)) {
        do {
            rud_it_event *ev = rud_it_p_next_event;
            const int m = index_of(ev->service, ev->subentry);
            // Unlinked before the next period is registered, so the new event is sorted among the
            // remaining ones.
            rud_it_p_next_event = ev->next;
            if (!is_deadline(ev)) {
                rud_mapping_entry *e = entry(m);
                const uint32_t p = period_ticks(e);
                // The next compare value is counted from the old one, not from the present time,
                // so delays do not add up: 1000000 with a period of 25000 leads to 1025000 even if
                // the handler started 40 ticks late.
                if (p) {
                    ts_timestamp t;
                    now_fast(&t);
                    const uint32_t counter = rud_it_timer_get();
                    rud_it_event *next =
                        rud_it_task_register_tics_abs(ev->service, ev->subentry, m, &t, counter, ev->compare_value + p, 0);
                    if (ev->deadline_event) {
                        rud_it_event *nd = rud_it_task_register_tics_abs(
                            ev->service, ev->subentry, m, &t, counter, ev->deadline_event->compare_value + p, 1);
                        if (next)
                            next->deadline_event = nd;
                        else if (nd)
                            rud_it_event_cancel(nd);  // no activation would ever own it
                    }
                    if (next)
                        next->time_table = ev->time_table;
                }
                // The deadline that was waiting with this activation now belongs to the task; the
                // one for the next period hangs on the next event.
                if (e && e->task)
                    e->task->deadline_event = ev->deadline_event;
                // Returned before the activation, so the event is free again for whatever the hook
                // registers. The sub-entry is still read on the next line, which works because
                // give_back changes only next and time_table and nothing takes an event in
                // between.
                give_back(ev);
                const bool idle_sub = idle && rud_idle_data && ev->subentry == static_cast<uint32_t>(rud_idle_data->idle_subentry);
                activate_entry(m, true, idle_sub);
            } else {
                give_back(ev);
                deadline_violation(m);
            }
            now_fast(&now);
            // Moves the limit 3.6 µs ahead: an event due within that time is handled in this pass,
            // because there would be no time left to set the timer for it.
            ts_timestamp lead{0, rud_it_min_mit_isr};
            ts_timestamp_add(&now, &lead, &now);
        } while (rud_it_p_next_event && ts_timestamp_compare(&rud_it_p_next_event->activation_time, &now, TS_LESS));
    }
    rud_it_event *h = rud_it_p_next_event;
    if (h == nullptr) {
        zk7310_disable_hardware_int(LINE);
    } else if (is_armed(h)) {
        // The compare value is written before the counter is read, so a counter that passed it
        // meanwhile shows up in the test below.
        rud_it_timer_set_abs(h->compare_value);
        const uint32_t c = rud_it_timer_get();
        ts_timestamp t;
        now_fast(&t);
        // With compare value 1000 and counter 1010 the unsigned difference is 0xFFFFFFF6, above
        // the limit, so the match was missed. An event almost a whole counter period ahead gives a
        // similar difference; the time stamp test under one second tells the two apart.
        if (h->compare_value - c > JUST_PASSED && ts_timestamp_interval(&t, &h->activation_time) < 1.0) {
            // the counter has just run past the compare value: the match
            // would only come one counter period later
            rud_it_timer_set_abs(c + rud_it_tics_offset_isr);
            if (count_corrections)
                ++rud_it_timer_correction_count;
        }
    } else {
        ts_timestamp t;
        now_fast(&t);
        // If the head is still too far off, the register keeps its old value. That matches again
        // after a full turn of the counter, and the test is repeated then.
        if (ts_timestamp_interval(&t, &h->activation_time) <= rud_it_max_timer_interval) {
            h->flags |= RUD_IT_ARMED;
            rud_it_timer_set_abs(h->compare_value);
        }
    }
    // Comes after the timer is set, so the next event is already arranged when the scheduler gets
    // control.
    schedule_registered();
    elog_log_event(RUD_EV_IE, 0, LINE);
}

// Shared by the relative and absolute registrations: activation at `act`
// (lead `act_lead`), optional deadline at `dl` (lead `dl_lead`).
rud_it_event *register_pair(int s, int k, int j, const ts_timestamp &now, uint32_t counter, const ts_timestamp &act,
                            double act_lead, bool with_deadline, const ts_timestamp &dl, double dl_lead,
                            double sample_time)
{
    // For a sub-interrupt, s and k are those of the parent; they are replaced by the linked
    // service and j.
    if (j != -1) {
        rud_mapping_entry *parent = rud_get_mapping_table_entry(s, k);
        if (parent == nullptr)
            return nullptr;
        s = parent->linked_service;
        k = j;
    }
    const int m = index_of(static_cast<uint32_t>(s), static_cast<uint32_t>(k));
    if (m < 0)
        return nullptr;
    rud_mapping_entry *e = entry(m);
    // Stored before the registration, which needs the period when the activation is already too
    // late. A sample time of 0 keeps the task's present one.
    if (sample_time != 0.0 && e->task)
        e->task->sample_time = sample_time;
    int status = 0;
    rud_it_event *ev = rud_it_event_register(s, k, m, &act, &now, counter, 0, &status, act_lead, rud_it_min_dist1);
    if (!with_deadline) {
        if (ev)
            ev->deadline_event = nullptr;
        return ev;
    }
    int dstatus = 0;
    rud_it_event *dev = rud_it_event_register(s, k, m, &dl, &now, counter, 1, &dstatus, dl_lead, rud_it_min_dist2);
    // The normal case: the activation is queued and carries its deadline until the handler passes
    // it to the task. With RUD_IT_TOO_LATE, ev is already the activation of the next period.
    if (ev && status != RUD_IT_TOO_LATE) {
        ev->deadline_event = dev;
    } else if (ev && dev) {
        // the deadline belongs to the activation made at once; the next
        // period gets its own one period later
        if (e->task)
            e->task->deadline_event = dev;
        ev->deadline_event =
            rud_it_task_register_tics_abs(s, k, m, &now, counter, dev->compare_value + period_ticks(e), 1);
    } else if (ev) {
        ev->deadline_event = nullptr;
        if (e->task)
            e->task->deadline_event = nullptr;
    } else if (e->task) {
        e->task->deadline_event = dev;
    }
    return ev;
}

}  // namespace

// Only forgets the pointers and derived values; nothing is freed. rud_it_initialize has to run
// again before events can be taken.
void rud_it_state_clear()
{
    rud_it_p_next_event = nullptr;
    rud_it_p_free_events = nullptr;
    pool_block = nullptr;
    rud_it_free_idx = 0;
    rud_it_tics_per_second = 0.0;
    rud_it_max_timer_interval = 0.0;
    rud_it_min_mit_isr = rud_it_min_cancel_dist_mit = 0;
    rud_it_cancel_tic_offset = rud_it_tics_offset_isr = 0;
    rud_it_timer_correction_count = 0;
}

// Allocates the pool and derives the tick values from the timer's frequency. Gives 0 for success
// and 1 for failure.
int rud_it_initialize()
{
    auto *events = static_cast<rud_it_event *>(board_calloc(RUD_IT_QUEUE_LEN, sizeof(rud_it_event)));
    auto *free_list = static_cast<rud_it_event **>(board_malloc(sizeof(rud_it_event *) * RUD_IT_QUEUE_LEN));
    if (events == nullptr || free_list == nullptr) {
        board_free(events);
        board_free(free_list);
        return 1;
    }
    for (int i = 0; i < RUD_IT_QUEUE_LEN; ++i)
        free_list[i] = &events[i];
    pool_block = events;
    rud_it_p_free_events = free_list;
    rud_it_free_idx = 0;
    rud_it_p_next_event = nullptr;
    rud_it_tics_per_second = zk7310_bus_clck * zk7310_tmr_frq_mltply[0];
    // 2 to the power of 32 ticks, one full turn of the counter.
    rud_it_max_timer_interval = 4294967296.0 / rud_it_tics_per_second;
    ts_timestamp t;
    ts_timestamp_calculate(&t, rud_it_min_dist_isr);
    // The margins are kept as a low word only, so a distance that reaches into the high word
    // cannot be used.
    if (t.mat != 0)
        return 1;
    rud_it_min_mit_isr = t.mit;
    rud_it_min_cancel_dist_mit = static_cast<uint32_t>(1.5 * rud_it_min_mit_isr);
    // At 25 MHz this is about 180 ticks, and the offset below, with factor 3, about 270.
    rud_it_cancel_tic_offset = static_cast<uint32_t>(2 * rud_it_min_dist_isr * rud_it_tics_per_second);
    rud_it_tics_offset_isr = static_cast<uint32_t>(3 * rud_it_min_dist_isr * rud_it_tics_per_second);
    rud_it_ts_zero = ts_timestamp{0, 0};
    return 0;
}

// Joins two 16-bit reads into one value: high 0x0001 and low 0x0002 give 0x00010002. The lock
// keeps an interrupt from coming between them.
uint32_t rud_it_timer_get()
{
    zk_int_guard lock;
    const uint32_t lo = io_read16(board::TMR_COUNT_LO);
    const uint32_t hi = io_read16(board::TMR_COUNT_HI);
    return hi << 16 | lo;
}

// Two writes, low half first. Under the lock the handler cannot set its own value between them and
// leave a mixture of both.
void rud_it_timer_set_abs(uint32_t compare_value)
{
    zk_int_guard lock;
    io_write16(board::TMR_COMPARE_LO, static_cast<uint16_t>(compare_value));
    io_write16(board::TMR_COMPARE_HI, static_cast<uint16_t>(compare_value >> 16));
}

// Sorts the event in by time stamp. The compare register is written only when an armed event
// becomes the head; other events wait there until the handler or a cancellation moves them up. The
// caller must have filled in time, compare value, flags, service and sub-entry.
void rud_it_event_enqueue(rud_it_event *ev)
{
    if (rud_it_p_next_event == nullptr) {
        ev->next = nullptr;
        rud_it_p_next_event = ev;
        // The queue was empty, so a flag still set belongs to no queued event and is cleared
        // before the line is enabled.
        zk7310_reset_interrupt_flag(LINE);
        if (is_armed(ev))
            rud_it_timer_set_abs(ev->compare_value);
        rud_mapping_entry *e = entry_of(ev);
        // A disabled entry keeps its event in the queue, but does not turn the line on.
        if (e && (e->flags & RUD_FLAG_ENABLED))
            zk7310_enable_hardware_int(LINE);
        return;
    }
    rud_it_event *last = nullptr;
    // Equal times count as earlier, so events of the same moment stay in the order of their
    // registration.
    for (rud_it_event *p = rud_it_p_next_event; p && earlier_or_equal(p->activation_time, ev->activation_time);
         p = p->next)
        last = p;
    if (last == nullptr) {
        if (is_armed(ev))
            rud_it_timer_set_abs(ev->compare_value);
        ev->next = rud_it_p_next_event;
        rud_it_p_next_event = ev;
    } else {
        ev->next = last->next;
        last->next = ev;
    }
}

rud_it_event *rud_it_event_register(uint32_t s, uint32_t k, int m, const ts_timestamp *activation,
                                    const ts_timestamp *now, uint32_t counter_now, int deadline, int *status,
                                    double lead, double least_lead)
{
    *status = RUD_IT_QUEUED;
    // Too close to be queued. A deadline is reported as violated at once. An activation is made at
    // once, and for a periodic task the event of the next period is returned with RUD_IT_TOO_LATE.
    // Without a period the result is null while the status stays RUD_IT_QUEUED, which callers must
    // not take for an error.
    if (lead < least_lead) {
        rud_it_event *next = nullptr;
        if (!deadline) {
            const uint32_t p = period_ticks(entry(m));
            if (p) {
                next = rud_it_task_register_tics_abs(s, k, m, now, counter_now, counter_now + p, 0);
                *status = RUD_IT_TOO_LATE;
            }
            activate_entry(m, false);
        } else {
            deadline_violation(m);
        }
        return next;
    }
    rud_it_event *ev = take_event(s, k);
    if (ev == nullptr) {
        *status = RUD_IT_POOL_EMPTY;
        return nullptr;
    }
    // Splits the lead into whole turns of the counter and a rest. At 25 MHz, 200 s is one turn
    // plus about 28.2 s, so the compare value lies 705032704 ticks ahead.
    const double k_periods = std::trunc(lead / rud_it_max_timer_interval);
    const double reduced = lead - k_periods * rud_it_max_timer_interval;
    ev->service = s;
    ev->subentry = k;
    ev->compare_value = counter_now + static_cast<uint32_t>(reduced * rud_it_tics_per_second);
    ev->activation_time = *activation;
    // Only an event less than one turn away is armed. The 200 s event stays unarmed, so the
    // handler does not take its first match for the real one.
    ev->flags = (k_periods == 0.0 ? RUD_IT_ARMED : 0u) | (deadline ? RUD_IT_DEADLINE : 0u);
    rud_it_event_enqueue(ev);
    return ev;
}

// Registers an event by its compare value. The target must lie ahead of counter_now by less than
// one turn, as the unsigned difference cannot show a target in the past. Null means either that
// the event was carried out at once or that the pool is empty.
rud_it_event *rud_it_task_register_tics_abs(uint32_t s, uint32_t k, int m, const ts_timestamp *now,
                                            uint32_t counter_now, uint32_t target, int deadline)
{
    // The subtraction holds across a wrap: target 100 and counter 0xFFFFFF9C are 200 ticks apart.
    const double t = static_cast<double>(target - counter_now) / rud_it_tics_per_second;
    if (t < rud_it_min_dist1) {
        if (deadline)
            deadline_violation(m);
        else
            activate_entry(m, false);
        return nullptr;
    }
    rud_it_event *ev = take_event(s, k);
    if (ev == nullptr)
        return nullptr;
    ev->service = s;
    ev->subentry = k;
    ev->activation_time = after(*now, t);
    ev->compare_value = target;
    // Armed without a test, because a 32-bit difference is less than a full turn.
    ev->flags = RUD_IT_ARMED | (deadline ? RUD_IT_DEADLINE : 0u);
    rud_it_event_enqueue(ev);
    return ev;
}

rud_it_event *rud_it_task_register_rel(int s, int k, int j, const ts_timestamp *reference, double activation,
                                       double deadline, double sample_time)
{
    // Times are seconds after the reference, or after now when it is null. With a reference 2 ms
    // ago, an activation at 5 ms gets a lead of 3 ms.
    zk_int_guard lock;
    // Counter and clock are read together under the lock, because compare value and time stamp
    // must describe the same moment.
    const uint32_t counter = rud_it_timer_get();
    ts_timestamp now;
    now_fast(&now);
    const double elapsed = reference ? ts_timestamp_interval(reference, &now) : 0.0;
    activation -= elapsed;
    const double dl_lead = deadline - elapsed;
    // Whether there is a deadline is decided by the value passed in, before the elapsed time is
    // taken off; 0.0 means none.
    rud_it_event *ev = register_pair(s, k, j, now, counter, after(now, activation), activation, deadline != 0.0,
                                     after(now, dl_lead), dl_lead, sample_time);
    schedule_registered();
    return ev;
}

rud_it_event *rud_it_task_register_abs(int s, int k, int j, const ts_timestamp *activation,
                                       const ts_timestamp *deadline, double sample_time)
{
    zk_int_guard lock;
    const uint32_t counter = rud_it_timer_get();
    ts_timestamp now;
    now_fast(&now);
    // Both times are already time stamps, so only their distance from now is computed. A null
    // deadline means none, and `now` merely fills its place.
    const double lead = ts_timestamp_interval(&now, activation);
    const double dl_lead = deadline ? ts_timestamp_interval(&now, deadline) : 0.0;
    rud_it_event *ev = register_pair(s, k, j, now, counter, *activation, lead, deadline != nullptr,
                                     deadline ? *deadline : now, dl_lead, sample_time);
    schedule_registered();
    return ev;
}

// Takes the event and its deadline out of the queue and returns both to the pool. An event that is
// not queued is ignored, so its pool slot is not given back twice.
void rud_it_event_cancel(rud_it_event *ev)
{
    if (ev == nullptr)
        return;
    zk_int_guard lock;
    if (!unlink_event(ev))
        return;
    ev->time_table = nullptr;
    // Read before give_back, after which the event may be handed out again. A deadline event is
    // not followed further, so the recursion goes one level deep.
    rud_it_event *dl = is_deadline(ev) ? nullptr : ev->deadline_event;
    give_back(ev);
    if (dl)
        rud_it_event_cancel(dl);
}

double rud_it_event_status(const rud_it_event *ev)
{
    // The pointer is only compared until it is found in the queue, so null or an event already
    // given back leads to 0.0.
    for (const rud_it_event *p = rud_it_p_next_event; p; p = p->next) {
        if (p != ev)
            continue;
        ts_timestamp now;
        ts_timestamp_read(&now);
        return ts_timestamp_interval(&now, &ev->activation_time);
    }
    return 0.0;
}

// Cancels the events whose task has no sample time, or that have no task; periodic ones stay.
void rud_it_queue_reset()
{
    zk_int_guard lock;
    for (bool again = true; again;) {
        again = false;
        for (rud_it_event *p = rud_it_p_next_event; p; p = p->next)
            if (!periodic(task_of(p))) {
                // The search starts again from the head, because the call may also have removed
                // the deadline event that p->next pointed to.
                rud_it_event_cancel(p);
                again = true;
                break;
            }
    }
}

void rud_it_dlv_fcn_set(rud_tcb *task, rud_task_fcn fcn) { task->dlv_fcn = fcn; }

// The three entry points differ only in their arguments: the general one does not count timer
// corrections, and the idle one diverts the events of the idle sub-entry.
void rud_interval_handler_local() { handler(true, false); }
void rud_interval_handler_general() { handler(false, false); }
void rud_interval_handler_idle() { handler(true, true); }

// Besides enabling the entry, it moves events left over from before onto future points of the same
// time grid. An entry that is already enabled is left alone, which keeps enable_count right.
int rud_interval_enable_fcn(int m, int)
{
    rud_mapping_entry *e = entry(m);
    if (e == nullptr || (e->flags & RUD_FLAG_ENABLED) || rud_num_services <= SERVICE)
        return 0;
    ++rud_handler_descriptor_table[SERVICE].enable_count;
    // Set before the events are re-aligned, since activate_entry ignores disabled entries.
    e->flags |= RUD_FLAG_ENABLED;
    zk_int_guard lock;
    zk7310_disable_hardware_int(LINE);
    zk7310_reset_interrupt_flag(LINE);
    // Events made by this call belong to the same entry; without this list the loop below would
    // re-align them again and again.
    rud_it_event *made[RUD_IT_QUEUE_LEN];
    int n_made = 0;
    auto was_made = [&](const rud_it_event *ev) {
        for (int i = 0; i < n_made; ++i)
            if (made[i] == ev)
                return true;
        return false;
    };
    // re-align one compare value onto the task's grid, at least a period ahead
    auto realign = [&](uint32_t c, uint32_t p, int deadline, rud_it_tt *tt) -> rud_it_event * {
        for (int tries = 0; tries < 8; ++tries) {
            const uint32_t counter = rud_it_timer_get();
            ts_timestamp now;
            now_fast(&now);
            // signed distance: an event still ahead gives a small negative one
            const int64_t periods = static_cast<int32_t>(counter - c) / static_cast<int64_t>(p);
            // For compare value 1000, period 100 and counter 1250, two whole periods have passed
            // and the target is 1000 + 4 * 100 = 1400. For counter 950 the quotient is 0 and the
            // target is 1200. Either way the old phase is kept.
            uint32_t target = c + static_cast<uint32_t>(static_cast<int64_t>(p) * (periods + 2));
            while (static_cast<int32_t>(target - counter) < 0)
                target += p;
            rud_it_event *ev = rud_it_task_register_tics_abs(e->service, static_cast<uint32_t>(m - rud_handler_descriptor_table[e->service].first_index), m, &now, counter, target, deadline);
            schedule_registered();
            if (ev) {
                ev->time_table = tt;
                made[n_made++] = ev;
                return ev;
            }
            // A null result with enough distance means an empty pool, so trying again would not
            // help. With too little distance the event was carried out at once, and the next try
            // counts on from that target.
            if (static_cast<double>(target - counter) / rud_it_tics_per_second >= rud_it_min_dist1)
                return nullptr;  // no event left: reported by the pool
            c = target;
        }
        return nullptr;
    };
    for (bool again = true; again;) {
        again = false;
        for (rud_it_event *p = rud_it_p_next_event; p; p = p->next) {
            if (was_made(p) || index_of(p->service, p->subentry) != m)
                continue;
            const uint32_t per = period_ticks(e);
            // One free place beyond the next is demanded, because an activation may add its
            // deadline to the list as well.
            if (!is_deadline(p) && per && n_made < RUD_IT_QUEUE_LEN - 1) {
                rud_it_event *a = realign(p->compare_value, per, 0, p->time_table);
                if (a && p->deadline_event)
                    a->deadline_event = realign(p->deadline_event->compare_value, per, 1, nullptr);
            }
            // The old event goes back to the pool, so the task must not keep pointing to it.
            if (e->task && e->task->deadline_event == p)
                e->task->deadline_event = nullptr;
            rud_it_event_cancel(p);
            // Cancelling and re-aligning both change the queue, so the walk begins anew.
            again = true;
            break;
        }
    }
    if (rud_it_p_next_event && rud_handler_descriptor_table[SERVICE].enable_count != 0)
        zk7310_enable_hardware_int(LINE);
    return 0;
}

// Events of a periodic entry are parked, those of other entries cancelled. The line stays on as
// long as another entry is enabled and the queue is not empty.
int rud_interval_disable_fcn(int m, int)
{
    rud_mapping_entry *e = entry(m);
    if (e == nullptr || !(e->flags & RUD_FLAG_ENABLED) || rud_num_services <= SERVICE)
        return 0;
    {
        zk_int_guard lock;
        --rud_handler_descriptor_table[SERVICE].enable_count;
        const bool per = period_ticks(e) != 0;
        rud_it_event *p = rud_it_p_next_event;
        for (int visited = 0; p && visited < rud_it_free_idx; ++visited) {
            // Fetched first, because p is moved or given back below.
            rud_it_event *next = p->next;
            // Events already parked are passed over; otherwise the walk would meet those it has
            // just put at the end.
            if (index_of(p->service, p->subentry) == m && !(p->activation_time.mat == PARKED.mat &&
                                                             p->activation_time.mit == PARKED.mit)) {
                if (!per) {
                    // Cancelling p also removes its deadline event, so the walk must not go on
                    // from there.
                    if (next && next == p->deadline_event)
                        next = next->next;
                    rud_it_event_cancel(p);
                } else {
                    // parked at the end: kept for the re-alignment at the next enable
                    unlink_event(p);
                    // The compare value is kept: it is what rud_interval_enable_fcn computes the
                    // new grid points from.
                    p->activation_time = PARKED;
                    // Unarmed, so the handler does not treat a parked event at the head as due.
                    p->flags &= ~RUD_IT_ARMED;
                    rud_it_event **tail = &rud_it_p_next_event;
                    while (*tail)
                        tail = &(*tail)->next;
                    *tail = p;
                }
            }
            p = next;
        }
        if (rud_it_p_next_event == nullptr || rud_handler_descriptor_table[SERVICE].enable_count == 0)
            zk7310_disable_hardware_int(LINE);
    }
    e->flags &= ~RUD_FLAG_ENABLED;
    return 0;
}

// Registers the first event one period after time zero of the kernel's clock and starts the timer.
// Period 0 only sets up the timer; 1 is returned when a period was given but no event came back.
int rud_init_interval_int(int s, int k, double period)
{
    zk7310_disable_hardware_int(LINE);
    zk7310_reset_interrupt_flag(LINE);
    rud_it_event *ev = nullptr;
    if (period != 0.0)
        ev = rud_it_task_register_rel(s, k, -1, &rud_it_ts_zero, period, 0.0, period);
    zk7310_timer_init(0);
    zk7310_timer_start();
    return (period != 0.0 && ev == nullptr) ? 1 : 0;
}

// ---- time tables ----

rud_it_tt *rud_it_tt_entry_add(int s, int k, int j, rud_it_tt *table, int round, double interval, double deadline)
{
    // Adds an entry to a round, counted from 1, and returns the table. A null table makes a new
    // one, so the caller has to keep the result.
    if (round < 1)
        return nullptr;
    rud_it_tt *t = table;
    if (t == nullptr) {
        t = static_cast<rud_it_tt *>(board_malloc(sizeof(rud_it_tt)));
        if (t == nullptr)
            return nullptr;
        *t = rud_it_tt{0, 0, nullptr};
    }
    // On failure an existing table gets its old counts back, while a new one is freed completely.
    // Rounds memory that has already grown stays with the table.
    const rud_it_tt saved = *t;
    auto fail = [&]() -> rud_it_tt * {
        if (table == nullptr) {
            board_free(t->rounds);
            board_free(t);
        } else {
            t->num_rounds = saved.num_rounds;
            t->current_round = saved.current_round;
        }
        return nullptr;
    };
    if (round > t->num_rounds) {
        if (!rud_table_takes(round, sizeof(rud_it_tt_round)))
            return fail();
        void *p = board_realloc(t->rounds, sizeof(rud_it_tt_round) * round);
        if (p == nullptr)
            return fail();
        t->rounds = static_cast<rud_it_tt_round *>(p);
        // Rounds skipped over exist but are empty: adding round 3 to a table with one round
        // creates 2 and 3.
        for (int r = t->num_rounds; r < round; ++r)
            t->rounds[r] = rud_it_tt_round{0, nullptr};
        t->num_rounds = round;
        if (t->current_round == 0)
            t->current_round = 1;
    }
    // Service 0 only makes sure that the round exists, without adding an entry.
    if (s == 0)
        return t;
    if (j != -1) {
        rud_mapping_entry *parent = rud_get_mapping_table_entry(s, k);
        if (parent == nullptr)
            return fail();
        s = parent->linked_service;
        k = j;
    }
    rud_it_tt_round &r = t->rounds[round - 1];
    void *p = board_realloc(r.entries, sizeof(rud_it_tt_entry) * (r.num_entries + 1));
    if (p == nullptr)
        return fail();
    r.entries = static_cast<rud_it_tt_entry *>(p);
    int pos = r.num_entries;
    // Keeps the round sorted by interval, with equal ones in order of insertion: 2 ms goes between
    // 1 ms and 3 ms, at position 1, and one entry is moved up.
    while (pos > 0 && r.entries[pos - 1].interval > interval)
        --pos;
    std::memmove(static_cast<void *>(&r.entries[pos + 1]), &r.entries[pos], sizeof(rud_it_tt_entry) * (r.num_entries - pos));
    rud_it_tt_entry &en = r.entries[pos];
    en.service = static_cast<uint32_t>(s);
    en.subentry = static_cast<uint32_t>(k);
    en.interval = interval;
    en.deadline = deadline;
    // Converted here once, so that rud_it_tt_register_rel only has to add them to its base time.
    ts_timestamp_calculate(&en.interval_ts, interval);
    ts_timestamp_calculate(&en.deadline_ts, deadline);
    ++r.num_entries;
    return t;
}

int rud_it_tt_register_rel(rud_it_tt *table, int round, const ts_timestamp *reference, double sample_time)
{
    if (table == nullptr)
        return 1;
    zk_int_guard lock;
    // Round 0 stands for the table's current round.
    const int r = round == 0 ? table->current_round : round;
    if (r < 1 || r > table->num_rounds)
        return 1;
    // Moves on cyclically, with three rounds 1, 2, 3, 1. This also happens when the caller names a
    // round.
    table->current_round = table->current_round % table->num_rounds + 1;
    const uint32_t counter = rud_it_timer_get();
    ts_timestamp now;
    now_fast(&now);
    const double e = reference ? ts_timestamp_interval(reference, &now) : 0.0;
    const ts_timestamp base = reference ? *reference : now;
    const rud_it_tt_round &rd = table->rounds[r - 1];
    int errors = 0;
    int n = 0;
    // From the latest interval to the earliest; the entries are sorted.
    for (int i = rd.num_entries - 1; i >= 0; --i) {
        const rud_it_tt_entry &en = rd.entries[i];
        const int m = index_of(en.service, en.subentry);
        if (m < 0) {
            ++errors;
            continue;
        }
        rud_mapping_entry *me = entry(m);
        if (sample_time != 0.0 && me->task)
            me->task->sample_time = sample_time;
        ts_timestamp act;
        ts_timestamp_add(&base, &en.interval_ts, &act);
        int status = 0;
        // The time was read once before the loop, so the least lead grows by 8 µs with each
        // registration: the third one needs 24 µs.
        rud_it_event *ev = rud_it_event_register(en.service, en.subentry, m, &act, &now, counter, 0, &status,
                                                 en.interval - e, ++n * rud_it_min_dist1);
        // The mark by which rud_it_tt_cancel finds the event; the handler passes it on from period
        // to period. Null with status RUD_IT_QUEUED means activated at once and is no error.
        if (ev)
            ev->time_table = table;
        else if (status != RUD_IT_QUEUED)
            ++errors;
        if (en.deadline == 0.0) {
            if (ev)
                ev->deadline_event = nullptr;
            continue;
        }
        ts_timestamp dl;
        ts_timestamp_add(&base, &en.deadline_ts, &dl);
        int dstatus = 0;
        rud_it_event *dev = rud_it_event_register(en.service, en.subentry, m, &dl, &now, counter, 1, &dstatus,
                                                  en.deadline - e, ++n * rud_it_min_dist1);
        // Null for another reason means that the deadline was already missed and reported, which
        // is not counted here.
        if (dev == nullptr && dstatus == RUD_IT_POOL_EMPTY)
            ++errors;
        // The deadline is assigned by the same rules as in register_pair.
        if (ev && status != RUD_IT_TOO_LATE) {
            ev->deadline_event = dev;
        } else if (ev && dev) {
            if (me->task)
                me->task->deadline_event = dev;
            ev->deadline_event = rud_it_task_register_tics_abs(en.service, en.subentry, m, &now, counter,
                                                               dev->compare_value + period_ticks(me), 1);
        } else if (ev) {
            ev->deadline_event = nullptr;
            if (me->task)
                me->task->deadline_event = nullptr;
        } else if (me->task) {
            me->task->deadline_event = dev;
        }
    }
    schedule_registered();
    // 2 means that at least one entry failed; the others remain registered. 1 stands for a missing
    // table or a wrong round.
    return errors ? 2 : 0;
}

int rud_it_tt_round_get(const rud_it_tt *table) { return table ? table->current_round : 0; }

// Looks only at activations, since rud_it_event_cancel takes each one's deadline along.
void rud_it_tt_cancel(rud_it_tt *table)
{
    if (table == nullptr)
        return;
    zk_int_guard lock;
    for (bool again = true; again;) {
        again = false;
        for (rud_it_event *p = rud_it_p_next_event; p; p = p->next)
            if (!is_deadline(p) && p->time_table == table) {
                rud_it_event_cancel(p);
                again = true;
                break;
            }
    }
}

// Frees the table but does not touch the queue: events registered from it go on unless
// rud_it_tt_cancel is called first.
void rud_it_tt_delete(rud_it_tt *table)
{
    if (table == nullptr)
        return;
    for (int r = 0; r < table->num_rounds; ++r)
        board_free(table->rounds[r].entries);
    board_free(table->rounds);
    board_free(table);
}

void rud_it_tt_print(const rud_it_tt *table)
{
    if (table == nullptr)
        return;
    msg_info_printf(0, 0, "<---- TimeTable contents ---------------->");
    msg_info_printf(0, 0, "  number of rounds: %d", table->num_rounds);
    msg_info_printf(0, 0, "  current round: %d", table->current_round);
    for (int r = 0; r < table->num_rounds; ++r) {
        const rud_it_tt_round &rd = table->rounds[r];
        msg_info_printf(0, 0, "  -- round #%d - %d tasks -------", r + 1, rd.num_entries);
        for (int i = 0; i < rd.num_entries; ++i) {
            // give the host time to fetch the messages
            const uint64_t until = board::device_clock_after(0.01);
            while (!board::device_clock_passed(until))
                board::cpu_poll();
            msg_info_printf(0, 0, "    ** event #%d, svc %d, se %d", i, static_cast<int>(rd.entries[i].service),
                            static_cast<int>(rd.entries[i].subentry));
            msg_info_printf(0, 0, "       iv %g, dl %g", rd.entries[i].interval, rd.entries[i].deadline);
        }
    }
    msg_info_printf(0, 0, "<---- TimeTable end --------------------->");
}
