// The board's devices coming alive at power-up, after the boot firmware has
// left the configuration block (which also installs the boot ROM word and the
// interrupt controller): system controller, on-board timer, real-time clock,
// watchdog, challenge-response monitor, the flash devices (private memory,
// as the factory leaves them) and the host interface processor with its
// shared memory. The image and every test or benchmark that boots the whole
// image install them this one way; the image leaves the flash out and maps
// its flash file instead (erasing 16 MB of private flash it would replace at
// once is most of its start-up).
#pragma once

#include "platform/crm_model.h"
#include "platform/flash_model.h"
#include "platform/hif_model.h"
#include "platform/rtc_model.h"
#include "platform/sysctl_model.h"
#include "platform/timer_model.h"
#include "platform/wdg_model.h"

namespace board {

inline void board_devices_install(bool private_flash = true)
{
    sysctl_model_install();
    timer_model_install();
    rtc_model_install();
    wdg_model_install();
    crm_model_install();
    if (private_flash) {
        flash_model_install();
        flash_model_factory_clear();
    }
    hif_model_install();
}

}  // namespace board
