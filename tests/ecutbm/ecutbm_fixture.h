// A board with messages and time stamps for the ECU time-base manager's
// tests: messages of module 0 are captured, the time base moves on demand.
#pragma once

#include <string>
#include <vector>

#include "host/msg.h"
#include "kernel/ts.h"
#include "platform/cpu.h"
#include "support/board_test.h"
#include "support/board_up.h"

class EcuTbmTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        board_up({.host_services = false});
        texts().clear();
        msg_debug_hook_set(capture);
    }
    void TearDown() override { msg_debug_hook_set(nullptr); }

    // Moves the board's time base on by whole ticks closest to `seconds`.
    static void advance(double seconds) { board::time_advance(uint64_t(seconds / ts_mit_period_get() + 0.5)); }

    static std::vector<std::string> &texts()
    {
        static std::vector<std::string> t;
        return t;
    }

private:
    static int capture(int, int, int module, int, const char *text)
    {
        if (module == 0)
            texts().push_back(text);
        return 1;
    }
};
