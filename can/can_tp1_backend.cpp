// CAN type-1 back end of the channel API: board start, signal connection,
// inventory, apply (the driver channel made or adopted, changes pushed, the
// actual bit timing reported), bus-statistics apply and partial networking.
#include <cstring>
#include <initializer_list>

#include "can/can_tp1_backend.h"
#include "can/zkcanbusstat.h"
#include "can/zkcanboard.h"
#include "can/zkcanhw.h"
#include "can/zkcanmsgsrv.h"
#include "can/zkcanpn.h"
#include "can/zkcanprint.h"
#include "frame/intlock.h"
#include "io/can_tp1_start.h"

// Carries out channel requests on a type-1 CAN driver channel. Setup connects the handlers to the
// channel's signals and fills the inventory; the first apply then makes or adopts the driver
// channel and keeps it in ch->backEnd, which the statistics and partial-networking calls use, so
// apply has to come before them. A successful apply ends by reading the bit timing back from the
// driver record and reporting it to the channel API. Services, periods and flags live in a static
// table indexed by board slot and channel index, which outlasts the channel objects.
ZkCanChTp1State g_ZkCanChXXXX[16][2];

// The masks keep the access inside the 16 by 2 table. Slot 17 with index 3 would land on entry
// [1][1], so slots must stay below 16 to have entries of their own.
ZkCanChTp1State &ZkCanChTp1_state(const ZkSCanCh *ch) { return g_ZkCanChXXXX[ch->board->slot & 0xF][ch->index & 1u]; }
// The result can be null: apply takes that as the order to make or adopt a channel, applyBusStat
// refuses with 129.
can_tp1_channel_rec *ZkCanChTp1_driver(const ZkSCanCh *ch) { return static_cast<can_tp1_channel_rec *>(ch->backEnd); }

namespace {


// BTR0/BTR1 from the channel API's register values.
uint32_t btr0_of(const ZkSCanBitTiming &t)
{
    const uint32_t brp = static_cast<uint32_t>(t.Brp);
    // The prescaler is split: its low six bits go to bits 0 to 5, its next four to bits 8 to 11,
    // with Sjw between them. Brp 65 and Sjw 2 give 0x01 | 0x80 | 0x100 = 0x181.
    return (brp & 0x3Fu) | (static_cast<uint32_t>(t.Sjw) & 3u) << 6 | ((brp >> 6) & 0xFu) << 8;
}
uint32_t btr1_of(const ZkSCanBitTiming &t)
{
    // Values are masked, not checked, so one too large for its field loses its upper bits. Tseg1
    // 12, Tseg2 1 and Spl 0 give 0x0C | 0x10 = 0x1C.
    return (static_cast<uint32_t>(t.Tseg1) & 0xFu) | (static_cast<uint32_t>(t.Tseg2) & 7u) << 4 |
           (static_cast<uint32_t>(t.Spl) & 1u) << 7;
}

// Both special rates are the clock divided by 3200 (64000000 / 3200 = 20000, 36000000 / 3200 =
// 11250). Other clocks get 10000 without a calculation.
uint32_t min_rate(uint32_t clock) { return clock == 64000000 ? 20000 : clock == 36000000 ? 11250 : 10000; }

// The driver's codes of the partial-networking calls as the API gives them.
int32_t pn_code(int code)
{
    // Codes not listed pass unchanged, among them 0 for success and 4, which callers test for
    // directly.
    switch (code) {
    case 152: return 129;
    case 302: return 258;
    case 163: return 256;
    case 143: return 34;
    case 164: return 257;
    case 167: return 259;
    default: return code;
    }
}

// A transceiver/switch change: 152 no channel (error 129), `unsupported`
// warned and passed over, 4 warned and ended; others pass.
int32_t driver_change(ZkSCanCh *ch, int code, int unsupported, int warn_number, const char *feature)
{
    const char *func = "ZkCanChTp1_apply";
    if (code == 152) {
        ZKCAN_ERROR_NOT_INIT(ch->descriptor, func);
        return 129;
    }
    // The driver's code for an unsupported request differs by call, 165 for the transceiver mode
    // and 167 for the wake-up settings, so the caller supplies it. `feature` may be null with
    // warning 117, whose text does not use it.
    if (code == unsupported) {
        if (warn_number == 117)
            ZKCAN_WARNING(func, 117, "%s: The selected transceiver mode is not supported.", ch->descriptor);
        else
            ZKCAN_WARNING(func, 112, "%s: The selected feature %s is not supported.", ch->descriptor, feature);
        // Zero lets apply go on with the remaining changes; a nonzero result would end it before
        // the report.
        return 0;
    }
    if (code == 4) {
        ZKCAN_WARN_COMM(ch->descriptor, func);
        return 4;
    }
    return 0;
}

}  // namespace

