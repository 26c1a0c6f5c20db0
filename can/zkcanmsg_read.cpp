// Reading message objects (latest frame, monitor items, data-monitor records,
// transmit outcomes) and their event callbacks.
#include <cstddef>
#include <cstring>

#include "can/zkcanch.h"
#include "can/zkcanmsg.h"
#include "can/zkcanprint.h"
#include "can/zkmcr.h"
#include "frame/intlock.h"

namespace {

// Hands received frames, monitor records and transmit outcomes to the user, and registers the
// callbacks that announce them. A receive object keeps just its latest frame in its own item,
// while monitors and transmit objects are read from rings that the dispatch and
// ZkCanMsg_writeTxMonitor fill. Reads don't wait: with nothing there they still return 0 and say
// so in the item's status or the record's kind. The object's own item also holds the running count
// and the mark for lost data, which is why reads change it under the interrupt lock.
uint32_t item_size(const ZkSCanCh *ch) { return ZkCanCh_fdActive(ch) ? ZKCAN_ITEM_SIZE : ZKCAN_ITEM_SIZE_SHORT; }

// A null callback is refused with 1, so this can't be used to unhook one. Function and user data
// are replaced under one lock, so they stay a pair.
int32_t connect(ZkSCanMsg *msg, ZkCanMsgEventCb cb, void *user_data, const char *func, zkcan_place *at)
{
    if (int32_t r = zkcan_msg_check(msg, func, at))
        return r;
    if (!cb) {
        ZKCAN_WARN_NULL_IN(at, ZKCAN_AT_OWN, msg->channel->descriptor, "pCb", func);
        return 1;
    }
    // The range test relies on the message type values running without gaps from ZKCAN_MSG_TYPE_TX
    // to ZKCAN_MSG_TYPE_DATA_MONITOR.
    if (msg->type < ZKCAN_MSG_TYPE_TX || msg->type > ZKCAN_MSG_TYPE_DATA_MONITOR)
        return zkcan_msg_not_for_type(msg, func, at);
    zk_int_guard lock;
    msg->eventCallback = cb;
    msg->eventUserData = user_data;
    return 0;
}

int32_t filter_setter(ZkSCanMsg *msg, const char *func, zkcan_place *at)
{
    if (int32_t r = zkcan_msg_check(msg, func, at))
        return r;
    if (msg->type < ZKCAN_MSG_TYPE_TX || msg->type > ZKCAN_MSG_TYPE_DATA_MONITOR)
        return zkcan_msg_not_for_type(msg, func, at);
    zk_int_guard lock;  // accepted without effect: there is no event filter
    return 0;
}

}  // namespace

int32_t ZkCanMsg_readRxItem(ZkSCanMsg *msg, ZkSCanMsgItem *item)
{
    const char *func = "ZkCanMsg_readRxItem";
    if (int32_t r = zkcan_msg_check(msg, func, ZKCAN_HERE))
        return r;
    if (!item) {
        ZKCAN_WARN_NULL(msg->channel->descriptor, "pItem", func);
        return 1;
    }
    // Must equal the element size make_monitor_ring gave the ring. Without active FD the short
    // size applies, and the caller's item is left unwritten beyond it.
    const uint32_t size = item_size(msg->channel);
    zk_int_guard lock;
    if (msg->type == ZKCAN_MSG_TYPE_RX) {
        std::memcpy(item, &msg->item, size);
        // Marks the frame as read. The dispatch takes a status still at new data as an unread
        // frame being overwritten and counts a loss. A second read returns the same frame with the
        // no-data status.
        msg->item.status = ZKCAN_MSG_STATUS_NO_DATA;
        return 0;
    }
    if (msg->type != ZKCAN_MSG_TYPE_RX_MONITOR)
        return zkcan_msg_not_for_type(msg, func, ZKCAN_HERE);
    if (msg->hasMonitorRing && zkmcr_nread(msg->monitorRing, msg->monitorClient, size, item) == 0) {
        // The ring's overrun callback leaves this mark on the object. The next frame read carries
        // it to the user and clears it, so one gap is reported once.
        if (msg->item.status == ZKCAN_MSG_STATUS_DATA_LOST) {
            item->status = ZKCAN_MSG_STATUS_DATA_LOST;
            msg->item.status = ZKCAN_MSG_STATUS_NO_DATA;
        }
        // The dispatch stores frames with count 0; the number the user sees is made here, as
        // frames are read.
        item->count = msg->item.count = zkcan_count_next(msg->item.count);
    } else {
        item->count = msg->item.count;
        item->status = ZKCAN_MSG_STATUS_NO_DATA;
    }
    return 0;
}

