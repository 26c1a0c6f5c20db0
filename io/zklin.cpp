// LIN objects, signals and the error table.
#include "io/zklin.h"

#include <array>
#include <cstring>

#include "frame/heap.h"
#include "frame/intlock.h"
#include "frame/live.h"
#include "host/module_ids.h"
#include "host/msg.h"

namespace {

// Keeps one register of live LIN objects and one of live signals, so that a handle can be checked
// before its fields are used. Creation zeroes a block, fills it and enters it in its register;
// destruction takes it out first and then passes the block to a deferred free. An emission holds a
// zklin_dispatch around its slot calls, so blocks freed by a slot stay readable until the emission
// is over. Object locks keep the saved interrupt state in the object itself, which is why a
// destroy has to carry that state out. The error table is computed at compile time and read by the
// error printer.
struct defined_text {
    uint32_t code;
    const char *text;
};

constexpr defined_text TEXTS[] = {
    {0, "ZKLIN_OK"},
    {100, "Reused an existing object"},
    {101, "Communication to board overload"},
    {102, "No data was available"},
    {103, "Data was lost"},
    {104, "Memory allocation error"},
    {105, "Null pointer access"},
    {106, "The name is too long"},
    {107, "Wrong input pointer type"},
    {108, "Internal error"},
    {109, "Too many memory access blocks created"},
    {110, "Only old data was avialable"},
    {120, "The LIN board is not initialized."},
    {121, "Board timeout"},
    {122, "The direct memory access is limited to 256 bytes"},
    {123, "No LIN interface available"},
    {124, "The LIN client handle for the RPC cannot be created"},
    {125, "The LIN server handle for the RPC cannot be created"},
    {126, "The LIN client can not connect with the server"},
    {127, "The LIN board object was created in simulation mode"},
    {128, "The LIN board inventory data ist not available"},
    {140, "Illegal channel number"},
    {141, "Too many channels used"},
    {142, "Channel name not found"},
    {143, "Illegal baudrate"},
    {144, "Illegal break length"},
    {145, "Illegal break delimiter"},
    {146, "Illegal transceiver"},
    {147, "Illegal termination"},
    {153, "UART resource conflict"},
    {154, "Baudrate detection failure"},
    {155, "The LIN channel is in the sleep mode"},
    {156, "The LIN channel is disabled"},
    {157, "Init with zklin_channel_rx_all_buffer_init() missed"},
    {160, "Second master is not allowed on one LIN channel"},
    {161, "Too many nodes for one channel"},
    {162, "Node name not found"},
    {163, "Illegal node type"},
    {164, "Illegal node interrupt type"},
    {165, "Node configuration not initialized"},
    {166, "Service identifier (SID) not supported"},
    {180, "Frame name not found"},
    {181, "Frame is not initialzed to receive or transmit"},
    {182, "Too many frames for one node"},
    {183, "Illegal frame interrupt type"},
    {184, "Illegal frame mode"},
    {185, "MSGID already used on LIN node"},
    {186, "The identifier must be in the range 0..63"},
    {190, "Illegal response delay"},
    {191, "Illegal response length"},
    {200, "The interrupt is not initialzed"},
    {201, "Too many interrupts used for one LIN board"},
    {210, "Illegal schedule interrupt type"},
    {211, "Schedule name not found"},
    {212, "Too many schedules for one master node"},
    {213, "Illegal frame time (range!)"},
    {214, "Illegal schedule position (range!)"},
    {215, "Too much schedule entries!"},
    {216, "Operation denied: schedule is still active!"},
};

// These lists only name the codes whose class differs from 2; a code added to TEXTS and to no list
// becomes class 2.
constexpr uint32_t CLASS0[] = {102, 103, 110, 142, 162, 180, 211};
constexpr uint32_t CLASS1[] = {100, 106, 127, 156};
constexpr uint32_t CLASS3[] = {101, 104, 105, 107, 108, 109, 120, 121, 122, 123, 124, 125, 126, 128, 140,
                               141, 153, 160, 161, 163, 164, 181, 182, 183, 200, 201, 210, 212, 213, 214,
                               215, 216};

template <size_t N>
constexpr bool in(const uint32_t (&set)[N], uint32_t code)
{
    for (uint32_t c : set)
        if (c == code)
            return true;
    return false;
}

constexpr std::array<zklin_error_entry, ZKLIN_ERRORS> make_table()
{
    std::array<zklin_error_entry, ZKLIN_ERRORS> t{};
    // Codes without a text keep this filler: entry 111, for example, stays at code 218, class 2
    // and a single space. Every index below ZKLIN_ERRORS can therefore be read.
    for (uint32_t k = 0; k < ZKLIN_ERRORS; ++k)
        t[k] = {ZKLIN_ERRORS, 2, {' '}};
    for (const defined_text &d : TEXTS) {
        // The code is the index, so each one in TEXTS must be below 218; a larger one stops the
        // compile-time evaluation.
        zklin_error_entry &e = t[d.code];
        e.code = d.code;
        // The first list that holds the code decides: 102 gives 0, 106 gives 1, 216 gives 3, and
        // 143, being in none, gives 2.
        e.cls = in(CLASS0, d.code) ? 0 : in(CLASS1, d.code) ? 1 : in(CLASS3, d.code) ? 3 : 2;
        // Clearing the whole text removes the filler space and supplies the terminator, since the
        // copy below does not write one. The copy stops after 79 characters, so the last byte
        // stays zero.
        for (size_t i = 0; i < sizeof e.text; ++i)
            e.text[i] = 0;
        for (size_t i = 0; d.text[i] != 0 && i + 1 < sizeof e.text; ++i)
            e.text[i] = d.text[i];
    }
    return t;
}

}  // namespace

