// The records the initialisation builds: the model record, both child records
// with what they link, and the binding of every port to its slot of Aurelia_M3_B.
#include <array>
#include <string>

#include "tests/model/model_fixture.h"

namespace {

// The slot a port's type group gives it, computed from the types the message block
// declared: the number of earlier ports of the same type.
void *slot_by_rule(int port)
{
    // The table is built on the first call only; later calls just index it, so the loops over
    // thousands of ports don't recount the earlier ports each time.
    static std::array<int, CAMERA_PORTS> slot = [] {
        std::array<int, CAMERA_PORTS> s{};
        // One counter per data type, indexed by the type code itself, so a code above
        // DTYPE_POINTER would run past the array.
        int next[DTYPE_POINTER + 1] = {};
        for (int p = 0; p < CAMERA_PORTS; ++p) {
            // The port takes its type's current count and then raises it. Port 4512 gets 176
            // because 176 uint16 ports come before it, and port 4513, also uint16, gets 177.
            s[p] = next[camera_ports[p].type]++;
        }
        return s;
    }();
    Aurelia_M3_BlockOutputs &B = Aurelia_M3_B;
    const int i = slot[port];
    // The index comes from camera_ports but the group from the type in the port record, which the
    // block's sizes callback fills in. The result is therefore meaningful only after
    // Aurelia_M3_initialize, and only when both types agree.
    switch (Aurelia_M3_M_.mainBlock.outputPorts[port].dataType) {
    case DTYPE_DOUBLE: return &B.real[i];
    case DTYPE_UINT32: return &B.uint32[i];
    case DTYPE_UINT16: return &B.uint16[i];
    case DTYPE_UINT8: return &B.uint8[i];
    case DTYPE_INT8: return &B.int8[i];
    case DTYPE_BOOLEAN: return &B.boolean[i];
    // DTYPE_INT32 has no case because both int32 slots belong to the set-up block's outputs, not
    // to a message block port.
    default: return nullptr;
    }
}

}  // namespace

// No step runs between the initialisation and the test body, so the tests can expect zero ticks,
// model time 0.0 and the records just as they were built.
class ModelRecordsTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        Aurelia_M3_initialize();
    }
};

TEST_F(ModelRecordsTest, ModelRecordHoldsItsTimingAndPublishesItToTheChildren)
{
    // M has to stay a reference. Many checks below compare a stored pointer with the address of a
    // field in the same object, and a copy's fields would lie at other addresses.
    const Aurelia_M3_Model &M = Aurelia_M3_M_;
    EXPECT_EQ(Aurelia_M3_M, &Aurelia_M3_M_);
    EXPECT_EQ(M.childTable, M.childPointers);
    EXPECT_EQ(M.childPointers[0], &M.childRecords[0]);
    EXPECT_EQ(M.childPointers[1], &M.childRecords[1]);
    EXPECT_EQ(M.childCount, 2);
    EXPECT_EQ(M.runMode, 0);
    EXPECT_STREQ(M.solverRecord.solverKind, "FixedStepDiscrete");
    EXPECT_EQ(M.solverRecord.solverModeWord, 1);
    EXPECT_EQ(M.solverRecord.solverStep, 0.005);
    EXPECT_EQ(M.solverRecordPtr, &M.solverRecord);
    EXPECT_EQ(M.sfunStepSize, 0.005);
    EXPECT_EQ(M.baseRateStepSize, 0.005);
    EXPECT_EQ(M.modelStartTime, 0.0);
    EXPECT_EQ(M.modelFinalTime, -1.0);
    EXPECT_EQ(M.tickLow, 0u);
    EXPECT_EQ(M.tickHigh, 0u);
    EXPECT_EQ(M.timePtr, &M.modelTime[0]);
    EXPECT_EQ(M.rateSampleTimesPtr, M.rateSampleTimes);
    EXPECT_EQ(M.rateSampleTimes[0], 0.005);
    EXPECT_EQ(M.rateSampleOffsetsPtr, M.rateSampleOffsets);
    EXPECT_EQ(M.rateSampleOffsets[0], 0.0);
    EXPECT_EQ(M.rateTaskMapPtr, M.rateTaskMap);
    EXPECT_EQ(M.rateTaskMap[0], 0);
    EXPECT_EQ(M.rateSampleHitsPtr, M.rateSampleHits);
    EXPECT_EQ(M.rateSampleHits[0], 1);
    EXPECT_EQ(M.taskSampleHitsPtr, nullptr);

    // The information record: fifteen links in their order.
    const SfunInfo &info = M.sfunInfo;
    EXPECT_EQ(M.sfunInfoPtr, &info);
    // Links and fields are paired by index, and the loop takes its length from this array alone. A
    // new link needs its field at the same place in the second array, or the loop reads past its
    // end.
    const void *links[] = {info.errorStatus,   info.modelSampleTimeCount, info.taskTimeRefs,    info.modelStartTime,
                           info.modelFinalTime, info.lastOutputTime,      info.sfunStepSize,    info.stopRequested,
                           info.solverFlag2,   info.solverFlag1,          info.solverFlag3,     info.rateSampleHitsPtr,
                           info.taskSampleHitsPtr, info.runMode,          info.solverRecordPtr};
    // Each link holds the address of a model field, not its value, so a child sees later changes.
    // This also holds for fields that are pointers themselves: taskSampleHitsPtr is null above,
    // yet its link is not.
    const void *fields[] = {&M.errorStatus,    &M.modelSampleTimeCount, M.taskTimeRefs,      &M.modelStartTime,
                            &M.modelFinalTime, &M.lastOutputTime,       &M.sfunStepSize,     &M.stopRequested,
                            &M.solverFlag2,    &M.solverFlag1,          &M.solverFlag3,      &M.rateSampleHitsPtr,
                            &M.taskSampleHitsPtr, &M.runMode,           &M.solverRecordPtr};
    for (size_t i = 0; i < std::size(links); ++i) {
        EXPECT_EQ(links[i], fields[i]) << "link " << i + 1;
    }
    EXPECT_EQ(M.taskTimeRefs[0], M.timePtr);
    // The start value differs from the expected 0.0, so a call that returned true without writing
    // the time would still fail the test.
    real_T t = -1.0;
    EXPECT_TRUE(sfun_task_time(main_block(), &t));
    EXPECT_EQ(t, 0.0);
}

