// The board heap taken to its last byte, and given back.
#pragma once

#include <cstddef>
#include <vector>

#include "frame/heap.h"

// Blocks of halving size until not even one byte is left.
inline std::vector<void *> heap_fill()
{
    std::vector<void *> hog;
    for (size_t size = size_t(1) << 24; size != 0;) {
        if (void *p = board_malloc(size))
            hog.push_back(p);
        else
            size /= 2;
    }
    return hog;
}

inline void heap_give_back(std::vector<void *> &hog)
{
    for (void *p : hog)
        board_free(p);
    hog.clear();
}
