// Driver of the classic CAN type-1 module: two CAN channels run by the
// module's slave processor. The master never touches the CAN controllers; it
// sends commands through the master-slave rings (io/zkmcom.h) and reads the
// slave's answers from the data rings.
//
// Every per-module table is indexed by the module slot (module address bits
// 21-24). The module's start-up fills the client set, the clock and the
// message tables; set-up and usage errors end the application through
// can_tp1_error_handler with a message of module 16.
#pragma once

#include <cstdint>

#include "host/zklist.h"
#include "io/zkmcom.h"
#include "kernel/rud_slave_io.h"

enum : uint32_t {
    CAN_TP1_SLOTS = 16,
    CAN_TP1_CHANNELS = 2,
    CAN_TP1_CLIENTS = 7,
    CAN_TP1_SERVICE_CLIENT = 6,
    CAN_TP1_MAX_MSG = 100,
    CAN_TP1_MAX_RM = 10,
    CAN_TP1_MAX_UPDATE = 11,  // words of the largest update (inform 0x07 or 0x17)
    CAN_TP1_CLASS = 0x40,
};

// Message type codes.
enum : uint32_t {
    CAN_TP1_TX = 16,
    CAN_TP1_RX = 17,
    CAN_TP1_RM = 18,
    CAN_TP1_RQTX = 19,
    CAN_TP1_RQRX = 20,
};

// Inform flags: the groups of words the slave returns with every update.
enum : uint32_t {
    CAN_TP1_INF_DATA = 0x01,
    CAN_TP1_INF_ID = 0x02,
    CAN_TP1_INF_TIME = 0x04,
    CAN_TP1_INF_DELAY = 0x10,
};

// Slave command codes.
enum : uint16_t {
    CAN_TP1_CMD_SUBINT = 84,
    CAN_TP1_CMD_ALL_SLEEP = 36,
    CAN_TP1_CMD_ALL_WAKEUP = 37,
    CAN_TP1_CMD_SET_38 = 38,
    CAN_TP1_CMD_SET_39 = 39,
    CAN_TP1_CMD_SERVICE_23 = 42,
    CAN_TP1_CMD_PROCESSED = 43,
    CAN_TP1_CMD_TRIGGER = 45,
    CAN_TP1_CMD_BOFF_GO = 46,
    CAN_TP1_CMD_BOFF_RETURN = 47,
    CAN_TP1_CMD_WRITE_TX = 58,
    CAN_TP1_CMD_WRITE_RM = 59,
    CAN_TP1_CMD_CHANNEL = 60,
    CAN_TP1_CMD_PROCESSED_RQRX = 62,
    CAN_TP1_CMD_TRIGGER_RQTX = 63,
    CAN_TP1_CMD_BOFF_SUBINT = 68,
    CAN_TP1_CMD_START = 80,
    CAN_TP1_CMD_SEND = 83,
    CAN_TP1_CMD_MSG_SET = 85,
    CAN_TP1_CMD_SEND_ID = 86,
    CAN_TP1_CMD_SERVICE = 87,
    CAN_TP1_CMD_TXQUEUE_INIT = 89,
    CAN_TP1_CMD_SEND_QUEUED = 90,
    CAN_TP1_CMD_BAUDRATE = 92,
    CAN_TP1_CMD_TXQUEUE_CLEAR = 93,
    CAN_TP1_CMD_TERMINATION = 112,
    CAN_TP1_CMD_TRCV_STATUS = 113,
    CAN_TP1_CMD_WUPSWITCH = 114,
    CAN_TP1_CMD_TRCV_MODE = 115,
    CAN_TP1_CMD_TRCV_DUMP = 116,
    CAN_TP1_CMD_PN_APPLY = 117,
    CAN_TP1_CMD_PN_START = 118,
    CAN_TP1_CMD_PN_STOP = 119,
    CAN_TP1_CMD_TRCV_AUTOWUP = 120,
    CAN_TP1_CMD_ALIVE = 88,
    CAN_TP1_CMD_MEM_READ = 18,
    CAN_TP1_CMD_MEM_WRITE = 21,
    CAN_TP1_CMD_REG_TX = 23,
    CAN_TP1_CMD_REG_RM = 26,
    CAN_TP1_CMD_REG_RX = 30,
    CAN_TP1_CMD_REG_RQTX = 33,
    CAN_TP1_CMD_REG_RQRX = 61,
};

