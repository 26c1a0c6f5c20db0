// ECU interface module type 1 (io/ecu_tp1.h).
#include "io/ecu_tp1.h"

#include <cmath>
#include <cstring>

#include "frame/board_init.h"
#include "frame/cfg.h"
#include "frame/idt.h"
#include "frame/intc.h"
#include "frame/slot.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "io/zkio.h"
#include "io/zksint.h"
#include "platform/exit.h"
#include "platform/io.h"

namespace {

// Binds the interrupt line of an ECU module's slot to a sub-interrupt receiver, sender or word
// receiver, and serves run-time calls through that binding. The set-up functions share one
// routine, which checks the module, creates the object, stores it in the line's descriptor and
// records the line for the slot. Raising a sub-interrupt, ending one and checking the revision go
// from module to slot to line to object, so they need the matching set-up first. Word transfers
// and the connection check access the module directly. Per-slot and per-line state bytes keep
// set-ups from repeating and limit repeated messages.
enum setup_kind { RECEIVER, BB_RECEIVER, SENDER, WORD_RECEIVER, SETUP_KINDS };

// One flag per kind and slot, so a sender and a receiver can both be set up on one slot, while
// repeating the same kind does nothing.
uint8_t setup_done[SETUP_KINDS][16];
// Indexed by interrupt line, not by slot: 0 nothing reported, 1 not yet available, 3 revision
// shown, 4 not built for the board, 5 too old.
uint8_t revision_state[ZK7310_INT_DESCRIPTORS];
// Indexed by slot: 0 no loss seen, 1 loss reported, 2 connection restored after a loss.
uint8_t connection_state[16];

// The slot is bits 21 to 24 of the module address; 0x00600000 gives slot 3.
unsigned slot_of(uint32_t module) { return (module >> 21) & 0xFu; }
// Without a configuration section each word reads as 0, so the type is 0 and the set-up stops at
// its type check.
uint16_t io_word(unsigned k) { return zk7310_IO_cfg_section ? uint16_t(zk7310_IO_cfg_section[k]) : uint16_t{0}; }
unsigned type_of(unsigned slot) { return io_word(ZK7310_IOCFG_TYPE + slot); }
unsigned number_of(unsigned slot)
{
    return zk7310_get_current_module_number(ZK7310_CLASS_ECU, static_cast<uint16_t>(type_of(slot)), slot);
}
bool debug_on() { return (zk7310_debug & 1u) != 0; }

[[noreturn]] void stop() { board::board_exit(1); }

// Interrupt line of the module's slot (checked by the set-up), or -1.
int line_of(uint32_t module)
{
    const uint16_t line = zk7310_module_descriptor_table[slot_of(module)];
    return line < ZK7310_INT_DESCRIPTORS ? line : -1;
}

// Arguments count only on the first call for a kind and slot; a later call returns without
// comparing them. Every failure ends the application, so callers get no error result.
void setup(setup_kind kind, uint32_t module, uint16_t n, uint16_t a, uint16_t b)
{
    const bool sender = kind == SENDER;
    const char *what = sender ? "Subinterrupt sender init" : "Subinterrupt receiver init";
    if (!zk7310_names_module(module)) {
        msg_error_printf(MSG_SM_IOX, sender ? 108 : 107,
                         "TP1 Sub-Int %s init: ECU TP1 module number %d is not available in this Corvida variant.",
                         sender ? "sender" : "receiver", static_cast<int>(module + 1));
        stop();
    }
    const unsigned slot = slot_of(module);
    if (io_word(ZK7310_IOCFG_CLASS + slot) != ZK7310_CLASS_ECU || type_of(slot) != 1) {
        msg_error_printf(MSG_SM_IOX, sender ? 104 : 101, "TP1 %s: No ECU TP1 module at module position %d.", what,
                         slot);
        stop();
    }
    if (setup_done[kind][slot])
        return;
    setup_done[kind][slot] = 1;
    // The result is ignored on purpose of order only: a missing connection is reported and
    // flagged, but the set-up goes on.
    ecu_tp1_check_connection(module);
    uint16_t line = 0;
    if (zk7310_get_hw_interrupt(module, ZK7310_CLASS_ECU, 1, &line) != 0 || line >= ZK7310_INT_DESCRIPTORS) {
        msg_error_printf(MSG_SM_IOX, sender ? 105 : 102, "TP%d_M%d %s: no interrupt found at position %d",
                         type_of(slot), number_of(slot), what, slot);
        stop();
    }
    // The descriptor belongs to the line, and its receiver and word receiver exclude each other:
    // setting up one clears the other's pointer. The sender pointer is left alone by both.
    zk7310_int_descriptor &d = zk7310_int_descriptor_table[line];
    void *made = nullptr;
    switch (kind) {
    case RECEIVER:
    case BB_RECEIVER:
        d.word_receiver = nullptr;
        // The two receiver kinds differ only in the init mode passed here, and both end up in the
        // same descriptor field.
        made = zksint_define_int_receiver_function(
            n, a, b, ECU_TP1_INT_WORD, module, 16, zksint_dpm_write, zksint_dpm_read,
            kind == BB_RECEIVER ? ZKSINT_INIT_TAKE_OVER : ZKSINT_INIT_FRESH, ZKSINT_METHOD_MASTER_SLAVE);
        d.receiver = made;
        break;
    case SENDER:
        made = zksint_define_int_sender_fcn(n, a, b, ECU_TP1_INT_WORD, module, 16, zksint_dpm_write, zksint_dpm_read,
                                            ZKSINT_INIT_FRESH);
        d.sender = made;
        break;
    default:
        d.receiver = nullptr;
        made = zksint_wb_define_receiver(module, n, a, ECU_TP1_INT_WORD, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn,
                                         zk7310_dpm_block_read_fcn);
        d.word_receiver = made;
        break;
    }
    if (made == nullptr) {
        msg_error_printf(MSG_SM_IOX, sender ? 106 : 103, "TP%d_M%d %s: memory allocation error", type_of(slot),
                         number_of(slot), what);
        stop();
    }
    // Stored only once the object exists; line_of reads this entry to lead the run-time functions
    // to the descriptor.
    zk7310_module_descriptor_table[slot] = line;
    if (debug_on())
        msg_info_printf(MSG_SM_IOX, sender ? 102 : 101, "TP%d_M%d %s: subinterrupt %s initialized", type_of(slot),
                        number_of(slot), what, sender ? "sender" : "receiver");
}

// Changes only the field under mask 2 in the slot's flag word, leaving the other bits as they are.
void module_flag(unsigned slot, bool on)
{
    if (zk7310_cfg_section == nullptr)
        return;
    be16 &w = zk7310_cfg_section->__cfg_io_module_flag[slot];
    w = static_cast<uint16_t>(io_field(w, 2u, on ? ~0u : 0));
}

}  // namespace

