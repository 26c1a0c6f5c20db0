// The PC tool's reader of the flight recorder over a flash image from the
// fuzzer: whatever the file holds, and however short it is, the reader ends
// with samples or a reason and reads nothing outside the bytes it was given.
//
// Input: byte 0 chooses the length handed to the reader (0: the whole
// window, else a cut inside the recorder's header block); then pieces, each
// a place byte, a length byte and that many bytes, written over an erased
// window with a valid header block at the first managed block whose record
// names a data chain from the next block on. Place: 0 the recorder header,
// 1 the variable table, 2..55 a block's header, 56.. a block's first pages.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/endian.h"
#include "pctools/flrec_reader.h"

namespace {

constexpr uint32_t WINDOW = 0x02000000u, MANAGED = 0x02200000u, END = 0x02F80000u, BLOCK = 0x40000u;
constexpr size_t SIZE = END - WINDOW;

void put32(std::vector<uint8_t> &m, uint32_t at, uint32_t v) { store_be32(m.data() + (at - WINDOW), v); }

// A header block with the recorder's header naming a 3-block data chain.
void lay_out(std::vector<uint8_t> &m)
{
    const uint32_t head = MANAGED;
    const uint32_t words[10] = {0x48454144u, 0, 0, 0, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x60, 0x00010200u, 0x76616C69u};
    for (unsigned i = 0; i < 10; i++)
        put32(m, head + 4 * i, words[i]);
    put32(m, head + 0x28000, 0x486C5263u);
    put32(m, head + 0x28004, head + 0x28080);
    put32(m, head + 0x28008, head + BLOCK);
    put32(m, head + 0x28024, 0x00010000u);
    for (uint32_t k = 0; k < 3; k++) {
        const uint32_t b = head + BLOCK * (k + 1);
        const uint32_t h[10] = {0x44415441u, 4, 0xFFFFFFFFu, k, 3, k ? b - BLOCK : 0xFFFFFFFFu,
                                k < 2 ? b + BLOCK : 0xFFFFFFFFu, 0x60, 0x00010200u, 0x76616C69u};
        for (unsigned i = 0; i < 10; i++)
            put32(m, b + 4 * i, h[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::vector<uint8_t> flash(SIZE, 0xFF);
    static std::vector<std::pair<uint32_t, uint32_t>> dirty;  // ranges to erase again
    for (const auto &r : dirty)
        std::memset(flash.data() + r.first, 0xFF, r.second);
    dirty.clear();
    lay_out(flash);
    dirty.push_back({MANAGED - WINDOW, 4 * BLOCK});

    size_t length = SIZE;
    if (size > 0 && data[0] != 0)
        length = MANAGED - WINDOW + 0x28000 + uint32_t(data[0]) * 257u % 0x8000u;
    size_t i = size > 0 ? 1 : 0;
    while (i + 2 <= size) {
        const unsigned place = data[i];
        const uint32_t n = std::min<uint32_t>(data[i + 1], uint32_t(size - i - 2));
        i += 2;
        uint32_t at;
        if (place == 0)
            at = MANAGED + 0x28000;
        else if (place == 1)
            at = MANAGED + 0x28080 + (n * 131u) % 0x7F80u;
        else if (place < 56)
            at = MANAGED + (place - 2) * BLOCK;
        else
            at = MANAGED + ((place - 56) % 4) * BLOCK + 0x80 + ((place - 56) / 4) * 0x80;
        const uint32_t off = at - WINDOW;
        const uint32_t take = std::min<uint32_t>(n, uint32_t(SIZE - off));
        std::memcpy(flash.data() + off, data + i, take);
        dirty.push_back({off, take});
        i += n;
    }
    // A cut window goes as exactly its bytes on the heap, so that a read
    // past them is caught.
    std::vector<uint8_t> given;
    if (length < SIZE)
        given.assign(flash.begin(), flash.begin() + long(length));
    hostlink::flrec_data d;
    std::string error;
    if (hostlink::flrec_decode(length < SIZE ? given.data() : flash.data(), length, d, error))
        (void)hostlink::flrec_csv(d);
    return 0;
}
