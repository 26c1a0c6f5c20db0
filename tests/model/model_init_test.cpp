// The model's initialisation: its order, its three early exits, the records it
// builds for both children, the port binding, the trace pointers, host service 31,
// and that every initialisation builds the same state.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "frame/heap.h"
#include "host/module_ids.h"
#include "tests/model/model_fixture.h"

using hostlink::hsvc_be32;
using hostlink::hsvc_buffer;
using hostlink::hsvc_program_builder;
using hostlink::hsvc_var;

namespace {

const std::vector<std::string> all_callbacks = {
    "MAIN register",    "MAIN sizes",  "MAIN sample times",       "SETUP register",
    "SETUP sizes",      "SETUP sample times", "MAIN start",       "SETUP start",
    "MAIN initial conditions", "SETUP initial conditions",
};

std::vector<std::string> callbacks_up_to(const std::string &last)
{
    std::vector<std::string> out;
    for (const std::string &c : all_callbacks) {
        out.push_back(c);
        if (c == last) {
            break;
        }
    }
    return out;
}

uint32_T *const trace_pointers[] = {&p_0_Aurelia_M3_real_T_0,  &p_0_Aurelia_M3_uint32_T_1, &p_0_Aurelia_M3_int32_T_2,
                                     &p_0_Aurelia_M3_uint16_T_3, &p_0_Aurelia_M3_uint8_T_4,  &p_0_Aurelia_M3_int8_T_5,
                                           &p_0_Aurelia_M3_boolean_T_6, &p_1_Aurelia_M3_real_T_0,  &p_1_Aurelia_M3_boolean_T_1,
                                           &p_1_Aurelia_M3_uint8_T_2,  &p_2_Aurelia_M3_real_T_0};

std::vector<uint32_T> trace_values()
{
    std::vector<uint32_T> v;
    for (const uint32_T *p : trace_pointers)
        v.push_back(*p);
    return v;
}

// As the image is loaded, before any test initialises the model.
const std::vector<uint32_T> trace_values_at_load = trace_values();

void clear_trace_pointers()
{
    for (uint32_T *p : trace_pointers)
        *p = 0;
}

}  // namespace

TEST(ModelTracePointers, AreNullBeforeTheFirstInitialisation)
{
    EXPECT_EQ(trace_values_at_load, std::vector<uint32_T>(std::size(trace_pointers), 0u));
}

class ModelInitTest : public ModelTest {
protected:
    // A program of host service 31 that captures the service time and the first
    // trace pointer into a linear buffer; runs31() counts its runs.
    void attach_service31_program()
    {
        buffer31 = host_alloc(256);
        hsvc_program_builder b(hsvc_buffer::linear);
        b.capture({hsvc_var::direct(4, at(&p_0_Aurelia_M3_real_T_0))}, true);
        b.descriptor().start = at(buffer31);
        b.descriptor().end = at(buffer31) + 256;
        sample31 = b.sample_bytes();
        ASSERT_EQ(add(31, b), 0);
    }
    unsigned runs31() const
    {
        return buffer31 ? (uint32_t(desc_of(31, 0)->write) - at(buffer31)) / sample31 : 0;
    }

    // The state the order of the initialisation shows in, as one line.
    std::string state() const
    {
        const OutputPortRecord &last = Aurelia_M3_M_.mainBlock.outputPorts[CAMERA_PORTS - 1];
        char text[200];
        std::snprintf(text, sizeof text, "bound=%d sized=%d connected=%d setup=%d trc=%d svc31=%u switch=%d",
                      last.signalAddress != nullptr, last.dataType == DTYPE_UINT16, last.connected,
                      Aurelia_M3_M_.childRecords[1].path != nullptr, p_0_Aurelia_M3_real_T_0 != 0, runs31(),
                      Aurelia_M3_B.boolean[AURELIA_M3_TRANSCEIVER_SLOT]);
        return text;
    }

    uint8_t *buffer31 = nullptr;
    uint32_t sample31 = 1;
};

