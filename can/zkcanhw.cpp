#include "can/zkcanhw.h"

#include <cstring>

#include "can/zkcanprint.h"
#include "frame/cfg.h"
#include "host/vcm.h"

extern "C" {
ZkCanBoardSlot g_ZkCanBoards[ZKCAN_SLOTS];
}

namespace {

bool registered;

}  // namespace

void ZkCanHw_forget()
{
    std::memset(g_ZkCanBoards, 0, sizeof g_ZkCanBoards);
    registered = false;
}

void ZkCanHw_forgetChannel(const ZkSCanCh *ch)
{
    for (ZkCanBoardSlot &s : g_ZkCanBoards)
        for (ZkSCanCh *&c : s.channel)
            if (c == ch)
                c = nullptr;
}

void ZkCanHw_forgetBoard(const ZkSCanBoard *board)
{
    for (ZkCanBoardSlot &s : g_ZkCanBoards)
        if (s.board == board)
            s.board = nullptr;
}

int32_t ZkCanBoardHw_getType(uint32_t address, ZkCanBoardType *out_type)
{
    int32_t slot = ZkCanBoard_slotOf(address);
    uint16_t cls = zk7310_io_cfg_word(4 + slot);
    uint16_t type = zk7310_io_cfg_word(20 + slot);
    if (cls == 96 && type == 1)
        *out_type = ZKCAN_BOARD_CANFD;
    else if (cls == 64 && type == 1)
        *out_type = ZKCAN_BOARD_TP1;
    else {
        *out_type = ZKCAN_BOARD_NONE;
        return 5;
    }
    return 0;
}

int32_t ZkCanBoardHw_Setup(ZkSCanBoard *board, uint32_t address)
{
    const char *func = "ZkCanBoardHw_Setup";
    if (!board) {
        ZKCAN_WARN_NULL(g_ZkCanDefaultDescriptor, "Board", func);
        return 1;
    }
    if (!zkcan_type_is(board->typeName, "ZkSCanBoard")) {
        ZKCAN_WARN_TYPE("ZkSCanBoard", func);
        return 128;
    }
    ZkCanBoardType type;
    if (ZkCanBoardHw_getType(address, &type) == 5)
        return 5;
    board->type = type;
    board->address = address;
    board->slot = ZkCanBoard_slotOf(address);
    g_ZkCanBoards[board->slot].board = board;
    if (!registered) {
        registered = true;
        vcm_module_entry *e = vcm_module_register(VCM_ID_CAN, vcm_module_find(VCM_ID_HBLIB7310, nullptr),
                                                  "CAN Communication Module", 3, 4, 0, VCM_SPB_RELEASE, 0, 0, 0, 0);
        if (e)
            vcm_module_status_set(e, VCM_STATUS_RUNNING);
    }
    return 0;
}

int32_t ZkCanChHw_Setup(ZkSCanCh *ch)
{
    if (!zkcan_type_is(ch, "ZkSCanCh")) {
        ZKCAN_WARN_TYPE("ZkSCanCh", "ZkCanChHw_Setup");
        return 128;
    }
    g_ZkCanBoards[ch->board->slot].channel[ch->index] = ch;
    switch (ch->board->type) {
    case ZKCAN_BOARD_TP1:
    case ZKCAN_BOARD_CANFD:
        return 5;  // no hardware back end in this build yet
    default:
        return 0;
    }
}
