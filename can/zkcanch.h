// The CAN channel object: one of the two channels of a CAN board object.
//
// The channel keeps what the user configures (pending until apply), what the
// back end reports as actual, the inventory of what the hardware can do, its
// message lists, its transmit message server and the twelve bus signals
// through which it drives its back end. It never touches hardware: every
// action fires a signal, and the back end reports through the upward
// callbacks (ZkCanCh_updateChannel, _updateBusState, _signalChannelEvent,
// _updateTxFifoLevel, _updateLostMessages).
//
// Every function returns a code, 0 for success; the code of a failure is the
// number of the message that reports it (module 45). A null object answers 1,
// an object of another type 128.
#pragma once

#include <cstddef>
#include <cstdint>

#include "can/zkbussignal.h"
#include "can/zkcanitem.h"
#include "can/zkcanmsgsrv.h"

struct ZkSCanBoard;
struct ZkSCanMsgLists;
struct ZkSCanBusStat;
struct ZkSCanEfg;
struct ZkSCanPn;

// Board (back-end) types.
enum : int32_t {
    ZKCAN_BOARD_NONE = 1,
    ZKCAN_BOARD_TP1 = 6,    // classic CAN type-1 module
    ZKCAN_BOARD_CANFD = 7,  // CAN FD interface module on an IP carrier
    ZKCAN_BOARD_SIM = 9,    // simulated board
};

// Feature codes of ZkCanCh_setFeature.
enum : int32_t {
    ZKCAN_CH_FEATURE_FD_OFF = 1,
    ZKCAN_CH_FEATURE_FD_ON = 2,
    ZKCAN_CH_FEATURE_3 = 3,
    ZKCAN_CH_FEATURE_FD_ISO_MODE = 4,
    ZKCAN_CH_FEATURE_FD_NON_ISO_MODE = 5,
};

// Bits of pendingChanges (the change mask of the apply record).
enum : uint32_t {
    ZKCAN_CHG_BAUDRATE = 0x1,
    ZKCAN_CHG_BUSMODE = 0x2,
    ZKCAN_CHG_TRANSCEIVER = 0x4,
    ZKCAN_CHG_TERMINATION = 0x8,
    ZKCAN_CHG_FEEDTHROUGH = 0x10,
    ZKCAN_CHG_RECEIVEMODE = 0x20,
    ZKCAN_CHG_SAMPLEPOINT = 0x40,
    ZKCAN_CHG_TIMESTAMP = 0x80,
    ZKCAN_CHG_RECOVERY = 0x100,
    ZKCAN_CHG_FDMODE = 0x200,
    ZKCAN_CHG_BAUDRATE_DP = 0x400,
    ZKCAN_CHG_TXRETRY = 0x800,
    ZKCAN_CHG_SAMPLEPOINT_DP = 0x1000,
    ZKCAN_CHG_BITTIMING = 0x2000,
    ZKCAN_CHG_BITTIMING_DP = 0x4000,
    ZKCAN_CHG_XCVR_MODE = 0x8000,
    ZKCAN_CHG_AUTOWUP_MODE = 0x10000,
    ZKCAN_CHG_AUTOWUP_SWITCH = 0x20000,
    ZKCAN_CHG_TX_SUSPEND = 0x40000,
    ZKCAN_GROUP_RATE = 0x6401,   // rates and explicit timings
    ZKCAN_GROUP_XCVR = 0x1c,     // transceiver, termination, feed-through
};

// Bit-timing record in the register encoding of the channel's controller.
struct ZkSCanBitTiming {
    int32_t Sjw;
    int32_t Spl;
    int32_t Tseg1;
    int32_t Tseg2;
    int32_t Brp;
    uint32_t Clock;
};
static_assert(sizeof(ZkSCanBitTiming) == 24);
using ZkSCanChBitTiming = ZkSCanBitTiming;

// Universal encoding: register value + the field's offset; no clock.
struct ZkSCanUniversalBitTiming {
    int32_t Sjw;
    int32_t Spl;
    int32_t Tseg1;
    int32_t Tseg2;
    int32_t Brp;
};
static_assert(sizeof(ZkSCanUniversalBitTiming) == 20);

