// Long runs of the test runtime: sequences created and removed again and
// again leave the board heap as they found it once the runtime is warm.
#include <cstdint>
#include <string>

#include "frame/heap.h"
#include "sequence_fixture.h"
#include "testrun/runtime.h"
#include "testrun/sequence.h"

namespace {

// The runtime's modules and a share of the standard library, with classes
// and compiled patterns: what a removal leaves behind is cyclic.
const char *const IMPORTING =
    "import sys, os, hashlib, re, json, collections, decimal, datetime, random, string, struct, copy, pickle\n"
    "import StringIO, math, time, itertools, functools, types, weakref, abc, fractions, heapq, bisect\n"
    "import textwrap, traceback, inspect\n"
    "import qsxlib, qsxlib.utilities, qsxlib.dynamicvariable, qsxlib.globalvariables, qsxlib.errors\n"
    "import variable, scheduler, datastream, watcherlib, stimuluslib, hostcall, zkqsx_pickler\n"
    "class Mine(object):\n    pass\n"
    "R = re.compile(r'(\\d+)-(\\w+)')\n"
    "J = json.dumps({'a': [1, 2, 3]})\n"
    "def MainGenerator():\n    yield\n";

class SequenceLongRun : public SequenceTest {
protected:
    void SetUp() override
    {
        SequenceTest::SetUp();
        // The library's utilities read the model's time and step on import.
        saved_time_ = zkqsx_current_time;
        saved_ready_ = zkqsx_step_size_ready;
        now_ = 0.5;
        zkqsx_set_current_time(&now_);
        zkqsx_set_step_size(0.005);
    }
    void TearDown() override
    {
        zkqsx_current_time = saved_time_;
        zkqsx_step_size_ready = saved_ready_;
        SequenceTest::TearDown();
    }
    // One create, import and removal, with the background pass after it.
    void cycle(const char *source = IMPORTING)
    {
        zkqsx_sequence *s = create_imported(source);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->state, sesNew) << last_exception(s)[1];
        int32_t result = 0;
        ASSERT_EQ(zkqsx_delete_sequence(s, &result), 0);
        zkqsx_finish_pending_operations();
        zkqsx_check_call_gc_collector();
        archives_.clear();
    }
    // The model's time lies in board memory (static storage is below 4 GiB, a
    // fixture's member under the sanitizer is not): its address is published.
    static double now_;
    double *saved_time_ = nullptr;
    int32_t saved_ready_ = 0;
};

double SequenceLongRun::now_ = 0.5;

TEST_F(SequenceLongRun, CreateAndRemoveLeaveTheBoardHeapAsItWas)
{
    for (int i = 0; i < 10; ++i)
        ASSERT_NO_FATAL_FAILURE(cycle());
    const uint32_t used = dlmalloc_bytes_in_use(), largest = largest_free_piece();
    const int cycles = 200;
    for (int i = 0; i < cycles; ++i)
        ASSERT_NO_FATAL_FAILURE(cycle());
    constexpr uint32_t allowance = 64 * 1024;
    EXPECT_LE(dlmalloc_bytes_in_use(), used + allowance) << "kept per cycle: "
                                                         << (dlmalloc_bytes_in_use() - used) / cycles << " bytes";
    EXPECT_GE(largest_free_piece() + allowance, largest);
}

// Objects with a finalizer in a cycle are more than the interpreter's
// collector frees (it parks them in gc.garbage): once nothing but that list
// holds them, their removed sequence's cycles go all the same, finalizer run.
TEST_F(SequenceLongRun, CyclesWithFinalizersGoWithTheirSequence)
{
    const char *const source = "class Kept(object):\n"
                               "    def __del__(self):\n        pass\n"
                               "k = Kept()\nk.me = k\nk.load = [0] * 4096\n"
                               "def MainGenerator():\n    yield\n";
    for (int i = 0; i < 5; ++i)
        ASSERT_NO_FATAL_FAILURE(cycle(source));
    const uint32_t used = dlmalloc_bytes_in_use();
    const int cycles = 50;
    for (int i = 0; i < cycles; ++i)
        ASSERT_NO_FATAL_FAILURE(cycle(source));
    EXPECT_EQ(py_eval_in("len(__import__('gc').garbage)"), "0");
    EXPECT_LE(dlmalloc_bytes_in_use(), used + 16 * 1024) << "kept per cycle: "
                                                         << (dlmalloc_bytes_in_use() - used) / cycles << " bytes";
}

// The same cycles made garbage while their sequence lives, and parked in
// gc.garbage by its own collections (gc.collect(), or the automatic one it
// switches on): once no sequence is alive, nothing is left to look at that
// list, and its removal's collection lets them go too.
TEST_F(SequenceLongRun, CyclesItsOwnCollectionsParkedGoWithTheSequence)
{
    for (const char *collect : {"gc.collect()\n", "gc.enable()\nfor _ in xrange(5000): [[]]\ngc.disable()\n"}) {
        SCOPED_TRACE(collect);
        const std::string source = std::string("import gc\n"
                                               "class Kept(object):\n"
                                               "    def __del__(self):\n        pass\n"
                                               "for _ in xrange(20):\n"
                                               "    k = Kept(); k.me = k; k.load = [0] * 1024\n"
                                               "del k\n") +
                                   collect + "def MainGenerator():\n    yield\n";
        for (int i = 0; i < 5; ++i)
            ASSERT_NO_FATAL_FAILURE(cycle(source.c_str()));
        const uint32_t used = dlmalloc_bytes_in_use();
        const int cycles = 50;
        for (int i = 0; i < cycles; ++i)
            ASSERT_NO_FATAL_FAILURE(cycle(source.c_str()));
        EXPECT_EQ(py_eval_in("len(__import__('gc').garbage)"), "0");
        EXPECT_LE(dlmalloc_bytes_in_use(), used + 16 * 1024)
            << "kept per cycle: " << (dlmalloc_bytes_in_use() - used) / cycles << " bytes";
    }
}

}  // namespace
