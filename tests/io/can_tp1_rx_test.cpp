#include "can/zkmcr.h"
#include "frame/heap.h"
#include "can_tp1_board.h"

namespace {

class CanTp1RxTest : public CanTp1Test {
protected:
    void SetUp() override
    {
        CanTp1Test::SetUp();
        bring_up();
        ch = can_tp1_channel_init(TP1_MODULE, 0, 500000, 0, -1);
        ASSERT_NE(ch, nullptr);
    }
    void frame(uint32_t id, std::initializer_list<uint8_t> bytes, bool ext = false)
    {
        board::cantp1_frame f{0, id, ext, static_cast<uint8_t>(bytes.size()), {}, 0};
        unsigned k = 0;
        for (uint8_t b : bytes)
            f.data[k++] = b;
        board::cantp1_model_receive(model, f);
    }

    can_tp1_channel_rec *ch = nullptr;
};

TEST_F(CanTp1RxTest, AnRxUpdateOf11WordsIsDecoded)
{
    can_tp1_msg_rec *rx = can_tp1_msg_rx_register(ch, 0, 0, 0, 0x07, -1);
    const uint32_t any = 0;
    can_tp1_msg_set(rx, 1, &any);
    board::cpu_spend(board::time_rate() / 2);  // half a second on the module's timer
    frame(0x123, {0xDE, 0xAD, 0xBE, 0xEF, 1});
    uint32_t w[CAN_TP1_MAX_UPDATE], entry;
    // the update as it lies in the ring: 11 words
    zkmcom_set set = can_tp1_task_list[TP1_SLOT];
    const uint32_t at = set[0]->data_read;
    EXPECT_EQ(board::dpm_peer_read(board::cantp1_model_dpm(model), set[0]->data_base + 2 * (at + 1)), 11);
    (void)w;
    (void)entry;
    EXPECT_EQ(can_tp1_msg_read(rx), 0);
    EXPECT_EQ(rx->id, 0x123u);
    EXPECT_EQ(rx->format, 0u);
    EXPECT_EQ(rx->length, 5u);
    EXPECT_EQ(rx->data[0], 0xDEu);
    EXPECT_EQ(rx->data[4], 1u);
    EXPECT_EQ(rx->data[5], 0u);
    EXPECT_NEAR(rx->time, 0.5, 0.01);
    EXPECT_EQ(rx->processed, 1u);
}

TEST_F(CanTp1RxTest, TwoUpdatesBeforeAReadGive6ThenNothing)
{
    can_tp1_msg_rec *rx = can_tp1_msg_rx_register(ch, 0, 0x55, 0, 0x01, -1);
    frame(0x55, {1});
    frame(0x55, {2});
    frame(0x56, {3});  // another identifier: not this message
    EXPECT_EQ(can_tp1_msg_read(rx), 6);
    EXPECT_EQ(rx->data[0], 2u);
    EXPECT_EQ(can_tp1_msg_read(rx), 5);
    EXPECT_EQ(rx->processed, 0u);
}

TEST_F(CanTp1RxTest, DeltaAcrossTheWrapOfThe31BitCount)
{
    can_tp1_msg_rec m{};
    m.inform = CAN_TP1_INF_TIME;
    m.channel = ch;
    m.last_count_low = 0x7FFFFFF0u;
    const uint32_t words[3] = {0x0010, 0x0000, 1};
    can_tp1_msg_decode(&m, words);
    // 0x20 ticks: 0x10 to the wrap and 0x10 after it
    EXPECT_FLOAT_EQ(m.delta_time, float(0x20 * 8.0 / 24000000.0));
    EXPECT_EQ(m.last_count_low, 0x10u);
    EXPECT_EQ(m.last_count_high, 1u);
    EXPECT_DOUBLE_EQ(m.time, (2147483648.0 + 0x10) * 8.0 / 24000000.0);
}

TEST_F(CanTp1RxTest, UnpackingOddLengthsAndClampingLongOnes)
{
    uint32_t bytes[8];
    const uint32_t two[2] = {0xBBAA, 0xDDCC};
    can_tp1_unpack_block_16in8(two, bytes, 3);
    EXPECT_EQ(bytes[0], 0xAAu);
    EXPECT_EQ(bytes[1], 0xBBu);
    EXPECT_EQ(bytes[2], 0xCCu);
    EXPECT_EQ(bytes[3], 0u);  // d is discarded
    can_tp1_msg_rec m{};
    m.inform = CAN_TP1_INF_DATA;
    m.channel = ch;
    const uint32_t update[5 + 4] = {200, 0x0201, 0x0403, 0x0605, 0x0807, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
    can_tp1_msg_decode(&m, update);
    EXPECT_EQ(m.length, 8u);
    EXPECT_EQ(m.data[7], 8u);
}

// The packing helpers given a null block for a length that moves data
// through it: nothing is read or written (the null block was, and the
// unpacking zeroed eight bytes of a null output even for no length); a null
// block that nothing moves through is no block.
TEST_F(CanTp1RxTest, PackingWithANullBlockMovesNothing)
{
    uint32_t out[8], in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (uint32_t length : {0u, 1u, 8u, 9u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        std::fill(std::begin(out), std::end(out), 0xEEu);
        can_tp1_unpack_block_16in8(nullptr, out, length);
        can_tp1_pack_block_8in16(nullptr, out, length);
        EXPECT_EQ(out[0], length == 0 ? 0u : 0xEEu) << "no words for no bytes";
        EXPECT_EQ(out[7], length == 0 ? 0u : 0xEEu);
        can_tp1_unpack_block_16in8(in, nullptr, length);
        can_tp1_pack_block_8in16(in, nullptr, length);
    }
}

TEST_F(CanTp1RxTest, SyncWithZeroWritesZerosAndRaisesSubInterrupt0)
{
    board::dpm_model *dpm = board::cantp1_model_dpm(model);
    board::dpm_peer_write(dpm, CAN_TP1_DPM_SYNC_LOW, 0x1111);
    board::dpm_peer_write(dpm, CAN_TP1_DPM_SYNC_HIGH, 0x2222);
    can_tp1_timer_synch_reset(TP1_SLOT);
    EXPECT_EQ(board::dpm_peer_read(dpm, CAN_TP1_DPM_SYNC_LOW), 0);
    EXPECT_EQ(board::dpm_peer_read(dpm, CAN_TP1_DPM_SYNC_MID), 0);
    EXPECT_EQ(board::dpm_peer_read(dpm, CAN_TP1_DPM_SYNC_HIGH), 0);
    EXPECT_EQ(board::dpm_peer_read(dpm, CAN_TP1_DPM_SEND_FLAG), 1);  // sub-interrupt 0 raised
    EXPECT_EQ(board::dpm_peer_read(dpm, CAN_TP1_DPM_SEND_ACK), 1);   // and taken by the module
    board::cpu_spend(board::time_rate() * 3);
    can_tp1_timer_synch(TP1_SLOT);
    uint32_t high;
    const uint32_t low = board::cantp1_model_sync_count(model, &high);
    EXPECT_NEAR(low * 8.0 / 24000000.0, ts_time_read(), 1e-3);
}

TEST_F(CanTp1RxTest, BufferWarningDrainsTheNamedClient)
{
    can_tp1_service_rec *svc = can_tp1_service_register(ch, 0x1);
    board::cantp1_model_set_bus_state(model, 0, 0x80);
    ASSERT_EQ(can_tp1_service_request(svc), 0);
    board::mslave_peer *peer = board::cantp1_model_peer(model);
    board::mslave_peer_status_set(peer, 0, 9);
    can_tp1_bufferwarn_handler(TP1_MODULE);  // client 9: nothing
    EXPECT_EQ(board::mslave_peer_status(peer, 0), 0);
    EXPECT_EQ(can_tp1_task_list[TP1_SLOT][6]->table[svc->entry]->update_counter, 0u);
    board::mslave_peer_status_set(peer, 0, 6);
    can_tp1_bufferwarn_handler(TP1_MODULE);
    EXPECT_EQ(can_tp1_task_list[TP1_SLOT][6]->table[svc->entry]->update_counter, 1u);
    EXPECT_EQ(can_tp1_service_read(svc), 0);
    EXPECT_EQ(svc->bus_state, 2u);
}

TEST_F(CanTp1RxTest, ReceiveCallbacksTakeTheUpdatesInstead)
{
    static std::vector<uint32_t> seen;
    seen.clear();
    can_tp1_msg_rec *rx = can_tp1_msg_rx_register(ch, 0, 0x77, 0, 0x03, -1);
    rx->rx_callback = [](can_tp1_msg_rec *, const uint32_t *w) { seen.push_back(w[0]); };
    frame(0x77, {9});
    can_tp1_msg_update_all(TP1_SLOT, 0);
    EXPECT_EQ(seen, std::vector<uint32_t>{0x77});
    EXPECT_EQ(can_tp1_msg_queue_level(rx), 0u);
}

TEST_F(CanTp1RxTest, AllDataClearThrowsAwayWhatWasReceived)
{
    can_tp1_msg_rec *rx = can_tp1_msg_rx_register(ch, 2, 0x10, 0, 0x01, -1);
    frame(0x10, {1, 2});
    can_tp1_msg_update_all(TP1_SLOT, 2);
    ASSERT_EQ(can_tp1_msg_queue_level(rx), 1u);
    can_tp1_all_data_clear(TP1_MODULE);
    EXPECT_EQ(can_tp1_msg_queue_level(rx), 0u);
    EXPECT_EQ(can_tp1_msg_read(rx), 5);
}

TEST_F(CanTp1RxTest, TimeConversions)
{
    EXPECT_DOUBLE_EQ(can_tp1_time_convert(3000000, 0), 1.0);
    EXPECT_EQ(can_tp1_time2count(1.0f), 3000000u);
    EXPECT_DOUBLE_EQ(can_tp1_tcount2tstamp(TP1_MODULE, 0, 1), 2147483648.0 * 8.0 / 24000000.0);
    EXPECT_EQ(can_tp1_tstamp2tcount(TP1_MODULE, 0.5f), 1500000u);
    // a time that is no number counts nothing; an endless one the most there is
    const float nan = __builtin_nanf("");
    EXPECT_EQ(can_tp1_time2count(nan), 0u);
    EXPECT_EQ(can_tp1_tstamp2tcount(TP1_MODULE, nan), 0u);
    EXPECT_EQ(can_tp1_tstamp2tcount(TP1_MODULE, __builtin_inff()), 0xFFFFFFFFu);
}

// The module's timer counts 2^47 ticks before it wraps: a synchronisation
// time past that wraps with it, one that is no finite number sets 0.
TEST_F(CanTp1RxTest, SynchronisationTimesWrapWithTheTimer)
{
    // The ticks the three words name: the high word counts 2^31 ticks.
    const auto ticks = [] {
        const uint64_t low = zk7310_dpm_read_fcn(TP1_MODULE, CAN_TP1_DPM_SYNC_LOW, 0) |
                             uint64_t(zk7310_dpm_read_fcn(TP1_MODULE, CAN_TP1_DPM_SYNC_MID, 0)) << 16;
        return int64_t(zk7310_dpm_read_fcn(TP1_MODULE, CAN_TP1_DPM_SYNC_HIGH, 0)) * 2147483648 + int64_t(low);
    };
    const double tick = 8.0 / 24000000.0, wrap = 65536.0 * 2147483648.0 * tick;
    can_tp1_sync_time(TP1_SLOT, 1000.5);
    const int64_t in_range = ticks();
    EXPECT_NEAR(double(in_range), 3001500000.0, 1.0);
    can_tp1_sync_time(TP1_SLOT, 3 * wrap + 1000.5);
    EXPECT_NEAR(double(ticks()), double(in_range), 1.0);  // the sum's rounding, a tick at most
    for (double bad : {__builtin_inf(), __builtin_nan(""), -1.0}) {
        can_tp1_sync_time(TP1_SLOT, bad);
        EXPECT_EQ(ticks(), 0) << bad;
    }
}

}  // namespace

namespace {

class CanTp1RingTest : public CanTp1RxTest {
protected:
    void SetUp() override
    {
        CanTp1RxTest::SetUp();
        zkmcr_forget();  // the board's initialisation registers the ring module
        zkmcr_init();
    }
    // An RX message of every identifier that owns a ring of `depth` updates.
    can_tp1_msg_rec *owner(uint32_t inform, uint32_t depth, uint32_t id = 0x55)
    {
        can_tp1_msg_rec *rx = can_tp1_msg_rx_register(ch, 0, id, 0, inform, -1);
        EXPECT_EQ(can_tp1_msg_set(rx, 16, &depth), 0);
        EXPECT_GE(rx->ring, 0);
        return rx;
    }
    can_tp1_msg_rec *reader(can_tp1_msg_rec *of, uint32_t mode = ZKMCR_MODE_PUSH)
    {
        can_tp1_msg_rec *r = nullptr;
        EXPECT_EQ(can_tp1_zkmcr_client_create(of, mode, nullptr, &r), 0);
        return r;
    }
    // A reader of the ring of 0x55, the ring of 0x66 with a reader, and a TX
    // message with identifier and time that writes into either.
    struct rings {
        can_tp1_msg_rec *in_reader, *out, *out_reader, *tx;
    };
    rings loop_back_rings()
    {
        can_tp1_msg_rec *out = owner(0x03, 4, 0x66);
        return {reader(owner(0x03, 4, 0x55)), out, reader(out),
                can_tp1_msg_tx_register(ch, 0, 0x78, 0, 0x06, -1, 0, 0, 0)};
    }
};

TEST_F(CanTp1RingTest, EveryReaderSeesEveryUpdateAtItsOwnPace)
{
    can_tp1_msg_rec *rx = owner(0x03, 4);
    can_tp1_msg_rec *a = reader(rx), *b = reader(rx);
    EXPECT_EQ(a->owner, rx);
    frame(0x55, {1});
    frame(0x55, {2});
    can_tp1_msg_update_all(TP1_SLOT, 0);
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(a), 0);
    EXPECT_EQ(a->data[0], 1u);
    EXPECT_EQ(a->id, 0x55u);
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(a), 0);
    EXPECT_EQ(a->data[0], 2u);
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(a), 5);
    EXPECT_EQ(a->processed, 0u);
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(b), 0);
    EXPECT_EQ(b->data[0], 1u);
    // the owner's own queue stays empty: the ring took the updates
    EXPECT_EQ(can_tp1_msg_read_from_mem(rx), 5);
    // a clear moves every reader to the newest update
    frame(0x55, {3});
    can_tp1_all_data_clear(TP1_MODULE);
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(b), 5);
}

