// Explicit bit timing of a channel: register records checked against the
// limits the back end publishes, and the universal encoding (register value
// + the field's offset).
#include <cstring>

#include "can/zkcanch.h"
#include "can/zkcanprint.h"
#include "frame/intlock.h"

namespace {

// Check order of the fields, with the limits entry each one uses.
struct field_ref {
    // Index into inventory.bitTimingLimits, whose order differs from the check order below.
    int entry;
    // Member pointers let one loop handle each field in both encodings, so the checks and the
    // conversions can't fall out of step.
    int32_t ZkSCanBitTiming::*reg;
    int32_t ZkSCanUniversalBitTiming::*uni;
    const char *name;
    // Name shown in the warning when a universal data-phase record is checked.
    const char *name_fd;
};
// The order decides which field is reported when several are wrong, because the checks stop at the
// first.
constexpr field_ref fields[] = {
    {ZKCAN_BT_BRP, &ZkSCanBitTiming::Brp, &ZkSCanUniversalBitTiming::Brp, "Brp", "Brp_FD"},
    {ZKCAN_BT_SJW, &ZkSCanBitTiming::Sjw, &ZkSCanUniversalBitTiming::Sjw, "Sjw", "Sjw_FD"},
    {ZKCAN_BT_SPL, &ZkSCanBitTiming::Spl, &ZkSCanUniversalBitTiming::Spl, "Spl", "Spl_FD"},
    {ZKCAN_BT_TSEG1, &ZkSCanBitTiming::Tseg1, &ZkSCanUniversalBitTiming::Tseg1, "Tseg1", "Tseg1_FD"},
    {ZKCAN_BT_TSEG2, &ZkSCanBitTiming::Tseg2, &ZkSCanUniversalBitTiming::Tseg2, "Tseg2", "Tseg2_FD"},
};

// Slots of a bit-timing function's place after its own null warning.
enum : unsigned { AT_CLOCK = ZKCAN_AT_OWN + 1, AT_LOW_CLOCK, AT_RANGE, AT_RANGE_DP };
// The enumerators select a site within the place that ZKCAN_HERE yields, so the highest must stay
// below the number of sites.
static_assert(AT_RANGE_DP < ZKCAN_PLACE_SITES);

// Takes the value in universal form, and both limits are still allowed. It is 64 bits wide so that
// a register value plus its offset can't overflow before the comparison.
bool out_of_range(const ZkCanBitTimingLimit &l, int entry, int64_t u, const ZkCanBitTimingLimit &spl)
{
    if (entry == ZKCAN_BT_SPL && spl.max < 1)
        return false;  // no sampling setting on this controller
    return u < l.min || u > l.max;
}

// With a PLL, any non-zero clock from minClock to maxCanClock passes; without one, only the exact
// inventory clock does. Take minClock 10 MHz, minCanClock 20 MHz and maxCanClock 80 MHz: 8 MHz is
// refused with 132, while 16 MHz is accepted with warning 143.
int32_t check_clock(ZkSCanCh *ch, uint32_t c, const char *func, zkcan_place *at)
{
    const ZkCanChInventory &inv = ch->inventory;
    bool refused = inv.pll ? (c == 0 || c > inv.maxCanClock || c < inv.minClock) : c != inv.clock;
    if (refused) {
        ZKCAN_WARNING_IN(at, AT_CLOCK, func, 132, "%s:%s() The clock value=%d for the bit timing is not allowed.", ch->descriptor,
                      func, int(c));
        return 132;
    }
    // Only a warning: the result is still 0 and the caller goes on with this clock.
    if (c < inv.minCanClock)
        ZKCAN_WARNING_IN(at, AT_LOW_CLOCK, func, 143,
                         "%s:%s(): Low CAN clock detected! Value=%d is too low use a clock >= (%d...%d)MHz.",
                         ch->descriptor, func, int(c), int(inv.minCanClock / 1000000u),
                         int(inv.maxCanClock / 1000000u));
    return 0;
}

// The limits are stored in universal form, so each register value gets its offset added before the
// test. With limits 1 to 256 and offset 1, register 255 becomes 256 and passes, and 256 becomes
// 257 and fails with 142.
int32_t check_register(ZkSCanCh *ch, const ZkSCanBitTiming *bt, const char *func, zkcan_place *at)
{
    const ZkCanBitTimingLimit *lim = ch->inventory.bitTimingLimits;
    for (const field_ref &f : fields) {
        const ZkCanBitTimingLimit &l = lim[f.entry];
        if (!out_of_range(l, f.entry, int64_t(bt->*f.reg) + l.offset, lim[ZKCAN_BT_SPL]))
            continue;
        // The range is shifted back by the offset, so the user reads it in the encoding he passed
        // in: 0...255 in that example.
        ZKCAN_WARNING_IN(at, AT_RANGE, func, 142, "%s:%s() The parameter %s is not in the valid range (%d...%d).",
                         ch->descriptor, func, f.name, int(l.min - l.offset), int(l.max - l.offset));
        return 142;
    }
    return 0;
}

// The values are universal already, so no offset is added. The fd flag changes only the printed
// name and the warning site; both phases are held to the same limits.
int32_t check_universal(ZkSCanCh *ch, const ZkSCanUniversalBitTiming *u, bool fd, const char *func,
                        zkcan_place *at)
{
    const ZkCanBitTimingLimit *lim = ch->inventory.bitTimingLimits;
    for (const field_ref &f : fields) {
        const ZkCanBitTimingLimit &l = lim[f.entry];
        if (!out_of_range(l, f.entry, u->*f.uni, lim[ZKCAN_BT_SPL]))
            continue;
        ZKCAN_WARNING_IN(at, fd ? AT_RANGE_DP : AT_RANGE, func, 142,
                         "%s:%s() The parameter %s is not in the valid range (%d...%d).", ch->descriptor, func,
                         fd ? f.name_fd : f.name, int(l.min), int(l.max));
        return 142;
    }
    return 0;
}

// Converts without checking a range, and leaves the clock to the caller, as the universal record
// has no field for it.
void to_universal(const ZkSCanCh *ch, const ZkSCanBitTiming *in, ZkSCanUniversalBitTiming *out)
{
    for (const field_ref &f : fields)
        out->*f.uni = in->*f.reg + ch->inventory.bitTimingLimits[f.entry].offset;
}

// Reverse of to_universal: with offset 1, a universal 8 becomes register 7. Callers run
// check_universal first, and out->Clock is not written.
void from_universal(const ZkSCanCh *ch, const ZkSCanUniversalBitTiming *in, ZkSCanBitTiming *out)
{
    for (const field_ref &f : fields)
        out->*f.reg = in->*f.uni - ch->inventory.bitTimingLimits[f.entry].offset;
}

// Common body of the two setters. The record is checked whole before anything is stored, so a
// refused one leaves the channel unchanged. A stored one is only marked pending; nothing is sent
// to the back end from here.
int32_t set_record(ZkSCanCh *ch, const ZkSCanBitTiming *bt, bool data_phase, const char *func, zkcan_place *at)
{
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, at))
        return r;
    if (!bt) {
        ZKCAN_WARN_NULL_IN(at, ZKCAN_AT_OWN, ch->descriptor, "pBitTiming", func);
        return 1;
    }
    // The data phase needs a CAN FD channel and answers 112 otherwise. Its Clock is not checked;
    // only the other phase goes through check_clock.
    if (data_phase) {
        if (!ch->inventory.canFd) {
            ZKCAN_WARN_UNSUPPORTED_IN(at, ZKCAN_AT_REFUSED, ch->descriptor, func);
            return 112;
        }
    } else if (int32_t r = check_clock(ch, bt->Clock, func, at)) {
        return r;
    }
    if (int32_t r = check_register(ch, bt, func, at))
        return r;
    // Keeps the record and its pending bit together for other lock holders.
    zk_int_guard lock;
    if (data_phase) {
        ch->bitTimingDataPhase = *bt;
        // An explicit timing replaces a pending rate or sample point of the same phase, so those
        // bits are dropped. The other phase's bits stay.
        ch->pendingChanges = (ch->pendingChanges | ZKCAN_CHG_BITTIMING_DP) &
                             ~(ZKCAN_CHG_SAMPLEPOINT_DP | ZKCAN_CHG_BAUDRATE_DP);
    } else {
        ch->bitTiming = *bt;
        // For example, pending bits 0x41 (rate and sample point) become 0x2000, the explicit
        // timing alone.
        ch->pendingChanges =
            (ch->pendingChanges | ZKCAN_CHG_BITTIMING) & ~(ZKCAN_CHG_SAMPLEPOINT | ZKCAN_CHG_BAUDRATE);
    }
    return 0;
}

