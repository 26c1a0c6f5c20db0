#include "frame/appframe.h"

#include "frame/board_init.h"
#include "frame/cfg.h"
#include "frame/crm.h"
#include "frame/stdsvc.h"
#include "frame/sysctl.h"
#include "frame/wdg.h"
#include "host/cmdsrv.h"
#include "host/hsvc.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "kernel/elog.h"
#include "kernel/timesync.h"
#include "platform/cpu.h"
#include "platform/exit.h"

extern "C" {
volatile int32_t simState = 2;
int32_t lastSimState = -1;
int32_t ymiAssertionMode = 0;
double zkTFinal = -1.0;
double zkStepSize = 0.005;
double *currentTime = nullptr;
double *finalTime = nullptr;
double modelStepSize = 0.0;

rud_tcb *pYmiTimerTask1TCB = nullptr;
double *pYmi_TIMERA_STime = nullptr;
double *pYmi_TIMERA_TTime = nullptr;
int32_t *pYmi_TIMERA_TState = nullptr;
int32_t *pYmi_TIMERA_OType = nullptr;
int32_t *pYmi_TIMERA_OMax = nullptr;
int32_t *pYmi_TIMERA_ORpt = nullptr;
int32_t *pYmi_TIMERA_OCnt = nullptr;
double *pYmi_TIMERA_TCnt = nullptr;
int32_t *pYmi_TIMERA_Prio = nullptr;

int32_t ymi_se_ovc_type_store = 0;
int32_t ymi_se_ovc_restore_flag = 0;
int32_t ymi_init_done = 0;
}

ymi_model_fields ymi_model{};

namespace {

constexpr int M = MSG_SM_FRAME;

ymi_idle_fn idle_hook = nullptr;

// The state the start-up entered (RUN, or PAUSE/STOP in idle mode): what an
// invalid request is answered with before the first pass has established one.
int32_t start_state = 2;

// Tool versions registered by the frame (kind 4, release builds).
struct tool_entry {
    uint32_t id;
    const char *name;
    unsigned mar, mir, mai;
    bool under_matlab;
};
constexpr tool_entry tool_entries[] = {
    {VCM_ID_YMI7310, "YMI7310", 7, 12, 0, false},
    {VCM_ID_MATLAB, "MATLAB", 9, 5, 0, false},
    {VCM_ID_SIMULINK, "Simulink", 9, 2, 0, true},
    {VCM_ID_RTW, "Real-Time Workshop", 9, 0, 0, true},
    {VCM_ID_STATEFLOW, "Stateflow", 9, 2, 0, true},
    {VCM_ID_STATEFLOW_CODER, "Stateflow Coder", 9, 0, 0, true},
};

// The compiler that builds the image, for its registry entry.
#define ZK_STR2(x) #x
#define ZK_STR(x) ZK_STR2(x)
#if defined(__clang__)
constexpr const char *APPL_COMPILER = "Clang";
constexpr const char *APPL_COMPILER_VERSION =
    ZK_STR(__clang_major__) "." ZK_STR(__clang_minor__) "." ZK_STR(__clang_patchlevel__);
#else
constexpr const char *APPL_COMPILER = "GCC";
constexpr const char *APPL_COMPILER_VERSION =
    ZK_STR(__GNUC__) "." ZK_STR(__GNUC_MINOR__) "." ZK_STR(__GNUC_PATCHLEVEL__);
#endif

void ext_int_disable() { board::msr_write(board::msr_read() & ~board::MSR_EE); }
void ext_int_enable() { board::msr_write(board::msr_read() | board::MSR_EE); }

const char *model_error() { return ymi_model.errorStatus ? *ymi_model.errorStatus : nullptr; }
bool model_stop_requested() { return ymi_model.stopRequested && *ymi_model.stopRequested != 0; }
double *model_time_ptr() { return ymi_model.timePtr ? *ymi_model.timePtr : nullptr; }
double model_time()
{
    const double *t = model_time_ptr();
    return t ? *t : 0.0;
}

// Steps 3 to 5 of the variable initialisation.
int init_time_and_check()
{
    if (double *t = model_time_ptr())
        *t = 0.0;
    if (ymi_model.stopRequested)
        *ymi_model.stopRequested = 0;
    if (ymi_model.errorStatus)
        *ymi_model.errorStatus = nullptr;
    currentTime = model_time_ptr();
    finalTime = &zkTFinal;
    modelStepSize = zkStepSize;
    if (ymi_se_check_simstruct_error_status())
        return 1;
    return msg_last_error_number();
}

// A stop condition holds: no further base step may run before the STOP
// transition, which enables external interrupts again.
void stop_simulation()
{
    ext_int_disable();
    simState = 0;
}

// Leaving RUN: the timer task no longer runs its body.
void enter_idle()
{
    ext_int_disable();
    rud_enter_idle_mode();
    ext_int_enable();
}

bool error_reported() { return msg_error_reported(); }

}  // namespace

