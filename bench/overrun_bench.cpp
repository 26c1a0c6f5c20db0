// The time slice's trace hook: what it costs per Python line executed,
// against the interpreter without it.
#include <benchmark/benchmark.h>

#include "platform/cpu.h"
#include "support/board_up.h"
#include "support/python_up.h"
#include "testrun/archives.h"
#include "testrun/overrun.h"
#include "testrun/python_init.h"

namespace {

// Must match the xrange bound in loop_code, which is spelled out in the Python source; per_line
// divides by it.
constexpr long LINES = 10000;  // one line per loop pass

PyObject *loop_code()
{
    static PyObject *code = nullptr;
    // Compiled once and kept for the life of the process, after python_board_up, because compiling
    // needs a running interpreter.
    if (!code) {
        python_board_up();
        code = Py_CompileString("for i in xrange(10000):\n    x = i\n", "<bench>", Py_file_input);
    }
    return code;
}

void run_lines(benchmark::State &state, bool traced)
{
    PyObject *code = loop_code();
    PyObject *d = PyDict_New();
    // A dict from PyDict_New has no builtins, and the loop could not look up xrange without them.
    PyDict_SetItemString(d, "__builtins__", PyEval_GetBuiltins());
    // Both variants share one interpreter, so a hook left on the thread would make the plain run a
    // traced one.
    PyEval_SetTrace(nullptr, nullptr);
    if (traced)
        zkqsx_overrun_hook_install();
    for (auto _ : state) {
        PyTestOverrun_Setup(PYTEST_OVR_RAISE, 1.0);  // armed afresh: a run charges it 10 ms
        PyObject *r = PyEval_EvalCode(reinterpret_cast<PyCodeObject *>(code), d, d);
        benchmark::DoNotOptimize(r);
        Py_XDECREF(r);
    }
    PyEval_SetTrace(nullptr, nullptr);
    PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
    Py_DECREF(d);
    // A run of 1 ms gives 1 ms / 10000 = 100 ns per line.
    state.counters["per_line"] = benchmark::Counter(static_cast<double>(LINES), benchmark::Counter::kIsIterationInvariantRate |
                                                                                    benchmark::Counter::kInvert);
}

void BM_python_line_plain(benchmark::State &state) { run_lines(state, false); }
void BM_python_line_traced(benchmark::State &state) { run_lines(state, true); }
BENCHMARK(BM_python_line_plain);
BENCHMARK(BM_python_line_traced);

}  // namespace
