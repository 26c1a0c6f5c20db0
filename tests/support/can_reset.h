// The CAN library as it is loaded: no boards, channels or partial-networking
// objects, the ring module fresh, print limits and places at their load
// values (for test fixtures and benchmarks that set CAN channels up).
#pragma once

#include "can/ip_tp1.h"
#include "can/zk8615.h"
#include "can/zkcanboard.h"
#include "can/zkcanch.h"
#include "can/zkcanfd7310.h"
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
    zkcan_objects_forget();
}

// The same, and the CAN FD module's drivers as loaded: no access path chosen,
// no module identified.
inline void canfd_drivers_forget()
{
    ip_tp1_forget();
    zkcanfd7310_forget();
    zk8615_forget();
    can_library_forget();
}
