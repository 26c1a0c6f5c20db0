// Board initialisation and the end of the application.
//
// zk7310_init brings the board library up once, in a fixed order: exit
// routine, clocks, memory, messages, the image and firmware checks, the
// data-acquisition memory, host services, the module and interrupt tables,
// time stamps, event log and ring buffers, the registry entries, flash, the
// power-down interrupt, exception handling, the test archive and the host
// interrupt. It leaves external interrupts disabled; the application frame
// enables them.
//
// zk7310_exit is what `exit` runs (registered first of all): it records why
// the application ended, brings the I/O into a safe state, reports machine
// checks, exceptions and a stack overflow, writes the backtrace and then
// serves the host for ever, so the PC tool can still read memory and
// messages. On this machine "for ever" has a seam: a hook asked once per
// pass may end the loop (tests; the image when its supply is switched off).
//
// The host-reset and power-down interrupts end the application in an orderly
// way: without a flight recorder they only reset the I/O (host reset) or do
// nothing (power-down); with one they finish the flash work first.
#pragma once

#include <cstdint>

// ---- variables ----
extern "C" {
extern uint16_t zk7310_debug;                 // bit 0: progress messages of zk7310_init
extern uint32_t zk7310_init_done;             // set at the first call of zk7310_init
extern uint32_t zk7310_services_initialized;  // 1 once flash is open: the exit routine works only then
extern uint16_t zk7310_burn_application_flag; // set by the flash loader: skip the secured-mode refusal
// Data block-address translation pairs 2 and 3 (upper, lower), the windows
// of the I/O modules. Recorded only: there is no translation here.
extern uint32_t zk7310_dbat2[2];
extern uint32_t zk7310_dbat3[2];
// Words the last cache preload read (recorded; the simulated processor has no cache).
extern uint32_t zk7310_cache_load_words;
}

// The board's flash handle: the index of the 54 managed flash blocks that the
// flash administration's scan fills in zkflash_init (RAM only; 0xFFFFFFFF
// means none).
struct zkflash_appl_slot {
    uint32_t appl_block;       // first block of the slot's APPL chain
    uint32_t para_count;       // parameter sets present
    uint32_t para_block[4];    // first block of each PARA chain
};
struct zkflash_handle {
    uint32_t block_count;      // 54
    uint32_t free_count;       // blocks whose first word is 0xFFFFFFFF
    uint32_t appl_count;       // APPL chains
    uint32_t data_count;       // DATA chains
    uint32_t block_usable;     // 0x3FFA0 bytes per block behind the header
    uint32_t block_addr[512];  // entries 0..53 used
    zkflash_appl_slot slot[4];
    uint32_t head_block;       // flight recorder header chain
    uint32_t data_block[5];    // flight recorder data chains (4: the recorder's)
    uint32_t nvda_block;       // non-volatile data
    uint32_t cust_block;       // customer area
};
extern zkflash_handle zk7310_flash_handle;

// Written to __cfg_kw_cmd_server_valid once the command server is up: the
// PC tool sends commands only after it sees this word ("CMDS").
constexpr uint32_t ZK7310_KW_CMD_SERVER_VALID = 0x434D4453u;

// Minimum versions written into the boot firmware's registry entries.
enum : uint32_t {
    ZK7310_FW_BLOCK_VERSION_HIGH = 12,  // byte offset in the entry's memory block
    ZK7310_FW_BLOCK_VERSION_LOW = 16,
    ZK7310_FW_BLOCK_MIN_LENGTH = 20,
    ZK7310_DAQ_PP_MIN_SIZE = 0x100000,  // fast data acquisition needs at least 1 MB
    ZK7310_DAQMEM_NEW_BASE = 0x22800000u,
    ZK7310_EXT_GLOBAL_RESERVED = 0x800000u,
};

// Messages of module 5 added to the board library's own.
enum : int {
    ZK7310_MSG_BUS_CLOCK_ZERO = 220,  // the firmware left a bus clock of 0
};

// ---- operations ----
void zk7310_init();
void zk7310_init_register();
void zk7310_read_rtc_starttime();
void zk7310_exit();
void zk7310_isr_host_reset();
void zk7310_isr_power_down();
int zk7310_slv_boot_finished();
void zk7310_set_dat2(uint32_t address);
void zk7310_set_dat3(uint32_t address);
uint32_t zk7310_cache_load(uint32_t start, uint32_t length);
void zk7310_daq_pp_info_get(uint32_t *size, uint32_t *enable, uint32_t request);
void zk7310_daq_pp_pool_ptr_set(void *pool);

// The boot firmware revision word (low 16 bits of the boot ROM word) and the
// test on it: old boot firmware is major <= 1 and minor <= 1.
uint16_t zk7310_boot_fw_revision();
bool zk7310_boot_fw_is_old(uint16_t revision);
// ((major << 11) | (minor << 7)) & 0xFF80 of a firmware version record's first two words.
uint16_t zk7310_fw_revision_word(uint16_t major, uint16_t minor);

// The seam of the exit routine's host-serving loop: asked once per pass
// after the pass's work; true ends the loop and zk7310_exit returns (so
// `exit` ends the process). Null (the default): serve for ever. Returns the
// previous hook.
using zk7310_exit_pass_hook = bool (*)();
zk7310_exit_pass_hook zk7310_exit_pass_hook_set(zk7310_exit_pass_hook hook);

// Back to the state at load (tests and a fresh board; memory_clear runs it).
void zk7310_board_init_forget();

// ---- what board initialisation and the exit routine use of subsystems
// that are not part of the board library (the image brings them) ----

// Test runtime: takes over the test archive the host placed in global memory.
void hblib_zud_copy_and_handshake();

// Flash storage, flight recorder and non-volatile data.
extern "C" {
extern volatile uint16_t ZKFlashGlobalExitFlag;    // set by the interrupts while a flash step runs
extern volatile uint16_t ZKFlashStateMachineSafe;  // 1 while a flash state step runs
extern volatile uint16_t ZkFlRecInitDone;          // the flight recorder is initialised
}
void zkflash_init(zkflash_handle *handle);
void zkflash_error_handler();
[[noreturn]] void zkflash_exit();
int16_t zkflash_background_service();
void zkflash_vcm_register();
void zkflrec_vcm_register();
void zknvdata_vcm_register();
int zkflrec_usb_background();
int zk_usb_flrec_msg_background();

// Slave-processor I/O and the I/O extension unit.
int zkbrcu_board_reset();
void zkmcom_vcm_register();
void zkser_vcm_register();

// Multi-client ring buffers of the CAN channel API.
int zkmcr_init();
