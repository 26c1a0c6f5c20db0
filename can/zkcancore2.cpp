/*
 * Connects a CAN channel to real controller hardware, translating configuration, frames and events
 * between the channel's structures and the Zk8615 and TJA1145 driver calls. Set-up has to run
 * first, because it stores the back-end object in ch->backEnd, where the slots look for it. Apply
 * writes the settings whose change bits are set and reports the resulting timings, while update
 * polls registers and raises signals for what it finds. Those signals run user code that may
 * destroy the channel, so update checks the type again before going on. Receive and transmit times
 * share one offset between module and host clocks.
 */
#include "can/zkcancore2.h"

#include <cmath>
#include <cstring>

#include "can/zkcanboard.h"
#include "can/zkcanbusstat.h"
#include "can/zkcanefg.h"
#include "can/zkcanfd7310.h"
#include "can/zkcanhw.h"
#include "can/zkcanmsgsrv.h"
#include "can/zkcanpn.h"
#include "can/zkcanprint.h"
#include "can/zkcanspi.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "frame/saturate.h"
#include "kernel/timesync.h"
#include "kernel/ts.h"

const char g_ZkCanCore2DefaultDescriptor[] = "ZkCanCore2";

namespace {

// The back end of a channel of the right type, or null after the warning
// (printed at the caller's place).
ZkSCanCore2 *core_of(void *channel, const char *func, zkcan_place *at)
{
    auto *ch = static_cast<ZkSCanCh *>(channel);
    if (!zkcan_type_is(ch, "ZkSCanCh")) {
        ZKCAN_WARN_TYPE_IN(at, ZKCAN_AT_TYPE, "ZkSCanCh", func);
        return nullptr;
    }
    // Null therefore has two causes: a wrong type, which has been warned about, or a channel
    // without a back end, which is silent. Callers repeat the type test to tell 128 from 129.
    return static_cast<ZkSCanCore2 *>(ch->backEnd);
}

// Clamps first, because converting a double outside the uint32_t range with a plain cast is
// undefined behaviour.
uint32_t saturate_u32(double v) { return zk_saturate<uint32_t>(v); }

}  // namespace

// ---- conversions ----

double ZkCanCore2_decodeToFloat64(const uint32_t words[2])
{
    // The low word counts 100 ns steps and the high word weighs 429.4967295 s, the same 4294967295
    // counts the encoder divides by, so the two functions must change together. Words {5000000, 1}
    // give 0.5 + 429.4967295 = 429.9967295 s.
    return words[0] / 10000000.0 + words[1] * 429.4967295;
}

void ZkCanCore2_encodeToUInt64(uint32_t words[2], double seconds)
{
    const double counts = seconds * 10000000.0;
    // The negated comparison also catches NaN, which would pass a test written as counts <= 0.
    if (!(counts > 0.0)) {
        words[0] = words[1] = 0;  // no time before the counter's start
        return;
    }
    // For 500 s, counts is 5000000000, so the high word is 1 and the low word is 5000000000 -
    // 4294967295 = 705032705.
    const double high = std::floor(counts / 4294967295.0);
    words[1] = saturate_u32(high);
    words[0] = saturate_u32(counts - high * 4294967295.0);
}

// ---- board and channel set-up ----

int32_t ZkCanCore2_initBoard(uint32_t moduleAddress)
{
    if (Zk8615Board_init(moduleAddress) != 0)
        ZkTimeSync_initModule(moduleAddress, ZkCanCore2_synchTime, ZkCanCore2_simstateStop, ZkCanCore2_simstatePause,
                              1.0);
    return 0;
}

// Codes 3 and 5 mean that no object exists and *out was not written. Codes 96 and 134 come after
// *out has been set, so the caller then owns a live object whose transceiver set-up did not
// complete, and must still destroy it.
int32_t ZkCanCore2_create(ZkSCanCore2 **out, uint32_t moduleAddress, uint32_t channel)
{
    auto *c = static_cast<ZkSCanCore2 *>(zkcan_object_new(sizeof(ZkSCanCore2), "ZkSCanCore2"));
    if (!c)
        return 3;
    if (Zk8615Ch_init(&c->ch, moduleAddress, channel) != 0) {
        zkcan_object_free(c);
        return 5;
    }
    c->busStatActive = 0;
    // State 1 is what updateCh computes from a register value of 0, so the first update raises the
    // bus state signal only if the controller reports something else.
    c->lastBusState = 1;
    Zk8615_resetController(&c->ch);
    ZK8615_setBusTimings(&c->ch, 1000000, 1000000, 80, 80);
    Zk8615_configBusMode(&c->ch, 2);
    Zk8615_configureRx(&c->ch);
    Zk8615_configureTx(&c->ch);
    Zk8615_setTransmissionSuspend(&c->ch, 0);
    uint32_t khz = 0;
    Zk8615_read32(&c->ch, 0x230, &khz);
    // The register holds kHz and the field holds Hz: 160000 becomes 160000000. The statistics code
    // uses this value to convert between seconds and counts.
    c->clock = khz * 1000u;
    *out = c;
    // Other transceiver kinds are finished here, because the rest of the function deals with a
    // TJA1145 reached over SPI.
    if (c->ch.trcvKind != 2)
        return 0;
    zkcanspi_settings s{&c->ch, 2, 1000000};
    zkcanspi_handle *spi = nullptr;
    if (zkcanspi_init(&spi, 1, &s) < 0) {
        zkcanspi_release(spi);
        return 96;
    }
    zktja1145 *t = nullptr;
    if (zktja1145_init(&t, spi, 0) < 0) {
        // No transceiver object took over the SPI handle, so it has to be released here;
        // ZkCanCore2_destroy could not reach it through c->trcv.
        zkcanspi_release(spi);
        return 134;
    }
    // Stored before the remaining calls, so that the early returns below still leave
    // ZkCanCore2_destroy a handle to release.
    c->trcv = t;
    if (zktja1145_checkDeviceId(t) != 0)
        return 0;
    // A transceiver that was not woken gets the default configuration and normal mode. One that
    // was woken skips the default configuration, and its automatic wake-up mode decides how it
    // goes on.
    if (zktja1145_wasAwakened(t) == 0) {
        if (zktja1145_setDefaultConfig(t) < 0 || zktja1145_setNormalMode(t) < 0)
            return 96;
        return 0;
    }
    zkcanspi_setBaudRate(spi, 4000000);
    uint16_t mode = 0;
    if (zktja1145_getAutoWupMode(t, &mode) < 0)
        return 96;
    if (mode == 1)
        return zktja1145_setNormalMode(t) < 0 ? 96 : 0;
    // Outside automatic wake-up mode 1 the transceiver is not put into normal mode here; that is
    // left to a later mode change.
    zktja1145_disableWupEvent(t);
    zktja1145_setDeviceReady(t);
    return 0;
}

