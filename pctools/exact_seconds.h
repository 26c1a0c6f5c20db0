// A count of ticks as seconds with a fixed number of decimals, computed in
// integers: a sum of doubles drops the last ticks of a large count.
#pragma once

#include <cstdint>
#include <string>

namespace hostlink {

// hi * 2^32 + low ticks (low may carry into the high word) at `per_second`
// ticks a second, as "S.DDD" with `decimals` digits rounded to the nearest.
// Takes up to 10 GHz and nine decimals; the whole seconds must fit 64 bits.
// No 128-bit type: the 32-bit PowerPC build has none.
std::string exact_seconds(uint32_t hi, uint64_t low, uint64_t per_second, unsigned decimals);

}  // namespace hostlink
