// A board with its flash devices for the flash tests: the board library up,
// the chip model installed over the window (private memory, erased), the
// driver's time-outs at their defaults, messages captured.
#pragma once

#include <cstring>
#include <string>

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
    // Every block either free or in a chain whose links agree; the free count
    // right; a second scan finds nothing to change.
    static void expect_valid_layout(const zkflash_handle &h)
    {
        ASSERT_EQ(zk7310_cfg_section->__cfg_zkflash_error_state, 0u);
        unsigned free_blocks = 0;
        for (unsigned i = 0; i < ZKFLASH_BLOCKS; i++) {
            const zkflash_header b = peek_header(h.block_addr[i]);
            if (b.w[ZKFLASH_W_MAGIC] == ZKFLASH_NONE) {
                ASSERT_EQ(b.w[ZKFLASH_W_MARK], ZKFLASH_VALID) << "block " << i;
                free_blocks++;
            } else {
                ASSERT_TRUE(zkflash_header_sane(b)) << "block " << i;
                ASSERT_EQ(b.w[ZKFLASH_W_MARK], ZKFLASH_VALID) << "block " << i;
                if (b.w[ZKFLASH_W_SEQ] != 0) {
                    // Reachable: its predecessor links to it (else it is lost).
                    const zkflash_header p = peek_header(b.w[ZKFLASH_W_PREV]);
                    ASSERT_EQ(p.w[ZKFLASH_W_MAGIC], b.w[ZKFLASH_W_MAGIC]) << "block " << i;
                    ASSERT_EQ(p.w[ZKFLASH_W_NEXT], h.block_addr[i]) << "block " << i;
                }
                const uint32_t next = b.w[ZKFLASH_W_NEXT];
                if (next != ZKFLASH_NONE) {
                    const zkflash_header n = peek_header(next);
                    ASSERT_EQ(n.w[ZKFLASH_W_MAGIC], b.w[ZKFLASH_W_MAGIC]);
                    ASSERT_EQ(n.w[ZKFLASH_W_PREV], h.block_addr[i]);
                    ASSERT_EQ(n.w[ZKFLASH_W_SEQ], b.w[ZKFLASH_W_SEQ] + 1);
                }
            }
        }
        EXPECT_EQ(h.free_count, free_blocks);
        zkflash_handle again{};
        const uint64_t programs = board::flash_model_get_stats().programs;
        zkflash_handle_get(&again);
        EXPECT_EQ(std::memcmp(&again, &h, sizeof h), 0);
        EXPECT_EQ(board::flash_model_get_stats().programs, programs);
    }

    // Runs `op` once from `setup` to count its programmed halfwords and
    // erases, then again from `setup` for every cut: power goes after each
    // halfword and during each erase; `check` sees the next start (its scan
    // already run into `h`); the trace names the cut. Under emulation and
    // under the sanitizers every 7th halfword (each phase still cut many
    // times, the same code run) and every erase: the native build takes them
    // all.
#if defined(ZKHOST_EMULATOR) || defined(__SANITIZE_ADDRESS__)
    static constexpr int64_t halfword_step = 7;
#else
    static constexpr int64_t halfword_step = 1;
#endif
    template <class Setup, class Op, class Check>
    static void power_cut_everywhere(zkflash_handle &h, Setup setup, Op op, Check check)
    {
        setup();
        const uint64_t hw0 = board::flash_model_programmed_halfwords();
        const uint64_t er0 = board::flash_model_get_stats().erases;
        op();
        const int64_t halfwords = int64_t(board::flash_model_programmed_halfwords() - hw0);
        const int64_t erases = int64_t((board::flash_model_get_stats().erases - er0) / board::FLASH_LANES);
        // Returns false once a check failed fatally.
        const auto cut_at = [&](int64_t cut) {
            const bool at_erase = cut > halfwords;
            const std::string what = at_erase ? "erase " + std::to_string(cut - halfwords)
                                              : std::to_string(cut) + " halfwords";
            SCOPED_TRACE("power cut after " + what);
            board::flash_model_power_restore();
            setup();
            if (at_erase)
                board::flash_model_power_cut_at_erase(cut - halfwords - 1);
            else
                board::flash_model_power_cut_after(cut);
            op();
            board::flash_model_power_restore();
            zk7310_cfg_section->__cfg_zkflash_error_state = 0;
            zkflash_init(&h);
            check();
            return !::testing::Test::HasFatalFailure();
        };
        for (int64_t cut = 0; cut <= halfwords; cut += halfword_step)
            if (!cut_at(cut))
                return;
        for (int64_t e = 1; e <= erases; e++)
            if (!cut_at(halfwords + e))
                return;
    }

    // Every managed block with the free header, as a cleared board has it.
    static void format_free()
    {
        for (unsigned i = 0; i < ZKFLASH_BLOCKS; i++)
            put_header(block(i), zkflash_free_header());
    }
};
