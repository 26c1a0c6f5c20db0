// Functional-safety monitors: supply voltage, stack bottom, a CRC-32 of the
// image's read-only code and data, the guard words of monitored heap blocks,
// and a custom monitor the application reports to.
//
// The standard monitors are background hooks that do a little in every pass
// (one 4096-byte CRC piece, one heap block). A failure marks the monitor
// failed and carries out the configured action through the
// challenge-response hardware: nothing, a machine check, a machine check and
// a hardware reset after an interval, or a hardware reset. Every set-up takes
// an operation state with its complement and the monitor's activation key,
// and every safety-relevant word is kept twice, in a general and a redundant
// record (frame/safety_words.h; guard patterns, not secrets).
//
// The read-only image. On the board it runs from address 0 to the end of the
// read-only data. Here it is the executable's own loaded read-only segments
// (ELF headers, code, read-only data), in program-header order: the bytes
// the post-build sealing step (tools/seal.py) checksums in the linked file.
// That step also writes the expected CRC into zk7310_app_rom_crc_value and,
// when asked, the enable words; all three lie in writable data, outside the
// checked range.
#pragma once

#include <cstdint>

// Supply voltage register (16-bit raw value; volts = raw * 0.024414).
enum : uint32_t { ZK7310_VBAT_REG = 0x0380001Eu };
constexpr double ZK7310_VBAT_SCALE = 0.024414;

// Result and error codes (also the codes of the set-up errors).
enum : int {
    FSE_OK = 0,
    FSE_ERR_NOT_INITIALIZED = 1,
    FSE_ERR_NOT_ARMED = 2,
    FSE_ERR_KEY = 3,
    FSE_ERR_ACTION = 4,
    FSE_ERR_HW_VERSION = 5,
    FSE_ERR_FW_VERSION = 6,
    FSE_ERR_INTERVAL = 7,
    FSE_ERR_MODE = 8,
    FSE_MCP_CAUSED = 9,
    FSE_ERR_STATE = 10,
    FSE_ERR_STATE_NEG = 11,
    FSE_ERR_ROM_CRC = 12,
    FSE_ERR_NO_ROM_CRC = 13,
    FSE_ERR_NO_MEMORY = 14,
    FSE_ERR_THRESHOLD = 15,
    FSE_ERR_CUSTOM_STATE = 16,
    FSE_ERR_CUSTOM_NEG = 17,
    FSE_ERR_CUSTOM_OFF = 18,
    FSE_ERR_HEAP_PREREQ = 19,
    FSE_ERR_HEAP_CORRUPT = 20,
};

constexpr double FSE_VBAT_MIN = 4.0, FSE_VBAT_MAX = 40.0;
constexpr double FSE_INTERVAL_MIN = 0.001, FSE_INTERVAL_MAX = 16.383;
enum : uint32_t {
    FSE_ROM_PIECE = 4096,  // bytes of CRC per background pass
    // Enabled-monitor flags: two bits per monitor.
    FSE_FLAGS_ROM = 0x80000001u,
    FSE_FLAGS_STACK = 0x40000002u,
    FSE_FLAGS_VBAT = 0x20000004u,
    FSE_FLAGS_HEAP = 0x10000008u,
    FSE_FLAGS_CUSTOM = 0x08000010u,
};

using zk7310_fse_hook_fn = void (*)();

struct FseGeneralAdminData {
    zk7310_fse_hook_fn std_hook;
    zk7310_fse_hook_fn cust_hook;
    uint32_t cust_enabled;
    uint32_t fail_vbat, fail_stack, fail_rom, fail_heap, fail_custom;  // 0 = no failure
    uint32_t enabled_flags;
    uint32_t std_action, cust_action;  // FSE_ACTION_*
    uint32_t std_mcp_enable, cust_mcp_enable;
    double std_hreset_interval, cust_hreset_interval;
    double vbat_threshold;
    uint32_t cust_action_arm;
};

struct FseRedGeneralAdminData {
    uint32_t cust_enabled;
    uint32_t fail_vbat, fail_stack, fail_rom, fail_heap, fail_custom;
    uint32_t std_mcp_enable, cust_mcp_enable;
    uint32_t std_action;
    double std_hreset_interval;
};

