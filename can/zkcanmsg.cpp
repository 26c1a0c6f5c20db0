// Message objects: format, identifier and mask checks, the sorted lists with
// their bisection search, and the creators of the five kinds.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "can/zkcanboard.h"
#include "can/zkcanch.h"
#include "can/zkcanhw.h"
#include "can/zkcanmsg.h"
#include "can/zkcanprint.h"
#include "can/zkmcr.h"
#include "frame/heap.h"
#include "frame/intlock.h"

namespace {

const char *format_name(int32_t format)
{
    static const char *const names[] = {"ZKCAN_MSG_FORMAT_STD",    "ZKCAN_MSG_FORMAT_EXT",
                                        "ZKCAN_MSG_FORMAT_BOTH",   "ZKCAN_MSG_FORMAT_FD_STD",
                                        "ZKCAN_MSG_FORMAT_FD_EXT", "ZKCAN_MSG_FORMAT_FD_BOTH"};
    return names[format - 1];
}

// Grows a list by one place and appends; the list keeps its elements when
// growing fails.
int32_t append(ZkSCanMsgList &list, ZkSCanMsg *msg)
{
    auto *items = static_cast<ZkSCanMsg **>(hblib_realloc(list.items, (size_t(list.count) + 1) * sizeof(ZkSCanMsg *)));
    if (!items)
        return 3;
    list.items = items;
    list.items[list.count++] = msg;
    return 0;
}

// Takes the object out of a list again (a creation that failed part-way).
void remove_from(ZkSCanMsgList &list, ZkSCanMsg *msg)
{
    for (int32_t i = 0; i < list.count; ++i)
        if (list.items[i] == msg) {
            std::memmove(&list.items[i], &list.items[i + 1], size_t(list.count - i - 1) * sizeof(ZkSCanMsg *));
            --list.count;
            return;
        }
}

void sort_list(ZkSCanMsgList &list)
{
    std::qsort(list.items, size_t(list.count), sizeof(ZkSCanMsg *),
               [](const void *a, const void *b) { return int(ZkCanMsg_compareMessageId(a, b)); });
}

// Slots of a creator's place for the messages of the helpers below.
enum : unsigned { AT_NO_CHANNEL = ZKCAN_AT_OWN, AT_LEGACY, AT_FORMAT, AT_ALLOC, AT_ALLOC_QUEUE };
static_assert(AT_ALLOC_QUEUE < ZKCAN_PLACE_SITES);

// Common prologue of the creators: null output, null channel, legacy mapping
// (where the creator offers it) and the type check. Returns the channel or
// null with the code in `code`.
ZkSCanCh *creator_channel(ZkSCanMsg **out, ZkSCanCh *ch, bool legacy, const char *out_name, const char *func,
                          zkcan_place *at, int32_t &code)
{
    code = 0;
    if (!out) {
        ZKCAN_WARN_NULL_IN(at, ZKCAN_AT_NULL, g_ZkCanDefaultDescriptor, out_name, func);
        code = 1;
        return nullptr;
    }
    *out = nullptr;
    if (!ch) {
        ZKCAN_WARN_NULL_IN(at, AT_NO_CHANNEL, g_ZkCanDefaultDescriptor, "Ch", func);
        code = 1;
        return nullptr;
    }
    if (legacy) {
        ch = ZkCanHw_recoverFromLegacyChannel(ch);
        if (!ch) {
            ZKCAN_WARN_TYPE_IN(at, AT_LEGACY, g_ZkCanDefaultDescriptor, func);
            code = 128;
            return nullptr;
        }
    }
    if (!zkcan_type_is(ch, "ZkSCanCh")) {
        ZKCAN_WARN_TYPE_IN(at, ZKCAN_AT_TYPE, "ZkSCanCh", func);
        code = 128;
        return nullptr;
    }
    if (!ch->messages) {
        // ZkCanMsg_destroy took the registry: the channel gets an empty one.
        ZkSCanMsgLists *lists = ZkCanMsg_setupMsgs();
        if (!lists) {
            ZKCAN_ERROR_ALLOC_IN(at, AT_ALLOC, ch->descriptor, func);
            code = 3;
            return nullptr;
        }
        zk_int_guard lock;
        ch->messages = lists;
    }
    return ch;
}

// Frees an object that never became usable, with whatever it already owns.
void discard(ZkSCanMsg *msg)
{
    if (msg->hasTxMonitorRing)
        zkmcr_destroy(msg->txMonitorRing);
    if (msg->hasMonitorRing)
        zkmcr_destroy(msg->monitorRing);
    ZkCanMsgTxQueue_destroy(msg->txQueue);
    zkcan_object_free(msg);
}

// The transmit side shared by transmit queues and transmit objects; on a
// failure the object is out of list 6 again and freed.
int32_t build_tx_queue(ZkSCanMsg *&msg, ZkSCanCh *ch, const char *func, zkcan_place *at)
{
    ZkSCanMsgList &all = ch->messages->list[ZKCAN_LIST_TX_ALL];
    if (ZkCanMsg_create(&msg, &all, ch) != 0) {
        ZKCAN_ERROR_ALLOC_IN(at, AT_ALLOC, ch->descriptor, func);
        return 3;
    }
    msg->type = ZKCAN_MSG_TYPE_TX_QUEUE;
    msg->queueSize = 2;
    msg->item.state = ZKCAN_RUN_STOPPED;
    if (ch->board && ch->board->type == ZKCAN_BOARD_SIM) {
        ZkBusSignal_nameSet(&ch->signals[ZKCAN_SIG_TRANSMIT], "ZkCanMsg_transmitSimulatedCb");
        ZkBusSignal_connect(&ch->signals[ZKCAN_SIG_TRANSMIT], msg, ZkCanMsg_transmitSimulatedCb);
    } else {
        ZkBusSignal_nameSet(&msg->ackSignal, "ZkCanMsg_writeTxMonitor");
        ZkBusSignal_connect(&msg->ackSignal, msg, ZkCanMsg_writeTxMonitor);
    }
    msg->pendQueueSize = msg->queueSize;
    if (zkmcr_buffer_try(sizeof(ZkCanMsgTxAck), uint32_t(msg->queueSize + 1), &msg->txMonitorRing) == 0) {
        msg->hasTxMonitorRing = 1;
        if (zkmcr_client_try(msg->txMonitorRing, ZKMCR_MODE_PUSH, nullptr, &msg->txMonitorClient) == 0)
            msg->txQueue = ZkCanMsgTxQueue_create(&ch->msgServer, &msg->ackSignal, msg->queueSize);
    }
    if (!msg->txQueue) {
        // A half-built object would meet teardown and printing with a null
        // queue: it leaves its list and the transmit signal again.
        remove_from(all, msg);
        ZkBusSignal_disconnect(&ch->signals[ZKCAN_SIG_TRANSMIT], msg);
        discard(msg);
        msg = nullptr;
        ZKCAN_ERROR_ALLOC_IN(at, AT_ALLOC_QUEUE, ch->descriptor, func);
        return 3;
    }
    return 0;
}

// Receive and data monitors share their creation but for the list, the
// element size and the depth.
int32_t create_monitor(ZkSCanMsg **out, ZkSCanCh *ch, int32_t list, uint32_t element, int32_t depth,
                       uint32_t ring_depth, const char *func, zkcan_place *at)
{
    ZkSCanMsgList &l = ch->messages->list[list];
    ZkSCanMsg *msg = nullptr;
    if (ZkCanMsg_create(&msg, &l, ch) != 0) {
        ZKCAN_ERROR_ALLOC_IN(at, AT_ALLOC, ch->descriptor, func);
        return 3;
    }
    // A ring the heap cannot hold is error 3, as the object's own memory is.
    if (zkmcr_buffer_try(element, ring_depth, &msg->monitorRing) != 0) {
        remove_from(l, msg);
        discard(msg);
        ZKCAN_ERROR_ALLOC_IN(at, AT_ALLOC, ch->descriptor, func);
        return 3;
    }
    msg->hasMonitorRing = 1;
    if (zkmcr_client_try(msg->monitorRing, ZKMCR_MODE_CALLBACK, ZkCanMsg_overrunFunctionMonitorMcr,
                         &msg->monitorClient) != 0) {
        remove_from(l, msg);
        discard(msg);
        ZKCAN_ERROR_ALLOC_IN(at, AT_ALLOC, ch->descriptor, func);
        return 3;
    }
    zkmcr_client_disconnect(msg->monitorRing, msg->monitorClient);  // a stopped monitor stores nothing
    msg->type = list == ZKCAN_LIST_RX_MONITOR ? ZKCAN_MSG_TYPE_RX_MONITOR : ZKCAN_MSG_TYPE_DATA_MONITOR;
    msg->item.id = 0;
    msg->item.format = ZKCAN_MSG_FORMAT_BOTH;
    msg->item.rtr = ZKCAN_MSG_RTR_DISABLED;
    msg->item.count = 0;
    msg->item.direction = ZKCAN_MSG_DIR_RX;
    msg->item.state = ZKCAN_RUN_STOPPED;
    msg->filterId = 0;
    msg->filterMask = 0;
    msg->monitorDepth = depth;
    msg->txQueue = nullptr;
    *out = msg;
    return 0;
}

// Prologue of the identifier creators: format and identifier checks.
int32_t check_format_and_id(ZkSCanCh *ch, uint32_t id, int32_t format, const char *func, zkcan_place *at)
{
    if (ZkCanCh_checkFormat(ch, format) != 0) {
        ZKCAN_ERROR_IN(at, AT_FORMAT, func, 33,
                       "%s: The selected message format %d passed to %s is not valid for CAN frames.", ch->descriptor,
                       int(format), func);
        return 33;
    }
    return ZkCanCh_checkId(ch, id, format, func);
}

}  // namespace

