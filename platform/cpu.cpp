#include "platform/cpu.h"
#include "platform/host_stalls.h"

#include <time.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace board {

cpu_hot_state cpu_hot;

namespace {

struct timed_event {
    uint64_t tick;
    int id;
    event_fn fn;
    void *ctx;
};

// The allowances paid lately, each at the device clock of the look before
// it: what of a span since a stored time stamp the host charged without a
// look (a stamp older than the log takes out what the log still holds).
struct unseen_paid {
    uint64_t tick;
    uint64_t before;  // unseen_ticks before it
};
constexpr size_t UNSEEN_LOG = 64;

struct cpu_state {
    uint32_t fpscr = 0;
    uint64_t rate = 25'000'000;  // 100 MHz bus
    uint64_t wall_base_ns = 0;
    bool carry_trick = false;
    uint64_t poll_step = 25;
    int32_t dec_value = 0x7FFFFFFF;  // value at dec_tick
    uint64_t dec_tick = 0;           // on the device clock
    int dec_event = 0;
    bool dec_pend = false;
    bool ext = false, smi = false;
    entry_fn entries[4] = {};
    entry_fn attention_hook = nullptr;
    bool in_attention = false;
    uint64_t taken[4] = {};
    unsigned nesting = 0;
    int next_id = 1;
    std::vector<timed_event> events;  // sorted by device-clock tick, then id
    uint64_t event_tick = 0;          // of the event whose callback runs (0: none)
    // Wall mode: the last look at the clock, and a recent pair of wall and
    // thread CPU time to tell a gap the thread ran through from one it did not.
    uint64_t look_ns = 0, anchor_ns = 0, anchor_cpu_ns = 0;
    uint64_t allowance_ns = 500'000;  // of the step now running (HOST_STEP_ALLOWANCE_NS)
    uint64_t unseen_ticks = 0;        // all the allowances paid: board time charged without a look
    unseen_paid unseen_log[UNSEEN_LOG] = {};
    size_t unseen_logged = 0;
    host_stalls stalls;
    // Where the outermost interrupt work began (the anchor's thread time,
    // the holds so far), and the decrementer's last due tick.
    uint64_t work_cpu_ns = 0;
    host_stalls work_stalls;
    uint64_t dec_due = 0;
    // The decrementer's period: what the first write after its interrupt
    // added to the count (the kernel's reload), or a fresh count's span.
    uint64_t dec_period = 0;
    bool dec_reload = false;
    late_work late;
};

cpu_state s;
volatile std::sig_atomic_t attention = 0;
uint64_t host_clock_reads = 0;

// The counted host clock (test hook): ns, of which so much asleep.
uint64_t counted_ns = 0, counted_asleep_ns = 0, counted_reads = 0;

uint64_t mono_ns()
{
    host_clock_reads++;
    if (cpu_hot.counted)
        return counted_ns += cpu_hot.counted;
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1'000'000'000u + t.tv_nsec;
}

// a * b / c, exact while b * c < 2^64 (a rate times 1e9 is); no __int128 on
// the board's 32-bit compiler.
uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c)
{
    return a / c * b + a % c * b / c;
}

// A read of the thread's time is a system call as a read of the clock is
// (some 1.3 us against 28 ns): counted with them.
uint64_t thread_cpu_ns()
{
    host_clock_reads++;
    if (cpu_hot.counted)
        return counted_ns - counted_asleep_ns;
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * 1'000'000'000u + t.tv_nsec;
}

// The pair of wall and thread time is taken at most this far apart while
// the board runs (one system call per period): each such stretch counts
// what the thread ran of it, from where the last one ended.
constexpr uint64_t HOST_LOOK_NS = 200'000;
constexpr uint64_t HOST_STALL_NS = 1'000'000;  // a hold this long is one occasion of its own
constexpr uint64_t HOST_HOLD_SAID_NS = 100'000;  // a shorter hold is counted in the time, not as an occasion
// A guest's kernel charges the time its hypervisor took the processor to
// the thread that was running, so thread time is no proof of work (a loaded
// core charged 3.1 ms for 72 us of work; a loaded host charged 7.8 ms to a
// step of 68 us). What the thread was charged in a stretch without a look at
// the clock (board code looks far more often, the longest stretch measured
// being 1.4 ms) is a hold as likely as work: it counts only from an
// allowance of HOST_STEP_ALLOWANCE_NS per step (an outermost interrupt
// entry), however many such stretches the step meets, unless it is more
// than a hold can take: a native call that runs on for that long in a step
// must still show as an overrun. In the background none counts past the
// next timed event either: on the board the decrementer interrupts
// background work wherever it is, so none makes a step late (a busy host
// charged 100 ms to the image's background, and the base step came 100 ms
// late).
constexpr uint64_t HOST_STEP_ALLOWANCE_NS = 500'000;
// Of a stretch without a look, so much counts as the work from the last
// look up to the hold: a look gap (LOOK_GAP_NS), whatever the thread was
// charged; holds of more than HOST_LOOK_NS add at most this each.
constexpr uint64_t HOST_UNSEEN_OWN_NS = 5'000;
constexpr uint64_t HOST_TAKEN_MAX_NS = 1'000'000'000;