struct ZkCanBitTimingLimit {
    int32_t min;
    int32_t max;
    int32_t offset;
};

// Entries of the bit-timing limits table, in table order.
enum { ZKCAN_BT_BRP = 0, ZKCAN_BT_SPL = 1, ZKCAN_BT_SJW = 2, ZKCAN_BT_TSEG1 = 3, ZKCAN_BT_TSEG2 = 4 };

struct ZkCanTransceiverLimits {
    uint32_t minBaudRate;
    uint32_t maxBaudRate;
    uint32_t minBaudRateDataPhase;
    uint32_t maxBaudRateDataPhase;
    uint32_t supported;
    uint32_t modeCapable;
};

enum : uint32_t { ZKCAN_TRANSCEIVERS = 11 };

struct ZkCanChInventory {
    uint32_t feedThrough;
    uint32_t terminationAB;
    uint32_t terminationCD;
    uint32_t clock;
    uint32_t maxCanClock;
    uint32_t minCanClock;
    uint32_t minClock;
    uint32_t minBaudRate;
    uint32_t maxBaudRate;
    uint32_t minBaudRateDataPhase;
    uint32_t maxBaudRateDataPhase;
    float minSamplePoint;
    float maxSamplePoint;
    uint32_t silentMode;
    uint32_t hwTimestamping;
    uint32_t rtr;
    uint32_t numTxMailboxes;
    uint32_t txFifo;
    uint32_t numEfg;
    uint32_t busStat;
    uint32_t isoCanFd;
    uint32_t nonIsoCanFd;
    uint32_t canFd;
    uint32_t pll;
    ZkCanTransceiverLimits transceiver[ZKCAN_TRANSCEIVERS];
    ZkCanBitTimingLimit bitTimingLimits[5];
};

// The record apply hands to the back end on SigApply.
struct ZkCanChApplyRecord {
    uint32_t baudRate;
    uint32_t baudRateDataPhase;
    uint32_t changes;
    uint8_t busMode;
    uint8_t transceiverType;
    uint8_t terminationType;
    uint8_t feedThroughMode;
    uint8_t receiveMode;
    uint8_t samplePointPercent;
    uint8_t samplePointDataPhasePercent;
    uint8_t timestampMode;
    uint8_t txRetryMode;
    uint8_t txAttempts;
    uint8_t fdMode;
    uint8_t fdIsoMode;
    uint8_t xcvrApplySeq;
    uint8_t rateApplySeq;
    ZkSCanBitTiming bitTiming;
    ZkSCanBitTiming bitTimingDataPhase;
    uint32_t busOffRecoveryMode;
    uint32_t transceiverMode;
    uint32_t autoWakeupMode;
    uint32_t autoWakeupSwitch;
    uint32_t transmissionSuspend;
};
using ZkSCanChConfig = ZkCanChApplyRecord;

// Report flags: which apply group failed.
enum : uint8_t {
    ZKCAN_REPORT_RATE_FAILED = 0x1,
    ZKCAN_REPORT_XCVR_FAILED = 0xC,
};

// The report a back end hands to ZkCanCh_updateChannel.
struct ZkCanChReport {
    uint32_t actualBaudRate;
    uint32_t actualBaudRateDataPhase;
    uint8_t samplePointPercent;
    uint8_t samplePointDataPhasePercent;
    uint8_t errorFlags;
    uint8_t xcvrApplySeq;
    uint8_t rateApplySeq;
    ZkSCanBitTiming actualBitTiming;
    ZkSCanBitTiming actualBitTimingDataPhase;
};
using ZkSCanChCfgReport = ZkCanChReport;

// Channel event callback: (user data, event code).
using ZkCanChEventCb = void (*)(void *user_data, int32_t event);
// Pre-transmit callback of the second event table: (user data, item) -> 1
// drops the frame; it may change the item.
using ZkCanChEventCb2 = int32_t (*)(void *user_data, ZkSCanMsgItem *item);

enum : uint32_t {
    ZKCAN_EVENTS = 13,
    ZKCAN_EVENTS2 = 3,
    ZKCAN_DESCRIPTOR = 256,
    ZKCAN_USER_STRING = 256,
};

struct ZkCanUserString {
    char text[ZKCAN_USER_STRING];
    uint8_t used;
};

