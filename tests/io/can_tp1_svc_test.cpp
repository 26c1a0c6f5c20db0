#include <algorithm>
#include <functional>

#include "can_tp1_board.h"

namespace {

class CanTp1SvcTest : public CanTp1Test {
protected:
    void up(uint16_t variant_a)
    {
        bring_up(24000000, variant_a);
        std::memset(can_tp1_alive_init, 0, sizeof can_tp1_alive_init);
        std::memset(can_tp1_alive_count, 0, sizeof can_tp1_alive_count);
        ch = can_tp1_channel_init(TP1_MODULE, 0, 500000, 0, -1);
        ASSERT_NE(ch, nullptr);
        msg_capture_take();
    }
    can_tp1_channel_rec *ch = nullptr;
};

TEST_F(CanTp1SvcTest, Bit23ServiceKeepsOnlyItsBit)
{
    up(1);
    can_tp1_service_rec *svc = can_tp1_service_register(ch, 0x800000 | 0x300);
    ASSERT_NE(svc, nullptr);
    EXPECT_EQ(svc->mask, 0x800000u);
    const auto reg = commands(CAN_TP1_CMD_SERVICE_23);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].words, (std::vector<uint16_t>{0, 3}));
}

TEST_F(CanTp1SvcTest, BusStateFromTheFirstWord)
{
    up(1);
    can_tp1_service_rec *svc = can_tp1_service_register(ch, 0x1);
    const struct {
        uint16_t word;
        uint32_t state;
    } cases[] = {{0x0080, 2}, {0x0040, 1}, {0x00C0, 2}, {0x0000, 0}};
    for (const auto &c : cases) {
        board::cantp1_model_set_bus_state(model, 0, c.word);
        ASSERT_EQ(can_tp1_service_request(svc), 0);
        EXPECT_EQ(can_tp1_service_read(svc), 0);
        EXPECT_EQ(svc->bus_state, c.state) << std::hex << c.word;
    }
    EXPECT_EQ(can_tp1_service_read(svc), 5);
    EXPECT_EQ(can_tp1_service_read(nullptr), 5);
}

TEST_F(CanTp1SvcTest, CountersComeInBitOrder)
{
    up(1);
    can_tp1_service_rec *svc = can_tp1_service_register(ch, 0x1 | 0x2 | 0x4);
    const uint32_t data[8] = {};
    can_tp1_msg_rec *tx = can_tp1_msg_tx_register(ch, 0, 0x5, 0, 0, -1, 0, 0, 0);
    can_tp1_msg_send(tx, 1, data, 0);
    can_tp1_msg_send(tx, 1, data, 0);
    board::cantp1_model_receive(model, {0, 0x9, false, 0, {}, 0});
    can_tp1_service_request(svc);
    EXPECT_EQ(can_tp1_service_read(svc), 0);
    EXPECT_EQ(svc->value[0], 1u);  // frames received (the model's counter of bit 0x2)
    EXPECT_EQ(svc->value[1], 2u);  // frames sent (bit 0x4)
}

TEST_F(CanTp1SvcTest, PartialNetworkingSetters)
{
    up(0);
    ASSERT_NE(ch->pn, nullptr);
    EXPECT_EQ(can_tp1_channel_pn_setBaudRate(ch, 200000), 163);
    auto msgs = msg_capture_take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].module, 100);
    EXPECT_EQ(msgs[0].number, 100);
    EXPECT_EQ(msgs[0].text, "PN: Wrong baudrate! 200000");
    EXPECT_EQ(can_tp1_channel_pn_setId(ch, 0x7FF, 0), 0);
    EXPECT_EQ(can_tp1_channel_pn_setId(ch, 0x800, 0), 143);
    EXPECT_EQ(can_tp1_channel_pn_setId(ch, 0x1FFFFFFF, 1), 0);
    EXPECT_EQ(can_tp1_channel_pn_setDataLen(ch, 9), 164);
    EXPECT_EQ(can_tp1_channel_pn_setDataIgnore(ch, 2), 167);
    EXPECT_EQ(can_tp1_channel_pn_setDataMask(ch, nullptr), 166);
    EXPECT_EQ(can_tp1_channel_pn_setDataMask(nullptr, nullptr), 166);  // tested before the channel
    EXPECT_EQ(can_tp1_channel_pn_setIdMask(nullptr, 1), 152);
}

