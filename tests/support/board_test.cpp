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
