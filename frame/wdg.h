// Hardware watchdog, task monitoring and machine-check dispatch.
//
// The background loop's watchdog service retriggers the hardware watchdog in
// every pass and checks the software timers of the registered tasks; a task
// that misses its own time limit makes the service reprogram the hardware to
// fire almost at once, so the machine check follows. Every state change is a
// two-step arm-and-perform with a fixed key word (frame/safety_words.h), and
// every write to the control and retrigger registers follows the unlock word.
// Keys and unlock words are guard patterns against stray code, not secrets.
//
// Tasks live in clusters: a static first cluster of 20 elements, then
// extension clusters of 8 from the board heap, chained through their first
// word. The n-th task registered (n = 0, 1, ...) gets the id -(n + 1).
//
// A task's name is a fixed 32-byte field: copied with a bound of 32, it need
// not end in a NUL, and it is only ever handed on as 32 bytes.
#pragma once

#include <cstdint>

#include "frame/fsm.h"  // board initialisation takes the start-up ROM check from here too
#include "kernel/ts.h"

// Registers of the watchdog in the system logic device (32-bit).
enum : uint32_t {
    ZK7310_WD_TIMEOUT = 0x038C00CCu,    // 10 ns ticks
    ZK7310_WD_CONTROL = 0x038C00D4u,    // pattern << 4 | mode nibble; reads back the nibble
    ZK7310_WD_STATUS = 0x038C00DCu,     // bit 0 expired (machine check), bit 1 second expiry
    ZK7310_WD_RETRIGGER = 0x038C00E4u,  // the retrigger word restarts the timeout
    ZK7310_WD_UNLOCK = 0x038C00FCu,     // the unlock word, before each control or retrigger write
};

// Result and error codes (also the codes of the initialisation errors).
enum : int {
    WD_OK = 0,
    WD_ERR_NOT_INITIALIZED = 1,
    WD_ERR_KEY = 2,         // wrong key, or not armed
    WD_ERR_CTRL_VALUE = 3,  // control value outside pattern + 0..15
    WD_ERR_TASK_ID = 4,
    WD_ERR_CORRUPT = 5,     // administration data or task list corrupt
    WD_ERR_HW_VERSION = 6,
    WD_ERR_FW_VERSION = 7,
    WD_ERR_HW_TEST = 8,     // the hardware failed its self-test
    WD_ERR_READBACK = 9,    // control register read back differs
    WD_ERR_LIMIT = 10,
    WD_ERR_TASK_MODE = 11,
    WD_ERR_NO_MEMORY = 12,
    WD_MCP_CAUSED = 13,     // the watchdog caused the machine check
    WD_ERR_BG_MODE = 14,
};

constexpr double WD_LIMIT_MIN = 1e-4;  // seconds
constexpr double WD_LIMIT_MAX = 10.0;
enum : uint32_t {
    WD_FIRST_CLUSTER_TASKS = 20,
    WD_EXT_CLUSTER_TASKS = 8,
    WD_TASK_NAME_SIZE = 32,
    WD_EXPIRY_TICKS = 5000,  // 50 µs: the machine check follows a task's expiry almost at once
    WD_SELFTEST_TICKS = 10,
};

using zk7310_wd_hook_fn = void (*)();

// One monitored task (64 bytes). `next` is the board address of the next
// element in registration order, 0 after the last.
struct WdTaskElement {
    uint32_t mode;  // 1-3
    uint32_t reserved;
    double limit;        // seconds
    ts_timestamp stamp;  // last report
    uint32_t retrigger_arm;
    char name[WD_TASK_NAME_SIZE];  // fixed field, not necessarily NUL-terminated
    uint32_t next;
};
static_assert(sizeof(WdTaskElement) == 64);

// Clusters: an 8-byte header whose first word is the board address of the
// next cluster (0 = none), then the elements.
struct WdFirstCluster {
    uint32_t next;
    uint32_t reserved;
    WdTaskElement task[WD_FIRST_CLUSTER_TASKS];
};
struct WdExtCluster {
    uint32_t next;
    uint32_t reserved;
    WdTaskElement task[WD_EXT_CLUSTER_TASKS];
};
static_assert(sizeof(WdFirstCluster) == 1288);
static_assert(sizeof(WdExtCluster) == 520);

