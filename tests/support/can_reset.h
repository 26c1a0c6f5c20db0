// The CAN library as it is loaded: no boards, channels or partial-networking
// objects, the ring module fresh, print limits and places at their load
// values (for test fixtures and benchmarks that set CAN channels up).
#pragma once

#include "can/zkcanboard.h"
#include "can/zkcanch.h"
#include "can/zkcanhw.h"
#include "can/zkcanpn.h"
#include "can/zkcanprint.h"
#include "can/zkmcr.h"

inline void can_library_forget()
{
    zkmcr_forget();
    zkmcr_init();
    ZkCanBoard_forget();
    ZkCanCh_forget();
    ZkCanHw_forget();
    ZkCanPn_forget();
    zkcan_print_reset();
}