int32_t ZkCanBoardTp1_init(uint32_t address)
{
    can_tp1_communication_init(address, 0);
    return 0;
}

int32_t ZkCanTp1_SetupChannel(ZkSCanCh *ch, ZkBusSignal *signals)
{
    struct {
        int which;
        const char *name;
        ZkBusSlot slot;
    } const table[] = {
        {ZKCAN_SIG_APPLY, "ZkCanChTp1_apply", ZkCanChTp1_apply},
        {ZKCAN_SIG_APPLY_PN, "ZkCanTp1_applyPn", ZkCanTp1_applyPn},
        {ZKCAN_SIG_START, "ZkCanChTp1_start", ZkCanChTp1_start},
        {ZKCAN_SIG_START_PN, "ZkCanTp1_startPn", ZkCanTp1_startPn},
        {ZKCAN_SIG_STOP, "ZkCanChTp1_stop", ZkCanChTp1_stop},
        {ZKCAN_SIG_STOP_PN, "ZkCanTp1_stopPn", ZkCanTp1_stopPn},
        {ZKCAN_SIG_UPDATE, "ZkCanChTp1_update", ZkCanChTp1_update},
        {ZKCAN_SIG_TRANSMIT, "ZkCanChTp1_transmit", ZkCanChTp1_transmit},
    };
    for (const auto &t : table) {
        ZkBusSignal_nameSet(&signals[t.which], t.name);
        // ch becomes the user pointer that each slot casts back to ZkSCanCh without a check at the
        // cast, so nothing else may be connected here. The signal is picked by `which`, so the
        // order of the table rows does not matter.
        ZkBusSignal_connect(&signals[t.which], ch, t.slot);
    }
    ZkCanChTp1_setupInventory(ch);
    return 0;
}

int32_t ZkCanTp1_setupBusStat(ZkSCanCh *ch, ZkBusSignal *apply, ZkBusSlot event)
{
    ZkBusSignal_nameSet(apply, "ZkCanChTp1_applyBusStat");
    ZkBusSignal_connect(apply, ch, ZkCanChTp1_applyBusStat);
    ZkCanChTp1State &s = ZkCanChTp1_state(ch);
    ZkBusSignal_nameSet(&s.statCallback, "call pCanChXXXX->pCbBusStat()");
    // The callback's user pointer is ch->busStat, not ch. It must be set before this call and
    // still be the same when ZkCanTp1_releaseChannel disconnects it.
    ZkBusSignal_connect(&s.statCallback, ch->busStat, event);
    return 0;
}

void ZkCanTp1_releaseChannel(ZkSCanCh *ch)
{
    // The slot's state record outlives the channel: the next channel there
    // must not find the old statistics object still connected.
    ZkCanChTp1State &s = ZkCanChTp1_state(ch);
    zk_int_guard lock;
    ZkBusSignal_disconnect(&s.statCallback, ch->busStat);
}

