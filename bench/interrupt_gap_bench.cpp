// Real time while the test runtime works: the longest stretch of processor
// time without an interrupt point (background work: the interpreter's
// start-up of `seq load`, module bodies of an import with the model stopped)
// and without a slice check (an import in slices while the model runs, and a
// step's code). Counters in microseconds of this thread's processor time:
// `longest_us` is the longest stretch of the least disturbed run (a busy host
// only ever adds time), `worst_us` the longest of all runs.
#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/cpu.h"
#include "platform/memory.h"
#include "support/board_up.h"
#include "testrun/archives.h"
#include "testrun/coro.h"
#include "testrun/overrun.h"
#include "testrun/python_init.h"

namespace {

uint64_t cpu_ns()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
}

// A timed event that is always due: every interrupt point fires it, and it
// keeps the longest stretch between two of them.
struct point_gaps {
    static inline uint64_t last = 0, longest = 0;
    static inline int id = 0;
    static inline bool on = false;
    static void fire(void *)
    {
        const uint64_t now = cpu_ns();
        longest = std::max(longest, now - last);
        last = cpu_ns();
        if (on)
            id = board::event_after(1, fire, nullptr);
    }
    static void start()
    {
        // Interrupts stay off: a taken interrupt's own work is no stretch of the measured code.
        board::msr_write(board::msr_read() & ~board::MSR_EE);
        on = true;
        longest = 0;
        last = cpu_ns();
        id = board::event_after(1, fire, nullptr);
    }
    static double stop_us()
    {
        on = false;
        board::event_cancel(id);
        longest = std::max(longest, cpu_ns() - last);
        return double(longest) / 1000.0;
    }
};

struct runs {
    double least = 1e300, worst = 0;
    void add(double us)
    {
        least = std::min(least, us);
        worst = std::max(worst, us);
    }
    void report(benchmark::State &state) const
    {
        state.counters["longest_us"] = least;
        state.counters["worst_us"] = worst;
    }
};

bool started = false;
double load_us = 0;

void start_interpreter()
{
    if (started)
        return;
    started = true;
    board::memory_init();
    // The board's memory is there from power-up: no first-touch page faults
    // of the host inside the stretches.
    mlockall(MCL_CURRENT | MCL_FUTURE);
    board_up({.reset = true});
    board::time_set_wall_clock(true);
    // The host's own work (the board has these extensions built in).
    zkqsx_port_load_extensions();
    point_gaps::start();
    zkqsx_python_setup_stdlib_bcg();
    zkqsx_python_init();
    load_us = point_gaps::stop_us();
}

// Library modules a sequence's import typically brings in (not loaded at start-up).
const char *const IMPORTS = "import json, decimal, datetime, traceback, fractions, difflib, textwrap, string, "
                            "csv, heapq, bisect, struct, calendar, shlex, fnmatch, glob, ConfigParser, StringIO\n";

void forget_imports()
{
    PyRun_SimpleString("import sys\n"
                       "for m in ('json', 'decimal', 'datetime', 'traceback', 'fractions', 'difflib', 'textwrap',\n"
                       "          'csv', 'calendar', 'shlex', 'fnmatch', 'glob', 'ConfigParser', 'StringIO'):\n"
                       "    sys.modules.pop(m, None)\n"
                       "for m in [k for k in sys.modules if k.startswith('json.')]:\n"
                       "    sys.modules.pop(m, None)\n");
}

// The interpreter starts once per process: each run in a child of its own.
void BM_stretch_seq_load(benchmark::State &state)
{
    runs r;
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        const pid_t child = fork();
        if (child == 0) {
            start_interpreter();
            ssize_t n = write(fds[1], &load_us, sizeof load_us);
            _exit(n == sizeof load_us ? 0 : 1);
        }
        double us = 0;
        close(fds[1]);
        if (child > 0 && read(fds[0], &us, sizeof us) == sizeof us)
            r.add(us);
        close(fds[0]);
        if (child > 0)
            waitpid(child, nullptr, 0);
    }
    r.report(state);
}
BENCHMARK(BM_stretch_seq_load)->Iterations(8);

// A create with the model stopped: the module bodies run directly, in the background.
void BM_stretch_create_model_stopped(benchmark::State &state)
{
    start_interpreter();
    runs r;
    for (auto _ : state) {
        forget_imports();
        zkqsx_background_section points;
        point_gaps::start();
        PyRun_SimpleString(IMPORTS);
        r.add(point_gaps::stop_us());
    }
    r.report(state);
}
BENCHMARK(BM_stretch_create_model_stopped)->Iterations(20);

// Code on a coroutine under a preempting slice of one tick: every check
// suspends it, so each transfer is one stretch between two checks.
double longest_between_checks(const char *source, int32_t mode)
{
    static const char *code;
    code = source;
    co_record *co = co_create(
        [](co_value) -> co_value {
            PyThreadState *ts = PyThreadState_New(main_thread_state->interp);
            PyThreadState_Swap(ts);
            zkqsx_overrun_hook_install();
            PyRun_SimpleString(code);
            PyThreadState_Swap(main_thread_state);
            PyThreadState_Clear(ts);
            PyThreadState_Delete(ts);
            return 0;
        },
        nullptr, 65536);
    uint64_t longest = 0;
    co_value r;
    do {
        PyTestOverrun_Setup(PYTEST_OVR_PREEMPT, 1e-9);
        if (mode == PYTEST_OVR_RAISE)
            zkqsx_check_interval = 20;  // the step's interval
        const uint64_t t0 = cpu_ns();
        r = co_call(co, 0);
        longest = std::max(longest, cpu_ns() - t0);
        PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
    } while (r == ZKQSX_PREEMPTED);
    co_delete(co);
    return double(longest) / 1000.0;
}

// A create while the model runs: the import in slices (mode 2, every check).
void BM_stretch_create_model_running(benchmark::State &state)
{
    start_interpreter();
    runs r;
    for (auto _ : state) {
        forget_imports();
        r.add(longest_between_checks(IMPORTS, PYTEST_OVR_PREEMPT));
    }
    r.report(state);
}
BENCHMARK(BM_stretch_create_model_running)->Iterations(20);

// A step's code: Python with library calls, at the step's check interval.
void BM_stretch_step(benchmark::State &state)
{
    start_interpreter();
    runs r;
    for (auto _ : state)
        r.add(longest_between_checks("import json, re\n"
                                                           "d = {'a': range(100), 'b': 'x' * 100}\n"
                                                           "for i in range(200):\n"
                                                           "    s = json.dumps(d)\n"
                                                           "    json.loads(s)\n"
                                                           "    re.match(r'(\\w+)=(\\d+)', 'abc=123')\n"
                                                           "    sorted(range(100), reverse=True)\n",
                                                           PYTEST_OVR_RAISE));
    r.report(state);
}
BENCHMARK(BM_stretch_step)->Iterations(20);

}  // namespace
