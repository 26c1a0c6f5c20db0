// Non-volatile data sets: named data kept in the NVDA chain's first block so
// that values written in one run are read back in the next. A cycle reads
// every data set it uses (stored value or default), writes new values and
// transfers the whole section (24-byte header with a CRC-32, then the
// entries) in one programming operation.
#pragma once

#include <cstdint>

#include "flash/zkflash.h"

enum : uint32_t {
    ZKNVDATA_HEADER = 24,
    ZKNVDATA_SECTION = 0x60,     // in the NVDA block
    ZKNVDATA_ENTRIES = 0x78,
    ZKNVDATA_NAME = 10,
    ZKNVDATA_MAX_SIZE = ZKFLASH_USABLE,
};

struct zknvdata_dir {
    char key[12];     // name padded to 10 with spaces, NUL-terminated
    uint32_t offset;  // from the first entry
};
static_assert(sizeof(zknvdata_dir) == 16);

// A data set new in this cycle, announced by a read or written: one record
// however often it is read or written, under any trailing spaces.
struct zknvdata_fresh {
    char key[12];
    uint32_t offset;  // of its entry in the image from the first entry; ZKFLASH_NONE until written
    uint16_t length;  // as announced
};

struct zknvdata_handle {
    uint32_t section;          // first block of the NVDA chain
    uint16_t state;            // 0 new, 1 valid, 2 unusable
    zknvdata_dir *dir;         // one record per stored entry
    uint32_t dir_count;
    uint8_t *image;            // the section as it will be written (board layout)
    uint32_t image_size;
    uint32_t planned_size;
    uint32_t planned_count;
    uint16_t sequence;         // 0 reading, 1 writing, 2 transferred
    uint16_t initialised;
    uint8_t header[ZKNVDATA_HEADER];  // RAM header (board layout)
    zknvdata_fresh *fresh;     // the data sets new in this cycle
    uint32_t fresh_count;
    uint32_t fresh_room;
    uint32_t image_count;      // entries in the image
    uint32_t broken;           // a section found unusable (a cut before its first transfer
                               // completed): replaced through a copy at the next transfer
};

extern "C" {
extern zknvdata_handle ZKNVDataHandle;
}

void zknvdata_vcm_register();
void zknvdata_init();
int zknvdata_read(const char *name, void *destination, uint16_t length, const void *defaults);
void zknvdata_write(const char *name, const void *source, uint16_t length);
void zknvdata_flashtransfer();
void zknvdata_reinit();
// 12 + length rounded up to a multiple of 4.
uint32_t zknvdata_entry_size(uint32_t length);

void zknvdata_forget();
