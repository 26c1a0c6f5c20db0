// The simulated channel back end of board type 9: no hardware; apply answers
// at once as a perfect back end would, and the bus state follows the bus mode.
#include "can/zkcanch.h"
#include "can/zkcanprint.h"

void ZkCanCh_updateChannel(ZkSCanCh *ch, const ZkCanChReport *report);
void ZkCanCh_updateBusState(ZkSCanCh *ch, int32_t state);
void ZkCanCh_updateTxFifoLevel(ZkSCanCh *ch, uint32_t level);

namespace {

// Slots receive an untyped pointer, so this tag test comes before the cast to ZkSCanCh. The place
// is passed in so that the warning points at the slot and not at this helper. A mismatch gives
// 128, which the slots return unchanged.
int32_t check(void *ch, const char *func, zkcan_place *at)
{
    if (zkcan_type_is(ch, "ZkSCanCh"))
        return 0;
    ZKCAN_WARN_TYPE_IN(at, ZKCAN_AT_TYPE, "ZkSCanCh", func);
    return 128;
}

int32_t applySimulatedCb(void *user, void *arg)
{
    if (int32_t r = check(user, "ZkCanCh_applySimulatedCb", ZKCAN_HERE))
        return r;
    auto *ch = static_cast<ZkSCanCh *>(user);
    const auto *rec = static_cast<const ZkCanChApplyRecord *>(arg);
    ZkCanChReport report{};
    report.actualBaudRate = rec->baudRate;
    report.actualBaudRateDataPhase = rec->baudRateDataPhase;
    report.samplePointPercent = rec->samplePointPercent;
    report.samplePointDataPhasePercent = rec->samplePointDataPhasePercent;
    // Both sequence numbers are echoed unchanged, so the report carries the numbers of the apply
    // it answers.
    report.xcvrApplySeq = rec->xcvrApplySeq;
    report.rateApplySeq = rec->rateApplySeq;
    // A perfect controller runs the timings it was given.
    report.actualBitTiming = rec->bitTiming;
    report.actualBitTimingDataPhase = rec->bitTimingDataPhase;
    ZkCanCh_updateChannel(ch, &report);
    // Bus modes 1, 2 and 3 give states 2, 5 and 6, and other values give 1. Mode 2, for instance,
    // is reported as state 5 straight after the channel report.
    int32_t state = rec->busMode == 1 ? 2 : rec->busMode == 2 ? 5 : rec->busMode == 3 ? 6 : 1;
    ZkCanCh_updateBusState(ch, state);
    return 0;
}

// There is nothing to start, so the result depends on the type check alone: 0 for a channel, 128
// otherwise.
int32_t startSimulatedCb(void *user, void *) { return check(user, "ZkCanCh_startSimulatedCb", ZKCAN_HERE); }

int32_t stopSimulatedCb(void *user, void *) { return check(user, "ZkCanCh_stopSimulatedCb", ZKCAN_HERE); }

int32_t updateSimulatedCb(void *user, void *)
{
    if (int32_t r = check(user, "ZkCanCh_updateSimulatedCb", ZKCAN_HERE))
        return r;
    // Frames handed over are gone at once: the transmit FIFO is always empty,
    // so transmission never stalls after the FIFO's depth of frames.
    ZkCanCh_updateTxFifoLevel(static_cast<ZkSCanCh *>(user), 0);
    return 0;
}

}  // namespace

void ZkCanCh_setupInventorySimulated(ZkSCanCh *ch)
{
    ZkCanChInventory &inv = ch->inventory;
    inv.feedThrough = inv.terminationAB = inv.terminationCD = 1;
    inv.clock = 125000000;
    inv.minBaudRate = 5000;
    inv.maxBaudRate = 1000000;
    inv.minBaudRateDataPhase = 5000;
    inv.maxBaudRateDataPhase = 8000000;
    inv.minSamplePoint = 0.5f;
    inv.maxSamplePoint = 0.91f;
    inv.silentMode = inv.hwTimestamping = inv.rtr = 1;
    inv.numTxMailboxes = 32;
    inv.txFifo = 32;
    inv.numEfg = 16;
    inv.busStat = inv.isoCanFd = inv.nonIsoCanFd = inv.canFd = inv.pll = 1;
    // Each transceiver row gets the same limits, matching the channel-wide baud rates above, so
    // the choice of transceiver does not narrow the range.
    for (ZkCanTransceiverLimits &t : inv.transceiver)
        t = {5000, 1000000, 5000, 8000000, 1, 0};
}

void ZkCanCh_setupSimulatedSignals(ZkSCanCh *ch)
{
    struct wiring {
        int signal;
        const char *name;
        ZkBusSlot slot;
    };
    // Each row names its own signal index, so the order of rows does not matter.
    static constexpr wiring table[] = {
        {ZKCAN_SIG_APPLY, "ZkCanCh_applySimulatedCb", applySimulatedCb},
        {ZKCAN_SIG_START, "ZkCanCh_startSimulatedCb", startSimulatedCb},
        {ZKCAN_SIG_STOP, "ZkCanCh_stopSimulatedCb", stopSimulatedCb},
        {ZKCAN_SIG_UPDATE, "ZkCanCh_updateSimulatedCb", updateSimulatedCb},
    };
    for (const wiring &w : table) {
        ZkBusSignal_nameSet(&ch->signals[w.signal], w.name);
        // The channel is connected as the user pointer, which is what check() later tests in each
        // slot.
        ZkBusSignal_connect(&ch->signals[w.signal], ch, w.slot);
    }
}
