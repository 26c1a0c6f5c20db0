// A server's calibration mailbox as a hostile host fills it: any size and
// address words, any command word, any descriptors (pointer chains, sizes,
// counts) and data. The server must answer every command it takes, with its
// sequence number, a result that is a byte count within the command or an
// error, and the mailbox cleared; a command it does not take changes nothing.
// Descriptors are steered to a scratch block or to unmapped addresses so that
// a write, which calibration may make anywhere, never lands on the harness.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/image.h"
#include "daq/daq_list.h"
#include "daq/zkdaq.h"
#include "frame/heap.h"
#include "platform/endian.h"
#include "platform/memory.h"
#include "support/board_up.h"

void image_wait_pass() {}

namespace {

constexpr uint32_t AREA = 4096, SCRATCH = 8192, POINTERS = 64;
ZkDaq_server *server;
uint8_t *area;     // where the host puts its command
uint8_t *scratch;  // what the descriptors may name

uint32_t addr_of(const void *p) { return board::addr(p); }

// A descriptor's address or offset word, steered: into the scratch block,
// null, or a place nothing is mapped at.
uint32_t steer(uint32_t x)
{
    switch (x & 3) {
    case 0:
    case 1: return addr_of(scratch) + (x >> 2) % (POINTERS * 4);
    case 2: return 0;
    default: return 0xF0000000u | (x >> 4);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    board_up({.reset = true, .daq_memory = true});
    _ZkDaq_Init(nullptr, 32, 1);
    ZkDaq_object_handle manager{0xFFFFFFFFu, ZKDAQ_FIRST_KEY, 1}, h{};
    if (ZkDaq_CreateObject(nullptr, 0, ZKDAQ_OBJ_SERVER, &manager, &h) != 0)
        std::abort();
    const void *d = nullptr;
    uint32_t version = 0;
    if (ZkDaq_ApplyConfiguration(nullptr, 0, &h, &d, &version) != 0)
        std::abort();
    server = ZkDaq_ServerOf(&h);
    area = static_cast<uint8_t *>(malloc_global(AREA));
    scratch = static_cast<uint8_t *>(malloc_global(SCRATCH));
    if (!server || !server->mailbox || !area || !scratch)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    // Pointer words in the scratch block lead back into it, or are null.
    for (uint32_t i = 0; i < POINTERS; i++) {
        const uint32_t p = i % 5 == 4 ? 0 : addr_of(scratch) + (i * 12) % (POINTERS * 4);
        std::memcpy(scratch + 4 * i, &p, 4);
    }
    const uint32_t seq = server->calibration_sequence;
    const bool write = in.ConsumeBool();
    const uint32_t n = in.ConsumeIntegralInRange<uint32_t>(0, in.ConsumeBool() ? 0x7FFF : 40);
    const uint16_t q = in.ConsumeBool() ? uint16_t(seq + 1) : in.ConsumeIntegral<uint16_t>();
    // The command: answer words, command word, result, descriptors, data.
    std::memset(area, 0, AREA);
    store_be32(area + 4, (write ? 0x80000000u : 0) | (n & 0x7FFFu) << 16 | q);
    uint32_t at = 12;
    for (uint32_t i = 0; i < n && at + 24 <= AREA; i++, at += 24) {
        const uint32_t indirection = in.ConsumeIntegralInRange<uint32_t>(0, 4);
        store_be32(area + at, steer(in.ConsumeIntegral<uint32_t>()));
        store_be32(area + at + 4, in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 16)
                                                   : in.ConsumeIntegral<uint32_t>());
        store_be32(area + at + 8, indirection);
        for (uint32_t j = 0; j < 3; j++)
            store_be32(area + at + 12 + 4 * j, in.ConsumeIntegralInRange<uint32_t>(0, 64));
    }
    const std::vector<uint8_t> rest = in.ConsumeBytes<uint8_t>(AREA - at);
    if (!rest.empty())
        std::memcpy(area + at, rest.data(), rest.size());
    // The mailbox: the area, a little into it, null or unmapped; a size
    // within the area, or one larger than any memory region (a command that
    // ran on into memory behind the area would be answered there).
    const uint32_t pick = in.ConsumeIntegralInRange<uint32_t>(0, 3);
    const uint32_t off = pick == 1 ? in.ConsumeIntegralInRange<uint32_t>(0, 64) : 0;
    const uint32_t where = pick <= 1 ? addr_of(area) + off : pick == 2 ? 0 : 0xF0000000u | in.ConsumeIntegral<uint32_t>();
    const uint32_t length = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, AREA - off)
                                             : 0x02000000u | in.ConsumeIntegral<uint32_t>();
    store_be32(reinterpret_cast<uint8_t *>(&server->mailbox->size), length);
    store_be32(reinterpret_cast<uint8_t *>(&server->mailbox->address), where);
    const uint32_t before = load_be32(reinterpret_cast<uint8_t *>(&server->mailbox->sequence));

    _ZkDaq_Background(nullptr);

    const uint8_t *m = reinterpret_cast<uint8_t *>(server->mailbox);
    if (server->calibration_sequence == seq) {
        // Not taken: the mailbox stays as the host left it.
        if (load_be32(m) != before || load_be32(m + 4) != length || load_be32(m + 8) != where)
            std::abort();
        return 0;
    }
    // Taken: only a command wholly in the area with the next sequence number.
    const uint8_t *c = area + off;
    const uint32_t taken = server->calibration_sequence;
    if (pick > 1 || length < 12 || uint64_t(off) + length > AREA || taken != uint16_t(seq + 1) ||
        (off == 0 && taken != q))
        std::abort();
    if (load_be32(m) != taken || load_be32(m + 4) != 0 || load_be32(m + 8) != 0 || load_be32(c) != taken)
        std::abort();
    const int32_t result = int32_t(load_be32(c + 8));
    if (result < 0 ? result != ZKDAQ_ERR_RING_FULL && result != ZKDAQ_ERR_NULL : uint32_t(result) > length)
        std::abort();
    return 0;
}