void anchor_clocks(uint64_t ns)
{
    s.anchor_ns = s.look_ns = ns;
    s.anchor_cpu_ns = thread_cpu_ns();
}

uint64_t clock_seen();

void note_unseen(uint64_t ticks)
{
    s.unseen_log[s.unseen_logged++ % UNSEEN_LOG] = {clock_seen(), s.unseen_ticks};
    s.unseen_ticks += ticks;
}

// unseen_ticks as of device-clock tick `t`.
uint64_t unseen_at(uint64_t t)
{
    uint64_t at = s.unseen_ticks;
    const size_t kept = s.unseen_logged < UNSEEN_LOG ? s.unseen_logged : UNSEEN_LOG;
    for (size_t i = 1; i <= kept; ++i) {
        const unseen_paid &p = s.unseen_log[(s.unseen_logged - i) % UNSEEN_LOG];
        if (p.tick < t)
            break;
        at = p.before;
    }
    return at;
}

// The board time of a stretch of `wall` ns since the anchor, in which the
// thread ran `ran` and the last `gap` had no look at the clock.
uint64_t stretch_board_ns(uint64_t wall, uint64_t ran, uint64_t gap)
{
    const uint64_t counted = ran < wall ? ran : wall;
    if (gap <= HOST_LOOK_NS || (ran > HOST_TAKEN_MAX_NS && s.nesting != 0))
        return counted;
    const uint64_t looked_wall = wall - gap;
    const uint64_t looked = counted < looked_wall ? counted : looked_wall;
    // The work from the last look up to the hold counts as the looks' own.
    const uint64_t unseen_all = counted - looked;
    const uint64_t own = unseen_all < HOST_UNSEEN_OWN_NS ? unseen_all : HOST_UNSEEN_OWN_NS;
    const uint64_t unseen = unseen_all - own;
    uint64_t paid = unseen < s.allowance_ns ? unseen : s.allowance_ns;
    if (s.nesting == 0) {
        const uint64_t next = next_event_clock();
        const uint64_t seen = clock_seen();  // the device clock at the last look
        if (next != UINT64_MAX) {
            const uint64_t to_next = next > seen ? mul_div(next - seen, 1'000'000'000u, s.rate) : 0;
            if (paid > to_next)
                paid = to_next;
        }
    }
    s.allowance_ns -= paid;
    if (paid)
        note_unseen(mul_div(paid, s.rate, 1'000'000'000u));
    // Charged in a step and not counted: a hold, or a call the overrun
    // check let pass; said however short.
    if (s.nesting != 0 && unseen > paid) {
        s.stalls.charged_ns += unseen - paid;
        s.stalls.charged_count++;
        s.stalls.count++;
    }
    return looked + own + paid;
}

// The stretch since the anchor: what the thread did not run of it is not
// the board's time (the wall base moves on by it), and the next stretch
// starts where this one ends, so no thread time counts twice. What a look
// showed of the time base before it is not taken back: the time base holds
// until the counted time passes it (look_at).
void check_stretch(uint64_t ns)
{
    const uint64_t cpu = thread_cpu_ns();
    if (s.anchor_ns != 0 && ns > s.anchor_ns) {
        const uint64_t wall = ns - s.anchor_ns;
        const uint64_t ran = cpu > s.anchor_cpu_ns ? cpu - s.anchor_cpu_ns : 0;
        const uint64_t held = wall - stretch_board_ns(wall, ran, ns - s.look_ns);
        s.wall_base_ns += held;
        s.stalls.ns += held;
        if (held >= HOST_STALL_NS || (held >= HOST_HOLD_SAID_NS && s.nesting != 0))
            s.stalls.count++;
    }
    s.anchor_ns = s.look_ns = ns;
    s.anchor_cpu_ns = cpu;
}

// How stale the time base may grow before a check looks again: a timed
// event is seen at most this late (plus the work to the next check), and a
// look costs the host clock and a catch-up of every device read after it.
constexpr uint64_t LOOK_GAP_NS = 5'000;

// Host counts per look gap (cpu_hot.look_gap), measured against the host
// clock over at least 10 ms of looks from the first; 0 until then.
struct count_rate {
    uint64_t ns = 0, count = 0;  // the first look
};
count_rate host_rate;

void count_rate_note(uint64_t ns, uint64_t count)
{
    if (host_rate.ns == 0 || count < host_rate.count) {
        host_rate = count_rate{ns, count};
        cpu_hot.look_gap = 0;
        return;
    }
    if (ns - host_rate.ns >= 10'000'000)
        cpu_hot.look_gap = mul_div(count - host_rate.count, LOOK_GAP_NS, ns - host_rate.ns);
}

// A look at the host clock taken at `wall`: the time base follows it, and
// never goes back (`force`: the stretch is checked however short).
uint64_t look_at(uint64_t wall, bool force = false)
{
    if (force || wall - s.anchor_ns > HOST_LOOK_NS)
        check_stretch(wall);
    else
        s.look_ns = wall;
    cpu_hot.look_count = host_count();
    count_rate_note(wall, cpu_hot.look_count);
    const uint64_t t = cpu_hot.tb + mul_div(wall - s.wall_base_ns, s.rate, 1'000'000'000u);
    if (t > cpu_hot.seen)
        cpu_hot.seen = t;
    return cpu_hot.seen;
}

uint64_t look() { return look_at(mono_ns()); }

// The time base as the processor reads it (a look when one is due).
uint64_t now() { return tb_read(); }

// The time now to the tick, where it is written or waited from.
uint64_t now_exact() { return cpu_hot.wall ? look() : cpu_hot.tb; }

// The time of the last look: where a write acts at the moment the read
// before it saw (the decrementer's reload keeps its phase).
uint64_t now_seen() { return cpu_hot.wall ? cpu_hot.seen : cpu_hot.tb; }

uint64_t clock_now() { return now() + cpu_hot.moved; }
uint64_t clock_seen() { return now_seen() + cpu_hot.moved; }

void set_now(uint64_t v)
{
    cpu_hot.tb = v;
    cpu_hot.seen = v;
    if (cpu_hot.wall) {
        s.wall_base_ns = mono_ns();
        anchor_clocks(s.wall_base_ns);
        look_at(s.wall_base_ns);
    }
}

void dec_arm();

void dec_fire(void *)
{
    s.dec_event = 0;
    s.dec_pend = true;
}

// The count has passed from 0 to -1 since it was armed, but no interrupt point
// has fired the event yet (on the wall clock time runs on between them): the
// request stands before a write re-arms and so cancels that event.
// The count at device-clock tick t.
int32_t dec_at(uint64_t t) { return int32_t(uint32_t(s.dec_value) - uint32_t(t - s.dec_tick)); }

// Takes the time once and returns the count then: on the wall clock a second
// look may be a tick later, and a count seen as 0 and then as -1 would pass
// zero unnoticed (the request lost until the count wraps, minutes later).
int32_t dec_catch_up(uint64_t t)
{
    const int32_t count = dec_at(t);
    if (s.dec_event && count < 0)
        s.dec_pend = true;
    return count;
}

// The decrementer interrupt falls due when the count passes from 0 to -1: a
// fixed tick after the count was set (taken from then, not from a second look
// at the wall clock, which may already be past it; such an event fires at the
// next interrupt point).
void dec_arm()
{
    if (s.dec_event)
        event_cancel(s.dec_event);
    s.dec_event = 0;
    if (s.dec_value >= 0) {
        s.dec_due = s.dec_tick + uint64_t(s.dec_value) + 1;
        s.dec_event = event_at_clock(s.dec_due, dec_fire, nullptr);
    }
}

// Fires the events due by device-clock tick `limit`; virtual time moves to
// each on the way.
void fire_due(uint64_t limit)
{
    while (!s.events.empty() && s.events.front().tick <= limit) {
        timed_event e = s.events.front();
        s.events.erase(s.events.begin());
        if (!cpu_hot.wall && e.tick > clock_now())
            cpu_hot.tb = e.tick - cpu_hot.moved;
        const uint64_t outer = s.event_tick;
        s.event_tick = e.tick;
        e.fn(e.ctx);
        s.event_tick = outer;
    }
}

// The outermost work (a step) began: what the host counts of it is taken
// from here.
void note_work_start()
{
    s.work_cpu_ns = s.anchor_cpu_ns;
    s.work_stalls = s.stalls;
}

// The decrementer's next period began while that work still ran: what
// took the period, its own work or the host's holds.
void note_late_work()
{
    look_at(mono_ns(), true);
    late_work &l = s.late;
    l.count++;
    l.period_ns = mul_div(s.dec_period, 1'000'000'000u, s.rate);
    const uint64_t ran = s.anchor_cpu_ns - s.work_cpu_ns;
    const uint64_t not_counted = s.stalls.charged_ns - s.work_stalls.charged_ns;
    l.own_ns = ran > not_counted ? ran - not_counted : 0;
    l.unseen_ns = HOST_STEP_ALLOWANCE_NS - s.allowance_ns;
    l.held_ns = s.stalls.ns - s.work_stalls.ns;
}

void take(vector v)
{
    entry_fn fn = s.entries[int(v)];
    if (v == vector::decrementer) {
        s.dec_pend = false;
        s.dec_reload = true;
    }
    if (!fn)
        return;
    uint32_t srr1 = cpu_hot.msr;
    cpu_hot.msr &= ~(MSR_EE | MSR_POW);
    if (v == vector::machine_check)
        cpu_hot.msr &= ~MSR_ME;
    s.taken[int(v)]++;
    if (cpu_hot.wall && s.nesting == 0)
        note_work_start();
    else if (cpu_hot.wall && v == vector::decrementer)
        note_late_work();
    if (s.nesting == 0)
        s.allowance_ns = HOST_STEP_ALLOWANCE_NS;
    s.nesting++;
    fn();
    s.nesting--;
    cpu_hot.msr = srr1;  // rfi
}

}  // namespace

void cpu_reset()
{
    attention = 0;
    s = cpu_state{};
    // a count's rate measured on the counted clock is none of the host's
    if (cpu_hot.counted)
        host_rate = count_rate{};
    const uint64_t look_gap = cpu_hot.counted ? 0 : cpu_hot.look_gap;
    cpu_hot = cpu_hot_state{};
    cpu_hot.look_gap = look_gap;
    s.wall_base_ns = mono_ns();
}

void time_set_rate(uint64_t r)
{
    if (r && r != s.rate) {
        // The wall clock counts the time since its base at the rate: a new
        // rate takes over from now, where the time base is.
        const uint64_t t = now_exact();
        s.rate = r;
        set_now(t);
    }
    s.poll_step = s.rate / 1'000'000 ? s.rate / 1'000'000 : 1;
}
uint64_t time_rate() { return s.rate; }

uint64_t device_clock_after(double seconds) { return device_tick_after(device_clock(), seconds); }

uint64_t device_tick_after(uint64_t from, double seconds)
{
    if (!(seconds > 0.0))
        return from;
    // A bound from a device's own data (a flash's time-outs) may lie beyond
    // the clock's range: it is no time-out then, and no overflow.
    const double ticks = seconds * double(s.rate);
    const uint64_t left = UINT64_MAX - from;
    return ticks >= double(left) ? UINT64_MAX : from + uint64_t(ticks);
}

uint64_t device_clock_counted()
{
    if (!cpu_hot.wall)
        return device_clock();
    const uint64_t wall = mono_ns();
    look_at(wall, true);
    return cpu_hot.tb + mul_div(wall - s.wall_base_ns, s.rate, 1'000'000'000u) + cpu_hot.moved;
}

uint64_t host_clock_ns() { return mono_ns(); }

device_bound device_bound_after(double seconds)
{
    // A bound of no time has passed at once on either clock: the counted time
    // of the wall clock may still lag the limit `now` and grant a second look.
    return {device_clock_after(seconds), s.unseen_ticks, !(seconds > 0.0)};
}

bool device_bound_passed(const device_bound &b)
{
    if (b.no_time)
        return true;
    if (device_clock() < b.limit)
        return false;
    const uint64_t counted = device_clock_counted();
    const uint64_t unseen = s.unseen_ticks - b.unseen;
    return counted >= unseen && counted - unseen >= b.limit;
}

namespace {
// The answers of the poll now reading (device_answers).
struct answer_watch {
    bool watching = false, noted = false;
    unsigned nesting = 0;
    uint64_t since = 0;  // the latest tick an answer read has held from
};
answer_watch answer;
}  // namespace

void device_answer_since(uint64_t tick)
{
    if (!answer.watching || answer.nesting != s.nesting)
        return;
    if (!answer.noted || tick > answer.since)
        answer.since = tick;
    answer.noted = true;
}

device_answers::device_answers()
    : outer_since_(answer.since), outer_nesting_(answer.nesting), outer_watching_(answer.watching),
      outer_noted_(answer.noted)
{
    answer = answer_watch{true, false, s.nesting, 0};
}

device_answers::~device_answers() { answer = answer_watch{outer_watching_, outer_noted_, outer_nesting_, outer_since_}; }

bool device_answers::in_time(const device_bound &b) const { return !answer.noted || answer.since < b.limit; }

bool device_clock_span_passed(double since, double limit, span_bound b)
{
    if (!(b == span_bound::reached ? since >= limit : since > limit))
        return false;
    if (!cpu_hot.wall)
        return true;
    // the bound on the device clock: as far back from now as the span is past
    // it, less what was charged without a look since the stamp
    const uint64_t now = device_clock();
    const double over = (since - limit) * double(s.rate);
    const uint64_t back = over >= double(now) ? now : uint64_t(over);
    const double span = since * double(s.rate);
    const uint64_t stamp = span >= double(now) ? 0 : now - uint64_t(span);
    return device_bound_passed({now - back, unseen_at(stamp)});
}

void time_set_wall_clock(bool on)
{
    uint64_t t = now_exact();
    cpu_hot.wall = on;
    set_now(t);
}
bool time_is_wall_clock() { return cpu_hot.wall; }
host_stalls time_host_stalls() { return s.stalls; }
late_work time_late_work() { return s.late; }
uint64_t time_host_clock_reads() { return host_clock_reads; }

uint64_t counted_host_count()
{
    counted_reads++;
    return counted_ns += cpu_hot.counted;
}

void time_set_counted_host_clock(uint64_t ns_per_read)
{
    const uint64_t t = now_exact();
    if (ns_per_read && !cpu_hot.counted)
        counted_ns = mono_ns();
    cpu_hot.counted = ns_per_read;
    // the count's rate is measured anew on the clock now read
    host_rate = count_rate{};
    cpu_hot.look_gap = 0;
    if (cpu_hot.wall)
        set_now(t);
}
uint64_t time_host_count_reads() { return counted_reads; }

void time_counted_host_runs(uint64_t ns) { counted_ns += ns; }
void time_counted_host_holds(uint64_t ns)
{
    counted_ns += ns;
    counted_asleep_ns += ns;
}

uint64_t tb_look() { return look(); }
uint32_t tb_read_upper()
{
    if (s.carry_trick && !cpu_hot.wall) {
        // the lower word carries right after this read
        s.carry_trick = false;
        uint32_t hi = uint32_t(cpu_hot.tb >> 32);
        time_advance((cpu_hot.tb | 0xFFFFFFFFull) + 1 - cpu_hot.tb);
        return hi;
    }
    return uint32_t(now() >> 32);
}
namespace {
// Only the time base moves: the device clock, and with it the decrementer's
// count and every timed event, goes on as it was. A count that passed zero
// since it was armed stands requested from the write on, as at any write.
void tb_set(uint64_t v, uint64_t before)
{
    dec_catch_up(clock_now());
    cpu_hot.moved += before - v;
    set_now(v);
}
}  // namespace

void tb_write_lower(uint32_t v)
{
    uint64_t before = now_exact();
    tb_set((before & ~0xFFFFFFFFull) | v, before);
}
void tb_write_upper(uint32_t v)
{
    uint64_t before = now_exact();
    tb_set((before & 0xFFFFFFFFull) | (uint64_t(v) << 32), before);
}

void tb_inject_carry_once() { s.carry_trick = true; }

void time_advance(uint64_t ticks)
{
    if (cpu_hot.wall)
        return;
    // on the device clock: an event that writes the time base keeps the rest of the way
    const uint64_t target = clock_now() + ticks;
    fire_due(target);
    cpu_hot.tb = target - cpu_hot.moved;
}

void cpu_spend(uint64_t ticks)
{
    time_advance(ticks);
    cpu_interrupt_point();
}

void idle_between_polls() { cpu_idle(s.rate / 10000 ? s.rate / 10000 : 1); }

namespace {

// The board's processor has its caches to itself; the host's are shared,
// and in the 5 ms a wall-clock board sleeps to its decrementer the host's
// other work takes them: the base step then finds none of its code and data
// cached and runs three times as long as back to back. So the board reads
// through the step's hot memory just before the decrementer wakes it, and
// waits the rest of the way awake (a sleep gives the core away again).
struct warm_region {
    const volatile unsigned char *p;
    size_t bytes;
};
constexpr size_t WARM_REGIONS = 8;
warm_region warm[WARM_REGIONS];
size_t warm_count = 0, warm_bytes = 0;
uint64_t warm_passes = 0;
// Sleeping ends this long before the decrementer: the read of some hundred
// KiB from the host's memory, and a sleep that the host ends late.
constexpr uint64_t WARM_LEAD_NS = 120'000;

void host_sleep(uint64_t ns)
{
    if (cpu_hot.counted) {
        time_counted_host_holds(ns);  // asleep: the thread runs none of it
        return;
    }
    timespec d{time_t(ns / 1'000'000'000u), long(ns % 1'000'000'000u)};
    nanosleep(&d, nullptr);
}

void warm_read()
{
    unsigned sum = 0;
    for (size_t r = 0; r < warm_count; ++r)
        for (size_t i = 0; i < warm[r].bytes; i += 64)
            sum += warm[r].p[i];
    static volatile unsigned kept;
    kept = kept + sum;
    warm_passes++;
}

// Awake until the host clock reads `deadline_ns`, on the host processor's
// count (no clock read per turn); a wait longer than the lead (a sleep a
// signal cut short) or without a measured count sleeps.
void wait_awake_until(uint64_t deadline_ns)
{
    const uint64_t ns = mono_ns();
    if (ns >= deadline_ns)
        return;
    const uint64_t left = deadline_ns - ns;
    if (left > WARM_LEAD_NS || cpu_hot.look_gap == 0) {
        host_sleep(left);
        return;
    }
    const uint64_t end = host_count() + mul_div(left, cpu_hot.look_gap, LOOK_GAP_NS);
    while (host_count() < end) {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
    }
}

// The sleep to `until` ends in the decrementer's interrupt.
bool wakes_decrementer(uint64_t until)
{
    return warm_bytes && s.dec_event && !s.events.empty() && s.events.front().tick == until &&
           s.events.front().id == s.dec_event;
}

}  // namespace

void cpu_keep_warm(const void *p, size_t bytes)
{
    if (!p)
        return;
    size_t r = 0;
    while (r < warm_count && warm[r].p != p)
        r++;
    if (r == warm_count) {
        if (!bytes)
            return;
        // the place of a region given up, else a new one
        r = 0;
        while (r < warm_count && warm[r].bytes != 0)
            r++;
        if (r == WARM_REGIONS)
            return;
        if (r == warm_count)
            warm_count++;
        warm[r] = {static_cast<const volatile unsigned char *>(p), 0};
    }
    warm_bytes = warm_bytes - warm[r].bytes + bytes;
    warm[r].bytes = bytes;
}

uint64_t cpu_warm_passes() { return warm_passes; }

void cpu_idle(uint64_t max_ticks)
{
    // the stretch up to the sleep is checked: the sleep takes the anchor anew
    uint64_t t = (cpu_hot.wall ? look_at(mono_ns(), true) : cpu_hot.tb) + cpu_hot.moved;
    uint64_t limit = max_ticks == UINT64_MAX ? UINT64_MAX : t + max_ticks;
    uint64_t next = next_event_clock();
    uint64_t until = next < limit ? next : limit;
    if (until != UINT64_MAX && until > t) {
        if (cpu_hot.wall) {
            const uint64_t ns = mul_div(until - t, 1'000'000'000u, s.rate);
            if (wakes_decrementer(until)) {
                const uint64_t from_ns = s.look_ns;  // where t was read
                if (ns > WARM_LEAD_NS)
                    host_sleep(ns - WARM_LEAD_NS);
                warm_read();
                wait_awake_until(from_ns + ns);
            } else {
                host_sleep(ns);
            }
            // The sleep is board time, not a stall: the clocks are taken anew.
            const uint64_t woke_ns = mono_ns();
            anchor_clocks(woke_ns);
            look_at(woke_ns);
            // A wake-up the host's scheduler made late is not the board's
            // time: the board wakes at `until`, and the step it wakes for
            // has its whole period (a busy host would otherwise show as
            // missed decrementer periods, i.e. task overruns).
            if (const uint64_t woke = clock_now(); woke > until) {
                const uint64_t late_ns = mul_div(woke - until, 1'000'000'000u, s.rate);
                s.stalls.ns += late_ns;
                if (late_ns >= HOST_STALL_NS)
                    s.stalls.count++;
                set_now(until - cpu_hot.moved);
            }
        } else {
            time_advance(until - t);
        }
    }
    cpu_interrupt_point();
}

void cpu_poll()
{
    time_advance(s.poll_step);
    cpu_interrupt_point();
}

void cpu_set_poll_step(uint64_t ticks) { s.poll_step = ticks ? ticks : 1; }

void cpu_set_attention_hook(entry_fn fn) { s.attention_hook = fn; }
void cpu_request_attention() { attention = 1; }

namespace {

// An interrupt point: `seen`, right after a read of the time base (whose
// time it takes).
void interrupt_point(bool seen)
{
    if (attention && s.attention_hook && !s.in_attention) {
        s.in_attention = true;
        s.attention_hook();
        s.in_attention = false;
    }
    fire_due(seen ? clock_seen() : clock_now());
    for (unsigned guard = 0; cpu_hot.msr & MSR_EE; guard++) {
        if (guard > 100000) {
            std::fprintf(stderr, "cpu: interrupt storm (a line is never acknowledged)\n");
            std::abort();
        }
        if (s.smi && s.entries[int(vector::smi)])
            take(vector::smi);
        else if (s.ext && s.entries[int(vector::external)])
            take(vector::external);
        else if (s.dec_pend)
            take(vector::decrementer);
        else
            break;
        fire_due(clock_now());
    }
}

}  // namespace

void cpu_interrupt_point() { interrupt_point(false); }
void cpu_interrupt_point_seen() { interrupt_point(true); }

int event_at_clock(uint64_t tick, event_fn fn, void *ctx)
{
    timed_event e{tick, s.next_id++, fn, ctx};
    auto it = s.events.begin();
    while (it != s.events.end() && it->tick <= tick)
        ++it;
    s.events.insert(it, e);
    return e.id;
}

void event_cancel(int id)
{
    for (auto it = s.events.begin(); it != s.events.end(); ++it)
        if (it->id == id) {
            s.events.erase(it);
            return;
        }
}

uint64_t device_event_tick() { return s.event_tick; }

int event_after(uint64_t ticks, event_fn fn, void *ctx) { return event_at_clock(clock_seen() + ticks, fn, ctx); }

uint64_t next_event_clock() { return s.events.empty() ? UINT64_MAX : s.events.front().tick; }


int32_t dec_read() { return dec_at(clock_now()); }

void dec_write(int32_t v)
{
    const uint64_t t = clock_seen();
    const int32_t before = dec_catch_up(t);
    if (s.dec_reload || (before >= 0 && v >= 0))
        s.dec_period = s.dec_reload ? uint32_t(v) - uint32_t(before) : uint64_t(v) + 1;
    s.dec_reload = false;
    s.dec_value = v;
    s.dec_tick = t;
    if (before >= 0 && v < 0)
        s.dec_pend = true;
    dec_arm();
}

bool dec_pending() { return s.dec_pend; }

void cpu_set_entry(vector v, entry_fn fn) { s.entries[int(v)] = fn; }
entry_fn cpu_entry(vector v) { return s.entries[int(v)]; }
void cpu_set_external_level(bool a) { s.ext = a; }
void cpu_set_smi_level(bool a) { s.smi = a; }

void cpu_machine_check()
{
    if (!(cpu_hot.msr & MSR_ME) || !s.entries[int(vector::machine_check)]) {
        std::fprintf(stderr, "cpu: machine check with MSR[ME] clear: checkstop\n");
        std::abort();
    }
    take(vector::machine_check);
}

unsigned cpu_nesting() { return s.nesting; }

void cpu_background_point()
{
    if (s.nesting == 0)
        cpu_interrupt_point();
}

uint64_t cpu_taken(vector v) { return s.taken[int(v)]; }

uint32_t fpscr_read() { return s.fpscr; }
void fpscr_write(uint32_t v) { s.fpscr = v; }

}  // namespace board
