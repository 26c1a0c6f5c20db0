// The board library brought up as board initialisation leaves it, for test
// fixtures, fuzz targets and benchmarks alike (no GoogleTest here, so that
// fuzzers and benchmarks link it too):
//     [fresh memory and processor,] messages not echoed, the boot firmware's
//     configuration block, the clock figures, the heaps, the library's
//     registry entry, [the message module, time stamps, host services].
// Callers leave out what their subject does itself:
//     board_up({.reset = true});                          // fuzz target
//     board_up({.messages = false, .host_services = false});
#pragma once

#include "frame/boot_fixture.h"
#include "host/vcm.h"

// Version of the library's registry entry.
struct board_up_version {
    unsigned mar = 1, mir = 0, mai = 0, spb = VCM_SPB_RELEASE, spn = 0, plv = 0;
};

struct board_up_options {
    bool reset = false;            // memory and processor afresh first (BoardTest::SetUp has done it)
    bool clocks = true;            // zk7310_clocks_set from the firmware's bus clock
    bool startup_hostmem = false;  // host memory sized as the start-up sizes it, not as the firmware left it
    board_up_version library{};
    bool messages = true;          // msg_init
    bool time_stamps = true;       // ts_init(0)
    bool host_services = true;     // hsvc_init_hostsvc
    bool daq_memory = false;       // zk7310_daqmem_init: the data-acquisition memory and its section
};

// Returns the library's registry entry.
vcm_module_entry *board_up(const board_up_options &o = {}, boot_firmware_fixture fw = {});
