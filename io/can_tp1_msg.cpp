// CAN type-1 message objects: registration with the slave, the identifier,
// timing and sub-interrupt checks, and the transmit-side commands.
#include <cmath>
#include <cstring>
#include <limits>

#include <initializer_list>

#include "can/zkmcr.h"
#include "frame/board_init.h"
#include "frame/cfg.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "frame/slot.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "io/can_tp1.h"
#include "io/zkio.h"

uint32_t can_tp1_msg_no[CAN_TP1_SLOTS];
uint32_t can_tp1_max_idx[CAN_TP1_SLOTS][CAN_TP1_CLIENTS];
can_tp1_msg_rec **can_tp1_msg_map[CAN_TP1_SLOTS][CAN_TP1_CLIENTS];
uint32_t can_tp1_rm_msg_no[CAN_TP1_SLOTS][CAN_TP1_CHANNELS];
uint32_t *can_tp1_rm_id_list[CAN_TP1_SLOTS][CAN_TP1_CHANNELS];

namespace {
uint32_t map_size[CAN_TP1_SLOTS][CAN_TP1_CLIENTS];  // pointers in can_tp1_msg_map
}

const uint32_t can_len_arr[9] = {0, 1, 1, 2, 2, 3, 3, 4, 4};
const uint32_t can_tp1_queue_remapping[6] = {0, 1, 2, 3, 0, 1};

namespace {

struct kind_info {
    uint32_t type;
    uint16_t command;
    const char *function;
    const char *what;  // "%s Msg Register function registered."
};

constexpr kind_info TX_KIND{CAN_TP1_TX, CAN_TP1_CMD_REG_TX, "can_tp1_msg_tx_register", "TX"};
constexpr kind_info RQTX_KIND{CAN_TP1_RQTX, CAN_TP1_CMD_REG_RQTX, "can_tp1_msg_rqtx_register", "RQ"};
constexpr kind_info RX_KIND{CAN_TP1_RX, CAN_TP1_CMD_REG_RX, "can_tp1_msg_rx_register", "RX"};
constexpr kind_info RM_KIND{CAN_TP1_RM, CAN_TP1_CMD_REG_RM, "can_tp1_msg_rm_register", "RM"};
constexpr kind_info RQRX_KIND{CAN_TP1_RQRX, CAN_TP1_CMD_REG_RQRX, "can_tp1_msg_rqrx_register", "RQ_rx"};

uint32_t clean_inform(uint32_t type, uint32_t inform)
{
    if (type == CAN_TP1_TX || type == CAN_TP1_RM || type == CAN_TP1_RQTX)
        return inform & ~CAN_TP1_INF_DATA;
    return inform & ~CAN_TP1_INF_DELAY;
}

uint32_t result_count(uint32_t inform) { return can_tp1_result_count(inform); }

}  // namespace

uint32_t can_tp1_result_count(uint32_t inform)
{
    return 5 * !!(inform & CAN_TP1_INF_DATA) + 3 * !!(inform & CAN_TP1_INF_ID) + 3 * !!(inform & CAN_TP1_INF_TIME) +
           2 * !!(inform & CAN_TP1_INF_DELAY);
}