int32_t ZkCanCore2_destroy(ZkSCanCore2 *c)
{
    if (int32_t r = zkcan_check_object(c, "ZkSCanCore2", g_ZkCanDefaultDescriptor, "Core", "ZkCanCore2_destroy",
                                       ZKCAN_HERE))
        return r;
    Zk8615_resetController(&c->ch);
    if (c->trcv) {
        // The SPI handle is read out of the transceiver structure, so it has to be released while
        // that structure still exists.
        zkcanspi_release(c->trcv->spi);
        zktja1145_release(c->trcv);
    }
    if (c->ch.pll)
        ZkPll_ICS307_destroy(&c->ch.pll);
    // The object goes last, since the controller, transceiver and PLL handles released above are
    // all reached through it.
    zkcan_object_free(c);
    return 0;
}

namespace {

void wire(ZkBusSignal *signal, const char *name, void *user, ZkBusSlot slot)
{
    ZkBusSignal_nameSet(signal, name);
    ZkBusSignal_connect(signal, user, slot);
}

}  // namespace

int32_t ZkCanCore2_setupChannel(ZkSCanCh *ch, ZkBusSignal *signals, ZkBusSlot rxCb, ZkBusSlot cfgCb,
                                ZkBusSlot eventCb, ZkBusSlot busStateCb)
{
    if (!zkcan_type_is(ch, "ZkSCanCh")) {
        ZKCAN_WARN_TYPE("ZkSCanCh", "ZkCanCore2_setupChannel");
        return 128;
    }
    ZkSCanCore2 *c = nullptr;
    const int32_t r = ZkCanCore2_create(&c, ch->board->address, ch->channelNo);
    // Just these two codes mean there is no object. After 96 or 134 the channel is still wired and
    // the function returns 0, so a transceiver problem shows up later, in the calls that need the
    // transceiver.
    if (r == 3 || r == 5) {
        ch->backEnd = nullptr;
        return r;
    }
    // Has to be set before ZkCanChCore2_setupInventory runs below, because that function fetches
    // the object from this field.
    ch->backEnd = c;
    // The order is a contract with the caller: entry k is wired to signals[k], so signals must
    // have at least eight elements, with apply first and transmit last.
    static const struct {
        const char *name;
        ZkBusSlot slot;
    } slots[8] = {
        {"ZkCanCore2_applyCh", ZkCanCore2_applyCh},     {"ZkCanCore2_applyPn", ZkCanCore2_applyPn},
        {"ZkCanCore2_startCh", ZkCanCore2_startCh},     {"ZkCanCore2_startPn", ZkCanCore2_startPn},
        {"ZkCanCore2_stopCh", ZkCanCore2_stopCh},       {"ZkCanCore2_stoptPn", ZkCanCore2_stopPn},
        {"ZkCanCore2_updateCh", ZkCanCore2_updateCh},   {"ZkCanCore2_transmitMsg", ZkCanCore2_transmitMsg},
    };
    for (unsigned k = 0; k < 8; ++k)
        wire(&signals[k], slots[k].name, ch, slots[k].slot);
    // These four run the other way: the back end raises them and the channel's callbacks receive
    // them.
    wire(&c->SigUpdateRxMsg, "call pCore2->&SigUpdateRxMsg", ch, rxCb);
    wire(&c->SignalChannelCfgChanged, "call pCore2->&SignalChannelCfgChanged", ch, cfgCb);
    wire(&c->pCbChannelEvent, "call pCore2->&pCbChannelEvent", ch, eventCb);
    wire(&c->pCbBusState, "call pCore2->&pCbBusState", ch, busStateCb);
    ZkCanChCore2_setupInventory(ch);
    ZkCanCore2_initPn(ch);
    return 0;
}

int32_t ZkCanCore2_setupBusStat(ZkSCanCh *ch, ZkSCanBusStat *stat, ZkBusSignal *apply, ZkBusSlot cb)
{
    ZkSCanCore2 *c = core_of(ch, "ZkCanCore2_setupBusStat", ZKCAN_HERE);
    if (!zkcan_type_is(ch, "ZkSCanCh"))
        return 128;
    // Wired even without a back end; applying then answers 129. The result callback below gets the
    // statistics object as its user pointer, not the channel.
    wire(apply, "ZkCanCore2_applyBusStat", ch, ZkCanCore2_applyBusStat);
    if (c)
        wire(&c->pCbBusStat, "call pCore2->&pCbBusStat", stat, cb);
    return 0;
}

int32_t ZkCanCore2_setupEfg(ZkSCanCh *ch, ZkBusSignal *apply, ZkBusSignal *trigger, ZkBusSlot cb)
{
    wire(apply, "ZkCanCore2_applyEfg", ch, ZkCanCore2_applyEfg);
    wire(trigger, "ZkCanCore2_triggerEf", ch, ZkCanCore2_triggerEf);
    // Without a back end only the event signal is left out. The two slots wired above cope with
    // that: applying returns 129, and triggering does nothing and returns 0.
    if (auto *c = static_cast<ZkSCanCore2 *>(ch->backEnd))
        wire(&c->SigEfgEvent, "call pCore2->&SigEfgEvent", ch, cb);
    return 0;
}

