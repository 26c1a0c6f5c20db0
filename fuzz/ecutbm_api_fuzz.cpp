// The ECU time-base manager's function interface as a user's code calls it,
// in any order: managers created, assigned, found and destroyed by name,
// number and handle; every setter, getter, text and table of the interface
// table (ecutbm/api.def) with live, destroyed, foreign and made-up handles;
// global time, time recording, record blocks and error lists with sizes and
// indexes at and past every limit; time passing in between.
#include <cstdint>
#include <type_traits>
#include <vector>

#include "api_calls.h"
#include "ecutbm/api.h"
#include "support/board_up.h"

namespace {

// No call of this family's API ends the application: each returns its code.
const fuzz_ends ENDS = {};

enum kind : unsigned { MGR, DATA, KINDS };

fuzz_calls *in;
fuzz_handles *handles;
alignas(16) uint8_t out[8192];
uint8_t user_bytes[512];
char text[512];

template <typename T>
T value(fuzz_site at = {})
{
    if constexpr (std::is_floating_point_v<T>)
        return T(in->real(at));
    else
        return T(in->size({0, 1, 255, 0xFFFF}, at));
}

void *handle(fuzz_site at = {}) { return handles->any(*in, in->pick(4, at) == 0 ? DATA : MGR, at); }
void *data_handle(fuzz_site at = {}) { return handles->any(*in, in->pick(4, at) == 0 ? MGR : DATA, at); }
const char *ecu_name(fuzz_site at = {})
{
    static constexpr const char *NAMES[] = {"ECU1", "ECU2", "", nullptr,
                                            "an ECU name much longer than any buffer of the manager keeps for it, "
                                            "repeated: an ECU name much longer than any buffer of the manager keeps"};
    return NAMES[in->pick(5, at)];
}

// The interface table, every entry one call.
using table_call = void (*)();
#define DATA_SET(name, type) +[] { drawn{data_handle(), value<type>()}(ZkEcuTbM_##name); },
#define MGR_SET(name, type, check, op) +[] { drawn{handle(), value<type>()}(ZkEcuTbM_##name); },
#define DATA_GET(name, type) +[] { drawn{data_handle(), in->block(reinterpret_cast<type *>(out))}(ZkEcuTbM_##name); },
#define MGR_GET(name, type, check, op) \
    +[] { drawn{handle(), in->block(reinterpret_cast<type *>(out))}(ZkEcuTbM_##name); },
#define MGR_VAL(name, type, expr) +[] { drawn{handle(), in->block(reinterpret_cast<type *>(out))}(ZkEcuTbM_##name); },
#define DATA_TEXT(name) +[] { ZkEcuTbM_##name(data_handle()); },
#define MGR_TEXT(name) +[] { ZkEcuTbM_##name(handle()); },
#define TBL_SZ(name, op) +[] { drawn{handle(), in->block(reinterpret_cast<uint32_t *>(out))}(ZkEcuTbM_##name); },
#define TBL_ENTRY(name, obj, op) \
    +[] { drawn{handle(), in->size({0, 16, 256}), in->block(reinterpret_cast<double *>(out))}(ZkEcuTbM_##name); },
const table_call TABLE[] = {
#include "ecutbm/api.def"
};

void sweep()
{
    handles->sweep(MGR, [](void *p) { return ZkEcuTbM_findInstanceByHandle(p) == 1; });
    uint32_t n = 0;
    ZkEcuTbM_getNumberOfDataObjects(&n);
    std::vector<void *> data(n);
    for (uint32_t k = 0; k < n; ++k)
        ZkEcuTbM_findDataObjectByNumber(k, &data[k]);
    for (void *d : data)
        handles->made(DATA, d);
    handles->sweep(DATA, [&](void *p) {
        for (void *d : data)
            if (d == p)
                return true;
        return false;
    });
}

void step()
{
    fuzz_calls &c = *in;
    fuzz_call call;
    void *h = nullptr;
    uint32_t u = 0;
    uint64_t seconds = 0;
    uint32_t nanos = 0, status = 0;
    const uint8_t *bytes = nullptr;
    double t = 0;
    switch (c.pick(24)) {
    case 0:
        call = "ZkEcuTbM_create";
        if (drawn{ecu_name(), c.size({0, 15, 16, 255}), c.block(&h)}(ZkEcuTbM_create) == 1)
            handles->made(MGR, h);
        break;
    case 1:
        call = "ZkEcuTbM_assign";
        if (drawn{handle(), ecu_name(), c.block(&h)}(ZkEcuTbM_assign) == 1)
            handles->made(MGR, h);
        break;
    case 2:
        call = "ZkEcuTbM_destroy";
        switch (c.pick(3)) {
        case 0: drawn{ecu_name(), c.size({0, 15, 16})}(ZkEcuTbM_destroyByID); break;
        case 1: ZkEcuTbM_destroyByHandle(handle()); break;
        default:
            if (c.pick(4) == 0)
                ZkEcuTbM_destroyAll();
            break;
        }
        break;
    case 3:
        call = "ZkEcuTbM_find";
        switch (c.pick(4)) {
        case 0: drawn{ecu_name(), c.size({0, 16}), c.block(&h)}(ZkEcuTbM_findInstanceByID); break;
        case 1: drawn{c.size({0, 1, 16}), c.block(&h)}(ZkEcuTbM_findInstanceByNumber); break;
        case 2: ZkEcuTbM_getNumberOfInstances(c.block(&u)); break;
        default: ZkEcuTbM_findInstanceByHandle(handle()); break;
        }
        break;
    case 4:
        call = "ZkEcuTbM_start/stop/print";
        switch (c.pick(3)) {
        case 0: ZkEcuTbM_start(handle()); break;
        case 1: ZkEcuTbM_stop(handle()); break;
        default: ZkEcuTbM_printAll(handle()); break;
        }
        break;
    case 5:
    case 6:
    case 7:
    case 8:
        call = "the interface table";
        TABLE[c.pick(sizeof TABLE / sizeof TABLE[0])]();
        break;
    case 9:
        call = "ZkEcuTbM user data";
        if (c.flag())
            drawn{handle(), c.block(user_bytes), c.size({0, 3, 16, 512}) % (sizeof user_bytes + 1)}(ZkEcuTbM_setUserData);
        else
            drawn{handle(), c.block(&bytes), c.block(&u)}(ZkEcuTbM_getUserData);
        break;
    case 10:
        call = "ZkEcuTbM status";
        drawn{handle(), c.block(&status)}(ZkEcuTbM_getTimeBaseStatus);
        break;
    case 11:
        call = "ZkEcuTbM references";
        switch (c.pick(4)) {
        case 0: ZkEcuTbM_referenced(handle()); break;
        case 1: drawn{handle(), c.size({0, 1, 16}), c.block(&h)}(ZkEcuTbM_getReference); break;
        case 2: drawn{handle(), c.block(&u)}(ZkEcuTbM_dataGetNumOfReferences); break;
        default: drawn{handle(), c.size({0, 1, 16}), c.block(&h)}(ZkEcuTbM_dataGetReference); break;
        }
        break;
    case 12: {
        call = "ZkEcuTbmData";
        ZkEEcuTbM_TimeCorrectionMethod method{};
        switch (c.pick(7)) {
        case 0: drawn{data_handle(), c.size({0, 1, 16}), c.block(&h)}(ZkEcuTbmData_getReference); break;
        case 1: drawn{data_handle(), c.block(&u)}(ZkEcuTbmData_getNumberOfReferences); break;
        case 2: drawn{data_handle(), c.block(&u)}(ZkEcuTbmData_getTimeBaseNumber); break;
        case 3: drawn{data_handle(), c.block(&status)}(ZkEcuTbmData_getTimeBaseStatus); break;
        case 4: drawn{data_handle(), c.block(&method)}(ZkEcuTbmData_getTimeCorrectionMethod); break;
        case 5: ZkEcuTbmData_getTimeBaseStatusStr(data_handle()); break;
        default: ZkEcuTbmData_getTimeCorrectionMethodsStr(data_handle()); break;
        }
        break;
    }
    case 13:
        call = "ZkEcuTbM data objects";
        if (c.flag())
            ZkEcuTbM_getNumberOfDataObjects(c.block(&u));
        else
            drawn{c.size({0, 1, 16}), c.block(&h)}(ZkEcuTbM_findDataObjectByNumber);
        break;
    case 14:
        call = "ZkEcuTbM global time";
        switch (c.pick(4)) {
        case 0:
            drawn{handle(), uint64_t(c.u32()) << (c.pick(2) * 32), c.size({999999999, 1000000000}), c.size({0, 1, 8}),
                  c.block(user_bytes), c.size({0, 16}) % 65, c.u32()}(ZkEcuTbM_setBusGlobalTime);
            break;
        case 1:
            drawn{handle(), c.block(&seconds), c.block(&nanos), c.block(&status), c.block(&bytes), c.block(&u)}(
                ZkEcuTbM_getCurrentTime);
            break;
        case 2:
            drawn{handle(), c.u32(), c.size({999999999, 1000000000}), c.block(user_bytes), c.size({0, 16}) % 65}(
                ZkEcuTbM_setGlobalTime);
            break;
        default:
            drawn{handle(), c.u32(), c.size({999999999, 1000000000}), user_bytes, c.size({0, 16}) % 65}(
                ZkEcuTbM_updateGlobalTime);
            break;
        }
        break;
    case 15:
        call = "ZkEcuTbM clocks";
        switch (c.pick(5)) {
        case 0: drawn{handle(), c.real(), c.block(&seconds), c.block(&nanos)}(ZkEcuTbM_OrbalinkTime2GlobalTime); break;
        case 1: drawn{handle(), c.block(&t)}(ZkEcuTbM_getHardwareReferenceClock); break;
        case 2: drawn{handle(), c.block(&t)}(ZkEcuTbM_getOrbalinkTime); break;
        case 3: ZkEcuTbM_getOrbalinkTime2(c.block(&t)); break;
        default: ZkEcuTbM_getCurrentHwTime(c.block(&t)); break;
        }
        break;
    case 16:
        call = "ZkEcuTbM time recording";
        switch (c.pick(6)) {
        case 0:
            drawn{handle(), uint8_t(c.size({0, 1, 2})), c.size({0, 1, 255, 0x10000}), c.size({0, 1, 255, 0x10000})}(
                ZkEcuTbM_setTimeRecordingSupport);
            break;
        case 1:
            drawn{handle(), c.signed_size({0, 1, 255}),
                  c.block(reinterpret_cast<ZkEcuTbmSynchronizedTBRecordTableBlockT *>(out))}(
                ZkEcuTbM_SyncTimeRecordBlockCallback);
            break;
        case 2:
            drawn{handle(), c.signed_size({0, 1, 255}), c.block(reinterpret_cast<ZkEcuTbmOffsetTBRecordTableBlockT *>(out))}(
                ZkEcuTbM_OffsetTimeRecordBlockCallback);
            break;
        case 3: ZkEcuTbM_clearSynchTimeRecordTable(handle()); break;
        case 4: ZkEcuTbM_clearOffsetTimeRecordTable(handle()); break;
        default: ZkEcuTbM_clearTimeMeasurementTables(handle()); break;
        }
        break;
    case 17: {
        call = "ZkEcuTbM error lists";
        const uint32_t size = c.size({0, 1, 80, 512}) % (sizeof text + 1);
        switch (c.pick(5)) {
        case 0: ZkEcuTbM_getSizeOfErrorList(c.block(&u)); break;
        case 1: ZkEcuTbM_getNumOfErrors(c.block(&u)); break;
        case 2: ZkEcuTbM_getLastError(text, size); break;
        case 3: ZkEcuTbM_getErrorListEntry(c.size({0, 1, 16}), text, size); break;
        default: ZkEcuTbM_getPlainErrorListEntry(c.size({0, 1, 16}), text, size); break;
        }
        break;
    }
    default:
        call = "time passes";
        board::time_advance(uint64_t(c.size({1, 1000, 100000, 10000000})));
        break;
    }
    sweep();
    fuzz_after_call(call, *handles, c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static fuzz_handles h(KINDS);
    handles = &h;
    fuzz_board_up({.host_services = false});
    for (unsigned k = 0; k < sizeof user_bytes; ++k)
        user_bytes[k] = uint8_t(k);
    return 0;
}

// The managers live in the program-wide registry: every input starts and
// ends with none, on the same board.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ZkEcuTbM_destroyAll();
    board::msr_write(board::msr_read() | board::MSR_EE);
    handles->clear();
    fuzz_calls c(data, size);
    in = &c;
    fuzz_run(c, ENDS, [] { step(); });
    ZkEcuTbM_destroyAll();
    if (const uint32_t raw = fuzz_heap_damaged()) {
        std::fprintf(stderr, "destroyAll: the guard words of the heap block at 0x%08x are damaged\n", raw);
        std::abort();
    }
    return 0;
}
