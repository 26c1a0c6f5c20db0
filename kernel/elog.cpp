/*
 * Logs timed events into one of two rings and mirrors the active ring into a matching store buffer
 * that the host reads through elog_info. Events enter through elog_write_event under an interrupt
 * lock; elog_service takes over the host's category mask, copies the ring and then carries out a
 * requested buffer switch. elog_init must run first, as it allocates rings, stores and information
 * structure; until then writes and service passes return without effect. Display and event tables
 * are reallocated one entry larger per definition, then republished by address and count.
 */
#include "kernel/elog.h"

#include <bit>
#include <cstring>

#include "frame/heap.h"
#include "frame/intlock.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "kernel/ts.h"
#include "platform/exit.h"
#include "platform/memory.h"

extern "C" {
elog_event *elog_buffers_ptr[2];
elog_event *elog_buffer_ptr;
uint32_t elog_buffer_index;
uint32_t elog_buffer_size;
int32_t elog_buffer_mode;
uint32_t elog_current_category;
uint32_t elog_event_count;
elog_event *elog_store_addr;
uint32_t elog_store_num;
elog_info *elog_info_struct_ptr;
int32_t _elog_initialized;
}

namespace {

// 64 records of 28 bytes make 1792 bytes, or 224 units of 8. The assertion stops a changed record
// or ring size from leaving part of a ring uncopied.
constexpr uint32_t RING_BYTES = ELOG_RING_RECORDS * sizeof(elog_event);
static_assert(RING_BYTES == ELOG_STORE_UNITS * 8);

// The target's own copies of what it published: the host may write anything
// into the information structure, so addresses, counts and the active index
// are never read back from there.
struct elog_private {
    elog_event *store[2];
    // Selects ring and store as a pair, 0 or 1.
    uint32_t active;
    elog_display *displays;
    uint32_t display_count;
    elog_event_desc *events;
    uint32_t event_count;
    bool copied;  // the last service pass copied the ring
};
elog_private priv;

// An empty slot has unequal sequence words, so it reads as incomplete. The first event, number 0,
// carries 0 in both and still counts as a record.
void fill_empty(elog_event *ring)
{
    for (uint32_t i = 0; i < ELOG_RING_RECORDS; i++) {
        elog_event &e = ring[i];
        e.seq = 0;
        e.mat = 0xFFFFFFFFu;
        e.mit = 0xFFFFFFFFu;
        e.code = 0;
        e.arg1 = 0;
        e.arg2 = 0;
        e.seq2 = 0xFFFFFFFFu;
    }
}

// The ring in 8-byte units, as the host expects to find it.
void copy_ring(elog_event *store, const elog_event *ring)
{
    auto *dst = reinterpret_cast<unsigned char *>(store);
    auto *src = reinterpret_cast<const unsigned char *>(ring);
    // A 28-byte record spans three and a half units, so a reader may meet one half copied; the
    // sequence words at its two ends let it notice.
    for (uint32_t i = 0; i < elog_store_num; i++) {
        uint64_t unit;
        std::memcpy(&unit, src + 8 * i, 8);
        std::memcpy(dst + 8 * i, &unit, 8);
    }
}

[[noreturn]] void out_of_memory()
{
    msg_error_set(MSG_SM_HBLIB, 15, "elog_init(): Memory allocation error.");
    board::board_exit(1);
}

// Overwrites the flags as a whole, so a host request not yet taken by elog_service gives way to
// the target's mask.
void publish_mask(uint32_t mask)
{
    elog_current_category = mask;
    if (elog_info_struct_ptr) {
        elog_info_struct_ptr->category_mask = mask;
        elog_info_struct_ptr->category_flags = ELOG_FLAG_TARGET_CHANGED;
    }
}

}  // namespace

