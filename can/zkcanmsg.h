// CAN message objects: the user-facing handles of a channel's traffic.
//
// Five kinds: transmit object (one identifier and format), transmit queue
// (any identifier), receive object (latest frame of one identifier and
// format), receive monitor (ring of every frame that passes a filter) and
// data monitor (ring of whole update records that pass a filter). A channel
// keeps them in fifteen lists: 1-5 transmit objects by format, 6 every
// transmit object and queue, 8-12 receive objects by format (7 + format),
// 13 receive monitors, 14 data monitors; the format lists are sorted by
// identifier and searched by bisection.
#pragma once

#include <cstdint>

#include "can/zkbussignal.h"
#include "can/zkcanitem.h"
#include "can/zkcanmsgsrv.h"

struct ZkSCanCh;

// Event callback of a message object: (user data, item).
using ZkCanMsgEventCb = void (*)(void *user_data, ZkSCanMsgItem *item);

enum : int32_t {
    ZKCAN_RUN_STOPPED = 1,
    ZKCAN_RUN_STARTED = 2,
};

// Changed flags of the pending values, in the object's order.
enum {
    ZKCAN_PEND_MASK,
    ZKCAN_PEND_QUEUE_SIZE,
    ZKCAN_PEND_LENGTH,
    ZKCAN_PEND_DATA,
    ZKCAN_PEND_RTR,
    ZKCAN_PEND_BRS,
    ZKCAN_PEND_FILTER_FORMAT,
    ZKCAN_PEND_FILTER_ID,
    ZKCAN_PEND_TX_TIME,
    ZKCAN_PENDING,
};

struct ZkSCanMsg {
    char typeName[32];  // "ZkSCanMsg"
    ZkSCanCh *channel;
    ZkSCanMsgItem item;  // item.state is the object's run state
    int32_t type;
    uint32_t filterId;
    uint32_t filterMask;
    double txTime;
    ZkCanMsgEventCb eventCallback;
    void *eventUserData;
    ZkCanMsgTxQueue *txQueue;
    int32_t queueSize;
    ZkBusSignal ackSignal;
    uint32_t monitorClient;
    uint32_t monitorRing;
    int32_t monitorDepth;
    uint32_t txMonitorRing;
    uint32_t txMonitorClient;
    int32_t changed[ZKCAN_PENDING];
    // pending values
    uint32_t pendMask;
    int32_t pendQueueSize;
    uint32_t pendLength;
    uint8_t pendData[ZKCAN_MAX_DATA];
    int32_t pendRtr;
    int32_t pendBrs;
    int32_t pendFilterFormat;
    uint32_t pendFilterId;
    double pendTxTime;
    int32_t txTimeoutEnabled;
    // Which rings exist: ring handles are indices, so 0 is a valid handle.
    uint8_t hasMonitorRing;
    uint8_t hasTxMonitorRing;
};

// Entry of a transmit object's transmit-monitor ring: one finished
// transmission (24 bytes with its float64).
struct ZkCanMsgTxAck {
    double time;
    int32_t status;  // 2 transmitted, 4 given up or flagged
    int32_t format;
    uint32_t id;     // low 29 bits
};
static_assert(sizeof(ZkCanMsgTxAck) == 24);

struct ZkSCanMsgList {
    ZkSCanMsg **items;
    int32_t count;
};

enum : int32_t {
    ZKCAN_LIST_TX_ALL = 6,
    ZKCAN_LIST_RX_BASE = 7,
    ZKCAN_LIST_RX_MONITOR = 13,
    ZKCAN_LIST_DATA_MONITOR = 14,
    ZKCAN_LISTS = 15,
};

struct ZkSCanMsgLists {
    ZkSCanMsgList list[ZKCAN_LISTS];
};

