/*
 * Keeps a channel's bus statistics object and passes settings and results between user and back
 * end. Start, stop and apply send a period and an enable flag down through the channel's apply
 * signal; reports come back through ZkCanBusStat_signalBusStatEvent, which stores the record and
 * runs the connected callbacks. A new period takes two steps: it is first noted, then sent by
 * ZkCanBusStat_apply. Reports count only while the object is started, and the status in the stored
 * record tells a reader whether it is new and whether earlier ones were missed.
 */
#include "can/zkcanbusstat.h"

#include <cstring>

#include "can/zkcanch.h"
#include "can/zkcanprint.h"
#include "frame/heap.h"
#include "frame/intlock.h"

namespace {

int32_t check(ZkSCanBusStat *s, const char *func, zkcan_place *at)
{
    return zkcan_check_object(s, "ZkSCanBusStat", g_ZkCanDefaultDescriptor, "Stat", func, at);
}

bool has_back_end(const ZkSCanCh *ch) { return ch->backEnd && ch->initialized; }

// Start and stop differ in the flag they want and the enable they send.
int32_t switch_counting(ZkSCanBusStat *s, int32_t want, const char *func, zkcan_place *at)
{
    if (int32_t r = check(s, func, at))
        return r;
    ZkSCanCh *ch = s->channel;
    uint32_t lock = zk_int_lock();
    // Asking for the state already held succeeds without sending anything.
    if (s->started == want) {
        zk_int_unlock(lock);
        return 0;
    }
    // Carries the applied period, not the requested one: a pending change still waits for
    // ZkCanBusStat_apply.
    ZkSCanBusStatConfig cfg{s->appliedPeriod, uint8_t(want)};
    // Only a start insists on a ready back end; a stop goes out on the signal regardless.
    if (want && !has_back_end(ch)) {
        zk_int_unlock(lock);
        ZKCAN_ERROR_NOT_INIT_IN(at, ZKCAN_AT_OWN, ch->descriptor, func);
        return 129;
    }
    // The call returns how many slots refused. On any refusal started keeps its old value, so
    // repeating the request sends it again rather than ending at the early return above.
    if (ZkBusSignal_call(&ch->signals[ZKCAN_SIG_BUSSTAT_APPLY], &cfg) != 0) {
        zk_int_unlock(lock);
        ZKCAN_WARN_COMM_IN(at, ZKCAN_AT_OWN + 1, ch->descriptor, func);
        return 4;
    }
    s->started = want;
    zk_int_unlock(lock);
    return 0;
}

}  // namespace

int32_t ZkCanBusStat_create(ZkSCanBusStat **out, ZkSCanCh *ch)
{
    const char *func = "ZkCanBusStat_create";
    // Cleared before the other checks, so a failed create leaves the caller with null and not an
    // old pointer.
    if (out)
        *out = nullptr;
    if (!ch) {
        ZKCAN_WARN_NULL(g_ZkCanDefaultDescriptor, "Ch", func);
        return 1;
    }
    if (!out) {
        ZKCAN_WARN_NULL(g_ZkCanDefaultDescriptor, "pStat", func);
        return 1;
    }
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    // A channel has one object, and a second create hands out the same one. Its last record is
    // wiped, but its periods, callbacks and started state stay as they were.
    if (ZkSCanBusStat *s = ch->busStat) {
        zk_int_guard lock;
        s->data.status = ZKCAN_MSG_STATUS_NO_DATA;
        s->data.timeStamp = 0.0;
        s->data.busLoad = 0.0;
        std::memset(s->data.counts, 0, sizeof s->data.counts);
        *out = s;
        return 0;
    }
    if (!ch->inventory.busStat) {
        ZKCAN_ERROR(func, 112, "%s: The selected feature %s is not supported.", ch->descriptor, func);
        return 112;
    }
    auto *s = static_cast<ZkSCanBusStat *>(zkcan_object_new(sizeof(ZkSCanBusStat), "ZkSCanBusStat"));
    if (!s) {
        ZKCAN_ERROR_ALLOC(ch->descriptor, func);
        return 3;
    }
    s->channel = ch;
    s->appliedPeriod = s->requestedPeriod = 1.0;
    s->data.updatePeriod = 1.0;
    s->data.status = ZKCAN_MSG_STATUS_NO_DATA;
    // The object is filled in before the channel points to it, so nobody finds it half set up
    // through ch->busStat.
    zk_int_guard lock;
    ch->busStat = s;
    *out = s;
    return 0;
}

