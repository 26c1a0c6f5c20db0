// Life cycle of message objects: filters, start, stop, the teardown of a
// channel's objects and the dump of its transmit side.
#include <cstring>
#include <initializer_list>

#include "can/zkcanch.h"
#include "can/zkcanmsg.h"
#include "can/zkcanprint.h"
#include "can/zkmcr.h"
#include "frame/heap.h"
#include "frame/intlock.h"

// Makes, configures, runs and tears down a channel's message objects, which hang off the channel
// in one registry of lists. setFilter, start and stop each verify the object first and then change
// it under the interrupt lock. The receive dispatch takes that lock only in places, so it relies
// on the run state and on the registry pointer instead. Teardown therefore has a fixed order:
// detach the registry from the channel under the lock, clear the event callbacks, then free rings,
// queues, objects and lists.
ZkSCanMsgLists *ZkCanMsg_setupMsgs()
{
    return static_cast<ZkSCanMsgLists *>(hblib_calloc(1, sizeof(ZkSCanMsgLists)));
}

namespace {

// The has flags, not the ring handles, say whether a ring exists, so every reader must test the
// flag before using the handle. release reaches each object through one owning list, because a
// second pass would free it twice.
void free_object(ZkSCanMsg *msg)
{
    if (msg->hasTxMonitorRing)
        zkmcr_destroy(msg->txMonitorRing);
    if (msg->hasMonitorRing)
        zkmcr_destroy(msg->monitorRing);
    // A dispatch under way may still hold the object (its memory stays until
    // the dispatch ends): it finds no ring to write into.
    msg->hasTxMonitorRing = 0;
    msg->hasMonitorRing = 0;
    ZkCanMsgTxQueue_destroy(msg->txQueue);
    zkcan_object_free(msg);
}

// Every object of a registry and the lists themselves.
void release(ZkSCanMsgLists *lists)
{
    // Formats 1 to 5 have two lists each. Format 3, for example, uses index 3 for transmit
    // objects, where just the array is freed, and ZKCAN_LIST_RX_BASE + 3 for receive objects,
    // which are owned there and freed with their array.
    for (int32_t format = 1; format <= 5; ++format) {
        zkcan_free(lists->list[format].items);  // its objects are freed through list 6
        ZkSCanMsgList &rx = lists->list[ZKCAN_LIST_RX_BASE + format];
        for (int32_t i = 0; i < rx.count; ++i)
            free_object(rx.items[i]);
        zkcan_free(rx.items);
    }
    ZkSCanMsgList &tx = lists->list[ZKCAN_LIST_TX_ALL];
    for (int32_t i = 0; i < tx.count; ++i) {
        // A slot in the transmit list may be null while count still includes it, so code walking
        // this list has to test each entry.
        if (!tx.items[i]) {
            zkcan_dump("%s %d", "ZkCanMsg_destroy", 1847);
            continue;
        }
        free_object(tx.items[i]);
    }
    zkcan_free(tx.items);
    for (int32_t l : {ZKCAN_LIST_RX_MONITOR, ZKCAN_LIST_DATA_MONITOR}) {
        for (int32_t i = 0; i < lists->list[l].count; ++i)
            free_object(lists->list[l].items[i]);
        zkcan_free(lists->list[l].items);
    }
    // The registry goes last, since every array pointer above is read from it.
    zkcan_free(lists);
}

// Destroyed for the user: no callback of theirs hears of these objects
// again, though a dispatch under way may still hold them.
void silence(ZkSCanMsgLists *lists)
{
    // A transmit object sits in its format's list and in the all-transmit list, so it is visited
    // twice; storing null again does no harm. This has to finish before release frees the first
    // object.
    for (ZkSCanMsgList &l : lists->list)
        for (int32_t i = 0; i < l.count; ++i)
            if (l.items[i])
                l.items[i]->eventCallback = nullptr;
}

}  // namespace

