// The real-time kernel: tasks without stacks of their own, run to completion
// inside the interrupt that activated them; numbered services whose sub-entries
// bind a source to a task or hook; idle mode; the interrupt-source packages;
// the interval timer on the on-board timer.
//
// Calling rules: rud_initialize first; tasks are created and bound during
// initialisation in the background; rud_register_task and rud_scheduler run
// with external interrupts disabled (interrupt handlers). Results: 0 success,
// 4 for a service, sub-entry or linked sub-entry that does not exist or is not
// bound, unless an operation says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/ts.h"

struct rud_tcb;
struct rud_it_event;
struct rud_it_tt;
struct vcm_module_entry;

using rud_task_fcn = void (*)(rud_tcb *task);
using rud_handler = void (*)();                         // local and idle handlers of a line
using rud_hook_fcn = int (*)(int mapping_index);        // replaces the task of an entry
using rud_enable_fcn = int (*)(int mapping_index, int service);
using rud_init_fcn = int (*)(int service, int subentry, double period);
using rud_bg_hook_fcn = void (*)();

// Task states
enum : int32_t {
    RUD_TASK_IDLE = 0,
    RUD_TASK_READY = 1,
    RUD_TASK_RUNNING = 2,
    RUD_TASK_SUSPENDED = 3,
    RUD_TASK_SUSPEND_PENDING = 4,
};

enum : int32_t {
    RUD_NUM_PRIORITIES = 129,  // 0 (highest) .. 128 (the dummy task)
    RUD_LOWEST_PRIORITY = 128,
    RUD_TASK_NAME_SIZE = 32,
};

// Mapping-entry flags
enum : uint32_t {
    RUD_FLAG_BOUND = 0x1,
    RUD_FLAG_RT_ENABLE = 0x2,    // enabled in real-time mode
    RUD_FLAG_IDLE_ENABLE = 0x4,  // enabled in idle mode
    RUD_FLAG_ENABLED = 0x8,      // enabled now
    RUD_FLAG_INITIALISED = 0x10, // source initialised
};

// Kernel results
enum : int {
    RUD_OK = 0,
    RUD_BIND_DEFINE_FAILED = 1,
    RUD_BIND_NO_MEMORY = 2,
    RUD_BIND_INIT_FAILED = 3,
    RUD_NO_ENTRY = 4,
};

// Event codes of the kernel (category in the upper bits)
enum : uint32_t {
    RUD_EV_TS = 0x100,
    RUD_EV_TE = 0x101,
    RUD_EV_TR = 0x202,
    RUD_EV_OD = 0x403,
    RUD_EV_DLV = 0x415,
    RUD_EV_IS = 0x804,
    RUD_EV_IE = 0x805,
    RUD_EV_ES = 0x1006,
    RUD_EV_DS = 0x1007,
    RUD_EV_EI = 0x1008,
    RUD_EV_LI = 0x1009,
};

// Task control block; internal record, from the board heap, never freed.
struct rud_tcb {
    int32_t task_id;
    rud_task_fcn task_fcn;
    int32_t priority;
    int32_t state;
    rud_tcb *next;  // towards lower priority
    rud_tcb *prev;  // towards higher priority
    int32_t ovc_type;
    rud_task_fcn ovc_fcn;
    int32_t ovc_repeat;
    int32_t ovc_max;
    int32_t ovc_counter;
    double sample_time;
    int32_t rate_divider;
    int32_t rate_counter;
    double turnaround_time;
    double *turnaround_time_ptr;
    ts_timestamp trigger_time;
    int32_t user_data;
    rud_tcb *activating_task;
    int32_t timing_mode;
    rud_tcb *reference_task;
    double task_calls;
    double *task_calls_ptr;
    ts_timestamp absolute_time;
    double time_offset;
    char *task_name;
    int32_t elog_display;
    rud_it_event *deadline_event;
    double task_calls_at_idle;
    rud_task_fcn dlv_fcn;
    int32_t dlv_counter;
    int32_t scheduling_policy;
};

// Service descriptor, one per service number.
struct rud_service_descriptor {
    int32_t bound;
    int32_t vector;  // interrupt line, -1 for none
    rud_enable_fcn enable_fcn;
    rud_enable_fcn disable_fcn;
    rud_init_fcn init_fcn;  // may be null
    uint32_t service_flags;
    int32_t first_index;
    int32_t num_subentries;
    rud_handler idle_handler;
    double base_period;
    int32_t enable_count;
    int32_t package;  // -1 for none
    void *receiver_1;
    void *receiver_2;
    int32_t parent_service;
    double hw_period;
    void *receiver_wb;
    // A child service served through a hook package (its parent's entry
    // links to it): the package's idle hook, which idle mode puts on the
    // parent's entry. Null for every other service.
    rud_hook_fcn idle_hook;
};

