// A board with a CAN type-1 module in slot 3 whose slave is not yet started:
// the serial channels start it (the module's firmware model serves the
// UARTs behind the serial rings).
#pragma once

#include <cstring>

#include "frame/boot_fixture.h"
#include "frame/cfg.h"
#include "frame/slot.h"
#include "io/can_tp1_start.h"
#include "io/ser_tp1.h"
#include "io/zkser.h"
#include "kernel/timesync.h"
#include "platform/cantp1_model.h"
#include "platform/cpu.h"
#include "platform/dpm_model.h"
#include "platform/mslave_peer.h"
#include "support/board_test.h"
#include "support/board_up.h"
#include "support/can_tp1_up.h"
#include "support/msg_capture.h"
#include "support/ser_board_up.h"

class SerBoardTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        board_up();
        board::cpu_set_poll_step(board::time_rate() / 100000);
        model = ser_board_install();
        msg_capture_take();
    }
    void TearDown() override { ser_board_remove(); }
    board::cantp1_uart &uart(unsigned ch) { return board::cantp1_model_uart(model, ch); }

    board::cantp1_model *model = nullptr;
};
