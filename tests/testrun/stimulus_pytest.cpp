// Stimulus segments, signals and watchers on dynamic variables, at the step
// size each case names.
#include <cstring>

#include "python_fixture.h"
#include "testrun/overrun.h"
#include "testrun/runtime.h"
#include "testrun/sequence.h"
#include "testrun/variables.h"
#include "testrun/watcher.h"

namespace {

// "statements; expression": runs the statements, then the value of the expression.
std::string run_then_eval(const std::string &text)
{
    // The split is at the last "; ", so the final expression must not contain that pair itself; in
    // "a = 1; b = 2; a, b" both assignments run and only "a, b" is evaluated.
    const size_t cut = text.rfind("; ");
    if (cut == std::string::npos)
        return py_eval(text.c_str());
    const std::string err = py_run(text.substr(0, cut).c_str());
    // A failed statement comes back as "<run: ...>" text, so the row's comparison fails and shows
    // the Python error in place of a value.
    return err.empty() ? py_eval(text.substr(cut + 2).c_str()) : "<run: " + err + ">";
}

// Sets up a 1 ms step and a current sequence for the cases below. The Python names live in the
// interpreter's globals, not in the fixture: dv and dx are made once and keep their last value
// from case to case, so a case that depends on a value assigns it first.
class Stimulus : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_step = zkqsx_step_size;
        zkqsx_step_size = 0.001;
        std::strcpy(seq.name, "stimulus");
        seq.state = sesImporting;
        // The global points into this fixture object, which is why TearDown has to set it back to
        // null before the object goes.
        current_sequence = &seq;
        // vals gives up after n values, so an endless iterator cannot hang a case. err hands back
        // the caught exception itself, 'end' for StopIteration and None if the call returned
        // normally; other exceptions pass through.
        ASSERT_EQ(py_run("from stimuluslib import *\nimport stimuluslib, watcherlib, variable\n"
                         "def vals(seg, n=100000):\n"
                         "    out = []\n"
                         "    for v in seg:\n"
                         "        out.append(v)\n"
                         "        if len(out) >= n: break\n"
                         "    return out\n"
                         "def err(f):\n"
                         "    try:\n"
                         "        f()\n"
                         "    except stimuluslib.error as e:\n"
                         "        return e\n"
                         "    except watcherlib.error as e:\n"
                         "        return e\n"
                         "    except StopIteration:\n"
                         "        return 'end'\n"
                         "if 'dv' not in globals():\n"
                         "    dv = variable._DynamicVariable('stim_target')\n"
                         "    dx = variable._DynamicVariable('stim_x')\n"),
                  "");
    }
    void TearDown() override
    {
        // Cases may change the step size themselves, as the watcher edge case does with 5 ms;
        // restoring it here keeps that from reaching later cases.
        zkqsx_step_size = saved_step;
        current_sequence = nullptr;
    }
    double saved_step;
    zkqsx_sequence seq{};
};

// At 1 ms a duration of 1.0 gives 1000 values. A ramp's value i is i/1000 of the way, so the last
// is 9.99 and the end value 10 is not reached. The sine starts at 2*sin(2*pi*0.25)+1 = 3, the
// exponential's second value is 1-1/e, and RampSlope adds 100*0.001 = 0.1 per step.
TEST_F(Stimulus, SegmentValueTables)
{
    // Results are compared as the text Python prints for them, so spacing, "1.0" against "1" and
    // the order in a tuple all count.
    struct row {
        const char *expr, *result;
    } rows[] = {
        {"v = vals(Const(1.0, 5)); len(v), set(v)", "(1000, set([5.0]))"},
        {"s = Const(1.0, 5); len(vals(s)), len(vals(s))", "(1000, 1000)"},
        {"vals(Const(1e-5, 1)), vals(Const(2e-5, True))", "([], [1.0])"},
        {"vals(Const(0.002, 10**30))", "[0.0, 0.0]"},
        {"v = vals(Ramp(1.0, 0, 10)); len(v), v[0], v[1], round(v[-1], 9)", "(1000, 0.0, 0.01, 9.99)"},
        {"vals(Sine(1.0, 2, 1, 0.1, 0.25))[0]", "3.0"},
        {"v = vals(Saw(0.01, 1, 0, 0.01, 0, 1)); v[0], round(v[5], 9), max(v) < 1", "(0.0, 0.5, True)"},
        {"v = vals(Saw(0.01, 1, 0, 0.01, 0, 0)); v[0], round(v[5], 9)", "(1.0, 0.5)"},
        {"vals(Saw(0.004, 1, 0, 0.004, -0.25, 0.5)) == vals(Saw(0.004, 1, 0, 0.004, 0.75, 0.5))", "True"},
        {"set(vals(Pulse(0.01, 2, 1, 0.005, 0, 0))), set(vals(Pulse(0.01, 2, 1, 0.005, 0, 1)))",
         "(set([1.0]), set([3.0]))"},
        {"v = vals(Exp(0.002, 0, 1, 0.001)); v[0], round(v[1], 12)", "(0.0, 0.632120558829)"},
        {"vals(Idle(0.003))", "[None, None, None]"},
        {"[round(x, 9) for x in vals(RampSlope(0.003, 100, 1))]", "[1.0, 1.1, 1.2]"},
        {"vals(Noise(0.004, 7, 1, 0)) == vals(Noise(0.004, 7.9, 1, 0))", "True"},
    };
    for (auto &r : rows)
        EXPECT_EQ(run_then_eval(r.expr), r.result) << r.expr;
}

