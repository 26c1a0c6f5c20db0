// The sequence record of the test runtime and the sequence currently running.
#pragma once

#include "testrun/pyport.h"

#include <cstddef>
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

enum : size_t { ZKQSX_SEQUENCE_INFO_SIZE = 1072 };

extern zkqsx_sequence *global_sequence_list;

// Ascending priority; among equal priorities the newest first. 0.
int zkqsx_sequencelist_insert(zkqsx_sequence *seq);
// Unlinks the record (a warning when it is not in the list) and marks it removed.
void zkqsx_sequencelist_remove(zkqsx_sequence *seq);
zkqsx_sequence *zkqsx_sequencelist_get();
zkqsx_sequence *zkqsx_sequencelist_get_by_vcm_address(const void *entry);
// The record that holds a member `distance` bytes from its start at `address`.
zkqsx_sequence *zkqsx_sequencelist_get_by_value(const void *address, size_t distance);

// The 1072-byte info block the host reads: the three times computed into the
// record (ns, low word first), then the record from its state field on.
void zkqsx_sequence_info_block(zkqsx_sequence *seq, uint8_t block[ZKQSX_SEQUENCE_INFO_SIZE]);
