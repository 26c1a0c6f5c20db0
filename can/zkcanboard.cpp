#include "can/zkcanboard.h"

#include <cstring>

#include "can/zkcanch.h"
#include "can/zkcanhw.h"
#include "can/zkcanmsgsrv.h"
#include "can/zkcanpn.h"
#include "can/zkcanprint.h"
#include "frame/heap.h"
#include "frame/intlock.h"

extern "C" {
ZkLinkedList g_pZkCanBoardList = {&g_pZkCanBoardList, &g_pZkCanBoardList};
}

namespace {

double last_service_time;

}  // namespace

// The type name's place is worked out without a member access: `b` may be
// any pointer at all (misaligned included) until the look-up says it is a board.
bool ZkCanBoard_isLive(const ZkSCanBoard *b)
{
    return b && zkcan_type_is(reinterpret_cast<const char *>(b) + offsetof(ZkSCanBoard, typeName), "ZkSCanBoard");
}

void ZkCanBoard_forget()
{
    ZkLinkedList_init(&g_pZkCanBoardList);
    last_service_time = 0.0;
}

int32_t ZkCanBoard_create(ZkSCanBoard **out, uint32_t address)
{
    const char *func = "ZkCanBoard_create";
    if (!out) {
        ZKCAN_WARN_NULL(g_ZkCanDefaultDescriptor, "pBoard", func);
        return 1;
    }
    uint32_t lock = zk_int_lock();
    *out = nullptr;
    for (ZkLinkedList *l = g_pZkCanBoardList.next; l != &g_pZkCanBoardList; l = l->next) {
        ZkSCanBoard *b = ZkCanBoard_of(l);
        if (b->address == address) {
            // Held at its top: a count come round would free the board
            // under the handles given.
            if (b->refCount < INT32_MAX)
                ++b->refCount;
            *out = b;
            zk_int_unlock(lock);
            return 2;
        }
    }
    auto *b = static_cast<ZkSCanBoard *>(zkcan_object_new(sizeof(ZkSCanBoard), "ZkSCanBoard", offsetof(ZkSCanBoard, typeName)));
    if (!b) {
        zk_int_unlock(lock);
        ZKCAN_ERROR_ALLOC(g_ZkCanDefaultDescriptor, func);
        return 3;
    }
    int32_t r = ZkCanBoardHw_Setup(b, address);
    if (r != 0 && r != 6) {
        ZkCanHw_forgetBoard(b);
        zkcan_object_free(b, offsetof(ZkSCanBoard, typeName));
        zk_int_unlock(lock);
        ZKCAN_ERROR_NO_HW(g_ZkCanDefaultDescriptor, func);
        return 5;
    }
    b->refCount = 1;
    ZkLinkedList_insertFirst(&b->link, &g_pZkCanBoardList);
    *out = b;
    zk_int_unlock(lock);
    return b->type == ZKCAN_BOARD_SIM ? 6 : 0;
}

int32_t ZkCanBoard_destroy(ZkSCanBoard **pboard)
{
    const char *func = "ZkCanBoard_destroy";
    if (!pboard) {
        ZKCAN_WARN_NULL(g_ZkCanDefaultDescriptor, "pBoard", func);
        return 1;
    }
    ZkSCanBoard *b = *pboard;
    if (!b) {
        ZKCAN_WARN_NULL(g_ZkCanDefaultDescriptor, "*pBoard", func);
        return 1;
    }
    if (!ZkCanBoard_isLive(b)) {
        ZKCAN_WARN_TYPE("ZkSCanBoard", func);
        return 128;
    }
    {
        zk_int_guard lock;
        *pboard = nullptr;
        // A board kept for its channels has given back every handle; a
        // stale copy's destroy must not count the next create's away.
        if (b->refCount > 0)
            --b->refCount;
        b = ZkCanBoard_unlinkUnused(b);
    }
    ZkCanBoard_release(b);
    return 0;
}

ZkSCanBoard *ZkCanBoard_unlinkUnused(ZkSCanBoard *b)
{
    // A board whose channels live on stays listed (count 0) for them:
    // they name it, and a later create finds it again.
    if (b->refCount > 0 || b->channel[0] || b->channel[1])
        return nullptr;
    // Unlinked with its own links left as they were: a board list walk
    // standing on it (a user's callback destroyed it) carries on from it.
    ZkLinkedList_deleteInternal(b->link.prev, b->link.next);
    return b;
}

void ZkCanBoard_release(ZkSCanBoard *b)
{
    if (!b)
        return;
    {
        zk_int_guard lock;
        ZkCanHw_forgetBoard(b);  // the slot table keeps no freed board
    }
    zkcan_object_free(b, offsetof(ZkSCanBoard, typeName));
}

int32_t ZkCanBoard_update(ZkSCanBoard *board)
{
    const char *func = "ZkCanBoard_update";
    if (!board) {
        ZKCAN_WARN_NULL(g_ZkCanDefaultDescriptor, "Board", func);
        return 1;
    }
    if (!ZkCanBoard_isLive(board)) {
        ZKCAN_WARN_TYPE("ZkSCanBoard", func);
        return 128;
    }
    zkcan_dispatch dispatch;
    for (ZkSCanCh *ch : board->channel) {
        if (ch)
            ZkCanCh_update(ch);
        if (!ZkCanBoard_isLive(board))
            break;  // a user's callback destroyed it
    }
    return 0;
}

int32_t ZkCanBoard_updateAll()
{
    zkcan_dispatch dispatch;
    for (ZkLinkedList *l = g_pZkCanBoardList.next; l != &g_pZkCanBoardList;) {
        ZkSCanBoard *b = ZkCanBoard_of(l);
        if (!ZkCanBoard_isLive(b)) {
            ZKCAN_WARN_TYPE("ZkSCanBoard", "ZkCanBoard_updateAll");
            return 128;
        }
        ZkCanBoard_update(b);
        // Boards a user's callback took out of the list are passed over.
        do
            l = l->next;
        while (l != &g_pZkCanBoardList && l->prev->next != l);
    }
    return 0;
}

int32_t ZkCanBoard_service()
{
    const char *func = "ZkCanBoard_service";
    double t = getCurrentHwTime();
    if (last_service_time + 0.001 > t)
        return 0;
    last_service_time = t;
    for (ZkLinkedList *l = g_pZkCanBoardList.next; l != &g_pZkCanBoardList; l = l->next) {
        ZkSCanBoard *b = ZkCanBoard_of(l);
        if (!b) {
            ZKCAN_WARN_NULL(g_ZkCanDefaultDescriptor, "pBoard", func);
            return 1;
        }
        if (!ZkCanBoard_isLive(b)) {
            ZKCAN_WARN_TYPE("ZkSCanBoard", func);
            return 128;
        }
        for (ZkSCanCh *ch : b->channel) {
            if (!ch)
                continue;
            if (int32_t r = ZkCanCh_apply(ch))
                ZKCAN_WARNING(func, 165, "ZkCanBoard_service() Problem from internal ZkCanCh_apply()=0x%x", unsigned(r));
            if (ch->pn)
                if (int32_t r = ZkCanPn_apply(ch->pn))
                    ZKCAN_WARNING(func, 166, "ZkCanBoard_service() Problem from internal ZkCanPn_apply()=0x%x",
                                  unsigned(r));
        }
    }
    return 0;
}
