// The interrupt-source packages. A local handler turns one occurrence of its
// source into the activation of the bound task (through the entry's
// down-counter) or a call of the entry's hook; sources with many sub-entries
// register every activation first and schedule once, starting with the
// highest-priority task.
#include <cfloat>

#include "frame/idt.h"
#include "frame/intc.h"
#include "frame/intlock.h"
#include "frame/timebase.h"
#include "kernel/elog.h"
#include "kernel/rud.h"
#include "kernel/rud_packages.h"

// The interrupt entry owns the word; this default keeps the kernel linkable
// (and testable) without it.
uint32_t zk7310_last_int_vector __attribute__((weak));

// DBL_MAX stands for no period programmed yet, so a finite first request compares as shorter in
// rud_init_dec_int.
double rud_dec_period = DBL_MAX;
double rud_timer_period = DBL_MAX;

namespace {

enum : int {
    SVC_TIMER = 1,
    SVC_DEC = 2,
    SVC_BYP_ETH = 106,
    LINE_DEC = 0,
    LINE_TIMER = 1,
    LINE_BYP_ETH = 31,
};

// Every use of desc(s) depends on this check, since desc indexes the table without testing the
// range.
bool service_exists(int s) { return s >= 0 && s < rud_num_services; }
rud_service_descriptor &desc(int s) { return rud_handler_descriptor_table[s]; }

rud_mapping_entry *entry(int m) { return rud_mapping_entry_at(m); }

// Sub-entry k of service s as a mapping index, -1 when it does not exist.
int index_of(int s, int k)
{
    // The service is tested first because num_subentries is read through desc, which needs a valid
    // index.
    if (!service_exists(s) || k < 0 || k >= desc(s).num_subentries)
        return -1;
    // A service's sub-entries sit side by side in the mapping table: with first_index 10,
    // sub-entry 3 is mapping index 13.
    return desc(s).first_index + k;
}

// Without idle data no sub-entry counts as the idle one, so occurrences are enlisted as usual.
bool is_idle_subentry(int k) { return rud_idle_data && rud_idle_data->idle_subentry == k; }

// What the down-counter's expiry does.
enum class on_count {
    schedule,  // the scheduler runs the bound task
    enlist,    // sources with many sub-entries: register only, schedule once after all
    idle,      // idle mode: the idle sub-entry's occurrences go to the idle function
};

// One occurrence for entry m: the hook (not in idle mode), or the down-counter.
void occur(int m, on_count what)
{
    rud_mapping_entry *e = entry(m);
    if (e == nullptr)
        return;
    // A hook takes the place of the down-counter, which stays untouched. In idle mode this still
    // holds for sub-entries other than the idle one, since occur_subentry passes enlist for them.
    if (e->hook && what != on_count::idle) {
        e->hook(m);
        return;
    }
    // Only the occurrence that brings the counter to zero goes on. With divider 3 the counter runs
    // 3, 2, 1, 0, so every third occurrence activates the task.
    if (--e->down_counter != 0)
        return;
    // Reloaded before the action runs, so an occurrence that arrives during the action counts from
    // a full divider.
    e->down_counter = e->divider;
    switch (what) {
    case on_count::schedule:
        rud_scheduler(e->task);
        break;
    case on_count::enlist:
        rud_register_task(e->task);
        break;
    case on_count::idle:
        rud_idle_function();
        break;
    }
}

// An occurrence of sub-entry k (mapping index m) of a source with many.
void occur_subentry(int m, int k, bool idle)
{
    // Idle mode diverts just the one sub-entry named in the idle data; the others still register
    // their tasks for the schedule that follows.
    occur(m, idle && is_idle_subentry(k) ? on_count::idle : on_count::enlist);
}

void schedule_registered()
{
    // Null when no down-counter expired and nothing else is registered, in which case the
    // scheduler is not entered.
    if (rud_hp_registered_task)
        rud_scheduler(rud_hp_registered_task);
}

void set_flag(int m, uint32_t f)
{
    // An index without an entry is skipped and nothing is reported to the caller.
    if (rud_mapping_entry *e = entry(m))
        e->flags |= f;
}

void clear_flag(int m, uint32_t f)
{
    if (rud_mapping_entry *e = entry(m))
        e->flags &= ~f;
}

bool has_flag(int m, uint32_t f)
{
    rud_mapping_entry *e = entry(m);
    // A missing entry reads as having no flags, so the enable and dispatch paths treat it as
    // neither initialised nor enabled.
    return e && (e->flags & f);
}

// ---- single-entry sources: decrementer, timer, bypass Ethernet, plain line ----

void single_handler(int m, uint32_t line, bool idle)
{
    // The start and end events bracket the whole activation, so the end is logged only once the
    // scheduler or idle function has returned.
    elog_log_event(RUD_EV_IS, 0, line);
    // With a single sub-entry there is nothing to collect, so the task is scheduled directly. In
    // idle mode the idle function runs whatever idle_subentry says.
    occur(m, idle ? on_count::idle : on_count::schedule);
    elog_log_event(RUD_EV_IE, 0, line);
}

// Gives -1 for an unknown service and also for one without sub-entries.
int first_of(int s) { return index_of(s, 0); }

int line_enable(int m, unsigned line)
{
    // The flag is recorded even before initialisation; the hardware line is touched only once the
    // entry is initialised.
    set_flag(m, RUD_FLAG_ENABLED);
    if (has_flag(m, RUD_FLAG_INITIALISED)) {
        // Masking and clearing the pending flag come before unmasking, so an interrupt latched
        // earlier does not fire as soon as the line opens.
        zk7310_disable_hardware_int(line);
        zk7310_reset_interrupt_flag(line);
        zk7310_enable_hardware_int(line);
    }
    return 0;
}

int line_disable(int m, unsigned line)
{
    // The line is shut off before the flag is cleared. An entry that was never initialised loses
    // its flag without any hardware access.
    if (has_flag(m, RUD_FLAG_INITIALISED)) {
        zk7310_disable_hardware_int(line);
        zk7310_reset_interrupt_flag(line);
    }
    clear_flag(m, RUD_FLAG_ENABLED);
    return 0;
}

// An unknown service, or one whose vector is not positive, gives 0.
unsigned service_line(int s) { return service_exists(s) && desc(s).vector > 0 ? desc(s).vector : 0; }

// The service that owns the line being serviced, -1 when none does.
int serviced_service(uint32_t line)
{
    // The line indexes the descriptor table, so it is checked against the table size first; the
    // cast keeps the comparison unsigned.
    if (line >= static_cast<uint32_t>(rud_num_int_vectors))
        return -1;
    const int s = rud_interrupt_descriptor_table[line].service;
    return service_exists(s) ? s : -1;
}

// ---- sub-interrupt receivers (packages 1-3) ----

int32_t receiver_count(const void *rcv) { return rcv ? *static_cast<const int32_t *>(rcv) : 0; }

// Every pending sub-interrupt n of the receiver goes to sub-entry base + n.
template <typename Decode>
void dispatch_subints(int s, int base, bool idle, Decode decode)
{
    // The decoder yields one pending number per call and a negative value when none is left. With
    // base 8 and first_index 40, sub-interrupt 2 becomes sub-entry 10 and mapping index 50.
    const rud_service_descriptor &d = desc(s);
    for (int n = decode(); n >= 0; n = decode()) {
        const int k = base + n;
        if (k >= d.num_subentries)
            continue;  // nobody bound that far
        const int m = d.first_index + k;
        // A sub-interrupt of a disabled entry has already been decoded, so it is dropped here and
        // not kept for a later enable.
        if (has_flag(m, RUD_FLAG_ENABLED))
            occur_subentry(m, k, idle);
    }
}

void generic_receiver(int s, void *rcv, int base, bool idle)
{
    // The driver functions are tested like pointers because the receiver driver may not be linked;
    // without it the receiver is left alone.
    if (rcv == nullptr || !zksint_acknowledge || !zksint_decode)
        return;
    auto *r = static_cast<zksint_receiver *>(rcv);
    zksint_acknowledge(r);
    dispatch_subints(s, base, idle, [r] { return zksint_decode(r); });
}

void drain(void *rcv)
{
    if (rcv == nullptr || !zksint_acknowledge || !zksint_decode)
        return;
    auto *r = static_cast<zksint_receiver *>(rcv);
    zksint_acknowledge(r);
    // stale sub-interrupts from before the enable are dropped; bounded by
    // what a receiver can hold, so a broken one cannot hang the enable
    for (int i = 0; i < 4096 && zksint_decode(r) >= 0; ++i) {
    }
}

// Sub-interrupt n of a word-based receiver disabled and its pending flag reset.
void wb_subint_quiet(zksint_wb_receiver *r, int n)
{
    // Each driver function is tested separately, so whichever one is linked still does its half.
    if (zksint_wb_subint_disable)
        zksint_wb_subint_disable(r, n);
    if (zksint_wb_subint_reset)
        zksint_wb_subint_reset(r, n);
}

// Finds the service that owns the line, empties its receivers so that all due tasks are
// registered, then schedules once. A line without a service leaves only the two log events.
void generic_handler(int pkg, bool idle)
{
    // Kept in a local so that the start and end events name the same line, even if the word
    // changes while tasks run.
    const uint32_t line = zk7310_last_int_vector;
    elog_log_event(RUD_EV_IS, 0, line);
    const int s = serviced_service(line);
    if (s >= 0) {
        const rud_service_descriptor &d = desc(s);
        if (pkg == RUD_PACKAGE_ECU) {
            auto *r = static_cast<zksint_wb_receiver *>(d.receiver_wb);
            if (r && zksint_wb_acknowledge && zksint_wb_decode) {
                zksint_wb_acknowledge(r);
                dispatch_subints(s, 0, idle, [r] { return zksint_wb_decode(r); });
            }
        } else {
            generic_receiver(s, d.receiver_1, 0, idle);
            // The second receiver's numbers continue after the first's: if the first holds 8,
            // sub-interrupt 3 of the second is sub-entry 11. A missing first receiver counts as 0.
            if (pkg == RUD_PACKAGE_GENERIC_USER)
                generic_receiver(s, d.receiver_2, receiver_count(d.receiver_1), idle);
        }
        // Must follow both receivers; scheduling between them could start a task before a
        // higher-priority one from the second receiver is registered.
        schedule_registered();
    }
    elog_log_event(RUD_EV_IE, 0, line);
}

int generic_enable(int m, int s, bool both)
{
    // Returning early for an entry already enabled keeps enable_count at one per enabled
    // sub-entry, which generic_disable relies on.
    if (has_flag(m, RUD_FLAG_ENABLED) || !service_exists(s))
        return 0;
    {
        // The count and the state of the line have to change together, so both stay under the
        // interrupt lock.
        zk_int_guard lock;
        rud_service_descriptor &d = desc(s);
        // Only the first sub-entry opens the shared line: enabling three takes the count from 0 to
        // 3 but resets, drains and unmasks once. Draining comes before unmasking so that old
        // sub-interrupts activate nothing.
        if (d.enable_count++ == 0) {
            const unsigned line = service_line(s);
            zk7310_reset_interrupt_flag(line);
            drain(d.receiver_1);
            if (both)
                drain(d.receiver_2);
            zk7310_enable_hardware_int(line);
        }
    }
    set_flag(m, RUD_FLAG_ENABLED);
    return 0;
}

int generic_disable(int m, int s)
{
    // An entry that is not enabled must not lower the count, or the line would close while other
    // sub-entries still use it.
    if (!has_flag(m, RUD_FLAG_ENABLED) || !service_exists(s))
        return 0;
    {
        zk_int_guard lock;
        rud_service_descriptor &d = desc(s);
        // The line stays open until the last enabled sub-entry of the service is gone.
        if (--d.enable_count == 0)
            zk7310_disable_hardware_int(service_line(s));
    }
    clear_flag(m, RUD_FLAG_ENABLED);
    return 0;
}

// Clears the line's pending flag and marks the sub-entry; the receivers are left for the first
// enable to drain.
int generic_init(int s, int k)
{
    zk7310_reset_interrupt_flag(service_line(s));
    set_flag(index_of(s, k), RUD_FLAG_INITIALISED);
    return 0;
}

// ---- CAN type-1 and serial sub-interrupts ----

void can_callback(uint32_t module_base, int n, bool idle)
{
    zk_int_guard lock;
    elog_log_event(RUD_EV_IS, 0, zk7310_last_int_vector);
    // The value -1 closes a series of callbacks: earlier calls only registered tasks, and this one
    // starts the highest-priority one.
    if (n == -1) {
        schedule_registered();
    } else {
        // only services 25-44 serve CAN modules: a slot whose driver never
        // wrote its line (service 20) or any other line's service is dropped
        const int s = 20 + zk7310_module_descriptor_table[(module_base >> 21) & 0xF];
        const int m = s >= RUD_SERVICE_CAN_FIRST && s <= RUD_SERVICE_CAN_LAST ? index_of(s, n) : -1;
        if (m >= 0 && has_flag(m, RUD_FLAG_ENABLED))
            occur_subentry(m, n, idle);
    }
    elog_log_event(RUD_EV_IE, 0, zk7310_last_int_vector);
}

// Slot and channel of a serial channel handle; false when unknown.
bool find_channel(const zkser_channel *ch, unsigned *slot, unsigned *channel)
{
    // The outputs are written only on a match, so callers must look at the result before using
    // them.
    if (ch == nullptr || !zkser_lookup_table)
        return false;
    for (unsigned s = 0; s < ZKSER_SLOTS; ++s)
        for (unsigned c = 0; c < 2; ++c)
            if (zkser_lookup_table[s][c] == ch) {
                *slot = s;
                *channel = c;
                return true;
            }
    return false;
}

void uart_callback(zkser_channel *ch, int n, bool idle)
{
    zk_int_guard lock;
    elog_log_event(RUD_EV_IS, 0, zk7310_last_int_vector);
    unsigned slot = 0, channel = 0;
    // Tested before the channel lookup, so the closing call works whatever handle it carries.
    if (n == -1) {
        schedule_registered();
    } else if (find_channel(ch, &slot, &channel)) {
        // only services 45-64 serve serial channels
        const int s = 40 + zk7310_module_descriptor_table[slot];
        // Each channel has four sub-entries: channel 1 with sub-interrupt 2 gives 4 * 1 + 2 = 6.
        const int k = static_cast<int>(4 * channel) + n;
        const int m = s >= RUD_SERVICE_UART_FIRST && s <= RUD_SERVICE_UART_LAST ? index_of(s, k) : -1;
        if (m >= 0)
            occur_subentry(m, k, idle);
    }
    elog_log_event(RUD_EV_IE, 0, zk7310_last_int_vector);
}

// The serial channel of mapping index m of service s (4 sub-entries per channel).
zkser_channel *uart_channel(int m, int s, int *subint)
{
    // The offset within the service is stored even when no channel is found. The caller must have
    // checked s, since desc is read at once.
    const int n = m - desc(s).first_index;
    *subint = n;
    const unsigned line = service_line(s);
    if (!zkser_lookup_table || line >= ZK7310_INT_DESCRIPTORS)
        return nullptr;
    // Offsets 0 to 3 belong to channel 0, later ones to channel 1. The mask keeps the slot within
    // 0 to 15.
    return zkser_lookup_table[zk7310_int_descriptor_table[line].slot & 0xF][n < 4 ? 0 : 1];
}

}  // namespace

