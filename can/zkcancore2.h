// The CAN channel API's back end on the CAN FD interface module: one record
// per channel, embedding the register driver's channel record, the channel's
// TJA1145 handle and six upward bus signals (received frames, configuration
// reports, bus errors, bus state, statistics, generator events). The
// channel's bus signals reach the slots here; the module is polled.
#pragma once

#include <cstdint>

#include "can/zk8615.h"
#include "can/zkbussignal.h"
#include "can/zkcanch.h"
#include "can/zktja1145.h"

struct ZkSCanBusStat;
struct ZkSCanBusStatConfig;
struct ZkSCanEfgConfig;
struct ZkSCanPnConfig;

struct ZkSCanCore2 {
    char typeName[32];  // "ZkSCanCore2"
    Zk8615Ch ch;
    uint32_t rxStampLow;
    uint32_t rxStampHigh;
    double timeOffset;  // module time - processor time, s
    ZkBusSignal SigUpdateRxMsg;
    ZkBusSignal SignalChannelCfgChanged;
    ZkBusSignal pCbChannelEvent;
    ZkBusSignal pCbBusState;
    ZkBusSignal pCbBusStat;
    ZkBusSignal SigEfgEvent;
    int32_t efgActive;
    int32_t busStatActive;
    int32_t lastBusState;
    int32_t trcvCode;
    uint32_t clock;  // Hz, register 0x230 x 1000
    zktja1145 *trcv;
    double trcvReadTime;
    int32_t wupReadFailed;
    double wupReadTime;
    uint32_t trcvStatus;
    uint32_t wupBits;
};

extern const char g_ZkCanCore2DefaultDescriptor[];

enum : uint32_t {
    ZKCORE2_TX_FIFO = 32,
    ZKCORE2_RX_PER_UPDATE = 256,  // frames one update takes at most (a flooding module cannot hold the task)
};

int32_t ZkCanCore2_initBoard(uint32_t moduleAddress);
int32_t ZkCanCore2_create(ZkSCanCore2 **out, uint32_t moduleAddress, uint32_t channel);
int32_t ZkCanCore2_destroy(ZkSCanCore2 *core);
// signals: the channel's eight, apply .. transmit, in their order.
int32_t ZkCanCore2_setupChannel(ZkSCanCh *ch, ZkBusSignal *signals, ZkBusSlot rxCb, ZkBusSlot cfgCb,
                                ZkBusSlot eventCb, ZkBusSlot busStateCb);
int32_t ZkCanCore2_setupBusStat(ZkSCanCh *ch, ZkSCanBusStat *stat, ZkBusSignal *apply, ZkBusSlot cb);
int32_t ZkCanCore2_setupEfg(ZkSCanCh *ch, ZkBusSignal *apply, ZkBusSignal *trigger, ZkBusSlot cb);
int32_t ZkCanChCore2_setupInventory(ZkSCanCh *ch);

// slots (user data: the channel)
int32_t ZkCanCore2_applyCh(void *ch, void *config);
int32_t ZkCanCore2_startCh(void *ch, void *);
int32_t ZkCanCore2_stopCh(void *ch, void *);
int32_t ZkCanCore2_updateCh(void *ch, void *);
int32_t ZkCanCore2_transmitMsg(void *ch, void *item);
int32_t ZkCanCore2_applyBusStat(void *ch, void *config);
int32_t ZkCanCore2_applyEfg(void *ch, void *config);
int32_t ZkCanCore2_triggerEf(void *ch, void *);
int32_t ZkCanCore2_applyPn(void *ch, void *config);
int32_t ZkCanCore2_startPn(void *ch, void *);
int32_t ZkCanCore2_stopPn(void *ch, void *);

int32_t ZkCanCore2_setupTrx(ZkSCanCh *ch);
int32_t ZkCanCore2_updateRxMsg(ZkSCanCore2 *core, int32_t first);
void ZkCanCore2_signalBusStatEvent(ZkSCanCore2 *core);
void ZkCanCore2_signalEfgEvent(ZkSCanCore2 *core);
double ZkCanCore2_decodeToFloat64(const uint32_t words[2]);
void ZkCanCore2_encodeToUInt64(uint32_t words[2], double seconds);
// Time-synchronisation hooks of the module's slot (results unused).
int ZkCanCore2_synchTime(int slot);
int ZkCanCore2_simstateStop(int slot);
int ZkCanCore2_simstatePause(int slot);

int32_t ZkCanCore2_getTrcvState(ZkSCanCh *ch, int32_t *state);
int32_t ZkCanCore2_getTrcvWakeupState(ZkSCanCh *ch, int32_t *state);
int32_t ZkCanCore2_setTrcvMode(ZkSCanCh *ch, uint32_t mode);
int32_t ZkCanCore2_setTrcvAutoWupMode(ZkSCanCh *ch, uint32_t mode);
int32_t ZkCanCore2_WupSwitchSet(ZkSCanCh *ch, uint32_t sw);
int32_t ZkCanCore2_initPn(ZkSCanCh *ch);
int32_t ZkCanCore2_setPnBaudRate(ZkSCanCh *ch, uint32_t baudrate);
int32_t ZkCanCore2_setPnId(ZkSCanCh *ch, uint32_t id, int32_t format);
int32_t ZkCanCore2_setPnIdMask(ZkSCanCh *ch, uint32_t mask);
int32_t ZkCanCore2_setPnDataLen(ZkSCanCh *ch, uint32_t length);
int32_t ZkCanCore2_setPnDataMask(ZkSCanCh *ch, const uint8_t *mask);
int32_t ZkCanCore2_setPnDataIgnore(ZkSCanCh *ch, uint32_t ignore);
