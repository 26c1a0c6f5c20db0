// The simulated processor: machine state register, 64-bit time base,
// decrementer, FPSCR, and the interrupt inputs (external, decrementer,
// system management, machine check).
//
// One thread, no signals. Interrupts are taken only at interrupt points:
// when code sets the external-interrupt-enable bit (msr_write), in wait loops
// (cpu_poll), when the background loop idles (cpu_idle) and wherever code calls
// cpu_interrupt_point. A taken interrupt runs its entry as a function call on
// the current stack with EE cleared, and the saved MSR comes back after it,
// as rfi would do. An entry may set EE again (the kernel runs tasks that way),
// so interrupts nest.
//
// Time is virtual by default: it moves only when code waits, idles or spends
// time explicitly, so a busy-wait of seconds finishes at once and every run is
// the same. In wall mode the time base follows the monotonic clock.
#pragma once

#include <cstddef>
#include <cstdint>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace board {

enum : uint32_t {
    MSR_POW = 0x40000,
    MSR_EE = 0x8000,
    MSR_FP = 0x2000,
    MSR_ME = 0x1000,
};

// The state the interrupt lock touches on every section, kept where the
// inline accessors below see it: a lock costs loads and stores, not calls.
struct cpu_hot_state {
    uint32_t msr = MSR_ME | MSR_FP;
    bool wall = false;
    uint64_t tb = 0;  // virtual time base; in wall mode the offset at the wall base
    // Wall mode: the time base at the last look at the host clock, the host
    // processor's count then, and how far it counts in a look gap (0: look
    // at every check; the host's, measured once, kept over a processor
    // reset); held reads left until one checks.
    uint64_t seen = 0;
    uint64_t look_count = 0, look_gap = 0;
    uint32_t held_reads_left = 1;
    uint64_t counted = 0;  // test hook: ns a read of the counted host clock moves it (0: the host's own)
    uint64_t moved = 0;  // device clock minus time base (mod 2^64): what time-base writes took away
};
extern cpu_hot_state cpu_hot;

enum class vector { external, decrementer, smi, machine_check };
using entry_fn = void (*)();

// Fresh processor: MSR = ME|FP (interrupts off), time base 0, decrementer
// 0x7FFFFFFF, nothing pending, no timed events, virtual time, no entries.
void cpu_reset();

