// Model of the board's system controller behind its 16-bit mailbox in the
// system logic device, and of the few raw registers beside it: the supply
// voltage Vbat, the pressure sensor and the board status word.
//
// Mailbox protocol (0x03800016): the processor writes command << 8 | data.
// While the controller works on it the register reads SYSCTL_BUSY (an upper
// byte that is neither 0 nor a command); then it shows the echo, command << 8
// | answer. The processor takes the answer and writes 0; after a while the
// register reads 0 again and the controller is idle. Both waits last a
// configurable number of register reads ("polls"); 0 = at once, which is how
// the newer generation's controller answers.
//
// A controller that never answers would hang the waits of the library, which
// have no time-out. The model therefore counts the reads made while the
// processor waits for something (a transition pending, or an echo nobody
// takes back); beyond the poll budget it throws sysctl_model_stuck, so a
// broken test fails instead of hanging.
//
// Writing a new command before the controller is idle again, or writing 0
// before the echo arrived, breaks the protocol: the model counts it
// (sysctl_model_violations) and carries on with the new write.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace board {

enum : uint32_t {
    SYSCTL_MAILBOX = 0x03800016u,   // 16-bit
    SYSCTL_PRESSURE = 0x03800012u,  // 16-bit raw pressure reading
    SYSCTL_VBAT = 0x0380001Eu,      // 16-bit raw supply voltage (x 0.024414 V)
    BOARD_STATUS = 0x0381042Cu,     // 32-bit; bit 29 = remote-in line, active low
    BOARD_STATUS_REMOTE_IN = 1u << 29,
};

enum : uint16_t {
    SYSCTL_BUSY = 0xFF00u,          // what the mailbox reads while a command is worked on
};

// Commands the controller knows (upper byte of the mailbox word).
enum : uint8_t {
    SYSCTL_CMD_RESET_FLASH = 0x10,
    SYSCTL_CMD_RESET_IO = 0x14,
    SYSCTL_CMD_START_IO = 0x15,
    SYSCTL_CMD_POWER_HOLD_ON = 0x18,
    SYSCTL_CMD_POWER_HOLD_OFF = 0x19,
    SYSCTL_CMD_BOARD_TEMP = 0x20,
    SYSCTL_CMD_BOARD_TEMP_MAX = 0x22,
    SYSCTL_CMD_BOARD_TEMP_SET_MIN = 0x23,
    SYSCTL_CMD_BOARD_TEMP_MIN = 0x24,
    SYSCTL_CMD_PPC_TEMP = 0x30,
    SYSCTL_CMD_PPC_TEMP_MAX = 0x32,
    SYSCTL_CMD_PPC_TEMP_SET_MIN = 0x33,
    SYSCTL_CMD_PPC_TEMP_MIN = 0x34,
    SYSCTL_CMD_VOLTAGE = 0x40,
    SYSCTL_CMD_VOLTAGE_MAX = 0x42,
    SYSCTL_CMD_VOLTAGE_SET_MIN = 0x43,
    SYSCTL_CMD_VOLTAGE_MIN = 0x44,
    SYSCTL_CMD_WDT_UNLOCK = 0x53,
    SYSCTL_CMD_WDT_CLEAR = 0x5A,
    SYSCTL_CMD_WDT_ENABLE = 0x5C,
    SYSCTL_CMD_MCP_STATUS = 0x61,
    SYSCTL_CMD_HANDSHAKE_1 = 0x62,  // start-up hand-shake: 0x62, then 0x60
    SYSCTL_CMD_HANDSHAKE_2 = 0x60,
    SYSCTL_CMD_HW_RESET_STATUS = 0x71,
    SYSCTL_CMD_VERSION = 0xF0,
    // The byte that must come with the watchdog unlock command.
    SYSCTL_WDT_GUARD = 0xA5,
};

struct sysctl_model_stuck : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Registers the mailbox, the two raw readings and the board status word, and
// resets the controller: idle, delays 0, poll budget 100000, readings of a
// healthy board (board 40 degC, processor 55 degC, 24 V), no maxima recorded
// (raw 255) and no minima (raw 0), MCP and reset status 0, version 0x23,
// power not held, watchdog off, remote-in inactive, Vbat 24 V, pressure 1 bar.
void sysctl_model_install();
void sysctl_model_remove();
bool sysctl_model_installed();

// ---- configuration ----
void sysctl_model_set_delays(unsigned answer_polls, unsigned clear_polls);
void sysctl_model_set_poll_budget(unsigned polls);  // 0: no limit
void sysctl_model_set_mute(bool mute);              // true: commands are never answered
// Answer byte of a reading command (0x20, 0x22, 0x24, 0x30, ..., 0x61, 0x71, 0xF0).
void sysctl_model_set_reading(uint8_t cmd, uint8_t raw);
uint8_t sysctl_model_reading(uint8_t cmd);
void sysctl_model_set_vbat_raw(uint16_t raw);
void sysctl_model_set_pressure_raw(uint16_t raw);
void sysctl_model_set_remote_in(bool active);
void sysctl_model_set_board_status(uint32_t word);  // bit 29 included

// ---- inspection ----
// The last SYSCTL_MODEL_KEPT command words written (upper byte non-zero), in
// order; the board writes one every few background passes for as long as it
// runs, so older ones are not kept. The total counts every word.
enum : unsigned { SYSCTL_MODEL_KEPT = 256 };
std::vector<uint16_t> sysctl_model_commands();
uint64_t sysctl_model_command_total();
unsigned sysctl_model_command_count(uint8_t cmd);
void sysctl_model_clear_log();
unsigned sysctl_model_violations();
bool sysctl_model_idle();
bool sysctl_model_power_held();
bool sysctl_model_wdt_enabled();
uint8_t sysctl_model_wdt_code();
bool sysctl_model_handshake_done();  // 0x62 then 0x60 seen

}  // namespace board