// Returns 1 when the module already runs, leaving its rings and settings untouched, and 0 after a
// start. Failed allocations end the program, so the caller never sees a half-built log.
int elog_init()
{
    vcm_module_entry *entry = vcm_module_find(VCM_ID_ELOG, nullptr);
    if (entry && vcm_module_status_get(entry) == VCM_STATUS_RUNNING)
        return 1;
    entry = vcm_module_register(VCM_ID_ELOG, vcm_module_find(VCM_ID_HBLIB7310, nullptr), "Event Logging Module", 3,
                                1, 4, VCM_SPB_RELEASE, 0, 0, 0, VCM_KIND_MODULE);

    auto *info = static_cast<elog_info *>(vcm_cfg_malloc(sizeof(elog_info)));
    if (!info)
        out_of_memory();

    for (auto &ring : elog_buffers_ptr) {
        ring = static_cast<elog_event *>(board_malloc(RING_BYTES));
        if (!ring)
            out_of_memory();
        fill_empty(ring);
    }
    priv = elog_private{};
    elog_buffer_ptr = elog_buffers_ptr[0];
    elog_buffer_index = 0;
    elog_buffer_size = ELOG_RING_RECORDS;
    elog_buffer_mode = 0;
    elog_current_category = 0;
    elog_event_count = 0;

    for (auto &store : priv.store) {
        store = static_cast<elog_event *>(malloc_global(RING_BYTES));
        if (!store)
            out_of_memory();
    }
    info->store0 = board::addr(priv.store[0]);
    info->records = ELOG_RING_RECORDS;
    info->display_table = 0;
    info->display_count = 0;
    info->event_table = 0;
    info->event_count = 0;
    info->label_size = ELOG_LABEL_SIZE;
    info->name_size = ELOG_NAME_SIZE;
    info->store[0] = board::addr(priv.store[0]);
    info->store[1] = board::addr(priv.store[1]);
    info->active = 0;
    info->switch_request = 0;
    info->category_mask = 0;
    info->category_flags = 0;
    info->timebase_offset = std::bit_cast<uint32_t>(0.0f);
    // Set after the fields are filled, because a non-null pointer lets publish_mask write through
    // it.
    elog_info_struct_ptr = info;

    // copy_ring takes its length from this count, so it must precede both copies.
    elog_store_num = ELOG_STORE_UNITS;
    copy_ring(priv.store[1], elog_buffers_ptr[1]);
    copy_ring(priv.store[0], elog_buffers_ptr[0]);
    elog_store_addr = priv.store[0];

    vcm_memory_ptr_set(entry, info, sizeof(elog_info));  // once filled, its stores too
    vcm_module_status_set(entry, VCM_STATUS_RUNNING);
    _elog_initialized = 1;
    return 0;
}

// Leaves the index alone: entering stop mode at index 10 still admits 54 records, slots 10 to 63.
int elog_buffer_mode_set(int mode)
{
    int previous = elog_buffer_mode;
    elog_buffer_mode = mode;
    return previous;
}

void elog_write_event(uint32_t code, uint32_t arg1, uint32_t arg2)
{
    if (elog_buffer_mode != 0 && elog_buffer_index >= elog_buffer_size)
        return;  // stop mode, ring full
    zk_int_guard lock;
    // The mask can be set before elog_init, so a call may arrive with no ring.
    if (!elog_buffer_ptr)
        return;
    // Again inside the lock: an interrupt between the test above and the lock
    // may have written the last free record. A ring filled in stop mode and
    // then switched to wrap mode starts over instead of running past its end.
    if (elog_buffer_index >= elog_buffer_size) {
        if (elog_buffer_mode != 0)
            return;
        elog_buffer_index = 0;
    }
    elog_event &e = elog_buffer_ptr[elog_buffer_index];
    // Taking slot 63 moves the index to 64. Wrap mode returns it to 0; stop mode leaves it there,
    // which turns later calls away.
    if (++elog_buffer_index >= elog_buffer_size && elog_buffer_mode == 0)
        elog_buffer_index = 0;
    ts_timestamp now;
    ts_timestamp_read_fast(&now);
    e.seq = elog_event_count;
    e.mat = now.mat;
    e.mit = now.mit;
    e.code = code;
    e.arg1 = arg1;
    e.arg2 = arg2;
    // The count runs on across wraps and buffer switches, so it orders records from both rings.
    e.seq2 = elog_event_count;
    elog_event_count++;
}

// Empties the active ring and restarts it at slot 0, dropping records logged under the previous
// offset. The event count continues.
void elog_set_timebase_offset(double seconds)
{
    if (!_elog_initialized)
        return;
    elog_info_struct_ptr->timebase_offset = std::bit_cast<uint32_t>(static_cast<float>(seconds));
    elog_buffer_index = 0;
    fill_empty(elog_buffer_ptr);
}