// ---- decrementer ----

void rud_dec_handler_local() { single_handler(first_of(SVC_DEC), LINE_DEC, false); }
void rud_dec_handler_idle() { single_handler(first_of(SVC_DEC), LINE_DEC, true); }
int rud_dec_enable_fcn(int m, int) { return line_enable(m, LINE_DEC); }
int rud_dec_disable_fcn(int m, int) { return line_disable(m, LINE_DEC); }

int rud_init_dec_int(int s, int, double period)
{
    if (!service_exists(s))
        return 0;
    // A bound service keeps the shortest period requested: with 0.01 in force, 0.005 reprograms
    // the decrementer and 0.02 changes nothing. While the service is unbound, any period is taken.
    if (!desc(s).bound || period < rud_dec_period) {
        rud_dec_period = period;
        // The line is left masked after the new period is set; line_enable opens it again.
        zk7310_disable_hardware_int(LINE_DEC);
        zk7310_reset_interrupt_flag(LINE_DEC);
        zk7310_decrementer_period_set(period);
    }
    set_flag(first_of(s), RUD_FLAG_INITIALISED);
    return 0;
}

// ---- on-board timer ----

void rud_timer_handler_local()
{
    // The next compare is set before the occurrence is handled, because single_handler may run the
    // scheduler and return late.
    if (service_exists(SVC_TIMER))
        zk7310_timer_compare_set(desc(SVC_TIMER).hw_period);
    single_handler(first_of(SVC_TIMER), LINE_TIMER, false);
}

