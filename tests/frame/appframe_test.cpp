// The application frame: start-up order, the timer task, one background
// pass, the simulation state machine, overruns and assertions.
#include <gtest/gtest.h>

#include <algorithm>

#include "frame/appframe.h"
#include "frame/board_init.h"
#include "frame/heap.h"
#include "frame/intc.h"
#include "frame/stdsvc.h"
#include "frame_neighbours.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "kernel/rud.h"
#include "platform/cpu.h"
#include "platform/intc_model.h"

namespace {

constexpr int F = MSG_SM_FRAME;

// Hooks for every pair of states record what they saw.
std::vector<std::pair<int, int>> hook_calls;
// The lambda captures nothing and so converts to a plain function pointer; it reaches hook_calls
// because that vector sits at namespace scope. The pair goes in as literals.
#define HOOK(a, b) [] { hook_calls.emplace_back(a, b); }
// Covers the nine transitions between different states, with -1 as the source before a first state
// is established. Pairs with equal ends have no hook, so a pass that stays in its state leaves
// hook_calls alone.
void register_state_hooks()
{
    hook_calls.clear();
    hblib_simstate_register_hook(-1, 0, HOOK(-1, 0));
    hblib_simstate_register_hook(-1, 1, HOOK(-1, 1));
    hblib_simstate_register_hook(-1, 2, HOOK(-1, 2));
    hblib_simstate_register_hook(0, 1, HOOK(0, 1));
    hblib_simstate_register_hook(0, 2, HOOK(0, 2));
    hblib_simstate_register_hook(1, 0, HOOK(1, 0));
    hblib_simstate_register_hook(1, 2, HOOK(1, 2));
    hblib_simstate_register_hook(2, 0, HOOK(2, 0));
    hblib_simstate_register_hook(2, 1, HOOK(2, 1));
}
#undef HOOK

// Index of the first occurrence of `name` in the trace at or after `from`.
size_t trace_index(const std::string &name, size_t from = 0)
{
    // A miss yields neighbour_trace.size(), which callers must compare before indexing. from may
    // be at most that size, or the iterator sum leaves the vector.
    auto it = std::find(neighbour_trace.begin() + static_cast<long>(from), neighbour_trace.end(), name);
    return static_cast<size_t>(it - neighbour_trace.begin());
}

// Drives the frame from a test: start brings the image up, run_for lets board time elapse, and
// pass or set_state step the state machine by one background pass, so effects can be checked
// between passes.
class AppFrameTest : public FrameTest {
protected:
    // The image up to the entry into the state simState holds, with the
    // state hooks registered after board initialisation (as modules do).
    void start(int32_t state = 2)
    {
        power_up();
        simState = state;
        ymi_init();
        register_state_hooks();
        ymi_main_startup();
    }
    void pass() { ymi_background_pass(); }
    // Requests a state: the variable changes first, and the background pass that follows notices
    // the difference and carries out the transition with its messages and hook.
    void set_state(int32_t s)
    {
        simState = s;
        pass();
    }
    size_t messages_from_now() const { return msgs().size(); }
    std::vector<int> frame_numbers_since(size_t from) const
    {
        std::vector<int> out;
        for (size_t i = from; i < msgs().size(); i++)
            if (msgs()[i].module == F)
                out.push_back(msgs()[i].number);
        return out;
    }
};

TEST_F(AppFrameTest, StartUpRunsInItsOrderAndEntersRun)
{
    start();

    // Messages of the frame: 720, then (after the model) 721 and 700.
    EXPECT_EQ(msg_numbers(F), (std::vector<int>{720, 721, 700}));
    EXPECT_EQ(msg_find(F, 720)->text, "Initializing ...");
    EXPECT_EQ(msg_find(F, 721)->text, "Initialization completed");
    EXPECT_EQ(msg_find(F, 700)->text, "Simulation state: RUN");

    // What it asked of the other subsystems, in order.
    const std::vector<std::string> order = {
        "zkmcr_init",         "zkflash_init",           "hblib_zud_copy_and_handshake",
        "Aurelia_M3_initialize", "zkqsx_init",          "zkqsx_set_current_time",
        "zkqsx_set_step_size", "_ZkDaq_Init(null,32,1)",
    };
    // The names must appear as a subsequence: other calls may lie between them, but moving at past
    // each hit stops one entry from satisfying two names.
    size_t at = 0;
    for (const std::string &name : order) {
        const size_t i = trace_index(name, at);
        ASSERT_LT(i, neighbour_trace.size()) << name << " missing or out of order";
        at = i + 1;
    }

    // The tool entries and where they hang.
    const uint32_t ids[] = {VCM_ID_YMI7310, VCM_ID_MATLAB, VCM_ID_SIMULINK, VCM_ID_RTW, VCM_ID_STATEFLOW,
                            VCM_ID_STATEFLOW_CODER};
    vcm_module_entry *matlab = vcm_module_find(VCM_ID_MATLAB, nullptr);
    ASSERT_NE(matlab, nullptr);
    for (uint32_t id : ids) {
        vcm_module_entry *e = vcm_module_find(id, nullptr);
        ASSERT_NE(e, nullptr) << std::hex << id;
        EXPECT_EQ(uint32_t(e->kind), uint32_t{VCM_KIND_TOOL});
    }
    EXPECT_EQ(std::string(vcm_module_find(VCM_ID_STATEFLOW_CODER, nullptr)->name), "Stateflow Coder");
    EXPECT_EQ(uint32_t(vcm_module_find(VCM_ID_YMI7310, nullptr)->version_high), vcm_version_high_word(7, 12, 0, 15));
    EXPECT_EQ(vcm_entry_at(matlab->child), vcm_module_find(VCM_ID_SIMULINK, nullptr));

    // The timer task, its published fields, and the first step counting only.
    ASSERT_NE(pYmiTimerTask1TCB, nullptr);
    EXPECT_STREQ(rud_task_task_name_get(pYmiTimerTask1TCB), "Timer Task 1");
    EXPECT_EQ(*pYmi_TIMERA_Prio, 1);
    EXPECT_EQ(*pYmi_TIMERA_OMax, 1);
    // The active policy is 0 while the configured 1 waits in ymi_se_ovc_type_store. It comes back
    // after the first step, so an overrun during that step is counted without stopping the model.
    EXPECT_EQ(*pYmi_TIMERA_OType, 0);
    EXPECT_EQ(ymi_se_ovc_type_store, 1);
    // Compared as addresses: the published pointers must refer to the live counter and the model's
    // own time, not to copies that would need updating.
    EXPECT_EQ(pYmi_TIMERA_TCnt, &pYmiTimerTask1TCB->task_calls);
    EXPECT_EQ(currentTime, &fake_model.modelTime);
    EXPECT_EQ(finalTime, &zkTFinal);
    EXPECT_DOUBLE_EQ(modelStepSize, 0.005);
    EXPECT_TRUE(board::interrupts_enabled());
    int32_t source[3];
    ymi_th_timertask1_trigger_source(source);
    EXPECT_EQ(source[0], 2);
    EXPECT_EQ(source[2], -1);
}

// At a step size of 0.005 s, one second holds 1.0 / 0.005 = 200 base steps; the task counter and
// the model time must agree with that.
TEST_F(AppFrameTest, OneSecondRunsTwoHundredBaseStepsInTheirOrder)
{
    start();
    run_for(1.0);
    EXPECT_EQ(base_steps(), 200u);
    EXPECT_DOUBLE_EQ(*pYmi_TIMERA_TCnt, 200.0);
    EXPECT_DOUBLE_EQ(*currentTime, 1.0);
    // The policy of the task is back after the first step.
    EXPECT_EQ(*pYmi_TIMERA_OType, 1);

    const size_t first = trace_index("zkqsx_script_service_pre_computation");
    const std::vector<std::string> step = {"zkqsx_script_service_pre_computation", "Aurelia_M3_output",
                                           "_ZkDaq_Service(0,0,1,time)", "zkqsx_script_service_post_computation",
                                           "Aurelia_M3_update"};
    ASSERT_LT(first + step.size(), neighbour_trace.size());
    for (size_t i = 0; i < step.size(); i++)
        EXPECT_EQ(neighbour_trace[first + i], step[i]);
}

TEST_F(AppFrameTest, BackgroundPassRunsInItsOrder)
{
    start();
    static std::vector<std::string> *trace_ptr = &neighbour_trace;
    hblib_background_hook([] { trace_ptr->push_back("background hook"); });
    neighbour_trace.clear();
    pass();
    EXPECT_EQ(neighbour_trace,
              (std::vector<std::string>{"zkflash_background_service", "zkflrec_usb_background",
                                        "zk_usb_flrec_msg_background", "background hook",
                                        "_ZkDaq_Background(null)", "ZkCanBoard_updateAll",
                                        "backgroundFunction_21143421"}));
    // The flash exit flag ends the loop right after the flash step.
    neighbour_trace.clear();
    // The flash exit arrives here as an exception, which hands control back to the test; the trace
    // shows that nothing after the flash service ran in this pass.
    ZKFlashGlobalExitFlag = 1;
    EXPECT_THROW(pass(), flash_exit_called);
    EXPECT_EQ(neighbour_trace, (std::vector<std::string>{"zkflash_background_service", "zkflash_exit"}));
}

// RUN expects no message in the first pass because 700 was already sent during start-up; PAUSE and
// STOP send theirs here, and STOP also terminates the model.
TEST_F(AppFrameTest, FirstPassEstablishesTheStartState)
{
    struct row {
        int32_t state;
        std::vector<int> messages;  // frame messages of the first pass
        std::pair<int, int> hook;
        bool terminated;
    };
    const row rows[] = {
        {2, {}, {-1, 2}, false},
        {1, {701}, {-1, 1}, false},
        {0, {702}, {-1, 0}, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.state);
        // Each row gets a fresh board. gtest calls SetUp and TearDown around the whole body as
        // well, so the fixture has to bear two of either in a row.
        SetUp();
        start(r.state);
        // Whatever the state, the host-reset and power-down interrupts are served.
        EXPECT_TRUE(board::interrupts_enabled());
        const size_t from = messages_from_now();
        pass();
        EXPECT_EQ(frame_numbers_since(from), r.messages);
        EXPECT_EQ(hook_calls, (std::vector<std::pair<int, int>>{r.hook}));
        EXPECT_EQ(neighbour_count("Aurelia_M3_terminate"), r.terminated ? 1u : 0u);
        EXPECT_EQ(lastSimState, r.state);
        TearDown();
    }
}

// No background pass runs here: the interrupt must get through on what start-up alone has enabled,
// even though the model is paused.
TEST_F(AppFrameTest, PowerDownReachesTheBoardWhenStartedInPause)
{
    start(1);
    ZkFlRecInitDone = 1;  // a flight recorder with nothing in progress
    board::intc_raise(ZK7310_LINE_POWER_DOWN);
    EXPECT_THROW(board::cpu_interrupt_point(), flash_exit_called);
}

TEST_F(AppFrameTest, InvalidSimStateIsRestored)
{
    start();
    // Settles the transition from -1 to 2 first, which gives the frame a valid last state to
    // restore and lets the cleared hook list prove that the invalid value causes no transition.
    pass();
    hook_calls.clear();
    const size_t from = messages_from_now();
    set_state(5);
    const frame_msg *m = msg_find(F, 602);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->cls, MSG_MC_WARNING);
    EXPECT_EQ(m->text, "Invalid simState value 5 was set. simState has been restored to 2");
    EXPECT_EQ(simState, 2);
    EXPECT_EQ(frame_numbers_since(from), (std::vector<int>{602}));
    EXPECT_TRUE(hook_calls.empty());
    const unsigned long steps = base_steps();
    run_for(0.05);
    EXPECT_GT(base_steps(), steps) << "the model keeps running";
}

