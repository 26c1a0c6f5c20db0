/*
 * Routes calls on FlexRay controller handles to the driver behind them, mostly by packing the
 * arguments into a small block and passing it with a slot number through zkfr_call. Two growing
 * tables carry the module's life: the controller map, filled by zkflexray_ctrl_init, and the
 * allocation list, which records each block with its kind. Handle checks search these tables, so a
 * controller must be created before it can be used. Failures end in one report function that stops
 * the application. zkflexray_free_all empties both tables, and a later allocation starts a new
 * life.
 */
#include "io/zkfr.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "frame/heap.h"
#include "frame/intlock.h"
#include "host/hsvc.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "host/zklist.h"
#include "platform/endian.h"
#include "platform/exit.h"

// Array of controller pointers, lengthened by one for each creation; the first
// zkflexray_no_of_ctrl entries are in use, and zkfr_ctrl accepts only pointers found among them.
zkflexray_ctrl_rec **zkflexray_ctrl_map;
uint32_t zkflexray_no_of_ctrl;
uint32_t zkflexray_channel_sim = 1;
uint32_t zkflexray_cycle_info[3];
zkflexray_cluster_rec *zkflexray_cluster_cycle_arr[4];
zkflexray_ctrl_rec *zkfr_time_src_ctrl;

namespace {

constexpr int MSG_MODULE = 30;
constexpr uint32_t VCM_ID_FLEXRAY = 0x1130;

// Items of three words: module id, controller number and the word for slot 38. The list is made at
// the first registration, and zkflexray_ctrl_init takes out the items that match the new
// controller.
zklist *subint_list;
// The allocation list: every block of the module with the kind of record it holds.
struct zkfr_block {
    void *block;
    zkfr_kind kind;
};
uint32_t malloc_count;
zkfr_block *malloc_array;
// registered outlives a release and is cleared only by zkflexray_forget; released turns a second
// zkflexray_free_all into a no-op until something is allocated again; malloc_ready marks the
// allocation list as set up.
bool registered, released, malloc_ready;
// Never null: registering a null function puts the dummy back, so restart_with calls it without a
// test.
void (*cycle_reset_fcn)() = zkflexray_cycle_reset_dummy;

// Makes room for one element more than count, so a count of 3 asks for 4. The caller must store
// the returned pointer, since the block may have moved, and must fill the new element and raise
// the count itself.
template <typename T>
T *grow(T *array, uint32_t count, const char *function, uint32_t id)
{
    void *p;
    {
        // The inner braces limit the guard to the heap call, so a failure is reported after the
        // guard has ended.
        zk_int_guard lock;
        p = dlrealloc_fse(array, sizeof(T) * (count + 1));
    }
    if (p == nullptr)
        zkflexray_error_handler(static_cast<int32_t>(id), 101, function);
    return static_cast<T *>(p);
}

// Both limits are inclusive, and lo must not exceed hi.
uint32_t clamp(uint32_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

// Frees nothing and calls no driver, unlike zkflexray_free_all: blocks still listed are simply
// dropped. It also clears the module registration flag and the sub-interrupt list, which a release
// leaves alone.
void zkflexray_forget()
{
    zkflexray_ctrl_map = nullptr;
    zkflexray_no_of_ctrl = 0;
    zkflexray_channel_sim = 1;
    std::memset(zkflexray_cycle_info, 0, sizeof zkflexray_cycle_info);
    std::memset(zkflexray_cluster_cycle_arr, 0, sizeof zkflexray_cluster_cycle_arr);
    zkfr_time_src_ctrl = nullptr;
    subint_list = nullptr;
    malloc_count = 0;
    malloc_array = nullptr;
    registered = released = malloc_ready = false;
    cycle_reset_fcn = zkflexray_cycle_reset_dummy;
    std::memset(zkflexray_clustersyncsvc_arr, 0, sizeof zkflexray_clustersyncsvc_arr);
}

void zkflexray_cycle_reset_register(void (*fn)()) { cycle_reset_fcn = fn ? fn : zkflexray_cycle_reset_dummy; }

// This hook runs after the module-wide one in restart_with. Null installs the dummy, so this
// function never stores a null hook.
void zkflexray_cluster_cycle_reset_register(zkflexray_cluster_rec *cluster, void (*fn)())
{
    zkfr_checked(cluster, ZKFR_CLUSTER, __func__, "cluster")->reset = fn ? fn : zkflexray_cycle_reset_dummy;
}

// ---- error handler, allocation list ----

namespace {

// The error handler's work; `param` names the argument of a code 103.
void report(int32_t id, int code, const char *function, const char *param)
{
    char *text;
    {
        zk_int_guard lock;
        text = static_cast<char *>(board_malloc(528));
    }
    // The fixed text needs no buffer, so a full heap can still be reported. It goes out as code
    // 101 whatever code came in.
    if (text == nullptr) {
        msg_error_printf(MSG_MODULE, 101, "zkflexray_error_handler(0x%x,...) memory: Allocation error on master.",
                         static_cast<unsigned>(id));
        board::board_exit(1);
    }
    // Code 0 means no error and is the only way back to the caller; the buffer has to be given
    // back here too.
    if (code == 0) {
        board_free(text);
        return;
    }
    // A code outside this table leaves a null text and gets the generic message, still under its
    // own number.
    const char *what = code == 101   ? "memory: Allocation error on master."
                       : code == 103 ? "Parameter '%s' is not initialized."
                       : code == 105 ? "Subinterrupt: Creation of entry failed."
                                     : nullptr;
    if (what) {
        // The prefix length n decides where the message continues and how much room is left:
        // "zkflexray_ctrl_init(5,..) " takes 26 characters, leaving 502 of the 528.
        const int n = std::snprintf(text, 528, "%s(%d,..) ", function, static_cast<int>(id));
        // Only the text of code 103 has a place for param; for the others printf formatting
        // ignores the surplus argument.
        std::snprintf(text + n, size_t(528 - n), what, param);
        msg_error_printf(MSG_MODULE, code, "%s", text);
    } else {
        msg_error_printf(MSG_MODULE, code, "Unknown error occured!");
    }
    board_free(text);
    board::board_exit(1);
}

}  // namespace

// The name "ctrl" shows up only with code 103, so a driver that makes no controller is reported as
// parameter 'ctrl' not being initialized.
void zkflexray_error_handler(int32_t id, int code, const char *function) { report(id, code, function, "ctrl"); }

// Must not return: zkfr_ctrl and zkfr_record end in this call without a value of their own to give
// back.
void zkflexray_param_error(const char *function, const char *param)
{
    report(0, 103, function, param);
    board::board_exit(1);  // not reached: the report ends the application
}

// Compares pointer values only and never reads through c, so a pointer left over from a released
// life can be tested. Null skips the search and ends in the parameter error.
zkflexray_ctrl_rec *zkfr_ctrl(zkflexray_ctrl_rec *c, const char *function)
{
    for (uint32_t k = 0; c != nullptr && k < zkflexray_no_of_ctrl; ++k)
        if (zkflexray_ctrl_map[k] == c)
            return c;
    zkflexray_param_error(function, "ctrl");
}

// Like zkfr_ctrl, but over the allocation list, and the kind must match as well: a status info
// record passed as a cluster is refused. Returning the listed pointer also drops the const of the
// argument.
void *zkfr_record(const void *record, zkfr_kind kind, const char *function, const char *param)
{
    for (uint32_t k = 0; record != nullptr && k < malloc_count; ++k)
        if (malloc_array[k].block == record && malloc_array[k].kind == kind)
            return malloc_array[k].block;
    zkflexray_param_error(function, param);
}

// Lengthens the list first and allocates the block second; function and id serve only the error
// report. Callers that need zeroed memory clear the block themselves.
void *zkflexray_malloc_for(uint32_t size, const char *function, int32_t id, zkfr_kind kind)
{
    if (!malloc_ready) {
        malloc_count = 0;
        malloc_array = nullptr;
        malloc_ready = true;
    }
    released = false;  // a use after a release starts a life the next release ends
    zkfr_block *array;
    {
        zk_int_guard lock;
        array = static_cast<zkfr_block *>(dlrealloc_fse(malloc_array, sizeof(zkfr_block) * (malloc_count + 1)));
    }
    if (array == nullptr) {
        zkflexray_error_handler(0, 101, "zkflexray_malloc (1)");
        return nullptr;
    }
    // Stored before the block is allocated, because the list may have moved and the old pointer
    // would then be stale even if the next step fails.
    malloc_array = array;
    void *block;
    {
        zk_int_guard lock;
        block = board_malloc(size);
    }
    if (block == nullptr) {
        zkflexray_error_handler(id, 101, function);
        return nullptr;
    }
    // The count rises only together with a filled entry, so the list never holds a null block.
    malloc_array[malloc_count++] = {block, kind};
    return block;
}

void *zkflexray_malloc(uint32_t size) { return zkflexray_malloc_for(size, "zkflexray_malloc (2)", 0); }

void zkflexray_free_all()
{
    if (released)
        return;
    // Set before the driver is called, so a call back into this function from there returns at
    // once.
    released = true;
    // The driver hears of the end, as selector 2 without a block, while the controllers, clusters
    // and map still exist. The call goes through the first controller in the map.
    if (zkflexray_no_of_ctrl > 0 && zkflexray_ctrl_map[0]->driver) {
        zkflexray_driver_rec *d = zkflexray_ctrl_map[0]->driver;
        d->entry(d, 2, nullptr, 0, 0, 0, 0, 0);
    }
    // The guard lasts for one pass, so interrupts are held off per block and not for the whole
    // list. A cluster's ctrls array comes from grow and is not listed itself, hence its separate
    // release before the cluster that points to it.
    for (uint32_t k = 0; k < malloc_count; ++k) {
        zk_int_guard lock;
        // A cluster's controller list goes with it, or every life would leave one.
        if (malloc_array[k].kind == ZKFR_CLUSTER)
            board_free(static_cast<zkflexray_cluster_rec *>(malloc_array[k].block)->ctrls);
        board_free(malloc_array[k].block);
    }
    // Nothing names a released record any more: every check refuses it.
    {
        zk_int_guard lock;
        board_free(malloc_array);
    }
    malloc_array = nullptr;
    malloc_count = 0;
    std::memset(zkflexray_cluster_cycle_arr, 0, sizeof zkflexray_cluster_cycle_arr);
    std::memset(zkflexray_clustersyncsvc_arr, 0, sizeof zkflexray_clustersyncsvc_arr);
    zkfr_time_src_ctrl = nullptr;
    // This guard holds to the end of the function, so the map and its count change together. Null
    // and 0 are also what grow needs to start a new map.
    zk_int_guard lock;
    board_free(zkflexray_ctrl_map);
    zkflexray_ctrl_map = nullptr;
    zkflexray_no_of_ctrl = 0;
}

// ---- controllers ----

zkflexray_ctrl_rec *zkflexray_ctrl_init(zkflexray_driver_rec *driver, uint32_t value, zkflexray_cluster_rec *cluster,
                                        uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5)
{
    if (driver == nullptr)
        zkflexray_param_error("zkflexray_ctrl_init", "driver");
    if (cluster != nullptr)
        cluster = zkfr_checked(cluster, ZKFR_CLUSTER, "zkflexray_ctrl_init", "cluster");
    // The driver fills in ctrl and may set skip. A nonzero skip leaves the cluster as the driver
    // set it and omits the slot 40 call.
    zkfr_create_block block{nullptr, value, 0};
    driver->entry(driver, 1, &block, a1, a2, a3, a4, a5);
    zkflexray_ctrl_rec *c = block.ctrl;
    if (c == nullptr) {  // the driver made no controller
        zkflexray_error_handler(static_cast<int32_t>(driver->module_id), 103, "zkflexray_ctrl_init");
        return nullptr;
    }
    // Slots 40 and 38 may run before the buffer table exists, so the field is null until the table
    // is attached further down.
    c->buffers = nullptr;
    if (block.skip == 0) {
        c->cluster = cluster;
        c->ops->op[40](c, nullptr);  // not listed yet: the driver just made it
    }
    if (!registered) {
        vcm_module_entry *e = vcm_module_register(VCM_ID_FLEXRAY, vcm_module_find(VCM_ID_HBLIB7310, nullptr),
                                                  "FlexRay Communication Module", 3, 1, 0, VCM_SPB_RELEASE, 0, 0, 0,
                                                  0);
        // A registration the memory could not hold is tried again by the
        // next creation, not given up for the board's life.
        registered = e != nullptr;
        vcm_module_status_set(e, 1);
    }
    if (subint_list != nullptr) {
        const uint32_t key[2] = {driver->module_id, c->number};
        // Read and delete take no key and work on the item the search stopped at; the delete is
        // what lets the loop end. Two registrations for module 5, controller 1 give two slot 38
        // calls, while one for module 5, controller 2 stays for a later creation.
        while (zklist_item_find(subint_list, key, zkflexray_subint_comp) == 0) {
            uint32_t item[3];
            zklist_read(subint_list, item);
            zkfr_u32 b{item[2]};
            c->ops->op[38](c, &b);
            zklist_item_delete(subint_list);
        }
    }
    const uint32_t id = driver->module_id;
    // Both arrays get their spare element here, but the counts stay as they are until the buffer
    // table has been made, so a half-built controller is never counted.
    zkflexray_ctrl_map = grow(zkflexray_ctrl_map, zkflexray_no_of_ctrl, "zkflexray_ctrl_init", id);
    zkflexray_cluster_rec *cl = c->cluster;
    if (cl)
        cl->ctrls = grow(cl->ctrls, cl->ctrl_count, "zkflexray_ctrl_init", id);
    void *table;
    {
        // Guards nest here: zkflexray_malloc_for takes its own around each heap call.
        zk_int_guard lock;
        table = zkflexray_malloc_for(ZKFLEXRAY_BUFFERS * sizeof(zkflexray_buffer_entry), "zkflexray_ctrl_init",
                                     static_cast<int32_t>(id));
    }
    if (table == nullptr)
        return nullptr;
    std::memset(table, 0, ZKFLEXRAY_BUFFERS * sizeof(zkflexray_buffer_entry));
    c->buffers = static_cast<zkflexray_buffer_entry *>(table);
    c->wup_counters = 0;
    // From here on zkfr_ctrl accepts c. The wake-up counters are set before this because
    // zkflexray_ctrl_wup_int_enable visits every counted entry.
    zkflexray_ctrl_map[zkflexray_no_of_ctrl++] = c;
    if (cl)
        cl->ctrls[cl->ctrl_count++] = c;
    // 1 only for a member of the cluster with id 0; a controller without a cluster gets 0.
    c->primary = cl && cl->cluster_id == 0 ? 1 : 0;
    c->last_status = 0;
    return c;
}

zkflexray_ctrl_rec *zkflexray_ctrl_idx_set(zkflexray_ctrl_rec *c, uint32_t index)
{
    if (c)  // a null controller is handed back unchanged
        zkfr_ctrl(c, __func__)->index = index;
    return c;
}

// 0 is returned both for cluster 0 and for no cluster at all; the primary field set at creation
// distinguishes the two.
uint32_t zkflexray_ctrl_cluster_id_get(zkflexray_ctrl_rec *c)
{
    c = zkfr_ctrl(c, __func__);
    return c->cluster ? c->cluster->cluster_id : 0;
}

// Slot 1 receives the controller itself as its block instead of packed arguments.
uint32_t zkflexray_ctrl_start(zkflexray_ctrl_rec *c) { return zkfr_call(c, 1, c, __func__); }

uint32_t zkflexray_ctrl_start_cmde(zkflexray_ctrl_rec *c, uint32_t command)
{
    zkfr_u32 b{command};
    return zkfr_call(c, 45, &b, __func__);
}

// Clears the remembered status so that zkflexray_get_last_protstatus does not report the state
// from before the reset. The result is 0 whatever the driver returned.
uint32_t zkflexray_ctrl_reset(zkflexray_ctrl_rec *c)
{
    zkfr_call(c, 2, nullptr, __func__);
    c->last_status = 0;
    return 0;
}

namespace {

// Restart and start-up: a cluster with no controller normal active starts its counts afresh.
uint32_t restart_with(zkflexray_ctrl_rec *c, unsigned slot, uint32_t argument, const char *function)
{
    zkflexray_cluster_rec *cl = zkfr_ctrl(c, function)->cluster;
    bool active = false;
    // The |= does not stop at the first hit, so every controller of the cluster is read and has
    // its last_status refreshed. Without a cluster the loop is skipped and the counts are always
    // cleared.
    for (uint32_t k = 0; cl && k < cl->ctrl_count; ++k)
        active |= zkflexray_protstatus_read(cl->ctrls[k]) == 2;
    if (!active) {
        {
            // Only the clearing runs under the guard. The hooks follow after it has ended and find
            // the counts already at zero.
            zk_int_guard lock;
            std::memset(zkflexray_cycle_info, 0, sizeof zkflexray_cycle_info);
            if (cl)
                cl->cycle_lo = cl->cycle_hi = cl->cycle_prev = 0;
        }
        cycle_reset_fcn();
        // The user's reset function may have released the module: the
        // controller is checked again before its cluster is read.
        cl = zkfr_ctrl(c, function)->cluster;
        if (cl && cl->reset)
            cl->reset();
    }
    zkfr_u32 b{argument};
    return zkfr_call(c, slot, &b, function);
}

}  // namespace

uint32_t zkflexray_ctrl_restart(zkflexray_ctrl_rec *c, uint32_t argument)
{
    return restart_with(c, 3, argument, __func__);
}
uint32_t zkflexray_ctrl_startup(zkflexray_ctrl_rec *c, uint32_t argument)
{
    return restart_with(c, 52, argument, __func__);
}

// The one-line calls from here on carry no data: the block is null and the slot number alone
// selects the action.
uint32_t zkflexray_config_begin(zkflexray_ctrl_rec *c) { return zkfr_call(c, 42, nullptr, __func__); }
uint32_t zkflexray_config_end(zkflexray_ctrl_rec *c) { return zkfr_call(c, 43, nullptr, __func__); }
uint32_t zkflexray_ready_set(zkflexray_ctrl_rec *c) { return zkfr_call(c, 62, nullptr, __func__); }
uint32_t zkflexray_halt_set(zkflexray_ctrl_rec *c) { return zkfr_call(c, 78, nullptr, __func__); }
uint32_t zkflexray_ctrl_error_check(zkflexray_ctrl_rec *c) { return zkfr_call(c, 73, nullptr, __func__); }
uint32_t zkflexray_ctrl_upstream_start(zkflexray_ctrl_rec *c) { return zkfr_call(c, 74, nullptr, __func__); }
uint32_t zkflexray_ctrl_upstream_stop(zkflexray_ctrl_rec *c) { return zkfr_call(c, 75, nullptr, __func__); }
uint32_t zkflexray_dummy_buffer_access_enable(zkflexray_ctrl_rec *c) { return zkfr_call(c, 57, nullptr, __func__); }
uint32_t zkflexray_dummy_buffer_access_disable(zkflexray_ctrl_rec *c) { return zkfr_call(c, 56, nullptr, __func__); }

uint32_t zkflexray_termination_set(zkflexray_ctrl_rec *c, uint32_t a, uint32_t b)
{
    zkfr_two blk{a, b};
    return zkfr_call(c, 44, &blk, __func__);
}

uint32_t zkflexray_feedthrough_set(zkflexray_ctrl_rec *c, uint32_t a, uint32_t b)
{
    zkfr_two blk{a, b};
    return zkfr_call(c, 76, &blk, __func__);
}

uint32_t zkflexray_chi_version_check(zkflexray_ctrl_rec *c, uint32_t version)
{
    zkfr_u32 b{version};
    return zkfr_call(c, 41, &b, __func__);
}

// The block starts at 0, so that is the answer if the driver writes nothing. The value is also
// remembered in last_status for zkflexray_get_last_protstatus.
uint16_t zkflexray_protstatus_read(zkflexray_ctrl_rec *c)
{
    zkfr_u16_out b{0};
    zkfr_call(c, 4, &b, __func__);
    c->last_status = b.value;
    return b.value;
}

// Does not ask the driver: it returns what zkflexray_protstatus_read or zkflexray_status_info_read
// stored last, or 0 after creation or a reset.
uint32_t zkflexray_get_last_protstatus(zkflexray_ctrl_rec *c) { return zkfr_ctrl(c, __func__)->last_status; }

uint16_t zkflexray_cycle_time_read(zkflexray_ctrl_rec *c)
{
    zkfr_u16_out b{0};
    zkfr_call(c, 5, &b, __func__);
    return b.value;
}

uint16_t zkflexray_cycle_counter_read(zkflexray_ctrl_rec *c)
{
    zkfr_u16_out b{0};
    zkfr_call(c, 6, &b, __func__);
    return b.value;
}

uint32_t zkflexray_global_time_read(zkflexray_ctrl_rec *c, uint16_t *cycle, uint16_t *macrotick)
{
    // The controller and both pointers are checked before the block is built, because the block
    // hands the caller's addresses on for the driver to fill.
    c = zkfr_ctrl(c, __func__);
    zkfr_given(cycle, __func__, "cycle");
    zkfr_given(macrotick, __func__, "macrotick");
    zkfr_global_time b{cycle, macrotick};
    return zkfr_call(c, 7, &b, __func__);
}

// Same checks and block as zkflexray_global_time_read; only the slot differs, 16 instead of 7.
uint32_t zkflexray_global_time_rd_fast(zkflexray_ctrl_rec *c, uint16_t *cycle, uint16_t *macrotick)
{
    c = zkfr_ctrl(c, __func__);
    zkfr_given(cycle, __func__, "cycle");
    zkfr_given(macrotick, __func__, "macrotick");
    zkfr_global_time b{cycle, macrotick};
    return zkfr_call(c, 16, &b, __func__);
}

uint16_t zkflexray_channel_status_count_read(zkflexray_ctrl_rec *c, uint32_t selector)
{
    zkfr_sel_u16 b{selector, 0};
    zkfr_call(c, 19, &b, __func__);
    return b.value;
}

// Each call makes another record, which stays until zkflexray_free_all. Listing it under its own
// kind is what lets the two read functions below accept it.
zkflexray_status_info_rec *zkflexray_status_info_register(zkflexray_ctrl_rec *c)
{
    c = zkfr_ctrl(c, __func__);
    auto *info = static_cast<zkflexray_status_info_rec *>(
        zkflexray_malloc_for(sizeof(zkflexray_status_info_rec), "zkflexray_status_info_register",
                             zkflexray_module_id(c), ZKFR_STATUS_INFO));
    if (info == nullptr)
        return nullptr;
    std::memset(info, 0, sizeof *info);
    // Has to follow the memset, which would wipe it; the read functions find their controller
    // through this field.
    info->ctrl = c;
    return info;
}

uint32_t zkflexray_status_info_read(zkflexray_status_info_rec *info)
{
    info = zkfr_checked(info, ZKFR_STATUS_INFO, __func__, "info");
    // The record itself is the parameter block. One of its words is the protocol status, copied to
    // last_status so that this read and zkflexray_protstatus_read keep the same remembered value.
    const uint32_t r = zkfr_call(info->ctrl, 13, info, __func__);
    info->ctrl->last_status = info->words[ZKFLEXRAY_INFO_PROTSTATUS];
    return r;
}

uint32_t zkflexray_ch_status_read(zkflexray_status_info_rec *info, uint32_t channel)
{
    info = zkfr_checked(info, ZKFR_STATUS_INFO, __func__, "info");
    // Any nonzero channel selects 1, so 5 and 1 ask for the same one.
    zkfr_ch_status b{info, channel == 0 ? 0u : 1u};
    return zkfr_call(info->ctrl, 77, &b, __func__);
}

uint32_t zkflexray_int_status_read(zkflexray_ctrl_rec *c, void *status)
{
    c = zkfr_ctrl(c, __func__);
    zkfr_given(status, __func__, "status");
    zkfr_ptr b{status};
    return zkfr_call(c, 8, &b, __func__);
}

uint32_t zkflexray_int_status_clear(zkflexray_ctrl_rec *c, uint16_t mask)
{
    zkfr_u16 b{mask};
    return zkfr_call(c, 9, &b, __func__);
}

uint32_t zkflexray_int_enable(zkflexray_ctrl_rec *c, uint32_t mask)
{
    // Only the low 16 bits reach the driver: 0x12345 becomes 0x2345.
    zkfr_u32 b{mask & 0xFFFFu};
    return zkfr_call(c, 11, &b, __func__);
}

uint32_t zkflexray_int_disable(zkflexray_ctrl_rec *c, uint32_t mask)
{
    zkfr_u32 b{mask & 0xFFFFu};
    return zkfr_call(c, 12, &b, __func__);
}

// Counts down two 4-bit counters packed in wup_counters and enables an interrupt bit when one
// reaches zero: bit 0 for the low half, bit 1 for the high half. From 0x21 the first call enables
// mask 1 and stores 0x10, the second enables mask 2 and stores 0, and further calls do nothing.
void zkflexray_ctrl_wup_int_enable()
{
    for (uint32_t k = 0; k < zkflexray_no_of_ctrl; ++k) {
        zkflexray_ctrl_rec *c = zkflexray_ctrl_map[k];
        if (c == nullptr)
            continue;
        uint32_t a = c->wup_counters & 0xF, b = (c->wup_counters >> 4) & 0xF, mask = 0;
        // A counter at 0 is idle; testing it before the decrement keeps it from wrapping and
        // firing again.
        if (a != 0 && --a == 0)
            mask |= 1;
        if (b != 0 && --b == 0)
            mask |= 2;
        if (mask)
            zkflexray_int_enable(c, mask);
        c->wup_counters = b * 16 + a;
    }
}

// Compares just the first two words, module id and controller number, since the third is the
// payload. The result says equal or not and gives no ordering.
int zkflexray_subint_comp(const void *key, const void *item)
{
    return std::memcmp(key, item, 2 * sizeof(uint32_t)) == 0 ? 0 : 1;
}

// Keeps a word for a controller that does not exist yet. A registration made after its controller
// was created waits until another creation has the same module id and number.
void zkflexray_subint_register(uint32_t id, uint32_t number, uint32_t word)
{
    if (subint_list == nullptr)
        subint_list = zklist_init(0);
    auto *item = static_cast<uint32_t *>(zkflexray_malloc_for(12, "zkflexray_subint_register", 0));
    if (item == nullptr)
        return;
    item[0] = id;
    item[1] = number;
    item[2] = word;
    // A list that could not be created is reported here as well, with the same code 105 as a
    // failed append.
    if (subint_list == nullptr || zklist_item_append_from(subint_list, item, 12) != 0)
        zkflexray_error_handler(0, 105, "zkflexray_subint_register");
}

uint32_t zkflexray_timer0_set(zkflexray_ctrl_rec *c, uint16_t a, uint16_t b, uint16_t d)
{
    zkfr_timer blk{a, b, d};
    return zkfr_call(c, 17, &blk, __func__);
}

uint32_t zkflexray_timer1_set(zkflexray_ctrl_rec *c, uint16_t a, uint16_t b, uint16_t d)
{
    zkfr_timer blk{a, b, d};
    return zkfr_call(c, 18, &blk, __func__);
}

uint16_t zkflexray_slotcount_read(zkflexray_ctrl_rec *c, uint32_t counter)
{
    // The result comes first in this block and the selector second, the reverse of zkfr_slotcond
    // below; the braces fill by position, so the order matters.
    zkfr_slotcount b{0, counter};
    zkfr_call(c, 20, &b, __func__);
    return b.value;
}

uint32_t zkflexray_slotcount_condition_set(zkflexray_ctrl_rec *c, uint32_t counter, uint16_t condition)
{
    zkfr_slotcond b{counter, condition};
    return zkfr_call(c, 21, &b, __func__);
}

uint16_t zkflexray_slotcount_condition_get(zkflexray_ctrl_rec *c, uint32_t counter)
{
    zkfr_slotcond b{counter, 0};
    zkfr_call(c, 22, &b, __func__);
    return b.condition;
}

// Clears bit 8 of the condition and keeps the rest: 0x0123 becomes 0x0023.
// zkflexray_slotcount_restart sets the same bit again.
void zkflexray_slotcount_reset(zkflexray_ctrl_rec *c, uint32_t counter)
{
    zkfr_ctrl(c, __func__);
    // Reading and writing back must not be split by an interrupt that changes the same condition,
    // or its change would be lost. The controller is checked before the guard begins.
    zk_int_guard lock;
    zkflexray_slotcount_condition_set(c, counter, zkflexray_slotcount_condition_get(c, counter) & 0xFEFFu);
}

void zkflexray_slotcount_restart(zkflexray_ctrl_rec *c, uint32_t counter)
{
    zkfr_ctrl(c, __func__);
    zk_int_guard lock;
    zkflexray_slotcount_condition_set(c, counter,
                                      static_cast<uint16_t>(zkflexray_slotcount_condition_get(c, counter) | 0x0100u));
}

uint32_t zkflexray_ctrl_read16(zkflexray_ctrl_rec *c, uint32_t offset, uint16_t *dst)
{
    c = zkfr_ctrl(c, __func__);
    zkfr_given(dst, __func__, "dst");
    zkfr_reg_ptr b{offset, dst};
    return zkfr_call(c, 23, &b, __func__);
}

uint32_t zkflexray_ctrl_read32(zkflexray_ctrl_rec *c, uint32_t offset, uint32_t *dst)
{
    c = zkfr_ctrl(c, __func__);
    zkfr_given(dst, __func__, "dst");
    zkfr_reg_ptr b{offset, dst};
    return zkfr_call(c, 47, &b, __func__);
}

uint32_t zkflexray_ctrl_write16(zkflexray_ctrl_rec *c, uint32_t offset, uint16_t value)
{
    zkfr_reg16 b{offset, value};
    return zkfr_call(c, 24, &b, __func__);
}

uint32_t zkflexray_ctrl_write32(zkflexray_ctrl_rec *c, uint32_t offset, uint32_t value)
{
    zkfr_reg32 b{offset, value};
    return zkfr_call(c, 48, &b, __func__);
}

namespace {

// The driver takes the block's length in bytes, in 32 bits: a count past
// that, wrapped, would move a few words and report the whole block done.
uint32_t zkfr_block_bytes(uint32_t count, uint32_t width, const char *function)
{
    // Dividing keeps the test itself from overflowing. With width 4 the largest count is
    // 1073741823; one more would multiply to exactly 2^32 and wrap to 0 bytes.
    if (count > UINT32_MAX / width)
        zkflexray_param_error(function, "count");
    return width * count;
}

}  // namespace

uint32_t zkflexray_ctrl_block_read16(zkflexray_ctrl_rec *c, uint32_t offset, uint32_t count, uint16_t *dst)
{
    c = zkfr_ctrl(c, __func__);
    zkfr_given(dst, __func__, "dst", count);
    // The caller counts elements and the driver gets bytes: 3 halfwords become 6.
    zkfr_block_io b{offset, zkfr_block_bytes(count, 2, __func__), dst};
    return zkfr_call(c, 25, &b, __func__);
}

uint32_t zkflexray_ctrl_block_write16(zkflexray_ctrl_rec *c, uint32_t offset, uint32_t count, const uint16_t *src)
{
    c = zkfr_ctrl(c, __func__);
    zkfr_given(src, __func__, "src", count);
    // Reads and writes share one block type with a non-const pointer, so the const is cast away;
    // this relies on slot 26 only reading from it.
    zkfr_block_io b{offset, zkfr_block_bytes(count, 2, __func__), const_cast<uint16_t *>(src)};
    return zkfr_call(c, 26, &b, __func__);
}

uint32_t zkflexray_ctrl_block_read32(zkflexray_ctrl_rec *c, uint32_t offset, uint32_t count, uint32_t *dst)
{
    c = zkfr_ctrl(c, __func__);
    zkfr_given(dst, __func__, "dst", count);
    zkfr_block_io b{offset, zkfr_block_bytes(count, 4, __func__), dst};
    return zkfr_call(c, 49, &b, __func__);
}

uint32_t zkflexray_ctrl_block_write32(zkflexray_ctrl_rec *c, uint32_t offset, uint32_t count, const uint32_t *src)
{
    c = zkfr_ctrl(c, __func__);
    zkfr_given(src, __func__, "src", count);
    zkfr_block_io b{offset, zkfr_block_bytes(count, 4, __func__), const_cast<uint32_t *>(src)};
    return zkfr_call(c, 50, &b, __func__);
}

uint32_t zkflexray_ctrl_wait_till_clr32(zkflexray_ctrl_rec *c, uint32_t offset, uint32_t mask)
{
    // The block is the one used for a 32-bit register write, with the mask in the place of the
    // value.
    zkfr_reg32 b{offset, mask};
    return zkfr_call(c, 51, &b, __func__);
}

uint32_t zkflexray_ctrl_wup_send(zkflexray_ctrl_rec *c, uint32_t a, uint32_t count, uint32_t low, uint32_t idle,
                                 uint32_t limit)
{
    // A limit of 0 passes the numbers through as given. Otherwise they are forced into range: idle
    // 200 becomes 180, low 10 becomes 15 and count 1 becomes 2.
    if (limit != 0) {
        idle = clamp(idle, 45, 180);
        low = clamp(low, 15, 60);
        count = clamp(count, 2, 63);
    }
    zkfr_wup_send b{a, count, low, idle, limit, 0};
    zkfr_call(c, 59, &b, __func__);
    // The answer is the block's result field, preset to 0, and not the return value of the call.
    return b.result;
}

uint32_t zkflexray_ctrl_wup_rxparam_set(zkflexray_ctrl_rec *c, uint32_t window, uint32_t idle, uint32_t low)
{
    // Here the limits always apply: window 400 becomes 301, idle 5 becomes 14 and low 60 becomes
    // 59. The result is preset to 1, not 0 as in zkflexray_ctrl_wup_send, so 1 is returned if the
    // driver leaves it alone.
    zkfr_wup_rx b{clamp(window, 76, 301), clamp(idle, 14, 59), clamp(low, 11, 59), 1};
    zkfr_call(c, 61, &b, __func__);
    return b.result;
}
