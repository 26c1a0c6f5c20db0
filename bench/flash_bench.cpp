// One step of the flash request machine against the chip model, under a
// recorder's load: a page write queued every fourth step at priority 2 and,
// every block's worth of pages, the erase of the block two ahead at priority
// 3. Reports the mean and the longest step, and the longest interrupt-locked
// section the board saw (device time inside the buffer acquisition).
#include <benchmark/benchmark.h>

#include <chrono>

#include "flash/zkflash.h"
#include "flash/zkflash_cmd.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "platform/flash_model.h"
#include "support/board_up.h"

namespace {

void BM_flash_background_step(benchmark::State &state)
{
    board_up({.reset = true});
    board::flash_model_install();
    zkflash_command_forget();
    hblib_rud_set_rt_mode(1);
    hblib_int_disable_max_time = 0;
    uint16_t load = 0, count = 0;
    uint32_t *pages = nullptr, *results = nullptr;
    ZKFlashQueueHandle[0] = {0, &load, &count, &pages, &results};
    ZKFlashQueueHandleNum = 1;
    zkflash_command_init();
    auto *header = static_cast<uint8_t *>(board_malloc(128));
    const uint32_t base = ZKFLASH_MANAGED_START;
    constexpr uint32_t PAGES = (uint32_t(ZKFLASH_BLOCK_SIZE) - ZKFLASH_DATA_START) / ZKFLASH_PAGE_BYTES;  // 2047
    uint32_t page = 0, step = 0, slot = 0;
    int64_t longest = 0, total = 0;
    for (auto _ : state) {
        if (step++ % 4 == 0) {
            zk_int_guard lock;
            uint32_t idx;
            const uint32_t block = (page / PAGES) % 40;
            const uint32_t at = base + block * ZKFLASH_BLOCK_SIZE + ZKFLASH_DATA_START + (page % PAGES) * 128u;
            zkflash_command_request(ZKFLASH_CMD_WRITE, 2, at, pages + 32 * slot, &results[slot]);
            if (page % PAGES == 0)
                zkflash_command_request(ZKFLASH_CMD_ERASE, 3, base + ((block + 2) % 40) * ZKFLASH_BLOCK_SIZE, header,
                                        &idx);
            page++;
            slot = (slot + 1) % count;
        }
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(zkflash_background_service());
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
        total += ns;
        if (ns > longest && step > 1000)  // past the first touches of the model's memory
            longest = ns;
        board::time_advance(board::time_rate() / 20000);  // 50 µs between background passes
        for (uint32_t q = 1; q <= 3; q++)
            for (uint32_t i = 0; i < ZKFlashCmdResultMax; i++)
                ResultQueue[q - 1][i] = 0;  // nobody collects here
    }
    state.counters["ns_per_step"] = double(total) / double(state.iterations());
    state.counters["longest_step_us"] = double(longest) / 1000.0;
    state.counters["longest_lock_us"] = hblib_int_disable_max_time_flt * 1e6;
    board::flash_model_remove();
}
BENCHMARK(BM_flash_background_step)->Iterations(200000);

}  // namespace
