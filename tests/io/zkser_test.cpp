#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "frame/heap.h"
#include "frame/vectors.h"
#include "host/vcm.h"
#include "kernel/rud_packages.h"
#include "ser_board.h"
#include "support/misuse_blocks.h"

namespace {

constexpr uint32_t MODULE = SER_MODULE;

// The serial API over the UART driver and the module's firmware model.
class ZkserTest : public SerBoardTest {
protected:
    zkser_channel *open(uint32_t channel = 0, int fifo = 64)
    {
        zkser_channel *h = zkser_init(MODULE, int(channel), fifo);
        EXPECT_NE(h, nullptr);
        return h;
    }
    int config(zkser_channel *h, uint32_t fifo_mode = 1, uint32_t parity = 0, uint32_t trigger = 2, int32_t level = 0,
               uint32_t mode = 0)
    {
        return zkser_config(h, fifo_mode, 9600, 8, 0, parity, trigger, level, mode);
    }
    std::string last_text() { return msg_capture_take().back().text; }
};

TEST_F(ZkserTest, InitChecks)
{
    EXPECT_BOARD_EXIT(zkser_init(MODULE, 2, 64), 1);
    const auto msgs = msg_capture_take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].number, 508);
    EXPECT_EQ(msgs[0].text, "zkser_init( 0x03, ch=2)");
}

TEST_F(ZkserTest, InitTexts)
{
    EXPECT_BOARD_EXIT(zkser_init(MODULE, 0, 63), 1);
    const auto msgs = msg_capture_take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].number, 612);
    EXPECT_EQ(msgs[0].text, "zkser_init( 0x03, ch=0, Buffersize: Illegal");
    EXPECT_EQ(msgs[0].module, 29);
}

// An address without a module's bits (a module number, or the slot bits
// alone) names no module: it would name the channel of whatever slot its
// low bits give. No handle is handed out for it, an open stops as a board
// that is not there, and the channel of the slot is left as it was.
TEST_F(ZkserTest, AnAddressThatNamesNoModuleGetsNoChannel)
{
    zkser_channel *h = open(0);
    msg_capture_take();
    const uint32_t slot_bits_only = MODULE & 0x01FFFFFFu;
    for (const uint32_t address : {slot_bits_only, 1u, 3u}) {
        EXPECT_EQ(zkser_handle_get(address, 0), nullptr) << address;
        EXPECT_BOARD_EXIT(zkser_init(address, 0, 64), 1);
        const auto msgs = msg_capture_take();
        ASSERT_EQ(msgs.size(), 1u) << address;
        EXPECT_EQ(msgs[0].number, 100) << address;
    }
    EXPECT_EQ(zkser_handle_get(MODULE, 0), h);
    EXPECT_EQ(config(h), 0);
}

TEST_F(ZkserTest, HandlesAreMadeOnceAndHandedOutWhileInUse)
{
    zkser_channel *h = open(1);
    EXPECT_EQ(zkser_init(MODULE, 1, 64), h);
    EXPECT_EQ(board::cantp1_model_boots(model), 1u);
    EXPECT_EQ(h->fifo_size, 64u);
    EXPECT_EQ(zkser_handle_get(MODULE, 1), h);
    EXPECT_EQ(zkser_handle_get(MODULE, 7), nullptr);  // out of range: never read
    EXPECT_EQ(zkser_free(h), 0);
    EXPECT_EQ(zkser_handle_get(MODULE, 1), nullptr);
    EXPECT_EQ(open(1), h);
    EXPECT_EQ(zkser_handle_get(MODULE, 1), h);
    uart(1).holds_tx = true;  // three bytes the slave has not taken
    uint32_t sent = 0;
    const uint8_t bytes[3] = {1, 2, 3};
    EXPECT_EQ(zkser_transmit(h, 3, bytes, &sent), 0);
    EXPECT_EQ(zkser_free(h), 6);
    EXPECT_EQ(zkser_handle_get(MODULE, 1), h);
    // the driver takes only its rings' size
    EXPECT_BOARD_EXIT(zkser_init(MODULE, 0, 128), 1);
    EXPECT_EQ(msg_capture_take().back().number, 612);
}