TEST_F(CanTp1RingTest, AnOverrunReaderReportsItsModeOnce)
{
    can_tp1_msg_rec *rx = owner(0x01, 2);
    can_tp1_msg_rec *slow = reader(rx, ZKMCR_MODE_PUSH);
    for (uint8_t k = 1; k <= 3; ++k)
        frame(0x55, {k});
    can_tp1_msg_update_all(TP1_SLOT, 0);
    EXPECT_EQ(rx->read_status, uint32_t(ZKMCR_PUSHED));
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(slow), 1);  // pushed on: the oldest is gone
    EXPECT_EQ(slow->data[0], 2u);
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(slow), 0);
    EXPECT_EQ(slow->data[0], 3u);
}

TEST_F(CanTp1RingTest, TxElementsNeedTheGroupsTheOwnerDecodes)
{
    can_tp1_msg_rec *rx = owner(0x07, 4);
    can_tp1_msg_rec *r = reader(rx);
    can_tp1_msg_rec *tx_plain = can_tp1_msg_tx_register(ch, 0, 0x77, 0, 0x02, -1, 0, 0, 0);
    const uint32_t data[3] = {0xA, 0xB, 0xC};
    EXPECT_EQ(can_tp1_tx_msg_write_to_zkmcr(tx_plain, 3, data, rx), 5);  // no time group
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(r), 5);
    can_tp1_msg_rec *tx = can_tp1_msg_tx_register(ch, 0, 0x78, 0, 0x06, -1, 0, 0, 0);
    tx->last_count_low = 0x30000;
    EXPECT_EQ(can_tp1_tx_msg_write_to_zkmcr(tx, 3, data, rx), 0);
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(r), 0);
    EXPECT_EQ(r->id, 0x78u);
    EXPECT_EQ(r->length, 3u);
    EXPECT_EQ(r->data[2], 0xCu);
    EXPECT_EQ(r->last_count_low, 0x30000u);
}

