// Random sequences of the upward callbacks a back end makes on a channel
// (bus states, event codes, FIFO levels, lost counts, configuration reports)
// mixed with update and apply, on a simulated channel with a transmit queue:
// nothing may crash, the lock must be free after every call, and the update
// never hands over more items than the FIFO has room for.
//
// Input: operations of three bytes (op, a, b).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "can/zkcanboard.h"
#include "can/zkcanch.h"
#include "can/zkcanhw.h"
#include "can/zkcanprint.h"
#include "can/zkmcr.h"
#include "frame/heap.h"
#include "platform/cpu.h"
#include "support/board_up.h"

namespace {

uint32_t handed;
int32_t take(void *, void *) { return ++handed, 0; }
void on_event(void *, int32_t) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    board_up({.reset = true});
    zkmcr_init();
    g_ZkCanMaxWarningPrintCount = 0;
    g_ZkCanMaxInfoPrintCount = 0;
    g_ZkCanMaxErrorPrintCount = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ZkCanBoard_forget();
    zkcan_objects_forget();
    ZkCanCh_forget();
    ZkCanHw_forget();
    board::msr_write(board::msr_read() | board::MSR_EE);
    auto *b = static_cast<ZkSCanBoard *>(zkcan_object_new(sizeof(ZkSCanBoard), "ZkSCanBoard", offsetof(ZkSCanBoard, typeName)));
    b->type = ZKCAN_BOARD_SIM;
    ZkLinkedList_insertFirst(&b->link, &g_pZkCanBoardList);
    ZkSCanCh *ch = nullptr;
    ZkCanCh_create(&ch, b, 1);
    ZkBusSignal ack{};
    ZkCanMsgTxQueue *q = ZkCanMsgTxQueue_create(&ch->msgServer, &ack, 64);
    ZkBusSignal_connect(&ch->signals[ZKCAN_SIG_TRANSMIT], ch, take);
    ZkBusSignal_disconnect(&ch->signals[ZKCAN_SIG_UPDATE], ch);  // levels come from the input
    for (int32_t e = 2; e <= 12; ++e)
        ZkCanCh_connectEvent(ch, e, on_event, nullptr);
    ZkCanCh_start(ch);
    for (size_t p = 0; p + 2 < size; p += 3) {
        uint8_t op = data[p], a = data[p + 1], bb = data[p + 2];
        switch (op % 7) {
        case 0:
            ZkCanCh_updateBusState(ch, int32_t(int8_t(a)));
            break;
        case 1:
            ZkCanCh_signalChannelEvent(ch, &a);
            break;
        case 2:
            ZkCanCh_updateTxFifoLevel(ch, uint32_t(a) << (bb % 24));
            break;
        case 3:
            ZkCanCh_updateLostMessages(ch, a, bb);
            break;
        case 4: {
            ZkCanChReport r{};
            r.actualBaudRate = uint32_t(a) * 10000;
            r.samplePointPercent = bb;
            r.errorFlags = a;
            r.rateApplySeq = bb;
            ZkCanCh_updateChannel(ch, &r);
            break;
        }
        case 5: {
            for (int i = 0; i < a % 8; ++i) {
                ZkSCanMsgItem it{};
                it.id = bb;
                ZkCanMsgTxQueue_write(q, &it);
            }
            uint64_t room = ch->inventory.txFifo > ch->hwTxFifoLevel + uint64_t(ch->txMovedSinceLevel)
                                ? ch->inventory.txFifo - ch->hwTxFifoLevel - ch->txMovedSinceLevel
                                : 0;
            uint32_t before = handed;
            ZkCanCh_update(ch);
            if (handed - before > room)
                std::abort();
            break;
        }
        case 6:
            ch->baudRate = uint32_t(a) << (bb % 24);
            ch->pendingChanges |= ZKCAN_CHG_BAUDRATE;
            ZkCanCh_setBusMode(ch, 1 + bb % 3);
            ZkCanCh_apply(ch);
            break;
        }
        if (!board::interrupts_enabled())
            std::abort();
    }
    ZkCanMsgSrv_clear(&ch->msgServer);
    ZkCanMsgTxQueue_destroy(q);
    ZkCanCh_destroy(&ch);
    zkcan_object_free(b, offsetof(ZkSCanBoard, typeName));
    return 0;
}