namespace {

void lo_hi(uint32_t *w, uint32_t v)
{
    w[0] = v & 0xFFFFu;
    w[1] = v >> 16;
}

can_tp1_msg_rec *msg_new(can_tp1_channel_rec *ch, uint32_t queue, uint32_t id, uint32_t format, uint32_t type,
                         uint32_t inform)
{
    auto *m = static_cast<can_tp1_msg_rec *>(board_malloc(sizeof(can_tp1_msg_rec)));
    if (m == nullptr)
        return nullptr;
    std::memset(m, 0, sizeof *m);
    m->channel = ch;
    m->slot = ch->slot;
    m->number = can_tp1_msg_no[ch->slot]++;
    m->client = can_tp1_queue_remapping[queue < 6 ? queue : 0];
    m->id = id;
    m->format = format;
    m->type = type;
    m->inform = clean_inform(type, inform);
    m->entry = ch->entry_template;
    m->ring = -1;
    m->owner = m;
    if (!can_tp1_msg_enter(m)) {
        board_free(m);
        return nullptr;
    }
    return m;
}

void registered_info(uint32_t slot, const char *what)
{
    if (zk7310_debug & 1u)
        msg_info_printf(MSG_SM_CANTP1, 0, "CAN_Tp%d_M%d: %s Msg Register function registered.",
                        can_tp1_module_type(slot), can_tp1_module_number(slot), what);
}

// The end of every registration: a refused one releases the object and
// stops the application.
can_tp1_msg_rec *finish(can_tp1_msg_rec *m, uint32_t slot, int code, const kind_info &k)
{
    if (code != 0) {
        can_tp1_msg_leave(m);
        board_free(m);
        can_tp1_error_handler(slot, static_cast<uint32_t>(code), k.function);
        return nullptr;
    }
    registered_info(slot, k.what);
    return m;
}

// A start or repetition time past its bound, or no number at all (it passes no
// comparison; the module would take it as 0), refused by its own code. Without
// bounds only a time that is no number is refused.
int start_repetition_code(float start, float repetition, float start_max = std::numeric_limits<float>::infinity(),
                          float repetition_max = std::numeric_limits<float>::infinity())
{
    if (!(start <= start_max))
        return 145;
    if (!(repetition <= repetition_max))
        return 146;
    return 0;
}

// Words of a TX/RQTX (13) or RX/RM (7) registration.
uint32_t reg_words(const can_tp1_msg_rec *m, int32_t subint, float start, float rep, float timeout, bool timed,
                   uint32_t *w)
{
    w[0] = m->inform;
    w[1] = static_cast<uint32_t>(subint);
    w[2] = m->number;
    w[3] = m->channel->channel;
    lo_hi(w + 4, m->id);
    w[6] = m->format;
    if (!timed)
        return 7;
    const uint32_t module = m->channel->module;
    lo_hi(w + 7, can_tp1_tstamp2tcount(module, start));
    lo_hi(w + 9, can_tp1_tstamp2tcount(module, rep));
    lo_hi(w + 11, can_tp1_tstamp2tcount(module, timeout));
    return 13;
}

// One registration of a TX, RQTX, RX or RM message; `timed` for TX and RQTX,
// which carry start, repetition and timeout.
can_tp1_msg_rec *register_msg(can_tp1_channel_rec *ch, uint32_t queue, uint32_t id, uint32_t format, uint32_t inform,
                              int32_t subint, bool timed, float start, float rep, float timeout, const kind_info &k)
{
    zk_int_guard lock;
    if (!can_tp1_channel_is_live(ch)) {
        can_tp1_error_handler(0, 152, k.function);
        return nullptr;
    }
    can_tp1_msg_rec *m = msg_new(ch, queue, id, format, k.type, inform);
    if (m == nullptr)
        return finish(m, ch->slot, 101, k);
    if (k.type == CAN_TP1_RM) {
        uint32_t &count = can_tp1_rm_msg_no[ch->slot][ch->channel];
        if (count + 1 > CAN_TP1_MAX_RM || can_tp1_rm_id_list[ch->slot][ch->channel] == nullptr)
            return finish(m, ch->slot, 150, k);
        can_tp1_rm_id_list[ch->slot][ch->channel][count++] = id | format << 31;
    }
    int code = 0;
    auto timing = [&] {
        if (timeout != 0.0f)
            return can_tp1_check_timing(ch, k.type, &timeout, start, rep);
        // No time-out to check: a start or repetition that is no number is
        // still no time, refused by its own code rather than sent as 0.
        return start_repetition_code(start, rep);
    };
    if (k.type == CAN_TP1_RQTX && (code = timing()) != 0)
        return finish(m, ch->slot, code, k);
    if ((code = can_tp1_check_subint(ch->slot, subint)) != 0 || (code = can_tp1_check_format(format)) != 0)
        return finish(m, ch->slot, code, k);
    if (k.type == CAN_TP1_TX && (code = timing()) != 0)
        return finish(m, ch->slot, code, k);
    if ((code = can_tp1_check_ident(ch, m)) != 0)
        return finish(m, ch->slot, code, k);
    can_tp1_msg_clear(m);
    uint32_t w[13];
    const uint32_t n = reg_words(m, subint, start, rep, timeout, timed, w);
    return finish(m, ch->slot, can_tp1_register(m, &m->entry, k.command, 0, n, w), k);
}

zkmcom_set clients_of(const can_tp1_msg_rec *m) { return can_tp1_task_list[m->slot]; }

int send_fixed(const can_tp1_msg_rec *m, uint16_t code, std::initializer_list<uint32_t> words)
{
    return zkmcom_send(clients_of(m), m->client, code, static_cast<uint32_t>(words.size()), words.begin());
}

// Variable-data command: head words, then the data packed two bytes a word,
// then tail words.
int send_var(const can_tp1_msg_rec *m, uint16_t code, std::initializer_list<uint32_t> head, uint32_t length,
             const uint32_t *data, std::initializer_list<uint32_t> tail = {})
{
    if (length > 8)
        length = 8;
    uint32_t w[16];
    uint32_t n = 0;
    for (uint32_t v : head)
        w[n++] = v;
    w[n++] = length;
    can_tp1_pack_block_8in16(data, w + n, length);
    n += can_len_arr[length];
    for (uint32_t v : tail)
        w[n++] = v;
    return zkmcom_var_send(clients_of(m), m->client, code, n, w);
}

uint32_t count_of(const can_tp1_msg_rec *m, float seconds) { return can_tp1_tstamp2tcount(m->channel->module, seconds); }

// What a transmit call hands the module besides its message: the module would
// read a null block for the length (zkio_block_ok), and take a delay that is no
// number as 0 (at once). Either refuses the call before anything is stored or sent.
bool is_time(float seconds) { return !std::isnan(seconds); }

}  // namespace

