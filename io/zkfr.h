// The FlexRay communication module: controllers reached only through their
// driver's operations table (platform/flexray_driver.h), their clusters,
// message buffers with transmit shadows, cycle counting, synchronisation of
// the board's time to the FlexRay global time, and the time record the host
// fetches. Failures end in the module's error handler (module 30).
#pragma once

#include <cstdint>

#include "io/zkio.h"
#include "kernel/ts.h"
#include "platform/flexray_driver.h"

// The kinds of record this module makes; a record is used only while the
// module's own lists name it as a live record of the kind expected.
enum zkfr_kind : uint32_t { ZKFR_BLOCK, ZKFR_CLUSTER, ZKFR_DISPCYCLE, ZKFR_SYNCSVC, ZKFR_STATUS_INFO, ZKFR_CLUSTERSYNC };

// `c` when it is a controller this module created and has not released;
// anything else (null, another record, any block, a released controller)
// is never read: error 103 naming `function` ends the application.
zkflexray_ctrl_rec *zkfr_ctrl(zkflexray_ctrl_rec *c, const char *function);
// The same for the module's own records of `kind`; `param` names the argument.
void *zkfr_record(const void *record, zkfr_kind kind, const char *function, const char *param);
template <typename T>
T *zkfr_checked(T *record, zkfr_kind kind, const char *function, const char *param)
{
    return static_cast<T *>(zkfr_record(record, kind, function, param));
}

// One driver operation through the table of the controller `c` checked for `function`.
inline uint32_t zkfr_call(zkflexray_ctrl_rec *c, unsigned slot, void *block, const char *function)
{
    c = zkfr_ctrl(c, function);
    return c->ops->op[slot](c, block);
}

struct zkflexray_cluster_rec {
    double macrotick;          // seconds per macrotick
    uint32_t cycle_length;     // macroticks per cycle
    uint32_t display_cycles;   // cycles per display period - 1
    uint32_t cluster_id;
    uint32_t cycle_lo, cycle_hi, cycle_prev;
    uint32_t ctrl_count;
    void (*reset)();
    zkflexray_ctrl_rec **ctrls;
};

enum : uint32_t {
    ZKFLEXRAY_BUFFERS = 128,
    ZKFLEXRAY_SHADOW = 256,  // bytes of a transmit buffer's shadow
    ZKFLEXRAY_BUF_RX = 1,
    ZKFLEXRAY_BUF_TX = 2,
    ZKFLEXRAY_STATUS_DECLARED = 0xC00,
    ZKFLEXRAY_STATUS_WRITTEN = 0x08000003,
};

struct zkflexray_buffer_entry {
    uint32_t kind;
    uint32_t length;
    uint32_t status;
    uint8_t *data;
};

struct zkflexray_dispcycle_rec {
    zkflexray_cluster_rec *cluster;
    zkflexray_ctrl_rec *ctrl;
    uint32_t period;  // macroticks
    uint32_t fine_sync;
    double offset;
    uint32_t mode;
};

struct zkflexray_syncsvc_rec {
    zkflexray_dispcycle_rec *disp;
    double rest, sync_point, limit, window, tb_offset, last_correction;
    double history[10];
    uint32_t target_macrotick;
    uint32_t mode;
    uint16_t last_macrotick, macrotick_offset;
    uint32_t target_cycle;
};

extern "C" {
extern zkflexray_ctrl_rec **zkflexray_ctrl_map;
extern uint32_t zkflexray_no_of_ctrl;
extern uint32_t zkflexray_channel_sim;
extern uint32_t zkflexray_cycle_info[3];
extern zkflexray_cluster_rec *zkflexray_cluster_cycle_arr[4];
extern zkflexray_ctrl_rec *zkfr_time_src_ctrl;
}

// ---- controllers ----
zkflexray_ctrl_rec *zkflexray_ctrl_init(zkflexray_driver_rec *driver, uint32_t value, zkflexray_cluster_rec *cluster,
                                        uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0, uint32_t a4 = 0,
                                        uint32_t a5 = 0);