// Built at compile time from the defined codes and the class lists.
constexpr std::array<zklin_error_entry, ZKLIN_ERRORS> zklin_error_array = make_table();

namespace {

// Every LIN object made and not yet destroyed.
zk_live_set lin_objects;
// Signals have no zklin_obj header, so they are kept apart from the objects: a signal handle must
// not pass as an object.
zk_live_set lin_signals;

// Blocks freed while an update runs.
zk_deferred_free held_frees(board_free);

}  // namespace

zklin_dispatch::zklin_dispatch() : walk_(held_frees) {}

void zklin_free(void *block) { held_frees.free(block); }

bool zklin_obj_is_live(const void *obj) { return lin_objects.has(obj); }

void zklin_objects_forget()
{
    lin_objects.forget();
    lin_signals.forget();
}

// The caller gives the size of the full record, which must begin with a zklin_obj. A name of 63
// characters still fits with its terminator. Null also comes back when the size is too small or
// the register does not take the object.
zklin_obj *zklin_obj_new(zklin_obj *parent, size_t size, const char *name, uint32_t type)
{
    // A board object is read and written as a whole board record.
    if (size < (type == ZKLIN_BOARD ? sizeof(zklin_board) : sizeof(zklin_obj)) ||
        (name != nullptr && std::strlen(name) >= ZKLIN_NAME_BYTES))
        return nullptr;
    zk_int_guard lock;
    auto *o = static_cast<zklin_obj *>(board_malloc(size));
    if (o == nullptr)
        return nullptr;
    // Zeroing covers the whole record, not just the header: the object starts unlocked and
    // disabled, and a board starts with null callbacks and signal arrays.
    std::memset(o, 0, size);
    o->type = type;
    // A parent that is no live object is not read: no board then.
    o->board = type == ZKLIN_BOARD ? reinterpret_cast<zklin_board *>(o)
                                   : (lin_objects.has(parent) ? parent->board : nullptr);
    if (name != nullptr)
        std::memcpy(o->name, name, std::strlen(name) + 1);
    // Starting without data makes the first update give 0 instead of counting as a loss.
    o->data_status = ZKLIN_NO_DATA;
    o->created = 1;
    // Entered only once the header is filled. On failure no one else has the pointer yet, so the
    // block goes straight back without the deferred free.
    if (!lin_objects.enter(o)) {
        board_free(o);
        return nullptr;
    }
    return o;
}

void zklin_obj_retire(zklin_obj *obj)
{
    zk_int_guard lock;
    lin_objects.leave(obj);
}

zklin_lock_release::~zklin_lock_release()
{
    // If take was never called, as when a destroy returns early, locked_ is still false and the
    // interrupt state is left alone.
    if (locked_)
        zk_int_unlock(saved_);
}

// Copies the values because the object's block may be gone by the time the destructor runs. It
// does no lookup of its own, so the caller must have checked the object first.
void zklin_lock_release::take(const zklin_obj *obj)
{
    locked_ = obj->locked == 1;
    saved_ = obj->saved_int_state;
}