// Expected values for one child. The index selects both the record and, as 1 - index, the sibling
// it is compared with.
struct child_case {
    int index;
    const char *path;
    int32_T outputs, inputs, real_work, pointer_work, data_work;
};

// Deriving from ModelRecordsTest brings in its SetUp, so the model is initialised anew for each
// child.
class ModelChildRecordTest : public ModelRecordsTest, public ::testing::WithParamInterface<child_case> {};

TEST_P(ModelChildRecordTest, HoldsItsValuesAfterSetUp)
{
    const child_case &c = GetParam();
    Aurelia_M3_Model &M = Aurelia_M3_M_;
    SimStruct *S = &M.childRecords[c.index];
    EXPECT_STREQ(S->blockName, "sfcn");
    EXPECT_STREQ(S->path, c.path);
    EXPECT_EQ(S->parent, nullptr);
    EXPECT_EQ(S->root, S);
    EXPECT_EQ(S->model, &M);
    // The stamp depends on the size of SimStruct: a record 100 bytes larger raises it by 1000000.
    // It is computed here so that the test follows a change of the layout.
    EXPECT_EQ(S->versionStamp, static_cast<int32_T>(10000 * sizeof(SimStruct) + 229));
    EXPECT_EQ(S->outputPortCount, c.outputs);
    EXPECT_EQ(S->inputPortCount, c.inputs);
    EXPECT_EQ(S->continuousStateCount, 0);
    EXPECT_EQ(S->discreteStateCount, 0);
    EXPECT_EQ(S->sampleTimeCount, 1);
    EXPECT_EQ(S->expectedParameterCount, 0);
    EXPECT_EQ(S->givenParameterCount, 0);
    EXPECT_EQ(S->integerWorkCount, 0);
    EXPECT_EQ(S->realWorkCount, c.real_work);
    EXPECT_EQ(S->pointerWorkCount, c.pointer_work);
    EXPECT_EQ(S->dataWorkCount, c.data_work);
    EXPECT_EQ(S->modeCount, 0);
    EXPECT_EQ(S->zeroCrossingCount, 0);
    EXPECT_EQ(S->optionFlags, 32u);

    // The block declared an inherited sample time; the model's replaced it.
    EXPECT_EQ(S->sampleTimes[0], 0.005);
    EXPECT_EQ(S->offsetTimes[0], 0.0);
    EXPECT_EQ(S->sampleTimeTasks[0], 0);

    // The links, each to a record of this child's own.
    ASSERT_NE(S->blockInfo, nullptr);
    EXPECT_EQ(S->blockInfo->modelSfunInfo, &M.sfunInfo);
    ASSERT_NE(S->blockInfo->portInfo, nullptr);
    ASSERT_NE(S->extraMethods, nullptr);
    EXPECT_NE(S->extraMethods->thirdTable, nullptr);
    EXPECT_NE(S->extraMethods->fourthTable, nullptr);
    ASSERT_NE(S->statesInfo, nullptr);
    EXPECT_NE(S->statesInfo->periodicStates, nullptr);
    // 1 - index turns 0 into 1 and 1 into 0. If both children shared one of these records, what
    // one writes would overwrite the other's.
    const SimStruct *other = &M.childRecords[1 - c.index];
    EXPECT_NE(S->blockInfo, other->blockInfo);
    EXPECT_NE(S->sampleTimes, other->sampleTimes);

    // Every output port: width 1 read through its dimensions, connected, not merged.
    const PortInfo &ports = *S->blockInfo->portInfo;
    for (int p = 0; p < c.outputs; ++p) {
        const OutputPortRecord &o = S->outputPorts[p];
        // The dimensions pointer leads back to the width in the same record. Asserting this first
        // makes the read of dimensions[0] below valid, and ASSERT ends the test at the first bad
        // port instead of reporting thousands.
        ASSERT_EQ(o.dimensions, &o.width) << "port " << p;
        ASSERT_EQ(o.dimensions[0], 1) << "port " << p;
        ASSERT_EQ(o.dimensionCount, 1) << "port " << p;
        ASSERT_EQ(o.connected, 1) << "port " << p;
        ASSERT_EQ(o.attributeFlags & PORT_ATTR_MERGED, 0u) << "port " << p;
        ASSERT_EQ(o.complexity, 0) << "port " << p;
        ASSERT_EQ(ports.outputUnits[p], 0) << "port " << p;
        ASSERT_EQ(ports.outputContinuousFlags[p], 0) << "port " << p;
    }
}

