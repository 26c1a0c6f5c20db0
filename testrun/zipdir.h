// Reading a ZIP archive held in memory: the end record, the central
// directory and the local header of a member. The archive comes from the
// host (a sequence archive), so every offset and size is checked against
// the buffer before it is used.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    ZIP_END_RECORD = 22,      // the end record: the archive's last 22 bytes (no comment)
    ZIP_CENTRAL_ENTRY = 46,   // fixed part of a central-directory entry
    ZIP_LOCAL_HEADER = 30,    // fixed part of a local header
    ZIP_NAME_MAX = 1024,      // member names are cut to this
};

enum zip_result : int {
    ZIP_OK = 0,
    ZIP_NOT_A_ZIP = -1,        // no end record in the last 22 bytes
    ZIP_BAD_DIRECTORY = -2,    // the directory points outside the buffer
    ZIP_BAD_LOCAL_HEADER = -3, // no local header signature at the member's offset
    ZIP_BAD_DATA_RANGE = -4,   // the member's data lie outside the buffer
};

struct zip_member {
    const char *name;      // into the buffer, not terminated
    uint32_t name_length;  // already cut to ZIP_NAME_MAX
    uint16_t compression;
    uint32_t compressed_size;
    uint32_t size;
    uint32_t header_offset;  // of the local header, from the buffer's start
    uint16_t dos_time;
    uint16_t dos_date;
    uint32_t crc;
};

// Walks the central directory as CPython's zipimport does (entries as long as
// the signature is there; bytes in front of the archive allowed) and calls
// `each` per member; a negative answer from `each` stops the walk and is
// returned. ZIP_OK when the walk ended at a position without signature.
int zip_read_directory(const uint8_t *buf, int32_t size, int (*each)(const zip_member &, void *), void *ctx);

// Where a member's data begin, checked: its local header and its data lie
// inside the buffer.
int zip_member_data(const uint8_t *buf, int32_t size, uint32_t header_offset, uint32_t compressed_size,
                    uint32_t *data_offset);
