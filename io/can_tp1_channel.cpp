// CAN type-1 channels: the channel record, the bit-timing search, the
// channel configuration sent to the slave and the small channel commands.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <initializer_list>

#include "frame/board_init.h"
#include "frame/cfg.h"
#include "frame/heap.h"
#include "frame/idt.h"
#include "frame/intlock.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "io/can_tp1.h"
#include "platform/cpu.h"

// Computes CAN bit timings from a slot's clock, keeps one record per slot and channel, and sends
// channel commands to the slave through the slot's client set. A set-up with a plain rate runs the
// timing search and passes the two register values to the advanced set-up, which creates or reuses
// the record, configures the slave and attaches the transceiver and switch data. Start, switch,
// queue and baud rate commands then work on that live record. The per-slot arrays are shared
// state: the clock and the client set must be filled in before a channel is set up.
zkmcom_set can_tp1_task_list[CAN_TP1_SLOTS];
uint32_t can_tp1_cpu_freq[CAN_TP1_SLOTS];
double can_tp1_timerticks[CAN_TP1_SLOTS];
can_tp1_channel_rec *can_tp1_ch_map[CAN_TP1_SLOTS][CAN_TP1_CHANNELS];
uint8_t can_tp1_channel_started[CAN_TP1_SLOTS][CAN_TP1_CHANNELS];
uint32_t can_tp1_subints[CAN_TP1_SLOTS][16];
uint32_t can_tp1_glob_id[CAN_TP1_SLOTS][CAN_TP1_CHANNELS];
uint32_t can_tp1_glob_no[CAN_TP1_SLOTS][CAN_TP1_CHANNELS];
uint32_t can_tp1_glob_mask[CAN_TP1_SLOTS][CAN_TP1_CHANNELS];

//                                               0  1  2  3  4  5  6  7  8  9 10 11 12  13  14  15  16  17  18  19  20  21  22  23  24  25
const uint32_t can_tp1_nbt2tseg1_val[26] = {0, 0, 0, 0, 0, 0, 3, 4, 5, 6, 7, 8, 9, 10, 10, 11, 12, 13, 14, 15, 15, 16, 16, 16, 16, 16};
// The three tables are indexed by the quanta per bit, and one sync quantum plus both segments
// gives the index again: for 16 it is 1 + 12 + 3. Entries below 6 are 0 and must not reach
// registers_of(), where the minus one would wrap.
const uint32_t can_tp1_nbt2tseg2_val[26] = {0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 4, 4, 5, 6, 7, 8};
const uint32_t can_tp1_nbt2sjw_val[26] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 4, 4, 4, 4};
// Order in which the search tries the quanta per bit. It holds each value from 7 to 25 once, and
// an earlier entry wins when several hit the rate, so reordering it changes the timing of existing
// rates.
const uint32_t can_tp1_prio2nbt[19] = {20, 21, 15, 16, 17, 18, 10, 11, 19, 12, 22, 13, 14, 23, 8, 24, 25, 9, 7};


