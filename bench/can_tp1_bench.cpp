// The CAN type-1 receive path: a frame delivered by the module's firmware
// model as an 11-word update (inform 0x07) and read by the master (drain,
// queue, decode), per frame; and a registered TX message sent, per frame.
#include <benchmark/benchmark.h>

#include "frame/boot_fixture.h"
#include "frame/cfg.h"
#include "frame/idt.h"
#include "platform/cpu.h"
#include "support/board_up.h"
#include "support/can_tp1_up.h"

namespace {

constexpr uint32_t MODULE = 0x06000006u + 3 * 0x200000u;
constexpr unsigned LINE = 7;

can_tp1_channel_rec *channel_up(board::cantp1_model **model)
{
    board_up({.reset = true, .host_services = false});
    zk7310_fixture_set_slot(3, {ZK7310_CLASS_CAN, 1, 1u << (LINE - 1), 1, 1});
    zk7310_io_cfg_sections_set();
    *model = can_tp1_up(MODULE, 24000000, LINE);
    return can_tp1_channel_init(MODULE, 0, 500000, 0, -1);
}

void BM_CanTp1Receive(benchmark::State &state)
{
    board::cantp1_model *model;
    can_tp1_channel_rec *ch = channel_up(&model);
    can_tp1_msg_rec *rx = can_tp1_msg_rx_register(ch, 0, 0x123, 0, 0x07, -1);
    const board::cantp1_frame f{0, 0x123, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 0};
    for (auto _ : state) {
        board::cantp1_model_receive(model, f);
        benchmark::DoNotOptimize(can_tp1_msg_read(rx));
    }
    state.counters["ns_per_frame"] =
        benchmark::Counter(double(state.iterations()) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    can_tp1_down(MODULE, LINE);
}
BENCHMARK(BM_CanTp1Receive);

void BM_CanTp1Send(benchmark::State &state)
{
    board::cantp1_model *model;
    can_tp1_channel_rec *ch = channel_up(&model);
    can_tp1_msg_rec *tx = can_tp1_msg_tx_register(ch, 0, 0x321, 0, 0, -1, 0, 0, 0);
    const uint32_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (auto _ : state)
        benchmark::DoNotOptimize(can_tp1_msg_send(tx, 8, data, 0.0f));
    state.counters["ns_per_frame"] =
        benchmark::Counter(double(state.iterations()) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    can_tp1_down(MODULE, LINE);
}
BENCHMARK(BM_CanTp1Send);

}  // namespace
