// The controller client: the blockset's access to the channel "ZOZO" that the
// set-up block creates, and the conversion of a frame's board time into model
// time that both blocks use.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "frame/appframe.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "kernel/rud.h"
#include "model/canpk/canpk.h"

extern "C" {
// Element 1 is the model time of the last board poll. The receive function below and the set-up
// block's output step both compare against it, so the first of them to run at a new time polls and
// the other skips. It starts at 0.0, so a first step at model time 0.0 does not poll.
real_T YMICANPK_DataFetchTime[2];
real_T CANPK_CTL_SETUP_ZOZO_baudrate = 500.0;
real_T CANPK_CTL_SETUP_ZOZO_baudrateFD = 2000.0;
}

namespace {

real_T model_time_now() { return currentTime ? *currentTime : 0.0; }

}  // namespace

// The tests are written as negations so that NaN, which fails every comparison, is refused too.
// Outside this range the conversion to an unsigned word would be undefined. On refusal *out keeps
// its old value; otherwise fractions are cut off, and 0.0 is accepted.
bool CANPK_bitRate(real_T bps, uint32_T *out)
{
    if (!(bps >= 0.0) || !(bps < 4294967296.0))
        return false;
    *out = static_cast<uint32_T>(bps);
    return true;
}

// The bit-rate switch only matters for the two FD formats: FD_STD with it enabled gives
// MSG_FORMAT_FD_BRS_STD, while EXT gives the same code either way. CANPK_CTL_SETUP_ZOZO_tx does
// the reverse mapping, so a new format has to go into both.
uint32_T CANPK_itemFormat(int32_T item_format, int32_T item_brs)
{
    const bool brs = item_brs == ZKCAN_MSG_BRS_ENABLED;
    switch (item_format) {
    case ZKCAN_MSG_FORMAT_EXT: return MSG_FORMAT_EXT;
    case ZKCAN_MSG_FORMAT_FD_STD: return brs ? MSG_FORMAT_FD_BRS_STD : MSG_FORMAT_FD_STD;
    case ZKCAN_MSG_FORMAT_FD_EXT: return brs ? MSG_FORMAT_FD_BRS_EXT : MSG_FORMAT_FD_EXT;
    default: return MSG_FORMAT_STD;  // format 1; a monitor's items carry no other
    }
}

bool CANPK_frameTimestamp(real_T t, ts_timestamp *out)
{
    // The split truncates to unsigned words: only times that fit are split.
    if (!std::isfinite(t) || t < 0.0 || !(t / zkts_mat_period < 4294967296.0))
        return false;
    ts_timestamp_calculate(out, t);
    return true;
}

// Writes *model_time in either case, so a caller may ignore the result and gets 0.0 for a time
// that cannot be split. Since 0.0 can also come from the conversion itself, only the return value
// tells the two apart.
bool CANPK_frameModelTime(real_T t, real_T *model_time)
{
    ts_timestamp ts;
    if (!CANPK_frameTimestamp(t, &ts)) {
        *model_time = 0.0;
        return false;
    }
    *model_time = rud_zkts_timestamp_to_simtime_convert(&ts);
    return true;
}

// Needs CanPK_channel, so the set-up block's size step must have run before either block
// initialises its conditions. The initialised flag makes later calls do nothing. The transmit
// queue is started here, the receive monitor only by rx_start.
void CANPK_CTL_SETUP_ZOZO_client_init(CanPkClient *client)
{
    if (client->initialised)
        return;
    ZkCanMsg_createRxMonitor(&client->rxMonitor, CanPK_channel);
    ZkCanMsg_setFilter(client->rxMonitor, 1, 0, ZKCAN_MSG_FORMAT_ANY, ZKCAN_MSG_RTR_BOTH);
    ZkCanMsg_setQueueSize(client->rxMonitor, CANPK_RX_MONITOR_SIZE);
    ZkCanMsg_apply(client->rxMonitor);
    ZkCanMsg_createTxQueue(&client->txQueue, CanPK_channel);
    ZkCanMsg_setQueueSize(client->txQueue, CANPK_TX_QUEUE_SIZE);
    ZkCanCh_setTxRetryCount(CanPK_channel, 1, 100);
    ZkCanCh_apply(CanPK_channel);
    ZkCanMsg_apply(client->txQueue);
    ZkCanMsg_start(client->txQueue);
    client->pendingBoardUpdate = 1;
    client->initialised = 1;
    client->receptionStopped = 0;
}

// Returns 1 with one frame filled in, or 0 when reception is stopped, the read fails or the
// monitor is empty. Callers loop until 0 to drain the monitor.
int32_T CANPK_CTL_SETUP_ZOZO_rx(CanPkClient *client, MsgData *frame)
{
    if (client->receptionStopped)
        return 0;
    if (client->pendingBoardUpdate) {
        // The board is polled at most once per model time, by whichever block reads first.
        const real_T now = model_time_now();
        if (now != YMICANPK_DataFetchTime[1]) {
            YMICANPK_DataFetchTime[1] = now;
            ZkCanBoard_update(CanPK_board);
        }
        client->pendingBoardUpdate = 0;
    }
    ZkSCanMsgItem item;
    if (ZkCanMsg_readRxItem(client->rxMonitor, &item) != 0)
        return 0;
    if (item.status == ZKCAN_MSG_STATUS_NO_DATA) {
        // Only an empty monitor asks for a new poll, so the frames of one drain are read without
        // polling in between.
        client->pendingBoardUpdate = 1;
        return 0;
    }
    frame->time = item.time;
    // The message block overwrites time with model time; rawTime keeps the board's value.
    frame->rawTime = item.time;
    frame->identifier = item.id;
    frame->length = item.length;
    // Callers reuse one MsgData for all frames, so the bytes after the payload are zeroed or they
    // would still show the previous frame. The copy is capped at MSGDATA_BYTES, but frame->length
    // keeps the item's own length.
    const uint32_T n = std::min<uint32_T>(item.length, MSGDATA_BYTES);
    std::memcpy(frame->data, item.data, n);
    std::memset(frame->data + n, 0, MSGDATA_BYTES - n);
    frame->format = CANPK_itemFormat(item.format, item.brs);
    frame->ownFrame = item.direction == ZKCAN_MSG_DIR_RX ? 0 : 1;
    // Both blocks skip a frame with bit 0 set.
    frame->flags = item.status == ZKCAN_MSG_STATUS_FLAGGED ? 1u : 0u;
    return 1;
}