namespace {

constexpr uint32_t MAX_RATE = 1000000;
// Relative tolerance for an exact hit, 0.01 percent: at 500000 bit/s a candidate may be off by 50
// bit/s.
constexpr double BAND = 0.0001;

// The mask keeps the index within 0 to 15 whatever slot number comes in.
zkmcom_set clients(uint32_t slot) { return can_tp1_task_list[slot & 0xF]; }

// Sends one command with its parameter words to the slot's clients. A slot without a client set
// gives an error code and nothing goes out, so callers have to look at the result.
int send(uint32_t slot, uint16_t code, std::initializer_list<uint32_t> words)
{
    zkmcom_set set = clients(slot);
    if (set == nullptr)
        return ZKMCOM_BAD_CLIENT;
    return zkmcom_send(set, 0, code, static_cast<uint32_t>(words.size()), words.begin());
}

// Packs a timing into the register layout, each field stored minus one. With 16 quanta and
// prescaler 4 this gives btr0 = 3 + 64 * 1 = 0x43 and btr1 = 11 + 16 * 2 = 0x2B. The prescaler
// must lie in 1 to 64, since a larger one would spill into the jump width bits.
void registers_of(uint32_t nbt, uint32_t p, uint32_t *btr0, uint32_t *btr1)
{
    *btr0 = (p - 1) + 64 * (can_tp1_nbt2sjw_val[nbt] - 1);
    *btr1 = (can_tp1_nbt2tseg1_val[nbt] - 1) + 16 * (can_tp1_nbt2tseg2_val[nbt] - 1);
}

void rate_mismatch_warning(uint32_t slot, uint32_t channel, uint32_t rate, uint32_t real)
{
    // One percent either way is accepted, with the margin rounded down to whole bit/s. The upper
    // bound is summed in 64 bits so that a rate near the top of the range can't wrap.
    if (uint64_t{real} > uint64_t{rate} + rate / 100 || real < rate - rate / 100)
        msg_warning_printf(MSG_SM_CANTP1, 250,
                           "CAN_Tp%d_M%d: baudrate on channel %d doesn't match the desired baudrate. Real baudrate: %d "
                           "bit/s",
                           can_tp1_module_type(slot), can_tp1_module_number(slot), channel, real);
}

can_tp1_switch_rec *switch_new(uint32_t available)
{
    auto *s = static_cast<can_tp1_switch_rec *>(board_malloc(sizeof(can_tp1_switch_rec)));
    if (s != nullptr)
        *s = {available, 0, 1};
    return s;
}

// Common path of the termination and wakeup switch calls. A dead channel, or one whose switch
// record was not created, is reported and gives 152.
int switch_set(can_tp1_channel_rec *ch, uint32_t on, bool termination)
{
    can_tp1_switch_rec *sw = can_tp1_channel_is_live(ch) ? (termination ? ch->termination : ch->wupswitch) : nullptr;
    if (sw == nullptr) {
        can_tp1_error_handler(0, 152, termination ? "can_tp1_channel_termination_set" : "can_tp1_channel_wupswitch_set");
        return 152;
    }
    if (sw->available) {
        const int r = send(ch->slot, termination ? CAN_TP1_CMD_TERMINATION : CAN_TP1_CMD_WUPSWITCH,
                           {ch->channel, on & 1u});
        // The state follows the slave: it changes only after a send that returned 0.
        if (r == 0)
            sw->state = on == 1 ? 2 : 1;
        return r;
    }
    // On a module without the switch, only the first request to turn it on warns and returns 251
    // or 252. Later requests, and any request to turn it off, return 0 without sending anything.
    if (sw->warn_once == 1 && on == 1) {
        sw->warn_once = 0;
        if (termination) {
            msg_warning_printf(MSG_SM_CANTP1, 251,
                               "can_tp1_channel_termination_set() for channel %d (CAN_Tp%d_M%d): Termination is not "
                               "available on this module.",
                               ch->channel, can_tp1_module_type(ch->slot), can_tp1_module_number(ch->slot));
            return 251;
        }
        msg_warning_printf(MSG_SM_CANTP1, 252,
                           "can_tp1_channel_wupswitch_set() for channel %d (CAN_Tp%d_M%d): Wakeup switch is not "
                           "available on this module.",
                           ch->channel, can_tp1_module_type(ch->slot), can_tp1_module_number(ch->slot));
        return 252;
    }
    return 0;
}

// Slot word of the I/O configuration (0 without one).
uint16_t io_word(unsigned n)
{
    return (zk7310_IO_cfg_section && n < ZK7310_IOCFG_WORDS) ? zk7310_IO_cfg_section[n].get() : 0;
}

// The transceiver check of a channel's first set-up: 0 or the error code.
int transceiver_check(can_tp1_channel_rec *ch)
{
    can_tp1_channel_trcv_status_register(ch);
    // Transceivers of a type below 2 need no initialization over the bus module, so a channel
    // without status data or with such a type passes at once.
    if (ch->trcv == nullptr || ch->trcv->type < 2)
        return 0;
    can_tp1_channel_pn_init(ch);
    // A result of 5 skips the wait. Otherwise the status is polled until it can be read or the
    // time limit runs out; the outcome of the wait is not used, because the status words below
    // decide.
    if (can_tp1_channel_trcv_status_request(ch) != 5) {
        board::poll_until(0.1, [ch] { return can_tp1_channel_trcv_status_read(ch) == 0; }, board::cpu_poll);
    }
    const uint32_t *s = ch->trcv->status;
    if (s[1] != 2) {
        msg_error_printf(MSG_SM_CANTP1, 162,
                         "Transceiver of channel %d (CAN_Tp%d_M%d): Initialization failed (status: 0x%X 0x%X 0x%X "
                         "0x%X).",
                         ch->channel, can_tp1_module_type(ch->slot), can_tp1_module_number(ch->slot), s[0], s[1], s[2],
                         s[3]);
        return 162;
    }
    if (zk7310_debug & 1u)
        msg_info_printf(MSG_SM_CANTP1, 402, "CAN channel %d on CAN_Tp%d_M%d: Transceiver initialized (0x%X).",
                        ch->channel, can_tp1_module_type(ch->slot), can_tp1_module_number(ch->slot), s[0]);
    return 0;
}

}  // namespace

