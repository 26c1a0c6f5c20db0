// One base step of the model (Aurelia_M3_output then Aurelia_M3_update) with a
// frame of each of the camera's 88 messages received in it, so that every one of
// the 5437 signals is decoded and written to its slot of Aurelia_M3_B; per step,
// per frame and per signal. The model's children are the test fakes of the CAN
// blockset (tests/model/sfun_fakes.*): the message block looks each frame up and
// calls its generated decoder, as the blockset does. For comparison, a step in
// which nothing is received.
#include <benchmark/benchmark.h>

#include <random>

#include "model/Aurelia_M3.h"
#include "platform/memory.h"
#include "tests/model/sfun_fakes.h"

namespace {

struct model_under_load {
    uint8_T payload[CAMERA_MESSAGES][MSGDATA_BYTES];

    model_under_load()
    {
        board::memory_init();
        fake_sfun::reset();
        fake_sfun::recording = false;
        Aurelia_M3_initialize();
        std::mt19937 rng(11);
        for (auto &frame : payload) {
            for (uint8_T &b : frame) {
                b = static_cast<uint8_T>(rng());
            }
        }
    }

    void receive_all()
    {
        for (const CameraMessage &m : camera_messages) {
            fake_sfun::receive(static_cast<uint32_T>(m.id), payload[m.index], MSGDATA_BYTES);
        }
    }
};

model_under_load &model()
{
    static model_under_load m;
    return m;
}

void BM_model_step_88_frames(benchmark::State &state)
{
    model_under_load &m = model();
    const unsigned decoded_before = fake_sfun::main_block.decoded;
    for (auto _ : state) {
        state.PauseTiming();
        m.receive_all();  // what the controller client holds at the start of the step
        state.ResumeTiming();
        Aurelia_M3_output();
        Aurelia_M3_update();
        benchmark::ClobberMemory();
    }
    if (fake_sfun::main_block.decoded - decoded_before != state.iterations() * CAMERA_MESSAGES) {
        state.SkipWithError("not every frame was decoded");
    }
    const double steps = static_cast<double>(state.iterations());
    state.counters["per_frame"] =
        benchmark::Counter(steps * double(CAMERA_MESSAGES), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["per_signal"] =
        benchmark::Counter(steps * double(CAMERA_PORTS), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_model_step_88_frames);

void BM_model_step_no_frame(benchmark::State &state)
{
    model();
    for (auto _ : state) {
        Aurelia_M3_output();
        Aurelia_M3_update();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_model_step_no_frame);

}  // namespace