// `src` names the field: it is read only once the object is known a channel.
int32_t get_record(ZkSCanCh *ch, void *dst, uint32_t size, ZkSCanBitTiming ZkSCanCh::*src, const char *func,
                   zkcan_place *at)
{
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, at))
        return r;
    if (!dst) {
        ZKCAN_WARN_NULL_IN(at, ZKCAN_AT_OWN, ch->descriptor, "pBitTiming", func);
        return 1;
    }
    // A shorter size copies just the front of the record: 20 bytes give every field but Clock,
    // which comes last. A size above 24 is refused.
    if (size == 0 || size > sizeof(ZkSCanBitTiming))
        return 140;
    // Answers 122 until the channel has been initialised.
    if (!ch->initialized)
        return 122;
    std::memcpy(dst, &(ch->*src), size);
    return 0;
}

}  // namespace

// ZKCAN_HERE is expanded in each public function and passed down, so a warning from the shared
// body carries the place of the function that was called.
int32_t ZkCanCh_setBitTiming(ZkSCanCh *ch, const ZkSCanBitTiming *bt)
{
    return set_record(ch, bt, false, "ZkCanCh_setBitTiming", ZKCAN_HERE);
}

int32_t ZkCanCh_setBitTimingDataPhase(ZkSCanCh *ch, const ZkSCanBitTiming *bt)
{
    return set_record(ch, bt, true, "ZkCanCh_setBitTimingDataPhase", ZKCAN_HERE);
}

