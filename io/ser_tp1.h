// The UART channels of the CAN type-1 module: byte rings in the module's
// dual-port memory shared with the slave (transmit and receive ring per
// channel, index, event, semaphore and status-copy words), the serial
// sub-interrupt numbering, and the tables that find a channel's handle.
#pragma once

#include <cstdint>

#include "io/zkmcom.h"
#include "io/zkser.h"

// The master's record of one channel's rings.
struct ser_tp1_fifo {
    uint32_t tx_write;   // control word 0
    uint32_t rx_read;    // control word 1
    uint32_t ack;        // control word 5
    uint32_t word[9];    // offsets of control words 0..8
    uint32_t scale;
    uint32_t tx_base;
    uint32_t rx_base;
    uint32_t tx_len;
    uint32_t rx_len;
    uint32_t user;       // module base
    zkmcom_write_fn write;
    zkmcom_read_fn read;
    uint32_t count;      // channels of the module
};
using ser_tp1_fifo_set = ser_tp1_fifo **;

// The layout the channel layer uses.
enum : uint32_t {
    SER_TP1_FIFO_AREA = 7296,
    SER_TP1_CHANNELS = 2,
    SER_TP1_FIFO_DEPTH = 64,
    SER_TP1_FIFO_STRIDE = 2,
    SER_TP1_FIFO_SCALE = 2,
};

// Control words.
enum : unsigned {
    SER_TP1_W_TX_WRITE = 0,
    SER_TP1_W_RX_READ = 1,
    SER_TP1_W_RX_WRITE = 2,  // slave, times the scale
    SER_TP1_W_TX_READ = 3,   // slave, times the scale
    SER_TP1_W_EVENT = 4,
    SER_TP1_W_EVENT_ACK = 5,
    SER_TP1_W_SEMAPHORE = 6,
    SER_TP1_W_MSR = 7,
    SER_TP1_W_LSR = 8,
};

// Event bits.
enum : uint32_t {
    SER_TP1_EV_SLAVE_ERROR = 1,
    SER_TP1_EV_ACK = 2,
    SER_TP1_EV_RX_ERROR_A = 4,
    SER_TP1_EV_RX_ERROR_B = 8,
    SER_TP1_EV_SLAVE_OVERFLOW = 16,
};

constexpr double SER_TP1_SEM_TIMEOUT = 7.0e-5;  // seconds
constexpr double SER_TP1_ACK_TIMEOUT = 1.0;
constexpr uint32_t SER_TP1_STATUS_PRESET = 0xFF00;  // sequence 255

extern ser_tp1_fifo_set ser_tp1_fifo_list[16];
extern uint32_t ser_tp1_subint_lsr_reg[16][2];
extern uint32_t ser_tp1_subint_msr_reg[16][2];
extern uint32_t ser_tp1_subint_lsr_status[16][2];
extern uint32_t ser_tp1_subint_msr_status[16][2];
extern const int32_t ser_tp1_channel_remapping[32];
extern const int32_t ser_tp1_subint_remapping[32];
extern const uint8_t ser_tp1_subint2mask[32];
extern zkser_channel *ser_tp1_channel_ptr[2][16];

int ser_tp1_fifo_init(ser_tp1_fifo_set *list, uint32_t area, uint32_t user, uint32_t n, uint32_t depth,
                      uint32_t stride, uint32_t scale, zkmcom_write_fn write, zkmcom_read_fn read);
void ser_tp1_fifo_clear(ser_tp1_fifo_set list, uint32_t channel);
uint32_t ser_tp1_fifo_transmit_space_get(ser_tp1_fifo_set list, uint32_t channel);
uint32_t ser_tp1_fifo_transmit_count_get(ser_tp1_fifo_set list, uint32_t channel);
uint32_t ser_tp1_fifo_receive_count_get(ser_tp1_fifo_set list, uint32_t channel);
void ser_tp1_fifo_write(ser_tp1_fifo_set list, uint32_t channel, uint32_t count, const uint8_t *bytes);
void ser_tp1_fifo_read(ser_tp1_fifo_set list, uint32_t channel, uint32_t count, uint8_t *buffer);
uint32_t ser_tp1_fifo_read_term(ser_tp1_fifo_set list, uint32_t channel, uint32_t count, uint8_t *buffer,
                                uint8_t term);
int ser_tp1_fifo_semaphore_set(ser_tp1_fifo_set list, uint32_t channel);
int ser_tp1_fifo_semaphore_clear(ser_tp1_fifo_set list, uint32_t channel);
void ser_tp1_fifo_error_read(ser_tp1_fifo_set list, uint32_t channel, uint32_t *flags);
void ser_tp1_fifo_error_clear(ser_tp1_fifo_set list, uint32_t channel, uint32_t mask);
int ser_tp1_fifo_acknowledge_check(ser_tp1_fifo_set list, uint32_t channel);
int ser_tp1_subint_valid(uint32_t module, uint32_t n);

// Tests: every table empty.
void ser_tp1_fifo_forget();

// ---- the channel driver ----
extern uint32_t ser_tp1_channel_status[16][2];  // 0 enabled, 1 disabled
void ser_tp1_error_handler(uint32_t slot, uint32_t code, const char *function);
int ser_tp1_communication_init_internal(uint32_t module);
int ser_tp1_service_register_internal(zkser_channel *h, uint32_t code);
zkser_channel *zkser_tp1_serial_init(uint32_t module, uint32_t channel);
uint32_t ser_tp1_receive_fifo_level(zkser_channel *h);
void can_tp1_int_handler_zkser();
// Direct family: failures end the application through the error handler.
void ser_tp1_communication_init(uint32_t module);
void *ser_tp1_service_register(zkser_channel *h, uint32_t code);
zkser_channel *ser_tp1_init(uint32_t module, uint32_t channel, uint32_t queue);
void ser_tp1_config(zkser_channel *h, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits, uint32_t stop_code,
                    uint32_t parity, uint32_t trigger_code, int32_t level);
int ser_tp1_transmit(zkser_channel *h, uint32_t count, const uint8_t *data, uint32_t *sent);
int ser_tp1_transmit_fast(zkser_channel *h, uint32_t count, const uint8_t *data);
int ser_tp1_receive_fast(zkser_channel *h, uint32_t count, uint8_t *buffer);
// 7 when the slave does not answer within 1 s.
int ser_tp1_status_read(zkser_channel *h, uint32_t kinds);
int ser_tp1_status_read_fast(zkser_channel *h, uint32_t kinds);
int ser_tp1_error_read(zkser_channel *h);
// Tests: no channels, no rings.
void ser_tp1_forget();
