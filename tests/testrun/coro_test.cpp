#include <cfenv>
#include <cstdint>
#include <vector>

#include "testrun/coro.h"
#include "testrun/zkqsx_heap.h"
#include "testrun_fixture.h"

namespace {

class CoroTest : public TestrunBoard {};

// Bodies record what they saw; the tests drive them.
std::vector<co_value> seen;

co_value echo_plus_one(co_value v)
{
    seen.push_back(v);
    return v + 1;
}

co_value two_halves(co_value v)
{
    seen.push_back(v);
    co_value w = co_resume(v * 10);  // first half ends here
    seen.push_back(w);
    return w * 100;
}

TEST_F(CoroTest, SizeBelowMinimumIsRefusedWithMessage)
{
    EXPECT_EQ(co_create(echo_plus_one, nullptr, 3999), nullptr);
    ASSERT_EQ(testrun_msgs().size(), 1u);
    EXPECT_EQ(testrun_msgs()[0].cls, MSG_MC_ERROR);
    EXPECT_EQ(testrun_msgs()[0].module, 0);
    EXPECT_EQ(testrun_msgs()[0].text, "(co_create): size 3999 is too small. Mut be at least 4000");

    alignas(16) static unsigned char buf[3999];
    EXPECT_EQ(co_create(echo_plus_one, buf, 3999), nullptr);  // supplied stacks too
}

TEST_F(CoroTest, AllocatedStackIsRoundedUpToPagesLessSlack)
{
    struct { int32_t asked, owned; } cases[] = {{4000, 4064}, {4096, 4064}, {4097, 8160}, {65536, 65504}};
    for (auto c : cases) {
        co_record *co = co_create(echo_plus_one, nullptr, c.asked);
        ASSERT_NE(co, nullptr) << c.asked;
        EXPECT_EQ(co->owned_stack_size, c.owned) << c.asked;
        auto top = reinterpret_cast<uintptr_t>(co->stack_base) + static_cast<uint32_t>(c.owned);
        EXPECT_LE(reinterpret_cast<uintptr_t>(co + 1), top);
        EXPECT_GT(reinterpret_cast<uintptr_t>(co) + 2 * sizeof(co_record), top);  // the record is at the top
        EXPECT_EQ(co->last_caller, nullptr);
        EXPECT_EQ(co->resume_target, nullptr);
        EXPECT_EQ(co->user_word, nullptr);
        co_delete(co);
    }
    EXPECT_TRUE(testrun_msgs().empty());
}

TEST_F(CoroTest, SuppliedStackHoldsTheRecordAndIsNotFreed)
{
    alignas(16) static unsigned char buf[4000];
    co_record *co = co_create(echo_plus_one, buf, 4000);
    ASSERT_NE(co, nullptr);
    EXPECT_EQ(co->owned_stack_size, 0);
    EXPECT_EQ(co->stack_base, buf);
    EXPECT_GE(reinterpret_cast<unsigned char *>(co), buf + 4000 - 2 * sizeof(co_record));
    EXPECT_LE(reinterpret_cast<unsigned char *>(co + 1), buf + 4000);
    seen.clear();
    EXPECT_EQ(co_call(co, 5), 6);
    co_delete(co);  // nothing to free: the buffer still serves
    EXPECT_EQ(co_call(co, 7), 8);
}

TEST_F(CoroTest, BodyRestartsFromItsStartOnEveryCallAfterReturning)
{
    seen.clear();
    co_record *co = co_create(echo_plus_one, nullptr, 4000);
    ASSERT_NE(co, nullptr);
    EXPECT_EQ(co_call(co, 1), 2);
    EXPECT_EQ(co_call(co, 41), 42);
    EXPECT_EQ(seen, (std::vector<co_value>{1, 41}));
    EXPECT_EQ(co_current, &co_main);
    EXPECT_EQ(co->last_caller, &co_main);
    co_delete(co);
}

TEST_F(CoroTest, ResumeSuspendsAndTheNextCallContinues)
{
    seen.clear();
    co_record *co = co_create(two_halves, nullptr, 8192);
    ASSERT_NE(co, nullptr);
    EXPECT_EQ(co_call(co, 3), 30);  // suspended in co_resume
    EXPECT_EQ(co_current, &co_main);
    EXPECT_EQ(co_call(co, 4), 400);  // continued, then the body returned
    EXPECT_EQ(co_call(co, 5), 50);   // a fresh body
    EXPECT_EQ(seen, (std::vector<co_value>{3, 4, 5}));
    co_delete(co);
}

// A resumes to whoever called it last: a coroutine B that calls A gets A's
// next co_resume, not the main context.
co_record *co_a = nullptr;

co_value a_body(co_value v)
{
    for (;;)
        v = co_resume(v + 1);
}

co_value b_body(co_value v)
{
    co_value r = co_call(co_a, v);  // A resumes back to B
    return r * 2;
}

TEST_F(CoroTest, ResumeGoesToTheLastCaller)
{
    co_a = co_create(a_body, nullptr, 8192);
    co_record *b = co_create(b_body, nullptr, 8192);
    ASSERT_TRUE(co_a && b);
    EXPECT_EQ(co_call(co_a, 1), 2);  // main -> A -> main
    EXPECT_EQ(co_a->resume_target, &co_main);
    EXPECT_EQ(co_call(b, 10), 22);   // main -> B -> A -> B -> main
    EXPECT_EQ(co_a->resume_target, b);
    EXPECT_EQ(co_a->last_caller, b);
    co_delete(b);
    co_delete(co_a);
}

co_value self_caller(co_value v)
{
    co_value r = co_call(co_current, v + 1);
    seen.push_back(co_current->last_caller == co_current);
    return r;
}

TEST_F(CoroTest, CallingTheRunningCoroutineReturnsAtOnce)
{
    seen.clear();
    co_record *co = co_create(self_caller, nullptr, 4000);
    EXPECT_EQ(co_call(co, 1), 2);
    EXPECT_EQ(seen, (std::vector<co_value>{1}));
    EXPECT_EQ(co_call(&co_main, 9), 9);  // the main context too
    EXPECT_EQ(co_main.last_caller, &co_main);
    co_delete(co);
}

co_value rounding_body(co_value v)
{
    // A new coroutine starts in the default mode, whatever its caller uses.
    seen.push_back(fegetround() == FE_TONEAREST);
    fesetround(static_cast<int>(v));
    feenableexcept(FE_DIVBYZERO);
    for (;;) {
        co_resume(0);
        seen.push_back(fegetround() == static_cast<int>(v) && fegetexcept() == FE_DIVBYZERO);
    }
}

TEST_F(CoroTest, FloatingPointModeIsPerCoroutine)
{
    seen.clear();
    co_record *up = co_create(rounding_body, nullptr, 8192);
    co_record *down = co_create(rounding_body, nullptr, 8192);
    fesetround(FE_TOWARDZERO);
    co_call(up, FE_UPWARD);
    EXPECT_EQ(fegetround(), FE_TOWARDZERO);
    EXPECT_EQ(fegetexcept(), 0);
    co_call(down, FE_DOWNWARD);
    co_call(up, 0);
    co_call(down, 0);
    EXPECT_EQ(fegetround(), FE_TOWARDZERO);
    fesetround(FE_TONEAREST);
    EXPECT_EQ(seen, (std::vector<co_value>{1, 1, 1, 1}));
    volatile double one = 1.0, x = 0.1;
    EXPECT_EQ(one / 3 + x, 1.0 / 3 + 0.1);  // the main context rounds to nearest again
    co_delete(up);
    co_delete(down);
}

co_record *exit_target = nullptr;

co_value exiting_body(co_value v)
{
    co_exit_to(exit_target, v + 100);
}

TEST_F(CoroTest, ExitDeletesTheCoroutineFromTheHelper)
{
    exit_target = &co_main;
    co_record *co = co_create(exiting_body, nullptr, 4000);
    void *stack = co->stack_base;
    EXPECT_EQ(co_call(co, 1), 101);
    ASSERT_NE(co_exit_helper, nullptr);
    EXPECT_EQ(co_exit_helper->owned_stack_size, 0);
    EXPECT_EQ(co_exit_helper->stack_base, static_cast<void *>(stk));
    // The freed stack is the first block the heap hands out again.
    void *again = zkqsx_malloc(4064);
    EXPECT_EQ(again, stack);
    zkqsx_free(again);
    // A second exit goes through the same helper.
    co_record *helper = co_exit_helper;
    co = co_create(exiting_body, nullptr, 4000);
    EXPECT_EQ(co_call(co, 2), 102);
    EXPECT_EQ(co_exit_helper, helper);
}

}  // namespace
