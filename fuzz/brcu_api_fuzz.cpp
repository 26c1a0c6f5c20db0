// The I/O extension unit's own calls as a model's code makes them: start-up
// of two units, their set-up and run-time services, diagnosis, resets,
// alive supervision, burns and the error translators in any order, with
// live, foreign, destroyed and made-up records and handles, values at and
// past every limit, while the units' models answer what they like. A call
// that answers a refusal must leave the units, the records and the alive
// supervision as they were; one that answers done must have done it.
#include <cstdint>
#include <cstring>

#include "api_calls.h"
#include "frame/boot_fixture.h"
#include "frame/cfg.h"
#include "frame/idt.h"
#include "io/ecu_tp1.h"
#include "io/zkbrcu.h"
#include "platform/brcu_model.h"
#include "platform/brcu_words.h"
#include "platform/dpm_model.h"
#include "support/board_up.h"

namespace {

// The calls whose description says they end the application: start-up and
// set-up failures, a unit error at the end of initialisation, version
// registration short of memory or of a topology id, an alive time-out out
// of range, a burn on a wrong module or without a protocol handle, and the
// communication error report.
const fuzz_ends ENDS = {
    "zkbrcu_init",
    "zkbrcu_init2",
    "zkbrcu_board_init",
    "zkbrcu_init_cmd_finished",
    "zkbrcu_board_vcm_register",
    "zkbrcu_vcm_register",
    "zkbrcu_cpu_load_init",
    "zkbrcu_sleep_init",
    "zkbrcu_sim_state_init",
    "zkbrcu_power_down_init",
    "zkbrcu_diag_init",
    "zkbrcu_diag_global_reset_init",
    "zkbrcu_diag_module_reset_init",
    "zkbrcu_diag_alive_init",
    "zkbrcu_diag_alive_master_timeout_set",
    "zkbrcu_diag_alive_slave_timeout_set",
    "zkbrcu_appl_burn",
    "zkbrcu_bfw_burn",
    "zkbrcu_msc_communication_error",
};

constexpr unsigned SLOTS[2] = {5, 6};
constexpr unsigned LINES[2] = {9, 10};
enum kind : unsigned { ACCESS, DIAG, RESET, ALIVE, CPU_LOAD, KINDS };

fuzz_calls *in;
fuzz_handles *handles;
board::brcu_model *units[2];
uint32_t modules[2];
// A diagnosis read fills its set's words, which the caller sized at its init:
// up to 0xFFFF of them.
uint16_t data[0xFFFF], slots[32], channels[32];
uint8_t image[2048];

template <typename T>
T *any(unsigned k, fuzz_site at = {})
{
    return static_cast<T *>(handles->any(*in, k, at));
}

// A wait's limit in seconds: a caller that asks for years gets them, so
// the longest is cut to a few start-up limits (not a number stays one).
double wait_limit(fuzz_site at = {})
{
    const double t = in->real(at);
    return t > 30.0 ? 30.0 : t;
}

uint16_t u16_size(std::initializer_list<uint32_t> limits, fuzz_site at = {}) { return uint16_t(in->size(limits, at)); }

// A base address: one of the two modules, beside one, or made up.
uint32_t base(fuzz_site at = {})
{
    switch (in->pick(8, at)) {
    case 0: return 0;
    case 1: return 2;
    case 2: return modules[0] + 0x200000u;
    case 3: return in->u32(at);
    case 4:
    case 5: return modules[1];
    default: return modules[0];
    }
}

// The unit's model as it is now: any of its answers may change.
void unit_changes(fuzz_calls &c)
{
    board::brcu_unit_cfg &cfg = board::brcu_model_cfg(units[c.pick(2)]);
    switch (c.pick(8)) {
    case 0: cfg.init_answer = c.u16(); break;
    case 1: cfg.alive = c.flag(); break;
    case 2: cfg.shows_pattern = c.flag(); break;
    case 3: cfg.set1[1] = uint16_t(c.pick(20)); break;
    case 4: cfg.bfw_error = int16_t(c.u16()); break;
    case 5: cfg.app_starts = c.flag(); break;
    case 6: cfg.bfw_protocol = c.u16(); break;
    default: {
        const unsigned at = c.pick(unsigned(cfg.info_list.size()));
        cfg.info_list[at] = c.u16();
        break;
    }
    }
}

// ---- refused answers leave everything as it was ----

// The protocol layer's refusals: every code but 0, 12 (a FIFO word
// overwritten) and 8 (the semaphore found lost at the end), which come
// after the work was done.
bool protocol_refusal(int a) { return a != ZKMSC_OK && a != ZKMSC_FIFO_OVERWRITTEN && a != ZKMSC_SEM_NOT_HELD; }
bool sim_state_refusal(int a) { return a == ZKBRCU_BAD_SIM_STATE || protocol_refusal(a); }
// The power-down's answer is its send's refusal (no record, a full ring),
// else the last hand-shake read's, after its command went out.
bool send_refusal(int a) { return a == ZKMSC_BAD_HANDLE || a == ZKMSC_CMD_FULL; }

// The calls with answers that refuse. `signals`: the call writes the unit's
// interrupt word whatever its send answered, as its description says.
// Left out: the block transfer (30848 is also a verify error after the
// writes), the waits (a time-out, not a refusal), the board reset (always 0).
struct answers_of {
    const char *call;
    bool (*refused)(int);
    bool signals;
};
const answers_of ANSWERS[] = {
    {"zkbrcu_cpu_load_read", protocol_refusal, false},
    {"zkbrcu_cpu_load_update", protocol_refusal, true},
    {"zkbrcu_sleep", protocol_refusal, false},
    {"zkbrcu_wake_up", protocol_refusal, false},
    {"zkbrcu_sim_state_update", sim_state_refusal, false},
    {"zkbrcu_power_down", send_refusal, true},
    {"zkbrcu_diag_request", protocol_refusal, true},
    {"zkbrcu_diag_read", protocol_refusal, false},
    {"zkbrcu_diag_global_reset", protocol_refusal, true},
    {"zkbrcu_diag_module_reset", protocol_refusal, true},
    {"zkbrcu_diag_alive_request", protocol_refusal, true},
    {"zkbrcu_diag_alive_read", protocol_refusal, false},
};

// The master's writes to the units' DPM: the units' models change a word
// only when the master writes (or when the input says so, between calls).
uint64_t dpm_writes(unsigned u) { return board::dpm_model_master_writes(board::brcu_model_dpm(units[u])); }

// Every started unit's record and ring indexes, the alive supervision's
// tables, and but for a call that signals (checked apart) the DPM writes.
fuzz_state state_now(bool signals)
{
    fuzz_state s;
    for (unsigned u = 0; u < 2 && !signals; ++u)
        s.add("DPM writes to unit", u, dpm_writes(u));
    for (unsigned k = 0; k < ZKBRCU_UNITS; ++k) {
        const ZkBrcuAccess *a = ZkBrcuAccessPtrArray[k];
        if (!zkbrcu_access_live(a))
            continue;
        s.add("record's power-down set", k, uint64_t(reinterpret_cast<uintptr_t>(a->power_down_param)));
        s.add("record's CPU-load state", k, a->cpu_load_state);
        s.add("record's CPU-load discard", k, a->cpu_load_discard);
        s.add("record's simulation state", k, uint64_t(a->sim_state_initialised) << 8 | a->last_sim_state);
        s.add("record's sleep", k, uint64_t(a->sleep_initialised) << 8 | a->sleeping);
        s.add("record's power-down", k, a->power_down_initialised);
        s.add("record's init commands finished", k, a->init_cmd_finished);
        s.add("command ring index", k, a->msc->mcmd_widx);
        s.add("error ring index", k, a->msc->merr_widx);
    }
    s.add("alive controls", 0, fuzz_hash(BoardAliveCtrl, sizeof BoardAliveCtrl));
    s.add("alive states", 0, fuzz_hash(BoardAliveState, sizeof BoardAliveState));
    s.add("alive counters", 0, fuzz_hash(BoardAliveCounter, sizeof BoardAliveCounter));
    s.add("alive time-out flags", 0, fuzz_hash(BoardAliveTimeoutFlag, sizeof BoardAliveTimeoutFlag));
    s.add_real("slave alive time-out", 0, ZKBRCUDiagSlaveTimeOutVal);
    return s;
}

// Runs `call_it` (which draws its arguments and makes the call) under the
// check of its entry in ANSWERS.
template <typename Call>
int checked(const char *call, Call call_it)
{
    const answers_of *e = nullptr;
    for (const answers_of &a : ANSWERS)
        if (std::strcmp(a.call, call) == 0)
            e = &a;
    if (e == nullptr)
        std::abort();  // every checked call has its entry
    const bool signals = e->signals;
    const uint64_t writes[2] = {dpm_writes(0), dpm_writes(1)};
    const fuzz_unchanged_when_refused same([signals] { return state_now(signals); });
    const int answer = call_it();
    const bool refused = e->refused(answer);
    // A call that signals whatever its send answered: no write but that of
    // the interrupt word, 0.
    for (unsigned u = 0; u < 2 && refused && signals; ++u) {
        const uint64_t n = dpm_writes(u) - writes[u];
        if (n > 1 || (n == 1 && board::dpm_peer_read(board::brcu_model_dpm(units[u]), brcu::INT_WORD) != 0)) {
            std::fprintf(stderr, "%s answered %d yet wrote %llu words to unit %u, not just its signal\n", call,
                         answer, static_cast<unsigned long long>(n), u);
            std::abort();
        }
    }
    return same(call, answer, refused);
}

// A call answered done that had a command to send: the unit's command ring
// took one.
template <typename Call>
int sends(const char *call, ZkBrcuAccess *a, bool has_command, Call call_it)
{
    const bool live = zkbrcu_access_live(a);
    const uint16_t before = live ? a->msc->mcmd_widx : 0;
    const int answer = checked(call, call_it);
    if (answer == ZKMSC_OK && live && has_command && a->msc->mcmd_widx == before) {
        std::fprintf(stderr, "%s answered 0 (done) yet its command ring took nothing\n", call);
        std::abort();
    }
    return answer;
}

// A call that answered done while its record says otherwise.
void done_yet(const char *call, bool differs, const char *what)
{
    if (differs) {
        std::fprintf(stderr, "%s answered 0 (done) yet %s\n", call, what);
        std::abort();
    }
}

// It sends whenever its record is live: a 0 moved the ring.
void power_down(fuzz_call &call)
{
    call = "zkbrcu_power_down";
    ZkBrcuAccess *a = any<ZkBrcuAccess>(ACCESS);
    sends(call, a, true, [a] { return zkbrcu_power_down(a); });
}

void step()
{
    fuzz_calls &c = *in;
    fuzz_call call;
    switch (c.pick(48)) {
    case 0:
    case 1: {
        const bool second = c.flag();
        call = second ? "zkbrcu_init2" : "zkbrcu_init";
        ZkBrcuAccess *a = nullptr;
        const uint16_t topology = c.flag() ? uint16_t(0x42) : c.u16();
        drawn{c.block(&a), base(), c.size({1, 0, 2}), topology}(second ? zkbrcu_init2 : zkbrcu_init);
        handles->made(ACCESS, a);
        break;
    }
    case 2:
        call = "zkbrcu_board_init";
        zkbrcu_board_init(base());
        break;
    case 3:
        call = "zkbrcu_init_cmd_finished";
        zkbrcu_init_cmd_finished(any<ZkBrcuAccess>(ACCESS));
        break;
    case 4:
        call = "zkbrcu_access_live";
        zkbrcu_access_live(any<ZkBrcuAccess>(ACCESS));
        break;
    case 5:
        call = "zkbrcu_connection_wait";
        drawn{base(), wait_limit()}(zkbrcu_connection_wait);
        break;
    case 6: {
        call = "zkbrcu_ready_wait";
        const ZkBrcuAccess *a = any<ZkBrcuAccess>(ACCESS);
        if (zkbrcu_access_live(a))  // the handle of a started unit (none other is at hand)
            zkbrcu_ready_wait(a->msc, wait_limit());
        break;
    }
    case 7: {
        call = "zkbrcu_board_vcm_register";
        uint16_t topology = 0;
        drawn{any<ZkBrcuAccess>(ACCESS), c.block(&topology)}(zkbrcu_board_vcm_register);
        break;
    }
    case 8:
        call = "zkbrcu_vcm_register";
        zkbrcu_vcm_register(any<ZkBrcuAccess>(ACCESS));
        break;
    case 9: {
        call = "zkbrcu_cpu_load_init";
        zkbrcu_cpu_load_desc *r = nullptr, *w = nullptr;
        drawn{any<ZkBrcuAccess>(ACCESS), c.block(&r), c.block(&w), c.real(), c.real()}(zkbrcu_cpu_load_init);
        handles->made(CPU_LOAD, r);
        handles->made(CPU_LOAD, w);
        break;
    }
    case 10: {
        call = "zkbrcu_cpu_load_read";
        uint16_t load = 0, fresh = 0;
        checked(call, [&] {
            return drawn{any<ZkBrcuAccess>(ACCESS), any<zkbrcu_cpu_load_desc>(CPU_LOAD), c.block(&load),
                         c.block(&fresh)}(zkbrcu_cpu_load_read);
        });
        break;
    }
    case 11:
        call = "zkbrcu_cpu_load_update";
        drawn{any<ZkBrcuAccess>(ACCESS), any<zkbrcu_cpu_load_desc>(CPU_LOAD), c.real()}(
            [&](ZkBrcuAccess *a, zkbrcu_cpu_load_desc *d, double value) {
                sends(call, a, true, [=] { return zkbrcu_cpu_load_update(a, d, value); });
            });
        break;
    case 12:
        call = "zkbrcu_sleep_init";
        drawn{any<ZkBrcuAccess>(ACCESS), u16_size({2, 3}), u16_size({1, 2})}(zkbrcu_sleep_init);
        break;
    case 13: {
        call = "zkbrcu_sleep";
        ZkBrcuAccess *a = any<ZkBrcuAccess>(ACCESS);
        if (sends(call, a, zkbrcu_access_live(a) && !a->sleeping, [a] { return zkbrcu_sleep(a); }) == ZKMSC_OK)
            done_yet(call, zkbrcu_access_live(a) && !a->sleeping, "the record is awake");
        break;
    }
    case 14: {
        call = "zkbrcu_wake_up";
        ZkBrcuAccess *a = any<ZkBrcuAccess>(ACCESS);
        if (sends(call, a, zkbrcu_access_live(a) && a->sleeping, [a] { return zkbrcu_wake_up(a); }) == ZKMSC_OK)
            done_yet(call, zkbrcu_access_live(a) && a->sleeping, "the record sleeps");
        break;
    }
    case 15:
        call = "zkbrcu_sim_state_init";
        drawn{any<ZkBrcuAccess>(ACCESS), u16_size({2, 3})}(zkbrcu_sim_state_init);
        break;
    case 16:
        call = "zkbrcu_sim_state_update";
        drawn{any<ZkBrcuAccess>(ACCESS), u16_size({2, 3})}([&](ZkBrcuAccess *a, uint16_t state) {
            const bool changes = zkbrcu_access_live(a) && state != a->last_sim_state;
            if (sends(call, a, changes, [=] { return zkbrcu_sim_state_update(a, state); }) == ZKMSC_OK)
                done_yet(call, zkbrcu_access_live(a) && a->last_sim_state != state,
                         "the record holds another state");
        });
        break;
    case 17:
        call = "zkbrcu_power_down_init";
        zkbrcu_power_down_init(any<ZkBrcuAccess>(ACCESS));
        break;
    case 18:
    {
        // it locks interrupts by its description; the caller gives them back
        call = "zkbrcu_power_down_prepare";
        const uint32_t enabled = zkbrcu_power_down_prepare();
        if (c.flag())
            power_down(call);
        board::msr_write(board::msr_read() | enabled);
        break;
    }
    case 19:
        power_down(call);
        break;
    case 20:
        call = "zkbrcu_board_reset";
        zkbrcu_board_reset();
        break;
    case 21:
        call = "zkbrcu_diag_alive_slave_timeout_reset/enable/disable";
        switch (c.pick(3)) {
        case 0: zkbrcu_diag_alive_slave_timeout_reset(any<ZkBrcuAccess>(ACCESS)); break;
        case 1: zkbrcu_diag_alive_slave_timeout_enable(any<ZkBrcuAccess>(ACCESS)); break;
        default: zkbrcu_diag_alive_slave_timeout_disable(any<ZkBrcuAccess>(ACCESS)); break;
        }
        break;
    case 22: {
        call = "zkbrcu_diag_init";
        zkbrcu_diag_handle *h = nullptr;
        const uint16_t n = u16_size({4, 6, 8, 16, 32});
        for (unsigned k = 0; k < 32; ++k) {
            slots[k] = uint16_t(c.flag() ? k : c.size({15, 16, 17}));
            channels[k] = uint16_t(c.flag() ? 8 : c.size({8, 0x1000}));
            if (k + 1 >= n || !c.more())
                break;
        }
        drawn{any<ZkBrcuAccess>(ACCESS), c.block(&h), u16_size({7391, 7392}), u16_size({1, 14, 15}), n,
              c.block(slots), c.block(channels), c.u32(), c.u32(), u16_size({0, 2, 0xFFFF}),
              u16_size({1, 0xFFFF})}(zkbrcu_diag_init);
        handles->made(DIAG, h);
        break;
    }
    case 23: {
        uint16_t fresh = 0;
        if (c.flag()) {
            call = "zkbrcu_diag_request";
            drawn{any<ZkBrcuAccess>(ACCESS), any<zkbrcu_diag_handle>(DIAG)}(
                [&](ZkBrcuAccess *a, zkbrcu_diag_handle *h) {
                    sends(call, a, true, [=] { return zkbrcu_diag_request(a, h); });
                });
        } else {
            call = "zkbrcu_diag_read";
            checked(call, [&] {
                return drawn{any<ZkBrcuAccess>(ACCESS), any<zkbrcu_diag_handle>(DIAG), c.block(data),
                             c.block(&fresh)}(zkbrcu_diag_read);
            });
        }
        break;
    }
    case 24:
        call = "zkbrcu_diag_global_reset_init";
        zkbrcu_diag_global_reset_init(any<ZkBrcuAccess>(ACCESS));
        break;
    case 25:
        call = "zkbrcu_diag_global_reset";
        drawn{any<ZkBrcuAccess>(ACCESS)}(
            [&](ZkBrcuAccess *a) { sends(call, a, true, [=] { return zkbrcu_diag_global_reset(a); }); });
        break;
    case 26: {
        call = "zkbrcu_diag_module_reset_init";
        zkbrcu_diag_handle *h = nullptr;
        drawn{any<ZkBrcuAccess>(ACCESS), c.block(&h), u16_size({7391, 7392}), u16_size({1, 14, 15}),
              u16_size({1, 16, 17}), u16_size({0, 15, 16})}(zkbrcu_diag_module_reset_init);
        handles->made(RESET, h);
        break;
    }
    case 27:
        call = "zkbrcu_diag_module_reset";
        drawn{any<ZkBrcuAccess>(ACCESS), any<zkbrcu_diag_handle>(RESET)}([&](ZkBrcuAccess *a, zkbrcu_diag_handle *h) {
            sends(call, a, true, [=] { return zkbrcu_diag_module_reset(a, h); });
        });
        break;
    case 28: {
        call = "zkbrcu_diag_alive_init";
        zkbrcu_diag_handle *h = nullptr;
        drawn{any<ZkBrcuAccess>(ACCESS), c.block(&h), u16_size({7391, 7392}), u16_size({1, 14, 15})}(
            zkbrcu_diag_alive_init);
        handles->made(ALIVE, h);
        break;
    }
    case 29: {
        uint16_t failed = 0, fresh = 0;
        if (c.flag()) {
            call = "zkbrcu_diag_alive_request";
            checked(call, [&] {
                return drawn{any<ZkBrcuAccess>(ACCESS), any<zkbrcu_diag_handle>(ALIVE)}(zkbrcu_diag_alive_request);
            });
        } else {
            call = "zkbrcu_diag_alive_read";
            checked(call, [&] {
                return drawn{any<ZkBrcuAccess>(ACCESS), any<zkbrcu_diag_handle>(ALIVE), c.block(&failed),
                             c.block(&fresh)}(zkbrcu_diag_alive_read);
            });
        }
        break;
    }
    case 30:
        if (c.flag()) {
            call = "zkbrcu_diag_alive_master_timeout_set";
            zkbrcu_diag_alive_master_timeout_set(c.real());
        } else {
            call = "zkbrcu_diag_alive_slave_timeout_set";
            zkbrcu_diag_alive_slave_timeout_set(c.real());
        }
        break;
    case 31: {
        call = "zkbrcu_handle_live";
        const unsigned k = c.pick(KINDS);
        drawn{zkbrcu_handle_kind(c.size({ZKBRCU_HANDLE_KINDS})), handles->any(c, k)}(zkbrcu_handle_live);
        break;
    }
    case 32: {
        call = "zkbrcu_block_dpmem_transfer";
        const ZkBrcuAccess *a = any<ZkBrcuAccess>(ACCESS);
        if (zkbrcu_access_live(a))
            drawn{c.block(image), c.size({brcu::DPM_BYTES, 0x7F00, 0}), c.size({ZKBRCU_BLOCK, 0, 1})}(
                [a](const void *p, uint32_t offset, uint32_t count) {
                    zkbrcu_block_dpmem_transfer(a->msc, p, offset, count);
                });
        break;
    }
    case 33: {
        call = "zkbrcu_appl_burn";
        const uint32_t size = c.size({sizeof image, 4, 52, 0});
        for (unsigned k = 0; k < 64 && c.more() && c.flag(); ++k)
            image[c.pick(sizeof image)] = c.u8();
        drawn{base(), c.size({1, 0, 2}), c.block(image), size < sizeof image ? size : uint32_t(sizeof image)}(
            zkbrcu_appl_burn);
        break;
    }
    case 34: {
        call = "zkbrcu_bfw_burn";
        const uint32_t bfw_size = c.size({sizeof image, 0, 1, 512});
        const uint32_t loader_size = c.size({sizeof image, 0, 1, 512});
        drawn{base(), c.size({1, 0, 2}), c.block(image), bfw_size < sizeof image ? bfw_size : uint32_t(sizeof image),
              c.block(image), loader_size < sizeof image ? loader_size : uint32_t(sizeof image)}(zkbrcu_bfw_burn);
        break;
    }
    case 35:
        call = "zkbrcu_msc_communication_error";
        drawn{u16_size({ZKBRCU_UNITS, 5}), u16_size({13, 14, 0})}(zkbrcu_msc_communication_error);
        break;
    case 36:
        call = "zkbrcu_slave_error";
        drawn{any<ZkBrcuAccess>(ACCESS), int16_t(c.u16())}(zkbrcu_slave_error);
        break;
    case 37:
        call = "zkbrcu_bfw_error_code";
        drawn{u16_size({ZKBRCU_UNITS, 5}), int16_t(c.u16())}(zkbrcu_bfw_error_code);
        break;
    case 38:
        call = "zkbrcu_module_number/slave_text";
        zkbrcu_module_number(u16_size({ZKBRCU_UNITS, 5, 6}));
        zkbrcu_slave_text(int16_t(c.u16()));
        break;
    case 39:
    case 40:
        call = "the unit's answers change";
        unit_changes(c);
        break;
    default: {
        call = "the unit writes";
        board::dpm_model *dpm = board::brcu_model_dpm(units[c.pick(2)]);
        const uint32_t at = c.size({0x500, 0x600, 0x7F00, 0x7FEC, 0x7FF8, 0x7F18}) % brcu::DPM_BYTES;
        board::dpm_peer_write(dpm, at & ~1u, c.u16());
        break;
    }
    }
    // A record a call dropped (none is ever freed, but a new start-up may
    // replace one) is no longer live.
    handles->sweep(ACCESS, [](void *p) { return zkbrcu_access_live(static_cast<ZkBrcuAccess *>(p)); });
    fuzz_after_call(call, *handles, c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static fuzz_handles h(KINDS);
    handles = &h;
    for (unsigned k = 0; k < sizeof image; ++k)
        image[k] = uint8_t(k * 0x9Du);
    for (unsigned k = 0; k < sizeof data / sizeof data[0]; ++k)
        data[k] = uint16_t(k * 0x9E37u);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    fuzz_calls c(bytes, size);
    in = &c;
    fuzz_on_fresh_board(c, *handles, {.host_services = false}, ENDS, [] {
        board::brcu_model_remove_all();
        board::dpm_model_remove_all();
        zkbrcu_forget();
        zkbrcu_diag_forget();
        ecu_tp1_forget();
        board::cpu_set_poll_step(board::time_rate() / 10);  // the waits of seconds pass in a few polls
        for (unsigned k = 0; k < 2; ++k)
            zk7310_fixture_set_slot(SLOTS[k], {ZK7310_CLASS_ECU, 1, 1u << (LINES[k] - 1), 1, 0});
        zk7310_io_cfg_sections_set();
        zk7310_init_module_address();
        for (unsigned k = 0; k < 2; ++k) {
            board::brcu_unit_cfg cfg;
            // topology 0x42, a control unit of layer 3, a processor module with a 50 MHz clock, boot firmware
            cfg.info_list = {0x0100, 0,      0x1501, 1,      0x42,   0x1502, 1,      3,      0x1506, 1,
                             0x0C35, 0x150E, 1,      7,      0x150F, 3,      1,      2,      3,      0x1511,
                             2,      0x02FA, 0xF080, 0x1507, 2,      0x0203, 0x0A20, 0x1508, 0,      0xFFFF};
            modules[k] = ecu_tp1_address_table[k];
            units[k] = board::brcu_model_install(modules[k], cfg);
        }
    }, step);
    return 0;
}
