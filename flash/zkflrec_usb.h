// USB flight recorder: on the newer board generation the recorder's records
// go into memory shared with the host interface processor (variable table at
// 0x3680000, record FIFO of 8-byte elements at 0x3688000), announced by the
// version entry 0x1210; the board stays powered through the USB power hold
// until the host interface confirms the shutdown that the remote-in line
// asks for, or 8 s pass.
#pragma once

#include <cstdint>

enum : uint32_t {
    ZKFLREC_USB_TABLE = 0x03680000u,
    ZKFLREC_USB_TABLE_SIZE = 0x8000u,
    ZKFLREC_USB_FIFO = 0x03688000u,
    ZKFLREC_USB_FIFO_SIZE = 0x178000u,
    ZKFLREC_USB_VARIABLES = 250,
};

// zkflrec_usb_* results.
enum : uint16_t {
    ZKFLREC_USB_OK = 0,
    ZKFLREC_USB_TABLE_FULL = 1,
    ZKFLREC_USB_AGAIN = 2,
    ZKFLREC_USB_EXISTS = 3,
    ZKFLREC_USB_LOST = 4,
    ZKFLREC_USB_BAD_INDEX = 5,
    ZKFLREC_USB_BAD_MODE = 6,
    ZKFLREC_USB_BAD_COUNT = 7,
};

extern "C" {
extern uint32_t gZkFlRecUsb;  // 0 off, 1 recording, 2 shutdown requested, 3 shut down
extern uint32_t gUsbFlightRecorderActive;
extern uint8_t ZkFlrecUsbAdmin[24];  // six big-endian words
}

void *memset32(void *destination, uint32_t value, uint32_t bytes);
void zkflrec_usb_vcm_register();
uint16_t zkflrec_usb_initialize(uint16_t mode, uint16_t count);
uint16_t zkflrec_usb_add_variable(const char *name, uint16_t type, uint16_t *index);
uint16_t zkflrec_usb_write(uint16_t index, const void *value);
uint16_t zkflrec_usb_write_int32(uint16_t index, int32_t value);
uint16_t zkflrec_usb_write_float32(uint16_t index, float value);
int zkflrec_usb_background();
int zkflrec_usb_shutdown_initiate();
int zkflrec_usb_shutdown_finalize();
void zkflrec_usb_eject();
int zkflrec_check_hcn_version(uint8_t major, uint8_t minor);
int zk_usb_flrec_msg_background();

void zkflrec_usb_forget();
