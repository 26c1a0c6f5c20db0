// scripts/run.sh as a user runs it from a directory of their own: the file
// names they give are theirs, not the tree's. The script is run from a copy
// of its tree whose build steps are stand-ins and whose image is this
// build's Aurelia_M3.
#include <gtest/gtest.h>

#include "image_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using namespace image_process;

void write_script(const std::string &path, const std::string &text)
{
    std::ofstream(path) << "#!/bin/sh\n" << text << "\n";
    chmod(path.c_str(), 0755);
}

// The scripts run on this machine's shell, never under the emulator; each
// test has a directory of its own, removed after it however it ended.
class RunScript : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef ZK_EMULATOR
        GTEST_SKIP() << "the scripts run on this machine's shell, not under the emulator";
#endif
        char tmp[] = "/tmp/zk_scripts_XXXXXX";
        ASSERT_NE(mkdtemp(tmp), nullptr);
        dir = tmp;
    }
    void TearDown() override
    {
        if (!dir.empty())
            std::system(("rm -rf " + dir).c_str());
    }
    // scripts/NAME of this tree.
    static std::string script(const std::string &name)
    {
        const std::string run_sh = RUN_SH_PATH;
        return run_sh.substr(0, run_sh.rfind('/') + 1) + name;
    }
    // A copy of run.sh in a tree of its own whose set-up, configuration and
    // build are stand-ins (they note their calls in cmake_args and
    // ninja_args) and whose image is this build's; the caller's directory
    // beside it.
    void make_tree()
    {
        top = dir + "/tree", bin = dir + "/bin", user = dir + "/user";
        for (const std::string &d : {top, top + "/scripts", top + "/tools", top + "/build", top + "/build/native",
                                     top + "/build/native/app", bin, user, user + "/out"})
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
        {
            std::ifstream in(RUN_SH_PATH);
            std::ofstream out(top + "/scripts/run.sh");
            out << in.rdbuf();
        }
        chmod((top + "/scripts/run.sh").c_str(), 0755);
        write_script(top + "/scripts/setup.sh", "exit 0");
        write_script(bin + "/cmake", "echo \"$@\" >> " + dir + "/cmake_args; touch " + top + "/build/native/build.ninja");
        write_script(bin + "/ninja", "echo \"$@\" >> " + dir + "/ninja_args");
        ASSERT_EQ(symlink(AURELIA_M3_PATH, (top + "/build/native/app/Aurelia_M3").c_str()), 0);
        std::ofstream(top + "/tools/camera_sample.log") << "(0.0) can0 123#00\n";
    }
    // run.sh from the caller's directory with the stand-ins first on the
    // PATH, on virtual time for a second under a name of its own, then
    // `args`; its exit status, and what it said in `said`.
    int run_sh(const char *what, const std::string &args, std::string &said) const
    {
        const std::string name = unique_name(what);
        host_memory_names::all().add(name);
        const std::string out = user + "/" + what + ".txt";
        const std::string command = "cd " + user + " && PATH=" + bin + ":$PATH " + top +
                                    "/scripts/run.sh --fast --final-time 1 --host-memory " + name + " " + args +
                                    " > " + out + " 2>&1 </dev/null";
        const int status = std::system(command.c_str());
        said = read_file(out);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string dir, top, bin, user;
};

