// Checks of a host-service program before it is attached: the program runs
// at interrupt level and comes from an unauthenticated host, so its shape is
// proved once here and the interpreter only has to guard what the host may
// still change later (working fields, descriptor words, pointer variables).
#include <array>

#include "host/hsvc.h"
#include "platform/memory.h"

namespace {

constexpr uint8_t LEN_VARIABLE = 0xFF;

struct op_info {
    uint8_t length;      // words, LEN_VARIABLE for capture and chain triggers, 0 = no operation
    uint8_t value_size;  // typed triggers: bytes of the variable
    bool pointer;        // typed triggers: variable reached through a pointer
    bool pre;            // typed triggers: pre-trigger form
};

constexpr std::array<op_info, HSVC_NUM_OPCODES> op_table = [] {
    std::array<op_info, HSVC_NUM_OPCODES> t{};
    t[HSVC_OP_LIN_BUFFER] = t[HSVC_OP_RING_BUFFER] = t[HSVC_OP_STREAM_BUFFER] = {2, 0, false, false};
    t[HSVC_OP_DATA_CAPTURE] = t[HSVC_OP_DATA_CAPTURE_TS] = {LEN_VARIABLE, 0, false, false};
    t[HSVC_OP_PRE_TRIGGER_TS] = t[HSVC_OP_POST_TRIGGER_TS] = {LEN_VARIABLE, 0, false, false};
    t[HSVC_OP_DOWNSAMPLING] = t[HSVC_OP_SET_GLOBAL_FROM_POINTER] = {4, 0, false, false};
    // Pre: counts, level, previous value, address [, offset]; post: level,
    // previous value, address [, offset], delay. A 64-bit float takes two words.
#define HSVC_TRIGGER_LENGTHS(name, base, type, ptr)                                            \
    {                                                                                          \
        constexpr uint8_t w = sizeof(type) == 8 ? 2 : 1, s = sizeof(type);                     \
        t[(base) + HSVC_TRIG_PRE_RISE] = t[(base) + HSVC_TRIG_PRE_FALL] = {uint8_t(5 + 2 * w + (ptr)), s, ptr, true}; \
        t[(base) + HSVC_TRIG_POST_RISE] = t[(base) + HSVC_TRIG_POST_FALL] = {uint8_t(4 + 2 * w + (ptr)), s, ptr, false}; \
    }
    HSVC_TRIGGER_TYPES(HSVC_TRIGGER_LENGTHS)
#undef HSVC_TRIGGER_LENGTHS
    return t;
}();

constexpr uint32_t capture_size[8] = {8, 8, 4, 4, 2, 2, 2, 2};  // bytes stored per entry
constexpr uint32_t variable_size[8] = {8, 8, 4, 4, 2, 2, 1, 1};  // bytes read per entry

uint32_t chain_value_size(uint32_t type)
{
    switch (type) {
    case HSVC_TYPE_FLT64: return 8;
    case HSVC_TYPE_FLT32:
    case HSVC_TYPE_INT32:
    case HSVC_TYPE_UINT32: return 4;
    case HSVC_TYPE_INT16:
    case HSVC_TYPE_UINT16: return 2;
    case HSVC_TYPE_INT8:
    case HSVC_TYPE_UINT8: return 1;
    default: return 0;  // never read
    }
}

inline bool readable(uint32_t addr, uint32_t len)
{
    return board::range_ok(addr, len, board::READ);
}

// The fixed addresses an operation names: variables, pointer variables,
// chain bases. What pointers hold is only known at run time.
hsvc_program_error check_addresses(const be32 *op, uint32_t len)
{
    uint32_t code = op[0];
    if (code == HSVC_OP_DATA_CAPTURE || code == HSVC_OP_DATA_CAPTURE_TS) {
        const be32 *a = op + 10;
        for (unsigned l = 0; l < 8; l++) {
            bool through_pointer = l & 1;
            for (uint32_t n = op[2 + l]; n; n--, a += through_pointer ? 2 : 1)
                if (!readable(*a, through_pointer ? 4 : variable_size[l]))
                    return HSVC_PROGRAM_BAD_ADDRESS;
        }
        return HSVC_PROGRAM_OK;
    }
    if (code == HSVC_OP_SET_GLOBAL_FROM_POINTER)
        return readable(op[3], 4) ? HSVC_PROGRAM_OK : HSVC_PROGRAM_BAD_ADDRESS;
    if (code == HSVC_OP_PRE_TRIGGER_TS || code == HSVC_OP_POST_TRIGGER_TS) {
        bool pre = code == HSVC_OP_PRE_TRIGGER_TS;
        uint32_t n = op[pre ? 15 : 14], base = op[pre ? 16 : 15];
        uint32_t size = n ? 4 : chain_value_size(op[pre ? 14 : 9]);
        return size == 0 || readable(base, size) ? HSVC_PROGRAM_OK : HSVC_PROGRAM_BAD_ADDRESS;
    }
    const op_info &info = op_table[code];
    if (info.value_size) {
        // The address is the last word but one (post) or the last (pre), less the offset.
        uint32_t at = len - (info.pre ? 1 : 2) - (info.pointer ? 1 : 0);
        return readable(op[at], info.pointer ? 4 : info.value_size) ? HSVC_PROGRAM_OK : HSVC_PROGRAM_BAD_ADDRESS;
    }
    return HSVC_PROGRAM_OK;
}

// Bytes one capture operation writes, padded to 8 as the write address is.
uint64_t capture_bytes(const be32 *op)
{
    uint64_t bytes = uint32_t(op[0]) == HSVC_OP_DATA_CAPTURE_TS ? 8 : 0;
    for (unsigned l = 0; l < 8; l++)
        bytes += uint64_t(uint32_t(op[2 + l])) * capture_size[l];
    return (bytes + 7) & ~uint64_t(7);
}

}  // namespace

