#include "platform/exit.h"

#include <unistd.h>

#include <cstdio>

namespace board {
namespace {

constexpr int max_routines = 32;
exit_routine routines[max_routines];
int routine_count;
exit_hook hook;

}  // namespace

int board_atexit(exit_routine fn)
{
    if (routine_count == max_routines)
        return -1;
    routines[routine_count++] = fn;
    return 0;
}

void exit_routines_clear() { routine_count = 0; }

void set_exit_hook(exit_hook h) { hook = h; }

void board_exit(int status)
{
    // An exit routine that exits again must not run the table twice.
    while (routine_count > 0) {
        exit_routine fn = routines[--routine_count];
        fn();
    }
    std::fflush(nullptr);
    if (hook)
        hook(status);
    _exit(status);
}

}  // namespace board
