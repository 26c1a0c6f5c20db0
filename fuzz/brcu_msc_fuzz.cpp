// The I/O extension unit's DPM as a misbehaving unit fills it: random words
// in its information list (behind a correct pattern), in parameter sets and
// their counter words, and in FIFOs and their index words. The master's
// copy of the list, its variable-length set reads and its FIFO reads must
// stay inside the DPM, the list copy and the callers' buffers (each buffer
// is allocated at its exact size so the sanitizers see one word too many).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "frame/slot.h"
#include "io/zkmsc.h"
#include "platform/brcu_words.h"
#include "platform/cpu.h"
#include "platform/dpm_model.h"
#include "support/board_up.h"

namespace {

constexpr uint32_t MODULE = 0x06000006u;
board::dpm_model *dpm;
zkmsc_handle *h;
zkmsc_param_handle *sets;
zkmsc_fifo_handle *fifo;

struct input {
    const uint8_t *p, *end;
    uint16_t next() { return end - p < 2 ? 0 : static_cast<uint16_t>((p += 2, p[-2] << 8 | p[-1])); }
    bool left() const { return end - p >= 2; }
};

void list_copy(input &in)
{
    zkmsc_info_section *info = nullptr;
    const uint16_t none = 0xFFFF;
    if (zkmsc_info_section_init(&info, brcu::MASTER_INFO, brcu::SLAVE_INFO, 0, brcu::INIT_CMDS, brcu::INIT_STATUS,
                                &none) != 0)
        return;
    for (unsigned k = 0; k < 8; ++k)
        board::dpm_peer_write(dpm, brcu::SLAVE_AREA + 2 * k, brcu::UNIT_PATTERN[k]);
    // the unit's block: protocol 1.14 so negotiation passes at once
    board::dpm_peer_write(dpm, brcu::SLAVE_AREA + 16, 1);
    board::dpm_peer_write(dpm, brcu::SLAVE_AREA + 18, 14);
    zkmsc_version_set(info, 1, 1, 14, 0, 15, 0, 0);
    const unsigned words = in.next() % 256;
    for (unsigned k = 0; k < words && in.left(); ++k)
        board::dpm_peer_write(dpm, brcu::SLAVE_INFO + 2 * k, in.next());
    zkmsc_synchronize(h, info, brcu::MASTER_AREA, brcu::SLAVE_AREA, brcu::MASTER_PATTERN, brcu::UNIT_PATTERN);
    if (info->slave_list != nullptr && info->slave_list_words > 0)
        (void)info->slave_list[info->slave_list_words - 1];
}

void set_reads(input &in)
{
    const uint32_t area_words = sets->n * sets->w + 3u;
    for (unsigned k = 0; k < area_words && in.left(); ++k)
        board::dpm_peer_write(dpm, sets->base + 2 * k, in.next());
    auto out = std::make_unique<uint16_t[]>(sets->w - 1u);
    uint16_t count = 0, length = 0;
    zkmsc_var_read(h, sets, &count, &length, out.get());
    if (length > sets->w - 1u)
        __builtin_trap();
}

void fifo_reads(input &in)
{
    for (unsigned k = 0; k < fifo->d + 3u && in.left(); ++k)
        board::dpm_peer_write(dpm, fifo->base + 2 * k, in.next());
    board::dpm_peer_write(dpm, fifo->sem_addr, in.next() % 3);
    const uint16_t n = in.next() % 40;
    auto out = std::make_unique<uint16_t[]>(n ? n : 1);
    zkmsc_fifo_read(h, fifo, n, out.get());
    if (zkmsc_fifo_count_get(h, fifo) >= fifo->d)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    board_up({.reset = true, .host_services = false});
    // the 10 s waits pass in a hundred polls
    board::cpu_set_poll_step(board::time_rate() / 10);
    dpm = board::dpm_model_install(MODULE, brcu::DPM_BYTES);
    zkmsc_handle_get(&h, MODULE, 1, 0, brcu::DPM_BYTES, 2, 2, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn,
                     brcu::CMD_RING, brcu::ERR_RING);
    zkmsc_param_handle_get(h, &sets, 0x102, ZKMSC_DIR_READ, 1, 4, 5);
    zkmsc_fifo_handle_get(h, &fifo, 1, 0, 32);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    input in{data, data + size};
    switch (in.next() % 3) {
    case 0: list_copy(in); break;
    case 1: set_reads(in); break;
    default: fifo_reads(in); break;
    }
    return 0;
}
