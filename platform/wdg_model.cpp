/*
 * Simulates a watchdog as a register block in the I/O map plus one timed event on the device
 * clock. Register writes arrive in wr, which changes the shared state w and arms or cancels the
 * event through arm. When the event fires, expire either starts a second count or ends the run. A
 * deadline of UINT64_MAX means that no count is running.
 */
#include "platform/wdg_model.h"

#include "frame/safety_words.h"
#include "platform/cpu.h"
#include "platform/io.h"

namespace board {
namespace {

constexpr uint32_t FIRST = WDG_TIMEOUT;
// Covers everything up to the last byte of the unlock register, 0x34 bytes. Offsets between the
// registers read 0 and ignore the value written.
constexpr uint32_t SPAN = WDG_UNLOCK + 4 - WDG_TIMEOUT;

struct wdg_state {
    uint32_t timeout = 0;
    uint32_t nibble = 0;
    uint32_t status = 0;
    bool unlocked = false;
    uint64_t deadline = UINT64_MAX;
    int event = 0;
    // Travels as the event's argument, so expire can tell an event armed before the last install
    // or remove.
    uintptr_t generation = 0;
    bool installed = false;
    bool fail_selftest = false;
    bool corrupt_readback = false;
    unsigned mcps = 0, resets = 0, retriggers = 0, refused = 0;
    wdg_raise_fn raise = nullptr;
};

wdg_state w;

void expire(void *gen);

// 10 ns ticks -> time-base ticks, rounded up, at least one.
uint64_t tb_ticks(uint32_t ticks10ns)
{
    // At a rate of 25,000,000 per second, a timeout of 5 is 1.25 time-base ticks and gives 2. A
    // timeout of 0 gives 0 here and becomes 1 below.
    uint64_t n = (uint64_t(ticks10ns) * time_rate() + 99'999'999u) / 100'000'000u;
    return n ? n : 1;
}

void arm(uint64_t deadline)
{
    // At most one event is pending per generation; id 0 stands for none.
    if (w.event)
        event_cancel(w.event);
    w.event = 0;
    w.deadline = deadline;
    if (deadline != UINT64_MAX)
        w.event = event_at_clock(deadline, expire, reinterpret_cast<void *>(w.generation));
}

// The watchdog counts on the device clock: a time-base write leaves the
// count the time it had left.
void restart_count() { arm(device_clock() + tb_ticks(w.timeout)); }

void raise_machine_check()
{
    w.mcps++;
    if (w.raise)
        w.raise();
    else
        cpu_machine_check();
}

void expire(void *gen)
{
    // This must come before w.event is cleared, because that id may already belong to a newer
    // count.
    if (reinterpret_cast<uintptr_t>(gen) != w.generation)
        return;
    // The event has fired, so its id is dropped before restart_count could cancel it.
    w.event = 0;
    w.deadline = UINT64_MAX;
    bool selftest = w.nibble == WD_NIBBLE_SELFTEST;
    if (selftest && w.fail_selftest)
        return;
    if (!(w.status & WDG_STATUS_EXPIRED)) {
        w.status |= WDG_STATUS_EXPIRED;
        restart_count();
        // last: the machine-check handler may reprogram the watchdog
        if (!selftest)
            raise_machine_check();
        return;
    }
    // No new count starts from here. A self-test keeps nibble 2, so only the deadline shows that
    // it has ended.
    w.status |= WDG_STATUS_SECOND;
    if (!selftest) {
        // the board would reset here; the watchdog comes out of it stopped
        w.resets++;
        w.nibble = 0;
    }
}

uint32_t rd(void *, uint32_t off, unsigned)
{
    switch (FIRST + off) {
    case WDG_TIMEOUT: return w.timeout;
    case WDG_CONTROL: return w.corrupt_readback ? (w.nibble ^ 0x1u) : w.nibble;
    case WDG_STATUS: return w.status;
    default: return 0;
    }
}

void wr(void *, uint32_t off, uint32_t v, unsigned)
{
    // Every write uses up the unlock, even one to an offset without a register; reads leave it
    // alone.
    bool unlocked = w.unlocked;
    w.unlocked = false;
    switch (FIRST + off) {
    case WDG_UNLOCK:
        w.unlocked = v == WD_HW_UNLOCK_WORD;
        break;
    case WDG_TIMEOUT:
        // A count already running keeps its deadline; the new value applies from the next restart.
        w.timeout = v;
        break;
    case WDG_STATUS:
        w.status &= v;
        break;
    case WDG_CONTROL:
        // The shift keeps all upper 28 bits, so a stray high bit also refuses the write. Mode and
        // count then stay as they were.
        if (!unlocked || v >> 4 != WD_HW_CTRL_PATTERN) {
            w.refused++;
            break;
        }
        w.nibble = v & 0xFu;
        if (w.nibble == 0)
            arm(UINT64_MAX);
        else
            restart_count();
        break;
    case WDG_RETRIGGER:
        if (!unlocked || v != WD_HW_RETRIGGER_WORD) {
            w.refused++;
            break;
        }
        w.retriggers++;
        // With no count running the retrigger is still counted but starts nothing; that takes a
        // control write.
        if (w.nibble != 0 && w.deadline != UINT64_MAX)
            restart_count();
        break;
    default:
        break;
    }
}

}  // namespace

void wdg_model_install()
{
    // no cancel here: after a processor reset the old id may name someone else's event
    wdg_raise_fn raise = w.raise;
    uintptr_t gen = w.generation + 1;
    w = wdg_state{};
    w.raise = raise;
    w.generation = gen;
    w.installed = true;
    io_map(FIRST, SPAN, io_device{"hardware watchdog", rd, wr, nullptr});
}

void wdg_model_remove()
{
    w.generation++;
    w.event = 0;
    w.deadline = UINT64_MAX;
    w.installed = false;
    io_unmap(FIRST);
}

bool wdg_model_installed() { return w.installed; }
void wdg_model_set_machine_check(wdg_raise_fn fn) { w.raise = fn; }

uint32_t wdg_model_nibble() { return w.nibble; }
uint32_t wdg_model_timeout() { return w.timeout; }
uint32_t wdg_model_status() { return w.status; }
bool wdg_model_running()
{
    return w.deadline != UINT64_MAX;
}
uint64_t wdg_model_deadline()
{
    // Converts from device clock to time base. With device clock 1000, time base 200 and deadline
    // 1500, the result is 1500 - 800 = 700, still 500 ticks ahead.
    return w.deadline == UINT64_MAX ? UINT64_MAX : w.deadline - (device_clock() - tb_read());
}
unsigned wdg_model_machine_checks() { return w.mcps; }
unsigned wdg_model_board_resets() { return w.resets; }
unsigned wdg_model_retriggers() { return w.retriggers; }
unsigned wdg_model_refused_writes() { return w.refused; }

void wdg_model_fail_selftest(bool on) { w.fail_selftest = on; }
void wdg_model_corrupt_readback(bool on) { w.corrupt_readback = on; }

}  // namespace board
