#include "platform/memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/endian.h"
#include "platform/file_mapping.h"

extern "C" {
extern char __executable_start;
extern char __data_start __attribute__((weak));
extern char etext;
extern char _end;
}

namespace board {
namespace {

struct region {
    const char *name;
    uint32_t base;
    uint32_t size;
    bool anonymous;  // private pages of no file: cleared by giving them back
};

constexpr int max_regions = 16;
region regions[max_regions];
int region_count;
bool mapped;

void *map_fixed(uint32_t base, uint32_t size, int fd)
{
    int flags = MAP_FIXED_NOREPLACE | MAP_NORESERVE | (fd >= 0 ? MAP_SHARED : (MAP_PRIVATE | MAP_ANONYMOUS));
    void *want = unchecked(base);
    void *p = mmap(want, size, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (p == MAP_FAILED)
        return nullptr;
    if (p != want) {  // kernels without MAP_FIXED_NOREPLACE treat it as a hint
        munmap(p, size);
        return nullptr;
    }
    return p;
}

void add(const char *name, uint32_t base, uint32_t size, bool anonymous)
{
    if (region_count < max_regions)
        regions[region_count++] = {name, base, size, anonymous};
}

std::string shm_name;
int shm_fd = -1;  // the object under shm_name, held while mapped

// The host memory's name goes too: nobody else would remove it.
[[noreturn]] void fail(const char *what, uint32_t base)
{
    std::fprintf(stderr, "board memory: cannot map %s at 0x%08X: %s\n", what, base, std::strerror(errno));
    memory_release_name();
    std::exit(70);
}

}  // namespace

namespace {

// After the board's memory in the shared object, out of the board's reach:
// the image's instance record (magic "ZKIN", process id, start time in ns,
// big-endian), whose first byte carries the image's lock while it runs.
constexpr uint32_t HOSTLINK_INSTANCE_SIZE = 0x1000u;

// The image's lock on an object: an open-file-description lock on the
// instance record's first byte, which a tool can test without taking it
// (F_OFD_GETLK) and which goes with the process however it ends.
bool hold(int fd)
{
    struct flock f{};
    f.l_type = F_WRLCK;
    f.l_whence = SEEK_SET;
    f.l_start = HOSTLINK_SIZE;
    f.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &f) == 0;
}

bool same_object(int fd, const std::string &name)
{
    const int now = shm_open(name.c_str(), O_RDONLY, 0);
    struct stat a{}, b{};
    const bool same = now >= 0 && fstat(fd, &a) == 0 && fstat(now, &b) == 0 && a.st_dev == b.st_dev &&
                      a.st_ino == b.st_ino;
    if (now >= 0)
        close(now);
    return same;
}

constexpr int NAME_HELD = -1, NAME_NO_OBJECT = -2;

// A new object under the name, locked; NAME_HELD when a running image holds
// the name, NAME_NO_OBJECT when the name is no shared-memory object (a
// directory, FIFO or device there is nobody's to remove).
// An object a dead image left is not reused: tools may still map it, and
// resizing it under them would kill them (SIGBUS); they keep it as it was and
// see from its lock that their image has gone.
int create_locked(const std::string &want)
{
    int stale = -1;
    int fd = -1;
    for (int tries = 0; fd < 0; tries++) {
        fd = shm_open(want.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        if (fd >= 0 || errno != EEXIST || tries == 8)
            break;
        if (stale >= 0)
            close(stale);
        // Non-blocking: a FIFO of the name would hold the open.
        stale = shm_open(want.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY, 0);
        struct stat st{};
        // (The C library reports a directory as EINVAL.)
        if ((stale < 0 && (errno == EISDIR || errno == EINVAL)) || (stale >= 0 && (fstat(stale, &st) != 0 || !S_ISREG(st.st_mode)))) {
            if (stale >= 0)
                close(stale);
            return NAME_NO_OBJECT;
        }
        if (stale < 0)
            continue;  // gone meanwhile
        if (!hold(stale)) {
            close(stale);
            return NAME_HELD;
        }
        // Held until the new object is locked: an image starting beside this
        // one finds either lock taken.
        if (same_object(stale, want))
            shm_unlink(want.c_str());
    }
    if (fd < 0)
        fail("host memory", GLOBAL_BASE);
    const bool mine = hold(fd);  // another start may have opened it first
    if (stale >= 0)
        close(stale);
    if (!mine) {
        close(fd);
        return NAME_HELD;
    }
    return fd;
}

void write_instance_record(int fd)
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    uint8_t rec[16];
    store_be32(rec, 0x5A4B494Eu);  // "ZKIN"
    store_be32(rec + 4, uint32_t(getpid()));
    store_be64(rec + 8, uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec));
    if (pwrite(fd, rec, sizeof rec, HOSTLINK_SIZE) != ssize_t(sizeof rec))
        fail("host memory's instance record", GLOBAL_BASE);
}

}  // namespace

