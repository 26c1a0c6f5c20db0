#include <cstring>

#include "support/decrementer_probe.h"
#include "frame/intlock.h"
#include "platform/cpu.h"
#include "python_fixture.h"
#include "testrun/coro.h"
#include "testrun/overrun.h"
#include "testrun/python_init.h"

namespace {

class OverrunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        py_install_spend();
        zkqsx_overrun_hook_install();
    }
    void TearDown() override
    {
        PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
        PyEval_SetTrace(nullptr, nullptr);
    }
    // Arms a slice that is already used up.
    static void arm_used_up(int mode)
    {
        PyTestOverrun_Setup(mode, 1e-6);
        board::time_advance(PyTestOverrun_Tics + 1);
    }
};

TEST_F(OverrunTest, RunawayLoopGetsTestOverrunError)
{
    EXPECT_EQ(py_eval("issubclass(TestOverrunError, Exception), issubclass(VecuStopError, Exception)"),
              "(True, True)");
    EXPECT_EQ(py_eval("TestOverrunError.__module__, TestOverrunError.__doc__"), "('exceptions', '')");
    arm_used_up(PYTEST_OVR_RAISE);
    std::string err = py_run("while True:\n    pass\n");
    EXPECT_EQ(err.rfind("TestOverrunError: Test overrun occurred in interpreter main loop. (", 0), 0u) << err;
}

// Code that catches its overrun and goes on is ended: the handler that
// caught it may run to the next check, then every event raises until the code
// has unwound, whatever it does to catch it again. Each form with and without
// the trace hook (the eval loop's periodic ticks alone).
TEST_F(OverrunTest, SwallowedOverrunEndsTheCode)
{
    const char *cases[] = {
        "caught = 0\n"
        "while True:\n"
        "    try:\n"
        "        while True:\n"
        "            pass\n"
        "    except Exception:\n"
        "        caught += 1\n",
        "while 1:\n    try:\n        while 1: pass\n    except: pass\n",
        "while 1:\n    try:\n        while 1: pass\n    except BaseException:\n        pass\n",
        "def f():\n    try:\n        f()\n    except:\n        f()\nwhile 1:\n    try: f()\n    except: pass\n",
        "class A(object):\n    def __getattr__(self, n):\n        while 1: pass\nwhile 1:\n    hasattr(A(), 'x')\n",
        "while 1:\n    try:\n        while 1: pass\n    finally:\n        while 1:\n            try: pass\n"
        "            except: pass\n",
        "class S(object):\n    def __enter__(self): pass\n    def __exit__(self, *a): return True\n"
        "while 1:\n    with S():\n        while 1: pass\n",
        "while 1:\n    try:\n        while 1: pass\n    except:\n        try:\n            while 1: pass\n"
        "        except:\n            pass\n",
    };
    for (bool hooked : {true, false}) {
        for (const char *code : cases) {
            SCOPED_TRACE(std::string(hooked ? "hooked\n" : "hookless\n") + code);
            if (!hooked)
                PyEval_SetTrace(nullptr, nullptr);
            arm_used_up(PYTEST_OVR_RAISE);
            std::string err = py_run(code);
            PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
            zkqsx_overrun_hook_install();
            EXPECT_EQ(err.rfind("TestOverrunError: Test overrun occurred", 0), 0u) << err;
        }
    }
    // The first catch's handler ran; the next slice starts afresh.
    EXPECT_EQ(py_eval("caught"), "1");
    EXPECT_FALSE(zkqsx_overrun_ending());
    EXPECT_EQ(py_run("for i in range(1000): pass\n"), "");
}

