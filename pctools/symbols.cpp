/*
 * Loads an ELF executable into memory and answers questions about its symbols by name: address and
 * size, how many places share the name, and the starting value of a 4-byte variable. The loader
 * checks the kind of file, its first bytes and its size, then walks the section headers and fills
 * the name map and the section list. The lookups use only that stored state and never reopen the
 * file. Failures leave a reason in the error string, and the early refusals return a table without
 * symbols.
 */
#include "pctools/symbols.h"

#include "pctools/hostlink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace hostlink {

namespace {

// A bounds-checked reader over the file's bytes in the file's byte order.
struct elf_reader {
    const std::vector<uint8_t> &b;
    bool big;
    // Once false it stays false, so a caller can do several reads and test it once afterwards.
    bool ok = true;

    // Builds the value from its most significant byte down. Bytes 12 34 (hex) with n = 2 give
    // 0x1234 in a big-endian file and 0x3412 in a little-endian one. A range past the end, or one
    // whose sum wraps around, gives 0 and clears ok.
    uint64_t get(uint64_t off, unsigned n)
    {
        if (off + n > b.size() || off + n < off) {
            ok = false;
            return 0;
        }
        uint64_t v = 0;
        for (unsigned i = 0; i < n; i++)
            v |= uint64_t(b[off + (big ? i : n - 1 - i)]) << (8 * (n - 1 - i));
        return v;
    }
};

constexpr uint32_t SHT_SYMTAB = 2, SHT_NOBITS = 8;
constexpr unsigned STT_OBJECT = 1, STT_FUNC = 2, STT_COMMON = 5, STT_TLS = 6;

}  // namespace

