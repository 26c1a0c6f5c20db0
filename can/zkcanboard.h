// CAN board objects: one per CAN interface module in an I/O slot, found by
// the module's base address and shared by reference count. All boards sit in
// the circular board list, newest first; the background loop updates them
// all in every pass (ZkCanBoard_updateAll).
#pragma once

#include <cstdint>

#include "can/zklinkedlist.h"

struct ZkSCanCh;

using ZkCanBoardType = int32_t;

struct ZkSCanBoard {
    ZkLinkedList link;  // first: the board list is threaded through it
    char typeName[32];  // "ZkSCanBoard"
    ZkCanBoardType type;
    int32_t slot;
    uint32_t address;
    int32_t refCount;
    ZkSCanCh *channel[2];
};

extern "C" {
extern ZkLinkedList g_pZkCanBoardList;
}

inline ZkSCanBoard *ZkCanBoard_of(ZkLinkedList *link) { return reinterpret_cast<ZkSCanBoard *>(link); }

int32_t ZkCanBoard_create(ZkSCanBoard **out, uint32_t address);  // 0, 2 shared, 6 simulated; 1, 3, 5
int32_t ZkCanBoard_destroy(ZkSCanBoard **pboard);
// A board destroyed while its channels lived stays for them, and goes with
// the last: under the interrupt lock, once a channel has left it, this takes
// it out of the list when no handle and no channel names it any more and
// returns it for ZkCanBoard_release (null when it stays).
ZkSCanBoard *ZkCanBoard_unlinkUnused(ZkSCanBoard *b);
void ZkCanBoard_release(ZkSCanBoard *b);  // null is ignored
int32_t ZkCanBoard_update(ZkSCanBoard *board);
int32_t ZkCanBoard_updateAll();
int32_t ZkCanBoard_service();  // re-applies every channel, at most once per ms

// Slot of a board address: bits 21-24.
constexpr int32_t ZkCanBoard_slotOf(uint32_t address) { return int32_t((address >> 21) & 0xF); }

// Tests: an empty board list (the board's memory is cleared between cases).
// True for a live board object; any other pointer (misaligned included) is never read.
bool ZkCanBoard_isLive(const ZkSCanBoard *b);
void ZkCanBoard_forget();