TEST_F(CanTp1RingTest, LoopBackCarriesTheReceivedIdentifierWithNewData)
{
    can_tp1_msg_rec *in = owner(0x03, 4, 0x55);
    can_tp1_msg_rec *in_reader = reader(in);
    can_tp1_msg_rec *out = owner(0x03, 4, 0x66);
    can_tp1_msg_rec *out_reader = reader(out);
    frame(0x55, {9, 9});
    can_tp1_msg_update_all(TP1_SLOT, 0);
    const uint32_t data[2] = {0x11, 0x22};
    EXPECT_EQ(can_tp1_tx_msg_read_loopback(in_reader, 2, data, out), 0);
    EXPECT_EQ(in_reader->id, 0x55u);
    EXPECT_EQ(in_reader->length, 0u);  // the reader's data are not touched
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(out_reader), 0);
    EXPECT_EQ(out_reader->id, 0x55u);
    EXPECT_EQ(out_reader->length, 2u);
    EXPECT_EQ(out_reader->data[1], 0x22u);
    EXPECT_EQ(can_tp1_tx_msg_read_loopback(in_reader, 2, data, out), 5);  // nothing new
    // an owner that wants time stamps the reader lacks gets nothing
    can_tp1_msg_rec *timed = owner(0x07, 4, 0x67);
    can_tp1_msg_rec *timed_reader = reader(timed);
    frame(0x55, {1});
    can_tp1_msg_update_all(TP1_SLOT, 0);
    EXPECT_EQ(can_tp1_tx_msg_read_loopback(in_reader, 2, data, timed), 0);
    EXPECT_EQ(timed->read_status, 5u);
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(timed_reader), 5);
}

