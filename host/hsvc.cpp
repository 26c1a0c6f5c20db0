// Host services: the service structure, the interpreter of the host's
// data-capture programs and their buffer, capture and down-sampling
// operations. The trigger operations are in hsvc_trigger.cpp.
#include "host/hsvc.h"

#include <atomic>
#include <cstring>

#include "frame/heap.h"
#include "frame/intlock.h"
#include "host/cmdsrv.h"
#include "host/hsvc_ops.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "platform/exit.h"
#include "platform/memory.h"

hsvc_operation hsvc_function_table[HSVC_NUM_OPCODES];
ts_timestamp hsvc_ts_hsvc_soft_time;
ts_timestamp hsvc_ts_hsvc_hard_time;
HostServiceStruct *hsvc_host_service;

namespace {

bool hsvc_initialized;
vcm_module_entry *hsvc_vcm_entry;
// The 32 x 8 slots; group n is hsvc_slots[8n .. 8n+7]. The interpreter finds a
// group here, not through the host-writable group address.
hsvc_instance_entry *hsvc_slots;

constexpr int32_t HSVC_NONE = -1;

inline hsvc_instance_entry *group_of(uint32_t service) { return hsvc_slots + HSVC_SLOTS_PER_SERVICE * service; }

// Runs one program: descriptor from word 1 of its first operation, bounded by
// its end word; then the mirror copy.
void hsvc_run_program(uint32_t program, const ts_timestamp *time)
{
    if (!board::range_ok(program, 8, board::READ | board::WRITE))
        return;
    be32 *words = board::unchecked<be32>(program);
    // The program, its end word and its descriptor must lie in one mapped
    // region: a distance rewritten by the host cannot send the run elsewhere.
    uint64_t desc = uint64_t(program) + 4 + 4 * uint64_t(uint32_t(words[1]));
    uint64_t span = desc + sizeof(hsvc_buffer_descriptor) - program;
    if (desc < uint64_t(program) + 8 || span > 0xFFFFFFFFu ||
        !board::range_ok(program, uint32_t(span), board::READ | board::WRITE))
        return;

    hsvc_pc pc{words, board::unchecked<be32>(uint32_t(desc)) - 1,
               board::unchecked<hsvc_buffer_descriptor>(uint32_t(desc))};
    // Every operation either moves pc forward or sets it to the end word.
    while (pc.pc < pc.end) {
        uint32_t op = *pc.pc;
        if (op == HSVC_OP_END)
            break;
        if (op == HSVC_SKIP_WORD) {
            ++pc.pc;
            continue;
        }
        hsvc_call_svc_fcn(&pc, time);
    }

    uint32_t count = pc.desc->mirror_count;
    if (count > HSVC_DESC_WORDS)
        count = HSVC_DESC_WORDS;
    if (count == 0)
        return;
    auto *mirror = static_cast<uint8_t *>(board::ptr(pc.desc->mirror, 4 * count, board::WRITE));
    if (!mirror)
        return;
    // Word by word, ascending: the PC tool may read while this runs.
    const be32 *src = &pc.desc->start;
    for (uint32_t i = 0; i < count; i++)
        std::memcpy(mirror + 4 * i, &src[i].raw, 4);
}

}  // namespace

void hsvc_init_function_table()
{
    hsvc_operation *t = hsvc_function_table;
    for (uint32_t i = 0; i < HSVC_NUM_OPCODES; i++)
        t[i] = nullptr;
    t[HSVC_OP_LIN_BUFFER] = hsvc_lin_buffer_prepare;
    t[HSVC_OP_RING_BUFFER] = hsvc_ring_buffer_prepare;
    t[HSVC_OP_STREAM_BUFFER] = hsvc_stream_buffer_prepare;
    t[HSVC_OP_DATA_CAPTURE] = hsvc_data_capture;
    t[HSVC_OP_DOWNSAMPLING] = hsvc_downsampling;
    t[HSVC_OP_SET_GLOBAL_FROM_POINTER] = hsvc_set_global_from_pointer;
    t[HSVC_OP_DATA_CAPTURE_TS] = hsvc_data_capture_ts;
    t[HSVC_OP_PRE_TRIGGER_TS] = hsvc_pre_trigger_ts;
    t[HSVC_OP_POST_TRIGGER_TS] = hsvc_post_trigger_ts;
#define HSVC_TRIGGER_ENTRIES(name, base, type, ptr)                 \
    t[(base) + HSVC_TRIG_PRE_RISE] = hsvc_pre_trigger_##name##_rise;   \
    t[(base) + HSVC_TRIG_PRE_FALL] = hsvc_pre_trigger_##name##_fall;   \
    t[(base) + HSVC_TRIG_POST_RISE] = hsvc_post_trigger_##name##_rise; \
    t[(base) + HSVC_TRIG_POST_FALL] = hsvc_post_trigger_##name##_fall;
    HSVC_TRIGGER_TYPES(HSVC_TRIGGER_ENTRIES)
#undef HSVC_TRIGGER_ENTRIES
}