// ---- one-time start ----

void ymi_init()
{
    if (ymi_init_done)
        return;
    if (!zkstd_init_flag) {
        zk7310_cfg_section->__cfg_appl_state = ZK7310_APPL_INIT_RUNNING;
        zk7310_init();
        hblib_lib_compiler_vcm_entry();
        hblib_compiler_info info{};
        hblib_compiler_info_fill(&info, APPL_COMPILER, APPL_COMPILER_VERSION, __DATE__, __TIME__);
        uint8_t mar = 0, mir = 0, mai = 0;
        hblib_split_version(APPL_COMPILER_VERSION, &mar, &mir, &mai);
        hblib_appl_compiler_vcm_entry(&info, mar, mir, mai);
        hblib_copy_uuid_to_config_section();
        zkstd_init_flag = 1;
        zk7310_cfg_section->__cfg_appl_state = ZK7310_APPL_INIT_DONE;
    }
    ymi_init_done = 1;
}

int ymi_se_initialize_main()
{
    ymi_init();
    msg_info_set(M, YMI_MSG_INITIALIZING, "Initializing ...");
    vcm_module_entry *matlab = nullptr;
    for (const tool_entry &t : tool_entries) {
        vcm_module_entry *e = vcm_module_register(t.id, t.under_matlab ? matlab : nullptr, t.name, t.mar, t.mir,
                                                  t.mai, VCM_SPB_RELEASE, 0, 0, 0, VCM_KIND_TOOL);
        if (t.id == VCM_ID_MATLAB)
            matlab = e;
    }
    if (error_reported())
        return msg_last_error_number();
    return ymi_se_initialize_variables();
}

int ymi_se_initialize_variables()
{
    if (model_error() != nullptr) {
        ymi_se_check_simstruct_error_status();
        ymi_se_exit_on_error();
    }
    Aurelia_M3_initialize();
    return init_time_and_check();
}

int initVariables() { return ymi_se_initialize_variables(); }
int initConditions() { return init_time_and_check(); }

void ymi_se_initialize_simulation()
{
    rud_reset_tasks();
    ymi_se_initialize_variables();
    ts_reset();
}

int ymi_se_check_simstruct_error_status()
{
    const char *text = model_error();
    if (text == nullptr)
        return 0;
    msg_error_printf(M, YMI_MSG_SIMSTRUCT_ERROR, "SimStruct error: %s", text);
    return 1;
}

void ymi_se_exit_on_error()
{
    const int n = msg_last_error_number();
    if (n == YMI_MSG_OVERRUN_TASK || n == YMI_MSG_ASSERTION)
        return;
    board::board_exit(1);
}

void ymi_se_watch_program_conditions()
{
    if (error_reported()) {
        stop_simulation();
    } else if (ymi_se_check_simstruct_error_status()) {
        stop_simulation();
    } else if (zkTFinal > 0.0 && model_time() > zkTFinal) {
        stop_simulation();
        msg_printf(MSG_MC_INFO, MSG_DLG_OKAY, M, YMI_MSG_STOP_TIME, "Simulation Stop time reached");
    } else if (model_stop_requested()) {
        stop_simulation();
        msg_printf(MSG_MC_INFO, MSG_DLG_OKAY, M, YMI_MSG_MODEL_STOP, "Model has requested to stop simulation");
    }
}

void ymi_assertion_handler(const char *assertion, const char *location, int line)
{
    const double t = currentTime ? *currentTime : 0.0;
    const char *format = "Assertion detected: \"%s\" in %s on line %d at time %f";
    if (ymiAssertionMode == 1)
        msg_warning_printf(M, YMI_MSG_ASSERTION, format, assertion, location, line, t);
    else if (ymiAssertionMode == 2)
        msg_error_printf(M, YMI_MSG_ASSERTION, format, assertion, location, line, t);
}

void ymi_assertion_mode_msg()
{
    if (ymiAssertionMode == 1)
        msg_info_set(M, YMI_MSG_ASSERT_WARN, "YMI assertion mode: WARN");
    else if (ymiAssertionMode == 2)
        msg_info_set(M, YMI_MSG_ASSERT_STOP, "YMI assertion mode: STOP");
}

void ymi_th_timertask1_trigger_source(int32_t record[3])
{
    record[0] = YMI_DECREMENTER_SERVICE;
    record[1] = rud_get_subentry(YMI_DECREMENTER_SERVICE, 0, 0);
    record[2] = -1;
}

// ---- the timer task ----

void ymi_TIMERA(rud_tcb *) { baseRateService(); }

