// The UART driver of the CAN type-1 module's two serial channels: channel
// handles, the module's serial set-up, UART configuration, transmit and
// receive through the dual-port rings, enable, sub-interrupts, the status
// service and the interrupt handler that also serves the serial
// sub-interrupts. Back-end functions return codes; the direct family ends
// the application through ser_tp1_error_handler.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "frame/board_init.h"
#include "frame/cfg.h"
#include "frame/heap.h"
#include "frame/idt.h"
#include "frame/intc.h"
#include "frame/intlock.h"
#include "frame/slot.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "io/can_tp1.h"
#include "io/can_tp1_start.h"
#include "io/ser_tp1.h"
#include "io/zkio.h"
#include "kernel/rud_packages.h"
#include "platform/cpu.h"
#include "platform/exit.h"

uint32_t ser_tp1_channel_status[16][2];  // 0 enabled, 1 disabled
uint16_t ser_tp1_comm_init_done[16];

namespace {

enum : uint16_t {
    CMD_FIFO_SETUP = 96,
    CMD_CONFIG = 97,
    CMD_TRANSMIT = 98,
    CMD_SUBINT_ON = 99,
    CMD_DISABLE = 100,
    CMD_ENABLE = 101,
    CMD_STATUS = 102,
    CMD_RESET = 103,
    CMD_SUBINT_OFF = 104,
};
constexpr uint32_t UART_CLOCK = 3686400;
constexpr uint32_t BAUD_MIN = 5, BAUD_MAX = 115200;
constexpr uint32_t BACKEND_QUEUE = 3;
constexpr uint32_t SERVICE_CLIENT = 6;

// The status service record of a channel.
struct ser_tp1_service {
    uint32_t line, modem, io;
    uint32_t slot;
    uint32_t client;
    uint32_t code;
    int32_t entry;
    uint32_t channel;
};

bool passes(int r) { return r <= 0 || r == 6; }
ser_tp1_fifo_set fifos_of(const zkser_channel *h) { return ser_tp1_fifo_list[h->slot & 0xF]; }
zkmcom_set set_of(uint32_t slot) { return can_tp1_task_list[slot & 0xF]; }

void info(uint32_t slot, int number, const char *text)
{
    if (zk7310_debug & 1u)
        msg_info_printf(MSG_SM_CANTP1, number, text, can_tp1_module_type(slot), can_tp1_module_number(slot));
}

int send(const zkser_channel *h, uint16_t code, std::initializer_list<uint32_t> words)
{
    return zkmcom_send(set_of(h->slot), h->client, code, static_cast<uint32_t>(words.size()), words.begin());
}

void preset_status(uint32_t slot)
{
    for (unsigned c = 0; c < 2; ++c) {
        ser_tp1_subint_lsr_reg[slot][c] = SER_TP1_STATUS_PRESET;
        ser_tp1_subint_msr_reg[slot][c] = SER_TP1_STATUS_PRESET;
    }
}

}  // namespace

// ---- error handler ----

// The serial API's channel creation takes the channel table's entry from a
// handle the direct family made for the same channel; that handle stays its
// user's (handles are never freed), so the direct family's are kept here too.
static zkser_channel *direct_made[2][16];

// A handle is a channel of this driver only while its channel table names it
// (the table entry is written when the channel is made, before it is used);
// anything else is never read and answers as a null handle does.
template <typename Match>
static const zkser_channel *find_channel(Match match)
{
    for (const auto *table : {&ser_tp1_channel_ptr, &direct_made})
        for (const auto &row : *table)
            for (const zkser_channel *c : row)
                if (c != nullptr && match(c))
                    return c;
    return nullptr;
}

static bool known(const zkser_channel *h)
{
    return find_channel([h](const zkser_channel *c) { return c == h; }) != nullptr;
}

