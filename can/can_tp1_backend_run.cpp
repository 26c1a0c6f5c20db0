// CAN type-1 back end at run time: the channel's driver messages, start,
// stop, the update (received frames and transmit acknowledgements as
// message items, bus state and statistics polling) and transmit.
#include <cstring>

#include "can/can_tp1_backend.h"
#include "can/zkcanboard.h"
#include "can/zkcanbusstat.h"
#include "can/zkcanhw.h"
#include "can/zkcanitem.h"
#include "can/zkcanmsg.h"
#include "can/zkcanmsgsrv.h"
#include "can/zkcanprint.h"
#include "can/zkmcr.h"
#include "frame/intlock.h"
#include "frame/slot.h"
#include "io/can_tp1_start.h"
#include "io/zkio.h"
#include "kernel/ts.h"
#include "platform/cpu.h"

namespace {


// The start's and the transmit set-up's checks: null (1), type (128), no
// driver channel (129), printed at the caller's place.
int32_t checked(ZkSCanCh *ch, const char *func, zkcan_place *at, bool type_check = true)
{
    // Null has to be ruled out first, because the type test and the driver lookup both work on the
    // object. The update turns the type test off and does its own after the driver has run.
    if (ch == nullptr) {
        ZKCAN_ERROR_NULL_IN(at, ZKCAN_AT_NULL, g_ZkCanDefaultDescriptor, "Ch", func);
        return 1;
    }
    if (type_check && !zkcan_type_is(ch, "ZkSCanCh")) {
        ZKCAN_WARN_TYPE_IN(at, ZKCAN_AT_TYPE, "ZkSCanCh", func);
        return 128;
    }
    if (ZkCanChTp1_driver(ch) == nullptr) {
        ZKCAN_ERROR_NOT_INIT_IN(at, ZKCAN_AT_OWN, ch->descriptor, func);
        return 129;
    }
    return 0;
}

// Waits up to 1 s (device clock: a restart's write of the time base must not stretch it); a timeout is reported every
// time (warning and information 7) and otherwise ignored.
template <typename Done>
void wait_for(Done done, const char *func)
{
    if (board::poll_until(ZKCAN_TP1_WAIT, done, zkio_poll))
        return;
    msg_warning_printf(MSG_SM_CANAPI, 7, "%s: A hardware timeout was detected.", g_ZkCanDefaultDescriptor);
    msg_info_printf(MSG_SM_CANAPI, 7, "...from %s()", func);
}

// Maps a mask bit number to its place in the packed value array. Bit 13, for example, is value[13
// - 5] = value[8]; numbers outside the two ranges give 0.
uint32_t counter(const can_tp1_service_rec &s, unsigned k)
{
    // the 13 value fields are bits 1-7 and 12-17 of the mask
    return k >= 1 && k <= 7 ? s.value[k - 1] : k >= 12 && k <= 17 ? s.value[k - 5] : 0;
}

// The low 16 bits of each time word count: w[0] is the low and w[1] the high half of a 32-bit
// count, w[2] goes in separately. A message without a channel gets its module address from the
// slot, slot 3 giving 3 << 21 = 0x600000.
double time_of(const can_tp1_msg_rec *m, const uint32_t *w)
{
    const uint32_t module = m->channel ? m->channel->module : (m->slot << 21);
    return can_tp1_tcount2tstamp(module, (w[0] & 0xFFFFu) | (w[1] & 0xFFFFu) << 16, w[2] & 0xFFFFu);
}

void statistics_report(ZkSCanCh *ch, ZkCanChTp1State &s)
{
    const can_tp1_service_rec &now = *s.statService;
    // The difference is unsigned, so a counter that wraps between two readings still gives the
    // right step: from 0xFFFFFFFE to 5 is 7.
    auto diff = [&](unsigned k) { return counter(now, k) - counter(s.statSnapshot, k); };
    ZkSCanBusStatData d{};
    d.updatePeriod = s.statPeriod;
    d.timeStamp = ts_time_read();
    d.busLoad = 0.0;
    d.counts[0] = diff(13);
    d.counts[1] = diff(5);
    d.counts[3] = diff(4);
    d.counts[11] = diff(15);
    d.counts[12] = diff(14);
    d.counts[13] = diff(12);
    d.counts[14] = diff(13);
    d.counts[15] = diff(6);
    d.counts[16] = diff(7);
    d.status = 2;
    // The snapshot moves on before the callback runs, so the next report counts from this reading.
    s.statSnapshot = now;
    ZkBusSignal_call(&s.statCallback, &d);
    (void)ch;
}

}  // namespace