TEST_F(CanTp1SvcTest, ApplySendsOnlyTheChangedGroupsOnce)
{
    up(0);
    ch->pn->pending = 0;
    ASSERT_EQ(can_tp1_channel_pn_setDataLen(ch, 5), 0);
    EXPECT_EQ(can_tp1_channel_pn_apply(ch), 0);
    EXPECT_EQ(board::cantp1_model_pn_applied(model, 0), (std::vector<uint16_t>{0, 0x08, 5}));
    board::mslave_peer_commands_clear(board::cantp1_model_peer(model));
    EXPECT_EQ(can_tp1_channel_pn_apply(ch), 0);
    EXPECT_TRUE(commands(CAN_TP1_CMD_PN_APPLY).empty());
    const uint8_t mask[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    can_tp1_channel_pn_setDataMask(ch, mask);
    can_tp1_channel_pn_setBaudRate(ch, 125000);
    EXPECT_EQ(can_tp1_channel_pn_apply(ch), 0);
    EXPECT_EQ(board::cantp1_model_pn_applied(model, 0),
              (std::vector<uint16_t>{0, 0x21, 0xE848, 0x0001, 0x0201, 0x0403, 0x0605, 0x0807}));
    EXPECT_EQ(can_tp1_channel_pn_start(ch), 0);
    EXPECT_EQ(can_tp1_channel_pn_start(ch), 0);
    EXPECT_EQ(commands(CAN_TP1_CMD_PN_START).size(), 1u);
    EXPECT_EQ(can_tp1_channel_pn_stop(ch), 0);
    EXPECT_EQ(commands(CAN_TP1_CMD_PN_STOP).size(), 1u);
}

TEST_F(CanTp1SvcTest, AChannelWithoutPartialNetworkingWarnsOnce)
{
    up(1);
    uint32_t state = 77;
    EXPECT_EQ(can_tp1_channel_pn_setId(ch, 1, 0), 302);
    EXPECT_EQ(can_tp1_channel_pn_getTrcvState(ch, &state), 302);
    EXPECT_EQ(can_tp1_channel_pn_apply(ch), 302);
    EXPECT_EQ(state, 77u);
    const auto msgs = msg_capture_take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].number, 302);
    EXPECT_EQ(msgs[0].text,
              "can_tp1_channel_pn_setId canCh (CAN_Tp1_M1): Partial networking is not available on this channel.");
}

TEST_F(CanTp1SvcTest, TransceiverStateIsRequestedAtMostEvery10ms)
{
    up(0);
    uint32_t state = 0;
    const size_t before = board::mslave_peer_commands(board::cantp1_model_peer(model)).size();
    board::cpu_spend(board::time_rate() / 50);  // 20 ms since the set-up
    EXPECT_EQ(can_tp1_channel_pn_getTrcvState(ch, &state), 0);
    EXPECT_EQ(state, 1u);
    board::cpu_spend(board::time_rate() / 500);  // 2 ms later
    EXPECT_EQ(can_tp1_channel_pn_getTrcvState(ch, &state), 5);
    const size_t executes = board::mslave_peer_commands(board::cantp1_model_peer(model)).size() - before;
    EXPECT_EQ(executes, 1u);
    EXPECT_EQ(can_tp1_channel_pn_getWakeupState(ch, &state), 0);
    EXPECT_EQ(state, 0u);
}

// A state request the full ring refused answers the refusal and leaves no
// request pending: once the ring drains, the next call asks again. The ring
// is filled with the other state's requests, so a request left pending
// would wait for an answer that never comes.
TEST_F(CanTp1SvcTest, AStateRequestTheFullRingRefusedIsMadeByTheNextCall)
{
    up(0);
    board::cpu_spend(board::time_rate() / 50);
    board::mslave_peer *peer = board::cantp1_model_peer(model);
    const struct {
        const char *name;
        int (*get)(can_tp1_channel_rec *, uint32_t *);
        can_tp1_service_rec *other;
    } cases[] = {
        {"transceiver", can_tp1_channel_pn_getTrcvState, ch->pn->wakeup_service},
        {"wake-up", can_tp1_channel_pn_getWakeupState, ch->pn->trcv_service},
    };
    for (const auto &k : cases) {
        uint32_t state = 77;
        board::mslave_peer_set_silent(peer, true);
        while (can_tp1_service_request(k.other) == 0) {  // the services' ring
        }
        EXPECT_EQ(k.get(ch, &state), ZKMCOM_RING_FULL) << k.name;
        EXPECT_EQ(state, 77u) << k.name;
        board::mslave_peer_set_silent(peer, false);
        int r = 5;  // no answer yet
        for (int n = 0; n < 1000 && r == 5; ++n) {  // the ring's other requests first
            board::mslave_peer_poll(peer);
            board::cpu_spend(board::time_rate() / 1000);
            can_tp1_service_read(k.other);  // its answers make room for the next
            r = k.get(ch, &state);
        }
        EXPECT_TRUE(r == 0 || r == 6) << k.name << " " << r;  // 6: the earlier answers overwritten
        EXPECT_NE(state, 77u) << k.name;
    }
}

