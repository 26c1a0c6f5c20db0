// The packet transport as a data channel's output uses it: one server handle
// per output, its send FIFO as large as the data-acquisition memory, every
// record one write with a 4-byte user header (its length).
#include "daq/daq_intern.h"
#include "daq/daq_list.h"
#include "frame/heap.h"
#include "platform/memory.h"

namespace {

constexpr uint32_t ANY_ADDRESS = 0xFFFFFFFFu, PORT = 5002, MSS = 1456, BLOCK = 8192;

ZkPktTxRx_handle *handle_of(const ZkDaq_output *o) { return o->connection; }

// A handle that never made it into the pool (or left it when its apply
// failed) is freed here: nothing else would.
void drop(ZkPktTxRx_handle *h)
{
    const auto *pool = static_cast<const uint8_t *>(pZkPktTxRxAdmin);
    const uint32_t n = h->number;
    if (pool && n >= 1 && n <= ZKPKT_POOL_ENTRIES && load_be32(pool + 8 * (n - 1)) == board::addr(h))
        ZkPktTxRx_immediatelyDeleteHandle(h);
    else
        free_global_daq(h);
}

}  // namespace

int ZkDaq_OutputConnect(ZkDaq_output *o)
{
    o->connection = nullptr;
    if (!pZkPktTxRxAdmin)
        return ZKDAQ_ERR_NOT_SUPPORTED;
    ZkPktTxRx_handle *h = nullptr;
    const int rc = ZkPktTxRx_createHandle(0, &h, ZKPKT_SERVER, nullptr);
    if (rc != 0) {
        if (h)
            free_global_daq(h);
        return ZKDAQ_ERR_NULL;
    }
    ZkPktTxRx_setIPAddress(0, h, ANY_ADDRESS);
    ZkPktTxRx_setPortNumber(0, h, PORT);
    ZkPktTxRx_setMSS(0, h, MSS);
    ZkPktTxRx_setSendBufferBlockSize(0, h, BLOCK);
    ZkPktTxRx_setSendBufferSize(
        0, h, load_be32(static_cast<const uint8_t *>(pZkPktTxRxAdmin) + ZKPKT_POOL_MEMORY_SIZE));
    // An output whose handle cannot be applied would lose every record: it
    // is refused instead.
    if (ZkPktTxRx_apply(0, h) != 0) {
        drop(h);
        return ZKDAQ_ERR_NULL;
    }
    o->connection = h;
    return 0;
}

void ZkDaq_OutputDisconnect(ZkDaq_output *o)
{
    if (ZkPktTxRx_handle *h = handle_of(o))
        ZkPktTxRx_destroyHandle(0, h, 1);
    o->connection = nullptr;
}

int ZkDaq_OutputSend(ZkDaq_output *o, const uint8_t *data, uint32_t length)
{
    ZkPktTxRx_handle *h = handle_of(o);
    if (!h)
        return ZKDAQ_PACKET_FIFO_FULL;
    be32 header;
    header = length & 0x7FFFFFu;
    return ZkPktTxRx_sendWithUserHeader(0, h, data, length, &header, 4);
}

void ZkDaq_OutputClear(ZkDaq_output *o)
{
    if (ZkPktTxRx_handle *h = handle_of(o))
        ZkPktTxRx_clearHandle(0, h, 1);
}

uint32_t ZkDaq_OutputPortAndNumber(const ZkDaq_output *o)
{
    const ZkPktTxRx_handle *h = handle_of(o);
    return h ? uint32_t(h->port_local) << 16 | (h->number & 0xFFFFu) : 0;
}

void ZkDaq_PacketGarbageCollection() { ZkPktTxRx_GarbageCollection(); }
