// A CAN type-1 module brought up as its start-up leaves it, for the driver's
// tests and benchmarks (no GoogleTest here): the module's firmware model in
// the slot, the client set (7 clients, rings of 256 words), clock and timer
// ticks, empty message tables, the RM key lists and the sender of the
// master's sub-interrupts on the slot's line.
#pragma once

#include <cstdlib>
#include <cstring>

#include "frame/idt.h"
#include "frame/intc.h"
#include "frame/slot.h"
#include "io/can_tp1.h"
#include "io/can_tp1_start.h"
#include "io/zksint.h"
#include "platform/cantp1_model.h"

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
    can_tp1_records_forget();
    for (uint32_t slot = 0; slot < CAN_TP1_SLOTS; ++slot)
        can_tp1_entry_owners_forget(slot);
}

// Null when the client set cannot be made.
inline board::cantp1_model *can_tp1_up(uint32_t module, uint32_t clock, unsigned line)
{
    const unsigned slot = can_tp1_slot(module);
    can_tp1_tables_clear();
    board::cantp1_model *model = board::cantp1_model_install(module, clock);
    if (zkmcom_init(&can_tp1_task_list[slot], 0, module, 7, 256, 2, 2, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn) != 0)
        return nullptr;
    can_tp1_cpu_freq[slot] = clock;
    can_tp1_timerticks[slot] = 8.0 / clock;
    for (unsigned ch = 0; ch < 2; ++ch)
        can_tp1_rm_id_list[slot][ch] = static_cast<uint32_t *>(std::calloc(10, sizeof(uint32_t)));
    zk7310_module_descriptor_table[slot] = static_cast<uint16_t>(line);
    zk7310_int_descriptor_table[line].sender =
        zksint_define_int_sender_fcn(32, CAN_TP1_DPM_SEND_FLAG, CAN_TP1_DPM_SEND_ACK, CAN_TP1_DPM_SEND_TRIGGER, module,
                                     16, zksint_dpm_write, zksint_dpm_read, ZKSINT_INIT_FRESH);
    return model;
}

// Undoes can_tp1_up (the models and peers go with the board's devices).
inline void can_tp1_down(uint32_t module, unsigned line)
{
    const unsigned slot = can_tp1_slot(module);
    for (unsigned ch = 0; ch < 2; ++ch)
        std::free(can_tp1_rm_id_list[slot][ch]);
    zk7310_int_descriptor_table[line].sender = nullptr;
    zk7310_module_descriptor_table[slot] = 0;
    board::cantp1_model_remove_all();
    board::mslave_peer_detach_all();
    board::dpm_model_remove_all();
    can_tp1_tables_clear();
}
