#include "kernel/timesync.h"

#include <cstring>
#include <string>
#include <vector>

#include "frame/boot_fixture.h"
#include "frame/heap.h"
#include "frame/timebase.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "kernel/ts.h"
#include "support/board_test.h"
#include "support/board_up.h"

namespace {

// What the drivers' callbacks saw: kind ('s' sync, 'r' soft reset, 'u'
// update) and slot.
struct call {
    char kind;
    int slot;
    bool operator==(const call &o) const { return kind == o.kind && slot == o.slot; }
};
std::vector<call> calls;
using calls_t = std::vector<call>;

int on_sync(int slot)
{
    calls.push_back({'s', slot});
    return 7;  // ignored
}
int on_reset(int slot)
{
    calls.push_back({'r', slot});
    return 0;
}
int on_update(int slot)
{
    calls.push_back({'u', slot});
    return 0;
}

constexpr uint32_t slot_address(unsigned slot) { return 0x06000000u | slot << 21; }

class TimeSyncTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        msg_module_clear();
        board_up({.messages = false, .host_services = false});
        ZkTimeSync_forget();
        calls.clear();
    }
    static void advance(double seconds) { board::time_advance(uint64_t(seconds * double(board::time_rate()))); }
    // Registers modules for `slots` with period 1 s and forgets the calls made.
    static void register_slots(std::initializer_list<unsigned> slots)
    {
        for (unsigned s : slots)
            ZkTimeSync_initModule(slot_address(s), on_sync, on_reset, on_update, 1.0);
        calls.clear();
    }
};

