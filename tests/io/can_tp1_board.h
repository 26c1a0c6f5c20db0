// A board with a CAN type-1 module (class 0x40, type 1) in slot 3 and its
// firmware model, brought up as the module's start-up leaves it: client set,
// clock, timer ticks, empty message tables, RM key lists, and the sender of
// the master's sub-interrupts on the slot's line.
#pragma once

#include <cstring>

#include "frame/boot_fixture.h"
#include "frame/cfg.h"
#include "frame/idt.h"
#include "frame/slot.h"
#include "io/can_tp1.h"
#include "io/zksint.h"
#include "kernel/ts.h"
#include "platform/cantp1_model.h"
#include "platform/cpu.h"
#include "platform/dpm_model.h"
#include "platform/mslave_peer.h"
#include "support/board_test.h"
#include "support/board_up.h"
#include "support/can_tp1_up.h"
#include "support/msg_capture.h"

constexpr uint32_t TP1_SLOT = 3;
constexpr uint32_t TP1_MODULE = 0x06000006u + TP1_SLOT * 0x200000u;
constexpr unsigned TP1_LINE = 7;

class CanTp1Test : public BoardTest {
protected:
    // Transceiver variant words A and B of the slot (A = 1: type 1, no
    // transceiver check; A = 0: type 2 with termination and partial networking).
    void bring_up(uint32_t clock = 24000000, uint16_t variant_a = 1, uint16_t variant_b = 0)
    {
        board_up();
        board::cpu_set_poll_step(board::time_rate() / 10000);
        zk7310_fixture_set_slot(TP1_SLOT, {ZK7310_CLASS_CAN, 1, 1u << (TP1_LINE - 1), 1, variant_a});
        zk7310_io_cfg_sections_set();
        auto *io = const_cast<be16 *>(zk7310_IO_cfg_section);
        io[52 + TP1_SLOT] = variant_b;
        model = can_tp1_up(TP1_MODULE, clock, TP1_LINE);
        ASSERT_NE(model, nullptr);
        msg_capture_take();
    }

    void TearDown() override { can_tp1_down(TP1_MODULE, TP1_LINE); }

    // The commands the firmware has taken with this code, oldest first.
    std::vector<board::mslave_command> commands(uint16_t code)
    {
        std::vector<board::mslave_command> out;
        for (const auto &c : board::mslave_peer_commands(board::cantp1_model_peer(model)))
            if (c.code == code && c.kind != board::MSLAVE_EXECUTE)
                out.push_back(c);
        return out;
    }

    board::cantp1_model *model = nullptr;
};
