// Message settings: setters keep a pending value with its changed flag;
// apply moves every flagged value into force and rebuilds what depends on it.
// Also the check every frame passes before transmission.
#include <cstring>

#include "can/zkcanch.h"
#include "can/zkcanmsg.h"
#include "can/zkcanprint.h"
#include "can/zkmcr.h"
#include "frame/intlock.h"

namespace {

// These two formats get a 64 byte payload limit in the checks below and all others get 8, so a new
// FD format has to be added here too.
bool fd_format(int32_t format) { return format == ZKCAN_MSG_FORMAT_FD_STD || format == ZKCAN_MSG_FORMAT_FD_EXT; }

// Stores one pending value and raises its flag under the lock.
template <typename T>
void pend(ZkSCanMsg *msg, T &field, T value, int flag)
{
    // Value and flag change under one lock, so an apply never finds the flag raised over a
    // half-written or older value.
    zk_int_guard lock;
    field = value;
    msg->changed[flag] = 1;
}

// Takes a flagged value into force; true when it was flagged.
bool take(ZkSCanMsg *msg, int flag)
{
    if (!msg->changed[flag])
        return false;
    // The flag drops before the caller has copied the value, so the caller must hold the lock
    // across both. A setter running in between would otherwise have its new flag paired with the
    // wrong copy.
    msg->changed[flag] = 0;
    return true;
}

// Transmit queue with a pending size: the nodes, then the transmit monitor.
// A queue's shrink cannot fail but the ring's rebuild can, and a queue's
// growth can: the step that can fail goes first, and the one undone after
// it is one that cannot fail, so a failure leaves both as they were.
int32_t apply_queue(ZkSCanMsg *msg, const char *func)
{
    ZkSCanCh *ch = msg->channel;
    ZkCanMsgTxQueue *q = msg->txQueue;
    // Locked by hand and not with a guard, because each failure path releases the lock before it
    // prints. A new return added below must unlock as well.
    uint32_t lock = zk_int_lock();
    const int32_t had = q->capacity;
    // Growing from 10 to 20 adds ten nodes first, then rebuilds the ring for 21, and drops back to
    // 10 nodes if the ring fails. Shrinking from 10 to 4 only asks for idleness first, rebuilds
    // the ring for 5, and frees six nodes last.
    const bool shrink = msg->pendQueueSize < had;
    // A resize to the size it has takes nothing: it only asks if the queue is idle.
    int32_t r = ZkCanMsgTxQueue_resize(q, shrink ? had : msg->pendQueueSize);
    // The queue answers -2 while any of its nodes is waiting in software or still unacknowledged
    // in a hardware list, and -1 when the heap has no nodes left. Either way the flag stays
    // raised, so a later apply tries the same size again.
    if (r != 0) {
        zk_int_unlock(lock);
        if (r == -2) {
            ZKCAN_WARNING(func, 40, "%s: The selected operation %s is not supported for non-empty transmit queues.",
                          ch->descriptor, func);
            return 40;
        }
        ZKCAN_ERROR_ALLOC(ch->descriptor, func);
        return 3;
    }
    // The ring is rebuilt in place (its reader stays); one the heap cannot
    // hold leaves the queue at its old size and the size pending.
    if (!msg->hasTxMonitorRing || zkmcr_resize(msg->txMonitorRing, uint32_t(msg->pendQueueSize) + 1) != 0) {
        // Only a growth has touched the queue by now. Going back cannot be refused as busy, since
        // the lock has been held since the idle check and no frame could be written meanwhile.
        if (!shrink)
            ZkCanMsgTxQueue_resize(q, had);
        zk_int_unlock(lock);
        ZKCAN_ERROR_ALLOC(ch->descriptor, func);
        return 3;
    }
    if (shrink)
        ZkCanMsgTxQueue_resize(q, msg->pendQueueSize);
    // Cleared only once queue and ring both have the new size; clearing it earlier would lose the
    // request on a failure.
    msg->changed[ZKCAN_PEND_QUEUE_SIZE] = 0;
    msg->queueSize = msg->pendQueueSize;
    zk_int_unlock(lock);
    return 0;
}

int32_t apply_monitor(ZkSCanMsg *msg, const char *func)
{
    // Mask and identifier are copied whole, so they must come before the format and remote steps,
    // which edit single flag bits in them. A pending mask of 0x7FF with a standard format ends as
    // 0x7FF plus the extended flag; in the reverse order the copy would wipe that flag out.
    uint32_t lock = zk_int_lock();
    if (take(msg, ZKCAN_PEND_MASK))
        msg->filterMask = msg->pendMask;
    if (take(msg, ZKCAN_PEND_FILTER_ID))
        msg->filterId = msg->pendFilterId;
    if (take(msg, ZKCAN_PEND_FILTER_FORMAT)) {
        // Classic and FD variants are treated alike, as only the extended flag is set here. Any
        // other value takes the flag out of the mask and leaves the identifier as it is.
        switch (msg->pendFilterFormat) {
        case ZKCAN_MSG_FORMAT_STD:
        case ZKCAN_MSG_FORMAT_FD_STD:
            msg->filterId &= ~ZKCAN_ID_EXT_FLAG;
            msg->filterMask |= ZKCAN_ID_EXT_FLAG;
            break;
        case ZKCAN_MSG_FORMAT_EXT:
        case ZKCAN_MSG_FORMAT_FD_EXT:
            msg->filterId |= ZKCAN_ID_EXT_FLAG;
            msg->filterMask |= ZKCAN_ID_EXT_FLAG;
            break;
        default:
            msg->filterMask &= ~ZKCAN_ID_EXT_FLAG;
        }
    }
    if (take(msg, ZKCAN_PEND_RTR)) {
        switch (msg->pendRtr) {
        case ZKCAN_MSG_RTR_DISABLED:
            msg->filterId &= ~ZKCAN_ID_RTR_FLAG;
            msg->filterMask |= ZKCAN_ID_RTR_FLAG;
            break;
        case ZKCAN_MSG_RTR_ENABLED:
            msg->filterId |= ZKCAN_ID_RTR_FLAG;
            msg->filterMask |= ZKCAN_ID_RTR_FLAG;
            break;
        default:
            msg->filterMask &= ~ZKCAN_ID_RTR_FLAG;
        }
    }
    // Tested without take, so that the flag survives a failed allocation and the next apply tries
    // again. The filter changes made above stay in force even then.
    if (msg->changed[ZKCAN_PEND_QUEUE_SIZE]) {
        if (ZkCanMsg_reallocMcrRxMonitor(msg, msg->pendQueueSize) != 0) {
            zk_int_unlock(lock);
            ZKCAN_ERROR_ALLOC(msg->channel->descriptor, func);
            return 3;
        }
        msg->changed[ZKCAN_PEND_QUEUE_SIZE] = 0;
    }
    zk_int_unlock(lock);
    return 0;
}

}  // namespace

