// A recording stand-in of the CAN type-1 module's UART driver (ser_tp1_*)
// for the serial API's tests, until the driver itself is linked.
#pragma once

#include <cstdint>
#include <vector>

struct ser_tp1_fake_state {
    int init_result = 0;
    int config_result = 0;
    int enable_result = 0;
    int fifo_reset_result = 0;
    int transmit_result = 0;
    int receive_result = 0;
    uint32_t tx_level = 0;
    bool status_silent = false;
    uint8_t status_bytes[3] = {0x60, 0xB0, 0x01};
    int32_t last_trigger_level = 0;
    std::vector<uint32_t> enabled_bits, disabled_bits;
    unsigned inits = 0, enables = 0, disables = 0, status_requests = 0;
};
extern ser_tp1_fake_state ser_fake;
void ser_tp1_fake_reset();  // forgets the channels too
