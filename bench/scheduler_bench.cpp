// One sample's step of a generator tree: a Parallel of N endless leaves under
// the root, each leaf resumed once per step; and the pre-computation service
// stepping N running sequences of one endless generator each.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/cpu.h"
#include "support/board_up.h"
#include "support/python_up.h"
#include "testrun/archives.h"
#include "testrun/python_init.h"
#include "testrun/overrun.h"
#include "testrun/runtime.h"
#include "testrun/scheduler.h"
#include "testrun/sequence.h"

namespace {

// Does its work once per process; PyRun_SimpleString executes in __main__, so leaf and main stay
// there for both benchmarks to look up.
void interpreter()
{
    static bool up = false;
    if (up)
        return;
    up = true;
    python_board_up();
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
    // The references down to main are borrowed, so only gen and root are released at the end.
    PyObject *d = PyModule_GetDict(PyImport_AddModule("__main__"));
    PyObject *main = PyDict_GetItemString(d, "main");
    PyObject *gen = PyObject_CallFunction(main, const_cast<char *>("l"), n);
    SchedulerNode *root = zkqsxscheduler_create_sequence(gen);
    traverse_generator_tree_recursive(root);  // spawns the branches
    // The leaves yield forever, so the tree does not finish and each pass resumes the same n
    // leaves.
    for (auto _ : state)
        benchmark::DoNotOptimize(traverse_generator_tree_recursive(root));
    delete_generator_tree_recursive(root, 0);
    Py_DECREF(root);
    Py_DECREF(gen);
    // Only leaves are counted: the time of the root and the Parallel is spread over them, so at n
    // = 1 a single leaf carries it all, at n = 100 a hundredth.
    state.counters["ns_per_node"] = benchmark::Counter(static_cast<double>(n),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_tree_step)->Arg(1)->Arg(10)->Arg(100);

void BM_sequence_step(benchmark::State &state)
{
    interpreter();
    const long n = state.range(0);
    PyObject *d = PyModule_GetDict(PyImport_AddModule("__main__"));
    PyObject *leaf = PyDict_GetItemString(d, "leaf");
    // Sized up front and not grown afterwards, because the sequence list is handed the address of
    // each record.
    std::vector<zkqsx_sequence> records(static_cast<size_t>(n));
    for (auto &r : records) {
        r = {};
        r.state = sesRunning;
        r.channel = scPreComputation;
        r.thread_state = PyThreadState_New(main_thread_state->interp);
        // The hook is installed while the record's own thread state is current, since Python keeps
        // the trace function per thread state; the main one is put back before the generator is
        // made.
        PyThreadState_Swap(r.thread_state);
        zkqsx_overrun_hook_install();
        PyThreadState_Swap(main_thread_state);
        r.main_generator = PyObject_CallObject(leaf, nullptr);
        r.scheduler_root = zkqsxscheduler_create_sequence(r.main_generator);
        zkqsx_sequencelist_insert(&r);
    }
    // Set once all n records are filled in and linked, and cleared after the last one is gone.
    zkqsx_initialized = 1;
    for (auto _ : state)
        zkqsx_foreground_precomputation();
    for (auto &r : records) {
        // Taken off the list before its resources go, so the list does not hold a half-released
        // record; Python requires a thread state to be cleared before it is deleted.
        zkqsx_sequencelist_remove(&r);
        zkqsx_delete_sequence_recources(&r);
        PyThreadState_Clear(r.thread_state);
        PyThreadState_Delete(r.thread_state);
    }
    zkqsx_initialized = 0;
    state.counters["ns_per_sequence"] = benchmark::Counter(static_cast<double>(n),
                                                           benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
}
BENCHMARK(BM_sequence_step)->Arg(1)->Arg(10)->Arg(50);

}  // namespace
