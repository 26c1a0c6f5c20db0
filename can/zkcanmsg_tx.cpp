// Transmission: a transmit object sends its own item, a transmit object or
// queue a caller's item; both are checked, queued in the object's software
// queue and handed to the back end at once when the hardware FIFO has room.
#include <cstring>

#include "can/zkcanboard.h"
#include "can/zkcanch.h"
#include "can/zkcanmsg.h"
#include "can/zkcanprint.h"
#include "frame/intlock.h"

namespace {

int32_t channel_not_started(ZkSCanCh *ch, const char *func, zkcan_place *at)
{
    ZKCAN_WARNING_IN(at, ZKCAN_AT_OWN, func, 131, "%s: Start the CAN Channel to perform this operation.",
                     ch->descriptor);
    return 131;
}

bool simulated(const ZkSCanCh *ch) { return ch->board && ch->board->type == ZKCAN_BOARD_SIM; }

// The channel's pre-transmit callback: true when it lets the item go. It
// runs without the lock and may change the item.
bool pre_transmit_passes(ZkSCanCh *ch, ZkSCanMsgItem *item)
{
    ZkCanChEventCb2 cb = ch->eventCb2[2];
    if (!cb)
        return true;
    if (cb(ch->eventUserData2[2], item) == 1)
        return false;
    if (item->state != 2) {
        item->state = 2;
        return false;
    }
    return true;
}

// After the pre-transmit callback: the user's code may have destroyed the
// object or its channel, or stopped either; the send goes on only with both
// as they were. Their memory stays until the caller's dispatch guard ends.
int32_t sendable_after_callback(ZkSCanMsg *msg, ZkSCanCh *ch, const char *func, zkcan_place *at, zkcan_place *stopped)
{
    if (int32_t r = zkcan_msg_check(msg, func, at))
        return r;
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, at))
        return r;
    if (!ch->started)
        return channel_not_started(ch, func, stopped);
    return msg->item.state == ZKCAN_RUN_STARTED ? 0 : -1;
}

}  // namespace

int32_t ZkCanMsg_transmitQueueItem(ZkSCanMsg *msg, ZkSCanMsgItem *item)
{
    ZkSCanCh *ch = msg->channel;
    // Checked before the item is marked: a refused item keeps its owner and
    // status for whoever reads it next.
    if (!ZkCanMsgTxQueue_hasRoom(msg->txQueue)) {
        ZkCanCh_updateLostMessages(ch, 1, 0);
        return 38;
    }
    if (msg->txTimeoutEnabled)
        item->status = ZKCAN_MSG_STATUS_TX_TIMEOUT;
    item->owner = msg;
    ZkCanMsgTxQueue_write(msg->txQueue, item);
    if (uint32_t(ch->hwTxFifoLevel + ch->txMovedSinceLevel) < ch->inventory.txFifo &&
        ZkCanMsgSrv_moveFromSwToHwQueue(&ch->msgServer, &ch->signals[ZKCAN_SIG_TRANSMIT]) == 0)
        ++ch->txMovedSinceLevel;
    // A refused hand-over is no loss: the item stays pending and the next
    // channel update offers it again. The caller hears "queued".
    return 0;
}

int32_t ZkCanMsg_transmit(ZkSCanMsg *msg)
{
    const char *func = "ZkCanMsg_transmit";
    if (int32_t r = zkcan_msg_check(msg, func, ZKCAN_HERE))
        return r;
    if (msg->type != ZKCAN_MSG_TYPE_TX)
        return zkcan_msg_not_for_type(msg, func, ZKCAN_HERE);
    if (msg->item.state != ZKCAN_RUN_STARTED)
        return 0;
    ZkSCanCh *ch = msg->channel;
    if (!ch->started)
        return channel_not_started(ch, func, ZKCAN_HERE);
    zkcan_dispatch hold;
    // The frame goes out as the callback left it; the object keeps the
    // identifier and format of its sorted list.
    const zkcan_key_hold keys(msg);
    if (!pre_transmit_passes(ch, &msg->item))
        return 0;
    if (int32_t r = sendable_after_callback(msg, ch, func, ZKCAN_HERE, ZKCAN_HERE))
        return r < 0 ? 0 : r;
    zk_int_guard lock;
    // Checked before stamped: a refused frame leaves the item's time as the
    // last frame sent left it.
    int32_t r = ZkCanMsg_CheckParameter(msg, &msg->item, func);
    if (r != 0)
        return r;
    msg->item.time = msg->txTime;
    return simulated(ch) ? 0 : ZkCanMsg_transmitQueueItem(msg, &msg->item);
}

