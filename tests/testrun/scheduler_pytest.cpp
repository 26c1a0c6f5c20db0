/*
 * Tests the scheduler that steps trees of Python generators, mostly through its Python module and
 * once through its C functions. Helpers defined in Python build a tree, traverse it once per
 * simulated sample and log what ran in which sample, so timing is compared as plain text. A
 * traversal result of 0 means that more is to come, -1 that the root has ended. Errors are checked
 * as Python exceptions and, for some, as entries of testrun_msgs().
 */
#include <string>

#include "python_fixture.h"

#include <frameobject.h>

#include "testrun/scheduler.h"

namespace {

// Steps a tree built in Python: `samples()` returns the list of step results,
// `log` records (sample, event) pairs.
class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testrun_msgs().clear();
        // run stops at the first result other than 0, and its limit of 20 ends a tree that would
        // go on forever. sample is a one-item list so that run can change it in place without a
        // global statement. ayield(n, name) yields n times and logs in the traversal after that:
        // ayield(1, 'a') begun in sample 1 logs in sample 2.
        ASSERT_EQ(py_run("import scheduler\n"
                         "from scheduler import Parallel, ParallelRace\n"
                         "log = []\n"
                         "sample = [0]\n"
                         "def note(what): log.append((sample[0], what))\n"
                         "def run(gen, limit=20):\n"
                         "    root = scheduler._create_sequence(gen)\n"
                         "    results = []\n"
                         "    while len(results) < limit:\n"
                         "        sample[0] += 1\n"
                         "        results.append(scheduler._traverse_generator_tree(root))\n"
                         "        if results[-1] != 0: break\n"
                         "    return results\n"
                         "def ayield(n, name):\n"
                         "    for i in range(n):\n"
                         "        yield\n"
                         "    note(name + ' done')\n"),
                  "");
    }
};

TEST_F(SchedulerTest, SubGeneratorResumesItsParentInTheSampleItEnds)
{
    ASSERT_EQ(py_run("def sub():\n"
                     "    note('s1'); yield\n"
                     "    note('s2'); yield\n"
                     "    note('s3')\n"
                     "def main():\n"
                     "    note('m1'); yield sub(); note('m2')\n"
                     "r = run(main())\n"),
              "");
    // Sample 1 runs main up to its yield and the first part of sub; in sample 3 sub ends, main
    // resumes at once and ends too, so that traversal gives -1.
    EXPECT_EQ(py_eval("r"), "[0, 0, -1]");
    EXPECT_EQ(py_eval("log"), "[(1, 'm1'), (1, 's1'), (2, 's2'), (3, 's3'), (3, 'm2')]");
}

TEST_F(SchedulerTest, ParallelRaceAndEmptyParallelSampleCounts)
{
    // Parallel waits for its slowest member, b, which needs 3 + 1 samples; ParallelRace resumes
    // with the first to end, a in sample 2. An empty Parallel still costs a sample: its parent
    // resumes in 2, not 1.
    struct {
        const char *yielded;
        const char *resumes;
    } cases[] = {
        {"Parallel(ayield(1, 'a'), ayield(3, 'b'))", "[(2, 'a done'), (4, 'b done'), (4, 'resumed')]"},
        {"ParallelRace(ayield(1, 'a'), ayield(3, 'b'))", "[(2, 'a done'), (2, 'resumed')]"},
        {"Parallel()", "[(2, 'resumed')]"},
    };
    for (auto &c : cases) {
        ASSERT_EQ(py_run("log[:] = []; sample[0] = 0"), "");
        std::string src = std::string("def main():\n    yield ") + c.yielded + "\n    note('resumed')\nr = run(main())\n";
        ASSERT_EQ(py_run(src.c_str()), "") << c.yielded;
        EXPECT_EQ(py_eval("log"), c.resumes) << c.yielded;
    }
}

TEST_F(SchedulerTest, ArgumentErrors)
{
    // Arguments 2 and 4 are both no generators; the error names the last one.
    EXPECT_EQ(py_run("Parallel(ayield(1, 'a'), 1, ayield(1, 'b'), 'x')"),
              "TypeError: Parallel(): The given argument is not a generator object (argument number 4 is of type "
              "'str')");
    EXPECT_EQ(py_run("Parallel(1, ayield(1, 'a'))"),
              "TypeError: Parallel(): The given argument is not a generator object (argument number 1 is of type "
              "'int')");
    EXPECT_EQ(py_run("ParallelRace(None)"),
              "TypeError: ParallelRace(): The given argument is not a generator object (argument number 1 is of "
              "type 'NoneType')");
    testrun_msgs().clear();
    EXPECT_EQ(py_run("scheduler._create_sequence([])"),
              "TypeError: scheduler._create_sequence(): The given argument is not a generator object (argument "
              "number 0 is of type '')");
    // The log entry holds the format with its placeholders, while the exception above has them
    // filled in.
    ASSERT_EQ(testrun_msgs().size(), 1u);
    EXPECT_EQ(testrun_msgs()[0].number, -8208);
    EXPECT_EQ(testrun_msgs()[0].text,
              "scheduler._create_sequence(): The given argument is not a generator object (argument number %d is "
              "of type '%s')");
    EXPECT_EQ(py_run("scheduler._run()"), "TypeError: run() takes exactly 1 argument (0 given)");
    EXPECT_EQ(py_run("scheduler._traverse_generator_tree(1, 2)"),
              "TypeError: ntraverse_generator_tree() takes exactly 1 argument (2 given)");
    // Nodes are checked; a Parallel object outside the scheduler has no tree.
    EXPECT_EQ(py_run("scheduler._traverse_generator_tree(5)"),
              "TypeError: a scheduler node is required, not 'int'");
    EXPECT_EQ(py_run("for x in Parallel(ayield(1, 'a')): pass"),
              "TypeError: scheduler.Parallel object must be yielded to the scheduler, not iterated");
    EXPECT_EQ(py_eval("issubclass(scheduler.Error, Exception), scheduler.Error.__module__"),
              "(True, 'scheduler')");
}

