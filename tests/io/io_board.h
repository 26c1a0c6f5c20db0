// A board brought up for the slave-processor drivers, with the dual-port
// memory of one module in slot 3 and no peer yet.
#pragma once

#include "frame/slot.h"
#include "platform/cpu.h"
#include "platform/dpm_model.h"
#include "platform/mslave_peer.h"
#include "support/board_test.h"
#include "support/board_up.h"

constexpr uint32_t IO_MODULE = 0x06000006u + 3 * 0x200000u;  // module address of slot 3

class IoBoardTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        board_up();
        // waits of seconds take fewer passes: one poll is 100 µs
        board::cpu_set_poll_step(board::time_rate() / 10000);
        dpm = board::dpm_model_install(IO_MODULE, 0x8000);
    }
    void TearDown() override
    {
        board::mslave_peer_detach_all();
        board::dpm_model_remove_all();
    }

    // Seconds of virtual time since `start` (time-base ticks).
    static double seconds_since(uint64_t start)
    {
        return double(board::tb_read() - start) / double(board::time_rate());
    }

    board::dpm_model *dpm = nullptr;
};