TEST_F(ModelInitTest, RunsItsStepsInOrder)
{
    attach_service31_program();
    clear_trace_pointers();
    Aurelia_M3_P.setupTransceiverSwitch = 1;
    std::vector<std::string> seen;
    fake_sfun::on_call = [&](const std::string &event, SimStruct *) { seen.push_back(event + ": " + state()); };

    Aurelia_M3_initialize();

    const std::vector<std::string> expected = {
        // The message block's ports are bound before it registers and sizes itself,
        // and connected only after; the set-up block's record is still empty.
        "MAIN register: bound=1 sized=0 connected=0 setup=0 trc=0 svc31=0 switch=0",
        "MAIN sizes: bound=1 sized=0 connected=0 setup=0 trc=0 svc31=0 switch=0",
        "MAIN sample times: bound=1 sized=1 connected=0 setup=0 trc=0 svc31=0 switch=0",
        // The set-up block only after the whole message block.
        "SETUP register: bound=1 sized=1 connected=1 setup=1 trc=0 svc31=0 switch=0",
        "SETUP sizes: bound=1 sized=1 connected=1 setup=1 trc=0 svc31=0 switch=0",
        "SETUP sample times: bound=1 sized=1 connected=1 setup=1 trc=0 svc31=0 switch=0",
        // Trace pointers, then service 31 once, then the starts; the transceiver
        // switch reaches its slot between the two starts.
        "MAIN start: bound=1 sized=1 connected=1 setup=1 trc=1 svc31=1 switch=0",
        "SETUP start: bound=1 sized=1 connected=1 setup=1 trc=1 svc31=1 switch=1",
        "MAIN initial conditions: bound=1 sized=1 connected=1 setup=1 trc=1 svc31=1 switch=1",
        "SETUP initial conditions: bound=1 sized=1 connected=1 setup=1 trc=1 svc31=1 switch=1",
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(Aurelia_M3_M_.errorStatus, nullptr);

    // Service 31 ran with the time value 0 and saw the trace pointers set.
    EXPECT_EQ(hsvc_be32(buffer31), 0u);
    EXPECT_EQ(hsvc_be32(buffer31 + 4), 0u);
    EXPECT_EQ(hsvc_be32(buffer31 + 8), board::addr(&Aurelia_M3_B));
}

struct early_exit_case {
    const char *failing;  // callback that leaves an error status
    const char *last;     // last callback that runs
};

class ModelInitEarlyExitTest : public ModelTest, public ::testing::WithParamInterface<early_exit_case> {};

TEST_P(ModelInitEarlyExitTest, StopsAtTheNextErrorTest)
{
    fake_sfun::fail_at = GetParam().failing;
    Aurelia_M3_P.setupTransceiverSwitch = 1;

    Aurelia_M3_initialize();

    EXPECT_EQ(fake_sfun::trace, callbacks_up_to(GetParam().last));
    EXPECT_STREQ(Aurelia_M3_M_.errorStatus, fake_sfun::fail_text);
    // The switch reaches its slot only when the message block's start succeeded.
    const bool main_started = std::string(GetParam().last) != "MAIN start";
    EXPECT_EQ(Aurelia_M3_B.boolean[AURELIA_M3_TRANSCEIVER_SLOT], main_started ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, ModelInitEarlyExitTest,
    ::testing::Values(
        // Nothing tests the registrations, sizes and sample times: seen after the first start.
        early_exit_case{"MAIN register", "MAIN start"}, early_exit_case{"MAIN sizes", "MAIN start"},
        early_exit_case{"SETUP sample times", "MAIN start"}, early_exit_case{"MAIN start", "MAIN start"},
        early_exit_case{"SETUP start", "SETUP start"},
        early_exit_case{"MAIN initial conditions", "MAIN initial conditions"},
        // No test after the last step.
        early_exit_case{"SETUP initial conditions", "SETUP initial conditions"}),
    [](const auto &info) {
        std::string name = info.param.failing;
        for (char &c : name) {
            c = c == ' ' ? '_' : c;
        }
        return name;
    });

TEST_F(ModelInitTest, AnErrorStatusLeftFromBeforeStopsNothing)
{
    Aurelia_M3_M_.errorStatus = "left over";
    Aurelia_M3_initialize();
    EXPECT_EQ(fake_sfun::trace, all_callbacks);
    EXPECT_EQ(Aurelia_M3_M_.errorStatus, nullptr);
}

// A failed allocation in the message block's start stops the initialisation there:
// nothing writes into the missing decoder table. After the terminate the frame runs
// then, the next initialisation allocates and completes.
TEST_F(ModelInitTest, AFailedAllocationOfTheMessageBlockStopsBeforeItsTablesAreUsed)
{
    // The start makes nine allocations; each one in turn fails.
    for (unsigned n = 1; n <= 9; ++n) {
        SCOPED_TRACE(n);
        fake_sfun::reset();
        msg_error_clear();
        heap_fail_nth_alloc(n);
        Aurelia_M3_initialize();
        heap_fail_nth_alloc(0);

        EXPECT_EQ(fake_sfun::trace, callbacks_up_to("MAIN start"));
        EXPECT_NE(Aurelia_M3_M_.errorStatus, nullptr);
        EXPECT_EQ(msg_last_error_number(), 10102);
        EXPECT_EQ(msg_last_error_submodule(), MSG_SM_CANBLOCKSET);
        EXPECT_EQ(fake_sfun::work(fake_sfun::PW_DECODE_TABLE), nullptr);

        Aurelia_M3_terminate();
        fake_sfun::trace.clear();
        initialise_as_the_frame_does();
        EXPECT_EQ(fake_sfun::trace, all_callbacks);
        EXPECT_NE(fake_sfun::work(fake_sfun::PW_DECODE_TABLE), nullptr);
        EXPECT_EQ(fake_sfun::main_block.null_writes, 0u);
        Aurelia_M3_terminate();
    }
}

// Whatever stopped an initialisation, the terminate after it leaves nothing that
// the next one would write through.
TEST_F(ModelInitTest, AnInitialisationAfterAFailedOneAndItsTerminateIsComplete)
{
    for (const char *failing : {"MAIN start", "SETUP start", "MAIN initial conditions"}) {
        SCOPED_TRACE(failing);
        fake_sfun::reset();
        fake_sfun::fail_at = failing;
        Aurelia_M3_initialize();
        Aurelia_M3_terminate();

        fake_sfun::fail_at.clear();
        fake_sfun::trace.clear();
        initialise_as_the_frame_does();
        EXPECT_EQ(fake_sfun::trace, all_callbacks);
        for (int e = fake_sfun::PW_DECODE_TABLE; e <= fake_sfun::PW_LAST_TIME; ++e) {
            EXPECT_NE(fake_sfun::work(e), nullptr) << "work entry " << e;
        }
        EXPECT_EQ(fake_sfun::main_block.null_writes, 0u);
        Aurelia_M3_terminate();
    }
}

TEST_F(ModelInitTest, InitialisingTwiceBuildsTheSameState)
{
    Aurelia_M3_P.setupTransceiverSwitch = 1;
    initialise_as_the_frame_does();
    const auto model = bytes_of(&Aurelia_M3_M_, sizeof Aurelia_M3_M_);
    const auto outputs = bytes_of(&Aurelia_M3_B, sizeof Aurelia_M3_B);
    const real_T real_work = Aurelia_M3_DW.mainRealWork;
    const uint32_T trace_pointer = p_0_Aurelia_M3_boolean_T_6;

    // A run between them changes the records; the terminate and the second
    // initialisation undo it all.
    for (int i = 0; i < 3; ++i) {
        step();
    }
    Aurelia_M3_initialize();  // the frame's clears come after this
    Aurelia_M3_terminate();
    initialise_as_the_frame_does();

    EXPECT_TRUE(bytes_of(&Aurelia_M3_M_, sizeof Aurelia_M3_M_) == model);
    EXPECT_TRUE(bytes_of(&Aurelia_M3_B, sizeof Aurelia_M3_B) == outputs);
    EXPECT_EQ(Aurelia_M3_DW.mainRealWork, real_work);
    EXPECT_EQ(p_0_Aurelia_M3_boolean_T_6, trace_pointer);
}

TEST_F(ModelInitTest, ReinitialisationClearsTheWorkRecordBeforeTheChildrenStart)
{
    initialise_as_the_frame_does();
    for (int i = 0; i < 3; ++i)
        step();
    std::memset(&Aurelia_M3_DW, 0xA5, sizeof Aurelia_M3_DW);  // what a run may leave
    const std::vector<uint8_t> zero(sizeof Aurelia_M3_DW, 0);
    std::vector<std::string> dirty;  // callbacks that saw the record not yet cleared
    bool first = true;
    fake_sfun::on_call = [&](const std::string &event, SimStruct *) {
        if (first && bytes_of(&Aurelia_M3_DW, sizeof Aurelia_M3_DW) != zero)
            dirty.push_back(event);
        first = false;
    };
    Aurelia_M3_initialize();
    fake_sfun::on_call = nullptr;
    EXPECT_FALSE(first) << "no child was called";
    EXPECT_TRUE(dirty.empty()) << dirty.front();
}

TEST_F(ModelInitTest, TerminateLeavesTheRecordsAndTracePointersAsTheyAre)
{
    initialise_as_the_frame_does();
    for (int i = 0; i < 3; ++i)
        step();
    const auto model = bytes_of(&Aurelia_M3_M_, sizeof Aurelia_M3_M_);
    const auto outputs = bytes_of(&Aurelia_M3_B, sizeof Aurelia_M3_B);
    const std::vector<uint32_T> traces = trace_values();
    Aurelia_M3_terminate();  // the children free their own work (Aurelia_M3_DW); the model clears nothing
    EXPECT_TRUE(bytes_of(&Aurelia_M3_M_, sizeof Aurelia_M3_M_) == model);
    EXPECT_TRUE(bytes_of(&Aurelia_M3_B, sizeof Aurelia_M3_B) == outputs);
    EXPECT_EQ(trace_values(), traces);
    EXPECT_NE(traces.front(), 0u);
}

TEST_F(ModelInitTest, LeavesEveryOutputSlotZeroButTheTransceiverSwitch)
{
    for (int i = 0; i < 2; ++i) {
        step();  // would leave values behind
    }
    Aurelia_M3_P.setupTransceiverSwitch = 1;
    Aurelia_M3_P.setupControllerId = 9;
    Aurelia_M3_P.constantValue = 3.5;
    Aurelia_M3_initialize();

    Aurelia_M3_BlockOutputs expected{};
    expected.boolean[AURELIA_M3_TRANSCEIVER_SLOT] = 1;
    EXPECT_TRUE(bytes_of(&Aurelia_M3_B, sizeof Aurelia_M3_B) == bytes_of(&expected, sizeof expected));
    // The parameters are the host's: an initialisation leaves them alone.
    EXPECT_EQ(Aurelia_M3_P.setupControllerId, 9);
    EXPECT_EQ(Aurelia_M3_P.constantValue, 3.5);
}

TEST_F(ModelInitTest, SetsBit31OfTheServiceFlagsAndKeepsTheOthers)
{
    hsvc_host_service->service_flags = 0x5u;
    Aurelia_M3_initialize();
    EXPECT_EQ(uint32_t(hsvc_host_service->service_flags), 0x80000005u);
    Aurelia_M3_initialize();
    EXPECT_EQ(uint32_t(hsvc_host_service->service_flags), 0x80000005u);
}

TEST_F(ModelInitTest, SetsTheTracePointersToTheGroupsOfTheThreeRecords)
{
    clear_trace_pointers();
    Aurelia_M3_initialize();
    const uint32_T b = board::addr(&Aurelia_M3_B);
    EXPECT_EQ(p_0_Aurelia_M3_real_T_0, b);
    EXPECT_EQ(p_0_Aurelia_M3_uint32_T_1, b + 2075 * 8);
    EXPECT_EQ(p_0_Aurelia_M3_int32_T_2, b + 2075 * 8 + 43 * 4);
    EXPECT_EQ(p_0_Aurelia_M3_uint16_T_3, b + 2075 * 8 + 45 * 4);
    EXPECT_EQ(p_0_Aurelia_M3_uint8_T_4, b + 2075 * 8 + 45 * 4 + 212 * 2);
    EXPECT_EQ(p_0_Aurelia_M3_int8_T_5, b + 2075 * 8 + 45 * 4 + 212 * 2 + 494);
    EXPECT_EQ(p_0_Aurelia_M3_boolean_T_6, b + 17709);
    EXPECT_EQ(p_1_Aurelia_M3_real_T_0, board::addr(&Aurelia_M3_P));
    EXPECT_EQ(p_1_Aurelia_M3_boolean_T_1, p_1_Aurelia_M3_real_T_0 + 56);
    EXPECT_EQ(p_1_Aurelia_M3_uint8_T_2, p_1_Aurelia_M3_boolean_T_1 + 1);
    EXPECT_EQ(p_2_Aurelia_M3_real_T_0, board::addr(&Aurelia_M3_DW));
    // The host reads the values behind them: the groups hold what the model writes.
    step();
    EXPECT_EQ(*board::unchecked<uint8_T>(p_0_Aurelia_M3_uint8_T_4 + AURELIA_M3_CONTROLLER_ID_SLOT), 1);
    EXPECT_EQ(*board::unchecked<real_T>(p_0_Aurelia_M3_real_T_0 + 8 * AURELIA_M3_CONSTANT_SLOT), 1.0);
}

TEST_F(ModelInitTest, PreparesTheNonFiniteConstants)
{
    Aurelia_M3_initialize();
    EXPECT_TRUE(std::isinf(rtInf) && rtInf > 0);
    EXPECT_TRUE(std::isinf(rtMinusInf) && rtMinusInf < 0);
    EXPECT_TRUE(std::isnan(rtNaN) && !std::signbit(rtNaN));
    EXPECT_TRUE(std::isinf(rtInfF) && rtInfF > 0);
    EXPECT_TRUE(std::isinf(rtMinusInfF) && rtMinusInfF < 0);
    EXPECT_TRUE(std::isnan(rtNaNF) && !std::signbit(rtNaNF));
}
