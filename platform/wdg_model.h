// Model of the hardware watchdog in the system logic device.
//
// Registers (32-bit):
//   0x038C00CC  timeout in 10 ns ticks (read back as written)
//   0x038C00D4  control: WD_HW_CTRL_PATTERN << 4 | mode nibble; reads back
//               the nibble alone. Nibble 0 stops the watchdog, any other
//               nibble (re)starts it with the timeout register's value.
//   0x038C00DC  status: bit 0 = expired, bit 1 = expired a second time
//               without being stopped or retriggered. A write ANDs the value
//               in, so writing 0 clears both and ~1 clears bit 0 alone.
//   0x038C00E4  retrigger: WD_HW_RETRIGGER_WORD restarts the timeout of a
//               running watchdog.
//   0x038C00FC  unlock: WD_HW_UNLOCK_WORD. A control or retrigger write counts
//               only when the write just before it to this device was the
//               unlock word; otherwise it is refused (and counted).
//
// Expiry runs on the device clock as a timed event. The first expiry sets status
// bit 0 and raises the machine check; the count starts again, and a second
// expiry before anyone stopped or retriggered the watchdog sets bit 1 and
// counts a board reset (the hardware's last resort; the model only counts it
// and stops). Nibble 2 is the self-test: expiries set the same bits but raise
// nothing. What the other nibbles choose on the board (whether and when a
// hardware reset follows) is not modelled: every running nibble but 2 behaves
// alike.
//
// The watchdog counts on the device clock: when the time base is written (a
// time-stamp reset), a running count keeps the time it had left.
#pragma once

#include <cstdint>

namespace board {

enum : uint32_t {
    WDG_TIMEOUT = 0x038C00CCu,
    WDG_CONTROL = 0x038C00D4u,
    WDG_STATUS = 0x038C00DCu,
    WDG_RETRIGGER = 0x038C00E4u,
    WDG_UNLOCK = 0x038C00FCu,
    WDG_STATUS_EXPIRED = 0x1u,
    WDG_STATUS_SECOND = 0x2u,
};

// Registers the model (stopped, timeout 0, status 0, no faults) and resets
// its counters. The machine check goes to board::cpu_machine_check unless a
// test installs its own raiser.
void wdg_model_install();
void wdg_model_remove();
bool wdg_model_installed();

using wdg_raise_fn = void (*)();
void wdg_model_set_machine_check(wdg_raise_fn fn);  // null: back to cpu_machine_check

// ---- inspection ----
uint32_t wdg_model_nibble();     // 0 while stopped
uint32_t wdg_model_timeout();    // the timeout register
uint32_t wdg_model_status();
bool wdg_model_running();
uint64_t wdg_model_deadline();   // time-base tick of the next expiry as the time base stands, UINT64_MAX when stopped
unsigned wdg_model_machine_checks();
unsigned wdg_model_board_resets();
unsigned wdg_model_retriggers();
unsigned wdg_model_refused_writes();  // control/retrigger writes without unlock, bad pattern or word

// ---- fault injection ----
// The self-test's expiries set no status bit (the hardware fails its test).
void wdg_model_fail_selftest(bool on);
// The control register reads back a nibble other than the one written.
void wdg_model_corrupt_readback(bool on);

}  // namespace board