TEST_F(CanTp1SvcTest, TransceiverModes)
{
    up(0);
    EXPECT_EQ(can_tp1_channel_transceiver_setMode(ch, 4), 165);
    EXPECT_EQ(can_tp1_channel_transceiver_setMode(ch, 5), 0);
    EXPECT_EQ(can_tp1_channel_transceiver_setAutoWupMode(ch, 2), 167);
    EXPECT_EQ(can_tp1_channel_transceiver_setAutoWupMode(ch, 1), 0);
    EXPECT_EQ(can_tp1_channel_transceiver_setMode(nullptr, 1), 152);
    int32_t entry = -1;
    can_tp1_channel_trcv_registerdump_register(ch, &entry);
    ASSERT_GT(entry, 0);
    EXPECT_EQ(can_tp1_channel_trcv_registerdump_request(ch, uint32_t(entry)), 0);
    uint32_t dump[40];
    EXPECT_EQ(can_tp1_channel_trcv_registerdump_read(ch, uint32_t(entry), dump), 0);
}

// A transceiver dump's entry is a bare index on the service client every
// channel's records share: given with the other channel, or an entry of
// another record (a transceiver status) given as a dump, it is refused as an
// entry never handed out (3). Before, the other channel's dump was executed
// and read as this one's, and registering over the status entry turned
// channel 0's status record into channel 1's dump. Each owner's calls work
// after.
TEST_F(CanTp1SvcTest, ADumpEntryIsTakenOnlyWithItsOwnChannel)
{
    up(0);
    can_tp1_channel_rec *ch1 = can_tp1_channel_init(TP1_MODULE, 1, 500000, 0, -1);
    ASSERT_NE(ch1, nullptr);
    ASSERT_GE(ch->trcv->type, 2u);
    int32_t dump0 = -1, dump1 = -1;
    can_tp1_channel_trcv_registerdump_register(ch, &dump0);
    can_tp1_channel_trcv_registerdump_register(ch1, &dump1);
    ASSERT_GT(dump0, 0);
    ASSERT_GT(dump1, 0);
    msg_capture_take();
    const size_t registered = commands(CAN_TP1_CMD_TRCV_DUMP).size();
    const auto executed = [&] {
        return board::mslave_peer_commands(board::cantp1_model_peer(model)).size();
    };
    const size_t before = executed();
    uint32_t out[40];
    std::fill(std::begin(out), std::end(out), 0xAAAAAAAAu);
    const int32_t status = ch->trcv->entry;
    for (const int32_t foreign : {dump0, status}) {
        EXPECT_EQ(can_tp1_channel_trcv_registerdump_request(ch1, uint32_t(foreign)), 3) << foreign;
        EXPECT_EQ(can_tp1_channel_trcv_registerdump_read(ch1, uint32_t(foreign), out), 3) << foreign;
        int32_t entry = foreign;
        EXPECT_BOARD_EXIT(can_tp1_channel_trcv_registerdump_register(ch1, &entry), 1);
        const auto msgs = msg_capture_take();
        EXPECT_EQ(msgs.empty() ? -1 : msgs.back().number, 103) << foreign;  // index: illegal function index
    }
    EXPECT_EQ(executed(), before);
    EXPECT_EQ(commands(CAN_TP1_CMD_TRCV_DUMP).size(), registered);
    EXPECT_EQ(out[0], 0xAAAAAAAAu);
    EXPECT_EQ(can_tp1_task_list[TP1_SLOT][CAN_TP1_SERVICE_CLIENT]->table[status]->result_count, 4u);
    // every owner's calls work
    EXPECT_EQ(can_tp1_channel_trcv_status_request(ch), 0);
    EXPECT_EQ(can_tp1_channel_trcv_status_read(ch), 0);
    for (auto [c, e] : {std::pair{ch, dump0}, std::pair{ch1, dump1}}) {
        EXPECT_EQ(can_tp1_channel_trcv_registerdump_request(c, uint32_t(e)), 0);
        EXPECT_EQ(can_tp1_channel_trcv_registerdump_read(c, uint32_t(e), out), 0);
        int32_t again = e;
        can_tp1_channel_trcv_registerdump_register(c, &again);  // its own: registered again
        EXPECT_EQ(again, e);
    }
}