// The numbers in each row follow the field order of child_case: outputs, inputs, real work,
// pointer work, data work. Swapping two of them still compiles, since all are int32_T.
INSTANTIATE_TEST_SUITE_P(Children, ModelChildRecordTest,
                         ::testing::Values(child_case{0, "Aurelia_M3/YMICANPK MainBlock/sfcn", 5437, 0, 1, 16, 2},
                                           child_case{1, "Aurelia_M3/YMICANPK ControllerSetup/sfcn", 2, 2, 0, 0, 0}),
                         [](const auto &info) { return info.param.index == 0 ? "MessageBlock" : "SetupBlock"; });

TEST_F(ModelRecordsTest, MessageBlockWorksInTheWorkRecord)
{
    SimStruct *S = main_block();
    EXPECT_EQ(S->inputPorts, nullptr);
    EXPECT_EQ(S->blockInfo->portInfo->inputUnits, nullptr);
    EXPECT_EQ(S->blockInfo->portInfo->inputContinuousFlags, nullptr);
    EXPECT_EQ(S->realWork, &Aurelia_M3_DW.mainRealWork);
    EXPECT_EQ(S->pointerWork, Aurelia_M3_DW.mainPointerWork);
    ASSERT_NE(S->dataWork, nullptr);
    EXPECT_NE(S->dataWorkAux, nullptr);
    // The same memory is reachable in two ways: record 0 describes the one double behind realWork,
    // record 1 the 16 pointers behind pointerWork. These two records are the data work count of 2
    // expected for this child.
    const DataWorkRecord &real = S->dataWork[0], &pointers = S->dataWork[1];
    EXPECT_EQ(real.width, 1);
    EXPECT_EQ(real.dataType, DTYPE_DOUBLE);
    EXPECT_EQ(real.complexity, 0);
    EXPECT_EQ(real.dataAddress, &Aurelia_M3_DW.mainRealWork);
    EXPECT_EQ(pointers.width, 16);
    EXPECT_EQ(pointers.dataType, DTYPE_POINTER);
    EXPECT_EQ(pointers.complexity, 0);
    EXPECT_EQ(pointers.dataAddress, Aurelia_M3_DW.mainPointerWork);
}

