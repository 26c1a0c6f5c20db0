// The command queue as a hostile host fills it: indexes, routes, codes and
// arguments from the input, executed by the command server until the queue
// is empty. Addresses that name mapped memory are aimed at a sandbox in host
// memory (the write commands are a debug port that may write anywhere, so a
// random address could otherwise hit this harness's own data); addresses
// outside the map are left as they are, and must be refused.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/heap.h"
#include "host/cmdsrv.h"
#include "host/hsvc.h"
#include "platform/memory.h"
#include "support/board_up.h"

namespace {

constexpr uint32_t SANDBOX = 2048, POINTERS = 64, PROGRAM = 4096;
uint8_t *sandbox;   // where writes and copies land
uint32_t *pointers; // pointer variables, all aimed into the sandbox
uint8_t *program;   // program sources for the add commands

uint32_t aim(uint32_t v, uint8_t *area, uint32_t size)
{
    return board::range_ok(v, 1) ? board::addr(area) + v % size : v;
}

}  // namespace

// The board once, before the first input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    board_up({.reset = true});
    sandbox = static_cast<uint8_t *>(malloc_global(SANDBOX));
    pointers = static_cast<uint32_t *>(malloc_global(POINTERS * 4));
    program = static_cast<uint8_t *>(malloc_global(PROGRAM));
    for (uint32_t s = 0; s < 32; s++)
        hsvc_service_flag_set(s);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    for (uint32_t i = 0; i < POINTERS; i++)
        pointers[i] = board::addr(sandbox) + (i * 29) % (SANDBOX / 2);
    std::memset(program, 0, PROGRAM);
    size_t n = size - 8 < PROGRAM ? size - 8 : PROGRAM;
    std::memcpy(program, data + 8, n);  // the same bytes serve as program sources

    zk_cmd_queue *q = __ZkCmdQueue;
    q->read = load_be32(data) % 80;  // now and then outside the ring
    q->write = load_be32(data + 4) % 80;
    const uint8_t *p = data + 8;
    size -= 8;
    for (uint32_t slot = 0; slot < ZKCMD_QUEUE_SLOTS && size >= 24; slot++, p += 24, size -= 24) {
        host_command &c = q->cmd[slot];
        uint32_t code = load_be32(p) % 48, a = load_be32(p + 8), b = load_be32(p + 12), cc = load_be32(p + 16),
                 d = load_be32(p + 20);
        bool pointer_a = code == 8 || code == 10 || code == 16 || code == 20 || code == 22 || code == 25 || code == 28;
        bool pointer_c = code == 23 || code == 26 || code == 29;
        bool add = code == 17 || code == 36;
        c.code = code;
        c.route = load_be32(p + 4) % 3;
        c.a = add ? aim(a, program, PROGRAM) : pointer_a ? aim(a, reinterpret_cast<uint8_t *>(pointers), POINTERS * 4)
                                                         : aim(a, sandbox, SANDBOX / 2);
        c.b = add ? b % PROGRAM : b % 256;
        c.c = pointer_c ? aim(cc, reinterpret_cast<uint8_t *>(pointers), POINTERS * 4) : aim(cc, sandbox, SANDBOX / 2);
        // Copies stay inside the sandbox: 512 bytes, or 64 doubles.
        c.d = code >= 27 && code <= 29 ? d % 64 : code >= 15 && code <= 26 ? d % 512 : d;
        if (add || code == 18 || code == 37)
            c.d = d % 40;  // service numbers, now and then past 31
    }
    for (int i = 0; i < 80; i++)
        master_cmd_server();
    hsvc_service_interpreter(1, nullptr);
    hsvc_program_remove_all(-1);
    return 0;
}
