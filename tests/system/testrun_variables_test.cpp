// Model variables, stimuli, watchers and dynamic variables in a sequence on
// the running image, with zkhost on the PC side: the image's own variable
// description loaded, a dynamic variable listed, read and written.
#include <gtest/gtest.h>

#include "testrun_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

using namespace image_process;

TEST(TestRuntime, VariablesAndDynamicVariablesThroughZkhost)
{
#ifndef ZK_HAVE_TESTRUN
    GTEST_SKIP() << "this build has no test runtime";
#endif
    char path[] = "/tmp/zk_vars_XXXXXX.py";
    const int fd = mkstemps(path, 3);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << "import variable, stimuluslib, watcherlib\n"
                           "from qsxlib.dynamicvariable import DynamicVariable\n"
                           "p = variable.Variable('Tunable Parameters/constantValue')\n"
                           // the application's own name in front, as a person may write it
                           "out = variable.Variable('Aurelia_M3/Model Root/Constant/Out1')\n"
                           "d = DynamicVariable('setpoint')\n"
                           "d.DynamicValue = {'target': 5.0}\n"
                           "def MainGenerator():\n"
                           "    yield stimuluslib.SegmentSignal(p, (stimuluslib.Ramp(0.05, 0, 10),))\n"
                           "    w = watcherlib.Watcher('o>=5', {'o': out}, 1.0).Watch()\n"
                           "    yield w\n"
                           "    print 'ramp reached', out.Value >= 5, 'timed out', w.TimeoutExpired\n"
                           "    while d.DynamicValue.get('go') is None:\n"
                           "        yield\n"
                           "    print 'host wrote', sorted(d.DynamicValue.items())\n";

    running_image image("vars");
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    std::string out;
    ASSERT_EQ(image.zkhost({"seq", "load"}, out), 0) << out;  // the image's own Aurelia_M3.zud
    ASSERT_EQ(image.zkhost({"seq", "create", path}, out), 0) << out << read_file(image.log);
    const size_t at = out.find("sequence 0x");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string h = out.substr(at + 9, 10);
    ASSERT_EQ(image.zkhost({"seq", "start", h}, out), 0) << out;

    ASSERT_EQ(image.zkhost({"seq", "dynvars"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "setpoint")) << out;
    EXPECT_TRUE(contains(out, "QSXSequence_0")) << out;
    ASSERT_EQ(image.zkhost({"seq", "dynvar", "setpoint"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "setpoint = {'target': 5.0}")) << out;
    ASSERT_EQ(image.zkhost({"seq", "dynvar", "setpoint", "{'go': 1, 'target': 7.5}"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "dynvar: done")) << out;
    // What the host wrote comes back, before and after the sequence has taken it.
    ASSERT_EQ(image.zkhost({"seq", "dynvar", "setpoint"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "setpoint = {'go': 1, 'target': 7.5}")) << out;
    EXPECT_NE(image.zkhost({"seq", "dynvar", "nothing"}, out), 0) << out;

    ASSERT_EQ(image.zkhost({"seq", "follow", h}, out), 0) << out;
    const char *in_order[] = {"ramp reached True timed out False", "host wrote [('go', 1), ('target', 7.5)]",
                              ": terminated (1)"};
    size_t from = 0;
    for (const char *line : in_order) {
        const size_t found = out.find(line, from);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
        from = found;
    }
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
    unlink(path);
}

// What a sequence puts in a dynamic variable is data to the PC: reading it
// runs none of the sequence's choices there (a pickle that calls a function
// is shown, not called), and a value larger than the command pipe carries is
// refused at once rather than left unanswered.
TEST(TestRuntime, ADynamicValueReadOnThePcIsOnlyShown)
{
#ifndef ZK_HAVE_TESTRUN
    GTEST_SKIP() << "this build has no test runtime";
#endif
    scratch_dir dir("dynshow");
    const std::string mark = dir.path + "/ran_on_the_pc";
    const struct {
        const char *name, *value, *shown;
    } cases[] = {
        {"call", "Call()", "__builtin__.eval(\"open('"},
        {"object", "Plain()", ".Plain(state={'a': 1})"},
        {"kind", "[Plain, len]", "kind = [dynshow.Plain, __builtin__.len]"},
        {"numbers", "[set([1]), frozenset([2]), 1j, 2**70]", "[set([1]), frozenset([2]), 1j, 1180591620717411303424L]"},
        {"large", "'x' * 100000", "refused (-8263)"},
    };
    std::string source = "from qsxlib.dynamicvariable import DynamicVariable\n"
                         "class Call(object):\n"
                         "    def __reduce__(self):\n"
                         "        return (eval, (\"open('" + mark + "', 'w').write('x')\",))\n"
                         "class Plain(object):\n"
                         "    def __init__(self): self.a = 1\n"
                         "held = []\n"
                         "def MainGenerator():\n";
    for (const auto &c : cases)
        source += std::string("    d = DynamicVariable('") + c.name + "')\n    d.DynamicValue = " + c.value +
                  "\n    held.append(d)\n    yield\n";
    source += "    while True:\n        yield\n";
    running_image image("dynshow");
    ASSERT_TRUE(loaded(image));
    std::string out;
    ASSERT_EQ(image.zkhost({"seq", "create", dir.write("dynshow.py", source)}, out), 0) << out;
    ASSERT_EQ(image.zkhost({"seq", "start", handle_of(out)}, out), 0) << out;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 100 * LOADED_MACHINE && image.zkhost({"seq", "dynvar", c.name}, out) != 0 &&
                        contains(out, "no dynamic variable");
             ++i)
            usleep(100000);
        EXPECT_TRUE(contains(out, c.shown)) << out << read_file(image.log);
    }
    // Nor does a value that large go the other way.
    EXPECT_NE(image.zkhost({"seq", "dynvar", "large", "'" + std::string(70000, 'x') + "'"}, out), 0);
    EXPECT_TRUE(contains(out, "larger than the image's command pipe carries")) << out;
    struct stat st;
    EXPECT_NE(stat(mark.c_str(), &st), 0) << "the sequence's call ran on the PC";
    unlink(mark.c_str());
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// A host call's arguments reach the host script as data too: a pickle that
// names a function hands the script that name, and calls nothing on the PC.
TEST(TestRuntime, AHostCallsArgumentsAreDataOnThePc)
{
#ifndef ZK_HAVE_TESTRUN
    GTEST_SKIP() << "this build has no test runtime";
#endif
    scratch_dir dir("hostdata");
    const std::string mark = dir.path + "/ran_on_the_pc";
    const std::string seq = dir.write("hostdata.py", "import hostcall\n"
                                                     "class Call(object):\n"
                                                     "    def __reduce__(self):\n"
                                                     "        return (eval, (\"open('" + mark + "', 'w')\",))\n"
                                                     "def MainGenerator():\n"
                                                     "    r = []\n"
                                                     "    yield hostcall.Hostcall(r, 'show', Call(), {'n': [1, 2j]})\n"
                                                     "    print 'host saw', r[0]\n");
    const std::string script = dir.write("host.py", "def hostcall(name, *args):\n"
                                                    "    return repr(args)\n");
    running_image image("hostdata");
    ASSERT_TRUE(loaded(image));
    std::string out;
    ASSERT_EQ(image.zkhost({"seq", "create", seq}, out), 0) << out;
    ASSERT_EQ(image.zkhost({"seq", "start", handle_of(out), "--follow", "--host-script", script}, out), 0) << out;
    EXPECT_TRUE(contains(out, "host saw (__builtin__.eval(\"open('" + mark + "', 'w')\"), {'n': [1, 2j]})")) << out;
    struct stat st;
    EXPECT_NE(stat(mark.c_str(), &st), 0) << "the sequence's call ran on the PC";
    unlink(mark.c_str());
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

}  // namespace
