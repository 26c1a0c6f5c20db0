// Messages in tests, two ways: what the image has entered since the last
// look, read (and quit) from the host-visible message buffer as the PC tool
// would (msg_capture_take); or every message as the message module hands it
// to its debug hook (msg_capture_start, captured_msgs).
#pragma once

#include <string>
#include <vector>

#include "host/msg.h"

struct captured_msg {
    int cls;
    int module;
    int number;
    std::string text;
};

// Takes every unread entry out of the buffer and returns it, oldest first.
std::vector<captured_msg> msg_capture_take();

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

// The same list with look-ups by message number, for tests that only ask
// whether a message came.
struct msg_capture {
    static inline std::vector<captured_msg> &all = captured_msgs();

    static void install() { msg_capture_start(); }
    static const captured_msg *find(int number)
    {
        for (const captured_msg &m : all)
            if (m.number == number)
                return &m;
        return nullptr;
    }
    static bool has(int number) { return find(number) != nullptr; }
};
