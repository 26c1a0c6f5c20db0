// A list's ring of sequence-numbered records: the foreground appends one
// record per kept sample and per list event, the background reads them back
// by sequence number and hands them to the data channel. A record is
// complete before the write sequence moves past it, and the reader checks a
// slot's sequence number before and after it sends the record.
#include <atomic>
#include <cstring>

#include "daq/daq_list.h"
#include "frame/heap.h"
#include "platform/memory.h"

namespace {

// Record head offsets in a slot.
enum : uint32_t {
    R_SEQ = 0,
    R_RESERVED = 8,
    R_LENGTH = 12,
    R_TYPE = 16,
    R_VERSION = 17,
    R_TICK = 18,
    R_TIME = 20,
    R_DATA = 28,
};

constexpr uint32_t ADMIN_SIZE = (sizeof(ZkDaq_list_buffer) + 7u) & ~7u;

uint64_t slot_seq(const uint8_t *slot) { return uint64_t(load_be32(slot)) << 32 | load_be32(slot + 4); }

bool start_point_tracked(const ZkDaq_list_configuration &c)
{
    return c.count_mode == 0 && c.sample_period == 0.0 && c.start_delay < 0.0;
}

}  // namespace

uint32_t ZkDaq_Stride(uint32_t element_size) { return (element_size + 7u) & ~7u; }

uint8_t *ZkDaq_Slot(uint8_t *first, uint64_t seq, uint32_t slots, uint32_t stride)
{
    return first + uint64_t(stride) * (seq % slots);
}

int ZkDaq_CreateListBuffer(void *, ZkDaq_list *, uint32_t slots, uint32_t data_size, ZkDaq_ring *out)
{
    *out = {};
    const uint64_t element = uint64_t(data_size) + ZKDAQ_RECORD_HEADER;
    const uint64_t stride = ZkDaq_Stride(uint32_t(element));
    const uint64_t bytes = ADMIN_SIZE + stride * slots;
    if (slots <= ZKDAQ_RING_EVENT_SLOTS || element > 0xFFFFFFFFu || bytes > ZKDAQ_RING_MAX_BYTES + ADMIN_SIZE)
        return ZKDAQ_ERR_NULL;
    auto *b = static_cast<ZkDaq_list_buffer *>(hblib_malloc(size_t(bytes)));
    if (!b)
        return ZKDAQ_ERR_NULL;
    std::memset(static_cast<void *>(b), 0, ADMIN_SIZE);
    b->slot_count = slots;
    b->element_size = uint32_t(element);
    for (int k = 0; k < 2; k++) {
        b->window_start[k] = ZKDAQ_NONE64;
        b->window_stop[k] = ZKDAQ_NONE64;
    }
    // Slots that were never written must not pass for record 0.
    std::memset(reinterpret_cast<uint8_t *>(b) + ADMIN_SIZE, 0xFF, size_t(stride * slots));
    *out = {b, reinterpret_cast<uint8_t *>(b) + ADMIN_SIZE};
    return 0;
}

int ZkDaq_DestroyListBuffer(void *, void *, ZkDaq_ring *ring)
{
    if (!ring || !ring->admin)
        return -804;
    hblib_free(ring->admin);
    *ring = {};
    return 0;
}

uint32_t ZkDaq_CopyList(const ZkDaq_list_state *s, uint8_t *destination)
{
    const ZkDaq_list_configuration &c = s->applied_cfg;
    if (!c.variables)
        return 0;
    uint8_t *d = destination;
    for (uint32_t i = 0; i < c.variable_count; i++) {
        const ZkDaq_variable_descriptor &v = c.variables[i];
        uint32_t p = v.address;
        for (uint32_t j = 0; p && j < v.indirection && j < ZKDAQ_MAX_INDIRECTION; j++) {
            const void *at = board::ptr(p, 4, board::READ);
            uint32_t next = 0;
            if (at)
                std::memcpy(&next, at, 4);
            p = next ? next + v.offset[j] : 0;
        }
        const void *src = p ? board::ptr(p, v.size, board::READ) : nullptr;
        if (!src) {
            std::memset(d, 0, v.size);
        } else {
            // One load of the variable's width where it has one (memcpy of a
            // constant size compiles to it).
            switch (v.size) {
            case 1: std::memcpy(d, src, 1); break;
            case 2: std::memcpy(d, src, 2); break;
            case 4: std::memcpy(d, src, 4); break;
            case 8: std::memcpy(d, src, 8); break;
            default: std::memcpy(d, src, v.size); break;
            }
        }
        d += v.size;
    }
    return uint32_t(d - destination);
}

