// Add-on hook packages: one interrupt line of an ADC type-4 module or of the
// multi-I/O board serves many channels of several kinds. A parent service is
// bound to the line; a child service per kind has one sub-entry per channel,
// and the member's hook dispatches every pending channel to its sub-entry.
#include "frame/idt.h"
#include "frame/intc.h"
#include "frame/intlock.h"
#include "kernel/rud.h"
#include "kernel/rud_hooks.h"
#include "kernel/rud_packages.h"
#include "kernel/rud_slave_io.h"

namespace {

// Turns one shared interrupt line into activations of single tasks. hook_run acknowledges the
// module, drains its pending channels and registers the task of each matching sub-entry, while the
// enable, disable and init helpers switch the same channels on and off. A kind_driver carries the
// four driver functions of one kind, RUD_HOOK_MEMBER wraps the helpers around it, and
// rud_hook_package_find picks the resulting package by module and kind. Driver channels count from
// 1, sub-entries from 0. A channel must be initialised before it is enabled, or only its flag
// changes.
struct kind_driver {
    void (*ack)(uint32_t);
    int (*pending)(uint32_t);
    void (*enable)(uint32_t, int);
    void (*disable)(uint32_t, int);
};

bool service_exists(int s) { return s >= 0 && s < rud_num_services; }
rud_service_descriptor &desc(int s) { return rud_handler_descriptor_table[s]; }

rud_mapping_entry *entry_of(int s, int k)
{
    if (!service_exists(s) || k < 0 || k >= desc(s).num_subentries)
        return nullptr;
    return &rud_task_mapping_table[desc(s).first_index + k];
}

// Takes a mapping index, unlike the function of the same name in rud_bind.cpp, which takes a
// service and a sub-entry.
rud_mapping_entry *entry_at(int m) { return rud_mapping_entry_at(m); }

// The module behind an interrupt line: the descriptor's whole address, which
// carries the slot in bits 21-24 as the drivers need it.
uint32_t module_of_line(uint32_t line)
{
    const zk7310_int_descriptor *d = zk7310_get_int_descriptor_ptr(line);
    return d ? d->address : 0;
}

// The line belongs to the parent service, so the module is found through the parent's vector. 0
// means none was found.
uint32_t module_of_child(int s)
{
    if (!service_exists(s) || !service_exists(desc(s).parent_service))
        return 0;
    const int v = desc(desc(s).parent_service).vector;
    return v >= 0 ? module_of_line(static_cast<uint32_t>(v)) : 0;
}

// One null function makes the whole kind count as absent, so callers do not start a sequence they
// cannot finish.
bool driver_present(const kind_driver &k) { return k.ack && k.pending && k.enable && k.disable; }

int hook_run(const kind_driver &drv, int m, bool idle)
{
    rud_mapping_entry *parent = entry_at(m);
    if (parent == nullptr || !driver_present(drv))
        return 0;
    // The module comes from the last interrupt vector and not from m, so this must run while that
    // still names the line being served.
    const uint32_t module = module_of_line(zk7310_last_int_vector);
    const int s = parent->linked_service;
    drv.ack(module);
    // pending returns a channel number, or 0 when none is left, so the loop ends only if the
    // driver stops reporting a channel once it has been returned. Channel 3 goes to sub-entry 2.
    for (int c = drv.pending(module); c != 0; c = drv.pending(module)) {
        // a channel beyond the child's sub-entries has nobody bound: dropped
        rud_mapping_entry *e = entry_of(s, c - 1);
        if (e == nullptr)
            continue;
        rud_dispatch_int(s);
        if (idle) {
            // In idle mode the counter runs whatever the bind flags say, so the idle sub-entry is
            // served even without bit 0.
            if (--e->down_counter == 0) {
                e->down_counter = e->divider;
                // The idle sub-entry runs the idle function right here; other sub-entries have
                // their task registered. Without idle data, all take the second way.
                if (rud_idle_data && rud_idle_data->idle_subentry == c - 1)
                    rud_idle_function();
                else if (e->bind_flags & 1u)
                    rud_register_task(e->task);
            }
        } else if (e->bind_flags & 1u) {
            // With divider 4 and the counter at 1, this event registers the task, the next three
            // only count down and the fourth registers it again.
            if (--e->down_counter == 0) {
                e->down_counter = e->divider;
                rud_register_task(e->task);
            }
        }
    }
    return 0;
}

int member_enable(const kind_driver &drv, int m, int s)
{
    rud_mapping_entry *e = entry_at(m);
    if (e == nullptr || !service_exists(s))
        return 0;
    const uint32_t module = module_of_child(s);
    // Set even when the hardware is skipped below, so the flag alone does not prove that the
    // channel is on.
    e->flags |= RUD_FLAG_ENABLED;
    zk_int_guard lock;
    if ((e->flags & RUD_FLAG_INITIALISED) && driver_present(drv)) {
        // Index 12 in a service that starts at 10 is sub-entry 2 and therefore channel 3.
        const int c = m - desc(s).first_index + 1;
        // Disable and ack come before enable, so the channel is off while the module is
        // acknowledged and is switched on last, all under one guard.
        drv.disable(module, c);
        drv.ack(module);
        drv.enable(module, c);
    }
    return 0;
}

int member_disable(const kind_driver &drv, int m, int s)
{
    rud_mapping_entry *e = entry_at(m);
    if (e == nullptr || !service_exists(s))
        return 0;
    {
        zk_int_guard lock;
        if ((e->flags & RUD_FLAG_INITIALISED) && driver_present(drv)) {
            drv.disable(module_of_child(s), m - desc(s).first_index + 1);
            drv.ack(module_of_child(s));
        }
    }
    // Dropped after the hardware is off, the reverse of member_enable, so a channel switched on
    // there stays marked ENABLED until it is off again.
    e->flags &= ~RUD_FLAG_ENABLED;
    return 0;
}

// Leaves the channel switched off; member_enable turns it on later. INITIALISED is set even
// without a driver, which is why enable and disable test driver_present as well.
int member_init(const kind_driver &drv, int s, int k)
{
    rud_mapping_entry *e = entry_of(s, k);
    if (e == nullptr)
        return 0;
    if (driver_present(drv)) {
        const uint32_t module = module_of_child(s);
        drv.disable(module, k + 1);
        drv.ack(module);
    }
    e->flags |= RUD_FLAG_INITIALISED;
    return 0;
}

}  // namespace

