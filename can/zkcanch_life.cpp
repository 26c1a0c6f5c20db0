// Working life of a channel: apply, start, stop, update, the upward
// callbacks of the back ends and the channel's events.
#include <cstring>

#include "can/zkcanboard.h"
#include "can/zkcanch.h"
#include "can/zkcanhw.h"
#include "can/zkcanmsg.h"
#include "can/zkcanprint.h"
#include "frame/intlock.h"

namespace {

// Adding 0.5 before the cast rounds to the nearest whole percent, where the cast alone would cut
// off the fraction: 0.875 gives 87.5 + 0.5 = 88.
uint8_t percent_of(float sample_point) { return uint8_t(uint32_t(sample_point * 100.0f + 0.5f)); }

// Types 3 and 4 need transceiver 2, types 5 and 6 need transceiver 3, and the other types from 0
// to 8 go with any transceiver. The setter of the termination can't decide this, because the
// transceiver may still change before the settings are applied, so ZkCanCh_apply asks here with
// both values final.
bool termination_fits(int32_t termination, int32_t transceiver)
{
    switch (termination) {
    case 0:
    case 1:
    case 2:
    case 7:
    case 8:
        return true;
    case 3:
    case 4:
        return transceiver == 2;
    case 5:
    case 6:
        return transceiver == 3;
    default:
        return false;
    }
}

// Start and stop share everything but the signal, the flag and the name.
int32_t switch_channel(void *arg, int signal, uint8_t want, const char *func, zkcan_place *at)
{
    if (!arg) {
        ZKCAN_WARN_NULL_IN(at, ZKCAN_AT_NULL, g_ZkCanDefaultDescriptor, "Ch", func);
        return 1;
    }
    // The argument is an untyped handle, so it is first turned into a channel. A non-null handle
    // that yields no channel ends with 128, before any field is read through it.
    ZkSCanCh *ch = ZkCanHw_recoverFromLegacyChannel(arg);
    if (!ch) {
        ZKCAN_WARN_TYPE_IN(at, ZKCAN_AT_TYPE, g_ZkCanDefaultDescriptor, func);
        return 128;
    }
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, at))
        return r;
    if (!ch->backEnd || !ch->initialized) {
        ZKCAN_ERROR_NOT_INIT_IN(at, ZKCAN_AT_OWN, ch->descriptor, func);
        return 129;
    }
    // A channel already in the wanted state reports success without signalling the back end, so a
    // second start or stop has no effect.
    if (ch->started == want)
        return 0;
    uint32_t lock = zk_int_lock();
    // The signal and the change of the flag share one locked section, and the flag follows only
    // once the back end has answered 0. A refused start therefore leaves started at 0 and can
    // simply be tried again. The lock is released before the warning is printed.
    if (ZkBusSignal_call(&ch->signals[signal], nullptr) != 0) {
        zk_int_unlock(lock);
        ZKCAN_WARN_COMM_IN(at, ZKCAN_AT_OWN + 1, ch->descriptor, func);
        return 4;
    }
    ch->started = want;
    zk_int_unlock(lock);
    return 0;
}

// The event is recorded before the callback runs, so a callback that asks ZkCanCh_getLastEvent
// already finds it. The callback may destroy the channel, which is why nothing of ch is touched
// after the call. The event serves as an array index without a check here; the callers pass values
// from 2 to 12.
void raise_event(ZkSCanCh *ch, int32_t event)
{
    ch->lastEvent = event;
    if (ch->eventCb[event])
        ch->eventCb[event](ch->eventUserData[event], event);
}

}  // namespace