void ZkDaq_UpdateStartPointReference(const ZkDaq_list_state *s, ZkDaq_list_buffer *b, const ts_timestamp *t)
{
    const ZkDaq_list_configuration &c = s->applied_cfg;
    if (!start_point_tracked(c))
        return;
    ts_timestamp target = *t;
    ts_sub_time_from_timestamp(&target, -c.start_delay);
    const uint32_t stride = ZkDaq_Stride(b->element_size);
    auto *first = reinterpret_cast<uint8_t *>(b) + ADMIN_SIZE;
    uint64_t ref = b->start_point_ref;
    for (int advances = 0; ref < b->write_seq;) {
        const uint8_t *slot = ZkDaq_Slot(first, ref, b->slot_count, stride);
        if (slot_seq(slot) == ref) {
            ts_timestamp rt{load_be32(slot + R_TIME), load_be32(slot + R_TIME + 4)};
            if (ts_timestamp_compare(&target, &rt, TS_LESS_EQUAL))
                break;
        }
        if (advances == 2)
            break;
        ref++;
        advances++;
    }
    b->start_point_ref = ref;
}

void ZkDaq_ResetStartPointReference(const ZkDaq_list_state *s, ZkDaq_list_buffer *b)
{
    if (start_point_tracked(s->applied_cfg))
        b->start_point_ref = b->write_seq;
}

int ZkDaq_ListBufferWrite(void *, ZkDaq_service_group *g, ZkDaq_list_state *s, const ts_timestamp *t,
                          uint32_t type, uint32_t)
{
    ZkDaq_list_buffer *b = s->current.admin;
    if (!b)
        return ZKDAQ_ERR_NULL;
    const uint64_t w = b->write_seq, r = b->read_seq, unread = w - r;
    const bool sample = type == ZKDAQ_RECORD_SAMPLE || type == ZKDAQ_RECORD_SAMPLE_TS;
    const bool full = unread >= (sample ? b->slot_count - ZKDAQ_RING_EVENT_SLOTS : b->slot_count);
    if (full && s->state != ZKDAQ_LIST_PRETRIGGER) {
        s->ring_overflows++;
        return ZKDAQ_ERR_RING_FULL;
    }
    const uint8_t k = b->window_index & 1;
    const uint64_t a = b->window_start[k], bm = b->window_stop[k];
    const bool closed_window_unread = a != ZKDAQ_NONE64 && bm != ZKDAQ_NONE64 && r >= a && r <= bm;
    if (closed_window_unread && full)
        return -1000;
    ZkDaq_UpdateStartPointReference(s, b, t);
    const uint32_t data = sample ? b->element_size - ZKDAQ_RECORD_HEADER : 0;
    const uint8_t version =
        type == ZKDAQ_RECORD_ACTIVATED || type == ZKDAQ_RECORD_ENDED ? s->activation_counter : uint8_t(s->config_version);
    uint8_t *slot = ZkDaq_Slot(s->current.slots, w, b->slot_count, ZkDaq_Stride(b->element_size));
    // The slot's old number goes first: a reader that sees the slot change
    // under it drops what it copied.
    store_be32(slot + R_SEQ, 0xFFFFFFFFu);
    store_be32(slot + R_SEQ + 4, 0xFFFFFFFFu);
    std::atomic_signal_fence(std::memory_order_release);
    store_be32(slot + R_RESERVED, 0);
    store_be32(slot + R_LENGTH, data);
    slot[R_TYPE] = uint8_t(type & 0x3Fu);
    slot[R_VERSION] = version;
    store_be16(slot + R_TICK, uint16_t(g ? g->calls - 1 : 0));
    store_be32(slot + R_TIME, t ? t->mat : 0);
    store_be32(slot + R_TIME + 4, t ? t->mit : 0);
    if (data) {
        uint8_t *values = slot + R_DATA;
        if (type == ZKDAQ_RECORD_SAMPLE_TS) {
            ts_timestamp now;
            ts_timestamp_read(&now);
            store_be32(values, now.mat);
            store_be32(values + 4, now.mit);
            values += 8;
        }
        ZkDaq_CopyList(s, values);
    }
    std::atomic_signal_fence(std::memory_order_release);
    store_be32(slot + R_SEQ, uint32_t(w >> 32));
    store_be32(slot + R_SEQ + 4, uint32_t(w));
    std::atomic_signal_fence(std::memory_order_release);
    // Last of all: the reader never sees an incomplete record below it.
    b->write_seq = w + 1;
    return 0;
}