// Mapping entry: (service, sub-entry) -> task or hook.
struct rud_mapping_entry {
    rud_tcb *task;  // rud_dummy_task when unbound
    uint32_t bind_flags;  // bit 0: an occurrence activates the task
    rud_hook_fcn hook;
    int32_t bind_value;
    uint32_t flags;  // RUD_FLAG_*
    int32_t linked_service;
    int32_t divider;
    int32_t down_counter;
    int32_t service;
};

// Kernel interrupt descriptor: which service owns a line.
struct rud_interrupt_descriptor {
    int32_t first_index;
    int32_t service;
};

// Interrupt-source package: five functions.
struct rud_service_package_t {
    rud_handler local_handler;
    rud_handler idle_handler;
    rud_enable_fcn enable_fcn;
    rud_enable_fcn disable_fcn;
    rud_init_fcn init_fcn;
};

// Idle-mode record.
struct rud_idle_data_t {
    int32_t idle_service;
    int32_t idle_subentry;
    rud_handler saved_vector;
    int32_t idle_linked_subentry;  // -1 for none
    rud_hook_fcn saved_hook;
};

// ---- kernel state ----
extern rud_tcb *rud_task_list;
extern rud_tcb **rud_end_of_ready_queue;  // RUD_NUM_PRIORITIES entries
extern rud_tcb *rud_current_task;
extern rud_tcb *rud_hp_registered_task;
extern rud_tcb *rud_dummy_task;
extern int32_t rud_overrun_flag;
extern ts_timestamp rud_zkts_when_idle_mode_was_left;
extern rud_bg_hook_fcn rud_background_enter_hook_fcn_pointer;
extern rud_bg_hook_fcn rud_background_leave_hook_fcn_pointer;
extern int32_t rud_next_task_id;

extern rud_service_descriptor *rud_handler_descriptor_table;
extern int32_t rud_num_services;
extern int32_t rud_new_service;
extern rud_mapping_entry *rud_task_mapping_table;
extern rud_interrupt_descriptor *rud_interrupt_descriptor_table;
extern int32_t rud_num_int_vectors;

extern uint32_t *rud_status;  // 0 real-time mode, 1 idle mode
extern rud_idle_data_t *rud_idle_data;
extern rud_service_package_t *rud_service_package;
extern int32_t rud_num_service_packages;
extern vcm_module_entry *rud_version_ptr;
extern double rud_sys_time_per_tic;

// Drops every kernel table and variable back to its load state (tests and a
// fresh board; the tables themselves live on the board heap and go with it).
void rud_kernel_state_clear();

// ---- tasks and scheduler ----
rud_tcb *rud_create_task(rud_task_fcn fcn, int32_t priority, int32_t ovc_type, rud_task_fcn ovc_fcn,
                         int32_t ovc_max, int32_t user_data);
rud_tcb *rud_register_task(rud_tcb *task);
void rud_scheduler(rud_tcb *task);
void rud_rate_scheduler(int service, int subentry);
void rud_dispatch_int_and_register_task(int service, int subentry);
int rud_suspend_task(int service, int subentry);
int rud_activate_task(int service, int subentry);
void rud_setup_overrun_handling(rud_tcb *task, int32_t ovc_type, rud_task_fcn ovc_fcn, int32_t ovc_max);
void rud_default_overrun_fcn(rud_tcb *task);
void rud_reset_tasks();
void rud_reset_scheduling();
int rud_task_name_set(rud_tcb *task, const char *name);
void rud_task_infopointer_set(rud_tcb *task, int kind, double *ptr);
void rud_task_list_print(const char *title);
void rud_background_enter_hook_fcn_set(rud_bg_hook_fcn fcn);
void rud_background_leave_hook_fcn_set(rud_bg_hook_fcn fcn);
double rud_zkts_time_to_simtime_convert(double seconds);
double rud_zkts_timestamp_to_simtime_convert(const ts_timestamp *ts);
uint32_t rud_read_system_timer();

// accessors of the running task (0 / 0.0 / null without one)
double rud_current_task_turnaround_time_get();
int32_t rud_current_task_priority_get();
int32_t rud_current_task_task_id_get();
int32_t rud_current_task_ovc_type_get();
int32_t rud_current_task_ovc_counter_get();
int32_t rud_current_task_ovc_repeat_get();
int32_t rud_current_task_ovc_max_get();
int32_t rud_current_task_dlv_counter_get();
const char *rud_current_task_task_name_get();
double rud_current_task_task_calls_get();
ts_timestamp *rud_current_task_trigger_time_ptr_get();
ts_timestamp *rud_current_task_absolute_time_ptr_get();

// accessors of a given task
int32_t rud_task_ovc_type_get(const rud_tcb *task);
void rud_task_ovc_type_set(rud_tcb *task, int32_t value);
int32_t rud_task_user_data_get(const rud_tcb *task);
void rud_task_user_data_set(rud_tcb *task, int32_t value);
const char *rud_task_task_name_get(const rud_tcb *task);
double rud_task_task_calls_get(const rud_tcb *task);
int32_t rud_overrun_flag_get();
int32_t rud_overrun_flag_set();
int32_t rud_overrun_flag_clear();

