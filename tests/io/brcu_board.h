// A board with an ECU type-1 interface module (class 80, type 1) in slot 5
// and an I/O extension unit behind it (platform/brcu_model.h).
#pragma once

#include <vector>

#include "frame/cfg.h"
#include "frame/boot_fixture.h"
#include "frame/idt.h"
#include "frame/slot.h"
#include "io/zkbrcu.h"
#include "platform/brcu_model.h"
#include "platform/brcu_words.h"
#include "platform/cpu.h"
#include "platform/dpm_model.h"
#include "support/board_test.h"
#include "support/board_up.h"
#include "support/msg_capture.h"

constexpr unsigned BRCU_SLOT = 5;

// A unit's information list: a header entry, then topology 0x42, a control
// unit of layer 3 with board version 12.5, a processor module in slots 1-3
// with a 50 MHz clock, boot firmware 2.3a2 and the application.
inline std::vector<uint16_t> brcu_unit_list()
{
    return {0x0100, 0,      0x1501, 1,      0x42,   0x1502, 1, 3, 0x1506, 1, 0x0C35, 0x150E, 1,      7,
            0x150F, 3,      1,      2,      3,      0x1511, 2, 0x02FA, 0xF080, 0x1507, 2, 0x0203, 0x0A20, 0x1508,
            0,      0xFFFF};
}
constexpr unsigned BRCU_LINE = 9;

class BrcuTest : public BoardTest {
protected:
    void bring_up(const board::brcu_unit_cfg &cfg = {})
    {
        board_up();
        // waits of seconds take fewer passes: one poll is 1 ms
        board::cpu_set_poll_step(board::time_rate() / 1000);
        zk7310_fixture_set_slot(BRCU_SLOT, {ZK7310_CLASS_ECU, 1, 1u << (BRCU_LINE - 1), 1, 0});
        zk7310_io_cfg_sections_set();
        zk7310_init_module_address();
        module = ecu_tp1_address_table[0];
        unit = board::brcu_model_install(module, cfg);
        msg_capture_take();
    }
    // A second interface module, in slot 6: its address.
    static uint32_t second_module()
    {
        zk7310_fixture_set_slot(6, {ZK7310_CLASS_ECU, 1, 1u << 9, 1, 0});
        zk7310_io_cfg_sections_set();
        zk7310_init_module_address();
        return ecu_tp1_address_table[1];
    }
    // A second started unit behind the interface module of slot 6, with the
    // usual information list: its record (the model through `model`).
    ZkBrcuAccess *start_second_unit(board::brcu_model **model = nullptr)
    {
        const uint32_t second = second_module();
        board::brcu_unit_cfg c;
        c.info_list = brcu_unit_list();
        board::brcu_model *m = board::brcu_model_install(second, c);
        if (model != nullptr)
            *model = m;
        ZkBrcuAccess *b = nullptr;
        zkbrcu_init(&b, second, 1, 0);
        return b;
    }
    void TearDown() override
    {
        board::brcu_model_remove_all();
        board::dpm_model_remove_all();
    }

    uint16_t dpm(uint32_t a) { return board::dpm_peer_read(board::brcu_model_dpm(unit), a); }
    void dpm_set(uint32_t a, uint16_t v) { board::dpm_peer_write(board::brcu_model_dpm(unit), a, v); }
    static double seconds_since(uint64_t start)
    {
        return double(board::tb_read() - start) / double(board::time_rate());
    }

    uint32_t module = 0;
    board::brcu_model *unit = nullptr;
};
