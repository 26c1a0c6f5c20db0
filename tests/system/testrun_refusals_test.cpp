// What one sequence must not do to the image or to the sequences after it,
// through zkhost as a test engineer meets it: a line left open by a sequence
// that ended, an empty archive, a module from the host's disk; and zkhost's
// words for handles, commands before `seq load` and values not yet there.
#include <gtest/gtest.h>

#include "pctools/hostlink.h"
#include "pctools/seq_client.h"
#include "testrun_image.h"

#include <sys/stat.h>

#include <string>

namespace {

using namespace image_process;

#if defined(ZK_HAVE_TESTRUN)
#define REQUIRE_TESTRUN()
#else
#define REQUIRE_TESTRUN() GTEST_SKIP() << "this build has no test runtime"
#endif

// A ends in mid-line: its half line goes out on its own pipe as it ends; B
// and C then print all their lines.
TEST(TestRuntimeRefusals, ASequenceEndingInMidLineJamsNobody)
{
    REQUIRE_TESTRUN();
    scratch_dir dir("refusals");
    const std::string a = dir.write("a.py", "def MainGenerator():\n"
                                            "    print 'A says',\n"
                                            "    yield\n");
    const char *const lines = "def MainGenerator():\n"
                              "    for i in range(3):\n"
                              "        print __name__[0], 'line', i\n"
                              "        yield\n";
    const std::string b = dir.write("b.py", lines), c = dir.write("c.py", lines);
    running_image image("jam");
    ASSERT_TRUE(loaded(image));
    std::string out;
    ASSERT_EQ(image.zkhost({"seq", "create", a}, out), 0) << out;
    const std::string ha = handle_of(out);
    ASSERT_EQ(image.zkhost({"seq", "start", ha, "--follow"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "A says\n")) << out;
    EXPECT_TRUE(contains(out, ": terminated (1)")) << out;
    const std::string files[] = {b, c};
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(image.zkhost({"seq", "create", files[k]}, out), 0) << out;
        ASSERT_EQ(image.zkhost({"seq", "start", handle_of(out), "--follow"}, out), 0) << out;
        const std::string name(1, "bc"[k]);
        size_t at = 0;
        for (const std::string &line : {name + " line 0", name + " line 1", name + " line 2", std::string(": terminated (1)")}) {
            const size_t found = out.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
            at = found;
        }
    }
    ASSERT_EQ(image.zkhost({"seq", "follow", ha}, out), 0) << out;
    EXPECT_FALSE(contains(out, "A says")) << "sent once\n" << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// Every line a follower is due arrives, in order: a Logging write in mid-line
// ends the open line, and lines written with a newline end each.
TEST(TestRuntimeRefusals, EveryLineArrives)
{
    REQUIRE_TESTRUN();
    scratch_dir dir("refusals");
    const std::string lines = dir.write("lines.py", "import sys, zkqsxsysmodule as zs\n"
                                                    "def MainGenerator():\n"
                                                    "    zs.Logging.Direction = 2\n"
                                                    "    print 'a',\n"
                                                    "    zs.Logging.info('logged')\n"
                                                    "    print 'b'\n"
                                                    "    for i in range(300):\n"
                                                    "        sys.stdout.write('line %d\\n' % i)\n"
                                                    "    print 'end'\n"
                                                    "    for i in range(50): yield\n");
    running_image image("lines");
    ASSERT_TRUE(loaded(image));
    std::string out;
    ASSERT_EQ(image.zkhost({"seq", "create", lines}, out), 0) << out;
    ASSERT_EQ(image.zkhost({"seq", "start", handle_of(out), "--follow"}, out), 0) << out;
    std::vector<std::string> want{"a\nlogged\n b\n"};
    for (int i = 0; i < 300; ++i)
        want.push_back("line " + std::to_string(i) + "\n");
    want.push_back("end\n");
    want.push_back(": terminated (1)");
    size_t at = 0;
    for (const std::string &line : want) {
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
        at = found + line.size();
    }
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// A file zkhost sends that is no regular file (a FIFO nobody writes, a
// device) is refused at once, never waited on while the tool holds the
// image's turn: the next command finds the turn free.
TEST(TestRuntimeRefusals, FilesToSendThatAreNoRegularFileAreRefusedAtOnce)
{
    REQUIRE_TESTRUN();
    scratch_dir dir("refusals");
    const std::string good = dir.write("good.py", "def MainGenerator():\n    yield\n");
    const std::string fifo_py = dir.path + "/fifo.py", fifo = dir.path + "/fifo";
    for (const std::string &f : {fifo_py, fifo}) {
        ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
        dir.files.push_back(f);
    }
    running_image image("fifos");
    ASSERT_TRUE(loaded(image));
    const struct {
        std::vector<std::string> args;
        std::string refused;
    } rows[] = {
        {{"seq", "create", fifo_py}, fifo_py},
        {{"seq", "create", good, "--args", fifo}, fifo},
        {{"seq", "load", "--zud", fifo}, fifo},
        {{"seq", "load", "--zud", "/dev/zero"}, "/dev/zero"},
        {{"seq", "load", "--zud", good, "--archive", fifo}, fifo},
        // A host script, or a stream's data, read by name later (a FIFO blocked
        // the script's process, /dev/zero filled the memory).
        {{"seq", "start", "0x1", "--follow", "--host-script", fifo}, fifo},
        {{"seq", "follow", "0x1", "--host-script", "/dev/zero"}, "/dev/zero"},
        {{"stream", "0x1", "--file", fifo_py}, fifo_py},
        {{"stream", "0x1", "--file", "/dev/zero"}, "/dev/zero"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.args[1] + " " + r.args.back());
        std::string out;
        EXPECT_EQ(image.zkhost(r.args, out), 2) << out;
        EXPECT_TRUE(contains(out, r.refused + ": not a regular file")) << out;
        EXPECT_EQ(image.zkhost({"seq", "list"}, out), 0) << out;
    }
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// zkhost refuses an empty archive before sending it; the image, sent one all
// the same, refuses it at once and answers the next create with its own handle.
TEST(TestRuntimeRefusals, AnEmptyArchiveIsRefused)
{
    REQUIRE_TESTRUN();
    scratch_dir dir("refusals");
    const std::string empty = dir.write("empty.zip", "");
    const std::string good = dir.write("good.py", "def MainGenerator():\n    yield\n");
    running_image image("emptyzip");
    ASSERT_TRUE(loaded(image));
    std::string out;
    EXPECT_EQ(image.zkhost({"seq", "create", empty}, out), 2) << out;
    EXPECT_TRUE(contains(out, "empty.zip is empty: no archive to send")) << out;

    std::string error;
    auto link = hostlink::link::attach(image.name, error, true);
    ASSERT_TRUE(link) << error;
    hostlink::seq_client client(*link);
    ASSERT_TRUE(client.ready()) << client.problem();
    int32_t result = 0;
    uint32_t refused = 0;
    ASSERT_EQ(client.create("empty.py", {}, "", 0, 0, {}, result, refused), 0);
    EXPECT_EQ(result, -8209);

    ASSERT_EQ(image.zkhost({"seq", "create", good}, out), 0) << out;
    const std::string h = handle_of(out);
    ASSERT_FALSE(h.empty()) << out;
    EXPECT_NE(std::stoul(h, nullptr, 16), refused);
    ASSERT_EQ(image.zkhost({"seq", "state", h}, out), 0) << out;
    EXPECT_TRUE(contains(out, "(good.py): new (0)")) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// A directory of the host appended to sys.path is not searched: the import
// fails as for any module no archive holds.
TEST(TestRuntimeRefusals, AModuleOnTheHostsDiskIsNotImported)
{
    REQUIRE_TESTRUN();
    scratch_dir dir("refusals");
    dir.write("fsmod.py", "print 'loaded from the host'\n");
    const std::string seq = dir.write("fsimport.py", "import sys\n"
                                                     "sys.path.append('" + dir.path + "')\n"
                                                     "import fsmod\n"
                                                     "def MainGenerator():\n"
                                                     "    yield\n");
    running_image image("fsimport");
    ASSERT_TRUE(loaded(image));
    std::string out;
    EXPECT_NE(image.zkhost({"seq", "create", seq}, out), 0) << out;
    EXPECT_TRUE(contains(out, "but its import failed")) << out;
    const std::string h = handle_of(out);
    ASSERT_EQ(image.zkhost({"seq", "exception", h}, out), 0) << out;
    EXPECT_TRUE(contains(out, "ImportError: No module named fsmod")) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
    EXPECT_FALSE(contains(read_file(image.log), "loaded from the host"));
}

// zkhost says what went wrong in the user's terms.
TEST(TestRuntimeRefusals, ZkhostNamesTheCause)
{
    REQUIRE_TESTRUN();
    scratch_dir dir("refusals");
    const std::string seq = dir.write("dv.py", "import variable\n"
                                               "d = variable._DynamicVariable('unset')\n"
                                               "def MainGenerator():\n"
                                               "    yield\n");
    running_image image("words");
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    std::string out;
    EXPECT_EQ(image.zkhost({"seq", "create", seq}, out), 4) << out;
    EXPECT_TRUE(contains(out, "create: refused (-8204): the interpreter is not started, run `seq load` first")) << out;
    // Before `seq load` an empty list would read as a runtime without sequences.
    for (const char *sub : {"list", "dynvars"}) {
        EXPECT_EQ(image.zkhost({"seq", sub}, out), 4) << out;
        EXPECT_TRUE(contains(out, std::string("zkhost seq: ") + sub +
                                      ": the interpreter is not started, run `seq load` first"))
            << out;
    }
    EXPECT_EQ(image.zkhost({"seq", "lod"}, out), 2) << out;
    EXPECT_TRUE(contains(out, "zkhost seq: unknown subcommand \"lod\" (load, create,")) << out;
    ASSERT_EQ(image.zkhost({"seq", "load"}, out), 0) << out;
    EXPECT_EQ(image.zkhost({"seq", "state", "0x12345678"}, out), 4) << out;
    EXPECT_TRUE(contains(out, "no sequence 0x12345678 on the image")) << out;
    ASSERT_EQ(image.zkhost({"seq", "create", seq}, out), 0) << out;
    EXPECT_EQ(image.zkhost({"seq", "dynvar", "unset"}, out), 4) << out;
    EXPECT_TRUE(contains(out, "dynvar: unset has no value yet (-8262)")) << out;
    // A handle the image does not have is named so, not as a stream it lacks.
    EXPECT_EQ(image.zkhost({"stream", "0x1234"}, out), 4) << out;
    EXPECT_TRUE(contains(out, "zkhost stream: no sequence 0x00001234 on the image (`seq list` shows the handles)"))
        << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// A refusal says why: an unknown handle, a MainGenerator without yield, an
// archive larger than the image takes (refused before it is sent: no record).
TEST(TestRuntimeRefusals, RefusalsSayWhy)
{
    REQUIRE_TESTRUN();
    scratch_dir dir("refusals");
    const std::string no_yield = dir.write("noyield.py", "def MainGenerator():\n    pass\n");
    const std::string huge = dir.write("huge.zip", std::string(17 * 1024 * 1024, 'z'));
    running_image image("why");
    ASSERT_TRUE(loaded(image));
    std::string out;
    EXPECT_EQ(image.zkhost({"seq", "remove", "0x12345678"}, out), 4) << out;
    EXPECT_TRUE(contains(out, "remove: refused (-8228): no such sequence on the image")) << out;
    ASSERT_EQ(image.zkhost({"seq", "create", no_yield}, out), 0) << out;
    const std::string handle = handle_of(out);
    EXPECT_EQ(image.zkhost({"seq", "start", handle}, out), 4) << out;
    EXPECT_TRUE(contains(out, "start: refused (-8204): TypeError: MainGenerator() doesn't contain a yield statement."))
        << out;
    // Started again from its error state: the refused transition, not the exception of the first start.
    EXPECT_EQ(image.zkhost({"seq", "start", handle}, out), 4) << out;
    EXPECT_TRUE(contains(out, "start: refused (-8204): the sequence is in error since an earlier run")) << out;
    EXPECT_FALSE(contains(out, "TypeError")) << out;
    EXPECT_EQ(image.zkhost({"seq", "create", huge}, out), 2) << out;
    EXPECT_TRUE(contains(out, "the image takes at most 16777216; nothing was sent")) << out;
    ASSERT_EQ(image.zkhost({"seq", "list"}, out), 0) << out;
    EXPECT_EQ(count(out, "QSXSequence_"), 1u) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// A start argument or a sequence that cannot be read says why: the image's
// reason for a pickle it cannot unpickle, CPython 2.7's for a file it cannot
// (a later protocol, a file that merely shares a literal's name; nothing is
// sent), and a syntax error as the user's line alone.
TEST(TestRuntimeRefusals, AnUnreadableArgumentOrSequenceSaysWhy)
{
    REQUIRE_TESTRUN();
    scratch_dir dir("refusals");
    const std::string hello = dir.write("hello.py", "def MainGenerator(n=1):\n    yield\n");
    const std::string bad = dir.write("bad.py", "import variable\n\ndef MainGenerator(:\n    yield\n");
    const std::string protocol3 = dir.write("p3.pkl", std::string("\x80\x03]q\x00(K\x01K\x02" "e.", 12));
    const std::string stray = dir.write("3", "garbage\n");
    const std::string foreign = dir.write("foreign.pkl", "cno_such_module\nThing\n(tR.");
    const std::string empty = dir.write("empty.pkl", "");  // no argument is no pickle either
    running_image image("unread");
    ASSERT_TRUE(loaded(image));
    std::string out;
    EXPECT_EQ(image.zkhost({"seq", "create", bad}, out), 2) << out;
    EXPECT_TRUE(contains(out, "cannot compile " + bad + ":\n  File \"" + bad + "\", line 3")) << out;
    EXPECT_TRUE(contains(out, "SyntaxError: invalid syntax")) << out;
    EXPECT_FALSE(contains(out, "<string>")) << out;
    EXPECT_FALSE(contains(out, "Traceback")) << out;
    ASSERT_EQ(image.zkhost({"seq", "create", hello}, out), 0) << out;
    const std::string handle = handle_of(out);
    const struct {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {protocol3, 2, "is taken as the pickle file of that name, which CPython 2.7 cannot read (ValueError: "
                       "unsupported pickle protocol: 3); nothing was sent"},
        {stray, 2, "\"" + stray + "\" is taken as the pickle file of that name"},
        {foreign, 4, "start: refused (-8204): the image cannot unpickle the --args file \"" + foreign +
                         "\": cannot import class"},
        {empty, 2, "\"" + empty + "\" is taken as the pickle file of that name, which CPython 2.7 cannot read "
                   "(EOFError)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(image.zkhost({"seq", "start", handle, "--args", c.args}, out), c.status) << out;
        EXPECT_TRUE(contains(out, c.says)) << out;
        EXPECT_FALSE(contains(out, "state does not allow it")) << out;
    }
    ASSERT_EQ(image.zkhost({"seq", "state", handle}, out), 0) << out;
    EXPECT_TRUE(contains(out, "new (0)")) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// zkhost started in the user's folder of sequences, where files are named
// like modules (os.py, zipfile.py): its own Python helper uses the PC's
// library all the same, and the image refuses a sequence with such a name
// saying why.
TEST(TestRuntimeRefusals, ModulesInTheCurrentFolderLeaveZkhostAlone)
{
    REQUIRE_TESTRUN();
    scratch_dir dir("cwdmodules");
    dir.write("zipfile.py", "raise SystemExit('the folder\'s zipfile was imported')\n");
    dir.write("os.py", "def MainGenerator():\n    yield\n");
    dir.write("plain.py", "def MainGenerator():\n    print 'plain ran'\n    yield\n");
    running_image image("cwdmodules");
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    std::string out;
    ASSERT_EQ(image.zkhost({"seq", "load"}, out), 0) << out;
    const std::string zkhost = std::string("cd '") + dir.path + "' && exec '" + ZKHOST_PATH + "' --host-memory " +
                               image.name + " seq ";
    ASSERT_EQ(run("/bin/sh", {"-c", zkhost + "create plain.py"}, out), 0) << out;
    ASSERT_EQ(run("/bin/sh", {"-c", zkhost + "start " + handle_of(out) + " --follow"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "plain ran")) << out;
    EXPECT_NE(run("/bin/sh", {"-c", zkhost + "create os.py"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "import failed")) << out;
    EXPECT_TRUE(contains(out, "ImportError: The sequence's name 'os' shadows the module of that name")) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// A description the image refuses is reported with the image's own reason,
// and leaves the runtime able to take the right one; a second description
// is refused with the image's reason too.
TEST(TestRuntimeRefusals, ARefusedDescriptionSaysWhyAndARightOneIsTakenAfterIt)
{
    REQUIRE_TESTRUN();
    scratch_dir dir("wrongzud");
    // Long enough to be read as a header (and its later words), which the
    // loader turns to the board's byte order before it finds it wrong.
    const std::string wrong[] = {dir.write("hello.py", std::string(15, 'x') + "print 'hello'\n" + std::string(31, '#')),
                                 dir.write("hello2.py", std::string(162, '#') + "print 'hello'\n")};
    const std::string seq = dir.write("out1.py", "import variable\n"
                                                 "out1 = variable.Variable('Model Root/Constant/Out1')\n"
                                                 "def MainGenerator():\n"
                                                 "    print 'Out1 is', out1.Value\n"
                                                 "    yield\n");
    running_image image("wrongzud");
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    std::string out;
    for (const std::string &file : wrong) {
        EXPECT_NE(image.zkhost({"seq", "load", "--zud", file}, out), 0) << out;
        EXPECT_TRUE(contains(out, "load: refused")) << out;
        EXPECT_TRUE(contains(out, "TRC file is invalid")) << out;
        EXPECT_FALSE(contains(out, "load: done")) << out;
    }
    ASSERT_EQ(image.zkhost({"seq", "load"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "load: done")) << out;
    EXPECT_NE(image.zkhost({"seq", "load"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "The variable description in use cannot be replaced.")) << out;
    ASSERT_EQ(image.zkhost({"seq", "create", seq}, out), 0) << out;
    ASSERT_EQ(image.zkhost({"seq", "start", handle_of(out), "--follow"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "Out1 is")) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// A create while the model is paused gets no step for its import, which
// times out; once the model runs again the next create imports, runs and
// goes, and so does the one that timed out.
TEST(TestRuntimeRefusals, ACreateThatTimedOutInAPauseLeavesTheNextOneWhole)
{
    REQUIRE_TESTRUN();
    scratch_dir dir("pausedcreate");
    const std::string seq = dir.write("twice.py", "def MainGenerator():\n"
                                                  "    for i in range(2):\n"
                                                  "        print 'line', i\n"
                                                  "        yield\n");
    running_image image("pausedcreate");
    ASSERT_TRUE(loaded(image));
    std::string out;
    ASSERT_EQ(image.zkhost({"state", "pause"}, out), 0) << out;
    EXPECT_EQ(image.zkhost({"seq", "create", seq}, out), 4) << out;
    EXPECT_TRUE(contains(out, "Initialization phase timed out")) << out;
    ASSERT_EQ(image.zkhost({"state", "run"}, out), 0) << out;
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(image.zkhost({"seq", "create", seq}, out), 0) << out;
        ASSERT_EQ(image.zkhost({"seq", "start", handle_of(out), "--follow"}, out), 0) << out;
        EXPECT_TRUE(contains(out, "line 0\nline 1\n")) << out;
    }
    ASSERT_EQ(image.zkhost({"seq", "remove", "all"}, out), 0) << out;
    ASSERT_EQ(image.zkhost({"seq", "list"}, out), 0) << out;
    EXPECT_FALSE(contains(out, "QSXSequence")) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// An image ended by a fatal exception serves no command: every seq command
// that needs its answer says that it has stopped and fails (4) at once,
// rather than wait for the answer (a list once listed "state unknown" and
// ended with 0; a load blamed a create in progress).
TEST(TestRuntimeRefusals, AnImageEndedByAFatalExceptionIsSaidToHaveStopped)
{
    REQUIRE_TESTRUN();
    scratch_dir dir("endedimage");
    const std::string seq = dir.write("idle.py", "def MainGenerator():\n    yield\n");
    setenv("AURELIA_M3_FAULT_TEST", "restart", 1);  // the fault comes once the model runs again
    running_image image("endedimage");
    unsetenv("AURELIA_M3_FAULT_TEST");
    ASSERT_TRUE(loaded(image));
    std::string out;
    ASSERT_EQ(image.zkhost({"seq", "create", seq}, out), 0) << out;
    const std::string handle = handle_of(out);
    ASSERT_EQ(image.zkhost({"state", "stop"}, out), 0) << out;
    image.zkhost({"state", "run"}, out);
    ASSERT_TRUE(image.wait_for_output("Application terminated.")) << read_file(image.log);
    const std::vector<std::vector<std::string>> commands = {
        {"seq", "list"}, {"seq", "load"}, {"seq", "state", handle}, {"seq", "start", handle}, {"seq", "create", seq}};
    for (const auto &command : commands) {
        SCOPED_TRACE(command[1]);
        EXPECT_EQ(image.zkhost(command, out), 4) << out;
        EXPECT_TRUE(contains(out, "zkhost seq: the image has stopped (application state 320, ended after a fatal "
                                  "exception): it answers no command"))
            << out;
        EXPECT_FALSE(contains(out, "state unknown")) << out;
        EXPECT_FALSE(contains(out, "still waiting")) << out;
    }
    EXPECT_EQ(image.end(), 1) << read_file(image.log);
}

#if defined(ZK_HAVE_TESTRUN) && defined(FLREC_IMAGE_PATH)
// The variable description is checked against the build that runs: another
// build's executable is refused, the image's own is taken.
TEST(TestRuntimeRefusals, LoadWithAnotherBuildIsRefused)
{
    running_image image("otherbuild");
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    const std::string zud = std::string(AURELIA_M3_PATH) + ".zud";
    std::string out;
    EXPECT_EQ(run(ZKHOST_PATH, {"--host-memory", image.name, "--image", FLREC_IMAGE_PATH, "seq", "load", "--zud", zud},
                  out),
              4)
        << out;
    EXPECT_TRUE(contains(out, "is not the build that runs")) << out;
    EXPECT_FALSE(contains(out, "load: done")) << out;
    ASSERT_EQ(image.zkhost({"seq", "load", "--zud", zud}, out), 0) << out;
    EXPECT_TRUE(contains(out, "load: done")) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}
#endif

}  // namespace