// ---- creation and checks ----
ZkSCanMsgLists *ZkCanMsg_setupMsgs();
int32_t ZkCanMsg_createTx(ZkSCanMsg **out, ZkSCanCh *ch, uint32_t id, int32_t format);
int32_t ZkCanMsg_createTxQueue(ZkSCanMsg **out, ZkSCanCh *ch);
int32_t ZkCanMsg_createRx(ZkSCanMsg **out, ZkSCanCh *ch, uint32_t id, int32_t format);
int32_t ZkCanMsg_createRxMonitor(ZkSCanMsg **out, ZkSCanCh *ch);
int32_t ZkCanMsg_createDataMonitor(ZkSCanMsg **out, ZkSCanCh *ch, int32_t depth);
int32_t ZkCanMsg_create(ZkSCanMsg **out, ZkSCanMsgList *list, ZkSCanCh *ch);  // 0, 3
ZkSCanMsg *ZkCanMsg_bsearch(uint32_t id, ZkSCanMsg *const *array, int32_t count);
// Held while a user's callback has an object's own item (a receive object's
// event, a transmit object's pre-transmit callback): whatever the callback
// writes there, the sorted lists go on finding the object by the identifier
// it had when the outermost hold on it began (ZkCanMsg_keyId), the setters
// check against the format it had then (ZkCanMsg_keyFormat), and each hold
// puts back the identifier and format it found when it ends. Nothing else is
// written while a hold lives: the frame a pre-transmit callback is changing
// goes out as the callback left it. Holds nest as callbacks do.
class zkcan_key_hold {
public:
    explicit zkcan_key_hold(ZkSCanMsg *msg);
    ~zkcan_key_hold();
    zkcan_key_hold(const zkcan_key_hold &) = delete;
    zkcan_key_hold &operator=(const zkcan_key_hold &) = delete;

private:
    ZkSCanMsg *msg_;
    uint32_t id_;
    int32_t format_;
    const zkcan_key_hold *outer_;
    static const zkcan_key_hold *outermost(const ZkSCanMsg *msg);
    friend uint32_t ZkCanMsg_keyId(const ZkSCanMsg *msg);
    friend int32_t ZkCanMsg_keyFormat(const ZkSCanMsg *msg);
};
// The identifier and format the object was made with, whatever a callback
// holding its item wrote there for its frame.
uint32_t ZkCanMsg_keyId(const ZkSCanMsg *msg);
int32_t ZkCanMsg_keyFormat(const ZkSCanMsg *msg);
int32_t ZkCanMsg_compareMessageId(const void *a, const void *b);
int32_t ZkCanCh_checkFormat(const ZkSCanCh *ch, int32_t format);        // 0, 33
int32_t ZkCanCh_checkFilterFormat(const ZkSCanCh *ch, int32_t format);  // 0, 33
int32_t ZkCanCh_checkMask(const ZkSCanCh *ch, uint32_t value, int32_t format);  // 0, 96
int32_t ZkCanCh_checkId(const ZkSCanCh *ch, uint32_t id, int32_t format, const char *caller);  // 0, 34

// ---- receive dispatch and monitors ----
// The dispatch: (channel, update record) as the back ends call it; the
// record's item is prepared for the monitors in place.
int32_t ZkCanMsg_updateRxMsg(ZkSCanCh *ch, ZkSCanMsgUpdate *record);
// The same as a slot for a back end's receive signal (user data: the channel).
int32_t ZkCanMsg_updateRxMsgSlot(void *ch, void *record);
int ZkCanMsg_overrunFunctionMonitorMcr(uint32_t ring, uint32_t client, const void *element);
int32_t ZkCanMsg_reallocMcrRxMonitor(ZkSCanMsg *msg, int32_t depth);
int32_t ZkCanCh_reallocMcrRxMonitor(ZkSCanCh *ch);
int32_t ZkCanMsg_transmitSimulatedCb(void *msg, void *item);  // slot of a simulated channel's transmit signal

// ---- filters, start, stop, teardown ----
int32_t ZkCanMsg_setFilter(ZkSCanMsg *msg, uint32_t id, uint32_t mask, int32_t format, int32_t rtr);
int32_t ZkCanMsg_start(ZkSCanMsg *msg);
int32_t ZkCanMsg_stop(ZkSCanMsg *msg);
int32_t ZkCanMsg_destroy(ZkSCanCh *ch);
void ZkCanCh_printState(ZkSCanCh *ch);

