// zkhost as a second process (under the emulator in cross builds), its
// standard output and error gathered into `out`; returns its exit status, -1
// when it did not exit. A test that is itself the image zkhost talks to
// passes `serve`, which then runs between looks at the output while zkhost
// runs.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// Starts zkhost with its standard output and error into a pipe; the pid, and
// the pipe's read end in `read_fd` (-1 and no process when the pipe fails).
inline pid_t spawn_zkhost(const std::vector<std::string> &args, int &read_fd)
{
    int fds[2];
    read_fd = -1;
    if (pipe(fds) != 0)
        return -1;
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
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