void rud_timer_handler_idle()
{
    // Idle mode must re-arm the timer as well, or the idle function would get no further timer
    // occurrences.
    if (service_exists(SVC_TIMER))
        zk7310_timer_compare_set(desc(SVC_TIMER).hw_period);
    single_handler(first_of(SVC_TIMER), LINE_TIMER, true);
}

int rud_timer_enable_fcn(int m, int)
{
    set_flag(m, RUD_FLAG_ENABLED);
    // Same order as line_enable, with the compare value set while the line is masked, so a full
    // period is loaded before interrupts can arrive.
    if (has_flag(m, RUD_FLAG_INITIALISED)) {
        zk7310_disable_hardware_int(LINE_TIMER);
        zk7310_reset_interrupt_flag(LINE_TIMER);
        if (service_exists(SVC_TIMER))
            zk7310_timer_compare_set(desc(SVC_TIMER).hw_period);
        zk7310_enable_hardware_int(LINE_TIMER);
    }
    return 0;
}

int rud_timer_disable_fcn(int m, int) { return line_disable(m, LINE_TIMER); }

int rud_timer_init_fcn(int s, int, double period)
{
    if (!service_exists(s))
        return 0;
    // The same shortest-period rule as for the decrementer; hw_period must follow because the
    // handlers and the enable function re-arm from it.
    if (!desc(s).bound || period < rud_timer_period) {
        rud_timer_period = period;
        zk7310_disable_hardware_int(LINE_TIMER);
        zk7310_reset_interrupt_flag(LINE_TIMER);
        desc(s).hw_period = period;
        // The counter is initialised and given its compare value before it is started.
        zk7310_timer_init(0);
        zk7310_timer_compare_set(period);
        zk7310_timer_start();
    }
    set_flag(first_of(s), RUD_FLAG_INITIALISED);
    return 0;
}

