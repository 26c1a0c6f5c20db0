// The I/O extension unit (BRCU): a control unit of its own, reached through
// the 32 KB dual-port memory of an ECU type-1 interface module. Start-up of
// one unit (check the module, wait for the unit, restart it, synchronise the
// protocol of io/zkmsc.h, register its versions, check the topology), the
// end of its initialisation phase, and the translators of its error codes.
// Every start-up failure is fatal: a message of module 22, then exit 1.
#pragma once

#include <cstdint>

#include "io/zkmsc.h"

struct ZkBrcuAccess {
    zkmsc_handle *msc;
    zkmsc_param_handle *power_down_param;
    uint16_t topology_id;
    uint16_t slot;
    uint8_t init_cmd_finished;
    uint8_t cpu_load_state;
    uint8_t sim_state_initialised;
    uint8_t last_sim_state;
    uint8_t sleep_initialised;
    uint8_t power_down_initialised;
    uint8_t sleeping;
    uint8_t cpu_load_discard;
};

enum : unsigned { ZKBRCU_UNITS = 16 };

constexpr double ZKBRCU_CONNECT_TIMEOUT = 12.0;  // seconds
constexpr double ZKBRCU_READY_TIMEOUT = 1.0;
constexpr unsigned ZKBRCU_CONNECT_TRIES = 7;     // connection checks per pass

extern ZkBrcuAccess *ZkBrcuAccessPtrArray[ZKBRCU_UNITS];
extern zkmsc_info_section *ZkBrcuInfoSecPtr[ZKBRCU_UNITS];
extern uint8_t ZkBrcuInitFlag[ZKBRCU_UNITS];
extern uint16_t ZkBrcuInit;
extern uint16_t ZkBrcuMstInfoSec;
extern uint16_t ZKBRCUEngProtocolVerMAR, ZKBRCUEngProtocolVerMIR, ZKBRCUEngProtocolVerMAI, ZKBRCUEngProtocolVerSPB,
    ZKBRCUEngProtocolVerSPN, ZKBRCUEngProtocolVerPLV;
extern uint16_t ZkBrcuSlotNoInfo;
// The clock the units reported (Hz): the last one, and each unit's own.
extern double ZkBrcuClockFreq;
extern double ZkBrcuClockFreqUnit[ZKBRCU_UNITS];
extern uint16_t ZkBrcu7382IOFPGAVer[ZKBRCU_UNITS];
// An optional custom module of the master software (registered when MAR is not 0).
extern uint16_t ZKBRCUCustVerMAR, ZKBRCUCustVerMIR, ZKBRCUCustVerMAI, ZKBRCUCustVerSPB, ZKBRCUCustVerSPN,
    ZKBRCUCustVerPLV;

void zkbrcu_init(ZkBrcuAccess **access, uint32_t base, uint32_t channel, uint16_t topology_id);
void zkbrcu_init2(ZkBrcuAccess **access, uint32_t base, uint32_t channel, uint16_t topology_id);
void zkbrcu_board_init(uint32_t base);
void zkbrcu_init_cmd_finished(ZkBrcuAccess *access);
// True for the record of a started unit: a pointer that is none (null, a
// copy, made up, or a record whose start-up ended before its protocol
// handle) is refused before anything is read through it.
bool zkbrcu_access_live(const ZkBrcuAccess *access);

// Waits of the start-up and the burns: false when the limit passed.
bool zkbrcu_connection_wait(uint32_t base, double limit);
bool zkbrcu_ready_wait(const zkmsc_handle *h, double limit);

// Version registration of a synchronised unit (the registry tree).
void zkbrcu_board_vcm_register(ZkBrcuAccess *access, uint16_t *topology_id);
void zkbrcu_vcm_register(ZkBrcuAccess *access);

// ---- run-time services ----
struct zkbrcu_cpu_load_desc {
    zkmsc_param_handle *set;
    uint32_t reserved[3];
};
enum : int { ZKBRCU_BAD_SIM_STATE = 30849 };
constexpr double ZKBRCU_CPU_LOAD_SILENCE = 8.0;  // seconds without a value: reported as 100 %
constexpr double ZKBRCU_POWER_DOWN_WAIT = 1.0;

void zkbrcu_cpu_load_init(ZkBrcuAccess *a, zkbrcu_cpu_load_desc **read, zkbrcu_cpu_load_desc **write, double period,
                          double threshold);
int zkbrcu_cpu_load_read(ZkBrcuAccess *a, zkbrcu_cpu_load_desc *read, uint16_t *load, uint16_t *fresh);
int zkbrcu_cpu_load_update(ZkBrcuAccess *a, zkbrcu_cpu_load_desc *write, double value);
void zkbrcu_sleep_init(ZkBrcuAccess *a, uint16_t low_power_mode, uint16_t iop_mode);
int zkbrcu_sleep(ZkBrcuAccess *a);
int zkbrcu_wake_up(ZkBrcuAccess *a);
void zkbrcu_sim_state_init(ZkBrcuAccess *a, uint16_t state);
int zkbrcu_sim_state_update(ZkBrcuAccess *a, uint16_t state);
void zkbrcu_power_down_init(ZkBrcuAccess *a);
uint32_t zkbrcu_power_down_prepare();
int zkbrcu_power_down(ZkBrcuAccess *a);
// Restarts every started unit (exit path, host reset); always 0.
int zkbrcu_board_reset();
// The unit's alive supervision (its diagnosis services).
void zkbrcu_diag_alive_slave_timeout_reset(ZkBrcuAccess *a);
void zkbrcu_diag_alive_slave_timeout_enable(ZkBrcuAccess *a);
void zkbrcu_diag_alive_slave_timeout_disable(ZkBrcuAccess *a);

