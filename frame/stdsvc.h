// The board library's standard services: background hooks (run in every
// background pass), simulation-state hooks (run on every state change), the
// rate-limited background services that keep data acquisition and the host's
// heartbeat going from any long loop, the compiler and library registry
// entries, the version split and the application UUID.
#pragma once

#include <cstdint>

#include "kernel/ts.h"

using hblib_hook_fn = void (*)();

// One entry of the simulation-state hook table: a heap array and its count.
struct hblib_simstate_entry {
    hblib_hook_fn *fcn;
    uint32_t count;
};

enum : int {
    HBLIB_SIMSTATE_NONE = -1,  // no previous state (first pass)
    HBLIB_SIMSTATE_STOP = 0,
    HBLIB_SIMSTATE_PAUSE = 1,
    HBLIB_SIMSTATE_RUN = 2,
};

// Compiler information block (memory block of registry entries 0x2101 and
// 0x2102): name and version, compile date and time, each NUL-terminated.
struct hblib_compiler_info {
    char name[32];  // byte 31 always 0
    char date[32];  // "%s %s" of date and time; byte 63 always 0
};
static_assert(sizeof(hblib_compiler_info) == 64);

// Data acquisition is reached through these (null: not linked in; the pass
// skips it). Signatures of `_ZkDaq_Service` and `_ZkDaq_Background`.
using hblib_daq_service_fn = int (*)(int arg, int unused, int index, ts_timestamp *ts);
using hblib_daq_background_fn = int (*)(void *obj);

extern "C" {
extern hblib_hook_fn *hblib_bg_fcn_table;
extern uint32_t hblib_bg_fcn_count;
extern hblib_simstate_entry simstate_hooktable[16];
extern uint32_t zkstd_init_flag;
extern uint32_t hblib_appl_uuid_1;
extern uint32_t hblib_appl_uuid_2;
extern uint32_t hblib_appl_uuid_3;
extern uint32_t hblib_appl_uuid_4;
extern hblib_daq_service_fn hblib_daq_service_hook;
extern hblib_daq_background_fn hblib_daq_background_hook;
}

// 0, or 1 when the table cannot grow.
int hblib_background_hook(hblib_hook_fn fn);
// Runs the hooks last-registered first; a hook registered during the pass
// runs from the next pass on.
void hblib_background_hook_process();

// States -1..2; 0, or -1 for an invalid state or no memory.
int hblib_simstate_register_hook(int last_simstate, int next_simstate, hblib_hook_fn fn);
void hblib_simstate_changed(int last_simstate, int next_simstate);
hblib_simstate_entry *hblib_simstate_get_hook_entry(int last_simstate, int next_simstate);

// Data acquisition every 25 ms, heartbeat into the configuration block every
// 50 ms, on the lower time-base word.
void hblib_rate_limited_background_services();

// "3.8.5" -> 3, 8, 5; returns the last number converted (the length for a
// text of 32 or more characters, which is not parsed).
int hblib_split_version(const char *text, uint8_t *first, uint8_t *second, uint8_t *third);

// Fills a compiler block: name "<product> Vs <version>", date "<date> <time>",
// each cut to 31 characters.
void hblib_compiler_info_fill(hblib_compiler_info *block, const char *product, const char *version,
                              const char *date, const char *time);
void hblib_lib_compiler_vcm_entry();
void hblib_appl_compiler_vcm_entry(hblib_compiler_info *block, int mar, int mir, int mai);
void hblib_copy_uuid_to_config_section();
void zkstd_vcm_register();

// Forget hooks and stamps: a fresh board (memory_clear runs it).
void hblib_stdsvc_forget();
