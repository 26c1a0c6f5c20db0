// Building host-service programs as the PC tool does: a buffer operation,
// further operations, the end word and the 14-word buffer descriptor, all
// written as 32-bit big-endian words. Every operation's descriptor distance
// is filled in by build().
//
//     hostlink::hsvc_program_builder b(hostlink::hsvc_buffer::ring);
//     b.capture({hostlink::hsvc_var::direct(4, addr_of_x)});
//     b.descriptor().start = buf; b.descriptor().end = buf + 800; ...
//     std::vector<uint8_t> words = b.build();
//
// The PC tool knows the format on its own: nothing here includes the image.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace hostlink {

namespace hsvc_layout {
constexpr uint32_t DESC_WORDS = 14;
constexpr uint32_t OP_END = 0, OP_LIN = 1, OP_RING = 2, OP_STREAM = 3, OP_CAPTURE = 16, OP_DOWNSAMPLING = 17,
                   OP_SET_DESC_WORD = 70, OP_CAPTURE_TS = 71, OP_PRE_TRIGGER_CHAIN = 74, OP_POST_TRIGGER_CHAIN = 75;
constexpr uint32_t SKIP_WORD = 0xFFFFFFFFu;
// descriptor word indexes
constexpr uint32_t D_START = 0, D_END = 1, D_WRITE = 2, D_READ = 3, D_STATE = 4, D_TRIGGER_STATE = 5,
                   D_SAMPLE_SIZE = 6, D_TRIGGER_WRITE = 7, D_FLAGS = 8, D_MIRROR = 9, D_MIRROR_COUNT = 10,
                   D_TAG = 11, D_TRIGGER_MAT = 12, D_TRIGGER_MIT = 13;
}  // namespace hsvc_layout

enum class hsvc_buffer : uint32_t { linear = 1, ring = 2, stream = 3 };

// The eight trigger types, in the order of their opcode bases.
enum class hsvc_type { int32, flt32, uint32, flt64, int16, uint16, int8, uint8 };

// Opcode base of a typed trigger (+0 pre rise, +1 pre fall, +2 post rise, +3 post fall).
uint32_t hsvc_trigger_base(hsvc_type type, bool pointer);
// Type code of the chain triggers (2 flt32, 4 flt64, 6 int32, 8 int8, 10 int16, 14 uint8, 16 uint16, 18 uint32).
uint32_t hsvc_chain_type_code(hsvc_type type);

// One entry of a capture: `width` 8, 4, 2 or 1 bytes, at an address or
// through a pointer variable plus offset. (An 8-bit value is captured as 16
// bits: zero-extended directly, sign-extended through a pointer.)
struct hsvc_var {
    uint32_t width = 4;
    bool pointer = false;
    uint32_t address = 0;  // variable, or pointer variable
    uint32_t offset = 0;

    static hsvc_var direct(uint32_t width, uint32_t address) { return {width, false, address, 0}; }
    static hsvc_var through(uint32_t width, uint32_t pointer_variable, uint32_t offset)
    {
        return {width, true, pointer_variable, offset};
    }
    // Capture list 0..7 of this entry.
    unsigned list() const;
    // Bytes it takes in the buffer.
    uint32_t stored_size() const { return width == 1 ? 2 : width; }
};

// Trigger values travel as doubles: every value of the eight types is exact.
struct hsvc_trigger {
    hsvc_type type = hsvc_type::int32;
    bool pointer = false;
    bool rise = true;
    double level = 0;
    double previous = 0;    // what the first edge test compares with
    uint32_t address = 0;   // variable, or pointer variable
    uint32_t offset = 0;    // through a pointer
    uint32_t delay = 0;     // post-trigger: runs skipped after the event
    uint32_t post_count = 0;  // pre-trigger: runs captured after the event
    uint32_t pre_count = 0;   // pre-trigger: runs captured before the edge is armed
};

// A chain trigger (opcodes 74 and 75): the variable at base, or reached by
// following `offsets` (a := value at a + offset).
struct hsvc_chain_trigger {
    uint32_t type_code = 6;
    bool rise = true;
    double level = 0;
    double previous = 0;
    uint32_t base = 0;
    std::vector<uint32_t> offsets;
    uint32_t delay = 0;       // post
    uint32_t post_count = 0;  // pre
    uint32_t pre_count = 0;   // pre
};

struct hsvc_descriptor {
    uint32_t start = 0, end = 0;
    std::optional<uint32_t> write;  // default: start
    std::optional<uint32_t> read;   // default: end for stream buffers (filled once unless read moves on), else 0
    uint32_t state = 0;
    uint32_t trigger_state = 1;     // post: armed; pre: waiting
    std::optional<uint32_t> sample_size;  // default: what one run writes
    uint32_t flags = 0;
    uint32_t mirror = 0;
    uint32_t mirror_count = 0;
    uint32_t tag = 0;  // word 11: the target neither reads nor writes it, the mirror carries it back
};

class hsvc_program_builder {
public:
    explicit hsvc_program_builder(hsvc_buffer kind);

    hsvc_program_builder &capture(const std::vector<hsvc_var> &vars, bool with_time = false);
    hsvc_program_builder &downsampling(uint32_t factor, uint32_t countdown = 1);
    hsvc_program_builder &set_descriptor_word(uint32_t index, uint32_t address);
    hsvc_program_builder &post_trigger(const hsvc_trigger &t);
    hsvc_program_builder &pre_trigger(const hsvc_trigger &t);
    hsvc_program_builder &post_trigger_chain(const hsvc_chain_trigger &t);
    hsvc_program_builder &pre_trigger_chain(const hsvc_chain_trigger &t);
    // A -1 word, skipped by the interpreter, before the next operation.
    hsvc_program_builder &skip_word();

    hsvc_descriptor &descriptor() { return desc_; }

    // Bytes one run writes into the buffer (each capture padded to 8).
    uint32_t sample_bytes() const { return sample_bytes_; }
    // The program: operations, end word, descriptor, as big-endian bytes.
    std::vector<uint8_t> build() const;
    // Words of build(), native values (for tests that patch a word).
    std::vector<uint32_t> words() const;
    // Word index of the descriptor in build().
    uint32_t descriptor_index() const { return uint32_t(ops_.size()) + 1; }
    // Word index where each operation starts (the buffer operation is 0).
    const std::vector<uint32_t> &operation_starts() const { return starts_; }

private:
    hsvc_program_builder &op(uint32_t code, const std::vector<uint32_t> &operands);

    std::vector<uint32_t> ops_;      // operation words; distance words patched in build()
    std::vector<uint32_t> starts_;   // opcode word index of each operation
    hsvc_buffer kind_;
    hsvc_descriptor desc_;
    uint32_t sample_bytes_ = 0;
};

// Reads the big-endian words of a buffer or mirror the way the PC tool does.
uint32_t hsvc_be32(const uint8_t *p);
uint16_t hsvc_be16(const uint8_t *p);
uint64_t hsvc_be64(const uint8_t *p);

}  // namespace hostlink