void zklin_obj_destroy(zklin_obj *obj)
{
    zklin_lock_release release;
    zk_int_guard lock;
    if (!lin_objects.has(obj))
        return;  // nothing of it is ours to free
    release.take(obj);
    // A board has signals and memory-read objects to take down as well; that path retires and
    // frees the block itself, so nothing may follow it here.
    if (obj->type == ZKLIN_BOARD) {
        zklin_board_take_down(reinterpret_cast<zklin_board *>(obj));
        return;
    }
    // Retired before the free: while a dispatch holds the block back, its handle must already be
    // refused.
    zklin_obj_retire(obj);
    zklin_free(obj);
}

// Every function of an object looks it up first: what is no live object is
// neither read nor written.
void zklin_obj_enable(zklin_obj *obj)
{
    if (lin_objects.has(obj))
        obj->enabled = 1;
}
void zklin_obj_disable(zklin_obj *obj)
{
    if (lin_objects.has(obj))
        obj->enabled = 0;
}
int zklin_obj_is_enabled(const zklin_obj *obj) { return lin_objects.has(obj) && obj->enabled == 1; }

// Returns the data status from before the lock (0 new data, 102 none, 103 lost) and resets it, so
// each status is reported once. Interrupts stay locked until zklin_obj_unlock. The object has room
// for one saved state, so a lock must be followed by its unlock before the same object is locked
// again.
int zklin_obj_lock(zklin_obj *obj)
{
    if (!lin_objects.has(obj))
        return ZKLIN_WRONG_TYPE;
    // Interrupts are locked before the status is read, so that no handler can record an update
    // between the read and the reset below.
    obj->saved_int_state = zk_int_lock();
    const int before = static_cast<int>(obj->data_status);
    obj->locked = 1;
    obj->data_status = ZKLIN_NO_DATA;
    return before;
}

int zklin_obj_unlock(zklin_obj *obj)
{
    if (!lin_objects.has(obj))
        return ZKLIN_WRONG_TYPE;
    // Cleared while interrupts are still locked: a handler that runs as soon as they return sees
    // the object unlocked.
    obj->locked = 0;
    zk_int_unlock(obj->saved_int_state);
    return 0;
}

int zklin_obj_is_locked(const zklin_obj *obj) { return lin_objects.has(obj) && obj->locked == 1; }

// A loss stays recorded until the reader's lock has seen it.
void zklin_obj_data_updated(zklin_obj *obj)
{
    // Status 0 means data nobody has read yet, so another update overwrites it. From 102,
    // successive updates give 0, then 103, then 103 again, until a lock resets it to 102.
    if (lin_objects.has(obj))
        obj->data_status =
            (obj->data_status == ZKLIN_OK || obj->data_status == ZKLIN_DATA_LOST) ? ZKLIN_DATA_LOST : 0;
}

void zklin_obj_data_lost(zklin_obj *obj)
{
    if (lin_objects.has(obj))
        obj->data_status = ZKLIN_DATA_LOST;
}
void zklin_obj_data_old(zklin_obj *obj)
{
    if (lin_objects.has(obj))
        obj->data_status = ZKLIN_NO_DATA;
}
int zklin_obj_is_of_type(const zklin_obj *obj, uint32_t type)
{
    return lin_objects.has(obj) && obj->type == type;
}

