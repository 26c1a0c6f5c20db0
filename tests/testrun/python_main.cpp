// The interpreter tests run in one process with one interpreter (CPython 2.7
// cannot be started twice) on one board that is never reset: the
// interpreter's objects live on the board heap.
#include <gtest/gtest.h>

#include "python_fixture.h"
#include "testrun/pyport.h"
#include "testrun/python_init.h"

std::vector<testrun_msg> startup_msgs;

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "fast");
    board_test_reset();
    testrun_board_up();
    if (testrun_python_start() != 0)
        return 1;
    // Start-up's own messages, for the start-up tests.
    startup_msgs = testrun_msgs();
    return RUN_ALL_TESTS();
}