// Works in two stages. Under the lock it corrects the settings against the transceiver's limits,
// copies them into a record and clears the pending bits; then it hands the record to the back end
// with the lock released. The codes 18, 133 and 25 report a correction while the remaining changes
// still go out, and a later correction's code replaces an earlier one. Codes 3 and 4 mean that
// nothing was transferred.
int32_t ZkCanCh_apply(ZkSCanCh *ch)
{
    const char *func = "ZkCanCh_apply";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    int32_t result = 0;
    uint32_t lock = zk_int_lock();
    const ZkCanChInventory &inv = ch->inventory;
    // The cast turns a negative type into a large number, so one comparison catches both ends of
    // the range. An unknown type uses the limits of entry 0.
    uint32_t xcvr = uint32_t(ch->transceiverType) < ZKCAN_TRANSCEIVERS ? uint32_t(ch->transceiverType) : 0;
    const ZkCanTransceiverLimits &lim = inv.transceiver[xcvr];
    // Snapshot for a failed re-sizing, which must leave everything pending.
    const uint32_t baud0 = ch->baudRate, baud_dp0 = ch->baudRateDataPhase, pending0 = ch->pendingChanges;
    // The setter checked the rate against the range of the whole channel, but the selected
    // transceiver may allow less, so it is checked again here. This also runs when only the
    // transceiver was changed: with a minimum of 40000, a stored rate of 10000 becomes 40000 and
    // is marked for transfer.
    if (ch->baudRate < lim.minBaudRate) {
        ZKCAN_INFO(func, 18, "%s: The selected baud rate of %d bd for %s exceeds the allowed range (%d to %d).",
                   ch->descriptor, int(ch->baudRate), func, int(lim.minBaudRate), int(lim.maxBaudRate));
        ch->baudRate = lim.minBaudRate;
        ch->pendingChanges |= ZKCAN_CHG_BAUDRATE;
        result = 18;
    }
    // The upper bound is the smaller of the transceiver's maximum and 1000000. With a maximum of
    // 5000000, a rate of 2000000 is still cut to 1000000.
    if (ch->baudRate > lim.maxBaudRate || ch->baudRate > 1000000) {
        uint32_t upper = lim.maxBaudRate < 1000000 ? lim.maxBaudRate : 1000000;
        ZKCAN_INFO(func, 18, "%s: The selected baud rate of %d bd for %s exceeds the allowed range (%d to %d).",
                   ch->descriptor, int(ch->baudRate), func, int(lim.minBaudRate), int(upper));
        ch->baudRate = upper;
        ch->pendingChanges |= ZKCAN_CHG_BAUDRATE;
        result = 18;
    }
    if (inv.canFd && ch->fdMode == 2) {
        // This comes after the nominal rate was corrected, so the comparison uses the value that
        // will be sent. With 500000 nominal and 250000 for the data phase, the data phase is
        // raised to 500000 and the result is 133. The raised value must still pass the maximum
        // test below, whose 18 then replaces the 133.
        if ((ch->pendingChanges & (ZKCAN_CHG_BAUDRATE | ZKCAN_CHG_BAUDRATE_DP)) &&
            ch->baudRateDataPhase < ch->baudRate) {
            ZKCAN_WARNING(func, 133, "%s: The CAN FD baudrate=%d is smaller as the CAN baudrate %d!", ch->descriptor,
                          int(ch->baudRateDataPhase), int(ch->baudRate));
            ch->baudRateDataPhase = ch->baudRate;
            ch->pendingChanges |= ZKCAN_CHG_BAUDRATE;
            result = 133;
        }
        if (ch->baudRateDataPhase > lim.maxBaudRateDataPhase) {
            ZKCAN_INFO(func, 18, "%s: The selected baud rate of %d bd for %s exceeds the allowed range (%d to %d).",
                       ch->descriptor, int(ch->baudRateDataPhase), func, int(lim.minBaudRateDataPhase),
                       int(lim.maxBaudRateDataPhase));
            ch->baudRateDataPhase = lim.maxBaudRateDataPhase;
            ch->pendingChanges |= ZKCAN_CHG_BAUDRATE;
            result = 18;
        }
    }
    // A termination that doesn't fit loses its pending bit, so the record won't list it as
    // changed, while the other changes go ahead. Testing on a transceiver change too catches a
    // termination that fitted the previous transceiver.
    if ((ch->pendingChanges & (ZKCAN_CHG_TERMINATION | ZKCAN_CHG_TRANSCEIVER)) &&
        !termination_fits(ch->terminationType, ch->transceiverType)) {
        ZKCAN_WARNING(func, 25, "%s: The selected termination type %d is not supported.", ch->descriptor,
                      int(ch->terminationType));
        ch->pendingChanges &= ~ZKCAN_CHG_TERMINATION;
        result = 25;
    }
    // The re-sizing comes before anything is handed over, so its failure can still be undone
    // completely: both rates and the pending bits return to their values at entry, and the next
    // apply starts from the same point.
    if ((ch->pendingChanges & ZKCAN_CHG_FDMODE) && ZkCanCh_reallocMcrRxMonitor(ch) != 0) {
        ch->baudRate = baud0;
        ch->baudRateDataPhase = baud_dp0;
        ch->pendingChanges = pending0;
        zk_int_unlock(lock);
        ZKCAN_ERROR_ALLOC(ch->descriptor, func);
        return 3;
    }
    // Without a pending bit the back end isn't called. The result can still be 25 here, when an
    // unsuitable termination was the sole change.
    if (ch->pendingChanges == 0) {
        zk_int_unlock(lock);
        return result;
    }
    // The record carries the complete settings, changed or not, and rec.changes tells which are
    // new. As a copy it stays consistent while the back end reads it without the lock.
    ZkCanChApplyRecord rec{};
    rec.baudRate = ch->baudRate;
    rec.baudRateDataPhase = ch->baudRateDataPhase;
    rec.changes = ch->pendingChanges;
    rec.busMode = uint8_t(ch->busMode);
    rec.transceiverType = uint8_t(ch->transceiverType);
    rec.terminationType = uint8_t(ch->terminationType);
    rec.feedThroughMode = uint8_t(ch->feedThroughMode);
    rec.receiveMode = uint8_t(ch->receiveMode);
    rec.samplePointPercent = percent_of(ch->samplePoint);
    rec.samplePointDataPhasePercent = percent_of(ch->samplePointDataPhase);
    rec.timestampMode = uint8_t(ch->timestampMode);
    rec.txRetryMode = uint8_t(ch->txRetryMode);
    rec.txAttempts = uint8_t(ch->txAttempts);
    rec.fdMode = uint8_t(ch->fdMode);
    rec.fdIsoMode = uint8_t(ch->fdIsoMode);
    rec.bitTiming = ch->bitTiming;
    rec.bitTimingDataPhase = ch->bitTimingDataPhase;
    rec.busOffRecoveryMode = uint32_t(ch->busOffRecoveryMode);
    rec.transceiverMode = uint32_t(ch->transceiverMode);
    rec.autoWakeupMode = uint32_t(ch->autoWakeupMode);
    rec.autoWakeupSwitch = uint32_t(ch->autoWakeupSwitch);
    rec.transmissionSuspend = ch->transmissionSuspend;
    // Clearing happens before the lock is released. A setter that runs during the back end's call
    // then marks its bit for the next apply, instead of having it wiped afterwards.
    ch->pendingChanges = 0;
    const uint8_t xcvr_seq0 = ch->xcvrApplySeq, rate_seq0 = ch->rateApplySeq;
    const uint32_t unconfirmed0 = ch->unconfirmedApply;
    uint32_t groups = rec.changes & (ZKCAN_GROUP_RATE | ZKCAN_GROUP_XCVR);
    // In unconfirmedApply, bit 0 stands for the rate group and bit 1 for the transceiver group. A
    // group's sequence number advances only when that group is sent, and its bit stays set until a
    // report brings the same number back. If rateApplySeq goes from 6 to 7, a late report carrying
    // 6 confirms nothing.
    if (groups == 0) {
        ch->unconfirmedApply = 0;
    } else {
        uint32_t unconfirmed = 0;
        if (groups & ZKCAN_GROUP_RATE) {
            ++ch->rateApplySeq;
            unconfirmed |= 1;
        }
        if (groups & ZKCAN_GROUP_XCVR) {
            ++ch->xcvrApplySeq;
            unconfirmed |= 2;
        }
        ch->unconfirmedApply = unconfirmed;
    }
    rec.xcvrApplySeq = ch->xcvrApplySeq;
    rec.rateApplySeq = ch->rateApplySeq;
    // Remembered because a back end that answers within the signal can reach ZkCanCh_updateChannel
    // and set the flag; the comparison at the end then refreshes the channel list.
    int32_t initialized = ch->initialized;
    zk_int_unlock(lock);

    // A back end that answers at once raises the user's event callbacks,
    // which may destroy this channel: its memory stays until the apply ends.
    zkcan_dispatch dispatch;
    const int32_t refused = ZkBusSignal_call(&ch->signals[ZKCAN_SIG_APPLY], &rec);
    // The type mark tells whether a callback destroyed the channel. If so, no field may be used
    // any more, and the correction code gathered so far is returned.
    if (!zkcan_type_is(ch, "ZkSCanCh"))
        return result;
    if (refused != 0) {
        // Nothing the user set may be lost: the transferred changes are
        // pending again and the sequence numbers as before.
        zk_int_guard relock;
        // The bits are merged in, not assigned, because a setter may have marked further changes
        // while the lock was open.
        ch->pendingChanges |= rec.changes;
        ch->xcvrApplySeq = xcvr_seq0;
        ch->rateApplySeq = rate_seq0;
        ch->unconfirmedApply = unconfirmed0;
        result = 4;
    }
    if (result == 4)
        ZKCAN_WARN_COMM(ch->descriptor, func);
    if (initialized != ch->initialized) {
        zk_int_guard relock;
        ZkCanCh_updateChannelList();
    }
    return result;
}

