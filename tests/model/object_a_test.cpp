// Object A messages: the 76-signal layout.
#include "tests/model/camera_fixture.h"

namespace {

// Decodes hand-built payloads under object messages of one layout and compares the resulting
// variables with exact doubles, so a change in rounding shows up as a failure. Expected results
// start from the vector for a zero payload, and a case overwrites just the signals its bytes
// touch; any other change then fails too. Signals are numbered from 1, hence the j - 1 when
// indexing a vector. Message A0 serves as the reference whose result the other members must
// reproduce.
constexpr const char *A0 = "ICM_Object_Prot0_A";
constexpr const char *A3 = "ICM_Object_Prot3_A";
constexpr const char *A31 = "ICM_Object_Prot31_A";
constexpr const char *A39 = "ICM_Object_Prot39_A";

// A0 is left out because it supplies the expected values, and A31 because
// SamePayloadUnderEveryMember compares it bit by bit on its own.
const char *const layout_a_members[] = {
    "ICM_Object_Prot3_A", "ICM_Object_Prot4_A", "ICM_Object_Prot5_A", "ICM_Object_Prot6_A",
    "ICM_Object_Prot7_A", "ICM_Object_Prot8_A", "ICM_Object_Prot9_A", "ICM_Object_Prot39_A"};

// What a payload of zeros decodes to: the offset rows take their offset.
std::vector<double> zero_a()
{
    // Signals without an offset stay at 0.0. The literals must be the very doubles the decoder
    // yields, since the vectors are compared with ==.
    std::vector<double> v(76, 0.0);
    v[49 - 1] = -30;
    v[53 - 1] = -50;
    v[57 - 1] = v[61 - 1] = v[65 - 1] = v[73 - 1] = -10.3;
    v[69 - 1] = -8;
    return v;
}

bool is_boolean(int j)
{
    // From 36 on, flags sit at the even numbers and numeric signals at the odd ones: 36 and 76 are
    // boolean, 37 and 75 are not.
    return (j >= 19 && j <= 32) || j == 34 || (j >= 36 && j % 2 == 0);
}

using ObjectA = CameraDecoderTest;

TEST_F(ObjectA, ZeroPayload)
{
    for (const char *name : {A0, A3, A39}) {
        decode(name, frame());
        EXPECT_EQ(vars(name), zero_a()) << name;
        expect_ports_follow_variables(name);
    }
}

TEST_F(ObjectA, AllOnesPayload)
{
    decode(A0, filled(0xFF));
    const std::pair<int, double> listed[] = {
        {1, 65535}, {2, 4294967295.0}, {3, 255}, {4, 2.5500000000000003}, {5, 65535}, {8, 1.27}, {9, 2047},
        {12, 1.27}, {13, 1.27}, {14, 1.27}, {15, 1.27}, {35, 127}, {37, 5.11}, {41, 25.55}, {49, 174.75},
        {51, 102.35000000000001}, {53, 52.35000000000001}, {55, 51.150000000000006}, {57, 15.25}, {61, 15.25},
        {65, 15.25}, {69, 12.47}, {71, 20.47}, {73, 15.25}, {75, 12.75}};
    for (auto [j, v] : listed) {
        EXPECT_EQ(var(A0, j), v) << "signal " << j;
    }
    // Raw 2047 * 0.01 rounds to 20.47, and subtracting 8 in a second rounding would end in
    // ...469999999999999. The listed 12.47 needs a single rounding of product plus offset.
    EXPECT_NE(var(A0, 69), 12.469999999999999) << "a rounded product plus the offset";
    for (int j = 1; j <= 76; ++j) {
        // A field of ones read as signed would be raw -1 and come out below zero, whatever the
        // offset here.
        EXPECT_GE(var(A0, j), 0) << "nothing is sign-extended: signal " << j;
        if (is_boolean(j)) {
            EXPECT_EQ(var(A0, j), 1) << "boolean " << j;
        }
    }
    expect_ports_follow_variables(A0);
}

TEST_F(ObjectA, FusedMultiplyAddRows)
{
    struct Case {
        int j;
        uint32_T raw;
        double value;
    } cases[] = {
        {49, 133, -23.349999999999998},      // a separate multiply and add give -23.35
        {49, 600, 1.6653345369377348e-15},   // not 0.0
        {53, 1000, 2.7755575615628914e-15},
        {57, 206, -1.3877787807814457e-16},
        {69, 2047, 12.47},
        {4, 255, 2.5500000000000003},        // plain products
        {51, 2047, 102.35000000000001},
    };
    for (const Case &c : cases) {
        MsgData f = frame();
        // Writes the raw number into the signal's own bits and leaves the rest zero, so a row
        // isolates one conversion.
        put_signal(f, A0, c.j, c.raw);
        decode(A0, f);
        EXPECT_EQ(var(A0, c.j), c.value) << "signal " << c.j << " raw " << c.raw;
    }
    // Raw 133 again, now as plain bytes: 0x85 in byte 30 is the low end of signal 49. This
    // confirms the first row without relying on put_signal.
    decode(A0, frame({{30, 0x85}, {31, 0x00}}));
    EXPECT_EQ(var(A0, 49), -23.349999999999998);
}

TEST_F(ObjectA, ByteOrderAndFieldsAcrossBytes)
{
    // The lowest byte comes first: 0x34, 0x12 give 0x1234, and bytes 2 to 5 give 0x04030201. The
    // 4.0 keeps the expected sum in double.
    decode(A0, frame({{0, 0x34}, {1, 0x12}, {2, 0x01}, {3, 0x02}, {4, 0x03}, {5, 0x04}}));
    EXPECT_EQ(var(A0, 1), 0x1234);
    EXPECT_EQ(var(A0, 2), 4.0 * (1 << 24) + 3 * (1 << 16) + 2 * (1 << 8) + 1);

    // Signal 9 has its low three bits in bits 5 to 7 of byte 11, so byte 12 starts at weight 8.
    // Byte 15 holds bits 1 to 6 of signal 13 (126, thus 1.26) and the two low bits of signal 14
    // (3, thus 0.03).
    struct Case {
        std::initializer_list<std::pair<int, uint8_T>> bytes;
        std::vector<std::pair<int, double>> changed;  // everything else as for a zero payload
    } cases[] = {
        {{{11, 0xE0}, {12, 0xFF}}, {{9, 2047}}},
        {{{11, 0x20}}, {{9, 1}}},
        {{{12, 0x01}}, {{9, 8}}},
        {{{15, 0xFF}}, {{13, 1.26}, {14, 0.03}}},
        {{{19, 0xFF}}, {{20, 1}, {21, 1}, {22, 1}, {23, 1}, {24, 1}, {25, 1}, {26, 1}, {27, 1}}},
        {{{49, 0x40}}, {{76, 1}}},
    };
    for (const Case &c : cases) {
        decode(A0, frame(c.bytes));
        std::vector<double> want = zero_a();
        for (auto [j, v] : c.changed) {
            want[j - 1] = v;
        }
        EXPECT_EQ(vars(A0), want) << "first byte " << c.bytes.begin()->first;
    }
}

TEST_F(ObjectA, FreeBitsChangeNothing)
{
    std::vector<int> free_bits = {111, 206, 207, 236, 237, 238, 239, 333, 334, 335, 367};
    for (int b = 265; b <= 271; ++b) {
        free_bits.push_back(b);
    }
    for (int b = 399; b < 512; ++b) {
        free_bits.push_back(b);
    }
    for (int bit : free_bits) {
        // Bit 333 becomes byte 41 with mask 0x20; % binds tighter than <<, so no brackets are
        // needed.
        decode(A3, frame({{bit / 8, static_cast<uint8_T>(1u << bit % 8)}}));
        EXPECT_EQ(vars(A3), zero_a()) << "bit " << bit;
    }
    // Nor does clearing them in an all-ones payload.
    MsgData f = filled(0xFF);
    for (int bit : free_bits) {
        f.data[bit / 8] &= static_cast<uint8_T>(~(1u << bit % 8));
    }
    decode(A3, f);
    const std::vector<double> ones_in_fields = vars(A3);
    decode(A3, filled(0xFF));
    EXPECT_EQ(vars(A3), ones_in_fields);
}

TEST_F(ObjectA, ShortFrame)
{
    // Eight bytes cover exactly signals 1 to 4, which take 2, 4, 1 and 1 bytes.
    decode(A0, filled(0xFF, 8));
    EXPECT_EQ(CANPKCAN_RXLEN[8], 8);
    std::vector<double> want = zero_a();
    want[0] = 65535;
    want[1] = 4294967295.0;
    want[2] = 255;
    want[3] = 2.5500000000000003;
    EXPECT_EQ(vars(A0), want) << "signals in bytes 8 and up decode as raw 0: 0, false or the offset";
    decode(A0, filled(0xFF, 12));
    EXPECT_EQ(var(A0, 9), 7) << "signal 9 keeps its bits from byte 11 with zeros above";
}

TEST_F(ObjectA, StartValuesUntilTheFirstFrame)
{
    EXPECT_EQ(var(A39, 37), 0.4);
    EXPECT_EQ(var(A39, 41), 1.2);
    EXPECT_EQ(var(A39, 49), -30);
    EXPECT_EQ(var(A39, 69), -8);
    // The port is still 0 while its variable already holds 0.4: start values are not copied to the
    // ports before a frame is decoded.
    EXPECT_EQ(port(A39, 37), 0);
    // 86 is the table index of object 39, from 8 + 2 * 39.
    EXPECT_EQ(CANPKCAN_MIDFRX[86], 6);
    EXPECT_EQ(CANPKCAN_RXLEN[86], 64);
    decode(A39, frame());
    EXPECT_EQ(var(A39, 37), 0) << "a zero payload differs from the start value";
    EXPECT_EQ(var(A39, 41), 0);
}

TEST_F(ObjectA, SamePayloadUnderEveryMember)
{
    MsgData f = frame();
    for (int i = 0; i < 50; ++i) {
        // The odd factor makes all 50 bytes different, so swapped bytes would show. Byte 49 holds
        // the last used bit, 398.
        f.data[i] = static_cast<uint8_T>(0x9D * i + 0x31);
    }
    decode(A0, f);
    const std::vector<double> want = vars(A0);
    for (const char *name : layout_a_members) {
        // Taken anew before each decode, so that a write into another member's variables is pinned
        // on the message that made it.
        CameraState before = CameraState::capture(*out);
        decode(name, f);
        EXPECT_EQ(vars(name), want) << name;
        expect_ports_follow_variables(name);
        for (const char *other : layout_a_members) {
            if (other != name) {
                const CameraMessage &o = msg(other);
                for (int p = o.first_port; p < o.first_port + o.count; ++p) {
                    ASSERT_EQ(camera_variable_bits(p), before.variables[p]) << name << " changed " << other;
                }
            }
        }
    }
    decode(A31, f);
    for (int j = 1; j <= 76; ++j) {
        EXPECT_EQ(camera_variable_bits(msg(A31).first_port + j - 1), camera_variable_bits(msg(A0).first_port + j - 1));
    }
    // Objects 30 and 31 are neighbours in the numbering: 3192 + 76 + 56 = 3324.
    EXPECT_EQ(msg(A31).first_port, 3324);
    EXPECT_EQ(msg(A31).number, 57);
}

}  // namespace
