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

    // It builds what it runs, not every test and benchmark: the image (its
    // description is written with every link of it).
    const std::string built = read_file(t + "/ninja_args");
    EXPECT_EQ(count(built, "\n"), 2u) << built;
    EXPECT_EQ(count(built, " Aurelia_M3\n"), 2u) << built;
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

}  // namespace
