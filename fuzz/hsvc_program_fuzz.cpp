// Host-service programs from a hostile host: the bytes are offered to the
// add path as a program (checked on its copy), and an accepted program is
// run in services 0 and 1 while further input words overwrite words of the
// copy, as the host's write commands may. Neither may read or write outside
// the board memory map or crash.
//
// Input: byte 0 flags (bit 0: aim the descriptor and the variable addresses
// at a scratch area so that programs get past the checks), bytes 1-2 program
// length in words, the program, then (word index, value) pairs of later writes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/heap.h"
#include "host/hsvc.h"
#include "kernel/ts.h"
#include "platform/memory.h"
#include "support/board_up.h"

namespace {

constexpr uint32_t SCRATCH_BYTES = 4096;
constexpr uint32_t MAX_WORDS = 1024;

// All in host memory, so that whatever a program does with them stays there.
uint8_t *scratch;    // buffers and mirrors
uint8_t *source;     // where the host writes the program
uint8_t *variables;  // 256 bytes of application variables
uint32_t pointer_variable;  // board address of a pointer variable aimed at them

// Folds a word into the scratch area or the variables, keeping its low bits.
uint32_t aim(uint32_t v, bool at_variables)
{
    if (at_variables)
        return (v & 1) ? pointer_variable : board::addr(variables) + (v % 248);
    return board::addr(scratch) + (v % SCRATCH_BYTES);
}

void aim_program(uint8_t *p, uint32_t words)
{
    auto word = [p](uint32_t i) { return load_be32(p + 4 * i); };
    auto set = [p](uint32_t i, uint32_t v) { store_be32(p + 4 * i, v); };
    uint64_t desc = 1 + uint64_t(word(1));
    if (desc + HSVC_DESC_WORDS <= words) {
        uint32_t d = uint32_t(desc);
        uint32_t start = aim(word(d), false);
        uint32_t end = start + word(d + 1) % (board::addr(scratch) + SCRATCH_BYTES - start + 1);
        set(d, start);
        set(d + 1, end);
        set(d + 2, start + (end > start ? word(d + 2) % (end - start + 1) : 0));
        set(d + 3, start + (end > start ? word(d + 3) % (end - start + 1) : 0));
        set(d + 9, aim(word(d + 9), false) & ~3u);
        set(d + 10, word(d + 10) % 15);
        if (board::addr(scratch) + SCRATCH_BYTES - word(d + 9) < 4 * word(d + 10))
            set(d + 10, 0);
    }
    // Any word that looks like an address (not a small count) is aimed at
    // the variables: operands of captures and triggers.
    for (uint32_t i = 2; i + 1 < words && i + 1 < desc; i++)
        if (word(i) > 0xFFFF)
            set(i, aim(word(i), true));
}

}  // namespace

// The board once, before the first input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    board_up({.reset = true});
    scratch = static_cast<uint8_t *>(malloc_global(SCRATCH_BYTES));
    source = static_cast<uint8_t *>(malloc_global(MAX_WORDS * 4));
    variables = static_cast<uint8_t *>(malloc_global(256));
    pointer_variable = board::addr(variables) + 248;
    store_be32(variables + 248, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    uint8_t flags = data[0];
    uint32_t words = (uint32_t(data[1]) | uint32_t(data[2]) << 8) % MAX_WORDS;
    data += 3;
    size -= 3;
    uint32_t bytes = words * 4 <= size ? words * 4 : uint32_t(size & ~size_t(3));
    std::memcpy(source, data, bytes);
    if (flags & 1)
        aim_program(source, bytes / 4);
    data += bytes;
    size -= bytes;
    for (uint32_t i = 0; i < 248; i++)
        variables[i] = uint8_t(i * 37);
    uint32_t target = board::addr(variables) + 16;
    std::memcpy(variables + 248, &target, 4);  // native, as an application pointer

    hsvc_service_flag_set(0);
    hsvc_service_flag_set(1);
    uint32_t service = (flags >> 1) & 1;
    // An odd size too: the add path must refuse it without reading past it.
    uint32_t size_given = bytes + ((flags & 4) ? 2 : 0);
    int slot = hsvc_program_add(service, board::addr(source), size_given, 0);
    if (slot >= 0) {
        be32 *copy = board::unchecked<be32>(hsvc_slot(service, uint32_t(slot))->program);
        ts_timestamp t{0, 0};
        for (int run = 0; run < 8; run++) {
            // The host's later writes into the copy: operation words (working
            // fields, counts, addresses) and the descriptor's state words.
            if (size >= 8 && bytes) {
                uint32_t index = load_be32(data) % (bytes / 4);
                uint32_t value = load_be32(data + 4);
                uint64_t desc = 1 + uint64_t(uint32_t(copy[1]));
                // Word 1 places the descriptor: moving it is a write anywhere,
                // which the host's write commands can do anyway.
                if (index < desc && index != 1)
                    copy[index] = value > 0xFFFF ? aim(value, true) : value;
                else if (index - desc == 2 || index - desc == 3)
                    copy[index] = aim(value, false);
                else if (index - desc >= 4 && index - desc <= 8)
                    copy[index] = value;
                data += 8;
                size -= 8;
            }
            t.mit += 1000;
            hsvc_service_interpreter(service, service ? &t : nullptr);
        }
    }
    hsvc_program_remove_all(-1);
    return 0;
}
