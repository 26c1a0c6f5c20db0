// Functional-safety monitors: set-up, the four background services, the
// custom report, the failure actions and the machine-check handler.

#include "frame/fsm.h"

#include <link.h>

#include <cstring>

#include "frame/cfg.h"
#include "frame/crm.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "frame/safety_words.h"
#include "frame/stdsvc.h"
#include "host/msg.h"
#include "platform/endian.h"
#include "platform/exit.h"
#include "platform/io.h"
#include "platform/memory.h"
#include "start/startup.h"

extern "C" {
// Holds a marker word instead of a flag: any value other than FSE_INITIALIZED_MARKER counts as not
// initialized.
uint32_t IsFuncSafetyExtrasInitialized;
// Written only when an action fails, so a later success leaves the old code in place;
// zk7310_fse_forget zeroes it.
uint32_t g_FseErrorCode;
// Sealed after linking (tools/seal.py): kept in writable data, so they have
// bytes in the file to patch and lie outside the checked read-only image.
__attribute__((section(".data"))) uint32_t zk7310_app_rom_crc_value = 0;
// Consulted by zk7310_fse_rom_crc32_verify alone; the background ROM monitor runs whatever this
// word holds.
__attribute__((section(".data"))) uint32_t zk7310_app_rom_check_on_off = 0;
// Filled by the first CRC call. Entry 1 of a finished table is nonzero, so a zero there means the
// table has still to be built.
uint32_t CrcTable[256];
}
FseGeneralAdminData FseGeneralAdmin;
FseRedGeneralAdminData FseRedGeneralAdmin;
// Position and running CRC belong together: resetting or advancing one without the other makes the
// comparison at the end of the sweep fail.
uint32_t zk7310_fse_rom_position;
uint32_t zk7310_fse_rom_crc;
uint32_t zk7310_fse_heap_bit;
uint32_t zk7310_fse_heap_word;

namespace {

FseGeneralAdminData &G = FseGeneralAdmin;
FseRedGeneralAdminData &R = FseRedGeneralAdmin;

constexpr uint32_t HEAP_BITMAP_WORDS = HEAP_MON_BITMAP_BITS / 32;  // 65536

bool initialized() { return IsFuncSafetyExtrasInitialized == FSE_INITIALIZED_MARKER; }

// Both limits are allowed. A NaN fails the comparisons and so counts as out of range.
bool interval_ok(double s) { return s >= FSE_INTERVAL_MIN && s <= FSE_INTERVAL_MAX; }

// ---- the read-only image ----

// The executable's loaded segments without write permission, in
// program-header order, exactly as the sealing step reads them from the file.
struct rom_range {
    const uint8_t *start;
    uint32_t size;
};
// Segment list built once and then reused. total sums only the recorded ranges, so it is the
// offset at which a sweep over rom_piece ends.
struct rom_image {
    rom_range range[8];
    unsigned count;
    uint32_t total;
    bool known;
};
rom_image rom;

// Callback for dl_iterate_phdr. It appends to rom, which must be zeroed beforehand, and its
// nonzero return stops the walk after one object.
int collect_rom(dl_phdr_info *info, size_t, void *)
{
    for (unsigned i = 0; i < info->dlpi_phnum && rom.count < 8; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        // Writable segments change at run time and would spoil a fixed checksum. The size is
        // p_filesz, not the memory size, because only bytes present in the file can be sealed.
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || ph.p_filesz == 0)
            continue;
        // p_vaddr is relative to the load bias dlpi_addr, so the sum is the real address for
        // position-independent executables too.
        rom.range[rom.count++] = {reinterpret_cast<const uint8_t *>(info->dlpi_addr + ph.p_vaddr),
                                  uint32_t(ph.p_filesz)};
        rom.total += uint32_t(ph.p_filesz);
    }
    return 1;  // the first object is the executable itself
}

const rom_image &rom_get()
{
    // The walk runs on first use only. Clearing rom first makes count and total start from zero.
    if (!rom.known) {
        rom = rom_image{};
        dl_iterate_phdr(collect_rom, nullptr);
        rom.known = true;
    }
    return rom;
}

