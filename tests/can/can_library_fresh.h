// The CAN library as after load, for fixtures and benchmarks on a board that
// is already up: the ring module initialised, no boards, channels, slot table
// or partial networking, print limits back, external interrupts on.
#pragma once

#include "can/zkcanboard.h"
#include "can/zkcanch.h"
#include "can/zkcanhw.h"
#include "can/zkcanpn.h"
#include "can/zkcanprint.h"
#include "can/zkmcr.h"
#include "platform/cpu.h"

inline void can_library_fresh()
{
    zkmcr_forget();
    zkmcr_init();
    ZkCanBoard_forget();
    ZkCanCh_forget();
    ZkCanHw_forget();
    ZkCanPn_forget();
    zkcan_print_reset();
    board::msr_write(board::msr_read() | board::MSR_EE);
}
