// The background service end to end from the host's side: a server and a
// list made by remote calls, steps of the list's service, background passes
// that ship exactly the window's records into the data queue; the time slot,
// ring renewal, and calibration commands through the server's mailbox.
#include <cstring>

#include "daq/daq_list.h"
#include "daq_fixture.h"
#include "platform/cpu.h"

using hostlink::daq_handle;

namespace {


class DaqBackground : public DaqListTest {
protected:
    void SetUp() override
    {
        DaqListTest::SetUp();
        // Both words lie in the fixture's value area, so the target's list can read them by
        // address while the test changes them here.
        value = reinterpret_cast<uint32_t *>(values + 64);
        trigger = reinterpret_cast<uint32_t *>(values + 68);
        *value = 0;
        *trigger = 0;
    }
    // A list of one uint32 variable on service 1: records while trigger > 0.
    daq_handle triggered_list()
    {
        daq_handle l = new_list(server);
        EXPECT_EQ(client->set64(l, PERIOD, 0.005), 0);
        EXPECT_EQ(client->set32(l, SERVICE, 1), 0);
        const uint32_t t = board::addr(trigger);
        // Both equations use the same trigger word and differ in their last code alone, 0x416 for
        // the start and 0x415 for the stop.
        EXPECT_EQ(client->set_equation(l, START_EQN, 0, 0x105, {0x205, t, 0, 0, 0, 0, 0x305, 0, 0x416}), 0);
        EXPECT_EQ(client->set_equation(l, STOP_EQN, 0, 0x105, {0x205, t, 0, 0, 0, 0, 0x305, 0, 0x415}), 0);
        EXPECT_EQ(client->add_variables(l, {{board::addr(value), 4}}), 0);
        EXPECT_EQ(client->apply(l).result, 0);
        return l;
    }
    void step()
    {
        stamp.mit += 625000;
        _ZkDaq_Service(0, 0, 1, &stamp);
    }
    // Records the host finds in the list's data queue: {type, value}.
    std::vector<std::pair<int, uint32_t>> shipped(ZkDaq_list *l)
    {
        hostlink::queue_view q(view, board::addr(l->channel->first_output->queue->buffer));
        std::vector<std::pair<int, uint32_t>> out;
        std::vector<uint8_t> e;
        while (q.receive(e) >= 0) {
            uint32_t v = 0;
            // The value sits behind the first 12 bytes; an entry shorter than 16 bytes has none
            // and is listed with 0.
            if (e.size() >= 16)
                std::memcpy(&v, e.data() + 12, 4);
            out.push_back({e[0], v});
        }
        return out;
    }
    uint32_t *value = nullptr, *trigger = nullptr;
    ts_timestamp stamp{0, 0};
};

TEST_F(DaqBackground, ShipsExactlyTheWindowAndTheActivation)
{
    daq_handle l = triggered_list();
    ZkDaq_list *t = list_of(l);
    EXPECT_EQ(client->activate(l), 0);
    for (uint32_t i = 1; i <= 9; i++) {
        *value = i;
        *trigger = i >= 4 && i <= 6;
        step();
        _ZkDaq_Background(nullptr);
    }
    _ZkDaq_Background(nullptr);
    using R = std::vector<std::pair<int, uint32_t>>;
    // Type 1 entries are the records. The trigger is on in steps 4 to 6 and the stop is noticed in
    // step 7, whose record still goes out, hence four records.
    EXPECT_EQ(shipped(t), (R{{10, 0}, {4, 0}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {8, 0}, {12, 0}}));
    EXPECT_EQ(t->samples_sent, 4u);
    EXPECT_EQ(uint32_t(t->status->status_new) & 0x0F000000u, 0x04000000u);  // stopped, waits again
}

TEST_F(DaqBackground, UsedUpTimeSlotResumesAtTheList)
{
    daq_handle l = triggered_list();
    ZkDaq_list *t = list_of(l);
    EXPECT_EQ(client->activate(l), 0);
    *trigger = 1;
    for (int i = 0; i < 5; i++)
        step();
    // The hook runs after a record is copied and lets a second pass, so the slot is used up with
    // records still unread.
    ZkDaq_preemption_hook = [](const char *where) {
        if (std::strcmp(where, "record copied") == 0)
            board::time_advance(board::time_rate());  // a second passes
    };
    EXPECT_EQ(_ZkDaq_Background(nullptr), ZKDAQ_ERR_TIME_SLOT);
    // The hook is global; left in place it would cut the next pass short too.
    ZkDaq_preemption_hook = nullptr;
    ZkDaq_object_handle sh = target_handle(server);
    EXPECT_EQ(ZkDaq_ServerOf(&sh)->resume_list, nullptr);  // the list's slice was over too: the next one
    const uint64_t read = t->read_seq;
    // Records read before the slot ended stay counted, and the next pass goes on from there to the
    // last one written.
    EXPECT_GT(read, 0u);
    EXPECT_EQ(_ZkDaq_Background(nullptr), 0);
    EXPECT_EQ(t->read_seq, t->read.admin->write_seq);
}

TEST_F(DaqBackground, RingRenewalWithALoweredThreshold)
{
    daq_handle l = triggered_list();
    ZkDaq_list *t = list_of(l);
    EXPECT_EQ(client->activate(l), 0);
    for (int i = 0; i < 3; i++)
        step();
    // With the limit at 2, the three records written are enough for the next pass to ask for a new
    // ring. The pass itself does not switch; the service step does.
    g_ZkAcquisitionBufferSize = 2;
    ZkDaq_list_buffer *old = t->state->current.admin;
    _ZkDaq_Background(nullptr);
    EXPECT_EQ(t->state->ring_switch_request, 1u);
    step();  // the foreground switches
    EXPECT_NE(t->state->current.admin, old);
    EXPECT_EQ(t->state->ring_switch_request, 0u);
    // Back to the normal limit before the next pass, which would otherwise apply the lowered one
    // again.
    g_ZkAcquisitionBufferSize = ZKDAQ_RING_RENEWAL;
    _ZkDaq_Background(nullptr);  // drains the old ring and moves over
    EXPECT_EQ(t->read.admin, t->state->current.admin);
    // Sequence numbers count within one ring, so the reader starts the new one at 0.
    EXPECT_EQ(t->read_seq, 0u);
}

// ---- calibration ----

class DaqCalibration : public DaqListTest {
protected:
    void SetUp() override
    {
        DaqListTest::SetUp();
        ZkDaq_object_handle h = target_handle(server);
        srv = ZkDaq_ServerOf(&h);
        command = static_cast<uint8_t *>(malloc_global(256));
        std::memset(command, 0, 256);
    }
    // Places a command of `size` bytes: word, descriptors, values.
    void place(bool write, uint16_t seq, std::vector<hostlink::daq_variable> v, uint32_t size,
               std::vector<uint8_t> data = {})
    {
        // The word holds the write flag in bit 31, the number of variables from bit 16 and the
        // sequence number in the low 16 bits. The result has its place at byte 8, the descriptors
        // follow from byte 12 with 24 bytes each, then the data. A write of 8 bytes with one
        // descriptor therefore takes 12 + 24 + 8 = 44 bytes.
        store_be32(command + 4, (write ? 0x80000000u : 0) | uint32_t(v.size()) << 16 | seq);
        uint8_t *d = command + 12;
        for (auto &x : v) {
            for (uint32_t w : {x.address, x.size, x.indirection, x.offset[0], x.offset[1], x.offset[2]}) {
                store_be32(d, w);
                d += 4;
            }
        }
        if (!data.empty())
            std::memcpy(d, data.data(), data.size());
        // The mailbox is filled last, when the command it points to is complete.
        srv->mailbox->size = size;
        srv->mailbox->address = board::addr(command);
    }
    int32_t result() const { return int32_t(load_be32(command + 8)); }
    ZkDaq_server *srv = nullptr;
    uint8_t *command = nullptr;
};

TEST_F(DaqCalibration, OnlyTheNextSequenceNumberRuns)
{
    // The server has handled nothing yet and waits for number 1, so number 2 is left unanswered.
    place(false, 2, {{board::addr(values), 4}}, 60);
    EXPECT_EQ(ZkDaq_ProcessCalibrationCommands(nullptr, srv), 0);
    EXPECT_EQ(uint32_t(srv->mailbox->sequence), 0u);
    place(false, 1, {{board::addr(values), 4}, {board::addr(values) + 4, 2}}, 60);
    EXPECT_EQ(ZkDaq_ProcessCalibrationCommands(nullptr, srv), 0);
    EXPECT_EQ(uint32_t(srv->mailbox->sequence), 1u);
    EXPECT_EQ(result(), 6);
    EXPECT_EQ(std::memcmp(command + 12, values, 6), 0);
    EXPECT_EQ(uint32_t(srv->mailbox->size), 0u);
    EXPECT_EQ(uint32_t(srv->mailbox->address), 0u);
    // The number after 65535 is 0, as the command holds 16 bits of it.
    srv->calibration_sequence = 65535;
    place(false, 0, {}, 12);
    EXPECT_EQ(ZkDaq_ProcessCalibrationCommands(nullptr, srv), 0);
    EXPECT_EQ(result(), 0);
    EXPECT_EQ(srv->calibration_sequence, 0u);
}

TEST_F(DaqCalibration, ReadThatDoesNotFitAndWrite)
{
    // Behind the 12-byte header 48 bytes are free: the first variable fits with 20, both together
    // would need 60. What was copied before the error stays.
    place(false, 1, {{board::addr(values), 20}, {board::addr(values), 40}}, 60);
    ZkDaq_ProcessCalibrationCommands(nullptr, srv);
    EXPECT_EQ(result(), ZKDAQ_ERR_RING_FULL);
    EXPECT_EQ(std::memcmp(command + 12, values, 20), 0);
    place(true, 2, {{board::addr(values) + 100, 8}}, 44, {1, 2, 3, 4, 5, 6, 7, 8});
    ZkDaq_ProcessCalibrationCommands(nullptr, srv);
    EXPECT_EQ(result(), 8);
    EXPECT_EQ(values[100], 1);
    EXPECT_EQ(values[107], 8);
}

TEST_F(DaqCalibration, TooShortCommandsAreAnsweredNotLeftWaiting)
{
    // Three descriptors need 12 + 72 = 84 bytes, more than the 60 given. The sequence number is
    // still taken up, so the host gets a negative result and can go on.
    place(false, 1, {{board::addr(values), 4}, {board::addr(values), 4}, {board::addr(values), 4}}, 60);
    EXPECT_EQ(ZkDaq_ProcessCalibrationCommands(nullptr, srv), 0);
    EXPECT_EQ(uint32_t(srv->mailbox->sequence), 1u);
    EXPECT_LT(result(), 0);
    place(false, 2, {{board::addr(values), 4}}, 60);
    heap_fail_nth_alloc(1);
    EXPECT_EQ(ZkDaq_ProcessCalibrationCommands(nullptr, srv), ZKDAQ_ERR_NULL);
    heap_fail_nth_alloc(0);
    EXPECT_EQ(uint32_t(srv->mailbox->sequence), 2u);
    EXPECT_EQ(result(), ZKDAQ_ERR_NULL);
}

TEST_F(DaqCalibration, NullLinksReadAsZerosAndAreNotWritten)
{
    auto *p = reinterpret_cast<uint32_t *>(values + 200);
    *p = 0;
    place(false, 1, {{board::addr(p), 4, 1, {0}}}, 60);
    // The value goes where the descriptor's (non-zero) address word was.
    ZkDaq_ProcessCalibrationCommands(nullptr, srv);
    EXPECT_EQ(result(), 4);
    EXPECT_EQ(load_be32(command + 12), 0u);
    place(true, 2, {{board::addr(p), 4, 1, {0}}}, 40, {9, 9, 9, 9});
    ZkDaq_ProcessCalibrationCommands(nullptr, srv);
    // The 4 bytes count as written although the link is null and nothing is stored.
    EXPECT_EQ(result(), 4);
    EXPECT_EQ(*p, 0u);
}

}  // namespace
