// Records the status of every statistics set a bus-statistics object hands
// to its event callback, with counting started (for the channel life-cycle
// tests of both CAN back ends).
#pragma once

#include <cstdint>
#include <vector>

#include "can/zkcanbusstat.h"

// 0 when counting runs and the events are recorded into `statuses`.
inline int32_t can_stat_record_statuses(ZkSCanBusStat *stat, std::vector<int32_t> *statuses)
{
    ZkCanBusStat_connectEvent(
        stat, [](void *u, ZkSCanBusStatData *d) { static_cast<std::vector<int32_t> *>(u)->push_back(d->status); },
        statuses);
    return ZkCanBusStat_start(stat);
}