// No block for a length is refused as by the other calls that take data:
// nothing goes into the ring, the reader's element stays, the right call works.
TEST_F(CanTp1RingTest, ANullBlockForALengthWritesNoElement)
{
    const auto [in_reader, out, out_reader, tx] = loop_back_rings();
    const uint32_t data[2] = {0x11, 0x22};
    EXPECT_EQ(can_tp1_tx_msg_write_to_zkmcr(tx, 2, nullptr, out), 5);
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(out_reader), 5);
    EXPECT_EQ(can_tp1_tx_msg_write_to_zkmcr(tx, 2, data, out), 0);
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(out_reader), 0);
    EXPECT_EQ(out_reader->length, 2u);

    frame(0x55, {9, 9});
    can_tp1_msg_update_all(TP1_SLOT, 0);
    EXPECT_EQ(can_tp1_tx_msg_read_loopback(in_reader, 2, nullptr, out), 5);
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(out_reader), 5);
    EXPECT_EQ(can_tp1_tx_msg_read_loopback(in_reader, 2, data, out), 0);  // the element was kept
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(out_reader), 0);
    EXPECT_EQ(out_reader->id, 0x55u);
    EXPECT_EQ(out_reader->data[1], 0x22u);
}

// Each ring call given no block, nothing, or more than an element holds:
// lengths past 8 are cut to the 8 bytes a frame has, a refusal leaves the
// ring, its readers and the heap as they were, and the right call then works.
TEST_F(CanTp1RingTest, EveryRingCallAtItsLimitsLeavesTheRingForTheRightCall)
{
    const auto [in_reader, out, out_reader, tx] = loop_back_rings();
    const uint32_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint32_t used = dlmalloc_bytes_in_use();
    const uint32_t readers = out->reader_count;

    // refused: a reader with no place to go, a depth from no value, a read of the owner
    EXPECT_EQ(can_tp1_zkmcr_client_create(out, ZKMCR_MODE_PUSH, nullptr, nullptr), 5);
    EXPECT_EQ(can_tp1_msg_set(out, 16, nullptr), 7);
    EXPECT_EQ(can_tp1_msg_set(out, 8, nullptr), 7);
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(out), 5);
    EXPECT_EQ(can_tp1_tx_msg_read_loopback(out, 2, data, out), 5);  // an owner is no reader
    EXPECT_EQ(out->reader_count, readers);
    EXPECT_EQ(dlmalloc_bytes_in_use(), used);

    const struct {
        uint32_t length;
        const uint32_t *data;
        uint32_t stored;
    } writes[] = {{0, nullptr, 0}, {0, data, 0}, {8, data, 8}, {9, data, 8}, {0x80000000u, data, 8}, {0xFFFFFFFFu, data, 8}};
    for (const auto &w : writes) {
        SCOPED_TRACE(w.length);
        ASSERT_EQ(can_tp1_tx_msg_write_to_zkmcr(tx, w.length, w.data, out), 0);
        ASSERT_EQ(can_tp1_msg_read_from_zkmcr(out_reader), 0);
        EXPECT_EQ(out_reader->length, w.stored);
        for (uint32_t k = 0; k < 8; ++k)
            EXPECT_EQ(out_reader->data[k], k < w.stored ? data[k] : 0u) << k;
        EXPECT_EQ(can_tp1_msg_read_from_zkmcr(out_reader), 5);

        frame(0x55, {9, 9, 9});
        can_tp1_msg_update_all(TP1_SLOT, 0);
        ASSERT_EQ(can_tp1_tx_msg_read_loopback(in_reader, w.length, w.data, out), 0);
        ASSERT_EQ(can_tp1_msg_read_from_zkmcr(out_reader), 0);
        EXPECT_EQ(out_reader->id, 0x55u);
        EXPECT_EQ(out_reader->length, w.stored);
        for (uint32_t k = 0; k < 8; ++k)
            EXPECT_EQ(out_reader->data[k], k < w.stored ? data[k] : 0u) << k;
    }

    // the right calls after the refusals: a reader of any mode, a depth
    can_tp1_msg_rec *r = nullptr;
    for (const uint32_t mode : {0u, 5u, 0xFFFFFFFFu}) {
        ASSERT_EQ(can_tp1_zkmcr_client_create(out, mode, nullptr, &r), 0) << mode;
        EXPECT_EQ(can_tp1_tx_msg_write_to_zkmcr(tx, 1, data, out), 0);
        EXPECT_EQ(can_tp1_msg_read_from_zkmcr(r), 0);
        EXPECT_EQ(r->data[0], 1u);
    }
    const uint32_t depth = 1;
    EXPECT_EQ(can_tp1_msg_set(out, 16, &depth), 0);
    EXPECT_EQ(can_tp1_tx_msg_write_to_zkmcr(tx, 2, data, out), 0);
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(out_reader), 0);
    EXPECT_EQ(out_reader->data[1], 2u);
}