TEST_F(RunScript, RelativeFileNamesAreTheCallersOwn)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::ofstream(user + "/mine.log") << "(0.0) can0 123#00\n";
    std::string said;
    EXPECT_EQ(run_sh("runsh", "--can-log mine.log --can-out out/sent.log --flash board.flash", said), 0) << said;
    EXPECT_TRUE(contains(said, "flash contents in board.flash")) << said;
    EXPECT_TRUE(contains(said, "CAN FD module in slot 0: frames from the log")) << said;
    struct stat st;
    EXPECT_EQ(stat((user + "/board.flash").c_str(), &st), 0) << "the flash file is not in the caller's directory";
    EXPECT_EQ(stat((user + "/out/sent.log").c_str(), &st), 0) << "the output is not in the caller's directory";
    EXPECT_NE(stat((top + "/board.flash").c_str(), &st), 0) << "a file was made in the tree";

    // Without --can-log: the tree's sample log, whatever the directory.
    EXPECT_EQ(run_sh("runsh2", "--flash board.flash", said), 0) << said;
    EXPECT_TRUE(contains(said, "frames from the log")) << said;

    // It builds what it and the README's examples run, not every test and
    // benchmark: the image (its description is written with every link of
    // it), zkhost, zkcompress and the camera's traffic generator.
    const std::string built = read_file(dir + "/ninja_args");
    EXPECT_EQ(count(built, "\n"), 2u) << built;
    EXPECT_EQ(count(built, " Aurelia_M3 zkhost zkcompress camera_traffic\n"), 2u) << built;
    // Configured once: the build reconfigures itself when a CMake file changes.
    const std::string configured = read_file(dir + "/cmake_args");
    EXPECT_EQ(count(configured, "\n"), 1u) << configured;
}

// A user's last option without its value is named as the user gave it, not
// taken with the sample log's option that run.sh adds; help says what the
// script takes (its own --no-can-log too) and the image's options, and
// neither sets up nor builds anything.
TEST_F(RunScript, MistakesAndHelpAreAnsweredAsTheUserGaveThem)
{
    ASSERT_NO_FATAL_FAILURE(make_tree());
    std::string said;
    for (const char *option : {"--flash", "--can-out", "--final-time"}) {
        EXPECT_EQ(run_sh("runsh_missing", option, said), 2) << said;
        EXPECT_TRUE(contains(said, std::string("Aurelia_M3: ") + option + " needs a value\n")) << said;
        EXPECT_FALSE(contains(said, "camera_sample.log")) << said;
    }
    const std::string built = read_file(dir + "/ninja_args");
    for (const char *help : {"--help", "-h"}) {
        EXPECT_EQ(run_sh("runsh_help", help, said), 0) << said;
        EXPECT_TRUE(contains(said, "usage: scripts/run.sh [Aurelia_M3 options] [--no-can-log]")) << said;
        EXPECT_TRUE(contains(said, "usage: Aurelia_M3 ")) << said;
        EXPECT_FALSE(contains(said, "host memory \"")) << "the image ran\n" << said;
    }
    EXPECT_EQ(read_file(dir + "/ninja_args"), built) << "help built something";
}

// scripts/test.sh asked for help says what it does and runs nothing; an
// argument it does not take is refused, not ignored by a full run.
TEST_F(RunScript, TheTestScriptAnswersHelpWithoutARun)
{
    const std::string path = script("test.sh");
    std::string out;
    EXPECT_EQ(run("/bin/sh", {"-c", "exec \"$0\" --help </dev/null", path}, out), 0) << out;
    EXPECT_TRUE(contains(out, "usage: scripts/test.sh")) << out;
    EXPECT_FALSE(contains(out, "== native build")) << out;
    EXPECT_EQ(run("/bin/sh", {"-c", "exec \"$0\" --no-such-option </dev/null", path}, out), 2) << out;
    EXPECT_TRUE(contains(out, "usage: scripts/test.sh")) << out;
}

