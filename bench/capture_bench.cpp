// Service-1 data capture: one program capturing N 32-bit variables into a
// ring buffer, as the base step runs it. Reported per captured variable.
//
//   capture_bench [benchmark options]
//   capture_bench --allocations
//                           each program (the benchmarks' own, and others
//                           with pointers, down-sampling and triggers) run
//                           for many steps once its ring has wrapped; fails
//                           when a step allocates: a program runs at
//                           interrupt level, in every base step
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "benchmark_main.h"
#include "frame/heap.h"
#include "host/hsvc.h"
#include "host_allocations.h"
#include "kernel/ts.h"
#include "pctools/hsvc_program_builder.h"
#include "platform/memory.h"
#include "support/board_up.h"

namespace {

float g_vars[1000];
double g_doubles[1000];
float *g_var_ptr = g_vars;
double *g_double_ptr = g_doubles;

using hostlink::hsvc_var;

// Attaches one ring-buffer program of `b`'s operations to service 1, its
// buffer 64 runs long; false when there is no host memory or it is refused.
bool attach(hostlink::hsvc_program_builder &b)
{
    uint32_t bytes = 64 * b.sample_bytes();
    auto *buf = static_cast<uint8_t *>(malloc_global(bytes));
    auto *mirror = static_cast<uint8_t *>(malloc_global(56));
    b.descriptor().start = board::addr(buf);
    b.descriptor().end = board::addr(buf) + bytes;
    b.descriptor().mirror = board::addr(mirror);
    b.descriptor().mirror_count = 14;
    std::vector<uint8_t> p = b.build();
    auto *src = static_cast<uint8_t *>(malloc_global(uint32_t(p.size())));
    if (!buf || !mirror || !src)
        return false;
    std::memcpy(src, p.data(), p.size());
    hsvc_service_flag_set(1);
    return hsvc_program_add(1, board::addr(src), uint32_t(p.size()), 0) == 0;
}

// The benchmarks' programs: `n` variables of `width` bytes, read directly, with the time.
std::function<void(hostlink::hsvc_program_builder &)> direct(uint32_t width, size_t n)
{
    return [width, n](hostlink::hsvc_program_builder &b) {
        std::vector<hsvc_var> vars;
        for (size_t i = 0; i < n; i++)
            vars.push_back(hsvc_var::direct(width, board::addr(width == 8 ? static_cast<void *>(&g_doubles[i])
                                                                           : static_cast<void *>(&g_vars[i]))));
        b.capture(vars, true);
    };
}

// Every width, directly and through a pointer variable.
std::vector<hsvc_var> mixed()
{
    return {hsvc_var::through(4, board::addr(&g_var_ptr), 4), hsvc_var::through(8, board::addr(&g_double_ptr), 8),
            hsvc_var::direct(2, board::addr(&g_vars[3])), hsvc_var::direct(1, board::addr(&g_vars[4]))};
}

// One base step: the service called, its programs run.
void step_service_1(ts_timestamp &t)
{
    t.mit += 125000;
    hsvc_service_flag_set(1);
    hsvc_service_interpreter(1, &t);
}

void run_service_1(benchmark::State &state, size_t n)
{
    ts_timestamp t{0, 0};
    for (auto _ : state)
        step_service_1(t);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_CaptureService1Float(benchmark::State &state)
{
    board_up({.reset = true});
    size_t n = size_t(state.range(0));
    hostlink::hsvc_program_builder b(hostlink::hsvc_buffer::ring);
    direct(4, n)(b);
    if (!attach(b)) {
        state.SkipWithError("no host memory, or the program was refused");
        return;
    }
    run_service_1(state, n);
}
BENCHMARK(BM_CaptureService1Float)->Arg(100)->Arg(1000);

void BM_CaptureService1Double(benchmark::State &state)
{
    board_up({.reset = true});
    size_t n = size_t(state.range(0));
    hostlink::hsvc_program_builder b(hostlink::hsvc_buffer::ring);
    direct(8, n)(b);
    if (!attach(b)) {
        state.SkipWithError("no host memory, or the program was refused");
        return;
    }
    run_service_1(state, n);
}
BENCHMARK(BM_CaptureService1Double)->Arg(1000);

// Steps once the ring has wrapped (64 runs), and steps counted.
constexpr int WARM_STEPS = 256, COUNTED_STEPS = 4096;

int capture_allocations()
{
    const struct {
        const char *name;
        std::function<void(hostlink::hsvc_program_builder &)> ops;
    } programs[] = {
        {"1000 floats", direct(4, 1000)},
        {"1000 doubles", direct(8, 1000)},
        {"pointers, down-sampling and post-triggers",
         [](hostlink::hsvc_program_builder &b) {
             b.downsampling(2);
             b.post_trigger({hostlink::hsvc_type::flt32, true, true, 1.0, 0.0, board::addr(&g_var_ptr), 0, 2});
             b.post_trigger_chain({4, true, 1.0, 0.0, board::addr(&g_doubles[0]), {}, 1});
             b.capture(mixed(), true);
         }},
        // (its post count outlasts the steps: a pre-trigger stops the buffer after it)
        {"a pre-trigger chain",
         [](hostlink::hsvc_program_builder &b) {
             b.pre_trigger_chain({2, false, 1.0, 0.0, board::addr(&g_var_ptr), {0}, 0, 1'000'000, 3});
             b.capture(mixed());
         }},
    };
    int r = 0;
    for (const auto &p : programs) {
        board_up({.reset = true});
        hostlink::hsvc_program_builder b(hostlink::hsvc_buffer::ring);
        p.ops(b);
        if (!attach(b)) {
            std::printf("FAILED: %s: no host memory, or the program was refused\n", p.name);
            r = 1;
            continue;
        }
        ts_timestamp t{0, 0};
        uint64_t counted = 0;
        for (int i = 0; i < WARM_STEPS + COUNTED_STEPS; i++) {
            // edges for every trigger, now and then
            g_vars[0] = g_vars[1] = float(i / 7 % 2 * 2);
            g_doubles[0] = double(i / 5 % 2 * 2);
            const uint64_t a0 = bench_allocations();
            step_service_1(t);
            if (i >= WARM_STEPS)
                counted += bench_allocations() - a0;
        }
        std::printf("%s: %llu allocations in %d steps\n", p.name, static_cast<unsigned long long>(counted),
                    COUNTED_STEPS);
        if (counted != 0) {
            std::printf("FAILED: the capture program's steps allocated\n");
            r = 1;
        }
    }
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--allocations") == 0)
        return capture_allocations();
    return run_benchmarks(argc, argv);
}
