// The foreground service: service calls, commands, the take-over, the due
// times, and the trigger evaluation with the records it leaves in the ring.
#include <cstring>

#include "daq/daq_list.h"
#include "daq_fixture.h"

using hostlink::daq_handle;

namespace {

constexpr uint32_t MARK_RETRIGGERS = 0x06003006u, SINGLE_SHOT = 0x06003013u,
                   REARM = 0x06003017u, START_ON_ACTIVATION = 0x06003002u, STOP_DELAY = 0x12003103u,
                   START_DUE = 0x12003105u, STOP_DUE = 0x12003106u;

class DaqForeground : public DaqListTest {
protected:
    void SetUp() override
    {
        DaqListTest::SetUp();
        start_flag = reinterpret_cast<uint32_t *>(values + 128);
        stop_flag = reinterpret_cast<uint32_t *>(values + 132);
        *start_flag = 0;
        *stop_flag = 0;
    }
    // "flag > 0" on a uint32 variable, as the host's words.
    static std::vector<uint32_t> above_zero(const uint32_t *flag)
    {
        return {0x205, board::addr(flag), 0, 0, 0, 0, 0x305, 0, 0x416};
    }
    // A list on service `service` with the given settings, applied, activated.
    daq_handle list(std::initializer_list<std::pair<uint32_t, uint32_t>> words = {},
                    std::initializer_list<std::pair<uint32_t, double>> times = {}, bool triggers = true,
                    uint32_t service = 0)
    {
        daq_handle l = new_list(server);
        EXPECT_EQ(client->set64(l, PERIOD, 0.001), 0);
        EXPECT_EQ(client->set32(l, SERVICE, service), 0);
        for (auto [id, v] : words)
            EXPECT_EQ(client->set32(l, id, v), 0) << std::hex << id;
        for (auto [id, v] : times)
            EXPECT_EQ(client->set64(l, id, v), 0) << std::hex << id;
        if (triggers) {
            EXPECT_EQ(client->set_equation(l, START_EQN, 0, 0x105, above_zero(start_flag)), 0);
            EXPECT_EQ(client->set_equation(l, STOP_EQN, 0, 0x105, above_zero(stop_flag)), 0);
        }
        EXPECT_EQ(client->add_variables(l, vars({4})), 0);
        EXPECT_EQ(client->apply(l).result, 0);
        return l;
    }
    int step(uint32_t service = 0)
    {
        stamp.mit += 1000;
        return _ZkDaq_Service(0, 0, int(service), &stamp);
    }
    // Record types of the list's current ring, in order.
    static std::vector<int> records(ZkDaq_list *t)
    {
        std::vector<int> v;
        ZkDaq_list_buffer *b = t->state->current.admin;
        for (uint64_t s = 0; b && s < b->write_seq; s++)
            v.push_back(ZkDaq_Slot(t->state->current.slots, s, b->slot_count, ZkDaq_Stride(b->element_size))[16]);
        return v;
    }
    uint32_t *start_flag = nullptr;
    uint32_t *stop_flag = nullptr;
    ts_timestamp stamp{1, 0};
};

TEST_F(DaqForeground, ServiceIndexAndTimeStamps)
{
    ts_timestamp t{7, 9};
    EXPECT_EQ(_ZkDaq_Service(0, 0, 64, &t), ZKDAQ_ERR_RANGE);
    EXPECT_EQ(_ZkDaq_Service(0, 0, 63, &t), 0);
    EXPECT_EQ(_ZkDaq_Service(0, 0, 63, nullptr), 0);
    ZkDaq_foreground_table *fg = g_DaqManagerBG.first_application->foreground;
    EXPECT_EQ(fg->task_time.mat, 7u);  // a service without a group still keeps the time
    ts_timestamp other{8, 1};
    EXPECT_EQ(_ZkDaq_Service(0, 0, 0, &other), 0);
    EXPECT_EQ(fg->task_time.mat, 7u);  // service 0 never does
}

TEST_F(DaqForeground, FirstStepTakesOverThenCommandsAreAcknowledgedOnce)
{
    daq_handle l = list({{DIVIDER, 3}}, {}, false);
    ZkDaq_list *t = list_of(l);
    ZkDaq_list_state *s = t->state;
    EXPECT_EQ(s->current.admin, nullptr);
    EXPECT_EQ(step(), 0);
    EXPECT_NE(s->current.admin, nullptr);
    EXPECT_EQ(s->config_version, 1u);
    EXPECT_EQ(client->activate(l), 0);
    std::vector<uint32_t> counters;
    for (int i = 0; i < 4; i++) {
        step();
        counters.push_back(s->divider_counter);
    }
    EXPECT_EQ(s->ack_seq, 1u);
    EXPECT_EQ(s->state, ZKDAQ_LIST_ARMED);
    EXPECT_EQ(counters, (std::vector<uint32_t>{1, 2, 0, 1}));
    // Samples on divider counter 0 only: the activation step and the fourth.
    EXPECT_EQ(records(t), (std::vector<int>{10, 1, 1}));
    EXPECT_EQ(client->deactivate(l), 0);
    step();
    step();
    EXPECT_EQ(records(t), (std::vector<int>{10, 1, 1, 11}));
    EXPECT_EQ(s->state, ZKDAQ_LIST_INACTIVE);
}

TEST_F(DaqForeground, StartAndStopInOneCall)
{
    daq_handle l = list();
    ZkDaq_list *t = list_of(l);
    EXPECT_EQ(client->activate(l), 0);
    step();
    *start_flag = 1;
    *stop_flag = 1;
    step();
    ZkDaq_list_buffer *b = t->state->current.admin;
    EXPECT_EQ(records(t), (std::vector<int>{10, 1, 4, 1, 8, 12}));
    EXPECT_EQ(b->window_start[0], 2u);
    EXPECT_EQ(b->window_stop[0], 5u);
    EXPECT_EQ(b->window_index, 1);
    EXPECT_EQ(t->state->state, ZKDAQ_LIST_STOPPED);
    EXPECT_EQ(t->state->state_events, ZKDAQ_EV_STARTED | ZKDAQ_EV_STOPPED);
}

TEST_F(DaqForeground, ReArmCountTwoEndsAfterTheThirdRecording)
{
    daq_handle l = list({{REARM, 2}});
    ZkDaq_list *t = list_of(l);
    EXPECT_EQ(client->activate(l), 0);
    step();
    for (int r = 0; r < 3; r++) {
        *start_flag = 1;
        *stop_flag = 0;
        step();
        *start_flag = 0;
        *stop_flag = 1;
        step();
        // The background releases the window.
        ZkDaq_list_buffer *b = t->state->current.admin;
        for (int k = 0; k < 2; k++)
            b->window_start[k] = b->window_stop[k] = ZKDAQ_NONE64;
    }
    EXPECT_EQ(t->state->recordings, 3u);
    EXPECT_EQ(t->state->state, ZKDAQ_LIST_INACTIVE);
    EXPECT_EQ(records(t).back(), 11);
}

TEST_F(DaqForeground, ImmediateStartAndDurationInCalls)
{
    daq_handle l = list({{START_ON_ACTIVATION, 1}, {COUNT_MODE, 1}}, {{DURATION, 2.0}}, false);
    ZkDaq_list *t = list_of(l);
    EXPECT_EQ(client->activate(l), 0);
    step();  // take-over, activation: recording, duration counts this call
    EXPECT_EQ(t->state->state, ZKDAQ_LIST_RECORDING);
    step();  // the duration's second call: it ends here
    EXPECT_EQ(records(t), (std::vector<int>{10, 1, 1, 12}));
    EXPECT_EQ(t->state->current.admin->window_start[0], 1u);
    EXPECT_EQ(t->state->current.admin->window_stop[0], 3u);
}

TEST_F(DaqForeground, PreTriggerBySamplesReachesBackButNotBeforeActivation)
{
    daq_handle l = list({{COUNT_MODE, 1}}, {{START_DELAY, -3.0}});
    ZkDaq_list *t = list_of(l);
    EXPECT_EQ(client->activate(l), 0);
    step();  // activation: 10, sample
    step();  // sample
    *start_flag = 1;
    step();  // 4 and the trigger's sample: the window reaches back 3 samples, to the activation
    ZkDaq_list_buffer *b = t->state->current.admin;
    EXPECT_EQ(b->activation_seq, 1u);
    EXPECT_EQ(b->window_start[0], 1u);
    *start_flag = 0;
    for (int i = 0; i < 4; i++)
        step();
    *stop_flag = 1;
    b->window_start[1] = ZKDAQ_NONE64;
    step();
    EXPECT_EQ(records(t).back(), 12);
}

// Command 2 right after apply, before the foreground took the configuration
// over: the host sees PRETRIGGER at once, the list fills, then is ARMED.
TEST_F(DaqForeground, PreTriggerStateFlowFromAnActivationRightAfterApply)
{
    daq_handle l = list({{COUNT_MODE, 1}, {RECORD_PRETRIGGER, 1}}, {{START_DELAY, -3.0}});
    ZkDaq_list *t = list_of(l);
    EXPECT_EQ(client->activate(l), 0);
    EXPECT_EQ(ZkDaq_getListStatusWordNew(t), 0x00800000u);
    std::vector<uint32_t> states;
    for (int i = 0; i < 5; i++) {
        step();
        states.push_back(uint32_t(t->state->state));
    }
    const uint32_t P = ZKDAQ_LIST_PRETRIGGER, A = ZKDAQ_LIST_ARMED;
    EXPECT_EQ(states, (std::vector<uint32_t>{P, P, P, A, A}));
}

TEST_F(DaqForeground, PreTriggerByTimeUsesTheStartPointReference)
{
    daq_handle l = list({}, {{START_DELAY, -0.5}, {PERIOD, 0.0}});
    ZkDaq_list *t = list_of(l);
    EXPECT_EQ(client->activate(l), 0);
    // Steps 0.2 s apart: half a second reaches back over two of them.
    ts_timestamp fifth;
    ts_timestamp_calculate(&fifth, 0.2);
    auto later = [&] {
        ts_timestamp_add(&stamp, &fifth, &stamp);
        step();
    };
    for (int i = 0; i < 5; i++)
        later();
    *start_flag = 1;
    ZkDaq_list_buffer *b = t->state->current.admin;
    // Half a second before the last record: the trigger's own call moves it
    // on only with its records.
    const uint64_t reference = b->start_point_ref;
    EXPECT_EQ(reference, 3u) << "the reference moves on with the records";
    later();
    // The window begins at the start point reference, and the background
    // looks from there for the first record of the half second before the
    // trigger.
    EXPECT_EQ(b->window_start[0], reference);
    ts_timestamp from = stamp;
    ts_sub_time_from_timestamp(&from, 0.5);
    EXPECT_EQ(b->window_start_time[0].mat, from.mat);
    EXPECT_EQ(b->window_start_time[0].mit, from.mit);
}

// A start while recording, with retriggers marked: a type 4 record, the
// duration and the stop due time count again from it, the recording count
// stays.
TEST_F(DaqForeground, ARetriggerWhileRecordingReArmsTheDurationAndTheStopDueTime)
{
    const struct {
        uint32_t id;
        std::vector<int> records;
    } cases[] = {
        // Without the re-arm either would have ended the recording in the
        // retrigger's call.
        {DURATION, {10, 1, 4, 1, 1, 4, 1, 1, 1, 12, 1}},
        {STOP_DUE, {10, 1, 4, 1, 1, 4, 1, 1, 1, 1, 9, 12}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id == DURATION ? "duration" : "stop due time");
        daq_handle l = list({{MARK_RETRIGGERS, 1}, {COUNT_MODE, 1}}, {{c.id, 3.0}});
        ZkDaq_list *t = list_of(l);
        EXPECT_EQ(client->activate(l), 0);
        step();
        for (uint32_t flag : {1, 0, 1, 0, 0, 0}) {
            *start_flag = flag;
            step();
        }
        EXPECT_EQ(records(t), c.records);
        EXPECT_EQ(t->state->recordings, 1u);
        EXPECT_EQ(t->state->state, ZKDAQ_LIST_STOPPED);
        EXPECT_EQ(client->delete_object(l), 0);
        *start_flag = 0;
    }
}

// Without equations: the start due time counts from the activation, the stop
// due time from the start.
TEST_F(DaqForeground, StartAndStopDueTimes)
{
    daq_handle l = list({{COUNT_MODE, 1}}, {{START_DUE, 2.0}, {STOP_DUE, 3.0}}, false);
    ZkDaq_list *t = list_of(l);
    EXPECT_EQ(client->activate(l), 0);
    for (int i = 0; i < 6; i++)
        step();
    EXPECT_EQ(records(t), (std::vector<int>{10, 1, 1, 5, 1, 1, 1, 1, 9, 12}));
    EXPECT_EQ(t->state->state_events, ZKDAQ_EV_STARTED | ZKDAQ_EV_STOPPED);
}

// A positive start delay opens the window after the trigger; a stop delay
// ends the recording after the stop trigger.
TEST_F(DaqForeground, StartDelayAndStopDelay)
{
    daq_handle l = list({{COUNT_MODE, 1}}, {{START_DELAY, 2.0}, {STOP_DELAY, 2.0}});
    ZkDaq_list *t = list_of(l);
    EXPECT_EQ(client->activate(l), 0);
    step();
    *start_flag = 1;
    step();  // 4 at write_seq 2
    *start_flag = 0;
    step();
    ZkDaq_list_buffer *b = t->state->current.admin;
    EXPECT_EQ(b->window_start[0], ZKDAQ_NONE64) << "not before the delay";
    step();
    EXPECT_EQ(b->window_start[0], 5u);  // the sample of the delay's second call
    *stop_flag = 1;
    step();  // 8
    *stop_flag = 0;
    EXPECT_EQ(t->state->state, ZKDAQ_LIST_RECORDING);
    step();
    step();
    EXPECT_EQ(records(t), (std::vector<int>{10, 1, 4, 1, 1, 1, 1, 8, 1, 1, 12}));
    EXPECT_EQ(t->state->state, ZKDAQ_LIST_STOPPED);
}

TEST_F(DaqForeground, ASingleShotEndsWithItsFirstRecording)
{
    daq_handle l = list({{SINGLE_SHOT, 1}});
    ZkDaq_list *t = list_of(l);
    EXPECT_EQ(client->activate(l), 0);
    step();
    *start_flag = 1;
    step();
    *start_flag = 0;
    *stop_flag = 1;
    step();
    EXPECT_EQ(t->state->state, ZKDAQ_LIST_INACTIVE);
    *start_flag = 1;
    *stop_flag = 0;
    step();
    EXPECT_EQ(records(t), (std::vector<int>{10, 1, 4, 1, 1, 8, 12, 11}));
    EXPECT_EQ(t->state->recordings, 1u);
}

// Deactivated while recording: the window closes at the type 11 record and
// no type 12 is written.
TEST_F(DaqForeground, DeactivationWhileRecordingClosesTheWindowAtItsRecord)
{
    daq_handle l = list();
    ZkDaq_list *t = list_of(l);
    EXPECT_EQ(client->activate(l), 0);
    step();
    *start_flag = 1;
    step();
    EXPECT_EQ(client->deactivate(l), 0);
    step();
    const std::vector<int> r = records(t);
    EXPECT_EQ(r, (std::vector<int>{10, 1, 4, 1, 11}));
    ZkDaq_list_buffer *b = t->state->current.admin;
    EXPECT_EQ(b->window_stop[0], uint64_t(r.size() - 1)) << "the stop mark is the type 11 record";
    EXPECT_EQ(t->state->state, ZKDAQ_LIST_INACTIVE);
}

TEST_F(DaqForeground, AnEquationInErrorNeverFires)
{
    daq_handle l = list({}, {}, false);
    ZkDaq_list *t = list_of(l);
    // A variable behind a null pointer: the evaluator fails on every sample.
    auto *null_pointer = reinterpret_cast<uint32_t *>(values + 140);
    *null_pointer = 0;
    EXPECT_EQ(client->set_equation(l, START_EQN, 0, 0x105,
                                   {0x205, board::addr(null_pointer), 1, 0, 0, 0, 0x305, 0, 0x416}),
              0);
    EXPECT_EQ(client->add_variables(l, vars({4})), 0);
    EXPECT_EQ(client->apply(l).result, 0);
    step();  // take the changed configuration over before the command
    EXPECT_EQ(client->activate(l), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_NE(step(), 0);
    EXPECT_EQ(t->state->state, ZKDAQ_LIST_ARMED);
    EXPECT_EQ(t->state->recordings, 0u);
}

TEST_F(DaqForeground, UnknownResultTypeIsRefusedByTheDispatcher)
{
    ZkDaq_trigger_equation eq{0, 0x10B, 8, nullptr};
    ZkRpnEqn_context ctx{};
    uint8_t condition = 7;
    EXPECT_EQ(ZkDaq_CalculateTriggerCondition(0, &eq, &ctx, nullptr, &condition, 0, 0), -705);
    EXPECT_EQ(condition, 7);
}

TEST_F(DaqForeground, ARefusedClosingRecordLeavesTheStopOnTheLastWrittenRecord)
{
    daq_handle l = list({}, {}, true);
    ZkDaq_list *t = list_of(l);
    EXPECT_EQ(client->activate(l), 0);
    step();
    *start_flag = 1;
    step();
    *start_flag = 0;
    ZkDaq_list_buffer *b = t->state->current.admin;
    // Fill the ring to the brim: nothing more goes in.
    while (ZkDaq_ListBufferWrite(nullptr, nullptr, t->state, &stamp, ZKDAQ_RECORD_STOP, 0) == 0) {
    }
    const uint64_t last = b->write_seq - 1;
    *stop_flag = 1;
    step();
    EXPECT_EQ(b->window_stop[0], last);
    EXPECT_EQ(b->write_seq, last + 1);
}

TEST_F(DaqForeground, DueTimes)
{
    ZkDaq_due_time d{3, ZKDAQ_NONE64};
    const uint64_t now = 10;
    EXPECT_EQ(ZkDaq_SetDueTime(1, &now, &d, 1), 1);
    EXPECT_EQ(d.target, 12u);
    uint64_t later = 11;
    EXPECT_EQ(ZkDaq_CheckDueTime(1, &later, &d), 0);
    later = 12;
    EXPECT_EQ(ZkDaq_CheckDueTime(1, &later, &d), 1);
    EXPECT_EQ(ZkDaq_CheckDueTime(1, &later, &d), 0);  // once per arming
    ZkDaq_due_time none{ZKDAQ_NONE64, ZKDAQ_NONE64};
    EXPECT_EQ(ZkDaq_SetDueTime(1, &now, &none, 0), 0);
    EXPECT_EQ(none.target, ZKDAQ_NONE64);
    // Time mode: 5 minor ticks ahead in the same major tick count as reached.
    ZkDaq_due_time t5{0, uint64_t(4) << 32 | 105};
    uint64_t at = uint64_t(4) << 32 | 100;
    EXPECT_EQ(ZkDaq_CheckDueTime(0, &at, &t5), 1);
    ZkDaq_due_time t6{0, uint64_t(4) << 32 | 106};
    EXPECT_EQ(ZkDaq_CheckDueTime(0, &at, &t6), 0);
}

// A parameter edit of a live field while the timer task runs in between:
// the take-over never happens under the edit lock, and the edit withdraws a
// pending one.
TEST_F(DaqForeground, LiveEditsHoldTheTakeOverBack)
{
    daq_handle l = list({}, {}, false, 1);
    ZkDaq_list *t = list_of(l);
    step(1);
    EXPECT_EQ(client->add_variables(l, vars({4, 4})), 0);
    EXPECT_EQ(client->apply(l).result, 0);
    static int steps;
    steps = 0;
    ZkDaq_preemption_hook = [](const char *where) {
        if (std::strcmp(where, "parameter locked") == 0) {
            ts_timestamp ts{2, 0};
            _ZkDaq_Service(0, 0, 1, &ts);
            steps++;
        }
    };
    const uint32_t version = t->state->config_version;
    EXPECT_EQ(client->set32(l, DIVIDER, 2), 0);
    ZkDaq_preemption_hook = nullptr;
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(t->state->config_version, version);  // held back, then withdrawn
    EXPECT_EQ(t->state->takeover_request, 0u);
    EXPECT_EQ(t->state->applied_cfg.divider, 1u);
}

TEST_F(DaqForeground, ApplicationStopEndsListsThatAskForIt)
{
    daq_handle a = list({{0x06003016, 1}}, {}, false);
    daq_handle b = list({}, {}, false);
    EXPECT_EQ(client->activate(a), 0);
    EXPECT_EQ(client->activate(b), 0);
    step();
    ZkDaq_ApplicationStopHook();
    EXPECT_EQ(records(list_of(a)), (std::vector<int>{10, 1, 13, 11}));
    EXPECT_EQ(list_of(a)->state->state, ZKDAQ_LIST_INACTIVE);
    EXPECT_EQ(list_of(b)->state->state, ZKDAQ_LIST_ARMED);
    EXPECT_EQ(g_DaqManagerBG.first_application->foreground->task_time.mat, 0u);
}

}  // namespace