int32_t ZkCanBusStat_destroy(ZkSCanCh *ch)
{
    if (int32_t r = zkcan_ch_check(ch, "Ch", "ZkCanBusStat_destroy", ZKCAN_HERE))
        return r;
    ZkSCanBusStat *s;
    {
        // Detached from the channel under the lock first and freed afterwards, so a later create
        // cannot pick up the freed object.
        zk_int_guard lock;
        s = ch->busStat;
        ch->busStat = nullptr;
    }
    zkcan_object_free(s);
    return 0;
}

int32_t ZkCanBusStat_setUpdatePeriod(ZkSCanBusStat *s, double period)
{
    const char *func = "ZkCanBusStat_setUpdatePeriod";
    if (int32_t r = check(s, func, ZKCAN_HERE))
        return r;
    // Compared in single precision, as the bounds are; NaN is outside.
    const float p = float(period);
    // Written as a negated range so that NaN, which fails both comparisons, is refused. 0.0005
    // gives 48, while 30.0000001 rounds to 30.0f and passes.
    if (!(p >= 0.001f && p <= 30.0f)) {
        ZKCAN_WARNING(func, 48, "%s: The selected bus statistic period of %.4f s exceeds the allowed range (%.4f s to %.4f s).",
                      s->channel->descriptor, period, 0.001, 30.0);
        return 48;
    }
    zk_int_guard lock;
    // Only noted here: the back end hears of it from ZkCanBusStat_apply, and until then
    // ZkCanBusStat_getStatus reports the old period.
    s->requestedPeriod = period;
    s->periodChanged = 1;
    return 0;
}

int32_t ZkCanBusStat_start(ZkSCanBusStat *s) { return switch_counting(s, 1, "ZkCanBusStat_start", ZKCAN_HERE); }
int32_t ZkCanBusStat_stop(ZkSCanBusStat *s) { return switch_counting(s, 0, "ZkCanBusStat_stop", ZKCAN_HERE); }

int32_t ZkCanBusStat_apply(ZkSCanBusStat *s)
{
    const char *func = "ZkCanBusStat_apply";
    if (int32_t r = check(s, func, ZKCAN_HERE))
        return r;
    ZkSCanCh *ch = s->channel;
    // Tested before the pending flag, so a channel without a ready back end answers 129 even when
    // there is nothing to send.
    if (!has_back_end(ch)) {
        ZKCAN_ERROR_NOT_INIT(ch->descriptor, func);
        return 129;
    }
    uint32_t lock = zk_int_lock();
    if (!s->periodChanged) {
        zk_int_unlock(lock);
        return 0;
    }
    s->appliedPeriod = s->requestedPeriod;
    // The enable repeats the current state, so a change of period neither starts nor stops the
    // counting.
    ZkSCanBusStatConfig cfg{s->appliedPeriod, uint8_t(s->started ? 1 : 0)};
    s->periodChanged = 0;
    int32_t refused = ZkBusSignal_call(&ch->signals[ZKCAN_SIG_BUSSTAT_APPLY], &cfg);
    zk_int_unlock(lock);
    if (refused) {
        ZKCAN_WARN_COMM(ch->descriptor, func);
        return 4;
    }
    return 0;
}

int32_t ZkCanBusStat_getData(ZkSCanBusStat *s, ZkSCanBusStatData *out)
{
    const char *func = "ZkCanBusStat_getData";
    if (int32_t r = check(s, func, ZKCAN_HERE))
        return r;
    if (!out) {
        ZKCAN_WARN_NULL(s->channel->descriptor, "pData", func);
        return 1;
    }
    // Copy and mark happen under one lock. The copy keeps the status from before the mark: the
    // first read after a single report shows new data, a second read the same figures with nothing
    // new.
    zk_int_guard lock;
    *out = s->data;
    s->data.status = ZKCAN_MSG_STATUS_NO_DATA;
    return 0;
}