void can_tp1_pack_block_8in16(const uint32_t *bytes, uint32_t *words, uint32_t length)
{
    if (length > 8)
        length = 8;
    if (!zkio_block_ok(bytes, length) || !zkio_block_ok(words, can_len_arr[length]))
        return;
    for (uint32_t k = 0; k < can_len_arr[length]; ++k) {
        // odd length: the last word's high byte is 0, never read from past the caller's data
        const uint32_t hi = 2 * k + 1 < length ? bytes[2 * k + 1] : 0;
        words[k] = (bytes[2 * k] & 0xFFu) | (hi & 0xFFu) << 8;
    }
}

can_tp1_msg_rec *can_tp1_msg_tx_register(can_tp1_channel_rec *ch, uint32_t queue, uint32_t id, uint32_t format,
                                         uint32_t inform, int32_t subint, float start, float repetition,
                                         float timeout)
{
    return register_msg(ch, queue, id, format, inform, subint, true, start, repetition, timeout, TX_KIND);
}

can_tp1_msg_rec *can_tp1_msg_rqtx_register(can_tp1_channel_rec *ch, uint32_t queue, uint32_t id, uint32_t format,
                                           uint32_t inform, int32_t subint, float start, float repetition,
                                           float timeout)
{
    return register_msg(ch, queue, id, format, inform, subint, true, start, repetition, timeout, RQTX_KIND);
}

can_tp1_msg_rec *can_tp1_msg_rx_register(can_tp1_channel_rec *ch, uint32_t queue, uint32_t id, uint32_t format,
                                         uint32_t inform, int32_t subint)
{
    return register_msg(ch, queue, id, format, inform, subint, false, 0, 0, 0, RX_KIND);
}

can_tp1_msg_rec *can_tp1_msg_rm_register(can_tp1_channel_rec *ch, uint32_t queue, uint32_t id, uint32_t format,
                                         uint32_t inform, int32_t subint)
{
    return register_msg(ch, queue, id, format, inform, subint, false, 0, 0, 0, RM_KIND);
}