uint32_t hsvc_operation_length(const be32 *op, uint32_t avail)
{
    if (avail == 0)
        return 0;
    uint32_t code = op[0];
    if (code >= HSVC_NUM_OPCODES)
        return 0;
    uint8_t len = op_table[code].length;
    if (len != LEN_VARIABLE)
        return len;
    uint64_t total;
    if (code == HSVC_OP_DATA_CAPTURE || code == HSVC_OP_DATA_CAPTURE_TS) {
        if (avail < 10)
            return 10;
        total = 10;
        for (unsigned l = 0; l < 8; l++)
            total += uint64_t(uint32_t(op[2 + l])) * ((l & 1) ? 2 : 1);
    } else {
        bool pre = code == HSVC_OP_PRE_TRIGGER_TS;
        uint32_t fixed = pre ? 17 : 16;
        if (avail < fixed)
            return fixed;
        total = fixed + uint64_t(uint32_t(op[pre ? 15 : 14]));
    }
    return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(total);
}

hsvc_program_check hsvc_program_validate(const void *program, uint32_t bytes)
{
    const auto *w = static_cast<const be32 *>(program);
    // At least one buffer operation, the end word and the descriptor.
    if (bytes % 4 != 0 || bytes / 4 < 2 + 1 + HSVC_DESC_WORDS)
        return {HSVC_PROGRAM_BAD_SIZE, 0, 0};
    uint32_t words = bytes / 4;

    uint32_t first = w[0];
    if (first != HSVC_OP_LIN_BUFFER && first != HSVC_OP_RING_BUFFER && first != HSVC_OP_STREAM_BUFFER)
        return {HSVC_PROGRAM_BAD_FIRST_OP, 0, 0};
    // The first operation names the descriptor; the end word lies just before it.
    uint64_t desc = 1 + uint64_t(uint32_t(w[1]));
    if (desc < 3 || desc + HSVC_DESC_WORDS > words)
        return {HSVC_PROGRAM_BAD_DESCRIPTOR, 1, 0};
    uint32_t end_word = uint32_t(desc) - 1;

    uint64_t run_bytes = 0;
    uint32_t i = 0;
    for (;;) {
        uint32_t code = w[i];
        if (i == end_word) {
            if (code != HSVC_OP_END)
                return {HSVC_PROGRAM_NO_END, i, 0};
            break;
        }
        if (code == HSVC_OP_END)
            return {HSVC_PROGRAM_BAD_DESCRIPTOR, 1, 0};  // ends before its descriptor
        if (code == HSVC_SKIP_WORD) {
            // Only ever in front of an operation.
            if (i + 1 >= end_word || uint32_t(w[i + 1]) == HSVC_OP_END || uint32_t(w[i + 1]) == HSVC_SKIP_WORD)
                return {HSVC_PROGRAM_UNKNOWN_OP, i, 0};
            i++;
            continue;
        }
        uint32_t avail = end_word - i;  // words before the end word
        uint32_t len = hsvc_operation_length(w + i, avail);
        if (len == 0)
            return {HSVC_PROGRAM_UNKNOWN_OP, i, 0};
        if (len > avail)
            return {HSVC_PROGRAM_OP_PAST_END, i, 0};
        if (i + 1 + uint64_t(uint32_t(w[i + 1])) != desc)
            return {HSVC_PROGRAM_BAD_DESCRIPTOR, i + 1, 0};
        if (code == HSVC_OP_SET_GLOBAL_FROM_POINTER && uint32_t(w[i + 2]) >= HSVC_DESC_WORDS)
            return {HSVC_PROGRAM_BAD_WORD_INDEX, i + 2, 0};
        if (hsvc_program_error e = check_addresses(w + i, len); e != HSVC_PROGRAM_OK)
            return {e, i, 0};
        if (code == HSVC_OP_DATA_CAPTURE || code == HSVC_OP_DATA_CAPTURE_TS)
            run_bytes += capture_bytes(w + i);
        i += len;
    }

    const auto *d = reinterpret_cast<const hsvc_buffer_descriptor *>(w + desc);
    uint32_t index = uint32_t(desc);
    uint32_t count = d->mirror_count;
    if (count > HSVC_DESC_WORDS || (count && !board::range_ok(d->mirror, 4 * count, board::WRITE)))
        return {HSVC_PROGRAM_BAD_MIRROR, index + 9, 0};
    uint32_t start = d->start, limit = d->end, wr = d->write, rd = d->read;
    if (start > limit || !board::range_ok(start, limit - start, board::WRITE) || wr < start || wr > limit)
        return {HSVC_PROGRAM_BAD_BUFFER, index, 0};
    if (first == HSVC_OP_STREAM_BUFFER && (rd < start || rd > limit))
        return {HSVC_PROGRAM_BAD_BUFFER, index + 3, 0};
    if (run_bytes > uint32_t(d->sample_size))
        return {HSVC_PROGRAM_BAD_SAMPLE_SIZE, index + 6, 0};
    return {HSVC_PROGRAM_OK, 0, i};
}