// A reader's overrun callback that gives other messages rings of their own:
// the ring table grows under the write that asked, which still lands.
can_tp1_msg_rec *ring_others[8];
int give_others_rings(uint32_t, uint32_t, const void *)
{
    uint32_t depth = 16;
    for (can_tp1_msg_rec *m : ring_others)
        can_tp1_msg_set(m, 16, &depth);
    return ZKMCR_MODE_PUSH;
}

TEST_F(CanTp1RingTest, AnOverrunCallbackThatMakesRingsLosesNoUpdate)
{
    owner(0x01, 4, 0x40);  // the asking ring is not the table's first entry
    can_tp1_msg_rec *rx = owner(0x01, 1);
    for (uint32_t k = 0; k < 8; ++k)
        ring_others[k] = can_tp1_msg_rx_register(ch, 0, 0x100 + k, 0, 0x01, -1);
    can_tp1_msg_rec *r = nullptr;
    ASSERT_EQ(can_tp1_zkmcr_client_create(rx, ZKMCR_MODE_CALLBACK, give_others_rings, &r), 0);
    frame(0x55, {1});
    frame(0x55, {2});
    can_tp1_msg_update_all(TP1_SLOT, 0);
    EXPECT_EQ(rx->read_status, uint32_t(ZKMCR_PUSHED));
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(r), int(ZKMCR_MODE_CALLBACK));
    EXPECT_EQ(r->data[0], 2u);
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(r), 5);
    frame(0x55, {3});
    can_tp1_msg_update_all(TP1_SLOT, 0);
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(r), 0);
    EXPECT_EQ(r->data[0], 3u);
}

