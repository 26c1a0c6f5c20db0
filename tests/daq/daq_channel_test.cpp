// The data channel: records through the overflow buffers into the data
// queue exactly as the host reads them, pieces of long records, the budgets,
// and the clearing of a deactivated list's data.
#include <cstring>

#include "daq/daq_list.h"
#include "daq_fixture.h"
#include "platform/cpu.h"

using hostlink::daq_handle;

namespace {

// The fixture's list tests gain a host-side reader and a maker of test records. The tests hand
// their records straight to ZkDaq_WriteData, so no service step is needed to fill the channel.
class DaqChannel : public DaqListTest {
protected:
    // The entries the host finds in the list's data queue.
    static std::vector<std::vector<uint8_t>> drain(ZkDaq_list *l)
    {
        hostlink::link view{board::unchecked(board::GLOBAL_BASE), board::HOSTLINK_SIZE, true};
        hostlink::queue_view q(view, board::addr(l->channel->first_output->queue->buffer));
        std::vector<std::vector<uint8_t>> out;
        std::vector<uint8_t> e;
        // A negative result ends the loop. Entries are consumed: each call builds a new
        // queue_view, yet a second drain finds just what was sent since the first, which the
        // boundary test relies on.
        while (q.receive(e) >= 0)
            out.push_back(e);
        return out;
    }
    static std::vector<uint8_t> record(uint32_t n, uint8_t seed)
    {
        // n must be at least 1, because byte 0 is overwritten below. The other bytes climb by 7
        // and wrap at 256, so record(20, 3) begins 1, 10, 17, 24.
        std::vector<uint8_t> r(n);
        for (uint32_t i = 0; i < n; i++)
            r[i] = uint8_t(seed + i * 7);
        r[0] = 1;  // a sample record's type byte
        return r;
    }
};

TEST_F(DaqChannel, WholeRecordsArriveAsTheyLieInTheRing)
{
    ZkDaq_list *l = list_of(applied_list());
    auto a = record(20, 3), b = record(12, 9);
    ASSERT_EQ(ZkDaq_WriteData(nullptr, l, a.data(), 20, 0), 0);
    ASSERT_EQ(ZkDaq_WriteData(nullptr, l, b.data(), 12, 0), 0);
    // The count rises when a record is written, before it is sent, and by four bytes more than the
    // record's length: 20 + 4 and 12 + 4.
    EXPECT_EQ(l->channel->first_output->unacknowledged, 24u + 16u);
    ASSERT_EQ(ZkDaq_OverflowBufferSendData(nullptr, l), 0);
    auto got = drain(l);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[1], b);
}

TEST_F(DaqChannel, LongRecordsTravelAsNumberedPieces)
{
    const uint32_t data = 200000;
    hostlink::daq_handle h = new_list(server);
    EXPECT_EQ(client->set64(h, PERIOD, 0.001), 0);
    EXPECT_EQ(client->add_variables(h, {{board::addr(values), data}}), 0);
    ASSERT_EQ(client->apply(h).result, 0);
    ZkDaq_list *l = list_of(h);
    // 12 bytes precede the variable's data, which makes the record 200012 bytes long.
    const uint32_t length = 12 + data;
    auto r = record(length, 5);
    ASSERT_EQ(ZkDaq_WriteData(nullptr, l, r.data(), length, 0), 0);
    std::vector<std::vector<uint8_t>> got;
    // One pass need not move the whole record, so the queue is emptied after each to make room.
    // The limit of 8 passes turns a stalled channel into a failed size check instead of a hang.
    for (int pass = 0; pass < 8 && got.size() < 4; pass++) {
        ASSERT_EQ(ZkDaq_OverflowBufferSendData(nullptr, l), 0);
        for (auto &e : drain(l))
            got.push_back(e);
    }
    ASSERT_EQ(got.size(), 4u);
    std::vector<uint8_t> joined;
    for (uint32_t k = 0; k < 4; k++) {
        // Each piece opens with a big-endian word: the piece number, counted from 0, in the top
        // byte, then the size combined with a flag for more to come or for the last piece. The
        // size leaves out the word itself, hence the size + 4 below.
        const uint32_t word = load_be32(got[k].data());
        const uint32_t size = k < 3 ? ZKDAQ_PIECE_SIZE : length - 3 * ZKDAQ_PIECE_SIZE;
        EXPECT_EQ(word, k << 24 | size | (k < 3 ? ZKDAQ_PIECE_MORE : ZKDAQ_PIECE_LAST)) << k;
        EXPECT_EQ(got[k].size(), size + 4u);
        joined.insert(joined.end(), got[k].begin() + 4, got[k].end());
    }
    EXPECT_EQ(joined, r);
}