// ---- checks ----

int32_t ZkCanCh_checkFormat(const ZkSCanCh *ch, int32_t format)
{
    switch (format) {
    case ZKCAN_MSG_FORMAT_STD:
    case ZKCAN_MSG_FORMAT_EXT:
        return 0;
    case ZKCAN_MSG_FORMAT_FD_STD:
    case ZKCAN_MSG_FORMAT_FD_EXT:
        return ch->inventory.canFd ? 0 : 33;
    default:
        return 33;
    }
}

int32_t ZkCanCh_checkFilterFormat(const ZkSCanCh *ch, int32_t format)
{
    switch (format) {
    case ZKCAN_MSG_FORMAT_STD:
    case ZKCAN_MSG_FORMAT_EXT:
    case ZKCAN_MSG_FORMAT_BOTH:
    case ZKCAN_MSG_FORMAT_ANY:
        return 0;
    case ZKCAN_MSG_FORMAT_FD_STD:
    case ZKCAN_MSG_FORMAT_FD_EXT:
    case ZKCAN_MSG_FORMAT_FD_BOTH:
        return ch->inventory.canFd ? 0 : 33;
    default:
        return 33;
    }
}

int32_t ZkCanCh_checkMask(const ZkSCanCh *ch, uint32_t value, int32_t format)
{
    const bool fd = ch->inventory.canFd != 0;
    switch (format) {
    case ZKCAN_MSG_FORMAT_STD:
        return value < 0x800 ? 0 : 96;
    case ZKCAN_MSG_FORMAT_FD_STD:
        return !fd || value < 0x800 ? 0 : 96;
    case ZKCAN_MSG_FORMAT_EXT:
    case ZKCAN_MSG_FORMAT_BOTH:
    case ZKCAN_MSG_FORMAT_ANY:
        return value < 0x20000000 ? 0 : 96;
    case ZKCAN_MSG_FORMAT_FD_EXT:
    case ZKCAN_MSG_FORMAT_FD_BOTH:
        return !fd || value < 0x20000000 ? 0 : 96;
    default:
        return 0;
    }
}

