#include "pctools/exact_seconds.h"

#include <cstdio>

namespace hostlink {

std::string exact_seconds(uint32_t hi, uint64_t low, uint64_t per_second, unsigned decimals)
{
    if (per_second == 0)
        return "";
    // Long division by half words: a remainder below the rate, moved up by
    // 16 bits, stays within 64 bits for any rate up to 2^48.
    const uint64_t top = uint64_t(hi) + (low >> 32);
    uint64_t seconds = top / per_second, rest = top % per_second;
    for (int shift = 16; shift >= 0; shift -= 16) {
        rest = rest << 16 | (low >> shift & 0xFFFFu);
        seconds = seconds << 16 | rest / per_second;
        rest %= per_second;
    }
    uint64_t scale = 1;
    for (unsigned i = 0; i < decimals; i++)
        scale *= 10;
    uint64_t fraction = (rest * scale + per_second / 2) / per_second;
    if (fraction >= scale) {
        seconds++;
        fraction -= scale;
    }
    char b[48];
    if (decimals == 0)
        std::snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(seconds));
    else
        std::snprintf(b, sizeof b, "%llu.%0*llu", static_cast<unsigned long long>(seconds), int(decimals),
                      static_cast<unsigned long long>(fraction));
    return b;
}

}  // namespace hostlink