TEST_F(ZkserTest, TriggerLevels)
{
    zkser_channel *h = open();
    EXPECT_EQ(config(h, 1, 0, 3, -1), 0);
    EXPECT_EQ(h->trigger_level, 14u);
    EXPECT_EQ(config(h, 1, 0, 2, 0), 0);
    EXPECT_EQ(uart(0).level, 63);
    EXPECT_EQ(h->trigger_level, 0u);
    EXPECT_EQ(h->uart_ier & 3u, 3u);
}

TEST_F(ZkserTest, ConfigurationChecks)
{
    zkser_channel *h = open();
    EXPECT_EQ(config(h, 1, 3), 0);  // parity 3 on board type 0
    EXPECT_EQ(config(h, 1, 0, 2, 0, 8), 0);  // mode 8: no test
    EXPECT_EQ(config(h, 63), 0);  // fifo_mode = size - 1
    const struct {
        uint32_t fifo_mode, parity, mode;
        int number;
    } cases[] = {{1, 0, 2, 609}, {1, 0, 1, 611}, {64, 0, 0, 608}, {1, 5, 0, 605}};
    for (const auto &c : cases) {
        EXPECT_BOARD_EXIT(config(h, c.fifo_mode, c.parity, 2, 0, c.mode), 1);
        EXPECT_EQ(msg_capture_take().back().number, c.number);
    }
    EXPECT_BOARD_EXIT(zkser_config(h, 1, 9600, 9, 0, 0, 2, 0, 0), 1);
    EXPECT_EQ(last_text(), "zkser_config( 0x03, ch=0, databits: Use range 5..8 bits!");
    EXPECT_BOARD_EXIT(zkser_config(nullptr, 1, 9600, 8, 0, 0, 2, 0, 0), 1);
    EXPECT_EQ(msg_capture_take().back().number, 601);
}

// A UART clock set by the user that gives no divisor the UART can take for
// the baud rate (below 8 x baud, as a clock in kHz or 0 would; or a divisor
// past its 16 bits) is a baud rate the channel cannot run: 602, as for a
// baud rate out of range, and nothing of the channel is changed.
TEST_F(ZkserTest, ClockThatGivesNoDivisorIsAnIllegalBaudRate)
{
    zkser_channel *h = open();
    ASSERT_EQ(config(h), 0);
    const uint32_t divisor = uart(0).divisor;
    const struct {
        uint32_t clock, baud;
    } cases[] = {{0, 9600}, {1, 5}, {3686, 9600}, {76799, 9600}, {0xFFFFFFFFu, 5}, {16u * 0x10000u * 5u, 5}};
    for (const auto &c : cases) {
        ASSERT_EQ(zkser_set(h, 1, &c.clock), 0);
        EXPECT_BOARD_EXIT(zkser_config(h, 1, c.baud, 8, 0, 0, 2, 0, 0), 1);
        const auto msgs = msg_capture_take();
        ASSERT_FALSE(msgs.empty()) << c.clock;
        EXPECT_EQ(msgs.back().number, 602) << c.clock;
        EXPECT_EQ(msgs.back().text, "zkser_config( 0x03, ch=0, baudrate: Illegal !") << c.clock;
        EXPECT_EQ(uart(0).divisor, divisor) << c.clock;
    }
    // the edges that still give a divisor
    for (const uint32_t clock : {76800u, 16u * 0xFFFFu * 5u}) {
        ASSERT_EQ(zkser_set(h, 1, &clock), 0);
        EXPECT_EQ(zkser_config(h, 1, clock == 76800u ? 9600 : 5, 8, 0, 0, 2, 0, 0), 0) << clock;
    }
}

TEST_F(ZkserTest, ReallocationRecordsTheNewSize)
{
    zkser_channel *h = open(0);
    EXPECT_EQ(zkser_fifo_realloc(h, 512), 0);
    EXPECT_EQ(h->fifo_size, 512u);
    EXPECT_EQ(config(h, 63), 0);
    EXPECT_EQ(zkser_fifo_realloc(nullptr, 64), 601);
}

