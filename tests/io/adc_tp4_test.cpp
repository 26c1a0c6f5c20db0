#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "field_sweep.h"
#include "frame/boot_fixture.h"
#include "frame/cfg.h"
#include "frame/idt.h"
#include "host/vcm.h"
#include "io/adc_tp4.h"
#include "io/zksint.h"
#include "platform/adc_tp4_model.h"
#include "support/board_test.h"
#include "support/board_up.h"
#include "support/msg_capture.h"

namespace {

constexpr unsigned SLOT = 5;
constexpr uint32_t BASE = 0x06000006u + SLOT * 0x200000u;
constexpr unsigned LINE = 9;

class AdcTp4Test : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        board_up();
        board::cpu_set_poll_step(board::time_rate() / 10000);
        zk7310_fixture_set_slot(SLOT, {ZK7310_CLASS_ADC, 4, 1u << (LINE - 1), 1, 0});
        zk7310_io_cfg_sections_set();
        std::memset(InitDone, 0, sizeof InitDone);
        std::memset(AdcTp4pp, 0, sizeof AdcTp4pp);
        model = board::adc_tp4_model_install(BASE);
        msg_capture_take();
    }
    void TearDown() override
    {
        zk7310_int_descriptor_table[LINE].receiver = nullptr;
        board::adc_tp4_model_remove_all();
    }
    uint32_t reg32(uint32_t offset)
    {
        return uint32_t(board::adc_tp4_model_reg(model, offset + 8)) << 16 | board::adc_tp4_model_reg(model, offset);
    }
    static uint32_t block(unsigned c) { return board::ADC_TP4_REG_BLOCK + 0x80 * (c - 1); }

    board::adc_tp4_model *model = nullptr;
};

TEST_F(AdcTp4Test, InitResetsTestsAndRegisters)
{
    adc_tp4_init(BASE);
    EXPECT_EQ(InitDone[SLOT], 1);
    ASSERT_NE(AdcTp4pp[SLOT], nullptr);
    EXPECT_EQ(AdcTp4pp[SLOT][ADC_TP4_PARAM_RANGE], 0);
    EXPECT_NE(zk7310_int_descriptor_table[LINE].receiver, nullptr);
    vcm_module_entry *e = vcm_module_find(0x3121, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "ZK7310 ADC Type 4 Module");
    EXPECT_EQ(e->instance.get(), BASE + 1);
    // a second init checks and returns
    AdcTp4pp[SLOT][3] = 77;
    adc_tp4_init(BASE);
    EXPECT_EQ(AdcTp4pp[SLOT][3], 77);
}

TEST_F(AdcTp4Test, InitRefusals)
{
    EXPECT_BOARD_EXIT(adc_tp4_init(2), 1);
    EXPECT_EQ(msg_capture_take().back().text,
              "ADC_TP4_M3 init: ADC TP4 module number 3 is not available in this Corvida variant.");
    EXPECT_BOARD_EXIT(adc_tp4_init(BASE + 0x200000), 1);
    EXPECT_EQ(msg_capture_take().back().number, 304);
    board::adc_tp4_model_set_dead(model, true);
    EXPECT_BOARD_EXIT(adc_tp4_init(BASE), 1);
    EXPECT_EQ(msg_capture_take().back().text, "ADC_TP4_M1 init: Module is not responding. Hardware reset failed.");
}

TEST_F(AdcTp4Test, ASelfTestThatFinishesInTimeStillCounts)
{
    board::adc_tp4_model_set_selftest(model, 0.01, 1u << (16 + 2));  // channel 3 faulty
    adc_tp4_init(BASE);
    EXPECT_EQ(AdcTp4pp[SLOT][ADC_TP4_PARAM_FAULTY], 0x0004);
    EXPECT_EQ(msg_capture_take().back().number, 308);  // a warning: the module works
    EXPECT_BOARD_EXIT(adc_tp4_single_init2(BASE, 3, 0, 0, 0), 1);
    EXPECT_EQ(msg_capture_take().back().text,
              "ADC_TP4_M1 Single init: The selected channel 3 is faulty. Channel mask of all.faulty channels: 0x0004");
}

