// The CAN blockset's receive road in one model step: a frame of each of the
// camera's 88 messages reaches the channel's back end, the board update hands
// them to the receive dispatch and both clients' monitors, the message block
// reads, times, finds and decodes each one, and the set-up block monitors each
// one through service 31; per frame. The frames enter where the back end hands
// them over (the receive dispatch), so the module's register windows are not in
// the figure (bench/canfd_update_bench.cpp has those).
#include <benchmark/benchmark.h>

#include <random>

#include "image_up.h"
#include "can/ip_tp1.h"
#include "can/zkcanfd7310.h"
#include "frame/appframe.h"
#include "frame/idt.h"
#include "kernel/rud.h"
#include "model/Aurelia_M3.h"
#include "model/camera/camera.h"
#include "model/canpk/canpk.h"
#include "platform/cpu.h"
#include "support/board_up.h"
#include "tests/support/can_reset.h"

namespace {

struct blockset_under_load {
    rud_tcb task{};
    double t = 0.0;

    blockset_under_load()
    {
        image_up(task);
        Aurelia_M3_output();  // reception starts in the second step
        Aurelia_M3_update();
        CANPKMonitor_ZOZO = static_cast<uint8_T>(1);
        std::mt19937 rng(11);
        for (const CameraMessage &m : camera_messages) {
            ZkSCanMsgUpdate &rec = records[m.index];
            rec = {};
            rec.kind = ZKCAN_UPDATE_FRAME;
            rec.item.id = static_cast<uint32_t>(m.id);
            rec.item.length = 64;
            rec.item.format = ZKCAN_MSG_FORMAT_FD_STD;
            rec.item.brs = ZKCAN_MSG_BRS_ENABLED;
            rec.item.rtr = ZKCAN_MSG_RTR_DISABLED;
            rec.item.direction = ZKCAN_MSG_DIR_RX;
            rec.item.status = ZKCAN_MSG_STATUS_NEW_DATA;
            for (uint8_t &b : rec.item.data)
                b = static_cast<uint8_t>(rng());
        }
    }

    ZkSCanMsgUpdate records[CAMERA_MESSAGES];

    void receive_all()
    {
        t += 0.005;
        for (ZkSCanMsgUpdate &rec : records) {
            ZkSCanMsgUpdate r = rec;  // the dispatch prepares the record in place
            r.item.time = t;
            ZkCanMsg_updateRxMsg(CanPK_channel, &r);
        }
    }
};

blockset_under_load &blockset()
{
    static blockset_under_load b;
    return b;
}

void step_with_frames(benchmark::State &state, bool monitoring)
{
    blockset_under_load &b = blockset();
    CANPKMonitor_ZOZO = monitoring ? 1 : 0;
    Aurelia_M3_output();  // the monitor switches in this step
    Aurelia_M3_update();
    uint64_t decoded = 0;
    for (auto _ : state) {
        state.PauseTiming();
        b.receive_all();
        state.ResumeTiming();
        Aurelia_M3_output();
        Aurelia_M3_update();
        state.PauseTiming();
        for (uint8_T s : CANPKCAN_RXsta)
            decoded += s;
        state.ResumeTiming();
    }
    if (decoded != state.iterations() * uint64_t(CAMERA_MESSAGES))
        state.SkipWithError("not every frame was decoded");
    state.counters["ns_per_frame"] = benchmark::Counter(double(state.iterations()) * double(CAMERA_MESSAGES),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_blockset_step_88_frames(benchmark::State &state) { step_with_frames(state, false); }
BENCHMARK(BM_blockset_step_88_frames)->Unit(benchmark::kMicrosecond);

void BM_blockset_step_88_frames_monitored(benchmark::State &state) { step_with_frames(state, true); }
BENCHMARK(BM_blockset_step_88_frames_monitored)->Unit(benchmark::kMicrosecond);

}  // namespace