void ser_tp1_error_handler(uint32_t slot, uint32_t code, const char *function)
{
    if (code == 0)
        return;
    static const struct {
        uint32_t code;
        int number;
        const char *text;
    } table[] = {
        {1, 501, "TP%d_M%d Memory: Allocation error on master."},
        {2, 502, "TP%d_M%d Queue: Illegal communication queue."},
        {3, 503, "TP%d_M%d Index: Illegal function index."},
        {4, 504, "TP%d_M%d Queue: Master to slave overflow."},
        {7, 505, "TP%d_M%d Slave: Not responding."},
        {8, 506, "TP%d_M%d Slave: Memory allocation error."},
        {9, 507, "TP%d_M%d Slave: Slave to master overflow."},
        {508, 508, "TP%d_M%d Channel: Use range 0..1 !"},
        {509, 509, "TP%d_M%d Module: No serial interface available"},
        {601, 601, "TP%d_M%d serCh: The UART channel wasn't initialized."},
        {602, 602, "TP%d_M%d Baudrate: Use range 5..115200 baud!"},
        {603, 603, "TP%d_M%d Databits: Use range 5..8 bits!"},
        {604, 604, "TP%d_M%d Stopbits: Illegal number (1-2 bits allowed)!"},
        {605, 605, "TP%d_M%d Parity: Illegal parity!"},
        {606, 606, "TP%d_M%d Trigger_level: Illegal UART trigger level!"},
        {607, 607, "TP%d_M%d Trigger_level: Illegal user trigger level!"},
        {608, 608, "TP%d_M%d Fifo_mode: Use range 0..63 bytes!"},
    };
    slot &= 0xF;
    for (const auto &t : table) {
        if (t.code != code)
            continue;
        char text[160];
        std::snprintf(text, sizeof text, "%s(%u,..) %s", function, slot, t.text);
        msg_error_printf(MSG_SM_CANTP1, t.number, text, can_tp1_module_type(slot), can_tp1_module_number(slot));
        board::board_exit(1);
    }
    // the slot is the message's argument, which this text does not show
    msg_printf(MSG_MC_ERROR, 0, MSG_SM_CANTP1, static_cast<int>(code), "%s", " Unknown error ! ");
    board::board_exit(1);
}

// ---- set-up ----

int ser_tp1_communication_init_internal(uint32_t module)
{
    const uint32_t slot = can_tp1_slot(module);
    can_tp1_communication_init(module, 0);
    ser_tp1_fifo_set list = ser_tp1_fifo_list[slot];
    if (list != nullptr) {
        // The other family set the slot's rings up before: the same records
        // serve, emptied as the slave empties its side (new ones would leave
        // these to the heap for good).
        for (uint32_t c = 0; c < SER_TP1_CHANNELS; ++c)
            ser_tp1_fifo_clear(list, c);
    } else if (const int r = ser_tp1_fifo_init(&list, SER_TP1_FIFO_AREA, module, SER_TP1_CHANNELS,
                                               SER_TP1_FIFO_DEPTH, SER_TP1_FIFO_STRIDE, SER_TP1_FIFO_SCALE,
                                               zk7310_dpm_write_fcn, zk7310_dpm_read_fcn);
               r != 0) {
        return r;
    }
    ser_tp1_fifo_list[slot] = list;
    if (const int r = zkmcom_send(set_of(slot), 0, CMD_FIFO_SETUP, 0, nullptr); !passes(r))
        return r;
    return ser_tp1_fifo_acknowledge_check(list, 0);
}

int ser_tp1_service_register_internal(zkser_channel *h, uint32_t code)
{
    if (!known(h))
        return 601;
    auto *s = static_cast<ser_tp1_service *>(board_malloc(sizeof(ser_tp1_service)));
    if (s == nullptr)
        return 1;
    std::memset(s, 0, sizeof *s);
    s->slot = h->slot;
    s->client = SERVICE_CLIENT;
    s->code = code;
    s->entry = -1;
    s->channel = h->channel;
    h->status_service = s;
    const uint32_t w[1] = {h->channel};
    const int r = zkmcom_register(set_of(h->slot), SERVICE_CLIENT, &s->entry, code, 3, 0, 1, w);
    if (s->entry != -1)  // counted only once an entry was handed out
        can_tp1_max_idx[h->slot & 0xF][SERVICE_CLIENT]++;
    return r;
}

