// What a program writes counts as written only once it is on its way to the
// disk: the last buffer and the close can fail too (a full disk, a quota),
// and a program that then ends with status 0 has lost the data quietly.
// Header-only: the PC tools and build tools share it without the board.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace zk {

// Whether two names reach one existing file (another spelling, a link).
inline bool same_file(const char *a, const char *b)
{
    struct stat sa{}, sb{};
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Standard output flushed; false and the reason when what was printed did
// not all get there.
inline bool standard_output_written(std::string &why)
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return true;
    why = std::strerror(errno != 0 ? errno : EIO);
    return false;
}

// The status of a program that printed its usage on request: 0, or 1 with
// the reason when it did not reach standard output.
inline int usage_status(const char *program)
{
    std::string why;
    if (standard_output_written(why))
        return 0;
    std::fprintf(stderr, "%s: the usage could not be written: %s\n", program, why.c_str());
    return 1;
}

// `path` opened to be written anew, emptied only once it is known to be no
// file a running image holds (its flash, locked while it runs: emptied, the
// board's mapped pages would go); -1 and the reason otherwise, the file as
// it was.
inline int open_output(const char *path, std::string &why)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    struct stat st{};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        why = "in use by a running image; refused";
        close(fd);
        return -1;
    }
    if (regular && ftruncate(fd, 0) != 0) {
        why = std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// `n` bytes as the whole content of `path`, checked to the close; false and
// the reason otherwise. A regular file left cut short is removed: it would
// pass for a whole one.
inline bool write_file(const char *path, const void *data, size_t n, std::string &why)
{
    const int fd = open_output(path, why);
    if (fd < 0)
        return false;
    const char *p = static_cast<const char *>(data);
    int error = 0;
    for (size_t done = 0; done < n && error == 0;) {
        const ssize_t k = ::write(fd, p + done, n - done);
        if (k > 0)
            done += size_t(k);
        else if (k < 0 && errno != EINTR)
            error = errno;
        else if (k == 0)
            error = EIO;
    }
    struct stat st{};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && error == 0 && fsync(fd) != 0 && errno != EINVAL)
        error = errno;
    if (close(fd) != 0 && error == 0 && errno != EINTR)
        error = errno;
    if (error == 0)
        return true;
    if (regular)
        unlink(path);
    why = std::strerror(error);
    return false;
}

}  // namespace zk
