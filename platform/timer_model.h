// Model of the on-board timer of the system logic device: a 32-bit up-counter
// read as two 16-bit halves, a 32-bit compare value written as two halves and
// a control register (bit 1 run, bits 2-4 prescaler). The counter runs at the
// bus clock times 1/4 ... 1/256 while the run bit is set; when it reaches the
// compare value the model raises interrupt line 1.
#pragma once

#include <cstdint>

namespace board {

enum : uint32_t {
    TMR_BASE = 0x03810000u,
    TMR_COUNT_LO = 0x03810006u,    // counter, low 16 bits (read)
    TMR_COUNT_HI = 0x0381000Eu,    // counter, high 16 bits (read)
    TMR_COMPARE_LO = 0x03810016u,  // compare value, low 16 bits (write)
    TMR_COMPARE_HI = 0x0381001Eu,  // compare value, high 16 bits (write)
    TMR_CONTROL = 0x03810026u,     // bit 1 run, bits 2-4 prescaler
    TMR_CTRL_RUN = 0x0002u,
    TMR_CTRL_PRESCALER = 0x001Cu,
    TMR_IRQ_LINE = 1,
};

// Called when the counter reaches the compare value. By default it raises
// line 1 through the interrupt controller model (when installed); tests may
// install their own (null: only counted).
using timer_irq_fn = void (*)(unsigned line);
void timer_model_set_irq(timer_irq_fn fn);

// Registers the model over the timer registers (only the five 16-bit
// registers; the rest of the 0x03810000 block belongs to other models).
// The counter runs at the time-base rate (bus clock / 4) divided by
// 2^prescaler. It starts at 0, stopped, compare 0xFFFFFFFF.
//
// The counter is the logic device's own: it runs on the device clock, so a
// write of the processor's time base (a model restart) moves neither the
// count nor an armed compare interrupt.
void timer_model_install();
void timer_model_remove();

// Inspection and fault injection for tests.
uint32_t timer_model_counter();
void timer_model_set_counter(uint32_t value);
uint32_t timer_model_compare();
uint16_t timer_model_control();
uint64_t timer_model_irq_count();
// The next read of the high half returns the value it has just before the
// low half carries, and the counter is advanced to just after the carry, so a
// low/high pair read right after tears (exercises the high-low-high read).
void timer_model_inject_carry_once();

}  // namespace board