TEST_F(CanTp1SvcTest, AliveSignal)
{
    up(1);
    double period = 0.01;
    can_tp1_alive_signal_enable(TP1_MODULE, &period);
    const auto cmd = commands(CAN_TP1_CMD_ALIVE);
    ASSERT_EQ(cmd.size(), 1u);
    EXPECT_EQ(cmd[0].words, std::vector<uint16_t>{uint16_t(0x10000 - 937)});
    EXPECT_DOUBLE_EQ(period, 937.0 * 256 / 24000000);
    double again = 0.5;
    can_tp1_alive_signal_enable(TP1_MODULE, &again);  // only the first call counts
    EXPECT_EQ(again, 0.5);
    board::cantp1_model_set_alive(model, 5);
    EXPECT_EQ(can_tp1_alive(TP1_MODULE), 1);  // moved: alive
    EXPECT_EQ(can_tp1_alive(TP1_MODULE), 0);  // stood still
    board::cantp1_model_set_alive(model, 2);
    uint16_t counter, diff;
    EXPECT_EQ(can_tp1_alive_signal_read(TP1_MODULE, &counter, &diff), 0xFFFD);
    EXPECT_EQ(counter, 2);
}

TEST_F(CanTp1SvcTest, AliveLimits)
{
    up(1);
    // a period that is no number, or none at all, is as good as too low
    for (double low : {0.0004, -1.0, __builtin_nan("")}) {
        EXPECT_BOARD_EXIT(can_tp1_alive_signal_enable(TP1_MODULE, &low), 1);
        EXPECT_EQ(msg_capture_take().back().text,
                  "can_tp1_alive_signal_enable(3,..)  (CAN_Tp1_M1): Time value too low!");
    }
    EXPECT_BOARD_EXIT(can_tp1_alive_signal_enable(TP1_MODULE, nullptr), 1);
}

// A module never started has no clock: the period is refused as a send to
// no client set is, never turned into a division by a clock of 0. Also when
// the client set is there and the clock is not.
TEST_F(CanTp1SvcTest, AliveOnAModuleNeverStarted)
{
    for (bool client_set : {false, true}) {
        if (client_set) {
            up(1);
            can_tp1_cpu_freq[TP1_SLOT] = 0;
        } else {
            board_up();
        }
        double period = 0.01;
        SCOPED_TRACE(client_set);
        EXPECT_BOARD_EXIT(can_tp1_alive_signal_enable(TP1_MODULE, &period), 1);
        EXPECT_EQ(period, 0.01);
        const auto msgs = msg_capture_take();
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs.back().number, 102);
        if (client_set) {
            EXPECT_TRUE(commands(CAN_TP1_CMD_ALIVE).empty());
        }
    }
}

TEST_F(CanTp1SvcTest, DataRam)
{
    up(1);
    int32_t write = -1, read = -1;
    can_tp1_mem_write_register(TP1_MODULE, 0, &write, 0x100, 3);
    can_tp1_mem_read_register(TP1_MODULE, 0, &read, 0x100, 3);
    const uint32_t words[3] = {7, 8, 9};
    EXPECT_EQ(can_tp1_mem_write(TP1_MODULE, 0, uint32_t(write), words), 0);
    EXPECT_EQ(board::cantp1_model_ram(model, 0x102), 9);
    EXPECT_EQ(can_tp1_mem_read_request(TP1_MODULE, 0, uint32_t(read)), 0);
    uint32_t out[3] = {};
    EXPECT_EQ(can_tp1_mem_read(TP1_MODULE, 0, uint32_t(read), out), 0);
    EXPECT_EQ(out[1], 8u);
    board::cantp1_model_set_fw_variant(model, 0x1234);
    EXPECT_EQ(can_tp1_fw_variant_get(TP1_MODULE), 0x1234);
}

