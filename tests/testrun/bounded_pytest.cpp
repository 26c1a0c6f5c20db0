// Every road on which the runtime runs a sequence's Python code ends, also
// when that code loops for ever and catches its own overrun: steps, module
// bodies, removal and finalizers, exception texts, the start's unpickling and
// call, a stop's release and the collector. After each the runtime serves
// the next sequence.
#include <functional>
#include <string>

#include "sequence_fixture.h"
#include "testrun/overrun.h"
#include "testrun/python_init.h"
#include "testrun/runtime.h"
#include "testrun/sequence_commands.h"
#include "testrun/zkqsx_heap.h"

namespace {

// A loop that swallows every exception, TestOverrunError included. Its inner
// loop has trace events: it takes up whatever is left of the check interval
// after a catch, so every later check falls inside the try. It looks up no
// global name: a finalizer may run it while its module is being cleared.
// It marks that it ran (in `__main__`, the one module a removal never puts
// back): no road passes without running it.
const char *const LOOP = "def loop(main=__import__('__main__')):\n"
                         "    main.loop_ran = 1\n"
                         "    n = 0\n"
                         "    while 1:\n"
                         "        try:\n"
                         "            while n >= 0:\n"
                         "                pass\n"
                         "        except:\n"
                         "            pass\n";
// A finalizer that keeps its own reference to the loop.
const char *const ENDLESS_DEL = "class D(object):\n    def __del__(self, loop=loop): loop()\n";

struct road {
    const char *name;
    std::string source;
    bool model_running;
    // Drives the road with the fixture; checks what the road leaves.
    std::function<void(class BoundedRoadTest &, zkqsx_sequence *)> drive;
};

class BoundedRoadTest : public SequenceTest, public ::testing::WithParamInterface<road> {
public:
    using SequenceTest::create;
    using SequenceTest::import;
    using SequenceTest::last_exception;
    using SequenceTest::model_running;
    using SequenceTest::run;
    using SequenceTest::sample;

