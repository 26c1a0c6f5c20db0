// LIN communication module: a tree of LIN objects (board, channels, nodes,
// frames, interrupts, schedules) sharing one header, the os_signal slots
// through which the board hands received commands to its listeners, the
// error table, and the board: the one way to the LIN firmware of a slot,
// reached only through four transport callbacks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "frame/live.h"

enum : int {
    ZKLIN_OK = 0,
    ZKLIN_BUSY = 101,
    ZKLIN_NO_DATA = 102,
    ZKLIN_DATA_LOST = 103,
    ZKLIN_NO_MEMORY = 104,
    ZKLIN_NULL = 105,
    ZKLIN_NAME_TOO_LONG = 106,
    ZKLIN_WRONG_TYPE = 107,
    ZKLIN_INTERNAL = 108,
    ZKLIN_TOO_MANY_MEM_BLOCKS = 109,
    ZKLIN_OLD_DATA = 110,
    ZKLIN_NO_BOARD = 120,
    ZKLIN_MEM_LIMIT = 122,
    ZKLIN_INT_NOT_INIT = 200,
    ZKLIN_ERRORS = 218,
};

enum : uint32_t {
    ZKLIN_BOARD = 0,
    ZKLIN_CHANNEL = 1,
    ZKLIN_NODE = 2,
    ZKLIN_FRAME = 3,
    ZKLIN_INTERRUPT = 4,
    ZKLIN_SCHEDULE = 5,
    ZKLIN_NAME_BYTES = 64,
};

struct zklin_board;

struct zklin_obj {
    char name[ZKLIN_NAME_BYTES];
    uint32_t type;
    uint32_t locked;
    uint32_t enabled;
    uint32_t data_status;
    uint32_t created;
    uint32_t saved_int_state;
    zklin_board *board;
};

struct zklin_error_entry {
    uint32_t code;
    uint32_t cls;
    char text[80];
};
extern const std::array<zklin_error_entry, ZKLIN_ERRORS> zklin_error_array;

// Null for no memory, and for a name of 64 characters or more (code 106: a
// cut name would find the wrong object).
zklin_obj *zklin_obj_new(zklin_obj *parent, size_t size, const char *name, uint32_t type);
void zklin_obj_destroy(zklin_obj *obj);
// Takes the object out of the live ones without freeing it, for a destroy
// that still has its parts to take down: from here on every function
// refuses it; zklin_free gives the block back afterwards.
void zklin_obj_retire(zklin_obj *obj);
// True for an object zklin_obj_new made and zklin_obj_destroy has not taken
// back: a handle is looked up before anything of it is read.
bool zklin_obj_is_live(const void *obj);
// The objects as loaded: none (for test fixtures that start afresh).
void zklin_objects_forget();
// Held while a board's update emits its command signals: a slot may destroy
// the board (or any LIN object); what the destroy frees goes back to the
// heap only when the outermost update ends.
class zklin_dispatch {
public:
    zklin_dispatch();

private:
    zk_deferred_free::walk walk_;
};
// An object destroyed inside its own locked section (zklin_obj_lock): the
// interrupt state its lock saved goes back when this ends, as the unlock
// would have. Made before the outermost locked section of a destroy (the
// board's take-down makes none of its own), so it ends after it.
class zklin_lock_release {
public:
    zklin_lock_release() = default;
    zklin_lock_release(const zklin_lock_release &) = delete;
    zklin_lock_release &operator=(const zklin_lock_release &) = delete;
    ~zklin_lock_release();
    void take(const zklin_obj *obj);

private:
    bool locked_ = false;
    uint32_t saved_ = 0;
};

// board_free for the LIN objects' blocks, held back while an update runs.
void zklin_free(void *block);
void zklin_obj_enable(zklin_obj *obj);
void zklin_obj_disable(zklin_obj *obj);
int zklin_obj_is_enabled(const zklin_obj *obj);
int zklin_obj_lock(zklin_obj *obj);
int zklin_obj_unlock(zklin_obj *obj);
int zklin_obj_is_locked(const zklin_obj *obj);
void zklin_obj_data_updated(zklin_obj *obj);
void zklin_obj_data_lost(zklin_obj *obj);
void zklin_obj_data_old(zklin_obj *obj);
// 1 for a live object of that type, 0 for anything else (never read).
int zklin_obj_is_of_type(const zklin_obj *obj, uint32_t type);
int zklin_obj_error_print(const zklin_obj *obj, int error, int line, const char *file);

// ---- signals ----
enum : unsigned { OS_SIGNAL_SLOTS = 128 };
using os_slot_fn = void (*)(void *receiver, void *data);
struct os_signal {
    uint32_t count;
    void *receivers[OS_SIGNAL_SLOTS];
    os_slot_fn functions[OS_SIGNAL_SLOTS];
};
os_signal *os_signal_new();
void os_signal_destroy(os_signal *signal);
// 0 connected; 1 for a null argument or when all 128 slots are taken.
int os_signal_connect(os_signal *signal, void *receiver, os_slot_fn function);
int os_signal_remove(os_signal *signal, void *receiver);
void os_signal_emit(os_signal *signal, void *data);
void os_signal_emit_single(os_signal *signal, void *data);

// ---- board ----
enum : unsigned {
    ZKLIN_CMD_KINDS = 15,
    ZKLIN_CHANNEL_SIGNALS = 8,
    ZKLIN_INTERRUPTS = 2048,
    ZKLIN_MEM_OBJECTS = 256,
    ZKLIN_CMD_BYTES = 272,
    ZKLIN_MEM_DATA = 256,
};

