// Ending the image. `board_exit` never returns: it runs the registered exit
// routines (last registered first, as atexit does), flushes the standard
// streams and ends the process with the status. Tests install a hook that
// throws instead, so a fatal path can be checked without losing the process.
#pragma once

namespace board {

using exit_routine = void (*)();
int board_atexit(exit_routine fn);  // 0 on success, -1 when the table is full
void exit_routines_clear();

[[noreturn]] void board_exit(int status);

// Called with the status after the exit routines and before the process ends;
// a hook that throws (see tests/support) turns exit into an exception.
using exit_hook = void (*)(int status);
void set_exit_hook(exit_hook h);

}  // namespace board