TEST_F(AppFrameTest, PauseAndResumeKeepTheModelTime)
{
    start();
    run_for(0.1);
    hook_calls.clear();
    size_t from = messages_from_now();
    set_state(1);
    EXPECT_EQ(frame_numbers_since(from), (std::vector<int>{701}));
    EXPECT_EQ(hook_calls, (std::vector<std::pair<int, int>>{{2, 1}}));
    const unsigned long paused_at = base_steps();
    run_for(0.1);
    EXPECT_EQ(base_steps(), paused_at) << "no base step while paused";

    hook_calls.clear();
    from = messages_from_now();
    set_state(2);
    EXPECT_EQ(frame_numbers_since(from), (std::vector<int>{723, 700}));
    EXPECT_EQ(hook_calls, (std::vector<std::pair<int, int>>{{1, 2}}));
    EXPECT_EQ(neighbour_count("Aurelia_M3_initialize"), 1u) << "a resume does not re-initialise";
    run_for(0.05);
    EXPECT_GT(base_steps(), paused_at) << "the model time continues";
}

// Leaving STOP for RUN is a restart, unlike a resume from PAUSE: the model is initialised a second
// time, and step count, task counter and time base begin again at 0.
TEST_F(AppFrameTest, StopThenRunRestartsModelAndTimeBase)
{
    start();
    run_for(0.2);
    hook_calls.clear();
    size_t from = messages_from_now();
    set_state(0);
    EXPECT_EQ(frame_numbers_since(from), (std::vector<int>{702}));
    EXPECT_EQ(hook_calls, (std::vector<std::pair<int, int>>{{2, 0}}));
    EXPECT_EQ(neighbour_count("Aurelia_M3_terminate"), 1u);
    EXPECT_TRUE(board::interrupts_enabled());
    const uint64_t before_restart = board::tb_read();

    hook_calls.clear();
    from = messages_from_now();
    set_state(2);
    EXPECT_EQ(frame_numbers_since(from), (std::vector<int>{723, 700}));
    EXPECT_EQ(hook_calls, (std::vector<std::pair<int, int>>{{0, 2}}));
    EXPECT_EQ(neighbour_count("Aurelia_M3_initialize"), 2u);
    EXPECT_EQ(base_steps(), 0u);
    EXPECT_LT(board::tb_read(), before_restart) << "the time base restarts at 0";
    EXPECT_DOUBLE_EQ(*pYmi_TIMERA_TCnt, 0.0);
    run_for(0.1);
    // 0.1 s at 0.005 s per step gives 20, counted from 0 and not from the 40 steps made before the
    // stop.
    EXPECT_EQ(base_steps(), 20u);
}

