// The operators of the unsigned members (arithmetic, comparison and
// selection, logic, bits, history), the uint64 member's own conversions,
// and the owner's resets of a trigger context.
#include <cmath>
#include <limits>

#include "support/board_test.h"
#include "trig_eval_fixture.h"

namespace {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
// P32 has a zero low word, so code that looks at 32 bits takes it for 0. P63 is the top bit alone,
// which a signed reading would make negative.
constexpr u64 P32 = u64(1) << 32;
constexpr u64 P63 = u64(1) << 63;
constexpr u64 ALL = ~u64(0);

TEST(TrigUnsigned, Arithmetic)
{
    // Sums, differences and products wrap, but POW saturates: 3^20 = 3486784401 still fits, while
    // 2^32 and 10^10 give 0xFFFFFFFF. A remainder by zero gives the dividend.
    rpn_expect<u32>({{ZKRPN_ADD, 5, 3, 8}, {ZKRPN_SUB, 5, 3, 2}, {ZKRPN_MUL, 5, 3, 15}, {ZKRPN_DIV, 5, 3, 1},
                     {ZKRPN_POW, 5, 3, 125}, {ZKRPN_MOD, 5, 3, 2}, {ZKRPN_SUB, 3, 5, 0xFFFFFFFE},
                     {ZKRPN_DIV, 2, 7, 0}, {ZKRPN_MOD, 2, 7, 2}, {ZKRPN_ADD, 0xFFFFFFFF, 1, 0},
                     {ZKRPN_MUL, 65536, 65536, 0}, {ZKRPN_DIV, 7, 2, 3}, {ZKRPN_DIV, 4294967295u, 16, 268435455},
                     {ZKRPN_MOD, 9, 0, 9}, {ZKRPN_POW, 0, 0, 1}, {ZKRPN_POW, 0, 5, 0}, {ZKRPN_POW, 1, 0xFFFFFFFF, 1},
                     {ZKRPN_POW, 2, 31, 0x80000000}, {ZKRPN_POW, 3, 20, 3486784401u}, {ZKRPN_POW, 2, 32, 0xFFFFFFFF},
                     {ZKRPN_POW, 10, 10, 0xFFFFFFFF}, {ZKRPN_ABS, 0, 0x80000000, 0x80000000, true}},
                    "uint32");
    // POW saturates at 32 bits and then keeps the low sixteen: 2^16 gives 0, 3^20 gives 7057, but
    // 2^32 becomes 0xFFFFFFFF and so 65535. The product 65535 * 65535 exceeds a signed 32-bit int
    // and must still wrap to 1.
    rpn_expect<u16>({{ZKRPN_SUB, 3, 5, 65534}, {ZKRPN_ADD, 65535, 1, 0}, {ZKRPN_MUL, 300, 300, 24464},
                     {ZKRPN_MUL, 65535, 65535, 1}, {ZKRPN_POW, 2, 15, 32768}, {ZKRPN_POW, 2, 16, 0},
                     {ZKRPN_POW, 2, 31, 0}, {ZKRPN_POW, 3, 20, 7057}, {ZKRPN_POW, 2, 32, 65535},
                     {ZKRPN_POW, 65535, 3, 65535}, {ZKRPN_MOD, 9, 0, 9}},
                    "uint16");
    // The same rule with eight bits kept: 3^6 = 729 gives 729 - 512 = 217, and 5^7 = 78125 gives
    // 45.
    rpn_expect<u8>({{ZKRPN_SUB, 3, 5, 254}, {ZKRPN_ADD, 200, 100, 44}, {ZKRPN_MUL, 16, 16, 0},
                    {ZKRPN_POW, 3, 5, 243}, {ZKRPN_POW, 2, 8, 0}, {ZKRPN_POW, 3, 6, 217}, {ZKRPN_POW, 5, 7, 45},
                    {ZKRPN_POW, 2, 32, 255}, {ZKRPN_ABS, 0, 200, 200, true}, {ZKRPN_MOD, 9, 0, 9}},
                   "uint8");
    // POW keeps 53 significant bits of its operand and cuts the rest: 2^64 - 1 to the first power
    // gives 2^64 - 2048, and 2^53 + 3 gives 2^53 + 2, where rounding to the nearest would give
    // 2^53 + 4.
    rpn_expect<u64>({{ZKRPN_SUB, 3, 5, ALL - 1}, {ZKRPN_ADD, ALL, 2, 1}, {ZKRPN_MUL, P32, P32, 0},
                     {ZKRPN_POW, 2, 63, P63}, {ZKRPN_POW, 10, 19, 10000000000000000000ull}, {ZKRPN_POW, 2, 64, ALL},
                     {ZKRPN_POW, P32 + 1, 2, ALL}, {ZKRPN_POW, ALL, 1, ALL - 2047},
                     {ZKRPN_POW, (u64(1) << 53) + 3, 1, (u64(1) << 53) + 2}, {ZKRPN_MOD, 9, 0, 9}},
                    "uint64");
}

// Division and remainder by zero push a value and go on; a missing divisor
// (the operand place still 0) neither traps.
template <typename T>
void expect_no_trap()
{
    EXPECT_EQ(rpn_apply<T>(ZKRPN_DIV, 9, 0), T(0));
    EXPECT_EQ(rpn_apply<T>(ZKRPN_MOD, 9, 0), T(9));
    // With a single operand the zero divisor comes from the missing place. The operation has to
    // get past it so that the underflow can be returned.
    for (uint32_t op : {ZKRPN_DIV, ZKRPN_MOD}) {
        rpn_trigger<T> t;
        rpn_lit(t.s, T(5)).op(op);
        EXPECT_EQ(t.eval(), ZKRPN_E_UNDERFLOW);
    }
    // The operand is present, so the error comes from the opcode itself: unsigned members refuse
    // NEG.
    rpn_trigger<T> neg;
    rpn_lit(neg.s, T(5)).op(ZKRPN_NEG);
    EXPECT_EQ(neg.eval(), ZKRPN_E_NOT_ALLOWED);
}

TEST(TrigUnsigned, ZeroDivisorsNeverTrap)
{
    expect_no_trap<u8>();
    expect_no_trap<u16>();
    expect_no_trap<u32>();
    expect_no_trap<u64>();
}

TEST(TrigUnsigned, ComparisonAndSelection)
{
    // 0xFFFFFFFF has to be the largest value here; a signed comparison would take it for -1 and
    // turn the first four rows around.
    rpn_expect<u32>({{ZKRPN_GT, 0xFFFFFFFF, 1, 1}, {ZKRPN_LT, 0xFFFFFFFF, 1, 0}, {ZKRPN_MIN, 0xFFFFFFFF, 1, 1},
                     {ZKRPN_MAX, 0xFFFFFFFF, 1, 0xFFFFFFFF}, {ZKRPN_GT, 5, 3, 1}, {ZKRPN_LT, 5, 3, 0},
                     {ZKRPN_GT, 3, 5, 0}, {ZKRPN_EQ, 7, 7, 1}, {ZKRPN_GE, 7, 7, 1}, {ZKRPN_LE, 7, 7, 1},
                     {ZKRPN_GT, 7, 7, 0}, {ZKRPN_LT, 7, 7, 0}, {ZKRPN_NE, 7, 7, 0}, {ZKRPN_MIN, 7, 7, 7},
                     {ZKRPN_MAX, 7, 7, 7}},
                    "uint32");
    // 0x8000 and 0x7FFF are neighbours on either side of the sign bit, where signed and unsigned
    // order disagree.
    rpn_expect<u16>({{ZKRPN_GT, 0x8000, 0x7FFF, 1}, {ZKRPN_LE, 0x8000, 0x7FFF, 0}}, "uint16");
    rpn_expect<u8>({{ZKRPN_GT, 0x80, 0x7F, 1}, {ZKRPN_LE, 0x80, 0x7F, 0}, {ZKRPN_EQ, 7, 7, 1}}, "uint8");
    // Comparing low words alone would fail here: P32 and P32 - 1 have the low words 0 and
    // 0xFFFFFFFF, and P32 + 5 has the same low word as 5.
    rpn_expect<u64>({{ZKRPN_GT, P32, P32 - 1, 1}, {ZKRPN_MIN, P32, P32 - 1, P32 - 1}, {ZKRPN_GT, P63, 1, 1},
                     {ZKRPN_EQ, P32 + 5, 5, 0}, {ZKRPN_NE, P32 + 5, 5, 1}, {ZKRPN_EQ, 7, 7, 1}},
                    "uint64");
    rpn_trigger<u32> one;
    one.s.u32(1).op(ZKRPN_GE);
    EXPECT_EQ(one.eval(), ZKRPN_E_UNDERFLOW);
}

// The truth tables of the seven logical operators, on 2 and 4 (whose
// bitwise and is 0) as the non-zero values.
template <typename T>
void expect_logic(const char *member)
{
    // 2 & 4 is 0 and 2 ^ 4 is 6, so an AND or XOR done on bits instead of truth values would fail
    // the rows with both operands set.
    const T n1 = 2, n2 = 4;
    rpn_expect<T>({{ZKRPN_AND, 0, 0, 0},  {ZKRPN_AND, 0, n2, 0},  {ZKRPN_AND, n1, 0, 0},  {ZKRPN_AND, n1, n2, 1},
                   {ZKRPN_OR, 0, 0, 0},   {ZKRPN_OR, 0, n2, 1},   {ZKRPN_OR, n1, 0, 1},   {ZKRPN_OR, n1, n2, 1},
                   {ZKRPN_XOR, 0, 0, 0},  {ZKRPN_XOR, 0, n2, 1},  {ZKRPN_XOR, n1, 0, 1},  {ZKRPN_XOR, n1, n2, 0},
                   {ZKRPN_NAND, 0, 0, 1}, {ZKRPN_NAND, 0, n2, 1}, {ZKRPN_NAND, n1, 0, 1}, {ZKRPN_NAND, n1, n2, 0},
                   {ZKRPN_NOR, 0, 0, 1},  {ZKRPN_NOR, 0, n2, 0},  {ZKRPN_NOR, n1, 0, 0},  {ZKRPN_NOR, n1, n2, 0},
                   {ZKRPN_EQV, 0, 0, 1},  {ZKRPN_EQV, 0, n2, 0},  {ZKRPN_EQV, n1, 0, 0},  {ZKRPN_EQV, n1, n2, 1},
                   {ZKRPN_NOT, 0, 0, 1, true}, {ZKRPN_NOT, 0, n1, 0, true}},
                  member);
}

TEST(TrigUnsigned, Logic)
{
    expect_logic<u8>("uint8");
    expect_logic<u16>("uint16");
    expect_logic<u32>("uint32");
    expect_logic<u64>("uint64");
    // The top bit and bit 0 share no bit, yet both values are true, so AND gives 1 and XOR gives
    // 0.
    rpn_expect<u32>({{ZKRPN_AND, 0x80000000, 1, 1}, {ZKRPN_XOR, 0x80000000, 1, 0}, {ZKRPN_NOT, 0, 0x80000000, 0, true}},
                    "uint32");
    // P32 is true only through its upper word; a test of the low word would take it for 0.
    rpn_expect<u64>({{ZKRPN_NOT, 0, P32, 0, true}, {ZKRPN_NOR, P32, 0, 0}, {ZKRPN_OR, P32, 0, 1}, {ZKRPN_AND, P32, 1, 1}},
                    "uint64");
    rpn_expect<u8>({{ZKRPN_XOR, 0xFF, 0xFF, 0}, {ZKRPN_EQV, 0xFF, 0xFF, 1}}, "uint8");

    rpn_trigger<u32> keep;
    // NOT replaces the 0 by 1 and must leave the 5 in place, which gives 5 + 1 = 6.
    keep.s.u32(5).u32(0).op(ZKRPN_NOT).op(ZKRPN_ADD);
    EXPECT_EQ(keep.eval(), 0);
    EXPECT_EQ(keep.result, 6u) << "not leaves the value beneath it";
    for (auto s : {rpn_stream{}.u32(7).op(ZKRPN_AND), rpn_stream{}.op(ZKRPN_NOT)}) {
        rpn_trigger<u32> t{s};
        EXPECT_EQ(t.eval(), ZKRPN_E_UNDERFLOW);
    }
    // Fifty constants fill the stack. OR removes two before it pushes one, so no fifty-first place
    // is needed.
    rpn_trigger<u32> full;
    for (int i = 0; i < 50; i++)
        full.s.u32(1);
    full.s.op(ZKRPN_OR);
    EXPECT_EQ(full.eval(), 0) << "an operator on a full stack takes before it pushes";
}

TEST(TrigUnsigned, BitOperatorsAndShiftCounts)
{
    // The low six bits of the count decide: 32 to 63 shift everything out, 64 acts as 0 and 65 as
    // 1. A count of 96 acts as 32 and gives 0.
    rpn_expect<u32>({{ZKRPN_SHL, 1, 4, 16}, {ZKRPN_SHR, 1, 4, 0}, {ZKRPN_SHL, 4, 1, 8}, {ZKRPN_SHR, 4, 1, 2},
                     {ZKRPN_SHL, 0x80000001, 31, 0x80000000}, {ZKRPN_SHR, 0x80000001, 31, 1},
                     {ZKRPN_SHL, 0x80000001, 32, 0}, {ZKRPN_SHR, 0x80000001, 63, 0},
                     {ZKRPN_SHL, 0x80000001, 64, 0x80000001}, {ZKRPN_SHR, 0x80000001, 64, 0x80000001},
                     {ZKRPN_SHL, 0x80000001, 65, 2}, {ZKRPN_SHR, 0x80000001, 65, 0x40000000},
                     {ZKRPN_SHL, 1, 96, 0}, {ZKRPN_BAND, 0xF0F0, 0xFF00, 0xF000}, {ZKRPN_BOR, 0xF0F0, 0x0F00, 0xFFF0},
                     {ZKRPN_BXOR, 0xF0F0, 0xFF00, 0x0FF0}, {ZKRPN_BNOT, 0, 0x0000FFFF, 0xFFFF0000, true}},
                    "uint32");
    rpn_expect<u16>({{ZKRPN_BNOT, 0, 0, 0xFFFF, true}, {ZKRPN_SHL, 1, 16, 0}, {ZKRPN_SHL, 0x1234, 64, 0x1234}},
                    "uint16");
    // The count is not reduced to the width of eight bits: 8 and 9 clear the value, 72 and 200
    // both act as 8, and 64 and 128 leave it unchanged. 0xB5 shifted left by 65 is 0x16A, of which
    // 0x6A remains.
    rpn_expect<u8>({{ZKRPN_BNOT, 0, 0x0F, 0xF0, true}, {ZKRPN_SHL, 0x81, 1, 0x02}, {ZKRPN_SHL, 0xB5, 8, 0},
                    {ZKRPN_SHR, 0xB5, 9, 0}, {ZKRPN_SHL, 0xB5, 64, 0xB5}, {ZKRPN_SHR, 0xB5, 128, 0xB5},
                    {ZKRPN_SHL, 0xB5, 65, 0x6A}, {ZKRPN_SHR, 0xB5, 65, 0x5A}, {ZKRPN_SHL, 0xB5, 72, 0},
                    {ZKRPN_SHR, 0xB5, 200, 0}},
                   "uint8");
    // Counts above 63 follow a different rule here: 64, 95 and 128 clear the value, while 96, 100
    // and 127 shift by 32, 36 and 63. Only the low word of the count matters, so P32 shifts by 0
    // and P32 + 1 by 1.
    rpn_expect<u64>({{ZKRPN_SHL, 1, 63, P63}, {ZKRPN_SHL, 1, 64, 0}, {ZKRPN_SHL, 1, 95, 0}, {ZKRPN_SHL, 1, 96, P32},
                     {ZKRPN_SHL, 1, 100, u64(1) << 36}, {ZKRPN_SHL, 1, 127, P63}, {ZKRPN_SHL, 1, 128, 0},
                     {ZKRPN_SHR, P63, 63, 1}, {ZKRPN_SHR, P63, 127, 1}, {ZKRPN_SHR, P63, 96, u64(1) << 31},
                     {ZKRPN_SHL, 5, P32, 5}, {ZKRPN_SHL, 5, P32 + 1, 10}, {ZKRPN_BNOT, 0, 0, ALL, true}},
                    "uint64");
}

// A history operator whose slot 0 holds p: a (and b) in, its result out.
template <typename T>
T history(uint32_t op, T p, T a, T b = 0)
{
    rpn_trigger<T> t;
    // These three operators compare the watched value with the previous one alone. A pushed b
    // would become their operand in place of a.
    const bool unary = op == ZKRPN_CHANGED || op == ZKRPN_INCREASED || op == ZKRPN_DECREASED;
    rpn_lit(t.s, a);
    if (!unary)
        rpn_lit(t.s, b);
    t.s.op(op);
    // Values are kept as raw bytes in the member's width, hence the copies in and out. The slot is
    // read back to make sure that a, not b or the result, becomes the next previous value.
    std::memcpy(t.ctx.historyValue, &p, sizeof p);
    t.ctx.historyValid[0] = 1;
    EXPECT_EQ(t.eval(), 0);
    T kept;
    std::memcpy(&kept, t.ctx.historyValue, sizeof kept);
    EXPECT_EQ(kept, a) << "the slot keeps the watched value";
    EXPECT_EQ(t.ctx.historyIndex, 1u);
    return t.result;
}

// The fields are 64 bits wide so that one table type serves every member; expect_history narrows
// them to T. For the unary operators b is ignored.
struct history_case {
    uint32_t op;
    u64 p, a, b, expected;
};

template <typename T>
void expect_history(std::initializer_list<history_case> cases, const char *member)
{
    for (auto &c : cases)
        EXPECT_EQ(history<T>(c.op, T(c.p), T(c.a), T(c.b)), T(c.expected))
            << member << " op " << std::hex << c.op << std::dec << " p " << c.p << " a " << c.a << " b " << c.b;
}

TEST(TrigUnsigned, HistoryRules)
{
    // RISES needs a previous value below the bound and a current one at or above it: 9 to 10
    // crosses 10, but 10 to 11 does not. FALLS is the mirror image. A step of 0 still needs a real
    // change, so 7 to 7 gives 0.
    expect_history<u32>({{ZKRPN_RISES, 9, 10, 10, 1}, {ZKRPN_RISES, 9, 9, 10, 0}, {ZKRPN_RISES, 10, 11, 10, 0},
                         {ZKRPN_RISES, 11, 12, 10, 0}, {ZKRPN_FALLS, 11, 10, 10, 1}, {ZKRPN_FALLS, 10, 9, 10, 0},
                         {ZKRPN_CHANGED, 4, 4, 0, 0}, {ZKRPN_INCREASED, 4, 4, 0, 0}, {ZKRPN_DECREASED, 4, 4, 0, 0},
                         {ZKRPN_CHANGED, 4, 5, 0, 1}, {ZKRPN_INCREASED, 4, 5, 0, 1}, {ZKRPN_DECREASED, 4, 3, 0, 1},
                         {ZKRPN_CHANGED_BY, 7, 7, 0, 0}, {ZKRPN_CHANGED_BY, 7, 8, 0, 1},
                         {ZKRPN_INCREASED_BY, 7, 8, 0, 1}, {ZKRPN_INCREASED_BY, 7, 6, 0, 0},
                         {ZKRPN_DECREASED_BY, 7, 8, 0, 0}, {ZKRPN_DECREASED_BY, 7, 6, 0, 1},
                         {ZKRPN_CHANGED_BY, 7, 7, 1, 0}, {ZKRPN_INCREASED_BY, 7, 7, 1, 0},
                         {ZKRPN_DECREASED_BY, 7, 7, 1, 0}, {ZKRPN_CHANGED_BY, 0, 0xFFFFFFFF, 0xFFFFFFFF, 1},
                         {ZKRPN_RISES, 5, 7, 6, 1}},
                        "uint32");
    // From 250 to 5 the distance is 245, which exceeds the step 200. A difference wrapped to eight
    // bits would be 11 and miss it.
    expect_history<u8>({{ZKRPN_CHANGED_BY, 250, 5, 200, 1}, {ZKRPN_DECREASED_BY, 250, 5, 200, 1},
                        {ZKRPN_INCREASED_BY, 250, 5, 200, 0}},
                       "uint8");
    // 0xFFF0 to 0xFFFF is a rise of 15, so a step of 16 must fail. Adding 16 to the previous value
    // would wrap to 0 and wrongly report it.
    expect_history<u16>({{ZKRPN_INCREASED_BY, 0xFFF0, 0xFFFF, 15, 1}, {ZKRPN_INCREASED_BY, 0xFFF0, 0xFFFF, 16, 0},
                         {ZKRPN_INCREASED_BY, 0xFFFF, 0, 1, 0}, {ZKRPN_DECREASED_BY, 0xFFFF, 0, 1, 1}},
                        "uint16");
    // Low words alone would show a rise from 0 to 0xFFFFFFFF in the first row and no change in the
    // second.
    expect_history<u64>({{ZKRPN_DECREASED, P32, P32 - 1, 0, 1}, {ZKRPN_CHANGED, P32 + 3, 3, 0, 1}}, "uint64");
}

TEST(TrigUnsigned, HistoryOperatorsGiveZeroAtTheirFirstEvaluation)
{
    // The loop relies on the history opcodes being consecutive numbers from RISES to DECREASED_BY.
    for (uint32_t op = ZKRPN_RISES; op <= ZKRPN_DECREASED_BY; op++) {
        rpn_trigger<u32> t;
        t.s.u32(1);
        if (op != ZKRPN_CHANGED && op != ZKRPN_INCREASED && op != ZKRPN_DECREASED)
            t.s.u32(0);
        t.s.op(op);
        EXPECT_EQ(t.eval(), 0);
        EXPECT_EQ(t.result, 0u) << std::hex << op;
        EXPECT_EQ(t.ctx.historyValid[0], 1);
        // The 0 result leaves the start index at 0, so this call uses slot 0 again and now finds
        // the value stored by the first.
        EXPECT_EQ(t.eval(), 0);
        EXPECT_EQ(t.result, 0u) << std::hex << op << " with unchanged operands";
    }
}

// The streams hold the addresses of these variables, so a test changes the input between calls by
// assigning to them.
alignas(8) uint32_t g_x, g_y;

using TrigHistory = BoardTest;

TEST_F(TrigHistory, WorkedExampleAcrossTwoStages)
{
    rpn_trigger<u32> t;
    t.s.var(ZKRPN_UINT32, &g_x).u32(10).op(ZKRPN_RISES).op(ZKRPN_STAGE).var(ZKRPN_UINT32, &g_y).op(ZKRPN_CHANGED);
    // A slot of the uint32 member is four bytes wide, so slot i begins at byte 4 * i. The capture
    // by reference shows the state after the latest call.
    auto slot = [&](int i) { uint32_t v; std::memcpy(&v, t.ctx.historyValue + 4 * i, 4); return v; };

    g_x = 12, g_y = 1;
    EXPECT_EQ(t.eval(), 0);
    EXPECT_EQ(t.result, 0u) << "no previous value: no crossing";
    EXPECT_EQ(t.ctx.historyValid[1], 0) << "the second stage is not reached";
    // x is below 10, so no crossing is reported, but slot 0 now holds 5 and the next rise can be
    // recognised.
    g_x = 5;
    EXPECT_EQ(t.eval(), 0);
    EXPECT_EQ(t.result, 0u);
    g_x = 10;
    EXPECT_EQ(t.eval(), 0);
    EXPECT_EQ(t.result, 0u) << "the crossing passes the stage; y has no previous value";
    // Position 10 is six words for the variable, two for the constant and one each for RISES and
    // the separator. The start index 1 makes the second stage use slot 1 again on later calls.
    EXPECT_EQ(t.ctx.resumePosition, 10u);
    EXPECT_EQ(t.ctx.historyStartIndex, 1u);
    EXPECT_EQ(slot(1), 1u);

    g_x = 3;  // not looked at while the second stage waits
    EXPECT_EQ(t.eval(), 0);
    EXPECT_EQ(t.result, 0u);
    EXPECT_EQ(slot(0), 10u) << "slot 0 keeps the x of the crossing";
    // y goes from the stored 1 to 2, so the last stage comes true and the equation starts over
    // with its first stage.
    g_y = 2;
    EXPECT_EQ(t.eval(), 0);
    EXPECT_EQ(t.result, 1u);
    EXPECT_EQ(t.ctx.resumePosition, 0u);

    g_x = 11;
    EXPECT_EQ(t.eval(), 0);
    EXPECT_EQ(t.result, 0u) << "compares with the x kept at the crossing (10), not below 10";
    EXPECT_EQ(slot(0), 11u);
}

TEST_F(TrigHistory, TheFiftyFirstOperatorFails)
{
    rpn_trigger<u32> t;
    t.s.u32(1);
    // CHANGED takes one value and pushes one, so the stack stays at depth one and only the slots
    // run out. The constant and operator added behind the loop must not push the index beyond 50.
    for (int i = 0; i < 51; i++)
        t.s.op(ZKRPN_CHANGED);
    t.s.u32(2).op(ZKRPN_CHANGED);
    for (int call = 0; call < 2; call++) {
        EXPECT_EQ(t.eval(), ZKRPN_E_HISTORY);
        EXPECT_EQ(t.ctx.historyIndex, 50u);
    }
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(t.ctx.historyValid[i], 1) << i;
}

// With no operand the operator works on 0, stores it and marks the slot valid although the call
// fails.
TEST_F(TrigHistory, AnUnderflowingOperatorStillFillsItsSlot)
{
    rpn_trigger<u32> t;
    t.s.op(ZKRPN_INCREASED);
    EXPECT_EQ(t.eval(), ZKRPN_E_UNDERFLOW);
    EXPECT_EQ(t.ctx.historyValid[0], 1);
    uint32_t v = 99;
    std::memcpy(&v, t.ctx.historyValue, 4);
    EXPECT_EQ(v, 0u);
}

TEST_F(TrigHistory, OwnerResets)
{
    ZkRpnEqn_context c{};
    // Slot 2 is left empty on purpose: the first reset walks up from slot 0 and must not reach
    // slot 3 behind the gap.
    c.historyValid[0] = c.historyValid[1] = c.historyValid[3] = 1;
    c.historyValue[0] = 7;
    c.historyIndex = 4;
    c.historyStartIndex = 2;
    c.resumePosition = 9;
    ZkDaq_ResetTriggerHistory(&c);
    EXPECT_EQ(c.historyValid[0] | c.historyValid[1], 0);
    EXPECT_EQ(c.historyValid[3], 1) << "stops at the first empty slot";
    EXPECT_EQ(c.historyIndex, 0u);
    EXPECT_EQ(c.historyStartIndex, 2u);
    EXPECT_EQ(c.resumePosition, 9u);
    EXPECT_EQ(c.historyValue[0], 7);

    // This reset goes further: it also clears the flag behind the gap, the stored value, the start
    // index and the resume position, and takes its third argument as the result type.
    resetTriggerHistory(0, &c, 0x107);
    EXPECT_EQ(c.resultType, 0x107u);
    EXPECT_EQ(c.historyValid[3] + c.historyValue[0] + c.historyStartIndex + c.resumePosition, 0u);

    rpn_trigger<u32> t;
    t.s.u32(20).u32(10).op(ZKRPN_RISES);
    // A valid previous value of 0 would make 20 a crossing of the bound 10 and give 1. The reset
    // removes the flag, so the stored 0 is not used.
    std::memset(t.ctx.historyValue, 0, 4);
    t.ctx.historyValid[0] = 1;
    ZkDaq_ResetTriggerHistory(&t.ctx);
    EXPECT_EQ(t.eval(), 0);
    EXPECT_EQ(t.result, 0u) << "rises through gives 0 after a history reset";
}

TEST(TrigUInt64, Operands)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Negative values go through int64 and keep their bits, so -2.9 becomes 2^64 - 2 and -1e20
    // stops at 2^63. The value 18446742974197923840 is 2^64 - 2^40, the largest float32 below the
    // limit, and must not saturate.
    const struct {
        double x;
        u64 expected;
    } floats[] = {{2.9, 2}, {-2.9, ALL - 1}, {-0.5, 0}, {9223372036854775808.0, P63}, {1e20, ALL},
                  {-1e20, P63}, {-inf, P63}, {inf, ALL}, {-1.5, ALL}, {18446742974197923840.0, 0xFFFFFF0000000000ull},
                  {std::bit_cast<double>(0x7FF8000000000000ull), ALL},
                  {std::bit_cast<double>(0xFFF8000000000000ull), P63}};
    for (auto &f : floats) {
        EXPECT_EQ(rpn_value<u64>(rpn_stream{}.f64(f.x)), f.expected) << "float64 " << f.x;
        EXPECT_EQ(rpn_value<u64>(rpn_stream{}.f32(float(f.x))), f.expected) << "float32 " << f.x;
    }
    // 2^64 is one more than the largest uint64 and saturates.
    EXPECT_EQ(rpn_value<u64>(rpn_stream{}.f32(18446744073709551616.0f)), ALL);
    EXPECT_EQ(rpn_value<u64>(rpn_stream{}.u64(P32)), P32);
    // The same 32 bits zero-extend as uint32 and sign-extend as int32 in the next line but one.
    EXPECT_EQ(rpn_value<u64>(rpn_stream{}.u32(0x80000000)), 0x80000000u);
    EXPECT_EQ(rpn_value<u64>(rpn_stream{}.c(ZKRPN_INT32, 0x80000000)), 0xFFFFFFFF80000000ull);
    EXPECT_EQ(rpn_value<u64>(rpn_stream{}.c(ZKRPN_INT8, 0x123456FF)), ALL);
    EXPECT_EQ(rpn_value<u64>(rpn_stream{}.c(ZKRPN_UINT8, 0x123456FF)), 0xFFu);
    EXPECT_EQ(rpn_value<u64>(rpn_stream{}.c64(ZKRPN_INT64, u64(-5))), u64(-5));
}

TEST(TrigUInt64, WholeValuesDecideStages)
{
    // The separator must test both words, because the low word of P32 is 0 and would make the
    // stage false.
    rpn_trigger<u64> t;
    t.s.u64(P32).op(ZKRPN_STAGE).u32(3);
    EXPECT_EQ(t.eval(), 0);
    EXPECT_EQ(t.result, 3u) << "a stage value with only its upper half set is true";
    rpn_trigger<u64> one;
    one.s.u64(P32);
    EXPECT_EQ(one.eval(), 0);
    EXPECT_EQ(one.result, P32);
    for (uint32_t op : {ZKRPN_NEG, ZKRPN_SIN})
        EXPECT_EQ(rpn_trigger<u64>{rpn_stream{}.op(op)}.eval(), ZKRPN_E_NOT_ALLOWED);
    EXPECT_EQ(rpn_trigger<u64>{rpn_stream{}.op(ZKRPN_RESERVED)}.eval(), ZKRPN_E_UNKNOWN);
}

}  // namespace