TEST_F(TimeSyncTest, RegistrationResetsThenSynchronisesItsSlotOnce)
{
    EXPECT_EQ(ZkTimeSync_initModule(0x06C00000u, on_sync, on_reset, on_update, 0.5), 0);  // bits 21-24: 6
    EXPECT_EQ(calls, (calls_t{{'r', 6}, {'s', 6}}));
    const ZkSTimeSyncModule &m = g_ZkSTimeSyncModule[6];
    EXPECT_EQ(m.used, 1);
    EXPECT_EQ(m.period, 0.5);
    EXPECT_EQ(m.lastSync, 0.0);

    // bits 21-24 equal to a registered module's: refused silently
    calls.clear();
    EXPECT_EQ(ZkTimeSync_initModule(0x26C00000u, nullptr, nullptr, nullptr, 2.0), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(m.sync, on_sync);
    EXPECT_EQ(m.period, 0.5);
}

TEST_F(TimeSyncTest, RegistryEntryIsCreatedOnce)
{
    register_slots({1, 2});
    const vcm_module_entry *e = vcm_module_find(VCM_ID_TIMESYNC, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(vcm_module_find(VCM_ID_TIMESYNC, e), nullptr);
    EXPECT_EQ(uint32_t(e->version_high), vcm_version_high_word(1, 0, 0, 11));
    EXPECT_EQ(uint32_t(e->status), 1u);
    EXPECT_EQ(std::strncmp(e->name, "Timer Synchronization for IO Modules", 31), 0);
}

TEST_F(TimeSyncTest, NullCallbacksGoToTheDummy)
{
    ZkTimeSync_initModule(slot_address(3), on_sync, nullptr, nullptr, 1.0);
    EXPECT_EQ(g_ZkSTimeSyncModule[3].update, ZkTimeSync_dummyCallback);
    EXPECT_EQ(g_ZkSTimeSyncModule[3].softreset, ZkTimeSync_dummyCallback);
    calls.clear();
    ZkTimeSync_simstateRun();
    ZkTimeSync_simstatePause();  // update goes to the dummy; the module is not due
    ZkTimeSync_simstateStop();
    EXPECT_EQ(calls, (calls_t{{'s', 3}}));
}

TEST_F(TimeSyncTest, BaseStepSynchronisesOnlyTheLowestDueSlot)
{
    register_slots({9, 4, 12});
    ZkTimeSync_baserate();
    EXPECT_TRUE(calls.empty());  // nothing due before a period has passed
    advance(1.5);
    for (int step = 0; step < 5; step++)
        ZkTimeSync_baserate();
    // one module per step, lowest slot first
    EXPECT_EQ(calls, (calls_t{{'s', 4}, {'s', 9}, {'s', 12}}));
    calls.clear();
    advance(0.9);
    ZkTimeSync_baserate();
    EXPECT_TRUE(calls.empty());
}

TEST_F(TimeSyncTest, DueMeansStrictlyMoreThanAPeriod)
{
    ZkTimeSync_initModule(slot_address(0), on_sync, nullptr, nullptr, 0.0);
    calls.clear();
    ZkTimeSync_baserate();  // last + period == now: not due
    EXPECT_TRUE(calls.empty());
    board::time_advance(1);
    ZkTimeSync_baserate();
    EXPECT_EQ(calls, (calls_t{{'s', 0}}));
}

TEST_F(TimeSyncTest, RunForcesOnePassOverEveryModule)
{
    register_slots({7, 2, 15});
    advance(0.2);
    ZkTimeSync_simstateRun();
    EXPECT_EQ(calls, (calls_t{{'s', 2}, {'s', 7}, {'s', 15}}));
    double now = ts_time_read();
    for (unsigned s : {2u, 7u, 15u})
        EXPECT_NEAR(g_ZkSTimeSyncModule[s].lastSync, now, 1e-9);
    calls.clear();
    ZkTimeSync_simstateRun();  // reported again: nothing
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(g_ZkTimeSync.state, ZKTIMESYNC_STATE_RUN);
}

TEST_F(TimeSyncTest, PauseAfterStopMakesEveryModuleDueAtOnce)
{
    register_slots({5, 1});
    advance(2.0);
    ZkTimeSync_simstateRun();
    ZkTimeSync_simstateStop();
    ZkTimeSync_simstateStop();  // repeated: ignored
    EXPECT_EQ(calls, (calls_t{{'s', 1}, {'s', 5}, {'r', 1}, {'r', 5}}));
    calls.clear();
    advance(0.5);  // less than a period since the last synchronisation
    ZkTimeSync_simstatePause();
    EXPECT_EQ(calls, (calls_t{{'u', 1}, {'u', 5}, {'s', 1}}));  // the other follows in the next step
    calls.clear();
    ZkTimeSync_baserate();
    EXPECT_EQ(calls, (calls_t{{'s', 5}}));
}

TEST_F(TimeSyncTest, PauseAfterRunSynchronisesOnlyElapsedModules)
{
    ZkTimeSync_initModule(slot_address(2), on_sync, on_reset, on_update, 1.0);
    ZkTimeSync_initModule(slot_address(3), on_sync, on_reset, on_update, 5.0);
    advance(0.5);
    ZkTimeSync_simstateRun();
    calls.clear();
    advance(2.0);
    ZkTimeSync_simstatePause();
    EXPECT_EQ(calls, (calls_t{{'u', 2}, {'u', 3}, {'s', 2}}));
    calls.clear();
    ZkTimeSync_simstatePause();  // every pass while paused refreshes all
    EXPECT_EQ(calls, (calls_t{{'u', 2}, {'u', 3}}));
    EXPECT_EQ(g_ZkTimeSync.state, ZKTIMESYNC_STATE_PAUSE);
}

TEST_F(TimeSyncTest, TimeOffsetFollowsTheModelTime)
{
    register_slots({0});
    advance(3.0);
    ZkTimeSync_baserate();
    EXPECT_EQ(g_ZkTimeSync.timeOffset, 0.0);  // no current time known
    double model_time = 1.25;
    ZkTimeSync_setCurrentTimePtr(&model_time);
    ZkTimeSync_setCurrentTimePtr(nullptr);  // ignored
    ZkTimeSync_baserate();
    EXPECT_NEAR(g_ZkTimeSync.timeOffset, ts_time_read() - 1.25, 1e-9);
    EXPECT_EQ(g_ZkTimeSync.currentTime, &model_time);
}

// A base-rate step that preempts a background pass in the middle of a
// module's synchronisation must not synchronise the same module again.
bool preempt_once;
int sync_preempted(int slot)
{
    calls.push_back({'s', slot});
    if (preempt_once) {
        preempt_once = false;
        ZkTimeSync_baserate();  // the timer task comes in here
    }
    calls.push_back({'e', slot});
    return 0;
}

TEST_F(TimeSyncTest, PreemptingStepNeverSynchronisesTheModuleBeingSynchronised)
{
    ZkTimeSync_initModule(slot_address(1), sync_preempted, nullptr, nullptr, 1.0);
    ZkTimeSync_initModule(slot_address(8), sync_preempted, nullptr, nullptr, 1.0);
    ZkTimeSync_simstateRun();
    ZkTimeSync_simstateStop();
    advance(2.0);
    calls.clear();
    preempt_once = true;
    ZkTimeSync_simstatePause();  // every module due: slot 1 is claimed by this pass
    EXPECT_EQ(calls, (calls_t{{'s', 1}, {'s', 8}, {'e', 8}, {'e', 1}}));
}

TEST_F(TimeSyncTest, ResetAndSoftResetTouchOnlyUsedSlots)
{
    register_slots({4, 6});
    advance(2.0);
    ZkTimeSync_simstateRun();
    ZkTimeSync_resetLastSyncTime();
    for (unsigned s = 0; s < ZKTIMESYNC_SLOTS; s++)
        EXPECT_EQ(g_ZkSTimeSyncModule[s].lastSync, 0.0);
    calls.clear();
    ZkTimeSync_softresetIOModules();
    ZkTimeSync_updateIOModules();
    EXPECT_EQ(calls, (calls_t{{'r', 4}, {'r', 6}, {'u', 4}, {'u', 6}}));
}

}  // namespace
