// The variable description (.zud) handed over by the host before the
// application starts: the host writes the file into global memory and
// announces it in the configuration block; the board's start-up takes it
// over in a short handshake and keeps a heap copy for the test runtime.
#pragma once

#include <cstdint>

enum : uint32_t {
    ZKQSX_ZUD_HANDSHAKE_TRANSFER_TO_GLOBAL_MEM_FINISHED = 20,
    ZKQSX_ZUD_HANDSHAKE_COPYING = 30,
    ZKQSX_ZUD_HANDSHAKE_DONE = 40,
    // The guard value the host writes into all four keyword words ("ZUDL").
    ZKQSX_ZUD_KEYWORD = 0x5A55444Cu,
    ZKQSX_ZUD_KEYWORD_CLEARED = 0xA5A5A5A5u,
};

extern "C" {
extern int32_t zkqsx_zud_file_present;
extern uint8_t *zkqsx_zud_file_data;
extern int32_t zkqsx_zud_file_size;

// 0 with the copy and its size, or 1 (outputs untouched) when none was taken over.
int hblib_zud_file_get(void **data, int32_t *size);
}

// Called once by the board start-up (declared in frame/board_init.h).
void hblib_zud_copy_and_handshake();