// The piece of at most `max` bytes at `offset` of the image (never across
// two segments).
rom_range rom_piece(uint32_t offset, uint32_t max)
{
    // Walks the segments, subtracting each size passed. With segments of 5000 and 3000 bytes and
    // max 4096, offset 0 gives 4096 bytes, offset 4096 gives the remaining 904, and offset 5000
    // becomes offset 0 of the second segment and gives 3000.
    const rom_image &img = rom_get();
    for (unsigned i = 0; i < img.count; i++) {
        if (offset < img.range[i].size) {
            uint32_t n = img.range[i].size - offset;
            return {img.range[i].start + offset, n < max ? n : max};
        }
        offset -= img.range[i].size;
    }
    // Size 0 tells the caller that the offset is at or past the end, or that the image is empty.
    return {nullptr, 0};
}

// ---- failure handling ----

void mark_failed(uint32_t &general, uint32_t &redundant)
{
    general = FSE_FAILURE_MARKER;
    redundant = FSE_FAILURE_MARKER;
}

// A standard monitor failed: carry out the configured action.
void standard_failure(uint32_t &general, uint32_t &redundant)
{
    // The markers must be set before the action: a machine check raised by the trigger leads to
    // zk7310_fse_mcp_int_handle, which recognizes its cause by them.
    mark_failed(general, redundant);
    uint32_t action = 0;
    double interval = 0.0;
    int err = zk7310_fse_fail_action_retrieve(&action, &interval);
    if (!err)
        err = zk7310_fse_fail_action_trigger(action, interval);
    // The monitor services return nothing, so this word is the one place where a failed action
    // shows up.
    if (err)
        g_FseErrorCode = uint32_t(err);
}

// Interprets one stored action word; false for an unknown one.
bool known_action(uint32_t action) { return action == FSE_ACTION_NONE || action == FSE_ACTION_MCP ||
                                            action == FSE_ACTION_MCP_HRESET || action == FSE_ACTION_HRESET; }

// Validates an action word and supplies its interval. Only the machine check with reset needs one;
// the general copy is preferred and the redundant copy used when the general one is out of range.
// On error *out is left untouched.
int take_action(uint32_t action, uint32_t *out, double *interval)
{
    if (!known_action(action))
        return FSE_ERR_ACTION;
    if (action == FSE_ACTION_MCP_HRESET) {
        if (interval_ok(G.std_hreset_interval))
            *interval = G.std_hreset_interval;
        else if (interval_ok(R.std_hreset_interval))
            *interval = R.std_hreset_interval;
        else
            return FSE_ERR_ACTION;
    }
    *out = action;
    return FSE_OK;
}

// Failure-action mode -> stored action, MCP-enable marker and interval.
int action_of_mode(int mode, double interval, const char *name, uint32_t *action, uint32_t *mcp, double *kept)
{
    *action = FSE_ACTION_NONE;
    *mcp = 0;
    *kept = 0.0;
    // Modes 0 and 3 leave the MCP marker at 0, so zk7310_fse_mcp_int_handle does not claim a
    // machine check for them. The interval matters for mode 2 alone; other modes store 0.0.
    switch (mode) {
    case 0: return FSE_OK;
    case 1: *action = FSE_ACTION_MCP; *mcp = FSE_MCP_ENABLE_MARKER; return FSE_OK;
    case 2:
        // The error handler does not return, so the lines below see only a valid interval.
        if (!interval_ok(interval))
            zk7310_fse_handle_init_error(FSE_ERR_INTERVAL, name, interval);
        *action = FSE_ACTION_MCP_HRESET;
        *mcp = FSE_MCP_ENABLE_MARKER;
        *kept = interval;
        return FSE_OK;
    case 3: *action = FSE_ACTION_HRESET; return FSE_OK;
    default: return FSE_ERR_MODE;
    }
}

// A failure-action mode for the named monitors, checked; ends the
// application on error.
void checked_mode(int mode, double interval, const char *name, uint32_t *action, uint32_t *mcp, double *kept)
{
    if (!initialized())
        zk7310_fse_handle_init_error(FSE_ERR_NOT_INITIALIZED, name);
    if (int err = action_of_mode(mode, interval, name, action, mcp, kept))
        zk7310_fse_handle_init_error(err, name, interval, uint32_t(mode));
}