namespace {

// An address without a module's bits (a module number) names no module,
// whatever slot its low bits give: it stops as the module's start-up does
// for it, before that slot's channel is handed out or changed.
void module_check(uint32_t module, const char *function)
{
    if (!zk7310_names_module(module))
        can_tp1_error_handler(can_tp1_slot(module), 110, function);
}

}  // namespace

zkser_channel *zkser_tp1_serial_init(uint32_t module, uint32_t channel)
{
    module_check(module, "zkser_tp1_serial_init");
    if (channel > 1)  // a module has two: another number would be entered past its slot's row
        return nullptr;
    const uint32_t slot = can_tp1_slot(module);
    auto *h = static_cast<zkser_channel *>(board_malloc(sizeof(zkser_channel)));
    if (h == nullptr)
        return nullptr;
    std::memset(h, 0, sizeof *h);
    h->slot = slot;
    h->channel = channel;
    h->uart_clock = UART_CLOCK;
    h->active_handler = zkser_tp1_dummy_fcn;
    h->client = BACKEND_QUEUE;
    ser_tp1_channel_ptr[channel & 1u][slot] = h;
    ser_tp1_service_register_internal(h, CMD_STATUS);
    zkser_lookup_table[slot][channel] = h;
    return h;
}

int ser_tp1_init_internal(uint32_t module, uint32_t channel, uint32_t fifo_size)
{
    module_check(module, "ser_tp1_init_internal");
    const uint32_t slot = can_tp1_slot(module);
    if (channel > 1)
        return 508;
    if (fifo_size != SER_TP1_FIFO_DEPTH)
        return 612;
    if (zkser_lookup_table[slot][0] == nullptr && zkser_lookup_table[slot][1] == nullptr) {
        if (const int r = ser_tp1_communication_init_internal(module); r != 0)
            return r;
        preset_status(slot);
        const uint16_t line = zk7310_module_descriptor_table[slot];
        if (line < ZK7310_INT_DESCRIPTORS) {
            zk7310_disable_hardware_int(line);
            zk7310_set_interrupt_vector(line, can_tp1_int_handler_zkser, 1);
            zk7310_enable_hardware_int(line);
        }
    }
    zkser_channel *h = zkser_lookup_table[slot][channel];
    if (h != nullptr) {
        zkfifo_free(h->fifo1);
        zkfifo_free(h->fifo2);
        h->fifo1 = h->fifo2 = nullptr;
    } else if ((h = zkser_tp1_serial_init(module, channel)) == nullptr) {
        return 1;
    }
    h->fifo_size = SER_TP1_FIFO_DEPTH;
    ser_tp1_channel_status[slot][channel] = 0;
    info(slot, 502, "TP%d_M%d Init: Serial interface initialized.");
    return 0;
}