// With software FIFOs, fifo_mode is the second one's overwrite block and may
// use their whole size; the module's 64-byte ring takes at most 63.
TEST_F(ZkserTest, FifoModeAfterReallocationSetsTheOverwriteBlock)
{
    zkser_channel *h = open(0);
    ASSERT_EQ(zkser_fifo_realloc(h, 512), 0);
    for (uint32_t mode : {0u, 5u, 63u, 64u, 300u, 511u}) {
        EXPECT_EQ(config(h, mode), 0) << mode;
        EXPECT_EQ(h->fifo2->discard_block, mode);
        EXPECT_EQ(h->fifo1->discard_block, 0u) << "the first FIFO keeps its old bytes";
        EXPECT_EQ(h->fifo_threshold, mode);
        EXPECT_EQ(uart(0).fifo_mode, std::min(mode, 63u));
    }
    for (const auto &m : msg_capture_take())
        EXPECT_NE(m.cls, MSG_MC_ERROR) << m.text;
    EXPECT_BOARD_EXIT(config(h, 512), 1);
    EXPECT_EQ(msg_capture_take().back().number, 608);
}

// With software FIFOs the user trigger level may use their whole size too:
// the API keeps it, the module's 64-byte ring gets at most 63.
TEST_F(ZkserTest, UserLevelAfterReallocationKeepsTheLevelAndGivesTheRingItsMost)
{
    zkser_channel *h = open(0);
    ASSERT_EQ(zkser_fifo_realloc(h, 512), 0);
    for (int32_t level : {1, 63, 64, 300, 511}) {
        EXPECT_EQ(config(h, 1, 0, 2, level), 0) << level;
        EXPECT_EQ(h->trigger_level, uint32_t(level));
        EXPECT_EQ(uart(0).level, std::min(level, 63));
    }
    for (const auto &m : msg_capture_take())
        EXPECT_NE(m.cls, MSG_MC_ERROR) << m.text;
    EXPECT_BOARD_EXIT(config(h, 1, 0, 2, 512), 1);
    EXPECT_EQ(msg_capture_take().back().number, 607);
}

// A reallocation the heap cannot serve (or of size 0) is refused with 1 and
// leaves the channel as it was: its FIFOs, its size and so the limits the
// configuration checks against.
TEST_F(ZkserTest, RefusedReallocationKeepsTheFifosAndTheirSize)
{
    zkser_channel *h = open(0);
    ASSERT_EQ(zkser_fifo_realloc(h, 512), 0);
    ASSERT_EQ(config(h, 5, 0, 2, 100), 0);
    const uint8_t bytes[3] = {7, 8, 9};
    zkfifo_write(h->fifo1, 3, bytes);
    zkfifo *const fifo1 = h->fifo1, *const fifo2 = h->fifo2;
    for (uint32_t size : {0u, 0xFFFFFFF0u}) {
        EXPECT_EQ(zkser_fifo_realloc(h, size), 1) << size;
        EXPECT_EQ(h->fifo_size, 512u) << size;
        EXPECT_EQ(h->fifo1, fifo1) << size;
        EXPECT_EQ(h->fifo2, fifo2) << size;
        EXPECT_EQ(zkfifo_in_count_get(h->fifo1), 3u) << size;
        EXPECT_BOARD_EXIT(config(h, 1, 0, 2, 512), 1);  // the limits are still those of 512 bytes
        EXPECT_EQ(msg_capture_take().back().number, 607) << size;
        EXPECT_BOARD_EXIT(config(h, 512), 1);
        EXPECT_EQ(msg_capture_take().back().number, 608) << size;
    }
}

