/*
 * Gives each CAN test a fresh board with message capture on and the CAN library's state forgotten,
 * plus helpers that count captured messages and build simulated boards and channels.
 */
#include "can_fixture.h"

#include <cstring>

#include "can/zkcanhw.h"
#include "can/zkcanpn.h"
#include "can/zkcanprint.h"
#include "can/zkmcr.h"
#include "frame/heap.h"
#include "host/msg.h"
#include "platform/cpu.h"
#include "support/board_up.h"
#include "support/can_reset.h"

std::vector<can_msg> &CanTest::msgs() { return captured_msgs(); }

std::vector<int> CanTest::numbers()
{
    std::vector<int> n;
    for (const can_msg &m : captured_msgs())
        n.push_back(m.number);
    return n;
}

int CanTest::count_of(int number)
{
    int n = 0;
    for (const can_msg &m : captured_msgs())
        n += m.number == number;
    return n;
}

void CanTest::SetUp()
{
    BoardTest::SetUp();
    msg_module_clear();
    board_up({.host_services = false});
    msg_capture_start();
    can_library_forget();
    // Interrupts must be on before the test body runs, or the check in TearDown could fail with no
    // lock held.
    board::msr_write(board::msr_read() | board::MSR_EE);
}

void CanTest::TearDown()
{
    expect_unlocked();
    msg_debug_hook_set(nullptr);
}

void CanTest::expect_unlocked()
{
    EXPECT_TRUE(board::interrupts_enabled()) << "an interrupt lock was left held";
}

ZkSCanBoard *CanTest::sim_board(int32_t slot)
{
    auto *b = static_cast<ZkSCanBoard *>(zkcan_object_new(sizeof(ZkSCanBoard), "ZkSCanBoard", offsetof(ZkSCanBoard, typeName)));
    b->type = ZKCAN_BOARD_SIM;
    b->slot = slot;
    // Slots lie 0x200000 apart, so slot 3 gives 0x06600000; slot 16 would only set a bit the base
    // already has and repeat slot 0's address.
    b->address = 0x06000000u | uint32_t(slot) << 21;
    b->refCount = 1;
    ZkLinkedList_insertFirst(&b->link, &g_pZkCanBoardList);
    return b;
}

ZkSCanCh *CanTest::sim_channel(ZkSCanBoard *board, uint32_t no)
{
    ZkSCanCh *ch = nullptr;
    // EXPECT rather than ASSERT, which needs a function returning void.
    EXPECT_EQ(ZkCanCh_create(&ch, board, no), 0);
    return ch;
}
