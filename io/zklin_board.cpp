// The LIN board: registration per slot, commands to and from the LIN
// firmware through the transport's four callbacks, the update loop that
// dispatches received commands to signals, memory access, LIN interrupts and
// the firmware's time values.
#include <cmath>
#include <cstring>

#include "frame/heap.h"
#include "frame/intlock.h"
#include "frame/live.h"
#include "frame/saturate.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "io/zkio.h"
#include "io/zklin.h"
#include "platform/cpu.h"
#include "platform/endian.h"
#include "platform/exit.h"

zklin_board *zklin_board_array[16];
int zklin_board_reference_count[16];

namespace {

constexpr uint32_t VCM_ID_LIN = 0x1131;

// A board handle is a live LIN object of the board type that init has
// registered; looked up before anything of it is read.
bool is_board(const zklin_board *b)
{
    return zklin_obj_is_of_type(reinterpret_cast<const zklin_obj *>(b), ZKLIN_BOARD) && b->index < 16 &&
           zklin_board_array[b->index] == b;
}

// The memory-read objects handed out (they are never freed).
zk_live_set mem_reads;
// The signal arrays made and not yet destroyed; each holds its count in
// the word before it, so a destroy given another count or a block that is no
// array writes nothing past one and frees nothing else.
zk_live_set signal_arrays;

// The checks of a memory-read object and its board: 105 null (or detached
// from its board), 107 not such an object or not a board.
int check_mem_read(const zklin_mem_read_obj *o)
{
    if (o == nullptr)
        return ZKLIN_NULL;
    if (!mem_reads.has(o))
        return ZKLIN_WRONG_TYPE;
    if (o->board == nullptr)
        return ZKLIN_NULL;
    return is_board(o->board) ? ZKLIN_OK : ZKLIN_WRONG_TYPE;
}

int check(const zklin_board *b)
{
    if (b == nullptr)
        return ZKLIN_NULL;
    return is_board(b) ? ZKLIN_OK : ZKLIN_WRONG_TYPE;
}

// A board whose set-up ended: every signal its commands reach is there. One
// that ran out of memory half way, or was never set up, has not all of them.
// An array counts while it is made and not destroyed, and for the count it
// was made with: a user's code may destroy the board's own arrays.
// A board's own arrays name it in the word before the count: a user's array
// made in the block of one the user destroyed is not the board's to read or free.
bool array_has(const zklin_board *b, os_signal **a, uint32_t count)
{
    return a != nullptr && signal_arrays.has(a) && static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a[-1])) >= count &&
           a[-2] == reinterpret_cast<const os_signal *>(b);
}

bool set_up(const zklin_board *b)
{
    if (!array_has(b, b->cmd_signals, ZKLIN_CMD_KINDS) || b->destroy_signal[1] == nullptr)
        return false;
    for (os_signal **const a : b->channel_signals)
        if (!array_has(b, a, b->channels))
            return false;
    return true;
}

void relay(zklin_board *b, unsigned which, const uint8_t *data, unsigned channel_byte)
{
    const uint8_t ch = data[channel_byte];
    if (ch < b->channels && array_has(b, b->channel_signals[which], b->channels))
        os_signal_emit(b->channel_signals[which][ch], const_cast<uint8_t *>(data));
}

#define ZKLIN_RELAY(name, which, byte)                                                      \
    void name(void *board, void *data)                                                      \
    {                                                                                       \
        relay(static_cast<zklin_board *>(board), which, static_cast<const uint8_t *>(data), byte); \
    }
ZKLIN_RELAY(zklin_board_cmd_channel_info_received, ZKLIN_SIG_CHANNEL_INFO, 2)
ZKLIN_RELAY(zklin_board_cmd_frame_rx_info_received, ZKLIN_SIG_FRAME_RX, 0)
ZKLIN_RELAY(zklin_board_cmd_frame_tx_info_received, ZKLIN_SIG_FRAME_TX, 0)
ZKLIN_RELAY(zklin_board_cmd_frame_rx_error_info_received, ZKLIN_SIG_FRAME_RX_ERROR, 0)
ZKLIN_RELAY(zklin_board_cmd_frame_tx_error_info_received, ZKLIN_SIG_FRAME_TX_ERROR, 0)
ZKLIN_RELAY(zklin_board_cmd_schedule_info_received, ZKLIN_SIG_SCHEDULE, 12)
ZKLIN_RELAY(zklin_board_cmd_channel_baudscan_info_received, ZKLIN_SIG_BAUDSCAN, 12)
#undef ZKLIN_RELAY

