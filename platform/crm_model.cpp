/*
 * Simulates fifteen challenge-response units and their global registers behind a memory-mapped
 * window. Register accesses enter through rd() and wr(), which first call sync() so that units
 * start or stop as the control word, the enable bits and the clock say. While a unit runs,
 * present() arms two timed events, which fire() turns into missed answers and new challenges,
 * while write_unit() judges the answers that are written. Both paths lead to failure(), which
 * counts trips and may raise a machine check or a hardware reset. All of this works on the one
 * shared state c.
 */
#include "platform/crm_model.h"

#include "frame/safety_words.h"
#include "platform/cpu.h"
#include "platform/io.h"

namespace board {
namespace {

constexpr uint32_t FIRST = CRM_UNIT_BASE;
// Covers 0xF00 bytes of units plus 0x20 bytes of globals, 0xF20 in all.
constexpr uint32_t SPAN = CRM_GLOBAL_BASE + 0x20 - CRM_UNIT_BASE;
constexpr uint32_t UNIT_WORDS = CRM_UNIT_STRIDE / 4;

enum event_kind : uintptr_t { EV_DEADLINE = 0, EV_NEXT = 1, EV_HRESET = 2 };

// One event slot: id 0 means nothing is scheduled, and goes with a tick of UINT64_MAX.
struct timed {
    uint64_t tick = UINT64_MAX;
    int id = 0;
};

struct unit_state {
    uint32_t regs[UNIT_WORDS] = {};
    bool presenting = false;  // enabled and running: challenges come
    bool window_open = false;
    uint32_t cur = 0;         // pair of the current challenge
    // Survives a disable, so a unit enabled again goes on with the following pair; the reset
    // pattern goes back to pair 0.
    uint32_t next_pair = 0;
    timed deadline, next;
    unsigned correct = 0;
};

struct crm_state {
    unit_state u[CRM_UNIT_COUNT];
    uint32_t pattern = 0, enable = 0, delay = 0, action_mode = 0, status = 0;
    bool mcp = false;
    bool unlocked = false;
    // No event marks the end of the reset phase; the next register access notices it through
    // sync().
    uint64_t reset_until = 0;
    uint64_t reset_ticks = 0;
    timed hreset;
    // Stamped into event contexts so that fire() can ignore events scheduled before the latest
    // install or remove.
    uintptr_t generation = 0;
    bool installed = false;
    unsigned mcps = 0, hresets = 0, refused = 0;
    crm_raise_fn raise = nullptr;
    crm_raise_fn on_hreset = nullptr;
};

crm_state c;

void fire(void *ctx);

uint32_t &reg(unsigned i, uint32_t off) { return c.u[i].regs[off / 4]; }

// Multiplies before dividing to keep precision: at 12,500 ticks per second, 3 ms gives 37 ticks,
// rounded down from 37.5.
uint64_t ms_ticks(uint32_t ms) { return uint64_t(ms) * time_rate() / 1000u; }

void *ctx_of(unsigned unit, event_kind kind)
{
    // Two bits of kind, four of unit, the rest generation: generation 1, unit 3, EV_NEXT packs to
    // 64 + 12 + 1 = 77, which fire() takes apart again.
    return reinterpret_cast<void *>(c.generation << 6 | uintptr_t(unit) << 2 | kind);
}

void arm(timed &t, uint64_t tick, unsigned unit, event_kind kind)
{
    // Keeps at most one event pending per slot; without the cancel, a replaced deadline would
    // still reach fire().
    if (t.id)
        event_cancel(t.id);
    t.id = 0;
    t.tick = tick;
    if (tick != UINT64_MAX)
        t.id = event_at_clock(tick, fire, ctx_of(unit, kind));
}

void disarm(timed &t) { arm(t, UINT64_MAX, 0, EV_DEADLINE); }

bool running() { return c.pattern == CRM_CTRL_RUN_PATTERN && device_clock() >= c.reset_until; }

void raise_machine_check(int cause)
{
    // Flag and cause are set before the callback, so a handler reading the registers finds them.
    // The software trigger passes -1 and leaves no cause bit.
    c.mcp = true;
    if (cause >= 0)
        c.status |= 1u << cause;
    c.mcps++;
    if (c.raise)
        c.raise();
    else
        cpu_machine_check();
}

void hardware_reset()
{
    c.hresets++;
    if (c.on_hreset)
        c.on_hreset();
}

// Machine check, with a hardware reset after the delay when one is set.
void machine_check_then_reset(int cause)
{
    // Armed before the callback, so a handler that writes the reset pattern also cancels this
    // reset through full_reset(). Another such machine check before it fires starts the delay
    // over.
    if (c.delay)
        arm(c.hreset, device_clock() + ms_ticks(c.delay), 0, EV_HRESET);
    raise_machine_check(cause);
}

void failure(unsigned i)
{
    uint32_t &trips = reg(i, CRM_U_TRIPS);
    // Saturates, because wrapping to 0 would bring the count back under the limit.
    if (trips != UINT32_MAX)
        trips++;
    reg(i, CRM_U_TOTAL)++;
    uint32_t failed = 1u << (16 + i);
    // With a limit of 2, two failures only count and the third sets the failed bit and acts. While
    // that bit is set, more failures count without acting again.
    if (trips <= (reg(i, CRM_U_TRIP_LIMIT) & 0xFFu) || (c.status & failed))
        return;
    c.status |= failed;
    // Unit 3 uses bits 6 and 7, so an action mode word of 0x80 puts it in mode 2.
    switch ((c.action_mode >> (2 * i)) & 3u) {
    case 1: raise_machine_check(int(i)); break;
    case 2: machine_check_then_reset(int(i)); break;
    case 3: hardware_reset(); break;
    default: break;
    }
}

void present(unsigned i, uint64_t at)
{
    unit_state &u = c.u[i];
    uint32_t n = (reg(i, CRM_U_PAIR_COUNT) & 0xFu) + 1;
    // The modulo is taken again here because the pair count may have been lowered since next_pair
    // was computed.
    u.cur = u.next_pair % n;
    u.next_pair = (u.cur + 1) % n;
    reg(i, CRM_U_CHALLENGE) = u.regs[2 * u.cur];
    u.window_open = true;
    // Both times run from the scheduled tick passed in, not the current clock, so an event handled
    // late adds no drift. The registers hold the period minus one: 9 means 10 ms.
    arm(u.deadline, at + ms_ticks((reg(i, CRM_U_RESP_PERIOD) & 0x3FFFu) + 1), i, EV_DEADLINE);
    arm(u.next, at + ms_ticks((reg(i, CRM_U_CHAL_PERIOD) & 0x3FFFu) + 1), i, EV_NEXT);
}

void stop_unit(unsigned i)
{
    unit_state &u = c.u[i];
    u.presenting = u.window_open = false;
    disarm(u.deadline);
    disarm(u.next);
    reg(i, CRM_U_CHALLENGE) = 0;
}

// Starts or stops each unit as enable bits and the control word say.
void update_units()
{
    bool run = running();
    for (unsigned i = 0; i < CRM_UNIT_COUNT; i++) {
        bool want = run && (c.enable >> i & 1u);
        // A unit already presenting is left alone; otherwise every register access would restart
        // its periods.
        if (want && !c.u[i].presenting) {
            c.u[i].presenting = true;
            present(i, device_clock());
        } else if (!want && c.u[i].presenting) {
            stop_unit(i);
        }
    }
}

void fire(void *ctx)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(ctx);
    // The shift in ctx_of() drops the top six bits of the generation, so the comparison masks them
    // off too.
    if (v >> 6 != (c.generation & (UINTPTR_MAX >> 6)))
        return;
    unsigned i = unsigned(v >> 2 & 0xFu);
    switch (event_kind(v & 3u)) {
    case EV_HRESET:
        c.hreset = timed{};
        hardware_reset();
        return;
    case EV_DEADLINE: {
        unit_state &u = c.u[i];
        // This event has been delivered, so its id must be forgotten before a later arm() tries to
        // cancel it.
        u.deadline = timed{};
        if (u.window_open) {
            u.window_open = false;
            failure(i);
        }
        return;
    }
    case EV_NEXT: {
        unit_state &u = c.u[i];
        uint64_t at = u.next.tick;
        u.next = timed{};
        // The window can still be open here when the response period is longer than the challenge
        // period. present() then replaces the old deadline, so the miss is counted once, below.
        bool missed = u.window_open;
        present(i, at);
        // last: a machine-check handler may disable the unit
        if (missed)
            failure(i);
        return;
    }
    }
}


// Units start once the reset phase has run out.
void sync() { update_units(); }

void full_reset()
{
    for (unsigned i = 0; i < CRM_UNIT_COUNT; i++) {
        // Cancels the unit's events while their ids are still known; clearing the state first
        // would leave them pending.
        stop_unit(i);
        c.u[i] = unit_state{};
    }
    disarm(c.hreset);
    c.enable = c.delay = c.action_mode = c.status = 0;
    c.mcp = false;
    c.reset_until = device_clock() + c.reset_ticks;
}

uint32_t control_value()
{
    uint32_t v = c.pattern;
    if (!device_ready_since(c.reset_until))
        v |= CRM_CTRL_RESET_PHASE;
    if (c.mcp)
        v |= CRM_CTRL_MCP;
    return v;
}

uint32_t global_value(uint32_t off)
{
    switch (off) {
    case CRM_G_LOCK: return c.unlocked ? 1u : 0u;
    case CRM_G_CONTROL: return control_value();
    case CRM_G_ENABLE: return c.enable;
    case CRM_G_HRESET_DELAY: return c.delay;
    case CRM_G_ACTION_MODE: return c.action_mode;
    case CRM_G_ACTION_STATUS: return c.status;
    default: return 0;
    }
}

uint32_t rd(void *, uint32_t off, unsigned)
{
    sync();
    uint32_t a = FIRST + off;
    if (a >= CRM_GLOBAL_BASE) {
        uint32_t g = (a - CRM_GLOBAL_BASE) & ~3u;
        // Copied before the clearing below: with unit 3 as failed and as cause, the reader gets
        // 0x00080008 and 0x00080000 remains.
        uint32_t v = global_value(g);
        if (g == CRM_G_ACTION_STATUS) {
            // reading the status acknowledges the machine check
            c.mcp = false;
            c.status &= ~0x7FFFu;
        }
        return v;
    }
    unsigned i = (a - CRM_UNIT_BASE) / CRM_UNIT_STRIDE;
    if (i >= CRM_UNIT_COUNT)
        return 0;
    return c.u[i].regs[(a - CRM_UNIT_BASE) % CRM_UNIT_STRIDE / 4];
}

void write_global(uint32_t g, uint32_t v)
{
    if (g == CRM_G_LOCK) {
        c.unlocked = v == CRM_HW_UNLOCK_WORD;
        return;
    }
    bool unlocked = c.unlocked;
    // Used up even when the value or offset is then refused, so each global register write needs
    // its own unlock.
    c.unlocked = false;
    if (!unlocked) {
        c.refused++;
        return;
    }
    switch (g) {
    case CRM_G_CONTROL:
        if (v == CRM_CTRL_RESET_PATTERN) {
            c.pattern = v;
            full_reset();
        } else if (v == CRM_CTRL_RUN_PATTERN) {
            c.pattern = v;
        } else {
            c.refused++;
        }
        break;
    case CRM_G_ENABLE: c.enable = v & 0x7FFFu; break;
    case CRM_G_HRESET_DELAY: c.delay = v & 0x3FFFu; break;
    case CRM_G_ACTION_MODE: c.action_mode = v & 0x3FFFFFFFu; break;
    case CRM_G_MCP_TRIGGER:
        if (v != CRM_MCP_TRIG_WORD) {
            c.refused++;
            return;
        }
        update_units();
        machine_check_then_reset(-1);
        return;
    case CRM_G_HRESET_TRIGGER:
        if (v != CRM_HRESET_TRIG_WORD) {
            c.refused++;
            return;
        }
        hardware_reset();
        return;
    default: c.refused++; return;
    }
    update_units();
}

void write_unit(unsigned i, uint32_t off, uint32_t v)
{
    unit_state &u = c.u[i];
    switch (off) {
    case CRM_U_CHALLENGE:
    case CRM_U_TRIPS:
    case CRM_U_TOTAL:
        return;  // read-only
    // A new period takes effect at the next present(), since ticks already armed are not
    // recomputed.
    case CRM_U_CHAL_PERIOD:
    case CRM_U_RESP_PERIOD: v &= 0x3FFFu; break;
    case CRM_U_TRIP_LIMIT: v &= 0xFFu; break;
    case CRM_U_PAIR_COUNT: v &= 0xFu; break;
    case CRM_U_RESPONSE:
        u.regs[off / 4] = v;
        if (!u.presenting || !u.window_open)
            return;
        u.window_open = false;
        disarm(u.deadline);
        // Pair k has its challenge in word 2k and its response in word 2k + 1, so pair 1 is
        // answered by word 3, at offset 0x0C. Clearing the failed bit lets the unit act again on
        // later failures.
        if (v == u.regs[2 * u.cur + 1]) {
            reg(i, CRM_U_TRIPS) = 0;
            c.status &= ~(1u << (16 + i));
            u.correct++;
        } else {
            failure(i);
        }
        return;
    default: break;
    }
    u.regs[off / 4] = v;
}

void wr(void *, uint32_t off, uint32_t v, unsigned)
{
    sync();
    uint32_t a = FIRST + off;
    if (a >= CRM_GLOBAL_BASE) {
        write_global((a - CRM_GLOBAL_BASE) & ~3u, v);
        return;
    }
    unsigned i = (a - CRM_UNIT_BASE) / CRM_UNIT_STRIDE;
    if (i < CRM_UNIT_COUNT)
        write_unit(i, (a - CRM_UNIT_BASE) % CRM_UNIT_STRIDE & ~3u, v);
}

}  // namespace

