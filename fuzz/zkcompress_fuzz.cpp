// Both decoders (and the length scan) of the compressed image format on arbitrary streams: a bad
// stream is -1, never a read outside the stream, the output or the window, and
// never a read of history the stream did not write. Where the chunked decoder
// accepts a stream, the one-shot decoder accepts it too and they agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "io/zkcompress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x10000)
        return 0;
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
