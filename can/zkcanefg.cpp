/*
 * Keeps the match settings, run state and event callback of a channel's error frame generators and
 * passes them to the channel's back end. The setters merely store what they accept; nothing
 * reaches the back end until start, stop or apply sends a snapshot through the channel's apply
 * signal. Events come back the other way: a slot finds the generator by its index in the channel's
 * table, marks it finished and calls the user's callback. That table is shared state, built on the
 * first create and taken down for the whole channel by one destroy, after which handles from
 * create must not be used.
 */
#include "can/zkcanefg.h"

#include <cstring>

#include "can/zkcanch.h"
#include "can/zkcanmsg.h"
#include "can/zkcanprint.h"
#include "frame/heap.h"
#include "frame/intlock.h"

namespace {

// Zero means the handle may be used; callers pass any other result straight back before they read
// efg->channel.
int32_t check(ZkSCanEfg *efg, const char *func, zkcan_place *at)
{
    return zkcan_check_object(efg, "ZkSCanEfg", g_ZkCanDefaultDescriptor, "Efg", func, at);
}

// The first byte lands in the low bits whatever the host's byte order: bytes 11 22 33 44 (hex)
// give 0x44332211.
uint32_t pack(const uint8_t *b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; }

// Start, stop and apply: `active` is -1 to leave the flag.
int32_t hand_over(ZkSCanEfg *efg, int32_t active, const char *func, zkcan_place *at)
{
    if (int32_t r = check(efg, func, at))
        return r;
    ZkSCanCh *ch = efg->channel;
    // Held from the flag change to the state change, because building the snapshot also rewrites
    // fields of the generator that the setters change under the same lock.
    uint32_t lock = zk_int_lock();
    if (active >= 0)
        efg->active = active;
    ZkSCanEfgConfig cfg;
    // The result can be ignored: the handle has just been checked and the target is a local. The
    // flag must already be set here, since the snapshot carries it.
    ZkCanEfg_copyConfig(efg, &cfg);
    if (ZkBusSignal_call(&ch->signals[ZKCAN_SIG_EFG_APPLY], &cfg) != 0) {
        // Released by hand on this path so that the warning is issued outside the lock.
        zk_int_unlock(lock);
        ZKCAN_WARN_COMM_IN(at, ZKCAN_AT_OWN, ch->descriptor, func);
        return 4;
    }
    // Stop gives idle. Start, or apply on an active generator, gives running, but only with a
    // non-zero number; with number 0 the settings are still handed over and the state stays as it
    // was. Apply on a stopped generator also leaves the state alone.
    if (active == 0)
        efg->state = ZKCAN_EFG_STATE_IDLE;
    else if ((active == 1 || efg->active) && efg->number != 0)
        efg->state = ZKCAN_EFG_STATE_RUNNING;
    zk_int_unlock(lock);
    return 0;
}

}  // namespace

// Generators are numbered from 1 here and from 0 in the table and in events: number 1 is entry 0.
// Asking again for an existing generator returns 2, yet *out still receives the valid handle, so 2
// need not be treated as a failure.
int32_t ZkCanEfg_create(ZkSCanEfg **out, ZkSCanCh *ch, uint32_t number)
{
    const char *func = "ZkCanEfg_create";
    if (!out) {
        ZKCAN_WARN_NULL(g_ZkCanDefaultDescriptor, "pEfg", func);
        return 1;
    }
    *out = nullptr;
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    const uint32_t n = ch->inventory.numEfg;
    if (n == 0) {
        ZKCAN_ERROR(func, 112, "%s: The selected feature %s is not supported.", ch->descriptor, func);
        return 112;
    }
    if (number < 1 || number > n) {
        ZKCAN_ERROR(func, 64, "%s: The selected error frame generator %d is not supported (%d to %d).",
                    ch->descriptor, int(number), 1, int(n));
        return 64;
    }
    zk_int_guard lock;
    if (!ch->efgs) {
        // Zeroed memory matters: a null entry is how create, destroy and the event slot recognise
        // a generator that was never made. If the object allocation below fails, the table stays
        // with the channel for the next attempt or for destroy.
        ch->efgs = static_cast<ZkSCanEfg **>(hblib_calloc(n, sizeof(ZkSCanEfg *)));
        if (!ch->efgs) {
            ZKCAN_ERROR_ALLOC(ch->descriptor, func);
            return 3;
        }
    }
    if (ZkSCanEfg *e = ch->efgs[number - 1]) {
        *out = e;
        return 2;
    }
    auto *e = static_cast<ZkSCanEfg *>(zkcan_object_new(sizeof(ZkSCanEfg), "ZkSCanEfg"));
    if (!e) {
        ZKCAN_ERROR_ALLOC(ch->descriptor, func);
        return 3;
    }
    e->channel = ch;
    e->index = number - 1;
    // Until the setters are called, a new generator matches data frames of any format; number,
    // masks and the active flag are not set here.
    e->rtr = ZKCAN_MSG_RTR_DISABLED;
    e->format = ZKCAN_MSG_FORMAT_ANY;
    e->mode = 2;
    e->state = ZKCAN_EFG_STATE_IDLE;
    ch->efgs[number - 1] = e;
    *out = e;
    return 0;
}