int32_t ZkCanMsg_setDlc(ZkSCanMsg *msg, uint32_t length)
{
    const char *func = "ZkCanMsg_setDlc";
    if (int32_t r = zkcan_msg_check(msg, func, ZKCAN_HERE))
        return r;
    // The limit follows the object's key format and not its item, which a pre-transmit callback
    // may be changing. The value is a byte count: 12 passes for an FD object and gives 35 for a
    // classic one. This range check comes before the type check, so a receive object given 65
    // hears 35.
    uint32_t max = fd_format(ZkCanMsg_keyFormat(msg)) ? 64 : 8;
    if (length > max) {
        ZKCAN_WARNING(func, 35, "%s: The selected data length code %d passed to %s exceeds the allowed range (%d to %d).",
                      msg->channel->descriptor, int(length), func, 0, int(max));
        return 35;
    }
    if (msg->type != ZKCAN_MSG_TYPE_TX)
        return zkcan_msg_not_for_type(msg, func, ZKCAN_HERE);
    pend(msg, msg->pendLength, length, ZKCAN_PEND_LENGTH);
    return 0;
}

int32_t ZkCanMsg_setData(ZkSCanMsg *msg, const uint8_t *data)
{
    const char *func = "ZkCanMsg_setData";
    if (int32_t r = zkcan_msg_check(msg, func, ZKCAN_HERE))
        return r;
    if (!data) {
        ZKCAN_WARN_NULL(msg->channel->descriptor, "pData", func);
        return 1;
    }
    if (msg->type != ZKCAN_MSG_TYPE_TX)
        return zkcan_msg_not_for_type(msg, func, ZKCAN_HERE);
    // An array cannot go through pend, so the same steps are done here under one lock.
    zk_int_guard lock;
    // The full maximum is copied whatever the message length, so the caller's buffer must be that
    // large even for a short frame.
    std::memcpy(msg->pendData, data, ZKCAN_MAX_DATA);
    msg->changed[ZKCAN_PEND_DATA] = 1;
    return 0;
}

