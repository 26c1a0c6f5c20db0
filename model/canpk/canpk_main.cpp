// The message block YMICANPK_MAIN_CAN: the camera's 88 messages from the
// channel "ZOZO" into the model's 5437 ports. Its tables, decoders and start
// values are generated (model/camera); this is its life cycle: sizes, start,
// initial conditions, the receive loop of the output step and terminate,
// and the blockset's background function and hardware time source.
#include <cstring>

#include "ecutbm/api.h"
#include "frame/appframe.h"
#include "frame/heap.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "model/camera/camera.h"
#include "model/canpk/canpk.h"
#include "model/sfun.h"

extern "C" {
real_T CANPKCAN_RXt[CAMERA_MESSAGES];
real_T CANPKCAN_RXdt[CAMERA_MESSAGES];
uint8_T CANPKCAN_RXsta[CAMERA_MESSAGES];
int32_T CANPKCAN_MIDTXS[CAMERA_MESSAGES];
uint8_T CANPKCAN_MIDFTXS[CAMERA_MESSAGES];
uint8_T CANPKCAN_MIDFTX[CAMERA_MESSAGES];
uint8_T CANPKCAN_RXMT[CAMERA_MESSAGES];
uint8_T CANPKCAN_MIDTXSW[CAMERA_MESSAGES];
int32_T CANPKCAN_RXCNT[CAMERA_MESSAGES];
uint8_T CANPKCAN_RXerr[CAMERA_MESSAGES];
real_T CANPKCAN_RXCTMIN[CAMERA_MESSAGES];
real_T CANPKCAN_RXCTMAX[CAMERA_MESSAGES];
int32_T CANPKCAN_MIDTXIN[CAMERA_MESSAGES];
uint8_T CANPKCAN_MIDFTXIN[CAMERA_MESSAGES];
uint8_T CANPKCAN_TVAR8;
uint8_T CANPKCAN_TVAR8_2;
int32_T CANPKCAN_TVAR32;
uint8_T CANPKCAN_TVAR8A[8];
real_T CANPKCAN_TVARD;
real_T CANPKCAN_TVARD2;
uint8_T CANPKCAN_GEIN;
uint8_T CANPKCAN_TRAFFIC;
int32_T CANPKCAN_NL;
uint8_T CANPKCAN_RTVE;
uint8_T CANPKCAN_FTD;
int32_T CANPKCAN_MAXMSGPERSTEP;
uint32_T CANPKCAN_RXDROP_RANGE;
uint32_T CANPKCAN_RXDROP_TIME;
uint32_T CANPKCAN_RXDROP_NOMATCH;
#define CANPK_RXCT(k) real_T CANPKCAN_RXCT##k;
CAMERA_MESSAGE_NUMBERS(CANPK_RXCT)
#undef CANPK_RXCT
}

// Sized by the list itself: a message number without its variable cannot leave
// a null entry behind.
#define CANPK_RXCT(k) &CANPKCAN_RXCT##k,
real_T *const canpk_rxct[] = {CAMERA_MESSAGE_NUMBERS(CANPK_RXCT)};
#undef CANPK_RXCT
static_assert(sizeof canpk_rxct / sizeof canpk_rxct[0] == CAMERA_MESSAGES,
              "one CANPKCAN_RXCT variable per camera message");