// The checks every set-up shares; ends the application on error.
// Returns true when the state is on.
bool setup_common(uint32_t state, uint32_t state_neg, uint32_t key, uint32_t expected_key, const char *name)
{
    // The first failing check decides the message: initialization, then key, then state and
    // complement.
    int err = FSE_OK;
    if (!initialized())
        err = FSE_ERR_NOT_INITIALIZED;
    else if (key != expected_key)
        err = FSE_ERR_KEY;
    else
        err = zk7310_fse_on_off_param_check(state, state_neg);
    // The message prints the word at fault, so a bad complement passes state_neg and other errors
    // pass state.
    if (err)
        zk7310_fse_handle_init_error(err, name, 0.0, err == FSE_ERR_STATE_NEG ? state_neg : state);
    // OFF is a valid request that passes the same checks; the callers then return without
    // registering a service.
    return state == FSE_STATE_ON;
}

void register_service(hblib_hook_fn service, const char *name)
{
    // Any nonzero result from the hook registration is reported as lack of memory.
    if (hblib_background_hook(service) != 0)
        zk7310_fse_handle_init_error(FSE_ERR_NO_MEMORY, name);
}

int stat_of(uint32_t general, uint32_t redundant, uint32_t *status)
{
    *status = (general || redundant) ? 1u : 0u;
    return FSE_OK;
}

}  // namespace

// ---- CRC ----

// The read-only image includes bytes the address sanitizer never sees as
// objects (padding between read-only objects): the CRC reads are not checked.
__attribute__((no_sanitize_address)) uint32_t zk7310_fse_crc32_calculate(const void *data, uint32_t length,
                                                                          uint32_t crc)
{
    if (CrcTable[1] == 0) {
        // the reflected polynomial: 0x04C11DB7 with its bits reversed (0xEDB88320)
        uint32_t poly = 0, p = 0x04C11DB7u;
        // Bit i moves to bit 31 - i. The lowest byte 0xB7 (10110111) becomes the top byte 0xED
        // (11101101).
        for (int i = 0; i < 32; i++)
            poly |= ((p >> i) & 1u) << (31 - i);
        // Each entry is the effect of shifting one byte value through eight single-bit steps,
        // which lets the main loop take a byte at a time.
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++)
                c = (c & 1u) ? poly ^ (c >> 1) : c >> 1;
            CrcTable[n] = c;
        }
    }
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // The complement here undoes the one at the return of the previous call, so a buffer processed
    // in pieces gives the same CRC as in one go. A start value of 0 becomes 0xFFFFFFFF, and length
    // 0 returns crc unchanged.
    uint32_t c = ~crc;
    for (uint32_t i = 0; i < length; i++)
        c = (c >> 8) ^ CrcTable[(c ^ p[i]) & 0xFFu];
    return ~c;
}

uint32_t zk7310_fse_rom_size() { return rom_get().total; }

// Chains the CRC across segments in the same order as the background monitor. Both must end at the
// same value, since both are compared with zk7310_app_rom_crc_value.
uint32_t zk7310_fse_rom_crc32_full()
{
    uint32_t crc = 0;
    const rom_image &img = rom_get();
    for (unsigned i = 0; i < img.count; i++)
        crc = zk7310_fse_crc32_calculate(img.range[i].start, img.range[i].size, crc);
    return crc;
}

uint32_t zk7310_fse_ppc_rodata1_end_get()
{
    const rom_image &img = rom_get();
    if (img.count == 0)
        return 0;
    // The address is inclusive, hence the minus one; an image without segments has already
    // returned 0.
    const rom_range &last = img.range[img.count - 1];
    return board::addr(last.start + last.size - 1);
}

int zk7310_fse_rom_crc32_verify()
{
    // Any word other than the exact enable value skips the check and reports success.
    if (zk7310_app_rom_check_on_off != FSE_ROM_CHECK_ENABLE)
        return FSE_OK;
    return zk7310_fse_rom_crc32_full() == zk7310_app_rom_crc_value ? FSE_OK : FSE_ERR_ROM_CRC;
}

// ---- internal steps ----