// DPM words of the module (slave byte addresses).
enum : uint32_t {
    CAN_TP1_DPM_TXQUEUE_LEVEL = 0x1F00,  // + 4 * channel (+2 extended)
    CAN_TP1_DPM_ALIVE = 0x1FD0,
    CAN_TP1_DPM_FW_VARIANT = 0x1FDE,
    CAN_TP1_DPM_SYNC_LOW = 0x1FE0,
    CAN_TP1_DPM_SYNC_MID = 0x1FE2,
    CAN_TP1_DPM_SYNC_HIGH = 0x1FE4,
    CAN_TP1_DPM_SEND_FLAG = 0x1FEC,      // master -> slave sub-interrupts
    CAN_TP1_DPM_SEND_ACK = 0x1FF0,
    CAN_TP1_DPM_RECV_FLAG = 0x1FF4,      // slave -> master sub-interrupts
    CAN_TP1_DPM_RECV_ACK = 0x1FF8,
    CAN_TP1_DPM_RECV_INT_ACK = 0x1FFC,
    CAN_TP1_DPM_SEND_TRIGGER = 0x1FFE,
    CAN_TP1_DPM_BYTES = 0x2000,
};

struct can_tp1_switch_rec {
    uint32_t available;
    uint32_t state;  // 0 never set, 1 off, 2 on
    uint32_t warn_once;
};

struct can_tp1_channel_rec;

struct can_tp1_service_rec {
    uint32_t bus_state;
    uint32_t value[13];       // bits 0x2 .. 0x20000 in order
    uint32_t value_40000;
    uint32_t value_80000;
    uint32_t summary;
    uint32_t bit23_answer;
    uint16_t value_2000000[2];
    uint32_t trcv_state;      // 0x4000000
    uint32_t wakeup_state;    // 0x8000000
    uint32_t slot;
    uint32_t client;
    uint32_t mask;
    int32_t entry;
};

struct can_tp1_trcv_rec {
    uint32_t slot;
    uint32_t client;
    int32_t entry;
    can_tp1_channel_rec *channel;
    uint32_t type;
    uint32_t status[4];
};

struct can_tp1_pn_rec {
    uint32_t slot;
    can_tp1_channel_rec *channel;
    uint32_t rate;
    uint32_t id;
    uint32_t id_mask;
    uint32_t id_format;
    uint32_t data_len;
    uint32_t data_ignore;
    uint32_t data_mask[8];
    uint32_t started;
    uint32_t pending;
    can_tp1_service_rec *trcv_service;
    can_tp1_service_rec *wakeup_service;
    uint32_t trcv_request_pending;
    double trcv_request_time;
    uint32_t wakeup_request_pending;
    double wakeup_request_time;
};

struct can_tp1_channel_rec {
    uint32_t module;
    uint32_t slot;
    int32_t entry_template;   // -1
    uint32_t channel;
    uint32_t btr0;
    uint32_t btr1;
    uint32_t clock;
    uint32_t format;          // 0 standard, 4 extended
    int32_t boff_subint;      // -1 none
    can_tp1_trcv_rec *trcv;
    can_tp1_switch_rec *termination;
    can_tp1_switch_rec *wupswitch;
    can_tp1_pn_rec *pn;
    uint32_t pn_warning;
};

struct can_tp1_processed_rec {
    uint32_t slot;
    uint32_t client;
    int32_t entry;
};

struct can_tp1_msg_rec;
using can_tp1_rx_callback = void (*)(can_tp1_msg_rec *msg, const uint32_t *words);

struct can_tp1_msg_rec {
    double time;
    float delta_time;
    float delay_time;
    uint32_t processed;
    uint32_t length;
    uint32_t data[8];
    uint32_t id;
    uint32_t format;
    uint32_t slot;
    uint32_t client;
    int32_t entry;
    uint32_t number;
    uint32_t type;
    uint32_t inform;
    uint32_t last_count_low;
    uint32_t last_count_high;
    uint32_t read_status;
    uint32_t txqueue;
    zklist *rx_queue;
    can_tp1_channel_rec *channel;
    can_tp1_processed_rec *processed_rec;
    int32_t ring;             // multi-client ring index, -1 none
    can_tp1_msg_rec **readers;
    uint32_t reader_count;
    uint32_t ring_client;
    can_tp1_msg_rec *owner;
    can_tp1_rx_callback rx_callback;
};

