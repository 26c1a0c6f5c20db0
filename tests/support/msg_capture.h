// Messages captured as the module writes them (class, module, number, text),
// through the message module's debug hook; the messages still reach the buffer.
//     msg_capture_start();  ...  EXPECT_TRUE(msg_captured(16, 105));
#pragma once

#include <string>
#include <vector>

#include "host/msg.h"

struct captured_msg {
    int cls, module, number;
    std::string text;
};

inline std::vector<captured_msg> msg_captured_list;

inline int msg_capture_hook(int cls, int, int module, int number, const char *text)
{
    msg_captured_list.push_back({cls, module, number, text});
    return 1;
}

inline void msg_capture_start()
{
    msg_captured_list.clear();
    msg_debug_hook_set(msg_capture_hook);
}

// The first captured message of that module and number, or null.
inline const captured_msg *msg_captured(int module, int number)
{
    for (const captured_msg &m : msg_captured_list)
        if (m.module == module && m.number == number)
            return &m;
    return nullptr;
}

inline unsigned msg_captured_count(int module, int number)
{
    unsigned n = 0;
    for (const captured_msg &m : msg_captured_list)
        n += m.module == module && m.number == number;
    return n;
}
