#include "io/zkser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "frame/intlock.h"
#include "frame/slot.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "io/zkio.h"
#include "platform/cpu.h"
#include "platform/exit.h"

zkser_channel *zkser_lookup_table[ZKSER_SLOTS][ZKSER_CHANNELS];
uint32_t zkser_is_used[ZKSER_SLOTS][ZKSER_CHANNELS];

// Board type 0 is the CAN type-1 module's UART pair.
const int32_t zkser_board_descr[72] = {
    2, 1, 1, 1, 4, 1, 1, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0,  // autoflow
    1, 1, 1, 1, 1, 1, 1, 1, 1,  // transceiver mode 0
    0, 0, 0, 0, 0, 0, 0, 0, 0,  // transceiver mode 2
    0, 0, 0, 0, 0, 0, 0, 0, 0,  // transceiver mode 4
    1, 1, 1, 1, 1, 1, 1, 1, 1,  // transceiver mode 6
    1, 1, 1, 1, 1, 1, 1, 1, 1,  // parity 3 and 4
    3686400, 3686400, 3686400, 3686400, 3686400, 3686400, 3686400, 3686400, 3686400,
};

namespace {

constexpr uint32_t RING_MODE_MAX = 63;  // the module's dual-port rings hold 64 bytes

constexpr uint32_t VCM_ID_SERIAL_API = 0x1129;
enum : unsigned { ROW_AUTOFLOW = 9, ROW_MODE0 = 18, ROW_MODE2 = 27, ROW_MODE4 = 36, ROW_MODE6 = 45, ROW_PARITY = 54, ROW_CLOCK = 63 };

int32_t descr(unsigned row, uint32_t type) { return zkser_board_descr[row + (type < 9 ? type : 0)]; }

struct error_text {
    int code, number;
    const char *text;
};

constexpr error_text ERRORS[] = {
    {1, 501, "( 0x%02lX, ch=%d, memory: Allocation error on master."},
    {100, 100, "( 0x%02lX, ch=%d, Board not found!"},
    {601, 601, "( 0x%02lX, ch=%d, serCh: The UART channel wasn't initialized."},
    {602, 602, "( 0x%02lX, ch=%d, baudrate: Illegal !"},
    {603, 603, "( 0x%02lX, ch=%d, databits: Use range 5..8 bits!"},
    {604, 604, "( 0x%02lX, ch=%d, stopbits: Illegal number (1-2 bits allowed)!"},
    {605, 605, "( 0x%02lX, ch=%d, parity: Illegal parity!"},
    {606, 606, "( 0x%02lX, ch=%d, trigger_level: Illegal UART trigger level!"},
    {607, 607, "( 0x%02lX, ch=%d, trigger_level: Illegal user trigger level!"},
    {608, 608, "( 0x%02lX, ch=%d, fifo_mode: Use range 0..(fifo_size - 1) bytes!"},
    {609, 609, "( 0x%02lX, ch=%d, uart_mode: Transceiver not supported!"},
    {611, 611, "( 0x%02lX, ch=%d, uart_mode: Autoflow is not supported!"},
    {612, 612, "( 0x%02lX, ch=%d, Buffersize: Illegal"},
};

// Mask bit k (kind k) -> the slave's UART interrupt-enable bit.
constexpr uint32_t SLAVE_BIT[4] = {2, 4, 1, 8};

uint32_t slave_bits(uint32_t mask)
{
    uint32_t bits = 0;
    for (unsigned k = 0; k < 4; ++k)
        if (mask & (1u << k))
            bits |= SLAVE_BIT[k];
    return bits;
}

bool in_table(uint32_t slot, uint32_t channel) { return slot < ZKSER_SLOTS && channel < ZKSER_CHANNELS; }

// A handle is a channel only while the slot table names it and its channel is
// in use; anything else (null, freed, another record, any block) is never
// read and answers as a null handle does.
zkser_channel *live(const zkser_channel *h)
{
    if (h == nullptr)
        return nullptr;
    for (uint32_t slot = 0; slot < ZKSER_SLOTS; ++slot)
        for (uint32_t channel = 0; channel < ZKSER_CHANNELS; ++channel)
            if (zkser_lookup_table[slot][channel] == h && zkser_is_used[slot][channel])
                return zkser_lookup_table[slot][channel];
    return nullptr;
}

// The same for a call that moves bytes: a null block for a count, or no place
// for the count moved, would be read or written through; answered as null.
zkser_channel *live_with(const zkser_channel *h, const void *bytes, bool some, const uint32_t *moved)
{
    return (bytes != nullptr || !some) && moved != nullptr ? live(h) : nullptr;
}

}  // namespace