// Each pair takes two draws, the angle first and the radius second; swapping them would change
// every value. From seed 3 the first state is 3*214013+2531011 = 3173050, whose upper bits give
// 48, so the first draw is 48/32768. Draws stay below 1, which keeps log(1 - draw) finite.
TEST_F(Stimulus, NoiseIsBoxMullerOverTheBoardsGenerator)
{
    // The generator and the pairs by hand: cosine half first, then the sine half.
    ASSERT_EQ(py_run("import math\n"
                     "st = [3]\n"
                     "def rnd():\n"
                     "    st[0] = (st[0] * 0x343FD + 2531011) % 2**32\n"
                     "    return ((st[0] >> 16) & 0x7FFF) / 32768.0\n"
                     "want = []\n"
                     "for k in range(2):\n"
                     "    a = rnd() * 2 * math.pi; r = math.sqrt(-2 * math.log(1 - rnd()))\n"
                     "    want += [math.cos(a) * r * 2 + 1, math.sin(a) * r * 2 + 1]\n"),
              "");
    // Four steps use up exactly two pairs. The differences are rounded to 12 places so that the
    // last bits of the floating point arithmetic do not decide.
    EXPECT_EQ(py_eval("[round(x - y, 12) for x, y in zip(vals(Noise(0.004, 3, 2, 1)), want)]"),
              "[0.0, 0.0, 0.0, 0.0]");
    // After an odd run the next begins with the sine half of the last pair.
    ASSERT_EQ(py_run("n = Noise(0.003, 3, 2, 1); a = vals(n); b = vals(n)"), "");
    // Three values leave want[3] unused. The second pass delivers it first and then want[0], so a
    // restart seeds the generator again but does not drop the spare half.
    EXPECT_EQ(py_eval("round(b[0] - want[3], 12), round(b[1] - want[0], 12)"), "(0.0, 0.0)");
}