// Registers one receive message per identifier format, 0 for standard and 4 for extended. Returns
// 3 if a registration fails and 4 if a mask cannot be set.
int32_t ZkCanChTp1_initRx(can_tp1_channel_rec *h)
{
    can_tp1_msg_rec *std_rx = can_tp1_msg_rx_register(h, h->channel, 0, 0, 7, -1);
    can_tp1_msg_rec *ext_rx = can_tp1_msg_rx_register(h, h->channel, 0, 4, 7, -1);
    if (std_rx == nullptr || ext_rx == nullptr) {
        ZKCAN_ERROR_ALLOC(g_ZkCanDefaultDescriptor, "ZkCanChTp1_initRx");
        return 3;
    }
    std_rx->rx_callback = ZkCanMsgTp1_rxCb;
    ext_rx->rx_callback = ZkCanMsgTp1_rxCb;
    const uint32_t every = 0;  // mask 0: every identifier of the format
    if (can_tp1_msg_set(std_rx, 1, &every) != 0 || can_tp1_msg_set(ext_rx, 1, &every) != 0)
        return 4;
    return 0;
}

// Sets up one transmit queue per identifier format. The pair that start and transmit read gets the
// queues after both init calls have succeeded.
int32_t ZkCanChTp1_initTx(can_tp1_channel_rec *h)
{
    can_tp1_msg_rec *tx[2] = {can_tp1_msg_tx_register(h, h->channel, 0, 0, 0x26, -1, 0.0f, 0.0f, 0.0f),
                              can_tp1_msg_tx_register(h, h->channel, 0, 4, 0x26, -1, 0.0f, 0.0f, 0.0f)};
    if (tx[0] == nullptr || tx[1] == nullptr) {
        ZKCAN_ERROR_ALLOC(g_ZkCanDefaultDescriptor, "ZkCanChTp1_initTx");
        return 3;
    }
    for (can_tp1_msg_rec *m : tx) {
        m->rx_callback = ZkCanMsgTp1_rxCb;
        // The level word reads 0 once the slave has set the queue up.
        zk7310_dpm_write_fcn(h->module, CAN_TP1_DPM_TXQUEUE_LEVEL + 4 * h->channel + (m->format ? 2 : 0), 0, 0xFFFF);
        const int r = can_tp1_msg_txqueue_init(m, 1, 0.0f);
        // The level word was filled with 0xFFFF above, so a 0 left from an earlier set-up cannot
        // end this wait early.
        wait_for([&] { return can_tp1_msg_txqueue_level_read(m) == 0; }, "ZkCanChTp1_initTx");
        if (r != 0)
            return 4;
    }
    if (ZkCanTxQueuePair *t = g_ZkCanTxMsgs[h->slot & 0xF][h->channel & 1u]) {
        t->hwQueue1 = tx[0];
        t->hwQueue2 = tx[1];
    }
    return 0;
}

// Empties the hardware queues, the rings and the message server before the channel is started, so
// that nothing from an earlier run shows up in the new one. A timeout in the two waits is reported
// but does not fail the start.
int32_t ZkCanChTp1_start(void *user, void *)
{
    const char *func = "ZkCanChTp1_start";
    auto *ch = static_cast<ZkSCanCh *>(user);
    if (int32_t r = checked(ch, func, ZKCAN_HERE))
        return r;
    can_tp1_channel_rec *h = ZkCanChTp1_driver(ch);
    ZkCanChTp1State &s = ZkCanChTp1_state(ch);
    if (can_tp1_channel_txqueue_clear(h) != 0 || can_tp1_channel_all_wakeup(h) != 0)
        return 4;
    zkmcom_set set = can_tp1_task_list[h->slot & 0xF];
    wait_for([&] { return zkmcom_buffer_space(set[0]) >= 254; }, func);
    ZkCanTxQueuePair *t = g_ZkCanTxMsgs[h->slot & 0xF][h->channel & 1u];
    auto level = [&](void *m) { return m ? can_tp1_msg_txqueue_level_read(static_cast<can_tp1_msg_rec *>(m)) : 0; };
    wait_for([&] { return t == nullptr || (level(t->hwQueue1) == 0 && level(t->hwQueue2) == 0); }, func);
    can_tp1_all_data_clear(h->module);
    // The rings hold copies of the frames handed to the hardware queues. Those queues were cleared
    // above, so copies left here would wait for acknowledgements that do not come.
    if (t != nullptr) {
        zkmcr_clear(t->ring1);
        zkmcr_clear(t->ring2);
    }
    ZkCanMsgSrv_clear(&ch->msgServer);
    ZkCanCh_updateTxFifoLevel(ch, 0);
    if (!ch->isLegacy)
        can_tp1_channel_start(h, s.statService != nullptr ? 1 : 0);
    const double now = getCurrentHwTime();
    s.lastStatRequest = now;
    s.started = 1;
    // Shifts the odd channel by half a period so that the two channels do not ask together. With a
    // period of 0.5 s, index 1 is moved by 0.5 * 0.5 * 1 = 0.25 s and index 0 not at all.
    s.lastBusStateRequest = now + s.busStatePeriod * 0.5 * (ch->index & 1u);
    return 0;
}

