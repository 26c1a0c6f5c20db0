// The list ring: record layout, the slots kept for events, the pre-trigger
// overwrite with its closed-window protection, the read side with its check
// for records overwritten while they were sent, and the byte count the host
// is still to get.
#include <cstring>

#include "daq/daq_list.h"
#include "daq_fixture.h"

namespace {

// Drives the ring's writer, reader and helper calls by hand, one step at a time, and then looks at
// the raw slot bytes, the counters and the output channel. A test first gets a configured list
// from the fixture, then writes records with chosen types, and may move the list state, the
// windows or the read position directly to set up a case. Reader tests also copy the current ring
// into the list's read ring first, because writing and reading go through separate ring
// references.
class DaqRing : public DaqListTest {
protected:
    // A taken-over list of these variable sizes, its ring current.
    ZkDaq_list *ready(std::initializer_list<uint32_t> sizes, bool second_ts = false)
    {
        hostlink::daq_handle l = new_list(server);
        // The checks here are EXPECT because the ASSERT macros return without a value and so do
        // not compile in a function that returns a pointer. A failed step is reported, but the
        // later ones still run.
        EXPECT_EQ(client->set64(l, PERIOD, 0.001), 0);
        EXPECT_EQ(client->set32(l, SECOND_TS, second_ts), 0);
        EXPECT_EQ(client->add_variables(l, vars(sizes)), 0);
        EXPECT_EQ(client->apply(l).result, 0);
        ZkDaq_list *t = list_of(l);
        take_over(t);
        group.calls = 1;
        return t;
    }
    int write(ZkDaq_list *t, uint32_t type)
    {
        return ZkDaq_ListBufferWrite(nullptr, &group, t->state, &stamp, type, 0);
    }
    static uint8_t *slot(ZkDaq_list *t, uint64_t seq)
    {
        // Sequence numbers keep growing while slots repeat, so with n slots, 0 and n give the same
        // address. The pointer leads into the live ring, and its bytes change when the writer
        // comes round again.
        ZkDaq_list_buffer *b = t->state->current.admin;
        return ZkDaq_Slot(t->state->current.slots, seq, b->slot_count, ZkDaq_Stride(b->element_size));
    }
    ZkDaq_service_group group{};
    ts_timestamp stamp{0x12, 0x345678};
};

TEST_F(DaqRing, SampleRecordLayoutWithReadOutTimeStamp)
{
    ZkDaq_list *t = ready({4, 8}, true);
    ZkDaq_list_buffer *b = t->state->current.admin;
    // The slot is a 28-byte head, 8 bytes of read-out time stamp and 4 + 8 bytes of values, 48 in
    // total.
    EXPECT_EQ(b->element_size, 48u);
    EXPECT_EQ(ZkDaq_Stride(b->element_size), 48u);
    // Both numbers are too wide for their fields on purpose: the version keeps its low byte, 0xFE,
    // and the tick its low 16 bits.
    t->state->config_version = 0x1FE;
    group.calls = 0x10001;
    ASSERT_EQ(write(t, ZKDAQ_RECORD_SAMPLE_TS), 0);
    const uint8_t *r = slot(t, 0);
    EXPECT_EQ(load_be32(r), 0u);
    EXPECT_EQ(load_be32(r + 4), 0u);
    EXPECT_EQ(load_be32(r + 12), 20u);  // read-out time stamp and 12 bytes of values
    EXPECT_EQ(r[16], 2);
    EXPECT_EQ(r[17], 0xFE);
    EXPECT_EQ(load_be16(r + 18), 0u);  // the tick wraps at 65536 calls
    EXPECT_EQ(load_be32(r + 20), 0x12u);
    EXPECT_EQ(load_be32(r + 24), 0x345678u);
    EXPECT_EQ(std::memcmp(r + 36, values, 12), 0);
    EXPECT_EQ(b->write_seq, 1u);
    // What the host gets: 32 bytes from the type byte on.
    t->read = t->state->current;
    t->read_slots = b->slot_count;
    ASSERT_EQ(ZkDaq_ListBufferRead(nullptr, t, 0, b->slot_count, 48, 0), 0);
    ZkDaq_overflow_buffer *o = t->channel->newest;
    ASSERT_NE(o, nullptr);
    // The channel counts 4 bytes more than the 32 taken from the slot.
    EXPECT_EQ(t->channel->first_output->unacknowledged, 36u);
    EXPECT_EQ(t->samples_sent, 1u);
    EXPECT_TRUE(t->events & ZKDAQ_EV_SHIPPED);
}

TEST_F(DaqRing, EventRecordsCarryTheActivationCounter)
{
    ZkDaq_list *t = ready({4});
    t->state->activation_counter = 9;
    t->state->config_version = 3;
    ASSERT_EQ(write(t, ZKDAQ_RECORD_ACTIVATED), 0);
    ASSERT_EQ(write(t, ZKDAQ_RECORD_SAMPLE), 0);
    // Byte 17 depends on the record type: the activation counter for this event, the configuration
    // version for the sample after it. The event has no values, so its length is 0.
    EXPECT_EQ(slot(t, 0)[17], 9);
    EXPECT_EQ(load_be32(slot(t, 0) + 12), 0u);
    EXPECT_EQ(slot(t, 1)[17], 3);
}

TEST_F(DaqRing, TheLastFourSlotsTakeEventsOnly)
{
    ZkDaq_list *t = ready({4});
    const uint32_t n = t->state->current.admin->slot_count;
    for (uint32_t i = 0; i < n - 4; i++)
        ASSERT_EQ(write(t, ZKDAQ_RECORD_SAMPLE), 0);
    // Four slots are still free here, but a sample may not take them. The refusal counts as an
    // overflow, just as it does for an event once the ring is really full.
    EXPECT_EQ(write(t, ZKDAQ_RECORD_SAMPLE), ZKDAQ_ERR_RING_FULL);
    EXPECT_EQ(t->state->ring_overflows, 1u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(write(t, ZKDAQ_RECORD_STOP), 0);
    EXPECT_EQ(write(t, ZKDAQ_RECORD_STOP), ZKDAQ_ERR_RING_FULL);
    EXPECT_EQ(t->state->ring_overflows, 2u);
    // The writer only raises a counter; this call turns it into the list's lost event.
    ZkDaq_CheckForegroundOverflow(nullptr, t);
    EXPECT_TRUE(t->events & ZKDAQ_EV_LOST);
}

TEST_F(DaqRing, PreTriggerOverwritesButNotAClosedWindow)
{
    ZkDaq_list *t = ready({4});
    ZkDaq_list_buffer *b = t->state->current.admin;
    const uint32_t n = b->slot_count;
    t->state->state = ZKDAQ_LIST_PRETRIGGER;
    for (uint32_t i = 0; i < n + 3; i++)
        ASSERT_EQ(write(t, ZKDAQ_RECORD_SAMPLE), 0);
    EXPECT_EQ(t->state->ring_overflows, 0u);
    EXPECT_EQ(load_be32(slot(t, 0) + 4), n);  // slot 0 holds record n now
    // The next record is n + 3, which belongs in slot 3. That slot still holds record 3, inside
    // the window 0 to 5, so the write is refused with its own code and not counted as an overflow.
    b->window_start[0] = 0;
    b->window_stop[0] = 5;
    EXPECT_EQ(write(t, ZKDAQ_RECORD_SAMPLE), -1000);
    EXPECT_EQ(t->state->ring_overflows, 0u);
}

TEST_F(DaqRing, NullPointerChainsReadAsZeros)
{
    auto *w = static_cast<uint32_t *>(malloc_global(16));
    w[0] = 0;
    w[1] = 0xDEADBEEF;
    hostlink::daq_handle l = new_list(server);
    EXPECT_EQ(client->set64(l, PERIOD, 0.001), 0);
    // The first variable goes through the pointer at w and adds 4. With a null pointer that would
    // be address 4, so the check must be on the pointer itself, before the offset.
    EXPECT_EQ(client->add_variables(l, {{board::addr(w), 4, 1, {4}}, {board::addr(w) + 4, 4}}), 0);
    EXPECT_EQ(client->apply(l).result, 0);
    ZkDaq_list *t = list_of(l);
    take_over(t);
    // Filled with ones so that the zeros must have been written by the copy.
    uint8_t out[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(ZkDaq_CopyList(t->state, out), 8u);
    EXPECT_EQ(load_be32(out), 0u);
    uint32_t v;
    std::memcpy(&v, out + 4, 4);
    EXPECT_EQ(v, 0xDEADBEEFu);
}

TEST_F(DaqRing, ThePlannedCopyIsTheOneByOneCopy)
{
    // Neighbours in memory and in the sample, a gap, a variable behind a
    // pointer that moves after apply, an unmapped address and address 0.
    auto *w = static_cast<uint32_t *>(malloc_global(16));
    const uint32_t a = board::addr(values), pw = board::addr(w);
    w[0] = a + 40;
    hostlink::daq_handle l = new_list(server);
    EXPECT_EQ(client->set64(l, PERIOD, 0.001), 0);
    EXPECT_EQ(client->add_variables(l, {{a, 4}, {a + 4, 2}, {a + 6, 1}, {a + 7, 8}, {a + 32, 4}, {pw, 2, 1, {2}},
                                        {0x00000010, 4}, {0, 2}, {a + 36, 1}}),
              0);
    EXPECT_EQ(client->apply(l).result, 0);
    ZkDaq_list *t = list_of(l);
    take_over(t);
    ZkDaq_list_configuration &c = t->state->applied_cfg;
    ASSERT_NE(c.plan, nullptr);
    // A run needs neighbours in memory and in the sample. The byte at a+36 follows a+32..a+35 in
    // memory, but lands at sample offset 27 instead of 19, so it stays a run of its own.
    EXPECT_EQ(c.plan->runs, 6u);  // a..a+15, a+32..a+36, the pointer, 0x10, 0, a+36
    // Moved after apply, so a pointer resolved while planning would give the old target. The copy
    // must read a + 50 + 2, hence values + 52 below.
    w[0] = a + 50;
    uint8_t planned[32], one_by_one[32];
    // Different fill bytes make a byte that neither copy writes show up as a difference.
    std::memset(planned, 0xEE, sizeof planned);
    std::memset(one_by_one, 0x55, sizeof one_by_one);
    EXPECT_EQ(ZkDaq_CopyList(t->state, planned), 28u);
    ZkDaq_copy_plan *plan = c.plan;
    // Without a plan the same call copies variable by variable. The plan is put back afterwards so
    // the list is whole again.
    c.plan = nullptr;
    EXPECT_EQ(ZkDaq_CopyList(t->state, one_by_one), 28u);
    c.plan = plan;
    EXPECT_EQ(std::memcmp(planned, one_by_one, 28), 0);
    EXPECT_EQ(std::memcmp(planned, values, 15), 0);
    EXPECT_EQ(std::memcmp(planned + 15, values + 32, 4), 0);
    EXPECT_EQ(std::memcmp(planned + 19, values + 52, 2), 0);
    const uint8_t zeros[6]{};
    EXPECT_EQ(std::memcmp(planned + 21, zeros, 6), 0);
    EXPECT_EQ(planned[27], values[36]);
}

TEST_F(DaqRing, ARecordOverwrittenWhileItIsSentIsDroppedAndFlagged)
{
    ZkDaq_list *t = ready({4});
    ZkDaq_list_buffer *b = t->state->current.admin;
    t->read = t->state->current;
    ASSERT_EQ(write(t, ZKDAQ_RECORD_SAMPLE), 0);
    // Static, because a lambda without captures can still use it.
    static ZkDaq_list *victim;
    victim = t;
    ZkDaq_preemption_hook = [](const char *where) {
        if (std::strcmp(where, "record copied") == 0) {
            // The writer laps the ring in the pre-trigger state.
            ZkDaq_list_buffer *rb = victim->state->current.admin;
            store_be32(victim->state->current.slots, 0);
            // Record 0 and record slot_count share slot 0, so the changed number alone tells the
            // reader that its copy may be mixed.
            store_be32(victim->state->current.slots + 4, rb->slot_count);
        }
    };
    // Losing a record is not a read error: the call still returns 0 and the loss shows only in the
    // events.
    EXPECT_EQ(ZkDaq_ListBufferRead(nullptr, t, 0, b->slot_count, ZkDaq_Stride(b->element_size), 0), 0);
    ZkDaq_preemption_hook = nullptr;
    EXPECT_TRUE(t->events & ZKDAQ_EV_LOST);
    EXPECT_EQ(t->samples_sent, 0u);
    EXPECT_EQ(t->channel->newest, nullptr);  // nothing went to the channel
}

TEST_F(DaqRing, BytesToReadCountEachWindowRecordOnce)
{
    ZkDaq_list *t = ready({4});
    ZkDaq_list_buffer *b = t->state->current.admin;
    t->read = t->state->current;
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(write(t, i == 2 ? ZKDAQ_RECORD_STOP : ZKDAQ_RECORD_SAMPLE), 0);
    EXPECT_EQ(ZkDaq_GetBytesToRead(nullptr, t), 0);  // no window
    b->window_start[0] = 1;
    b->window_stop[0] = 3;
    // Records 2 and 3 lie in both windows but must count once; record 0 lies before both and
    // counts nothing.
    b->window_start[1] = 2;  // overlapping, still open
    // Records 1 (sample), 2 (event), 3, 4, 5 (samples): 4 x (4 + 16) + 16.
    EXPECT_EQ(ZkDaq_GetBytesToRead(nullptr, t), 4 * 20 + 16);
    // One past the last record written, so nothing is left although the second window is still
    // open.
    t->read_seq = 6;
    EXPECT_EQ(ZkDaq_GetBytesToRead(nullptr, t), 0);
}

TEST_F(DaqRing, OutsideAWindowOnlyActivationAndEndRecordsGo)
{
    ZkDaq_list *t = ready({4});
    ZkDaq_list_buffer *b = t->state->current.admin;
    t->read = t->state->current;
    const uint32_t stride = ZkDaq_Stride(b->element_size);
    ASSERT_EQ(write(t, ZKDAQ_RECORD_ACTIVATED), 0);
    ASSERT_EQ(write(t, ZKDAQ_RECORD_SAMPLE), 0);
    ASSERT_EQ(write(t, ZKDAQ_RECORD_START), 0);
    // No window is set, so the sample and the start record are passed over, also with result 0.
    // Only the byte count tells a skipped record from a sent one.
    for (uint64_t s = 0; s < 3; s++)
        EXPECT_EQ(ZkDaq_IncReadIndex(nullptr, t, s, b->slot_count, stride, 0), 0);
    EXPECT_EQ(t->channel->first_output->unacknowledged, 16u);  // the activation head alone
}

TEST_F(DaqRing, DestroyingNoRingIsAnError)
{
    ZkDaq_ring none{};
    EXPECT_EQ(ZkDaq_DestroyListBuffer(nullptr, nullptr, &none), -804);
    ZkDaq_ring r{};
    ASSERT_EQ(ZkDaq_CreateListBuffer(nullptr, nullptr, 8, 4, &r), 0);
    // A new ring must start with its windows marked unset, since 0 is a valid sequence number and
    // would look like a window from the first record.
    EXPECT_EQ(r.admin->window_start[1], ZKDAQ_NONE64);
    EXPECT_EQ(ZkDaq_DestroyListBuffer(nullptr, nullptr, &r), 0);
    EXPECT_EQ(r.admin, nullptr);
}

}  // namespace