// A self-test that does not finish within 1.0 s is reported whatever it
// shows: a warning when no module error bit is set.
TEST_F(AdcTp4Test, ASelfTestThatTimesOutIsReported)
{
    const struct {
        double seconds;
        uint32_t bits;
        bool reported;
    } cases[] = {{0.01, 0, false}, {0.5, 0, false}, {3.0, 0, true}};
    for (const auto &k : cases) {
        std::memset(InitDone, 0, sizeof InitDone);
        board::adc_tp4_model_set_selftest(model, k.seconds, k.bits);
        adc_tp4_init(BASE);
        EXPECT_EQ(InitDone[SLOT], 1) << "the module is used after a warning";
        const auto m = msg_capture_take();
        const auto n308 = std::count_if(m.begin(), m.end(), [](const captured_msg &x) { return x.number == 308; });
        ASSERT_EQ(n308, k.reported ? 1 : 0) << k.seconds;
        for (const auto &x : m)
            if (x.number == 308) {
                EXPECT_EQ(x.cls, MSG_MC_WARNING);
                EXPECT_EQ(x.text, "ADC_TP4_M1 init: Power-on self-test failed.");
            }
    }
}

TEST_F(AdcTp4Test, ModuleErrorsInTheSelfTestStopTheApplication)
{
    board::adc_tp4_model_set_selftest(model, 0.01, 0x0008);
    EXPECT_BOARD_EXIT(adc_tp4_init(BASE), 1);
    EXPECT_EQ(msg_capture_take().back().text, "ADC_TP4_M1 init: Power-on self-test failed.");
}

TEST_F(AdcTp4Test, SetUpValues)
{
    adc_tp4_init(BASE);
    const struct {
        double period;
        uint32_t ticks;
    } periods[] = {{1e-6, 100}, {10.0, 0x7FFFFFF}, {-1.0, 0}, {std::nan(""), 0}, {-INFINITY, 0}, {INFINITY, 0x7FFFFFF}};
    for (const auto &p : periods) {
        adc_tp4_timer_period_set(BASE, 2, p.period);
        EXPECT_EQ(reg32(block(2) + board::ADC_TP4_CH_TIMER), p.ticks) << p.period;
    }
    adc_tp4_burst_size_set(BASE, 2, 0);
    EXPECT_EQ(board::adc_tp4_model_reg(model, block(2) + board::ADC_TP4_CH_BURST_SIZE), 1);
    adc_tp4_burst_size_set(BASE, 2, 10000);
    EXPECT_EQ(board::adc_tp4_model_reg(model, block(2) + board::ADC_TP4_CH_BURST_SIZE), 8192);
    EXPECT_EQ(AdcTp4pp[SLOT][1], 8192);
    adc_tp4_burst_init2(BASE, 4, 0, 1, 16, 5, 0, 0);
    EXPECT_EQ(reg32(block(4)) & 0xFu, 0u);  // burst mode 1 forces trigger 0
    EXPECT_EQ(reg32(block(4)) & 0x10000u, 0x10000u);
    EXPECT_BOARD_EXIT(adc_tp4_burst_size_set(BASE, 17, 4), 1);
    EXPECT_EQ(msg_capture_take().back().number, 313);
}

