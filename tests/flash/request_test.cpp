/*
 * Runs read, write and erase requests through the flash command queues on a modelled flash and
 * checks both the result a requester reads and the bits left in the cells. A test calls
 * init_queues first, which registers one client and builds the queues, then adds work with
 * request. The work advances as run_until or run_passes calls the background service and moves
 * board time on between passes. A result is looked up by priority and by the index that request
 * returned, and reading a finished one resets its slot.
 */
#include <algorithm>
#include <vector>

#include "flash_fixture.h"
#include "frame/heap.h"
#include "frame/intlock.h"

namespace {

// The two blocks are neighbours, 0x40000 bytes apart, so a write to one can be set against an
// erase of the other.
constexpr uint32_t BLK_A = 0x02400000u, BLK_B = 0x02440000u;

// Kept at file scope because the step hook is a plain function without a context argument. SetUp
// empties it, so states from an earlier test do not leak into the next.
std::vector<uint16_t> trail;
void record_state(uint16_t s) { trail.push_back(s); }

class RequestTest : public FlashTest {
protected:
    // The queue handle stores the addresses of these four members, so they have to live as long as
    // the queues are in use. The load is an input to zkflash_command_init; the page count and both
    // pointers are filled in through the handle.
    uint16_t write_load = 0, page_count = 0;
    uint32_t *pages = nullptr, *results = nullptr;

    void SetUp() override
    {
        FlashTest::SetUp();
        trail.clear();
        zkflash_step_hook_set(record_state);
    }

    // One client as the recorder registers itself, then the queues.
    void init_queues(uint16_t load = 0)
    {
        // The load is set and the handle registered before zkflash_command_init, which sizes the
        // page buffers from it: a load of 19 gives 3 buffers and 199 gives 32.
        write_load = load;
        ZKFlashQueueHandle[0] = {0, &write_load, &page_count, &pages, &results};
        ZKFlashQueueHandleNum = 1;
        zkflash_command_init();
    }

    // A 128-byte buffer in board memory.
    static uint16_t *buffer(uint16_t fill)
    {
        // One flash page: 64 big-endian halfwords, where halfword i holds fill + i. Different
        // values in each position let a shifted or swapped halfword show up in a comparison.
        auto *b = static_cast<uint16_t *>(board_malloc(128));
        for (int i = 0; i < 64; i++)
            store_be16(b + i, uint16_t(fill + i));
        return b;
    }

    static uint32_t request(uint16_t cmd, uint16_t prio, uint32_t addr, void *data)
    {
        uint32_t index = 0;
        // The guard is held until the function returns, so it covers both the queue entry and the
        // index handed back with it.
        zk_int_guard lock;
        EXPECT_EQ(zkflash_command_request(cmd, prio, addr, data, &index), 0);
        return index;
    }

