// Recording stand-in of the CAN FD back end's entry points (tests only).
#pragma once

#include <string>
#include <vector>

#include "can/zkcanhw.h"

struct core2_call {
    std::string name;
    ZkSCanCh *ch;
};

struct core2_fake_state {
    std::vector<core2_call> calls;
    int32_t code = 0;
    int32_t state = 0;
    int32_t wakeup = 0;
    void reset() { *this = {}; }
};

extern core2_fake_state core2_fake;