// ---- time base ----
void time_set_rate(uint64_t ticks_per_second);  // bus clock / 4
uint64_t time_rate();
void time_set_wall_clock(bool on);  // false: virtual time (default)
bool time_is_wall_clock();
// How often the board has read the host's clocks (the wall clock and the
// thread's time) since the program started.
uint64_t time_host_clock_reads();
// Test hook: the host's clocks counted instead of read, the same on every
// run and under an instruction counter (where the host's clock runs some
// fifty times faster against the code): each read of the host clock or of
// the host processor's count moves both on by `ns_per_read`, a sleep by its
// length, and the thread runs all the time it is not asleep. 0: the host's
// own clocks again.
void time_set_counted_host_clock(uint64_t ns_per_read);
// Reads of the host processor's count under the counted clock.
uint64_t time_host_count_reads();
// Test hook, under the counted clock: the thread is charged `ns` without a
// look at the clock (its own work, or a hypervisor's hold of the processor).
void time_counted_host_runs(uint64_t ns);
// Test hook, under the counted clock: the host holds the thread `ns`
// without running it (it ran other processes).
void time_counted_host_holds(uint64_t ns);
// The wall clock. The board core decides when to look at the host clock,
// not the code that reads the time: between two looks the time base holds,
// and what the board does in between happens at one moment, as on virtual
// time (a window read of a module is one catch-up of the module, not
// twenty). The host processor's own count tells when a look gap has
// passed: a read of the time base checks it, interrupt points check it (not
// the one at the end of an outermost interrupt lock, which takes the time
// the lock's read has just seen: a count read is some 25 ns on a virtual
// host, and each frame the step reads from a CAN FD module is two such
// locks), and the reads that come by the thousand (device models at every
// register access) check it every HELD_READS_PER_CHECK reads; a nested
// interrupt lock takes the last look and counts as no read (with the
// interrupts held off only device models have time to see, and they count);
// waits, idling and time-base writes look at once.
uint64_t counted_host_count();
inline uint64_t host_count()
{
    if (cpu_hot.counted != 0)
        return counted_host_count();
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#elif defined(__powerpc__) && defined(__GNUC__)
    return __builtin_ppc_get_timebase();  // under qemu-ppc the host's own count
#else
    return 0;  // no such count: every check looks
#endif
}
constexpr uint32_t HELD_READS_PER_CHECK = 64;
uint64_t tb_look();  // looks at the host clock; the time base then
inline uint64_t tb_read()
{
    if (!cpu_hot.wall)
        return cpu_hot.tb;
    if (host_count() - cpu_hot.look_count >= cpu_hot.look_gap)
        return tb_look();
    return cpu_hot.seen;
}
// The time base as of the last look, checked only every so many reads.
inline uint64_t tb_read_held()
{
    if (cpu_hot.wall && --cpu_hot.held_reads_left == 0) {
        cpu_hot.held_reads_left = HELD_READS_PER_CHECK;
        return tb_read();
    }
    return cpu_hot.wall ? cpu_hot.seen : cpu_hot.tb;
}
uint32_t tb_read_upper();
inline uint32_t tb_read_lower() { return uint32_t(tb_read()); }
// The time base as of the last look: no check, and no read counted.
inline uint32_t tb_read_lower_seen() { return uint32_t(cpu_hot.wall ? cpu_hot.seen : cpu_hot.tb); }
void tb_write_lower(uint32_t v);
void tb_write_upper(uint32_t v);

