// Recording stand-ins of the back ends' entry points (tests only).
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
    int32_t setup_code = 0;  // answer of ZkCanCore2_setupChannel
    ZkBusSlot rx_slot = nullptr;
    void reset() { *this = {}; }
    bool called(const std::string &name) const
    {
        for (const backend_call &c : calls)
            if (c.name == name)
                return true;
        return false;
    }
};

extern backend_fake_state core2_fake;
