// The evaluator frame (token loop, stack, pending errors, stages, end of an
// equation) and the operand tokens of the uint8, uint16 and uint32 members.
#include <cmath>
#include <limits>

#include "support/board_test.h"
#include "trig_eval_fixture.h"

namespace {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;

// Pushes 1 to n with no operator between them, so the stack grows to depth n and the last value,
// n, lies on top as the result. A constant takes two words, which makes the stream 8 * n bytes
// long.
rpn_stream counting_from_one(int n)
{
    rpn_stream s;
    for (int i = 0; i < n; i++)
        s.u32(uint32_t(i + 1));
    return s;
}

// Calls the member once without a stream and once without a context. Both calls must return before
// they write anything, so the marker values 99 and 7 have to survive.
TEST(TrigFrame, NullArgumentsChangeNothing)
{
    rpn_stream s = counting_from_one(1);
    ZkRpnEqn_context ctx{};
    ctx.resumePosition = 7;
    uint32_t r = 99;
    EXPECT_EQ(ZkRpnEqn_CalculateUInt32Value(nullptr, 8, &ctx, &r, 0, 0), ZKRPN_E_NULL);
    EXPECT_EQ(ZkRpnEqn_CalculateUInt32Value(s.board.data(), 8, nullptr, &r, 0, 0), ZKRPN_E_NULL);
    EXPECT_EQ(r, 99u);
    EXPECT_EQ(ctx.resumePosition, 7u);
}

// Fewer than four bytes hold no whole word, so the call ends with an empty stack. The result
// variable keeps its 42, yet both history indexes have already been set back to 0.
TEST(TrigFrame, AStreamShorterThanAWordRunsNoToken)
{
    for (uint32_t len = 0; len < 4; len++) {
        rpn_trigger<u32> t{counting_from_one(1)};
        t.result = 42;
        t.ctx.historyIndex = t.ctx.historyStartIndex = 9;
        EXPECT_EQ(rpn_member<u32>::run(t.s.board.data(), len, &t.ctx, &t.result), ZKRPN_E_UNDERFLOW);
        EXPECT_EQ(t.ctx.historyIndex, 0u);
        EXPECT_EQ(t.ctx.historyStartIndex, 0u);
        EXPECT_EQ(t.result, 42u);
    }
    // Eleven bytes are two whole words and three spare bytes. The two words are the constant 1, so
    // the length is in effect rounded down to 8.
    rpn_trigger<u32> t{counting_from_one(1)};
    EXPECT_EQ(rpn_member<u32>::run(t.s.board.data(), 11, &t.ctx, &t.result), 0) << "trailing bytes ignored";
    EXPECT_EQ(t.result, 1u);
}

TEST(TrigFrame, ASingleConstantIsTheResult)
{
    rpn_trigger<u32> t;
    t.s.u32(5);
    EXPECT_EQ(t.eval(), 0);
    EXPECT_EQ(t.result, 5u);
    EXPECT_EQ(t.ctx.resumePosition, 0u);
    rpn_stream zero;
    zero.u32(0);
    EXPECT_EQ(rpn_value<u32>(zero), 0u);
}

// c1, separator, c2: five words, the separator at word 2.
rpn_trigger<u32> two_stages(uint32_t c1, uint32_t c2)
{
    rpn_trigger<u32> t;
    t.s.u32(c1).op(ZKRPN_STAGE).u32(c2);
    return t;
}

// A separator takes the stage value: zero ends the call there, non-zero lets the call go on and
// moves the resume position behind the separator.
TEST(TrigFrame, WorkedExampleOfTwoStages)
{
    auto t = two_stages(0, 9);
    EXPECT_EQ(t.eval(), 0);
    EXPECT_EQ(t.result, 0u);
    EXPECT_EQ(t.ctx.resumePosition, 0u) << "a false first stage stays";

    // The 7 passes the separator at word 2, so the resume position becomes 3. The second stage
    // then gives 0 in the same call and remains the current one.
    t = two_stages(7, 0);
    t.ctx.historyIndex = 3;
    EXPECT_EQ(t.eval(), 0);
    EXPECT_EQ(t.result, 0u);
    EXPECT_EQ(t.ctx.resumePosition, 3u) << "the next call begins behind the separator";

    // Only the stream is exchanged; the context still resumes at word 3. Both streams have the
    // same layout, so the call starts at the 9 and does not look at the 7.
    t.s = two_stages(7, 9).s;
    EXPECT_EQ(t.eval(), 0);
    EXPECT_EQ(t.result, 9u);
    EXPECT_EQ(t.ctx.resumePosition, 0u) << "the last stage came true: back to the first";

    // With a fresh context both stages come true within a single call, and the position ends at 0
    // again.
    t = two_stages(7, 9);
    EXPECT_EQ(t.eval(), 0);
    EXPECT_EQ(t.result, 9u);
    EXPECT_EQ(t.ctx.resumePosition, 0u);
}

TEST(TrigFrame, StackLimitAndImmediateErrors)
{
    // Fifty operands fill the stack exactly; a fifty-first finds no place and the call reports
    // overflow.
    rpn_trigger<u32> fifty{counting_from_one(50)};
    EXPECT_EQ(fifty.eval(), 0);
    EXPECT_EQ(fifty.result, 50u);
    rpn_trigger<u32> more{counting_from_one(51)};
    EXPECT_EQ(more.eval(), ZKRPN_E_OVERFLOW);

    // The stream is the opcode alone. A permitted operator would underflow on the empty stack, so
    // this error shows that the refusal is decided before operands are taken.
    for (uint32_t op : {ZKRPN_NEG, ZKRPN_SIN, ZKRPN_COS}) {
        rpn_trigger<u32> t;
        t.s.op(op);
        EXPECT_EQ(t.eval(), ZKRPN_E_NOT_ALLOWED) << std::hex << op << " is refused, not an underflow";
    }
    // These codes give a different error from the refused operators above, also in place of an
    // underflow.
    for (uint32_t op : {0x409u, 0x41Eu, 0x423u, 0x433u, 0x509u, 0x607u, 0x701u, 0x802u, 0x200u, 0x30Bu}) {
        rpn_trigger<u32> t;
        t.s.op(op);
        EXPECT_EQ(t.eval(), ZKRPN_E_UNKNOWN) << std::hex << op;
    }
    rpn_trigger<u32> hidden;
    hidden.s.u32(0).op(ZKRPN_STAGE).op(0x409);
    EXPECT_EQ(hidden.eval(), 0) << "an opcode behind a false stage is never reached";
    EXPECT_EQ(hidden.result, 0u);
}

TEST(TrigFrame, PendingErrorsComeInTheOrderUnderflowHistoryOverflow)
{
    // Begins at the history operator with every slot taken, on an empty stack.
    rpn_trigger<u32> t;
    // The constant is words 0 and 1 and the separator word 2, so position 3 is the history
    // operator itself. A start index equal to the slot count leaves it no slot: the missing
    // operand and the missing slot coincide, and underflow is returned.
    t.s.u32(1).op(ZKRPN_STAGE).op(ZKRPN_CHANGED);
    t.ctx.resumePosition = 3;
    t.ctx.historyStartIndex = ZKRPN_HISTORY_SLOTS;
    EXPECT_EQ(t.eval(), ZKRPN_E_UNDERFLOW);

    rpn_trigger<u32> h;
    // Here position 3 is the constant 5. The operator has its operand, so the missing slot is the
    // error that remains.
    h.s.u32(1).op(ZKRPN_STAGE).u32(5).op(ZKRPN_CHANGED);
    h.ctx.resumePosition = 3;
    h.ctx.historyStartIndex = ZKRPN_HISTORY_SLOTS;
    EXPECT_EQ(h.eval(), ZKRPN_E_HISTORY);
}

// Passing a separator takes effect at once: the result variable goes from 77 to 0 and the resume
// position to 3, and the later error does not undo either. The next call therefore starts at the 2
// and meets the refused opcode again.
TEST(TrigFrame, ATrueStageThenARefusedOpcode)
{
    rpn_trigger<u32> t;
    t.s.u32(1).op(ZKRPN_STAGE).u32(2).op(ZKRPN_NEG);
    t.result = 77;
    EXPECT_EQ(t.eval(), ZKRPN_E_NOT_ALLOWED);
    EXPECT_EQ(t.result, 0u);
    EXPECT_EQ(t.ctx.resumePosition, 3u);
    EXPECT_EQ(t.eval(), ZKRPN_E_NOT_ALLOWED) << "every later call begins there";
    EXPECT_EQ(t.ctx.resumePosition, 3u);
}

// After a passed separator the stack holds a 0, so 50 more constants need 51 places. A call that
// resumes at word 3 starts with an empty stack, and the same 50 constants just fit.
TEST(TrigFrame, AStageNeedingTheWholeStackFailsOnlyBehindAPassedSeparator)
{
    rpn_trigger<u32> t;
    t.s.u32(1).op(ZKRPN_STAGE);
    for (int i = 0; i < 50; i++)
        t.s.u32(1);
    EXPECT_EQ(t.eval(), ZKRPN_E_OVERFLOW) << "the separator's 0 takes a place";
    EXPECT_EQ(t.ctx.resumePosition, 3u);
    EXPECT_EQ(t.eval(), 0) << "a call that begins at the stage has all 50";
}

// Resume position 3 is one past the last word of this three-word stream. The first call still
// succeeds because the separator's 0 is on the stack; the second has nothing to run and nothing on
// the stack.
TEST(TrigFrame, ASeparatorAsTheLastWord)
{
    rpn_trigger<u32> t;
    t.s.u32(1).op(ZKRPN_STAGE);
    EXPECT_EQ(t.eval(), 0);
    EXPECT_EQ(t.ctx.resumePosition, 3u);
    EXPECT_EQ(t.eval(), ZKRPN_E_UNDERFLOW) << "no token left to run";
    EXPECT_EQ(t.ctx.resumePosition, 3u);
    // An empty stack writes no result, so the caller's 4 is still there when the end of the
    // equation tests the result variable. That non-zero value counts as a true last stage and
    // resets the position.
    t.result = 4;
    EXPECT_EQ(t.eval(), ZKRPN_E_UNDERFLOW);
    EXPECT_EQ(t.ctx.resumePosition, 0u) << "a non-zero result variable ends the sequence";
}

// A separator without a value reports underflow and does not count as passed: neither the resume
// position nor the history start index moves.
TEST(TrigFrame, ASeparatorOnAnEmptyStack)
{
    rpn_trigger<u32> t;
    t.s.op(ZKRPN_STAGE).u32(1);
    EXPECT_EQ(t.eval(), ZKRPN_E_UNDERFLOW);
    EXPECT_EQ(t.ctx.resumePosition, 0u);
    EXPECT_EQ(t.ctx.historyStartIndex, 0u);
}

// The same stream takes different paths by width. The sum is reduced to the member's type before
// the separator tests it, so 256 is false for uint8 and true for uint16.
TEST(TrigFrame, NarrowMembersKeepTheirWidth)
{
    rpn_stream s;
    s.c(ZKRPN_UINT8, 200).c(ZKRPN_UINT8, 56).op(ZKRPN_ADD).op(ZKRPN_STAGE).u32(3);
    rpn_trigger<u8> t8{s};
    EXPECT_EQ(t8.eval(), 0);
    EXPECT_EQ(t8.ctx.resumePosition, 0u) << "200 + 56 is 0 in eight bits: a false stage";
    rpn_trigger<u16> t16{s};
    EXPECT_EQ(t16.eval(), 0);
    EXPECT_EQ(t16.result, 3u) << "256 is a true stage in sixteen bits";
}

// One operand alone, converted by each narrow member.
struct operand_case {
    const char *what;
    rpn_stream s;
    uint32_t as_u32;
    uint16_t as_u16;
    uint8_t as_u8;
};

void expect_members(const operand_case &c)
{
    EXPECT_EQ(rpn_value<u32>(c.s), c.as_u32) << c.what;
    EXPECT_EQ(rpn_value<u16>(c.s), c.as_u16) << c.what;
    EXPECT_EQ(rpn_value<u8>(c.s), c.as_u8) << c.what;
}


TEST(TrigOperands, IntegerConstants)
{
    // A constant is first read in its own type and then cut to the member's width. The int16
    // 0x8000 is -32768, which is 0xFFFF8000 in 32 bits, 0x8000 in 16 and 0 in 8.
    const operand_case cases[] = {
        {"uint8 ignores the upper bits", k(ZKRPN_UINT8, 0x123456FF), 0xFF, 0xFF, 0xFF},
        {"int8 -1 sign-extends", k(ZKRPN_INT8, 0x123456FF), 0xFFFFFFFF, 0xFFFF, 0xFF},
        {"int16", k(ZKRPN_INT16, 0x00008000), 0xFFFF8000, 0x8000, 0x00},
        {"uint32", k(ZKRPN_UINT32, 0x00012345), 0x00012345, 0x2345, 0x45},
        {"uint64 keeps its lower half", k64(ZKRPN_UINT64, 0x0000000100000002ull), 2, 2, 2},
        {"uint64 upper half only", k64(ZKRPN_UINT64, 0xFFFFFFFF00000000ull), 0, 0, 0},
        {"int64 -2", k64(ZKRPN_INT64, uint64_t(-2)), 0xFFFFFFFE, 0xFFFE, 0xFE},
    };
    for (auto &c : cases)
        expect_members(c);

    // A 64-bit constant takes three words. If the loop stepped over two, a part of the constant
    // would be run as an opcode instead of the 7.
    rpn_stream next;
    next.u64(0xFFFFFFFF00000000ull).u32(7).op(ZKRPN_ADD);
    EXPECT_EQ(rpn_value<u32>(next), 7u) << "the token after a 64-bit constant starts behind its third word";
}

TEST(TrigOperands, FloatingPointConstants)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan_pos = std::bit_cast<double>(0x7FF8000000000000ull);
    const double nan_neg = std::bit_cast<double>(0xFFF8000000000000ull);
    // The value is cut toward zero to 32 bits, and the narrow members keep the low bits of that.
    // Thus 70000.7 becomes 70000 = 0x11170, then 0x1170 and 0x70. Values beyond the range saturate
    // at 0xFFFFFFFF or, when negative, at 0x80000000, whose low bits are 0; a NaN follows its
    // sign.
    const struct {
        double x;
        uint32_t u32;
        uint16_t u16;
        uint8_t u8;
    } cases[] = {
        {2.9, 2, 2, 2},
        {-0.5, 0, 0, 0},
        {-0.0, 0, 0, 0},
        {0.99, 0, 0, 0},
        {-2.9, 0xFFFFFFFE, 0xFFFE, 0xFE},
        {-1.5, 0xFFFFFFFF, 0xFFFF, 0xFF},
        {2147483648.0, 0x80000000, 0, 0},
        {-2147483648.0, 0x80000000, 0, 0},
        {4294967295.9, 0xFFFFFFFF, 0xFFFF, 0xFF},
        {70000.7, 0x00011170, 0x1170, 0x70},
        {300.7, 300, 300, 0x2C},
        {1e20, 0xFFFFFFFF, 0xFFFF, 0xFF},
        {inf, 0xFFFFFFFF, 0xFFFF, 0xFF},
        {-1e20, 0x80000000, 0, 0},
        {-inf, 0x80000000, 0, 0},
        {nan_pos, 0xFFFFFFFF, 0xFFFF, 0xFF},
        {nan_neg, 0x80000000, 0, 0},
    };
    for (auto &c : cases) {
        expect_members({"float64", kf(c.x), c.u32, c.u16, c.u8});
        const float f = float(c.x);
        // The float32 run is made where the cast keeps the value, as for -1.5. NaN needs its own
        // test because it does not equal itself, and 1e20 may round because it saturates anyway.
        if (double(f) == c.x || std::isnan(c.x) || std::isinf(c.x) || std::fabs(c.x) > 1e19)
            expect_members({"float32", kf32(f), c.u32, c.u16, c.u8});
    }
    // This is the largest float32 below 2^32, so it must convert exactly and not saturate.
    expect_members({"float32 2^32 - 256", kf32(4294967040.0f), 0xFFFFFF00, 0xFF00, 0x00});
    EXPECT_EQ(rpn_value<u32>(rpn_stream{}.c(ZKRPN_FLOAT32, 0x7FC00000)), 0xFFFFFFFFu) << "positive float32 NaN";
    EXPECT_EQ(rpn_value<u32>(rpn_stream{}.c(ZKRPN_FLOAT32, 0xFFC00000)), 0x80000000u) << "negative float32 NaN";
}

