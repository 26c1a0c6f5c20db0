// The sequence record of the test runtime and the sequence currently running.
#pragma once

#include "testrun/pyport.h"

#include <cstdint>

enum zkqsx_sequence_state : uint32_t {
    sesNew = 0,
    sesTerminated = 1,
    sesError = 2,
    sesStopped = 3,
    sesRunning = 4,
    sesPaused = 5,
    sesRemoving = 6,
    sesImporting = 8,
};

enum zkqsx_channel : int32_t {
    scPreComputation = 0,
    scPostComputation = 1,
};

// One per sequence, from its creation to its removal (zeroed on the runtime heap).
struct zkqsx_sequence {
    zkqsx_sequence *next;
    uint32_t state;
    char name[256];
    char description[512];
    char file_name[256];
    int32_t channel;
    int32_t priority;
    uint32_t reserved0;
    uint32_t running_time[2];  // ns, low word first
    uint32_t active_time[2];
    uint32_t step_size[2];
    uint32_t reserved1[2];
    void *stdout_pipe;
    void *script_control_pipe;
    void *backannotation_pipe;
    double import_start_time;
    void *registry_entry;
    PyObject *creation_args;
    int32_t number;  // suffix of the sequence's module names
    PyThreadState *thread_state;
    PyObject *module;
    PyObject *main_generator;
    PyObject *exc_type, *exc_value, *exc_traceback;
    void *scheduler_root;
    void *host_calls;
    void *data_streams;
    PyObject *start_args;
    int32_t steps;
    int32_t paused_samples;
    int32_t delete_flag;
    int32_t hostcall_warning_flag;
    int32_t removed_flag;
};

// The record whose Python code runs at this moment (set around every step,
// import and unimport), null otherwise.
extern zkqsx_sequence *current_sequence;
