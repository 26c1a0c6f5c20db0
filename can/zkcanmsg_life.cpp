// Message lists of a channel and their teardown.
#include <cstring>
#include <initializer_list>

#include "can/zkcanch.h"
#include "can/zkcanmsg.h"
#include "can/zkcanprint.h"
#include "can/zkmcr.h"
#include "frame/heap.h"
#include "frame/intlock.h"

ZkSCanMsgLists *ZkCanMsg_setupMsgs()
{
    return static_cast<ZkSCanMsgLists *>(hblib_calloc(1, sizeof(ZkSCanMsgLists)));
}

namespace {

void free_object(ZkSCanMsg *msg)
{
    if (msg->hasTxMonitorRing)
        zkmcr_destroy(msg->txMonitorRing);
    if (msg->hasMonitorRing)
        zkmcr_destroy(msg->monitorRing);
    ZkCanMsgTxQueue_destroy(msg->txQueue);
    hblib_free(msg);
}

}  // namespace

int32_t ZkCanMsg_destroy(ZkSCanCh *ch)
{
    if (!zkcan_type_is(ch, "ZkSCanCh")) {
        ZKCAN_WARN_TYPE("ZkSCanCh", "ZkCanMsg_destroy");
        return 128;
    }
    ZkSCanMsgLists *lists;
    {
        // From here on the receive dispatch finds no object.
        zk_int_guard lock;
        lists = ch->messages;
        ch->messages = nullptr;
        // The transmit signal of a simulated channel names the queues.
        ZkBusSignal *tx = &ch->signals[ZKCAN_SIG_TRANSMIT];
        if (lists)
            for (int32_t i = 0; i < lists->list[ZKCAN_LIST_TX_ALL].count; ++i)
                if (ZkSCanMsg *m = lists->list[ZKCAN_LIST_TX_ALL].items[i])
                    while (ZkBusSignal_disconnect(tx, m) == 0) {
                    }
    }
    if (!lists)
        return 0;
    for (int32_t format = 1; format <= 5; ++format) {
        hblib_free(lists->list[format].items);  // its objects are freed through list 6
        ZkSCanMsgList &rx = lists->list[ZKCAN_LIST_RX_BASE + format];
        for (int32_t i = 0; i < rx.count; ++i)
            free_object(rx.items[i]);
        hblib_free(rx.items);
    }
    ZkSCanMsgList &tx = lists->list[ZKCAN_LIST_TX_ALL];
    for (int32_t i = 0; i < tx.count; ++i) {
        if (!tx.items[i]) {
            zkcan_dump("%s %d", "ZkCanMsg_destroy", 1847);
            continue;
        }
        free_object(tx.items[i]);
    }
    hblib_free(tx.items);
    for (int32_t l : {ZKCAN_LIST_RX_MONITOR, ZKCAN_LIST_DATA_MONITOR}) {
        for (int32_t i = 0; i < lists->list[l].count; ++i)
            free_object(lists->list[l].items[i]);
        hblib_free(lists->list[l].items);
    }
    hblib_free(lists);
    return 0;
}
