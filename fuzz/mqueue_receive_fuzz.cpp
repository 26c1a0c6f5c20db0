// A receive queue as a hostile host writes it: the header words and the ring
// come from the input, then every receive path runs over it. Nothing may be
// read or written outside the ring or the caller's buffer, and a queue whose
// words make no sense is answered with an error, its read index unmoved.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/mqueue.h"
#include "platform/memory.h"
#include "support/board_up.h"

namespace {

mqueue_handle *queue;

}  // namespace

// The board once, before the first input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    board_up({.reset = true, .clocks = false, .time_stamps = false, .host_services = false});
    mqueue_create(4, 64, MQUEUE_ID_RECEIVE, 0, 0, 0, &queue);  // a 224-byte ring
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 13)
        return 0;
    mqueue_header *h = queue->buffer;
    uint8_t *ring = reinterpret_cast<uint8_t *>(h) + queue->data_offset;
    uint32_t d = queue->ring_size;
    // Mostly sane geometry, now and then not.
    uint8_t flags = data[0];
    h->write = (flags & 1) ? load_be32(data + 1) : load_be32(data + 1) % d & ~3u;
    h->read = (flags & 2) ? load_be32(data + 5) : load_be32(data + 5) % d & ~3u;
    h->end = (flags & 4) ? load_be32(data + 9) : d + queue->data_offset;
    h->data = queue->data_offset;
    h->last = (flags & 8) ? load_be32(data + 1) : uint32_t(h->write);
    std::memset(ring, 0, d);
    std::memcpy(ring, data + 13, size - 13 < d ? size - 13 : d);

    uint32_t r = h->read;
    std::vector<uint8_t> out(256);
    uint32_t want = uint32_t(flags >> 4) * 16;
    int rc = mqueue_peek_last_entry(queue, out.data(), want);
    if (rc == MQUEUE_ERR_CORRUPT && uint32_t(h->read) != r)
        __builtin_trap();
    for (int i = 0; i < 4; i++) {
        r = h->read;
        rc = (flags & 0x80) ? mqueue_receive_b(queue, out.data(), want) : mqueue_receive(queue, out.data(), want);
        if (rc == MQUEUE_ERR_CORRUPT && uint32_t(h->read) != r)
            __builtin_trap();  // a corrupt queue must not move
        if (rc < 0 && rc != MQUEUE_ERR_CORRUPT && rc != MQUEUE_ERR_EMPTY_OR_FULL && rc != MQUEUE_ERR_BUFFER_TOO_SMALL)
            __builtin_trap();
    }
    mqueue_receive(queue, nullptr, 0);
    return 0;
}