// The data-RAM calls take only entries they registered on that client:
// another record's entry (a message's, its processed record's, a service's)
// ends the application as an entry never handed out (3, "illegal function
// index") before it is registered again, and the request, read and write
// answer 3 with nothing executed. Before, the read widened the entry to the
// user's count (its owner's reads then refused it), and the write replaced a
// message's registration, so the message got no more frames. The owners'
// calls and the user's own entries still work after.
TEST_F(CanTp1SvcTest, TheDataRamTakesOnlyItsOwnEntries)
{
    up(1);
    can_tp1_msg_rec *tx = can_tp1_msg_tx_register(ch, 0, 0x1, 0, 0, -1, 0, 0, 0);
    can_tp1_msg_rec *rx = can_tp1_msg_rx_register(ch, 0, 0x55, 0, 0x01, -1);
    can_tp1_msg_processed_register(tx);
    can_tp1_service_rec *svc = can_tp1_service_register(ch, 0x1);
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(tx->processed_rec, nullptr);
    ASSERT_NE(svc, nullptr);
    int32_t read = -1, write = -1;
    can_tp1_mem_read_register(TP1_MODULE, 0, &read, 0x100, 3);
    can_tp1_mem_write_register(TP1_MODULE, rx->client, &write, 0x100, 3);
    msg_capture_take();
    const size_t executed = board::mslave_peer_commands(board::cantp1_model_peer(model)).size();
    const size_t reads = commands(CAN_TP1_CMD_MEM_READ).size(), writes = commands(CAN_TP1_CMD_MEM_WRITE).size();
    const uint32_t words[3] = {7, 8, 9};
    uint32_t out[40] = {};
    for (const int32_t foreign : {tx->processed_rec->entry, svc->entry}) {
        SCOPED_TRACE(foreign);
        int32_t entry = foreign;
        EXPECT_BOARD_EXIT(can_tp1_mem_read_register(TP1_MODULE, 0, &entry, 0x100, 40), 1);
        EXPECT_EQ(entry, foreign);
        auto msgs = msg_capture_take();
        EXPECT_EQ(msgs.empty() ? -1 : msgs.back().number, 103);
        EXPECT_EQ(can_tp1_mem_read_request(TP1_MODULE, 0, uint32_t(foreign)), 3);
        EXPECT_EQ(can_tp1_mem_read(TP1_MODULE, 0, uint32_t(foreign), out), 3);
    }
    for (const int32_t foreign : {rx->entry}) {
        SCOPED_TRACE(foreign);
        int32_t entry = foreign;
        EXPECT_BOARD_EXIT(can_tp1_mem_write_register(TP1_MODULE, rx->client, &entry, 0x100, 3), 1);
        auto msgs = msg_capture_take();
        EXPECT_EQ(msgs.empty() ? -1 : msgs.back().number, 103);
        EXPECT_EQ(can_tp1_mem_write(TP1_MODULE, rx->client, uint32_t(foreign), words), 3);
    }
    EXPECT_EQ(board::mslave_peer_commands(board::cantp1_model_peer(model)).size(), executed);
    // a write on the service client is no read, nor a read a write: the
    // slave takes a write's words after its entry, here the commands after it
    int32_t svc_write = -1;
    can_tp1_mem_write_register(TP1_MODULE, CAN_TP1_SERVICE_CLIENT, &svc_write, 0x100, 8);
    ASSERT_GE(svc_write, 0);
    const size_t executed_after = board::mslave_peer_commands(board::cantp1_model_peer(model)).size();
    EXPECT_EQ(can_tp1_mem_read_request(TP1_MODULE, 0, uint32_t(svc_write)), 3);
    EXPECT_EQ(can_tp1_mem_read(TP1_MODULE, 0, uint32_t(svc_write), out), 3);
    EXPECT_EQ(can_tp1_mem_write(TP1_MODULE, CAN_TP1_SERVICE_CLIENT, uint32_t(read), words), 3);
    int32_t entry = svc_write;
    EXPECT_BOARD_EXIT(can_tp1_mem_read_register(TP1_MODULE, 0, &entry, 0x100, 3), 1);
    entry = read;
    EXPECT_BOARD_EXIT(can_tp1_mem_write_register(TP1_MODULE, CAN_TP1_SERVICE_CLIENT, &entry, 0x100, 3), 1);
    msg_capture_take();
    EXPECT_EQ(board::mslave_peer_commands(board::cantp1_model_peer(model)).size(), executed_after);
    EXPECT_EQ(commands(CAN_TP1_CMD_MEM_READ).size(), reads);
    EXPECT_EQ(commands(CAN_TP1_CMD_MEM_WRITE).size(), writes + 1);
    // the owners' calls work
    EXPECT_EQ(can_tp1_msg_processed_request(tx), 0);
    double t = -1;
    uint32_t processed = 0;
    EXPECT_EQ(can_tp1_msg_processed_read(tx, &t, &processed), 0);
    EXPECT_EQ(can_tp1_service_request(svc), 0);
    EXPECT_EQ(can_tp1_service_read(svc), 0);
    board::cantp1_model_receive(model, {0, 0x55, false, 1, {6}, 0});
    EXPECT_EQ(can_tp1_msg_read(rx), 0);
    EXPECT_EQ(rx->data[0], 6u);
    // and the user's own entries, registered again as well
    int32_t again = write;
    can_tp1_mem_write_register(TP1_MODULE, rx->client, &again, 0x100, 3);
    EXPECT_EQ(again, write);
    EXPECT_EQ(can_tp1_mem_write(TP1_MODULE, rx->client, uint32_t(write), words), 0);
    EXPECT_EQ(board::cantp1_model_ram(model, 0x102), 9);
    again = read;
    can_tp1_mem_read_register(TP1_MODULE, 0, &again, 0x100, 3);
    EXPECT_EQ(again, read);
    EXPECT_EQ(can_tp1_mem_read_request(TP1_MODULE, 0, uint32_t(read)), 0);
    EXPECT_EQ(can_tp1_mem_read(TP1_MODULE, 0, uint32_t(read), out), 0);
    EXPECT_EQ(out[2], 9u);
    EXPECT_TRUE(msg_capture_take().empty());
}