can_tp1_msg_rec *can_tp1_msg_rqrx_register(can_tp1_msg_rec *rqtx, uint32_t inform, int32_t subint)
{
    zk_int_guard lock;
    if (!can_tp1_msg_is_live(rqtx)) {
        can_tp1_error_handler(0, 151, RQRX_KIND.function);
        return nullptr;
    }
    auto *m = static_cast<can_tp1_msg_rec *>(board_malloc(sizeof(can_tp1_msg_rec)));
    if (m == nullptr)
        return finish(m, rqtx->slot, 101, RQRX_KIND);
    std::memset(m, 0, sizeof *m);
    m->channel = rqtx->channel;
    m->number = rqtx->number;
    m->client = rqtx->client;
    m->slot = rqtx->slot;
    m->id = rqtx->id;
    m->format = rqtx->format;
    m->type = CAN_TP1_RQRX;
    m->inform = clean_inform(CAN_TP1_RQRX, inform);
    m->entry = -1;
    m->ring = -1;
    m->owner = m;
    if (!can_tp1_msg_enter(m)) {
        board_free(m);
        return finish(nullptr, rqtx->slot, 101, RQRX_KIND);
    }
    int code;
    if ((code = can_tp1_check_subint(m->slot, subint)) != 0 || (code = can_tp1_check_ident(m->channel, m)) != 0)
        return finish(m, m->slot, code, RQRX_KIND);
    can_tp1_msg_clear(m);
    const uint32_t w[4] = {m->inform, static_cast<uint32_t>(subint), m->number, 0};
    return finish(m, m->slot, can_tp1_register(m, &m->entry, RQRX_KIND.command, 0, 4, w), RQRX_KIND);
}

int can_tp1_register(can_tp1_msg_rec *m, int32_t *entry, uint32_t command, uint32_t exec_count, uint32_t count,
                     const uint32_t *words)
{
    if (!can_tp1_msg_is_live(m) || entry == nullptr || m->number >= CAN_TP1_MAX_MSG)
        return 144;
    // The entry is the message's own (-1 before its first registration):
    // another's, on a client that all the slot's messages share, would be
    // registered over and mapped to this message, whose reads then take the
    // other's frames. Refused as an entry never handed out.
    // A ring's reader holds its owner's entry, not one of its own; and one
    // registered again is the entry the map names as this message's.
    const bool again = *entry != -1;
    if (*entry != m->entry || can_tp1_ring_owner(m) != m ||
        (again && can_tp1_msg_at(m->slot, m->client, static_cast<uint32_t>(*entry)) != m))
        return ZKMCOM_BAD_ENTRY;
    const uint32_t results = result_count(m->inform);
    const uint32_t slot = m->slot, client = m->client;
    zkmcom_set set = can_tp1_task_list[slot];
    int r = zkmcom_register(set, client, entry, command, results, exec_count, count, words);
    // Counted once an entry is handed out, refused or not after that; one
    // registered again keeps its entry: no new index to count.
    if (!again && *entry != -1)
        can_tp1_max_idx[slot][client]++;
    if (!can_tp1_send_ok(r))
        return r;
    r = zkmcom_execute(set, client, static_cast<uint32_t>(*entry));
    if (!can_tp1_send_ok(r))
        return r;
    // Others register on these clients too (the serial channels on client 3),
    // so the map is sized by the entry index, and its size is kept.
    const uint32_t need = uint32_t(*entry) + 1 > can_tp1_max_idx[slot][client] + 1 ? uint32_t(*entry) + 1
                                                                                   : can_tp1_max_idx[slot][client] + 1;
    uint32_t &size = map_size[slot][client];
    if (can_tp1_msg_map[slot][client] == nullptr)
        size = 0;
    if (need > size) {
        auto *map = static_cast<can_tp1_msg_rec **>(dlrealloc_fse(can_tp1_msg_map[slot][client], need * sizeof(void *)));
        if (map == nullptr)
            return 101;
        for (uint32_t k = size; k < need; ++k)
            map[k] = nullptr;
        can_tp1_msg_map[slot][client] = map;
        size = need;
    }
    // A message without its data queue would take every update and keep
    // none: refused as the other allocations are, before the map names it.
    // Registered again, it keeps its queue and its ring (their depth, the
    // ring's readers on them); a new queue each time left the old one taken.
    if (!again || m->rx_queue == nullptr) {
        zklist *queue = zklist_queue_init(0x80, 1, results * 4);
        if (queue == nullptr)
            return 101;
        m->rx_queue = queue;
    }
    if (!again)
        m->ring = -1;
    can_tp1_msg_map[slot][client][*entry] = m;
    m->read_status = 0;
    return 0;
}

