// The coroutine switch: one resume/return pair (main -> coroutine -> main),
// which is what a sample pays to continue a suspended import.
#include <benchmark/benchmark.h>

#include "testrun/coro.h"

namespace {

co_value ping(co_value v)
{
    for (;;)
        v = co_resume(v + 1);
}

void BM_co_call_resume_pair(benchmark::State &state)
{
    alignas(16) static unsigned char stack[16384];
    co_record *co = co_create(ping, stack, sizeof stack);
    co_value v = 0;
    for (auto _ : state) {
        v = co_call(co, v);
        benchmark::DoNotOptimize(v);
    }
    // Seconds per pair, printed with its unit prefix (e.g. "5.1n").
    state.counters["per_pair"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    co_delete(co);
}
BENCHMARK(BM_co_call_resume_pair);

}  // namespace
