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
#include "kernel/ts.h"
#include "platform/cpu.h"

namespace {

constexpr uint32_t SVC = CAN_TP1_SERVICE_CLIENT;
constexpr uint32_t SERVICE_WORDS = 36;
constexpr uint32_t BIT23 = 0x800000u;

// The 13 two-word fields, in bit order.
constexpr uint32_t PAIR_BITS[13] = {0x2,    0x4,    0x8,    0x10,    0x20,    0x40,   0x80,
                                    0x1000, 0x2000, 0x4000, 0x8000, 0x10000, 0x20000};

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
    ts_timestamp start, now;
    ts_timestamp_read_fast(&start);
    while (zkmcom_execute(can_tp1_task_list[slot], SVC, static_cast<uint32_t>(entry)) != 0) {
        ts_timestamp_read_fast(&now);
        if (ts_timestamp_interval(&start, &now) > limit)
            return 106;
        board::cpu_poll();
    }
    return 0;
}

}  // namespace

can_tp1_service_rec *can_tp1_service_register(can_tp1_channel_rec *ch, uint32_t mask)
{
    if (ch == nullptr) {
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
        svc->mask = BIT23;
        const uint32_t words[2] = {ch->channel, (mask >> 8) & 0xFu};
        r = zkmcom_register(can_tp1_task_list[ch->slot], SVC, &svc->entry, CAN_TP1_CMD_SERVICE_23, 3, 0, 2, words);
    } else {
        const uint32_t words[3] = {ch->channel, mask & 0xFFFFu, mask >> 16};
        r = zkmcom_register(can_tp1_task_list[ch->slot], SVC, &svc->entry, CAN_TP1_CMD_SERVICE, SERVICE_WORDS, 0, 3,
                            words);
    }
    if (!can_tp1_send_ok(r)) {
        can_tp1_error_handler(ch->slot, static_cast<uint32_t>(r), "can_tp1_service_register");
        return nullptr;
    }
    can_tp1_max_idx[ch->slot][SVC]++;
    registered_info(ch->slot, "Service");
    return svc;
}

int can_tp1_service_request(can_tp1_service_rec *svc)
{
    if (svc == nullptr)
        return 5;
    return zkmcom_execute(can_tp1_task_list[svc->slot], SVC, static_cast<uint32_t>(svc->entry));
}

int can_tp1_service_read(can_tp1_service_rec *svc)
{
    if (svc == nullptr)
        return 5;
    uint32_t w[SERVICE_WORDS] = {};
    const int r = zkmcom_data_read_varlen(can_tp1_task_list[svc->slot], SVC, static_cast<uint32_t>(svc->entry), w);
    if (r > 0 && r != 6)
        return r;
    svc->summary = w[0] | w[1] << 16;
    if (svc->mask == BIT23) {
        svc->bit23_answer = w[2];
        return r;
    }
    unsigned k = 0;
    auto two = [&] {
        const uint32_t v = (w[k] & 0xFFFFu) | (w[k + 1] & 0xFFFFu) << 16;
        k += 2;
        return v;
    };
    if (svc->mask & 0x1u) {
        const uint32_t v = w[k++];
        svc->bus_state = (v & 0x80u) ? 2 : (v & 0x40u) ? 1 : 0;
        svc->summary = svc->bus_state;
    }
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

void can_tp1_channel_trcv_status_register(can_tp1_channel_rec *ch)
{
    if (ch == nullptr) {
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

int can_tp1_channel_trcv_status_request(can_tp1_channel_rec *ch)
{
    if (ch == nullptr || ch->trcv == nullptr || ch->trcv->type < 2)
        return 5;
    return request_until(ch->slot, ch->trcv->entry, 0.1);
}

int can_tp1_channel_trcv_status_read(can_tp1_channel_rec *ch)
{
    if (ch == nullptr || ch->trcv == nullptr || ch->trcv->type < 2)
        return 5;
    uint32_t w[4] = {};
    const int r = zkmcom_data_read_varlen(can_tp1_task_list[ch->slot], SVC, static_cast<uint32_t>(ch->trcv->entry), w);
    if (r == 0 || r == 6)
        for (unsigned k = 0; k < 4; ++k)
            ch->trcv->status[k] = w[k];
    return r;
}

void can_tp1_channel_pn_init(can_tp1_channel_rec *ch)
{
    if (ch == nullptr) {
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

