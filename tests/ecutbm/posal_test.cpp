// The ECU time-base manager's platform layer and building blocks: bounded
// strings, clocks, the measurement mark, tagged values, duration tables.
#include <cstdio>
#include <cstring>
#include <string>

#include "ecutbm/posal.h"
#include "ecutbm/tmeas.h"
#include "ecutbm_fixture.h"

namespace {

// Both copies and the append refuse with a null pointer when the text cannot fit. The buffers
// start with known contents, so a partial write would show.
TEST(EcuTbmStrings, AreAllOrNothing)
{
    char buf[100];
    std::memset(buf, 'x', sizeof buf);
    // 99 characters and their terminator fill the 100-byte buffer exactly, while 100 characters
    // would need 101 bytes.
    const std::string s99(99, 'a'), s100(100, 'b');
    EXPECT_EQ(posalStrIO_strcpy_s(buf, 100, s99.c_str()), buf);
    EXPECT_EQ(std::string(buf), s99);
    EXPECT_EQ(posalStrIO_strcpy_s(buf, 100, s100.c_str()), nullptr);
    EXPECT_EQ(std::string(buf), s99) << "a string that does not fit leaves the buffer alone";

    char big[256];
    std::memset(big, 'x', sizeof big);
    EXPECT_EQ(posalStrIO_strncpy_s(big, 256, "0123456789", 255), big);
    EXPECT_EQ(std::string(big), "0123456789");
    // The copy pads with zeros up to the count: ten digits, then zeros from index 10 to 254. Byte
    // 255 keeps its 'x', because the count of 255 and not the buffer size of 256 limits the
    // writing.
    for (int i = 10; i < 255; i++)
        ASSERT_EQ(big[i], '\0') << i;
    EXPECT_EQ(big[255], 'x');
    EXPECT_EQ(posalStrIO_strncpy_s(big, 256, std::string(256, 'c').c_str(), 255), nullptr);

    char ten[10] = "abc";
    EXPECT_EQ(posalStrIO_strcat_s(ten, 10, "1234567"), nullptr) << "seven do not fit behind three";
    EXPECT_STREQ(ten, "abc");
    // Three characters, six more and the terminator take exactly ten bytes. The seven tried before
    // would have taken eleven.
    EXPECT_EQ(posalStrIO_strcat_s(ten, 10, "123456"), ten);
    EXPECT_STREQ(ten, "abc123456");
    EXPECT_EQ(posalStrIO_strcpy_s(ten, 0, ""), nullptr) << "a buffer of no size takes nothing";
}

using EcuTbmClock = EcuTbmTest;

TEST_F(EcuTbmClock, MeasurementMarkStaysAfterAnEnd)
{
    ZkCEcuTbmTimeMeasurement m;
    advance(3.0);
    EXPECT_NEAR(m.endTmMeasurement(), 3.0, 1e-6) << "after a reset: the time since the time base started";
    // The mark is now at 3.0 s. Ending does not move it, so the second end measures from the same
    // start and gives 0.25 + 0.25 = 0.5.
    m.startTmMeasurement();
    advance(0.25);
    EXPECT_NEAR(m.endTmMeasurement(), 0.25, 1e-6);
    advance(0.25);
    EXPECT_NEAR(m.endTmMeasurement(), 0.5, 1e-6) << "the mark stays";
    // The clock drops to about zero while the mark stays at 3.0 s, so the unsigned difference
    // wraps round instead of going negative.
    ts_reset();
    EXPECT_GT(m.endTmMeasurement(), 1e9) << "a time base reset behind the start: a large unsigned duration";
}

TEST_F(EcuTbmClock, HardwareTimeNeverStepsBackAcrossAReset)
{
    advance(5.0);
    double before = 0, after = 0, local = 0;
    EXPECT_EQ(GetCurrentHwTimePosAl(&before), 1);
    // The reset restarts the local reference clock only, so the two clocks are checked separately:
    // hardware time must not fall below its earlier reading, local time must be near zero.
    ts_reset();
    EXPECT_EQ(GetCurrentHwTimePosAl(&after), 1);
    EXPECT_GE(after, before);
    EXPECT_EQ(GetOrbalinkTime2PosAl(&local), 1);
    EXPECT_LT(local, 1e-3) << "the reference clock starts again";
    EXPECT_EQ(getHWFrequencyPosAl(nullptr), 25000000u);
}

TEST_F(EcuTbmClock, PrintIsAnInformationMessage)
{
    EXPECT_EQ(posalStrIO_printf("%s changed", "X"), 0);
    ASSERT_EQ(texts().size(), 1u);
    EXPECT_EQ(texts()[0], "X changed");
}

std::string render(ZkTEcuTbmVariant v) { return v.ToStdString(); }

TEST(EcuTbmVariant, Renderings)
{
    const uint8_t two[] = {0x01, 0xAB};
    uint8_t many[99];
    for (int i = 0; i < 99; i++)
        many[i] = uint8_t(i);
    std::string items98;
    // The longest item is "0x61 " for 97, five characters and a terminator, so eight bytes are
    // enough.
    for (int i = 0; i < 98; i++) {
        char b[8];
        std::snprintf(b, sizeof b, "0x%x ", i);
        items98 += b;
    }
    // The constructor's argument type picks the rendering, hence the explicit casts: uint8_t gives
    // true or false, not a number. Bytes carry a trailing blank each, which with the blank before
    // "(len=" makes two. 98 bytes still render, 99 come out as an empty array.
    const struct {
        ZkTEcuTbmVariant v;
        const char *expected;
    } cases[] = {
        {ZkTEcuTbmVariant(), "0"},
        {ZkTEcuTbmVariant(int32_t(-42)), "-42"},
        {ZkTEcuTbmVariant(uint32_t(4000000000u)), "4000000000"},
        {ZkTEcuTbmVariant(1.5), "1.5"},
        {ZkTEcuTbmVariant(1e-7), "1e-07"},
        {ZkTEcuTbmVariant(uint8_t(0)), "false"},
        {ZkTEcuTbmVariant(uint8_t(2)), "true"},
        {ZkTEcuTbmVariant(std::string("as is")), "as is"},
        {ZkTEcuTbmVariant(two, 2), "0x1 0xab  (len=2)"},
        {ZkTEcuTbmVariant(two, 0), " (len=0)"},
        {ZkTEcuTbmVariant(many, 99), " (len=0)"},
    };
    for (auto c : cases)
        EXPECT_EQ(render(c.v), c.expected);
    EXPECT_EQ(render(ZkTEcuTbmVariant(many, 98)), items98 + " (len=98)");

    ZkTEcuTbmVariant v(uint8_t(1));
    const std::string first = v.ToStdString();
    EXPECT_EQ(v.getKind(), 0u);
    EXPECT_EQ(v.ToStdString(), first) << "a rendered variant renders the same text again";
}

TEST(EcuTbmDurations, TablesAndLookups)
{
    ZkCEcuTbmTimeMeasurement m;
    double d = -1;
    uint32_t n = 9;
    // An index outside the table returns 0 and leaves the output alone, which the -1 put there
    // beforehand shows.
    EXPECT_EQ(m.getSetGlobalTimeTMEntry(0, &d), 0);
    EXPECT_EQ(d, -1);
    for (double v : {0.1, 0.2, 0.3})
        EXPECT_EQ(m.storeSetBusGlobalTimeDuration(v), 1);
    // This goes into a second table with its own count, so the first table still reports three
    // entries.
    EXPECT_EQ(m.storeGetCurrrentTimeDuration(0.7), 1);
    EXPECT_EQ(m.getSetGlobalTimeTblSz(&n), 1);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(m.getSetGlobalTimeTMEntry(2, &d), 1);
    EXPECT_EQ(d, 0.3);
    EXPECT_EQ(m.getSetGlobalTimeTMEntry(3, &d), 0);
    EXPECT_EQ(m.getGetCurrentTimeTMEntry(0, &d), 1);
    EXPECT_EQ(d, 0.7);
    EXPECT_EQ(m.clearTmMeasurementsTables(), 1);
    EXPECT_EQ(m.getGetCurrentTimeTblSz(&n), 1);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(m.getNanoSecondsFromDouble(1.5), 1500000000u);
    // A negative duration is clamped to zero rather than wrapped to a large unsigned value.
    EXPECT_EQ(m.getNanoSecondsFromDouble(-3.0), 0u);
}

}  // namespace
