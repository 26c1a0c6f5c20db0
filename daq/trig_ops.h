// The opcode table of trigger equations: length, values taken and given,
// and the result types an operator is allowed for.
#pragma once

#include <cstdint>

#include "daq/trig_eqn.h"
#include "platform/endian.h"
#include "platform/memory.h"

enum class zkrpn_kind : uint8_t { unknown, refused, variable, constant, op };

struct zkrpn_op_info {
    zkrpn_kind kind;
    uint8_t words;  // token length
    uint8_t takes;  // values taken off the stack (a stage separator counts as one)
    uint8_t gives;  // values pushed
};

// Bytes of a value of the given type (1 for a code outside 1..10).
constexpr uint32_t zkrpn_type_size(uint32_t type)
{
    switch (type) {
    case ZKRPN_UINT16: case ZKRPN_INT16: return 2;
    case ZKRPN_UINT32: case ZKRPN_INT32: case ZKRPN_FLOAT32: return 4;
    case ZKRPN_UINT64: case ZKRPN_INT64: case ZKRPN_FLOAT64: return 8;
    default: return 1;
    }
}

constexpr bool zkrpn_unsigned_result(uint32_t rt)
{
    return rt == 0x101 || rt == 0x103 || rt == 0x105 || rt == 0x107;
}

constexpr bool zkrpn_signed_or_float_result(uint32_t rt) { return rt >= 0x101 && rt <= 0x10A && !zkrpn_unsigned_result(rt); }

// What the check makes of `op` in an equation of result type `rt`. A result
// type outside 0x101..0x10A refuses only sine and cosine; the evaluation
// answers it later with -705.
constexpr zkrpn_op_info zkrpn_op_lookup(uint32_t op, uint32_t rt)
{
    constexpr zkrpn_op_info unknown{zkrpn_kind::unknown, 1, 0, 0};
    constexpr zkrpn_op_info refused{zkrpn_kind::refused, 1, 0, 0};
    constexpr zkrpn_op_info unary{zkrpn_kind::op, 1, 1, 1};
    constexpr zkrpn_op_info binary{zkrpn_kind::op, 1, 2, 1};
    const uint32_t lo = op & 0xFF;
    switch (op >> 8) {
    case 0x2:
        return (lo >= 1 && lo <= 10) ? zkrpn_op_info{zkrpn_kind::variable, 6, 0, 1} : unknown;
    case 0x3:
        if (lo < 1 || lo > 10)
            return unknown;
        return {zkrpn_kind::constant, uint8_t(zkrpn_type_size(lo) == 8 ? 3 : 2), 0, 1};
    case 0x4:
        if (lo == 0x06)
            return zkrpn_signed_or_float_result(rt) ? refused : binary;
        if (lo == 0x08)
            return zkrpn_unsigned_result(rt) ? refused : unary;
        if (lo == 0x07 || lo == 0x14)
            return unary;
        if ((lo >= 0x01 && lo <= 0x05) || (lo >= 0x11 && lo <= 0x1D) || lo == 0x21 || lo == 0x22)
            return binary;
        if (lo == 0x31 || lo == 0x32)
            return (rt == 0x109 || rt == 0x10A) ? unary : refused;
        return unknown;
    case 0x5:
        if (lo == 0x03 || lo == 0x05 || lo == 0x06)
            return unary;
        return (lo >= 0x01 && lo <= 0x08) ? binary : unknown;
    case 0x6:
        if (lo < 0x01 || lo > 0x06)
            return unknown;
        if (zkrpn_signed_or_float_result(rt))
            return refused;
        return lo == 0x04 ? unary : binary;
    case 0x7:
        return lo == 0x01 ? refused : unknown;
    case 0x8:
        return lo == 0x01 ? zkrpn_op_info{zkrpn_kind::op, 1, 1, 0} : unknown;
    default:
        return unknown;
    }
}

// The value a variable token (opcode at t[0], board order) names, `size`
// bytes: the base address, then up to three 32-bit pointers each plus its
// offset. Null when an address is 0 or the base, a pointer on the way or the
// value itself lies outside the board memory map. The host chose every
// address here: each pointer is loaded only from mapped board memory.
inline const void *zkrpn_variable_at(const ZkRpnEqn_token *t, uint32_t size)
{
    uint32_t a = load_be32(&t[1]);
    const uint32_t n = load_be32(&t[2]);
    if (a == 0)
        return nullptr;
    for (uint32_t k = 0; k < n && k < 3; k++) {
        const void *p = board::ptr(a, 4);
        if (!p)
            return nullptr;
        const uint32_t next = board::read_raw<uint32_t>(p);
        if (next == 0)
            return nullptr;
        a = next + load_be32(&t[3 + k]);
        if (a == 0)
            return nullptr;
    }
    return board::ptr(a, size);
}
