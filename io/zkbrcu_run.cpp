// Run-time services of a started I/O extension unit: CPU-load measurement,
// sleep and wake-up, the simulation state, the power-down hand-shake, and
// the restart of every started unit at exit or host reset.
#include <cstring>

#include "frame/board_init.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "frame/saturate.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "io/zkbrcu.h"
#include "io/zkio.h"
#include "kernel/ts.h"
#include "platform/brcu_words.h"
#include "platform/cpu.h"
#include "platform/exit.h"

namespace {

enum : uint16_t {
    CMD_SIM_STATE_INIT = 22,
    CMD_SIM_STOP = 23,
    CMD_CPU_LOAD_VALUE = 43,
    CMD_CPU_LOAD_INIT = 112,
    CMD_SLEEP_INIT = 336,
    CMD_SLEEP = 337,
    CMD_WAKE_UP = 338,
    CMD_POWER_DOWN_INIT = 2306,
    CMD_POWER_DOWN = 2307,
};

ts_timestamp CPULoadTimeoutVal[ZKBRCU_UNITS];

[[noreturn]] void fail(const ZkBrcuAccess *a, int number, const char *text)
{
    msg_error_printf(MSG_SM_IOX, number, text, zkbrcu_module_number(a->slot));
    board::board_exit(1);
}

void info(const ZkBrcuAccess *a, int number, const char *text)
{
    if (zk7310_debug & 1u)
        msg_info_printf(MSG_SM_IOX, number, text, zkbrcu_module_number(a->slot));
}

// The negotiated master protocol version is at least major.minor.
bool protocol_at_least(const ZkBrcuAccess *a, uint16_t major, uint16_t minor)
{
    const zkmsc_info_section *s = ZkBrcuInfoSecPtr[a->slot];
    const uint16_t *v = s ? s->master_set1 : nullptr;
    return v && (v[0] > major || (v[0] == major && v[1] >= minor));
}

void check(const ZkBrcuAccess *a, int result)
{
    if (result != ZKMSC_OK)
        zkbrcu_msc_communication_error(a->slot, static_cast<uint16_t>(result));
}

void signal_unit(const ZkBrcuAccess *a)
{
    a->msc->write(a->msc->user, brcu::INT_WORD, 0, 0);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

zkbrcu_cpu_load_desc *cpu_load_desc(ZkBrcuAccess *a, uint16_t direction, uint16_t words)
{
    auto *d = static_cast<zkbrcu_cpu_load_desc *>(board_malloc(sizeof(zkbrcu_cpu_load_desc)));
    if (d == nullptr)
        fail(a, 30786, "M%d CPULOAD Init: memory allocation error");
    std::memset(d, 0, sizeof *d);
    if (!zkbrcu_handle_enter(ZKBRCU_CPU_LOAD_HANDLE, d))
        fail(a, 30786, "M%d CPULOAD Init: memory allocation error");
    check(a, zkmsc_param_handle_get(a->msc, &d->set, 1, direction, 2, 4, words));
    return d;
}

// A descriptor is taken only by the unit it was made for and the service
// it was made for: the read descriptor's set is the unit's to write, the
// write descriptor's the master's.
bool cpu_load_desc_ok(const ZkBrcuAccess *a, const zkbrcu_cpu_load_desc *d, uint16_t direction)
{
    return zkbrcu_access_live(a) && zkbrcu_handle_live(ZKBRCU_CPU_LOAD_HANDLE, d) && d->set != nullptr &&
           d->set->unit == a->msc && d->set->direction == direction;
}

double seconds_since(const ts_timestamp &t)
{
    ts_timestamp now;
    ts_timestamp_read(&now);
    return ts_timestamp_interval(&t, &now);
}

}  // namespace

void zkbrcu_cpu_load_init(ZkBrcuAccess *a, zkbrcu_cpu_load_desc **read, zkbrcu_cpu_load_desc **write, double period,
                          double threshold)
{
    // A record that is no started unit's (a second start-up of a unit
    // hands none out): no unit to set anything up on.
    if (!zkbrcu_access_live(a))
        return;
    if (!protocol_at_least(a, 1, 4))
        fail(a, 30788,
             "M%d CPULOAD Init: wrong protocol version. Please update application firmware of the Brevant system.");
    // No place for a descriptor: nothing is set up that nobody could read.
    if (a->cpu_load_state != 0 || read == nullptr || write == nullptr)
        return;
    a->cpu_load_state = 1;
    a->cpu_load_discard = 0;
    // The unit's own clock: two units may run at different clocks.
    const double clock = ZkBrcuClockFreqUnit[a->slot];
    // Written so that a NaN period (or clock) fails: it would pass as a tick count of 0.
    if (!(clock > 0.0 && period >= 16.0 / clock && period <= 2.0))
        fail(a, 30784, "M%d CPULOAD Init: Illegal measurement period specified");
    if (!(threshold >= 50.0 && threshold <= 100.0))
        fail(a, 30787, "M%d CPULOAD Init: Illegal shutdown threshold specified");
    const auto ticks = static_cast<uint32_t>(clock * 0.0625 * period + 0.5);
    const auto threshold_word = static_cast<uint16_t>(threshold + 0.5);
    *read = cpu_load_desc(a, ZKMSC_DIR_READ, 1);
    *write = cpu_load_desc(a, ZKMSC_DIR_WRITE, 2);
    const uint32_t r = (*read)->set->base, w = (*write)->set->base;
    const uint16_t words[7] = {static_cast<uint16_t>(r),     static_cast<uint16_t>(r >> 16),
                               static_cast<uint16_t>(w),     static_cast<uint16_t>(w >> 16),
                               static_cast<uint16_t>(ticks), static_cast<uint16_t>(ticks >> 16),
                               threshold_word};
    check(a, zkmsc_init_cmd_send(a->msc, CMD_CPU_LOAD_INIT, 7, words));
    info(a, 14340, "M%d CPULOAD Init: CPU load measurement initialized successfully");
}

int zkbrcu_cpu_load_read(ZkBrcuAccess *a, zkbrcu_cpu_load_desc *read, uint16_t *load, uint16_t *fresh)
{
    if (load == nullptr || fresh == nullptr)  // refused as a descriptor that is none, nothing written
        return ZKMSC_BAD_HANDLE;
    // Before the record's state moves: a wrong descriptor is no first read.
    if (!cpu_load_desc_ok(a, read, ZKMSC_DIR_READ)) {
        *fresh = 0;
        return ZKMSC_BAD_HANDLE;
    }
    ts_timestamp &seen = CPULoadTimeoutVal[a->slot];
    if (a->cpu_load_state == 1) {
        ts_timestamp_read(&seen);
        a->cpu_load_state = 2;
    }
    if (a->sleeping) {
        *load = 0;
        *fresh = 0;
        a->cpu_load_discard = 2;
        return 0;
    }
    uint16_t sets = 0, value = 0;
    const int r = zkmsc_read(a->msc, read->set, &sets, &value);
    *fresh = sets >= 1 ? 1 : 0;
    if (*fresh)
        ts_timestamp_read(&seen);
    if (a->cpu_load_discard != 0) {  // the first values after a sleep
        ts_timestamp_read(&seen);
        if (*fresh)
            --a->cpu_load_discard;
        *load = 0;
        *fresh = 0;
        return r;
    }
    *load = value;
    if (board::device_clock_span_passed(seconds_since(seen), ZKBRCU_CPU_LOAD_SILENCE, board::span_bound::exceeded)) {
        *fresh = 1;
        *load = 100;
    }
    return r;
}

int zkbrcu_cpu_load_update(ZkBrcuAccess *a, zkbrcu_cpu_load_desc *write, double value)
{
    if (!cpu_load_desc_ok(a, write, ZKMSC_DIR_WRITE))
        return ZKMSC_BAD_HANDLE;
    // Any number the caller gives is a word: one past its range is its end
    // (saturated to 16 bits, not to 32 and then cut: 65536 is no load of 0).
    const uint16_t words[2] = {zk_saturate<uint16_t>(value + 0.5), 0};
    const int r = zkmsc_send(a->msc, write->set, CMD_CPU_LOAD_VALUE, 0, words);
    signal_unit(a);
    return r;
}

void zkbrcu_sleep_init(ZkBrcuAccess *a, uint16_t low_power_mode, uint16_t iop_mode)
{
    if (!zkbrcu_access_live(a))
        return;
    if (a->sleep_initialised)
        fail(a, 30800, "M%d Sleep Init: Sleep mode functions have already been initialized");
    a->sleep_initialised = 1;
    if (low_power_mode > 2)
        fail(a, 30801, "M%d Sleep Init: Illegal low power mode specified");
    if (iop_mode > 1)
        fail(a, 30802, "M%d Sleep Init: Illegal IOP Mode specified");
    const uint16_t words[2] = {low_power_mode, iop_mode};
    check(a, zkmsc_init_cmd_send(a->msc, CMD_SLEEP_INIT, 2, words));
    info(a, 14341, "M%d Sleep Init: Sleep mode functions initialized successfully");
}

int zkbrcu_sleep(ZkBrcuAccess *a)
{
    if (!zkbrcu_access_live(a))
        return ZKMSC_BAD_HANDLE;
    if (a->sleeping)
        return 0;
    zk_int_guard lock;
    const int r = zkmsc_cmd_send(a->msc, CMD_SLEEP, 0);
    // A command the ring refused leaves the unit awake: a later call sends it.
    if (r != ZKMSC_OK)
        return r;
    a->sleeping = 1;
    signal_unit(a);
    return r;
}

int zkbrcu_wake_up(ZkBrcuAccess *a)
{
    if (!zkbrcu_access_live(a))
        return ZKMSC_BAD_HANDLE;
    if (!a->sleeping)
        return 0;
    signal_unit(a);  // the unit is signalled before the command here
    const int r = zkmsc_cmd_send(a->msc, CMD_WAKE_UP, 0);
    // Refused, the unit still sleeps as far as it knows: so does the record.
    if (r != ZKMSC_OK)
        return r;
    a->sleeping = 0;
    zkbrcu_diag_alive_slave_timeout_reset(a);
    return r;
}

void zkbrcu_sim_state_init(ZkBrcuAccess *a, uint16_t state)
{
    if (!zkbrcu_access_live(a))
        return;
    if (!protocol_at_least(a, 1, 4))
        fail(a, 30816,
             "M%d SimState Init: wrong protocol version. Please update application firmware of the Brevant system.");
    if (a->sim_state_initialised == 1)
        return;
    a->sim_state_initialised = 1;
    if (state > 2)
        fail(a, 30817, "M%d SimState Init: illegal initial simulation state specified");
    a->last_sim_state = static_cast<uint8_t>(state);
    check(a, zkmsc_init_cmd_send(a->msc, CMD_SIM_STATE_INIT, 1, &state));
    info(a, 14343, "M%d SimState Init: Simulation State update functions initialized successfully");
}

int zkbrcu_sim_state_update(ZkBrcuAccess *a, uint16_t state)
{
    if (!zkbrcu_access_live(a))
        return ZKMSC_BAD_HANDLE;
    if (state == a->last_sim_state)
        return 0;
    if (state > 2)
        return ZKBRCU_BAD_SIM_STATE;
    const int r = zkmsc_cmd_send(a->msc, static_cast<uint16_t>(CMD_SIM_STOP + state), 0);
    // A state the ring refused is no state the unit has: the record and the
    // supervision stay, so the same call later sends it again.
    if (r != ZKMSC_OK)
        return r;
    // The unit's alive supervision runs only while the simulation runs.
    if (state == 2)
        zkbrcu_diag_alive_slave_timeout_enable(a);
    else
        zkbrcu_diag_alive_slave_timeout_disable(a);
    signal_unit(a);
    a->last_sim_state = static_cast<uint8_t>(state);
    return r;
}

void zkbrcu_power_down_init(ZkBrcuAccess *a)
{
    if (!zkbrcu_access_live(a))
        return;
    if (a->power_down_initialised)
        return;
    a->power_down_initialised = 1;
    if (!protocol_at_least(a, 1, 7))
        fail(a, 30833,
             "M%d POWER DOWN Init: wrong protocol version. Please update application firmware of the Brevant "
             "system.");
    check(a, zkmsc_param_handle_get(a->msc, &a->power_down_param, ZKMSC_KIND_SEQ_ERROR, ZKMSC_DIR_READ, 2, 4, 1));
    const uint32_t base = a->power_down_param->base;
    const uint16_t words[2] = {static_cast<uint16_t>(base), static_cast<uint16_t>(base >> 16)};
    check(a, zkmsc_init_cmd_send(a->msc, CMD_POWER_DOWN_INIT, 2, words));
}

uint32_t zkbrcu_power_down_prepare()
{
    const uint32_t msr = board::msr_read();
    board::msr_write(msr & ~board::MSR_EE);
    return msr & board::MSR_EE;
}

int zkbrcu_power_down(ZkBrcuAccess *a)
{
    if (!zkbrcu_access_live(a))
        return ZKMSC_BAD_HANDLE;
    int r = zkmsc_cmd_send(a->msc, CMD_POWER_DOWN, 0);
    signal_unit(a);
    // A command the ring refused never reaches the unit: nothing to wait for,
    // and no later read may answer it done.
    if (r != ZKMSC_OK || a->power_down_param == nullptr)
        return r;
    board::poll_until(
        ZKBRCU_POWER_DOWN_WAIT,
        [a, &r] {
            uint16_t sets = 0, value = 0;
            r = zkmsc_read(a->msc, a->power_down_param, &sets, &value);
            return (sets >= 1 ? value : 0) == 0xFFFF;
        },
        zkio_poll);
    return r;
}

int zkbrcu_board_reset()
{
    if (ZkBrcuInit == 0)
        return 0;
    for (unsigned i = 0; i < ZKBRCU_UNITS; ++i) {
        ZkBrcuAccess *a = ZkBrcuAccessPtrArray[i];
        if (ZkBrcuInitFlag[i] != 1 || a == nullptr || a->msc == nullptr)
            continue;
        const auto error = static_cast<int16_t>(a->msc->read(a->msc->user, brcu::PENDING_ERROR, 0));
        if (error != 0)
            zkbrcu_slave_error(a, error);
        signal_unit(a);
        a->msc->write(a->msc->user, brcu::REQUEST, 0, brcu::REQ_RESTART);
        a->msc->write(a->msc->user, brcu::RESET_CONTROL, 0, brcu::START_NORMAL);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        a->msc->write(a->msc->user, brcu::RESET_CONTROL, 0, brcu::START_NORMAL | 1u);
    }
    return 0;
}
