// Recording stand-ins of the classic CAN type-1 module's back-end entry
// points (tests only): that back end is not part of the library.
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
