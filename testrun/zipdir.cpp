/*
 * Finds members of a ZIP archive in a byte buffer without copying or allocating. The walk works
 * backwards from the end record to the central directory, then hands each entry to the caller's
 * callback, whose name pointer stays valid only as long as the buffer. A member's header_offset
 * and compressed_size from that walk are what the data lookup takes to locate the bytes.
 */
#include "testrun/zipdir.h"

namespace {

enum : uint32_t {
    SIG_END = 0x06054B50,
    SIG_CENTRAL = 0x02014B50,
    SIG_LOCAL = 0x04034B50,
};

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p)
{
    // Each byte is widened before the shift; a byte of 0x80 or more moved up by 24 would overflow
    // an int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// [offset, offset + length) inside a buffer of `size` bytes, without overflow.
bool inside(uint64_t offset, uint64_t length, int32_t size)
{
    // The subtraction comes after the offset test and so cannot wrap: size 100, offset 98, length
    // 4 fails because 4 > 2.
    return size >= 0 && offset <= static_cast<uint64_t>(size) && length <= static_cast<uint64_t>(size) - offset;
}

}  // namespace

int zip_read_directory(const uint8_t *buf, int32_t size, int (*each)(const zip_member &, void *), void *ctx)
{
    if (!buf || size < static_cast<int32_t>(ZIP_END_RECORD))
        return ZIP_NOT_A_ZIP;
    const uint32_t end_pos = static_cast<uint32_t>(size) - ZIP_END_RECORD;
    const uint8_t *end = buf + end_pos;
    if (le32(end) != SIG_END)
        return ZIP_NOT_A_ZIP;
    const uint32_t dir_size = le32(end + 12);
    const uint32_t dir_offset = le32(end + 16);
    // Bytes in front of the archive proper shift every offset by this much.
    if (static_cast<uint64_t>(dir_offset) + dir_size > end_pos)
        return ZIP_BAD_DIRECTORY;
    // With end_pos 1000, dir_size 200 and dir_offset 700, 100 bytes lie in front and the walk
    // starts at 800.
    const uint32_t arc_offset = end_pos - dir_offset - dir_size;
    uint64_t pos = static_cast<uint64_t>(dir_offset) + arc_offset;
    for (;;) {
        if (!inside(pos, 4, size) || le32(buf + pos) != SIG_CENTRAL)
            return ZIP_OK;
        if (!inside(pos, ZIP_CENTRAL_ENTRY, size))
            return ZIP_BAD_DIRECTORY;
        const uint8_t *e = buf + pos;
        const uint32_t name_len = le16(e + 28), extra_len = le16(e + 30), comment_len = le16(e + 32);
        const uint64_t entry_len = uint64_t(ZIP_CENTRAL_ENTRY) + name_len + extra_len + comment_len;
        if (!inside(pos, entry_len, size))
            return ZIP_BAD_DIRECTORY;
        const uint64_t header_offset = uint64_t(le32(e + 42)) + arc_offset;
        if (header_offset > UINT32_MAX)
            return ZIP_BAD_DIRECTORY;
        zip_member m{};
        m.name = reinterpret_cast<const char *>(e + ZIP_CENTRAL_ENTRY);
        // Only the reported length is cut; the step to the next entry uses the full name_len.
        m.name_length = name_len > ZIP_NAME_MAX ? ZIP_NAME_MAX : name_len;
        m.compression = le16(e + 10);
        m.dos_time = le16(e + 12);
        m.dos_date = le16(e + 14);
        m.crc = le32(e + 16);
        m.compressed_size = le32(e + 20);
        m.size = le32(e + 24);
        m.header_offset = static_cast<uint32_t>(header_offset);
        if (int rc = each(m, ctx); rc < 0)
            return rc;
        pos += entry_len;
    }
}

int zip_member_data(const uint8_t *buf, int32_t size, uint32_t header_offset, uint32_t compressed_size,
                    uint32_t *data_offset)
{
    if (!buf || !inside(header_offset, ZIP_LOCAL_HEADER, size) || le32(buf + header_offset) != SIG_LOCAL)
        return ZIP_BAD_LOCAL_HEADER;
    const uint8_t *h = buf + header_offset;
    // The name and extra lengths come from the local header, not from the directory entry.
    const uint64_t start = uint64_t(header_offset) + ZIP_LOCAL_HEADER + le16(h + 26) + le16(h + 28);
    if (!inside(start, compressed_size, size))
        return ZIP_BAD_DATA_RANGE;
    *data_offset = static_cast<uint32_t>(start);
    return ZIP_OK;
}
