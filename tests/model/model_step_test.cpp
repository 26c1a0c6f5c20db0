// The model's steps: the model time from the step count, the error status in the
// update, the parameters read anew in every output step, a received frame decoded
// into Aurelia_M3_B, and the terminate.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/model/model_fixture.h"

class ModelStepTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        initialise_as_the_frame_does();
        fake_sfun::trace.clear();
    }

    // The model time the message block sees in its outputs callback, per step.
    std::vector<real_T> output_times(int steps)
    {
        std::vector<real_T> seen;
        fake_sfun::on_call = [&](const std::string &event, SimStruct *S) {
            real_T t;
            if (event == "MAIN outputs" && sfun_task_time(S, &t)) {
                seen.push_back(t);
            }
        };
        for (int i = 0; i < steps; ++i) {
            step();
        }
        fake_sfun::on_call = nullptr;
        return seen;
    }
};

TEST_F(ModelStepTest, ModelTimeIsTheStepCountTimesTheStep)
{
    const std::vector<real_T> first = output_times(2);
    EXPECT_EQ(first, (std::vector<real_T>{0.0, 0.005}));
    for (int i = 2; i < 10; ++i) {
        step();
    }
    EXPECT_EQ(model_time(), 0.05);  // exactly: a product, no sum of steps
    for (int i = 10; i < 1000; ++i) {
        step();
    }
    EXPECT_EQ(model_time(), 5.0);
    EXPECT_EQ(Aurelia_M3_M_.tickLow, 1000u);
    EXPECT_EQ(Aurelia_M3_M_.tickHigh, 0u);
}

TEST_F(ModelStepTest, ModelTimeGoesOnWithoutAJumpAcrossTheWrapOfTheLowWord)
{
    Aurelia_M3_M_.tickLow = 0xFFFFFFFEu;
    step();
    const real_T before = model_time();
    EXPECT_EQ(Aurelia_M3_M_.tickLow, 0xFFFFFFFFu);
    EXPECT_EQ(before, std::fma(4294967295.0, 0.005, 0.0));

    step();
    EXPECT_EQ(Aurelia_M3_M_.tickLow, 0u);
    EXPECT_EQ(Aurelia_M3_M_.tickHigh, 1u);
    const real_T at_wrap = model_time();
    EXPECT_EQ(at_wrap, 4294967296.0 * 0.005);  // about 248.55 days

    step();
    const real_T after = model_time();
    // One step apart each, to the rounding of numbers this large.
    const real_T ulp = std::nextafter(at_wrap, INFINITY) - at_wrap;
    EXPECT_NEAR(at_wrap - before, 0.005, 2 * ulp);
    EXPECT_NEAR(after - at_wrap, 0.005, 2 * ulp);
    EXPECT_EQ(after, std::fma(1.0, 0.005, (1.0 * 0.005) * 4294967296.0));
}

namespace {

// ticks * step + high, rounded once to the nearest double (ties to even),
// computed exactly: the step is m * 2^e with an integer m, and high is
// m * 2^(e + 32) * tick_high, so the sum is the integer m * (2^32 * tick_high
// + ticks) times 2^e. Not with std::fma, which the model itself uses.
real_T exact_model_time(uint32_t tick_high, uint32_t ticks, real_T step)
{
    int e = 0;
    const real_T f = std::frexp(step, &e);
    const uint64_t m = static_cast<uint64_t>(std::ldexp(f, 53));
    e -= 53;
    const uint64_t k = (uint64_t(tick_high) << 32) + ticks;
#if defined(__SIZEOF_INT128__)
    unsigned __int128 n = static_cast<unsigned __int128>(m) * k;
    int shift = 0;
    while ((n >> shift) >> 53 != 0)
        shift++;
    if (shift > 0) {
        const unsigned __int128 rest = n & ((static_cast<unsigned __int128>(1) << shift) - 1);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
        n >>= shift;
        if (rest > half || (rest == half && (n & 1)))
            n++;
    }
    return std::ldexp(static_cast<real_T>(static_cast<uint64_t>(n)), e + shift);
#else
    // The PowerPC's long double (two doubles) holds the exact 86-bit sum.
    static_assert(LDBL_MANT_DIG >= 106, "no exact type for the model time's check");
    return static_cast<real_T>(static_cast<long double>(m) * static_cast<long double>(k) *
                               std::ldexp(1.0L, e));
#endif
}

}  // namespace

