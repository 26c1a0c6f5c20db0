// The message table, numbering, initial conditions and port tables that the
// generator derives from the camera tables.
#include <algorithm>
#include <cstring>

#include "tests/model/camera_fixture.h"

namespace {

// One expected row of the message table. `index` counts from 0 in identifier order and `number`
// from 1 in name order, so the two differ for most rows. `first_port` is the sum of the counts of
// all lower numbers: number 1 has 30 ports, so number 2 starts at 30, and with its 8 ports number
// 3 starts at 38.
struct Member {
    const char *name;
    int32_T id;
    int index, number, count, first_port;
};

// The lane and road-edge messages, and the first and last messages of the object set.
const Member members[] = {
    {"ICM_Lanes_Host_Prot_A_1", 0x4C, 0, 1, 30, 0},
    {"ICM_Lanes_Host_Prot_A_2", 0x4D, 1, 2, 8, 30},
    {"ICM_Lanes_Host_Prot_B_1", 0x4E, 2, 3, 30, 38},
    {"ICM_Lanes_Host_Prot_B_2", 0x4F, 3, 4, 9, 68},
    {"ICM_Lanes_Road_Edge_Prot_Header", 0x6C, 4, 8, 24, 132},
    {"ICM_Lanes_Road_Edge_Prot_A", 0x6D, 5, 5, 18, 77},
    {"ICM_Lanes_Road_Edge_Prot_B", 0x6E, 6, 6, 18, 95},
    {"ICM_Lanes_Road_Edge_Prot_C", 0x6F, 7, 7, 19, 113},
    {"ICM_Object_Prot0_A", 0x91, 8, 9, 76, 156},
    {"ICM_Object_Prot38_B", 0xDE, 85, 72, 56, 4324},
    {"ICM_Object_Prot39_B", 0xE0, 87, 74, 57, 4456},
    {"ICM_Object_Prot9_B", 0xA4, 27, 88, 56, 5381},
};

TEST(CameraTables, MemberData)
{
    for (const Member &w : members) {
        const CameraMessage *m = camera_message_by_name(w.name);
        ASSERT_NE(m, nullptr) << w.name;
        EXPECT_EQ(m->id, w.id) << w.name;
        EXPECT_EQ(m->index, w.index) << w.name;
        EXPECT_EQ(m->number, w.number) << w.name;
        EXPECT_EQ(m->count, w.count) << w.name;
        EXPECT_EQ(m->first_port, w.first_port) << w.name;
        // The pointers are compared, so both lookups must lead to the same record and not to two
        // equal ones.
        EXPECT_EQ(camera_message_by_number(w.number), m);
    }
    // The objects end at 39 and the numbers at 88, so one step past either end must give a null
    // pointer.
    EXPECT_EQ(camera_message_by_name("ICM_Object_Prot40_A"), nullptr);
    EXPECT_EQ(camera_message_by_number(89), nullptr);
}

TEST(CameraTables, TableIndexFollowsIdentifiers)
{
    for (int i = 0; i < CAMERA_MESSAGES; ++i) {
        EXPECT_EQ(camera_messages[i].index, i);
        if (i > 0) {
            // Strictly less: this also rules out two messages with the same identifier.
            EXPECT_LT(camera_messages[i - 1].id, camera_messages[i].id);
        }
    }
    // The identifiers have gaps, so an index cannot be computed from an identifier: 0x4F has index
    // 3 and the next one, 0x6C, has index 4.
    EXPECT_EQ(camera_messages[3].id, 0x4F);
    EXPECT_EQ(camera_messages[4].id, 0x6C);
    EXPECT_EQ(camera_messages[8].id, 0x91);
    EXPECT_EQ(camera_messages[87].id, 0xE0);
}

TEST(CameraTables, MessageNumbersFollowByteWiseNameOrder)
{
    std::vector<const CameraMessage *> by_name;
    for (const CameraMessage &m : camera_messages) {
        by_name.push_back(&m);
    }
    std::sort(by_name.begin(), by_name.end(),
              [](const CameraMessage *a, const CameraMessage *b) { return std::strcmp(a->name, b->name) < 0; });
    // Running sum of the counts in name order. Each message must start where the one before ended,
    // which leaves no gap or overlap between port ranges.
    int port = 0;
    for (int k = 1; k <= CAMERA_MESSAGES; ++k) {
        EXPECT_EQ(by_name[k - 1]->number, k) << by_name[k - 1]->name;
        EXPECT_EQ(by_name[k - 1]->first_port, port) << by_name[k - 1]->name;
        port += by_name[k - 1]->count;
    }
    EXPECT_EQ(port, CAMERA_PORTS);
    // '9' sorts before '_': objects 10 to 19 come before object 1.
    EXPECT_LT(camera_message_by_name("ICM_Object_Prot19_B")->number, camera_message_by_name("ICM_Object_Prot1_A")->number);
}

TEST(CameraTables, PortsAndTheirSlots)
{
    // The next free slot of each data type, indexed by type. A port's slot is the number of
    // earlier ports of its own type.
    int per_type[16] = {};
    for (int p = 0; p < CAMERA_PORTS; ++p) {
        const CameraPort &port = camera_ports[p];
        const CameraMessage &m = camera_messages[port.message];
        EXPECT_EQ(port.slot, per_type[port.type]++) << "port " << p;
        // Signals count from 1, hence the minus one: port 155 is signal 24 of the message that
        // starts at port 132, and 132 + 24 - 1 = 155.
        EXPECT_EQ(m.first_port + port.signal - 1, p);
        EXPECT_EQ(m.rows[port.signal - 1].type, port.type);
    }
    // The six totals add up to 5437, the number of ports, so no port has another type.
    EXPECT_EQ(per_type[DTYPE_DOUBLE], 2074);
    EXPECT_EQ(per_type[DTYPE_UINT32], 43);
    EXPECT_EQ(per_type[DTYPE_UINT16], 212);
    EXPECT_EQ(per_type[DTYPE_UINT8], 493);
    EXPECT_EQ(per_type[DTYPE_INT8], 11);
    EXPECT_EQ(per_type[DTYPE_BOOLEAN], 2604);

    // Spot checks that do not depend on the loop above. They include the last slot of each type,
    // one less than its total: the 212 uint16 ports end at slot 211.
    struct Case {
        int port;
        DataTypeId type;
        int slot;
    } cases[] = {{0, DTYPE_UINT16, 0},    {6, DTYPE_DOUBLE, 0},      {2, DTYPE_INT8, 0},       {151, DTYPE_INT8, 10},
                 {4512, DTYPE_UINT16, 176}, {4513, DTYPE_UINT16, 177}, {5436, DTYPE_UINT16, 211}, {5428, DTYPE_DOUBLE, 2073},
                 {5306, DTYPE_UINT32, 42}, {5431, DTYPE_UINT8, 492},  {5435, DTYPE_BOOLEAN, 2603}};
    for (const Case &c : cases) {
        EXPECT_EQ(camera_ports[c.port].type, c.type) << "port " << c.port;
        EXPECT_EQ(camera_ports[c.port].slot, c.slot) << "port " << c.port;
    }
}

TEST(CameraTables, BindPointsPortsAtTheirSlots)
{
    // The test calls nothing after the construction: the ports must already point into the
    // object's own arrays by then.
    auto out = std::make_unique<CameraOutputs>();
    EXPECT_EQ(out->ports[0].signalAddress, &out->uint16[0]);
    EXPECT_EQ(out->ports[4512].signalAddress, &out->uint16[176]);
    EXPECT_EQ(out->ports[5435].signalAddress, &out->boolean[2603]);
    EXPECT_EQ(out->ports[151].signalAddress, &out->int8[10]);
    EXPECT_EQ(out->ports[1].signalAddress, &out->uint32[0]);
    EXPECT_EQ(out->ports[6].signalAddress, &out->real[0]);
    EXPECT_EQ(out->ports[4].signalAddress, &out->uint8[0]);
}

TEST(CameraTables, SignalVariablesByPort)
{
    // The variable's name carries message number and signal: port 4512 belongs to message 74,
    // which starts at port 4456, and 4456 + 57 - 1 = 4512.
    EXPECT_EQ(camera_ports[30].variable, &CANPKCAN_RX_Msg_2_Sgn_1);
    EXPECT_EQ(camera_ports[155].variable, &CANPKCAN_RX_Msg_8_Sgn_24);
    EXPECT_EQ(camera_ports[4512].variable, &CANPKCAN_RX_Msg_74_Sgn_57);
    EXPECT_EQ(camera_ports[5436].variable, &CANPKCAN_RX_Msg_88_Sgn_56);
}

using CameraInitialConditions = CameraDecoderTest;

TEST_F(CameraInitialConditions, FillTheMessageTable)
{
    for (int i = 0; i < CAMERA_MESSAGES; ++i) {
        EXPECT_EQ(CANPKCAN_MIDRX[i], camera_messages[i].id);
        EXPECT_EQ(CANPKCAN_MIDFRX[i], 6);
        EXPECT_EQ(CANPKCAN_RXLEN[i], 64);
        EXPECT_EQ(decode_table[i], camera_messages[i].decode);
    }
    // The decoder table goes by index, not by number: entry 4 is the road-edge header, whose
    // number is 8.
    EXPECT_EQ(decode_table[0], &YMICANPK_MAIN_CAN_copy_ICM_Lanes_Host_Prot_A_1);
    EXPECT_EQ(decode_table[4], &YMICANPK_MAIN_CAN_copy_ICM_Lanes_Road_Edge_Prot_Header);
    EXPECT_EQ(decode_table[14], &YMICANPK_MAIN_CAN_copy_ICM_Object_Prot3_A);
    EXPECT_EQ(decode_table[87], &YMICANPK_MAIN_CAN_copy_ICM_Object_Prot39_B);
}

TEST_F(CameraInitialConditions, RestoreStartValuesAndLengths)
{
    // A short frame and a full one disturb lengths and signals first, so that the second
    // initialization has something to restore.
    decode("ICM_Object_Prot0_A", filled(0xFF, 12));
    decode("ICM_Lanes_Road_Edge_Prot_Header", filled(0xFF));
    camera_initialize_conditions(decode_table);
    // The length array goes by table index and the variables by message number: the same message
    // is 8 here and 9 in the next line.
    EXPECT_EQ(CANPKCAN_RXLEN[8], 64);
    EXPECT_EQ(CANPKCAN_RX_Msg_9_Sgn_37, 0.4);
    EXPECT_EQ(CANPKCAN_RX_Msg_9_Sgn_1, 0);
    EXPECT_EQ(CANPKCAN_RX_Msg_8_Sgn_4, 6);
    EXPECT_EQ(CANPKCAN_RX_Msg_8_Sgn_21, 0.0);
    for (int p = 0; p < CAMERA_PORTS; ++p) {
        const CameraPort &port = camera_ports[p];
        const double init = camera_messages[port.message].rows[port.signal - 1].init;
        // Compared as doubles, which hold integers of up to 32 bits exactly. The assertion stops
        // at the first wrong port instead of reporting thousands.
        ASSERT_EQ(as_double(port.type, port.variable), init) << "port " << p;
    }
}

TEST_F(CameraInitialConditions, LeaveScratchWordsAlone)
{
    // Three different nonzero values, so that clearing any of the words or mixing them up would
    // show.
    unsignedTemp = 1;
    signedTemp = -2;
    ulong64Temp = 3;
    camera_initialize_conditions(decode_table);
    EXPECT_EQ(unsignedTemp, 1u);
    EXPECT_EQ(signedTemp, -2);
    EXPECT_EQ(ulong64Temp, 3u);
}

}  // namespace