    // Background passes 100 µs apart until `done` or the pass limit.
    template <typename F>
    static void run_until(F done, unsigned max_passes = 100000)
    {
        // The condition is tested before each pass, so one that already holds costs no pass. The
        // default limit amounts to 10 s of board time, and reaching it is silent: the caller's own
        // expectations have to notice that the work did not finish.
        for (unsigned i = 0; i < max_passes && !done(); i++) {
            zkflash_background_service();
            board::time_advance(board::time_rate() / 10000);
        }
    }
    static void run_passes(unsigned n)
    {
        // The predicate stays false, so exactly n passes run. Tests use this to stop in the middle
        // of an operation.
        run_until([] { return false; }, n);
    }
};

TEST_F(RequestTest, QueueSizesFollowThePageBuffers)
{
    EXPECT_EQ(zkflash_background_service(), 1) << "before the queues exist";
    init_queues(19);
    EXPECT_EQ(page_count, 3u);
    EXPECT_EQ(Prio1CmdQueue->size, 512u);
    EXPECT_EQ(ZKFlashCmdResultMax, 64u);
    ASSERT_NE(pages, nullptr);
    // The page buffers start out as all ones, the value of erased flash, so words that are not
    // filled in leave their cells erased when a page is programmed.
    EXPECT_EQ(pages[0], 0xFFFFFFFFu);

    // The first set of queues is dropped before init_queues runs again, so that the sizes are
    // worked out anew from the larger load.
    zkflash_command_forget();
    init_queues(199);  // 32 page buffers
    EXPECT_EQ(page_count, 32u);
    EXPECT_EQ(ZKFlashCmdResultMax, 128u);
}

TEST_F(RequestTest, IndicesWrapAndRefusedRequestsReadAsFailed)
{
    init_queues();
    uint16_t *b = buffer(0);
    uint32_t idx = 0;
    // Sixty-three requests use the indices 0 to 62. Each one is a 16-byte queue entry that is read
    // out again at once, so that the index wraps before the queue can fill.
    for (uint32_t i = 0; i < 63; i++) {
        zkflash_command_request(ZKFLASH_CMD_READ, 1, BLK_A, b, &idx);
        uint8_t sink[16];
        zkfifo_read(Prio1CmdQueue, 16, sink);  // keep room
    }
    EXPECT_EQ(idx, 62u);
    zkflash_command_request(ZKFLASH_CMD_READ, 1, BLK_A, b, &idx);
    EXPECT_EQ(idx, 63u);
    zkflash_command_request(ZKFLASH_CMD_READ, 1, BLK_A, b, &idx);
    EXPECT_EQ(idx, 0u) << "wraps from 2E - 1 to 0";

    zkfifo_clear(Prio2CmdQueue);
    // Thirty-one entries of 16 bytes take 496 bytes; the thirty-second, which would bring the
    // total to 512, is refused.
    for (int i = 0; i < 31; i++)
        ASSERT_EQ(zkflash_command_request(ZKFLASH_CMD_WRITE, 2, BLK_A, b, &idx), 0);
    EXPECT_EQ(zkflash_command_request(ZKFLASH_CMD_WRITE, 2, BLK_A, b, &idx), ZKFLASH_ERR_QUEUE_FULL);
    // A refused request hands back an index that is -1 as a signed number, and looking that up
    // reads as failed. A caller that polls without checking the return code therefore does not
    // wait for a command that was never queued.
    EXPECT_EQ(idx, 0xFFFFFFFFu);
    EXPECT_EQ(zkflash_command_executed(2, int32_t(idx)), ZKFLASH_RESULT_FAILED);
    EXPECT_EQ(zkflash_command_request(7, 2, BLK_A, b, &idx), ZKFLASH_ERR_QUEUE_FULL) << "no such command";
}

TEST_F(RequestTest, ReadAndWriteComeBackDone)
{
    init_queues();
    uint16_t *src = buffer(0x100), *dst = buffer(0);
    // Both requests have priority 2 and are taken in the order they were queued, so the read finds
    // what the write has just programmed.
    const uint32_t w = request(ZKFLASH_CMD_WRITE, 2, BLK_A + 0x80, src);
    const uint32_t r = request(ZKFLASH_CMD_READ, 2, BLK_A + 0x80, dst);
    // Both halves of the condition matter: the machine can be in state 1 while a request is still
    // waiting to be picked up.
    run_until([&] { return ZKFlashState == 1 && !ZKFlashCommandRequest; });
    EXPECT_EQ(zkflash_command_executed(2, int32_t(w)), ZKFLASH_RESULT_DONE);
    EXPECT_EQ(zkflash_command_executed(2, int32_t(r)), ZKFLASH_RESULT_DONE);
    EXPECT_EQ(zkflash_command_executed(2, int32_t(r)), ZKFLASH_RESULT_PENDING) << "the slot is reset";
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(dst[i], src[i]);
}

// A page programmed over a stray 0 bit (a disturbed cell, an erase that
// failed short of one bit) holds the bit ANDed into a record; a cell that
// does not program leaves a 1 where the record has a 0. Either way the
// write did not read back as written and is failed, though the devices
// report no error. Over a bit of the first lanes the last lane is not
// programmed, so the records there read as cut, never as values.
TEST_F(RequestTest, AWriteThatDoesNotReadBackFails)
{
    // The 64 halfwords of a page go to four lanes in turn, so halfword i belongs to lane i % 4.
    // Offset 0 is halfword 0 in the first lane, and offset 6 is halfword 3 in the last.
    struct bad_cell {
        const char *what;
        uint32_t offset;  // of the halfword in the page
        bool first_lane;
        void (*make)(uint32_t at);
    };
    // The page's data is 0x0100 + i in halfword i.
    const bad_cell cases[] = {
        {"a stray bit in a first lane", 0, true, [](uint32_t at) { board::flash_model_poke32(at, 0xFEFFFFFFu); }},
        {"a stray bit in the last lane", 6, false, [](uint32_t at) { board::flash_model_poke32(at - 2, 0xFFFFFFFEu); }},
        {"a cell of a first lane that does not program", 0, true,
         [](uint32_t at) { board::flash_model_set_dead_bits(at, 0x0001); }},
        {"a cell of the last lane that does not program", 6, false,
         [](uint32_t at) { board::flash_model_set_dead_bits(at, 0x0004); }},
    };
    for (const bad_cell &c : cases) {
        SCOPED_TRACE(c.what);
        zkflash_command_forget();
        board::flash_model_erase_all();
        init_queues();
        // The fault goes in after the model is erased, because an erase would set a poked 0 bit
        // back to 1.
        c.make(BLK_A + 0x80 + c.offset);
        uint16_t *src = buffer(0x100);
        const uint32_t w = request(ZKFLASH_CMD_WRITE, 2, BLK_A + 0x80, src);
        run_until([&] { return ZKFlashState == 1 && !ZKFlashCommandRequest; });
        EXPECT_EQ(zkflash_command_executed(2, int32_t(w)), ZKFLASH_RESULT_FAILED);
        if (c.first_lane) {
            // Halfwords 3, 7 and so on up to 63 are the last lane, the one that must still be
            // erased when an earlier lane went wrong.
            for (unsigned i = 3; i < 64; i += 4)
                EXPECT_EQ(board::flash_model_peek16(BLK_A + 0x80 + 2 * i), 0xFFFFu) << "halfword " << i;
        }
        board::flash_model_set_dead_bits(BLK_A + 0x80 + c.offset, 0);
        // The next page, on sound erased cells, is written.
        const uint32_t next = request(ZKFLASH_CMD_WRITE, 2, BLK_A + 0x100, src);
        run_until([&] { return ZKFlashState == 1 && !ZKFlashCommandRequest; });
        EXPECT_EQ(zkflash_command_executed(2, int32_t(next)), ZKFLASH_RESULT_DONE);
        board_free(src);
    }
}

TEST_F(RequestTest, WriteDuringTheEraseOfAnotherBlockSuspendsIt)
{
    init_queues();
    // A cleared word gives the erase something visible to undo; it has to read as all ones at the
    // end.
    board::flash_model_poke32(BLK_A + 0x1000, 0);
    uint16_t *hdr = buffer(0), *src = buffer(0x200);
    const uint32_t e = request(ZKFLASH_CMD_ERASE, 3, BLK_A, hdr);
    // Two passes are enough to start the erase, and the write is queued only then, so that it
    // meets an erase already running.
    run_passes(2);
    ASSERT_EQ(ZKFlashState, 4);
    ASSERT_EQ(ZKFlashEraseBufferFlag, 1);
    trail.clear();
    const uint32_t w = request(ZKFLASH_CMD_WRITE, 2, BLK_B + 0x80, src);
    run_until([&] { return ZKFlashEraseBufferFlag == 0 && ZKFlashState == 1; });
    trail.erase(std::unique(trail.begin(), trail.end()), trail.end());  // a state that waits runs again
    // The comparison below takes the first five states, so a shorter trail has to stop the test
    // here. As an example, 4 4 5 7 7 8 4 is reduced to 4 5 7 8 4: the erase, the write in between,
    // and the erase again.
    ASSERT_GE(trail.size(), 5u);
    EXPECT_EQ(std::vector<uint16_t>(trail.begin(), trail.begin() + 5), (std::vector<uint16_t>{4, 5, 7, 8, 4}));
    EXPECT_EQ(zkflash_command_executed(2, int32_t(w)), ZKFLASH_RESULT_DONE);
    EXPECT_EQ(zkflash_command_executed(3, int32_t(e)), ZKFLASH_RESULT_DONE);
    // One suspension on each of the four devices that make up a block.
    EXPECT_EQ(board::flash_model_get_stats().suspends, 4u);
    EXPECT_EQ(board::flash_model_peek32(BLK_A + 0x1000), 0xFFFFFFFFu);
    EXPECT_EQ(board::flash_model_peek16(BLK_B + 0x80), 0x200);
    EXPECT_EQ(load_be32(reinterpret_cast<uint8_t *>(hdr) + 0x24), ZKFLASH_VALID) << "the header image gets 'vali'";
}

TEST_F(RequestTest, WriteIntoTheBlockBeingErasedWaitsThenPriorityThreeFirst)
{
    init_queues();
    uint16_t *hdr = buffer(0), *src = buffer(0x300), *hdr2 = buffer(0);
    const uint32_t e = request(ZKFLASH_CMD_ERASE, 3, BLK_A, hdr);
    run_passes(2);
    // The target lies inside the block being erased, so suspending the erase would not help and
    // the write has to wait for its end.
    const uint32_t w = request(ZKFLASH_CMD_WRITE, 2, BLK_A + 0x80, src);
    const uint32_t e2 = request(ZKFLASH_CMD_ERASE, 3, BLK_B, hdr2);
    run_passes(3);
    EXPECT_EQ(ZKFlashState, 5);
    EXPECT_EQ(ZKFlashAlmostFull, 1);
    EXPECT_EQ(zkflash_command_executed(2, int32_t(w)), ZKFLASH_RESULT_PENDING);
    run_until([&] { return ZKFlashState == 1 && !ZKFlashCommandRequest && !ZKFlashEraseBufferFlag; });
    EXPECT_EQ(zkflash_command_executed(3, int32_t(e)), ZKFLASH_RESULT_DONE);
    EXPECT_EQ(zkflash_command_executed(2, int32_t(w)), ZKFLASH_RESULT_DONE);
    EXPECT_EQ(zkflash_command_executed(3, int32_t(e2)), ZKFLASH_RESULT_DONE);
    // The value can only survive if the write came second; an erase after it would leave 0xFFFF.
    EXPECT_EQ(board::flash_model_peek16(BLK_A + 0x80), 0x300) << "written after the erase";
}

TEST_F(RequestTest, AnEraseWaitsForTheOneInProgress)
{
    init_queues();
    uint16_t *h1 = buffer(0), *h2 = buffer(0), *h3 = buffer(0), *src = buffer(0x400);
    const uint32_t e1 = request(ZKFLASH_CMD_ERASE, 3, BLK_A, h1);
    run_passes(2);
    // A write into the erase block holds the machine on priority 3, which
    // then offers two more erases while one runs: none is lost.
    request(ZKFLASH_CMD_WRITE, 2, BLK_A + 0x100, src);
    const uint32_t e2 = request(ZKFLASH_CMD_ERASE, 3, BLK_B, h2);
    const uint32_t e3 = request(ZKFLASH_CMD_ERASE, 3, BLK_B + ZKFLASH_BLOCK_SIZE, h3);
    run_until([&] { return ZKFlashState == 1 && !ZKFlashCommandRequest && !ZKFlashEraseBufferFlag; });
    EXPECT_EQ(zkflash_command_executed(3, int32_t(e1)), ZKFLASH_RESULT_DONE);
    EXPECT_EQ(zkflash_command_executed(3, int32_t(e2)), ZKFLASH_RESULT_DONE);
    EXPECT_EQ(zkflash_command_executed(3, int32_t(e3)), ZKFLASH_RESULT_DONE);
    // Three erases on four devices make 12. A lost or repeated erase would change the count even
    // if every result read as done.
    EXPECT_EQ(board::flash_model_get_stats().erases_done, 3u * 4u);
}

TEST_F(RequestTest, DeviceErrorsReadBackAsFailed)
{
    init_queues();
    uint16_t *src = buffer(0x500), *hdr = buffer(0);
    // A fault in a single lane, lane 2 for the write and lane 0 for the erase, is enough to fail
    // the whole command.
    board::flash_model_fail_program(2, 1);
    const uint32_t w = request(ZKFLASH_CMD_WRITE, 2, BLK_A + 0x80, src);
    board::flash_model_fail_erase(0, 1);
    const uint32_t e = request(ZKFLASH_CMD_ERASE, 3, BLK_B, hdr);
    run_until([&] { return ZKFlashState == 1 && !ZKFlashCommandRequest && !ZKFlashEraseBufferFlag; });
    EXPECT_EQ(zkflash_command_executed(2, int32_t(w)), ZKFLASH_RESULT_FAILED);
    EXPECT_EQ(zkflash_command_executed(3, int32_t(e)), ZKFLASH_RESULT_FAILED);

    // A block whose devices refuse the buffer: retried quietly, then failed
    // once, and the next request runs.
    board::flash_model_set_lock_config(BLK_A, 0xF, 1);
    board::flash_model_set_stuck(1, true);
    flash7310_max_write_buffer_timeout = 0.0001;
    const uint32_t w2 = request(ZKFLASH_CMD_WRITE, 2, BLK_A + 0x100, src);
    run_passes(3);
    EXPECT_EQ(zkflash_command_executed(2, int32_t(w2)), ZKFLASH_RESULT_PENDING) << "still being retried";
    // Once the devices respond again the retries have to come to an end, with the write reported
    // as failed and not left pending.
    board::flash_model_set_stuck(1, false);
    board::flash_model_power_restore();
    run_until([&] { return ZKFlashState == 1 && !ZKFlashCommandRequest; });
    EXPECT_EQ(zkflash_command_executed(2, int32_t(w2)), ZKFLASH_RESULT_FAILED);
}

// Thrown from the pass hook to get out of zkflash_exit, which goes on calling the hook and would
// not hand control back to the test.
struct exit_loop_end {};
unsigned exit_passes = 0;
// Each pass moves board time on by 1 ms, which gives queued work 20 ms to finish before the throw
// on the twentieth pass.
void end_after_passes()
{
    board::time_advance(board::time_rate() / 1000);
    if (++exit_passes >= 20)
        throw exit_loop_end{};
}

TEST_F(RequestTest, ExitWritesThePartlyFilledPage)
{
    init_queues();
    zkflash_flrec_state s{};
    s.page_buffers = pages;
    s.page_count = page_count;
    s.result_index = results;
    // Page 1 is the open page, with five words filled, and it is also the oldest, so it is the
    // only page the exit has to write.
    s.fill_index = 1;
    s.oldest_page = 1;  // nothing queued before the open page
    s.fill_pos = 5;
    s.current_block = BLK_A;
    s.write_offset = 0x180;
    for (uint32_t i = 0; i < 5; i++)
        store_be32(&pages[32 + i], 0xA0000000u + i);
    ZKFlashStateHandlePtr[0] = &s;
    ZKFlashStateHandleNum = 1;
    // The counter outlives a test, so it is cleared before the hook is installed; otherwise the
    // throw could come too early.
    exit_passes = 0;
    zkflash_exit_pass_set(end_after_passes);
    EXPECT_THROW(zkflash_exit(), exit_loop_end);
    for (uint32_t i = 0; i < 5; i++)
        EXPECT_EQ(board::flash_model_peek32(BLK_A + 0x180 + 4 * i), 0xA0000000u + i);
    EXPECT_EQ(board::flash_model_peek32(BLK_A + 0x180 + 20), 0xFFFFFFFFu) << "the rest stays erased";
    // Its result collected: a failed page would have been written again.
    EXPECT_EQ(s.pending_pages, 0u);
    // The oldest page has moved from 1 to 2, past the page just written.
    EXPECT_EQ(s.oldest_page, 2u);
}

}  // namespace
