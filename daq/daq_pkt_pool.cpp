// The handle pool of the packet transport: 100 entries in the data-acquisition
// memory through which the packet engine behind the host interface finds the
// transport's handles. Words are big-endian, the far side reads them too.
#include <cstring>

#include "daq/daq_intern.h"
#include "frame/heap.h"

extern "C" {
void *pZkPktTxRxAdmin;
}

namespace {
uint32_t instances;  // start-ups without a pool of their own
}

void *handlepool_init()
{
    if (pZkPktTxRxAdmin)
        return pZkPktTxRxAdmin;
    auto *pool = static_cast<uint8_t *>(malloc_global_daq(ZKPKT_POOL_SIZE));
    if (!pool)
        return nullptr;
    // The reserved word and the memory-size word are left as they are.
    std::memset(pool, 0, ZKPKT_POOL_ENTRIES * 8);
    store_be16(pool + ZKPKT_POOL_COUNT, 0);
    store_be16(pool + ZKPKT_POOL_LAST, ZKPKT_POOL_ENTRIES - 1);
    store_be16(pool + ZKPKT_POOL_SERVER, 0xFFFF);
    pZkPktTxRxAdmin = pool;
    return pool;
}

void handlepool_destroy()
{
    if (pZkPktTxRxAdmin)
        free_global_daq(pZkPktTxRxAdmin);
    pZkPktTxRxAdmin = nullptr;
}

void *ZkPktTxRx_startUp(void *pool)
{
    if (pool) {
        pZkPktTxRxAdmin = pool;
        return pool;
    }
    if (instances == 0)
        handlepool_init();
    instances++;
    return pZkPktTxRxAdmin;
}

void ZkDaq_ForgetTransport()
{
    pZkPktTxRxAdmin = nullptr;
    instances = 0;
}
