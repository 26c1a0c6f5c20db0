// A board with its flash devices for the flash tests: the board library up,
// the chip model installed over the window (private memory, erased), the
// driver's time-outs at their defaults, messages captured.
#pragma once

#include "flash/flash7310.h"
#include "flash/zkflash.h"
#include "flash/zkflash_cmd.h"
#include "frame/cfg.h"
#include "platform/flash_model.h"
#include "support/board_test.h"
#include "support/board_up.h"
#include "support/msg_capture.h"

class FlashTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        board_up();
        msg_capture::install();
        ASSERT_TRUE(board::flash_model_install());
        zkflash_forget();
        zkflash_command_forget();
        zk7310_cfg_section->__cfg_zkflash_error_state = 0;
        zk7310_cfg_section->__cfg_flash_error_state = 0;
    }
    void TearDown() override { board::flash_model_remove(); }

public:

    static void set_revision(uint32_t r) { zk7310_cfg_section->__cfg_revision = r; }
    static uint32_t error_state() { return zk7310_cfg_section->__cfg_zkflash_error_state; }

    static uint32_t block(unsigned i) { return ZKFLASH_MANAGED_START + i * ZKFLASH_BLOCK_SIZE; }

    // Puts a header into flash as it lies, past the devices.
    static void put_header(uint32_t addr, const zkflash_header &h)
    {
        for (unsigned i = 0; i < ZKFLASH_HEADER_WORDS; i++)
            board::flash_model_poke32(addr + 4 * i, h.w[i]);
    }
    static zkflash_header peek_header(uint32_t addr)
    {
        zkflash_header h;
        for (unsigned i = 0; i < ZKFLASH_HEADER_WORDS; i++)
            h.w[i] = board::flash_model_peek32(addr + 4 * i);
        return h;
    }
    // Every managed block with the free header, as a cleared board has it.
    static void format_free()
    {
        for (unsigned i = 0; i < ZKFLASH_BLOCKS; i++)
            put_header(block(i), zkflash_free_header());
    }
};
