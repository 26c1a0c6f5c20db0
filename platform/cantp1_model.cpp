/*
 * Plays the slave side of a CAN module behind its dual-port memory: the master's ring commands and
 * word writes arrive as callbacks, change the state in cantp1_model, and are answered through
 * client rings, status words and flipped flag bits. Registrations fill a table of message objects;
 * later commands look an object up by number to load or send it, and received frames are matched
 * against the same table. Both directions end in update(), which lays out the answer. Module time
 * is derived from device_clock() and a base that a boot or a synchronisation replaces. A logged
 * source drives reception through one re-armed timer event.
 */
#include "platform/cantp1_model.h"

#include <array>
#include <map>
#include <memory>

#include "platform/canfd_frames.h"
#include "platform/cpu.h"
#include "platform/io.h"

namespace board {

namespace {

enum : uint32_t {
    CTRL_OFFSET = 0x60000,
    CTRL_RUN = 0x01,
    CTRL_PREPARED = 0x02,
    CTRL_READY = 0x04,
    CTRL_CLOCK_A = 0x08,
    CTRL_CLOCK_B = 0x20,
    VERSION = 16,
    FW_ID = 18,
    MODULE_ID = 26,
    CLOCK_CODE = 30,
    FIRMWARE = 32,
    GO_ON = 0x1FE0,
    TXQUEUE_LEVEL = 0x1F00,
    DPM_BYTES = 0x2000,
    ALIVE = 0x1FD0,
    FW_VARIANT = 0x1FDE,
    SYNC_LOW = 0x1FE0,
    SYNC_MID = 0x1FE2,
    SYNC_HIGH = 0x1FE4,
    SEND_FLAG = 0x1FEC,  // the master's sub-interrupts to the slave
    SEND_ACK = 0x1FF0,
    RECV_FLAG = 0x1FF4,  // the slave's sub-interrupts to the master
    SEND_TRIGGER = 0x1FFE,
    CLIENTS = 7,
    SERVICE_CLIENT = 6,
};

enum : uint16_t { TX = 23, RQTX = 33, RX = 30, RM = 26, RQRX = 61 };

// What a client registered under one entry. The fields from inform to format are decoded for the
// five message codes; a service keeps its raw params and leaves the rest at the defaults, so its
// channel reads as 0.
struct object {
    unsigned client = 0;
    uint16_t entry = 0;
    uint16_t code = 0;  // registration command: 23 TX, 33 RQTX, 30 RX, 26 RM, 61 RQRX; services otherwise
    std::vector<uint16_t> params;
    uint16_t inform = 0;
    // Negative means no sub-interrupt; the ring word is sign-extended, so 0xFFFF arrives here as
    // -1.
    int subint = -1;
    uint16_t number = 0;
    unsigned channel = 0;
    uint32_t id = 0;
    uint32_t format = 0;
    // Set bits must match on reception. The default demands the whole identifier until command 85
    // replaces it.
    uint32_t mask = 0xFFFFFFFFu;
    bool started = false;
    uint8_t length = 0;
    uint8_t data[8] = {};
};

}  // namespace

// Callbacks and events hold raw pointers to this struct, so it must stay at one address from
// install to removal.
struct cantp1_model {
    uint32_t address = 0;
    uint32_t clock = 24000000;
    dpm_model *dpm = nullptr;
    mslave_peer *peer = nullptr;
    cantp1_channel_cfg channels[2] = {};
    uint16_t trcv[2][4] = {{1, 2, 0, 0}, {1, 2, 0, 0}};
    uint16_t bus_state[2] = {};
    uint32_t rx_frames[2] = {};
    uint32_t tx_frames[2] = {};
    // Iteration runs by client, then entry, so by_number finds the lowest key when two objects
    // share a number. Registering the same pair again replaces the whole object, including its
    // data, mask and started flag.
    std::map<uint32_t, object> objects;  // client << 16 | entry
    std::vector<cantp1_frame> sent;
    // sync_ticks and sync_clock form one base and must change together, or ticks_now() jumps.
    uint64_t sync_ticks = 0;  // timer value at sync_clock
    uint64_t sync_clock = 0;
    uint16_t recv_flags = 0;
    std::array<uint16_t, 0x10000> ram{};  // the slave's data RAM (cleared at once, not word by word)
    std::vector<uint16_t> pn_applied[2];  // the last partial-networking words per channel
    uint16_t trcv_mode[2] = {};
    // Start-up: the module control register and the slave's boot.
    uint16_t ctrl = 0;
    cantp1_boot boot;
    unsigned boots = 0;
    bool go_on_pending = false;   // booted, go-on word not yet answered
    uint32_t announced_clock = 0;  // command 91
    unsigned restart_infos = 0;    // command 67
    bool tx_timeouts = false;      // acknowledgements report "not sent"
    canfd_source source;
    bool source_pending = false;
    // Look-ahead frame: already fetched from the source but not yet delivered, and meaningful
    // while source_pending is set.
    canfd_frame next;
    double source_t0 = 0.0;
    uint64_t source_clock0 = 0;
    // Handle of the armed delivery event; 0 means none is armed.
    int source_event = 0;
    canfd_sink *sink = nullptr;
    // The two UART channels behind the serial rings.
    cantp1_uart uart[2];
};

namespace {

// Holding the models by unique_ptr keeps their addresses fixed while the vector grows, which the
// registered callback contexts rely on.
std::vector<std::unique_ptr<cantp1_model>> &models()
{
    static std::vector<std::unique_ptr<cantp1_model>> m;
    return m;
}

// Module time is the synchronised base plus the device-clock time since then. At 24 MHz k is
// 3,000,000 ticks per second; with a rate of 1000 and 2500 elapsed, that adds 2 * 3,000,000 + 500
// * 3,000,000 / 1000 = 7,500,000 ticks.
uint64_t ticks_now(const cantp1_model *m)
{
    // A time base that reports 0 is replaced by 1, because the rate is a divisor below.
    const uint64_t rate = time_rate() ? time_rate() : 1;
    const uint64_t elapsed = device_clock() - m->sync_clock;
    // timer ticks = device-clock ticks * (clock / 8) / time-base rate, without overflow
    const uint64_t k = m->clock / 8;
    return m->sync_ticks + (elapsed / rate) * k + (elapsed % rate) * k / rate;
}

// Gives the parameter word count of a command code. It has to cover the highest word on_command()
// reads: command 60 reads word(6) and has 7, command 97 reads word(7) and has 8. A new command
// needs its count here as well as its case there, or it falls to the default of one word.
unsigned command_words(void *, unsigned, uint16_t code)
{
    switch (code) {
    case 67: return 0;
    case 91: return 2;
    case 96: return 0;
    case 97: return 8;
    case 98: case 100: case 101: case 103: return 1;
    case 99: case 104: return 2;
    case 60: return 7;
    case 38: case 39: case 92: case 45: case 63: return 3;
    case 80: case 112: case 114: case 115: case 120: return 2;
    case 24: case 25: case 27: case 28: case 31: case 32: case 34: case 35: case 65: case 66: return 2;
    case 89: return 4;
    case 58: case 59: case 83: case 85: case 86: case 90: case 117: return MSLAVE_VARLEN;
    default: return 1;  // one-word channel commands (36, 37, 46, 47, 68, 84, 88, 93, 118, 119)
    }
}

// Only a data-RAM write carries data: its registered word count.
unsigned execute_words(void *, unsigned, uint16_t code, const std::vector<uint16_t> &params)
{
    // A code 21 registration holds the start address in params[0] and the count in params[1]; a
    // shorter one yields no data words.
    return code == 21 && params.size() >= 2 ? params[1] : 0;
}

// Finds a message object by its number, or null. Services are skipped because their number stays 0
// and would match a search for 0. An RQRX object carries the number of another object, so the flag
// selects which of the two is meant. The pointer leads into the map and is good until that entry
// is erased.
object *by_number(cantp1_model *m, uint16_t number, bool rqrx = false)
{
    for (auto &[key, o] : m->objects) {
        if (o.code != TX && o.code != RQTX && o.code != RX && o.code != RM && o.code != RQRX)
            continue;
        if (o.number == number && (o.code == RQRX) == rqrx)
            return &o;
    }
    return nullptr;
}

// Signals by flipping a bit, so the change carries the message and not the level. Sub-interrupt 17
// flips bit 1 of the second word, at RECV_FLAG + 2.
void raise_to_master(cantp1_model *m, unsigned k)
{
    if (k >= 32)
        return;
    const uint32_t at = RECV_FLAG + (k / 16) * 2;
    dpm_peer_write(m->dpm, at, static_cast<uint16_t>(dpm_peer_read(m->dpm, at) ^ (1u << (k % 16))));
}

// An answer into a client's data ring; a full ring is reported the way the
// firmware does it: the client number in client 0's status word and
// sub-interrupt 15.
void answer(cantp1_model *m, unsigned client, uint16_t entry, const std::vector<uint16_t> &words, bool varlen)
{
    // The space check includes the framing: three extra words for a variable-length answer, two
    // for a fixed one. A five-word acknowledgement therefore needs 8 free words.
    const unsigned need = static_cast<unsigned>(words.size()) + (varlen ? 3 : 2);
    // The answer is dropped here and not kept for a later attempt; the master learns just which
    // client's ring was full.
    if (mslave_peer_data_space(m->peer, client) < need) {
        mslave_peer_status_set(m->peer, 0, static_cast<uint16_t>(client));
        raise_to_master(m, 15);
        return;
    }
    if (varlen)
        mslave_peer_answer_var(m->peer, client, entry, words.data(), static_cast<unsigned>(words.size()));
    else
        mslave_peer_answer(m->peer, client, entry, words.data(), static_cast<unsigned>(words.size()));
}

// One update of a message object, laid out by its inform flags.
void update(cantp1_model *m, const object &o, const cantp1_frame &f)
{
    std::vector<uint16_t> w;
    // This form replaces the whole layout below: the other inform flags are ignored and the early
    // return also skips the object's sub-interrupt.
    if ((o.inform & 0x20) && o.code == TX) {
        // A queued transmission's acknowledgement: identifier (bit 30 set when
        // the frame went out), then the time count.
        const uint32_t id = f.id | (m->tx_timeouts ? 0u : 0x40000000u);
        const uint64_t t = ticks_now(m);
        // Time counts travel as 31 low bits plus a word counting units of 2^31, the same split the
        // synchronisation words use. A count of 0x80000005 is sent as 5, 0, 1.
        const uint32_t low = static_cast<uint32_t>(t & 0x7FFFFFFFu);
        w = {static_cast<uint16_t>(id), static_cast<uint16_t>(id >> 16), static_cast<uint16_t>(low),
             static_cast<uint16_t>(low >> 16), static_cast<uint16_t>(t >> 31)};
        answer(m, o.client, o.entry, w, true);
        return;
    }
    // The order of these blocks is the layout the reader depends on: identifier (3 words), time
    // (3), two zero words, data (5). Inform 0x07 gives 3 + 3 + 5 = 11 words.
    if (o.inform & 0x02) {
        w.push_back(static_cast<uint16_t>(f.id));
        w.push_back(static_cast<uint16_t>(f.id >> 16));
        w.push_back(f.extended ? 4 : 0);
    }
    if (o.inform & 0x04) {
        const uint64_t t = ticks_now(m);
        const uint32_t low = static_cast<uint32_t>(t & 0x7FFFFFFFu);
        w.push_back(static_cast<uint16_t>(low));
        w.push_back(static_cast<uint16_t>(low >> 16));
        w.push_back(static_cast<uint16_t>(t >> 31));
    }
    if (o.inform & 0x10) {
        w.push_back(0);
        w.push_back(0);
    }
    if (o.inform & 0x01) {
        // Four data words follow whatever the length is, so the block has a fixed size. Bytes are
        // packed low first: 0x11, 0x22 become 0x2211.
        w.push_back(f.length);
        for (unsigned k = 0; k < 4; ++k)
            w.push_back(static_cast<uint16_t>(f.data[2 * k] | f.data[2 * k + 1] << 8));
    }
    if (!w.empty())
        answer(m, o.client, o.entry, w, true);
    // Raised after the words are in the ring, so the master finds them when it reacts. An object
    // without inform flags still gets its sub-interrupt.
    if (o.subint >= 0)
        raise_to_master(m, static_cast<unsigned>(o.subint));
}

// Loads an object's data from a command: w[at] is the length, cut to 8, and the bytes follow two
// per word, low byte first. With at = 1, byte 5 is the high half of w[4]. Words missing from the
// command read as 0.
void put_data(object &o, const std::vector<uint16_t> &w, size_t at)
{
    o.length = at < w.size() ? static_cast<uint8_t>(w[at] > 8 ? 8 : w[at]) : 0;
    for (unsigned k = 0; k < 8; ++k) {
        const size_t i = at + 1 + k / 2;
        o.data[k] = i < w.size() ? static_cast<uint8_t>(k % 2 ? w[i] >> 8 : w[i]) : 0;
    }
}

// Sends the object's current identifier and data: records the frame, counts it, copies it to the
// sink and reports to the client, all within the command that asked for it.
void transmit(cantp1_model *m, object &o)
{
    // The channel indexes the two-element counters below.
    if (o.channel > 1)
        return;
    cantp1_frame f{o.channel, o.id, o.format != 0, o.length, {}, 0.0};
    for (unsigned k = 0; k < 8; ++k)
        f.data[k] = o.data[k];
    // One tick is 8 clock periods, so 3,000,000 ticks at 24 MHz make 1.0 second.
    f.time = double(ticks_now(m)) * 8.0 / m->clock;
    m->sent.push_back(f);
    m->tx_frames[o.channel]++;
    if (m->sink) {
        canfd_frame out;
        out.id = f.id;
        // The sink numbers channels from 1, the module from 0.
        out.channel = static_cast<uint8_t>(f.channel + 1);
        out.len = f.length;
        out.ext = f.extended;
        for (unsigned k = 0; k < 8; ++k)
            out.data[k] = f.data[k];
        canfd_sink_write(m->sink, f.time, out);
    }
    update(m, o, f);
}

// Builds the answer of a registered service when it is executed. The parameters are those stored
// at registration, so repeated executes ask the same question with fresh state. Codes without a
// case return without an answer.
void service_answer(cantp1_model *m, const object &o)
{
    std::vector<uint16_t> w;
    const unsigned ch = o.params.empty() ? 0 : o.params[0] & 1u;
    switch (o.code) {
    case 102: {  // serial status: I/O status, line status, modem status
        const cantp1_uart &u = m->uart[ch];
        answer(m, o.client, o.entry, {u.io_status, u.line_status, u.modem_status}, true);
        return;
    }
    // The mask from params[1] and params[2] selects the values, appended in ascending bit order so
    // the reader can locate them from its own mask. Mask 0x7 yields five words: the bus state,
    // then the receive and transmit counts, low word first.
    case 87: {
        const uint32_t mask = o.params.size() >= 3 ? (o.params[1] | uint32_t(o.params[2]) << 16) : 0;
        auto pair = [&](uint32_t v) {
            w.push_back(static_cast<uint16_t>(v));
            w.push_back(static_cast<uint16_t>(v >> 16));
        };
        if (mask & 0x1)
            w.push_back(m->bus_state[ch]);
        static constexpr uint32_t PAIRS[13] = {0x2,    0x4,    0x8,    0x10,    0x20,    0x40,   0x80,
                                               0x1000, 0x2000, 0x4000, 0x8000, 0x10000, 0x20000};
        // The first two pairs have counters behind them; the other eleven are reported as 0 but
        // must still take their two words to keep later values in place.
        for (unsigned k = 0; k < 13; ++k)
            if (mask & PAIRS[k])
                pair(k == 0 ? m->rx_frames[ch] : k == 1 ? m->tx_frames[ch] : 0);
        if (mask & 0x40000)
            w.push_back(0);
        if (mask & 0x80000)
            pair(0);
        if (mask & 0x2000000)
            pair(0);
        if (mask & 0x4000000)
            pair(1);
        if (mask & 0x8000000)
            pair(0);
        break;
    }
    case 42: w = {0, 0, 0}; break;
    case 113: w.assign(m->trcv[ch], m->trcv[ch] + 4); break;
    case 116: w.assign(40, 0); break;
    case 18: {
        const uint16_t at = o.params.size() >= 1 ? o.params[0] : 0;
        const uint16_t n = o.params.size() >= 2 ? o.params[1] : 0;
        // Addresses wrap at 64 K words: a read of 2 from 0xFFFF returns the last word and then
        // word 0.
        for (uint32_t k = 0; k < n; ++k)
            w.push_back(m->ram[(at + k) & 0xFFFFu]);
        break;
    }
    case 43:
    case 62: {
        const uint64_t t = ticks_now(m);
        const uint32_t low = static_cast<uint32_t>(t & 0x7FFFFFFFu);
        w = {1, static_cast<uint16_t>(low), static_cast<uint16_t>(low >> 16), static_cast<uint16_t>(t >> 31)};
        break;
    }
    default: return;
    }
    answer(m, o.client, o.entry, w, true);
}

// Serial rings: area 7296, 2 channels of 64 entries, stride 2, scale 2.
uint32_t uart_word(unsigned ch, unsigned k) { return 7808 + 4 * k + 2 * ch; }
// An entry occupies one 16-bit word although it holds a byte, so a ring takes 128 bytes: transmit
// rings start at 7296 and 7424, receive rings at 7552 and 7680, and the index words follow at
// 7808.
uint32_t uart_tx_entry(unsigned ch, unsigned e) { return 7296 + 128 * ch + 2 * e; }
uint32_t uart_rx_entry(unsigned ch, unsigned e) { return 7552 + 128 * ch + 2 * e; }

// Event bits are flipped in the channel's word 4, like the sub-interrupt flags. No sub-interrupt
// is raised here.
void uart_event(cantp1_model *m, unsigned ch, uint16_t bits)
{
    dpm_peer_write(m->dpm, uart_word(ch, 4), static_cast<uint16_t>(dpm_peer_read(m->dpm, uart_word(ch, 4)) ^ bits));
}

// The slave's own ring indices (receive write, transmit read) back to the start.
void uart_indices_reset(cantp1_model *m, unsigned ch)
{
    dpm_peer_write(m->dpm, uart_word(ch, 2), 0);
    dpm_peer_write(m->dpm, uart_word(ch, 3), 0);
}

// The slave takes the bytes the master put into a transmit ring.
void uart_take(cantp1_model *m, unsigned ch)
{
    cantp1_uart &u = m->uart[ch];
    // Leaving the read index untouched lets the ring fill up as the master sees it.
    if (u.holds_tx)
        return;
    // The master's index (word 0) is a plain entry number, while the slave stores its own doubled:
    // entry 5 is written as 10.
    const uint16_t w = dpm_peer_read(m->dpm, uart_word(ch, 0)) & 63u;
    uint16_t r = static_cast<uint16_t>((dpm_peer_read(m->dpm, uart_word(ch, 3)) / 2) & 63u);
    while (r != w) {
        // An index names the last entry handled, so it advances before the read. From r = 63 to w
        // = 1 entries 0 and 1 are taken; equal indices mean an empty ring.
        r = (r + 1) & 63u;
        u.sent.push_back(static_cast<uint8_t>(dpm_peer_read(m->dpm, uart_tx_entry(ch, r))));
    }
    dpm_peer_write(m->dpm, uart_word(ch, 3), static_cast<uint16_t>(r * 2));
}

// Handles the three kinds of traffic: a registration stores an object, an execute acts on a stored
// one, and the remaining kind is a direct command chosen by its code. Commands naming an unknown
// object number do nothing.
void on_command(void *ctx, mslave_peer *, const mslave_command &c)
{
    auto *m = static_cast<cantp1_model *>(ctx);
    const std::vector<uint16_t> &w = c.words;
    // Words absent from a short command read as 0, so the cases below need no length checks.
    auto word = [&](size_t k) -> uint16_t { return k < w.size() ? w[k] : 0; };
    switch (c.kind) {
    case MSLAVE_REGISTER: {
        object o;
        o.client = c.client;
        o.entry = c.entry;
        o.code = c.code;
        o.params = w;
        if (c.code == TX || c.code == RQTX || c.code == RX || c.code == RM) {
            o.inform = word(0);
            o.subint = static_cast<int16_t>(word(1));
            o.number = word(2);
            o.channel = word(3) & 1u;
            o.id = word(4) | uint32_t(word(5)) << 16;
            o.format = word(6);
        } else if (c.code == RQRX) {
            // These registrations take their channel, identifier and format from the object with
            // the same number. That object has to be registered first; otherwise they stay at 0.
            o.inform = word(0);
            o.subint = static_cast<int16_t>(word(1));
            o.number = word(2);
            if (const object *tx = by_number(m, o.number)) {
                o.channel = tx->channel;
                o.id = tx->id;
                o.format = tx->format;
            }
        }
        m->objects[c.client << 16 | c.entry] = o;
        return;
    }
    case MSLAVE_EXECUTE: {
        // An execute for an entry that was not registered is ignored.
        auto it = m->objects.find(c.client << 16 | c.entry);
        if (it == m->objects.end())
            return;
        object &o = it->second;
        // For a message object an execute just marks it started, which is what lets
        // cantp1_model_receive() deliver to an RX object.
        if (o.code == TX || o.code == RQTX || o.code == RX || o.code == RM || o.code == RQRX)
            o.started = true;
        else if (o.code == 21 && o.params.size() >= 1)
            for (size_t k = 0; k < w.size(); ++k)
                m->ram[(o.params[0] + k) & 0xFFFFu] = w[k];
        else
            service_answer(m, o);
        return;
    }
    default: break;
    }
    switch (c.code) {
    case 60: {
        const unsigned ch = word(5) & 1u;
        cantp1_channel_cfg &cfg = m->channels[ch];
        cfg.configured = true;
        cfg.clock = word(0) | uint32_t(word(1)) << 16;
        cfg.btr0 = word(2);
        cfg.btr1 = word(3);
        cfg.boff_subint = static_cast<int16_t>(word(4));
        cfg.format = word(6);
        mslave_peer_status_set(m->peer, 0, 12);  // acknowledged
        return;
    }
    case 80: m->channels[word(0) & 1u].started = true; return;
    case 91:
        // High word first here, unlike the clock in command 60: words 0x016E, 0x3600 give
        // 0x016E3600, which is 24,000,000.
        m->announced_clock = uint32_t(word(0)) << 16 | word(1);
        mslave_peer_status_set(m->peer, 0, 12);  // acknowledged
        return;
    case 67: m->restart_infos++; return;
    case 96:  // serial rings set up: the slave's ring indices start again too
        uart_indices_reset(m, 0);
        uart_indices_reset(m, 1);
        uart_event(m, 0, 2);
        return;
    case 97: {
        cantp1_uart &u = m->uart[word(6) & 1u];
        u.divisor = word(0);
        u.data_bits = word(1);
        u.level = static_cast<int16_t>(word(5));
        u.fifo_mode = word(7);
        u.configured = true;
        return;
    }
    case 98: uart_take(m, word(0) & 1u); return;
    case 99: m->uart[word(0) & 1u].subint_mask |= word(1); return;
    case 104: m->uart[word(0) & 1u].subint_mask &= static_cast<uint16_t>(~word(1)); return;
    case 100: m->uart[word(0) & 1u].enabled = false; return;
    case 101: m->uart[word(0) & 1u].enabled = true; return;
    case 103:
        uart_indices_reset(m, word(0) & 1u);
        uart_event(m, word(0) & 1u, 2);
        return;
    case 36:
    case 37:
        // Commands 37 and 36 start and stop a whole channel across all clients; objects registered
        // with code 87 keep their state.
        for (auto &[key, o] : m->objects)
            if (o.channel == (word(0) & 1u) && o.code != 87)
                o.started = c.code == 37;
        return;
    case 89:
        // There is one level word per channel and identifier format; an object on channel 1 with a
        // nonzero format clears 0x1F06.
        if (object *o = by_number(m, word(0)))
            dpm_peer_write(m->dpm, TXQUEUE_LEVEL + 4 * o->channel + (o->format ? 2 : 0), 0);
        return;
    case 115: m->trcv_mode[word(0) & 1u] = word(1); return;
    case 117: m->pn_applied[word(0) & 1u] = w; return;
    case 58:
    case 59:
        // Commands 58 and 59 just load the data; 45 and 63 below send whatever was loaded last.
        if (object *o = by_number(m, word(0)))
            put_data(*o, w, 1);
        return;
    case 45:
    case 63:
        if (object *o = by_number(m, word(0)))
            transmit(m, *o);
        return;
    case 83:
        if (object *o = by_number(m, word(0))) {
            put_data(*o, w, 3);
            transmit(m, *o);
        }
        return;
    case 86:
        if (object *o = by_number(m, word(0))) {
            // The new identifier stays in the object, so later sends that carry none use it too.
            // Commands 86 and 90 differ in where the length word sits: word 5 against word 3.
            o->id = word(1) | uint32_t(word(2)) << 16;
            put_data(*o, w, 5);
            transmit(m, *o);
        }
        return;
    case 90:
        if (object *o = by_number(m, word(0))) {
            o->id = word(1) | uint32_t(word(2)) << 16;
            put_data(*o, w, 3);
            transmit(m, *o);
        }
        return;
    case 85:
        if (object *o = by_number(m, word(0)))
            if (word(1) == 1)
                o->mask = word(2) | uint32_t(word(3)) << 16;
        return;
    case 31:
    case 32:
    case 24:
    case 25:
        // Codes 32 and 25 start the single object named, 31 and 24 stop it.
        if (object *o = by_number(m, word(0)))
            o->started = c.code == 32 || c.code == 25;
        return;
    default: return;
    }
}

// The master's sub-interrupts to the slave: 0 takes the synchronisation words.
void on_master_write(void *ctx, mslave_peer *, uint32_t address, uint16_t value)
{
    auto *m = static_cast<cantp1_model *>(ctx);
    // The pending flag tells the two uses of this address apart: once the go-on word is answered,
    // a synchronisation word that happens to be 0x1E1E is ordinary data.
    if (address == GO_ON && m->go_on_pending && value == 0x1E1E) {
        // The go-on word shares its place with the later synchronisation word.
        m->go_on_pending = false;
        dpm_peer_write(m->dpm, GO_ON, 0);
        mslave_peer_status_set(m->peer, 0, 12);
        return;
    }
    // The trigger and both flag words lead to the same scan. Repeating it does no harm, because
    // handled bits already agree with the acknowledge word.
    if (address != SEND_TRIGGER && address != SEND_FLAG && address != SEND_FLAG + 2)
        return;
    for (unsigned j = 0; j < 2; ++j) {
        const uint16_t flag = dpm_peer_read(m->dpm, SEND_FLAG + 2 * j);
        const uint16_t ack = dpm_peer_read(m->dpm, SEND_ACK + 2 * j);
        // A request is a bit that differs between flag and acknowledge. Flag 1 against acknowledge
        // 0 is pending; copying the flag settles it, and the next request flips the flag back to
        // 0.
        const uint16_t changed = flag ^ ack;
        if (j == 0 && (changed & 1u)) {
            // The master has to write the three time words before it flips the flag, since they
            // are read at that moment.
            const uint64_t low = dpm_peer_read(m->dpm, SYNC_LOW) | uint32_t(dpm_peer_read(m->dpm, SYNC_MID)) << 16;
            const uint64_t high = dpm_peer_read(m->dpm, SYNC_HIGH);
            // The high word counts units of 2^31: high 1 and low 5 give 0x80000005. The device
            // clock is taken along with it so ticks_now() continues from this value.
            m->sync_ticks = high << 31 | low;
            m->sync_clock = device_clock();
        }
        if (changed)
            dpm_peer_write(m->dpm, SEND_ACK + 2 * j, flag);
    }
}

// The slave's boot on its release: it takes the clock code and firmware
// choice, leaves its version and identification words and sets ready.
void slave_boot(cantp1_model *m)
{
    const uint16_t code = dpm_peer_read(m->dpm, CLOCK_CODE);
    // The code the master left replaces the clock given at install; values other than 1 and 2
    // select 24 MHz.
    m->clock = code == 2 ? 64000000u : code == 1 ? 36000000u : 24000000u;
    m->boot.clock_code = code;
    m->boot.firmware = dpm_peer_read(m->dpm, FIRMWARE);
    m->boots++;
    dpm_peer_write(m->dpm, VERSION, m->boot.version);
    for (unsigned k = 0; k < 4; ++k)
        dpm_peer_write(m->dpm, FW_ID + 2 * k, m->boot.fw_id[k]);
    dpm_peer_write(m->dpm, MODULE_ID, static_cast<uint16_t>(m->boot.module_id));
    dpm_peer_write(m->dpm, MODULE_ID + 2, static_cast<uint16_t>(m->boot.module_id >> 16));
    // The timer restarts at 0, which also keeps time counted at the previous clock from being
    // rescaled.
    m->sync_ticks = 0;
    m->sync_clock = device_clock();
    m->go_on_pending = true;
    // With ready switched off the start-up words are still written, but the master does not see
    // the ready bit.
    if (m->boot.ready)
        m->ctrl |= CTRL_READY;
}

uint32_t ctrl_read(void *ctx, uint32_t, unsigned) { return static_cast<cantp1_model *>(ctx)->ctrl; }

void ctrl_write(void *ctx, uint32_t, uint32_t value, unsigned)
{
    auto *m = static_cast<cantp1_model *>(ctx);
    const uint16_t before = m->ctrl;
    // The ready bit belongs to the slave: whatever the master writes there is discarded and the
    // current state kept.
    m->ctrl = static_cast<uint16_t>((value & ~uint32_t(CTRL_READY)) | (before & CTRL_READY));
    if (!(m->ctrl & CTRL_RUN))
        m->ctrl &= static_cast<uint16_t>(~CTRL_READY);  // held in reset
    else if (!(before & CTRL_RUN) && (m->ctrl & CTRL_PREPARED))
        slave_boot(m);
}

// Declared ahead because source_sync() arms it and it calls source_sync() in turn.
void source_fire(void *ctx);

// Frames of the log are delivered at their times, counted from the moment
// the source was set.
void source_sync(cantp1_model *m)
{
    // Delivers all frames already due in one go, then arms a single event for the next one.
    while (m->source_pending) {
        const uint64_t due = canfd_source_due(m->source_clock0, m->source_t0, m->next.t, time_rate());
        if (due > device_clock()) {
            // The earlier event is cancelled first so that no more than one is outstanding.
            if (m->source_event)
                event_cancel(m->source_event);
            m->source_event = due == CANFD_NEVER ? 0 : event_at_clock(due, source_fire, m);  // never: held for ever
            return;
        }
        // Only classic data frames reach the module; FD, remote and longer frames are passed over,
        // yet the source still moves on.
        if (m->next.len <= 8 && !m->next.fdf && !m->next.rtr) {
            cantp1_frame f{m->next.channel == 2 ? 1u : 0u, m->next.id, m->next.ext, m->next.len, {}, 0.0};
            for (unsigned k = 0; k < m->next.len; ++k)
                f.data[k] = m->next.data[k];
            cantp1_model_receive(m, f);
        }
        m->source_pending = m->source.next && m->source.next(m->source.ctx, &m->next);
    }
}

// The context is compared with the installed models before it is used, so an event for a removed
// model does nothing. The handle is cleared first because this event has already fired and must
// not be cancelled.
void source_fire(void *ctx)
{
    for (auto &m : models())
        if (m.get() == ctx) {
            m->source_event = 0;
            source_sync(m.get());
        }
}

}  // namespace

// The first frame's log time becomes the zero point, so the gaps between frames count and not
// their absolute times. The source's context must stay usable for as long as frames are drawn from
// it.
void cantp1_model_set_source(cantp1_model *m, canfd_source source)
{
    m->source = source;
    m->source_pending = source.next && source.next(source.ctx, &m->next);
    m->source_t0 = m->source_pending ? m->next.t : 0.0;
    m->source_clock0 = device_clock();
    source_sync(m);
}

// The sink is not owned; it has to outlive its use here or be replaced by null.
void cantp1_model_set_sink(cantp1_model *m, canfd_sink *sink) { m->sink = sink; }
cantp1_uart &cantp1_model_uart(cantp1_model *m, unsigned channel) { return m->uart[channel & 1u]; }

unsigned cantp1_model_uart_input(cantp1_model *m, unsigned ch, const uint8_t *bytes, unsigned n)
{
    ch &= 1u;
    uint16_t w = static_cast<uint16_t>((dpm_peer_read(m->dpm, uart_word(ch, 2)) / 2) & 63u);
    const uint16_t r = dpm_peer_read(m->dpm, uart_word(ch, 1)) & 63u;
    unsigned k = 0;
    // One entry stays free so that a full ring differs from an empty one, leaving room for 63
    // bytes. With w = 10 and r = 11 nothing more fits, and the caller gets the count stored so
    // far.
    for (; k < n && ((w + 1) & 63u) != r; ++k) {
        w = (w + 1) & 63u;
        dpm_peer_write(m->dpm, uart_rx_entry(ch, w), bytes[k]);
    }
    // The index is published after the bytes are in place, doubled as the slave's indices are.
    dpm_peer_write(m->dpm, uart_word(ch, 2), static_cast<uint16_t>(w * 2));
    // Sub-interrupt 17 serves channel 0 and 21 channel 1. It is raised even when no byte fitted.
    raise_to_master(m, 17 + 4 * ch);  // receive data
    return k;
}

void cantp1_model_uart_event(cantp1_model *m, unsigned ch, uint16_t bits) { uart_event(m, ch & 1u, bits); }
void cantp1_model_set_tx_timeouts(cantp1_model *m, bool on) { m->tx_timeouts = on; }
cantp1_boot &cantp1_model_boot(cantp1_model *m) { return m->boot; }
unsigned cantp1_model_boots(const cantp1_model *m) { return m->boots; }
uint16_t cantp1_model_ctrl(const cantp1_model *m) { return m->ctrl; }
uint32_t cantp1_model_announced_clock(const cantp1_model *m) { return m->announced_clock; }
unsigned cantp1_model_restart_infos(const cantp1_model *m) { return m->restart_infos; }

// Creates the model, its dual-port memory and the control register beyond it. The returned pointer
// is a borrowed handle, valid until cantp1_model_remove_all().
cantp1_model *cantp1_model_install(uint32_t module_address, uint32_t clock_hz)
{
    auto m = std::make_unique<cantp1_model>();
    m->address = module_address;
    // Holds until the first boot, which sets the clock from the master's code.
    m->clock = clock_hz;
    m->dpm = dpm_model_install(module_address, DPM_BYTES);
    m->sync_clock = device_clock();
    mslave_kind kind;
    kind.ctx = m.get();
    kind.command_words = command_words;
    kind.execute_words = execute_words;
    kind.command = on_command;
    kind.master_write = on_master_write;
    m->peer = mslave_peer_attach(m->dpm, {0, CLIENTS, 256, 2, 2}, kind);
    io_map(module_address + CTRL_OFFSET, 4, {"cantp1 control", ctrl_read, ctrl_write, m.get()});
    cantp1_model *raw = m.get();
    // Moving the unique_ptr leaves the model where it is, so the contexts registered above remain
    // correct.
    models().push_back(std::move(m));
    return raw;
}

// Callbacks, the register mapping and the armed event hold raw model pointers, so they are taken
// down before the models are destroyed.
void cantp1_model_remove_all()
{
    for (auto &m : models()) {
        mslave_peer_detach(m->peer);
        io_unmap(m->address + CTRL_OFFSET);
        if (m->source_event)
            event_cancel(m->source_event);
    }
    models().clear();
}

mslave_peer *cantp1_model_peer(cantp1_model *m) { return m->peer; }
dpm_model *cantp1_model_dpm(cantp1_model *m) { return m->dpm; }

void cantp1_model_receive(cantp1_model *m, const cantp1_frame &frame)
{
    if (frame.channel > 1)
        return;
    // Counted even when no object accepts the frame.
    m->rx_frames[frame.channel]++;
    for (auto &[key, o] : m->objects) {
        if (o.code != RX || !o.started || o.channel != frame.channel || (o.format != 0) != frame.extended)
            continue;
        // The exclusive-or leaves the differing bits and the mask picks those that matter: object
        // 0x120 and frame 0x123 match under 0x7F0 but not under 0x7FF. Several objects may match,
        // and each then gets its own update.
        if (((o.id ^ frame.id) & o.mask) == 0)
            update(m, o, frame);
    }
}

const std::vector<cantp1_frame> &cantp1_model_sent(const cantp1_model *m) { return m->sent; }

cantp1_channel_cfg cantp1_model_channel(const cantp1_model *m, unsigned channel) { return m->channels[channel & 1u]; }

void cantp1_model_set_trcv_status(cantp1_model *m, unsigned channel, const uint16_t status[4])
{
    for (unsigned k = 0; k < 4; ++k)
        m->trcv[channel & 1u][k] = status[k];
}

void cantp1_model_set_bus_state(cantp1_model *m, unsigned channel, uint16_t word) { m->bus_state[channel & 1u] = word; }
void cantp1_model_set_alive(cantp1_model *m, uint16_t counter) { dpm_peer_write(m->dpm, ALIVE, counter); }
void cantp1_model_set_fw_variant(cantp1_model *m, uint16_t word) { dpm_peer_write(m->dpm, FW_VARIANT, word); }

// The 16-bit address spans exactly the 64 K words, so no range check is needed.
uint16_t cantp1_model_ram(const cantp1_model *m, uint16_t address) { return m->ram[address]; }
void cantp1_model_ram_set(cantp1_model *m, uint16_t address, uint16_t value) { m->ram[address] = value; }
std::vector<uint16_t> cantp1_model_pn_applied(const cantp1_model *m, unsigned channel) { return m->pn_applied[channel & 1u]; }

uint64_t cantp1_model_ticks(const cantp1_model *m) { return ticks_now(m); }

// Returns the base in the split the master wrote, not the running time. high is written without a
// check and must not be null.
uint32_t cantp1_model_sync_count(const cantp1_model *m, uint32_t *high)
{
    *high = static_cast<uint32_t>(m->sync_ticks >> 31);
    return static_cast<uint32_t>(m->sync_ticks & 0x7FFFFFFFu);
}

}  // namespace board
