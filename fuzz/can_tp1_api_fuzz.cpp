// The CAN type-1 module's user-code API in any order: channels, messages of
// every kind, their settings, rings with readers and overrun callbacks,
// services, partial networking, memory access, sub-interrupts, frames from
// the bus and the update; or (the first byte's choice) the module's serial
// channels. Handles are live, destroyed, foreign or made up; the readers'
// overrun callbacks, receive callbacks and sub-interrupt handlers make
// further calls from the same input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "api_calls.h"
#include "can/zkmcr.h"
#include "frame/boot_fixture.h"
#include "frame/cfg.h"
#include "io/can_tp1_start.h"
#include "io/ser_tp1.h"
#include "io/zkser.h"
#include "io/zkmcom.h"
#include "kernel/rud_slave_io.h"
#include "kernel/timesync.h"
#include "platform/cantp1_model.h"
#include "platform/dpm_model.h"
#include "platform/mslave_peer.h"
#include "support/board_up.h"
#include "support/can_tp1_up.h"
#include "support/ser_board_up.h"

namespace {

// The calls whose description says they end the application (the driver's
// error handler, which stops), one by one; every other call answers with a
// code, and an end in it is a finding.
const fuzz_ends ENDS = {
    // channel set-up, start and the switches (a missing record: 152)
    "can_tp1_channel_init", "can_tp1_channel_init_advanced", "can_tp1_channel_start", "can_tp1_channel_termination_set",
    "can_tp1_channel_wupswitch_set", "can_tp1_channel_transceiver_wakeup_switch_on",
    "can_tp1_channel_transceiver_wakeup_switch_off",
    // registrations, and the two TX-queue calls that report 153, 154 and 155
    "can_tp1_msg_tx_register", "can_tp1_msg_rqtx_register", "can_tp1_msg_rx_register", "can_tp1_msg_rm_register",
    "can_tp1_msg_rqrx_register", "can_tp1_msg_processed_register", "can_tp1_zkmcr_client_create",
    "can_tp1_msg_send_id_queued", "can_tp1_msg_txqueue_init",
    // services, transceiver records, partial networking, data RAM
    "can_tp1_service_register", "can_tp1_channel_trcv_status_register", "can_tp1_channel_trcv_registerdump_register",
    "can_tp1_channel_pn_init", "can_tp1_mem_read_register", "can_tp1_mem_write_register",
    // the calls that write a message's ring (directly, or draining the data rings into it): a reader
    // whose mode, or whose overrun callback's answer, says stop ends the application on its overrun
    "can_tp1_tx_msg_write_to_zkmcr", "can_tp1_tx_msg_read_loopback", "can_tp1_msg_update_all", "can_tp1_msg_read",
    "can_tp1_msg_copy_all_to_mem", "can_tp1_bufferwarn_handler", "can_tp1_bufferwarn_handler2",
    // module calls: the alive period out of range or its command refused, a sub-interrupt past 15
    "can_tp1_alive_signal_enable", "can_tp1_subint_request",
    // the serial API: only its start and its configuration report by a message that stops
    "zkser_init", "zkser_config",
    // the serial driver's direct family: its start, configuration and service registration stop on a
    // failure, and each of its calls stops on a handle it never made (it has no code for one)
    "ser_tp1_init", "ser_tp1_config", "ser_tp1_transmit", "ser_tp1_transmit_fast", "ser_tp1_receive_fast",
    "ser_tp1_status_read", "ser_tp1_status_read_fast", "ser_tp1_error_read",
};

// The slot that both kinds of board use. It indexes the per-slot tables (can_tp1_task_list,
// can_tp1_rm_id_list, zkser_lookup_table, ser_tp1_channel_status), and the slot draws in step
// favour it, so a good share of the calls gets past the slot check and into the driver.
constexpr uint32_t SLOT = 3;
// The module word steps by 0x200000 per slot. For slot 3 that is 0x06000006 + 0x600000 =
// 0x06600006; slot 0 would be the bare 0x06000006, which module_word also offers as a plausible
// word for another slot.
constexpr uint32_t MODULE = 0x06000006u + SLOT * 0x200000u;
constexpr unsigned LINE = 7;
static_assert(SLOT == 3 && LINE == SER_LINE, "the serial board is the same module");
// The kinds index the handle table, and KINDS, being last, is the count the table is built with. A
// new kind goes before KINDS, and its handles must be drawn with the matching record type.
enum kind : unsigned { CHANNEL, MSG, SERVICE, SERIAL, KINDS };

// The input of the current run. It points to a local of LLVMFuzzerTestOneInput, so it holds only
// while that run lasts; it is global because the driver's callbacks have no argument through which
// it could reach them.
fuzz_calls *in;
fuzz_handles *handles;
// Set by the board set-up of the run, for either kind of board. The helpers that use it test for
// null first, and dpm_writes answers 0 without it.
board::cantp1_model *model;
// can_tp1_mem_write sends the execute-data words of the write entry it names,
// and can_tp1_register takes any count: up to the 256-word command ring less
// its command and end words.
uint32_t words[256];
// Shared by both directions of the serial calls: bytes to transmit, room for received ones, input
// for the line, and the partial networking data mask. Counts are cut with % sizeof bytes, so the
// largest is 4095 and the array is not overrun by a correct call.
uint8_t bytes[4096];
// Where the register calls for data RAM and transceiver dumps put their entry numbers. The array
// is static, so a slot's address stays valid after the step that handed it over has returned. The
// set-up fills it with -1 before each run.
int32_t entries[8];
uint32_t *up_keys[2];  // the key lists can_tp1_up made (the driver may replace them)

// Declared ahead because the callbacks below start further steps, while the steps themselves
// install those callbacks.
void step();
void serial_step();
unsigned callbacks;  // the callbacks run so far: each may make calls of its own
// Common body of the CAN callbacks. The count goes up before the nested calls and even if the
// input has none left, so that checked, further out, learns that a callback ran and drops its
// comparison.
void nest()
{
    ++callbacks;
    in->nested(step);
}

// The nested calls draw from the input first and the answer comes after them, 0 to 4. That takes
// in 3, the answer that ends the application; the calls in which this may happen are listed in
// ENDS for that reason.
int overrun(uint32_t, uint32_t, const void *)
{
    nest();
    return int(in->pick(5));
}
void rx_callback(can_tp1_msg_rec *, const uint32_t *) { nest(); }
void subint(uint32_t, int) { nest(); }
// Does what nest does, but goes on with serial_step: on the serial board the handles are serial
// channels, and the CAN steps would find nothing to work on.
void ser_subint(zkser_channel *, int)
{
    ++callbacks;
    in->nested(serial_step);
}
// Drawn once per run, before the board is set up. It selects the board to install, the step
// function to run and whether state_now looks at the serial channel records, so it must not change
// during a run.
bool serial_board;

// ---- refused sends leave everything as it was; done ones reached the module ----

// What a send may change: the master's writes to the module's DPM (every
// command, byte and signal the slave gets), the started channels, the serial
// channels' states and records, and the record the call was given.
uint64_t dpm_writes() { return model ? board::dpm_model_master_writes(board::cantp1_model_dpm(model)) : 0; }
struct call_record;
fuzz_state state_now(const call_record &r);

// The record a call was given, when it is a live one; a warning's once-flag
// in it is no state (a refusal may say its warning once).
struct call_record {
    // p is null when there is no live record to compare, and more is null when the channel has no
    // partial networking record. The byte counts mean something only beside a non-null pointer.
    const void *p = nullptr, *more = nullptr;
    // once is the offset of the once-flag to blank before hashing; SIZE_MAX says there is none,
    // since 0 would be a valid offset.
    size_t bytes = 0, more_bytes = 0, once = SIZE_MAX;
    // For calls given by {}: services, data RAM, sub-interrupt requests and serial channels. They
    // have no record here, so the comparison covers just the shared state.
    call_record() = default;
    // Left implicit so that checked can be passed the handle itself. The handle may be destroyed
    // or made up, so the driver is asked whether it is live before its address is kept; for a dead
    // one p stays null and nothing behind it is read.
    call_record(const can_tp1_msg_rec *m)
    {
        if (can_tp1_msg_is_live(m))
            p = m, bytes = sizeof *m;
    }
    // A channel's state lies in two records: its own and, once partial networking is set up, the
    // one behind pn. Both are noted, since the pn setters' values would otherwise escape the
    // comparison. The pointer to the second is read only after the liveness test.
    call_record(const can_tp1_channel_rec *ch)
    {
        if (can_tp1_channel_is_live(ch)) {
            p = ch, bytes = sizeof *ch, once = offsetof(can_tp1_channel_rec, pn_warning);
            if (ch->pn != nullptr)
                more = ch->pn, more_bytes = sizeof *ch->pn;
        }
    }
    // Needs a non-null p. It hashes a copy so that the warning flag can be blanked without
    // touching the driver's record.
    uint64_t hash() const
    {
        // Sized for the larger of the two record types, as one buffer serves both. A third record
        // type with its own constructor must be added to this maximum, or the copy below would run
        // over.
        uint8_t copy[sizeof(can_tp1_channel_rec) > sizeof(can_tp1_msg_rec) ? sizeof(can_tp1_channel_rec)
                                                                           : sizeof(can_tp1_msg_rec)];
        std::memcpy(copy, p, bytes);
        // With the flag zeroed in both the earlier and the later copy, a refusal that sets
        // pn_warning hashes the same as before; a change in another byte of the channel still
        // shows.
        if (once != SIZE_MAX)
            std::memset(copy + once, 0, sizeof(can_tp1_channel_rec::pn_warning));
        return fuzz_hash(copy, bytes);
    }
};

// Taken before a call and, if it refuses, again after it. Both snapshots must add the same entries
// in the same order to be comparable, which holds because r and serial_board stay the same between
// them. The labels name what changed.
fuzz_state state_now(const call_record &r)
{
    fuzz_state s(8);
    s.add("DPM writes", 0, dpm_writes());
    s.add("started channels", 0, fuzz_hash(can_tp1_channel_started, sizeof can_tp1_channel_started));
    s.add("serial channel states", 0, fuzz_hash(ser_tp1_channel_status, sizeof ser_tp1_channel_status));
    // The table is read afresh each time, so a channel made or freed during the call shows as a
    // difference too. On the CAN board the loop ends at once.
    for (unsigned c = 0; c < 2 && serial_board; ++c)
        if (const zkser_channel *h = zkser_lookup_table[SLOT][c])
            s.add("serial channel record", c, fuzz_hash(h, sizeof *h));
    // The test is needed: hash copies from p without looking.
    if (r.p != nullptr)
        s.add("the call's record", 0, r.hash());
    // Hashed in place and in full: the flag to be blanked is in the channel record, not in this
    // one.
    if (r.more != nullptr)
        s.add("the record's partial networking", 0, fuzz_hash(r.more, r.more_bytes));
    return s;
}

// Runs `call_it` (a call that sends): an answer that refuses (`refused`) left
// everything as it was, and a 0 of a call with a command to send (`sends`)
// wrote it to the module. A callback that ran meanwhile (a sub-interrupt at
// the call's interrupt point) may have changed anything: no check then.
template <typename Refused, typename Call>
int checked(const char *call, call_record r, bool sends, Refused refused, Call call_it)
{
    // Noted before the call, and compared for change rather than against zero, as the counter
    // keeps running through the process.
    const unsigned ran = callbacks;
    const uint64_t writes = dpm_writes();
    // The snapshot has to come before the call, though it is needed only for a refusal: whether
    // the call will refuse is not known yet.
    const fuzz_state before = state_now(r);
    const int answer = call_it();
    // Nested steps run their own checks with their own snapshots, so leaving here loses only the
    // outer comparison.
    if (callbacks != ran)
        return answer;
    // The second snapshot is taken only when the answer refuses, as && stops at the first false. A
    // successful call may therefore change its record, or even free it, without this line reading
    // it again.
    if (refused(answer) && before.differs(state_now(r), call, answer))
        std::abort();
    // Example: 120 writes before and 120 after with an answer of 0 ends the run; 123 after passes.
    // It needs a model, since dpm_writes would give 0 both times without one. Calls that may
    // succeed with nothing to send pass sends as false.
    if (answer == 0 && sends && dpm_writes() == writes) {
        std::fprintf(stderr, "%s answered 0 (done) yet wrote nothing to the module\n", call);
        std::abort();
    }
    return answer;
}
// The driver's codes: 0 and 6 (a data word overwritten) are done, any other refuses.
bool can_refusal(int a) { return !can_tp1_send_ok(a); }
// The serial API's: 0 done, 202 done in part, every other refuses.
bool serial_refusal(int a) { return a != 0 && a != 202; }
// A call that asks the slave and waits: only the full command ring's 4
// refuses (a 5, no answer yet, left its request pending).
bool ring_refusal(int a) { return a == ZKMCOM_RING_FULL; }

// The slave held (it takes no commands) with every command ring of the
// module filled to within `room` or `room` + 1 words, so the calls that send
// are refused or find room for part of what they send; or the slave let go
// again. Either way the board's time moves on by `wait` (the rate limits of
// the state requests, the alive signal). The filling commands (three words,
// then two) do nothing on the slave: one it does not know, and its restart
// notice.
constexpr uint16_t FILLER = 200, FILLER_SHORT = 67;
void hold_slave(bool hold, uint32_t room, unsigned wait)
{
    // In seconds, multiplied below by the time rate to give counts. The first entry lets no time
    // pass, so the next call follows directly on the last one.
    static constexpr double WAITS[4] = {0.0, 0.001, 0.02, 1.0};
    if (model == nullptr)
        return;
    // The hold comes before the time is spent and the rings are filled; otherwise the slave could
    // take filling commands out again and the room left would not be what was asked for. On
    // release the time moves on after the slave is let go.
    board::mslave_peer_set_silent(board::cantp1_model_peer(model), hold);
    board::cpu_spend(uint64_t(WAITS[wait % 4] * double(board::time_rate())));
    zkmcom_set set = can_tp1_task_list[SLOT];
    // A release ends here, as does a hold on a slot whose task list is not set up. set[0] is
    // tested too, because the client count is read from it.
    if (!hold || set == nullptr || set[0] == nullptr)
        return;
    const uint32_t word[1] = {0};
    // The list may have gaps or end early: the loop stops at the first null entry, even if the
    // count in the first one is higher.
    for (uint32_t k = 0; k < set[0]->clients && set[k] != nullptr; ++k) {
        // Three words at a time while room stays free. With room 3 and 11 words free this goes 11,
        // 8, 5, and the short command below takes it to 3; from 10 it goes 10, 7, 4, and 4 is
        // left, being less than the 5 the short one asks for. A refused send ends the loop as
        // well.
        while (zkmcom_buffer_space(set[k]) >= room + 3 && zkmcom_send(set, k, FILLER, 1, word) == ZKMCOM_OK) {
        }
        while (zkmcom_buffer_space(set[k]) >= room + 2 &&
               zkmcom_send(set, k, FILLER_SHORT, 0, nullptr) == ZKMCOM_OK) {
        }
    }
}

// The cast checks nothing, so k and T must belong together; the wrappers below (msg, channel,
// serial) fix the pairs. The result may be a handle that is not live, so the fuzzer's own code
// must not read through it without a test.
template <typename T>
T *any(unsigned k, fuzz_site at = {})
{
    return static_cast<T *>(handles->any(*in, k, at));
}
can_tp1_msg_rec *msg(fuzz_site at = {}) { return any<can_tp1_msg_rec>(MSG, at); }
can_tp1_channel_rec *channel(fuzz_site at = {}) { return any<can_tp1_channel_rec>(CHANNEL, at); }
// Either the installed module's word or one drawn from the hints, so both the normal path and the
// refusal of a foreign module are reached.
uint32_t module_word(fuzz_site at = {}) { return in->flag(at) ? MODULE : in->size({MODULE, 0x06000006u}, at); }
float seconds(fuzz_site at = {}) { return float(in->real(at)); }

// Makes one API call chosen by the input. The handles, numbers and pointers are drawn first, then
// the call is made, through checked if it sends, and new handles go into the table for later
// steps. The callbacks come back here through nest, so a step may run inside a call of another
// step; its working values are locals for that reason.
void step()
{
    fuzz_calls &c = *in;
    // The name of the call, given to the checks for their messages and to fuzz_after_call. It must
    // be set before the call is made and match the entry in ENDS where the call has one.
    fuzz_call call;
    // Cases 0 to 25 and a default for 26 make 27. A new case needs a higher count here, and that
    // shifts what saved inputs decode to.
    switch (c.pick(27)) {
    case 0:
        switch (c.pick(4)) {
        case 0:
        case 1:
            call = "can_tp1_channel_init";
            // The braces matter: the items of a braced list are evaluated from left to right,
            // while the order of plain function arguments is left open. With drawn, the same input
            // gives the same arguments whichever compiler built the fuzzer. Calls with two or more
            // draws use it, or draw into locals first.
            handles->made(CHANNEL, drawn{module_word(), c.size({1, 2}), c.size({500000, 1000000, 10000}),
                                         c.size({1, 2}), c.signed_size({15, 16})}(can_tp1_channel_init));
            break;
        case 2:  // a register pair of the user's, up to the whole words
            call = "can_tp1_channel_init_advanced";
            handles->made(CHANNEL, drawn{module_word(), c.size({1, 2}), c.size({0x3F, 0x100, 0xFFFF}),
                                         c.size({0x7F, 0xFF}), c.size({1, 2}),
                                         c.signed_size({15, 16})}(can_tp1_channel_init_advanced));
            break;
        default: {
            uint32_t btr0 = 0, btr1 = 0, nbt = 0, p = 0;
            // Drawn into locals, one after the other, because the plain calls below have a further
            // draw of their own among the arguments.
            const uint32_t module = module_word(), channel = c.size({1, 2});
            const uint32_t rate = c.size({10000, 1000000, 12000000});
            switch (c.pick(4)) {
            case 0:
                call = "can_tp1_baudrate_calculate";
                can_tp1_baudrate_calculate(module, channel, rate, &btr0, &btr1, c.flag());
                break;
            case 1:
                call = "can_tp1_baudrate_calculate_old";
                can_tp1_baudrate_calculate_old(module, channel, rate, &btr0, &btr1, c.flag());
                break;
            case 2:
                call = "can_tp1_baudrate_calc_nbt";
                drawn{module, channel, rate, &btr0, &btr1, in->block(&nbt), in->block(&p)}(can_tp1_baudrate_calc_nbt);
                break;
            default:
                call = "can_tp1_calculate_baudrate";
                drawn{c.u32(), c.u32(), c.size({24000000, 64000000})}(can_tp1_calculate_baudrate);
                break;
            }
            break;
        }
        }
        break;
    // The arguments common to the registrations are drawn ahead of the choice among them. The last
    // one, rqrx, takes an existing message in place of a channel and uses just inform and sub; the
    // rest of the draws are then spent for nothing.
    case 1: {
        can_tp1_channel_rec *ch = channel();
        const uint32_t queue = c.size({1, 2, 7});
        const uint32_t id = c.size({0x7FF, 0x1FFFFFFF});
        const uint32_t format = c.size({1, 2});
        const uint32_t inform = c.size({0x07, 0x0F, 0x3F});
        const int32_t sub = c.signed_size({15, 16});
        can_tp1_msg_rec *m = nullptr;
        switch (c.pick(5)) {
        case 0:
            call = "can_tp1_msg_tx_register";
            m = drawn{ch, queue, id, format, inform, sub, seconds(), seconds(), seconds()}(can_tp1_msg_tx_register);
            break;
        case 1:
            call = "can_tp1_msg_rqtx_register";
            m = drawn{ch, queue, id, format, inform, sub, seconds(), seconds(), seconds()}(can_tp1_msg_rqtx_register);
            break;
        case 2:
            call = "can_tp1_msg_rx_register";
            m = can_tp1_msg_rx_register(ch, queue, id, format, inform, sub);
            break;
        case 3:
            call = "can_tp1_msg_rm_register";
            m = can_tp1_msg_rm_register(ch, queue, id, format, inform, sub);
            break;
        default:
            call = "can_tp1_msg_rqrx_register";
            m = can_tp1_msg_rqrx_register(msg(), inform, sub);
            break;
        }
        handles->made(MSG, m);
        // Writes straight into the new record, hence the null test. It is done for whichever kind
        // of message was registered, so later updates and reads can come back into step through
        // the callback.
        if (m != nullptr && c.flag())
            m->rx_callback = rx_callback;
        break;
    }
    case 2:
        switch (c.pick(5)) {
        case 0:
            call = "can_tp1_msg_trigger";
            drawn{msg(), seconds()}([&](can_tp1_msg_rec *m, float delay) {
                checked(call, m, true, can_refusal, [=] { return can_tp1_msg_trigger(m, delay); });
            });
            break;
        case 1:
            call = "can_tp1_msg_write";
            // The length ends up between 0 and 64: a draw of 64 stays, 65 becomes 0, 70 becomes 5.
            // So even a length counted in words stays well inside the 256 of words, while lengths
            // past 8 are still tried.
            drawn{msg(), c.size({8, 64}) % 65, c.block(words)}([&](can_tp1_msg_rec *m, uint32_t n, const uint32_t *w) {
                checked(call, m, true, can_refusal, [=] { return can_tp1_msg_write(m, n, w); });
            });
            break;
        case 2:
            call = "can_tp1_msg_send";
            drawn{msg(), c.size({8, 64}) % 65, c.block(words), seconds()}(
                [&](can_tp1_msg_rec *m, uint32_t n, const uint32_t *w, float delay) {
                    checked(call, m, true, can_refusal, [=] { return can_tp1_msg_send(m, n, w, delay); });
                });
            break;
        case 3:
            // The handle is drawn once and used both for the snapshot and for the call. Inside the
            // lambda given to checked nothing may be drawn, since the state before the call has
            // been taken by then.
            call = "can_tp1_msg_send_id";
            drawn{msg(), c.size({0x7FF, 0x1FFFFFFF}), c.size({8}) % 65, c.block(words), seconds()}(
                [&](can_tp1_msg_rec *m, uint32_t id, uint32_t n, const uint32_t *w, float delay) {
                    checked(call, m, true, can_refusal, [=] { return can_tp1_msg_send_id(m, id, n, w, delay); });
                });
            break;
        default:
            call = "can_tp1_msg_send_id_queued";
            drawn{msg(), c.size({0x7FF}), c.size({8}) % 65, c.block(words)}(
                [&](can_tp1_msg_rec *m, uint32_t id, uint32_t n, const uint32_t *w) {
                    checked(call, m, true, can_refusal, [=] { return can_tp1_msg_send_id_queued(m, id, n, w); });
                });
            break;
        }
        break;
    case 3:
        if (c.flag()) {
            call = "can_tp1_msg_txqueue_init";
            drawn{msg(), c.size({1, 2}), seconds()}([&](can_tp1_msg_rec *m, uint32_t mode, float delay) {
                checked(call, m, true, can_refusal, [=] { return can_tp1_msg_txqueue_init(m, mode, delay); });
            });
        } else {
            call = "can_tp1_msg_txqueue_level_read";
            can_tp1_msg_txqueue_level_read(msg());
        }
        break;
    case 4: {
        call = "can_tp1_msg_set";
        static constexpr uint32_t SETTINGS[] = {1, 2, 4, 8, 16, 32};
        // Either one of the six single-bit settings or an arbitrary word, which reaches the
        // refusal of unknown and combined settings.
        const uint32_t setting = c.flag() ? SETTINGS[c.pick(6)] : c.u32();
        // A local, so its address is good for the length of the call. One draw in eight passes
        // null in its place.
        const uint32_t value = c.size({1, 8, 16, 0x10000, 0x7FFFFFFF});
        // settings 8 and 16 are the master's own (the ring and queue sizes): no command
        drawn{msg(), setting, c.pick(8) ? &value : nullptr}([&](can_tp1_msg_rec *m, uint32_t what, const uint32_t *v) {
            checked(call, m, what != 8 && what != 16, can_refusal, [=] { return can_tp1_msg_set(m, what, v); });
        });
        break;
    }
    case 5:
        {
            // Three calls of one signature, so a table replaces three equal cases. The name is
            // kept beside the function because ENDS and the messages go by name.
            static constexpr struct {
                const char *name;
                int (*fn)(can_tp1_msg_rec *);
            } CALLS[] = {{"can_tp1_msg_sleep", can_tp1_msg_sleep},
                         {"can_tp1_msg_wakeup", can_tp1_msg_wakeup},
                         {"can_tp1_msg_rqtx_activate", can_tp1_msg_rqtx_activate}};
            const auto &e = CALLS[c.pick(3)];
            call = e.name;
            // Drawn ahead, not inside the arguments of checked: the record compared and the record
            // the call gets must be the same one, and two draws could give two different handles.
            can_tp1_msg_rec *m = msg();
            checked(call, m, true, can_refusal, [&] { return e.fn(m); });
        }
        break;
    case 6: {
        double t = 0;
        uint32_t p = 0;
        switch (c.pick(3)) {
        case 0:
            call = "can_tp1_msg_processed_register";
            can_tp1_msg_processed_register(msg());
            break;
        case 1:
            call = "can_tp1_msg_processed_request";
            {
                can_tp1_msg_rec *m = msg();
                checked(call, m, true, can_refusal, [=] { return can_tp1_msg_processed_request(m); });
            }
            break;
        default:
            call = "can_tp1_msg_processed_read";
            drawn{msg(), in->block(&t), in->block(&p)}(can_tp1_msg_processed_read);
            break;
        }
        break;
    }
    case 7:
        switch (c.pick(4)) {
        case 0:
            call = "can_tp1_msg_read";
            can_tp1_msg_read(msg());
            break;
        case 1:
            call = "can_tp1_msg_read_from_mem";
            can_tp1_msg_read_from_mem(msg());
            break;
        case 2:
            call = "can_tp1_msg_queue_level";
            can_tp1_msg_queue_level(msg());
            break;
        default:
            call = "can_tp1_msg_clear";
            can_tp1_msg_clear(msg());
            break;
        }
        break;
    case 8: {
        call = "can_tp1_zkmcr_client_create";
        can_tp1_msg_rec *r = nullptr;
        // Only an answer of 0 says that r was filled in. The reader is filed as a message, so
        // later steps read, clear or update it like one. Mode 4 is the one in which the ring asks
        // the callback, and 5 is past the valid modes.
        if (drawn{msg(), c.size({1, 4, 5}), c.flag() ? overrun : nullptr, in->block(&r)}(can_tp1_zkmcr_client_create) == 0)
            handles->made(MSG, r);
        break;
    }
    case 9:
        switch (c.pick(3)) {
        case 0:
            call = "can_tp1_msg_read_from_zkmcr";
            can_tp1_msg_read_from_zkmcr(msg());
            break;
        case 1:
            call = "can_tp1_tx_msg_write_to_zkmcr";
            // The two messages are drawn separately and may be the same one, unrelated ones or
            // dead ones.
            drawn{msg(), c.size({8}), words, msg()}(can_tp1_tx_msg_write_to_zkmcr);
            break;
        default:
            call = "can_tp1_tx_msg_read_loopback";
            drawn{msg(), c.size({8}), words, msg()}(can_tp1_tx_msg_read_loopback);
            break;
        }
        break;
    case 10: {
        call = "a frame from the bus";
        // A braced list again, so the draws come in the order written. The data bytes are drawn in
        // the loop below whatever the other fields say, which keeps the amount of input a frame
        // uses the same.
        board::cantp1_frame f{c.pick(3), c.size({0x7FF, 0x1FFFFFFF}), c.flag(), uint8_t(c.pick(9)), {}, c.real()};
        for (auto &b : f.data)
            b = c.u8();
        if (model != nullptr)
            board::cantp1_model_receive(model, f);
        break;
    }
    case 11:
        // The slot is either the installed one or drawn around it and 16, to try slots outside the
        // tables; the queue numbers are hinted at 0 and 7, the ends of their range.
        if (c.flag()) {
            call = "can_tp1_msg_update_all";
            drawn{c.flag() ? SLOT : c.size({SLOT, 16}), c.size({0, 7})}(can_tp1_msg_update_all);
        } else {
            call = "can_tp1_msg_update_clear";
            drawn{c.flag() ? SLOT : c.size({SLOT, 16}), c.size({0, 7})}(can_tp1_msg_update_clear);
        }
        break;
    case 12:
        if (c.flag()) {
            call = "can_tp1_all_data_clear";
            can_tp1_all_data_clear(module_word());
        } else {
            call = "can_tp1_msg_copy_all_to_mem";
            can_tp1_msg_copy_all_to_mem(module_word());
        }
        break;
    case 13:
        switch (c.pick(12)) {
        case 0:
            call = "can_tp1_channel_start";
            drawn{channel(), c.signed_size({1})}(can_tp1_channel_start);
            break;
        case 1:
            call = "can_tp1_channel_txqueue_clear";
            {
                can_tp1_channel_rec *ch = channel();
                checked(call, ch, true, can_refusal, [=] { return can_tp1_channel_txqueue_clear(ch); });
            }
            break;
        case 2:
            call = "can_tp1_channel_BOff_go";
            {
                can_tp1_channel_rec *ch = channel();
                checked(call, ch, true, can_refusal, [=] { return can_tp1_channel_BOff_go(ch); });
            }
            break;
        case 3:
            call = "can_tp1_channel_BOff_return";
            {
                can_tp1_channel_rec *ch = channel();
                checked(call, ch, true, can_refusal, [=] { return can_tp1_channel_BOff_return(ch); });
            }
            break;
        case 4:
            call = "can_tp1_channel_all_sleep";
            {
                can_tp1_channel_rec *ch = channel();
                checked(call, ch, true, can_refusal, [=] { return can_tp1_channel_all_sleep(ch); });
            }
            break;
        case 5:
            call = "can_tp1_channel_all_wakeup";
            {
                can_tp1_channel_rec *ch = channel();
                checked(call, ch, true, can_refusal, [=] { return can_tp1_channel_all_wakeup(ch); });
            }
            break;
        case 6:
            call = "can_tp1_channel_set";
            drawn{channel(), c.size({1, 8}), c.u32()}([&](can_tp1_channel_rec *ch, uint32_t code, uint32_t value) {
                checked(call, ch, true, can_refusal, [=] { return can_tp1_channel_set(ch, code, value); });
            });
            break;
        case 7:
            call = "can_tp1_channel_termination_set";
            drawn{channel(), c.size({1})}(can_tp1_channel_termination_set);
            break;
        case 8:
            call = "can_tp1_channel_wupswitch_set";
            drawn{channel(), c.size({1})}(can_tp1_channel_wupswitch_set);
            break;
        case 9:
            call = "can_tp1_channel_transceiver_wakeup_switch_on";
            can_tp1_channel_transceiver_wakeup_switch_on(channel());
            break;
        case 10:
            call = "can_tp1_channel_transceiver_wakeup_switch_off";
            can_tp1_channel_transceiver_wakeup_switch_off(channel());
            break;
        default:
            call = "can_tp1_channel_transceiver_setAutoWupMode";
            drawn{channel(), c.size({1, 2})}(can_tp1_channel_transceiver_setAutoWupMode);
            break;
        }
        break;
    case 14: {
        switch (c.pick(3)) {
        case 0:
            call = "can_tp1_service_register";
            handles->made(SERVICE, drawn{channel(), c.size({0x2, 0xFF})}(can_tp1_service_register));
            break;
        case 1:
            call = "can_tp1_service_request";
            {
                auto *svc = any<can_tp1_service_rec>(SERVICE);
                // call_record has no constructor for a service, so {} is passed: a refusal is held
                // to leave the module and the channels alone, but the service record itself is not
                // compared.
                checked(call, {}, true, can_refusal, [=] { return can_tp1_service_request(svc); });
            }
            break;
        default:
            call = "can_tp1_service_read";
            can_tp1_service_read(any<can_tp1_service_rec>(SERVICE));
            break;
        }
        break;
    }
    case 15: {
        uint32_t out[64];
        switch (c.pick(7)) {
        case 0:
            call = "can_tp1_channel_trcv_status_register";
            can_tp1_channel_trcv_status_register(channel());
            break;
        case 1:
            call = "can_tp1_channel_trcv_status_request";
            {
                can_tp1_channel_rec *ch = channel();
                checked(call, ch, true, can_refusal, [=] { return can_tp1_channel_trcv_status_request(ch); });
            }
            break;
        case 2:
            call = "can_tp1_channel_trcv_status_read";
            can_tp1_channel_trcv_status_read(channel());
            break;
        case 3:
            call = "can_tp1_channel_trcv_registerdump_register";
            // The address of one of the eight slots, so that a later request or read can be made
            // for an entry while others are registered.
            drawn{channel(), &entries[c.pick(8)]}(can_tp1_channel_trcv_registerdump_register);
            break;
        case 4:
            call = "can_tp1_channel_trcv_registerdump_request";
            drawn{channel(), c.size({0, 8})}([&](can_tp1_channel_rec *ch, uint32_t entry) {
                checked(call, ch, true, can_refusal,
                        [=] { return can_tp1_channel_trcv_registerdump_request(ch, entry); });
            });
            break;
        case 5:
            call = "can_tp1_channel_trcv_registerdump_read";
            drawn{channel(), c.size({0, 8}), out}(can_tp1_channel_trcv_registerdump_read);
            break;
        default:
            call = "can_tp1_channel_transceiver_setMode";
            drawn{channel(), c.size({3})}(can_tp1_channel_transceiver_setMode);
            break;
        }
        break;
    }
    // The setters for partial networking run unchecked; apply, start and stop go through checked
    // with sends false, so a refusal must leave the channel and its pn record as they were, while
    // a 0 without a write to the module is accepted.
    case 16: {
        uint32_t state = 0;
        switch (c.pick(12)) {
        case 0:
            call = "can_tp1_channel_pn_init";
            can_tp1_channel_pn_init(channel());
            break;
        case 1:
            call = "can_tp1_channel_pn_setBaudRate";
            drawn{channel(), c.size({500000})}(can_tp1_channel_pn_setBaudRate);
            break;
        case 2:
            call = "can_tp1_channel_pn_setId";
            drawn{channel(), c.size({0x7FF, 0x1FFFFFFF}), c.size({1})}(can_tp1_channel_pn_setId);
            break;
        case 3:
            call = "can_tp1_channel_pn_setIdMask";
            drawn{channel(), c.u32()}(can_tp1_channel_pn_setIdMask);
            break;
        case 4:
            call = "can_tp1_channel_pn_setDataLen";
            drawn{channel(), c.size({8})}(can_tp1_channel_pn_setDataLen);
            break;
        case 5:
            call = "can_tp1_channel_pn_setDataMask";
            can_tp1_channel_pn_setDataMask(channel(), bytes);
            break;
        case 6:
            call = "can_tp1_channel_pn_setDataIgnore";
            drawn{channel(), c.size({1})}(can_tp1_channel_pn_setDataIgnore);
            break;
        case 7:
            call = "can_tp1_channel_pn_apply";
            {
                can_tp1_channel_rec *ch = channel();
                checked(call, ch, false, can_refusal, [=] { return can_tp1_channel_pn_apply(ch); });
            }
            break;
        case 8:
            call = "can_tp1_channel_pn_start";
            {
                can_tp1_channel_rec *ch = channel();
                checked(call, ch, false, can_refusal, [=] { return can_tp1_channel_pn_start(ch); });
            }
            break;
        case 9:
            call = "can_tp1_channel_pn_stop";
            {
                can_tp1_channel_rec *ch = channel();
                checked(call, ch, false, can_refusal, [=] { return can_tp1_channel_pn_stop(ch); });
            }
            break;
        case 10:
            call = "can_tp1_channel_pn_getTrcvState";
            drawn{channel(), in->block(&state)}([&](can_tp1_channel_rec *ch, uint32_t *out) {
                // Uses ring_refusal in place of can_refusal: treating the 5 of an unanswered
                // request as a refusal would report the write that the request has rightly made.
                checked(call, ch, false, ring_refusal, [=] { return can_tp1_channel_pn_getTrcvState(ch, out); });
            });
            break;
        default:
            call = "can_tp1_channel_pn_getWakeupState";
            drawn{channel(), in->block(&state)}([&](can_tp1_channel_rec *ch, uint32_t *out) {
                checked(call, ch, false, ring_refusal, [=] { return can_tp1_channel_pn_getWakeupState(ch, out); });
            });
            break;
        }
        break;
    }
    case 17: {
        // Room for the longest read entry: the length registered below is cut by % 257 to at most
        // 256, which fits the 300 words here. Raising that limit means raising this array too.
        uint32_t out[300];
        const uint32_t q = c.size({0, 7});
        int32_t &e = entries[c.pick(8)];
        switch (c.pick(5)) {
        case 0:
            call = "can_tp1_mem_read_register";
            drawn{module_word(), q, in->block(&e), c.u32(), c.size({0x100, 8}) % 257}(can_tp1_mem_read_register);
            break;
        case 1:
            call = "can_tp1_mem_read_request";
            drawn{module_word(), q, c.size({0, 8})}([&](uint32_t module, uint32_t client, uint32_t entry) {
                checked(call, {}, true, can_refusal, [=] { return can_tp1_mem_read_request(module, client, entry); });
            });
            break;
        case 2:
            call = "can_tp1_mem_read";
            drawn{module_word(), q, c.size({0, 8}), out}(can_tp1_mem_read);
            break;
        case 3:
            call = "can_tp1_mem_write_register";
            // Cut to 64 at most, unlike the read entries, as a later can_tp1_mem_write takes its
            // data from words.
            drawn{module_word(), q, in->block(&e), c.u32(), c.size({0x100, 8}) % 65}(can_tp1_mem_write_register);
            break;
        default:
            call = "can_tp1_mem_write";
            drawn{module_word(), q, c.size({0, 8}), words}(
                [&](uint32_t module, uint32_t client, uint32_t entry, const uint32_t *w) {
                    checked(call, {}, true, can_refusal, [=] { return can_tp1_mem_write(module, client, entry, w); });
                });
            break;
        }
        break;
    }
    case 18:
        switch (c.pick(4)) {
        case 0:
            call = "can_tp1_subint_handler_install";
            drawn{module_word(), c.flag() ? subint : nullptr}(can_tp1_subint_handler_install);
            break;
        case 1:
            call = "can_tp1_subint_get";
            can_tp1_subint_get(module_word());
            break;
        case 2:
            call = "can_tp1_subint_acknowledge";
            can_tp1_subint_acknowledge(module_word());
            break;
        default:
            call = "can_tp1_subint_request";
            // 15 is the last valid number; 16 and 32 are past it and end the application by the
            // driver's own rule, which is why the call is listed in ENDS.
            drawn{module_word(), c.size({15, 16, 32})}([&](uint32_t module, uint32_t n) {
                checked(call, {}, true, can_refusal, [=] { return can_tp1_subint_request(module, n); });
            });
            break;
        }
        break;
    case 19: {
        uint16_t counter = 0, difference = 0;
        // Drawn for the whole group although just the first call uses it. It is passed by address,
        // so that call gets a local that outlives it.
        double period = c.real();
        switch (c.pick(5)) {
        case 0:
            call = "can_tp1_alive_signal_enable";
            drawn{module_word(), in->block(&period)}(can_tp1_alive_signal_enable);
            break;
        case 1:
            call = "can_tp1_alive_signal_read";
            drawn{module_word(), in->block(&counter), in->block(&difference)}(can_tp1_alive_signal_read);
            break;
        case 2:
            call = "can_tp1_alive";
            can_tp1_alive(module_word());
            break;
        case 3:
            call = "can_tp1_fw_variant_get";
            can_tp1_fw_variant_get(module_word());
            break;
        default:
            call = "can_tp1_error_read";
            drawn{module_word(), c.size({0, 7})}(can_tp1_error_read);
            break;
        }
        break;
    }
    case 20:
        switch (c.pick(5)) {
        case 0:
            call = "can_tp1_tcount2tstamp";
            drawn{module_word(), c.u32(), c.u32()}(can_tp1_tcount2tstamp);
            break;
        case 1:
            call = "can_tp1_tstamp2tcount";
            drawn{module_word(), seconds()}(can_tp1_tstamp2tcount);
            break;
        case 2:
            call = "can_tp1_sync_time";
            drawn{c.size({SLOT, 16}), c.real()}(can_tp1_sync_time);
            break;
        case 3:
            call = "can_tp1_timer_synch";
            can_tp1_timer_synch(c.size({SLOT, 16}));
            break;
        default:
            call = "can_tp1_timer_synch_reset";
            can_tp1_timer_synch_reset(c.size({SLOT, 16}));
            break;
        }
        break;
    case 21:
        switch (c.pick(5)) {
        case 0:
            call = "can_tp1_check_subint";
            drawn{c.size({SLOT, 16}), c.signed_size({15, 16})}(can_tp1_check_subint);
            break;
        case 1:
            call = "can_tp1_check_all_id";
            can_tp1_check_all_id(channel());
            break;
        case 2:
            call = "can_tp1_check_ident";
            drawn{channel(), msg()}(can_tp1_check_ident);
            break;
        case 3:
            call = "can_tp1_check_txrm_id";
            drawn{channel(), msg()}(can_tp1_check_txrm_id);
            break;
        default: {
            call = "can_tp1_check_timing";
            float timeout = seconds();
            // The timeout goes in by address and is drawn before the list; the other two times are
            // drawn in the list, in order.
            drawn{channel(), c.size({1, 4}), in->block(&timeout), seconds(), seconds()}(can_tp1_check_timing);
            break;
        }
        }
        break;
    case 22:
        call = "can_tp1_msg_at";
        drawn{c.size({SLOT, 16}), c.size({0, 7}), c.size({0, 100, 256})}(can_tp1_msg_at);
        break;
    case 23:
        if (c.flag()) {
            call = "can_tp1_bufferwarn_handler";
            can_tp1_bufferwarn_handler(module_word());
        } else {
            call = "can_tp1_bufferwarn_handler2";
            can_tp1_bufferwarn_handler2(c.size({SLOT, 16}));
        }
        break;
    case 25:
        call = "the slave held or let go";
        // The room is hinted at 3 and 6 words: what a serial FIFO reset needs alone and together
        // with a disable. Calls that send several commands thus meet a ring that holds some of
        // them but not the rest.
        drawn{c.flag(), c.size({3, 6}), c.pick(4)}(hold_slave);
        break;
    case 24:
        call = "zkmcr on a message's ring";
        // The ring number is read out of the record here, so the handle must be a real one:
        // live_one picks from the table, and the driver confirms that it still knows the record.
        // The clear goes past the message API, directly to the ring.
        if (auto *m = static_cast<can_tp1_msg_rec *>(handles->live_one(c, MSG)); m && can_tp1_msg_is_live(m))
            zkmcr_clear_quick(uint32_t(m->ring));
        break;
    default:
        call = "can_tp1_register";
        drawn{msg(), &entries[c.pick(8)], c.u16(), c.size({1}), c.size({8, 64}) % 65, words}(can_tp1_register);
        break;
    }
    // Each case ends in a break, so this runs after every step, nested ones included. A return
    // inside a case would skip it.
    fuzz_after_call(call, *handles, c);
}

zkser_channel *serial(fuzz_site at = {}) { return any<zkser_channel>(SERIAL, at); }

// A live channel's command ring has less room than a FIFO reset needs (its
// disable, when enabled, and the reset: 3 words each).
bool ser_ring_short(const zkser_channel *h)
{
    // The pointer is compared with the table's two entries before it is read, because the handle
    // may be freed or made up. An unknown one counts as not short, so no refusal is expected on
    // account of the ring.
    if (h == nullptr || (h != zkser_lookup_table[SLOT][0] && h != zkser_lookup_table[SLOT][1]))
        return false;
    // A status of 0 means enabled. With 5 words free an enabled channel is short, since it needs 3
    // for the disable and 3 for the reset, while a disabled one has enough for its 3. The & 1
    // keeps the index within the two channels.
    const bool enabled = ser_tp1_channel_status[SLOT][h->channel & 1u] == 0;
    return zkmcom_buffer_space(can_tp1_task_list[SLOT][h->client]) < (enabled ? 6u : 3u);
}

// A transmit its full command ring refused (4) wrote no byte: the channel's
// transmit FIFO holds what it held.
template <typename Call>
int transmit_checked(const char *call, zkser_channel *h, Call call_it)
{
    // Looks at the FIFO level alone, not at the whole state as checked does, and only an answer of
    // 4 is judged. The level has to be read before the call, since the call is what would change
    // it.
    const uint32_t level = ser_tp1_transmit_fifo_level(h);
    const int answer = call_it();
    if (answer == ZKMCOM_RING_FULL && ser_tp1_transmit_fifo_level(h) != level) {
        std::fprintf(stderr, "%s answered 4 (refused) yet its FIFO went from %u to %u bytes\n", call, level,
                     ser_tp1_transmit_fifo_level(h));
        std::abort();
    }
    return answer;
}

// The counterpart of step for the serial board: one call to either the zkser or the ser_tp1 family
// on handles of kind SERIAL. Both families share the table, so a handle made by one start routine
// is also used with the other's calls. ser_subint brings it back in from within a call.
void serial_step()
{
    fuzz_calls &c = *in;
    fuzz_call call;
    uint32_t n = 0;
    // Twenty values: 0 to 12 and 14 to 19 have their cases, which leaves 13 for the default. The
    // order of the cases in the text has no effect.
    switch (c.pick(20)) {
    case 18:
        call = "the slave held or let go";
        drawn{c.flag(), c.size({3, 6}), c.pick(4)}(hold_slave);
        break;
    case 19: {
        // The direct reset refuses (4, unknown handle 601) with nothing done;
        // a missing acknowledge (7) comes after the reset was made.
        call = "ser_tp1_fifo_reset";
        zkser_channel *h = serial();
        checked(call, {}, false, [](int a) { return a != 0 && a != 7; }, [=] { return ser_tp1_fifo_reset(h); });
        break;
    }
    case 14:
    case 15: {
        // A configuration the channel takes but for at most one argument, at
        // or past its limits: each check is reached, and so is the divisor
        // of the clock zkser_set gave.
        uint32_t a[8] = {1, 9600, 8, 0, 0, 2, 0, 0};  // fifo mode, baud, data bits, stop, parity, trigger, level, mode
        const std::initializer_list<uint32_t> limits[8] = {{1, 63, 64, 4096}, {5, 9600, 115200}, {5, 8}, {0, 1},
                                                           {0, 3, 4},         {0, 3},            {0, 1, 63, 64},
                                                           {0, 1, 2, 6, 8, 14}};
        // k from 0 to 7 replaces one argument and 8 leaves the set whole. Example: k = 1 changes
        // just the 9600 to a draw around 5, 9600 or 115200. One argument at a time matters, as two
        // bad ones would let the first check hide the second.
        if (const unsigned k = c.pick(9); k < 8)
            a[k] = c.size(limits[k]);
        zkser_channel *h = serial();
        if (c.flag()) {
            call = "zkser_config";
            zkser_config(h, a[0], a[1], a[2], a[3], a[4], a[5], int32_t(a[6]), a[7]);
        } else {
            call = "ser_tp1_config";
            // Takes seven arguments: a[7], the mode, has no place here, so a draw of k = 7 leaves
            // this call with the plain working set.
            ser_tp1_config(h, a[0], a[1], a[2], a[3], a[4], a[5], int32_t(a[6]));
        }
        break;
    }
    case 16:
        call = "ser_tp1_init";
        handles->made(SERIAL, drawn{c.flag() ? SER_MODULE : c.size({SER_MODULE}), c.size({1, 2}), c.size({3, 6, 7})}(
                                  ser_tp1_init));
        break;
    case 17:
        switch (c.pick(4)) {
        case 0:
            call = "ser_tp1_transmit_fast";
            // At most 4095 bytes are asked for: a draw of 4096 becomes 0 and 4097 becomes 1. The
            // count therefore stays inside bytes, and lengths beyond the channel's FIFO are still
            // reached.
            drawn{serial(), c.size({64, 4096}) % sizeof bytes, bytes}([&](zkser_channel *h, uint32_t n, const uint8_t *p) {
                transmit_checked(call, h, [=] { return ser_tp1_transmit_fast(h, n, p); });
            });
            break;
        case 1:
            call = "ser_tp1_receive_fast";
            drawn{serial(), c.size({64, 4096}) % sizeof bytes, bytes}(ser_tp1_receive_fast);
            break;
        case 2:
            call = "ser_tp1_status_read_fast";
            drawn{serial(), c.size({1, 3})}(ser_tp1_status_read_fast);
            break;
        default:
            call = "ser_tp1_error_read";
            ser_tp1_error_read(serial());
            break;
        }
        break;
    case 0:
        call = "zkser_init";
        handles->made(SERIAL, drawn{c.flag() ? SER_MODULE : c.size({SER_MODULE}), c.signed_size({1, 2}),
                                    c.signed_size({64, 63, 4096})}(zkser_init));
        break;
    case 1:
        call = "zkser_handle_get";
        drawn{c.flag() ? SER_MODULE : c.size({SER_MODULE}), c.size({1, 2})}(zkser_handle_get);
        break;
    case 2:
        if (c.flag()) {
            call = "zkser_enable";
            zkser_channel *h = serial();
            checked(call, {}, false, serial_refusal, [=] { return zkser_enable(h); });
        } else {
            call = "zkser_disable";
            zkser_channel *h = serial();
            checked(call, {}, false, serial_refusal, [=] { return zkser_disable(h); });
        }
        break;
    case 3:
        call = "zkser_transmit";
        // An answer of 202 counts as done, so a transmit that took part of the bytes may change
        // the FIFO and the record; other non-zero answers must leave both alone.
        drawn{serial(), c.size({64, 4096}) % sizeof bytes, c.block(bytes), c.block(&n)}(
            [&](zkser_channel *h, uint32_t count, const uint8_t *p, uint32_t *sent) {
                checked(call, {}, false, serial_refusal, [=] { return zkser_transmit(h, count, p, sent); });
            });
        break;
    case 4: {
        call = "zkser_receive";
        // The block holds what the maximum says (the ring's 64 for -1, none
        // below it), so a call that takes more is seen writing past it.
        const bool plain = c.flag();
        zkser_channel *const h = serial();
        // The cast keeps the remainder signed: -1 stays -1. Against the unsigned sizeof it would
        // turn into 4095, and the negative maxima would not be tried.
        const int32_t max = c.signed_size({64}) % int32_t(sizeof bytes);
        // The block is set against the end of bytes. A maximum of 64 or -1 starts it at offset
        // 4032, 10 starts it at 4086, and 0 or anything below -1 at the very end, so one byte too
        // many already leaves the array, where a memory checker can see it.
        uint8_t *const block = c.block(bytes + sizeof bytes - (max == -1 ? 64 : max < 0 ? 0 : max));
        uint32_t *const count = c.block(&n);
        if (plain)
            zkser_receive(h, max, block, count);
        else
            zkser_receive_term(h, max, block, count, c.u8());
        break;
    }
    case 5:
        if (c.flag()) {
            call = "zkser_status_read";
            drawn{serial(), c.size({1, 3})}(zkser_status_read);
        } else {
            call = "zkser_io_status_read";
            drawn{serial(), c.size({1, 3})}(zkser_io_status_read);
        }
        break;
    case 6:
        if (c.flag()) {
            call = "zkser_fifo_realloc";
            drawn{serial(), c.size({64, 4096})}(zkser_fifo_realloc);
        } else {
            // Its 4 is also the slave's missing acknowledge, after the reset
            // was made: a refusal only when the ring had no room for the
            // disable and the reset.
            call = "zkser_fifo_reset";
            zkser_channel *h = serial();
            // Measured before the call, because the call's own commands use up the ring. The
            // handle is the same one the call gets.
            const bool no_room = ser_ring_short(h);
            checked(call, {}, false, [no_room](int a) { return no_room && a == 4; }, [=] { return zkser_fifo_reset(h); });
        }
        break;
    case 7: {
        call = "zkser_set";
        const uint32_t value = c.size({3686400, 3686, 76800, 9600, 115200, 8, 1});
        // One draw in eight passes null for the value. A clock set here stays with the channel,
        // and a later configuration step computes its divisor from it.
        drawn{serial(), c.size({1, 8}), c.pick(8) ? &value : nullptr}(zkser_set);
        break;
    }
    case 8:
        switch (c.pick(3)) {
        case 0:
            call = "zkser_subint_handler_inst";
            drawn{serial(), c.flag() ? ser_subint : nullptr}(zkser_subint_handler_inst);
            break;
        case 1:
            call = "zkser_subint_enable";
            drawn{serial(), c.u32()}([&](zkser_channel *h, uint32_t mask) {
                checked(call, {}, false, serial_refusal, [=] { return zkser_subint_enable(h, mask); });
            });
            break;
        default:
            call = "zkser_subint_disable";
            drawn{serial(), c.u32()}([&](zkser_channel *h, uint32_t mask) {
                checked(call, {}, false, serial_refusal, [=] { return zkser_subint_disable(h, mask); });
            });
            break;
        }
        break;
    case 9: {
        call = "zkser_free";
        zkser_channel *h = serial();
        // The handle is marked destroyed only when the call answered 0. After a refusal the
        // channel is still there, so it stays among the live ones and its record must be
        // unchanged.
        if (checked(call, {}, false, serial_refusal, [=] { return zkser_free(h); }) == 0)
            handles->destroyed(SERIAL, h);
        break;
    }
    case 10:
        call = "the serial interrupt";
        can_tp1_int_handler_zkser();
        break;
    case 11: {
        call = "bytes on the line";
        // At most 63 bytes, well inside the array. They are drawn even if there is no model, so
        // the input is decoded the same either way.
        const unsigned ch = c.pick(2), k = c.pick(64);
        for (unsigned i = 0; i < k; ++i)
            bytes[i] = c.u8();
        if (model != nullptr)
            board::cantp1_model_uart_input(model, ch, bytes, k);
        break;
    }
    case 12:
        call = "ser_tp1_transmit";
        drawn{serial(), c.size({64, 4096}) % sizeof bytes, bytes, &n}(
            [&](zkser_channel *h, uint32_t count, const uint8_t *p, uint32_t *sent) {
                transmit_checked(call, h, [=] { return ser_tp1_transmit(h, count, p, sent); });
            });
        break;
    default:
        call = "ser_tp1_status_read";
        drawn{serial(), c.size({1, 3})}(ser_tp1_status_read);
        break;
    }
    fuzz_after_call(call, *handles, c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Built once and kept for the life of the process; the runs share it through the pointer,
    // unlike the input object, which is new each time.
    static fuzz_handles h(KINDS);
    handles = &h;
    // A pattern in which no two words are equal (0, 0x11, 0x22 and so on up to 0x10EF), so a word
    // sent from the wrong place can be told from the right one. It is filled once, not per run.
    for (uint32_t k = 0; k < sizeof words / sizeof words[0]; ++k)
        words[k] = k * 0x11u;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_calls c(data, size);
    in = &c;
    // One run in four uses the serial board. The draw must come before fuzz_on_fresh_board, since
    // the set-up and the choice of step function both depend on it.
    serial_board = c.pick(4) == 0;
    // The set-up is handed over as a function, together with the calls that may end the
    // application and the step to run, so the board is built inside the helper. Work that must
    // happen whatever the steps did belongs after it, as the freeing of the key lists does.
    fuzz_on_fresh_board(c, *handles, {}, ENDS, [] {
        // The models and peers of the last run go first, before this run installs its own;
        // otherwise the old ones would still be attached to the same slot.
        board::cantp1_model_remove_all();
        board::mslave_peer_detach_all();
        board::dpm_model_remove_all();
        // A ten-thousandth of the time rate, which is 100 microseconds of board time.
        board::cpu_set_poll_step(board::time_rate() / 10000);
        // The rings are forgotten and the ring module started again before either board comes up,
        // since both set-ups may create rings and the last run's are not to be found by this one.
        zkmcr_forget();
        zkmcr_init();
        // Fills each byte with 0xFF, which makes every entry number -1. Zero would look like the
        // first entry, so a slot not yet registered could not be told from a registered one.
        std::memset(entries, 0xFF, sizeof entries);
        if (serial_board) {
            model = ser_board_install();
        } else {
            zk7310_fixture_set_slot(SLOT, {ZK7310_CLASS_CAN, 1, 1u << (LINE - 1), 1, 1});
            zk7310_io_cfg_sections_set();
            model = can_tp1_up(MODULE, 24000000, LINE);
            // Noted right after the set-up, while the table still holds the lists can_tp1_up made.
            // Reading the table at the end of the run could give the driver's replacements
            // instead, which are not from the same heap.
            for (unsigned ch = 0; ch < 2; ++ch)
                up_keys[ch] = can_tp1_rm_id_list[SLOT][ch];
        }
    }, serial_board ? serial_step : step);
    // On a serial run both pointers are still null, and free accepts that. Setting them to null
    // afterwards keeps a following serial run from freeing the same lists twice.
    for (uint32_t *&keys : up_keys) {  // can_tp1_up's, in the host's heap
        std::free(keys);
        keys = nullptr;
    }
    return 0;
}
