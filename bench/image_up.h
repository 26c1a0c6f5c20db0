// The image's model initialised on a fresh board, as the image starts it: the
// I/O configuration and module addresses set, the CAN FD drivers and the CAN
// blockset as loaded, interrupts on, `task` running. For the benchmarks that
// step the whole model.
#pragma once

#include "frame/appframe.h"
#include "frame/idt.h"
#include "kernel/rud.h"
#include "model/Aurelia_M3.h"
#include "model/canpk/canpk.h"
#include "platform/cpu.h"
#include "support/board_up.h"
#include "support/can_reset.h"

inline void image_up(rud_tcb &task)
{
    board_up({.reset = true});
    zk7310_io_cfg_sections_set();
    zk7310_init_module_address();
    canfd_drivers_forget();
    CANPK_forget();
    board::msr_write(board::msr_read() | board::MSR_EE);
    rud_current_task = &task;
    simState = 2;
    Aurelia_M3_initialize();
    currentTime = Aurelia_M3_M->timePtr;
}