struct zklin_interrupt_obj;
using zklin_int_fn = int (*)(zklin_board *board, zklin_interrupt_obj *interrupt);
struct zklin_interrupt_obj {
    uint32_t key;
    zklin_int_fn enable;
    zklin_int_fn disable;
};

using zklin_send_fn = int (*)(zklin_board *b, uint16_t sub, uint16_t command, uint32_t length, const void *data);
using zklin_read_fn = int (*)(zklin_board *b, uint16_t sub, uint32_t max, uint16_t *kind, uint32_t *length,
                              void *data);
using zklin_int_read_fn = int (*)(zklin_board *b, uint16_t *value);
using zklin_ready_fn = int (*)(zklin_board *b);

struct zklin_mem_reply {
    uint16_t id;
    uint16_t length;
    uint8_t time[8];
    uint8_t data[ZKLIN_MEM_DATA];
};
static_assert(sizeof(zklin_mem_reply) == 268);

struct zklin_mem_read_obj {
    uint16_t id;
    uint32_t updated;
    uint32_t received;
    uint32_t pending;
    zklin_board *board;  // null once the board is gone
    zklin_mem_reply reply;
};

struct zklin_board {
    zklin_obj hdr;
    zklin_send_fn send;
    zklin_read_fn read;
    zklin_int_read_fn int_read;
    zklin_ready_fn ready;
    os_signal **cmd_signals;                         // ZKLIN_CMD_KINDS
    os_signal **channel_signals[ZKLIN_CHANNEL_SIGNALS];  // channel info, baud scan, rx, tx, rx error, tx error, spare, schedule
    os_signal *destroy_signal[2];
    zklin_interrupt_obj *interrupts[ZKLIN_INTERRUPTS];
    uint16_t counter;
    uint8_t index;
    double time_scale;
    uint8_t channels;
    uint16_t mem_count;
    zklin_mem_read_obj *mem_objects[ZKLIN_MEM_OBJECTS];
    double send_wait;
};

enum : unsigned {
    ZKLIN_SIG_CHANNEL_INFO = 0,
    ZKLIN_SIG_BAUDSCAN = 1,
    ZKLIN_SIG_FRAME_RX = 2,
    ZKLIN_SIG_FRAME_TX = 3,
    ZKLIN_SIG_FRAME_RX_ERROR = 4,
    ZKLIN_SIG_FRAME_TX_ERROR = 5,
    ZKLIN_SIG_SPARE = 6,
    ZKLIN_SIG_SCHEDULE = 7,
};

extern zklin_board *zklin_board_array[16];
extern int zklin_board_reference_count[16];

// Every function of a board looks its handle up first: 105 (ZKLIN_NULL) for
// null, 107 (ZKLIN_WRONG_TYPE) for anything that is not a live board
// registered by init; the count and time conversions answer 0. A null place
// for a result, or a null block for bytes to move, is 105 as well.
int zklin_board_init(zklin_board *b, uint32_t index, uint32_t channels, double time_scale);
// The memory-read objects as loaded: none (for test fixtures).
void zklin_board_forget();
int zklin_board_signal_array_create(os_signal ***out, uint32_t count);
int zklin_board_signal_array_destroy(os_signal **array, uint32_t count);
int zklin_board_destroy(zklin_board *b);
// A board destroyed as an object (zklin_obj_destroy): out of every slot and
// dismantled as its last destroy would, whatever its references.
void zklin_board_take_down(zklin_board *b);
void zklin_board_cleanup();
zklin_board *zklin_board_index_ptr_get(uint32_t index);
uint32_t zklin_board_channel_max_count_get(const zklin_board *b);
void zklin_board_vcm_register();
int zklin_board_cmd_send(zklin_board *b, uint16_t sub, uint16_t command, uint32_t length, const void *data);
int zklin_board_cmd_read(zklin_board *b, uint16_t sub, uint32_t max, uint16_t *kind, uint32_t *length, void *data);
int zklin_board_update(zklin_board *b);
int zklin_board_is_ready(zklin_board *b);
int zklin_board_send_wait_mode_enable(zklin_board *b, double seconds);
int zklin_board_send_wait_mode_disable(zklin_board *b);
int zklin_board_interrupt_enable(zklin_board *b);
int zklin_board_interrupt_disable(zklin_board *b);
int zklin_board_interrupt_read(zklin_board *b, uint16_t *value);
int zklin_board_mem_write(zklin_board *b, uint32_t address, uint32_t length, const uint8_t *data);
int zklin_board_mem_read_create(zklin_board *b, zklin_mem_read_obj **out);
int zklin_board_mem_read_request(zklin_mem_read_obj *obj, uint32_t address, uint32_t length);
// Copies at most 256 bytes: `data` holds ZKLIN_MEM_DATA bytes.
int zklin_board_mem_read(zklin_mem_read_obj *obj, uint8_t *data, double *time);
void zklin_board_mem_read_info_received(void *board, void *reply);
int zklin_interrupt_enable(uint32_t index, uint32_t key);
int zklin_interrupt_disable(uint32_t index, uint32_t key);
int zklin_interrupt_decode(uint32_t index);
int zklin_interrupt_request(uint32_t index, uint32_t number);
double zklin_board_decode_to_float64(const zklin_board *b, const uint8_t *bytes);
uint32_t zklin_board_encode_to_uint32(const zklin_board *b, double seconds);
uint32_t zklin_board_encode_to_uint64(const zklin_board *b, uint32_t *words, double seconds);
void zklin_swap_bytes(uint8_t *a, uint8_t *b);
void zklin_tp1_swap_bytes(uint8_t *p);
void zklin_tp1_swap_bytes2(uint8_t *p);