int32_t ZkCanMsg_setRtr(ZkSCanMsg *msg, int32_t rtr)
{
    const char *func = "ZkCanMsg_setRtr";
    if (int32_t r = zkcan_msg_check(msg, func, ZKCAN_HERE))
        return r;
    if (msg->type != ZKCAN_MSG_TYPE_TX)
        return zkcan_msg_not_for_type(msg, func, ZKCAN_HERE);
    ZkSCanCh *ch = msg->channel;
    if (rtr != ZKCAN_MSG_RTR_DISABLED && rtr != ZKCAN_MSG_RTR_ENABLED) {
        ZKCAN_WARNING(func, 42, "%s: The selected remote bit state %d passed to %s is not supported.", ch->descriptor,
                      int(rtr), func);
        return 42;
    }
    // Only switching remote frames on needs the feature; switching them off is accepted on any
    // channel. The format is not looked at here: a remote FD frame is refused by
    // ZkCanMsg_CheckParameter when it is sent.
    if (rtr == ZKCAN_MSG_RTR_ENABLED && !ZkCanCh_hasFeature(ch, "RTR")) {
        ZKCAN_WARNING(func, 113, "%s: The selected feature %s (remote frames) is not supported.", ch->descriptor,
                      "ZKCAN_MSG_RTR_ENABLED");
        return 113;
    }
    pend(msg, msg->pendRtr, rtr, ZKCAN_PEND_RTR);
    return 0;
}

int32_t ZkCanMsg_setBrs(ZkSCanMsg *msg, int32_t brs)
{
    const char *func = "ZkCanMsg_setBrs";
    if (int32_t r = zkcan_msg_check(msg, func, ZKCAN_HERE))
        return r;
    if (msg->type != ZKCAN_MSG_TYPE_TX)
        return zkcan_msg_not_for_type(msg, func, ZKCAN_HERE);
    ZkSCanCh *ch = msg->channel;
    const int32_t format = ZkCanMsg_keyFormat(msg);  // not the frame a pre-transmit callback is changing
    if (!fd_format(format)) {
        ZKCAN_WARNING(func, 33, "%s: The selected message format %d passed to %s is not valid for CAN frames.",
                      ch->descriptor, int(format), func);
        return 33;
    }
    if (!ZkCanCh_hasFeature(ch, "CAN_FD"))
        return zkcan_msg_not_for_type(msg, func, ZKCAN_HERE);
    if (brs != ZKCAN_MSG_BRS_DISABLED && brs != ZKCAN_MSG_BRS_ENABLED) {
        ZKCAN_WARNING(func, 69, "%s: The selected BRS %d passed to %s is not supported.", ch->descriptor, int(brs),
                      func);
        return 69;
    }
    pend(msg, msg->pendBrs, brs, ZKCAN_PEND_BRS);
    return 0;
}