TEST_F(Stimulus, ConstructionAndStepRefusals)
{
    // Most of these calls are refused while the object is built. The last row builds its
    // SignalValue without complaint and fails only when vals iterates it, since a plain object has
    // no replay to offer.
    struct row {
        const char *call, *error;
    } rows[] = {
        {"Const(0, 1)", " The duration parameter has unsupported value, supported range: 0 < duration."},
        {"Const(dv, 1)", " The duration parameter has unsupported value, supported range: 0 < duration."},
        {"Sine(1, 1, 0, 0, 0)", " The period parameter has unsupported value, supported range: 0 < period."},
        {"Sine(1, 1, 0, 1, 1.5)", " The phase parameter has unsupported value, supported range: -1 <= phase <= 1."},
        {"Saw(1, 1, 0, 1, 0, 2)",
         " The dutycycle parameter has unsupported value, supported range: 0 <= duty cycle <= 1."},
        {"Exp(1, 0, 1, 0)", " The tau parameter has unsupported value, supported range: 0 != tau."},
        {"Ramp(watcherlib.Watcher('1', {}).Watch(), 0, 1)",
         " Use of 'Watcher' is not supported for 'Ramp' segments. Use constant duration instead."},
        {"Operation(2, ())", " The specified Operation ID is not supported."},
        {"Operation(eAdd, (1,))", " At least one child segment of the OperationSegment is null or not callable."},
        {"OperationSignal(dv, eAdd, (Const(1, 1),))",
         " All referenced objects in the tuple must be SegmentSignals or OperationSignals."},
        {"SignalValue(object(), None)", " The variable parameter must not be null."},
        {"SegmentSignal(dv, (Const(1, 1), 5))", " At least one segment of the SegmentSignal is not a segment."},
        {"vals(SignalValue(object(), dv))", " The replay generator could not be created."},
    };
    // The lambda delays the call until err is running; without it the exception would be raised
    // while the argument is evaluated, outside err's try block.
    for (auto &r : rows)
        EXPECT_EQ(py_eval((std::string("err(lambda: ") + r.call + ")").c_str()), r.error) << r.call;
    // A bound period that becomes 0 is refused at that step, and ends the signal with that error.
    ASSERT_EQ(py_run("dx.Value = 0.01\ns = SegmentSignal(None, (Sine(1, 1, 0, dx, 0),))\nfirst = s.next()\n"
                     "dx.Value = 0\n"),
              "");
    EXPECT_EQ(py_eval("err(s.next)"), " The period parameter has unsupported value, supported range: 0 < period.");
    // vals does not catch stimuluslib.error, so the empty list also shows that the error is not
    // raised a second time, although dx is still 0.
    EXPECT_EQ(py_eval("vals(s)"), "[]");
}

// A loop count of 0 means different things: a SegmentSignal still runs once (500 values), while a
// Loop contributes nothing. Idle steps leave the target at its last value. An Operation ends with
// its shortest child. An OperationSignal combines its signals' latest values without advancing
// them: 0.0 before they have run, 2+3 = 5.0 after, and it ends once s1 has ended though s2 has
// not.
TEST_F(Stimulus, SignalsLoopsAndOperations)
{
    struct row {
        const char *expr, *result;
    } rows[] = {
        {"v = vals(SegmentSignal(dv, (Const(0.5, 1), Const(0.5, 2)))); len(v), v[499], v[500], dv.Value",
         "(1000, 1.0, 2.0, 2.0)"},
        {"len(vals(SegmentSignal(dv, (Const(0.5, 1), Const(0.5, 2)), 3))), "
         "len(vals(SegmentSignal(dv, (Const(0.5, 1),), 0)))",
         "(3000, 500)"},
        {"s = SegmentSignal(dv, ()); vals(s), vals(s)", "([], [])"},
        {"dv.Value = 7; v = vals(SegmentSignal(None, (Const(0.002, 3),))); v, dv.Value", "([3.0, 3.0], 7.0)"},
        {"v = vals(SegmentSignal(dv, (Const(0.001, 4), Idle(0.002)))); v, dv.Value", "([4.0, None, None], 4.0)"},
        {"v = vals(SegmentSignal(None, (Loop(0, (Const(1, 1),)), Const(0.001, 2)))); v", "[2.0]"},
        {"v = vals(SegmentSignal(None, (Loop(2, (Ramp(0.002, 0, 1), Ramp(0.002, 1, 0))),))); v",
         "[0.0, 0.5, 1.0, 0.5, 0.0, 0.5, 1.0, 0.5]"},
        {"vals(Operation(eMult, (Const(0.003, 2), Const(0.003, 3))))", "[6.0, 6.0, 6.0]"},
        {"o = Operation(eAdd, (Const(0.002, 1), Ramp(0.003, 0, 3))); vals(o), vals(o)",
         "([1.0, 2.0], [1.0, 2.0])"},
        {"s1 = SegmentSignal(None, (Const(0.002, 2),)); s2 = SegmentSignal(None, (Const(0.005, 3),)); "
         "o = OperationSignal(dv, eAdd, (s1, s2)); a = o.next(); s1.next(); s2.next(); b = o.next(); "
         "vals(s1); a, b, err(o.next), dv.Value",
         "(0.0, 5.0, 'end', 5.0)"},
    };
    for (auto &r : rows)
        EXPECT_EQ(run_then_eval(r.expr), r.result) << r.expr;
}

