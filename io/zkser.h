// Serial communication API: one handle per module slot and UART channel of
// the CAN type-1 module, configuration checked against the board's
// capabilities, the UART driver's results mapped onto a small set, and the
// channel's sub-interrupt handler. Configuration errors are messages of
// module 29 that stop the application.
#pragma once

#include <cstdint>

#include "host/zkfifo.h"
#include "kernel/rud_slave_io.h"

struct zkser_channel {
    uint32_t status_value;
    uint32_t line_status;
    uint32_t modem_status;
    uint32_t slot;
    uint32_t channel;
    uint32_t unused;
    uint32_t board_type;
    uint32_t fifo_size;
    uint32_t uart_clock;
    uint32_t real_baud;
    uint32_t data_bits;
    uint32_t stop_code;
    uint32_t parity;
    uint32_t uart_mode;
    uint32_t fifo_threshold;
    uint32_t trigger_code;
    uint32_t trigger_level;
    zkser_subint_fn active_handler;
    zkser_subint_fn kept_handler;
    void *status_service;
    zkfifo *fifo1;
    zkfifo *fifo2;
    uint32_t client;
    uint8_t pending_status[3];  // status value, line status, modem status
    uint32_t uart_ier;
    uint8_t enabled_mask;
    uint8_t current_mask;
};

extern uint32_t zkser_is_used[ZKSER_SLOTS][ZKSER_CHANNELS];
extern const int32_t zkser_board_descr[72];

// The UART type-1 driver of the CAN type-1 module's slave processor
// (io/ser_tp1.cpp), reached through weak references: a program that does not
// link it (the driver needs the module's start-up and the board frame) gets
// no channel (zkser_init reports 100, board not found) and failed-driver
// answers (4). The image links it (app/CMakeLists.txt).
int ser_tp1_init_internal(uint32_t module, uint32_t channel, uint32_t fifo_size) ZK_WEAK;
int ser_tp1_config_internal(zkser_channel *h, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits,
                            uint32_t stop_code, uint32_t parity, uint32_t trigger_code, int32_t trigger_level) ZK_WEAK;
int ser_tp1_enable(zkser_channel *h) ZK_WEAK;
int ser_tp1_disable(zkser_channel *h) ZK_WEAK;
int ser_tp1_fifo_reset(zkser_channel *h) ZK_WEAK;
int ser_tp1_transmit_internal(zkser_channel *h, uint32_t count, const uint8_t *data, uint32_t *sent) ZK_WEAK;
uint32_t ser_tp1_transmit_fifo_level(zkser_channel *h) ZK_WEAK;
uint32_t ser_tp1_receive_fifo_level(zkser_channel *h) ZK_WEAK;
int ser_tp1_receive(zkser_channel *h, int32_t max, uint8_t *buffer, uint32_t *received) ZK_WEAK;
int ser_tp1_receive_term(zkser_channel *h, int32_t max, uint8_t *buffer, uint32_t *received, uint8_t term) ZK_WEAK;
int ser_tp1_service_request(void *service) ZK_WEAK;
int ser_tp1_service_read(void *service, uint8_t bytes[3]) ZK_WEAK;
int ser_tp1_subint_enable(zkser_channel *h, uint32_t bits) ZK_WEAK;
int ser_tp1_subint_disable(zkser_channel *h, uint32_t bits) ZK_WEAK;

void zkser_vcm_register();
zkser_channel *zkser_init(uint32_t module, int channel, int fifo_size);
zkser_channel *zkser_handle_get(uint32_t module, uint32_t channel);
int zkser_config(zkser_channel *h, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits, uint32_t stop_code,
                 uint32_t parity, uint32_t trigger_code, int32_t user_level, uint32_t uart_mode);
int zkser_enable(zkser_channel *h);
int zkser_disable(zkser_channel *h);
int zkser_transmit(zkser_channel *h, uint32_t count, const uint8_t *data, uint32_t *sent);
int zkser_receive(zkser_channel *h, int32_t max, uint8_t *buffer, uint32_t *received);
int zkser_receive_term(zkser_channel *h, int32_t max, uint8_t *buffer, uint32_t *received, uint8_t term);
int zkser_status_read(zkser_channel *h, uint32_t kinds);
int zkser_io_status_read(zkser_channel *h, uint32_t kind);
int zkser_fifo_realloc(zkser_channel *h, uint32_t size);
int zkser_fifo_reset(zkser_channel *h);
int zkser_set(zkser_channel *h, uint32_t what, const void *value);
zkser_subint_fn zkser_subint_handler_inst(zkser_channel *h, zkser_subint_fn handler);
int zkser_subint_enable(zkser_channel *h, uint32_t mask);
int zkser_subint_disable(zkser_channel *h, uint32_t mask);
int zkser_free(zkser_channel *h);
uint32_t zkser_word2bytes(uint32_t value);
uint32_t zkser_bytes2word(uint32_t value);
int zkser_io_ier_set();
[[noreturn]] void zkser_message_wrapper(uint32_t slot, uint32_t channel, int code, const char *function);
void zkser_tp1_dummy_fcn(zkser_channel *h, int kind);

// The slave's reply to a status request is polled this long at most.
constexpr double ZKSER_STATUS_TIMEOUT = 0.01;
