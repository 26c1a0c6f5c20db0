// Per-sample stepping: every running sequence of a channel advances its
// generator tree once per sample under one shared raising slice; the
// post-computation service then gives the manager's coroutines their share.
#include "host/module_ids.h"
#include "host/msg.h"
#include "testrun/overrun.h"
#include "testrun/python_init.h"
#include "testrun/runtime.h"
#include "testrun/scheduler.h"
#include "testrun/sequence.h"

// Steps the sequences of two channels once per sample and measures the time this takes. The
// pre-computation pass opens the sample, arms the overrun slice and steps its channel; the
// post-computation pass does the same for its own channel, then runs the service work, closes the
// sample and publishes the sum of both times. That sum reads the time the first pass left in a
// global, so the pre-computation pass has to run first. A step that ends a sequence only flags it
// for deletion, and later service work releases it.
double zkqsx_precomputation_timeslice = 1.0;
double zkqsx_postcomputation_timeslice = 1.0;
double zkqsx_pre_comp_exec_time = 0.0;
double zkqsx_post_comp_exec_time = 0.0;
PyObject *zkqsx_user_measure_execution_time_variable = nullptr;

namespace {

// Does nothing while no variable is set. A failed write is cleared, so that no exception stays
// pending for the sequence code that runs next.
void write_measurement(double seconds)
{
    PyObject *var = zkqsx_user_measure_execution_time_variable;
    if (!var)
        return;
    PyObject *value = PyFloat_FromDouble(seconds);
    if (!value || PyObject_SetAttrString(var, "Value", value) != 0)
        PyErr_Clear();
    Py_XDECREF(value);
}

// Reads `s->next` only after the step, so a list entry must outlive its own step.
void step_channel(int32_t channel)
{
    for (zkqsx_sequence *s = global_sequence_list; s; s = s->next) {
        if (s->channel != channel)
            continue;
        if (s->state == sesRunning) {
            current_sequence = s;
            // Copied before the step so that both profiler calls get the same number.
            const uint64_t number = static_cast<uint64_t>(s->number);
            zkqsx_profiler_start(2, 0, channel, number);
            zkqsx_step_counted(s);
            zkqsx_profiler_end(2, 0, channel, number);
            current_sequence = nullptr;
        } else if (s->state == sesPaused) {
            ++s->paused_samples;
        }
    }
}

}  // namespace

void execute_next_sequence_step(zkqsx_sequence *seq)
{
    // The step runs in the sequence's own thread state; one without its own uses the main one.
    PyThreadState_Swap(seq->thread_state ? seq->thread_state : main_thread_state);
    zkqsx_overrun_hook_install();  // whatever the last step did to the thread's trace function
    auto *root = static_cast<SchedulerNode *>(seq->scheduler_root);
    if (!root) {
        msg_warning_printf(MSG_SM_GENERIC, 0, "Scheduler node is not created.");
        seq->state = sesError;
    } else {
        int r = traverse_generator_tree_recursive(root);
        ++seq->steps;
        if (r == SCHED_YIELDED) {
        } else if (r == SCHED_EXHAUSTED) {
            msg_info_printf(MSG_SM_TESTRUN, 104, " Sequence '%s' finished ", seq->name);
            seq->state = sesTerminated;
            seq->delete_flag = 1;
            // A non-zero value also keeps the post pass from taking its idle shortcut.
            delete_resources_state = delete_resources_callback_run(seq);
        } else if (r == SCHED_FAILED) {
            seq->state = sesError;
            // Done before the thread state is left, because a pending Python exception is stored
            // in that state.
            zkqsx_set_exception_info(seq);
        } else {
            msg_warning_printf(MSG_SM_TESTRUN, 104, "(execute_next_sequence_step): Unexpected scheduler_status!");
        }
    }
    zkqsx_note_shared_state(seq);
    zkqsx_leave_thread_state(main_thread_state);
    // A sequence that steps no more has the rest of what its slice left
    // released by the post service.
    if ((seq->state == sesError || seq->state == sesTerminated) && seq->thread_state &&
        seq->thread_state->trash_delete_later)
        seq->delete_flag = delete_resources_state = 1;
}

void zkqsx_foreground_precomputation()
{
    if (!zkqsx_initialized)
        return;
    zkqsx_sample_begins();
    zkqsx_sim_state = 0;
    if (!global_sequence_list) {
        zkqsx_pre_comp_exec_time = 0.0;
        write_measurement(0.0);
        return;
    }
    const double t0 = zkqsx_time_read();
    PyTestOverrun_Setup(PYTEST_OVR_RAISE, zkqsx_precomputation_timeslice);
    step_channel(scPreComputation);
    // Disarmed at once, so that the slice covers sequence steps only.
    PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
    zkqsx_pre_comp_exec_time = zkqsx_time_read() - t0;
}

void zkqsx_foreground_postcomputation()
{
    if (!zkqsx_initialized)
        return;
    // The idle shortcut needs an empty list and no import, unimport or release waiting.
    if (!import_sequence_handle && !unimport_sequence_handle && !global_sequence_list && !delete_resources_state &&
        !zkqsx_left_over()) {
        zkqsx_post_comp_exec_time = 0.0;
        zkqsx_sample_ends();
        return;
    }
    const double t0 = zkqsx_time_read();
    PyTestOverrun_Setup(PYTEST_OVR_RAISE, zkqsx_postcomputation_timeslice);
    step_channel(scPostComputation);
    PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
    zkqsx_post_service_coroutines();
    {
        // Lives in its own block so that it ends before the collection starts.
        zkqsx_sequence_code bounded;
        zkqsx_release_left_over_counted();
    }
    zkqsx_collect_between_steps();
    zkqsx_sample_ends();
    // Includes the service, release and collection work, not just the steps.
    zkqsx_post_comp_exec_time = zkqsx_time_read() - t0;
    write_measurement(zkqsx_post_comp_exec_time + zkqsx_pre_comp_exec_time);
}
