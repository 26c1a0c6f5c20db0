// Register driver of the CAN FD interface module (model 8615): two CAN FD
// channels in an FPGA behind the IP carrier, a clock synthesiser and a
// transceiver per channel, ID PROM and FRAM status words.
//
// The driver keeps an image of every register it changes field by field and
// writes the whole image. Registers are 16-bit at even offsets; a 32-bit
// register at X is X (bits 0-15) and X + 2 (bits 16-31). Channel 1's registers
// start at 0x0000, channel 2's at 0x2000; the FRAM interface and the ID PROM
// are module-global. All accesses go through `rwFunc` (can/zkcanfd7310.h).
#pragma once

#include <cstdint>

#include "can/zkpll_ics307.h"

// One phase's bit timing: codes as the register holds them, and the clock
// they were computed for.
struct Zk8615Btr {
    uint16_t Pseg2;  // time segment 2 in quanta - 2
    uint16_t Tseg1;  // time segment 1 in quanta - 1
    uint16_t Brp;    // prescaler - 2
    uint16_t Sjw;    // jump width - 1
    uint32_t clock;  // Hz
};

struct Zk8615Ch {
    uint32_t moduleAddress;
    int32_t moduleIndex;    // position in ip_tp1_address_table
    int32_t channel;        // 1 or 2
    uint32_t base;          // 0x0000 or 0x2000
    uint32_t clock;         // CAN core clock, Hz
    uint16_t ctrlImage;     // 0x100
    uint32_t intEnImage;    // 0x110
    uint32_t tdcImage;      // 0x11C
    uint32_t repeatImage;   // 0x12C
    uint32_t trafficImage;  // 0x130
    uint32_t busErrImage;   // 0x134
    uint32_t inventory[13];
    uint32_t statStamp;     // 0x404 at the last complete statistics read
    uint32_t trigImage;     // 0x800
    uint32_t efgImage[16][16];
    uint32_t rxCfgImage;    // 0x1800
    uint32_t txCfgImage;    // 0x1000
    uint16_t trcvModeImage; // 0xA0
    uint16_t switchImage;   // 0xA4
    ZkPllICS307 *pll;
    int32_t trcvKind;       // 0 none, 1 mode pin, 2 SPI transceiver (TJA1145)
    uint32_t arbiSamplePoint;  // percent
    uint32_t dataSamplePoint;  // percent
    uint32_t statPeriod;    // module clock ticks
    Zk8615Btr arbiBtr;
    Zk8615Btr dataBtr;
    int32_t canFdFeature;   // 1 classic, 2 CAN FD
    int32_t isoFeature;     // 4 ISO, 5 non-ISO, 0 not set
    int32_t trcvWakeupMode;
};

// Inventory word positions (register 0x200 + 4k, with the unread 0x20C/0x22C left out).
enum : unsigned {
    ZK8615_INV_210 = 4,
    ZK8615_INV_218 = 6,
    ZK8615_INV_228 = 10,
    ZK8615_INV_230 = 11,
    ZK8615_INV_234 = 12,
};

struct Zk8615TxMsg {
    uint32_t timeLow, timeHigh;  // both 0: untimed
    uint32_t id;
    uint32_t length;  // 0..64
    uint8_t ide, rtr, fdf, brs, timed;
    uint8_t data[64];
};

struct Zk8615RxMsg {
    uint32_t timeLow, timeHigh;
    uint32_t id;
    uint32_t length;
    uint8_t ide, rtr, fdf, brs, esi;
    uint8_t source;
    uint8_t own;
    uint8_t data[64];
};

struct Zk8615BusStat {
    uint32_t period;  // ticks
    uint32_t stamp;
    uint32_t reserved;
    uint16_t values[18];  // 0 bus load (65535 = 100 %), 1..17 counters of 0x40A..0x42A
};

// The generator configuration the error frame generator objects build.
struct ZkSCanEfgConfig;

// The driver's null-record check: warning 1 (rate-limited) and result 1.
// Needs can/zkcanprint.h where it is used.
#define ZK8615_NULL_CHECK(ptr, arg, func)                                  \
    do {                                                                   \
        if (!(ptr)) {                                                      \
            ZKCAN_WARN_NULL(g_Zk8615DefaultDescriptor, (arg), (func));     \
            return 1;                                                      \
        }                                                                  \
    } while (0)

