// The trigger check as first written, token by token through the opcode
// table and word by word through the swap: tests and the fuzzer hold the
// faster walk to answering, converting and stopping exactly as it does.
#pragma once

#include <cstdint>

#include "daq/trig_eqn.h"
#include "daq/trig_ops.h"
#include "platform/endian.h"

inline int32_t rpn_reference_check(uint32_t rt, uint32_t *t, uint32_t length, uint32_t swap)
{
    const bool to_board = (swap & 0xFF) != 0;
    auto convert = [&](uint32_t *w) {
        if (to_board) {
            ZkRpnCfgSwap(w, 4);
            return load_be32(w);
        }
        const uint32_t v = load_be32(w);
        ZkRpnCfgSwap(w, 4);
        return v;
    };
    const uint32_t words = length / 4;
    uint32_t depth = 0;
    for (uint32_t pos = 0; pos < words;) {
        const zkrpn_op_info info = zkrpn_op_lookup(convert(&t[pos]), rt);
        if (info.kind == zkrpn_kind::unknown)
            return ZKRPN_E_UNKNOWN;
        if (info.kind == zkrpn_kind::refused)
            return ZKRPN_E_NOT_ALLOWED;
        if (info.kind != zkrpn_kind::op && pos + info.words > words)
            return ZKRPN_E_UNDERFLOW;
        if (info.kind == zkrpn_kind::variable) {
            uint32_t count = 0;
            for (uint32_t k = 1; k < 6; k++) {
                const uint32_t v = convert(&t[pos + k]);
                count = k == 2 ? v : count;
            }
            if (count > 3)
                return ZKRPN_E_NO_VALUE;
        } else if (info.kind == zkrpn_kind::constant) {
            ZkRpnCfgSwap(&t[pos + 1], 4 * (info.words - 1));
        }
        if (info.takes > depth)
            return ZKRPN_E_UNDERFLOW;
        depth = depth - info.takes + info.gives;
        if (depth > ZKRPN_STACK_DEPTH)
            return ZKRPN_E_OVERFLOW;
        pos += info.words;
    }
    return depth == 0 ? ZKRPN_E_NO_VALUE : depth > 1 ? ZKRPN_E_EXTRA_VALUES : ZKRPN_OK;
}

