// Hardware watchdog, task monitoring and the machine-check dispatch.

#include "frame/wdg.h"

#include <cmath>
#include <cstring>

#include "frame/cfg.h"
#include "frame/crm.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "frame/mcp.h"
#include "frame/safety_words.h"
#include "frame/timebase.h"
#include "host/msg.h"
#include "platform/cpu.h"
#include "platform/exit.h"
#include "platform/io.h"
#include "platform/memory.h"

extern "C" {
// Holds WD_INITIALIZED_MARKER once zk7310_wd_init has succeeded; any other value counts as not
// initialized.
uint32_t IsWatchDogInitialized;
}
WdGeneralAdminData WdGeneralAdmin;
WdFirstCluster WdFirstTaskCluster;
WdTaskIteratorData WdTaskIterator;

namespace {

WdGeneralAdminData &A = WdGeneralAdmin;

bool initialized() { return IsWatchDogInitialized == WD_INITIALIZED_MARKER; }

// Precedes each write to the control and retrigger registers here; the status and timeout
// registers are written without an unlock of their own.
void unlock() { io_write32(ZK7310_WD_UNLOCK, WD_HW_UNLOCK_WORD); }

// Links are stored as board addresses with 0 as the end of the list, so 0 must become null before
// any translation.
WdTaskElement *element_at(uint32_t board_addr)
{
    return board_addr ? board::ptr_as<WdTaskElement>(board_addr, board::READ | board::WRITE) : nullptr;
}

WdExtCluster *cluster_at(uint32_t board_addr)
{
    return board_addr ? board::ptr_as<WdExtCluster>(board_addr, board::READ | board::WRITE) : nullptr;
}

void stamp_now(WdTaskElement *task)
{
    // The time is read before the lock is taken; the lock covers just the store, so that
    // zk7310_wd_task_timer_check never copies a half-written stamp.
    ts_timestamp now;
    ts_timestamp_read(&now);
    zk_int_guard lock;
    task->stamp = now;
}

uint32_t expiry_nibble(uint32_t mode)
{
    switch (mode) {
    case 1: return WD_NIBBLE_TASK_MODE1;
    case 2: return WD_NIBBLE_TASK_MODE2;
    case 3: return WD_NIBBLE_TASK_MODE3;
    default: return mode;
    }
}

int retrigger_hardware()
{
    // Arms and performs in one go, since the background service is itself the party that has to
    // prove it is alive.
    int err = zk7310_wd_hw_wdt_reset_arm(WD_HW_RESET_KEY);
    return err ? err : zk7310_wd_hw_wdt_reset_perform();
}

// First step of a two-step operation: a wrong key arms nothing.
int arm(uint32_t &slot, uint32_t key, uint32_t expected)
{
    if (key != expected)
        return WD_ERR_KEY;
    slot = key;
    return WD_OK;
}

// Second step: the arm word is used up whether or not it was set.
bool take_arm(uint32_t &slot, uint32_t expected)
{
    const bool armed = slot == expected;
    slot = 0;
    return armed;
}

// One look at every task; the first one past its limit ends the walk.
int check_tasks()
{
    WdTaskIteratorData &it = WdTaskIterator;
    zk7310_wd_task_iterator_init(&it);
    for (uint32_t i = 0; i < A.task_count; i++) {
        WdTaskElement *task = zk7310_wd_task_iterator(&it);
        if (!task)
            return WD_ERR_CORRUPT;
        int expired = 0;
        int err = zk7310_wd_task_timer_check(task, &expired);
        if (err)
            return err;
        if (expired) {
            // Leaving WD_STATE_ON ends the hardware retriggering in zk7310_wd_service, so the
            // reaction started below can run out. The id, time and mode are recorded first because
            // the machine check reads the mode.
            A.state = WD_STATE_EXPIRED;
            // Ids are the negated one-based position: iterator index 0 is task -1, index 4 is task
            // -5.
            A.expired_id = -int32_t(zk7310_wd_task_iterator_indx_get(&it) + 1);
            A.expiry_time = ts_time_read();
            A.expired_mode = task->mode;
            return zk7310_wd_task_timeout_react(task);
        }
    }
    return WD_OK;
}

}  // namespace

// ---- internal steps ----