int ser_tp1_config_internal(zkser_channel *h, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits,
                            uint32_t stop_code, uint32_t parity, uint32_t trigger_code, int32_t level)
{
    if (!known(h))
        return 601;
    if (baud < BAUD_MIN || baud > BAUD_MAX)
        return 602;
    if (data_bits < 5 || data_bits > 8)
        return 603;
    if (stop_code > 1)
        return 604;
    if (parity > 4)
        return 605;
    if (trigger_code > 3)
        return 606;
    if (level != -1 && (level < 1 || level > 63))
        return 607;
    if (fifo_mode > 63)
        return 608;
    // The clock is the user's (zkser_set): one below 8 x baud gives divisor
    // 0, one far above it a divisor past the UART's 16 bits; neither is a
    // baud rate the channel can run.
    const uint32_t divisor = ((h->uart_clock / baud) / 8 + 1) / 2;
    if (divisor == 0 || divisor > 0xFFFFu)
        return 602;
    const int r = send(h, CMD_CONFIG,
                       {divisor, data_bits, stop_code, parity, trigger_code, static_cast<uint32_t>(level) & 0xFFFFu,
                        h->channel, fifo_mode});
    if (r != 0 && r != 6)
        return r;  // the UART runs as before, and so says the handle
    h->real_baud = h->uart_clock / (16 * divisor);
    h->fifo_threshold = fifo_mode;
    h->data_bits = data_bits;
    h->stop_code = stop_code;
    h->parity = parity;
    h->trigger_code = trigger_code;
    static constexpr uint32_t defaults[4] = {1, 4, 8, 14};
    h->trigger_level = level == -1 ? defaults[trigger_code] : static_cast<uint32_t>(level);
    return 0;
}

// ---- data ----

uint32_t ser_tp1_transmit_fifo_level(zkser_channel *h)
{
    return known(h) ? ser_tp1_fifo_transmit_count_get(fifos_of(h), h->channel) : 0;
}

uint32_t ser_tp1_receive_fifo_level(zkser_channel *h)
{
    return known(h) ? ser_tp1_fifo_receive_count_get(fifos_of(h), h->channel) : 0;
}

namespace {

// The bytes and their transmit command go together: nothing is written when
// the command could not follow (a refusal leaves the FIFO as it was).
int transmit_bytes(zkser_channel *h, uint32_t n, const uint8_t *data)
{
    zk_int_guard lock;
    if (zkmcom_buffer_space(set_of(h->slot)[h->client]) < 3)
        return ZKMCOM_RING_FULL;
    ser_tp1_fifo_write(fifos_of(h), h->channel, n, data);
    return send(h, CMD_TRANSMIT, {h->channel});
}

}  // namespace

int ser_tp1_transmit_internal(zkser_channel *h, uint32_t count, const uint8_t *data, uint32_t *sent)
{
    // As receive: no bytes for a count, or no place for it, is a null channel.
    if (!known(h) || !zkio_block_ok(data, count) || sent == nullptr)
        return 601;
    const uint32_t space = ser_tp1_fifo_transmit_space_get(fifos_of(h), h->channel);
    const uint32_t n = count < space ? count : space;
    const int result = count > space ? 202 : 0;
    const int r = transmit_bytes(h, n, data);
    if (r == ZKMCOM_RING_FULL)
        return r;
    *sent = n;
    return r != 0 ? r : result;
}

namespace {

// The receive-side events after a read: 4 first, then 8.
int receive_events(const zkser_channel *h, int result)
{
    uint32_t flags = 0;
    ser_tp1_fifo_error_read(fifos_of(h), h->channel, &flags);
    if (flags & SER_TP1_EV_RX_ERROR_A) {
        ser_tp1_fifo_error_clear(fifos_of(h), h->channel, SER_TP1_EV_RX_ERROR_A);
        return 251;
    }
    if (flags & SER_TP1_EV_RX_ERROR_B) {
        ser_tp1_fifo_error_clear(fifos_of(h), h->channel, SER_TP1_EV_RX_ERROR_B);
        return 252;
    }
    return result;
}

int receive(zkser_channel *h, int32_t max, uint8_t *buffer, uint32_t *received, const uint8_t *term)
{
    // No place for the bytes (any count but 0) or for their count: refused
    // as a null channel, before the semaphore is taken or a byte leaves the ring.
    if (!known(h) || !zkio_block_ok(buffer, static_cast<uint32_t>(max)) || received == nullptr)
        return 601;
    const bool sem = h->fifo_threshold != 0;
    int result = 0;
    if (sem && (result = ser_tp1_fifo_semaphore_set(fifos_of(h), h->channel)) != 0) {
        *received = 0;
        return receive_events(h, result);
    }
    uint32_t n = ser_tp1_fifo_receive_count_get(fifos_of(h), h->channel);
    if (n == 0) {
        *received = 0;
        if (sem)
            ser_tp1_fifo_semaphore_clear(fifos_of(h), h->channel);
        return receive_events(h, 5);
    }
    // Any other maximum below 0 takes nothing: compared unsigned, it would
    // take the whole ring into a buffer said to hold none.
    if (max != -1 && (max < 0 || n > static_cast<uint32_t>(max)))
        n = static_cast<uint32_t>(max < 0 ? 0 : max);
    if (term != nullptr)
        n = ser_tp1_fifo_read_term(fifos_of(h), h->channel, n, buffer, *term);
    else
        ser_tp1_fifo_read(fifos_of(h), h->channel, n, buffer);
    if (sem)
        result = ser_tp1_fifo_semaphore_clear(fifos_of(h), h->channel);
    *received = n;
    return receive_events(h, result);
}

}  // namespace

