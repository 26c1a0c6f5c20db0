// Rate-limited printing of the CAN library and its back ends.
//
// Every place that can print owns a counter (1 at load). With limit n > 0 a
// place prints n times, the last time followed by the suppression note
// (160 errors, 161 warnings, 162 infos); limit 0 silences the class, -1
// prints every time without a note, any other negative limit prints nothing.
// The caller's result never depends on printing. The counters are plain
// words without a lock, as on the target.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/live.h"
#include "host/module_ids.h"
#include "host/msg.h"

extern "C" {
extern int32_t g_ZkCanMaxErrorPrintCount;
extern int32_t g_ZkCanMaxWarningPrintCount;
extern int32_t g_ZkCanMaxInfoPrintCount;
}

// "ZkCan": the default descriptor of new channels and the first argument of
// messages printed where no channel is at hand.
extern const char g_ZkCanDefaultDescriptor[];

// The counter of one place. `epoch` lets a reset of the module (tests start
// each case afresh) put every place back to 1 without knowing the places.
struct zkcan_site {
    int32_t count = 1;
    uint32_t epoch = 0;
};

// The counters of one calling place for the checks several functions share:
// a shared check prints through its caller's place, so each caller keeps its
// own budget. Slots: the object check's null and type warnings, the refusal
// of an operation (wrong message type, feature missing), then the messages of
// the helper that passed the place on.
enum : unsigned { ZKCAN_AT_NULL, ZKCAN_AT_TYPE, ZKCAN_AT_REFUSED, ZKCAN_AT_OWN };
// A number, not one of the slots: the helpers' own slot enums compare with it.
constexpr unsigned ZKCAN_PLACE_SITES = 8;
struct zkcan_place {
    zkcan_site site[ZKCAN_PLACE_SITES];
};

// A place of its own for every expansion (one per call of a shared check).
#define ZKCAN_HERE                         \
    ([]() -> zkcan_place * {               \
        static zkcan_place zkcan_place_;   \
        return &zkcan_place_;              \
    }())

// Prints `format` as message `code` of class `cls` (MSG_MC_INFO/WARNING/
// ERROR) and module `module` when the place's counter allows it; `func` names
// the function in the suppression note.
void zkcan_print(int cls, int module, zkcan_site *site, const char *func, int code, const char *format, ...)
    __attribute__((format(printf, 6, 7)));

// Back to the load values: limits 1 and every place's counter 1.
void zkcan_print_reset();

// One slot of a place handed in by the caller.
#define ZKCAN_PRINT_IN(at, slot, cls, func, code, ...) \
    zkcan_print((cls), MSG_SM_CANAPI, &(at)->site[(slot)], (func), (code), __VA_ARGS__)
#define ZKCAN_ERROR_IN(at, slot, func, code, ...) ZKCAN_PRINT_IN(at, slot, MSG_MC_ERROR, func, code, __VA_ARGS__)
#define ZKCAN_WARNING_IN(at, slot, func, code, ...) ZKCAN_PRINT_IN(at, slot, MSG_MC_WARNING, func, code, __VA_ARGS__)
#define ZKCAN_INFO_IN(at, slot, func, code, ...) ZKCAN_PRINT_IN(at, slot, MSG_MC_INFO, func, code, __VA_ARGS__)

// The messages every CAN function shares (codes 1, 128, 3, 4, 5, 112, 129).
#define ZKCAN_WARN_NULL_IN(at, slot, desc, arg, func) \
    ZKCAN_WARNING_IN(at, slot, func, 1, "%s: Argument %s of function %s was a NULL pointer.", (desc), (arg), (func))
#define ZKCAN_ERROR_NULL_IN(at, slot, desc, arg, func) \
    ZKCAN_ERROR_IN(at, slot, func, 1, "%s: Argument %s of function %s was a NULL pointer.", (desc), (arg), (func))
#define ZKCAN_WARN_TYPE_IN(at, slot, expected, func) \
    ZKCAN_WARNING_IN(at, slot, func, 128, "%s: Wrong object type used.", (expected))
#define ZKCAN_ERROR_ALLOC_IN(at, slot, desc, func) \
    ZKCAN_ERROR_IN(at, slot, func, 3, "%s: A memory allocation error occurred in function %s.", (desc), (func))
#define ZKCAN_WARN_COMM_IN(at, slot, desc, func) \
    ZKCAN_WARNING_IN(at, slot, func, 4, "%s: A communication error was detected by function %s.", (desc), (func))
