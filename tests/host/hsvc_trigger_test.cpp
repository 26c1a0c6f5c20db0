// Trigger operations: every one of the 64 typed operations on a rising or
// falling crossing, the edge rules (signed against unsigned at 2^31, NaN),
// post-trigger delays, pre- and post-trigger counts, the chain operations and
// the event time.
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "hsvc_fixture.h"

using hostlink::hsvc_be32;
using hostlink::hsvc_buffer;
using hostlink::hsvc_chain_trigger;
using hostlink::hsvc_program_builder;
using hostlink::hsvc_trigger;
using hostlink::hsvc_type;
using hostlink::hsvc_var;

namespace {

// The watched variable, of any type, and a pointer variable aimed at it.
alignas(8) uint8_t g_var[16];
// These two give one and two levels of indirection to g_var. They are shared by all tests, so a
// test that changes g_var_ptr has to put it back.
uint8_t *g_var_ptr = g_var;
uint8_t **g_var_ptr_ptr = &g_var_ptr;
int32_t g_counter;  // what the programs capture


// Writes v in the width and format of t at the start of g_var. Bytes past that width keep what an
// earlier call left there.
void set_var(hsvc_type t, double v)
{
    auto put = [](auto x) { std::memcpy(g_var, &x, sizeof x); };
    switch (t) {
    // Going through int64_t keeps 2147483648.0 in range of the floating-point conversion; the
    // narrowing that follows then wraps it, where a direct cast to int32_t would be undefined.
    case hsvc_type::int32: put(int32_t(int64_t(v))); break;
    case hsvc_type::flt32: put(float(v)); break;
    case hsvc_type::uint32: put(uint32_t(int64_t(v))); break;
    case hsvc_type::flt64: put(v); break;
    case hsvc_type::int16: put(int16_t(v)); break;
    case hsvc_type::uint16: put(uint16_t(v)); break;
    case hsvc_type::int8: put(int8_t(v)); break;
    case hsvc_type::uint8: put(uint8_t(v)); break;
    }
}

// A test puts its trigger into the builder first, then calls attach, which appends the capture,
// and then alternates set_var and step. The trigger has to be the first operation added, because
// op is taken from operation start 1, right after the ring buffer.
class HsvcTriggerTest : public HsvcTest {
protected:
    // [ring buffer][trigger][capture of g_counter], 8 bytes a run.
    void attach(hsvc_program_builder &b, uint32_t service = 0, uint32_t flags = 0)
    {
        b.capture({hsvc_var::direct(4, A(&g_counter))});
        // The 512 bytes hold 64 samples of 8 bytes, more than any test here captures, so no sample
        // position checked below has wrapped.
        buf = host_alloc(512);
        b.descriptor().start = A(buf);
        b.descriptor().end = A(buf) + 512;
        b.descriptor().flags = flags;
        hsvc_program_check check{};
        ASSERT_EQ(add(service, b.build(), &check), 0) << hsvc_program_error_text(check.error) << " at " << check.word;
        d = desc_of(service, 0);
        op = copy_of(service, 0) + b.operation_starts()[1];
    }
    // One run; true when it captured.
    bool step(uint32_t service = 0, const ts_timestamp *time = nullptr)
    {
        // Capturing is detected by the write position alone. One run adds 8 bytes to a 512-byte
        // ring, so a capture cannot bring the position back to where it was.
        uint32_t before = d->write;
        g_counter++;
        run(service, time);
        return d->write != before;
    }

