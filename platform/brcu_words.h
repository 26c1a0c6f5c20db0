// Fixed words of the I/O extension unit's firmware that the board's start-up
// and the unit's model (platform/brcu_model.h) must agree on: request and
// ready codes, the two handshake patterns, the information-section marker
// and the control words in the unit's 32 KB dual-port memory.
#pragma once

#include <cstdint>

namespace brcu {

constexpr uint32_t DPM_BYTES = 0x8000;

// Control words (DPM byte offsets).
enum : uint32_t {
    SLAVE_AREA = 0x0000,        // the unit's pattern, then its block
    SLAVE_INFO = 0x0080,
    MASTER_AREA = 0x1000,
    MASTER_INFO = 0x1080,
    INIT_STATUS = 0x2000,
    INIT_CMDS = 0x2002,
    REQUEST = 0x7F00,
    MAILBOX = 0x7F02,           // to 0x7F18
    APPL_STARTED = 0x7F82,
    PENDING_ERROR = 0x7F84,
    SUBINT_FLAGS = 0x7FC0,
    SUBINT_ACKS = 0x7FD0,
    UNIT_READY = 0x7FEC,
    MASTER_READY = 0x7FEE,
    RESET_CONTROL = 0x7FF8,
    INT_WORD = 0x7FFC,
    CONNECTION = 0x7FFE,
};

enum : uint16_t {
    REQ_START = 0x5354,         // "ST"
    REQ_SYNCHRONISED = 0x5359,  // "SY"
    REQ_RESTART = 0x5253,       // "RS"
    READY_CODE = 0xB5C3,
    INFO_MARKER = 0x4252,       // "BR"
    START_NORMAL = 2,           // reset/start control: the mode, then the mode | 1
    START_DPM_PROGRAM = 4,      // the program held in the DPM (flash loader)
    START_PROGRAMMING = 6,      // the boot firmware's programming mode
    // Firmware programming (burn mailbox).
    REQ_APPL_BURN = 0x4142,     // "AB"
    REQ_LOADER = 0x4C44,        // "LD"
    REQ_APPL_TRANSFER = 0x4154, // "AT", also the programming-finished status
    REQ_BFW_TRANSFER = 0x4254,  // "BT"
    REQ_TRANSFER_DONE = 0x5444, // "TD"
    BFW_READY = 0x4246,         // "BF"
    LOADER_READY = 0x4C52,      // "LR"
    APPL_STARTING = 0xFFFE,     // application-started word before the final restart
    BLOCK_WORDS = 256,
};

// Burn mailbox (DPM byte offsets).
enum : uint32_t {
    MB_STATUS = 0x7F02,
    MB_COUNTER = 0x7F04,
    MB_TAKEN = 0x7F06,
    MB_BLOCK_WORDS = 0x7F08,
    MB_PROTOCOL = 0x7F0A,
    MB_ADDR_HIGH = 0x7F10,
    MB_ADDR_LOW = 0x7F12,
    MB_LEN_HIGH = 0x7F14,
    MB_LEN_LOW = 0x7F16,
    MB_ERROR = 0x7F18,
    APPL_BLOCKS = 0x0000,       // where application blocks go
    BFW_BLOCKS = 0x7000,        // boot-firmware blocks; the loader lives below
    DPM_CLEAR_END = 0x7FBE,     // the last word the burns clear
};

// The pattern the unit shows and the one the master answers with.
constexpr uint16_t UNIT_PATTERN[8] = {0x5A5A, 0xA5A5, 0x0F0F, 0xF0F0, 0x1234, 0x5678, 0x9ABC, 0xDEF0};
constexpr uint16_t MASTER_PATTERN[8] = {0xC3C3, 0x3C3C, 0x6969, 0x9696, 0x0123, 0x4567, 0x89AB, 0xCDEF};

// The protocol map the unit control uses: rings of 256 and 64 words.
constexpr uint16_t CMD_RING = 256;
constexpr uint16_t ERR_RING = 64;

}  // namespace brcu