// Code cut by its slice is not run afresh by the code that caught the cut:
// traceback's text of an exception asks a looping __str__ once more when the
// first ask fails, and each ask would spend what __str__ spends before its
// loop (the second ask would double the room the sequence takes past its
// cut). The code before the loop spends the whole slice, so the hook cuts in
// the loop's first pass.
TEST_F(OverrunTest, CutCodeIsNotStartedAgainByItsCatcher)
{
    ASSERT_EQ(py_run("import traceback\n"
                     "def slow():\n"
                     "    entered.append(1)\n"
                     "    _spend(slice_ticks + 1)\n"
                     "    while 1:\n"
                     "        x = 1\n"
                     "class Loop(Exception):\n"
                     "    def __str__(self):\n"
                     "        slow()\n"),
              "");
    const char *cases[] = {
        "try:\n    raise Loop()\nexcept Loop:\n    traceback.print_exc()\nafter = 1\n",
        "try:\n    slow()\nexcept Exception:\n    slow()\nafter = 1\n",
    };
    for (const char *code : cases) {
        SCOPED_TRACE(code);
        ASSERT_EQ(py_run("entered = []\nafter = 0\n"), "");
        PyTestOverrun_Setup(PYTEST_OVR_RAISE, 1.0);
        ASSERT_EQ(py_run(("slice_ticks = " + std::to_string(PyTestOverrun_Tics) + "\n").c_str()), "");
        const uint64_t start = board::device_clock();
        const std::string err = py_run(code);
        const uint64_t spent = board::device_clock() - start;
        const uint64_t slice = PyTestOverrun_Tics;
        PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
        EXPECT_EQ(err.rfind("TestOverrunError: Test overrun occurred", 0), 0u) << err;
        EXPECT_EQ(py_eval("len(entered), after"), "(1, 0)");
        EXPECT_LT(spent, 2 * slice);
    }
}

// The runtime keeps no hold on the code its slice cut: once the sequence lets
// go of that code, its weakref callbacks run there, in the sequence's slice,
// and not later inside the runtime's arming of a slice, where none may be armed
// to end them.
TEST_F(OverrunTest, CutCodeIsReleasedWhenItsSequenceLetsGoOfIt)
{
    ASSERT_EQ(py_run("import weakref\n"
                     "fired = []\n"
                     "ns = {}\n"
                     "exec 'def f():\\n    while 1: pass\\n' in ns\n"
                     "w = weakref.ref(ns['f'].__code__, lambda r: fired.append(1))\n"),
              "");
    arm_used_up(PYTEST_OVR_RAISE);
    const std::string err = py_run("try:\n    ns['f']()\nexcept TestOverrunError:\n    ns.clear()\n");
    EXPECT_EQ(py_eval("fired"), "[1]") << err;
    PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
    EXPECT_EQ(py_eval("fired"), "[1]");
}

TEST_F(OverrunTest, FinallyClauseRunsAndTheTryIsNeverCutBeforeIt)
{
    arm_used_up(PYTEST_OVR_RAISE);
    EXPECT_EQ(py_run("done = []\n"
                     "try:\n"
                     "    try:\n"
                     "        while True:\n"
                     "            pass\n"
                     "    finally:\n"
                     "        done.append('finally')\n"
                     "except TestOverrunError:\n"
                     "    done.append('caught')\n"),
              "");
    EXPECT_EQ(py_eval("done"), "['finally', 'caught']");
    // The check falls due on the line whose next instruction is SETUP_FINALLY:
    // it waits for the next event, inside the try, so the finally clause runs.
    PyObject *code = Py_CompileString("before = 1\ntry:\n    inside = 1\nfinally:\n    after = 1\n", "<f>",
                                      Py_file_input);
    ASSERT_NE(code, nullptr);
    py_run("for n in ('before', 'inside', 'after'):\n    globals().pop(n, None)\n");
    arm_used_up(PYTEST_OVR_RAISE);
    zkqsx_check_interval = 1000;
    zkqsx_ticker = 2;  // call event, "before" line, then the try line is due
    PyObject *d = PyModule_GetDict(PyImport_AddModule("__main__"));
    PyObject *r = PyEval_EvalCode(reinterpret_cast<PyCodeObject *>(code), d, d);
    EXPECT_EQ(r, nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TestOverrunError));
    PyErr_Clear();
    Py_DECREF(code);
    EXPECT_EQ(py_eval("'before' in globals(), 'inside' in globals(), 'after' in globals()"), "(True, False, True)");
}

