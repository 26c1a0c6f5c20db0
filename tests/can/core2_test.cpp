// The CAN FD module's back end under the channel API, on the simulated module.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "can/zk8615.h"
#include "can/zkcanboard.h"
#include "can/zkcanbusstat.h"
#include "can/zkcancore2.h"
#include "can/zkcanefg.h"
#include "can/zkcanhw.h"
#include "can/zkcanmsg.h"
#include "can/zkcanpn.h"
#include "can/zkcanprint.h"
#include "can/zkmcr.h"
#include "canfd_fixture.h"
#include "frame/heap.h"
#include "kernel/timesync.h"
#include "kernel/ts.h"
#include "platform/cpu.h"
#include "platform/timer_model.h"
#include "support/can_reset.h"
#include "support/can_doom.h"
#include "support/can_stat_events.h"

namespace {

// Every register write of the module since the last clear (offset, value).
std::vector<std::pair<uint32_t, uint16_t>> g_writes;
// Appends in the order of the writes, so a position in g_writes also stands for a moment in time;
// the report probe compares such positions.
void note_write(board::canfd_module_state *, uint32_t offset, uint16_t value) { g_writes.push_back({offset, value}); }

// The comma expression raises the counter and still answers 0, as the other slots here do.
int32_t count_slot(void *user, void *) { return ++*static_cast<int *>(user), 0; }

// Copies the item by value, so the test can look at it after the update has returned.
int32_t record_rx(void *user, void *arg)
{
    static_cast<std::vector<ZkSCanMsgItem> *>(user)->push_back(static_cast<ZkSCanMsgUpdate *>(arg)->item);
    return 0;
}

class Core2Test : public CanFdChannelTest {
protected:
    void SetUp() override
    {
        // g_writes is global and outlives a test, so what the test before recorded must go first.
        g_writes.clear();
        CanFdChannelTest::SetUp();
    }
    static void clear_msgs_local() { captured_msgs().clear(); }
    // Received records go to `items` instead of the receive dispatch, which
    // fills the item in for its own lists.
    void hand_up_to(std::vector<ZkSCanMsgItem> *items)
    {
        // Acts on the fixture's current ch and core, so it must come after open(). The vector must
        // live as long as updates can run, since the signal keeps its address.
        ZkBusSignal_disconnect(&core->SigUpdateRxMsg, ch);
        ZkBusSignal_connect(&core->SigUpdateRxMsg, items, record_rx);
    }
    // Turns seconds into ticks of the simulated clock; a fraction of a tick is cut off.
    void advance(double s) { board::time_advance(uint64_t(s * double(board::time_rate()))); }
};


// The change mask of an apply that touches everything but the ISO switch.
ZkSCanChConfig full_config()
{
    // The change mask stays 0 here, so an apply of this record does nothing until the test sets
    // the bits it wants.
    ZkSCanChConfig m{};
    m.baudRate = 500000;
    m.baudRateDataPhase = 2000000;
    m.busMode = 1;
    m.terminationType = 1;
    m.feedThroughMode = 1;
    m.receiveMode = 1;
    m.samplePointPercent = 80;
    m.samplePointDataPhasePercent = 80;
    m.timestampMode = 2;
    m.txRetryMode = 1;
    m.txAttempts = 3;
    m.fdMode = 2;
    m.fdIsoMode = 5;
    // These two numbers are only passed through: the configuration report must bring back the same
    // 7 and 9.
    m.xcvrApplySeq = 7;
    m.rateApplySeq = 9;
    m.bitTiming = {1, 0, 10, 3, 6, 80000000};
    m.bitTimingDataPhase = {1, 0, 5, 2, 2, 0};
    m.busOffRecoveryMode = 2;
    m.transceiverMode = 1;
    m.autoWakeupMode = 0;
    m.autoWakeupSwitch = 1;
    m.transmissionSuspend = 5;
    return m;
}

// Channel-relative writes, without the module-global FRAM interface whose
// polling count depends on timing.
std::vector<std::pair<uint32_t, uint16_t>> channel_writes(unsigned channel)
{
    std::vector<std::pair<uint32_t, uint16_t>> out;
    // Bit 13 of an offset selects the channel: 0x0100 is channel 1's register 0x100 and 0x2100 is
    // channel 2's. With that bit masked off, the writes of the two channels can be compared
    // directly. Offsets below 0x40 belong to the whole module and are left out.
    for (auto &w : g_writes)
        if ((w.first & 0x1FFF) >= 0x40 && (w.first >> 13 & 1) == channel - 1)
            out.push_back({w.first & 0x1FFF, w.second});
    return out;
}

// Notes how many register writes had happened when the configuration report came. The difference
// from the final count tells how many followed it, provided note_write is installed.
struct report_probe {
    int reports = 0;
    size_t writes_before = 0;
    ZkSCanChCfgReport last{};
};
int32_t probe_report(void *user, void *arg)
{
    auto *p = static_cast<report_probe *>(user);
    p->reports++;
    p->writes_before = g_writes.size();
    p->last = *static_cast<ZkSCanChCfgReport *>(arg);
    return 0;
}

TEST_F(Core2Test, ChannelSetUpNamesAndConnectsTheSignals)
{
    open();
    const struct {
        int sig;
        const char *name;
        ZkBusSlot slot;
    } wired[] = {
        {ZKCAN_SIG_APPLY, "ZkCanCore2_applyCh", ZkCanCore2_applyCh},
        {ZKCAN_SIG_APPLY_PN, "ZkCanCore2_applyPn", ZkCanCore2_applyPn},
        {ZKCAN_SIG_START, "ZkCanCore2_startCh", ZkCanCore2_startCh},
        {ZKCAN_SIG_START_PN, "ZkCanCore2_startPn", ZkCanCore2_startPn},
        {ZKCAN_SIG_STOP, "ZkCanCore2_stopCh", ZkCanCore2_stopCh},
        {ZKCAN_SIG_STOP_PN, "ZkCanCore2_stoptPn", ZkCanCore2_stopPn},
        {ZKCAN_SIG_UPDATE, "ZkCanCore2_updateCh", ZkCanCore2_updateCh},
        {ZKCAN_SIG_TRANSMIT, "ZkCanCore2_transmitMsg", ZkCanCore2_transmitMsg},
        {ZKCAN_SIG_BUSSTAT_APPLY, "ZkCanCore2_applyBusStat", ZkCanCore2_applyBusStat},
        {ZKCAN_SIG_EFG_APPLY, "ZkCanCore2_applyEfg", ZkCanCore2_applyEfg},
        {ZKCAN_SIG_EFG_TRIGGER, "ZkCanCore2_triggerEf", ZkCanCore2_triggerEf},
    };
    // Each downward signal must hold exactly one slot with the channel as its user data, because
    // the slots take the channel as their first argument.
    for (const auto &w : wired) {
        const ZkBusSignal &s = ch->signals[w.sig];
        EXPECT_STREQ(s.name, w.name);
        ASSERT_EQ(s.used, 1u) << w.name;
        EXPECT_EQ(s.slot[0], w.slot) << w.name;
        EXPECT_EQ(s.userData[0], ch) << w.name;
    }
    // The upward signals carry the channel as user data, except the statistics signal, which goes
    // straight to the channel's busStat object.
    const struct {
        const ZkBusSignal *sig;
        const char *name;
        ZkBusSlot slot;
        void *user;
    } upward[] = {
        {&core->SigUpdateRxMsg, "call pCore2->&SigUpdateRxMsg", ZkCanMsg_updateRxMsgSlot, ch},
        {&core->SignalChannelCfgChanged, "call pCore2->&SignalChannelCfgChanged", ZkCanCh_updateChannelSlot, ch},
        {&core->pCbChannelEvent, "call pCore2->&pCbChannelEvent", ZkCanCh_signalChannelEventSlot, ch},
        {&core->pCbBusState, "call pCore2->&pCbBusState", ZkCanCh_updateBusStateSlot, ch},
        {&core->pCbBusStat, "call pCore2->&pCbBusStat", ZkCanBusStat_signalBusStatEvent, ch->busStat},
        {&core->SigEfgEvent, "call pCore2->&SigEfgEvent", ZkCanEfg_signalEfgEvent, ch},
    };
    for (const auto &u : upward) {
        EXPECT_STREQ(u.sig->name, u.name);
        EXPECT_EQ(u.sig->slot[0], u.slot) << u.name;
        EXPECT_EQ(u.sig->userData[0], u.user) << u.name;
    }
    EXPECT_STREQ(core->typeName, "ZkSCanCore2");
    EXPECT_EQ(core->clock, 80000000u);
    EXPECT_EQ(core->lastBusState, 1);
    EXPECT_EQ(g_ZkCanBoards[board->slot].channel[0], ch);
    EXPECT_EQ(ch->msgServer.twoHwQueues, 0);
    ZkCanCh_destroy(&ch);
    EXPECT_EQ(g_ZkCanBoards[board->slot].channel[0], nullptr);
}

TEST_F(Core2Test, InventoryByTransceiverCode)
{
    mod->trcv_type = 0x0201;  // channel 1 code 1, channel 2 code 2
    open(1);
    // open() replaces ch and core, so the first channel has to be kept before the second is
    // opened.
    ZkSCanCh *ch1 = ch;
    open(2);
    ZkSCanCh *ch2 = ch;
    EXPECT_EQ(static_cast<ZkSCanCore2 *>(ch1->backEnd)->trcvCode, 1);
    EXPECT_EQ(static_cast<ZkSCanCore2 *>(ch2->backEnd)->trcvCode, 2);
    // The two transceiver codes differ in a single row, MIN_BAUDRATE, with 40000 for code 1 and
    // 15000 for code 2.
    const struct {
        const char *key;
        uint32_t one, two;
    } cases[] = {
        {"FEED_THROUGH", 1, 1}, {"TERMINATION_AB", 1, 1}, {"TERMINATION_CD", 0, 0},
        {"CLOCK", 80000000, 80000000}, {"MIN_CAN_CLOCK", 32000000, 32000000},
        {"MIN_BAUDRATE", 40000, 15000}, {"MAX_BAUDRATE", 1000000, 1000000},
        {"MIN_BAUDRATE_DATAPHASE", 250000, 250000}, {"MAX_BAUDRATE_DATAPHASE", 8000000, 8000000},
        {"SILENT_MODE", 1, 1}, {"HW_TIMESTAMPING", 1, 1}, {"RTR", 1, 1}, {"NUM_TX_MAILBOXES", 0, 0},
        {"TX_FIFO", 32, 32}, {"NUM_EFG", 16, 16}, {"BUS_STAT", 1, 1}, {"CAN_FD", 1, 1},
        {"ISO_CAN_FD", 1, 1}, {"NON_ISO_CAN_FD", 1, 1}, {"PLL", 1, 1}, {"CAN_CLOCK", 160000000, 160000000},
    };
    for (const auto &c : cases) {
        uint32_t v1 = 0, v2 = 0;
        // flags answer through hasFeature, numbers through getFeature
        if (ZkCanCh_getFeature(ch1, c.key, &v1) != 0) {
            v1 = uint32_t(ZkCanCh_hasFeature(ch1, c.key));
            v2 = uint32_t(ZkCanCh_hasFeature(ch2, c.key));
        } else
            EXPECT_EQ(ZkCanCh_getFeature(ch2, c.key, &v2), 0) << c.key;
        EXPECT_EQ(v1, c.one) << c.key;
        EXPECT_EQ(v2, c.two) << c.key;
    }
    EXPECT_EQ(ch1->inventory.minClock, 8000000u);
    // Types 1 and 10 are supported, but the lowest baud rate is filled in for every type. A limit
    // in the table therefore does not mean that its type may be used.
    for (uint32_t t = 0; t < ZKCAN_TRANSCEIVERS; ++t) {
        const bool yes = t == 1 || t == 10;
        EXPECT_EQ(ch1->inventory.transceiver[t].supported, yes ? 1u : 0u) << t;
        EXPECT_EQ(ch2->inventory.transceiver[t].supported, yes ? 1u : 0u) << t;
        EXPECT_EQ(ch1->inventory.transceiver[t].minBaudRate, 40000u);
        EXPECT_EQ(ch2->inventory.transceiver[t].minBaudRate, 15000u);
        EXPECT_EQ(ch2->inventory.transceiver[t].modeCapable, 1u);
    }
    const ZkCanBitTimingLimit *l = ch1->inventory.bitTimingLimits;
    // Straight after the set-up the Brp limit is 513, the value that the ISO switch test finds for
    // fdIsoMode 4, not the 4096 of mode 5.
    EXPECT_EQ(l[ZKCAN_BT_BRP].max, 513);
    EXPECT_EQ(l[ZKCAN_BT_TSEG2].offset, 2);

    // Code 3: no transceiver limits, so no transceiver type is accepted.
    ZkCanCh_destroy(&ch1);
    // The code is read when a channel is set up, so it is changed while channel 1 does not exist.
    // A create on a live channel would only share it and keep the old inventory.
    mod->trcv_type = 0x0003;
    open(1);
    EXPECT_EQ(ch->inventory.minBaudRate, 0u);
    EXPECT_EQ(ch->inventory.maxBaudRateDataPhase, 0u);
    EXPECT_EQ(ch->inventory.transceiver[1].supported, 0u);
}

TEST_F(Core2Test, ColdStartConfiguresTheTransceiverAndTheChannel)
{
    open();
    const board::tja1145_model &tja = mod->ch[0].tja;
    EXPECT_EQ(tja.reg[0x01], 7) << "normal mode";
    // Register 0x26 holds the baud rate and 0x2F the frame control for partial networking, as the
    // apply-order test below groups them.
    EXPECT_EQ(tja.reg[0x26], 5);
    EXPECT_EQ(tja.reg[0x2F], 0x40);
    // The driver counts modes differently from the chip: mode 1 goes with register value 7, mode 2
    // with 4 and mode 3 with 1. Mode 5 writes 7 as well, so the register alone cannot tell 1 from
    // 5.
    EXPECT_EQ(zktja1145_getMode(core->trcv), 1u);
    EXPECT_EQ(core->ch.arbiBtr.clock, 160000000u);
    uint32_t rate = 0, dp = 0;
    int32_t sp = 0, dsp = 0;
    ZK8615_getBusTimings(&core->ch, &rate, &dp, &sp, &dsp);
    // Before an apply both phases run at 1 Mbit/s, the rate that the report for an empty change
    // mask gives as well.
    EXPECT_EQ(rate, 1000000u);
    EXPECT_EQ(dp, 1000000u);
}

TEST_F(Core2Test, WokenStartWithAutoWakeUpZeroKeepsTheTransceiverMode)
{
    board::tja1145_model &tja = mod->ch[0].tja;
    // The chip's registers are filled in before open(), because the set-up reads them to tell a
    // wake-up from a cold start. A cold start would put the value 7 into the mode register.
    tja.reg[0x63] = 1;     // CAN wake-up event
    tja.reg[0x07] = 1;     // our own wake-up flag: the system went to sleep itself
    tja.reg[0x06] = 0;     // auto wake-up mode 0
    tja.reg[0x23] = 1;
    tja.reg[0x01] = 4;     // standby
    open();
    EXPECT_EQ(tja.reg[0x01], 4) << "mode left as it was";
    EXPECT_EQ(tja.reg[0x23] & 1, 0) << "CAN wake-up event disabled";
    EXPECT_EQ(zktja1145_getInitStatus(core->trcv), 2u);
}

TEST_F(Core2Test, WithoutATja1145TheChannelWorksAndTransceiverCallsFail)
{
    mod->ch[0].has_tja = false;  // no chip answers: set up all the same
    open();
    // The transceiver handle exists even though no chip answers, and the device ID of 0 is what
    // shows it. Only the mode-pin variant further down has no handle at all.
    EXPECT_EQ(zktja1145_getDeviceId(core->trcv), 0);
    ZkCanCh_destroy(&ch);
    // A mode-pin transceiver: no handle, every transceiver call answers 96.
    board::canfd_module_set_idprom(mod, 8615, 1, 0, 0, 1, 1);
    open();
    ASSERT_EQ(core->trcv, nullptr);
    int32_t state = -1;
    EXPECT_EQ(ZkCanCore2_getTrcvState(ch, &state), 96);
    EXPECT_EQ(ZkCanCore2_setTrcvMode(ch, 1), 96);
    EXPECT_EQ(ZkCanCore2_getTrcvState(nullptr, &state), 1);
    // The argument check comes before the missing transceiver: the channel has none, yet a null
    // output gives 1 and not 96.
    EXPECT_EQ(ZkCanCore2_getTrcvState(ch, nullptr), 1);
}

TEST_F(Core2Test, ApplyCallsTheDriverInItsOrder)
{
    open(1);
    ZkSCanCh *ch1 = ch;
    open(2);
    ZkSCanCh *ch2 = ch;
    // Installed after both channels are open, so the writes of their set-up are not recorded.
    mod->on_write = note_write;
    report_probe probe;
    // The probe listens to channel 1 only; the sixteen single applies on channel 2 raise reports
    // of their own that must not be counted.
    ZkBusSignal_connect(&static_cast<ZkSCanCore2 *>(ch1->backEnd)->SignalChannelCfgChanged, &probe, probe_report);
    ZkSCanChConfig m = full_config();
    // Channel 2: one change at a time in the driver-call order.
    const uint32_t order[] = {0x200,  0x1,    0x4,    0x8,    0x10,   0x20,    0x80,    0x100,
                              0x2,    0x2000, 0x4000, 0x800,  0x8000, 0x10000, 0x20000, 0x40000};
    uint32_t all = 0;
    // One bit at a time on channel 2 gives the reference sequence. Channel 1 then gets all bits in
    // one call and must produce the same writes, so a step moved inside the apply makes the lists
    // differ.
    for (uint32_t bit : order) {
        m.changes = bit;
        all |= bit;
        EXPECT_EQ(ZkCanCore2_applyCh(ch2, &m), 0);
    }
    const auto one_by_one = channel_writes(2);
    g_writes.clear();
    // With the three extra bits the mask becomes 0x7FFFF, that is bits 0 to 18. The extra ones
    // must not add a write, because the rate bits share one timing step.
    m.changes = all | 0x40 | 0x400 | 0x1000;  // the other rate bits join the one timing step
    EXPECT_EQ(ZkCanCore2_applyCh(ch1, &m), 0);
    EXPECT_EQ(channel_writes(1), one_by_one);
    // The report comes between the last transceiver step and the suspend.
    ASSERT_EQ(probe.reports, 1);
    // g_writes was cleared before this apply, so the final size and the probe's writes_before
    // count from the same start and can be subtracted.
    ASSERT_GE(g_writes.size(), 2u);
    EXPECT_EQ(g_writes.size() - probe.writes_before, 2u) << "only the suspend register after the report";
    EXPECT_EQ(probe.last.xcvrApplySeq, 7);
    EXPECT_EQ(probe.last.rateApplySeq, 9);
    EXPECT_EQ(probe.last.actualBitTiming.Clock, 80000000u);
    // The data-phase clock of 0 in the settings is reported as 0, not replaced by the 80 MHz of
    // the other phase.
    EXPECT_EQ(probe.last.actualBitTimingDataPhase.Clock, 0u);
    EXPECT_EQ(probe.last.actualBitTiming.Tseg1, 10);
    EXPECT_EQ(probe.last.actualBitTiming.Spl, 0);
    EXPECT_EQ(static_cast<ZkSCanCore2 *>(ch1->backEnd)->ch.clock, 80000000u);
}

TEST_F(Core2Test, EmptyMaskWritesNothingAndReportsOnce)
{
    open();
    report_probe probe;
    ZkBusSignal_connect(&core->SignalChannelCfgChanged, &probe, probe_report);
    mod->on_write = note_write;
    ZkSCanChConfig m = full_config();
    // All other fields stay filled in, so a recorded write would show that the apply acts on
    // fields whose change bit is not set.
    m.changes = 0;
    EXPECT_EQ(ZkCanCore2_applyCh(ch, &m), 0);
    EXPECT_TRUE(g_writes.empty());
    EXPECT_EQ(probe.reports, 1);
    // The report gives the rate in force, 1 Mbit/s from the set-up, and not the 500000 that stands
    // unapplied in the record.
    EXPECT_EQ(probe.last.actualBaudRate, 1000000u);
}

TEST_F(Core2Test, IsoSwitchSetsTheTimingLimitsAndRecomputesTheTiming)
{
    open();
    ZkSCanChConfig m = full_config();
    m.changes = 0x200;
    m.fdIsoMode = 5;
    ZkCanCore2_applyCh(ch, &m);
    // Points into the channel's inventory, so the second check sees the new limits without
    // fetching the pointer again.
    const ZkCanBitTimingLimit *l = ch->inventory.bitTimingLimits;
    EXPECT_EQ((std::vector<int>{l[ZKCAN_BT_BRP].max, l[ZKCAN_BT_SJW].max, l[ZKCAN_BT_TSEG1].max, l[ZKCAN_BT_TSEG2].max}),
              (std::vector<int>{4096, 16, 64, 65}));
    mod->on_write = note_write;
    m.fdIsoMode = 4;
    ZkCanCore2_applyCh(ch, &m);
    EXPECT_EQ((std::vector<int>{l[ZKCAN_BT_BRP].max, l[ZKCAN_BT_SJW].max, l[ZKCAN_BT_TSEG1].max, l[ZKCAN_BT_TSEG2].max}),
              (std::vector<int>{513, 128, 256, 257}));
    bool timing = false;
    // Only bit 0x200 is set, so a write to the timing register 0x114 can come from nothing but the
    // ISO switch.
    for (auto &w : g_writes)
        timing |= w.first == 0x114;
    EXPECT_TRUE(timing) << "the timing is recomputed without a rate change";
    // The apply also has to run the timing step, but it must not add that to the caller's mask.
    EXPECT_EQ(m.changes, 0x200u) << "the caller's record is not changed";
}

TEST_F(Core2Test, StartStopAndWrongObject)
{
    open();
    EXPECT_EQ(ZkCanCore2_startCh(ch, nullptr), 0);
    // Starting a started channel and stopping a stopped one both answer 0, so callers need not
    // track the state.
    EXPECT_EQ(ZkCanCore2_startCh(ch, nullptr), 0);
    EXPECT_EQ(ZkCanCore2_stopCh(ch, nullptr), 0);
    EXPECT_EQ(ZkCanCore2_stopCh(ch, nullptr), 0);
    clear_msgs_local();
    char other[64] = "ZkSCanBoard";
    ZkSCanChConfig m{};
    EXPECT_EQ(ZkCanCore2_applyCh(other, &m), 128);
    EXPECT_EQ(ZkCanCore2_updateCh(other, nullptr), 128);
    ASSERT_FALSE(captured_msgs().empty());
    EXPECT_EQ(captured_msgs()[0].number, 128);
    EXPECT_EQ(captured_msgs()[0].text, "ZkSCanCh: Wrong object type used.");
}

TEST_F(Core2Test, StatisticsTicksAndAtMostFiveReads)
{
    open();
    ZkSCanBusStatConfig cfg{1.0, 1};
    EXPECT_EQ(ZkCanCore2_applyBusStat(ch, &cfg), 0);
    // The period is programmed in clock ticks: 1.0 s at 80 MHz is 80000000.
    EXPECT_EQ(core->ch.statPeriod, 80000000u);
    EXPECT_EQ(core->busStatActive, 1);
    int events = 0;
    ZkBusSignal_connect(&core->pCbBusStat, &events, count_slot);
    // A set that changes under every read: five reads, nothing signalled.
    static int stamp_reads;
    // The hook raises the stamp at 0x404 on each read, so the two reads around a set never agree.
    // Five tries of two reads make 10, and then the set is given up without an event.
    stamp_reads = 0;
    mod->on_read = [](board::canfd_module_state *m, uint32_t offset) {
        if (offset == 0x404) {
            ++stamp_reads;
            board::canfd_module_poke(m, 0x404, static_cast<uint16_t>(board::canfd_module_peek(m, 0x404) + 1));
        }
    };
    ZkCanCore2_signalBusStatEvent(core);
    EXPECT_EQ(stamp_reads, 10) << "two stamp reads per try";
    EXPECT_EQ(events, 0);
    // Changing only under the first try: the second try signals the set.
    stamp_reads = 0;
    mod->on_read = [](board::canfd_module_state *m, uint32_t offset) {
        if (offset == 0x404 && ++stamp_reads <= 2)
            board::canfd_module_poke(m, 0x404, static_cast<uint16_t>(board::canfd_module_peek(m, 0x404) + 1));
    };
    // The first value is the bus load at full scale, so 65535 becomes 1.0. The other seventeen
    // equal their own position, which lets the counts below be traced back to their registers.
    const uint16_t values[18] = {65535, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    board::canfd_module_publish_stats(mod, 1, values);
    ZkSCanBusStatData seen{};
    ZkBusSignal_connect(&core->pCbBusStat, &seen, [](void *u, void *a) {
        *static_cast<ZkSCanBusStatData *>(u) = *static_cast<ZkSCanBusStatData *>(a);
        return 0;
    });
    ZkCanCore2_signalBusStatEvent(core);
    EXPECT_EQ(events, 1);
    // The first two stamp reads disagree and the set is thrown away; the next two agree, which
    // makes four reads and one event.
    EXPECT_EQ(stamp_reads, 4);
    EXPECT_DOUBLE_EQ(seen.busLoad, 1.0);
    EXPECT_DOUBLE_EQ(seen.updatePeriod, 1.0);
    // count k from the register table: count 0 is 0x40A (value 1), count 3 is 0x418 (value 8)
    EXPECT_EQ(seen.counts[0], 1u);
    // Counts do not follow the register order. The registers lie two bytes apart, so 0x418 is
    // seven places after 0x40A and holds value 8 for count 3, while count 9 takes value 2.
    EXPECT_EQ(seen.counts[3], 8u);
    EXPECT_EQ(seen.counts[9], 2u);
    EXPECT_EQ(seen.counts[16], 17u);
    mod->on_read = nullptr;
    cfg.enable = 0;
    ZkCanCore2_applyBusStat(ch, &cfg);
    EXPECT_EQ(core->busStatActive, 0);
}

TEST_F(Core2Test, StatisticsPeriodSaturatesAndAZeroClockIsRefused)
{
    open();
    core->clock = 160000000;
    // 30 s at 160 MHz would be 4800000000 ticks, more than 32 bits hold, so the period stops at
    // 4294967295 instead of wrapping to a short one.
    ZkSCanBusStatConfig cfg{30.0, 1};
    EXPECT_EQ(ZkCanCore2_applyBusStat(ch, &cfg), 0);
    EXPECT_EQ(core->ch.statPeriod, 0xFFFFFFFFu);
    core->clock = 0;
    clear_msgs_local();
    EXPECT_EQ(ZkCanCore2_applyBusStat(ch, &cfg), 96);
    EXPECT_EQ(core->ch.statPeriod, 0xFFFFFFFFu) << "nothing programmed";
    ASSERT_FALSE(captured_msgs().empty());
    EXPECT_EQ(captured_msgs()[0].number, 96);
    // Set by hand, so that inactive statistics cannot be the reason why no event comes and the
    // zero clock is really reached.
    core->busStatActive = 1;
    const uint16_t values[18] = {1};
    board::canfd_module_publish_stats(mod, 1, values);
    int events = 0;
    ZkBusSignal_connect(&core->pCbBusStat, &events, count_slot);
    ZkCanCore2_signalBusStatEvent(core);  // no division by a zero clock
    EXPECT_EQ(events, 0);
}

TEST_F(Core2Test, GeneratorEventsAndTrigger)
{
    open();
    std::vector<int> seen;
    ZkBusSignal_connect(&core->SigEfgEvent, &seen, [](void *u, void *a) {
        static_cast<std::vector<int> *>(u)->push_back(static_cast<ZkSCanEfgEvent *>(a)->index);
        return 0;
    });
    mod->on_write = note_write;
    EXPECT_EQ(ZkCanCore2_triggerEf(ch, nullptr), 0);
    EXPECT_EQ(core->efgActive, 0) << "a trigger configures nothing";
    ZkSCanEfgConfig cfg{};
    cfg.index = 1;
    EXPECT_EQ(ZkCanCore2_applyEfg(ch, &cfg), 0);
    EXPECT_EQ(core->efgActive, 1) << "also for an inactive generator";
    // Only odd bits signal an event, bit 2k+1 for index k. 0xA has bits 1 and 3 set and gives
    // indices 0 and 1; 0x5 has bits 0 and 2 and gives none.
    const struct {
        uint16_t events;
        std::vector<int> signalled;
    } cases[] = {{0xA, {0, 1}}, {0x5, {}}};
    for (const auto &c : cases) {
        seen.clear();
        g_writes.clear();
        board::canfd_module_poke(mod, 0x810, c.events);
        ZkCanCore2_signalEfgEvent(core);
        EXPECT_EQ(seen, c.signalled) << c.events;
        // The event bits are written back in the last write but one, even when nothing was
        // signalled.
        ASSERT_FALSE(g_writes.empty());
        EXPECT_EQ(g_writes[g_writes.size() - 2], (std::pair<uint32_t, uint16_t>{0x810, c.events})) << "written back";
    }
}

TEST_F(Core2Test, ReceivedFramesReachTheDispatch)
{
    open();
    ZkCanCh_start(ch);
    std::vector<ZkSCanMsgItem> items;
    hand_up_to(&items);
    board::canfd_frame f;
    f.id = 0x123;
    f.ext = true;
    f.rtr = true;
    f.len = 0;
    // A stamp counts ticks of 100 ns in its low word, and each step of the high word adds
    // 429.4967295 s. The low word here is 16 below 2^32, so the next frame's 16 must be seen as a
    // wrap that takes the high word from 7 to 8.
    ASSERT_TRUE(board::canfd_module_inject(mod, 1, f, (uint64_t(7) << 32) | 4294967280u));
    board::canfd_frame g;
    g.id = 0x91;
    g.fdf = true;
    g.brs = true;
    g.len = 12;
    for (int k = 0; k < 12; ++k)
        g.data[k] = uint8_t(k + 1);
    ASSERT_TRUE(board::canfd_module_inject(mod, 1, g, (uint64_t(8) << 32) | 16u));
    ASSERT_TRUE(board::canfd_module_inject(mod, 1, g, (uint64_t(8) << 32) | 20u));
    // Two more arrive while the update runs: they wait for the next one.
    static board::canfd_frame late;
    late = g;
    static int level_reads;
    level_reads = 0;
    mod->on_read = [](board::canfd_module_state *m, uint32_t offset) {
        // The first read of the level at 0x1806 fixes how many frames this update takes, here
        // three. Frames that arrive from the second read on stay in the FIFO, so a busy bus cannot
        // stretch the update.
        if (offset == 0x1806 && ++level_reads == 2) {
            board::canfd_module_inject(m, 1, late, 1);
            board::canfd_module_inject(m, 1, late, 2);
        }
    };
    EXPECT_EQ(ZkCanCore2_updateCh(ch, nullptr), 0);
    mod->on_read = nullptr;
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(mod->ch[0].rx.size(), 2u);
    const ZkSCanMsgItem &a = items[0], &b = items[1];
    // The extended and RTR marks are carried twice, as flags in the identifier and in the separate
    // format and rtr fields below.
    EXPECT_EQ(a.id, 0x123u | ZKCAN_ID_EXT_FLAG | ZKCAN_ID_RTR_FLAG);
    EXPECT_EQ(a.format, ZKCAN_MSG_FORMAT_EXT);
    EXPECT_EQ(a.rtr, ZKCAN_MSG_RTR_ENABLED);
    EXPECT_EQ(a.direction, ZKCAN_MSG_DIR_RX);
    EXPECT_EQ(a.status, ZKCAN_MSG_STATUS_NEW_DATA);
    EXPECT_DOUBLE_EQ(a.time, 4294967280.0 / 1e7 + 7 * 429.4967295);
    EXPECT_EQ(b.format, ZKCAN_MSG_FORMAT_FD_STD);
    EXPECT_EQ(b.brs, ZKCAN_MSG_BRS_ENABLED);
    EXPECT_EQ(b.rtr, ZKCAN_MSG_RTR_DISABLED);
    EXPECT_EQ(b.length, 12u);
    EXPECT_EQ(b.data[11], 12);
    EXPECT_DOUBLE_EQ(b.time, 16 / 1e7 + 8 * 429.4967295) << "the low word wrapped: high + 1";
    EXPECT_EQ(core->rxStampHigh, 8u);

    // The level reads 0 after two of three: the update stops after two.
    items.clear();
    mod->ch[0].rx.clear();
    for (int k = 0; k < 3; ++k)
        board::canfd_module_inject(mod, 1, g);
    // The first read promises three frames, and the third, which falls after the second frame,
    // says the FIFO is empty. The update must believe the later level, or it would read a frame
    // that is not there.
    level_reads = 0;
    mod->on_read = [](board::canfd_module_state *m, uint32_t offset) {
        if (offset == 0x1806 && ++level_reads == 3)
            m->ch[0].rx_level_override = 0;
    };
    ZkCanCore2_updateCh(ch, nullptr);
    mod->on_read = nullptr;
    // -1 ends the override, so the model reports its real level again.
    mod->ch[0].rx_level_override = -1;
    EXPECT_EQ(items.size(), 2u);
}

TEST_F(Core2Test, OwnFramesComeBackFlaggedBySource15)
{
    open();
    ZkCanCh_start(ch);
    std::vector<ZkSCanMsgItem> items;
    hand_up_to(&items);
    ZkSCanMsgItem it{};
    it.id = 0x55;
    it.length = 2;
    it.format = ZKCAN_MSG_FORMAT_STD;
    it.rtr = ZKCAN_MSG_RTR_DISABLED;
    it.brs = ZKCAN_MSG_BRS_DISABLED;
    // A sent frame comes back with direction TX for either source. Source 15 sets the status to
    // FLAGGED, while source 3 gives NEW_DATA like a received frame.
    for (uint8_t source : {15, 3}) {
        mod->ch[0].own_source = source;
        items.clear();
        EXPECT_EQ(ZkCanCore2_transmitMsg(ch, &it), 0);
        // Lets the module send the frame and queue its echo before the update looks for it.
        board::canfd_module_sync(mod);
        ZkCanCore2_updateCh(ch, nullptr);
        ASSERT_EQ(items.size(), 1u) << int(source);
        EXPECT_EQ(items[0].direction, ZKCAN_MSG_DIR_TX);
        EXPECT_EQ(items[0].status, source == 15 ? ZKCAN_MSG_STATUS_FLAGGED : ZKCAN_MSG_STATUS_NEW_DATA);
    }
}

TEST_F(Core2Test, AFloodingModuleCannotHoldTheUpdate)
{
    open();
    ZkCanCh_start(ch);
    int frames = 0;
    ZkBusSignal_connect(&core->SigUpdateRxMsg, &frames, count_slot);
    // The level claims 60000 waiting frames and never falls, so ZKCORE2_RX_PER_UPDATE is the only
    // thing that ends the loop.
    mod->ch[0].rx_level_override = 60000;
    EXPECT_EQ(ZkCanCore2_updateCh(ch, nullptr), 0);
    mod->ch[0].rx_level_override = -1;
    EXPECT_EQ(frames, int(ZKCORE2_RX_PER_UPDATE));
}

TEST_F(Core2Test, TransmitLevelBusStateAndBusError)
{
    open();
    // A FIFO of 32 entries cannot hold 40 frames, so such a level is reported as 0, whereas 5 is
    // passed on as read.
    mod->ch[0].tx_level_override = 40;
    ZkCanCore2_updateCh(ch, nullptr);
    EXPECT_EQ(ch->hwTxFifoLevel, 0u) << "above TX_FIFO";
    mod->ch[0].tx_level_override = 5;
    ZkCanCore2_updateCh(ch, nullptr);
    EXPECT_EQ(ch->hwTxFifoLevel, 5u);
    mod->ch[0].tx_level_override = -1;

    std::vector<int> states, events;
    ZkBusSignal_connect(&core->pCbBusState, &states, [](void *u, void *a) {
        static_cast<std::vector<int> *>(u)->push_back(*static_cast<int32_t *>(a));
        return 0;
    });
    ZkBusSignal_connect(&core->pCbChannelEvent, &events, [](void *u, void *a) {
        static_cast<std::vector<int> *>(u)->push_back(*static_cast<uint8_t *>(a));
        return 0;
    });
    // The channel starts with lastBusState 1 and code 0 stands for that same state, so the update
    // has nothing to signal.
    board::canfd_module_poke(mod, 0x104, 0);
    board::canfd_module_poke(mod, 0x134, 0);
    ZkCanCore2_updateCh(ch, nullptr);
    EXPECT_TRUE(states.empty());
    EXPECT_TRUE(events.empty());
    board::canfd_module_poke(mod, 0x104, 3);
    // The bus error code sits from bit 4 upwards in register 0x134.
    board::canfd_module_poke(mod, 0x134, 3 << 4);
    ZkCanCore2_updateCh(ch, nullptr);
    ZkCanCore2_updateCh(ch, nullptr);
    // Two updates see the same code 3, but a state is signalled only when it changes, hence a
    // single 4. The error event has no such memory and comes twice.
    EXPECT_EQ(states, (std::vector<int>{4}));
    EXPECT_EQ(events, (std::vector<int>{4, 4})) << "at every update while the code stands";
    EXPECT_EQ(ch->busState, 4);
}

TEST_F(Core2Test, TimedSendAddsTheTimeOffset)
{
    open();
    core->timeOffset = 100.25;
    ZkSCanMsgItem it{};
    it.id = 0x7FF;
    it.length = 8;
    it.format = ZKCAN_MSG_FORMAT_FD_EXT;
    it.brs = ZKCAN_MSG_BRS_ENABLED;
    it.rtr = ZKCAN_MSG_RTR_DISABLED;
    it.time = 1.5;
    EXPECT_EQ(ZkCanCore2_transmitMsg(ch, &it), 0);
    ASSERT_EQ(mod->ch[0].tx.size(), 1u);
    uint32_t w[2];
    // The send time is the item's time plus the offset to the module's clock: 1.5 + 100.25 =
    // 101.75 s.
    ZkCanCore2_encodeToUInt64(w, 101.75);
    const board::canfd_module_frame &f = mod->ch[0].tx.front();
    EXPECT_EQ(f.stamp, uint64_t(w[1]) << 32 | w[0]);
    EXPECT_TRUE(f.ctl & 0x80) << "timed";
    // Bit 29 of the identifier word marks the extended format, just above the 29 bits of the
    // identifier itself.
    EXPECT_EQ(f.idword, 0x7FFu | 1u << 29);
    it.time = 0.0;
    // The timed frame would still be waiting in the queue and spoil the check that the untimed one
    // has left.
    mod->ch[0].tx.clear();
    EXPECT_EQ(ZkCanCore2_transmitMsg(ch, &it), 0);
    board::canfd_module_sync(mod);
    EXPECT_TRUE(mod->ch[0].tx.empty()) << "an untimed frame goes at once";
}

TEST_F(Core2Test, TransmitWakesASleepingTransceiver)
{
    open();
    for (uint16_t wup : {1, 0}) {
        ASSERT_EQ(zktja1145_setAutoWupMode(core->trcv, wup), 0);
        // This goes to the transceiver driver directly, so only the chip falls asleep and the
        // controller is not moved.
        ASSERT_EQ(zktja1145_setMode(core->trcv, 3), 0);
        ZkSCanMsgItem it{};
        it.format = ZKCAN_MSG_FORMAT_STD;
        // The answer is 0 whether or not the transceiver was woken, so it does not tell the caller
        // that the chip is awake.
        EXPECT_EQ(ZkCanCore2_transmitMsg(ch, &it), 0);
        EXPECT_EQ(zktja1145_getMode(core->trcv), wup ? 1u : 3u) << wup;
    }
}

TEST_F(Core2Test, TimeConversions)
{
    const struct {
        uint32_t low, high;
        double seconds;
    } cases[] = {{10000000, 0, 1.0}, {0, 1, 429.4967295}, {1, 1, 429.4967296}, {0, 0, 0.0}};
    // A step of the high word is worth 4294967295 ticks, not 4294967296. So 429.4967295 s is low
    // 0, high 1, and one tick more gives low 1, high 1. Both directions must keep to this, or a
    // time would not survive the round trip.
    for (const auto &c : cases) {
        const uint32_t w[2] = {c.low, c.high};
        EXPECT_DOUBLE_EQ(ZkCanCore2_decodeToFloat64(w), c.seconds);
        uint32_t e[2];
        ZkCanCore2_encodeToUInt64(e, c.seconds);
        EXPECT_EQ(e[0], c.low) << c.seconds;
        EXPECT_EQ(e[1], c.high) << c.seconds;
    }
    uint32_t e[2];
    ZkCanCore2_encodeToUInt64(e, 1e300);
    EXPECT_EQ(e[1], 0xFFFFFFFFu) << "saturated";
    // A time before zero has no stamp and becomes 0. The two words are joined with OR, so the
    // result is 0 only if both are.
    ZkCanCore2_encodeToUInt64(e, -1.0);
    EXPECT_EQ(e[0] | e[1], 0u);
}

TEST_F(Core2Test, TimeSynchronisationGivesBothChannelsOneOffset)
{
    open(1);
    ZkSCanCore2 *a = core;
    open(2);
    advance(2.0);
    mod->ts_offset = 12345678;  // the module's counter runs 1.2345678 s ahead
    ZkCanCore2_synchTime(board->slot);
    // A tolerance is needed because the clock may move on while the two counters are read.
    EXPECT_NEAR(a->timeOffset, 1.2345678, 1e-6);
    // Compared exactly: both channels must get one and the same computed value, not two
    // measurements.
    EXPECT_EQ(a->timeOffset, core->timeOffset);
}

// ---- transceiver and partial networking ----

// TJA1145 register writes through the SPI master (address, value), in order.
std::vector<std::pair<int, int>> g_tja_writes;
// Records a transfer when bit 0 of 0xAA starts it; the word to send is already in 0xAC. Bit 0 of
// that word marks a read, bits 1 to 7 are the address and the high byte is the value, so 0x0702
// writes 7 to register 0x01. Both channels end up in the same list.
void note_tja(board::canfd_module_state *m, uint32_t offset, uint16_t value)
{
    if ((offset & 0x1FFF) == 0xAA && (value & 1)) {
        const uint16_t w = board::canfd_module_peek(m, (offset & 0x2000) | 0xAC);
        if (!(w & 1))
            g_tja_writes.push_back({(w & 0xFF) >> 1, w >> 8});
    }
}

TEST_F(Core2Test, StatusAndWakeUpReadsAreCachedFor10ms)
{
    open();
    const board::tja1145_model &tja = mod->ch[0].tja;
    int32_t s1 = -1, s2 = -2;
    // Moves past the 10 ms window that reads during the set-up may have opened.
    advance(0.05);
    EXPECT_EQ(ZkCanCore2_getTrcvState(ch, &s1), 0);
    const uint64_t transfers = tja.transfers;
    advance(0.005);
    // Only 5 ms have passed: the answer is 122 with the old value and no transfer. s1 and s2 start
    // out different, so their equality shows that the value was really filled in.
    EXPECT_EQ(ZkCanCore2_getTrcvState(ch, &s2), 122);
    EXPECT_EQ(s2, s1);
    EXPECT_EQ(tja.transfers, transfers);
    advance(0.015);
    EXPECT_EQ(ZkCanCore2_getTrcvState(ch, &s2), 0);
    EXPECT_GT(tja.transfers, transfers);
    // Through the channel API as well.
    int32_t w = -1;
    // The wake-up query has its own window. The status was read a moment ago, yet this first query
    // still answers 0.
    EXPECT_EQ(ZkCanCh_getTransceiverWakeupState(ch, &w), 0);
    EXPECT_EQ(ZkCanCh_getTransceiverWakeupState(ch, &w), 122);
}

TEST_F(Core2Test, AFailedReadIsTriedAgain)
{
    open();
    advance(0.05);
    int32_t s = -1;
    mod->ch[0].spi_busy_reads = -1;  // the SPI master never finishes
    EXPECT_EQ(ZkCanCore2_getTrcvState(ch, &s), 96);
    EXPECT_EQ(ZkCanCore2_getTrcvWakeupState(ch, &s), 96);
    // The two reads treat a failure differently. A failed status read opens no window, so the next
    // call goes to the chip at once; a failed wake-up read does, so 1 ms later it answers 122 and
    // reads again only when the window is over.
    mod->ch[0].spi_busy_reads = 1;
    advance(0.001);
    EXPECT_EQ(ZkCanCore2_getTrcvState(ch, &s), 0) << "the status is read again at once";
    EXPECT_EQ(ZkCanCore2_getTrcvWakeupState(ch, &s), 122) << "inside the window";
    advance(0.015);
    mod->ch[0].tja.reg[0x63] = 1;  // a CAN wake-up
    EXPECT_EQ(ZkCanCore2_getTrcvWakeupState(ch, &s), 0) << "not frozen by one failure";
    EXPECT_EQ(s & 2, 2);
}

TEST_F(Core2Test, TransceiverModeTable)
{
    open();
    EXPECT_EQ(ZkCanCore2_setTrcvMode(ch, 6), 117);
    mod->on_write = note_write;
    EXPECT_EQ(ZkCanCore2_setTrcvMode(ch, 4), 0);
    for (auto &w : g_writes)
        EXPECT_NE(w.first & 0x1FFF, 0x100u) << "mode 4 leaves the controller alone";
    EXPECT_EQ(ZkCanCore2_setTrcvMode(ch, 2), 0);
    EXPECT_EQ(zktja1145_getMode(core->trcv), 2u);
    EXPECT_EQ(ZkCanCore2_setTrcvMode(ch, 1), 0);
    EXPECT_EQ(mod->ch[0].tja.reg[0x01], 7);
    // Only 0 and 1 are valid here; 2 is refused with 121, as it is for the wake-up switch below.
    EXPECT_EQ(ZkCanCore2_setTrcvAutoWupMode(ch, 2), 121);
    EXPECT_EQ(ZkCanCore2_setTrcvAutoWupMode(ch, 1), 0);
    EXPECT_EQ(core->ch.trcvWakeupMode, 1);
    EXPECT_EQ(ZkCanCore2_WupSwitchSet(ch, 2), 121);
    EXPECT_EQ(ZkCanCore2_WupSwitchSet(nullptr, 1), 1);
}

ZkSCanPnConfig pn_all()
{
    ZkSCanPnConfig c{};
    c.baudRate = 500000;
    // Larger than 11 bits, so it is valid only together with the extended format.
    c.id = 0x1ABCDEF;
    c.format = ZKCAN_MSG_FORMAT_EXT;
    c.idMask = 0xFF;
    c.dataLen = 4;
    c.dataIgnore = 0;
    for (uint32_t k = 0; k < 8; ++k)
        c.dataMask[k] = 0x100 | k;  // only the low byte goes to the transceiver
    // Six bits for the six settings above. The tests below show 0x1 for the baud rate, 0x2 for the
    // identifier and 0x8 for the data length.
    c.changeMask = 0x3F;
    return c;
}

TEST_F(Core2Test, PartialNetworkingApplyOrder)
{
    open();
    // The configuration starts out valid, so the first write to 0x20 is the step that takes the
    // mark away.
    ASSERT_EQ(zktja1145_setValidPNCfg(core->trcv), 0);
    g_tja_writes.clear();
    mod->on_write = note_tja;
    ZkSCanPnConfig c = pn_all();
    EXPECT_EQ(ZkCanCore2_applyPn(ch, &c), 0);
    // A written setting loses its bit, so a second apply of this record would have nothing left to
    // write.
    EXPECT_EQ(c.changeMask, 0u);
    std::vector<int> regs;
    // Runs of writes to one register shrink to a single entry, because only the order matters
    // here.
    for (auto &w : g_tja_writes)
        if (regs.empty() || regs.back() != w.first)
            regs.push_back(w.first);
    ASSERT_GE(regs.size(), 4u);
    EXPECT_EQ(regs.front(), 0x20) << "marked invalid first";
    EXPECT_EQ(regs.back(), 0x20) << "valid again last";
    // baud rate, identifier, mask, frame control (length, ignore), data mask
    std::vector<int> groups;
    // Registers outside the five groups, such as the valid mark in 0x20, get -1 and are skipped.
    // Neighbouring writes to one group count once, which leaves just the order of the settings.
    for (int r : regs) {
        const int g = r == 0x26 ? 0 : (r >= 0x27 && r <= 0x2A) ? 1 : (r >= 0x2B && r <= 0x2E) ? 2
                      : r == 0x2F ? 3 : (r >= 0x68 && r <= 0x6F) ? 4 : -1;
        if (g >= 0 && (groups.empty() || groups.back() != g))
            groups.push_back(g);
    }
    // (an extended identifier also sets its format bit in frame control)
    EXPECT_EQ(groups, (std::vector<int>{0, 1, 3, 2, 3, 4}));
    for (auto &w : g_tja_writes)
        if (w.first >= 0x68 && w.first <= 0x6F) {
            EXPECT_LT(w.second, 8) << "the low byte of each mask word";
        }
    EXPECT_EQ(zktja1145_getPNCfg(core->trcv), 1);
}

TEST_F(Core2Test, PartialNetworkingRefusalsAndFailures)
{
    open();
    // 0x800 is the first value above 11 bits. For the extended format the edge is tested on both
    // sides, with 2^29 - 1 accepted and 2^29 refused.
    EXPECT_EQ(ZkCanCore2_setPnId(ch, 0x800, ZKCAN_MSG_FORMAT_STD), 259);
    EXPECT_EQ(ZkCanCore2_setPnId(ch, 536870911, ZKCAN_MSG_FORMAT_EXT), 0);
    EXPECT_EQ(ZkCanCore2_setPnId(ch, 536870912, ZKCAN_MSG_FORMAT_EXT), 259);
    EXPECT_EQ(ZkCanCore2_setPnDataIgnore(ch, 2), 259);
    // A refused baud rate ends the apply before the length, mask kept.
    ZkSCanPnConfig c{};
    c.baudRate = 83333;
    c.dataLen = 4;
    c.changeMask = 0x1 | 0x8;
    // The low four bits of 0x2F take the data length. They start at 0, so a 4 found there would
    // show that the apply went on after the refused baud rate.
    mod->ch[0].tja.reg[0x2F] = 0;
    EXPECT_EQ(ZkCanCore2_applyPn(ch, &c), 256);
    EXPECT_EQ(c.changeMask, 0x9u);
    EXPECT_EQ(mod->ch[0].tja.reg[0x2F] & 0xF, 0);
    // A baud rate write that fails keeps its bit; the identifier that got
    // through leaves the mask, and the configuration is not marked valid.
    ASSERT_EQ(zktja1145_setValidPNCfg(core->trcv), 0);
    // The SPI master stays busy after the invalid mark for both attempts of
    // the next transfer (the baud rate), then is idle again.
    static int busy_left;
    // -1 means the hook is idle. The variable is static because the hooks have no captures.
    busy_left = -1;
    mod->on_write = [](board::canfd_module_state *m, uint32_t offset, uint16_t value) {
        // The invalid mark is a write to transceiver register 0x20 with bit 5 of the value clear.
        // The address sits one bit up in the word, hence 0x20 << 1.
        const bool invalid_mark = (value & 0xFF) == (0x20 << 1) && !(value >> 8 & 0x20);
        if ((offset & 0x1FFF) == 0xAC && invalid_mark) {
            m->ch[0].spi_busy_reads = -1;
            // The reads of 0xAA count this down to 0, so the 203rd read frees the master and
            // leaves the counter at -1, idle again.
            busy_left = 202;
        }
    };
    mod->on_read = [](board::canfd_module_state *m, uint32_t offset) {
        if ((offset & 0x1FFF) == 0xAA && busy_left >= 0 && busy_left-- == 0)
            m->ch[0].spi_busy_reads = 1;
    };
    c = pn_all();
    c.changeMask = 0x1 | 0x2;
    // A failed transfer does not end the apply as a refused value does: the identifier is still
    // written, and 96 is answered at the end. Only the baud rate stays in the mask for another
    // try.
    EXPECT_EQ(ZkCanCore2_applyPn(ch, &c), 96);
    mod->on_write = nullptr;
    mod->on_read = nullptr;
    mod->ch[0].spi_busy_reads = 1;
    EXPECT_EQ(c.changeMask, 0x1u);
    EXPECT_EQ(zktja1145_getPNCfg(core->trcv), 0) << "left invalid";
}

TEST_F(Core2Test, PartialNetworkingStartAndStop)
{
    open();
    ZkSCanPn *pn = nullptr;
    ASSERT_EQ(ZkCanPn_create(&pn, ch), 0);
    ASSERT_EQ(ch->pn, pn);
    // Stopping before a start has been made is accepted and answers 0.
    EXPECT_EQ(ZkCanCore2_stopPn(ch, nullptr), 0);
    g_tja_writes.clear();
    mod->on_write = note_tja;
    EXPECT_EQ(ZkCanCore2_startPn(ch, nullptr), 0);
    EXPECT_EQ(pn->config.active, 1);
    const size_t writes = g_tja_writes.size();
    EXPECT_GT(writes, 0u);
    EXPECT_EQ(ZkCanCore2_startPn(ch, nullptr), 0);
    EXPECT_EQ(g_tja_writes.size(), writes) << "the second start does not touch the transceiver";
    EXPECT_EQ(ZkCanCore2_stopPn(ch, nullptr), 0);
    EXPECT_EQ(pn->config.active, 0);
}

TEST_F(Core2Test, AModuleThatIsNotOursGivesNoChannel)
{
    // What the driver already holds about the module must go first, so that the create meets the
    // new identity.
    zk8615_forget();
    board::canfd_module_set_idprom(mod, 8613, 1, 0, 0);
    EXPECT_EQ(ZkCanCh_create(&ch, board, 1), 5);
    EXPECT_EQ(ch, nullptr);
    // Neither the global table nor the board may keep the channel that could not be set up.
    EXPECT_EQ(g_ZkCanBoards[board->slot].channel[0], nullptr);
    EXPECT_EQ(board->channel[0], nullptr);
}

// The controller's writes around a transceiver mode change, in their order
// with the transceiver's mode register (0x01): listen-only sets the
// controller's receive-only mode first; standby and sleep leave normal
// reception and take the controller off the bus first; normal mode after any
// of those puts the controller back afterwards.
std::vector<std::string> g_mode_steps;
void note_mode_steps(board::canfd_module_state *m, uint32_t offset, uint16_t value)
{
    char text[32];
    // The mask 0x3FFF keeps the channel bit, so only channel 1 is followed. Of the control value
    // only bits 0 to 2 and 5 are noted, which keeps unrelated bits out of the comparison.
    if ((offset & 0x3FFF) == 0x100) {
        std::snprintf(text, sizeof text, "ctrl %03X", value & 0x27);
        g_mode_steps.push_back(text);
    }
    if ((offset & 0x3FFF) == 0xAA && (value & 1)) {
        const uint16_t w = board::canfd_module_peek(m, 0xAC);
        // Reads and writes to other registers are skipped; the high byte of the word is the mode
        // value.
        if (!(w & 1) && (w & 0xFF) >> 1 == 0x01) {
            std::snprintf(text, sizeof text, "trcv %d", w >> 8);
            g_mode_steps.push_back(text);
        }
    }
}

TEST_F(Core2Test, TransceiverModeChangesMoveTheControllerInOrder)
{
    open();
    const struct {
        uint32_t mode;
        std::vector<std::string> steps;
    } cases[] = {
        {5, {"ctrl 021", "trcv 7"}},  // the chip listens in normal mode, its CAN part listen-only
        {1, {"trcv 7", "ctrl 000", "ctrl 001"}},
        {1, {"trcv 7"}},  // from normal mode: the controller is left alone
        {2, {"ctrl 000", "ctrl 002", "trcv 4"}},
        {1, {"trcv 7", "ctrl 000", "ctrl 001"}},
        {3, {"ctrl 000", "ctrl 002", "trcv 1"}},
    };
    mod->on_write = note_mode_steps;
    // The rows build on one another. The first 1 follows mode 5 and has to put the controller
    // back; the second finds normal mode and moves only the transceiver, so the rows cannot be
    // reordered.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        g_mode_steps.clear();
        EXPECT_EQ(ZkCanCore2_setTrcvMode(ch, c.mode), 0);
        EXPECT_EQ(g_mode_steps, c.steps);
    }
}

// With auto wake-up mode 1, a CAN wake-up seen by the wake-up query puts the
// transceiver into normal mode and the controller on the bus; a listen-only
// transceiver or auto wake-up mode 0 stays as it is.
TEST_F(Core2Test, WakeUpQueryWakesTheChannelWithAutoWakeUp)
{
    open();
    board::tja1145_model &tja = mod->ch[0].tja;
    const struct {
        uint16_t auto_wup;
        uint32_t mode_before;
        bool woken;
    } cases[] = {{1, 2, true}, {0, 2, false}, {1, 5, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "auto " << c.auto_wup << " mode " << c.mode_before);
        ASSERT_EQ(zktja1145_setAutoWupMode(core->trcv, c.auto_wup), 0);
        ASSERT_EQ(ZkCanCore2_setTrcvMode(ch, c.mode_before), 0);
        // Kept to prove that the query leaves the controller alone in the two rows that must not
        // wake it.
        const uint16_t ctrl_before = core->ch.ctrlImage;
        // 20 ms takes the query out of the 10 ms window; inside it the answer would be 122 and the
        // new wake-up would not be seen.
        advance(0.02);
        tja.reg[0x63] = 1;  // a CAN wake-up
        int32_t bits = 0;
        ASSERT_EQ(ZkCanCore2_getTrcvWakeupState(ch, &bits), 0);
        EXPECT_EQ(bits & 2, 2);
        if (c.woken) {
            EXPECT_EQ(zktja1145_getMode(core->trcv), 1u);
            EXPECT_EQ(tja.reg[0x01], 7);
            EXPECT_EQ(core->ch.ctrlImage & 0x7, 1) << "controller back on the bus";
        } else {
            EXPECT_EQ(zktja1145_getMode(core->trcv), c.mode_before);
            EXPECT_EQ(core->ch.ctrlImage, ctrl_before);
        }
    }
}

// The time synchronisation knows the module from the board's set-up on: its
// synchronisation sets one offset for both channels, its pause hook (the
// frame's PAUSE) keeps the channels' receive path served.
TEST_F(Core2Test, TheBoardRegistersItsTimeHooks)
{
    // Bits 21 to 24 of the board's address give its slot, which is the index into the table of
    // time hooks and the argument of the sync hook.
    const unsigned slot = (addr >> 21) & 0xF;
    const ZkSTimeSyncModule &m = g_ZkSTimeSyncModule[slot];
    ASSERT_EQ(m.used, 1);
    EXPECT_EQ(m.sync, ZkCanCore2_synchTime);
    EXPECT_EQ(m.softreset, ZkCanCore2_simstateStop);
    EXPECT_EQ(m.update, ZkCanCore2_simstatePause);
    EXPECT_EQ(m.period, 1.0);
    open(1);
    ZkSCanCh *ch1 = ch;
    ZkSCanCore2 *core1 = core;
    open(2);
    advance(0.5);
    m.sync(int(slot));
    EXPECT_NE(core1->timeOffset, 0.0);
    EXPECT_EQ(core->timeOffset, core1->timeOffset);

    // The helpers work on the fixture's ch and core, which belong to channel 2 by now, while the
    // frame is injected on channel 1.
    ch = ch1;
    core = core1;
    ZkCanCh_start(ch);
    std::vector<ZkSCanMsgItem> items;
    hand_up_to(&items);
    board::canfd_frame f;
    f.id = 0x91;
    f.len = 1;
    ASSERT_TRUE(board::canfd_module_inject(mod, 1, f));
    board::canfd_module_sync(mod);
    // No update is called here, so the frame can reach items only through the registered pause
    // hook.
    ZkTimeSync_simstatePause();
    ASSERT_EQ(items.size(), 1u) << "the pause hook took the frame";
    EXPECT_EQ(items[0].id, 0x91u);
}

// The channel API's partial-networking calls reach the transceiver through
// the back end: apply writes the changed settings and clears the change mask,
// start and stop switch the transceiver's selective wake-up.
TEST_F(Core2Test, PartialNetworkingThroughTheChannelApi)
{
    open();
    ZkCanCh_setBaudRate(ch, 500000);
    ASSERT_EQ(ZkCanCh_apply(ch), 0);  // the back end's first report initialises the channel
    ZkSCanPn *pn = nullptr;
    ASSERT_EQ(ZkCanPn_create(&pn, ch), 0);
    ASSERT_EQ(ZkCanPn_setId(pn, 0x123, ZKCAN_MSG_FORMAT_STD), 0);
    ASSERT_EQ(ZkCanPn_setDataLen(pn, 2), 0);
    g_tja_writes.clear();
    mod->on_write = note_tja;
    EXPECT_EQ(ZkCanPn_apply(pn), 0);
    EXPECT_EQ(pn->config.changeMask, 0u);
    EXPECT_FALSE(g_tja_writes.empty());
    const board::tja1145_model &tja = mod->ch[0].tja;
    EXPECT_EQ(ZkCanPn_start(pn), 0);
    EXPECT_EQ(pn->config.active, 1);
    EXPECT_EQ(tja.reg[0x20] & 0x70, 0x70) << "selective wake-up on";
    EXPECT_EQ(ZkCanPn_stop(pn), 0);
    EXPECT_EQ(pn->config.active, 0);
    // Bits 4 and 5 must fall, where the start had set bits 4 to 6; bit 6 is not part of this
    // check.
    EXPECT_EQ(tja.reg[0x20] & 0x30, 0) << "selective wake-up off";
    mod->ch[0].spi_busy_reads = -1;  // the SPI master never finishes
    // The API answers 1 here and not the 96 that the back end gives for a busy SPI master. The
    // object must stay inactive, or a later start would take the transceiver as already switched.
    EXPECT_EQ(ZkCanPn_start(pn), 1) << "one slot answered non-zero";
    EXPECT_EQ(pn->config.active, 0);
    mod->ch[0].spi_busy_reads = 1;
}

// Create and destroy as a model restart does them: the back end's record
// with its transceiver and SPI handles and the channel's transmit object
// (but for its ring's table entry) go with the channel, the controller
// is put back into reset, and a new channel gets each statistics set once.
TEST_F(Core2Test, ChannelsComeAndGoWithoutLeavingAnything)
{
    open();
    ASSERT_NE(core->trcv, nullptr);
    mod->on_write = note_write;
    ASSERT_EQ(ZkCanCh_destroy(&ch), 0);
    bool reset = false;
    for (auto &w : channel_writes(1))
        reset |= w.first == 0x100 && (w.second & 0x8);
    EXPECT_TRUE(reset) << "the controller is reset at destroy";
    mod->on_write = nullptr;
    // The transmit object is not destroyed by hand; destroying the channel has to take it along.
    const auto one_round = [&] {
        ASSERT_EQ(ZkCanCh_create(&ch, board, 1), 0);
        ZkSCanMsg *tx = nullptr;
        ASSERT_EQ(ZkCanMsg_createTx(&tx, ch, 0x10, ZKCAN_MSG_FORMAT_STD), 0);
        ASSERT_EQ(ZkCanCh_destroy(&ch), 0);
    };
    ASSERT_NO_FATAL_FAILURE(one_round());  // the ring module's first ring makes its table, which stays
    const uint32_t used = dlmalloc_bytes_in_use();  // the first round made the channel list, which stays
    // The bound grows with the rounds: one table entry after the first, a thousand after the last.
    // Anything else that leaks, however small, adds up and breaks it.
    for (int round = 0; round < 1000; ++round) {
        ASSERT_NO_FATAL_FAILURE(one_round());
        // Of the transmit object only its ring's table entry stays, which the
        // ring module keeps for every ring ever made.
        ASSERT_LE(dlmalloc_bytes_in_use(), used + (round + 1) * ZKMCR_ENTRY_BYTES) << "round " << round;
    }
    open();
    ZkCanCh_setBaudRate(ch, 500000);
    ASSERT_EQ(ZkCanCh_apply(ch), 0);
    std::vector<int32_t> statuses;
    // A connection left over from one of the earlier channels would show up here as a second
    // status for the single published set.
    ASSERT_EQ(can_stat_record_statuses(ch->busStat, &statuses), 0);
    const uint16_t values[18] = {100, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    board::canfd_module_publish_stats(mod, 1, values);
    ZkCanCore2_signalBusStatEvent(core);
    EXPECT_EQ(statuses, (std::vector<int32_t>{ZKCAN_MSG_STATUS_NEW_DATA}));
}

// A transceiver whose handles cannot all be made: the channel is set up
// without one and holds nothing of the attempt.
TEST_F(Core2Test, FailedTransceiverSetUpHoldsNothing)
{
    open();
    // One create and destroy come first, so the tables that stay for good are already part of the
    // byte count taken next.
    ASSERT_EQ(ZkCanCh_destroy(&ch), 0);
    const uint32_t used = dlmalloc_bytes_in_use();
    // The allocations of a create: channel, user strings, lists, record, SPI
    // handle, its state and settings, transceiver, its two buffers, ...
    for (unsigned n = 1; n <= 16; ++n) {
        SCOPED_TRACE(n);
        heap_fail_nth_alloc(n);
        const int32_t r = ZkCanCh_create(&ch, board, 1);
        heap_fail_nth_alloc(0);
        // A create can succeed despite the failed allocation, because a channel can do without its
        // transceiver. It must then be destroyed before the bytes are compared; a failed create
        // has to have cleaned up by itself.
        if (r == 0) {
            ASSERT_EQ(ZkCanCh_destroy(&ch), 0);
        }
        EXPECT_EQ(dlmalloc_bytes_in_use(), used);
    }
}

// A user's callback raised from ZkCanCh_update destroys an object of the
// library (its own channel, messages or statistics, or the channel's other
// objects or its board): the update ends cleanly and writes into no block of
// the heap once freed (each freed block is taken over and filled at once).
TEST_F(Core2Test, ACallbackMayDestroyAnyObjectDuringTheUpdate)
{
    can_doom_each([&](can_raiser raiser, can_doomed doomed) {
        SCOPED_TRACE(std::string(can_raiser_name(raiser)) + " destroys " + can_doomed_name(doomed));
        // The combination before may have destroyed the board and left the pointer null. The
        // simulated module lives on, so a new board is made at the same address.
        if (!board) {
            ASSERT_EQ(ZkCanBoard_create(&board, addr), 0);
        }
        open();
        ASSERT_EQ(ZkCanCh_setBaudRate(ch, 500000), 0);
        ASSERT_EQ(ZkCanCh_apply(ch), 0);
        ASSERT_EQ(ZkCanCh_start(ch), 0);
        ZkSCanMsg *rx = nullptr;
        ASSERT_EQ(ZkCanMsg_createRx(&rx, ch, 0x91, ZKCAN_MSG_FORMAT_STD), 0);
        ASSERT_EQ(ZkCanMsg_start(rx), 0);
        ZkSCanEfg *efg = nullptr;
        ASSERT_EQ(ZkCanEfg_create(&efg, ch, 1), 0);
        ZkSCanPn *pn = nullptr;
        ZkCanPn_create(&pn, ch);
        ASSERT_NE(pn, nullptr);
        ZkSCanBusStat *stat = ch->busStat;
        // The channel may already have its statistics object, so one is created only when it is
        // absent.
        if (!stat) {
            ASSERT_EQ(ZkCanBusStat_create(&stat, ch), 0);
        }

        // Takes the addresses of the test's own handles, so that destroying the board or channel
        // from the callback also clears them here.
        can_doom doom(doomed, &board, &ch);
        switch (raiser) {
        case can_raiser::bus_off:
            ASSERT_EQ(ZkCanCh_connectEvent(ch, 9, can_doom::on_channel_event, &doom), 0);
            // Code 4 in the state register raises event 9, while the 3 from bit 4 of 0x134 in the
            // next case raises event 4.
            board::canfd_module_poke(mod, 0x104, 4);
            break;
        case can_raiser::channel_event:
            ASSERT_EQ(ZkCanCh_connectEvent(ch, 4, can_doom::on_channel_event, &doom), 0);
            board::canfd_module_poke(mod, 0x134, 3 << 4);
            break;
        case can_raiser::received_message: {
            ASSERT_EQ(ZkCanMsg_connectEvent(rx, can_doom::on_message, &doom), 0);
            board::canfd_frame f;
            f.id = 0x91;
            f.len = 2;
            ASSERT_TRUE(board::canfd_module_inject(mod, 1, f));
            // With a second frame waiting, the update still has work after the callback has
            // destroyed its objects and must notice that they are gone.
            ASSERT_TRUE(board::canfd_module_inject(mod, 1, f)) << "a second frame after the destroy";
            break;
        }
        case can_raiser::statistics: {
            ASSERT_EQ(ZkCanBusStat_connectEvent(stat, can_doom::on_statistics, &doom), 0);
            ASSERT_EQ(ZkCanBusStat_setUpdatePeriod(stat, 1.0), 0);
            ASSERT_EQ(ZkCanBusStat_start(stat), 0);
            ASSERT_EQ(ZkCanBusStat_apply(stat), 0);
            const uint16_t values[18] = {100, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
            board::canfd_module_publish_stats(mod, 1, values);
            break;
        }
        }
        // The callback may set ch to null, so the update and the checks after it use a copy. From
        // the destroy on, held is only an address to compare and must not be read through.
        ZkSCanCh *const held = ch;
        EXPECT_EQ(ZkCanCh_update(held), 0);
        doom.expect_clean(raiser, held);
        // The module outlives the channel. State, error code and frames left in it would raise
        // events in the next combination before its own trigger.
        board::canfd_module_poke(mod, 0x104, 0);
        board::canfd_module_poke(mod, 0x134, 0);
        mod->ch[0].rx.clear();
    });
}

// The same through the update of every board: the walk over the board list
// goes on past a board a user's callback destroyed (with its channel).
TEST_F(Core2Test, TheUpdateOfAllBoardsGoesOnPastADestroyedBoard)
{
    open();
    ASSERT_EQ(ZkCanCh_setBaudRate(ch, 500000), 0);
    ASSERT_EQ(ZkCanCh_apply(ch), 0);
    can_doom doom(can_doomed::board, &board, &ch);
    ASSERT_EQ(ZkCanCh_connectEvent(ch, 9, can_doom::on_channel_event, &doom), 0);
    board::canfd_module_poke(mod, 0x104, 4);
    // The callback destroys the channel along with its board and clears ch, so the address is kept
    // for the check afterwards.
    ZkSCanCh *const held = ch;
    EXPECT_EQ(ZkCanBoard_updateAll(), 0);
    EXPECT_EQ(board, nullptr);
    doom.expect_clean(can_raiser::bus_off, held);
    // The only board is gone, so the walk has to find its next step without reading the destroyed
    // entry, and the list must end up empty.
    EXPECT_TRUE(ZkLinkedList_isEmpty(&g_pZkCanBoardList));
}

}  // namespace
