// The LIN objects, signals and boards as a user's code calls them, in any
// order: boards set up at any index with any channel count, destroyed (once
// or again), cleaned up; objects of every type; memory reads; interrupt
// objects; signals and their slots. The board's firmware callbacks, the
// slots and the interrupt functions are the user's and make further calls.
#include <cstdint>

#include "api_calls.h"
#include "io/zklin.h"
#include "support/board_up.h"

namespace {

// No call of this family's API ends the application: each returns its code.
const fuzz_ends ENDS = {};

// The kinds number the tables of the handle store, and KINDS, being last, is the count the store
// is made with, so a new kind goes before it.
enum kind : unsigned { BOARD, OBJECT, MEM_READ, SIGNAL, KINDS };

// The firmware callbacks and slots have no argument that could carry these two, so they are
// global: in is set at the start of each input, handles once at start-up.
fuzz_calls *in;
fuzz_handles *handles;
// Holds the longest command and 64 bytes more, so a read whose room is cut to ZKLIN_CMD_BYTES
// stays inside it. Its address also serves as a plain object for signals.
uint8_t buffer[ZKLIN_CMD_BYTES + 64];
// Static storage, because a board still points at an installed object after the step that
// installed it has returned.
zklin_interrupt_obj interrupts[4];

void step();
// Closes the loop from API to callback to step and back to the API, so a board can be destroyed or
// set up again while one of its own calls is still running.
void nest() { in->nested(step); }

// The firmware: answers from the input, and calls back into the API. Its
// busy and not-ready answers stop with the input: a board busy for ever
// under a send wait the input set to 1e9 s is a wait the caller asked for.
// It reads every byte it is told of, as a transport that copies the
// command out would: a message the board built that holds less is read
// past. The input's own block, given to zklin_board_cmd_send with any
// length, is the user's and holds what it holds.
int fw_send(zklin_board *, uint16_t, uint16_t, uint32_t length, const void *data)
{
    const auto *p = static_cast<const uint8_t *>(data);
    // Null data counts as no bytes, whatever the length. For the input's own block a length of
    // sizeof buffer + 1 is cut to sizeof buffer; the same length on any other pointer is read in
    // full.
    const uint32_t n = p == nullptr ? 0 : p == buffer && length > sizeof buffer ? uint32_t(sizeof buffer) : length;
    // The sum is used nowhere; volatile keeps the compiler from dropping the loop and its reads
    // with it.
    volatile uint8_t sum = 0;
    for (uint32_t k = 0; k < n; ++k)
        sum = uint8_t(sum + p[k]);
    // Nested calls come after the bytes are read, since they may destroy the board or rewrite the
    // block the bytes lie in.
    nest();
    // One value in eight means busy while input is left. After that more() is false and the send
    // succeeds, which lets a waiting sender finish.
    return in->more() && in->pick(8) == 0 ? ZKLIN_BUSY : 0;
}
int fw_read(zklin_board *, uint16_t, uint32_t max, uint16_t *kind, uint32_t *length, void *data)
{
    nest();
    // An exhausted input answers no data, so a caller that reads until nothing is left comes to an
    // end.
    if (!in->more() || in->pick(4) == 0)
        return ZKLIN_NO_DATA;
    *kind = in->flag() ? uint16_t(in->pick(ZKLIN_CMD_KINDS + 1)) : in->u16();
    *length = in->size({max, 8});
    // The reported length may exceed the room given, but the bytes written may not: with max 8 and
    // a length of 9, at most 8 bytes are stored and 9 is still reported.
    const uint32_t n = *length < max ? *length : max;
    // If the input ends early, the rest of data keeps what the caller had there.
    for (uint32_t k = 0; k < n && in->more(); ++k)
        static_cast<uint8_t *>(data)[k] = in->u8();
    return 0;
}
int fw_int_read(zklin_board *, uint16_t *value)
{
    nest();
    *value = in->u16();
    return 0;
}
int fw_ready(zklin_board *)
{
    nest();
    // Zero means not ready and is given for one value in three; once the input is used up the
    // board stays ready.
    return in->more() && in->pick(3) == 0 ? 0 : 1;
}
int int_switch(zklin_board *, zklin_interrupt_obj *)
{
    nest();
    return in->pick(3);
}
// Looks at neither argument, so it can be connected with a board or with the plain buffer as its
// object.
void slot(void *, void *) { nest(); }

// The handle need not be live or of kind k. It may be handed to the API, but code here must check
// it before looking inside.
template <typename T>
T *any(unsigned k, fuzz_site at = {})
{
    return static_cast<T *>(handles->any(*in, k, at));
}

os_signal *any_signal(fuzz_site at = {})
{
    // One draw in three takes a signal owned by a board instead of a separate one. The board is
    // looked into here, so it comes from live_one and its type is checked before cmd_signals is
    // read.
    if (in->pick(3, at) == 0) {
        auto *b = static_cast<zklin_board *>(handles->live_one(*in, BOARD, at));
        if (b != nullptr && zklin_obj_is_of_type(&b->hdr, ZKLIN_BOARD) && b->cmd_signals != nullptr)
            return b->cmd_signals[in->pick(ZKLIN_CMD_KINDS, at)];
        return nullptr;
    }
    return any<os_signal>(SIGNAL, at);
}

// Makes one API call chosen by the input, then the common check. Arguments drawn inside drawn{...}
// are evaluated left to right, as the language guarantees for braces; in a plain call the order is
// the compiler's, and the same input could mean different calls.
void step()
{
    fuzz_calls &c = *in;
    fuzz_call call;
    switch (c.pick(24)) {
    case 0: {
        call = "new board";
        auto *b = reinterpret_cast<zklin_board *>(zklin_obj_new(nullptr, sizeof(zklin_board), "lin", ZKLIN_BOARD));
        if (b != nullptr) {
            // One value in eight leaves the callback null, so boards without a send or read
            // function are met as well.
            b->send = c.pick(8) ? fw_send : nullptr;
            b->read = c.pick(8) ? fw_read : nullptr;
            b->int_read = fw_int_read;
            b->ready = fw_ready;
            handles->made(BOARD, b);
        }
        break;
    }
    case 1:
        call = "zklin_board_init";
        drawn{any<zklin_board>(BOARD), c.size({15, 16}), c.size({2, 255, 256}), c.real()}(zklin_board_init);
        break;
    case 2: {
        call = "zklin_board_destroy";
        auto *b = any<zklin_board>(BOARD);
        // The state before the call is needed: the handle leaves the table only if this call
        // turned a board into something else. A destroy that leaves the board standing, or a
        // repeated one, changes nothing there.
        const bool was_live = zklin_obj_is_of_type(reinterpret_cast<zklin_obj *>(b), ZKLIN_BOARD);
        zklin_board_destroy(b);
        if (was_live && !zklin_obj_is_of_type(reinterpret_cast<zklin_obj *>(b), ZKLIN_BOARD))
            handles->destroyed(BOARD, b);
        break;
    }
    case 3:
        call = "zklin_board_cleanup";
        zklin_board_cleanup();
        // Walks a copy of the list, because destroyed() takes entries out of the list that live()
        // reports.
        for (void *b : std::vector<void *>(handles->live(BOARD)))
            if (!zklin_obj_is_live(b))
                handles->destroyed(BOARD, b);
        break;
    case 4: {
        call = "zklin_obj_new";
        static constexpr const char *NAMES[] = {"n", "LIN1", "", "a name of sixty-three characters, no more, and no less ......."};
        zklin_obj *parent = c.flag() ? any<zklin_obj>(OBJECT) : nullptr;
        // A dead parent is replaced by null. The size runs from the bare header to 63 bytes more.
        zklin_obj *o = drawn{zklin_obj_is_live(parent) ? parent : nullptr, sizeof(zklin_obj) + c.pick(64),
                             NAMES[c.pick(4)], c.size({5, 6})}(zklin_obj_new);
        handles->made(OBJECT, o);
        break;
    }
    case 5: {
        call = "zklin_obj_destroy";
        auto *o = any<zklin_obj>(c.flag() ? OBJECT : BOARD);
        const bool was_live = zklin_obj_is_live(o);
        zklin_obj_destroy(o);
        // The draw that chose between the two tables is not kept, so both are told that the handle
        // is gone.
        if (was_live && !zklin_obj_is_live(o)) {
            handles->destroyed(OBJECT, o);
            handles->destroyed(BOARD, o);
        }
        break;
    }
    case 6: {
        call = "zklin_obj state";
        auto *o = any<zklin_obj>(c.flag() ? OBJECT : BOARD);
        switch (c.pick(11)) {
        case 0: zklin_obj_enable(o); break;
        case 1: zklin_obj_disable(o); break;
        case 2: zklin_obj_is_enabled(o); break;
        case 3: {
            // Lock and unlock as a reader does, calls in between. The lock keeps
            // its interrupt state in the object: an unlock the object no longer
            // takes (a call destroyed it), or a nested lock of the same object,
            // leaves the lock to the user, here to us.
            const bool enabled = board::interrupts_enabled();
            zklin_obj_lock(o);
            nest();
            zklin_obj_unlock(o);
            // EE is set again only if it was set before the lock; a step nested inside an outer
            // lock must not switch interrupts on early.
            if (enabled)
                board::msr_write(board::msr_read() | board::MSR_EE);
            break;
        }
        case 4: zklin_obj_unlock(o); break;
        case 5: zklin_obj_is_locked(o); break;
        case 6: zklin_obj_data_updated(o); break;
        case 7: zklin_obj_data_lost(o); break;
        case 8: zklin_obj_data_old(o); break;
        case 9: zklin_obj_is_of_type(o, c.size({5})); break;
        default: zklin_obj_error_print(o, c.signed_size({ZKLIN_ERRORS, 105, 153}), 1, "f"); break;
        }
        break;
    }
    case 7:
        call = "zklin_board_cmd_send";
        drawn{any<zklin_board>(BOARD), c.u16(), c.u16(), c.size({ZKLIN_CMD_BYTES}), c.block(buffer)}(
            zklin_board_cmd_send);
        break;
    case 8: {
        call = "zklin_board_cmd_read";
        uint16_t kind = 0;
        uint32_t length = 0;
        // fw_read may fill all the room it is told of, so the remainder keeps that room at
        // ZKLIN_CMD_BYTES or less, within buffer.
        drawn{any<zklin_board>(BOARD), c.u16(), c.size({ZKLIN_CMD_BYTES}) % (ZKLIN_CMD_BYTES + 1), c.block(&kind),
              c.block(&length), c.block(buffer)}(zklin_board_cmd_read);
        break;
    }
    case 9:
        call = "zklin_board_update";
        zklin_board_update(any<zklin_board>(BOARD));
        break;
    case 10:
        call = "zklin_board_is_ready / send wait";
        if (c.flag())
            zklin_board_is_ready(any<zklin_board>(BOARD));
        else if (c.flag())
            drawn{any<zklin_board>(BOARD), c.real()}(zklin_board_send_wait_mode_enable);
        else
            zklin_board_send_wait_mode_disable(any<zklin_board>(BOARD));
        break;
    case 11: {
        call = "zklin_board_interrupt_*";
        uint16_t v = 0;
        switch (c.pick(3)) {
        case 0: zklin_board_interrupt_enable(any<zklin_board>(BOARD)); break;
        case 1: zklin_board_interrupt_disable(any<zklin_board>(BOARD)); break;
        default: drawn{any<zklin_board>(BOARD), c.block(&v)}(zklin_board_interrupt_read); break;
        }
        break;
    }
    case 12:
        call = "zklin_board_mem_write";
        // The remainder allows lengths from 0 to ZKLIN_MEM_DATA + 1, so the first length past the
        // limit is tried too.
        drawn{any<zklin_board>(BOARD), c.u32(), c.size({ZKLIN_MEM_DATA}) % (ZKLIN_MEM_DATA + 2), c.block(buffer)}(
            zklin_board_mem_write);
        break;
    case 13: {
        call = "zklin_board_mem_read_create";
        zklin_mem_read_obj *o = nullptr;
        if (drawn{any<zklin_board>(BOARD), c.block(&o)}(zklin_board_mem_read_create) == 0)
            handles->made(MEM_READ, o);
        break;
    }
    case 14:
        call = "zklin_board_mem_read_request";
        drawn{any<zklin_mem_read_obj>(MEM_READ), c.u32(), c.size({ZKLIN_MEM_DATA})}(zklin_board_mem_read_request);
        break;
    case 15: {
        call = "zklin_board_mem_read";
        double t = 0;
        drawn{any<zklin_mem_read_obj>(MEM_READ), c.block(buffer), c.block(&t)}(zklin_board_mem_read);
        break;
    }
    case 16: {
        call = "zklin_interrupt_* by index";
        const uint32_t index = c.size({15, 16, 0xFFFF});
        switch (c.pick(4)) {
        case 0: zklin_interrupt_enable(index, c.size({7})); break;
        case 1: zklin_interrupt_disable(index, c.size({7})); break;
        case 2: zklin_interrupt_decode(index); break;
        default: zklin_interrupt_request(index, c.u32()); break;
        }
        break;
    }
    case 17: {
        call = "interrupt object installed";
        // The table entry is written here and not by the API, so only a live board will do, and
        // the index is reduced to stay inside its array.
        auto *b = static_cast<zklin_board *>(handles->live_one(c, BOARD));
        if (b != nullptr && zklin_obj_is_live(b)) {
            zklin_interrupt_obj &i = interrupts[c.pick(4)];
            i.key = c.pick(8);
            i.enable = c.flag() ? int_switch : nullptr;
            i.disable = int_switch;
            zklin_interrupt_obj *const installed = c.flag() ? &i : nullptr;
            b->interrupts[c.size({ZKLIN_INTERRUPTS}) % ZKLIN_INTERRUPTS] = installed;
        }
        break;
    }
    case 18:
        call = "time conversions";
        zklin_board_decode_to_float64(any<zklin_board>(BOARD), buffer);
        drawn{any<zklin_board>(BOARD), c.real()}(zklin_board_encode_to_uint32);
        {
            uint32_t words[2];
            drawn{any<zklin_board>(BOARD), words, c.real()}(zklin_board_encode_to_uint64);
        }
        zklin_board_channel_max_count_get(any<zklin_board>(BOARD));
        zklin_board_index_ptr_get(c.size({15, 16}));
        break;
    case 19:
        call = "os_signal_new";
        handles->made(SIGNAL, os_signal_new());
        break;
    case 20: {
        call = "os_signal_destroy";
        auto *s = any<os_signal>(SIGNAL);
        os_signal_destroy(s);
        handles->destroyed(SIGNAL, s);
        break;
    }
    case 21:
        call = "os_signal_connect/remove";
        if (c.flag())
            drawn{any_signal(), c.flag() ? handles->live_one(c, BOARD) : buffer, c.flag() ? slot : nullptr}(
                os_signal_connect);
        else
            drawn{any_signal(), c.flag() ? handles->live_one(c, BOARD) : buffer}(os_signal_remove);
        break;
    case 22:
        call = "os_signal_emit";
        if (c.flag())
            os_signal_emit(any_signal(), buffer);
        else
            os_signal_emit_single(any_signal(), buffer);
        break;
    default: {
        call = "zklin_board_signal_array";
        os_signal **a = nullptr;
        // Gives counts from 0 to 299, on both sides of 255. The array is made and destroyed within
        // this step with the same count, so it needs no place in the handle table.
        const uint32_t n = c.size({2, 255}) % 300;
        if (zklin_board_signal_array_create(c.block(&a), n) == 0)
            zklin_board_signal_array_destroy(a, n);
        break;
    }
    }
    fuzz_after_call(call, *handles, c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static fuzz_handles h(KINDS);
    handles = &h;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_calls c(data, size);
    in = &c;
    fuzz_on_fresh_board(c, *handles, {.host_services = false}, ENDS, [] {
        // Each poll advances the clock by a hundredth of a second, so a wait of 1 s passes in a
        // hundred polls.
        board::cpu_set_poll_step(board::time_rate() / 100);
        // The library's tables outlive an input. They are emptied so that an input behaves the
        // same alone as after others, and no table points at a board of the input before.
        std::memset(zklin_board_array, 0, sizeof zklin_board_array);
        std::memset(zklin_board_reference_count, 0, sizeof zklin_board_reference_count);
        zklin_objects_forget();
        zklin_board_forget();
        std::memset(interrupts, 0, sizeof interrupts);
    }, step);
    return 0;
}