int32_t ZkCanMsg_setTxTime(ZkSCanMsg *msg, double time)
{
    const char *func = "ZkCanMsg_setTxTime";
    if (int32_t r = zkcan_msg_check(msg, func, ZKCAN_HERE))
        return r;
    if (msg->type != ZKCAN_MSG_TYPE_TX)
        return zkcan_msg_not_for_type(msg, func, ZKCAN_HERE);
    // Any time is accepted. Once applied, it is stamped on each frame ZkCanMsg_transmit sends, and
    // the hardware time-out of a frame starts counting only after its transmit time is reached.
    pend(msg, msg->pendTxTime, time, ZKCAN_PEND_TX_TIME);
    return 0;
}

int32_t ZkCanMsg_setQueueSize(ZkSCanMsg *msg, uint32_t size)
{
    const char *func = "ZkCanMsg_setQueueSize";
    if (int32_t r = zkcan_msg_check(msg, func, ZKCAN_HERE))
        return r;
    if (msg->type != ZKCAN_MSG_TYPE_TX_QUEUE && msg->type != ZKCAN_MSG_TYPE_RX_MONITOR)
        return zkcan_msg_not_for_type(msg, func, ZKCAN_HERE);
    int32_t current = msg->type == ZKCAN_MSG_TYPE_TX_QUEUE ? msg->queueSize : msg->monitorDepth;
    if (size == uint32_t(current))
        return 0;
    // The size is unsigned, so a negative argument arrives as a huge number and is refused too.
    // The upper bound also keeps the signed cast below and the ring's size plus one, at most
    // 65536, within range.
    if (size == 0 || size > 65535) {
        ZKCAN_INFO(func, 36, "%s: The selected buffer size %d exceeds the allowed range (%d to %d).",
                   msg->channel->descriptor, int(size), 1, 65535);
        return 36;
    }
    // Nothing is resized yet, so this succeeds even while the queue holds frames; the idle check
    // comes with the apply.
    pend(msg, msg->pendQueueSize, int32_t(size), ZKCAN_PEND_QUEUE_SIZE);
    return 0;
}

int32_t ZkCanMsg_getTxQueueCount(ZkSCanMsg *msg, uint32_t *count)
{
    const char *func = "ZkCanMsg_getTxQueueCount";
    if (int32_t r = zkcan_msg_check(msg, func, ZKCAN_HERE))
        return r;
    if (!count) {
        ZKCAN_WARN_NULL(msg->channel->descriptor, "pQueueCount", func);
        return 1;
    }
    if (msg->type != ZKCAN_MSG_TYPE_TX_QUEUE)
        return zkcan_msg_not_for_type(msg, func, ZKCAN_HERE);
    // The count covers a frame from its writing until it is acknowledged, timed out or cleared.
    // With three written and two already taken by the hardware but unacknowledged, it is still 3.
    zk_int_guard lock;
    *count = uint32_t(ZkCanMsgTxQueue_getCount(msg->txQueue));
    return 0;
}

// Neither argument is looked at, so the caller's level variable keeps its old content.
int32_t ZkCanMsg_getRxMonitorLevel(ZkSCanMsg *, uint32_t *) { return 112; }

int32_t ZkCanMsg_setTxRetryCount(ZkSCanMsg *msg, uint32_t)
{
    const char *func = "ZkCanMsg_setTxRetryCount";
    if (int32_t r = zkcan_msg_check(msg, func, ZKCAN_HERE))
        return r;
    // Once per application run, whatever the object.
    static bool told;
    // Later calls return the same 112 silently, for other objects as well.
    if (!told) {
        told = true;
        ZKCAN_INFO(func, 112, "%s: The selected feature %s is not supported.", msg->channel->descriptor, func);
    }
    return 112;
}