zkflexray_ctrl_rec *zkflexray_ctrl_idx_set(zkflexray_ctrl_rec *ctrl, uint32_t index);
uint32_t zkflexray_ctrl_cluster_id_get(zkflexray_ctrl_rec *ctrl);
uint32_t zkflexray_ctrl_start(zkflexray_ctrl_rec *ctrl);
uint32_t zkflexray_ctrl_start_cmde(zkflexray_ctrl_rec *ctrl, uint32_t command);
uint32_t zkflexray_ctrl_reset(zkflexray_ctrl_rec *ctrl);
uint32_t zkflexray_ctrl_restart(zkflexray_ctrl_rec *ctrl, uint32_t argument);
uint32_t zkflexray_ctrl_startup(zkflexray_ctrl_rec *ctrl, uint32_t argument);
uint32_t zkflexray_config_begin(zkflexray_ctrl_rec *ctrl);
uint32_t zkflexray_config_end(zkflexray_ctrl_rec *ctrl);
uint32_t zkflexray_ready_set(zkflexray_ctrl_rec *ctrl);
uint32_t zkflexray_halt_set(zkflexray_ctrl_rec *ctrl);
uint32_t zkflexray_ctrl_error_check(zkflexray_ctrl_rec *ctrl);
uint32_t zkflexray_ctrl_upstream_start(zkflexray_ctrl_rec *ctrl);
uint32_t zkflexray_ctrl_upstream_stop(zkflexray_ctrl_rec *ctrl);
uint32_t zkflexray_dummy_buffer_access_enable(zkflexray_ctrl_rec *ctrl);
uint32_t zkflexray_dummy_buffer_access_disable(zkflexray_ctrl_rec *ctrl);
uint32_t zkflexray_termination_set(zkflexray_ctrl_rec *ctrl, uint32_t a, uint32_t b);
uint32_t zkflexray_feedthrough_set(zkflexray_ctrl_rec *ctrl, uint32_t a, uint32_t b);
uint32_t zkflexray_chi_version_check(zkflexray_ctrl_rec *ctrl, uint32_t version);
uint16_t zkflexray_protstatus_read(zkflexray_ctrl_rec *ctrl);
uint32_t zkflexray_get_last_protstatus(zkflexray_ctrl_rec *ctrl);
uint16_t zkflexray_cycle_time_read(zkflexray_ctrl_rec *ctrl);
uint16_t zkflexray_cycle_counter_read(zkflexray_ctrl_rec *ctrl);
uint32_t zkflexray_global_time_read(zkflexray_ctrl_rec *ctrl, uint16_t *cycle, uint16_t *macrotick);
uint32_t zkflexray_global_time_rd_fast(zkflexray_ctrl_rec *ctrl, uint16_t *cycle, uint16_t *macrotick);
uint16_t zkflexray_channel_status_count_read(zkflexray_ctrl_rec *ctrl, uint32_t selector);
zkflexray_status_info_rec *zkflexray_status_info_register(zkflexray_ctrl_rec *ctrl);
uint32_t zkflexray_status_info_read(zkflexray_status_info_rec *info);
uint32_t zkflexray_ch_status_read(zkflexray_status_info_rec *info, uint32_t channel);
uint32_t zkflexray_int_status_read(zkflexray_ctrl_rec *ctrl, void *status);
uint32_t zkflexray_int_status_clear(zkflexray_ctrl_rec *ctrl, uint16_t mask);
uint32_t zkflexray_int_enable(zkflexray_ctrl_rec *ctrl, uint32_t mask);
uint32_t zkflexray_int_disable(zkflexray_ctrl_rec *ctrl, uint32_t mask);
void zkflexray_ctrl_wup_int_enable();
void zkflexray_subint_register(uint32_t module_id, uint32_t ctrl_number, uint32_t word);
int zkflexray_subint_comp(const void *key, const void *item);
uint32_t zkflexray_timer0_set(zkflexray_ctrl_rec *ctrl, uint16_t a, uint16_t b, uint16_t c);
uint32_t zkflexray_timer1_set(zkflexray_ctrl_rec *ctrl, uint16_t a, uint16_t b, uint16_t c);
uint16_t zkflexray_slotcount_read(zkflexray_ctrl_rec *ctrl, uint32_t counter);
uint32_t zkflexray_slotcount_condition_set(zkflexray_ctrl_rec *ctrl, uint32_t counter, uint16_t condition);
uint16_t zkflexray_slotcount_condition_get(zkflexray_ctrl_rec *ctrl, uint32_t counter);
void zkflexray_slotcount_reset(zkflexray_ctrl_rec *ctrl, uint32_t counter);
void zkflexray_slotcount_restart(zkflexray_ctrl_rec *ctrl, uint32_t counter);
uint32_t zkflexray_ctrl_read16(zkflexray_ctrl_rec *ctrl, uint32_t offset, uint16_t *dst);
uint32_t zkflexray_ctrl_read32(zkflexray_ctrl_rec *ctrl, uint32_t offset, uint32_t *dst);
uint32_t zkflexray_ctrl_write16(zkflexray_ctrl_rec *ctrl, uint32_t offset, uint16_t value);
uint32_t zkflexray_ctrl_write32(zkflexray_ctrl_rec *ctrl, uint32_t offset, uint32_t value);
uint32_t zkflexray_ctrl_block_read16(zkflexray_ctrl_rec *ctrl, uint32_t offset, uint32_t count, uint16_t *dst);
uint32_t zkflexray_ctrl_block_write16(zkflexray_ctrl_rec *ctrl, uint32_t offset, uint32_t count, const uint16_t *src);
uint32_t zkflexray_ctrl_block_read32(zkflexray_ctrl_rec *ctrl, uint32_t offset, uint32_t count, uint32_t *dst);
uint32_t zkflexray_ctrl_block_write32(zkflexray_ctrl_rec *ctrl, uint32_t offset, uint32_t count, const uint32_t *src);
uint32_t zkflexray_ctrl_wait_till_clr32(zkflexray_ctrl_rec *ctrl, uint32_t offset, uint32_t mask);
uint32_t zkflexray_ctrl_wup_send(zkflexray_ctrl_rec *ctrl, uint32_t a, uint32_t count, uint32_t low, uint32_t idle,
                                 uint32_t limit);