TEST_F(OverrunTest, ClassCreationChecksTheSlice)
{
    arm_used_up(PYTEST_OVR_RAISE);
    std::string err = py_run("class Late(object):\n    pass\n");
    EXPECT_EQ(err.rfind("TestOverrunError: Test overrun occurred", 0), 0u) << err;
    PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
    EXPECT_EQ(py_eval("'Late' in globals()"), "False");
    EXPECT_EQ(py_run("class OnTime(object):\n    pass\n"), "");
}

TEST_F(OverrunTest, NoSliceNeverTrips)
{
    PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 1.0);
    EXPECT_EQ(PyTestOverrun_Tics, 0u);
    EXPECT_EQ(zkqsx_check_interval, 1000);
    EXPECT_EQ(py_eval("__import__('sys').getcheckinterval()"), "1000");
    board::time_advance(1u << 30);
    EXPECT_EQ(py_run("for i in xrange(5000):\n    pass\n"), "");
    EXPECT_EQ(PyTestOverrun_CheckPreemption(), 0);
}

TEST_F(OverrunTest, SlicesAreClampedToOneTickAndTheStep)
{
    PyTestOverrun_Setup(PYTEST_OVR_RAISE, 0.0);  // a sequence cannot switch its limit off
    EXPECT_EQ(PyTestOverrun_Tics, 1u);
    EXPECT_EQ(zkqsx_check_interval, 20);
    PyTestOverrun_Setup(PYTEST_OVR_RAISE, 5e-8);  // the abort slice, shorter than a tick
    EXPECT_EQ(PyTestOverrun_Tics, 1u);
    board::time_advance(2);
    EXPECT_EQ(PyTestOverrun_CheckPreemption(), 1);
    zkqsx_step_size = 0.005;
    PyTestOverrun_Setup(PYTEST_OVR_RAISE, 1.0);
    EXPECT_EQ(PyTestOverrun_Tics, static_cast<uint32_t>(0.005 / (4 * zk7310_bus_prd)));
    zkqsx_step_size = 0.0;
    PyTestOverrun_Setup(PYTEST_OVR_PREEMPT, 1e-3);
    EXPECT_EQ(zkqsx_check_interval, 1);
}

// Inside a sample every slice ends by 80 % of the model step from the
// sample's start, whoever arms it and however long it asks: a step cut at
// its slice leaves the rest of the period to the model (the cut step's
// wind-up, the later services), so only its sequence fails.
TEST_F(OverrunTest, SlicesOfASampleEndByTheSequencesShareOfTheStep)
{
    const double tick = 4 * zk7310_bus_prd;
    const uint32_t share = static_cast<uint32_t>(0.004 / tick), step = static_cast<uint32_t>(0.005 / tick);
    zkqsx_step_size = 0.005;
    zkqsx_sample_begins();
    PyTestOverrun_Setup(PYTEST_OVR_RAISE, 1.0);  // the pre-computation steps
    EXPECT_EQ(PyTestOverrun_Tics, share);
    board::time_advance(share / 4);
    EXPECT_EQ(PyTestOverrun_CheckPreemption(), 0);
    PyTestOverrun_Setup(PYTEST_OVR_RAISE, 1.0);  // the post-computation steps: what the first left
    board::time_advance(share - share / 4 - 1);
    EXPECT_EQ(PyTestOverrun_CheckPreemption(), 0);
    board::time_advance(2);
    EXPECT_EQ(PyTestOverrun_CheckPreemption(), 1);
    PyTestOverrun_Setup(PYTEST_OVR_RAISE, 2e-5);  // any slice armed past the share is used up
    EXPECT_EQ(PyTestOverrun_CheckPreemption(), 1);
    zkqsx_sample_ends();
    PyTestOverrun_Setup(PYTEST_OVR_RAISE, 1.0);  // outside a sample: the step
    EXPECT_EQ(PyTestOverrun_Tics, step);
    EXPECT_EQ(PyTestOverrun_CheckPreemption(), 0);
    zkqsx_step_size = 0.0;
}

