/*
 * Checks how a ZUD file announced in the configuration section is taken over, and how long
 * byte-order conversions let interrupts in. A test fills the announcement and the file in board
 * memory, sets the handshake word or schedules its change, and runs hblib_zud_copy_and_handshake.
 * The results are read from the same section, from the zkqsx_zud_file globals and from the
 * messages. For the long conversions a probe requests one decrementer interrupt in the middle of
 * the work and records how far it had come.
 */
#include <cstring>
#include <vector>

#include "support/decrementer_probe.h"
#include "frame/cfg.h"
#include "platform/cpu.h"
#include "platform/memory.h"
#include "testrun/overrun.h"
#include "testrun/variables.h"
#include "testrun/zud.h"
#include "testrun_fixture.h"

namespace {

constexpr uint32_t FILE_AT = board::GLOBAL_BASE + 0x200000;

class ZudTest : public TestrunBoard {
protected:
    void SetUp() override
    {
        TestrunBoard::SetUp();
        zkqsx_zud_file_present = 0;
        zkqsx_zud_file_data = nullptr;
        zkqsx_zud_file_size = 0;
    }
    // Puts the keyword in the first keyword_words of the four words and zero in the others; the
    // new-style load needs all four. The bytes 1 to 16 are written whatever the size, so there is
    // known data behind a shorter file. The handshake word is left to the caller.
    static void announce(unsigned keyword_words = 4, uint32_t size = 10, uint32_t start = FILE_AT)
    {
        auto *cfg = zk7310_cfg_section;
        for (unsigned i = 0; i < 4; ++i)
            cfg->__cfg_kw_zud_file_load[i] = i < keyword_words ? uint32_t(ZKQSX_ZUD_KEYWORD) : 0u;
        cfg->__cfg_zud_file_size = size;
        cfg->__cfg_zud_file_start = start;
        auto *file = board::ptr_as<uint8_t>(start, board::WRITE);
        for (uint32_t i = 0; i < 16; ++i)
            file[i] = static_cast<uint8_t>(i + 1);
    }
    // Seconds on the board's own time base, so the waits are measured in board time.
    static double now() { return static_cast<double>(board::tb_read()) / static_cast<double>(board::time_rate()); }
    // Cleared keyword words hold ZKQSX_ZUD_KEYWORD_CLEARED, while size and start go to zero.
    static bool fields_cleared()
    {
        auto *cfg = zk7310_cfg_section;
        for (auto &w : cfg->__cfg_kw_zud_file_load)
            if (w.get() != ZKQSX_ZUD_KEYWORD_CLEARED)
                return false;
        return cfg->__cfg_zud_file_size.get() == 0 && cfg->__cfg_zud_file_start.get() == 0;
    }
};

TEST_F(ZudTest, ReadyFileIsCopiedWordReversed)
{
    announce();
    zk7310_cfg_section->__cfg_zud_handshake = ZKQSX_ZUD_HANDSHAKE_TRANSFER_TO_GLOBAL_MEM_FINISHED;
    double t0 = now();
    hblib_zud_copy_and_handshake();
    EXPECT_LT(now() - t0, 0.1);  // no waiting
    EXPECT_EQ(zk7310_cfg_section->__cfg_zud_handshake.get(), ZKQSX_ZUD_HANDSHAKE_DONE);
    EXPECT_TRUE(fields_cleared());
    void *data = nullptr;
    int32_t size = 0;
    ASSERT_EQ(hblib_zud_file_get(&data, &size), 0);
    EXPECT_EQ(size, 10);
    // The size of 10 is rounded up to 12 for the conversion, so bytes 11 and 12 are swapped
    // although they lie behind the file; 13 and 14 keep their order.
    const uint8_t expected[14] = {4, 3, 2, 1, 8, 7, 6, 5, 12, 11, 10, 9, 13, 14};  // 14 bytes, 3 words reversed
    EXPECT_EQ(std::memcmp(data, expected, sizeof expected), 0);
    EXPECT_EQ(testrun_msgs().size(), 1u);
    EXPECT_EQ(testrun_msgs()[0].text, " Using new-style ZUD load mechanism.");
    EXPECT_EQ(testrun_msgs()[0].cls, MSG_MC_LOG);
}

void host_writes_finished(void *) {
    zk7310_cfg_section->__cfg_zud_handshake = ZKQSX_ZUD_HANDSHAKE_TRANSFER_TO_GLOBAL_MEM_FINISHED;
}

TEST_F(ZudTest, HandshakeSeenAtTheNextPoll)
{
    announce();
    double t0 = now();
    // The host finishes after 2.5 seconds and the function returns at 3.0, the next whole second.
    board::event_after(board::time_rate() * 5 / 2, host_writes_finished, nullptr);
    hblib_zud_copy_and_handshake();
    EXPECT_NEAR(now() - t0, 3.0, 0.01);
    EXPECT_EQ(zk7310_cfg_section->__cfg_zud_handshake.get(), ZKQSX_ZUD_HANDSHAKE_DONE);
    EXPECT_EQ(zkqsx_zud_file_present, 1);
}

TEST_F(ZudTest, NoHandshakeTimesOut)
{
    announce();
    // Any value other than the finished one keeps the function waiting. After the timeout this
    // value is reported and left in place, but the announcement is cleared all the same.
    zk7310_cfg_section->__cfg_zud_handshake = 7;
    hblib_zud_copy_and_handshake();
    ASSERT_EQ(testrun_msgs().size(), 2u);
    EXPECT_EQ(testrun_msgs()[1].cls, MSG_MC_WARNING);
    EXPECT_EQ(testrun_msgs()[1].text,
              " Waiting for ZKQSX_ZUD_HANDSHAKE_TRANSFER_TO_GLOBAL_MEM_FINISHED in __cfg_zud_handshake timed out. "
              "(value=0x00000007)");
    EXPECT_EQ(zk7310_cfg_section->__cfg_zud_handshake.get(), 7u);
    EXPECT_TRUE(fields_cleared());
    void *data = nullptr;
    int32_t size = 0;
    EXPECT_EQ(hblib_zud_file_get(&data, &size), 1);
}

TEST_F(ZudTest, OldStyleAndEmptyAnnouncements)
{
    announce(3);
    zk7310_cfg_section->__cfg_zud_handshake = ZKQSX_ZUD_HANDSHAKE_TRANSFER_TO_GLOBAL_MEM_FINISHED;
    hblib_zud_copy_and_handshake();
    EXPECT_EQ(testrun_msgs().back().text, " Using old-style ZUD load mechanism.");
    EXPECT_EQ(zk7310_cfg_section->__cfg_zud_handshake.get(), 20u);  // nothing touched
    EXPECT_EQ(zk7310_cfg_section->__cfg_zud_file_size.get(), 10u);
    // The old-style run left the handshake at its finished value, so it needs no setting again for
    // this empty file.
    announce(4, 0);
    hblib_zud_copy_and_handshake();
    EXPECT_EQ(zk7310_cfg_section->__cfg_zud_handshake.get(), ZKQSX_ZUD_HANDSHAKE_DONE);
    EXPECT_EQ(zkqsx_zud_file_present, 0);
    // An address outside global memory is not copied; the handshake still ends.
    announce(4, 0x1000, FILE_AT);
    // The start is changed only now because announce writes its test bytes through the address it
    // is given, which must therefore be writable board memory.
    zk7310_cfg_section->__cfg_zud_file_start = 0x7FFF0000u;
    zk7310_cfg_section->__cfg_zud_handshake = ZKQSX_ZUD_HANDSHAKE_TRANSFER_TO_GLOBAL_MEM_FINISHED;
    hblib_zud_copy_and_handshake();
    EXPECT_EQ(zk7310_cfg_section->__cfg_zud_handshake.get(), ZKQSX_ZUD_HANDSHAKE_DONE);
    EXPECT_EQ(zkqsx_zud_file_present, 0);
}

// The decrementer's entry notes what the interrupted work had done by then;
// the interrupt is requested at the first interrupt point of background work.
struct interrupt_probe : decrementer_probe {
    // The hooks below capture nothing, so their state is static and shared by all probes; the
    // constructor resets the flags for each new one.
    static inline bool in_background = false, requested = false;
    static inline const uint8_t *watched = nullptr;
    // The first byte of the watched buffer and the one four bytes before its end, as the interrupt
    // found them. The buffer must hold at least LARGE bytes.
    static inline uint8_t first = 0, last = 0;

