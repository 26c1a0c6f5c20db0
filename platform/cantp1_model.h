// Model of the classic CAN type-1 module in an I/O slot: its 8 KB dual-port
// memory and the slave firmware behind it, as far as the main processor can
// see it. The firmware speaks the master-slave ring protocol (7 clients,
// rings of 256 words) and keeps per channel the configuration, per client
// the message objects the master registered; it delivers received frames as
// updates of the matching RX objects, sends the frames the master asks for,
// answers service and transceiver requests, and keeps its timer in step with
// the master's synchronisation words.
//
// Frames come from the test (cantp1_model_receive) or a candump log, and
// transmitted frames are collected (cantp1_model_sent) and logged.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/canfd_frames.h"
#include "platform/dpm_model.h"
#include "platform/mslave_peer.h"

namespace board {

struct cantp1_model;

struct cantp1_frame {
    unsigned channel;
    uint32_t id;
    bool extended;
    uint8_t length;
    uint8_t data[8];
    double time;  // seconds of the module's timer
};

// The module at `module_address` with a slave clock of 24, 36 or 64 MHz.
cantp1_model *cantp1_model_install(uint32_t module_address, uint32_t clock_hz);
void cantp1_model_remove_all();
mslave_peer *cantp1_model_peer(cantp1_model *m);
dpm_model *cantp1_model_dpm(cantp1_model *m);

// A frame on the bus of `channel`: every started RX object of the channel
// whose identifier matches under its mask gets an update.
void cantp1_model_receive(cantp1_model *m, const cantp1_frame &frame);
// Frames the module has sent so far.
const std::vector<cantp1_frame> &cantp1_model_sent(const cantp1_model *m);

// Channel configuration of command 60 as the firmware took it (0 before).
struct cantp1_channel_cfg {
    bool configured;
    uint32_t clock;
    uint32_t btr0, btr1;
    int32_t boff_subint;
    uint32_t format;
    bool started;
};
cantp1_channel_cfg cantp1_model_channel(const cantp1_model *m, unsigned channel);

// Answers of the firmware that tests set: the four transceiver status words
// (second word 2 = initialised), the bus-state word of service bit 0x1
// (bit 6 passive, bit 7 bus off), the alive counter and the firmware variant.
void cantp1_model_set_trcv_status(cantp1_model *m, unsigned channel, const uint16_t status[4]);
void cantp1_model_set_bus_state(cantp1_model *m, unsigned channel, uint16_t word);
void cantp1_model_set_alive(cantp1_model *m, uint16_t counter);
void cantp1_model_set_fw_variant(cantp1_model *m, uint16_t word);

// The slave's data RAM (64 K words) and the last partial-networking
// configuration (command 117) of a channel.
uint16_t cantp1_model_ram(const cantp1_model *m, uint16_t address);
void cantp1_model_ram_set(cantp1_model *m, uint16_t address, uint16_t value);
std::vector<uint16_t> cantp1_model_pn_applied(const cantp1_model *m, unsigned channel);

// The module timer in ticks (8 clock periods each) now, and the time-count
// base the master's last synchronisation set.
uint64_t cantp1_model_ticks(const cantp1_model *m);
uint32_t cantp1_model_sync_count(const cantp1_model *m, uint32_t *high);

// The slave's start-up: what it leaves in the start-up words when the master
// releases it from reset (control register at module + 0x60000), and what
// it took (clock code, firmware choice). `ready` false: it never sets ready.
struct cantp1_boot {
    uint16_t version = 0x1881;  // release firmware 3.1
    uint16_t fw_id[4] = {0x0301, 0x0000, 0x000F, 0x0000};
    uint32_t module_id = 0x00310042;
    bool ready = true;
    uint16_t clock_code = 0xFFFF;  // taken at the boot
    uint16_t firmware = 0xFFFF;
};
cantp1_boot &cantp1_model_boot(cantp1_model *m);
unsigned cantp1_model_boots(const cantp1_model *m);
uint16_t cantp1_model_ctrl(const cantp1_model *m);
uint32_t cantp1_model_announced_clock(const cantp1_model *m);  // command 91
unsigned cantp1_model_restart_infos(const cantp1_model *m);    // command 67

// Frames from a candump-format source (log channel 1 and 2 are the module's
// channels 0 and 1), delivered at their log times counted from now; sent
// frames also go to the sink (as can0/can1).
void cantp1_model_set_source(cantp1_model *m, canfd_source source);
void cantp1_model_set_sink(cantp1_model *m, canfd_sink *sink);
// A UART channel of the module: what the master configured, the bytes it
// sent, the status answers, and `holds_tx` (the slave takes no bytes).
struct cantp1_uart {
    bool configured = false;
    bool enabled = true;
    uint16_t divisor = 0, data_bits = 0, fifo_mode = 0;
    int16_t level = 0;  // the user trigger level sent (-1 default)
    uint16_t subint_mask = 0;
    uint16_t io_status = 0x01, line_status = 0x60, modem_status = 0xB0;
    bool holds_tx = false;
    std::vector<uint8_t> sent;
};
cantp1_uart &cantp1_model_uart(cantp1_model *m, unsigned channel);
// Bytes arriving on a UART (into the receive ring, receive sub-interrupt
// raised); returns how many fitted. Event bits toggled in the channel's word.
unsigned cantp1_model_uart_input(cantp1_model *m, unsigned channel, const uint8_t *bytes, unsigned n);
void cantp1_model_uart_event(cantp1_model *m, unsigned channel, uint16_t bits);

// Acknowledgements of queued transmissions report "not sent" (a timeout).
void cantp1_model_set_tx_timeouts(cantp1_model *m, bool on);

}  // namespace board