// ---- bypass Ethernet ----

void rud_byp_eth_handler_local() { single_handler(first_of(SVC_BYP_ETH), LINE_BYP_ETH, false); }
void rud_byp_eth_handler_idle() { single_handler(first_of(SVC_BYP_ETH), LINE_BYP_ETH, true); }
int rud_byp_eth_enable_fcn(int m, int) { return line_enable(m, LINE_BYP_ETH); }
int rud_byp_eth_disable_fcn(int m, int) { return line_disable(m, LINE_BYP_ETH); }

int rud_init_byp_eth_int(int s, int, double)
{
    zk7310_disable_hardware_int(LINE_BYP_ETH);
    zk7310_reset_interrupt_flag(LINE_BYP_ETH);
    set_flag(first_of(s), RUD_FLAG_INITIALISED);
    return 0;
}

// ---- package 0: plain slot line ----

namespace {
void extint_handler(bool idle)
{
    const uint32_t line = zk7310_last_int_vector;
    // A line beyond the table becomes index -1; single_handler still logs its start and end.
    const int m = line < static_cast<uint32_t>(rud_num_int_vectors) ? rud_interrupt_descriptor_table[line].first_index
                                                                    : -1;
    single_handler(m, line, idle);
}
}  // namespace

void rud_extint_handler_local() { extint_handler(false); }
void rud_extint_handler_idle() { extint_handler(true); }
int rud_extint_enable_fcn(int m, int s) { return line_enable(m, service_line(s)); }
int rud_extint_disable_fcn(int m, int s) { return line_disable(m, service_line(s)); }

