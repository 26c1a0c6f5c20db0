// The flight recorder's write path with 250 variables, through whole page
// cycles: one zkflrec_write per value, the background loop's flash step
// after every 16 values (one page). Reports ns per value and the longest
// interrupt-locked section, measured on the wall clock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "flash/zkflash.h"
#include "flash/zkflash_cmd.h"
#include "flash/zkflrec.h"
#include "frame/cfg.h"
#include "frame/intlock.h"
#include "platform/flash_model.h"
#include "support/board_up.h"

namespace {

// range(0): 1 = the time base follows the wall clock, so the lock lengths
// are real; 0 = virtual time (the cost of the code alone).
void BM_zkflrec_write_250(benchmark::State &state)
{
    const bool wall = state.range(0) != 0;
    board_up({.reset = true});
    board::flash_model_install();
    board::flash_model_factory_clear();
    zkflash_command_forget();
    zkflrec_forget();
    zk7310_cfg_section->__cfg_sel_flag = 1;
    zk7310_flash_handle = zkflash_handle{};
    zkflash_init(&zk7310_flash_handle);
    zkflrec_initialize(1, 8);
    uint16_t ix[251] = {};
    for (int i = 1; i <= 250; i++)
        zkflrec_add_variable(("signal_" + std::to_string(i)).c_str(), 1, &ix[i]);
    zkflrec_start();
    board::time_set_wall_clock(wall);
    hblib_rud_set_rt_mode(1);
    zk7310_int_lock_threshold_tick = 0;
    hblib_int_disable_max_time = 0;
    hblib_int_disable_max_time_flt = 0;
    int64_t total = 0;
    uint64_t n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 1; i <= 250; i++)
            benchmark::DoNotOptimize(zkflrec_write_int32(ix[i], i));
        total += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
        n += 250;
        for (int p = 0; p < 40; p++)
            zkflash_background_service();
    }
    state.counters["ns_per_value"] = double(total) / double(n);
    state.counters["longest_lock_us"] = hblib_int_disable_max_time_flt * 1e6;
    board::time_set_wall_clock(false);
    hblib_rud_set_rt_mode(0);
    board::flash_model_remove();
}
BENCHMARK(BM_zkflrec_write_250)->ArgName("wall")->Arg(0)->Arg(1)->Iterations(2000);

}  // namespace