void zkser_tp1_dummy_fcn(zkser_channel *, int) {}

void zkser_vcm_register()
{
    zkio_vcm_register(VCM_ID_SERIAL_API, "Serial Communication Module", 2, 3, 0, MSG_SM_SERIAL, 15);
}

void zkser_message_wrapper(uint32_t slot, uint32_t channel, int code, const char *function)
{
    if (code != 0) {
        const error_text *e = nullptr;
        for (const error_text &t : ERRORS)
            if (t.code == code)
                e = &t;
        if (e != nullptr) {
            char text[160];
            std::snprintf(text, sizeof text, "%s%s", function, e->text);
            msg_error_printf(MSG_SM_SERIAL, e->number, text, static_cast<unsigned long>(slot), static_cast<int>(channel));
        } else {
            msg_error_printf(MSG_SM_SERIAL, code, "%s( 0x%02lX, ch=%d)", function, static_cast<unsigned long>(slot),
                             static_cast<int>(channel));
        }
    }
    board::board_exit(1);
}

zkser_channel *zkser_init(uint32_t module, int channel_arg, int fifo_arg)
{
    const uint32_t slot = (module >> 21) & 0xFu;
    const uint32_t channel = static_cast<uint32_t>(channel_arg);
    const uint32_t fifo_size = static_cast<uint32_t>(fifo_arg);
    if (channel >= static_cast<uint32_t>(zkser_board_descr[0]))
        zkser_message_wrapper(slot, channel, 508, "zkser_init");
    if (fifo_size < 64)
        zkser_message_wrapper(slot, channel, 612, "zkser_init");
    // An address without a module's bits (a module number) would take the
    // channel of whatever slot its low bits name: no such board.
    if (!zk7310_names_module(module))
        zkser_message_wrapper(slot, channel, 100, "zkser_init");
    if (zkser_lookup_table[slot][channel] == nullptr) {
        // without the UART driver there is no channel to be had: "Board not found!"
        const int r = ser_tp1_init_internal ? ser_tp1_init_internal(module, channel, fifo_size) : 100;
        if (r != 0 || zkser_lookup_table[slot][channel] == nullptr)
            zkser_message_wrapper(slot, channel, r != 0 ? r : 1, "zkser_init");
    }
    zkser_channel *h = zkser_lookup_table[slot][channel];
    zkser_is_used[slot][channel] = 1;
    h->board_type = 0;
    h->channel = channel;
    h->uart_ier = 0;
    h->uart_clock = static_cast<uint32_t>(descr(ROW_CLOCK, 0));
    h->current_mask = 0;
    return h;
}

zkser_channel *zkser_handle_get(uint32_t module, uint32_t channel)
{
    const uint32_t slot = (module >> 21) & 0xFu;
    // the channel comes from test sequences: checked before the table is read
    if (!zk7310_names_module(module) || !in_table(slot, channel) || !zkser_is_used[slot][channel])
        return nullptr;
    return zkser_lookup_table[slot][channel];
}