uint32_t zkflexray_ctrl_wup_rxparam_set(zkflexray_ctrl_rec *ctrl, uint32_t window, uint32_t idle, uint32_t low);
void *zkflexray_malloc(uint32_t size);
// The same for an operation of the module: a refused block is reported with
// the operation's name and identifier (a refused list growth as above).
void *zkflexray_malloc_for(uint32_t size, const char *function, int32_t module_id, zkfr_kind kind = ZKFR_BLOCK);
// The identifier the error handler reports for a controller (0 without a driver).
inline int32_t zkflexray_module_id(const zkflexray_ctrl_rec *c)
{
    return static_cast<int32_t>(c->driver ? c->driver->module_id : 0);
}
void zkflexray_free_all();
void zkflexray_error_handler(int32_t module_id, int code, const char *function);
// Error 103 for the argument `param` of `function` that is not a live record
// of its kind ("Parameter 'cluster' is not initialized."); ends the application.
[[noreturn]] void zkflexray_param_error(const char *function, const char *param);
// A caller's place for a result, or block for `count` units a call moves: a
// null one (with something to move) is error 103 for `param`, as a null
// controller is, before the driver is called; it ends the application.
inline void zkfr_given(const void *p, const char *function, const char *param, uint32_t count = 1)
{
    if (!zkio_block_ok(p, count))
        zkflexray_param_error(function, param);
}