// defaults that do nothing
void rud_dummy_task_fcn(rud_tcb *task);
void rud_dummy_ovc_fcn(rud_tcb *task);
int rud_dummy_fcn();
void rud_dummy_void_fcn();

// ---- services, mapping table, binding ----
// Whether a kernel table of `count` entries of `size` bytes may be asked of
// the heap: its count is an int32, and its bytes fit the heap's size type
// (on the 32-bit board a larger product wraps to a few bytes).
bool rud_table_takes(int64_t count, size_t size);
int rud_define_service(int service, int vector, rud_handler idle_handler, rud_enable_fcn enable_fcn,
                       rud_enable_fcn disable_fcn, rud_init_fcn init_fcn);
int rud_expand_mapping_table(int service, int subentry);
int rud_bind_interrupt(int service, int subentry, rud_tcb *task, uint32_t bind_flags, int32_t bind_value,
                       rud_hook_fcn hook, double period);
int rud_define_subint_mode(int service, int subentry, int mode);
int rud_define_subint_mode_si(int service, int subentry, int linked_subentry, int mode);
int rud_set_task_type(int service, int subentry, int linked_subentry, int timing_mode, rud_tcb *reference_task,
                      int divider, double offset);
int rud_step_counter_set(int service, int subentry, int linked_subentry, int32_t value);
int rud_step_counter_get(int service, int subentry, int linked_subentry, int32_t *value);
int rud_task_scheduling_policy_set(int service, int subentry, int linked_subentry, int32_t policy);
int rud_task_scheduling_policy_get(int service, int subentry, int linked_subentry, int32_t *policy);
int rud_int_status_bit_clear(int service, int subentry, int linked_subentry, uint32_t mask);
int rud_int_status_bit_set(int service, int subentry, int linked_subentry, uint32_t mask);
void rud_trigger_interrupt(int service, int subentry);
int rud_get_subentry(int service, int subentry, int linked_subentry);
int rud_get_new_service();
int rud_get_mapping_pos(int service, int subentry);
rud_mapping_entry *rud_get_mapping_table_entry(int service, int subentry);
// Mapping entry by its index, null when the table has no such entry.
rud_mapping_entry *rud_mapping_entry_at(int mapping_index);
// The hook an idle entry with a linked sub-entry gets in idle mode: runs the
// linked service's idle handler (as the handler it is, without arguments).
int rud_linked_idle_hook(int mapping_index);
rud_mapping_entry *rud_get_mapping_table_entry_si(int service, int subentry, int linked_subentry);
rud_tcb *rud_get_task_pointer(int service, int subentry, int linked_subentry);
int rud_get_hook_service(int service, int subentry);
double rud_get_turnaround_time(int service, int subentry);
int32_t rud_get_ovc_counter(int service, int subentry);
int32_t rud_reset_ovc_counter(int service, int subentry);
int rud_dispatch_int(int service);
int rud_service_enable_fcn(int mapping_index, int service);
int rud_service_disable_fcn(int mapping_index, int service);
rud_handler rud_install_service_vector(int service, rud_handler handler);
rud_handler rud_get_service_vector(int service);
int rud_install_proper_int_handler(int service, uint32_t service_flags);
// rounds half up from the integer part (as the dividers need)
int32_t rud_round_double(double value);

// ---- add-on hook packages ----
struct rud_hook_package {
    rud_hook_fcn hook;
    rud_hook_fcn idle_hook;
    rud_enable_fcn enable_fcn;
    rud_enable_fcn disable_fcn;
    int (*init_fcn)(int service, int subentry);
};
int rud_hook_package_find(rud_hook_package *package, int service, int kind);
int rud_hook_find(rud_hook_fcn *hook, int service, int subentry);
void rud_strip_subentry(int service, int subentry);

// ---- idle mode and enabling ----
int rud_define_idle_service(int service, int subentry);
int rud_define_idle_interrupt(int service, int subentry, int linked_subentry);
void rud_enter_idle_mode();
void rud_leave_idle_mode();
void rud_enable_services();
void rud_disable_services();
int rud_subint_enable(int service, int subentry, int linked_subentry);
int rud_subint_disable(int service, int subentry, int linked_subentry);
// The frame's empty idle task function, called by the idle handlers.
void rud_idle_function();

// ---- kernel start ----
int rud_initialize();
int rud_board_init();
int rud_board_init_finalize();
int rud_global_data_initialize();
int rud_define_service_package(int index, rud_handler local_handler, rud_handler idle_handler,
                               rud_enable_fcn enable_fcn, rud_enable_fcn disable_fcn, rud_init_fcn init_fcn);
int rud_init_service_packages();
int rud_init_predefined_services();
int rud_define_crvx_service(int service, int line);
int rud_get_service(int module_class, int module_type, int module_number, int interrupt_index);
void rud_start_system_timer();
void rud_it_dbg_buffer_print(...);
void rud_it_reg_buffer_print(...);