TEST_F(Stimulus, ResetOfANonSegmentOnlyTellsSo)
{
    // Messages of earlier cases are dropped first, or an old one could satisfy the search below.
    testrun_msgs().clear();
    // The signal child cannot be reset as a segment, yet the sum is still formed: 1+1 = 2.0 for
    // one step, after which the shorter child ends the operation.
    EXPECT_EQ(py_eval("vals(Operation(eAdd, (SegmentSignal(None, (Const(0.001, 1),)), Const(0.005, 1))))"), "[2.0]");
    bool told = false;
    for (auto &m : testrun_msgs())
        told |= m.module == 44 && m.text == " ---> (0) zkqsx_stimuluslib: SegmentType mismatch in Reset";
    EXPECT_TRUE(told);
}

// In both calls every pass is empty: a Loop of 0, and a duration of 1e-6 that is far below a step.
// Looking for the next value by running all the passes would keep one step busy for billions of
// rounds, so next() has to return None instead.
TEST_F(Stimulus, EmptyPassesEndTheStepNotTheTimerTask)
{
    EXPECT_EQ(py_eval("SegmentSignal(None, (Loop(0, (Const(1, 1),)),), 0xFFFFFFFF).next()"), "None");
    EXPECT_EQ(py_eval("Loop(10**9, (Const(1e-6, 1),)).next()"), "None");
}

TEST_F(Stimulus, SignalValueKeepsTheMarkerOutOfTheTarget)
{
    ASSERT_EQ(py_run("class Stream(object):\n"
                     "    def Replay(self):\n"
                     "        def gen():\n"
                     "            yield None\n"
                     "            dx.Value = 4.0\n"
                     "            yield None\n"
                     "        return gen()\n"
                     "dv.Value = -1\n"
                     "v = vals(SegmentSignal(dv, (SignalValue(Stream(), dx),)))\n"),
              "");
    // The two yields make two steps. The second result is the 4.0 that the generator stored in dx
    // between them, not the None it yielded, and that number is what ends up in dv.
    EXPECT_EQ(py_eval("v, dv.Value"), "([None, 4.0], 4.0)");
}

// ---- watchers ----

double value_of(const char *condition, const char *vars = "{}")
{
    // The dictionary is a borrowed reference and is not released here; the iterator from
    // PyRun_String is owned and is.
    PyObject *main = PyModule_GetDict(PyImport_AddModule("__main__"));
    const std::string code = std::string("watcherlib.Watcher('") + condition + "', " + vars + ").Watch()";
    PyObject *it = PyRun_String(code.c_str(), Py_eval_input, main, main);
    if (!it) {
        PyErr_Clear();
        return -12345.0;
    }
    auto *w = reinterpret_cast<zkqsx_watcher_iterator_object *>(it);
    double r = -1;
    int32_t op = -1;
    // Calling eval gives the number itself, where next() would only tell whether the watcher goes
    // on or has ended.
    const int rc = eval(w, &w->stack, &w->watcher->rpn, &r, &op);
    // A failing eval may leave a Python exception set; it must not leak into the next Python call.
    PyErr_Clear();
    Py_DECREF(it);
    return rc == 0 ? r : -100.0 + rc;
}

TEST_F(Stimulus, WatcherTablesAndEvaluation)
{
    EXPECT_EQ(sizeof ops / sizeof ops[0], 24u);
    EXPECT_EQ(sizeof funcs / sizeof funcs[0], 27u);
    EXPECT_EQ(sizeof opCode_Names / sizeof opCode_Names[0], 57u);
    EXPECT_EQ(sizeof eval_table / sizeof eval_table[0], 52u);
    // Several rows differ from Python: unary minus binds tighter than **, so -2**2 is 4; % takes
    // the sign of the dividend; bit operators truncate, so 2.9|0 is 2; 0xFFFFFFFF stops at the
    // largest signed 32-bit value. In 1||0&&0 the && goes first, otherwise the result would be 0.
    // With a surplus argument sin uses the last one.
    struct row {
        const char *cond;
        double value;
    } rows[] = {
        {"-2**2", 4},     {"2**3**2", 512}, {"1<<32", 0},     {"-8>>1", -4},   {"3&5", 1},
        {"~0", -1},       {"2.9|0", 2},     {"5%3", 2},       {"-5%3", -2},    {"0x1F", 31},
        {"0xFFFFFFFF", 2147483647},        {"1.5e-3*1000", 1.5},              {"epsilon", 2.220446049250313e-16},
        {"1+2*3", 7},     {"!0==1", 1},     {"min(2,1)", 1},  {"sin(1,0)", 0}, {"sgn(-3)", -1},
        {"1&1==1", 1},    {"1||0&&0", 1},   {"1^^1", 0},      {"()", -102},    {"min(1)", -101},
    };
    for (auto &r : rows)
        EXPECT_EQ(value_of(r.cond), r.value) << r.cond;
}

