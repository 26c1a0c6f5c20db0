// CAN type-1 services: registered requests on client 6 whose answers come
// back as variable-length entries (bus state and counters, transceiver
// status), and the partial-networking record a type-2 transceiver gets.
#include <cstring>

#include <initializer_list>

#include "frame/board_init.h"
#include "frame/cfg.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "io/can_tp1.h"
#include "io/can_tp1_start.h"
#include "kernel/ts.h"
#include "platform/cpu.h"

namespace {

constexpr uint32_t SVC = CAN_TP1_SERVICE_CLIENT;
// The longest answer can_tp1_service_read can decode: 1 word for the bus state, 26 for the 13
// pairs, 1 for bit 0x40000 and 2 each for the four remaining fields, 36 in all. A new field needs
// more room here.
constexpr uint32_t SERVICE_WORDS = 36;
// A service with this bit is a kind of its own: it has its own command and a three-word answer,
// and the other mask bits do not select fields.
constexpr uint32_t BIT23 = 0x800000u;

// The 13 two-word fields, in bit order.
constexpr uint32_t PAIR_BITS[13] = {0x2,    0x4,    0x8,    0x10,    0x20,    0x40,   0x80,
                                    0x1000, 0x2000, 0x4000, 0x8000, 0x10000, 0x20000};

// The heap is entered with interrupts locked. The memory is not cleared, so the callers set it to
// 0 themselves before use.
void *alloc_locked(size_t bytes)
{
    zk_int_guard lock;
    return board_malloc(bytes);
}

void registered_info(uint32_t slot, const char *what)
{
    if (zk7310_debug & 1u)
        msg_info_printf(MSG_SM_CANTP1, 0, "CAN_Tp%d_M%d: %s function registered.", can_tp1_module_type(slot),
                        can_tp1_module_number(slot), what);
}

// Executes an entry until the command ring has room, for at most `limit` s.
int request_until(uint32_t slot, int32_t entry, double limit)
{
    // Each non-zero code counts as "not yet" and is tried again, so an entry that keeps failing
    // for another reason also ends as 106 when the time is up.
    const auto executed = [slot, entry] {
        return zkmcom_execute(can_tp1_task_list[slot], SVC, static_cast<uint32_t>(entry)) == 0;
    };
    return board::poll_until(limit, executed, board::cpu_poll) ? 0 : 106;
}

// Who registered each entry of a slot's clients, by entry: a channel's
// transceiver dump (on the service client: the channel's number plus one) or
// the data RAM's reads or writes (CAN_TP1_ENTRY_DATA_RAM_*); 0 for any other. A caller
// keeps these entries as bare indices, and a client's entries are shared by
// every channel's messages, services and status records: an entry not the
// caller's own would execute, read or register again what another record
// owns (another channel's dump read as this one's, a status record turned
// into a dump, a message's registration replaced by a memory write). The
// tables lie in the board heap: those of an earlier heap lay-out name nothing.
struct owner_tables {
    uint8_t *owner[CAN_TP1_SLOTS][CAN_TP1_CLIENTS];
    // The length of each owner table. An entry at or above it has no owner, so a length of 0 needs
    // no table at all.
    uint32_t entries[CAN_TP1_SLOTS][CAN_TP1_CLIENTS];
    unsigned long layout;
};
owner_tables &owners()
{
    static owner_tables t{};
    // After a new heap lay-out the old pointers must be neither read nor handed to dlrealloc_fse,
    // so the whole record starts again from null pointers and zero lengths.
    if (t.layout != heap_layouts()) {
        t = owner_tables{};
        t.layout = heap_layouts();
    }
    return t;
}

bool is_dump_of(const can_tp1_channel_rec *ch, uint32_t entry)
{
    // The number is shifted by one because 0 means "no owner": channel 0 is noted as 1, channel 1
    // as 2.
    return can_tp1_entry_is(ch->slot, SVC, entry, static_cast<uint8_t>(ch->channel + 1));
}

}  // namespace