int zkser_config(zkser_channel *handle, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits, uint32_t stop_code,
                 uint32_t parity, uint32_t trigger_code, int32_t user_level, uint32_t uart_mode)
{
    zkser_channel *h = live(handle);
    auto fail = [&](int code) { zkser_message_wrapper(h ? h->slot : 0, h ? h->channel : 0, code, "zkser_config"); };
    if (h == nullptr)
        fail(601);
    if (data_bits < 5 || data_bits > 8)
        fail(603);
    if (stop_code > 1)
        fail(604);
    if (trigger_code > 3)
        fail(606);
    if (((parity == 3 || parity == 4) && descr(ROW_PARITY, h->board_type) == 0) || parity > 4)
        fail(605);
    if ((uart_mode & 1u) && descr(ROW_AUTOFLOW, h->board_type) == 0)
        fail(611);
    const uint32_t trcv = uart_mode & 0xEu;
    static constexpr unsigned ROWS[4] = {ROW_MODE0, ROW_MODE2, ROW_MODE4, ROW_MODE6};
    if (trcv <= 6 && descr(ROWS[trcv / 2], h->board_type) == 0)
        fail(609);
    if (user_level < -1 || (user_level >= 0 && uint32_t(user_level) > h->fifo_size - 1))
        fail(607);
    if (fifo_mode > h->fifo_size - 1)
        fail(608);
    // Everything checked: only now is the channel changed. What the driver
    // refuses later is undone, so a refused call leaves the configuration.
    const zkser_channel before = *h;
    const uint32_t discard_before = h->fifo2 != nullptr ? h->fifo2->discard_block : 0;
    auto refuse = [&](int code) {
        h->uart_mode = before.uart_mode;
        h->trigger_level = before.trigger_level;
        h->fifo_threshold = before.fifo_threshold;
        h->uart_ier = before.uart_ier;
        if (h->fifo2 != nullptr)
            h->fifo2->discard_block = discard_before;
        fail(code);
    };
    static constexpr uint32_t DEFAULT_LEVEL[4] = {1, 4, 8, 14};
    const uint32_t level = user_level == -1 ? DEFAULT_LEVEL[trigger_code] : uint32_t(user_level);
    h->uart_mode = uart_mode;
    h->trigger_level = level;
    if (h->fifo2 != nullptr)
        h->fifo2->discard_block = fifo_mode;
    h->fifo_threshold = fifo_mode;
    h->uart_ier |= 3;
    if (const int r = zkser_fifo_reset(h); r != 0)
        refuse(r);
    // Software FIFOs larger than the module's ring allow a larger fifo_mode
    // and user level than the ring's 0..63, which the module would refuse:
    // it gets its most, the channel keeps the user's values.
    int32_t sent_level = user_level;
    if (user_level == 0)
        sent_level = int32_t(RING_MODE_MAX);
    else if (user_level > int32_t(RING_MODE_MAX))
        sent_level = int32_t(RING_MODE_MAX);
    const uint32_t ring_mode = std::min(fifo_mode, RING_MODE_MAX);
    const int r = ser_tp1_config_internal
                      ? ser_tp1_config_internal(h, ring_mode, baud, data_bits, stop_code, parity, trigger_code, sent_level)
                      : 4;
    if (r != 0)
        refuse(r);
    h->fifo_threshold = fifo_mode;  // the driver stored the ring's values there
    // A user level of 0: receive sub-interrupts are not passed to the handler.
    h->trigger_level = user_level == 0 ? 0 : level;
    if (const int e = zkser_enable(h); e != 0)
        fail(e);
    return 0;
}

// The handlers follow the channel's state as the slave has it: a refused
// enable leaves the stand-in on the disabled channel, a refused disable the
// user's handler on the running one (locked, so no sub-interrupt comes
// between the state and its handler).
int zkser_enable(zkser_channel *handle)
{
    zkser_channel *h = live(handle);
    if (h == nullptr)
        return 4;
    zk_int_guard lock;
    const int r = ser_tp1_enable ? ser_tp1_enable(h) : 4;
    if (r == 0 && h->kept_handler != nullptr)
        zkser_subint_handler_inst(h, h->kept_handler);
    return r;
}

