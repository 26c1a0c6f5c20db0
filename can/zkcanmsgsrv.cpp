#include "can/zkcanmsgsrv.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "can/zkcanprint.h"
#include "frame/heap.h"
#include "kernel/ts.h"

namespace {

ZkCanMsgTxNode *node_of(ZkLinkedList *link) { return reinterpret_cast<ZkCanMsgTxNode *>(link); }

void reset_timer(ZkCanMsgTxNode *node)
{
    node->timeoutStart = 0.0;
    node->scanCount = 0;
}

void free_list_nodes(ZkLinkedList *head)
{
    while (ZkLinkedList *l = ZkLinkedList_getFirst(head)) {
        ZkLinkedList_delete(l);
        zkcan_free(node_of(l));
    }
    ZkLinkedList_init(head);
}

// Gives the node back to its queue's free list.
void give_back(ZkCanMsgTxNode *node)
{
    ZkCanMsgTxQueue *q = node->queue;
    if (q->count > 0)
        --q->count;
    ZkLinkedList_moveLast(&node->link, &q->freeList);
}

bool in_list(const ZkLinkedList *list, const ZkLinkedList *link)
{
    for (const ZkLinkedList *l = list->next; l != list; l = l->next)
        if (l == link)
            return true;
    return false;
}

ZkLinkedList *hw_list_for(ZkCanMsgSrv *server, int32_t format)
{
    return server->twoHwQueues && format == ZKCAN_MSG_FORMAT_EXT ? &server->hw2 : &server->hw1;
}

ZkLinkedList *gone_list_for(ZkCanMsgSrv *server, const ZkLinkedList *hw)
{
    return hw == &server->hw2 ? &server->gone2 : &server->gone1;
}

// Frames whose queue went, from the first up to `last` (all: null); each
// has left the controller.
void drop_gone(ZkCanMsgSrv *server, ZkLinkedList *gone, const ZkLinkedList *last)
{
    while (ZkLinkedList *l = ZkLinkedList_getFirst(gone)) {
        ZkLinkedList_delete(l);
        zkcan_free(node_of(l));
        ++server->goneEnded;
        if (l == last)
            return;
    }
}

// Allocates n nodes of the queue into `list`; returns how many it got.
int32_t add_nodes(ZkCanMsgTxQueue *queue, ZkLinkedList *list, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        auto *node = static_cast<ZkCanMsgTxNode *>(hblib_calloc(1, sizeof(ZkCanMsgTxNode)));
        if (!node)
            return i;
        node->queue = queue;
        ZkLinkedList_insertFirst(&node->link, list);
    }
    return n;
}

// `gone_of`: the server when `list` holds frames whose queue went; one that
// times out is dropped.
void scan_list(ZkLinkedList *list, int32_t n, double timeout, ZkCanMsgSrv *gone_of = nullptr)
{
    for (int32_t round = 0; round < n + 1; ++round) {
        ZkLinkedList *first = ZkLinkedList_getFirst(list);
        if (!first)
            return;
        ZkCanMsgTxNode *node = node_of(first);
        double now = getCurrentTime();
        // The time-out runs on the hardware time, and so does the wait for
        // a transmit time: a model restart sets the time base back to zero,
        // which would hold the head for as long as the model had run before.
        const double hw_now = getCurrentHwTime();
        if (hw_now < node->dueHwTime) {
            reset_timer(node);  // a transmit time still ahead
            return;
        }
        if (node->scanCount == 0)
            node->timeoutStart = hw_now;
        // Scans while the clock stands have no end: the count stops at its
        // top, never overflows or comes round to 0, which would start the
        // time-out again.
        if (node->scanCount < INT32_MAX)
            ++node->scanCount;
        if (!(hw_now > node->timeoutStart + timeout))
            continue;  // the later rounds only count further
        if (gone_of) {
            drop_gone(gone_of, list, first);
            continue;
        }
        give_back(node);
        reset_timer(node);
        node->item.status = ZKCAN_MSG_STATUS_FLAGGED;
        node->item.time = now;
        ZkBusSignal_call(node->queue->ackSignal, &node->item);
    }
}

}  // namespace