// scripts/skipped-tests.sh names every test of a ctest run that skipped
// itself: a GoogleTest test that said so, and a program that ended with its
// skip status (the instruction checks without valgrind), which ctest's
// LastTest.log calls passed: such a program says "!! ... NOT RUN".
TEST_F(RunScript, TheSkippedTestsAreListedWhateverTheWayTheySkipped)
{
    const std::string build = dir + "/native", logs = build + "/Testing/Temporary";
    ASSERT_EQ(std::system(("mkdir -p " + logs).c_str()), 0);
    const auto entry = [](int i, const std::string &name, const std::string &output) {
        return std::to_string(i) + "/3 Testing: " + name + "\n" + std::to_string(i) + "/3 Test: " + name +
               "\nCommand: \"x\"\nDirectory: /x\n\"" + name + "\" start time: Dec 15 01:09 UTC\nOutput:\n" +
               std::string(58, '-') + "\n" + output + "<end of output>\nTest time =   0.10 sec\n" +
               std::string(58, '-') + "\nTest Passed.\n\"" + name + "\" end time: Dec 15 01:09 UTC\n\n";
    };
    std::ofstream(logs + "/LastTest.log")
        << "Start testing: Dec 15 01:09 UTC\n" + std::string(58, '-') + "\n" +
               entry(1, "decoder_instructions", "!! valgrind is not installed: the checks are NOT RUN\n") +
               entry(2, "test_system", "[ RUN      ] Busy.Minute\ntests/system/x.cpp:30: Skipped\n"
                                       "the host did not keep the image in real time\n\n"
                                       "[  SKIPPED ] Busy.Minute (5 ms)\n") +
               entry(3, "test_can", "[  PASSED  ] 3 tests.\n") + "End testing: Dec 15 01:09 UTC\n";
    std::ofstream(logs + "/LastTestConsole.log") << "100% tests passed, 0 tests failed out of 3\n\n"
                                                   "The following tests did not run:\n"
                                                   "\t  1 - decoder_instructions (Skipped)\n";
    std::string out;
    EXPECT_EQ(run("/bin/sh", {"-c", "exec \"$0\" \"$1\" </dev/null", script("skipped-tests.sh"), build}, out), 0)
        << out;
    EXPECT_TRUE(contains(out, "!! native build: 2 tests skipped themselves")) << out;
    EXPECT_TRUE(contains(out, "  decoder_instructions: !! valgrind is not installed")) << out;
    EXPECT_TRUE(contains(out, "  Busy.Minute: the host did not keep the image in real time")) << out;
    EXPECT_FALSE(contains(out, "test_can")) << out;

    // While ctest still runs (its hook at the end) the run's log is the
    // .tmp one; the last run's beside it is not this run's.
    std::ofstream(logs + "/LastTest.log.tmp")
        << "Start testing: Dec 15 01:10 UTC\n" + entry(1, "replay_instructions", "!! no valgrind: NOT RUN\n");
    EXPECT_EQ(run("/bin/sh", {"-c", "exec \"$0\" \"$1\" </dev/null", script("skipped-tests.sh"), build}, out), 0)
        << out;
    EXPECT_TRUE(contains(out, "!! native build: 1 test skipped itself and")) << out;
    EXPECT_TRUE(contains(out, "  replay_instructions: !! no valgrind: NOT RUN")) << out;
    EXPECT_FALSE(contains(out, "decoder_instructions")) << out;
}

// Any ctest run of the build lists its skips at its end, one test chosen
// with -R as well as the whole suite: the build's CTestCustom.cmake calls
// the listing after the tests.
TEST_F(RunScript, ACtestRunOfOneTestListsItsSkips)
{
    const std::string build = dir + "/native";
    ASSERT_EQ(std::system(("mkdir -p " + build + " && cp " CTEST_CUSTOM_PATH " " + build).c_str()), 0);
    std::ofstream(build + "/CTestTestfile.cmake")
        << "add_test(skipper \"/bin/sh\" \"-c\" \"echo '!! no valgrind: the check is NOT RUN'; exit 77\")\n"
           "set_tests_properties(skipper PROPERTIES SKIP_RETURN_CODE 77)\n"
           "add_test(gtest_skip \"/bin/sh\" \"-c\" \"printf 'x.cpp:3: Skipped\\\\nno real time here\\\\n"
           "[  SKIPPED ] Busy.Minute (5 ms)\\\\n'\")\n"
           "add_test(other \"/bin/true\")\n";
    std::string out;
    EXPECT_EQ(run(CTEST_PATH, {"--test-dir", build, "-R", "skip"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "!! native build: 2 tests skipped themselves")) << out;
    EXPECT_TRUE(contains(out, "  skipper: !! no valgrind: the check is NOT RUN")) << out;
    EXPECT_TRUE(contains(out, "  Busy.Minute: no real time here")) << out;
    EXPECT_EQ(run(CTEST_PATH, {"--test-dir", build, "-R", "other"}, out), 0) << out;
    EXPECT_FALSE(contains(out, "skipped themselves")) << out;
}

}  // namespace
