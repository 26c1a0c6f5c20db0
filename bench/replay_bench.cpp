// A recorded drive replayed on virtual time, as `Aurelia_M3 --fast --can-log`
// runs it: the whole image booted once, its packet engine polling every 1 ms,
// and the camera's traffic at 30 ms cycles (camera_traffic --cycle 30, 10 s,
// 29,333 frames of 64 bytes) read from its candump log into the CAN FD module
// while the image's background loop runs and idles between passes. Each
// iteration replays the whole log, then runs the same model time on a silent
// bus. Counters: `ratio` model seconds per wall second with the log,
// `ratio_silent` without it, `ns_per_frame` what a replayed frame adds
// (the difference of the two runs per frame).
//
//   replay_bench [benchmark options]
//   replay_bench --once     one replay of the log and nothing else, for an
//                           instruction count of `replay_bench_replay`
//                           (callgrind --toggle-collect)
//   replay_bench --allocations
//                           the log replayed twice, then as long on a silent
//                           bus; fails when the silent run allocates (no step
//                           may) or the second replay (the steady state)
//                           allocates more: no frame may allocate on its way
//                           from the module to the model
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "frame/cfg.h"
#include "frame/idt.h"
#include "image_boot.h"
#include "model/canpk/canpk.h"
#include "platform/canfd_frames.h"
#include "platform/canfd_module.h"
#include "platform/pkt_engine_model.h"
#include "benchmark_main.h"
#include "host_allocations.h"

namespace {

constexpr double LOG_SECONDS = 10.0;

board::canfd_module_state *replay_image()
{
    static board::canfd_module_state *mod = [] {
        image_boot();
        board::pkt_engine_install(board::DAQ_BASE, board::time_rate() / 1000, false);
        board::pkt_engine_listen("replay_bench_" + std::to_string(getpid()));
        board::canfd_module_state *m =
            board::canfd_module_at(zk7310_slot_module_address(zk7310_cfg_block()->__cfg_io_config, 0));
        // until the set-up block has the channel running and the message block reads it
        for (int i = 0; i < 2000 && !(CanPK_channel && CanPK_channel->started && CANPK_CTL_SETUP_ZOZO_ID == 1); ++i)
            image_pass();
        return m;
    }();
    return mod;
}

// Background passes until `seconds` of model time have gone; wall seconds.
// The two runs of an iteration are separate functions, so an instruction
// profile (callgrind) tells their costs apart.
[[gnu::noinline]] double run_for(double seconds)
{
    const uint64_t end = board::tb_read() + static_cast<uint64_t>(seconds * double(board::time_rate()));
    const auto t0 = std::chrono::steady_clock::now();
    while (board::tb_read() < end)
        image_pass();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

[[gnu::noipa]] double silent(double seconds) { return run_for(seconds); }

}  // namespace

// Outside the anonymous namespace: an instruction count names it plainly.
[[gnu::noipa]] double replay_bench_replay(double seconds) { return run_for(seconds); }

namespace {

void BM_ReplayCameraLog30ms(benchmark::State &state)
{
    board::canfd_module_state *mod = replay_image();
    if (!mod) {
        state.SkipWithError("no CAN FD module");
        return;
    }
    double with = 0.0, without = 0.0;
    uint64_t frames = 0, taken = 0;
    for (auto _ : state) {
        board::canfd_log_reader *log = board::canfd_log_open(ZK_REPLAY_LOG);
        if (!log) {
            state.SkipWithError("cannot read " ZK_REPLAY_LOG);
            return;
        }
        const uint64_t in = mod->frames_in;
        board::canfd_module_set_source(mod, board::canfd_log_source(log));
        const double w = replay_bench_replay(LOG_SECONDS);
        board::canfd_module_set_source(mod, {});
        frames += board::canfd_log_frames(log);
        taken += mod->frames_in - in;
        board::canfd_log_close(log);
        with += w;
        without += silent(LOG_SECONDS);
        state.SetIterationTime(w);
    }
    if (frames == 0 || taken != frames)
        state.SkipWithError("the module did not take every frame of the log");
    const double n = double(state.iterations());
    state.counters["ratio"] = n * LOG_SECONDS / with;
    state.counters["ratio_silent"] = n * LOG_SECONDS / without;
    state.counters["ns_per_frame"] = (with - without) / double(frames) * 1e9;
    state.counters["frames"] = double(frames) / n;
}
BENCHMARK(BM_ReplayCameraLog30ms)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// One replay of the whole log; 0 when the module took every frame.
// `allocated`: the allocations while it ran (not the log's opening).
int replay_once(uint64_t *allocated = nullptr)
{
    board::canfd_module_state *mod = replay_image();
    board::canfd_log_reader *log = mod ? board::canfd_log_open(ZK_REPLAY_LOG) : nullptr;
    if (!log) {
        std::fprintf(stderr, "replay_bench: no CAN FD module, or cannot read " ZK_REPLAY_LOG "\n");
        return 1;
    }
    const uint64_t in = mod->frames_in;
    board::canfd_module_set_source(mod, board::canfd_log_source(log));
    const uint64_t a0 = bench_allocations();
    replay_bench_replay(LOG_SECONDS);
    if (allocated)
        *allocated = bench_allocations() - a0;
    board::canfd_module_set_source(mod, {});
    const uint64_t frames = board::canfd_log_frames(log), taken = mod->frames_in - in;
    board::canfd_log_close(log);
    std::printf("replayed %llu frames of %.0f s of the camera's traffic\n", static_cast<unsigned long long>(frames),
                LOG_SECONDS);
    return frames != 0 && taken == frames ? 0 : 1;
}

// The log replayed once to fill the buffers, then again and a silent bus for
// as long, counting allocations; 0 when the second replay took every frame
// and neither run allocated.
int replay_allocations()
{
    uint64_t with = 0;
    if (replay_once() != 0 || replay_once(&with) != 0)
        return 1;
    const uint64_t a0 = bench_allocations();
    silent(LOG_SECONDS);
    const uint64_t without = bench_allocations() - a0;
    std::printf("allocations in %.0f s: %llu with the log, %llu on a silent bus\n", LOG_SECONDS,
                static_cast<unsigned long long>(with), static_cast<unsigned long long>(without));
    int r = 0;
    if (without > 0) {
        std::printf("FAILED: the steps allocated %llu times on a silent bus\n", static_cast<unsigned long long>(without));
        r = 1;
    }
    if (with > without) {
        std::printf("FAILED: the replayed frames allocated %llu times\n",
                    static_cast<unsigned long long>(with - without));
        r = 1;
    }
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--once") == 0)
        return replay_once();
    if (argc == 2 && std::strcmp(argv[1], "--allocations") == 0)
        return replay_allocations();
    return run_benchmarks(argc, argv);
}