can_tp1_msg_rec *can_tp1_msg_at(uint32_t slot, uint32_t client, uint32_t entry)
{
    if (slot >= CAN_TP1_SLOTS || client >= CAN_TP1_CLIENTS || can_tp1_msg_map[slot][client] == nullptr ||
        entry >= map_size[slot][client])
        return nullptr;
    return can_tp1_msg_map[slot][client][entry];
}

int can_tp1_check_subint(uint32_t slot, int32_t subint)
{
    if (subint < -1 || subint > 14)
        return 141;
    if (subint != -1 && can_tp1_subints[slot & 0xF][subint])
        return 142;
    return 0;
}

int can_tp1_check_timing(can_tp1_channel_rec *ch, uint32_t type, float *timeout, float start, float repetition)
{
    if (!can_tp1_channel_is_live(ch) || timeout == nullptr)
        return 145;
    const uint32_t rate = can_tp1_calculate_baudrate(ch->btr0, ch->btr1, ch->clock);
    const float frame = 136.0f / static_cast<float>(rate);
    if (*timeout == 0.0f) {
        if (type == CAN_TP1_TX)
            *timeout = 100.0f * frame;
        else if (type == CAN_TP1_RQTX)
            *timeout = 500.0f * frame;
    }
    // Written so that a NaN fails each check it reaches: it is no time, and
    // the module would take it as 0.
    if (!(*timeout >= 3.0f * frame))
        return 149;
    if (*timeout > 100.0f)
        return 148;
    if (const int code = start_repetition_code(start, repetition, 420.0f, 100.0f); code != 0)
        return code;
    if (repetition < frame && repetition != 0.0f)
        return 147;
    return 0;
}

int can_tp1_check_ident(can_tp1_channel_rec *ch, can_tp1_msg_rec *m)
{
    // A message of another channel would widen this channel's filter.
    if (!can_tp1_channel_is_live(ch) || !can_tp1_msg_is_live(m) || m->channel != ch)
        return 143;
    const uint32_t limit = m->format == 0 ? 0x7FFu : 0x1FFFFFFFu;
    if (m->id > limit) {
        msg_info_printf(MSG_SM_CANTP1, 143, "CAN_Tp%d_M%d: Message ID out of range: 0x%x", can_tp1_module_type(ch->slot),
                        can_tp1_module_number(ch->slot), m->id);
        return 143;
    }
    if (m->format == ch->format)
        return 0;
    int r = 0;
    const uint32_t s = ch->slot, c = ch->channel;
    switch (m->type) {
    case CAN_TP1_TX:
    case CAN_TP1_RM:
    case CAN_TP1_RQTX: r = can_tp1_check_txrm_id(ch, m); break;
    case CAN_TP1_RX:
        if (can_tp1_glob_no[s][c] == 0) {
            can_tp1_glob_no[s][c] = 1;
            can_tp1_glob_id[s][c] = m->id;
        } else {
            can_tp1_glob_mask[s][c] &= ~(can_tp1_glob_id[s][c] ^ m->id);
            can_tp1_glob_id[s][c] &= m->id;
        }
        r = can_tp1_check_all_id(ch);
        break;
    default: break;
    }
    if (r != 0)
        msg_info_printf(MSG_SM_CANTP1, 143, "CAN_Tp%d_M%d: Message conflict ID: 0x%x", can_tp1_module_type(ch->slot),
                        can_tp1_module_number(ch->slot), m->id);
    return r;
}

