// Time synchronisation of I/O modules that keep clocks of their own.
//
// Module drivers register a synchronisation, a soft-reset and an update
// callback for their slot. The timer task's base-rate service calls
// ZkTimeSync_baserate first in every step, which synchronises at most one due
// module (the lowest-numbered); the frame reports RUN and STOP when they are
// entered and PAUSE in every background pass while paused.
//
// The due slot is chosen and claimed (its last synchronisation set) inside
// the interrupt lock, and its callback runs after the lock is left, so a pass
// of the background loop and one of the timer task never synchronise the same
// module at once.
#pragma once

#include <cstdint>

// A callback gets the slot number; its result is ignored.
using ZkTimeSync_fcn = int (*)(int slot);

enum : unsigned { ZKTIMESYNC_SLOTS = 16 };

// g_ZkTimeSync.state
enum : int32_t {
    ZKTIMESYNC_STATE_NONE = 0,  // no state reported yet
    ZKTIMESYNC_STATE_STOP = 1,
    ZKTIMESYNC_STATE_PAUSE = 3,
    ZKTIMESYNC_STATE_RUN = 4,
};

struct ZkSTimeSyncModule {
    ZkTimeSync_fcn sync;
    ZkTimeSync_fcn softreset;
    ZkTimeSync_fcn update;
    double period;    // seconds between two synchronisations
    double lastSync;  // time-base seconds of the last synchronisation, 0.0 after a reset
    int32_t used;
};

struct ZkSTimeSync {
    int32_t state;
    double *currentTime;  // the model's current time, null until set
    double timeOffset;    // time-base seconds minus model seconds
};

extern "C" {
extern ZkSTimeSyncModule g_ZkSTimeSyncModule[ZKTIMESYNC_SLOTS];
extern ZkSTimeSync g_ZkTimeSync;
extern int32_t g_ZkTimeSyncRegistered;
}

// Slot = (address >> 21) AND 0xF. Registers once per slot (a second
// registration is ignored); null callbacks become the dummy. Returns 0.
int ZkTimeSync_initModule(uint32_t address, ZkTimeSync_fcn sync, ZkTimeSync_fcn softreset, ZkTimeSync_fcn update,
                          double period);
void ZkTimeSync_setCurrentTimePtr(double *current_time);
void ZkTimeSync_baserate();
void ZkTimeSync_simstateRun();
void ZkTimeSync_simstatePause();
void ZkTimeSync_simstateStop();
void ZkTimeSync_syncModules(int force);
void ZkTimeSync_resetLastSyncTime();
void ZkTimeSync_softresetIOModules();
void ZkTimeSync_updateIOModules();
int ZkTimeSync_dummyCallback(int slot);

// Forget every registration: a fresh board (memory_clear runs it).
void ZkTimeSync_forget();
