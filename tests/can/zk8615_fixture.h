// The CAN FD module's driver on the simulated module: access path chosen,
// channel 1 (and 2 where a test asks) initialised.
#pragma once

#include <cstring>

#include "can/zk8615.h"
#include "can/zkcanprint.h"
#include "canfd_fixture.h"

class Zk8615Test : public CanFdTest {
protected:
    Zk8615Ch ch{};
    Zk8615Ch ch2{};

    void SetUp() override
    {
        CanFdTest::SetUp();
        zk8615_forget();
        zkcan_print_reset();
        Zk8615Board_init(addr);
        ASSERT_EQ(Zk8615Ch_init(&ch, addr, 1), 0);
    }

    uint16_t reg(uint32_t offset) { return board::canfd_module_peek(mod, offset); }
    uint32_t reg32(uint32_t offset) { return reg(offset) | uint32_t(reg(offset + 2)) << 16; }
};