int32_t ZkCanEfg_destroy(ZkSCanCh *ch)
{
    if (int32_t r = zkcan_ch_check(ch, "Ch", "ZkCanEfg_destroy", ZKCAN_HERE))
        return r;
    ZkSCanEfg **table;
    {
        zk_int_guard lock;
        // The table is detached under the lock, so an event arriving from now on finds no table
        // and returns; the memory can then be freed without holding the lock.
        table = ch->efgs;
        ch->efgs = nullptr;
    }
    if (!table)
        return 0;
    int32_t result = 0;
    for (uint32_t i = 0; i < ch->inventory.numEfg; ++i) {
        if (!table[i])
            continue;
        if (!zkcan_type_is(table[i], "ZkSCanEfg")) {
            // Reported, but the rest of the table is freed all the same.
            if (result == 0)
                ZKCAN_WARN_TYPE("ZkSCanEfg", "ZkCanEfg_destroy");
            result = 128;
            continue;
        }
        zkcan_object_free(table[i]);
        table[i] = nullptr;
    }
    zkcan_free(table);
    return result;
}

int32_t ZkCanEfg_setNumber(ZkSCanEfg *efg, int32_t mode, uint16_t number)
{
    const char *func = "ZkCanEfg_setNumber";
    if (int32_t r = check(efg, func, ZKCAN_HERE))
        return r;
    const char *desc = efg->channel->descriptor;
    if (mode != 1 && mode != 2) {
        ZKCAN_WARNING(func, 65, "%s: The selected error frame generator mode %d is not supported.", desc, int(mode));
        return 65;
    }
    // 65535 is refused in mode 2 only; mode 1 takes the full 16-bit range. Zero is accepted in
    // both, but start then does not report the generator as running.
    if (mode == 2 && number == 65535) {
        ZKCAN_WARNING(func, 66, "%s: The selected error frame number %d exceeds the allowed range (%d to %d).", desc,
                      int(number), 0, 65534);
        return 66;
    }
    zk_int_guard lock;
    efg->mode = mode;
    efg->number = number;
    return 0;
}

int32_t ZkCanEfg_setDlc(ZkSCanEfg *efg, int32_t dlc_mask, int32_t dlc)
{
    const char *func = "ZkCanEfg_setDlc";
    if (int32_t r = check(efg, func, ZKCAN_HERE))
        return r;
    int32_t max = efg->channel->inventory.canFd ? 15 : 8;
    if (dlc < 0 || dlc > max) {
        ZKCAN_WARNING(func, 35, "%s: The selected data length code %d passed to %s exceeds the allowed range (%d to %d).",
                      efg->channel->descriptor, int(dlc), func, 0, int(max));
        return 35;
    }
    zk_int_guard lock;
    // Both fields are replaced whole, including bit 0x40 that setBrs keeps there, so setBrs has to
    // follow setDlc. Bit 0x20 needs no such care, as copyConfig derives it from the format. Length
    // code 8 with mask 0x0F, then BRS enabled, gives control 0x48 and mask 0x4F.
    efg->control = uint32_t(dlc);
    efg->controlMask = uint8_t(dlc_mask & 0x0F);
    return 0;
}

