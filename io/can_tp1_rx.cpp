// CAN type-1 reception: the slave's updates drained from the data rings into
// the message objects, decoded on read; the module timer's counts and the
// synchronisation of that timer with the master's time base.
#include <cmath>
#include <cstring>

#include "can/zkmcr.h"
#include "frame/heap.h"
#include "frame/idt.h"
#include "frame/intc.h"
#include "frame/intlock.h"
#include "frame/saturate.h"
#include "frame/slot.h"
#include "io/can_tp1.h"
#include "io/zkio.h"
#include "io/zksint.h"
#include "kernel/ts.h"

namespace {

constexpr double FIXED_TICK = 1.0 / 3000000.0;
// The low count carries 31 bits, so a full tick count is high * 2^31 + low, and this is the weight
// of one step of the high count.
constexpr double TWO31 = 2147483648.0;

can_tp1_msg_rec *mapped(uint32_t slot, uint32_t client, uint32_t entry) { return can_tp1_msg_at(slot, client, entry); }

// One ring's drain; `store` false hands updates only to receive callbacks.
void drain(uint32_t slot, uint32_t client, bool store)
{
    zkmcom_set set = can_tp1_task_list[slot & 0xF];
    if (set == nullptr || client >= CAN_TP1_CLIENTS)
        return;
    // At most one ring's worth: a slave that keeps writing cannot hold us here.
    for (uint32_t n = 0; n < set[client]->data_len; ++n) {
        // Taken afresh for each update, so the guard is let go between updates instead of being
        // held for the whole ring.
        zk_int_guard lock;
        // Zeroed on each pass, so nothing of the previous update carries over into a shorter one.
        uint32_t w[CAN_TP1_MAX_UPDATE] = {};
        uint32_t entry = 0;
        if (zkmcom_get_entry_varlen(set, client, CAN_TP1_MAX_UPDATE, w, &entry) != 0)
            return;
        can_tp1_msg_rec *m = mapped(slot & 0xF, client, entry);
        if (m == nullptr)
            continue;
        // A callback takes precedence over both the ring and the queue. It runs with the guard
        // held, and w lasts only for this pass, so it must copy whatever it wants to keep.
        if (m->rx_callback != nullptr) {
            m->rx_callback(m, w);
            continue;
        }
        if (!store)
            continue;
        if (m->ring >= 0) {
            can_tp1_ring_write_locked(m, w);
            continue;
        }
        // A write result of 1 is remembered as status 6, which read_queue reports with the next
        // item it decodes.
        if (m->rx_queue != nullptr && zklist_queue_write(m->rx_queue, w) == 1)
            m->read_status = 6;
    }
}

// The last counts go too, so the first delta after a clear is measured from count 0. The id and
// format keep their values.
void clear_fields(can_tp1_msg_rec *m)
{
    m->time = 0;
    m->delta_time = 0;
    m->delay_time = 0;
    m->processed = 0;
    m->length = 0;
    std::memset(m->data, 0, sizeof m->data);
    m->last_count_low = 0;
    m->last_count_high = 0;
}

void clear_entries(zkmcom_client *c, uint32_t max)
{
    // Entries are numbered from 1, and next_entry bounds the walk to the part of the table in use,
    // even if max is larger.
    for (uint32_t e = 1; e <= max && e < c->next_entry; ++e) {
        zkmcom_cmdtbl_entry *t = c->table[e];
        t->update_counter = 0;
        for (uint32_t k = 0; k < t->result_count; ++k)
            t->result[k] = 0;
    }
}

// Returns 5 when nothing is queued, leaving the previously decoded values in place with processed
// at 0. Status 6 is returned once with a decoded item and then reset; otherwise the result is 0.
int read_queue(can_tp1_msg_rec *m)
{
    // The item is decoded straight from the queue's own memory, so the guard must last until the
    // decode is done.
    zk_int_guard lock;
    const auto *item = static_cast<const uint32_t *>(m->rx_queue ? zklist_queue_read_ptr(m->rx_queue) : nullptr);
    if (item == nullptr) {
        m->processed = 0;
        return 5;
    }
    can_tp1_msg_decode(m, item);
    if (m->read_status == 6) {
        m->read_status = 0;
        return 6;
    }
    return 0;
}

}  // namespace

void can_tp1_msg_decode(can_tp1_msg_rec *m, const uint32_t *w) { can_tp1_msg_decode_groups(m, w, m->inform); }