void print_slot(void *, void *) {}

// A 32-bit value as the firmware reads it: its 16-bit halves exchanged.
void put_swapped32(uint8_t *p, uint32_t v)
{
    std::memcpy(p, &v, 4);
    zklin_tp1_swap_bytes2(p);
}

uint32_t to_u32(double v) { return zk_saturate<uint32_t>(v); }

}  // namespace

void zklin_swap_bytes(uint8_t *a, uint8_t *b)
{
    const uint8_t t = *a;
    *a = *b;
    *b = t;
}

void zklin_tp1_swap_bytes(uint8_t *p)
{
    zklin_swap_bytes(p, p + 3);
    zklin_swap_bytes(p + 1, p + 2);
}

void zklin_tp1_swap_bytes2(uint8_t *p)
{
    zklin_swap_bytes(p, p + 2);
    zklin_swap_bytes(p + 1, p + 3);
}

int zklin_board_signal_array_create(os_signal ***out, uint32_t count)
{
    if (out == nullptr)
        return ZKLIN_NULL;
    // The count goes in the word before the array, its owning board (none
    // for a user's array) in the word before that.
    if (!heap_takes(uint64_t{count} + 2, sizeof(os_signal *)))
        return ZKLIN_NO_MEMORY;
    auto **block = static_cast<os_signal **>(board_malloc((size_t{count} + 2) * sizeof(os_signal *)));
    if (block == nullptr)
        return ZKLIN_NO_MEMORY;
    block[0] = nullptr;
    block[1] = reinterpret_cast<os_signal *>(uintptr_t{count});
    os_signal **a = block + 2;
    if (!signal_arrays.enter(a)) {
        board_free(block);
        return ZKLIN_NO_MEMORY;
    }
    for (uint32_t k = 0; k < count; ++k) {
        a[k] = os_signal_new();
        if (a[k] == nullptr) {
            zklin_board_signal_array_destroy(a, k);
            return ZKLIN_NO_MEMORY;
        }
    }
    *out = a;
    return 0;
}

int zklin_board_signal_array_destroy(os_signal **array, uint32_t count)
{
    zk_int_guard lock;
    if (!signal_arrays.has(array))
        return 0;
    signal_arrays.leave(array);
    const auto made = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(array[-1]));
    for (uint32_t k = 0; k < count && k < made; ++k) {
        os_signal_destroy(array[k]);
        array[k] = nullptr;
    }
    zklin_free(array - 2);
    return 0;
}

void zklin_board_forget()
{
    mem_reads.forget();
    signal_arrays.forget();
}

namespace {

// The command signals and the per-channel arrays (of the count they were
// made for), set to null.
void release_signal_arrays(zklin_board *b)
{
    if (array_has(b, b->cmd_signals, 0))
        zklin_board_signal_array_destroy(b->cmd_signals, ZKLIN_CMD_KINDS);
    b->cmd_signals = nullptr;
    for (auto &a : b->channel_signals) {
        if (array_has(b, a, 0))
            zklin_board_signal_array_destroy(a, b->channels);
        a = nullptr;
    }
}

// An array made for the board, marked as its own.
int own_array_create(zklin_board *b, os_signal ***out, uint32_t count)
{
    if (const int r = zklin_board_signal_array_create(out, count); r != 0)
        return r;
    (*out)[-2] = reinterpret_cast<os_signal *>(b);
    return 0;
}

}  // namespace

