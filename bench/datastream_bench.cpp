// One sample of a data-stream replay: the host's packet into the pipe and
// the iterator's step that takes it and writes three variables.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstring>
#include <string>

#include "host/mqueue.h"
#include "platform/cpu.h"
#include "platform/endian.h"
#include "support/board_up.h"
#include "support/python_up.h"
#include "testrun/archives.h"
#include "testrun/datastream.h"
#include "testrun/overrun.h"
#include "testrun/python_init.h"
#include "testrun/runtime.h"
#include "testrun/sequence.h"

namespace {

// The step clock of the replay: globals() hands its address to zkqsx_current_time, so the loop
// moves time on by writing here. It has to outlive every replay, hence a namespace variable rather
// than a local.
double now = 0.0;
zkqsx_sequence seq{};

// Brings Python and the board up on the first call only; both benchmarks then share the one
// __main__ dictionary. The pointer is borrowed, with no reference to drop, since the interpreter's
// module table keeps __main__ alive.
PyObject *globals()
{
    static PyObject *d = nullptr;
    if (!d) {
        python_board_up();
        zkqsx_step_size = 0.005;
        zkqsx_current_time = &now;
        std::strcpy(seq.name, "bench");
        d = PyModule_GetDict(PyImport_AddModule("__main__"));
    }
    return d;
}

std::string packet(int32_t counter)
{
    // A 20-byte header and 32 bytes of payload: four big-endian doubles, the sample's time and one
    // value for each of the three variables. Counter 2 gives 0.01, 2.5, 3.0 and 3.5. Header bytes
    // not stored below stay zero.
    std::string p(20 + 32, '\0');
    auto *b = reinterpret_cast<uint8_t *>(p.data());
    store_be32(b + 4, uint32_t(counter));
    store_be32(b + 8, 32);
    for (int k = 0; k < 4; ++k)
        store_be64(b + 20 + 8 * k, std::bit_cast<uint64_t>(k == 0 ? counter * 0.005 : counter + k * 0.5));
    return p;
}

void replay(benchmark::State &state, int mode)
{
    PyObject *d = globals();
    seq.state = sesImporting;
    current_sequence = &seq;
    const std::string make = "import datastream, variable\n"
                             "m = datastream.CreateVariableMap('t')\n"
                             "for n in 'abc':\n"
                             "    m.AddVariable(n, variable._DynamicVariable('bench_' + n))\n"
                             "s = datastream.MatFile('b.mat', m, ReplayMode=" + std::to_string(mode) + ")\n";
    PyObject *r = PyRun_String(make.c_str(), Py_file_input, d, d);
    if (!r)
        PyErr_Print();
    Py_XDECREF(r);
    // A borrowed reference: the dictionary's "s" keeps the stream alive until the del at the end.
    auto *ds = reinterpret_cast<zkqsx_datastream *>(PyDict_GetItemString(d, "s"));
    int32_t counter = 0;
    // Three samples go in before the pipe is filled, and the loop carries the same counter on.
    // With the clock at 0 the first timed packet is number 3, stamped 0.015 s, so the data stays
    // three steps ahead of the clock.
    for (; counter < 3; ++counter) {
        const std::string p = packet(counter);
        mqueue_send(ds->pipe->receive, p.data(), uint32_t(p.size()));
    }
    if (zkqsx_datastream_fill_pipe(&seq) != 0)
        PyErr_Print();
    // An earlier run leaves the shared clock advanced, while the packets' times start again at 0.
    now = 0.0;
    PyObject *it = PyObject_CallMethod(reinterpret_cast<PyObject *>(ds), const_cast<char *>("Replay"), nullptr);
    for (auto _ : state) {
        const std::string p = packet(counter++);
        mqueue_send(ds->pipe->receive, p.data(), uint32_t(p.size()));
        // Calling the slot directly leaves out Python's own call overhead. Null means an error or
        // the end of the iteration; both stop the loop.
        PyObject *v = Py_TYPE(it)->tp_iternext(it);
        if (!v) {
            PyErr_Print();
            break;
        }
        Py_DECREF(v);
        now += 0.005;
    }
    Py_XDECREF(it);
    // Drops the last names for the stream and the map, so the next run, which reuses the same
    // names, starts from new objects.
    r = PyRun_String("del s, m\n", Py_file_input, d, d);
    Py_XDECREF(r);
    state.counters["per_sample"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
}

void BM_replay_strict_sample(benchmark::State &s) { replay(s, 0); }
void BM_replay_linear_sample(benchmark::State &s) { replay(s, 2); }
BENCHMARK(BM_replay_strict_sample);
BENCHMARK(BM_replay_linear_sample);

}  // namespace
