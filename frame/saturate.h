// A floating-point value converted to an integer type the way a caller's
// number may safely be: truncated toward zero into the type's range, the
// ends for values past it (infinities included), 0 for NaN. A plain cast of
// such a value is undefined and differs between the host and the board.
#pragma once

#include <cmath>
#include <limits>

template <typename T>
T zk_saturate(double x)
{
    constexpr double lo = double(std::numeric_limits<T>::min());
    constexpr double hi = double(std::numeric_limits<T>::max());
    if (std::isnan(x))
        return 0;
    if (x <= lo)
        return std::numeric_limits<T>::min();
    if (x >= hi)  // hi rounds up to 2^63 / 2^64 for 64-bit types
        return std::numeric_limits<T>::max();
    return static_cast<T>(x);
}
