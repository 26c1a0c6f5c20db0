// A stand-in of the CAN FD module's back end for the blockset's tests, until
// that back end is part of the CAN library: channel set-up wires the channel's
// signals to a perfect controller (apply reports what it was given, the bus
// state follows the bus mode), a board update hands the frames queued here to
// the receive dispatch, and statistics records are published on demand.
#pragma once

#include <deque>
#include <vector>

#include "can/zkcanbusstat.h"
#include "can/zkcanch.h"
#include "platform/canfd_frames.h"

struct canfd_backend_fake_state {
    std::deque<ZkSCanMsgUpdate> pending;  // delivered at the next update
    ZkSCanCh *channel = nullptr;
    ZkBusSlot rx = nullptr;
    ZkBusSlot busState = nullptr;
    ZkBusSlot cfgChanged = nullptr;
    ZkSCanBusStat *stat = nullptr;
    ZkBusSlot statEvent = nullptr;
    int updates = 0;      // update signals seen
    std::vector<ZkSCanMsgItem> transmitted;  // items handed to the module
    int setupCode = 0;    // answer of the channel set-up (5: no hardware)
    int32_t forcedBusState = 0;  // reported after each apply instead of the bus mode's (0: none)
};

extern canfd_backend_fake_state canfd_fake;

void canfd_fake_reset();
// A frame on the bus; `own` marks an own transmission reported back, `flagged`
// one the module flagged (status 4).
void canfd_fake_receive(const board::canfd_frame &f, bool own = false, bool flagged = false);
// The back end reports a statistics record with these counts at `stamp` seconds.
void canfd_fake_publish_stat(double stamp, const uint32_t counts[ZKCAN_BUSSTAT_COUNTS]);
