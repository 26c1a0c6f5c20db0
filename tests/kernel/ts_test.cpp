/*
 * Exercises two-word time stamps, an upper count and a lower count of ticks, from start-up through
 * arithmetic, conversion to and from seconds, comparison, reading, reset and sync. The fixture
 * leaves time stamping off, so each test picks its mode by calling ts_init itself, and the periods
 * that the conversions depend on exist only after that call. Mode 0 carries the lower word at 2^32
 * and so matches plain 64-bit arithmetic, while modes 1 and 2 carry one tick earlier, at
 * 4294967295. Expected values are mostly written in ticks and turned into seconds with the period
 * that ts_init has published.
 */
#include "support/msg_capture.h"
#include "kernel/ts.h"

#include <bit>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "frame/heap.h"
#include "frame/timebase.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "kernel/elog.h"
#include "support/board_test.h"
#include "support/board_up.h"

// Found by argument-dependent lookup, so at global scope (file-local).
static bool operator==(const ts_timestamp &a, const ts_timestamp &b) { return a.mat == b.mat && a.mit == b.mit; }
// Lets a failed comparison print both words as numbers.
static std::ostream &operator<<(std::ostream &os, const ts_timestamp &t)
{
    return os << "{" << t.mat << ", " << t.mit << "}";
}

namespace {

std::vector<captured_msg> &ts_msgs = captured_msgs();


// A board whose library entry exists, at the fixture's 100 MHz bus clock
// (one tick 40 ns).
class TsTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        msg_module_clear();
        msg_capture_start();
        board_up({.messages = false, .time_stamps = false, .host_services = false});
    }
    // Read afresh on each call, because the period is set by ts_init; a value taken before that
    // would be useless.
    static double tick() { return zkts_mit_period; }
};


// The upper count goes into bits 32 to 63, so {1, 5} becomes 4294967301. This equals the stamp's
// tick count only in mode 0, where the lower word carries at 2^32.
uint64_t as64(const ts_timestamp &t) { return uint64_t(t.mat) << 32 | t.mit; }
ts_timestamp of64(uint64_t v) { return {uint32_t(v >> 32), uint32_t(v)}; }

TEST_F(TsTest, InitPublishesHostBlockAndResetsTimeBase)
{
    // Moves the time base off zero first, so that reading 0 after ts_init proves that mode 0
    // cleared it.
    board::time_advance(12345);
    ts_init(0);
    EXPECT_EQ(board::tb_read(), 0u);
    EXPECT_DOUBLE_EQ(zkts_mit_period, 4e-8);
    EXPECT_DOUBLE_EQ(zkts_mat_period, 4e-8 * 4294967296.0);
    // One less than the 2^32 ticks that the upper period spans: in mode 0 this is the highest
    // lower word, whereas in modes 1 and 2 the same number is the modulus itself.
    EXPECT_EQ(zkts_mit_per_mat, 0xFFFFFFFFu);

    vcm_module_entry *e = vcm_module_find(VCM_ID_TIMESTAMP, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "Time Stamping Module");
    EXPECT_EQ(vcm_module_status_get(e), VCM_STATUS_RUNNING);
    EXPECT_EQ(vcm_version_get(e).high, vcm_version_high_word(1, 5, 3, 15));
    auto *h = static_cast<ts_host_parameter *>(vcm_memory_ptr_get(e));
    ASSERT_EQ(h, zkts_host_parameter_ptr);
    EXPECT_EQ(e->mem_length, 40u);
    // The block is checked as raw bytes at fixed offsets in big-endian order, with doubles
    // compared as bit patterns, so a moved field or a swapped byte order fails here.
    const auto *raw = reinterpret_cast<const uint8_t *>(h);
    EXPECT_EQ(load_be32(raw + 4), 0xFFFFFFFFu);
    EXPECT_EQ(load_be64(raw + 8), std::bit_cast<uint64_t>(zkts_mat_period));
    EXPECT_EQ(load_be64(raw + 16), std::bit_cast<uint64_t>(4e-8));
    EXPECT_EQ(load_be64(raw + 24), load_be64(raw + 8));

    // a second start sets mode and periods again but registers nothing new
    board::time_advance(100);
    ts_init(1);
    EXPECT_EQ(vcm_module_find(VCM_ID_TIMESTAMP, e), nullptr);
    EXPECT_EQ(h->mode, 1u);
    EXPECT_EQ(zkts_mit_per_mat, 4294967295u);
    EXPECT_EQ(h->mit_per_mat, 4294967295u);
    EXPECT_EQ(board::tb_read(), 100u) << "modes 1 and 2 leave the time base running";
}

