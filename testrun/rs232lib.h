// The serial port module `rs232lib`: a sequence opens a port during its
// import, configures it and sends and receives bytes in its steps. It sits on
// the serial channel API (io/zkser.h) through a table of its calls; the
// ports are the UART channels of the CAN type-1 modules in the I/O
// configuration (none in the image's own layout).
#pragma once

#include <cstdint>

#include "testrun/pyport.h"

struct zkser_channel;

// The serial channel calls rs232lib makes (the board's by default).
struct zkqsx_rs232_driver {
    zkser_channel *(*init)(uint32_t module, int channel, int fifo_size);
    zkser_channel *(*handle_get)(uint32_t module, uint32_t channel);
    int (*config)(zkser_channel *h, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits, uint32_t stop_code,
                  uint32_t parity, uint32_t trigger_code, int32_t trigger_level, uint32_t uart_mode);
    int (*enable)(zkser_channel *h);
    int (*transmit)(zkser_channel *h, uint32_t count, const uint8_t *data, uint32_t *sent);
    int (*receive)(zkser_channel *h, int32_t max, uint8_t *buffer, uint32_t *received);
    int (*fifo_reset)(zkser_channel *h);
    int (*free)(zkser_channel *h);
    int (*receive_fifo_level)(zkser_channel *h);
    int (*fifo_realloc)(zkser_channel *h, uint32_t size);
};

struct zkqsx_rs232_handle {
    PyObject_HEAD
    zkser_channel *channel;
    int32_t board_type;
    int32_t board_index;
    int32_t port;
    int32_t buffer_size;
    uint32_t base_address;
    uint32_t reserved[2];
};

extern "C" {
extern PyTypeObject zkqsx_rs232_handle_type;
extern zkqsx_rs232_driver zkqsx_rs232_driver_calls;
void initrs232lib();
}

int zkqsx_rs232_get_max_boardnumber();
int zkqsx_rs232_get_max_controller();
const char *zkqsx_rs232_get_board_name(int type);
// 0 with the board's base address and the driver's channel number (port p is
// channel p-1); -1 (with ValueError unless quiet) when there is no such board or port.
int zkqsx_rs232_access_board(int type, int board_index, int quiet, int *port, uint32_t *base_address);

// Tests: gives a handle an open channel as OpenEx would on a board with ports.
void zkqsx_rs232_attach(PyObject *handle, zkser_channel *channel, int32_t port, int32_t buffer_size);
