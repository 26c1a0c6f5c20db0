// Shared by the test runtime's tests: a board with its heaps up and every
// message captured.
#pragma once

#include <string>
#include <vector>

#include "host/msg.h"
#include "support/board_test.h"
#include "support/board_up.h"

struct testrun_msg {
    int cls, module, number;
    std::string text;
};

inline std::vector<testrun_msg> &testrun_msgs()
{
    static std::vector<testrun_msg> msgs;
    return msgs;
}

inline int testrun_capture(int cls, int, int module, int number, const char *text)
{
    testrun_msgs().push_back({cls, module, number, text});
    return 1;
}

// The board as board initialisation leaves it, messages going to the list.
inline void testrun_board_up()
{
    testrun_msgs().clear();
    board_up({.messages = false, .time_stamps = false, .host_services = false});
    msg_module_clear();
    msg_debug_hook_set(testrun_capture);
}

class TestrunBoard : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        testrun_board_up();
    }
};