// ---- per-slot tables ----
extern zkmcom_set can_tp1_task_list[CAN_TP1_SLOTS];
extern uint32_t can_tp1_cpu_freq[CAN_TP1_SLOTS];
extern double can_tp1_timerticks[CAN_TP1_SLOTS];
extern can_tp1_channel_rec *can_tp1_ch_map[CAN_TP1_SLOTS][CAN_TP1_CHANNELS];
extern uint8_t can_tp1_channel_started[CAN_TP1_SLOTS][CAN_TP1_CHANNELS];
extern uint32_t can_tp1_subints[CAN_TP1_SLOTS][16];
extern uint32_t can_tp1_glob_id[CAN_TP1_SLOTS][CAN_TP1_CHANNELS];
extern uint32_t can_tp1_glob_no[CAN_TP1_SLOTS][CAN_TP1_CHANNELS];
extern uint32_t can_tp1_glob_mask[CAN_TP1_SLOTS][CAN_TP1_CHANNELS];
extern uint32_t can_tp1_msg_no[CAN_TP1_SLOTS];
extern uint32_t can_tp1_max_idx[CAN_TP1_SLOTS][CAN_TP1_CLIENTS];
extern can_tp1_msg_rec **can_tp1_msg_map[CAN_TP1_SLOTS][CAN_TP1_CLIENTS];
extern uint32_t can_tp1_rm_msg_no[CAN_TP1_SLOTS][CAN_TP1_CHANNELS];
extern uint32_t *can_tp1_rm_id_list[CAN_TP1_SLOTS][CAN_TP1_CHANNELS];

extern const uint32_t can_tp1_nbt2tseg1_val[26];
extern const uint32_t can_tp1_nbt2tseg2_val[26];
extern const uint32_t can_tp1_nbt2sjw_val[26];
extern const uint32_t can_tp1_prio2nbt[19];
extern const uint32_t can_len_arr[9];
extern const uint32_t can_tp1_queue_remapping[6];

constexpr unsigned can_tp1_slot(uint32_t module) { return (module >> 21) & 0xFu; }
// Module type word of the slot and the module's number among its kind ("CAN_Tp%d_M%d").
unsigned can_tp1_module_type(unsigned slot);
unsigned can_tp1_module_number(unsigned slot);
// A send result that counts as success: 0 or below, or 6.
constexpr bool can_tp1_send_ok(int r) { return r <= 0 || r == 6; }

// ---- the records handed out ----
// Message (reader included), channel and service records live from their
// registration on (a refused one is taken back): every function looks its
// handle up before it reads anything of it, and answers whatever is no live
// record of its kind (another kind, zeroed, random, a copy, the middle of a
// record) as it answers null.
bool can_tp1_msg_is_live(const can_tp1_msg_rec *m);
bool can_tp1_channel_is_live(const can_tp1_channel_rec *ch);
bool can_tp1_service_is_live(const can_tp1_service_rec *svc);
// False (nothing entered) when the set cannot grow.
bool can_tp1_msg_enter(const can_tp1_msg_rec *m);
bool can_tp1_channel_enter(const can_tp1_channel_rec *ch);
bool can_tp1_service_enter(const can_tp1_service_rec *svc);
void can_tp1_msg_leave(const can_tp1_msg_rec *m);
void can_tp1_channel_leave(const can_tp1_channel_rec *ch);
// None live, as loaded (for test fixtures that start afresh).
void can_tp1_records_forget();

// ---- error handler and messages ----
void can_tp1_error_handler(uint32_t slot, uint32_t code, const char *function);

// ---- channel set-up and bit timing ----
can_tp1_channel_rec *can_tp1_channel_init(uint32_t module, uint32_t channel, uint32_t rate, uint32_t format,
                                          int32_t boff_subint);
can_tp1_channel_rec *can_tp1_channel_init_advanced(uint32_t module, uint32_t channel, uint32_t btr0, uint32_t btr1,
                                                   uint32_t format, int32_t boff_subint);