extern uint8_t g_ZK8615_ModulInitFlag[16];
extern const char g_Zk8615DefaultDescriptor[8];

// ---- identification, initialisation, accessors ----
uint32_t Zk8615Board_init(uint32_t moduleAddress);
int Zk8615Ch_init(Zk8615Ch *pCh, uint32_t moduleAddress, uint32_t channel);
int ZK8615Module_readVersions(Zk8615Ch *pCh);
int Zk8615_resetController(Zk8615Ch *pCh);
int Zk8615_readInventory(Zk8615Ch *pCh);
int Zk8615_readFramSect(Zk8615Ch *pCh, uint16_t address, uint16_t *value);
int Zk8615_read(Zk8615Ch *pCh, uint16_t offset, uint16_t *value);
int Zk8615_write(Zk8615Ch *pCh, uint16_t offset, uint16_t value);
int Zk8615_read32(Zk8615Ch *pCh, uint16_t offset, uint32_t *value);
// `count` 32-bit registers from `offset` on, 4 apart, each as Zk8615_read32
// reads it; the last non-zero status.
int Zk8615_read32s(Zk8615Ch *pCh, uint16_t offset, uint32_t count, uint32_t *values);
int Zk8615_write32(Zk8615Ch *pCh, uint16_t offset, uint32_t value);
int Zk8615_readFram(Zk8615Ch *pCh, uint16_t offset, uint16_t *value);
int Zk8615_writeFram(Zk8615Ch *pCh, uint16_t offset, uint16_t value);
int Zk8615_readId(Zk8615Ch *pCh, uint16_t offset, uint16_t *value);

// ---- bit timing ----
uint32_t Zk8615_calcBitTiming(uint32_t clock, uint32_t baudrate, uint32_t samplePoint, Zk8615Btr *btr,
                              int32_t isoFeature, uint32_t firstPrescaler);
int Zk8615_configSamplePoint(Zk8615Ch *pCh, uint32_t samplePoint);
int Zk8615_configDataPhaseSamplePoint(Zk8615Ch *pCh, uint32_t samplePoint);
uint32_t Zk8615_configBaudRate(Zk8615Ch *pCh, uint32_t baudrate, uint32_t firstPrescaler);
int Zk8615_configDataPhaseBaudRate(Zk8615Ch *pCh, uint32_t baudrate, uint32_t firstPrescaler);
int ZK8615_setBusTimings(Zk8615Ch *pCh, uint32_t arbiBaud, uint32_t dataBaud, uint32_t arbiSp, uint32_t dataSp);
int ZK8615_getBusTimings(Zk8615Ch *pCh, uint32_t *arbiBaud, uint32_t *dataBaud, int32_t *arbiSp, int32_t *dataSp);
int ZK8615_setArbi_BTR(Zk8615Ch *Ch, Zk8615Btr btr);
int ZK8615_setData_BTR(Zk8615Ch *Ch, Zk8615Btr btr);
int ZK8615_getArbi_BTR(Zk8615Ch *Ch, uint16_t *pseg2, uint16_t *tseg1, uint16_t *brp, uint16_t *sjw);
int ZK8615_getData_BTR(Zk8615Ch *Ch, uint16_t *pseg2, uint16_t *tseg1, uint16_t *brp, uint16_t *sjw);
int ZK8615_setCanFdFeature(Zk8615Ch *Ch, int32_t feature);
int ZK8615_setCanFdFeature_ISO(Zk8615Ch *Ch, int32_t feature);
int Zk8615_getTransmitterDelay(Zk8615Ch *Ch, uint16_t *value);
int Zk8615_setTransmitterDelay(Zk8615Ch *Ch, uint32_t offset);
int Zk8615_disableTransmitterDelay(Zk8615Ch *Ch);
int Zk8615_getMeasuredTransmitterLoopDelay(Zk8615Ch *Ch, uint16_t *value);
int Zk8615_serviceTransmitterLoopDelay(Zk8615Ch *pCh);