// A second call finds no registry and returns 0, so destroying twice is harmless. Only the
// detaching runs under the lock; the freeing follows once nothing can reach the lists through the
// channel.
int32_t ZkCanMsg_destroy(ZkSCanCh *ch)
{
    if (int32_t r = zkcan_ch_check(ch, "Ch", "ZkCanMsg_destroy", ZKCAN_HERE))
        return r;
    ZkSCanMsgLists *lists;
    {
        // From here on the receive dispatch finds no object.
        zk_int_guard lock;
        lists = ch->messages;
        // ZkCanMsg_updateRxMsg compares this pointer with the one it started from after each user
        // callback, so a callback that destroys the messages ends that dispatch here.
        ch->messages = nullptr;
        // The transmit signal of a simulated channel names the queues.
        ZkBusSignal *tx = &ch->signals[ZKCAN_SIG_TRANSMIT];
        if (lists) {
            // Pending frames go back to their queues, which go with the
            // objects; the frames the controller holds stay with the server
            // without them, so that their late acknowledgements reach nobody.
            ZkCanMsgSrv_forgetQueues(&ch->msgServer);
            // An object may be connected to the signal more than once, so disconnecting repeats
            // until it reports that nothing was removed. A connection left behind would call
            // ZkCanMsg_transmitSimulatedCb with a freed object.
            for (int32_t i = 0; i < lists->list[ZKCAN_LIST_TX_ALL].count; ++i)
                if (ZkSCanMsg *m = lists->list[ZKCAN_LIST_TX_ALL].items[i])
                    while (ZkBusSignal_disconnect(tx, m) == 0) {
                    }
        }
    }
    if (!lists)
        return 0;
    silence(lists);
    release(lists);
    return 0;
}

// Uses the default descriptor because the object's channel can't be read until the object is known
// to be valid. Callers must return on a nonzero result before touching msg->channel.
int32_t zkcan_msg_check(ZkSCanMsg *msg, const char *func, zkcan_place *at)
{
    return zkcan_check_object(msg, "ZkSCanMsg", g_ZkCanDefaultDescriptor, "Msg", func, at);
}

// Returns 32 itself so that callers can log and leave in one statement. The object must already
// have passed zkcan_msg_check, as its channel is read for the text.
int32_t zkcan_msg_not_for_type(ZkSCanMsg *msg, const char *func, zkcan_place *at)
{
    ZKCAN_WARNING_IN(at, ZKCAN_AT_REFUSED, func, 32,
                     "%s: The selected operation %s is not supported for the given message type %d.",
                     msg->channel->descriptor, func, int(msg->type));
    return 32;
}

// Stores a requested filter without putting it in force: the dispatch matches against filterId and
// filterMask, which stay as they are here. All checks precede the first write, so a refused call
// leaves earlier pending values intact.
int32_t ZkCanMsg_setFilter(ZkSCanMsg *msg, uint32_t id, uint32_t mask, int32_t format, int32_t rtr)
{
    const char *func = "ZkCanMsg_setFilter";
    if (int32_t r = zkcan_msg_check(msg, func, ZKCAN_HERE))
        return r;
    ZkSCanCh *ch = msg->channel;
    if (msg->type != ZKCAN_MSG_TYPE_RX_MONITOR && msg->type != ZKCAN_MSG_TYPE_DATA_MONITOR) {
        ZKCAN_ERROR(func, 32, "%s: The selected operation %s is not supported for the given message type %d.",
                    ch->descriptor, func, int(msg->type));
        return 32;
    }
    if (int32_t r = ZkCanCh_checkId(ch, id, format, func))
        return r;
    if (ZkCanCh_checkFilterFormat(ch, format) != 0) {
        ZKCAN_ERROR(func, 33, "%s: The selected message format %d passed to %s is not valid for CAN frames.",
                    ch->descriptor, int(format), func);
        return 33;
    }
    if (ZkCanCh_checkMask(ch, mask, format) != 0) {
        ZKCAN_WARNING(func, 37, "%s: The selected mask 0x%08x is not valid for the chosen identifer 0x%08x and format %d.",
                      ch->descriptor, mask, id, int(format));
        return 37;
    }
    if (rtr < ZKCAN_MSG_RTR_DISABLED || rtr > ZKCAN_MSG_RTR_BOTH) {
        ZKCAN_ERROR(func, 42, "%s: The selected remote bit state %d passed to %s is not supported.", ch->descriptor,
                    int(rtr), func);
        return 42;
    }
    // The four values and their changed flags are written under one lock, so no one holding it
    // sees a new identifier paired with an old mask.
    zk_int_guard lock;
    msg->pendFilterFormat = format;
    msg->pendFilterId = id;
    msg->pendRtr = rtr;
    msg->pendMask = mask;
    msg->changed[ZKCAN_PEND_FILTER_FORMAT] = msg->changed[ZKCAN_PEND_FILTER_ID] = 1;
    msg->changed[ZKCAN_PEND_RTR] = msg->changed[ZKCAN_PEND_MASK] = 1;
    return 0;
}