// Variables of every type, in the image's static data (board addresses).
alignas(8) double g_f64 = 70000.7;
alignas(8) float g_f32 = 300.7f;
alignas(8) int8_t g_i8 = -1;
// 256 is non-zero in sixteen bits but has a zero low byte, which makes the moment of conversion
// visible in the uint8 member.
alignas(8) uint16_t g_u16 = 256;
alignas(8) int64_t g_i64 = -5;
uint32_t g_ptr;  // board address of g_u16

using TrigVariables = BoardTest;

TEST_F(TrigVariables, AreReadInTheirTypeAndConverted)
{
    // The pointer variable must be filled before the indirect read below, which goes from the
    // token to g_ptr and from there to g_u16.
    g_ptr = board::addr(&g_u16);
    EXPECT_EQ(rpn_value<u32>(rpn_stream{}.var(ZKRPN_FLOAT64, &g_f64)), 0x00011170u);
    EXPECT_EQ(rpn_value<u16>(rpn_stream{}.var(ZKRPN_FLOAT64, &g_f64)), 0x1170u);
    EXPECT_EQ(rpn_value<u8>(rpn_stream{}.var(ZKRPN_FLOAT32, &g_f32)), 0x2Cu);
    EXPECT_EQ(rpn_value<u32>(rpn_stream{}.var(ZKRPN_INT8, &g_i8)), 0xFFFFFFFFu);
    EXPECT_EQ(rpn_value<u32>(rpn_stream{}.var(ZKRPN_INT64, &g_i64)), 0xFFFFFFFBu);
    EXPECT_EQ(rpn_value<u16>(rpn_stream{}.var(ZKRPN_UINT16, board::addr(&g_ptr), 1)), 256u) << "through a pointer";
    rpn_stream not_u16 = rpn_stream{}.var(ZKRPN_UINT16, &g_u16).op(ZKRPN_NOT);
    EXPECT_EQ(rpn_value<u8>(not_u16), 1u) << "256 enters the uint8 member as 0";
}

