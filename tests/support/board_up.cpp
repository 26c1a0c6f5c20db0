/*
 * Brings the library up for tests, fuzz targets and benchmarks. The firmware block is applied
 * first because the clock and host memory steps work from its figures; then come the heaps, the
 * registry entry and the optional services.
 */
#include "support/board_up.h"

#include "frame/cfg.h"
#include "frame/heap.h"
#include "frame/heap.h"
#include "frame/timebase.h"
#include "host/hsvc.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "kernel/ts.h"
#include "platform/cpu.h"
#include "platform/memory.h"
#include "start/startup.h"

vcm_module_entry *board_up(const board_up_options &o, boot_firmware_fixture fw)
{
    // Leaves register maps, exit routines and the exit hook alone, which board_test_reset also
    // resets.
    if (o.reset) {
        board::memory_init();
        board::memory_clear();
        board::cpu_reset();
    }
    msg_echo_set(false);
    fw.apply();
    if (o.clocks)
        zk7310_clocks_set(fw.bus_clock);
    // Passes a data-acquisition request of 0 and stores only the size; `fits` is not looked at.
    if (o.startup_hostmem) {
        zk7310_cfg *c = zk7310_cfg_section;
        c->__cfg_hostmem_size =
            zk7310_hostmem_compute({c->__cfg_global_ram_size, c->__cfg_hostmem_start, fw.version, fw.revision, 0})
                .hostmem_size;
    }
    zkmem_init();
    const board_up_version &v = o.library;
    vcm_module_entry *library = vcm_module_register(VCM_ID_HBLIB7310, nullptr, "HBLib7310", v.mar, v.mir, v.mai,
                                                    v.spb, v.spn, v.plv, 0, VCM_KIND_MODULE);
    if (o.messages)
        msg_init();
    if (o.time_stamps)
        ts_init(0);
    if (o.host_services)
        hsvc_init_hostsvc();
    if (o.daq_memory)
        zk7310_daqmem_init();
    return library;
}