int zkser_disable(zkser_channel *handle)
{
    zkser_channel *h = live(handle);
    if (h == nullptr)
        return 4;
    zk_int_guard lock;
    const int r = ser_tp1_disable ? ser_tp1_disable(h) : 4;
    if (r != 0)
        return r;
    // A channel already disabled has the stand-in active: the handler parked
    // by the first disable stays parked for the enable.
    const zkser_subint_fn replaced = zkser_subint_handler_inst(h, zkser_tp1_dummy_fcn);
    if (replaced != zkser_tp1_dummy_fcn)
        h->kept_handler = replaced;
    return r;
}

int zkser_transmit(zkser_channel *handle, uint32_t count, const uint8_t *data, uint32_t *sent)
{
    zkser_channel *h = live_with(handle, data, count != 0, sent);
    if (h == nullptr)
        return 4;
    const int r = ser_tp1_transmit_internal ? ser_tp1_transmit_internal(h, count, data, sent) : 4;
    return r == 4 ? 4 : r == 202 ? 202 : 0;
}

int zkser_receive(zkser_channel *handle, int32_t max, uint8_t *buffer, uint32_t *received)
{
    zkser_channel *h = live_with(handle, buffer, max != 0, received);
    if (h == nullptr)
        return 4;
    const int r = ser_tp1_receive ? ser_tp1_receive(h, max, buffer, received) : 201;
    if (r == 5)
        return 5;
    if (r == 201)
        return 4;
    return (r == 251 || r == 252) ? 202 : 0;
}

int zkser_receive_term(zkser_channel *handle, int32_t max, uint8_t *buffer, uint32_t *received, uint8_t term)
{
    zkser_channel *h = live_with(handle, buffer, max != 0, received);
    if (h == nullptr)
        return 4;
    const int r = ser_tp1_receive_term ? ser_tp1_receive_term(h, max, buffer, received, term) : 201;
    if (r == 200 || r == 201)
        return 4;
    if (r == 5)
        return 5;
    return (r == 251 || r == 252) ? 202 : 0;
}

int zkser_io_status_read(zkser_channel *handle, uint32_t kind)
{
    zkser_channel *h = live(handle);
    if (h == nullptr || !ser_tp1_service_request || !ser_tp1_service_read)
        return 4;
    const int q = ser_tp1_service_request(h->status_service);
    if (q > 0 && q != 6)
        return 4;
    // A slave that never answers must not hold the board (this may run locked).
    uint8_t bytes[3] = {};
    if (!board::poll_until(ZKSER_STATUS_TIMEOUT, [&] { return ser_tp1_service_read(h->status_service, bytes) != 5; },
                           zkio_poll))
        return 4;
    if (kind == 1)
        h->line_status = bytes[0];
    else if (kind == 2)
        h->modem_status = bytes[1];
    else if (kind == 4)
        h->status_value = bytes[2];
    return 0;
}

int zkser_status_read(zkser_channel *handle, uint32_t kinds)
{
    zkser_channel *h = live(handle);
    if (h == nullptr)
        return 4;
    zk_int_guard lock;
    int result = 4;
    static constexpr struct {
        uint32_t kind;
        unsigned pending;
        uint32_t zkser_channel::*field;
    } ORDER[] = {{4, 0, &zkser_channel::status_value},
                 {1, 1, &zkser_channel::line_status},
                 {2, 2, &zkser_channel::modem_status}};
    for (const auto &o : ORDER) {
        if (!(kinds & o.kind))
            continue;
        if (h->pending_status[o.pending] != 0) {
            h->*o.field = h->pending_status[o.pending];
            h->pending_status[o.pending] = 0;
            result = 0;
        } else {
            result = zkser_io_status_read(h, o.kind);
        }
    }
    return result;
}

