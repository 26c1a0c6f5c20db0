// A test build of the image (the shipped model records nothing): the same
// frame, model and subsystems, plus a program that records through the
// flight recorder API into the --flash file. The recorder is set up from the
// background loop; each time the kernel comes back from the timer task, one
// value is recorded (FLREC_FIRST + the step count, for 300 steps), and in
// step 50 a burst of 150 values (FLREC_FIRST + 10000 + k) that the page
// buffers cannot take.
// Every write is logged as "flrec RESULT VALUE SECONDS" (seconds since the
// recorder's set-up, read from the time base just before the write), the
// reference the system test compares zkhost recorder's output with.
// FLREC_POWER_DOWN_AFTER=N: after step N's writes the program raises SIGTERM
// itself (the power fails while the page buffers are full) and records
// nothing more. FLREC_FAULT_AFTER=N: after step N's writes the program
// stores to an address no memory lies behind (the fatal exception's end).
// FLREC_MODE=1: a ring recorder instead of a linear one.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/image.h"
#include "flash/zkflrec.h"
#include "frame/stdsvc.h"
#include "kernel/rud.h"
#include "kernel/ts.h"

namespace {

int32_t first = 0;
uint16_t ix = 0;
int32_t steps = 0;
int32_t power_down_after = -1;
int32_t fault_after = -1;
volatile uintptr_t no_memory = 0x10;
uint16_t mode = 0;
double set_up_at = 0.0;
bool hooked = false;

void set_up()
{
    if (ZkFlRecInitDone)
        return;
    zkflrec_initialize(mode, 4);
    set_up_at = ts_time_read();
    zkflrec_add_variable("Test.Step", 1, &ix);
    zkflrec_start();
    std::printf("flrec set up\n");
}

void record(int32_t value)
{
    const double t = ts_time_read() - set_up_at;
    const uint16_t rc = zkflrec_write_int32(ix, value);
    std::printf("flrec %u %d %.9f\n", unsigned(rc), int(value), t);
}

void after_task()
{
    if (!hooked) {
        hooked = true;
        hblib_background_hook(set_up);  // flash work belongs to the background
    }
    if (ix == 0 || steps == 300)
        return;
    steps++;
    record(first + steps);
    if (steps == 50)
        for (int32_t k = 0; k < 150; k++)
            record(first + 10000 + k);
    if (steps == power_down_after) {
        std::fflush(stdout);
        steps = 300;
        std::raise(SIGTERM);
    }
    if (steps == fault_after) {
        std::fflush(stdout);
        steps = 300;
        *reinterpret_cast<volatile uint32_t *>(no_memory) = 1;
    }
}

}  // namespace

IMAGE_HOLDS_STOP_SIGNALS_FIRST;

int main(int argc, char **argv)
{
    if (const char *f = std::getenv("FLREC_FIRST"))
        first = std::atoi(f);
    if (const char *p = std::getenv("FLREC_POWER_DOWN_AFTER"))
        power_down_after = std::atoi(p);
    if (const char *f = std::getenv("FLREC_FAULT_AFTER"))
        fault_after = std::atoi(f);
    if (const char *m = std::getenv("FLREC_MODE"))
        mode = uint16_t(std::atoi(m));
    rud_background_enter_hook_fcn_set(after_task);
    return image_main(argc, argv);
}
