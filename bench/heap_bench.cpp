// The word-access copy (aligned, equally and differently misaligned) per
// byte, and the board heaps per allocation and release, among blocks left
// behind by earlier traffic.
#include <benchmark/benchmark.h>

#include <vector>

#include "frame/heap.h"
#include "platform/memory.h"

namespace {

constexpr uint32_t src_base = board::GLOBAL_BASE + 0x200000;
constexpr uint32_t dst_base = board::GLOBAL_BASE + 0x300000;

// range(0): bytes; range(1): source offset; range(2): destination offset.
void BM_zk_memcpyx(benchmark::State &state)
{
    board::memory_init();
    const auto n = static_cast<size_t>(state.range(0));
    auto *src = board::unchecked<uint8_t>(src_base + static_cast<uint32_t>(state.range(1)));
    auto *dst = board::unchecked<uint8_t>(dst_base + static_cast<uint32_t>(state.range(2)));
    for (size_t i = 0; i < n; i++)
        src[i] = static_cast<uint8_t>(i);
    for (auto _ : state) {
        zk_memcpyx(dst, src, n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_zk_memcpyx)
    ->ArgNames({"bytes", "src", "dst"})
    ->Args({16, 0, 0})
    ->Args({4096, 0, 0})
    ->Args({16, 1, 1})
    ->Args({4096, 1, 1})
    ->Args({16, 1, 2})
    ->Args({4096, 1, 2});

// An allocation and its release among `range(0)` blocks of mixed sizes with
// every other one released (holes too small for the request). The roving
// pointer of the first-fit pools starts the next search at the block just
// released, so this is their steady state.
template <void *(*Alloc)(size_t), void (*Free)(void *)>
void fragmented(benchmark::State &state)
{
    board::memory_init();
    board::memory_clear();
    std::vector<void *> held;
    for (int i = 0; i < state.range(0); i++)
        held.push_back(Alloc(16 + (i % 7) * 24));
    for (size_t i = 0; i < held.size(); i += 2)
        Free(held[i]);
    for (auto _ : state) {
        void *p = Alloc(200);
        benchmark::DoNotOptimize(p);
        Free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_zk_malloc_fragmented(benchmark::State &state) { fragmented<zk_malloc, zk_free>(state); }
void BM_board_malloc_fragmented(benchmark::State &state) { fragmented<board_malloc, board_free>(state); }
void BM_hblib_malloc_fragmented(benchmark::State &state) { fragmented<hblib_malloc, hblib_free>(state); }
BENCHMARK(BM_zk_malloc_fragmented)->Arg(0)->Arg(64)->Arg(256);
BENCHMARK(BM_board_malloc_fragmented)->Arg(0)->Arg(256)->Arg(4096);
BENCHMARK(BM_hblib_malloc_fragmented)->Arg(256);

}  // namespace