int zk7310_fse_available_check()
{
    // Versions compare by major number first, then minor. Hardware 1.19 is refused while 1.20 and
    // 2.0 pass; firmware 1.5 is refused while 1.6 and 2.0 pass.
    const zk7310_cfg *c = zk7310_cfg_section;
    uint32_t version = c->__cfg_version, revision = c->__cfg_revision;
    if (version == 0 || (version == 1 && revision < 20))
        return FSE_ERR_HW_VERSION;
    uint32_t major = c->__cfg_system_pld_fw_version.major, minor = c->__cfg_system_pld_fw_version.minor;
    if (major == 0 || (major == 1 && minor < 6))
        return FSE_ERR_FW_VERSION;
    return FSE_OK;
}

int zk7310_fse_on_off_param_check(uint32_t state, uint32_t state_neg)
{
    // The state is checked before its complement, so a wrong state with a matching complement
    // still reports FSE_ERR_STATE.
    if (state != FSE_STATE_ON && state != FSE_STATE_OFF)
        return FSE_ERR_STATE;
    if (state_neg != ~state)
        return FSE_ERR_STATE_NEG;
    return FSE_OK;
}

int zk7310_fse_is_heap_mem_corrupted(uint32_t raw_block)
{
    return heap_mon_guards_intact(raw_block) ? FSE_OK : FSE_ERR_HEAP_CORRUPT;
}

int zk7310_fse_fail_action_retrieve(uint32_t *action, double *interval)
{
    // A known nonzero general action wins even if the redundant copy differs. Otherwise the
    // redundant copy decides: general NONE with redundant MCP gives MCP, and an unknown general
    // word with redundant NONE gives NONE. An unknown word in both ends in FSE_ERR_ACTION.
    uint32_t a = G.std_action;
    if (a == FSE_ACTION_NONE && R.std_action == FSE_ACTION_NONE) {
        *action = FSE_ACTION_NONE;
        return FSE_OK;
    }
    if (a != FSE_ACTION_NONE && known_action(a))
        return take_action(a, action, interval);
    // an unknown general word, or a 0 the redundant copy contradicts
    return take_action(R.std_action, action, interval);
}

int zk7310_fse_fail_action_trigger(uint32_t action, double interval)
{
    // Each trigger is a pair of steps: arm with the key, then do with the trigger word. A failed
    // arm returns at once and the second step is not attempted.
    switch (action) {
    case FSE_ACTION_NONE:
        return FSE_OK;
    case FSE_ACTION_HRESET:
        if (zk7310_crm_hreset_trig_arm(CRM_HRESET_TRIG_KEY) != CRM_OK)
            return FSE_ERR_NOT_ARMED;
        return zk7310_crm_hreset_trig_do(CRM_HRESET_TRIG_WORD);
    case FSE_ACTION_MCP_HRESET:
        // The reset interval has to be set before the machine check is raised below. If setting it
        // fails, no machine check is triggered and the error goes back to the caller.
        if (int err = zk7310_crm_hreset_on_mcp_per_set(CRM_HW_UNLOCK_WORD, interval))
            return err;
        [[fallthrough]];
    case FSE_ACTION_MCP:
        if (zk7310_crm_mcp_int_trig_arm(CRM_MCP_TRIG_KEY) != CRM_OK)
            return FSE_ERR_NOT_ARMED;
        return zk7310_crm_mcp_int_trig_do(CRM_MCP_TRIG_WORD);
    default:
        return FSE_ERR_ACTION;
    }
}

