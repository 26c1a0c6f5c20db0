// The shared-memory name an image runs with: a second image started with the
// name of a running one must not take (and wipe) that image's host memory;
// a name a dead image left behind is taken again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A program with standard output and error into `log`; its pid.
pid_t start(const char *program, const std::vector<std::string> &args, const std::string &log)
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
        std::vector<char *> argv;
#ifdef ZK_EMULATOR
        argv.push_back(const_cast<char *>(ZK_EMULATOR));
#endif
        argv.push_back(const_cast<char *>(program));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Exit status, or -1 when it did not end normally within a minute.
int wait_for(pid_t pid)
{
    for (int i = 0; i < 6000; i++) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int run(const char *program, const std::vector<std::string> &args, std::string &out)
{
    const std::string log = "/tmp/zk_hostmem_" + std::to_string(getpid()) + "_run.txt";
    const int status = wait_for(start(program, args, log));
    out = read_file(log);
    unlink(log.c_str());
    return status;
}

size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

TEST(HostMemoryName, ASecondImageLeavesTheRunningOnesMemoryAlone)
{
    const std::string name = "zk_sys_twice_" + std::to_string(getpid());
    const std::string log = "/tmp/" + name + ".txt";
    const pid_t first = start(AURELIA_M3_PATH, {"--host-memory", name}, log);
    bool up = false;
    for (int i = 0; i < 500 && !up; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        up = count(read_file(log), "Simulation state: RUN") > 0;
    }
    ASSERT_TRUE(up) << read_file(log);

    std::string out;
    EXPECT_EQ(run(AURELIA_M3_PATH, {"--fast", "--final-time", "0.1", "--host-memory", name}, out), 3) << out;
    EXPECT_EQ(count(out, "host memory \"" + name + "\" is in use by another running image"), 1u) << out;

    // The first image's messages are still its own, and it can still be reached.
    ASSERT_EQ(run(ZKHOST_PATH, {"--host-memory", name, "messages"}, out), 0) << out;
    EXPECT_EQ(count(out, "Initializing ..."), 1u) << out;
    EXPECT_EQ(count(out, "Simulation Stop time reached"), 0u) << out;

    kill(first, SIGTERM);
    EXPECT_EQ(wait_for(first), 0) << read_file(log);
    unlink(log.c_str());
}

TEST(HostMemoryName, ANameADeadImageLeftIsTakenAgain)
{
    const std::string name = "zk_sys_stale_" + std::to_string(getpid());
    const int fd = shm_open(("/" + name).c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "left over", 9), 9);
    close(fd);

    std::string out;
    EXPECT_EQ(run(AURELIA_M3_PATH, {"--fast", "--final-time", "0.1", "--host-memory", name}, out), 0) << out;
    EXPECT_EQ(count(out, "Simulation Stop time reached"), 1u) << out;
    EXPECT_NE(access(("/dev/shm/" + name).c_str(), F_OK), 0) << "the name goes with the image";
}

}  // namespace
