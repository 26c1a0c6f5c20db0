/*
 * Collects a channel's wake-up filter in a config record and passes it to the back end through the
 * channel's signals. A setter checks the object and its argument, returns early when the value
 * equals the last one set, and otherwise writes the record and its change bit under the interrupt
 * lock. No filter value goes out until apply is called. The channel names one current object;
 * older ones wait in a global list until the channel is destroyed.
 */
#include "can/zkcanpn.h"

#include <cstring>

#include "can/zkcanch.h"
#include "can/zkcanhw.h"
#include "can/zkcanprint.h"
#include "frame/heap.h"
#include "frame/intlock.h"

const char g_ZkCanPnDefaultDescriptor[] = "ZkCanPn";

namespace {

bool has_pn_transceiver(const ZkSCanCh *ch) { return ch->inventory.transceiver[ZKCAN_PN_TRANSCEIVER].supported != 0; }

// The live-object check comes first because the later ones read pn->channel. A missing transceiver
// (258) is reported ahead of a channel without a back end or not initialized (129).
int32_t check(ZkSCanPn *pn, const char *func, zkcan_place *at)
{
    if (int32_t r = zkcan_check_object(pn, "ZkSCanPn", g_ZkCanPnDefaultDescriptor, "Pn", func, at))
        return r;
    if (!has_pn_transceiver(pn->channel))
        return 258;
    if (!pn->channel->backEnd || !pn->channel->initialized)
        return 129;
    return 0;
}

void change(ZkSCanPn *pn, uint32_t bit)
{
    // The caller holds the lock.
    pn->config.changeMask |= bit;
}

}  // namespace

// Takes the first band whose bound lies above the rate, so the table must stay in ascending order.
// 83333 is not below 75000 but is below 120000 and gives 100000; a bound itself falls into the
// next band, so 75000 also gives 100000. 0 gives 50000.
uint32_t ZkCanPn_findPNBaudRate(uint32_t r)
{
    static constexpr struct {
        uint32_t below, rate;
    } bands[] = {{75000, 50000}, {120000, 100000}, {187500, 125000}, {375000, 250000}, {750000, 500000}};
    for (const auto &b : bands)
        if (r < b.below)
            return b.rate;
    return 1000000;
}

// Objects a channel made but no longer names: they stay alive (a caller may
// hold one), and the channel's destruction frees them with the current one.
namespace {
struct pn_retired {
    ZkSCanPn *pn;
    pn_retired *next;
};
pn_retired *retired;
}  // namespace

int32_t ZkCanPn_create(ZkSCanPn **out, void *ch_arg)
{
    const char *func = "ZkCanPn_create";
    if (!ch_arg) {
        ZKCAN_WARN_NULL(g_ZkCanPnDefaultDescriptor, "Ch", func);
        return 1;
    }
    if (!out) {
        ZKCAN_WARN_NULL(g_ZkCanPnDefaultDescriptor, "pPn", func);
        return 1;
    }
    ZkSCanCh *ch = ZkCanHw_recoverFromLegacyChannel(ch_arg);
    if (!ch) {
        ZKCAN_WARN_TYPE(g_ZkCanDefaultDescriptor, func);
        return 128;
    }
    if (!zkcan_type_is(ch, "ZkSCanCh"))
        return 128;
    *out = nullptr;
    auto *pn = static_cast<ZkSCanPn *>(zkcan_object_new(sizeof(ZkSCanPn), "ZkSCanPn"));
    if (!pn) {
        ZKCAN_ERROR_ALLOC(g_ZkCanPnDefaultDescriptor, func);
        return 3;
    }
    // The list node is allocated before the channel is touched, so running out of memory leaves
    // the old object current and only the new one has to be freed.
    if (ch->pn) {
        auto *r = static_cast<pn_retired *>(hblib_calloc(1, sizeof(pn_retired)));
        if (!r) {
            zkcan_object_free(pn);
            ZKCAN_ERROR_ALLOC(g_ZkCanPnDefaultDescriptor, func);
            return 3;
        }
        *r = {ch->pn, retired};
        retired = r;
    }
    pn->channel = ch;
    *out = pn;
    ch->pn = pn;
    // The default format is set without a change bit. The 0xFF and 0xFFFFFFFF values below are
    // ones the setters refuse, so a first valid call never looks like a repeat.
    pn->config.format = 1;
    pn->lastFormat = 0xFF;
    pn->lastId = 0xFFFFFFFFu;
    pn->lastDataIgnore = 0xFF;
    pn->lastDataLen = 0xFF;
    // With 258 the object still exists in *out and in the channel, but the setters, apply, start
    // and stop refuse it with 258 too.
    return has_pn_transceiver(ch) ? 0 : 258;
}

void ZkCanPn_forget() { retired = nullptr; }

void ZkCanPn_destroyAll(ZkSCanCh *ch)
{
    if (zkcan_check_object(ch, "ZkSCanCh", g_ZkCanPnDefaultDescriptor, "Ch", "ZkCanPn_destroyAll", ZKCAN_HERE))
        return;
    // p points at the link leading to the current node, so removing the head needs no special
    // case.
    for (pn_retired **p = &retired; *p;) {
        pn_retired *r = *p;
        if (r->pn->channel == ch) {
            *p = r->next;
            zkcan_object_free(r->pn);
            zkcan_free(r);
        } else {
            p = &r->next;
        }
    }
    zkcan_object_free(ch->pn);
    ch->pn = nullptr;
}