// Signals, in the channel's order.
enum {
    ZKCAN_SIG_APPLY,
    ZKCAN_SIG_APPLY_PN,
    ZKCAN_SIG_START,
    ZKCAN_SIG_START_PN,
    ZKCAN_SIG_STOP,
    ZKCAN_SIG_STOP_PN,
    ZKCAN_SIG_UPDATE,
    ZKCAN_SIG_TRANSMIT,
    ZKCAN_SIG_BUSSTAT_APPLY,
    ZKCAN_SIG_EFG_TRIGGER,
    ZKCAN_SIG_EFG_APPLY,
    ZKCAN_SIG_DESTROY,
    ZKCAN_SIGNALS,
};

struct ZkSCanCh {
    char typeName[32];  // "ZkSCanCh"
    ZkSCanBoard *board;
    uint32_t refCount;
    char descriptor[ZKCAN_DESCRIPTOR];
    uint32_t baudRate;
    uint32_t baudRateDataPhase;
    uint32_t actualBaudRate;
    uint32_t actualBaudRateDataPhase;
    float samplePoint;
    float samplePointDataPhase;
    float actualSamplePoint;
    float actualSamplePointDataPhase;
    ZkSCanBitTiming actualBitTiming;
    ZkSCanBitTiming actualBitTimingDataPhase;
    ZkSCanBitTiming bitTiming;
    ZkSCanBitTiming bitTimingDataPhase;
    int32_t transceiverType;
    int32_t terminationType;
    int32_t feedThroughMode;
    int32_t fdMode;
    int32_t receiveMode;
    int32_t busOffRecoveryMode;
    int32_t timestampMode;
    int32_t transceiverMode;
    int32_t autoWakeupMode;
    int32_t autoWakeupSwitch;
    int32_t busMode;
    int32_t busState;
    int32_t lastEvent;
    uint32_t pendingChanges;
    uint8_t xcvrApplySeq;
    uint8_t rateApplySeq;
    uint32_t lostTxCount;
    uint32_t lostRxCount;
    uint32_t unconfirmedApply;
    int32_t txRetryMode;
    uint32_t txAttempts;
    uint32_t transmissionSuspend;
    ZkCanChEventCb eventCb[ZKCAN_EVENTS];
    void *eventUserData[ZKCAN_EVENTS];
    ZkCanChEventCb2 eventCb2[ZKCAN_EVENTS2];
    void *eventUserData2[ZKCAN_EVENTS2];
    ZkCanChInventory inventory;
    ZkSCanMsgLists *messages;
    ZkCanMsgSrv msgServer;
    ZkSCanBusStat *busStat;
    ZkSCanEfg **efgs;
    uint8_t started;
    int32_t initialized;
    int32_t preferredMessageFormat;
    uint32_t index;
    uint32_t channelNo;
    ZkBusSignal signals[ZKCAN_SIGNALS];
    void *backEnd;
    int32_t isLegacy;
    ZkSCanPn *pn;
    int32_t fdIsoMode;
    ZkCanUserString *userStrings;
    uint32_t userStringCount;
    uint32_t userStringCapacity;
    uint32_t hwTxFifoLevel;
    uint32_t txMovedSinceLevel;
};

inline ZkBusSignal *ZkCanCh_signal(ZkSCanCh *ch, int which) { return &ch->signals[which]; }

// True for a CAN FD-capable channel whose CAN FD switch is on: its items are
// stored whole, otherwise in their 48-byte short form.
inline bool ZkCanCh_fdActive(const ZkSCanCh *ch) { return ch->inventory.canFd && ch->fdMode == 2; }

// Status record of ZkCanCh_getStatus.
struct ZkCanChStatus {
    uint32_t lostTxCount;
    uint32_t lostRxCount;
    uint32_t unconfirmedApply;  // bit 0 rate group, bit 1 transceiver group
};
static_assert(sizeof(ZkCanChStatus) == 12);

// Limits handed out by ZkCanCh_hasTransceiver.
struct ZkCanTransceiverInfo {
    uint32_t minBaudRate;
    uint32_t maxBaudRate;
    uint32_t minBaudRateDataPhase;
    uint32_t maxBaudRateDataPhase;
    uint32_t modeCapable;
};