int zklin_board_init(zklin_board *b, uint32_t index, uint32_t channels, double time_scale)
{
    if (b == nullptr)
        return ZKLIN_NULL;
    if (!zklin_obj_is_of_type(reinterpret_cast<const zklin_obj *>(b), ZKLIN_BOARD))
        return ZKLIN_WRONG_TYPE;
    // The channel count is 8 bits wide: a larger one is refused, not cut.
    if (index > 15 || channels > 0xFF)
        return ZKLIN_INTERNAL;
    // Another board at the index is overwritten: taken down as its last
    // destroy would (it stayed out of every slot with its blocks, and its
    // references made the new board's destroy leave that one standing). Its
    // destroy slots run the user's code: the board and the slot are looked
    // at anew.
    if (zklin_board *old = zklin_board_array[index]; old != nullptr && old != b) {
        zklin_lock_release release;
        if (is_board(old))
            release.take(&old->hdr);
        zklin_board_take_down(old);
        if (!zklin_obj_is_of_type(reinterpret_cast<const zklin_obj *>(b), ZKLIN_BOARD))
            return ZKLIN_WRONG_TYPE;
        if (zklin_board_array[index] != nullptr && zklin_board_array[index] != b)
            return ZKLIN_INTERNAL;
    }
    // A board holds one slot: its destroy empties only that one.
    for (uint32_t k = 0; k < 16; ++k)
        if (k != index && zklin_board_array[k] == b)
            return ZKLIN_INTERNAL;
    zklin_obj_enable(&b->hdr);
    zklin_board_array[index] = b;
    // A board set up again gets new signals: the ones it had go first.
    release_signal_arrays(b);
    for (auto &s : b->destroy_signal) {
        os_signal_destroy(s);
        s = nullptr;
    }
    b->time_scale = time_scale;
    b->channels = static_cast<uint8_t>(channels);
    b->index = static_cast<uint8_t>(index);
    b->counter = 0;
    b->send_wait = 0.5;
    if (own_array_create(b, &b->cmd_signals, ZKLIN_CMD_KINDS) != 0)
        return ZKLIN_NO_MEMORY;
    for (auto &a : b->channel_signals)
        if (own_array_create(b, &a, b->channels) != 0)
            return ZKLIN_NO_MEMORY;
    for (auto &s : b->destroy_signal)
        if ((s = os_signal_new()) == nullptr)
            return ZKLIN_NO_MEMORY;
    static constexpr struct {
        unsigned kind;
        os_slot_fn fn;
    } SLOTS[] = {{1, print_slot},
                 {3, zklin_board_cmd_channel_info_received},
                 {4, zklin_board_cmd_frame_rx_info_received},
                 {5, zklin_board_cmd_frame_tx_info_received},
                 {6, zklin_board_cmd_frame_rx_error_info_received},
                 {7, zklin_board_cmd_frame_tx_error_info_received},
                 {9, zklin_board_cmd_schedule_info_received},
                 {12, zklin_board_mem_read_info_received},
                 {13, zklin_board_cmd_channel_baudscan_info_received}};
    for (const auto &s : SLOTS)
        os_signal_connect(b->cmd_signals[s.kind], b, s.fn);
    zklin_board_reference_count[index]++;
    return 0;
}

namespace {
void dismantle(zklin_board *b);
}  // namespace

int zklin_board_destroy(zklin_board *b)
{
    zklin_lock_release release;
    zk_int_guard lock;
    if (b == nullptr)
        return 0;
    int slot = -1;
    for (int k = 0; k < 16; ++k)
        if (zklin_board_array[k] == b) {
            slot = k;
            break;
        }
    if (slot < 0 || zklin_board_reference_count[slot] <= 0)
        return 0;
    if (zklin_board_reference_count[slot] > 1) {
        zklin_board_reference_count[slot]--;
        return 0;
    }
    zklin_board_array[slot] = nullptr;
    zklin_board_reference_count[slot] = 0;
    release.take(&b->hdr);
    dismantle(b);
    return 0;
}

void zklin_board_take_down(zklin_board *b)
{
    zk_int_guard lock;
    // A board object in no slot (never set up, or its slot emptied by the
    // cleanup after a set-up without memory) is freed all the same.
    if (!zklin_obj_is_of_type(reinterpret_cast<const zklin_obj *>(b), ZKLIN_BOARD))
        return;
    for (int k = 0; k < 16; ++k)
        if (zklin_board_array[k] == b) {
            zklin_board_array[k] = nullptr;
            zklin_board_reference_count[k] = 0;
        }
    dismantle(b);
}

