// Inputs for the compressed image format's tests, fuzz seeds and benchmarks:
// noise, long runs of one value, and bitstream-like data (frames of mostly
// zero words, many of them repeated with a few words changed).
#pragma once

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
        size_t run = 1 + rng() % (rng() % 8 == 0 ? 30000 : 40);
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

}  // namespace zkc