int32_t ZkCanCh_start(void *ch) { return switch_channel(ch, ZKCAN_SIG_START, 1, "ZkCanCh_start", ZKCAN_HERE); }

int32_t ZkCanCh_stop(void *ch) { return switch_channel(ch, ZKCAN_SIG_STOP, 0, "ZkCanCh_stop", ZKCAN_HERE); }

// The order of the steps matters. The back end runs first, so a level it reports through
// ZkCanCh_updateTxFifoLevel is already known when waiting messages are moved to the hardware at
// the end. The time-out scan lies between them and may raise callbacks, so the channel is checked
// again after each of the first two steps.
int32_t ZkCanCh_update(ZkSCanCh *ch)
{
    const char *func = "ZkCanCh_update";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    if (!ch->backEnd || !ch->initialized)
        return 129;
    // The back end raises the user's callbacks, which may destroy anything,
    // this channel included.
    zkcan_dispatch dispatch;
    const int32_t refused = ZkBusSignal_call(&ch->signals[ZKCAN_SIG_UPDATE], nullptr);
    if (!zkcan_type_is(ch, "ZkSCanCh"))
        return 0;
    if (refused != 0) {
        ZKCAN_WARN_COMM(ch->descriptor, func);
        return 4;
    }
    {
        zk_int_guard lock;
        // Time-outs are suspended in bus states 1, 5 and 6 and in any bus mode but 1. Otherwise
        // the limit shrinks as the rate grows: 13600 / 500000 gives 0.0272, and 13600 / 125000
        // gives 0.1088. A rate of 0 is replaced by 1 to avoid dividing by zero.
        if (ch->busState == 1 || ch->busState == 5 || ch->busState == 6 || ch->busMode != 1)
            ZkCanMsgSrv_suspendHwTimeout(&ch->msgServer);
        else
            ZkCanMsgSrv_scanForHwTimeout(&ch->msgServer, 1, 13600.0 / double(ch->baudRate ? ch->baudRate : 1));
    }
    if (!zkcan_type_is(ch, "ZkSCanCh"))
        return 0;  // a time-out callback destroyed it
    {
        zk_int_guard lock;
        // This call receives the address of the counter and can change it, so it has to come
        // before the free room is calculated from that counter.
        ZkCanMsgSrv_giveRoomBack(&ch->msgServer, &ch->txMovedSinceLevel);
        if (ch->started) {
            // Free room is the capacity less the last reported level and less what was moved since
            // that report. With 32 places, level 10 and 5 moved, 17 remain. Signed 64-bit
            // arithmetic lets an overfull sum such as 30 + 5 give -3, and the loop then doesn't
            // run.
            int64_t free = int64_t(ch->inventory.txFifo) - (int64_t(ch->hwTxFifoLevel) + ch->txMovedSinceLevel);
            for (int64_t moved = 0; moved < free; ++moved) {
                if (ZkCanMsgSrv_moveFromSwToHwQueue(&ch->msgServer, &ch->signals[ZKCAN_SIG_TRANSMIT]) != 0)
                    break;
                // Counted only after a successful move. The bound was fixed before the loop, so
                // this increment doesn't use up the same place twice.
                ++ch->txMovedSinceLevel;
            }
        }
    }
    return 0;
}