double getCurrentTime() { return ts_time_read(); }

double getCurrentHwTime() { return ts_time_read() + ts_sum_of_reseted_time_get(); }

void ZkCanMsgSrv_init(ZkCanMsgSrv *server, int32_t, int32_t two_hw_queues)
{
    ZkLinkedList_init(&server->pending);
    ZkLinkedList_init(&server->hw1);
    ZkLinkedList_init(&server->hw2);
    ZkLinkedList_init(&server->gone1);
    ZkLinkedList_init(&server->gone2);
    server->goneEnded = 0;
    server->twoHwQueues = two_hw_queues;
}

void ZkCanMsgSrv_destroy(ZkCanMsgSrv *server)
{
    free_list_nodes(&server->hw1);
    free_list_nodes(&server->pending);
    if (server->twoHwQueues)
        free_list_nodes(&server->hw2);
    free_list_nodes(&server->gone1);
    free_list_nodes(&server->gone2);
}

ZkCanMsgTxQueue *ZkCanMsgTxQueue_create(ZkCanMsgSrv *server, ZkBusSignal *ack_signal, int32_t capacity)
{
    auto *q = static_cast<ZkCanMsgTxQueue *>(hblib_calloc(1, sizeof(ZkCanMsgTxQueue)));
    if (!q)
        return nullptr;
    ZkLinkedList_init(&q->freeList);
    q->capacity = capacity;
    q->server = server;
    q->ackSignal = ack_signal;
    if (add_nodes(q, &q->freeList, capacity) != capacity) {
        // Release what was already allocated: a failed create holds nothing.
        ZkCanMsgTxQueue_destroy(q);
        return nullptr;
    }
    return q;
}

int32_t ZkCanMsgTxQueue_freeCount(const ZkCanMsgTxQueue *queue) { return ZkLinkedList_length(&queue->freeList); }

int32_t ZkCanMsgTxQueue_resize(ZkCanMsgTxQueue *queue, int32_t capacity)
{
    // Nodes in flight belong to the queue whatever the new capacity: a resize
    // to 0 while items are queued would lose track of them.
    int32_t free_nodes = ZkCanMsgTxQueue_freeCount(queue);
    if (free_nodes != queue->capacity || queue->count != 0)
        return -2;
    const int32_t want = capacity > 0 ? capacity : 0;
    // Only the difference is taken or given back, and the nodes to add are
    // had before any goes in: a resize the heap cannot serve leaves the
    // queue as it was (it took no frame after a failed apply before).
    if (want > queue->capacity) {
        ZkLinkedList added;
        ZkLinkedList_init(&added);
        if (add_nodes(queue, &added, want - queue->capacity) != want - queue->capacity) {
            free_list_nodes(&added);
            return -1;
        }
        while (ZkLinkedList *l = ZkLinkedList_getFirst(&added))
            ZkLinkedList_moveLast(l, &queue->freeList);
    }
    for (int32_t n = queue->capacity; n > want; --n) {
        ZkLinkedList *l = ZkLinkedList_getFirst(&queue->freeList);
        ZkLinkedList_delete(l);
        zkcan_free(node_of(l));
    }
    queue->capacity = want;
    return 0;
}

void ZkCanMsgTxQueue_destroy(ZkCanMsgTxQueue *queue)
{
    if (!queue)
        return;
    free_list_nodes(&queue->freeList);
    zkcan_free(queue);
}

bool ZkCanMsgTxQueue_hasRoom(ZkCanMsgTxQueue *queue)
{
    return ZkLinkedList_getFirst(&queue->freeList) && queue->count < queue->capacity;
}

int32_t ZkCanMsgTxQueue_write(ZkCanMsgTxQueue *queue, const ZkSCanMsgItem *item)
{
    if (!ZkCanMsgTxQueue_hasRoom(queue))
        return -1;
    ZkLinkedList *first = ZkLinkedList_getFirst(&queue->freeList);
    ZkCanMsgTxNode *node = node_of(first);
    ZkCanMsgSrv_copyItem(node, item);
    node->queue = queue;
    ZkLinkedList_moveLast(first, &queue->server->pending);
    ++queue->count;
    return 0;
}