int ser_tp1_receive(zkser_channel *h, int32_t max, uint8_t *buffer, uint32_t *received)
{
    return receive(h, max, buffer, received, nullptr);
}

int ser_tp1_receive_term(zkser_channel *h, int32_t max, uint8_t *buffer, uint32_t *received, uint8_t term)
{
    return receive(h, max, buffer, received, &term);
}

// ---- channel control ----

namespace {

// Sends the command unless the channel already has that status (0 enabled,
// 1 disabled); the status follows a command the slave took.
int channel_status_set(zkser_channel *h, uint16_t command, uint32_t wanted)
{
    if (!known(h))
        return 601;
    uint32_t &status = ser_tp1_channel_status[h->slot & 0xF][h->channel & 1u];
    if ((status != 0) == (wanted != 0))
        return 0;
    const int r = send(h, command, {h->channel});
    if (r == 0)
        status = wanted;
    return r;
}

}  // namespace

int ser_tp1_disable(zkser_channel *h) { return channel_status_set(h, CMD_DISABLE, 1); }

int ser_tp1_enable(zkser_channel *h) { return channel_status_set(h, CMD_ENABLE, 0); }

int ser_tp1_fifo_reset(zkser_channel *h)
{
    if (!known(h))
        return 601;
    {
        // The disable and the reset reach the slave both or not at all: a ring
        // without room for them refuses before the FIFO is emptied.
        zk_int_guard lock;
        const bool enabled = ser_tp1_channel_status[h->slot & 0xF][h->channel & 1u] == 0;
        if (zkmcom_buffer_space(set_of(h->slot)[h->client]) < (enabled ? 6u : 3u))
            return ZKMCOM_RING_FULL;
        if (const int r = ser_tp1_disable(h); r != 0)
            return r;
        ser_tp1_fifo_clear(fifos_of(h), h->channel);
        if (const int r = send(h, CMD_RESET, {h->channel}); !passes(r))
            return r;
    }
    return ser_tp1_fifo_acknowledge_check(fifos_of(h), h->channel);
}

namespace {

int subint(zkser_channel *h, uint32_t mask, uint16_t code)
{
    if (!known(h))
        return 601;
    if (mask == 0 || (mask & ~0xFu) != 0)
        return 203;
    return send(h, code, {h->channel, mask});
}

}  // namespace

int ser_tp1_subint_enable(zkser_channel *h, uint32_t mask) { return subint(h, mask, CMD_SUBINT_ON); }
int ser_tp1_subint_disable(zkser_channel *h, uint32_t mask) { return subint(h, mask, CMD_SUBINT_OFF); }

// ---- status service ----

namespace {

// A service is one a channel of the driver holds: anything else (the
// channel's handle given in its place, a copy, any block) is never read as
// one nor written into, and answers as no service.
ser_tp1_service *service_of(void *service)
{
    // The direct family's handles count too: the serial API's channel on the
    // same channel takes the channel table's entry, not the direct handle's service.
    const auto holds = [service](const zkser_channel *c) { return c->status_service == service; };
    if (service == nullptr || find_channel(holds) == nullptr)
        return nullptr;
    return static_cast<ser_tp1_service *>(service);
}

}  // namespace