int can_tp1_check_all_id(can_tp1_channel_rec *ch)
{
    if (!can_tp1_channel_is_live(ch))
        return 143;
    for (uint32_t client = 0; client < 6; ++client) {
        if (can_tp1_msg_map[ch->slot][client] == nullptr)
            continue;
        for (uint32_t e = 1; e <= can_tp1_max_idx[ch->slot][client]; ++e) {
            can_tp1_msg_rec *m = can_tp1_msg_at(ch->slot, client, e);
            if (m == nullptr || m->channel != ch || m->type == CAN_TP1_RX || m->format == ch->format)
                continue;
            if (const int r = can_tp1_check_txrm_id(ch, m); r != 0)
                return r;
        }
    }
    return 0;
}

int can_tp1_check_txrm_id(can_tp1_channel_rec *ch, can_tp1_msg_rec *m)
{
    if (!can_tp1_channel_is_live(ch) || !can_tp1_msg_is_live(m) || m->channel != ch)
        return 143;
    const uint32_t *keys = can_tp1_rm_id_list[ch->slot][ch->channel];
    const uint32_t n = can_tp1_rm_msg_no[ch->slot][ch->channel];
    const uint32_t key = m->id | m->format << 31;
    const uint32_t mask = can_tp1_glob_mask[ch->slot][ch->channel];
    for (uint32_t k = 0; keys != nullptr && k < n && k < CAN_TP1_MAX_RM; ++k)
        if (((keys[k] ^ key) & mask) == 0 && keys[k] != key)
            return 143;
    return 0;
}

int can_tp1_msg_trigger(can_tp1_msg_rec *m, float delay)
{
    if (!can_tp1_msg_is_live(m) || (m->type != CAN_TP1_TX && m->type != CAN_TP1_RQTX) || !is_time(delay))
        return 7;
    const uint32_t c = count_of(m, delay);
    return send_fixed(m, m->type == CAN_TP1_TX ? CAN_TP1_CMD_TRIGGER : CAN_TP1_CMD_TRIGGER_RQTX,
                      {m->number, c & 0xFFFFu, c >> 16});
}

int can_tp1_msg_write(can_tp1_msg_rec *m, uint32_t length, const uint32_t *data)
{
    if (!can_tp1_msg_is_live(m) || (m->type != CAN_TP1_TX && m->type != CAN_TP1_RM) || !zkio_block_ok(data, length))
        return 7;
    return send_var(m, m->type == CAN_TP1_TX ? CAN_TP1_CMD_WRITE_TX : CAN_TP1_CMD_WRITE_RM, {m->number}, length, data);
}

int can_tp1_msg_send(can_tp1_msg_rec *m, uint32_t length, const uint32_t *data, float delay)
{
    if (!can_tp1_msg_is_live(m) || m->type != CAN_TP1_TX || !zkio_block_ok(data, length) || !is_time(delay))
        return 7;
    const uint32_t c = count_of(m, delay);
    return send_var(m, CAN_TP1_CMD_SEND, {m->number, c & 0xFFFFu, c >> 16}, length, data);
}

int can_tp1_msg_send_id(can_tp1_msg_rec *m, uint32_t id, uint32_t length, const uint32_t *data, float delay)
{
    if (!can_tp1_msg_is_live(m) || m->type != CAN_TP1_TX || !zkio_block_ok(data, length) || !is_time(delay))
        return 7;
    const uint32_t c = count_of(m, delay);
    const int r = send_var(m, CAN_TP1_CMD_SEND_ID, {m->number, id & 0xFFFFu, id >> 16, c & 0xFFFFu, c >> 16}, length,
                           data, {0});
    // The message takes the identifier the slave took, not one it never heard of.
    if (can_tp1_send_ok(r))
        m->id = id;
    return r;
}

int can_tp1_msg_send_id_queued(can_tp1_msg_rec *m, uint32_t id, uint32_t length, const uint32_t *data)
{
    if (!can_tp1_msg_is_live(m) || m->type != CAN_TP1_TX || !zkio_block_ok(data, length))
        return 7;
    if (!m->txqueue) {
        can_tp1_error_handler(m->slot, 153, "can_tp1_msg_send_id_queued");
        return 153;
    }
    const int r = send_var(m, CAN_TP1_CMD_SEND_QUEUED, {m->number, id & 0xFFFFu, id >> 16}, length, data);
    if (can_tp1_send_ok(r))
        m->id = id;
    return r;
}

