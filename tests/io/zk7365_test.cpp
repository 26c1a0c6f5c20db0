/*
 * Exercises the ZK7365 board drivers against a simulated FPGA module: board start-up, the ADC
 * block and the digital I/O block. Each test brings the drivers up, prepares inputs through the
 * fpga_tp1_model functions, calls a driver and then compares three things: the model's registers,
 * the driver's own record of the slot and the captured messages. Two levels are called. The fpga_
 * functions take a block address and a slot and return error bits, while the 7365 wrappers take
 * the module's base address and stop the program with a numbered message. The board must be
 * initialised before the ADC and DIO blocks, and the module's simulated behaviour has to be chosen
 * before the ADC init reads it.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "field_sweep.h"
#include "fpga_tp1_board.h"
#include "frame/board_init.h"
#include "frame/heap.h"
#include "io/zk7365.h"
#include "platform/io.h"

namespace {

using namespace board;

// Full addresses, as the fpga_ drivers take them. The constants below are offsets instead, for the
// model functions, so the two kinds must not be mixed.
constexpr uint32_t ADC = FpgaBoardTest::BASE + FPGA_MIO_ADC, DIO = FpgaBoardTest::BASE + FPGA_MIO_DIO;
// ADC channel pages lie 0x80 apart from ADC_PAGE, so channel 3 starts at 0x2900. The two DIO value
// areas hold 32-bit values and step by 16 per channel.
constexpr uint32_t ADC_PAGE = 0x2800, DIO_GEN_VALUE = 0x5380, DIO_MEAS_RESULT = 0x5100;
// These areas have one 16-bit register per channel, 8 apart: channel 5 of DIO_CHANNEL is at
// 0x4520.
constexpr uint32_t DIO_CHANNEL = 0x4500, DIO_MEAS_CONFIG = 0x4B00, DIO_GEN_CONFIG = 0x4C40;

// Gives each test a module with the right firmware, a registered interrupt line and default ADC
// behaviour, but with no driver initialised. Some tests call SetUp and TearDown again for each of
// their cases, on top of the calls the test framework makes, so both must tolerate running twice
// in a row.
class Zk7365Test : public FpgaBoardTest {
protected:
    void SetUp() override
    {
        // Comes first because the lines below already use the model.
        FpgaBoardTest::SetUp();
        zk7365_forget();
        // the line's descriptor as board initialisation fills it (class 0x70, type 1)
        zk7310_idt_clear();
        // The slot's configuration has to be in place before the interrupt descriptors are built.
        // A test that changes the slot's configuration or the descriptor does so after SetUp and
        // before zk_7365_init.
        zk7310_io_cfg_sections_set();
        zk7310_init_int_descriptor();
        // Without this identifier zk_7365_init stops with message 1, as the firmware case of
        // BoardStartUpStops shows.
        fpga_tp1_model_set_application(model, "ZK7365", ZK7365_FIRMWARE_APPL_ID);
        // A test that needs a slow or failing converter replaces this default block, and must do
        // so before the ADC init runs.
        fpga_tp1_model_set_adc(model, {});
    }
    void board_up_all()
    {
        // The order is required: both block inits stop with message 6 while the board itself is
        // not initialised.
        zk_7365_init(BASE);
        adc_7365_tp1_init(BASE);
        dio_7365_tp1_init(BASE);
        // Throws away what the start-up reported, so that a later take returns just the messages
        // of the calls under test.
        msg_capture_take();
    }
    // The drivers' own records of the slot (after init).
    FpgaAdcTp1ParamRecord &adc() { return *FpgaAdcTp1Params[SLOT]; }
    // These are live references, not copies. Tests write through them to change what the driver
    // believes, for instance setting a channel's function to FPGA_DIO_FREE to release its claim.
    FpgaDioTp1ParamRecord &dio() { return *FpgaDioTp1Params[SLOT]; }
    // A generator value fills two registers, hence the step of 16: channel 3 uses 0x53A0 for the
    // low half and 0x53A8 for the high half.
    uint32_t gen_value(int c) const { return reg32_high(DIO_GEN_VALUE + 16 * (c - 1)); }
    // Joins a 32-bit value from its two 16-bit registers, low half at the offset and high half 8
    // further on.
    uint32_t reg32_high(uint32_t offset) const
    {
        // The widening to uint32_t comes before the shift, since a 16-bit value would be promoted
        // to signed int and a set top bit would land in its sign.
        return uint32_t{fpga_tp1_model_reg(model, offset + 8)} << 16 | fpga_tp1_model_reg(model, offset);
    }
    // The reverse of reg32_high: 3000 << 16 | 1000 puts 1000 at the offset and 3000 at offset + 8.
    void set32(uint32_t offset, uint32_t v)
    {
        fpga_tp1_model_set_reg(model, offset, uint16_t(v));
        fpga_tp1_model_set_reg(model, offset + 8, uint16_t(v >> 16));
    }
};

// ---- ADC block ----

TEST_F(Zk7365Test, AdcInitReadsTheRangeAndDefects)
{
    // The block must be handed to the model before the init, which reads range and self-test
    // result once and keeps them in the record.
    fpga_adc_block b;
    b.range_word = 1;
    b.selftest_seconds = 1.5;      // finishes after the 1 s mark: defects are evaluated
    // Defect flags start at bit 16 for channel 1, so bit 18 is channel 3 and turns up as bit 2
    // (0x4) in defect_mask.
    b.selftest_bits = 1u << 18;    // channel 3 defective
    fpga_tp1_model_set_adc(model, b);
    zk_7365_init(BASE);
    adc_7365_tp1_init(BASE);
    EXPECT_EQ(adc().input_range, 1);
    EXPECT_EQ(adc().channel_count, 8);
    EXPECT_EQ(adc().defect_mask, 0x4);
    // Source 2 is a valid choice, so the defect alone causes the refusal.
    EXPECT_EQ(fpga_adc_tp1_conversion_trigger_source_set(ADC, SLOT, 3, 2), FPGA_ADC_ERR_DEFECT);
    // A second init keeps everything, also with another record.
    FpgaAdcTp1ParamRecord other{};
    // This record is all zeros. Had the second init taken it over, channel_count would drop from 8
    // to 0.
    EXPECT_EQ(fpga_adc_tp1_init(ADC, SLOT, &other), 0u);
    EXPECT_EQ(adc().defect_mask, 0x4);
    EXPECT_EQ(adc().channel_count, 8);
}

// The drivers keep their own copy of the caller's parameter record: the
// caller's memory used for something else after init (a record on its
// stack) is neither read nor written by later calls.
TEST_F(Zk7365Test, TheDriversKeepNoPointerToTheCallersRecord)
{
    // Only the board is initialised through its wrapper here. The two blocks are initialised
    // directly, so that the test owns the records it passes in.
    zk_7365_init(BASE);
    // Overwrites the record with 0xFF bytes and returns the same image for comparison. A later
    // write by the driver changes the image, and a later read would give the driver all-ones
    // instead of its real counts.
    const auto reused = [](auto *record) {
        std::memset(static_cast<void *>(record), 0xFF, sizeof *record);
        return std::vector<uint8_t>(sizeof *record, 0xFF);
    };
    // Takes the record's present bytes, to be compared with the image returned by reused.
    const auto bytes = [](const auto *record) {
        const auto *p = reinterpret_cast<const uint8_t *>(record);
        return std::vector<uint8_t>(p, p + sizeof *record);
    };
    FpgaAdcTp1ParamRecord adc_rec{};
    adc_rec.channel_count = 8;
    ASSERT_EQ(fpga_adc_tp1_init(ADC, SLOT, &adc_rec), 0u);
    EXPECT_EQ(adc_rec.channel_count, 8) << "the caller's record tells the result of the init";
    const std::vector<uint8_t> adc_after = reused(&adc_rec);
    // Needs the driver's own channel count, as the caller's copy is overwritten by now. Channel 9
    // in the next call must still be refused against the count of 8.
    EXPECT_EQ(fpga_adc_tp1_burst_size_set(ADC, SLOT, 2, 17), 0u);
    EXPECT_EQ(fpga_adc_tp1_burst_size_set(ADC, SLOT, 9, 17), FPGA_ADC_ERR_CHANNEL);
    fpga_adc_tp1_data_ready_int_enable(ADC, SLOT, 3);
    EXPECT_EQ(bytes(&adc_rec), adc_after);
    // Arrays in the record start at channel 1, so index 1 is channel 2. In the bit masks channel 3
    // is likewise bit 2.
    EXPECT_EQ(adc().burst_size[1], 17);
    EXPECT_EQ(adc().data_ready_enabled, 0x4);

    FpgaDioTp1ParamRecord dio_rec{};
    // Forty channels over three ports: 16, 16 and 8.
    dio_rec.channel_count = 40;
    dio_rec.port_count = 3;
    ASSERT_EQ(fpga_dio_tp1_init(DIO, SLOT, &dio_rec), 0u);
    // The init writes its result back to the caller's record, here the free state of the first
    // input.
    EXPECT_EQ(dio_rec.in_function[0], FPGA_DIO_FREE);
    const std::vector<uint8_t> dio_after = reused(&dio_rec);
    // Port 1, channel 2, direction 1 (input), mode 3. The mode must reach the driver's record at
    // index 1 and leave the caller's bytes alone.
    EXPECT_EQ(fpga_dio_tp1_multi_source_int_mode_set(DIO, SLOT, 1, 2, 1, 3), 0u);
    EXPECT_EQ(bytes(&dio_rec), dio_after);
    EXPECT_EQ(dio().in_int_mode[1], 3);
}

// Each way the ADC init can fail gives its own error bit and leaves the slot uninitialised, so
// that a later set-up is refused instead of working on a half-prepared module.
TEST_F(Zk7365Test, AdcInitFailures)
{
    struct Case {
        fpga_adc_block block;
        uint32_t bits;
    } cases[] = {
        {{.reset_dead = true}, FPGA_ADC_ERR_RESET},
        {{.selftest_seconds = 5.0, .selftest_bits = 0x8}, FPGA_ADC_ERR_SELFTEST},
        {{.selftest_seconds = 100.0}, FPGA_ADC_ERR_SELFTEST},  // never finishes: bounded
        {{.eeprom_stuck = true}, FPGA_ADC_ERR_EEPROM},
    };
    for (const auto &c : cases) {
        // A fresh fixture for each case. The framework's own SetUp has already run, and its
        // TearDown follows the last one here.
        SetUp();
        // Has to come after SetUp, which puts the default block back.
        fpga_tp1_model_set_adc(model, c.block);
        FpgaAdcTp1ParamRecord r{};
        r.channel_count = 8;
        EXPECT_EQ(fpga_adc_tp1_init(ADC, SLOT, &r), c.bits);
        EXPECT_EQ(FpgaAdcTp1InitDone[SLOT], 0);
        // Channel 1 and size 4 are both acceptable, so the only bit expected is the one for the
        // missing init.
        EXPECT_EQ(fpga_adc_tp1_burst_size_set(ADC, SLOT, 1, 4), FPGA_ADC_ERR_NOT_INIT);
        TearDown();
    }
}

// Checks that errors are collected as bits and returned together, then that each argument check
// gives exactly its own bit. It ends with the limit set by the size of the record's tables.
TEST_F(Zk7365Test, AdcCheckBits)
{
    // Not initialised comes with every other failing check.
    EXPECT_EQ(fpga_adc_tp1_burst_mode_set(ADC, 3, 0, 2), FPGA_ADC_ERR_NOT_INIT | FPGA_ADC_ERR_CHANNEL |
                                                               FPGA_ADC_ERR_BURST_MODE);
    // From here on the slot is initialised, so the bits in the table show the argument checks
    // alone.
    board_up_all();
    // Trigger sources 0, 2 and 4 to 11 are accepted, which is why 1, 3 and 12 are refused here and
    // 11 passes. The module reports range 0, so range 1 is a known value that does not match it,
    // while range 2 is no range at all.
    struct Case {
        std::function<uint32_t()> call;
        uint32_t bits;
    } cases[] = {
        {[] { return fpga_adc_tp1_conversion_trigger_source_set(ADC, SLOT, 0, 2); }, FPGA_ADC_ERR_CHANNEL},
        {[] { return fpga_adc_tp1_conversion_trigger_source_set(ADC, SLOT, 9, 2); }, FPGA_ADC_ERR_CHANNEL},
        {[] { return fpga_adc_tp1_conversion_trigger_source_set(ADC, SLOT, 1, 1); }, FPGA_ADC_ERR_SOURCE},
        {[] { return fpga_adc_tp1_conversion_trigger_source_set(ADC, SLOT, 1, 3); }, FPGA_ADC_ERR_SOURCE},
        {[] { return fpga_adc_tp1_burst_trigger_set(ADC, SLOT, 1, 12); }, FPGA_ADC_ERR_SOURCE},
        {[] { return fpga_adc_tp1_burst_trigger_set(ADC, SLOT, 1, 11); }, 0},
        {[] { return fpga_adc_tp1_burst_mode_set(ADC, SLOT, 1, 2); }, FPGA_ADC_ERR_BURST_MODE},
        {[] { return fpga_adc_tp1_single_init(ADC, SLOT, 1, 2, 0, 0.0); }, FPGA_ADC_ERR_RANGE_VALUE},
        {[] { return fpga_adc_tp1_single_init(ADC, SLOT, 1, 1, 0, 0.0); }, FPGA_ADC_ERR_RANGE_MISMATCH},
        {[] { return fpga_adc_tp1_single_init(ADC, SLOT, 1, 0, 4, 0.0); }, 0},
    };
    for (size_t k = 0; k < std::size(cases); ++k)
        EXPECT_EQ(cases[k].call(), cases[k].bits) << "case " << k;
    // A channel count past the record's sixteen burst sizes: the channels
    // beyond them do not exist, and nothing past the table is written.
    adc().channel_count = 40;
    // Copied after the count was changed, so the comparison below finds only what the calls wrote.
    const FpgaAdcTp1ParamRecord before = adc();
    // All three numbers pass a check against the count of 40, so only the limit of sixteen table
    // entries can refuse them.
    for (int ch : {17, 18, 40}) {
        EXPECT_EQ(fpga_adc_tp1_burst_size_set(ADC, SLOT, ch, 4), FPGA_ADC_ERR_CHANNEL) << ch;
        EXPECT_EQ(fpga_adc_tp1_single_init(ADC, SLOT, ch, 0, 0, 0.0), FPGA_ADC_ERR_CHANNEL) << ch;
        EXPECT_EQ(fpga_adc_tp1_burst_init(ADC, SLOT, ch, 0, 0, 4, 0, 0, 0.0), FPGA_ADC_ERR_CHANNEL) << ch;
        fpga_adc_tp1_data_ready_int_enable(ADC, SLOT, ch);  // checks nothing, but sets no bit
    }
    EXPECT_EQ(std::memcmp(&adc(), &before, sizeof before), 0);
    // Channel 16 has the last table entry and is still accepted.
    EXPECT_EQ(fpga_adc_tp1_burst_size_set(ADC, SLOT, 16, 4), 0u);
}

// Timer periods and burst sizes outside the hardware's range are brought to the nearest limit, not
// refused: the calls return 0 throughout.
TEST_F(Zk7365Test, AdcTimerTicksAndBurstSizes)
{
    board_up_all();
    // Channel 1's timer, whose high half is at page offset 0x18.
    const uint32_t timer = ADC_PAGE + 0x10;
    // One tick is 10 ns, so 1e-6 s gives 100. Two seconds would be 200,000,000 ticks and is cut to
    // 0x7FFFFFF (134,217,727, about 1.342 s). A negative period and NaN both give 0.
    struct Case {
        double period;
        uint32_t ticks;
    } cases[] = {{1e-6, 100}, {2.0, 0x7FFFFFF}, {-1.0, 0}, {NAN, 0}};
    for (const auto &c : cases) {
        ASSERT_EQ(fpga_adc_tp1_timer_period_set(ADC, SLOT, 1, c.period), 0u);
        EXPECT_EQ(reg32_high(timer), c.ticks) << c.period;
    }
    // Sizes are held between 1 and 8192: 0 becomes 1, and 65535 becomes 8192.
    for (auto [size, written] : {std::pair{0u, 1}, {8192u, 8192}, {65535u, 8192}, {17u, 17}}) {
        ASSERT_EQ(fpga_adc_tp1_burst_size_set(ADC, SLOT, 2, size), 0u);
        EXPECT_EQ(fpga_tp1_model_reg(model, ADC_PAGE + 0x80 + 0x20), written);
        // The record keeps the limited size, not the one asked for, so it agrees with the
        // register.
        EXPECT_EQ(adc().burst_size[1], written);
    }
}

// Every channel set-up of the ADC block, swept over the values a caller may
// give: each writes only its own field of channel 3, a refused value writes
// nothing, the normal value brings every register back, and the channel
// then reads its input right.
TEST_F(Zk7365Test, AdcSetUpsWriteOnlyTheirOwnFields)
{
    board_up_all();
    // Channel 3's page, at 0x2900.
    constexpr uint32_t page = ADC_PAGE + 0x80 * 2;
    // The two halves of the channel control register are watched as well, since no set-up in the
    // table may switch a channel on or off.
    std::vector<uint32_t> offsets = {0x2280, 0x2288};
    for (uint32_t c = 0; c < 8; ++c)
        for (uint32_t r : {0x00u, 0x08u, 0x10u, 0x18u, 0x20u}) {
            offsets.push_back(ADC_PAGE + 0x80 * c + r);
            // The other channels get known contents, so that a write to a wrong page shows. Their
            // burst size register at 0x20 gets a size of its own for each channel, 16 to 23.
            // Channel 3 is skipped because single_init below sets it up.
            if (c != 2)
                fpga_tp1_model_set_reg(model, offsets.back(), r == 0x20 ? 0x10 + c : 0x0A5A);
        }
    // Reads every watched register into a map by offset. field_sweep gets this function and not a
    // finished map, so it can look again after a call.
    const auto snapshot = [&] {
        register_snapshot s;
        for (uint32_t o : offsets)
            s[o] = fpga_tp1_model_reg(model, o);
        return s;
    };
    // Tells the sweep which values the driver has to refuse: everything but 0, 2 and 4 to 11.
    const auto bad_source = [](int64_t v) {
        // The driver receives the value cut down to int, so the prediction must use the same cut:
        // 4294967298 arrives as 2 and is accepted.
        const int s = int(v);
        return !(s == 0 || s == 2 || (s >= 4 && s <= 11));
    };
    // Each pair of offset and mask names the bits a call may change. Both trigger sources share
    // one register, bits 8 to 11 and bits 0 to 3, so each must preserve the other. The timer's 27
    // bits are split into 16 low and 11 high. Timer and burst size have no refused values because
    // the driver limits them.
    const field_case cases[] = {
        {"conversion trigger source",
         [](int64_t v) { return fpga_adc_tp1_conversion_trigger_source_set(ADC, SLOT, 3, int(v)); },
         {{page, 0xF00}}, 0, 11, bad_source, FPGA_ADC_ERR_SOURCE},
        {"burst trigger", [](int64_t v) { return fpga_adc_tp1_burst_trigger_set(ADC, SLOT, 3, int(v)); },
         {{page, 0xF}}, 0, 11, bad_source, FPGA_ADC_ERR_SOURCE},
        {"burst mode", [](int64_t v) { return fpga_adc_tp1_burst_mode_set(ADC, SLOT, 3, int(v)); },
         {{page + 8, 0x1}}, 1, 1, [](int64_t v) { return v != 0 && v != 1; }, FPGA_ADC_ERR_BURST_MODE},
        {"timer period in ticks",
         [](int64_t v) { return fpga_adc_tp1_timer_period_set(ADC, SLOT, 3, double(v) * 1e-8); },
         {{page + 0x10, 0xFFFF}, {page + 0x18, 0x7FF}}, 100, 0x7FFFFFF},
        {"burst size", [](int64_t v) { return fpga_adc_tp1_burst_size_set(ADC, SLOT, 3, uint32_t(v)); },
         {{page + 0x20, 0xFFFF}}, 1, 8192},
    };
    // 0x4000 is 16384 of 65536 steps, so the final read must give about 0.25.
    fpga_tp1_model_set_adc_source(model, 3, 0x4000);
    ASSERT_EQ(fpga_adc_tp1_single_init(ADC, SLOT, 3, 0, 0, 0.0), 0u);
    for (const auto &c : cases)
        field_sweep(c, snapshot);
    // The trigger takes a channel mask, and bit 2 is channel 3. The conversion only comes if the
    // sweep left the trigger source at software.
    fpga_adc_tp1_sw_trigger(ADC, 1u << 2);
    double v = 0;
    ASSERT_EQ(fpga_adc_tp1_single_new_read(ADC, SLOT, 3, &v), 0);
    EXPECT_DOUBLE_EQ(v, 0x4000 * 1.5258789e-05);
}

// Checks the conversion scale at both ends, then that a burst read stops at the configured size.
TEST_F(Zk7365Test, AdcReadsConvertAndStayInsideTheBurst)
{
    board_up_all();
    fpga_tp1_model_set_adc_source(model, 1, 0);
    ASSERT_EQ(fpga_adc_tp1_single_init(ADC, SLOT, 1, 0, 0, 0.0), 0u);  // software-triggered once
    // Starting from -5.0 makes the expected 0.0 proof that a value was stored.
    double v = -5.0;
    fpga_adc_tp1_single_new_read(ADC, SLOT, 1, &v);
    EXPECT_EQ(v, 0.0);
    fpga_tp1_model_set_adc_source(model, 1, 0xFFFF);
    // The init triggered only one conversion, and that one saw the old source value. The new value
    // needs a trigger of its own.
    fpga_adc_tp1_sw_trigger(ADC, 1);
    uint16_t ready = 0;
    fpga_adc_tp1_single_current_read(ADC, SLOT, 1, &ready, &v);
    EXPECT_EQ(ready, 1);
    // Full scale is 65535 steps of about 1/65536, which stays just under 1.0.
    EXPECT_LT(v, 1.0);
    EXPECT_GT(v, 0.9999);

    ASSERT_EQ(fpga_adc_tp1_burst_init(ADC, SLOT, 2, 0, 0, 5, 0, 0, 0.0), 0u);
    fpga_tp1_model_set_adc_source(model, 2, 100);
    fpga_adc_tp1_sw_trigger(ADC, 2);
    // One element more than the burst of 5. The last one must keep its 0.0.
    double values[6] = {};
    fpga_adc_tp1_burst_new_read(ADC, SLOT, 2, 0, 0xFFFF, values);  // the burst size register's 5
    // The model raises the source by one for each value of a burst, so the fifth value is 100 + 4.
    EXPECT_EQ(values[4], 104 * 1.5258789e-05);
    EXPECT_EQ(values[5], 0.0);
    uint16_t count = 0;
    fpga_adc_tp1_burst_immediate_read(ADC, SLOT, 2, &count, values);
    // The immediate read reports through count how many values it stored.
    EXPECT_EQ(count, 5);
}

// Run-time ADC calls for a channel the module cannot have reach no register
// outside the channels' pages; a burst size word from the module larger
// than the configured burst never writes past the caller's array.
TEST_F(Zk7365Test, AdcRunTimeCallsStayInsideTheChannelsAndTheBurst)
{
    board_up_all();
    // Both neighbours of the range 1 to 16 and the extremes of int, where computing a page address
    // without a check first would go far outside the block or overflow.
    for (int ch : {0, 17, -1, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(ch);
        // Non-zero starting values, because for a bad channel these reads must actively report 0
        // through count and ready.
        uint16_t n = 7, ready = 7;
        double v = -1;
        fpga_adc_tp1_no_of_converted_values_read(ADC, ch, 0, &n);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(fpga_adc_tp1_data_ready(ADC, ch), 0);
        EXPECT_EQ(fpga_adc_tp1_single_new_read(ADC, SLOT, ch, &v), 1);
        fpga_adc_tp1_single_current_read(ADC, SLOT, ch, &ready, &v);
        EXPECT_EQ(ready, 0);
        double values[4] = {};
        EXPECT_EQ(fpga_adc_tp1_burst_new_read(ADC, SLOT, ch, 0, 4, values), 1);
        fpga_adc_tp1_burst_current_read(ADC, SLOT, ch, 0, 4, &ready, values);
        // Starts as the number of elements in values and must come back as 0.
        uint16_t count = 4;
        EXPECT_EQ(fpga_adc_tp1_burst_immediate_read(ADC, SLOT, ch, &count, values), 1);
        EXPECT_EQ(count, 0);
    }
    ASSERT_EQ(fpga_adc_tp1_burst_init(ADC, SLOT, 2, 0, 0, 5, 0, 0, 0.0), 0u);
    // Only the register is changed, while the driver's record still says 5. A read bounded by the
    // register alone would run far past the six elements of values.
    fpga_tp1_model_set_reg(model, ADC_PAGE + 0x80 + 0x20, 0xFFF0);  // the module names a burst of 65520
    fpga_tp1_model_set_adc_source(model, 2, 100);
    fpga_adc_tp1_sw_trigger(ADC, 2);
    double values[6] = {};
    uint16_t ready = 0;
    fpga_adc_tp1_burst_current_read(ADC, SLOT, 2, 0, 0xFFFF, &ready, values);
    EXPECT_EQ(values[5], 0.0);
    EXPECT_EQ(fpga_adc_tp1_burst_new_read(ADC, SLOT, 2, 0, 0xFFFF, values), 0);
    EXPECT_EQ(values[5], 0.0);
}

// A burst read stores exactly the values the caller asks for, also beyond
// the burst that was configured (the module's port gives what it holds).
TEST_F(Zk7365Test, AdcBurstReadsTakeTheCallersCount)
{
    board_up_all();
    ASSERT_EQ(fpga_adc_tp1_burst_init(ADC, SLOT, 2, 0, 0, 5, 0, 0, 0.0), 0u);
    fpga_tp1_model_set_adc_source(model, 2, 100);
    // The configured burst is 5, and 0xFFFF as count asks for that whole size. With start 2 it
    // still stores 5 values, not the 3 left in the burst, and an explicit 8 stores 8. A count of 0
    // stores nothing.
    const struct {
        uint16_t start, count;
        int stored;
    } cases[] = {{0, 3, 3}, {1, 3, 3}, {0, 8, 8}, {0, 0, 0}, {2, 0xFFFF, 5}};
    for (const auto &k : cases) {
        fpga_adc_tp1_sw_trigger(ADC, 2);
        // One trigger serves both kinds of read. The new read goes first because it is the one
        // that waits for the conversion.
        for (bool current : {false, true}) {
            double values[10];
            // Marks untouched elements. The source starts at 100 and counts up, so no reading can
            // be negative and be mistaken for the mark.
            std::fill(std::begin(values), std::end(values), -7.0);
            uint16_t ready = 0;
            if (current)
                fpga_adc_tp1_burst_current_read(ADC, SLOT, 2, k.start, k.count, &ready, values);
            else
                fpga_adc_tp1_burst_new_read(ADC, SLOT, 2, k.start, k.count, values);
            const int stored =
                int(std::count_if(std::begin(values), std::end(values), [](double v) { return v != -7.0; }));
            EXPECT_EQ(stored, k.stored) << k.start << " " << k.count << (current ? " current" : " new");
            if (k.stored > 0) {
                // The start index skips values of the burst: with start 2 the first value stored
                // is 102 steps.
                EXPECT_EQ(values[0], (100 + k.start) * 1.5258789e-05);
            }
        }
    }
}

// A conversion that never becomes ready (an outside trigger that does not
// come) gives the new and immediate reads up after their limit: 1, and
// nothing stored.
TEST_F(Zk7365Test, AdcNewReadsGiveUpOnDataThatNeverComes)
{
    fpga_adc_block b;
    // Far longer than the reads are willing to wait. The set-ups below still succeed, as a
    // conversion that is not ready is no error for them.
    b.conversion_seconds = 1000.0;
    fpga_tp1_model_set_adc(model, b);
    board_up_all();
    ASSERT_EQ(fpga_adc_tp1_single_init(ADC, SLOT, 1, 0, 0, 0.0), 0u);
    double v = -5.0;
    EXPECT_EQ(fpga_adc_tp1_single_new_read(ADC, SLOT, 1, &v), 1);
    EXPECT_EQ(v, -5.0);
    ASSERT_EQ(fpga_adc_tp1_burst_init(ADC, SLOT, 2, 0, 0, 4, 0, 0, 0.0), 0u);
    fpga_adc_tp1_sw_trigger(ADC, 2);
    double values[4] = {-5.0, -5.0, -5.0, -5.0};
    EXPECT_EQ(fpga_adc_tp1_burst_new_read(ADC, SLOT, 2, 0, 4, values), 1);
    // A timeout leaves count at 7. That differs from a bad channel, for which the same call sets
    // it to 0.
    uint16_t count = 7;
    EXPECT_EQ(fpga_adc_tp1_burst_immediate_read(ADC, SLOT, 2, &count, values), 1);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(values[0], -5.0);
}

// New reads wait for a conversion that takes long (a slow timer or an
// outside trigger) within their limit; the value is then stored.
TEST_F(Zk7365Test, AdcNewReadsWaitForTheirData)
{
    fpga_adc_block b;
    // Long enough that a read which looked only once would miss the value, yet within the limit
    // for a trigger from elsewhere.
    b.conversion_seconds = 3.0;
    fpga_tp1_model_set_adc(model, b);
    board_up_all();
    fpga_tp1_model_set_adc_source(model, 1, 40);
    ASSERT_EQ(fpga_adc_tp1_single_init(ADC, SLOT, 1, 0, 0, 0.0), 0u);  // one software trigger
    double v = -5.0;
    fpga_adc_tp1_single_new_read(ADC, SLOT, 1, &v);
    EXPECT_EQ(v, 40 * 1.5258789e-05);
    ASSERT_EQ(fpga_adc_tp1_burst_init(ADC, SLOT, 2, 0, 0, 4, 0, 0, 0.0), 0u);
    fpga_tp1_model_set_adc_source(model, 2, 7);
    fpga_adc_tp1_sw_trigger(ADC, 2);
    double values[4] = {-5.0, -5.0, -5.0, -5.0};
    fpga_adc_tp1_burst_new_read(ADC, SLOT, 2, 0, 4, values);
    // The fourth value of a burst that starts at 7 is 7 + 3 = 10.
    EXPECT_EQ(values[3], 10 * 1.5258789e-05);
    // The burst is already complete, so the immediate read finds all 4 values.
    uint16_t count = 0;
    fpga_adc_tp1_burst_immediate_read(ADC, SLOT, 2, &count, values);
    EXPECT_EQ(count, 4);
}

// A burst on the channel's own timer takes its size times the period (8 at
// the longest, 1.342 s): the new read waits for it, past the limit for a
// trigger from elsewhere.
TEST_F(Zk7365Test, AdcNewReadsWaitForABurstOnTheChannelsOwnTimer)
{
    board_up_all();
    fpga_tp1_model_set_adc_source(model, 3, 20);
    // Conversion source 2 is the channel's timer. The period of 10 s is cut to 1.342 s, so eight
    // conversions take about 10.7 s. No software trigger follows.
    ASSERT_EQ(fpga_adc_tp1_burst_init(ADC, SLOT, 3, 0, 0, 8, 0, 2, 10.0), 0u);
    double values[8] = {-5.0, -5.0, -5.0, -5.0, -5.0, -5.0, -5.0, -5.0};
    EXPECT_EQ(fpga_adc_tp1_burst_new_read(ADC, SLOT, 3, 0, 8, values), 0);
    // The last of the eight values is 20 + 7 = 27 steps. It shows that the read waited for the
    // whole burst and not just for its beginning.
    EXPECT_EQ(values[7], 27 * 1.5258789e-05);
}

// Follows interrupt flags from the register into the driver: acknowledging takes them over and
// clears the register, then each pending call hands out the lowest channel left.
TEST_F(Zk7365Test, AdcInterruptsPendInAscendingOrder)
{
    board_up_all();
    adc_7365_tp1_data_ready_int_enable(BASE, 2);
    EXPECT_EQ(fpga_tp1_model_reg(model, 0x2328), 0x2);
    EXPECT_EQ(adc().data_ready_enabled, 0x2);
    // 0x000A stands for channels 2 and 4. Only channel 2 was enabled, yet both are handed out
    // below.
    fpga_tp1_model_set_reg(model, 0x2330, 0x000A);
    adc_7365_tp1_data_ready_int_ack(BASE);
    EXPECT_EQ(fpga_tp1_model_reg(model, 0x2330), 0);  // reported and not-enabled bits cleared
    EXPECT_EQ(adc_7365_tp1_data_ready_int_pending(BASE), 2);
    EXPECT_EQ(adc_7365_tp1_data_ready_int_pending(BASE), 4);
    // Zero means nothing is left. Channels count from 1, so it cannot be confused with one of
    // them.
    EXPECT_EQ(adc_7365_tp1_data_ready_int_pending(BASE), 0);
    fpga_tp1_model_set_reg(model, 0x2310, 0x0005);
    adc_7365_tp1_burst_start_int_ack(BASE);
    std::vector<int> got;
    // The usual way to drain the flags: ask until 0 comes back. 0x0005 gives channels 1 and 3.
    for (int c = adc_7365_tp1_burst_start_int_pending(BASE); c; c = adc_7365_tp1_burst_start_int_pending(BASE))
        got.push_back(c);
    EXPECT_EQ(got, (std::vector<int>{1, 3}));
    adc_7365_tp1_data_ready_int_disable(BASE, 2);
    EXPECT_EQ(adc().data_ready_enabled, 0);
}

// ---- digital I/O block ----

TEST_F(Zk7365Test, DioClaims)
{
    board_up_all();
    uint16_t conflict = 0;
    // The channel mask has bit 0 for channel 1, so 0x0005 claims channels 1 and 3.
    EXPECT_EQ(fpga_dio_tp1_digin_init(DIO, SLOT, 1, 0x0005, &conflict), 0u);
    EXPECT_EQ(fpga_dio_tp1_digin_init(DIO, SLOT, 1, 0x0001, &conflict), 0u);  // the same function again
    EXPECT_EQ(fpga_dio_tp1_pwm_init(DIO, SLOT, 1, 0x0001, 0, 1, 1, 0, &conflict), 0u);  // the other direction
    // 0x0006 asks for channels 2 and 3. Channel 2 is free and gets its PWM input, then channel 3,
    // held as a digital input, stops the call and is named in conflict.
    EXPECT_EQ(fpga_dio_tp1_pwm2d_init(DIO, SLOT, 1, 0x0006, 1, 0, &conflict), FPGA_DIO_ERR_CONFLICT);
    EXPECT_EQ(conflict, 3);
    EXPECT_EQ(dio().in_function[1], FPGA_DIO_PWM_IN);  // channel 2 was handled before the conflict
    // Port 2 lies beyond the port count the board's set-up gives this record.
    EXPECT_EQ(fpga_dio_tp1_digin_init(DIO, SLOT, 2, 0x0001, &conflict), FPGA_DIO_ERR_PORT);
    // Low side 2, range 17 and mode 2 are each invalid, and all three bits come back from the one
    // call.
    EXPECT_EQ(fpga_dio_tp1_pwm_init(DIO, SLOT, 1, 1, 2, 0, 17, 2, &conflict),
              FPGA_DIO_ERR_LSHS | FPGA_DIO_ERR_RANGE | FPGA_DIO_ERR_PWM_MODE);
    // The limit behaviour may be 0, 1 or 2, so 3 is the first value refused.
    EXPECT_EQ(fpga_dio_tp1_freq_init(DIO, SLOT, 1, 1, 0, 0, 1, 3, &conflict), FPGA_DIO_ERR_LIMIT);
}

// A digital block's address and its slot go together: another slot's
// address given with this slot's record is refused as a slot never
// initialised, no channel claimed and no register written. Before, the
// channels were claimed in this slot's record and the registers written
// at the other slot's module.
TEST_F(Zk7365Test, DioSetUpsTakeABlockOnlyWithItsOwnSlot)
{
    board_up_all();
    const uint32_t other = DIO - 0x200000u;  // slot 5's
    // The record copy shows whether a channel was claimed in this slot, and the counter below
    // covers accesses made at the other address.
    const FpgaDioTp1ParamRecord before = dio();
    const unsigned unclaimed = io_unclaimed_count();
    uint16_t conflict = 0;
    // All eight calls run before the first check. Their other arguments are acceptable and they
    // use different channels, so the mismatch of address and slot is the only ground for refusal.
    const uint32_t results[] = {
        fpga_dio_tp1_multi_source_int_mode_set(other, SLOT, 1, 2, 1, 3),
        fpga_dio_tp1_digin_init(other, SLOT, 1, 0x0001, &conflict),
        fpga_dio_tp1_pwm2d_init(other, SLOT, 1, 0x0002, 1, 0, &conflict),
        fpga_dio_tp1_f2d_init(other, SLOT, 1, 0x0004, 3, &conflict),
        fpga_dio_tp1_digout_mode_set(other, SLOT, 1),
        fpga_dio_tp1_digout_init(other, SLOT, 1, 0x0008, 1, 0, &conflict),
        fpga_dio_tp1_pwm_init(other, SLOT, 1, 0x0010, 0, 1, 2, 1, &conflict),
        fpga_dio_tp1_freq_init(other, SLOT, 1, 0x0020, 0, 1, 2, 1, &conflict),
    };
    for (size_t k = 0; k < std::size(results); ++k)
        EXPECT_EQ(results[k], FPGA_DIO_ERR_NOT_INIT) << k;
    EXPECT_EQ(io_unclaimed_count(), unclaimed);
    EXPECT_EQ(std::memcmp(&dio(), &before, sizeof before), 0);
    // The same arguments as in the second call above, now with the matching address. Its success
    // shows that neither the arguments nor a leftover claim caused the refusal.
    EXPECT_EQ(fpga_dio_tp1_digin_init(DIO, SLOT, 1, 0x0001, &conflict), 0u);  // its own block
}

// A refused claim leaves the channel as its holder set it: not one register
// write reaches it, while the channels before it are set up.
TEST_F(Zk7365Test, DioConflictWritesNothingToTheHeldChannel)
{
    board_up_all();
    // The register of one channel within an area: channel 3 of DIO_CHANNEL is at 0x4510.
    const auto per_channel = [](uint32_t area, int c) { return area + 8u * uint32_t(c - 1); };
    uint16_t conflict = 0;
    // The first case collides in the output direction and the second in the input direction. The
    // claims left by the first therefore do not disturb the second, although both use the same
    // channels.
    const struct {
        const char *name;
        std::function<uint32_t(uint16_t *)> hold, refused;  // channel 3, channels 2-4
        std::vector<uint32_t> areas;
    } cases[] = {
        {"output",
         [](uint16_t *k) { return fpga_dio_tp1_digout_init(DIO, SLOT, 1, 0x0004, 1, 0, k); },
         [](uint16_t *k) { return fpga_dio_tp1_pwm_init(DIO, SLOT, 1, 0x000E, 0, 1, 2, 1, k); },
         {DIO_CHANNEL, DIO_GEN_CONFIG}},
        {"input",
         [](uint16_t *k) { return fpga_dio_tp1_digin_init(DIO, SLOT, 1, 0x0004, k); },
         [](uint16_t *k) { return fpga_dio_tp1_f2d_init(DIO, SLOT, 1, 0x000E, 3, k); },
         {DIO_CHANNEL, DIO_MEAS_CONFIG}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(k.hold(&conflict), 0u);
        // Taken once channel 3 has its holder, as this is the state the refused call must leave
        // behind.
        const FpgaDioTp1ParamRecord before = dio();
        // Forgets the holder's own register writes, so that writes_at sees just those of the
        // refused call.
        fpga_tp1_model_clear_writes(model);
        EXPECT_EQ(k.refused(&conflict), FPGA_DIO_ERR_CONFLICT);
        EXPECT_EQ(conflict, 3);
        for (uint32_t area : k.areas) {
            // Channels are handled in ascending order and the call stops at the conflict: channel
            // 2 is written, channel 3 is left to its holder and channel 4 is never reached.
            EXPECT_FALSE(writes_at(per_channel(area, 2)).empty()) << std::hex << area;
            EXPECT_TRUE(writes_at(per_channel(area, 3)).empty()) << std::hex << area;
            EXPECT_TRUE(writes_at(per_channel(area, 4)).empty()) << std::hex << area;
        }
        // Index 2 is the held channel 3.
        EXPECT_EQ(dio().out_function[2], before.out_function[2]);
        EXPECT_EQ(dio().in_function[2], before.in_function[2]);
        EXPECT_EQ(dio().out_clock[2], before.out_clock[2]);
        EXPECT_EQ(dio().in_clock[2], before.in_clock[2]);
        EXPECT_EQ(dio().out_mode[2], before.out_mode[2]);
    }
}

// What each set-up writes into a channel's registers, from a channel
// configuration that holds other bits already.
TEST_F(Zk7365Test, DioSetUpsWriteTheChannelRegisters)
{
    board_up_all();
    // Bits 0 and 1 of the channel register are the low and high side, so a frequency output with 0
    // and 1 turns 0x0409 into 0x041A, with bit 4 set as well. Measurements set bit 10, which a
    // digital output keeps: 0xFFFF becomes 0x040B. The low four bits of the configuration are the
    // range less one, so range 3 with PWM mode 1 gives 0x12.
    const struct {
        const char *name;
        std::function<void()> call;  // on channel 5
        uint16_t before, channel;
        // Zero where neither configuration area may be written.
        uint32_t config_area;
        uint16_t config;
    } cases[] = {
        {"digital in", [] { dio_7365_tp1_digin_init(BASE, 0x0010); }, 0x1234, 0x1234, 0, 0},
        {"PWM in", [] { dio_7365_tp1_pwm2d_init(BASE, 0x0010, 3, 1); }, 0x0003, 0x0403, DIO_MEAS_CONFIG, 0x12},
        {"frequency in", [] { dio_7365_tp1_f2d_init(BASE, 0x0010, 16); }, 0x0400, 0x0400, DIO_MEAS_CONFIG, 0x2F},
        {"digital out", [] { dio_7365_tp1_digout_init(BASE, 0x0010, 1, 1); }, 0xFFFF, 0x040B, 0, 0},
        {"PWM out", [] { dio_7365_tp1_pwm_init(BASE, 0x0010, 1, 0, 2, 1); }, 0xFFFF, 0xFFFD, DIO_GEN_CONFIG, 0x11},
        {"frequency out", [] { dio_7365_tp1_freq_init(BASE, 0x0010, 0, 1, 4, 2); }, 0x0409, 0x041A, DIO_GEN_CONFIG,
         0x23},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // The cases share channel 5, and without this release the second input or output function
        // would meet the claim of the one before.
        dio().in_function[4] = dio().out_function[4] = FPGA_DIO_FREE;
        fpga_tp1_model_set_reg(model, DIO_CHANNEL + 8 * 4, k.before);
        // Filler that no case expects as a result, so an area the call leaves alone still holds
        // it.
        fpga_tp1_model_set_reg(model, DIO_MEAS_CONFIG + 8 * 4, 0xEEEE);
        fpga_tp1_model_set_reg(model, DIO_GEN_CONFIG + 8 * 4, 0xEEEE);
        k.call();
        EXPECT_EQ(fpga_tp1_model_reg(model, DIO_CHANNEL + 8 * 4), k.channel);
        for (uint32_t area : {DIO_MEAS_CONFIG, DIO_GEN_CONFIG})
            EXPECT_EQ(fpga_tp1_model_reg(model, area + 8 * 4), area == k.config_area ? k.config : 0xEEEE)
                << std::hex << area;
    }
}

TEST_F(Zk7365Test, DigitalOutputMode)
{
    // The DIO block is left out on purpose of the first check: the wrapper must stop with its
    // message instead of writing the mode.
    zk_7365_init(BASE);
    EXPECT_BOARD_EXIT(dio_7365_tp1_digout_mode_set(BASE, 0x1234), 1);
    EXPECT_EQ(msg_capture_take().back().text, "DIO_7365_TP1_M1 Digout mode set: Module not initialized yet. Execute "
                                              "the dio_7365_tp1_init() function first.");
    dio_7365_tp1_init(BASE);
    // Success messages appear only while debug is on. It is switched on after the init, so exactly
    // one message is captured, and off again so that other tests stay quiet.
    zk7310_debug = 1;
    dio_7365_tp1_digout_mode_set(BASE, 0x1234);
    zk7310_debug = 0;
    EXPECT_EQ(fpga_tp1_model_reg(model, 0x4408), 0x1234);
    const auto m = msg_capture_take();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].number, 1206);
    EXPECT_EQ(m[0].text, "DIO_7365_TP1_M1: Digital output mode set successfully.");
}

TEST_F(Zk7365Test, DioPwmAndFrequencyCounts)
{
    board_up_all();
    dio_7365_tp1_pwm_init(BASE, 0x0003, 0, 1, 1, 0);  // channels 1, 2: range 1 (20 MHz), update mode 0
    // The high half of the value is the time at high level and the low half the rest, in ticks of
    // 50 ns. A period of 10 ms would be 200,000 ticks and is cut to 65535, split as 32768 and
    // 32767. Duty values are held between 0 and 1. NaN gives a duty of 0 and the shortest period,
    // 133 ticks.
    struct Case {
        double period, duty;
        uint32_t value;
    } cases[] = {
        {10e-3, 0.5, 32768u << 16 | 32767},  // 65535 ticks at most
        {1e-6, 0.5, 67u << 16 | 66},         // raised to 1/150000 s: 133 ticks
        {1e-3, -0.2, 0u << 16 | 20000},
        {1e-3, 1.3, 20000u << 16 | 0},
        {NAN, NAN, 0u << 16 | 133},
    };
    for (const auto &c : cases) {
        dio_7365_tp1_pwm_update(BASE, 1, c.period, c.duty);
        EXPECT_EQ(gen_value(1), c.value) << c.period << " " << c.duty;
    }
    dio_7365_tp1_freq_init(BASE, 0x0004, 0, 1, 1, 2);  // channel 3, limit behaviour 2
    // 200 kHz would be 100 ticks, but the shortest period is 1/150000 s, or 133.3 ticks. The
    // expected value is the even count 134.
    dio_7365_tp1_freq_update(BASE, 3, 200000.0);
    EXPECT_EQ(gen_value(3), 134u);
    dio_7365_tp1_freq_update(BASE, 3, 20e6 / 134.5);  // 135 ticks, made even
    EXPECT_EQ(gen_value(3), 134u);
    fpga_tp1_model_set_reg(model, 0x4A30, 0x0004);  // channel 3's output is high
    // Zero cannot be generated, so limit behaviour 2 decides: the output stays at its present
    // level, and 0x40000000 holds it high. A negative frequency is treated the same way.
    dio_7365_tp1_freq_update(BASE, 3, 0.0);
    EXPECT_EQ(gen_value(3), 0x40000000u);
    dio_7365_tp1_freq_update(BASE, 3, -5.0);
    EXPECT_EQ(gen_value(3), 0x40000000u);
    // Behaviour 0 and behaviour 1 give fixed words, whatever the output's present level is.
    for (auto [limit, word] : {std::pair{0, 0x80000000u}, {1, 0x40000000u}}) {
        dio_7365_tp1_freq_init(BASE, 0x0008, 0, 1, 16, limit);  // channel 4, range 16: 610 Hz
        // At 610 Hz one period of 1e-4 Hz would take 6.1 million ticks, far too many for the
        // generator, so the limit word is written instead.
        dio_7365_tp1_freq_update(BASE, 4, 1e-4);
        EXPECT_EQ(gen_value(4), word);
        // Releases channel 4, so that the next round claims it afresh.
        dio().out_function[3] = FPGA_DIO_FREE;
    }
}

TEST_F(Zk7365Test, DioMeasurementsAndGuards)
{
    board_up_all();
    // Each range step halves the clock: range 1 counts at 20 MHz, and range 2, used for channel 2
    // below, at 10 MHz.
    dio_7365_tp1_pwm2d_init(BASE, 0x0001, 1, 0);
    dio_7365_tp1_f2d_init(BASE, 0x0002, 2);
    double f = -1, d = -1;
    // For 3000 high and 1000 low ticks the period is 4000 ticks: 20 MHz / 4000 = 5000 Hz, duty
    // 0.75. A half at 0xFFFF means that the signal does not change, so the frequency is 0 and the
    // duty 0 or 1, by the half that is full. A raw value of 0 must not lead to a division by zero.
    struct Case {
        uint32_t raw;
        double f, d;
    } cases[] = {{3000u << 16 | 1000, 5000.0, 0.75}, {0x0000FFFF, 0, 0}, {0xFFFF0010, 0, 1}, {0, 0, 0}};
    for (const auto &c : cases) {
        set32(DIO_MEAS_RESULT, c.raw);
        dio_7365_tp1_pwm2d_read(BASE, 1, &f, &d);
        EXPECT_EQ(f, c.f);
        EXPECT_EQ(d, c.d);
    }
    // 1000 ticks at 10 MHz give 10000 Hz. The full count 0x1FFFFF and an empty count both read as
    // 0 Hz.
    for (auto [raw, hz] : {std::pair{1000u, 10000.0}, {0x1FFFFFu, 0.0}, {0u, 0.0}}) {
        set32(DIO_MEAS_RESULT + 16, raw);
        EXPECT_EQ(dio_7365_tp1_f2d_read(BASE, 2), hz);
    }
    fpga_tp1_model_set_reg(model, 0x4A00, 0xA5A5);
    fpga_tp1_model_set_reg(model, 0x4A10, 0xA5A5);
    EXPECT_EQ(dio_7365_tp1_digin_read(BASE, 0x00FF), 0x00A5);
    EXPECT_EQ(fpga_dio_tp1_digin_read16(DIO, 3), 0x00A5);  // port 3 has 8 channels
    // The first argument after the address is a mask. This call sets bits 4 to 7, and the next one
    // sets bit 0 and clears bit 1 while keeping the others, which together give 0x00F1.
    dio_7365_tp1_digout_write(BASE, 0x00F0, 0xFFFF);
    dio_7365_tp1_digout_write(BASE, 0x0003, 0x0001);
    EXPECT_EQ(fpga_tp1_model_reg(model, 0x4A18), 0x00F1);
}

// Every set-up of the DIO block, swept over the values a caller may give:
// each writes only its own fields (a digital output keeps the measurement
// input of the same channel, a port-3 write only its 8 channels), a refused
// value writes nothing, and the normal value brings every register back
// (an interrupt enabled again takes its channel's mode as now stored).
TEST_F(Zk7365Test, DioSetUpsWriteOnlyTheirOwnFields)
{
    board_up_all();
    dio().port_count = 3;
    std::vector<uint32_t> offsets = {0x4408, 0x4800};
    // All 40 channels are watched and not just those in use, so a write with a wrong index shows.
    for (uint32_t i = 0; i < 40; ++i)
        for (uint32_t area : {DIO_CHANNEL, DIO_MEAS_CONFIG, DIO_GEN_CONFIG})
            offsets.push_back(area + 8 * i);
    // The interrupt enable registers, inputs from 0x4818 and outputs from 0x4858. Each channel has
    // 2 bits, which makes 8 channels per register and five registers for 40 channels.
    for (uint32_t k = 0; k < 5; ++k)
        offsets.insert(offsets.end(), {0x4818 + 8 * k, 0x4858 + 8 * k});
    for (uint32_t p = 0; p < 3; ++p)
        offsets.push_back(0x4A18 + 8 * p);
    // Registers next to each other get opposite bit patterns. A write to the neighbour, or to bits
    // beside the intended field, therefore changes something visible.
    for (uint32_t o : offsets)
        fpga_tp1_model_set_reg(model, o, (o / 8) % 2 ? 0x5A5A : 0xA5A5);
    const auto snapshot = [&] {
        register_snapshot s;
        for (uint32_t o : offsets)
            s[o] = fpga_tp1_model_reg(model, o);
        return s;
    };
    const auto bit = [](int64_t v) { return v != 0 && v != 1; };
    // Judges the value after the cut to int, as the driver receives it.
    const auto range = [](int64_t v) { return int(v) < 1 || int(v) > 16; };
    // Static, so that the lambdas in the table can use it without a capture.
    static uint16_t conflict;
    // channel c of port 1 is index c - 1; each function its own channel
    const auto ch = [](uint32_t area, int c) { return area + 8u * uint32_t(c - 1); };
    // The masks divide a channel register between its users: measurements own bit 10 (0x400), a
    // digital output the other bits (0xFBFF), and PWM and frequency outputs only bits 0, 1 and 4
    // (0x13).
    const field_case cases[] = {
        {"PWM measurement range",
         [](int64_t v) { return fpga_dio_tp1_pwm2d_init(DIO, SLOT, 1, 0x10, int(v), 0, &conflict); },
         {{ch(DIO_MEAS_CONFIG, 5), 0xFFFF}, {ch(DIO_CHANNEL, 5), 0x400}}, 1, 16, range, FPGA_DIO_ERR_RANGE},
        {"PWM measurement mode",
         [](int64_t v) { return fpga_dio_tp1_pwm2d_init(DIO, SLOT, 1, 0x10, 1, int(v), &conflict); },
         {{ch(DIO_MEAS_CONFIG, 5), 0xFFFF}, {ch(DIO_CHANNEL, 5), 0x400}}, 0, 1, bit, FPGA_DIO_ERR_PWM_MODE},
        {"frequency measurement range",
         [](int64_t v) { return fpga_dio_tp1_f2d_init(DIO, SLOT, 1, 0x20, int(v), &conflict); },
         {{ch(DIO_MEAS_CONFIG, 6), 0xFFFF}, {ch(DIO_CHANNEL, 6), 0x400}}, 1, 16, range, FPGA_DIO_ERR_RANGE},
        {"digital output low side",
         [](int64_t v) { return fpga_dio_tp1_digout_init(DIO, SLOT, 1, 0x10, int(v), 0, &conflict); },
         {{ch(DIO_CHANNEL, 5), 0xFBFF}}, 0, 1, bit, FPGA_DIO_ERR_LSHS},
        {"digital output high side",
         [](int64_t v) { return fpga_dio_tp1_digout_init(DIO, SLOT, 1, 0x10, 0, int(v), &conflict); },
         {{ch(DIO_CHANNEL, 5), 0xFBFF}}, 0, 1, bit, FPGA_DIO_ERR_LSHS},
        {"PWM output range",
         [](int64_t v) { return fpga_dio_tp1_pwm_init(DIO, SLOT, 1, 0x20, 0, 0, int(v), 0, &conflict); },
         {{ch(DIO_GEN_CONFIG, 6), 0xFFFF}, {ch(DIO_CHANNEL, 6), 0x13}}, 1, 16, range, FPGA_DIO_ERR_RANGE},
        {"PWM output mode",
         [](int64_t v) { return fpga_dio_tp1_pwm_init(DIO, SLOT, 1, 0x20, 0, 0, 1, int(v), &conflict); },
         {{ch(DIO_GEN_CONFIG, 6), 0xFFFF}, {ch(DIO_CHANNEL, 6), 0x13}}, 0, 1, bit, FPGA_DIO_ERR_PWM_MODE},
        {"frequency output limit",
         [](int64_t v) { return fpga_dio_tp1_freq_init(DIO, SLOT, 1, 0x40, 0, 0, 1, int(v), &conflict); },
         {{ch(DIO_GEN_CONFIG, 7), 0xFFFF}, {ch(DIO_CHANNEL, 7), 0x13}}, 0, 2,
         [](int64_t v) { return int(v) < 0 || int(v) > 2; }, FPGA_DIO_ERR_LIMIT},
        {"input interrupt mode", [](int64_t v) {
             // Setting a mode stores it for the channel, and the enable call then puts it into the
             // enable register, so both are needed to see the field. Channel 5 is index 4, which
             // means bits 8 and 9 of 0x4818.
             const uint32_t bits = fpga_dio_tp1_multi_source_int_mode_set(DIO, SLOT, 1, 5, 1, int(v));
             fpga_dio_tp1_input_int_enable(DIO, SLOT, 1, 5);
             return bits;
         }, {{0x4800, 0x4}, {0x4818, 0x300}}, 0, 3},
        {"output interrupt mode", [](int64_t v) {
             // Direction 2 is output. Channel 12 is index 11: the second register, 0x4860, at bits
             // 6 and 7.
             const uint32_t bits = fpga_dio_tp1_multi_source_int_mode_set(DIO, SLOT, 1, 12, 2, int(v));
             fpga_dio_tp1_output_int_enable(DIO, SLOT, 1, 12);
             return bits;
         }, {{0x4800, 0x8}, {0x4860, 0xC0}}, 0, 3},
        {"digital output mode", [](int64_t v) { return fpga_dio_tp1_digout_mode_set(DIO, SLOT, uint16_t(v)); },
         {{0x4408, 0xFFFF}}, 0, 0xFFFF},
        {"digital output write", [](int64_t v) { return (fpga_dio_tp1_digout_write(DIO, 1, 0x10, uint16_t(v)), 0u); },
         {{0x4A18, 0x10}}, 0, 1},
        {"port 3 output write", [](int64_t v) { return (fpga_dio_tp1_digout_write(DIO, 3, 0xFFFF, uint16_t(v)), 0u); },
         {{0x4A28, 0xFF}}, 0, 0xFF},
    };
    // the digital output shares channel 5 with the PWM measurement
    ASSERT_EQ(fpga_dio_tp1_pwm2d_init(DIO, SLOT, 1, 0x10, 1, 0, &conflict), 0u);
    for (const auto &c : cases)
        field_sweep(c, snapshot);
}

// An interrupt mode takes effect in two steps, storing and enabling. The second half checks that
// output flags are taken over from the register and handed out one by one.
TEST_F(Zk7365Test, DioInterruptModesEnableBitsAndPending)
{
    board_up_all();
    dio_7365_tp1_input_int_enable(BASE, 10);  // no mode yet: mode 0, stays off
    EXPECT_EQ(fpga_tp1_model_reg(model, 0x4820), 0);
    // Direction 1 is the input. The earlier enable does not pick up this mode by itself, so the
    // enable call is repeated below.
    dio_7365_tp1_int_mode_set(BASE, 10, 1, 3);
    EXPECT_EQ(fpga_tp1_model_reg(model, 0x4800), 0x4);
    dio_7365_tp1_input_int_enable(BASE, 10);  // index 9: register 1, bits 2-3
    EXPECT_EQ(fpga_tp1_model_reg(model, 0x4820), 0xC);
    dio_7365_tp1_input_int_disable(BASE, 10);
    EXPECT_EQ(fpga_tp1_model_reg(model, 0x4820), 0);
    // Bits 1 and 15: channels 2 and 16 of port 1, handed out in that order below.
    fpga_tp1_model_set_reg(model, 0x4880, 0x8002);
    dio_7365_tp1_output_int_ack(BASE);
    EXPECT_EQ(fpga_tp1_model_reg(model, 0x4880), 0);
    EXPECT_EQ(dio_7365_tp1_output_int_pending(BASE), 2);
    EXPECT_EQ(dio_7365_tp1_output_int_pending(BASE), 16);
    EXPECT_EQ(dio_7365_tp1_output_int_pending(BASE), 0);
}

// The DIO block's run-time calls with a slot that was never set up, or a
// port or channel outside the record: nothing read or written for them,
// outside the record or the block's registers.
TEST_F(Zk7365Test, DioRunTimeCallsOutsideTheRecordDoNothing)
{
    board_up_all();
    // One argument is wrong in each row: a slot never set up (15), slots past the tables, ports on
    // both sides of the valid ones, and channels below 1 or above the port's size. Channel 40 of
    // port 3 matches the total number of channels but not the 8 that the port has.
    const struct {
        unsigned slot;
        int port, channel;
    } cases[] = {{15, 1, 1}, {16, 1, 1}, {0xFFFFFFFFu, 1, 1}, {SLOT, 0, 1},  {SLOT, 4, 1},
                 {SLOT, -1, 1}, {SLOT, 1, 0}, {SLOT, 1, 17},          {SLOT, 1, -40}, {SLOT, 3, 40}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.slot << " " << c.port << " " << c.channel);
        // Starts at -1, so the expected 0.0 shows that the read reports a result for a refused
        // channel too.
        double f = -1, duty = -1;
        fpga_dio_tp1_pwm2d_read(DIO, c.slot, c.port, c.channel, &f, &duty);
        EXPECT_EQ(f, 0.0);
        EXPECT_EQ(fpga_dio_tp1_f2d_read(DIO, c.slot, c.port, c.channel), 0.0);
        fpga_dio_tp1_pwm_update(DIO, c.slot, c.port, c.channel, 1e-3, 0.5);
        fpga_dio_tp1_freq_update(DIO, c.slot, c.port, c.channel, 100.0);
        fpga_dio_tp1_input_int_enable(DIO, c.slot, c.port, c.channel);
        fpga_dio_tp1_output_int_enable(DIO, c.slot, c.port, c.channel);
        fpga_dio_tp1_input_int_disable(DIO, c.slot, c.port, c.channel);
        fpga_dio_tp1_output_int_disable(DIO, c.slot, c.port, c.channel);
        fpga_dio_tp1_input_int_ack(DIO, c.slot, c.port);
        fpga_dio_tp1_output_int_ack(DIO, c.slot, c.port);
        // Zero as for an empty queue, so a loop that drains the flags ends at once.
        EXPECT_EQ(fpga_dio_tp1_input_int_pending(DIO, c.slot, c.port), 0);
        EXPECT_EQ(fpga_dio_tp1_output_int_pending(DIO, c.slot, c.port), 0);
    }
    // The second input enable register, which serves channels 9 to 16 of port 1, is still clear
    // after all the enable calls.
    EXPECT_EQ(fpga_tp1_model_reg(model, 0x4820), 0);
}

// ---- the board ----

TEST_F(Zk7365Test, BoardStartUpStops)
{
    struct Case {
        const char *what;
        // Runs after SetUp and before the call, to spoil one condition. It is empty where a wrong
        // address or a wrong order of calls is the whole case.
        std::function<void(FpgaBoardTest *)> setup;
        std::function<void()> call;
        int number;
        const char *text;
    } cases[] = {
        {"address", nullptr, [] { zk_7365_init(2); }, 8,
         "FPGA_TP1_M3 init: FPGA TP1 module number 3 is not available in this Corvida variant."},
        {"slot", nullptr, [] { zk_7365_init(BASE + 0x200000); }, 7,
         "FPGA_TP1_M2 init: No FPGA TP1 module at module position 7."},
        {"firmware", [](FpgaBoardTest *t) {
             // Flipping one bit gives an identifier that is sure to differ from the required one.
             fpga_tp1_model_set_application(t->model_ptr(), "x", ZK7365_FIRMWARE_APPL_ID ^ 1);
         },
         [] { zk_7365_init(BASE); }, 1,
         "FPGA_TP1_M1 init: The required extended I/O firmware is not installed. See the extended I/O user guide "
         "for more information."},
        {"no line", [](FpgaBoardTest *) { zk7310_fixture_set_slot(SLOT, {ZK7310_CLASS_FPGA, 1, 0, 1, 5}); },
         [] { zk_7365_init(BASE); }, 2,
         "FPGA_TP1_M1 init: There is no hardware interrupt line registered for this module."},
        {"adc first", nullptr, [] { adc_7365_tp1_init(BASE); }, 6,
         "ADC_7365_TP1_M1 init: ZK7365 board is not initialized yet. Execute the zk_7365_init() function first."},
        {"dio address", nullptr, [] { dio_7365_tp1_init(2); }, 410,
         "DIO_7365_TP1_M3 init: FPGA TP1 module number 3 is not available in this Corvida variant."},
        {"adc address", nullptr, [] { adc_7365_tp1_init(2); }, 209,
         "ADC_7365_TP1_M3 init: FPGA TP1 module number 3 is not available in this Corvida variant."},
        {"adc slot", nullptr, [] { adc_7365_tp1_init(BASE + 0x200000); }, 208,
         "ADC_7365_TP1_M2 init: No FPGA TP1 module at module position 7."},
        {"dio slot", nullptr, [] { dio_7365_tp1_init(BASE + 0x200000); }, 409,
         "DIO_7365_TP1_M2 init: No FPGA TP1 module at module position 7."},
        {"dio first", nullptr, [] { dio_7365_tp1_init(BASE); }, 6,
         "DIO_7365_TP1_M1 init: ZK7365 board is not initialized yet. Execute the zk_7365_init() function first."},
        {"line of another class", [](FpgaBoardTest *) { zk7310_int_descriptor_table[LINE].cls = 0x10; },
         [] { zk_7365_init(BASE); }, 3, "FPGA_TP1_M1 init: The specified hardware interrupt line is not connected."},
        {"line of another type", [](FpgaBoardTest *) { zk7310_int_descriptor_table[LINE].type = 2; },
         [] { zk_7365_init(BASE); }, 3, "FPGA_TP1_M1 init: The specified hardware interrupt line is not connected."},
        {"no memory for the receiver", [](FpgaBoardTest *) { heap_fail_nth_alloc(1, true); },
         [] { zk_7365_init(BASE); }, 4, "FPGA_TP1_M1 init: Memory allocation error."},
    };
    for (const auto &c : cases) {
        // A new fixture for each case, because the set-ups change the model, the slot's
        // configuration or the interrupt descriptor.
        SetUp();
        if (c.setup)
            c.setup(this);
        EXPECT_BOARD_EXIT(c.call(), 1);
        auto msgs = msg_capture_take();
        ASSERT_FALSE(msgs.empty()) << c.what;
        EXPECT_EQ(msgs.back().module, 15) << c.what;
        EXPECT_EQ(msgs.back().number, c.number) << c.what;
        EXPECT_EQ(msgs.back().text, c.text) << c.what;
        EXPECT_EQ(Zk7365InitDone[SLOT], 0) << c.what;
        // Takes back the forced allocation failure before anything else allocates. It does no harm
        // after the other cases.
        heap_fail_nth_alloc(0);
        TearDown();
    }
}

// A first start-up marks the slot, changes the interrupt line's class and attaches a receiver. A
// repeated one must succeed and leave all of this alone.
TEST_F(Zk7365Test, BoardStartUpSetsTheVirtualClassAndReceiver)
{
    zk7310_debug = 1;
    zk_7365_init(BASE);
    adc_7365_tp1_init(BASE);
    dio_7365_tp1_init(BASE);
    // Only the two blocks announce themselves. The board's own init says nothing even with debug
    // on.
    EXPECT_EQ(texts(msg_capture_take()),
              (std::vector<std::string>{"ADC_7365_TP1_M1: Init done.", "DIO_7365_TP1_M1: Init done."}));
    EXPECT_EQ(Zk7365InitDone[SLOT], 1);
    // The class is no longer the one that SetUp registered, so later code that looks the line up
    // must expect this value.
    EXPECT_EQ(zk7310_int_descriptor_table[LINE].cls, ZK7365_VIRTUAL_CLASS);
    void *receiver = zk7310_int_descriptor_table[LINE].receiver;
    EXPECT_NE(receiver, nullptr);
    EXPECT_EQ(Adc7365Tp1StartAddress[SLOT], ADC);
    EXPECT_EQ(Dio7365Tp1StartAddress[SLOT], DIO);
    // again: the first state stays, and the information comes again
    adc().burst_size[0] = 77;
    // Has to succeed although the line's class was changed by the first call, while a foreign
    // class stops a first start-up with message 3.
    zk_7365_init(BASE);
    adc_7365_tp1_init(BASE);
    dio_7365_tp1_init(BASE);
    zk7310_debug = 0;
    EXPECT_EQ(zk7310_int_descriptor_table[LINE].receiver, receiver);
    EXPECT_EQ(adc().burst_size[0], 77);
    const auto again = msg_capture_take();
    EXPECT_EQ(numbers(again), (std::vector<int>{1001, 1201}));
    for (const auto &m : again)
        EXPECT_EQ(m.cls, MSG_MC_INFO);
    // Debug is off by now, and the init still succeeds silently.
    adc_7365_tp1_init(BASE);  // without debug: nothing said
    EXPECT_TRUE(msg_capture_take().empty());
}

// Channel control: every mode on channels 2 and 3 with channels 1 and 3 running.
TEST_F(Zk7365Test, AdcChannelControlModes)
{
    board_up_all();
    constexpr uint32_t CONTROL = 0x2280;
    // Start is 0x0005, channels 1 and 3 on, and the mask is 0x0006, channels 2 and 3. Mode 0
    // clears the mask (1), mode 1 sets it (7), and mode 2 does both in turn, so its two writes
    // must come in that order. Mode 3 keeps the low half and puts the mask in the high half.
    // Values outside 0 to 3 act as mode 0.
    const struct {
        int mode;
        std::vector<uint16_t> low_writes;
        uint32_t after;
    } cases[] = {
        {0, {0x0001}, 0x00000001}, {1, {0x0007}, 0x00000007}, {2, {0x0001, 0x0007}, 0x00000007},
        {3, {0x0005}, 0x00060005}, {4, {0x0001}, 0x00000001}, {-1, {0x0001}, 0x00000001},
    };
    for (const auto &k : cases) {
        set32(CONTROL, 0x00000005);
        // Drops earlier entries, so the list holds only what the control call itself writes to the
        // low half.
        fpga_tp1_model_clear_writes(model);
        adc_7365_tp1_channel_control(BASE, 0x0006, k.mode);
        EXPECT_EQ(writes_at(CONTROL), k.low_writes) << k.mode;
        EXPECT_EQ(reg32_high(CONTROL), k.after) << k.mode;
    }
}

// Several error bits may be set at once, but only one message is reported before the exit. The
// order in which the wrappers test the bits is therefore part of their behaviour.
TEST_F(Zk7365Test, WrapperErrorsReportTheFirstMatchingRow)
{
    board_up_all();
    // Rows with two bits show which one wins: 0x001 goes before 0x002, 0x020 before 0x010. The
    // value 6 is a code of its own and is not taken apart, since otherwise its bit 0x002 would
    // give 202.
    struct Adc {
        uint32_t bits;
        int number;
    } adc_rows[] = {{0x001 | 0x002, 201}, {6, 6}, {0x002, 202}, {0x020 | 0x010, 203}, {0x010 | 0x008, 204},
                    {0x008, 205},        {0x040, 206}, {0x100, 210}, {0x200 | 0x080, 211}, {0x080, 207}};
    for (const auto &r : adc_rows) {
        EXPECT_BOARD_EXIT(adc_7365_tp1_error_report_and_exit(BASE, r.bits, {"Op", 9, 3}), 1);
        EXPECT_EQ(msg_capture_take().back().number, r.number) << r.bits;
    }
    // The order does not follow the bit values: 0x80 comes after 0x04 but before 0x08.
    struct Dio {
        uint32_t bits;
        int number;
    } dio_rows[] = {{0x01 | 0x04, 401}, {6, 6},        {0x04 | 0x80, 402}, {0x80 | 0x08, 403}, {0x08 | 0x10, 404},
                    {0x10 | 0x20, 405}, {0x20 | 0x40, 406}, {0x40, 407},    {0x02, 408}};
    for (const auto &r : dio_rows) {
        EXPECT_BOARD_EXIT(dio_7365_tp1_error_report_and_exit(BASE, r.bits, {"Op", 1, 17, 2, 5}), 1);
        EXPECT_EQ(msg_capture_take().back().number, r.number) << r.bits;
    }
    // The remaining checks go through real calls, to see the operation's name and the refused
    // value in the text.
    EXPECT_BOARD_EXIT(adc_7365_tp1_conversion_trigger_source_set(BASE, 1, 3), 1);
    EXPECT_EQ(msg_capture_take().back().text,
              "ADC_7365_TP1_M1 Conv trigger source set: Selected conversion trigger source 3 is invalid.");
    EXPECT_BOARD_EXIT(adc_7365_tp1_conversion_trigger_source_set(BASE, 9, 2), 1);
    EXPECT_EQ(msg_capture_take().back().text, "ADC_7365_TP1_M1 Conv trigger source set: Selected channel number 9 is "
                                              "invalid. The channel number has to be in the range 1 - 8.");
    // Range 17 and mode 2 are both invalid, and the message names the range alone.
    EXPECT_BOARD_EXIT(dio_7365_tp1_pwm_init(BASE, 1, 0, 0, 17, 2), 1);
    EXPECT_EQ(msg_capture_take().back().text,
              "DIO_7365_TP1_M1 Pwm Init: Selected range 17 is invalid. The range value has to be in the range 1 - 16.");
    EXPECT_BOARD_EXIT(dio_7365_tp1_error_report_and_exit(BASE, 2, {"Op", 0, 0, 0, 0}), 1);
    EXPECT_EQ(msg_capture_take().back().text, "DIO_7365_TP1_M1 Op: Unknown error 2 detected.");
}

// A null place for a read's result (or a null block for a burst's values) is
// refused as a channel outside the block is: 1 from the reads that return,
// nothing written through any output and no register of the module touched.
// A set-up given no place for its conflict still reports the conflict in its
// bits. The right call after each refusal works.
TEST_F(Zk7365Test, ANullOutputOrValueBlockIsRefusedAndTheNextCallWorks)
{
    board_up_all();
    // Everything is set up properly first, and data is ready on channels 1 and 2 after the trigger
    // below. A refusal in the table can then only come from the null argument.
    ASSERT_EQ(fpga_adc_tp1_burst_init(ADC, SLOT, 2, 0, 0, 4, 0, 0, 0.0), 0u);
    ASSERT_EQ(fpga_adc_tp1_single_init(ADC, SLOT, 1, 0, 0, 0.0), 0u);
    ASSERT_EQ(fpga_dio_tp1_digin_init(DIO, SLOT, 1, 0x0004, nullptr), 0u);
    fpga_tp1_model_set_adc_source(model, 1, 100);
    fpga_tp1_model_set_adc_source(model, 2, 100);
    fpga_adc_tp1_sw_trigger(ADC, 3);
    // Starting values that the loop expects to find unchanged after each refused call.
    uint16_t n = 7, ready = 7;
    double v = -1, f = -1, values[4] = {-1, -1, -1, -1};
    const struct {
        const char *name;
        std::function<int()> call;  // 1 where the call returns nothing
    } cases[] = {
        {"no_of_converted_values_read", [&] { return fpga_adc_tp1_no_of_converted_values_read(ADC, 1, 0, nullptr), 1; }},
        {"single_new_read", [&] { return fpga_adc_tp1_single_new_read(ADC, SLOT, 1, nullptr); }},
        {"single_current_read ready", [&] { return fpga_adc_tp1_single_current_read(ADC, SLOT, 1, nullptr, &v), 1; }},
        {"single_current_read value", [&] { return fpga_adc_tp1_single_current_read(ADC, SLOT, 1, &ready, nullptr), 1; }},
        {"burst_new_read", [&] { return fpga_adc_tp1_burst_new_read(ADC, SLOT, 2, 0, 4, nullptr); }},
        {"burst_current_read ready", [&] { return fpga_adc_tp1_burst_current_read(ADC, SLOT, 2, 0, 4, nullptr, values), 1; }},
        {"burst_current_read values", [&] { return fpga_adc_tp1_burst_current_read(ADC, SLOT, 2, 0, 4, &ready, nullptr), 1; }},
        {"burst_immediate_read count", [&] { return fpga_adc_tp1_burst_immediate_read(ADC, SLOT, 2, nullptr, values); }},
        {"burst_immediate_read values", [&] { return fpga_adc_tp1_burst_immediate_read(ADC, SLOT, 2, &n, nullptr); }},
        {"burst_start_int_read", [&] { return fpga_adc_tp1_burst_start_int_read(ADC, nullptr), 1; }},
        {"data_ready_int_read", [&] { return fpga_adc_tp1_data_ready_int_read(ADC, nullptr), 1; }},
        {"data_lost_int_read", [&] { return fpga_adc_tp1_data_lost_int_read(ADC, nullptr), 1; }},
        {"conv_trigger_ovfl_int_read", [&] { return fpga_adc_tp1_conv_trigger_ovfl_int_read(ADC, nullptr), 1; }},
        {"adc_7365 single_new_read", [&] { return adc_7365_tp1_single_new_read(BASE, 1, nullptr), 1; }},
        {"adc_7365 single_current_read", [&] { return adc_7365_tp1_single_current_read(BASE, 1, nullptr, nullptr), 1; }},
        {"adc_7365 data_ready_int_read", [&] { return adc_7365_tp1_data_ready_int_read(BASE, nullptr), 1; }},
        {"pwm2d_read frequency", [&] { return fpga_dio_tp1_pwm2d_read(DIO, SLOT, 1, 3, nullptr, &v), 1; }},
        {"pwm2d_read duty", [&] { return fpga_dio_tp1_pwm2d_read(DIO, SLOT, 1, 3, &f, nullptr), 1; }},
        {"dio_7365 pwm2d_read", [&] { return dio_7365_tp1_pwm2d_read(BASE, 3, nullptr, nullptr), 1; }},
    };
    for (const auto &c : cases) {
        // Cleared for each case, so a register write can be traced to the call that made it.
        fpga_tp1_model_clear_writes(model);
        EXPECT_EQ(c.call(), 1) << c.name;
        EXPECT_TRUE(fpga_tp1_model_writes(model).empty()) << c.name;
        // The other outputs stay as they are too. A burst_immediate_read without a value block
        // leaves its count at 7, whereas the same call for a bad channel sets it to 0.
        EXPECT_EQ(n, 7) << c.name;
        EXPECT_EQ(ready, 7) << c.name;
        EXPECT_EQ(v, -1) << c.name;
        EXPECT_EQ(f, -1) << c.name;
        for (double x : values)
            EXPECT_EQ(x, -1) << c.name;
    }
    // A conflict found with no place for its channel: the bits still tell it.
    EXPECT_EQ(fpga_dio_tp1_f2d_init(DIO, SLOT, 1, 0x0004, 3, nullptr), FPGA_DIO_ERR_CONFLICT);
    // Channel 3 (0x0004) is held as a digital input since the start of the test, so a PWM
    // measurement conflicts just as the frequency measurement does.
    EXPECT_EQ(fpga_dio_tp1_pwm2d_init(DIO, SLOT, 1, 0x0004, 1, 0, nullptr), FPGA_DIO_ERR_CONFLICT);

    // From here on the same functions get valid places, and each must now store a result, which
    // shows that the refusals left no lasting effect.
    fpga_adc_tp1_no_of_converted_values_read(ADC, 2, 0, &n);
    EXPECT_NE(n, 7);
    EXPECT_EQ(fpga_adc_tp1_single_new_read(ADC, SLOT, 1, &v), 0);
    EXPECT_NE(v, -1);
    fpga_adc_tp1_single_current_read(ADC, SLOT, 1, &ready, &v);
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(fpga_adc_tp1_burst_new_read(ADC, SLOT, 2, 0, 0, nullptr), 0);  // no values need no block
    EXPECT_EQ(fpga_adc_tp1_burst_new_read(ADC, SLOT, 2, 0, 4, values), 0);
    EXPECT_NE(values[3], -1);
    fpga_adc_tp1_data_ready_int_read(ADC, &n);
    fpga_dio_tp1_pwm2d_read(DIO, SLOT, 1, 3, &f, &v);
    EXPECT_EQ(f, 0.0);
    // With a place to put it, the conflicting channel's number is reported along with the bits.
    uint16_t conflict = 0;
    EXPECT_EQ(fpga_dio_tp1_f2d_init(DIO, SLOT, 1, 0x0004, 3, &conflict), FPGA_DIO_ERR_CONFLICT);
    EXPECT_EQ(conflict, 3);
}

}  // namespace