int32_t ZkCanEfg_setData(ZkSCanEfg *efg, const uint8_t *data_mask, const uint8_t *data)
{
    const char *func = "ZkCanEfg_setData";
    if (int32_t r = check(efg, func, ZKCAN_HERE))
        return r;
    if (!data) {
        ZKCAN_WARN_NULL(efg->channel->descriptor, "pData", func);
        return 1;
    }
    if (!data_mask) {
        ZKCAN_WARN_NULL(efg->channel->descriptor, "pDataMask", func);
        return 1;
    }
    zk_int_guard lock;
    // Both arrays must hold eight readable bytes, whatever length code is set.
    std::memcpy(efg->data, data, 8);
    std::memcpy(efg->dataMask, data_mask, 8);
    return 0;
}

int32_t ZkCanEfg_setId(ZkSCanEfg *efg, uint32_t id_mask, uint32_t id, int32_t format)
{
    const char *func = "ZkCanEfg_setId";
    if (int32_t r = check(efg, func, ZKCAN_HERE))
        return r;
    ZkSCanCh *ch = efg->channel;
    const bool std_fmt = format == ZKCAN_MSG_FORMAT_STD || format == ZKCAN_MSG_FORMAT_FD_STD;
    const bool ext_fmt = format == ZKCAN_MSG_FORMAT_EXT || format == ZKCAN_MSG_FORMAT_FD_EXT;
    // Bits that do not fit the identifier: standard formats leave 11 bits, extended ones 29. A
    // standard id of 0x7FF passes and 0x800 is refused with 34. For the remaining formats the
    // value is 0, so neither id nor mask is limited.
    const uint32_t too_wide = std_fmt ? ~0x7FFu : ext_fmt ? 0xE0000000u : 0;
    if (id_mask & too_wide) {
        ZKCAN_WARNING(func, 37, "%s: The selected mask 0x%08x is not valid for the chosen identifer 0x%08x and format %d.",
                      ch->descriptor, id_mask, id, int(format));
        return 37;
    }
    if (id & too_wide) {
        ZKCAN_WARNING(func, 34,
                      "%s: The selected message identifier 0x%08x passed to %s is not valid for the chosen format %s.",
                      ch->descriptor, id, func, std_fmt ? "ZKCAN_MSG_FORMAT_STD" : "ZKCAN_MSG_FORMAT_EXT");
        return 34;
    }
    zk_int_guard lock;
    efg->idMask = id_mask;
    efg->id = id;
    efg->format = format;
    // The values are stored before the channel judges the format. A refusal does not bring back
    // the previous filter but resets it to id 0, mask 0 and any format; the lock covers both
    // steps.
    if (ZkCanCh_checkFilterFormat(ch, format) != 0) {
        efg->idMask = 0;
        efg->id = 0;
        efg->format = ZKCAN_MSG_FORMAT_ANY;
        ZKCAN_WARNING(func, 33, "%s: The selected message format %d passed to %s is not valid for CAN frames.",
                      ch->descriptor, int(format), func);
        return 33;
    }
    return 0;
}

int32_t ZkCanEfg_setRtr(ZkSCanEfg *efg, int32_t rtr)
{
    const char *func = "ZkCanEfg_setRtr";
    if (int32_t r = check(efg, func, ZKCAN_HERE))
        return r;
    ZkSCanCh *ch = efg->channel;
    // Tested before the range, so a channel without remote frames answers 113 for this value; the
    // other settings stay available there.
    if (rtr == ZKCAN_MSG_RTR_ENABLED && !ch->inventory.rtr) {
        ZKCAN_WARNING(func, 113, "%s: The selected feature %s (remote frames) is not supported.", ch->descriptor,
                      "ZKCAN_MSG_RTR_ENABLED");
        return 113;
    }
    if (rtr < 1 || rtr > 3) {
        ZKCAN_WARNING(func, 42, "%s: The selected remote bit state %d passed to %s is not supported.", ch->descriptor,
                      int(rtr), func);
        return 42;
    }
    efg->rtr = rtr;
    return 0;
}