int32_t ZkCanCh_checkId(const ZkSCanCh *ch, uint32_t id, int32_t format, const char *caller)
{
    if (ZkCanCh_checkMask(ch, id, format) == 0)
        return 0;
    if (format >= 1 && format <= 6) {
        // Each format its own place, so one format's warnings do not silence another's.
        const char *text = "%s: The selected message identifier 0x%08x passed to %s is not valid for the chosen format %s.";
        switch (format) {
        case 1:
            ZKCAN_WARNING("ZkCanCh_checkId", 34, text, ch->descriptor, id, caller, format_name(format));
            break;
        case 2:
            ZKCAN_WARNING("ZkCanCh_checkId", 34, text, ch->descriptor, id, caller, format_name(format));
            break;
        case 3:
            ZKCAN_WARNING("ZkCanCh_checkId", 34, text, ch->descriptor, id, caller, format_name(format));
            break;
        case 4:
            ZKCAN_WARNING("ZkCanCh_checkId", 34, text, ch->descriptor, id, caller, format_name(format));
            break;
        case 5:
            ZKCAN_WARNING("ZkCanCh_checkId", 34, text, ch->descriptor, id, caller, format_name(format));
            break;
        default:
            ZKCAN_WARNING("ZkCanCh_checkId", 34, text, ch->descriptor, id, caller, format_name(format));
            break;
        }
    }
    return 34;
}

