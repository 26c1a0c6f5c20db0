// Builds trigger-equation token streams as the host sends them and as the
// board holds them after the check, side by side: tests, fuzz targets and
// benchmarks write equations in a few calls.
//     rpn_stream s;
//     s.var(ZKRPN_FLOAT64, &speed).c64(ZKRPN_FLOAT64, 10.0).op(ZKRPN_GT);
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "daq/trig_eqn.h"
#include "platform/endian.h"
#include "platform/memory.h"

struct rpn_stream {
    std::vector<uint32_t> board;  // words in the board's order (as the evaluators read them)
    std::vector<uint32_t> host;   // the same stream in host order (as the host sends it)

    rpn_stream &word(uint32_t v)
    {
        uint32_t b, h;
        store_be32(&b, v);
        store_le32(&h, v);
        board.push_back(b);
        host.push_back(h);
        return *this;
    }
    rpn_stream &op(uint32_t opcode) { return word(opcode); }

    // A constant of a 32-bit-word type (1..6, 9) from its value word.
    rpn_stream &c(uint32_t type, uint32_t value) { return word(ZKRPN_CONST + type).word(value); }
    rpn_stream &u32(uint32_t v) { return c(ZKRPN_UINT32, v); }
    rpn_stream &f32(float v) { return c(ZKRPN_FLOAT32, std::bit_cast<uint32_t>(v)); }
    // A 64-bit constant: one 8-byte value, upper half first on the board,
    // one little-endian unit from the host.
    rpn_stream &c64(uint32_t type, uint64_t bits)
    {
        word(ZKRPN_CONST + type);
        uint32_t b[2], h[2];
        store_be64(b, bits);
        store_le64(h, bits);
        board.insert(board.end(), b, b + 2);
        host.insert(host.end(), h, h + 2);
        return *this;
    }
    rpn_stream &u64(uint64_t v) { return c64(ZKRPN_UINT64, v); }
    rpn_stream &f64(double v) { return c64(ZKRPN_FLOAT64, std::bit_cast<uint64_t>(v)); }

    rpn_stream &var(uint32_t type, uint32_t base, uint32_t count = 0, uint32_t o1 = 0, uint32_t o2 = 0,
                    uint32_t o3 = 0)
    {
        return word(ZKRPN_VAR + type).word(base).word(count).word(o1).word(o2).word(o3);
    }
    rpn_stream &var(uint32_t type, const void *p) { return var(type, board::addr(p)); }

    uint32_t bytes() const { return uint32_t(board.size() * 4); }
};

// The evaluator of a value type, by the type.
template <typename T>
struct rpn_member;
#define ZKRPN_MEMBER(type, fn)                                                                     \
    template <>                                                                                    \
    struct rpn_member<type> {                                                                      \
        static int32_t run(const ZkRpnEqn_token *t, uint32_t n, ZkRpnEqn_context *c, type *r)      \
        {                                                                                          \
            return fn(t, n, c, r, 0, 0);                                                           \
        }                                                                                          \
    };
ZKRPN_MEMBER(uint8_t, ZkRpnEqn_CalculateUInt8Value)
ZKRPN_MEMBER(uint16_t, ZkRpnEqn_CalculateUInt16Value)
ZKRPN_MEMBER(uint32_t, ZkRpnEqn_CalculateUInt32Value)
ZKRPN_MEMBER(uint64_t, ZkRpnEqn_CalculateUInt64Value)
ZKRPN_MEMBER(int8_t, ZkRpnEqn_CalculateInt8Value)
ZKRPN_MEMBER(int16_t, ZkRpnEqn_CalculateInt16Value)
ZKRPN_MEMBER(int32_t, ZkRpnEqn_CalculateInt32Value)
ZKRPN_MEMBER(int64_t, ZkRpnEqn_CalculateInt64Value)
ZKRPN_MEMBER(float, ZkRpnEqn_CalculateFloat32Value)
ZKRPN_MEMBER(double, ZkRpnEqn_CalculateFloat64Value)
#undef ZKRPN_MEMBER

// One constant of a type, from its word, its 64 bits or its value.
inline rpn_stream k(uint32_t type, uint32_t word) { return rpn_stream{}.c(type, word); }
inline rpn_stream k64(uint32_t type, uint64_t bits) { return rpn_stream{}.c64(type, bits); }
inline rpn_stream kf(double v) { return rpn_stream{}.f64(v); }
inline rpn_stream kf32(float v) { return rpn_stream{}.f32(v); }