int ser_tp1_service_request(void *service)
{
    ser_tp1_service *s = service_of(service);
    if (s == nullptr)
        return 5;
    return zkmcom_execute(set_of(s->slot), s->client, static_cast<uint32_t>(s->entry));
}

int ser_tp1_service_read(void *service, uint8_t bytes[3])
{
    ser_tp1_service *s = service_of(service);
    if (s == nullptr || bytes == nullptr)  // no place for the answer: it stays for the next read
        return 5;
    uint32_t w[3] = {};
    const int r = zkmcom_data_read_varlen_into(set_of(s->slot), s->client, static_cast<uint32_t>(s->entry), w, 3);
    if (r == 0 || r == 6) {
        s->line = w[1] & 0xFFu;
        s->modem = w[2] & 0xFFu;
        s->io = w[0] & 0xFFu;
        bytes[0] = static_cast<uint8_t>(s->line);
        bytes[1] = static_cast<uint8_t>(s->modem);
        bytes[2] = static_cast<uint8_t>(s->io);
    }
    return r;
}

// ---- interrupt handler of the module's line once the serial layer took it ----

namespace {

// A user's code may install a null handler, also from inside its own call.
void call_handler(zkser_channel *h, int kind)
{
    if (h != nullptr && h->active_handler != nullptr)
        h->active_handler(h, kind);
}

}  // namespace

void can_tp1_int_handler_zkser()
{
    const uint32_t line = zk7310_last_int_vector;
    if (line >= ZK7310_INT_DESCRIPTORS)
        return;
    const uint32_t module = zk7310_int_descriptor_table[line].address;
    const uint32_t slot = can_tp1_slot(module);
    can_tp1_subint_acknowledge(module);
    bool can = false, serial = false;
    int previous = 0;
    zkser_channel *last = nullptr;
    for (;;) {
        const int n = can_tp1_subint_get(module);
        if (n < 0)
            break;
        if (const int k = can_tp1_dispatch_can(module, slot, n); k >= 0) {
            can = can || k == 1;
        } else if (ser_tp1_subint_valid(module, static_cast<uint32_t>(n)) == 1) {
            // The first channel's burst ends where the second channel's begins.
            if (previous >= 16 && previous <= 19 && n >= 20 && last != nullptr)
                call_handler(zkser_lookup_table[slot][ser_tp1_channel_remapping[previous]], -1);
            zkser_channel *h = zkser_lookup_table[slot][ser_tp1_channel_remapping[n]];
            last = h;
            if (h != nullptr) {
                const uint8_t e = ser_tp1_subint2mask[n];
                h->current_mask = e;
                if ((e & h->enabled_mask) != 0 && (e != 1 || h->trigger_level != 0)) {
                    call_handler(h, ser_tp1_subint_remapping[n]);
                    serial = true;
                }
                h->current_mask = 0;
            }
        }
        previous = n;
    }
    if (can)
        can_tp1_subint_handler[slot](module, -1);
    if (serial && last != nullptr)
        call_handler(last, -1);
}

void ser_tp1_forget()
{
    std::memset(ser_tp1_channel_status, 0, sizeof ser_tp1_channel_status);
    std::memset(ser_tp1_comm_init_done, 0, sizeof ser_tp1_comm_init_done);
    std::memset(direct_made, 0, sizeof direct_made);
    ser_tp1_fifo_forget();
}

// ---- direct family: failures end the application ----

namespace {

[[noreturn]] void direct_fail(uint32_t slot, int code, const char *function)
{
    ser_tp1_error_handler(slot, static_cast<uint32_t>(code), function);
    board::board_exit(1);  // not reached: every code but 0 ends there
}

}  // namespace

