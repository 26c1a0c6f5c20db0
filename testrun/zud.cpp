#include "testrun/zud.h"

#include "frame/board_init.h"
#include "frame/cfg.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "frame/timebase.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "platform/memory.h"
#include "testrun/overrun.h"
#include "testrun/pyport.h"
#include "testrun/variables.h"

int32_t zkqsx_zud_file_present = 0;
uint8_t *zkqsx_zud_file_data = nullptr;
int32_t zkqsx_zud_file_size = 0;

namespace {

void wait_one_second() { zkqsx_sleep(1.0); }

// After success or time-out the fields announce nothing any more.
void fields_clear()
{
    for (auto &w : zk7310_cfg_section->__cfg_kw_zud_file_load)
        w = ZKQSX_ZUD_KEYWORD_CLEARED;
    zk7310_cfg_section->__cfg_zud_file_size = 0;
    zk7310_cfg_section->__cfg_zud_file_start = 0;
}

// The copy: the file plus the four bytes behind it, each 32-bit word's bytes
// reversed. The address and size come from the host: both are checked
// against global memory first.
void take_over(uint32_t start, uint32_t size)
{
    if (size > board::GLOBAL_SIZE || !board::range_ok(start, size + 4, board::READ)) {
        msg_warning_printf(MSG_SM_HBLIB, 0, " ZUD file of %u bytes at 0x%08X lies outside global memory.", size,
                           start);
        return;
    }
    auto *copy = static_cast<uint8_t *>(hblib_malloc(size + 4));
    if (!copy) {
        msg_warning_printf(MSG_SM_HBLIB, 0, " No memory for the ZUD file (%u bytes).", size + 4);
        return;
    }
    zk_memcpyx(copy, board::ptr(start, size + 4), size + 4);
    {
        // The conversion of a large file takes long: the board's interrupts
        // come in meanwhile (nothing else reads the copy before it is done).
        zkqsx_background_section points;
        zkqsx_swap_section(copy, (size + 3) & ~3u);
    }
    zkqsx_zud_file_size = static_cast<int32_t>(size);
    zkqsx_zud_file_data = copy;
    zkqsx_zud_file_present = 1;
}

}  // namespace

void hblib_zud_copy_and_handshake()
{
    auto *cfg = zk7310_cfg_section;
    for (auto &w : cfg->__cfg_kw_zud_file_load) {
        if (w.get() != ZKQSX_ZUD_KEYWORD) {
            msg_printf(MSG_MC_LOG, MSG_DLG_NONE, MSG_SM_HBLIB, 0, " Using old-style ZUD load mechanism.");
            return;
        }
    }
    msg_printf(MSG_MC_LOG, MSG_DLG_NONE, MSG_SM_HBLIB, 0, " Using new-style ZUD load mechanism.");
    const double t0 = zkqsx_clock_read();
    while (cfg->__cfg_zud_handshake.get() != ZKQSX_ZUD_HANDSHAKE_TRANSFER_TO_GLOBAL_MEM_FINISHED) {
        wait_one_second();
        if (zkqsx_clock_passed(t0, 5.0)) {
            msg_warning_printf(MSG_SM_HBLIB, 0,
                               " Waiting for ZKQSX_ZUD_HANDSHAKE_TRANSFER_TO_GLOBAL_MEM_FINISHED in __cfg_zud_handshake "
                               "timed out. (value=0x%08X)",
                               static_cast<unsigned>(cfg->__cfg_zud_handshake.get()));
            fields_clear();
            return;
        }
    }
    cfg->__cfg_zud_handshake = ZKQSX_ZUD_HANDSHAKE_COPYING;
    const uint32_t size = cfg->__cfg_zud_file_size.get(), start = cfg->__cfg_zud_file_start.get();
    if (size != 0 && start != 0)
        take_over(start, size);
    cfg->__cfg_zud_handshake = ZKQSX_ZUD_HANDSHAKE_DONE;
    fields_clear();
}

int hblib_zud_file_get(void **data, int32_t *size)
{
    if (!zkqsx_zud_file_present)
        return 1;
    *data = zkqsx_zud_file_data;
    *size = zkqsx_zud_file_size;
    return 0;
}
