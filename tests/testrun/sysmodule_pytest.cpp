/*
 * Exercises the zkqsxsysmodule Python module by running small snippets in the embedded interpreter
 * and comparing the text that comes back: an empty string for a clean run, "Type: message" for an
 * error. The fixture points the runtime's clock at a member of its own, so a test moves time by
 * assigning to it. Tests that need a sequence either import one or set current_sequence by hand.
 * That pointer, the output counter and the settings are process-wide globals, so a test that
 * changes them has to put them back for the next.
 */
#include <string>

#include "sequence_fixture.h"
#include "testrun/archives.h"
#include "testrun/runtime.h"
#include "testrun/sequence_commands.h"
#include "testrun/stdout.h"
#include "testrun/variables.h"

namespace {

// Looks a name up in the interpreter's __main__ module, where the snippets leave their variables.
// The reference is borrowed, so the caller must not release it, and it is null when the name is
// not there.
PyObject *py_main_object(const char *name)
{
    return PyDict_GetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), name);
}

class SysModuleTest : public SequenceTest {
protected:
    void SetUp() override
    {
        SequenceTest::SetUp();
        model_time_ = 1.0;
        // The runtime reads the time through this pointer, so a later assignment to model_time_ is
        // seen at once, with no further call.
        zkqsx_current_time = &model_time_;
        ASSERT_EQ(py_run("import zkqsxsysmodule as zs\n"), "");
    }
    void TearDown() override
    {
        // The pointer leads into this fixture object, which is about to be destroyed, so it has to
        // go first.
        zkqsx_current_time = nullptr;
        // The epsilon changes how the whole interpreter compares floats. Left above zero, it would
        // alter the results of tests that run later.
        py_run("zs.SetFloatCmpEpsilon(0.0)");
        SequenceTest::TearDown();
    }
    double model_time_ = 0.0;
};

// Made at time 1.0, Wait(0.01) ends at 1.0 + 0.01 - 0.0025 = 1.0075. That lies midway between the
// samples at 1.005 and 1.010, so rounding in the model time cannot move the end by a whole sample:
// at 1.005 next() still gives None, at 1.010 it raises StopIteration.
TEST_F(SysModuleTest, WaitEndsHalfAStepEarly)
{
    ASSERT_EQ(py_run("w = zs.Wait(0.01)\nw0 = zs.Wait(0.0)\n"), "");
    EXPECT_EQ(py_eval("repr(w), iter(w) is w"), "('Wait(1.007500)', True)");
    // A wait of zero is already over at its first next(), without a sample passing.
    EXPECT_EQ(py_run("w0.next()"), "StopIteration: ");
    model_time_ = 1.005;
    EXPECT_EQ(py_eval("w.next()"), "None");
    model_time_ = 1.010;
    EXPECT_EQ(py_run("w.next()"), "StopIteration: ");
    EXPECT_EQ(py_run("zs.Wait(seconds=1.0)"), "TypeError: Wait() does not take keyword arguments");
}