void baseRateService()
{
    ZkTimeSync_baserate();
    zkqsx_script_service_pre_computation();
    Aurelia_M3_output();
    hsvc_service_flag_set(1);
    ts_timestamp *t = rud_current_task_absolute_time_ptr_get();
    hsvc_service_interpreter(1, t);
    _ZkDaq_Service(0, 0, 1, t);
    zkqsx_script_service_post_computation();
    Aurelia_M3_update();
    // The first step is over: from now on an overrun takes the task's own policy.
    if (!ymi_se_ovc_restore_flag) {
        rud_task_ovc_type_set(pYmiTimerTask1TCB, ymi_se_ovc_type_store);
        ymi_se_ovc_restore_flag = 1;
    }
}

void ymi_default_overrun_fcn(rud_tcb *task)
{
    rud_default_overrun_fcn(task);
    msg_error_set(M, YMI_MSG_OVERRUN, "Task Overrun: Program cannot be executed in real-time.");
    msg_error_printf(M, YMI_MSG_OVERRUN_TASK, "Task Overrun: Occurred in task \"%s\", execution step %.0f.",
                     rud_task_task_name_get(task), rud_task_task_calls_get(task));
}

// The kernel's idle handlers call it in place of the bound task.
void rud_idle_function() {}

// ---- main ----

void ymi_main_startup()
{
    ymi_se_initialize_main();
    ymi_se_watch_program_conditions();
    if (error_reported())
        ymi_se_exit_on_error();

    // Without the kernel's tables the first activation would run through
    // null pointers: a kernel that did not come up ends the application.
    if (!rud_initialize()) {
        msg_error_set(M, YMI_MSG_KERNEL_INIT, "Failed to initialize the real-time kernel");
        board::board_exit(1);
    }
    const int subentry = rud_get_subentry(YMI_DECREMENTER_SERVICE, 0, 0);
    rud_tcb *task = rud_create_task(ymi_TIMERA, YMI_TIMER_TASK_PRIORITY, YMI_TIMER_TASK_OVERRUN_TYPE,
                                    ymi_default_overrun_fcn, 1, 0);
    if (task == nullptr) {
        msg_error_set(M, YMI_MSG_TASK_CREATE, "Failed to create task due to malloc failure (TH)");
        board::board_exit(1);
    }
    rud_task_name_set(task, "Timer Task 1");
    if (rud_bind_interrupt(YMI_DECREMENTER_SERVICE, subentry, task, 1, -1, nullptr, zkStepSize) != 0) {
        msg_error_set(M, YMI_MSG_TASK_BIND, "Failed to bind interrupt to task, might be due to malloc failure (TH)");
        board::board_exit(1);
    }
    if (rud_set_task_type(YMI_DECREMENTER_SERVICE, subentry, -1, 0, nullptr, 1, 0.0) != 0) {
        msg_error_set(M, YMI_MSG_TASK_TYPE, "Failed to set task type (TH)");
        board::board_exit(1);
    }
    pYmiTimerTask1TCB = task;
    pYmi_TIMERA_STime = &task->sample_time;
    pYmi_TIMERA_TTime = &task->turnaround_time;
    pYmi_TIMERA_TState = &task->state;
    pYmi_TIMERA_OType = &task->ovc_type;
    pYmi_TIMERA_OMax = &task->ovc_max;
    pYmi_TIMERA_ORpt = &task->ovc_repeat;
    pYmi_TIMERA_OCnt = &task->ovc_counter;
    pYmi_TIMERA_TCnt = &task->task_calls;
    pYmi_TIMERA_Prio = &task->priority;

    zkqsx_init();
    zkqsx_set_current_time(currentTime);
    zkqsx_set_step_size(modelStepSize);
    ZkTimeSync_setCurrentTimePtr(currentTime);

    // An overrun of the first step is only counted: that step also carries
    // the one-time work of the first model outputs.
    ymi_se_ovc_type_store = rud_task_ovc_type_get(task);
    rud_task_ovc_type_set(task, 0);

    hsvc_service_flag_set(1);
    const ts_timestamp zero{0, 0};
    hsvc_service_interpreter(1, &zero);
    _ZkDaq_Init(nullptr, 32, 1);

    msg_info_set(M, YMI_MSG_INIT_DONE, "Initialization completed");
    ymi_assertion_mode_msg();

    start_state = simState == 2 || simState == 1 ? simState : 0;
    if (simState == 2) {
        msg_info_set(M, YMI_MSG_RUN, "Simulation state: RUN");
        ZkTimeSync_simstateRun();
        ext_int_enable();
        rud_enable_services();
    } else {
        rud_enter_idle_mode();
        // The host-reset and power-down interrupts must reach the board in
        // PAUSE and STOP too.
        ext_int_enable();
    }
}