// A client that was never set up has no monitor to start or stop (a terminate
// before the first initialisation): only its flag changes.
void CANPK_CTL_SETUP_ZOZO_rx_start(CanPkClient *client)
{
    if (client->rxMonitor)
        ZkCanMsg_start(client->rxMonitor);
    client->receptionStopped = 0;
}

void CANPK_CTL_SETUP_ZOZO_rx_stop(CanPkClient *client)
{
    if (client->rxMonitor)
        ZkCanMsg_stop(client->rxMonitor);
    // From here on the receive function returns 0 at once, even if the monitor still holds items.
    client->receptionStopped = 1;
}

// Returns 0 when the queue took the frame and 1 when it refused it or the format code is unknown.
// The blockset's single format code is split back into the item's format and its separate bit-rate
// switch field.
int32_T CANPK_CTL_SETUP_ZOZO_tx(CanPkClient *client, const MsgData *frame)
{
    ZkSCanMsgItem item{};
    item.time = 0.0;
    item.state = 2;
    item.id = frame->identifier;
    item.length = frame->length;
    item.rtr = ZKCAN_MSG_RTR_DISABLED;
    item.brs = ZKCAN_MSG_BRS_DISABLED;
    switch (frame->format) {
    case MSG_FORMAT_STD: item.format = ZKCAN_MSG_FORMAT_STD; break;
    case MSG_FORMAT_EXT: item.format = ZKCAN_MSG_FORMAT_EXT; break;
    case MSG_FORMAT_FD_STD: item.format = ZKCAN_MSG_FORMAT_FD_STD; break;
    case MSG_FORMAT_FD_EXT: item.format = ZKCAN_MSG_FORMAT_FD_EXT; break;
    case MSG_FORMAT_FD_BRS_STD:
        item.format = ZKCAN_MSG_FORMAT_FD_STD;
        item.brs = ZKCAN_MSG_BRS_ENABLED;
        break;
    case MSG_FORMAT_FD_BRS_EXT:
        item.format = ZKCAN_MSG_FORMAT_FD_EXT;
        item.brs = ZKCAN_MSG_BRS_ENABLED;
        break;
    default: return 1;  // codes 4, 5 and above 7 name no frame format
    }
    std::memcpy(item.data, frame->data, std::min<uint32_T>(frame->length, MSGDATA_BYTES));
    return ZkCanMsg_transmitItem(client->txQueue, &item) != 0 ? 1 : 0;
}

uint32_T CANPK_CTL_SETUP_ZOZO_tx_queue_level(CanPkClient *client)
{
    uint32_T count = 0;
    // A failed query reports the queue as full, so a caller that waits for room holds back.
    if (ZkCanMsg_getTxQueueCount(client->txQueue, &count) != 0)
        return CANPK_TX_QUEUE_SIZE;
    return count;
}

void CANPK_CTL_SETUP_ZOZO_baudrate_set(real_T kbit_per_s)
{
    // A value with no bit rate is refused like one the channel refuses.
    uint32_T rate = 0;
    // Whole kbit/s only: 500.7 is truncated to 500 and set as 500000 bit/s, though the variable
    // below stores 500.7. The set-up block's size step reads that variable again, so the rate
    // carries over to the next initialisation.
    if (!CANPK_bitRate(std::trunc(kbit_per_s) * 1000.0, &rate) || ZkCanCh_setBaudRate(CanPK_channel, rate) != 0)
        return;
    if (ZkCanCh_apply(CanPK_channel) != 0)
        msg_info_printf(MSG_SM_CANBLOCKSET, 0, "Baudrate change FAIL!");
    CANPK_CTL_SETUP_ZOZO_baudrate = kbit_per_s;
}

real_T CANPK_CTL_SETUP_ZOZO_baudrate_get() { return CANPK_CTL_SETUP_ZOZO_baudrate; }

real_T CANPK_CTL_SETUP_ZOZO_baudrateFD_get() { return CANPK_CTL_SETUP_ZOZO_baudrateFD; }

void CANPK_register(SimStruct *S, const CanPkMethods &m)
{
    S->initializeSizes = m.initializeSizes;
    S->initializeSampleTimes = m.initializeSampleTimes;
    S->initializeConditions = m.initializeConditions;
    S->start = m.start;
    S->outputs = m.outputs;
    S->update = m.update;
    S->derivatives = m.derivatives;
    S->terminate = m.terminate;
}

void CANPK_noUpdate(SimStruct *, int32_T) {}

void CANPK_noDerivatives(SimStruct *) {}

// Called from CANPK_forget. The values repeat the initialisers at the top of the file and must
// change together with them.
void CANPK_forgetClient()
{
    YMICANPK_DataFetchTime[0] = YMICANPK_DataFetchTime[1] = 0.0;
    CANPK_CTL_SETUP_ZOZO_baudrate = 500.0;
    CANPK_CTL_SETUP_ZOZO_baudrateFD = 2000.0;
}
