// The board up with the boot firmware's default slot layout: the CAN FD
// module on its IP carrier in slot 0 (communication interface), the module address tables
// built, the carrier and access-path state forgotten, messages captured.
#pragma once

#include "can/ip_tp1.h"
#include "can/zk8615.h"
#include "can/zkcanboard.h"
#include "can/zkcancore2.h"
#include "can/zkcanfd7310.h"
#include "frame/idt.h"
#include "platform/canfd_module.h"
#include "support/board_test.h"
#include "support/board_up.h"
#include "support/can_reset.h"
#include "support/msg_capture.h"

// Messages written since the last clear, collected from the message buffer.
inline std::vector<captured_msg> canfd_msgs;
inline void msgs_clear()
{
    msg_capture_take();
    canfd_msgs.clear();
}
inline const std::vector<captured_msg> &msgs_all()
{
    for (captured_msg &m : msg_capture_take())
        canfd_msgs.push_back(m);
    return canfd_msgs;
}
// The first message of that module and number since the last clear, or null.
inline const captured_msg *msg_captured(int module, int number)
{
    for (const captured_msg &m : msgs_all())
        if (m.module == module && m.number == number)
            return &m;
    return nullptr;
}

class CanFdTest : public BoardTest {
protected:
    boot_firmware_fixture fw;
    uint32_t addr = 0;
    board::canfd_module_state *mod = nullptr;

    void SetUp() override
    {
        BoardTest::SetUp();
        bring_up();
    }

    // Applies the fixture (a test may change `fw` first) and looks the module up.
    void bring_up()
    {
        board_up({}, fw);
        msgs_clear();
        zk7310_io_cfg_sections_set();
        zk7310_init_module_address();
        ip_tp1_forget();
        zkcanfd7310_forget();
        addr = ip_tp1_address_table[0];
        mod = board::canfd_module_at(addr);
    }

    // The slot with another variant word (3 and up: communication interface).
    void use_variant(uint16_t variant)
    {
        zk7310_slot_cfg s{ZK7310_CLASS_IP, 1, 1u << 4, 1, variant};
        fw.slot_override[0] = s;
        board_test_reset();
        bring_up();
    }
};

// The CAN library on that module: its board object made with interrupts on,
// messages captured; open() makes a channel and its back end.
class CanFdChannelTest : public CanFdTest {
protected:
    ZkSCanBoard *board = nullptr;
    ZkSCanCh *ch = nullptr;
    ZkSCanCore2 *core = nullptr;

    void SetUp() override
    {
        CanFdTest::SetUp();
        msg_capture_start();
        can_library_forget();
        zk8615_forget();
        board::msr_write(board::msr_read() | board::MSR_EE);
        ASSERT_EQ(ZkCanBoard_create(&board, addr), 0);
    }
    void TearDown() override
    {
        mod->on_write = nullptr;
        mod->on_read = nullptr;
        EXPECT_TRUE(board::interrupts_enabled()) << "an interrupt lock was left held";
        msg_debug_hook_set(nullptr);
    }
    void open(uint32_t no = 1)
    {
        ASSERT_EQ(ZkCanCh_create(&ch, board, no), 0);
        core = static_cast<ZkSCanCore2 *>(ch->backEnd);
        ASSERT_NE(core, nullptr);
    }
};