void crm_model_install()
{
    // no cancel here: after a processor reset the old ids may name someone else's events
    crm_raise_fn raise = c.raise, on_hreset = c.on_hreset;
    uintptr_t gen = c.generation + 1;
    // The callbacks and the generation outlive this wipe, but the reset duration does not: a
    // different one has to be set after installing.
    c = crm_state{};
    c.raise = raise;
    c.on_hreset = on_hreset;
    c.generation = gen;
    c.installed = true;
    c.reset_ticks = time_rate() / 100'000u;  // 10 µs
    io_map(FIRST, SPAN, io_device{"challenge-response monitor", rd, wr, nullptr});
}

void crm_model_remove()
{
    // Makes fire() drop events still pending, which are not cancelled here. The counters stay
    // readable until the next install.
    c.generation++;
    for (unsigned i = 0; i < CRM_UNIT_COUNT; i++)
        c.u[i] = unit_state{};
    c.hreset = timed{};
    c.installed = false;
    io_unmap(FIRST);
}

bool crm_model_installed() { return c.installed; }
void crm_model_set_machine_check(crm_raise_fn fn) { c.raise = fn; }
void crm_model_set_hreset(crm_raise_fn fn) { c.on_hreset = fn; }
void crm_model_set_reset_ticks(uint64_t ticks) { c.reset_ticks = ticks; }

// Skips sync() and the acknowledgement done in rd(), so looking at the action status leaves it
// unchanged.
uint32_t crm_model_global(uint32_t offset) { return global_value(offset & ~3u); }
uint32_t crm_model_unit(unsigned unit, uint32_t offset)
{
    return unit < CRM_UNIT_COUNT ? c.u[unit].regs[(offset % CRM_UNIT_STRIDE) / 4] : 0;
}
unsigned crm_model_machine_checks() { return c.mcps; }
unsigned crm_model_hresets() { return c.hresets; }
unsigned crm_model_refused_writes() { return c.refused; }
unsigned crm_model_correct_answers(unsigned unit) { return unit < CRM_UNIT_COUNT ? c.u[unit].correct : 0; }

}  // namespace board
