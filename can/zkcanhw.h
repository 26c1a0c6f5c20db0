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
// Undoes the set-up of a channel that goes away: its back end keeps no
// reference to it (or to its statistics object) and frees what it made for it.
void ZkCanChHw_Release(ZkSCanCh *ch);

// A channel object unchanged; a legacy channel handle of the classic CAN
// driver as the channel of its slot; anything else null.
ZkSCanCh *ZkCanHw_recoverFromLegacyChannel(void *p);

// The transceiver (wake-up) state from the channel's back end: the back
// end's code, 0 without a back end that knows transceivers.
int32_t ZkCanHw_getTransceiverState(ZkSCanCh *ch, int32_t *out, bool wakeup);

// Entry points of the CAN FD module's back end that the dispatch calls.
int32_t ZkCanCore2_getTrcvState(ZkSCanCh *ch, int32_t *out);
int32_t ZkCanCore2_getTrcvWakeupState(ZkSCanCh *ch, int32_t *out);

// Classic transmit-queue pair of a classic channel (the type-1 back end reads
// it): two rings of 48-byte items, depth 64, one refusing reader each.
struct ZkCanTxQueuePair {
    uint32_t ring1;
    uint32_t client1;
    uint32_t ring2;
    uint32_t client2;
    int32_t counter;  // acknowledged transmissions, counted by the back end
    int32_t slot;
    int32_t index;
    int32_t warned;   // set by the back end after its one-time warning
    void *hwQueue1;
    void *hwQueue2;
};

// The classic CAN driver's channel record (slave-processor I/O) and the
// leading words of it that the dispatch reads.
struct can_tp1_channel_rec;
struct can_tp1_ch_record {
    uint32_t address;
    int32_t slot;
    int32_t reserved;  // -1
    int32_t index;
};

extern "C" {
extern ZkCanTxQueuePair *g_ZkCanTxMsgs[ZKCAN_SLOTS][2];
}
// The classic driver's records by slot and channel index (null: none).
extern can_tp1_channel_rec *can_tp1_ch_map[ZKCAN_SLOTS][2];

int32_t ZkCanMsgHw_SetupTwoTxQueues(ZkSCanCh *ch);
// Frees every transmit-queue pair (the table's records outlive their channels).
void ZkCanMsgHw_freeTwoTxQueues();
int32_t ZkCanCh_getHandle(void **out, uint32_t address, uint32_t index);

// ---- entry points of the back ends that the dispatch calls ----
// The eight signals are the channel's first eight, in its order: apply,
// applyPn, start, startPn, stop, stopPn, update, transmit.

// CAN FD module (board type 7). The four upward slots take the channel as
// user data: received records (ZkSCanMsgUpdate), configuration reports
// (ZkCanChReport), channel events (one byte: bus error code + 1) and bus
// states (int32_t).
int32_t ZkCanCore2_initBoard(uint32_t address);
int32_t ZkCanCore2_setupChannel(ZkSCanCh *ch, ZkBusSignal *signals, ZkBusSlot rx_msg, ZkBusSlot cfg_changed,
                                ZkBusSlot channel_event, ZkBusSlot bus_state);
int32_t ZkCanCore2_setupBusStat(ZkSCanCh *ch, struct ZkSCanBusStat *stat, ZkBusSignal *apply, ZkBusSlot event);
int32_t ZkCanCore2_setupEfg(ZkSCanCh *ch, ZkBusSignal *apply, ZkBusSignal *trigger, ZkBusSlot event);

// Classic CAN type-1 module (board type 6).
int32_t ZkCanBoardTp1_init(uint32_t address);
int32_t ZkCanTp1_SetupChannel(ZkSCanCh *ch, ZkBusSignal *signals);
int32_t ZkCanTp1_setupBusStat(ZkSCanCh *ch, ZkBusSignal *apply, ZkBusSlot event);
void ZkCanTp1_releaseChannel(ZkSCanCh *ch);
int can_tp1_channel_pn_getTrcvState(can_tp1_channel_rec *ch, uint32_t *state);
int can_tp1_channel_pn_getWakeupState(can_tp1_channel_rec *ch, uint32_t *state);

// Forgets a channel or board that goes away, so the table names nothing freed.
void ZkCanHw_forgetChannel(const ZkSCanCh *ch);
void ZkCanHw_forgetBoard(const ZkSCanBoard *board);

// Tests: an empty table, no queue pairs and the registration flag clear.
void ZkCanHw_forget();
