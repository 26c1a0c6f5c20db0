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

// The calls whose description says they end the application, one by one:
// creation and start-up failures, a null controller where the description
// names it, a refused buffer lock, a shadow the memory cannot hold (the
// module's error handler stops); not the model's cycle.
const fuzz_ends ENDS = {
    "zkflexray_clustercycle_init", "zkflexray_clustercycle_init_mb", "zkflexray_ctrl_init",
    "zkflexray_dispcycle_init", "zkflexray_syncsvc_init", "zkflexray_clustersync_init", "zkflexray_ctrl_start",
    "zkflexray_ctrl_start_cmde", "zkflexray_status_info_register", "zkflexray_subint_register",
    "zkflexray_buffer_lock", "zkflexray_rxbuffer_register", "zkflexray_txbuffer_register",
    // every other operation requires a valid record: a record that is none
    // of the module's, or a missing output, ends as a parameter not initialised (103)
    "zkflexray_ctrl_idx_set", "zkflexray_ctrl_cluster_id_get", "zkflexray_ctrl_reset", "zkflexray_ctrl_restart",
    "zkflexray_ctrl_startup", "zkflexray_config_begin", "zkflexray_config_end", "zkflexray_ready_set",
    "zkflexray_halt_set", "zkflexray_ctrl_error_check", "zkflexray_ctrl_upstream_start",
    "zkflexray_ctrl_upstream_stop", "zkflexray_dummy_buffer_access_enable", "zkflexray_dummy_buffer_access_disable",
    "zkflexray_termination_set", "zkflexray_feedthrough_set", "zkflexray_chi_version_check",
    "zkflexray_protstatus_read", "zkflexray_get_last_protstatus", "zkflexray_cycle_time_read",
    "zkflexray_cycle_counter_read", "zkflexray_global_time_read", "zkflexray_global_time_rd_fast",
    "zkflexray_channel_status_count_read", "zkflexray_status_info_read", "zkflexray_ch_status_read",
    "zkflexray_int_status_read", "zkflexray_int_status_clear", "zkflexray_int_enable", "zkflexray_int_disable",
    "zkflexray_timer0_set", "zkflexray_timer1_set", "zkflexray_slotcount_read", "zkflexray_slotcount_condition_set",
    "zkflexray_slotcount_condition_get", "zkflexray_slotcount_reset", "zkflexray_slotcount_restart",
    "zkflexray_ctrl_read16", "zkflexray_ctrl_read32", "zkflexray_ctrl_write16", "zkflexray_ctrl_write32",
    "zkflexray_ctrl_block_read16", "zkflexray_ctrl_block_write16", "zkflexray_ctrl_block_read32",
    "zkflexray_ctrl_block_write32", "zkflexray_ctrl_wait_till_clr32", "zkflexray_buffer_config_begin",
    "zkflexray_buffer_config_end", "zkflexray_eray_buffer_config", "zkflexray_bufferdoffs_set",
    "zkflexray_buffer_unlock", "zkflexray_buffer_commit", "zkflexray_buffer_uncommit", "zkflexray_rxbuffer_read",
    "zkflexray_rxbuffer_check_full", "zkflexray_frame_status_check", "zkflexray_check_frame_status_ext",
    "zkflexray_txbuffer_write", "zkflexray_txbuffer_reconfig", "zkflexray_txbuffer_empty",
    "zkflexray_txbuffer_enable", "zkflexray_txbuffer_disable", "zkflexray_cluster_cycle_lo_read",
    "zkflexray_cluster_cycle_hi_read", "zkflexray_cluster_cyclecount_update",
    "zkflexray_cluster_cycle_reset_register", "zkflexray_syncsvc_config", "zkflexray_syncsvc_syncmode_set",
    "zkflexray_syncsvc_status_get", "zkflexray_syncsvc_sync", "zkflexray_syncsvc",
    "zkflexray_clustersync_slv_cycle_add", "zkfr_clock_correction_control_slv", "zkflexray_ctrl_wup_rxparam_set",
    // the per-id cluster synchronisation calls require a set-up record for the id
    "zkflexray_clustersync_slv_apply", "zkflexray_clustersync_enable", "zkflexray_clustersync_disable",
    "zkflexray_clustersync_state_get", "zkflexray_clustersync_ratecorrval_get", "zkflexray_clustersync_offscorrval_get",
    "zkflexray_clustersync_cyclediff_get", "zkflexray_clustersync_offsdiff_get", "zkflexray_clustersync_info_ms_get",
    "zkflexray_clustersync_info_slv_get",
};