const char *hsvc_program_error_text(hsvc_program_error error)
{
    switch (error) {
    case HSVC_PROGRAM_OK: return "program accepted";
    case HSVC_PROGRAM_BAD_SIZE: return "program size is not a whole number of words or too short";
    case HSVC_PROGRAM_BAD_FIRST_OP: return "program does not start with a buffer operation";
    case HSVC_PROGRAM_UNKNOWN_OP: return "unknown operation";
    case HSVC_PROGRAM_OP_PAST_END: return "operation runs past the end of the program";
    case HSVC_PROGRAM_NO_END: return "no end word before the buffer descriptor";
    case HSVC_PROGRAM_BAD_DESCRIPTOR: return "descriptor distance does not name the buffer descriptor";
    case HSVC_PROGRAM_BAD_WORD_INDEX: return "descriptor word index above 13";
    case HSVC_PROGRAM_BAD_MIRROR: return "mirror count above 14 or mirror outside writable memory";
    case HSVC_PROGRAM_BAD_BUFFER: return "buffer outside writable memory or write/read address outside the buffer";
    case HSVC_PROGRAM_BAD_SAMPLE_SIZE: return "sample size smaller than one run's capture";
    case HSVC_PROGRAM_BAD_ADDRESS: return "variable address outside the memory map";
    }
    return "unknown program error";
}