int32_t ZkCanMsg_readTxItem(ZkSCanMsg *msg, ZkSCanMsgItem *item)
{
    const char *func = "ZkCanMsg_readTxItem";
    if (int32_t r = zkcan_msg_check(msg, func, ZKCAN_HERE))
        return r;
    if (!item) {
        ZKCAN_WARN_NULL(msg->channel->descriptor, "pItem", func);
        return 1;
    }
    if (msg->type != ZKCAN_MSG_TYPE_TX && msg->type != ZKCAN_MSG_TYPE_TX_QUEUE)
        return zkcan_msg_not_for_type(msg, func, ZKCAN_HERE);
    zk_int_guard lock;
    ZkCanMsgTxAck ack;
    // Asked before the read below, so it describes the ring as this call found it.
    bool overrun = msg->hasTxMonitorRing &&
                   zkmcr_client_last_write_state(msg->txMonitorRing, msg->txMonitorClient) == ZKMCR_MODE_PUSH;
    item->status = overrun ? ZKCAN_MSG_STATUS_DATA_LOST : ZKCAN_MSG_STATUS_NO_DATA;
    if (msg->hasTxMonitorRing && zkmcr_nread(msg->txMonitorRing, msg->txMonitorClient, sizeof ack, &ack) == 0) {
        // A loss outranks the outcome's own status: the caller still gets this outcome's time,
        // identifier and format, but not how it ended.
        if (item->status != ZKCAN_MSG_STATUS_DATA_LOST)
            item->status = ack.status;
        item->count = msg->item.count = zkcan_count_next(msg->item.count);
        item->time = ack.time;
        item->id = ack.id;
        item->format = ack.format;
    } else {
        item->count = msg->item.count;
        // With nothing to read, this replaces even a loss status set above. Identifier and format
        // keep whatever the caller had in them.
        item->status = ZKCAN_MSG_STATUS_NO_DATA;
        item->time = 0.0;
    }
    return 0;
}

int32_t ZkCanMsg_readDataMonitorItem(ZkSCanMsg *msg, uint32_t length, ZkSCanMsgUpdate *record)
{
    const char *func = "ZkCanMsg_readDataMonitorItem";
    if (int32_t r = zkcan_msg_check(msg, func, ZKCAN_HERE))
        return r;
    if (msg->type != ZKCAN_MSG_TYPE_DATA_MONITOR) {
        ZKCAN_ERROR(func, 32, "%s: The selected operation %s is not supported for the given message type %d.",
                    msg->channel->descriptor, func, int(msg->type));
        return 32;
    }
    // The code below writes or reads the record's kind, so a shorter length leaves before the
    // record is touched, and before the null test.
    if (length < 4)
        return 0;
    if (!record) {
        ZKCAN_WARN_NULL(msg->channel->descriptor, "pRecord", func);
        return 1;
    }
    // The count and status are written after the read: only where the
    // caller's length covers them.
    constexpr uint32_t status_end = offsetof(ZkSCanMsgUpdate, item) + offsetof(ZkSCanMsgItem, status) + 4;
    // The 4 is the width of the field. If the two offsets summed to 20, the end would be 24: a
    // length of 23 skips the write and 24 allows it.
    constexpr uint32_t count_end = offsetof(ZkSCanMsgUpdate, item) + offsetof(ZkSCanMsgItem, count) + 4;
    zk_int_guard lock;
    if (!msg->hasMonitorRing || zkmcr_nread(msg->monitorRing, msg->monitorClient, length, record) != 0) {
        // Kind 1 is how the caller learns that no record was there, since the return value is 0
        // either way.
        record->kind = 1;
        return 0;
    }
    // Other kinds pass through as read: they neither advance the count nor use up the loss mark,
    // which waits for the next frame.
    if (record->kind != ZKCAN_UPDATE_FRAME)
        return 0;
    if (msg->item.status == ZKCAN_MSG_STATUS_DATA_LOST) {
        msg->item.status = ZKCAN_MSG_STATUS_NO_DATA;
        if (length >= status_end)
            record->item.status = ZKCAN_MSG_STATUS_DATA_LOST;
    }
    msg->item.count = zkcan_count_next(msg->item.count);
    if (length >= count_end)
        record->item.count = msg->item.count;
    return 0;
}

