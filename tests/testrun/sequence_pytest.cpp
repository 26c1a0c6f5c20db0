#include <cstring>
#include <string>

#include "support/decrementer_probe.h"
#include "frame/intlock.h"
#include "host/vcm.h"
#include "testrun/pyport.h"
#include "kernel/elog.h"
#include "platform/cpu.h"
#include "sequence_fixture.h"
#include "testrun/coro.h"
#include "testrun/overrun.h"
#include "testrun/python_init.h"
#include "testrun/runtime.h"
#include "testrun/sequence_commands.h"
#include "testrun/stdout.h"

namespace {

const char *const MAIN_GEN = "def MainGenerator():\n    yield\n";

bool has_msg(const std::string &text, int number = 0)
{
    for (auto &m : testrun_msgs())
        if (m.text == text && m.number == number)
            return true;
    return false;
}

TEST_F(SequenceTest, CreateImportsToNewWithItsMessages)
{
    zkqsx_sequence *seq = create(std::string(MAIN_GEN) + "import sys\nsys.imported_as = __name__\n");
    ASSERT_NE(seq, nullptr);
    EXPECT_EQ(seq->state, sesCreated);
    EXPECT_STREQ(seq->name, "QSXSequence_0");
    EXPECT_EQ(seq->number, 1);
    EXPECT_STREQ(seq->file_name, "C:\\seq\\MyTest.py");
    ASSERT_NE(seq->registry_entry, nullptr);
    EXPECT_EQ(vcm_module_status_get(static_cast<vcm_module_entry *>(seq->registry_entry)), 1u);
    const uint32_t expected[] = {sesStartingImport, sesImporting, sesNew};  // stopped: imported at once
    for (uint32_t state : expected) {
        ASSERT_EQ(zkqsx_sequence_initialize(seq), 1);
        EXPECT_EQ(seq->state, state);
        if (seq->state == sesNew)
            break;
    }
    EXPECT_EQ(zkqsx_sequence_initialize(seq), 0);
    EXPECT_TRUE(has_msg(" Starting QSX sequence: "));
    EXPECT_TRUE(has_msg(" Filename:    C:\\seq\\MyTest.py "));
    EXPECT_EQ(py_eval("__import__('sys').imported_as"), "MyTest_00001");
    EXPECT_EQ(import_sequence_handle, nullptr);
    EXPECT_EQ(zkqsx_sequence_initialize(nullptr), -1);
    EXPECT_TRUE(has_msg("(zkqsx_sequence_initialize) Error: no sequence to initialize."));
}

TEST_F(SequenceTest, MissingMainGeneratorAndFailedImportsEndInError)
{
    struct {
        const char *source;
        const char *name, *value;
        int code_msg;
    } cases[] = {
        {"x = 1\n", "TypeError", "Sequence does not contain a 'MainGenerator' function.", 0},
        {"raise ValueError('bad module')\n", "ValueError", "bad module", 0},
    };
    for (auto &c : cases) {
        testrun_msgs().clear();
        zkqsx_sequence *seq = create(c.source);
        ASSERT_NE(seq, nullptr);
        EXPECT_EQ(import(seq), ZKQSX_ERR_IMPORT_FAILED) << c.source;
        EXPECT_EQ(seq->state, sesError);
        auto block = last_exception(seq);
        EXPECT_EQ(block[0], c.name);
        EXPECT_EQ(block[1], c.value);
        EXPECT_TRUE(has_msg("Sequence '" + std::string(seq->name) + "' threw an exception ", 104));
        EXPECT_EQ(zkqsx_sequence_initialize(seq), ZKQSX_ERR_IMPORT_FAILED);
    }
    EXPECT_TRUE(has_msg("  File '<image>', line 1, in <module>", 104));
}

TEST_F(SequenceTest, ABusyImportSlotIsRefused)
{
    zkqsx_sequence *a = create(MAIN_GEN);
    zkqsx_sequence *b = create(MAIN_GEN);
    ASSERT_EQ(zkqsx_sequence_initialize(a), 1);
    ASSERT_EQ(zkqsx_sequence_initialize(a), 1);
    ASSERT_EQ(zkqsx_sequence_initialize(b), 1);
    testrun_msgs().clear();
    EXPECT_EQ(zkqsx_sequence_initialize(b), -1);
    EXPECT_TRUE(has_msg("import_sequence_handle was already set"));
    // The importing record cannot be removed under the import.
    int32_t result = 0;
    EXPECT_EQ(zkqsx_delete_sequence(a, &result), ZKQSX_ERR_INVALID_STATE);
    EXPECT_EQ(result, ZKQSX_ERR_INVALID_STATE);
    EXPECT_EQ(a->state, sesImporting);
    EXPECT_EQ(import(a), 0);
    EXPECT_EQ(import(b), 0);
}

// Remove-all takes every sequence that can go; one still importing stays,
// and names start again at QSXSequence_0 only once none is left.
TEST_F(SequenceTest, RemoveAllPassesAnImportingSequenceAndKeepsItsNumber)
{
    zkqsx_sequence *done = create_imported(MAIN_GEN);
    zkqsx_sequence *importing = create(MAIN_GEN);
    zkqsx_sequence *after = create_imported(MAIN_GEN);
    (void)done;
    (void)after;
    ASSERT_EQ(zkqsx_sequence_initialize(importing), 1);
    ASSERT_EQ(zkqsx_sequence_initialize(importing), 1);
    int32_t result = 0;
    EXPECT_EQ(zkqsx_sequence_global_command(1, -1, &result), 0);
    EXPECT_EQ(result, ZKQSX_ERR_INVALID_STATE);
    ASSERT_EQ(global_sequence_list, importing);
    EXPECT_EQ(importing->next, nullptr);
    EXPECT_STREQ(create(MAIN_GEN)->name, "QSXSequence_3");
    EXPECT_EQ(import(importing), 0);
    EXPECT_EQ(zkqsx_sequence_global_command(1, -1, &result), 0);
    EXPECT_EQ(global_sequence_list, nullptr);
    zkqsx_sequence *fresh = create_imported(MAIN_GEN);
    EXPECT_STREQ(fresh->name, "QSXSequence_0");
    EXPECT_EQ(py_eval("[k for k in __import__('sys').modules if k.startswith('MyTest_')]"), "['MyTest_00001']");
}

// A module that something still holds when its sequence goes (itself, as
// `me = sys.modules[__name__]` does, through a cycle the collector has not
// reached yet) leaves the list of modules all the same: the next sequence
// that takes its number after a remove-all runs its own code, not the old.
TEST_F(SequenceTest, ARemovedModuleThatHoldsItselfIsNotTheNextOnesModule)
{
    model_running(true);
    for (const char *run_name : {"first", "second"}) {
        zkqsx_sequence *seq = create(std::string("import sys\nme = sys.modules[__name__]\n"
                                                 "def MainGenerator(main=__import__('__main__')):\n"
                                                 "    main.ran = '") +
                                     run_name + "'\n    yield\n");
        ASSERT_EQ(import(seq), 0);
        run(seq);
        for (int i = 0; i < 10 && seq->state == sesRunning; ++i)
            sample();
        EXPECT_EQ(py_eval("__import__('__main__').ran"), run_name);
        int32_t result = 0;
        EXPECT_EQ(zkqsx_sequence_global_command(1, -1, &result), 0);
        for (int i = 0; i < 1000 && unimport_sequence_handle; ++i)
            sample();
        EXPECT_EQ(unimport_sequence_handle, nullptr);
        EXPECT_EQ(py_eval("[k for k in __import__('sys').modules if k.startswith('MyTest_')]"), "[]");
    }
}

TEST_F(SequenceTest, LastExceptionBlockIsCutToItsFields)
{
    zkqsx_sequence *seq = create("class LongError(Exception): pass\n"
                                 "def deep(n):\n"
                                 "    if n == 0: raise LongError('v' * 600)\n"
                                 "    deep(n - 1)\n"
                                 "deep(60)\n");
    EXPECT_EQ(import(seq), ZKQSX_ERR_IMPORT_FAILED);
    auto block = last_exception(seq);
    EXPECT_EQ(block[0], "LongError");
    EXPECT_EQ(block[1], std::string(511, 'v'));
    EXPECT_EQ(block[2].size(), 2047u);
    EXPECT_EQ(block[2].rfind("  File \"<image>\", line 5, in <module>\n  File \"<image>\", line 4, in deep\n", 0), 0u);
}

TEST_F(SequenceTest, ImportRunsInSlicesWhileTheModelRuns)
{
    model_running(true);
    zkqsx_sequence *seq = create(std::string(MAIN_GEN) +
                                 "import sys\nsys.import_steps = 0\n"
                                 "for i in range(20):\n    sys.import_steps += 1\n    _spend(1000)\n");
    int samples = 0;
    int r = 1;
    while (r == 1 && samples < 1000) {
        r = zkqsx_sequence_initialize(seq);
        sample();
        ++samples;
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(seq->state, sesNew);
    EXPECT_GT(samples, 10);
    EXPECT_EQ(py_eval("__import__('sys').import_steps"), "20");
    EXPECT_EQ(PyThreadState_Get(), main_thread_state);
}

TEST_F(SequenceTest, ModelStopFinishesTheSuspendedImportOnce)
{
    model_running(true);
    zkqsx_sequence *seq = create(std::string(MAIN_GEN) +
                                 "import sys\nsys.import_runs = getattr(sys, 'import_runs', 0) + 1\n"
                                 "for i in range(20):\n    _spend(1000)\n");
    ASSERT_EQ(zkqsx_sequence_initialize(seq), 1);
    ASSERT_EQ(zkqsx_sequence_initialize(seq), 1);
    sample();  // one slice: the import waits in its coroutine
    ASSERT_EQ(seq->state, sesImporting);
    model_running(false);
    EXPECT_EQ(import(seq), 0);
    EXPECT_EQ(py_eval("__import__('sys').import_runs"), "1");
}

// Also when a restart writes the time base back to zero half way.
TEST_F(SequenceTest, ImportTimesOutAfterEightSeconds)
{
    model_running(true);
    const auto seconds = [](double s) { return static_cast<uint64_t>(s / (4 * zk7310_bus_prd)); };
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restart" : "no restart");
        board::time_advance(seconds(1000.0));  // the board has run a while
        zkqsx_sequence *seq = create(std::string(MAIN_GEN) + "while True:\n    _spend(1000)\n");
        ASSERT_EQ(zkqsx_sequence_initialize(seq), 1);
        ASSERT_EQ(zkqsx_sequence_initialize(seq), 1);
        sample();
        board::time_advance(seconds(4.0));
        if (restart) {
            board::tb_write_lower(0);
            board::tb_write_upper(0);
        }
        board::time_advance(seconds(4.1));
        EXPECT_EQ(zkqsx_sequence_initialize(seq), ZKQSX_ERR_IMPORT_TIMEOUT);
        EXPECT_EQ(seq->state, sesError);
        EXPECT_EQ(last_exception(seq)[0], "TestOverrunError");
        // The suspended import is abandoned in the next sample and frees the slot.
        sample();
        EXPECT_EQ(import_sequence_handle, nullptr);
        EXPECT_EQ(zkqsx_sequence_initialize(seq), ZKQSX_ERR_IMPORT_FAILED);
    }
}

TEST_F(SequenceTest, RemovalWithTheModelStoppedAndRunning)
{
    zkqsx_sequence *a = create_imported(MAIN_GEN);
    auto *entry = static_cast<vcm_module_entry *>(a->registry_entry);
    EXPECT_EQ(py_eval("'MyTest_00001' in __import__('sys').modules"), "True");
    int32_t result = 0;
    EXPECT_EQ(zkqsx_delete_sequence(a, &result), 0);
    EXPECT_EQ(sequence_removed, 1);
    EXPECT_EQ(global_sequence_list, nullptr);
    EXPECT_EQ(vcm_module_status_get(entry), 2u);
    EXPECT_EQ(py_eval("'MyTest_00001' in __import__('sys').modules"), "False");
    EXPECT_TRUE(has_msg(" Removing sequence 'QSXSequence_0' ", 105));
    sequence_removed = 0;

    // Running: every removed sequence is unimported, one after another.
    zkqsx_sequence *b = create_imported(MAIN_GEN);
    zkqsx_sequence *c = create_imported(MAIN_GEN);
    zkqsx_sequence *d = create_imported(MAIN_GEN);
    (void)c;
    (void)d;
    model_running(true);
    for (zkqsx_sequence *s : {b, c, d})
        EXPECT_EQ(zkqsx_delete_sequence(s, &result), 0);
    EXPECT_EQ(sequence_removed, 0);
    int samples = 0;
    while (!sequence_removed && samples < 100) {
        sample();
        ++samples;
    }
    EXPECT_EQ(sequence_removed, 1);
    EXPECT_GE(samples, 3);
    EXPECT_EQ(unimport_sequence_handle, nullptr);
    EXPECT_EQ(py_eval("[k for k in __import__('sys').modules if k.startswith('MyTest_')]"), "[]");
    // A record that is no more in the registry's children stays out of the list.
    EXPECT_EQ(zkqsx_delete_sequence(nullptr, &result), -1);
}

TEST_F(SequenceTest, StepsInPriorityOrderShareOneSlice)
{
    const char *src = "import sys\n"
                      "def MainGenerator():\n"
                      "    while True:\n"
                      "        sys.step_log.append(__name__)\n"
                      "        if getattr(sys, 'hog', None) == __name__: _spend(10**7)\n"
                      "        else:\n"
                      "            for i in range(30): pass\n"
                      "        yield\n";
    ASSERT_EQ(py_run("import sys\nsys.step_log = []"), "");
    zkqsx_sequence *low = create_imported(src, scPreComputation, 2);
    zkqsx_sequence *high = create_imported(src, scPreComputation, 1);
    run(low);
    run(high);
    model_running(true);
    sample();
    EXPECT_EQ(py_eval("sys.step_log"), "['MyTest_00002', 'MyTest_00001']");
    zkqsx_precomputation_timeslice = 0.001;
    ASSERT_EQ(py_run("sys.hog = 'MyTest_00002'"), "");
    sample();
    EXPECT_EQ(high->state, sesRunning);
    EXPECT_EQ(low->state, sesError);
    EXPECT_EQ(last_exception(low)[0], "TestOverrunError");
    EXPECT_EQ(py_eval("sys.step_log[2:]"), "['MyTest_00002', 'MyTest_00001']");
    EXPECT_EQ(PyThreadState_Get(), main_thread_state);
}

TEST_F(SequenceTest, ThreeYieldsAreFourStepsAndThenReleased)
{
    zkqsx_sequence *seq = create_imported("import sys\n"
                                          "def MainGenerator():\n"
                                          "    try:\n"
                                          "        for i in range(3): yield\n"
                                          "    finally:\n"
                                          "        sys.released = True\n",
                                          scPostComputation);
    run(seq);
    model_running(true);
    for (int i = 0; i < 3; ++i) {
        sample();
        EXPECT_EQ(seq->state, sesRunning);
    }
    sample();
    EXPECT_EQ(seq->state, sesTerminated);
    EXPECT_EQ(seq->steps, 4);
    EXPECT_EQ(seq->main_generator, nullptr);
    EXPECT_EQ(seq->scheduler_root, nullptr);
    EXPECT_TRUE(has_msg(" Sequence 'QSXSequence_0' finished ", 104));
    EXPECT_EQ(py_eval("__import__('sys').released"), "True");
}

TEST_F(SequenceTest, PausedSamplesCountInTheirOwnChannelAndMeasurement)
{
    zkqsx_sequence *seq = create_imported(MAIN_GEN, scPostComputation);
    seq->state = sesPaused;
    ASSERT_EQ(py_run("class Var(object): Value = -1.0\nmeasured = Var()"), "");
    zkqsx_user_measure_execution_time_variable = PyDict_GetItemString(PyModule_GetDict(PyImport_AddModule("__main__")),
                                                                     "measured");
    model_running(true);
    sample();
    sample();
    EXPECT_EQ(seq->paused_samples, 2);
    EXPECT_EQ(seq->steps, 0);
    EXPECT_EQ(py_eval("measured.Value >= 0.0"), "True");
    // Without sequences the pre service writes 0.0 and the post service nothing.
    int32_t result = 0;
    model_running(false);
    zkqsx_delete_sequence(seq, &result);
    model_running(true);
    ASSERT_EQ(py_run("measured.Value = 7.0"), "");
    sample();
    EXPECT_EQ(py_eval("measured.Value"), "0.0");
}

TEST_F(SequenceTest, GarbageCollectionAfterTheLastRemoval)
{
    zkqsx_call_gc_after_removing_sequences = 0;
    zkqsx_set_call_gc_collector();
    EXPECT_EQ(zkqsx_call_gc, 0);
    zkqsx_call_gc_after_removing_sequences = 1;
    zkqsx_set_call_gc_collector();
    EXPECT_EQ(zkqsx_call_gc, 1);
    zkqsx_check_call_gc_collector();
    EXPECT_EQ(zkqsx_call_gc, 0);
    EXPECT_TRUE(has_msg("Calling Python GC..."));
    EXPECT_TRUE(has_msg("Python GC finished."));
    zkqsx_call_gc_after_removing_sequences = 0;
}

}  // namespace

