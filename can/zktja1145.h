// Driver of the NXP TJA1145 CAN transceiver (partial networking) behind a
// channel's SPI master: one 16-bit SPI word per register access (first byte
// address << 1 | read flag, second byte the data). It keeps shadow copies of
// the registers it modifies and takes read-modify-write bits from them.
#pragma once

#include <cstdint>

#include "can/zkcanspi.h"

struct zktja1145_pn {
    uint32_t baudrate;
    uint32_t id;
    uint16_t extended;
    uint32_t idMask;
    uint16_t dataLen;
    uint16_t dataIgnore;
    uint16_t autoWupMode;
    uint16_t pnEnabled;
};

// Shadow order: 0x01, 0x04, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x20, 0x23, 0x26, 0x2F, 0x4C.
enum : unsigned { ZKTJA_SHADOWS = 12 };

struct zktja1145 {
    zkcanspi_handle *spi;
    uint16_t accessId;
    uint16_t deviceId;  // 0 until checked, then 0x70 or 0x74
    uint32_t status;    // 0 new, 1 error, 2 ready
    uint32_t mode;      // 0, 1 normal, 2 standby, 3 sleep, 5 listen-only
    uint32_t canMode;   // 0, 3 active, 4 listen-only
    zktja1145_pn *pn;
    uint32_t awakened;
    uint8_t *shadow;
};

int zktja1145_init(zktja1145 **out, zkcanspi_handle *spi, uint16_t accessId);
// Frees the record and its buffers, not its SPI handle; null is ignored.
void zktja1145_release(zktja1145 *t);
int zktja1145_checkDeviceId(zktja1145 *t);
int zktja1145_setDefaultConfig(zktja1145 *t);
int zktja1145_setBaudrate(zktja1145 *t, uint32_t baudrate);
int zktja1145_setIdentifier(zktja1145 *t, uint32_t id, uint16_t extended);
int zktja1145_setIdentifierMask(zktja1145 *t, uint32_t mask);
int zktja1145_setDataLen(zktja1145 *t, uint16_t length);
int zktja1145_setDataMask(zktja1145 *t, const uint8_t *data);
int zktja1145_setDataIgnore(zktja1145 *t, uint16_t ignore);
int zktja1145_enablePN(zktja1145 *t);
int zktja1145_disablePN(zktja1145 *t);
int zktja1145_setValidPNCfg(zktja1145 *t);
int zktja1145_setInvalidPNCfg(zktja1145 *t);
int zktja1145_getPNCfg(zktja1145 *t);
int zktja1145_setAutoWupMode(zktja1145 *t, uint16_t mode);
int zktja1145_getAutoWupMode(zktja1145 *t, uint16_t *mode);
int zktja1145_setWupFlag(zktja1145 *t);
int zktja1145_resetWupFlag(zktja1145 *t);
int zktja1145_getWupFlag(zktja1145 *t);
int zktja1145_disableWupEvent(zktja1145 *t);
int zktja1145_setCanActive(zktja1145 *t);
int zktja1145_setMode(zktja1145 *t, uint32_t mode);
int zktja1145_setNormalMode(zktja1145 *t);
int zktja1145_wasAwakened(zktja1145 *t);
int zktja1145_getWakeupStatus(zktja1145 *t, uint16_t *bits);
int zktja1145_getTransceiverStatus(zktja1145 *t, uint16_t *status);
int zktja1145_getMainStatusReg(zktja1145 *t, uint16_t *value);
int zktja1145_getTrcvStatusReg(zktja1145 *t, uint16_t *value);
int zktja1145_getSystemEventStatusReg(zktja1145 *t, uint16_t *value);
int zktja1145_getCanCtrlReg(zktja1145 *t, uint16_t *value);
uint16_t zktja1145_getDeviceId(zktja1145 *t);
uint32_t zktja1145_getInitStatus(zktja1145 *t);
uint32_t zktja1145_getMode(zktja1145 *t);
uint32_t zktja1145_getCanMode(zktja1145 *t);
void zktja1145_setDeviceReady(zktja1145 *t);
int zktja1145_getRegisterDump(zktja1145 *t, uint16_t dump[36]);
int zktja1145_loadShadowRegs(zktja1145 *t);
int zktja1145_getRegister(zktja1145 *t, uint16_t address, uint16_t *value);
int zktja1145_setRegister(zktja1145 *t, uint16_t address, uint16_t value);
int zktja1145_testSpi(zktja1145 *t);
