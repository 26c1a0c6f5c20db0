// The runtime's own native code under what sequence code can build: a board
// heap used up to its last bytes, a generator tree thousands of levels deep,
// removals beside a sequence that keeps running. No such sequence ends the
// image, and each removal gives its memory back.
#include <functional>
#include <string>
#include <vector>

#include "frame/heap.h"
#include "frame/timebase.h"
#include "sequence_fixture.h"
#include "testrun/overrun.h"
#include "testrun/python_init.h"
#include "testrun/runtime.h"
#include "testrun/scheduler.h"
#include "testrun/sequence_commands.h"
#include "testrun/stdout.h"
#include "testrun/zkqsx_heap.h"
#include "testrun/hostcall.h"

namespace {

// Takes the board heap in pieces of 60000 bytes down to 2, each refusal
// caught, and keeps them until its generator is released.
// Takes the board heap in pieces of 60000 bytes down to 1, then in the
// smallest objects there are, each refusal caught; the slots are there
// before, so keeping a piece needs no memory.
const char *const FILL_HEAP = "def fill():\n"
                              "    kept, n, i = [None] * 200000, 60000, 0\n"
                              "    while n >= 1:\n"
                              "        try:\n"
                              "            while 1:\n"
                              "                kept[i] = bytearray(n); i += 1\n"
                              "        except MemoryError:\n"
                              "            n //= 2\n"
                              "    for small in (lambda: (), object, object):\n"
                              "        try:\n"
                              "            while 1:\n"
                              "                kept[i] = small(); i += 1\n"
                              "        except MemoryError:\n"
                              "            pass\n"
                              "    return kept\n";

// Each state waits a sample, then yields the next state's generator: after
// `depth` samples the tree is `depth` levels deep.
std::string state_machine(int depth)
{
    return "def state(n):\n"
           "    if n < " +
           std::to_string(depth) +
           ":\n"
           "        yield\n"
           "        yield state(n + 1)\n"
           "    else:\n"
           "        while 1: yield\n"
           "def MainGenerator():\n"
           "    yield state(0)\n";
}

class NativeFaultTest : public SequenceTest {
protected:
    // The built-ins as start-up left them, so that the runtime's check after
    // each step compares them all (the fixture's `_spend` came later).
    void builtins_of_start_up()
    {
        ASSERT_EQ(py_run("import __builtin__\n__builtin__.__dict__.pop('_spend', None)\n"), "");
        ASSERT_FALSE(zkqsx_shared_state_changed());
    }
    void remove(zkqsx_sequence *seq)
    {
        int32_t result = 0;
        sequence_removed = 0;
        ASSERT_EQ(zkqsx_delete_sequence(seq, &result), 0);
        for (int i = 0; i < 10000 && !sequence_removed; ++i)
            sample();
        zkqsx_finish_pending_operations();
        EXPECT_EQ(unimport_sequence_handle, nullptr);
        sequence_removed = 0;
    }
    // A sequence that runs for good beside the others (a monitoring loop, as
    // on a bench), the model running.
    zkqsx_sequence *running_monitor(const char *source = "def MainGenerator():\n    while 1: yield\n")
    {
        model_running(true);
        zkqsx_sequence *monitor = create(source, scPreComputation, 0, "Monitor");
        EXPECT_NE(monitor, nullptr);
        if (!monitor || import(monitor) != 0) {
            ADD_FAILURE() << "no monitor";
            return nullptr;
        }
        run(monitor);
        return monitor;
    }
    // Another sequence imports, runs and ends: the runtime goes on.
    void next_sequence_runs()
    {
        zkqsx_sequence *next = create("def MainGenerator():\n    yield\n");
        ASSERT_NE(next, nullptr);
        ASSERT_EQ(import(next), 0);
        run(next);
        model_running(true);
        for (int i = 0; i < 10 && next->state == sesRunning; ++i)
            sample();
        EXPECT_EQ(next->state, sesTerminated);
        remove(next);
    }
};

// The step fills the heap and yields; the runtime's own work after the step
// and in the next ones finds not a byte left (every later allocation is
// refused, as by a heap full to its last byte).
TEST_F(NativeFaultTest, StepsWithTheHeapFullToItsLastByte)
{
    builtins_of_start_up();
    model_running(true);
    zkqsx_sequence *seq = create(std::string(FILL_HEAP) + "def MainGenerator():\n"
                                                          "    try:\n"
                                                          "        kept = fill()\n"
                                                          "    except MemoryError:\n"
                                                          "        pass\n"
                                                          "    while 1:\n"
                                                          "        yield\n");
    ASSERT_NE(seq, nullptr);
    ASSERT_EQ(import(seq), 0);
    run(seq);
    heap_fail_nth_alloc(1, true);
    for (int i = 0; i < 5; ++i)
        sample();
    heap_fail_nth_alloc(0);
    EXPECT_TRUE(seq->state == sesRunning || seq->state == sesError) << seq->state;
    sample();
    remove(seq);
    zkqsx_check_call_gc_collector();
    next_sequence_runs();
}

// Text a sequence prints as unicode reaches its follower as UTF-8, as a
// console would show it: print, write, formatting with a unicode value and
// what json hands out; so does its error output in the log.
TEST_F(NativeFaultTest, UnicodeIsPrintedAsUtf8)
{
    model_running(true);
    zkqsx_sequence *seq = create("import sys, json\n"
                                 "def MainGenerator():\n"
                                 "    print u'\\xe9'\n"
                                 "    sys.stdout.write(u'x')\n"
                                 "    print '%s' % u'y'\n"
                                 "    print json.loads('\"z\"')\n"
                                 "    print u'\\u20ac', 1\n"
                                 "    sys.stderr.write(u'\\xe9 in the log\\n')\n"
                                 "    yield\n");
    ASSERT_NE(seq, nullptr);
    ASSERT_EQ(import(seq), 0);
    run(seq);
    sample();
    sample();
    EXPECT_EQ(seq->state, sesTerminated) << last_exception(seq)[1];
    std::string printed;
    for (zkqsx_stdout_entry *e = zkqsx_message_list; e; e = e->next)
        if (e->owner == seq)
            printed += PyString_AsString(e->text);
    EXPECT_EQ(printed, "\xc3\xa9xyz\xe2\x82\xac 1");
    bool logged = false;
    for (const testrun_msg &m : testrun_msgs()) {
        EXPECT_EQ(m.text.find("Invalid Input"), std::string::npos) << m.text;
        logged = logged || m.text == "\xc3\xa9 in the log";
    }
    EXPECT_TRUE(logged);
}

// Both streams do what a file does for the code that writes to them: flush,
// isatty and writelines, and bytes in a bytearray, buffer or memoryview; the
// step goes on, and nothing is lost as invalid input.
TEST_F(NativeFaultTest, TheStreamsAreFileLike)
{
    model_running(true);
    zkqsx_sequence *seq = create("import sys\n"
                                 "def MainGenerator(main=__import__('__main__')):\n"
                                 "    main.answers = []\n"
                                 "    for f in sys.stdout, sys.stderr:\n"
                                 "        main.answers += [f.flush(), f.isatty()]\n"
                                 "    sys.stdout.writelines(['a', u'b', bytearray('c')])\n"
                                 "    sys.stdout.write(buffer('d'))\n"
                                 "    sys.stdout.write(memoryview('e\\n'))\n"
                                 "    sys.stderr.writelines(iter(['f', buffer('g\\n')]))\n"
                                 "    main.answers.append(sys.stdout.write(1))\n"
                                 "    yield\n");
    ASSERT_NE(seq, nullptr);
    ASSERT_EQ(import(seq), 0);
    run(seq);
    sample();
    sample();
    EXPECT_EQ(seq->state, sesTerminated) << last_exception(seq)[0] << ": " << last_exception(seq)[1];
    EXPECT_EQ(py_eval_in("answers"), "[None, False, None, False, False]");
    std::string printed;
    for (zkqsx_stdout_entry *e = zkqsx_message_list; e; e = e->next)
        if (e->owner == seq)
            printed += PyString_AsString(e->text);
    EXPECT_EQ(printed, "abcde\n");
    int invalid = 0;
    bool logged = false;
    for (const testrun_msg &m : testrun_msgs()) {
        invalid += m.text.find("Invalid Input") != std::string::npos;
        logged = logged || m.text == "fg";
    }
    EXPECT_EQ(invalid, 1);  // the int
    EXPECT_TRUE(logged);
}

// The text of an exception raised with unicode reaches the exception block
// and the log in UTF-8, as printed lines do; one whose text cannot be made at
// all leaves its name.
TEST_F(NativeFaultTest, ExceptionTextsInUnicodeAreKept)
{
    const struct {
        const char *raise;
        const char *name, *value;
    } cases[] = {
        {"raise ValueError(u'caf\\xe9')", "ValueError", "caf\xc3\xa9"},
        {"raise KeyError(u'\\u20ac')", "KeyError", "u'\\u20ac'"},
        {"raise E()", "E", ""},
    };
    model_running(true);
    for (const auto &c : cases) {
        zkqsx_sequence *seq = create(std::string("class E(Exception):\n"
                                                 "    def __str__(self): raise RuntimeError('no text')\n"
                                                 "def MainGenerator():\n    ") +
                                     c.raise + "\n    yield\n");
        ASSERT_NE(seq, nullptr);
        ASSERT_EQ(import(seq), 0);
        run(seq);
        sample();
        EXPECT_EQ(seq->state, sesError) << c.raise;
        EXPECT_EQ(last_exception(seq)[0], c.name) << c.raise;
        EXPECT_EQ(last_exception(seq)[1], c.value) << c.raise;
        remove(seq);
    }
}

// A removal gives its memory back while another sequence runs (a monitoring
// loop, as on a bench): its module's cycles are collected between the steps,
// not once no sequence runs any more.
TEST_F(NativeFaultTest, RemovalsBesideARunningSequenceKeepTheHeapFlat)
{
    zkqsx_sequence *monitor = nullptr;
    ASSERT_NO_FATAL_FAILURE(monitor = running_monitor());
    // A module that holds a large list that holds itself.
    const char *const cyclic = "big = [0] * 20000\nbig.append(big)\ndef MainGenerator():\n    yield\n";
    auto cycle = [&] {
        zkqsx_sequence *s = create(cyclic);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(import(s), 0) << last_exception(s)[1];
        remove(s);
        zkqsx_check_call_gc_collector();  // the command server's pass
        archives_.clear();
    };
    for (int i = 0; i < 10; ++i)
        ASSERT_NO_FATAL_FAILURE(cycle());
    const uint32_t used = dlmalloc_bytes_in_use(), largest = largest_free_piece();
    const int cycles = 1000;
    for (int i = 0; i < cycles; ++i)
        ASSERT_NO_FATAL_FAILURE(cycle()) << "cycle " << i;
    EXPECT_EQ(monitor->state, sesRunning);
    EXPECT_LE(dlmalloc_bytes_in_use(), used + 64 * 1024)
        << "kept per cycle: " << (dlmalloc_bytes_in_use() - used) / cycles << " bytes";
    EXPECT_GE(largest_free_piece() + 64 * 1024, largest);
}

// Removals of sequences whose lives overlap (the second is created before the
// first goes, and either goes first), beside a running monitor: each gives
// its memory back, also the one that lived through the other's removal or
// through a full collection in the background (the model stopped a moment).
TEST_F(NativeFaultTest, OverlappingRemovalsBesideARunningSequenceKeepTheHeapFlat)
{
    zkqsx_sequence *monitor = nullptr;
    ASSERT_NO_FATAL_FAILURE(monitor = running_monitor());
    // 2.8 MB of list that holds itself, and a small one.
    const char *const big = "big = [0] * 350000\nbig.append(big)\ndef MainGenerator():\n    yield\n";
    const char *const small = "def MainGenerator():\n    yield\n";
    const struct {
        const char *name;
        bool first_goes_first, full_collection_between;
    } cases[] = {
        {"the second removed first", false, false},
        {"the first removed first", true, false},
        {"a full collection while both live", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto round = [&] {
            zkqsx_sequence *t1 = create(big, scPreComputation, 0, "Tone");
            ASSERT_NE(t1, nullptr);
            ASSERT_EQ(import(t1), 0) << last_exception(t1)[1];
            zkqsx_sequence *t2 = create(small, scPreComputation, 0, "Ttwo");
            ASSERT_NE(t2, nullptr);
            ASSERT_EQ(import(t2), 0) << last_exception(t2)[1];
            if (c.full_collection_between) {
                model_running(false);
                zkqsx_sequence *t3 = create(small, scPreComputation, 0, "Tthree");
                ASSERT_NE(t3, nullptr);
                ASSERT_EQ(import(t3), 0);
                remove(t3);
                zkqsx_check_call_gc_collector();
                model_running(true);
            }
            const uint32_t both = dlmalloc_bytes_in_use();
            zkqsx_sequence *const order[] = {c.first_goes_first ? t1 : t2, c.first_goes_first ? t2 : t1};
            for (zkqsx_sequence *s : order) {
                remove(s);
                sample();
                zkqsx_check_call_gc_collector();  // the command server's pass
            }
            // The big list is back at once, not at some later full collection.
            ASSERT_LE(dlmalloc_bytes_in_use() + 2500000, both);
            archives_.clear();
        };
        for (int i = 0; i < 3; ++i)
            ASSERT_NO_FATAL_FAILURE(round());
        const uint32_t used = dlmalloc_bytes_in_use();
        const int rounds = 200;
        for (int i = 0; i < rounds; ++i)
            ASSERT_NO_FATAL_FAILURE(round()) << "round " << i;
        EXPECT_EQ(monitor->state, sesRunning);
        EXPECT_LE(dlmalloc_bytes_in_use(), used + 64 * 1024)
            << "kept per round: " << (dlmalloc_bytes_in_use() - used) / rounds << " bytes";
    }
}

// The same beside a monitor that collects the young generations itself
// while both live: what survives its collection is still the removed
// sequence's to give back.
TEST_F(NativeFaultTest, OverlappingRemovalsBesideAMonitorCollectingYoungGenerationsKeepTheHeapFlat)
{
    zkqsx_sequence *monitor = nullptr;
    ASSERT_NO_FATAL_FAILURE(monitor = running_monitor("import gc\n"
                                                      "def MainGenerator():\n"
                                                      "    while 1:\n"
                                                      "        gc.collect(1)\n"
                                                      "        yield\n"));
    const char *const big = "big = [0] * 350000\nbig.append(big)\ndef MainGenerator():\n    yield\n";
    const char *const small = "def MainGenerator():\n    yield\n";
    auto round = [&] {
        zkqsx_sequence *t1 = create(big, scPreComputation, 0, "Tone");
        ASSERT_EQ(import(t1), 0) << last_exception(t1)[1];
        zkqsx_sequence *t2 = create(small, scPreComputation, 0, "Ttwo");
        ASSERT_EQ(import(t2), 0) << last_exception(t2)[1];
        for (int i = 0; i < 3; ++i)
            sample();
        const uint32_t both = dlmalloc_bytes_in_use();
        for (zkqsx_sequence *s : {t1, t2}) {
            remove(s);
            sample();
            zkqsx_check_call_gc_collector();
        }
        ASSERT_LE(dlmalloc_bytes_in_use() + 2500000, both);
        archives_.clear();
    };
    for (int i = 0; i < 3; ++i)
        ASSERT_NO_FATAL_FAILURE(round());
    const uint32_t used = dlmalloc_bytes_in_use();
    const int rounds = 25;
    for (int i = 0; i < rounds; ++i)
        ASSERT_NO_FATAL_FAILURE(round()) << "round " << i;
    EXPECT_EQ(monitor->state, sesRunning) << last_exception(monitor)[1];
    EXPECT_LE(dlmalloc_bytes_in_use(), used + 64 * 1024)
        << "kept per round: " << (dlmalloc_bytes_in_use() - used) / rounds << " bytes";
}

// An import that its time-out cuts short leaves no half-made modules behind:
// once its sequence is removed no `json` module is left, and the next
// sequence imports the package whole. The module body spends all but the
// last samples of the import's 8 s first; the package's import goes on a
// slice per sample, and the cut falls at another point of it for each.
TEST_F(NativeFaultTest, AnImportCutShortLeavesNoHalfModules)
{
    model_running(true);
    const char *const left = "sorted(k for k, m in __import__('sys').modules.items() if k.startswith('json') and m)";
    // Not yet imported (an earlier test of this program may have).
    ASSERT_EQ(py_run("import sys\n"
                     "for k in [k for k in sys.modules if k.startswith('json')]:\n"
                     "    del sys.modules[k]\n"
                     "globals().pop('json', None)\n"),
              "");
    ASSERT_EQ(py_eval_in(left), "[]");
    const double tick = 4 * zk7310_bus_prd;
    int cut = 0;
    for (double rest = 0.15; rest < 1.5; rest *= 1.1) {
        const auto spend = static_cast<unsigned long long>((8.0 - rest) / tick);
        py_install_spend();  // each removal puts the built-ins back
        zkqsx_sequence *seq = create("_spend(" + std::to_string(spend) + ")\nimport json\n"
                                     "def MainGenerator():\n    yield\n");
        ASSERT_NE(seq, nullptr);
        if (import(seq) != 0) {
            // The time-out ends the import's code in the next sample.
            for (int i = 0; i < 10 && import_sequence_handle; ++i)
                sample();
            EXPECT_EQ(last_exception(seq)[0], "TestOverrunError") << last_exception(seq)[1];
            ++cut;
        }
        remove(seq);
        EXPECT_EQ(py_eval_in(left), "[]") << "cut " << rest << " s before the time-out";
    }
    EXPECT_GT(cut, 3);
    zkqsx_sequence *seq = create("import json\n"
                                 "def MainGenerator(main=__import__('__main__')):\n"
                                 "    main.parsed = json.loads('[1, {\"a\": 2}]')\n"
                                 "    yield\n");
    ASSERT_NE(seq, nullptr);
    ASSERT_EQ(import(seq), 0) << last_exception(seq)[1];
    run(seq);
    model_running(true);
    sample();
    EXPECT_EQ(py_eval_in("parsed"), "[1, {u'a': 2}]");
}

// An import that its time-out cuts at any point of a package's import (the
// module body loops first, so that the cut falls elsewhere for each count)
// leaves the interpreter as a fresh one: the next sequence that imports the
// package, created while the cut one is still there, runs.
TEST_F(NativeFaultTest, AnImportCutAnywhereLeavesTheNextImportWhole)
{
    int cut = 0;
    for (int turns = 10000; turns <= 16000; turns += 500) {
        SCOPED_TRACE(std::to_string(turns) + " turns");
        ASSERT_EQ(py_run("import sys\n"
                         "for k in [k for k in sys.modules if k.startswith('json')]:\n"
                         "    del sys.modules[k]\n"
                         "globals().pop('parsed', None)\n"),
                  "");
        model_running(true);
        zkqsx_sequence *seq = create("for i in xrange(" + std::to_string(turns) +
                                     "):\n    pass\nimport json\ndef MainGenerator():\n    yield\n");
        ASSERT_NE(seq, nullptr);
        if (import(seq) != 0) {
            for (int i = 0; i < 10 && import_sequence_handle; ++i)
                sample();
            ++cut;
        }
        zkqsx_sequence *right = create("import json\n"
                                       "def MainGenerator(main=__import__('__main__')):\n"
                                       "    main.parsed = json.loads('[1, {\"a\": 2}]')\n"
                                       "    yield\n");
        ASSERT_NE(right, nullptr);
        ASSERT_EQ(import(right), 0) << last_exception(right)[0] << ": " << last_exception(right)[1];
        run(right);
        sample();
        EXPECT_EQ(py_eval_in("parsed"), "[1, {u'a': 2}]");
        remove(right);
        remove(seq);
    }
    EXPECT_GT(cut, 8);
}

// What a sequence puts into sys.modules goes with it, also an object that is
// no module; and a removal names a sequence as the changer of the shared
// modules only when it changed them.
TEST_F(NativeFaultTest, ARemovalTakesWhatItsSequencePutIntoTheModules)
{
    model_running(true);
    zkqsx_sequence *changer = create("import sys, os\n"
                                     "os.added_by_changer = 1\n"
                                     "sys.modules['fake'] = object()\n"
                                     "sys.modules['shared'] = 3\n"  // held by the interpreter's cache too
                                     // keys that are no plain string, one whose comparison never ends
                                     "class Looping(str):\n"
                                     "    def __eq__(self, other):\n"
                                     "        while 1: pass\n"
                                     "    __hash__ = str.__hash__\n"
                                     "sys.modules[Looping('looping')] = object()\n"
                                     "sys.modules[12345] = object()\n"
                                     "def MainGenerator():\n    yield\n",
                                     scPreComputation, 0, "Changer");
    ASSERT_NE(changer, nullptr);
    ASSERT_EQ(import(changer), 0) << last_exception(changer)[1];
    zkqsx_sequence *quiet = create("def MainGenerator():\n    yield\n", scPreComputation, 0, "Quiet");
    ASSERT_NE(quiet, nullptr);
    ASSERT_EQ(import(quiet), 0);
    const std::string quiet_name = quiet->name, changer_name = changer->name;
    remove(quiet);
    remove(changer);
    for (const testrun_msg &m : testrun_msgs())
        EXPECT_EQ(m.text.find("'" + quiet_name + "' changed"), std::string::npos) << m.text;
    EXPECT_EQ(py_eval_in("'fake' in __import__('sys').modules"), "False");
    EXPECT_EQ(py_eval_in("'shared' in __import__('sys').modules"), "False");
    EXPECT_EQ(py_eval_in("[k for k in __import__('sys').modules if type(k) is not str]"), "[]");
    zkqsx_sequence *next = create("import fake\ndef MainGenerator():\n    yield\n", scPreComputation, 0, "Next");
    ASSERT_NE(next, nullptr);
    EXPECT_NE(import(next), 0);
    EXPECT_EQ(last_exception(next)[1], "No module named fake");
}

// A living sequence that rebound the collector's functions or its list, or
// put another object in sys.modules['gc']: the runtime's collection (here
// after the heap ran out) is the interpreter's own, runs none of its code,
// and gives back what it left, a cycle with a finalizer among it.
TEST_F(NativeFaultTest, TheRuntimesCollectionIsTheInterpretersOwn)
{
    const char *const changes[] = {
        "gc.collect = collect\n",
        "sys.modules['gc'] = collect\n",
        "gc.garbage = []\n",
    };
    for (const char *change : changes) {
        SCOPED_TRACE(change);
        model_running(true);
        const uint32_t before = dlmalloc_bytes_in_use();
        zkqsx_sequence *changer = create(std::string("import gc, sys\n"
                                                     "def collect(*a):\n"
                                                     "    sys.collect_of_changer = 1\n"
                                                     "    while 1:\n"
                                                     "        try:\n"
                                                     "            while 1: pass\n"
                                                     "        except:\n"
                                                     "            pass\n") +
                                             change +
                                             "class Finalized:\n"
                                             "    def __del__(self): pass\n"
                                             "def MainGenerator():\n"
                                             "    big = [0] * 100000\n"
                                             "    big.append(big)\n"
                                             "    f = Finalized()\n"
                                             "    f.big, f.me = [0] * 100000, f\n"
                                             "    del big, f\n"
                                             "    yield\n",
                                         scPreComputation, 0, "Changer");
        ASSERT_NE(changer, nullptr);
        ASSERT_EQ(import(changer), 0) << last_exception(changer)[1];
        run(changer);
        for (int i = 0; i < 5; ++i)
            sample();
        EXPECT_EQ(changer->state, sesTerminated) << last_exception(changer)[1];
        model_running(false);
        zkqsx_heap_ran_out = 1;
        zkqsx_check_call_gc_collector();
        EXPECT_EQ(zkqsx_heap_ran_out, 0);
        EXPECT_EQ(py_eval_in("getattr(__import__('sys'), 'collect_of_changer', 0)"), "0");
        EXPECT_LE(dlmalloc_bytes_in_use(), before + 500000);
        remove(changer);
        zkqsx_check_call_gc_collector();
        archives_.clear();
    }
}

// The gc.collect a sequence calls (the runtime's guarded one) takes the
// collector's arguments and gives its result and its errors.
TEST_F(NativeFaultTest, ASequencesCollectionTakesAndGivesWhatTheCollectorDoes)
{
    EXPECT_EQ(py_eval_in("(lambda gc, cycle: (gc.collect() >= 0, cycle(), gc.collect(generation=0), "
                         "gc.collect.__name__))(__import__('gc'), lambda: (lambda l: l.append(l))([]))"),
              "(True, None, 1, 'collect')");
    EXPECT_EQ(py_eval_in("__import__('gc').collect(3)"), "<error: ValueError: invalid generation>");
}

// Cycles with finalizers collected with the board heap full: the collector
// parks none it has no room for (a failed append to gc.garbage ended the
// interpreter), and they go once the memory is back.
TEST_F(NativeFaultTest, FinalizerCyclesAreCollectedWithTheHeapFull)
{
    model_running(true);
    const uint32_t before = dlmalloc_bytes_in_use();
    zkqsx_sequence *seq = create("class Finalized(object):\n"
                                 "    def __del__(self): pass\n"
                                 "class Classic:\n"
                                 "    def __del__(self): pass\n"
                                 "def MainGenerator():\n"
                                 "    for i in range(300):\n"
                                 "        for c in (Finalized, Classic):\n"
                                 "            f = c()\n"
                                 "            f.me, f.data = f, [0] * 100\n"
                                 "    del f\n"
                                 "    yield\n");
    ASSERT_NE(seq, nullptr);
    ASSERT_EQ(import(seq), 0) << last_exception(seq)[1];
    run(seq);
    for (int i = 0; i < 3; ++i)
        sample();
    EXPECT_EQ(seq->state, sesTerminated) << last_exception(seq)[1];
    model_running(false);
    for (unsigned k : {1u, 2u, 5u}) {
        heap_fail_nth_alloc(k, true);
        zkqsx_heap_ran_out = 1;
        zkqsx_check_call_gc_collector();
        heap_fail_nth_alloc(0);
    }
    remove(seq);
    zkqsx_heap_ran_out = 1;
    zkqsx_check_call_gc_collector();
    archives_.clear();
    EXPECT_LE(dlmalloc_bytes_in_use(), before + 100000);
    next_sequence_runs();
}

// A tree 5,000 levels deep goes on a stop, a removal and the model's stop;
// the coroutine that releases it has 64 KiB of stack.
struct deep_release {
    const char *name;
    std::function<void(NativeFaultTest &, zkqsx_sequence *)> release;
};

class DeepTreeTest : public NativeFaultTest, public ::testing::WithParamInterface<deep_release> {
public:
    using NativeFaultTest::remove;
    using NativeFaultTest::sample;
    using NativeFaultTest::timer;
};

TEST_P(DeepTreeTest, IsReleased)
{
    model_running(true);
    zkqsx_sequence *seq = create(state_machine(5000));
    ASSERT_NE(seq, nullptr);
    ASSERT_EQ(import(seq), 0);
    run(seq);
    for (int i = 0; i < 5002; ++i)
        sample();
    ASSERT_EQ(seq->state, sesRunning) << last_exception(seq)[1];
    int depth = 0;
    for (auto *n = static_cast<SchedulerNode *>(seq->scheduler_root); n; n = n->first_child)
        ++depth;
    EXPECT_EQ(depth, 5002);
    GetParam().release(*this, seq);
    // Every generator closed without a word (none met a recursion limit).
    for (const testrun_msg &m : testrun_msgs())
        EXPECT_EQ(m.text.find("recursion"), std::string::npos) << m.text;
    next_sequence_runs();
}

// A tree 5,000 levels deep whose every level has a finally clause: its
// release is cut by its slice, and the log says so once, not once a level.
TEST_F(NativeFaultTest, ACutCleanupIsReportedOnce)
{
    model_running(true);
    zkqsx_sequence *seq = create("def state(n):\n"
                                 "    try:\n"
                                 "        if n < 5000:\n"
                                 "            yield\n"
                                 "            yield state(n + 1)\n"
                                 "        else:\n"
                                 "            while 1: yield\n"
                                 "    finally:\n"
                                 "        x = n\n"
                                 "def MainGenerator():\n"
                                 "    yield state(0)\n");
    ASSERT_NE(seq, nullptr);
    ASSERT_EQ(import(seq), 0);
    run(seq);
    for (int i = 0; i < 5002; ++i)
        sample();
    ASSERT_EQ(seq->state, sesRunning) << last_exception(seq)[1];
    testrun_msgs().clear();
    zkqsx_script_service_stop();
    int ignored = 0, summaries = 0;
    for (const testrun_msg &m : testrun_msgs()) {
        ignored += m.text.find("ignored") != std::string::npos;
        summaries += m.text.find("more finally clauses of sequence 'QSXSequence_0' were cut") != std::string::npos;
    }
    EXPECT_LE(ignored, 1);
    EXPECT_EQ(summaries, 1);
    remove(seq);
    next_sequence_runs();
}

// 3,000 small cycles whose finalizers each spend a while, left by a removal
// beside a running monitor: the collection that frees them is cut by its
// slice, and the log says so once, not once a finalizer.
TEST_F(NativeFaultTest, FinalizersCutByARemovalsCollectionAreReportedOnce)
{
    zkqsx_sequence *monitor = nullptr;
    ASSERT_NO_FATAL_FAILURE(monitor = running_monitor());
    py_install_spend();
    zkqsx_sequence *seq = create("class D(object):\n"
                                 "    def __del__(self):\n"
                                 "        _spend(2000)\n"
                                 "kept = []\n"
                                 "def MainGenerator():\n"
                                 "    for _ in xrange(30):\n"
                                 "        for _ in xrange(100):\n"
                                 "            a = D(); b = D(); a.b = b; b.a = a\n"
                                 "            kept.append(a)\n"
                                 "        yield\n"
                                 "    while 1: yield\n");
    ASSERT_NE(seq, nullptr);
    ASSERT_EQ(import(seq), 0) << last_exception(seq)[1];
    run(seq);
    for (int i = 0; i < 40; ++i)
        sample();
    ASSERT_EQ(seq->state, sesRunning) << last_exception(seq)[1];
    testrun_msgs().clear();
    remove(seq);
    for (int i = 0; i < 5; ++i)
        sample();
    int ignored = 0, summaries = 0;
    for (const testrun_msg &m : testrun_msgs()) {
        ignored += m.text.find("ignored") != std::string::npos;
        summaries += m.text.find("more finalizers were cut") != std::string::npos;
    }
    EXPECT_LE(ignored, 1);
    EXPECT_EQ(summaries, 1);
    EXPECT_EQ(monitor->state, sesRunning);
    next_sequence_runs();
}

const deep_release deep_releases[] = {
    {"Stop",
     [](NativeFaultTest &t, zkqsx_sequence *seq) {
         static_cast<DeepTreeTest &>(t).timer(true);
         int32_t result = 0;
         zkqsx_sequence_command(ZKQSX_SEQ_STOP, seq, nullptr, 0, &result);
         static_cast<DeepTreeTest &>(t).timer(false);
         EXPECT_EQ(result, 0);
         EXPECT_EQ(seq->state, sesStopped);
         EXPECT_EQ(seq->scheduler_root, nullptr);
         static_cast<DeepTreeTest &>(t).remove(seq);
     }},
    {"Remove", [](NativeFaultTest &t, zkqsx_sequence *seq) { static_cast<DeepTreeTest &>(t).remove(seq); }},
    {"ModelStop",
     [](NativeFaultTest &t, zkqsx_sequence *seq) {
         zkqsx_script_service_stop();
         EXPECT_EQ(seq->state, sesStopped);
         EXPECT_EQ(seq->scheduler_root, nullptr);
         static_cast<DeepTreeTest &>(t).remove(seq);
     }},
};

INSTANTIATE_TEST_SUITE_P(Releases, DeepTreeTest, ::testing::ValuesIn(deep_releases),
                         [](const ::testing::TestParamInfo<deep_release> &info) { return std::string(info.param.name); });

// Five running sequences, each of whose finally clauses spends a third of a
// step and prints: however they are ended, every clause runs (each gets a
// slice of its own, none shares another's) and its line goes to its reader.
struct cleanup_road {
    const char *name;
    std::function<void(NativeFaultTest &, const std::vector<zkqsx_sequence *> &)> end;
};

class CleanupTest : public NativeFaultTest, public ::testing::WithParamInterface<cleanup_road> {
public:
    using NativeFaultTest::model_running;
    using NativeFaultTest::remove;
    using NativeFaultTest::sample;
    using NativeFaultTest::timer;
};

TEST_P(CleanupTest, EveryFinallyRunsAndIsHeard)
{
    ASSERT_EQ(py_run("ran = []"), "");
    const auto third = static_cast<unsigned long long>(0.005 / 3 / (4 * zk7310_bus_prd));
    std::vector<zkqsx_sequence *> seqs;
    model_running(true);
    for (int i = 0; i < 5; ++i) {
        zkqsx_sequence *seq = create("def MainGenerator(main=__import__('__main__')):\n"
                                     "    try:\n"
                                     "        while 1: yield\n"
                                     "    finally:\n"
                                     "        for k in xrange(100): _spend(" + std::to_string(third / 100) + ")\n"
                                     "        main.ran.append(" + std::to_string(i) + ")\n"
                                     "        print 'cleaned', " + std::to_string(i) + "\n",
                                     scPreComputation, 0, "Clean" + std::to_string(i));
        ASSERT_NE(seq, nullptr);
        ASSERT_EQ(import(seq), 0);
        run(seq);
        seqs.push_back(seq);
    }
    sample();
    GetParam().end(*this, seqs);
    EXPECT_EQ(py_eval_in("sorted(ran)"), "[0, 1, 2, 3, 4]");
    for (int i = 0; i < 5; ++i) {
        std::string heard;
        for (zkqsx_stdout_entry *e = zkqsx_message_list; e; e = e->next)
            if (e->pipe && e->pipe == seqs[i]->stdout_pipe)
                heard += PyString_AsString(e->text);
        EXPECT_EQ(heard, "cleaned " + std::to_string(i)) << "sequence " << i;
    }
    for (const testrun_msg &m : testrun_msgs())
        EXPECT_EQ(m.text.find("ignored"), std::string::npos) << m.text;
}

const cleanup_road cleanup_roads[] = {
    {"ModelStop", [](NativeFaultTest &, const std::vector<zkqsx_sequence *> &) { zkqsx_script_service_stop(); }},
    {"StopAll",
     [](NativeFaultTest &t, const std::vector<zkqsx_sequence *> &) {
         static_cast<CleanupTest &>(t).timer(true);
         int32_t result = 0;
         zkqsx_sequence_global_command(ZKQSX_GL_STOP, 0, &result);
         static_cast<CleanupTest &>(t).timer(false);
         EXPECT_EQ(result, 0);
     }},
    {"StopAllModelStopped",
     [](NativeFaultTest &t, const std::vector<zkqsx_sequence *> &) {
         static_cast<CleanupTest &>(t).model_running(false);
         int32_t result = 0;
         zkqsx_sequence_global_command(ZKQSX_GL_STOP, 0, &result);
         EXPECT_EQ(result, 0);
     }},
    {"StopEach",
     [](NativeFaultTest &t, const std::vector<zkqsx_sequence *> &seqs) {
         static_cast<CleanupTest &>(t).timer(true);
         for (zkqsx_sequence *seq : seqs) {
             int32_t result = 0;
             zkqsx_sequence_command(ZKQSX_SEQ_STOP, seq, nullptr, 0, &result);
             EXPECT_EQ(result, 0);
         }
         static_cast<CleanupTest &>(t).timer(false);
     }},
};

INSTANTIATE_TEST_SUITE_P(Roads, CleanupTest, ::testing::ValuesIn(cleanup_roads),
                         [](const ::testing::TestParamInfo<cleanup_road> &info) { return std::string(info.param.name); });

// Every allocation on the runtime's per-step and release roads refused in
// turn, with the heap left full from there on (every later one refused too):
// the image goes on, the sequence runs on or ends in its error, and once
// memory is back the next sequence runs. Each road is first run without a
// failure to count its allocations; each of them is one injection point.
struct sweep_road {
    const char *name;
    const char *source;
    // Runs the road on a running sequence; false when the sequence is gone.
    std::function<bool(NativeFaultTest &, zkqsx_sequence *)> act;
    // Made ready before the failures begin (none: the running sequence is all).
    std::function<void(NativeFaultTest &, zkqsx_sequence *)> prepare = nullptr;
    // A long road is refused at this many of its points, spread evenly over
    // it (0: at every one).
    unsigned most = 0;
};

const char *const STEPPING = "import scheduler\n"
                             "def child(n):\n"
                             "    for i in xrange(n):\n"
                             "        yield\n"
                             "def MainGenerator():\n"
                             "    while 1:\n"
                             "        print 'step', [1, 2], {'a': u'\\xe9'}\n"
                             "        yield scheduler.Parallel(child(2), child(3))\n"
                             "        yield child(1)\n";

class AllocationSweepTest : public NativeFaultTest, public ::testing::WithParamInterface<sweep_road> {
public:
    using NativeFaultTest::create;
    using NativeFaultTest::import;
    using NativeFaultTest::model_running;
    using NativeFaultTest::remove;
    using NativeFaultTest::sample;
    using NativeFaultTest::timer;
    // A second sequence a road made ready (or null).
    zkqsx_sequence *other_ = nullptr;

protected:
    zkqsx_sequence *running()
    {
        builtins_of_start_up();  // the check after each step compares them all
        zkqsx_sequence *seq = create(GetParam().source);
        EXPECT_NE(seq, nullptr);
        if (!seq || import(seq) != 0)
            return nullptr;
        run(seq);
        sample();
        return seq;
    }
    // The road from its start, with the board heap's failure from its k-th
    // allocation on (0: none); the allocations it made.
    unsigned long road(unsigned k, bool full = true)
    {
        model_running(true);
        zkqsx_sequence *seq = running();
        if (!seq)
            return 0;
        other_ = nullptr;
        if (GetParam().prepare)
            GetParam().prepare(*this, seq);
        const unsigned long before = heap_alloc_calls();
        heap_fail_nth_alloc(k, full);
        const bool listed = GetParam().act(*this, seq);
        heap_fail_nth_alloc(0);
        zkqsx_hostcall_loopback_mode = 0;  // a road's sequence set it
        const unsigned long made = heap_alloc_calls() - before;
        EXPECT_FALSE(PyErr_Occurred());
        EXPECT_EQ(PyThreadState_Get(), main_thread_state);
        PyErr_Clear();
        // Memory is back: the road's sequence goes, whatever state it is in.
        model_running(true);
        for (int i = 0; i < 3; ++i)
            sample();
        if (listed)
            remove(seq);
        zkqsx_finish_pending_operations();
        zkqsx_check_call_gc_collector();
        archives_.clear();
        return made;
    }
};

TEST_P(AllocationSweepTest, EveryAllocationRefusedInTurn)
{
    const unsigned long points = road(0);
    ASSERT_GT(points, 0u);
    // The heap left full from the failure on, and a failure of that one
    // allocation alone (the memory back at once, as when a sequence that
    // filled it lets go).
    const unsigned most = GetParam().most;
    const unsigned stride = most && points > most ? (points + most - 1) / most : 1;
    for (bool full : {true, false})
        for (unsigned k = full ? 1 : 1 + stride / 2; k <= points; k += stride) {
            SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(points) +
                         (full ? ", heap full" : ", alone"));
            road(k, full);
            if (HasFatalFailure())
                return;
        }
    RecordProperty("injection_points", static_cast<int>(points));
    std::printf("%s: %lu injection points, refused at every %u\n", GetParam().name, points, stride);
    next_sequence_runs();
}

// A round of its tree: output, a Parallel's branches, a sub-generator.
bool steps(NativeFaultTest &t, zkqsx_sequence *)
{
    for (int i = 0; i < 6; ++i)
        static_cast<AllocationSweepTest &>(t).sample();
    return true;
}

// An import of its own beside the running sequence: a class whose instance
// holds itself and has a finalizer, a module body that computes; the
// import's sequence goes again.
const char *const IMPORTING = "class C(object):\n"
                              "    def __del__(self):\n"
                              "        pass\n"
                              "c = C()\n"
                              "c.me = c\n"
                              "text = repr({'a': [1, 2.5, u'\\xe9']})\n"
                              "def MainGenerator():\n"
                              "    yield\n";

bool import_beside(NativeFaultTest &t, zkqsx_sequence *)
{
    auto &s = static_cast<AllocationSweepTest &>(t);
    zkqsx_sequence *seq = s.create(IMPORTING, scPreComputation, 0, "Importing");
    if (!seq)
        return true;
    s.import(seq);
    for (int i = 0; i < 10 && import_sequence_handle; ++i)
        s.sample();
    s.remove(seq);
    return true;
}

// A start argument that unpickles into the sequence's own class, unicode,
// numbers and containers; the first call of MainGenerator with it and steps.
const char *const STARTING = "class K(object):\n"
                             "    pass\n"
                             "def MainGenerator(arg=(None, [], {})):\n"
                             "    k, numbers, d = arg\n"
                             "    while 1:\n"
                             "        yield\n"
                             "        numbers.append(d)\n";
const char START_PICKLE[] = "\200\002cMyTest\012K\012q\000)\201q\001}q\002b]q\003(K\001G@\004\000\000\000\000\000\000X"
                            "\002\000\000\000\303\251q\004e}q\005U\001aq\006N\210\206q\007s\207q\010.";

bool start_with_argument(NativeFaultTest &t, zkqsx_sequence *seq)
{
    auto &s = static_cast<AllocationSweepTest &>(t);
    int32_t result = 0;
    zkqsx_sequence_command(ZKQSX_SEQ_START, seq, START_PICKLE, sizeof START_PICKLE - 1, &result);
    s.model_running(true);
    for (int i = 0; i < 3; ++i)
        s.sample();
    return true;
}

// Host calls answered by the runtime's loopback: each request goes out and
// its arguments come back as the result.
const char *const CALLING = "import hostcall\n"
                            "hostcall._SetLoopbackMode(1)\n"
                            "def MainGenerator():\n"
                            "    while 1:\n"
                            "        r = []\n"
                            "        yield hostcall.Hostcall(r, 'f', [1, 2.5], u'\\xe9')\n";

// `N` samples, each followed by the background's `Pass`.
template <void (*Pass)(), int N>
bool samples_then(NativeFaultTest &t, zkqsx_sequence *)
{
    for (int i = 0; i < N; ++i) {
        static_cast<AllocationSweepTest &>(t).sample();
        Pass();
    }
    return true;
}

// Output of every kind, and the sender's passes.
const char *const PRINTING = "import sys, zkqsxsysmodule\n"
                             "def MainGenerator():\n"
                             "    while 1:\n"
                             "        print 'a', 1, u'\\xe9',\n"
                             "        print [2.5] * 3\n"
                             "        sys.stdout.writelines(['b', bytearray('c'), '\\n'])\n"
                             "        sys.stderr.write('err line\\n')\n"
                             "        print 'x' * 5000\n"
                             "        yield\n";

// A second sequence whose module holds cycles, removed beside the running
// one (the collection between the steps), then the background's collection
// with the model stopped. (Cycles with finalizers are left out: the
// interpreter's collector stops the image when gc.garbage cannot grow.)
const char *const CYCLIC = "class C(object):\n"
                           "    pass\n"
                           "cs = [C() for i in range(20)]\n"
                           "for c in cs:\n"
                           "    c.me = c\n"
                           "big = [0] * 1000\n"
                           "big.append(big)\n"
                           "def MainGenerator():\n"
                           "    yield\n";

bool collections(NativeFaultTest &t, zkqsx_sequence *)
{
    auto &s = static_cast<AllocationSweepTest &>(t);
    if (s.other_)
        s.remove(s.other_);
    s.sample();
    s.model_running(false);
    zkqsx_check_call_gc_collector();
    s.model_running(true);
    return true;
}

// The sequence's own full collections of cycles with finalizers, what
// they park let go by itself, and what each returns kept.
const char *const COLLECTING = "import gc\n"
                               "class C(object):\n"
                               "    def __del__(self):\n"
                               "        pass\n"
                               "def MainGenerator():\n"
                               "    while 1:\n"
                               "        c = C()\n"
                               "        c.me = c\n"
                               "        del c\n"
                               "        found = gc.collect()\n"
                               "        del gc.garbage[:]\n"
                               "        yield\n";

const sweep_road sweep_roads[] = {
    {"Steps", STEPPING, steps},
    // The exception's capture and its texts.
    {"StepThatRaises",
     "class E(Exception):\n"
     "    def __str__(self):\n"
     "        return 'e' * 100\n"
     "def inner():\n"
     "    yield\n"
     "    raise E(u'\\xe9')\n"
     "def MainGenerator():\n"
     "    yield\n"
     "    yield inner()\n",
     steps},
    {"Stop", STEPPING,
     [](NativeFaultTest &t, zkqsx_sequence *seq) {
         auto &s = static_cast<AllocationSweepTest &>(t);
         s.timer(true);
         int32_t result = 0;
         zkqsx_sequence_command(ZKQSX_SEQ_STOP, seq, nullptr, 0, &result);
         s.timer(false);
         return true;
     }},
    {"Remove", STEPPING,
     [](NativeFaultTest &t, zkqsx_sequence *seq) {
         static_cast<AllocationSweepTest &>(t).remove(seq);
         return false;
     }},
    {"ModelStop", STEPPING,
     [](NativeFaultTest &, zkqsx_sequence *) {
         zkqsx_script_service_stop();
         return true;
     }},
    {"Import", STEPPING, import_beside, [](NativeFaultTest &, zkqsx_sequence *) { pyc_image(IMPORTING); }, 120},
    {"Start", STARTING, start_with_argument,
     [](NativeFaultTest &t, zkqsx_sequence *seq) {
         static_cast<AllocationSweepTest &>(t).model_running(false);
         int32_t result = 0;
         zkqsx_sequence_command(ZKQSX_SEQ_STOP, seq, nullptr, 0, &result);
     }},
    {"HostCalls", CALLING, samples_then<zkqsx_process_hostcalls, 6>},
    {"Output", PRINTING, samples_then<zkqsx_send_stdout, 4>},
    {"Collections", STEPPING, collections,
     [](NativeFaultTest &t, zkqsx_sequence *) {
         auto &s = static_cast<AllocationSweepTest &>(t);
         s.other_ = s.create(CYCLIC, scPreComputation, 0, "Cyclic");
         ASSERT_NE(s.other_, nullptr);
         ASSERT_EQ(s.import(s.other_), 0);
     },
     120},
    {"SequenceCollections", COLLECTING, steps},
};

INSTANTIATE_TEST_SUITE_P(Roads, AllocationSweepTest, ::testing::ValuesIn(sweep_roads),
                         [](const ::testing::TestParamInfo<sweep_road> &info) { return std::string(info.param.name); });

}  // namespace
