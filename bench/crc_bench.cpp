// CRC-32 over memory: cost per byte of a block check through the word-read
// callback, as the flash and non-volatile data checks run it.
#include <benchmark/benchmark.h>

#include <cstring>

#include "frame/crc.h"
#include "platform/memory.h"

namespace {

constexpr uint32_t base = board::GLOBAL_BASE + 0x100000;

void fill(uint32_t len)
{
    board::memory_init();
    auto *p = board::unchecked<uint8_t>(base);
    for (uint32_t i = 0; i < len; i++)
        p[i] = static_cast<uint8_t>(i * 131 + 7);
}

void BM_zkcrc_generation(benchmark::State &state)
{
    const auto len = static_cast<uint32_t>(state.range(0));
    fill(len);
    for (auto _ : state)
        benchmark::DoNotOptimize(zkcrc_generation(base, len));
    state.SetBytesProcessed(int64_t(state.iterations()) * len);
}

void BM_zkcrc_swop_generation(benchmark::State &state)
{
    const auto len = static_cast<uint32_t>(state.range(0));
    fill(len);
    for (auto _ : state)
        benchmark::DoNotOptimize(zkcrc_swop_generation(base, len));
    state.SetBytesProcessed(int64_t(state.iterations()) * len);
}

}  // namespace

BENCHMARK(BM_zkcrc_generation)->Arg(64)->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_zkcrc_swop_generation)->Arg(64 * 1024);