int zk7310_wd_available_check()
{
    const zk7310_cfg *c = zk7310_cfg_section;
    uint32_t version = c->__cfg_version, revision = c->__cfg_revision;
    // Accepts 1.20 and up: 1.19 is refused, 2.0 passes whatever its revision. The PLD version
    // below is compared the same way against 1.4.
    if (version == 0 || (version == 1 && revision < 20))
        return WD_ERR_HW_VERSION;
    uint32_t major = c->__cfg_system_pld_fw_version.major, minor = c->__cfg_system_pld_fw_version.minor;
    if (major == 0 || (major == 1 && minor < 4))
        return WD_ERR_FW_VERSION;
    return WD_OK;
}

int zk7310_wd_init_param_check(int bg_mode, double limit)
{
    // Written as a negated range test so that a NaN limit, which fails both comparisons, is
    // refused too.
    if (!(limit >= WD_LIMIT_MIN && limit <= WD_LIMIT_MAX))
        return WD_ERR_LIMIT;
    // Mode 1 is open to tasks only; the background service takes 2 or 3.
    if (bg_mode < 2 || bg_mode > 3)
        return WD_ERR_BG_MODE;
    return WD_OK;
}

int zk7310_wd_param_check(int mode, double limit)
{
    if (!(limit >= WD_LIMIT_MIN && limit <= WD_LIMIT_MAX))
        return WD_ERR_LIMIT;
    if (mode < 1 || mode > 3)
        return WD_ERR_TASK_MODE;
    return WD_OK;
}

int zk7310_wd_task_ext_cluster_add()
{
    // Finds the link word to fill: the first cluster's while no extension exists, otherwise that
    // of the newest extension.
    uint32_t *link = A.last_cluster ? &A.last_cluster->next : &WdFirstTaskCluster.next;
    if (*link != 0)
        return WD_ERR_CORRUPT;  // the last cluster already points on
    void *block = board_malloc(sizeof(WdExtCluster));
    if (!block)
        return WD_ERR_NO_MEMORY;
    // The zeroed next word marks this cluster as the end of the chain, which the check above
    // relies on when the following one is added.
    std::memset(block, 0, sizeof(WdExtCluster));
    *link = board::addr(block);
    A.last_cluster = static_cast<WdExtCluster *>(block);
    return WD_OK;
}

// Hands out the slot for task number task_count + 1 and links the previous task to it. task_count
// itself is left alone; the caller raises it once the slot is filled, so a failure here leaves the
// count unchanged.
int zk7310_wd_task_list_element_add(WdTaskElement **element)
{
    uint32_t n = A.task_count;
    WdTaskElement *e;
    if (n < WD_FIRST_CLUSTER_TASKS) {
        e = &WdFirstTaskCluster.task[n];
    } else {
        // Slot within the newest extension cluster. The first task beyond WD_FIRST_CLUSTER_TASKS
        // gives 0, and so does each further multiple of WD_EXT_CLUSTER_TASKS; a 0 means that a new
        // cluster is needed.
        uint32_t index = (n - WD_FIRST_CLUSTER_TASKS) % WD_EXT_CLUSTER_TASKS;
        if (index == 0) {
            if (int err = zk7310_wd_task_ext_cluster_add())
                return err;
        }
        if (!A.last_cluster)
            return WD_ERR_CORRUPT;
        e = &A.last_cluster->task[index];
    }
    if (n > 0) {
        // With n tasks registered, the last one has id -n, which is still valid because the count
        // has not been raised yet.
        WdTaskElement *prev;
        if (int err = zk7310_wd_task_admin_data_get(-int32_t(n), &prev))
            return err;
        prev->next = board::addr(e);
    }
    *element = e;
    return WD_OK;
}

int zk7310_wd_task_admin_data_get(int task_id, WdTaskElement **element)
{
    // INT32_MIN is excluded before the negation, as its positive counterpart does not fit in an
    // int. Zero is refused as well: it stands for the background service, not for a task.
    if (task_id >= 0 || task_id == INT32_MIN || uint32_t(-task_id) > A.task_count)
        return WD_ERR_TASK_ID;
    uint32_t k = uint32_t(-task_id);
    if (k <= WD_FIRST_CLUSTER_TASKS) {
        *element = &WdFirstTaskCluster.task[k - 1];
        return WD_OK;
    }
    // Number of extension clusters to skip. For k = WD_FIRST_CLUSTER_TASKS + 1 both the quotient
    // and the remainder are 0, the first slot of the first extension; WD_EXT_CLUSTER_TASKS tasks
    // later the quotient becomes 1.
    uint32_t cluster = (k - WD_FIRST_CLUSTER_TASKS - 1) / WD_EXT_CLUSTER_TASKS;
    WdExtCluster *c = cluster_at(WdFirstTaskCluster.next);
    for (uint32_t i = 0; c && i < cluster; i++)
        c = cluster_at(c->next);
    if (!c)
        return WD_ERR_CORRUPT;
    *element = &c->task[(k - WD_FIRST_CLUSTER_TASKS - 1) % WD_EXT_CLUSTER_TASKS];
    return WD_OK;
}

