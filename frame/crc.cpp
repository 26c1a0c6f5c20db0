#include "frame/crc.h"

#include <array>

#include "platform/endian.h"
#include "platform/memory.h"

namespace {

constexpr uint32_t POLY = 0x04C11DB7u;

// tab[0] is the byte table (the register after shifting byte i, placed in
// the top eight bits, through eight steps); tab[k] advances a byte that has
// k more bytes behind it, so a whole word takes four look-ups. Built at
// compile time: the same for every calculation.
using tables = std::array<std::array<uint32_t, 256>, 4>;

constexpr tables make_tables()
{
    tables t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int b = 0; b < 8; b++)
            c = (c & 0x80000000u) ? (c << 1) ^ POLY : c << 1;
        t[0][i] = c;
    }
    for (int k = 1; k < 4; k++)
        for (uint32_t i = 0; i < 256; i++)
            t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    return t;
}

constexpr tables T = make_tables();

inline uint32_t step(uint32_t crc, uint32_t byte) { return (crc << 8) ^ T[0][((crc >> 24) ^ byte) & 0xFFu]; }

// Four bytes at once, the first of them in the top byte of w.
inline uint32_t step_word(uint32_t crc, uint32_t w)
{
    uint32_t x = crc ^ w;
    return T[3][x >> 24] ^ T[2][(x >> 16) & 0xFFu] ^ T[1][(x >> 8) & 0xFFu] ^ T[0][x & 0xFFu];
}

static_assert(T[0][1] == POLY);

// Shared walk: `order(w)` turns the word as read into one whose top byte is
// the first byte of the stream; offsets within a word are stream offsets.
template <typename Order>
uint32_t walk(uint32_t start, uint32_t length, zkcrc_read_fcn read, Order order)
{
    if (length == 0)
        return 0;
    uint32_t crc = 0;
    uint32_t addr = start & ~3u;
    uint32_t first = start & 3u;        // stream offset where the range enters the first word
    uint64_t left = length;             // bytes still to take (64-bit: start + length may pass 2^32)
    while (left) {
        uint32_t w = 0;
        read(addr, 1, &w);
        w = order(w);
        if (first == 0 && left >= 4) {
            crc = step_word(crc, w);
            left -= 4;
        } else {
            uint32_t take = 4 - first;
            if (take > left)
                take = static_cast<uint32_t>(left);
            for (uint32_t j = first; j < first + take; j++)
                crc = step(crc, (w >> (24 - 8 * j)) & 0xFFu);
            left -= take;
            first = 0;
        }
        addr += 4;
    }
    return crc;
}

}  // namespace

int zkcrc_read_32(uint32_t addr, uint32_t count, uint32_t *out)
{
    (void)count;
    const void *p = board::ptr(addr, 4, board::READ);
    if (!p) {
        *out = 0;
        return -1;
    }
    *out = load_be32(p);
    return 0;
}

uint32_t zkcrc_calculation(uint32_t start, uint32_t length, zkcrc_read_fcn read)
{
    return walk(start, length, read, [](uint32_t w) { return w; });
}

uint32_t zkcrc_swop_calculation(uint32_t start, uint32_t length, zkcrc_read_fcn read)
{
    return walk(start, length, read, [](uint32_t w) { return zk::bswap(w); });
}

uint32_t zkcrc_generation(uint32_t start, uint32_t length) { return zkcrc_calculation(start, length, zkcrc_read_32); }

uint32_t zkcrc_swop_generation(uint32_t start, uint32_t length)
{
    return zkcrc_swop_calculation(start, length, zkcrc_read_32);
}