// ---- lists ----

ZkSCanMsg *ZkCanMsg_bsearch(uint32_t id, ZkSCanMsg *const *array, int32_t count)
{
    ZkSCanMsg *const *base = array;
    for (uint32_t n = uint32_t(count > 0 ? count : 0); n != 0; n >>= 1) {
        ZkSCanMsg *const *probe = base + n / 2;
        int32_t diff = int32_t(id - ZkCanMsg_keyId(*probe));
        if (diff == 0)
            return *probe;
        if (diff > 0) {
            base = probe + 1;
            --n;
        }
    }
    return nullptr;
}

namespace {
const zkcan_key_hold *key_holds = nullptr;  // innermost first
}  // namespace

zkcan_key_hold::zkcan_key_hold(ZkSCanMsg *msg)
    : msg_(msg), id_(msg->item.id), format_(msg->item.format), outer_(key_holds)
{
    key_holds = this;
}

zkcan_key_hold::~zkcan_key_hold()
{
    // An object the callback destroyed is not written (its memory stays
    // until the dispatch ends, and is no object's).
    if (zkcan_type_is(msg_, "ZkSCanMsg")) {
        msg_->item.id = id_;
        msg_->item.format = format_;
    }
    key_holds = outer_;
}

const zkcan_key_hold *zkcan_key_hold::outermost(const ZkSCanMsg *msg)
{
    // An inner hold on the same object began with what an outer callback
    // wrote: the outermost one's is the key.
    const zkcan_key_hold *found = nullptr;
    for (const zkcan_key_hold *h = key_holds; h; h = h->outer_)
        if (h->msg_ == msg)
            found = h;
    return found;
}

uint32_t ZkCanMsg_keyId(const ZkSCanMsg *msg)
{
    const zkcan_key_hold *h = zkcan_key_hold::outermost(msg);
    return h ? h->id_ : msg->item.id;
}

int32_t ZkCanMsg_keyFormat(const ZkSCanMsg *msg)
{
    const zkcan_key_hold *h = zkcan_key_hold::outermost(msg);
    return h ? h->format_ : msg->item.format;
}

int32_t ZkCanMsg_compareMessageId(const void *a, const void *b)
{
    const ZkSCanMsg *ma = *static_cast<ZkSCanMsg *const *>(a);
    const ZkSCanMsg *mb = *static_cast<ZkSCanMsg *const *>(b);
    return int32_t(ZkCanMsg_keyId(ma) - ZkCanMsg_keyId(mb));
}

int32_t ZkCanMsg_create(ZkSCanMsg **out, ZkSCanMsgList *list, ZkSCanCh *ch)
{
    auto *msg = static_cast<ZkSCanMsg *>(zkcan_object_new(sizeof(ZkSCanMsg), "ZkSCanMsg"));
    if (!msg)
        return 3;
    if (append(*list, msg) != 0) {
        zkcan_object_free(msg);
        return 3;
    }
    msg->channel = ch;
    msg->eventCallback = nullptr;
    msg->eventUserData = nullptr;
    msg->item.status = ZKCAN_MSG_STATUS_NO_DATA;
    *out = msg;
    return 0;
}

// ---- creators ----

int32_t ZkCanMsg_createTxQueue(ZkSCanMsg **out, ZkSCanCh *ch_arg)
{
    const char *func = "ZkCanMsg_createTxQueue";
    zkcan_place *at = ZKCAN_HERE;
    int32_t code;
    ZkSCanCh *ch = creator_channel(out, ch_arg, true, "pMsg", func, at, code);
    if (!ch)
        return code;
    ZkSCanMsg *msg = nullptr;
    if (int32_t r = build_tx_queue(msg, ch, func, at))
        return r;
    *out = msg;
    return 0;
}