int32_t ZkCanChCore2_setupInventory(ZkSCanCh *ch)
{
    ZkSCanCore2 *c = core_of(ch, "ZkCanChCore2_setupInventory", ZKCAN_HERE);
    if (!zkcan_type_is(ch, "ZkSCanCh"))
        return 128;
    if (!c)
        return 129;
    uint16_t w = 0;
    Zk8615_read(&c->ch, 0x22, &w);
    // One register holds the codes of both positions: bits 0 to 3 for index 0, bits 8 to 11 for
    // any other index. A value of 0x0201 gives code 1 for index 0 and code 2 for index 1.
    c->trcvCode = ch->index == 0 ? (w & 0xF) : (w >> 8 & 0xF);
    Zk8615_readInventory(&c->ch);
    ZkCanChInventory &inv = ch->inventory;
    const uint32_t *word = c->ch.inventory;
    inv.feedThrough = 1;
    inv.terminationAB = 1;
    inv.terminationCD = 0;
    inv.clock = word[ZK8615_INV_230] * 1000u;
    inv.maxCanClock = word[ZK8615_INV_234] * 1000u;
    inv.minCanClock = 32000000;
    inv.minClock = 8000000;
    const uint32_t minimum = c->trcvCode == 2 ? 15000 : 40000;
    // For codes other than 1 and 2 the baud rate limits, like the transceiver rows further down,
    // keep whatever they held before.
    if (c->trcvCode == 1 || c->trcvCode == 2) {
        inv.minBaudRate = minimum;
        inv.maxBaudRate = 1000000;
        // The larger of the two minimums wins, since both the controller and the transceiver must
        // manage the rate. With code 1, a register value of 20000 still gives 40000.
        inv.minBaudRateDataPhase = word[ZK8615_INV_210] > minimum ? word[ZK8615_INV_210] : minimum;
        inv.maxBaudRateDataPhase = 8000000;
    }
    inv.minSamplePoint = 0.5f;
    inv.maxSamplePoint = 0.91f;
    // Word 218 is a set of feature bits: bit 1 is silent mode and bit 14 is CAN FD. A value of
    // 0x4002 would switch on both.
    inv.silentMode = (word[ZK8615_INV_218] >> 1) & 1;
    inv.hwTimestamping = 1;
    inv.rtr = 1;
    inv.numTxMailboxes = 0;
    inv.txFifo = ZKCORE2_TX_FIFO;
    // more generators than the driver has images for would write past them
    inv.numEfg = word[ZK8615_INV_228] > 16 ? 16 : word[ZK8615_INV_228];
    inv.busStat = 1;
    inv.canFd = inv.isoCanFd = inv.nonIsoCanFd = (word[ZK8615_INV_218] >> 14) & 1;
    inv.pll = 1;
    if (c->trcvCode == 1 || c->trcvCode == 2) {
        for (uint32_t t = 0; t < ZKCAN_TRANSCEIVERS; ++t) {
            ZkCanTransceiverLimits &row = inv.transceiver[t];
            // The braced value is built before it is assigned, so row.modeCapable on the right is
            // still the old one: code 2 sets it to 1 and code 1 keeps it. The row starts as
            // unsupported, and then only rows 1 and 10 are switched on.
            row = {minimum, 1000000, minimum, 8000000, 0, c->trcvCode == 2 ? 1u : row.modeCapable};
            if (t == 1 || t == 10)
                row.supported = 1;
        }
    }
    // These maximums equal the ones ZkCanCore2_applyCh installs for fdIsoMode 4, so a change here
    // has to be made there too.
    inv.bitTimingLimits[ZKCAN_BT_BRP] = {2, 513, 2};
    inv.bitTimingLimits[ZKCAN_BT_SPL] = {0, 0, 0};
    inv.bitTimingLimits[ZKCAN_BT_SJW] = {1, 128, 1};
    inv.bitTimingLimits[ZKCAN_BT_TSEG1] = {1, 256, 1};
    inv.bitTimingLimits[ZKCAN_BT_TSEG2] = {2, 257, 2};
    ch->actualBitTiming.Clock = 160000000;  // "CAN_CLOCK" of a channel with a PLL
    return 0;
}

// ---- apply, start, stop ----

namespace {

Zk8615Btr btr_from(const ZkSCanBitTiming &t)
{
    Zk8615Btr b{};
    // The driver's fields are 16 bits wide, so a larger value would lose its upper bits here.
    // Values are expected to respect the inventory's bit timing limits.
    b.Pseg2 = static_cast<uint16_t>(t.Tseg2);
    b.Tseg1 = static_cast<uint16_t>(t.Tseg1);
    b.Brp = static_cast<uint16_t>(t.Brp);
    b.Sjw = static_cast<uint16_t>(t.Sjw);
    b.clock = t.Clock;
    return b;
}

ZkSCanBitTiming timing_of(const Zk8615Btr &b, uint32_t clock)
{
    // The second member has no counterpart in the driver's structure and is reported as 0.
    return ZkSCanBitTiming{b.Sjw, 0, b.Tseg1, b.Pseg2, b.Brp, clock};
}

}  // namespace

int32_t ZkCanCore2_setupTrx(ZkSCanCh *ch)
{
    // Used without a null test: the caller must have made sure that there is a back end, as
    // ZkCanCore2_applyCh does.
    auto *c = static_cast<ZkSCanCore2 *>(ch->backEnd);
    if (c->trcvCode == 1) {
        Zk8615_setTransceiverMode(&c->ch, 1);
        return 0;
    }
    // Code 2 needs no action here, because its mode is set through ZkCanCore2_setTrcvMode. Any
    // other code has no known set-up and gives 134.
    return c->trcvCode == 2 ? 0 : 134;
}

