// A burst of the camera's 88 messages, one 64-byte CAN FD frame each, waiting
// in the CAN FD module's receive buffer when a step begins, for the benchmarks
// of the camera's receive road. Each iteration times a step without frames and
// one with the burst; the difference is the burst's share of the step.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "model/camera/camera.h"
#include "model/canpk/canpk.h"
#include "platform/canfd_frames.h"
#include "platform/canfd_module.h"

// The least and the median of `us` (step times in microseconds, sorted here)
// as the counters `<name>_min_us` and `<name>_median_us`.
inline void min_median_counters(benchmark::State &state, const char *name, std::vector<double> &us)
{
    std::sort(us.begin(), us.end());
    state.counters[std::string(name) + "_min_us"] = us.empty() ? 0.0 : us.front();
    state.counters[std::string(name) + "_median_us"] = us.empty() ? 0.0 : us[us.size() / 2];
}

struct camera_burst {
    board::canfd_frame frames[CAMERA_MESSAGES];

    camera_burst()
    {
        for (const CameraMessage &m : camera_messages) {
            board::canfd_frame &f = frames[m.index];
            f.id = static_cast<uint32_t>(m.id);
            f.fdf = f.brs = true;
            f.len = 64;
            for (int k = 0; k < 64; ++k)
                f.data[k] = static_cast<uint8_t>(m.index * 13 + k * 5);
        }
        // the burst waits whole in the module (its model holds 32 frames by default)
        board::canfd_module_fifo_depth = 2 * CAMERA_MESSAGES;
    }

    // Reports the step with the burst as the iteration time; counters: both
    // steps in microseconds (the burst's also as its least and median), the
    // burst's share per frame and per signal in ns. `wait` runs untimed
    // before each step (on the wall clock: the sleep to the step's interrupt).
    template <typename Step, typename Wait>
    void run(benchmark::State &state, board::canfd_module_state *mod, Step step, Wait wait) const
    {
        using clock = std::chrono::steady_clock;
        double with = 0.0, without = 0.0;
        uint64_t decoded = 0;
        std::vector<double> steps;
        for (auto _ : state) {
            wait();
            const auto t0 = clock::now();
            step();
            const auto t1 = clock::now();
            for (const board::canfd_frame &f : frames)
                board::canfd_module_inject(mod, 1, f);
            wait();
            const auto t2 = clock::now();
            step();
            const auto t3 = clock::now();
            for (uint8_T s : CANPKCAN_RXsta)
                decoded += s;
            without += std::chrono::duration<double>(t1 - t0).count();
            with += std::chrono::duration<double>(t3 - t2).count();
            state.SetIterationTime(std::chrono::duration<double>(t3 - t2).count());
            steps.push_back(std::chrono::duration<double>(t3 - t2).count() * 1e6);
        }
        if (decoded != state.iterations() * uint64_t(CAMERA_MESSAGES))
            state.SkipWithError("not every frame was taken in its step");
        const double n = double(state.iterations());
        state.counters["step_us"] = with / n * 1e6;
        min_median_counters(state, "step", steps);
        state.counters["step_without_frames_us"] = without / n * 1e6;
        state.counters["ns_per_frame"] = (with - without) / (n * double(CAMERA_MESSAGES)) * 1e9;
        state.counters["ns_per_signal"] = (with - without) / (n * double(CAMERA_PORTS)) * 1e9;
    }
    template <typename Step> void run(benchmark::State &state, board::canfd_module_state *mod, Step step) const
    {
        run(state, mod, step, [] {});
    }
};
