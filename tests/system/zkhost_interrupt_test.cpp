// Ctrl-C ends every zkhost command that waits for an image that does not
// answer (stopped here, as an image held by a debugger or a long import
// would be), and what the command was given never lands after it: the
// command was withdrawn, or was never sent.
#include <gtest/gtest.h>

#include "image_process.h"
#include "testrun_image.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace image_process;

// The process's current system call: a sleep (zkhost waits for the image
// only so), another call, or none (it runs, or waits for a processor).
enum class now_in { sleep, other_call, no_call };
now_in current_call(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
    std::string word;
    f >> word;
    if (word == "running")
        return now_in::no_call;
    const long number = word.empty() ? -1 : std::atol(word.c_str());
    return number == 35 || number == 230 ? now_in::sleep : now_in::other_call;  // nanosleep, clock_nanosleep (x86-64)
}
bool sleeping(pid_t pid) { return current_call(pid) == now_in::sleep; }

// Once `pid` is held by a stop signal it was sent (false: it ended first).
bool stopped(pid_t pid)
{
    for (int i = 0; i < 2000 * LOADED_MACHINE; i++) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(f, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size())
            return false;
        if (line[close + 2] == 'T')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Until `pid` was seen sleeping a few times with no other system call
// between. A loaded machine leaves the tool waiting for a processor between
// its sleeps (no call then): that is still its wait loop.
bool waits(pid_t pid)
{
    int seen = 0;
    for (int i = 0; i < 3000 * LOADED_MACHINE && seen < 5; i++) {
        const now_in call = current_call(pid);
        seen = call == now_in::sleep ? seen + 1 : call == now_in::no_call ? seen : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return seen >= 5;
}

TEST(ZkhostInterrupt, CtrlCEndsEveryCommandOnAStoppedImageAndNothingLandsAfter)
{
#if !defined(__x86_64__) || defined(ZK_EMULATOR)
    GTEST_SKIP() << "tells a waiting tool by the x86-64 system call numbers";
#endif
#ifndef ZK_HAVE_TESTRUN
    const bool testrun = false;
#else
    const bool testrun = true;
#endif
    running_image image("interrupt");
    if (testrun)
        ASSERT_TRUE(loaded(image));
    else
        ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    scratch_dir dir("interrupt");
    const std::string seq = dir.write("idle.py", "def MainGenerator():\n    yield\n");
    std::string out;
    ASSERT_EQ(image.zkhost({"write", "Aurelia_M3_P:f64", "0.25"}, out), 0) << out;
    // What each command would change, seen after the image runs again.
    const auto parameter = [&] {
        image.zkhost({"capture", "Aurelia_M3_P:f64", "--count", "1"}, out);
        return out;
    };
    const struct {
        std::vector<std::string> args;
        bool needs_testrun;
        std::function<void()> nothing_landed;
    } cases[] = {
        {{"write", "Aurelia_M3_P:f64", "9"}, false,
         [&] { EXPECT_FALSE(contains(parameter(), " 9\n")) << out; }},
        {{"state", "pause"}, false,
         [&] {
             EXPECT_EQ(image.zkhost({"state"}, out), 0) << out;
             EXPECT_TRUE(contains(out, "simState: 2 (RUN)")) << out;
         }},
        {{"capture", "Aurelia_M3_P:f64", "--count", "3"}, false,
         [&] {
             EXPECT_TRUE(contains(parameter(), " 0.25\n")) << out;
             EXPECT_FALSE(contains(out, "left a program")) << out;
         }},
        {{"daq", "Aurelia_M3_P:f64", "--count", "3"}, false,
         [&] {
             EXPECT_EQ(image.zkhost({"daq", "Aurelia_M3_P:f64", "--count", "1"}, out), 0) << out;
             EXPECT_TRUE(contains(out, ",0.25\n")) << out;
         }},
        {{"calibrate", "Aurelia_M3_P:f64", "9"}, false,
         [&] { EXPECT_FALSE(contains(parameter(), " 9\n")) << out; }},
        {{"seq", "create", seq}, true,
         [&] {
             image.zkhost({"seq", "list"}, out);
             EXPECT_FALSE(contains(out, "idle")) << out;
         }},
    };
    for (const auto &k : cases) {
        if (k.needs_testrun && !testrun)
            continue;
        SCOPED_TRACE(k.args[0] + " " + k.args[1]);
        kill(image.pid, SIGSTOP);
        const std::string log = dir.path + "/tool.txt";
        dir.files.push_back(log);
        std::vector<std::string> args{"--host-memory", image.name, "--image", AURELIA_M3_PATH};
        args.insert(args.end(), k.args.begin(), k.args.end());
        const pid_t tool = start(ZKHOST_PATH, args, log);
        const bool waited = waits(tool);
        kill(tool, SIGINT);
        const auto asked = std::chrono::steady_clock::now();
        const int status = wait_for(tool, 30);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        kill(image.pid, SIGCONT);
        ASSERT_TRUE(waited) << read_file(log);
        // Said and failed: its own time (10 s, with a time-out's words) is
        // not what ended it.
        EXPECT_EQ(status, 4) << read_file(log);
        EXPECT_TRUE(contains(read_file(log), "interrupted")) << read_file(log);
        std::printf("%s %s: ended %.2f s after Ctrl-C\n", k.args[0].c_str(), k.args[1].c_str(), took);
        ASSERT_TRUE(image.wait_for_output("Simulation state: RUN"));
        k.nothing_landed();
    }
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

}  // namespace

namespace {

// The current system call of `pid` is a write (a blocked one, seen a few
// times in a row).
bool blocked_in_write(pid_t pid)
{
    int seen = 0;
    for (int i = 0; i < 3000 * LOADED_MACHINE && seen < 5; i++) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
        long number = -1;
        f >> number;
        seen = number == 1 ? seen + 1 : 0;  // write (x86-64)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return seen >= 5;
}

}  // namespace

// `zkhost capture ... | sleep 40`: the reader takes nothing, the pipe is
// full and the tool blocks in its write. Ctrl-C ends it there, with a
// failing status: rows were lost.
TEST(ZkhostInterrupt, CtrlCEndsAToolWhoseOutputStalls)
{
#if !defined(__x86_64__) || defined(ZK_EMULATOR)
    GTEST_SKIP() << "tells a blocked write by the x86-64 system call number";
#endif
    running_image image("stalled");
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    const std::string log = "/tmp/" + image.name + "_tool.txt";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);  // the smallest: a few rows fill it
    std::fflush(stdout);
    const pid_t tool = fork();
    if (tool == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fds[1], 1);
        dup2(fd, 2);
        close(fd);
        close(fds[0]);
        close(fds[1]);
        const std::vector<std::string> args{"--host-memory", image.name, "--image", AURELIA_M3_PATH, "capture",
                                            "Aurelia_M3_P:f64", "--count", "2000"};
        std::vector<char *> argv = command_line(ZKHOST_PATH, args);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    const bool blocked = blocked_in_write(tool);
    kill(tool, SIGINT);
    const int status = wait_for(tool, 20);
    close(fds[0]);
    if (status == -1) {
        kill(tool, SIGKILL);
        waitpid(tool, nullptr, 0);
    }
    ASSERT_TRUE(blocked) << read_file(log);
    EXPECT_EQ(status, 4) << read_file(log);
    EXPECT_TRUE(contains(read_file(log), "interrupted")) << read_file(log);
    unlink(log.c_str());
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

namespace {

// `zkhost seq follow` of a sequence that prints at every step, Ctrl-C coming
// while the tool sleeps between its polls of the image and its output
// stalling meanwhile: no write after Ctrl-C blocks the tool for good (the
// stop was heard already, so no later signal would end that write).
TEST(ZkhostInterrupt, CtrlCBetweenWritesEndsAToolWhoseOutputStallsAfter)
{
#if !defined(__x86_64__) || defined(ZK_EMULATOR)
    GTEST_SKIP() << "tells a waiting tool by the x86-64 system call numbers";
#endif
#ifndef ZK_HAVE_TESTRUN
    GTEST_SKIP() << "follows a sequence";
#endif
    running_image image("stall_after");
    ASSERT_TRUE(loaded(image));
    scratch_dir dir("stall_after");
    const std::string seq = dir.write("loud.py", "def MainGenerator():\n"
                                                 "    while True:\n"
                                                 "        print 'x' * 200\n"
                                                 "        yield\n");
    std::string out;
    ASSERT_EQ(image.zkhost({"seq", "create", seq}, out), 0) << out;
    const std::string h = handle_of(out);
    ASSERT_EQ(image.zkhost({"seq", "start", h}, out), 0) << out;
    const std::string log = dir.path + "/tool.txt";
    dir.files.push_back(log);
    // Where the stop lands in the tool's loop varies: a few rounds.
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        fcntl(fds[1], F_SETPIPE_SZ, 4096);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        std::fflush(stdout);
        const pid_t tool = fork();
        if (tool == 0) {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fds[1], 1);
            dup2(fd, 2);
            close(fd);
            close(fds[0]);
            close(fds[1]);
            const std::vector<std::string> args{"--host-memory", image.name, "--image", AURELIA_M3_PATH,
                                                "seq",           "follow",   h};
            std::vector<char *> argv = command_line(ZKHOST_PATH, args);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // Read until the tool sleeps between its polls, then hold it there
        // (held, and still in its sleep: a busy host may run it on between
        // the look and the hold), fill its output and ask it to stop.
        char sink[4096];
        bool held = false;
        for (int i = 0; i < 3000 * LOADED_MACHINE && !held; i++) {
            while (read(fds[0], sink, sizeof sink) > 0) {
            }
            if (sleeping(tool)) {
                kill(tool, SIGSTOP);
                held = stopped(tool) && sleeping(tool);
                if (!held)
                    kill(tool, SIGCONT);
            }
            if (!held)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Filled through an open of its own: the tool's end stays blocking.
        const int filler = open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), O_WRONLY | O_NONBLOCK);
        while (write(filler, sink, sizeof sink) > 0 || write(filler, sink, 1) > 0) {
        }
        close(filler);
        kill(tool, SIGINT);
        kill(tool, SIGCONT);
        const int status = wait_for(tool, 20);
        if (status == -1) {
            kill(tool, SIGKILL);
            waitpid(tool, nullptr, 0);
        }
        close(fds[0]);
        close(fds[1]);
        ASSERT_TRUE(held) << read_file(log);
        EXPECT_EQ(status, 4) << read_file(log);
    }
    EXPECT_EQ(image.zkhost({"seq", "remove", "all"}, out), 0) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

}  // namespace

namespace {

// SIGTERM to the tool alone (not its group) while it waits for its Python
// helper (compiling, pickling): the helper is given the grace and then
// ended, and the tool ends as interrupted, leaving no file of the compile.
TEST(ZkhostInterrupt, SigtermEndsAToolWaitingForItsHelper)
{
#ifndef ZK_HAVE_TESTRUN
    GTEST_SKIP() << "needs the test runtime";
#endif
    running_image image("helper");
    ASSERT_TRUE(loaded(image));
    scratch_dir dir("helper");
    const std::string seq = dir.write("idle.py", "def MainGenerator():\n    yield\n");
    const std::string pid_file = dir.path + "/helper.pid";
    dir.files.push_back(pid_file);
    // The compile's last argument is the file it writes.
    const std::string output_file = dir.write("output.txt", "");
    const std::string python = dir.write("python", "#!/bin/sh\nfor a; do last=$a; done\necho $last > " + output_file +
                                                       "\necho $$ > " + pid_file + "\nexec sleep 300\n");
    chmod(python.c_str(), 0755);
    const std::string log = dir.path + "/tool.txt";
    dir.files.push_back(log);
    setenv("ZKHOST_PYTHON27", python.c_str(), 1);
    const pid_t tool = start(ZKHOST_PATH, {"--host-memory", image.name, "--image", AURELIA_M3_PATH, "seq", "create", seq},
                             log);
    unsetenv("ZKHOST_PYTHON27");
    pid_t helper = 0;
    for (int i = 0; i < 1000 * LOADED_MACHINE && helper <= 0; i++) {
        std::ifstream(pid_file) >> helper;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(helper, 0) << read_file(log);
    kill(tool, SIGTERM);
    const int status = wait_for(tool, 4);
    const bool helper_left = kill(helper, 0) == 0;
    if (helper_left)
        kill(helper, SIGKILL);
    EXPECT_EQ(status, 4) << read_file(log);
    EXPECT_FALSE(helper_left);
    EXPECT_TRUE(contains(read_file(log), "interrupted")) << read_file(log);
    std::string compiled;
    std::ifstream(output_file) >> compiled;
    EXPECT_EQ(compiled.rfind("/tmp/zkhost_seq_", 0), 0u) << compiled;
    EXPECT_NE(access(compiled.c_str(), F_OK), 0) << compiled << " was left";
    unlink(compiled.c_str());
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

}  // namespace

// A stop signal that came before the tool had its handlers (its first
// instant, held meanwhile by the caller's mask or the tool's own hold):
// taken once they are in place, the command never started, and nothing of
// it is on the image.
TEST(ZkhostInterrupt, AStopBeforeTheHandlersEndsTheCommandUnstarted)
{
    running_image image("early_stop");
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    const std::string log = "/tmp/" + image.name + "_tool.txt";
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        std::fflush(stdout);
        const pid_t tool = fork();
        if (tool == 0) {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
            sigset_t held;
            sigemptyset(&held);
            sigaddset(&held, sig);
            sigprocmask(SIG_BLOCK, &held, nullptr);
            signal(sig, SIG_DFL);
            raise(sig);  // pending across the exec
            const std::vector<std::string> args{"--host-memory", image.name, "--image", AURELIA_M3_PATH, "capture",
                                                "Aurelia_M3_P:f64", "--count", "2000"};
            std::vector<char *> argv = command_line(ZKHOST_PATH, args);
            execv(argv[0], argv.data());
            _exit(127);
        }
        const int status = wait_for(tool, 20 * LOADED_MACHINE);
        if (status == -1) {
            kill(tool, SIGKILL);
            waitpid(tool, nullptr, 0);
        }
        EXPECT_EQ(status, 4) << read_file(log);
        EXPECT_TRUE(contains(read_file(log), "interrupted before the command started: nothing was done"))
            << read_file(log);
    }
    // Nothing of it is left: the next capture runs as usual.
    std::string out;
    EXPECT_EQ(image.zkhost({"capture", "Aurelia_M3_P:f64", "--count", "3"}, out), 0) << out;
    unlink(log.c_str());
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}
