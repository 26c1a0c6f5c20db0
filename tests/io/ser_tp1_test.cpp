// The UART driver of the CAN type-1 module against its firmware model.
#include "io/ser_tp1.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/heap.h"
#include "frame/vectors.h"
#include "kernel/rud_packages.h"
#include "ser_board.h"
#include "support/misuse_blocks.h"

namespace {

class SerTp1Test : public SerBoardTest {
protected:
    zkser_channel *open(uint32_t channel = 0)
    {
        EXPECT_EQ(ser_tp1_init_internal(SER_MODULE, channel, 64), 0);
        return zkser_lookup_table[3][channel];
    }
    int config(zkser_channel *h, uint32_t baud, uint32_t bits = 8, uint32_t parity = 0, uint32_t trigger = 0,
               int32_t level = -1, uint32_t fifo_mode = 0)
    {
        return ser_tp1_config_internal(h, fifo_mode, baud, bits, 0, parity, trigger, level);
    }
};

TEST_F(SerTp1Test, TheFirstChannelSetsTheModuleUpAndTakesItsLine)
{
    EXPECT_EQ(ser_tp1_init_internal(SER_MODULE, 2, 128), 508);  // the channel is tested first
    EXPECT_EQ(ser_tp1_init_internal(SER_MODULE, 0, 128), 612);
    zkser_channel *h = open(0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->uart_clock, 3686400u);
    EXPECT_EQ(h->client, 3u);
    EXPECT_EQ(ser_tp1_channel_ptr[0][3], h);
    EXPECT_EQ(zk7310_get_interrupt_vector(SER_LINE), can_tp1_int_handler_zkser);
    EXPECT_EQ(ser_tp1_subint_lsr_reg[3][1], SER_TP1_STATUS_PRESET);
    zk7310_set_interrupt_vector(SER_LINE, nullptr, 0);
    EXPECT_NE(open(1), nullptr);  // the second channel neither sets up nor binds
    EXPECT_EQ(zk7310_get_interrupt_vector(SER_LINE), nullptr);
    EXPECT_EQ(board::cantp1_model_boots(model), 1u);
}

TEST_F(SerTp1Test, DivisorsTriggerLevelsAndTheCheckOrder)
{
    zkser_channel *h = open();
    struct {
        uint32_t baud;
        int result;
        uint32_t divisor, real;
    } rates[] = {{9600, 0, 24, 9600}, {100000, 0, 2, 115200}, {5, 0, 46080, 5}, {4, 602, 0, 0}, {115201, 602, 0, 0}};
    for (const auto &r : rates) {
        EXPECT_EQ(config(h, r.baud), r.result) << r.baud;
        if (r.result == 0) {
            EXPECT_EQ(uart(0).divisor, r.divisor) << r.baud;
            EXPECT_EQ(h->real_baud, r.real) << r.baud;
        }
    }
    const uint32_t defaults[4] = {1, 4, 8, 14};
    for (uint32_t code = 0; code < 4; ++code) {
        ASSERT_EQ(config(h, 9600, 8, 0, code), 0);
        EXPECT_EQ(h->trigger_level, defaults[code]);
    }
    EXPECT_EQ(config(h, 9600, 8, 0, 0, 0), 607);
    EXPECT_EQ(config(h, 9600, 8, 0, 0, 63), 0);
    EXPECT_EQ(config(h, 9600, 8, 0, 0, 64), 607);
    EXPECT_EQ(config(h, 9600, 8, 0, 0, -1, 63), 0);
    EXPECT_EQ(config(h, 9600, 8, 0, 0, -1, 64), 608);
    EXPECT_EQ(config(h, 9600, 4, 7), 603);
    EXPECT_EQ(config(nullptr, 9600), 601);
}

// A configuration the full command ring refused (4) leaves the handle as the
// UART runs; once the slave caught up, the same call configures both.
TEST_F(SerTp1Test, AConfigurationTheFullRingRefusedLeavesTheHandleAsTheUartRuns)
{
    zkser_channel *h = open();
    ASSERT_EQ(config(h, 9600), 0);
    board::mslave_peer *peer = board::cantp1_model_peer(model);
    board::mslave_peer_set_silent(peer, true);
    while (config(h, 9600) == 0) {
    }
    EXPECT_EQ(config(h, 19200, 7, 0, 2, -1, 1), 4);
    EXPECT_EQ(h->real_baud, 9600u);
    EXPECT_EQ(h->data_bits, 8u);
    EXPECT_EQ(h->trigger_level, 1u);
    EXPECT_EQ(h->fifo_threshold, 0u) << "a FIFO mode the slave never took";
    board::mslave_peer_set_silent(peer, false);
    board::mslave_peer_poll(peer);
    EXPECT_EQ(config(h, 19200, 7, 0, 2, -1, 1), 0);
    EXPECT_EQ(h->real_baud, 19200u);
    EXPECT_EQ(h->data_bits, 7u);
    EXPECT_EQ(h->trigger_level, 8u);
    EXPECT_EQ(h->fifo_threshold, 1u);
    EXPECT_EQ(uart(0).divisor, 12u);
}

// A transmit whose command the full ring refuses writes no byte: the FIFO
// level stays, and the same call once the ring drains sends the bytes once.
TEST_F(SerTp1Test, ATransmitTheFullRingRefusedWritesNothing)
{
    zkser_channel *h = open();
    ASSERT_EQ(config(h, 9600), 0);
    const uint8_t data[4] = {1, 2, 3, 4};
    uart(0).holds_tx = true;
    board::mslave_peer *peer = board::cantp1_model_peer(model);
    const struct {
        const char *call;
        std::function<int()> run;
    } cases[] = {
        {"ser_tp1_transmit",
         [&] {
             uint32_t sent = 77;
             const int r = ser_tp1_transmit(h, 4, data, &sent);
             return r == 0 && sent != 4 ? -1 : r;
         }},
        {"ser_tp1_transmit_fast", [&] { return ser_tp1_transmit_fast(h, 4, data); }},
        {"ser_tp1_transmit_internal",
         [&] {
             uint32_t sent = 77;
             return ser_tp1_transmit_internal(h, 4, data, &sent);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        board::mslave_peer_set_silent(peer, true);
        while (ser_tp1_transmit_fast(h, 0, data) == 0) {  // the channel's ring full of empty transmits
        }
        const uint32_t level = ser_tp1_transmit_fifo_level(h);
        EXPECT_EQ(c.run(), 4);
        EXPECT_EQ(ser_tp1_transmit_fifo_level(h), level) << "refused, yet written";
        board::mslave_peer_set_silent(peer, false);
        board::mslave_peer_poll(peer);
        const uint32_t drained = ser_tp1_transmit_fifo_level(h);
        EXPECT_EQ(c.run(), 0);
        EXPECT_EQ(ser_tp1_transmit_fifo_level(h), drained + 4);
    }
}

// A reset the full ring refuses is answered so (4), not by the acknowledge
// wait after it, which an acknowledge shown before the reset (one that came
// after its own wait gave up) answered 0: the FIFO keeps its bytes and the
// channel stays enabled. An acknowledge that was there before the reset
// answers no reset, refused or sent.
TEST_F(SerTp1Test, AResetTheFullRingRefusedIsAnsweredSoAndChangesNothing)
{
    zkser_channel *h = open();
    ASSERT_EQ(config(h, 9600), 0);
    ASSERT_EQ(ser_tp1_enable(h), 0);
    uart(0).holds_tx = true;
    const uint8_t data[4] = {1, 2, 3, 4};
    ASSERT_EQ(ser_tp1_transmit_fast(h, 4, data), 0);
    board::mslave_peer *peer = board::cantp1_model_peer(model);
    board::mslave_peer_set_silent(peer, true);
    while (ser_tp1_transmit_fast(h, 0, data) == 0) {  // the channel's ring full of empty transmits
    }
    const auto late_acknowledge = [&] {  // an acknowledge that came after its wait
        uint32_t flags = 0;
        ser_tp1_fifo_error_read(ser_tp1_fifo_list[3], 0, &flags);
        if (!(flags & SER_TP1_EV_ACK))
            board::cantp1_model_uart_event(model, 0, SER_TP1_EV_ACK);
    };
    late_acknowledge();
    const uint32_t level = ser_tp1_transmit_fifo_level(h);
    EXPECT_EQ(ser_tp1_fifo_reset(h), 4);
    EXPECT_EQ(ser_tp1_transmit_fifo_level(h), level) << "refused, yet emptied";
    EXPECT_EQ(ser_tp1_channel_status[3][0], 0u) << "refused, yet disabled";
    // room for the reset, but a slave that takes nothing: no acknowledge of it
    board::mslave_peer_set_silent(peer, false);
    board::mslave_peer_poll(peer);
    board::mslave_peer_set_silent(peer, true);
    late_acknowledge();
    EXPECT_EQ(ser_tp1_fifo_reset(h), 7);
    board::mslave_peer_set_silent(peer, false);
    board::mslave_peer_poll(peer);
    EXPECT_EQ(ser_tp1_fifo_reset(h), 0);
    EXPECT_EQ(ser_tp1_transmit_fifo_level(h), 0u);
    EXPECT_EQ(ser_tp1_channel_status[3][0], 1u);
}

TEST_F(SerTp1Test, TransmitFillsTheRingAndTheSlaveTakesIt)
{
    zkser_channel *h = open();
    std::vector<uint8_t> data(100);
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = uint8_t(k);
    uart(0).holds_tx = true;
    uint32_t sent = 0;
    EXPECT_EQ(ser_tp1_transmit_internal(h, 100, data.data(), &sent), 202);
    EXPECT_EQ(sent, 63u);
    EXPECT_EQ(ser_tp1_transmit_fifo_level(h), 63u);
    uart(0).holds_tx = false;
    EXPECT_EQ(ser_tp1_transmit_internal(h, 2, data.data() + 63, &sent), 202);  // a full ring: the command only
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(ser_tp1_transmit_fifo_level(h), 0u);  // the slave took the 63
    EXPECT_EQ(ser_tp1_transmit_internal(h, 2, data.data() + 63, &sent), 0);
    ASSERT_EQ(uart(0).sent.size(), 65u);
    EXPECT_EQ(uart(0).sent[64], 64u);
    // a command ring without room for the command: nothing written
    board::mslave_peer_set_silent(board::cantp1_model_peer(model), true);
    uint32_t words[1] = {0};
    while (zkmcom_buffer_space(can_tp1_task_list[3][3]) >= 3)
        zkmcom_send(can_tp1_task_list[3], 3, 1, 1, words);
    sent = 99;
    EXPECT_EQ(ser_tp1_transmit_internal(h, 2, data.data(), &sent), 4);
    EXPECT_EQ(sent, 99u);
}

TEST_F(SerTp1Test, ReceiveTakesWhatWaitsAndReportsEventsInTurn)
{
    zkser_channel *h = open();
    uint8_t in[10];
    for (uint8_t k = 0; k < 10; ++k)
        in[k] = uint8_t(0x30 + k);
    uint8_t buf[16];
    uint32_t n = 77;
    EXPECT_EQ(ser_tp1_receive(h, -1, buf, &n), 5);
    EXPECT_EQ(n, 0u);
    board::cantp1_model_uart_input(model, 0, in, 10);
    EXPECT_EQ(ser_tp1_receive_fifo_level(h), 10u);
    EXPECT_EQ(ser_tp1_receive(h, 4, buf, &n), 0);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(ser_tp1_receive_fifo_level(h), 6u);
    EXPECT_EQ(ser_tp1_receive(h, -1, buf, &n), 0);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(buf[5], 0x39u);
    board::cantp1_model_uart_event(model, 0, 4 | 8);
    EXPECT_EQ(ser_tp1_receive(h, -1, buf, &n), 251);
    EXPECT_EQ(ser_tp1_receive(h, -1, buf, &n), 252);
    EXPECT_EQ(ser_tp1_receive(h, -1, buf, &n), 5);
}

// The serial API's receive and transmit given no block for the bytes, or no
// place for their count, are refused as a null channel (601): no byte leaves
// or enters a ring, and the right call then gets them all.
TEST_F(SerTp1Test, ReceiveAndTransmitRefuseANullBlockOrCountAndKeepTheBytes)
{
    zkser_channel *h = open();
    const uint8_t in[3] = {5, 6, 7};
    board::cantp1_model_uart_input(model, 0, in, 3);
    uint8_t buf[4] = {};
    uint32_t n = 77;
    EXPECT_EQ(ser_tp1_receive(h, -1, nullptr, &n), 601);
    EXPECT_EQ(ser_tp1_receive(h, 2, nullptr, &n), 601);
    EXPECT_EQ(ser_tp1_receive(h, -1, buf, nullptr), 601);
    EXPECT_EQ(ser_tp1_receive_term(h, -1, nullptr, &n, 7), 601);
    EXPECT_EQ(ser_tp1_receive_term(h, -1, buf, nullptr, 7), 601);
    const uint8_t out[2] = {1, 2};
    EXPECT_EQ(ser_tp1_transmit_internal(h, 2, nullptr, &n), 601);
    EXPECT_EQ(ser_tp1_transmit_internal(h, 2, out, nullptr), 601);
    EXPECT_EQ(ser_tp1_transmit_fifo_level(h), 0u);
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(ser_tp1_receive_fifo_level(h), 3u);
    EXPECT_EQ(ser_tp1_receive(h, 0, nullptr, &n), 0);  // no bytes need no block
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ser_tp1_receive(h, -1, buf, &n), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(buf[2], 7u);
}

// Every driver call that moves bytes, given nothing to move, a count below 0
// or none, or a terminator over an empty ring: it takes and leaves nothing,
// and the right call after it gets every byte in order.
TEST_F(SerTp1Test, EveryByteCallAtItsLimitsLeavesTheBytesForTheRightCall)
{
    zkser_channel *h = open();
    uint8_t buf[64];
    uint32_t n = 77;
    EXPECT_EQ(ser_tp1_receive_term(h, -1, buf, &n, 13), 5);  // an empty ring: no search
    EXPECT_EQ(n, 0u);
    const uint8_t in[6] = {'a', 'b', 13, 'c', 'd', 'e'};
    board::cantp1_model_uart_input(model, 0, in, 6);
    uint8_t none[1] = {};  // a maximum below 0 says the buffer holds nothing
    const std::function<int()> empty_calls[] = {
        [&] { return ser_tp1_receive(h, 0, nullptr, &n); },
        [&] { return ser_tp1_receive(h, -2, none, &n); },
        [&] { return ser_tp1_receive(h, INT32_MIN, none, &n); },
        [&] { return ser_tp1_receive_term(h, 0, nullptr, &n, 13); },
        [&] { return ser_tp1_receive_term(h, -2, none, &n, 13); },
        [&] { return ser_tp1_receive_fast(h, 0, nullptr); },
        [&] { return ser_tp1_transmit_internal(h, 0, nullptr, &n); },
        [&] { return ser_tp1_transmit(h, 0, nullptr, &n); },
        [&] { return ser_tp1_transmit_fast(h, 0, nullptr); },
        [&] { return ser_tp1_service_read(h->status_service, nullptr); },
    };
    for (const auto &call : empty_calls) {
        SCOPED_TRACE(&call - empty_calls);
        n = 77;
        const int r = call();
        EXPECT_TRUE(r == 0 || r == 5) << r;
        EXPECT_TRUE(n == 0 || n == 77) << n;
        ASSERT_EQ(ser_tp1_receive_fifo_level(h), 6u);
        EXPECT_EQ(ser_tp1_transmit_fifo_level(h), 0u);
    }
    EXPECT_TRUE(uart(0).sent.empty());
    EXPECT_EQ(ser_tp1_receive_term(h, -1, buf, &n, 13), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::memcmp(buf, in, 3), 0);
    EXPECT_EQ(ser_tp1_receive_term(h, 2, buf, &n, 13), 0);  // no terminator within the count
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(ser_tp1_receive(h, -1, buf, &n), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(buf[0], 'e');
    EXPECT_EQ(ser_tp1_receive(h, -1, buf, &n), 5);

    // a count above the ring: what fits goes, the rest is for the next call
    std::vector<uint8_t> out(200);
    for (size_t k = 0; k < out.size(); ++k)
        out[k] = uint8_t(k);
    uart(0).holds_tx = true;
    EXPECT_EQ(ser_tp1_transmit_internal(h, 0xFFFFFFFFu, out.data(), &n), 202);
    EXPECT_EQ(n, 63u);
    uart(0).holds_tx = false;
    EXPECT_EQ(ser_tp1_transmit_internal(h, 0, nullptr, &n), 0);  // the command alone moves the ring on
    EXPECT_EQ(ser_tp1_transmit(h, 137, out.data() + 63, &n), 202);
    EXPECT_EQ(n, 63u);
    EXPECT_EQ(ser_tp1_transmit_internal(h, 74, out.data() + 126, &n), 202);
    EXPECT_EQ(ser_tp1_transmit_internal(h, 74 - n, out.data() + 126 + n, &n), 0);
    EXPECT_EQ(uart(0).sent, out);
}

TEST_F(SerTp1Test, EnableDisableResetAndSubInterruptMasks)
{
    zkser_channel *h = open();
    EXPECT_EQ(ser_tp1_disable(h), 0);
    EXPECT_FALSE(uart(0).enabled);
    EXPECT_EQ(ser_tp1_channel_status[3][0], 1u);
    const size_t before = board::mslave_peer_commands(board::cantp1_model_peer(model)).size();
    EXPECT_EQ(ser_tp1_disable(h), 0);  // sends nothing
    EXPECT_EQ(board::mslave_peer_commands(board::cantp1_model_peer(model)).size(), before);
    EXPECT_EQ(ser_tp1_enable(h), 0);
    EXPECT_TRUE(uart(0).enabled);
    EXPECT_EQ(ser_tp1_fifo_reset(h), 0);
    EXPECT_EQ(ser_tp1_channel_status[3][0], 1u);  // left disabled
    EXPECT_EQ(ser_tp1_subint_enable(h, 0), 203);
    EXPECT_EQ(ser_tp1_subint_enable(h, 16), 203);
    EXPECT_EQ(ser_tp1_subint_enable(h, 3), 0);
    EXPECT_EQ(uart(0).subint_mask, 3u);
    EXPECT_EQ(ser_tp1_subint_disable(nullptr, 1), 601);
}

std::vector<int> kinds_seen;
void record_kind(zkser_channel *, int kind) { kinds_seen.push_back(kind); }

TEST_F(SerTp1Test, TheInterruptHandlerDeliversEnabledKindsOnly)
{
    zkser_channel *h = open();
    h->active_handler = record_kind;
    h->enabled_mask = 1 | 2;  // receive data, transmitter empty
    h->trigger_level = 0;     // receive data is not delivered
    kinds_seen.clear();
    uint8_t byte = 0x41;
    board::cantp1_model_uart_input(model, 0, &byte, 1);  // sub-interrupt 17
    board::dpm_model *dpm = board::cantp1_model_dpm(model);
    const uint32_t flags = 0x1FF4 + 2;  // sub-interrupts 16..31
    board::dpm_peer_write(dpm, flags, static_cast<uint16_t>(board::dpm_peer_read(dpm, flags) ^ (1u << 2)));  // 18
    zk7310_int_descriptor_table[SER_LINE].address = SER_MODULE;
    zk7310_last_int_vector = SER_LINE;
    can_tp1_int_handler_zkser();
    EXPECT_EQ(kinds_seen, (std::vector<int>{1, -1}));
    h->trigger_level = 8;
    kinds_seen.clear();
    board::cantp1_model_uart_input(model, 0, &byte, 1);
    can_tp1_int_handler_zkser();
    EXPECT_EQ(kinds_seen, (std::vector<int>{0, -1}));
}

// A handler a user's code removed (installed as null), or that removes
// itself from inside its own call: the interrupt calls no null handler, and
// the next handler installed hears the next interrupt.
void remove_own_handler(zkser_channel *h, int kind)
{
    kinds_seen.push_back(kind);
    zkser_subint_handler_inst(h, nullptr);
}

TEST_F(SerTp1Test, AnInterruptReachesNoRemovedHandler)
{
    for (zkser_subint_fn first : {zkser_subint_fn(nullptr), zkser_subint_fn(remove_own_handler)}) {
        if (first != nullptr) {
            TearDown();
            SetUp();
        }
        zkser_channel *h = open();
        zkser_is_used[3][0] = 1;  // as after the user's zkser_init
        h->enabled_mask = 1 | 2;
        h->trigger_level = 0;  // receive data is not delivered
        zk7310_int_descriptor_table[SER_LINE].address = SER_MODULE;
        zk7310_last_int_vector = SER_LINE;
        kinds_seen.clear();
        zkser_subint_handler_inst(h, first);
        uint8_t byte = 0x41;
        board::cantp1_model_uart_input(model, 0, &byte, 1);
        board::dpm_model *dpm = board::cantp1_model_dpm(model);
        const uint32_t flags = 0x1FF4 + 2;  // transmitter empty, sub-interrupt 18
        board::dpm_peer_write(dpm, flags, static_cast<uint16_t>(board::dpm_peer_read(dpm, flags) ^ (1u << 2)));
        can_tp1_int_handler_zkser();
        EXPECT_EQ(kinds_seen, first ? std::vector<int>{1} : std::vector<int>{});
        kinds_seen.clear();
        zkser_subint_handler_inst(h, record_kind);
        h->trigger_level = 8;
        board::cantp1_model_uart_input(model, 0, &byte, 1);
        can_tp1_int_handler_zkser();
        EXPECT_EQ(kinds_seen, (std::vector<int>{0, -1}));
    }
}

TEST_F(SerTp1Test, TheErrorHandlerNamesTheFunctionAndSlot)
{
    open();
    EXPECT_BOARD_EXIT(ser_tp1_error_handler(3, 603, "ser_tp1_config"), 1);
    const auto msgs = msg_capture_take();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().number, 603);
    EXPECT_EQ(msgs.back().text, "ser_tp1_config(3,..) TP1_M1 Databits: Use range 5..8 bits!");
    ser_tp1_error_handler(3, 0, "nothing");  // returns
}

}  // namespace

namespace {

TEST_F(SerTp1Test, TheDirectFamilyEndsTheApplicationOnFailures)
{
    EXPECT_BOARD_EXIT(ser_tp1_init(SER_MODULE, 2, 3), 1);
    EXPECT_EQ(msg_capture_take().back().number, 508);
    zkser_channel *h = ser_tp1_init(SER_MODULE, 1, 5);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->client, 5u);
    EXPECT_EQ(zkser_lookup_table[3][1], nullptr);  // this family does not enter the serial API's table
    EXPECT_EQ(ser_tp1_init(SER_MODULE, 1, 4), h);  // the queue changes
    EXPECT_EQ(h->client, 4u);
    EXPECT_BOARD_EXIT(ser_tp1_init(SER_MODULE, 1, 7), 1);
    EXPECT_EQ(msg_capture_take().back().number, 502);
    ser_tp1_config(h, 0, 9600, 8, 0, 0, 0, -1);
    EXPECT_EQ(uart(1).divisor, 24u);
    EXPECT_BOARD_EXIT(ser_tp1_config(h, 0, 9600, 8, 0, 9, 0, -1), 1);
    EXPECT_EQ(msg_capture_take().back().number, 605);
    // transmit, the fast pair, status
    const uint8_t out[3] = {7, 8, 9};
    uint32_t sent = 0;
    EXPECT_EQ(ser_tp1_transmit(h, 3, out, &sent), 0);
    EXPECT_EQ(ser_tp1_transmit_fast(h, 1, out), 0);
    EXPECT_EQ(uart(1).sent.size(), 4u);
    board::cantp1_model_uart_input(model, 1, out, 2);
    uint8_t in[2] = {};
    EXPECT_EQ(ser_tp1_receive_fast(h, 2, in), 0);
    EXPECT_EQ(in[1], 8u);
    EXPECT_EQ(ser_tp1_status_read(h, 1 | 2 | 4), 0);
    EXPECT_EQ(h->line_status, 0x60u);
    EXPECT_EQ(h->status_value, 0x01u);
    EXPECT_EQ(ser_tp1_status_read_fast(h, 1), 0);  // no copy delivered yet
}

// An address without a module's bits names no module, whatever slot its
// low bits give: neither family hands out (or changes) that slot's channel;
// each stops as the module's start-up does for it (110).
TEST_F(SerTp1Test, AnAddressThatNamesNoModuleGetsNoChannel)
{
    zkser_channel *h = open(0);
    zkser_channel *d = ser_tp1_init(SER_MODULE, 1, 5);
    msg_capture_take();
    const uint32_t slot_bits_only = SER_MODULE & 0x01FFFFFFu;
    EXPECT_BOARD_EXIT(ser_tp1_init_internal(slot_bits_only, 0, 64), 1);
    EXPECT_EQ(msg_capture_take().back().number, 110);
    EXPECT_BOARD_EXIT(ser_tp1_init(slot_bits_only, 1, 3), 1);
    EXPECT_EQ(msg_capture_take().back().number, 110);
    EXPECT_EQ(d->client, 5u);
    EXPECT_EQ(zkser_lookup_table[3][0], h);
    EXPECT_EQ(ser_tp1_init(SER_MODULE, 1, 4), d);
}

// A channel is made only for channel 0 or 1 of a module: another channel
// number is no handle and touches no table (it would be entered past its
// slot's row: into the next slot's, or past the tables), and an address that
// names no module stops as the start-ups do.
TEST_F(SerTp1Test, AChannelIsMadeOnlyForAChannelOfAModule)
{
    zkser_channel *h = open(0);
    zkser_channel *const table_before = zkser_lookup_table[4][3];
    for (const uint32_t channel : {2u, 7u, 1000u, 0xFFFFFFFFu})
        EXPECT_EQ(zkser_tp1_serial_init(SER_MODULE, channel), nullptr) << channel;
    EXPECT_EQ(zkser_lookup_table[4][3], table_before);
    EXPECT_EQ(zkser_lookup_table[3][0], h);
    EXPECT_BOARD_EXIT(zkser_tp1_serial_init(SER_MODULE & 0x01FFFFFFu, 0), 1);
    EXPECT_EQ(msg_capture_take().back().number, 110);
    EXPECT_EQ(zkser_lookup_table[3][0], h);
}

// The status service calls take only a service a channel of the driver
// holds: the channel's handle itself (a plausible slip, both are plain
// pointers), a copy of the service or a made-up block is answered as no
// service (5), never read as one nor written into; nor is a null place for
// the answer's bytes. The channel's own service still answers.
TEST_F(SerTp1Test, TheServiceCallsTakeOnlyAServiceOfAChannel)
{
    zkser_channel *h = ser_tp1_init(SER_MODULE, 0, 3);
    const zkser_channel before = *h;
    alignas(8) uint8_t copy[64];
    std::memcpy(copy, h->status_service, 32);
    alignas(8) uint8_t made_up[64];
    std::memset(made_up, 0x5A, sizeof made_up);
    const uint64_t writes = board::dpm_model_master_writes(board::cantp1_model_dpm(model));
    uint8_t bytes[3] = {};
    for (void *x : {static_cast<void *>(h), static_cast<void *>(copy), static_cast<void *>(made_up)}) {
        EXPECT_EQ(ser_tp1_service_request(x), 5);
        EXPECT_EQ(ser_tp1_service_read(x, bytes), 5);
    }
    EXPECT_EQ(ser_tp1_service_read(h->status_service, nullptr), 5);
    EXPECT_EQ(std::memcmp(&before, h, sizeof before), 0);
    EXPECT_EQ(made_up[0], 0x5A);
    EXPECT_EQ(board::dpm_model_master_writes(board::cantp1_model_dpm(model)), writes);
    EXPECT_EQ(ser_tp1_status_read(h, 1), 0);
}

TEST_F(SerTp1Test, ErrorReadOrder)
{
    zkser_channel *h = ser_tp1_init(SER_MODULE, 0, 3);
    board::cantp1_model_uart_event(model, 0, 2 | 1);
    EXPECT_EQ(ser_tp1_error_read(h), 250);
    EXPECT_EQ(ser_tp1_error_read(h), 8);
    EXPECT_EQ(ser_tp1_error_read(h), 0);
    board::cantp1_model_uart_event(model, 0, 0x40 | 0x80);
    EXPECT_EQ(ser_tp1_error_read(h), 253);
    EXPECT_EQ(ser_tp1_error_read(h), 0);
}

}  // namespace

namespace {

// The driver's entry points given what is not a channel it made (another
// record, a zeroed or random block, null) refuse with 601 before they read
// it: the back-end family returns the code, the direct family reports it
// and ends the application; nothing is written, nothing reaches the module.
TEST_F(SerTp1Test, EveryEntryPointRefusesWhatIsNotAChannelOfTheDriver)
{
    zkser_channel *h = ser_tp1_init(SER_MODULE, 0, 3);
    misuse_blocks blocks(sizeof(zkser_channel));
    uint8_t bytes[4] = {1, 2, 3, 4};
    uint32_t count = 0xA5A5A5A5u;
    const struct {
        const char *name;  // direct family: the name its message gives
        std::function<int(zkser_channel *)> call;
        bool direct;
    } entries[] = {
        {"ser_tp1_config_internal", [](zkser_channel *c) { return ser_tp1_config_internal(c, 0, 9600, 8, 0, 0, 0, -1); }, false},
        {"ser_tp1_transmit_internal", [&](zkser_channel *c) { return ser_tp1_transmit_internal(c, 2, bytes, &count); }, false},
        {"ser_tp1_receive", [&](zkser_channel *c) { return ser_tp1_receive(c, 4, bytes, &count); }, false},
        {"ser_tp1_receive_term", [&](zkser_channel *c) { return ser_tp1_receive_term(c, 4, bytes, &count, 0); }, false},
        {"ser_tp1_enable", [](zkser_channel *c) { return ser_tp1_enable(c); }, false},
        {"ser_tp1_disable", [](zkser_channel *c) { return ser_tp1_disable(c); }, false},
        {"ser_tp1_fifo_reset", [](zkser_channel *c) { return ser_tp1_fifo_reset(c); }, false},
        {"ser_tp1_subint_enable", [](zkser_channel *c) { return ser_tp1_subint_enable(c, 1); }, false},
        {"ser_tp1_subint_disable", [](zkser_channel *c) { return ser_tp1_subint_disable(c, 1); }, false},
        {"ser_tp1_transmit_fifo_level", [](zkser_channel *c) { return ser_tp1_transmit_fifo_level(c) == 0 ? 601 : 0; }, false},
        {"ser_tp1_receive_fifo_level", [](zkser_channel *c) { return ser_tp1_receive_fifo_level(c) == 0 ? 601 : 0; }, false},
        {"ser_tp1_service_register", [](zkser_channel *c) { return ser_tp1_service_register(c, 1), 0; }, true},
        {"ser_tp1_config", [](zkser_channel *c) { return ser_tp1_config(c, 0, 9600, 8, 0, 0, 0, -1), 0; }, true},
        {"ser_tp1_transmit", [&](zkser_channel *c) { return ser_tp1_transmit(c, 2, bytes, &count); }, true},
        {"ser_tp1_transmit_fast", [&](zkser_channel *c) { return ser_tp1_transmit_fast(c, 2, bytes); }, true},
        {"ser_tp1_receive_fast", [&](zkser_channel *c) { return ser_tp1_receive_fast(c, 2, bytes); }, true},
        {"ser_tp1_status_read", [](zkser_channel *c) { return ser_tp1_status_read(c, 7); }, true},
        {"ser_tp1_status_read_fast", [](zkser_channel *c) { return ser_tp1_status_read_fast(c, 3); }, true},
        {"ser_tp1_error_read", [](zkser_channel *c) { return ser_tp1_error_read(c); }, true},
    };
    const struct {
        const char *misuse;
        zkser_channel *handle;
    } misuses[] = {{"another record", static_cast<zkser_channel *>(h->status_service)},
                   {"zeroed", static_cast<zkser_channel *>(blocks.zeroed())},
                   {"random", static_cast<zkser_channel *>(blocks.random())},
                   {"no block", static_cast<zkser_channel *>(blocks.unmapped())},
                   {"null", nullptr}};
    const size_t sent_before = uart(0).sent.size();
    msg_capture_take();
    for (const auto &e : entries) {
        for (const auto &m : misuses) {
            SCOPED_TRACE(std::string(e.name) + ", " + m.misuse);
            if (e.direct) {
                EXPECT_BOARD_EXIT(e.call(m.handle), 1);
                const auto msgs = msg_capture_take();
                ASSERT_EQ(msgs.size(), 1u);
                EXPECT_EQ(msgs[0].number, 601);
                EXPECT_EQ(msgs[0].text,
                          std::string(e.name) + "(0,..) TP1_M1 serCh: The UART channel wasn't initialized.");
            } else {
                EXPECT_EQ(e.call(m.handle), 601);
                EXPECT_TRUE(msg_capture_take().empty());
            }
            EXPECT_EQ(count, 0xA5A5A5A5u);
            EXPECT_EQ(bytes[0], 1);
            EXPECT_TRUE(blocks.untouched());
        }
    }
    EXPECT_EQ(uart(0).sent.size(), sent_before) << "nothing went to the module";
}

// The direct family given a null block for bytes to move, or no place for
// the count sent, ends the application as with a channel the driver does
// not know (601), before a byte is written or the slave hears of it; no bytes
// need no block. The right call after each works.
TEST_F(SerTp1Test, TheDirectFamilyEndsOnANullBlockOrCountAndTheNextCallWorks)
{
    zkser_channel *h = ser_tp1_init(SER_MODULE, 1, 5);
    ASSERT_NE(h, nullptr);
    ser_tp1_config(h, 0, 9600, 8, 0, 0, 0, -1);
    const uint8_t out[3] = {7, 8, 9};
    uint8_t in[2] = {};
    uint32_t sent = 77;
    const struct {
        const char *name;
        std::function<void()> call;
    } cases[] = {
        {"ser_tp1_transmit", [&] { ser_tp1_transmit(h, 3, nullptr, &sent); }},
        {"ser_tp1_transmit", [&] { ser_tp1_transmit(h, 3, out, nullptr); }},
        {"ser_tp1_transmit_fast", [&] { ser_tp1_transmit_fast(h, 3, nullptr); }},
        {"ser_tp1_receive_fast", [&] { ser_tp1_receive_fast(h, 2, nullptr); }},
    };
    board::cantp1_model_uart_input(model, 1, out, 2);
    for (const auto &c : cases) {
        EXPECT_BOARD_EXIT(c.call(), 1);
        const auto m = msg_capture_take();
        ASSERT_FALSE(m.empty()) << c.name;
        EXPECT_EQ(m.back().number, 601) << c.name;
        EXPECT_NE(m.back().text.find(c.name), std::string::npos) << m.back().text;
        EXPECT_TRUE(uart(1).sent.empty()) << c.name;
        EXPECT_EQ(sent, 77u) << c.name;
    }
    EXPECT_EQ(ser_tp1_transmit_fast(h, 0, nullptr), 0);  // no bytes need no block
    EXPECT_EQ(ser_tp1_transmit(h, 3, out, &sent), 0);
    EXPECT_EQ(sent, 3u);
    EXPECT_EQ(uart(1).sent.size(), 3u);
    EXPECT_EQ(ser_tp1_receive_fast(h, 2, in), 0);
    EXPECT_EQ(in[1], 8u);
}

}  // namespace

namespace {

// Both families on one module, in either order and on either channel: the
// second sets up no second set of ring records (the first set would be lost
// to the heap), and the first family's handle still sends.
TEST_F(SerTp1Test, BothFamiliesOnOneModuleKeepEachOthersChannel)
{
    for (const bool api_first : {true, false})
        for (const uint32_t other : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << (api_first ? "serial API first" : "direct family first")
                                            << ", then channel " << other);
            TearDown();
            SetUp();
            zkser_channel *first = api_first ? zkser_init(SER_MODULE, 0, 64) : ser_tp1_init(SER_MODULE, 0, 3);
            ASSERT_NE(first, nullptr);
            ser_tp1_fifo_set rings = ser_tp1_fifo_list[3];
            zkser_channel *second =
                api_first ? ser_tp1_init(SER_MODULE, other, 3) : zkser_init(SER_MODULE, int(other), 64);
            ASSERT_NE(second, nullptr);
            EXPECT_EQ(ser_tp1_fifo_list[3], rings);
            const uint8_t data[3] = {1, 2, 3};
            for (zkser_channel *h : {first, second}) {
                uint32_t sent = 0;
                EXPECT_EQ(ser_tp1_transmit(h, 3, data, &sent), 0);
                EXPECT_EQ(sent, 3u);
            }
        }
}

// The direct family's channel, then the serial API's on the same channel
// (a handle of its own): the direct handle's status service still answers.
TEST_F(SerTp1Test, TheDirectHandleReadsItsStatusAfterTheSerialApiTookItsChannel)
{
    zkser_channel *direct = ser_tp1_init(SER_MODULE, 0, 3);
    zkser_channel *api = zkser_init(SER_MODULE, 0, 64);
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(ser_tp1_status_read(api, 1), 0);
    EXPECT_EQ(ser_tp1_status_read(direct, 1 | 4), 0);
    EXPECT_EQ(direct->line_status, 0x60u);
    EXPECT_EQ(direct->status_value, 0x01u);
    EXPECT_EQ(zkser_free(api), 0);
    EXPECT_EQ(ser_tp1_status_read(direct, 1), 0);
}

// Bytes waiting when the other family sets the module's rings up again are
// gone with the rings (both sides start empty): never read back as zeros.
TEST_F(SerTp1Test, BytesWaitingWhenTheRingsAreSetUpAgainAreNotReadAsZeros)
{
    zkser_channel *direct = ser_tp1_init(SER_MODULE, 0, 3);
    ASSERT_NE(direct, nullptr);
    const uint8_t in[3] = {7, 8, 9};
    board::cantp1_model_uart_input(model, 0, in, 3);
    ASSERT_EQ(ser_tp1_receive_fifo_level(direct), 3u);
    ASSERT_NE(zkser_init(SER_MODULE, 1, 64), nullptr);
    uint8_t buf[8];
    uint32_t n = 77;
    EXPECT_EQ(ser_tp1_receive_fifo_level(direct), 0u);
    EXPECT_EQ(ser_tp1_receive(direct, -1, buf, &n), 5);
    EXPECT_EQ(n, 0u);
    board::cantp1_model_uart_input(model, 0, in, 2);
    EXPECT_EQ(ser_tp1_receive(direct, -1, buf, &n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(buf[0], 7u);
    EXPECT_EQ(buf[1], 8u);
}

// A serial channel whose status service the heap refused counts no command
// on the service client: the count stays the highest entry handed out there.
TEST_F(SerTp1Test, AStatusServiceTheHeapRefusedCountsNoCommand)
{
    ASSERT_NE(open(0), nullptr);
    const uint32_t slot = 3, client = 6;
    for (unsigned n = 1; n <= 4; ++n) {
        heap_fail_nth_alloc(n);
        zkser_tp1_serial_init(SER_MODULE, 1);
        heap_fail_nth_alloc(0);
        int32_t entry = -1;
        can_tp1_mem_read_register(SER_MODULE, client, &entry, 0x100, 2);
        ASSERT_NE(entry, -1);
        EXPECT_EQ(can_tp1_max_idx[slot][client], uint32_t(entry)) << "allocation " << n;
    }
}

}  // namespace