void hsvc_init_hostsvc()
{
    if (hsvc_initialized)
        return;
    static bool forget_on_clear = false;
    if (!forget_on_clear) {
        // A fresh board (memory cleared) starts without host services.
        board::memory_clear_hook([] {
            hsvc_forget();
            cmdsrv_forget();
        });
        forget_on_clear = true;
    }
    hsvc_ts_hsvc_hard_time = {0, 0};
    hsvc_ts_hsvc_soft_time = {0, 0};
    hsvc_vcm_entry = vcm_module_register(VCM_ID_HOSTSVC, vcm_module_find(VCM_ID_HBLIB7310, nullptr),
                                         "Host Services Module", 3, 0, 1, VCM_SPB_RELEASE, 0, 0, 0, 0);
    hsvc_init_function_table();

    // The structure lives in global memory so that the PC tool can read it
    // through __cfg_HostService_Struct; the slots come from the board heap.
    auto *hs = static_cast<HostServiceStruct *>(malloc_global(sizeof(HostServiceStruct)));
    auto *slots = static_cast<hsvc_instance_entry *>(
        board_malloc(sizeof(hsvc_instance_entry) * HSVC_NUM_SERVICES * HSVC_SLOTS_PER_SERVICE));
    if (!hs || !slots) {
        msg_error_set(MSG_SM_HBLIB, 1001, "hsvc_init_hostsvc(): Memory allocation error!");
        board::board_exit(1);
    }
    hs->service_flags = 0;
    hs->num_services = HSVC_NUM_SERVICES;
    hs->slots_per_service = HSVC_SLOTS_PER_SERVICE;
    for (uint32_t n = 0; n < HSVC_NUM_SERVICES; n++) {
        hsvc_instance_entry *g = slots + HSVC_SLOTS_PER_SERVICE * n;
        hs->slot_group[n] = board::addr(g);
        hs->first_slot[n] = uint32_t(HSVC_NONE);
        hs->num_programs[n] = 0;
        for (uint32_t s = 0; s < HSVC_SLOTS_PER_SERVICE; s++) {
            g[s].program = 0;
            g[s].next = uint32_t(HSVC_NONE);
            g[s].user = 0xFFFFFFFFu;
        }
    }
    hsvc_slots = slots;
    hsvc_host_service = hs;

    master_cmd_server_init(1);

    hsvc_initialized = true;
    vcm_module_status_set(hsvc_vcm_entry, VCM_STATUS_RUNNING);
}

void hsvc_service_flag_set(uint32_t service)
{
    if (hsvc_host_service && service < HSVC_NUM_SERVICES)
        hsvc_host_service->service_flags |= 1u << service;
}

void hsvc_service_interpreter(uint32_t service, const ts_timestamp *time)
{
    uint32_t n = service & 0xFFFFu;
    HostServiceStruct *hs = hsvc_host_service;
    // The 32 services index fixed arrays: anything above is not a service.
    if (!hs || n >= HSVC_NUM_SERVICES)
        return;

    if (n == 1 && time) {
        zk_int_guard lock;
        ts_timestamp_read_fast(&hsvc_ts_hsvc_hard_time);
        hsvc_ts_hsvc_soft_time = *time;
    }

    hsvc_instance_entry *group = group_of(n);
    int32_t i = int32_t(uint32_t(hs->first_slot[n]));
    // The chain lives in host-writable words: follow at most one link per slot.
    for (uint32_t k = 0; k < HSVC_SLOTS_PER_SERVICE && i != HSVC_NONE; k++) {
        if (i < 0 || uint32_t(i) >= HSVC_SLOTS_PER_SERVICE)
            return;
        uint32_t program = group[i].program;
        if (program == 0)
            return;
        int32_t next = int32_t(uint32_t(group[i].next));
        hsvc_run_program(program, time);
        i = next;
    }
}