int can_tp1_channel_termination_set(can_tp1_channel_rec *ch, uint32_t on);
int can_tp1_channel_wupswitch_set(can_tp1_channel_rec *ch, uint32_t on);
int can_tp1_channel_transceiver_wakeup_switch_on(can_tp1_channel_rec *ch);
int can_tp1_channel_transceiver_wakeup_switch_off(can_tp1_channel_rec *ch);
void can_tp1_channel_start(can_tp1_channel_rec *ch, int32_t option);
int can_tp1_channel_txqueue_clear(can_tp1_channel_rec *ch);
int can_tp1_channel_BOff_go(can_tp1_channel_rec *ch);
int can_tp1_channel_BOff_return(can_tp1_channel_rec *ch);
int can_tp1_channel_all_sleep(can_tp1_channel_rec *ch);
int can_tp1_channel_all_wakeup(can_tp1_channel_rec *ch);
int can_tp1_channel_set(can_tp1_channel_rec *ch, uint32_t code, uint32_t value);
int can_tp1_baudrate_calculate(uint32_t module, uint32_t channel, uint32_t rate, uint32_t *btr0, uint32_t *btr1,
                               uint32_t quiet);
int can_tp1_baudrate_calc_nbt(uint32_t module, uint32_t channel, uint32_t rate, uint32_t *btr0, uint32_t *btr1,
                              uint32_t *nbt, uint32_t *prescaler);
int can_tp1_baudrate_calculate_old(uint32_t module, uint32_t channel, uint32_t rate, uint32_t *btr0, uint32_t *btr1,
                                   uint32_t quiet);
uint32_t can_tp1_calculate_baudrate(uint32_t btr0, uint32_t btr1, uint32_t clock);
int can_tp1_check_format(uint32_t format);
uint32_t can_tp1_get_transceiver_type(uint32_t module);
uint32_t can_tp1_get_termination_info(uint32_t module);
uint32_t can_tp1_get_wupswitch_info(uint32_t module);
// Lowest bit rate the slot's clock allows.
uint32_t can_tp1_min_rate(uint32_t clock);

// ---- message objects ----
can_tp1_msg_rec *can_tp1_msg_tx_register(can_tp1_channel_rec *ch, uint32_t queue, uint32_t id, uint32_t format,
                                         uint32_t inform, int32_t subint, float start, float repetition,
                                         float timeout);
can_tp1_msg_rec *can_tp1_msg_rqtx_register(can_tp1_channel_rec *ch, uint32_t queue, uint32_t id, uint32_t format,
                                           uint32_t inform, int32_t subint, float start, float repetition,
                                           float timeout);
can_tp1_msg_rec *can_tp1_msg_rx_register(can_tp1_channel_rec *ch, uint32_t queue, uint32_t id, uint32_t format,
                                         uint32_t inform, int32_t subint);
can_tp1_msg_rec *can_tp1_msg_rm_register(can_tp1_channel_rec *ch, uint32_t queue, uint32_t id, uint32_t format,
                                         uint32_t inform, int32_t subint);
can_tp1_msg_rec *can_tp1_msg_rqrx_register(can_tp1_msg_rec *rqtx, uint32_t inform, int32_t subint);
int can_tp1_register(can_tp1_msg_rec *msg, int32_t *entry, uint32_t command, uint32_t exec_count, uint32_t count,
                     const uint32_t *words);
int can_tp1_msg_trigger(can_tp1_msg_rec *msg, float delay);
int can_tp1_msg_write(can_tp1_msg_rec *msg, uint32_t length, const uint32_t *data);
int can_tp1_msg_send(can_tp1_msg_rec *msg, uint32_t length, const uint32_t *data, float delay);
int can_tp1_msg_send_id(can_tp1_msg_rec *msg, uint32_t id, uint32_t length, const uint32_t *data, float delay);
int can_tp1_msg_send_id_queued(can_tp1_msg_rec *msg, uint32_t id, uint32_t length, const uint32_t *data);
int can_tp1_msg_txqueue_init(can_tp1_msg_rec *msg, uint32_t mode, float delay);
uint16_t can_tp1_msg_txqueue_level_read(can_tp1_msg_rec *msg);
int can_tp1_msg_set(can_tp1_msg_rec *msg, uint32_t setting, const void *value);
int can_tp1_msg_sleep(can_tp1_msg_rec *msg);
int can_tp1_msg_wakeup(can_tp1_msg_rec *msg);
int can_tp1_msg_rqtx_activate(can_tp1_msg_rec *msg);
void can_tp1_msg_processed_register(can_tp1_msg_rec *msg);
int can_tp1_msg_processed_request(can_tp1_msg_rec *msg);
int can_tp1_msg_processed_read(can_tp1_msg_rec *msg, double *time, uint32_t *processed);
int can_tp1_check_subint(uint32_t slot, int32_t subint);
int can_tp1_check_timing(can_tp1_channel_rec *ch, uint32_t type, float *timeout, float start, float repetition);
int can_tp1_check_ident(can_tp1_channel_rec *ch, can_tp1_msg_rec *msg);
int can_tp1_check_all_id(can_tp1_channel_rec *ch);
int can_tp1_check_txrm_id(can_tp1_channel_rec *ch, can_tp1_msg_rec *msg);
// The message registered at (slot, client, entry), or null.
can_tp1_msg_rec *can_tp1_msg_at(uint32_t slot, uint32_t client, uint32_t entry);
void can_tp1_pack_block_8in16(const uint32_t *bytes, uint32_t *words, uint32_t length);