namespace {

static_assert(uint32_T(CAMERA_FORMAT) == MSG_FORMAT_FD_BRS_STD,
              "the format index ranges below are those of the camera's table");

enum : int32_T {
    MAIN_OUTPUTS = CAMERA_PORTS,
    MAIN_POINTER_WORK = 16,
    MAIN_OPTIONS = 32,
    FORMATS = 8,
};

// First index, last index and count of the table entries of each blockset
// format code: the table is ordered by these ranges, then by identifier.
struct FormatIndexRange {
    int32_T first[FORMATS];
    int32_T last[FORMATS];
    int32_T count[FORMATS];
};
constexpr FormatIndexRange rxFormatIndexRange = {
    {0, 0, 0, 0, 0, 0, 0, CAMERA_MESSAGES},
    {-1, -1, -1, -1, -1, -1, CAMERA_MESSAGES - 1, CAMERA_MESSAGES - 1},
    {0, 0, 0, 0, 0, 0, CAMERA_MESSAGES, 0},
};

int32_T LastActiveState;
int32_T memAllocatedStart;
int32_T memAllocatedInitCond;
CanPkClient ctlsetup_client;
MsgData MsgData_;

// The work arrays as the start allocated them. The model clears the pointer work
// vector at every initialisation; a start without a terminate in between puts
// these back instead of losing them.
CameraDecodeFn *decode_table;
real_T *prev_rx_time;
real_T *prev_tx_time;

void free_work()
{
    board_free(decode_table);
    board_free(prev_rx_time);
    board_free(prev_tx_time);
    decode_table = nullptr;
    prev_rx_time = nullptr;
    prev_tx_time = nullptr;
}

void mdlInitializeSizes(SimStruct *S)
{
    S->expectedParameterCount = 0;
    if (S->givenParameterCount != S->expectedParameterCount)
        return;
    S->continuousStateCount = 0;
    S->discreteStateCount = 0;
    S->outputPortCount = MAIN_OUTPUTS;
    for (int32_T p = 0; p < MAIN_OUTPUTS; ++p) {
        S->outputPorts[p].width = 1;
        S->outputPorts[p].dataType = camera_ports[p].type;
    }
    S->inputPortCount = 0;
    S->realWorkCount = 1;
    S->integerWorkCount = 0;
    S->pointerWorkCount = MAIN_POINTER_WORK;
    S->sampleTimeCount = 1;
    S->modeCount = 0;
    S->zeroCrossingCount = 0;
    S->optionFlags = MAIN_OPTIONS;
    LastActiveState = -1;
}

void mdlInitializeSampleTimes(SimStruct *S)
{
    S->sampleTimes[0] = -1.0;  // inherited
    S->offsetTimes[0] = 1.0;
}

void mdlStart(SimStruct *S)
{
    if (memAllocatedStart == 0) {
        // The flag is set only once all three exist, so a failed start is tried
        // again at the next initialisation instead of leaving holes for good.
        decode_table = static_cast<CameraDecodeFn *>(board_malloc(CAMERA_MESSAGES * sizeof(CameraDecodeFn)));
        prev_rx_time = static_cast<real_T *>(board_malloc(CAMERA_MESSAGES * sizeof(real_T)));
        prev_tx_time = static_cast<real_T *>(board_malloc(CAMERA_MESSAGES * sizeof(real_T)));
        if (!decode_table || !prev_rx_time || !prev_tx_time) {
            free_work();
            msg_error_printf(MSG_SM_CANBLOCKSET, 10102, "%s: Memory allocation error", "CAN");
        } else {
            memAllocatedStart = 1;
        }
    }
    S->pointerWork[CANPK_PW_DECODE_TABLE] = decode_table;
    S->pointerWork[CANPK_PW_PREV_RX_TIME] = prev_rx_time;
    S->pointerWork[CANPK_PW_PREV_TX_TIME] = prev_tx_time;
    if (prev_rx_time && prev_tx_time) {
        for (int i = 0; i < CAMERA_MESSAGES; ++i) {
            prev_rx_time[i] = 0.0;
            prev_tx_time[i] = 0.0;
        }
    }
}

void mdlInitializeConditions(SimStruct *S)
{
    auto *table = static_cast<CameraDecodeFn *>(S->pointerWork[CANPK_PW_DECODE_TABLE]);
    for (const CameraMessage &m : camera_messages) {
        const int i = m.index;
        if (table)
            table[i] = m.decode;
        CANPKCAN_MIDTXSW[i] = 0;
        CANPKCAN_RXCNT[i] = 0;
        CANPKCAN_MIDRX[i] = m.id;
        CANPKCAN_MIDTXS[i] = m.id;
        CANPKCAN_RXMT[i] = 3;
        CANPKCAN_MIDFRX[i] = CAMERA_FORMAT;
        CANPKCAN_MIDFTXS[i] = CAMERA_FORMAT;
        CANPKCAN_MIDFTX[i] = CAMERA_FORMAT;
    }
    camera_set_start_values();
    CANPKCAN_MAXMSGPERSTEP = 0;
    CANPKCAN_GEIN = 1;
    CANPKCAN_FTD = 0;
    CANPKCAN_RTVE = 1;
    for (const CameraMessage &m : camera_messages) {
        const int i = m.index;
        *canpk_rxct[m.number - 1] = 0.0;
        CANPKCAN_RXdt[i] = 0.0;
        CANPKCAN_RXt[i] = 0.0;
        CANPKCAN_RXerr[i] = 0;
        CANPKCAN_RXLEN[i] = MSGDATA_BYTES;
    }
    // The drop counts are this run's, as the receive times are (the
    // persistent counters NL and RXsta are the ones a restart keeps).
    CANPKCAN_RXDROP_RANGE = CANPKCAN_RXDROP_TIME = CANPKCAN_RXDROP_NOMATCH = 0;
    if (memAllocatedInitCond == 0)
        memAllocatedInitCond = 1;
    // Sets the client up the first time only: its monitor survives restarts and
    // stays stopped until the first output step.
    CANPK_CTL_SETUP_ZOZO_client_init(&ctlsetup_client);
}

// Table index of the message with identifier `id` and format `f`, or -1: a
// bisection in each format's range, starting with the frame's own, where only
// an entry of the frame's format counts.
int find_message(uint32_T id, uint32_T f)
{
    if (f >= FORMATS)
        return -1;  // no such blockset format: nothing in the table has it
    const int32_T key = static_cast<int32_T>(id);
    uint32_T g = f;
    for (int tries = 0; tries < FORMATS; ++tries, g = (g + 1) % FORMATS) {
        if (rxFormatIndexRange.count[g] <= 0)
            continue;
        int32_T lo = rxFormatIndexRange.first[g];
        int32_T hi = rxFormatIndexRange.last[g];
        while (lo <= hi) {
            const int32_T mid = (lo + hi) / 2;
            if (CANPKCAN_MIDRX[mid] == key && CANPKCAN_MIDFRX[mid] == f)
                return mid;
            if (key < CANPKCAN_MIDRX[mid])
                hi = mid - 1;
            else
                lo = mid + 1;
        }
    }
    return -1;
}

void mdlOutputs(SimStruct *S, int32_T)
{
    const int32_T active = CANPKCAN_GEIN != 0 && CANPK_CTL_SETUP_ZOZO_ID == 1 ? 1 : 0;
    if (active != LastActiveState) {
        if (active)
            CANPK_CTL_SETUP_ZOZO_rx_start(&ctlsetup_client);
        else
            CANPK_CTL_SETUP_ZOZO_rx_stop(&ctlsetup_client);
    }
    LastActiveState = active;
    if (!active)
        return;

    CANPKCAN_TRAFFIC = 0;
    std::memset(CANPKCAN_RXsta, 0, sizeof CANPKCAN_RXsta);

    auto *table = static_cast<CameraDecodeFn *>(S->pointerWork[CANPK_PW_DECODE_TABLE]);
    auto *prev_rx = static_cast<real_T *>(S->pointerWork[CANPK_PW_PREV_RX_TIME]);
    auto *prev_tx = static_cast<real_T *>(S->pointerWork[CANPK_PW_PREV_TX_TIME]);
    MsgData &f = MsgData_;
    while (CANPK_CTL_SETUP_ZOZO_rx(&ctlsetup_client, &f)) {
        if (f.flags & 1u)
            continue;
        CANPKCAN_TRAFFIC = 1;
        real_T t = 0.0;
        if (!CANPK_frameModelTime(f.time, &t)) {
            f.time = 0.0;
            ++CANPKCAN_RXDROP_RANGE;
            continue;
        }
        f.time = t;
        if (t == 0.0) {
            ++CANPKCAN_RXDROP_TIME;
            continue;
        }
        if (f.ownFrame)
            --CANPKCAN_NL;
        const int i = find_message(f.identifier, f.format);
        if (i < 0) {
            ++CANPKCAN_RXDROP_NOMATCH;
            continue;
        }
        // Without the start's work arrays (it could not allocate them) frames are
        // taken and left: nothing is written through a missing table.
        if (!table || !prev_rx || !prev_tx)
            continue;
        CANPKCAN_RXt[i] = t;
        real_T *prev = f.ownFrame ? prev_tx : prev_rx;
        CANPKCAN_RXdt[i] = CANPKCAN_RXt[i] - prev[i];
        prev[i] = CANPKCAN_RXt[i];
        CANPKCAN_RXsta[i] = 1;
        f.dataPtr = f.data;
        table[i](&f, 0, S);
    }
}

void mdlTerminate(SimStruct *S)
{
    if (memAllocatedInitCond || memAllocatedStart) {
        memAllocatedInitCond = 0;
        memAllocatedStart = 0;
        free_work();
        S->pointerWork[CANPK_PW_DECODE_TABLE] = nullptr;
        S->pointerWork[CANPK_PW_PREV_RX_TIME] = nullptr;
        S->pointerWork[CANPK_PW_PREV_TX_TIME] = nullptr;
    }
    CANPK_CTL_SETUP_ZOZO_rx_stop(&ctlsetup_client);
}

uint8_T background_counter;

}  // namespace

