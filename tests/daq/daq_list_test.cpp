// Lists: creation under applied servers, commands and status words, the
// variables the host adds, apply with its checks, ring sizes and pre-trigger
// samples, the hand-over to the foreground, and deletion.
#include <cstring>
#include <optional>
#include <vector>

#include "daq/daq_list.h"
#include "platform/cpu.h"
#include "daq_fixture.h"
#include "support/decrementer_probe.h"

using hostlink::daq_handle;
namespace DL = hostlink::daq_layout;

namespace {

class DaqList : public DaqListTest {};

TEST_F(DaqList, CreatedOnlyUnderAnAppliedServer)
{
    // The two refusals differ: a server not yet applied gives the null code, while the manager's
    // handle is of the wrong kind and gives the handle code.
    EXPECT_EQ(client->create_object(DL::OBJ_LIST, new_server()).result, ZKDAQ_ERR_NULL);
    EXPECT_EQ(client->create_object(DL::OBJ_LIST, manager()).result, ZKDAQ_ERR_HANDLE);
    daq_handle l = new_list(server);
    ZkDaq_list *t = list_of(l);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(l.owner, 0xFFFFFFFFu);
    EXPECT_EQ(t->changed, 1);
    // -1.0 stands for a period not yet set, and ZKDAQ_NONE64 for no due time, because zero is a
    // valid due time.
    EXPECT_EQ(t->state->pending_cfg.sample_period, -1.0);
    EXPECT_EQ(t->state->start.due.interval, ZKDAQ_NONE64);
    EXPECT_EQ(client->activate(l), ZKDAQ_ERR_NOT_APPLIED);
}

TEST_F(DaqList, CommandsPostASequenceAndTheEffectiveStateFollowsAtOnce)
{
    daq_handle l = applied_list();
    ZkDaq_list *t = list_of(l);
    ZkDaq_list_state *s = t->state;
    EXPECT_EQ(client->activate(l), 0);
    // The upper half of the command word is a sequence number and the lower half the command, so
    // posting the same command twice still gives a new word: 0x0001 in the upper half here, 0x0002
    // after the next activation.
    EXPECT_EQ(s->command, 1u << 16 | ZKDAQ_CMD_ACTIVATE);
    EXPECT_EQ(s->activation_counter, 1);
    // Nothing has run the foreground, so the state field itself has not moved; the armed state is
    // derived from the command still waiting for its acknowledgement.
    EXPECT_EQ(getListState(s), ZKDAQ_LIST_ARMED);
    EXPECT_EQ(uint32_t(t->status->status_new), 0x80000000u);
    // The foreground has not run: a second activation finds it deactivated still.
    EXPECT_EQ(client->activate(l), 0);
    EXPECT_EQ(s->command, 2u << 16 | ZKDAQ_CMD_ACTIVATE);
    EXPECT_EQ(s->activation_counter, 2);
    EXPECT_EQ(client->deactivate(l), 0);
    EXPECT_EQ(s->command, 3u << 16 | ZKDAQ_CMD_DEACTIVATE);
    EXPECT_EQ(getListState(s), ZKDAQ_LIST_INACTIVE);
    EXPECT_EQ(uint32_t(t->status->status_new), 0x40000000u);
    // The list never left the inactive state in the foreground's eyes, and the last command posted
    // asks for just that state.
    EXPECT_TRUE(ZkDaq_IsDeactivated(t));
}

TEST_F(DaqList, StatusWordsOfEveryState)
{
    ZkDaq_list *t = list_of(applied_list());
    struct {
        uint32_t state, old_word, new_word;
    } table[] = {{0, 0x44000000u, 0x40000000u}, {1, 0x80000000u, 0x80000000u}, {2, 0x80800000u, 0x00800000u},
                 {3, 0x84000000u, 0x04000000u}, {4, 0x88000000u, 0x08000000u}, {5, 0, 0}};
    for (auto c : table) {
        // The state is written directly with no command posted, so both words are computed from
        // this field. The old word keeps bit 31 set in states 2 to 4 where the new one drops it:
        // state 2 gives 0x80800000 and 0x00800000. State 5 gives zero in both.
        t->state->state = c.state;
        EXPECT_EQ(ZkDaq_getListStatusWordOld(t), c.old_word) << "state " << c.state;
        EXPECT_EQ(ZkDaq_getListStatusWordNew(t), c.new_word) << "state " << c.state;
    }
    t->state->state = 4;
    t->events = ZKDAQ_EV_SHIPPED;
    t->state->state_events = ZKDAQ_EV_STARTED;
    // Event bits are merged into the state's word. The old word takes the list's own events, the
    // new one also those the foreground keeps in the state block.
    EXPECT_EQ(ZkDaq_getListStatusWordOld(t), 0x88000000u | ZKDAQ_EV_SHIPPED);
    EXPECT_EQ(ZkDaq_getListStatusWordNew(t), 0x08000000u | ZKDAQ_EV_SHIPPED | ZKDAQ_EV_STARTED);
}

TEST_F(DaqList, VariablesAppendUntilApplyThenStartAgain)
{
    daq_handle l = new_list(server);
    ZkDaq_list_state *s = list_of(l)->state;
    EXPECT_EQ(client->add_variables(l, vars({1, 2, 4})), 0);
    EXPECT_EQ(client->add_variables(l, vars({8, 16})), 0);
    EXPECT_EQ(s->pending_cfg.variable_count, 5u);
    // The sample size is the sum of the element sizes over both calls: 1 + 2 + 4 + 8 + 16 = 31.
    EXPECT_EQ(s->pending_cfg.sample_size, 31u);
    EXPECT_EQ(client->set64(l, PERIOD, 0.001), 0);
    EXPECT_EQ(client->apply(l).result, 0);
    EXPECT_EQ(client->add_variables(l, vars({4})), 0);  // cancels the take-over: a new table
    // The apply had left the request at 1. Adding a variable withdraws it, so the foreground
    // cannot take over a table that is being rebuilt; the count is then 1 and not 6.
    EXPECT_EQ(s->takeover_request, 0u);
    EXPECT_EQ(s->pending_cfg.variable_count, 1u);
    EXPECT_EQ(s->pending_cfg.sample_size, 4u);
}

TEST_F(DaqList, VariablesTheForegroundCouldNotCopyAreRefused)
{
    daq_handle l = new_list(server);
    ZkDaq_list_state *s = list_of(l)->state;
    const uint32_t a = board::addr(values);
    // The size limit holds for the sum as well as for one variable: 0x80000 + 0x80000 + 1 is one
    // byte over 0x100000. The wrapping pair would add up to 0x10 in 32 bits, so the sum must be
    // checked without losing the carry. The third field of a variable is checked too: 4 is out of
    // range, while 3 is accepted below.
    struct {
        std::vector<hostlink::daq_variable> v;
        int32_t result;
    } cases[] = {
        {{{a, 0}}, ZKDAQ_ERR_RING_FULL},
        {{{a, ZKDAQ_MAX_ELEMENT + 1}}, ZKDAQ_ERR_RING_FULL},
        {{{a, 0xFFFFFFF0u}, {a, 0x20}}, ZKDAQ_ERR_RING_FULL},  // wraps in 32 bits
        {{{a, 0x80000}, {a, 0x80000}, {a, 1}}, ZKDAQ_ERR_RING_FULL},
        {{{a, 4, 4}}, ZKDAQ_ERR_RANGE},
    };
    for (auto &c : cases) {
        EXPECT_EQ(client->add_variables(l, c.v), c.result);
        // All cases use the same list. A refused call also drops the variables that stood before
        // the bad one, so the next case starts from an empty table.
        EXPECT_EQ(s->pending_cfg.variable_count, 0u);  // nothing of a refused call is kept
    }
    EXPECT_EQ(client->add_variables(l, {{a, ZKDAQ_MAX_ELEMENT, 3}}), 0);
    // The limit counts across calls: the first variable used all of it, so a single further byte
    // is refused.
    EXPECT_EQ(client->add_variables(l, {{a, 1}}), ZKDAQ_ERR_RING_FULL);
}

TEST_F(DaqList, ApplyRefusals)
{
    // One list is repaired step by step. From the second apply on, a single cause is left for each
    // refusal, so the order of these calls matters.
    daq_handle l = new_list(server);
    EXPECT_EQ(client->apply(l).result, ZKDAQ_ERR_INCONSISTENT);  // no period
    EXPECT_EQ(client->set64(l, PERIOD, 0.001), 0);
    EXPECT_EQ(client->apply(l).result, ZKDAQ_ERR_INCONSISTENT);  // no variables
    EXPECT_EQ(client->add_variables(l, vars({4})), 0);
    EXPECT_EQ(client->set64(l, DURATION, 0.5), 0);
    EXPECT_EQ(client->set64(l, START_DELAY, 0.5), 0);
    // Equality is already too much: a delay of 0.5 s with a duration of 0.5 s leaves nothing to
    // record.
    EXPECT_EQ(client->apply(l).result, ZKDAQ_ERR_INCONSISTENT);  // delay not below the duration
    EXPECT_EQ(client->set64(l, START_DELAY, 0.0), 0);
    EXPECT_EQ(client->apply(l).result, 0);

    // Another list of the same service with another period; the group keeps its own.
    daq_handle other = new_list(server);
    EXPECT_EQ(client->set64(other, PERIOD, 0.002), 0);
    EXPECT_EQ(client->add_variables(other, vars({4})), 0);
    EXPECT_EQ(client->apply(other).result, ZKDAQ_ERR_INCONSISTENT);

    // A changed configuration of an active list (the foreground has taken the command).
    EXPECT_EQ(client->activate(l), 0);
    ZkDaq_list_state *st = list_of(l)->state;
    // The test does the foreground's part by hand: it sets the state and copies the sequence from
    // the upper half of the command word, which marks the command as acknowledged.
    st->state = ZKDAQ_LIST_ARMED;
    st->ack_seq = uint16_t(st->command >> 16);
    // This static parameter marks the configuration as changed, and that is what an active list
    // refuses. New variables alone can be applied to an active list, as the re-apply test further
    // down does.
    EXPECT_EQ(client->set32(l, 0x06003002, 1), 0);
    EXPECT_EQ(client->add_variables(l, vars({4})), 0);
    EXPECT_EQ(client->apply(l).result, ZKDAQ_ERR_ACTIVE);

    ZkDaq_list *t = list_of(l);
    // The bad index goes straight into the pending configuration and the check is called directly,
    // so the refusal is the check's own and not that of the parameter interface.
    t->state->pending_cfg.service_index = 64;
    EXPECT_EQ(checkConfigurationConsistency(nullptr, t), ZKDAQ_ERR_RANGE);
    ZkDaq_application *a = g_DaqManagerBG.first_application;
    // The application chain is global and has to be put back. The expectation between does not
    // return on failure, so the restoring line is reached either way.
    g_DaqManagerBG.first_application = nullptr;
    EXPECT_EQ(checkConfigurationConsistency(nullptr, t), ZKDAQ_ERR_NO_APPLICATION);
    g_DaqManagerBG.first_application = a;
}

TEST_F(DaqList, ElementSizeLimit)
{
    daq_handle l = new_list(server);
    EXPECT_EQ(client->set64(l, PERIOD, 0.001), 0);
    EXPECT_EQ(client->add_variables(l, {{board::addr(values), ZKDAQ_MAX_ELEMENT}}), 0);
    EXPECT_EQ(client->apply(l).result, 0);
    // The variables still fill the limit exactly, which is allowed. The second time stamp then
    // makes the element larger than the limit; adding variables counts their bytes alone, so this
    // comes out at the apply.
    EXPECT_EQ(client->add_variables(l, {{board::addr(values), ZKDAQ_MAX_ELEMENT}}), 0);
    EXPECT_EQ(client->set32(l, SECOND_TS, 1), 0);
    EXPECT_EQ(client->apply(l).result, ZKDAQ_ERR_RING_FULL);
}

// Slot counts by period, divider and element size; pre-trigger samples and
// their slots.
TEST_F(DaqList, RingSizesAndPreTriggerSamples)
{
    // Without pre-trigger samples the slot count falls as the element grows: 400 slots at 16
    // bytes, 128 at 1024, 8 at 0x30000, and 100 for the slow list with a period of 1 s. In those
    // rows -1 and 0xFFFFFFFF mean that no pre-trigger is set, which differs from a remainder of 0.
    struct {
        double period;
        uint32_t divider, count_mode;
        double start_delay;
        uint32_t element;
        uint32_t slots;
        int32_t pretrigger;
        uint32_t remainder;
    } table[] = {
        {0.001, 1, 0, 0.0, 16, 400, -1, 0xFFFFFFFFu},
        {0.001, 1, 0, 0.0, 1024, 128, -1, 0xFFFFFFFFu},
        {0.001, 1, 0, 0.0, 0x30000, 8, -1, 0xFFFFFFFFu},
        {1.0, 1, 0, 0.0, 16, 100, -1, 0xFFFFFFFFu},
        {0.001, 1, 0, -0.05, 16, 450, 50, 0},
        {0.001, 3, 0, -0.05, 16, 134 + 17, 16, 2},
        {0.001, 4, 1, -10.5, 16, 100 + 3, 2, 3},
    };
    for (auto &c : table) {
        daq_handle l = new_list(server);
        EXPECT_EQ(client->set64(l, PERIOD, c.period), 0);
        EXPECT_EQ(client->set32(l, DIVIDER, c.divider), 0);
        EXPECT_EQ(client->set32(l, COUNT_MODE, c.count_mode), 0);
        EXPECT_EQ(client->set64(l, START_DELAY, c.start_delay), 0);
        // A service group keeps one period, so the list with a period of 1 s needs a service other
        // than the one the 0.001 s lists use. The count-mode list has a service to itself.
        EXPECT_EQ(client->set32(l, SERVICE, c.period == 1.0 ? 2 : c.count_mode ? 3 : 1), 0);
        EXPECT_EQ(client->add_variables(l, {{board::addr(values), c.element}}), 0);
        ASSERT_EQ(client->apply(l).result, 0) << c.element;
        ZkDaq_list_state *s = list_of(l)->state;
        ASSERT_NE(s->next.admin, nullptr);
        // Pre-trigger slots come on top of the normal ones. With divider 3, 400 slots become 134,
        // rounded up, and 50 samples before the trigger need 16 slots plus one for the remainder
        // of 2. With remainder 0 no extra slot is added: 400 + 50 = 450.
        EXPECT_EQ(s->next.admin->slot_count, c.slots) << c.period << " " << c.element << " " << c.start_delay;
        // A negative start delay is a pre-trigger. In time mode -0.05 s at 0.001 s is 50 samples:
        // 50 / 3 gives 16, remainder 2. In count mode the delay is a number of samples and is
        // rounded up: -10.5 becomes 11, and 11 / 4 gives 2, remainder 3.
        EXPECT_EQ(s->staged.pretrigger_samples, c.pretrigger);
        EXPECT_EQ(s->staged.pretrigger_remainder, c.remainder);
        EXPECT_EQ(client->delete_object(l), 0);
    }
}

TEST_F(DaqList, HugePreTriggerIsRefusedNotWrapped)
{
    daq_handle l = new_list(server);
    EXPECT_EQ(client->set64(l, PERIOD, 0.001), 0);
    // 1e9 s at 0.001 s is 1e12 samples, far beyond 32 bits. A wrapped count could pass for a ring
    // of possible size.
    EXPECT_EQ(client->set64(l, START_DELAY, -1e9), 0);
    EXPECT_EQ(client->add_variables(l, vars({4})), 0);
    EXPECT_EQ(client->apply(l).result, ZKDAQ_ERR_RING_CREATE);
    // The failed apply leaves the list as never applied, so it cannot be activated either.
    EXPECT_EQ(list_of(l)->state->applied, 0u);
}

TEST_F(DaqList, DueTimesAndModeBitsTakeEffectAtTheTakeOver)
{
    daq_handle l = new_list(server);
    EXPECT_EQ(client->set64(l, PERIOD, 0.001), 0);
    EXPECT_EQ(client->set64(l, 0x12003105, 0.0), 0);  // start due time 0 is a due time
    // In count mode the due times are numbers of samples, so the 2.5 set below is rounded up to 3
    // and not divided by the period.
    EXPECT_EQ(client->set32(l, COUNT_MODE, 1), 0);
    EXPECT_EQ(client->set64(l, 0x12003106, 2.5), 0);
    EXPECT_EQ(client->add_variables(l, vars({4})), 0);
    EXPECT_EQ(client->apply(l).result, 0);
    ZkDaq_list *t = list_of(l);
    ZkDaq_list_state *s = t->state;
    // The mode bit is already set after the apply; it is the due interval that waits for the
    // take-over.
    EXPECT_TRUE(s->trigger_mode & ZKDAQ_MODE_START_DUE);
    EXPECT_EQ(s->stop.due.interval, ZKDAQ_NONE64);  // not before the take-over
    take_over(t);
    EXPECT_EQ(s->start.due.interval, 0u);
    EXPECT_EQ(s->stop.due.interval, 3u);
    // No duration was set, so its due time stays at the none value while the two others are filled
    // in.
    EXPECT_EQ(s->duration_due.interval, ZKDAQ_NONE64);
    EXPECT_EQ(s->config_version, 1u);
    EXPECT_EQ(s->current.admin, s->next.admin);
    EXPECT_EQ(s->applied_cfg.variable_count, 1u);
    // The variable table now belongs to the applied configuration. The pending one must not go on
    // pointing to it, or a later edit would touch the table in use.
    EXPECT_EQ(s->pending_cfg.variables, nullptr);
}

TEST_F(DaqList, TwoAppliesShareTheReadRingAThirdWaitsForTheBackground)
{
    daq_handle l = applied_list();
    ZkDaq_list *t = list_of(l);
    ZkDaq_list_buffer *first = t->read.admin;
    ASSERT_NE(first, nullptr);
    // After the first apply the background's read side and the staged next ring are the same
    // buffer.
    EXPECT_EQ(t->state->next.admin, first);
    auto a1 = client->apply(l);
    EXPECT_EQ(a1.result, 0);
    EXPECT_EQ(t->read.admin, first);
    EXPECT_NE(t->state->next.admin, first);
    // The read side still holds the first ring and the second is staged. A third ring is refused
    // until the background has moved on from the old one.
    EXPECT_EQ(client->apply(l).result, ZKDAQ_ERR_OLD_RING);
    // The apply's reply: status block and data queue of the list.
    EXPECT_EQ(a1.word0, board::addr(t->status));
    EXPECT_EQ(a1.word1, board::addr(t->channel->first_output->queue->buffer));
    EXPECT_EQ(a1.completion, 1u);
}

// A re-apply of an active list while the foreground has a take-over still
// pending: the timer task runs right after the old next ring is dropped and
// must neither switch to it nor to a half-made one.
TEST_F(DaqList, ReApplyOfALiveListNeverHandsTheForegroundAFreedRing)
{
    daq_handle l = applied_list();
    ZkDaq_list *t = list_of(l);
    take_over(t);
    ZkDaq_list_state *s = t->state;
    ZkDaq_list_buffer *live = s->current.admin;
    EXPECT_EQ(client->activate(l), 0);
    // Stands in for the foreground's pass: armed, with the activation's sequence acknowledged, so
    // the list counts as live.
    s->state = ZKDAQ_LIST_ARMED;
    s->ack_seq = uint16_t(s->command >> 16);
    // The host re-sends the variables and applies twice; the second apply
    // drops the first one's staged ring.
    ASSERT_EQ(client->add_variables(l, vars({4, 4})), 0);
    ASSERT_EQ(client->apply(l).result, 0);
    ZkDaq_list_buffer *staged = s->next.admin;
    EXPECT_NE(staged, live);
    // The hook is a plain function pointer, so its lambda can capture nothing and reaches the list
    // through statics.
    static ZkDaq_list_state *seen;
    static ZkDaq_list_buffer *current_after;
    seen = s;
    // The hook plays the timer task at the worst moment: the staged ring is gone and its successor
    // not yet made. If the take-over request were still up, the update would switch to a freed
    // ring.
    ZkDaq_preemption_hook = [](const char *where) {
        if (std::strcmp(where, "apply dropped the next ring") == 0) {
            ZkDaq_configUpdate(nullptr, nullptr, seen);
            current_after = seen->current.admin;
        }
    };
    // The read ring is the live one: this apply may go ahead.
    t->read = s->current;
    EXPECT_EQ(client->apply(l).result, 0);
    // The hook is global, so it is taken off again before other code applies a list.
    ZkDaq_preemption_hook = nullptr;
    EXPECT_EQ(current_after, live);  // the foreground kept writing its own ring
    EXPECT_EQ(s->takeover_request, 1u);
    take_over(t);
    EXPECT_NE(s->current.admin, live);
    // A write sequence of 0 shows that the foreground got the new, unused ring.
    EXPECT_EQ(s->current.admin->write_seq, 0u);
}

TEST_F(DaqList, StatusExchangeServesTheHostsRequestWord)
{
    ZkDaq_list *t = list_of(applied_list());
    ZkDaq_output *o = t->channel->first_output;
    t->samples_sent = 7;
    t->events = ZKDAQ_EV_SHIPPED;
    o->unacknowledged = 300;
    t->status->consumed = 100;
    // Bit 0 asks for the sample count: it moves to the status block and restarts at zero in the
    // list. The consumed count is left alone, because bit 16 is what hands that over.
    t->status->request = 0x00000001u;
    EXPECT_EQ(ZkDaq_UpdateListStatus(nullptr, t), 0);
    EXPECT_EQ(uint32_t(t->status->samples_sent), 7u);
    EXPECT_EQ(t->samples_sent, 0u);
    EXPECT_EQ(uint32_t(t->status->consumed), 100u);
    EXPECT_EQ(uint32_t(t->status->request), 0u);
    EXPECT_EQ(o->unacknowledged, 300u);

    t->status->request = 0x00010001u;
    EXPECT_EQ(ZkDaq_UpdateListStatus(nullptr, t), 0);
    // Bit 16 acknowledges what the host consumed: 300 - 100 = 200. The consumed word is cleared
    // with it, so the same amount is not subtracted twice.
    EXPECT_EQ(o->unacknowledged, 200u);
    EXPECT_EQ(t->events & ZKDAQ_EV_SHIPPED, 0u);
    EXPECT_EQ(uint32_t(t->status->consumed), 0u);
    EXPECT_EQ(uint32_t(t->status->request), 0u);
    // The host can never take the count below zero.
    t->status->consumed = 1000;
    t->status->request = 0x00010000u;
    EXPECT_EQ(ZkDaq_UpdateListStatus(nullptr, t), 0);
    // 1000 against the remaining 200 stops at zero; an unsigned subtraction would wrap to a huge
    // backlog.
    EXPECT_EQ(o->unacknowledged, 0u);
}

TEST_F(DaqList, DeleteReleasesEverything)
{
    EXPECT_EQ(client->delete_object(applied_list()), 0);  // the service group stays with the application
    // Measured after one complete create and delete, so memory that outlives a list is not taken
    // for a leak.
    const uint32_t heap_before = dlmalloc_bytes_in_use();
    daq_handle l = applied_list({4, 8});
    EXPECT_EQ(client->apply(l).result, 0);  // a read ring and a next ring
    EXPECT_EQ(client->set_equation(l, START_EQN, 1, 0x105, {0x305, 7}), 0);
    EXPECT_EQ(client->delete_object(l), 0);
    EXPECT_EQ(list_of(l), nullptr);
    EXPECT_EQ(dlmalloc_bytes_in_use(), heap_before);
    // The group is still there, but the deleted list has been unlinked from its chain.
    EXPECT_EQ(g_DaqManagerBG.first_application->groups[0]->first, nullptr);
}

TEST_F(DaqList, ServerDeleteTakesItsListsAndTheirHandles)
{
    const uint32_t entries = ZkDaq_getHashEntryCount(g_DaqManagerBG.database);
    applied_list();
    applied_list();
    new_list(server);
    EXPECT_EQ(ZkDaq_getHashEntryCount(g_DaqManagerBG.database), entries + 3);
    EXPECT_EQ(client->delete_object(server), 0);
    // Four entries go: three lists, applied or not, and the server's own, so the count ends one
    // below the start.
    EXPECT_EQ(ZkDaq_getHashEntryCount(g_DaqManagerBG.database), entries - 1);
}

TEST_F(DaqList, ServerActivationStopsAtTheFirstListNeverApplied)
{
    daq_handle applied = applied_list();
    new_list(server);  // newest: first in the chain
    EXPECT_EQ(client->activate(server), ZKDAQ_ERR_NOT_APPLIED);
    // The new list comes first in the chain and ends the walk, so the applied list behind it gets
    // no command at all.
    EXPECT_EQ(list_of(applied)->state->command, 0u);
}

// Long applies (a large ring, many variables to plan) pass interrupt points
// all along; the timer task that comes in there finds no take-over yet and
// keeps its configuration.
struct point_probe {
    // The members are static because both hooks are lambdas without captures. The count starts at
    // arm, and the point whose number equals request_at raises the timer interrupt.
    static inline int points = 0, request_at = -1;
    static inline ZkDaq_list_state *list = nullptr;
    static inline uint32_t takeover_seen = 0;
    static inline ZkDaq_list_buffer *current_seen = nullptr;
    static inline std::optional<decrementer_probe> probe;

