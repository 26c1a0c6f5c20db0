// Messages as the message module takes them, for tests that assert numbers
// and texts: install() hooks the module, every message lands in `all`.
#pragma once

#include <string>
#include <vector>

#include "host/msg.h"

struct captured_msg {
    int cls, module, number;
    std::string text;
};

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