bool memory_init(const char *name)
{
    if (mapped)
        return true;
    int fd = -1;
    if (name && *name) {
        const std::string want = name[0] == '/' ? name : std::string("/") + name;
        fd = create_locked(want);
        if (fd == NAME_NO_OBJECT) {
            std::fprintf(stderr, "board memory: host memory \"%s\" names something else in /dev/shm (a directory, "
                                 "FIFO or device): left as it is; choose another name\n",
                         want.c_str() + 1);
            return false;
        }
        if (fd < 0) {
            std::fprintf(stderr, "board memory: host memory \"%s\" is in use by another running image\n",
                         want.c_str() + 1);
            return false;
        }
        shm_name = want;
        shm_fd = fd;
        // Every page in /dev/shm now: one found missing later, when the board
        // or a tool first writes it, would end that process (SIGBUS).
        if (const int e = posix_fallocate(fd, 0, off_t(HOSTLINK_SIZE) + HOSTLINK_INSTANCE_SIZE); e != 0) {
            std::fprintf(stderr, "board memory: no room for host memory \"%s\" (%u KiB) in /dev/shm: %s\n",
                         want.c_str() + 1, unsigned((HOSTLINK_SIZE + HOSTLINK_INSTANCE_SIZE) / 1024),
                         std::strerror(e));
            memory_release_name();
            close(fd);
            shm_fd = -1;
            shm_name.clear();
            return false;
        }
        write_instance_record(fd);
    }
    if (!map_fixed(GLOBAL_BASE, HOSTLINK_SIZE, fd))
        fail("global memory", GLOBAL_BASE);
    if (fd >= 0)
        file_mapping_add(unchecked(GLOBAL_BASE), HOSTLINK_SIZE, fd,
                         ("host memory \"" + shm_name.substr(1) + "\" (/dev/shm" + shm_name + ")").c_str(), 0,
                         ("/dev/shm" + shm_name).c_str());
    // fd stays open: it holds the lock on the name.
    add("global", GLOBAL_BASE, GLOBAL_SIZE, fd < 0);
    add("extmem", EXTMEM_BASE, EXTMEM_SIZE, fd < 0);
    if (!map_fixed(LOCAL_BASE, LOCAL_SIZE, -1))
        fail("local memory", LOCAL_BASE);
    add("local", LOCAL_BASE, LOCAL_SIZE, true);
    if (!map_fixed(DAQ_BASE, DAQ_SIZE, -1))
        fail("DAQ memory", DAQ_BASE);
    add("daq", DAQ_BASE, DAQ_SIZE, true);
    mapped = true;
    return true;
}

namespace {
constexpr int MAX_CLEAR_HOOKS = 64;  // one per module with board-memory state; grows with the image
void (*clear_hooks[MAX_CLEAR_HOOKS])();
int clear_hook_count;
}  // namespace

void memory_clear()
{
    // Private pages given back read as zeros again and cost nothing until
    // touched: a test or fuzz input that clears 86 MB uses a few of them.
    for (int i = 0; i < region_count; i++)
        memory_zero(unchecked(regions[i].base), regions[i].size);
    for (int i = 0; i < clear_hook_count; i++)
        clear_hooks[i]();
}

