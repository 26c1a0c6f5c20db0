// Queue entries from a fuzzer's bytes, as the PC side writes them: a length
// byte (below 64), then that many bytes, until the input or the queue's room
// ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pctools/pipe_client.h"

inline void fuzz_send_entries(hostlink::queue_view &q, const uint8_t *data, size_t size)
{
    while (size) {
        uint32_t n = data[0] % 64;
        data++;
        size--;
        if (n > size)
            n = uint32_t(size);
        if (q.send(std::vector<uint8_t>(data, data + n)) < 0)
            break;
        data += n;
        size -= n;
    }
}
