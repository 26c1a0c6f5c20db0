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
#include "support/msg_capture.h"

constexpr uint32_t TP1_SLOT = 3;
constexpr uint32_t TP1_MODULE = 0x06000006u + TP1_SLOT * 0x200000u;
constexpr unsigned TP1_LINE = 7;

// Clears the driver's per-slot tables: a fresh application.
inline void can_tp1_tables_clear()
{
    std::memset(can_tp1_task_list, 0, sizeof can_tp1_task_list);
    std::memset(can_tp1_cpu_freq, 0, sizeof can_tp1_cpu_freq);
    std::memset(can_tp1_timerticks, 0, sizeof can_tp1_timerticks);
    std::memset(can_tp1_ch_map, 0, sizeof can_tp1_ch_map);
    std::memset(can_tp1_channel_started, 0, sizeof can_tp1_channel_started);
    std::memset(can_tp1_subints, 0, sizeof can_tp1_subints);
    std::memset(can_tp1_glob_id, 0, sizeof can_tp1_glob_id);
    std::memset(can_tp1_glob_no, 0, sizeof can_tp1_glob_no);
    std::memset(can_tp1_glob_mask, 0, sizeof can_tp1_glob_mask);
    std::memset(can_tp1_msg_no, 0, sizeof can_tp1_msg_no);
    std::memset(can_tp1_max_idx, 0, sizeof can_tp1_max_idx);
    std::memset(can_tp1_msg_map, 0, sizeof can_tp1_msg_map);
    std::memset(can_tp1_rm_msg_no, 0, sizeof can_tp1_rm_msg_no);
    std::memset(can_tp1_rm_id_list, 0, sizeof can_tp1_rm_id_list);
}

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
        can_tp1_tables_clear();
        model = board::cantp1_model_install(TP1_MODULE, clock);
        ASSERT_EQ(zkmcom_init(&can_tp1_task_list[TP1_SLOT], 0, TP1_MODULE, 7, 256, 2, 2, zk7310_dpm_write_fcn,
                              zk7310_dpm_read_fcn),
                  0);
        can_tp1_cpu_freq[TP1_SLOT] = clock;
        can_tp1_timerticks[TP1_SLOT] = 8.0 / clock;
        for (unsigned ch = 0; ch < 2; ++ch)
            can_tp1_rm_id_list[TP1_SLOT][ch] = static_cast<uint32_t *>(std::calloc(10, sizeof(uint32_t)));
        sender = zksint_define_int_sender_fcn(32, CAN_TP1_DPM_SEND_FLAG, CAN_TP1_DPM_SEND_ACK,
                                              CAN_TP1_DPM_SEND_TRIGGER, TP1_MODULE, 16, zksint_dpm_write,
                                              zksint_dpm_read, ZKSINT_INIT_FRESH);
        zk7310_module_descriptor_table[TP1_SLOT] = TP1_LINE;
        zk7310_int_descriptor_table[TP1_LINE].sender = sender;
        msg_capture_take();
    }

    void TearDown() override
    {
        for (unsigned ch = 0; ch < 2; ++ch)
            std::free(can_tp1_rm_id_list[TP1_SLOT][ch]);
        zk7310_int_descriptor_table[TP1_LINE].sender = nullptr;
        zk7310_module_descriptor_table[TP1_SLOT] = 0;
        board::cantp1_model_remove_all();
        board::mslave_peer_detach_all();
        board::dpm_model_remove_all();
        can_tp1_tables_clear();
    }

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
    zksint_sender *sender = nullptr;
};
