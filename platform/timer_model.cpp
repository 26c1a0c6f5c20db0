#include "platform/timer_model.h"

#include "platform/cpu.h"
#include "platform/intc_model.h"
#include "platform/io.h"

namespace board {
namespace {

constexpr uint32_t FIRST = TMR_COUNT_LO;
constexpr uint32_t SPAN = TMR_CONTROL + 2 - TMR_COUNT_LO;

// Line 1 of the interrupt controller, when there is one on this board.
void raise_through_intc(unsigned line)
{
    if (intc_model_installed())
        intc_raise(line);
}

struct timer_state {
    uint32_t count = 0;      // counter value at `since`
    uint64_t since = 0;      // device-clock tick of the last counting edge taken into `count`
    uint32_t compare = 0xFFFFFFFFu;
    uint16_t control = 0;
    int event = 0;
    uint64_t due = 0;        // device-clock tick the armed event stands for: the counter steps onto the compare
    uintptr_t generation = 0;  // events of an earlier install are ignored
    uint64_t irqs = 0;
    bool carry_trick = false;
    timer_irq_fn irq = raise_through_intc;
};

timer_state t;

bool running() { return t.control & TMR_CTRL_RUN; }
unsigned shift() { return (t.control & TMR_CTRL_PRESCALER) >> 2; }

// Takes the counting edges up to now into `count`, keeping the phase.
void sync()
{
    uint64_t now = device_clock();
    if (!running()) {
        t.since = now;
        return;
    }
    uint64_t n = (now - t.since) >> shift();
    t.count += uint32_t(n);
    t.since += n << shift();
}

void fire(void *);

// The next time the counter steps onto the compare value.
void arm()
{
    if (t.event)
        event_cancel(t.event);
    t.event = 0;
    if (!running())
        return;
    uint32_t steps = t.compare - t.count;
    uint64_t n = steps ? steps : (uint64_t(1) << 32);  // equal now: after a full turn
    t.due = t.since + (n << shift());
    t.event = event_at_clock(t.due, fire, reinterpret_cast<void *>(t.generation));
}

void fire(void *gen)
{
    if (reinterpret_cast<uintptr_t>(gen) != t.generation)
        return;
    t.event = 0;
    sync();
    // Reached or passed: on the wall clock the event is handled a little
    // after the counter stepped onto the compare value, never exactly then.
    if (device_clock() >= t.due) {
        t.irqs++;
        if (t.irq)
            t.irq(TMR_IRQ_LINE);
    }
    arm();
}

uint32_t counter_half(bool high)
{
    sync();
    if (t.carry_trick) {
        // the low half shows its last value before the carry, which follows at once
        t.carry_trick = false;
        t.count |= 0xFFFFu;
        uint16_t v = high ? uint16_t(t.count >> 16) : uint16_t(t.count);
        t.count++;
        arm();
        return v;
    }
    return high ? t.count >> 16 : t.count & 0xFFFFu;
}

uint32_t rd(void *, uint32_t off, unsigned)
{
    switch (FIRST + off) {
    case TMR_COUNT_LO: return counter_half(false);
    case TMR_COUNT_HI: return counter_half(true);
    case TMR_COMPARE_LO: return t.compare & 0xFFFFu;
    case TMR_COMPARE_HI: return t.compare >> 16;
    case TMR_CONTROL: return t.control;
    default: return 0xFFFFu;
    }
}

void wr(void *, uint32_t off, uint32_t v, unsigned)
{
    sync();
    switch (FIRST + off) {
    case TMR_COMPARE_LO: t.compare = (t.compare & 0xFFFF0000u) | (v & 0xFFFFu); break;
    case TMR_COMPARE_HI: t.compare = (t.compare & 0xFFFFu) | (v & 0xFFFFu) << 16; break;
    case TMR_CONTROL: t.control = uint16_t(v); t.since = device_clock(); break;
    default: return;  // the counter is read-only
    }
    arm();
}

}  // namespace

void timer_model_set_irq(timer_irq_fn fn) { t.irq = fn; }

void timer_model_install()
{
    // no cancel here: after a processor reset the old id may name someone else's event
    timer_irq_fn irq = t.irq;
    uintptr_t gen = t.generation + 1;
    t = timer_state{};
    t.irq = irq;
    t.generation = gen;
    t.since = device_clock();
    io_map(FIRST, SPAN, io_device{"on-board timer", rd, wr, nullptr});
}

void timer_model_remove()
{
    // a pending compare event of this install is ignored from now on
    t.generation++;
    t.event = 0;
    io_unmap(FIRST);
}

uint32_t timer_model_counter()
{
    sync();
    return t.count;
}

void timer_model_set_counter(uint32_t value)
{
    sync();
    t.count = value;
    arm();
}

uint32_t timer_model_compare() { return t.compare; }
uint16_t timer_model_control() { return t.control; }
uint64_t timer_model_irq_count() { return t.irqs; }
void timer_model_inject_carry_once() { t.carry_trick = true; }

}  // namespace board
