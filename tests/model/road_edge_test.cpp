// The four road-edge messages and their 32-bit signals in eight-byte windows.
#include "tests/model/camera_fixture.h"

namespace {

// Checks messages whose last offset-bearing signals are 32 bits wide and start inside a byte, so
// the decoder reads them through eight bytes and leaves the raw value in ulong64Temp. The tests
// compare whole result vectors for zero, all-ones, single-byte and shortened frames. They also
// follow the shared scratch words, whose content after a decode depends on the order in which the
// signals were read. EDGE_C has the signals of EDGE_A and one more; HEADER has its own 24.
constexpr const char *EDGE_A = "ICM_Lanes_Road_Edge_Prot_A";
constexpr const char *EDGE_B = "ICM_Lanes_Road_Edge_Prot_B";
constexpr const char *EDGE_C = "ICM_Lanes_Road_Edge_Prot_C";
constexpr const char *HEADER = "ICM_Lanes_Road_Edge_Prot_Header";

const std::vector<double> zero_ab = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -0.004, -0.125, -2, -30};
// Signal 14 is signed, so its two set bits mean -1, not 3. Signal 15 is 4294967295 * 0.00001 -
// 0.004, signal 18 is 4294967295 * 0.0001 - 30.
const std::vector<double> ones_ab = {65535, 255, 255, 1.27, 15, 31, 255, 255, 327.67, 327.67, 327.67, 3, 3, -1,
                                     42949.66895000001, 429496.6045, 429494.7295, 429466.7295};

std::vector<double> zero_header()
{
    // Twenty signals without an offset, then four with the same offsets as signals 15 to 18 of the
    // edge messages.
    std::vector<double> v(20, 0.0);
    v.insert(v.end(), {-0.004, -0.125, -2, -30});
    return v;
}

using RoadEdge = CameraDecoderTest;

TEST_F(RoadEdge, ZeroFrame)
{
    for (const char *name : {EDGE_A, EDGE_B}) {
        // A value no zero frame can leave behind, so that the 0 checked below proves the decode
        // wrote the word.
        ulong64Temp = 99;
        decode(name, frame());
        EXPECT_EQ(vars(name), zero_ab) << name;
        EXPECT_EQ(ulong64Temp, 0u);
        expect_ports_follow_variables(name);
    }
    decode(EDGE_C, frame());
    std::vector<double> zero_c = zero_ab;
    zero_c.push_back(0);
    EXPECT_EQ(vars(EDGE_C), zero_c);
    decode(HEADER, frame());
    EXPECT_EQ(vars(HEADER), zero_header());
}

TEST_F(RoadEdge, AllOnesFrame)
{
    for (const char *name : {EDGE_A, EDGE_B, EDGE_C}) {
        decode(name, filled(0xFF));
        std::vector<double> got = vars(name);
        EXPECT_EQ(std::vector<double>(got.begin(), got.begin() + 18), ones_ab) << name;
        // The word holds the raw value of signal 18, already cut to 32 bits.
        EXPECT_EQ(ulong64Temp, 4294967295u);
        EXPECT_NE(var(name, 15), 42949.66895) << "a rounded product plus the offset";
        expect_ports_follow_variables(name);
    }
    EXPECT_EQ(var(EDGE_C, 19), 65535);
}

TEST_F(RoadEdge, SingleBytesAgainstTheFieldBoundaries)
{
    // Signal 15 covers bits 146 to 177 and signal 16 bits 178 to 209. Byte 22 = 3 sets the top two
    // bits of signal 15: 3 * 2^30 * 0.00001 - 0.004 = 32212.25072. Byte 25 lands in bits 22 to 29
    // of signal 16: 255 * 2^22 * 0.0001 - 0.125 = 106954.627.
    struct Case {
        int byte;
        uint8_T value;
        std::vector<std::pair<int, double>> changed;  // everything else as for the zero frame
    } cases[] = {
        {22, 0x03, {{15, 32212.250720000004}}},  // top two bits of signal 15, signal 16 stays -0.125
        {18, 0x03, {}},                          // bits 144 and 145 belong to no signal
        {25, 0xFF, {{16, 106954.62700000001}}},  // in signal 15's window, beyond its 32 bits
        {14, 0x20, {{14, -2}}},
        {14, 0x10, {{14, 1}}},
    };
    for (const Case &c : cases) {
        decode(EDGE_A, frame({{c.byte, c.value}}));
        std::vector<double> want = zero_ab;
        for (auto [j, v] : c.changed) {
            want[j - 1] = v;
        }
        EXPECT_EQ(vars(EDGE_A), want) << "byte " << c.byte << " = " << int(c.value);
    }
}