// ---- object, list and user strings ----
int32_t ZkCanCh_create(ZkSCanCh **out, ZkSCanBoard *board, uint32_t channel_no);
int32_t ZkCanCh_destroy(ZkSCanCh **pch);
int32_t ZkCanCh_updateChannelList();
int32_t ZkCanCh_getChannelList(ZkSCanCh ***list, uint32_t *count);
int32_t ZkCanCh_register(ZkSCanCh **out, ZkSCanBoard *board, uint32_t channel_no, const char *user_string);
int32_t ZkCanCh_unregister(ZkSCanCh **pch, const char *user_string);
int32_t ZkCanCh_getUserString(ZkSCanCh *ch, char *buffer, uint32_t n);

// ---- life cycle ----
// Start, stop and the transceiver functions also take a legacy channel handle.
int32_t ZkCanCh_apply(ZkSCanCh *ch);
int32_t ZkCanCh_start(void *ch);
int32_t ZkCanCh_stop(void *ch);
int32_t ZkCanCh_update(ZkSCanCh *ch);
int32_t ZkCanCh_connectEvent(ZkSCanCh *ch, int32_t event, ZkCanChEventCb cb, void *user_data);
int32_t ZkCanCh_connectEvent2(ZkSCanCh *ch, int32_t event, ZkCanChEventCb2 cb, void *user_data);
int32_t ZkCanCh_connectTaskId(ZkSCanCh *ch, int32_t event, int32_t task);  // 0, nothing else
int32_t ZkCanCh_updateEventData(ZkSCanCh *ch, int32_t event, void *data);  // 0, nothing else

// ---- upward callbacks of the back ends ----
void ZkCanCh_updateChannel(ZkSCanCh *ch, const ZkCanChReport *report);
void ZkCanCh_updateBusState(ZkSCanCh *ch, int32_t state);
void ZkCanCh_signalChannelEvent(ZkSCanCh *ch, const uint8_t *event);
void ZkCanCh_updateTxFifoLevel(ZkSCanCh *ch, uint32_t level);
void ZkCanCh_updateLostMessages(ZkSCanCh *ch, uint32_t lost_tx, uint32_t lost_rx);
// The same as slots of a back end's bus signals (user data: the channel;
// argument: the report, the event byte, the int32_t bus state).
int32_t ZkCanCh_updateChannelSlot(void *ch, void *report);
int32_t ZkCanCh_signalChannelEventSlot(void *ch, void *event);
int32_t ZkCanCh_updateBusStateSlot(void *ch, void *state);

// ---- settings ----
int32_t ZkCanCh_setBaudRate(ZkSCanCh *ch, uint32_t rate);
int32_t ZkCanCh_setBaudRateDataPhase(ZkSCanCh *ch, uint32_t rate);
int32_t ZkCanCh_getBaudRate(ZkSCanCh *ch, uint32_t *out);
int32_t ZkCanCh_getBaudRateDataPhase(ZkSCanCh *ch, uint32_t *out);
int32_t ZkCanCh_setSamplePoint(ZkSCanCh *ch, float value);
int32_t ZkCanCh_setSamplePointDataPhase(ZkSCanCh *ch, float value);
int32_t ZkCanCh_getSamplePoint(ZkSCanCh *ch, float *out);
int32_t ZkCanCh_getSamplePointDataPhase(ZkSCanCh *ch, float *out);
int32_t ZkCanCh_setBusMode(ZkSCanCh *ch, int32_t mode);
int32_t ZkCanCh_getBusState(ZkSCanCh *ch, int32_t *out);
int32_t ZkCanCh_setTransceiver(ZkSCanCh *ch, int32_t type);
int32_t ZkCanCh_setTermination(ZkSCanCh *ch, int32_t type);
int32_t ZkCanCh_setFeedThroughMode(ZkSCanCh *ch, int32_t mode);
int32_t ZkCanCh_setReceiveMode(ZkSCanCh *ch, int32_t mode);
int32_t ZkCanCh_setTimestampMode(ZkSCanCh *ch, int32_t mode);
int32_t ZkCanCh_setBusOffRecoveryMode(ZkSCanCh *ch, int32_t mode);
int32_t ZkCanCh_setFeature(ZkSCanCh *ch, int32_t feature);
int32_t ZkCanCh_setTxRetryCount(ZkSCanCh *ch, int32_t mode, uint32_t count);
int32_t ZkCanCh_setTransmissionSuspend(ZkSCanCh *ch, uint32_t value);
int32_t ZkCanCh_setTransceiverMode(void *ch, int32_t mode);
int32_t ZkCanCh_setAutoWupMode(void *ch, int32_t mode);
int32_t ZkCanCh_setAutoWupSwitch(void *ch, int32_t value);
int32_t ZkCanCh_setDescriptor(ZkSCanCh *ch, const char *text);
int32_t ZkCanCh_setPreferredMessageFormat(ZkSCanCh *ch, int32_t format);
int32_t ZkCanCh_getLastEvent(ZkSCanCh *ch, int32_t *out);
int32_t ZkCanCh_getStatus(ZkSCanCh *ch, ZkCanChStatus *out);