int32_t ZkCanMsg_transmitItem(ZkSCanMsg *msg, const ZkSCanMsgItem *item)
{
    const char *func = "ZkCanMsg_transmitItem";
    if (int32_t r = zkcan_msg_check(msg, func, ZKCAN_HERE))
        return r;
    ZkSCanCh *ch = msg->channel;
    if (!item) {
        ZKCAN_WARN_NULL(ch->descriptor, "pItem", func);
        return 1;
    }
    if (msg->type != ZKCAN_MSG_TYPE_TX && msg->type != ZKCAN_MSG_TYPE_TX_QUEUE)
        return zkcan_msg_not_for_type(msg, func, ZKCAN_HERE);
    if (item->state != 2 || msg->item.state != ZKCAN_RUN_STARTED)
        return 0;
    if (!ch->started)
        return channel_not_started(ch, func, ZKCAN_HERE);
    ZkSCanMsgItem copy;
    {
        zk_int_guard lock;
        std::memcpy(&copy, item, sizeof copy);
    }
    zkcan_dispatch hold;
    if (!pre_transmit_passes(ch, &copy))
        return 0;
    if (int32_t r = sendable_after_callback(msg, ch, func, ZKCAN_HERE, ZKCAN_HERE))
        return r < 0 ? 0 : r;
    if (copy.rtr == ZKCAN_MSG_RTR_ENABLED && !ZkCanCh_hasFeature(ch, "RTR")) {
        ZKCAN_WARNING(func, 113, "%s: The selected feature %s (remote frames) is not supported.", ch->descriptor,
                      "ZKCAN_MSG_RTR_ENABLED");
        return 113;
    }
    if (ch->fdMode == 2 && (copy.format == ZKCAN_MSG_FORMAT_FD_STD || copy.format == ZKCAN_MSG_FORMAT_FD_EXT) &&
        copy.brs != ZKCAN_MSG_BRS_DISABLED && copy.brs != ZKCAN_MSG_BRS_ENABLED) {
        ZKCAN_WARNING(func, 69, "%s: The selected BRS %d passed to %s is not supported.", ch->descriptor,
                      int(copy.brs), func);
        return 69;
    }
    zk_int_guard lock;
    int32_t r = ZkCanMsg_CheckParameter(msg, &copy, func);
    if (r == 0 && !simulated(ch))
        r = ZkCanMsg_transmitQueueItem(msg, &copy);
    return r;
}

int32_t ZkCanMsg_enableTxTimeout(ZkSCanMsg *msg)
{
    const char *func = "ZkCanMsg_enableTxTimeout";
    if (int32_t r = zkcan_msg_check(msg, func, ZKCAN_HERE))
        return r;
    ZkSCanCh *ch = msg->channel;
    int32_t board_type = 0;
    ZkCanCh_getBoardType(ch, &board_type);
    if (!ZkCanCh_hasFeature(ch, "CAN_FD") || board_type == ZKCAN_BOARD_CANFD) {
        ZKCAN_WARNING(func, 112, "%s: The selected feature %s is not supported.", ch->descriptor, func);
        return 112;
    }
    if (msg->type != ZKCAN_MSG_TYPE_TX && msg->type != ZKCAN_MSG_TYPE_TX_QUEUE)
        return zkcan_msg_not_for_type(msg, func, ZKCAN_HERE);
    msg->txTimeoutEnabled = 1;
    return 0;
}
