// The receive dispatch: every frame and own-transmission report a back end
// delivers enters the message layer here, reaches the message server, the
// receive object of its identifier and format, and every started monitor
// whose filter passes it.
#include <cstring>
#include <initializer_list>

#include "can/zkcanboard.h"
#include "can/zkcanch.h"
#include "can/zkcanmsg.h"
#include "can/zkcanprint.h"
#include "can/zkmcr.h"
#include "frame/heap.h"
#include "frame/intlock.h"

namespace {

bool passes(const ZkSCanMsg *m, uint32_t id_word) { return (m->filterId & m->filterMask) == (id_word & m->filterMask); }

bool started(const ZkSCanMsg *m) { return m->item.state == ZKCAN_RUN_STARTED; }

}  // namespace

int32_t ZkCanMsg_updateRxMsg(ZkSCanCh *ch, ZkSCanMsgUpdate *record)
{
    if (!ch || !record || record->kind != ZKCAN_UPDATE_FRAME)
        return 0;
    ZkSCanMsgItem &item = record->item;
    const bool tx_report = item.direction == ZKCAN_MSG_DIR_TX || item.status == ZKCAN_MSG_STATUS_FLAGGED;
    ZkSCanMsgLists *lists = ch->messages;
    if (!lists) {
        // Torn down; the controller still reports the frames it held for the
        // objects that went, and each must end its frame here, or it would
        // be taken for the next objects' frame of the same identifier.
        if (tx_report) {
            zk_int_guard lock;
            ZkCanMsgSrv_endGoneItem(&ch->msgServer, &item);
            ZkCanMsgSrv_giveRoomBack(&ch->msgServer, &ch->txMovedSinceLevel);
        }
        return 0;
    }
    zkcan_dispatch dispatch;
    // A back end's length is trusted no further than the item can hold.
    if (item.length > ZKCAN_MAX_DATA)
        item.length = ZKCAN_MAX_DATA;
    const uint32_t id_word = item.id;
    const uint32_t id = id_word & ZKCAN_ID_MASK;
    // The frame as the next objects and users are to take it: what a user's
    // callback writes into the item it was handed (identifier, format,
    // owner, length...) steers the dispatch nowhere and reaches nobody else.
    ZkSCanMsgItem frame = item;
    // After a user's event callback: it may have destroyed the messages (or
    // the channel), and the dispatch of this frame ends there, nothing of the
    // old registry is read; the item is the frame again for the next ones.
    auto torn_down = [&] {
        item = frame;
        return !zkcan_type_is(ch, "ZkSCanCh") || ch->messages != lists;
    };

    // The objects the frame is for are those there when it arrived: one a
    // user's callback makes (and starts) while it is on its way was started
    // after it, and takes the next. Monitors only join the end of their
    // lists, and a receive object never goes alone.
    const int32_t monitor_count = lists->list[ZKCAN_LIST_RX_MONITOR].count;
    const int32_t data_monitor_count = lists->list[ZKCAN_LIST_DATA_MONITOR].count;
    const int32_t f = item.format;
    ZkSCanMsg *rx = nullptr;
    // Only the formats that name a receive list select one; anything else
    // (the simulated echo's 0, filter-only formats, garbage) finds nothing.
    if (f == ZKCAN_MSG_FORMAT_STD || f == ZKCAN_MSG_FORMAT_EXT || f == ZKCAN_MSG_FORMAT_FD_STD ||
        f == ZKCAN_MSG_FORMAT_FD_EXT) {
        const ZkSCanMsgList &list = lists->list[ZKCAN_LIST_RX_BASE + f];
        rx = ZkCanMsg_bsearch(id, list.items, list.count);
    }

    ZkSCanMsg *owner = nullptr;
    if (tx_report) {
        {
            zk_int_guard lock;
            owner = ZkCanMsgSrv_updateTxItem(&ch->msgServer, &item);  // calls the acknowledgement callbacks
            if (zkcan_type_is(ch, "ZkSCanCh"))
                ZkCanMsgSrv_giveRoomBack(&ch->msgServer, &ch->txMovedSinceLevel);
        }
        if (torn_down())
            return 0;
    }

    if (rx && started(rx)) {
        ZkSCanMsgItem &own = rx->item;
        own.count = zkcan_count_next(own.count);
        own.id = id;
        own.length = item.length;
        own.format = item.format;
        own.rtr = item.rtr;
        own.brs = item.brs;
        own.direction = item.direction;
        own.time = item.time;
        std::memcpy(own.data, item.data, item.length);
        if (own.status == ZKCAN_MSG_STATUS_NEW_DATA || own.status == ZKCAN_MSG_STATUS_DATA_LOST) {
            own.status = ZKCAN_MSG_STATUS_DATA_LOST;
            ZkCanCh_updateLostMessages(ch, 0, 1);
        } else {
            own.status = item.status == ZKCAN_MSG_STATUS_NEW_DATA ? ZKCAN_MSG_STATUS_NEW_DATA
                                                                  : ZKCAN_MSG_STATUS_FLAGGED;
        }
        if (rx->eventCallback) {
            {
                const zkcan_key_hold keys(rx);  // the callback is handed the object's own item
                rx->eventCallback(rx->eventUserData, &own);
            }
            if (torn_down())
                return 0;
            if (own.length > ZKCAN_MAX_DATA)
                own.length = ZKCAN_MAX_DATA;
        }
    }

    item.state = 2;
    item.count = 0;
    item.id = id;
    item.owner = owner;
    frame = item;
    const ZkSCanMsgList &monitors = lists->list[ZKCAN_LIST_RX_MONITOR];
    for (int32_t i = 0; i < monitor_count && i < monitors.count; ++i) {
        ZkSCanMsg *m = monitors.items[i];
        if (!started(m) || !passes(m, id_word))
            continue;
        if (m->hasMonitorRing)
            zkmcr_write(m->monitorRing, &item);
        if (m->eventCallback) {
            m->eventCallback(m->eventUserData, &item);
            if (torn_down())
                return 0;
        }
    }
    const ZkSCanMsgList &data_monitors = lists->list[ZKCAN_LIST_DATA_MONITOR];
    for (int32_t i = 0; i < data_monitor_count && i < data_monitors.count; ++i) {
        ZkSCanMsg *m = data_monitors.items[i];
        if (!started(m) || !passes(m, id_word))
            continue;
        if (m->monitorDepth != 0 && m->hasMonitorRing)
            zkmcr_write(m->monitorRing, record);
        if (m->eventCallback) {
            m->eventCallback(m->eventUserData, &item);
            if (torn_down())
                return 0;
        }
    }
    return 0;
}