// ---- reception, update and time ----
int can_tp1_msg_update_all(uint32_t slot, uint32_t client);
int can_tp1_msg_update_clear(uint32_t slot, uint32_t client);
int can_tp1_msg_read(can_tp1_msg_rec *msg);
int can_tp1_msg_read_from_mem(can_tp1_msg_rec *msg);
void can_tp1_msg_copy_all_to_mem(uint32_t module);
uint32_t can_tp1_msg_queue_level(can_tp1_msg_rec *msg);
void can_tp1_msg_clear(can_tp1_msg_rec *msg);
void can_tp1_all_data_clear(uint32_t module);
void can_tp1_unpack_block_16in8(const uint32_t *words, uint32_t *bytes, uint32_t length);
void can_tp1_msg_decode(can_tp1_msg_rec *msg, const uint32_t *words);
// Decodes only the given inform groups of an update in the message's layout.
void can_tp1_msg_decode_groups(can_tp1_msg_rec *msg, const uint32_t *words, uint32_t groups);
// Words of an update with these inform flags.
uint32_t can_tp1_result_count(uint32_t inform);

// ---- multi-client rings: several readers of one message ----
using can_tp1_overrun_fn = int (*)(uint32_t buffer, uint32_t client, const void *element);
int can_tp1_zkmcr_client_create(can_tp1_msg_rec *owner, uint32_t mode, can_tp1_overrun_fn overrun,
                                can_tp1_msg_rec **reader);
int can_tp1_msg_read_from_zkmcr(can_tp1_msg_rec *reader);
int can_tp1_tx_msg_write_to_zkmcr(can_tp1_msg_rec *tx, uint32_t length, const uint32_t *data, can_tp1_msg_rec *owner);
int can_tp1_tx_msg_read_loopback(can_tp1_msg_rec *reader, uint32_t length, const uint32_t *data,
                                 can_tp1_msg_rec *owner);
// The drain's step for a message that owns a ring (interrupts locked by the caller).
void can_tp1_ring_write_locked(can_tp1_msg_rec *owner, const uint32_t *words);
// The record whose ring a live message reads: a reader's owner, else itself.
can_tp1_msg_rec *can_tp1_ring_owner(can_tp1_msg_rec *msg);
double can_tp1_time_convert(uint32_t low, uint32_t high);
double can_tp1_tcount2tstamp(uint32_t module, uint32_t low, uint32_t high);
uint32_t can_tp1_time2count(float seconds);
uint32_t can_tp1_tstamp2tcount(uint32_t module, float seconds);
void can_tp1_sync_time(uint32_t slot, double seconds);
void can_tp1_timer_synch(uint32_t slot);
void can_tp1_timer_synch_reset(uint32_t slot);
void can_tp1_timecount_set(uint32_t value);
void can_tp1_bufferwarn_handler(uint32_t module);
void can_tp1_bufferwarn_handler2(uint32_t slot);