extern "C" {
extern uint32_t IsFuncSafetyExtrasInitialized;
extern uint32_t g_FseErrorCode;  // last error of a failure action taken by a monitor service
// Written into the linked image by the sealing step (tools/seal.py).
extern uint32_t zk7310_app_rom_crc_value;
extern uint32_t zk7310_app_rom_check_on_off;
extern uint32_t CrcTable[256];
}
extern FseGeneralAdminData FseGeneralAdmin;
extern FseRedGeneralAdminData FseRedGeneralAdmin;
extern uint32_t zk7310_fse_rom_position;   // offset into the read-only image
extern uint32_t zk7310_fse_rom_crc;        // running CRC up to that offset
extern uint32_t zk7310_fse_heap_bit;       // heap monitor's bit position, 0 .. 2^21 - 1
extern uint32_t zk7310_fse_heap_word;      // the bitmap word being scanned

// ---- set-up (errors end the application with the message number) ----
void zk7310_fse_init();
void zk7310_fse_vbat_mon_setup(uint32_t state, uint32_t state_neg, uint32_t key, double threshold);
void zk7310_fse_stack_mon_setup(uint32_t state, uint32_t state_neg, uint32_t key);
void zk7310_fse_rom_mon_setup(uint32_t state, uint32_t state_neg, uint32_t key);
void zk7310_fse_heap_mon_setup(uint32_t state, uint32_t state_neg, uint32_t key);
void zk7310_fse_custom_mon_setup(uint32_t state, uint32_t state_neg, uint32_t key);
void zk7310_fse_fail_action_set(int mode, double interval);
void zk7310_fse_cust_fail_action_set(int mode, double interval);
void zk7310_fse_int_hook_fcn_set(zk7310_fse_hook_fn hook);
void zk7310_fse_cust_int_hook_fcn_set(zk7310_fse_hook_fn hook);

// ---- status: 0; *status = 1 when either copy of the failure marker is set ----
int zk7310_fse_vbat_mon_stat_get(uint32_t *status);
int zk7310_fse_stack_mon_stat_get(uint32_t *status);
int zk7310_fse_rom_mon_stat_get(uint32_t *status);
int zk7310_fse_heap_mon_stat_get(uint32_t *status);
int zk7310_fse_cust_mon_stat_get(uint32_t *status);

// ---- custom report ----
int zk7310_fse_cust_mon_action_arm(uint32_t key);                   // 0; 2
int zk7310_fse_cust_mon_action_trig(uint32_t state, uint32_t state_neg);  // 0; 2; 16; 17; 18; action's result

// ---- ROM check and CRC ----
// Board initialisation: 0, or 12 when the ROM check is on and the image's CRC differs.
int zk7310_fse_rom_crc32_verify();
// IEEE 802.3 CRC-32 of [data, data + length), continuing `crc` (0 to start).
uint32_t zk7310_fse_crc32_calculate(const void *data, uint32_t length, uint32_t crc);
// The read-only image: its size, the CRC over all of it, and the board
// address of its last byte.
uint32_t zk7310_fse_rom_size();
uint32_t zk7310_fse_rom_crc32_full();
uint32_t zk7310_fse_ppc_rodata1_end_get();

// ---- machine check: 9 when a monitor caused it, else 0 ----
int zk7310_fse_mcp_int_handle();

// ---- background hooks ----
void zk7310_fse_vbat_monitor_service();
void zk7310_fse_stack_monitor_service();
void zk7310_fse_rom_monitor_service();
void zk7310_fse_heap_monitor_service();

// ---- internal steps ----
int zk7310_fse_is_heap_mem_corrupted(uint32_t raw_block);  // 0, or 20
int zk7310_fse_fail_action_retrieve(uint32_t *action, double *interval);  // 0, or 4
int zk7310_fse_fail_action_trigger(uint32_t action, double interval);     // 0; 2; 3; 4
int zk7310_fse_available_check();  // 0; 5; 6
int zk7310_fse_on_off_param_check(uint32_t state, uint32_t state_neg);  // 0; 10; 11
[[noreturn]] void zk7310_fse_handle_init_error(int code, const char *name, double value = 0.0,
                                               uint32_t number = 0);

// Back to power-on, sealed words aside (memory_clear runs it; tests use it too).
void zk7310_fse_forget();