int rud_extint_init_fcn(int s, int, double)
{
    zk7310_reset_interrupt_flag(service_line(s));
    set_flag(first_of(s), RUD_FLAG_INITIALISED);
    return 0;
}

// ---- package 1: one receiver ----

void rud_generic_handler_local() { generic_handler(RUD_PACKAGE_GENERIC, false); }
void rud_generic_handler_idle() { generic_handler(RUD_PACKAGE_GENERIC, true); }
// The false argument limits the drain at first enable to receiver_1, the only one this package
// serves.
int rud_generic_enable_fcn(int m, int s) { return generic_enable(m, s, false); }
int rud_generic_disable_fcn(int m, int s) { return generic_disable(m, s); }
int rud_generic_init_fcn(int s, int k, double) { return generic_init(s, k); }

// ---- package 2: two receivers ----

void rud_generic_user_handler_local() { generic_handler(RUD_PACKAGE_GENERIC_USER, false); }
void rud_generic_user_handler_idle() { generic_handler(RUD_PACKAGE_GENERIC_USER, true); }
// Both receivers share the line, so both are drained before it opens.
int rud_generic_user_enable_fcn(int m, int s) { return generic_enable(m, s, true); }
int rud_generic_user_disable_fcn(int m, int s) { return generic_disable(m, s); }
int rud_generic_user_init_fcn(int s, int k, double) { return generic_init(s, k); }

