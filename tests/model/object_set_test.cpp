// The 80 object messages: numbering from the naming rules, independence of the
// members, and one payload under every member of a layout.
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "tests/model/camera_fixture.h"

namespace {

using ObjectSet = CameraDecoderTest;

// Checks the object messages as a family. The first tests derive identifiers, table indices,
// message numbers and port ranges from the object number and compare them with the message table.
// The later ones decode payloads to show that the two messages of an object leave each other's
// variables and ports alone, that a repeated decode changes nothing, and that members of one
// layout agree bit for bit. Table index and message number are different orders: the first follows
// the identifier, the second the name.
TEST_F(ObjectSet, NumbersFollowFromTheObjectNumber)
{
    for (int n = 0; n <= 39; ++n) {
        const std::string a = "ICM_Object_Prot" + std::to_string(n) + "_A";
        const std::string b = "ICM_Object_Prot" + std::to_string(n) + "_B";
        const CameraMessage &ma = msg(a.c_str());
        const CameraMessage &mb = msg(b.c_str());
        // Identifier and index both step by two per object, so the index is the identifier minus
        // 0x89: object 1 has 0x93 and index 10.
        EXPECT_EQ(ma.id, 0x91 + 2 * n) << a;
        EXPECT_EQ(mb.id, 0x92 + 2 * n) << b;
        EXPECT_EQ(ma.index, 8 + 2 * n) << a;
        EXPECT_EQ(mb.index, 9 + 2 * n) << b;
        EXPECT_EQ(mb.number, ma.number + 1) << b;
        // The B message follows its A message directly, after the 76 ports of A.
        EXPECT_EQ(mb.first_port, ma.first_port + 76) << b;
        EXPECT_EQ(ma.count, 76);
        EXPECT_EQ(mb.count, n == 39 ? 57 : 56);
        EXPECT_STREQ(ma.layout, "OBJECT_A");
        EXPECT_STREQ(mb.layout, n == 39 ? "OBJECT_B57" : (n >= 4 && n <= 9) ? "OBJECT_B2" : "OBJECT_B");
    }
}

TEST_F(ObjectSet, OrderOfNumbersAndPorts)
{
    // Numbers follow the names as text, where a digit sorts before the underscore: 0, 10 to 19, 1,
    // 20 to 29, 2, 30 to 39, 3. Objects 0 and 10 to 19 take 11 pairs of 132 ports from port 156,
    // so object 1 starts at 156 + 1452 = 1608.
    struct Case {
        const char *name;
        int number, first, last;
    } cases[] = {
        {"ICM_Object_Prot0_A", 9, 156, 231},     {"ICM_Object_Prot38_B", 72, 4324, 4379},
        {"ICM_Object_Prot19_B", 30, 1552, 1607}, {"ICM_Object_Prot1_A", 31, 1608, 1683},
        {"ICM_Object_Prot2_B", 54, 3136, 3191},  {"ICM_Object_Prot30_A", 55, 3192, 3267},
        {"ICM_Object_Prot39_B", 74, 4456, 4512}, {"ICM_Object_Prot3_A", 75, 4513, 4588},
    };
    for (const Case &c : cases) {
        const CameraMessage &m = msg(c.name);
        EXPECT_EQ(m.number, c.number) << c.name;
        EXPECT_EQ(m.first_port, c.first) << c.name;
        EXPECT_EQ(m.first_port + m.count - 1, c.last) << c.name;
    }
}

TEST_F(ObjectSet, FrameOfIdentifier0x93)
{
    const CameraMessage &m = camera_messages[10];
    ASSERT_EQ(m.id, 0x93);
    EXPECT_EQ(decode_table[10], &YMICANPK_MAIN_CAN_copy_ICM_Object_Prot1_A);
    MsgData f = filled(0xFF, 20);
    // The table entry is called directly here, so the test itself must point the frame at its own
    // bytes.
    f.dataPtr = f.data;
    decode_table[10](&f, 0, &out->S);
    EXPECT_EQ(CANPKCAN_RX_Msg_31_Sgn_1, 65535);
    // Signal 76 is a bit in byte 49, beyond the 20 bytes received, and therefore reads as 0.
    EXPECT_EQ(CANPKCAN_RX_Msg_31_Sgn_76, 0);
    EXPECT_EQ(CANPKCAN_RXLEN[10], 20);
    EXPECT_EQ(CANPKCAN_MIDFRX[10], 6);
    EXPECT_EQ(out->port_bits(1608), 65535u);
    EXPECT_EQ(m.first_port + m.count - 1, 1683);
}

TEST_F(ObjectSet, PairsAreIndependent)
{
    // B is decoded first so that it holds values other than its start values when A is decoded.
    // The second half swaps the roles, with A's state after its decode as the reference.
    decode("ICM_Object_Prot12_B", filled(0x5A));
    const CameraState before_a = CameraState::capture(*out);
    decode("ICM_Object_Prot12_A", filled(0xA5));
    const CameraState after_a = CameraState::capture(*out);
    const CameraMessage &b = msg("ICM_Object_Prot12_B");
    for (int p = b.first_port; p < b.first_port + b.count; ++p) {
        EXPECT_EQ(after_a.variables[p], before_a.variables[p]);
        EXPECT_EQ(after_a.ports[p], before_a.ports[p]);
    }
    EXPECT_EQ(after_a.rxlen[b.index], before_a.rxlen[b.index]);
    decode("ICM_Object_Prot12_B", filled(0x0F));
    const CameraMessage &a = msg("ICM_Object_Prot12_A");
    for (int p = a.first_port; p < a.first_port + a.count; ++p) {
        EXPECT_EQ(camera_variable_bits(p), after_a.variables[p]);
        EXPECT_EQ(out->port_bits(p), after_a.ports[p]);
    }
}

TEST_F(ObjectSet, DecodingTwiceGivesTheSame)
{
    MsgData f = filled(0xC3);
    decode("ICM_Object_Prot27_B", f);
    const CameraState once = CameraState::capture(*out);
    decode("ICM_Object_Prot27_B", f);
    EXPECT_EQ(CameraState::capture(*out), once);
}

// Every member of a layout gives one payload the same values, each in its own
// variables and ports.
TEST_F(ObjectSet, SamePayloadUnderAllMembersOfALayout)
{
    // Groups the whole message table, so layouts outside the object messages are compared too. A
    // layout with one member is merely compared with itself.
    std::map<std::string, std::vector<const CameraMessage *>> by_layout;
    for (const CameraMessage &m : camera_messages) {
        by_layout[m.layout].push_back(&m);
    }
    ASSERT_EQ(by_layout["OBJECT_A"].size(), 40u);
    // Of the 40 B messages, six belong to OBJECT_B2 and one to OBJECT_B57, which leaves 33.
    ASSERT_EQ(by_layout["OBJECT_B"].size(), 33u);
    ASSERT_EQ(by_layout["OBJECT_B2"].size(), 6u);
    // A fixed seed repeats the same payloads on each run, so a failure can be reproduced.
    std::mt19937 rng(99);
    for (int round = 0; round < 20; ++round) {
        // The remainder by 65 gives lengths from 0 to 64, both ends included, so empty and cut-off
        // frames take part.
        MsgData f = frame({}, rng() % 65);
        for (uint32_T i = 0; i < f.length; ++i) {
            f.data[i] = static_cast<uint8_T>(rng());
        }
        for (const auto &[layout, members] : by_layout) {
            for (const CameraMessage *m : members) {
                decode(m->name, f);
            }
            const CameraMessage &first = *members.front();
            for (const CameraMessage *m : members) {
                for (int j = 0; j < m->count; ++j) {
                    // Compares bit patterns, which also tells 0.0 from -0.0. Members of a layout
                    // must have equal counts, as j indexes both.
                    ASSERT_EQ(camera_variable_bits(m->first_port + j), camera_variable_bits(first.first_port + j))
                        << layout << ": " << m->name << " signal " << j + 1;
                    ASSERT_EQ(out->port_bits(m->first_port + j), out->port_bits(first.first_port + j))
                        << layout << ": " << m->name << " port of signal " << j + 1;
                }
                // The length is at most 64 and so survives the narrowing to eight bits.
                ASSERT_EQ(CANPKCAN_RXLEN[m->index], static_cast<uint8_T>(f.length));
            }
        }
    }
}

}  // namespace
