// The CAN FD module's bit-timing search over every input: clock, rate,
// sample point, ISO feature code and first prescaler. A search either finds
// nothing (0, the record as it was) or returns the prescaler whose codes all
// fit their register fields in the layout of the ISO code, with the clock
// copied and the rate within half of the wanted one.
#include <cstdlib>
#include <cstring>

#include "can/zk8615.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (size_t i = 0; i + 20 <= size; i += 20) {
        uint32_t w[5];
        std::memcpy(w, data + i, sizeof w);
        const uint32_t clock = w[0], rate = w[1], sample_point = w[2];
        const int32_t iso = static_cast<int32_t>(w[3] & 0x80000000u ? w[3] : w[3] % 6);
        const uint32_t first = w[4] & 0x80000000u ? w[4] : w[4] % 16;
        const Zk8615Btr before{0xDEAD, 0xBEEF, 0xCAFE, 0xF00D, 0x12345678u};
        Zk8615Btr b = before;
        const uint32_t p = Zk8615_calcBitTiming(clock, rate, sample_point, &b, iso, first);
        if (p == 0) {
            if (std::memcmp(&b, &before, sizeof b) != 0)
                std::abort();
            continue;
        }
        const bool iso_layout = iso == 4;
        if (b.Pseg2 > (iso_layout ? 0xFF : 0x3F) || b.Tseg1 > (iso_layout ? 0xFF : 0x3F) ||
            b.Brp > (iso_layout ? 0x1FF : 0xFFF) || b.Sjw > (iso_layout ? 0x7F : 0xF))
            std::abort();
        if (p != b.Brp + 2u || p < first || b.clock != clock)
            std::abort();
        const uint64_t quanta = uint64_t(b.Pseg2) + b.Tseg1 + 4u;
        const uint64_t actual = clock / (uint64_t(p) * quanta);
        if (actual == 0 || (rate > actual ? rate - actual : actual - rate) * 2 >= actual)
            std::abort();
    }
    return 0;
}
