// A sequence cannot take the image down with it: on virtual time an endless
// step, an endless module body and a step that removes the trace hook each
// end in TestOverrunError while the model keeps running, and a signal still
// ends the image, also while a module body runs endlessly with the model
// stopped.
#include <gtest/gtest.h>

#include "testrun_image.h"

#include <signal.h>
#include <unistd.h>

#include <string>

namespace {

using namespace image_process;

// The model still steps: RUN, the application running, and no overrun reported.
bool steps_without_overrun(const running_image &image)
{
    std::string out;
    return image.zkhost({"state"}, out) == 0 && contains(out, "simState: 2 (RUN)") &&
           contains(out, "application state: 200 (running)") && !contains(read_file(image.log), "Task Overrun");
}

class RunawaySequence : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifndef ZK_HAVE_TESTRUN
        GTEST_SKIP() << "this build has no test runtime";
#endif
    }
    std::string write(const char *name, const char *text) { return dir.write(name, text); }
    // A signal ends the image.
    static void end_by(running_image &image, int sig)
    {
        kill(image.pid, sig);
        EXPECT_EQ(wait_for(image.pid, 20), 0) << read_file(image.log);
        image.pid = 0;
    }
    scratch_dir dir{"limits"};
};

TEST_F(RunawaySequence, EndlessStepsEndInTestOverrunErrorAndTheModelRunsOn)
{
    const struct {
        const char *file, *source;
    } cases[] = {
        {"endless.py", "def MainGenerator():\n"
                       "    n = 0\n"
                       "    while True:\n"
                       "        n += 1\n"
                       "    yield\n"},
        {"untraced.py", "import sys\n"
                        "def MainGenerator():\n"
                        "    sys.settrace(None)\n"
                        "    n = 0\n"
                        "    while n < 30000000:\n"
                        "        n += 1\n"
                        "    yield\n"},
        // A jump to itself raises no trace event.
        {"oneline.py", "def MainGenerator():\n"
                       "    while 1: pass\n"
                       "    yield\n"},
        // The reload gives back no real settrace and the slice holds without the hook.
        {"reloaded.py", "import sys\n"
                        "def MainGenerator():\n"
                        "    reload(sys)\n"
                        "    sys.settrace(None)\n"
                        "    while 1: pass\n"
                        "    yield\n"},
    };
    running_image image("limits");
    ASSERT_TRUE(loaded(image));
    std::string out;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(image.zkhost({"seq", "create", write(c.file, c.source)}, out), 0) << out;
        const std::string h = handle_of(out);
        ASSERT_FALSE(h.empty()) << out;
        EXPECT_NE(image.zkhost({"seq", "start", h, "--follow"}, out), 0) << out;
        EXPECT_TRUE(contains(out, ": error (2)")) << out;
        EXPECT_TRUE(contains(out, "TestOverrunError: Test overrun occurred in interpreter main loop. (overrun.cpp "))
            << out;
        EXPECT_TRUE(steps_without_overrun(image)) << read_file(image.log);
    }
    end_by(image, SIGINT);
}

TEST_F(RunawaySequence, EndlessModuleBodyTimesOutWhileTheModelRuns)
{
    const struct {
        const char *file, *source, *where;
    } cases[] = {
        {"busy.py", "n = 0\nwhile True:\n    n += 1\ndef MainGenerator():\n    yield\n", "line 2"},
        {"spin.py", "while 1: pass\ndef MainGenerator():\n    yield\n", "line 1"},
        {"unhooked.py", "import sys\nreload(sys)\nsys.settrace(None)\nwhile 1: pass\ndef MainGenerator():\n    yield\n",
         "line 4"},
    };
    running_image image("limitsimp");
    ASSERT_TRUE(loaded(image));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::string out;
        image.zkhost({"seq", "create", write(c.file, c.source)}, out);
        EXPECT_TRUE(contains(out, "import failed (-8211)")) << out;
        const std::string h = handle_of(out);
        ASSERT_FALSE(h.empty()) << out;
        ASSERT_EQ(image.zkhost({"seq", "exception", h}, out), 0) << out;
        EXPECT_TRUE(contains(out, std::string("File \"") + c.file + "\", " + c.where +
                                      ", in <module>\nTestOverrunError: Test overrun occurred"))
            << out;
        EXPECT_TRUE(steps_without_overrun(image)) << read_file(image.log);
        EXPECT_TRUE(contains(read_file(image.log), "reached the timeout of 8.000000 seconds")) << read_file(image.log);
        ASSERT_EQ(image.zkhost({"seq", "remove", h}, out), 0) << out;
    }
    end_by(image, SIGINT);
}