// On the wall clock, short holds of the host (it ran other processes) are no
// time of the slice's: the code is not ended for them.
TEST_F(OverrunTest, HoldsOfTheHostAreNoTimeOfTheSlice)
{
    board::time_set_counted_host_clock(100);
    board::time_set_wall_clock(true);
    PyTestOverrun_Setup(PYTEST_OVR_RAISE, 2e-5);
    for (int i = 0; i < 10; ++i) {
        board::time_counted_host_holds(190000);
        (void)board::tb_read();
    }
    EXPECT_EQ(PyTestOverrun_CheckPreemption(), 0);
    PyErr_Clear();
    board::time_set_wall_clock(false);
    board::time_set_counted_host_clock(0);
}

TEST_F(OverrunTest, ActionOutsideASliceIsReported)
{
    testrun_msgs().clear();
    EXPECT_EQ(PyTestOverrun_Action(), 0);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError));
    PyErr_Clear();
    ASSERT_EQ(testrun_msgs().size(), 1u);
    EXPECT_EQ(testrun_msgs()[0].text, "PyTestOverrun_Action(): should not happen while mode == PYTEST_OVR_DISABLED");
}

// An import-like job in its own thread state on a coroutine, as the sequence
// manager runs one: five steps, each using 1000 ticks.
co_value preempted_job(co_value)
{
    PyThreadState *ts = PyThreadState_New(main_thread_state->interp);
    PyThreadState_Swap(ts);
    zkqsx_overrun_hook_install();
    int rc = PyRun_SimpleString("import sys\nfor i in range(5):\n    sys.job_progress.append(i)\n    _spend(1000)\n");
    PyThreadState_Swap(main_thread_state);
    PyThreadState_Clear(ts);
    PyThreadState_Delete(ts);
    return rc == 0 ? 0 : -1;
}

TEST_F(OverrunTest, PreemptingSliceSuspendsAndResumesLater)
{
    ASSERT_EQ(py_run("import sys\nsys.job_progress = []"), "");
    co_record *co = co_create(preempted_job, nullptr, 65536);
    ASSERT_NE(co, nullptr);
    int samples = 0;
    co_value r;
    do {
        PyTestOverrun_Setup(PYTEST_OVR_PREEMPT, 500 * 4 * zk7310_bus_prd);  // half a step of the job
        r = co_call(co, 0);
        PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
        ++samples;
        EXPECT_EQ(PyThreadState_Get(), main_thread_state);
        if (r == ZKQSX_PREEMPTED) {
            EXPECT_NE(co->user_word, nullptr);  // the interrupted thread state waits there
            board::time_advance(100000);     // samples later
        }
    } while (r == ZKQSX_PREEMPTED && samples < 50);
    EXPECT_EQ(r, 0);
    EXPECT_GE(samples, 5);
    EXPECT_EQ(py_eval("sys.job_progress"), "[0, 1, 2, 3, 4]");
    co_delete(co);
}

}  // namespace

namespace {

TEST_F(OverrunTest, ModuleClearChecksBeforeEachName)
{
    PyObject *m = PyModule_New("cleared");
    PyObject *d = PyModule_GetDict(m);
    for (const char *name : {"_a", "b", "c", "__builtins__"})
        PyDict_SetItemString(d, name, PyInt_FromLong(1));
    // A used-up slice: the first point stops it, every name keeps its value.
    arm_used_up(PYTEST_OVR_RAISE);
    _PyModule_Clear(m);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TestOverrunError));
    PyErr_Clear();
    EXPECT_EQ(PyDict_GetItemString(d, "_a"), PyDict_GetItemString(d, "b"));
    EXPECT_NE(PyDict_GetItemString(d, "_a"), Py_None);
    PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
    const unsigned long before = zkqsx_check_points;
    _PyModule_Clear(m);
    EXPECT_EQ(zkqsx_check_points - before, 4u);  // _a in the first pass; b, c and __name__ in the second
    EXPECT_EQ(PyDict_GetItemString(d, "c"), Py_None);
    EXPECT_NE(PyDict_GetItemString(d, "__builtins__"), Py_None);
    Py_DECREF(m);
}