int32_t ZkCanCh_connectEvent(ZkSCanCh *ch, int32_t event, ZkCanChEventCb cb, void *user_data)
{
    const char *func = "ZkCanCh_connectEvent";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    if (!cb) {
        ZKCAN_WARN_NULL(ch->descriptor, "pCb", func);
        return 1;
    }
    // The limits also keep the index inside the callback arrays. Each event holds one callback, so
    // connecting again replaces the former one together with its user data.
    if (event < 2 || event > 12) {
        ZKCAN_WARNING(func, 23, "%s: The selected channel event %d is not supported.", ch->descriptor, int(event));
        return 23;
    }
    zk_int_guard lock;
    ch->eventCb[event] = cb;
    ch->eventUserData[event] = user_data;
    return 0;
}

int32_t ZkCanCh_connectEvent2(ZkSCanCh *ch, int32_t event, ZkCanChEventCb2 cb, void *user_data)
{
    const char *func = "ZkCanCh_connectEvent2";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    if (!cb) {
        ZKCAN_WARN_NULL(ch->descriptor, "pCb", func);
        return 1;
    }
    if (event != 2) {
        ZKCAN_WARNING(func, 23, "%s: The selected channel event %d is not supported.", ch->descriptor, int(event));
        return 23;
    }
    zk_int_guard lock;
    ch->eventCb2[event] = cb;
    ch->eventUserData2[event] = user_data;
    return 0;
}