namespace {

void dismantle(zklin_board *b)
{
    // Out of the table (the caller) and the live objects before any slot
    // runs: a slot that destroys the board again finds nothing left to do,
    // one that sets it up again is refused.
    zklin_obj_retire(&b->hdr);
    os_signal_emit(b->destroy_signal[0], nullptr);
    os_signal_destroy(b->destroy_signal[0]);
    b->destroy_signal[0] = nullptr;
    release_signal_arrays(b);
    os_signal_emit(b->destroy_signal[1], nullptr);
    os_signal_destroy(b->destroy_signal[1]);
    b->destroy_signal[1] = nullptr;
    // Memory-read objects outlive the board: detached, a later request finds no board.
    for (uint32_t k = 0; k < b->mem_count && k < ZKLIN_MEM_OBJECTS; ++k)
        if (b->mem_objects[k] != nullptr)
            b->mem_objects[k]->board = nullptr;
    zklin_free(b);
}

}  // namespace

void zklin_board_cleanup()
{
    for (int k = 0; k < 16; ++k) {
        while (zklin_board_array[k] != nullptr && zklin_board_reference_count[k] > 0)
            zklin_board_destroy(zklin_board_array[k]);
        // A set-up that failed half way left its board without a reference.
        zklin_board_array[k] = nullptr;
    }
}

zklin_board *zklin_board_index_ptr_get(uint32_t index)
{
    index &= 0xFFFFu;
    return index < 16 ? zklin_board_array[index] : nullptr;
}

uint32_t zklin_board_channel_max_count_get(const zklin_board *b) { return is_board(b) ? b->channels : 0; }

void zklin_board_vcm_register()
{
    zkio_vcm_register(VCM_ID_LIN, "LIN Communication Module", 2, 4, 0, MSG_SM_LIN, 15);
}

int zklin_board_cmd_send(zklin_board *b, uint16_t sub, uint16_t command, uint32_t length, const void *data)
{
    if (const int c = check(b); c != 0)
        return c;
    // The caller's pointers go to the firmware's callbacks: a null one is
    // refused here as a null handle is, never handed on.
    if (b->send == nullptr || !zkio_block_ok(data, length))
        return ZKLIN_NULL;
    // Each try looks at the board anew: a send function of the user's may
    // have taken it down.
    auto attempt = [&] {
        zk_int_guard lock;
        if (const int c = check(b); c != 0)
            return c;
        return b->send != nullptr ? b->send(b, sub, command, length, data) : int(ZKLIN_NULL);
    };
    if (b->send_wait <= 0.0)
        return attempt();
    int r = ZKLIN_BUSY;
    // interrupts get their turn between attempts
    board::poll_until(b->send_wait, [&r, &attempt] { return (r = attempt()) != ZKLIN_BUSY; }, zkio_poll);
    return r;
}

int zklin_board_cmd_read(zklin_board *b, uint16_t sub, uint32_t max, uint16_t *kind, uint32_t *length, void *data)
{
    if (const int c = check(b); c != 0)
        return c;
    if (b->read == nullptr || kind == nullptr || length == nullptr || !zkio_block_ok(data, max))
        return ZKLIN_NULL;
    return b->read(b, sub, max, kind, length, data);
}

int zklin_board_update(zklin_board *b)
{
    if (const int c = check(b); c != 0)
        return c;
    zklin_dispatch dispatch;
    bool dispatched = false;
    for (;;) {
        zk_int_guard lock;
        // Checked before each read: a slot may set the board up again and
        // run out of memory. Its commands stay with the firmware.
        if (!set_up(b))
            return ZKLIN_INTERNAL;
        alignas(8) uint8_t data[ZKLIN_CMD_BYTES] = {};
        uint16_t kind = 0;
        uint32_t length = 0;
        const int r = zklin_board_cmd_read(b, 0, ZKLIN_CMD_BYTES, &kind, &length, data);
        // The board's read function may have run code of the user's that
        // took the board down or set it up again: looked at anew.
        if (const int c = check(b); c != 0)
            return dispatched ? 0 : c;
        if (!set_up(b))
            return ZKLIN_INTERNAL;
        if (r == ZKLIN_NO_DATA)
            return dispatched ? 0 : ZKLIN_NO_DATA;
        if (r != 0 || kind >= ZKLIN_CMD_KINDS)
            return ZKLIN_INTERNAL;
        os_signal_emit(b->cmd_signals[kind], data);
        dispatched = true;
        if (!is_board(b))
            return 0;  // a slot destroyed it: its blocks stay until the update ends
    }
}

