/*
 * Keeps the hook lists for background passes and simulation-state changes, paces data acquisition
 * and the heartbeat, and enters compiler and API records in the module registry. Both kinds of
 * hook list grow by one element per registration, and are read through their owning pointer at
 * every step because a hook may move them. The registry functions first look for a running entry,
 * so a repeated call adds no second one. Hooks, counts and time stamps are cleared together by a
 * function handed to the board's memory clear at static initialisation.
 */
#include "frame/stdsvc.h"

#include <cstdio>
#include <cstring>

#include "frame/cfg.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "platform/cpu.h"
#include "platform/memory.h"

extern "C" {
hblib_hook_fn *hblib_bg_fcn_table;
uint32_t hblib_bg_fcn_count;
hblib_simstate_entry simstate_hooktable[16];
uint32_t zkstd_init_flag;
// The application's identity, compiled into the image and replaced by the
// build's own UUID when the linked image is sealed (tools/seal.py): writable
// data, so the sealed words lie outside the checked read-only part and no
// use of them is folded into the code.
uint32_t hblib_appl_uuid_1 = 0x7A3E51C9u;
uint32_t hblib_appl_uuid_2 = 0x4D02B6E8u;
uint32_t hblib_appl_uuid_3 = 0x9F1470A3u;
uint32_t hblib_appl_uuid_4 = 0x2C85D61Bu;
hblib_daq_service_fn hblib_daq_service_hook;
hblib_daq_background_fn hblib_daq_background_hook;
}

namespace {

constexpr double DAQ_PERIOD = 0.025;
constexpr double HEARTBEAT_PERIOD = 0.05;

struct rate_limit_state {
    uint32_t daq_stamp;
    uint32_t heartbeat_stamp;
    uint32_t heartbeat_counter;
    ts_timestamp zero_ts;  // handed to data acquisition, stays zero
};
rate_limit_state rl;

#if defined(__clang__)
constexpr const char *COMPILER_PRODUCT = "Clang";
#else
constexpr const char *COMPILER_PRODUCT = "GCC";
#endif
constexpr const char *LIB_COMPILER_VERSION = "3.8.5  ";

// Seconds since a lower time-base stamp, across one wrap of the word.
double age(uint32_t now, uint32_t stamp) { return double(now - stamp) * 4.0 * zk7310_bus_prd; }

// Digits up to the first non-digit; the number and where it stopped.
unsigned decimal(const char *s, const char **end)
{
    // Text that does not start with a digit gives 0 and leaves end at its start.
    unsigned v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + unsigned(*s++ - '0');
    *end = s;
    return v;
}

bool registered(uint32_t id)
{
    // An entry that exists but is not running counts as unregistered, so the status must be set to
    // running after each registration.
    vcm_module_entry *e = vcm_module_find(id, nullptr);
    return e && vcm_module_status_get(e) == VCM_STATUS_RUNNING;
}

// A 64-byte copy of the block as the entry's memory (skipped without memory).
void attach_block(vcm_module_entry *entry, const hblib_compiler_info *block)
{
    if (!entry)
        return;
    // The entry gets its own copy because the caller's block may be a local that is gone after the
    // call, as in hblib_lib_compiler_vcm_entry.
    if (void *mem = vcm_cfg_malloc(sizeof *block)) {
        zk_memcpyx(mem, block, sizeof *block);
        vcm_memory_ptr_set(entry, mem, sizeof *block);
    }
}

}  // namespace

int hblib_background_hook(hblib_hook_fn fn)
{
    auto *table = static_cast<hblib_hook_fn *>(
        dlrealloc_fse(hblib_bg_fcn_table, (hblib_bg_fcn_count + 1) * sizeof(hblib_hook_fn)));
    // The globals change only after the allocation succeeds, so a failure leaves the earlier hooks
    // and their count in place.
    if (!table)
        return 1;
    table[hblib_bg_fcn_count] = fn;
    hblib_bg_fcn_table = table;
    hblib_bg_fcn_count++;
    return 0;
}

void hblib_background_hook_process()
{
    // Null until the first registration. With three hooks the walk below takes indices 2, 1, 0;
    // one added meanwhile lands at index 3, behind the walk.
    if (!hblib_bg_fcn_table)
        return;
    // A hook may register another and so move the table: index afresh each
    // time; the newcomer runs from the next pass on.
    for (uint32_t i = hblib_bg_fcn_count; i-- > 0;)
        hblib_bg_fcn_table[i]();
}

