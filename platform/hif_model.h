// Model of the host interface processor that serves the board's USB port:
// the memory it shares with the main processor (message FIFO at 0x367E000,
// USB flight recorder variable table at 0x3680000 and record FIFO at
// 0x3688000), its firmware version register at 0x380010C (major in bits
// 16..23, minor in bits 8..15), and its side of the USB shutdown hand-shake:
// it answers a shutdown request in the configuration block with its
// acknowledge word (when its firmware takes part) and drains the record
// FIFO as the USB host reads it.
#pragma once

#include <cstdint>
#include <vector>

namespace board {

enum : uint32_t {
    HIF_SHARED_BASE = 0x0367E000u,
    HIF_SHARED_SIZE = 0x03800000u - HIF_SHARED_BASE,
    HIF_VERSION_REG = 0x0380010Cu,
    HIF_RECORD_FIFO = 0x03688000u,
    HIF_RECORD_FIFO_SIZE = 0x178000u,
    // The code words agreed between the recorder and the host interface's
    // firmware (in the configuration block's words at 0x8D4 and 0x8D8).
    HIF_USB_SHUTDOWN_REQUEST = 0x53485551u,  // "SHUQ"
    HIF_USB_SHUTDOWN_ACK = 0x53485541u,      // "SHUA"
    HIF_USB_EJECT_REQUEST = 0x454A4354u,     // "EJCT"
};

// Maps the shared memory (zeroed) and the version register.
void hif_model_install(uint8_t major = 4, uint8_t minor = 6);
void hif_model_remove();
void hif_model_set_version(uint8_t major, uint8_t minor);
// Whether the firmware acknowledges a shutdown request (default yes).
void hif_model_set_acknowledge(bool on);
// One pass of the host interface: acknowledges a pending shutdown request;
// with `drain`, takes every record waiting in the record FIFO (8-byte
// elements, as big-endian word pairs) into `out`.
void hif_model_poll(bool drain, std::vector<uint32_t> *out = nullptr);

}  // namespace board