TEST_F(CanTp1SvcTest, SubInterrupts)
{
    up(1);
    EXPECT_EQ(can_tp1_subint_request(TP1_MODULE, 15), 0);
    EXPECT_EQ(commands(CAN_TP1_CMD_SUBINT)[0].words, std::vector<uint16_t>{15});
    EXPECT_BOARD_EXIT(can_tp1_subint_request(TP1_MODULE, 16), 1);
    EXPECT_EQ(msg_capture_take().back().number, 141);
    // the slave's sub-interrupts come in through the slot line's receiver
    zksint_receiver *r = zksint_define_int_receiver_function(32, CAN_TP1_DPM_RECV_FLAG, CAN_TP1_DPM_RECV_ACK,
                                                             CAN_TP1_DPM_RECV_INT_ACK, TP1_MODULE, 16, zksint_dpm_write,
                                                             zksint_dpm_read, ZKSINT_INIT_FRESH,
                                                             ZKSINT_METHOD_MASTER_SLAVE);
    zk7310_int_descriptor_table[TP1_LINE].receiver = r;
    can_tp1_channel_rec *c = can_tp1_channel_init(TP1_MODULE, 0, 500000, 0, -1);
    can_tp1_msg_rec *rx = can_tp1_msg_rx_register(c, 0, 0x44, 0, 0x01, 9);
    ASSERT_NE(rx, nullptr);
    board::cantp1_model_receive(model, {0, 0x44, false, 1, {1}, 0});
    can_tp1_subint_acknowledge(TP1_MODULE);
    EXPECT_EQ(can_tp1_subint_get(TP1_MODULE), 9);
    EXPECT_EQ(can_tp1_subint_get(TP1_MODULE), -1);  // no LIN board behind it either
    zk7310_int_descriptor_table[TP1_LINE].receiver = nullptr;

    static int calls;
    calls = 0;
    can_tp1_subint_fn old = can_tp1_subint_handler_install(TP1_MODULE, [](uint32_t, int) { ++calls; });
    old(TP1_MODULE, 3);  // the do-nothing default
    can_tp1_subint_handler[TP1_SLOT](TP1_MODULE, 1);
    can_tp1_subint_handler_install(TP1_MODULE, old);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(can_tp1_callback_dummy_fcn(42), 42u);
}

