// zkcompress: packs a file into the board's compressed image format, or
// unpacks one.
//   zkcompress pack [--exhaustive|--fast|--veryfast] IN OUT   (default --fast)
//   zkcompress unpack IN OUT
#include <cstdio>
#include <algorithm>
#include <cstring>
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
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

bool write_file(const char *path, const uint8_t *data, size_t n)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(n));
    return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        return usage();
    const std::string cmd = argv[1];
    std::string mode = "--fast";
    int arg = 2;
    if (cmd == "pack" && argc == 5)
        mode = argv[arg++];
    if (argc != arg + 2 || (cmd != "pack" && cmd != "unpack"))
        return usage();
    const char *in_path = argv[arg], *out_path = argv[arg + 1];

    std::vector<uint8_t> in;
    if (!read_file(in_path, in)) {
        std::fprintf(stderr, "zkcompress: cannot read %s\n", in_path);
        return 1;
    }
    if (in.size() > MAX_INPUT) {
        std::fprintf(stderr, "zkcompress: %s is larger than 2 GiB\n", in_path);
        return 1;
    }
    const auto n = static_cast<uint32_t>(in.size());
    std::vector<uint8_t> out;
    if (cmd == "pack") {
        out.resize(zkcompress_bound(n));
        std::vector<int32_t> work;
        uint32_t got;
        if (mode == "--exhaustive") {
            got = zkcompress_pack(in.data(), out.data(), n);
        } else if (mode == "--fast" || mode == "--veryfast") {
            work.resize(zkcompress_work_words(n));
            got = mode == "--fast" ? zkcompress_packFast(in.data(), out.data(), n, work.data())
                                   : zkcompress_packVeryFast(in.data(), out.data(), n, work.data());
        } else {
            return usage();
        }
        out.resize(got);
    } else {
        // The stream carries no length: grow the buffer until it fits.
        int32_t got = -1;
        for (uint64_t cap = std::max<uint64_t>(uint64_t{4} * n, 1 << 20); got < 0 && cap <= MAX_UNPACKED; cap *= 2) {
            out.resize(cap);
            got = zkcompress_unpack_s(in.data(), out.data(), n, static_cast<uint32_t>(cap));
        }
        if (got < 0) {
            std::fprintf(stderr, "zkcompress: %s is not a valid compressed image (or unpacks to more than 1 GiB)\n",
                         in_path);
            return 1;
        }
        out.resize(static_cast<size_t>(got));
    }
    if (!write_file(out_path, out.data(), out.size())) {
        std::fprintf(stderr, "zkcompress: cannot write %s\n", out_path);
        return 1;
    }
    return 0;
}