void ecu_tp1_sint_receiver_init(uint32_t module, uint16_t n, uint16_t a, uint16_t b) { setup(RECEIVER, module, n, a, b); }
void ecu_tp1_sint_bb_receiver_init(uint32_t module, uint16_t n, uint16_t a, uint16_t b)
{
    setup(BB_RECEIVER, module, n, a, b);
}
void ecu_tp1_sint_sender_init(uint32_t module, uint16_t n, uint16_t a, uint16_t b) { setup(SENDER, module, n, a, b); }
void ecu_tp1_subint_init(uint32_t module, uint16_t n, uint16_t area) { setup(WORD_RECEIVER, module, n, area, 0); }

// Returns 1 if the slot has no valid line or the line has no sender, otherwise the result of
// zksint_interrupt.
uint32_t ecu_tp1_sint_interrupt(uint32_t module, uint32_t k)
{
    const int line = line_of(module);
    auto *s = line < 0 ? nullptr : static_cast<zksint_sender *>(zk7310_int_descriptor_table[line].sender);
    return s ? zksint_interrupt(s, k) : 1;
}

void ecu_tp1_end_of_sint_set(uint32_t module, uint32_t k)
{
    // Looks only at the word receiver, so after a plain or BB receiver set-up this call does
    // nothing.
    const int line = line_of(module);
    if (auto *r = line < 0 ? nullptr : static_cast<zksint_wb_receiver *>(zk7310_int_descriptor_table[line].word_receiver))
        zksint_wb_end_of_sint_set(r, k);
}

void ecu_tp1_end_of_int_set(uint32_t module) { zk7310_dpm_write_fcn(module, ECU_TP1_INT_WORD, 0, 0); }

// A null block for the values or offsets moves nothing (there is no result
// to refuse with).
void ecu_tp1_write(uint32_t module, uint32_t count, const double *values, const uint32_t *offsets)
{
    // Only the low 16 bits count: 65536 becomes 0 and moves nothing.
    count &= 0xFFFFu;
    if (!zkio_block_ok(values, count) || !zkio_block_ok(offsets, count))
        return;
    for (uint32_t i = 0; i < count; ++i) {
        // Truncation toward zero, then the low 16 bits; a value no integer
        // can hold writes 0.
        const double t = std::trunc(values[i]);
        // The bound lies just below 2^63, about 9.22e18, because converting a double outside the
        // int64_t range is undefined.
        const int64_t v = std::isfinite(t) && std::fabs(t) < 9.2e18 ? static_cast<int64_t>(t) : 0;
        // Going through uint64_t keeps the two's complement bits: -1.7 is written as 0xFFFF, and
        // 70000 as 4464.
        zk7310_dpm_write_fcn(module, offsets[i], 0, static_cast<uint16_t>(static_cast<uint64_t>(v) & 0xFFFFu));
    }
}

