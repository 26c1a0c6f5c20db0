// Calibration through a server's mailbox: the host places one command in
// memory the target can reach, enters its size and address in the mailbox,
// and waits for the mailbox to show the command's sequence number. Variables
// are resolved through their pointer chains and copied with word accesses
// only. Every command that is taken is answered, an unusable one with a
// negative result, so the host never waits for ever.
#include <cstring>

#include "daq/daq_intern.h"
#include "daq/daq_list.h"
#include "frame/heap.h"
#include "platform/memory.h"

namespace {

enum : uint32_t {
    C_ANSWER_SEQ = 0,
    C_COMMAND = 4,
    C_RESULT = 8,
    C_DESCRIPTORS = 12,
    C_WRITE = 0x80000000u,
};

template <bool Write>
int transfer(uint32_t base, uint32_t count, const ZkDaq_wire_descriptor *d, uint32_t capacity, uint8_t *data)
{
    uint32_t done = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t size = d[i].size;
        if (capacity - done < size)
            return ZKDAQ_ERR_RING_FULL;
        // A variable the access cannot reach fails the command: a write
        // counted as done would tell the host a value is there that is not.
        void *at = nullptr;
        if (ZkDaq_VariableMemory(d[i], base, Write, &at) < 0)
            return ZKDAQ_ERR_ACCESS;
        if constexpr (Write) {
            if (at)
                zk_memcpyx(at, data + done, size);
        } else if (at) {
            zk_memcpyx(data + done, at, size);
        } else {
            std::memset(data + done, 0, size);
        }
        done += size;
    }
    return int(done);
}

}  // namespace

int ZkDaqReadVariables(uint32_t, uint32_t base, uint32_t count, const ZkDaq_wire_descriptor *d, uint32_t capacity,
                       uint8_t *destination)
{
    return transfer<false>(base, count, d, capacity, destination);
}

int ZkDaqWriteVariables(uint32_t, uint32_t base, uint32_t count, const ZkDaq_wire_descriptor *d, uint32_t capacity,
                        const uint8_t *source)
{
    return transfer<true>(base, count, d, capacity, const_cast<uint8_t *>(source));
}

int ZkDaq_ProcessCalibrationCommands(void *, ZkDaq_server *srv)
{
    if (!srv || !srv->mailbox_descriptor || !srv->mailbox)
        return ZKDAQ_ERR_NULL;
    ZkDaq_mailbox *m = srv->mailbox;
    be32 words[3];
    zk_memcpyx(words, m, sizeof words);
    const uint32_t address = words[2];
    const uint32_t size = address ? uint32_t(words[1]) : 0;
    if (size < C_DESCRIPTORS)
        return 0;
    // The command must lie wholly in memory the target may write.
    auto *c = static_cast<uint8_t *>(board::ptr(address, size, board::READ | board::WRITE));
    if (!c)
        return 0;
    be32 command_word;
    zk_memcpyx(&command_word, c + C_COMMAND, 4);
    const uint32_t command = command_word;
    const bool write = command & C_WRITE;
    const uint32_t n = (command >> 16) & 0x7FFFu;
    const uint16_t q = uint16_t(command);
    if (uint16_t(q - srv->calibration_sequence) != 1)
        return 0;
    srv->calibration_sequence = q;
    int result;
    int rc = 0;
    const uint64_t need = C_DESCRIPTORS + 24ull * n;
    ZkDaq_wire_descriptor *copy = nullptr;
    if (size < need) {
        result = ZKDAQ_ERR_RING_FULL;  // the descriptors do not even fit
    } else if (!(copy = static_cast<ZkDaq_wire_descriptor *>(hblib_malloc(n ? 24u * n : 4)))) {
        result = ZKDAQ_ERR_NULL;
        rc = ZKDAQ_ERR_NULL;
    } else {
        std::memcpy(copy, c + C_DESCRIPTORS, 24u * n);
        for (uint32_t i = 0; i < n; i++) {
            auto *w = reinterpret_cast<uint32_t *>(&copy[i]);
            for (int k = 0; k < 6; k++)
                w[k] = load_be32(&w[k]);
        }
        const uint32_t base = srv->application ? srv->application->address_base : 0;
        const uint32_t creator = srv->application ? srv->application->creator : 0;
        result = write ? ZkDaqWriteVariables(creator, base, n, copy, size - uint32_t(need), c + need)
                       : ZkDaqReadVariables(creator, base, n, copy, size - C_DESCRIPTORS, c + C_DESCRIPTORS);
    }
    // The answer, the mailbox's last-completed word last.
    be32 zero[2];
    zero[0] = 0;
    zero[1] = 0;
    zk_memcpyx(&m->size, zero, 8);
    be32 w;
    w = uint32_t(result);
    zk_memcpyx(c + C_RESULT, &w, 4);
    w = q;
    zk_memcpyx(c + C_ANSWER_SEQ, &w, 4);
    zk_memcpyx(&m->sequence, &w, 4);
    if (copy)
        hblib_free(copy);
    return rc;
}
