// One sample's step of a generator tree: a Parallel of N endless leaves under
// the root, each leaf resumed once per step.
#include <benchmark/benchmark.h>

#include "platform/cpu.h"
#include "support/board_up.h"
#include "testrun/archives.h"
#include "testrun/python_init.h"
#include "testrun/scheduler.h"

namespace {

void interpreter()
{
    static bool up = false;
    if (up)
        return;
    up = true;
    board::memory_init();
    board_up({.reset = true});
    board::time_advance(1000);
    zkqsx_python_setup_stdlib_bcg();
    zkqsx_python_init();
    PyRun_SimpleString("from scheduler import Parallel\n"
                       "def leaf():\n"
                       "    while True:\n"
                       "        yield\n"
                       "def main(n):\n"
                       "    yield Parallel(*[leaf() for i in range(n)])\n");
}

void BM_tree_step(benchmark::State &state)
{
    interpreter();
    const long n = state.range(0);
    PyObject *d = PyModule_GetDict(PyImport_AddModule("__main__"));
    PyObject *main = PyDict_GetItemString(d, "main");
    PyObject *gen = PyObject_CallFunction(main, const_cast<char *>("l"), n);
    SchedulerNode *root = zkqsxscheduler_create_sequence(gen);
    traverse_generator_tree_recursive(root);  // spawns the branches
    for (auto _ : state)
        benchmark::DoNotOptimize(traverse_generator_tree_recursive(root));
    delete_generator_tree_recursive(root, 0);
    Py_DECREF(root);
    Py_DECREF(gen);
    state.counters["ns_per_node"] = benchmark::Counter(static_cast<double>(n),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_tree_step)->Arg(1)->Arg(10)->Arg(100);

}  // namespace