// ---- reading and events ----
int32_t ZkCanMsg_readRxItem(ZkSCanMsg *msg, ZkSCanMsgItem *item);
int32_t ZkCanMsg_readTxItem(ZkSCanMsg *msg, ZkSCanMsgItem *item);
int32_t ZkCanMsg_readDataMonitorItem(ZkSCanMsg *msg, uint32_t length, ZkSCanMsgUpdate *record);
int32_t ZkCanMsg_writeTxMonitor(void *msg, void *item);  // slot of ackSignal
int32_t ZkCanMsg_connectEvent(ZkSCanMsg *msg, ZkCanMsgEventCb cb, void *user_data);
int32_t ZkCanMsg_connectEventFilter(ZkSCanMsg *msg, ZkCanMsgEventCb cb, void *user_data);
// Accepted without effect (0 for types 1..5, 32 otherwise): there is no event filter.
int32_t ZkCanMsg_setEventFilterId(ZkSCanMsg *msg, uint32_t value);
int32_t ZkCanMsg_setEventFilterIdMask(ZkSCanMsg *msg, uint32_t value);
int32_t ZkCanMsg_setEventFilterFormat(ZkSCanMsg *msg, int32_t value);
int32_t ZkCanMsg_setEventFilterRtr(ZkSCanMsg *msg, int32_t value);
int32_t ZkCanMsg_setEventFilterBrs(ZkSCanMsg *msg, int32_t value);
int32_t ZkCanMsg_setEventFilterDir(ZkSCanMsg *msg, int32_t value);
int32_t ZkCanMsg_setEventFilterErr(ZkSCanMsg *msg, int32_t value);

// ---- settings and apply ----
int32_t ZkCanMsg_setDlc(ZkSCanMsg *msg, uint32_t length);
int32_t ZkCanMsg_setData(ZkSCanMsg *msg, const uint8_t *data);  // 64 bytes
int32_t ZkCanMsg_setRtr(ZkSCanMsg *msg, int32_t rtr);
int32_t ZkCanMsg_setBrs(ZkSCanMsg *msg, int32_t brs);
int32_t ZkCanMsg_setTxTime(ZkSCanMsg *msg, double time);
int32_t ZkCanMsg_setQueueSize(ZkSCanMsg *msg, uint32_t size);
int32_t ZkCanMsg_getTxQueueCount(ZkSCanMsg *msg, uint32_t *count);
int32_t ZkCanMsg_getRxMonitorLevel(ZkSCanMsg *msg, uint32_t *level);  // always 112
int32_t ZkCanMsg_setTxRetryCount(ZkSCanMsg *msg, uint32_t count);     // always 112
int32_t ZkCanMsg_apply(ZkSCanMsg *msg);
// 0 when the item may be transmitted on the object's channel, else the code
// of the first failed check; `caller` is the name printed.
int32_t ZkCanMsg_CheckParameter(ZkSCanMsg *msg, const ZkSCanMsgItem *item, const char *caller);

// ---- transmission ----
int32_t ZkCanMsg_transmit(ZkSCanMsg *msg);
int32_t ZkCanMsg_transmitItem(ZkSCanMsg *msg, const ZkSCanMsgItem *item);
int32_t ZkCanMsg_transmitQueueItem(ZkSCanMsg *msg, ZkSCanMsgItem *item);  // interrupts locked: 0 queued, 38
int32_t ZkCanMsg_enableTxTimeout(ZkSCanMsg *msg);

// Prologue of the message functions: 0, or 1 / 128 after the warning,
// printed at the caller's place.
struct zkcan_place;
int32_t zkcan_msg_check(ZkSCanMsg *msg, const char *func, zkcan_place *at);
// An object's count plus one: past the largest int32 it wraps round (a
// long run reaches it), never a signed overflow.
inline int32_t zkcan_count_next(int32_t count) { return static_cast<int32_t>(static_cast<uint32_t>(count) + 1u); }
// Warning 32 (operation not for this message type) at the caller's place; 32.
int32_t zkcan_msg_not_for_type(ZkSCanMsg *msg, const char *func, zkcan_place *at);
