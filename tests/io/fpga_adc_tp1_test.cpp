#include <cstring>
#include <vector>

#include "fpga_tp1_board.h"
#include "frame/heap.h"
#include "io/fpga_adc_tp1.h"
#include "io/zk7365.h"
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

}  // namespace
