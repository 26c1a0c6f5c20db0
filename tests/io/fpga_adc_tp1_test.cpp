#include <cstring>
#include <vector>

#include "fpga_tp1_board.h"
#include "frame/heap.h"
#include "io/fpga_adc_tp1.h"
#include "io/zk7365.h"
#include "platform/io.h"
#include "support/heap_steps.h"

namespace {

using namespace board;

constexpr uint32_t ADC_BLOCK = FpgaBoardTest::BASE + FPGA_MIO_ADC;

class FpgaAdcTp1Test : public FpgaBoardTest {
protected:
    void SetUp() override
    {
        FpgaBoardTest::SetUp();
        fpga_adc_tp1_forget();
        fpga_tp1_model_set_adc(model, {});
    }
};

// The ADC_BLOCK's set-ups, reads and interrupt functions take no board memory:
// with the heap taken to its last byte they answer as with memory to spare,
// make no allocation and leave the heap as it was.
TEST_F(FpgaAdcTp1Test, TakesNoBoardMemory)
{
    const auto run = [] {
        std::vector<uint32_t> results;
        FpgaAdcTp1ParamRecord rec{};
        rec.channel_count = 8;
        results.push_back(fpga_adc_tp1_init(ADC_BLOCK, SLOT, &rec));
        results.push_back(fpga_adc_tp1_single_init(ADC_BLOCK, SLOT, 1, 0, 0, 0.0));
        results.push_back(fpga_adc_tp1_burst_init(ADC_BLOCK, SLOT, 2, 0, 0, 16, 0, 2, 1e-3));
        results.push_back(fpga_adc_tp1_timer_period_set(ADC_BLOCK, SLOT, 2, 1e-4));
        results.push_back(fpga_adc_tp1_burst_size_set(ADC_BLOCK, SLOT, 2, 8));
        double v = 0, values[16] = {};
        uint16_t ready = 0, count = 0;
        fpga_adc_tp1_single_current_read(ADC_BLOCK, SLOT, 1, &ready, &v);
        fpga_adc_tp1_burst_current_read(ADC_BLOCK, SLOT, 2, 0, 8, &ready, values);
        results.push_back(uint32_t(fpga_adc_tp1_burst_immediate_read(ADC_BLOCK, SLOT, 2, &count, values)));
        fpga_adc_tp1_data_ready_int_enable(ADC_BLOCK, SLOT, 1);
        results.push_back(uint32_t(fpga_adc_tp1_data_ready_int_pending(ADC_BLOCK, SLOT)));
        fpga_adc_tp1_data_ready_int_ack(ADC_BLOCK, SLOT);
        fpga_adc_tp1_data_ready_int_disable(ADC_BLOCK, SLOT, 1);
        fpga_adc_tp1_forget();
        return results;
    };
    const std::vector<uint32_t> spare = run();
    ASSERT_EQ(spare.size(), 7u);
    EXPECT_EQ(spare[0], 0u) << "the init works";
    heap_exhausted full;
    const uint32_t used = dlmalloc_bytes_in_use();
    const unsigned long calls = heap_alloc_calls();
    EXPECT_EQ(run(), spare);
    EXPECT_EQ(heap_alloc_calls(), calls);
    EXPECT_EQ(dlmalloc_bytes_in_use(), used);
}

// A block's address and its slot go together: slot 6's block given with
// slot 5, or slot 5's address given with slot 6's record, is refused as a
// slot never initialised; no register is written and neither record made
// or changed. Before, slot 5 was marked initialised with slot 6's block and
// input range, and the set-ups wrote registers of a module slot 6's record
// does not describe.
TEST_F(FpgaAdcTp1Test, ABlockIsSetUpOnlyWithItsOwnSlot)
{
    FpgaAdcTp1ParamRecord rec{};
    rec.channel_count = 8;
    ASSERT_EQ(fpga_adc_tp1_init(ADC_BLOCK, SLOT, &rec), 0u);
    const unsigned other = SLOT - 1;
    const uint32_t other_block = ADC_BLOCK - 0x200000u;
    FpgaAdcTp1ParamRecord o{};
    o.channel_count = 8;
    EXPECT_EQ(fpga_adc_tp1_init(ADC_BLOCK, other, &o), FPGA_ADC_ERR_NOT_INIT);
    EXPECT_EQ(FpgaAdcTp1InitDone[other], 0);
    EXPECT_EQ(FpgaAdcTp1Params[other], nullptr);
    const FpgaAdcTp1ParamRecord before = *FpgaAdcTp1Params[SLOT];
    const unsigned unclaimed = io_unclaimed_count();
    const uint32_t results[] = {
        fpga_adc_tp1_conversion_trigger_source_set(other_block, SLOT, 2, 0),
        fpga_adc_tp1_timer_period_set(other_block, SLOT, 2, 1e-4),
        fpga_adc_tp1_burst_mode_set(other_block, SLOT, 2, 0),
        fpga_adc_tp1_burst_size_set(other_block, SLOT, 2, 4),
        fpga_adc_tp1_burst_trigger_set(other_block, SLOT, 2, 0),
        fpga_adc_tp1_single_init(other_block, SLOT, 1, 0, 0, 0.0),
        fpga_adc_tp1_burst_init(other_block, SLOT, 2, 0, 0, 16, 0, 2, 1e-3),
    };
    for (size_t k = 0; k < std::size(results); ++k)
        EXPECT_EQ(results[k], FPGA_ADC_ERR_NOT_INIT) << k;
    EXPECT_EQ(io_unclaimed_count(), unclaimed);
    EXPECT_EQ(std::memcmp(FpgaAdcTp1Params[SLOT], &before, sizeof before), 0);
    // with its own block the slot's set-ups work
    EXPECT_EQ(fpga_adc_tp1_burst_size_set(ADC_BLOCK, SLOT, 2, 4), 0u);
    EXPECT_EQ(FpgaAdcTp1Params[SLOT]->burst_size[1], 4u);
}

}  // namespace