TEST_F(TsTest, InvalidModeEndsTheImage)
{
    EXPECT_BOARD_EXIT(ts_init(3), 1);
    ASSERT_FALSE(ts_msgs.empty());
    EXPECT_EQ(ts_msgs.back().cls, MSG_MC_INFO);
    EXPECT_EQ(ts_msgs.back().module, 5);
    EXPECT_EQ(ts_msgs.back().number, 0);
    EXPECT_EQ(ts_msgs.back().text, "ts_init(): invalid mode");
}

TEST_F(TsTest, NoHostMemoryForItsBlockEndsTheImage)
{
    // The setter returns the allocator it replaces. That one is put back before the first ASSERT,
    // which would leave the test at once and keep the failing allocator installed.
    const vcm_alloc_fn previous = vcm_cfg_allocator_set([](uint32_t) -> void * { return nullptr; });
    EXPECT_BOARD_EXIT(ts_init(0), 1);
    vcm_cfg_allocator_set(previous);
    ASSERT_FALSE(ts_msgs.empty());
    EXPECT_EQ(ts_msgs.back().cls, MSG_MC_ERROR);
    EXPECT_EQ(ts_msgs.back().number, 15);
    EXPECT_EQ(ts_msgs.back().text, "ts_init(): Memory allocation error.");
    EXPECT_EQ(zkts_host_parameter_ptr, nullptr) << "nothing half set up";
}

TEST_F(TsTest, ArithmeticTableModeZero)
{
    ts_init(0);
    ts_timestamp out;

    ts_timestamp a{0, 0xFFFFFFFFu}, b{0, 1};
    ts_timestamp_add(&a, &b, &out);
    EXPECT_EQ(out, (ts_timestamp{1, 0})) << "carry across the lower word";

    // The result is base + (t2 - t1): 4294967301 - 10 = 4294967291 ticks, so the upper count is
    // used up by the borrow.
    ts_timestamp base{0, 0}, t1{0, 10}, t2{1, 5};
    ts_timestamp_offset(&base, &t1, &t2, &out);
    EXPECT_EQ(out, (ts_timestamp{0, 4294967291u})) << "borrow";

    ts_timestamp base2{2, 0xFFFFFFF0u}, z{0, 0}, d{0, 0x20};
    ts_timestamp_offset(&base2, &z, &d, &out);
    EXPECT_EQ(out, (ts_timestamp{3, 0x10})) << "carry into the base's upper word";

    ts_timestamp_offset(&base2, &z, &d, &base2);  // out may be an input
    EXPECT_EQ(base2, (ts_timestamp{3, 0x10}));
}

TEST_F(TsTest, ModesOneAndTwoCarryAtTheirModulus)
{
    for (int mode : {1, 2}) {
        ts_init(mode);
        ts_timestamp a{0, 4294967294u}, b{0, 1}, out;
        ts_timestamp_add(&a, &b, &out);
        EXPECT_EQ(out, (ts_timestamp{1, 0})) << "lower sum 4294967295 carries, mode " << mode;

        // 4294967290 + 10 = 4294967300, and taking off the modulus 4294967295 leaves 5 with one
        // carry. Mode 0 would give {1, 4}.
        ts_timestamp base{0, 4294967290u}, t1{0, 0}, t2{0, 10};
        ts_timestamp_offset(&base, &t1, &t2, &out);
        EXPECT_EQ(out, (ts_timestamp{1, 5}));

        // The borrow adds the modulus, not 2^32: 5 + 4294967295 - 10 = 4294967290, one less than
        // the same difference in mode 0.
        ts_timestamp u1{0, 10}, u2{1, 5};
        ts_timestamp_offset(&t1, &u1, &u2, &out);
        EXPECT_EQ(out, (ts_timestamp{0, 4294967290u})) << "borrow of M = 4294967295";
    }
}