    // Samples until `done` or the limit; the samples it took.
    int samples_until(const std::function<bool()> &done, int limit = 4000)
    {
        int n = 0;
        while (!done() && n < limit) {
            sample();
            ++n;
        }
        return n;
    }
};

void remove_and_wait(BoundedRoadTest &t, zkqsx_sequence *seq)
{
    int32_t result = 0;
    sequence_removed = 0;
    ASSERT_EQ(zkqsx_delete_sequence(seq, &result), 0);
    t.samples_until([] { return sequence_removed != 0; });
    EXPECT_EQ(sequence_removed, 1);
    EXPECT_EQ(unimport_sequence_handle, nullptr);
    sequence_removed = 0;
}

// Steps until the sequence ends (at most `samples`); it ends on `error`.
void step_until(BoundedRoadTest &t, zkqsx_sequence *seq, const char *error, int samples)
{
    ASSERT_EQ(t.import(seq), 0);
    t.run(seq);
    t.samples_until([seq] { return seq->state != sesRunning; }, samples);
    EXPECT_EQ(seq->state, sesError);
    EXPECT_EQ(t.last_exception(seq)[0], error);
}

void step_until_error(BoundedRoadTest &t, zkqsx_sequence *seq) { step_until(t, seq, "TestOverrunError", 10); }

// The slice ends the step, however full earlier tests left the heap: what
// they left is collected first, so that the number's blocks fit the board's
// heap and the first of them past the slice is refused as an overrun.
void large_objects_until_error(BoundedRoadTest &t, zkqsx_sequence *seq)
{
    ASSERT_EQ(py_run("__import__('gc').collect()\n"), "");
    ASSERT_GE(largest_free_piece(), 16u << 20) << "what earlier tests left on the heap";
    step_until_error(t, seq);
}

// The heap runs out after many steps; once the sequence is removed the
// runtime collects what it left (the collector is off, and garbage that
// nothing collects would keep every later command out of memory).
void out_of_memory(BoundedRoadTest &t, zkqsx_sequence *seq)
{
    step_until(t, seq, "MemoryError", 100000);
    remove_and_wait(t, seq);
    zkqsx_check_call_gc_collector();  // the command server's pass
}

std::string with_loop(const std::string &rest) { return std::string(LOOP) + rest; }

const road roads[] = {
    {"StepCatchingItsOverrun", with_loop("def MainGenerator():\n    loop()\n    yield\n"), true, step_until_error},
    {"StepOfTheOtherChannel", with_loop("def MainGenerator():\n    yield\n    loop()\n    yield\n"), true,
     [](BoundedRoadTest &t, zkqsx_sequence *seq) {
         seq->channel = scPostComputation;
         step_until_error(t, seq);
     }},
    {"ModuleBodyModelRunning", with_loop("def MainGenerator():\n    yield\nloop()\n"), true,
     [](BoundedRoadTest &t, zkqsx_sequence *seq) {
         const int r = t.import(seq);
         EXPECT_TRUE(r == ZKQSX_ERR_IMPORT_TIMEOUT || r == ZKQSX_ERR_IMPORT_FAILED) << r;
         t.samples_until([] { return import_sequence_handle == nullptr; }, 10);
         EXPECT_EQ(import_sequence_handle, nullptr);
         EXPECT_EQ(seq->state, sesError);
     }},
    {"ModuleBodyModelStopped", with_loop("def MainGenerator():\n    yield\nloop()\n"), false,
     [](BoundedRoadTest &t, zkqsx_sequence *seq) {
         EXPECT_EQ(t.import(seq), ZKQSX_ERR_IMPORT_FAILED);
         EXPECT_EQ(import_sequence_handle, nullptr);
         EXPECT_EQ(t.last_exception(seq)[0], "TestOverrunError");
     }},
    {"FinalizerAtRemoveModelStopped",
     with_loop(std::string(ENDLESS_DEL) + "keep = D()\ndef MainGenerator():\n    yield\n"), false,
     [](BoundedRoadTest &t, zkqsx_sequence *seq) {
         EXPECT_EQ(t.import(seq), 0);
         remove_and_wait(t, seq);
     }},
    {"FinalizerAtRemoveModelRunning",
     with_loop(std::string(ENDLESS_DEL) + "keep = D()\ndef MainGenerator():\n    yield\n"), true,
     [](BoundedRoadTest &t, zkqsx_sequence *seq) {
         EXPECT_EQ(t.import(seq), 0);
         remove_and_wait(t, seq);
     }},
    {"ExceptionText",
     with_loop("class E(Exception):\n    def __str__(self):\n        loop()\n"
               "def MainGenerator():\n    yield\n    raise E()\n"),
     true,
     [](BoundedRoadTest &t, zkqsx_sequence *seq) {
         ASSERT_EQ(t.import(seq), 0);
         t.run(seq);
         t.samples_until([seq] { return seq->state != sesRunning; }, 10);
         EXPECT_EQ(seq->state, sesError);
         // Asked for in the background, with no slice of its own.
         t.model_running(false);
         EXPECT_EQ(t.last_exception(seq)[0], "E");
     }},
    {"StopReleasesAGeneratorThatLoopsInFinally",
     with_loop("def MainGenerator(loop=loop):\n    try:\n        while 1: yield\n    finally:\n        loop()\n"),
     false,
     [](BoundedRoadTest &t, zkqsx_sequence *seq) {
         ASSERT_EQ(t.import(seq), 0);
         t.run(seq);
         t.sample();  // started: suspended inside its try
         t.model_running(false);
         int32_t result = 0;
         zkqsx_sequence_command(ZKQSX_SEQ_STOP, seq, nullptr, 0, &result);
         EXPECT_EQ(result, 0);
         EXPECT_EQ(seq->state, sesStopped);
         EXPECT_EQ(delete_resources_state, 0);
     }},
    {"FinishedGeneratorReleasedInTheStep",
     with_loop(std::string(ENDLESS_DEL) + "def MainGenerator():\n    d = D()\n    yield\n"),
     true,
     [](BoundedRoadTest &t, zkqsx_sequence *seq) {
         ASSERT_EQ(t.import(seq), 0);
         t.run(seq);
         t.samples_until([seq] { return seq->state != sesRunning; }, 10);
         EXPECT_EQ(seq->state, sesTerminated);
         EXPECT_EQ(delete_resources_state, 0);
     }},
    {"StartArgumentUnpickling", with_loop("def MainGenerator(a):\n    yield\n"), false,
     [](BoundedRoadTest &t, zkqsx_sequence *seq) {
         EXPECT_EQ(t.import(seq), 0);
         const std::string pickle = "cMyTest_00001\nloop\n(tR.";
         int32_t result = 0;
         zkqsx_sequence_command(ZKQSX_SEQ_START, seq, pickle.data(), static_cast<int32_t>(pickle.size()), &result);
         EXPECT_NE(result, 0);
     }},
    {"MainGeneratorThatIsNoFunction",
     with_loop("class M(object):\n    def __call__(self):\n        loop()\nMainGenerator = M()\n"), false,
     [](BoundedRoadTest &t, zkqsx_sequence *seq) {
         EXPECT_EQ(t.import(seq), 0);
         int32_t result = 0;
         zkqsx_sequence_command(ZKQSX_SEQ_START, seq, nullptr, 0, &result);
         EXPECT_NE(result, 0);
         EXPECT_EQ(seq->state, sesError);
         EXPECT_EQ(t.last_exception(seq)[0], "TestOverrunError");
     }},
    {"CollectorFinalizer",
     with_loop(std::string(ENDLESS_DEL) +
               "class C(object): pass\n"
               "c = C()\nc.me = c\nc.d = D()\ndel c\n"
               "def MainGenerator():\n    yield\n"),
     false,
     [](BoundedRoadTest &t, zkqsx_sequence *seq) {
         EXPECT_EQ(t.import(seq), 0);
         remove_and_wait(t, seq);
         zkqsx_call_gc_after_removing_sequences = 1;
         zkqsx_set_call_gc_collector();
         zkqsx_check_call_gc_collector();
         zkqsx_call_gc_after_removing_sequences = 0;
         EXPECT_EQ(zkqsx_call_gc, 0);
     }},
    // The board heap runs out in small pieces that nothing collects: the
    // step meets MemoryError, wherever the interpreter was when it came.
    {"HeapRunsOutInSmallCycles",
     std::string("import gc\n"
               "def MainGenerator(main=__import__('__main__')):\n"
               "    main.loop_ran = 1\n"
               "    gc.disable()\n"
               "    while 1:\n"
               "        for i in xrange(50):\n"
               "            a = []; b = [a, 'x' * 100]; a.append(b)\n"
               "        yield\n"),
     true, out_of_memory},
    // The sequence that ran the heap out stays listed (its state and
    // exception are still to be read): the command server's pass collects
    // its garbage all the same, as no step is left to run.
    {"HeapRunsOutAndTheSequenceStaysListed",
     std::string("def MainGenerator(main=__import__('__main__')):\n"
                 "    main.loop_ran = 1\n"
                 "    while 1:\n"
                 "        for i in xrange(50):\n"
                 "            a = []; b = [a, 'x' * 100]; a.append(b)\n"
                 "        yield\n"),
     true,
     [](BoundedRoadTest &t, zkqsx_sequence *seq) {
         step_until(t, seq, "MemoryError", 100000);
         zkqsx_check_call_gc_collector();
         EXPECT_EQ(zkqsx_heap_ran_out, 0);
     }},
    // The module keeps what the step took: the heap is still full while the
    // runtime records the error, reports it and removes the sequence.
    {"HeapStaysFullAfterTheError",
     std::string("kept = []\n"
                 "def MainGenerator(main=__import__('__main__')):\n"
                 "    main.loop_ran = 1\n"
                 "    while 1:\n"
                 "        kept.extend(map(list, [(1,)] * 5000))\n"
                 "        yield\n"),
     true, out_of_memory},
    // A recursion as deep as the stack allows, run again and again, with
    // each run's frames kept by its traceback.
    {"HeapRunsOutInADeepRecursion",
     std::string("import sys\n"
                 "def deep(n):\n"
                 "    k = map(list, [(n,)] * 50)\n"
                 "    return deep(n + 1)\n"
                 "def MainGenerator(main=__import__('__main__')):\n"
                 "    main.loop_ran = 1\n"
                 "    sys.setrecursionlimit(1200)\n"
                 "    kept = []\n"
                 "    while 1:\n"
                 "        try:\n"
                 "            deep(0)\n"
                 "        except RuntimeError:\n"
                 "            kept.append(sys.exc_info()[2])\n"
                 "        yield\n"),
     true, out_of_memory},
    // Native work that builds large objects (a big number's digits) counts
    // the memory it writes, as the board would take to write it: the step
    // ends in its slice, not when the arithmetic is done. Each number takes
    // well under a megabyte, so that the heap's room never decides the end.
    {"NativeWorkOnLargeObjects",
     std::string("def MainGenerator(main=__import__('__main__')):\n"
                 "    main.loop_ran = 1\n"
                 "    while 1:\n"
                 "        x = 10 ** (10 ** 6)\n"
                 "    yield\n"),
     true, large_objects_until_error},
};

TEST_P(BoundedRoadTest, EndsAndTheNextSequenceRuns)
{
    const road &r = GetParam();
    model_running(r.model_running);
    ASSERT_EQ(py_run("loop_ran = 0\n"), "");
    zkqsx_sequence *seq = create(r.source);
    ASSERT_NE(seq, nullptr);
    if (r.drive)
        r.drive(*this, seq);
    EXPECT_EQ(py_eval_in("__import__('__main__').loop_ran"), "1");
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(PyThreadState_Get(), main_thread_state);
    PyErr_Clear();
    // The runtime goes on: another sequence imports, steps and finishes.
    zkqsx_sequence *next = create("def MainGenerator(main=__import__('__main__')):\n    main.next_ran = 1\n    yield\n");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(import(next), 0);
    run(next);
    model_running(true);
    samples_until([next] { return next->state != sesRunning; }, 10);
    EXPECT_EQ(next->state, sesTerminated);
    EXPECT_EQ(py_eval_in("__import__('__main__').next_ran"), "1");
}

INSTANTIATE_TEST_SUITE_P(Roads, BoundedRoadTest, ::testing::ValuesIn(roads),
                         [](const ::testing::TestParamInfo<road> &info) { return std::string(info.param.name); });

}  // namespace
