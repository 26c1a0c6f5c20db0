// The programs in odd surroundings: standard streams closed, a console that
// goes away, an image killed and started again under a running tool.
#include <gtest/gtest.h>

#include "image_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace image_process;

// What a tool must leave as it was: the registry, the build check, and the
// image's own end through its power-down.
void expect_image_untouched(running_image &image)
{
    std::string out;
    EXPECT_EQ(image.zkhost({"versions"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "version registry: valid")) << out;
    EXPECT_EQ(image.zkhost({"state"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "simState: 2 (RUN)")) << out;
}

TEST(Surroundings, ToolsWithClosedStandardStreamsWriteNothingIntoTheImage)
{
    running_image image("closed");
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    const struct {
        std::vector<std::string> args;
        std::vector<int> closed;
    } runs[] = {
        {{"capture", "zkStepSize", "simState", "--count", "100"}, {1}},
        {{"state"}, {1}},
        {{"state"}, {1, 2}},
        {{"messages"}, {1}},
        {{"write", "no_such_variable", "1"}, {2}},
        {{"daq", "simState", "--count", "3"}, {1}},
        {{"state", "no_such_state"}, {1, 2}},
    };
    for (const auto &r : runs) {
        std::string out;
        image.zkhost(r.args, out, r.closed);
    }
    expect_image_untouched(image);
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
    EXPECT_TRUE(contains(read_file(image.log), "power down: the supply is switched off")) << read_file(image.log);
}

TEST(Surroundings, AnImageWithClosedStandardOutputKeepsItsHostMemory)
{
    const std::string name = unique_name("closed_image");
    const std::string log = "/tmp/" + name + ".txt";
    const pid_t pid = start(AURELIA_M3_PATH, {"--fast", "--host-memory", name}, log, {1});
    std::string out;
    bool up = false;
    for (int i = 0; i < 250 && !up; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        up = run(ZKHOST_PATH, {"--host-memory", name, "messages"}, out) == 0 &&
             contains(out, "Simulation state: RUN");
    }
    EXPECT_TRUE(up) << out << read_file(log);
    EXPECT_EQ(run(ZKHOST_PATH, {"--host-memory", name, "versions"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "version registry: valid")) << out;
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_for(pid), 0) << read_file(log);
    EXPECT_NE(access(("/dev/shm/" + name).c_str(), F_OK), 0) << "the exit routine removes the name";
    unlink(log.c_str());
}

// `Aurelia_M3 ... | grep -m1 'state: RUN'`, then Ctrl-C: the console is gone,
// the power-down and the exit routine are not.
TEST(Surroundings, AnImageWhoseConsoleWentAwayStillPowersDown)
{
    const std::string name = unique_name("console_gone");
    host_memory_names::all().add(name);
    const std::string log = "/tmp/" + name + ".txt";
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(p[1], 1);
        dup2(fd, 2);
        close(fd);
        close(p[0]);
        close(p[1]);
        // The arguments outlive the pointers into them.
        const std::vector<std::string> args = {"--fast", "--host-memory", name};
        std::vector<char *> argv = command_line(AURELIA_M3_PATH, args);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(p[1]);
    std::string seen;
    char buf[4096];
    for (ssize_t n; !contains(seen, "state: RUN") && (n = read(p[0], buf, sizeof buf)) > 0;)
        seen.append(buf, size_t(n));
    close(p[0]);  // the reader goes, as grep -m1 does
    ASSERT_TRUE(contains(seen, "state: RUN")) << seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(pid, SIGINT);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 3000 && !(ended = waitpid(pid, &status, WNOHANG) == pid); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : "status")
        << "\n" << read_file(log);
    EXPECT_NE(access(("/dev/shm/" + name).c_str(), F_OK), 0) << "the exit routine removes the name";
    unlink(log.c_str());
}

// A terminal that closes hangs its programs up (SIGHUP): the image powers
// down as on Ctrl-C. One started with SIGHUP ignored (nohup) runs on.
TEST(Surroundings, AnImageWhoseTerminalClosedPowersDown)
{
    {
        running_image image("hangup");
        ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
        kill(image.pid, SIGHUP);
        EXPECT_EQ(wait_for(image.pid), 0) << read_file(image.log);
        image.pid = 0;
        EXPECT_TRUE(contains(read_file(image.log), "power down: the supply is switched off")) << read_file(image.log);
        EXPECT_NE(access(("/dev/shm/" + image.name).c_str(), F_OK), 0) << "the exit routine removes the name";
    }
    struct sigaction was{}, ignore{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &was);
    running_image image("nohup");
    sigaction(SIGHUP, &was, nullptr);
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    kill(image.pid, SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    expect_image_untouched(image);
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// After SIGKILL the image's name stays, but nobody answers there: a tool
// says so at once rather than show old messages or wait for a reply.
TEST(Surroundings, AToolSaysAtOnceThatNoImageRunsOnTheName)
{
    running_image image("dead");
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    kill(image.pid, SIGKILL);
    waitpid(image.pid, nullptr, 0);
    const std::vector<std::string> commands[] = {
        {"messages"}, {"versions"}, {"state"}, {"state", "stop"}, {"capture", "simState", "--count", "5"},
        {"daq", "simState", "--count", "5"},
    };
    for (const auto &args : commands) {
        std::string out;
        EXPECT_NE(image.zkhost(args, out), 0) << out;
        EXPECT_TRUE(contains(out, "no image runs on host memory \"" + image.name + "\"")) << args[0] << "\n" << out;
    }
}

// Until the image runs its model (after a start, the log may still be the
// last run's).
bool model_runs(const running_image &image)
{
    std::string out;
    for (int i = 0; i < 100; i++) {
        if (image.zkhost({"state"}, out) == 0 && contains(out, "simState: 2 (RUN)"))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The last lines of a tool's output (a daq on virtual time writes megabytes).
std::string end_of(const std::string &log)
{
    const std::string all = read_file(log);
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

// A tool whose image is killed and started again under the same name (at
// several moments of its run) ends with the reason, never by a signal, and
// never works on with the new image's memory.
TEST(Surroundings, ASessionEndsWithTheReasonWhenItsImageIsStartedAgain)
{
    const struct {
        std::vector<std::string> tool;
        bool real_time;        // else virtual time, where a daq's rows come at once
        int kill_after_ms;     // after its first rows (real time: after its start)
        bool queued_capture;   // a capture waits for its turn behind the tool
    } rows[] = {
        {{"daq", "simState"}, false, 0, false},
        {{"daq", "simState", "zkStepSize"}, false, 300, false},
        {{"daq", "simState"}, false, 1500, false},
        {{"capture", "simState", "--count", "3000"}, true, 1500, false},
        {{"capture", "simState", "--count", "3000"}, true, 3000, false},
        {{"daq", "simState"}, false, 0, true},
    };
    for (const auto &r : rows) {
#ifdef ZK_EMULATOR
        if (r.real_time)
            continue;  // a step's own work may run past its period under the emulator
#endif
        SCOPED_TRACE(r.tool[0] + " killed " + std::to_string(r.kill_after_ms) + " ms after " +
                     (r.real_time ? "its start" : "its first rows") +
                     (r.queued_capture ? ", a capture queued behind it" : ""));
        const std::string flash = "/tmp/" + unique_name("restarted") + ".flash";
        std::vector<std::string> options = {"--flash", flash};
        if (!r.real_time)
            options.push_back("--fast");
        running_image image("restarted", options);
        ASSERT_TRUE(model_runs(image)) << read_file(image.log);
        const std::vector<std::string> args = {"--host-memory", image.name, "--image", AURELIA_M3_PATH};
        const auto tool_run = [&](const std::vector<std::string> &tool, const std::string &log) {
            std::vector<std::string> a = args;
            a.insert(a.end(), tool.begin(), tool.end());
            return start(ZKHOST_PATH, a, log);
        };
        const std::string log = image.log + ".tool", queued_log = image.log + ".queued";
        const pid_t tool = tool_run(r.tool, log);
        if (!r.real_time) {
            ASSERT_TRUE(log_holds(log, ",2", 20)) << end_of(log);
        }
        pid_t queued = -1;
        if (r.queued_capture) {
            queued = tool_run({"capture", "simState", "--count", "10"}, queued_log);
            EXPECT_TRUE(log_holds(queued_log, "works with this image", 20)) << end_of(queued_log);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(r.kill_after_ms));
        image.restart(SIGKILL);
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 1000 * LOADED_MACHINE && !(ended = waitpid(tool, &status, WNOHANG) == tool); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!ended) {
            kill(tool, SIGKILL);
            waitpid(tool, &status, 0);
        }
        EXPECT_TRUE(ended) << "the tool still ran " << 10 * LOADED_MACHINE << " s after its image was killed\n" << end_of(log);
        EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status) << "\n" << end_of(log);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << end_of(log);
        EXPECT_TRUE(contains(end_of(log), "this session ends")) << end_of(log);
        if (queued > 0) {
            const int q = wait_for(queued, 10);
            EXPECT_NE(q, 0) << end_of(queued_log);
            EXPECT_NE(q, -1) << end_of(queued_log);
            EXPECT_TRUE(contains(end_of(queued_log), "this session ends")) << end_of(queued_log);
        }
        // The new image is whole: its registry and its build check.
        ASSERT_TRUE(model_runs(image)) << read_file(image.log);
        expect_image_untouched(image);
        unlink(log.c_str());
        unlink(queued_log.c_str());
        unlink(flash.c_str());
    }
}

}  // namespace
