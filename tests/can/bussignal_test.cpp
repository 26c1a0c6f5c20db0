/*
 * Exercises a signal's table of callbacks: connecting by user pointer, calling in place order,
 * disconnecting by that pointer. Every test gets a zeroed signal and an emptied log, to which the
 * shared callback appends its user number, so a test can check who ran and in what order.
 */
#include "can/zkbussignal.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<int> calls;
int32_t slot_ret(void *user, void *arg)
{
    int id = int(reinterpret_cast<intptr_t>(user));
    calls.push_back(id);
    // With *arg 1, user 2 answers 5, user 3 answers -1 and others 0; a null arg gives 0 but is
    // still logged.
    return arg ? *static_cast<int32_t *>(arg) * (id == 2 ? 5 : id == 3 ? -1 : 0) : 0;
}

void *ud(intptr_t v) { return reinterpret_cast<void *>(v); }

class BusSignalTest : public testing::Test {
protected:
    void SetUp() override { calls.clear(); }
    ZkBusSignal s{};
};

TEST_F(BusSignalTest, EmptyAndNullSignals)
{
    EXPECT_EQ(ZkBusSignal_call(&s, nullptr), 0);
    EXPECT_EQ(ZkBusSignal_call(nullptr, nullptr), 1);
    EXPECT_EQ(ZkBusSignal_callSynchron(&s, nullptr), 0);
    EXPECT_EQ(ZkBusSignal_disconnect(nullptr, ud(1)), 0);
}

TEST_F(BusSignalTest, CountsNonZeroAnswers)
{
    for (int i = 1; i <= 3; ++i)
        ZkBusSignal_connect(&s, ud(i), slot_ret);
    int32_t one = 1;
    EXPECT_EQ(ZkBusSignal_call(&s, &one), 2);  // answers 0, 5, -1
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
}

TEST_F(BusSignalTest, FreePlaceIsReusedInCallOrder)
{
    for (int i = 1; i <= 3; ++i)
        ZkBusSignal_connect(&s, ud(i), slot_ret);
    EXPECT_EQ(ZkBusSignal_disconnect(&s, ud(2)), 0);
    EXPECT_EQ(ZkBusSignal_disconnect(&s, ud(2)), 1);
    // User 4 takes the middle place user 2 left, so it runs before 3.
    ZkBusSignal_connect(&s, ud(4), slot_ret);
    EXPECT_EQ(s.used, 3u);
    ZkBusSignal_call(&s, nullptr);
    EXPECT_EQ(calls, (std::vector<int>{1, 4, 3}));
}

TEST_F(BusSignalTest, FullTableAndNullArgumentsAreIgnored)
{
    // The 129th connect also returns 0; only the used count shows it was dropped.
    for (int i = 1; i <= 129; ++i)
        EXPECT_EQ(ZkBusSignal_connect(&s, ud(i), slot_ret), 0);
    EXPECT_EQ(ZkBusSignal_connect(&s, nullptr, slot_ret), 0);
    EXPECT_EQ(s.used, 128u);
    ZkBusSignal_call(&s, nullptr);
    EXPECT_EQ(calls.size(), 128u);
}

TEST_F(BusSignalTest, DisconnectClearsOnlyTheLowerPlaceAndSynchronUsesPlaceZero)
{
    ZkBusSignal_connect(&s, ud(2), slot_ret);
    ZkBusSignal_connect(&s, ud(2), slot_ret);
    int32_t one = 1;
    EXPECT_EQ(ZkBusSignal_callSynchron(&s, &one), 5);
    // Place 1 still holds user 2, but the synchronous call does not fall through to it.
    ZkBusSignal_disconnect(&s, ud(2));
    EXPECT_EQ(s.slot[1], slot_ret);
    EXPECT_EQ(ZkBusSignal_callSynchron(&s, &one), 0);
}

}  // namespace
