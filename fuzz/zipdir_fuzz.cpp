// The memory archive reader on random and truncated archives: every member
// the directory walk reports, and its data, must lie inside the buffer; a bad
// archive is an error code, never a read outside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "testrun/zipdir.h"

namespace {

struct walk {
    const uint8_t *buf;
    int32_t size;
};

int check_member(const zip_member &m, void *ctx)
{
    auto *w = static_cast<walk *>(ctx);
    auto *name = reinterpret_cast<const uint8_t *>(m.name);
    if (name < w->buf || name + m.name_length > w->buf + w->size || m.name_length > ZIP_NAME_MAX)
        std::abort();
    uint32_t start = 0;
    if (zip_member_data(w->buf, w->size, m.header_offset, m.compressed_size, &start) == ZIP_OK) {
        if (static_cast<uint64_t>(start) + m.compressed_size > static_cast<uint64_t>(w->size))
            std::abort();
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i < m.compressed_size; ++i)
            sink = sink ^ w->buf[start + i];
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    // An exact copy, so that a read past the end is caught.
    std::vector<uint8_t> buf(data, data + size);
    walk w{buf.data(), static_cast<int32_t>(size)};
    zip_read_directory(buf.data(), w.size, check_member, &w);
    return 0;
}
