// The generated CAN blockset of the model: the message block YMICANPK_MAIN_CAN
// (child 0: the camera's 88 messages into 5437 ports) and the controller set-up
// block YMICANPK_SETUP_ZOZO (child 1: board and channel "ZOZO", bus monitoring,
// bus state and frame counter), and the controller client both read the
// channel through.
//
// Entry points a caller outside the blockset uses:
//  - the two registration functions (model/sfun.h), called by the model;
//  - backgroundFunction_21143421, called by the background loop as its last step;
//  - CANPK_CurrentHwTime, the board's hardware time in seconds;
//  - the CANPK_CTL_SETUP_ZOZO_* client functions on a client record, once the
//    set-up block's sizes function has created CanPK_board and CanPK_channel;
//  - the variables below, which the host reads and writes by name.
//
// Order of a model initialisation (Aurelia_M3_initialize): registration, sizes
// and sample times of both blocks, start of the message block, start of the
// set-up block, initial conditions of the message block, then of the set-up
// block. A frame then travels: ZkCanBoard_update -> the channel's back end ->
// the receive dispatch -> each client's receive monitor -> CANPK_CTL_SETUP_ZOZO_rx
// into a MsgData -> the message block's search -> the message's decoder.
#pragma once

#include "can/zkcanboard.h"
#include "can/zkcanbusstat.h"
#include "can/zkcanch.h"
#include "can/zkcanmsg.h"
#include "kernel/ts.h"
#include "model/camera/YMICANPK_MAIN_CAN.h"
#include "model/model_types.h"
#include "model/msgdata.h"
#include "model/simstruct.h"

// One client of the channel: a receive monitor that sees every frame and a
// transmit queue. Each block owns one; it is set up once per load and survives
// model restarts.
struct CanPkClient {
    int32_T initialised;         // 1 once client_init has created the objects
    int32_T pendingBoardUpdate;  // 1: the monitor ran empty; poll the board before the next read
    int32_T receptionStopped;    // 1: reading delivers nothing
    ZkSCanMsg *rxMonitor;
    ZkSCanMsg *txQueue;
};

enum : int32_T {
    CANPK_TX_QUEUE_SIZE = 64,
    CANPK_RX_MONITOR_SIZE = 100,
    CANPK_MONITOR_WORDS = 18,
};

// Message-block pointer work slots the start function fills.
enum : int {
    CANPK_PW_DECODE_TABLE = 1,  // 88 decoders by table index
    CANPK_PW_PREV_TX_TIME = 6,  // 88 doubles: previous own transmitted frame
    CANPK_PW_PREV_RX_TIME = 13, // 88 doubles: previous received frame
};