// Starting an object that already runs changes nothing: its count, status and unread frames
// survive.
int32_t ZkCanMsg_start(ZkSCanMsg *msg)
{
    const char *func = "ZkCanMsg_start";
    if (int32_t r = zkcan_msg_check(msg, func, ZKCAN_HERE))
        return r;
    zk_int_guard lock;
    const bool stopped = msg->item.state != ZKCAN_RUN_STARTED;
    switch (msg->type) {
    case ZKCAN_MSG_TYPE_TX:
    case ZKCAN_MSG_TYPE_TX_QUEUE:
        // Outcomes left from the previous run are dropped, so the first read after a restart can't
        // return one of them. The reset of state, status and count is then shared with receive
        // objects.
        if (stopped && msg->hasTxMonitorRing)
            zkmcr_clear(msg->txMonitorRing);
        [[fallthrough]];
    case ZKCAN_MSG_TYPE_RX:
        if (stopped) {
            msg->item.state = ZKCAN_RUN_STARTED;
            msg->item.status = ZKCAN_MSG_STATUS_NO_DATA;
            msg->item.count = 0;
        }
        return 0;
    case ZKCAN_MSG_TYPE_RX_MONITOR:
    case ZKCAN_MSG_TYPE_DATA_MONITOR:
        if (stopped) {
            msg->item.state = ZKCAN_RUN_STARTED;
            msg->item.count = 0;
            msg->item.status = ZKCAN_MSG_STATUS_NO_DATA;
            // The ring's reader is connected exactly while the monitor is started;
            // install_monitor_ring keeps the same rule when it swaps the ring.
            if (msg->hasMonitorRing)
                zkmcr_client_connect(msg->monitorRing, msg->monitorClient);
        }
        return 0;
    default:
        ZKCAN_WARNING(func, 32, "%s: The selected operation %s is not supported for the given message type %d.",
                      msg->channel->descriptor, func, int(msg->type));
        return 0;
    }
}

// Only the run state changes for these types; count, status and the last frame stay, so a stopped
// receive object can still be read.
int32_t ZkCanMsg_stop(ZkSCanMsg *msg)
{
    const char *func = "ZkCanMsg_stop";
    if (int32_t r = zkcan_msg_check(msg, func, ZKCAN_HERE))
        return r;
    zk_int_guard lock;
    switch (msg->type) {
    case ZKCAN_MSG_TYPE_TX:
    case ZKCAN_MSG_TYPE_TX_QUEUE:
    case ZKCAN_MSG_TYPE_RX:
        msg->item.state = ZKCAN_RUN_STOPPED;
        return 0;
    case ZKCAN_MSG_TYPE_RX_MONITOR:
    case ZKCAN_MSG_TYPE_DATA_MONITOR:
        // The state test keeps a repeated stop from disconnecting the reader a second time.
        if (msg->item.state == ZKCAN_RUN_STARTED) {
            msg->item.state = ZKCAN_RUN_STOPPED;
            if (msg->hasMonitorRing)
                zkmcr_client_disconnect(msg->monitorRing, msg->monitorClient);
        }
        return 0;
    default:
        ZKCAN_WARNING(func, 32, "%s: The selected operation %s is not supported for the given message type %d.",
                      msg->channel->descriptor, func, int(msg->type));
        return 0;
    }
}

void ZkCanCh_printState(ZkSCanCh *ch)
{
    if (!zkcan_type_is(ch, "ZkSCanCh"))  // a dump of nothing: no warning either
        return;
    ZkCanMsgSrv_printState(&ch->msgServer, "");
    zkcan_dump("%s %d TxFifoLevel %d %d", "ZkCanCh_printState", 1755, int(ch->hwTxFifoLevel),
               int(ch->txMovedSinceLevel));
    if (!ch->messages)
        return;
    const ZkSCanMsgList &tx = ch->messages->list[ZKCAN_LIST_TX_ALL];
    // Empty slots and objects without a queue still print a line, so positions in the dump match
    // positions in the list.
    for (int32_t i = 0; i < tx.count; ++i) {
        if (tx.items[i] && tx.items[i]->txQueue)
            ZkCanMsgTxQueue_printState(tx.items[i]->txQueue);
        else
            zkcan_dump("%s %d", "ZkCanCh_printState", 1766);
    }
}