void zk7310_wd_task_iterator_init(WdTaskIteratorData *it)
{
    it->index = 0;
    it->current = nullptr;
}

// Returns the next task and wraps to the first one after the last, so the walk never ends by
// itself: callers must count to task_count. Null means no tasks or a link that cannot be followed.
WdTaskElement *zk7310_wd_task_iterator(WdTaskIteratorData *it)
{
    if (A.task_count == 0)
        return nullptr;
    WdTaskElement *next = it->current ? element_at(it->current->next) : nullptr;
    // A fresh iterator and one standing on the last task both start again at the first slot.
    if (!it->current || it->current->next == 0) {
        it->current = &WdFirstTaskCluster.task[0];
        it->index = 0;
    } else if (!next) {
        return nullptr;  // a link that leads outside the board's memory
    } else {
        it->current = next;
        it->index++;
    }
    return it->current;
}

uint32_t zk7310_wd_task_iterator_indx_get(const WdTaskIteratorData *it) { return it->index; }

int zk7310_wd_task_timer_check(WdTaskElement *task, int *expired)
{
    ts_timestamp now, stamp;
    ts_timestamp_read(&now);
    {
        zk_int_guard lock;
        stamp = task->stamp;
    }
    // Elapsed time makes sense only if now lies after the stamp. An equal time also takes the
    // other branch, which merely writes the same stamp again.
    if (ts_timestamp_compare(&now, &stamp, TS_GREATER)) {
        *expired = board::device_clock_span_passed(ts_timestamp_interval(&stamp, &now), task->limit,
                                                    board::span_bound::exceeded);
    } else {
        // the time base was reset: the task starts afresh from now
        zk_int_guard lock;
        task->stamp = now;
        *expired = 0;
    }
    return WD_OK;
}

// The reaction is left to the hardware: the watchdog is restarted with WD_EXPIRY_TICKS and the
// control nibble of the task's mode, and as the state is already expired, the service does not
// retrigger it.
int zk7310_wd_task_timeout_react(const WdTaskElement *task)
{
    return zk7310_wd_hw_wdt_setup_and_start(WD_EXPIRY_TICKS, expiry_nibble(task->mode));
}

// Gives every task a full interval from now. If a link is broken, the tasks before it have already
// been stamped when WD_ERR_CORRUPT is returned.
int zk7310_wd_tasks_timestamp_touch()
{
    WdTaskElement *task = A.task_count ? &WdFirstTaskCluster.task[0] : nullptr;
    for (uint32_t i = 0; i < A.task_count; i++) {
        if (!task)
            return WD_ERR_CORRUPT;
        stamp_now(task);
        task = element_at(task->next);
    }
    return WD_OK;
}