int32_t ZkCanCore2_applyCh(void *channel, void *config)
{
    ZkSCanCore2 *c = core_of(channel, "ZkCanCore2_applyCh", ZKCAN_HERE);
    if (!zkcan_type_is(channel, "ZkSCanCh"))
        return 128;
    auto *ch = static_cast<ZkSCanCh *>(channel);
    auto *m = static_cast<ZkSCanChConfig *>(config);
    if (!c || !m)
        return 129;
    // A local copy, so that the bit added below for fdIsoMode 4 does not show up in the caller's
    // configuration.
    uint32_t mask = m->changes;
    ZkCanBitTimingLimit *lim = ch->inventory.bitTimingLimits;
    if (mask & ZKCAN_CHG_FDMODE) {
        ZK8615_setCanFdFeature(&c->ch, m->fdMode);
        ZK8615_setCanFdFeature_ISO(&c->ch, m->fdIsoMode);
        const bool iso = m->fdIsoMode == 4;
        // The limits belong to the channel's inventory and change with the mode. Leaving fdIsoMode
        // 4 cuts the largest SJW from 128 to 16 and the largest TSEG1 from 256 to 64, while the
        // largest BRP grows from 513 to 4096.
        lim[ZKCAN_BT_BRP].max = iso ? 513 : 4096;
        lim[ZKCAN_BT_SJW].max = iso ? 128 : 16;
        lim[ZKCAN_BT_TSEG1].max = iso ? 256 : 64;
        lim[ZKCAN_BT_TSEG2].max = iso ? 257 : 65;
        if (iso)
            mask |= ZKCAN_CHG_BAUDRATE;  // the timing follows the layout
    }
    // The driver call takes all four values at once, so one changed bit rewrites all of them. The
    // configuration must therefore hold usable values for the unchanged ones too.
    if (mask & (ZKCAN_CHG_BAUDRATE | ZKCAN_CHG_SAMPLEPOINT | ZKCAN_CHG_BAUDRATE_DP | ZKCAN_CHG_SAMPLEPOINT_DP))
        ZK8615_setBusTimings(&c->ch, m->baudRate, m->baudRateDataPhase, m->samplePointPercent,
                             m->samplePointDataPhasePercent);
    if (mask & ZKCAN_CHG_TRANSCEIVER)
        ZkCanCore2_setupTrx(ch);
    // Termination and feed-through end up in the same driver setting, with a nonzero termination
    // type giving mode 0. If both bits are set, the feed-through value is written second and
    // stays.
    if (mask & ZKCAN_CHG_TERMINATION)
        Zk8615_configFeedThroughMode(&c->ch, m->terminationType != 0 ? 0 : 1);
    if (mask & ZKCAN_CHG_FEEDTHROUGH)
        Zk8615_configFeedThroughMode(&c->ch, m->feedThroughMode);
    if (mask & ZKCAN_CHG_RECEIVEMODE)
        Zk8615_configReceiveMode(&c->ch, m->receiveMode);
    if (mask & ZKCAN_CHG_TIMESTAMP)
        Zk8615_configTimeStampMode(&c->ch, m->timestampMode);
    if (mask & ZKCAN_CHG_RECOVERY)
        Zk8615_configRecoveryMode(&c->ch, m->busOffRecoveryMode);
    if (mask & ZKCAN_CHG_BUSMODE)
        Zk8615_configBusMode(&c->ch, m->busMode);
    // Explicit bit timings come after the baud rate step, so when both are requested the explicit
    // ones are what remains in the controller.
    if (mask & ZKCAN_CHG_BITTIMING) {
        ZK8615_setArbi_BTR(&c->ch, btr_from(m->bitTiming));
        if (ZkPll_ICS307_setOutputFrequency(c->ch.pll, m->bitTiming.Clock) != 0)
            ZKCAN_WARNING("ZkCanCore2_applyCh", 96, "%s: An internal error occurred in %s.", g_ZkCanDefaultDescriptor,
                          "ZkPll_ICS307_setOutputFrequency");
        c->ch.clock = m->bitTiming.Clock;
    }
    if (mask & ZKCAN_CHG_BITTIMING_DP)
        ZK8615_setData_BTR(&c->ch, btr_from(m->bitTimingDataPhase));
    if (mask & ZKCAN_CHG_TXRETRY) {
        // Mode 2 passes a repeat count of 0 and mode 1 passes the configured number of attempts.
        // Any other mode leaves the controller's setting as it is.
        if (m->txRetryMode == 2)
            Zk8615_setTransmissionRepeat(&c->ch, 0);
        else if (m->txRetryMode == 1)
            Zk8615_setTransmissionRepeat(&c->ch, m->txAttempts);
    }
    // Has to follow the receive mode and bus mode steps, because it may overwrite both:
    // transceiver mode 2 or 3 forces receive mode 1 and bus mode 2, whatever the configuration
    // asked for.
    if (mask & ZKCAN_CHG_XCVR_MODE)
        ZkCanCore2_setTrcvMode(ch, m->transceiverMode);
    if (mask & ZKCAN_CHG_AUTOWUP_MODE)
        ZkCanCore2_setTrcvAutoWupMode(ch, m->autoWakeupMode);
    if (mask & ZKCAN_CHG_AUTOWUP_SWITCH)
        ZkCanCore2_WupSwitchSet(ch, m->autoWakeupSwitch);
    ZkSCanChCfgReport report;
    std::memset(&report, 0, sizeof report);
    int32_t sp = 0, dsp = 0;
    // Asks the driver for the timings instead of echoing the request, so the listener learns what
    // is in effect even if it differs from what was asked.
    ZK8615_getBusTimings(&c->ch, &report.actualBaudRate, &report.actualBaudRateDataPhase, &sp, &dsp);
    report.samplePointPercent = static_cast<uint8_t>(sp);
    report.samplePointDataPhasePercent = static_cast<uint8_t>(dsp);
    report.xcvrApplySeq = m->xcvrApplySeq;
    report.rateApplySeq = m->rateApplySeq;
    report.actualBitTiming = timing_of(c->ch.arbiBtr, c->ch.arbiBtr.clock);
    // The data phase reports a clock of 0; the clock is given with the arbitration timing only.
    report.actualBitTimingDataPhase = timing_of(c->ch.dataBtr, 0);
    ZkBusSignal_call(&c->SignalChannelCfgChanged, &report);
    // Left until last, so that holding or releasing transmission takes effect with the new timing
    // already in the controller and reported.
    if (mask & ZKCAN_CHG_TX_SUSPEND)
        Zk8615_setTransmissionSuspend(&c->ch, m->transmissionSuspend);
    return 0;
}

int32_t ZkCanCore2_startCh(void *channel, void *)
{
    ZkSCanCore2 *c = core_of(channel, "ZkCanCore2_startCh", ZKCAN_HERE);
    if (!zkcan_type_is(channel, "ZkSCanCh"))
        return 128;
    // A channel without a back end counts as success here and in ZkCanCore2_stopCh, unlike in
    // update and transmit, which answer 129.
    if (c)
        Zk8615_enableMessageReception(&c->ch);
    return 0;
}

int32_t ZkCanCore2_stopCh(void *channel, void *)
{
    ZkSCanCore2 *c = core_of(channel, "ZkCanCore2_stopCh", ZKCAN_HERE);
    if (!zkcan_type_is(channel, "ZkSCanCh"))
        return 128;
    if (c)
        Zk8615_disableMessageReception(&c->ch);
    return 0;
}

// ---- update: receive and transmit ----

int32_t ZkCanCore2_updateRxMsg(ZkSCanCore2 *c, int32_t first)
{
    Zk8615RxMsg f;
    std::memset(&f, 0, sizeof f);
    Zk8615_receiveMsg(&c->ch, &f, first);
    // Only the first frame of an update supplies its high time word; for the rest it is derived.
    // After low word 0xFFFFFFF0 with high word 5, a low word of 0x10 is smaller, so the high word
    // becomes 6. This needs frames in time order and less than one full wrap of the low word
    // apart.
    if (first)
        c->rxStampHigh = f.timeHigh;
    else {
        if (c->rxStampLow > f.timeLow)
            c->rxStampHigh++;  // the low word wrapped since the previous frame
        f.timeHigh = c->rxStampHigh;
    }
    c->rxStampLow = f.timeLow;
    ZkSCanMsgUpdate u;
    u.kind = ZKCAN_UPDATE_FRAME;
    ZkSCanMsgItem &it = u.item;
    const uint32_t words[2] = {f.timeLow, f.timeHigh};
    // Subtracting the offset turns module time into host time. ZkCanCore2_transmitMsg adds the
    // same offset for the way back.
    it.time = ZkCanCore2_decodeToFloat64(words) - c->timeOffset;
    it.count = 0;
    it.state = 0;
    it.direction = f.own ? ZKCAN_MSG_DIR_TX : ZKCAN_MSG_DIR_RX;
    it.status = f.own && f.source == 15 ? ZKCAN_MSG_STATUS_FLAGGED : ZKCAN_MSG_STATUS_NEW_DATA;
    // The RTR and extended markers are merged into the identifier, and are also given separately
    // through the format and rtr members.
    it.id = f.id | (f.rtr ? ZKCAN_ID_RTR_FLAG : 0u) | (f.ide ? ZKCAN_ID_EXT_FLAG : 0u);
    it.length = f.length;
    it.format = f.fdf ? (f.ide ? ZKCAN_MSG_FORMAT_FD_EXT : ZKCAN_MSG_FORMAT_FD_STD)
                      : (f.ide ? ZKCAN_MSG_FORMAT_EXT : ZKCAN_MSG_FORMAT_STD);
    it.rtr = f.rtr ? ZKCAN_MSG_RTR_ENABLED : ZKCAN_MSG_RTR_DISABLED;
    it.brs = f.brs ? ZKCAN_MSG_BRS_ENABLED : ZKCAN_MSG_BRS_DISABLED;
    // The cap keeps a reported length above ZKCAN_MAX_DATA from writing past the item's data
    // array.
    std::memcpy(it.data, f.data, f.length > ZKCAN_MAX_DATA ? ZKCAN_MAX_DATA : f.length);
    it.owner = nullptr;
    ZkBusSignal_call(&c->SigUpdateRxMsg, &u);
    return 0;
}

