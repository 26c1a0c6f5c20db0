// Model of the board's interrupt controller (system logic device,
// registers at 0x03810404..0x03810427, both generations).
//
// Registers (big-endian; the older generation's 16-bit register is the low
// half of the newer generation's 32-bit one, so both addresses are served):
//   0x03810404/06 flag: bit n-1 = line n pending. Writing a word with bit
//                 n-1 set acknowledges line n.
//   0x0381040C/0E mask: bit set = line masked (all masked at reset).
//   0x0381041C/1E pending line: the number of the lowest pending, unmasked
//                 line that is not routed to the SMI; 0 = none. The lowest
//                 line wins: the board gives no priority of its own, and the
//                 lowest keeps the timer (line 1) and host (line 3) ahead of
//                 the slots. Writes are ignored.
//   0x03810424/26 SMI select: bits 0-3 = low bits of (line-1), bit 4 enable,
//                 bit 5 = bit 4 of (line-1) (newer generation only).
//
// Lines are latched: intc_raise sets the line's flag (an event; it stays
// pending until acknowledged); intc_lower withdraws it (clears the flag and
// any held level), as a source does that drops its request before the
// processor took it. A source that keeps its line asserted until its own
// status is cleared holds it with intc_hold: acknowledging a held line sets
// its flag again at once.
//
// Outputs: the processor's external input is asserted while a pending,
// unmasked line exists that is not the enabled SMI line; the SMI input while
// the selected SMI line is pending and the SMI is enabled (the mask does not
// apply to the SMI route). The older generation has lines 1..16 only: higher
// lines are ignored and the upper register halves read as 0 (flag) and all
// ones (mask). Lines outside 1..32 are ignored, never indexed.
#pragma once

#include <cstdint>

namespace board {

enum : uint32_t {
    INTC_BASE = 0x03810404u,
    INTC_SIZE = 0x24u,  // up to 0x03810427; the board status word after it is another model's
};

enum class intc_generation { older, newer };

// Registers the model and resets it (flags clear, all masked, SMI select 0,
// no source raised). The generation decides the line count.
void intc_model_install(intc_generation gen = intc_generation::newer);
void intc_model_remove();
bool intc_model_installed();

// Device side. Lines 1..32; anything else is ignored.
void intc_raise(unsigned line);
void intc_lower(unsigned line);
void intc_hold(unsigned line, bool asserted);

// Inspection for tests.
uint32_t intc_model_flags();
uint32_t intc_model_mask();
uint32_t intc_model_smi_select();
unsigned intc_model_pending_line();
uint64_t intc_model_ack_count(unsigned line);

}  // namespace board
