// The background half of the data acquisition service: run from the frame's
// background loop, it serves at most one host call per pass.
#include "daq/daq_intern.h"
#include "daq/zkdaq.h"

extern "C" {
uint32_t g_SchedulingRoundRobin;
uint32_t g_SchedulingCooperative;
uint64_t g_ZkAcquisitionBufferSize;
uint32_t g_ListDelay;
}

void ZkDaqBG_Init()
{
    g_SchedulingRoundRobin = 1;
    g_SchedulingCooperative = 1;
    g_ZkAcquisitionBufferSize = 4294867296ull;  // 2^32 - 100,000 records before a ring is renewed
    g_ListDelay = 0;
}

int _ZkDaq_Background(void *ctx)
{
    if (g_DaqManagerBG.initialised == 0)
        return 0;
    // A missing channel was reported at start-up: there is nothing to serve.
    if (g_DaqManagerBG.rpc_pipe)
        ZkDaq_RpcServer(ctx, zk_daq_handler_table, g_DaqManagerBG.rpc_pipe);
    return 0;
}
