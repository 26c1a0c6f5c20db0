// Both decoders (and the length scan) of the compressed image format on arbitrary streams: a bad
// stream is -1, never a read outside the stream, the output or the window, and
// never a read of history the stream did not write. Where the chunked decoder
// accepts a stream, the one-shot decoder accepts it too and they agree.
// The same bytes as an input to the compressors: the exhaustive and the
// default one write the same stream, and every stream decodes to the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "io/zkcompress.h"

namespace {

void check_compressors(const uint8_t *data, uint32_t n)
{
    static std::vector<uint8_t> a, b, back;
    static std::vector<int32_t> work;
    a.assign(zkcompress_bound(n), 0);
    b.assign(zkcompress_bound(n), 0);
    work.assign(zkcompress_work_words(n), 0);
    a.resize(zkcompress_pack(data, a.data(), n));
    b.resize(zkcompress_packFast(data, b.data(), n, work.data()));
    if (a != b)
        std::abort();
    b.assign(zkcompress_bound(n), 0);
    b.resize(zkcompress_packVeryFast(data, b.data(), n, work.data()));
    for (const auto *s : {&a, &b}) {
        if (n == 0 ? !s->empty() : s->size() > zkcompress_bound(n))
            std::abort();
        back.assign(n, 0);
        if (n != 0 && (zkcompress_unpack_s(s->data(), back.data(), static_cast<uint32_t>(s->size()), n) !=
                           static_cast<int32_t>(n) ||
                       std::memcmp(back.data(), data, n) != 0))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x10000)
        return 0;
    if (size <= 0x800)  // the exhaustive compressor's cost grows with the square
        check_compressors(data, static_cast<uint32_t>(size));
    const auto n = static_cast<uint32_t>(size);
    // Exact-size copy: a read past the stream is the sanitizer's to see.
    std::vector<uint8_t> stream(data, data + size);
    constexpr uint32_t CAP = 1 << 18, CHUNK = 20000;

    static std::vector<uint8_t> whole(CAP), window(2 * CHUNK), chunks;
    int32_t got = zkcompress_unpack_s(stream.data(), whole.data(), n, CAP);
    if (got > static_cast<int32_t>(CAP))
        std::abort();
    // The counting scan agrees with the one-shot decoder wherever that has room.
    const int64_t length = zkcompress_unpacked_length(stream.data(), n);
    if ((got >= 0 && length != got) || (got < 0 && length >= 0 && length <= CAP))
        std::abort();

    // Poisoned window: a byte taken from history nobody wrote shows as 0xA5
    // where the one-shot output differs.
    std::memset(window.data(), 0xA5, window.size());
    chunks.clear();
    uint32_t in = 0, pending = 0;
    uint8_t esc = 0;
    bool done = false;
    for (uint32_t call = 0; call < CAP / CHUNK && !done; ++call) {  // at most CAP bytes
        if (zkcompress_unpack_partly(stream.data(), window.data(), n, CHUNK, &in, &pending, &esc) != 0)
            return 0;
        if (in > n)
            std::abort();
        chunks.insert(chunks.end(), window.begin(), window.begin() + CHUNK);
        done = in == n && pending == 0;
    }
    if (!done)
        return 0;  // more than CAP bytes: beyond the one-shot's buffer
    if (got < 0 || chunks.size() < static_cast<size_t>(got) ||
        std::memcmp(chunks.data(), whole.data(), static_cast<size_t>(got)) != 0)
        std::abort();
    return 0;
}
