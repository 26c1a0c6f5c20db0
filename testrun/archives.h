// The two archives the interpreter imports from, held in memory and known by
// name: "python27.zip" (the library archive carried in the image) and
// "rtsequence.zip" (the sequence archive the host sent last).
#pragma once

#include <cstdint>

extern "C" {
extern const uint8_t *zkqsx_stdlib_bcg_file_buf;
extern int32_t zkqsx_stdlib_bcg_file_size;
extern const uint8_t *zkqsx_sequence_bcg_file_buf;
extern int32_t zkqsx_sequence_bcg_file_size;

// The library archive linked into the image (built by tools/pylib_archive.py).
extern const uint8_t stdlib_bcg[];
extern const int32_t stdlib_bcg_len;

// Points the library pair at the image's archive.
void zkqsx_python_setup_stdlib_bcg();
}

inline constexpr const char *ZKQSX_ARCHIVE_STDLIB = "python27.zip";
inline constexpr const char *ZKQSX_ARCHIVE_SEQUENCE = "rtsequence.zip";

// The buffer and size that an archive name selects; false for any other name
// or a buffer not set.
bool zkqsx_archive_buffer(const char *name, const uint8_t **buf, int32_t *size);

// The per-sequence module name: "%s_%05d" of the full name and the number,
// cut to 255 characters.
void zkqsx_sequence_module_name(char out[256], const char *fullname, int32_t number);