// ---- package 3: ECU interface, word-based receiver ----

void rud_ecu_handler_local() { generic_handler(RUD_PACKAGE_ECU, false); }
void rud_ecu_handler_idle() { generic_handler(RUD_PACKAGE_ECU, true); }

int rud_ecu_enable_fcn(int m, int s)
{
    set_flag(m, RUD_FLAG_ENABLED);
    // Before initialisation only the flag is recorded; the receiver, the count and the line stay
    // untouched.
    if (!has_flag(m, RUD_FLAG_INITIALISED) || !service_exists(s))
        return 0;
    rud_service_descriptor &d = desc(s);
    // The receiver numbers its sub-interrupts from 0, as the sub-entries are: mapping index 23
    // with first_index 20 is sub-interrupt 3.
    const int n = m - d.first_index;
    if (auto *r = static_cast<zksint_wb_receiver *>(d.receiver_wb)) {
        // Resetting the pending flag before the enable keeps an old occurrence from firing at
        // once.
        wb_subint_quiet(r, n);
        if (zksint_wb_subint_enable)
            zksint_wb_subint_enable(r, n);
    }
    if (d.enable_count++ == 0) {
        zk7310_reset_interrupt_flag(service_line(s));
        zk7310_enable_hardware_int(service_line(s));
    }
    return 0;
}

int rud_ecu_disable_fcn(int m, int s)
{
    // The flag is tested so that the count drops only for entries whose enable could have raised
    // it.
    if (has_flag(m, RUD_FLAG_INITIALISED) && service_exists(s)) {
        rud_service_descriptor &d = desc(s);
        const int n = m - d.first_index;
        if (auto *r = static_cast<zksint_wb_receiver *>(d.receiver_wb))
            wb_subint_quiet(r, n);
        if (--d.enable_count == 0)
            zk7310_disable_hardware_int(service_line(s));
    }
    clear_flag(m, RUD_FLAG_ENABLED);
    return 0;
}

