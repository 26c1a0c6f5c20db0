#include "testrun/reslock.h"

#include <bit>
#include <cstring>

#include "frame/intlock.h"

uint32_t qsx_lock_nesting_depth = 0;
double nan_ref = std::bit_cast<double>(ZKQSX_NAN_BITS);

int qsx_lock_ressource_hblib(int, uint32_t *state)
{
    if (qsx_lock_nesting_depth == 0)
        *state = zk_int_lock();
    ++qsx_lock_nesting_depth;
    return 0;
}

int qsx_unlock_ressource_hblib(int, uint32_t *state)
{
    if (qsx_lock_nesting_depth == 0)
        return 0;  // an unlock without its lock leaves the interrupts alone
    if (--qsx_lock_nesting_depth == 0)
        zk_int_unlock(*state);
    return 0;
}

int zkqsx_isnan(double x)
{
    // The callers' reference is the one marker, whatever 0.0 / 0.0 gives here.
    nan_ref = std::bit_cast<double>(ZKQSX_NAN_BITS);
    return std::memcmp(&x, &nan_ref, sizeof x) == 0;
}