// Reports a set-up error and leaves through board_exit, with the message number as exit code.
// limit and mode serve only as message text; codes without a case of their own, such as
// WD_ERR_KEY, are reported as 1030.
void zk7310_wd_handle_init_error(int code, double limit, int mode)
{
    constexpr int M = MSG_SM_HBLIB;
    int number;
    switch (code) {
    case WD_ERR_NOT_INITIALIZED:
        number = 1023;
        msg_error_printf(M, number,
                         "The watchdog has not been initialized. Please call the initialization function first.");
        break;
    case WD_ERR_CORRUPT:
        number = 1028;
        msg_error_printf(M, number, "Administration data of watchdog feature are corrupt!");
        break;
    case WD_ERR_HW_VERSION:
        number = 1031;
        msg_error_printf(M, number,
                         "The ZK7310 hardware version %d.%d does not support the watchdog feature! At least "
                         "hardware version %d.%d is required.",
                         int(uint32_t(zk7310_cfg_section->__cfg_version)),
                         int(uint32_t(zk7310_cfg_section->__cfg_revision)), 1, 20);
        break;
    case WD_ERR_FW_VERSION:
        number = 1024;
        msg_error_printf(M, number,
                         "Please update your firmware, System PLD version %d.%d or higher required to support the "
                         "watchdog feature!",
                         1, 4);
        break;
    case WD_ERR_HW_TEST:
        number = 1025;
        msg_error_printf(M, number, "Failure in hardware for watchdog feature!");
        break;
    case WD_ERR_LIMIT:
        number = 1026;
        msg_error_printf(M, number, "Specified watchdog timeout limit %es is invalid. Valid range: %es .. %es.",
                         limit, WD_LIMIT_MIN, WD_LIMIT_MAX);
        break;
    case WD_ERR_TASK_MODE:
        number = 1027;
        msg_error_printf(M, number, "Specified watchdog mode %d is invalid. Valid values: %d .. %d.", mode, 1, 3);
        break;
    case WD_ERR_NO_MEMORY:
        number = 1029;
        msg_error_printf(M, number, "System could not allocate memory for watchdog feature!");
        break;
    case WD_ERR_BG_MODE:
        number = 1032;
        msg_error_printf(M, number,
                         "Specified watchdog mode %d for background service is invalid. Valid values: %d .. %d.",
                         mode, 2, 3);
        break;
    default:
        number = 1030;
        msg_error_printf(M, number, "Watchdog feature: Unknown error occurred (code specified: %d).", code);
        break;
    }
    board::board_exit(number);
}

// ---- hardware ----

int zk7310_wd_hw_ctrl_write_arm(uint32_t key)
{
    // The hardware is unlocked only after the key has matched, so a wrong key leaves the registers
    // untouched.
    const int err = arm(A.ctrl_write_arm, key, WD_CTRL_WRITE_KEY);
    if (err == WD_OK)
        unlock();
    return err;
}

int zk7310_wd_hw_ctrl_write_perform(uint32_t value)
{
    // The arm word is used up even if the value is then rejected, so every attempt needs a new arm
    // call.
    if (!take_arm(A.ctrl_write_arm, WD_CTRL_WRITE_KEY))
        return WD_ERR_KEY;
    // The bits above the low nibble must carry the fixed pattern; wd_ctrl_word builds such values.
    if (value >> 4 != WD_HW_CTRL_PATTERN)
        return WD_ERR_CTRL_VALUE;
    io_write32(ZK7310_WD_CONTROL, value);
    // The register reads back as the low nibble alone, without the pattern, so only that part can
    // be compared.
    if (io_read32(ZK7310_WD_CONTROL) != (value & 0xFu))
        return WD_ERR_READBACK;
    return WD_OK;
}

// Stops the watchdog, clears its status and loads the timeout before starting it with the given
// nibble. Any failure in the stop step returns before the timeout is touched.
int zk7310_wd_hw_wdt_setup_and_start(uint32_t ticks, uint32_t nibble)
{
    int err = zk7310_wd_hw_ctrl_write_arm(WD_CTRL_WRITE_KEY);
    if (!err)
        err = zk7310_wd_hw_ctrl_write_perform(wd_ctrl_word(WD_NIBBLE_STOP));
    if (err)
        return err;
    io_write32(ZK7310_WD_STATUS, 0);
    io_write32(ZK7310_WD_TIMEOUT, ticks);
    (void)io_read32(ZK7310_WD_TIMEOUT);
    // Armed a second time because the stop command used up the first arm.
    err = zk7310_wd_hw_ctrl_write_arm(WD_CTRL_WRITE_KEY);
    if (!err)
        err = zk7310_wd_hw_ctrl_write_perform(wd_ctrl_word(nibble));
    return err;
}

int zk7310_wd_hw_wdt_reset_arm(uint32_t key)
{
    if (!initialized())
        return WD_ERR_NOT_INITIALIZED;
    return arm(A.hw_reset_arm, key, WD_HW_RESET_KEY);
}

// Needs a preceding zk7310_wd_hw_wdt_reset_arm with the right key; one arm allows one retrigger.
int zk7310_wd_hw_wdt_reset_perform()
{
    if (!initialized())
        return WD_ERR_NOT_INITIALIZED;
    if (!take_arm(A.hw_reset_arm, WD_HW_RESET_KEY))
        return WD_ERR_KEY;
    unlock();
    io_write32(ZK7310_WD_RETRIGGER, WD_HW_RETRIGGER_WORD);
    return WD_OK;
}