int32_t ZkCanEfg_setBrs(ZkSCanEfg *efg, int32_t brs)
{
    const char *func = "ZkCanEfg_setBrs";
    if (int32_t r = check(efg, func, ZKCAN_HERE))
        return r;
    ZkSCanCh *ch = efg->channel;
    if (brs == ZKCAN_MSG_BRS_ENABLED && !ch->inventory.canFd) {
        ZKCAN_ERROR(func, 112, "%s: The selected feature %s is not supported.", ch->descriptor, "ZKCAN_MSG_BRS_ENABLED");
        return 112;
    }
    if (brs < 1 || brs > 3) {
        ZKCAN_ERROR(func, 69, "%s: The selected BRS %d passed to %s is not supported.", ch->descriptor, int(brs), func);
        return 69;
    }
    zk_int_guard lock;
    if (brs == ZKCAN_MSG_BRS_DISABLED) {
        efg->controlMask |= 0x40;
        efg->control &= ~0x40u;
    } else if (brs == ZKCAN_MSG_BRS_ENABLED) {
        efg->controlMask |= 0x40;
        efg->control |= 0x40u;
    } else {
        // Only the mask bit is cleared; the control bit keeps its old value.
        efg->controlMask &= uint8_t(~0x40);
    }
    return 0;
}

int32_t ZkCanEfg_getState(ZkSCanEfg *efg, int32_t *state)
{
    const char *func = "ZkCanEfg_getState";
    if (int32_t r = check(efg, func, ZKCAN_HERE))
        return r;
    if (!state) {
        ZKCAN_WARN_NULL(efg->channel->descriptor, "pState", func);
        return 1;
    }
    zk_int_guard lock;
    *state = efg->state;
    // Finished is reported once: reading it returns the generator to idle, so a second reader no
    // longer sees it. Other states survive the read.
    if (efg->state == ZKCAN_EFG_STATE_FINISHED)
        efg->state = ZKCAN_EFG_STATE_IDLE;
    return 0;
}

int32_t ZkCanEfg_start(ZkSCanEfg *efg) { return hand_over(efg, 1, "ZkCanEfg_start", ZKCAN_HERE); }
int32_t ZkCanEfg_stop(ZkSCanEfg *efg) { return hand_over(efg, 0, "ZkCanEfg_stop", ZKCAN_HERE); }
int32_t ZkCanEfg_apply(ZkSCanEfg *efg) { return hand_over(efg, -1, "ZkCanEfg_apply", ZKCAN_HERE); }

int32_t ZkCanEfg_sendErrorFrame(ZkSCanEfg *efg)
{
    const char *func = "ZkCanEfg_sendErrorFrame";
    if (int32_t r = check(efg, func, ZKCAN_HERE))
        return r;
    ZkSCanCh *ch = efg->channel;
    int32_t refused = 0;
    {
        zk_int_guard lock;
        // An inactive generator is not triggered, and the call still returns 0; success therefore
        // does not prove that a trigger was sent.
        if (efg->active)
            refused = ZkBusSignal_call(&ch->signals[ZKCAN_SIG_EFG_TRIGGER], nullptr);
    }
    if (refused) {
        ZKCAN_WARN_COMM(ch->descriptor, func);
        return 4;
    }
    return 0;
}

int32_t ZkCanEfg_connectEvent(ZkSCanEfg *efg, ZkCanEfgEventCb cb, void *user_data)
{
    if (int32_t r = check(efg, "ZkCanEfg_connectEvent", ZKCAN_HERE))
        return r;
    zk_int_guard lock;
    // Callback and user data change together under the lock, so that they stay a matching pair. A
    // null callback turns notification off, while the state is still updated.
    efg->eventCallback = cb;
    efg->eventUserData = user_data;
    return 0;
}