TEST_F(ModelStepTest, ModelTimePastTheWrapIsRoundedOnce)
{
    struct tick {
        uint32_t high, low;  // after the step
    } cases[] = {{1, 2039693133u}, {1, 1}, {0, 4294967295u}, {3, 123456789u}};
    for (const tick &c : cases) {
        Aurelia_M3_M_.tickHigh = c.high;
        Aurelia_M3_M_.tickLow = c.low - 1;
        if (c.low == 0)
            Aurelia_M3_M_.tickHigh = c.high - 1;
        step();
        ASSERT_EQ(Aurelia_M3_M_.tickLow, c.low);
        EXPECT_EQ(model_time(), exact_model_time(c.high, c.low, 0.005)) << c.high << ":" << c.low;
    }
    // The first case tells the one rounding from two.
    const real_T twice = static_cast<real_T>(2039693133u) * 0.005 + (1.0 * 0.005) * 4294967296.0;
    EXPECT_NE(exact_model_time(1, 2039693133u, 0.005), twice);
    EXPECT_EQ(exact_model_time(1, 2039693133u, 0.005), 31673302.145);
}

struct update_failure {
    const char *failing;
    std::vector<std::string> step_trace;  // callbacks of one step
};

class ModelUpdateErrorTest : public ModelStepTest, public ::testing::WithParamInterface<update_failure> {};

TEST_P(ModelUpdateErrorTest, AnErrorStatusStopsTheUpdateAndTheTime)
{
    step();
    fake_sfun::trace.clear();
    fake_sfun::fail_at = GetParam().failing;

    step();
    EXPECT_EQ(fake_sfun::trace, GetParam().step_trace);
    EXPECT_EQ(Aurelia_M3_M_.tickLow, 1u);
    EXPECT_EQ(model_time(), 0.005);

    // The status stays until the next initialisation: both outputs still run, the
    // update stops after the message block's and the time stands still.
    fake_sfun::fail_at.clear();
    fake_sfun::trace.clear();
    step();
    EXPECT_EQ(fake_sfun::trace, (std::vector<std::string>{"MAIN outputs", "SETUP outputs", "MAIN update"}));
    EXPECT_EQ(Aurelia_M3_M_.tickLow, 1u);
    EXPECT_EQ(model_time(), 0.005);
}

INSTANTIATE_TEST_SUITE_P(
    Children, ModelUpdateErrorTest,
    ::testing::Values(update_failure{"MAIN update", {"MAIN outputs", "SETUP outputs", "MAIN update"}},
                      update_failure{"SETUP update", {"MAIN outputs", "SETUP outputs", "MAIN update", "SETUP update"}},
                      // The output step tests nothing: its error is seen in the update.
                      update_failure{"MAIN outputs", {"MAIN outputs", "SETUP outputs", "MAIN update"}}),
    [](const auto &info) {
        std::string name = info.param.failing;
        for (char &c : name) {
            c = c == ' ' ? '_' : c;
        }
        return name;
    });

TEST_F(ModelStepTest, AHostParameterChangeIsSeenInTheNextStep)
{
    step();
    EXPECT_EQ(fake_sfun::setup_block.controllerId, 1);
    EXPECT_EQ(Aurelia_M3_B.real[AURELIA_M3_CONSTANT_SLOT], 1.0);

    // As the host writes them, between two steps.
    Aurelia_M3_P.setupControllerId = 7;
    Aurelia_M3_P.setupTransceiverSwitch = 1;
    Aurelia_M3_P.constantValue = -2.5;
    real_T constant_seen_by_setup = 0.0;
    fake_sfun::on_call = [&](const std::string &event, SimStruct *) {
        if (event == "SETUP outputs") {
            constant_seen_by_setup = Aurelia_M3_B.real[AURELIA_M3_CONSTANT_SLOT];
        }
    };
    Aurelia_M3_output();

    EXPECT_EQ(fake_sfun::setup_block.controllerId, 7);
    EXPECT_EQ(fake_sfun::setup_block.TransceiverState, 1);
    EXPECT_EQ(fake_sfun::setup_block.transceiverChanges, 1u);
    EXPECT_EQ(Aurelia_M3_B.uint8[AURELIA_M3_CONTROLLER_ID_SLOT], 7);
    EXPECT_EQ(Aurelia_M3_B.boolean[AURELIA_M3_TRANSCEIVER_SLOT], 1);
    EXPECT_EQ(Aurelia_M3_B.int32[AURELIA_M3_BUS_STATE_SLOT], 7);  // the set-up block's output
    // The constant reaches its slot at the end of the step, after the set-up block.
    EXPECT_EQ(constant_seen_by_setup, 1.0);
    EXPECT_EQ(Aurelia_M3_B.real[AURELIA_M3_CONSTANT_SLOT], -2.5);
}