void hsvc_call_svc_fcn(hsvc_pc *pc, const ts_timestamp *time)
{
    uint32_t op = *pc->pc;
    hsvc_operation fn = op < HSVC_NUM_OPCODES ? hsvc_function_table[op] : nullptr;
    if (!fn) {
        hsvc_end_run(pc);  // the PC tool never sends these: end the run
        return;
    }
    fn(pc, time);
}

// ---- buffer operations ----

namespace {

inline bool hsvc_overflow(const hsvc_buffer_descriptor *d)
{
    return uint64_t(uint32_t(d->write)) + uint32_t(d->sample_size) > uint32_t(d->end);
}

}  // namespace

void hsvc_lin_buffer_prepare(hsvc_pc *pc, const ts_timestamp *)
{
    hsvc_buffer_descriptor *d = pc->desc;
    if (!hsvc_fits(pc, 2))
        return hsvc_end_run(pc);
    if (d->state == HSVC_STATE_STOPPED || hsvc_overflow(d)) {
        d->state = HSVC_STATE_STOPPED;
        return hsvc_end_run(pc);
    }
    pc->pc += 2;
}

void hsvc_ring_buffer_prepare(hsvc_pc *pc, const ts_timestamp *)
{
    hsvc_buffer_descriptor *d = pc->desc;
    if (!hsvc_fits(pc, 2) || d->state == HSVC_STATE_STOPPED)
        return hsvc_end_run(pc);
    if (hsvc_overflow(d))
        d->write = uint32_t(d->start);
    pc->pc += 2;
}

void hsvc_stream_buffer_prepare(hsvc_pc *pc, const ts_timestamp *)
{
    hsvc_buffer_descriptor *d = pc->desc;
    if (!hsvc_fits(pc, 2) || d->state == HSVC_STATE_STOPPED)
        return hsvc_end_run(pc);
    if (hsvc_overflow(d) && d->write != d->read)
        d->write = uint32_t(d->start);
    // Never write at the PC tool's read address: it moves it on as it reads.
    if (d->write == d->read) {
        d->state = HSVC_STATE_STOPPED;
        return hsvc_end_run(pc);
    }
    pc->pc += 2;
}

// ---- capture ----

namespace {

// Bytes stored per entry of the eight lists, and operand words per entry.
constexpr uint32_t capture_size[8] = {8, 8, 4, 4, 2, 2, 2, 2};
constexpr uint32_t capture_operands[8] = {1, 2, 1, 2, 1, 2, 1, 2};

// Application variables are native values; the buffer holds them big-endian,
// as they lie in the board's memory and as the PC tool reads them. A value
// that cannot be reached (unmapped address, pointer not set) is stored as 0,
// so the sample keeps its layout.
template <typename T>
inline T hsvc_load(uint32_t addr)
{
    const void *p = board::ptr(addr, sizeof(T), board::READ);
    return p ? board::read_raw<T>(p) : T(0);
}

void hsvc_capture(hsvc_pc *pc, const ts_timestamp *time, bool with_time)
{
    if (!hsvc_fits(pc, 10))
        return hsvc_end_run(pc);
    const be32 *w = pc->pc;
    uint64_t operands = 0, bytes = with_time ? 8 : 0;
    for (unsigned l = 0; l < 8; l++) {
        uint32_t c = w[2 + l];
        operands += uint64_t(c) * capture_operands[l];
        bytes += uint64_t(c) * capture_size[l];
    }
    if (!hsvc_fits(pc, 10 + operands))
        return hsvc_end_run(pc);

    // The buffer operation has tested the space against the sample size the
    // host gave; this run writes exactly `bytes`, which must lie in the buffer
    // and in writable memory whatever the host wrote into the descriptor.
    hsvc_buffer_descriptor *d = pc->desc;
    uint32_t wr = d->write;
    if (wr < uint32_t(d->start) || wr + bytes > uint32_t(d->end) ||
        !board::range_ok(wr, uint32_t(bytes), board::WRITE))
        return hsvc_end_run(pc);

    auto *out = board::unchecked<uint8_t>(wr);
    if (with_time) {
        store_be32(out, time ? time->mat : HSVC_NO_TIME);
        store_be32(out + 4, time ? time->mit : HSVC_NO_TIME);
        out += 8;
    }
    const be32 *op = w + 10;
    auto target = [&op](bool through_pointer) -> uint32_t {
        uint32_t a = *op++;
        if (!through_pointer)
            return a;
        // The pointer variable holds a board address (the low word of a
        // 64-bit pointer on this machine, read natively).
        return hsvc_load<uint32_t>(a) + uint32_t(*op++);
    };
    for (uint32_t n = w[2]; n; n--, out += 8)
        store_be64(out, hsvc_load<uint64_t>(target(false)));
    for (uint32_t n = w[3]; n; n--, out += 8)
        store_be64(out, hsvc_load<uint64_t>(target(true)));
    for (uint32_t n = w[4]; n; n--, out += 4)
        store_be32(out, hsvc_load<uint32_t>(target(false)));
    for (uint32_t n = w[5]; n; n--, out += 4)
        store_be32(out, hsvc_load<uint32_t>(target(true)));
    for (uint32_t n = w[6]; n; n--, out += 2)
        store_be16(out, hsvc_load<uint16_t>(target(false)));
    for (uint32_t n = w[7]; n; n--, out += 2)
        store_be16(out, hsvc_load<uint16_t>(target(true)));
    for (uint32_t n = w[8]; n; n--, out += 2)
        store_be16(out, uint16_t(hsvc_load<uint8_t>(target(false))));
    for (uint32_t n = w[9]; n; n--, out += 2)
        store_be16(out, uint16_t(int16_t(hsvc_load<int8_t>(target(true)))));

    uint64_t next = (uint64_t(wr) + bytes + 7) & ~uint64_t(7);
    d->write = uint32_t(next);
    pc->pc += 10 + operands;
}

}  // namespace

