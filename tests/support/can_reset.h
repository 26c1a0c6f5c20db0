// The CAN library as it is loaded: no boards, channels or partial-networking
// objects, the ring module fresh, print limits and places at their load
// values (for test fixtures and benchmarks that set CAN channels up).
#pragma once

#include <cstddef>
#include <cstdint>

#include "can/ip_tp1.h"
#include "can/zk8615.h"
#include "can/zkcanboard.h"
#include "can/zkcanch.h"
#include "can/zkcanfd7310.h"
#include "can/zkcanhw.h"
#include "can/zkcanpn.h"
#include "can/zkcanprint.h"
#include "can/zkmcr.h"

// What the ring module keeps for good of every ring ever made: its table
// entry (two pointers, four counts); destroy frees the rest. A loop that
// makes and destroys objects with a ring each may leave this much per ring.
constexpr size_t ZKMCR_ENTRY_BYTES = 2 * sizeof(void *) + 4 * sizeof(uint32_t);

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
