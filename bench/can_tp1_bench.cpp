// The CAN type-1 receive path: a frame delivered by the module's firmware
// model as an 11-word update (inform 0x07) and read by the master (drain,
// queue, decode), per frame; and a registered TX message sent, per frame.
#include <benchmark/benchmark.h>

#include "can/zkcanprint.h"
#include "can/can_tp1_backend.h"
#include "can/zkcanboard.h"
#include "can/zkcanch.h"
#include "can/zkcanhw.h"
#include "can/zkcanmsg.h"
#include "can/zkmcr.h"
#include "frame/boot_fixture.h"
#include "frame/cfg.h"
#include "frame/idt.h"
#include "platform/cpu.h"
#include "support/board_up.h"
#include "io/can_tp1_start.h"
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

// The whole classic path of the channel API: the module started by the board
// object, a frame from the firmware model drained by the channel's update
// into a message item and read from a receive message object.
void BM_CanTp1ChannelReceive(benchmark::State &state)
{
    board_up({.reset = true, .host_services = false});
    zk7310_fixture_set_slot(3, {ZK7310_CLASS_CAN, 1, 1u << (LINE - 1), 1, 1});
    zk7310_io_cfg_sections_set();
    zk7310_init_module_address();
    const uint32_t module = can_tp1_address_table[0];
    can_tp1_start_forget();
    can_tp1_tables_clear();
    zkmcr_forget();
    zkmcr_init();
    ZkCanBoard_forget();
    zkcan_objects_forget();
    ZkCanCh_forget();
    ZkCanHw_forget();
    ZkCanTp1_forget();
    board::cantp1_model *model = board::cantp1_model_install(module, 24000000);
    ZkSCanBoard *board = nullptr;
    ZkSCanCh *ch = nullptr;
    ZkSCanMsg *rx = nullptr;
    ZkCanBoard_create(&board, module);
    ZkCanCh_create(&ch, board, 1);
    ZkCanCh_setBaudRate(ch, 500000);
    ZkCanCh_apply(ch);
    ZkCanMsg_createRx(&rx, ch, 0x123, 1);
    ZkCanMsg_start(rx);
    ZkCanCh_start(ch);
    const board::cantp1_frame f{0, 0x123, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 0};
    ZkSCanMsgItem item;
    for (auto _ : state) {
        board::cantp1_model_receive(model, f);
        ZkCanCh_update(ch);
        if (ZkCanMsg_readRxItem(rx, &item) != 0 || item.status != ZKCAN_MSG_STATUS_NEW_DATA)
            state.SkipWithError("no frame");
    }
    state.counters["ns_per_frame"] =
        benchmark::Counter(double(state.iterations()) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    board::cantp1_model_remove_all();
    board::mslave_peer_detach_all();
    board::dpm_model_remove_all();
}
BENCHMARK(BM_CanTp1ChannelReceive);

}  // namespace
