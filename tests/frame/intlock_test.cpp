#include "frame/intlock.h"
#include "frame/timebase.h"
#include "support/board_test.h"

namespace {

class IntLock : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        hblib_int_disable_max_time = 0;
        zk7310_int_lock_threshold_tick = 0;
        zk7310_bus_prd = 1e-8;  // 100 MHz: 10 µs = 250 ticks
        hblib_rud_set_rt_mode(1);
    }
};

TEST_F(IntLock, NestedSectionsRestoreTheEnableBit)
{
    board::msr_write(board::msr_read() | board::MSR_EE);
    uint32_t outer = zk_int_lock();
    EXPECT_FALSE(board::interrupts_enabled());
    uint32_t inner = zk_int_lock();
    zk_int_unlock(inner);
    EXPECT_FALSE(board::interrupts_enabled());  // the inner section saved "off"
    zk_int_unlock(outer);
    EXPECT_TRUE(board::interrupts_enabled());
    zk7310_set_interrupt_status(0);
    EXPECT_TRUE(board::interrupts_enabled());  // status 0 never clears the bit
}

TEST_F(IntLock, OnlyLongerLocksInRealTimeAreRecorded)
{
    struct { int rt; uint32_t ticks; uint32_t expect_max; } cases[] = {
        {1, 250, 0},    // equal to the threshold
        {1, 251, 251},
        {1, 251, 251},  // equal to the record
        {1, 200, 251},
        {0, 9000, 251}, // idle mode records nothing
        {1, 300, 300},
    };
    for (auto c : cases) {
        hblib_rud_set_rt_mode(c.rt);
        hblib_check_int_lock_duration(c.ticks);
        EXPECT_EQ(hblib_int_disable_max_time, c.expect_max) << c.ticks;
    }
    EXPECT_EQ(zk7310_int_lock_threshold_tick, 250u);
    EXPECT_DOUBLE_EQ(hblib_int_disable_max_time_flt, 300 * 4e-8);
}

TEST_F(IntLock, ThresholdIsComputedOnTheFirstCallEvenWhenIdle)
{
    hblib_rud_set_rt_mode(0);
    hblib_check_int_lock_duration(1);
    EXPECT_EQ(zk7310_int_lock_threshold_tick, 250u);
    EXPECT_EQ(hblib_int_disable_max_time, 0u);
}

TEST_F(IntLock, ThresholdFollowsTheBusClockSetAfterTheFirstLock)
{
    hblib_check_int_lock_duration(1);  // board initialisation locks before it sets the clocks
    EXPECT_EQ(zk7310_int_lock_threshold_tick, 250u);
    zk7310_clocks_set(66e6);
    EXPECT_EQ(zk7310_int_lock_threshold_tick, 165u);
    hblib_check_int_lock_duration(200);  // 12.1 us at 66 MHz
    EXPECT_EQ(hblib_int_disable_max_time, 200u);
    zk7310_clocks_set(100e6);
    EXPECT_EQ(zk7310_int_lock_threshold_tick, 250u);
    hblib_check_int_lock_duration(240);  // 9.6 us at 100 MHz
    EXPECT_EQ(hblib_int_disable_max_time, 200u);
}

// On the wall clock an outermost section reads the host processor's count
// at its start and at its end; the interrupt point that ends it takes the
// time its end read has just seen instead of a third read, and a section
// nested in it takes the last look without a read (a count read costs some
// 15-25 ns on a virtual host, and each frame of the camera's step is two
// outermost sections around some forty nested ones). Counted on the counted
// host clock, the same on every run.
TEST_F(IntLock, OnlyAnOutermostSectionReadsTheHostCountOnTheWallClock)
{
    const struct {
        const char *name;
        uint64_t outer, inner, max_reads;
    } cases[] = {
        // two a section, and the looks' own (one look in some 50 reads)
        {"sections one after another", 1000, 0, 2 * 1000 + 1000 / 20},
        {"sections nested in one", 1, 1000, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        board::time_set_counted_host_clock(100);
        board::time_set_wall_clock(true);
        board::cpu_idle(board::time_rate() / 50);  // 20 ms: the count's rate is known
        board::msr_write(board::msr_read() | board::MSR_EE);
        const uint64_t before = board::time_host_count_reads();
        for (uint64_t i = 0; i < c.outer; i++) {
            zk_int_guard outer;
            for (uint64_t k = 0; k < c.inner; k++) {
                zk_int_guard inner;
            }
        }
        const uint64_t reads = board::time_host_count_reads() - before;
        board::time_set_wall_clock(false);
        board::time_set_counted_host_clock(0);
        EXPECT_LE(reads, c.max_reads);
        EXPECT_GE(reads, 2 * c.outer);
    }
}

int taken;
void intlock_ext_entry()
{
    taken++;
    board::cpu_set_external_level(false);
}

TEST_F(IntLock, InterruptRaisedInsideASectionWaitsForItsEnd)
{
    taken = 0;
    board::cpu_set_entry(board::vector::external, intlock_ext_entry);
    board::msr_write(board::msr_read() | board::MSR_EE);
    {
        zk_int_guard lock;
        board::cpu_set_external_level(true);
        board::cpu_poll();
        EXPECT_EQ(taken, 0);
    }
    EXPECT_EQ(taken, 1);
}

}  // namespace
