// The messages the image has entered since the last look, read (and quit)
// from the host-visible message buffer as the PC tool would.
#pragma once

#include <string>
#include <vector>

struct captured_msg {
    int cls;
    int module;
    int number;
    std::string text;
};

// Takes every unread entry out of the buffer and returns it, oldest first.
std::vector<captured_msg> msg_capture_take();
