// Read-only queries of a channel: configured values, the inventory's
// capabilities and limits, the board type and the transceiver state.
#include <cstring>

#include "can/zkcanboard.h"
#include "can/zkcanch.h"
#include "can/zkcanhw.h"
#include "can/zkcanprint.h"

namespace {

// "out first": the null out argument is tested before the object (its
// warning names the default descriptor).
template <typename T>
int32_t get_out_first(ZkSCanCh *ch, T *out, T value_of(const ZkSCanCh *), const char *arg, const char *func,
                      zkcan_place *at)
{
    if (!out) {
        ZKCAN_WARN_NULL_IN(at, ZKCAN_AT_OWN, g_ZkCanDefaultDescriptor, arg, func);
        return 1;
    }
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, at))
        return r;
    *out = value_of(ch);
    return 0;
}

// Pairs a public name with a pointer to an inventory member, so one constant table serves the
// inventory of any channel.
struct flag_feature {
    const char *name;
    uint32_t ZkCanChInventory::*field;
};
constexpr flag_feature flag_features[] = {
    {"CAN_FD", &ZkCanChInventory::canFd},
    {"ISO_CAN_FD", &ZkCanChInventory::isoCanFd},
    {"NON_ISO_CAN_FD", &ZkCanChInventory::nonIsoCanFd},
    {"EFG", &ZkCanChInventory::numEfg},
    {"SILENT_MODE", &ZkCanChInventory::silentMode},
    {"HW_TIMESTAMPING", &ZkCanChInventory::hwTimestamping},
    {"RTR", &ZkCanChInventory::rtr},
    {"BUS_STAT", &ZkCanChInventory::busStat},
    {"PLL", &ZkCanChInventory::pll},
    {"FEED_THROUGH", &ZkCanChInventory::feedThrough},
    {"TERMINATION_AB", &ZkCanChInventory::terminationAB},
    {"TERMINATION_CD", &ZkCanChInventory::terminationCD},
};

// Passes the float's bit pattern on unchanged instead of converting its value: 0.5 becomes
// 0x3F000000. The receiver has to copy the bits back into a float. Copying with memcpy avoids
// reading the object through a pointer of another type.
uint32_t float_bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Both public state queries end here and differ only in the wakeup flag and the name used in
// messages. All checks come before the hardware access, so *out is left alone by each early
// return.
int32_t transceiver_state(void *arg, int32_t *out, bool wakeup, const char *func, zkcan_place *at)
{
    if (!arg) {
        ZKCAN_WARN_NULL_IN(at, ZKCAN_AT_NULL, g_ZkCanDefaultDescriptor, "Ch", func);
        return 1;
    }
    ZkSCanCh *ch = ZkCanHw_recoverFromLegacyChannel(arg);
    if (!ch) {
        ZKCAN_WARN_TYPE_IN(at, ZKCAN_AT_TYPE, g_ZkCanDefaultDescriptor, func);
        return 128;
    }
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, at))
        return r;
    if (!out) {
        ZKCAN_WARN_NULL_IN(at, ZKCAN_AT_OWN, ch->descriptor, "pState", func);
        return 1;
    }
    // A back end is enough here; unlike start and stop, the query doesn't wait for the first
    // report that sets initialized.
    if (!ch->backEnd) {
        ZKCAN_ERROR_NOT_INIT_IN(at, ZKCAN_AT_OWN + 1, ch->descriptor, func);
        return 129;
    }
    // A negative type becomes a large unsigned number and fails the range test, which must come
    // before the array access. A transceiver without mode support gives 120 without a message.
    uint32_t t = uint32_t(ch->transceiverType);
    if (t >= ZKCAN_TRANSCEIVERS || !ch->inventory.transceiver[t].modeCapable)
        return 120;
    return ZkCanHw_getTransceiverState(ch, out, wakeup);
}

}  // namespace