TEST_F(Stimulus, WatcherParseErrors)
{
    // parsed is the part accepted before the error and rest is what remains from there. Blanks are
    // gone from both, so "a + " splits into "a" and "+".
    struct row {
        const char *cond, *parsed, *rest, *reason;
    } rows[] = {
        {"x>", "x", ">", " Syntax"},           {"x&>", "x", "&>", " Syntax"},
        {"x)", "x", ")", " Left parenthesis"}, {"(x))", "(x)", ")", " Left parenthesis"},
        {"(x", "(x", "", " Right parenthesis"}, {"x,y", "x", ",y", " Arguments"},
        {"x$1", "x", "$1", " Syntax"},          {"e+1", "", "e+1", " Unknown variable or operation"},
        {"a + ", "a", "+", " Syntax"},
        {"x+vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv", "x+",
         "vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv", " Name is too long"},
    };
    for (auto &r : rows) {
        const std::string got =
            py_eval((std::string("err(lambda: watcherlib.Watcher('") + r.cond + "', {'x': dx, 'a': dx, 'y': dv}))")
                        .c_str());
        const std::string pad(52, ' ');
        // The message quotes the condition as it was passed in, blanks included, unlike the two
        // pieces after it.
        const std::string want = std::string(" An error occurred in parsing the watcher condition '") + r.cond +
                                 "' \n" + pad + "Successful parsed: '" + r.parsed + "'.\n" + pad +
                                 "Error position is near: '" + r.rest + "'.\n" + pad + "Possible reason: '" +
                                 r.reason + "'";
        EXPECT_EQ(got, want) << r.cond;
    }
    EXPECT_EQ(py_eval("err(lambda: watcherlib.Watcher('  ', {}))"),
              " Watcher was not created. The condition must not be empty.");
    // The limit itself is already refused: 1024 characters are too many, and so are 64 for an
    // alias below.
    EXPECT_EQ(py_eval("err(lambda: watcherlib.Watcher('1' * 1024, {}))"),
              " The specified watcher condition is too long. MaxLength is 1024");
    EXPECT_EQ(py_eval("err(lambda: watcherlib.Watcher('1', {'v' * 64: dx}))"),
              " At least one specified variable alias is too long. MaxLength is 63");
    EXPECT_EQ(py_eval("watcherlib.Watcher('a + b', {'a': dx, 'b': dx}).Condition"), "a+b");
    // Below the length limit no stack fills up; the translation itself stops at 1024 entries.
    static RpnStack rpn;
    static OpStack opstack;
    std::string deep(1100, '(');
    int32_t pos = 0;
    PyObject *none = PyDict_New();
    // parse is called directly because the constructor would refuse 1100 characters by length
    // before any translation took place.
    EXPECT_EQ(parse(&rpn, &opstack, deep.data(), none, &pos), -1);
    Py_DECREF(none);
    EXPECT_EQ(pos, 1024);
}

