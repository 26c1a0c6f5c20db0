// One message into the host-visible ring, as interrupt handlers write them:
// per message, by time-stamp mode (0 off, 1 ASCII, 0xA00A binary).
#include <benchmark/benchmark.h>

#include "host/msg.h"
#include "support/board_up.h"

namespace {

// A fresh board with messages and time stamps for each benchmark.
const board_up_options fresh_board{.reset = true, .clocks = false, .host_services = false};

void BM_MsgSet(benchmark::State &state)
{
    board_up(fresh_board);
    msg_timestamp_mode_set(int(state.range(0)));
    for (auto _ : state)
        msg_info_set(MSG_SM_HBLIB, 200, "Zk7310 initialization completed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsgSet)->Arg(MSG_TIMESTAMP_OFF)->Arg(MSG_TIMESTAMP_ASCII)->Arg(MSG_TIMESTAMP_BINARY);

void BM_MsgErrorPrintf(benchmark::State &state)
{
    board_up(fresh_board);
    int n = 0;
    for (auto _ : state)
        msg_error_printf(MSG_SM_FRAME, 502, "Task Overrun: Occurred in task \"%s\", execution step %.0f.", "Timer Task 1",
                         double(++n));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsgErrorPrintf);

}  // namespace