// A second depth rebuilds the message's ring: its readers read the new one,
// and ten rebuilds leave the heap as one did.
TEST_F(CanTp1RingTest, ARingSetAgainKeepsItsReadersAndLeaksNothing)
{
    can_tp1_msg_rec *rx = owner(0x01, 4);
    can_tp1_msg_rec *a = reader(rx);
    frame(0x55, {1});
    can_tp1_msg_update_all(TP1_SLOT, 0);
    uint32_t depth = 2;
    ASSERT_EQ(can_tp1_msg_set(rx, 16, &depth), 0);
    const uint32_t used = dlmalloc_bytes_in_use();
    for (int k = 0; k < 10; ++k)
        ASSERT_EQ(can_tp1_msg_set(rx, 16, &depth), 0);
    EXPECT_EQ(dlmalloc_bytes_in_use(), used);
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(a), 5);  // unread updates went with the old ring
    frame(0x55, {2});
    can_tp1_msg_update_all(TP1_SLOT, 0);
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(a), 0);
    EXPECT_EQ(a->data[0], 2u);
}

// A ring the heap cannot hold, first or set again: error 7, never the end of
// the image; a message keeps the ring it had, its reader still reads it, and
// the next depth that fits works.
TEST_F(CanTp1RingTest, ARingTheHeapCannotHoldIsRefusedAndTheOldOneStays)
{
    can_tp1_msg_rec *first = can_tp1_msg_rx_register(ch, 0, 0x56, 0, 0x01, -1);
    const uint32_t huge = 0x7FFFFFF0u, fits = 4;
    EXPECT_EQ(can_tp1_msg_set(first, 16, &huge), 7);
    EXPECT_LT(first->ring, 0);
    EXPECT_EQ(can_tp1_msg_set(first, 16, &fits), 0);
    EXPECT_GE(first->ring, 0);

    can_tp1_msg_rec *rx = owner(0x01, 4);
    can_tp1_msg_rec *a = reader(rx);
    const int32_t ring = rx->ring;
    frame(0x55, {1});
    can_tp1_msg_update_all(TP1_SLOT, 0);
    const uint32_t used = dlmalloc_bytes_in_use();
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(can_tp1_msg_set(rx, 16, &huge), 7);
    EXPECT_EQ(dlmalloc_bytes_in_use(), used);
    EXPECT_EQ(rx->ring, ring);
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(a), 0);
    EXPECT_EQ(a->data[0], 1u);
    EXPECT_EQ(can_tp1_msg_set(rx, 16, &fits), 0);
    EXPECT_EQ(rx->ring, ring);
}

