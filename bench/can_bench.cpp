// Hot paths of the CAN channel API: one ring write of a full message item to
// 1, 4 and 8 readers.
#include <benchmark/benchmark.h>

#include "can/zkcanitem.h"
#include "can/zkmcr.h"
#include "support/board_up.h"

namespace {

void BM_ZkmcrWrite(benchmark::State &state)
{
    board_up({.reset = true});
    zkmcr_forget();
    zkmcr_init();
    uint32_t ring;
    zkmcr_buffer(ZKCAN_ITEM_SIZE, 100, &ring);
    for (int64_t i = 0; i < state.range(0); ++i) {
        uint32_t c;
        zkmcr_client(ring, ZKMCR_MODE_PUSH, nullptr, &c);
    }
    ZkSCanMsgItem item{};
    item.length = 64;
    for (auto _ : state)
        benchmark::DoNotOptimize(zkmcr_write(ring, &item));
    // Seconds per write scaled to nanoseconds.
    state.counters["ns_per_write"] =
        benchmark::Counter(1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    zkmcr_destroy(ring);
}
BENCHMARK(BM_ZkmcrWrite)->Arg(1)->Arg(4)->Arg(8);

}  // namespace