// Puts the driver messages to sleep and leaves queues and rings alone; the next start clears those
// and wakes the messages.
int32_t ZkCanChTp1_stop(void *user, void *)
{
    auto *ch = static_cast<ZkSCanCh *>(user);
    if (int32_t r = checked(ch, "ZkCanChTp1_stop", ZKCAN_HERE))
        return r;
    return can_tp1_channel_all_sleep(ZkCanChTp1_driver(ch));
}

// Takes the driver's frames first, then the bus state, then the statistics. Neither service is
// waited for: an update takes an answer if there is one and sends the next request once the period
// is over.
int32_t ZkCanChTp1_update(void *user, void *)
{
    auto *ch = static_cast<ZkSCanCh *>(user);
    if (int32_t r = checked(ch, "ZkCanChTp1_update", ZKCAN_HERE, false))
        return r;
    can_tp1_channel_rec *h = ZkCanChTp1_driver(ch);
    ZkCanChTp1State &s = ZkCanChTp1_state(ch);
    can_tp1_msg_update_all(h->slot, can_tp1_queue_remapping[h->channel & 1u]);
    // Each step below may run a user's callback that destroys the channel:
    // its memory stays until the update ends, but nothing more is done for it.
    auto live = [ch] { return zkcan_type_is(ch, "ZkSCanCh"); };
    if (!live())
        return 0;
    if (s.busStateService != nullptr) {
        {
            zk_int_guard lock;
            if (s.busStatePending && can_tp1_service_read(s.busStateService) != 5) {
                s.busStatePending = 0;
                const uint32_t e = s.busStateService->bus_state;
                // A bus_state of 2 becomes code 5, which the recovery below tests for. Recovery is
                // asked for on each answer with code 5, even an unchanged one, while the report
                // goes out on a change alone.
                const uint32_t code = e == 0 ? 2 : e == 1 ? 3 : e == 2 ? 5 : 1;
                if (s.autoBusOffRecovery && code == 5)
                    can_tp1_channel_BOff_return(h);
                if (code != s.lastBusState) {
                    s.lastBusState = code;
                    ZkCanCh_updateBusState(ch, static_cast<int32_t>(code));
                }
            }
        }
        if (!live())
            return 0;
        zk_int_guard lock;
        const double now = getCurrentHwTime();
        // The time moves on only when the request is accepted, so a refused one is tried again at
        // the next update. After a request at 10.0 with period 0.5, the next goes out at the first
        // update later than 10.5.
        if (s.lastBusStateRequest + s.busStatePeriod < now && can_tp1_service_request(s.busStateService) == 0) {
            s.lastBusStateRequest = now;
            s.busStatePending = 1;
        }
    }
    if (s.statEnabled && s.statService != nullptr) {
        {
            zk_int_guard lock;
            if (can_tp1_service_read(s.statService) != 5)
                statistics_report(ch, s);
        }
        if (!live())
            return 0;
        zk_int_guard lock;
        const double now = getCurrentHwTime();
        if (s.lastStatRequest + s.statPeriod < now && can_tp1_service_request(s.statService) == 0)
            s.lastStatRequest = now;
    }
    return 0;
}

// Hands the frame to the hardware queue and then keeps a copy in the ring of the same format. One
// lock covers both steps, so the ring keeps the queue's order, which the acknowledgement search
// relies on. A refused frame returns 4 and leaves no copy.
int32_t ZkCanChTp1_transmit(void *user, void *arg)
{
    auto *ch = static_cast<ZkSCanCh *>(user);
    auto *item = static_cast<ZkSCanMsgItem *>(arg);
    zk_int_guard lock;
    ZkCanTxQueuePair *t = g_ZkCanTxMsgs[ch->board->slot & 0xF][ch->index & 1u];
    if (t == nullptr)
        return 4;
    uint32_t data[8];
    for (unsigned k = 0; k < 8; ++k)
        data[k] = item->data[k];
    const bool standard = item->format == 1;
    auto *m = static_cast<can_tp1_msg_rec *>(standard ? t->hwQueue1 : t->hwQueue2);
    const uint32_t length = item->length > 8 ? 8 : item->length;
    if (m == nullptr || can_tp1_msg_send_id_queued(m, item->id & ZKCAN_ID_MASK, length, data) != 0)
        return 4;
    zkmcr_write(standard ? t->ring1 : t->ring2, item);
    return 0;
}