TEST_F(TsTest, RoundingOfConversions)
{
    ts_init(0);
    const ts_timestamp zero{0, 0};
    struct row {
        double ticks;
        uint32_t rounded;    // ts_time_offset
        uint32_t truncated;  // ts_timestamp_calculate
    };
    // The halves tell the rules apart: 2.5 must become 3, which rounding to even would make 2,
    // while the truncating conversions give 2 even for 2.6.
    for (const row &r : {row{2.5, 3, 2}, row{2.4, 2, 2}, row{2.6, 3, 2}, row{0.5, 1, 0}}) {
        ts_timestamp out;
        ts_time_offset(&zero, &zero, &out, r.ticks * tick());
        EXPECT_EQ(out, (ts_timestamp{0, r.rounded})) << r.ticks;
        ts_timestamp_calculate(&out, r.ticks * tick());
        EXPECT_EQ(out, (ts_timestamp{0, r.truncated})) << r.ticks;
        ts_timestamp back{0, 10};
        ts_sub_time_from_timestamp(&back, r.ticks * tick());
        EXPECT_EQ(back.mit, 10 - r.truncated) << r.ticks;
    }

    // whole upper counts plus a remainder
    ts_timestamp out;
    ts_timestamp_calculate(&out, 2 * zkts_mat_period + 1000 * tick());
    EXPECT_EQ(out, (ts_timestamp{2, 1000}));
    // The difference is 4294967246 ticks. Adding the 60 left over gives 4294967306, which carries
    // and leaves 10; that carry and the whole upper period make the upper count 2.
    ts_timestamp t1{0, 100}, t2{1, 50};
    ts_time_offset(&t1, &t2, &out, zkts_mat_period + 60 * tick());
    EXPECT_EQ(out, (ts_timestamp{2, 10})) << "borrowed difference, then the remainder carries";
    ts_timestamp s{1, 5};
    ts_sub_time_from_timestamp(&s, 10 * tick());
    EXPECT_EQ(s, (ts_timestamp{0, 4294967291u}));
}

TEST_F(TsTest, NegativeTimesClampAtZero)
{
    ts_init(0);
    ts_timestamp out{7, 7};
    ts_timestamp_calculate(&out, -1.0);
    EXPECT_EQ(out, (ts_timestamp{0, 0}));

    ts_timestamp s{0, 10};
    ts_sub_time_from_timestamp(&s, 20 * tick());
    EXPECT_EQ(s, (ts_timestamp{0, 0})) << "no wrap to the far future";
    // A negative time to subtract counts as zero, so the stamp stays put instead of moving
    // forward.
    ts_timestamp s2{3, 10};
    ts_sub_time_from_timestamp(&s2, -5.0);
    EXPECT_EQ(s2, (ts_timestamp{3, 10}));

    ts_timestamp t1{0, 0}, t2{0, 100};
    ts_time_offset(&t1, &t2, &out, -10 * tick());
    EXPECT_EQ(out, (ts_timestamp{0, 90}));
    // One second is 25,000,000 ticks, far more than the difference of 100, so the result stops at
    // zero.
    ts_time_offset(&t1, &t2, &out, -1.0);
    EXPECT_EQ(out, (ts_timestamp{0, 0}));
}

TEST_F(TsTest, CompareKinds)
{
    ts_timestamp lo{5, 1}, hi{5, 2}, big{6, 0};
    struct row {
        ts_timestamp a, b;
        unsigned kind;
        int expect;
    };
    // The upper word decides before the lower one, as the rows with big show. An unknown kind such
    // as 5 or 99 yields 0 whatever the operands, even for equal stamps.
    const row rows[] = {
        {lo, hi, TS_LESS, 1},          {hi, lo, TS_LESS, 0},           {lo, lo, TS_LESS, 0},
        {lo, lo, TS_LESS_EQUAL, 1},    {hi, lo, TS_LESS_EQUAL, 0},     {lo, lo, TS_EQUAL, 1},
        {lo, hi, TS_EQUAL, 0},         {hi, lo, TS_GREATER_EQUAL, 1},  {lo, hi, TS_GREATER_EQUAL, 0},
        {big, hi, TS_GREATER, 1},      {lo, lo, TS_GREATER, 0},        {lo, hi, 5, 0},
        {lo, lo, 5, 0},                {hi, lo, 99, 0},                {ts_timestamp{0, 0xFFFFFFFFu}, big, TS_LESS, 1},
    };
    for (const row &r : rows)
        EXPECT_EQ(ts_timestamp_compare(&r.a, &r.b, r.kind), r.expect) << r.a << " " << r.kind << " " << r.b;
}

TEST_F(TsTest, IntervalAndSecondsAreSigned)
{
    ts_init(0);
    // The interval runs from the first argument to the second, so it is negative when the second
    // stamp is the earlier one.
    ts_timestamp t1{1, 100}, t2{0, 50};
    EXPECT_DOUBLE_EQ(ts_timestamp_interval(&t1, &t2), -zkts_mat_period - 50 * tick());
    EXPECT_DOUBLE_EQ(ts_timestamp_interval(&t2, &t1), zkts_mat_period + 50 * tick());
    EXPECT_DOUBLE_EQ(ts_time_calculate(&t1), zkts_mat_period + 100 * tick());
}