void ymi_background_pass()
{
    zk7310_sys_service();
    hsvc_service_flag_set(0);
    hsvc_service_interpreter(0, nullptr);
    master_cmd_server();
    hblib_rate_limited_background_services();
    zkflash_background_service();
    if (ZKFlashGlobalExitFlag == 1) {
        msg_set(MSG_MC_LOG, MSG_DLG_DEFAULT, M, 0,
                "Application ends: power-down or host reset during a flash step, finishing the flash work.");
        zkflash_exit();
    }
    elog_service();
    zkflrec_usb_background();
    zk_usb_flrec_msg_background();
    hblib_background_hook_process();
    zk7310_wd_service();
    zk7310_crm_service();
    ymi_simstate_step();
    _ZkDaq_Background(nullptr);
    ZkCanBoard_updateAll();
    backgroundFunction_21143421();
}

int ymi_main(int, char **, char **)
{
    ymi_main_startup();
    for (;;) {
        ymi_background_pass();
        if (idle_hook)
            idle_hook();
    }
}

ymi_idle_fn ymi_idle_hook_set(ymi_idle_fn fn)
{
    ymi_idle_fn prev = idle_hook;
    idle_hook = fn;
    return prev;
}

// ---- the simulation state machine ----

void ymi_simstate_step()
{
    const int32_t requested = simState;
    const int32_t old = lastSimState;
    bool entered_run = false;

    switch (requested) {
    case 0:
        if (old != 0) {
            enter_idle();
            Aurelia_M3_terminate();
            ZkTimeSync_simstateStop();
            msg_info_set(M, YMI_MSG_STOP, "Simulation state: STOP");
        }
        lastSimState = 0;
        if (error_reported())
            ymi_se_exit_on_error();
        break;

    case 1:
        if (old == 2) {
            enter_idle();
        } else if (old == 0) {
            msg_error_clear();
            ymi_se_initialize_simulation();
            if (error_reported()) {
                // The model may be half set up: terminated again, so the
                // next start begins from a clean model.
                Aurelia_M3_terminate();
                simState = 0;
                return;
            }
        }
        if (old != 1)
            msg_info_set(M, YMI_MSG_PAUSE, "Simulation state: PAUSE");
        ZkTimeSync_simstatePause();
        if (error_reported())
            simState = 0;
        lastSimState = 1;
        break;

    case 2:
        if (old == 0) {
            msg_error_clear();
            ymi_se_initialize_simulation();
            if (error_reported()) {
                Aurelia_M3_terminate();
                simState = 0;
                return;
            }
        }
        if (old == 0 || old == 1) {
            msg_info_set(M, YMI_MSG_RESTART, "Restarting simulation");
            // No base step may run while the kernel, the overrun flag and
            // the state hooks change.
            ext_int_disable();
            rud_overrun_flag = 0;
            ZkTimeSync_simstateRun();
            hblib_simstate_changed(old, 2);
            msg_info_set(M, YMI_MSG_RUN, "Simulation state: RUN");
            ext_int_enable();
            rud_leave_idle_mode();
            entered_run = true;
        }
        ymi_se_watch_program_conditions();
        lastSimState = 2;
        break;

    default: {
        // Before the first pass `lastSimState` is still -1: restoring that
        // would be refused again in every pass, for ever.
        const int32_t restored = old >= 0 && old <= 2 ? old : start_state;
        msg_warning_printf(M, YMI_MSG_INVALID_SIMSTATE,
                           "Invalid simState value %d was set. simState has been restored to %d",
                           static_cast<int>(requested), static_cast<int>(restored));
        simState = restored;
        return;
    }
    }

    const int32_t now = simState;
    if (now != old && lastSimState != old && !entered_run)
        hblib_simstate_changed(old, now);
}

void ymi_frame_forget()
{
    simState = 2;
    lastSimState = -1;
    start_state = 2;
    ymiAssertionMode = 0;
    zkTFinal = -1.0;
    zkStepSize = 0.005;
    currentTime = nullptr;
    finalTime = nullptr;
    modelStepSize = 0.0;
    pYmiTimerTask1TCB = nullptr;
    pYmi_TIMERA_STime = pYmi_TIMERA_TTime = pYmi_TIMERA_TCnt = nullptr;
    pYmi_TIMERA_TState = pYmi_TIMERA_OType = pYmi_TIMERA_OMax = pYmi_TIMERA_ORpt = pYmi_TIMERA_OCnt =
        pYmi_TIMERA_Prio = nullptr;
    ymi_se_ovc_type_store = 0;
    ymi_se_ovc_restore_flag = 0;
    ymi_init_done = 0;
    idle_hook = nullptr;
}