#define ZKCAN_ERROR_NO_HW_IN(at, slot, desc, func) \
    ZKCAN_ERROR_IN(at, slot, func, 5, "%s:  The selected target hardware was not found.", (desc))
#define ZKCAN_ERROR_NOT_INIT_IN(at, slot, desc, func) \
    ZKCAN_ERROR_IN(at, slot, func, 129, "%s: ZkCanCh not initialized.", (desc))
#define ZKCAN_WARN_UNSUPPORTED_IN(at, slot, desc, func) \
    ZKCAN_WARNING_IN(at, slot, func, 112, "%s: The selected feature %s is not supported.", (desc), (func))

// A counter of its own for every expansion: a place of one slot.
#define ZKCAN_OWN                                               \
    ([]() {                                                     \
        static struct {                                         \
            zkcan_site site[1];                                 \
        } zkcan_own_;                                           \
        return &zkcan_own_;                                     \
    }())

// The same, each at a place of its own.
#define ZKCAN_ERROR(func, code, ...) ZKCAN_ERROR_IN(ZKCAN_OWN, 0, func, code, __VA_ARGS__)
#define ZKCAN_WARNING(func, code, ...) ZKCAN_WARNING_IN(ZKCAN_OWN, 0, func, code, __VA_ARGS__)
#define ZKCAN_INFO(func, code, ...) ZKCAN_INFO_IN(ZKCAN_OWN, 0, func, code, __VA_ARGS__)
#define ZKCAN_WARN_NULL(desc, arg, func) ZKCAN_WARN_NULL_IN(ZKCAN_OWN, 0, desc, arg, func)
#define ZKCAN_ERROR_NULL(desc, arg, func) ZKCAN_ERROR_NULL_IN(ZKCAN_OWN, 0, desc, arg, func)
#define ZKCAN_WARN_TYPE(expected, func) ZKCAN_WARN_TYPE_IN(ZKCAN_OWN, 0, expected, func)
#define ZKCAN_ERROR_ALLOC(desc, func) ZKCAN_ERROR_ALLOC_IN(ZKCAN_OWN, 0, desc, func)
#define ZKCAN_WARN_COMM(desc, func) ZKCAN_WARN_COMM_IN(ZKCAN_OWN, 0, desc, func)
#define ZKCAN_ERROR_NO_HW(desc, func) ZKCAN_ERROR_NO_HW_IN(ZKCAN_OWN, 0, desc, func)
#define ZKCAN_ERROR_NOT_INIT(desc, func) ZKCAN_ERROR_NOT_INIT_IN(ZKCAN_OWN, 0, desc, func)

// Diagnostic dumps: info messages of module 0, number 0, past the limits.
void zkcan_dump(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Every object of the library holds its type name ("ZkSCanCh", ...; at its
// start but for the board, whose list link comes first) and is live from
// zkcan_object_new to zkcan_object_free: the library keeps the set of the
// live type names' addresses, so a handle is looked up before it is read.
constexpr unsigned ZKCAN_TYPE_NAME_SIZE = 32;

// True when `type_name` is the type name of a live object of the library
// and reads `name`; anything else (null, freed, any other pointer) is never
// read.
bool zkcan_type_is(const void *type_name, const char *name);

// A zeroed object of `size` bytes whose type name, `name_at` bytes into it,
// is `name`, entered in the live set; null (nothing kept) when the heap or
// the set cannot take it.
void *zkcan_object_new(size_t size, const char *name, size_t name_at = 0);

// Frees an object of the library: it leaves the live set and its type name
// is wiped, so a handle kept past the free is refused as a wrong type.
void zkcan_object_free(void *object, size_t name_at = 0);

// The live set as loaded: empty (for test fixtures that start afresh).
void zkcan_objects_forget();

// Held while an update or dispatch that calls users' callbacks runs. A
// callback may destroy any object of the library, the channel being updated
// included: the destroy takes effect at once (the handle is refused from
// then on), but the memory of everything it frees through zkcan_free or
// zkcan_object_free goes back to the heap only when the outermost dispatch
// ends, so nothing the dispatch still holds is read or written after free.
class zkcan_dispatch {
public:
    zkcan_dispatch();

private:
    zk_deferred_free::walk walk_;
};

// hblib_free for the library's blocks, held back while a dispatch runs.
void zkcan_free(void *block);

// The check every function of an object starts with, printed at the caller's
// place: 1 for a null `object` (warning naming `desc` and `arg`), 128 for
// another type (warning naming `type`), else 0.
int32_t zkcan_check_object(const void *object, const char *type, const char *desc, const char *arg,
                           const char *func, zkcan_place *at);
