// zkcompress: packs a file into the board's compressed image format, or
// unpacks one.
//   zkcompress pack [--exhaustive|--fast|--veryfast] IN OUT   (default --fast)
//   zkcompress unpack IN OUT
// An empty file packs to an empty stream and back.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "io/zkcompress.h"

namespace {

constexpr uint64_t MAX_INPUT = 0x7FFFFFFF;           // lengths are 32-bit, work words signed
constexpr uint64_t MAX_UNPACKED = uint64_t{1} << 30;  // a larger result is taken as corrupt

int usage()
{
    std::fprintf(stderr, "usage: zkcompress pack [--exhaustive|--fast|--veryfast] IN OUT\n"
                         "       zkcompress unpack IN OUT\n");
    return 2;
}

bool read_file(const char *path, std::vector<uint8_t> &out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    // In one read where the size is known (a file), else byte by byte (a pipe).
    const std::streamoff size = f.seekg(0, std::ios::end).tellg();
    if (size >= 0 && f.seekg(0).good()) {
        out.resize(static_cast<size_t>(size));
        f.read(reinterpret_cast<char *>(out.data()), size);
        return f.gcount() == size;
    }
    f.clear();
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

struct Command {
    std::string cmd;
    std::string mode = "--fast";
    const char *in = nullptr;
    const char *out = nullptr;
};

bool write_file(const char *path, const uint8_t *data, size_t n)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(n));
    return static_cast<bool>(f);
}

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
    Command c;
    if (!parse(argc, argv, c))
        return usage();
    std::vector<uint8_t> in;
    if (!read_file(c.in, in)) {
        std::fprintf(stderr, "zkcompress: cannot read %s\n", c.in);
        return 1;
    }
    if (in.size() > MAX_INPUT) {
        std::fprintf(stderr, "zkcompress: %s is larger than 2 GiB\n", c.in);
        return 1;
    }
    std::vector<uint8_t> out;
    if (c.cmd == "pack") {
        out = pack(in, c.mode);
    } else if (!unpack(in, out)) {
        std::fprintf(stderr, "zkcompress: %s is not a valid compressed image (or unpacks to more than 1 GiB)\n", c.in);
        return 1;
    }
    if (!write_file(c.out, out.data(), out.size())) {
        std::fprintf(stderr, "zkcompress: cannot write %s\n", c.out);
        return 1;
    }
    return 0;
}