namespace {

// A forever-stepping sequence, running.
const char *const FOREVER = "def MainGenerator():\n    while True: yield\n";

// Stop and start of the model: the stop ends running and paused sequences
// at once; the start leaves them stopped until they are started again.
TEST_F(SequenceTest, ModelStopStopsRunningAndPausedSequencesAndStartLeavesThem)
{
    zkqsx_sequence *a = create_imported(FOREVER), *b = create_imported(FOREVER), *c = create_imported(FOREVER);
    run(a);
    run(b);
    int32_t result = 0;
    ASSERT_EQ(zkqsx_sequence_command(22, b, nullptr, 0, &result), 0);
    ASSERT_EQ(result, 0);
    model_running(true);
    sample();
    zkqsx_script_service_stop();
    EXPECT_EQ(zkqsx_sim_state, 1);
    EXPECT_EQ(a->state, sesStopped);
    EXPECT_EQ(b->state, sesStopped);
    EXPECT_EQ(c->state, sesNew);
    EXPECT_EQ(delete_resources_state, 0);  // released at once: the model no longer runs
    EXPECT_EQ(a->main_generator, nullptr);
    zkqsx_script_service_start();
    EXPECT_EQ(zkqsx_sim_state, 0);
    EXPECT_EQ(a->state, sesStopped);
    EXPECT_EQ(b->state, sesStopped);
}

// Global pause (4) and continue (5) move every running or paused sequence;
// stop (3) with a state argument stops only the sequences in that state.
TEST_F(SequenceTest, GlobalPauseContinueAndStopByState)
{
    zkqsx_sequence *a = create_imported(FOREVER), *b = create_imported(FOREVER), *c = create_imported(FOREVER);
    run(a);
    run(b);
    int32_t result = 77;
    EXPECT_EQ(zkqsx_sequence_global_command(4, 0, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(a->state, sesPaused);
    EXPECT_EQ(b->state, sesPaused);
    EXPECT_EQ(c->state, sesNew);
    EXPECT_EQ(zkqsx_sequence_global_command(5, 0, &result), 0);
    EXPECT_EQ(a->state, sesRunning);
    EXPECT_EQ(b->state, sesRunning);
    ASSERT_EQ(zkqsx_sequence_command(22, a, nullptr, 0, &result), 0);
    EXPECT_EQ(zkqsx_sequence_global_command(3, sesPaused, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(a->state, sesStopped);
    EXPECT_EQ(b->state, sesRunning);
    EXPECT_EQ(c->state, sesNew);
}

// Every step is framed in the event log by the sequence start and end events
// with the sequence's number; the import's slices with kind 255.
TEST_F(SequenceTest, StepsAndImportSlicesAreFramedByProfilerEvents)
{
    elog_init();
    elog_category_write(ELOG_CAT_SEQUENCE);
    model_running(true);
    zkqsx_sequence *seq = create(MAIN_GEN);
    const uint32_t first = elog_buffer_index;
    ASSERT_EQ(import(seq), 0);
    run(seq);
    const uint32_t after_import = elog_buffer_index;
    sample();
    elog_category_write(0);
    ASSERT_GE(after_import, first + 2);
    const elog_event &import_start = elog_buffer_ptr[first];
    EXPECT_EQ(import_start.code, ELOG_SS);
    EXPECT_EQ(import_start.arg1, static_cast<uint32_t>(seq->number));
    EXPECT_EQ(import_start.arg2, 255u);
    EXPECT_EQ(elog_buffer_ptr[first + 1].code, ELOG_SE);
    ASSERT_EQ(elog_buffer_index, after_import + 2);
    for (uint32_t i = 0; i < 2; ++i) {
        const elog_event &e = elog_buffer_ptr[after_import + i];
        EXPECT_EQ(e.code, i == 0 ? ELOG_SS : ELOG_SE);
        EXPECT_EQ(e.arg1, static_cast<uint32_t>(seq->number));
        EXPECT_EQ(e.arg2, 0u);
    }
}

// A wait above 450 s is warned about, and still waited.
TEST_F(SequenceTest, SleepWarnsAboveFourHundredFiftySeconds)
{
    testrun_msgs().clear();
    zkqsx_sleep(450.0);
    EXPECT_TRUE(testrun_msgs().empty());
    const uint64_t before = board::tb_read();
    zkqsx_sleep(451.0);
    EXPECT_GE(static_cast<double>(board::tb_read() - before) * 4 * zk7310_bus_prd, 451.0);
    ASSERT_EQ(testrun_msgs().size(), 1u);
    EXPECT_EQ(testrun_msgs()[0].text, "(zkqsx_sleep) Delay-time is 4.510000e+02 seconds.");
    EXPECT_EQ(testrun_msgs()[0].cls, MSG_MC_WARNING);
}

// A time-out kept on the board's clock counts the board's time as its devices
// do: short holds of the host (it ran other processes) pass none of it, nor
// does time charged without a look at the clock; the work it looks through
// does.
TEST_F(SequenceTest, ATimeOutOnTheBoardsClockIsNoTimeOfTheHostsHolds)
{
    board::time_set_counted_host_clock(100);
    board::time_set_wall_clock(true);
    const double since = zkqsx_clock_read();
    for (int i = 0; i < 100; ++i) {
        board::time_counted_host_holds(190000);
        (void)board::tb_read();
    }
    EXPECT_FALSE(zkqsx_clock_passed(since, 1e-4));
    board::time_counted_host_runs(300000);
    (void)board::tb_read();
    EXPECT_FALSE(zkqsx_clock_passed(since, 1e-4));
    for (int i = 0; i < 10; ++i) {
        board::time_counted_host_runs(20000);
        (void)board::tb_read();
    }
    EXPECT_TRUE(zkqsx_clock_passed(since, 1e-4));
    board::time_set_wall_clock(false);
    board::time_set_counted_host_clock(0);
}

PyObject *request_decrementer(PyObject *, PyObject *)
{
    decrementer_probe::request();
    Py_RETURN_NONE;
}
PyObject *decrementers_taken(PyObject *, PyObject *) { return PyInt_FromLong(decrementer_probe::taken); }
PyMethodDef probe_defs[] = {{"_request_decrementer", request_decrementer, METH_NOARGS, nullptr},
                            {"_decrementers_taken", decrementers_taken, METH_NOARGS, nullptr}};

// A module body run directly (model stopped) holds no lock: an interrupt
// requested in it is taken while it still runs.
TEST_F(SequenceTest, DirectImportsTakeInterruptsWhileTheBodyRuns)
{
    for (PyMethodDef &def : probe_defs) {
        PyObject *fn = PyCFunction_NewEx(&def, nullptr, nullptr);
        PyObject_SetAttrString(PyImport_AddModule("__builtin__"), def.ml_name, fn);
        Py_XDECREF(fn);
    }
    {
        decrementer_probe probe;
        model_running(false);
        zkqsx_sequence *seq = create(std::string(MAIN_GEN) +
                                     "import sys\n"
                                     "_request_decrementer()\n"
                                     "for i in range(3000):\n    pass\n"
                                     "sys.taken_in_body = _decrementers_taken()\n");
        EXPECT_EQ(import(seq), 0);
    }
    EXPECT_EQ(py_eval("__import__('sys').taken_in_body"), "1");
    EXPECT_EQ(decrementer_probe::taken, 1);
}

}  // namespace

namespace {

// One owner of the import lock at a time. A sequence's import runs in slices
// over many samples; meanwhile the running sequences' steps import too. A step
// gets a module that is loaded already; a step that needs the lock itself, or
// a module the other import is in the middle of, cannot wait within its slice:
// that step fails, and the other import goes on undisturbed.
TEST_F(SequenceTest, StepsImportWhileAnotherSequenceImportsInSlices)
{
    // As a library function that imports inside (qsxlib.utilities.GetTraceBackString).
    zkqsx_sequence *stepper = create("import sys, traceback\n"
                                     "def trace_text():\n"
                                     "    import traceback\n"
                                     "    return traceback.format_exc()\n"
                                     "def MainGenerator():\n"
                                     "    while True:\n"
                                     "        import math\n"
                                     "        from os import path\n"
                                     "        trace_text()\n"
                                     "        sys.stepper_steps = getattr(sys, 'stepper_steps', 0) + 1\n"
                                     "        yield\n",
                                     scPreComputation, 0, "Stepper");
    ASSERT_EQ(import(stepper), 0);
    // Once the other import began: a module not loaded, and the one it is filling.
    auto importing_later = [this](const char *module, int32_t channel, const char *name) {
        zkqsx_sequence *seq = create(std::string("import sys\n"
                                                 "def MainGenerator():\n"
                                                 "    while not getattr(sys, 'hello_started', False):\n"
                                                 "        yield\n"
                                                 "    import ") +
                                         module + "\n    yield\n",
                                     channel, 0, name);
        EXPECT_EQ(import(seq), 0);
        return seq;
    };
    zkqsx_sequence *needs_lock = importing_later("NotLoadedYet", scPreComputation, "NeedsLock");
    zkqsx_sequence *partial = importing_later("Hello_00004", scPostComputation, "Partial");
    run(stepper);
    run(needs_lock);
    run(partial);
    model_running(true);
    zkqsx_sequence *hello = create(std::string(MAIN_GEN) + "import sys\nsys.hello_started = True\n"
                                                           "for i in range(20):\n    _spend(1000)\n",
                                   scPreComputation, 0, "Hello");
    int r = 1, samples = 0;
    while (r == 1 && samples < 1000) {
        r = zkqsx_sequence_initialize(hello);
        sample();
        ++samples;
    }
    EXPECT_EQ(r, 0) << last_exception(hello)[1];
    EXPECT_EQ(hello->state, sesNew) << last_exception(hello)[1];
    EXPECT_GT(samples, 10);
    EXPECT_EQ(stepper->state, sesRunning) << last_exception(stepper)[1];
    EXPECT_GE(std::stoi(py_eval("__import__('sys').stepper_steps")), samples - 2);
    for (zkqsx_sequence *failed : {needs_lock, partial}) {
        EXPECT_EQ(failed->state, sesError);
        const auto exc = last_exception(failed);
        EXPECT_EQ(exc[0], "ImportError");
        EXPECT_NE(exc[1].find("the import lock is held by another sequence's import"), std::string::npos) << exc[1];
    }
    // The lock is free again for everybody.
    EXPECT_EQ(py_run("import json"), "");
}

// A codec's module that a step would load is refused, and the refusal is
// what the step meets (not "unknown encoding"); the codec search keeps no
// answer of it, so another sequence's import finds the codec, and so does
// the refused sequence once the module is loaded.
TEST_F(SequenceTest, ARefusedCodecImportNamesItselfAndPoisonsNoOtherSequence)
{
    const char *uses[] = {"'ab'.encode('hex')", "'YWI=\\n'.decode('base64')", "__import__('codecs').lookup('rot13').name"};
    std::string src = "import sys\nsys.codec_uses = []\ndef MainGenerator():\n    while True:\n";
    for (const char *use : uses)
        src += std::string("        try: sys.codec_uses.append(") + use +
               ")\n        except Exception as e: sys.codec_uses.append('%s: %s' % (type(e).__name__, e))\n";
    src += "        yield\n";
    zkqsx_sequence *stepper = create_imported(src, scPreComputation, 0);
    run(stepper);
    model_running(true);
    sample();
    ASSERT_EQ(stepper->state, sesRunning);
    const char *modules[] = {"encodings.hex_codec", "encodings.base64_codec", "encodings.rot_13"};
    for (int i = 0; i < 3; ++i) {
        const std::string text = py_eval_in(("__import__('sys').codec_uses[" + std::to_string(i) + "]").c_str());
        EXPECT_EQ(text.find(std::string("ZipImportError:  cannot import module <") + modules[i] +
                            "> for sequence Nr. 1 during real-time operation"),
                  0u)
            << text;
    }
    EXPECT_EQ(py_eval_in("[k for k, v in __import__('encodings')._cache.items() if v is None]"), "[]");
    zkqsx_sequence *importer = create(std::string("import sys\nsys.beside = ['ab'.encode('hex'), 'YWI=\\n'.decode('base64'), "
                                                  "'ab'.encode('rot13')]\n") +
                                      MAIN_GEN,
                                      scPreComputation, 0, "Beside");
    int r = 1;
    for (int samples = 0; r == 1 && samples < 20000; ++samples) {
        r = zkqsx_sequence_initialize(importer);
        sample();
    }
    EXPECT_EQ(r, 0) << last_exception(importer)[1];
    EXPECT_EQ(py_eval_in("__import__('sys').beside"), "['6162', 'ab', 'no']");
    ASSERT_EQ(py_run("import sys\ndel sys.codec_uses[:]"), "");
    sample();
    EXPECT_EQ(py_eval_in("__import__('sys').codec_uses"), "['6162', 'ab', 'rot-13']");
    EXPECT_EQ(stepper->state, sesRunning);
}

}  // namespace

namespace {

// Recursion as deep as a sequence may ask (the limit raised to a million),
// in Python frames and in native nesting (repr of a deeply nested list,
// which no slice check interrupts).
const char *const RECURSE =
    "def _dive(n):\n"
    "    return _dive(n + 1)\n"
    "def _recurse(frames):\n"
    "    import sys, cPickle, itertools\n"
    "    sys.setrecursionlimit(10 ** 6)\n"
    "    caught = []\n"
    "    try:\n"
    "        frames and _dive(0)\n"
    "    except RuntimeError as e:\n"
    "        caught.append(str(e))\n"
    "    # one nesting at a time: each takes a good part of the board's memory\n"
    "    for make, use in ((lambda: cPickle.loads(']' * 300000 + 'a' * 299999 + '.'), repr),\n"
    "                      (lambda: cPickle.loads(')' + '\\x85' * 300000 + '.'), hash),\n"
    "                      (lambda: reduce(itertools.chain, [[]] * 20000), list)):\n"
    "        nested = make()\n"
    "        try:\n"
    "            use(nested)\n"
    "        except RuntimeError as e:\n"
    "            caught.append(str(e))\n"
    "        del nested\n"
    "    sys.setrecursionlimit(1000)\n"
    "    return caught\n";

}  // namespace

// An import runs on a coroutine stack of 64 KiB and a step on the task's
// stack: either ends the recursion with RuntimeError, never past its stack
// (a step's Python recursion is ended by its slice first).
TEST_F(SequenceTest, DeepRecursionEndsInRuntimeErrorOnEveryStack)
{
    model_running(true);
    zkqsx_sequence *importing =
        create(std::string(RECURSE) + MAIN_GEN + "import sys\nsys.body_caught = _recurse(True)\n", scPreComputation, 0,
               "InBody");
    EXPECT_EQ(import(importing), 0) << last_exception(importing)[1];
    EXPECT_EQ(importing->state, sesNew);
    zkqsx_sequence *stepping = create(std::string(RECURSE) +
                                          "import sys\n"
                                          "def MainGenerator():\n"
                                          "    sys.step_caught = _recurse(False)\n"
                                          "    yield\n",
                                      scPreComputation, 0, "InStep");
    ASSERT_EQ(import(stepping), 0);
    run(stepping);
    sample();
    EXPECT_NE(stepping->state, sesError) << last_exception(stepping)[0] << ": " << last_exception(stepping)[1];
    // The task's stack holds the chain of 20000 iterators; 64 KiB do not.
    const std::string body = py_eval("__import__('sys').body_caught");
    const std::string step = py_eval("__import__('sys').step_caught");
    for (const char *nesting : {"while getting the repr", "while hashing", "while getting the next item"})
        EXPECT_NE(body.find(nesting), std::string::npos) << body;
    for (const char *nesting : {"while getting the repr", "while hashing"})
        EXPECT_NE(step.find(nesting), std::string::npos) << step;
    EXPECT_EQ(body.find("['maximum recursion depth exceeded"), 0u) << body;
    EXPECT_EQ(step.find("['maximum recursion depth exceeded"), 0u) << step;
    EXPECT_EQ(py_eval("__import__('sys').getrecursionlimit()"), "1000");
}

// A sequence that puts its own object (or None) in sys.stdout and sys.stderr
// keeps it across its steps; the others, and the runtime, keep theirs. A line
// left open by `print 'a',` stays open for its own sequence only.
TEST_F(SequenceTest, ReplacedStandardStreamsStayWithTheirSequence)
{
    model_running(true);
    // Each: its module body, then what every step does.
    const struct {
        const char *name, *body, *step;
        int32_t channel;
    } sequences[] = {
        {"Own",
         "class Collector(object):\n    def write(self, text):\n        pass\n"
         "sys.stdout = Collector()\nsys.stderr = None\n",
         "        sys.own_sees = (type(sys.stdout).__name__, sys.stderr)\n", scPreComputation},
        {"Comma", "", "        sys.comma_space = sys.stdout.softspace\n        print 'a',\n", scPreComputation},
        {"Plain", "",
         "        sys.plain_sees = (sys.stdout is hblib_stdout, sys.stderr is hblib_stderr, sys.stdout.softspace)\n"
         "        print 'plain prints'\n",
         scPostComputation},
    };
    std::vector<zkqsx_sequence *> made;
    for (const auto &q : sequences) {
        made.push_back(create(std::string("import sys, hblib_stdout, hblib_stderr\n") + q.body +
                                  "def MainGenerator():\n    while True:\n" + q.step + "        yield\n",
                              q.channel, 0, q.name));
        ASSERT_EQ(import(made.back()), 0) << last_exception(made.back())[1];
    }
    for (zkqsx_sequence *seq : made)
        run(seq);
    for (int i = 0; i < 3; ++i)
        sample();
    for (zkqsx_sequence *seq : made)
        EXPECT_EQ(seq->state, sesRunning) << last_exception(seq)[1];
    EXPECT_EQ(py_eval("__import__('sys').own_sees"), "('Collector', None)");
    EXPECT_EQ(py_eval("__import__('sys').plain_sees"), "(True, True, 0)");
    EXPECT_EQ(py_eval("__import__('sys').comma_space"), "1");
    EXPECT_EQ(py_eval("__import__('sys').stdout is __import__('hblib_stdout')"), "True");
}

// A sequence whose file is named like a module of the runtime or of its
// library is refused with that reason, whether the module is loaded yet or not.
TEST_F(SequenceTest, ASequenceNamedLikeARuntimeModuleIsRefusedWithThatReason)
{
    for (const char *name : {"random", "variable", "scheduler", "json"}) {
        SCOPED_TRACE(name);
        zkqsx_sequence *seq = create(MAIN_GEN, scPreComputation, 0, name);
        EXPECT_EQ(import(seq), ZKQSX_ERR_IMPORT_FAILED);
        EXPECT_EQ(last_exception(seq)[0], "ImportError");
        EXPECT_EQ(last_exception(seq)[1], std::string("The sequence's name '") + name +
                                              "' shadows the module of that name of the runtime or its library: "
                                              "give its file another name");
        int32_t result = 0;
        zkqsx_delete_sequence(seq, &result);
        zkqsx_finish_pending_operations();
    }
    EXPECT_EQ(py_eval("callable(__import__('random').choice)"), "True");
    zkqsx_sequence *next = create(MAIN_GEN);
    EXPECT_EQ(import(next), 0);
}

// The interpreter's original streams are the board console's, not files of
// the host: nothing a sequence does to them reaches the image's console file
// or its input, and the everyday `sys.stdout = sys.__stdout__` prints to the
// sequence's own output.
TEST_F(SequenceTest, OriginalStandardStreamsAreTheBoardConsoles)
{
    model_running(true);
    zkqsx_sequence *seq = create("import sys, hblib_stdout, hblib_stderr\n"
                                 "def MainGenerator(main=__import__('__main__')):\n"
                                 "    main.originals = (sys.__stdout__ is hblib_stdout, sys.__stderr__ is hblib_stderr,\n"
                                 "                      hasattr(sys, '__stdin__'), hasattr(sys, 'stdin'))\n"
                                 "    main.files = [o for o in __import__('gc').get_referents(*sys.__dict__.values())\n"
                                 "                  if isinstance(o, file)] + [o for o in sys.__dict__.values() if isinstance(o, file)]\n"
                                 "    sys.stdout = sys.__stdout__\n"
                                 "    print 'to the follower'\n"
                                 "    yield\n");
    ASSERT_EQ(import(seq), 0);
    run(seq);
    sample();
    sample();
    EXPECT_EQ(seq->state, sesTerminated) << last_exception(seq)[1];
    EXPECT_EQ(py_eval("originals"), "(True, True, False, False)");
    EXPECT_EQ(py_eval("files"), "[]");
    std::string printed;
    for (zkqsx_stdout_entry *e = zkqsx_message_list; e; e = e->next)
        if (e->owner == seq)
            printed += PyString_AsString(e->text);
    EXPECT_EQ(printed, "to the follower");
}

namespace {

// What a sequence changes of the shared interpreter that the runtime relies
// on is put back when it is removed, or on a model restart; the next
// sequence imports as if nothing happened.
TEST_F(SequenceTest, SharedInterpreterStateIsPutBack)
{
    const struct {
        const char *change, *check;
        bool restart;  // put back by the model's restart instead of the removal
    } cases[] = {
        {"import __builtin__\n__builtin__.__import__ = None\n", "callable(__import__)", false},
        {"import __builtin__\ndel __builtin__.__import__\n", "'__import__' in dir(__builtins__)", false},
        {"import __builtin__\n__builtin__.len = None\n__builtin__.extra = 1\n",
         "len('ab') == 2 and not hasattr(__builtins__, 'extra')", true},
        {"import sys\nsys.modules['zipimport'] = None\n", "__import__('sys').modules['zipimport'] is not None", false},
        {"import sys\nsys.path[:] = ['/tmp']\nsys.meta_path = None\n",
         "__import__('sys').path != ['/tmp'] and __import__('sys').meta_path is not None", false},
        // The pickler the runtime pickles with: its modules' names and classes.
        {"import zkqsx_pickler, pickle\nzkqsx_pickler.dumps = len\nzkqsx_pickler.Pickler.dump = None\n"
         "pickle.Pickler.extra = 1\ndel pickle.Pickler.save_list\n",
         "__import__('cPickle').dumps([1], 2) == '\\x80\\x02]q\\x00K\\x01a.' and "
         "not hasattr(__import__('pickle').Pickler, 'extra')",
         false},
        {"import copy_reg, pickle\ncopy_reg._reconstructor = None\npickle.dumps = None\n",
         "callable(__import__('copy_reg')._reconstructor) and callable(__import__('pickle').dumps)", true},
        // Every module of start-up: its names, and its classes' names.
        {"import variable, math, scheduler, zkqsxsysmodule, exceptions, sys\n"
         "class Mock(object): pass\n"
         "variable.Variable = Mock\nmath.sqrt = lambda x: 42.0\nscheduler.Parallel = Mock\n"
         "zkqsxsysmodule.Wait = Mock\nexceptions.ValueError = Mock\nsys.maxint = -1\nmath.extra = Mock\n",
         "__import__('variable').Variable.__name__ == 'Variable' and __import__('math').sqrt(4) == 2.0 and "
         "__import__('scheduler').Parallel.__name__ == 'Parallel' and "
         "__import__('zkqsxsysmodule').Wait.__name__ == 'Wait' and "
         "__import__('exceptions').ValueError is ValueError and __import__('sys').maxint > 0 and "
         "not hasattr(__import__('math'), 'extra')",
         false},
        // The interpreter's own state and the library's registries, changed
        // through their functions.
        {"import sys\nsys.setrecursionlimit(100000)\nreload(sys)\nsys.setdefaultencoding('utf-16')\n",
         "__import__('sys').getrecursionlimit() < 100000 and __import__('sys').getdefaultencoding() == 'ascii'", false},
        {"import codecs\ncodecs.register(lambda n: n == 'zzseq' and codecs.lookup('ascii') or None)\n"
         "codecs.lookup('zzseq')\ncodecs.register_error('strict', lambda e: (u'', e.end))\n",
         "not hasattr(type('T', (object,), {'p': property(lambda s: __import__('codecs').lookup('zzseq'))})(), 'p') "
         "and not hasattr(type('T', (object,), {'p': property(lambda s: u'\\xe9'.encode('ascii'))})(), 'p')",
         true},
        {"import warnings, copy_reg\nwarnings.simplefilter('error')\ncopy_reg.pickle(complex, lambda c: (int, (1,)))\n",
         "__import__('warnings').filters[0][0] != 'error' and "
         "__import__('cPickle').loads(__import__('cPickle').dumps(1j, 2)) == 1j",
         false},
        {"import re, copy, pickle\nre.compile('ab+')\nfor k in list(re._cache): re._cache[k] = None\n"
         "copy._deepcopy_dispatch[list] = None\npickle.Pickler.dispatch[list] = None\n",
         "__import__('re').match('ab+', 'abb').end() == 3 and __import__('copy').deepcopy([1]) == [1] and "
         "__import__('pickle').dumps([1]) == '(lp0\\nI1\\na.'",
         false},
        {"import gc\ngc.enable()\ngc.set_threshold(1, 1, 1)\ngc.set_debug(gc.DEBUG_SAVEALL)\n",
         "not __import__('gc').isenabled() and __import__('gc').get_threshold() == (700, 10, 10) and "
         "__import__('gc').get_debug() == 0",
         true},
        {"import random, logging\nrandom.Random.random = lambda self: 4\ndel logging.Logger.info\n"
         "random.choice = None\n",
         "__import__('random').Random().random() < 1 and hasattr(__import__('logging').Logger, 'info') "
         "and callable(__import__('random').choice)",
         true},
    };
    ASSERT_EQ(py_run("import sys\nsaved_path = list(sys.path)\n"), "");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.change);
        zkqsx_sequence *changer = create(std::string(MAIN_GEN) + c.change);
        import(changer);
        if (c.restart) {
            zkqsx_script_service_start();
            zkqsx_sim_state = 1;
        } else {
            int32_t result = 0;
            sequence_removed = 0;
            ASSERT_EQ(zkqsx_delete_sequence(changer, &result), 0);
            EXPECT_EQ(sequence_removed, 1);
        }
        EXPECT_EQ(py_eval(c.check), "True");
        EXPECT_EQ(py_eval("__import__('sys').path == saved_path"), "True");
        zkqsx_sequence *next = create(MAIN_GEN);
        EXPECT_EQ(import(next), 0);
        int32_t result = 0;
        zkqsx_delete_sequence(next, &result);
        if (c.restart)
            zkqsx_delete_sequence(changer, &result);
    }
}

// A sequence that only uses the runtime (prints, matches patterns) changed
// nothing of it: its removal does not say that something was put back.
TEST_F(SequenceTest, RemovalOfAnOrdinarySequencePutsNothingBack)
{
    model_running(true);
    // The first removal takes what the fixture added to the built-ins.
    for (const char *body : {"    yield\n", "    print 'a',\n    print re.match('b+', 'bb').end()\n    yield\n"}) {
        zkqsx_sequence *seq = create(std::string("import re\ndef MainGenerator():\n") + body);
        ASSERT_EQ(import(seq), 0);
        run(seq);
        sample();
        sample();
        ASSERT_EQ(seq->state, sesTerminated) << last_exception(seq)[1];
        int32_t result = 0;
        sequence_removed = 0;
        ASSERT_EQ(zkqsx_delete_sequence(seq, &result), 0);
        for (int i = 0; i < 100 && !sequence_removed; ++i)
            sample();
        ASSERT_EQ(sequence_removed, 1);
    }
    EXPECT_FALSE(
        has_msg(" The interpreter's built-ins and modules that sequence 'QSXSequence_1' changed were put back ", 105));
}

// Round after round of a sequence that replaces the runtime's names in its
// step and is removed: the next sequence reads the runtime's own.
TEST_F(SequenceTest, ManyRoundsOfReplacedRuntimeNamesLeaveNothingBehind)
{
    const char *const patcher = "import variable, math, scheduler, zkqsxsysmodule, exceptions, sys\n"
                                "class Mock(object): pass\n"
                                "def MainGenerator():\n"
                                "    variable.Variable = Mock\n"
                                "    math.sqrt = lambda x: 42.0\n"
                                "    scheduler.Parallel = Mock\n"
                                "    zkqsxsysmodule.Wait = Mock\n"
                                "    sys.maxint = -1\n"
                                "    exceptions.ValueError = Mock\n"
                                "    yield\n";
    model_running(true);
    for (int round = 0; round < 1000; ++round) {
        zkqsx_sequence *seq = create(patcher);
        ASSERT_EQ(import(seq), 0) << round;
        run(seq);
        sample();
        sample();
        ASSERT_EQ(seq->state, sesTerminated) << round << last_exception(seq)[1];
        int32_t result = 0;
        sequence_removed = 0;
        ASSERT_EQ(zkqsx_delete_sequence(seq, &result), 0);
        for (int i = 0; i < 100 && !sequence_removed; ++i)
            sample();
        ASSERT_EQ(sequence_removed, 1) << round;
        archives_.clear();
    }
    zkqsx_sequence *clean = create("import variable, math, scheduler, zkqsxsysmodule, exceptions, sys\n"
                                   "def MainGenerator(main=__import__('__main__')):\n"
                                   "    main.seen = (variable.Variable.__name__, math.sqrt(4.0), scheduler.Parallel.__name__,\n"
                                   "                 zkqsxsysmodule.Wait.__name__, sys.maxint > 0, exceptions.ValueError is ValueError)\n"
                                   "    yield\n");
    ASSERT_EQ(import(clean), 0);
    run(clean);
    sample();
    sample();
    EXPECT_EQ(clean->state, sesTerminated) << last_exception(clean)[1];
    EXPECT_EQ(py_eval("seen"), "('Variable', 2.0, 'Parallel', 'Wait', True, True)");
}

}  // namespace

namespace {

// Chains of a sequence's dictionaries, their build cut by the slice: the
// interpreter defers the release of a deep chain's inner part to the end of
// the next outermost release in the same thread state, which a sequence's
// thread state never saw; nothing of any round may be left.
TEST_F(SequenceTest, ChainsCutByTheSliceLeaveNothingAfterTheRemoval)
{
    const char *kinds[] = {"collections.OrderedDict", "collections.Counter", "dict"};
    const char *count = "(lambda gc: sum(1 for o in gc.get_objects() if type(o).__name__ == 'Link'))(__import__('gc'))";
    for (const char *kind : kinds) {
        SCOPED_TRACE(kind);
        for (int round = 0; round < 3; ++round) {
            zkqsx_sequence *seq = create_imported(std::string("import collections\nclass Link(") + kind +
                                                  "):\n    pass\n"
                                                  "def MainGenerator():\n"
                                                  "    yield\n"
                                                  "    x = None\n"
                                                  "    while True:\n"
                                                  "        d = Link()\n"
                                                  "        d['n'] = x\n"
                                                  "        x = d\n");
            run(seq);
            model_running(true);
            for (int i = 0; i < 3 && seq->state == sesRunning; ++i)
                sample();
            // A long chain's release goes on in the next samples' slices.
            for (int i = 0; i < 100 && delete_resources_state; ++i)
                sample();
            EXPECT_EQ(delete_resources_state, 0);
            EXPECT_EQ(last_exception(seq)[0], "TestOverrunError");
            EXPECT_EQ(py_eval(count), "0") << "kept by the cut sequence while it is listed, round " << round;
            int32_t result = 0;
            sequence_removed = 0;
            ASSERT_EQ(zkqsx_delete_sequence(seq, &result), 0);
            for (int i = 0; i < 1000 && !sequence_removed; ++i)
                sample();
            model_running(false);
            ASSERT_EQ(py_run("import gc\ngc.collect()"), "");
            EXPECT_EQ(py_eval(count), "0") << "round " << round;
        }
    }
}

}  // namespace