TEST_F(RoadEdge, HeaderFields)
{
    decode(HEADER, frame({{12, 0x04}}));
    // Signal 6 is signed with bit 2 of byte 12 as its top bit, so that bit alone counts as -4.
    EXPECT_EQ(var(HEADER, 6), -4);
    EXPECT_EQ(var(HEADER, 7), 0);
    decode(HEADER, frame({{3, 0xFF}, {4, 0xFF}, {5, 0xFF}}));
    EXPECT_EQ(vars(HEADER), zero_header()) << "bits 24 to 47 are not decoded";
}

TEST_F(RoadEdge, HeaderOfFortyEightBytes)
{
    // Signal 24 ends at bit 369 in byte 46, yet its eight-byte window runs from byte 42 to byte
    // 49, past this frame's end.
    decode(HEADER, filled(0xFF, 48));
    const std::vector<double> short_frame = vars(HEADER);
    decode(HEADER, filled(0xFF));
    EXPECT_EQ(vars(HEADER), short_frame) << "bytes 48 and 49 lie in signal 24's window only";
    EXPECT_EQ(var(HEADER, 21), 42949.66895000001);
    EXPECT_EQ(var(HEADER, 22), 429496.6045);
    EXPECT_EQ(var(HEADER, 23), 429494.7295);
    EXPECT_EQ(var(HEADER, 24), 429466.7295);
    EXPECT_EQ(ulong64Temp, 4294967295u);
}

TEST_F(RoadEdge, ThirtyTwoByteFrame)
{
    decode(EDGE_A, filled(0xFF, 32));
    EXPECT_EQ(CANPKCAN_RXLEN[5], 32);
    EXPECT_EQ(var(EDGE_A, 17), 429494.7295);
    // Six bits from byte 30 and eight from byte 31 make 14 ones: 16383 * 0.0001 - 30 = -28.3617.
    EXPECT_EQ(var(EDGE_A, 18), -28.3617) << "R = 16383 from bytes 30 and 31";
    EXPECT_EQ(ulong64Temp, 16383u);
}

TEST_F(RoadEdge, StartValues)
{
    EXPECT_EQ(var(EDGE_A, 18), 0) << "although a zero frame gives -30";
    EXPECT_EQ(var(HEADER, 4), 6);
    EXPECT_EQ(port(HEADER, 4), 0);
    for (const char *name : {EDGE_A, EDGE_B, EDGE_C}) {
        for (double v : vars(name)) {
            EXPECT_EQ(v, 0) << name;
        }
    }
}

TEST_F(RoadEdge, SkipLeavesTheSixtyFourBitWord)
{
    ulong64Temp = 5;
    decode(HEADER, filled(0xFF), 1);
    // With 1 as the last argument nothing is decoded: the marker 5 survives and signal 24 keeps
    // its start value.
    EXPECT_EQ(ulong64Temp, 5u);
    EXPECT_EQ(var(HEADER, 24), 0);
}

TEST_F(RoadEdge, ScratchWordsAfterEachMessage)
{
    // A/B/C signal 14 (byte 14 bits 4, 5) and Header signal 20 (byte 26 bits 4, 5) are the last
    // signed rows; C signal 19 and Header signal 20 the last rows read through 1 to 4 bytes.
    MsgData f = frame({{14, 0x20}, {26, 0x30}, {34, 0xFC}, {35, 0xFF}, {36, 0x03}});
    decode(EDGE_A, f);
    EXPECT_EQ(unsignedTemp, 0xFFFFFFFEu);
    EXPECT_EQ(signedTemp, -2);
    EXPECT_EQ(ulong64Temp, 0u) << "R of signal 18 (bits 242 to 273)";
    decode(EDGE_C, f);
    // Signal 19 is unsigned and read last, so it replaces unsignedTemp, while signedTemp keeps the
    // -2 of signal 14.
    EXPECT_EQ(unsignedTemp, 0xFFFFu);
    EXPECT_EQ(signedTemp, -2);
    decode(HEADER, f);
    EXPECT_EQ(unsignedTemp, 0xFFFFFFFFu);
    EXPECT_EQ(signedTemp, -1);
    EXPECT_EQ(ulong64Temp, 0u) << "R of signal 24 (bits 338 to 369)";
}

}  // namespace
