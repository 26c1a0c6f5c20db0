// The PC tool's reader of the flight recorder over a flash image from the
// fuzzer: whatever the file holds, the reader ends with samples or a reason
// and reads nothing outside the bytes it was given. The image is always a
// whole window (a shorter one is refused before any read), exactly its
// bytes on the heap, so a read past its end is caught.
//
// Input: byte 0 chooses the managed block that holds the header block (the
// data chain follows it; the last choices put the chain's last block at the
// window's end); then pieces, each a place byte, a length byte and that many
// bytes, written over an erased window with a valid header block whose
// record names a three-block data chain from the next block on. Place: 0
// the recorder header, 1 the variable table, 2..55 a block's header, 56.. a
// page of the chain's blocks (the last pages of a block too).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "flash/zkflash.h"
#include "flash/zkflrec.h"
#include "pctools/flrec_reader.h"
#include "platform/endian.h"

namespace {

constexpr uint32_t WINDOW = FLASH7310_WINDOW_START, MANAGED = ZKFLASH_MANAGED_START, END = ZKFLASH_MANAGED_END,
                   BLOCK = ZKFLASH_BLOCK_SIZE, AREA = ZKFLASH_FLREC_HEADER;
constexpr size_t SIZE = END - WINDOW;

void put32(std::vector<uint8_t> &m, uint32_t at, uint32_t v) { store_be32(m.data() + (at - WINDOW), v); }

constexpr uint32_t MANAGED_BLOCKS = (END - MANAGED) / BLOCK;

// A header block with the recorder's header naming a 3-block data chain.
void lay_out(std::vector<uint8_t> &m, uint32_t head)
{
    const uint32_t words[10] = {0x48454144u, 0, 0, 0, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x60, 0x00010200u, 0x76616C69u};
    for (unsigned i = 0; i < 10; i++)
        put32(m, head + 4 * i, words[i]);
    put32(m, head + AREA, 0x486C5263u);
    put32(m, head + AREA + 4, head + ZKFLREC_TABLE);
    put32(m, head + AREA + 8, head + BLOCK);
    put32(m, head + AREA + 36, 0x00010000u);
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
    const uint32_t head = MANAGED + (size > 0 ? data[0] % (MANAGED_BLOCKS - 3) : 0) * BLOCK;
    lay_out(flash, head);
    dirty.push_back({head - WINDOW, 4 * BLOCK});

    size_t i = size > 0 ? 1 : 0;
    while (i + 2 <= size) {
        const unsigned place = data[i];
        const uint32_t n = std::min<uint32_t>(data[i + 1], uint32_t(size - i - 2));
        i += 2;
        uint32_t at;
        if (place == 0) {
            at = head + AREA;
        } else if (place == 1) {
            at = head + ZKFLREC_TABLE + (n * 131u) % (ZKFLASH_HEAD_RECORD_STRIDE - 0x80u);
        } else if (place < 56) {
            at = MANAGED + (place - 2) % MANAGED_BLOCKS * BLOCK;
        } else {
            // Pages from either end of the chain's blocks.
            const uint32_t k = place - 56, page = (k / 8) * 0x80;
            at = head + BLOCK * (1 + k % 3) + ((k / 4) % 2 ? BLOCK - 0x80 - page : 0x80 + page);
        }
        const uint32_t off = at - WINDOW;
        const uint32_t take = std::min<uint32_t>(n, uint32_t(SIZE - off));
        std::memcpy(flash.data() + off, data + i, take);
        dirty.push_back({off, take});
        i += n;
    }
    hostlink::flrec_data d;
    std::string error;
    if (hostlink::flrec_decode(flash.data(), flash.size(), d, error))
        (void)hostlink::flrec_csv(d);
    return 0;
}
