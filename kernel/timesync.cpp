#include "kernel/timesync.h"

#include "frame/intlock.h"
#include "host/vcm.h"
#include "kernel/ts.h"
#include "platform/memory.h"

extern "C" {
ZkSTimeSyncModule g_ZkSTimeSyncModule[ZKTIMESYNC_SLOTS];
ZkSTimeSync g_ZkTimeSync;
int32_t g_ZkTimeSyncRegistered;
}

namespace {

// One pass at time `now`. The due slots are chosen and claimed (last
// synchronisation = now) in one locked section, the callbacks run after it:
// a pass that preempts this one finds the claimed module not due, and the
// lock is never held across a driver's synchronisation.
void sync_pass(bool force, double now)
{
    uint32_t due = 0;
    {
        zk_int_guard lock;
        for (unsigned slot = 0; slot < ZKTIMESYNC_SLOTS; slot++) {
            ZkSTimeSyncModule &m = g_ZkSTimeSyncModule[slot];
            if (!m.used || !(force || m.lastSync + m.period < now))
                continue;
            m.lastSync = now;
            due |= 1u << slot;
            if (!force)
                break;  // at most one module per base step: the lowest due slot
        }
    }
    for (unsigned slot = 0; slot < ZKTIMESYNC_SLOTS; slot++)
        if (due & (1u << slot))
            g_ZkSTimeSyncModule[slot].sync(int(slot));
}

void take_offset(double now)
{
    g_ZkTimeSync.timeOffset = g_ZkTimeSync.currentTime ? now - *g_ZkTimeSync.currentTime : 0.0;
}

void register_module()
{
    vcm_module_entry *entry =
        vcm_module_register(VCM_ID_TIMESYNC, vcm_module_find(VCM_ID_HBLIB7310, nullptr),
                            "Timer Synchronization for IO Modules", 1, 0, 0, VCM_SPB_BETA, 0, 0, 0, VCM_KIND_MODULE);
    vcm_module_status_set(entry, VCM_STATUS_RUNNING);
}

}  // namespace

int ZkTimeSync_dummyCallback(int) { return 0; }

int ZkTimeSync_initModule(uint32_t address, ZkTimeSync_fcn sync, ZkTimeSync_fcn softreset, ZkTimeSync_fcn update,
                          double period)
{
    if (!g_ZkTimeSyncRegistered) {
        g_ZkTimeSyncRegistered = 1;
        register_module();
    }
    unsigned slot = (address >> 21) & 0xFu;
    ZkSTimeSyncModule &m = g_ZkSTimeSyncModule[slot];
    if (m.used)
        return 0;
    m.period = period;
    m.sync = sync ? sync : ZkTimeSync_dummyCallback;
    m.softreset = softreset ? softreset : ZkTimeSync_dummyCallback;
    m.update = update ? update : ZkTimeSync_dummyCallback;
    m.lastSync = 0.0;
    m.used = 1;  // last: a pass never sees a half-filled slot
    m.softreset(int(slot));
    m.sync(int(slot));
    return 0;
}

void ZkTimeSync_setCurrentTimePtr(double *current_time)
{
    if (current_time)
        g_ZkTimeSync.currentTime = current_time;
}

void ZkTimeSync_syncModules(int force) { sync_pass(force != 0, ts_time_read()); }

void ZkTimeSync_baserate()
{
    double now = ts_time_read();  // one time read per step, shared by the offset and the pass
    take_offset(now);
    sync_pass(false, now);
}

void ZkTimeSync_simstateRun()
{
    if (g_ZkTimeSync.state == ZKTIMESYNC_STATE_RUN)
        return;
    g_ZkTimeSync.state = ZKTIMESYNC_STATE_RUN;
    double now = ts_time_read();
    sync_pass(true, now);
    take_offset(now);
}

void ZkTimeSync_simstatePause()
{
    if (g_ZkTimeSync.state == ZKTIMESYNC_STATE_STOP)
        ZkTimeSync_resetLastSyncTime();
    g_ZkTimeSync.state = ZKTIMESYNC_STATE_PAUSE;
    ZkTimeSync_updateIOModules();
    ZkTimeSync_syncModules(0);
}

void ZkTimeSync_simstateStop()
{
    if (g_ZkTimeSync.state == ZKTIMESYNC_STATE_STOP)
        return;
    ZkTimeSync_softresetIOModules();
    g_ZkTimeSync.state = ZKTIMESYNC_STATE_STOP;
}

void ZkTimeSync_resetLastSyncTime()
{
    zk_int_guard lock;
    for (ZkSTimeSyncModule &m : g_ZkSTimeSyncModule)
        if (m.used)
            m.lastSync = 0.0;
}

void ZkTimeSync_softresetIOModules()
{
    for (unsigned slot = 0; slot < ZKTIMESYNC_SLOTS; slot++)
        if (g_ZkSTimeSyncModule[slot].used)
            g_ZkSTimeSyncModule[slot].softreset(int(slot));
}

void ZkTimeSync_updateIOModules()
{
    for (unsigned slot = 0; slot < ZKTIMESYNC_SLOTS; slot++)
        if (g_ZkSTimeSyncModule[slot].used)
            g_ZkSTimeSyncModule[slot].update(int(slot));
}

void ZkTimeSync_forget()
{
    for (ZkSTimeSyncModule &m : g_ZkSTimeSyncModule)
        m = ZkSTimeSyncModule{};
    g_ZkTimeSync = ZkSTimeSync{};
    g_ZkTimeSyncRegistered = 0;
}

namespace {
[[maybe_unused]] const bool forget_registered = [] {
    board::memory_clear_hook(ZkTimeSync_forget);
    return true;
}();
}  // namespace
