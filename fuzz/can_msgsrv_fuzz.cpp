// Random sequences of the transmit message server's operations (write, move
// with a back end that refuses on demand, acknowledgements of any identifier,
// time-out scans, suspension, clear, resize) over three queues; after every
// operation the nodes must be conserved: free + pending + hardware = capacity.
//
// Input: byte 0 the two-hardware-queues flag, then operations of three bytes
// (op, queue or identifier, argument).
#include <cstdint>
#include <cstdlib>

#include "can/zkcanmsgsrv.h"
#include "platform/cpu.h"
#include "support/board_up.h"

namespace {

bool refuse;
int32_t on_transmit(void *, void *) { return refuse ? 1 : 0; }
int32_t on_ack(void *, void *) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    board_up({.reset = true});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    ZkCanMsgSrv srv{};
    ZkBusSignal ack{}, tx{};
    ZkBusSignal_connect(&ack, &srv, on_ack);
    ZkBusSignal_connect(&tx, &srv, on_transmit);
    ZkCanMsgSrv_init(&srv, 32, data[0] & 1);
    ZkCanMsgTxQueue *q[3];
    for (int i = 0; i < 3; ++i)
        q[i] = ZkCanMsgTxQueue_create(&srv, &ack, 2 + i);
    for (size_t p = 1; p + 2 < size; p += 3) {
        uint8_t op = data[p], a = data[p + 1], b = data[p + 2];
        ZkCanMsgTxQueue *queue = q[a % 3];
        ZkSCanMsgItem item{};
        item.id = a & 0x7;
        item.format = 1 + b % 5;
        item.rtr = 1 + (b >> 7);
        switch (op % 7) {
        case 0:
            ZkCanMsgTxQueue_write(queue, &item);
            break;
        case 1:
            refuse = b & 1;
            ZkCanMsgSrv_moveFromSwToHwQueue(&srv, &tx);
            break;
        case 2:
            ZkCanMsgSrv_updateTxItem(&srv, &item);
            break;
        case 3:
            board::time_advance(b * 1000ull);
            ZkCanMsgSrv_scanForHwTimeout(&srv, a % 3 - 1, 1e-5);
            break;
        case 4:
            ZkCanMsgSrv_suspendHwTimeout(&srv);
            break;
        case 5:
            ZkCanMsgSrv_clear(&srv);
            break;
        case 6:
            ZkCanMsgTxQueue_resize(queue, int32_t(b % 9) - 1);
            break;
        }
        int32_t free_nodes = 0, capacity = 0;
        for (ZkCanMsgTxQueue *x : q) {
            free_nodes += ZkCanMsgTxQueue_freeCount(x);
            capacity += x->capacity;
            if (x->count < 0)
                std::abort();
        }
        if (free_nodes + ZkLinkedList_length(&srv.pending) + ZkLinkedList_length(&srv.hw1) +
                ZkLinkedList_length(&srv.hw2) != capacity)
            std::abort();
    }
    for (ZkCanMsgTxQueue *x : q)
        ZkCanMsgTxQueue_destroy(x);
    ZkCanMsgSrv_destroy(&srv);
    return 0;
}