TEST_F(TsTest, ArithmeticMatchesSixtyFourBitIntegers)
{
    ts_init(0);
    std::mt19937_64 rng(7310);
    for (int i = 0; i < 2000; i++) {
        // Dropping two bits keeps each value below 2^62, so a + b cannot overflow. c - b may wrap
        // below zero, and the stamps must then wrap modulo 2^64 in the same way. The fixed seed
        // repeats the same values on every run.
        uint64_t a = rng() >> 2, b = rng() >> 2, c = rng() >> 2;
        ts_timestamp ta = of64(a), tb = of64(b), tc = of64(c), out;
        ts_timestamp_add(&ta, &tb, &out);
        ASSERT_EQ(as64(out), a + b);
        ts_timestamp_offset(&ta, &tb, &tc, &out);
        ASSERT_EQ(as64(out), a + (c - b));
    }
}

TEST_F(TsTest, ReadSurvivesACarryOfTheLowerWord)
{
    ts_init(0);
    board::tb_write_upper(1);
    board::tb_write_lower(0xFFFFFFF0u);
    // Interrupts are switched on beforehand, since otherwise the later check could not tell a
    // restored state from one left disabled.
    board::msr_write(board::msr_read() | board::MSR_EE);
    // Makes the lower word roll over during the read. Pairing the old upper word with the new
    // lower one would put the stamp 2^32 ticks, about 172 s, in the past.
    board::tb_inject_carry_once();
    ts_timestamp t;
    ts_timestamp_read(&t);
    EXPECT_EQ(t, (ts_timestamp{2, 0})) << "never {1, 0} or {2, 0xFFFFFFF0}";
    EXPECT_TRUE(board::interrupts_enabled()) << "the read gives the interrupt state back";

    board::tb_write_upper(3);
    board::tb_write_lower(0xFFFFFFFFu);
    board::tb_inject_carry_once();
    ts_timestamp_read_fast(&t);
    EXPECT_EQ(t, (ts_timestamp{4, 0}));
}

TEST_F(TsTest, ResetAccumulatesTheRunLengths)
{
    ts_init(0);
    EXPECT_EQ(ts_sum_of_reseted_time_get(), 0.0);
    const uint64_t second = 25'000'000;  // ticks at 25 MHz

    board::time_advance(second);
    EXPECT_NEAR(ts_time_read(), 1.0, 1e-12);
    ts_reset();
    EXPECT_EQ(board::tb_read(), 0u);
    EXPECT_NEAR(ts_time_read(), 0.0, 1e-12);

    // Half a second on top of the first full one makes the sum 1.5, while ts_time_read starts from
    // zero after each reset and leaves the sum out. The tolerance is far below one tick of 4e-8 s,
    // so a single lost tick fails.
    board::time_advance(second / 2);
    ts_reset();
    EXPECT_NEAR(ts_sum_of_reseted_time_get(), 1.5, 1e-12);
    EXPECT_NEAR(ts_time_read(), 0.0, 1e-12);

    ts_init(0);  // a new start forgets the sum
    EXPECT_EQ(ts_sum_of_reseted_time_get(), 0.0);
}

TEST_F(TsTest, SyncCountsAndRestartsTheLowerWordInModesOneAndTwo)
{
    ts_init(1);
    board::tb_write_upper(2);
    board::tb_write_lower(500);
    ts_sync();
    EXPECT_EQ(zkts_clock_mat, 1u);
    // Only the lower word restarts; the upper word of the time base keeps its 2, and the sync is
    // counted in zkts_clock_mat instead.
    EXPECT_EQ(board::tb_read(), uint64_t(2) << 32);
    EXPECT_EQ(zkts_host_parameter_ptr->sync_count, 1u);

    ts_init(0);
    board::tb_write_lower(500);
    ts_sync();
    EXPECT_EQ(zkts_clock_mat, 0u) << "mode 0 only counts";
    EXPECT_EQ(board::tb_read(), 500u);
    // The count is 1 and not 2, because the second ts_init cleared the one left from mode 1.
    EXPECT_EQ(zkts_host_parameter_ptr->sync_count, 1u);
    ts_reset();
    EXPECT_EQ(zkts_host_parameter_ptr->sync_count, 0u);
}

TEST_F(TsTest, ConversionsBeforeInitYieldZero)
{
    // No ts_init has run, so the tick period is still 0 and even a nonzero stamp converts to 0
    // seconds.
    ts_timestamp t{5, 5};
    EXPECT_EQ(ts_time_calculate(&t), 0.0);
    EXPECT_EQ(ts_mit_period_get(), 0.0);
}

}  // namespace