int32_t ZkCanMsg_updateRxMsgSlot(void *ch, void *record)
{
    return ZkCanMsg_updateRxMsg(static_cast<ZkSCanCh *>(ch), static_cast<ZkSCanMsgUpdate *>(record));
}

int ZkCanMsg_overrunFunctionMonitorMcr(uint32_t ring, uint32_t client, const void *)
{
    for (ZkLinkedList *l = g_pZkCanBoardList.next; l != &g_pZkCanBoardList; l = l->next) {
        for (ZkSCanCh *ch : ZkCanBoard_of(l)->channel) {
            if (!ch || !ch->messages)
                continue;
            for (int32_t list : {ZKCAN_LIST_RX_MONITOR, ZKCAN_LIST_DATA_MONITOR}) {
                const ZkSCanMsgList &ms = ch->messages->list[list];
                for (int32_t i = 0; i < ms.count; ++i) {
                    ZkSCanMsg *m = ms.items[i];
                    if (m->hasMonitorRing && m->monitorRing == ring && m->monitorClient == client) {
                        m->item.status = ZKCAN_MSG_STATUS_DATA_LOST;
                        ZkCanCh_updateLostMessages(ch, 0, 1);
                        return 1;
                    }
                }
            }
        }
    }
    return 0;
}

namespace {

struct monitor_ring {
    uint32_t ring, client;
};

// A new ring of `depth` with its reader for a receive monitor, at the
// channel's item size; 3, holding nothing, when the heap cannot hold them.
int32_t make_monitor_ring(const ZkSCanMsg *msg, int32_t depth, monitor_ring *out)
{
    const uint32_t element = ZkCanCh_fdActive(msg->channel) ? ZKCAN_ITEM_SIZE : ZKCAN_ITEM_SIZE_SHORT;
    if (depth < 0 || zkmcr_buffer_try(element, uint32_t(depth) + 1, &out->ring) != 0)
        return 3;
    if (zkmcr_client_try(out->ring, ZKMCR_MODE_CALLBACK, ZkCanMsg_overrunFunctionMonitorMcr, &out->client) != 0) {
        zkmcr_destroy(out->ring);
        return 3;
    }
    return 0;
}

// The monitor takes its new ring; the old one goes with its frames.
void install_monitor_ring(ZkSCanMsg *msg, int32_t depth, const monitor_ring &r)
{
    if (msg->hasMonitorRing)
        zkmcr_destroy(msg->monitorRing);
    msg->monitorRing = r.ring;
    msg->monitorClient = r.client;
    msg->hasMonitorRing = 1;
    msg->monitorDepth = depth;
    if (started(msg))
        zkmcr_client_connect(r.ring, r.client);
    else
        zkmcr_client_disconnect(r.ring, r.client);
}

}  // namespace