// Reads the actual timing, not the one last passed to the setter, so a value that is still pending
// does not show here.
int32_t ZkCanCh_getBitTiming(ZkSCanCh *ch, void *dst, uint32_t size)
{
    return get_record(ch, dst, size, &ZkSCanCh::actualBitTiming, "ZkCanCh_getBitTiming", ZKCAN_HERE);
}

int32_t ZkCanCh_getBitTimingDataPhase(ZkSCanCh *ch, void *dst, uint32_t size)
{
    return get_record(ch, dst, size, &ZkSCanCh::actualBitTimingDataPhase, "ZkCanCh_getBitTimingDataPhase", ZKCAN_HERE);
}

// Turns register records into universal ones without a range check or a look at initialized. The
// clock and the data phase are optional: a null clock, or a null on either side of the data phase,
// skips that part.
int32_t ZkCanCh_convertToUniversalBitTiming(ZkSCanCh *ch, const ZkSCanBitTiming *in, const ZkSCanBitTiming *in_dp,
                                            ZkSCanUniversalBitTiming *out, ZkSCanUniversalBitTiming *out_dp,
                                            uint32_t *clock)
{
    const char *func = "ZkCanCh_convertToUniversalBitTiming";
    if (int32_t r = zkcan_ch_check(ch, "pCh", func, ZKCAN_HERE))
        return r;
    if (!in) {
        ZKCAN_WARN_NULL(ch->descriptor, "pInBitTimingParameters", func);
        return 1;
    }
    if (!out) {
        ZKCAN_WARN_NULL(ch->descriptor, "pOutBitTimingParameters", func);
        return 1;
    }
    // Without CAN FD the universal clock is half the register record's: 40 MHz is given out as 20
    // MHz. ZkCanCh_convertUniversalBitTiming doubles it again, so the two must change together.
    if (clock)
        *clock = ch->inventory.canFd ? in->Clock : in->Clock >> 1;
    to_universal(ch, in, out);
    if (in_dp && out_dp)
        to_universal(ch, in_dp, out_dp);
    return 0;
}