bool can_tp1_entry_is(uint32_t slot, uint32_t client, uint32_t entry, uint8_t owner)
{
    zk_int_guard lock;  // a registration under an interrupt may move the table
    const owner_tables &t = owners();
    // The range checks come first, so any index a caller presents can be tested: with a length of
    // 4, entry 5 is simply not owned, and neither is -1 turned into an unsigned number.
    return slot < CAN_TP1_SLOTS && client < CAN_TP1_CLIENTS && entry < t.entries[slot][client] &&
           t.owner[slot][client][entry] == owner;
}

// Notes the owner after a registration, replacing an earlier note for the same entry. The lock
// covers growing and storing together, so can_tp1_entry_is cannot meet a table that is half moved.
bool can_tp1_entry_note(uint32_t slot, uint32_t client, uint32_t entry, uint8_t owner)
{
    if (slot >= CAN_TP1_SLOTS || client >= CAN_TP1_CLIENTS)
        return false;
    zk_int_guard lock;
    owner_tables &t = owners();
    uint32_t &size = t.entries[slot][client];
    if (entry >= size) {
        // The table grows just far enough to hold the entry. If that fails, the old table and its
        // length stay in force and the notes made before remain valid.
        auto *grown = static_cast<uint8_t *>(dlrealloc_fse(t.owner[slot][client], uint64_t(entry) + 1));
        if (grown == nullptr)
            return false;
        // The new bytes must read as "no owner". With a length of 3 and entry 7, bytes 3 to 7 are
        // cleared before byte 7 gets its owner.
        std::memset(grown + size, 0, entry + 1 - size);
        t.owner[slot][client] = grown;
        size = entry + 1;
    }
    t.owner[slot][client][entry] = owner;
    return true;
}

// With the lengths at 0, can_tp1_entry_is answers false for every entry of the slot until new ones
// are noted. can_tp1_tables_reset calls this so that no entry from before the reset is still
// accepted.
void can_tp1_entry_owners_forget(uint32_t slot)
{
    owner_tables &t = owners();
    for (uint32_t c = 0; c < CAN_TP1_CLIENTS; ++c) {
        t.owner[slot & 0xF][c] = nullptr;
        t.entries[slot & 0xF][c] = 0;
    }
}

// Registers a request for the fields in `mask` and returns the record that can_tp1_service_request
// and can_tp1_service_read work with. Nothing is executed yet. The mask is kept in the record
// because the answer carries no field marks: the read needs the same bits to find its words.
can_tp1_service_rec *can_tp1_service_register(can_tp1_channel_rec *ch, uint32_t mask)
{
    if (!can_tp1_channel_is_live(ch)) {
        can_tp1_error_handler(0, 152, "can_tp1_service_register");
        return nullptr;
    }
    auto *svc = static_cast<can_tp1_service_rec *>(alloc_locked(sizeof(can_tp1_service_rec)));
    if (svc == nullptr) {
        can_tp1_error_handler(ch->slot, 101, "can_tp1_service_register");
        return nullptr;
    }
    std::memset(svc, 0, sizeof *svc);
    svc->slot = ch->slot;
    svc->client = SVC;
    svc->mask = mask;
    svc->entry = ch->entry_template;
    int r;
    if (mask & BIT23) {
        // The other bits are dropped so that can_tp1_service_read can recognise this kind by
        // comparing the whole mask. Bits 8 to 11 travel in the command instead: mask 0x800300
        // sends 3.
        svc->mask = BIT23;
        const uint32_t words[2] = {ch->channel, (mask >> 8) & 0xFu};
        r = zkmcom_register(can_tp1_task_list[ch->slot], SVC, &svc->entry, CAN_TP1_CMD_SERVICE_23, 3, 0, 2, words);
    } else {
        // The mask is split into its low and high halves, so 0x4000000 goes out as 0 and 0x400.
        const uint32_t words[3] = {ch->channel, mask & 0xFFFFu, mask >> 16};
        r = zkmcom_register(can_tp1_task_list[ch->slot], SVC, &svc->entry, CAN_TP1_CMD_SERVICE, SERVICE_WORDS, 0, 3,
                            words);
    }
    if (!can_tp1_send_ok(r)) {
        can_tp1_error_handler(ch->slot, static_cast<uint32_t>(r), "can_tp1_service_register");
        return nullptr;
    }
    // The record is entered only after the slave's registration went through, so a service that
    // passes can_tp1_service_is_live has an entry to execute.
    if (!can_tp1_service_enter(svc)) {
        can_tp1_error_handler(ch->slot, 101, "can_tp1_service_register");
        return nullptr;
    }
    can_tp1_max_idx[ch->slot][SVC]++;
    registered_info(ch->slot, "Service");
    return svc;
}