int32_t ZkCanMsg_reallocMcrRxMonitor(ZkSCanMsg *msg, int32_t depth)
{
    // The new ring and its reader first: a monitor whose new ring cannot be
    // had keeps the one it has, with its frames and its depth.
    monitor_ring r;
    if (make_monitor_ring(msg, depth, &r) != 0)
        return 3;
    install_monitor_ring(msg, depth, r);
    return 0;
}

int32_t ZkCanCh_reallocMcrRxMonitor(ZkSCanCh *ch)
{
    if (!ch->messages || ch->messages->list[ZKCAN_LIST_RX_MONITOR].count == 0)
        return 0;
    const ZkSCanMsgList &ms = ch->messages->list[ZKCAN_LIST_RX_MONITOR];
    // Every new ring first: no monitor loses its frames to a rebuild that
    // fails for another (the channel's apply then fails as a whole).
    auto *rings = static_cast<monitor_ring *>(hblib_malloc(sizeof(monitor_ring) * size_t(ms.count)));
    if (!rings)
        return 3;
    int32_t made = 0;
    while (made < ms.count && make_monitor_ring(ms.items[made], ms.items[made]->monitorDepth, &rings[made]) == 0)
        ++made;
    const bool all = made == ms.count;
    for (int32_t i = 0; i < made; ++i) {
        if (all)
            install_monitor_ring(ms.items[i], ms.items[i]->monitorDepth, rings[i]);
        else
            zkmcr_destroy(rings[i].ring);
    }
    hblib_free(rings);
    return all ? 0 : 3;
}

int32_t ZkCanMsg_transmitSimulatedCb(void *user, void *arg)
{
    if (!zkcan_type_is(user, "ZkSCanMsg")) {
        ZKCAN_WARN_TYPE("ZkSCanMsg", "ZkCanMsg_transmitSimulatedCb");
        return 128;
    }
    auto *msg = static_cast<ZkSCanMsg *>(user);
    auto *tx = static_cast<ZkSCanMsgItem *>(arg);
    if (!tx) {  // the signal called with no item: nothing to echo
        ZKCAN_WARN_NULL(msg->channel->descriptor, "pItem", "ZkCanMsg_transmitSimulatedCb");
        return 1;
    }
    if (tx->length > ZKCAN_MAX_DATA)
        tx->length = ZKCAN_MAX_DATA;
    ZkSCanMsgUpdate echo{};
    echo.kind = ZKCAN_UPDATE_FRAME;
    echo.item.time = tx->time;
    echo.item.id = tx->id;
    echo.item.status = ZKCAN_MSG_STATUS_FLAGGED;
    echo.item.length = tx->length;
    std::memcpy(echo.item.data, tx->data, tx->length);
    ZkCanMsg_updateRxMsg(msg->channel, &echo);
    return 0;
}