// The board's own clock: ticks at the time-base rate since the processor's
// reset. A write of the time base (a model restart sets it back to zero) does
// not move it, as it does not move any device's clock: device models keep
// their deadlines, starts and timed events on it, so a pending event comes at
// the same distance from now after such a write as before.
inline uint64_t device_clock() { return tb_read_held() + cpu_hot.moved; }
// The same as of the last look, without counting as a read (a window image's
// validity, tested at every plain read).
inline uint64_t device_clock_seen() { return (cpu_hot.wall ? cpu_hot.seen : cpu_hot.tb) + cpu_hot.moved; }
// The device-clock tick `seconds` of board time from now: saturates at the
// end of the clock, and a negative or NaN span is no time at all.
uint64_t device_clock_after(double seconds);
// The device clock as the board counted it, checked now: below the device
// clock while it still shows a short hold of the host (held until a check
// takes it out; it never goes back). Virtual time: the device clock.
uint64_t device_clock_counted();
// Whether a driver's bound `limit` has passed: in the counted time, so that
// no hold of the host makes a device late (a check only once it seems so).
inline bool device_clock_passed(uint64_t limit)
{
    return device_clock() >= limit && device_clock_counted() >= limit;
}
// A device wait's bound: `limit` on the device clock, and how much time the
// board had counted by its start that the host charged it without a look at
// the clock. Such time is a hold of the host as likely as work (counted so
// that a step's long call still overruns), and no part of a wait that polls:
// a device wait never fails because the host charged the image time it did
// not use.
struct device_bound {
    uint64_t limit;
    uint64_t unseen;
    bool no_time = false;  // a bound of no time (0, negative, NaN): passed from the start
};
device_bound device_bound_after(double seconds);
// Whether the wait's bound has passed in the counted time, less what was
// charged without a look since the wait began.
bool device_bound_passed(const device_bound &b);
// The host's own clock (ns, monotonic): the time of a wait for a peer on the
// host, which runs on it whatever the board's clock (virtual time runs
// several times faster than the wall; the wall clock stands while the host
// holds the image and the peer runs on).
uint64_t host_clock_ns();
// Whether a bound `limit` seconds after a stored time stamp has passed, given
// `since`, the raw span from the stamp to now (time stamps, the time base): on
// the span first (all there is on virtual time), then, on the wall clock, in
// the counted time, which a hold of the host still showing in the span has not
// reached. `reached`: since >= limit; `exceeded`: since > limit.
enum class span_bound { reached, exceeded };
bool device_clock_span_passed(double since, double limit, span_bound b = span_bound::reached);
// A device model's answer to the read now running has held since its own
// device-clock tick `tick` (a status that turned ready when the device's busy
// time ended there, not when the read came): a wait judges a ready answer on
// that tick, as a board polling without pause would have seen it, however
// late the look. A model whose answers come at once need not say; one that
// turns ready at a time it knows must, or a late look counts an answer that
// came after the bound. Only the reads of a wait's own poll count (not those
// of interrupt work inside it).
void device_answer_since(uint64_t tick);
// A model's busy time that ends at its own tick `end`: whether the device is
// ready now; if it is, its answer has held since `end` (device_answer_since).
inline bool device_ready_since(uint64_t end)
{
    if (device_clock() < end)
        return false;
    device_answer_since(end);
    return true;
}
// The device-clock tick `seconds` after the tick `from` (a busy time kept in
// seconds); no time for a negative or NaN span.
uint64_t device_tick_after(uint64_t from, double seconds);
// The answers of one poll of a wait: noted from its construction to its end.
class device_answers {
public:
    device_answers();
    ~device_answers();
    device_answers(const device_answers &) = delete;
    device_answers &operator=(const device_answers &) = delete;
    // Whether every answer read had held since before the bound's limit
    // (an answer that said nothing came in time: the look before it was
    // within the bound, or it is the first look at the bound).
    bool in_time(const device_bound &b) const;

private:
    uint64_t outer_since_;
    unsigned outer_nesting_;
    bool outer_watching_, outer_noted_;
};
// Polls `ready` until it holds, or until `bound` has passed (false): the one
// rule of every device wait. Whether the bound has passed is taken before
// each read, so the read that follows tells what the device was at that
// time; a ready answer counts if the device was ready before the limit on
// its own clock (device_answer_since), however late the look that saw it
// came (a hold of the host, or the board's own interrupt work slowed by a
// busy host, between two polls); a device not ready by the limit fails. The
// bound is on the device clock (device_bound): a device's busy time counts,
// not the number of polls, on virtual and wall time alike and across a
// time-base write. `pass` runs between the polls and lets board time move on
// (cpu_poll, cpu_idle, a busy wait, the background services around one of
// them). One bound may serve several waits of one transfer.
template <class Ready, class Pass> bool poll_until(const device_bound &bound, Ready ready, Pass pass)
{
    for (;;) {
        const bool over = device_bound_passed(bound);
        {
            const device_answers answers;
            if (ready())
                return answers.in_time(bound);
        }
        if (over)
            return false;
        pass();
    }
}
template <class Ready, class Pass> bool poll_until(double seconds, Ready ready, Pass pass)
{
    return poll_until(device_bound_after(seconds), ready, pass);
}
// Between the polls the board idles until its next timed event, at most
// 100 us: a long wait costs no processor on the wall clock.
void idle_between_polls();
template <class Ready> bool poll_until(double seconds, Ready ready)
{
    return poll_until(seconds, ready, idle_between_polls);
}
// Test hook: the next read of the upper word returns the value it has just
// before the lower word carries, so the following lower/upper reads see the
// carry happen in between (exercises the re-read loops).
void tb_inject_carry_once();