void ser_tp1_communication_init(uint32_t module)
{
    const uint32_t slot = can_tp1_slot(module);
    if (const int r = ser_tp1_communication_init_internal(module); r != 0)
        direct_fail(slot, r, "ser_tp1_communcation_init");
    info(slot, 501, "TP%d_M%d Communication Init: FIFO initialized.");
}

void *ser_tp1_service_register(zkser_channel *h, uint32_t code)
{
    if (!known(h))
        direct_fail(0, 601, "ser_tp1_service_register");
    const uint32_t slot = h->slot;
    auto *s = static_cast<ser_tp1_service *>(board_malloc(sizeof(ser_tp1_service)));
    if (s == nullptr)
        direct_fail(slot, 1, "ser_tp1_service_register");
    std::memset(s, 0, sizeof *s);
    s->slot = h->slot;
    s->client = SERVICE_CLIENT;
    s->code = code;
    s->entry = -1;
    s->channel = h->channel;
    h->status_service = s;
    const uint32_t w[1] = {h->channel};
    if (const int r = zkmcom_register(set_of(h->slot), SERVICE_CLIENT, &s->entry, code, 3, 0, 1, w); !passes(r))
        direct_fail(slot, r, "ser_tp1_service_register");
    can_tp1_max_idx[h->slot & 0xF][SERVICE_CLIENT]++;
    info(slot, 504, "TP%d_M%d Init: Service registered.");
    return s;
}

zkser_channel *ser_tp1_init(uint32_t module, uint32_t channel, uint32_t queue)
{
    module_check(module, "ser_tp1_init");
    const uint32_t slot = can_tp1_slot(module);
    const uint16_t feature = zk7310_IO_cfg_section ? uint16_t(zk7310_IO_cfg_section[132 + slot]) : 0;
    if (feature & 4u)
        direct_fail(slot, 509, "ser_tp1_init");
    if (channel > 1)
        direct_fail(slot, 508, "ser_tp1_init");
    if (!ser_tp1_comm_init_done[slot]) {
        ser_tp1_communication_init(module);
        preset_status(slot);
        ser_tp1_comm_init_done[slot] = 1;
    }
    if (zkser_channel *h = ser_tp1_channel_ptr[channel][slot]) {
        if (queue > 6)
            direct_fail(slot, 2, "ser_tp1_init");
        h->client = queue;
        return h;
    }
    auto *h = static_cast<zkser_channel *>(board_malloc(sizeof(zkser_channel)));
    if (h == nullptr)
        direct_fail(slot, 1, "ser_tp1_init");
    std::memset(h, 0, sizeof *h);
    if (queue > 6) {
        board_free(h);
        direct_fail(slot, 2, "ser_tp1_init");
    }
    h->slot = slot;
    h->channel = channel;
    h->client = queue;
    h->uart_clock = UART_CLOCK;
    ser_tp1_channel_ptr[channel][slot] = h;
    direct_made[channel][slot] = h;
    ser_tp1_service_register(h, CMD_STATUS);
    ser_tp1_channel_status[slot][channel] = 0;
    info(slot, 502, "TP%d_M%d Init: Serial interface initialized.");
    return h;
}

void ser_tp1_config(zkser_channel *h, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits, uint32_t stop_code,
                    uint32_t parity, uint32_t trigger_code, int32_t level)
{
    const uint32_t slot = known(h) ? h->slot : 0;
    if (const int r = ser_tp1_config_internal(h, fifo_mode, baud, data_bits, stop_code, parity, trigger_code, level);
        r != 0)
        direct_fail(slot, r, "ser_tp1_config");
    info(slot, 503, "TP%d_M%d Init: Serial interface configured.");
}

