// A host that writes an invalid simState: before the first background pass
// (its queued write is served in that pass, before the state step) nothing is
// established yet, so the request is answered with the state the start-up
// entered; later with the state established. Once, and the image goes on.
#include <gtest/gtest.h>

#include <climits>
#include <tuple>
#include <vector>

#include "frame/appframe.h"
#include "frame_neighbours.h"
#include "host/msg.h"

namespace {

class SimStateFirstPass : public FrameTest, public ::testing::WithParamInterface<std::tuple<int32_t, int32_t>> {};

TEST_P(SimStateFirstPass, InvalidRequestIsAnsweredWithTheStartState)
{
    const auto [start, invalid] = GetParam();
    power_up();
    simState = start;
    ymi_init();
    ymi_main_startup();

    simState = invalid;
    for (int i = 0; i < 5; i++)
        ymi_background_pass();

    EXPECT_EQ(simState, start);
    EXPECT_EQ(lastSimState, start);
    size_t warnings = 0;
    for (const frame_msg &m : msgs())
        if (m.module == MSG_SM_FRAME && m.number == 602) {
            warnings++;
            EXPECT_EQ(m.text, "Invalid simState value " + std::to_string(invalid) +
                                  " was set. simState has been restored to " + std::to_string(start));
        }
    EXPECT_EQ(warnings, 1u) << "refused once, not in every pass";

    const unsigned long steps = base_steps();
    run_for(0.05);
    if (start == 2)
        EXPECT_GT(base_steps(), steps) << "the model runs on";
    else
        EXPECT_EQ(base_steps(), steps);
}

INSTANTIATE_TEST_SUITE_P(StartStates, SimStateFirstPass,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Values(-1, 3, INT32_MIN)));

// The same request once a state is established (STOP and PAUSE; RUN is
// covered with the frame's own tests): that state stands, the model stays.
class SimStateEstablished : public SimStateFirstPass {};

TEST_P(SimStateEstablished, InvalidRequestKeepsTheState)
{
    const auto [state, invalid] = GetParam();
    power_up();
    ymi_init();
    ymi_main_startup();
    ymi_background_pass();
    simState = state;
    ymi_background_pass();
    ASSERT_EQ(lastSimState, state);
    const size_t from = msgs().size();
    const unsigned long steps = base_steps();

    simState = invalid;
    for (int i = 0; i < 5; i++)
        ymi_background_pass();
    EXPECT_EQ(simState, state);
    EXPECT_EQ(lastSimState, state);
    std::vector<int> numbers;
    for (size_t i = from; i < msgs().size(); i++)
        if (msgs()[i].module == MSG_SM_FRAME)
            numbers.push_back(msgs()[i].number);
    EXPECT_EQ(numbers, std::vector<int>{602});
    run_for(0.05);
    EXPECT_EQ(base_steps(), steps);
}

INSTANTIATE_TEST_SUITE_P(StopAndPause, SimStateEstablished,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Values(-1, 3, INT32_MIN)));

}  // namespace