// ---- services and transceiver (used by the channel set-up) ----
can_tp1_service_rec *can_tp1_service_register(can_tp1_channel_rec *ch, uint32_t mask);
int can_tp1_service_request(can_tp1_service_rec *svc);
int can_tp1_service_read(can_tp1_service_rec *svc);
void can_tp1_channel_trcv_status_register(can_tp1_channel_rec *ch);
int can_tp1_channel_trcv_status_request(can_tp1_channel_rec *ch);
int can_tp1_channel_trcv_status_read(can_tp1_channel_rec *ch);
void can_tp1_channel_pn_init(can_tp1_channel_rec *ch);
void can_tp1_channel_trcv_registerdump_register(can_tp1_channel_rec *ch, int32_t *entry);
int can_tp1_channel_trcv_registerdump_request(can_tp1_channel_rec *ch, uint32_t entry);
int can_tp1_channel_trcv_registerdump_read(can_tp1_channel_rec *ch, uint32_t entry, uint32_t *out);
int can_tp1_channel_transceiver_setMode(can_tp1_channel_rec *ch, uint32_t mode);
int can_tp1_channel_transceiver_setAutoWupMode(can_tp1_channel_rec *ch, uint32_t mode);
int can_tp1_channel_pn_setBaudRate(can_tp1_channel_rec *ch, uint32_t rate);
int can_tp1_channel_pn_setId(can_tp1_channel_rec *ch, uint32_t id, uint32_t extended);
int can_tp1_channel_pn_setIdMask(can_tp1_channel_rec *ch, uint32_t mask);
int can_tp1_channel_pn_setDataLen(can_tp1_channel_rec *ch, uint32_t length);
int can_tp1_channel_pn_setDataMask(can_tp1_channel_rec *ch, const uint8_t *bytes);
int can_tp1_channel_pn_setDataIgnore(can_tp1_channel_rec *ch, uint32_t flag);
int can_tp1_channel_pn_apply(can_tp1_channel_rec *ch);
int can_tp1_channel_pn_start(can_tp1_channel_rec *ch);
int can_tp1_channel_pn_stop(can_tp1_channel_rec *ch);
int can_tp1_channel_pn_getTrcvState(can_tp1_channel_rec *ch, uint32_t *state);
int can_tp1_channel_pn_getWakeupState(can_tp1_channel_rec *ch, uint32_t *state);

// ---- module services ----
extern can_tp1_subint_fn can_tp1_subint_handler[CAN_TP1_SLOTS];  // installed handlers, a do-nothing one at load
extern uint16_t can_tp1_alive_init[CAN_TP1_SLOTS];                // 1 once the alive signal was enabled
extern uint16_t can_tp1_alive_count[CAN_TP1_SLOTS];               // last alive counter read
void can_tp1_alive_signal_enable(uint32_t module, double *period);
uint16_t can_tp1_alive_signal_read(uint32_t module, uint16_t *counter, uint16_t *difference);
int can_tp1_alive(uint32_t module);  // 1 when the counter moved since the last read
void can_tp1_mem_read_register(uint32_t module, uint32_t queue, int32_t *entry, uint32_t address, uint32_t count);
int can_tp1_mem_read_request(uint32_t module, uint32_t queue, uint32_t entry);
int can_tp1_mem_read(uint32_t module, uint32_t queue, uint32_t entry, uint32_t *out);
void can_tp1_mem_write_register(uint32_t module, uint32_t client, int32_t *entry, uint32_t address, uint32_t count);
int can_tp1_mem_write(uint32_t module, uint32_t client, uint32_t entry, const uint32_t *words);
uint16_t can_tp1_fw_variant_get(uint32_t module);
can_tp1_subint_fn can_tp1_subint_handler_install(uint32_t module, can_tp1_subint_fn handler);
int can_tp1_subint_get(uint32_t module);
void can_tp1_subint_acknowledge(uint32_t module);
int can_tp1_subint_request(uint32_t module, uint32_t n);
uint32_t can_tp1_callback_dummy_fcn(uint32_t value);

// ---- firmware version and slave status ----
struct can_tp1_fw_info {
    uint32_t version;
    uint32_t user_mar;
    uint32_t user_mir;
    uint32_t user_mai;
    uint32_t part_number;  // custom firmware, 0 when none
};
int can_tp1_check_version(uint32_t version);
void can_tp1_print_version(uint32_t module, const can_tp1_fw_info *info);
int can_tp1_error_read(uint32_t module, uint32_t client);

// Driver version (registered as 0x3105) and the firmware it needs.
constexpr unsigned _can_tp1_software_ver_mar = 2, _can_tp1_software_ver_mir = 2, _can_tp1_software_ver_mai = 3,
                   _can_tp1_software_ver_spb = 15, _can_tp1_software_ver_spn = 0, _can_tp1_software_ver_plv = 0;
constexpr unsigned _req_can_tp1_firmware_ver_mar = 3, _req_can_tp1_firmware_ver_mir = 1,
                   _req_can_tp1_firmware_ver_mai = 0, _req_can_tp1_firmware_ver_spb = 15,
                   _req_can_tp1_firmware_ver_spn = 0, _req_can_tp1_firmware_ver_plv = 0;
