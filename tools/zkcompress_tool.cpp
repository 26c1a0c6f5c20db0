// zkcompress: packs a file into the board's compressed image format, or
// unpacks one.
//   zkcompress pack [--exhaustive|--fast|--veryfast] IN OUT   (default --fast)
//   zkcompress unpack IN OUT
// An empty file packs to an empty stream and back; IN must be a regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "io/zkcompress.h"
#include "platform/output_file.h"
#include "platform/std_streams.h"

namespace {

constexpr uint64_t MAX_INPUT = 0x7FFFFFFF;           // lengths are 32-bit, work words signed
constexpr uint64_t MAX_UNPACKED = uint64_t{1} << 30;  // a larger result is taken as corrupt

int usage(FILE *to = stderr)
{
    std::fprintf(to, "usage: zkcompress pack [--exhaustive|--fast|--veryfast] IN OUT\n"
                         "       zkcompress unpack IN OUT\n"
                         "  --fast        the default: the quickest, the same stream as --exhaustive\n"
                         "  --veryfast    the stream of the board library's run-reworking packer, to reproduce\n"
                         "                one made with it; despite its name slower here than --fast\n");
    return to == stderr ? 2 : zk::usage_status("zkcompress");
}

// The whole input, which must be a regular file: a directory has no bytes to
// pack, and a FIFO or a device has no end to wait for. Non-blocking, so that
// a FIFO without a writer is refused, not waited on.
enum class read_result { ok, cannot_read, not_regular, too_large };
read_result read_file(const char *path, std::vector<uint8_t> &out)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return read_result::cannot_read;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return read_result::cannot_read;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return read_result::not_regular;
    }
    if (static_cast<uint64_t>(st.st_size) > MAX_INPUT) {
        close(fd);
        return read_result::too_large;
    }
    // Sized from the file, then read to its end (a file that grows meanwhile
    // is read as far as it had come).
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t k = read(fd, out.data() + got, out.size() - got);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        got += static_cast<size_t>(k);
    }
    close(fd);
    if (got != out.size())
        return read_result::cannot_read;
    return read_result::ok;
}

struct Command {
    std::string cmd;
    std::string mode = "--fast";
    const char *in = nullptr;
    const char *out = nullptr;
};

// Options are checked before any file is touched: a mistyped one gets the
// usage, not a complaint about the file that follows it.
bool parse(int argc, char **argv, Command &c)
{
    if (argc < 2)
        return false;
    c.cmd = argv[1];
    if (c.cmd != "pack" && c.cmd != "unpack")
        return false;
    std::vector<const char *> files;
    bool have_mode = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.size() > 1 && a[0] == '-') {
            if (c.cmd != "pack" || have_mode || (a != "--exhaustive" && a != "--fast" && a != "--veryfast"))
                return false;
            c.mode = a;
            have_mode = true;
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.size() != 2)
        return false;
    c.in = files[0];
    c.out = files[1];
    return true;
}

std::vector<uint8_t> pack(const std::vector<uint8_t> &in, const std::string &mode)
{
    const auto n = static_cast<uint32_t>(in.size());
    std::vector<uint8_t> out(zkcompress_bound(n));
    if (mode == "--exhaustive") {
        out.resize(zkcompress_pack(in.data(), out.data(), n));
    } else {
        std::vector<int32_t> work(zkcompress_work_words(n));
        out.resize(mode == "--fast" ? zkcompress_packFast(in.data(), out.data(), n, work.data())
                                    : zkcompress_packVeryFast(in.data(), out.data(), n, work.data()));
    }
    return out;
}

// The stream carries no length, but a scan gives it without writing: the
// buffer is sized once from it, and a corrupt stream never gets one. An empty
// file is the stream of an empty input.
bool unpack(const std::vector<uint8_t> &in, std::vector<uint8_t> &out)
{
    out.clear();
    if (in.empty())
        return true;
    const auto n = static_cast<uint32_t>(in.size());
    const int64_t length = zkcompress_unpacked_length(in.data(), n);
    if (length < 0 || static_cast<uint64_t>(length) > MAX_UNPACKED)
        return false;
    out.resize(static_cast<size_t>(length));
    return zkcompress_unpack_s(in.data(), out.data(), n, static_cast<uint32_t>(length)) == length;
}

}  // namespace

int main(int argc, char **argv)
{
    // Before anything is opened: a closed standard error must not become the output file.
    zk::file_limit_fails_writes();
    if (!zk::keep_standard_streams_open())
        return 1;
    Command c;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
        return usage(stdout);
    if (!parse(argc, argv, c))
        return usage();
    // The input is read whole first, but a failed write would still have
    // emptied it.
    if (zk::same_file(c.in, c.out)) {
        std::fprintf(stderr, "zkcompress: %s is the input itself; refused\n", c.out);
        return 1;
    }
    std::vector<uint8_t> in;
    switch (read_file(c.in, in)) {
    case read_result::ok: break;
    case read_result::not_regular: std::fprintf(stderr, "zkcompress: %s is not a regular file\n", c.in); return 1;
    case read_result::too_large: std::fprintf(stderr, "zkcompress: %s is larger than 2 GiB\n", c.in); return 1;
    case read_result::cannot_read: std::fprintf(stderr, "zkcompress: cannot read %s\n", c.in); return 1;
    }
    std::vector<uint8_t> out;
    if (c.cmd == "pack") {
        out = pack(in, c.mode);
    } else if (!unpack(in, out)) {
        std::fprintf(stderr, "zkcompress: %s is not a valid compressed image (or unpacks to more than 1 GiB)\n", c.in);
        return 1;
    }
    if (std::string why; !zk::write_file(c.out, out.data(), out.size(), why)) {
        std::fprintf(stderr, "zkcompress: cannot write %s: %s\n", c.out, why.c_str());
        return 1;
    }
    return 0;
}
