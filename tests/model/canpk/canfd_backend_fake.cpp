// The blockset tests' stand-in of the CAN FD module's back end.
#include "canfd_backend_fake.h"

#include <cstring>

#include "can/zkcanhw.h"

// Set-up fills in the slots and the tests fill in the queue, so canfd_fake_reset belongs before
// channel set-up: it clears the stored slots too.
canfd_backend_fake_state canfd_fake;

void ZkCanCh_setupSimulatedSignals(ZkSCanCh *ch);

namespace {

int32_t update(void *user, void *)
{
    auto *ch = static_cast<ZkSCanCh *>(user);
    ++canfd_fake.updates;
    while (!canfd_fake.pending.empty()) {
        // The record is copied and popped before the receive slot runs, so a slot that queues
        // another frame cannot disturb this one; the loop delivers the new frame in the same
        // update.
        ZkSCanMsgUpdate rec = canfd_fake.pending.front();
        canfd_fake.pending.pop_front();
        canfd_fake.rx(ch, &rec);
    }
    // Level 0 is reported on every update, even when no frame was pending.
    ZkCanCh_updateTxFifoLevel(ch, 0);
    return 0;
}

int32_t after_apply(void *user, void *)
{
    // Zero keeps this slot silent, so the state the simulated signals report stands.
    if (canfd_fake.forcedBusState)
        canfd_fake.busState(user, &canfd_fake.forcedBusState);
    return 0;
}

int32_t stat_apply(void *, void *) { return 0; }

int32_t transmit(void *, void *item)
{
    // Stored by value, so a test can look at the item after the caller has reused its own.
    canfd_fake.transmitted.push_back(*static_cast<const ZkSCanMsgItem *>(item));
    return 0;
}

}  // namespace

void canfd_fake_reset() { canfd_fake = {}; }

void canfd_fake_receive(const board::canfd_frame &f, bool own, bool flagged)
{
    ZkSCanMsgUpdate rec{};
    rec.kind = ZKCAN_UPDATE_FRAME;
    ZkSCanMsgItem &item = rec.item;
    item.time = f.t;
    // The extended format shows twice in the record, as a flag in the identifier and in
    // item.format.
    item.id = f.id | (f.ext ? ZKCAN_ID_EXT_FLAG : 0u);
    item.length = f.len;
    item.format = f.fdf ? (f.ext ? ZKCAN_MSG_FORMAT_FD_EXT : ZKCAN_MSG_FORMAT_FD_STD)
                        : (f.ext ? ZKCAN_MSG_FORMAT_EXT : ZKCAN_MSG_FORMAT_STD);
    item.brs = f.brs ? ZKCAN_MSG_BRS_ENABLED : ZKCAN_MSG_BRS_DISABLED;
    item.rtr = f.rtr ? ZKCAN_MSG_RTR_ENABLED : ZKCAN_MSG_RTR_DISABLED;
    item.direction = own ? ZKCAN_MSG_DIR_TX : ZKCAN_MSG_DIR_RX;
    item.status = flagged ? ZKCAN_MSG_STATUS_FLAGGED : ZKCAN_MSG_STATUS_NEW_DATA;
    // At most 64 bytes are copied, though item.length keeps f.len as given; bytes past a shorter
    // frame stay zero from rec{}.
    std::memcpy(item.data, f.data, f.len <= 64 ? f.len : 64);
    canfd_fake.pending.push_back(rec);
}

void canfd_fake_publish_stat(double stamp, const uint32_t counts[ZKCAN_BUSSTAT_COUNTS])
{
    ZkSCanBusStatData d{};
    d.updatePeriod = 1.0;
    d.timeStamp = stamp;
    std::memcpy(d.counts, counts, sizeof d.counts);
    d.status = 2;
    // Needs ZkCanCore2_setupBusStat to have stored the slot; d is a local, valid only during this
    // call.
    canfd_fake.statEvent(canfd_fake.stat, &d);
}

int32_t ZkCanCore2_initBoard(uint32_t) { return 0; }

int32_t ZkCanCore2_setupChannel(ZkSCanCh *ch, ZkBusSignal *signals, ZkBusSlot rx, ZkBusSlot cfg, ZkBusSlot,
                                ZkBusSlot bus_state)
{
    // A forced failure returns before any slot is stored or signal connected.
    if (canfd_fake.setupCode)
        return canfd_fake.setupCode;
    canfd_fake.channel = ch;
    canfd_fake.rx = rx;
    canfd_fake.cfgChanged = cfg;
    canfd_fake.busState = bus_state;
    ch->backEnd = ch;
    ZkCanCh_setupInventorySimulated(ch);
    ZkCanCh_setupSimulatedSignals(ch);
    // The simulated update only empties the transmit FIFO: this one also receives.
    ZkBusSignal_disconnect(&signals[ZKCAN_SIG_UPDATE], ch);
    // The channel goes in as the user pointer, which update casts back and after_apply passes on
    // to the bus state slot.
    ZkBusSignal_connect(&signals[ZKCAN_SIG_UPDATE], ch, update);
    ZkBusSignal_connect(&signals[ZKCAN_SIG_APPLY], ch, after_apply);
    ZkBusSignal_connect(&signals[ZKCAN_SIG_TRANSMIT], ch, transmit);
    return 0;
}

int32_t ZkCanCore2_setupBusStat(ZkSCanCh *, ZkSCanBusStat *stat, ZkBusSignal *apply, ZkBusSlot event)
{
    canfd_fake.stat = stat;
    canfd_fake.statEvent = event;
    ZkBusSignal_connect(apply, stat, stat_apply);
    return 0;
}

int32_t ZkCanCore2_setupEfg(ZkSCanCh *, ZkBusSignal *, ZkBusSignal *, ZkBusSlot) { return 0; }
int32_t ZkCanCore2_getTrcvState(ZkSCanCh *, int32_t *) { return 96; }
int32_t ZkCanCore2_getTrcvWakeupState(ZkSCanCh *, int32_t *) { return 96; }

// The classic CAN type-1 module's back end (not in this image).
int32_t ZkCanBoardTp1_init(uint32_t) { return 0; }
int32_t ZkCanTp1_SetupChannel(ZkSCanCh *, ZkBusSignal *) { return 0; }
int32_t ZkCanTp1_setupBusStat(ZkSCanCh *, ZkBusSignal *, ZkBusSlot) { return 0; }

// No I/O extension unit on this board (the image answers the same).
int zkbrcu_board_reset() { return 0; }