// ---- bit timing ----
int32_t ZkCanCh_setBitTiming(ZkSCanCh *ch, const ZkSCanBitTiming *bt);
int32_t ZkCanCh_setBitTimingDataPhase(ZkSCanCh *ch, const ZkSCanBitTiming *bt);
int32_t ZkCanCh_getBitTiming(ZkSCanCh *ch, void *dst, uint32_t size);
int32_t ZkCanCh_getBitTimingDataPhase(ZkSCanCh *ch, void *dst, uint32_t size);
int32_t ZkCanCh_getUniversalBitTiming(ZkSCanCh *ch, uint32_t *clock, void *dst, void *dst_dp, uint32_t size);
int32_t ZkCanCh_convertUniversalBitTiming(ZkSCanCh *ch, uint32_t clock, const ZkSCanUniversalBitTiming *in,
                                          const ZkSCanUniversalBitTiming *in_dp, ZkSCanBitTiming *out,
                                          ZkSCanBitTiming *out_dp);
int32_t ZkCanCh_convertToUniversalBitTiming(ZkSCanCh *ch, const ZkSCanBitTiming *in, const ZkSCanBitTiming *in_dp,
                                            ZkSCanUniversalBitTiming *out, ZkSCanUniversalBitTiming *out_dp,
                                            uint32_t *clock);

// ---- queries ----
int32_t ZkCanCh_isUsed(ZkSCanCh *ch, uint8_t *out);
int32_t ZkCanCh_getTransceiver(ZkSCanCh *ch, int32_t *out);
int32_t ZkCanCh_getTermination(ZkSCanCh *ch, int32_t *out);
int32_t ZkCanCh_getFeedThroughMode(ZkSCanCh *ch, int32_t *out);
int32_t ZkCanCh_getDescriptor(ZkSCanCh *ch, char *out, uint32_t size);
int32_t ZkCanCh_getFdMode(ZkSCanCh *ch, int32_t *fd_mode, int32_t *iso_mode);
int32_t ZkCanCh_getBoardType(ZkSCanCh *ch, int32_t *out);
int32_t ZkCanCh_hasTransceiver(ZkSCanCh *ch, int32_t type, ZkCanTransceiverInfo *limits);  // yes/no
int32_t ZkCanCh_hasFeature(ZkSCanCh *ch, const char *name);                                 // yes/no
int32_t ZkCanCh_getFeature(ZkSCanCh *ch, const char *name, uint32_t *out);
int32_t ZkCanCh_getTransceiverState(void *ch, int32_t *out);
int32_t ZkCanCh_getTransceiverWakeupState(void *ch, int32_t *out);

// Prologue of every channel function: 0, or 1 / 128 after the warning,
// printed at the caller's place (ZKCAN_HERE, or the place a helper was given).
struct zkcan_place;
int32_t zkcan_ch_check(ZkSCanCh *ch, const char *arg, const char *func, zkcan_place *at);

// The simulated inventory (board type 9).
void ZkCanCh_setupInventorySimulated(ZkSCanCh *ch);

// Tests: forget the channel list (the board's memory is cleared between cases).
void ZkCanCh_forget();

extern "C" {
extern ZkSCanCh **g_pChannelList;
extern uint32_t g_ChannelListCount;
}
