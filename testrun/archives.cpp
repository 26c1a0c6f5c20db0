/*
 * Keeps one buffer and size pair for each of two archives and hands out the pair a name selects;
 * the library pair stays empty until the setup call points it at the image, and the sequence pair
 * is only read here.
 */
#include "testrun/archives.h"

#include <cstdio>
#include <cstring>

// The archive's end, from the object the build makes of it (python27.cmake).
extern "C" const uint8_t stdlib_bcg_end[];
const int32_t stdlib_bcg_len = static_cast<int32_t>(stdlib_bcg_end - stdlib_bcg);

const uint8_t *zkqsx_stdlib_bcg_file_buf = nullptr;
int32_t zkqsx_stdlib_bcg_file_size = 0;
const uint8_t *zkqsx_sequence_bcg_file_buf = nullptr;
int32_t zkqsx_sequence_bcg_file_size = 0;

void zkqsx_python_setup_stdlib_bcg()
{
    zkqsx_stdlib_bcg_file_buf = stdlib_bcg;
    zkqsx_stdlib_bcg_file_size = stdlib_bcg_len;
}

bool zkqsx_archive_buffer(const char *name, const uint8_t **buf, int32_t *size)
{
    if (std::strcmp(name, ZKQSX_ARCHIVE_STDLIB) == 0) {
        *buf = zkqsx_stdlib_bcg_file_buf;
        *size = zkqsx_stdlib_bcg_file_size;
    } else if (std::strcmp(name, ZKQSX_ARCHIVE_SEQUENCE) == 0) {
        *buf = zkqsx_sequence_bcg_file_buf;
        *size = zkqsx_sequence_bcg_file_size;
    } else {
        return false;
    }
    // For a known name the outputs are already written here, even when the buffer is null and the
    // result is false.
    return *buf != nullptr;
}

void zkqsx_sequence_module_name(char out[256], const char *fullname, int32_t number)
{
    std::snprintf(out, 256, "%s_%05d", fullname, number);
}
