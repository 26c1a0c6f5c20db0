#include <vector>

#include "flash_fixture.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "platform/endian.h"

namespace {

constexpr uint32_t PAGE = 0x02400080u;

// The pages the machine starts to write, in order.
std::vector<uint32_t> started;
void note_write_start(uint16_t state)
{
    if ((state == 3 || state == 7) && ZKFlashWriteDataFlag == 0)
        started.push_back(ZKFlashOpAddress);
}

class PageQueueTest : public FlashTest {
protected:
    uint16_t write_load = 0, page_count = 0;
    uint32_t *pages = nullptr, *results = nullptr;
    uint16_t *data = nullptr;

    void SetUp() override
    {
        FlashTest::SetUp();
        ZKFlashQueueHandle[0] = {0, &write_load, &page_count, &pages, &results};
        ZKFlashQueueHandleNum = 1;
        zkflash_command_init();
        data = static_cast<uint16_t *>(board_malloc(ZKFLASH_PAGE_BYTES));
        for (unsigned i = 0; i < 64; i++)
            store_be16(data + i, uint16_t(0x100 + i));
        started.clear();
        zkflash_step_hook_set(note_write_start);
    }
    void TearDown() override
    {
        board_free(data);
        FlashTest::TearDown();
    }

    // The recorder's road: page writes at priority 2, under the lock.
    uint32_t write(unsigned page)
    {
        uint32_t index = 0;
        zk_int_guard lock;
        EXPECT_EQ(zkflash_command_request(ZKFLASH_CMD_WRITE, 2, PAGE + page * ZKFLASH_PAGE_BYTES, data, &index), 0);
        return index;
    }
    static void settle()
    {
        for (unsigned i = 0; i < 10000 && zkflash_busy(); i++) {
            zkflash_background_service();
            board::time_advance(board::time_rate() / 10000);
        }
    }
    static bool erased(unsigned page)
    {
        for (unsigned i = 0; i < 64; i++)
            if (board::flash_model_peek16(PAGE + page * ZKFLASH_PAGE_BYTES + 2 * i) != 0xFFFFu)
                return false;
        return true;
    }
    static std::vector<uint32_t> at(std::initializer_list<unsigned> p)
    {
        std::vector<uint32_t> v;
        for (unsigned k : p)
            v.push_back(PAGE + k * ZKFLASH_PAGE_BYTES);
        return v;
    }
};

// A page written behind one whose program failed, then a cut before the
// failed one is written again, would leave a run's later records behind a
// page that holds none of its own (its start-up record lost): the pages
// queued behind a failed write wait until it is requested again, and that
// request goes first. A requester that collects the failure and asks
// nothing more lets them go on.
TEST_F(PageQueueTest, PagesBehindAFailedWriteWaitForItsRewrite)
{
    board::flash_model_fail_program(2, 1);
    const uint32_t failing = write(0), behind = write(1);
    settle();
    EXPECT_TRUE(erased(1)) << "programmed before the failed page was written again";
    EXPECT_EQ(zkflash_command_executed(2, int32_t(behind)), ZKFLASH_RESULT_PENDING);
    EXPECT_EQ(zkflash_command_executed(2, int32_t(failing)), ZKFLASH_RESULT_FAILED);
    const uint32_t again = write(0);  // at once, as the recorder asks for it again
    const uint32_t later = write(2);
    settle();
    EXPECT_EQ(started, at({0, 0, 1, 2}));
    EXPECT_EQ(zkflash_command_executed(2, int32_t(again)), ZKFLASH_RESULT_DONE);
    EXPECT_EQ(zkflash_command_executed(2, int32_t(behind)), ZKFLASH_RESULT_DONE);
    EXPECT_EQ(zkflash_command_executed(2, int32_t(later)), ZKFLASH_RESULT_DONE);

    started.clear();
    board::flash_model_fail_program(1, 1);
    const uint32_t given_up = write(3), next = write(4);
    settle();
    EXPECT_EQ(zkflash_command_executed(2, int32_t(given_up)), ZKFLASH_RESULT_FAILED);
    settle();
    EXPECT_EQ(started, at({3, 4}));
    EXPECT_EQ(zkflash_command_executed(2, int32_t(next)), ZKFLASH_RESULT_DONE);
}

}  // namespace