// A null block for bytes to move, or no place for the count sent, is taken
// as a channel the driver does not know: the application ends before a byte
// moves (the serial API answers it as a null channel).
int ser_tp1_transmit(zkser_channel *h, uint32_t count, const uint8_t *data, uint32_t *sent)
{
    if (!known(h) || !zkio_block_ok(data, count) || sent == nullptr)
        direct_fail(0, 601, "ser_tp1_transmit");
    const uint32_t space = ser_tp1_fifo_transmit_space_get(fifos_of(h), h->channel);
    const uint32_t n = count < space ? count : space;
    const int r = transmit_bytes(h, n, data);
    if (r == ZKMCOM_RING_FULL)
        return r;
    *sent = n;
    return r != 0 ? r : count > space ? 202 : 0;
}

int ser_tp1_transmit_fast(zkser_channel *h, uint32_t count, const uint8_t *data)
{
    if (!known(h) || !zkio_block_ok(data, count))
        direct_fail(0, 601, "ser_tp1_transmit_fast");
    return transmit_bytes(h, count, data);
}

int ser_tp1_receive_fast(zkser_channel *h, uint32_t count, uint8_t *buffer)
{
    if (!known(h) || !zkio_block_ok(buffer, count))
        direct_fail(0, 601, "ser_tp1_receive_fast");
    int result = 0;
    if (h->fifo_threshold != 0) {
        result = ser_tp1_fifo_semaphore_set(fifos_of(h), h->channel);
        if (result == 0) {
            ser_tp1_fifo_read(fifos_of(h), h->channel, count, buffer);
            result = ser_tp1_fifo_semaphore_clear(fifos_of(h), h->channel);
        }
    } else {
        ser_tp1_fifo_read(fifos_of(h), h->channel, count, buffer);
    }
    return receive_events(h, result);
}

int ser_tp1_status_read(zkser_channel *h, uint32_t kinds)
{
    if (!known(h))
        direct_fail(0, 601, "ser_tp1_status_read");
    const int q = ser_tp1_service_request(h->status_service);
    if (!passes(q))
        return q;
    // Bounded: a slave that never answers gives 7 (not responding).
    uint8_t bytes[3] = {};
    int r = 5;
    if (!board::poll_until(1.0, [&] { return (r = ser_tp1_service_read(h->status_service, bytes)) != 5; }, zkio_poll))
        return 7;
    const auto *s = static_cast<const ser_tp1_service *>(h->status_service);
    if (kinds & 1u)
        h->line_status = s->line;
    if (kinds & 2u)
        h->modem_status = s->modem;
    if (kinds & 4u)
        h->status_value = s->io;
    return r;
}

int ser_tp1_status_read_fast(zkser_channel *h, uint32_t kinds)
{
    if (!known(h))
        direct_fail(0, 601, "ser_tp1_status_read_fast");
    const uint32_t slot = h->slot & 0xF, c = h->channel & 1u;
    if ((kinds & 1u) && ser_tp1_subint_lsr_status[slot][c] == 1) {
        h->line_status = ser_tp1_subint_lsr_reg[slot][c] & 0xFFu;
        return 1;
    }
    if ((kinds & 2u) && ser_tp1_subint_msr_status[slot][c] == 1) {
        h->modem_status = ser_tp1_subint_msr_reg[slot][c] & 0xFFu;
        return 1;
    }
    return 0;
}

int ser_tp1_error_read(zkser_channel *h)
{
    if (!known(h))
        direct_fail(0, 601, "ser_tp1_error_read");
    uint32_t flags = 0;
    ser_tp1_fifo_error_read(fifos_of(h), h->channel, &flags);
    if (flags == 0)
        return 0;
    static constexpr struct {
        uint32_t bit;
        int code;
    } order[] = {{4, 251}, {8, 252}, {2, 250}, {1, 8}, {16, 9}};
    for (const auto &o : order) {
        if (flags & o.bit) {
            ser_tp1_fifo_error_clear(fifos_of(h), h->channel, o.bit);
            return o.code;
        }
    }
    ser_tp1_fifo_error_clear(fifos_of(h), h->channel, flags);
    return 253;
}