// Returns the new display's index, or -1 before elog_init or when memory is short; the old table
// then stays in use.
int elog_define_display(const char *label)
{
    if (!_elog_initialized)
        return -1;
    zk_int_guard lock;
    uint32_t n = priv.display_count;
    auto *table = static_cast<elog_display *>(malloc_global((n + 1) * sizeof(elog_display)));
    if (!table)
        return -1;
    if (n)
        std::memcpy(table, priv.displays, n * sizeof(elog_display));
    free_global(priv.displays);
    priv.displays = table;
    // Raised before the label is set, because elog_set_display_label rejects an index not below
    // the count: display 0 needs a count of 1.
    priv.display_count = n + 1;
    elog_info_struct_ptr->display_table = board::addr(table);
    elog_info_struct_ptr->display_count = n + 1;
    elog_set_display_label(n, label);
    return int(n);
}

// Cuts the label to 31 characters and pads with zeros; null gives an empty label. Returns 2 for an
// unknown display.
int elog_set_display_label(unsigned display, const char *label)
{
    if (display >= priv.display_count)
        return 2;
    char buf[ELOG_LABEL_SIZE] = {};
    if (label)
        std::strncpy(buf, label, sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
    std::memcpy(priv.displays[display].label, buf, sizeof buf);
    return 0;
}

// Returns 2 for an unknown display and 3 when memory is short. A display can exist only after
// elog_init, so the information structure is used below without a test.
uint8_t elog_describe_event(uint32_t code, uint32_t display, uint32_t attributes, uint32_t value, uint32_t task_id,
                            const char *name)
{
    if (display >= priv.display_count)
        return 2;
    zk_int_guard lock;
    uint32_t n = priv.event_count;
    auto *table = static_cast<elog_event_desc *>(malloc_global((n + 1) * sizeof(elog_event_desc)));
    if (!table)
        return 3;
    if (n)
        std::memcpy(table, priv.events, n * sizeof(elog_event_desc));
    free_global(priv.events);
    priv.events = table;
    elog_event_desc &d = table[n];
    // Drops the category bits: 0x415 is stored as 0x15.
    d.number = code & 0xFFu;
    d.display = display;
    d.attributes = attributes;
    d.value = value;
    d.task_id = task_id;
    // At most three characters fit before the terminator: "ABCDE" measures 4, is cut to 3 and
    // stored as "ABC".
    size_t len = name ? strnlen(name, ELOG_NAME_SIZE) : 0;
    if (len >= ELOG_NAME_SIZE)
        len = ELOG_NAME_SIZE - 1;
    if (len)
        std::memcpy(d.name, name, len);
    d.name[len] = '\0';
    priv.event_count = n + 1;
    elog_info_struct_ptr->event_table = board::addr(table);
    elog_info_struct_ptr->event_count = n + 1;
    return 0;
}

void elog_service()
{
    if (!_elog_initialized)
        return;
    elog_info *info = elog_info_struct_ptr;
    if (info->category_flags & ELOG_FLAG_HOST_REQUEST) {
        elog_current_category = info->category_mask;
        info->category_flags = 0;
    }
    // When the categories go off, copied is still true from the pass before, so one last copy
    // collects the final events and then copying stops.
    if ((elog_current_category & ELOG_CAT_ALL) || priv.copied) {
        copy_ring(elog_store_addr, elog_buffer_ptr);
        priv.copied = elog_current_category != 0;
    }
    // Follows the copy so that the store left to the host holds the latest records. The index
    // carries over: at 20, logging continues in slot 20 of the other ring. Clearing the request
    // last tells the host the switch is done.
    if (info->switch_request != 0) {
        priv.active = 1 - priv.active;
        info->active = priv.active;
        elog_buffer_ptr = elog_buffers_ptr[priv.active];
        elog_store_addr = priv.store[priv.active];
        info->switch_request = 0;
    }
}

void elog_category_write(uint32_t mask) { publish_mask(mask); }
void elog_category_set(uint32_t mask) { publish_mask(elog_current_category | mask); }
void elog_category_reset(uint32_t mask) { publish_mask(elog_current_category & ~mask); }

// Drops the pointers without freeing their memory. The zero display count makes later label and
// describe calls return 2.
void elog_forget()
{
    for (auto &p : elog_buffers_ptr)
        p = nullptr;
    elog_buffer_ptr = nullptr;
    elog_buffer_index = 0;
    elog_buffer_size = 0;
    elog_buffer_mode = 0;
    elog_current_category = 0;
    elog_event_count = 0;
    elog_store_addr = nullptr;
    elog_store_num = 0;
    elog_info_struct_ptr = nullptr;
    _elog_initialized = 0;
    priv = elog_private{};
}

namespace {
// A fresh board (memory cleared) finds the module not started.
[[maybe_unused]] const bool forget_registered = [] {
    board::memory_clear_hook(elog_forget);
    return true;
}();
}  // namespace
