// zkhost as a second process (under the emulator in cross builds), its
// standard output and error gathered into `out`; returns its exit status, -1
// when it did not exit. A test that is itself the image zkhost talks to
// passes `serve`, which then runs between looks at the output while zkhost
// runs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "frame/stdsvc.h"
#include "host/cmdsrv.h"
#include "host/hsvc.h"
#include "host/msg.h"
#include "kernel/ts.h"
#include "support/board_test.h"
#include "support/board_up.h"

// In a child: becomes zkhost with `args`.
[[noreturn]] inline void exec_zkhost(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
#ifdef ZKHOST_EMULATOR
    argv.push_back(const_cast<char *>(ZKHOST_EMULATOR));
#endif
    argv.push_back(const_cast<char *>(ZKHOST_PATH));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Starts zkhost with its standard output and error into a pipe; the pid, and
// the pipe's read end in `read_fd` (-1 and no process when the pipe fails).
// With `output`, standard output goes to that file instead.
inline pid_t spawn_zkhost(const std::vector<std::string> &args, int &read_fd, const char *output = nullptr)
{
    int fds[2];
    read_fd = -1;
    if (pipe(fds) != 0)
        return -1;
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        const int out = output ? open(output, O_WRONLY) : fds[1];
        dup2(out, 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        exec_zkhost(args);
    }
    close(fds[1]);
    read_fd = fds[0];
    return pid;
}

inline int run_zkhost(const std::vector<std::string> &args, std::string &out,
                      const std::function<void()> &serve = nullptr)
{
    int fd = -1;
    pid_t pid = spawn_zkhost(args, fd);
    if (pid < 0)
        return -1;
    out.clear();
    for (;;) {
        if (serve) {
            serve();
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1) <= 0)
                continue;
        }
        char b[4096];
        ssize_t n = read(fd, b, sizeof b);
        if (n <= 0)
            break;
        out.append(b, size_t(n));
    }
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// This test program's own executable: zkhost's --image.
inline std::string self_path()
{
    char b[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
    return n > 0 ? std::string(b, size_t(n)) : "";
}

// This process as the image zkhost talks to: named global memory, command
// server, host services, the application UUID published as the frame does,
// and a base step that runs service 1.
class ZkhostImageTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        ASSERT_NE(board::host_memory_name(), nullptr);
        board_up({.startup_hostmem = true});  // host memory is sized by the start-up, not by the firmware
        hblib_copy_uuid_to_config_section();  // zkhost checks --image against it
    }
    void TearDown() override { msg_echo_set(true); }

    // Runs before each base step's service 1.
    virtual void before_step() {}

    // One background pass (command server, service 0 without a time) and one
    // base step of 5 ms.
    void pass()
    {
        master_cmd_server();
        step();
    }
    // The pass without its command server: service 0 and the base step.
    void step()
    {
        hsvc_service_flag_set(0);
        hsvc_service_interpreter(0, nullptr);
        board::time_advance(board::time_rate() / 200);
        step_time.mit += uint32_t(board::time_rate() / 200);
        before_step();
        hsvc_service_flag_set(1);
        hsvc_service_interpreter(1, &step_time);
    }

    std::vector<std::string> zkhost_args(const std::vector<std::string> &args) const
    {
        std::vector<std::string> all{"--host-memory", board::host_memory_name(), "--image", self_path()};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    // zkhost with the image served while it runs; its exit status and output.
    int zkhost(const std::vector<std::string> &args, std::string &out)
    {
        return run_zkhost(zkhost_args(args), out, [this] { pass(); });
    }

    ts_timestamp step_time{0, 0};
};
