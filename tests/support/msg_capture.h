// Every message the message module takes, as its debug hook sees it: one
// capture for all test programs that check what a module said.
#pragma once

#include <string>
#include <vector>

#include "host/msg.h"

struct captured_msg {
    int cls, module, number;
    std::string text;
};

// The messages since the last msg_capture_start, in order.
inline std::vector<captured_msg> &captured_msgs()
{
    static std::vector<captured_msg> list;
    return list;
}

// Empties the list and hooks it into the message module (whose debug hook
// is the only one: a test that sets its own replaces this).
inline void msg_capture_start()
{
    captured_msgs().clear();
    msg_debug_hook_set([](int cls, int, int module, int number, const char *text) {
        captured_msgs().push_back({cls, module, number, text});
        return 1;
    });
}
