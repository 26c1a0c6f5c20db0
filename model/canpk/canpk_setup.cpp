// The controller set-up block YMICANPK_SETUP_ZOZO: creates and configures the
// board and channel "ZOZO" (500 kbit/s, 2 Mbit/s data phase, sample points 0.8,
// ISO CAN FD), mirrors the bus traffic to the host's service 31 and reports
// the bus state and a frame counter on its two outputs.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "frame/appframe.h"
#include "frame/idt.h"
#include "host/hsvc.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "model/canpk/canpk.h"
#include "model/setup_block_ports.h"
#include "model/sfun.h"
#include "platform/exit.h"

extern "C" {
// Both handles are made in the set-up block's size step and shared with the message block, whose
// client opens its monitor and queue on the same channel.
ZkSCanBoard *CanPK_board;
ZkSCanCh *CanPK_channel;
// Set while the set-up block is alive, from its size or start step until terminate. The background
// function takes null as the sign that the block is gone.
SimStruct *YMICANPK_SETUP_ZOZO_SimStruct;
// Written at each output step; the message block receives only while it is 1.
uint8_T CANPK_CTL_SETUP_ZOZO_ID;
uint8_T CANPK_CTL_SETUP_ZOZO_Variation = 1;
// Nonzero makes the output step take the ID from CANPK_CTL_SETUP_ZOZO_Variation instead of input
// port 0.
uint8_T CANPK_CTL_SETUP_ZOZO_VariationSwitch;
uint8_T CANPKMonitor_ZOZO;
// The enable as the last output step saw it, so that reception is started and stopped on changes
// only.
uint8_T CANPKMonitor_ZOZO_old;
real_T MonitoringTimeStamp_ZOZO;
// Word 0 is the identifier, word 1 the packed header from monitor_word1, and the payload follows
// from word 2.
uint32_T YMICANPK_MonitorData[CANPK_MONITOR_WORDS];
uint8_T YMICANPK_MonitoringTimeStampEnable;
real_T YMICANPK_MonitoringTimeStamp;
}

