// The size of a list's ring and of its sample, from its configuration: the
// image sizes its rings so, and the PC tool checks a pre-trigger and a list
// against the same bounds before it sends anything (the image answers a ring
// it cannot make, or a sample too large, with a bare code).
#pragma once

#include <cmath>
#include <cstdint>

enum : uint32_t {
    ZKDAQ_RECORD_HEADER = 28,     // sequence, reserved, length, type, version, tick, time stamp
    ZKDAQ_RING_BYTES = 0x20000u,  // what sizes a ring before its pre-trigger slots
    ZKDAQ_RING_MIN_SLOTS = 8,
    ZKDAQ_MAX_ELEMENT = 0x100000u,  // one sample's bytes
    // A ring larger than this is refused: it would take the heap of every
    // other list (pre-trigger slots are not bounded by the sizing above).
    ZKDAQ_RING_MAX_BYTES = 0x1000000u,
};

// A count from a double: 0 below 1 (and for NaN), saturated at the top.
inline uint32_t zkdaq_to_u32(double x)
{
    if (!(x >= 1.0))
        return 0;
    if (x >= 4294967296.0)
        return 0xFFFFFFFFu;
    return uint32_t(x);
}

inline uint32_t zkdaq_stride(uint32_t element_size) { return (element_size + 7u) & ~7u; }

// The service steps a start delay below 0 reaches back, at the service
// group's period.
inline uint32_t zkdaq_pretrigger_steps(double start_delay, double group_period)
{
    return zkdaq_to_u32((1e-9 - start_delay) / (group_period - 1e-9));
}

// Pre-trigger samples of a list recording every `divider`-th of `steps`
// service steps (-1: none), and the steps left over; refused when so many
// samples could not be kept anyway (never the "none" value).
struct zkdaq_pretrigger {
    int32_t samples = -1;
    uint32_t remainder = 0xFFFFFFFFu;
    bool refused = false;
};
inline zkdaq_pretrigger zkdaq_pretrigger_of(uint32_t steps, uint32_t divider)
{
    if (steps / divider >= 0x7FFFFFFFu)
        return {-1, 0xFFFFFFFFu, true};
    return {int32_t(steps / divider), steps % divider, false};
}

// The slot count for a ring of `element` data bytes per record at the
// period and divider, with the pre-trigger samples; 0 when that ring is
// beyond the limit.
inline uint32_t zkdaq_ring_slots(double period, uint32_t divider, uint64_t element, int32_t pretrigger,
                                 uint32_t remainder)
{
    uint64_t n = zkdaq_to_u32(std::ceil(0.4 / (period * double(divider ? divider : 1))));
    if (n < 100)
        n = 100;
    if (element && n * element > ZKDAQ_RING_BYTES)
        n = ZKDAQ_RING_BYTES / element;
    if (n < ZKDAQ_RING_MIN_SLOTS)
        n = ZKDAQ_RING_MIN_SLOTS;
    if (pretrigger != -1)
        n += uint64_t(uint32_t(pretrigger)) + (remainder ? 1 : 0);
    // Counted in 64 bits: a ring that cannot be made is refused, never wrapped.
    const uint64_t stride = zkdaq_stride(uint32_t(element + ZKDAQ_RECORD_HEADER));
    if (n > 0xFFFFFFFFu || n * stride > ZKDAQ_RING_MAX_BYTES)
        return 0;
    return uint32_t(n);
}
