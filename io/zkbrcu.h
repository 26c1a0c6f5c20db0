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

void zkbrcu_init(ZkBrcuAccess **access, uint32_t base, uint32_t channel, uint16_t topology_id);
void zkbrcu_init2(ZkBrcuAccess **access, uint32_t base, uint32_t channel, uint16_t topology_id);
void zkbrcu_board_init(uint32_t base);
void zkbrcu_init_cmd_finished(ZkBrcuAccess *access);

// Version registration of a synchronised unit (the registry tree).
void zkbrcu_board_vcm_register(ZkBrcuAccess *access, uint16_t *topology_id);
void zkbrcu_vcm_register(ZkBrcuAccess *access);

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
