// A sweep of one configuration setter over the values a careless caller
// gives (0, the largest it takes, one past it, 0xFFFF, 0xFFFFFFFF, -1), then
// back to its normal value: each call changes no bit outside the setter's
// own fields, a refused value changes nothing, and the normal value brings
// every register back to what it was.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

struct field_case {
    const char *name;
    std::function<uint32_t(int64_t)> set;  // the driver's error bits (0 from a setter that clips)
    std::map<uint32_t, uint32_t> fields;   // register offset -> the bits the setter owns there
    int64_t normal, max;
    std::function<bool(int64_t)> refused = [](int64_t) { return false; };
    uint32_t refused_bits = 0;
};

using register_snapshot = std::map<uint32_t, uint16_t>;

inline void field_sweep(const field_case &c, const std::function<register_snapshot()> &snapshot)
{
    SCOPED_TRACE(c.name);
    register_snapshot start;
    for (int64_t v : {c.normal, int64_t{0}, c.max, c.max + 1, int64_t{0xFFFF}, int64_t{0xFFFFFFFF}, int64_t{-1}}) {
        SCOPED_TRACE(v);
        const register_snapshot before = snapshot();
        const bool refused = c.refused(v);
        EXPECT_EQ(c.set(v), refused ? c.refused_bits : 0u);
        const register_snapshot after = snapshot();
        for (const auto &[offset, value] : before) {
            const auto own = c.fields.find(offset);
            const uint32_t others = refused || own == c.fields.end() ? 0xFFFFu : ~own->second & 0xFFFFu;
            EXPECT_EQ(after.at(offset) & others, value & others) << std::hex << "register 0x" << offset;
        }
        if (start.empty())
            start = after;
    }
    EXPECT_EQ(c.set(c.normal), 0u);
    const register_snapshot end = snapshot();
    for (const auto &[offset, value] : start)
        EXPECT_EQ(end.at(offset), value) << std::hex << "register 0x" << offset << " back at the normal value";
}