// The driver record fetched for each input is asked for under this id, and
// zkflexray_subint_register gets the same number on one of its two paths. Both must go on using
// this constant, or the subinterrupt registrations would no longer name the module the driver
// stands for.
constexpr uint32_t MODULE_ID = 0x77;
// Each value is the index of one sort of record in handles. KINDS has to stay last, because its
// value, 6, is the number of sorts handed to the fuzz_handles constructor; a new sort goes in
// before it.
enum kind : unsigned { CTRL, CLUSTER, STATUS, DISP, SYNC, CSYNC, KINDS };

// Points at the reader on the stack of the running LLVMFuzzerTestOneInput, so it is valid only
// until that function returns. It is global because cycle_reset takes no arguments and has no
// other way to the input.
fuzz_calls *in;
// Set once in LLVMFuzzerInitialize to an object that lives as long as the process. The records
// that init and register calls return go in through made and come out again through any.
fuzz_handles *handles;
// Fetched again for each input, after the model has been reset. Only zkflexray_ctrl_init uses it.
zkflexray_driver_rec *driver;
// Shared data area for the block, interrupt status, receive and transmit calls. Its size is the
// largest block transfer, 256 words of 32 bits; the limits on count and on the buffer lengths in
// step depend on it.
uint8_t bytes[1024];

// Declared ahead because the two functions need each other: cycle_reset runs step, and step
// registers cycle_reset.
void step();
// Has the bare signature that the cycle-reset registrations take. It hands step to the current
// reader, so API calls can also be made from inside a callback, while an outer step is still in
// the middle of its own call.
void cycle_reset() { in->nested(step); }

// T and k have to name the same sort of record. The static_cast checks nothing at run time, so a
// wrong pair would compile and pass one sort of record off as another. The site is handed on, so
// that the draw sees the one from the outer call and not a default made here.
template <typename T>
T *any(unsigned k, fuzz_site at = {})
{
    return static_cast<T *>(handles->any(*in, k, at));
}
// Each use draws anew, so two calls in a row, or two arguments of one call, need not get the same
// controller.
zkflexray_ctrl_rec *ctrl(fuzz_site at = {}) { return any<zkflexray_ctrl_rec>(CTRL, at); }
// Nothing is cut to the valid range here: numbers past the last buffer are meant to reach the API,
// whose own check is under test.
uint32_t buffer(fuzz_site at = {}) { return in->size({ZKFLEXRAY_BUFFERS, 0, 1}, at); }
uint32_t cluster_id(fuzz_site at = {}) { return in->size({0, 3, 4}, at); }