// The host may write any byte into the boolean parameter: it is copied as it is.
TEST_F(ModelStepTest, TheTransceiverSwitchIsCopiedByteForByte)
{
    Aurelia_M3_P.setupTransceiverSwitch = 2;
    Aurelia_M3_output();
    EXPECT_EQ(Aurelia_M3_B.boolean[AURELIA_M3_TRANSCEIVER_SLOT], 2);
}

TEST_F(ModelStepTest, TheStepsCallBothChildrenInTheirOrder)
{
    step();
    Aurelia_M3_terminate();
    EXPECT_EQ(fake_sfun::trace, (std::vector<std::string>{"MAIN outputs", "SETUP outputs", "MAIN update",
                                                           "SETUP update", "MAIN terminate", "SETUP terminate"}));
}

// A frame the message block receives in the first step after an initialisation (at
// model time 0.0) is decoded, and its values land in their slots of Aurelia_M3_B.
TEST_F(ModelStepTest, AFrameDecodedAtTimeZeroLandsInItsSlots)
{
    const CameraMessage &b39 = *camera_message_by_name("ICM_Object_Prot39_B");
    const CameraMessage &lanes = *camera_message_by_name("ICM_Lanes_Host_Prot_A_1");
    const CameraMessage &b4 = *camera_message_by_name("ICM_Object_Prot4_B");
    // Layout B signal 2 raw 517, signal 57 0x1234.
    fake_sfun::receive(0xE0, {{2, 0x05}, {3, 0x02}, {50, 0x34}, {51, 0x12}});
    // Signal 1 (uint16) 0xBEEF, a short frame of 8 bytes.
    fake_sfun::receive(0x4C, {{0, 0xEF}, {1, 0xBE}}, 8);
    // Layout B2 signal 20 raw 1300: exactly 65.0.
    fake_sfun::receive(0x9A, {{19, 0x80}, {20, 0xA2}});
    ASSERT_EQ(model_time(), 0.0);

    Aurelia_M3_output();

    EXPECT_EQ(fake_sfun::main_block.decoded, 3u);
    EXPECT_EQ(fake_sfun::main_block.frame.time, 0.0);
    const Aurelia_M3_BlockOutputs &B = Aurelia_M3_B;
    EXPECT_EQ(B.uint16[176], 0x1234);                    // port 4512
    EXPECT_EQ(B.real[1700], -94.14999999999999);         // port 4457, a fused multiply-add
    EXPECT_EQ(B.uint16[0], 0xBEEF);                      // port 0
    EXPECT_EQ(B.real[1809], 65.0);                       // port 4740
    EXPECT_EQ(CANPKCAN_RXLEN[lanes.index], 8);
    // Every port of the three messages holds its signal's value, bit for bit.
    for (const CameraMessage *m : {&b39, &lanes, &b4}) {
        for (int p = m->first_port; p < m->first_port + m->count; ++p) {
            ASSERT_EQ(camera_value_bits(camera_ports[p].type, main_block()->outputPorts[p].signalAddress),
                      camera_value_bits(camera_ports[p].type, camera_ports[p].variable))
                << m->name << " port " << p;
        }
    }
    // The set-up block runs after the message block in the same step.
    EXPECT_EQ(B.int32[AURELIA_M3_FRAME_COUNTER_SLOT], 3);
}

// Ports of a message that sent nothing keep 0 until its first frame, although its
// signal variables hold their start values.
TEST_F(ModelStepTest, PortsOfAMessageNotReceivedStayZero)
{
    const CameraMessage &a3 = *camera_message_by_name("ICM_Object_Prot3_A");
    step();
    const auto *signal37 = static_cast<const real_T *>(main_block()->outputPorts[a3.first_port + 36].signalAddress);
    EXPECT_EQ(*static_cast<const real_T *>(camera_ports[a3.first_port + 36].variable), 0.4);
    EXPECT_EQ(*signal37, 0.0);
}