// ---- windows ----
int Zk8615_configureRx(Zk8615Ch *pCh);
int Zk8615_configureTx(Zk8615Ch *pCh);
int Zk8615_enableMessageReception(Zk8615Ch *pCh);
int Zk8615_disableMessageReception(Zk8615Ch *pCh);
int Zk8615_enableAllInterrupts(Zk8615Ch *pCh);
int Zk8615_transmitMsg(Zk8615Ch *pCh, Zk8615TxMsg *pMsg);
int Zk8615_receiveMsg(Zk8615Ch *pCh, Zk8615RxMsg *pMsg, int readHigh);
// DLC <-> length of the windows: -1 for a length that cannot be sent.
int Zk8615_lengthToDlc(uint32_t length, bool fdf, uint32_t *bytes);
uint32_t Zk8615_dlcToLength(uint32_t dlc, bool fdf);

// ---- bus state, counters, statistics, generators ----
int Zk8615_getBusState(Zk8615Ch *pCh, int32_t *state);
int Zk8615_getTxErrorCount(Zk8615Ch *Ch, uint16_t *v);
int Zk8615_getRxErrorCount(Zk8615Ch *Ch, uint16_t *v);
int Zk8615_getTxArbiErrorCount(Zk8615Ch *Ch, uint8_t *v);
int Zk8615_getTxDataErrorCount(Zk8615Ch *Ch, uint8_t *v);
int Zk8615_getRxArbiErrorCount(Zk8615Ch *Ch, uint8_t *v);
int Zk8615_getRxDataErrorCount(Zk8615Ch *Ch, uint8_t *v);
int Zk8615_getBusTrafficRate(Zk8615Ch *Ch, uint16_t *v);
int Zk8615_getBusTrafficFrames(Zk8615Ch *Ch, uint32_t *v);
int Zk8615_setBusTrafficMode(Zk8615Ch *Ch, uint32_t mode);
int Zk8615_setBusTrafficRestart(Zk8615Ch *Ch, uint32_t restart);
int ZK8615_getBusErrorState(Zk8615Ch *Ch, int32_t *v);
int ZK8615_getBusError(Zk8615Ch *Ch, int32_t *v);
int ZK8615_setBusError(Zk8615Ch *Ch, uint32_t code);
int ZK8615_getBusErrorPosition(Zk8615Ch *Ch, uint16_t *v);
int ZK8615_setBusErrorPosition(Zk8615Ch *Ch, uint32_t position);
int Zk8615_configBusStatistic(Zk8615Ch *pCh, uint32_t period, uint32_t enable);
int Zk8615_getBusStat(Zk8615Ch *pCh, Zk8615BusStat *stat);
int Zk8615_configEfg(Zk8615Ch *pCh, const ZkSCanEfgConfig *cfg);
int Zk8615_triggerEfg(Zk8615Ch *pCh);

// ---- modes, transmission settings, transceiver, switches ----
int Zk8615_configBusMode(Zk8615Ch *pCh, uint32_t mode);
int Zk8615_configReceiveMode(Zk8615Ch *pCh, uint32_t mode);
int Zk8615_configTimeStampMode(Zk8615Ch *pCh, uint32_t mode);
int Zk8615_configRecoveryMode(Zk8615Ch *pCh, uint32_t mode);
int Zk8615_configTransciever(Zk8615Ch *pCh, uint32_t setting);
int Zk8615_configTermination(Zk8615Ch *pCh, uint32_t setting);
int Zk8615_configFeedThroughMode(Zk8615Ch *pCh, uint32_t mode);
int Zk8615_setWakeupSwitch(Zk8615Ch *pCh, uint32_t sw);
int Zk8615_setTransceiverMode(Zk8615Ch *Ch, uint32_t mode);
int Zk8615_setTransceiverWakeupMode(Zk8615Ch *Ch, int32_t mode);
int Zk8615_getTransmissionSuspend(Zk8615Ch *Ch, uint32_t *v);
int Zk8615_setTransmissionSuspend(Zk8615Ch *Ch, uint32_t v);
int Zk8615_getTransmissionRepeat(Zk8615Ch *Ch, uint16_t *v);
int Zk8615_setTransmissionRepeat(Zk8615Ch *Ch, uint32_t v);

// Tests: every module unidentified again.
void zk8615_forget();