int32_t ZkCanMsgTxQueue_getCount(const ZkCanMsgTxQueue *queue) { return queue->count; }

int32_t ZkCanMsgSrv_moveFromSwToHwQueue(ZkCanMsgSrv *server, ZkBusSignal *transmit)
{
    ZkLinkedList *first = ZkLinkedList_getFirst(&server->pending);
    if (!first)
        return -1;
    ZkCanMsgTxNode *node = node_of(first);
    if (ZkBusSignal_call(transmit, &node->item) != 0)
        return -1;  // refused: stays first and is offered again at the next update
    // The back end turns the transmit time into the controller's clock now,
    // on the time base of this moment (a frame written before a model
    // restart and taken after it waits for its time in the new run).
    node->dueHwTime = node->item.time + ts_sum_of_reseted_time_get();
    ZkLinkedList_moveLast(first, hw_list_for(server, node->item.format));
    return 0;
}

int32_t ZkCanMsgSrv_compareTxItem(const ZkCanMsgTxNode *node, const ZkSCanMsgItem *item)
{
    return node->item.id == (item->id & ZKCAN_ID_MASK) && node->item.format == item->format &&
                   node->item.rtr == item->rtr
               ? 0
               : -1;
}

int32_t ZkCanMsgSrv_endGoneItem(ZkCanMsgSrv *server, const ZkSCanMsgItem *ack)
{
    ZkLinkedList *gone = gone_list_for(server, hw_list_for(server, ack->format));
    for (ZkLinkedList *l = gone->next; l != gone; l = l->next)
        if (ZkCanMsgSrv_compareTxItem(node_of(l), ack) == 0) {
            drop_gone(server, gone, l);
            return 0;
        }
    return -1;
}

void ZkCanMsgSrv_giveRoomBack(ZkCanMsgSrv *server, uint32_t *moved)
{
    *moved = *moved > server->goneEnded ? *moved - server->goneEnded : 0;
    server->goneEnded = 0;
}

ZkSCanMsg *ZkCanMsgSrv_updateTxItem(ZkCanMsgSrv *server, const ZkSCanMsgItem *ack)
{
    ZkLinkedList *list = hw_list_for(server, ack->format);
    // The frames whose queue went are ahead of every frame of the list in
    // the controller: the acknowledgement of one of them is theirs alone.
    ZkLinkedList *gone = gone_list_for(server, list);
    if (ZkCanMsgSrv_endGoneItem(server, ack) == 0)
        return nullptr;
    // An acknowledgement that matches nothing queued (a stray own-frame
    // report, frames committed before a clear) must not give back the items
    // still in flight: look for the match first.
    ZkLinkedList *match = nullptr;
    for (ZkLinkedList *l = list->next; l != list; l = l->next)
        if (ZkCanMsgSrv_compareTxItem(node_of(l), ack) == 0) {
            match = l;
            break;
        }
    if (!match) {
        ZKCAN_WARNING("ZkCanMsgSrv_updateTxItem", 0,
                      "%s: Transmit acknowledgement for identifier 0x%08x matches no queued transmission.",
                      g_ZkCanDefaultDescriptor, ack->id);
        return nullptr;
    }
    drop_gone(server, gone, nullptr);  // overtaken: there is nobody to tell
    // Each pass takes the list's first node: a callback may destroy the
    // channel's messages, which takes every node off the list.
    for (ZkLinkedList *l = ZkLinkedList_getFirst(list); l != nullptr; l = ZkLinkedList_getFirst(list)) {
        ZkCanMsgTxNode *node = node_of(l);
        give_back(node);
        if (l == match) {
            ZkBusSignal_call(node->queue->ackSignal, const_cast<ZkSCanMsgItem *>(ack));
            return node->item.owner;
        }
        // Overtaken by a later acknowledgement: reported as lost.
        node->item.status = ZKCAN_MSG_STATUS_FLAGGED;
        node->item.time = getCurrentHwTime();
        ZkBusSignal_call(node->queue->ackSignal, &node->item);
        if (!in_list(list, match)) {
            // The callback destroyed the messages: the match, kept without
            // its queue, has had its acknowledgement.
            if (in_list(gone, match))
                drop_gone(server, gone, match);
            return nullptr;
        }
    }
    return nullptr;
}

