#include "can/zkcanprint.h"

#include <cstdarg>
#include <cstring>

#include "frame/heap.h"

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

bool zkcan_type_is(const void *object, const char *name)
{
    return object && std::strncmp(static_cast<const char *>(object), name, ZKCAN_TYPE_NAME_SIZE) == 0;
}

void zkcan_object_free(void *object)
{
    if (object)
        std::memset(object, 0, ZKCAN_TYPE_NAME_SIZE);
    hblib_free(object);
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
