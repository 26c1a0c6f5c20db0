// The application frame: the image's `main` and the small simulation engine
// around it.
//
// `main` brings the board and the model up in a fixed order, creates "Timer
// Task 1" (priority 1, overrun policy 1) bound to the decrementer with the
// base step of 5 ms, and then runs the background loop for the rest of the
// application's life. The timer task's body, baseRateService, is the per-step
// path; the background loop serves the host and the board and runs the
// simulation state machine that starts, pauses, restarts and stops the model
// on the host's request (`simState`: 0 STOP, 1 PAUSE, 2 RUN).
//
// The pieces of `main` are functions of their own (ymi_main_startup, one
// background pass, one state step), so tests and the image can drive them.
// Every variable the host reads or writes by name has C linkage, so the PC
// tool finds it in the image's symbol table.
#pragma once

#include <cstdint>

#include "kernel/rud.h"
#include "kernel/ts.h"

// ---- simulation-engine variables ----
extern "C" {
extern volatile int32_t simState;   // requested state, written by the host at any time
extern int32_t lastSimState;        // state last established; -1 until the first pass
extern int32_t ymiAssertionMode;    // 0 ignore, 1 warn, 2 stop
extern double zkTFinal;             // final time in s; not above 0.0: none
extern double zkStepSize;           // base step in s
extern double *currentTime;         // the model's time
extern double *finalTime;           // &zkTFinal
extern double modelStepSize;        // copy of zkStepSize

// The timer task and the fields of its control block the host's timing
// display reads.
extern rud_tcb *pYmiTimerTask1TCB;
extern double *pYmi_TIMERA_STime;   // sample time
extern double *pYmi_TIMERA_TTime;   // turnaround time
extern int32_t *pYmi_TIMERA_TState; // task state
extern int32_t *pYmi_TIMERA_OType;  // overrun type
extern int32_t *pYmi_TIMERA_OMax;   // overrun maximum
extern int32_t *pYmi_TIMERA_ORpt;   // overrun repeat count
extern int32_t *pYmi_TIMERA_OCnt;   // overrun counter
extern double *pYmi_TIMERA_TCnt;    // call count
extern int32_t *pYmi_TIMERA_Prio;   // priority

extern int32_t ymi_se_ovc_type_store;   // the timer task's overrun type while the first step runs
extern int32_t ymi_se_ovc_restore_flag; // set once it has been put back
extern int32_t ymi_init_done;
}

// Messages of the frame (module 1).
enum : int {
    YMI_MSG_OVERRUN = 12,
    YMI_MSG_SIMSTRUCT_ERROR = 501,
    YMI_MSG_OVERRUN_TASK = 502,
    YMI_MSG_INVALID_SIMSTATE = 602,
    YMI_MSG_ASSERTION = 650,
    YMI_MSG_ASSERT_WARN = 651,
    YMI_MSG_ASSERT_STOP = 652,
    YMI_MSG_RUN = 700,
    YMI_MSG_PAUSE = 701,
    YMI_MSG_STOP = 702,
    YMI_MSG_STOP_TIME = 703,
    YMI_MSG_MODEL_STOP = 704,
    YMI_MSG_INITIALIZING = 720,
    YMI_MSG_INIT_DONE = 721,
    YMI_MSG_RESTART = 723,
    YMI_MSG_TASK_CREATE = 2000,
    YMI_MSG_TASK_BIND = 2001,
    YMI_MSG_TASK_TYPE = 2002,
    YMI_MSG_KERNEL_INIT = 2003,  // the kernel could not be initialised
};

enum : int {
    YMI_TIMER_TASK_PRIORITY = 1,
    YMI_TIMER_TASK_OVERRUN_TYPE = 1,
    YMI_DECREMENTER_SERVICE = 2,
};

// ---- the frame ----

// `main`: start-up, then background passes for ever (ending only through the
// flash exit or `exit`). Between two passes it calls the idle hook, if set.
[[noreturn]] int ymi_main(int argc, char **argv, char **envp);
// `main`'s start-up up to and including the entry into the state `simState` holds.
void ymi_main_startup();
// One pass of the background loop, in its order.
void ymi_background_pass();
// The simulation state step (step 9 of a pass), with the state hooks after it.
void ymi_simstate_step();

using ymi_idle_fn = void (*)();
// Called by ymi_main between two passes (the image idles the processor there
// and looks at its own signals). Returns the previous hook.
ymi_idle_fn ymi_idle_hook_set(ymi_idle_fn fn);

void ymi_TIMERA(rud_tcb *task);  // the timer task's function
void baseRateService();
void ymi_default_overrun_fcn(rud_tcb *task);
void ymi_init();
int ymi_se_initialize_main();
void ymi_se_initialize_simulation();
int ymi_se_initialize_variables();
void ymi_se_watch_program_conditions();
int ymi_se_check_simstruct_error_status();
void ymi_se_exit_on_error();
void ymi_assertion_handler(const char *assertion, const char *location, int line);
void ymi_assertion_mode_msg();
void ymi_th_timertask1_trigger_source(int32_t record[3]);
int initVariables();
int initConditions();

// Back to the values at load (tests run many boots in one process).
void ymi_frame_forget();

// ---- what the frame uses of the generated model ----

void Aurelia_M3_initialize();
void Aurelia_M3_output();
void Aurelia_M3_update();
void Aurelia_M3_terminate();

// The three fields of the model record `Aurelia_M3_M_` the frame touches.
// The model's record layout is the model's business: the image binds the
// fields' addresses here before `main` runs (null fields read as "no error",
// "no stop request" and time 0).
struct ymi_model_fields {
    const char **errorStatus;  // error text, null = none
    uint8_t *stopRequested;    // the model asks for a stop
    double **timePtr;          // pointer to the model time
};
extern ymi_model_fields ymi_model;

// ---- what the frame uses of other subsystems the image brings ----

// CAN channel API and the CAN blockset.
int ZkCanBoard_updateAll();
void backgroundFunction_21143421();

// Data acquisition.
int _ZkDaq_Init(void *daq, int services, int arg);
int _ZkDaq_Service(int arg, int unused, int index, ts_timestamp *time);
int _ZkDaq_Background(void *daq);

// Test runtime.
void zkqsx_init();
void zkqsx_set_current_time(double *current_time);
void zkqsx_set_step_size(double step);
int zkqsx_script_service_pre_computation();
int zkqsx_script_service_post_computation();
// True while the runtime waits for a peer on the host (a file transfer's next
// entry, a follower's reader): on virtual time the background loop's idle then
// lets host time pass instead of the board's. Asked once per idle.
bool zkqsx_waits_for_host();