// Prints the message for a code and ends the application. Callers rely on it not returning and
// have no error path after the call. value is used for the interval and threshold messages,
// number_arg for the mode and state messages.
void zk7310_fse_handle_init_error(int code, const char *name, double value, uint32_t number_arg)
{
    constexpr int M = MSG_SM_HBLIB;
    // The messages format name with %s, which must not receive a null pointer.
    if (!name)
        name = " ";
    int number;
    switch (code) {
    case FSE_ERR_NOT_INITIALIZED:
        number = 1060;
        msg_error_printf(M, number,
                         "Facilities for functional safety have not been initialized. Call the initialization "
                         "function first.");
        break;
    case FSE_ERR_KEY:
        number = 1069;
        msg_error_printf(M, number, "The specified activation key is invalid when setting up %s.", name);
        break;
    case FSE_ERR_HW_VERSION:
        number = 1062;
        msg_error_printf(M, number,
                         "The ZK7310 hardware version %d.%d does not support facilities for functional safety. "
                         "Hardware version %d.%d or later is required.",
                         int(uint32_t(zk7310_cfg_section->__cfg_version)),
                         int(uint32_t(zk7310_cfg_section->__cfg_revision)), 1, 20);
        break;
    case FSE_ERR_FW_VERSION:
        number = 1061;
        msg_error_printf(M, number,
                         "Update your firmware to System PLD version %d.%d or later to support facilities for "
                         "functional safety.",
                         1, 6);
        break;
    case FSE_ERR_INTERVAL:
        number = 1068;
        msg_error_printf(M, number,
                         "The specified interval (%es) between MCP interrupt and HRESET pulse for %s is invalid. "
                         "Valid range: %es .. %es.",
                         value, name, FSE_INTERVAL_MIN, FSE_INTERVAL_MAX);
        break;
    case FSE_ERR_MODE:
        number = 1070;
        msg_error_printf(M, number, "The specified failure action mode %d for %s is invalid. Valid values: %d .. %d.",
                         int(number_arg), name, 0, 3);
        break;
    case FSE_ERR_STATE:
        number = 1064;
        msg_error_printf(M, number, "The specified operation state 0x%X is invalid when setting up %s.",
                         unsigned(number_arg), name);
        break;
    case FSE_ERR_STATE_NEG:
        number = 1065;
        msg_error_printf(M, number,
                         "The specified negated value (0x%X) of the operation state is invalid when setting up %s.",
                         unsigned(number_arg), name);
        break;
    case FSE_ERR_NO_ROM_CRC:
        number = 1066;
        msg_error_printf(M, number,
                         "No valid checksum over read-only portions of application found for ROM monitor. Run "
                         "external tool Romseal7310.exe first.");
        break;
    case FSE_ERR_NO_MEMORY:
        number = 1067;
        msg_error_printf(M, number, "Setting up %s failed due to lack of memory.", name);
        break;
    case FSE_ERR_THRESHOLD:
        number = 1071;
        msg_error_printf(M, number,
                         "The specified voltage threshold %fV for Vbat monitoring is out of range. Valid range: %fV "
                         ".. %fV.",
                         value, FSE_VBAT_MIN, FSE_VBAT_MAX);
        break;
    case FSE_ERR_HEAP_PREREQ:
        number = 1072;
        msg_error_printf(M, number,
                         "Prerequisites for heap monitoring are not fulfilled. Run external tool Romseal7310.exe "
                         "first.");
        break;
    default:
        number = 1063;
        msg_error_printf(M, number,
                         "Facilities for functional safety (here: %s): An unknown error occurred (code specified: "
                         "%d).",
                         name, code);
        break;
    }
    // The exit status is the message number, not the FSE_ERR code passed in; a bad key, for
    // example, exits with 1069.
    board::board_exit(number);
}

// ---- set-up ----

void zk7310_fse_init()
{
    // Checked on every call, even a repeated one, so unsupported hardware or firmware ends the
    // application before any state is touched.
    if (int err = zk7310_fse_available_check())
        zk7310_fse_handle_init_error(err, "init");
    // A repeated call must not reach the clearing below, or it would wipe the thresholds, actions
    // and failure markers already stored.
    if (initialized())
        return;
    G = FseGeneralAdminData{};
    IsFuncSafetyExtrasInitialized = FSE_INITIALIZED_MARKER;
}

void zk7310_fse_vbat_mon_setup(uint32_t state, uint32_t state_neg, uint32_t key, double threshold)
{
    const char *name = "Vbat monitoring";
    // Written as a negated range test so that a NaN is refused too. It comes before the state
    // check, so even switching OFF needs a threshold in range.
    if (!(threshold >= FSE_VBAT_MIN && threshold <= FSE_VBAT_MAX))
        zk7310_fse_handle_init_error(FSE_ERR_THRESHOLD, name, threshold);
    // Stored before the service is registered, so its first pass already compares against the
    // requested value.
    G.vbat_threshold = threshold;
    if (!setup_common(state, state_neg, key, FSE_KEY_VBAT, name))
        return;
    register_service(zk7310_fse_vbat_monitor_service, name);
    G.enabled_flags |= FSE_FLAGS_VBAT;
}