// Takes one transmit outcome: updates the channel's counters, tells the user's callback, then
// queues the outcome for ZkCanMsg_readTxItem.
int32_t ZkCanMsg_writeTxMonitor(void *user, void *arg)
{
    auto *msg = static_cast<ZkSCanMsg *>(user);
    auto *item = static_cast<ZkSCanMsgItem *>(arg);
    if (!msg || !item) {
        ZKCAN_WARNING("ZkCanMsg_writeTxMonitor", 96, "%s: An internal error occurred in %s.", g_ZkCanDefaultDescriptor,
                      "ZkCanMsg_writeTxMonitor");
        return 96;
    }
    ZkSCanCh *ch = msg->channel;
    if (item->status == ZKCAN_MSG_STATUS_DATA_LOST || item->status == ZKCAN_MSG_STATUS_FLAGGED)
        ZkCanCh_updateLostMessages(ch, 1, 0);
    if (ch->txMovedSinceLevel > 0)
        --ch->txMovedSinceLevel;
    // Copied before the callback runs, so nothing the callback writes into the item reaches the
    // ring. The mask strips the flag bits from the identifier.
    ZkCanMsgTxAck ack{item->time, item->status, item->format, item->id & ZKCAN_ID_MASK};
    if (msg->eventCallback) {
        int32_t count = item->count;
        // The callback is shown the number the next read would give; the object's own counter is
        // not advanced here.
        item->count = zkcan_count_next(msg->item.count);
        msg->eventCallback(msg->eventUserData, item);
        // The item belongs to the caller, so its count is put back even when the callback has
        // destroyed the object.
        item->count = count;
        if (!zkcan_type_is(msg, "ZkSCanMsg"))
            return 0;  // the callback destroyed it
    }
    // A ring that could not be made again after an apply is not there: the
    // outcome is still counted and reported, but never written into freed storage.
    if (msg->hasTxMonitorRing)
        zkmcr_write(msg->txMonitorRing, &ack);
    return 0;
}

int32_t ZkCanMsg_connectEvent(ZkSCanMsg *msg, ZkCanMsgEventCb cb, void *user_data)
{
    return connect(msg, cb, user_data, "ZkCanMsg_connectEvent", ZKCAN_HERE);
}

// Shares its slot with ZkCanMsg_connectEvent, so whichever is called last replaces the other's
// callback.
int32_t ZkCanMsg_connectEventFilter(ZkSCanMsg *msg, ZkCanMsgEventCb cb, void *user_data)
{
    return connect(msg, cb, user_data, "ZkCanMsg_connectEventFilter", ZKCAN_HERE);
}

// This setter and those below drop their value unnamed; a caller learns only whether the object
// and its type are valid.
int32_t ZkCanMsg_setEventFilterId(ZkSCanMsg *msg, uint32_t) { return filter_setter(msg, __func__, ZKCAN_HERE); }
int32_t ZkCanMsg_setEventFilterIdMask(ZkSCanMsg *msg, uint32_t) { return filter_setter(msg, __func__, ZKCAN_HERE); }
int32_t ZkCanMsg_setEventFilterFormat(ZkSCanMsg *msg, int32_t) { return filter_setter(msg, __func__, ZKCAN_HERE); }
int32_t ZkCanMsg_setEventFilterRtr(ZkSCanMsg *msg, int32_t) { return filter_setter(msg, __func__, ZKCAN_HERE); }
int32_t ZkCanMsg_setEventFilterBrs(ZkSCanMsg *msg, int32_t) { return filter_setter(msg, __func__, ZKCAN_HERE); }
int32_t ZkCanMsg_setEventFilterDir(ZkSCanMsg *msg, int32_t) { return filter_setter(msg, __func__, ZKCAN_HERE); }
int32_t ZkCanMsg_setEventFilterErr(ZkSCanMsg *msg, int32_t) { return filter_setter(msg, __func__, ZKCAN_HERE); }
