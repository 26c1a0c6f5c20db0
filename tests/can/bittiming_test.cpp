/*
 * Exercises how a CAN channel checks, stores, reports and converts bit timings, in both the native
 * record and the universal encoding. A fixture loads the channel's inventory with a known limit
 * table and clock range, and the tests then call the ZkCanCh functions directly on that channel.
 * Results are judged by return code, by captured messages and by comparing whole records byte for
 * byte. Tests that need a classic channel, another PLL setting or an uninitialized channel change
 * those fields after the common setup.
 */
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "can/zkcanprint.h"
#include "can_fixture.h"

namespace {

class BitTimingTest : public CanTest {
protected:
    void SetUp() override
    {
        // The base setup has to run before the simulated board and channel are requested.
        CanTest::SetUp();
        ch = sim_channel(sim_board());
        // The reference writes straight into the channel, so the code under test sees these
        // values. In each limit triple the third number is the offset between the encodings: a
        // universal BRP of 2 to 513 less 2 gives the native range 0 to 511.
        ZkCanChInventory &inv = ch->inventory;
        // The CAN FD module's table: BRP, SPL (no sampling setting), SJW, TSEG1, TSEG2.
        const ZkCanBitTimingLimit limits[5] = {{2, 513, 2}, {0, 0, 0}, {1, 128, 1}, {1, 256, 1}, {2, 257, 2}};
        std::memcpy(inv.bitTimingLimits, limits, sizeof limits);
        inv.pll = 1;
        inv.clock = 80000000;
        inv.maxCanClock = 160000000;
        inv.minCanClock = 40000000;
        inv.minClock = 20000000;
        // Starts with no change bits, so a test sees only the bits it seeds or its own calls set.
        ch->pendingChanges = 0;
    }
    ZkSCanCh *ch = nullptr;
};

TEST_F(BitTimingTest, ClockCheckWithAndWithoutPll)
{
    // With the PLL, 30 MHz lies between minClock (20 MHz) and minCanClock (40 MHz), so it is
    // accepted with a warning, while 0, 10 and 200 MHz are refused. Without it, 80000000 equals
    // the inventory clock and passes, and one hertz more fails.
    const struct {
        uint32_t pll, clock;
        int32_t code;
        bool low_warning;
    } cases[] = {
        {1, 80000000, 0, false}, {1, 30000000, 0, true}, {1, 0, 132, false},
        {1, 10000000, 132, false}, {1, 200000000, 132, false}, {0, 80000000, 0, false},
        {0, 80000001, 132, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.clock);
        zkcan_print_reset();
        clear_msgs();
        ch->inventory.pll = c.pll;
        ZkSCanBitTiming bt{1, 0, 14, 3, 4, c.clock};
        // Snapshot to prove that a refused clock leaves the stored timing untouched.
        ZkSCanBitTiming before = ch->bitTiming;
        EXPECT_EQ(ZkCanCh_setBitTiming(ch, &bt), c.code);
        EXPECT_EQ(count_of(143), c.low_warning ? 1 : 0);
        if (c.code) {
            EXPECT_EQ(std::memcmp(&ch->bitTiming, &before, sizeof before), 0);
        }
    }
    clear_msgs();
    zkcan_print_reset();
    // The last table row left the PLL off, and the low clock warning is expected with it on.
    ch->inventory.pll = 1;
    ZkSCanBitTiming low{1, 0, 14, 3, 4, 30000000};
    ZkCanCh_setBitTiming(ch, &low);
    EXPECT_EQ(msgs()[0].text,
              "ZkCan:ZkCanCh_setBitTiming(): Low CAN clock detected! Value=30000000 is too low use a clock >= "
              "(40...160)MHz.");
}

TEST_F(BitTimingTest, ParameterCheckOrderAndNames)
{
    // Each row corrects the value the previous row was refused for, so the next message reveals
    // the order of the checks: Brp, Sjw, Tseg1, Tseg2. The 99 in the second field goes unreported
    // because its limits are all zero.
    const struct {
        ZkSCanBitTiming bt;
        const char *text;
    } cases[] = {
        {{200, 0, 300, 300, 600, 80000000}, "The parameter Brp is not in the valid range (0...511)."},
        {{200, 0, 300, 300, 4, 80000000}, "The parameter Sjw is not in the valid range (0...127)."},
        {{1, 99, 300, 300, 4, 80000000}, "The parameter Tseg1 is not in the valid range (0...255)."},
        {{1, 99, 3, 300, 4, 80000000}, "The parameter Tseg2 is not in the valid range (0...255)."},
    };
    for (const auto &c : cases) {
        zkcan_print_reset();
        clear_msgs();
        EXPECT_EQ(ZkCanCh_setBitTiming(ch, &c.bt), 142);
        ASSERT_FALSE(msgs().empty());
        EXPECT_NE(msgs()[0].text.find(c.text), std::string::npos) << msgs()[0].text;
    }
}

TEST_F(BitTimingTest, SettersMoveTheChangeBits)
{
    // Seeds two bits that an explicit bit timing must replace. The data phase setter then adds its
    // own bit, and a baud rate finally drops both timing bits in favour of the two baud rate bits.
    ch->pendingChanges = ZKCAN_CHG_SAMPLEPOINT | ZKCAN_CHG_BAUDRATE;
    ZkSCanBitTiming bt{1, 0, 14, 3, 4, 80000000};
    EXPECT_EQ(ZkCanCh_setBitTiming(ch, &bt), 0);
    EXPECT_EQ(ch->pendingChanges, ZKCAN_CHG_BITTIMING);
    EXPECT_EQ(ZkCanCh_setBitTimingDataPhase(ch, &bt), 0);
    EXPECT_EQ(ch->pendingChanges, ZKCAN_CHG_BITTIMING | ZKCAN_CHG_BITTIMING_DP);
    EXPECT_EQ(ZkCanCh_setBaudRate(ch, 500000), 0);
    EXPECT_EQ(ch->pendingChanges, ZKCAN_CHG_BAUDRATE | ZKCAN_CHG_BAUDRATE_DP);
    ch->inventory.canFd = 0;
    EXPECT_EQ(ZkCanCh_setBitTimingDataPhase(ch, &bt), 112);
}

TEST_F(BitTimingTest, GettersNeedAReportAndASize)
{
    char buf[32];
    ch->initialized = 0;
    EXPECT_EQ(ZkCanCh_getBitTiming(ch, buf, 24), 122);
    ch->initialized = 1;
    // The native getter refuses a size one byte above the accepted 24, whereas the universal
    // getter cuts an oversized request to its record.
    EXPECT_EQ(ZkCanCh_getBitTiming(ch, buf, 25), 140);
    EXPECT_EQ(ZkCanCh_getBitTiming(ch, buf, 0), 140);
    EXPECT_EQ(ZkCanCh_getBitTiming(ch, buf, 24), 0);
    EXPECT_EQ(ZkCanCh_getUniversalBitTiming(ch, nullptr, buf, nullptr, 0), 140);
}

// A 40-byte object of another type ending at an inaccessible page: any read
// past its end faults.
TEST_F(BitTimingTest, GettersTouchNothingOfAnotherObject)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    auto *pages =
        static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
    // Placing the object so that its 40th byte is the last accessible one makes a read of any
    // later channel field fault at once. The type must therefore be recognised from the object's
    // first bytes.
    char *object = pages + page - 40;
    std::strcpy(object, "ZkSCanOther");
    auto *other = reinterpret_cast<ZkSCanCh *>(object);
    char buf[32] = {};
    EXPECT_EQ(ZkCanCh_getBitTiming(other, buf, 24), 128);
    EXPECT_EQ(ZkCanCh_getBitTimingDataPhase(other, buf, 24), 128);
    EXPECT_EQ(ZkCanCh_getUniversalBitTiming(other, nullptr, buf, buf, 24), 128);
    EXPECT_EQ(count_of(128), 3);
    munmap(pages, 2 * page);
}

