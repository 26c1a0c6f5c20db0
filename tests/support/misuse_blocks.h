// Blocks that stand in for the handles a user's code gets wrong: one all
// zero, one of pseudo-random bytes; untouched() tells that nothing of either
// was written by the calls they were passed to.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

class misuse_blocks {
public:
    explicit misuse_blocks(std::size_t size, uint32_t seed = 0x2545F491u) : zero_(size, 0), noise_(size)
    {
        for (uint8_t &b : noise_)
            b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
        copy_ = noise_;
    }
    void *zeroed() { return zero_.data(); }
    void *random() { return noise_.data(); }
    bool untouched() const
    {
        return std::all_of(zero_.begin(), zero_.end(), [](uint8_t b) { return b == 0; }) && noise_ == copy_;
    }

private:
    std::vector<uint8_t> zero_, noise_, copy_;
};
