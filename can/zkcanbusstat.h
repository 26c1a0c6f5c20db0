// Bus statistics object of a channel: one per channel whose inventory offers
// bus statistics. The back end reports a record per period (period, time
// stamp, bus load and 17 counts); up to four callbacks hear of each one.
#pragma once

#include <cstdint>

struct ZkSCanCh;

enum : uint32_t {
    ZKCAN_BUSSTAT_COUNTS = 17,
    ZKCAN_BUSSTAT_EVENTS = 4,
};

struct ZkSCanBusStatData {
    double updatePeriod;
    double timeStamp;
    double busLoad;  // 0.0 .. 1.0
    uint32_t counts[ZKCAN_BUSSTAT_COUNTS];
    int32_t status;  // 1 nothing new, 2 new, 3 new and earlier ones lost
};

// The record on the channel's bus-statistics apply signal.
struct ZkSCanBusStatConfig {
    double updatePeriod;
    uint8_t enable;
};

using ZkCanBusStatEventCb = void (*)(void *user_data, ZkSCanBusStatData *data);

struct ZkSCanBusStat {
    char typeName[32];  // "ZkSCanBusStat"
    ZkSCanCh *channel;
    int32_t started;
    struct {
        ZkCanBusStatEventCb cb;
        void *userData;
    } events[ZKCAN_BUSSTAT_EVENTS];
    double appliedPeriod;
    double requestedPeriod;
    int32_t periodChanged;
    ZkSCanBusStatData data;
};

int32_t ZkCanBusStat_create(ZkSCanBusStat **out, ZkSCanCh *ch);
int32_t ZkCanBusStat_destroy(ZkSCanCh *ch);
int32_t ZkCanBusStat_setUpdatePeriod(ZkSCanBusStat *stat, double period);
int32_t ZkCanBusStat_start(ZkSCanBusStat *stat);
int32_t ZkCanBusStat_stop(ZkSCanBusStat *stat);
int32_t ZkCanBusStat_apply(ZkSCanBusStat *stat);
int32_t ZkCanBusStat_getData(ZkSCanBusStat *stat, ZkSCanBusStatData *out);
int32_t ZkCanBusStat_connectEvent(ZkSCanBusStat *stat, ZkCanBusStatEventCb cb, void *user_data);
int32_t ZkCanBusStat_disconnectEvent(ZkSCanBusStat *stat, ZkCanBusStatEventCb cb, void *user_data);
int32_t ZkCanBusStat_getStatus(ZkSCanBusStat *stat, uint8_t *enabled, double *period);
// Slot of the back end's statistics event: (object, ZkSCanBusStatData).
int32_t ZkCanBusStat_signalBusStatEvent(void *stat, void *data);