int ZkDaq_ListBufferRead(void *ctx, ZkDaq_list *l, uint64_t seq, uint32_t slots, uint32_t stride, uint32_t)
{
    const uint8_t *slot = ZkDaq_Slot(l->read.slots, seq, slots, stride);
    if (slot_seq(slot) != seq) {
        l->events |= ZKDAQ_EV_LOST;
        return 0;
    }
    const uint8_t type = slot[R_TYPE];
    const bool sample = type == ZKDAQ_RECORD_SAMPLE || type == ZKDAQ_RECORD_SAMPLE_TS;
    uint32_t length = ZKDAQ_RECORD_HOST_HEADER;
    if (sample) {
        const uint32_t data = load_be32(slot + R_LENGTH);
        length += data <= stride - ZKDAQ_RECORD_HEADER ? data : 0;
    }
    // In the pre-trigger state the writer may overwrite this very slot while
    // it is sent: send a copy, and only when the slot still holds the record
    // after the copy.
    uint8_t copy_small[64];
    uint8_t *copy = length <= sizeof copy_small ? copy_small : static_cast<uint8_t *>(hblib_malloc(length));
    if (!copy)
        return ZKDAQ_ERR_NULL;
    std::memcpy(copy, slot + R_TYPE, length);
    ZkDaq_preemption_point("record copied");
    std::atomic_signal_fence(std::memory_order_acquire);
    int rc = 0;
    if (slot_seq(slot) != seq) {
        l->events |= ZKDAQ_EV_LOST;
    } else {
        rc = ZkDaq_WriteData(ctx, l, copy, length, 0);
        if (sample) {
            l->events |= ZKDAQ_EV_SHIPPED;
            if (rc == 0)
                l->samples_sent++;
        }
    }
    if (copy != copy_small)
        hblib_free(copy);
    return rc;
}

int ZkDaq_IncReadIndex(void *ctx, ZkDaq_list *l, uint64_t seq, uint32_t slots, uint32_t stride, uint32_t)
{
    const uint8_t *slot = ZkDaq_Slot(l->read.slots, seq, slots, stride);
    const uint8_t type = slot[R_TYPE];
    bool send = type == ZKDAQ_RECORD_ACTIVATED || type == ZKDAQ_RECORD_ENDED;
    if (type == ZKDAQ_RECORD_START || type == ZKDAQ_RECORD_START_DUE)
        send = l->state && l->state->applied_cfg.start_delay > 0.0;
    if (!send)
        return 0;
    uint8_t head[ZKDAQ_RECORD_HOST_HEADER];
    std::memcpy(head, slot + R_TYPE, sizeof head);
    return ZkDaq_WriteData(ctx, l, head, sizeof head, 0);
}

int64_t ZkDaq_GetBytesToRead(void *, const ZkDaq_list *l)
{
    const ZkDaq_list_buffer *b = l->read.admin;
    if (!b)
        return ZKDAQ_ERR_NULL;
    const uint64_t w = b->write_seq;
    const uint32_t stride = ZkDaq_Stride(b->element_size);
    int64_t bytes = 0;
    // Records older than one ring's worth are gone: they are not counted.
    const uint64_t from = w - l->read_seq > b->slot_count ? w - b->slot_count : l->read_seq;
    for (uint64_t s = from; s < w; s++) {
        // A record in both windows is still sent once.
        bool inside = false;
        for (int k = 0; k < 2 && !inside; k++)
            inside = b->window_start[k] != ZKDAQ_NONE64 && b->window_start[k] <= s &&
                     (b->window_stop[k] == ZKDAQ_NONE64 || b->window_stop[k] >= s);
        if (!inside)
            continue;
        const uint8_t *slot = ZkDaq_Slot(l->read.slots, s, b->slot_count, stride);
        bytes += int64_t(load_be32(slot + R_LENGTH)) + 16;
    }
    return bytes;
}

void ZkDaq_CheckForegroundOverflow(void *, ZkDaq_list *l)
{
    if (l->state && l->state->ring_overflows != l->overflow_seen) {
        l->overflow_seen = l->state->ring_overflows;
        l->events |= ZKDAQ_EV_LOST;
    }
}