extern "C" {

// ---- controller client ----
void CANPK_CTL_SETUP_ZOZO_client_init(CanPkClient *client);
// 1: `frame` holds the next frame; 0: none (reception stopped, monitor empty or read failed).
int32_T CANPK_CTL_SETUP_ZOZO_rx(CanPkClient *client, MsgData *frame);
void CANPK_CTL_SETUP_ZOZO_rx_start(CanPkClient *client);
void CANPK_CTL_SETUP_ZOZO_rx_stop(CanPkClient *client);
// 0 queued, 1 refused (also for format codes 4, 5 and above 7, which have no item format).
int32_T CANPK_CTL_SETUP_ZOZO_tx(CanPkClient *client, const MsgData *frame);
uint32_T CANPK_CTL_SETUP_ZOZO_tx_queue_level(CanPkClient *client);
void CANPK_CTL_SETUP_ZOZO_baudrate_set(real_T kbit_per_s);
real_T CANPK_CTL_SETUP_ZOZO_baudrate_get();
real_T CANPK_CTL_SETUP_ZOZO_baudrateFD_get();

// A bit rate in bit/s truncated to a word; false (nothing converted) where
// there is no such word: negative, not a number, 2^32 or more.
bool CANPK_bitRate(real_T bps, uint32_T *out);

// Blockset format code (bit 0 extended, bit 1 CAN FD, bit 2 bit-rate switch) of
// an item of a receive monitor.
uint32_T CANPK_itemFormat(int32_T item_format, int32_T item_brs);

// The kernel's conversion of a board time (seconds) into model time, 0.0 for
// "no valid model time". Times that are negative, not finite or beyond the
// time base's upper word are refused (false) before any conversion.
bool CANPK_frameModelTime(real_T t, real_T *model_time);
// The same time as a time stamp of the processor time base (false: refused).
bool CANPK_frameTimestamp(real_T t, ts_timestamp *out);

// ---- set-up block ----
extern ZkSCanBoard *CanPK_board;
extern ZkSCanCh *CanPK_channel;
extern SimStruct *YMICANPK_SETUP_ZOZO_SimStruct;
extern real_T YMICANPK_DataFetchTime[2];  // [1]: model time of the last board update
extern real_T CANPK_CTL_SETUP_ZOZO_baudrate;    // kbit/s
extern real_T CANPK_CTL_SETUP_ZOZO_baudrateFD;  // kbit/s
extern uint8_T CANPK_CTL_SETUP_ZOZO_ID;
extern uint8_T CANPK_CTL_SETUP_ZOZO_Variation;
extern uint8_T CANPK_CTL_SETUP_ZOZO_VariationSwitch;
extern uint8_T CANPKMonitor_ZOZO;
extern uint8_T CANPKMonitor_ZOZO_old;
extern real_T MonitoringTimeStamp_ZOZO;
extern uint32_T YMICANPK_MonitorData[CANPK_MONITOR_WORDS];
extern uint8_T YMICANPK_MonitoringTimeStampEnable;
extern real_T YMICANPK_MonitoringTimeStamp;

// ---- message block ----
extern real_T CANPKCAN_RXt[CAMERA_MESSAGES];
extern real_T CANPKCAN_RXdt[CAMERA_MESSAGES];
extern uint8_T CANPKCAN_RXsta[CAMERA_MESSAGES];
extern int32_T CANPKCAN_MIDTXS[CAMERA_MESSAGES];
extern uint8_T CANPKCAN_MIDFTXS[CAMERA_MESSAGES];
extern uint8_T CANPKCAN_MIDFTX[CAMERA_MESSAGES];
extern uint8_T CANPKCAN_RXMT[CAMERA_MESSAGES];
extern uint8_T CANPKCAN_MIDTXSW[CAMERA_MESSAGES];
extern int32_T CANPKCAN_RXCNT[CAMERA_MESSAGES];
extern uint8_T CANPKCAN_RXerr[CAMERA_MESSAGES];
extern real_T CANPKCAN_RXCTMIN[CAMERA_MESSAGES];
extern real_T CANPKCAN_RXCTMAX[CAMERA_MESSAGES];
extern int32_T CANPKCAN_MIDTXIN[CAMERA_MESSAGES];
extern uint8_T CANPKCAN_MIDFTXIN[CAMERA_MESSAGES];
extern uint8_T CANPKCAN_GEIN;
extern uint8_T CANPKCAN_TRAFFIC;
extern int32_T CANPKCAN_NL;
extern uint8_T CANPKCAN_RTVE;
extern uint8_T CANPKCAN_FTD;
extern int32_T CANPKCAN_MAXMSGPERSTEP;
// Frames the receive loop dropped, by reason (counting up, wrapping): a time
// that cannot be converted (negative, not finite, too large); no valid model
// time (no task, stamped before RUN was entered, exactly 0.0); no message of
// that identifier and format in the table.
extern uint32_T CANPKCAN_RXDROP_RANGE;
extern uint32_T CANPKCAN_RXDROP_TIME;
extern uint32_T CANPKCAN_RXDROP_NOMATCH;
// CANPKCAN_RXCT1, CANPKCAN_RXCT2, ...: one double per message number.
#define CANPK_RXCT(k) extern real_T CANPKCAN_RXCT##k;
CAMERA_MESSAGE_NUMBERS(CANPK_RXCT)
#undef CANPK_RXCT

real_T CANPK_CurrentHwTime();

}  // extern "C"

// The background loop's hook (declared by the frame, frame/appframe.h).
void backgroundFunction_21143421();

// The eight methods of a block in the order of the record's slots, and the
// registration that stores them (and nothing else) into a record.
struct CanPkMethods {
    SfunMethod initializeSizes;
    SfunMethod initializeSampleTimes;
    SfunMethod initializeConditions;
    SfunMethod start;
    SfunTaskMethod outputs;
    SfunTaskMethod update;
    SfunMethod derivatives;
    SfunMethod terminate;
};
void CANPK_register(SimStruct *S, const CanPkMethods &methods);
// Neither block has an update or derivatives of its own.
void CANPK_noUpdate(SimStruct *S, int32_T tid);
void CANPK_noDerivatives(SimStruct *S);

// Tests: every variable of the blockset back at its value after load (the CAN
// objects it referred to are gone with the board's memory).
void CANPK_forget();
void CANPK_forgetClient();
void CANPK_forgetSetup();

// The message block's addresses of CANPKCAN_RXCT1 ..., by message number - 1.
extern real_T *const canpk_rxct[];
