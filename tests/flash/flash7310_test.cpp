/*
 * Runs GoogleTest cases for the flash7310 driver against a model of the flash devices. A typical
 * case calls a driver routine, then checks its return code and looks at the cells or the operation
 * counters through the board::flash_model functions, which do not go through the driver. The model
 * can also be told to misbehave: a stuck lane, a locked block, a failing program or erase, other
 * timings. Time belongs to the board as well, so cases that start an operation without waiting
 * move the clock on with board::time_advance before they look again.
 */
#include <algorithm>
#include <vector>

#include "flash_fixture.h"
#include "platform/cpu.h"
#include "support/decrementer_probe.h"
#include "platform/io.h"

namespace {

// The low three bits are zero, so an offset from B0 gives the 16-bit lane directly: (offset & 7) /
// 2. Offset 2 is lane 1 and offset 0x106 is lane 3. Cases that aim at one device rely on this.
constexpr uint32_t B0 = 0x02400000u;  // a block well inside the window

class DriverTest : public FlashTest {};

// Neighbouring values differ by 7, so a halfword that lands in the wrong place or is written twice
// shows up in a comparison. The sum is cut to 16 bits and wraps for long patterns.
std::vector<uint16_t> pattern(uint32_t n, uint16_t seed = 0x1000)
{
    std::vector<uint16_t> v(n);
    for (uint32_t i = 0; i < n; i++)
        v[i] = uint16_t(seed + i * 7);
    return v;
}

TEST_F(DriverTest, ClearChecksItsRange)
{
    // The counter keeps running, so the test compares it with its earlier value and not with zero.
    const uint64_t before = board::flash_model_get_stats().erases;
    EXPECT_EQ(flash7310_clear(B0, 0), FLASH7310_OK);
    EXPECT_EQ(board::flash_model_get_stats().erases, before) << "length 0 touches nothing";
    constexpr uint32_t LAST = FLASH7310_WINDOW_END - FLASH7310_BLOCK_SIZE;
    EXPECT_EQ(flash7310_clear(LAST, FLASH7310_BLOCK_SIZE), FLASH7310_OK) << "ends exactly at the window end";
    EXPECT_EQ(flash7310_clear(LAST, FLASH7310_BLOCK_SIZE + 2), FLASH7310_RANGE);
    // These two bytes end just below 0x02000000, so the lower bound is tested as closely as the
    // upper one.
    EXPECT_EQ(flash7310_clear(0x01FFFFFEu, 2), FLASH7310_RANGE);
    EXPECT_EQ(flash7310_clear(B0 + 1, 2), FLASH7310_ODD);
    EXPECT_EQ(flash7310_clear(B0, 3), FLASH7310_ODD);
    EXPECT_EQ(flash7310_write16(0x02F80000u, 0), FLASH7310_RANGE);
    // The first halfword is the last one in the window and the second falls at 0x02F80000, so the
    // whole write is refused.
    EXPECT_EQ(flash7310_write32(0x02F7FFFEu, 0), FLASH7310_RANGE);
}

TEST_F(DriverTest, ClearFromTheMiddleOfABlockErasesBothBlocks)
{
    constexpr uint32_t B = FLASH7310_BLOCK_SIZE;
    // The cleared range runs from B/2 to B/2 + 3B/4 = 5B/4. The first two pokes lie outside it,
    // one before its start and one after its end, but in blocks it touches. Erasing works on whole
    // blocks, so both must go.
    board::flash_model_poke32(B0 + 0x100, 0);
    board::flash_model_poke32(B0 + 2 * B - 0x100, 0);
    board::flash_model_poke32(B0 + 2 * B, 0);
    EXPECT_EQ(flash7310_clear(B0 + B / 2, 3 * B / 4), FLASH7310_OK);
    EXPECT_EQ(board::flash_model_peek32(B0 + 0x100), 0xFFFFFFFFu);
    EXPECT_EQ(board::flash_model_peek32(B0 + 2 * B - 0x100), 0xFFFFFFFFu);
    EXPECT_EQ(board::flash_model_peek32(B0 + 2 * B), 0u) << "the third block stays";
}

// Buffered writes: destination offset, halfwords, programming operations
// the devices see (one per taking lane and chunk).
struct block_write_case {
    // Offset is in bytes from B0, while count is in halfwords.
    uint32_t offset;
    uint32_t count;
    uint64_t programs;
};

class BlockWrite : public DriverTest, public ::testing::WithParamInterface<block_write_case> {};

TEST_P(BlockWrite, LanesAndChunks)
{
    const block_write_case c = GetParam();
    const uint32_t dst = B0 + c.offset;
    // Programming can only clear bits, so these values read back correctly only from cells that
    // were erased before.
    const std::vector<uint16_t> src = pattern(c.count);
    const uint64_t before = board::flash_model_get_stats().programs;
    ASSERT_EQ(flash7310_block_write16(dst, c.count, src.data()), FLASH7310_OK);
    EXPECT_EQ(board::flash_model_get_stats().programs - before, c.programs);
    for (uint32_t i = 0; i < c.count; i++)
        ASSERT_EQ(board::flash_model_peek16(dst + 2 * i), src[i]) << "halfword " << i;
    // The halfwords on either side of the destination must stay erased, which catches a write that
    // starts early or runs over.
    EXPECT_EQ(board::flash_model_peek16(dst - 2), 0xFFFF);
    EXPECT_EQ(board::flash_model_peek16(dst + 2 * c.count), 0xFFFF);
}

// The last case adds up like this: 4 halfwords up to the block end take 4 programs, the next 64 go
// as one chunk of 16 per lane for 4 more, and the remaining 4 take one each, 12 in all.
INSTANTIATE_TEST_SUITE_P(Cases, BlockWrite,
                         ::testing::Values(block_write_case{0x100, 1, 1},  // lane 0 only
                                           block_write_case{0x100, 2, 2},  // lanes 0, 1
                                           block_write_case{0x100, 3, 3},  // lanes 0..2
                                           block_write_case{0x106, 5, 5},  // lane 3, then one aligned group
                                           block_write_case{0x100, 67, 7}, // 64 (16 per lane) + 3
                                           block_write_case{FLASH7310_BLOCK_SIZE - 8, 8, 8},  // split at the block end
                                           block_write_case{FLASH7310_BLOCK_SIZE - 8, 72, 12}));

TEST_F(DriverTest, BlockWriteOfNothingIsDone)
{
    EXPECT_EQ(flash7310_block_write16(B0, 0, nullptr), FLASH7310_OK);
    // Only the first of the two halfwords fits in the window. The temporary vector lives until the
    // end of the full expression, so the pointer stays valid during the call.
    EXPECT_EQ(flash7310_block_write16(0x02F7FFFEu, 2, pattern(2).data()), FLASH7310_RANGE);
}

TEST_F(DriverTest, WordWritesProgramAndVerify)
{
    EXPECT_EQ(flash7310_write16(B0 + 6, 0x1234), FLASH7310_OK);
    EXPECT_EQ(board::flash_model_peek16(B0 + 6), 0x1234);
    EXPECT_EQ(flash7310_write32(B0 + 0x10, 0xCAFEF00Du), FLASH7310_OK);
    EXPECT_EQ(board::flash_model_peek32(B0 + 0x10), 0xCAFEF00Du);
    // Programming only clears bits: a second value that needs a 1 back fails.
    EXPECT_EQ(flash7310_write16(B0 + 6, 0x00FF), FLASH7310_VERIFY);
    // The cells keep the AND of both values: 0x1234 & 0x00FF = 0x0034. The failed write has still
    // changed them.
    EXPECT_EQ(board::flash_model_peek16(B0 + 6), 0x0034);
}

// The chip's contents put back or erased whichever road changed them: the
// devices, a poke, a write through the bytes, a block erase.
TEST_F(DriverTest, ARollbackAndAnEraseOfAllUndoEveryRoad)
{
    constexpr uint32_t B = FLASH7310_BLOCK_SIZE;
    const auto changes = [](uint32_t at) {
        EXPECT_EQ(flash7310_write32(at + 0x10, 0xCAFEF00Du), FLASH7310_OK);
        board::flash_model_poke32(at + 3 * B + 0x1000, 0x12345678u);
        // The byte view is indexed from the start of the flash, so the base has to be subtracted
        // from the address.
        board::flash_model_bytes()[at + 5 * B - board::FLASH_BASE] = 0;
    };
    const auto erased = [] {
        const uint8_t *v = board::flash_model_view();
        return std::all_of(v, v + board::FLASH_SIZE, [](uint8_t b) { return b == 0xFF; });
    };
    // Made before the checkpoint, so a rollback has to restore real contents and cannot pass by
    // simply erasing.
    changes(B0);
    const std::vector<uint8_t> saved(board::flash_model_view(), board::flash_model_view() + board::FLASH_SIZE);
    board::flash_model_checkpoint();
    for (int round = 0; round < 2; round++) {
        changes(B0 + 0x80);
        EXPECT_EQ(flash7310_clear(B0 + B, B), FLASH7310_OK);
        // Dirties the block that was just erased, so the rollback has to cope with an erase and a
        // later poke in the same block.
        board::flash_model_poke32(B0 + B + 0x20, 0);
        board::flash_model_rollback();
        EXPECT_TRUE(std::equal(saved.begin(), saved.end(), board::flash_model_view())) << "round " << round;
    }
    board::flash_model_erase_all();
    EXPECT_TRUE(erased());
    // Each round rolls back after the changes and erases again, so the erase must also clear what
    // the rollback put back. The offset moves by 0x100 per round to touch other cells.
    for (int round = 0; round < 2; round++) {
        changes(B0 + 0x100 * round);
        board::flash_model_rollback();
        board::flash_model_erase_all();
        EXPECT_TRUE(erased()) << "round " << round;
    }
}

TEST_F(DriverTest, StuckLockedAndFailingDevices)
{
    // Keeps the wait for the stuck device short; the value is in seconds.
    flash7310_max_erase_timeout = 0.05;
    board::flash_model_set_stuck(1, true);
    // B0 + 2 is on lane 1, the stuck one. The clear below names only 4 bytes but erases a whole
    // block, so it needs lane 1 as well.
    EXPECT_EQ(flash7310_write16(B0 + 2, 0), FLASH7310_TIMEOUT);
    EXPECT_EQ(flash7310_clear(B0, 4), FLASH7310_TIMEOUT);
    board::flash_model_set_stuck(1, false);
    board::flash_model_power_restore();

    board::flash_model_set_lock_config(B0, 0xF, 1);
    EXPECT_EQ(flash7310_write16(B0, 0), FLASH7310_LOCKED);
    uint32_t locked = 0;
    EXPECT_EQ(flash7310_block_lock_status_get(B0, &locked), FLASH7310_OK);
    EXPECT_EQ(locked, 1u);
    EXPECT_EQ(flash7310_all_blocks_unlock(), FLASH7310_OK);
    EXPECT_EQ(flash7310_block_lock_status_get(B0, &locked), FLASH7310_OK);
    EXPECT_EQ(locked, 0u);
    EXPECT_EQ(flash7310_block_lock(B0), FLASH7310_OK);
    EXPECT_EQ(board::flash_model_lock_config(B0, 3), 1u);
    // The block was locked again just above. Without this the next write would stop at
    // FLASH7310_LOCKED and never reach the failing program.
    flash7310_all_blocks_unlock();

    board::flash_model_fail_program(0, 1);
    EXPECT_EQ(flash7310_write16(B0 + 8, 0x1111), FLASH7310_VERIFY) << "a program the device reports failed";
    board::flash_model_fail_erase(2, 1);
    EXPECT_EQ(flash7310_clear(B0, 4), FLASH7310_VERIFY) << "an erase the device reports failed";
}

// A lane is judged on its own time: a program that ends within the 1 ms
// bound succeeds, one that ends after it fails, whatever the look that sees
// it, also when a step between two polls spends 3 ms (the look then comes
// after both).
TEST_F(DriverTest, ALaneIsJudgedOnItsOwnTimeBesideASlowStep)
{
    flash7310_max_write_buffer_timeout = 0.001;
    const struct {
        uint32_t program_us;
        bool slow_step;
        uint8_t rc;
    } cases[] = {
        {900, false, FLASH7310_OK},       {900, true, FLASH7310_OK},
        {1100, false, FLASH7310_TIMEOUT}, {1100, true, FLASH7310_TIMEOUT},
    };
    uint32_t at = B0;
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.program_us << " us" << (c.slow_step ? ", a slow step" : ""));
        board::flash_model_timing t = board::flash_model_get_timing();
        t.word_us = c.program_us;
        board::flash_model_set_timing(t);
        decrementer_probe step;
        // 3 ms in timebase ticks. Started 100 us into the wait, the step ends at about 3.1 ms,
        // when both the 900 us and the 1100 us program are over. Only the lane's own finishing
        // time can then tell them apart.
        decrementer_probe::also = [] { board::cpu_spend(board::time_rate() / 1000 * 3); };
        if (c.slow_step) {
            board::dec_write(0x7FFFFFFF);
            board::dec_write(int32_t(board::time_rate() / 10000));  // 100 us into the wait
        }
        EXPECT_EQ(flash7310_write16(at, 0x1234), c.rc);
        // Proves that the slow step really ran inside the write; without it the slow cases would
        // pass for the wrong reason.
        EXPECT_EQ(decrementer_probe::taken, c.slow_step ? 1 : 0);
        flash7310_reset();
        // Moves to a fresh halfword, so the four cases use lanes 0 to 3 in turn.
        at += 2;
    }
}

