// Model of the challenge-response monitoring units of the system logic
// device: 15 units and their global registers.
//
// Global registers (32-bit, base 0x03808F00):
//   +0x00 lock: CRM_HW_UNLOCK_WORD opens the next write to another global
//         register; a global write without it is refused (and counted).
//         Writes to unit registers neither need nor use the unlock.
//   +0x04 control: CRM_CTRL_RESET_PATTERN starts the reset phase (bit 7 reads
//         set for the reset duration; every unit and global register goes to
//         0), CRM_CTRL_RUN_PATTERN lets the units run. Reads give the pattern
//         with bit 7 (reset phase) and bit 1 (the monitor raised a machine
//         check) ORed in.
//   +0x08 unit enable, bit i = unit i
//   +0x0C hardware-reset delay after a machine check, ms (14 bits)
//   +0x10 software machine-check trigger (CRM_MCP_TRIG_WORD)
//   +0x14 software hardware-reset trigger (CRM_HRESET_TRIG_WORD)
//   +0x18 action mode, 2 bits per unit
//   +0x1C action status: bit i = unit i caused the machine check, bit 16 + i
//         = unit i failed. Reading it acknowledges the machine check: control
//         bit 1 and the cause bits clear, the failed bits stay.
// Unit registers (32-bit, base 0x03808000 + 256 u): value pairs at 0x00-0x7F
// (challenge at 8k, response at 8k + 4), 0xE0 challenge period ms - 1 (14
// bits), 0xE4 current challenge (read), 0xE8 response period ms - 1 (14
// bits), 0xEC response (write), 0xF0 trip limit (8 bits), 0xF4 trips, 0xF8
// pairs - 1 (4 bits), 0xFC total failures.
//
// Unit behaviour, on the device clock, while the control word holds the run
// pattern and the unit is enabled:
//  - On enabling, and then every challenge period, the unit presents the next
//    challenge of its pairs (in table order, wrapping) and opens its response
//    window for the response period. A disabled unit presents 0.
//  - The first response written in the window decides: the pair's response
//    is correct, anything else counts a failure at once. No response by the
//    end of the window counts a failure then. Writes after the window has
//    closed count nothing.
//  - A failure adds one trip and one total failure. When the trips exceed the
//    trip limit, failed bit 16 + i is set and the unit acts by its mode: 0
//    nothing more, 1 machine check, 2 machine check and, when the delay
//    register is non-zero, a hardware reset after the delay, 3 hardware reset.
//  - A correct response sets the trips back to 0 and clears the failed bit.
//    (Our reading of the hardware: the supervisor's self-test expects exactly
//    this after its recovery answer.)
// A machine check sets control bit 1 (and, from a unit, its cause bit) and
// calls the processor's machine-check input. The software machine-check
// trigger behaves like a unit in mode 2 without a cause bit; the hardware
// reset trigger resets at once. A hardware reset is only counted (and passed
// to a test's hook): the process goes on.
//
// The units count on the device clock: when the time base is written, every
// period and window keeps the time it had left.
#pragma once

#include <cstdint>

namespace board {

enum : uint32_t {
    CRM_UNIT_BASE = 0x03808000u,
    CRM_UNIT_STRIDE = 0x100u,
    CRM_UNIT_COUNT = 15,
    CRM_GLOBAL_BASE = 0x03808F00u,

    // global register offsets
    CRM_G_LOCK = 0x00,
    CRM_G_CONTROL = 0x04,
    CRM_G_ENABLE = 0x08,
    CRM_G_HRESET_DELAY = 0x0C,
    CRM_G_MCP_TRIGGER = 0x10,
    CRM_G_HRESET_TRIGGER = 0x14,
    CRM_G_ACTION_MODE = 0x18,
    CRM_G_ACTION_STATUS = 0x1C,

    // unit register offsets
    CRM_U_PAIRS = 0x00,
    CRM_U_CHAL_PERIOD = 0xE0,
    CRM_U_CHALLENGE = 0xE4,
    CRM_U_RESP_PERIOD = 0xE8,
    CRM_U_RESPONSE = 0xEC,
    CRM_U_TRIP_LIMIT = 0xF0,
    CRM_U_TRIPS = 0xF4,
    CRM_U_PAIR_COUNT = 0xF8,
    CRM_U_TOTAL = 0xFC,

    CRM_CTRL_RESET_PHASE = 0x80u,
    CRM_CTRL_MCP = 0x02u,
};

constexpr uint32_t crm_unit_reg(unsigned unit, uint32_t offset) { return CRM_UNIT_BASE + CRM_UNIT_STRIDE * unit + offset; }
constexpr uint32_t crm_global_reg(uint32_t offset) { return CRM_GLOBAL_BASE + offset; }

// Registers the model over units and globals, everything 0, reset duration
// 10 µs, counters cleared.
void crm_model_install();
void crm_model_remove();
bool crm_model_installed();

using crm_raise_fn = void (*)();
void crm_model_set_machine_check(crm_raise_fn fn);  // null: board::cpu_machine_check
void crm_model_set_hreset(crm_raise_fn fn);         // null: only counted
// How long the reset phase lasts after the reset pattern, in time-base ticks.
void crm_model_set_reset_ticks(uint64_t ticks);

// ---- inspection ----
uint32_t crm_model_global(uint32_t offset);  // without side effects
uint32_t crm_model_unit(unsigned unit, uint32_t offset);
unsigned crm_model_machine_checks();
unsigned crm_model_hresets();
unsigned crm_model_refused_writes();
unsigned crm_model_correct_answers(unsigned unit);

}  // namespace board