extern "C" void YMICANPK_MAIN_CAN(SimStruct *S)
{
    static constexpr CanPkMethods methods = {mdlInitializeSizes, mdlInitializeSampleTimes, mdlInitializeConditions,
                                             mdlStart,           mdlOutputs,               CANPK_noUpdate,
                                             CANPK_noDerivatives, mdlTerminate};
    CANPK_register(S, methods);
}

void backgroundFunction_21143421()
{
    if (YMICANPK_SETUP_ZOZO_SimStruct) {
        background_counter = 0;
        return;
    }
    if (simState != 2)
        return;
    ++background_counter;  // wraps from 255 to 0
    // Once per counter value reached, not on every pass it stands there.
    if (background_counter != 0 && background_counter % 100 == 0)
        msg_error_printf(MSG_SM_CANBLOCKSET, 0, "Background function received null pointer!");
}

real_T CANPK_CurrentHwTime()
{
    double t = 0.0;
    ZkEcuTbM_getCurrentHwTime(&t);
    return t;
}

void CANPK_forget()
{
    // The work arrays lived in the board's heap, which went with the board.
    decode_table = nullptr;
    prev_rx_time = nullptr;
    prev_tx_time = nullptr;
    LastActiveState = 0;
    memAllocatedStart = 0;
    memAllocatedInitCond = 0;
    ctlsetup_client = {};
    MsgData_ = {};
    background_counter = 0;
    CANPKCAN_GEIN = CANPKCAN_TRAFFIC = CANPKCAN_RTVE = CANPKCAN_FTD = 0;
    CANPKCAN_NL = CANPKCAN_MAXMSGPERSTEP = 0;
    CANPKCAN_RXDROP_RANGE = CANPKCAN_RXDROP_TIME = CANPKCAN_RXDROP_NOMATCH = 0;
    std::memset(CANPKCAN_RXsta, 0, sizeof CANPKCAN_RXsta);
    std::memset(CANPKCAN_RXt, 0, sizeof CANPKCAN_RXt);
    std::memset(CANPKCAN_RXdt, 0, sizeof CANPKCAN_RXdt);
    CANPK_forgetClient();
    CANPK_forgetSetup();
}