void zk7310_fse_stack_mon_setup(uint32_t state, uint32_t state_neg, uint32_t key)
{
    const char *name = "stack monitoring";
    if (!setup_common(state, state_neg, key, FSE_KEY_STACK, name))
        return;
    register_service(zk7310_fse_stack_monitor_service, name);
    G.enabled_flags |= FSE_FLAGS_STACK;
}

void zk7310_fse_rom_mon_setup(uint32_t state, uint32_t state_neg, uint32_t key)
{
    const char *name = "ROM monitoring";
    if (!setup_common(state, state_neg, key, FSE_KEY_ROM, name))
        return;
    // 0 is the linked-in value and stands for an image that has not been sealed.
    if (zk7310_app_rom_crc_value == 0)
        zk7310_fse_handle_init_error(FSE_ERR_NO_ROM_CRC, name);
    register_service(zk7310_fse_rom_monitor_service, name);
    G.enabled_flags |= FSE_FLAGS_ROM;
}

void zk7310_fse_heap_mon_setup(uint32_t state, uint32_t state_neg, uint32_t key)
{
    const char *name = "heap monitoring";
    if (!setup_common(state, state_neg, key, FSE_KEY_HEAP, name))
        return;
    // The guard words can be checked only if the heap runs with monitoring enabled, so the set-up
    // refuses to go on without the enable word. The backup copy is taken after this test and
    // therefore holds a valid word.
    if (zk7310_app_heap_mon_on_off != HEAP_MON_ENABLE)
        zk7310_fse_handle_init_error(FSE_ERR_HEAP_PREREQ, name);
    zk7310_app_heap_mon_on_off_bk = zk7310_app_heap_mon_on_off;
    register_service(zk7310_fse_heap_monitor_service, name);
    G.enabled_flags |= FSE_FLAGS_HEAP;
}

void zk7310_fse_custom_mon_setup(uint32_t state, uint32_t state_neg, uint32_t key)
{
    if (!setup_common(state, state_neg, key, FSE_KEY_CUSTOM, "custom monitoring"))
        return;
    // The two copies hold different words, so each must be compared with its own constant. No
    // service is registered, because the application reports through
    // zk7310_fse_cust_mon_action_trig.
    G.cust_enabled = FSE_CUSTOM_ENABLED;
    R.cust_enabled = FSE_CUSTOM_ENABLED_RED;
    G.enabled_flags |= FSE_FLAGS_CUSTOM;
}

void zk7310_fse_fail_action_set(int mode, double interval)
{
    uint32_t action, mcp;
    double kept;
    // Returns only when the mode is valid, so all three outputs are set before they are stored.
    checked_mode(mode, interval, "standard monitors", &action, &mcp, &kept);
    G.std_action = R.std_action = action;
    G.std_mcp_enable = R.std_mcp_enable = mcp;
    G.std_hreset_interval = R.std_hreset_interval = kept;
}

void zk7310_fse_cust_fail_action_set(int mode, double interval)
{
    uint32_t action, mcp;
    double kept;
    checked_mode(mode, interval, "custom monitor", &action, &mcp, &kept);
    // Action and interval are kept in the general record, where zk7310_fse_cust_mon_action_trig
    // reads them; the MCP marker goes into both because the machine-check handler tests both.
    G.cust_action = action;
    G.cust_mcp_enable = R.cust_mcp_enable = mcp;
    G.cust_hreset_interval = kept;
}

void zk7310_fse_int_hook_fcn_set(zk7310_fse_hook_fn hook)
{
    if (!initialized())
        zk7310_fse_handle_init_error(FSE_ERR_NOT_INITIALIZED, " ");
    // Null is allowed and means no hook: zk7310_fse_mcp_int_handle tests the pointer before
    // calling it.
    G.std_hook = hook;
}

void zk7310_fse_cust_int_hook_fcn_set(zk7310_fse_hook_fn hook)
{
    if (!initialized())
        zk7310_fse_handle_init_error(FSE_ERR_NOT_INITIALIZED, " ");
    G.cust_hook = hook;
}

// ---- status ----