TEST_F(AdcTp4Test, SingleConversions)
{
    adc_tp4_init(BASE);
    board::adc_tp4_model_set_value(model, 1, 0x8000);
    adc_tp4_single_init2(BASE, 1, 0, 0, 0);  // software trigger issued
    double v = -5;
    EXPECT_EQ(adc_tp4_single_new_read(BASE, 1, &v), 0);
    EXPECT_DOUBLE_EQ(v, 0x8000 * 1.5258789e-05);
    board::adc_tp4_model_set_value(model, 2, 0x1234);
    adc_tp4_single_init2(BASE, 2, 0, 2, 0.001);  // timer: no software trigger
    EXPECT_EQ(reg32(block(2) + board::ADC_TP4_CH_TIMER), 100000u);
    uint16_t ready = 9;
    adc_tp4_single_current_read(BASE, 2, &ready, &v);
    EXPECT_EQ(ready, 0);  // the timer's first period is still running
    EXPECT_EQ(adc_tp4_single_new_read(BASE, 2, &v), 0);
    EXPECT_DOUBLE_EQ(v, 0x1234 * 1.5258789e-05);
    adc_tp4_single_current_read(BASE, 2, &ready, &v);
    EXPECT_EQ(ready, 1);
    // a channel that never converts: the wait ends after its bound
    adc_tp4_burst_init2(BASE, 6, 0, 1, 4, 0, 0, 0);
    EXPECT_EQ(adc_tp4_single_new_read(BASE, 6, &v), 1);
}

// A channel on its own timer has its value after a period, its burst after
// the burst size times the period: the new reads wait for it even on the
// longest period (1.342 s), with the value.
TEST_F(AdcTp4Test, NewReadsWaitForTheChannelsOwnTimer)
{
    adc_tp4_init(BASE);
    board::adc_tp4_model_set_value(model, 3, 0x2000);
    adc_tp4_single_init2(BASE, 3, 0, 2, 10.0);  // the longest period
    ASSERT_EQ(reg32(block(3) + board::ADC_TP4_CH_TIMER), 0x7FFFFFFu);
    double v = -5;
    EXPECT_EQ(adc_tp4_single_new_read(BASE, 3, &v), 0);
    EXPECT_DOUBLE_EQ(v, 0x2000 * 1.5258789e-05);
    board::adc_tp4_model_set_value(model, 4, 10);
    adc_tp4_burst_init2(BASE, 4, 0, 1, 8, 0, 2, 1.0);  // 8 s of conversions
    double values[8] = {};
    EXPECT_EQ(adc_tp4_burst_new_read(BASE, 4, 0, 0xFFFF, values, 8), 0);
    EXPECT_DOUBLE_EQ(values[7], 17 * 1.5258789e-05);
    // a stopped channel's timer converts nothing: the 3 h its burst would
    // take are not waited for
    adc_tp4_burst_init2(BASE, 5, 0, 1, 8192, 0, 2, 10.0);
    adc_tp4_channel_control(BASE, 1u << 4, 0);
    const uint64_t start = board::device_clock();
    EXPECT_EQ(adc_tp4_burst_new_read(BASE, 5, 0, 8, values, 8), 1);
    EXPECT_LT(double(board::device_clock() - start) / double(board::time_rate()), ADC_TP4_READ_TIMEOUT + 1.0);
}

TEST_F(AdcTp4Test, BipolarScaling)
{
    auto *ext = reinterpret_cast<be16 *>(reinterpret_cast<uint8_t *>(zk7310_cfg_section) + 0x904);
    ext[SLOT] = 0x3142;
    adc_tp4_init(BASE);
    ASSERT_EQ(AdcTp4pp[SLOT][ADC_TP4_PARAM_RANGE], 1);
    EXPECT_BOARD_EXIT(adc_tp4_single_init2(BASE, 1, 0, 0, 0), 1);
    EXPECT_EQ(msg_capture_take().back().number, 314);
    EXPECT_BOARD_EXIT(adc_tp4_single_init2(BASE, 1, 2, 0, 0), 1);
    EXPECT_EQ(msg_capture_take().back().number, 315);
    board::adc_tp4_model_set_value(model, 1, 0);
    adc_tp4_single_init2(BASE, 1, 1, 0, 0);
    double v;
    adc_tp4_single_new_read(BASE, 1, &v);
    EXPECT_DOUBLE_EQ(v, -1.0);
}

