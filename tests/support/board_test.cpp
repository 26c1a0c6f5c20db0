#include "support/board_test.h"

#include "platform/intc_model.h"

namespace {

[[noreturn]] void throw_exit(int status) { throw board_exit_called{status}; }

}  // namespace

void board_test_reset()
{
    board::memory_init();
    board::memory_clear();
    board::cpu_reset();
    board::io_reset();
    board::intc_model_remove();  // no controller state carried into the next test
    board::exit_routines_clear();
    board::set_exit_hook(throw_exit);
}

#if defined(__linux__) && defined(__x86_64__)
#include <sys/personality.h>
#include <unistd.h>

// The kernel may put the program break anywhere in the gigabyte after the
// image, right where the board's regions must be mapped: a test program runs
// with a fixed layout instead (set once, then inherited by the re-executed
// program; when either step fails it carries on as before).
__attribute__((constructor)) static void board_test_fixed_layout(int, char **argv, char **envp)
{
    const int p = personality(0xffffffff);
    if (p == -1 || (p & ADDR_NO_RANDOMIZE) || personality(p | ADDR_NO_RANDOMIZE) == -1)
        return;
    execve("/proc/self/exe", argv, envp);
}
#endif