TEST_F(SysModuleTest, ConstantsSettingsAndTransforms)
{
    EXPECT_EQ(py_eval("zs.constants.sesRunning, zs.constants.scPostComputation, zs._GetStartAddressOffset()"),
              "(4, 1, 0L)");
    EXPECT_EQ(py_eval("zs.TransformPyFloatTupleToPyLongObject((1.0,))"), "0");
    // The expected number is the low 32 bits of the double 0.1, 0x9999999A, shifted left by 256.
    // The low 32 bits of 1.0 are zero, which agrees with the plain 0 expected for (1.0,) above.
    EXPECT_EQ(py_eval("zs.TransformPyFloatTupleToPyLongObject((0.1, 1.0)) == "
                      "(__import__('struct').unpack('<Q', __import__('struct').pack('<d', 0.1))[0] & 0xFFFFFFFF) << 256"),
              "True");
    EXPECT_EQ(py_run("zs.TransformPyFloatTupleToPyLongObject([1.0])"),
              "TypeError: Expected a Python tuple object to transform into a Python long object for the canpk message "
              "data.");
    EXPECT_EQ(py_run("zs.TransformPyFloatTupleToPyLongObject((1.0,) * 17)"),
              "ValueError: At most 16 values can be transformed, not 17.");
    // Without an epsilon the comparisons are exact. With 0.1, the values 1.0 and 1.05 differ by
    // 0.05 and count as equal, so < turns false and <= turns true, also when one side is an
    // integer. 2.0 and 1 are further apart than the epsilon and keep their order.
    EXPECT_EQ(py_eval("1.0 == 1.05, 1 < 1.05"), "(False, True)");
    ASSERT_EQ(py_run("zs.SetFloatCmpEpsilon(0.1)"), "");
    EXPECT_EQ(py_eval("1.0 == 1.05, 1 < 1.05, 1.05 <= 1, 2.0 > 1"), "(True, False, True, True)");
    EXPECT_EQ(py_run("zs.SetMeasureExecutionTimeVariable(object())"),
              "TypeError: SetMeasureExecutionTimeVariable(): a Float64 Variable is required.");
    ASSERT_EQ(py_run("zs.SetPostComputationTimeslice(0.002)\nzs.SetCallGCAfterRemovingAllSequences(1)"), "");
    EXPECT_EQ(zkqsx_postcomputation_timeslice, 0.002);
    EXPECT_EQ(zkqsx_call_gc_after_removing_sequences, 1);
    // TearDown does not reset this global, so the test does.
    zkqsx_call_gc_after_removing_sequences = 0;
    EXPECT_EQ(py_eval("len(zs._GetDictInfo({}))"), "3");
    EXPECT_EQ(py_run("zs._GetDictInfo([])"), "TypeError: _GetDictInfo() needs a dictionary");
    // The quotes in the expected text show that both names are plain strings, not exception
    // classes.
    EXPECT_EQ(py_eval("zs.UtilitiesError, zs.DictOverflowError"),
              "('utilities.UtilitiesError', 'utilities.DictOverflowError')");
    EXPECT_EQ(py_run("zs.Logging.Direction = 0"), "AttributeError: Incorrect Direction value.");
}

// Follows one sequence from a zip archive to its queued log entry. The module body runs at import
// and the generator body at the first sample after command 20. Both store what they saw in sys,
// where the test can fetch it without reaching into the sequence's module.
TEST_F(SysModuleTest, SequencePropertiesArgumentsAndLogging)
{
    archives_.push_back(zip_archive({{"MyTest.pyc", pyc_image("import sys, zkqsxsysmodule as zs\n"
                                                              "p = zs.SequenceProperties()\n"
                                                              "p.SequenceChannel = 1\n"
                                                              "sys.props = (p.Name, p.Number, p.SequenceChannel)\n"
                                                              "def MainGenerator():\n"
                                                              "    q = zs.SequenceProperties()\n"
                                                              "    q.SequenceChannel = 0\n"
                                                              "    sys.later = (q.SequenceChannel, q.State)\n"
                                                              "    sys.arg = zs.GetSequenceArgument()\n"
                                                              "    zs.Logging.Direction = 2\n"
                                                              "    zs.Logging.info('a', 1, sep='-', end='\\n')\n"
                                                              "    zs.Logging.Enable = False\n"
                                                              "    sys.off = zs.Logging.error('x')\n"
                                                              "    zs.Logging.Enable = True\n"
                                                              "    yield\n")}}));
    // The runtime gets a pointer into the string, not a copy made here, so archives_ must keep
    // that string while the import reads it.
    zkqsx_sequence_bcg_file_buf = reinterpret_cast<const uint8_t *>(archives_.back().data());
    zkqsx_sequence_bcg_file_size = static_cast<int32_t>(archives_.back().size());
    // A protocol 2 pickle is binary and may hold zero bytes, which text handed back by py_eval
    // might not survive. It therefore travels as hex, and the loop turns each pair of digits back
    // into one byte.
    std::string pickle = py_eval("__import__('cPickle').dumps({'k': 5}, 2).encode('hex')");
    std::string bytes;
    for (size_t i = 0; i + 1 < pickle.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(pickle.substr(i, 2), nullptr, 16)));
    const char file[] = "C:\\seq\\MyTest.py";
    // The length passed for the file name leaves out the terminating null that sizeof counts.
    zkqsx_sequence *seq = zkqsx_sequence_create(bytes.data(), static_cast<int32_t>(bytes.size()), file,
                                                sizeof file - 1, "d", 1, 0, 0, 0, 0, 0, &error_);
    ASSERT_NE(seq, nullptr);
    zkqsx_sequencelist_insert(seq);
    ASSERT_EQ(import(seq), 0);
    EXPECT_EQ(py_eval("__import__('sys').props"), "('QSXSequence_0', 1, 1)");
    // The assignment made in the module body reached the sequence itself, since the channel may
    // still change during import.
    EXPECT_EQ(seq->channel, scPostComputation);
    int32_t result = 0;
    zkqsx_sequence_command(20, seq, nullptr, 0, &result);
    ASSERT_EQ(result, 0);
    testrun_msgs().clear();
    sample();
    EXPECT_EQ(py_eval("__import__('sys').later"), "(1, 4)");  // a running sequence keeps its channel
    EXPECT_EQ(py_eval("__import__('sys').arg, __import__('sys').off"), "({'k': 5}, None)");
    ASSERT_NE(zkqsx_message_list, nullptr);
    // The arguments 'a' and 1 are joined by sep and closed by end, which gives "a-1" and a
    // newline.
    EXPECT_STREQ(PyString_AsString(zkqsx_message_list->text), "a-1\n");
    EXPECT_EQ(zkqsx_message_list->level, 0);
    EXPECT_EQ(zkqsx_message_list->direction, 2);
    EXPECT_EQ(zkqsx_message_list->next, nullptr);  // the disabled error queued nothing
    // Without creation arguments there is nothing to unpickle.
    zkqsx_sequence *plain = create_imported("import zkqsxsysmodule as zs, sys\n"
                                            "def MainGenerator():\n"
                                            "    try: zs.GetSequenceArgument()\n"
                                            "    except ValueError, e: sys.noarg = str(e)\n"
                                            "    yield\n");
    zkqsx_sequence_command(20, plain, nullptr, 0, &result);
    sample();
    EXPECT_EQ(py_eval("__import__('sys').noarg"), "Sequence argument is empty ");
}

