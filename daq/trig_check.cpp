// Check of a trigger equation's token stream, its byte-order conversion, and
// the address resolution of variable operands.
#include <cstring>

#include "daq/trig_eqn.h"
#include "daq/trig_ops.h"
#include "platform/endian.h"
#include "platform/memory.h"

namespace {

template <typename T>
void swap_unit(void *address)
{
    T v;
    std::memcpy(&v, address, sizeof v);
    v = zk::bswap(v);
    std::memcpy(address, &v, sizeof v);
}

}  // namespace

void ZkRpnCfgSwap(void *address, uint32_t count)
{
    // Token words and 64-bit constants: the two sizes a stream holds.
    if (count == 4)
        return swap_unit<uint32_t>(address);
    if (count == 8)
        return swap_unit<uint64_t>(address);
    auto *p = static_cast<uint8_t *>(address);
    for (uint32_t i = 0, j = count; i < count / 2; i++) {
        --j;
        uint8_t t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

namespace {

// Converts one word and returns it as the board reads it. Host order in
// (`to_board`): reverse, then read; board order in: read, then reverse.
uint32_t swap_word(ZkRpnEqn_token *w, bool to_board)
{
    if (to_board) {
        ZkRpnCfgSwap(w, 4);
        return load_be32(w);
    }
    uint32_t v = load_be32(w);
    ZkRpnCfgSwap(w, 4);
    return v;
}

}  // namespace

int32_t ZkRpnEqn_CheckVariable(void *, ZkRpnEqn_token *tokens, uint32_t index, uint32_t swap)
{
    const bool to_board = (swap & 0xFF) != 0;
    uint32_t count = 0;
    for (uint32_t k = 0; k < 5; k++) {
        uint32_t v = swap_word(&tokens[index + k], to_board);
        if (k == 1)
            count = v;
    }
    return count > 3 ? ZKRPN_E_NO_VALUE : ZKRPN_OK;
}

int32_t ZkRpnEqnCfg_Check(void *context, uint32_t resultType, ZkRpnEqn_token *tokens, uint32_t length,
                          uint32_t swap)
{
    if (!tokens)
        return ZKRPN_E_NULL;
    const bool to_board = (swap & 0xFF) != 0;
    const uint32_t words = length / 4;
    uint32_t depth = 0;
    uint32_t pos = 0;
    while (pos < words) {
        const uint32_t op = swap_word(&tokens[pos], to_board);
        const zkrpn_op_info info = zkrpn_op_lookup(op, resultType);
        switch (info.kind) {
        case zkrpn_kind::unknown:
            return ZKRPN_E_UNKNOWN;
        case zkrpn_kind::refused:
            return ZKRPN_E_NOT_ALLOWED;
        case zkrpn_kind::variable: {
            if (pos + 6 > words)
                return ZKRPN_E_UNDERFLOW;
            int32_t rc = ZkRpnEqn_CheckVariable(context, tokens, pos + 1, swap);
            if (rc != ZKRPN_OK)
                return rc;
            break;
        }
        case zkrpn_kind::constant:
            if (pos + info.words > words)
                return ZKRPN_E_UNDERFLOW;
            // A 64-bit value is reversed as one 8-byte unit, not word by word.
            ZkRpnCfgSwap(&tokens[pos + 1], 4 * (info.words - 1));
            break;
        case zkrpn_kind::op:
            break;
        }
        if (info.takes > depth)
            return ZKRPN_E_UNDERFLOW;
        depth = depth - info.takes + info.gives;
        if (depth > ZKRPN_STACK_DEPTH)
            return ZKRPN_E_OVERFLOW;
        pos += info.words;
    }
    if (depth == 0)
        return ZKRPN_E_NO_VALUE;
    return depth > 1 ? ZKRPN_E_EXTRA_VALUES : ZKRPN_OK;
}

void *ZkRpnEqn_GetVariable(const ZkRpnEqn_token *tokens, uint32_t *position)
{
    const ZkRpnEqn_token *t = tokens + *position;
    *position += 5;
    uint32_t a = load_be32(&t[1]);
    const uint32_t n = load_be32(&t[2]);
    if (a == 0)
        return nullptr;
    // The host chose every address here: each pointer is loaded only from
    // mapped board memory, and the value must lie there too.
    for (uint32_t k = 0; k < n && k < 3; k++) {
        const void *p = board::ptr(a, 4);
        if (!p)
            return nullptr;
        const uint32_t next = board::read_raw<uint32_t>(p);
        if (next == 0)
            return nullptr;
        a = next + load_be32(&t[3 + k]);
        if (a == 0)
            return nullptr;
    }
    return board::ptr(a, zkrpn_type_size(load_be32(&t[0]) & 0xFF));
}