int32_t ZkCanCh_connectTaskId(ZkSCanCh *, int32_t, int32_t) { return 0; }
int32_t ZkCanCh_updateEventData(ZkSCanCh *, int32_t, void *) { return 0; }

void ZkCanCh_updateChannel(ZkSCanCh *ch, const ZkCanChReport *report)
{
    if (!zkcan_type_is(ch, "ZkSCanCh")) {
        ZKCAN_WARN_TYPE("ZkSCanCh", "ZkCanCh_updateChannel");
        return;
    }
    // The first report makes the channel usable: until then start, stop and update answer 129.
    if (!ch->initialized) {
        ch->initialized = 1;
        ZkCanCh_updateChannelList();
    }
    // Reported values go into fields of their own, so the requested settings stay as the user made
    // them and can be applied again.
    ch->actualBaudRate = report->actualBaudRate;
    ch->actualBaudRateDataPhase = report->actualBaudRateDataPhase;
    // The report holds whole percents, so a requested 0.875, sent as 88, can come back as 0.88 at
    // best.
    ch->actualSamplePoint = float(report->samplePointPercent) / 100.0f;
    ch->actualSamplePointDataPhase = float(report->samplePointDataPhasePercent) / 100.0f;
    ch->actualBitTiming = report->actualBitTiming;
    ch->actualBitTimingDataPhase = report->actualBitTimingDataPhase;
    if (!(report->errorFlags & ZKCAN_REPORT_RATE_FAILED) && report->rateApplySeq == ch->rateApplySeq)
        ch->unconfirmedApply &= ~1u;
    if (!(report->errorFlags & ZKCAN_REPORT_XCVR_FAILED) && report->xcvrApplySeq == ch->xcvrApplySeq)
        ch->unconfirmedApply &= ~2u;
}