hblib_simstate_entry *hblib_simstate_get_hook_entry(int last_simstate, int next_simstate)
{
    if (last_simstate < -1 || last_simstate > 2 || next_simstate < -1 || next_simstate > 2) {
        msg_warning_printf(MSG_SM_GENERIC, 0,
                           " hblib_simstate_get_hook_entry(): invalid simstate (last_simstate=%d, next_simstate=%d) ",
                           last_simstate, next_simstate);
        return nullptr;
    }
    // The table is a 4 by 4 matrix with the previous state as row, both states shifted by one to
    // make room for -1. From -1 to 2 is entry 3, from 2 to 2 is entry 15, the last; the check
    // above keeps the index inside.
    return &simstate_hooktable[(last_simstate + 1) * 4 + (next_simstate + 1)];
}

int hblib_simstate_register_hook(int last_simstate, int next_simstate, hblib_hook_fn fn)
{
    hblib_simstate_entry *e = hblib_simstate_get_hook_entry(last_simstate, next_simstate);
    if (!e)
        return -1;
    // A cleared entry has a null array and count 0, so the first registration allocates room for
    // one hook.
    auto *fcn = static_cast<hblib_hook_fn *>(dlrealloc_fse(e->fcn, (e->count + 1) * sizeof(hblib_hook_fn)));
    if (!fcn)
        return -1;
    fcn[e->count] = fn;
    e->fcn = fcn;
    e->count++;
    return 0;
}

void hblib_simstate_changed(int last_simstate, int next_simstate)
{
    hblib_simstate_entry *e = hblib_simstate_get_hook_entry(last_simstate, next_simstate);
    if (!e)
        return;
    // Hooks run in the order of registration, unlike the background hooks. The count is taken
    // once, so a hook registered here for the same transition first runs at the next such change.
    for (uint32_t i = 0, n = e->count; i < n; i++)
        e->fcn[i]();
}

void hblib_rate_limited_background_services()
{
    uint32_t now = board::tb_read_lower();
    if (age(now, rl.daq_stamp) > DAQ_PERIOD) {
        if (hblib_daq_service_hook)
            hblib_daq_service_hook(0, 0, 0, &rl.zero_ts);
        if (hblib_daq_background_hook)
            hblib_daq_background_hook(nullptr);
        // The stamp is the time read on entry, so the time the hooks take counts towards the next
        // period. It advances even when neither hook is set.
        rl.daq_stamp = now;
    }
    if (age(now, rl.heartbeat_stamp) > HEARTBEAT_PERIOD) {
        // The counter is stored before it is incremented, so the first value written after a reset
        // is 0.
        zk7310_cfg_section->__cfg_background_loop_counter = rl.heartbeat_counter++;
        rl.heartbeat_stamp = now;
    }
}

int hblib_split_version(const char *text, uint8_t *first, uint8_t *second, uint8_t *third)
{
    *first = *second = *third = 0;
    size_t len = strnlen(text, 32);
    // Too long a text leaves all three parts at 0.
    if (len >= 32)
        return int(strlen(text));
    const char *end;
    // The parts keep only the low byte while the return value is the full number: "300" stores 44
    // and returns 300.
    unsigned v = decimal(text, &end);
    *first = uint8_t(v);
    const char *dot = std::strchr(text, '.');
    // A text that ends early leaves the later parts at 0: "3.8" gives 3, 8, 0 and returns 8.
    if (!dot)
        return int(v);
    v = decimal(dot + 1, &end);
    *second = uint8_t(v);
    dot = std::strchr(dot + 1, '.');
    if (!dot)
        return int(v);
    v = decimal(dot + 1, &end);
    *third = uint8_t(v);
    return int(v);
}

void hblib_compiler_info_fill(hblib_compiler_info *block, const char *product, const char *version,
                              const char *date, const char *time)
{
    // Clearing first gives the bytes after each text a defined value, since all 64 bytes are later
    // copied into a registry entry.
    std::memset(block, 0, sizeof *block);
    std::snprintf(block->name, sizeof block->name, "%s Vs %s", product, version);
    std::snprintf(block->date, sizeof block->date, "%s %s", date, time);
}