void hsvc_data_capture(hsvc_pc *pc, const ts_timestamp *time)
{
    hsvc_capture(pc, time, false);
}

void hsvc_data_capture_ts(hsvc_pc *pc, const ts_timestamp *time)
{
    hsvc_capture(pc, time, true);
}

void hsvc_downsampling(hsvc_pc *pc, const ts_timestamp *)
{
    if (!hsvc_fits(pc, 4))
        return hsvc_end_run(pc);
    hsvc_buffer_descriptor *d = pc->desc;
    be32 *w = pc->pc;
    uint32_t factor = w[2];
    be32 &countdown = w[3];
    if (factor == 1) {
        d->flags &= ~HSVC_FLAG_DOWNSAMPLE_SKIP;
    } else if (countdown == 1) {
        countdown = factor;
        d->flags |= HSVC_FLAG_DOWNSAMPLE_SKIP;
    } else {
        countdown -= 1;
        if (countdown != 1)
            d->flags |= HSVC_FLAG_DOWNSAMPLE_SKIP;
        else
            d->flags &= ~HSVC_FLAG_DOWNSAMPLE_SKIP;
        return hsvc_end_run(pc);
    }
    pc->pc += 4;
}

void hsvc_set_global_from_pointer(hsvc_pc *pc, const ts_timestamp *)
{
    if (!hsvc_fits(pc, 4))
        return hsvc_end_run(pc);
    const be32 *w = pc->pc;
    uint32_t index = w[2];
    if (index >= HSVC_DESC_WORDS)
        return hsvc_end_run(pc);
    if (const void *src = board::ptr(w[3], 4, board::READ)) {
        uint32_t v;
        std::memcpy(&v, src, 4);
        (&pc->desc->start)[index] = v;
    }
    pc->pc += 4;
}

// ---- attaching programs ----

hsvc_instance_entry *hsvc_slot(uint32_t service, uint32_t slot)
{
    if (!hsvc_slots || service >= HSVC_NUM_SERVICES || slot >= HSVC_SLOTS_PER_SERVICE)
        return nullptr;
    return group_of(service) + slot;
}

