#include "can/zkcanboard.h"

#include <cstring>

#include "can/zkcanch.h"
#include "can/zkcanhw.h"
#include "can/zkcanmsgsrv.h"
#include "can/zkcanprint.h"
#include "frame/heap.h"
#include "frame/intlock.h"

extern "C" {
ZkLinkedList g_pZkCanBoardList = {&g_pZkCanBoardList, &g_pZkCanBoardList};
}

namespace {

bool is_board(const ZkSCanBoard *b) { return zkcan_type_is(b->typeName, "ZkSCanBoard"); }

}  // namespace

void ZkCanBoard_forget()
{
    ZkLinkedList_init(&g_pZkCanBoardList);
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
            ++b->refCount;
            *out = b;
            zk_int_unlock(lock);
            return 2;
        }
    }
    auto *b = static_cast<ZkSCanBoard *>(hblib_calloc(1, sizeof(ZkSCanBoard)));
    if (!b) {
        zk_int_unlock(lock);
        ZKCAN_ERROR_ALLOC(g_ZkCanDefaultDescriptor, func);
        return 3;
    }
    std::strcpy(b->typeName, "ZkSCanBoard");
    int32_t r = ZkCanBoardHw_Setup(b, address);
    if (r != 0 && r != 6) {
        ZkCanHw_forgetBoard(b);
        hblib_free(b);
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
    if (!is_board(b)) {
        ZKCAN_WARN_TYPE("ZkSCanBoard", func);
        return 128;
    }
    {
        zk_int_guard lock;
        *pboard = nullptr;
        if (--b->refCount > 0)
            return 0;
        ZkLinkedList_delete(&b->link);
        // Neither the slot table nor the channels may keep the freed board.
        ZkCanHw_forgetBoard(b);
        for (ZkSCanCh *ch : b->channel)
            if (ch)
                ch->board = nullptr;
    }
    hblib_free(b);
    return 0;
}
