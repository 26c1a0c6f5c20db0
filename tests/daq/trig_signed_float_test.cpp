// The signed and floating-point members: conversions into each type at the
// extremes, wrap-around arithmetic without traps, IEEE rules with NaN and
// infinity, signed history tests, and the opcodes each member refuses.
#include <cmath>
#include <limits>
#include <vector>

#include "trig_eval_fixture.h"

namespace {

using i8 = int8_t;
using i16 = int16_t;
using i32 = int32_t;
using i64 = int64_t;
using f32 = float;
using f64 = double;
constexpr double inf = std::numeric_limits<double>::infinity();
// The two NaNs differ in the sign bit alone. They are built from bits because several conversions
// choose their saturation side by that sign.
const double nan_pos = std::bit_cast<double>(0x7FF8000000000000ull);
const double nan_neg = std::bit_cast<double>(0xFFF8000000000000ull);


// The expected value has the member's own type, so the comparison is made without a further
// conversion.
template <typename T>
struct conv_case {
    const char *what;
    rpn_stream s;
    T expected;
};

template <typename T>
void expect_conversions(std::initializer_list<conv_case<T>> cases, const char *member)
{
    // A NaN compares unequal to itself, so an expected NaN is tested with isnan and skips the
    // equality check. The constexpr condition leaves this branch out for integer members.
    for (const auto &c : cases) {
        const T got = rpn_value<T>(c.s);
        if constexpr (std::is_floating_point_v<T>)
            if (std::isnan(c.expected)) {
                EXPECT_TRUE(std::isnan(got)) << member << ": " << c.what;
                continue;
            }
        EXPECT_EQ(got, c.expected) << member << ": " << c.what;
    }
}

TEST(TrigSigned, ConversionsAtTheExtremes)
{
    // Floating-point values go to int32 first and then lose their upper bits: 300 - 256 = 44, and
    // -129 + 256 = 127. Saturation also happens at 32 bits, so 1e20 becomes 0x7FFFFFFF, whose low
    // byte is -1, and -1e20 becomes 0x80000000, whose low byte is 0.
    expect_conversions<i8>({{"uint8 200", k(ZKRPN_UINT8, 200), -56},
                            {"uint32 max", k(ZKRPN_UINT32, 0xFFFFFFFF), -1},
                            {"2.9", kf(2.9), 2},
                            {"-2.9", kf(-2.9), -2},
                            {"300.7 keeps its low 8 bits", kf(300.7), 44},
                            {"-129.5", kf(-129.5), 127},
                            {"1e20 saturates at int32 max", kf(1e20), -1},
                            {"-1e20 saturates at int32 min", kf(-1e20), 0},
                            {"NaN", kf(nan_pos), 0}},
                           "int8");
    // The same two steps with sixteen bits kept: 70000 - 65536 = 4464. The fraction is cut before
    // the width is reduced, so -32768.5 still fits.
    expect_conversions<i16>({{"70000.7", kf(70000.7), 4464},
                             {"-32768.5", kf(-32768.5), -32768},
                             {"int16 constant", k(ZKRPN_INT16, 0x8000), -32768},
                             {"1e20", kf(1e20), -1},
                             {"NaN", kf(nan_neg), 0}},
                            "int16");
    // In this member a NaN of either sign gives INT32_MIN, unlike in int64, where the sign
    // decides. 2147483647.9 reaches INT32_MAX by losing its fraction, not by saturating.
    expect_conversions<i32>({{"uint32 max", k(ZKRPN_UINT32, 0xFFFFFFFF), -1},
                             {"int64 keeps its low word", k64(ZKRPN_INT64, 0x100000005ull), 5},
                             {"1e20", kf(1e20), INT32_MAX},
                             {"-1e20", kf(-1e20), INT32_MIN},
                             {"+inf", kf(inf), INT32_MAX},
                             {"positive NaN", kf(nan_pos), INT32_MIN},
                             {"negative NaN", kf(nan_neg), INT32_MIN},
                             {"2147483647.9", kf(2147483647.9), INT32_MAX},
                             {"-2.9", kf(-2.9), -2}},
                            "int32");
    // The source type decides how the upper word is filled: the bits 0xFFFFFFFF give 4294967295 as
    // uint32 and -1 as int32.
    expect_conversions<i64>({{"uint64 max", k64(ZKRPN_UINT64, ~0ull), -1},
                             {"uint32 max zero-extends", k(ZKRPN_UINT32, 0xFFFFFFFF), 4294967295ll},
                             {"int32 -1 sign-extends", k(ZKRPN_INT32, 0xFFFFFFFF), -1},
                             {"1e20", kf(1e20), INT64_MAX},
                             {"-1e20", kf(-1e20), INT64_MIN},
                             {"+inf", kf(inf), INT64_MAX},
                             {"-inf", kf(-inf), INT64_MIN},
                             {"positive NaN", kf(nan_pos), INT64_MAX},
                             {"negative NaN", kf(nan_neg), INT64_MIN},
                             {"9.2e18", kf(9.2e18), 9200000000000000000ll}},
                            "int64");
    // Integers round to the nearest float32. 2^24 + 1 lies halfway between two floats and goes to
    // the even one, 2^24; the uint64 maximum rounds up to 2^64.
    expect_conversions<f32>({{"uint64 max", k64(ZKRPN_UINT64, ~0ull), 18446744073709551616.0f},
                             {"int64 -1", k64(ZKRPN_INT64, ~0ull), -1.0f},
                             {"uint32 2^24 + 1 to the nearest", k(ZKRPN_UINT32, 16777217), 16777216.0f},
                             {"float64 0.1", kf(0.1), 0.1f},
                             {"float64 1e300", kf(1e300), std::numeric_limits<float>::infinity()},
                             {"int8", k(ZKRPN_INT8, 0x80), -128.0f}},
                            "float32");
    // 2^53 + 1 is likewise a tie and goes down to 2^53. Widening a float32 is exact, so the
    // expected value is double(0.1f) and not 0.1.
    expect_conversions<f64>({{"uint64 2^53 + 1 to the nearest", k64(ZKRPN_UINT64, (1ull << 53) + 1), 9007199254740992.0},
                             {"int32 -1", k(ZKRPN_INT32, 0xFFFFFFFF), -1.0},
                             {"float32 0.1", rpn_stream{}.f32(0.1f), double(0.1f)},
                             {"NaN", kf(nan_neg), nan_neg}},
                            "float64");
}

TEST(TrigSigned, IntegerArithmeticWrapsAndNeverTraps)
{
    // A row holds the operator, a, b and the result; with the last flag set the operator is unary
    // and b is its operand. 100 + 100 = 200 wraps to -56, 2^7 = 128 wraps to -128, and -7 / 2 is
    // cut toward zero to -3.
    rpn_expect<i8>({{ZKRPN_ADD, 100, 100, -56}, {ZKRPN_MUL, 16, 16, 0}, {ZKRPN_DIV, -128, -1, -128},
                    {ZKRPN_DIV, 7, 0, 0}, {ZKRPN_DIV, -7, 2, -3}, {ZKRPN_ABS, 0, -128, -128, true},
                    {ZKRPN_NEG, 0, -128, -128, true}, {ZKRPN_POW, 2, 7, -128}, {ZKRPN_POW, -2, 3, -8}},
                   "int8");
    rpn_expect<i16>({{ZKRPN_ADD, 32767, 1, -32768}, {ZKRPN_DIV, -32768, -1, -32768}, {ZKRPN_DIV, 1, 0, 0}},
                    "int16");
    // POW saturates here where int8 wraps: 2^31 gives INT32_MAX. 2^-1 is 0.5 and is cut to 0.
    rpn_expect<i32>({{ZKRPN_ADD, INT32_MAX, 1, INT32_MIN}, {ZKRPN_MUL, 65536, 65536, 0},
                     {ZKRPN_DIV, INT32_MIN, -1, INT32_MIN}, {ZKRPN_DIV, 5, 0, 0}, {ZKRPN_SUB, 3, 5, -2},
                     {ZKRPN_ABS, 0, -5, 5, true}, {ZKRPN_NEG, 0, INT32_MIN, INT32_MIN, true},
                     {ZKRPN_POW, 2, 31, INT32_MAX}, {ZKRPN_POW, 2, -1, 0}},
                    "int32");
    // -2^63 is representable and therefore exact, while 2^63 is one too large and saturates.
    // Dividing or multiplying INT64_MIN by -1 wraps back to INT64_MIN.
    rpn_expect<i64>({{ZKRPN_ADD, INT64_MAX, 1, INT64_MIN}, {ZKRPN_DIV, INT64_MIN, -1, INT64_MIN},
                     {ZKRPN_DIV, 5, 0, 0}, {ZKRPN_MUL, INT64_MIN, -1, INT64_MIN}, {ZKRPN_POW, 2, 63, INT64_MAX},
                     {ZKRPN_POW, -2, 63, INT64_MIN}},
                    "int64");
    // One operand is given to operators that take two. The division must survive a zero divisor,
    // since the underflow is reported only afterwards.
    for (uint32_t op : {ZKRPN_DIV, ZKRPN_SUB}) {
        rpn_trigger<i32> t;
        t.s.c(ZKRPN_INT32, 0x80000000).op(op);
        EXPECT_EQ(t.eval(), ZKRPN_E_UNDERFLOW) << "a missing divisor is the operand place's 0";
    }
}

TEST(TrigSigned, FloatingPointFollowsIeee)
{
    const f64 n = nan_pos;
    // GE and LE give 1 with a NaN because they act as the negations of LT and GT, which give 0. In
    // the two NaN rows MIN and MAX return their first operand. NOT treats a NaN as true and -0.0
    // as false.
    rpn_expect<f64>({{ZKRPN_DIV, 1, 0, inf}, {ZKRPN_DIV, 0, 0, n}, {ZKRPN_GE, n, 1, 1}, {ZKRPN_LE, 1, n, 1},
                     {ZKRPN_NE, n, n, 1}, {ZKRPN_EQ, n, n, 0}, {ZKRPN_GT, n, 1, 0}, {ZKRPN_LT, 1, n, 0},
                     {ZKRPN_MIN, n, 1, n}, {ZKRPN_MAX, 1, n, 1}, {ZKRPN_NOT, 0, n, 0, true},
                     {ZKRPN_NOT, 0, -0.0, 1, true}, {ZKRPN_ABS, 0, -2.5, 2.5, true}, {ZKRPN_NEG, 0, 2.5, -2.5, true},
                     {ZKRPN_SIN, 0, 0, 0, true}, {ZKRPN_COS, 0, 0, 1, true}, {ZKRPN_POW, 2, 0.5, std::sqrt(2.0)}},
                    "float64");
    // 2^24 + 1 has no float32 and rounds back to 2^24. SIN and the square root are expected as the
    // double result rounded to float32.
    rpn_expect<f32>({{ZKRPN_DIV, 1, 3, 1.0f / 3.0f}, {ZKRPN_ADD, 16777216.0f, 1.0f, 16777216.0f},
                     {ZKRPN_GE, float(n), 1, 1}, {ZKRPN_LE, float(n), 1, 1}, {ZKRPN_NE, float(n), 1, 1},
                     {ZKRPN_POW, 2, 0.5f, float(std::sqrt(2.0))}, {ZKRPN_SIN, 0, 1, float(std::sin(1.0)), true}},
                    "float32");
    rpn_trigger<f64> stage;
    // The sign bit of -0.0 is set, so a test on raw bits would call it true; the comparison with
    // zero does not.
    stage.s.f64(-0.0).op(ZKRPN_STAGE).f64(1);
    EXPECT_EQ(stage.eval(), 0);
    EXPECT_EQ(stage.ctx.resumePosition, 0u) << "-0.0 is a false stage";
    rpn_trigger<f64> nan_stage{rpn_stream{}.f64(n).op(ZKRPN_STAGE).f64(2)};
    EXPECT_EQ(nan_stage.eval(), 0);
    EXPECT_EQ(nan_stage.result, 2.0) << "a NaN is a true stage";
}

// A history operator in member T whose slot 0 holds p.
template <typename T>
T signed_history(uint32_t op, T p, T a, T b)
{
    rpn_trigger<T> t;
    // The inner call appends a and hands back the stream, so a becomes the deeper operand and b,
    // the bound or step, the top one.
    rpn_lit(rpn_lit(t.s, a), b).op(op);
    std::memcpy(t.ctx.historyValue, &p, sizeof p);
    // Without this flag the operator would find no previous value and give 0 whatever p is.
    t.ctx.historyValid[0] = 1;
    EXPECT_EQ(t.eval(), 0);
    return t.result;
}

// The previous value, the watched value and the bound are compared with their signs. Read as
// unsigned, -1 would lie above the bound 0 and the first row would show no crossing.
TEST(TrigSigned, HistoryComparesSigned)
{
    EXPECT_EQ(signed_history<i64>(ZKRPN_RISES, -1, 1, 0), 1);
    EXPECT_EQ(signed_history<i64>(ZKRPN_INCREASED_BY, 3, 3, -5), 0) << "a negative step acts as 0";
    EXPECT_EQ(signed_history<i64>(ZKRPN_INCREASED_BY, 3, 4, -5), 1);
    EXPECT_EQ(signed_history<i8>(ZKRPN_CHANGED_BY, -128, 127, 100), 1) << "the distance 255 is exact in int8";
    // The distance 3221225472 becomes -1073741824 in 32 bits, which is below the step 1, so even
    // this large change is not reported.
    EXPECT_EQ(signed_history<i32>(ZKRPN_CHANGED_BY, 3 << 29, -(3 << 29), 1), 0) << "3 * 2^30 wraps in int32";
    EXPECT_EQ(signed_history<f32>(ZKRPN_CHANGED_BY, 5, 3, 2), 1);
    EXPECT_EQ(signed_history<f32>(ZKRPN_CHANGED_BY, 5, 4, 2), 0);
    EXPECT_EQ(signed_history<f64>(ZKRPN_FALLS, 11, 10, 10), 1);
}

template <typename T>
void expect_refusals(bool is_float, const char *member)
{
    // The opcodes run on an empty stack, so a refusal can be told from an underflow. Only the
    // integer members add SIN and COS to the list.
    std::vector<uint32_t> refused = {ZKRPN_MOD, ZKRPN_BAND, ZKRPN_BOR, ZKRPN_BXOR, ZKRPN_BNOT, ZKRPN_SHL, ZKRPN_SHR};
    if (!is_float)
        refused.insert(refused.end(), {ZKRPN_SIN, ZKRPN_COS});
    for (uint32_t op : refused)
        EXPECT_EQ(rpn_trigger<T>{rpn_stream{}.op(op)}.eval(), ZKRPN_E_NOT_ALLOWED) << member << std::hex << op;
    for (uint32_t op : {0x409u, 0x41Eu, 0x423u, 0x509u, 0x701u, 0x802u})
        EXPECT_EQ(rpn_trigger<T>{rpn_stream{}.op(op)}.eval(), ZKRPN_E_UNKNOWN) << member << std::hex << op;
    // NEG ends in underflow, not in a refusal, which shows that these members accept it.
    EXPECT_EQ(rpn_trigger<T>{rpn_stream{}.op(ZKRPN_NEG)}.eval(), ZKRPN_E_UNDERFLOW) << member;
}

TEST(TrigSigned, RefusedOpcodes)
{
    expect_refusals<i8>(false, "int8 ");
    expect_refusals<i16>(false, "int16 ");
    expect_refusals<i32>(false, "int32 ");
    expect_refusals<i64>(false, "int64 ");
    expect_refusals<f32>(true, "float32 ");
    expect_refusals<f64>(true, "float64 ");
}

// The first call passes the separator and leaves position 3, behind the last word. The second has
// no token and no value, so the caller's 4 stays in the result. Only int64 then tests that
// variable and resets the position; an int32 equation keeps returning underflow from position 3.
TEST(TrigSigned, AnEmptyEndWritesNothingExceptInInt64)
{
    rpn_trigger<i32> t;
    t.s.u32(1).op(ZKRPN_STAGE);
    EXPECT_EQ(t.eval(), 0);
    t.result = 4;
    EXPECT_EQ(t.eval(), ZKRPN_E_UNDERFLOW);
    EXPECT_EQ(t.ctx.resumePosition, 3u) << "int32: the resume position is not written";
    rpn_trigger<i64> w;
    w.s.u32(1).op(ZKRPN_STAGE);
    EXPECT_EQ(w.eval(), 0);
    w.result = 4;
    EXPECT_EQ(w.eval(), ZKRPN_E_UNDERFLOW);
    EXPECT_EQ(w.ctx.resumePosition, 0u) << "int64 ends as the unsigned members do";
}

}  // namespace