int zklin_board_is_ready(zklin_board *b)
{
    if (const int c = check(b); c != 0)
        return c;
    if (b->ready == nullptr)
        return ZKLIN_NULL;
    // Without a send wait the board is asked once; each time it is looked at
    // anew (a ready function of the user's may have taken it down).
    int r = ZKLIN_BUSY;
    board::poll_until(
        b->send_wait,
        [b, &r] {
            if ((r = check(b)) == 0)
                r = b->ready == nullptr ? int(ZKLIN_NULL) : b->ready(b) == 1 ? 0 : int(ZKLIN_BUSY);
            return r != ZKLIN_BUSY;
        },
        zkio_poll);
    return r;
}

int zklin_board_send_wait_mode_enable(zklin_board *b, double seconds)
{
    if (const int c = check(b); c != 0)
        return c;
    b->send_wait = seconds;
    return 0;
}

int zklin_board_send_wait_mode_disable(zklin_board *b) { return zklin_board_send_wait_mode_enable(b, 0.0); }

int zklin_board_interrupt_enable(zklin_board *b)
{
    if (const int c = check(b); c != 0)
        return c;
    return zklin_board_cmd_send(b, 0, 285, 0, nullptr);
}

int zklin_board_interrupt_disable(zklin_board *b)
{
    if (const int c = check(b); c != 0)
        return c;
    return zklin_board_cmd_send(b, 0, 286, 0, nullptr);
}

int zklin_board_interrupt_read(zklin_board *b, uint16_t *value)
{
    if (const int c = check(b); c != 0)
        return c;
    if (b->int_read == nullptr || value == nullptr)
        return ZKLIN_NULL;
    zk_int_guard lock;
    return b->int_read(b, value);
}

int zklin_board_mem_write(zklin_board *b, uint32_t address, uint32_t length, const uint8_t *data)
{
    if (const int c = check(b); c != 0)
        return c;
    if (!zkio_block_ok(data, length))
        return ZKLIN_NULL;
    if (length > ZKLIN_MEM_DATA)
        return ZKLIN_MEM_LIMIT;
    // The command counts 256 bytes over the data: a send function that takes
    // all it is told reads zeros after the data, never past the message.
    uint8_t msg[ZKLIN_MEM_DATA + 256] = {};
    put_swapped32(msg, address);
    put_swapped32(msg + 4, length);
    if (length > 0)
        std::memcpy(msg + 8, data, length);
    return zklin_board_cmd_send(b, 0, 288, length + 256, msg);
}

int zklin_board_mem_read_create(zklin_board *b, zklin_mem_read_obj **out)
{
    if (const int c = check(b); c != 0)
        return c;
    if (out == nullptr)
        return ZKLIN_NULL;
    zk_int_guard lock;
    if (b->mem_count >= ZKLIN_MEM_OBJECTS)
        return ZKLIN_TOO_MANY_MEM_BLOCKS;
    auto *o = static_cast<zklin_mem_read_obj *>(board_malloc(sizeof(zklin_mem_read_obj)));
    if (o == nullptr)
        return ZKLIN_NO_MEMORY;
    std::memset(o, 0, sizeof *o);
    o->id = b->mem_count;
    o->board = b;
    if (!mem_reads.enter(o)) {
        board_free(o);
        return ZKLIN_NO_MEMORY;
    }
    b->mem_objects[b->mem_count++] = o;
    *out = o;
    return 0;
}

int zklin_board_mem_read_request(zklin_mem_read_obj *o, uint32_t address, uint32_t length)
{
    if (const int c = check_mem_read(o); c != 0)
        return c;
    if (address == 0 || length == 0)
        return ZKLIN_NULL;
    if (length > ZKLIN_MEM_DATA)
        return ZKLIN_MEM_LIMIT;
    if (o->pending)
        return ZKLIN_BUSY;
    o->pending = 1;
    uint8_t msg[8];
    msg[0] = static_cast<uint8_t>(o->id);
    msg[1] = static_cast<uint8_t>(o->id >> 8);
    msg[2] = static_cast<uint8_t>(length);
    msg[3] = static_cast<uint8_t>(length >> 8);
    put_swapped32(msg + 4, address);
    const int r = zklin_board_cmd_send(o->board, 0, 289, 8, msg);
    // A request the firmware did not take awaits no reply: the next one may go.
    if (r != 0)
        o->pending = 0;
    return r;
}

