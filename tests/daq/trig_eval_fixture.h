// Runs trigger equations through the evaluator of a value type, for the
// evaluator tests of every member.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <type_traits>

#include "daq/trig_eqn.h"
#include "support/rpn_stream.h"


// One equation with its trigger context, evaluated call after call.
template <typename T>
struct rpn_trigger {
    rpn_stream s;
    ZkRpnEqn_context ctx{};
    T result{};

    int32_t eval() { return rpn_member<T>::run(s.board.data(), s.bytes(), &ctx, &result); }
};

// The value of a one-stage equation in a fresh context; fails the test on a status.
template <typename T>
T rpn_value(const rpn_stream &s)
{
    rpn_trigger<T> t{s};
    const int32_t rc = t.eval();
    EXPECT_EQ(rc, 0) << "status of the evaluation";
    return t.result;
}

// A constant of the member's own type.
template <typename T>
rpn_stream &rpn_lit(rpn_stream &s, T v)
{
    if constexpr (std::is_same_v<T, float>)
        return s.f32(v);
    else if constexpr (std::is_same_v<T, double>)
        return s.f64(v);
    else if constexpr (sizeof(T) == 8)
        return s.c64(std::is_signed_v<T> ? ZKRPN_INT64 : ZKRPN_UINT64, uint64_t(v));
    else
        return s.c((sizeof(T) == 1 ? ZKRPN_UINT8 : sizeof(T) == 2 ? ZKRPN_UINT16 : ZKRPN_UINT32) +
                       (std::is_signed_v<T> ? 1 : 0),
                   uint32_t(v));
}

// a op b, or op b for a one-operand operator (`a` unused), in member T.
template <typename T>
T rpn_apply(uint32_t op, T a, T b, bool unary = false)
{
    rpn_stream s;
    if (!unary)
        rpn_lit(s, a);
    rpn_lit(s, b).op(op);
    return rpn_value<T>(s);
}

// One operator case of a table: a op b (or op b) gives `expected`.
template <typename T>
struct rpn_case {
    uint32_t op;
    T a, b, expected;
    bool unary = false;
};

template <typename T>
void rpn_expect(std::initializer_list<rpn_case<T>> cases, const char *member)
{
    for (const auto &c : cases) {
        const T got = rpn_apply<T>(c.op, c.a, c.b, c.unary);
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(c.expected)) {
                EXPECT_TRUE(std::isnan(got)) << member << " op " << std::hex << c.op;
                continue;
            }
        }
        EXPECT_EQ(got, c.expected) << member << " op " << std::hex << c.op << std::dec << " a " << +c.a << " b "
                                   << +c.b;
    }
}
