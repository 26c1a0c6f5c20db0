// The packet transport against a far side that writes anything into the words
// it shares: entry states, handle states, packet status words, consumed
// marks, its own FIFO words and the pool's reserved word, legal values and
// illegal ones, between this side's sends, collections, requests and error
// queries. This side must not crash or hang, must keep its current write
// blocks, must answer every send with 0, 17 or 19, and must give every byte of
// its accounting back when the transport is cleaned up.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "app/image.h"
#include "daq/zkpkt.h"
#include "frame/heap.h"
#include "platform/cpu.h"
#include "platform/endian.h"
#include "platform/memory.h"
#include "support/board_up.h"

void image_wait_pass() {}

namespace {

std::vector<ZkPktTxRx_handle *> live()
{
    std::vector<ZkPktTxRx_handle *> out;
    uint16_t cursor = 0;
    uint8_t *e = nullptr;
    while (handlepool_next_handle_get(&cursor, &e) == 0)
        if (ZkPktTxRx_handle *h = handlepool_entry_handle(e))
            out.push_back(h);
    return out;
}

ZkFifoBuffer *fifo_of(const ZkPktTxRx_handle *h)
{
    const uint32_t a = h->send_fifo ? uint32_t(h->send_fifo) : uint32_t(h->recv_fifo);
    return static_cast<ZkFifoBuffer *>(board::ptr(a, ZKFIFO_RECORD_SIZE, board::WRITE));
}

void make_handles()
{
    for (uint16_t kind : {ZKPKT_SERVER, ZKPKT_SERVER, ZKPKT_CLIENT}) {
        ZkPktTxRx_handle *h = nullptr;
        if (ZkPktTxRx_createHandle(0, &h, kind, nullptr) != 0)
            std::abort();
        ZkPktTxRx_setIPAddressRemote(0, h, 1);
        ZkPktTxRx_setPortNumberRemote(0, h, 2);
        ZkPktTxRx_setConnIdRemote(0, h, 3);
        ZkPktTxRx_setMSS(0, h, 512);
        (kind ? ZkPktTxRx_setSendBufferBlockSize : ZkPktTxRx_setRcvBufferBlockSize)(0, h, 2048);
        (kind ? ZkPktTxRx_setSendBufferSize : ZkPktTxRx_setRcvBufferSize)(0, h, 2048 * 6);
        if (ZkPktTxRx_apply(0, h) != 0)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    board_up({.reset = true, .daq_memory = true});
    // A far side that does not answer costs a few hundred looks, not millions.
    board::cpu_set_poll_step(board::time_rate() / 1000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    if (!ZkPktTxRx_startUp(nullptr))
        std::abort();
    make_handles();
    std::vector<uint8_t> bytes(4000, 0x5A);
    while (in.remaining_bytes()) {
        std::vector<ZkPktTxRx_handle *> hs = live();
        if (hs.empty())
            break;
        ZkPktTxRx_handle *h = hs[in.ConsumeIntegralInRange<size_t>(0, hs.size() - 1)];
        ZkFifoBuffer *f = fifo_of(h);
        auto *entry = static_cast<uint8_t *>(board::ptr(h->entry, 8, board::WRITE));
        if (!entry)
            std::abort();
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
            store_be32(entry + 4, in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 5)
                                                   : in.ConsumeIntegral<uint32_t>());
            break;
        case 1:
            h->state = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(0, 7) : in.ConsumeIntegral<uint16_t>();
            break;
        case 2:
            // A packet status word somewhere in a block the far side reads.
            if (f)
                if (ZkFifoBlock *b = ZkFifoBuffer_block(in.ConsumeBool() ? f->first : f->current))
                    if (auto *d = static_cast<uint8_t *>(board::ptr(b->data, 2, board::WRITE)))
                        store_le16(d + 8 * in.ConsumeIntegralInRange<uint32_t>(0, 255),
                                   in.ConsumeIntegral<uint16_t>());
            break;
        case 3:
            if (f)
                for (ZkFifoBlock *b = ZkFifoBuffer_block(f->first); b; b = ZkFifoBuffer_block(b->next))
                    if (in.ConsumeBool())
                        b->consumed = in.ConsumeBool() ? ZKFIFO_CONSUMED : in.ConsumeIntegral<uint32_t>();
            break;
        case 4:
            if (f) {
                f->reserved_b[in.ConsumeIntegralInRange<int>(0, 2)] = in.ConsumeIntegral<uint32_t>();
                f->far_a = in.ConsumeIntegral<uint32_t>();
                f->far_b = in.ConsumeIntegral<uint32_t>();
            }
            store_be16(static_cast<uint8_t *>(pZkPktTxRxAdmin) + 800, in.ConsumeIntegral<uint16_t>());
            break;
        case 5: {
            const uint32_t n = in.ConsumeIntegralInRange<uint32_t>(0, uint32_t(bytes.size()));
            // a user header as long as the 8 bytes the draw below may ask for
            const uint32_t user[2] = {0x12345678, 0x9ABCDEF0};
            const int rc = ZkPktTxRx_sendWithUserHeader(0, h, bytes.data(), n, user,
                                                        in.ConsumeBool() ? 4 : in.ConsumeIntegralInRange<uint32_t>(0, 8));
            if (rc != 0 && rc != ZKPKT_SEND_FULL && rc != ZKPKT_SEND_REFUSED)
                std::abort();
            break;
        }
        case 6:
            ZkPktTxRx_GarbageCollection();
            break;
        case 7:
            ZkPktTxRx_getErrorState(0, h);
            break;
        case 8: {
            const int which = in.ConsumeIntegralInRange<int>(0, 2);
            if (which == 0)
                ZkPktTxRx_clearHandle(0, h, in.ConsumeBool());
            else if (which == 1)
                ZkPktTxRx_reconnect(0, in.ConsumeBool() ? h : nullptr);
            else
                ZkPktTxRx_destroyHandle(0, h, in.ConsumeBool());  // h may be gone after this
            break;
        }
        default:
            ZkPktTxRx_invalidateHandleData(h);
            break;
        }
        // Whatever the far side wrote, the current write blocks are there.
        for (ZkPktTxRx_handle *k : live())
            if (ZkFifoBuffer *g = fifo_of(k))
                if (g->current != 0u && !ZkFifoBuffer_block(g->current))
                    std::abort();
    }
    // Everything back: the pool and every block.
    ZkPktTxRx_cleanUp();
    if (pZkPktTxRxAdmin || FifoBufferMemBytesAllocated != 0)
        std::abort();
    return 0;
}
