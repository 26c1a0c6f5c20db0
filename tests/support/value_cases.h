// Values of every type zkhost reads and writes, as bit patterns of the
// type's width: the limits and their neighbours, the float specials (both
// zeros, the smallest subnormal, infinities, NaNs with and without a
// payload), numbers that need every digit, and random patterns.
#pragma once

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

struct value_type {
    const char *name;  // as after NAME: on zkhost's command line
    char kind;         // i, u or f
    unsigned width;    // bytes
};

inline const std::vector<value_type> &value_types()
{
    static const std::vector<value_type> all = {
        {"u8", 'u', 1},  {"i8", 'i', 1},  {"u16", 'u', 2}, {"i16", 'i', 2}, {"u32", 'u', 4},
        {"i32", 'i', 4}, {"u64", 'u', 8}, {"i64", 'i', 8}, {"f32", 'f', 4}, {"f64", 'f', 8},
    };
    return all;
}

inline uint64_t width_mask(unsigned width) { return width >= 8 ? UINT64_MAX : (uint64_t(1) << (8 * width)) - 1; }

// The bit patterns to try for `t`: its edges first, then `randoms` random
// ones from `seed`. `few` keeps the edges that differ most (for a table
// that runs a program per value).
inline std::vector<uint64_t> value_cases(const value_type &t, unsigned randoms, uint64_t seed, bool few = false)
{
    const uint64_t mask = width_mask(t.width);
    const uint64_t top = uint64_t(1) << (8 * t.width - 1);
    std::vector<uint64_t> v;
    if (t.kind == 'f' && t.width == 8) {
        using d = std::numeric_limits<double>;
        for (double x : {0.0, -0.0, 1.0, -1.0, 0.1, 1234567891.0, 1000000.004, 1e6 + 0.005, d::denorm_min(),
                         -d::denorm_min(), d::min(), d::max(), -d::max(), d::epsilon(), d::infinity(), -d::infinity(),
                         d::quiet_NaN(), -d::quiet_NaN()})
            v.push_back(std::bit_cast<uint64_t>(x));
        v.push_back(0x7FF0000000000001u);  // a signalling NaN
        v.push_back(0xFFF80000DEADBEEFu);  // a NaN with a payload
    } else if (t.kind == 'f') {
        using f = std::numeric_limits<float>;
        for (float x : {0.0f, -0.0f, 1.0f, -1.0f, 0.1f, 16777217.0f, 3.14159274f, f::denorm_min(), -f::denorm_min(),
                        f::min(), f::max(), -f::max(), f::epsilon(), f::infinity(), -f::infinity(), f::quiet_NaN(),
                        -f::quiet_NaN()})
            v.push_back(std::bit_cast<uint32_t>(x));
        v.push_back(0x7F800001u);
        v.push_back(0xFFC0BEEFu);
    } else {
        v = {0, 1, mask, mask - 1, top, top - 1, top + 1};
    }
    if (few) {
        const std::vector<size_t> keep = t.kind == 'f' ? std::vector<size_t>{1, 5, 8, 11, 15, v.size() - 1}
                                                       : std::vector<size_t>{0, 2, 4, 5};
        std::vector<uint64_t> kept;
        for (size_t k : keep)
            kept.push_back(v[k]);
        v = kept;
    }
    std::mt19937_64 random(seed);
    for (unsigned i = 0; i < randoms; i++)
        v.push_back(random() & mask);
    return v;
}

// The cases of every type, a list each in value_types()' order, for a table
// of `rows` rows (the longest list's length).
inline std::vector<std::vector<uint64_t>> cases_of_every_type(unsigned randoms, uint64_t seed, bool few, size_t &rows)
{
    std::vector<std::vector<uint64_t>> cases;
    rows = 0;
    for (const value_type &t : value_types()) {
        cases.push_back(value_cases(t, randoms, seed + t.width * 7 + uint64_t(t.kind), few));
        rows = std::max(rows, cases.back().size());
    }
    return cases;
}

// The bits a variable of `width` bytes holds, in this host's order.
inline uint64_t stored_bits(const void *p, unsigned width)
{
    uint8_t b1;
    uint16_t b2;
    uint32_t b4;
    uint64_t b8;
    switch (width) {
    case 1: std::memcpy(&b1, p, 1); return b1;
    case 2: std::memcpy(&b2, p, 2); return b2;
    case 4: std::memcpy(&b4, p, 4); return b4;
    default: std::memcpy(&b8, p, 8); return b8;
    }
}

// A bit pattern as zkhost's hex text of the type's width.
inline std::string hex_text(uint64_t raw, unsigned width)
{
    char b[32];
    std::snprintf(b, sizeof b, "0x%0*" PRIX64, int(2 * width), raw & width_mask(width));
    return b;
}