int32_t ZkCanCh_isUsed(ZkSCanCh *ch, uint8_t *out)
{
    // The template argument has to be written out, because the compiler can't deduce it from a
    // lambda. With it given, the lambda converts to the plain function pointer that the helper
    // takes.
    return get_out_first<uint8_t>(
        ch, out, [](const ZkSCanCh *c) { return uint8_t(c->started); }, "pIsUsed", "ZkCanCh_isUsed", ZKCAN_HERE);
}

// Returns the stored setting, which may not have been applied yet.
int32_t ZkCanCh_getTransceiver(ZkSCanCh *ch, int32_t *out)
{
    return get_out_first<int32_t>(
        ch, out, [](const ZkSCanCh *c) { return c->transceiverType; }, "pType", "ZkCanCh_getTransceiver", ZKCAN_HERE);
}

int32_t ZkCanCh_getTermination(ZkSCanCh *ch, int32_t *out)
{
    return get_out_first<int32_t>(
        ch, out, [](const ZkSCanCh *c) { return c->terminationType; }, "pType", "ZkCanCh_getTermination", ZKCAN_HERE);
}

int32_t ZkCanCh_getFeedThroughMode(ZkSCanCh *ch, int32_t *out)
{
    return get_out_first<int32_t>(
        ch, out, [](const ZkSCanCh *c) { return c->feedThroughMode; }, "pMode", "ZkCanCh_getFeedThroughMode",
        ZKCAN_HERE);
}

int32_t ZkCanCh_getDescriptor(ZkSCanCh *ch, char *out, uint32_t size)
{
    const char *func = "ZkCanCh_getDescriptor";
    if (!out) {
        ZKCAN_WARN_NULL(g_ZkCanDefaultDescriptor, "pDescriptor", func);
        return 1;
    }
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    // Size 0 leaves the buffer untouched and still counts as success. Without this test size - 1
    // would wrap to a huge length.
    if (size == 0)
        return 0;
    std::strncpy(out, ch->descriptor, size - 1);
    // strncpy writes no terminator when the text fills its limit, so it is set by hand. With size
    // 4, the text "CAN01" arrives as "CAN".
    out[size - 1] = '\0';
    return 0;
}

int32_t ZkCanCh_getFdMode(ZkSCanCh *ch, int32_t *fd_mode, int32_t *iso_mode)
{
    const char *func = "ZkCanCh_getFdMode";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    // The first output is required, the second may be null. As the channel is checked first, the
    // warning can name its own descriptor.
    if (!fd_mode) {
        ZKCAN_WARN_NULL(ch->descriptor, "pFdOnOff", func);
        return 1;
    }
    *fd_mode = ch->fdMode;
    if (iso_mode)
        *iso_mode = ch->fdIsoMode;
    return 0;
}

int32_t ZkCanCh_getBoardType(ZkSCanCh *ch, int32_t *out)
{
    const char *func = "ZkCanCh_getBoardType";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    if (!out) {
        ZKCAN_WARN_NULL(ch->descriptor, "pBoardType", func);
        return 1;
    }
    *out = ch->board ? ch->board->type : ZKCAN_BOARD_NONE;
    return 0;
}

