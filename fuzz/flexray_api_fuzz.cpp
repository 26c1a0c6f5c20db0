// The FlexRay API as a user's code calls it, in any order: clusters,
// controllers, buffers of any number and length, status records, display
// cycles, the synchronisation service and cluster synchronisation, with
// live, foreign and made-up records and numbers at and past every limit. A
// bad record ends the application by the API's own rule (error 103): that
// ends the input. The cycle-reset functions run further calls.
#include <cstdint>

#include "api_calls.h"
#include "io/zkfr.h"
#include "kernel/ts.h"
#include "platform/flexray_driver.h"
#include "support/board_up.h"

namespace {

// The calls this family's API says end the application: every failure the
// module sees goes to its error handler, which stops; not the model's cycle.
const fuzz_ends ENDS = {
    "zkflexray_clustercycle_init", "zkflexray_ctrl_init", "zkflexray_ctrl state", "zkflexray_ctrl switches",
    "zkflexray status reads", "zkflexray_status_info", "zkflexray interrupts", "zkflexray timers and slot counters",
    "zkflexray register access", "zkflexray buffer registration", "zkflexray buffer state", "zkflexray rx buffers",
    "zkflexray tx buffers", "zkflexray cluster cycles", "zkflexray_dispcycle_init", "zkflexray_syncsvc_init",
    "zkflexray_syncsvc", "zkflexray_clustersync_init", "zkflexray_clustersync", "zkflexray_ctrl_wup_rxparam_set",
};

constexpr uint32_t MODULE_ID = 0x77;
enum kind : unsigned { CTRL, CLUSTER, STATUS, DISP, SYNC, CSYNC, KINDS };

fuzz_calls *in;
fuzz_handles *handles;
zkflexray_driver_rec *driver;
uint8_t bytes[1024];

void step();
void cycle_reset() { in->nested(step); }

template <typename T>
T *any(unsigned k, fuzz_site at = {})
{
    return static_cast<T *>(handles->any(*in, k, at));
}
zkflexray_ctrl_rec *ctrl(fuzz_site at = {}) { return any<zkflexray_ctrl_rec>(CTRL, at); }
uint32_t buffer(fuzz_site at = {}) { return in->size({ZKFLEXRAY_BUFFERS, 0, 1}, at); }
uint32_t cluster_id(fuzz_site at = {}) { return in->size({0, 3, 4}, at); }

void step()
{
    fuzz_calls &c = *in;
    fuzz_call call;
    uint16_t w16 = 0, cycle = 0, macrotick = 0;
    uint32_t w32 = 0, length = 0, status = 0;
    switch (c.pick(30)) {
    case 0:
        call = "zkflexray_clustercycle_init";
        if (c.flag())
            handles->made(CLUSTER, drawn{c.size({5000, 16000}), c.real()}(zkflexray_clustercycle_init));
        else
            handles->made(CLUSTER, drawn{c.size({5000}), cluster_id(), c.real()}(zkflexray_clustercycle_init_mb));
        break;
    case 1:
        call = "zkflexray_ctrl_init";
        // The driver record is the controller driver's own table of entry
        // points (a function pointer in all but name): the real one, or none.
        {
            zkflexray_driver_rec *const d = c.pick(8) ? driver : nullptr;
            const uint32_t value = c.size({0, 1});
            handles->made(CTRL, zkflexray_ctrl_init(d, value, any<zkflexray_cluster_rec>(CLUSTER)));
        }
        break;
    case 2:
        call = "zkflexray_ctrl state";
        switch (c.pick(12)) {
        case 0: drawn{ctrl(), c.size({0, 3, 4})}(zkflexray_ctrl_idx_set); break;
        case 1: zkflexray_ctrl_cluster_id_get(ctrl()); break;
        case 2: zkflexray_ctrl_start(ctrl()); break;
        case 3: drawn{ctrl(), c.size({1, 8})}(zkflexray_ctrl_start_cmde); break;
        case 4: zkflexray_ctrl_reset(ctrl()); break;
        case 5: drawn{ctrl(), c.u32()}(zkflexray_ctrl_restart); break;
        case 6: drawn{ctrl(), c.u32()}(zkflexray_ctrl_startup); break;
        case 7: zkflexray_config_begin(ctrl()); break;
        case 8: zkflexray_config_end(ctrl()); break;
        case 9: zkflexray_ready_set(ctrl()); break;
        case 10: zkflexray_halt_set(ctrl()); break;
        default: zkflexray_ctrl_error_check(ctrl()); break;
        }
        break;
    case 3:
        call = "zkflexray_ctrl switches";
        switch (c.pick(7)) {
        case 0: zkflexray_ctrl_upstream_start(ctrl()); break;
        case 1: zkflexray_ctrl_upstream_stop(ctrl()); break;
        case 2: zkflexray_dummy_buffer_access_enable(ctrl()); break;
        case 3: zkflexray_dummy_buffer_access_disable(ctrl()); break;
        case 4: drawn{ctrl(), c.size({1}), c.size({1})}(zkflexray_termination_set); break;
        case 5: drawn{ctrl(), c.size({1}), c.size({1})}(zkflexray_feedthrough_set); break;
        default: drawn{ctrl(), c.u32()}(zkflexray_chi_version_check); break;
        }
        break;
    case 4:
        call = "zkflexray status reads";
        switch (c.pick(7)) {
        case 0: zkflexray_protstatus_read(ctrl()); break;
        case 1: zkflexray_get_last_protstatus(ctrl()); break;
        case 2: zkflexray_cycle_time_read(ctrl()); break;
        case 3: zkflexray_cycle_counter_read(ctrl()); break;
        case 4: drawn{ctrl(), c.block(&cycle), c.block(&macrotick)}(zkflexray_global_time_read); break;
        case 5: drawn{ctrl(), c.block(&cycle), c.block(&macrotick)}(zkflexray_global_time_rd_fast); break;
        default: drawn{ctrl(), c.size({1, 2})}(zkflexray_channel_status_count_read); break;
        }
        break;
    case 5:
        call = "zkflexray_status_info";
        switch (c.pick(3)) {
        case 0: handles->made(STATUS, zkflexray_status_info_register(ctrl())); break;
        case 1: zkflexray_status_info_read(any<zkflexray_status_info_rec>(STATUS)); break;
        default: drawn{any<zkflexray_status_info_rec>(STATUS), c.size({1, 2})}(zkflexray_ch_status_read); break;
        }
        break;
    case 6:
        call = "zkflexray interrupts";
        switch (c.pick(5)) {
        case 0: drawn{ctrl(), c.block(bytes)}(zkflexray_int_status_read); break;
        case 1: drawn{ctrl(), c.u16()}(zkflexray_int_status_clear); break;
        case 2: drawn{ctrl(), c.u32()}(zkflexray_int_enable); break;
        case 3: drawn{ctrl(), c.u32()}(zkflexray_int_disable); break;
        default: drawn{c.flag() ? MODULE_ID : c.u32(), c.size({0, 4}), c.u32()}(zkflexray_subint_register); break;
        }
        break;
    case 7:
        call = "zkflexray timers and slot counters";
        switch (c.pick(7)) {
        case 0: drawn{ctrl(), c.u16(), c.u16(), c.u16()}(zkflexray_timer0_set); break;
        case 1: drawn{ctrl(), c.u16(), c.u16(), c.u16()}(zkflexray_timer1_set); break;
        case 2: drawn{ctrl(), c.size({1, 4})}(zkflexray_slotcount_read); break;
        case 3: drawn{ctrl(), c.size({1, 4}), c.u16()}(zkflexray_slotcount_condition_set); break;
        case 4: drawn{ctrl(), c.size({1, 4})}(zkflexray_slotcount_condition_get); break;
        case 5: drawn{ctrl(), c.size({1, 4})}(zkflexray_slotcount_reset); break;
        default: drawn{ctrl(), c.size({1, 4})}(zkflexray_slotcount_restart); break;
        }
        break;
    case 8: {
        call = "zkflexray register access";
        const uint32_t offset = c.size({0x800, 0x1000, 0x10000});
        const uint32_t count = c.size({1, 256}) % 257;
        switch (c.pick(9)) {
        case 0: drawn{ctrl(), offset, c.block(&w16)}(zkflexray_ctrl_read16); break;
        case 1: drawn{ctrl(), offset, c.block(&w32)}(zkflexray_ctrl_read32); break;
        case 2: drawn{ctrl(), offset, c.u16()}(zkflexray_ctrl_write16); break;
        case 3: drawn{ctrl(), offset, c.u32()}(zkflexray_ctrl_write32); break;
        case 4:
            drawn{ctrl(), offset, count, c.block(reinterpret_cast<uint16_t *>(bytes))}(zkflexray_ctrl_block_read16);
            break;
        case 5:
            drawn{ctrl(), offset, count, c.block(reinterpret_cast<uint16_t *>(bytes))}(zkflexray_ctrl_block_write16);
            break;
        case 6:
            drawn{ctrl(), offset, count, c.block(reinterpret_cast<uint32_t *>(bytes))}(zkflexray_ctrl_block_read32);
            break;
        case 7:
            drawn{ctrl(), offset, count, c.block(reinterpret_cast<uint32_t *>(bytes))}(zkflexray_ctrl_block_write32);
            break;
        default: drawn{ctrl(), offset, c.u32()}(zkflexray_ctrl_wait_till_clr32); break;
        }
        break;
    }
    case 9:
        call = "zkflexray buffer registration";
        switch (c.pick(6)) {
        case 0: drawn{ctrl(), buffer(), c.size({ZKFLEXRAY_SHADOW, 254})}(zkflexray_rxbuffer_register); break;
        case 1: drawn{ctrl(), buffer(), c.size({ZKFLEXRAY_SHADOW, 254})}(zkflexray_txbuffer_register); break;
        case 2: zkflexray_buffer_config_begin(ctrl()); break;
        case 3: zkflexray_buffer_config_end(ctrl()); break;
        case 4: drawn{ctrl(), c.u32(), c.u32(), c.u32(), c.u32()}(zkflexray_eray_buffer_config); break;
        default: drawn{ctrl(), c.u32(), c.u32()}(zkflexray_bufferdoffs_set); break;
        }
        break;
    case 10:
        call = "zkflexray buffer state";
        switch (c.pick(4)) {
        case 0: drawn{ctrl(), buffer()}(zkflexray_buffer_lock); break;
        case 1: drawn{ctrl(), buffer()}(zkflexray_buffer_unlock); break;
        case 2: drawn{ctrl(), buffer()}(zkflexray_buffer_commit); break;
        default: drawn{ctrl(), buffer()}(zkflexray_buffer_uncommit); break;
        }
        break;
    case 11:
        call = "zkflexray rx buffers";
        switch (c.pick(4)) {
        case 0:
            drawn{ctrl(), buffer(), c.block(bytes), c.size({ZKFLEXRAY_SHADOW}) % (sizeof bytes + 1), c.block(&length),
                  c.block(&status)}(zkflexray_rxbuffer_read);
            break;
        case 1: drawn{ctrl(), buffer()}(zkflexray_rxbuffer_check_full); break;
        case 2:
            drawn{ctrl(), buffer(), c.block(&w32), c.block(&length), c.block(&status)}(zkflexray_frame_status_check);
            break;
        default: drawn{ctrl(), buffer(), c.u32(), c.block(&status)}(zkflexray_check_frame_status_ext); break;
        }
        break;
    case 12:
        call = "zkflexray tx buffers";
        switch (c.pick(5)) {
        case 0:
            drawn{ctrl(), buffer(), c.block(bytes), c.size({ZKFLEXRAY_SHADOW, 254}) % (sizeof bytes + 1)}(
                zkflexray_txbuffer_write);
            break;
        case 1: drawn{ctrl(), c.u32(), c.u32(), c.u32()}(zkflexray_txbuffer_reconfig); break;
        case 2: drawn{ctrl(), buffer()}(zkflexray_txbuffer_empty); break;
        case 3: drawn{ctrl(), buffer(), c.u8(), c.u8()}(zkflexray_txbuffer_enable); break;
        default: drawn{ctrl(), buffer(), c.u8(), c.u8()}(zkflexray_txbuffer_disable); break;
        }
        break;
    case 13:
        call = "zkflexray cluster cycles";
        switch (c.pick(7)) {
        case 0: zkflexray_cluster_cycle_get(cluster_id()); break;
        case 1: zkflexray_cycle_lo_read(); zkflexray_cycle_hi_read(); break;
        case 2: zkflexray_cluster_cycle_lo_read(any<zkflexray_cluster_rec>(CLUSTER)); break;
        case 3: zkflexray_cluster_cycle_hi_read(any<zkflexray_cluster_rec>(CLUSTER)); break;
        case 4: zkflexray_cluster_cyclecount_update(any<zkflexray_cluster_rec>(CLUSTER)); break;
        case 5: zkflexray_cycle_reset_register(c.flag() ? cycle_reset : nullptr); break;
        default:
            drawn{any<zkflexray_cluster_rec>(CLUSTER), c.flag() ? cycle_reset : nullptr}(
                zkflexray_cluster_cycle_reset_register);
            break;
        }
        break;
    case 14:
        call = "zkflexray_dispcycle_init";
        handles->made(DISP, drawn{ctrl(), c.size({1, 64}), c.size({0, 1, 2}), c.real()}(zkflexray_dispcycle_init));
        break;
    case 15:
        call = "zkflexray_syncsvc_init";
        handles->made(SYNC, drawn{any<zkflexray_dispcycle_rec>(DISP), c.size({0, 1, 2}), c.real(), c.real(), c.real()}(
                                zkflexray_syncsvc_init));
        break;
    case 16: {
        call = "zkflexray_syncsvc";
        ts_timestamp t{};
        ts_timestamp_read(&t);
        switch (c.pick(5)) {
        case 0: zkflexray_syncsvc_config(any<zkflexray_syncsvc_rec>(SYNC)); break;
        case 1: drawn{any<zkflexray_syncsvc_rec>(SYNC), c.size({0, 1, 2})}(zkflexray_syncsvc_syncmode_set); break;
        case 2: drawn{any<zkflexray_dispcycle_rec>(DISP), c.block(&w32)}(zkflexray_syncsvc_status_get); break;
        case 3: drawn{any<zkflexray_syncsvc_rec>(SYNC), c.block(&t)}(zkflexray_syncsvc_sync); break;
        default: zkflexray_syncsvc(any<zkflexray_syncsvc_rec>(SYNC), &t); break;
        }
        break;
    }
    case 17:
        call = "zkflexray_clustersync_init";
        handles->made(CSYNC, drawn{cluster_id(), c.u32(), c.u32(), c.u32(), c.u32()}(zkflexray_clustersync_init));
        break;
    case 18:
        call = "zkflexray_clustersync";
        switch (c.pick(12)) {
        case 0: zkflexray_clustersync_svc_get(cluster_id()); break;
        case 1: zkflexray_clustersync_slv_cycle_add(any<zkflexray_clustersync_rec>(CSYNC)); break;
        case 2: drawn{cluster_id(), c.u16(), c.u16(), c.u16()}(zkflexray_clustersync_slv_apply); break;
        case 3: drawn{any<zkflexray_clustersync_rec>(CSYNC), ctrl()}(zkfr_clock_correction_control_slv); break;
        case 4: zkflexray_clustersync_enable(cluster_id()); break;
        case 5: zkflexray_clustersync_disable(cluster_id()); break;
        case 6: zkflexray_clustersync_state_get(cluster_id()); break;
        case 7: zkflexray_clustersync_ratecorrval_get(cluster_id()); break;
        case 8: zkflexray_clustersync_offscorrval_get(cluster_id()); break;
        case 9: zkflexray_clustersync_cyclediff_get(cluster_id()); zkflexray_clustersync_offsdiff_get(cluster_id()); break;
        case 10:
            drawn{cluster_id(), c.block(&w16), c.block(&cycle), c.block(&macrotick)}(zkflexray_clustersync_info_ms_get);
            break;
        default:
            drawn{cluster_id(), c.block(&w16), c.block(&cycle), c.block(&macrotick)}(zkflexray_clustersync_info_slv_get);
            break;
        }
        break;
    case 19:
        call = "zkflexray_ctrl_wup_rxparam_set";
        drawn{ctrl(), c.u32(), c.u32(), c.u32()}(zkflexray_ctrl_wup_rxparam_set);
        break;
    default:
        call = "the model's cycle goes on";
        board::cpu_poll();
        break;
    }
    fuzz_after_call(call, *handles, c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static fuzz_handles h(KINDS);
    handles = &h;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_calls c(data, size);
    in = &c;
    fuzz_on_fresh_board(c, *handles, {}, ENDS, [] {
        board::cpu_set_poll_step(board::time_rate() / 1000);
        board::flexray_model_reset();
        zkflexray_forget();
        driver = board::flexray_model_driver(MODULE_ID);
    }, step);
    return 0;
}