void can_tp1_msg_decode_groups(can_tp1_msg_rec *m, const uint32_t *w, uint32_t groups)
{
    // Only the slot matters here: it selects the tick length used to turn counts into seconds.
    const uint32_t module = m->channel ? m->channel->module : (m->slot << 21);
    // The groups argument can only narrow the decode; a group the message does not carry is never
    // read.
    const uint32_t want = m->inform & groups;
    // Word positions follow the message's layout, decoded or not.
    const uint32_t at_time = (m->inform & CAN_TP1_INF_ID) ? 3 : 0;
    const uint32_t at_delay = at_time + ((m->inform & CAN_TP1_INF_TIME) ? 3 : 0);
    // With id, time and delay all present, they start at words 0, 3 and 6, the length is word 8
    // and the data starts at word 9. With time and data alone, the length is word 3.
    const uint32_t at_data = at_delay + ((m->inform & CAN_TP1_INF_DELAY) ? 2 : 0);
    if (want & CAN_TP1_INF_ID) {
        m->id = (w[0] & 0xFFFFu) | (w[1] & 0xFFFFu) << 16;
        m->format = w[2];
    }
    if (want & CAN_TP1_INF_TIME) {
        const uint32_t t = (w[at_time] & 0xFFFFu) | (w[at_time + 1] & 0xFFFFu) << 16;
        const uint32_t high = w[at_time + 2];
        // Unsigned arithmetic makes the wrap work: from 0x7FFFFFF0 to 0x10 the difference is
        // 0x80000020, and adding 0x80000000 leaves 0x20, or 32 ticks.
        uint32_t d = t - m->last_count_low;
        // The low count runs over 31 bits: across its wrap the distance is
        // the difference plus 2^31.
        if (t < m->last_count_low)
            d += 0x80000000u;
        m->time = can_tp1_tcount2tstamp(module, t, high);
        m->delta_time = static_cast<float>(can_tp1_tcount2tstamp(module, d, 0));
        m->last_count_low = t;
        m->last_count_high = high;
    }
    if (want & CAN_TP1_INF_DELAY) {
        const uint32_t v = (w[at_delay] & 0xFFFFu) | (w[at_delay + 1] & 0xFFFFu) << 16;
        m->delay_time = static_cast<float>(can_tp1_tcount2tstamp(module, v, 0));
    }
    if (want & CAN_TP1_INF_DATA) {
        // A length above 8 from the slave is taken as 8: never more bytes
        // than the message holds.
        const uint32_t length = w[at_data] > 8 ? 8 : w[at_data];
        m->length = length;
        can_tp1_unpack_block_16in8(w + at_data + 1, m->data, length);
    }
    m->processed = 1;
}

int can_tp1_msg_update_all(uint32_t slot, uint32_t client)
{
    drain(slot, client, true);
    return 0;
}

int can_tp1_msg_update_clear(uint32_t slot, uint32_t client)
{
    drain(slot, client, false);
    return 0;
}

int can_tp1_msg_read(can_tp1_msg_rec *m)
{
    if (!can_tp1_msg_is_live(m))
        return 5;
    // This drains the client's whole ring, so updates for other messages on the same client are
    // delivered as well.
    can_tp1_msg_update_all(m->slot, m->client);
    return read_queue(m);
}

int can_tp1_msg_read_from_mem(can_tp1_msg_rec *m)
{
    if (!can_tp1_msg_is_live(m))
        return 5;
    // Sees only what an earlier drain has queued, such as one made by can_tp1_msg_copy_all_to_mem.
    return read_queue(m);
}

void can_tp1_msg_copy_all_to_mem(uint32_t module)
{
    const uint32_t slot = can_tp1_slot(module);
    for (uint32_t q = 0; q < 6; ++q)
        can_tp1_msg_update_all(slot, can_tp1_queue_remapping[q]);
}

uint32_t can_tp1_msg_queue_level(can_tp1_msg_rec *m)
{
    return can_tp1_msg_is_live(m) ? zklist_queue_level(m->rx_queue) : 0;
}

void can_tp1_msg_clear(can_tp1_msg_rec *m)
{
    if (!can_tp1_msg_is_live(m))
        return;
    clear_fields(m);
    // Each reader holds its own decoded fields and last counts, so it is cleared separately.
    for (uint32_t r = 0; r < m->reader_count; ++r)
        clear_fields(m->readers[r]);
}

void can_tp1_all_data_clear(uint32_t module)
{
    const uint32_t slot = can_tp1_slot(module);
    zkmcom_set set = can_tp1_task_list[slot];
    if (set == nullptr)
        return;
    for (uint32_t client = 0; client < 4; ++client) {
        // Emptying the ring comes first, or updates still waiting there would reappear as data
        // after the clear. Receive callbacks still run for them.
        can_tp1_msg_update_clear(slot, client);
        zk_int_guard lock;
        clear_entries(set[client], can_tp1_max_idx[slot][client]);
        for (uint32_t e = 1; e <= can_tp1_max_idx[slot][client]; ++e) {
            can_tp1_msg_rec *m = mapped(slot, client, e);
            if (m == nullptr)
                continue;
            can_tp1_msg_clear(m);
            if (m->ring >= 0)
                zkmcr_clear(static_cast<uint32_t>(m->ring));
            else if (m->rx_queue != nullptr)
                zklist_clear_data(m->rx_queue);
        }
    }
    zkmcom_vardata_update(set[CAN_TP1_SERVICE_CLIENT]);
    zk_int_guard lock;
    clear_entries(set[CAN_TP1_SERVICE_CLIENT], can_tp1_max_idx[slot][CAN_TP1_SERVICE_CLIENT]);
}