int zkser_fifo_realloc(zkser_channel *handle, uint32_t size)
{
    zkser_channel *h = live(handle);
    if (h == nullptr)
        return 601;
    if (size == h->fifo_size) {
        zk_int_guard lock;
        zkfifo_clear(h->fifo1);
        zkfifo_clear(h->fifo2);
        return 0;
    }
    zk_int_guard lock;
    // The new FIFOs first: a refusal keeps the old ones and the size the
    // configuration checks against.
    zkfifo *fifo1 = zkfifo_init(size, 0);
    zkfifo *fifo2 = zkfifo_init(size, 1);
    if (fifo1 == nullptr || fifo2 == nullptr) {
        zkfifo_free(fifo1);
        zkfifo_free(fifo2);
        return 1;
    }
    zkfifo_free(h->fifo1);
    zkfifo_free(h->fifo2);
    h->fifo1 = fifo1;
    h->fifo2 = fifo2;
    h->fifo_size = size;  // later range checks use the new size
    return 0;
}

int zkser_fifo_reset(zkser_channel *handle)
{
    zkser_channel *h = live(handle);
    if (h == nullptr)
        return 4;
    const int r = ser_tp1_fifo_reset ? ser_tp1_fifo_reset(h) : 4;
    return (r == 4 || r == 7) ? 4 : 0;
}

int zkser_set(zkser_channel *handle, uint32_t what, const void *value)
{
    zkser_channel *h = live(handle);
    if (h == nullptr)
        return 4;
    if (what == 1 && value != nullptr)
        std::memcpy(&h->uart_clock, value, sizeof h->uart_clock);
    return 0;
}

zkser_subint_fn zkser_subint_handler_inst(zkser_channel *handle, zkser_subint_fn handler)
{
    zkser_channel *h = live(handle);
    if (h == nullptr)
        return nullptr;
    zkser_subint_fn old = h->active_handler;
    h->active_handler = handler;
    return old;
}

namespace {

// The masks take the change only once the slave took it: a refused one (no
// kind it knows, or a full command ring) leaves them as the UART has them.
int subint_switch(zkser_channel *handle, uint32_t mask, bool on)
{
    zkser_channel *h = live(handle);
    if (h == nullptr)
        return 4;
    zk_int_guard lock;
    if (on && mask == 0)
        return 0;
    const uint32_t bits = slave_bits(mask);
    int (*const driver)(zkser_channel *, uint32_t) = on ? ser_tp1_subint_enable : ser_tp1_subint_disable;
    if ((driver ? driver(h, bits) : 4) != 0)
        return 4;
    h->enabled_mask = static_cast<uint8_t>(on ? h->enabled_mask | mask : h->enabled_mask & ~mask);
    h->uart_ier = on ? h->uart_ier | bits : h->uart_ier & ~bits;
    return 0;
}

}  // namespace

int zkser_subint_enable(zkser_channel *handle, uint32_t mask) { return subint_switch(handle, mask, true); }

int zkser_subint_disable(zkser_channel *handle, uint32_t mask) { return subint_switch(handle, mask, false); }

int zkser_free(zkser_channel *handle)
{
    zkser_channel *h = live(handle);
    if (h == nullptr)
        return 601;
    if (ser_tp1_transmit_fifo_level && ser_tp1_transmit_fifo_level(h) != 0)
        return 6;
    // A channel the slave still runs (its disable refused) stays in use.
    if (const int r = zkser_disable(h); r != 0)
        return r;
    if (in_table(h->slot, h->channel))
        zkser_is_used[h->slot][h->channel] = 0;
    return 0;
}

uint32_t zkser_word2bytes(uint32_t value) { return value; }
uint32_t zkser_bytes2word(uint32_t value) { return value; }
int zkser_io_ier_set() { return 0; }