// Virtual time only: move the time base forward, firing timed events that fall
// due on the way (their callbacks raise lines; nothing is delivered here).
void time_advance(uint64_t ticks);
// Simulated work: advance, then an interrupt point.
void cpu_spend(uint64_t ticks);
// Wait for the next timed event (at most max_ticks ahead): virtual time jumps
// there, wall time sleeps until then; then an interrupt point.
void cpu_idle(uint64_t max_ticks = UINT64_MAX);
// Wall clock: memory the base step runs through (its code and data), read
// back into the host's caches just before the decrementer ends an idle
// sleep. Up to 8 regions, kept over a reset; the same `p` again sets its
// size (0: no longer read, and its place is free for another).
void cpu_keep_warm(const void *p, size_t bytes);
uint64_t cpu_warm_passes();  // reads of those regions so far
// An interrupt point inside a busy-wait loop: virtual time moves by the poll
// step (default 1 µs worth of ticks), due events fire, interrupts are taken.
// Every loop that waits for time or hardware must call it (or read time through
// a function that does).
void cpu_poll();
void cpu_set_poll_step(uint64_t ticks);
// Fires due events and takes every pending interrupt that EE allows.
void cpu_interrupt_point();
// The same right after a read of the time base, at the time it saw: the
// host's count is not read again for no time at all.
void cpu_interrupt_point_seen();
// The same inside long background work, so it never holds the timer task and
// the board's interrupts off; nothing inside an interrupt entry.
void cpu_background_point();

// A signal handler of the program that runs the board may only set a flag:
// once it asked for attention, every interrupt point calls the hook in the
// board's context (where it may raise lines or end the program), so the
// signal is heard also while the background loop never comes round.
void cpu_set_attention_hook(entry_fn fn);
void cpu_request_attention();  // async-signal-safe

// ---- timed events (device models), on the device clock ----
using event_fn = void (*)(void *ctx);
int event_at_clock(uint64_t tick, event_fn fn, void *ctx);  // returns an id > 0
int event_after(uint64_t ticks, event_fn fn, void *ctx);   // that many ticks from now
void event_cancel(int id);
uint64_t next_event_clock();  // UINT64_MAX when none
// The device-clock tick the event whose callback runs now fell due at (0
// outside one): what a peer writes there has held since then, however late
// the host let the event fire.
uint64_t device_event_tick();

// ---- machine state register ----
inline uint32_t msr_read() { return cpu_hot.msr; }
inline void msr_write(uint32_t v)  // EE going 0 -> 1 is an interrupt point
{
    bool enabling = !(cpu_hot.msr & MSR_EE) && (v & MSR_EE);
    cpu_hot.msr = v;
    if (enabling)
        cpu_interrupt_point();
}
// EE set again right after a read of the time base (the end of an interrupt
// lock): its interrupt point takes the time that read saw.
inline void msr_write_seen(uint32_t v)
{
    bool enabling = !(cpu_hot.msr & MSR_EE) && (v & MSR_EE);
    cpu_hot.msr = v;
    if (enabling)
        cpu_interrupt_point_seen();
}
inline bool interrupts_enabled() { return msr_read() & MSR_EE; }

// ---- decrementer: 32-bit signed, counts down at the time-base rate; the
// interrupt is requested when it goes from non-negative to negative ----
int32_t dec_read();
void dec_write(int32_t v);
bool dec_pending();

// ---- interrupt inputs and entries ----
void cpu_set_entry(vector v, entry_fn fn);
entry_fn cpu_entry(vector v);
void cpu_set_external_level(bool asserted);  // driven by the interrupt controller model
void cpu_set_smi_level(bool asserted);
// A machine check is taken at once when MSR[ME] is set; with ME clear the
// processor stops (reported and the process aborts, as a checkstop would).
void cpu_machine_check();
unsigned cpu_nesting();  // how many interrupt entries are active now
uint64_t cpu_taken(vector v);

// ---- floating point status and control register ----
uint32_t fpscr_read();
void fpscr_write(uint32_t v);

}  // namespace board