struct WdGeneralAdminData {
    uint32_t task_count;
    WdFirstCluster *first_cluster;
    WdExtCluster *last_cluster;  // null until one exists
    ts_timestamp last_service;
    uint32_t bg_mode;            // 2 or 3
    uint32_t hw_ticks;           // background time limit in 10 ns ticks, rounded up
    int32_t expired_id;          // 0 = the background service, else a task id
    double expiry_time;          // ts_time_read at the expiry
    uint32_t expired_mode;
    uint32_t hw_reset_arm;
    uint32_t ctrl_write_arm;
    uint32_t stop_arm;
    uint32_t state;              // WD_STATE_*
    uint32_t start_state;        // state to enter at the first service pass
    double restart_time;
    zk7310_wd_hook_fn hook;
};

struct WdTaskIteratorData {
    uint32_t index;
    WdTaskElement *current;  // null: before the first element
};

extern "C" {
extern uint32_t IsWatchDogInitialized;
}
extern WdGeneralAdminData WdGeneralAdmin;
extern WdFirstCluster WdFirstTaskCluster;
extern WdTaskIteratorData WdTaskIterator;

// ---- set-up (errors end the application with the message number) ----
void zk7310_wd_init(int bg_mode, double limit);
int zk7310_wd_task_monitoring_init(const char *name, int mode, int *task_id, double limit);
void zk7310_wd_interrupt_hook_fcn_set(zk7310_wd_hook_fn hook);

// ---- background service: 0, or an error code ----
int zk7310_wd_service();

// ---- task side ----
int zk7310_wd_task_retrigger_arm(int task_id, uint32_t key);  // 0; 1; 2 wrong key; 4; 5
int zk7310_wd_task_retrigger_perform(int task_id);            // 0; 1; 2 not armed; 4; 5
int zk7310_wd_task_monitor_stop_arm(uint32_t key);            // 0; 1; 2
int zk7310_wd_task_monitor_stop_perform();                    // 0; 1; 2
int zk7310_wd_task_monitor_restart();                         // 0; 1; 5
// The party that expired: id 0 and "BackgroundService", or a task's id and
// its 32-byte name field (copied as 32 bytes, not NUL-terminated when full).
int zk7310_wd_task_expired_get(int *id, char name[WD_TASK_NAME_SIZE]);

// ---- hardware ----
int zk7310_wd_hw_wdt_reset_arm(uint32_t key);  // 0; 1; 2
int zk7310_wd_hw_wdt_reset_perform();          // 0; 1; 2
int zk7310_wd_hw_ctrl_write_arm(uint32_t key); // 0; 2
int zk7310_wd_hw_ctrl_write_perform(uint32_t value);  // 0; 2; 3; 9
int zk7310_wd_hw_wdt_setup_and_start(uint32_t ticks, uint32_t nibble);
void zk7310_wd_hw_wdt_disable(uint32_t key);   // WD_DISABLE_KEY stops the watchdog
int zk7310_wd_hw_wdt_test();                   // 0, or 8

// ---- internal steps ----
int zk7310_wd_available_check();  // 0; 6 hardware too old; 7 logic firmware too old
int zk7310_wd_init_param_check(int bg_mode, double limit);  // 0; 10; 14
int zk7310_wd_param_check(int mode, double limit);          // 0; 10; 11
int zk7310_wd_task_list_element_add(WdTaskElement **element);  // 0; 5; 12
int zk7310_wd_task_ext_cluster_add();                         // 0; 5; 12
int zk7310_wd_task_admin_data_get(int task_id, WdTaskElement **element);  // 0; 4; 5
WdTaskElement *zk7310_wd_task_iterator(WdTaskIteratorData *it);  // null: no tasks or broken chain
void zk7310_wd_task_iterator_init(WdTaskIteratorData *it);
uint32_t zk7310_wd_task_iterator_indx_get(const WdTaskIteratorData *it);
int zk7310_wd_task_timer_check(WdTaskElement *task, int *expired);
int zk7310_wd_task_timeout_react(const WdTaskElement *task);
int zk7310_wd_tasks_timestamp_touch();  // 0; 5 when the chain ends early
[[noreturn]] void zk7310_wd_handle_init_error(int code, double limit = 0.0, int mode = 0);

// ---- machine check ----
int zk7310_wd_mcp_int_handle();  // 13 when the watchdog caused it, else 0
// Asked by the machine-check entry (declared in frame/mcp.h): 1 when the
// watchdog or the challenge-response monitor caused the machine check, else
// the monitor's result.
int zk7310_mcp_int_handle();
int zk7310_mcp_int_trig_arm(uint32_t key);   // 0, or 2 for any error
int zk7310_mcp_int_trig_do(uint32_t word);   // 0; 2; 3

// Back to power-on (memory_clear runs it; tests use it too).
void zk7310_wd_forget();
