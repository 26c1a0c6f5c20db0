// The CAN FD back end's channel update per received 64-byte frame, through
// the carrier's two access paths (IP-bus cycles and the communication
// interface) against the module model: window reads, release, time-stamp
// extension and the hand-over to the receive dispatch. Figures are relative:
// the model's cycle cost is not the carrier's.
#include <benchmark/benchmark.h>

#include "can/ip_tp1.h"
#include "can/zk8615.h"
#include "can/zkcanboard.h"
#include "can/zkcancore2.h"
#include "can/zkcanch.h"
#include "can/zkcanfd7310.h"
#include "can/zkcanhw.h"
#include "can/zkcanpn.h"
#include "can/zkmcr.h"
#include "frame/boot_fixture.h"
#include "frame/idt.h"
#include "platform/canfd_module.h"
#include "support/board_up.h"
#include "support/can_reset.h"

namespace {

constexpr int FRAMES = 32;  // the module's receive FIFO, filled before each update

void BM_Core2UpdatePerFrame(benchmark::State &state)
{
    boot_firmware_fixture fw;  // variant 1: IP-bus cycles; 3: the communication interface
    fw.slot_override[0] = zk7310_slot_cfg{ZK7310_CLASS_IP, 1, 1u << 4, 1, uint16_t(state.range(0) ? 3 : 1)};
    board_up({.reset = true}, fw);
    zk7310_io_cfg_sections_set();
    zk7310_init_module_address();
    canfd_drivers_forget();
    const uint32_t addr = ip_tp1_address_table[0];
    board::canfd_module_state *mod = board::canfd_module_at(addr);
    ZkSCanBoard *b = nullptr;
    ZkSCanCh *ch = nullptr;
    if (ZkCanBoard_create(&b, addr) != 0 || ZkCanCh_create(&ch, b, 1) != 0) {
        state.SkipWithError("no CAN FD channel");
        return;
    }
    ZkCanCh_start(ch);
    board::canfd_frame f;
    f.id = 0x91;
    f.fdf = f.brs = true;
    f.len = 64;
    for (auto _ : state) {
        state.PauseTiming();
        for (int k = 0; k < FRAMES; ++k)
            board::canfd_module_inject(mod, 1, f);
        state.ResumeTiming();
        ZkCanCore2_updateCh(ch, nullptr);
    }
    state.SetLabel(state.range(0) ? "communication interface" : "IP bus");
    state.counters["ns_per_frame"] = benchmark::Counter(
        FRAMES * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Core2UpdatePerFrame)->Arg(0)->Arg(1);

}  // namespace
