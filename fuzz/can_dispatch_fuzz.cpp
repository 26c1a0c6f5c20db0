// Random update records (kinds, formats, lengths as unsigned, flag bits,
// directions, statuses) through the receive dispatch of a simulated channel
// with receive objects, monitors, a data monitor and a transmit queue with
// items in flight, then reads of every object: nothing may be read or
// written outside its record.
//
// Input: records of 24 bytes: kind, format, direction, status (one byte
// each), identifier (4), length (4), rtr, brs, 2 spare, then 8 data bytes.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "can/zkcanboard.h"
#include "can/zkcanch.h"
#include "can/zkcanhw.h"
#include "can/zkcanmsg.h"
#include "can/zkcanprint.h"
#include "can/zkmcr.h"
#include "frame/heap.h"
#include "platform/cpu.h"
#include "support/board_up.h"

namespace {

ZkSCanCh *ch;
ZkSCanMsg *objects[8];
int n_objects;

void make_channel()
{
    auto *b = static_cast<ZkSCanBoard *>(zkcan_object_new(sizeof(ZkSCanBoard), "ZkSCanBoard", offsetof(ZkSCanBoard, typeName)));
    b->type = 5;  // acknowledged like hardware, not echoed
    ZkLinkedList_insertFirst(&b->link, &g_pZkCanBoardList);
    b->type = ZKCAN_BOARD_SIM;
    ZkCanCh_create(&ch, b, 1);
    b->type = 5;
    ZkSCanMsg *m;
    for (uint32_t id : {0x10u, 0x7FFu}) {
        for (int32_t f : {1, 2, 4, 5}) {
            if (ZkCanMsg_createRx(&m, ch, id, f) == 0)
                ZkCanMsg_start(m);
        }
    }
    ZkCanMsg_createRxMonitor(&m, ch);
    ZkCanMsg_setFilter(m, 0, 0, 7, 3);
    ZkCanMsg_apply(m);
    ZkCanMsg_start(m);
    objects[n_objects++] = m;
    ZkCanMsg_createDataMonitor(&m, ch, 3);
    ZkCanMsg_start(m);
    objects[n_objects++] = m;
    ZkCanMsg_createTxQueue(&m, ch);
    ZkCanMsg_start(m);
    objects[n_objects++] = m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    board_up({.reset = true});
    zkmcr_init();
    g_ZkCanMaxWarningPrintCount = 0;
    g_ZkCanMaxInfoPrintCount = 0;
    g_ZkCanMaxErrorPrintCount = 0;
    make_channel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    board::msr_write(board::msr_read() | board::MSR_EE);
    ch->fdMode = size & 1 ? 2 : 1;
    for (size_t p = 0; p + 24 <= size; p += 24) {
        const uint8_t *r = data + p;
        ZkSCanMsgUpdate u{};
        u.kind = r[0] % 4;
        u.item.format = int8_t(r[1]);
        u.item.direction = r[2] % 4;
        u.item.status = r[3] % 6;
        std::memcpy(&u.item.id, r + 4, 4);
        std::memcpy(&u.item.length, r + 8, 4);
        u.item.rtr = r[12] % 4;
        u.item.brs = r[13] % 4;
        std::memcpy(u.item.data, r + 16, 8);
        ZkCanMsg_updateRxMsg(ch, &u);
        ZkSCanMsgItem item;
        ZkSCanMsgUpdate rec;
        ZkCanMsg_readRxItem(objects[0], &item);
        ZkCanMsg_readDataMonitorItem(objects[1], r[14] % sizeof rec, &rec);
        ZkCanMsg_readTxItem(objects[2], &item);
    }
    return 0;
}
