// Hot paths of the CAN channel API: one ring write of a full message item to
// 1, 4 and 8 readers; one received frame through the dispatch.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "can/zkcanprint.h"
#include "can/zkcanboard.h"
#include "can/zkcanch.h"
#include "can/zkcanhw.h"
#include "can/zkcanitem.h"
#include "can/zkcanmsg.h"
#include "can/zkmcr.h"
#include "frame/heap.h"
#include "support/board_up.h"

namespace {

void BM_ZkmcrWrite(benchmark::State &state)
{
    board_up({.reset = true});
    zkmcr_forget();
    zkmcr_init();
    uint32_t ring;
    zkmcr_buffer(ZKCAN_ITEM_SIZE, 100, &ring);
    for (int64_t i = 0; i < state.range(0); ++i) {
        uint32_t c;
        zkmcr_client(ring, ZKMCR_MODE_PUSH, nullptr, &c);
    }
    ZkSCanMsgItem item{};
    item.length = 64;
    for (auto _ : state)
        benchmark::DoNotOptimize(zkmcr_write(ring, &item));
    // Seconds per write scaled to nanoseconds.
    state.counters["ns_per_write"] =
        benchmark::Counter(1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    zkmcr_destroy(ring);
}
BENCHMARK(BM_ZkmcrWrite)->Arg(1)->Arg(4)->Arg(8);

// One received frame through the dispatch of a channel with `n` started
// receive monitors (the message block's and the set-up block's are 2).
void BM_CanDispatch(benchmark::State &state)
{
    board_up({.reset = true});
    zkmcr_forget();
    zkmcr_init();
    ZkCanBoard_forget();
    zkcan_objects_forget();
    ZkCanCh_forget();
    ZkCanHw_forget();
    auto *b = static_cast<ZkSCanBoard *>(zkcan_object_new(sizeof(ZkSCanBoard), "ZkSCanBoard", offsetof(ZkSCanBoard, typeName)));
    b->type = ZKCAN_BOARD_SIM;
    ZkLinkedList_insertFirst(&b->link, &g_pZkCanBoardList);
    ZkSCanCh *ch = nullptr;
    ZkCanCh_create(&ch, b, 1);
    std::vector<ZkSCanMsg *> monitors;
    for (int64_t i = 0; i < state.range(0); ++i) {
        ZkSCanMsg *m = nullptr;
        ZkCanMsg_createRxMonitor(&m, ch);
        ZkCanMsg_setFilter(m, 0, 0, ZKCAN_MSG_FORMAT_ANY, ZKCAN_MSG_RTR_BOTH);
        ZkCanMsg_setQueueSize(m, 100);
        ZkCanMsg_apply(m);
        ZkCanMsg_start(m);
        monitors.push_back(m);
    }
    ZkSCanMsgUpdate u{};
    u.kind = ZKCAN_UPDATE_FRAME;
    u.item.format = ZKCAN_MSG_FORMAT_FD_STD;
    u.item.length = 64;
    u.item.status = ZKCAN_MSG_STATUS_NEW_DATA;
    u.item.direction = ZKCAN_MSG_DIR_RX;
    ZkSCanMsgItem out;
    int64_t n = 0;
    for (auto _ : state) {
        u.item.id = 0x91;
        ZkCanMsg_updateRxMsg(ch, &u);
        // Readers keep up, as the clients do every step.
        if (++n % 50 == 0)
            for (ZkSCanMsg *m : monitors)
                while (ZkCanMsg_readRxItem(m, &out) == 0 && out.status != ZKCAN_MSG_STATUS_NO_DATA) {
                }
    }
    state.counters["ns_per_item"] =
        benchmark::Counter(1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CanDispatch)->Arg(2)->Arg(16);

}  // namespace