TEST_F(SchedulerTest, RunDeleteAndPrint)
{
    ASSERT_EQ(py_run("def main():\n"
                     "    try:\n"
                     "        yield ayield(2, 'a')\n"
                     "        yield\n"
                     "    finally:\n"
                     "        note('finally')\n"
                     "scheduler._run(main())\n"),
              "");
    // Only the texts are compared, since _run steps the tree itself and does not move the helpers'
    // sample counter.
    EXPECT_EQ(py_eval("[w for s, w in log]"), "['a done', 'finally']");
    ASSERT_EQ(py_run("log[:] = []\n"
                     "root = scheduler._create_sequence(main())\n"
                     "r1 = scheduler._traverse_generator_tree(root)\n"),
              "");
    testrun_msgs().clear();
    ASSERT_EQ(py_run("scheduler._print_tree()"), "");
    // One traversal leaves main suspended inside its try with ayield below it, so a root and a
    // child are there to print.
    ASSERT_EQ(testrun_msgs().size(), 2u);
    EXPECT_NE(testrun_msgs()[0].text.find(" Type 2, Name generator"), std::string::npos);
    EXPECT_EQ(testrun_msgs()[1].text.rfind("+------- (0x", 0), 0u) << testrun_msgs()[1].text;
    // Releasing a suspended generator runs its finally code; the root is then exhausted.
    ASSERT_EQ(py_run("scheduler._delete_generator_tree(root)"), "");
    EXPECT_EQ(py_eval("log"), "[(0, 'finally')]");
    EXPECT_EQ(py_eval("scheduler._traverse_generator_tree(root)"), "-1");
    // The released root is never printed again.
    ASSERT_EQ(py_run("del root"), "");
    testrun_msgs().clear();
    ASSERT_EQ(py_run("scheduler._print_tree()"), "");
    EXPECT_TRUE(testrun_msgs().empty());
}

// The helpers print a generator's error; a SystemExit among them ends no
// process, whatever its value: the next statement runs and the log says why.
TEST_F(SchedulerTest, SystemExitOfAGeneratorEndsNothing)
{
    const char *cases[] = {
        "scheduler._run(leaving(3))",
        "scheduler._traverse_generator_tree(scheduler._create_sequence(leaving('bye')))",
        "scheduler._traverse_generator_tree(scheduler._create_sequence(leaving(None)))",
    };
    // The yield is never reached but makes leaving a generator function, so SystemExit is raised
    // at the first step and not by the call.
    ASSERT_EQ(py_run("def leaving(code):\n"
                     "    raise SystemExit(code)\n"
                     "    yield\n"),
              "");
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        testrun_msgs().clear();
        // The note shares one script with the call, so it is logged only if that call returned
        // without an exception.
        ASSERT_EQ(py_run((std::string(c) + "\nnote('after')").c_str()), "");
        EXPECT_EQ(py_eval("log[-1][1]"), "after");
        ASSERT_FALSE(testrun_msgs().empty());
        EXPECT_NE(testrun_msgs().back().text.find("ignored"), std::string::npos) << testrun_msgs().back().text;
    }
}

TEST_F(SchedulerTest, ErrorCarriesTheFramesOfTheEnclosingYields)
{
    ASSERT_EQ(py_run("def l2():\n"
                     "    yield\n"
                     "    raise ValueError('deep')\n"
                     "def l1():\n"
                     "    yield l2()\n"
                     "def main():\n"
                     "    yield l1()\n"),
              "");
    PyObject *gen = PyRun_String("main()", Py_eval_input, PyModule_GetDict(PyImport_AddModule("__main__")),
                                 PyModule_GetDict(PyImport_AddModule("__main__")));
    ASSERT_NE(gen, nullptr);
    SchedulerNode *root = zkqsxscheduler_create_sequence(gen);
    ASSERT_NE(root, nullptr);
    // The first traversal descends through main and l1 to the yield of l2; the second resumes l2,
    // which raises.
    EXPECT_EQ(traverse_generator_tree_recursive(root), SCHED_YIELDED);
    EXPECT_EQ(traverse_generator_tree_recursive(root), SCHED_FAILED);
    PyObject *t, *v, *tb;
    // PyErr_Fetch clears the error and hands over its references, which are released below.
    PyErr_Fetch(&t, &v, &tb);
    ASSERT_NE(tb, nullptr);
    PyObject *names = PyList_New(0);
    // tb_next leads from the outermost frame inwards. main and l1 are only waiting at their yields
    // when l2 raises, yet their frames must come before its own.
    for (auto *e = reinterpret_cast<PyTracebackObject *>(tb); e; e = e->tb_next)
        PyList_Append(names, e->tb_frame->f_code->co_name);
    PyObject *s = PyObject_Repr(names);
    EXPECT_STREQ(PyString_AsString(s), "['main', 'l1', 'l2']");
    Py_DECREF(s);
    Py_DECREF(names);
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    Py_DECREF(root);
    Py_DECREF(gen);
}

}  // namespace