// Makes one choice from the input and the call or pair of calls that belongs to it. The name is
// put into call before the call is made, so it is already there if the call ends the application
// and never returns. The names must be spelt as in ENDS, where the calls that may end that way are
// listed.
void step()
{
    fuzz_calls &c = *in;
    fuzz_call call;
    // Targets for the output parameters, zeroed for each step. A step run from cycle_reset has its
    // own set, so it cannot overwrite those of the call it interrupts.
    uint16_t w16 = 0, cycle = 0, macrotick = 0;
    uint32_t w32 = 0, length = 0, status = 0;
    // Of the numbers 0 to 29, only 0 to 19 have a case. The other ten go to the default, so about
    // a third of the even draws let the model's time run between API calls. Changing the bound or
    // the case numbers gives saved inputs another meaning.
    switch (c.pick(30)) {
    case 0:
        // Both ways of creating a cluster store their result under the same sort, so later calls
        // meet records from either.
        if (c.flag()) {
            call = "zkflexray_clustercycle_init";
            // The braces of drawn matter: C++ evaluates a braced list from left to right, but
            // leaves the order of ordinary call arguments to the compiler. With several draws in a
            // plain call, the same input could turn into different calls in different builds. Any
            // call with more than one draw needs this form or separate statements.
            handles->made(CLUSTER, drawn{c.size({5000, 16000}), c.real()}(zkflexray_clustercycle_init));
        } else {
            call = "zkflexray_clustercycle_init_mb";
            handles->made(CLUSTER, drawn{c.size({5000}), cluster_id(), c.real()}(zkflexray_clustercycle_init_mb));
        }
        break;
    case 1:
        call = "zkflexray_ctrl_init";
        // The driver record is the controller driver's own table of entry
        // points (a function pointer in all but name): the real one, or none.
        {
            // Null comes up for one of the eight values of pick, often enough to test the refusal
            // without blocking most creations. The driver and the value are drawn in statements of
            // their own, which leaves the cluster as the only draw inside the call and so fixes
            // the order.
            zkflexray_driver_rec *const d = c.pick(8) ? driver : nullptr;
            const uint32_t value = c.size({0, 1});
            handles->made(CTRL, zkflexray_ctrl_init(d, value, any<zkflexray_cluster_rec>(CLUSTER)));
        }
        break;
    case 2:
        // In the inner switches the default is simply the last choice: here 0 to 10 have cases and
        // it takes 11 alone. A new case needs a larger pick bound as well; a case 11 under
        // pick(12) would leave the default unreachable.
        switch (c.pick(12)) {
        case 0:
            call = "zkflexray_ctrl_idx_set";
            drawn{ctrl(), c.size({0, 3, 4})}(zkflexray_ctrl_idx_set);
            break;
        case 1:
            call = "zkflexray_ctrl_cluster_id_get";
            // A plain call is enough here, as with the other calls that have a single draw: there
            // is no second one whose order could change.
            zkflexray_ctrl_cluster_id_get(ctrl());
            break;
        case 2:
            call = "zkflexray_ctrl_start";
            zkflexray_ctrl_start(ctrl());
            break;
        case 3:
            call = "zkflexray_ctrl_start_cmde";
            drawn{ctrl(), c.size({1, 8})}(zkflexray_ctrl_start_cmde);
            break;
        case 4:
            call = "zkflexray_ctrl_reset";
            zkflexray_ctrl_reset(ctrl());
            break;
        case 5:
            call = "zkflexray_ctrl_restart";
            drawn{ctrl(), c.u32()}(zkflexray_ctrl_restart);
            break;
        case 6:
            call = "zkflexray_ctrl_startup";
            drawn{ctrl(), c.u32()}(zkflexray_ctrl_startup);
            break;
        case 7:
            call = "zkflexray_config_begin";
            zkflexray_config_begin(ctrl());
            break;
        case 8:
            call = "zkflexray_config_end";
            zkflexray_config_end(ctrl());
            break;
        case 9:
            call = "zkflexray_ready_set";
            zkflexray_ready_set(ctrl());
            break;
        case 10:
            call = "zkflexray_halt_set";
            zkflexray_halt_set(ctrl());
            break;
        default:
            call = "zkflexray_ctrl_error_check";
            zkflexray_ctrl_error_check(ctrl());
            break;
        }
        break;
    case 3:
        switch (c.pick(7)) {
        case 0:
            call = "zkflexray_ctrl_upstream_start";
            zkflexray_ctrl_upstream_start(ctrl());
            break;
        case 1:
            call = "zkflexray_ctrl_upstream_stop";
            zkflexray_ctrl_upstream_stop(ctrl());
            break;
        case 2:
            call = "zkflexray_dummy_buffer_access_enable";
            zkflexray_dummy_buffer_access_enable(ctrl());
            break;
        case 3:
            call = "zkflexray_dummy_buffer_access_disable";
            zkflexray_dummy_buffer_access_disable(ctrl());
            break;
        case 4:
            call = "zkflexray_termination_set";
            drawn{ctrl(), c.size({1}), c.size({1})}(zkflexray_termination_set);
            break;
        case 5:
            call = "zkflexray_feedthrough_set";
            drawn{ctrl(), c.size({1}), c.size({1})}(zkflexray_feedthrough_set);
            break;
        default:
            call = "zkflexray_chi_version_check";
            drawn{ctrl(), c.u32()}(zkflexray_chi_version_check);
            break;
        }
        break;
    case 4:
        switch (c.pick(7)) {
        case 0:
            call = "zkflexray_protstatus_read";
            // The result is dropped, as with the other reads: step compares no returned value.
            // What it exercises is that the call copes with its arguments in whatever state the
            // earlier calls left behind.
            zkflexray_protstatus_read(ctrl());
            break;
        case 1:
            call = "zkflexray_get_last_protstatus";
            zkflexray_get_last_protstatus(ctrl());
            break;
        case 2:
            call = "zkflexray_cycle_time_read";
            zkflexray_cycle_time_read(ctrl());
            break;
        case 3:
            call = "zkflexray_cycle_counter_read";
            zkflexray_cycle_counter_read(ctrl());
            break;
        case 4:
            call = "zkflexray_global_time_read";
            drawn{ctrl(), c.block(&cycle), c.block(&macrotick)}(zkflexray_global_time_read);
            break;
        case 5:
            call = "zkflexray_global_time_rd_fast";
            drawn{ctrl(), c.block(&cycle), c.block(&macrotick)}(zkflexray_global_time_rd_fast);
            break;
        default:
            call = "zkflexray_channel_status_count_read";
            drawn{ctrl(), c.size({1, 2})}(zkflexray_channel_status_count_read);
            break;
        }
        break;
    case 5:
        switch (c.pick(3)) {
        case 0:
            call = "zkflexray_status_info_register";
            // The only source of STATUS records. The two reads below can get a live one only after
            // this call has returned it.
            handles->made(STATUS, zkflexray_status_info_register(ctrl()));
            break;
        case 1:
            call = "zkflexray_status_info_read";
            zkflexray_status_info_read(any<zkflexray_status_info_rec>(STATUS));
            break;
        default:
            call = "zkflexray_ch_status_read";
            drawn{any<zkflexray_status_info_rec>(STATUS), c.size({1, 2})}(zkflexray_ch_status_read);
            break;
        }
        break;
    case 6:
        switch (c.pick(5)) {
        case 0:
            call = "zkflexray_int_status_read";
            drawn{ctrl(), c.block(bytes)}(zkflexray_int_status_read);
            break;
        case 1:
            call = "zkflexray_int_status_clear";
            drawn{ctrl(), c.u16()}(zkflexray_int_status_clear);
            break;
        case 2:
            call = "zkflexray_int_enable";
            drawn{ctrl(), c.u32()}(zkflexray_int_enable);
            break;
        case 3:
            call = "zkflexray_int_disable";
            drawn{ctrl(), c.u32()}(zkflexray_int_disable);
            break;
        default:
            call = "zkflexray_subint_register";
            // Half of the flag's outcomes use the id the driver was made with, since a free 32-bit
            // number would hit it only by luck. The u32 is drawn only on the other path, so the
            // two paths use up different amounts of input.
            drawn{c.flag() ? MODULE_ID : c.u32(), c.size({0, 4}), c.u32()}(zkflexray_subint_register);
            break;
        }
        break;
    case 7:
        switch (c.pick(7)) {
        case 0:
            call = "zkflexray_timer0_set";
            drawn{ctrl(), c.u16(), c.u16(), c.u16()}(zkflexray_timer0_set);
            break;
        case 1:
            call = "zkflexray_timer1_set";
            drawn{ctrl(), c.u16(), c.u16(), c.u16()}(zkflexray_timer1_set);
            break;
        case 2:
            call = "zkflexray_slotcount_read";
            drawn{ctrl(), c.size({1, 4})}(zkflexray_slotcount_read);
            break;
        case 3:
            call = "zkflexray_slotcount_condition_set";
            drawn{ctrl(), c.size({1, 4}), c.u16()}(zkflexray_slotcount_condition_set);
            break;
        case 4:
            call = "zkflexray_slotcount_condition_get";
            drawn{ctrl(), c.size({1, 4})}(zkflexray_slotcount_condition_get);
            break;
        case 5:
            call = "zkflexray_slotcount_reset";
            drawn{ctrl(), c.size({1, 4})}(zkflexray_slotcount_reset);
            break;
        default:
            call = "zkflexray_slotcount_restart";
            drawn{ctrl(), c.size({1, 4})}(zkflexray_slotcount_restart);
            break;
        }
        break;
    // The braces close the scope of offset and count. Without them the later case labels would
    // jump past initialised variables, which C++ does not allow.
    case 8: {
        // Offset and count are drawn before the choice of call, even for the single reads and
        // writes that ignore count, so the input has the same layout for all nine calls.
        const uint32_t offset = c.size({0x800, 0x1000, 0x10000});
        // The remainder keeps count between 0 and 256, so that 256 words of 32 bits just fill the
        // 1024 bytes. 256 stays as it is, 257 becomes 0 and 300 becomes 43. Empty blocks are thus
        // tried too. The offset gets no such limit, because checking it is the API's task.
        const uint32_t count = c.size({1, 256}) % 257;
        switch (c.pick(9)) {
        case 0:
            call = "zkflexray_ctrl_read16";
            drawn{ctrl(), offset, c.block(&w16)}(zkflexray_ctrl_read16);
            break;
        case 1:
            call = "zkflexray_ctrl_read32";
            drawn{ctrl(), offset, c.block(&w32)}(zkflexray_ctrl_read32);
            break;
        case 2:
            call = "zkflexray_ctrl_write16";
            drawn{ctrl(), offset, c.u16()}(zkflexray_ctrl_write16);
            break;
        case 3:
            call = "zkflexray_ctrl_write32";
            drawn{ctrl(), offset, c.u32()}(zkflexray_ctrl_write32);
            break;
        case 4:
            call = "zkflexray_ctrl_block_read16";
            drawn{ctrl(), offset, count, c.block(reinterpret_cast<uint16_t *>(bytes))}(zkflexray_ctrl_block_read16);
            break;
        case 5:
            call = "zkflexray_ctrl_block_write16";
            // The source is the area that the reading calls also use as their target, so a block
            // write can send out what an earlier read left there.
            drawn{ctrl(), offset, count, c.block(reinterpret_cast<uint16_t *>(bytes))}(zkflexray_ctrl_block_write16);
            break;
        case 6:
            call = "zkflexray_ctrl_block_read32";
            drawn{ctrl(), offset, count, c.block(reinterpret_cast<uint32_t *>(bytes))}(zkflexray_ctrl_block_read32);
            break;
        case 7:
            call = "zkflexray_ctrl_block_write32";
            drawn{ctrl(), offset, count, c.block(reinterpret_cast<uint32_t *>(bytes))}(zkflexray_ctrl_block_write32);
            break;
        default:
            call = "zkflexray_ctrl_wait_till_clr32";
            drawn{ctrl(), offset, c.u32()}(zkflexray_ctrl_wait_till_clr32);
            break;
        }
        break;
    }
    case 9:
        switch (c.pick(6)) {
        case 0:
            call = "zkflexray_rxbuffer_register";
            // The length is not cut down here, unlike in the read and write calls below: only a
            // number is passed and no memory of this file stands behind it, so lengths that are
            // far too large may go through.
            drawn{ctrl(), buffer(), c.size({ZKFLEXRAY_SHADOW, 254})}(zkflexray_rxbuffer_register);
            break;
        case 1:
            call = "zkflexray_txbuffer_register";
            drawn{ctrl(), buffer(), c.size({ZKFLEXRAY_SHADOW, 254})}(zkflexray_txbuffer_register);
            break;
        case 2:
            call = "zkflexray_buffer_config_begin";
            zkflexray_buffer_config_begin(ctrl());
            break;
        case 3:
            call = "zkflexray_buffer_config_end";
            zkflexray_buffer_config_end(ctrl());
            break;
        case 4:
            call = "zkflexray_eray_buffer_config";
            drawn{ctrl(), c.u32(), c.u32(), c.u32(), c.u32()}(zkflexray_eray_buffer_config);
            break;
        default:
            call = "zkflexray_bufferdoffs_set";
            drawn{ctrl(), c.u32(), c.u32()}(zkflexray_bufferdoffs_set);
            break;
        }
        break;
    case 10:
        // No lock state is kept on this side. The input may unlock what was never locked, lock
        // twice or commit a buffer without writing it, and the buffer number is drawn anew each
        // time.
        switch (c.pick(4)) {
        case 0:
            call = "zkflexray_buffer_lock";
            drawn{ctrl(), buffer()}(zkflexray_buffer_lock);
            break;
        case 1:
            call = "zkflexray_buffer_unlock";
            drawn{ctrl(), buffer()}(zkflexray_buffer_unlock);
            break;
        case 2:
            call = "zkflexray_buffer_commit";
            drawn{ctrl(), buffer()}(zkflexray_buffer_commit);
            break;
        default:
            call = "zkflexray_buffer_uncommit";
            drawn{ctrl(), buffer()}(zkflexray_buffer_uncommit);
            break;
        }
        break;
    case 11:
        switch (c.pick(4)) {
        case 0:
            call = "zkflexray_rxbuffer_read";
            // The length tells the module how much room bytes has, so it must never be more than
            // 1024. The remainder by 1025 allows 0 to 1024: 1024 stays, 1025 becomes 0 and 2000
            // becomes 975. Without it an overrun would be the fuzzer's own mistake and say nothing
            // about the module.
            drawn{ctrl(), buffer(), c.block(bytes), c.size({ZKFLEXRAY_SHADOW}) % (sizeof bytes + 1), c.block(&length),
                  c.block(&status)}(zkflexray_rxbuffer_read);
            break;
        case 1:
            call = "zkflexray_rxbuffer_check_full";
            drawn{ctrl(), buffer()}(zkflexray_rxbuffer_check_full);
            break;
        case 2:
            call = "zkflexray_frame_status_check";
            drawn{ctrl(), buffer(), c.block(&w32), c.block(&length), c.block(&status)}(zkflexray_frame_status_check);
            break;
        default:
            call = "zkflexray_check_frame_status_ext";
            drawn{ctrl(), buffer(), c.u32(), c.block(&status)}(zkflexray_check_frame_status_ext);
            break;
        }
        break;
    case 12:
        switch (c.pick(5)) {
        case 0:
            call = "zkflexray_txbuffer_write";
            // Same limit as for the receive read, but here the module reads from bytes: a longer
            // length would make it read past the end of the array.
            drawn{ctrl(), buffer(), c.block(bytes), c.size({ZKFLEXRAY_SHADOW, 254}) % (sizeof bytes + 1)}(
                zkflexray_txbuffer_write);
            break;
        case 1:
            call = "zkflexray_txbuffer_reconfig";
            drawn{ctrl(), c.u32(), c.u32(), c.u32()}(zkflexray_txbuffer_reconfig);
            break;
        case 2:
            call = "zkflexray_txbuffer_empty";
            drawn{ctrl(), buffer()}(zkflexray_txbuffer_empty);
            break;
        case 3:
            call = "zkflexray_txbuffer_enable";
            drawn{ctrl(), buffer(), c.u8(), c.u8()}(zkflexray_txbuffer_enable);
            break;
        default:
            call = "zkflexray_txbuffer_disable";
            drawn{ctrl(), buffer(), c.u8(), c.u8()}(zkflexray_txbuffer_disable);
            break;
        }
        break;
    case 13:
        switch (c.pick(7)) {
        case 0:
            call = "zkflexray_cluster_cycle_get";
            // This name is not in ENDS: the call has to come back for every id, including those
            // past the limit.
            zkflexray_cluster_cycle_get(cluster_id());
            break;
        case 1:
            call = "zkflexray_cycle_lo_read";
            zkflexray_cycle_lo_read();
            // This branch makes two calls, and the one at the end of step covers only the second.
            // The first needs its own check here, before its name is overwritten.
            fuzz_after_call(call, *handles, c);
            call = "zkflexray_cycle_hi_read";
            zkflexray_cycle_hi_read();
            break;
        case 2:
            call = "zkflexray_cluster_cycle_lo_read";
            zkflexray_cluster_cycle_lo_read(any<zkflexray_cluster_rec>(CLUSTER));
            break;
        case 3:
            call = "zkflexray_cluster_cycle_hi_read";
            zkflexray_cluster_cycle_hi_read(any<zkflexray_cluster_rec>(CLUSTER));
            break;
        case 4:
            call = "zkflexray_cluster_cyclecount_update";
            zkflexray_cluster_cyclecount_update(any<zkflexray_cluster_rec>(CLUSTER));
            break;
        case 5:
            call = "zkflexray_cycle_reset_register";
            // Once cycle_reset is registered, a later call can enter step again before it has
            // finished itself. Null is passed as well, as the other value a caller may hand over.
            zkflexray_cycle_reset_register(c.flag() ? cycle_reset : nullptr);
            break;
        default:
            call = "zkflexray_cluster_cycle_reset_register";
            drawn{any<zkflexray_cluster_rec>(CLUSTER), c.flag() ? cycle_reset : nullptr}(
                zkflexray_cluster_cycle_reset_register);
            break;
        }
        break;
    case 14:
        call = "zkflexray_dispcycle_init";
        // Records build on each other: a controller takes a cluster, a display cycle takes a
        // controller and a synchronisation service takes a display cycle. A service call with live
        // records all the way down therefore needs four successful creations first, in that order.
        handles->made(DISP, drawn{ctrl(), c.size({1, 64}), c.size({0, 1, 2}), c.real()}(zkflexray_dispcycle_init));
        break;
    case 15:
        call = "zkflexray_syncsvc_init";
        handles->made(SYNC, drawn{any<zkflexray_dispcycle_rec>(DISP), c.size({0, 1, 2}), c.real(), c.real(), c.real()}(
                                zkflexray_syncsvc_init));
        break;
    case 16: {
        ts_timestamp t{};
        // Read before the choice, so that the two synchronising calls get a time that fits the
        // board's clock. The other three leave it unused.
        ts_timestamp_read(&t);
        switch (c.pick(5)) {
        case 0:
            call = "zkflexray_syncsvc_config";
            zkflexray_syncsvc_config(any<zkflexray_syncsvc_rec>(SYNC));
            break;
        case 1:
            call = "zkflexray_syncsvc_syncmode_set";
            drawn{any<zkflexray_syncsvc_rec>(SYNC), c.size({0, 1, 2})}(zkflexray_syncsvc_syncmode_set);
            break;
        case 2:
            call = "zkflexray_syncsvc_status_get";
            // Takes a display cycle record, unlike its neighbours, which take the service record.
            // The template argument and the index have to change together.
            drawn{any<zkflexray_dispcycle_rec>(DISP), c.block(&w32)}(zkflexray_syncsvc_status_get);
            break;
        case 3:
            call = "zkflexray_syncsvc_sync";
            drawn{any<zkflexray_syncsvc_rec>(SYNC), c.block(&t)}(zkflexray_syncsvc_sync);
            break;
        default:
            call = "zkflexray_syncsvc";
            // Here the address of t is passed directly, so this call gets a real timestamp each
            // time, while zkflexray_syncsvc_sync gets its pointer through block.
            zkflexray_syncsvc(any<zkflexray_syncsvc_rec>(SYNC), &t);
            break;
        }
        break;
    }
    case 17:
        call = "zkflexray_clustersync_init";
        // The record is kept under CSYNC, but many calls in the next case look it up by cluster id
        // instead. Those get past their check only if this call has run for the same id before.
        handles->made(CSYNC, drawn{cluster_id(), c.u32(), c.u32(), c.u32(), c.u32()}(zkflexray_clustersync_init));
        break;
    case 18:
        switch (c.pick(12)) {
        case 0:
            call = "zkflexray_clustersync_svc_get";
            zkflexray_clustersync_svc_get(cluster_id());
            break;
        case 1:
            call = "zkflexray_clustersync_slv_cycle_add";
            zkflexray_clustersync_slv_cycle_add(any<zkflexray_clustersync_rec>(CSYNC));
            break;
        case 2:
            call = "zkflexray_clustersync_slv_apply";
            drawn{cluster_id(), c.u16(), c.u16(), c.u16()}(zkflexray_clustersync_slv_apply);
            break;
        case 3:
            call = "zkfr_clock_correction_control_slv";
            // The synchronisation record and the controller are drawn independently, so they may
            // well belong to different clusters.
            drawn{any<zkflexray_clustersync_rec>(CSYNC), ctrl()}(zkfr_clock_correction_control_slv);
            break;
        case 4:
            call = "zkflexray_clustersync_enable";
            zkflexray_clustersync_enable(cluster_id());
            break;
        case 5:
            call = "zkflexray_clustersync_disable";
            zkflexray_clustersync_disable(cluster_id());
            break;
        case 6:
            call = "zkflexray_clustersync_state_get";
            zkflexray_clustersync_state_get(cluster_id());
            break;
        case 7:
            call = "zkflexray_clustersync_ratecorrval_get";
            zkflexray_clustersync_ratecorrval_get(cluster_id());
            break;
        case 8:
            call = "zkflexray_clustersync_offscorrval_get";
            zkflexray_clustersync_offscorrval_get(cluster_id());
            break;
        case 9:
            call = "zkflexray_clustersync_cyclediff_get";
            zkflexray_clustersync_cyclediff_get(cluster_id());
            // Checks the first call of this pair on its own, as for the two cycle reads above.
            fuzz_after_call(call, *handles, c);
            call = "zkflexray_clustersync_offsdiff_get";
            zkflexray_clustersync_offsdiff_get(cluster_id());
            break;
        case 10:
            call = "zkflexray_clustersync_info_ms_get";
            drawn{cluster_id(), c.block(&w16), c.block(&cycle), c.block(&macrotick)}(zkflexray_clustersync_info_ms_get);
            break;
        default:
            call = "zkflexray_clustersync_info_slv_get";
            drawn{cluster_id(), c.block(&w16), c.block(&cycle), c.block(&macrotick)}(zkflexray_clustersync_info_slv_get);
            break;
        }
        break;
    case 19:
        call = "zkflexray_ctrl_wup_rxparam_set";
        drawn{ctrl(), c.u32(), c.u32(), c.u32()}(zkflexray_ctrl_wup_rxparam_set);
        break;
    default:
        // A description instead of a function name, and not in ENDS: letting the model run on is
        // no reason for the application to end.
        call = "the model's cycle goes on";
        board::cpu_poll();
        break;
    }
    // Reached by each path whose call came back. A call that ends the application does not get
    // here.
    fuzz_after_call(call, *handles, c);
}

}  // namespace

// libFuzzer calls this once, before the first input, so handles is set by the time any step runs.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Static, because the global pointer to it is used long after this function has returned.
    static fuzz_handles h(KINDS);
    handles = &h;
    return 0;
}

// Runs one input: it builds the reader, publishes it through in, and then has step run on a
// freshly prepared board. The pointer must be set before the run starts, since step and
// cycle_reset read the input through it from the first call on.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_calls c(data, size);
    in = &c;
    // The set-up function captures nothing and can reach only the globals of this file, which is
    // why driver is one of them.
    fuzz_on_fresh_board(c, *handles, {}, ENDS, [] {
        // Each poll step is a thousandth of the time rate: a rate of 1000000 gives 1000. The
        // division is in whole numbers, so a rate below 1000 would give 0.
        board::cpu_set_poll_step(board::time_rate() / 1000);
        board::flexray_model_reset();
        zkflexray_forget();
        // Fetched after the model's reset, so that the controllers of this input work with the
        // model in its new state.
        driver = board::flexray_model_driver(MODULE_ID);
    }, step);
    // libFuzzer expects 0 for an input that was handled normally, and that includes inputs cut
    // short by an allowed end of the application.
    return 0;
}