// Returns the class of the error and prints only for classes 2 and 3. A result of 0 can thus mean
// a class 0 code such as 102 or a number outside 1..217.
int zklin_obj_error_print(const zklin_obj *obj, int error, int line, const char *file)
{
    if (error <= 0 || error >= static_cast<int>(ZKLIN_ERRORS))
        return 0;
    const zklin_error_entry &e = zklin_error_array[error];
    const int cls = static_cast<int>(e.cls);
    if (cls < 2)
        return cls;
    constexpr int DIALOG = 0xFFFF;
    msg_printf(cls, DIALOG, MSG_SM_LIN, error, "zklin_error_print: file %s, line %d ", file ? file : "", line);
    // Nothing is read of what is no live object (a destroyed one among them).
    if (error == ZKLIN_NULL || !lin_objects.has(obj)) {
        msg_printf(cls, DIALOG, MSG_SM_LIN, error, "unknown object: %s", e.text);
        return cls;
    }
    // Both tables are indexed by object type, in the order ZKLIN_BOARD to ZKLIN_SCHEDULE. A null
    // in FOR means no line with the name: boards and interrupts get none, while error 181 on a
    // frame prints its text and then the frame's name.
    static constexpr const char *KIND[] = {"zklin_board_p: %s",     "zklin_channel_p: %s", "zklin_node_p: %s",
                                           "zklin_frame_p: %s",     "zklin_interrupt_p: %s",
                                           "zklin_schedule_p: %s"};
    static constexpr const char *FOR[] = {nullptr, "  for channel : %s", "  for node : %s", "  for frame : %s", nullptr,
                                          "  for schedule : %s"};
    // Must stay ahead of the table accesses, which have six entries each.
    if (obj->type > ZKLIN_SCHEDULE)
        return cls;
    msg_printf(cls, DIALOG, MSG_SM_LIN, error, KIND[obj->type], e.text);
    if (FOR[obj->type] != nullptr)
        msg_printf(cls, DIALOG, MSG_SM_LIN, error, FOR[obj->type], obj->name);
    return cls;
}

os_signal *os_signal_new()
{
    zk_int_guard lock;
    auto *s = static_cast<os_signal *>(board_malloc(sizeof(os_signal)));
    if (s == nullptr)
        return nullptr;
    std::memset(s, 0, sizeof *s);
    if (!lin_signals.enter(s)) {
        board_free(s);
        return nullptr;
    }
    return s;
}

void os_signal_destroy(os_signal *signal)
{
    zk_int_guard lock;
    // A signal already destroyed is no longer registered, so destroying it again does nothing.
    if (lin_signals.has(signal)) {
        lin_signals.leave(signal);
        zklin_free(signal);
    }
}

int os_signal_connect(os_signal *s, void *receiver, os_slot_fn function)
{
    if (!lin_signals.has(s) || receiver == nullptr || function == nullptr)
        return 1;
    // Takes the lowest free slot, so one emptied by a removal is used again and slots need not run
    // in the order they were connected. The same receiver may take several slots.
    for (uint32_t k = 0; k < OS_SIGNAL_SLOTS; ++k) {
        if (s->receivers[k] == nullptr && s->functions[k] == nullptr) {
            s->receivers[k] = receiver;
            s->functions[k] = function;
            // count is one past the highest slot ever used: filling slot 5 makes it 6, refilling
            // slot 1 afterwards leaves it at 6.
            if (s->count < k + 1)
                s->count = k + 1;
            return 0;
        }
    }
    return 1;  // every slot taken: not connected
}

// Clears only the first slot of the receiver, whatever its function; one connected twice needs two
// calls. Null gives 0, while a signal that is not live or a receiver not found gives 1.
int os_signal_remove(os_signal *s, void *receiver)
{
    if (s == nullptr)
        return 0;
    if (!lin_signals.has(s))
        return 1;
    for (uint32_t k = 0; k < s->count && k < OS_SIGNAL_SLOTS; ++k) {
        if (s->receivers[k] == receiver) {
            // count is not lowered and later slots do not move up, so a removal during an emission
            // makes no other slot be skipped.
            s->receivers[k] = nullptr;
            s->functions[k] = nullptr;
            return 0;
        }
    }
    return 1;
}

// A slot may destroy the signal it runs from (or its board): the block is
// held until the emission ends, so the other slots still hear it.
void os_signal_emit(os_signal *s, void *data)
{
    // Made before the lookup and kept past the loop, because the loop goes on reading the signal
    // after a slot may have destroyed it.
    zklin_dispatch dispatch;
    if (!lin_signals.has(s))
        return;
    // Slots are read afresh on each pass: one removed by an earlier slot is not called, and one
    // connected at a higher index is still called in this emission.
    for (uint32_t k = 0; k < s->count && k < OS_SIGNAL_SLOTS; ++k)
        if (s->functions[k] != nullptr)
            s->functions[k](s->receivers[k], data);
}

// Calls slot 0 alone. If that slot was emptied, nothing is called even when later slots are
// connected.
void os_signal_emit_single(os_signal *s, void *data)
{
    zklin_dispatch dispatch;
    if (lin_signals.has(s) && s->functions[0] != nullptr)
        s->functions[0](s->receivers[0], data);
}