TEST_F(ModelRecordsTest, SetupBlockPortsLeadToItsSlots)
{
    SimStruct *S = setup_block();
    EXPECT_EQ(S->realWork, nullptr);
    EXPECT_EQ(S->pointerWork, nullptr);
    EXPECT_EQ(S->dataWork, nullptr);
    EXPECT_EQ(S->dataWorkAux, nullptr);

    // Both inputs read the first slot behind the message block's ports of that type, which end at
    // uint8[492] and boolean[2603].
    const void *inputs[] = {&Aurelia_M3_B.uint8[493], &Aurelia_M3_B.boolean[2604]};
    const int32_T input_types[] = {DTYPE_UINT8, DTYPE_BOOLEAN};
    for (int i = 0; i < 2; ++i) {
        const InputPortRecord &in = S->inputPorts[i];
        EXPECT_EQ(in.signalAddress, inputs[i]) << "input " << i;
        EXPECT_EQ(in.dataType, input_types[i]) << "input " << i;
        EXPECT_EQ(in.width, 1);
        EXPECT_EQ(in.dimensions, &in.width);
        EXPECT_EQ(in.dimensionCount, 1);
        EXPECT_EQ(in.directFeedthrough, 1);
        EXPECT_NE(in.attributeFlags & PORT_ATTR_CONTIGUOUS, 0u);
        EXPECT_EQ(in.connected, 1);
        EXPECT_EQ(in.reusingOutputPort, -1);
        EXPECT_EQ(S->blockInfo->portInfo->inputUnits[i], 0);
        EXPECT_EQ(S->blockInfo->portInfo->inputContinuousFlags[i], 0);
    }
    EXPECT_EQ(S->outputPorts[0].signalAddress, &Aurelia_M3_B.int32[0]);
    EXPECT_EQ(S->outputPorts[1].signalAddress, &Aurelia_M3_B.int32[1]);
    EXPECT_EQ(S->outputPorts[0].dataType, DTYPE_INT32);
    EXPECT_EQ(S->outputPorts[1].dataType, DTYPE_INT32);
}

// The slot of a port is the next free one of its type's group, in port order.
TEST_F(ModelRecordsTest, EveryMessageBlockPortIsBoundToItsSlot)
{
    const OutputPortRecord *ports = main_block()->outputPorts;
    for (int p = 0; p < CAMERA_PORTS; ++p) {
        // The type is checked before the address because slot_by_rule picks the group from the
        // record's type. A wrong type is then reported as such and not as a wrong slot.
        ASSERT_EQ(ports[p].dataType, camera_ports[p].type) << "port " << p;
        ASSERT_EQ(ports[p].signalAddress, slot_by_rule(p)) << "port " << p;
    }
}

// The pairs are written out as numbers, while slot_by_rule counts through camera_ports. A shift in
// that table that the model's binding shared would pass the test above but fail here.
TEST_F(ModelRecordsTest, FirstAndLastPortOfEachGroup)
{
    const OutputPortRecord *ports = main_block()->outputPorts;
    Aurelia_M3_BlockOutputs &B = Aurelia_M3_B;
    struct edge {
        int port;
        const void *slot;
    };
    // The last slots also account for every port: 2074 real, 43 uint32, 212 uint16, 493 uint8, 11
    // int8 and 2604 boolean slots make 5437, the message block's output count.
    const edge edges[] = {
        {6, &B.real[0]},       {5428, &B.real[2073]},    {1, &B.uint32[0]}, {5306, &B.uint32[42]},
        {0, &B.uint16[0]},     {5436, &B.uint16[211]},   {4, &B.uint8[0]},  {5431, &B.uint8[492]},
        {2, &B.int8[0]},       {151, &B.int8[10]},       {16, &B.boolean[0]}, {5435, &B.boolean[2603]},
        // The 57th signal of ICM_Object_Prot39_B and the first port behind it.
        {4512, &B.uint16[176]}, {4513, &B.uint16[177]},
    };
    for (const edge &e : edges) {
        EXPECT_EQ(ports[e.port].signalAddress, e.slot) << "port " << e.port;
    }
    // The slots behind the message block's belong to the constants and the set-up block.
    for (int p = 0; p < CAMERA_PORTS; ++p) {
        // A port bound to one of these five slots would overwrite the constant, or an input or
        // output of the set-up block, when its message is decoded.
        const void *a = ports[p].signalAddress;
        ASSERT_TRUE(a != &B.real[2074] && a != &B.uint8[493] && a != &B.boolean[2604] && a != &B.int32[0] &&
                    a != &B.int32[1])
            << "port " << p;
    }
}