// A DynamicVariable (a Float64) receives the measurement as a Float64
// Variable does.
TEST_F(SysModuleTest, MeasurementGoesIntoAFloat64DynamicVariable)
{
    // A dynamic variable can only be made while there is a current sequence.
    current_sequence = create_imported("def MainGenerator():\n    yield\n");
    ASSERT_EQ(py_run("import variable\n"
                     "m = variable._DynamicVariable('measure_f64')\n"
                     "m.Value = 0.5\n"),
              "");
    EXPECT_EQ(py_run("zs.SetMeasureExecutionTimeVariable(m)"), "");
    EXPECT_EQ(zkqsx_user_measure_execution_time_variable, py_main_object("m"));
    ASSERT_EQ(py_run("zs.SetMeasureExecutionTimeVariable(None)"), "");
    // The value was 0.5 before the variable was registered, so the 0.0 shows that it has been
    // written since.
    EXPECT_EQ(py_eval("m.Value"), "0.0");
    current_sequence = nullptr;
}

// The variable, stimulus and watcher modules' plain messages follow the
// log-view level the system module sets.
TEST_F(SysModuleTest, ModuleMessagesFollowTheLogViewLevel)
{
    testrun_msgs().clear();
    zkqsx_variable_msg_printf(0, 0, "quiet %d", 1);
    EXPECT_TRUE(testrun_msgs().empty());
    zkqsx_variable_msg_printf(1, 1, "forced %d", 2);
    ASSERT_EQ(testrun_msgs().size(), 1u);
    EXPECT_EQ(testrun_msgs()[0].text, "forced 2");
    ASSERT_EQ(py_run("zs._SetLogViewLevel(1)"), "");
    zkqsx_variable_msg_printf(0, 0, "shown %d", 3);
    // The level goes back to 0 before the results are checked, so a failed check does not leave it
    // raised for other tests.
    ASSERT_EQ(py_run("zs._SetLogViewLevel(0)"), "");
    ASSERT_EQ(testrun_msgs().size(), 2u);
    EXPECT_EQ(testrun_msgs()[1].text, "shown 3");
}

