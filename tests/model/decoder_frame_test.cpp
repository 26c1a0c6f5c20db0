// The decode procedure every camera decoder carries out: skip flag, format and
// length, windows, shifts, masks, sign extension, scaling, scratch words, ports.
#include <climits>
#include <type_traits>

#include "tests/model/camera_fixture.h"

namespace {

constexpr const char *EDGE_A = "ICM_Lanes_Road_Edge_Prot_A";
constexpr const char *HEADER = "ICM_Lanes_Road_Edge_Prot_Header";

using DecoderFrame = CameraDecoderTest;

TEST_F(DecoderFrame, SkipNotZeroWritesNothing)
{
    for (const CameraMessage &m : camera_messages) {
        // INT_MIN has a zero low byte and -1 is negative, so a decoder that tested one byte of the
        // flag, or only for positive values, would fail here.
        for (int32_T skip : {1, -1, INT_MIN}) {
            // All-ones data with the odd length 17 makes a stray write to the variables, ports or
            // length entry show up in the comparison.
            MsgData f = filled(0xFF, 17);
            const CameraState before = CameraState::capture(*out);
            decode(m.name, f, skip);
            EXPECT_EQ(CameraState::capture(*out), before) << m.name << " skip " << skip;
        }
    }
}

// The entries are single bytes, so larger values are cut to their low eight bits: format 0x106
// gives 6, length 300 gives 300 - 256 = 44 and length 256 gives 0.
TEST_F(DecoderFrame, RecordsLowBytesOfFormatAndLength)
{
    struct Case {
        uint32_T format, length;
        uint8_T midfrx, rxlen;
    } cases[] = {{6, 64, 6, 64}, {6, 8, 6, 8}, {6, 0, 6, 0}, {0x106, 300, 6, 44}, {2, 256, 2, 0}};
    for (const Case &c : cases) {
        MsgData f = frame({}, c.length);
        f.format = c.format;
        decode(A2, f);
        EXPECT_EQ(CANPKCAN_MIDFRX[1], c.midfrx) << c.format;
        EXPECT_EQ(CANPKCAN_RXLEN[1], c.rxlen) << c.length;
    }
    // A_2 owns entry 1, and no other message is decoded in this test.
    EXPECT_EQ(CANPKCAN_RXLEN[0], 64) << "another message's entry";
}

TEST_F(DecoderFrame, EightByteFrameLeavesLaterFieldsZero)
{
    decode(A2, filled(0xFF, 8));
    // Row 3 reads 0x0000FFFF, which is 65535 * 0.000001 = 0.065535. Row 2 lies wholly within the
    // eight bytes and keeps its sign.
    EXPECT_EQ(CANPKCAN_RXLEN[1], 8);
    // Row 3 (bytes 6 to 9) keeps bytes 6 and 7 with zeros above: not negative.
    EXPECT_EQ(vars(A2), (std::vector<double>{65535, -0.0001, 0.065535, 0, 0, 0, 0, 0}));
    expect_ports_follow_variables(A2);
}

TEST_F(DecoderFrame, AllOnesPayload)
{
    decode(A2, filled(0xFF));
    EXPECT_EQ(vars(A2), (std::vector<double>{65535, -0.0001, -0.000001, -0.000001, -0.000000001, 327.67, 327.67, -1}));
    // Row 8 is handled last and its sign extension fills the unsigned word as well, so both
    // scratch words still show that row's -1.
    EXPECT_EQ(unsignedTemp, 0xFFFFFFFFu);
    EXPECT_EQ(signedTemp, -1);
    expect_ports_follow_variables(A2);
}

// Exact comparison at the ends of the signed range: 0x80000000 is -2147483648, times 0.0001 gives
// -214748.3648, and 0x80000001 is one step above it.
TEST_F(DecoderFrame, ThirtyTwoBitSignedExtremes)
{
    struct Case {
        int byte, j;
        uint32_T raw;
        double value;
    } cases[] = {
        {2, 2, 0x80000000u, -214748.3648}, {6, 3, 0x80000000u, -2147.483648}, {14, 5, 0x80000000u, -2.147483648},
        {2, 2, 0x7FFFFFFFu, 214748.3647},  {6, 3, 0x7FFFFFFFu, 2147.483647},  {14, 5, 0x7FFFFFFFu, 2.147483647},
        {2, 2, 0xFFFFFFFFu, -0.0001},      {2, 2, 0x80000001u, -214748.3647},
    };
    for (const Case &c : cases) {
        MsgData f = frame();
        for (int i = 0; i < 4; ++i) {
            // The low byte goes first, so 0x80000001 is stored as 01 00 00 80.
            f.data[c.byte + i] = static_cast<uint8_T>(c.raw >> (8 * i));
        }
        decode(A2, f);
        EXPECT_EQ(var(A2, c.j), c.value) << "row " << c.j << " raw " << std::hex << c.raw;
        decode(A1, f);
        // A_1 reads bytes 2 to 5 without sign or scale, so the same bits give 2147483648 for
        // 0x80000000.
        if (c.byte == 2) {
            EXPECT_EQ(var(A1, 2), c.raw) << "the uint32 row over the same bytes";
        }
    }
}

TEST_F(DecoderFrame, SmallSignedFieldsSignExtend)
{
    static_assert(std::is_same_v<decltype(CANPKCAN_RX_Msg_2_Sgn_8), int8_T>);
    // Row 8 of A_2: two bits at byte 21 bits 6 and 7.
    struct Case {
        uint8_T byte21;
        int value;
    } two_bits[] = {{0x00, 0}, {0x40, 1}, {0x80, -2}, {0xC0, -1}};
    // The upper of the two bits is the sign: 0x80 leaves raw value 2, which becomes -2, and the
    // unsigned scratch word then holds 0xFFFFFFFE.
    for (const Case &c : two_bits) {
        decode(A2, frame({{21, c.byte21}}));
        EXPECT_EQ(CANPKCAN_RX_Msg_2_Sgn_8, c.value);
        EXPECT_EQ(port(A2, 8), c.value);
        EXPECT_EQ(signedTemp, c.value);
        EXPECT_EQ(unsignedTemp, static_cast<uint32_T>(c.value));
    }
    // Header row 6: three bits at byte 12 bits 0 to 2.
    Case three_bits[] = {{0x03, 3}, {0x04, -4}, {0x07, -1}};
    for (const Case &c : three_bits) {
        // The case's byte is placed at byte 12 here. 0x04 sets just the sign bit of the three, so
        // the value is -4.
        decode(HEADER, frame({{12, c.byte21}}));
        EXPECT_EQ(CANPKCAN_RX_Msg_8_Sgn_6, c.value);
        EXPECT_EQ(port(HEADER, 6), c.value);
        EXPECT_EQ(var(HEADER, 7), 0) << "the next field";
    }
}

TEST_F(DecoderFrame, EightByteWindowTakesOnlyItsField)
{
    // Road-edge A signal 15: 32 bits from byte 18 bit 2, read through bytes 18 to 25.
    decode(EDGE_A, frame({{18, 0xFC}, {19, 0xFF}, {20, 0xFF}, {21, 0xFF}, {22, 0x03}}));
    // The payload sets exactly the field's 32 bits: six in byte 18, 24 in bytes 19 to 21 and two
    // in byte 22. The raw value is 4294967295, scaled by 0.00001 with offset -0.004. Rounding the
    // product separately gives a different double, as the next check shows.
    EXPECT_EQ(CANPKCAN_RX_Msg_5_Sgn_15, 42949.66895000001) << "one rounding of the fused multiply-add";
    EXPECT_NE(CANPKCAN_RX_Msg_5_Sgn_15, 4294967295.0 * 0.00001 - 0.004);
    EXPECT_EQ(ulong64Temp, 0u) << "R of signal 18, the last eight-byte row";

    MsgData f = frame();
    // This also sets the neighbours inside the window: bits 0 and 1 of byte 18, bits 2 to 7 of
    // byte 22 and bytes 23 to 25. The mask has to remove them all.
    for (int i = 18; i <= 25; ++i) {
        f.data[i] = 0xFF;
    }
    decode(EDGE_A, f);
    EXPECT_EQ(CANPKCAN_RX_Msg_5_Sgn_15, 42949.66895000001) << "bits beside the field changed it";
}

TEST_F(DecoderFrame, FieldAcrossThreeBytes)
{
    // Row 7 of A_2: start 159 (byte 19 bit 7), 15 bits, read through bytes 19 to 22.
    struct Case {
        std::initializer_list<std::pair<int, uint8_T>> bytes;
        double value;
    } cases[] = {
        {{{19, 0x80}}, 0.01},
        {{{20, 0xFF}}, 510 * 0.01},
        {{{21, 0x3F}}, 0x7E00 * 0.01},
        {{{19, 0x7F}, {21, 0xC0}, {22, 0xFF}}, 0},
    };
    // The field takes one bit from byte 19, eight from byte 20 and six from byte 21. Byte 20 lands
    // at bit 1 (0xFF << 1 = 510) and byte 21 at bit 9 (0x3F << 9 = 0x7E00). The last case sets
    // just the bits around the field and must give 0.
    for (const Case &c : cases) {
        decode(A2, frame(c.bytes));
        EXPECT_EQ(CANPKCAN_RX_Msg_2_Sgn_7, c.value);
    }
}

TEST_F(DecoderFrame, ByteAlignedFieldsReadExactlyTheirBytes)
{
    decode(A1, frame({{0, 0x34}, {1, 0x12}, {2, 0x78}, {3, 0x56}, {4, 0x34}, {5, 0x12}}));
    EXPECT_EQ(CANPKCAN_RX_Msg_1_Sgn_1, 0x1234);
    EXPECT_EQ(CANPKCAN_RX_Msg_1_Sgn_2, 0x12345678u);
    EXPECT_EQ(CANPKCAN_RX_Msg_1_Sgn_3, 0);
    // The bytes beside byte 2 hold other values, so a window shifted by one byte would be noticed.
    decode(EDGE_A, frame({{2, 0xA5}, {1, 0xFF}, {3, 0x5A}}));
    EXPECT_EQ(CANPKCAN_RX_Msg_5_Sgn_2, 0xA5);
    EXPECT_EQ(CANPKCAN_RX_Msg_5_Sgn_3, 0x5A);
}

// Variable and port differ before any frame: the variable already has its start value 6 while the
// port reads 0. The first decode brings them together.
TEST_F(DecoderFrame, PortsHoldZeroUntilTheFirstFrame)
{
    EXPECT_EQ(var(HEADER, 4), 6) << "start value";
    EXPECT_EQ(port(HEADER, 4), 0);
    decode(HEADER, frame({{10, 9}}));
    EXPECT_EQ(var(HEADER, 4), 9);
    EXPECT_EQ(port(HEADER, 4), 9);
    expect_ports_follow_variables(HEADER);
}

TEST_F(DecoderFrame, DecodeWritesOnlyItsOwnMessage)
{
    for (const CameraMessage &m : camera_messages) {
        // Captured anew for each message, since the decodes before it have already changed their
        // own entries.
        const CameraState before = CameraState::capture(*out);
        decode(m.name, filled(0xA5));
        const CameraState after = CameraState::capture(*out);
        for (int p = 0; p < CAMERA_PORTS; ++p) {
            // A message owns the ports from first_port up to, but not including, first_port +
            // count; whatever lies outside that range must be untouched.
            if (p < m.first_port || p >= m.first_port + m.count) {
                ASSERT_EQ(after.variables[p], before.variables[p]) << m.name << " wrote port " << p << "'s variable";
                ASSERT_EQ(after.ports[p], before.ports[p]) << m.name << " wrote port " << p;
            }
        }
        for (int i = 0; i < CAMERA_MESSAGES; ++i) {
            if (i != m.index) {
                ASSERT_EQ(after.rxlen[i], before.rxlen[i]) << m.name;
                ASSERT_EQ(after.midfrx[i], before.midfrx[i]) << m.name;
            }
        }
    }
}

}  // namespace