    uint8_t *buf = nullptr;
    hsvc_buffer_descriptor *d = nullptr;
    // Points into the attached copy of the program, not into the builder's words, so tests can
    // watch the counts, previous value and times that the trigger keeps there between runs.
    be32 *op = nullptr;
};

// ---- all 64 typed operations ----

struct typed_case {
    hsvc_type type;
    bool pointer;
    bool pre;
    bool rise;
};

// Builds the test name, for example pre_pint16_rise for a pre-trigger on an int16 read through a
// pointer. The table is indexed by the numeric value of the type, so its order has to follow the
// enum.
std::string case_name(const typed_case &c)
{
    static const char *types[] = {"int32", "flt32", "uint32", "flt64", "int16", "uint16", "int8", "uint8"};
    return std::string(c.pre ? "pre_" : "post_") + (c.pointer ? "p" : "") + types[int(c.type)] +
           (c.rise ? "_rise" : "_fall");
}

std::vector<typed_case> all_typed()
{
    // Eight types times pointer, pre and rise, two choices each, gives 8 * 2 * 2 * 2 = 64 cases.
    std::vector<typed_case> v;
    for (int t = 0; t < 8; t++)
        for (bool pointer : {false, true})
            for (bool pre : {false, true})
                for (bool rise : {false, true})
                    v.push_back({hsvc_type(t), pointer, pre, rise});
    return v;
}

class HsvcTypedTest : public HsvcTriggerTest, public ::testing::WithParamInterface<typed_case> {};

TEST_P(HsvcTypedTest, FiresOnItsEdgeOnly)
{
    const typed_case &c = GetParam();
    double before = c.rise ? 9 : 11;  // on the waiting side of level 10
    // The last two values are the post-trigger count, 1, and the pre-trigger count, 0. With no
    // pre-trigger runs to sit through, the edge test is active from the first run.
    hsvc_trigger t{c.type, c.pointer, c.rise, 10, before, A(c.pointer ? (void *)&g_var_ptr : g_var), 0, 0, 1, 0};
    hsvc_program_builder b(hsvc_buffer::ring);
    c.pre ? b.pre_trigger(t) : b.post_trigger(t);
    attach(b);
    // Four operation codes follow each base: +0 pre rising, +1 pre falling, +2 post rising, +3
    // post falling.
    EXPECT_EQ(uint32_t(op[0]), hostlink::hsvc_trigger_base(c.type, c.pointer) + (c.pre ? 0 : 2) + (c.rise ? 0 : 1));

    set_var(c.type, before);
    EXPECT_EQ(step(), c.pre);  // a pre-trigger captures while it waits
    EXPECT_NE(d->trigger_state, 0u);
    // Reaching the level exactly completes the crossing in both directions: 9 to 10 rises, 11 to
    // 10 falls.
    set_var(c.type, 10);
    EXPECT_TRUE(step());
    EXPECT_EQ(d->trigger_state, 0u);
    EXPECT_EQ(d->trigger_mat, 0xFFFFFFFFu);  // service 0 has no time
    if (c.pre) {
        // The waiting run filled offset 0, so the firing run's sample starts at offset 8.
        // trigger_write marks the start of that sample, not the position after it.
        EXPECT_EQ(d->trigger_write, A(buf) + 8);  // the firing run's sample
        EXPECT_FALSE(step());                     // post-trigger count 1 was used up by the event
        EXPECT_EQ(d->state, 1u);
    } else {
        EXPECT_TRUE(step());  // captures from now on
    }
}

INSTANTIATE_TEST_SUITE_P(All64, HsvcTypedTest, ::testing::ValuesIn(all_typed()),
                         [](const auto &i) { return case_name(i.param); });

// ---- edge rules ----

struct edge_case {
    const char *name;
    hsvc_type type;
    bool rise;
    // The previous value is preloaded into the program, so a single run with the new value decides
    // the case.
    double level, previous, value;
    bool fires;
};

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// All rows follow one rule. A rise fires when previous < level and not value < level; a fall fires
// when previous > level and not value > level. Comparisons with NaN are false, so a NaN level or
// previous value blocks the first half, while a NaN value satisfies the second. For uint16, 65535
// < 0 is false and nothing fires; the same bits as int16 are -1, which is below 0.
const edge_case edge_cases[] = {
    {"rise_from_below_to_level", hsvc_type::int32, true, 10, 9, 10, true},
    {"rise_from_level_upwards", hsvc_type::int32, true, 10, 10, 11, false},
    {"fall_from_above_to_level", hsvc_type::int32, false, 10, 11, 10, true},
    {"fall_from_level_downwards", hsvc_type::int32, false, 10, 10, 9, false},
    // The same three words: 2^31 is above 2^31-1 unsigned, the most negative int32 signed.
    {"uint32_rise_at_2p31", hsvc_type::uint32, true, 2147483648.0, 2147483647.0, 2147483648.0, true},
    {"int32_rise_at_2p31", hsvc_type::int32, true, -2147483648.0, 2147483647.0, -2147483648.0, false},
    {"int16_signed", hsvc_type::int16, true, 0, -1, 0, true},
    {"uint16_unsigned", hsvc_type::uint16, true, 0, 65535, 0, false},
    {"flt32_nan_level", hsvc_type::flt32, true, nan, 9, 10, false},
    {"flt64_nan_previous", hsvc_type::flt64, true, 10, nan, 10, false},
    {"flt64_nan_value_is_not_below", hsvc_type::flt64, true, 10, 9, nan, true},
    {"flt64_nan_value_is_not_above", hsvc_type::flt64, false, 10, 11, nan, true},
};

class HsvcEdgeTest : public HsvcTriggerTest, public ::testing::WithParamInterface<edge_case> {};

TEST_P(HsvcEdgeTest, PostTriggerWithDelayZero)
{
    const edge_case &c = GetParam();
    hsvc_program_builder b(hsvc_buffer::ring);
    b.post_trigger({c.type, false, c.rise, c.level, c.previous, A(g_var), 0, 0});
    attach(b);
    set_var(c.type, c.value);
    EXPECT_EQ(step(), c.fires);
    // The state is 1 while a post-trigger waits and 0 once it has fired.
    EXPECT_EQ(d->trigger_state, c.fires ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Rules, HsvcEdgeTest, ::testing::ValuesIn(edge_cases),
                         [](const auto &i) { return std::string(i.param.name); });

// ---- post-trigger delay ----

TEST_F(HsvcTriggerTest, PostTriggerDelayZeroCapturesTheFiringRun)
{
    hsvc_program_builder b(hsvc_buffer::ring);
    b.post_trigger({hsvc_type::int32, false, true, 10, 0, A(g_var), 0, 0});
    attach(b);
    // 5 is still below the level of 10, so this run only becomes the new previous value.
    set_var(hsvc_type::int32, 5);
    EXPECT_FALSE(step());
    set_var(hsvc_type::int32, 10);
    EXPECT_TRUE(step());
    set_var(hsvc_type::int32, 0);  // no longer read once fired
    EXPECT_TRUE(step());
}

TEST_F(HsvcTriggerTest, PostTriggerDelayTwoSkipsTheFiringRunAndTheNext)
{
    hsvc_program_builder b(hsvc_buffer::ring);
    b.post_trigger({hsvc_type::int32, true, true, 10, 0, A(&g_var_ptr), 0, 2});
    attach(b);
    set_var(hsvc_type::int32, 10);
    // A delay of 2 is paid by the firing run and the one after it, which makes run 2 the first to
    // capture.
    const bool captures[] = {false, false, true, true};  // firing run, next, then from the second on
    for (int r = 0; r < 4; r++)
        EXPECT_EQ(step(), captures[r]) << "run " << r;
    EXPECT_EQ(uint32_t(op[6]), 0u);  // delay count used up in the program copy
}

TEST_F(HsvcTriggerTest, PostTriggerStateNeitherArmedNorFiredCapturesNothing)
{
    hsvc_program_builder b(hsvc_buffer::ring);
    b.post_trigger({hsvc_type::int32, false, true, 10, 9, A(g_var), 0, 0});
    attach(b);
    // The values 9 and 10 would be a valid rising edge, so the odd state is the one thing that
    // holds the trigger back. A post-trigger leaves such a state as it found it.
    d->trigger_state = 7;
    set_var(hsvc_type::int32, 10);
    EXPECT_FALSE(step());
    EXPECT_EQ(d->trigger_state, 7u);
}

// ---- pre-trigger counts ----

TEST_F(HsvcTriggerTest, PreTriggerCountThreeCapturesThreeRunsBeforeTesting)
{
    // Two post-trigger runs and three pre-trigger runs.
    hsvc_trigger t{hsvc_type::int32, false, true, 10, 0, A(g_var), 0, 0, 2, 3};
    hsvc_program_builder b(hsvc_buffer::ring);
    b.pre_trigger(t);
    attach(b);
    set_var(hsvc_type::int32, 20);  // above the level all along: only the edge counts
    for (int r = 0; r < 3; r++) {
        EXPECT_TRUE(step());
        // Word 3 holds the pre-trigger runs still to go: 2, 1, 0 after the three passes.
        EXPECT_EQ(uint32_t(op[3]), uint32_t(2 - r));
        EXPECT_EQ(int32_t(uint32_t(op[5])), 20);  // previous value stored, no edge test
    }
    d->trigger_state = 9;  // still waiting: any value but 0
    // The stored previous value is 20, not below 10, so this run cannot fire. It captures, sets
    // the state to 1 and leaves 5 as the previous value, from which the next run's 10 is a rise.
    set_var(hsvc_type::int32, 5);
    EXPECT_TRUE(step());  // run 4 arms and tests
    EXPECT_EQ(d->trigger_state, 1u);
    set_var(hsvc_type::int32, 10);
    EXPECT_TRUE(step());
    EXPECT_EQ(d->trigger_state, 0u);
    // Four runs came before the firing one, so its sample starts at 4 * 8 = 32.
    EXPECT_EQ(d->trigger_write, A(buf) + 32);
}

struct post_count_case {
    const char *name;
    uint32_t flags;
    // The post-trigger count is 5 in every case. With flags 0 and 2 the firing run is one of the
    // five, leaving 4; with flags 3 it is not counted, leaving 5.
    int further_runs;  // captured after the firing run
};

class HsvcPostCountTest : public HsvcTriggerTest, public ::testing::WithParamInterface<post_count_case> {};

TEST_P(HsvcPostCountTest, CapturesTheFiringRunAndItsPostTriggerRuns)
{
    hsvc_program_builder b(hsvc_buffer::ring);
    // Falling with previous 20 and level 10, so the first run with value 10 fires.
    b.pre_trigger({hsvc_type::uint8, true, false, 10, 20, A(&g_var_ptr), 0, 0, 5, 0});
    attach(b, 0, GetParam().flags);
    set_var(hsvc_type::uint8, 10);
    EXPECT_TRUE(step());  // fires
    for (int r = 0; r < GetParam().further_runs; r++)
        EXPECT_TRUE(step()) << "further run " << r;
    EXPECT_FALSE(step());
    EXPECT_EQ(d->state, 1u);
    // Once stopped, the program stays stopped on later runs.
    EXPECT_FALSE(step());
}

INSTANTIATE_TEST_SUITE_P(Flags, HsvcPostCountTest,
                         ::testing::Values(post_count_case{"flags_0", 0, 4}, post_count_case{"flags_2", 2, 4},
                                           post_count_case{"flags_3", 3, 5}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(HsvcTriggerTest, SixteenBitPreviousValueLivesInItsHalfOfTheWord)
{
    hsvc_program_builder b(hsvc_buffer::ring);
    // Both trigger kinds sit in one program to compare their layouts: the pre-trigger keeps a
    // 16-bit previous value in the upper half of its word, the post-trigger in the lower half.
    b.pre_trigger({hsvc_type::int16, false, true, 10, 0x1234, A(g_var), 0, 0, 1, 1});
    b.post_trigger({hsvc_type::int16, false, true, 10, 0x1234, A(g_var), 0, 0});
    attach(b);
    be32 *post = copy_of(0, 0) + b.operation_starts()[2];
    EXPECT_EQ(uint32_t(op[5]), 0x12340000u);
    EXPECT_EQ(uint32_t(post[3]), 0x00001234u);
    set_var(hsvc_type::int16, -2);
    // State 1 makes the post-trigger do its work in this run, since it ignores states other than 0
    // and 1. Neither trigger fires: the pre-trigger is using up its count, and 0x1234 is not below
    // 10.
    d->trigger_state = 1;
    step();
    // -2 is 0xFFFE in 16 bits. The unused half stays zero, so the sign is not extended into it.
    EXPECT_EQ(uint32_t(op[5]), 0xFFFE0000u);
    EXPECT_EQ(uint32_t(post[3]), 0x0000FFFEu);
}

// ---- event time ----

TEST_F(HsvcTriggerTest, FiringInServiceOneRecordsTheServiceTime)
{
    hsvc_program_builder b(hsvc_buffer::ring);
    b.post_trigger({hsvc_type::flt32, false, false, 1.5, 2.0, A(g_var), 0, 0});
    attach(b, 1);
    set_var(hsvc_type::flt32, 1.5);
    // The two words of the service time must arrive unchanged in trigger_mat and trigger_mit.
    ts_timestamp t{3, 0xC0000000u};
    EXPECT_TRUE(step(1, &t));
    EXPECT_EQ(d->trigger_mat, 3u);
    EXPECT_EQ(d->trigger_mit, 0xC0000000u);
}

// ---- chain triggers ----

TEST_F(HsvcTriggerTest, ChainOfLengthZeroReadsTheBaseAddress)
{
    hsvc_program_builder b(hsvc_buffer::ring);
    // With no offsets nothing is dereferenced: the base address is itself the address of the
    // value.
    b.post_trigger_chain({hostlink::hsvc_chain_type_code(hsvc_type::int16), true, 10, 9, A(g_var), {}, 0});
    attach(b);
    set_var(hsvc_type::int16, 10);
    EXPECT_TRUE(step());
    EXPECT_EQ(d->trigger_state, 0u);
    EXPECT_EQ(uint32_t(op[10]), 10u);  // previous value widened to the whole first word
}

TEST_F(HsvcTriggerTest, ChainFollowsEveryOffset)
{
    // base -> g_var_ptr_ptr (+0) -> g_var_ptr (+0) -> g_var, then +4.
    hsvc_program_builder b(hsvc_buffer::ring);
    // Each offset costs one pointer read followed by an addition, so two offsets mean two reads.
    // The trigger falls through -5 from a previous value of 0.
    b.pre_trigger_chain({hostlink::hsvc_chain_type_code(hsvc_type::int8), false, -5, 0, A(&g_var_ptr_ptr),
                         {0, 4}, 0, 2, 0});
    attach(b);
    // Byte 0 is kept above the level, so the trigger would not fire if the final offset of 4 were
    // dropped.
    g_var[0] = 0;
    g_var[4] = uint8_t(int8_t(-6));
    EXPECT_TRUE(step());
    EXPECT_EQ(d->trigger_state, 0u);
    EXPECT_EQ(uint32_t(op[10]), 0xFFFFFFFAu);  // -6 sign-extended
    EXPECT_EQ(d->trigger_write, A(buf));
    EXPECT_TRUE(step());   // post-trigger count 2: one left after the event
    EXPECT_FALSE(step());
    EXPECT_EQ(d->state, 1u);
}

TEST_F(HsvcTriggerTest, ChainWithUnknownTypeNeverFires)
{
    hsvc_program_builder b(hsvc_buffer::ring);
    // Previous 9 and value 10 would fire for a known integer type, so the type code alone prevents
    // it.
    b.post_trigger_chain({12, true, 10, 9, A(g_var), {}, 0});
    attach(b);
    set_var(hsvc_type::int32, 10);
    for (int r = 0; r < 3; r++)
        EXPECT_FALSE(step());
    EXPECT_EQ(d->trigger_state, 1u);
    EXPECT_EQ(uint32_t(op[10]), 9u);  // previous value untouched
}

TEST_F(HsvcTriggerTest, ChainRecordsTheTimeOfTheLastRunThatDidNotFire)
{
    hsvc_program_builder b(hsvc_buffer::ring);
    b.post_trigger_chain({hostlink::hsvc_chain_type_code(hsvc_type::flt64), true, 1.0, 0.0, A(g_var), {}, 1});
    attach(b, 1);
    set_var(hsvc_type::flt64, 0.5);
    ts_timestamp t1{0, 100}, t2{0, 200}, t3{0, 300};
    EXPECT_FALSE(step(1, &t1));
    EXPECT_EQ(uint32_t(op[13]), 100u);
    set_var(hsvc_type::flt64, 1.0);
    EXPECT_FALSE(step(1, &t2));  // fires, delay 1
    // The firing run leaves the stored time at 100 and puts its own 200 in the descriptor, so the
    // two times bracket the crossing.
    EXPECT_EQ(uint32_t(op[13]), 100u);
    EXPECT_EQ(d->trigger_mit, 200u);
    EXPECT_TRUE(step(1, &t3));
    // Words 10 and 11 hold the double, high word first. Unlike the time, the previous value is
    // updated by the firing run, from 0.5 to 1.0.
    EXPECT_EQ(std::bit_cast<double>(uint64_t(uint32_t(op[10])) << 32 | uint32_t(op[11])), 1.0);
}

TEST_F(HsvcTriggerTest, ChainPreTriggerWithoutTimeStoresMinusOne)
{
    hsvc_program_builder b(hsvc_buffer::ring);
    b.pre_trigger_chain({hostlink::hsvc_chain_type_code(hsvc_type::uint32), true, 10, 0, A(g_var), {}, 0, 1, 1});
    attach(b);
    set_var(hsvc_type::uint32, 3);
    EXPECT_TRUE(step());  // pre-trigger run: stores the time words
    // Service 0 supplies no time, so both time words are filled with ones, as the event time is
    // below.
    EXPECT_EQ(uint32_t(op[12]), 0xFFFFFFFFu);
    EXPECT_EQ(uint32_t(op[13]), 0xFFFFFFFFu);
    set_var(hsvc_type::uint32, 12);
    EXPECT_TRUE(step());  // arms and fires
    EXPECT_EQ(d->trigger_mat, 0xFFFFFFFFu);
    EXPECT_EQ(d->trigger_mit, 0xFFFFFFFFu);
}

TEST_F(HsvcTriggerTest, UnreadablePointerNeverFires)
{
    hsvc_program_builder b(hsvc_buffer::ring);
    b.post_trigger({hsvc_type::int32, true, true, 10, 9, A(&g_var_ptr), 0, 0});
    attach(b);
    uint8_t *saved = g_var_ptr;
    // With a null pointer the run has no value to test, so it neither fires nor replaces the
    // previous value.
    g_var_ptr = nullptr;
    set_var(hsvc_type::int32, 10);
    EXPECT_FALSE(step());
    g_var_ptr = saved;
    EXPECT_EQ(int32_t(uint32_t(op[3])), 9);  // previous value kept
    // Because 9 was kept, the first readable value, 10, still counts as a rise. Had the failed run
    // stored anything at or above 10, this edge would be lost.
    EXPECT_TRUE(step());
}

}  // namespace