// A reader whose record, table room or ring reader the heap cannot give:
// the image ends with error 101, and the owner holds nothing of the half-made
// reader (its readers and the ring's readers are the ones it had).
TEST_F(CanTp1RingTest, AReaderTheHeapCannotHoldEndsWith101AndIsNotKept)
{
    can_tp1_msg_rec *rx = owner(0x01, 4);
    can_tp1_msg_rec *a = reader(rx);
    for (unsigned n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n);
        ASSERT_LE(n, 16u);
        msg_capture_take();
        can_tp1_msg_rec *r = nullptr;
        heap_fail_nth_alloc(n);
        int result = -1;
        bool ended = false;
        try {
            result = can_tp1_zkmcr_client_create(rx, ZKMCR_MODE_PUSH, nullptr, &r);
        } catch (const board_exit_called &e) {
            ended = true;
            EXPECT_EQ(e.status, 1);
        }
        heap_fail_nth_alloc(0);
        if (!ended) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(rx->reader_count, 2u);
            break;
        }
        auto msgs = msg_capture_take();
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs.back().number, 101);
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(rx->reader_count, 1u);
        EXPECT_EQ(rx->readers[0], a);
    }
}

// A queue depth given to any record of a ring (its owner, a reader, a
// reader made of a reader) after the readers were made: none frees the queue
// another still reads, and the owner's updates go on reaching its ring and
// its own queue reads.
TEST_F(CanTp1RingTest, AQueueDepthOfAnyRecordOfARingFreesNothingAnotherHolds)
{
    for (int who = 0; who < 3; ++who) {
        SCOPED_TRACE(who == 0 ? "reader" : who == 1 ? "owner" : "a reader's reader");
        can_tp1_msg_rec *rx = owner(0x01, 4, 0x55 + who);
        can_tp1_msg_rec *a = reader(rx);
        can_tp1_msg_rec *b = reader(a);
        EXPECT_EQ(b->owner, rx);
        uint32_t items = 8;
        EXPECT_EQ(can_tp1_msg_set(who == 0 ? a : who == 1 ? rx : b, 8, &items), 0);
        for (size_t size = 16; size <= 256; size += 8)  // the freed blocks taken over at once
            std::memset(hblib_malloc(size), 0x7F, size);
        for (can_tp1_msg_rec *m : {rx, a, b}) {
            EXPECT_EQ(can_tp1_msg_queue_level(m), 0u);
            EXPECT_EQ(can_tp1_msg_read_from_mem(m), 5);
        }
        frame(0x55 + who, {1});
        can_tp1_msg_update_all(TP1_SLOT, 0);
        for (can_tp1_msg_rec *m : {a, b}) {
            EXPECT_EQ(can_tp1_msg_read_from_zkmcr(m), 0);
            EXPECT_EQ(m->data[0], 1u);
        }
    }
}

// Writes into a ring through any record of it (its owner, a reader, a
// reader's reader): the owner takes the ring's result and every reader its
// own overrun state, as a write through the owner gives them. A reader's
// reader overrun and read reports the push like the others.
TEST_F(CanTp1RingTest, AWriteThroughAnyRecordOfARingSetsEveryReadersStatus)
{
    can_tp1_msg_rec *tx = can_tp1_msg_tx_register(ch, 0, 0x77, 0, 0x00, -1, 0, 0, 0);
    const uint32_t data[1] = {0x5};
    for (int via = 0; via < 3; ++via) {
        SCOPED_TRACE(via == 0 ? "the owner" : via == 1 ? "a reader" : "a reader's reader");
        can_tp1_msg_rec *rx = owner(0x01, 1, 0x60 + via);
        can_tp1_msg_rec *a = reader(rx);
        can_tp1_msg_rec *b = reader(a);
        can_tp1_msg_rec *target = via == 0 ? rx : via == 1 ? a : b;
        EXPECT_EQ(can_tp1_tx_msg_write_to_zkmcr(tx, 1, data, target), int(ZKMCR_WRITTEN));
        EXPECT_EQ(can_tp1_tx_msg_write_to_zkmcr(tx, 1, data, target), int(ZKMCR_PUSHED));
        EXPECT_EQ(rx->read_status, uint32_t(ZKMCR_PUSHED));
        for (can_tp1_msg_rec *m : {a, b}) {
            EXPECT_EQ(can_tp1_msg_read_from_zkmcr(m), int(ZKMCR_MODE_PUSH)) << (m == a ? "a" : "b");
            EXPECT_EQ(m->data[0], 5u);
        }
    }
}

