// The evaluator frame shared by the ten typed members: one template over the
// value type. What differs between members (conversions into the type, its
// arithmetic, the opcodes it refuses) is decided at compile time below; the
// token loop, the stack, the pending errors and the stages are the same.
//
// Nothing here may trap on the host's values: integer division by zero and
// MIN / -1, shifts by the width or more and float -> integer conversions out
// of range all have defined results, coded by hand.
#pragma once

#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "daq/trig_eqn.h"
#include "daq/trig_ops.h"
#include "platform/endian.h"
#include "platform/memory.h"

namespace zkrpn {

// Float -> 32 bits for the unsigned members: non-negative values truncate
// and saturate at all ones, negative ones go through int32 with saturation
// at -2^31. The NaN follows its sign bit (x86 makes negative NaNs).
inline uint32_t f64_to_u32(double x)
{
    if (std::isnan(x))
        return std::signbit(x) ? 0x80000000u : 0xFFFFFFFFu;
    if (!std::signbit(x)) {
        if (x < 1.0)
            return 0;
        return x >= 4294967296.0 ? 0xFFFFFFFFu : uint32_t(x);
    }
    if (x > -1.0)
        return 0;
    if (x < -2147483648.0)
        return 0x80000000u;
    return 0u - uint32_t(-x);
}

inline uint64_t f64_to_u64(double x)
{
    constexpr uint64_t top = uint64_t(1) << 63;
    if (std::isnan(x))
        return std::signbit(x) ? top : ~uint64_t(0);
    if (!std::signbit(x)) {
        if (x < 1.0)
            return 0;
        return x >= 18446744073709551616.0 ? ~uint64_t(0) : uint64_t(x);
    }
    if (x > -1.0)
        return 0;
    if (x < -9223372036854775808.0)
        return top;
    return uint64_t(0) - uint64_t(-x);
}

// Float -> int32 with truncation, saturating at the int32 limits; NaN gives MIN.
inline int32_t f64_to_i32(double x)
{
    if (std::isnan(x) || x < -2147483648.0)
        return INT32_MIN;
    return x >= 2147483648.0 ? INT32_MAX : int32_t(x);
}

// Float -> int64 saturating at the int64 limits; a NaN by its sign bit.
inline int64_t f64_to_i64(double x)
{
    if (std::isnan(x))
        return std::signbit(x) ? INT64_MIN : INT64_MAX;
    if (x < -9223372036854775808.0)
        return INT64_MIN;
    return x >= 9223372036854775808.0 ? INT64_MAX : int64_t(x);
}

// uint64 -> double keeping the 53 most significant bits, rounding toward zero.
inline double u64_to_f64_trunc(uint64_t v)
{
    if (v >> 53) {
        const int drop = 64 - __builtin_clzll(v) - 53;
        v &= ~((uint64_t(1) << drop) - 1);
    }
    return double(v);
}

template <typename T>
struct member {
    static constexpr bool is_float = std::is_floating_point_v<T>;
    static constexpr bool is_unsigned = std::is_unsigned_v<T>;
    static constexpr bool is_signed_int = std::is_signed_v<T> && !is_float;
    static constexpr unsigned width = sizeof(T) * 8;
    // Wrap-around arithmetic of the integer members is done unsigned.
    using U = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
    // The unsigned members and int64 test the result at the end of an equation
    // even after an underflow; the other signed and float members write nothing then.
    static constexpr bool end_test_after_underflow = is_unsigned || std::is_same_v<T, int64_t>;

    static T from_u64(uint64_t v)
    {
        if constexpr (is_float)
            return T(v);
        else
            return T(v);  // modulo 2^width
    }
    static T from_i64(int64_t v)
    {
        if constexpr (is_float)
            return T(v);
        else
            return T(uint64_t(v));
    }
    static T from_f64(double x)
    {
        if constexpr (is_float)
            return T(x);
        else if constexpr (std::is_same_v<T, uint64_t>)
            return f64_to_u64(x);
        else if constexpr (is_unsigned)
            return T(f64_to_u32(x));
        else if constexpr (std::is_same_v<T, int64_t>)
            return f64_to_i64(x);
        else
            return T(uint32_t(f64_to_i32(x)));
    }
    static double to_f64(T v)
    {
        if constexpr (std::is_same_v<T, uint64_t>)
            return u64_to_f64_trunc(v);
        else
            return double(v);
    }

