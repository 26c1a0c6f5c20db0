// Recording stand-ins of the classic CAN type-1 module's back-end entry
// points that the channel API calls (slave-processor I/O).
#include "tp1_fake.h"

backend_fake_state tp1_fake;

can_tp1_channel_rec *can_tp1_ch_map[ZKCAN_SLOTS][2];

namespace {

// Reports success to the caller, so the channel code carries on as if the back end had done the
// work.
int32_t record(const char *name, ZkSCanCh *ch)
{
    tp1_fake.calls.push_back({name, ch});
    return 0;
}

}  // namespace

int32_t ZkCanBoardTp1_init(uint32_t) { return record("ZkCanBoardTp1_init", nullptr); }

int32_t ZkCanTp1_SetupChannel(ZkSCanCh *ch, ZkBusSignal *)
{
    ch->inventory.busStat = 1;
    return record("ZkCanTp1_SetupChannel", ch);
}

int32_t ZkCanTp1_setupBusStat(ZkSCanCh *ch, ZkBusSignal *, ZkBusSlot) { return record("ZkCanTp1_setupBusStat", ch); }

void ZkCanTp1_releaseChannel(ZkSCanCh *ch) { record("ZkCanTp1_releaseChannel", ch); }

// The state goes out even when tp1_fake.code is an error. The recorded channel is null because the
// caller passes the module's own record instead.
int can_tp1_channel_pn_getTrcvState(can_tp1_channel_rec *, uint32_t *out)
{
    record("can_tp1_channel_pn_getTrcvState", nullptr);
    *out = uint32_t(tp1_fake.state);
    return tp1_fake.code;
}

int can_tp1_channel_pn_getWakeupState(can_tp1_channel_rec *, uint32_t *out)
{
    record("can_tp1_channel_pn_getWakeupState", nullptr);
    *out = uint32_t(tp1_fake.wakeup);
    return tp1_fake.code;
}
