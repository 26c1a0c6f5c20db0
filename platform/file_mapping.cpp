#include "platform/file_mapping.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace board {
namespace {

struct file_mapping {
    uintptr_t base = 0;
    size_t size = 0;
    int fd = -1;
    unsigned char fill = 0;
    bool lost = false;
    char what[4200] = "";  // a path up to PATH_MAX and its label
    char path[4200] = "";  // where others find the file; empty: nowhere
    dev_t dev = 0;
    ino_t ino = 0;
};

// Few files are shared: the flash and the host memory.
constexpr int MAX_FILE_MAPPINGS = 4;
file_mapping mappings[MAX_FILE_MAPPINGS];
void (*lost_hook)(const char *) = nullptr;

}  // namespace

void file_mapping_add(void *base, size_t size, int fd, const char *what, unsigned char fill, const char *path)
{
    for (file_mapping &m : mappings)
        if (m.size == 0) {
            struct stat st{};
            const bool named = path && fstat(fd, &st) == 0;
            std::strncpy(m.path, named ? path : "", sizeof m.path - 1);
            m.path[sizeof m.path - 1] = '\0';
            m.dev = st.st_dev;
            m.ino = st.st_ino;
            m.fd = fd;
            m.fill = fill;
            m.lost = false;
            std::strncpy(m.what, what, sizeof m.what - 1);
            m.what[sizeof m.what - 1] = '\0';
            m.base = reinterpret_cast<uintptr_t>(base);
            m.size = size;  // last: a fault meanwhile sees a whole entry or none
            return;
        }
}

void file_mapping_remove(void *base)
{
    for (file_mapping &m : mappings)
        if (m.size != 0 && m.base == reinterpret_cast<uintptr_t>(base))
            m.size = 0;
}

const char *file_mapping_moved()
{
    for (const file_mapping &m : mappings) {
        if (m.size == 0 || m.path[0] == '\0')
            continue;
        struct stat st{};
        if (stat(m.path, &st) != 0 ? errno == ENOENT || errno == ENOTDIR : st.st_dev != m.dev || st.st_ino != m.ino)
            return m.what;
    }
    return nullptr;
}

bool file_mapping_lost(const void *addr)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    for (file_mapping &m : mappings) {
        if (m.size == 0 || a < m.base || a - m.base >= m.size)
            continue;
        // Private pages in place of the file's, in one step (mremap over
        // the old mapping): what the file still holds, and past its end
        // the fill, never to be read from the file again.
        struct stat st{};
        const size_t kept = fstat(m.fd, &st) == 0 && st.st_size > 0 ? std::min(size_t(st.st_size), m.size) : 0;
        void *p = mmap(nullptr, m.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return false;
        std::memcpy(p, reinterpret_cast<void *>(m.base), kept);
        std::memset(static_cast<unsigned char *>(p) + kept, m.fill, m.size - kept);
        if (mremap(p, m.size, m.size, MREMAP_MAYMOVE | MREMAP_FIXED, reinterpret_cast<void *>(m.base)) == MAP_FAILED) {
            munmap(p, m.size);
            return false;
        }
        if (!m.lost) {
            m.lost = true;
            if (lost_hook)
                lost_hook(m.what);
        }
        return true;
    }
    return false;
}

void file_mapping_on_lost(void (*hook)(const char *what)) { lost_hook = hook; }

}  // namespace board
