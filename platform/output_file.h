// What a program writes counts as written only once it is on its way to the
// disk: the last buffer and the close can fail too (a full disk, a quota),
// and a program that then ends with status 0 has lost the data quietly.
// Header-only: the PC tools and build tools share it without the board.
#pragma once

#include <fcntl.h>
#include <signal.h>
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

// A write past `ulimit -f` fails with EFBIG, reported and cleaned up as on a
// full disk; the default SIGXFSZ would end the program mid-file and leave
// the file cut. Every program calls it first.
inline void file_limit_fails_writes() { signal(SIGXFSZ, SIG_IGN); }

// Whether another process holds a lock on the open file `fd`: the flock of
// an image's flash or its CAN log, or the record lock on its host memory.
// The flock is kept (exclusive) when it was free.
inline bool held_by_another(int fd)
{
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return true;
    struct flock f{};
    f.l_type = F_WRLCK;
    f.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
    return fcntl(fd, F_OFD_GETLK, &f) == 0 && f.l_type != F_UNLCK;
}

// `path` opened to be written anew, emptied only once it is known to be no
// file a running image holds (its flash, host memory or CAN log: emptied,
// the board's mapped pages would go, or its input would change under it);
// -1 and the reason otherwise, the file as it was. Opened non-blocking: a
// FIFO without a reader is refused at once, not waited on; writes then
// block as usual. `empty` false keeps what a regular file holds.
inline int open_output(const char *path, std::string &why, bool empty = true)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = errno == ENXIO ? "a FIFO without a reader" : std::strerror(errno);
        return -1;
    }
    struct stat st{};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && held_by_another(fd)) {
        why = "in use by a running image; refused";
        close(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if ((empty && regular && ftruncate(fd, 0) != 0) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        why = std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// A regular file whose writing failed goes: cut short, it would pass for a
// whole one. Anything else (a FIFO, a device) is not the program's to remove.
inline void remove_cut_file(const char *path)
{
    struct stat st{};
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode))
        unlink(path);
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
        remove_cut_file(path);
    why = std::strerror(error);
    return false;
}

}  // namespace zk