void hblib_lib_compiler_vcm_entry()
{
    hblib_compiler_info block;
    hblib_compiler_info_fill(&block, COMPILER_PRODUCT, LIB_COMPILER_VERSION, __DATE__, __TIME__);
    uint8_t mar, mir, mai;
    // The trailing spaces in the version do no harm, as each number ends at its first non-digit.
    hblib_split_version(LIB_COMPILER_VERSION, &mar, &mir, &mai);

    // This entry comes first because the library entry below looks it up and passes it to its own
    // registration.
    if (!registered(VCM_ID_COMPILER)) {
        vcm_module_entry *e = vcm_module_register(VCM_ID_COMPILER, nullptr, "Compiler", 1, 0, 0, VCM_SPB_RELEASE, 0,
                                                  0, 0, VCM_KIND_SUBENTRY);
        vcm_module_status_set(e, VCM_STATUS_RUNNING);
    }
    if (!registered(VCM_ID_LIB_COMPILER)) {
        vcm_module_entry *e = vcm_module_register(VCM_ID_LIB_COMPILER, vcm_module_find(VCM_ID_COMPILER, nullptr),
                                                  "Library Compiler", mar, mir, mai, 0, 0, 0, 0, VCM_KIND_SUBENTRY);
        attach_block(e, &block);
        vcm_module_status_set(e, VCM_STATUS_RUNNING);
    }
}

void hblib_appl_compiler_vcm_entry(hblib_compiler_info *block, int mar, int mir, int mai)
{
    // The caller fills this block, so both texts are terminated here before the copy. This happens
    // even when the entry is already registered.
    block->name[sizeof block->name - 1] = '\0';
    block->date[sizeof block->date - 1] = '\0';
    if (registered(VCM_ID_APPL_COMPILER))
        return;
    vcm_module_entry *e = vcm_module_register(VCM_ID_APPL_COMPILER, vcm_module_find(VCM_ID_COMPILER, nullptr),
                                              "Application Compiler", unsigned(mar) & 0xFFu, unsigned(mir) & 0xFFu,
                                              unsigned(mai) & 0xFFu, 0, 0, 0, 0, VCM_KIND_SUBENTRY);
    attach_block(e, block);
    vcm_module_status_set(e, VCM_STATUS_RUNNING);
}

void hblib_copy_uuid_to_config_section()
{
    // One snapshot of the words feeds both the configuration section and the log text, so the two
    // agree.
    const uint32_t w[4] = {hblib_appl_uuid_1, hblib_appl_uuid_2, hblib_appl_uuid_3, hblib_appl_uuid_4};
    for (int i = 0; i < 4; i++)
        zk7310_cfg_section->__cfg_appl_guid[i] = w[i];
    char text[50];
    // The two middle words are each split into halves: 0x12345678 prints as 1234-5678. The text is
    // 36 characters long plus the terminator.
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%04X%08X", unsigned(w[0]), unsigned(w[1] >> 16),
                  unsigned(w[1] & 0xFFFFu), unsigned(w[2] >> 16), unsigned(w[2] & 0xFFFFu), unsigned(w[3]));
    msg_printf(MSG_MC_LOG, MSG_DLG_NONE, MSG_SM_HBLIB, 0, "Application UUID: %s", text);
}

void zkstd_vcm_register()
{
    if (registered(VCM_ID_STDAPI))
        return;
    vcm_module_entry *e = vcm_module_register(VCM_ID_STDAPI, vcm_module_find(VCM_ID_HBLIB7310, nullptr),
                                              "Standard API", 1, 16, 0, VCM_SPB_RELEASE, 0, 0, 0, VCM_KIND_MODULE);
    vcm_module_status_set(e, VCM_STATUS_RUNNING);
}

void hblib_stdsvc_forget()
{
    // The arrays are dropped, not freed, so this belongs with a memory clear; called at another
    // time it would leak them. The UUID words are left as they are.
    hblib_bg_fcn_table = nullptr;
    hblib_bg_fcn_count = 0;
    for (auto &e : simstate_hooktable)
        e = hblib_simstate_entry{};
    zkstd_init_flag = 0;
    rl = rate_limit_state{};
    hblib_daq_service_hook = nullptr;
    hblib_daq_background_hook = nullptr;
}

namespace {
// A fresh board (memory cleared) finds the module not started.
[[maybe_unused]] const bool forget_registered = [] {
    // The constant exists only so that its initialiser installs the hook during static
    // initialisation.
    board::memory_clear_hook(hblib_stdsvc_forget);
    return true;
}();
}  // namespace
