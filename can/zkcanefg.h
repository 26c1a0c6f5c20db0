// Error frame generator objects: the channel's hardware generators offered
// to the application, numbered 1..N (the inventory's "NUM_EFG"). A generator
// keeps a frame condition, a mode and a number; start, stop and apply hand
// its configuration record to the back end on the channel's generator apply
// signal, a trigger goes on the trigger signal, and the back end reports a
// finished generator through ZkCanEfg_signalEfgEvent.
#pragma once

#include <cstdint>

struct ZkSCanCh;

using ZkCanEfgEventCb = void (*)(void *user_data);

enum : int32_t {
    ZKCAN_EFG_STATE_IDLE = 1,
    ZKCAN_EFG_STATE_RUNNING = 2,
    ZKCAN_EFG_STATE_FINISHED = 3,
    ZKCAN_MSG_BRS_BOTH = 3,
};

struct ZkSCanEfg {
    char typeName[32];  // "ZkSCanEfg"
    ZkSCanCh *channel;
    uint32_t index;
    int32_t active;
    ZkCanEfgEventCb eventCallback;
    void *eventUserData;
    uint32_t id;
    uint32_t idMask;
    uint8_t data[8];
    uint8_t dataMask[8];
    uint32_t control;  // DLC bits 0-3, FD 0x20, BRS 0x40
    uint8_t controlMask;
    int32_t rtr;
    int32_t format;
    int32_t mode;
    uint16_t number;
    int32_t state;
};

// The record handed to the back end; data bytes packed byte 0 in bits 0-7.
struct ZkSCanEfgConfig {
    uint32_t active;
    uint32_t id;
    uint32_t idMask;
    uint32_t data0;
    uint32_t dataMask0;
    uint32_t data4;
    uint32_t dataMask4;
    uint16_t number;
    uint8_t control;
    uint8_t controlMask;
    uint8_t mode;
    uint8_t index;
};

// Event record of the back end: first byte the finished generator's index.
struct ZkSCanEfgEvent {
    uint8_t index;
};

int32_t ZkCanEfg_create(ZkSCanEfg **out, ZkSCanCh *ch, uint32_t number);
int32_t ZkCanEfg_destroy(ZkSCanCh *ch);
int32_t ZkCanEfg_setNumber(ZkSCanEfg *efg, int32_t mode, uint16_t number);
int32_t ZkCanEfg_setDlc(ZkSCanEfg *efg, int32_t dlc_mask, int32_t dlc);
int32_t ZkCanEfg_setData(ZkSCanEfg *efg, const uint8_t *data_mask, const uint8_t *data);
int32_t ZkCanEfg_setId(ZkSCanEfg *efg, uint32_t id_mask, uint32_t id, int32_t format);
int32_t ZkCanEfg_setRtr(ZkSCanEfg *efg, int32_t rtr);
int32_t ZkCanEfg_setBrs(ZkSCanEfg *efg, int32_t brs);
int32_t ZkCanEfg_getState(ZkSCanEfg *efg, int32_t *state);
int32_t ZkCanEfg_start(ZkSCanEfg *efg);
int32_t ZkCanEfg_stop(ZkSCanEfg *efg);
int32_t ZkCanEfg_apply(ZkSCanEfg *efg);
int32_t ZkCanEfg_sendErrorFrame(ZkSCanEfg *efg);
int32_t ZkCanEfg_connectEvent(ZkSCanEfg *efg, ZkCanEfgEventCb cb, void *user_data);
// Slot of the back end's generator event: (channel, ZkSCanEfgEvent).
int32_t ZkCanEfg_signalEfgEvent(void *ch, void *event);
int32_t ZkCanEfg_copyConfig(ZkSCanEfg *efg, ZkSCanEfgConfig *out);
