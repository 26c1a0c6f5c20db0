#include <cstring>

#include "frame/cfg.h"
#include "platform/cpu.h"
#include "platform/memory.h"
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
    static double now() { return static_cast<double>(board::tb_read()) / static_cast<double>(board::time_rate()); }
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
    board::event_at(board::tb_read() + board::time_rate() * 5 / 2, host_writes_finished, nullptr);
    hblib_zud_copy_and_handshake();
    EXPECT_NEAR(now() - t0, 3.0, 0.01);
    EXPECT_EQ(zk7310_cfg_section->__cfg_zud_handshake.get(), ZKQSX_ZUD_HANDSHAKE_DONE);
    EXPECT_EQ(zkqsx_zud_file_present, 1);
}

TEST_F(ZudTest, NoHandshakeTimesOut)
{
    announce();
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
    announce(4, 0);
    hblib_zud_copy_and_handshake();
    EXPECT_EQ(zk7310_cfg_section->__cfg_zud_handshake.get(), ZKQSX_ZUD_HANDSHAKE_DONE);
    EXPECT_EQ(zkqsx_zud_file_present, 0);
    // An address outside global memory is not copied; the handshake still ends.
    announce(4, 0x1000, FILE_AT);
    zk7310_cfg_section->__cfg_zud_file_start = 0x7FFF0000u;
    zk7310_cfg_section->__cfg_zud_handshake = ZKQSX_ZUD_HANDSHAKE_TRANSFER_TO_GLOBAL_MEM_FINISHED;
    hblib_zud_copy_and_handshake();
    EXPECT_EQ(zk7310_cfg_section->__cfg_zud_handshake.get(), ZKQSX_ZUD_HANDSHAKE_DONE);
    EXPECT_EQ(zkqsx_zud_file_present, 0);
}

}  // namespace
