// Trigger equations as data acquisition evaluates them in every sample: a
// chain of threshold conditions on model variables joined by logical and,
// of about 16, 256 and 4,096 words, per member. Reported per token.
#include <benchmark/benchmark.h>

#include "support/rpn_stream.h"

namespace {

alignas(8) uint32_t g_u32 = 1000;
alignas(8) double g_f64 = 12.5;

// Units of (variable, constant, comparison[, and]) until `words` is reached;
// returns the token count.
uint32_t build(rpn_stream &s, uint32_t words)
{
    uint32_t tokens = 0;
    for (uint32_t i = 0; s.board.size() < words; i++) {
        if (i % 2)
            s.var(ZKRPN_FLOAT64, &g_f64).f64(10.0).op(ZKRPN_GT);
        else
            s.var(ZKRPN_UINT32, &g_u32).u32(2000).op(ZKRPN_LT);
        tokens += 3;
        if (i) {
            s.op(ZKRPN_AND);
            tokens++;
        }
    }
    return tokens;
}

template <typename T>
void trig_eval(benchmark::State &state)
{
    rpn_stream s;
    const uint32_t tokens = build(s, uint32_t(state.range(0)));
    ZkRpnEqn_context ctx{};
    T result{};
    for (auto _ : state) {
        int32_t rc = rpn_member<T>::run(s.board.data(), s.bytes(), &ctx, &result);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(result);
    }
    state.counters["words"] = double(s.board.size());
    state.counters["ns_per_token"] =
        benchmark::Counter(double(tokens) * double(state.iterations()), benchmark::Counter::kIsRate |
                                                                            benchmark::Counter::kInvert);
}

// The check of a host stream on arrival, per token (checked back and forth).
void trig_check(benchmark::State &state)
{
    rpn_stream s;
    const uint32_t tokens = build(s, uint32_t(state.range(0)));
    uint32_t swap = 1;
    for (auto _ : state) {
        int32_t rc = ZkRpnEqnCfg_Check(nullptr, 0x105, s.host.data(), s.bytes(), swap);
        swap ^= 1;
        benchmark::DoNotOptimize(rc);
    }
    state.counters["ns_per_token"] =
        benchmark::Counter(double(tokens) * double(state.iterations()), benchmark::Counter::kIsRate |
                                                                            benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(trig_check)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK_TEMPLATE(trig_eval, uint8_t)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK_TEMPLATE(trig_eval, uint16_t)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK_TEMPLATE(trig_eval, uint32_t)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK_TEMPLATE(trig_eval, uint64_t)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK_TEMPLATE(trig_eval, int8_t)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK_TEMPLATE(trig_eval, int16_t)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK_TEMPLATE(trig_eval, int32_t)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK_TEMPLATE(trig_eval, int64_t)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK_TEMPLATE(trig_eval, float)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK_TEMPLATE(trig_eval, double)->Arg(16)->Arg(256)->Arg(4096);