int32_t ZkCanChTp1_setupInventory(ZkSCanCh *ch)
{
    const char *func = "ZkCanChTp1_setupInventory";
    if (ch == nullptr) {
        ZKCAN_ERROR_NULL(g_ZkCanDefaultDescriptor, "Ch", func);
        return 1;
    }
    // Checked before ch->board is followed, so an object of another type is refused with 128 and
    // its inventory is not written.
    if (!zkcan_type_is(ch, "ZkSCanCh")) {
        ZKCAN_WARN_TYPE("ZkSCanCh", func);
        return 128;
    }
    const uint32_t module = ch->board->address;
    ZkCanChInventory &inv = ch->inventory;
    const uint32_t clock = can_tp1_max_frequency_get(module);
    inv.feedThrough = 0;
    // Only the answer 1 counts as terminated; any other value from the driver is shown as 0.
    inv.terminationAB = can_tp1_get_termination_info(module) == 1 ? 1 : 0;
    inv.terminationCD = 0;
    // The clock cannot be chosen on this back end, so the least and greatest values both equal the
    // one the driver reports.
    inv.clock = inv.maxCanClock = inv.minCanClock = clock;
    inv.minBaudRate = min_rate(clock);
    inv.maxBaudRate = 1000000;
    inv.minBaudRateDataPhase = inv.maxBaudRateDataPhase = 0;
    inv.minSamplePoint = 0.5f;
    inv.maxSamplePoint = 0.91f;
    inv.silentMode = inv.hwTimestamping = inv.rtr = inv.numTxMailboxes = 0;
    inv.txFifo = 10;
    inv.numEfg = 0;
    inv.busStat = 1;
    inv.canFd = inv.pll = 0;
    // Copies the baud-rate limits set above, so it has to follow them. It also clears the support
    // flags of all rows, so the rows that do apply are switched on afterwards.
    for (ZkCanTransceiverLimits &t : inv.transceiver) {
        t.minBaudRate = inv.minBaudRate;
        t.maxBaudRate = inv.maxBaudRate;
        t.supported = t.modeCapable = 0;
    }
    inv.transceiver[1].supported = 1;
    // Row 1 is supported on every board, but its mode can be changed only with transceiver type 2,
    // which also adds rows 0 and 10.
    if (can_tp1_get_transceiver_type(module) == 2) {
        for (unsigned row : {0u, 10u})
            inv.transceiver[row].supported = inv.transceiver[row].modeCapable = 1;
        inv.transceiver[1].modeCapable = 1;
    }
    // These limits count time quanta and prescaler steps, not register contents: a Tseg1 of 16
    // would not fit the four bits btr1_of keeps, where it is written as 15.
    inv.bitTimingLimits[ZKCAN_BT_BRP] = {1, 64, 1};
    inv.bitTimingLimits[ZKCAN_BT_SPL] = {0, 1, 0};
    inv.bitTimingLimits[ZKCAN_BT_SJW] = {1, 4, 1};
    inv.bitTimingLimits[ZKCAN_BT_TSEG1] = {3, 16, 1};
    inv.bitTimingLimits[ZKCAN_BT_TSEG2] = {2, 8, 1};
    return 0;
}

uint32_t ZkCanChTp1_getSamplePoint(uint32_t, uint32_t btr1)
{
    const uint32_t tseg1 = btr1 & 0xFu, tseg2 = (btr1 >> 4) & 7u;
    // The registers hold one less than the segment lengths, and one quantum is added for the sync
    // segment. For btr1 0x1C, 12 and 1 give 14 * 100 / 16 = 87, the fraction dropped. The divisor
    // is at least 3, and btr0 plays no part because the prescaler cancels out of the ratio.
    return ((tseg1 + 2) * 100) / (tseg1 + tseg2 + 3);
}

void ZkCanChTp1_getBitTiming(const can_tp1_channel_rec *h, ZkSCanBitTiming *out)
{
    out->Sjw = static_cast<int32_t>((h->btr0 >> 6) & 3u);
    out->Spl = static_cast<int32_t>((h->btr1 >> 7) & 1u);
    out->Tseg1 = static_cast<int32_t>(h->btr1 & 0xFu);
    out->Tseg2 = static_cast<int32_t>((h->btr1 >> 4) & 7u);
    // Undoes the split made by btr0_of: 0x181 gives 1 * 64 + 1 = 65. The two must change together,
    // or the reported timing would differ from the one requested.
    out->Brp = static_cast<int32_t>(((h->btr0 >> 8) & 0xFu) * 64 + (h->btr0 & 0x3Fu));
    out->Clock = h->clock;
}