namespace {

enum : uint32_T {
    CANPK_SERVICE = 31,         // host and DAQ service of the bus monitor
    IP_MODULE_ADDRESS = 0x6000000u,  // bits of a module address in the IP address table
};

ZkSCanBusStat *MyBusStat;
ZkSCanBusStatData MyData;
// Separate from the message block's client of the same name: each has its own monitor, so frames
// drained here are not taken from that block.
CanPkClient ctlsetup_client;
MsgData canpk_msg;
real_T CANPK_CTL_SETUP_ZOZO_baudrateFD_old = 2000.0;
uint8_T TransceiverState;
uint8_T resetStateVars;
real_T oldBusStat_TimeStamp;
ts_timestamp monitoring_timestamp;

// The cast is unchecked: T must match the data type that the port table gives for this port.
template <typename T>
T input(SimStruct *S, int port)
{
    return *static_cast<const T *>(S->inputPorts[port].signalAddress);
}

// Returns a reference because output 1 is also the frame counter's storage, read back and
// increased in the output step.
int32_T &output(SimStruct *S, int port) { return *static_cast<int32_T *>(S->outputPorts[port].signalAddress); }

// Does more than declare sizes: it also creates and configures the board and channel, which both
// blocks' clients need later. A wrong parameter count returns before any of that happens.
void mdlInitializeSizes(SimStruct *S)
{
    S->expectedParameterCount = SETUP_BLOCK_PARAMETERS;
    if (S->givenParameterCount != S->expectedParameterCount)
        return;
    S->continuousStateCount = 0;
    S->discreteStateCount = 0;
    S->outputPortCount = SETUP_BLOCK_OUTPUT_COUNT;
    S->inputPortCount = SETUP_BLOCK_INPUT_COUNT;
    for (int i = 0; i < SETUP_BLOCK_INPUT_COUNT; ++i) {
        S->inputPorts[i].attributeFlags |= PORT_ATTR_CONTIGUOUS;
        S->inputPorts[i].directFeedthrough = SETUP_BLOCK_DIRECT_FEEDTHROUGH;
        S->inputPorts[i].width = SETUP_BLOCK_INPUTS[i].width;
        S->inputPorts[i].dataType = SETUP_BLOCK_INPUTS[i].data_type;
    }
    for (int i = 0; i < SETUP_BLOCK_OUTPUT_COUNT; ++i) {
        S->outputPorts[i].width = SETUP_BLOCK_OUTPUTS[i].width;
        S->outputPorts[i].dataType = SETUP_BLOCK_OUTPUTS[i].data_type;
    }
    S->realWorkCount = 0;
    S->integerWorkCount = 0;
    S->pointerWorkCount = 0;
    S->sampleTimeCount = 1;
    S->modeCount = 0;
    S->zeroCrossingCount = 0;
    S->optionFlags = SETUP_BLOCK_OPTIONS;

    // An empty entry of the table holds its own index, which would read as slot 0:
    // only a module address makes a board. Without one the channel's creation
    // fails with "no board" and the image ends below.
    const uint32_T address = ip_tp1_address_table[0];
    if (address & IP_MODULE_ADDRESS) {
        ZkCanBoard_create(&CanPK_board, address);
    } else {
        msg_error_printf(MSG_SM_CANBLOCKSET, 0, "CANPK_CTL_SETUP_ZOZO: No IP carrier module (address table entry 0x%08X)",
                         static_cast<unsigned>(address));
    }
    const int32_T r = ZkCanCh_create(&CanPK_channel, CanPK_board, 1);
    if (r == 5 || r == 1)
        board::board_exit(1);

    ZkCanCh_setDescriptor(CanPK_channel, "ZOZO");
    // The rates come from variables the host can write: one that is no bit rate
    // leaves the channel's rate as it is.
    uint32_T rate = 0;
    // The variable is in kbit/s and the channel takes bit/s: 500.0 becomes 500000. Fractions of a
    // kbit/s are dropped first.
    if (CANPK_bitRate(std::trunc(CANPK_CTL_SETUP_ZOZO_baudrate) * 1000.0, &rate))
        ZkCanCh_setBaudRate(CanPK_channel, rate);
    ZkCanCh_setSamplePoint(CanPK_channel, 0.8f);
    ZkCanCh_setTermination(CanPK_channel, 1);
    ZkCanCh_setReceiveMode(CanPK_channel, 1);
    ZkCanCh_setTransceiver(CanPK_channel, 1);
    ZkCanCh_setFeature(CanPK_channel, ZKCAN_CH_FEATURE_FD_ON);
    ZkCanCh_setFeature(CanPK_channel, ZKCAN_CH_FEATURE_FD_ISO_MODE);
    if (CANPK_bitRate(CANPK_CTL_SETUP_ZOZO_baudrateFD_old * 1000.0, &rate))
        ZkCanCh_setBaudRateDataPhase(CanPK_channel, rate);
    ZkCanCh_setSamplePointDataPhase(CanPK_channel, 0.8f);
    ZkCanCh_setBusOffRecoveryMode(CanPK_channel, 2);
    ZkCanCh_setBusMode(CanPK_channel, 1);
    ZkCanCh_apply(CanPK_channel);

    float point = 0.0f;
    // The values are read back from the channel, not taken from the request, so the messages show
    // what it reports after the apply. A getter that fails just leaves out its message.
    if (ZkCanCh_getBaudRate(CanPK_channel, &rate) == 0)
        msg_info_printf(MSG_SM_CANBLOCKSET, 0, "CANPK_CTL_SETUP_ZOZO: Baud rate arbitration phase: %d Kb/s",
                        static_cast<int>(rate / 1000u));
    if (ZkCanCh_getSamplePoint(CanPK_channel, &point) == 0)
        msg_info_printf(MSG_SM_CANBLOCKSET, 0, "CANPK_CTL_SETUP_ZOZO: Sample point arbitration phase: %.2f %%",
                        point * 100.0);
    if (ZkCanCh_getBaudRateDataPhase(CanPK_channel, &rate) == 0)
        msg_info_printf(MSG_SM_CANBLOCKSET, 0, "CANPK_CTL_SETUP_ZOZO: Baud rate data phase: %d Kb/s",
                        static_cast<int>(rate / 1000u));
    if (ZkCanCh_getSamplePointDataPhase(CanPK_channel, &point) == 0)
        msg_info_printf(MSG_SM_CANBLOCKSET, 0, "CANPK_CTL_SETUP_ZOZO: Sample point data phase: %.2f %%",
                        point * 100.0);
    YMICANPK_SETUP_ZOZO_SimStruct = S;
}

void mdlInitializeSampleTimes(SimStruct *S)
{
    S->sampleTimes[0] = SETUP_BLOCK_SAMPLE_PERIOD;
    S->offsetTimes[0] = SETUP_BLOCK_SAMPLE_OFFSET;
}

void mdlStart(SimStruct *S)
{
    // Takes the present input as the reference, so the first output step sees no change and does
    // not reset the outputs.
    TransceiverState = input<boolean_T>(S, 1);
    // Terminate clears this pointer, so a start has to set it again.
    YMICANPK_SETUP_ZOZO_SimStruct = S;
}

void mdlInitializeConditions(SimStruct *)
{
    // Creates the monitor and transmit queue the first time only; on later initialisations this
    // call returns at once.
    CANPK_CTL_SETUP_ZOZO_client_init(&ctlsetup_client);
    // Monitoring stays off until the output step sees its enable.
    CANPK_CTL_SETUP_ZOZO_rx_stop(&ctlsetup_client);
    ZkCanBusStat_create(&MyBusStat, CanPK_channel);
    ZkCanBusStat_setUpdatePeriod(MyBusStat, 1.0);
    ZkCanBusStat_apply(MyBusStat);
    ZkCanBusStat_start(MyBusStat);
    oldBusStat_TimeStamp = 0.0;
    // The channel starts last, once the client and the bus statistics are in place.
    ZkCanCh_start(CanPK_channel);
}

// Word 1 of the monitoring record: own-frame bit, length, bit 17, format bits.
uint32_T monitor_word1(const MsgData &f)
{
    uint32_T w = f.ownFrame ? 1u : 0u;
    w |= f.length << 1;
    w |= 1u << 17;
    if (f.format & 4u)
        w |= 1u << 29;  // bit-rate switch
    if (f.format & 1u)
        w |= 1u << 30;  // extended identifier
    if (f.format & 2u)
        w |= 1u << 31;  // CAN FD
    return w;
}

// Fills the record first and calls the services last, because they are run for the frame that the
// record holds at that moment. The frame's time is still board time here.
void monitor_frame(const MsgData &f)
{
    std::memset(YMICANPK_MonitorData, 0, sizeof YMICANPK_MonitorData);
    const uint32_T n = std::min<uint32_T>(f.length, MSGDATA_BYTES);
    // Bytes are packed lowest first: byte 5 goes to word 3, bits 8 to 15. The words are built with
    // OR, so they depend on the memset above.
    for (uint32_T b = 0; b < n; ++b)
        YMICANPK_MonitorData[2 + b / 4] |= uint32_T(f.data[b]) << (8 * (b % 4));
    YMICANPK_MonitorData[0] = f.identifier;
    YMICANPK_MonitorData[1] = monitor_word1(f);

    if (YMICANPK_MonitoringTimeStampEnable == 1) {
        real_T t = 0.0;
        // The result can be ignored: a time that cannot be converted leaves 0.0 in t.
        CANPK_frameModelTime(f.time, &t);
        YMICANPK_MonitoringTimeStamp = t;
    }
    MonitoringTimeStamp_ZOZO = f.time;
    // The services sample with the frame's time since start-up; a time that has no
    // time stamp (negative or beyond the time base) samples nothing.
    if (!CANPK_frameTimestamp(f.time + zkts_sum_of_reseted_time, &monitoring_timestamp))
        return;
    hsvc_service_flag_set(CANPK_SERVICE);
    hsvc_service_interpreter(CANPK_SERVICE, &monitoring_timestamp);
    _ZkDaq_Service(0, 0, CANPK_SERVICE, &monitoring_timestamp);
}

// Output 0 from the channel's bus state: error active 0, passive 1, bus off 2.
int32_T bus_state_output()
{
    int32_T state = 0;
    if (ZkCanCh_getBusState(CanPK_channel, &state) != 0)
        return -1;
    switch (state) {
    case 1:
    case 2: return 0;
    case 3:
    case 4: return 1;
    case 5:
    case 6: return 2;
    default: return -1;
    }
}

void mdlOutputs(SimStruct *S, int32_T)
{
    const boolean_T transceiver = input<boolean_T>(S, 1);

    const real_T now = currentTime ? *currentTime : 0.0;
    // Same guard as in the client's receive function. Once this step has polled, the receive calls
    // below find the time unchanged and do not poll again.
    if (now != YMICANPK_DataFetchTime[1]) {
        YMICANPK_DataFetchTime[1] = now;
        ZkCanBoard_update(CanPK_board);
    }

    if (CANPKMonitor_ZOZO && !CANPKMonitor_ZOZO_old)
        CANPK_CTL_SETUP_ZOZO_rx_start(&ctlsetup_client);
    else if (!CANPKMonitor_ZOZO && CANPKMonitor_ZOZO_old)
        CANPK_CTL_SETUP_ZOZO_rx_stop(&ctlsetup_client);
    CANPKMonitor_ZOZO_old = CANPKMonitor_ZOZO;

    // The enable is tested again before each frame, so clearing it while frames are being drained
    // ends the loop.
    while (CANPKMonitor_ZOZO) {
        if (!CANPK_CTL_SETUP_ZOZO_rx(&ctlsetup_client, &canpk_msg))
            break;
        if (canpk_msg.flags & 1u)
            continue;
        monitor_frame(canpk_msg);
    }

    CANPK_CTL_SETUP_ZOZO_ID =
        CANPK_CTL_SETUP_ZOZO_VariationSwitch ? CANPK_CTL_SETUP_ZOZO_Variation : input<uint8_T>(S, 0);

    // A change in either direction reapplies the bus mode and requests the reset at the end of
    // this step.
    if (transceiver != TransceiverState) {
        ZkCanCh_setBusMode(CanPK_channel, 1);
        ZkCanCh_apply(CanPK_channel);
        TransceiverState = transceiver;
        resetStateVars = 1;
    }

    ZkCanBusStat_getData(MyBusStat, &MyData);
    output(S, 0) = bus_state_output();

    // The statistics are updated with period 1.0 but read at every step, so counts are added only
    // when the time stamp has moved on by about one period. With 5.0 stored, another read at 5.0
    // adds nothing and one at 6.0 adds its counts once. The 0.99 leaves room for a slightly short
    // period.
    if (MyData.timeStamp - oldBusStat_TimeStamp >= 0.99 && MyData.timeStamp != oldBusStat_TimeStamp) {
        // The sum is unsigned so that a long run wraps around instead of overflowing a signed
        // value.
        uint32_T count = static_cast<uint32_T>(output(S, 1));
        count += MyData.counts[1] + MyData.counts[2];
        oldBusStat_TimeStamp = MyData.timeStamp;
        count += MyData.counts[5] + MyData.counts[6];
        output(S, 1) = static_cast<int32_T>(count);
    }

    // Comes last so that it overrides what this step has just computed: the bus state reads 0 for
    // this step, and the counter goes on from 0.
    if (resetStateVars) {
        output(S, 0) = 0;
        resetStateVars = 0;
        output(S, 1) = 0;
    }
}

void mdlTerminate(SimStruct *)
{
    // If monitoring is still enabled at the next run, this makes the first output step see a
    // rising edge and start reception again.
    CANPKMonitor_ZOZO_old = 0;
    ZkCanCh_stop(CanPK_channel);
    YMICANPK_SETUP_ZOZO_SimStruct = nullptr;
}

}  // namespace

