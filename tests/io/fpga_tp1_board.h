// A board with an FPGA type-1 module in slot 6 (revision 5.1, interrupt line
// 10) and its register model, for the FPGA driver's tests.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "frame/boot_fixture.h"
#include "frame/cfg.h"
#include "frame/idt.h"
#include "io/fpga_tp1.h"
#include "platform/board_devices.h"
#include "platform/fpga_tp1_model.h"
#include "support/board_test.h"
#include "support/board_up.h"
#include "support/msg_capture.h"

// Puts a fresh simulated board with one FPGA module under each test, so that driver calls on BASE
// reach a register model the test can read and set faulty. SetUp brings the board up first and
// only then writes the slot's configuration, the driver's address table and the model, which must
// share BASE. Tests that loop over cases call SetUp and TearDown themselves, so both must bear
// being run several times in one test.
class FpgaBoardTest : public BoardTest {
public:
    static constexpr unsigned SLOT = 6, LINE = 10;
    // Each slot is 0x200000 further on, so slot 6 is at 0x06000006 + 0xC00000 = 0x06C00006.
    static constexpr uint32_t BASE = 0x06000006u + SLOT * 0x200000u;
    board::fpga_tp1_model *model_ptr() { return model; }

protected:
    static constexpr uint64_t APP_ID = 0x00123456789ABCDEull;
    // APP_ID in two halves, the high one first.
    static constexpr uint32_t EXPECTED[2] = {0x123456, 0x789ABCDE};

    void SetUp() override
    {
        BoardTest::SetUp();
        board_up();
        // the flash driver's long loops run the board's background services
        board::board_devices_install();
        board::cpu_set_poll_step(board::time_rate() / 10000);
        zk7310_fixture_set_slot(SLOT, {ZK7310_CLASS_FPGA, 1, 1u << (LINE - 1), 1, 5});
        set_revision(5, 1);
        zk7310_io_cfg_sections_set();
        fpga_tp1_forget();
        fpga_tp1_address_table[0] = BASE;
        model = board::fpga_tp1_model_install(BASE);
        board::fpga_tp1_model_set_application(model, "Blinky", APP_ID);
        // Drops what the bring-up reported, so a test sees only messages of its own calls.
        msg_capture_take();
    }
    void TearDown() override
    {
        zk7310_int_descriptor_table[LINE].receiver = nullptr;
        board::fpga_tp1_model_remove_all();
    }

    static void set_revision(uint16_t major, uint16_t minor)
    {
        auto *w = static_cast<be16 *>(
            board::ptr(zk7310_cfg_section->__cfg_io_config_addr, 2 * ZK7310_IOCFG_WORDS, board::WRITE));
        // Slot 6 has its major revision in word 42 and its minor one in word 58.
        w[36 + SLOT] = major;
        w[52 + SLOT] = minor;
    }

    static std::vector<std::string> texts(const std::vector<captured_msg> &msgs)
    {
        std::vector<std::string> out;
        for (const auto &m : msgs)
            out.push_back(m.text);
        return out;
    }

    static std::vector<int> numbers(const std::vector<captured_msg> &msgs)
    {
        std::vector<int> out;
        for (const auto &m : msgs)
            out.push_back(m.number);
        return out;
    }

    // Writes the module saw at `offset`, in order.
    std::vector<uint16_t> writes_at(uint32_t offset) const
    {
        std::vector<uint16_t> out;
        for (const auto &w : board::fpga_tp1_model_writes(model))
            if (w.offset == offset)
                out.push_back(w.value);
        return out;
    }

    uint32_t reg32(uint32_t offset) const
    {
        // The high half is 8 bytes above the low half, not next to it.
        return uint32_t{board::fpga_tp1_model_reg(model, offset + 8)} << 16 | board::fpga_tp1_model_reg(model, offset);
    }

    board::fpga_tp1_model *model = nullptr;
};