// Code that catches its own overrun in a loop, wherever the runtime runs it
// (a step, a module body, a finalizer at removal, the text of a raised
// exception), is ended: the model runs on and `seq list` answers within 10 s.
TEST_F(RunawaySequence, CodeThatCatchesItsOverrunEndsWhereverItRuns)
{
    // The inner loop has trace events (`True` is a name), so every check after
    // a catch falls inside the try.
    const std::string loop = "def loop():\n"
                             "    while True:\n"
                             "        try:\n"
                             "            while True:\n"
                             "                pass\n"
                             "        except:\n"
                             "            pass\n";
    enum class road { step, body, remove, text };
    const struct {
        const char *file;
        std::string source;
        road how;
    } cases[] = {
        {"catchstep.py", loop + "def MainGenerator():\n    loop()\n    yield\n", road::step},
        {"catchbody.py", loop + "loop()\ndef MainGenerator():\n    yield\n", road::body},
        {"finalizer.py", loop + "class D(object):\n    def __del__(self): loop()\nkeep = D()\n"
                                "def MainGenerator():\n    yield\n",
         road::remove},
        {"badstr.py", loop + "class E(Exception):\n    def __str__(self): loop()\n"
                             "def MainGenerator():\n    yield\n    raise E()\n",
         road::text},
    };
    running_image image("limitscatch");
    ASSERT_TRUE(loaded(image));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::string out;
        image.zkhost({"seq", "create", write(c.file, c.source.c_str())}, out);
        const std::string h = handle_of(out);
        ASSERT_FALSE(h.empty()) << out;
        switch (c.how) {
        case road::step:
            EXPECT_NE(image.zkhost({"seq", "start", h, "--follow"}, out), 0) << out;
            EXPECT_TRUE(contains(out, ": error (2)")) << out;
            EXPECT_TRUE(contains(out, "TestOverrunError: Test overrun occurred")) << out;
            break;
        case road::body:
            EXPECT_TRUE(contains(out, "import failed (-8211)")) << out;
            break;
        case road::remove:
            EXPECT_EQ(image.zkhost({"seq", "remove", h}, out), 0) << out;
            break;
        case road::text:
            EXPECT_NE(image.zkhost({"seq", "start", h, "--follow"}, out), 0) << out;
            EXPECT_TRUE(contains(out, ": error (2)")) << out;
            EXPECT_EQ(image.zkhost({"seq", "exception", h}, out), 0) << out;
            EXPECT_TRUE(contains(out, "in MainGenerator\nE")) << out;
            break;
        }
        const std::string list_log = "/tmp/" + image.name + "_list.txt";
        const pid_t list =
            start(ZKHOST_PATH, {"--host-memory", image.name, "--image", AURELIA_M3_PATH, "seq", "list"}, list_log);
        EXPECT_EQ(wait_for(list, 10), 0) << read_file(list_log) << read_file(image.log);
        unlink(list_log.c_str());
        EXPECT_TRUE(steps_without_overrun(image)) << read_file(image.log);
    }
    end_by(image, SIGINT);
}

// A module body that loops in Python gives the board its interrupt points
// (with or without trace events): the power-down is taken. A native call that
// never returns holds the processor: the image still ends, and says why.
TEST_F(RunawaySequence, SignalsEndTheImageWhileAModuleBodyRunsWithTheModelStopped)
{
    const struct {
        const char *file, *source;
        int status;
        const char *said;
    } cases[] = {
        {"stuck.py", "while True:\n    pass\ndef MainGenerator():\n    yield\n", 0,
         "power down: the supply is switched off"},
        {"spin.py", "while 1: pass\ndef MainGenerator():\n    yield\n", 0, "power down: the supply is switched off"},
        {"native.py",
         "import itertools, sys\nsys.stderr.write('the native call comes\\n')\nsum(itertools.repeat(1))\n"
         "def MainGenerator():\n    yield\n",
         1, "the processor did not take the power-down interrupt"},
    };
    for (const auto &c : cases) {
        const std::string body = write(c.file, c.source);
        for (int sig : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(c.file) + " " + std::to_string(sig));
            // The native call is reached right after its line is said: the
            // signal waits for that line (timed from the sequence's start, a
            // slow import on a loaded host met it in the interpreter, as a
            // power-down). One delivered in the few steps between is still
            // taken there: that try says nothing and the case is tried again.
            int status = -1;
            std::string log;
            for (int attempt = 0; attempt < 5; attempt++) {
                running_image image("limitsstop");
                ASSERT_TRUE(loaded(image));
                std::string out;
                ASSERT_EQ(image.zkhost({"state", "stop"}, out), 0) << out;
                // The create waits for an import that never ends: it is left to its time-out.
                const std::string create_log = "/tmp/" + image.name + "_create.txt";
                const pid_t create = start(
                    ZKHOST_PATH, {"--host-memory", image.name, "--image", AURELIA_M3_PATH, "seq", "create", body},
                    create_log);
                ASSERT_TRUE(image.wait_for_output(c.status == 0 ? "Starting QSX sequence" : "the native call comes"))
                    << read_file(image.log);
                usleep(200000);
                kill(image.pid, sig);
                status = wait_for(image.pid, 20);
                image.pid = 0;
                log = read_file(image.log);
                kill(create, SIGKILL);
                waitpid(create, nullptr, 0);
                unlink(create_log.c_str());
                if (c.status == 0 || status != 0)
                    break;
            }
            EXPECT_EQ(status, c.status) << log;
            EXPECT_TRUE(contains(log, c.said)) << log;
        }
    }
}

}  // namespace