namespace {

// Opened without waiting (a FIFO without a writer), then checked: a
// directory, FIFO or device is refused before anything is read. The
// descriptor, or -1 and the reason.
int open_regular(const std::string &path, struct stat &st, std::string &error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read \"" + path + "\": " + std::strerror(errno);
        return -1;
    }
    // Checked on the open descriptor, not the path, so the file examined is the one that gets
    // read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// The file is really opened, so one that exists but may not be read also gives false.
bool is_regular_file(const std::string &path, std::string &error)
{
    struct stat st{};
    const int fd = open_regular(path, st, error);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

bool read_regular_file(const std::string &path, std::vector<uint8_t> &bytes, std::string &error, size_t limit,
                       const char *taker)
{
    struct stat st{};
    const int fd = open_regular(path, st, error);
    if (fd < 0)
        return false;
    // Sized before it is read: a huge (or sparse) file is refused at once.
    const auto too_large = [&](uint64_t size) {
        error = path + " has " + std::to_string(size) + " bytes: " + taker + " takes at most " + std::to_string(limit);
        ::close(fd);
        return false;
    };
    if (uint64_t(st.st_size) > limit)
        return too_large(uint64_t(st.st_size));
    bytes.clear();
    bytes.reserve(size_t(st.st_size));
    uint8_t chunk[65536];
    for (;;) {
        // Tested before each read, so the buffer passes the limit by at most one chunk, and a
        // successful return never holds more than limit bytes.
        if (bytes.size() > limit)  // grown meanwhile
            return too_large(bytes.size());
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // Ctrl-C ends a long read (a file on a slow disk) as it ends a wait.
        if (n < 0 && errno == EINTR && !stop_heard())
            continue;
        if (stop_heard()) {
            error = "interrupted while reading \"" + path + "\"";
            ::close(fd);
            return false;
        }
        if (n < 0) {
            error = "cannot read \"" + path + "\": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return true;
}

symbol_table symbol_table::load(const std::string &path, std::string &error)
{
    symbol_table t;
    if (path.empty()) {
        error = "name the image's executable with --image PATH";
        return t;
    }
    // An executable is known by its first bytes: any other file is refused
    // before it is read, and an executable by its size.
    std::vector<uint8_t> b;
    // Must come before the fopen below, which would block on a FIFO that has no writer.
    if (!is_regular_file(path, error)) {
        error = "the image: " + error;
        return t;
    }
    uint8_t magic[4] = {};
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        const size_t n = std::fread(magic, 1, sizeof magic, f);
        std::fclose(f);
        if (n != sizeof magic || magic[0] != 0x7F || magic[1] != 'E' || magic[2] != 'L' || magic[3] != 'F') {
            error = "\"" + path + "\" is no ELF file";
            return t;
        }
    }
    if (!read_regular_file(path, b, error, IMAGE_FILE_LIMIT, "the image")) {
        error = "the image: " + error;
        return t;
    }
    // 52 bytes is the length of a 32-bit ELF header. Byte 4 gives the class (1 is 32-bit, 2 is
    // 64-bit) and byte 5 the byte order (1 little, 2 big). The magic is tested again because the
    // file was opened anew.
    if (b.size() < 52 || b[0] != 0x7F || b[1] != 'E' || b[2] != 'L' || b[3] != 'F' || (b[4] != 1 && b[4] != 2) ||
        (b[5] != 1 && b[5] != 2)) {
        error = "\"" + path + "\" is no ELF file";
        return t;
    }
    const bool wide = b[4] == 2;
    t.wide_ = wide;
    t.big_ = b[5] == 2;
    elf_reader r{b, t.big_};
    uint64_t shoff = wide ? r.get(0x28, 8) : r.get(0x20, 4);
    unsigned shentsize = unsigned(r.get(wide ? 0x3A : 0x2E, 2));
    unsigned shnum = unsigned(r.get(wide ? 0x3C : 0x30, 2));
    // Reads one field of section header i, with separate offsets and widths for the two classes.
    // With shoff 1000 and shentsize 40, field 16 of header 3 is at 1000 + 120 + 16 = 1136.
    auto sh = [&](unsigned i, unsigned field32, unsigned field64, unsigned n32, unsigned n64) {
        return r.get(shoff + uint64_t(i) * shentsize + (wide ? field64 : field32), wide ? n64 : n32);
    };
    for (unsigned i = 0; i < shnum && r.ok; i++) {
        const uint64_t type = sh(i, 4, 4, 4, 4);
        // Address, file offset and size. A SHT_NOBITS section takes up memory but has no bytes in
        // the file, so no starting value can be read from it.
        t.sections_.push_back({sh(i, 12, 16, 4, 8), sh(i, 16, 24, 4, 8), sh(i, 20, 32, 4, 8), type != SHT_NOBITS});
        if (type != SHT_SYMTAB)
            continue;
        uint64_t off = sh(i, 16, 24, 4, 8), size = sh(i, 20, 32, 4, 8);
        // For a symbol table, this field is the index of the section that holds its names.
        unsigned link = unsigned(sh(i, 24, 40, 4, 4));
        uint64_t entsize = sh(i, 36, 56, 4, 8);
        uint64_t stroff = sh(link, 16, 24, 4, 8), strsize = sh(link, 20, 32, 4, 8);
        if (!r.ok || entsize == 0 || link >= shnum)
            break;
        for (uint64_t s = 0; s + entsize <= size && r.ok; s += entsize) {
            uint64_t e = off + s;
            uint32_t name = uint32_t(r.get(e, 4));
            unsigned info = unsigned(r.get(e + (wide ? 4 : 12), 1));
            uint64_t value = wide ? r.get(e + 8, 8) : r.get(e + 4, 4);
            uint64_t sz = wide ? r.get(e + 16, 8) : r.get(e + 8, 4);
            unsigned section = unsigned(r.get(e + (wide ? 6 : 14), 2));
            unsigned type = info & 0xF;
            // Keeps data, functions and common symbols. Section 0 marks a symbol that is only
            // referenced here, not defined.
            if ((type != STT_OBJECT && type != STT_FUNC && type != STT_COMMON) || type == STT_TLS ||
                section == 0 || name >= strsize)
                continue;
            std::string n;
            for (uint64_t k = stroff + name; k < stroff + strsize && k < b.size() && b[k]; k++)
                n += char(b[k]);
            if (n.empty())
                continue;
            // The first address found for a name stays. more_ counts entries that differ from it:
            // addresses 0x100, 0x200, 0x300 give 2, then 3, while a repeat of 0x100 adds nothing.
            const auto [at, added] = t.map_.emplace(n, symbol{n, value, sz});
            if (!added && at->second.address != value) {
                size_t &k = t.more_[n];
                k = (k ? k : 1) + 1;
            }
        }
    }
    if (t.map_.empty())
        error = "\"" + path + "\" has no symbol table (stripped?)";
    // The bytes are kept because initial_word reads from them later.
    t.file_ = std::move(b);
    return t;
}

std::optional<uint32_t> symbol_table::initial_word(const std::string &name) const
{
    auto s = find(name);
    if (!s || s->size != 4)
        return std::nullopt;
    for (const section &sec : sections_) {
        if (!sec.has_bytes || sec.address == 0 || s->address < sec.address || s->address + 4 > sec.address + sec.size)
            continue;
        // Turns a memory address into a file position: a section at 0x1000 with offset 0x200 puts
        // symbol 0x1010 at 0x210.
        const uint64_t at = sec.offset + (s->address - sec.address);
        if (at + 4 > file_.size())
            return std::nullopt;
        elf_reader r{file_, big_};
        return uint32_t(r.get(at, 4));
    }
    return std::nullopt;
}

// 0 for an unknown name and 1 for a single address; a larger result means find returns just the
// first of several.
size_t symbol_table::count(const std::string &name) const
{
    if (const auto it = more_.find(name); it != more_.end())
        return it->second;
    return map_.count(name);
}

std::optional<symbol> symbol_table::find(const std::string &name) const
{
    auto it = map_.find(name);
    if (it == map_.end())
        return std::nullopt;
    return it->second;
}

}  // namespace hostlink