int32_t ZkCanChTp1_apply(void *user, void *arg)
{
    auto *ch = static_cast<ZkSCanCh *>(user);
    auto *rec = static_cast<ZkCanChApplyRecord *>(arg);
    ZkCanChTp1State &s = ZkCanChTp1_state(ch);
    const uint32_t module = ch->board->address;
    const uint32_t index = ch->index & 1u;
    if (ZkCanChTp1_driver(ch) == nullptr) {
        // Anything but a preferred format of 1 becomes 4 here, whereas ZkCanTp1_setPnId refuses
        // formats other than 1 and 2.
        const uint32_t format = ch->preferredMessageFormat == 1 ? 0 : 4;
        // A driver channel already open for this slot and index is adopted: both init calls below
        // are skipped and its current timing stays.
        can_tp1_channel_rec *h = can_tp1_ch_map[ch->board->slot & 0xF][index];
        if (rec->changes & ZKCAN_CHG_BITTIMING) {
            if (h == nullptr)
                h = can_tp1_channel_init_advanced(module, index, btr0_of(rec->bitTiming), btr1_of(rec->bitTiming),
                                                  format, -1);
            rec->changes &= ~ZKCAN_CHG_BITTIMING;
        } else {
            if (h == nullptr)
                h = can_tp1_channel_init(module, index, rec->baudRate, format, -1);
            rec->changes &= ~ZKCAN_CHG_BAUDRATE;  // an adopted channel keeps its rate
        }
        // Stored even when null, so after a failed creation the next apply comes into this branch
        // again and retries.
        ch->backEnd = h;
        if (h == nullptr)
            return 3;
        // The state record can already hold a service from an earlier channel in this slot. The
        // block then does not run again, which also keeps the receive and transmit setup from
        // being repeated until ZkCanTp1_forget clears the table.
        if (s.busStateService == nullptr) {
            s.busStateService = can_tp1_service_register(h, 1);
            s.busStatePeriod = ZKCAN_TP1_BUS_STATE_PERIOD;
            // Staggers the two channels: index 0 counts from now, index 1 from half a period
            // later, so their requests do not fall together. busStatePeriod must be set before
            // this line.
            s.lastBusStateRequest = getCurrentHwTime() + s.busStatePeriod * 0.5 * index;
            s.busStatePending = 0;
            ZkCanChTp1_initRx(h);
            ZkCanChTp1_initTx(h);
        }
    }
    can_tp1_channel_rec *h = ZkCanChTp1_driver(ch);
    // Read only after the branch above has cleared the bits that creation dealt with. Taken
    // earlier, it would push the rate again and would change the rate of an adopted channel.
    const uint32_t c = rec->changes;
    if ((c & ZKCAN_CHG_BAUDRATE) && can_tp1_channel_set(h, 92, rec->baudRate) != 0)
        return 4;
    // Only code 4 ends the apply here, while for the baud rate any nonzero code does. An early
    // return leaves the later changes unpushed and sends no report.
    if ((c & ZKCAN_CHG_TERMINATION) && can_tp1_channel_termination_set(h, rec->terminationType != 0) == 4)
        return 4;
    // No driver call is made; the choice is only kept in the state record. Mode 1 turns automatic
    // recovery off, any other value turns it on.
    if (c & ZKCAN_CHG_RECOVERY)
        s.autoBusOffRecovery = rec->busOffRecoveryMode == 1 ? 0 : 1;
    if (c & ZKCAN_CHG_XCVR_MODE)
        if (int32_t r = driver_change(ch, can_tp1_channel_transceiver_setMode(h, rec->transceiverMode), 165, 117,
                                      nullptr))
            return r;
    if (c & ZKCAN_CHG_AUTOWUP_MODE)
        if (int32_t r = driver_change(ch, can_tp1_channel_transceiver_setAutoWupMode(h, rec->autoWakeupMode), 167, 112,
                                      "ZkCanCh_setAutoWupMode"))
            return r;
    if (c & ZKCAN_CHG_AUTOWUP_SWITCH)
        if (int32_t r = driver_change(ch, can_tp1_channel_wupswitch_set(h, rec->autoWakeupSwitch), 167, 112,
                                      "ZkCanCh_setAutoWupSwitch"))
            return r;
    // Before the channel is started the request causes no driver call and apply carries on. Modes
    // other than 1 and 2 leave r at 0.
    if ((c & ZKCAN_CHG_BUSMODE) && s.started) {
        int r = 0;
        if (rec->busMode == 1)
            r = can_tp1_channel_BOff_return(h);
        else if (rec->busMode == 2)
            r = can_tp1_channel_BOff_go(h);
        if (r == 4)
            return 4;
    }
    ZkCanChReport report{};
    // Taken from the driver's record, not from the request, so the report shows the real timing
    // even when a channel was adopted with a different one.
    ZkCanChTp1_getBitTiming(h, &report.actualBitTiming);
    report.actualBaudRate = can_tp1_calculate_baudrate(h->btr0, h->btr1, h->clock);
    report.samplePointPercent = static_cast<uint8_t>(ZkCanChTp1_getSamplePoint(h->btr0, h->btr1));
    report.errorFlags = 0;
    // The sequence numbers go back as they came, tying the report to the request it answers.
    report.xcvrApplySeq = rec->xcvrApplySeq;
    report.rateApplySeq = rec->rateApplySeq;
    ZkCanCh_updateChannel(ch, &report);
    return 0;
}