// Events follow from the new state, and for event 10 also from the old one: state 2 raises it only
// when it follows state 5. That is why busState is stored last, and a callback that reads the bus
// state still gets the previous one. States 4 and 5 raise their event at each report, even when
// repeated.
void ZkCanCh_updateBusState(ZkSCanCh *ch, int32_t state)
{
    if (!zkcan_type_is(ch, "ZkSCanCh")) {
        ZKCAN_WARN_TYPE("ZkSCanCh", "ZkCanCh_updateBusState");
        return;
    }
    if (state == 4)
        raise_event(ch, 8);
    else if (state == 5)
        raise_event(ch, 9);
    else if (state == 2 && ch->busState == 5)
        raise_event(ch, 10);
    if (!zkcan_type_is(ch, "ZkSCanCh"))
        return;  // the user's event callback destroyed the channel
    ch->busState = state;
}

void ZkCanCh_signalChannelEvent(ZkSCanCh *ch, const uint8_t *event)
{
    if (!zkcan_type_is(ch, "ZkSCanCh")) {
        ZKCAN_WARN_TYPE("ZkSCanCh", "ZkCanCh_signalChannelEvent");
        return;
    }
    int32_t code = *event;
    if (code == 12)
        ZKCAN_WARNING("ZkCanCh_signalChannelEvent", 39,
                      "%s: Received frames have been lost due to system overload.", g_ZkCanDefaultDescriptor);
    // Codes 8 and 9 aren't passed on here, since ZkCanCh_updateBusState raises them from the bus
    // state. Codes outside the accepted ranges are dropped silently, which also protects the index
    // in raise_event.
    if ((code >= 2 && code <= 7) || (code >= 10 && code <= 12))
        raise_event(ch, code);
}

// ZkCanCh_update adds the level and the counter, so both must change together. After level 10 with
// 5 moved, a new report of 15 has to count as 15; without the reset it would count as 20.
void ZkCanCh_updateTxFifoLevel(ZkSCanCh *ch, uint32_t level)
{
    if (zkcan_ch_check(ch, "Ch", "ZkCanCh_updateTxFifoLevel", ZKCAN_HERE))
        return;
    ch->hwTxFifoLevel = level;
    ch->txMovedSinceLevel = 0;
}

void ZkCanCh_updateLostMessages(ZkSCanCh *ch, uint32_t lost_tx, uint32_t lost_rx)
{
    if (zkcan_ch_check(ch, "Ch", "ZkCanCh_updateLostMessages", ZKCAN_HERE))
        return;
    ch->lostTxCount += lost_tx;
    ch->lostRxCount += lost_rx;
}

// The slots adapt the typed functions to a signature with untyped pointers. The casts aren't
// checked, so the sender must pass exactly the type that the slot expects. They return 0 even when
// the function behind them rejected the channel.
int32_t ZkCanCh_updateChannelSlot(void *ch, void *report)
{
    ZkCanCh_updateChannel(static_cast<ZkSCanCh *>(ch), static_cast<const ZkCanChReport *>(report));
    return 0;
}

int32_t ZkCanCh_signalChannelEventSlot(void *ch, void *event)
{
    ZkCanCh_signalChannelEvent(static_cast<ZkSCanCh *>(ch), static_cast<const uint8_t *>(event));
    return 0;
}

int32_t ZkCanCh_updateBusStateSlot(void *ch, void *state)
{
    ZkCanCh_updateBusState(static_cast<ZkSCanCh *>(ch), *static_cast<const int32_t *>(state));
    return 0;
}