void can_tp1_unpack_block_16in8(const uint32_t *words, uint32_t *bytes, uint32_t length)
{
    // The limit also keeps the index into can_len_arr at 8 or below.
    if (length > 8)
        length = 8;
    // The eight bytes are written whatever the length; the words read for it.
    if (!zkio_block_ok(bytes, 8) || !zkio_block_ok(words, can_len_arr[length]))
        return;
    for (uint32_t k = 0; k < 8; ++k)
        bytes[k] = 0;
    for (uint32_t j = 0; j < can_len_arr[length]; ++j) {
        bytes[2 * j] = words[j] & 0xFFu;
        // For an odd length the high half of the last word is not data. With length 5, word 2
        // fills byte 4, and byte 5 stays 0.
        if (2 * j + 1 < length)
            bytes[2 * j + 1] = (words[j] >> 8) & 0xFFu;
    }
}

double can_tp1_time_convert(uint32_t low, uint32_t high) { return (high * TWO31 + low) * FIXED_TICK; }

double can_tp1_tcount2tstamp(uint32_t module, uint32_t low, uint32_t high)
{
    return (high * TWO31 + low) * can_tp1_timerticks[can_tp1_slot(module)];
}

uint32_t can_tp1_time2count(float seconds)
{
    // The division is done in float; 0.5 s gives about 1500000 counts.
    const float v = seconds / static_cast<float>(FIXED_TICK);
    return zk_saturate<uint32_t>(v);
}

uint32_t can_tp1_tstamp2tcount(uint32_t module, float seconds)
{
    const double tick = can_tp1_timerticks[can_tp1_slot(module)];
    // A slot whose tick is not set yields 0 instead of a division by zero.
    if (tick <= 0.0)
        return 0;
    const float v = seconds / static_cast<float>(tick);  // seconds per tick of the slot
    return zk_saturate<uint32_t>(v);
}

void can_tp1_sync_time(uint32_t slot, double seconds)
{
    slot &= 0xF;
    zk_int_guard lock;
    const double tick = can_tp1_timerticks[slot];
    uint32_t high = 0, low = 0;
    // Zero, negative, infinite or NaN seconds leave both counts at 0, which is how
    // can_tp1_timer_synch_reset restarts the timer.
    if (tick > 0.0 && seconds > 0.0 && std::isfinite(seconds)) {
        // The module's counter wraps at 2^47 ticks: so does a time past it.
        const double wrap = 65536.0 * TWO31 * tick;
        const double s = seconds < wrap ? seconds : std::fmod(seconds, wrap);
        // With a tick of 1 µs, 3000 s holds one span of 2147.483648 s, so high is 1 and low is
        // about 852516352.
        high = static_cast<uint32_t>(s / (tick * TWO31)) & 0xFFFFu;
        low = static_cast<uint32_t>((s - high * TWO31 * tick) / tick);
    }
    zkmcom_set set = can_tp1_task_list[slot];
    const uint32_t module = set ? set[0]->user : 0;
    // All three 16-bit parts must be in place before the interrupt below is sent, and the guard
    // keeps two synchronisations from mixing their parts.
    zk7310_dpm_write_fcn(module, CAN_TP1_DPM_SYNC_LOW, 0, static_cast<uint16_t>(low));
    zk7310_dpm_write_fcn(module, CAN_TP1_DPM_SYNC_MID, 0, static_cast<uint16_t>(low >> 16));
    zk7310_dpm_write_fcn(module, CAN_TP1_DPM_SYNC_HIGH, 0, static_cast<uint16_t>(high));
    const uint16_t line = zk7310_module_descriptor_table[slot];
    if (line < ZK7310_INT_DESCRIPTORS)
        if (auto *sender = static_cast<zksint_sender *>(zk7310_int_descriptor_table[line].sender))
            zksint_interrupt(sender, 0);
}

void can_tp1_timer_synch(uint32_t slot)
{
    // Held from reading the time to sending it, so that the value does not age in between.
    // can_tp1_sync_time takes the guard again inside this one.
    zk_int_guard lock;
    can_tp1_sync_time(slot, ts_time_read());
}

void can_tp1_timer_synch_reset(uint32_t slot) { can_tp1_sync_time(slot, 0.0); }

void can_tp1_timecount_set(uint32_t) {}

void can_tp1_bufferwarn_handler2(uint32_t slot)
{
    slot &= 0xF;
    zkmcom_set set = can_tp1_task_list[slot];
    if (set == nullptr)
        return;
    uint16_t client;
    {
        // Reading the client number and clearing the error belong together under one guard, which
        // is released before the drain takes its own.
        zk_int_guard lock;
        client = set[0]->read(set[0]->user, set[0]->status_addr, 0);
        zkmcom_slave_error_clear(set, 0);
    }
    // Any other number is ignored, though its error has already been cleared.
    if (client < 6)
        can_tp1_msg_update_all(slot, client);
    else if (client == CAN_TP1_SERVICE_CLIENT)
        zkmcom_vardata_update(set[CAN_TP1_SERVICE_CLIENT]);
}

void can_tp1_bufferwarn_handler(uint32_t module) { can_tp1_bufferwarn_handler2(can_tp1_slot(module)); }
