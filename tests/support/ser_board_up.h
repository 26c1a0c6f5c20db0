// The CAN type-1 module in slot 3 that serves the serial channels, set up
// afresh on a board that is up: for the serial tests and the API fuzzer.
#pragma once

#include <cstdint>
#include <cstring>

#include "frame/boot_fixture.h"
#include "frame/cfg.h"
#include "io/can_tp1_start.h"
#include "io/ser_tp1.h"
#include "io/zkser.h"
#include "kernel/timesync.h"
#include "platform/cantp1_model.h"
#include "platform/dpm_model.h"
#include "platform/mslave_peer.h"

constexpr uint32_t SER_MODULE = 0x16000006u + 3 * 0x200000u;  // as the kernel names slot 3
constexpr unsigned SER_LINE = 7;

// The module in slot 3, its driver state forgotten, its firmware model
// installed; and the models and tables gone again.
inline board::cantp1_model *ser_board_install()
{
    zk7310_fixture_set_slot(3, {ZK7310_CLASS_CAN, 1, 1u << (SER_LINE - 1), 1, 1});
    zk7310_io_cfg_sections_set();
    can_tp1_start_forget();
    can_tp1_tables_clear();
    ZkTimeSync_forget();
    ser_tp1_forget();
    std::memset(zkser_lookup_table, 0, sizeof zkser_lookup_table);
    std::memset(zkser_is_used, 0, sizeof zkser_is_used);
    return board::cantp1_model_install(SER_MODULE, 24000000);
}

inline void ser_board_remove()
{
    board::cantp1_model_remove_all();
    board::mslave_peer_detach_all();
    board::dpm_model_remove_all();
    can_tp1_tables_clear();
}
