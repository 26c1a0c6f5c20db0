// The check of trigger-equation token streams: what it accepts and refuses,
// the byte-order conversion in both directions, and the resolution of
// variable operands through board pointers.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

#include "daq/trig_eqn.h"
#include "platform/endian.h"
#include "support/board_test.h"
#include "support/rpn_check_ref.h"
#include "support/rpn_stream.h"

namespace {

// Checks the host-order copy of `s` as it arrives from the host.
int32_t check_host(rpn_stream &s, uint32_t result_type, uint32_t bytes)
{
    uint32_t none = 0;  // an empty stream still has an address
    return ZkRpnEqnCfg_Check(nullptr, result_type, s.host.empty() ? &none : s.host.data(), bytes, 1);
}
int32_t check_host(rpn_stream &s, uint32_t result_type) { return check_host(s, result_type, s.bytes()); }

// Each constant takes two words, an opcode and its value, so n constants make 2n words and leave n
// values on the stack.
rpn_stream constants(int n)
{
    rpn_stream s;
    for (int i = 0; i < n; i++)
        s.u32(uint32_t(i));
    return s;
}

// Holds its stream by value, because a check overwrites the words it walks.
struct check_case {
    const char *what;
    uint32_t result_type;
    rpn_stream stream;
    int32_t expected;
};

// The constants come first, so `leading_constants` is the stack depth the first operator meets; 0
// makes the stream begin with the operator.
rpn_stream ops(std::initializer_list<uint32_t> opcodes, int leading_constants)
{
    rpn_stream s = constants(leading_constants);
    for (uint32_t op : opcodes)
        s.op(op);
    return s;
}

TEST(TrigCheck, AcceptsAndRefusesAsTheFormatSays)
{
    // Most operator rows push just as many constants as the operator takes, two for modulo and one
    // for negation, so a refusal comes from the opcode and not from a short stack. The limit is
    // tested from both sides: 51 constants overflow, while 50 constants fit and 49 additions bring
    // them down to the single value a stage must leave.
    const check_case cases[] = {
        {"a single constant", 0x105, constants(1), 0},
        {"two constants", 0x105, constants(2), ZKRPN_E_EXTRA_VALUES},
        {"an empty stream", 0x105, rpn_stream{}, ZKRPN_E_NO_VALUE},
        {"a stream that begins with an operator", 0x105, ops({ZKRPN_ADD}, 0), ZKRPN_E_UNDERFLOW},
        {"51 constants", 0x105, constants(51), ZKRPN_E_OVERFLOW},
        {"50 constants and 49 additions", 0x105,
         [] { rpn_stream s = constants(50); for (int i = 0; i < 49; i++) s.op(ZKRPN_ADD); return s; }(), 0},
        {"modulo in an int32 equation", 0x106, ops({ZKRPN_MOD}, 2), ZKRPN_E_NOT_ALLOWED},
        {"modulo in a uint32 equation", 0x105, ops({ZKRPN_MOD}, 2), 0},
        {"a bit operator in an int32 equation", 0x106, ops({ZKRPN_SHL}, 2), ZKRPN_E_NOT_ALLOWED},
        {"a bit operator in a float64 equation", 0x10A, ops({ZKRPN_BNOT}, 1), ZKRPN_E_NOT_ALLOWED},
        {"a bit operator in a uint32 equation", 0x105, ops({ZKRPN_BAND}, 2), 0},
        {"negation in a uint32 equation", 0x105, ops({ZKRPN_NEG}, 1), ZKRPN_E_NOT_ALLOWED},
        {"negation in a float32 equation", 0x109, ops({ZKRPN_NEG}, 1), 0},
        {"sine in an int32 equation", 0x106, ops({ZKRPN_SIN}, 1), ZKRPN_E_NOT_ALLOWED},
        {"cosine in a float64 equation", 0x10A, ops({ZKRPN_COS}, 1), 0},
        {"the reserved opcode", 0x10A, ops({ZKRPN_RESERVED}, 1), ZKRPN_E_NOT_ALLOWED},
        {"0x409", 0x105, ops({0x409}, 1), ZKRPN_E_UNKNOWN},
        {"0x41E", 0x105, ops({0x41E}, 1), ZKRPN_E_UNKNOWN},
        {"0x423", 0x105, ops({0x423}, 1), ZKRPN_E_UNKNOWN},
        {"0x509", 0x105, ops({0x509}, 1), ZKRPN_E_UNKNOWN},
        {"0x607", 0x105, ops({0x607}, 1), ZKRPN_E_UNKNOWN},
        {"0x802", 0x105, ops({0x802}, 1), ZKRPN_E_UNKNOWN},
        {"0x200", 0x105, ops({0x200}, 0), ZKRPN_E_UNKNOWN},
        {"0x30B", 0x105, ops({0x30B}, 0), ZKRPN_E_UNKNOWN},
        {"two stages", 0x105, [] { rpn_stream s; s.u32(1).op(ZKRPN_STAGE).u32(2); return s; }(), 0},
        {"a constant and a separator alone", 0x105, ops({ZKRPN_STAGE}, 1), ZKRPN_E_NO_VALUE},
        {"a history operator for every type", 0x10A, ops({ZKRPN_CHANGED_BY}, 2), 0},
        {"modulo for a result type without an evaluator", 0x200, ops({ZKRPN_MOD}, 2), 0},
        {"sine for a result type without an evaluator", 0x200, ops({ZKRPN_SIN}, 1), ZKRPN_E_NOT_ALLOWED},
        {"a 64-bit constant whose second value word is missing", 0x107,
         [] { rpn_stream s; s.u64(5); s.host.pop_back(); s.board.pop_back(); return s; }(), ZKRPN_E_UNDERFLOW},
        {"a variable cut after its fourth word", 0x105,
         [] { rpn_stream s; s.var(ZKRPN_UINT32, 0x1000); s.host.resize(4); s.board.resize(4); return s; }(),
         ZKRPN_E_UNDERFLOW},
    };
    // Copies each case, since the table is const and the check converts the stream it is given.
    for (auto c : cases)
        EXPECT_EQ(check_host(c.stream, c.result_type), c.expected) << c.what;
}

TEST(TrigCheck, NullStreamAndShortLengths)
{
    EXPECT_EQ(ZkRpnEqnCfg_Check(nullptr, 0x105, nullptr, 8, 1), ZKRPN_E_NULL);
    rpn_stream s = constants(1);
    // Three bytes do not make up one whole word, so the answer is the same as for an empty stream.
    EXPECT_EQ(check_host(s, 0x105, 3), ZKRPN_E_NO_VALUE);
    rpn_stream t = constants(1);
    // The constant fills 8 bytes; 11 / 4 gives 2 whole words, so the walk never touches the 3
    // bytes claimed beyond the buffer.
    EXPECT_EQ(check_host(t, 0x105, 11), 0) << "trailing bytes are ignored";
}

TEST(TrigCheck, HostOrderBecomesBoardOrderAndBackAgain)
{
    alignas(8) static uint32_t target;
    rpn_stream s;
    s.var(ZKRPN_UINT32, &target).u64(0x0123456789ABCDEFull).op(ZKRPN_ADD).f64(2.5).op(ZKRPN_GT);
    // Taken before the first check, which overwrites `s.host`; the way back is compared with this
    // copy.
    const std::vector<uint32_t> sent = s.host;

    ASSERT_EQ(check_host(s, 0x107), 0);
    EXPECT_EQ(s.host, s.board) << "the checked stream is in the board's order";

    // 0x100 has a low byte of 0, so this call reads board order and writes host order, the reverse
    // of the check above.
    ASSERT_EQ(ZkRpnEqnCfg_Check(nullptr, 0x107, s.host.data(), s.bytes(), 0x100), 0)
        << "only the low 8 bits of the flag count";
    EXPECT_EQ(s.host, sent) << "a check back restores the host's bytes";
}

TEST(TrigCheck, SixtyFourBitConstantsTravelAsOneEightByteUnit)
{
    rpn_stream s;
    s.u64(0x1122334455667788ull);
    uint8_t host_bytes[8];
    std::memcpy(host_bytes, &s.host[1], 8);
    EXPECT_EQ(host_bytes[0], 0x88) << "the host sends one little-endian 8-byte value";
    // Reversing each word on its own would leave 0x55667788 in the first value word. Reversing all
    // eight bytes as one unit also exchanges the halves, which is what the two loads below tell
    // apart.
    ASSERT_EQ(check_host(s, 0x107), 0);
    EXPECT_EQ(load_be32(&s.host[1]), 0x11223344u) << "upper half first on the board";
    EXPECT_EQ(load_be32(&s.host[2]), 0x55667788u);
}

TEST(TrigCheck, IndirectionCountAboveThreeIsRefusedAfterItsWordsAreConverted)
{
    rpn_stream s;
    s.var(ZKRPN_UINT32, 0x11223344, 4, 5, 6, 7);
    EXPECT_EQ(check_host(s, 0x105), ZKRPN_E_NO_VALUE);
    EXPECT_EQ(s.host, s.board) << "opcode and all five operand words are converted";

    rpn_stream big;
    // Taken as signed, this count would be negative and slip under the limit of 3.
    big.var(ZKRPN_UINT32, 0x1000, 0x80000000u);
    EXPECT_EQ(check_host(big, 0x105), ZKRPN_E_NO_VALUE) << "the count is compared unsigned";
}

TEST(TrigCheck, StopsAtTheFirstErrorLeavingTheRestUnconverted)
{
    rpn_stream s;
    s.u32(1).op(0x409).u32(2);
    EXPECT_EQ(check_host(s, 0x105), ZKRPN_E_UNKNOWN);
    // Words 0 and 1 are the first constant, word 2 is the bad opcode, and words 3 and 4 are the
    // second constant, whose value 2 reads differently in the two orders.
    EXPECT_EQ(s.host[2], s.board[2]) << "the failing opcode is converted";
    EXPECT_NE(s.host[4], s.board[4]) << "the words behind it are not";
}

TEST(TrigCheck, CheckVariableReadsTheCountInBoardOrderBothWays)
{
    rpn_stream s;
    s.var(ZKRPN_UINT8, 0x1000, 3);
    // A count of 3 is the highest accepted. Going from host to board order, it has to be read
    // after its word is converted.
    EXPECT_EQ(ZkRpnEqn_CheckVariable(nullptr, s.host.data(), 1, 1), 0);
    for (int k = 1; k < 6; k++)
        EXPECT_EQ(s.host[k], s.board[k]);
    // The words are now in board order, so the count has to be read before its word is turned
    // back; read afterwards, 3 would look like 0x03000000 and be refused.
    EXPECT_EQ(ZkRpnEqn_CheckVariable(nullptr, s.host.data(), 1, 0), 0);
    rpn_stream bad;
    bad.var(ZKRPN_UINT8, 0x1000, 4);
    EXPECT_EQ(ZkRpnEqn_CheckVariable(nullptr, bad.board.data(), 1, 0), ZKRPN_E_NO_VALUE);
}

TEST(TrigCheck, SwapReversesAnyByteCount)
{
    uint8_t b[5] = {1, 2, 3, 4, 5};
    ZkRpnCfgSwap(b, 5);
    EXPECT_EQ(std::string(b, b + 5), std::string("\5\4\3\2\1", 5)) << "the middle byte stays";
    // Lengths 1 and 0 must change nothing, so the first byte is still the 5 that the first
    // reversal put there.
    ZkRpnCfgSwap(b, 1);
    ZkRpnCfgSwap(b, 0);
    EXPECT_EQ(b[0], 5);
}

// Random streams near the format: equations that keep the stack right with
// a few words spoiled, and free mixes of real tokens, near-miss and random
// opcodes, indirection counts around the limit and deep runs of operands;
// cut anywhere (mid-token included).
std::vector<uint32_t> random_board_stream(std::mt19937 &rng)
{
    static const uint32_t unary[] = {0x407, 0x408, 0x414, 0x431, 0x432, 0x503, 0x505, 0x506, 0x604};
    static const uint32_t binary[] = {0x401, 0x406, 0x411, 0x41D, 0x421, 0x422, 0x501, 0x508, 0x601, 0x606};
    // 0x10401 and 0x80000401 carry the valid opcode 0x401 in their low 16 bits, so a check that
    // looked only at the lower half would wrongly accept them.
    static const uint32_t near_misses[] = {0, 0x1FF, 0x200, 0x20B, 0x300, 0x30B, 0x400, 0x409, 0x410, 0x41E,
                                           0x420, 0x423, 0x430, 0x433, 0x500, 0x509, 0x600, 0x607, 0x701,
                                           0x702, 0x800, 0x802, 0x901, 0x10401, 0x80000401u, 0xFFFFFFFFu};
    // Gives 0 to n - 1. n must not be 0, as the remainder would then divide by zero.
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    // Appends one constant or variable of a random type from 1 to 10. About one variable in twelve
    // gets an indirection count of 4 or a random word instead of a count from 0 to 3.
    auto operand = [&](rpn_stream &s) {
        const uint32_t type = 1 + pick(10);
        if (pick(3) == 0)
            s.var(type, rng(), pick(12) ? pick(4) : pick(2) ? 4 : rng(), rng(), rng(), rng());
        else if (type == ZKRPN_UINT64 || type == ZKRPN_INT64 || type == ZKRPN_FLOAT64)
            s.c64(type, (uint64_t(rng()) << 32) | rng());
        else
            s.c(type, rng());
    };
    rpn_stream s;
    uint32_t cut = pick(90);
    if (pick(2)) {
        // Now and then a run of operands up to about the stack's limit first.
        uint32_t depth = pick(4) ? 0 : ZKRPN_STACK_DEPTH - 4 + pick(8);
        // `depth` already counts these operands. A deep run is ZKRPN_STACK_DEPTH - 4 to + 3 long,
        // so some runs stay within the limit and others pass it.
        for (uint32_t k = 0; k < depth; k++)
            operand(s);
        // Spends n random steps, then goes on with n held at 0 until the depth is down to 1.
        // Unless it starts with n and depth both 0, the equation therefore ends with exactly one
        // value.
        for (uint32_t n = pick(40); n > 0 || depth > 1; n = n ? n - 1 : 0) {
            // Below two values an operand is forced, so the operators in the other branches always
            // find enough on the stack.
            if (depth < 2 || (n > 0 && depth < 8 && pick(2))) {
                operand(s);
                depth++;
            } else if (pick(4) == 0) {
                // A separator is counted as taking one value off the stack, while a one-operand
                // operator leaves the depth as it is.
                const bool stage = pick(5) == 0;
                s.op(stage ? uint32_t(ZKRPN_STAGE) : unary[pick(std::size(unary))]);
                depth -= stage;
            } else {
                s.op(binary[pick(std::size(binary))]);
                depth--;
            }
        }
        // Spoils up to two words anywhere, operand words included, so some streams remain valid.
        // Only `board` is changed and `host` no longer matches it, which is fine because only
        // `board` is returned. An empty stream is skipped, as pick(0) would divide by zero.
        for (uint32_t m = pick(3); m > 0 && !s.board.empty(); m--) {
            const uint32_t spoiled = pick(2) ? near_misses[pick(std::size(near_misses))] : rng();
            store_be32(&s.board[pick(uint32_t(s.board.size()))], spoiled);
        }
        cut = pick(3) ? uint32_t(s.board.size()) : pick(uint32_t(s.board.size()) + 1);
    } else {
        const uint32_t push_bias = 1 + pick(8);  // out of 10: how often an operand comes
        // The last token may overshoot `cut` by several words; the resize below then cuts it in
        // the middle.
        while (s.board.size() < cut) {
            if (pick(10) < push_bias)
                operand(s);
            else if (pick(4))
                s.op(pick(2) ? unary[pick(std::size(unary))] : binary[pick(std::size(binary))]);
            else
                s.op(pick(2) ? near_misses[pick(std::size(near_misses))] : rng());
        }
    }
    // `cut` is at most the current size in both branches, so this only shortens the stream and
    // never pads it with zeros.
    s.board.resize(cut);
    return s.board;
}

TEST(TrigCheck, AnswersAndConvertsAsTheReferenceWalkOnRandomStreams)
{
    static const uint32_t result_types[] = {0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107,
                                            0x108, 0x109, 0x10A, 0x100, 0x10B, 0x200, 0};
    std::mt19937 rng(111);
    std::map<int32_t, int> seen;
    for (int i = 0; i < 6000; i++) {
        const std::vector<uint32_t> board = random_board_stream(rng);
        const uint32_t rt = result_types[rng() % std::size(result_types)];
        // Adds 0 to 3 bytes that do not fill a word, which both walks have to ignore.
        const uint32_t bytes = uint32_t(board.size() * 4) + rng() % 4;
        // Both directions: the stream in the board's order for flag 0, its
        // words reversed for flag 1; stray bits above the flag's low byte.
        for (uint32_t swap : {0u, 1u, 0x100u, 0xFF01u}) {
            std::vector<uint32_t> got = board;
            // Bit 0 is enough to tell the four flags apart: 0 and 0x100 leave the words alone, 1
            // and 0xFF01 reverse them.
            if (swap & 1)
                for (uint32_t &w : got)
                    w = zk::bswap(w);
            std::vector<uint32_t> want = got;
            uint32_t none = 0;
            const int32_t rc = ZkRpnEqnCfg_Check(nullptr, rt, got.empty() ? &none : got.data(), bytes, swap);
            const int32_t ref =
                rpn_reference_check(rt, want.empty() ? &none : want.data(), bytes, swap);
            ASSERT_EQ(rc, ref) << "stream " << i << ", flag " << swap;
            ASSERT_EQ(got, want) << "stream " << i << ", flag " << swap;
            seen[rc]++;
        }
    }
    // Keeps the comparison from becoming hollow if the generator changes: each answer must come up
    // more than 50 times among the 24000 checks. ZKRPN_E_NULL is left out because the stream
    // pointer is never null here.
    for (int32_t code : {ZKRPN_OK, ZKRPN_E_OVERFLOW, ZKRPN_E_UNDERFLOW, ZKRPN_E_UNKNOWN, ZKRPN_E_NOT_ALLOWED,
                         ZKRPN_E_NO_VALUE, ZKRPN_E_EXTRA_VALUES})
        EXPECT_GT(seen[code], 50) << "the streams reach the answer " << code;
}

// Pointer chains for the variable resolution, all in the image's static data.
alignas(8) uint32_t g_value[4] = {11, 22, 33, 44};
// `pad` puts the pointer at offset 4, so a walk that forgets to add the offset reads the wrong
// word.
struct chain {
    uint32_t pad;
    uint32_t to_value;  // board address of g_value
} g_inner;
uint32_t g_outer;       // board address of g_inner
uint32_t g_null_ptr;    // a pointer variable holding 0

uint32_t A(const void *p) { return board::addr(p); }

using TrigGetVariable = BoardTest;

TEST_F(TrigGetVariable, FollowsPointersAndAddsOffsets)
{
    g_inner.to_value = A(g_value);
    g_outer = A(&g_inner);
    g_null_ptr = 0;

    rpn_stream direct;
    direct.var(ZKRPN_UINT32, A(&g_value[1]));
    uint32_t pos = 0;
    EXPECT_EQ(ZkRpnEqn_GetVariable(direct.board.data(), &pos), &g_value[1]) << "count 0: the base address";
    EXPECT_EQ(pos, 5u);

    rpn_stream two;
    // The word at g_outer gives g_inner, plus 4 is `to_value`; the word there gives g_value, plus
    // 8 is g_value[2]. The count is 2, so the third offset, 0xDEAD, must not be used.
    two.var(ZKRPN_UINT32, A(&g_outer), 2, 4, 8, 0xDEAD);
    pos = 0;
    EXPECT_EQ(ZkRpnEqn_GetVariable(two.board.data(), &pos), &g_value[2]) << "two pointers, offsets 1 and 2";
    EXPECT_EQ(pos, 5u);

    // The zero sum relies on g_outer holding the address of g_inner from above: adding 0 minus
    // that address wraps to 0. In the last row an 8-byte value starts 4 bytes before the end of
    // its region.
    const struct {
        const char *what;
        rpn_stream s;
    } nulls[] = {
        {"a zero base address", [] { rpn_stream s; s.var(ZKRPN_UINT32, 0u); return s; }()},
        {"a zero pointer on the way", [] { rpn_stream s; s.var(ZKRPN_UINT32, A(&g_null_ptr), 1, 4); return s; }()},
        {"a sum of zero", [] { rpn_stream s; s.var(ZKRPN_UINT32, A(&g_outer), 1, 0u - A(&g_inner)); return s; }()},
        {"a base outside the board memory map", [] { rpn_stream s; s.var(ZKRPN_UINT32, 0xFFFFFF00u); return s; }()},
        {"a pointer into unmapped memory", [] { rpn_stream s; s.var(ZKRPN_UINT32, A(&g_outer), 2, 0x7FFFFFF0u); return s; }()},
        {"a value that runs past the end of a region",
         [] { rpn_stream s; s.var(ZKRPN_UINT64, board::DAQ_BASE + board::DAQ_SIZE - 4); return s; }()},
    };
    for (auto &n : nulls) {
        pos = 0;
        EXPECT_EQ(ZkRpnEqn_GetVariable(n.s.board.data(), &pos), nullptr) << n.what;
        // The position still moves to the last word of the six-word token when the address is
        // refused, so a caller can step on to the next token.
        EXPECT_EQ(pos, 5u) << n.what;
    }
}

}  // namespace