extern "C" void YMICANPK_SETUP_ZOZO(SimStruct *S)
{
    static constexpr CanPkMethods methods = {mdlInitializeSizes, mdlInitializeSampleTimes, mdlInitializeConditions,
                                             mdlStart,           mdlOutputs,               CANPK_noUpdate,
                                             CANPK_noDerivatives, mdlTerminate};
    CANPK_register(S, methods);
}

// Called at the end of CANPK_forget. Handles are dropped, not released. Emptying the client also
// clears its initialised flag, so the next initialisation creates a new monitor and queue on the
// new channel. The other values repeat the initialisers above.
void CANPK_forgetSetup()
{
    CanPK_board = nullptr;
    CanPK_channel = nullptr;
    YMICANPK_SETUP_ZOZO_SimStruct = nullptr;
    CANPK_CTL_SETUP_ZOZO_ID = 0;
    CANPK_CTL_SETUP_ZOZO_Variation = 1;
    CANPK_CTL_SETUP_ZOZO_VariationSwitch = 0;
    CANPKMonitor_ZOZO = 0;
    CANPKMonitor_ZOZO_old = 0;
    MonitoringTimeStamp_ZOZO = 0.0;
    std::memset(YMICANPK_MonitorData, 0, sizeof YMICANPK_MonitorData);
    YMICANPK_MonitoringTimeStampEnable = 0;
    YMICANPK_MonitoringTimeStamp = 0.0;
    MyBusStat = nullptr;
    MyData = {};
    ctlsetup_client = {};
    canpk_msg = {};
    CANPK_CTL_SETUP_ZOZO_baudrateFD_old = 2000.0;
    TransceiverState = 0;
    resetStateVars = 0;
    oldBusStat_TimeStamp = 0.0;
    monitoring_timestamp = {};
}
