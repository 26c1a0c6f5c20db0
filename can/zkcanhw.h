// CAN hardware dispatch: from a board address to its back end. The slot's
// I/O configuration tells which module sits there (class 96/type 1: the
// CAN FD module, 7; class 64/type 1: the classic CAN type-1 module, 6); the
// slot table g_ZkCanBoards records boards and channels; channel set-up wires
// a channel's bus signals to its back end.
#pragma once

#include <cstdint>

#include "can/zkcanboard.h"
#include "can/zkcanch.h"

struct ZkCanBoardSlot {
    ZkSCanBoard *board;
    ZkSCanCh *channel[2];
};

enum : uint32_t { ZKCAN_SLOTS = 16 };

extern "C" {
extern ZkCanBoardSlot g_ZkCanBoards[ZKCAN_SLOTS];
}

int32_t ZkCanBoardHw_getType(uint32_t address, ZkCanBoardType *out_type);  // 0, 5 (out 1)
int32_t ZkCanBoardHw_Setup(ZkSCanBoard *board, uint32_t address);
int32_t ZkCanChHw_Setup(ZkSCanCh *ch);

// Forgets a channel or board that goes away, so the table names nothing freed.
void ZkCanHw_forgetChannel(const ZkSCanCh *ch);
void ZkCanHw_forgetBoard(const ZkSCanBoard *board);

// Tests: an empty table and registration flag.
void ZkCanHw_forget();
