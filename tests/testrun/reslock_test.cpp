/*
 * Checks the nested interrupt lock against the modelled processor's interrupt-enable bit and time
 * base, and then the runtime's own NaN test. Nesting depth and longest disabled time are globals
 * that outlive a test, so the fixture zeroes them before each lock test.
 */
#include <bit>
#include <cmath>
#include <limits>

#include "frame/intlock.h"
#include "platform/cpu.h"
#include "testrun/reslock.h"
#include "testrun_fixture.h"

namespace {

class ResLockTest : public TestrunBoard {
protected:
    void SetUp() override
    {
        TestrunBoard::SetUp();
        qsx_lock_nesting_depth = 0;
        hblib_rud_set_rt_mode(1);
        hblib_int_disable_max_time = 0;
    }
    void TearDown() override { hblib_rud_set_rt_mode(0); }
};

TEST_F(ResLockTest, NestedSectionsLockOnceAndReportOnce)
{
    board::msr_write(board::msr_read() | board::MSR_EE);
    uint32_t outer = 0, inner = 0;
    // The quotient is cut to a whole number before it is multiplied by ten, so the sum expected
    // below is exactly twice this value.
    const uint32_t long_section = 10 * static_cast<uint32_t>(1e-5 / (4 * zk7310_bus_prd));
    EXPECT_EQ(qsx_lock_ressource_hblib(QSX_RES_SEQUENCE_LIST, &outer), 0);
    EXPECT_FALSE(board::interrupts_enabled());
    board::time_advance(long_section);
    EXPECT_EQ(qsx_lock_ressource_hblib(QSX_RES_STDOUT, &inner), 0);
    EXPECT_EQ(qsx_unlock_ressource_hblib(QSX_RES_STDOUT, &inner), 0);
    EXPECT_FALSE(board::interrupts_enabled());
    EXPECT_EQ(hblib_int_disable_max_time, 0u);  // nothing reported yet
    board::time_advance(long_section);
    EXPECT_EQ(qsx_unlock_ressource_hblib(QSX_RES_SEQUENCE_LIST, &outer), 0);
    EXPECT_TRUE(board::interrupts_enabled());
    EXPECT_EQ(hblib_int_disable_max_time, 2 * long_section);  // the outermost section, whole
    EXPECT_EQ(qsx_lock_nesting_depth, 0u);
}

TEST_F(ResLockTest, LockedBeforeStaysLocked)
{
    // With interrupts off beforehand, the unlock has to restore the state it found and not simply
    // enable them.
    board::msr_write(board::msr_read() & ~board::MSR_EE);
    uint32_t state = 0;
    qsx_lock_ressource_hblib(QSX_RES_HOSTCALLS, &state);
    qsx_unlock_ressource_hblib(QSX_RES_HOSTCALLS, &state);
    EXPECT_FALSE(board::interrupts_enabled());
    // The depth is already 0 here; counting down once more would wrap the unsigned counter.
    qsx_unlock_ressource_hblib(QSX_RES_HOSTCALLS, &state);  // one too many: nothing happens
    EXPECT_EQ(qsx_lock_nesting_depth, 0u);
    EXPECT_FALSE(board::interrupts_enabled());
}

// The bit pattern decides: the values with the sign or the lowest bit changed are still NaNs by
// IEEE 754, yet must give 0.
TEST(NanTest, OnlyTheMarkerCounts)
{
    EXPECT_EQ(zkqsx_isnan(std::bit_cast<double>(ZKQSX_NAN_BITS)), 1);
    EXPECT_EQ(zkqsx_isnan(std::numeric_limits<double>::quiet_NaN()), 1);
    EXPECT_EQ(zkqsx_isnan(std::bit_cast<double>(ZKQSX_NAN_BITS | 0x8000000000000000ull)), 0);  // sign set
    EXPECT_EQ(zkqsx_isnan(std::bit_cast<double>(ZKQSX_NAN_BITS | 1)), 0);  // another payload
    EXPECT_EQ(zkqsx_isnan(1.0), 0);
    EXPECT_EQ(zkqsx_isnan(INFINITY), 0);
}

}  // namespace
