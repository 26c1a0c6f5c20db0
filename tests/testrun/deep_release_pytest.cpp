// Chains of objects that hold the next one directly, as deep as a sequence
// may build them one stage a step, released by every road a sequence's
// objects go: each release on whatever stack it happens to run (the task's,
// or a coroutine's 64 KiB) ends without overrunning it, and the runtime
// serves the next sequences with the heap as it was.
#include <gtest/gtest.h>

#include <string>

#include "frame/heap.h"
#include "sequence_fixture.h"
#include "testrun/overrun.h"
#include "testrun/python_init.h"
#include "testrun/sequence_commands.h"

namespace {

// Bytes of the board heap in use.
uint64_t heap_in_use()
{
    uint64_t used = 0;
    dlmalloc_walk(
        [](uint32_t, uint32_t size, bool in_use, void *ctx) {
            if (in_use)
                *static_cast<uint64_t *>(ctx) += size;
        },
        &used);
    return used;
}

long objects() { return std::stol(py_eval("len(__import__('gc').get_objects())")); }

// One more stage around `x`: every type whose release releases its inner
// object from inside its own (the interpreter defers only some).
const struct {
    const char *name, *start, *stage;
    long depth = 20000;  // far past what 64 KiB hold; less where a stage is big
} STAGES[] = {
    {"islice", "iter(xrange(3))", "itertools.islice(x, 0, None)"},
    {"enumerate", "iter(xrange(3))", "enumerate(x)"},
    {"ifilter", "iter(xrange(3))", "itertools.ifilter(None, x)"},
    {"imap", "iter(xrange(3))", "itertools.imap(None, x)"},
    {"chain", "iter(xrange(3))", "itertools.chain(x)"},
    {"izip", "iter(xrange(3))", "itertools.izip(x)"},
    {"takewhile", "iter(xrange(3))", "itertools.takewhile(bool, x)"},
    {"cycle", "iter(xrange(3))", "itertools.cycle(x)"},
    {"starmap", "iter(xrange(3))", "itertools.starmap(None, x)"},
    {"tee", "iter(xrange(3))", "itertools.tee(x, 1)[0]"},
    {"partial", "len", "functools.partial(x)"},
    {"bound method", "0", "types.MethodType(len, x)"},
    {"closure", "0", "(lambda y: lambda: y)(x)"},
    {"property", "0", "property(x)"},
    {"staticmethod", "0", "staticmethod(x)"},
    {"slice", "0", "slice(x)"},
    {"deque", "0", "collections.deque([x])", 5000},
    {"weakref callback", "0", "weakref.ref(anchor, x)"},
    {"list", "0", "[x]"},
    {"struct_time", "0", "time.struct_time((x,) * 9)"},
    {"ifilterfalse", "iter(xrange(3))", "itertools.ifilterfalse(None, x)"},
    {"dropwhile", "iter(xrange(3))", "itertools.dropwhile(bool, x)"},
    {"compress", "iter(xrange(3))", "itertools.compress(x, x)"},
    {"chain.from_iterable", "iter(xrange(3))", "itertools.chain.from_iterable(x)"},
    {"groupby", "iter(xrange(3))", "itertools.groupby(x)"},
    {"repeat", "0", "itertools.repeat(x)"},
    {"imap's function", "len", "itertools.imap(x, ())"},
    {"calliter's sentinel", "0", "iter(int, x)"},
    {"builtin method", "0", "x.__sizeof__"},
    {"method-wrapper", "0", "x.__str__"},
    {"classmethod", "0", "classmethod(x)"},
    {"super", "0", "super(object, x)"},
    {"exception", "0", "Exception(x)"},
    {"SystemExit", "0", "SystemExit(x)"},
    {"itemgetter", "0", "operator.itemgetter(x)"},
    {"weakproxy callback", "0", "weakref.proxy(anchor, x)"},
    // A native subclass whose release ends in its base's slot.
    {"defaultdict", "None", "collections.defaultdict(None, {0: x})"},
};

const char *const IMPORTS = "import itertools, functools, types, collections, weakref, time, operator\n"
                            "class Anchor(object): pass\n"
                            "anchor = Anchor()\n";

class DeepRelease : public SequenceTest {
protected:
    // The chain made outside the sequence (as fast as C makes it), handed
    // to the sequence through `__main__.deep`.
    static void build(const char *start, const char *stage, long depth)
    {
        const std::string code = std::string(IMPORTS) + "x = " + start + "\nfor _ in xrange(" +
                                 std::to_string(depth) + "):\n    x = " + stage +
                                 "\nimport __main__\n__main__.deep = x\ndel x\n";
        ASSERT_EQ(py_run(code.c_str()), "");
    }
    void remove(zkqsx_sequence *seq)
    {
        int32_t result = 0;
        sequence_removed = 0;
        ASSERT_EQ(zkqsx_delete_sequence(seq, &result), 0);
        for (int i = 0; i < 1000 && !sequence_removed; ++i)
            sample();
        ASSERT_EQ(sequence_removed, 1);
        zkqsx_finish_pending_operations();
    }
    // Three plain sequences in turn: imported, stepped to their end, removed.
    void three_plain()
    {
        for (int i = 0; i < 3; ++i) {
            zkqsx_sequence *seq = create("import __main__\ndef MainGenerator():\n    __main__.plain_ran += 1\n    yield\n");
            ASSERT_EQ(import(seq), 0) << last_exception(seq)[1];
            run(seq);
            sample();
            sample();
            EXPECT_EQ(seq->state, sesTerminated) << last_exception(seq)[1];
            remove(seq);
        }
    }
};

// An OrderedDict chain of 20,000 stages let go in a new thread state, left
// current, inside an outer release that has not ended (as a cut step's): the
// interpreter deferred most of it there.
PyThreadState *chain_deferred()
{
    EXPECT_EQ(py_run("import collections\nclass Link(collections.OrderedDict):\n    pass\n"), "");
    PyThreadState *ts = PyThreadState_New(main_thread_state->interp);
    PyThreadState_Swap(ts);
    EXPECT_EQ(py_run("x = None\nfor i in xrange(20000):\n    d = Link()\n    d['n'] = x\n    x = d\n"), "");
    ++ts->trash_delete_nesting;
    EXPECT_EQ(py_run("del x, d\n"), "");
    --ts->trash_delete_nesting;
    return ts;
}

const char *const LINKS = "(lambda gc: sum(1 for o in gc.get_objects() if type(o) is Link))(__import__('gc'))";

// Where the chain is let go, as a sequence lets it go.
enum class road { remove, failed_import, stop, step };

const struct {
    road how;
    const char *name, *source;
} ROADS[] = {
    {road::remove, "remove",
     "import __main__\nkept = __main__.deep\ndel __main__.deep\n"
     "def MainGenerator():\n    while True:\n        yield\n"},
    {road::failed_import, "failed import",
     "import __main__\nkept = __main__.deep\ndel __main__.deep\nraise ValueError('body fails')\n"
     "def MainGenerator():\n    yield\n"},
    {road::stop, "stop",
     "import __main__\n"
     "def MainGenerator():\n    kept = __main__.deep\n    del __main__.deep\n    while True:\n        yield\n"},
    {road::step, "inside a step",
     "import __main__\n"
     "def MainGenerator():\n    kept = __main__.deep\n    del __main__.deep\n    yield\n    del kept\n"
     "    while True:\n        yield\n"},
};

TEST_F(DeepRelease, EveryChainByEveryRoadLeavesTheRuntimeServing)
{
    model_running(true);
    ASSERT_EQ(py_run("import __main__\n__main__.plain_ran = 0\n"), "");
    ASSERT_EQ(py_run((std::string(IMPORTS) + "x = _ = 0\n").c_str()), "");
    // Each stage once: the types it readies on first use stay.
    for (const auto &s : STAGES)
        build(s.start, s.stage, 2);
    ASSERT_EQ(py_run("import __main__\ndel __main__.deep\n"), "");
    three_plain();
    const uint64_t heap_before = heap_in_use();
    const long objects_before = objects();
    for (const auto &s : STAGES) {
        for (const auto &r : ROADS) {
            SCOPED_TRACE(std::string(s.name) + " released by " + r.name);
            build(s.start, s.stage, s.depth);
            zkqsx_sequence *seq = create(r.source);
            const int imported = import(seq);
            if (r.how == road::failed_import) {
                ASSERT_EQ(imported, ZKQSX_ERR_IMPORT_FAILED);
                ASSERT_EQ(last_exception(seq)[1], "body fails");
            } else {
                ASSERT_EQ(imported, 0) << last_exception(seq)[1];
                run(seq);
                sample();
                sample();
                ASSERT_EQ(seq->state, sesRunning) << last_exception(seq)[1];
                if (r.how == road::stop) {
                    int32_t result = 0;
                    ASSERT_EQ(zkqsx_sequence_command(ZKQSX_SEQ_STOP, seq, nullptr, 0, &result), 0);
                    for (int i = 0; i < 10; ++i)
                        sample();
                }
            }
            remove(seq);
            ASSERT_EQ(py_eval("hasattr(__import__('__main__'), 'deep')"), "False");
            const std::string ran = py_eval("__import__('__main__').plain_ran");
            three_plain();
            ASSERT_EQ(py_eval("__import__('__main__').plain_ran"), std::to_string(std::stoi(ran) + 3));
        }
    }
    // Nothing kept: the interpreter's objects as they were, its own pools of
    // small blocks may keep a few arenas.
    EXPECT_LE(objects(), objects_before + 16);
    EXPECT_LE(heap_in_use(), heap_before + 4 * 1024 * 1024);
}

// The same chains used natively on an import's 64 KiB stack (printed,
// compared, hashed, pickled, copied, iterated): each use ends in an error or
// its result, never past the stack.
TEST_F(DeepRelease, EveryChainUsedOnACoroutineStackEndsInItsResultOrAnError)
{
    model_running(true);
    ASSERT_EQ(py_run("import __main__\n__main__.plain_ran = 0\n"), "");
    for (const auto &s : STAGES) {
        SCOPED_TRACE(s.name);
        build(s.start, s.stage, s.depth);
        zkqsx_sequence *seq = create("import __main__, copy, cPickle, pickle, itertools\n"
                                     "kept = __main__.deep\n"
                                     "del __main__.deep\n"
                                     "ends = []\n"
                                     "for use in (repr, str, hash, lambda x: x == x, lambda x: [x] < [x],\n"
                                     "            lambda x: cPickle.dumps(x, 2), lambda x: pickle.dumps(x, 2),\n"
                                     "            copy.copy, copy.deepcopy, lambda x: list(itertools.islice(x, 2)),\n"
                                     "            lambda x: x(), lambda x: x.__get__(0), lambda x: iter(x).next()):\n"
                                     "    try:\n"
                                     "        use(kept)\n"
                                     "        ends.append('done')\n"
                                     "    except Exception as e:\n"
                                     "        ends.append(type(e).__name__)\n"
                                     "__main__.ends = ends\n"
                                     "def MainGenerator():\n    yield\n");
        ASSERT_EQ(import(seq), 0) << last_exception(seq)[0] << ": " << last_exception(seq)[1];
        EXPECT_EQ(py_eval("len(__import__('__main__').ends)"), "13");
        remove(seq);
        three_plain();
    }
}

// What the interpreter deferred of a deep chain's release in a sequence's
// thread state, released as the runtime leaves it: a used-up slice leaves the
// rest for the next one (all of an OrderedDict chain of thousands at once held
// the timer task past its step at a stop), and the next ones release it all.
TEST_F(DeepRelease, DeferredReleaseOfAChainKeepsToTheSlice)
{
    PyThreadState *saved = PyThreadState_GET();
    PyThreadState *ts = chain_deferred();
    ASSERT_NE(ts->trash_delete_later, nullptr);
    zkqsx_overrun_end_code();
    zkqsx_leave_thread_state(saved);
    PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
    EXPECT_NE(ts->trash_delete_later, nullptr) << "a used-up slice released the whole chain at once";
    EXPECT_NE(py_eval(LINKS), "0");
    PyThreadState_Swap(ts);
    zkqsx_leave_thread_state(saved);
    EXPECT_EQ(ts->trash_delete_later, nullptr);
    EXPECT_EQ(py_eval(LINKS), "0");
    PyThreadState_Clear(ts);
    PyThreadState_Delete(ts);
    ASSERT_EQ(py_run("del Link\n"), "");
}

// The same chain deferred in a thread state that is cleared for deletion (a
// removal's) under a used-up slice: its release keeps to the slice, the rest
// waits out of reach of running Python code (the whole chain went at once in
// the clear) and the post service's next slices release it.
TEST_F(DeepRelease, AClearedThreadStateHandsItsDeferredRestToTheNextSlices)
{
    PyThreadState *saved = PyThreadState_GET();
    PyThreadState *ts = chain_deferred();
    PyThreadState_Swap(saved);
    ASSERT_NE(ts->trash_delete_later, nullptr);
    zkqsx_overrun_end_code();
    PyThreadState_Clear(ts);
    PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
    PyThreadState_Delete(ts);
    EXPECT_NE(py_eval(LINKS), "0") << "a used-up slice released the whole chain at once";
    EXPECT_TRUE(zkqsx_left_over());
    zkqsx_release_left_over();
    EXPECT_FALSE(zkqsx_left_over());
    EXPECT_EQ(py_eval(LINKS), "0");
    ASSERT_EQ(py_run("del Link\n"), "");
}

// Cycles left after a removal, many thousands of them (a deep chain's), are
// collected between the steps in pieces: a used-up slice collects one piece,
// not all of them (those of a chain of 20,000 OrderedDict stages held the
// timer task some 50 ms after its removal), and the next slices go on to the
// last one.
TEST_F(DeepRelease, CyclesLeftAfterARemovalAreCollectedInPiecesBetweenTheSteps)
{
    zkqsx_sequence *seq = create("def MainGenerator():\n    yield\n");
    ASSERT_EQ(import(seq), 0) << last_exception(seq)[1];
    remove(seq);  // the model stopped: the collection between the steps stays due
    model_running(true);
    // Counted by their weak references: no code of theirs runs under a used-up slice.
    ASSERT_EQ(py_run("import weakref\nclass Node(object): pass\nrefs = []\n"
                     "for i in xrange(20000):\n    n = Node()\n    n.me = n\n    refs.append(weakref.ref(n))\n"
                     "del n\nfreed = lambda: sum(r() is None for r in refs)\n"),
              "");
    zkqsx_overrun_end_code();
    zkqsx_collect_between_steps();
    PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
    const long after_one = std::stol(py_eval("freed()"));
    EXPECT_LT(after_one, 20000) << "a used-up slice collected every cycle at once";
    for (int i = 0; i < 1000 && py_eval("freed()") != "20000"; ++i)
        zkqsx_collect_between_steps();
    EXPECT_EQ(py_eval("freed()"), "20000");
    ASSERT_EQ(py_run("del refs, freed, Node\n"), "");
}

}  // namespace