TEST_F(DaqChannel, TheWholeRecordLimitIsTheBoundary)
{
    hostlink::daq_handle h = new_list(server);
    EXPECT_EQ(client->set64(h, PERIOD, 0.001), 0);
    EXPECT_EQ(client->add_variables(h, {{board::addr(values), 70000}}), 0);
    ASSERT_EQ(client->apply(h).result, 0);
    ZkDaq_list *l = list_of(h);
    // The two records differ by one byte in length, so the limit itself must still go whole and
    // the next length must be cut.
    auto whole = record(ZKDAQ_WHOLE_RECORD_LIMIT, 1), cut = record(ZKDAQ_WHOLE_RECORD_LIMIT + 1, 2);
    ASSERT_EQ(ZkDaq_WriteData(nullptr, l, whole.data(), uint32_t(whole.size()), 0), 0);
    ASSERT_EQ(ZkDaq_OverflowBufferSendData(nullptr, l), 0);
    auto got = drain(l);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], whole);  // the largest whole entry fits the real queue
    ASSERT_EQ(ZkDaq_WriteData(nullptr, l, cut.data(), uint32_t(cut.size()), 0), 0);
    ASSERT_EQ(ZkDaq_OverflowBufferSendData(nullptr, l), 0);
    got = drain(l);
    ASSERT_EQ(got.size(), 2u);
    // Piece number 1 is the last and carries a single byte, the one beyond the limit.
    EXPECT_EQ(load_be32(got[1].data()), 1u << 24 | 1 | ZKDAQ_PIECE_LAST);
    EXPECT_EQ(l->events & ZKDAQ_EV_LOST, 0u);
}

TEST_F(DaqChannel, BudgetRefusalsAreFlaggedAndCountersReturnAfterDelete)
{
    // Both counters are global, so the test compares with their values at the start and not with
    // zero.
    const uint32_t count = g_AllocatedOverflowBufferCount, bytes = g_AllocatedOverflowBufferSize;
    daq_handle small = new_server();
    EXPECT_EQ(client->set32(small, 0x06002002, 1), 0);  // budget: 1 + 65536 bytes
    ASSERT_EQ(client->apply(small).result, 0);
    server = small;
    hostlink::daq_handle h = new_list(server);
    EXPECT_EQ(client->set64(h, PERIOD, 0.001), 0);
    EXPECT_EQ(client->add_variables(h, vars({4})), 0);
    ASSERT_EQ(client->apply(h).result, 0);
    ZkDaq_list *l = list_of(h);
    ZkDaq_object_handle sh = target_handle(small);
    // Read once the list is applied, so that later changes come from its records alone.
    const uint32_t budget = ZkDaq_ServerOf(&sh)->budget;
    auto big = record(ZKDAQ_WHOLE_RECORD_LIMIT * 2, 4);
    // A refused write must leave no trace but the event flag: the buffer count stays as it was,
    // and the smaller record below is still accepted.
    EXPECT_EQ(ZkDaq_WriteData(nullptr, l, big.data(), uint32_t(big.size()), 0), ZKDAQ_ERR_OVERFLOW_BUDGET);
    EXPECT_TRUE(l->events & ZKDAQ_EV_REFUSED);
    EXPECT_EQ(g_AllocatedOverflowBufferCount, count);
    auto r = record(20, 1);
    ASSERT_EQ(ZkDaq_WriteData(nullptr, l, r.data(), 20, 0), 0);
    EXPECT_EQ(g_AllocatedOverflowBufferCount, count + 1);
    EXPECT_LT(ZkDaq_ServerOf(&sh)->budget, budget);
    // The small record was never sent, so deleting the list has to free its overflow buffer and
    // give the bytes back to the server's budget as well as to the global counters.
    EXPECT_EQ(client->delete_object(h), 0);
    EXPECT_EQ(g_AllocatedOverflowBufferCount, count);
    EXPECT_EQ(g_AllocatedOverflowBufferSize, bytes);
    EXPECT_EQ(ZkDaq_ServerOf(&sh)->budget, budget);
}

