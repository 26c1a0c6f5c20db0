// The decrementer on the wall clock: time runs on between two interrupt
// points, so the count can pass zero before the event that requests the
// interrupt has been fired. A write in that gap must not lose the request
// (the image's reload after a missed period writes 0, then a negative value,
// and the timer task stopped for minutes when it was lost).
#include "platform/cpu.h"
#include "support/board_test.h"

namespace {

using namespace board;

class DecrementerWallClock : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        time_set_wall_clock(true);
    }
    void TearDown() override { time_set_wall_clock(false); }

    // Until the count has passed zero. No cpu_poll here on purpose: an
    // interrupt point would fire the event, and the gap is what is tested.
    static void until_past_zero()
    {
        while (dec_read() >= 0) {
        }
    }
};

int taken;
void count_entry() { taken++; }

TEST_F(DecrementerWallClock, PassingZeroBeforeAWriteKeepsTheRequest)
{
    struct writer {
        const char *what;
        void (*write)();
    } writers[] = {
        {"a negative count", [] { dec_write(int32_t(0xFFFF0000u)); }},
        {"a positive count", [] { dec_write(1000000); }},
        {"the time base", [] { tb_write_lower(tb_read_lower()); }},
    };
    for (const writer &w : writers) {
        dec_write(0);
        until_past_zero();
        EXPECT_FALSE(dec_pending()) << "nothing has fired the event yet";
        w.write();
        EXPECT_TRUE(dec_pending()) << w.what;
        cpu_set_entry(vector::decrementer, count_entry);
        taken = 0;
        msr_write(msr_read() | MSR_EE);
        msr_write(msr_read() & ~MSR_EE);
        EXPECT_EQ(taken, 1) << w.what;
    }
}

TEST_F(DecrementerWallClock, ADeliveredRequestIsNotRepeated)
{
    cpu_set_entry(vector::decrementer, count_entry);
    taken = 0;
    dec_write(0);
    until_past_zero();
    msr_write(msr_read() | MSR_EE);  // fires the event and takes it
    EXPECT_EQ(taken, 1);
    dec_write(-5);
    EXPECT_FALSE(dec_pending());
    EXPECT_EQ(taken, 1);
}

// The image's reload after missed periods writes 0 and at once a negative
// count; the clock may tick anywhere inside that write. Whichever tick it
// is, passing through zero requests the interrupt (lost, the decrementer
// stayed silent until its count wrapped, minutes later).
TEST_F(DecrementerWallClock, PassingThroughZeroInOneWriteIsNeverLost)
{
    cpu_set_entry(vector::decrementer, count_entry);
    int lost = 0;
    for (int i = 0; i < 20000; i++) {
        dec_write(0);
        dec_write(int32_t(0xFFFF0000u));
        lost += !dec_pending();
        msr_write(msr_read() | MSR_EE);  // takes it, if requested
        msr_write(msr_read() & ~MSR_EE);
    }
    EXPECT_EQ(lost, 0);
}

}  // namespace