namespace {

// False once a user's callback raised from the update destroyed the channel:
// its memory stays until the update ends, but nothing more is done for it.
bool live(const ZkSCanCh *ch) { return zkcan_type_is(ch, "ZkSCanCh"); }

}  // namespace

int32_t ZkCanCore2_updateCh(void *channel, void *)
{
    ZkSCanCore2 *c = core_of(channel, "ZkCanCore2_updateCh", ZKCAN_HERE);
    if (!zkcan_type_is(channel, "ZkSCanCh"))
        return 128;
    if (!c)
        return 129;
    auto *ch = static_cast<ZkSCanCh *>(channel);
    {
        // Each step takes its own guard, and the receive loop takes one per frame, so the lock is
        // released between steps and is not held for the whole update.
        zk_int_guard lock;
        uint32_t v = 0;
        Zk8615_read32(&c->ch, 0x1004, &v);
        // The fill level sits in the upper half of the register: 0x00030000 means 3. A level above
        // the FIFO's size cannot be real and is passed on as 0.
        const uint32_t level = v >> 16;
        ZkCanCh_updateTxFifoLevel(ch, level > ch->inventory.txFifo ? 0 : level);
    }
    int32_t first = 1;
    uint32_t remaining = 0;
    for (;;) {
        zk_int_guard lock;
        uint32_t v = 0;
        Zk8615_read32(&c->ch, 0x1804, &v);
        const uint32_t waiting = v >> 16;
        if (waiting == 0)
            break;
        ZkCanCore2_updateRxMsg(c, first);
        // The callback has just run and may have destroyed the channel. Returning here avoids
        // another register access on its behalf, and 0 is returned because this is not an error.
        if (!live(ch))
            return 0;
        // The budget is fixed at the first frame. With 5 waiting, and 5 within the limit, exactly
        // 5 are handled even if more arrive meanwhile; those wait for the next update.
        if (first) {
            // bounded: a module that never runs dry cannot hold the caller
            remaining = waiting > ZKCORE2_RX_PER_UPDATE ? ZKCORE2_RX_PER_UPDATE : waiting;
            first = 0;
        }
        if (--remaining == 0)
            break;
    }
    if (c->busStatActive) {
        zk_int_guard lock;
        ZkCanCore2_signalBusStatEvent(c);
    }
    if (!live(ch))
        return 0;
    {
        zk_int_guard lock;
        uint16_t v = 0;
        Zk8615_read(&c->ch, 0x104, &v);
        // Register values 0 to 7 become states 1 to 8.
        int32_t state = (v & 0x7) + 1;
        if (state != c->lastBusState) {
            // Stored before the signal is raised, so an update started from within the callback
            // does not report the same change again.
            c->lastBusState = state;
            ZkBusSignal_call(&c->pCbBusState, &state);
        }
    }
    if (!live(ch))
        return 0;
    {
        zk_int_guard lock;
        uint16_t v = 0;
        Zk8615_read(&c->ch, 0x134, &v);
        // Bits 4 to 7 plus one: 0x0030 gives code 4. Code 1 stands for an empty field and is not
        // signalled. There is no comparison with the previous value, so a code is raised again at
        // each update for as long as the register shows it.
        uint8_t code = static_cast<uint8_t>(((v >> 4) & 0xF) + 1);
        if (code != 1)
            ZkBusSignal_call(&c->pCbChannelEvent, &code);
    }
    if (!live(ch))
        return 0;
    if (c->efgActive) {
        zk_int_guard lock;
        ZkCanCore2_signalEfgEvent(c);
    }
    return 0;
}

int32_t ZkCanCore2_transmitMsg(void *channel, void *item)
{
    ZkSCanCore2 *c = core_of(channel, "ZkCanCore2_transmitMsg", ZKCAN_HERE);
    if (!zkcan_type_is(channel, "ZkSCanCh"))
        return 128;
    if (!c)
        return 129;
    auto *it = static_cast<const ZkSCanMsgItem *>(item);
    zktja1145 *t = c->trcv;
    // A transceiver in mode 0, 2 or 3 is first brought to normal mode, provided automatic wake-up
    // mode is 1. Since wup starts at 0, a read that fails without writing it leaves the
    // transceiver alone.
    if (t && (t->deviceId == 0x70 || t->deviceId == 0x74) && (t->mode == 0 || t->mode == 2 || t->mode == 3)) {
        uint16_t wup = 0;
        zktja1145_getAutoWupMode(t, &wup);
        if (wup == 1) {
            zktja1145_setNormalMode(t);
            // ZkCanCore2_setTrcvMode puts the controller in bus mode 2 when it enters transceiver
            // mode 2 or 3, so waking the transceiver alone would not be enough. If this fails, the
            // frame is not sent.
            if (Zk8615_configBusMode(&c->ch, 1) != 0)
                return 96;
        }
    }
    // Taken only after the wake-up calls, so the SPI transfers run outside this guard.
    zk_int_guard lock;
    Zk8615TxMsg f;
    std::memset(&f, 0, sizeof f);
    // A time of up to one microsecond, zero and negative values included, means no send time: the
    // frame goes out untimed, with f.timed left at 0.
    if (it->time > 0.000001) {
        uint32_t w[2];
        ZkCanCore2_encodeToUInt64(w, it->time + c->timeOffset);
        f.timeLow = w[0];
        f.timeHigh = w[1];
        f.timed = 1;
    }
    f.id = it->id;
    f.length = it->length;
    f.ide = it->format == ZKCAN_MSG_FORMAT_EXT || it->format == ZKCAN_MSG_FORMAT_FD_EXT;
    f.fdf = it->format == ZKCAN_MSG_FORMAT_FD_STD || it->format == ZKCAN_MSG_FORMAT_FD_EXT;
    f.rtr = it->rtr == ZKCAN_MSG_RTR_ENABLED;
    f.brs = it->brs == ZKCAN_MSG_BRS_ENABLED;
    std::memcpy(f.data, it->data, it->length > ZKCAN_MAX_DATA ? ZKCAN_MAX_DATA : it->length);
    return Zk8615_transmitMsg(&c->ch, &f);
}

// ---- time synchronisation hooks ----

int ZkCanCore2_synchTime(int slot)
{
    if (slot < 0 || slot >= static_cast<int>(ZKCAN_SLOTS))
        return 0;
    bool have = false;
    double offset = 0.0;
    for (ZkSCanCh *ch : g_ZkCanBoards[slot].channel) {
        if (!ch || !ch->backEnd)
            continue;
        auto *c = static_cast<ZkSCanCore2 *>(ch->backEnd);
        // The clocks are read once per board, through the first channel that has a back end, and
        // all its channels share the result, which keeps their timestamps comparable. The guard
        // keeps the host and module readings close together, because a delay between them would
        // end up in the offset.
        if (!have) {
            zk_int_guard lock;
            const double now = ts_time_read();
            uint32_t w[2] = {0, 0};
            Zk8615_read32(&c->ch, 0x138, &w[0]);
            Zk8615_read32(&c->ch, 0x13C, &w[1]);
            // With the module at 12.0 s and the host at 10.0 s the offset is 2.0, so a frame
            // stamped 12.5 is reported at 10.5.
            offset = ZkCanCore2_decodeToFloat64(w) - now;
            have = true;
        }
        c->timeOffset = offset;
    }
    return 0;
}