int zklin_board_mem_read(zklin_mem_read_obj *o, uint8_t *data, double *time)
{
    if (const int c = check_mem_read(o); c != 0)
        return c;
    if (data == nullptr || time == nullptr)
        return ZKLIN_NULL;
    if (!o->received)
        return ZKLIN_NO_DATA;
    *time = zklin_board_decode_to_float64(o->board, o->reply.time);
    const uint32_t n = o->reply.length > uint32_t(ZKLIN_MEM_DATA) ? uint32_t(ZKLIN_MEM_DATA) : o->reply.length;
    std::memcpy(data, o->reply.data, n);
    if (o->updated) {
        o->updated = 0;
        return 0;
    }
    return ZKLIN_OLD_DATA;
}

void zklin_board_mem_read_info_received(void *board, void *reply)
{
    // A public slot: connected or called with a receiver that is no board,
    // or without a reply, it takes nothing.
    auto *b = static_cast<zklin_board *>(board);
    if (reply == nullptr || !is_board(b))
        return;
    zklin_mem_reply r;
    std::memcpy(&r, reply, sizeof r);  // the command buffer holds 272 bytes
    if (r.id >= ZKLIN_MEM_OBJECTS || r.id >= b->mem_count || b->mem_objects[r.id] == nullptr)
        return;
    if (r.length > ZKLIN_MEM_DATA)
        r.length = ZKLIN_MEM_DATA;  // never more than the reply area holds
    zklin_mem_read_obj *o = b->mem_objects[r.id];
    o->reply = r;
    o->received = 1;
    o->pending = 0;
    o->updated = 1;
}

namespace {

int interrupt_switch(uint32_t index, uint32_t key, bool enable)
{
    zklin_board *b = zklin_board_index_ptr_get(index);
    if (b == nullptr)
        return ZKLIN_NO_BOARD;
    for (zklin_interrupt_obj *i : b->interrupts) {
        if (i == nullptr || i->key != key)
            continue;
        zklin_int_fn fn = enable ? i->enable : i->disable;
        return fn ? fn(b, i) : ZKLIN_INT_NOT_INIT;
    }
    return 0;
}

}  // namespace

int zklin_interrupt_enable(uint32_t index, uint32_t key) { return interrupt_switch(index, key, true); }
int zklin_interrupt_disable(uint32_t index, uint32_t key) { return interrupt_switch(index, key, false); }

int zklin_interrupt_decode(uint32_t index)
{
    zklin_board *b = zklin_board_index_ptr_get(index);
    if (b == nullptr)
        return -1;
    uint16_t v = 0xFFFF;
    if (zklin_board_interrupt_read(b, &v) != 0)
        return -1;
    return static_cast<int>(v) - 1;
}

int zklin_interrupt_request(uint32_t index, uint32_t number)
{
    zklin_board *b = zklin_board_index_ptr_get(index);
    if (b == nullptr)
        return ZKLIN_NO_BOARD;
    const uint16_t n = static_cast<uint16_t>(number + 1);
    uint8_t msg[2];
    std::memcpy(msg, &n, 2);
    return zklin_board_cmd_send(b, 0, 287, 2, msg);
}

// A 64-bit tick count: the high word weighs 2^32 ticks. (No host tool of
// ours reads these times, so nothing depends on the old 2^32 - 1 weight,
// which put every time after the first wrap one tick per wrap early.)
constexpr double HIGH_WEIGHT = 4294967296.0;

double zklin_board_decode_to_float64(const zklin_board *b, const uint8_t *bytes)
{
    if (!is_board(b) || bytes == nullptr)
        return 0.0;
    const uint32_t w0 = load_le32(bytes), w1 = load_le32(bytes + 4);
    return b->time_scale * HIGH_WEIGHT * w1 + b->time_scale * w0;
}

uint32_t zklin_board_encode_to_uint32(const zklin_board *b, double seconds)
{
    return is_board(b) ? to_u32(seconds / b->time_scale) : 0;
}

uint32_t zklin_board_encode_to_uint64(const zklin_board *b, uint32_t *words, double seconds)
{
    if (!is_board(b) || words == nullptr)
        return 0;
    const double high = std::floor(seconds / (b->time_scale * HIGH_WEIGHT));
    const uint32_t low = to_u32(seconds / b->time_scale - high * HIGH_WEIGHT);
    words[0] = low;
    words[1] = to_u32(high);
    return low;
}