// ---- diagnosis of the unit's I/O modules, resets, alive supervision ----
struct zkbrcu_diag_handle {
    zkmsc_param_handle *set;  // none for a module reset
    uint16_t index;           // diagnosis index, reset index, or layer - 1
    const ZkBrcuAccess *access;  // the unit it was made for
};
enum : unsigned {
    ZKBRCU_DIAG_UNITS = 17,   // slot + unit number (1): slot 15 gives 16
    ZKBRCU_LAYERS = 15,       // layers 1..14, index layer - 1
    ZKBRCU_DIAG_MAX = 47,
};
enum : uint8_t { ZKBRCU_ALIVE_ON = 0, ZKBRCU_ALIVE_OFF = 0xFF, ZKBRCU_ALIVE_RESTART = 0xFE, ZKBRCU_ALIVE_RESTARTING = 0xFD };
extern uint8_t BoardAliveCounter[ZKBRCU_DIAG_UNITS][ZKBRCU_LAYERS];
extern uint8_t BoardAliveState[ZKBRCU_DIAG_UNITS][ZKBRCU_LAYERS];
extern uint8_t BoardAliveTimeoutFlag[ZKBRCU_DIAG_UNITS][ZKBRCU_LAYERS];
extern uint8_t BoardAliveCtrl[ZKBRCU_DIAG_UNITS][ZKBRCU_LAYERS];
extern double ZKBRCUDiagSlaveTimeOutVal;
void zkbrcu_diag_init(ZkBrcuAccess *a, zkbrcu_diag_handle **out, uint16_t board_type, uint16_t layer, uint16_t n,
                      const uint16_t *slots, const uint16_t *channels, uint32_t, uint32_t, uint16_t fixed_bytes,
                      uint16_t bytes_per_8);
int zkbrcu_diag_request(ZkBrcuAccess *a, zkbrcu_diag_handle *h);
int zkbrcu_diag_read(ZkBrcuAccess *a, zkbrcu_diag_handle *h, uint16_t *data, uint16_t *fresh);
void zkbrcu_diag_global_reset_init(ZkBrcuAccess *a);
int zkbrcu_diag_global_reset(ZkBrcuAccess *a);
void zkbrcu_diag_module_reset_init(ZkBrcuAccess *a, zkbrcu_diag_handle **out, uint16_t board_type, uint16_t layer,
                                   uint16_t n, uint16_t first_slot);
int zkbrcu_diag_module_reset(ZkBrcuAccess *a, zkbrcu_diag_handle *h);
void zkbrcu_diag_alive_init(ZkBrcuAccess *a, zkbrcu_diag_handle **out, uint16_t board_type, uint16_t layer);
int zkbrcu_diag_alive_request(ZkBrcuAccess *a, zkbrcu_diag_handle *h);
int zkbrcu_diag_alive_read(ZkBrcuAccess *a, zkbrcu_diag_handle *h, uint16_t *failed, uint16_t *fresh);
void zkbrcu_diag_alive_master_timeout_set(double seconds);
void zkbrcu_diag_alive_slave_timeout_set(double seconds);
// Tests: no registrations, no alive list.
void zkbrcu_diag_forget();

// The handles handed out, one list per kind: a pointer that is no handle of
// its kind is refused before anything is read through it.
enum zkbrcu_handle_kind : unsigned {
    ZKBRCU_DIAG_HANDLE,
    ZKBRCU_RESET_HANDLE,
    ZKBRCU_ALIVE_HANDLE,
    ZKBRCU_CPU_LOAD_HANDLE,
    ZKBRCU_HANDLE_KINDS
};
bool zkbrcu_handle_enter(zkbrcu_handle_kind kind, const void *h);  // false when the list cannot grow
bool zkbrcu_handle_live(zkbrcu_handle_kind kind, const void *h);

// ---- firmware programming ----
enum : uint16_t { ZKBRCU_VERIFY_ERROR = 30848 };
constexpr unsigned ZKBRCU_BLOCK = 512;
uint16_t zkbrcu_block_dpmem_transfer(zkmsc_handle *h, const void *data, uint32_t offset, uint32_t count);
// `image_size` bytes of the image (a 32-bit word, then the ELF file) are
// readable: headers and segments are checked against it.
void zkbrcu_appl_burn(uint32_t base, uint32_t channel, const void *image, uint32_t image_size);
void zkbrcu_bfw_burn(uint32_t base, uint32_t channel, const void *bfw, uint32_t bfw_size, const void *loader,
                     uint32_t loader_size);

// ---- error reporting ----
[[noreturn]] void zkbrcu_msc_communication_error(uint16_t position, uint16_t code);
void zkbrcu_slave_error(const ZkBrcuAccess *access, int16_t code);
void zkbrcu_bfw_error_code(uint16_t position, int16_t code);
// The module number of the unit at `position` ("M%d"), also left in ZkBrcuSlotNoInfo.
uint16_t zkbrcu_module_number(uint16_t position);

// Tables of the translators, for their consistency test.
struct zkbrcu_code_text {
    int16_t code;
    const char *text;
};
struct zkbrcu_code_range {
    int16_t first, last;
};
extern const zkbrcu_code_text zkbrcu_slave_texts[];
extern const unsigned zkbrcu_slave_text_count;
extern const zkbrcu_code_range zkbrcu_slave_generic[];
extern const unsigned zkbrcu_slave_generic_count;
// The text of a unit code (nullptr: unknown).
const char *zkbrcu_slave_text(int16_t code);

// Tests: a fresh application (no unit started).
void zkbrcu_forget();