TEST_F(CanTp1SvcTest, FirmwareVersionCheck)
{
    up(1);
    EXPECT_EQ(can_tp1_check_version(0x1881), 0);
    EXPECT_EQ(can_tp1_check_version(0x1000), 0);
    zk7310_cfg_section->__cfg_loader_filler = 3;
    EXPECT_EQ(can_tp1_check_version(0x1801), 109);
    zk7310_cfg_section->__cfg_loader_filler = 4;
    EXPECT_EQ(can_tp1_check_version(0x1801), 124);
    EXPECT_BOARD_EXIT(can_tp1_error_handler(TP1_SLOT, 124, "can_tp1_communication_init"), 1);
    const auto msgs = msg_capture_take();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].text, "can_tp1_communication_init(3,..) slave (CAN_Tp1_M1):");
    EXPECT_EQ(msgs[1].text, "Firmware rev. 3.1 or higher required.");
    EXPECT_EQ(msgs[2].text, "Please perform an update with the Zelkor Flashwright.");
    for (const auto &m : msgs)
        EXPECT_EQ(m.number, 109);
}

TEST_F(CanTp1SvcTest, FirmwareDescriptionTexts)
{
    up(1);
    const struct {
        can_tp1_fw_info info;
        const char *text;
    } cases[] = {
        {{0x18A5, 0, 0, 0, 0}, "CAN_Tp1_M1: Zelkor firmware rev. 3.1.a4 detected."},
        {{0x1881, 0, 0, 0, 0}, "CAN_Tp1_M1: Zelkor firmware rev. 3.1 detected."},
        {{0x18A4, 0, 0, 0, 77}, "CAN_Tp1_M1: Custom firmware PN 77 rev. 3.1.a4 detected."},
        {{0x1880, 2, 0, 1, 0}, "CAN_Tp1_M1: User firmware 2.0.1 based on Zelkor firmware rev. 3.1 detected."},
        {{0, 0, 0, 0, 0}, "CAN_Tp1_M1: No firmware detected."},
    };
    for (const auto &c : cases) {
        can_tp1_print_version(TP1_MODULE, &c.info);
        const auto msgs = msg_capture_take();
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].number, 401);
        EXPECT_EQ(msgs[0].text, c.text);
    }
}

TEST_F(CanTp1SvcTest, SlaveStatusRead)
{
    up(1);
    board::mslave_peer *peer = board::cantp1_model_peer(model);
    board::mslave_peer_status_set(peer, 2, 11);
    EXPECT_EQ(can_tp1_error_read(TP1_MODULE, 2), 108);
    EXPECT_EQ(board::mslave_peer_status(peer, 2), 0);
    board::mslave_peer_status_set(peer, 2, 12);
    EXPECT_EQ(can_tp1_error_read(TP1_MODULE, 2), 10);
    board::mslave_peer_status_set(peer, 2, 10);
    EXPECT_EQ(can_tp1_error_read(TP1_MODULE, 2), 107);
    EXPECT_EQ(can_tp1_error_read(TP1_MODULE, 2), 0);
}

TEST_F(CanTp1SvcTest, ModulePositionCodes)
{
    up(1);
    EXPECT_BOARD_EXIT(can_tp1_error_handler(TP1_SLOT, 110, "f"), 1);
    EXPECT_EQ(msg_capture_take().back().text, "f(3,..) slave: CAN TP1 module number 4 is not available in this Corvida variant.");
}

