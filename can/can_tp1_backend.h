// Back end of the CAN channel API on the classic CAN type-1 module (board
// type 6): the channel's bus signals turned into calls of the module's
// slave-processor driver (io/can_tp1.h), and the driver's frames,
// acknowledgements, bus states and statistics turned back into message
// items and channel reports.
#pragma once

#include <cstdint>

#include "can/zkbussignal.h"
#include "can/zkcanch.h"
#include "io/can_tp1.h"

// Per slot and channel, zero at load, never freed.
struct ZkCanChTp1State {
    can_tp1_service_rec *busStateService;
    can_tp1_service_rec *statService;
    can_tp1_service_rec statSnapshot;  // the statistics service as last read
    double statPeriod;
    double lastStatRequest;
    double busStatePeriod;
    double lastBusStateRequest;
    ZkBusSignal statCallback;          // "call pCanChXXXX->pCbBusStat()"
    uint32_t statEnabled;
    uint32_t lastBusState;
    uint32_t autoBusOffRecovery;
    uint32_t started;
    uint32_t busStatePending;
};
extern ZkCanChTp1State g_ZkCanChXXXX[16][2];

// The state record and the driver channel of a channel object.
ZkCanChTp1State &ZkCanChTp1_state(const ZkSCanCh *ch);
can_tp1_channel_rec *ZkCanChTp1_driver(const ZkSCanCh *ch);

constexpr double ZKCAN_TP1_WAIT = 1.0;        // hardware waits of start and transmit set-up
constexpr double ZKCAN_TP1_BUS_STATE_PERIOD = 0.5;

int32_t ZkCanChTp1_setupInventory(ZkSCanCh *ch);
int32_t ZkCanChTp1_apply(void *ch, void *record);
uint32_t ZkCanChTp1_getSamplePoint(uint32_t btr0, uint32_t btr1);
void ZkCanChTp1_getBitTiming(const can_tp1_channel_rec *h, ZkSCanBitTiming *out);
int32_t ZkCanChTp1_applyBusStat(void *ch, void *record);
int32_t ZkCanTp1_initPn(ZkSCanCh *ch);
int32_t ZkCanTp1_setPnBaudRate(ZkSCanCh *ch, uint32_t rate);
int32_t ZkCanTp1_setPnId(ZkSCanCh *ch, uint32_t id, int32_t format);
int32_t ZkCanTp1_setPnIdMask(ZkSCanCh *ch, uint32_t mask);
int32_t ZkCanTp1_setPnDataLen(ZkSCanCh *ch, uint32_t length);
int32_t ZkCanTp1_setPnDataMask(ZkSCanCh *ch, const uint8_t *mask);
int32_t ZkCanTp1_setPnDataIgnore(ZkSCanCh *ch, uint32_t flag);
int32_t ZkCanTp1_applyPn(void *ch, void *record);
int32_t ZkCanTp1_startPn(void *ch, void *);
int32_t ZkCanTp1_stopPn(void *ch, void *);

// ---- run time ----
int32_t ZkCanChTp1_start(void *ch, void *);
int32_t ZkCanChTp1_stop(void *ch, void *);
int32_t ZkCanChTp1_update(void *ch, void *);
int32_t ZkCanChTp1_transmit(void *ch, void *item);
int32_t ZkCanChTp1_initRx(can_tp1_channel_rec *h);
int32_t ZkCanChTp1_initTx(can_tp1_channel_rec *h);
void ZkCan_unpackBlockCanTp1(const uint32_t *words, uint8_t *bytes, uint32_t length);
void ZkCanMsgTp1_rxCb(can_tp1_msg_rec *msg, const uint32_t *words);

// Tests: every state record back to zero.
void ZkCanTp1_forget();