TEST_F(BitTimingTest, UniversalGetterConvertsTheReportedTiming)
{
    ch->initialized = 1;
    ch->actualBitTiming = {5, 0, 100, 3, 7, 80000000};
    ch->actualBitTimingDataPhase = {2, 0, 20, 1, 0, 80000000};
    ZkSCanUniversalBitTiming want{}, want_dp{};
    uint32_t want_clock = 0;
    ZkSCanBitTiming bt = ch->actualBitTiming, bt_dp = ch->actualBitTimingDataPhase;
    // The converter supplies the expected values, so the getter is held to the same result. Brp is
    // also pinned by number: native 7 plus offset 2 gives 9.
    ASSERT_EQ(ZkCanCh_convertToUniversalBitTiming(ch, &bt, &bt_dp, &want, &want_dp, &want_clock), 0);
    EXPECT_EQ(want.Brp, 9);
    ZkSCanUniversalBitTiming got{}, got_dp{};
    uint32_t clock = 0;
    ASSERT_EQ(ZkCanCh_getUniversalBitTiming(ch, &clock, &got, &got_dp, sizeof got), 0);
    EXPECT_EQ(clock, 80000000u);
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0);
    EXPECT_EQ(std::memcmp(&got_dp, &want_dp, sizeof got_dp), 0);
    // A larger size is cut to the record; a smaller one copies its front.
    unsigned char big[sizeof got + 8];
    // The fill pattern exposes a write past the record, since the byte just after it must still be
    // 0xAA.
    std::memset(big, 0xAA, sizeof big);
    ASSERT_EQ(ZkCanCh_getUniversalBitTiming(ch, nullptr, big, nullptr, sizeof big), 0);
    EXPECT_EQ(std::memcmp(big, &want, sizeof want), 0);
    EXPECT_EQ(big[sizeof got], 0xAA);
    uint32_t first = 0;
    ASSERT_EQ(ZkCanCh_getUniversalBitTiming(ch, nullptr, &first, nullptr, sizeof first), 0);
    EXPECT_EQ(std::memcmp(&first, &want, sizeof first), 0);
}