// Stops the hardware even if the watchdog was never initialized. The caller passes
// WD_CTRL_WRITE_KEY XORed with WD_DISABLE_MASK; a second XOR with the same mask restores the key.
// A wrong key or an unsupported board is ignored without a report.
void zk7310_wd_hw_wdt_disable(uint32_t key)
{
    if (zk7310_wd_available_check() != WD_OK || (key ^ WD_DISABLE_MASK) != WD_CTRL_WRITE_KEY)
        return;
    if (zk7310_wd_hw_ctrl_write_arm(key ^ WD_DISABLE_MASK) == WD_OK)
        (void)zk7310_wd_hw_ctrl_write_perform(wd_ctrl_word(WD_NIBBLE_STOP));
}

int zk7310_wd_hw_wdt_test()
{
    // Writes the registers directly instead of through the arm/perform pair, with a fresh unlock
    // before each control write.
    unlock();
    io_write32(ZK7310_WD_CONTROL, wd_ctrl_word(WD_NIBBLE_STOP));
    io_write32(ZK7310_WD_STATUS, 0);
    io_write32(ZK7310_WD_TIMEOUT, WD_SELFTEST_TICKS);
    unlock();
    io_write32(ZK7310_WD_CONTROL, wd_ctrl_word(WD_NIBBLE_SELFTEST));
    // 0.4 µs: four times the test's timeout, so both expiries fall inside
    uint32_t start = zk7310_timebase_low_read();
    // The unsigned difference stays right when the lower time-base word wraps: from 0xFFFFFFFE to
    // 3 it is 5 ticks. At 25 MHz a tick is 40 ns, so the wait is about ten ticks.
    while (double(zk7310_timebase_low_read() - start) * zk7310_decr_prd < 0.4e-6)
        board::cpu_poll();
    // Read before the stop and the clearing below, which would wipe the evidence. Both low bits
    // must be set, one for each expiry.
    uint32_t status = io_read32(ZK7310_WD_STATUS);
    unlock();
    io_write32(ZK7310_WD_CONTROL, wd_ctrl_word(WD_NIBBLE_STOP));
    io_write32(ZK7310_WD_STATUS, 0);
    return (status & 3u) == 3u ? WD_OK : WD_ERR_HW_TEST;
}

// ---- set-up ----

void zk7310_wd_init(int bg_mode, double limit)
{
    int err = zk7310_wd_available_check();
    if (!err)
        err = zk7310_wd_init_param_check(bg_mode, limit);
    if (!err) {
        // The administration is cleared only after the checks have passed; a repeated
        // initialization drops all tasks registered before.
        A = WdGeneralAdminData{};
        WdFirstTaskCluster = WdFirstCluster{};
        A.first_cluster = &WdFirstTaskCluster;
        A.bg_mode = uint32_t(bg_mode);
        // The hardware counts in 10 ns ticks. Rounding up keeps it from expiring early: a limit
        // worth 2.5 ticks becomes 3.
        A.hw_ticks = uint32_t(std::ceil(limit / 1e-8));
        A.state = WD_STATE_NOT_STARTED;
        // The state to enter once the hardware has started; a stop or restart requested before
        // then changes this field rather than the state.
        A.start_state = WD_STATE_ON;
        zk7310_wd_task_iterator_init(&WdTaskIterator);
        err = zk7310_wd_hw_wdt_test();
    }
    if (err)
        zk7310_wd_handle_init_error(err, limit, bg_mode);
    // Set last, so that during a first initialization the service and the task calls still see an
    // uninitialized watchdog until the self-test has passed.
    IsWatchDogInitialized = WD_INITIALIZED_MARKER;
}

