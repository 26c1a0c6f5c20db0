// Challenge-response monitor: up to 15 hardware units that present a
// challenge every period and expect the matching response within a time
// limit, counting wrong and late answers and acting (machine check, hardware
// reset) when a unit's count passes its limit.
//
// Unit 0 is our own supervisor, "CnrMonitorSupervisor": the background
// service answers it and, once per cycle, provokes three failures on purpose
// and checks that the hardware counted them, so a monitor that stopped
// counting does not go unnoticed. Every state change is a two-step
// arm-and-do with a fixed key (frame/safety_words.h), and every write to a
// global register follows the unlock word. These are guard patterns, not
// secrets.
//
// A unit's name is a fixed 33-byte field: copied with a bound of 33 and only
// ever handed on as 33 bytes.
#pragma once

#include <cstdint>

#include "kernel/ts.h"

enum : uint32_t {
    ZK7310_CRM_UNIT_BASE = 0x03808000u,   // + 256 * unit
    ZK7310_CRM_UNIT_STRIDE = 0x100u,
    ZK7310_CRM_GLOBAL_BASE = 0x03808F00u,
    ZK7310_CRM_UNITS = 15,
    ZK7310_CRM_PAIRS = 16,
    ZK7310_CRM_NAME_SIZE = 33,
    ZK7310_CRM_SUPERVISOR_FAIL_LIMIT = 2,
};

// Result and error codes (also the codes of the set-up errors).
enum : int {
    CRM_OK = 0,
    CRM_ERR_NOT_INITIALIZED = 1,
    CRM_ERR_KEY = 2,            // wrong key or not armed
    CRM_ERR_WORD = 3,           // wrong start key, trigger word or unlock word
    CRM_ERR_UNIT = 4,           // unknown unit
    CRM_ERR_HW_VERSION = 6,
    CRM_ERR_FW_VERSION = 7,
    CRM_ERR_TIME_LIMIT = 8,
    CRM_ERR_FAIL_LIMIT = 9,
    CRM_ERR_CHAL_PERIOD = 10,
    CRM_ERR_MODE = 11,
    CRM_ERR_PAIR_COUNT = 12,
    CRM_MCP_CAUSED = 13,
    CRM_ERR_NO_UNIT_LEFT = 14,
    CRM_ERR_UNIT_INDEX = 15,
    CRM_ERR_NO_PAIRS = 16,
    CRM_ERR_TIMING = 17,        // time limit not below the challenge period
    CRM_ERR_CHALLENGES = 18,
    CRM_ERR_RESPONSES = 19,
    CRM_ERR_ZERO_VALUE = 20,
    CRM_ERR_ID_NOT_UNIQUE = 21,
    CRM_SUPERVISOR_FAILED = 22,
    CRM_ERR_RESET_PHASE = 24,
    CRM_ERR_DELAY = 25,
};

constexpr double CRM_CHAL_PERIOD_MIN = 0.002, CRM_CHAL_PERIOD_MAX = 16.384;
constexpr double CRM_TIME_LIMIT_MIN = 0.001, CRM_TIME_LIMIT_MAX = 16.383;
constexpr double CRM_HRESET_DELAY_MAX = 16.383;

using zk7310_crm_hook_fn = void (*)();

// One configured unit.
struct CrmUnitData {
    uint32_t last_challenge;
    uint32_t failed;
    uint32_t action_mode;     // 0-3
    uint32_t chal_period_ms;  // ceil(seconds / 0.001)
    uint32_t time_limit_ms;
    uint32_t fail_limit;      // 0-255
    uint32_t pair_count;      // 1-16
    char name[ZK7310_CRM_NAME_SIZE];  // fixed field, not necessarily NUL-terminated
    uint8_t flag;
    uint32_t id;
    ts_timestamp stamp;
};

struct CrmGeneralAdminData {
    uint32_t unit_count;
    CrmUnitData *units;
    uint32_t stop_arm;
    int32_t causing_index;  // unit of the last machine check, -1 = none
    zk7310_crm_hook_fn hook;
    uint32_t mcp_trig_arm;
    uint32_t hreset_trig_arm;
    uint32_t action_mode_arm;
    uint32_t unit_enable_arm;
    uint32_t sv_state;        // CRM_SV_STATE_*
    uint32_t sv_provoke_late; // kind of the next provoked failure: 1 late answer, 0 invalid answer
    uint32_t sv_errors;       // saturates at 2^32 - 1
    ts_timestamp sv_last_step;
    ts_timestamp sv_challenge_seen;
};

// The supervisor's working variables.
struct CrmSupervisorData {
    uint32_t challenge;
    uint32_t new_challenge;       // a challenge is pending
    uint32_t new_challenge_prev;  // the flag in the previous step
    uint32_t saved_trips;
    uint32_t saved_total;
    uint32_t correct;             // correct answers in the current phase
    uint32_t target;              // N: correct answers before the provoke phase (1-15)
    uint32_t provoked;
    ts_timestamp challenge_stamp; // when the pending challenge was fetched
    uint32_t toggle;              // an invalid response was written: count it in the next step
};