// Only starts the request; the answer is fetched later with can_tp1_service_read. The ring's code
// is handed on without a retry, unlike in request_until.
int can_tp1_service_request(can_tp1_service_rec *svc)
{
    if (!can_tp1_service_is_live(svc))
        return 5;
    return zkmcom_execute(can_tp1_task_list[svc->slot], SVC, static_cast<uint32_t>(svc->entry));
}

// Decodes the answer by walking the mask in ascending bit order, each selected field taking its
// one or two words from position k. For mask 0x5, w[0] is the bus state and w[1] and w[2] form
// value[1]. The blocks below must keep this order, or every later field would be read from the
// wrong words.
int can_tp1_service_read(can_tp1_service_rec *svc)
{
    if (!can_tp1_service_is_live(svc))
        return 5;
    uint32_t w[SERVICE_WORDS] = {};
    const int r = zkmcom_data_read_varlen_into(can_tp1_task_list[svc->slot], SVC, static_cast<uint32_t>(svc->entry), w,
                                               SERVICE_WORDS);
    // With a positive code other than 6 the record keeps the values of the last good read.
    if (r > 0 && r != 6)
        return r;
    // A default taken from the first two words; the bus state and the field of bit 0x40000 replace
    // it when they were asked for, the latter winning if both were.
    svc->summary = w[0] | w[1] << 16;
    if (svc->mask == BIT23) {
        svc->bit23_answer = w[2];
        return r;
    }
    unsigned k = 0;
    // Joins two words, low half first, and moves on by two: 0x5678 followed by 0x1234 gives
    // 0x12345678.
    auto two = [&] {
        const uint32_t v = (w[k] & 0xFFFFu) | (w[k + 1] & 0xFFFFu) << 16;
        k += 2;
        return v;
    };
    if (svc->mask & 0x1u) {
        const uint32_t v = w[k++];
        // Bit 7 outranks bit 6: 0xC0 gives 2, 0x40 gives 1, and a value with neither bit gives 0.
        svc->bus_state = (v & 0x80u) ? 2 : (v & 0x40u) ? 1 : 0;
        svc->summary = svc->bus_state;
    }
    // The position in PAIR_BITS is also the index in value[], so a field has the same place
    // whatever else was asked for; fields not selected keep their old content.
    for (unsigned f = 0; f < 13; ++f)
        if (svc->mask & PAIR_BITS[f])
            svc->value[f] = two();
    if (svc->mask & 0x40000u) {
        svc->value_40000 = w[k++];
        svc->summary = svc->value_40000;
    }
    if (svc->mask & 0x80000u)
        svc->value_80000 = two();
    if (svc->mask & 0x2000000u) {
        svc->value_2000000[0] = static_cast<uint16_t>(w[k]);
        svc->value_2000000[1] = static_cast<uint16_t>(w[k + 1]);
        k += 2;
    }
    if (svc->mask & 0x4000000u)
        svc->trcv_state = two();
    if (svc->mask & 0x8000000u)
        svc->wakeup_state = two();
    return r;
}

// Gives the channel its transceiver record, at most once: a second call finds the record and
// leaves. The record is attached only at the end, so after a failure ch->trcv is still null and
// the call can be repeated.
void can_tp1_channel_trcv_status_register(can_tp1_channel_rec *ch)
{
    if (!can_tp1_channel_is_live(ch)) {
        can_tp1_error_handler(0, 152, "can_tp1_channel_trcv_status_register");
        return;
    }
    if (ch->trcv != nullptr)
        return;
    auto *t = static_cast<can_tp1_trcv_rec *>(alloc_locked(sizeof(can_tp1_trcv_rec)));
    if (t == nullptr) {
        can_tp1_error_handler(ch->slot, 101, "can_tp1_channel_trcv_status_register");
        return;
    }
    std::memset(t, 0, sizeof *t);
    t->slot = ch->slot;
    t->client = SVC;
    // -1 asks zkmcom_register for a new entry. For types below 2 nothing is registered and it
    // stays -1, which is why the request and read functions check the type before they use the
    // entry.
    t->entry = -1;
    t->channel = ch;
    t->type = can_tp1_get_transceiver_type(ch->module);
    if (t->type >= 2) {
        const uint32_t words[1] = {ch->channel};
        const int r =
            zkmcom_register(can_tp1_task_list[ch->slot], SVC, &t->entry, CAN_TP1_CMD_TRCV_STATUS, 4, 0, 1, words);
        if (!can_tp1_send_ok(r)) {
            board_free(t);
            can_tp1_error_handler(ch->slot, static_cast<uint32_t>(r), "can_tp1_channel_trcv_status_register");
            return;
        }
        can_tp1_max_idx[ch->slot][SVC]++;
        registered_info(ch->slot, "Trcv-Status-Read");
    }
    ch->trcv = t;
}