int32_t ZkCanMsg_createTx(ZkSCanMsg **out, ZkSCanCh *ch_arg, uint32_t id, int32_t format)
{
    const char *func = "ZkCanMsg_createTx";
    zkcan_place *at = ZKCAN_HERE;
    int32_t code;
    ZkSCanCh *ch = creator_channel(out, ch_arg, false, "pMsg", func, at, code);
    if (!ch)
        return code;
    if (int32_t r = check_format_and_id(ch, id, format, func, at))
        return r;
    ZkSCanMsgList &list = ch->messages->list[format];
    if (ZkSCanMsg *hit = ZkCanMsg_bsearch(id, list.items, list.count)) {
        *out = hit;
        return 2;
    }
    ZkSCanMsg *msg = nullptr;
    if (build_tx_queue(msg, ch, "ZkCanMsg_createTxQueue", at) != 0) {
        ZKCAN_ERROR_ALLOC(ch->descriptor, func);
        return 3;
    }
    msg->type = ZKCAN_MSG_TYPE_TX;
    msg->item.id = id;
    msg->item.format = format;
    msg->item.rtr = ZKCAN_MSG_RTR_DISABLED;
    if (append(list, msg) != 0) {
        remove_from(ch->messages->list[ZKCAN_LIST_TX_ALL], msg);
        ZkBusSignal_disconnect(&ch->signals[ZKCAN_SIG_TRANSMIT], msg);
        discard(msg);
        ZKCAN_ERROR_ALLOC(ch->descriptor, func);
        return 3;
    }
    sort_list(list);
    *out = msg;
    return 0;
}

int32_t ZkCanMsg_createRx(ZkSCanMsg **out, ZkSCanCh *ch_arg, uint32_t id, int32_t format)
{
    const char *func = "ZkCanMsg_createRx";
    zkcan_place *at = ZKCAN_HERE;
    int32_t code;
    ZkSCanCh *ch = creator_channel(out, ch_arg, false, "pMsg", func, at, code);
    if (!ch)
        return code;
    if (int32_t r = check_format_and_id(ch, id, format, func, at))
        return r;
    ZkSCanMsgList &list = ch->messages->list[ZKCAN_LIST_RX_BASE + format];
    if (ZkSCanMsg *hit = ZkCanMsg_bsearch(id, list.items, list.count)) {
        *out = hit;
        return 2;
    }
    ZkSCanMsg *msg = nullptr;
    if (ZkCanMsg_create(&msg, &list, ch) != 0) {
        ZKCAN_ERROR_ALLOC(ch->descriptor, func);
        return 3;
    }
    msg->type = ZKCAN_MSG_TYPE_RX;
    msg->item.id = id;
    msg->item.state = ZKCAN_RUN_STOPPED;
    msg->item.format = format;
    msg->item.count = 0;
    msg->item.rtr = ZKCAN_MSG_RTR_DISABLED;
    msg->item.direction = ZKCAN_MSG_DIR_RX;
    sort_list(list);
    *out = msg;
    return 0;
}

int32_t ZkCanMsg_createRxMonitor(ZkSCanMsg **out, ZkSCanCh *ch_arg)
{
    const char *func = "ZkCanMsg_createRxMonitor";
    zkcan_place *at = ZKCAN_HERE;
    int32_t code;
    ZkSCanCh *ch = creator_channel(out, ch_arg, true, "pMsg", func, at, code);
    if (!ch)
        return code;
    return create_monitor(out, ch, ZKCAN_LIST_RX_MONITOR, ZKCAN_ITEM_SIZE_SHORT, 1, 1, func, at);
}

int32_t ZkCanMsg_createDataMonitor(ZkSCanMsg **out, ZkSCanCh *ch_arg, int32_t depth)
{
    const char *func = "ZkCanMsg_createDataMonitor";
    zkcan_place *at = ZKCAN_HERE;
    int32_t code;
    ZkSCanCh *ch = creator_channel(out, ch_arg, false, "pDataMonitor", func, at, code);
    if (!ch)
        return code;
    // The depth has no limit of its own. The ring module ends the application
    // for a ring of more than 2^31 - 1 bytes (and a negative depth would ask
    // it for billions of elements): such a depth is refused instead.
    const int32_t largest = int32_t(0x7FFFFFFFu / sizeof(ZkSCanMsgUpdate)) - 1;
    if (depth < 0 || depth > largest) {
        ZKCAN_INFO(func, 36, "%s: The selected buffer size %d exceeds the allowed range (%d to %d).", ch->descriptor,
                   int(depth), 0, int(largest));
        return 36;
    }
    return create_monitor(out, ch, ZKCAN_LIST_DATA_MONITOR, sizeof(ZkSCanMsgUpdate), depth, uint32_t(depth), func, at);
}
