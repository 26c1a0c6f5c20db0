/*
 * Runs the CAN FD driver against a simulated module and checks both the results it returns and the
 * register contents it leaves behind. The tests start from channel 1 as the fixture has
 * initialised it, and read the module through reg and reg32, past the driver. Faults are set in
 * the model: a busy count of -1 makes the driver's wait run out, a tick count keeps a device busy
 * for a time. Messages are looked up by the number 45 and a result code, so a test clears them
 * before it checks that one has not appeared.
 */
#include "can/zkcanprint.h"
#include "can/zkpll_ics307.h"
#include "kernel/ts.h"
#include "platform/cpu.h"
#include "support/device_wait_cases.h"
#include "zk8615_fixture.h"

namespace {

struct ident_case {
    const char *what;
    uint16_t model;
    unsigned major, minor, sub;
    bool ipa;
    uint16_t maker;
    int result;
    const char *text;  // warning (result 5) or info (result 0)
};

TEST_F(Zk8615Test, IdentificationFromTheIdProm)
{
    const ident_case cases[] = {
        {"VITA 1.0.0", 8615, 1, 0, 0, false, 1, 0, "ZK8615-1 (1.0.0) detected on IP module 1"},
        {"IPA 1.2.3", 8615, 1, 2, 3, true, 1, 0, "ZK8615-1 (1.2.3) detected on IP module 1"},
        {"FlexRay", 8613, 1, 0, 0, false, 1, 5, "Wrong module (FlexRay) detected on slot 1"},
        {"maker", 8615, 1, 0, 0, false, 2, 5, "Unknown module detected on slot 1"},
        {"model", 8600, 1, 0, 0, false, 1, 5, "Unknown module detected on slot 1"},
    };
    for (const ident_case &c : cases) {
        board::canfd_module_set_idprom(mod, c.model, c.major, c.minor, c.sub, 2, 2, c.ipa);
        mod->idprom[4] = c.maker;
        msgs_clear();
        EXPECT_EQ(ZK8615Module_readVersions(&ch), c.result) << c.what;
        ASSERT_FALSE(msgs_all().empty()) << c.what;
        EXPECT_EQ(msgs_all()[0].text, c.text) << c.what;
    }
    // 0.15.255 is high in its minor and sub numbers but still below 1.0.0, so the major number has
    // to decide first.
    board::canfd_module_set_idprom(mod, 8615, 0, 15, 255);
    msgs_clear();
    EXPECT_BOARD_EXIT(ZK8615Module_readVersions(&ch), 1);
    ASSERT_EQ(msgs_all().size(), 3u);
    EXPECT_EQ(msgs_all()[1].text, "FPGA code rev. 1.0.0 or higher required.");
    EXPECT_EQ(msgs_all()[2].text, "Please perform an update with the Zelkor Flashwright.");
}

TEST_F(Zk8615Test, AModuleThatIsNotOursIsLeftAlone)
{
    // SetUp has already identified this module. Without forgetting that, the next init would skip
    // the identification and not see the foreign model.
    zk8615_forget();
    board::canfd_module_set_idprom(mod, 8613, 1, 0, 0);
    const unsigned programs = mod->ch[1].pll_programs;
    // Channel 2 starts at 0x2000, so this is the upper half of its repeat register 0x12C, where
    // initialisation leaves 0x0002. The marker 0x5555 would not survive that write.
    board::canfd_module_poke(mod, 0x212E, 0x5555);
    EXPECT_EQ(Zk8615Ch_init(&ch2, addr, 2), 5);
    EXPECT_EQ(mod->ch[1].pll_programs, programs) << "no clock programming";
    EXPECT_EQ(reg(0x212E), 0x5555) << "no repeat register written";
    EXPECT_EQ(g_ZK8615_ModulInitFlag[0], 0);
}

TEST_F(Zk8615Test, ChannelInitialisation)
{
    EXPECT_EQ(ch.base, 0u);
    EXPECT_EQ(ch.clock, 160000000u);
    EXPECT_EQ(ch.trcvKind, 2);
    EXPECT_EQ(reg32(0x12C), 0x00020000u);
    EXPECT_EQ(ch.pll->currentFrequency, 160000000u);
    EXPECT_EQ(ch.inventory[ZK8615_INV_230], 80000u);
    msgs_clear();
    // The channel is taken from the low digit: 0x12 selects channel 2, whose registers start
    // 0x2000 above those of channel 1.
    EXPECT_EQ(Zk8615Ch_init(&ch2, addr, 0x12), 0);
    EXPECT_EQ(ch2.channel, 2);
    EXPECT_EQ(ch2.base, 0x2000u);
    EXPECT_EQ(msg_captured(45, 0), nullptr) << "the module is identified once";
    Zk8615Ch bad{};
    bad.base = 0x1234;
    EXPECT_EQ(Zk8615Ch_init(&bad, addr, 3), 20);
    EXPECT_EQ(bad.base, 0x1234u);
    ASSERT_NE(msg_captured(45, 20), nullptr);
    EXPECT_EQ(msg_captured(45, 20)->text, "Zk8615: The selected channel 3 is not supported.");
    // a limit above the synthesiser's maximum is cut
    board::canfd_module_poke(mod, 0x234, 200000 & 0xFFFF);
    // The limit is a 32-bit value in two 16-bit registers, low half first: 200000 is 0x30D40, so
    // 0x0D40 goes to 0x234 and 0x0003 here.
    board::canfd_module_poke(mod, 0x236, 200000 >> 16);
    Zk8615_readInventory(&ch);
    EXPECT_EQ(ch.inventory[ZK8615_INV_234], 161600u);
}

TEST_F(Zk8615Test, ResetAndFram)
{
    EXPECT_EQ(Zk8615_resetController(&ch), 0);
    mod->ch[0].reset_reads = -1;
    EXPECT_EQ(Zk8615_resetController(&ch), 7);
    ASSERT_NE(msg_captured(45, 7), nullptr);
    EXPECT_EQ(msg_captured(45, 7)->text, "Zk8615: A hardware timeout was detected.");
    EXPECT_TRUE(ch.ctrlImage & 0x8);
    EXPECT_EQ(Zk8615_resetController(nullptr), 1);
    EXPECT_NE(msg_captured(45, 1), nullptr);

    mod->fram[5] = 0xABCD;
    uint16_t v = 0;
    EXPECT_EQ(Zk8615_readFramSect(&ch, 5, &v), 0);
    EXPECT_EQ(v, 0xABCD);
    mod->fram_busy_reads = -1;
    EXPECT_EQ(Zk8615_readFramSect(&ch, 5, &v), -1);
}

// A FRAM read over the module's serial interface takes board time: the wait
// follows the clock, virtual or wall, never a count of status reads.
TEST_F(Zk8615Test, FramReadWaitsOnBoardTime)
{
    // The clock choice is global to the board model. The destructor puts virtual time back however
    // the test ends, so that later tests do not run on wall time.
    struct virtual_again {
        ~virtual_again() { board::time_set_wall_clock(false); }
    } again;
    mod->fram[7] = 0x1234;
    mod->fram_busy_reads = 0;
    for (const bool wall : {false, true}) {
        SCOPED_TRACE(wall ? "wall clock" : "virtual time");
        board::time_set_wall_clock(wall);
        mod->fram_busy_ticks = board::time_rate() / 2000;  // 500 us
        uint16_t v = 0;
        const uint64_t start = board::device_clock();
        EXPECT_EQ(Zk8615_readFramSect(&ch, 7, &v), 0);
        EXPECT_EQ(v, 0x1234);
        EXPECT_GE(board::device_clock() - start, mod->fram_busy_ticks);
    }
}

// One search: sp is the sample point in percent, first the prescaler to start from, and prescaler
// the one expected, with 0 for no timing found. The other fields are register codes. At 160 MHz,
// 500 kbit/s and prescaler 4 a bit has 80 quanta, 64 up to the sample point and 16 after it,
// stored as 62 and 14; brp is 4 - 2 = 2.
struct btr_case {
    uint32_t baud, sp;
    int32_t iso;
    uint32_t first;
    uint32_t prescaler;
    uint16_t pseg2, tseg1, brp, sjw;
};

TEST_F(Zk8615Test, BitTimingSearch)
{
    const btr_case cases[] = {
        {500000, 80, 4, 4, 4, 14, 62, 2, 14},
        {2000000, 80, 4, 4, 4, 2, 14, 2, 2},
        {500000, 80, 4, 2, 2, 30, 126, 0, 30},
        {500000, 80, 5, 2, 4, 14, 62, 2, 14},
        {1000000, 80, 0, 2, 2, 14, 62, 0, 14},
        {20000000, 80, 4, 2, 0, 0, 0, 0, 0},
        // the prescaler code is the prescaler - 2: the search cannot start lower
        {500000, 80, 4, 1, 2, 30, 126, 0, 30},
        {500000, 80, 5, 0, 4, 14, 62, 2, 14},
    };
    for (const btr_case &c : cases) {
        Zk8615Btr b{};
        EXPECT_EQ(Zk8615_calcBitTiming(160000000, c.baud, c.sp, &b, c.iso, c.first), c.prescaler) << c.baud;
        if (!c.prescaler)
            continue;
        EXPECT_EQ(b.Pseg2, c.pseg2) << c.baud << " iso " << c.iso;
        EXPECT_EQ(b.Tseg1, c.tseg1) << c.baud << " iso " << c.iso;
        EXPECT_EQ(b.Brp, c.brp) << c.baud;
        EXPECT_EQ(b.Sjw, c.sjw) << c.baud;
    }
    Zk8615Btr b{};
    EXPECT_EQ(Zk8615_calcBitTiming(160000000, 0, 80, &b, 4, 2), 0u) << "a rate of 0 is refused";
}

TEST_F(Zk8615Test, BusTimingsInBothLayouts)
{
    // at creation: ISO feature 0, 1 Mbit/s, 80 %: classic layout
    ASSERT_EQ(ZK8615_setBusTimings(&ch, 1000000, 1000000, 80, 80), 0);
    // At 1 Mbit/s and prescaler 2 a bit again has 80 quanta, hence 14 and 62, with prescaler code
    // 0. The classic layout puts the jump width at bit 28, the ISO layout further down at bit 25.
    EXPECT_EQ(reg32(0x114), 14u | 62u << 8 | 0u << 16 | 14u << 28);
    EXPECT_EQ(reg(0x11C), 0x017E);
    ZK8615_setCanFdFeature(&ch, 2);
    ZK8615_setCanFdFeature_ISO(&ch, 4);
    EXPECT_EQ(reg(0x100) & 0x1880, 0x1880);
    ASSERT_EQ(ZK8615_setBusTimings(&ch, 500000, 2000000, 80, 80), 0);
    EXPECT_EQ(reg32(0x114), 14u | 62u << 8 | 2u << 16 | 14u << 25);
    EXPECT_EQ(reg32(0x118), 2u | 14u << 8 | 2u << 16 | 2u << 25);
    // Bit 15 is the enable bit. The rest is the distance to the sample point in clocks, without
    // the first quantum: prescaler 4 times 15 quanta is 60, or 0x3C.
    EXPECT_EQ(reg(0x11C), 0x803C);
    uint32_t a = 0, d = 0;
    int32_t asp = 0, dsp = 0;
    ZK8615_getBusTimings(&ch, &a, &d, &asp, &dsp);
    EXPECT_EQ(a, 500000u);
    EXPECT_EQ(d, 2000000u);
    EXPECT_EQ(asp, 80);
    EXPECT_EQ(dsp, 80);
    uint16_t p2, t1, br, sj;
    ZK8615_getData_BTR(&ch, &p2, &t1, &br, &sj);
    EXPECT_EQ(t1, 14);
    // a rate no prescaler reaches keeps the previous timing and says so
    const uint32_t before = reg32(0x118);
    EXPECT_NE(ZK8615_setBusTimings(&ch, 500000, 20000000, 80, 80), 0);
    EXPECT_EQ(reg32(0x118), before);
    EXPECT_NE(msg_captured(45, 142), nullptr);
    // out-of-range sample points become 80
    ZK8615_setBusTimings(&ch, 500000, 2000000, 96, 49);
    EXPECT_EQ(ch.arbiSamplePoint, 80u);
    EXPECT_EQ(ch.dataSamplePoint, 80u);
    Zk8615_disableTransmitterDelay(&ch);
    EXPECT_EQ(reg(0x11C), 0x003E) << "first prescaler 2 here: 2 x 31, enable bit cleared";
    // codes too wide for the ISO fields are cut to them
    Zk8615Btr wide{0x1FF, 0x1FF, 0xFFF, 0xFF, 160000000};
    ZK8615_setArbi_BTR(&ch, wide);
    EXPECT_EQ(reg32(0x114), 0xFFu | 0xFFu << 8 | 0x1FFu << 16 | 0x7Fu << 25);
}

TEST_F(Zk8615Test, TransmitWindow)
{
    Zk8615TxMsg m{};
    m.id = 0x123;
    m.fdf = 1;
    m.brs = 1;
    // 10 is not a CAN FD length. The next one is 12 with code 9, so the driver fills two bytes
    // with 0xFF, and does so in the caller's message.
    m.length = 10;
    for (unsigned i = 0; i < 10; ++i)
        m.data[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(Zk8615_transmitMsg(&ch, &m), 0);
    EXPECT_EQ(m.data[10], 0xFF);
    EXPECT_EQ(m.data[11], 0xFF);
    EXPECT_EQ(reg(0x102A), 9 | 0x20 | 0x40);
    // Data starts at 0x1030 with the first byte lowest, so this word holds bytes 8 to 11: 0x09,
    // 0x0A and the two fill bytes.
    EXPECT_EQ(reg32(0x1038), 0xFFFF0A09u);
    EXPECT_EQ(mod->ch[0].tx_lost, 0u);
    Zk8615TxMsg big{};
    big.fdf = 1;
    big.length = 65;
    EXPECT_EQ(Zk8615_transmitMsg(&ch, &big), 68);
    EXPECT_EQ(msg_captured(45, 68)->text, "Zk8615: Wrong DLC=0x41 detected for board=0x00 channel=1.");
    Zk8615TxMsg classic{};
    classic.length = 16;
    // 16 bytes without fdf are refused, although lengthToDlc cuts 12 to 8 for a classic frame:
    // sending does not shorten the data.
    EXPECT_EQ(Zk8615_transmitMsg(&ch, &classic), 68);
    classic.length = 5;
    classic.data[4] = 0xAB;
    ASSERT_EQ(Zk8615_transmitMsg(&ch, &classic), 0);
    EXPECT_EQ(reg32(0x1034), 0xABu) << "a last group of one byte is zero above it";
}

TEST_F(Zk8615Test, DlcBothWays)
{
    const uint32_t lengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    for (uint32_t dlc = 0; dlc < 16; ++dlc) {
        EXPECT_EQ(Zk8615_dlcToLength(dlc, true), lengths[dlc]);
        EXPECT_EQ(Zk8615_dlcToLength(dlc, false), dlc > 8 ? 8u : dlc);
        uint32_t bytes = 0;
        EXPECT_EQ(Zk8615_lengthToDlc(lengths[dlc], true, &bytes), static_cast<int>(dlc));
    }
    uint32_t bytes = 0;
    EXPECT_EQ(Zk8615_lengthToDlc(10, true, &bytes), 9);
    EXPECT_EQ(bytes, 12u);
    EXPECT_EQ(Zk8615_lengthToDlc(12, false, &bytes), 8);
    EXPECT_EQ(bytes, 8u);
}

TEST_F(Zk8615Test, ReceiveWindowTimeOrderAndData)
{
    Zk8615_configureRx(&ch);
    Zk8615_enableMessageReception(&ch);
    board::canfd_frame f;
    f.id = 0x1ABCDE;
    f.ext = true;
    f.fdf = true;
    f.len = 64;
    f.data[63] = 0x77;
    board::canfd_module_inject(mod, 1, f, 0x0000000500001234ull);
    board::canfd_frame r;
    r.rtr = true;
    r.id = 0x55;
    board::canfd_module_inject(mod, 1, r, 0x0000000600000001ull);
    Zk8615RxMsg m{};
    // The last argument of receiveMsg decides whether the high word of the time is read. The first
    // call replaces 99 by 5; the second passes 0, so the 5 stays although the second frame was
    // stamped with 6.
    m.timeHigh = 99;
    ASSERT_EQ(Zk8615_receiveMsg(&ch, &m, 1), 0);
    EXPECT_EQ(m.timeHigh, 5u);
    EXPECT_EQ(m.timeLow, 0x1234u);
    EXPECT_EQ(m.id, 0x1ABCDEu);
    EXPECT_EQ(m.ide, 1);
    EXPECT_EQ(m.length, 64u);
    EXPECT_EQ(m.data[63], 0x77);
    ASSERT_EQ(Zk8615_receiveMsg(&ch, &m, 0), 0);
    EXPECT_EQ(m.timeHigh, 5u) << "the high word is left as it was";
    EXPECT_EQ(m.rtr, 1);
    EXPECT_EQ(board::canfd_module_reg_read(mod, 0x1806), 0);
}

void no_read_hook(board::canfd_module_state *, uint32_t) {}

// A frame of every length read from the window: the bytes it holds, zeros to
// the end of its last word and nothing after it; inside an interrupt section
// from the module's image and, with a hook on every read, from the model one
// read at a time.
TEST_F(Zk8615Test, ReceiveWindowDataOfEveryLength)
{
    Zk8615_configureRx(&ch);
    Zk8615_enableMessageReception(&ch);
    for (bool hooked : {false, true})
        for (uint32_t dlc = 0; dlc < 16; ++dlc) {
            mod->on_read = hooked ? no_read_hook : nullptr;
            board::canfd_frame f;
            f.id = 0x100 + dlc;
            f.fdf = true;
            f.len = static_cast<uint8_t>(Zk8615_dlcToLength(dlc, true));
            for (uint32_t b = 0; b < 64; ++b)
                f.data[b] = static_cast<uint8_t>(0xA0 + dlc + 3 * b);
            board::canfd_module_inject(mod, 1, f, 0x0000000700000010ull + dlc);
            Zk8615RxMsg m{};
            // The pattern tells bytes the driver did not write from bytes it set to zero.
            std::memset(m.data, 0xEE, sizeof m.data);
            {
                zk_int_guard lock;
                ASSERT_EQ(Zk8615_receiveMsg(&ch, &m, 1), 0);
            }
            const std::string what = std::string(hooked ? "model" : "image") + " length " + std::to_string(f.len);
            EXPECT_EQ(m.timeHigh, 7u) << what;
            EXPECT_EQ(m.timeLow, 0x10u + dlc) << what;
            EXPECT_EQ(m.id, 0x100u + dlc) << what;
            ASSERT_EQ(m.length, f.len) << what;
            // The driver writes whole 32-bit words: a length of 5 gives 8, so bytes 5 to 7 must be
            // 0 and those from byte 8 on still 0xEE.
            const uint32_t end = f.len ? (f.len + 3u) & ~3u : 0u;
            for (uint32_t b = 0; b < 64; ++b)
                ASSERT_EQ(m.data[b], b < f.len ? f.data[b] : b < end ? 0 : 0xEE) << what << " byte " << b;
        }
    mod->on_read = nullptr;
}

// Publishes a new statistics set when the driver reads the last value, once.
int publish_between;
void publish_on_last_value(board::canfd_module_state *m, uint32_t offset)
{
    // The count is tested after the offset, so it goes down on reads of the last value alone. With
    // 1, the first such read publishes and later ones find 0 or less.
    if (offset == 0x42A && publish_between-- > 0) {
        uint16_t v[18] = {};
        board::canfd_module_publish_stats(m, 1, v);
    }
}

TEST_F(Zk8615Test, StatisticsDoubleStamp)
{
    Zk8615BusStat s{};
    Zk8615_configBusStatistic(&ch, 80000000, 0);
    EXPECT_EQ(reg32(0x400), 0u);
    EXPECT_EQ(Zk8615_getBusStat(&ch, &s), 122) << "stamp 0: no set yet";
    uint16_t v[18] = {};
    v[0] = 65535;
    v[1] = 7;
    board::canfd_module_publish_stats(mod, 1, v);
    ASSERT_EQ(Zk8615_getBusStat(&ch, &s), 0);
    EXPECT_EQ(s.period, 80000000u) << "the period is kept while statistics are off";
    EXPECT_EQ(s.values[0], 65535);
    EXPECT_EQ(s.values[1], 7);
    EXPECT_EQ(Zk8615_getBusStat(&ch, &s), 122);
    board::canfd_module_publish_stats(mod, 1, v);
    publish_between = 1;
    mod->on_read = publish_on_last_value;
    // The set changed while its values were being read, so the stamps before and after them differ
    // and the values could be a mix of two sets.
    EXPECT_EQ(Zk8615_getBusStat(&ch, &s), 96);
    EXPECT_EQ(Zk8615_getBusStat(&ch, &s), 0) << "the set is read again in full";
    mod->on_read = nullptr;
}

TEST_F(Zk8615Test, ControllerModes)
{
    Zk8615_configReceiveMode(&ch, 2);
    EXPECT_EQ(reg(0x100) & 0x27, 0x21);
    EXPECT_EQ(ch.ctrlImage & 0x27, 0x20);
    Zk8615_configBusMode(&ch, 2);
    EXPECT_EQ(reg(0x100) & 0x27, 0x22);
    Zk8615_configTimeStampMode(&ch, 3);
    EXPECT_EQ(reg(0x100) & 0x7, 2) << "an unknown mode rewrites without clearing the bus mode";
    Zk8615_configRecoveryMode(&ch, 3);
    // Unlike the time stamp mode above, this call leaves the low three bits at 0, so bus mode 2 is
    // gone from the register.
    EXPECT_EQ(reg(0x100) & 0x57, 0x50);
    Zk8615_setTransmissionRepeat(&ch, 5);
    Zk8615_setTransmissionRepeat(&ch, 0);
    EXPECT_EQ(reg32(0x12C), 0x00020000u);
    Zk8615_setTransmissionSuspend(&ch, 0x12345678);
    EXPECT_EQ(reg32(0x128), 0x345678u);
    ZK8615_setBusErrorPosition(&ch, 12);
    EXPECT_EQ(reg32(0x134) >> 16 & 0xFFF, 12u);
    ZK8615_setBusError(&ch, 5);
    // Writing 5 and then 3 shows that the field is replaced; combining the two would give 7.
    ZK8615_setBusError(&ch, 3);
    EXPECT_EQ(reg(0x134) >> 4 & 0xF, 3);
}

TEST_F(Zk8615Test, SwitchesWaitForTheirConfirmation)
{
    ASSERT_EQ(Zk8615Ch_init(&ch2, addr, 2), 0);
    msgs_clear();
    Zk8615_configFeedThroughMode(&ch2, 0);
    // The FRAM bit is inverted: mode 0 sets it and mode 1 clears it.
    EXPECT_TRUE(mod->fram[9] & 0x10);
    EXPECT_EQ(msg_captured(45, 0), nullptr);
    Zk8615_configFeedThroughMode(&ch2, 1);
    EXPECT_FALSE(mod->fram[9] & 0x10);
    mod->switch_never_confirms = true;
    const double t0 = ts_time_read();
    Zk8615_setWakeupSwitch(&ch, 1);
    // The driver gives the switch at least 0.1 s to confirm. The timeout then shows up as a
    // message with code 0.
    EXPECT_GE(ts_time_read() - t0, 0.1);
    ASSERT_NE(msg_captured(45, 0), nullptr);
    EXPECT_EQ(msg_captured(45, 0)->text, "Zk8615_setWakeupSwitch FRAM timeout error.");
    // The switch still does not confirm, so if the driver touched it for kind 1, the timeout
    // message would appear.
    ch.trcvKind = 1;
    msgs_clear();
    Zk8615_setWakeupSwitch(&ch, 0);
    EXPECT_EQ(msg_captured(45, 0), nullptr) << "kind 1 has no wake-up switch";
}

// The module's timed devices, each through the driver's own wait: the clock
// synthesiser's programming engine and the FRAM behind the serial interface.
TEST_F(Zk8615Test, ATimedDeviceIsJudgedOnItsOwnTimeBesideASlowStep)
{
    ASSERT_EQ(Zk8615Ch_init(&ch2, addr, 2), 0);
    mod->fram_busy_reads = 0;  // busy on time alone
    // Each row gives a name, the driver's time limit in seconds, a function that keeps the device
    // busy for a given time, the access itself, and the result expected when the wait runs out.
    expect_judged_on_own_time({
        {"clock synthesiser programming", 0.011,
         [this](double s) { mod->ch[0].pll_busy_ticks = device_wait_ticks(s); },
         [this] { return ZkPll_ICS307_writeProgrammingWord(ch.pll, 0); }, ZKPLL_BUSY},
        {"FRAM read", 0.1, [this](double s) { mod->fram_busy_ticks = device_wait_ticks(s); },
         [this] {
             uint16_t v = 0;
             return Zk8615_readFramSect(&ch, 9, &v);
         },
         -1},
        {"switch confirmed in the FRAM", 0.1, 
         [this](double s) {
             // The FRAM row above can leave a busy time behind, which would add to the
             // confirmation time judged here.
             mod->fram_busy_ticks = 0;
             mod->switch_confirm_ticks = device_wait_ticks(s);
         },
         [this] {
             static int on;  // the switch moves every time
             msgs_clear();
             Zk8615_configFeedThroughMode(&ch2, on ^= 1);
             const auto *m = msg_captured(45, 0);
             // Turns the messages into a result: 0 for none, 1 for the timeout, -1 for a different
             // one, so that an unexpected message cannot pass for a timeout.
             return m && m->text == "Zk8615_configFeedThroughMode FRAM timeout error." ? 1 : m ? -1 : 0;
         },
         1},
    });
}

}  // namespace