// Waits up to 0.1 s for the request to be accepted, not for the answer. Code 5 stands for a
// channel that is not live, has no record or has a transceiver type below 2.
int can_tp1_channel_trcv_status_request(can_tp1_channel_rec *ch)
{
    if (!can_tp1_channel_is_live(ch) || ch->trcv == nullptr || ch->trcv->type < 2)
        return 5;
    return request_until(ch->slot, ch->trcv->entry, 0.1);
}

int can_tp1_channel_trcv_status_read(can_tp1_channel_rec *ch)
{
    if (!can_tp1_channel_is_live(ch) || ch->trcv == nullptr || ch->trcv->type < 2)
        return 5;
    uint32_t w[4] = {};
    const int r =
        zkmcom_data_read_varlen_into(can_tp1_task_list[ch->slot], SVC, static_cast<uint32_t>(ch->trcv->entry), w, 4);
    // The four status words change together, and only for codes 0 and 6; otherwise the previous
    // status stays.
    if (r == 0 || r == 6)
        for (unsigned k = 0; k < 4; ++k)
            ch->trcv->status[k] = w[k];
    return r;
}

// Prepares partial networking for a channel with two services, one for the transceiver state and
// one for the wake-up state. The record is attached last, so until this has succeeded the
// channel_pn functions find none and answer 302.
void can_tp1_channel_pn_init(can_tp1_channel_rec *ch)
{
    if (!can_tp1_channel_is_live(ch)) {
        can_tp1_error_handler(0, 152, "can_tp1_channel_pn_init");
        return;
    }
    auto *pn = static_cast<can_tp1_pn_rec *>(alloc_locked(sizeof(can_tp1_pn_rec)));
    if (pn == nullptr) {
        can_tp1_error_handler(ch->slot, 101, "can_tp1_channel_pn_init");
        return;
    }
    std::memset(pn, 0, sizeof *pn);
    pn->slot = ch->slot;
    pn->channel = ch;
    pn->trcv_service = can_tp1_service_register(ch, 0x4000000u);
    pn->wakeup_service = can_tp1_service_register(ch, 0x8000000u);
    if (pn->trcv_service == nullptr || pn->wakeup_service == nullptr) {
        board_free(pn);
        can_tp1_error_handler(ch->slot, 152, "can_tp1_channel_pn_init");
        return;
    }
    ch->pn = pn;
}

// ---- transceiver register dump and modes ----

