// The simulated channel back end of board type 9: no hardware; apply answers
// at once as a perfect back end would.
#include "can/zkcanch.h"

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
    for (ZkCanTransceiverLimits &t : inv.transceiver)
        t = {5000, 1000000, 5000, 8000000, 1, 0};
}

void ZkCanCh_setupSimulatedSignals(ZkSCanCh *) {}