TEST_F(DaqChannel, ClearDataOnlyBetweenDeactivationAndActivation)
{
    daq_handle never = new_list(server);
    EXPECT_EQ(client->clear_data(never), ZKDAQ_ERR_NOT_APPLIED);
    daq_handle h = applied_list();
    ZkDaq_list *l = list_of(h);
    EXPECT_EQ(client->activate(h), 0);
    // No service step runs here, so the test plays the foreground: it arms the list and
    // acknowledges the activation by copying the sequence number from the command's upper 16 bits.
    l->state->state = ZKDAQ_LIST_ARMED;
    l->state->ack_seq = uint16_t(l->state->command >> 16);
    EXPECT_EQ(client->clear_data(h), ZKDAQ_ERR_ACTIVE);
    EXPECT_EQ(client->deactivate(h), 0);
    // The first record is moved on to the data queue and the second stays in the overflow buffers,
    // so the clear has to empty both places.
    auto r = record(20, 1);
    ASSERT_EQ(ZkDaq_WriteData(nullptr, l, r.data(), 20, 0), 0);
    ASSERT_EQ(ZkDaq_OverflowBufferSendData(nullptr, l), 0);
    ASSERT_EQ(ZkDaq_WriteData(nullptr, l, r.data(), 20, 0), 0);
    // Set by hand to nonzero values, so that the zeros expected below can come only from the
    // clear.
    l->samples_sent = 3;
    l->events = ZKDAQ_EV_SHIPPED;
    l->status->samples_sent = 3;
    EXPECT_EQ(client->clear_data(h), 0);
    EXPECT_EQ(l->samples_sent, 0u);
    EXPECT_EQ(l->events, 0u);
    EXPECT_EQ(uint32_t(l->status->samples_sent), 0u);
    EXPECT_EQ(l->channel->oldest, nullptr);
    EXPECT_EQ(l->channel->first_output->unacknowledged, 0u);
    EXPECT_TRUE(drain(l).empty());
    // A clear that cannot get its scratch buffer changes nothing.
    ASSERT_EQ(ZkDaq_WriteData(nullptr, l, r.data(), 20, 0), 0);
    // Makes the next allocation fail; the 0 afterwards turns that off again for whatever follows.
    heap_fail_nth_alloc(1);
    EXPECT_EQ(client->clear_data(h), ZKDAQ_ERR_NULL);
    heap_fail_nth_alloc(0);
    EXPECT_NE(l->channel->oldest, nullptr);
}

TEST_F(DaqChannel, ListStatusCountsWhatTheHostIsStillToGetNeverBelowZero)
{
    daq_handle h = applied_list();
    ZkDaq_list *l = list_of(h);
    ZkDaq_output *o = l->channel->first_output;
    ZkDaq_object_handle t = target_handle(h);
    uint32_t word = 0;
    o->unacknowledged = 40;
    // With 0x10000 passed, the call returns the 40 outstanding bytes and also takes them off the
    // counter.
    EXPECT_EQ(ZkDaq_GetListStatus(nullptr, 0, &t, 0x10000, &word), 40);
    EXPECT_EQ(word, 0x44000000u);
    EXPECT_EQ(o->unacknowledged, 0u);
    // With nothing outstanding, a reference of 100 would give -100, or a huge unsigned count; the
    // result has to stop at 0.
    o->reference = 100;  // more than is there: the host acknowledged ahead
    EXPECT_EQ(ZkDaq_GetListStatus(nullptr, 0, &t, 0, &word), 0);
    daq_handle never = new_list(server);
    ZkDaq_object_handle n = target_handle(never);
    EXPECT_EQ(ZkDaq_GetListStatus(nullptr, 0, &n, 0, &word), ZKDAQ_ERR_NOT_APPLIED);
}

TEST_F(DaqChannel, CurrentSimulationTimeFollowsTheLastStep)
{
    ZkDaq_foreground_table *fg = g_DaqManagerBG.first_application->foreground;
    auto none = client->current_sim_time(server);
    EXPECT_EQ(none.result, 0);
    EXPECT_EQ(none.mat | none.mit, 0u);
    // Stands in for a step: the task time it was given and the board time at which it ran.
    fg->task_time = {5, 100};
    fg->board_time = {0, 1};
    // Moves the board clock past the step's board time, so the step lies in the past.
    board::time_advance(1000);
    auto t = client->current_sim_time(server);
    EXPECT_EQ(t.result, 0);
    EXPECT_EQ(t.mat, 5u);
    // Just a lower bound, since board time has gone by since the step.
    EXPECT_GE(t.mit, 100u);
    // A model restart writes the time base back to zero: the last step lies
    // ahead of it, and there is no step of this run to tell of yet.
    fg->board_time = {0, 0x1000000};
    auto restarted = client->current_sim_time(server);
    EXPECT_EQ(restarted.result, 0);
    EXPECT_EQ(restarted.mat | restarted.mit, 0u);
}

// The list delay waits board time: on virtual time it passes (no hang), and
// each byte costs its 5 us.
TEST_F(DaqChannel, TheListDelayWaitsBoardTime)
{
    ZkDaq_list *l = list_of(applied_list());
    auto a = record(20, 3);
    // Set after the list is applied, so that the setup is not slowed.
    g_ListDelay = 1;
    const uint64_t from = board::device_clock();
    // The result is checked only after the delay is back at 0: a failing ASSERT leaves the test at
    // once and would pass the delay on to later tests.
    const int rc = ZkDaq_WriteData(nullptr, l, a.data(), 20, 0);
    g_ListDelay = 0;
    ASSERT_EQ(rc, 0);
    // 20 bytes at 5 us make 100 us, turned into clock ticks; at 10,000,000 ticks a second that is
    // 1000. Multiplying before dividing keeps the integer result exact for slower clocks too.
    EXPECT_GE(board::device_clock() - from, board::time_rate() * 20 * 5 / 1'000'000);
}

}  // namespace
