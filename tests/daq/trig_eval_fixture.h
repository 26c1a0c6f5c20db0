// Runs trigger equations through the evaluator of a value type, for the
// evaluator tests of every member.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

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