int zk7310_wd_task_monitoring_init(const char *name, int mode, int *task_id, double limit)
{
    // The parameters are judged only after initialization, so a missing initialization is reported
    // ahead of a bad limit or mode.
    int err = initialized() ? zk7310_wd_param_check(mode, limit) : WD_ERR_NOT_INITIALIZED;
    WdTaskElement *e = nullptr;
    if (!err)
        err = zk7310_wd_task_list_element_add(&e);
    if (err)
        zk7310_wd_handle_init_error(err, limit, mode);
    e->mode = uint32_t(mode);
    e->limit = limit;
    e->retrigger_arm = 0;
    e->next = 0;
    // a fixed 32-byte field: a 32-character name fills it without a NUL
    std::memset(e->name, 0, sizeof e->name);
    for (size_t i = 0; name && i < sizeof e->name && name[i]; i++)
        e->name[i] = name[i];
    // Stamped before task_count is raised: the service looks at task_count tasks only, so it never
    // checks this one with an old stamp.
    stamp_now(e);
    // The first task gets -1, the second -2; zk7310_wd_task_admin_data_get turns the id back into
    // a slot.
    int id = -int32_t(A.task_count + 1);
    A.task_count++;
    if (task_id)
        *task_id = id;
    return id;
}

void zk7310_wd_interrupt_hook_fcn_set(zk7310_wd_hook_fn hook)
{
    if (!initialized())
        zk7310_wd_handle_init_error(WD_ERR_NOT_INITIALIZED);
    // Null is accepted and means no hook; the machine check tests for it.
    A.hook = hook;
}

// ---- background service ----

int zk7310_wd_service()
{
    if (!initialized())
        return WD_OK;
    int err = WD_OK;
    switch (A.state) {
    case WD_STATE_NOT_STARTED:
        err = zk7310_wd_hw_wdt_setup_and_start(A.hw_ticks, A.bg_mode | WD_NIBBLE_BACKGROUND);
        if (!err) {
            // Time spent between registering the tasks and this first pass must not count against
            // their limits.
            err = zk7310_wd_tasks_timestamp_touch();
            A.restart_time = ts_time_read();
            // a failed start stays "not started", so the next pass tries again
            A.state = A.start_state;
        }
        break;
    case WD_STATE_ON:
        // Id 0 names the background service. It is set ahead of the retrigger so that, if the
        // service is not called again in time, the machine check finds the background service and
        // its mode as the cause.
        A.expired_id = 0;
        A.expired_mode = A.bg_mode;
        err = retrigger_hardware();
        if (!err && A.task_count)
            err = check_tasks();
        break;
    // Stopping the monitoring suspends only the task checks; the background loop itself stays
    // under the hardware watchdog.
    case WD_STATE_OFF:
        A.expired_id = 0;
        A.expired_mode = A.bg_mode;
        err = retrigger_hardware();
        break;
    // Deliberately no retrigger, so that the hardware runs out and raises the task's reaction.
    case WD_STATE_EXPIRED:
        break;
    default:
        err = WD_ERR_CORRUPT;
        break;
    }
    ts_timestamp_read(&A.last_service);
    return err;
}

// ---- task side ----

int zk7310_wd_task_retrigger_arm(int task_id, uint32_t key)
{
    if (!initialized())
        return WD_ERR_NOT_INITIALIZED;
    // A wrong key returns before the lookup and leaves an earlier arm of the task in force.
    if (key != WD_TASK_RETRIGGER_KEY)
        return WD_ERR_KEY;
    WdTaskElement *task;
    if (int err = zk7310_wd_task_admin_data_get(task_id, &task))
        return err;
    return arm(task->retrigger_arm, key, WD_TASK_RETRIGGER_KEY);
}

int zk7310_wd_task_retrigger_perform(int task_id)
{
    if (!initialized())
        return WD_ERR_NOT_INITIALIZED;
    WdTaskElement *task;
    if (int err = zk7310_wd_task_admin_data_get(task_id, &task))
        return err;
    if (!take_arm(task->retrigger_arm, WD_TASK_RETRIGGER_KEY))
        return WD_ERR_KEY;
    // The new stamp is the whole retrigger: the service measures the task's limit from it.
    stamp_now(task);
    return WD_OK;
}

int zk7310_wd_task_monitor_stop_arm(uint32_t key)
{
    if (!initialized())
        return WD_ERR_NOT_INITIALIZED;
    return arm(A.stop_arm, key, WD_STOP_KEY);
}

// Before the first service pass only the start state changes, so that pass still starts the
// hardware and then goes straight to the off state.
int zk7310_wd_task_monitor_stop_perform()
{
    if (!initialized())
        return WD_ERR_NOT_INITIALIZED;
    if (!take_arm(A.stop_arm, WD_STOP_KEY))
        return WD_ERR_KEY;
    // an expired state is left only through the machine check
    if (A.state == WD_STATE_NOT_STARTED)
        A.start_state = WD_STATE_OFF;
    else if (A.state != WD_STATE_EXPIRED)
        A.state = WD_STATE_OFF;
    return WD_OK;
}