// ---- message buffers ----
uint32_t zkflexray_rxbuffer_register(zkflexray_ctrl_rec *ctrl, uint32_t buffer, uint32_t length);
uint32_t zkflexray_txbuffer_register(zkflexray_ctrl_rec *ctrl, uint32_t buffer, uint32_t length);
uint32_t zkflexray_buffer_config_begin(zkflexray_ctrl_rec *ctrl);
uint32_t zkflexray_buffer_config_end(zkflexray_ctrl_rec *ctrl);
uint32_t zkflexray_eray_buffer_config(zkflexray_ctrl_rec *ctrl, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
uint32_t zkflexray_bufferdoffs_set(zkflexray_ctrl_rec *ctrl, uint32_t a, uint32_t b);
void zkflexray_buffer_lock(zkflexray_ctrl_rec *ctrl, uint32_t buffer);
uint32_t zkflexray_buffer_unlock(zkflexray_ctrl_rec *ctrl, uint32_t buffer);
uint32_t zkflexray_buffer_commit(zkflexray_ctrl_rec *ctrl, uint32_t buffer);
uint32_t zkflexray_buffer_uncommit(zkflexray_ctrl_rec *ctrl, uint32_t buffer);
uint32_t zkflexray_rxbuffer_read(zkflexray_ctrl_rec *ctrl, uint32_t buffer, void *dst, uint32_t max, uint32_t *length,
                                 uint32_t *status);
uint32_t zkflexray_rxbuffer_check_full(zkflexray_ctrl_rec *ctrl, uint32_t buffer);
uint32_t zkflexray_frame_status_check(zkflexray_ctrl_rec *ctrl, uint32_t buffer, uint32_t *p1, uint32_t *p2,
                                      uint32_t *p3);
uint32_t zkflexray_check_frame_status_ext(zkflexray_ctrl_rec *ctrl, uint32_t buffer, uint32_t word, uint32_t *status);
uint32_t zkflexray_txbuffer_write(zkflexray_ctrl_rec *ctrl, uint32_t buffer, const void *data, uint32_t length);
uint32_t zkflexray_txbuffer_reconfig(zkflexray_ctrl_rec *ctrl, uint32_t a, uint32_t b, uint32_t c);
uint32_t zkflexray_txbuffer_empty(zkflexray_ctrl_rec *ctrl, uint32_t buffer);
uint32_t zkflexray_txbuffer_enable(zkflexray_ctrl_rec *ctrl, uint32_t buffer, uint8_t a, uint8_t b);
uint32_t zkflexray_txbuffer_disable(zkflexray_ctrl_rec *ctrl, uint32_t buffer, uint8_t a, uint8_t b);

// ---- cycles and time ----
zkflexray_cluster_rec *zkflexray_clustercycle_init(uint32_t cycle_length, double macrotick);
zkflexray_cluster_rec *zkflexray_clustercycle_init_mb(uint32_t cycle_length, uint32_t cluster_id, double macrotick);
zkflexray_cluster_rec *zkflexray_cluster_cycle_get(uint32_t cluster_id);
uint32_t zkflexray_cycle_lo_read();
uint32_t zkflexray_cycle_hi_read();
uint32_t zkflexray_cluster_cycle_lo_read(const zkflexray_cluster_rec *cluster);
uint32_t zkflexray_cluster_cycle_hi_read(const zkflexray_cluster_rec *cluster);
void zkflexray_cluster_cyclecount_update(zkflexray_cluster_rec *cluster);
void zkflexray_cycle_reset_register(void (*fn)());
void zkflexray_cluster_cycle_reset_register(zkflexray_cluster_rec *cluster, void (*fn)());
void zkflexray_cycle_reset_dummy();
zkflexray_dispcycle_rec *zkflexray_dispcycle_init(zkflexray_ctrl_rec *ctrl, uint32_t period, uint32_t mode,
                                                  double offset);
zkflexray_syncsvc_rec *zkflexray_syncsvc_init(zkflexray_dispcycle_rec *disp, uint32_t mode, double sync_point,
                                              double limit, double window);
uint32_t zkflexray_syncsvc_config(zkflexray_syncsvc_rec *r);
void zkflexray_syncsvc_syncmode_set(zkflexray_syncsvc_rec *r, uint32_t mode);
void zkflexray_syncsvc_status_get(const zkflexray_dispcycle_rec *disp, uint32_t *fine);
void zkflexray_syncsvc_sync(zkflexray_syncsvc_rec *r, ts_timestamp *time);
// The driver-time variant: the time lives in the driver's time object (slots 68-70).
void zkflexray_syncsvc(zkflexray_syncsvc_rec *r, void *time_object);
// The 36-byte big-endian time record the host fetches (host/cmdsrv.h).
void zkflexray_timestruct_get(void *record);

void zkflexray_forget();

// ---- cluster synchronisation: a slave cluster kept in step with a master ----
struct zkflexray_clustersync_rec {
    zkflexray_cluster_rec *cluster;
    uint32_t cluster_id;
    uint32_t rate_max, offset_max;
    int32_t cycle_diff, offset_diff;
    uint16_t master_state, master_cycle, master_macrotick;
    uint16_t slave_status, slave_cycle, slave_macrotick;
    uint32_t rate_code, offset_code;
    uint32_t cycle_equal, offset_in_range;
    uint32_t state, enabled;
    uint32_t rate_value, offset_value;
    uint32_t unused[2];
    uint32_t cycle_offset;
    uint32_t time_offset;  // µs
    uint32_t offset_macroticks;
    uint16_t adjusted_cycle, adjusted_macrotick;
};

extern "C" {
extern zkflexray_clustersync_rec *zkflexray_clustersyncsvc_arr[4];
}

zkflexray_clustersync_rec *zkflexray_clustersync_init(uint32_t cluster_id, uint32_t rate_max, uint32_t offset_max,
                                                      uint32_t cycle_offset, uint32_t time_offset_us);
zkflexray_clustersync_rec *zkflexray_clustersync_svc_get(uint32_t cluster_id);
void zkflexray_clustersync_slv_cycle_add(zkflexray_clustersync_rec *r);
void zkflexray_clustersync_slv_apply(uint32_t cluster_id, uint16_t master_state, uint16_t master_cycle,
                                     uint16_t master_macrotick);
void zkfr_clock_correction_control_slv(zkflexray_clustersync_rec *r, zkflexray_ctrl_rec *ctrl);
void zkflexray_clustersync_enable(uint32_t cluster_id);
void zkflexray_clustersync_disable(uint32_t cluster_id);
uint32_t zkflexray_clustersync_state_get(uint32_t cluster_id);
uint32_t zkflexray_clustersync_ratecorrval_get(uint32_t cluster_id);
uint32_t zkflexray_clustersync_offscorrval_get(uint32_t cluster_id);
double zkflexray_clustersync_cyclediff_get(uint32_t cluster_id);
double zkflexray_clustersync_offsdiff_get(uint32_t cluster_id);
void zkflexray_clustersync_info_ms_get(uint32_t cluster_id, uint16_t *state, uint16_t *cycle, uint16_t *macrotick);
void zkflexray_clustersync_info_slv_get(uint32_t cluster_id, uint16_t *status, uint16_t *cycle, uint16_t *macrotick);