// A null place for what a module call gives back, or a null block for the
// words it moves, is refused by the family's own code for such a call: the
// reads 5 (processed) or 3 (an entry's answer, as an entry never handed
// out), the data-RAM write 3, the PN state 166 (as a null data mask), the
// divisor searches 1 (no pair), the alive read 0; a registration without a
// place for its entry stops as its other failures do. Nothing is written,
// no answer taken, no command sent; the right calls after each work.
TEST_F(CanTp1SvcTest, ANullOutputOrDataBlockIsRefusedAndTheNextCallWorks)
{
    up(0);  // a channel with partial networking
    can_tp1_msg_rec *tx = can_tp1_msg_tx_register(ch, 0, 0x1, 0, 0, -1, 0, 0, 0);
    ASSERT_NE(tx, nullptr);
    can_tp1_msg_processed_register(tx);
    int32_t write = -1, read = -1;
    can_tp1_mem_write_register(TP1_MODULE, 0, &write, 0x100, 3);
    can_tp1_mem_read_register(TP1_MODULE, 0, &read, 0x100, 3);
    ASSERT_EQ(can_tp1_msg_processed_request(tx), 0);
    ASSERT_EQ(can_tp1_mem_read_request(TP1_MODULE, 0, uint32_t(read)), 0);
    board::cantp1_model_set_alive(model, 2);
    msg_capture_take();
    double t = -1;
    uint32_t n = 77, state = 77, btr0 = 77, btr1 = 77, nbt = 77, p = 77, out[3] = {77, 77, 77};
    uint16_t counter = 77, diff = 77;
    const auto sent = [&] { return board::mslave_peer_commands(board::cantp1_model_peer(model)).size(); };
    const struct {
        const char *name;
        std::function<int()> call;
        int refused;
    } cases[] = {
        {"msg_processed_read time", [&] { return can_tp1_msg_processed_read(tx, nullptr, &n); }, 5},
        {"msg_processed_read count", [&] { return can_tp1_msg_processed_read(tx, &t, nullptr); }, 5},
        {"mem_read", [&] { return can_tp1_mem_read(TP1_MODULE, 0, uint32_t(read), nullptr); }, ZKMCOM_BAD_ENTRY},
        {"mem_write", [&] { return can_tp1_mem_write(TP1_MODULE, 0, uint32_t(write), nullptr); }, ZKMCOM_BAD_ENTRY},
        {"pn_getTrcvState", [&] { return can_tp1_channel_pn_getTrcvState(ch, nullptr); }, 166},
        {"pn_getWakeupState", [&] { return can_tp1_channel_pn_getWakeupState(ch, nullptr); }, 166},
        {"alive_signal_read counter", [&] { return int(can_tp1_alive_signal_read(TP1_MODULE, nullptr, &diff)); }, 0},
        {"alive_signal_read difference", [&] { return int(can_tp1_alive_signal_read(TP1_MODULE, &counter, nullptr)); }, 0},
        {"baudrate_calc_nbt", [&] { return can_tp1_baudrate_calc_nbt(TP1_MODULE, 0, 500000, &btr0, &btr1, nullptr, &p); }, 1},
        {"baudrate_calculate", [&] { return can_tp1_baudrate_calculate(TP1_MODULE, 0, 500000, nullptr, &btr1, 1); }, 1},
        {"baudrate_calculate_old", [&] { return can_tp1_baudrate_calculate_old(TP1_MODULE, 0, 500000, &btr0, nullptr, 1); }, 1},
    };
    for (const auto &c : cases) {
        const size_t before = sent();
        EXPECT_EQ(c.call(), c.refused) << c.name;
        EXPECT_EQ(sent(), before) << c.name;
        EXPECT_TRUE(msg_capture_take().empty()) << c.name;
        EXPECT_EQ(t, -1) << c.name;
        for (uint32_t v : {n, state, btr0, btr1, nbt, p, out[0]})
            EXPECT_EQ(v, 77u) << c.name;
        EXPECT_EQ(counter, 77) << c.name;
        EXPECT_EQ(diff, 77) << c.name;
    }
    for (const auto &stop : {std::function<void()>([] { can_tp1_mem_read_register(TP1_MODULE, 0, nullptr, 0x100, 3); }),
                             std::function<void()>([] { can_tp1_mem_write_register(TP1_MODULE, 0, nullptr, 0x100, 3); })}) {
        const size_t before = sent();
        EXPECT_BOARD_EXIT(stop(), 1);
        EXPECT_FALSE(msg_capture_take().empty());
        EXPECT_EQ(sent(), before);
    }
    EXPECT_EQ(can_tp1_msg_processed_read(tx, &t, &n), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(can_tp1_mem_read(TP1_MODULE, 0, uint32_t(read), out), 0);
    const uint32_t words[3] = {7, 8, 9};
    EXPECT_EQ(can_tp1_mem_write(TP1_MODULE, 0, uint32_t(write), words), 0);
    EXPECT_EQ(can_tp1_alive_signal_read(TP1_MODULE, &counter, &diff), 2);
    EXPECT_EQ(counter, 2);
    EXPECT_EQ(can_tp1_baudrate_calc_nbt(TP1_MODULE, 0, 500000, &btr0, &btr1, &nbt, &p), 0);
    EXPECT_EQ(can_tp1_baudrate_calculate(TP1_MODULE, 0, 500000, &btr0, &btr1, 1), 0);
    board::cpu_spend(board::time_rate() / 50);
    EXPECT_EQ(can_tp1_channel_pn_getTrcvState(ch, &state), 0);
}

}  // namespace