int ZkCanCore2_simstateStop(int) { return 0; }

int ZkCanCore2_simstatePause(int slot)
{
    if (slot < 0 || slot >= static_cast<int>(ZKCAN_SLOTS))
        return 0;
    // Runs the ordinary update on each existing channel, so the same callbacks are raised as
    // outside a pause.
    for (ZkSCanCh *ch : g_ZkCanBoards[slot].channel)
        if (ch)
            ZkCanCore2_updateCh(ch, nullptr);
    return 0;
}

// ---- transceiver ----

namespace {

// The back end and its transceiver, or the code that answers their absence;
// a null channel is reported at the caller's place.
int32_t trcv_of(ZkSCanCh *ch, const char *func, zkcan_place *at, ZkSCanCore2 **c)
{
    // The result 1 is kept for a null channel, and 96 for a missing back end or transceiver.
    // Several callers return on 1, then check their own arguments, and only then return 96, so a
    // bad argument is reported even without a transceiver.
    if (!ch) {
        ZKCAN_WARN_NULL_IN(at, ZKCAN_AT_NULL, g_ZkCanCore2DefaultDescriptor, "pCh", func);
        return 1;
    }
    *c = static_cast<ZkSCanCore2 *>(ch->backEnd);
    // no transceiver to talk to: a transceiver failure, never a null handle
    return *c && (*c)->trcv ? 0 : 96;
}

}  // namespace

int32_t ZkCanCore2_getTrcvState(ZkSCanCh *ch, int32_t *state)
{
    ZkSCanCore2 *c = nullptr;
    const int32_t r = trcv_of(ch, "ZkCanCore2_getTrcvState", ZKCAN_HERE, &c);
    if (r == 1)
        return 1;
    if (!state) {
        ZKCAN_WARN_NULL(g_ZkCanCore2DefaultDescriptor, "pState", "ZkCanCore2_getTrcvState");
        return 1;
    }
    if (r)
        return r;
    const double t = getCurrentHwTime();
    // Within 10 ms of the last good read the stored status is returned with 122 and no SPI
    // transfer is made: after a read at 1.000 s, a call at 1.005 s gets the stored value.
    if (t - c->trcvReadTime <= 0.01) {
        *state = static_cast<int32_t>(c->trcvStatus);
        return 122;
    }
    uint16_t word = 0;
    // A failed read hands out the old status with 96 and leaves trcvReadTime alone, so the next
    // call may try again at once.
    if (zktja1145_getTransceiverStatus(c->trcv, &word) < 0) {
        *state = static_cast<int32_t>(c->trcvStatus);
        return 96;
    }
    c->trcvStatus = word;
    *state = static_cast<int32_t>(word);
    c->trcvReadTime = t;
    return 0;
}

int32_t ZkCanCore2_getTrcvWakeupState(ZkSCanCh *ch, int32_t *state)
{
    ZkSCanCore2 *c = nullptr;
    const int32_t r = trcv_of(ch, "ZkCanCore2_getTrcvWakeupState", ZKCAN_HERE, &c);
    if (r == 1)
        return 1;
    if (!state) {
        ZKCAN_WARN_NULL(g_ZkCanCore2DefaultDescriptor, "pState", "ZkCanCore2_getTrcvWakeupState");
        return 1;
    }
    if (r)
        return r;
    const double t = getCurrentHwTime();
    // A failed read is tried again once the 10 ms window has passed: one bad
    // SPI transfer must not freeze the wake-up reporting for good.
    if (t - c->wupReadTime <= 0.01) {
        *state = static_cast<int32_t>(c->wupBits);
        return 122;
    }
    uint16_t bits = 0;
    const int res = zktja1145_getWakeupStatus(c->trcv, &bits);
    // Assumes failure until the read has succeeded. The time is stored in both cases, so a failed
    // read also starts a new 10 ms window, unlike in ZkCanCore2_getTrcvState.
    c->wupReadFailed = 1;
    c->wupReadTime = t;
    if (res != 0) {
        *state = static_cast<int32_t>(c->wupBits);
        return 96;
    }
    c->wupBits = bits;
    *state = static_cast<int32_t>(bits);
    c->wupReadFailed = 0;
    // With wake-up bit 1 set and automatic wake-up mode 1, the transceiver goes to normal mode and
    // then the controller to bus mode 1. Transceiver mode 5 is left as it is. A 96 from this part
    // comes after the new bits were stored and handed out.
    if (bits & 2) {
        uint16_t mode = 0;
        if (zktja1145_getAutoWupMode(c->trcv, &mode) < 0)
            return 96;
        if (mode == 1 && zktja1145_getMode(c->trcv) != 5) {
            if (zktja1145_setNormalMode(c->trcv) < 0)
                return 96;
            if (Zk8615_configBusMode(&c->ch, 1) != 0)
                return 96;
        }
    }
    return 0;
}

int32_t ZkCanCore2_setTrcvMode(ZkSCanCh *ch, uint32_t mode)
{
    ZkSCanCore2 *c = nullptr;
    const int32_t r = trcv_of(ch, "ZkCanCore2_setTrcvMode", ZKCAN_HERE, &c);
    if (r == 1)
        return 1;
    if ((mode & 0xFFFF) > 5)
        return 117;
    if (r)
        return r;
    // Has to be read before the change, since the decision further down depends on the mode being
    // left.
    const uint32_t before = zktja1145_getMode(c->trcv);
    // For modes 5, 2 and 3 the controller is switched before the transceiver. For mode 1 it
    // follows afterwards, so it returns to bus mode 1 only once the transceiver has accepted the
    // change.
    if (mode == 5)
        Zk8615_configReceiveMode(&c->ch, 2);
    else if (mode == 2 || mode == 3) {
        Zk8615_configReceiveMode(&c->ch, 1);
        Zk8615_configBusMode(&c->ch, 2);
    }
    if (zktja1145_setMode(c->trcv, mode) != 0)
        return 4;
    // Selecting mode 1 again while already in it does not touch the controller, so its receive and
    // bus modes survive.
    if (mode == 1 && (before == 0 || before == 2 || before == 3 || before == 5)) {
        Zk8615_configReceiveMode(&c->ch, 1);
        Zk8615_configBusMode(&c->ch, 1);
    }
    return 0;
}