void ecu_tp1_read(uint32_t module, uint32_t count, double *values, const uint32_t *offsets)
{
    count &= 0xFFFFu;
    if (!zkio_block_ok(values, count) || !zkio_block_ok(offsets, count))
        return;
    for (uint32_t i = 0; i < count; ++i)
        values[i] = zk7310_dpm_read_fcn(module, offsets[i], 0);
}

// The state only rises, so each message appears at most once per line, while the return value is
// worked out afresh on every call.
int ecu_tp1_version_check(uint32_t module)
{
    const unsigned slot = slot_of(module);
    const int line = line_of(module);
    auto *r = line < 0 ? nullptr : static_cast<zksint_wb_receiver *>(zk7310_int_descriptor_table[line].word_receiver);
    uint8_t dummy = 0;
    // With no valid line the state is a local that starts at 0, so the warning below appears on
    // every call.
    uint8_t &state = line < 0 ? dummy : revision_state[line];
    if (r == nullptr || !r->connected) {
        if (state == 0) {
            msg_warning_printf(MSG_SM_IOX, 101, "TP%d_M%d ECU version check: ECU SW Vs. not yet available!",
                               type_of(slot), number_of(slot));
            state = 1;
        }
        return 1;
    }
    const uint16_t flags = zk7310_dpm_read_fcn(module, r->area + 4, 0);
    const uint16_t low = zk7310_dpm_read_fcn(module, r->area + 0, 0);
    const uint16_t high = zk7310_dpm_read_fcn(module, r->area + 2, 0);
    // The low byte of each word forms v: major from bit 11 up, minor in bits 7 to 10, number in
    // bits 3 to 6, letter code in bits 1 and 2. Words 0x10 and 0x0C give 0x100C, shown as 2.0.a1.
    const uint16_t v = static_cast<uint16_t>((high << 8) | (low & 0xFFu));
    if (state < 3) {
        const unsigned code = (v >> 1) & 3u;
        // Letter codes 0 and 3 have no letter: left out, since a NUL character
        // in its place would end the text there.
        const char *letter = code == 2 ? "a" : code == 1 ? "b" : "";
        msg_info_printf(MSG_SM_IOX, 103, "TP%d_M%d ECU version check: Kestrelware rev. %d.%d.%s%d detected.",
                        type_of(slot), number_of(slot), v >> 11, (v >> 7) & 0xF, letter, (v >> 3) & 0xF);
        state = 3;
    }
    // Tested before the revision, so software that is both too old and not built for the board
    // returns 4, not 3.
    if (!(flags & ECU_TP1_BUILT_FOR_BOARD)) {
        if (state < 4) {
            msg_warning_printf(MSG_SM_IOX, 102, "TP%d_M%d ECU version check: ECU software is not compiled for ZK7310!",
                               type_of(slot), number_of(slot));
            state = 4;
        }
        return 4;
    }
    // The mask keeps major and minor only: 2.0 is 0x1000 and passes, 1.15 is 0x0F80 and does not.
    if ((v & 0xFF80u) >= 0x1000u)
        return 0;
    if (state < 5) {
        msg_warning_printf(MSG_SM_IOX, 103, "TP%d_M%d ECU version check: ECU software rev. %d.%d or higher required!",
                           type_of(slot), number_of(slot), 2, 0);
        state = 5;
    }
    return 3;
}

// Returns 1 while connected and 0 otherwise. Messages and the module flag change only on a
// transition, so polling stays quiet.
int ecu_tp1_check_connection(uint32_t module)
{
    const unsigned slot = slot_of(module);
    uint8_t &state = connection_state[slot];
    if ((zk7310_dpm_read_fcn(module, ECU_TP1_CONNECTION, 0) & 1u) == 0) {
        if (state != 1) {
            msg_warning_printf(MSG_SM_IOX, 104, "TP%d_M%d ECU connection check: No connection to ECU!", type_of(slot),
                               number_of(slot));
            state = 1;
            module_flag(slot, false);
        }
        return 0;
    }
    // A connection present from the first check leaves the state at 0, with no message and the
    // module flag untouched.
    if (state == 1) {
        msg_info_printf(MSG_SM_IOX, 104, "TP%d_M%d ECU connection check: Connection to ECU established!",
                        type_of(slot), number_of(slot));
        state = 2;
        module_flag(slot, true);
    }
    return 1;
}

// Clears only this driver's state bytes. The descriptor and module tables keep their entries, so a
// later set-up creates its object anew and replaces the pointer.
void ecu_tp1_forget()
{
    std::memset(setup_done, 0, sizeof setup_done);
    std::memset(revision_state, 0, sizeof revision_state);
    std::memset(connection_state, 0, sizeof connection_state);
}