// A time-stamping pair reads its values unscaled (unipolar) while the mode
// is on; mode 0, after mode 1 or alone, and a channel set up again (its
// configuration written without time-stamping) read on the module's range.
TEST_F(AdcTp4Test, TimeStampingOffReadsThePairOnTheModulesRangeAgain)
{
    auto *ext = reinterpret_cast<be16 *>(reinterpret_cast<uint8_t *>(zk7310_cfg_section) + 0x904);
    ext[SLOT] = 0x3142;  // bipolar module
    adc_tp4_init(BASE);
    const double bipolar = 0x4000 * 3.05175781e-05 - 1.0, unipolar = 0x4000 * 1.5258789e-05;
    const auto set_up = [this] {
        for (unsigned ch : {1u, 2u}) {
            board::adc_tp4_model_set_value(model, ch, 0x4000);
            adc_tp4_single_init2(BASE, ch, 1, 0, 0);
        }
    };
    const struct {
        const char *name;
        uint16_t modes[2];  // 0xFFFF: no call
        bool set_up_after;
        double value;   // of both channels of the pair
        uint32_t bits;  // time-stamp bit 24 of channel 1, 25 of channel 2
    } cases[] = {
        {"never set", {0xFFFF, 0xFFFF}, false, bipolar, 0},
        {"on", {1, 0xFFFF}, false, unipolar, 1},
        {"on then off", {1, 0}, false, bipolar, 0},
        {"off alone", {0, 0xFFFF}, false, bipolar, 0},
        {"another mode on", {3, 0xFFFF}, false, unipolar, 1},
        {"on, set up again", {1, 0xFFFF}, true, bipolar, 0},
    };
    for (const auto &k : cases) {
        set_up();
        for (uint16_t mode : k.modes)
            if (mode != 0xFFFF)
                adc_tp4_timestamping_mode_set(BASE, 1, 2, mode);
        if (k.set_up_after)
            set_up();
        EXPECT_EQ((reg32(block(1)) >> 24) & 1u, k.bits) << k.name;
        EXPECT_EQ((reg32(block(2)) >> 25) & 1u, k.bits) << k.name;
        for (unsigned ch : {1u, 2u}) {
            adc_tp4_sw_trigger(BASE, 1u << (ch - 1));
            double v = 9;
            ASSERT_EQ(adc_tp4_single_new_read(BASE, ch, &v), 0) << k.name;
            EXPECT_DOUBLE_EQ(v, k.value) << k.name << ", channel " << ch;
        }
        adc_tp4_timestamping_mode_set(BASE, 1, 2, 0);  // the next case starts with the pair off
    }
    // A channel in two pairs: switching one off leaves it time-stamping in
    // the other, read raw; the channel no pair holds reads its input again.
    set_up();
    adc_tp4_single_init2(BASE, 3, 1, 0, 0);
    adc_tp4_timestamping_mode_set(BASE, 1, 2, 1);
    adc_tp4_timestamping_mode_set(BASE, 2, 3, 1);
    adc_tp4_timestamping_mode_set(BASE, 2, 3, 0);
    board::adc_tp4_model_set_value(model, 3, 0x4000);
    for (unsigned ch : {2u, 3u}) {
        adc_tp4_sw_trigger(BASE, 1u << (ch - 1));
        double v = 9;
        ASSERT_EQ(adc_tp4_single_new_read(BASE, ch, &v), 0);
        EXPECT_DOUBLE_EQ(v, ch == 2 ? unipolar : bipolar) << "channel " << ch;
    }
}

