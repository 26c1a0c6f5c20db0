// The receive road of the CAN FD module on the wall clock. Every register
// read and every interrupt lock looks at the board's time; the host's clock
// must not be read at each of those looks (a window read is some twenty
// register reads), or the camera's 88 frames take ten times their step.
#include <vector>

#include "can/zkcancore2.h"
#include "can/zkcanmsg.h"
#include "canfd_fixture.h"
#include "platform/cpu.h"

namespace {

int32_t count_frame(void *user, void *) { return ++*static_cast<int *>(user), 0; }

unsigned register_reads;
void count_read(board::canfd_module_state *, uint32_t) { register_reads++; }

class CanFdWallClock : public CanFdChannelTest {
protected:
    void SetUp() override
    {
        CanFdChannelTest::SetUp();
        open();
        ZkCanCh_start(ch);
    }
    const unsigned depth = board::canfd_module_fifo_depth;

    void TearDown() override
    {
        board::canfd_module_fifo_depth = depth;
        board::time_set_wall_clock(false);
        CanFdChannelTest::TearDown();
    }
};

TEST_F(CanFdWallClock, ABurstOfFramesReadsTheHostClockFarLessOftenThanTheRegisters)
{
    constexpr int FRAMES = 88;
    board::canfd_module_fifo_depth = 2 * FRAMES;
    int frames = 0;
    ZkBusSignal_disconnect(&core->SigUpdateRxMsg, ch);
    ZkBusSignal_connect(&core->SigUpdateRxMsg, &frames, count_frame);
    board::canfd_frame f;
    f.fdf = f.brs = true;
    f.len = 64;
    for (int k = 0; k < FRAMES; ++k) {
        f.id = 0x100u + unsigned(k);
        ASSERT_TRUE(board::canfd_module_inject(mod, 1, f));
    }
    register_reads = 0;
    mod->on_read = count_read;
    board::time_set_wall_clock(true);
    const uint64_t before = board::time_host_clock_reads();
    EXPECT_EQ(ZkCanCore2_updateCh(ch, nullptr), 0);
    const uint64_t host = board::time_host_clock_reads() - before;
    EXPECT_EQ(frames, FRAMES);
    ASSERT_GT(register_reads, 10u * FRAMES);
    // However slow the host: at most a look per frame's lock and one per
    // batch of time-base reads.
    EXPECT_LT(4 * host, register_reads) << host << " host clock reads for " << register_reads << " register reads";
}

}  // namespace