int32_t ZkCanChTp1_applyBusStat(void *user, void *arg)
{
    const char *func = "ZkCanChTp1_applyBusStat";
    auto *ch = static_cast<ZkSCanCh *>(user);
    auto *rec = static_cast<ZkSCanBusStatConfig *>(arg);
    if (!zkcan_type_is(ch, "ZkSCanCh")) {
        ZKCAN_WARN_TYPE("ZkSCanCh", func);
        return 128;
    }
    can_tp1_channel_rec *h = ZkCanChTp1_driver(ch);
    // A successful ZkCanChTp1_apply must come first, since the service is registered on the driver
    // channel.
    if (h == nullptr) {
        ZKCAN_ERROR_NOT_INIT(ch->descriptor, func);
        return 129;
    }
    ZkCanChTp1State &s = ZkCanChTp1_state(ch);
    // Registered once and kept, so a repeated call changes only the periods and the enable flag.
    if (s.statService == nullptr)
        s.statService = can_tp1_service_register(h, 0xF0F0);
    s.statPeriod = rec->updatePeriod;
    // The statistics period also replaces the bus-state period that apply had set, so both kinds
    // of request then run at the same pace.
    s.busStatePeriod = rec->updatePeriod;
    // The same stagger as in apply: with an update period of 2, index 1 counts from 1 later than
    // index 0.
    s.lastBusStateRequest = getCurrentHwTime() + rec->updatePeriod * 0.5 * (ch->index & 1u);
    s.statEnabled = rec->enable;
    return 0;
}

// ---- partial networking ----

int32_t ZkCanTp1_initPn(ZkSCanCh *) { return 0; }

int32_t ZkCanTp1_setPnBaudRate(ZkSCanCh *ch, uint32_t rate)
{
    // Driver code 152 comes out as 129, the same result applyBusStat gives when there is no driver
    // channel.
    return pn_code(can_tp1_channel_pn_setBaudRate(ZkCanChTp1_driver(ch), rate));
}

int32_t ZkCanTp1_setPnId(ZkSCanCh *ch, uint32_t id, int32_t format)
{
    // Refused before the driver is called, so the identifier it holds stays as it was.
    if (format != 1 && format != 2)
        return 33;
    return pn_code(can_tp1_channel_pn_setId(ZkCanChTp1_driver(ch), id, format == 1 ? 0 : 4));
}

