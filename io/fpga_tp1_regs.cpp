// User registers and buffers of the FPGA application: values travel as
// doubles, each access names its format and (numeric formats) a scale.
#include <cmath>
#include <cstring>
#include <limits>

#include "frame/saturate.h"
#include "host/msg.h"
#include "io/fpga_tp1_hw.h"
#include "io/zkio.h"

using namespace fpga_tp1;

namespace {

// Registers of 32 bits step by 16 bytes and 64-bit ones by 32, because a 64-bit value takes two
// words 16 bytes apart. The 64-bit buffers mix both steps: their control words go through at16,
// their data ports through at32. COMMIT and LATCH each name a pair of registers, the second 0x10
// higher, for groups 32 to 63.
constexpr uint32_t WRITE_REG = 0x1000, READ_REG = 0x2000, COMMIT = 0x3000, LATCH = 0x3020,
                   WRITE_BUF_CTRL = 0x4000, WRITE_BUF64_CTRL = 0x4400, READ_BUF_CTRL = 0xC000,
                   READ_BUF64_CTRL = 0xC400, WRITE_BUF_PORT = 0x40000, WRITE_BUF64_PORT = 0x40400,
                   READ_BUF_PORT = 0xC0000, READ_BUF64_PORT = 0xC0400, WRITE_REG64 = 0x140000,
                   READ_REG64 = 0x142000;
// Limits a special-purpose buffer read to 32768 elements. The count field is 16 bits wide and
// could report up to 65535, so the limit can take effect.
constexpr uint32_t SP_READ_BUF_MAX = 0x8000;

// Formats are compared after masking with 3, so higher bits are ignored: 5 acts as UNSIGNED. The
// scale applies to the two integer formats; FLOATING passes the number through unscaled.
enum : uint32_t { SIGNED = 0, UNSIGNED = 1, FLOATING = 2, NOTHING = 3 };

// A call whose value, scale or block of elements is a null pointer does
// nothing, as one with a special-purpose identifier the module does not
// define: it touches neither the module nor any output (and, as every
// numbered path, prints nothing). A null block for no elements is no block.
bool given(const void *value, const double *scale) { return value != nullptr && scale != nullptr; }
// The four lists run in parallel: entry k of each belongs to the same register, so one count
// covers them.
bool lists_given(uint32_t count, const void *regs, const void *values, const void *scales, const void *formats)
{
    return zkio_block_ok(regs, count) && zkio_block_ok(values, count) && zkio_block_ok(scales, count) &&
           zkio_block_ok(formats, count);
}
// The two lists of a mixed group, each for its count (`counts` may still
// need their cut to 256).
template <typename Regs, typename Values, typename Scales, typename Formats>
bool mixed_given(const uint32_t *counts, Regs regs, Values values, Scales scales, Formats formats)
{
    // The outer arrays are checked before the loop below indexes them.
    if (counts == nullptr || regs == nullptr || values == nullptr || scales == nullptr || formats == nullptr)
        return false;
    for (unsigned list = 0; list < 2; ++list)
        if (!lists_given(counts[list], regs[list], values[list], scales[list], formats[list]))
            return false;
    return true;
}

// Register and buffer numbers start at 1: at16(WRITE_REG, 3) is 0x1000 + 32 = 0x1020. Number 0
// would give an address 16 bytes below the area, so callers must pass 1 or more.
uint32_t at16(uint32_t area, uint32_t n) { return area + 16u * (n - 1u); }
// at32(READ_REG64, 2) is 0x142020; the upper word of that value then lies at 0x142030.
uint32_t at32(uint32_t area, uint32_t n) { return area + 32u * (n - 1u); }

// Integer formats multiply by the scale and saturate, so 2.5 with scale 4 is sent as 10 and a
// product beyond the type's range stops at its limit. A signed result keeps its bit pattern: -1
// becomes 0xFFFFFFFF. The callers filter out NOTHING first, so the default case serves FLOATING.
uint32_t to_raw32(double value, double scale, uint32_t format)
{
    switch (format & 3u) {
    case SIGNED: return static_cast<uint32_t>(zk_saturate<int32_t>(value * scale));
    case UNSIGNED: return fpga_tp1_conv_float_to_uint32(value * scale);
    default: return fpga_tp1_conv_float_to_single(value);
    }
}

uint64_t to_raw64(double value, double scale, uint32_t format)
{
    switch (format & 3u) {
    case SIGNED: return static_cast<uint64_t>(zk_saturate<int64_t>(value * scale));
    case UNSIGNED: return zk_saturate<uint64_t>(value * scale);
    // The double's own 64 bits are sent. memcpy copies them without breaking the aliasing rules.
    default: {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return bits;
    }
    }
}

double from_raw32(uint32_t raw, double scale, uint32_t format)
{
    switch (format & 3u) {
    case SIGNED: return double(static_cast<int32_t>(raw)) * scale;
    case UNSIGNED: return double(raw) * scale;
    default: {
        float f;
        std::memcpy(&f, &raw, sizeof f);
        return double(f);
    }
    }
}

// Integers beyond 2^53 may be rounded here, since a double has 53 bits of precision.
double from_raw64(uint64_t raw, double scale, uint32_t format)
{
    switch (format & 3u) {
    case SIGNED: return double(static_cast<int64_t>(raw)) * scale;
    case UNSIGNED: return double(raw) * scale;
    case FLOATING: {
        double d;
        std::memcpy(&d, &raw, sizeof d);
        return d;
    }
    // NOTHING does reach this function, unlike from_raw32, so the 64-bit reads store 0.0 where the
    // 32-bit ones leave the caller's value untouched.
    default: return 0.0;
    }
}

// 64-bit values: two 32-bit pairs 16 bytes apart, lower word first; the caller holds the lock.
uint64_t rd64_raw(uint32_t base, uint32_t offset)
{
    // The low word is read in a statement of its own because C++ does not fix the order in which
    // the operands of | are evaluated; in one expression the upper word could be read first.
    const uint64_t low = rd32_raw(base, offset);
    // The word is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    return uint64_t{rd32_raw(base, offset + 16)} << 32 | low;
}
void wr64_raw(uint32_t base, uint32_t offset, uint64_t v)
{
    wr32_raw(base, offset, static_cast<uint32_t>(v));
    wr32_raw(base, offset + 16, static_cast<uint32_t>(v >> 32));
}

// Latch or commit register and mask of a group; false for a group beyond 63,
// which has no bit in either register.
// Groups 0-63 have a bit in the two latch and two commit registers. A group
// call naming another does nothing at all: its reads would give the values
// of an older latch as if new, and its writes would wait unseen for the next
// commit of some other group.
bool group_ok(uint32_t group) { return group <= 63; }

// Group 37 gives area + 0x10 and mask 1 << 5 = 0x20. On false the two outputs stay unset, so
// callers must test the result before using them.
bool group_mask(uint32_t area, uint32_t group, uint32_t *reg, uint32_t *mask)
{
    if (!group_ok(group))
        return false;
    *reg = area + (group < 32 ? 0 : 0x10);
    *mask = 1u << (group % 32);
    return true;
}

void latch(uint32_t base, uint32_t group)
{
    uint32_t reg, mask;
    if (group_mask(LATCH, group, &reg, &mask))
        wr32(base, reg, mask);
}

void commit(uint32_t base, uint32_t group)
{
    uint32_t reg, mask;
    // Keeps the group's register writes ahead of the commit that makes them take effect.
    barrier();
    if (group_mask(COMMIT, group, &reg, &mask))
        wr32(base, reg, mask);
}

// Read-buffer request: control read, request written, count and status latched.
uint32_t request(uint32_t base, uint32_t control, uint32_t *status)
{
    (void)rd32(base, control);
    // The request must come before the read below, whose word carries the count in its upper half
    // and the status in bits 1 and 2: 0x00050002 means 5 elements and status 2. The status is
    // masked but not shifted, so it is 0, 2, 4 or 6.
    wr32(base, control, 1);
    const uint32_t c = rd32(base, control);
    *status = c & 0x6u;
    return c >> 16;
}

}  // namespace