TEST_F(DriverTest, TimeoutsFromTheDevicesQueryData)
{
    board::flash_model_timing t = board::flash_model_get_timing();
    t.cfi_typ_buffer = 8;
    t.cfi_max_buffer = 3;
    t.cfi_typ_erase = 10;
    t.cfi_max_erase = 2;
    board::flash_model_set_timing(t);
    flash7310_flash_timeouts_get();
    // The query fields are powers of two: 2^8 us typical times 2^3 is 2048 us. The erase fields
    // count in milliseconds: 2^10 ms times 2^2 is 4.096 s.
    EXPECT_DOUBLE_EQ(flash7310_max_write_buffer_timeout, 0.002048);
    EXPECT_DOUBLE_EQ(flash7310_max_erase_timeout, 4.096);
    t.cfi_max_erase = 0;  // a zero keeps what there is
    board::flash_model_set_timing(t);
    flash7310_forget();
    flash7310_flash_timeouts_get();
    // Neither the earlier 4.096 nor the 1.024 that an exponent of 0 would give.
    EXPECT_DOUBLE_EQ(flash7310_max_erase_timeout, 4.0);
    uint16_t v = 0;
    flash7310_read16(B0, &v);
    EXPECT_EQ(v, 0xFFFF) << "the devices are back in read-array mode";
}

