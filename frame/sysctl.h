// The board's system controller: a microcontroller behind a 16-bit mailbox
// that measures the temperatures and the supply voltage, holds the power
// supply on, resets the flash and the I/O and runs a watchdog of its own;
// and the remote-in (ignition) line of the board status word.
//
// zk7310_sys_service is a non-blocking state machine: one step per call from
// the background loop (and from the exit routine, the host-reset interrupt,
// the machine-check entry and long flash operations). It keeps the current
// readings and the operation-time counter in the configuration block.
//
// Every mailbox exchange runs inside the interrupt lock, because the
// host-reset interrupt uses the same mailbox. On the older generation the
// state machine leaves a command outstanding between passes (`pic_active`);
// every other user of the mailbox completes that command first.
#pragma once

#include <cstdint>

// ---- registers ----
enum : uint32_t {
    ZK7310_SYSCTL_MAILBOX = 0x03800016u,  // 16-bit: command << 8 | data, answer in the low byte
    ZK7310_BOARD_STATUS = 0x0381042Cu,    // 32-bit
    ZK7310_BOARD_STATUS_REMOTE_IN = 1u << 29,  // remote-in line, active low
};

// ---- system controller commands (upper byte of the mailbox word) ----
enum : uint8_t {
    ZK7310_PIC_RESET_FLASH = 0x10,
    ZK7310_PIC_RESET_IO = 0x14,
    ZK7310_PIC_START_IO = 0x15,
    ZK7310_PIC_POWER_HOLD_ON = 0x18,
    ZK7310_PIC_POWER_HOLD_OFF = 0x19,
    ZK7310_PIC_BOARD_TEMP = 0x20,
    ZK7310_PIC_BOARD_TEMP_MAX = 0x22,
    ZK7310_PIC_BOARD_TEMP_SET_MIN = 0x23,
    ZK7310_PIC_BOARD_TEMP_MIN = 0x24,
    ZK7310_PIC_PPC_TEMP = 0x30,
    ZK7310_PIC_PPC_TEMP_MAX = 0x32,
    ZK7310_PIC_PPC_TEMP_SET_MIN = 0x33,
    ZK7310_PIC_PPC_TEMP_MIN = 0x34,
    ZK7310_PIC_VOLTAGE = 0x40,
    ZK7310_PIC_VOLTAGE_MAX = 0x42,
    ZK7310_PIC_VOLTAGE_SET_MIN = 0x43,
    ZK7310_PIC_VOLTAGE_MIN = 0x44,
    ZK7310_PIC_WDT_UNLOCK = 0x53,
    ZK7310_PIC_WDT_CLEAR = 0x5A,
    ZK7310_PIC_WDT_ENABLE = 0x5C,
    ZK7310_PIC_MCP_STATUS = 0x61,
    ZK7310_PIC_HW_RESET_STATUS = 0x71,
    ZK7310_PIC_VERSION = 0xF0,
    ZK7310_PIC_WDT_GUARD = 0xA5,  // data byte of the watchdog unlock command
};

// Machine state register bits saved by zk7310_get_mc_ext_int_status.
constexpr uint32_t ZK7310_MSR_MC_EXT = 0x9000u;

// Parties holding the power supply on.
enum : uint32_t {
    ZK7310_POWERHOLD_APPL = 1u,
    ZK7310_POWERHOLD_USB = 2u,  // the USB flight recorder, from its set-up until its shutdown is done
    ZK7310_POWERHOLD_ALL = 0xFFFFFFFFu,
};

// System-service states: 0-7 older generation, 8-16 newer generation.
enum : uint16_t {
    ZK7310_SYS_STATE_OLD_FIRST = 0,
    ZK7310_SYS_STATE_NEW_FIRST = 8,
    ZK7310_SYS_STATE_OPTIME = 16,
};

extern "C" {
extern uint16_t sys7310_service_state;
extern uint16_t sys7310_service_first_call;   // 1 until the first step ran
extern uint16_t sys7310_operation_time_index;  // PROM byte 0-3 of the value being assembled
extern uint32_t sys7310_operation_time_count_temp;
extern uint32_t sys7310_operation_time_count;
extern volatile uint16_t pic_active;           // a state-machine command is outstanding (older generation)
extern uint16_t sys7310_wdt_enabled;
extern uint32_t sys7310_powerhold_users;
}

// One mailbox exchange: write w, wait for the echo of w's command, write 0,
// wait for the register to read 0; returns the answer byte. Inside the
// interrupt lock; an outstanding state-machine command is completed first.
// There is no time-out: a controller that never answers blocks here.
uint8_t zk7310_pic_access(uint16_t word);

// The machine state register's external-interrupt and machine-check enable
// bits (ZK7310_MSR_MC_EXT) / ORs saved bits back.
uint32_t zk7310_get_mc_ext_int_status();
void zk7310_set_mc_ext_int_status(uint32_t bits);

// One step of the system service.
void zk7310_sys_service();
// Completes an outstanding state-machine command and waits until the
// mailbox's upper byte reads 0; returns 0.
int zk7310_clr_sys_service();

// Readings in degC or V.
double zk7310_read_temp_ppc();
double zk7310_read_temp_ppc_max();  // none recorded: the largest single-precision value
double zk7310_read_temp_ppc_min();  // none recorded: the smallest normal single-precision value
double zk7310_read_temp_crvx();     // board temperature
double zk7310_read_temp_crvx_max();
double zk7310_read_temp_crvx_min();
double zk7310_read_supply_vol();
double zk7310_read_supply_vol_max();
double zk7310_read_supply_vol_min();

// Minimum setters: 0, or 1 when the raw value is outside 0..255 or not below
// the matching maximum in the configuration block.
int zk7310_set_temp_ppc_min(double celsius);
int zk7310_set_temp_crvx_min(double celsius);
int zk7310_set_supply_vol_min(double volts);

// Raw conversions of the controller.
double zk7310_temp_from_raw(uint32_t raw);
double zk7310_vol_from_raw(uint32_t raw);

// The controller's watchdog: unlock, enable with the timeout code (low byte),
// external interrupts on; from then on the system service clears it.
void zk7310_enable_wdt(uint32_t timeout_code);
uint8_t zk7310_clear_wdt();
uint8_t zk7310_read_mcp_status();
uint8_t zk7310_read_hw_reset_status();
uint8_t zk7310_read_pic_version();
uint8_t zk7310_reset_flash();
uint8_t zk7310_reset_io();
uint8_t zk7310_start_io();

// Power hold: the supply stays on while any party's bit is set.
uint32_t zk7310_power_hold_on_user(uint32_t mask);  // the new mask
void zk7310_power_hold_off_user(uint32_t mask);
uint32_t zk7310_power_hold_on();
void zk7310_power_hold_off();
uint32_t zk7310_power_hold_on_usb();
void zk7310_power_hold_off_usb();
void zk7310_power_hold_off_all();
void zk7310_power_hold_on_internal();
void zk7310_power_hold_off_internal();

// Remote-in: the older generation has none (error 1000 and exit).
void zk7310_remote_in_init();
int zk7310_remote_in_read();  // 1 while the line is active

void ZkEesPort_init();

// Forget the module's state: a fresh board (memory_clear runs it).
void zk7310_sysctl_forget();