void can_tp1_channel_trcv_registerdump_register(can_tp1_channel_rec *ch, int32_t *entry)
{
    if (!can_tp1_channel_is_live(ch) || ch->trcv == nullptr) {
        can_tp1_error_handler(0, 152, "can_tp1_channel_trcv_registerdump_register");
        return;
    }
    // Types 0 and 1 are passed over without a report and without touching the caller's entry.
    if (ch->trcv->type <= 1)
        return;
    // Only a new entry (-1) or this channel's own dump is registered; any
    // other is refused as an entry never handed out.
    if (entry != nullptr && *entry != -1 && !is_dump_of(ch, static_cast<uint32_t>(*entry))) {
        can_tp1_error_handler(ch->slot, ZKMCOM_BAD_ENTRY, "can_tp1_channel_trcv_registerdump_register");
        return;
    }
    // Worked out before the registration, which writes the new index through the same pointer;
    // afterwards a new entry could not be told from an old one.
    const bool again = entry != nullptr && *entry != -1;
    const uint32_t words[1] = {ch->channel};
    const int r = zkmcom_register(can_tp1_task_list[ch->slot], SVC, entry, CAN_TP1_CMD_TRCV_DUMP, 40, 0, 1, words);
    if (!can_tp1_send_ok(r)) {
        can_tp1_error_handler(ch->slot, static_cast<uint32_t>(r), "can_tp1_channel_trcv_registerdump_register");
        return;
    }
    // Without this note, the request and read functions would refuse the entry as not being this
    // channel's dump.
    if (!can_tp1_entry_note(ch->slot, SVC, static_cast<uint32_t>(*entry), static_cast<uint8_t>(ch->channel + 1))) {
        can_tp1_error_handler(ch->slot, 101, "can_tp1_channel_trcv_registerdump_register");
        return;
    }
    // Registering the same entry again does not use up another index, so only a new one is
    // counted.
    if (!again)
        can_tp1_max_idx[ch->slot][SVC]++;
    registered_info(ch->slot, "Trcv-Status-Read");
}

// Tries for only 50 microseconds, against 0.1 s for the status request, so a caller must expect
// 106 when the ring is full and ask again.
int can_tp1_channel_trcv_registerdump_request(can_tp1_channel_rec *ch, uint32_t entry)
{
    if (!can_tp1_channel_is_live(ch) || ch->trcv == nullptr || ch->trcv->type < 2)
        return 5;
    if (!is_dump_of(ch, entry))
        return ZKMCOM_BAD_ENTRY;
    return request_until(ch->slot, static_cast<int32_t>(entry), 0.00005);
}

int can_tp1_channel_trcv_registerdump_read(can_tp1_channel_rec *ch, uint32_t entry, uint32_t *out)
{
    if (!can_tp1_channel_is_live(ch) || ch->trcv == nullptr || ch->trcv->type < 2)
        return 5;
    if (!is_dump_of(ch, entry))
        return ZKMCOM_BAD_ENTRY;
    return zkmcom_data_read_varlen_into(can_tp1_task_list[ch->slot], SVC, entry, out, 40);  // the caller's 40 words
}

namespace {

// Shared by both mode setters. The channel is checked before the mode, so a dead channel gives 152
// even with a bad mode. The command is sent directly on client 0 and needs no registered entry.
int channel_mode(can_tp1_channel_rec *ch, uint32_t mode, uint16_t code, bool allowed, int refused)
{
    if (!can_tp1_channel_is_live(ch))
        return 152;
    if (!allowed)
        return refused;
    const uint32_t words[2] = {ch->channel, mode};
    return zkmcom_send(can_tp1_task_list[ch->slot], 0, code, 2, words);
}

}  // namespace

int can_tp1_channel_transceiver_setMode(can_tp1_channel_rec *ch, uint32_t mode)
{
    // Mode 4 lies between the accepted values but is refused with 165, like any other value not
    // listed.
    return channel_mode(ch, mode, CAN_TP1_CMD_TRCV_MODE, mode == 1 || mode == 2 || mode == 3 || mode == 5, 165);
}

int can_tp1_channel_transceiver_setAutoWupMode(can_tp1_channel_rec *ch, uint32_t mode)
{
    return channel_mode(ch, mode, CAN_TP1_CMD_TRCV_AUTOWUP, mode <= 1, 167);
}

// ---- partial networking ----

