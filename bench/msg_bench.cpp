// One message into the host-visible ring, as interrupt handlers write them:
// per message, by time-stamp mode (0 off, 1 ASCII, 0xA00A binary).
#include <benchmark/benchmark.h>

#include "frame/boot_fixture.h"
#include "frame/heap.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "kernel/ts.h"
#include "platform/cpu.h"
#include "platform/memory.h"

namespace {

void board_up()
{
    board::memory_init();
    board::memory_clear();
    board::cpu_reset();
    msg_echo_set(false);
    boot_firmware_fixture fw;
    fw.apply();
    zkmem_init();
    vcm_module_register(VCM_ID_HBLIB7310, nullptr, "HBLib7310", 1, 0, 0, VCM_SPB_RELEASE, 0, 0, 0, 0);
    msg_init();
    ts_init(0);
}

void BM_MsgSet(benchmark::State &state)
{
    board_up();
    msg_timestamp_mode_set(int(state.range(0)));
    for (auto _ : state)
        msg_info_set(MSG_SM_HBLIB, 200, "Zk7310 initialization completed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsgSet)->Arg(MSG_TIMESTAMP_OFF)->Arg(MSG_TIMESTAMP_ASCII)->Arg(MSG_TIMESTAMP_BINARY);

void BM_MsgErrorPrintf(benchmark::State &state)
{
    board_up();
    int n = 0;
    for (auto _ : state)
        msg_error_printf(MSG_SM_FRAME, 502, "Task Overrun: Occurred in task \"%s\", execution step %.0f.", "Timer Task 1",
                         double(++n));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsgErrorPrintf);

}  // namespace
