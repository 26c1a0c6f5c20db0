#include "can/zkcanprint.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frame/heap.h"
#include "frame/intlock.h"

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

// The live objects: an open-addressed set of addresses (linear probing, a
// tombstone for each removal, never more than three quarters in use), kept
// outside the board heap so that a user's stray pointer never meets it.
// Changed under the interrupt lock; a look-up compares addresses only.
struct live_set {
    const void **slot = nullptr;
    uint32_t size = 0;  // a power of two, or 0
    uint32_t used = 0;  // live entries and tombstones
    uint32_t live = 0;
};
live_set objects;
const void *const TOMBSTONE = &objects;

uint32_t home(const void *p, uint32_t size)
{
    return uint32_t((uint64_t(uintptr_t(p)) * 0x9E3779B97F4A7C15ull) >> 32) & (size - 1);
}

// The slot holding `p`, or null.
const void **find(const void *p)
{
    if (objects.size == 0)
        return nullptr;
    for (uint32_t i = home(p, objects.size);; i = (i + 1) & (objects.size - 1)) {
        const void **s = &objects.slot[i];
        if (*s == p)
            return s;
        if (*s == nullptr)
            return nullptr;
    }
}

// A set of `size` slots holding the live entries; false without memory.
bool rebuild(uint32_t size)
{
    auto *slot = static_cast<const void **>(std::calloc(size, sizeof(const void *)));
    if (!slot)
        return false;
    for (uint32_t k = 0; k < objects.size; ++k) {
        const void *p = objects.slot[k];
        if (p == nullptr || p == TOMBSTONE)
            continue;
        uint32_t i = home(p, size);
        while (slot[i])
            i = (i + 1) & (size - 1);
        slot[i] = p;
    }
    std::free(objects.slot);
    objects.slot = slot;
    objects.size = size;
    objects.used = objects.live;
    return true;
}

bool insert(const void *p)
{
    if (find(p))
        return true;  // a heap set up afresh under a fixture that kept the set
    if (4 * (uint64_t(objects.used) + 1) > 3 * uint64_t(objects.size)) {
        uint32_t size = objects.size ? objects.size : 64;
        while (4 * (uint64_t(objects.live) + 1) > 3 * uint64_t(size) / 2)  // grow while half full
            size *= 2;
        if (!rebuild(size))
            return false;
    }
    uint32_t i = home(p, objects.size);
    while (objects.slot[i] != nullptr && objects.slot[i] != TOMBSTONE)
        i = (i + 1) & (objects.size - 1);
    if (objects.slot[i] == nullptr)
        ++objects.used;
    objects.slot[i] = p;
    ++objects.live;
    return true;
}

}  // namespace

bool zkcan_type_is(const void *type_name, const char *name)
{
    return type_name && find(type_name) &&
           std::strncmp(static_cast<const char *>(type_name), name, ZKCAN_TYPE_NAME_SIZE) == 0;
}

void *zkcan_object_new(size_t size, const char *name, size_t name_at)
{
    void *object = hblib_calloc(1, size);
    if (!object)
        return nullptr;
    char *type_name = static_cast<char *>(object) + name_at;
    std::strncpy(type_name, name, ZKCAN_TYPE_NAME_SIZE - 1);
    bool entered;
    {
        zk_int_guard lock;
        entered = insert(type_name);
    }
    if (!entered) {
        hblib_free(object);
        return nullptr;
    }
    return object;
}

void zkcan_object_free(void *object, size_t name_at)
{
    if (!object)
        return;
    char *type_name = static_cast<char *>(object) + name_at;
    {
        zk_int_guard lock;
        if (const void **s = find(type_name)) {
            *s = TOMBSTONE;
            --objects.live;
        }
    }
    std::memset(type_name, 0, ZKCAN_TYPE_NAME_SIZE);
    hblib_free(object);
}

void zkcan_objects_forget()
{
    std::free(objects.slot);
    objects = live_set{};
}

int32_t zkcan_check_object(const void *object, const char *type, const char *desc, const char *arg,
                           const char *func, zkcan_place *at)
{
    if (!object) {
        ZKCAN_WARN_NULL_IN(at, ZKCAN_AT_NULL, desc, arg, func);
        return 1;
    }
    if (!zkcan_type_is(object, type)) {
        ZKCAN_WARN_TYPE_IN(at, ZKCAN_AT_TYPE, type, func);
        return 128;
    }
    return 0;
}