// Lowest rate the search can reach with 25 quanta and prescaler 64, that is clock / (2 * 25 * 64):
// 64000000 / 3200 = 20000 and 36000000 / 3200 = 11250. Any other clock gets 10000, which is the
// exact limit for 32 MHz.
uint32_t can_tp1_min_rate(uint32_t clock)
{
    return clock == 64000000 ? 20000 : clock == 36000000 ? 11250 : 10000;
}

// Inverse of the register packing. The 3 stands for the sync quantum and the two segments stored
// minus one: 0x43 and 0x2B at 64 MHz give 64000000 / (2 * 4 * (11 + 2 + 3)) = 500000.
uint32_t can_tp1_calculate_baudrate(uint32_t btr0, uint32_t btr1, uint32_t clock)
{
    // Prescaler bits above the low six sit from bit 8 upwards, because bits 6 and 7 hold the jump
    // width.
    const uint32_t p = (btr0 & 0x3Fu) + 64 * (btr0 >> 8);
    const uint32_t t1 = btr1 & 0xFu, t2 = (btr1 >> 4) & 7u;
    // In 64 bits: a user's whole-word btr0 wrapped the 32-bit product to 0.
    return static_cast<uint32_t>(clock / (2 * (uint64_t{p} + 1) * (t1 + t2 + 3)));
}

int can_tp1_check_format(uint32_t format) { return format == 0 || format == 4 ? 0 : 140; }

uint32_t can_tp1_get_transceiver_type(uint32_t module)
{
    // Two configuration words per slot decide the type. A first word of 1, or of 2 with a second
    // word of at most 1, means type 1. Everything else is type 2, including the zeros read when
    // there is no configuration, so such a module counts as having termination and a wakeup
    // switch.
    const unsigned slot = can_tp1_slot(module);
    const uint16_t a = io_word(36 + slot), b = io_word(52 + slot);
    return (a == 1 || (a == 2 && b <= 1)) ? 1 : 2;
}

uint32_t can_tp1_get_termination_info(uint32_t module) { return can_tp1_get_transceiver_type(module) == 2; }
uint32_t can_tp1_get_wupswitch_info(uint32_t module) { return can_tp1_get_transceiver_type(module) == 2; }

// Splits the whole number of quanta, clock / rate / 2, into quanta per bit and prescaler, and
// steps to the next smaller number when no split fits. Since it only rounds down, the resulting
// rate is at or above the wanted one, unless the start value was capped. Returns 1 when nothing is
// found.
int can_tp1_baudrate_calc_nbt(uint32_t module, uint32_t, uint32_t rate, uint32_t *btr0, uint32_t *btr1,
                              uint32_t *nbt_out, uint32_t *p_out)
{
    const uint32_t f = can_tp1_cpu_freq[can_tp1_slot(module)];
    // No place for a result: no pair is found for the caller.
    if (rate == 0 || btr0 == nullptr || btr1 == nullptr || nbt_out == nullptr || p_out == nullptr)
        return 1;
    // Above 25 quanta times the largest prescaler every n fails the
    // prescaler check: start below it (rate 1 made 12 million passes).
    uint32_t n = std::min((f / rate) / 2, 25u * 64u);
    uint32_t nbt, p;
    for (;;) {
        if (n < 6)
            return 1;
        nbt = 25;
        // Finds the largest divisor up to 25; the loop ends at 1 at the latest. For 300000 bit/s
        // at 64 MHz, n starts at 106, whose largest such divisor is 2, so n drops to 105, which
        // splits into 21 quanta and prescaler 5.
        while (n % nbt != 0)
            --nbt;
        p = n / nbt;
        if (p > 64 || p < 1 || nbt < 6) {
            --n;
            continue;
        }
        break;
    }
    // A split into exactly 6 quanta ends the search without a result, and
    // can_tp1_baudrate_calculate() then uses the nearest pair from its own scan.
    if (nbt < 7)
        return 1;
    *btr0 = (p - 1) | (can_tp1_nbt2sjw_val[nbt] - 1) << 6;
    *btr1 = (can_tp1_nbt2tseg1_val[nbt] - 1) | (can_tp1_nbt2tseg2_val[nbt] - 1) << 4;
    *nbt_out = nbt;
    *p_out = p;
    return 0;
}

