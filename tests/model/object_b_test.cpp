// Object B messages: layout B, its 57-signal variant and layout B2.
#include "tests/model/camera_fixture.h"

namespace {

// Checks the second message of an object in its three forms: 56 signals, the same with a 57th
// signal in bytes 50 and 51, and a form where signal 20 has no offset. The tests decode a payload,
// then compare the variables exactly with a zero-payload vector in which the touched signals are
// replaced. Because the three forms agree on the other signals, one expected vector serves them
// all, with small adjustments for signals 20 and 57.
constexpr const char *B0 = "ICM_Object_Prot0_B";
constexpr const char *B3 = "ICM_Object_Prot3_B";
constexpr const char *B4 = "ICM_Object_Prot4_B";
constexpr const char *B39 = "ICM_Object_Prot39_B";

const char *const layout_b2_members[] = {"ICM_Object_Prot4_B", "ICM_Object_Prot5_B", "ICM_Object_Prot6_B",
                                         "ICM_Object_Prot7_B", "ICM_Object_Prot8_B", "ICM_Object_Prot9_B"};

// Gives 56 values even for the 57-signal form, so callers either cut that message's result to 56
// or append a value. With b2 set, signal 20 loses its -65.
std::vector<double> zero_b(bool b2 = false)
{
    std::vector<double> v(56, 0.0);
    const std::pair<int, double> offsets[] = {{2, -120},  {6, -50},     {10, -200},  {14, -100},  {18, -65},
                                              {20, -65},  {22, -3.14},  {28, -2.234}, {30, -1.571}, {34, -1.571},
                                              {38, -1.571}, {43, -1.571}, {47, -1.571}};
    for (auto [j, value] : offsets) {
        v[j - 1] = value;
    }
    if (b2) {
        v[20 - 1] = 0;
    }
    return v;
}

using ObjectB = CameraDecoderTest;

TEST_F(ObjectB, StartValuesThenZeroPayload)
{
    EXPECT_EQ(var(B0, 20), 0) << "start value, although its offset is -65";
    EXPECT_EQ(var(B0, 18), -65);
    EXPECT_EQ(var(B0, 2), -120);
    // Variable 2 already starts at its offset, but its port stays 0 until a frame is decoded.
    EXPECT_EQ(port(B0, 2), 0);
    decode(B0, frame());
    EXPECT_EQ(var(B0, 20), -65);
    EXPECT_EQ(var(B0, 18), -65);
    EXPECT_EQ(vars(B0), zero_b());
    for (const char *name : {B3, B39}) {
        decode(name, frame());
        std::vector<double> got = vars(name);
        // Cut to 56 so that the 57-signal message can be compared with the common vector.
        EXPECT_EQ(std::vector<double>(got.begin(), got.begin() + 56), zero_b()) << name;
    }
    expect_ports_follow_variables(B0);
}

TEST_F(ObjectB, AllOnesPayload)
{
    for (const char *name : {B0, B3, B39}) {
        decode(name, filled(0xFF));
        // Signal 2 has 13 bits: 8191 * 0.05 - 120 = 289.55. Signal 20 has 11: 2047 * 0.05 - 65 =
        // 37.35, with the last digits set by the single rounding.
        const std::pair<int, double> listed[] = {
            {1, 65535},         {2, 289.55}, {4, 204.75},   {6, 52.35000000000001}, {10, 619.1500000000001},
            {12, 409.55},       {18, 139.75}, {20, 37.35000000000001}, {22, 7.09},  {28, 5.956},
            {30, 1.7056000000000002}, {32, 1.6382}, {51, 3}, {56, 2047}};
        for (auto [j, v] : listed) {
            EXPECT_EQ(var(name, j), v) << name << " signal " << j;
        }
        for (int j = 3; j <= 55; ++j) {
            // The type comes from the message's own row table, so no list of flag numbers is
            // needed here.
            if (msg(name).rows[j - 1].type == DTYPE_BOOLEAN) {
                EXPECT_EQ(var(name, j), 1) << name << " boolean " << j;
            }
        }
        expect_ports_follow_variables(name);
    }
    EXPECT_EQ(var(B39, 57), 65535);
    // Signal 56 ends at bit 399, the top bit of byte 49, so 50 bytes are just enough for its full
    // 2047.
    decode(B0, filled(0xFF, 50));
    EXPECT_EQ(var(B0, 56), 2047) << "bytes 0 to 49 carry the whole layout";
}

TEST_F(ObjectB, FusedMultiplyAddOfSignalTwo)
{
    // 0x0205 is 517, and 517 * 0.05 - 120 is -94.15 on paper. The expected double is its
    // neighbour, which a product rounded before the addition would miss.
    decode(B3, frame({{2, 0x05}, {3, 0x02}}));
    EXPECT_EQ(var(B3, 2), -94.14999999999999) << "raw 517; a separate multiply and add give -94.15";
    EXPECT_NE(var(B3, 2), 517 * 0.05 - 120);
}

TEST_F(ObjectB, SingleBytes)
{
    // Signal 51 has its low bit in bit 7 of byte 47 and its high bit in bit 0 of byte 48, hence 1,
    // 2 and 3. Signal 56 starts at bit 5 of byte 48, so bit 0 of byte 49 weighs 8. Byte 6 alone
    // gives 255 * 0.05 - 50 = -37.25.
    struct Case {
        std::initializer_list<std::pair<int, uint8_T>> bytes;
        std::vector<std::pair<int, double>> changed;  // everything else as for a zero payload
    } cases[] = {
        {{{6, 0xFF}}, {{6, -37.25}}},  // signal 4's four-byte window includes byte 6
        {{{47, 0x80}, {48, 0x01}}, {{51, 3}}},
        {{{47, 0x80}}, {{51, 1}}},
        {{{48, 0x01}}, {{51, 2}}},
        {{{49, 0x01}}, {{56, 8}}},
        {{{48, 0x20}}, {{56, 1}}},
        {{{11, 0x80}}, {{12, 0.05}}},
    };
    for (const Case &c : cases) {
        decode(B3, frame(c.bytes));
        std::vector<double> want = zero_b();
        for (auto [j, v] : c.changed) {
            want[j - 1] = v;
        }
        EXPECT_EQ(vars(B3), want) << "first byte " << c.bytes.begin()->first;
    }
}

TEST_F(ObjectB, FreeBitsChangeNothing)
{
    const std::pair<int, int> free_ranges[] = {{43, 47},   {71, 79},   {109, 111}, {137, 143}, {169, 175}, {237, 239},
                                               {269, 271}, {301, 303}, {333, 335}, {365, 367}, {400, 511}};
    for (auto [first, last] : free_ranges) {
        for (int bit = first; bit <= last; ++bit) {
            decode(B3, frame({{bit / 8, static_cast<uint8_T>(1u << bit % 8)}}));
            EXPECT_EQ(vars(B3), zero_b()) << "bit " << bit;
            // Bits 400 to 415 are free in B3 but carry signal 57 in B39, so B39 joins the check
            // from bit 416.
            if (bit >= 416) {
                decode(B39, frame({{bit / 8, static_cast<uint8_T>(1u << bit % 8)}}));
                std::vector<double> want = zero_b();
                want.push_back(0);
                EXPECT_EQ(vars(B39), want) << "bit " << bit;
            }
        }
    }
}

TEST_F(ObjectB, FiftySeventhSignal)
{
    decode(B39, frame({{50, 0x34}, {51, 0x12}}));
    EXPECT_EQ(var(B39, 57), 0x1234);
    EXPECT_EQ(CANPKCAN_RX_Msg_74_Sgn_57, 4660);
    EXPECT_EQ(port(B39, 57), 4660);
    // Signal 57 sits 56 ports after the first: 4456 + 56 = 4512.
    EXPECT_EQ(msg(B39).first_port + 56, 4512);
    decode(B3, frame({{50, 0x34}, {51, 0x12}}));
    EXPECT_EQ(vars(B3), zero_b()) << "bytes 50 and 51 are free in plain layout B";
}

TEST_F(ObjectB, B2DropsTheOffsetOfSignalTwenty)
{
    decode(B4, frame());
    EXPECT_EQ(vars(B4), zero_b(true));
    EXPECT_EQ(var(B4, 20), 0) << "the same before and after a zero payload";

    decode(B4, filled(0xFF));
    EXPECT_EQ(var(B4, 20), 102.35000000000001);
    EXPECT_EQ(var(B4, 18), 139.75);

    // The 11 bits of signal 20 are the top three of byte 19 and all of byte 20; no other signal
    // may move.
    decode(B4, frame({{19, 0xE0}, {20, 0xFF}}));
    std::vector<double> want = zero_b(true);
    want[20 - 1] = 102.35000000000001;
    EXPECT_EQ(vars(B4), want);

    // Raw 1300: exactly 65 without the offset; the fused result under layout B is not 0.
    MsgData f = frame({{19, 0x80}, {20, 0xA2}});
    // 0x80 puts 4 into the low three bits and 0xA2 adds 162 * 8 = 1296, together 1300.
    decode(B4, f);
    decode(B3, f);
    EXPECT_EQ(var(B4, 20), 65.0);
    EXPECT_EQ(var(B3, 20), 3.608224830031759e-15);

    // Signal 20 lies 19 ports after the message's first port, 4721. The port table must point at
    // the variable of message 78.
    EXPECT_EQ(msg(B4).first_port + 19, 4740);
    EXPECT_EQ(camera_ports[4740].variable, &CANPKCAN_RX_Msg_78_Sgn_20);
}

TEST_F(ObjectB, SamePayloadUnderEveryB2MemberAndUnderB)
{
    MsgData f = frame();
    for (int i = 0; i < 64; ++i) {
        f.data[i] = static_cast<uint8_T>(0x5B * i + 0x17);
    }
    decode(B3, f);
    const std::vector<double> as_b = vars(B3);
    for (const char *name : layout_b2_members) {
        decode(name, f);
        std::vector<double> got = vars(name);
        // The same raw value differs by the offset of 65. Signal 20 is then overwritten with
        // layout B's value so that one comparison covers the other 55.
        EXPECT_NE(got[20 - 1], as_b[20 - 1]) << name;
        got[20 - 1] = as_b[20 - 1];
        EXPECT_EQ(got, as_b) << name << ": only signal 20 differs from layout B";
        expect_ports_follow_variables(name);
    }
    for (const char *name : layout_b2_members) {
        // The loop above shows just that signal 20 differs from layout B; here the members must
        // also agree on its value.
        EXPECT_EQ(var(name, 20), var(B4, 20)) << name;
    }
}

}  // namespace