    static void arm(int request_at_point)
    {
        points = 0;
        request_at = request_at_point;
        probe.emplace();
        decrementer_probe::also = [] {
            if (list) {
                // Read before the update below, which could act on the request and change it.
                takeover_seen = list->takeover_request;
                ZkDaq_configUpdate(nullptr, nullptr, list);  // the foreground's step
                current_seen = list->current.admin;
            }
        };
        // Every interrupt point hears the attention hook first.
        board::cpu_set_attention_hook([] {
            if (++points == request_at)
                decrementer_probe::request();
        });
        board::cpu_request_attention();
    }
    // The attention hook goes first, so no later interrupt point can request anything from a probe
    // that is already gone.
    static void disarm()
    {
        board::cpu_set_attention_hook(nullptr);
        probe.reset();
        list = nullptr;
    }
};

TEST_F(DaqList, LargeApplyServesInterruptsBeforeItsTakeOver)
{
    daq_handle l = applied_list();
    ZkDaq_list *t = list_of(l);
    ZkDaq_list_state *s = t->state;
    take_over(t);
    ZkDaq_list_buffer *live = s->current.admin;
    // With the read side on the live ring the apply is not refused for an old ring.
    t->read = s->current;
    std::vector<hostlink::daq_variable> many;
    for (uint32_t i = 0; i < 2000; i++) {
        // One byte at every second address: no two neighbours touch, so the planner cannot join
        // them and has to keep 2000 runs.
        many.push_back({board::addr(values) + (i * 2) % VALUES, 1});
        // Ten calls of 200 variables each. A total that 200 does not divide would leave the rest
        // unsent.
        if (many.size() == 200) {
            ASSERT_EQ(client->add_variables(l, many), 0);
            many.clear();
        }
    }
    static int points_before_request;
    points_before_request = -1;
    point_probe::list = s;
    // The probe is armed once the old ring is dropped and taken off just before the request is
    // posted, so it counts the points of that stretch alone. The timer interrupt comes at the
    // eighth, in the middle of the work.
    ZkDaq_preemption_hook = [](const char *where) {
        if (std::strcmp(where, "apply dropped the next ring") == 0)
            point_probe::arm(8);
        if (std::strcmp(where, "apply before the take-over request") == 0) {
            points_before_request = point_probe::points;
            point_probe::disarm();
        }
    };
    EXPECT_EQ(client->apply(l).result, 0);
    ZkDaq_preemption_hook = nullptr;
    // Two ring pieces, two planning passes of eight pieces each.
    EXPECT_GE(points_before_request, 16);
    EXPECT_EQ(decrementer_probe::taken, 1);
    // The timer task saw no request, so it could not take a ring or a plan that was still being
    // built.
    EXPECT_EQ(point_probe::takeover_seen, 0u);
    EXPECT_EQ(point_probe::current_seen, live);  // the foreground kept its configuration
    ASSERT_EQ(s->takeover_request, 1u);
    take_over(t);
    EXPECT_EQ(s->applied_cfg.variable_count, 2000u);
    EXPECT_EQ(s->applied_cfg.sample_size, 2000u);
    ASSERT_NE(s->applied_cfg.plan, nullptr);
    EXPECT_EQ(s->applied_cfg.plan->runs, 2000u);
    EXPECT_EQ(s->applied_cfg.plan->bytes, 2000u);
}

}  // namespace