int32_t ZkCanBusStat_connectEvent(ZkSCanBusStat *s, ZkCanBusStatEventCb cb, void *user_data)
{
    const char *func = "ZkCanBusStat_connectEvent";
    if (int32_t r = check(s, func, ZKCAN_HERE))
        return r;
    if (!cb) {
        ZKCAN_WARN_NULL(s->channel->descriptor, "pCb", func);
        return 1;
    }
    zk_int_guard lock;
    // Takes the first free place without looking for duplicates: a pair connected twice is called
    // twice per report and needs two disconnects. With all four places taken the answer is 139.
    for (auto &e : s->events)
        if (!e.cb) {
            e = {cb, user_data};
            return 0;
        }
    return 139;
}

int32_t ZkCanBusStat_disconnectEvent(ZkSCanBusStat *s, ZkCanBusStatEventCb cb, void *user_data)
{
    const char *func = "ZkCanBusStat_disconnectEvent";
    if (int32_t r = check(s, func, ZKCAN_HERE))
        return r;
    if (!cb) {
        ZKCAN_WARN_NULL(s->channel->descriptor, "pCb", func);
        return 1;
    }
    zk_int_guard lock;
    // Callback and user data must both match, and one entry is cleared per call. The gap is
    // skipped when reporting and filled by the next connect.
    for (auto &e : s->events)
        if (e.cb == cb && e.userData == user_data) {
            e = {};
            return 0;
        }
    return 141;
}

int32_t ZkCanBusStat_getStatus(ZkSCanBusStat *s, uint8_t *enabled, double *period)
{
    const char *func = "ZkCanBusStat_getStatus";
    if (int32_t r = check(s, func, ZKCAN_HERE))
        return r;
    if (!enabled) {
        ZKCAN_WARN_NULL(s->channel->descriptor, "pIsEnabled", func);
        return 1;
    }
    if (!period) {
        ZKCAN_WARN_NULL(s->channel->descriptor, "pUpdatePeriod", func);
        return 1;
    }
    zk_int_guard lock;
    *enabled = uint8_t(s->started);
    *period = s->appliedPeriod;
    return 0;
}

int32_t ZkCanBusStat_signalBusStatEvent(void *user, void *arg)
{
    // The back end keeps the object it reports to: one a user's code has
    // destroyed since is no longer live and hears nothing.
    auto *s = static_cast<ZkSCanBusStat *>(user);
    const auto *in = static_cast<const ZkSCanBusStatData *>(arg);
    // Reports that are not wanted still answer 0, because ZkBusSignal_call counts any other answer
    // as a refusal.
    if (!zkcan_type_is(s, "ZkSCanBusStat") || !in || !s->started)
        return 0;
    s->data.updatePeriod = in->updatePeriod;
    s->data.timeStamp = in->timeStamp;
    s->data.busLoad = in->busLoad;
    std::memcpy(s->data.counts, in->counts, sizeof s->data.counts);
    // Worked out from the object's own old status, not the incoming one. Unread reports go from 1
    // to 2 to 3 and stay at 3 until ZkCanBusStat_getData sets 1 again.
    s->data.status = s->data.status == ZKCAN_MSG_STATUS_NO_DATA ? ZKCAN_MSG_STATUS_NEW_DATA : ZKCAN_MSG_STATUS_DATA_LOST;
    for (auto &e : s->events) {
        if (!e.cb)
            continue;
        // Callbacks get the stored record itself, not a copy. Running them does not mark it as
        // read, so a user who never calls ZkCanBusStat_getData sees status 3 from the second
        // report on.
        e.cb(e.userData, &s->data);
        if (!zkcan_type_is(s, "ZkSCanBusStat"))
            return 0;  // a callback destroyed it: its table is gone too
    }
    return 0;
}