// A ring's owner is no reader of it: a read or loop-back read through the
// owner takes nothing, and leaves every reader its updates (the owner read
// through the first reader's place in the ring and took its updates).
TEST_F(CanTp1RingTest, AnOwnerReadsNoUpdateOfItsReaders)
{
    can_tp1_msg_rec *rx = owner(0x03, 4);
    can_tp1_msg_rec *out = owner(0x03, 4, 0x66);
    can_tp1_msg_rec *a = reader(rx);
    can_tp1_msg_rec *out_reader = reader(out);
    frame(0x55, {1});
    can_tp1_msg_update_all(TP1_SLOT, 0);
    const uint32_t data[1] = {9};
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(rx), 5);
    EXPECT_EQ(can_tp1_tx_msg_read_loopback(rx, 1, data, out), 5);
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(out_reader), 5) << "nothing was looped back";
    EXPECT_EQ(can_tp1_msg_read_from_zkmcr(a), 0);
    EXPECT_EQ(a->data[0], 1u);
}

// An overrun callback of a reader is the user's code run inside the ring's
// write: it may make readers of the ring, give any record of it a queue or
// ring depth, clear the module's data, drain the client again or write into
// the very ring that asks. None of them ends the image or loses the reader's
// next update (a write into the asking ring asked the callback again, without
// end).
int (*ring_action)();
can_tp1_msg_rec *ring_rx, *ring_tx;
int run_ring_action(uint32_t, uint32_t, const void *) { return ring_action(); }

TEST_F(CanTp1RingTest, AnOverrunCallbackMayDoAnythingToItsRing)
{
    const struct {
        const char *name;
        int (*action)();
    } cases[] = {
        {"a reader of the owner", [] {
             can_tp1_msg_rec *r = nullptr;
             can_tp1_zkmcr_client_create(ring_rx, ZKMCR_MODE_PUSH, nullptr, &r);
             return int(ZKMCR_MODE_PUSH);
         }},
        {"a reader of a reader", [] {
             can_tp1_msg_rec *r = nullptr;
             can_tp1_zkmcr_client_create(ring_rx->readers[0], ZKMCR_MODE_CALLBACK, run_ring_action, &r);
             return int(ZKMCR_MODE_PUSH);
         }},
        {"a queue depth", [] {
             uint32_t items = 4;
             can_tp1_msg_set(ring_rx->readers[0], 8, &items);
             return int(ZKMCR_MODE_PUSH);
         }},
        {"a ring depth", [] {
             uint32_t depth = 3;
             can_tp1_msg_set(ring_rx->readers[0], 16, &depth);
             return int(ZKMCR_MODE_PUSH);
         }},
        {"a clear", [] {
             can_tp1_all_data_clear(TP1_MODULE);
             return int(ZKMCR_MODE_PUSH);
         }},
        {"a drain", [] {
             can_tp1_msg_update_all(TP1_SLOT, 0);
             return int(ZKMCR_MODE_PUSH);
         }},
        {"a write into the asking ring", [] {
             const uint32_t d[1] = {7};
             can_tp1_tx_msg_write_to_zkmcr(ring_tx, 1, d, ring_rx);
             return int(ZKMCR_MODE_PUSH);
         }},
    };
    ring_tx = can_tp1_msg_tx_register(ch, 0, 0x77, 0, 0x00, -1, 0, 0, 0);
    uint32_t id = 0x100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ring_action = c.action;
        ring_rx = owner(0x01, 1, id);
        can_tp1_msg_rec *r = nullptr;
        ASSERT_EQ(can_tp1_zkmcr_client_create(ring_rx, ZKMCR_MODE_CALLBACK, run_ring_action, &r), 0);
        for (uint8_t k = 1; k <= 4; ++k)
            frame(id, {k});
        can_tp1_msg_update_all(TP1_SLOT, 0);
        while (can_tp1_msg_read_from_zkmcr(r) != 5) {
        }
        frame(id, {9});
        can_tp1_msg_update_all(TP1_SLOT, 0);
        EXPECT_NE(can_tp1_msg_read_from_zkmcr(r), 5);
        EXPECT_EQ(r->data[0], 9u);
        ++id;
    }
}

}  // namespace