TEST_F(DriverTest, EraseBuildingBlocksReportTheirState)
{
    uint32_t st = 0;
    flash7310_single_block_clear(B0);
    flash7310_block_clear_resume_status_read(B0, &st);
    EXPECT_EQ(st, FLASH7310_ERASE_RUNNING);
    // Suspend lane 0 only: one lane suspended, the others still busy.
    io_write16(B0, 0xB0B0);
    // The suspend takes time on the device, so the clock has to move before the status is read.
    board::time_advance(board::time_rate() / 1000);
    flash7310_block_clear_resume_status_read(B0, &st);
    EXPECT_EQ(st, FLASH7310_ERASE_SUSPENDED);
    flash7310_single_block_clear_suspend(B0);
    board::time_advance(board::time_rate() / 1000);
    uint32_t and_status = 0, or_status = 0;
    flash7310_status_read(B0, &and_status, 0);
    flash7310_status_read(B0, &or_status, 1);
    // Both bits must be set in the combined status, now that the driver has suspended the whole
    // block and not just lane 0.
    EXPECT_EQ(and_status & 0xC0u, 0xC0u);
    flash7310_single_block_clear_resume(B0);
    flash7310_block_clear_resume_status_read(B0, &st);
    EXPECT_EQ(st, FLASH7310_ERASE_RUNNING);
    board::time_advance(board::time_rate());  // a second: long done
    flash7310_block_clear_resume_status_read(B0, &st);
    EXPECT_EQ(st, FLASH7310_ERASE_FINISHED);
    flash7310_status_clear(B0);
    flash7310_reset();
}