TEST_F(AppFrameTest, FinalTimeStopsInThePassAfterItIsExceeded)
{
    zkTFinal = 0.1;
    start();
    // Enough time for 100 steps, so the stop must come from the limit; the 21st step brings the
    // time to 0.105, and the next pass sees it above 0.1.
    run_for(0.5);
    const frame_msg *m = msg_find(F, 703);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->text, "Simulation Stop time reached");
    EXPECT_EQ(m->dialog, MSG_DLG_OKAY);
    // 20 steps reach exactly 0.1, which is not above it; the 21st passes it.
    EXPECT_EQ(base_steps(), 21u);
    EXPECT_EQ(lastSimState, 0);
    EXPECT_TRUE(msg_seen(F, 702));
}

TEST_F(AppFrameTest, ModelStopRequestStops)
{
    start();
    run_for(0.02);
    // Two passes follow: the request is turned into a STOP, and the state change is complete by
    // the end of the second at the latest.
    fake_model.stopRequested = 1;
    pass();
    pass();
    const frame_msg *m = msg_find(F, 704);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->text, "Model has requested to stop simulation");
    EXPECT_EQ(lastSimState, 0);
}

// An error text ends the application in two passes: the first reports 501, requests STOP and turns
// interrupts off, the second exits with status 1.
TEST_F(AppFrameTest, ModelErrorTextStopsAndEndsTheApplication)
{
    start();
    run_for(0.02);
    fake_model.errorStatus = "block 7 failed";
    pass();
    EXPECT_EQ(msg_find(F, 501)->text, "SimStruct error: block 7 failed");
    EXPECT_EQ(simState, 0);
    EXPECT_FALSE(board::interrupts_enabled()) << "no further step before STOP";
    EXPECT_BOARD_EXIT(pass(), 1);
}

