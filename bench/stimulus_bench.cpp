// Stimulus steps and watcher evaluations: what one sample costs.
#include <benchmark/benchmark.h>

#include <cstring>

#include "platform/cpu.h"
#include "support/board_up.h"
#include "support/python_up.h"
#include "testrun/archives.h"
#include "testrun/overrun.h"
#include "testrun/python_init.h"
#include "testrun/runtime.h"
#include "testrun/sequence.h"

namespace {

// Hands out the __main__ dict as a borrowed reference; the first call brings up the interpreter
// and defines the names the benchmark expressions use.
PyObject *globals()
{
    static PyObject *d = nullptr;
    if (!d) {
        python_board_up();
        // Static, so that both objects given to the sequence set-up outlive this call.
        static double now = 0.0;
        static zkqsx_sequence seq{};
        python_sequence_up(seq, now, "bench");
        d = PyModule_GetDict(PyImport_AddModule("__main__"));
        PyObject *r = PyRun_String("from stimuluslib import *\nimport watcherlib, variable\n"
                                   "a = variable._DynamicVariable('a')\nb = variable._DynamicVariable('b')\n"
                                   "c = variable._DynamicVariable('c')\n",
                                   Py_file_input, d, d);
        if (!r)
            PyErr_Print();
        Py_XDECREF(r);
    }
    return d;
}

// Returns a new reference that the caller must release; on a Python error it prints the error and
// returns null.
PyObject *make(const char *expr)
{
    PyObject *d = globals();
    PyObject *o = PyRun_String(expr, Py_eval_input, d, d);
    if (!o)
        PyErr_Print();
    return o;
}

// Steps the iterator once per benchmark iteration (a new one when it ends).
void step(benchmark::State &state, const char *expr)
{
    PyObject *it = make(expr);
    for (auto _ : state) {
        // The slot is called directly, without a Python-level next(); null means the end or an
        // error, and both are cleared and answered with a new iterator.
        PyObject *v = Py_TYPE(it)->tp_iternext(it);
        if (!v) {
            PyErr_Clear();
            Py_DECREF(it);
            it = make(expr);
            // This pass still counts as an iteration although it yields no value, so per_step
            // includes the cost of rebuilding.
            continue;
        }
        Py_DECREF(v);
    }
    Py_DECREF(it);
    state.counters["per_step"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

void BM_sine_step(benchmark::State &s) { step(s, "Sine(1e9, 1, 0, 0.1, 0)"); }
void BM_noise_step(benchmark::State &s) { step(s, "Noise(1e9, 7, 1, 0)"); }
void BM_saw_step(benchmark::State &s) { step(s, "Saw(1e9, 1, 0, 0.1, 0, 0.5)"); }
// The trailing comma makes the last argument a tuple of one.
void BM_signal_sine_into_variable(benchmark::State &s) { step(s, "SegmentSignal(a, (Sine(1e9, 1, 0, 0.1, 0),))"); }
// A condition of 20 tokens over three variables, met never.
void BM_watcher_evaluation(benchmark::State &s)
{
    // The dict ties the names in the condition to the variable objects defined in globals();
    // Watch() supplies the iterator that step() advances.
    step(s, "watcherlib.Watcher('posedge(a,100)&&b>2||c<=-3&&abs(a-b)<0.5', {'a': a, 'b': b, 'c': c}).Watch()");
}
BENCHMARK(BM_sine_step);
BENCHMARK(BM_noise_step);
BENCHMARK(BM_saw_step);
BENCHMARK(BM_signal_sine_into_variable);
BENCHMARK(BM_watcher_evaluation);

}  // namespace