int zk7310_wd_task_monitor_restart()
{
    if (!initialized())
        return WD_ERR_NOT_INITIALIZED;
    // The stamps are renewed before the checks resume; otherwise the time spent stopped would
    // count and tasks could expire at once.
    if (int err = zk7310_wd_tasks_timestamp_touch())
        return err;
    if (A.state == WD_STATE_NOT_STARTED)
        A.start_state = WD_STATE_ON;
    else if (A.state != WD_STATE_EXPIRED)
        A.state = WD_STATE_ON;
    return WD_OK;
}

// Names the party behind the last expiry, with id 0 for the background service. The buffer must
// hold WD_TASK_NAME_SIZE bytes and need not end in a NUL, as a name may fill the field.
int zk7310_wd_task_expired_get(int *id, char name[WD_TASK_NAME_SIZE])
{
    if (!initialized())
        return WD_ERR_NOT_INITIALIZED;
    if (A.expired_id == 0) {
        // A full-size array, padded with zeros, so that the fixed-length copy below stays inside
        // it.
        static constexpr char background[WD_TASK_NAME_SIZE] = "BackgroundService";
        *id = 0;
        std::memcpy(name, background, WD_TASK_NAME_SIZE);
        return WD_OK;
    }
    WdTaskElement *task;
    if (int err = zk7310_wd_task_admin_data_get(A.expired_id, &task))
        return err;
    *id = A.expired_id;
    std::memcpy(name, task->name, WD_TASK_NAME_SIZE);
    return WD_OK;
}

// ---- machine check ----

int zk7310_wd_mcp_int_handle()
{
    // Boards without the feature are turned away before the status register is read. 0 tells the
    // caller that the watchdog is not the cause.
    if (zk7310_wd_available_check() != WD_OK)
        return 0;
    uint32_t status = io_read32(ZK7310_WD_STATUS);
    if (!(status & 1u))
        return 0;
    // Mode 1 stops the watchdog and clears only the expiry bit, so status 3 becomes 2. Any other
    // mode restarts it with the full background timeout and the WD_NIBBLE_MCP_RESTART nibble.
    if (A.expired_mode == 1) {
        unlock();
        io_write32(ZK7310_WD_CONTROL, wd_ctrl_word(WD_NIBBLE_STOP));
        io_write32(ZK7310_WD_STATUS, status & ~1u);
    } else {
        (void)zk7310_wd_hw_wdt_setup_and_start(A.hw_ticks, WD_NIBBLE_MCP_RESTART);
    }
    (void)zk7310_crm_units_disable(CRM_DISABLE_KEY);
    // User code runs last, after the watchdog has been dealt with and the units have been told to
    // switch off.
    if (A.hook)
        A.hook();
    return WD_MCP_CAUSED;
}

// The one real definition; frame/mcp.cpp only holds a weak default.
int zk7310_mcp_int_handle()
{
    // The watchdog is asked first, and the CRM handler only if it was not the cause. Either cause
    // gives 1; other CRM results are passed on.
    if (zk7310_wd_mcp_int_handle() == WD_MCP_CAUSED)
        return 1;
    int r = zk7310_crm_mcp_int_handle();
    return r == CRM_MCP_CAUSED ? 1 : r;
}

// Reports every non-zero CRM result as CRM_ERR_KEY.
int zk7310_mcp_int_trig_arm(uint32_t key) { return zk7310_crm_mcp_int_trig_arm(key) ? CRM_ERR_KEY : 0; }

int zk7310_mcp_int_trig_do(uint32_t word) { return zk7310_crm_mcp_int_trig_do(word); }

// ---- power-on ----

void zk7310_wd_forget()
{
    // Back to the power-on state: without the marker, calls that need an initialized watchdog
    // refuse, and the cleared list holds no tasks.
    IsWatchDogInitialized = 0;
    A = WdGeneralAdminData{};
    WdFirstTaskCluster = WdFirstCluster{};
    WdTaskIterator = WdTaskIteratorData{};
}

namespace {
// Exists only for its initializer, which registers the reset function with the board memory's
// clear hook during static initialization.
[[maybe_unused]] const bool forget_registered = [] {
    board::memory_clear_hook(zk7310_wd_forget);
    return true;
}();
}  // namespace