TEST_F(Stimulus, WatcherEdgesStagesAndTimeout)
{
    // The clock is moved by hand. It is static, so the global pointer to it stays valid until it
    // is cleared at the end of the case.
    static double now = 0.0;
    zkqsx_current_time = &now;
    zkqsx_step_size = 0.005;
    ASSERT_EQ(py_run("dx.Value = 0\n"
                     "w = watcherlib.Watcher('posedge(x,1)', {'x': dx}).Watch()\n"
                     "s = watcherlib.Watcher('strictposedge(x,1)', {'x': dx}).Watch()\n"
                     "r = [w.next(), s.next()]\n"),
              "");
    now = 0.005;
    ASSERT_EQ(py_run("dx.Value = 1\nr += [err(w.next), s.next()]\n"), "");
    // A watcher yields None while its condition is false and ends when it holds. Going from 0 to
    // exactly 1 satisfies posedge(x,1), but the strict form does not accept reaching the threshold
    // only.
    EXPECT_EQ(py_eval("r"), "[None, None, 'end', None]");
    // An edge needs a plain variable as its first argument. The expression x+0 passes the parser
    // and fails only in evaluation, with code -1; next() turns the same failure into the error
    // text below.
    EXPECT_EQ(value_of("posedge(x+0,1)", "{'x': dx}"), -101.0);
    EXPECT_EQ(py_eval("err(watcherlib.Watcher('posedge(x+0,1)', {'x': dx}).Watch().next)"),
              " An error occurred during watcher evaluation. \n" + std::string(52, ' ') + "OpCode: 'posedge'.\n" +
                  std::string(52, ' ') + "Reason: ' Unspecified'");
    // Stages: x decides until it is 1.0, then y alone.
    ASSERT_EQ(py_run("dx.Value = 0; dv.Value = 0\n"
                     "st = watcherlib.Watcher('x&>y', {'x': dx, 'y': dv}).Watch()\n"
                     "a = st.next(); dx.Value = 1; b = st.next(); dx.Value = 0; dv.Value = 1\n"
                     "c = err(st.next)\n"
                     "dx.Value = 2; st.Reset()\n"),
              "");
    // At b the first stage is passed but y is still 0. At c x is back at 0 and no longer matters,
    // since y is 1. After Reset, with x at 2 and y at 1, a single call reaches the end.
    EXPECT_EQ(py_eval("a, b, c, err(st.next)"), "(None, None, 'end', 'end')");
    // A 0.01 s time-out at 5 ms: two Nones, then the end with TimeoutExpired.
    ASSERT_EQ(py_run("t = watcherlib.Watcher('0', {}, 0.01).Watch()\nseen = [t.next(), t.next()]\n"), "");
    // The clock stands still during these calls, so the time-out is measured in steps taken:
    // 0.01/0.005 = 2.
    EXPECT_EQ(py_eval("seen, err(t.next), t.TimeoutExpired"), "([None, None], 'end', True)");
    // The call after the end starts a new run and clears the flag. The tuple is evaluated left to
    // right, so the flag is read after that step.
    EXPECT_EQ(py_eval("t.next(), t.TimeoutExpired"), "(None, False)");
    EXPECT_EQ(py_eval("watcherlib.Watcher('0', {}, -1).Timeout"), "0.0");
    // Descriptions.
    ASSERT_EQ(py_run("wd = watcherlib.Watcher('1', {}); wd.Description = 'outer'; wi = wd.Watch()"), "");
    EXPECT_EQ(py_eval("wi.Description"), "outer");
    ASSERT_EQ(py_run("wi.Description = 'inner'"), "");
    // The iterator showed the watcher's description until it was given its own; setting that one
    // leaves the watcher's unchanged.
    EXPECT_EQ(py_eval("wd.Description, wi.Description"), "('outer', 'inner')");
    EXPECT_EQ(py_run("wd.Description = 'd' * 512"),
              "StandardError:  The specified watcher description is too long. MaxLength is 512");
    EXPECT_EQ(py_run("wd.Description = 5"), "TypeError: Expected string, found int");
    EXPECT_EQ(zkqsx_watcherlib_watcher_reset(nullptr), -1);
    zkqsx_current_time = nullptr;
}

TEST_F(Stimulus, WatcherSlotsOwnTheirVariables)
{
    ASSERT_EQ(py_run("d = {'q': variable._DynamicVariable('owned')}\n"
                     "wq = watcherlib.Watcher('q==0', d).Watch()\n"
                     "d.clear()\n"),
              "");
    // Once the dictionary is cleared, only the watcher behind wq still holds the variable. Its
    // value is 0, so q==0 is true and the first step ends; without a reference of its own the
    // watcher would read a freed object.
    EXPECT_EQ(py_eval("err(wq.next)"), "end");
}

}  // namespace
