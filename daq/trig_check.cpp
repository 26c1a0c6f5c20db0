// Check of a trigger equation's token stream, its byte-order conversion, and
// the address resolution of variable operands.
#include <cstring>

#include "daq/trig_eqn.h"
#include "daq/trig_ops.h"
#include "platform/endian.h"
#include "platform/memory.h"

namespace {

template <typename T>
void swap_unit(void *address)
{
    T v;
    std::memcpy(&v, address, sizeof v);
    v = zk::bswap(v);
    std::memcpy(address, &v, sizeof v);
}

}  // namespace

void ZkRpnCfgSwap(void *address, uint32_t count)
{
    // Token words and 64-bit constants: the two sizes a stream holds.
    if (count == 4)
        return swap_unit<uint32_t>(address);
    if (count == 8)
        return swap_unit<uint64_t>(address);
    auto *p = static_cast<uint8_t *>(address);
    for (uint32_t i = 0, j = count; i < count / 2; i++) {
        --j;
        uint8_t t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

namespace {

// Converts one word and returns it as the board reads it. Host order in
// (`ToBoard`): reverse, then read; board order in: read, then reverse.
template <bool ToBoard>
inline uint32_t convert_word(ZkRpnEqn_token *w)
{
    if (ToBoard) {
        swap_unit<uint32_t>(w);
        return load_be32(w);
    }
    const uint32_t v = load_be32(w);
    swap_unit<uint32_t>(w);
    return v;
}

// Converts the five operand words of a variable token (`w` at its base
// address word) and returns its indirection count as the board reads it.
template <bool ToBoard>
inline uint32_t convert_variable(ZkRpnEqn_token *w)
{
    convert_word<ToBoard>(&w[0]);
    const uint32_t count = convert_word<ToBoard>(&w[1]);
    convert_word<ToBoard>(&w[2]);
    convert_word<ToBoard>(&w[3]);
    convert_word<ToBoard>(&w[4]);
    return count;
}

// The opcode table folded into one byte per opcode for the walk: the token
// class in the low bits, and for an operator the values it takes and gives.
// Only 0x200..0x8FF with a low byte below 0x40 name tokens, 7 x 64 entries;
// the result type counts only by its family, four tables in all.
enum : uint8_t { cls_unknown, cls_refused, cls_variable, cls_const32, cls_const64, cls_op };

constexpr uint32_t table_classes = 7;  // opcode classes 0x2..0x8
constexpr uint32_t table_low = 64;     // low bytes 0x00..0x3F

enum : uint32_t { fam_unsigned, fam_signed, fam_float, fam_other, families };
constexpr uint32_t family_sample[families] = {0x101, 0x102, 0x109, 0x200};

constexpr uint32_t family(uint32_t rt)
{
    if (zkrpn_unsigned_result(rt))
        return fam_unsigned;
    if (rt == 0x109 || rt == 0x10A)
        return fam_float;
    return zkrpn_signed_or_float_result(rt) ? fam_signed : fam_other;
}

// The table's byte for a lookup result, 0xFF for a shape the walk does not
// expect (an operand that does not push exactly one value, an operator of
// more than one word or one that raises the depth).
constexpr uint8_t encode(zkrpn_op_info i)
{
    switch (i.kind) {
    case zkrpn_kind::unknown: return cls_unknown;
    case zkrpn_kind::refused: return cls_refused;
    case zkrpn_kind::variable:
        return (i.words == 6 && i.takes == 0 && i.gives == 1) ? cls_variable : 0xFF;
    case zkrpn_kind::constant:
        if (i.takes != 0 || i.gives != 1)
            return 0xFF;
        return i.words == 2 ? cls_const32 : i.words == 3 ? cls_const64 : 0xFF;
    case zkrpn_kind::op:
        return (i.words == 1 && i.takes <= 3 && i.gives <= i.takes) ? uint8_t(cls_op | i.takes << 4 | i.gives << 6)
                                                                    : 0xFF;
    }
    return 0xFF;
}

struct op_table {
    uint8_t e[families][table_classes * table_low];
};

constexpr op_table make_table()
{
    op_table t{};
    for (uint32_t f = 0; f < families; f++)
        for (uint32_t k = 0; k < table_classes * table_low; k++)
            t.e[f][k] = encode(zkrpn_op_lookup((k / table_low + 2) << 8 | k % table_low, family_sample[f]));
    return t;
}

constexpr op_table g_table = make_table();

// The folding holds: every entry has a shape the walk knows, every opcode
// outside the table is unknown, and each result type around the valid ones
// finds in its family's table what the lookup gives it.
constexpr bool table_complete()
{
    constexpr uint32_t types[] = {0, 0xFF, 0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106,
                                  0x107, 0x108, 0x109, 0x10A, 0x10B, 0x200, 0xFFFFFFFF};
    for (uint32_t rt : types)
        for (uint32_t k = 0; k < table_classes * table_low; k++)
            if (g_table.e[family(rt)][k] != encode(zkrpn_op_lookup((k / table_low + 2) << 8 | k % table_low, rt)))
                return false;
    for (uint32_t f = 0; f < families; f++) {
        for (uint32_t k = 0; k < table_classes * table_low; k++)
            if (g_table.e[f][k] == 0xFF)
                return false;
        for (uint32_t op = 0x100; op < 0xA00; op++)
            if ((op < 0x200 || op > 0x8FF || (op & 0xFF) >= table_low) &&
                zkrpn_op_lookup(op, family_sample[f]).kind != zkrpn_kind::unknown)
                return false;
    }
    return true;
}
static_assert(table_complete());

inline uint8_t classify(const uint8_t *table, uint32_t op)
{
    const uint32_t i = op - ZKRPN_VAR;
    if (i >= table_classes << 8 || (i & 0xFF) >= table_low)
        return cls_unknown;
    return table[(i >> 8) * table_low + (i & 0xFF)];
}

// One pass: each token is converted, classified and counted before the walk
// moves on, so a failure leaves exactly the words before it converted.
template <bool ToBoard>
int32_t check_walk(const uint8_t *table, ZkRpnEqn_token *t, uint32_t words)
{
    uint32_t depth = 0;
    uint32_t pos = 0;
    while (pos < words) {
        const uint8_t e = classify(table, convert_word<ToBoard>(&t[pos]));
        switch (e & 0x0F) {
        case cls_op: {
            const uint32_t takes = e >> 4 & 3;
            if (takes > depth)
                return ZKRPN_E_UNDERFLOW;
            // Takes at least what it gives: the depth cannot pass the limit.
            depth = depth - takes + (e >> 6);
            pos++;
            continue;
        }
        case cls_variable:
            if (words - pos < 6)
                return ZKRPN_E_UNDERFLOW;
            if (convert_variable<ToBoard>(&t[pos + 1]) > 3)
                return ZKRPN_E_NO_VALUE;
            pos += 6;
            break;
        case cls_const32:
            if (words - pos < 2)
                return ZKRPN_E_UNDERFLOW;
            swap_unit<uint32_t>(&t[pos + 1]);
            pos += 2;
            break;
        case cls_const64:
            if (words - pos < 3)
                return ZKRPN_E_UNDERFLOW;
            // A 64-bit value is reversed as one 8-byte unit, not word by word.
            swap_unit<uint64_t>(&t[pos + 1]);
            pos += 3;
            break;
        case cls_refused:
            return ZKRPN_E_NOT_ALLOWED;
        default:
            return ZKRPN_E_UNKNOWN;
        }
        // An operand: takes none, gives one.
        if (++depth > ZKRPN_STACK_DEPTH)
            return ZKRPN_E_OVERFLOW;
    }
    if (depth == 0)
        return ZKRPN_E_NO_VALUE;
    return depth > 1 ? ZKRPN_E_EXTRA_VALUES : ZKRPN_OK;
}

}  // namespace

int32_t ZkRpnEqn_CheckVariable(void *, ZkRpnEqn_token *tokens, uint32_t index, uint32_t swap)
{
    const uint32_t count = (swap & 0xFF) ? convert_variable<true>(&tokens[index])
                                         : convert_variable<false>(&tokens[index]);
    return count > 3 ? ZKRPN_E_NO_VALUE : ZKRPN_OK;
}

// The context has no use here: the variable check the walk inlines ignores it.
int32_t ZkRpnEqnCfg_Check(void *, uint32_t resultType, ZkRpnEqn_token *tokens, uint32_t length, uint32_t swap)
{
    if (!tokens)
        return ZKRPN_E_NULL;
    const uint8_t *table = g_table.e[family(resultType)];
    return (swap & 0xFF) ? check_walk<true>(table, tokens, length / 4) : check_walk<false>(table, tokens, length / 4);
}

void *ZkRpnEqn_GetVariable(const ZkRpnEqn_token *tokens, uint32_t *position)
{
    const ZkRpnEqn_token *t = tokens + *position;
    *position += 5;
    return const_cast<void *>(zkrpn_variable_at(t, zkrpn_type_size(load_be32(&t[0]) & 0xFF)));
}