    // A source value (type code 1..10, its bits zero-extended) in this type.
    static T convert(uint32_t type, uint64_t bits)
    {
        switch (type) {
        case ZKRPN_UINT8: return from_u64(uint8_t(bits));
        case ZKRPN_INT8: return from_i64(int8_t(uint8_t(bits)));
        case ZKRPN_UINT16: return from_u64(uint16_t(bits));
        case ZKRPN_INT16: return from_i64(int16_t(uint16_t(bits)));
        case ZKRPN_UINT32: return from_u64(uint32_t(bits));
        case ZKRPN_INT32: return from_i64(int32_t(uint32_t(bits)));
        case ZKRPN_UINT64: return from_u64(bits);
        case ZKRPN_INT64: return from_i64(int64_t(bits));
        case ZKRPN_FLOAT32: return from_f64(double(std::bit_cast<float>(uint32_t(bits))));
        default: return from_f64(std::bit_cast<double>(bits));
        }
    }

    static T add(T a, T b)
    {
        if constexpr (is_float)
            return a + b;
        else
            return T(U(a) + U(b));
    }
    static T sub(T a, T b)
    {
        if constexpr (is_float)
            return a - b;
        else
            return T(U(a) - U(b));
    }
    static T mul(T a, T b)
    {
        if constexpr (is_float)
            return a * b;
        else
            return T(U(a) * U(b));
    }
    static T neg(T b)
    {
        if constexpr (is_float)
            return -b;
        else
            return T(U(0) - U(b));
    }
    // Integer quotient by zero is 0; MIN / -1 wraps to MIN.
    static T div(T a, T b)
    {
        if constexpr (is_float)
            return a / b;
        else {
            if (b == T(0))
                return T(0);
            if constexpr (is_signed_int)
                if (b == T(-1))
                    return neg(a);
            return T(a / b);
        }
    }
    // Unsigned only: a - (a / b) * b, which is a for b = 0.
    static T mod(T a, T b) { return b == T(0) ? a : T(a % b); }
    static T abs(T b)
    {
        if constexpr (is_unsigned)
            return b;
        else
            return b > T(0) ? b : neg(b);
    }
    static T pow(T a, T b) { return from_f64(std::pow(to_f64(a), to_f64(b))); }

    // Shift counts: the narrow members take the count modulo 64 and give 0 at
    // the width or more; uint64 takes the low 32 bits of the count, and a
    // count of 64 or more shifts by (count mod 64) when that is 32..63, else 0.
    static bool shift_count(T b, unsigned &r)
    {
        if constexpr (width == 64) {
            uint32_t c = uint32_t(b);
            if (c >= 64) {
                c %= 64;
                if (c < 32)
                    return false;
            }
            r = c;
            return true;
        } else {
            r = unsigned(b % 64);
            return r < width;
        }
    }
    static T shl(T a, T b)
    {
        unsigned r;
        return shift_count(b, r) ? T(U(a) << r) : T(0);
    }
    static T shr(T a, T b)
    {
        unsigned r;
        return shift_count(b, r) ? T(U(a) >> r) : T(0);
    }

    // Distance x - y for x > y, in the arithmetic the step operators use:
    // exact for the unsigned members and on int8/int16 widened to int32,
    // wrapping for int32 and int64, the member's precision for floats.
    using D = std::conditional_t<is_float || is_unsigned, T,
                                 std::conditional_t<sizeof(T) == 8, int64_t, int32_t>>;
    static D dist(T x, T y)
    {
        if constexpr (is_float || is_unsigned)
            return T(x - y);
        else if constexpr (sizeof(T) < 4)
            return D(x) - D(y);
        else
            return D(U(x) - U(y));
    }