extern "C" {
extern uint32_t IsChalRespMonitorInitialized;
extern uint32_t IsChalRespMonitorInitializedRed;
extern uint32_t IsChalRespMonitorStarted;
extern uint32_t IsChalRespMonitorStartedRed;
}
extern CrmUnitData CrmUnitDataCluster[ZK7310_CRM_UNITS];
extern CrmGeneralAdminData CrmGeneralAdmin;
extern CrmSupervisorData CrmSupervisor;
extern const uint32_t SupervisorChalRespValues[2 * ZK7310_CRM_PAIRS];

// ---- set-up (errors end the application with the message number) ----
void zk7310_crm_init();
void zk7310_crm_unit_init(const char *name, uint32_t unit_id, uint32_t fail_limit, uint32_t action_mode,
                          uint32_t pair_count, const uint32_t *pairs, double chal_period, double time_limit);
void zk7310_crm_int_hook_fcn_set(zk7310_crm_hook_fn hook);

// ---- monitoring ----
int zk7310_crm_monitoring_start(uint32_t start_key);     // 0; 1; 3
int zk7310_crm_monitoring_stop_arm(uint32_t stop_key);   // 0; 1; 2
int zk7310_crm_monitoring_stop_do(uint32_t start_key);   // 0; 1; 2; 3
int zk7310_crm_monitoring_restart(uint32_t start_key);   // 0; 1; 3

// ---- task side (0, or 4 for an unknown unit) ----
int zk7310_crm_unit_challenge_get(uint32_t unit_id, uint32_t *challenge, uint32_t *is_new);
int zk7310_crm_unit_response_set(uint32_t unit_id, uint32_t response, uint32_t write);
int zk7310_crm_unit_fail_cntrs_get(uint32_t unit_id, uint32_t *trips, uint32_t *total, uint32_t *failed);
int zk7310_crm_unit_causing_int_get(uint32_t *unit_id, char name[ZK7310_CRM_NAME_SIZE]);
int zk7310_crm_supervision_stat_get(uint32_t *status);  // writes 1 once the supervisor failed

// ---- background service: 0, or 22 when the supervisor test failed in this step ----
int zk7310_crm_service();

// ---- machine check, triggers, timing ----
int zk7310_crm_mcp_int_handle();  // 13 when the monitor caused the machine check, else 0
int zk7310_crm_units_disable(uint32_t key);  // 0; 6/7; 2
int zk7310_crm_mcp_int_trig_arm(uint32_t key);    // 0; 2
int zk7310_crm_mcp_int_trig_do(uint32_t word);    // 0; 2; 3
int zk7310_crm_hreset_trig_arm(uint32_t key);     // 0; 2
int zk7310_crm_hreset_trig_do(uint32_t word);     // 0; 2; 3
int zk7310_crm_hreset_on_mcp_per_set(uint32_t unlock_word, double delay);  // 0; 3; 25
int zk7310_crm_unit_hw_regs_print(uint32_t unit);  // 0, or 15

// ---- internal steps ----
int zk7310_crm_available_check();  // 0; 6; 7
int zk7310_crm_param_check(double chal_period, double time_limit, uint32_t fail_limit, uint32_t action_mode,
                           uint32_t pair_count);
int zk7310_crm_unit_hw_set_up(uint32_t index, const CrmUnitData *unit, const uint32_t *pairs);  // 0; 2; 15; 16
int zk7310_crm_action_mode_set_arm(uint32_t key);
int zk7310_crm_action_mode_set_do(uint32_t index, uint32_t mode);
int zk7310_crm_units_enable_set_arm(uint32_t key);
int zk7310_crm_units_enable_set_do(uint32_t mask);
int zk7310_crm_unit_data_get(uint32_t unit_id, uint32_t *index);  // 0; 4
int zk7310_crm_unit_id_check(uint32_t unit_id);                   // 0; 21
int zk7310_crm_cnr_value_pairs_check(uint32_t pair_count, const uint32_t *pairs);  // 0; 16; 18; 19; 20
void zk7310_crm_units_timestamp_touch();
int zk7310_crm_hw_regs_init();  // 0; 24
uint32_t zk7310_crm_response_find(uint32_t pair_count, const uint32_t *pairs, uint32_t challenge);
[[noreturn]] void zk7310_crm_handle_init_error(int code, uint32_t unit_id = 0, double value = 0.0,
                                               uint32_t number = 0);

// The random numbers of the supervisor's phase lengths: the runtime
// library's rand() unless a test installs its own.
using zk7310_crm_rand_fn = int (*)();
void zk7310_crm_rand_set(zk7310_crm_rand_fn fn);

// Back to power-on (memory_clear runs it; tests use it too).
void zk7310_crm_forget();