int zk7310_fse_vbat_mon_stat_get(uint32_t *status) { return stat_of(G.fail_vbat, R.fail_vbat, status); }
int zk7310_fse_stack_mon_stat_get(uint32_t *status) { return stat_of(G.fail_stack, R.fail_stack, status); }
int zk7310_fse_rom_mon_stat_get(uint32_t *status) { return stat_of(G.fail_rom, R.fail_rom, status); }
int zk7310_fse_heap_mon_stat_get(uint32_t *status) { return stat_of(G.fail_heap, R.fail_heap, status); }
int zk7310_fse_cust_mon_stat_get(uint32_t *status) { return stat_of(G.fail_custom, R.fail_custom, status); }

// ---- custom report ----

int zk7310_fse_cust_mon_action_arm(uint32_t key)
{
    // A wrong key changes nothing, so an earlier successful arm stays in force.
    if (key != FSE_CUSTOM_ACTION_KEY)
        return FSE_ERR_NOT_ARMED;
    G.cust_action_arm = key;
    return FSE_OK;
}

int zk7310_fse_cust_mon_action_trig(uint32_t state, uint32_t state_neg)
{
    // The arm is used up by each call, including one rejected below. A second report without a new
    // arm gets FSE_ERR_NOT_ARMED if the monitor is enabled.
    uint32_t armed = G.cust_action_arm;
    G.cust_action_arm = 0;
    // The monitor counts as off only when both copies have lost their word; one intact copy is
    // enough.
    if (G.cust_enabled != FSE_CUSTOM_ENABLED && R.cust_enabled != FSE_CUSTOM_ENABLED_RED)
        return FSE_ERR_CUSTOM_OFF;
    if (armed != FSE_CUSTOM_ACTION_KEY)
        return FSE_ERR_NOT_ARMED;
    if (state != FSE_CUSTOM_STATE_FAIL && state != FSE_CUSTOM_STATE_OK)
        return FSE_ERR_CUSTOM_STATE;
    if (state_neg != ~state)
        return FSE_ERR_CUSTOM_NEG;
    // A good report ends here and does not clear a failure marked earlier.
    if (state == FSE_CUSTOM_STATE_OK)
        return FSE_OK;
    // Marked before the trigger for the same reason as in standard_failure: the machine-check
    // handler looks for the marker.
    mark_failed(G.fail_custom, R.fail_custom);
    return zk7310_fse_fail_action_trigger(G.cust_action, G.cust_hreset_interval);
}

// ---- machine check ----

int zk7310_fse_mcp_int_handle()
{
    if (zk7310_fse_available_check() != FSE_OK)
        return 0;
    // Gathers the four standard markers so that one AND with the enable word tests them all. The
    // test works only if the failure marker and the MCP-enable marker have at least one set bit in
    // common.
    uint32_t g_std = G.fail_vbat | G.fail_stack | G.fail_rom | G.fail_heap;
    uint32_t r_std = R.fail_vbat | R.fail_stack | R.fail_rom | R.fail_heap;
    // Each record is tested against its own enable word, so either record alone can identify the
    // cause.
    if ((g_std & G.std_mcp_enable) != 0 || (r_std & R.std_mcp_enable) != 0) {
        if (G.std_hook)
            G.std_hook();
        return FSE_MCP_CAUSED;
    }
    // Reached only when no standard monitor claims the machine check. If both kinds have failed,
    // just the standard hook runs.
    if ((G.fail_custom & G.cust_mcp_enable) != 0 || (R.fail_custom & R.cust_mcp_enable) != 0) {
        if (G.cust_hook)
            G.cust_hook();
        return FSE_MCP_CAUSED;
    }
    return 0;
}

// ---- background services ----

void zk7310_fse_vbat_monitor_service()
{
    // A raw reading of 500 is 12.207 V and passes a threshold of 12.0 V; 491 is about 11.987 V and
    // fails. A voltage equal to the threshold passes. While the voltage stays low, each pass
    // repeats the failure action.
    double volts = io_read16(ZK7310_VBAT_REG) * ZK7310_VBAT_SCALE;
    if (G.vbat_threshold > volts)
        standard_failure(G.fail_vbat, R.fail_vbat);
}

void zk7310_fse_stack_monitor_service()
{
    // the bottom word is the start-up's fill word, stored big-endian like all of it
    const void *bottom = board::ptr(zk7310_stack_bottom, 4);
    if (!bottom)
        return;  // no stack laid out on this board (yet)
    // load_be32 makes the comparison independent of the host's byte order. A stack that has grown
    // down to its last word overwrites the marker.
    if (load_be32(bottom) != FSE_STACK_BOTTOM_MARKER)
        standard_failure(G.fail_stack, R.fail_stack);
}

