// Sub-interrupts: many logical events over one hardware interrupt line
// between two processors (or an FPGA and the main processor).
//
// Toggle-bit scheme: the sender flips bit k of a flag word and triggers the
// line; the receiver copies the flag words to its acknowledge words, marks
// the changed bits pending and hands them out in ascending order. The FPGA
// method instead takes every set flag bit and writes the word back to clear it.
//
// Word-based scheme (zksint_wb_*): each sub-interrupt has a status word that
// travels idle 4 -> raised 7 (sender) -> taken 6 -> ended 0 (receiver), plus
// alive counters and state words for each side of the link.
//
// The kernel's interrupt services call acknowledge once and then decode until
// it answers -1 (kernel/rud_slave_io.h declares what it uses).
#pragma once

#include <cstdint>

#include "io/zkmcom.h"
#include "kernel/rud_slave_io.h"

// Flag words may be 16 or 32 bits wide: these callbacks carry 32-bit values.
using zksint_write_fn = void (*)(uint32_t user, uint32_t address, uint32_t index, uint32_t value);
using zksint_read_fn = uint32_t (*)(uint32_t user, uint32_t address, uint32_t index);
// The board's 16-bit DPM callbacks in that form.
void zksint_dpm_write(uint32_t user, uint32_t address, uint32_t index, uint32_t value);
uint32_t zksint_dpm_read(uint32_t user, uint32_t address, uint32_t index);

enum : uint32_t {
    ZKSINT_METHOD_MASTER_SLAVE = 0,
    ZKSINT_METHOD_FPGA = 1,
    ZKSINT_INIT_FRESH = 0,
    ZKSINT_INIT_TAKE_OVER = 1,
};

struct zksint_sender {
    uint32_t n;
    uint32_t flag_addr;
    uint32_t ack_addr;
    uint32_t trigger_addr;
    uint32_t words;           // W = ceil(n / w)
    uint32_t *flags;          // last-written flag words
    uint32_t user;
    uint32_t w;               // bits per word
    zksint_write_fn write;
    zksint_read_fn read;
    uint32_t log2w;
};

struct zksint_receiver {
    uint32_t n;               // first field: the kernel reads it
    uint32_t flag_addr;
    uint32_t ack_addr;
    uint32_t int_ack_addr;
    uint32_t words;
    uint32_t *last;           // last flag copies
    uint32_t *pending;
    uint32_t user;
    uint32_t w;
    uint32_t scan;
    zksint_write_fn write;
    zksint_read_fn read;
    uint32_t log2w;
    uint32_t *enable;
    void (*acknowledge)(zksint_receiver *);
};

zksint_sender *zksint_define_int_sender_fcn(uint32_t n, uint32_t flag_addr, uint32_t ack_addr, uint32_t trigger_addr,
                                            uint32_t user, uint32_t w, zksint_write_fn write, zksint_read_fn read,
                                            uint32_t init_mode);
// 0 raised; otherwise the bit of k (its previous raise is not yet taken).
uint32_t zksint_interrupt(zksint_sender *sender, uint32_t k);

zksint_receiver *zksint_define_int_receiver_function(uint32_t n, uint32_t flag_addr, uint32_t ack_addr,
                                                     uint32_t int_ack_addr, uint32_t user, uint32_t w,
                                                     zksint_write_fn write, zksint_read_fn read, uint32_t init_mode,
                                                     uint32_t method);
void zksint_acknowledge(zksint_receiver *receiver);
void zksint_master_slave_acknowledge(zksint_receiver *receiver);
void zksint_fpga_acknowledge(zksint_receiver *receiver);
int zksint_decode(zksint_receiver *receiver);
void zksint_subint_enable(zksint_receiver *receiver, uint32_t k);
void zksint_subint_disable(zksint_receiver *receiver, uint32_t k);
void zksint_subint_reset(zksint_receiver *receiver, uint32_t k);

// ---- word-based ----

using zksint_block_read_fn = void (*)(uint32_t user, uint32_t address, uint32_t count, uint16_t *dst);

enum : uint16_t {
    ZKSINT_WB_ENDED = 0,
    ZKSINT_WB_IDLE = 4,
    ZKSINT_WB_TAKEN = 6,
    ZKSINT_WB_RAISED = 7,
};
enum : uint32_t { ZKSINT_WB_RECEIVER = 2, ZKSINT_WB_SENDER = 1 };
// Offsets in address units from the area address.
enum : uint32_t {
    ZKSINT_WB_HEADER = 0,       // three words
    ZKSINT_WB_RX_ALIVE = 6,
    ZKSINT_WB_TX_ALIVE = 8,
    ZKSINT_WB_RX_STATE = 10,
    ZKSINT_WB_TX_STATE = 12,
    ZKSINT_WB_STATUS = 60,      // status word k at 60 + 2k
};
// The identification pattern a sender writes when it first sees its receiver.
constexpr uint16_t ZKSINT_WB_PATTERN[3] = {0x5342, 0x5749, 0x4E54};

struct zksint_wb_receiver {
    uint32_t user;
    uint32_t n;
    uint32_t kind;            // ZKSINT_WB_RECEIVER or ZKSINT_WB_SENDER
    uint32_t area;
    uint32_t status_base;
    uint32_t peer_alive_addr;
    uint32_t own_alive_addr;
    uint32_t peer_state_addr;
    uint32_t own_state_addr;
    uint32_t peer_alive_seen;
    uint32_t connected;
    uint32_t int_addr;        // interrupt acknowledge (receiver) or trigger (sender) address
    uint32_t scan;
    uint32_t *pending;        // receiver only
    uint32_t *enable;
    uint16_t *status;         // receiver only
    zkmcom_write_fn write;
    zkmcom_read_fn read;
    zksint_block_read_fn block_read;
};
using zksint_wb_sender = zksint_wb_receiver;  // one record layout for both sides

zksint_wb_receiver *zksint_wb_define_receiver(uint32_t user, uint32_t n, uint32_t area, uint32_t int_ack_addr,
                                              zkmcom_write_fn write, zkmcom_read_fn read,
                                              zksint_block_read_fn block_read);
zksint_wb_sender *zksint_wb_define_sender(uint32_t user, uint32_t n, uint32_t area, uint32_t trigger_addr,
                                          zkmcom_write_fn write, zkmcom_read_fn read,
                                          zksint_block_read_fn block_read);
int zksint_wb_send(zksint_wb_sender *sender, uint32_t k);
int zksint_wb_eosi_poll(zksint_wb_sender *sender, uint32_t k, double timeout);
void zksint_wb_acknowledge(zksint_wb_receiver *receiver);
int zksint_wb_decode(zksint_wb_receiver *receiver);
void zksint_wb_end_of_sint_set(zksint_wb_receiver *receiver, uint32_t k);
void zksint_wb_subint_enable(zksint_wb_receiver *receiver, int k);
void zksint_wb_subint_disable(zksint_wb_receiver *receiver, int k);
void zksint_wb_subint_reset(zksint_wb_receiver *receiver, int k);
void zksint_wb_startup(zksint_wb_receiver *record);
void zksint_wb_alive(zksint_wb_receiver *record);
void zksint_wb_suspend(zksint_wb_receiver *record);
void zksint_wb_invalidate(zksint_wb_receiver *record);
