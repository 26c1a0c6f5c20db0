/*
 * Prints messages within a budget kept per calling place, and keeps the set of live objects
 * against which handles are checked. A print compares its place's counter with the limit of the
 * message class; a reset only moves a global epoch on, which a place notices at its next print.
 * Objects enter the live set when made and leave it when freed, while their memory goes through a
 * free list that holds blocks back during a dispatch.
 */
#include "can/zkcanprint.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frame/heap.h"
#include "frame/intlock.h"
#include "frame/live.h"

extern "C" {
int32_t g_ZkCanMaxErrorPrintCount = 1;
int32_t g_ZkCanMaxWarningPrintCount = 1;
int32_t g_ZkCanMaxInfoPrintCount = 1;
}

const char g_ZkCanDefaultDescriptor[] = "ZkCan";

namespace {

uint32_t print_epoch;

int32_t limit_of(int cls)
{
    switch (cls) {
    case MSG_MC_ERROR:
        return g_ZkCanMaxErrorPrintCount;
    case MSG_MC_WARNING:
        return g_ZkCanMaxWarningPrintCount;
    default:
        return g_ZkCanMaxInfoPrintCount;
    }
}

}  // namespace

void zkcan_print(int cls, int module, zkcan_site *site, const char *func, int code, const char *format, ...)
{
    if (site->epoch != print_epoch) {
        site->count = 1;
        site->epoch = print_epoch;
    }
    int32_t limit = limit_of(cls);
    bool note = false;
    if (limit == 0 || limit < -1)
        return;
    // With limit 3 the counter reads 1, 2 and 3 for the printed messages, the third also sets the
    // note, and at 4 the place stays silent. Limit -1 skips this block, so the counter does not
    // move.
    if (limit > 0) {
        if (site->count > limit)
            return;
        note = site->count == limit;
        ++site->count;
    }
    va_list args;
    va_start(args, format);
    msg_do_printf(cls, MSG_DLG_DEFAULT, module, code, format, args);
    va_end(args);
    if (!note)
        return;
    if (cls == MSG_MC_ERROR)
        msg_warning_printf(module, 160, "%s(): Following errors of this type (%d) are suppressed now.", func, code);
    else if (cls == MSG_MC_WARNING)
        msg_warning_printf(module, 161, "%s(): Following warnings of this type (%d) are suppressed now.", func, code);
    else
        msg_info_printf(module, 162, "%s(): Following infos of this type (%d) are suppressed now.", func, code);
}

void zkcan_print_reset()
{
    ++print_epoch;
    g_ZkCanMaxErrorPrintCount = 1;
    g_ZkCanMaxWarningPrintCount = 1;
    g_ZkCanMaxInfoPrintCount = 1;
}

void zkcan_dump(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    msg_do_printf(MSG_MC_INFO, MSG_DLG_DEFAULT, MSG_SM_GENERIC, 0, format, args);
    va_end(args);
}

namespace {

// The type names of the live objects.
zk_live_set objects;

// Blocks freed while a dispatch runs.
zk_deferred_free held_frees(hblib_free);

}  // namespace

zkcan_dispatch::zkcan_dispatch() : walk_(held_frees) {}

void zkcan_free(void *block) { held_frees.free(block); }

bool zkcan_type_is(const void *type_name, const char *name)
{
    // The set is asked first, so strncmp never reads an address that is not live.
    return objects.has(type_name) &&
           std::strncmp(static_cast<const char *>(type_name), name, ZKCAN_TYPE_NAME_SIZE) == 0;
}

void *zkcan_object_new(size_t size, const char *name, size_t name_at)
{
    void *object = hblib_calloc(1, size);
    if (!object)
        return nullptr;
    char *type_name = static_cast<char *>(object) + name_at;
    std::strncpy(type_name, name, ZKCAN_TYPE_NAME_SIZE - 1);
    if (!objects.enter(type_name)) {
        // Freed directly, not through the held-back list: no caller has seen this pointer yet.
        hblib_free(object);
        return nullptr;
    }
    return object;
}

// name_at must be the offset given to zkcan_object_new, since the live set knows the object by the
// address of its name.
void zkcan_object_free(void *object, size_t name_at)
{
    if (!object)
        return;
    char *type_name = static_cast<char *>(object) + name_at;
    objects.leave(type_name);
    std::memset(type_name, 0, ZKCAN_TYPE_NAME_SIZE);
    zkcan_free(object);
}

void zkcan_objects_forget() { objects.forget(); }

int32_t zkcan_check_object(const void *object, const char *type, const char *desc, const char *arg,
                           const char *func, zkcan_place *at)
{
    if (!object) {
        ZKCAN_WARN_NULL_IN(at, ZKCAN_AT_NULL, desc, arg, func);
        return 1;
    }
    // The object's own address is looked up as a type name, so this check suits only objects whose
    // name is at offset 0.
    if (!zkcan_type_is(object, type)) {
        ZKCAN_WARN_TYPE_IN(at, ZKCAN_AT_TYPE, type, func);
        return 128;
    }
    return 0;
}