// Burst mode back to 0 after any mode word leaves the channel's
// configuration as mode 0 had it, on every channel: no stray bit of a
// larger word (time stamping, trigger or source bits) stays behind, and the
// channel reads its input.
TEST_F(AdcTp4Test, BurstModeBackToOffLeavesTheConfigurationAsItWas)
{
    adc_tp4_init(BASE);
    for (unsigned ch = 1; ch <= 16; ++ch)
        for (uint16_t k : {1, 2, 3, 0x100, 0x200, 0x8000, 0xFFFF}) {
            board::adc_tp4_model_set_value(model, ch, uint16_t(0x1000 + ch));
            adc_tp4_single_init2(BASE, ch, 0, 2, 1e-4);
            adc_tp4_burst_mode_set(BASE, ch, 0);
            const uint32_t before = reg32(block(ch));
            adc_tp4_burst_mode_set(BASE, ch, k);
            adc_tp4_burst_mode_set(BASE, ch, 0);
            EXPECT_EQ(reg32(block(ch)), before) << "channel " << ch << ", mode " << k;
            double v = 9;
            ASSERT_EQ(adc_tp4_single_new_read(BASE, ch, &v), 0);
            EXPECT_DOUBLE_EQ(v, (0x1000 + ch) * 1.5258789e-05) << "channel " << ch << ", mode " << k;
        }
}

// A field set with a word larger than the field leaves the other fields of
// the channel's configuration as they were.
TEST_F(AdcTp4Test, AFieldSetWithALargerWordLeavesTheOtherFields)
{
    adc_tp4_init(BASE);
    const struct {
        const char *what;
        void (*set)(uint32_t, uint16_t, uint16_t);
        uint32_t field;
    } fields[] = {{"trigger source", adc_tp4_conversion_trigger_source_set, 0xF00u},
                  {"burst mode", adc_tp4_burst_mode_set, 0x10000u},
                  {"burst trigger", adc_tp4_burst_trigger_set, 0xFu}};
    for (const auto &f : fields) {
        adc_tp4_single_init2(BASE, 1, 0, 2, 1e-4);
        const uint32_t before = reg32(block(1));
        f.set(BASE, 1, 0xFFFF);
        EXPECT_EQ(reg32(block(1)) & ~f.field, before & ~f.field) << f.what;
    }
}

// Every set-up of channel 5, swept over the values a caller may give: each
// writes only its own field (larger words kept to it, sizes and periods
// clipped), the normal value brings every register back, and the channel
// then reads its input right.
TEST_F(AdcTp4Test, SetUpsWriteOnlyTheirOwnFields)
{
    adc_tp4_init(BASE);
    std::vector<uint32_t> offsets = {board::ADC_TP4_REG_CONTROL, board::ADC_TP4_REG_CONTROL + 8};
    for (unsigned c = 1; c <= 16; ++c) {
        for (uint32_t r : {0x00u, 0x08u, 0x10u, 0x18u, 0x20u})
            offsets.push_back(block(c) + r);
        if (c == 5 || c == 6)
            adc_tp4_single_init2(BASE, uint16_t(c), 0, 2, 1e-4);
        else
            adc_tp4_burst_init2(BASE, uint16_t(c), 0, 0, uint16_t(10 + c), 5, 4, 0.0);
    }
    adc_tp4_timestamping_mode_set(BASE, 7, 8, 1);
    const auto snapshot = [&] {
        register_snapshot s;
        for (uint32_t o : offsets)
            s[o] = board::adc_tp4_model_reg(model, o);
        return s;
    };
    static constexpr uint32_t config = board::ADC_TP4_REG_BLOCK + 0x80 * 4;
    const field_case cases[] = {
        {"conversion trigger source",
         [](int64_t v) { return (adc_tp4_conversion_trigger_source_set(BASE, 5, uint16_t(v)), 0u); },
         {{config, 0xF00}}, 2, 15},
        {"burst trigger", [](int64_t v) { return (adc_tp4_burst_trigger_set(BASE, 5, uint16_t(v)), 0u); },
         {{config, 0xF}}, 0, 15},
        {"burst mode", [](int64_t v) { return (adc_tp4_burst_mode_set(BASE, 5, uint16_t(v)), 0u); },
         {{config + 8, 0x1}}, 1, 1},
        {"timer period in ticks", [](int64_t v) { return (adc_tp4_timer_period_set(BASE, 5, double(v) * 1e-8), 0u); },
         {{config + 0x10, 0xFFFF}, {config + 0x18, 0x7FF}}, 10000, 0x7FFFFFF},
        {"burst size", [](int64_t v) { return (adc_tp4_burst_size_set(BASE, 5, uint16_t(v)), 0u); },
         {{config + 0x20, 0xFFFF}}, 1, 8192},
        {"time stamping of the pair 5, 6",
         [](int64_t v) { return (adc_tp4_timestamping_mode_set(BASE, 5, 6, uint16_t(v)), 0u); },
         {{config + 8, 0x100}, {config + 0x80 + 8, 0x200}}, 0, 1},
    };
    board::adc_tp4_model_set_value(model, 5, 0x2345);
    for (const auto &c : cases)
        field_sweep(c, snapshot);
    double v = 9;
    ASSERT_EQ(adc_tp4_single_new_read(BASE, 5, &v), 0);
    EXPECT_DOUBLE_EQ(v, 0x2345 * 1.5258789e-05);
}

