/*
 * Turns a chain of builder calls into one flat word sequence: operations first, then an end word
 * and the descriptor. Each call encodes its operands and appends them through op(), which also
 * records where the operation starts. Distances to the descriptor can't be known until the last
 * operation is in, so words() patches them into a copy and build() only serialises that result as
 * big-endian bytes. The order of calls is the order of operations in the program, while descriptor
 * fields may be set at any point before words() or build() runs.
 */
#include "pctools/hsvc_program_builder.h"

#include <bit>
#include <cmath>

namespace hostlink {

using namespace hsvc_layout;

namespace {

// Rows follow the enumerator order of hsvc_type; the columns are direct and through a pointer.
// Each base owns four consecutive opcodes, so the direct column jumps from 12 to 18 because 16 and
// 17 are the capture and downsampling operations.
constexpr uint32_t trigger_bases[8][2] = {
    {4, 38}, {8, 42}, {12, 46}, {18, 50}, {22, 54}, {26, 58}, {30, 62}, {34, 66},
};

unsigned type_width(hsvc_type t)
{
    switch (t) {
    case hsvc_type::flt64: return 8;
    case hsvc_type::int32:
    case hsvc_type::uint32:
    case hsvc_type::flt32: return 4;
    case hsvc_type::int16:
    case hsvc_type::uint16: return 2;
    default: return 1;
    }
}

// The bits of `v` as the type holds it, right-aligned. Integers go through
// 64 bits so that 2^31 reaches an int32 word as the most negative value.
uint64_t type_bits(hsvc_type t, double v)
{
    switch (t) {
    case hsvc_type::flt64: return std::bit_cast<uint64_t>(v);
    case hsvc_type::flt32: return std::bit_cast<uint32_t>(float(v));
    default: break;
    }
    // The mask drops the sign extension of negative values: -1 as int16 becomes 0xFFFF, not a full
    // word of ones. Fractions are cut off by the integer cast.
    uint64_t mask = type_width(t) == 4 ? 0xFFFFFFFFu : type_width(t) == 2 ? 0xFFFFu : 0xFFu;
    return uint64_t(int64_t(v)) & mask;
}

// Inverse of hsvc_chain_type_code(). Code 6 has no case of its own: it takes the default, as does
// any unlisted code, and is encoded as int32.
hsvc_type type_of_code(uint32_t code)
{
    switch (code) {
    case 2: return hsvc_type::flt32;
    case 4: return hsvc_type::flt64;
    case 8: return hsvc_type::int8;
    case 10: return hsvc_type::int16;
    case 14: return hsvc_type::uint8;
    case 16: return hsvc_type::uint16;
    case 18: return hsvc_type::uint32;
    default: return hsvc_type::int32;
    }
}

// A value in one word (its low-order part, or the high-order part when
// `high`), or two words for 64-bit floats.
void push_value(std::vector<uint32_t> &w, hsvc_type t, double v, bool high)
{
    uint64_t bits = type_bits(t, v);
    unsigned width = type_width(t);
    if (width == 8) {
        w.push_back(uint32_t(bits >> 32));
        w.push_back(uint32_t(bits));
    } else {
        // With `high`, an int16 value of 5 becomes 0x00050000 and an 8-bit one moves up 24 bits; a
        // 4-byte value shifts by 0, so both forms are the same.
        w.push_back(uint32_t(bits) << (high ? 32 - 8 * width : 0));
    }
}

void push_be32(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

}  // namespace

uint32_t hsvc_trigger_base(hsvc_type type, bool pointer)
{
    // The enumerator value is the row index, so a type added to or moved in hsvc_type needs the
    // same change in the table.
    return trigger_bases[unsigned(type)][pointer ? 1 : 0];
}

uint32_t hsvc_chain_type_code(hsvc_type type)
{
    switch (type) {
    case hsvc_type::flt32: return 2;
    case hsvc_type::flt64: return 4;
    case hsvc_type::int32: return 6;
    case hsvc_type::int8: return 8;
    case hsvc_type::int16: return 10;
    case hsvc_type::uint8: return 14;
    case hsvc_type::uint16: return 16;
    case hsvc_type::uint32: return 18;
    }
    return 0;
}

unsigned hsvc_var::list() const
{
    // Widths go from widest to narrowest, two lists each: a direct 4-byte variable is list 2, the
    // same through a pointer list 3. Any width other than 8, 4 or 2 counts as one byte.
    unsigned base = width == 8 ? 0 : width == 4 ? 2 : width == 2 ? 4 : 6;
    return base + (pointer ? 1 : 0);
}

hsvc_program_builder::hsvc_program_builder(hsvc_buffer kind) : kind_(kind)
{
    // The buffer operation has to be word 0, and the enumerator values are its opcodes.
    op(uint32_t(kind), {});
}

hsvc_program_builder &hsvc_program_builder::op(uint32_t code, const std::vector<uint32_t> &operands)
{
    // Recorded before the opcode is pushed, so words() finds the distance word at start + 1.
    starts_.push_back(uint32_t(ops_.size()));
    ops_.push_back(code);
    ops_.push_back(0);  // descriptor distance, filled in by build()
    ops_.insert(ops_.end(), operands.begin(), operands.end());
    return *this;
}

hsvc_program_builder &hsvc_program_builder::capture(const std::vector<hsvc_var> &vars, bool with_time)
{
    std::vector<uint32_t> counts(8, 0), operands;
    uint32_t bytes = with_time ? 8 : 0;
    // Operands are grouped by list, not kept in the caller's order; only entries of the same list
    // stay in the order given. Passing a 4-byte and then an 8-byte direct variable emits the
    // 8-byte address first, and the samples must be decoded accordingly.
    for (unsigned l = 0; l < 8; l++)
        for (const hsvc_var &v : vars)
            if (v.list() == l) {
                counts[l]++;
                operands.push_back(v.address);
                if (v.pointer)
                    operands.push_back(v.offset);
                bytes += v.stored_size();
            }
    counts.insert(counts.end(), operands.begin(), operands.end());
    // Each capture is rounded up on its own and added to the total: 12 bytes count as 16, and two
    // 4-byte captures as 16, not 8.
    sample_bytes_ += (bytes + 7) & ~7u;
    return op(with_time ? OP_CAPTURE_TS : OP_CAPTURE, counts);
}

hsvc_program_builder &hsvc_program_builder::downsampling(uint32_t factor, uint32_t countdown)
{
    return op(OP_DOWNSAMPLING, {factor, countdown});
}

hsvc_program_builder &hsvc_program_builder::set_descriptor_word(uint32_t index, uint32_t address)
{
    return op(OP_SET_DESC_WORD, {index, address});
}

hsvc_program_builder &hsvc_program_builder::post_trigger(const hsvc_trigger &t)
{
    std::vector<uint32_t> w;
    push_value(w, t.type, t.level, false);
    push_value(w, t.type, t.previous, false);
    w.push_back(t.address);
    if (t.pointer)
        w.push_back(t.offset);
    w.push_back(t.delay);
    // A direct int32 trigger gives 4 + 2 = 6 for rise and 7 for fall. A flt64 level and previous
    // value take two words each, which shifts the operands after them.
    return op(hsvc_trigger_base(t.type, t.pointer) + (t.rise ? 2 : 3), w);
}

hsvc_program_builder &hsvc_program_builder::pre_trigger(const hsvc_trigger &t)
{
    std::vector<uint32_t> w{t.post_count, t.pre_count};
    push_value(w, t.type, t.level, false);
    push_value(w, t.type, t.previous, true);  // the pre-trigger keeps it in the high-order part
    w.push_back(t.address);
    if (t.pointer)
        w.push_back(t.offset);
    return op(hsvc_trigger_base(t.type, t.pointer) + (t.rise ? 0 : 1), w);
}

namespace {

// The 8-byte level or previous-value field of a chain trigger.
void push_field(std::vector<uint32_t> &w, uint32_t code, double v)
{
    hsvc_type t = type_of_code(code);
    push_value(w, t, v, false);
    // Narrower types are padded to two words, so the fields after this one keep fixed positions
    // whatever the type.
    if (type_width(t) != 8)
        w.push_back(0);
}

}  // namespace

hsvc_program_builder &hsvc_program_builder::post_trigger_chain(const hsvc_chain_trigger &t)
{
    // Word numbers count from the opcode; op() supplies words 0 and 1.
    std::vector<uint32_t> w{0, 0, t.delay, 0};  // words 2-5
    push_field(w, t.type_code, t.level);       // 6-7
    w.push_back(t.rise ? 0 : 1);               // 8
    w.push_back(t.type_code);                  // 9
    push_field(w, t.type_code, t.previous);    // 10-11
    w.push_back(0);                            // 12-13
    w.push_back(0);
    w.push_back(uint32_t(t.offsets.size()));   // 14
    w.push_back(t.base);                       // 15
    w.insert(w.end(), t.offsets.begin(), t.offsets.end());
    return op(OP_POST_TRIGGER_CHAIN, w);
}

hsvc_program_builder &hsvc_program_builder::pre_trigger_chain(const hsvc_chain_trigger &t)
{
    std::vector<uint32_t> w{0, t.post_count, t.pre_count, 0};  // words 2-5
    push_field(w, t.type_code, t.level);                      // 6-7
    w.push_back(0);                                           // 8
    // Direction and type code sit at other positions than in the post-trigger form (9 and 14
    // instead of 8 and 9), so the two layouts can't share one encoder as they stand.
    w.push_back(t.rise ? 0 : 1);                              // 9
    push_field(w, t.type_code, t.previous);                   // 10-11
    w.push_back(0);                                           // 12-13
    w.push_back(0);
    w.push_back(t.type_code);                                 // 14
    w.push_back(uint32_t(t.offsets.size()));                  // 15
    w.push_back(t.base);                                      // 16
    w.insert(w.end(), t.offsets.begin(), t.offsets.end());
    return op(OP_PRE_TRIGGER_CHAIN, w);
}

hsvc_program_builder &hsvc_program_builder::skip_word()
{
    // Bypasses op(), so the word gets no start entry and no distance. Later operations still
    // resolve correctly, since their starts come from the current length.
    ops_.push_back(SKIP_WORD);
    return *this;
}

std::vector<uint32_t> hsvc_program_builder::words() const
{
    std::vector<uint32_t> w = ops_;
    // The descriptor follows the end word, hence + 1. Distances count from the distance word
    // itself: a ring with one direct 4-byte capture has 2 + 11 operation words, so the descriptor
    // is at 14 and the distances are 13 and 11.
    uint32_t desc = uint32_t(w.size()) + 1;
    for (uint32_t s : starts_)
        w[s + 1] = desc - (s + 1);
    w.push_back(OP_END);
    const hsvc_descriptor &d = desc_;
    // Words not assigned below stay zero, among them the trigger write position.
    uint32_t dw[DESC_WORDS] = {};
    dw[D_START] = d.start;
    dw[D_END] = d.end;
    dw[D_WRITE] = d.write.value_or(d.start);
    dw[D_READ] = d.read.value_or(kind_ == hsvc_buffer::stream ? d.end : 0);
    dw[D_STATE] = d.state;
    dw[D_TRIGGER_STATE] = d.trigger_state;
    dw[D_SAMPLE_SIZE] = d.sample_size.value_or(sample_bytes_);
    dw[D_FLAGS] = d.flags;
    dw[D_MIRROR] = d.mirror;
    dw[D_MIRROR_COUNT] = d.mirror_count;
    dw[D_TAG] = d.tag;
    w.insert(w.end(), dw, dw + DESC_WORDS);
    return w;
}

std::vector<uint8_t> hsvc_program_builder::build() const
{
    std::vector<uint8_t> out;
    for (uint32_t v : words())
        push_be32(out, v);
    return out;
}

uint32_t hsvc_be32(const uint8_t *p)
{
    // Widening before the shift keeps a top byte of 0x80 or more from overflowing a signed int.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint16_t hsvc_be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

uint64_t hsvc_be64(const uint8_t *p)
{
    return uint64_t(hsvc_be32(p)) << 32 | hsvc_be32(p + 4);
}

}  // namespace hostlink
