// The interpreter's automatic collection, which a sequence may switch on,
// with the board heap full: objects with a finalizer in cycles that the
// collection cannot park for want of memory stay where they were, and the
// interpreter goes on.
#include <gtest/gtest.h>

#include <vector>

#include "sequence_fixture.h"
#include "testrun/zkqsx_heap.h"

namespace {

TEST_F(SequenceTest, AutomaticCollectionWithTheHeapFullNeverEndsTheInterpreter)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(py_run("import gc\n"
                         "class _Fin(object):\n"
                         "    def __del__(self): pass\n"
                         "for _ in xrange(20000):\n"
                         "    _a = _Fin(); _b = _Fin(); _a.b = _b; _b.a = _a\n"
                         "del _a, _b, _\n"
                         "_spare = [[] for _ in xrange(3000)]\n"
                         "class _Cell(object): pass\n"
                         "def _burst(on):\n"
                         "    global _spare\n"
                         "    if on: del _spare\n"
                         "    if on: gc.enable()\n"
                         "    for _ in xrange(on * 2000):\n"
                         "        _x = _Cell()\n"
                         "    gc.disable()\n"
                         "_burst(0)\n"),
                  "");
        // Taken now and called as it is: a source would need memory to compile.
        PyObject *burst = PyObject_GetAttrString(PyImport_AddModule("__main__"), "_burst");
        ASSERT_NE(burst, nullptr);
        // The heap full to its last small piece; the interpreter keeps the
        // free places of its pools (a few lists let go).
        std::vector<void *> hog;
        PyInt_ClearFreeList();
        PyFloat_ClearFreeList();
        for (size_t size = 1 << 20; size >= 1; size /= 2)
            while (void *p = zkqsx_malloc(size))
                hog.push_back(p);
        PyObject *done = PyObject_CallFunction(burst, const_cast<char *>("i"), 1);
        EXPECT_NE(done, nullptr);
        Py_XDECREF(done);
        Py_DECREF(burst);
        PyErr_Clear();
        for (void *p : hog)
            zkqsx_free(p);
        zkqsx_heap_ran_out = 0;
        // What could not be parked is there for a later collection.
        EXPECT_EQ(py_eval("gc.collect() > 0 and len(gc.garbage) > 39000"), "True");
        ASSERT_EQ(py_run("for _o in gc.garbage: _o.__dict__.clear()\n"
                         "del gc.garbage[:], _o, _Fin, _Cell, _burst\n"
                         "gc.collect()\n"),
                  "");
    }
}

// A step that fails with a local that holds most of the heap: the reason
// is kept, and the memory goes back at once (the traceback keeps its lines,
// not the frames' locals), so the host can read the reason.
TEST_F(SequenceTest, AFailedStepsLocalsGoBackWithTheReasonKept)
{
    model_running(true);
    const uint32_t largest = set_hog_size_below_largest();
    zkqsx_sequence *seq = create("import __main__\n"
                                 "def MainGenerator():\n"
                                 "    hog = bytearray(__main__.hog_size)\n"
                                 "    yield\n"
                                 "    raise ValueError('the reason')\n");
    ASSERT_EQ(import(seq), 0);
    run(seq);
    for (int i = 0; i < 3; ++i)
        sample();
    ASSERT_EQ(seq->state, sesError);
    EXPECT_EQ(last_exception(seq)[1], "the reason");
    EXPECT_GE(largest_free_piece() + (1 << 20), largest);
    EXPECT_NE(std::string(last_exception(seq)[2]).find("in MainGenerator"), std::string::npos) << last_exception(seq)[2];
}

}  // namespace
