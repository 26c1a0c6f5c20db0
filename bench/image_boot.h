// The whole image booted once in the benchmark's process, as the system tests
// do (private board memory, virtual time): boot firmware, device models, the
// board's start-up, the model bound and started, one background pass. A pass
// is the image's: the background services, then the processor idles up to
// 1 ms (or to the board's next event).
#pragma once

#include "app/image.h"
#include "frame/appframe.h"
#include "frame/board_init.h"
#include "frame/boot_fixture.h"
#include "host/msg.h"
#include "platform/board_devices.h"
#include "platform/cpu.h"
#include "platform/memory.h"
#include "start/startup.h"

inline void image_pass()
{
    ymi_background_pass();
    board::cpu_idle(board::time_rate() / 1000);
}

inline void image_boot()
{
    static bool booted = false;
    if (booted)
        return;
    board::memory_init();
    board::memory_clear();
    board::cpu_reset();
    msg_echo_set(false);
    boot_firmware_fixture fw;
    fw.apply();
    board::board_devices_install();
    zk7310_go_startup();
    image_model_bind();
    ymi_main_startup();
    image_pass();
    booted = true;
}