// Takes the first pair in priority order that hits the rate, otherwise the nearer of the best
// scanned pair and the divisor search. If neither yields a pair the outputs stay as the caller set
// them and the result is still 0, so callers should preset them. Only a null output pointer gives
// 1.
int can_tp1_baudrate_calculate(uint32_t module, uint32_t channel, uint32_t rate, uint32_t *btr0, uint32_t *btr1,
                               uint32_t quiet)
{
    if (btr0 == nullptr || btr1 == nullptr)
        return 1;
    const uint32_t slot = can_tp1_slot(module);
    const uint32_t f = can_tp1_cpu_freq[slot];
    const double lo = rate * (1 - BAND), hi = rate * (1 + BAND);
    double best = 0.0;
    uint32_t best_nbt = 0, best_p = 0;
    bool found = false;
    // For 500000 bit/s at 64 MHz, 20, 21 and 15 quanta have no prescaler that fits, and 16 quanta
    // hit with prescaler 4.
    for (uint32_t nbt : can_tp1_prio2nbt) {
        for (uint32_t p = 1; p <= 64 && !found; ++p) {
            const double actual = 1.0 / (nbt * (1.0 / (f / (2.0 * p))));
            if (actual >= lo && actual <= hi) {
                best_nbt = nbt;
                best_p = p;
                found = true;
            } else if (std::fabs(double(rate) - actual) < std::fabs(double(rate) - best)) {
                best_nbt = nbt;
                best_p = p;
                best = actual;
            }
        }
        if (found)
            break;
    }
    if (found) {
        registers_of(best_nbt, best_p, btr0, btr1);
    } else {
        uint32_t nbt2, p2;
        if (can_tp1_baudrate_calc_nbt(module, channel, rate, btr0, btr1, &nbt2, &p2) != 0) {
            if (best_nbt != 0)
                registers_of(best_nbt, best_p, btr0, btr1);
        } else {
            const uint32_t divisor_rate = f / (2 * p2 * nbt2);
            // The divisor search has already written its registers, so they are replaced only if
            // the scanned pair is nearer. For 300000 bit/s at 64 MHz it offers 304761, while the
            // scan found 18 quanta with prescaler 6, or 296296. The scan wins, and being more than
            // one percent off it still draws the warning.
            if (best_nbt != 0 && std::fabs(double(rate) - best) < std::fabs(double(rate) - double(divisor_rate)))
                registers_of(best_nbt, best_p, btr0, btr1);
        }
    }
    if (!quiet)
        rate_mismatch_warning(slot, channel, rate, can_tp1_calculate_baudrate(*btr0, *btr1, f));
    return 0;
}