// The separator's 0 and 49 constants fill all 50 places before the variable token comes. A pending
// overflow would be possible here too, so the result shows that a zero address ends the call
// first.
TEST_F(TrigVariables, NoAddressEndsTheCallAtOnce)
{
    rpn_trigger<u32> t;
    t.s.u32(1).op(ZKRPN_STAGE);
    for (int i = 0; i < 49; i++)
        t.s.u32(1);
    t.s.var(ZKRPN_UINT32, 0u);
    t.result = 5;
    EXPECT_EQ(t.eval(), ZKRPN_E_NO_ADDRESS) << "before the full-stack test";
    EXPECT_EQ(t.result, 0u) << "the passed separator's write stays";
    EXPECT_EQ(t.ctx.resumePosition, 3u);

    rpn_trigger<u32> wild;
    wild.s.var(ZKRPN_UINT32, 0x7FFFFFF0u);
    EXPECT_EQ(wild.eval(), ZKRPN_E_NO_ADDRESS) << "an address outside the board memory map is not read";
}

TEST(TrigFrame, ACheckedHostStreamEvaluates)
{
    rpn_stream s;
    s.u32(5).u32(3).op(ZKRPN_SUB);
    // The assertion stops the test if the configuration check rejects the stream, so the
    // evaluation below runs on a stream that was accepted.
    ASSERT_EQ(ZkRpnEqnCfg_Check(nullptr, 0x105, s.host.data(), s.bytes(), 1), 0);
    ZkRpnEqn_context ctx{};
    uint32_t r = 0;
    EXPECT_EQ(ZkRpnEqn_CalculateUInt32Value(s.host.data(), s.bytes(), &ctx, &r, 0, 0), 0);
    EXPECT_EQ(r, 2u) << "a is the deeper operand";
}

}  // namespace