// Reads the actual timings of both phases and hands them out in universal form. Both clock and
// dst_dp may be null.
int32_t ZkCanCh_getUniversalBitTiming(ZkSCanCh *ch, uint32_t *clock, void *dst, void *dst_dp, uint32_t size)
{
    const char *func = "ZkCanCh_getUniversalBitTiming";
    if (int32_t r = zkcan_ch_check(ch, "pCh", func, ZKCAN_HERE))
        return r;
    if (!dst) {
        ZKCAN_WARN_NULL(ch->descriptor, "pBitTiming", func);
        return 1;
    }
    if (size == 0)
        return 140;
    // A larger size is cut to the 20 bytes of the record and not refused, unlike in get_record.
    // The rest of the caller's buffer is left as it was.
    if (size > sizeof(ZkSCanUniversalBitTiming))
        size = sizeof(ZkSCanUniversalBitTiming);
    if (!ch->initialized)
        return 122;
    ZkSCanBitTiming bt = ch->actualBitTiming, bt_dp = ch->actualBitTimingDataPhase;
    ZkSCanUniversalBitTiming u{}, u_dp{};
    // The result can be ignored: the channel has passed the same check above, and the records are
    // locals, so none is null.
    ZkCanCh_convertToUniversalBitTiming(ch, &bt, &bt_dp, &u, &u_dp, clock);
    std::memcpy(dst, &u, size);
    if (dst_dp)
        std::memcpy(dst_dp, &u_dp, size);
    return 0;
}

// Checks a universal timing against the channel's limits and turns it into register records for
// the caller. Nothing in the channel changes; the result still has to go through the setters.
int32_t ZkCanCh_convertUniversalBitTiming(ZkSCanCh *ch, uint32_t clock, const ZkSCanUniversalBitTiming *in,
                                          const ZkSCanUniversalBitTiming *in_dp, ZkSCanBitTiming *out,
                                          ZkSCanBitTiming *out_dp)
{
    const char *func = "ZkCanCh_convertUniversalBitTiming";
    zkcan_place *at = ZKCAN_HERE;
    if (int32_t r = zkcan_ch_check(ch, "pCh", func, at))
        return r;
    if (!in) {
        ZKCAN_WARN_NULL(ch->descriptor, "pInBitTimingParameters", func);
        return 1;
    }
    if (!out) {
        ZKCAN_WARN_NULL(ch->descriptor, "pOutBitTimingParameters", func);
        return 1;
    }
    // Back to the clock of the register record, before the check, because the inventory limits
    // apply to that one.
    if (!ch->inventory.canFd)
        clock *= 2;
    if (int32_t r = check_clock(ch, clock, func, at))
        return r;
    // Written before the fields are checked, so after a 142 for this phase out holds the new clock
    // with its other fields unchanged.
    out->Clock = clock;
    if (int32_t r = check_universal(ch, in, false, func, at))
        return r;
    from_universal(ch, in, out);
    // On a channel without CAN FD the data-phase input is passed over without an error, and out_dp
    // stays untouched. If its check fails on a CAN FD channel, out has already been filled.
    if (in_dp && out_dp && ch->inventory.canFd) {
        if (int32_t r = check_universal(ch, in_dp, true, func, at))
            return r;
        from_universal(ch, in_dp, out_dp);  // its Clock is left as it was
    }
    return 0;
}
