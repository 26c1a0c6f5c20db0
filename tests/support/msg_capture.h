// Messages the image enters, for tests that assert numbers and texts:
//  - msg_capture_take() reads (and quits) the unread entries of the
//    host-visible message buffer as the PC tool would;
//  - msg_capture::install() hooks the message module itself, and every
//    message lands in msg_capture::all as it is taken.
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

struct msg_capture {
    static inline std::vector<captured_msg> all;

    static int hook(int cls, int, int module, int number, const char *text)
    {
        all.push_back({cls, module, number, text ? text : ""});
        return 0;
    }
    static void install()
    {
        all.clear();
        msg_debug_hook_set(hook);
    }
    static bool has(int number)
    {
        for (const captured_msg &m : all)
            if (m.number == number)
                return true;
        return false;
    }
    static const captured_msg *find(int number)
    {
        for (const captured_msg &m : all)
            if (m.number == number)
                return &m;
        return nullptr;
    }
};