int32_t ZkCanPn_setBaudRate(ZkSCanPn *pn, uint32_t rate)
{
    const char *func = "ZkCanPn_setBaudRate";
    if (int32_t r = check(pn, func, ZKCAN_HERE))
        return r;
    uint32_t mapped = ZkCanPn_findPNBaudRate(rate);
    if (mapped != rate)
        ZKCAN_INFO(func, 163, "Baud rate %u is not supported by partial networking feature!", rate);
    // lastBaudRate starts at 0 and no mapped rate is 0, so the first call always records. The
    // mapped rate is compared: 83333 after 100000 changes nothing.
    if (mapped == pn->lastBaudRate)
        return 0;
    {
        zk_int_guard lock;
        pn->config.baudRate = mapped;
        change(pn, ZKCAN_PN_CHG_BAUDRATE);
    }
    pn->lastBaudRate = mapped;
    return 0;
}

int32_t ZkCanPn_setId(ZkSCanPn *pn, uint32_t id, int32_t format)
{
    if (int32_t r = check(pn, "ZkCanPn_setId", ZKCAN_HERE))
        return r;
    if (format != 1 && format != 2)
        return 33;
    if ((format == 1 && (id & ~0x7FFu)) || (format == 2 && (id & 0xE0000000u)))
        return 34;
    if (id == pn->lastId && uint8_t(format) == pn->lastFormat)
        return 0;
    {
        zk_int_guard lock;
        pn->config.id = id;
        pn->config.format = format;
        change(pn, ZKCAN_PN_CHG_ID);
    }
    pn->lastId = id;
    pn->lastFormat = uint8_t(format);
    return 0;
}

int32_t ZkCanPn_setIdMask(ZkSCanPn *pn, uint32_t mask)
{
    if (int32_t r = check(pn, "ZkCanPn_setIdMask", ZKCAN_HERE))
        return r;
    // Any 32-bit value is a valid mask, so no start value could mean "not yet set"; bit 0 tells
    // that, and a first mask of 0 is still recorded.
    if ((pn->setFlags & 1) && mask == pn->lastIdMask)
        return 0;
    {
        zk_int_guard lock;
        pn->config.idMask = mask;
        change(pn, ZKCAN_PN_CHG_IDMASK);
    }
    pn->lastIdMask = mask;
    pn->setFlags |= 1;
    return 0;
}

int32_t ZkCanPn_setDataLen(ZkSCanPn *pn, uint32_t length)
{
    if (int32_t r = check(pn, "ZkCanPn_setDataLen", ZKCAN_HERE))
        return r;
    if (length > 8)
        return 257;
    if (uint8_t(length) == pn->lastDataLen)
        return 0;
    {
        zk_int_guard lock;
        pn->config.dataLen = length;
        change(pn, ZKCAN_PN_CHG_DATALEN);
    }
    pn->lastDataLen = uint8_t(length);
    return 0;
}

int32_t ZkCanPn_setDataMask(ZkSCanPn *pn, const uint8_t *mask)
{
    const char *func = "ZkCanPn_setDataMask";
    if (!pn) {
        ZKCAN_WARN_NULL(g_ZkCanPnDefaultDescriptor, "Pn", func);
        return 1;
    }
    if (!mask) {
        ZKCAN_WARN_NULL(g_ZkCanPnDefaultDescriptor, "pDataMask", func);
        return 1;
    }
    if (int32_t r = check(pn, func, ZKCAN_HERE))
        return r;
    if ((pn->setFlags & 2) && std::memcmp(mask, pn->lastDataMask, 8) == 0)
        return 0;
    {
        zk_int_guard lock;
        // The record holds one 32-bit word per mask byte, so a memcpy would pack the bytes into
        // the first two words.
        for (int i = 0; i < 8; ++i)
            pn->config.dataMask[i] = mask[i];
        change(pn, ZKCAN_PN_CHG_DATAMASK);
    }
    std::memcpy(pn->lastDataMask, mask, 8);
    pn->setFlags |= 2;
    return 0;
}

int32_t ZkCanPn_setDataIgnore(ZkSCanPn *pn, int32_t ignore)
{
    if (int32_t r = check(pn, "ZkCanPn_setDataIgnore", ZKCAN_HERE))
        return r;
    if (ignore != 0 && ignore != 1)
        return 259;
    if (uint8_t(ignore) == pn->lastDataIgnore)
        return 0;
    {
        zk_int_guard lock;
        pn->config.dataIgnore = uint32_t(ignore);
        change(pn, ZKCAN_PN_CHG_DATAIGNORE);
    }
    pn->lastDataIgnore = uint8_t(ignore);
    return 0;
}

int32_t ZkCanPn_apply(ZkSCanPn *pn)
{
    if (int32_t r = check(pn, "ZkCanPn_apply", ZKCAN_HERE))
        return r;
    // Passes a pointer to the live record, not a copy, and leaves the change mask as it is.
    return ZkBusSignal_callSynchron(&pn->channel->signals[ZKCAN_SIG_APPLY_PN], &pn->config);
}

int32_t ZkCanPn_start(ZkSCanPn *pn)
{
    if (int32_t r = check(pn, "ZkCanPn_start", ZKCAN_HERE))
        return r;
    return ZkBusSignal_call(&pn->channel->signals[ZKCAN_SIG_START_PN], nullptr);
}

int32_t ZkCanPn_stop(ZkSCanPn *pn)
{
    if (int32_t r = check(pn, "ZkCanPn_stop", ZKCAN_HERE))
        return r;
    return ZkBusSignal_call(&pn->channel->signals[ZKCAN_SIG_STOP_PN], nullptr);
}
