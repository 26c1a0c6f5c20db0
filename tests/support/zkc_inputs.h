// Inputs for the compressed image format's tests, fuzz seeds and benchmarks:
// noise, long runs of one value, bitstream-like data (frames of mostly zero
// words, many of them repeated with a few words changed) and program-like data
// (code-ish bytes, tables of 64-bit words with zero high bytes, zero padding).
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace zkc {

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed, unsigned top = 255)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng() % (top + 1));
    return v;
}

inline std::vector<uint8_t> run_heavy(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v;
    v.reserve(n);
    while (v.size() < n) {
        const bool long_run = rng() % 8 == 0;  // one draw per statement: a fixed order on every compiler
        size_t run = 1 + rng() % (long_run ? 30000 : 40);
        uint8_t b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 0);
        for (size_t k = 0; k < run && v.size() < n; ++k)
            v.push_back(b);
    }
    return v;
}

inline std::vector<uint8_t> bitstream_like(size_t n, uint32_t seed)
{
    constexpr size_t FRAME = 404;  // bytes per configuration frame
    std::mt19937 rng(seed);
    std::vector<uint8_t> frame(FRAME), v;
    v.reserve(n);
    while (v.size() < n) {
        if (rng() % 3 == 0) {  // a fresh frame: sparse set words
            for (auto &b : frame)
                b = rng() % 6 == 0 ? static_cast<uint8_t>(rng()) : 0;
        } else {  // the last frame again, a few words changed
            for (unsigned k = rng() % 4; k > 0; --k)
                frame[rng() % FRAME] = static_cast<uint8_t>(rng());
        }
        for (size_t k = 0; k < FRAME && v.size() < n; ++k)
            v.push_back(frame[k]);
    }
    return v;
}

inline std::vector<uint8_t> program_like(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v;
    v.reserve(n);
    while (v.size() < n) {
        switch (rng() % 4) {
        case 0:  // code: a small alphabet of common bytes and a few rare ones
            for (unsigned k = 16 + rng() % 512; k > 0; --k)
                v.push_back(rng() % 3 != 0 ? static_cast<uint8_t>(0x40 + rng() % 24) : static_cast<uint8_t>(rng()));
            break;
        case 1: {  // a table of 64-bit little-endian words close to each other
            uint64_t w = rng() % 0x1000000;
            for (unsigned k = 4 + rng() % 200; k > 0; --k) {
                w += 8 * (rng() % 5);
                for (unsigned b = 0; b < 8; ++b)
                    v.push_back(static_cast<uint8_t>(w >> (8 * b)));
            }
            break;
        }
        case 2: {  // zero padding up to some alignment
            const bool page = rng() % 4 == 0;
            for (unsigned k = rng() % (page ? 9000 : 40); k > 0; --k)
                v.push_back(0);
            break;
        }
        default: {  // a copy of something earlier, sometimes far back
            if (v.size() < 64)
                break;
            size_t from = v.size() - 1 - rng() % std::min<size_t>(v.size() - 1, 30000);
            for (unsigned k = 4 + rng() % 100; k > 0; --k)
                v.push_back(v[from++]);
            break;
        }
        }
    }
    v.resize(n);
    return v;
}

}  // namespace zkc
