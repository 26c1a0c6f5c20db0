// The software transmit message server of a channel and the software transmit
// queues of its transmit objects.
//
// A transmitted frame is copied into a free node of its object's queue and
// appended to the server's pending list; while the hardware transmit FIFO has
// room the server hands the first pending item to the back end through the
// channel's transmit signal and keeps the node in a hardware list until the
// back end reports it transmitted (or it times out or is overtaken). Then the
// node goes back to its queue and the queue's acknowledgement signal reports
// the item. Every node is in exactly one list: its queue's free list, the
// pending list or a hardware list; free + pending + hardware = capacity.
// When a channel's objects go, the frames the controller still holds stay
// with the server (their queue gone) until their acknowledgement or time-out,
// which reach nobody: a late one is not taken for a new object's frame.
//
// Nothing here takes the interrupt lock: every caller holds it.
#pragma once

#include <cstdint>

#include "can/zkbussignal.h"
#include "can/zkcanitem.h"
#include "can/zklinkedlist.h"

struct ZkCanMsgTxQueue;

struct ZkCanMsgTxNode {
    ZkLinkedList link;     // first: a link pointer is the node pointer
    double timeoutStart;   // hardware time (getCurrentHwTime); 0.0 while the time-out timer is not running
    int32_t scanCount;     // time-out scans that found this node at the head
    ZkCanMsgTxQueue *queue;
    ZkSCanMsgItem item;
    double dueHwTime;  // the item's transmit time on the hardware time, from when the controller took it
};

struct ZkCanMsgSrv;

struct ZkCanMsgTxQueue {
    int32_t capacity;  // nodes the queue owns
    int32_t count;     // items written and not yet given back
    ZkCanMsgSrv *server;
    ZkLinkedList freeList;
    ZkBusSignal *ackSignal;
};

struct ZkCanMsgSrv {
    ZkLinkedList pending;
    ZkLinkedList hw1;
    int32_t twoHwQueues;  // items of format 2 then use hw2
    ZkLinkedList hw2;
    // Frames of hw1 and hw2 whose queues went, still in the controller ahead
    // of every frame of the hardware list (node queue null, owned here).
    ZkLinkedList gone1;
    ZkLinkedList gone2;
    // Frames of gone1 and gone2 ended (acknowledged, overtaken or timed out)
    // and not yet given back to the channel's count of frames handed over.
    uint32_t goneEnded;
};

void ZkCanMsgSrv_init(ZkCanMsgSrv *server, int32_t hw_fifo_depth, int32_t two_hw_queues);
void ZkCanMsgSrv_destroy(ZkCanMsgSrv *server);
ZkCanMsgTxQueue *ZkCanMsgTxQueue_create(ZkCanMsgSrv *server, ZkBusSignal *ack_signal, int32_t capacity);
int32_t ZkCanMsgTxQueue_resize(ZkCanMsgTxQueue *queue, int32_t capacity);  // 0, -1 no memory, -2 in use
void ZkCanMsgTxQueue_destroy(ZkCanMsgTxQueue *queue);
bool ZkCanMsgTxQueue_hasRoom(ZkCanMsgTxQueue *queue);  // what write checks
int32_t ZkCanMsgTxQueue_write(ZkCanMsgTxQueue *queue, const ZkSCanMsgItem *item);  // 0, -1 full
int32_t ZkCanMsgTxQueue_getCount(const ZkCanMsgTxQueue *queue);
int32_t ZkCanMsgSrv_moveFromSwToHwQueue(ZkCanMsgSrv *server, ZkBusSignal *transmit);  // 0, -1
ZkSCanMsg *ZkCanMsgSrv_updateTxItem(ZkCanMsgSrv *server, const ZkSCanMsgItem *ack);
// The acknowledgement of a frame whose queue went ends it and every such
// frame before it: 0; -1 when it is no such frame's (nothing changes).
int32_t ZkCanMsgSrv_endGoneItem(ZkCanMsgSrv *server, const ZkSCanMsgItem *ack);
// A frame whose queue went ends unreported, so no acknowledgement slot lowers
// the channel's count of frames handed over since the controller's last
// FIFO level: the frames so ended since the last call lower `moved` here
// (not below 0), or the controller's room shrinks for good.
void ZkCanMsgSrv_giveRoomBack(ZkCanMsgSrv *server, uint32_t *moved);
int32_t ZkCanMsgSrv_compareTxItem(const ZkCanMsgTxNode *node, const ZkSCanMsgItem *item);  // 0 equal, -1
// The controller emptied: every frame goes back to its queue, none is reported.
void ZkCanMsgSrv_clear(ZkCanMsgSrv *server);
// The queues go (the controller keeps its frames): pending frames go back
// to their queues, frames in the controller are kept without them.
void ZkCanMsgSrv_forgetQueues(ZkCanMsgSrv *server);
void ZkCanMsgSrv_suspendHwTimeout(ZkCanMsgSrv *server);
void ZkCanMsgSrv_scanForHwTimeout(ZkCanMsgSrv *server, int32_t n, double timeout);
void ZkCanMsgSrv_copyItem(ZkCanMsgTxNode *node, const ZkSCanMsgItem *item);
void ZkCanMsgSrv_printState(ZkCanMsgSrv *server, const char *text);
void ZkCanMsgTxQueue_printState(ZkCanMsgTxQueue *queue);

// Free nodes of a queue (diagnosis and tests).
int32_t ZkCanMsgTxQueue_freeCount(const ZkCanMsgTxQueue *queue);

// Time base plus the time removed by time-base resets: never jumps back.
double getCurrentHwTime();
double getCurrentTime();