int32_t ZkCanCore2_setTrcvAutoWupMode(ZkSCanCh *ch, uint32_t mode)
{
    ZkSCanCore2 *c = nullptr;
    const int32_t r = trcv_of(ch, "ZkCanCore2_setTrcvAutoWupMode", ZKCAN_HERE, &c);
    if (r == 1)
        return 1;
    if (mode > 1)
        return 121;
    if (r)
        return r;
    // The transceiver comes first; if it refuses, the controller is not told, and the two do not
    // end up with different wake-up modes.
    if (zktja1145_setAutoWupMode(c->trcv, static_cast<uint16_t>(mode)) != 0)
        return 96;
    Zk8615_setTransceiverWakeupMode(&c->ch, static_cast<int32_t>(mode));
    return 0;
}

int32_t ZkCanCore2_WupSwitchSet(ZkSCanCh *ch, uint32_t sw)
{
    if (!ch) {
        ZKCAN_WARN_NULL(g_ZkCanCore2DefaultDescriptor, "pCh", "ZkCanCore2_WupSwitchSet");
        return 1;
    }
    if (sw > 1)
        return 121;
    // This switch belongs to the controller, so no transceiver is needed. Without a back end the
    // call does nothing and still returns 0.
    if (auto *c = static_cast<ZkSCanCore2 *>(ch->backEnd))
        Zk8615_setWakeupSwitch(&c->ch, sw);
    return 0;
}

int32_t ZkCanCore2_initPn(ZkSCanCh *ch)
{
    if (!ch) {
        ZKCAN_WARN_NULL(g_ZkCanCore2DefaultDescriptor, "pCh", "ZkCanCore2_initPn");
        return 1;
    }
    return 0;
}

// ---- partial networking ----

namespace {

// Null check, then the driver call's result as 96 / 0.
template <typename Op>
int32_t pn_set(ZkSCanCh *ch, const char *func, zkcan_place *at, Op op)
{
    ZkSCanCore2 *c = nullptr;
    const int32_t r = trcv_of(ch, func, at, &c);
    if (r)
        return r;
    // Called straight away, before this function returns, so what a setter's lambda captures need
    // not outlive the setter's call.
    return op(c->trcv) < 0 ? 96 : 0;
}

}  // namespace

int32_t ZkCanCore2_setPnBaudRate(ZkSCanCh *ch, uint32_t baudrate)
{
    // The test for ch lets a null channel through to pn_set, which warns and returns 1. Otherwise
    // a bad rate would hide the null pointer behind 256. The other range-checking setters do the
    // same.
    if (ch && baudrate != 50000 && baudrate != 100000 && baudrate != 125000 && baudrate != 250000 &&
        baudrate != 500000 && baudrate != 1000000)
        return 256;
    return pn_set(ch, "ZkCanCore2_setPnBaudRate", ZKCAN_HERE, [=](zktja1145 *t) { return zktja1145_setBaudrate(t, baudrate); });
}

int32_t ZkCanCore2_setPnId(ZkSCanCh *ch, uint32_t id, int32_t format)
{
    // Standard identifiers have 11 bits and extended ones 29, so 0x7FF passes as standard and
    // 0x800 does not. The FD formats match neither case and are refused.
    const bool ok = (format == ZKCAN_MSG_FORMAT_STD && (id & 0xFFFFF800u) == 0) ||
                    (format == ZKCAN_MSG_FORMAT_EXT && (id & 0xE0000000u) == 0);
    if (ch && !ok)
        return 259;
    return pn_set(ch, "ZkCanCore2_setPnId", ZKCAN_HERE, [=](zktja1145 *t) {
        return zktja1145_setIdentifier(t, id, format == ZKCAN_MSG_FORMAT_EXT ? 1 : 0);
    });
}

int32_t ZkCanCore2_setPnIdMask(ZkSCanCh *ch, uint32_t mask)
{
    return pn_set(ch, "ZkCanCore2_setPnIdMask", ZKCAN_HERE, [=](zktja1145 *t) { return zktja1145_setIdentifierMask(t, mask); });
}

int32_t ZkCanCore2_setPnDataLen(ZkSCanCh *ch, uint32_t length)
{
    if (ch && length > 8)
        return 257;
    return pn_set(ch, "ZkCanCore2_setPnDataLen", ZKCAN_HERE,
                  [=](zktja1145 *t) { return zktja1145_setDataLen(t, static_cast<uint16_t>(length)); });
}

int32_t ZkCanCore2_setPnDataMask(ZkSCanCh *ch, const uint8_t *mask)
{
    return pn_set(ch, "ZkCanCore2_setPnDataMask", ZKCAN_HERE, [=](zktja1145 *t) { return zktja1145_setDataMask(t, mask); });
}

int32_t ZkCanCore2_setPnDataIgnore(ZkSCanCh *ch, uint32_t ignore)
{
    if (ch && ignore > 1)
        return 259;
    return pn_set(ch, "ZkCanCore2_setPnDataIgnore", ZKCAN_HERE,
                  [=](zktja1145 *t) { return zktja1145_setDataIgnore(t, static_cast<uint16_t>(ignore)); });
}

int32_t ZkCanCore2_applyPn(void *channel, void *config)
{
    auto *ch = static_cast<ZkSCanCh *>(channel);
    ZkSCanCore2 *c = nullptr;
    if (int32_t r = trcv_of(ch, "ZkCanCore2_applyPn", ZKCAN_HERE, &c))
        return r;
    auto *pn = static_cast<ZkSCanPnConfig *>(config);
    if (!pn)
        return 1;
    // The mark is taken away before the first write, so the transceiver does not treat a mixture
    // of old and new values as valid. It is put back at the end only if it was there on entry.
    const int valid = zktja1145_getPNCfg(c->trcv);
    if (valid == 1)
        zktja1145_setInvalidPNCfg(c->trcv);
    int32_t last = 0;
    bool failed = false;
    uint32_t done = 0;
    for (uint32_t bit = 0; bit < 6; ++bit) {
        if (!(pn->changeMask & (1u << bit)))
            continue;
        switch (bit) {
        case 0: last = ZkCanCore2_setPnBaudRate(ch, pn->baudRate); break;
        case 1: last = ZkCanCore2_setPnId(ch, pn->id, pn->format); break;
        case 2: last = ZkCanCore2_setPnIdMask(ch, pn->idMask); break;
        case 3: last = ZkCanCore2_setPnDataLen(ch, pn->dataLen); break;
        case 4: last = ZkCanCore2_setPnDataIgnore(ch, pn->dataIgnore); break;
        // Bit 5, the last one the loop reaches. The values are narrowed to bytes in a local array
        // because the setter takes a byte pointer.
        default: {
            uint8_t mask[8];
            for (unsigned k = 0; k < 8; ++k)
                mask[k] = static_cast<uint8_t>(pn->dataMask[k]);
            last = ZkCanCore2_setPnDataMask(ch, mask);
            break;
        }
        }
        if (last != 0 && last != 96)
            return last;  // refused: mask kept, configuration left marked invalid
        // A transceiver failure does not stop the loop, so the remaining settings are still tried.
        // With change mask 0b110, if the identifier is written but its mask fails, 0b100 stays set
        // and the function returns 96.
        if (last == 96)
            failed = true;
        else
            done |= 1u << bit;
    }
    // Only what reached the transceiver leaves the mask: a failed write keeps
    // its change bit for the next apply, and a half-written configuration is
    // not marked valid.
    pn->changeMask &= ~done;
    if (failed)
        return 96;
    if (valid == 1)
        zktja1145_setValidPNCfg(c->trcv);
    return 0;
}

