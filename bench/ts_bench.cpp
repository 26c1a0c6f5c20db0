// Cost of the time-stamp arithmetic and of one event-log record, which the
// kernel pays on every activation.
#include <benchmark/benchmark.h>

#include "kernel/elog.h"
#include "kernel/ts.h"
#include "support/board_up.h"

namespace {

// Brings the board and the event log up on the first call and does nothing on later ones. Each
// benchmark here calls it ahead of its timing loop, so the set-up is not timed and all of them
// share one board.
void board_up_once()
{
    static bool done = [] {
        board_up({.reset = true, .messages = false, .host_services = false});
        elog_init();
        return true;
    }();
    (void)done;
}

void BM_TsOffsetInterval(benchmark::State &state)
{
    board_up_once();
    // Read as high and low words, t1 and t2 lie 0x20 apart across a wrap of the low word.
    ts_timestamp base{3, 0xFFFFFF00u}, t1{1, 0xFFFFFFF0u}, t2{2, 0x10}, out;
    double sum = 0;
    for (auto _ : state) {
        ts_timestamp_offset(&base, &t1, &t2, &out);
        sum += ts_timestamp_interval(&t1, &out);
        benchmark::DoNotOptimize(out);
        // Moves one input on each pass, so the work is not repeated on identical values.
        t2.mit++;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TsOffsetInterval);

void BM_TsTimeOffset(benchmark::State &state)
{
    board_up_once();
    const ts_timestamp zero{0, 0};
    ts_timestamp now{0, 1000}, out;
    for (auto _ : state) {
        ts_time_offset(&zero, &now, &out, 0.005);
        benchmark::DoNotOptimize(out);
        now.mit += 3;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TsTimeOffset);

void BM_TsAddCompare(benchmark::State &state)
{
    board_up_once();
    // a is both operand and result below and is not reset between passes, so it climbs through the
    // whole run.
    ts_timestamp a{0, 0}, step{0, 125'000}, limit{1, 0};
    int hits = 0;
    for (auto _ : state) {
        ts_timestamp_add(&a, &step, &a);
        hits += ts_timestamp_compare(&a, &limit, TS_GREATER_EQUAL);
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TsAddCompare);

void BM_TsTimestampRead(benchmark::State &state)
{
    board_up_once();
    ts_timestamp t;
    for (auto _ : state) {
        ts_timestamp_read(&t);
        benchmark::DoNotOptimize(t);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TsTimestampRead);

// Arg 0: category off (one mask test); 1: on (locked record write).
void BM_ElogLog(benchmark::State &state)
{
    board_up_once();
    // Set before the loop, so only logging is timed.
    elog_category_write(state.range(0) ? uint32_t(ELOG_CAT_TASK) : 0u);
    uint32_t i = 0;
    for (auto _ : state) {
        elog_log_event(ELOG_TS, i++, 1);
        benchmark::ClobberMemory();  // the mask is read afresh each time
    }
    // The mask outlives this run on the shared board, so it is cleared again.
    elog_category_write(0);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ElogLog)->Arg(0)->Arg(1);

}  // namespace