// Mode 1 warns and runs on, mode 2 reports an error and stops, and 7, which is neither, produces
// no message. The modes are switched within one run, so the last part happens in STOP.
TEST_F(AppFrameTest, AssertionModes)
{
    start();
    ymiAssertionMode = 1;
    // Two steps of 0.005 s, which gives the 0.010000 that the message prints.
    run_for(0.01);
    ymi_assertion_handler("x > 0", "Aurelia_M3/Gain", 12);
    const frame_msg *m = msg_find(F, 650);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->cls, MSG_MC_WARNING);
    EXPECT_EQ(m->text, "Assertion detected: \"x > 0\" in Aurelia_M3/Gain on line 12 at time 0.010000");
    pass();
    EXPECT_EQ(lastSimState, 2) << "a warning does not stop";

    ymiAssertionMode = 2;
    ymi_assertion_handler("x > 0", "Aurelia_M3/Gain", 12);
    // msg_find would return the earlier warning with the same number, so the newest message is
    // taken.
    EXPECT_EQ(msgs().back().cls, MSG_MC_ERROR);
    pass();
    pass();
    EXPECT_EQ(lastSimState, 0) << "mode 2 stops; 650 keeps the application alive";

    ymiAssertionMode = 7;
    const size_t from = messages_from_now();
    ymi_assertion_handler("x > 0", "Aurelia_M3/Gain", 12);
    EXPECT_EQ(messages_from_now(), from);
}

