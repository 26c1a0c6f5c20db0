// Trigger equations from a hostile host: random token streams through the
// check, and every stream it accepts into the evaluators, several calls in
// a row on one context. The check must answer and convert as the reference
// walk does in both directions, the check back must restore the host's
// bytes, and nothing may read outside the stream or the board memory map.
// A refused stream goes to the evaluators as it stands too: they must
// survive any words (the stream is sized exactly, so a read past it is
// caught).
//
// Input: byte 0 result type (0x101 + value % 10, 0xFF: an invalid type),
// byte 1 flags (bit 0: aim the variable operands at a scratch area with a
// pointer chain, so that they resolve), then the stream in host order.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "daq/trig_eqn.h"
#include "daq/trig_ops.h"
#include "platform/endian.h"
#include "platform/memory.h"
#include "support/rpn_check_ref.h"
#include "support/rpn_stream.h"

namespace {

alignas(8) uint8_t g_scratch[256];
alignas(8) uint32_t g_pointer[2];  // board address inside the scratch area (8 bytes: read as any type too)

// Points every variable token of a board-order stream into the scratch area.
void aim(std::vector<uint32_t> &w, uint32_t result_type)
{
    for (size_t pos = 0; pos < w.size();) {
        const zkrpn_op_info info = zkrpn_op_lookup(load_be32(&w[pos]), result_type);
        if (info.kind == zkrpn_kind::variable) {
            const uint32_t base = load_be32(&w[pos + 1]);
            store_be32(&w[pos + 1], (base & 1) ? board::addr(g_pointer) : board::addr(g_scratch) + base % 240);
            store_be32(&w[pos + 3], load_be32(&w[pos + 3]) % 240);
        }
        pos += info.words;
    }
}

template <typename T>
void run(const std::vector<uint32_t> &w, uint32_t bytes)
{
    ZkRpnEqn_context ctx{};
    T result{};
    for (int i = 0; i < 3; i++)
        rpn_member<T>::run(w.data(), bytes, &ctx, &result);
}

void evaluate(const std::vector<uint32_t> &w, uint32_t bytes, uint32_t result_type)
{
    switch (result_type) {
    case 0x101: run<uint8_t>(w, bytes); break;
    case 0x102: run<int8_t>(w, bytes); break;
    case 0x103: run<uint16_t>(w, bytes); break;
    case 0x104: run<int16_t>(w, bytes); break;
    case 0x105: run<uint32_t>(w, bytes); break;
    case 0x106: run<int32_t>(w, bytes); break;
    case 0x107: run<uint64_t>(w, bytes); break;
    case 0x108: run<int64_t>(w, bytes); break;
    case 0x109: run<float>(w, bytes); break;
    case 0x10A: run<double>(w, bytes); break;
    default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint32_t result_type = data[0] == 0xFF ? 0x200 : 0x101 + data[0] % 10;
    const bool aimed = data[1] & 1;
    data += 2;
    size -= 2;
    const uint32_t bytes = uint32_t(size);
    // The words only: the 1-3 trailing bytes of the length are never read.
    std::vector<uint32_t> w(size / 4);
    if (w.empty())
        w.reserve(1);  // a valid address for a stream without words
    std::memcpy(w.data(), data, w.size() * 4);
    const std::vector<uint32_t> sent = w;

    // The input's words read as a stream in either order: the fast walk
    // against the reference, code and every byte.
    for (uint32_t swap : {0u, 1u}) {
        std::vector<uint32_t> got = w, want = w;
        got.reserve(1);
        want.reserve(1);
        if (ZkRpnEqnCfg_Check(nullptr, result_type, got.data(), bytes, swap) !=
                rpn_reference_check(result_type, want.data(), bytes, swap) ||
            got != want)
            __builtin_trap();
    }

    g_pointer[0] = board::addr(g_scratch);
    std::memset(g_scratch, 0, sizeof g_scratch);
    if (ZkRpnEqnCfg_Check(nullptr, result_type, w.data(), bytes, 1) != 0) {
        evaluate(w, bytes, result_type);
        return 0;
    }
    std::vector<uint32_t> back = w;
    if (ZkRpnEqnCfg_Check(nullptr, result_type, back.data(), bytes, 0) != 0 || back != sent)
        __builtin_trap();  // a stream accepted one way must come back unchanged

    if (aimed)
        aim(w, result_type);
    evaluate(w, bytes, result_type);
    return 0;
}
