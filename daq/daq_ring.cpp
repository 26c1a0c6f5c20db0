// A list's ring of sequence-numbered records: the foreground appends one
// record per kept sample and per list event, the background reads them back
// by sequence number and hands them to the data channel. A record is
// complete before the write sequence moves past it, and the reader checks a
// slot's sequence number before and after it sends the record.
#include <atomic>
#include <cstring>

#include "daq/daq_list.h"
#include "frame/heap.h"
#include "platform/cpu.h"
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
// How much long background work runs between two interrupt points.
constexpr uint64_t FILL_PIECE = 0x10000u;  // bytes of a new ring
constexpr uint32_t PLAN_PIECE = 256;       // variables planned

uint64_t slot_seq(const uint8_t *slot) { return uint64_t(load_be32(slot)) << 32 | load_be32(slot + 4); }

bool start_point_tracked(const ZkDaq_list_configuration &c)
{
    return c.count_mode == 0 && c.sample_period == 0.0 && c.start_delay < 0.0;
}

}  // namespace

uint32_t ZkDaq_Stride(uint32_t element_size) { return zkdaq_stride(element_size); }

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
    // Slots that were never written must not pass for record 0. Rings reach
    // megabytes: filled in pieces with interrupt points between them.
    uint8_t *slot_bytes = reinterpret_cast<uint8_t *>(b) + ADMIN_SIZE;
    for (uint64_t done = 0, total = stride * slots; done < total;) {
        const uint64_t piece = total - done < FILL_PIECE ? total - done : FILL_PIECE;
        std::memset(slot_bytes + done, 0xFF, size_t(piece));
        done += piece;
        board::cpu_background_point();  // a ring the foreground cannot see yet: a large apply holds no interrupt off
    }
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

namespace {

// Where a variable's bytes are now: null when a pointer on the way is null or
// the bytes are not mapped.
const uint8_t *variable_source(const ZkDaq_variable_descriptor &v)
{
    uint32_t p = v.address;
    for (uint32_t j = 0; p && j < v.indirection && j < ZKDAQ_MAX_INDIRECTION; j++) {
        const void *at = board::ptr(p, 4, board::READ);
        uint32_t next = 0;
        if (at)
            std::memcpy(&next, at, 4);
        p = next ? next + v.offset[j] : 0;
    }
    return p ? static_cast<const uint8_t *>(board::ptr(p, v.size, board::READ)) : nullptr;
}

[[gnu::always_inline]] inline void copy_bytes(uint8_t *d, const uint8_t *src, uint32_t size)
{
    if (!src) {
        std::memset(d, 0, size);
        return;
    }
    // One load of the variable's width where it has one (memcpy of a
    // constant size compiles to it).
    switch (size) {
    case 1: std::memcpy(d, src, 1); break;
    case 2: std::memcpy(d, src, 2); break;
    case 4: std::memcpy(d, src, 4); break;
    case 8: std::memcpy(d, src, 8); break;
    default: std::memcpy(d, src, size); break;
    }
}

// A variable whose address can be resolved once: no pointers to follow, and
// mapped now (mapped memory stays mapped).
const uint8_t *fixed_source(const ZkDaq_variable_descriptor &v)
{
    if (v.indirection != 0 || v.address == 0)
        return nullptr;
    return static_cast<const uint8_t *>(board::ptr(v.address, v.size, board::READ));
}

}  // namespace

ZkDaq_copy_plan *ZkDaq_CreateCopyPlan(const ZkDaq_variable_descriptor *v, uint32_t count)
{
    if (!v)
        return nullptr;
    // Two passes: count the runs, then fill them.
    ZkDaq_copy_plan *plan = nullptr;
    for (int pass = 0; pass < 2; pass++) {
        uint32_t runs = 0;
        uint64_t bytes = 0;
        const uint8_t *end = nullptr;  // where the open run of fixed variables ends
        for (uint32_t i = 0; i < count; i++) {
            if (i % PLAN_PIECE == PLAN_PIECE - 1)
                board::cpu_background_point();  // a plan the foreground cannot see yet
            const uint8_t *src = fixed_source(v[i]);
            bytes += v[i].size;
            if (src && src == end) {
                if (plan)
                    plan->run[runs - 1].length += v[i].size;
            } else {
                if (plan)
                    plan->run[runs] = {src, v[i].size, i};
                runs++;
            }
            end = src ? src + v[i].size : nullptr;
        }
        if (bytes > ZKDAQ_MAX_ELEMENT)
            return nullptr;  // never so: the table was checked when it was added
        if (plan)
            break;
        const size_t head = (sizeof(ZkDaq_copy_plan) + 7u) & ~size_t(7);
        void *mem = hblib_malloc(head + size_t(runs ? runs : 1) * sizeof(ZkDaq_copy_run));
        if (!mem)
            return nullptr;
        plan = static_cast<ZkDaq_copy_plan *>(mem);
        plan->runs = runs;
        plan->bytes = uint32_t(bytes);
        plan->run = reinterpret_cast<ZkDaq_copy_run *>(static_cast<uint8_t *>(mem) + head);
    }
    return plan;
}

void ZkDaq_DeleteCopyPlan(ZkDaq_copy_plan **plan)
{
    if (*plan)
        hblib_free(*plan);
    *plan = nullptr;
}

uint32_t ZkDaq_CopyList(const ZkDaq_list_state *s, uint8_t *destination)
{
    const ZkDaq_list_configuration &c = s->applied_cfg;
    if (!c.variables)
        return 0;
    uint8_t *d = destination;
    const ZkDaq_copy_plan *plan = c.plan;
    if (plan && plan->bytes == c.sample_size) {
        // A run is copied as one block; a variable alone in its run keeps its
        // one load of its width.
        const ZkDaq_copy_run *r = plan->run, *last = r + plan->runs;
        for (; r != last; r++) {
            copy_bytes(d, r->source ? r->source : variable_source(c.variables[r->variable]), r->length);
            d += r->length;
        }
        return uint32_t(d - destination);
    }
    for (uint32_t i = 0; i < c.variable_count; i++) {
        const ZkDaq_variable_descriptor &v = c.variables[i];
        copy_bytes(d, variable_source(v), v.size);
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
