// The ECU time-base manager's function interface as a user's code calls it,
// in any order: managers created, assigned, found and destroyed by name,
// number and handle; every setter, getter, text and table of the interface
// table (ecutbm/api.def) with live, destroyed, foreign and made-up handles;
// global time, time recording, record blocks and error lists with sizes and
// indexes at and past every limit; time passing in between. A call that
// answers a refusal must leave every manager and data object as it was; a
// global time or user data answered as taken must read back.
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "api_calls.h"
#include "ecutbm/api.h"
#include "support/board_up.h"

namespace {

// No call of this family's API ends the application: each returns its code.
const fuzz_ends ENDS = {};

// The values index the handle lists in `handles`: managers under MGR, data objects under DATA.
// KINDS is the number of lists and is what LLVMFuzzerInitialize passes to the constructor, so a
// new kind goes before it.
enum kind : unsigned { MGR, DATA, KINDS };

// Points at the reader on the stack of LLVMFuzzerTestOneInput, so it is valid only while an input
// runs; each input sets it again before the first step.
fuzz_calls *in;
fuzz_handles *handles;
// Shared target for the table calls and record callbacks, which cast it to whatever type they
// write; hence the alignment. The harness never reads it back.
alignas(16) uint8_t out[8192];
// The source of user data. LLVMFuzzerInitialize fills it with the low byte of each index, so byte
// 300 is 44 and a shifted or cut copy shows up in the comparison.
uint8_t user_bytes[512];
// Receives the error texts; case 17 of step() keeps the size it announces within this array.
char text[512];

template <typename T>
T value(fuzz_site at = {})
{
    // Integers come from draws around the listed limits and are then converted to T, so a wide
    // draw can be cut: 0xFFFF becomes 255 in a uint8_t setter.
    if constexpr (std::is_floating_point_v<T>)
        return T(in->real(at));
    else
        return T(in->size({0, 1, 255, 0xFFFF}, at));
}

// One pick in four takes from the list of the wrong kind, so a manager call also meets data object
// handles. data_handle() is the mirror image.
void *handle(fuzz_site at = {}) { return handles->any(*in, in->pick(4, at) == 0 ? DATA : MGR, at); }
void *data_handle(fuzz_site at = {}) { return handles->any(*in, in->pick(4, at) == 0 ? MGR : DATA, at); }
// Two ordinary names only, so that create, assign, find and destroy often meet a name already in
// use. Callers draw the number that goes with it separately.
const char *ecu_name(fuzz_site at = {})
{
    static constexpr const char *NAMES[] = {"ECU1", "ECU2", "", nullptr,
                                            "an ECU name much longer than any buffer of the manager keeps for it, "
                                            "repeated: an ECU name much longer than any buffer of the manager keeps"};
    // The pick must match the number of entries in NAMES; one more name needs a 6 here.
    return NAMES[in->pick(5, at)];
}

// The answer of the step's call, when it has one (a text: whether it came).
long answer;
// step() clears this before its switch, because some steps call nothing and `answer` then still
// holds the value of an earlier step. Only an answer given in this step may be judged as a
// refusal.
bool answered;
// Stores the result in the shared `answer`, where step() and took_time() look for it. A pointer is
// reduced to 1 or 0, so a null text counts as a refusal just like a returned 0.
template <typename A>
void answers(A a)
{
    if constexpr (std::is_pointer_v<A>)
        answer = a != nullptr;
    else
        answer = long(a);
    answered = true;
}

// The interface table, every entry one call.
struct table_call {
    // Also the key by which refused() finds exceptions, so it carries the full function name
    // including the prefix that ENTRY adds.
    const char *name;
    // A plain function pointer: the + in ENTRY converts a lambda without captures. That is why the
    // draws inside go through the globals `in`, `handles` and `out`.
    void (*call)();
};
// Variadic because the preprocessor splits arguments at commas inside braces; __VA_ARGS__ joins
// the expression again. The trailing comma separates the table's elements.
#define ENTRY(name, ...) {"ZkEcuTbM_" #name, +[] { answers(__VA_ARGS__); }},
// The draws stand in braces because a braced list is evaluated from left to right, while the order
// of ordinary call arguments is left to the compiler. The same input bytes thus give the same
// arguments in every build.
#define DATA_SET(name, type) ENTRY(name, drawn{data_handle(), value<type>()}(ZkEcuTbM_##name))
// The columns `check` and `op` of the interface table are accepted and ignored; only the name and
// the value type matter for making the call.
#define MGR_SET(name, type, check, op) ENTRY(name, drawn{handle(), value<type>()}(ZkEcuTbM_##name))
#define DATA_GET(name, type) \
    ENTRY(name, drawn{data_handle(), in->block(reinterpret_cast<type *>(out))}(ZkEcuTbM_##name))
#define MGR_GET(name, type, check, op) \
    ENTRY(name, drawn{handle(), in->block(reinterpret_cast<type *>(out))}(ZkEcuTbM_##name))
#define MGR_VAL(name, type, expr) \
    ENTRY(name, drawn{handle(), in->block(reinterpret_cast<type *>(out))}(ZkEcuTbM_##name))
// A single argument has no evaluation order to fix, so the text calls do without drawn.
#define DATA_TEXT(name) ENTRY(name, ZkEcuTbM_##name(data_handle()))
#define MGR_TEXT(name) ENTRY(name, ZkEcuTbM_##name(handle()))
#define TBL_SZ(name, op) ENTRY(name, drawn{handle(), in->block(reinterpret_cast<uint32_t *>(out))}(ZkEcuTbM_##name))
// The index is drawn around 0, 16 and 256, so it can fall inside a duration table or past its end;
// one double is the most the call is given room for.
#define TBL_ENTRY(name, obj, op) \
    ENTRY(name, drawn{handle(), in->size({0, 16, 256}), in->block(reinterpret_cast<double *>(out))}(ZkEcuTbM_##name))
// Built by including api.def with the macros above, so a new interface entry is fuzzed without a
// change here. manager_state() defines the same column macros again with other bodies, which
// relies on api.def dropping them at its end.
const table_call TABLE[] = {
#include "ecutbm/api.def"
};
#undef ENTRY

// Every call answers 0 (a null text) for a refusal, but these, whose answer
// is a count, a flag or a validity and which change nothing either way.
const char *const ANSWER_NO_REFUSAL[] = {
    "ZkEcuTbM_getNumberOfInstances",  // 0: the registry is empty
    "ZkEcuTbM_findInstanceByHandle",  // 0: not registered
    "ZkEcuTbM_referenced",            // 0: no manager refers to the data
    "ZkEcuTbM_getRateDeviation",      // 0: no rate measured yet
};

// Decides whether step() demands an unchanged state. A function whose 0 is an ordinary answer must
// be listed by its exact name, or that 0 is held to the rule for refusals.
bool refused(const char *call, long a)
{
    for (const char *name : ANSWER_NO_REFUSAL)
        if (std::strcmp(name, call) == 0)
            return false;
    return a == 0;
}

// ---- the state of every manager and data object, through their reads ----

template <typename T>
uint64_t bits_of(const T &v)
{
    // An object is identified by its address, so one that was replaced by another counts as a
    // change even if both hold equal values.
    if constexpr (std::is_pointer_v<T>)
        return uint64_t(reinterpret_cast<uintptr_t>(v));
    else if constexpr (std::is_floating_point_v<T>) {
        // Bits are compared instead of values: 0.0 and -0.0 differ, and a NaN equals itself, which
        // == would deny. A float fills only four of the eight bytes, so the rest must start at
        // zero.
        uint64_t b = 0;
        std::memcpy(&b, &v, sizeof v);
        return b;
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>)
        return uint64_t(v);
    else {  // a record head: its bytes (no padding in these)
        // Padding bytes have no defined content. Hashing them could make two reads of the same
        // state differ and report a change that never happened.
        static_assert(std::has_unique_object_representations_v<T>);
        return fuzz_hash(&v, sizeof v);
    }
}

// Null gives 0 without touching the pointer; strlen would not survive it.
uint64_t text_hash(const char *t) { return t != nullptr ? fuzz_hash(t, std::strlen(t)) : 0; }

// A getter of the interface table: its answer and the value it gave.
template <typename T>
void read(fuzz_state &s, const char *what, int (*get)(void *, T *), void *m)
{
    // Starts from zero so that a getter which refuses without writing still yields the same value
    // on both reads. The answer itself is recorded too, so a getter that begins or stops refusing
    // shows as a change.
    T v{};
    const int r = get(m, &v);
    // Texts are compared by content, since the address of a text says nothing about whether its
    // characters changed.
    if constexpr (std::is_same_v<T, char *>)
        s.add(what, uint32_t(r), text_hash(v));
    else
        s.add(what, uint32_t(r), bits_of(v));
}

// Adds everything readable about one manager to the fingerprint. The reads here must not change
// the manager themselves, or a refused call would be blamed for it.
void manager_state(fuzz_state &s, void *m)
{
// The table is expanded a second time, now into one recorded read per getter. The data getters are
// also handed the manager `m`, so the values of its data object are reached through it.
#define DATA_GET(name, type) read<type>(s, #name, ZkEcuTbM_##name, m);
#define MGR_GET(name, type, check, op) read<type>(s, #name, ZkEcuTbM_##name, m);
#define MGR_VAL(name, type, expr) read<type>(s, #name, ZkEcuTbM_##name, m);
#define TBL_SZ(name, op) read<uint32_t>(s, #name, ZkEcuTbM_##name, m);
// Setters, texts and single table entries add nothing to the state, yet their macros must exist,
// or the lines of api.def that use them would not compile.
#define DATA_SET(name, type)
#define MGR_SET(name, type, check, op)
#define DATA_TEXT(name)
#define MGR_TEXT(name)
#define TBL_ENTRY(name, obj, op)
#include "ecutbm/api.def"
    uint32_t n = 0;
    ZkEcuTbM_getSetGlobalTimeTblSz(m, &n);
    s.add("manager's setBusGlobalTime durations", 0, n);
    ZkEcuTbM_getGetCurrentTimeTblSz(m, &n);
    s.add("manager's getCurrentTime durations", 0, n);
    // The cast is allowed only because state_now() takes `m` from the registry; a made-up handle
    // must not get here. A manager without a data object skips the reads that need one.
    ZkTEcuTbmData *d = static_cast<ZkCEcuTbM *>(m)->getData();
    if (d != nullptr) {
        uint32_t status = 0;
        d->getTimeBaseStatus(&status, false);  // (the interface's read checks the timeout: a change)
        s.add("status", 0, status);
        const uint8_t *bytes = nullptr;
        uint32_t length = 0;
        ZkEcuTbM_getUserData(m, &bytes, &length);
        s.add("user data length", 0, length);
        // The bytes are hashed only if there are some and the length is within what a data object
        // keeps, so a wrong length cannot send the hash past the buffer.
        s.add("user data", 0, bytes && length <= ZKECUTBM_USER_BYTES ? fuzz_hash(bytes, length) : 0);
        for (int32_t k = 0; k < int32_t(ZKECUTBM_RATE_BLOCKS); ++k) {
            ZkEcuRateCorrectionMeasurementDataT v{};
            const int r = ZkEcuTbM_getRateCorrectionMeasurementValues(m, &v, k);
            // Answer and index share one number: answer 1 for block 3 is recorded as 1 << 8 | 3 =
            // 259. The two stay apart as long as there are at most 256 blocks.
            s.add("rate block", uint32_t(r << 8 | k), fuzz_hash(&v, sizeof v));
        }
    }
    // The record blocks are written from 0 on: those that are there.
    for (int k = 0; k < 1024; ++k) {
        // A fresh, zeroed block each round, and the first refused index ends the loop. Blocks from
        // index 1024 on are not compared.
        ZkEcuTbmSynchronizedTBRecordTableBlockT b{};
        if (!ZkEcuTbM_SyncTimeRecordBlockCallback(m, k, &b))
            break;
        // Seconds and nanoseconds are folded into one number, 2 s and 5 ns into 2000000005, since
        // only equality between two snapshots matters.
        s.add("sync record block global", uint32_t(k), b.GlobalSeconds * 1000000000u + b.GlobalNanoSeconds);
        s.add("sync record block status", uint32_t(k), b.TimeBaseStatus);
        s.add_real("sync record block Rrc", uint32_t(k), b.Rrc);
        s.add("sync record block local", uint32_t(k), b.LocalSeconds * 1000000000u + b.LocalNanoSeconds);
        s.add("sync record block delay", uint32_t(k), b.PropagationDelay);
    }
    // A loop of its own, because the offset ring has its own size: setTimeRecordingSupport takes
    // the two counts separately.
    for (int k = 0; k < 1024; ++k) {
        ZkEcuTbmOffsetTBRecordTableBlockT b{};
        if (!ZkEcuTbM_OffsetTimeRecordBlockCallback(m, k, &b))
            break;
        s.add("offset record block local", uint32_t(k),
              b.VirtualLocalSeconds * 1000000000u + b.VirtualLocalNanoSeconds);
        s.add("offset record block status", uint32_t(k), b.TimeBaseStatus);
    }
}

// Takes the fingerprint that fuzz_unchanged_when_refused uses for its comparison. It walks the
// registry in number order, so a manager added, removed or moved to another number changes the
// result as well.
fuzz_state state_now()
{
    uint32_t n = 0;
    ZkEcuTbM_getNumberOfInstances(&n);
    // Room grows with the number of managers: two of them give 128 * 3 = 384, the extra share
    // being for what belongs to no manager.
    fuzz_state s(128 * (n + 1));
    for (uint32_t k = 0; k < n; ++k) {
        void *m = nullptr;
        ZkEcuTbM_findInstanceByNumber(k, &m);
        s.add("manager", k, bits_of(m));
        manager_state(s, m);
    }
    // Data objects enter by address only. Their contents are covered by the managers that refer to
    // them, so a change inside one without a manager goes unnoticed.
    ZkEcuTbM_getNumberOfDataObjects(&n);
    for (uint32_t k = 0; k < n; ++k) {
        void *d = nullptr;
        ZkEcuTbM_findDataObjectByNumber(k, &d);
        s.add("data object", k, bits_of(d));
    }
    return s;
}

// A global time answered as taken reads back: the seconds and nanoseconds,
// the global-time bit, the update counter moved by `counted`, the user data.
void took_time(const char *call, void *h, uint64_t seconds, uint32_t nanos, const uint8_t *data, uint32_t length,
               uint8_t counter_before, uint8_t counted)
{
    // Reads the answer left by the setter, so it must be called right after answers(). Answer 1
    // also means `h` was accepted as a manager, on which the cast further down depends.
    if (answer != 1)
        return;
    uint64_t s = 0;
    uint32_t ns = 0, status = 0, stored_length = 0;
    uint8_t counter = 0;
    const uint8_t *bytes = nullptr;
    ZkEcuTbM_getSeconds(h, &s);
    ZkEcuTbM_getNanoSeconds(h, &ns);
    ZkEcuTbM_getTimeBaseUpdateCounter(h, &counter);
    static_cast<ZkCEcuTbM *>(h)->getData()->getTimeBaseStatus(&status, false);
    ZkEcuTbM_getUserData(h, &bytes, &stored_length);
    // With null data there is nothing to compare. At length 0 memcmp is skipped, because the
    // returned pointer may then be null.
    const bool data_kept =
        data == nullptr || (stored_length == length && (length == 0 || std::memcmp(bytes, data, length) == 0));
    // The expected counter is cut to eight bits as the real one is: 255 moved by 1 must read 0,
    // not 256.
    if (s != seconds || ns != nanos || !(status & ZKECUTBM_GLOBAL_TIME_BASE) ||
        counter != uint8_t(counter_before + counted) || !data_kept) {
        std::fprintf(stderr, "%s answered 1 yet reads %llu s %u ns status 0x%x counter %u->%u, user data %s\n", call,
                     static_cast<unsigned long long>(s), ns, status, counter_before, counter,
                     data_kept ? "kept" : "not kept");
        std::abort();
    }
}

// Gives 0 if the handle is refused. That does no harm, since took_time() looks at the counter only
// when the setter answered 1.
uint8_t update_counter(void *h)
{
    uint8_t counter = 0;
    ZkEcuTbM_getTimeBaseUpdateCounter(h, &counter);
    return counter;
}

// User data within and past what a data object keeps, or none.
uint32_t user_length(fuzz_site at = {})
{
    // The remainder keeps the length at 512 or less, the size of user_bytes, so the manager is
    // never told of more bytes than exist: a draw of 600 becomes 600 % 513 = 87.
    return in->size({0, 16, ZKECUTBM_USER_BYTES}, at) % (sizeof user_bytes + 1);
}

void sweep()
{
    // The registry decides which managers still live, whichever call destroyed them; step() need
    // not keep track of the destroy calls.
    handles->sweep(MGR, [](void *p) { return ZkEcuTbM_findInstanceByHandle(p) == 1; });
    uint32_t n = 0;
    ZkEcuTbM_getNumberOfDataObjects(&n);
    std::vector<void *> data(n);
    for (uint32_t k = 0; k < n; ++k)
        ZkEcuTbM_findDataObjectByNumber(k, &data[k]);
    // No call in step() reports a newly made data object, so they are learned from the registry
    // here. This comes before the sweep, which then judges the list against the same snapshot.
    for (void *d : data)
        handles->made(DATA, d);
    handles->sweep(DATA, [&](void *p) {
        for (void *d : data)
            if (d == p)
                return true;
        return false;
    });
}

// Makes one drawn call, then compares the state if it was refused, then brings the handle lists up
// to date. A new case must set `call` and pass its result through answers(), or its refusals go
// unchecked.
void step()
{
    fuzz_calls &c = *in;
    fuzz_call call;
    // Must stand before the switch: it is given state_now here, and the comparison below needs the
    // state from before the call.
    const fuzz_unchanged_when_refused same(state_now);
    answered = false;
    void *h = nullptr;
    uint32_t u = 0;
    uint64_t seconds = 0;
    uint32_t nanos = 0, status = 0;
    const uint8_t *bytes = nullptr;
    double t = 0;
    // Eighteen of the 24 values have a case; the other six fall to the default, so about a quarter
    // of the steps let time pass. The interface table gets four values, 5 to 8.
    switch (c.pick(24)) {
    case 0:
        call = "ZkEcuTbM_create";
        answers(drawn{ecu_name(), c.size({0, 15, 16, 255}), c.block(&h)}(ZkEcuTbM_create));
        // Only a successful create fills `h` with a manager worth keeping; after a refusal it may
        // still be null.
        if (answer == 1)
            handles->made(MGR, h);
        break;
    case 1:
        call = "ZkEcuTbM_assign";
        answers(drawn{handle(), ecu_name(), c.block(&h)}(ZkEcuTbM_assign));
        if (answer == 1)
            handles->made(MGR, h);
        break;
    case 2:
        switch (c.pick(3)) {
        case 0:
            call = "ZkEcuTbM_destroyByID";
            answers(drawn{ecu_name(), c.size({0, 15, 16})}(ZkEcuTbM_destroyByID));
            break;
        case 1:
            call = "ZkEcuTbM_destroyByHandle";
            answers(ZkEcuTbM_destroyByHandle(handle()));
            break;
        default:
            call = "ZkEcuTbM_destroyAll";
            // Three times out of four nothing is called and `answered` stays false, so managers
            // live long enough for later steps to work on several of them.
            if (c.pick(4) == 0)
                answers(ZkEcuTbM_destroyAll());
            break;
        }
        break;
    case 3:
        switch (c.pick(4)) {
        case 0:
            call = "ZkEcuTbM_findInstanceByID";
            answers(drawn{ecu_name(), c.size({0, 16}), c.block(&h)}(ZkEcuTbM_findInstanceByID));
            break;
        case 1:
            call = "ZkEcuTbM_findInstanceByNumber";
            answers(drawn{c.size({0, 1, 16}), c.block(&h)}(ZkEcuTbM_findInstanceByNumber));
            break;
        case 2:
            call = "ZkEcuTbM_getNumberOfInstances";
            answers(ZkEcuTbM_getNumberOfInstances(c.block(&u)));
            break;
        default:
            call = "ZkEcuTbM_findInstanceByHandle";
            answers(ZkEcuTbM_findInstanceByHandle(handle()));
            break;
        }
        break;
    case 4:
        switch (c.pick(3)) {
        case 0: call = "ZkEcuTbM_start"; answers(ZkEcuTbM_start(handle())); break;
        case 1: call = "ZkEcuTbM_stop"; answers(ZkEcuTbM_stop(handle())); break;
        default: call = "ZkEcuTbM_printAll"; answers(ZkEcuTbM_printAll(handle())); break;
        }
        break;
    case 5:
    case 6:
    case 7:
    case 8: {
        // The count is taken from the array itself and so follows api.def.
        const table_call &e = TABLE[c.pick(sizeof TABLE / sizeof TABLE[0])];
        call = e.name;
        e.call();
        break;
    }
    case 9:
        if (c.flag()) {
            call = "ZkEcuTbM_setUserData";
            // The call sits in a lambda because the same drawn handle, pointer and length are
            // needed again for reading back. The remainder caps the length at the 512 bytes of
            // user_bytes.
            drawn{handle(), c.block(user_bytes), c.size({0, 3, 16, 512}) % (sizeof user_bytes + 1)}(
                [&](void *m, const uint8_t *data, uint32_t length) {
                    answers(ZkEcuTbM_setUserData(m, data, length));
                    const uint8_t *kept = nullptr;
                    uint32_t kept_length = 0;
                    // Null data is left out, as there is nothing to compare it with; memcmp runs
                    // only when lengths agree and are not zero.
                    if (answer == 1 && data != nullptr &&
                        (!ZkEcuTbM_getUserData(m, &kept, &kept_length) || kept_length != length ||
                         (length != 0 && std::memcmp(kept, data, length) != 0))) {
                        std::fprintf(stderr, "ZkEcuTbM_setUserData answered 1 yet the data read back differ\n");
                        std::abort();
                    }
                });
        } else {
            call = "ZkEcuTbM_getUserData";
            answers(drawn{handle(), c.block(&bytes), c.block(&u)}(ZkEcuTbM_getUserData));
        }
        break;
    case 10:
        call = "ZkEcuTbM_getTimeBaseStatus";
        answers(drawn{handle(), c.block(&status)}(ZkEcuTbM_getTimeBaseStatus));
        break;
    case 11:
        switch (c.pick(4)) {
        case 0: call = "ZkEcuTbM_referenced"; answers(ZkEcuTbM_referenced(handle())); break;
        case 1:
            call = "ZkEcuTbM_getReference";
            answers(drawn{handle(), c.size({0, 1, 16}), c.block(&h)}(ZkEcuTbM_getReference));
            break;
        case 2:
            call = "ZkEcuTbM_dataGetNumOfReferences";
            answers(drawn{handle(), c.block(&u)}(ZkEcuTbM_dataGetNumOfReferences));
            break;
        default:
            call = "ZkEcuTbM_dataGetReference";
            answers(drawn{handle(), c.size({0, 1, 16}), c.block(&h)}(ZkEcuTbM_dataGetReference));
            break;
        }
        break;
    case 12: {
        ZkEEcuTbM_TimeCorrectionMethod method{};
        switch (c.pick(7)) {
        case 0:
            call = "ZkEcuTbmData_getReference";
            answers(drawn{data_handle(), c.size({0, 1, 16}), c.block(&h)}(ZkEcuTbmData_getReference));
            break;
        case 1:
            call = "ZkEcuTbmData_getNumberOfReferences";
            answers(drawn{data_handle(), c.block(&u)}(ZkEcuTbmData_getNumberOfReferences));
            break;
        case 2:
            call = "ZkEcuTbmData_getTimeBaseNumber";
            answers(drawn{data_handle(), c.block(&u)}(ZkEcuTbmData_getTimeBaseNumber));
            break;
        case 3:
            call = "ZkEcuTbmData_getTimeBaseStatus";
            answers(drawn{data_handle(), c.block(&status)}(ZkEcuTbmData_getTimeBaseStatus));
            break;
        case 4:
            call = "ZkEcuTbmData_getTimeCorrectionMethod";
            answers(drawn{data_handle(), c.block(&method)}(ZkEcuTbmData_getTimeCorrectionMethod));
            break;
        case 5:
            call = "ZkEcuTbmData_getTimeBaseStatusStr";
            answers(ZkEcuTbmData_getTimeBaseStatusStr(data_handle()));
            break;
        default:
            call = "ZkEcuTbmData_getTimeCorrectionMethodsStr";
            answers(ZkEcuTbmData_getTimeCorrectionMethodsStr(data_handle()));
            break;
        }
        break;
    }
    case 13:
        if (c.flag()) {
            call = "ZkEcuTbM_getNumberOfDataObjects";
            answers(ZkEcuTbM_getNumberOfDataObjects(c.block(&u)));
        } else {
            call = "ZkEcuTbM_findDataObjectByNumber";
            answers(drawn{c.size({0, 1, 16}), c.block(&h)}(ZkEcuTbM_findDataObjectByNumber));
        }
        break;
    case 14:
        switch (c.pick(4)) {
        case 0:
            call = "ZkEcuTbM_setBusGlobalTime";
            // The shift is 0 or 32, so the seconds either fit 32 bits or lie wholly above them: 5
            // stays 5 or becomes 21474836480. A setter that drops the upper half is caught on
            // reading back. The nanoseconds are drawn around the last value below a full second.
            drawn{handle(), uint64_t(c.u32()) << (c.pick(2) * 32), c.size({999999999, 1000000000}), c.size({0, 1, 8}),
                  c.block(user_bytes), user_length(), c.u32()}(
                [&](void *m, uint64_t s, uint32_t ns, uint32_t bus, const uint8_t *data, uint32_t length,
                    uint32_t delay) {
                    // Has to be read before the call, as took_time() checks how far the counter
                    // moved.
                    const uint8_t counter = update_counter(m);
                    answers(ZkEcuTbM_setBusGlobalTime(m, s, ns, bus, data, length, delay));
                    took_time(call, m, s, ns, data, length, counter, 1);
                });
            break;
        case 1:
            call = "ZkEcuTbM_getCurrentTime";
            answers(drawn{handle(), c.block(&seconds), c.block(&nanos), c.block(&status), c.block(&bytes),
                          c.block(&u)}(ZkEcuTbM_getCurrentTime));
            break;
        case 2:
            call = "ZkEcuTbM_setGlobalTime";
            drawn{handle(), c.u32(), c.size({999999999, 1000000000}), c.block(user_bytes), user_length()}(
                [&](void *m, uint32_t s, uint32_t ns, const uint8_t *data, uint32_t length) {
                    const uint8_t counter = update_counter(m);
                    answers(ZkEcuTbM_setGlobalTime(m, s, ns, data, length));
                    took_time(call, m, s, ns, data, length, counter, 1);
                });
            break;
        default:
            call = "ZkEcuTbM_updateGlobalTime";
            // Here the data pointer is user_bytes itself, not one from c.block(), so the user data
            // is compared whenever the call answers 1.
            drawn{handle(), c.u32(), c.size({999999999, 1000000000}), user_bytes, user_length()}(
                [&](void *m, uint32_t s, uint32_t ns, const uint8_t *data, uint32_t length) {
                    const uint8_t counter = update_counter(m);
                    answers(ZkEcuTbM_updateGlobalTime(m, s, ns, data, length));
                    // Unlike the two set calls, an update must leave the update counter where it
                    // was, hence the 0.
                    took_time(call, m, s, ns, data, length, counter, 0);
                });
            break;
        }
        break;
    case 15:
        switch (c.pick(5)) {
        case 0:
            call = "ZkEcuTbM_OrbalinkTime2GlobalTime";
            answers(drawn{handle(), c.real(), c.block(&seconds), c.block(&nanos)}(ZkEcuTbM_OrbalinkTime2GlobalTime));
            break;
        case 1:
            call = "ZkEcuTbM_getHardwareReferenceClock";
            answers(drawn{handle(), c.block(&t)}(ZkEcuTbM_getHardwareReferenceClock));
            break;
        case 2:
            call = "ZkEcuTbM_getOrbalinkTime";
            answers(drawn{handle(), c.block(&t)}(ZkEcuTbM_getOrbalinkTime));
            break;
        case 3: call = "ZkEcuTbM_getOrbalinkTime2"; answers(ZkEcuTbM_getOrbalinkTime2(c.block(&t))); break;
        default: call = "ZkEcuTbM_getCurrentHwTime"; answers(ZkEcuTbM_getCurrentHwTime(c.block(&t))); break;
        }
        break;
    case 16:
        switch (c.pick(6)) {
        case 0:
            call = "ZkEcuTbM_setTimeRecordingSupport";
            drawn{handle(), uint8_t(c.size({0, 1, 2})), c.size({0, 1, 255, 0x10000}), c.size({0, 1, 255, 0x10000})}(
                [&](void *m, uint8_t support, uint32_t sync, uint32_t offset) {
                    answers(ZkEcuTbM_setTimeRecordingSupport(m, support, sync, offset));
                    // done: the rings have the sizes asked for
                    uint32_t s = 0, o = 0;
                    // The ring sizes are checked only for support 1; with another value a
                    // successful answer promises nothing about the counts asked for.
                    if (answer == 1 && support == 1 &&
                        (!ZkEcuTbM_getSyncTimeRecordTableBlockCount(m, &s) ||
                         !ZkEcuTbM_getOffsetTimeRecordTableBlockCount(m, &o) || s != sync || o != offset)) {
                        std::fprintf(stderr, "ZkEcuTbM_setTimeRecordingSupport answered 1 yet its rings hold %u/%u\n",
                                     s, o);
                        std::abort();
                    }
                });
            break;
        case 1:
            call = "ZkEcuTbM_SyncTimeRecordBlockCallback";
            answers(drawn{handle(), c.signed_size({0, 1, 255}),
                          c.block(reinterpret_cast<ZkEcuTbmSynchronizedTBRecordTableBlockT *>(out))}(
                ZkEcuTbM_SyncTimeRecordBlockCallback));
            break;
        case 2:
            call = "ZkEcuTbM_OffsetTimeRecordBlockCallback";
            answers(drawn{handle(), c.signed_size({0, 1, 255}),
                          c.block(reinterpret_cast<ZkEcuTbmOffsetTBRecordTableBlockT *>(out))}(
                ZkEcuTbM_OffsetTimeRecordBlockCallback));
            break;
        case 3:
            call = "ZkEcuTbM_clearSynchTimeRecordTable";
            answers(ZkEcuTbM_clearSynchTimeRecordTable(handle()));
            break;
        case 4:
            call = "ZkEcuTbM_clearOffsetTimeRecordTable";
            answers(ZkEcuTbM_clearOffsetTimeRecordTable(handle()));
            break;
        default:
            call = "ZkEcuTbM_clearTimeMeasurementTables";
            answers(ZkEcuTbM_clearTimeMeasurementTables(handle()));
            break;
        }
        break;
    case 17: {
        // At most 512, the size of `text`, so no call is told of more room than there is. It is
        // drawn before the pick, so the two count calls use up these input bytes too.
        const uint32_t size = c.size({0, 1, 80, 512}) % (sizeof text + 1);
        switch (c.pick(5)) {
        case 0: call = "ZkEcuTbM_getSizeOfErrorList"; answers(ZkEcuTbM_getSizeOfErrorList(c.block(&u))); break;
        case 1: call = "ZkEcuTbM_getNumOfErrors"; answers(ZkEcuTbM_getNumOfErrors(c.block(&u))); break;
        case 2: call = "ZkEcuTbM_getLastError"; answers(ZkEcuTbM_getLastError(text, size)); break;
        case 3:
            call = "ZkEcuTbM_getErrorListEntry";
            answers(ZkEcuTbM_getErrorListEntry(c.size({0, 1, 16}), text, size));
            break;
        default:
            call = "ZkEcuTbM_getPlainErrorListEntry";
            answers(ZkEcuTbM_getPlainErrorListEntry(c.size({0, 1, 16}), text, size));
            break;
        }
        break;
    }
    default:
        call = "time passes";
        // Not an interface call, so `answered` stays false and whatever the passing time changes
        // in the managers is not held against anyone.
        board::time_advance(uint64_t(c.size({1, 1000, 100000, 10000000})));
        break;
    }
    // Runs before sweep() and tests `answered` first, since `answer` may be left over from an
    // earlier step.
    same(call, answer, answered && refused(call, answer));
    sweep();
    fuzz_after_call(call, *handles, c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Static, because the pointer kept in `handles` is used by every later input, long after this
    // function has returned.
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
    // Sets the external interrupt enable bit again, so that an input starts with interrupts on
    // whatever the one before it left behind.
    board::msr_write(board::msr_read() | board::MSR_EE);
    // Handles remembered from the last input would make this one depend on it, and a failing input
    // would no longer fail when run alone.
    handles->clear();
    fuzz_calls c(data, size);
    in = &c;
    fuzz_run(c, ENDS, [] { step(); });
    // The managers go before the heap is looked at, so damage done while destroying them is found
    // with this input and not blamed on the next.
    ZkEcuTbM_destroyAll();
    if (const uint32_t raw = fuzz_heap_damaged()) {
        std::fprintf(stderr, "destroyAll: the guard words of the heap block at 0x%08x are damaged\n", raw);
        std::abort();
    }
    return 0;
}