// The return value is an answer, not an error code: 0 stands for an unsupported type as well as
// for a bad channel or an invalid type. Once the channel is accepted the limits are cleared, so a
// caller sees zeros rather than old values when the answer is 0.
int32_t ZkCanCh_hasTransceiver(ZkSCanCh *ch, int32_t type, ZkCanTransceiverInfo *limits)
{
    const char *func = "ZkCanCh_hasTransceiver";
    if (zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return 0;
    if (limits)
        *limits = {};
    if (type < 0 || type > 10) {
        ZKCAN_WARNING(func, 24, "%s: The selected transceiver type %d is not supported.", ch->descriptor, int(type));
        return 0;
    }
    const ZkCanTransceiverLimits &t = ch->inventory.transceiver[type];
    int32_t answer = uint8_t(t.supported);
    if (answer && limits)
        *limits = {t.minBaudRate, t.maxBaudRate, t.minBaudRateDataPhase, t.maxBaudRateDataPhase, t.modeCapable};
    return answer;
}

// Both an unknown name and a known but absent feature give 0; only the unknown name is logged.
// Names must match exactly, including case.
int32_t ZkCanCh_hasFeature(ZkSCanCh *ch, const char *name)
{
    const char *func = "ZkCanCh_hasFeature";
    if (zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return 0;
    if (!name) {
        ZKCAN_WARN_NULL(ch->descriptor, "pFeature", func);
        return 0;
    }
    for (const flag_feature &f : flag_features) {
        if (std::strcmp(name, f.name) != 0)
            continue;
        uint32_t v = ch->inventory.*f.field;
        // The EFG entry is a count, not a flag, so it is compared with zero. Cut to eight bits
        // like the others, a count of 256 would read as absent.
        return f.field == &ZkCanChInventory::numEfg ? v != 0 : uint8_t(v);
    }
    ZKCAN_INFO(func, 112, "%s: The selected feature %s is not supported.", ch->descriptor, name);
    return 0;
}

// Builds its table anew at each call, because the values come from this channel and one of them
// can change with each report. An unknown name gives 112 and leaves *out unchanged.
int32_t ZkCanCh_getFeature(ZkSCanCh *ch, const char *name, uint32_t *out)
{
    const char *func = "ZkCanCh_getFeature";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    if (!name) {
        ZKCAN_WARN_NULL(ch->descriptor, "pFeature", func);
        return 1;
    }
    if (!out) {
        ZKCAN_WARN_NULL(ch->descriptor, "pVal", func);
        return 1;
    }
    const ZkCanChInventory &inv = ch->inventory;
    const uint32_t shift = inv.canFd ? 0 : 1;  // classic controllers run at half the clock
    // CLOCK is handed out unshifted, while the three CAN clock values are halved without CAN FD:
    // 80000000 becomes 40000000. With a PLL, CAN_CLOCK follows the bit timing last reported by the
    // back end. The two sample points are floats carried as bit patterns, so they mustn't be read
    // as integers.
    const struct {
        const char *name;
        uint32_t value;
    } table[] = {
        {"CLOCK", inv.clock},
        {"CAN_CLOCK", (inv.pll ? ch->actualBitTiming.Clock : inv.clock) >> shift},
        {"MAX_CAN_CLOCK", inv.maxCanClock >> shift},
        {"MIN_CAN_CLOCK", inv.minCanClock >> shift},
        {"MIN_BAUDRATE", inv.minBaudRate},
        {"MAX_BAUDRATE", inv.maxBaudRate},
        {"MIN_BAUDRATE_DATAPHASE", inv.minBaudRateDataPhase},
        {"MAX_BAUDRATE_DATAPHASE", inv.maxBaudRateDataPhase},
        {"MIN_SAMPLE_POINT", float_bits(inv.minSamplePoint)},
        {"MAX_SAMPLE_POINT", float_bits(inv.maxSamplePoint)},
        {"NUM_TX_MAILBOXES", inv.numTxMailboxes},
        {"TX_FIFO", inv.txFifo},
        {"NUM_EFG", inv.numEfg},
    };
    for (const auto &e : table)
        if (std::strcmp(name, e.name) == 0) {
            *out = e.value;
            return 0;
        }
    ZKCAN_INFO(func, 112, "%s: The selected feature %s is not supported.", ch->descriptor, name);
    return 112;
}

int32_t ZkCanCh_getTransceiverState(void *ch, int32_t *out)
{
    return transceiver_state(ch, out, false, "ZkCanCh_getTransceiverState", ZKCAN_HERE);
}

int32_t ZkCanCh_getTransceiverWakeupState(void *ch, int32_t *out)
{
    return transceiver_state(ch, out, true, "ZkCanCh_getTransceiverWakeupState", ZKCAN_HERE);
}
