// Service-1 data capture: one program capturing N 32-bit variables into a
// ring buffer, as the base step runs it. Reported per captured variable.
#include <benchmark/benchmark.h>

#include <cstring>

#include "frame/heap.h"
#include "host/hsvc.h"
#include "kernel/ts.h"
#include "pctools/hsvc_program_builder.h"
#include "platform/memory.h"
#include "support/board_up.h"

namespace {

float g_vars[1000];
double g_doubles[1000];

// Attaches one ring-buffer program capturing `vars` to service 1.
void attach(const std::vector<hostlink::hsvc_var> &vars, benchmark::State &state)
{
    hostlink::hsvc_program_builder b(hostlink::hsvc_buffer::ring);
    b.capture(vars, true);
    uint32_t bytes = 64 * b.sample_bytes();
    auto *buf = static_cast<uint8_t *>(malloc_global(bytes));
    auto *mirror = static_cast<uint8_t *>(malloc_global(56));
    b.descriptor().start = board::addr(buf);
    b.descriptor().end = board::addr(buf) + bytes;
    b.descriptor().mirror = board::addr(mirror);
    b.descriptor().mirror_count = 14;
    std::vector<uint8_t> p = b.build();
    auto *src = static_cast<uint8_t *>(malloc_global(uint32_t(p.size())));
    if (!buf || !mirror || !src) {
        state.SkipWithError("no host memory");
        return;
    }
    std::memcpy(src, p.data(), p.size());
    hsvc_service_flag_set(1);
    if (hsvc_program_add(1, board::addr(src), uint32_t(p.size()), 0) != 0)
        state.SkipWithError("program refused");
}

void run_service_1(benchmark::State &state, size_t n)
{
    ts_timestamp t{0, 0};
    for (auto _ : state) {
        t.mit += 125000;
        hsvc_service_flag_set(1);
        hsvc_service_interpreter(1, &t);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_CaptureService1Float(benchmark::State &state)
{
    board_up({.reset = true});
    size_t n = size_t(state.range(0));
    std::vector<hostlink::hsvc_var> vars;
    for (size_t i = 0; i < n; i++)
        vars.push_back(hostlink::hsvc_var::direct(4, board::addr(&g_vars[i])));
    attach(vars, state);
    run_service_1(state, n);
}
BENCHMARK(BM_CaptureService1Float)->Arg(100)->Arg(1000);

void BM_CaptureService1Double(benchmark::State &state)
{
    board_up({.reset = true});
    size_t n = size_t(state.range(0));
    std::vector<hostlink::hsvc_var> vars;
    for (size_t i = 0; i < n; i++)
        vars.push_back(hostlink::hsvc_var::direct(8, board::addr(&g_doubles[i])));
    attach(vars, state);
    run_service_1(state, n);
}
BENCHMARK(BM_CaptureService1Double)->Arg(1000);

}  // namespace