    interrupt_probe()
    {
        in_background = requested = false;
        also = [] {
            in_background = zkqsx_background_points > 0;
            if (watched) {
                first = watched[0];
                last = watched[LARGE - 4];
            }
        };
        board::cpu_set_attention_hook([] {
            // The requested flag limits the probe to one interrupt, which is why the tests expect
            // taken to be 1.
            if (zkqsx_background_points > 0 && !requested) {
                requested = true;
                request();
            }
        });
        board::cpu_request_attention();
    }
    ~interrupt_probe()
    {
        board::cpu_set_attention_hook(nullptr);
        // The watched buffer belongs to the test and may be freed before the next probe runs.
        watched = nullptr;
    }
    static constexpr uint32_t LARGE = 800 * 1024;
};

// An 800 KB file: the board's interrupts are served while it is converted.
TEST_F(ZudTest, LargeFileTakesInterruptsWhileItIsConverted)
{
    constexpr uint32_t size = interrupt_probe::LARGE;
    announce(4, size);
    auto *file = board::ptr_as<uint8_t>(FILE_AT, board::WRITE);
    // Four bytes more than the file are filled to check the word behind it. The i >> 10 term makes
    // neighbouring kilobytes differ, since i * 7 alone repeats every 256 bytes.
    for (uint32_t i = 0; i < size + 4; ++i)
        file[i] = static_cast<uint8_t>(i * 7 + (i >> 10));
    zk7310_cfg_section->__cfg_zud_handshake = ZKQSX_ZUD_HANDSHAKE_TRANSFER_TO_GLOBAL_MEM_FINISHED;
    {
        interrupt_probe probe;
        hblib_zud_copy_and_handshake();
        EXPECT_EQ(interrupt_probe::taken, 1);
        EXPECT_TRUE(interrupt_probe::in_background);
    }
    EXPECT_EQ(zkqsx_background_points, 0);
    ASSERT_EQ(zkqsx_zud_file_present, 1);
    ASSERT_EQ(zkqsx_zud_file_size, int32_t(size));
    for (uint32_t i = 0; i < size; ++i)
        ASSERT_EQ(zkqsx_zud_file_data[i], file[(i & ~3u) + 3 - (i & 3u)]) << i;
    EXPECT_EQ(std::memcmp(zkqsx_zud_file_data + size, file + size, 4), 0);  // the word behind it as it was
}

// The description's own conversion (both word widths) is served the same way
// in the background: the interrupt comes with the first words converted and
// the last not yet.
TEST_F(ZudTest, SectionConversionTakesInterruptsInTheBackground)
{
    struct {
        void (*swap)(void *, uint32_t);
        uint32_t width;
    } table[] = {{zkqsx_swap_section, 4}, {zkqsx_swap_section_8byte, 8}};
    for (auto c : table) {
        std::vector<uint8_t> data(interrupt_probe::LARGE);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i);
        const std::vector<uint8_t> before = data;
        {
            interrupt_probe probe;
            interrupt_probe::watched = data.data();
            // This must live across the swap, as the probe requests its interrupt only while
            // zkqsx_background_points is above zero.
            zkqsx_background_section points;
            c.swap(data.data(), uint32_t(data.size()));
            EXPECT_EQ(interrupt_probe::taken, 1) << c.width;
            // A converted first unit starts with its former last byte, 3 for width 4 and 7 for
            // width 8. The byte at size - 4 still has its old value 252; conversion would make it
            // 255 or 251.
            EXPECT_EQ(interrupt_probe::first, before[c.width - 1]) << c.width;
            EXPECT_EQ(interrupt_probe::last, before[data.size() - 4]) << c.width;
        }
        for (size_t i = 0; i < data.size(); ++i)
            ASSERT_EQ(data[i], before[i - i % c.width + c.width - 1 - i % c.width]) << c.width << " " << i;
    }
}

}  // namespace