namespace {

// The channel must not be null; callers make sure of that by calling trcv_of first.
ZkSCanPnConfig *pn_config(ZkSCanCh *ch) { return ch->pn ? &ch->pn->config : nullptr; }

}  // namespace

int32_t ZkCanCore2_startPn(void *channel, void *)
{
    auto *ch = static_cast<ZkSCanCh *>(channel);
    ZkSCanCore2 *c = nullptr;
    if (int32_t r = trcv_of(ch, "ZkCanCore2_startPn", ZKCAN_HERE, &c))
        return r;
    ZkSCanPnConfig *pn = pn_config(ch);
    if (!pn)
        return 96;
    // The flag follows the transceiver: it changes only after the driver call has succeeded, so a
    // failed start can be repeated and a second start does nothing. ZkCanCore2_stopPn mirrors
    // this.
    if (pn->active == 0) {
        if (zktja1145_enablePN(c->trcv) < 0)
            return 96;
        pn->active = 1;
    }
    return 0;
}

int32_t ZkCanCore2_stopPn(void *channel, void *)
{
    auto *ch = static_cast<ZkSCanCh *>(channel);
    ZkSCanCore2 *c = nullptr;
    if (int32_t r = trcv_of(ch, "ZkCanCore2_stopPn", ZKCAN_HERE, &c))
        return r;
    ZkSCanPnConfig *pn = pn_config(ch);
    if (!pn)
        return 96;
    if (pn->active == 1) {
        if (zktja1145_disablePN(c->trcv) < 0)
            return 96;
        pn->active = 0;
    }
    return 0;
}

// ---- bus statistics and error frames ----

int32_t ZkCanCore2_applyBusStat(void *channel, void *config)
{
    ZkSCanCore2 *c = core_of(channel, "ZkCanCore2_applyBusStat", ZKCAN_HERE);
    if (!zkcan_type_is(channel, "ZkSCanCh"))
        return 128;
    auto *cfg = static_cast<const ZkSCanBusStatConfig *>(config);
    if (!c || !cfg)
        return 129;
    if (c->clock == 0) {
        // a module that reports no clock gives no period to count in
        ZKCAN_WARNING("ZkCanCore2_applyBusStat", 96, "%s: An internal error occurred in %s.",
                      g_ZkCanCore2DefaultDescriptor, "ZkCanCore2_applyBusStat");
        return 96;
    }
    // This flag makes ZkCanCore2_updateCh poll for results. The period is then converted from
    // seconds to clock counts: 0.5 s at 160 MHz is 80000000.
    c->busStatActive = cfg->enable != 0;
    // 30 s at 160 MHz does not fit 32 bits: the longest period the module counts
    Zk8615_configBusStatistic(&c->ch, saturate_u32(cfg->updatePeriod * c->clock), cfg->enable);
    return 0;
}

void ZkCanCore2_signalBusStatEvent(ZkSCanCore2 *c)
{
    if (c->clock == 0)
        return;
    Zk8615BusStat set;
    // Starting at 96 lets the loop run, and 96 is also the one result that is retried, up to five
    // reads in all. Any other failure ends the loop, and nothing is signalled this time.
    int r = 96;
    for (int reads = 0; reads < 5 && r == 96; ++reads)
        r = Zk8615_getBusStat(&c->ch, &set);
    if (r != 0)
        return;
    ZkSCanBusStatData d;
    std::memset(&d, 0, sizeof d);
    // Counts back to seconds, the reverse of ZkCanCore2_applyBusStat. The clock test at the top
    // keeps this from dividing by zero.
    d.updatePeriod = static_cast<double>(set.period) / c->clock;
    d.timeStamp = ts_time_read();
    // Scales the 16-bit value so that 65535 becomes 1.0.
    d.busLoad = set.values[0] / 65535.0;
    // The order is that of d.counts, not of the addresses. Entry 0x412 reads values[(0x412 -
    // 0x408) / 2], which is values[5]; values[0] is the bus load used above. Reordering this table
    // would swap counters without any error.
    static const uint16_t reg[17] = {0x40A, 0x410, 0x412, 0x418, 0x41A, 0x414, 0x416, 0x41C, 0x41E,
                                    0x40C, 0x40E, 0x420, 0x422, 0x424, 0x426, 0x428, 0x42A};
    for (unsigned k = 0; k < 17; ++k)
        d.counts[k] = set.values[(reg[k] - 0x408) / 2];
    ZkBusSignal_call(&c->pCbBusStat, &d);
}

int32_t ZkCanCore2_applyEfg(void *channel, void *config)
{
    ZkSCanCore2 *c = core_of(channel, "ZkCanCore2_applyEfg", ZKCAN_HERE);
    if (!zkcan_type_is(channel, "ZkSCanCh"))
        return 128;
    if (!c || !config)
        return 129;
    // From here on ZkCanCore2_updateCh looks for generator events.
    c->efgActive = 1;
    Zk8615_configEfg(&c->ch, static_cast<const ZkSCanEfgConfig *>(config));
    return 0;
}

int32_t ZkCanCore2_triggerEf(void *channel, void *)
{
    ZkSCanCore2 *c = core_of(channel, "ZkCanCore2_triggerEf", ZKCAN_HERE);
    if (!zkcan_type_is(channel, "ZkSCanCh"))
        return 128;
    if (c)
        Zk8615_triggerEfg(&c->ch);
    return 0;
}

void ZkCanCore2_signalEfgEvent(ZkSCanCore2 *c)
{
    uint32_t e = 0;
    Zk8615_read32(&c->ch, 0x810, &e);
    if (e == 0)
        return;
    for (uint32_t g = 0; g < 16; ++g) {
        // Each generator has two bits and the upper one is tested: generator 3 uses bit 7, mask
        // 0x80. Sixteen generators fill the 32-bit word exactly.
        if (!(e & (1u << (2 * g + 1))))
            continue;
        // Generator registers lie 64 bytes apart, so generator 2 is written at 0x8C0. This happens
        // before the signal, while the back end is known to be alive.
        Zk8615_write(&c->ch, static_cast<uint16_t>(0x840 + 64 * g), 1);
        ZkSCanEfgEvent ev{static_cast<uint8_t>(g)};
        ZkBusSignal_call(&c->SigEfgEvent, &ev);
        // Only the back end is at hand here, so its own type tag is tested instead of the
        // channel's.
        if (!zkcan_type_is(c, "ZkSCanCore2"))
            return;  // the user's callback destroyed the channel
    }
    // Writes back the value read at the start, so an event that arrives during the loop is not
    // part of it.
    Zk8615_write32(&c->ch, 0x810, e);
}