int can_tp1_msg_txqueue_init(can_tp1_msg_rec *m, uint32_t mode, float delay)
{
    if (!can_tp1_msg_is_live(m)) {
        can_tp1_error_handler(0, 154, "can_tp1_msg_txqueue_init");
        return 154;
    }
    if (m->type != CAN_TP1_TX) {
        can_tp1_error_handler(m->slot, 155, "can_tp1_msg_txqueue_init");
        return 155;
    }
    if (delay < 0.0f)
        delay = 0.0f;
    if (delay > 10.0f) {
        msg_warning_printf(MSG_SM_CANTP1, 301, "delay time (CAN_Tp%d_M%d): Too high (max. 10s)! Set to maximum.",
                           can_tp1_module_type(m->slot), can_tp1_module_number(m->slot));
        delay = 10.0f;
    }
    const uint32_t c = count_of(m, delay);
    const int r = send_fixed(m, CAN_TP1_CMD_TXQUEUE_INIT, {m->number, mode, c & 0xFFFFu, c >> 16});
    // Only a queue the slave set up takes queued sends: a refused set-up leaves none.
    if (can_tp1_send_ok(r))
        m->txqueue = 1;
    return r;
}

uint16_t can_tp1_msg_txqueue_level_read(can_tp1_msg_rec *m)
{
    if (!can_tp1_msg_is_live(m))
        return 0;
    const uint32_t addr = CAN_TP1_DPM_TXQUEUE_LEVEL + 4 * m->channel->channel + (m->format != 0 ? 2 : 0);
    uint16_t v = 0;
    zkio_stable_read(zk7310_dpm_read_fcn, m->channel->module, addr, 0, &v);  // unstable: the last read
    return v;
}

int can_tp1_msg_set(can_tp1_msg_rec *m, uint32_t setting, const void *value)
{
    if (!can_tp1_msg_is_live(m) || value == nullptr)
        return 7;
    uint32_t v;
    std::memcpy(&v, value, sizeof v);
    auto forward = [&](uint32_t word) {
        const uint32_t w[4] = {m->number, setting, word & 0xFFFFu, word >> 16};
        return zkmcom_var_send(clients_of(m), m->client, CAN_TP1_CMD_MSG_SET, 4, w);
    };
    const bool tx = m->type == CAN_TP1_TX || m->type == CAN_TP1_RQTX;
    switch (setting) {
    case 1: return m->type == CAN_TP1_RX ? forward(v) : 7;
    case 2: {
        float seconds;
        std::memcpy(&seconds, value, sizeof seconds);
        return tx && is_time(seconds) ? forward(count_of(m, seconds)) : 7;
    }
    case 4: return tx ? forward(v) : 7;
    case 8: {
        // A ring's readers share their owner's queue: the new queue is the
        // owner's and theirs, the old one is freed once none holds it. One
        // the heap cannot hold is 7, the old queue stays.
        zk_int_guard lock;
        can_tp1_msg_rec *o = can_tp1_ring_owner(m);
        zklist *queue = zklist_queue_init(0x80, v, result_count(o->inform) * 4);
        if (queue == nullptr)
            return 7;
        zklist_queue_free(o->rx_queue);
        o->rx_queue = queue;
        m->rx_queue = queue;
        for (uint32_t r = 0; r < o->reader_count; ++r)
            o->readers[r]->rx_queue = queue;
        return 0;
    }
    case 16: {
        // The drain writes the updates into the ring from now on; its
        // readers come from can_tp1_zkmcr_client_create. A ring set again
        // is rebuilt in place, its readers stay on it. A ring the heap
        // cannot hold is 7: the message keeps the ring it had, if any. A
        // ring the module no longer knows (it was set up again) is made anew.
        // Given to a reader, the depth is its owner's ring's.
        can_tp1_msg_rec *o = can_tp1_ring_owner(m);
        if (o->ring >= 0) {
            const int r = zkmcr_resize(static_cast<uint32_t>(o->ring), v);
            if (r != 211)
                return r == 0 ? 0 : 7;
        }
        uint32_t ring = 0;
        if (zkmcr_buffer_try(result_count(o->inform) * 4, v, &ring) != 0)
            return 7;
        o->ring = static_cast<int32_t>(ring);
        return 0;
    }
    case 32:
        if (!tx && m->type != CAN_TP1_RM)
            return 7;
        return forward(v > 8 ? 8 : v);
    default: return 7;
    }
}