// One member: its five functions and its package function, over the four
// driver functions of its kind.
#define RUD_HOOK_MEMBER(member, driver)                                                                    \
    namespace {                                                                                           \
    kind_driver member##drv() { return {driver##ack, driver##pending, driver##enable, driver##disable}; } \
    }                                                                                                     \
    int member##hook(int m) { return hook_run(member##drv(), m, false); }                                 \
    int member##idle_hook(int m) { return hook_run(member##drv(), m, true); }                             \
    int member##enable(int m, int s) { return member_enable(member##drv(), m, s); }                       \
    int member##disable(int m, int s) { return member_disable(member##drv(), m, s); }                     \
    int member##init(int s, int k) { return member_init(member##drv(), s, k); }                           \
    void member##hook_package_get(rud_hook_package *p)                                                    \
    {                                                                                                     \
        *p = rud_hook_package{member##hook, member##idle_hook, member##enable, member##disable,           \
                              member##init};                                                              \
    }

// The trailing underscore is part of the prefix that gets pasted: adc_tp4_burst_start_int_ with
// ack gives adc_tp4_burst_start_int_ack. Both arguments need it.
RUD_HOOK_MEMBER(rud7310_adc_tp4_burst_start_int_, adc_tp4_burst_start_int_)
RUD_HOOK_MEMBER(rud7310_adc_tp4_data_ready_int_, adc_tp4_data_ready_int_)
RUD_HOOK_MEMBER(rud7310_adc_tp4_data_lost_int_, adc_tp4_data_lost_int_)
RUD_HOOK_MEMBER(rud7310_adc_tp4_conv_trigger_ovfl_int_, adc_tp4_conv_trigger_ovfl_int_)
RUD_HOOK_MEMBER(rud7365_adc_tp1_burst_start_int_, adc_7365_tp1_burst_start_int_)
RUD_HOOK_MEMBER(rud7365_adc_tp1_data_ready_int_, adc_7365_tp1_data_ready_int_)
RUD_HOOK_MEMBER(rud7365_adc_tp1_data_lost_int_, adc_7365_tp1_data_lost_int_)
RUD_HOOK_MEMBER(rud7365_adc_tp1_conv_trigger_ovfl_int_, adc_7365_tp1_conv_trigger_ovfl_int_)
RUD_HOOK_MEMBER(rud7365_dio_tp1_input_int_, dio_7365_tp1_input_int_)
RUD_HOOK_MEMBER(rud7365_dio_tp1_output_int_, dio_7365_tp1_output_int_)

#undef RUD_HOOK_MEMBER

int rud_hook_package_find(rud_hook_package *package, int service, int kind)
{
    // Other service numbers have no hook package. On this and every later refusal the result is 0
    // and *package is not written.
    if (!((service >= 3 && service <= 21) || service == 23) || !service_exists(service))
        return 0;
    const int line = desc(service).vector;
    const zk7310_int_descriptor *d = line >= 0 ? zk7310_get_int_descriptor_ptr(static_cast<unsigned>(line)) : nullptr;
    if (d == nullptr)
        return 0;
    using getter = void (*)(rud_hook_package *);
    getter get = nullptr;
    // The module on the line decides what kind means: 0 to 3 select the matching ADC members on
    // either module, while 4 to 7 exist only for the second.
    if (d->cls == 16 && d->type == 4) {
        static const getter adc[] = {rud7310_adc_tp4_burst_start_int_hook_package_get,
                                     rud7310_adc_tp4_data_ready_int_hook_package_get,
                                     rud7310_adc_tp4_data_lost_int_hook_package_get,
                                     rud7310_adc_tp4_conv_trigger_ovfl_int_hook_package_get};
        if (kind >= 0 && kind < 4)
            get = adc[kind];
    } else if (d->cls == 368 && d->type == 1) {
        // Kinds 4, 5 and 6 share the input member and 7 is the output member, so the order of this
        // table fixes the kind numbers.
        static const getter mio[] = {rud7365_adc_tp1_burst_start_int_hook_package_get,
                                     rud7365_adc_tp1_data_ready_int_hook_package_get,
                                     rud7365_adc_tp1_data_lost_int_hook_package_get,
                                     rud7365_adc_tp1_conv_trigger_ovfl_int_hook_package_get,
                                     rud7365_dio_tp1_input_int_hook_package_get,
                                     rud7365_dio_tp1_input_int_hook_package_get,
                                     rud7365_dio_tp1_input_int_hook_package_get,
                                     rud7365_dio_tp1_output_int_hook_package_get};
        if (kind >= 0 && kind < 8)
            get = mio[kind];
    }
    if (get == nullptr)
        return 0;
    get(package);
    return 1;
}

// Finds nothing and leaves the pointer unwritten, so in rud_bind_interrupt found stays null and
// the entry keeps the hook it had.
int rud_hook_find(rud_hook_fcn *, int, int) { return 0; }

// Takes both numbers by value and does nothing, so callers go on with the s and k they had.
void rud_strip_subentry(int, int) {}
