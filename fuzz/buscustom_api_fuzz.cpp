// The bus custom-code API as a user's code calls it, in any order: handles
// generated into the user's slots (which release what a slot held), the
// header, kind tests and every attribute of the attribute table
// (buscustom/zkbcc_attributes.def) through live, released, foreign and
// made-up handles, texts of every length, the SecOC key.
#include <cstdint>
#include <string>
#include <type_traits>

#include "api_calls.h"
#include "buscustom/ZkBusCustomCode.h"
#include "support/board_up.h"

namespace {

// No call of this family's API ends the application: each returns its code.
const fuzz_ends ENDS = {};

// One kind is enough, since the generators all fill the same handle type; KINDS sizes the handle
// pool.
enum kind : unsigned { HANDLE, KINDS };

fuzz_calls *in;
fuzz_handles *handles;
// The slots keep their handles from one step to the next, so a later generate call meets a slot
// that is already filled; they are zeroed before the steps of an input begin.
ZkBusCustomCodeHandle slots[8];
alignas(16) uint8_t out[64];
std::string text_store;

// Picks 3 and 4 both build a text, so two draws in five give a sized one, cut to at most 8191
// characters. It lives in text_store, so the pointer holds only until the next sized draw; a call
// here takes at most one text.
const char *text(fuzz_site at = {})
{
    switch (in->pick(5, at)) {
    case 0: return nullptr;
    case 1: return "";
    case 2: return "PDU_1";
    default:
        text_store.assign(in->size({15, 16, 31, 32, 255, 256, 4096}, at) % 8192, 'k');
        return text_store.c_str();
    }
}

ZkBusCustomCodeHandle handle(fuzz_site at = {}) { return handles->any(*in, HANDLE, at); }

// Chooses the argument by the setter's parameter type: a text for const char *, a handle for other
// pointers, otherwise a number. The high word is drawn only for types wider than four bytes; a
// narrower type keeps the low bits, so 0xFFFFFFFF becomes 0xFFFF for a uint16_t.
template <typename T>
T value(fuzz_site at = {})
{
    if constexpr (std::is_pointer_v<T>) {
        if constexpr (std::is_same_v<T, const char *>)
            return text(at);
        else
            return static_cast<T>(handle(at));
    } else {
        const uint64_t low = in->size({0, 1, 255, 0xFFFF, 0xFFFFFFFF}, at);
        return T(low | (sizeof(T) > 4 ? uint64_t(in->u32(at)) << 32 : 0));
    }
}

using table_call = void (*)();
// The unary plus turns the lambda into a plain function pointer and the trailing comma makes it a
// table entry. Braces evaluate their arguments from left to right, unlike a call's parentheses, so
// the same input bytes always become the same arguments. One draw in eight passes null for the
// result.
#define ZKBCC_GET_CALL(prefix, Name, rec, field, T, ...) \
    +[] { drawn{handle(), in->pick(8) ? reinterpret_cast<T *>(out) : nullptr}(prefix##_get##Name); },
#define ZKBCC_BOTH_CALLS(prefix, Name, rec, field, T, ...) \
    ZKBCC_GET_CALL(prefix, Name, rec, field, T)           \
    +[] { drawn{handle(), value<T>()}(prefix##_set##Name); },
#define ZKBCC_COMM ZKBCC_BOTH_CALLS
#define ZKBCC_SECOC ZKBCC_BOTH_CALLS
#define ZKBCC_SECOC_GET ZKBCC_GET_CALL
// The table's length follows the attribute list, so step() computes the pick's range from sizeof
// and needs no change when attributes are added.
const table_call ATTRIBUTES[] = {
#include "buscustom/zkbcc_attributes.def"
};
#undef ZKBCC_COMM
#undef ZKBCC_SECOC
#undef ZKBCC_SECOC_GET
#undef ZKBCC_GET_CALL
#undef ZKBCC_BOTH_CALLS

using generator = int (*)(ZkBusCustomCodeHandle *);
// step() picks from this table with a fixed 8, so a generator added here is reached only if that
// number grows too.
constexpr generator GENERATORS[] = {
    ZkBusCustomCodePduFeature_generateHandle,      ZkBusCustomCodeEcu_generateHandle,
    ZkBusCustomCodeCommunicationCluster_generateHandle, ZkBusCustomCodePdu_generateHandle,
    ZkBusCustomCodeSignal_generateHandle,          ZkBusCustomCodeSecuredIPdu_generateHandle,
    ZkBusCustomCodeSecOCTxPduFeature_generateHandle, ZkBusCustomCodeSecOCRxPduFeature_generateHandle,
};

void step()
{
    fuzz_calls &c = *in;
    fuzz_call call;
    uint32_t u = 0;
    uint8_t b = 0;
    const char *s = nullptr;
    switch (c.pick(8)) {
    case 0: {
        call = "generateHandle";
        ZkBusCustomCodeHandle &slot = slots[c.pick(8)];
        if (c.pick(16) == 0)
            slot = handle();  // the slot holds whatever the user left in it
        ZkBusCustomCodeHandle before = slot;
        // Liveness must be asked before the generator runs: a successful generate releases what
        // the slot held, and the old handle could no longer be told from one that was dead
        // already.
        const bool was_live = before != nullptr && ZkBusCustomCode_getHandleType(before, in->block(&u)) == 0;
        const generator generate = GENERATORS[c.pick(8)];
        if (generate(c.pick(16) ? &slot : nullptr) == 0) {
            // Only a handle that was live is reported as destroyed, and before the new one is
            // recorded, so the pool stays right even if the new handle has the old one's value.
            if (was_live)
                handles->destroyed(HANDLE, before);
            handles->made(HANDLE, slot);
        }
        break;
    }
    case 1:
        call = "header";
        switch (c.pick(10)) {
        case 0: drawn{handle(), c.pick(8) ? &s : nullptr}(ZkBusCustomCode_getName); break;
        case 1: drawn{handle(), text()}(ZkBusCustomCode_setName); break;
        case 2: drawn{handle(), c.pick(8) ? &s : nullptr}(ZkBusCustomCode_getDescriptor); break;
        case 3: drawn{handle(), text()}(ZkBusCustomCode_setDescriptor); break;
        case 4: drawn{handle(), in->block(&u)}(ZkBusCustomCode_getHandleType); break;
        case 5: drawn{handle(), c.size({1, 8, 9})}(ZkBusCustomCode_setHandleType); break;
        case 6: drawn{handle(), in->block(&u)}(ZkBusCustomCode_getHandleLength); break;
        case 7: drawn{handle(), c.size({16, 4096})}(ZkBusCustomCode_setHandleLength); break;
        case 8: drawn{handle(), in->block(&u)}(ZkBusCustomCode_getHandleVersion); break;
        default: drawn{handle(), c.u32()}(ZkBusCustomCode_setHandleVersion); break;
        }
        if (s != nullptr)
            (void)std::strlen(s);  // a text handed out is readable to its end
        break;
    case 2:
        call = "kind tests";
        if (c.flag())
            drawn{handle(), in->block(&b)}(ZkBusCustomCodePduFeature_getIsPduFeatureHandle);
        else
            drawn{handle(), in->block(&b)}(ZkBusCustomCodePduFeature_getIsPduHandle);
        break;
    case 3:
        call = "SecOC key";
        drawn{handle(), text()}(ZkBusCustomCodeSecOCPduFeature_setKeyAsString);
        break;
    case 4:
        call = "PrintVersion";
        PrintVersion(uint8_t(c.pick(3)));
        break;
    // Picks 5 to 7 land here, giving the large attribute table three steps in eight.
    default:
        call = "attributes";
        ATTRIBUTES[c.pick(sizeof ATTRIBUTES / sizeof ATTRIBUTES[0])]();
        break;
    }
    fuzz_after_call(call, *handles, c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static fuzz_handles h(KINDS);
    handles = &h;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_calls c(data, size);
    in = &c;
    // The setup clears the version flags and the slots before the first step, so no handle of an
    // earlier input is left in a slot and an input replays the same way by itself.
    fuzz_on_fresh_board(c, *handles, {.host_services = false}, ENDS, [] {
        zkbcc_version_flags_reset();
        std::memset(slots, 0, sizeof slots);
    }, step);
    return 0;
}