TEST_F(AppFrameTest, AssertionModeIsAnnouncedAtStartUp)
{
    ymiAssertionMode = 2;
    start();
    EXPECT_EQ(msg_numbers(F), (std::vector<int>{720, 721, 652, 700}));
    EXPECT_EQ(msg_find(F, 652)->text, "YMI assertion mode: STOP");
}

// The output step spends 6 ms with interrupts on: the next decrementer
// interrupt finds the task still running.
void overrun_in_output() { board::cpu_spend(board::time_rate() * 6 / 1000); }

// The step lasts 6 ms against a period of 5 ms, but during the first step the policy is 0, so the
// overrun raises the counter and the model runs on.
TEST_F(AppFrameTest, OverrunInTheFirstStepIsOnlyCounted)
{
    start();
    fake_model.on_output = [] {
        if (fake_model.ticks == 0)
            overrun_in_output();
    };
    run_for(0.1);
    EXPECT_EQ(*pYmi_TIMERA_OCnt, 1);
    EXPECT_FALSE(msg_seen(F, 12));
    EXPECT_EQ(lastSimState, 2);
    EXPECT_EQ(*pYmi_TIMERA_OType, 1);
}

// Once the configured policy is back, an overrun sends 12 and 502 and stops the model, yet the
// application stays up so that the host can start it again.
TEST_F(AppFrameTest, LaterOverrunStopsButTheApplicationLives)
{
    start();
    // ticks counts finished steps, so a value of 5 means the sixth step is running, the number
    // that message 502 names.
    fake_model.on_output = [] {
        if (fake_model.ticks == 5)
            overrun_in_output();
    };
    run_for(0.1);
    const frame_msg *m12 = msg_find(F, 12);
    const frame_msg *m502 = msg_find(F, 502);
    ASSERT_NE(m12, nullptr);
    ASSERT_NE(m502, nullptr);
    EXPECT_EQ(m12->text, "Task Overrun: Program cannot be executed in real-time.");
    EXPECT_EQ(m502->text, "Task Overrun: Occurred in task \"Timer Task 1\", execution step 6.");
    EXPECT_EQ(lastSimState, 0);
    EXPECT_TRUE(msg_seen(F, 702));
    EXPECT_NO_THROW(run_for(0.05)) << "502 keeps the application alive in STOP";

    // The host restarts it: the last error is cleared, the model runs again.
    fake_model.on_output = nullptr;
    set_state(2);
    run_for(0.05);
    EXPECT_EQ(lastSimState, 2);
    EXPECT_EQ(rud_overrun_flag, 0);
    EXPECT_GT(base_steps(), 0u);
}

TEST_F(AppFrameTest, FailedRestartFallsBackToStopAndEnds)
{
    start();
    run_for(0.02);
    set_state(0);
    hook_calls.clear();
    fake_model.on_initialize = [] { msg_error_set(MSG_SM_FRAME, 77, "init failed"); };
    set_state(2);
    EXPECT_EQ(simState, 0);
    EXPECT_EQ(lastSimState, 0);
    EXPECT_TRUE(hook_calls.empty()) << "a failed restart runs no hook";
    EXPECT_FALSE(msg_seen(F, 723));
    // One call comes from the stop above, the second from the failed restart.
    EXPECT_EQ(neighbour_count("Aurelia_M3_terminate"), 2u) << "the half-initialised model is terminated";
    // The error stays in force through the fall back to STOP, so the next pass ends the
    // application.
    EXPECT_BOARD_EXIT(pass(), 1);
}

TEST_F(AppFrameTest, StartUpErrorsEndTheApplication)
{
    // An error before the task exists (here: the model's error text at
    // initialisation) ends the image with status 1.
    power_up();
    fake_model.error_on_initialize = nullptr;
    fake_model.errorStatus = "stale";
    EXPECT_BOARD_EXIT(ymi_main_startup(), 1);
    EXPECT_EQ(msg_find(F, 501)->text, "SimStruct error: stale");
}

TEST_F(AppFrameTest, KernelThatDoesNotComeUpIsFatal)
{
    power_up();
    ymi_init();
    // Armed after ymi_init, so board initialisation has its memory already and the failing
    // allocation falls into the start-up of the kernel.
    heap_fail_nth_alloc(1, true);
    EXPECT_BOARD_EXIT(ymi_main_startup(), 1);
    // Disarms the failure, which would otherwise hit allocations of later code.
    heap_fail_nth_alloc(0);
    const frame_msg *m = msg_find(F, 2003);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->cls, MSG_MC_ERROR);
    EXPECT_FALSE(msg_seen(F, 2000)) << "the kernel failure is said, not a task failure";
}

}  // namespace