TEST_F(AdcTp4Test, BurstReadsTakeTheCallersCapacity)
{
    adc_tp4_init(BASE);
    board::adc_tp4_model_set_value(model, 7, 100);
    adc_tp4_burst_init2(BASE, 7, 0, 1, 10, 0, 0, 0);
    adc_tp4_sw_trigger(BASE, 1u << 6);
    double values[6] = {};
    EXPECT_EQ(adc_tp4_burst_new_read(BASE, 7, 0, 0xFFFF, values, 4), 0);
    EXPECT_DOUBLE_EQ(values[3], 103 * 1.5258789e-05);
    EXPECT_EQ(values[4], 0.0);  // the burst holds 10, the buffer 4
    uint16_t count = 0;
    double all[16] = {};
    EXPECT_EQ(adc_tp4_burst_immediate_read(BASE, 7, &count, all, 16), 0);
    EXPECT_EQ(count, 10);
    EXPECT_DOUBLE_EQ(all[9], 109 * 1.5258789e-05);
}

TEST_F(AdcTp4Test, Interrupts)
{
    adc_tp4_init(BASE);
    adc_tp4_data_ready_int_enable(BASE, 1);
    adc_tp4_data_ready_int_enable(BASE, 3);
    EXPECT_EQ(board::adc_tp4_model_reg(model, 0x328), 0x0005);
    adc_tp4_data_ready_int_enable(BASE, 17);  // out of range: unchanged
    EXPECT_EQ(board::adc_tp4_model_reg(model, 0x328), 0x0005);
    adc_tp4_data_ready_int_enable(BASE, 16);
    EXPECT_EQ(board::adc_tp4_model_reg(model, 0x328), 0x8005);
    board::adc_tp4_model_raise(model, 1, 1);
    board::adc_tp4_model_raise(model, 1, 3);
    board::adc_tp4_model_raise(model, 1, 2);  // not enabled: cleared by the acknowledge, handed out once
    uint16_t flags;
    adc_tp4_data_ready_int_read(BASE, &flags);
    EXPECT_EQ(flags, 0x0007);
    adc_tp4_data_ready_int_ack(BASE);
    EXPECT_EQ(board::adc_tp4_model_reg(model, 0x330), 0);
    EXPECT_EQ(adc_tp4_data_ready_int_pending(BASE), 1);
    EXPECT_EQ(adc_tp4_data_ready_int_pending(BASE), 2);
    EXPECT_EQ(adc_tp4_data_ready_int_pending(BASE), 3);
    EXPECT_EQ(adc_tp4_data_ready_int_pending(BASE), 0);
    uint16_t word = 0;
    EXPECT_EQ(adc_tp4_next_pending_int_get(&word), 0);
}