void zk7310_fse_rom_monitor_service()
{
    // One piece per pass. A single segment of 10000 bytes takes three passes of 4096, 4096 and
    // 1808 bytes, and the third does the comparison.
    rom_range piece = rom_piece(zk7310_fse_rom_position, FSE_ROM_PIECE);
    if (piece.size) {
        zk7310_fse_rom_crc = zk7310_fse_crc32_calculate(piece.start, piece.size, zk7310_fse_rom_crc);
        zk7310_fse_rom_position += piece.size;
    }
    if (zk7310_fse_rom_position < rom_get().total)
        return;
    // The result is saved first because the next lines reset the sweep. The reset precedes the
    // failure action, so the next pass starts a fresh sweep even after a mismatch.
    bool differs = zk7310_fse_rom_crc != zk7310_app_rom_crc_value;
    zk7310_fse_rom_position = 0;
    zk7310_fse_rom_crc = 0;
    if (differs)
        standard_failure(G.fail_rom, R.fail_rom);
}

void zk7310_fse_heap_monitor_service()
{
    uint32_t *map = zk7310_fse_heap_usage_data;
    if (!map)
        return;  // the monitor area was not laid out at start-up
    // A reference, so the increments below are kept for the next pass.
    uint32_t &bit = zk7310_fse_heap_bit;
    // A new bitmap word is fetched only at a word boundary. Inside a word the cached copy stays in
    // use, so a block allocated there meanwhile waits for the next round.
    if (bit % 32 == 0) {
        // skip empty bitmap words; a pass of the skip ends at word 0 at the latest
        uint32_t w = (bit / 32) % HEAP_BITMAP_WORDS;
        // With a completely empty bitmap the search wraps to word 0 and stops, which bounds it to
        // one trip through the map.
        while (map[w] == 0) {
            w = (w + 1) % HEAP_BITMAP_WORDS;
            if (w == 0)
                break;
        }
        bit = w * 32;
        zk7310_fse_heap_word = map[w];
    }
    int corrupted = FSE_OK;
    {
        // Held over both the live-bit test and the guard check, so that the block cannot be freed
        // between them. It is released at the end of this scope, before any failure action runs.
        zk_int_guard lock;
        // Checks at most one block per pass. With bit at 64 and cached word 0x12, the first pass
        // checks block bit 65, the second checks 68, and the third runs to 96 without a check, so
        // the next pass fetches a new word.
        do {
            uint32_t k = bit++;
            uint32_t mask = 1u << (k % 32);
            // the live bit too: a block freed since its word was cached is gone
            if ((zk7310_fse_heap_word & mask) && (map[k / 32] & mask)) {
                // One bitmap bit stands for HEAP_MON_GRANULE bytes, so the bit number gives the
                // block's offset from the heap start.
                corrupted = zk7310_fse_is_heap_mem_corrupted(_HEAP_START + HEAP_MON_GRANULE * k);
                break;
            }
        } while (bit % 32 != 0);
        // After the last bit, 2^21 - 1, the scan starts over at the beginning of the heap.
        if (bit >= HEAP_MON_BITMAP_BITS)
            bit = 0;
    }
    if (corrupted)
        standard_failure(G.fail_heap, R.fail_heap);
}

// ---- power-on ----

void zk7310_fse_forget()
{
    // The CRC table and the segment list are kept, since neither depends on monitor state and both
    // stay valid for the life of the process.
    IsFuncSafetyExtrasInitialized = 0;
    g_FseErrorCode = 0;
    G = FseGeneralAdminData{};
    R = FseRedGeneralAdminData{};
    zk7310_fse_rom_position = zk7310_fse_rom_crc = 0;
    zk7310_fse_heap_bit = zk7310_fse_heap_word = 0;
}

namespace {
// The initializer runs during static initialization and exists for its side effect of registering
// the hook; the stored value is not read.
[[maybe_unused]] const bool forget_registered = [] {
    board::memory_clear_hook(zk7310_fse_forget);
    return true;
}();
}  // namespace