TEST_F(BitTimingTest, RoundTripThroughTheUniversalEncoding)
{
    // Both ends of the native ranges are covered: Brp 0 and 511 become 2 and 513, the limits of
    // the table. The final comparison spans the whole record, so the clock must survive as well.
    for (int32_t brp : {0, 7, 511})
        for (int32_t tseg1 : {0, 100, 255}) {
            ZkSCanBitTiming in{5, 0, tseg1, 3, brp, 80000000}, out{};
            ZkSCanUniversalBitTiming u{};
            uint32_t clock = 0;
            ASSERT_EQ(ZkCanCh_convertToUniversalBitTiming(ch, &in, nullptr, &u, nullptr, &clock), 0);
            EXPECT_EQ(u.Brp, brp + 2);
            ASSERT_EQ(ZkCanCh_convertUniversalBitTiming(ch, clock, &u, nullptr, &out, nullptr), 0);
            EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
        }
}

TEST_F(BitTimingTest, ClassicChannelHalvesTheClock)
{
    ch->inventory.canFd = 0;
    ch->inventory.pll = 0;
    ch->inventory.clock = 80000000;
    // The odd clock shows the integer halving: 80000001 becomes 40000000, and doubling that on the
    // way back yields 80000000.
    ZkSCanBitTiming in{5, 0, 10, 3, 4, 80000001}, out{}, out_dp{};
    ZkSCanUniversalBitTiming u{}, u_dp{};
    uint32_t clock;
    ZkCanCh_convertToUniversalBitTiming(ch, &in, nullptr, &u, nullptr, &clock);
    EXPECT_EQ(clock, 40000000u);
    // A marker value that shows whether the data phase output was written.
    out_dp.Tseg1 = 77;
    EXPECT_EQ(ZkCanCh_convertUniversalBitTiming(ch, clock, &u, &u_dp, &out, &out_dp), 0);
    EXPECT_EQ(out.Clock, 80000000u);  // one lower than the odd record's
    EXPECT_EQ(out_dp.Tseg1, 77);      // no data phase on a classic channel
}

TEST_F(BitTimingTest, UniversalCheckNamesTheDataPhase)
{
    // The fifth field is Brp: 2 is the lowest universal value and converts to 0, while 900 exceeds
    // 513. The message gives the range in universal units, not the native 0 to 511.
    ZkSCanUniversalBitTiming u{1, 0, 1, 2, 2}, bad{1, 0, 1, 2, 900};
    ZkSCanBitTiming out{}, out_dp{};
    EXPECT_EQ(ZkCanCh_convertUniversalBitTiming(ch, 80000000, &u, &bad, &out, &out_dp), 142);
    ASSERT_FALSE(msgs().empty());
    EXPECT_NE(msgs()[0].text.find("Brp_FD is not in the valid range (2...513)"), std::string::npos);
    EXPECT_EQ(out.Brp, 0);  // the arbitration output stays written
}

}  // namespace