// A null place for a read's result, or a null block for a burst's values
// with room for some, is refused as a channel outside 1-16 is: 1 from the
// reads that return, nothing written through any output, the burst neither
// ended nor its read index moved. No room needs no block. The right call
// after each refusal works.
TEST_F(AdcTp4Test, ANullOutputOrValueBlockIsRefusedAndTheNextCallWorks)
{
    adc_tp4_init(BASE);
    board::adc_tp4_model_set_value(model, 7, 100);
    adc_tp4_burst_init2(BASE, 7, 0, 1, 4, 0, 0, 0);
    adc_tp4_sw_trigger(BASE, 1u << 6);
    board::adc_tp4_model_set_value(model, 1, 0x8000);
    adc_tp4_single_init2(BASE, 1, 0, 0, 0);
    uint16_t n = 7, ready = 7;
    double v = -1, values[4] = {-1, -1, -1, -1};
    const uint16_t control = board::adc_tp4_model_reg(model, board::ADC_TP4_REG_CONTROL + 8);
    const uint16_t index = board::adc_tp4_model_reg(model, block(7) + board::ADC_TP4_CH_BURST_INDEX);
    const struct {
        const char *name;
        std::function<int()> call;  // 1 where the call returns nothing
    } cases[] = {
        {"no_of_converted_values_read", [&] { return adc_tp4_no_of_converted_values_read(BASE, 7, 0, nullptr), 1; }},
        {"single_new_read", [&] { return adc_tp4_single_new_read(BASE, 1, nullptr); }},
        {"single_current_read ready", [&] { return adc_tp4_single_current_read(BASE, 1, nullptr, &v), 1; }},
        {"single_current_read value", [&] { return adc_tp4_single_current_read(BASE, 1, &ready, nullptr), 1; }},
        {"burst_new_read", [&] { return adc_tp4_burst_new_read(BASE, 7, 0, 4, nullptr, 4); }},
        {"burst_current_read ready", [&] { return adc_tp4_burst_current_read(BASE, 7, 0, 4, nullptr, values, 4), 1; }},
        {"burst_current_read values", [&] { return adc_tp4_burst_current_read(BASE, 7, 0, 4, &ready, nullptr, 4), 1; }},
        {"burst_immediate_read count", [&] { return adc_tp4_burst_immediate_read(BASE, 7, nullptr, values, 4); }},
        {"burst_immediate_read values", [&] { return adc_tp4_burst_immediate_read(BASE, 7, &n, nullptr, 4); }},
        {"burst_start_int_read", [&] { return adc_tp4_burst_start_int_read(BASE, nullptr), 1; }},
        {"data_ready_int_read", [&] { return adc_tp4_data_ready_int_read(BASE, nullptr), 1; }},
        {"data_lost_int_read", [&] { return adc_tp4_data_lost_int_read(BASE, nullptr), 1; }},
        {"conv_trigger_ovfl_int_read", [&] { return adc_tp4_conv_trigger_ovfl_int_read(BASE, nullptr), 1; }},
        {"next_pending_int_get", [&] { return adc_tp4_next_pending_int_get(nullptr) + 1; }},  // none pending: 0
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.call(), 1) << c.name;
        EXPECT_EQ(n, 7) << c.name;
        EXPECT_EQ(ready, 7) << c.name;
        EXPECT_EQ(v, -1) << c.name;
        for (double x : values)
            EXPECT_EQ(x, -1) << c.name;
        EXPECT_EQ(board::adc_tp4_model_reg(model, board::ADC_TP4_REG_CONTROL + 8), control) << c.name;
        EXPECT_EQ(board::adc_tp4_model_reg(model, block(7) + board::ADC_TP4_CH_BURST_INDEX), index) << c.name;
    }
    EXPECT_EQ(adc_tp4_burst_new_read(BASE, 7, 0, 4, nullptr, 0), 0);  // no room needs no block
    EXPECT_EQ(adc_tp4_single_new_read(BASE, 1, &v), 0);
    EXPECT_DOUBLE_EQ(v, 0x8000 * 1.5258789e-05);
    adc_tp4_single_current_read(BASE, 1, &ready, &v);
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(adc_tp4_burst_new_read(BASE, 7, 0, 4, values, 4), 0);
    EXPECT_DOUBLE_EQ(values[3], 103 * 1.5258789e-05);
    EXPECT_EQ(adc_tp4_burst_immediate_read(BASE, 7, &n, values, 4), 0);
    EXPECT_EQ(n, 4);
    adc_tp4_no_of_converted_values_read(BASE, 7, 0, &n);
    adc_tp4_data_ready_int_read(BASE, &n);
}

}  // namespace