// A refused configuration changes nothing of the channel's: not what the API
// checks before the refusal, nor what it stores before the driver refuses.
TEST_F(ZkserTest, RefusedConfigurationChangesNothing)
{
    zkser_channel *h = open(0);
    ASSERT_EQ(zkser_fifo_realloc(h, 512), 0);
    ASSERT_EQ(config(h, 5, 0, 2, 100), 0);
    const zkser_channel before = *h;
    const uint32_t discard = h->fifo2->discard_block;
    EXPECT_BOARD_EXIT(config(h, 512, 0, 3, 7, 8), 1);  // fifo_mode: 608
    EXPECT_EQ(msg_capture_take().back().number, 608);
    EXPECT_BOARD_EXIT(zkser_config(h, 9, 200000, 8, 0, 0, 3, 7, 8), 1);  // the driver's baud rate: 602
    EXPECT_EQ(msg_capture_take().back().number, 602);
    EXPECT_EQ(h->uart_mode, before.uart_mode);
    EXPECT_EQ(h->trigger_level, before.trigger_level);
    EXPECT_EQ(h->trigger_code, before.trigger_code);
    EXPECT_EQ(h->fifo_threshold, before.fifo_threshold);
    EXPECT_EQ(h->uart_ier, before.uart_ier);
    EXPECT_EQ(h->fifo2->discard_block, discard);
}