void memory_zero(void *p, size_t n)
{
    auto *b = static_cast<uint8_t *>(p);
    const uintptr_t lo = reinterpret_cast<uintptr_t>(b), hi = lo + n;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t first = (lo + page - 1) & ~(page - 1), last = hi & ~(page - 1);
    if (n != 0 && first < last)
        for (int i = 0; i < region_count; i++) {
            const uintptr_t rlo = regions[i].base, rhi = rlo + regions[i].size;
            if (regions[i].anonymous && lo >= rlo && hi <= rhi &&
                madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED) == 0) {
                std::memset(b, 0, first - lo);
                std::memset(reinterpret_cast<void *>(last), 0, hi - last);
                return;
            }
        }
    if (n != 0)
        std::memset(b, 0, n);
}

void memory_clear_hook(void (*fn)())
{
    for (int i = 0; i < clear_hook_count; i++)
        if (clear_hooks[i] == fn)
            return;
    if (clear_hook_count < MAX_CLEAR_HOOKS)
        clear_hooks[clear_hook_count++] = fn;
}

// Only while the name is still this image's object: removed under it and
// taken by another image, it is the other's.
void memory_release_name()
{
    if (!shm_name.empty() && (shm_fd < 0 || same_object(shm_fd, shm_name)))
        shm_unlink(shm_name.c_str());
}

const char *host_memory_name() { return shm_name.empty() ? nullptr : shm_name.c_str(); }

void *map_region(const char *name, uint32_t base, uint32_t size)
{
    for (int i = 0; i < region_count; i++)
        if (regions[i].base == base && regions[i].size == size)
            return unchecked(base);  // mapped by an earlier test
    if (size == 0 || uint64_t(base) + size > (uint64_t(1) << 32) || region_count == max_regions)
        return nullptr;
    void *p = map_fixed(base, size, -1);
    if (p)
        add(name, base, size, true);
    return p;
}

range_found range_last[2];

bool range_ok_search(uint32_t a, uint32_t len, unsigned acc)
{
    range_found &found = range_last[(acc & WRITE) ? 1 : 0];
    uint64_t lo = a, hi = uint64_t(a) + len;
    for (int i = 0; i < region_count; i++) {
        if (lo >= regions[i].base && hi <= uint64_t(regions[i].base) + regions[i].size) {
            found = {regions[i].base, uint64_t(regions[i].base) + regions[i].size};
            return true;
        }
    }
    uintptr_t img_lo = (acc & WRITE) ? reinterpret_cast<uintptr_t>(&__data_start ? &__data_start : &etext)
                                     : reinterpret_cast<uintptr_t>(&__executable_start);
    uintptr_t img_hi = reinterpret_cast<uintptr_t>(&_end);
    if (lo >= img_lo && hi <= img_hi) {
        found = {img_lo, img_hi};
        return true;
    }
    return false;
}

uint32_t addr(const void *p)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    if (v > 0xFFFFFFFFu) {
        std::fprintf(stderr, "board memory: host pointer %p has no board address\n", p);
        std::abort();
    }
    return static_cast<uint32_t>(v);
}

}  // namespace board

#if defined(__linux__) && defined(__x86_64__)
#include <sys/personality.h>

// The kernel may put the program break anywhere in the gigabyte after the
// program, right where the board's regions must be mapped (DAQ memory at
// 0x22800000, local memory): every program that uses the board map runs with
// a fixed layout instead. The flag is set once and the program re-executed;
// when either step fails it carries on as before.
__attribute__((constructor)) static void board_fixed_layout(int, char **argv, char **envp)
{
    const int p = personality(0xffffffff);
    if (p == -1 || (p & ADDR_NO_RANDOMIZE) || personality(p | ADDR_NO_RANDOMIZE) == -1)
        return;
    // By the program's own path where it can: the process is named after
    // the file it runs, and "exe" is found by no `ps -C` or `pgrep`.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        execve(self, argv, envp);
    }
    execve("/proc/self/exe", argv, envp);
}
#endif