// Alternative search that rounds the quanta up, so it does not exceed the wanted rate unless the
// slowest pair is the limit. It works out the segments itself instead of using the tables, and at
// 64 MHz allows prescalers up to 1024. A rate of 0 gives zero registers and success.
int can_tp1_baudrate_calculate_old(uint32_t module, uint32_t channel, uint32_t rate, uint32_t *btr0, uint32_t *btr1,
                                   uint32_t quiet)
{
    if (btr0 == nullptr || btr1 == nullptr)
        return 1;
    const uint32_t slot = can_tp1_slot(module);
    const uint32_t f = can_tp1_cpu_freq[slot];
    const uint32_t max_p = f == 64000000 ? 1024 : 64;
    if (rate == 0) {
        *btr0 = *btr1 = 0;
        return 0;
    }
    // Quanta per bit, rounded up, in 64 bits (a rate near 2^32 wrapped the
    // sum to 0 quanta and a prescaler of 0), at least one (a slot without a
    // clock gave 0 as well). Past 25 quanta times the largest prescaler no
    // pair can be found: the slowest pair is the nearest.
    const uint32_t most = 25 * max_p;
    uint32_t n = static_cast<uint32_t>(std::clamp<uint64_t>((uint64_t{f} / 2 + rate - 1) / rate, 1, most));
    uint32_t nbt = 0, p = 0;
    if (n >= 6 && n <= 25) {
        nbt = n;
        p = 1;
    } else {
        // Counts upwards until the number splits into 6 to 25 quanta and an allowed prescaler.
        // Values below 6 end at 6 with prescaler 1, and the upper limit itself splits into 25
        // times the largest prescaler, so a pair is found in any case.
        for (; n <= most; ++n) {
            nbt = 25;
            while (n % nbt != 0 && nbt > 6)
                --nbt;
            if (n % nbt == 0 && n / nbt <= max_p) {
                p = n / nbt;
                break;
            }
        }
    }
    // Moves the prescaler bits above the low six past the jump width field. Prescaler 101 is
    // stored as 100, which becomes 0x24 | 0x100 = 0x124.
    const uint32_t base = ((p - 1) & 0x3Fu) | (((p - 1) & ~0x3Fu) << 2);
    uint32_t cand0[4], cand1[4];
    unsigned count = 0;
    bool more = false, some = false;
    // Collects the jump widths for the smallest second segment that fits. The next segment that
    // fits adds no candidate and only sets the flag that there are more.
    for (uint32_t t2 = 2; t2 <= 8 && !more; ++t2) {
        const int t1 = int(nbt) - 1 - int(t2);
        if (t1 < 3 || t1 > 16)
            continue;
        for (uint32_t sjw = 1; sjw <= 4; ++sjw) {
            if (sjw > t2 || int(sjw) >= t1)
                continue;
            if (some) {
                more = true;
                break;
            }
            if (count < 4) {
                cand0[count] = base | (sjw - 1) << 6;
                cand1[count] = (t2 - 1) << 4 | uint32_t(t1 - 1);
                ++count;
            }
        }
        if (count > 0)
            some = true;
    }
    if (count == 0) {
        *btr0 = *btr1 = 0;
    } else {
        static constexpr unsigned PICK[4] = {0, 1, 1, 2};
        // With a single fitting segment the smallest jump width is taken, otherwise one from the
        // middle. For 16 quanta the candidates have segments 13 and 2 with jump widths 1 and 2;
        // segment 3 fits as well, so the second one is picked.
        const unsigned k = more ? PICK[count - 1] : 0;
        *btr0 = cand0[k] & 0xFFFFu;
        *btr1 = cand1[k] & 0xFFFFu;
    }
    if (!quiet)
        rate_mismatch_warning(slot, channel, rate, can_tp1_calculate_baudrate(*btr0, *btr1, f));
    return 0;
}

// Set-up by rate: checks the limits for the slot's clock first, because the search itself returns
// success even for rates it can't reach. Returns null after reporting 121 or 122.
can_tp1_channel_rec *can_tp1_channel_init(uint32_t module, uint32_t channel, uint32_t rate, uint32_t format,
                                          int32_t boff_subint)
{
    const uint32_t slot = can_tp1_slot(module);
    const uint32_t f = can_tp1_cpu_freq[slot];
    if (rate < can_tp1_min_rate(f)) {
        can_tp1_error_handler(slot, 121, "can_tp1_channel_init");
        return nullptr;
    }
    if (rate > MAX_RATE) {
        can_tp1_error_handler(slot, 122, "can_tp1_channel_init");
        return nullptr;
    }
    uint32_t btr0 = 0, btr1 = 0;
    can_tp1_baudrate_calculate(module, channel, rate, &btr0, &btr1, 0);
    return can_tp1_channel_init_advanced(module, channel, btr0, btr1, format, boff_subint);
}