namespace {

// The PN record of a channel, or the code: 152 without a channel, 302 (warned
// once per channel) without partial networking.
can_tp1_pn_rec *pn_of(can_tp1_channel_rec *ch, const char *function, int *code)
{
    // On failure the result is null and the reason lies in *code, so callers test the pointer and
    // return the code.
    if (!can_tp1_channel_is_live(ch)) {
        *code = 152;
        return nullptr;
    }
    if (ch->pn == nullptr) {
        // The flag is cleared before the message is printed, so further calls on this channel
        // return 302 silently.
        if (ch->pn_warning == 1) {
            ch->pn_warning = 0;
            msg_warning_printf(MSG_SM_CANTP1, 302,
                               "%s canCh (CAN_Tp%d_M%d): Partial networking is not available on this channel.",
                               function, can_tp1_module_type(ch->slot), can_tp1_module_number(ch->slot));
        }
        *code = 302;
        return nullptr;
    }
    *code = 0;
    return ch->pn;
}

// Declares `pn` and `code_` in the calling function and returns from it when there is no record.
// It therefore fits only functions that return an int code, once per scope, and __func__ names the
// caller in the warning.
#define ZK_PN_OR_RETURN(ch, pn)                    \
    int code_;                                     \
    can_tp1_pn_rec *pn = pn_of(ch, __func__, &code_); \
    if (pn == nullptr)                             \
        return code_;

double now_seconds() { return ts_time_read() + ts_sum_of_reseted_time_get(); }

// The state of one PN service, requested at most every 10 ms.
int pn_state(can_tp1_service_rec *svc, uint32_t &pending, double &last, uint32_t can_tp1_service_rec::*field,
             uint32_t *state)
{
    // A request goes out only if none is pending and more than 10 ms have passed since the last
    // one. If one is answered at once at 1.000 s, a call at 1.005 s just reads again and a call at
    // 1.011 s sends the next. While one is pending, calls only read.
    const double now = now_seconds();
    if (!pending && now - last > 0.01) {
        // A request the ring refused is none: nothing pending, asked again
        // by the next call.
        if (const int q = can_tp1_service_request(svc); q != ZKMCOM_OK)
            return q;
        pending = 1;
        last = now;
    }
    const int r = can_tp1_service_read(svc);
    // Only codes 0 and 6 write the caller's value and end the pending request. With any other code
    // *state is untouched and the next call reads again.
    if (r == 0 || r == 6) {
        *state = svc->*field;
        pending = 0;
    }
    return r;
}

}  // namespace

// Like the other pn_set functions, this only stores the value and marks it in `pending`;
// can_tp1_channel_pn_apply sends it to the slave. A rate not listed gives 163 and leaves the
// stored one in place.
int can_tp1_channel_pn_setBaudRate(can_tp1_channel_rec *ch, uint32_t rate)
{
    ZK_PN_OR_RETURN(ch, pn);
    switch (rate) {
    case 50000: case 100000: case 125000: case 250000: case 500000: case 1000000:
        pn->rate = rate;
        pn->pending |= 0x01;
        return 0;
    default:
        msg_error_printf(100, 100, "PN: Wrong baudrate! %d", static_cast<int>(rate));
        return 163;
    }
}

int can_tp1_channel_pn_setId(can_tp1_channel_rec *ch, uint32_t id, uint32_t extended)
{
    ZK_PN_OR_RETURN(ch, pn);
    // A standard identifier has 11 bits and an extended one 29, so 0x800 is refused with 143
    // unless `extended` is set.
    if (id > (extended ? 0x1FFFFFFFu : 0x7FFu))
        return 143;
    pn->id = id;
    pn->id_format = extended;
    pn->pending |= 0x02;
    return 0;
}

namespace {

// One PN field: stored and marked pending when valid, else `refused`.
int pn_set(can_tp1_channel_rec *ch, const char *function, uint32_t can_tp1_pn_rec::*field, uint32_t value,
           uint32_t bit, bool valid, int refused)
{
    int code;
    can_tp1_pn_rec *pn = pn_of(ch, function, &code);
    if (pn == nullptr)
        return code;
    if (!valid)
        return refused;
    pn->*field = value;
    pn->pending |= bit;
    return 0;
}

}  // namespace

int can_tp1_channel_pn_setIdMask(can_tp1_channel_rec *ch, uint32_t mask)
{
    return pn_set(ch, __func__, &can_tp1_pn_rec::id_mask, mask, 0x04, true, 0);
}

int can_tp1_channel_pn_setDataLen(can_tp1_channel_rec *ch, uint32_t length)
{
    return pn_set(ch, __func__, &can_tp1_pn_rec::data_len, length, 0x08, length <= 8, 164);
}

int can_tp1_channel_pn_setDataIgnore(can_tp1_channel_rec *ch, uint32_t flag)
{
    return pn_set(ch, __func__, &can_tp1_pn_rec::data_ignore, flag, 0x10, flag <= 1, 167);
}