TEST_F(OverrunTest, ReadyingATypeChecksTheSliceEvenWhenReady)
{
    arm_used_up(PYTEST_OVR_RAISE);
    EXPECT_EQ(PyType_Ready(&PyFloat_Type), -8206);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TestOverrunError));
    PyErr_Clear();
    PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
    EXPECT_EQ(PyType_Ready(&PyFloat_Type), 0);
}

}  // namespace

namespace {

// The time base stands still while Python runs on virtual time: the slice
// is charged per check, so runaway code ends there too.
TEST_F(OverrunTest, SlicesEndOnVirtualTimeAsPythonRuns)
{
    for (double timeslice : {1e-3, 5e-3}) {
        SCOPED_TRACE(timeslice);
        ASSERT_EQ(py_run("import sys\nsys.passes = 0"), "");
        const uint64_t before = board::tb_read();
        PyTestOverrun_Setup(PYTEST_OVR_RAISE, timeslice);
        std::string err = py_run("while sys.passes < 10000000:\n    sys.passes += 1\n");
        PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
        EXPECT_EQ(err.rfind("TestOverrunError: Test overrun occurred in interpreter main loop. (overrun.cpp ", 0), 0u)
            << err;
        EXPECT_EQ(board::tb_read(), before);
        // A microsecond per line event, two events per pass of the loop.
        const double passes = timeslice / 2e-6;
        EXPECT_NEAR(std::stoi(py_eval("sys.passes")), passes, passes / 10);
    }
}

const char *busy_job_source = nullptr;

co_value busy_job(co_value)
{
    PyThreadState *ts = PyThreadState_New(main_thread_state->interp);
    PyThreadState_Swap(ts);
    zkqsx_overrun_hook_install();
    PyRun_SimpleString(busy_job_source);
    PyThreadState_Swap(main_thread_state);
    PyThreadState_Clear(ts);
    PyThreadState_Delete(ts);
    return 0;
}

// Also a loop without trace events (a jump to itself) is suspended; that one
// ends only in a raising slice.
TEST_F(OverrunTest, PreemptingSliceSuspendsOnVirtualTime)
{
    const struct {
        const char *source;
        bool counts;
    } jobs[] = {{"import sys\nwhile not sys.job_stop:\n    sys.job_passes += 1\n", true}, {"while 1: pass\n", false}};
    for (const auto &job : jobs) {
        SCOPED_TRACE(job.source);
        busy_job_source = job.source;
        ASSERT_EQ(py_run("import sys\nsys.job_passes = 0\nsys.job_stop = False"), "");
        co_record *co = co_create(busy_job, nullptr, 65536);
        ASSERT_NE(co, nullptr);
        for (int sample = 1; sample <= 3; ++sample) {
            PyTestOverrun_Setup(PYTEST_OVR_PREEMPT, 2e-5);
            EXPECT_EQ(co_call(co, 0), ZKQSX_PREEMPTED);
            PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
            EXPECT_EQ(PyThreadState_Get(), main_thread_state);
            if (job.counts) {
                EXPECT_GT(std::stoi(py_eval("sys.job_passes")), 2 * sample);
            }
        }
        py_run("sys.job_stop = True");
        arm_used_up(PYTEST_OVR_RAISE);
        EXPECT_EQ(co_call(co, 0), 0);
        PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
        co_delete(co);
    }
}

// A sequence cannot remove the slice's hook, nor put a function of its own
// (which would run untraced) in its place.
TEST_F(OverrunTest, SettraceAndSetprofileCannotLiftTheLimit)
{
    const struct {
        const char *call, *error;
    } cases[] = {
        {"sys.settrace(None)", ""},
        {"sys.setprofile(None)", ""},
        {"sys.settrace(lambda *a: None)",
         "RuntimeError: sys.settrace is not available: the time slices need the trace hook"},
        {"sys.setprofile(lambda *a: None)",
         "RuntimeError: sys.setprofile is not available: the time slices need the trace hook"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(py_run((std::string("import sys\n") + c.call).c_str()).rfind(c.error, 0), 0u);
        arm_used_up(PYTEST_OVR_RAISE);
        std::string err = py_run("for i in xrange(100000):\n    pass\n");
        PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
        EXPECT_EQ(err.rfind("TestOverrunError", 0), 0u) << err;
    }
}

}  // namespace

namespace {

// The interpreter's start-up readies its types through the wrapper: with
// background points on, a pending interrupt is taken there.
TEST_F(OverrunTest, ReadyingATypeIsABackgroundInterruptPoint)
{
    decrementer_probe probe;
    decrementer_probe::request();
    EXPECT_EQ(PyType_Ready(&PyFloat_Type), 0);
    EXPECT_EQ(decrementer_probe::taken, 0);  // no background work going on: no interrupt point
    {
        zkqsx_background_section points;
        EXPECT_EQ(PyType_Ready(&PyFloat_Type), 0);
    }
    EXPECT_EQ(decrementer_probe::taken, 1);
}

}  // namespace

namespace {

// Loops that raise no trace event (a jump to itself), code that took the trace
// hook away, and a check interval a sequence set: the eval loop's periodic
// ticks still check the slice. Each case runs on virtual time with a fresh
// slice, so only the charge of the checks can end it.
TEST_F(OverrunTest, LoopsWithoutTraceEventsStillEndInTheSlice)
{
    const struct {
        const char *setup, *loop;
    } cases[] = {
        {"", "while 1: pass\n"},
        {"import sys\nsys.settrace(None)\n", "while 1: pass\n"},
        {"import sys\nreload(sys)\nsys.settrace(None)\n", "while 1: pass\n"},
        {"import sys\nreload(sys)\nsys.settrace(None)\nsys.setcheckinterval(2**31 - 1)\n", "while 1: pass\n"},
        {"import sys\nsys.setcheckinterval(-1)\n", "while 1: pass\n"},
        {"import sys\nreload(sys)\nsys.settrace(None)\n", "n = 0\nwhile True:\n    n += 1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.setup) + c.loop);
        PyTestOverrun_Setup(PYTEST_OVR_RAISE, 1e-3);
        std::string err = py_run((std::string(c.setup) + c.loop).c_str());
        PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
        EXPECT_EQ(err.rfind("TestOverrunError: Test overrun occurred in interpreter main loop. (", 0), 0u) << err;
        zkqsx_overrun_hook_install();
    }
    // Caught, the overrun ends the code at a later tick.
    PyTestOverrun_Setup(PYTEST_OVR_RAISE, 1e-3);
    std::string err = py_run("import sys\nsys.settrace(None)\ncaught = 0\n"
                             "while caught < 3:\n"
                             "    try:\n"
                             "        while 1: pass\n"
                             "    except Exception:\n"
                             "        caught += 1\n");
    PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
    zkqsx_overrun_hook_install();
    EXPECT_EQ(err.rfind("TestOverrunError: Test overrun occurred", 0), 0u) << err;
    EXPECT_EQ(py_eval("caught"), "1");
    // What a reload gives back is the runtime's: its output and its guards.
    EXPECT_EQ(py_run("import sys\nreload(sys)\n"), "");
    EXPECT_EQ(py_eval("sys.stdout.__name__, sys.stderr.__name__"), "('hblib_stdout', 'hblib_stderr')");
    EXPECT_EQ(py_run("sys.settrace(lambda *a: None)"),
              "RuntimeError: sys.settrace is not available: the time slices need the trace hook");
}

// A loop without trace events in background work (a module body at start-up
// or an import with the model stopped) is an interrupt point all the same.
TEST_F(OverrunTest, LoopsWithoutTraceEventsAreBackgroundInterruptPoints)
{
    decrementer_probe probe;
    PyEval_SetTrace(nullptr, nullptr);
    zkqsx_background_section points;
    decrementer_probe::request();
    EXPECT_EQ(py_run("for i in xrange(100000): pass\n"), "");
    EXPECT_EQ(decrementer_probe::taken, 1);
}

}  // namespace
