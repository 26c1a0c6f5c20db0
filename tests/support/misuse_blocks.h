// Blocks that stand in for the handles a user's code gets wrong: one all
// zero, one of pseudo-random bytes, and an address that is no memory at all
// (a page with no access: reading it ends the program); untouched() tells
// that nothing of the first two was written by the calls they were passed to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/mman.h>

class misuse_blocks {
public:
    explicit misuse_blocks(std::size_t size, uint32_t seed = 0x2545F491u)
        : zero_(size, 0), blank_(size, 0), noise_(size)
    {
        for (uint8_t &b : noise_)
            b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
        copy_ = noise_;
        page_ = mmap(nullptr, PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    ~misuse_blocks() { munmap(page_, PAGE); }
    misuse_blocks(const misuse_blocks &) = delete;
    misuse_blocks &operator=(const misuse_blocks &) = delete;
    void *zeroed() { return zero_.data(); }
    void *random() { return noise_.data(); }
    void *unmapped() { return static_cast<uint8_t *>(page_) + 64; }
    bool untouched() const
    {
        // whole-block compares: a fuzzer checks after every call, and a loop
        // of its own here would be traced compare by compare
        return zero_ == blank_ && noise_ == copy_;
    }

private:
    static constexpr std::size_t PAGE = 65536;  // a whole page on every host
    std::vector<uint8_t> zero_, blank_, noise_, copy_;
    void *page_;
};
