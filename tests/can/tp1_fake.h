// Recording stand-ins of the classic CAN type-1 module's back-end entry
// points (tests only). The library carries the real back end
// (can/can_tp1_backend*.cpp, tested with the module's model in tests/io);
// this program links these in its place, so every entry point the channel
// API calls must have a stand-in here.
#pragma once

#include <string>
#include <vector>

#include "can/zkcanhw.h"

struct backend_call {
    std::string name;
    ZkSCanCh *ch;
};

struct backend_fake_state {
    std::vector<backend_call> calls;
    int32_t code = 0;
    int32_t state = 0;
    int32_t wakeup = 0;
    void reset() { *this = {}; }
    bool called(const std::string &name) const
    {
        for (const backend_call &c : calls)
            if (c.name == name)
                return true;
        return false;
    }
};

extern backend_fake_state tp1_fake;
