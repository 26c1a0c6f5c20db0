// The FlexRay controller driver interface (a platform interface: the board
// library reaches controllers only through it) and a model of such a driver:
// controllers on simulated clusters with protocol status, cycle counter and
// macrotick, message buffers whose transmitted frames the other controllers
// of the cluster receive, slot counters, registers and a call log.
//
// Every operation is op(controller, parameter block); the blocks below are
// the records the caller fills, in slot order.
#pragma once

#include <cstdint>
#include <vector>

struct zkflexray_ctrl_rec;
struct zkflexray_driver_rec;
struct zkflexray_cluster_rec;
struct zkflexray_buffer_entry;

using zkflexray_op = uint32_t (*)(zkflexray_ctrl_rec *ctrl, void *block);
enum : unsigned { ZKFLEXRAY_OPS = 81 };
struct zkflexray_ops_table {
    zkflexray_op op[ZKFLEXRAY_OPS];
};

// Commands of the entry function: 1 create and set up one controller, 2 release everything.
using zkflexray_entry_fn = uint32_t (*)(zkflexray_driver_rec *driver, uint32_t command, void *block, uint32_t a1,
                                        uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5);
struct zkflexray_driver_rec {
    uint32_t reserved0;
    uint32_t module_id;
    uint32_t reserved2;
    zkflexray_entry_fn entry;
};

struct zkflexray_ctrl_rec {
    zkflexray_driver_rec *driver;
    const zkflexray_ops_table *ops;
    uint32_t number;
    uint32_t index;
    zkflexray_cluster_rec *cluster;
    uint32_t last_status;
    uint32_t wup_counters;  // bits 0-3 channel A, 4-7 channel B
    uint32_t primary;
    zkflexray_buffer_entry *buffers;
};

// Status-info record: word 0 the controller, then 12 words; word 6 (words[5])
// the protocol status the driver reports in slot 13.
struct zkflexray_status_info_rec {
    zkflexray_ctrl_rec *ctrl;
    uint32_t words[12];
};
enum : unsigned { ZKFLEXRAY_INFO_PROTSTATUS = 5 };

// Parameter block of command 1.
struct zkfr_create_block {
    zkflexray_ctrl_rec *ctrl;  // out
    uint32_t value;
    uint32_t skip;  // out: the driver has set the controller up with its cluster
};

// ---- parameter blocks by shape ----
struct zkfr_u16_out { uint16_t value; };                         // 4, 5, 6
struct zkfr_global_time { uint16_t *cycle; uint16_t *macrotick; }; // 7, 16
struct zkfr_ptr { void *p; };                                     // 8
struct zkfr_u16 { uint16_t value; };                              // 9
struct zkfr_u32 { uint32_t value; };                              // 3, 11, 12, 28, 29, 38, 41, 45, 52, 54
struct zkfr_timer { uint16_t a, b, c; };                          // 17, 18
struct zkfr_sel_u16 { uint32_t selector; uint16_t value; };       // 19
struct zkfr_slotcount { uint16_t value; uint32_t counter; };      // 20
struct zkfr_slotcond { uint32_t counter; uint16_t condition; };   // 21, 22
struct zkfr_reg_ptr { uint32_t offset; void *dst; };              // 23, 47
struct zkfr_reg16 { uint32_t offset; uint16_t value; };           // 24
struct zkfr_reg32 { uint32_t offset; uint32_t value; };           // 48, 51 (mask)
struct zkfr_block_io { uint32_t offset; uint32_t bytes; void *buffer; };  // 25, 26, 49, 50
struct zkfr_two { uint32_t a, b; };                               // 44, 46, 65, 66, 76
struct zkfr_buf_result { uint32_t buffer; uint32_t result; };     // 27, 32, 33
struct zkfr_frame_status { uint32_t buffer; uint32_t result; uint32_t *p1, *p2, *p3; };  // 30
struct zkfr_tx_write { uint32_t buffer; uint32_t length; const void *data; };             // 35
struct zkfr_reconfig { uint32_t a, b, c; uint32_t result; };                              // 53
struct zkfr_rx_read {
    uint32_t buffer, max, length, status, unused, valid;
    void *dst;
};                                                                                        // 55
struct zkfr_four { uint32_t a, b, c, d; };                                                // 58
struct zkfr_wup_send { uint32_t a, count, low, idle, limit, result; };                    // 59
struct zkfr_frame_status_ext { uint32_t buffer, word, result; uint32_t *status; };        // 60
struct zkfr_wup_rx { uint32_t window, idle, low, result; };                               // 61
struct zkfr_tx_enable { uint32_t buffer; uint8_t a, b; };                                 // 71, 72
struct zkfr_time { void *object; double t; };                                             // 69, 70
struct zkfr_ch_status { void *record; uint32_t channel; };                                // 77

// ---- the model ----
namespace board {

struct flexray_model_ctrl;

// A driver descriptor with `controllers` controllers to hand out (command 1),
// each on simulated cluster `cluster_of[k]` (controllers of one cluster
// exchange frames). skip: the driver sets the cluster itself.
zkflexray_driver_rec *flexray_model_driver(uint32_t module_id, bool skip = false);
void flexray_model_reset();

// The model's state of a controller the layer created.
flexray_model_ctrl *flexray_model_of(zkflexray_ctrl_rec *ctrl);
void flexray_model_set_status(zkflexray_ctrl_rec *ctrl, uint16_t protocol_status);
void flexray_model_set_time(zkflexray_ctrl_rec *ctrl, uint16_t cycle, uint16_t macrotick);
void flexray_model_set_lock(zkflexray_ctrl_rec *ctrl, bool granted);
void flexray_model_set_tx_result(zkflexray_ctrl_rec *ctrl, uint32_t result);
// The frame the controller would hand out from a receive buffer (valid or not).
void flexray_model_set_rx(zkflexray_ctrl_rec *ctrl, uint32_t buffer, std::vector<uint8_t> data, uint32_t status,
                          bool valid);

struct flexray_call {
    unsigned slot;
    uint32_t a, b, c;  // the block's first words where they are numbers
};
const std::vector<flexray_call> &flexray_model_calls(zkflexray_ctrl_rec *ctrl);
void flexray_model_clear_calls(zkflexray_ctrl_rec *ctrl);
unsigned flexray_model_releases();
uint16_t flexray_model_condition(zkflexray_ctrl_rec *ctrl, uint32_t counter);
void flexray_model_set_condition(zkflexray_ctrl_rec *ctrl, uint32_t counter, uint16_t condition);

}  // namespace board