// An open entry without a pipe has nobody to end it: it goes as complete,
// and what follows it is not held back.
TEST_F(SysModuleTest, AnOpenEntryWithoutPipeIsServed)
{
    // A zeroed sequence has no pipe. It lives on the stack, so current_sequence has to be cleared
    // before the test returns.
    zkqsx_sequence pipeless{};
    current_sequence = &pipeless;
    // The text does not end in a newline, and its entry stays open.
    ASSERT_EQ(py_run("import sys\nsys.stdout.write('open')"), "");
    current_sequence = nullptr;
    ASSERT_NE(zkqsx_message_list, nullptr);
    EXPECT_EQ(zkqsx_message_list->status, ZKQSX_STDOUT_OPEN);
    zkqsx_send_stdout();
    EXPECT_EQ(zkqsx_message_list, nullptr);
    // Sending an entry also gives its memory back to the counter that the output limit is checked
    // against.
    EXPECT_EQ(zkqsx_stdout_memory_consumption, 0u);
}

TEST_F(SysModuleTest, OutputLimitAndErrorPieces)
{
    current_sequence = create_imported("def MainGenerator():\n    yield\n");
    testrun_msgs().clear();
    // Setting the counter by hand puts the runtime over its limit without half a megabyte of real
    // output. A dropped write returns False, an accepted one None.
    zkqsx_stdout_memory_consumption = 0x80000 + 1;
    EXPECT_EQ(py_eval("__import__('sys').stdout.write('a'), __import__('sys').stdout.write('b')"), "(False, False)");
    ASSERT_EQ(testrun_msgs().size(), 2u);  // the two limit warnings, once
    zkqsx_stdout_memory_consumption = 0;
    EXPECT_EQ(py_eval("__import__('sys').stdout.write('c')"), "None");
    // The count covers 'a' and 'b' and is reported with the first write that gets through.
    EXPECT_EQ(testrun_msgs().back().text,
              "(qsx_stdout_write) 2 previous messages have been dropped because the message buffer was full.");
    testrun_msgs().clear();
    // A long error text is split over several messages. The newline written separately does not
    // become a twelfth message: the last piece still holds 85 of the letters.
    ASSERT_EQ(py_run("import sys\nsys.stderr.write('e' * 5000)\nsys.stderr.write('\\n')"), "");
    ASSERT_EQ(testrun_msgs().size(), 11u);
    EXPECT_EQ(testrun_msgs()[0].text, std::string(401, 'e'));
    EXPECT_EQ(testrun_msgs()[10].text, std::string(85, 'e') + "~");
    current_sequence = nullptr;
}

// Output that runs against the limit while the sender keeps it near there
// (many chatty sequences nobody follows) is reported once per sequence and
// burst: the burst ends when half the limit is free again.
TEST_F(SysModuleTest, TheOutputLimitIsReportedOncePerSequenceAndBurst)
{
    zkqsx_sequence *a = create_imported("def MainGenerator():\n    yield\n");
    zkqsx_sequence *b = create_imported("def MainGenerator():\n    yield\n");
    testrun_msgs().clear();
    const uint32_t limit = zkqsx_stdout_max_memory_allowed;
    // Writes one line as the given sequence at the given fill level. The counter is set again on
    // each call because an accepted write changes it.
    auto write = [](zkqsx_sequence *seq, uint32_t consumption) {
        current_sequence = seq;
        zkqsx_stdout_memory_consumption = consumption;
        py_run("import sys\nsys.stdout.write('x\\n')");
        current_sequence = nullptr;
    };
    const char *const limit_said = "(qsx_stdout_write) Message buffer has reached memory limit. Further messages will "
                                   "be dropped.";
    auto count = [](const char *text) {
        int n = 0;
        for (const auto &m : testrun_msgs())
            n += m.text == text;
        return n;
    };
    // Each round goes over the limit and then only 100 below it, far above half, so the burst
    // never ends. The 400 writes leave four messages, two for each sequence.
    for (int i = 0; i < 100; ++i) {
        write(a, limit + 1);
        write(b, limit + 1);
        write(a, limit - 100);
        write(b, limit - 100);
    }
    EXPECT_EQ(count(limit_said), 2);
    EXPECT_EQ(testrun_msgs().size(), 4u);
    write(a, limit / 2);  // the burst is over
    EXPECT_EQ(testrun_msgs().back().text,
              "(qsx_stdout_write) 200 previous messages have been dropped because the message buffer was full.");
    // Only a wrote at the half-way mark, yet b reports the limit again: the end of the burst
    // counts for both.
    write(b, limit + 1);
    EXPECT_EQ(count(limit_said), 3);
    zkqsx_stdout_memory_consumption = 0;
}

}  // namespace
