// Recording stand-ins of the back ends' entry points that the channel API
// calls: the CAN FD module's until that back end is part of the library, and
// the classic CAN type-1 module's (slave-processor I/O).
#include "core2_fake.h"

backend_fake_state core2_fake;

can_tp1_channel_rec *can_tp1_ch_map[ZKCAN_SLOTS][2];

namespace {

int32_t record(const char *name, ZkSCanCh *ch)
{
    core2_fake.calls.push_back({name, ch});
    return 0;
}

}  // namespace

int32_t ZkCanCore2_getTrcvState(ZkSCanCh *ch, int32_t *out)
{
    record("getTrcvState", ch);
    *out = core2_fake.state;
    return core2_fake.code;
}

int32_t ZkCanCore2_getTrcvWakeupState(ZkSCanCh *ch, int32_t *out)
{
    record("getTrcvWakeupState", ch);
    *out = core2_fake.wakeup;
    return core2_fake.code;
}

int32_t ZkCanCore2_initBoard(uint32_t) { return record("ZkCanCore2_initBoard", nullptr); }

int32_t ZkCanCore2_setupChannel(ZkSCanCh *ch, ZkBusSignal *, ZkBusSlot rx, ZkBusSlot, ZkBusSlot, ZkBusSlot)
{
    core2_fake.rx_slot = rx;
    record("ZkCanCore2_setupChannel", ch);
    if (core2_fake.setup_code)
        return core2_fake.setup_code;
    ch->backEnd = ch;  // the back end's own record in real life
    ch->inventory.busStat = 1;
    ch->inventory.numEfg = 4;
    ch->inventory.txFifo = 32;
    return 0;
}

int32_t ZkCanCore2_setupBusStat(ZkSCanCh *ch, ZkSCanBusStat *, ZkBusSignal *, ZkBusSlot)
{
    return record("ZkCanCore2_setupBusStat", ch);
}

int32_t ZkCanCore2_setupEfg(ZkSCanCh *ch, ZkBusSignal *, ZkBusSignal *, ZkBusSlot)
{
    return record("ZkCanCore2_setupEfg", ch);
}

int32_t ZkCanBoardTp1_init(uint32_t) { return record("ZkCanBoardTp1_init", nullptr); }

int32_t ZkCanTp1_SetupChannel(ZkSCanCh *ch, ZkBusSignal *)
{
    ch->inventory.busStat = 1;
    return record("ZkCanTp1_SetupChannel", ch);
}

int32_t ZkCanTp1_setupBusStat(ZkSCanCh *ch, ZkBusSignal *, ZkBusSlot) { return record("ZkCanTp1_setupBusStat", ch); }

int can_tp1_channel_pn_getTrcvState(can_tp1_channel_rec *, uint32_t *out)
{
    record("can_tp1_channel_pn_getTrcvState", nullptr);
    *out = uint32_t(core2_fake.state);
    return core2_fake.code;
}

int can_tp1_channel_pn_getWakeupState(can_tp1_channel_rec *, uint32_t *out)
{
    record("can_tp1_channel_pn_getWakeupState", nullptr);
    *out = uint32_t(core2_fake.wakeup);
    return core2_fake.code;
}