namespace {

int sleep_wake(can_tp1_msg_rec *m, bool wake)
{
    if (!can_tp1_msg_is_live(m))
        return 7;
    uint16_t code;
    switch (m->type) {
    case CAN_TP1_TX: code = wake ? 25 : 24; break;
    case CAN_TP1_RX: code = wake ? 32 : 31; break;
    case CAN_TP1_RM: code = wake ? 28 : 27; break;
    case CAN_TP1_RQTX: code = wake ? 35 : 34; break;
    case CAN_TP1_RQRX: code = wake ? 66 : 65; break;
    default: return 7;
    }
    return send_fixed(m, code, {m->number, 0});
}

}  // namespace

int can_tp1_msg_sleep(can_tp1_msg_rec *m) { return sleep_wake(m, false); }
int can_tp1_msg_wakeup(can_tp1_msg_rec *m) { return sleep_wake(m, true); }
int can_tp1_msg_rqtx_activate(can_tp1_msg_rec *m) { return sleep_wake(m, true); }

void can_tp1_msg_processed_register(can_tp1_msg_rec *m)
{
    if (!can_tp1_msg_is_live(m))
        return;
    zk_int_guard lock;
    // Registered again, the message keeps its record and entry: new ones
    // each time left the old ones taken.
    auto *p = m->processed_rec;
    const bool again = p != nullptr;
    if (!again) {
        p = static_cast<can_tp1_processed_rec *>(board_malloc(sizeof(can_tp1_processed_rec)));
        if (p == nullptr) {
            can_tp1_error_handler(m->slot, 101, "can_tp1_msg_processed_register");
            return;
        }
        *p = {m->slot, CAN_TP1_SERVICE_CLIENT, -1};
        m->processed_rec = p;
    }
    const uint32_t w[1] = {m->number};
    const int r = zkmcom_register(clients_of(m), CAN_TP1_SERVICE_CLIENT, &p->entry,
                                  m->type == CAN_TP1_RQRX ? CAN_TP1_CMD_PROCESSED_RQRX : CAN_TP1_CMD_PROCESSED, 4, 0, 1,
                                  w);
    if (!can_tp1_send_ok(r)) {
        can_tp1_error_handler(m->slot, static_cast<uint32_t>(r), "can_tp1_msg_processed_register");
        return;
    }
    if (!again)
        can_tp1_max_idx[m->slot][CAN_TP1_SERVICE_CLIENT]++;
    if (zk7310_debug & 1u)
        msg_info_printf(MSG_SM_CANTP1, 0, "CAN_Tp%d_M%d: Msg Processed Register function registered.",
                        can_tp1_module_type(m->slot), can_tp1_module_number(m->slot));
}

int can_tp1_msg_processed_request(can_tp1_msg_rec *m)
{
    if (!can_tp1_msg_is_live(m) || m->processed_rec == nullptr)
        return 5;
    return zkmcom_execute(clients_of(m), CAN_TP1_SERVICE_CLIENT, static_cast<uint32_t>(m->processed_rec->entry));
}

int can_tp1_msg_processed_read(can_tp1_msg_rec *m, double *time, uint32_t *processed)
{
    if (!can_tp1_msg_is_live(m) || m->processed_rec == nullptr || time == nullptr || processed == nullptr)
        return 5;
    uint32_t w[4] = {};
    const int r = zkmcom_data_read_varlen_into(clients_of(m), CAN_TP1_SERVICE_CLIENT,
                                               static_cast<uint32_t>(m->processed_rec->entry), w, 4);
    if (r == 0 || r == 6) {
        *processed = w[0];
        *time = can_tp1_tcount2tstamp(m->channel->module, w[1] | w[2] << 16, w[3]);
    }
    return r;
}