int can_tp1_channel_pn_setDataMask(can_tp1_channel_rec *ch, const uint8_t *bytes)
{
    if (bytes == nullptr)
        return 166;
    ZK_PN_OR_RETURN(ch, pn);
    // The eight bytes are copied, so the caller's buffer is not needed after the call.
    for (unsigned k = 0; k < 8; ++k)
        pn->data_mask[k] = bytes[k];
    pn->pending |= 0x20;
    return 0;
}

// Sends the marked settings in one command whose length depends on them. The second word, the
// pending bits, says which fields follow, so the fields must be added in bit order. With only the
// rate 500000 (0x7A120) pending, the words are the channel, 1, 0xA120 and 7.
int can_tp1_channel_pn_apply(can_tp1_channel_rec *ch)
{
    ZK_PN_OR_RETURN(ch, pn);
    if (pn->pending == 0)
        return 0;
    // With all six bits set 15 words are used: 2 in front, then 2, 3, 2, 1, 1 and 4. A further
    // field must be checked against this size.
    uint32_t w[16];
    uint32_t n = 0;
    w[n++] = ch->channel;
    w[n++] = pn->pending;
    auto pair = [&](uint32_t v) {
        w[n++] = v & 0xFFFFu;
        w[n++] = v >> 16;
    };
    if (pn->pending & 0x01)
        pair(pn->rate);
    if (pn->pending & 0x02) {
        pair(pn->id);
        w[n++] = pn->id_format;
    }
    if (pn->pending & 0x04)
        pair(pn->id_mask);
    if (pn->pending & 0x08)
        w[n++] = pn->data_len;
    if (pn->pending & 0x10)
        w[n++] = pn->data_ignore;
    // Two mask bytes share a word, the lower index in the low byte: 0x11 and 0x22 become 0x2211.
    if (pn->pending & 0x20)
        for (unsigned j = 0; j < 4; ++j)
            w[n++] = (pn->data_mask[2 * j] & 0xFFu) | (pn->data_mask[2 * j + 1] & 0xFFu) << 8;
    const int r = zkmcom_var_send(can_tp1_task_list[ch->slot], 0, CAN_TP1_CMD_PN_APPLY, n, w);
    // Only code 0 clears the marks, so after any other code the next call sends the same settings
    // again.
    if (r == 0)
        pn->pending = 0;
    return r;
}

int can_tp1_channel_pn_start(can_tp1_channel_rec *ch)
{
    ZK_PN_OR_RETURN(ch, pn);
    // A second start sends nothing and returns 0. The flag changes only when the send returned 0,
    // so a failed start can be repeated; can_tp1_channel_pn_stop mirrors this.
    if (pn->started)
        return 0;
    const uint32_t w[1] = {ch->channel};
    const int r = zkmcom_send(can_tp1_task_list[ch->slot], 0, CAN_TP1_CMD_PN_START, 1, w);
    if (r == 0)
        pn->started = 1;
    return r;
}

int can_tp1_channel_pn_stop(can_tp1_channel_rec *ch)
{
    ZK_PN_OR_RETURN(ch, pn);
    if (!pn->started)
        return 0;
    const uint32_t w[1] = {ch->channel};
    const int r = zkmcom_send(can_tp1_task_list[ch->slot], 0, CAN_TP1_CMD_PN_STOP, 1, w);
    if (r == 0)
        pn->started = 0;
    return r;
}

// No place for the state is refused as a null data mask is (166), before the
// PN record is looked at or a request sent.
int can_tp1_channel_pn_getTrcvState(can_tp1_channel_rec *ch, uint32_t *state)
{
    if (state == nullptr)
        return 166;
    ZK_PN_OR_RETURN(ch, pn);
    // Each state has its own pending flag and request time, so asking for one does not delay the
    // other.
    return pn_state(pn->trcv_service, pn->trcv_request_pending, pn->trcv_request_time,
                    &can_tp1_service_rec::trcv_state, state);
}

int can_tp1_channel_pn_getWakeupState(can_tp1_channel_rec *ch, uint32_t *state)
{
    if (state == nullptr)
        return 166;
    ZK_PN_OR_RETURN(ch, pn);
    return pn_state(pn->wakeup_service, pn->wakeup_request_pending, pn->wakeup_request_time,
                    &can_tp1_service_rec::wakeup_state, state);
}

#undef ZK_PN_OR_RETURN