int hsvc_program_add(uint32_t service, uint32_t src, uint32_t bytes, uint32_t user, hsvc_program_check *check)
{
    HostServiceStruct *hs = hsvc_host_service;
    if (check)
        *check = {HSVC_PROGRAM_OK, 0, 0};
    if (!hs || service >= HSVC_NUM_SERVICES)
        return HSVC_ADD_BAD_SERVICE;
    if (!(uint32_t(hs->service_flags) & (1u << service)))
        return HSVC_ADD_NEVER_CALLED;
    if (uint32_t(hs->num_programs[service]) >= HSVC_SLOTS_PER_SERVICE)
        return HSVC_ADD_FULL;

    hsvc_instance_entry *g = group_of(service);
    int32_t free_slot = HSVC_NONE;
    for (uint32_t s = 0; s < HSVC_SLOTS_PER_SERVICE && free_slot == HSVC_NONE; s++)
        if (g[s].program == 0)
            free_slot = int32_t(s);
    if (free_slot == HSVC_NONE)
        return HSVC_ADD_FULL;
    int32_t last = HSVC_NONE;
    for (int32_t i = int32_t(uint32_t(hs->first_slot[service])), k = 0;
         i >= 0 && i < int32_t(HSVC_SLOTS_PER_SERVICE) && k < int32_t(HSVC_SLOTS_PER_SERVICE);
         i = int32_t(uint32_t(g[i].next)), k++)
        last = i;

    const void *from = board::ptr(src, bytes, board::READ);
    if (!from || bytes == 0) {
        if (check)
            *check = {HSVC_PROGRAM_BAD_SIZE, 0, 0};
        return HSVC_ADD_BAD_PROGRAM;
    }
    void *copy = zk_malloc(bytes);
    if (!copy)
        return HSVC_ADD_NO_MEMORY;
    std::memcpy(copy, from, bytes);
    // Checked on the copy: the host may change its own words at any time.
    hsvc_program_check result = hsvc_program_validate(copy, bytes);
    if (check)
        *check = result;
    if (result.error != HSVC_PROGRAM_OK) {
        zk_free(copy);
        return HSVC_ADD_BAD_PROGRAM;
    }

    hsvc_instance_entry &e = g[free_slot];
    e.program = board::addr(copy);
    e.user = user;
    e.next = uint32_t(HSVC_NONE);
    // A service-1 run may come between any two stores: the slot is complete
    // before the chain reaches it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (last == HSVC_NONE)
        hs->first_slot[service] = uint32_t(free_slot);
    else
        g[last].next = uint32_t(free_slot);
    hs->num_programs[service] += 1;
    return free_slot;
}

int hsvc_program_remove(uint32_t service, uint32_t slot)
{
    HostServiceStruct *hs = hsvc_host_service;
    if (!hs || service >= HSVC_NUM_SERVICES || uint32_t(hs->num_programs[service]) == 0)
        return HSVC_ADD_BAD_SERVICE;
    hsvc_instance_entry *g = group_of(service);
    int32_t first = int32_t(uint32_t(hs->first_slot[service]));
    if (slot >= HSVC_SLOTS_PER_SERVICE)
        return HSVC_ADD_FULL;
    if (first == int32_t(slot)) {
        hs->first_slot[service] = uint32_t(g[slot].next);
    } else {
        int32_t i = first;
        uint32_t k = 0;
        while (i >= 0 && i < int32_t(HSVC_SLOTS_PER_SERVICE) && k++ < HSVC_SLOTS_PER_SERVICE &&
               int32_t(uint32_t(g[i].next)) != int32_t(slot))
            i = int32_t(uint32_t(g[i].next));
        if (i < 0 || i >= int32_t(HSVC_SLOTS_PER_SERVICE) || int32_t(uint32_t(g[i].next)) != int32_t(slot))
            return HSVC_ADD_FULL;
        g[i].next = uint32_t(g[slot].next);
    }
    // Unlinked first; only then cleared and freed.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    hs->num_programs[service] -= 1;
    uint32_t program = g[slot].program;
    g[slot].program = 0;
    g[slot].next = uint32_t(HSVC_NONE);
    g[slot].user = 0;
    if (program)
        zk_free(board::unchecked(program));
    return 0;
}

int hsvc_program_remove_all(int32_t service)
{
    HostServiceStruct *hs = hsvc_host_service;
    if (service < -1 || service >= int32_t(HSVC_NUM_SERVICES))
        return -1;
    if (!hs)
        return 0;
    uint32_t from = service == -1 ? 0 : uint32_t(service);
    uint32_t to = service == -1 ? HSVC_NUM_SERVICES : from + 1;
    for (uint32_t n = from; n < to; n++) {
        hsvc_instance_entry *g = group_of(n);
        hs->first_slot[n] = uint32_t(HSVC_NONE);
        hs->num_programs[n] = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        // Every slot, not the chain: the first-slot and count words lie in
        // host memory, and a program the host's garbage cut off the chain
        // would otherwise hold its slot (and memory) for good.
        for (uint32_t k = 0; k < HSVC_SLOTS_PER_SERVICE; k++) {
            uint32_t program = g[k].program;
            g[k].program = 0;
            g[k].next = uint32_t(HSVC_NONE);
            g[k].user = 0;
            if (program)
                zk_free(board::unchecked(program));
        }
    }
    return 0;
}

void hsvc_forget()
{
    hsvc_initialized = false;
    hsvc_vcm_entry = nullptr;
    hsvc_slots = nullptr;
    hsvc_host_service = nullptr;
    hsvc_ts_hsvc_hard_time = {0, 0};
    hsvc_ts_hsvc_soft_time = {0, 0};
}