namespace {

// In real time an endless step is cut within the step and only its sequence
// fails, the model running on; a native call of seconds in a step (which no
// slice can cut) makes the timer task overrun and the model stop: following
// another running sequence then ends with that said.
TEST_F(RunawaySequence, FollowEndsWhenTheModelStopped)
{
    const std::string waiting = write("waiting.py",
                                      "def MainGenerator():\n"
                                      "    while True:\n"
                                      "        yield\n");
    const std::string endless = write("endless.py",
                                      "def MainGenerator():\n"
                                      "    yield\n"
                                      "    while True:\n"
                                      "        pass\n");
    const std::string native = write("overrun.py",
                                     "def MainGenerator():\n"
                                     "    yield\n"
                                     "    sum(xrange(10 ** 9))\n"
                                     "    yield\n");
    running_image image("limitsfollow", {});
    ASSERT_TRUE(loaded(image));
    std::string out;
    ASSERT_EQ(image.zkhost({"seq", "create", waiting}, out), 0) << out;
    const std::string w = handle_of(out);
    ASSERT_EQ(image.zkhost({"seq", "create", endless}, out), 0) << out;
    const std::string e = handle_of(out);
    ASSERT_EQ(image.zkhost({"seq", "start", w}, out), 0) << out;
    ASSERT_NE(image.zkhost({"seq", "start", e, "--follow"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "TestOverrunError")) << out;
    ASSERT_EQ(image.zkhost({"seq", "state", w}, out), 0) << out;
    EXPECT_TRUE(contains(out, "running")) << out;
    EXPECT_FALSE(contains(read_file(image.log), "Task Overrun")) << read_file(image.log);
    ASSERT_EQ(image.zkhost({"seq", "create", native}, out), 0) << out;
    const std::string n = handle_of(out);
    ASSERT_EQ(image.zkhost({"seq", "start", n}, out), 0) << out;
    ASSERT_TRUE(image.wait_for_output("Task Overrun")) << read_file(image.log);
    // and what took the period: the step's own work
    EXPECT_TRUE(image.wait_for_output("the overrun: the step's own work took ")) << read_file(image.log);
    EXPECT_NE(image.zkhost({"seq", "follow", w}, out), 0) << out;
    EXPECT_TRUE(contains(out, "sequence 0x" + w.substr(2) + ": the model stopped (task overrun): the sequence cannot step"))
        << out;
}

}  // namespace

namespace {

// A running sequence that imports in every step (as library functions do
// inside) leaves the import lock to a sequence being created: the README's
// hello.py is created and runs, and the importing sequence runs on.
TEST_F(RunawaySequence, ImportsInEveryStepLeaveCreatesAlone)
{
    const std::string importer = write("importer.py",
                                       "from qsxlib import dynamicvariable, utilities\n"
                                       "def MainGenerator():\n"
                                       "    while True:\n"
                                       "        import math\n"
                                       "        dynamicvariable.DynamicVariable('imports')\n"
                                       "        try:\n"
                                       "            raise ValueError('x')\n"
                                       "        except ValueError:\n"
                                       "            utilities.GetTraceBackString()\n"
                                       "        yield\n");
    const std::string hello = write("hello.py",
                                    "import variable\n"
                                    "out1 = variable.Variable('Model Root/Constant/Out1')\n"
                                    "def MainGenerator(n=1):\n"
                                    "    for i in range(n):\n"
                                    "        print 'step', i, 'Out1 =', out1.Value\n"
                                    "        yield\n");
    running_image image("limitslock");
    ASSERT_TRUE(loaded(image));
    std::string out;
    ASSERT_EQ(image.zkhost({"seq", "create", importer}, out), 0) << out;
    const std::string i = handle_of(out);
    ASSERT_EQ(image.zkhost({"seq", "start", i}, out), 0) << out;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(image.zkhost({"seq", "create", hello}, out), 0) << out;
        const std::string h = handle_of(out);
        ASSERT_FALSE(h.empty()) << out;
        ASSERT_EQ(image.zkhost({"seq", "start", h, "--args", "3", "--follow"}, out), 0) << out;
        EXPECT_TRUE(contains(out, "step 2 Out1 = 1.0")) << out;
        ASSERT_EQ(image.zkhost({"seq", "state", i}, out), 0) << out;
        EXPECT_TRUE(contains(out, ": running (")) << out;
        ASSERT_EQ(image.zkhost({"seq", "remove", h}, out), 0) << out;
    }
    EXPECT_TRUE(steps_without_overrun(image)) << read_file(image.log);
    end_by(image, SIGINT);
}

}  // namespace