// Slot with the channel as user data. It returns 0 in all cases, so an event that cannot be
// assigned is dropped without an error to the sender.
int32_t ZkCanEfg_signalEfgEvent(void *user, void *arg)
{
    if (!user || !arg)
        return 0;
    if (!zkcan_type_is(user, "ZkSCanCh")) {
        ZKCAN_WARN_TYPE("ZkSCanCh", "ZkCanEfg_signalEfgEvent");
        return 0;
    }
    auto *ch = static_cast<ZkSCanCh *>(user);
    uint8_t index = static_cast<const ZkSCanEfgEvent *>(arg)->index;
    // The index comes from the event, so it is checked against the table's size before use; the
    // null tests cover events after destroy or for a generator never created.
    if (index >= ch->inventory.numEfg || !ch->efgs || !ch->efgs[index])
        return 0;
    ZkSCanEfg *e = ch->efgs[index];
    if (!zkcan_type_is(e, "ZkSCanEfg")) {
        ZKCAN_WARN_TYPE("ZkSCanEfg", "ZkCanEfg_signalEfgEvent");
        return 0;
    }
    // Set before the callback runs, so that a getState call inside it sees finished. This happens
    // even for an inactive generator, whose callback is skipped.
    e->state = ZKCAN_EFG_STATE_FINISHED;
    if (e->active && e->eventCallback)
        e->eventCallback(e->eventUserData);
    return 0;
}

// Besides filling the snapshot, this writes the derived flag bits back into the generator. They
// are worked out afresh from format and remote setting on each call, so repeated calls give the
// same result; callers should hold the lock.
int32_t ZkCanEfg_copyConfig(ZkSCanEfg *e, ZkSCanEfgConfig *out)
{
    const char *func = "ZkCanEfg_copyConfig";
    if (int32_t r = check(e, func, ZKCAN_HERE))
        return r;
    if (!out) {
        ZKCAN_WARN_NULL(e->channel->descriptor, "pConfig", func);
        return 1;
    }
    out->active = e->active ? 1 : 0;
    switch (e->format) {
    case ZKCAN_MSG_FORMAT_STD:
    case ZKCAN_MSG_FORMAT_FD_STD:
        e->idMask |= ZKCAN_ID_EXT_FLAG;
        e->id &= ~ZKCAN_ID_EXT_FLAG;
        break;
    case ZKCAN_MSG_FORMAT_EXT:
    case ZKCAN_MSG_FORMAT_FD_EXT:
        e->idMask |= ZKCAN_ID_EXT_FLAG;
        e->id |= ZKCAN_ID_EXT_FLAG;
        break;
    default:
        // Formats covering both identifier lengths, or any frame, drop the flag from the mask; the
        // flag in id is left as it is.
        e->idMask &= ~ZKCAN_ID_EXT_FLAG;
    }
    switch (e->rtr) {
    case ZKCAN_MSG_RTR_DISABLED:
        e->idMask |= ZKCAN_ID_RTR_FLAG;
        e->id &= ~ZKCAN_ID_RTR_FLAG;
        break;
    case ZKCAN_MSG_RTR_ENABLED:
        e->idMask |= ZKCAN_ID_RTR_FLAG;
        e->id |= ZKCAN_ID_RTR_FLAG;
        break;
    default:
        e->idMask &= ~ZKCAN_ID_RTR_FLAG;
    }
    out->id = e->id;
    out->idMask = e->idMask;
    switch (e->format) {
    case ZKCAN_MSG_FORMAT_STD:
    case ZKCAN_MSG_FORMAT_EXT:
    case ZKCAN_MSG_FORMAT_BOTH:
        // Bit 0x20 separates the FD formats from the classic ones. The two format switches are
        // independent: a "both" format leaves the identifier length open but still fixes this bit,
        // and only the default case here opens it too.
        e->controlMask |= 0x20;
        e->control &= ~0x20u;
        break;
    case ZKCAN_MSG_FORMAT_FD_STD:
    case ZKCAN_MSG_FORMAT_FD_EXT:
    case ZKCAN_MSG_FORMAT_FD_BOTH:
        e->controlMask |= 0x20;
        e->control |= 0x20u;
        break;
    default:
        e->controlMask &= uint8_t(~0x20);
    }
    out->data0 = pack(e->data);
    out->dataMask0 = pack(e->dataMask);
    out->data4 = pack(e->data + 4);
    out->dataMask4 = pack(e->dataMask + 4);
    out->number = e->number;
    out->control = uint8_t(e->control);
    out->controlMask = e->controlMask;
    out->mode = uint8_t(e->mode);
    out->index = uint8_t(e->index);
    return 0;
}