uint32_t fpga_tp1_conv_float_to_uint32(double x) { return zk_saturate<uint32_t>(x); }

// Returns the bit pattern of the nearest single, not a converted integer: 1.0 gives 0x3F800000.
uint32_t fpga_tp1_conv_float_to_single(double x)
{
    const float f = static_cast<float>(x);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

void fpga_tp1_read_reg(uint32_t base, uint32_t reg, double *value, const double *scale, uint32_t format)
{
    // Format NOTHING needs no pointers because the register is still read but its word is dropped.
    if ((format & 3u) != NOTHING && !given(value, scale))
        return;
    barrier();
    uint32_t raw;
    {
        // The lock covers the bus access alone; conversion happens after it is released.
        zk_int_guard lock;
        raw = rd32_raw(base, at16(READ_REG, reg));
    }
    if ((format & 3u) != NOTHING)
        *value = from_raw32(raw, *scale, format);
}

// Format NOTHING gets no exemption here: both pointers are required, and 0.0 is stored.
void fpga_tp1_read_reg64(uint32_t base, uint32_t reg, double *value, const double *scale, uint32_t format)
{
    if (!given(value, scale))
        return;
    barrier();
    uint64_t raw;
    {
        // Both halves are read under one lock, so that no other access guarded by it falls between
        // them.
        zk_int_guard lock;
        raw = rd64_raw(base, at32(READ_REG64, reg));
    }
    *value = from_raw64(raw, *scale, format);
}

void fpga_tp1_write_reg(uint32_t base, uint32_t reg, const double *value, const double *scale, uint32_t format)
{
    // NOTHING must be turned away before the conversion, which would otherwise treat it as a
    // float.
    if ((format & 3u) == NOTHING || !given(value, scale))
        return;
    {
        zk_int_guard lock;
        wr32_raw(base, at16(WRITE_REG, reg), to_raw32(*value, *scale, format));
    }
    barrier();
}

void fpga_tp1_write_reg64(uint32_t base, uint32_t reg, const double *value, const double *scale, uint32_t format)
{
    if ((format & 3u) == NOTHING || !given(value, scale))
        return;
    // Converted before the lock is taken, so the lock is held for just the two word writes.
    const uint64_t raw = to_raw64(*value, *scale, format);
    zk_int_guard lock;
    wr64_raw(base, at32(WRITE_REG64, reg), raw);
}

void fpga_tp1_read_reg_grp(uint32_t base, uint32_t group, uint32_t count, const uint32_t *regs, double *values,
                           const double *scales, const uint32_t *formats)
{
    // Everything is checked before the latch, so a refused call leaves the previously latched
    // values in place.
    if (!group_ok(group) || !lists_given(count, regs, values, scales, formats))
        return;
    // The latch comes first so that the registers read afterwards belong to one moment. It is
    // written even for a count of 0.
    latch(base, group);
    for (uint32_t k = 0; k < count; ++k)
        fpga_tp1_read_reg(base, regs[k], &values[k], &scales[k], formats[k]);
}

void fpga_tp1_write_reg_grp(uint32_t base, uint32_t group, uint32_t count, const uint32_t *regs,
                            const double *values, const double *scales, const uint32_t *formats)
{
    if (!group_ok(group) || !lists_given(count, regs, values, scales, formats))
        return;
    for (uint32_t k = 0; k < count; ++k)
        fpga_tp1_write_reg(base, regs[k], &values[k], &scales[k], formats[k]);
    // One commit after the last write lets the group's values take effect together. A count of 0
    // still commits, which releases writes already waiting for this group.
    commit(base, group);
}

// List 0 holds 32-bit registers and list 1 64-bit ones, both read after a single latch. `counts`
// is also an output: a count of 300 reads 256 entries and is left at 256 for the caller.
void fpga_tp1_read_reg_grp_mixed(uint32_t base, uint32_t group, uint32_t counts[2], const uint32_t *const regs[2],
                                 double *const values[2], const double *const scales[2],
                                 const uint32_t *const formats[2])
{
    if (!group_ok(group) || !mixed_given(counts, regs, values, scales, formats))
        return;
    latch(base, group);
    for (unsigned list = 0; list < 2; ++list) {
        if (counts[list] > 256)
            counts[list] = 256;
        for (uint32_t k = 0; k < counts[list]; ++k) {
            if (list == 0)
                fpga_tp1_read_reg(base, regs[0][k], &values[0][k], &scales[0][k], formats[0][k]);
            else
                fpga_tp1_read_reg64(base, regs[1][k], &values[1][k], &scales[1][k], formats[1][k]);
        }
    }
}

void fpga_tp1_write_reg_grp_mixed(uint32_t base, uint32_t group, const uint32_t counts[2],
                                  const uint32_t *const regs[2], const double *const values[2],
                                  const double *const scales[2], const uint32_t *const formats[2])
{
    if (!group_ok(group) || !mixed_given(counts, regs, values, scales, formats))
        return;
    for (unsigned list = 0; list < 2; ++list) {
        // Maps a count into 1 to 256: 256 stays 256, 257 gives 1 and 300 gives 44. Zero is handled
        // apart because 0 - 1 wraps to 0xFFFFFFFF, which would come out as 256 entries. The
        // caller's counts are not changed.
        const uint32_t n = counts[list] == 0 ? 0 : (counts[list] - 1) % 256 + 1;
        for (uint32_t k = 0; k < n; ++k) {
            if (list == 0)
                fpga_tp1_write_reg(base, regs[0][k], &values[0][k], &scales[0][k], formats[0][k]);
            else
                fpga_tp1_write_reg64(base, regs[1][k], &values[1][k], &scales[1][k], formats[1][k]);
        }
    }
    // Committed after both lists, so that 32-bit and 64-bit values change together.
    commit(base, group);
}

namespace {

// A module may report more elements than the caller's array holds: only what
// fits is taken from the port (the rest stays in the FPGA) and reported.
template <typename Element>
void read_elements(uint32_t base, uint32_t control, uint32_t capacity, uint32_t *count, uint32_t *status,
                   Element element)
{
    uint32_t st;
    uint32_t n = request(base, control, &st);
    // With 1000 elements reported and room for 600, the loop and the returned count both use 600.
    if (n > capacity)
        n = capacity;
    // The callback runs once per element in rising order and has to take one element from the port
    // itself, since each port read moves the buffer on.
    for (uint32_t k = 0; k < n; ++k)
        element(k);
    *status = st;
    *count = n;
}

}  // namespace

void fpga_tp1_read_buf(uint32_t base, uint32_t buf, uint32_t *count, double *values, uint32_t capacity,
                       const double *scale, uint32_t format, uint32_t *status)
{
    // Format 3 stores no element: it needs neither a block nor a scale.
    const bool stores = (format & 3u) != NOTHING;
    // `count` is purely an output; the room in `values` comes from `capacity`. For NOTHING the
    // count and status are still fetched, with the count cut to `capacity`.
    if (count == nullptr || status == nullptr || (stores && (!zkio_block_ok(values, capacity) || scale == nullptr)))
        return;
    // The port address is the same for every element; successive reads deliver successive values.
    const uint32_t port = at16(READ_BUF_PORT, buf);
    read_elements(base, at16(READ_BUF_CTRL, buf), capacity, count, status, [&](uint32_t k) {
        if ((format & 3u) != NOTHING)  // format 3 neither reads nor stores
            values[k] = from_raw32(rd32(base, port), *scale, format);
    });
}

void fpga_tp1_read_buf64(uint32_t base, uint32_t buf, uint32_t *count, double *values, uint32_t capacity,
                         const double *scale, uint32_t format, uint32_t *status)
{
    if (count == nullptr || status == nullptr || !zkio_block_ok(values, capacity) || scale == nullptr)
        return;
    // Buffer 2 has its port at 0xC0420 but its control word at 0xC410, as the control words keep
    // the 16-byte step.
    const uint32_t port = at32(READ_BUF64_PORT, buf);
    read_elements(base, at16(READ_BUF64_CTRL, buf), capacity, count, status, [&](uint32_t k) {
        uint64_t raw;
        {
            // Taken per element, so a long buffer does not hold the lock throughout while the two
            // halves of a value stay together.
            zk_int_guard lock;
            raw = rd64_raw(base, port);
        }
        values[k] = from_raw64(raw, *scale, format);
    });
}

void fpga_tp1_write_buf(uint32_t base, uint32_t buf, uint32_t count, const double *values, const double *scale,
                        uint32_t format)
{
    if ((format & 3u) != NOTHING && (!zkio_block_ok(values, count) || scale == nullptr))
        return;
    // NOTHING sends no elements but still goes on to the control write below.
    if ((format & 3u) != NOTHING) {
        const uint32_t port = at16(WRITE_BUF_PORT, buf);
        for (uint32_t k = 0; k < count; ++k) {
            zk_int_guard lock;
            wr32_raw(base, port, to_raw32(values[k], *scale, format));
        }
    }
    // Written after the elements because it hands over what the port has received; it also happens
    // for a count of 0.
    wr32(base, at16(WRITE_BUF_CTRL, buf), 1);
}

void fpga_tp1_write_buf64(uint32_t base, uint32_t buf, uint32_t count, const double *values, const double *scale,
                          uint32_t format)
{
    // Unlike fpga_tp1_write_buf, NOTHING ends the call here, so the control word is not written
    // either.
    if ((format & 3u) == NOTHING || !zkio_block_ok(values, count) || scale == nullptr)
        return;
    const uint32_t port = at32(WRITE_BUF64_PORT, buf);
    for (uint32_t k = 0; k < count; ++k) {
        const uint64_t raw = to_raw64(values[k], *scale, format);
        zk_int_guard lock;
        wr64_raw(base, port, raw);
    }
    wr32(base, at16(WRITE_BUF64_CTRL, buf), 1);
}

// ---- special-purpose registers and buffers ----

void IoFpga_read_sp_reg(uint32_t base, double *value, uint32_t id)
{
    // Identifiers 0 and 1 can be read, 2 and 3 written. The identifier is checked before the
    // pointer, so an unknown one is reported even when `value` is null.
    if (id > 1) {
        msg_error_printf(MSG_MODULE, 347,
                         " (Module %d): Could not read special purpose register. Unknown register identifier "
                         "specified: %d.",
                         module_number(base), static_cast<int>(id));
        return;
    }
    if (value != nullptr)
        *value = double(rd32(base, id == 0 ? 0xE50 : 0xF40));
}

void IoFpga_write_sp_reg(uint32_t base, const double *value, uint32_t id)
{
    if (id != 2 && id != 3) {
        msg_error_printf(MSG_MODULE, 348,
                         " (Module %d): Could not write to special purpose register. Unknown register identifier "
                         "specified: %d.",
                         module_number(base), static_cast<int>(id));
        return;
    }
    if (value != nullptr)
        wr32(base, id == 2 ? 0xE40 : 0xF30, fpga_tp1_conv_float_to_uint32(*value));
}

void IoFpga_read_sp_buf(uint32_t base, double *values, uint32_t *count, uint32_t *status, uint32_t id)
{
    // Buffer 1 is the readable one; 0 and 2 are for writing.
    if (id != 1) {
        msg_error_printf(MSG_MODULE, 349,
                         " (Module %d): Could not read special purpose buffer. Unknown buffer identifier specified: "
                         "%d.",
                         module_number(base), static_cast<int>(id));
        return;
    }
    if (values == nullptr || count == nullptr || status == nullptr)
        return;
    // There is no capacity argument, so `values` must have room for SP_READ_BUF_MAX doubles
    // whatever the caller expects to receive. The words are unsigned and unscaled, and a double
    // holds each exactly.
    read_elements(base, 0xE70, SP_READ_BUF_MAX, count, status,
                  [&](uint32_t k) { values[k] = double(rd32(base, 0xE90)); });
}

void IoFpga_write_sp_buf(uint32_t base, const double *values, uint32_t count, uint32_t id)
{
    if (id != 0 && id != 2) {
        msg_error_printf(MSG_MODULE, 350,
                         " (Module %d): Could not write to special purpose buffer. Unknown buffer identifier "
                         "specified: %d.",
                         module_number(base), static_cast<int>(id));
        return;
    }
    if (!zkio_block_ok(values, count))
        return;
    // Control and port must come from the same identifier: 0xE60 with 0xE80 for buffer 0, 0xF50
    // with 0xF60 for buffer 2.
    const uint32_t control = id == 0 ? 0xE60 : 0xF50, port = id == 0 ? 0xE80 : 0xF60;
    // Values are saturated to 32 bits without a scale, so a negative one is sent as 0.
    for (uint32_t k = 0; k < count; ++k)
        wr32(base, port, fpga_tp1_conv_float_to_uint32(values[k]));
    // Follows the last element for the same reason as in fpga_tp1_write_buf, and is also written
    // when `count` is 0.
    wr32(base, control, 1);
}