// Every entry point given what is not a live channel handle (another record
// of the channel, a freed channel, a zeroed or random block, null) answers as
// for null and writes nothing: configuration reports 601, the others return
// their null code without a message.
TEST_F(ZkserTest, EveryEntryPointRefusesWhatIsNotALiveChannel)
{
    zkser_channel *h = open(0);
    ASSERT_EQ(config(h), 0);
    zkser_channel *freed = open(1);
    ASSERT_EQ(zkser_free(freed), 0);
    const zkser_channel freed_before = *freed;
    misuse_blocks blocks(sizeof(zkser_channel));
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t count = 0xA5A5A5A5u;
    auto handler = [](zkser_channel *, int) {};
    const struct {
        const char *name;
        std::function<int(zkser_channel *)> call;
        int code;
    } entries[] = {
        {"zkser_enable", [](zkser_channel *c) { return zkser_enable(c); }, 4},
        {"zkser_disable", [](zkser_channel *c) { return zkser_disable(c); }, 4},
        {"zkser_transmit", [&](zkser_channel *c) { return zkser_transmit(c, 3, data, &count); }, 4},
        {"zkser_receive", [&](zkser_channel *c) { return zkser_receive(c, 8, data, &count); }, 4},
        {"zkser_receive_term", [&](zkser_channel *c) { return zkser_receive_term(c, 8, data, &count, '\n'); }, 4},
        {"zkser_status_read", [](zkser_channel *c) { return zkser_status_read(c, 7); }, 4},
        {"zkser_io_status_read", [](zkser_channel *c) { return zkser_io_status_read(c, 1); }, 4},
        {"zkser_fifo_realloc", [](zkser_channel *c) { return zkser_fifo_realloc(c, 128); }, 601},
        {"zkser_fifo_reset", [](zkser_channel *c) { return zkser_fifo_reset(c); }, 4},
        {"zkser_set", [](zkser_channel *c) {
             const uint32_t clock = 1;
             return zkser_set(c, 1, &clock);
         }, 4},
        {"zkser_subint_handler_inst",
         [&](zkser_channel *c) { return zkser_subint_handler_inst(c, handler) == nullptr ? 4 : 0; }, 4},
        {"zkser_subint_enable", [](zkser_channel *c) { return zkser_subint_enable(c, 1); }, 4},
        {"zkser_subint_disable", [](zkser_channel *c) { return zkser_subint_disable(c, 1); }, 4},
        {"zkser_free", [](zkser_channel *c) { return zkser_free(c); }, 601},
        {"zkser_config", [&](zkser_channel *c) {
             EXPECT_BOARD_EXIT(config(c), 1);
             const auto msgs = msg_capture_take();
             EXPECT_EQ(msgs.size(), 1u);
             if (msgs.empty())
                 return 0;
             EXPECT_EQ(msgs[0].text, "zkser_config( 0x00, ch=0, serCh: The UART channel wasn't initialized.");
             return msgs[0].number;
         }, 601},
    };
    const struct {
        const char *misuse;
        zkser_channel *handle;
    } misuses[] = {{"another record", static_cast<zkser_channel *>(h->status_service)},
                   {"freed", freed},
                   {"zeroed", static_cast<zkser_channel *>(blocks.zeroed())},
                   {"random", static_cast<zkser_channel *>(blocks.random())},
                   {"no block", static_cast<zkser_channel *>(blocks.unmapped())},
                   {"null", nullptr}};
    const uint8_t data_before[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const size_t sent_before = uart(0).sent.size() + uart(1).sent.size();
    msg_capture_take();
    for (const auto &e : entries) {
        for (const auto &m : misuses) {
            EXPECT_EQ(e.call(m.handle), e.code) << e.name << ", " << m.misuse;
            EXPECT_EQ(count, 0xA5A5A5A5u) << e.name << ", " << m.misuse;
            EXPECT_EQ(std::memcmp(data, data_before, sizeof data), 0) << e.name << ", " << m.misuse;
            EXPECT_EQ(std::memcmp(freed, &freed_before, sizeof freed_before), 0) << e.name << ", " << m.misuse;
            EXPECT_TRUE(blocks.untouched()) << e.name << ", " << m.misuse;
            EXPECT_TRUE(msg_capture_take().empty()) << e.name << ", " << m.misuse;
        }
    }
    EXPECT_EQ(uart(0).sent.size() + uart(1).sent.size(), sent_before) << "nothing went to the module";
    EXPECT_EQ(zkser_handle_get(MODULE, 1), nullptr) << "the freed channel stays free";
    EXPECT_EQ(zkser_transmit(h, 3, data, &count), 0) << "the live channel still works";
}

// Bytes or counts a live channel is given no place for (a null block for a
// count, a null count) are answered as a null channel (4): nothing sent or
// taken from the ring. The right call after it sends and receives as ever.
TEST_F(ZkserTest, NoBlockForTheBytesOrTheCountIsRefusedAndTheNextCallWorks)
{
    zkser_channel *h = open(0);
    ASSERT_EQ(config(h, 0), 0);
    const uint8_t in[3] = {'a', 'b', '\n'};
    ASSERT_EQ(board::cantp1_model_uart_input(model, 0, in, 3), 3u);
    uint8_t data[8] = {1, 2, 3};
    uint32_t count = 0;
    const struct {
        const char *name;
        std::function<int(uint8_t *, uint32_t *)> call;
    } calls[] = {
        {"zkser_transmit", [&](uint8_t *d, uint32_t *n) { return zkser_transmit(h, 3, d, n); }},
        {"zkser_receive", [&](uint8_t *d, uint32_t *n) { return zkser_receive(h, 8, d, n); }},
        {"zkser_receive_term", [&](uint8_t *d, uint32_t *n) { return zkser_receive_term(h, 8, d, n, '\n'); }},
    };
    for (const auto &c : calls) {
        EXPECT_EQ(c.call(nullptr, &count), 4) << c.name;
        EXPECT_EQ(c.call(data, nullptr), 4) << c.name;
    }
    EXPECT_TRUE(uart(0).sent.empty());
    EXPECT_EQ(zkser_transmit(h, 3, data, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(zkser_receive(h, 8, data, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::memcmp(data, in, 3), 0);
    EXPECT_EQ(zkser_transmit(h, 0, nullptr, &count), 0);  // no bytes need no block
}

// The serial API at its limits with the semaphore in use: a maximum below 0
// other than -1, no clock, FIFO sizes of nothing or past the heap. Each takes
// or changes nothing, and the right calls after them get every byte.
TEST_F(ZkserTest, CallsAtTheirLimitsLeaveTheBytesForTheRightCall)
{
    zkser_channel *h = open(0);
    ASSERT_EQ(config(h, 1), 0);
    const uint8_t in[5] = {'x', 'y', '\n', 'z', 'w'};
    ASSERT_EQ(board::cantp1_model_uart_input(model, 0, in, 5), 5u);
    uint8_t none[1] = {};
    uint32_t n = 77;
    EXPECT_EQ(zkser_receive(h, -2, none, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(zkser_receive_term(h, INT32_MIN, none, &n, '\n'), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(zkser_receive(h, -2, nullptr, &n), 4);
    EXPECT_EQ(zkser_set(h, 1, nullptr), 0);
    EXPECT_EQ(h->uart_clock, 3686400u);
    EXPECT_EQ(zkser_fifo_realloc(h, 0), 1);
    EXPECT_EQ(zkser_fifo_realloc(h, 0xFFFFFFFFu), 1);
    EXPECT_EQ(h->fifo_size, 64u);
    EXPECT_EQ(ser_tp1_receive_fifo_level(h), 5u);

    uint8_t buf[64] = {};
    EXPECT_EQ(zkser_receive_term(h, -1, buf, &n, '\n'), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(zkser_receive(h, 64, buf + 3, &n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(std::memcmp(buf, in, 5), 0);
    EXPECT_EQ(zkser_receive_term(h, -1, buf, &n, '\n'), 5);  // an empty ring: nothing searched
    EXPECT_EQ(n, 0u);
}

TEST_F(ZkserTest, SubInterruptMasks)
{
    zkser_channel *h = open();
    EXPECT_EQ(zkser_subint_enable(h, 0), 0);
    EXPECT_EQ(uart(0).subint_mask, 0u);
    EXPECT_EQ(zkser_subint_enable(h, 5), 0);
    EXPECT_EQ(uart(0).subint_mask, 2u | 1u);
    EXPECT_EQ(h->enabled_mask, 5);
    EXPECT_EQ(zkser_subint_disable(h, 1), 0);
    EXPECT_EQ(uart(0).subint_mask, 1u);
    EXPECT_EQ(h->enabled_mask, 4);
}

// A mask change the slave did not take (4: the command ring full, or no bit
// it knows) leaves the channel's masks as the UART has them; once the slave
// caught up the same call changes both.
TEST_F(ZkserTest, AMaskChangeTheSlaveDidNotTakeChangesNoMask)
{
    zkser_channel *h = open();
    ASSERT_EQ(zkser_subint_enable(h, 4), 0);
    EXPECT_EQ(zkser_subint_enable(h, 0x10), 4);  // no kind of the UART's
    EXPECT_EQ(h->enabled_mask, 4);
    board::mslave_peer *peer = board::cantp1_model_peer(model);
    board::mslave_peer_set_silent(peer, true);
    while (zkser_subint_enable(h, 4) == 0) {
    }
    EXPECT_EQ(zkser_subint_enable(h, 1), 4);
    EXPECT_EQ(h->enabled_mask, 4);
    EXPECT_EQ(h->uart_ier, 1u);
    EXPECT_EQ(zkser_subint_disable(h, 4), 4);
    EXPECT_EQ(h->enabled_mask, 4);
    EXPECT_EQ(h->uart_ier, 1u);
    board::mslave_peer_set_silent(peer, false);
    board::mslave_peer_poll(peer);
    EXPECT_EQ(zkser_subint_enable(h, 1), 0);
    EXPECT_EQ(h->enabled_mask, 5);
    EXPECT_EQ(uart(0).subint_mask, 2u | 1u);
}

TEST_F(ZkserTest, HandlersParkWhileDisabled)
{
    zkser_channel *h = open();
    auto handler = [](zkser_channel *, int) {};
    EXPECT_EQ(zkser_subint_handler_inst(h, handler), zkser_tp1_dummy_fcn);
    zkser_disable(h);
    EXPECT_EQ(h->active_handler, zkser_tp1_dummy_fcn);
    zkser_enable(h);
    EXPECT_EQ(h->active_handler, handler);
}

// A channel disabled twice (a disable, then the free that disables again,
// or two disables) parks the user's handler, not the stand-in: the enable
// of the channel opened again puts the user's handler back.
TEST_F(ZkserTest, ASecondDisableKeepsTheUsersHandlerParked)
{
    const zkser_subint_fn handler = [](zkser_channel *, int) {};
    for (const bool by_free : {false, true}) {
        SCOPED_TRACE(by_free ? "disable, free, open again" : "disable twice");
        zkser_channel *h = open();
        zkser_subint_handler_inst(h, handler);
        zkser_disable(h);
        if (by_free) {
            ASSERT_EQ(zkser_free(h), 0);
            h = open();
            ASSERT_EQ(config(h), 0);  // ends with the enable
        } else {
            zkser_disable(h);
            zkser_enable(h);
        }
        EXPECT_EQ(h->active_handler, handler);
        zkser_free(h);
    }
}

// An enable, disable or free whose command the full ring refused answers the
// refusal and changes nothing: the running channel keeps the user's handler
// (a refused disable parked it), the disabled one its stand-in, and a channel
// the slave still runs stays in use (a refused free answered 0).
TEST_F(ZkserTest, AnEnableDisableOrFreeTheFullRingRefusedChangesNothing)
{
    zkser_channel *h = open();
    ASSERT_EQ(config(h), 0);  // ends enabled
    const zkser_subint_fn handler = [](zkser_channel *, int) {};
    zkser_subint_handler_inst(h, handler);
    board::mslave_peer *peer = board::cantp1_model_peer(model);
    const auto ring_full = [&] {  // no room left for a command of one word
        board::mslave_peer_set_silent(peer, true);
        const uint8_t none[1] = {};
        uint32_t sent = 0;
        while (zkser_transmit(h, 0, none, &sent) == 0) {
        }
    };
    const auto ring_drained = [&] {
        board::mslave_peer_set_silent(peer, false);
        board::mslave_peer_poll(peer);
    };
    ring_full();
    EXPECT_EQ(zkser_disable(h), 4);
    EXPECT_EQ(h->active_handler, handler) << "refused, yet parked";
    EXPECT_EQ(zkser_free(h), 4);
    EXPECT_EQ(zkser_handle_get(MODULE, 0), h) << "refused, yet freed";
    EXPECT_EQ(h->active_handler, handler);
    ring_drained();
    EXPECT_TRUE(uart(0).enabled);
    ASSERT_EQ(zkser_disable(h), 0);
    EXPECT_EQ(h->active_handler, zkser_tp1_dummy_fcn);
    ring_full();
    EXPECT_EQ(zkser_enable(h), 4);
    EXPECT_EQ(h->active_handler, zkser_tp1_dummy_fcn) << "refused, yet the user's handler is back";
    ring_drained();
    EXPECT_EQ(zkser_enable(h), 0);
    EXPECT_EQ(h->active_handler, handler);
    EXPECT_EQ(zkser_free(h), 0);
    EXPECT_FALSE(uart(0).enabled);
    EXPECT_EQ(zkser_handle_get(MODULE, 0), nullptr);
}

TEST_F(ZkserTest, ResultMapping)
{
    zkser_channel *h = open();
    ASSERT_EQ(config(h, 0), 0);
    uint8_t buf[100] = {};
    uint32_t n;
    EXPECT_EQ(zkser_receive(h, -1, buf, &n), 5);  // nothing waiting
    EXPECT_EQ(zkser_receive_term(h, -1, buf, &n, '\n'), 5);
    board::cantp1_model_uart_event(model, 0, 4);  // a receive error
    EXPECT_EQ(zkser_receive(h, -1, buf, &n), 202);
    EXPECT_EQ(zkser_transmit(h, 100, buf, &n), 202);  // the ring takes 63
    EXPECT_EQ(n, 63u);
    EXPECT_EQ(zkser_transmit(nullptr, 3, buf, &n), 4);
    // a semaphore the slave keeps: 201 from the driver, 4 here
    ASSERT_EQ(config(h, 1), 0);
    board::dpm_peer_write(board::cantp1_model_dpm(model), 7808 + 4 * 6, 2);
    EXPECT_EQ(zkser_receive(h, -1, buf, &n), 4);
}

TEST_F(ZkserTest, StatusReads)
{
    zkser_channel *h = open();
    EXPECT_EQ(zkser_status_read(h, 0), 4);
    h->pending_status[1] = 0x61;
    EXPECT_EQ(zkser_status_read(h, 1), 0);
    EXPECT_EQ(h->line_status, 0x61u);
    EXPECT_EQ(zkser_status_read(h, 1 | 2 | 4), 0);
    EXPECT_EQ(h->modem_status, 0xB0u);
    EXPECT_EQ(h->status_value, 0x01u);
    board::mslave_peer_set_silent(board::cantp1_model_peer(model), true);  // never answers: bounded, 4
    EXPECT_EQ(zkser_status_read(h, 2), 4);
}

TEST_F(ZkserTest, RegistryEntry)
{
    zkser_vcm_register();
    vcm_module_entry *e = vcm_module_find(0x1129, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "Serial Communication Module");
    EXPECT_EQ(vcm_version_get(e).high, vcm_version_high_word(2, 3, 0, 15));
}

// A user's sub-interrupt handler that uses the API on its own channel from
// inside the interrupt: reads the status, sends, frees the channel, opens
// and configures it again, installs another handler. Nothing faults or
// hangs, the handler hears its kinds, and the reopened channel sends and
// hears the next interrupt.
std::vector<int> heard;
void busy_handler(zkser_channel *h, int kind)
{
    heard.push_back(kind);
    if (kind == -1)
        return;
    zkser_status_read(h, 1 | 2 | 4);
    const uint8_t b = 0x55;
    uint32_t sent = 0;
    zkser_transmit(h, 1, &b, &sent);
    zkser_fifo_reset(h);
    zkser_free(h);
    zkser_channel *again = zkser_init(MODULE, 0, 64);
    zkser_config(again, 1, 9600, 8, 0, 0, 2, 8, 0);
    zkser_subint_handler_inst(again, busy_handler);
    zkser_subint_enable(again, 1 | 2);
}

TEST_F(ZkserTest, AHandlerThatFreesAndReopensItsChannelFromTheInterrupt)
{
    zkser_channel *h = open();
    ASSERT_EQ(config(h, 1, 0, 2, 8), 0);
    zkser_subint_handler_inst(h, busy_handler);
    ASSERT_EQ(zkser_subint_enable(h, 1 | 2), 0);
    zk7310_int_descriptor_table[SER_LINE].address = MODULE;
    zk7310_last_int_vector = SER_LINE;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        heard.clear();
        uint8_t byte = 0x41;
        board::cantp1_model_uart_input(model, 0, &byte, 1);
        can_tp1_int_handler_zkser();
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(heard.front(), 0);
        zkser_channel *now = zkser_handle_get(MODULE, 0);
        ASSERT_EQ(now, h);  // handles are made once
        uint8_t out[4] = {1, 2, 3, 4};
        uint32_t sent = 0;
        EXPECT_EQ(zkser_transmit(now, 4, out, &sent), 0);
        EXPECT_EQ(sent, 4u);
    }
}

// Thousands of opens, configurations, reallocations and frees: the heap in
// use and its largest free piece stay where the first round left them.
TEST_F(ZkserTest, ManyOpenConfigureReallocateFreeCyclesKeepTheHeapFlat)
{
    auto largest_free = [] {
        uint32_t largest = 0;
        dlmalloc_walk(
            [](uint32_t, uint32_t size, bool in_use, void *ctx) {
                auto *l = static_cast<uint32_t *>(ctx);
                if (!in_use && size > *l)
                    *l = size;
            },
            &largest);
        return largest + dlmalloc_top_size();
    };
    uint32_t used = 0, largest = 0;
    for (int round = 0; round < 2000; ++round) {
        zkser_channel *h = zkser_init(MODULE, round % 2, 64);
        ASSERT_EQ(zkser_fifo_realloc(h, 64 + 64 * (round % 5)), 0);
        ASSERT_EQ(config(h, 1, 0, 2, round % 3 == 0 ? -1 : 8), 0);
        ASSERT_EQ(zkser_fifo_realloc(h, 1u << 31), 1);  // refused, the FIFOs kept
        ASSERT_EQ(zkser_fifo_reset(h), 0);
        ASSERT_EQ(zkser_free(h), 0);
        if (round == 9) {
            used = dlmalloc_bytes_in_use();
            largest = largest_free();
        }
        if (round >= 10 && round % 10 == 9) {
            ASSERT_LE(dlmalloc_bytes_in_use(), used) << round;
            ASSERT_GE(largest_free(), largest) << round;
        }
    }
}

}  // namespace