// A channel stopped while a new read waits for its timer converts nothing
// more: the wait ends the margin after the stop, not after the burst the
// timer would have taken. One started while the read waits has its burst
// the burst time after the start, and the read gets it.
TEST_F(AdcTp4Test, ANewReadFollowsAChannelStoppedOrStartedWhileItWaits)
{
    adc_tp4_init(BASE);
    const uint64_t second = board::time_rate();
    static const auto control = [](void *op) {
        adc_tp4_channel_control(BASE, 1u << 4, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(op)));
    };
    double values[8] = {};
    // 100 values at 1 s: 100 s of conversions, stopped after 1 s
    adc_tp4_burst_init2(BASE, 5, 0, 1, 100, 0, 2, 1.0);
    uint64_t start = board::device_clock();
    board::event_after(second, control, reinterpret_cast<void *>(uintptr_t{0}));
    EXPECT_EQ(adc_tp4_burst_new_read(BASE, 5, 0, 8, values, 8), 1);
    EXPECT_LT(board::device_clock() - start, uint64_t((1.0 + ADC_TP4_READ_TIMEOUT + 1.0) * double(second)));
    // 8 values at 1 s on a stopped channel, started 1 s into the wait: there after 9 s
    board::adc_tp4_model_set_value(model, 5, 10);
    adc_tp4_burst_init2(BASE, 5, 0, 1, 8, 0, 2, 1.0);
    adc_tp4_channel_control(BASE, 1u << 4, 0);
    start = board::device_clock();
    board::event_after(second, control, reinterpret_cast<void *>(uintptr_t{1}));
    ASSERT_EQ(adc_tp4_burst_new_read(BASE, 5, 0, 8, values, 8), 0);
    EXPECT_GE(board::device_clock() - start, 9 * second);
    EXPECT_DOUBLE_EQ(values[7], 17 * 1.5258789e-05);
}

// A pair named with one channel twice is that channel's two time-stamp bits:
// a mode sets or clears both, never one undone by the other's write.
TEST_F(AdcTp4Test, APairOfOneChannelSetsAndClearsBothItsBits)
{
    adc_tp4_init(BASE);
    adc_tp4_single_init2(BASE, 1, 0, 0, 0);
    adc_tp4_timestamping_mode_set(BASE, 1, 1, 1);
    EXPECT_EQ((reg32(block(1)) >> 24) & 3u, 3u);
    adc_tp4_timestamping_mode_set(BASE, 1, 1, 0);
    EXPECT_EQ((reg32(block(1)) >> 24) & 3u, 0u);
    EXPECT_EQ(AdcTp4pp[SLOT][ADC_TP4_PARAM_TIMESTAMP], 0);
    // first of (1, 2), then (1, 1) off: neither bit stays
    adc_tp4_timestamping_mode_set(BASE, 1, 2, 1);
    adc_tp4_timestamping_mode_set(BASE, 1, 1, 0);
    EXPECT_EQ((reg32(block(1)) >> 24) & 3u, 0u);
    EXPECT_EQ(AdcTp4pp[SLOT][ADC_TP4_PARAM_TIMESTAMP], 0);
}