// Creates or reconfigures a channel from raw register values, which are passed on unchecked. A
// second call for the same channel reuses its record, so pointers held by callers stay valid.
// Returns null after reporting any failure.
can_tp1_channel_rec *can_tp1_channel_init_advanced(uint32_t module, uint32_t channel, uint32_t btr0, uint32_t btr1,
                                                   uint32_t format, int32_t boff_subint)
{
    const uint32_t slot = can_tp1_slot(module);
    zk_int_guard lock;
    // Set only when this call allocates the record, so the cleanup below removes a new record but
    // leaves one from an earlier call in place.
    can_tp1_channel_rec *made = nullptr;
    can_tp1_channel_rec *ch = nullptr;
    int code = 0;
    // The steps run in a lambda so that each failure can return early and still reach the common
    // cleanup and error report.
    [&] {
        if (channel > 1) {
            code = 123;
            return;
        }
        if (boff_subint < -1 || boff_subint > 14) {
            code = 141;
            return;
        }
        ch = can_tp1_ch_map[slot][channel];
        if (ch == nullptr) {
            ch = made = static_cast<can_tp1_channel_rec *>(board_malloc(sizeof(can_tp1_channel_rec)));
            if (ch == nullptr) {
                code = 101;
                return;
            }
            std::memset(ch, 0, sizeof *ch);
            if (!can_tp1_channel_enter(ch)) {
                code = 101;
                return;
            }
            can_tp1_ch_map[slot][channel] = ch;
            can_tp1_channel_started[slot][channel] = 0;
        }
        // -1 means no sub-interrupt for bus-off; 0 to 14 marks that entry of the slot as used.
        if (boff_subint != -1)
            can_tp1_subints[slot][boff_subint] = 1;
        can_tp1_glob_id[slot][channel] = 0;
        can_tp1_glob_no[slot][channel] = 0;
        can_tp1_glob_mask[slot][channel] = 0xFFFFFFFFu;
        if ((code = can_tp1_check_format(format)) != 0)
            return;
        ch->clock = can_tp1_cpu_freq[slot];
        ch->btr0 = btr0;
        ch->btr1 = btr1;
        ch->boff_subint = boff_subint;
        ch->format = format;
        ch->channel = channel;
        ch->slot = slot;
        ch->module = module;
        ch->entry_template = -1;
        ch->pn_warning = 1;
        int r = send(slot, CAN_TP1_CMD_CHANNEL,
                     {ch->clock & 0xFFFFu, ch->clock >> 16, btr0, btr1, uint32_t(boff_subint), channel, format});
        if (!can_tp1_send_ok(r)) {
            code = r;
            return;
        }
        // The slave has to acknowledge the channel configuration before any further command for
        // this channel is sent.
        r = zkmcom_slave_acknowledge_check(clients(slot), 0);
        if (!can_tp1_send_ok(r)) {
            code = r;
            return;
        }
        if (boff_subint != -1) {
            r = send(slot, CAN_TP1_CMD_BOFF_SUBINT, {channel});
            if (!can_tp1_send_ok(r)) {
                code = r;
                return;
            }
        }
        if (ch->trcv == nullptr && (code = transceiver_check(ch)) != 0)
            return;
        // The switch records are created once and kept by later set-ups, so the recorded state and
        // the used-up warning survive a reconfiguration.
        if (ch->termination == nullptr && (ch->termination = switch_new(can_tp1_get_termination_info(module))) == nullptr) {
            code = 101;
            return;
        }
        if (ch->wupswitch == nullptr && (ch->wupswitch = switch_new(can_tp1_get_wupswitch_info(module))) == nullptr)
            code = 101;
    }();
    if (code != 0) {
        if (made != nullptr) {
            // The map entry is cleared before the record is freed, so that no lookup finds a
            // dangling pointer.
            can_tp1_ch_map[slot][channel] = nullptr;
            can_tp1_channel_leave(made);
            board_free(made);
        }
        can_tp1_error_handler(slot, static_cast<uint32_t>(code), "can_tp1_channel_init_advanced");
        return nullptr;
    }
    return ch;
}