int32_t ZkCanTp1_setPnIdMask(ZkSCanCh *ch, uint32_t mask) { return pn_code(can_tp1_channel_pn_setIdMask(ZkCanChTp1_driver(ch), mask)); }
int32_t ZkCanTp1_setPnDataLen(ZkSCanCh *ch, uint32_t length)
{
    return pn_code(can_tp1_channel_pn_setDataLen(ZkCanChTp1_driver(ch), length));
}
int32_t ZkCanTp1_setPnDataMask(ZkSCanCh *ch, const uint8_t *mask)
{
    return pn_code(can_tp1_channel_pn_setDataMask(ZkCanChTp1_driver(ch), mask));
}
int32_t ZkCanTp1_setPnDataIgnore(ZkSCanCh *ch, uint32_t flag)
{
    return pn_code(can_tp1_channel_pn_setDataIgnore(ZkCanChTp1_driver(ch), flag));
}

int32_t ZkCanTp1_applyPn(void *user, void *arg)
{
    auto *ch = static_cast<ZkSCanCh *>(user);
    auto *rec = static_cast<ZkSCanPnConfig *>(arg);
    // Each setter runs only if its bit is set, and the first nonzero result ends the call.
    // changeMask is then still whole, so the next call repeats the setters that had already
    // succeeded.
    const uint32_t c = rec->changeMask;
    int32_t r = 0;
    if ((c & ZKCAN_PN_CHG_BAUDRATE) && (r = ZkCanTp1_setPnBaudRate(ch, rec->baudRate)) != 0)
        return r;
    if ((c & ZKCAN_PN_CHG_ID) && (r = ZkCanTp1_setPnId(ch, rec->id, rec->format)) != 0)
        return r;
    if ((c & ZKCAN_PN_CHG_IDMASK) && (r = ZkCanTp1_setPnIdMask(ch, rec->idMask)) != 0)
        return r;
    if ((c & ZKCAN_PN_CHG_DATALEN) && (r = ZkCanTp1_setPnDataLen(ch, rec->dataLen)) != 0)
        return r;
    if ((c & ZKCAN_PN_CHG_DATAIGNORE) && (r = ZkCanTp1_setPnDataIgnore(ch, rec->dataIgnore)) != 0)
        return r;
    if (c & ZKCAN_PN_CHG_DATAMASK) {
        // The driver takes eight bytes, so each mask element is narrowed to its low eight bits:
        // 0x1FF would be passed as 0xFF.
        uint8_t bytes[8];
        for (unsigned k = 0; k < 8; ++k)
            bytes[k] = static_cast<uint8_t>(rec->dataMask[k]);
        if ((r = ZkCanTp1_setPnDataMask(ch, bytes)) != 0)
            return r;
    }
    // Comes after the setters so that it acts on their values, and runs even when changeMask is 0.
    r = can_tp1_channel_pn_apply(ZkCanChTp1_driver(ch));
    // These three codes leave changeMask as it is, so the same changes are sent again on the next
    // call. 152 becomes 129 and 302 becomes 258.
    if (r == 152 || r == 302 || r == 4)
        return r == 4 ? 4 : pn_code(r);
    // Also reached with other nonzero codes, which are returned untranslated after the mask is
    // cleared.
    rec->changeMask = 0;
    return r;
}

int32_t ZkCanTp1_startPn(void *user, void *)
{
    const int r = can_tp1_channel_pn_start(ZkCanChTp1_driver(static_cast<ZkSCanCh *>(user)));
    // Only these two codes are translated. Another one, such as 163, is returned as it is, though
    // the setters would turn it into 256.
    return r == 152 || r == 302 ? pn_code(r) : r;
}

int32_t ZkCanTp1_stopPn(void *user, void *)
{
    const int r = can_tp1_channel_pn_stop(ZkCanChTp1_driver(static_cast<ZkSCanCh *>(user)));
    // Follows the same translation as ZkCanTp1_startPn, so callers can treat both results alike.
    return r == 152 || r == 302 ? pn_code(r) : r;
}

// Drops services, flags and signal connections by zeroing the bytes, without telling the driver.
// ZkCanChTp1State must therefore stay plain data for which all zero is a valid start; the next
// apply that creates or adopts a channel registers its service anew.
void ZkCanTp1_forget() { std::memset(g_ZkCanChXXXX, 0, sizeof g_ZkCanChXXXX); }