void ZkCanMsgSrv_clear(ZkCanMsgSrv *server)
{
    while (ZkLinkedList *l = ZkLinkedList_getFirst(&server->pending))
        ZkLinkedList_moveLast(l, &server->hw1);
    auto drain = [](ZkLinkedList *list) {
        while (ZkLinkedList *l = ZkLinkedList_getFirst(list)) {
            ZkCanMsgTxNode *node = node_of(l);
            node->queue->count = 0;
            ZkLinkedList_moveLast(l, &node->queue->freeList);
        }
    };
    drain(&server->hw1);
    if (server->twoHwQueues)
        drain(&server->hw2);
    free_list_nodes(&server->gone1);
    free_list_nodes(&server->gone2);
    server->goneEnded = 0;  // the controller's level is reported anew
}

void ZkCanMsgSrv_forgetQueues(ZkCanMsgSrv *server)
{
    while (ZkLinkedList *l = ZkLinkedList_getFirst(&server->pending)) {
        ZkCanMsgTxNode *node = node_of(l);
        node->queue->count = 0;
        ZkLinkedList_moveLast(l, &node->queue->freeList);
    }
    for (ZkLinkedList *hw : {&server->hw1, &server->hw2})
        while (ZkLinkedList *l = ZkLinkedList_getFirst(hw)) {
            node_of(l)->queue = nullptr;
            ZkLinkedList_moveLast(l, gone_list_for(server, hw));
        }
}

void ZkCanMsgSrv_suspendHwTimeout(ZkCanMsgSrv *server)
{
    if (ZkLinkedList *l = ZkLinkedList_getFirst(&server->hw1))
        reset_timer(node_of(l));
    if (ZkLinkedList *l = ZkLinkedList_getFirst(&server->hw2))
        reset_timer(node_of(l));
    for (ZkLinkedList *gone : {&server->gone1, &server->gone2})
        if (ZkLinkedList *l = ZkLinkedList_getFirst(gone))
            reset_timer(node_of(l));
}

void ZkCanMsgSrv_scanForHwTimeout(ZkCanMsgSrv *server, int32_t n, double timeout)
{
    // Frames whose queues went are ahead in the controller: the list's own
    // head waits for them, its timer not yet running.
    auto scan = [&](ZkLinkedList *hw, ZkLinkedList *gone) {
        if (ZkLinkedList_isEmpty(gone)) {
            scan_list(hw, n, timeout);
            return;
        }
        scan_list(gone, n, timeout, server);
        if (ZkLinkedList *l = ZkLinkedList_getFirst(hw))
            reset_timer(node_of(l));
    };
    scan(&server->hw1, &server->gone1);
    // Items of the second hardware list must time out too, or a classic
    // channel with two queues leaks nodes until its queues refuse for good.
    if (server->twoHwQueues)
        scan(&server->hw2, &server->gone2);
}

void ZkCanMsgSrv_copyItem(ZkCanMsgTxNode *node, const ZkSCanMsgItem *item)
{
    std::memcpy(&node->item, item, sizeof node->item);
    reset_timer(node);
}

void ZkCanMsgSrv_printState(ZkCanMsgSrv *server, const char *text)
{
    zkcan_dump("%s(): %s", "ZkCanMsgSrv_printState", text);
    zkcan_dump("%s: PendingTxMessages SW %d HW %d", "ZkCanMsgSrv_printState", ZkLinkedList_length(&server->pending),
               ZkLinkedList_length(&server->hw1));
}

void ZkCanMsgTxQueue_printState(ZkCanMsgTxQueue *queue)
{
    zkcan_dump("%s: SwUnusedTxMessages %d TxQueueCount %d", "ZkCanMsgTxQueue_printState",
               ZkLinkedList_length(&queue->freeList), queue->count);
}
