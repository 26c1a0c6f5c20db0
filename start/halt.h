// The processor's stop for good.
#pragma once

// A stop the board never comes back from (start-up memory checks, power-down,
// the runtime's last loop). The process blocks for ever, so the host still
// reads the codes in global memory; SIGINT and SIGTERM end it. Tests install
// a hook that throws; the image's hook lets the flash finish first.
using zk7310_halt_hook = void (*)(const char *why);
void zk7310_halt_hook_set(zk7310_halt_hook hook);
[[noreturn]] void zk7310_halt(const char *why);
