// The four lane host messages.
#include "tests/model/camera_fixture.h"

namespace {

constexpr const char *B1 = "ICM_Lanes_Host_Prot_B_1";
constexpr const char *B2 = "ICM_Lanes_Host_Prot_B_2";

// Expected physical values in row order for a payload of 0xFF bytes. Signed rows give -1 times
// their scale, and unsigned rows their largest raw value times theirs, such as 32767 * 0.01 =
// 327.67 for the 15 bits of row 30. They are compared exactly, so a literal has to be the very
// double the decoder computes.
const std::vector<double> all_ones_30 = {
    65535, 4294967295.0, -1, -1, 255, 255, 1.27, 63, 3, 3, 1.27, 15, 7, 7, 1.27, 3, 1,
    2.5500000000000003,  // 255 times the double nearest 0.01, rounded once
    0.635, 2.5500000000000003, 2.5500000000000003, 1, -0.0001, -0.000001, -0.000001, -0.000000001,
    327.67, 327.67, 327.67, 327.67};
const std::vector<double> all_ones_b2 = {65535, -0.0001, -0.000001, -0.000001, -0.000000001, 327.67, 327.67, -1, 65535};

using LaneHost = CameraDecoderTest;

TEST_F(LaneHost, AllOnesThirtySignalLayout)
{
    for (const char *name : {A1, B1}) {
        // A marker value that must survive the decode.
        ulong64Temp = 0x1234;
        decode(name, filled(0xFF));
        EXPECT_EQ(vars(name), all_ones_30) << name;
        EXPECT_NE(var(name, 18), 2.55) << "the double nearest 2.55 is not the product";
        // Row 30 is the last to use the unsigned word and leaves its 15 bits there, while the
        // signed word keeps the -1 of row 26.
        EXPECT_EQ(unsignedTemp, 0x7FFFu) << name;
        EXPECT_EQ(signedTemp, -1) << name;
        EXPECT_EQ(ulong64Temp, 0x1234u) << "lane messages never touch it";
        expect_ports_follow_variables(name);
    }
}

TEST_F(LaneHost, AllOnesB2)
{
    decode(B2, filled(0xFF));
    EXPECT_EQ(vars(B2), all_ones_b2);
    // Row 9 comes after the signed row 8 and replaces the unsigned word with its 16 bits; the
    // signed word stays at -1.
    EXPECT_EQ(unsignedTemp, 0xFFFFu);
    EXPECT_EQ(signedTemp, -1);
    expect_ports_follow_variables(B2);
}

TEST_F(LaneHost, RowTwoIsUnsignedInTheLongLayoutAndSignedInTheShortOnes)
{
    struct Case {
        uint8_T b2, b3, b4, b5;
        double long_row, short_row;
    } cases[] = {{0xFF, 0xFF, 0xFF, 0xFF, 4294967295.0, -0.0001}, {0x01, 0x00, 0x00, 0x80, 2147483649.0, -214748.3647}};
    // Bytes 01 00 00 80 form 0x80000001: 2147483649 when unsigned, and -2147483647 * 0.0001 =
    // -214748.3647 when signed and scaled.
    for (const Case &c : cases) {
        MsgData f = frame({{2, c.b2}, {3, c.b3}, {4, c.b4}, {5, c.b5}});
        decode(A1, f);
        decode(B1, f);
        decode(A2, f);
        decode(B2, f);
        EXPECT_EQ(var(A1, 2), c.long_row);
        EXPECT_EQ(var(B1, 2), c.long_row);
        EXPECT_EQ(var(A2, 2), c.short_row);
        EXPECT_EQ(var(B2, 2), c.short_row);
    }
}

TEST_F(LaneHost, ThirtyTwoByteFrameOfA1)
{
    decode(A1, filled(0xFF, 32));
    EXPECT_EQ(CANPKCAN_RXLEN[0], 32);
    // The first 24 rows end within the 32 bytes and keep their full values. Row 25 straddles the
    // end and the last five rows lie beyond it.
    std::vector<double> want(all_ones_30.begin(), all_ones_30.begin() + 24);
    want.push_back(65535 * 0.000001);  // bytes 30 and 31 with zeros above: never negative
    want.insert(want.end(), 5, 0.0);
    EXPECT_EQ(vars(A1), want);
}

TEST_F(LaneHost, TwentyByteFrameOfA2)
{
    decode(A2, filled(0xFF, 20));
    EXPECT_EQ(CANPKCAN_RXLEN[1], 20);
    // Byte 19 is the last one present. Its low bits complete row 6, and bit 7 is the lowest bit of
    // row 7, giving 1 * 0.01.
    EXPECT_EQ(vars(A2), (std::vector<double>{65535, -0.0001, -0.000001, -0.000001, -0.000000001, 327.67, 0.01, 0}));
    MsgData f = filled(0xFF, 20);
    f.data[19] = 0x7F;
    decode(A2, f);
    EXPECT_EQ(var(A2, 7), 0) << "row 7 keeps only bit 7 of byte 19";
}

TEST_F(LaneHost, TwentyFourBytesCoverB2)
{
    decode(B2, filled(0xFF, 24));
    EXPECT_EQ(CANPKCAN_RXLEN[3], 24);
    EXPECT_EQ(vars(B2), all_ones_b2);
}

// Byte 22 is inside the window through which row 7 is read, but the fields of A_2 end with byte
// 21, so a change there must be masked out.
TEST_F(LaneHost, ByteTwentyTwoDoesNotReachA2)
{
    MsgData f = frame();
    for (int i = 0; i < 22; ++i) {
        // The cast keeps the low byte, so the pattern varies from byte to byte: i = 5 gives 302,
        // stored as 46.
        f.data[i] = static_cast<uint8_T>(0x3B * i + 7);
    }
    decode(A2, f);
    const std::vector<double> without = vars(A2);
    f.data[22] = 0xFF;
    decode(A2, f);
    EXPECT_EQ(vars(A2), without);
}

TEST_F(LaneHost, ScratchWordsAfterEachMessage)
{
    // Row 26 (bytes 34 to 37, signed) = 0x80000001; row 30 (bits 351 to 365) = 0x5555;
    // row 8 of A_2/B_2 (byte 21 bits 6, 7) = 2; row 9 of B_2 (bytes 22, 23) = 0xBEEF.
    MsgData f = frame({{34, 0x01}, {37, 0x80}, {43, 0x80}, {44, 0xAA}, {45, 0x2A}, {21, 0x80}, {22, 0xEF}, {23, 0xBE}});
    ulong64Temp = 77;
    for (const char *name : {A1, B1}) {
        decode(name, f);
        // Byte 43 gives bit 0, 0xAA << 1 is 0x154 and 0x2A << 9 is 0x5400; together they make
        // 0x5555.
        EXPECT_EQ(unsignedTemp, 0x5555u) << name;
        EXPECT_EQ(signedTemp, -2147483647) << name;
    }
    decode(A2, f);
    EXPECT_EQ(unsignedTemp, 0xFFFFFFFEu);
    EXPECT_EQ(signedTemp, -2);
    decode(B2, f);
    // Row 9 overwrites the unsigned word that row 8 had left as 0xFFFFFFFE, but not the signed
    // one.
    EXPECT_EQ(unsignedTemp, 0xBEEFu);
    EXPECT_EQ(signedTemp, -2);
    EXPECT_EQ(ulong64Temp, 77u);
}

// Read before any decode, so these are the values the variables are loaded with.
TEST_F(LaneHost, StartValuesAreZero)
{
    for (const char *name : {A1, A2, B1, B2}) {
        for (double v : vars(name)) {
            EXPECT_EQ(v, 0) << name;
        }
    }
}

}  // namespace