TEST_F(DriverTest, AlignedWriteStartsAndCompletesLater)
{
    // 64 halfwords are 128 bytes, and 0x80 is a multiple of that, so the data fills one aligned
    // chunk of 16 per lane.
    const std::vector<uint16_t> src = pattern(64);
    ASSERT_EQ(flash7310_aligned_block_write16(B0 + 0x80, src.data()), FLASH7310_OK);
    uint32_t st = 0;
    flash7310_status_read(B0, &st, 0);
    EXPECT_FALSE(st & FLASH7310_SR_READY) << "still programming";
    // 10 ms, enough for the buffer programs to end.
    board::time_advance(board::time_rate() / 100);
    flash7310_status_read(B0, &st, 0);
    EXPECT_TRUE(st & FLASH7310_SR_READY);
    flash7310_reset();
    for (uint32_t i = 0; i < 64; i++)
        ASSERT_EQ(board::flash_model_peek16(B0 + 0x80 + 2 * i), src[i]);
}

TEST_F(DriverTest, RamExecutionAcceptsOnlyTheProgrammingRoutines)
{
    EXPECT_EQ(flash7310_function_execute_in_ram(reinterpret_cast<const void *>(&flash7310_reset), 0, 0, 0),
              FLASH7310_NOT_ALLOWED);
    // A refused call must not be counted.
    EXPECT_EQ(flash7310_ram_exec_count, 0u);
    EXPECT_EQ(flash7310_function_execute_in_ram(reinterpret_cast<const void *>(&flash7310_write32), B0, 0x12345678u, 0),
              FLASH7310_OK);
    EXPECT_EQ(board::flash_model_peek32(B0), 0x12345678u);
    EXPECT_EQ(flash7310_ram_exec_count, 1u);
}

}  // namespace
