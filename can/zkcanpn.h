// Partial networking (selective wake-up): the wake-up frame a sleeping
// channel's transceiver waits for. Setters record each change in the change
// mask; apply hands the record to the back end on the channel's applyPn
// signal, start and stop fire startPn and stopPn.
#pragma once

#include <cstdint>

struct ZkSCanCh;

extern const char g_ZkCanPnDefaultDescriptor[];  // "ZkCanPn"

// Change-mask bits.
enum : uint32_t {
    ZKCAN_PN_CHG_BAUDRATE = 0x1,
    ZKCAN_PN_CHG_ID = 0x2,
    ZKCAN_PN_CHG_IDMASK = 0x4,
    ZKCAN_PN_CHG_DATALEN = 0x8,
    ZKCAN_PN_CHG_DATAIGNORE = 0x10,
    ZKCAN_PN_CHG_DATAMASK = 0x20,
};

enum : uint32_t { ZKCAN_PN_TRANSCEIVER = 10 };

struct ZkSCanPnConfig {
    uint32_t baudRate;
    uint32_t id;
    uint32_t idMask;
    int32_t format;
    uint32_t dataLen;
    uint32_t dataIgnore;
    uint32_t dataMask[8];
    int32_t active;
    uint32_t changeMask;
};

struct ZkSCanPn {
    char typeName[32];  // "ZkSCanPn"
    ZkSCanCh *channel;
    ZkSCanPnConfig config;
    uint32_t lastBaudRate;
    uint8_t lastFormat;
    uint32_t lastId;
    uint32_t lastIdMask;
    uint8_t lastDataIgnore;
    uint8_t lastDataLen;
    uint8_t lastDataMask[8];
    uint32_t setFlags;  // bit 0 identifier mask, bit 1 data mask set at least once
};

int32_t ZkCanPn_create(ZkSCanPn **out, void *ch);
int32_t ZkCanPn_setBaudRate(ZkSCanPn *pn, uint32_t rate);
int32_t ZkCanPn_setId(ZkSCanPn *pn, uint32_t id, int32_t format);
int32_t ZkCanPn_setIdMask(ZkSCanPn *pn, uint32_t mask);
int32_t ZkCanPn_setDataLen(ZkSCanPn *pn, uint32_t length);
int32_t ZkCanPn_setDataMask(ZkSCanPn *pn, const uint8_t *mask);
int32_t ZkCanPn_setDataIgnore(ZkSCanPn *pn, int32_t ignore);
int32_t ZkCanPn_apply(ZkSCanPn *pn);
int32_t ZkCanPn_start(ZkSCanPn *pn);
int32_t ZkCanPn_stop(ZkSCanPn *pn);
uint32_t ZkCanPn_findPNBaudRate(uint32_t rate);

// Frees every partial-networking object the channel made (its destruction).
void ZkCanPn_destroyAll(ZkSCanCh *ch);

// Tests: forget the objects of channels that went with the board's memory.
void ZkCanPn_forget();
