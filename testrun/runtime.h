// The test runtime's face towards the board application: start-up, the
// model's step size and current time, the per-sample services in the base
// rate, and the simulation-state hooks.
#pragma once

#include <cstdint>

extern "C" {
extern int32_t zkqsx_initialized;
extern int32_t zkqsx_step_size_ready;
extern double *zkqsx_current_time;
extern int32_t zkqsx_sim_state;  // 0 running, 1 stopped, 2 paused
extern int32_t zkqsx_current_channel;  // 0 pre, 1 post, -1 outside both
extern int32_t zkqsx_async_flag;
extern int32_t zkqsx_num_applications;
extern int32_t zkqsx_num_connected_applications_via_mp;
extern int32_t vecu_disconnected;
extern char local_applicationname[512];
extern void *zkqsx_model_zud_file_buf;
extern int32_t zkqsx_model_zud_file_size;

void zkqsx_set_async(int flag);
const char *zkqsx_set_debug_poll_info(const char *text);
int zkqsx_add_c_extension_module(void (*init)(void));
void zkqsx_deinit();
void zkqsx_deinit_srtk();
int zkqsx_vecu_disconnected();
const char *zkqsx_get_local_applicationname();
int zkqsx_set_local_applicationname(const void *raw);
void zkqsx_script_service_start();
void zkqsx_script_service_stop();
void zkqsx_script_service_pause();
void zkqsx_script_service_continue();
}

struct mpipe;

enum : int32_t {
    ZKQSX_FILE_LIMIT = 16 * 1024 * 1024,  // largest file the host may announce
    ZKQSX_FILE_SCRATCH = 65024,           // one Global Control pipe entry
    ZKQSX_FILE_DROPPED = 2,               // the transfer was given up: nobody waits for an answer
};

// Every entry of a file starts with the transfer's identity (chosen by the
// host for the whole file) and its offset in the file, then the bytes.
enum : uint32_t {
    ZKQSX_FILE_ENTRY_MAGIC = 0x5A4B4654u,  // "ZKFT"
    ZKQSX_FILE_ENTRY_HEADER = 12,          // magic, identity, offset (big-endian words)
};
// A transfer that gets no entry for this long (the host's time) is given up.
inline constexpr double ZKQSX_FILE_WAIT = 10.0;
// How long the runtime keeps the board's virtual time waiting for a peer on
// the host: idles of the background loop, about a millisecond of host time each.
inline constexpr uint32_t ZKQSX_HOST_WAIT_IDLES = 3000;

// The runtime's Global Control pipe (testrun/vcm_entries.h).
extern "C" mpipe *global_sequence_control;

// One step of a file transfer: 1 while pending, 0 when complete (*buffer set,
// size + 4 bytes, the last four zero), negative on failure (no buffer):
// -8200 out of memory, -8209 a size out of range, -1 a pipe error.
// ZKQSX_FILE_DROPPED when the transfer is given up part way: another command
// came first (its tool is gone, the entry stays for the server), or no entry
// came in time. Entries of another transfer are dropped on the way.
int zkqsx_rpc_receive_file_state_machine(int size, void **buffer);
// True while a transfer waits for the host's next entry, for a while of host
// time (counted in calls, one per idle of the background loop).
bool zkqsx_rpc_receive_file_waits();

// Event-log marks of the sequences' work ("ss" 0x40016, "se" 0x40017).
void zkqsx_profiler_init();
void zkqsx_profiler_start(int source, uint32_t kind, int channel, uint64_t number);
void zkqsx_profiler_end(int source, uint32_t kind, int channel, uint64_t number);
void zkqsx_profiler_userEvent();

// Declared for the board application in frame/appframe.h.
void zkqsx_init();
void zkqsx_set_current_time(double *current_time);
void zkqsx_set_step_size(double step);
int zkqsx_script_service_pre_computation();
int zkqsx_script_service_post_computation();