    // History rules; p is the slot's value, x the watched value, t the
    // threshold or step. Written with negations so that NaNs follow the rules.
    static bool history(uint32_t lo, T p, T x, T t)
    {
        switch (lo) {
        case 0x01: return p < t && !(t > x);
        case 0x02: return p > t && !(t < x);
        case 0x03: return p != x;
        case 0x04:
            if (!(t > T(0)))
                return p != x;
            return p > x ? !(dist(p, x) < D(t)) : !(dist(x, p) < D(t));
        case 0x05: return p < x;
        case 0x06: return p > x;
        case 0x07:
            if (!(t > T(0)))
                return p < x;
            return !(p > x) && !(dist(x, p) < D(t));
        default:
            if (!(t > T(0)))
                return p > x;
            return p > x && !(dist(p, x) < D(t));
        }
    }
};

// The value of the variable token at `t` read as an S and converted into
// the member's type, as `convert` converts S's type code; false when the
// token names no readable address. One case per type: its size is known
// where the address is checked and the value read.
template <typename T, typename S>
[[gnu::always_inline]] inline bool fetch(const ZkRpnEqn_token *t, T &out)
{
    const void *p = zkrpn_variable_at(t, sizeof(S));
    if (!p)
        return false;
    const S v = board::read_raw<S>(p);
    if constexpr (std::is_floating_point_v<S>)
        out = member<T>::from_f64(double(v));
    else if constexpr (std::is_signed_v<S>)
        out = member<T>::from_i64(v);
    else
        out = member<T>::from_u64(v);
    return true;
}

template <typename T>
[[gnu::always_inline]] inline bool fetch(uint32_t type, const ZkRpnEqn_token *t, T &out)
{
    switch (type) {
    case ZKRPN_UINT8: return fetch<T, uint8_t>(t, out);
    case ZKRPN_INT8: return fetch<T, int8_t>(t, out);
    case ZKRPN_UINT16: return fetch<T, uint16_t>(t, out);
    case ZKRPN_INT16: return fetch<T, int16_t>(t, out);
    case ZKRPN_UINT32: return fetch<T, uint32_t>(t, out);
    case ZKRPN_INT32: return fetch<T, int32_t>(t, out);
    case ZKRPN_UINT64: return fetch<T, uint64_t>(t, out);
    case ZKRPN_INT64: return fetch<T, int64_t>(t, out);
    case ZKRPN_FLOAT32: return fetch<T, float>(t, out);
    default: return fetch<T, double>(t, out);
    }
}

template <typename T>
int32_t evaluate(const ZkRpnEqn_token *tokens, uint32_t length, ZkRpnEqn_context *ctx, T *result)
{
    using M = member<T>;
    if (!tokens || !ctx)
        return ZKRPN_E_NULL;
    uint32_t pos = ctx->resumePosition;
    if (pos == 0)
        ctx->historyStartIndex = 0;
    ctx->historyIndex = ctx->historyStartIndex;

    const uint32_t words = length / 4;
    T stack[ZKRPN_STACK_DEPTH];
    uint32_t depth = 0;
    T a{}, b{};  // operand places: a failed pop leaves the last value popped there
    // The first fault of a token is its result; no later one in the same
    // token can outrank it (an underflow leaves no room for an overflow, and
    // a history operator pops before it takes a slot).
    int32_t fault = ZKRPN_OK;
    auto raise = [&](int32_t code) {
        if (fault == ZKRPN_OK)
            fault = code;
    };

    auto push = [&](T v) {
        if (depth >= ZKRPN_STACK_DEPTH)
            raise(ZKRPN_E_OVERFLOW);
        else
            stack[depth++] = v;
    };
    auto pop = [&](T &dst) {
        if (depth == 0)
            raise(ZKRPN_E_UNDERFLOW);
        else
            dst = stack[--depth];
    };
    auto truth = [](T v) { return v != T(0); };

    while (pos < words) {
        const uint32_t op = load_be32(&tokens[pos]);
        const uint32_t lo = op & 0xFF;
        switch (op >> 8) {
        case 0x2: {
            if (lo < 1 || lo > 10)
                return ZKRPN_E_UNKNOWN;
            // A checked stream never ends inside a token; a stale resume
            // position might, and nothing is read past the stream.
            if (words - pos < 6)
                return ZKRPN_E_UNDERFLOW;
            T v;
            if (!fetch(lo, &tokens[pos], v))
                return ZKRPN_E_NO_ADDRESS;
            pos += 5;
            push(v);
            break;
        }
        case 0x3: {
            if (lo < 1 || lo > 10)
                return ZKRPN_E_UNKNOWN;
            const bool wide = lo == ZKRPN_UINT64 || lo == ZKRPN_INT64 || lo == ZKRPN_FLOAT64;
            if (words - pos < (wide ? 3u : 2u))
                return ZKRPN_E_UNDERFLOW;
            const uint64_t bits = wide ? load_be64(&tokens[pos + 1]) : load_be32(&tokens[pos + 1]);
            pos += wide ? 2 : 1;
            push(M::convert(lo, bits));
            break;
        }
        case 0x4:
            switch (lo) {
            case 0x01: pop(b); pop(a); push(M::add(a, b)); break;
            case 0x02: pop(b); pop(a); push(M::sub(a, b)); break;
            case 0x03: pop(b); pop(a); push(M::mul(a, b)); break;
            case 0x04: pop(b); pop(a); push(M::div(a, b)); break;
            case 0x05: pop(b); pop(a); push(M::pow(a, b)); break;
            case 0x06:
                if constexpr (M::is_unsigned) {
                    pop(b); pop(a); push(M::mod(a, b));
                    break;
                } else {
                    return ZKRPN_E_NOT_ALLOWED;
                }
            case 0x07: pop(b); push(M::abs(b)); break;
            case 0x08:
                if constexpr (M::is_unsigned) {
                    return ZKRPN_E_NOT_ALLOWED;
                } else {
                    pop(b); push(M::neg(b));
                    break;
                }
            case 0x11: pop(b); pop(a); push(T(truth(a) && truth(b))); break;
            case 0x12: pop(b); pop(a); push(T(truth(a) || truth(b))); break;
            case 0x13: pop(b); pop(a); push(T(truth(a) != truth(b))); break;
            case 0x14: pop(b); push(T(!truth(b))); break;
            case 0x15: pop(b); pop(a); push(T(a == b)); break;
            case 0x16: pop(b); pop(a); push(T(a > b)); break;
            case 0x17: pop(b); pop(a); push(T(a < b)); break;
            case 0x18: pop(b); pop(a); push(T(!(a < b))); break;
            case 0x19: pop(b); pop(a); push(T(!(a > b))); break;
            case 0x1A: pop(b); pop(a); push(T(a != b)); break;
            case 0x1B: pop(b); pop(a); push(T(!(truth(a) && truth(b)))); break;
            case 0x1C: pop(b); pop(a); push(T(!truth(a) && !truth(b))); break;
            case 0x1D: pop(b); pop(a); push(T(truth(a) == truth(b))); break;
            case 0x21: pop(b); pop(a); push(b < a ? b : a); break;
            case 0x22: pop(b); pop(a); push(b > a ? b : a); break;
            case 0x31:
            case 0x32:
                if constexpr (M::is_float) {
                    pop(b);
                    push(T(lo == 0x31 ? std::sin(double(b)) : std::cos(double(b))));
                    break;
                } else {
                    return ZKRPN_E_NOT_ALLOWED;
                }
            default:
                return ZKRPN_E_UNKNOWN;
            }
            break;
        case 0x5: {
            if (lo < 1 || lo > 8)
                return ZKRPN_E_UNKNOWN;
            T x, t{};
            pop(b);
            if (lo == 0x03 || lo == 0x05 || lo == 0x06) {
                x = b;
            } else {
                pop(a);
                x = a;
                t = b;
            }
            T r = T(0);
            const uint32_t k = ctx->historyIndex;
            if (k >= ZKRPN_HISTORY_SLOTS) {
                raise(ZKRPN_E_HISTORY);
            } else {
                uint8_t *slot = ctx->historyValue + sizeof(T) * k;
                if (ctx->historyValid[k]) {
                    T p;
                    std::memcpy(&p, slot, sizeof(T));
                    r = T(M::history(lo, p, x, t));
                }
                std::memcpy(slot, &x, sizeof(T));
                ctx->historyValid[k] = 1;
                ctx->historyIndex = k + 1;
            }
            push(r);
            break;
        }
        case 0x6:
            if (lo < 1 || lo > 6)
                return ZKRPN_E_UNKNOWN;
            if constexpr (M::is_unsigned) {
                switch (lo) {
                case 0x01: pop(b); pop(a); push(T(a & b)); break;
                case 0x02: pop(b); pop(a); push(T(a | b)); break;
                case 0x03: pop(b); pop(a); push(T(a ^ b)); break;
                case 0x04: pop(b); push(T(~b)); break;
                case 0x05: pop(b); pop(a); push(M::shl(a, b)); break;
                default: pop(b); pop(a); push(M::shr(a, b)); break;
                }
                break;
            } else {
                return ZKRPN_E_NOT_ALLOWED;
            }
        case 0x8:
            if (lo != 0x01)
                return ZKRPN_E_UNKNOWN;
            pop(*result);
            if (*result == T(0)) {
                pos = words - 1;  // a false stage: the next call comes back here
            } else {
                ctx->resumePosition = pos + 1;
                ctx->historyStartIndex = ctx->historyIndex;
                *result = T(0);
            }
            push(*result);
            break;
        default:
            return ZKRPN_E_UNKNOWN;
        }
        if (fault != ZKRPN_OK)
            return fault;
        pos++;
    }

    bool underflow = false;
    if (depth == 0) {
        if constexpr (!M::end_test_after_underflow)
            return ZKRPN_E_UNDERFLOW;
        underflow = true;
    } else {
        *result = stack[--depth];
    }
    if (*result != T(0) && pos <= words)
        ctx->resumePosition = 0;
    return underflow ? ZKRPN_E_UNDERFLOW : ZKRPN_OK;
}

}  // namespace zkrpn