int rud_ecu_init_fcn(int s, int k, double)
{
    if (!service_exists(s))
        return 0;
    // Starts the sub-interrupt disabled and without a pending flag; rud_ecu_enable_fcn switches it
    // on later.
    if (auto *r = static_cast<zksint_wb_receiver *>(desc(s).receiver_wb))
        wb_subint_quiet(r, k);
    zk7310_reset_interrupt_flag(service_line(s));
    set_flag(index_of(s, k), RUD_FLAG_INITIALISED);
    return 0;
}

// ---- software source ----

int rud_softint_enable_fcn(int m, int)
{
    // A software source has no line or receiver, so the flag is the whole state.
    set_flag(m, RUD_FLAG_ENABLED);
    return 0;
}

int rud_softint_disable_fcn(int m, int)
{
    clear_flag(m, RUD_FLAG_ENABLED);
    return 0;
}

// ---- CAN type-1 ----

void rud_can_tp1_callback_fcn_local(uint32_t module_base, int n) { can_callback(module_base, n, false); }
void rud_can_tp1_idle_callback_fcn(uint32_t module_base, int n) { can_callback(module_base, n, true); }
// The service argument is unused by the software-source functions, so 0 serves. The flag takes
// effect in can_callback, which drops sub-interrupts of disabled entries.
int rud_can_tp1_enable_fcn(int m, int) { return rud_softint_enable_fcn(m, 0); }
int rud_can_tp1_disable_fcn(int m, int) { return rud_softint_disable_fcn(m, 0); }

int rud_can_tp1_init_fcn(int s, int k, double)
{
    set_flag(index_of(s, k), RUD_FLAG_INITIALISED);
    return 0;
}

// ---- serial channels of a CAN type-1 module ----

void rud_uart_tp1_callback_fcn_local(zkser_channel *ch, int n) { uart_callback(ch, n, false); }
void rud_uart_tp1_idle_callback_fcn(zkser_channel *ch, int n) { uart_callback(ch, n, true); }

int rud_uart_tp1_enable_fcn(int m, int s)
{
    set_flag(m, RUD_FLAG_ENABLED);
    if (!service_exists(s))
        return 0;
    int n = 0;
    zkser_channel *ch = uart_channel(m, s, &n);
    // The driver takes a bit mask within the channel: sub-entry 6 is on channel 1 and gives 1 <<
    // 2, which is 4.
    if (ch && zkser_subint_enable)
        zkser_subint_enable(ch, 1u << (n % 4));
    return 0;
}

int rud_uart_tp1_disable_fcn(int m, int s)
{
    if (service_exists(s)) {
        int n = 0;
        zkser_channel *ch = uart_channel(m, s, &n);
        // The sub-interrupt is switched off at the channel before the entry's flag is cleared.
        if (ch && zkser_subint_disable)
            zkser_subint_disable(ch, 1u << (n % 4));
    }
    clear_flag(m, RUD_FLAG_ENABLED);
    return 0;
}

// Returns 1 when the channel cannot be found or made, unlike the other init functions here, which
// return 0 on every path.
int rud_uart_tp1_init_fcn(int s, int k, double)
{
    if (!service_exists(s))
        return 1;
    const int channel = k >= 4 ? 1 : 0;
    const unsigned line = service_line(s);
    if (line >= ZK7310_INT_DESCRIPTORS)
        return 1;
    const zk7310_int_descriptor &d = zk7310_int_descriptor_table[line];
    // A channel that already exists is reused, so the remaining sub-entries of the same channel do
    // not run zkser_init again.
    if (zkser_lookup_table && zkser_lookup_table[d.slot & 0xF][channel]) {
        set_flag(index_of(s, k), RUD_FLAG_INITIALISED);
        return 0;
    }
    if (!zkser_init)
        return 1;  // no serial driver linked: the channel cannot be made
    // A nonzero result from zkser_init counts as success and is turned into this function's 0.
    return zkser_init(d.address, channel, 64) ? 0 : 1;
}
