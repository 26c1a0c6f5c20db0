// The ICS307 programming word over the whole frequency range: a calculation
// either fails with one of its codes or gives an achieved frequency within
// 0.05 % of the wanted one, dividers within the chip's limits and fields that
// fit their bits. Input: pairs of 32-bit frequencies, calculated one after the
// other on one state (the range selection carries over).
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "can/zkpll_ics307.h"
#include "support/board_up.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool up = [] {
        board_up({.reset = true});
        return true;
    }();
    (void)up;
    ZkPllICS307Cfg *s = nullptr;
    if (ZKPll_ICS307_cfg_init(&s, 50000000) != 0)
        return 0;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t raw;
        std::memcpy(&raw, data + i, 4);
        // most inputs land in range: 12,148 .. 200,000,000 Hz
        const uint32_t f = raw & 0x80000000u ? raw : 12148u + raw % (200000000u - 12148u + 1u);
        uint32_t achieved = 0, w[5];
        const uint32_t e = ZKPll_ICS307_cfg_CalculateProgrammingWord(s, f, &achieved, w);
        if (f < 12148 || f > 200000000) {
            if (e != 1004)
                std::abort();
            continue;
        }
        if (e != 0) {
            if (e < 1000 || e > 1006)
                std::abort();
            continue;
        }
        if (std::fabs(static_cast<double>(achieved) - f) > f * 0.0005 + 1.0)
            std::abort();
        if (s->p < 8 || s->p > 2055 || s->q < 1 || s->q > 2055 || s->od < 2 || s->od > 8232)
            std::abort();
        if (w[1] != 0 || (w[4] & ~3u) != 0 || ((w[0] >> 13) & 0x7FF) != s->p - 8)
            std::abort();
    }
    ZKPll_ICS307_cfg_deinit(s);
    return 0;
}