int can_tp1_channel_termination_set(can_tp1_channel_rec *ch, uint32_t on) { return switch_set(ch, on, true); }
int can_tp1_channel_wupswitch_set(can_tp1_channel_rec *ch, uint32_t on) { return switch_set(ch, on, false); }
int can_tp1_channel_transceiver_wakeup_switch_on(can_tp1_channel_rec *ch) { return switch_set(ch, 1, false); }
int can_tp1_channel_transceiver_wakeup_switch_off(can_tp1_channel_rec *ch) { return switch_set(ch, 0, false); }

// The first call sends the start command. Calling it on a channel already marked as started sends
// no second start: it clears the transmit queue and drops pending transceiver and wakeup requests.
void can_tp1_channel_start(can_tp1_channel_rec *ch, int32_t option)
{
    if (!can_tp1_channel_is_live(ch)) {
        can_tp1_error_handler(0, 152, "can_tp1_channel_start");
        return;
    }
    if (!can_tp1_channel_started[ch->slot][ch->channel]) {
        const int r = send(ch->slot, CAN_TP1_CMD_START, {ch->channel, option == -1 ? 0u : uint32_t(option)});
        // The mark is set only after a successful send, so a failed start can simply be repeated.
        if (can_tp1_send_ok(r))
            can_tp1_channel_started[ch->slot][ch->channel] = 1;
        else
            can_tp1_error_handler(ch->slot, static_cast<uint32_t>(r), "can_tp1_channel_start");
        return;
    }
    can_tp1_channel_txqueue_clear(ch);
    if (ch->pn != nullptr) {
        ch->pn->trcv_request_pending = 0;
        ch->pn->wakeup_request_pending = 0;
    }
}

namespace {

// Commands whose only parameter is the channel number. A dead channel gives 152 without a call to
// the error handler, so the caller has to check the result.
int one_word(can_tp1_channel_rec *ch, uint16_t code)
{
    if (!can_tp1_channel_is_live(ch))
        return 152;
    return send(ch->slot, code, {ch->channel});
}

}  // namespace

int can_tp1_channel_txqueue_clear(can_tp1_channel_rec *ch) { return one_word(ch, CAN_TP1_CMD_TXQUEUE_CLEAR); }
int can_tp1_channel_BOff_go(can_tp1_channel_rec *ch) { return one_word(ch, CAN_TP1_CMD_BOFF_GO); }
int can_tp1_channel_BOff_return(can_tp1_channel_rec *ch) { return one_word(ch, CAN_TP1_CMD_BOFF_RETURN); }
int can_tp1_channel_all_sleep(can_tp1_channel_rec *ch) { return one_word(ch, CAN_TP1_CMD_ALL_SLEEP); }
int can_tp1_channel_all_wakeup(can_tp1_channel_rec *ch) { return one_word(ch, CAN_TP1_CMD_ALL_WAKEUP); }

// Changes one channel setting at run time. Failures come back as codes only: 161 for a dead
// channel, 160 for an unknown code, 121 and 122 for a rate out of range.
int can_tp1_channel_set(can_tp1_channel_rec *ch, uint32_t code, uint32_t value)
{
    if (!can_tp1_channel_is_live(ch))
        return 161;
    // These two codes carry a full 32-bit value, sent as low and high half.
    if (code == 38 || code == 39)
        return send(ch->slot, static_cast<uint16_t>(code), {ch->channel, value & 0xFFFFu, value >> 16});
    if (code != CAN_TP1_CMD_BAUDRATE)
        return 160;
    if (value < can_tp1_min_rate(ch->clock))
        return 121;
    if (value > MAX_RATE)
        return 122;
    uint32_t btr0 = 0, btr1 = 0;
    // Called in quiet mode because the mismatch warning is given just below; otherwise it would
    // appear twice.
    if (can_tp1_baudrate_calculate(ch->module, ch->channel, value, &btr0, &btr1, 1) != 0)
        return 159;
    rate_mismatch_warning(ch->slot, ch->channel, value, can_tp1_calculate_baudrate(btr0, btr1, ch->clock));
    const int r = send(ch->slot, CAN_TP1_CMD_BAUDRATE, {ch->channel, btr0, btr1});
    // The record keeps the timing the slave runs: a refused change is none.
    if (can_tp1_send_ok(r)) {
        ch->btr0 = btr0;
        ch->btr1 = btr1;
    }
    return r;
}
