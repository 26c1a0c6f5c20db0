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
    sesCreated = 9,
    sesInitTimedOut = 10,
    sesStartingImport = 11,
};

enum zkqsx_channel : int32_t {
    scPreComputation = 0,
    scPostComputation = 1,
};

// The last-exception block: name, value text, traceback.
enum : size_t {
    ZKQSX_EXCEPTION_BLOCK_SIZE = 3072,
    ZKQSX_EXCEPTION_NAME = 512,
    ZKQSX_EXCEPTION_VALUE = 512,
    ZKQSX_EXCEPTION_TRACEBACK = 2048,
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
    // Its share of the queued output (accounted bytes of its complete entries
    // not sent yet) and the lines dropped since its last accepted line.
    uint32_t stdout_queued;
    int32_t stdout_dropped;
    // The import's or the removal's start, and the background slices given
    // to it (virtual time stands still while the background runs Python):
    // either reaching the time limit ends the operation's code.
    double remove_start_time;
    double slices_spent;
    // Its code changed what the runtime relies on of the shared interpreter:
    // put back when it is removed.
    int32_t changed_shared;
    // The captured exception as its text block, rendered when it was caught,
    // within the code's slice: handing it out runs no sequence code.
    uint8_t exception_block[ZKQSX_EXCEPTION_BLOCK_SIZE];
    // Its reader on the host: the pipe's read position last seen (+ 1; 0 not
    // looked at yet), whether a reader takes its lines, the idles the board's
    // time waited for that reader since it last showed, and the sender's pass
    // that found its pipe full.
    int32_t stdout_dropped_at_once;  // lines dropped to a step that printed too much
    uint32_t stdout_read_seen;
    int32_t stdout_followed;
    uint32_t stdout_waits;
    uint32_t stdout_held_pass;
    uint32_t stdout_limit_burst;  // the burst of the output limit it was told of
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

// ---- the sequence manager: creation, import, removal, exception capture ----

// After the sequence's code ran: marks it when the shared interpreter state
// the runtime relies on differs from start-up and no other sequence has it
// marked already.
void zkqsx_note_shared_state(zkqsx_sequence *seq);

enum : int32_t {
    ZKQSX_ERR_NO_MEMORY = -8200,
    ZKQSX_ERR_UNKNOWN_GLOBAL_COMMAND = -8201,
    ZKQSX_ERR_DESCRIPTION = -8202,  // the variable description sent with access board is refused
    ZKQSX_ERR_NO_DICT = -8203,
    ZKQSX_ERR_INVALID_STATE = -8204,
    ZKQSX_ERR_UNKNOWN_COMMAND = -8205,
    ZKQSX_ERR_IMPORT = -8206,
    ZKQSX_ERR_NO_SEQUENCE = -8207,
    ZKQSX_ERR_ARGUMENTS = -8209,
    ZKQSX_ERR_SEND = -8210,
    ZKQSX_ERR_IMPORT_TIMEOUT = -8211,
    ZKQSX_ERR_IMPORT_FAILED = -8212,
    ZKQSX_ERR_STREAM_FILL = -8215,
    ZKQSX_ERR_NOT_GENERATOR = -8219,
    ZKQSX_ERR_NO_MODULE = -8223,
    ZKQSX_ERR_MAIN_GENERATOR = -8224,
    ZKQSX_ERR_SCHEDULER_NODE = -8225,
    ZKQSX_ERR_NO_MAIN_GENERATOR = -8226,
    ZKQSX_ERR_HOSTCALLS_PENDING = -8227,
    ZKQSX_ERR_NOT_FOUND = -8228,
};

struct co_record;
extern "C" {
extern co_record *import_callback, *unimport_callback, *delete_callback;
extern int32_t zkqsx_stack_size;
extern zkqsx_sequence *import_sequence_handle;
extern zkqsx_sequence *unimport_sequence_handle;
extern int32_t delete_resources_state;
extern int32_t sequence_removed;
extern int32_t zkqsx_call_gc;
extern int32_t sequence_counter;
// The system module's option: collect garbage once the last sequence is gone.
extern uint8_t zkqsx_call_gc_after_removing_sequences;
}
int zkqsx_get_call_gc_after_removing_sequences();

// The record in sesCreated, or null with *error set (-8200, or the registry's code).
zkqsx_sequence *zkqsx_sequence_create(const char *args, int32_t args_len, const char *file, int32_t file_len,
                                      const char *description, int32_t description_len, int32_t channel,
                                      int32_t priority, int32_t server_id, int32_t w1, int32_t w2, int32_t *error);
zkqsx_sequence *zkqsx_sequence_create_comm(zkqsx_sequence *seq, int32_t w1, int32_t w2, int32_t *error);
// One step of the import state machine: 1 pending, 0 done, negative error.
int zkqsx_sequence_initialize(zkqsx_sequence *seq);
int reset_import_caches();
int check_for_maingenerator(zkqsx_sequence *seq);
// Removal: 0 once the unimport is under way (or done), else the error (also in *result).
int zkqsx_delete_sequence(zkqsx_sequence *seq, int32_t *result);
void start_unimporting_sequence(zkqsx_sequence *seq);
void cleanup_stale_modules(zkqsx_sequence *seq);
void zkqsx_delete_sequence_recources(zkqsx_sequence *seq);
// Releases the generator objects of `only` (within the running slice), or
// of every sequence whose delete flag is set, each under a slice of its own;
// 1 while any is left flagged, else 0.
int delete_resources_callback_run(zkqsx_sequence *only = nullptr);
void zkqsx_create_sequence_coros();
int zkqsx_set_exception_info(zkqsx_sequence *seq);
void zkqsx_get_last_exception(uint8_t block[ZKQSX_EXCEPTION_BLOCK_SIZE], const zkqsx_sequence *seq);
void traceback_print_internal(PyObject *tb, char area[ZKQSX_EXCEPTION_TRACEBACK]);
void zkqsx_set_call_gc_collector();
void zkqsx_check_call_gc_collector();
// The timer task's share, after the steps and coroutines of a sample.
void zkqsx_collect_between_steps();
void zkqsx_release_left_over_counted();

// Imports and unimports that wait while the model does not run are finished
// here, in the background, with the slice disarmed (a coroutine suspended
// when the model stopped is run to its end, never started afresh).
void zkqsx_finish_pending_operations();
// Removals started so far (the host command server waits for the reply only then).
extern int32_t zkqsx_removals_started;
// Unimports waiting behind the one under way (the board keeps one only).
extern zkqsx_sequence *unimport_queue;
// Nonzero while the background runs an import or unimport directly: the
// post-computation service then leaves both coroutines alone.
extern int32_t zkqsx_direct_operation;

// ---- per-sample stepping ----
extern "C" {
extern double zkqsx_precomputation_timeslice;
extern double zkqsx_postcomputation_timeslice;
extern double zkqsx_pre_comp_exec_time;
extern double zkqsx_post_comp_exec_time;
// A Variable whose Value receives pre + post duration once per sample (or null).
extern PyObject *zkqsx_user_measure_execution_time_variable;
}
void zkqsx_foreground_precomputation();
void zkqsx_foreground_postcomputation();
void execute_next_sequence_step(zkqsx_sequence *seq);
// The step as a piece of sequence code in the slice: the errors its
// finalizers leave unraisable are written up to a few lines, the rest counted
// and told once.
void zkqsx_step_counted(zkqsx_sequence *seq);
// A new class's finalizer slot: once the running piece of work has written
// its cut error and its code is being ended, a finalizer is counted as cut
// without its call (each call costs a frame and an error's native work).
void zkqsx_guard_finalizer(PyTypeObject *type);
// The same for old-style instances, once at start-up (-1: no memory).
int zkqsx_guard_instance_finalizers();
// The post-computation service's share of the manager's coroutines.
void zkqsx_post_service_coroutines();