int32_t ZkCanMsg_apply(ZkSCanMsg *msg)
{
    const char *func = "ZkCanMsg_apply";
    if (int32_t r = zkcan_msg_check(msg, func, ZKCAN_HERE))
        return r;
    switch (msg->type) {
    case ZKCAN_MSG_TYPE_TX: {
        // One guard spans all the fields. The transmit functions check and queue under the same
        // lock, so a frame cannot be queued with the new length and the old data.
        zk_int_guard lock;
        if (take(msg, ZKCAN_PEND_LENGTH))
            msg->item.length = msg->pendLength;
        if (take(msg, ZKCAN_PEND_DATA))
            std::memcpy(msg->item.data, msg->pendData, ZKCAN_MAX_DATA);
        if (take(msg, ZKCAN_PEND_RTR))
            msg->item.rtr = msg->pendRtr;
        if (take(msg, ZKCAN_PEND_BRS))
            msg->item.brs = msg->pendBrs;
        // Goes to the object and not to its item: the item's time is written only when a frame has
        // passed its check.
        if (take(msg, ZKCAN_PEND_TX_TIME))
            msg->txTime = msg->pendTxTime;
        return 0;
    }
    case ZKCAN_MSG_TYPE_TX_QUEUE:
        // With no size pending the queue is not touched, so applying to a busy queue succeeds.
        return msg->changed[ZKCAN_PEND_QUEUE_SIZE] ? apply_queue(msg, func) : 0;
    case ZKCAN_MSG_TYPE_RX:
        return 0;
    case ZKCAN_MSG_TYPE_RX_MONITOR:
    case ZKCAN_MSG_TYPE_DATA_MONITOR:
        return apply_monitor(msg, func);
    default:
        return zkcan_msg_not_for_type(msg, func, ZKCAN_HERE);
    }
}

int32_t ZkCanMsg_CheckParameter(ZkSCanMsg *msg, const ZkSCanMsgItem *item, const char *caller)
{
    // The object is not checked again, as both transmit functions have done so. The item may be
    // the object's own or a caller's copy, so its values are read from the item alone.
    ZkSCanCh *ch = msg->channel;
    const char *func = "ZkCanMsg_CheckParameter";
    // The format comes first because the identifier check and the length limit both depend on it.
    if (ZkCanCh_checkFormat(ch, item->format) != 0) {
        ZKCAN_WARNING(func, 33, "%s: The selected message format %d passed to %s is not valid for CAN frames.",
                      ch->descriptor, int(item->format), caller);
        return 33;
    }
    if (int32_t r = ZkCanCh_checkId(ch, item->id, item->format, caller))
        return r;
    if (item->rtr != ZKCAN_MSG_RTR_DISABLED && item->rtr != ZKCAN_MSG_RTR_ENABLED) {
        ZKCAN_WARNING(func, 42, "%s: The selected remote bit state %d passed to %s is not supported.", ch->descriptor,
                      int(item->rtr), caller);
        return 42;
    }
    uint32_t max = 8;
    if (fd_format(item->format)) {
        if (ch->fdMode == 1) {
            ZKCAN_WARNING(func, 44, "%s: Enable CAN-FD mode to send CAN-FD messages.", ch->descriptor);
            return 44;
        }
        // CAN FD has no remote frames, so a state that is valid for a classic frame is refused
        // here.
        if (item->rtr != ZKCAN_MSG_RTR_DISABLED) {
            ZKCAN_WARNING(func, 42, "%s: The selected remote bit state %d passed to %s is not supported.",
                          ch->descriptor, 2, caller);
            return 42;
        }
        max = 64;
    }
    // Repeated although ZkCanMsg_setDlc has its own limit, since a caller's item never went
    // through that setter and a pre-transmit callback may have changed format or length since.
    if (item->length > max) {
        ZKCAN_WARNING(func, 35, "%s: The selected data length code %d passed to %s exceeds the allowed range (%d to %d).",
                      ch->descriptor, int(item->length), caller, 0, int(max));
        return 35;
    }
    return 0;
}
