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

TEST(RunScript, RelativeFileNamesAreTheCallersOwn)
{
#ifdef ZK_EMULATOR
    GTEST_SKIP() << "the script runs the image directly, not under the emulator";
#endif
    char tmp[] = "/tmp/zk_runsh_XXXXXX";
    ASSERT_NE(mkdtemp(tmp), nullptr);
    const std::string t = tmp, top = t + "/tree", bin = t + "/bin", user = t + "/user";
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
    // The stand-in makes what a configuration makes, and counts the calls.
    write_script(bin + "/cmake", "echo \"$@\" >> " + t + "/cmake_args; touch " + top + "/build/native/build.ninja");
    // The stand-in keeps what it was asked to build.
    write_script(bin + "/ninja", "echo \"$@\" >> " + t + "/ninja_args");
    ASSERT_EQ(symlink(AURELIA_M3_PATH, (top + "/build/native/app/Aurelia_M3").c_str()), 0);
    std::ofstream(user + "/mine.log") << "(0.0) can0 123#00\n";
    std::ofstream(top + "/tools/camera_sample.log") << "(0.0) can0 123#00\n";

    // run.sh from the caller's directory with the stand-ins first on the PATH;
    // its exit status, and what it said in `said`.
    const auto run_sh = [&](const char *what, const std::string &args, std::string &said) {
        const std::string name = unique_name(what);
        host_memory_names::all().add(name);
        const std::string out = user + "/" + what + ".txt";
        const std::string command = "cd " + user + " && PATH=" + bin + ":$PATH " + top +
                                    "/scripts/run.sh --fast --final-time 1 --host-memory " + name + " " + args +
                                    " > " + out + " 2>&1";
        const int status = std::system(command.c_str());
        said = read_file(out);
        return status;
    };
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
    const std::string built = read_file(t + "/ninja_args");
    EXPECT_EQ(count(built, "\n"), 2u) << built;
    EXPECT_EQ(count(built, " Aurelia_M3 zkhost zkcompress camera_traffic\n"), 2u) << built;
    // Configured once: the build reconfigures itself when a CMake file changes.
    const std::string configured = read_file(t + "/cmake_args");
    EXPECT_EQ(count(configured, "\n"), 1u) << configured;

    std::system(("rm -rf " + t).c_str());
}

// scripts/test.sh asked for help says what it does and runs nothing; an
// argument it does not take is refused, not ignored by a full run.
TEST(RunScript, TheTestScriptAnswersHelpWithoutARun)
{
#ifdef ZK_EMULATOR
    GTEST_SKIP() << "the shell is no program of the emulated build";
#endif
    std::string path = RUN_SH_PATH;
    path = path.substr(0, path.rfind('/')) + "/test.sh";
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
// LastTest.log calls passed and only its console log lists.
TEST(RunScript, TheSkippedTestsAreListedWhateverTheWayTheySkipped)
{
#ifdef ZK_EMULATOR
    GTEST_SKIP() << "the shell is no program of the emulated build";
#endif
    char tmp[] = "/tmp/zk_skipped_XXXXXX";
    ASSERT_NE(mkdtemp(tmp), nullptr);
    const std::string build = std::string(tmp) + "/native", dir = build + "/Testing/Temporary";
    ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
    const auto entry = [](int i, const std::string &name, const std::string &output) {
        return std::to_string(i) + "/3 Testing: " + name + "\n" + std::to_string(i) + "/3 Test: " + name +
               "\nCommand: \"x\"\nDirectory: /x\n\"" + name + "\" start time: Dec 15 01:09 UTC\nOutput:\n" +
               std::string(58, '-') + "\n" + output + "<end of output>\nTest time =   0.10 sec\n" +
               std::string(58, '-') + "\nTest Passed.\n\"" + name + "\" end time: Dec 15 01:09 UTC\n\n";
    };
    std::ofstream(dir + "/LastTest.log")
        << "Start testing: Dec 15 01:09 UTC\n" + std::string(58, '-') + "\n" +
               entry(1, "decoder_instructions", "!! valgrind is not installed: the checks are NOT RUN\n") +
               entry(2, "test_system", "[ RUN      ] Busy.Minute\ntests/system/x.cpp:30: Skipped\n"
                                       "the host did not keep the image in real time\n\n"
                                       "[  SKIPPED ] Busy.Minute (5 ms)\n") +
               entry(3, "test_can", "[  PASSED  ] 3 tests.\n") + "End testing: Dec 15 01:09 UTC\n";
    std::ofstream(dir + "/LastTestConsole.log") << "100% tests passed, 0 tests failed out of 3\n\n"
                                                   "The following tests did not run:\n"
                                                   "\t  1 - decoder_instructions (Skipped)\n";
    std::string path = RUN_SH_PATH;
    path = path.substr(0, path.rfind('/')) + "/skipped-tests.sh";
    std::string out;
    EXPECT_EQ(run("/bin/sh", {"-c", "exec \"$0\" \"$1\" </dev/null", path, build}, out), 0) << out;
    EXPECT_TRUE(contains(out, "!! native build: 2 tests skipped themselves")) << out;
    EXPECT_TRUE(contains(out, "  decoder_instructions: !! valgrind is not installed")) << out;
    EXPECT_TRUE(contains(out, "  Busy.Minute: the host did not keep the image in real time")) << out;
    EXPECT_FALSE(contains(out, "test_can")) << out;
    std::system(("rm -rf " + std::string(tmp)).c_str());
}

}  // namespace
