// SPI access to a CAN FD module channel's transceiver: a small abstraction
// that dispatches on a type code (1: the module's SPI master on registers
// 0xA8-0xAC) and guards each operation with an access counter, so that an
// operation overtaken by another one on the same handle (from an interrupting
// context) is repeated once.
#pragma once

#include <cstdint>

struct Zk8615Ch;

struct zkcanspi_settings {
    Zk8615Ch *channel;     // whose register block holds the SPI master
    uint32_t transfer;     // transfer setting (its value - 1 goes to bits 0-7)
    uint32_t baudrate;     // Hz
};

struct zkcanspi_zk8615_state {
    Zk8615Ch *channel;
    zkcanspi_settings *settings;  // transfer setting and current rate
};

struct zkcanspi_handle {
    zkcanspi_zk8615_state *impl;  // null until set up
    uint32_t type;                // 0 none, 1 the module's SPI master
    uint32_t accessCounter;
};

int zkcanspi_init(zkcanspi_handle **out, uint32_t type, const zkcanspi_settings *settings);
// Frees the handle with what its set-up made (also after a failed set-up); null is ignored.
void zkcanspi_release(zkcanspi_handle *h);
int zkcanspi_start(zkcanspi_handle *h);
int zkcanspi_stop(zkcanspi_handle *h);
int zkcanspi_setBaudRate(zkcanspi_handle *h, uint32_t baudrate);
uint32_t zkcanspi_getBaudRate(zkcanspi_handle *h);
int zkcanspi_readRequest(zkcanspi_handle *h, uint16_t accessId, const uint16_t *address);
int zkcanspi_read(zkcanspi_handle *h, uint16_t accessId, uint16_t *result);
int zkcanspi_write(zkcanspi_handle *h, uint16_t accessId, const uint16_t *word);
uint32_t zkcanspi_getNewAccessId(zkcanspi_handle *h);
uint32_t zkcanspi_getActualAccessId(zkcanspi_handle *h);

int zkcanspi_zk8615_init(zkcanspi_handle *h, const zkcanspi_settings *settings);
int zkcanspi_zk8615_start();
int zkcanspi_zk8615_setBaudRate(zkcanspi_zk8615_state *s, uint32_t baudrate);
uint32_t zkcanspi_zk8615_getBaudRate(zkcanspi_zk8615_state *s);
int zkcanspi_zk8615_readRequest(zkcanspi_zk8615_state *s, uint16_t accessId, const uint16_t *address);
int zkcanspi_zk8615_read(zkcanspi_zk8615_state *s, uint16_t *result);
int zkcanspi_zk8615_write(zkcanspi_zk8615_state *s, const uint16_t *word);
// Clock divider for a rate: 120 MHz / (2 x rate) - 1; -1 for 0 or rates the
// 8-bit divider cannot make (below 234,375 Hz) or above 4 MHz.
int zkcanspi_zk8615_divider(uint32_t baudrate);