// Each word carries two bytes, low byte first: 0x2211 gives 0x11, then 0x22. A table count of 0 is
// taken as four words, so the target needs room for 8 bytes even for a shorter length.
void ZkCan_unpackBlockCanTp1(const uint32_t *words, uint8_t *bytes, uint32_t length)
{
    uint32_t n = can_len_arr[length > 8 ? 8 : length];
    if (n == 0)
        n = 4;
    for (uint32_t j = 0; j < n; ++j) {
        bytes[2 * j] = static_cast<uint8_t>(words[j]);
        bytes[2 * j + 1] = static_cast<uint8_t>(words[j] >> 8);
    }
}

// Serves both directions. Words 0 and 1 hold the identifier; an acknowledgement has its time from
// word 2, a received frame its format in word 2, time from 3, length in 6 and data from 7.
void ZkCanMsgTp1_rxCb(can_tp1_msg_rec *m, const uint32_t *w)
{
    const unsigned slot = m->slot & 0xF, index = m->channel ? (m->channel->channel & 1u) : 0;
    ZkSCanCh *ch = g_ZkCanBoards[slot].channel[index];
    ZkSCanMsgUpdate record{};
    ZkSCanMsgItem &item = record.item;
    const uint32_t id = (w[0] & 0xFFFFu) | (w[1] & 0xFFFFu) << 16;
    if (m->type == CAN_TP1_TX) {
        ZkCanTxQueuePair *t = g_ZkCanTxMsgs[slot][index];
        if (t == nullptr)
            return;
        const bool standard = m->format == 0;
        const uint32_t ring = standard ? t->ring1 : t->ring2, client = standard ? t->client1 : t->client2;
        const int32_t expected = standard ? 1 : 2;
        // Items sent before the one acknowledged and never answered are dropped.
        bool found = false;
        // With A, B and C in the ring and an acknowledgement for B, A is read and dropped, B is
        // reported and C stays. If nothing matches, the ring is read empty and no report is made.
        while (zkmcr_nread(ring, client, ZKCAN_ITEM_SIZE_SHORT, &item) == 0)
            if ((item.id & ZKCAN_ID_MASK) == (id & ZKCAN_ID_MASK) && item.format == expected) {
                found = true;
                break;
            }
        if (!found)
            return;
        // This bit tells a sent frame from one that timed out: 0x40000123 means identifier 0x123
        // was sent.
        if (id & 0x40000000u) {
            item.status = 2;
        } else {
            item.status = 4;  // not sent in time
            if (!t->warned) {
                msg_warning_printf(MSG_SM_CANAPI, 67, "%s: Timeout detected for transmit frame (0x%08x, %s).",
                                   g_ZkCanDefaultDescriptor, id & ZKCAN_ID_MASK,
                                   standard ? "ZKCAN_MSG_FORMAT_STD" : "ZKCAN_MSG_FORMAT_EXT");
                t->warned = 1;
            }
        }
        item.time = time_of(m, w + 2);
        item.direction = 1;
        item.brs = 1;
        t->counter = zkcan_count_next(t->counter);  // comes round in a long run, never overflows
    } else {
        std::memset(&item, 0, sizeof item);
        item.id = id & ZKCAN_ID_MASK;
        item.format = (w[2] & 0xFFFFu) != 0 ? 2 : 1;
        item.time = time_of(m, w + 3);
        uint32_t length = w[6] & 0xFFFFu;
        if (length > 8) {
            ZKCAN_WARNING("ZkCanMsgTp1_rxCb", 68, "%s: Wrong DLC=0x%x detected for board=0x%02x channel=%d.",
                          g_ZkCanDefaultDescriptor, length, slot, index);
            length = 0;
        }
        item.length = length;
        ZkCan_unpackBlockCanTp1(w + 7, item.data, length);
        item.brs = 1;
        item.direction = 2;
        item.status = 2;
    }
    item.count = 0;
    item.state = 2;
    item.rtr = ZKCAN_MSG_RTR_DISABLED;  // a data frame
    // Extended identifiers carry this mark in the item, so 0x123 is reported as 0x20000123.
    if (item.format == 2)
        item.id |= 0x20000000u;
    record.kind = ZKCAN_UPDATE_FRAME;
    if (ch != nullptr)
        ZkCanMsg_updateRxMsg(ch, &record);
}
