/*
 * Plays the host interface's side of the shared memory, with one static state for the version word
 * and the acknowledge switch. Installing prepares the memory and the version register; after that
 * nothing happens by itself, and each poll examines the shared words once and answers in place.
 */
#include "platform/hif_model.h"

#include "platform/endian.h"
#include "platform/io.h"
#include "platform/memory.h"

namespace board {
namespace {

constexpr uint32_t CFG_SHUTDOWN_REQUEST = GLOBAL_BASE + 0x8D4;
constexpr uint32_t FIFO_HEADER = 16, ELEMENT = 8;

struct hif_state {
    uint32_t version = 0;
    bool acknowledge = true;
    bool installed = false;
};
hif_state h;

uint32_t reg_read(void *, uint32_t, unsigned) { return h.version; }
void reg_write(void *, uint32_t, uint32_t, unsigned) {}

}  // namespace

void hif_model_install(uint8_t major, uint8_t minor)
{
    memory_init();
    // Newly mapped memory is zero already: only a second install clears it,
    // by giving the pages back (a fuzz input installs it each time; touching
    // 1.5 MB of pages would fault every one of them in).
    if (void *m = ptr(HIF_SHARED_BASE, HIF_SHARED_SIZE, WRITE))
        memory_zero(m, HIF_SHARED_SIZE);
    else
        map_region("host interface", HIF_SHARED_BASE, HIF_SHARED_SIZE);
    // Restores the default acknowledge setting, so a test must switch it off after installing, not
    // before.
    h = hif_state{};
    h.installed = true;
    hif_model_set_version(major, minor);
    io_map(HIF_VERSION_REG, 4, io_device{"host interface version", reg_read, reg_write, nullptr});
}

// The shared memory stays mapped, which is why a later install may find it and clear it.
void hif_model_remove()
{
    if (h.installed)
        io_unmap(HIF_VERSION_REG);
    h.installed = false;
}

// Version 4.6 reads as 0x00040600.
void hif_model_set_version(uint8_t major, uint8_t minor) { h.version = uint32_t(major) << 16 | uint32_t(minor) << 8; }
void hif_model_set_acknowledge(bool on) { h.acknowledge = on; }

void hif_model_poll(bool drain, std::vector<uint32_t> *out)
{
    if (auto *req = static_cast<uint8_t *>(ptr(CFG_SHUTDOWN_REQUEST, 4, WRITE)))
        if (h.acknowledge && load_be32(req) == HIF_USB_SHUTDOWN_REQUEST)
            store_be32(req, HIF_USB_SHUTDOWN_ACK);
    if (!drain)
        return;
    auto *f = static_cast<uint8_t *>(ptr(HIF_RECORD_FIFO, HIF_RECORD_FIFO_SIZE, WRITE));
    if (!f)
        return;
    const uint32_t wr = load_be32(f), cap = load_be32(f + 8);
    uint32_t rd = load_be32(f + 4);
    // Positions count elements without wrapping at cap: wr 12, rd 10, cap 8 means two waiting, in
    // slots 2 and 3.
    if (cap == 0 || wr - rd > cap)
        return;
    for (; rd != wr; rd++) {
        const uint8_t *e = f + FIFO_HEADER + (rd % cap) * ELEMENT;
        if (out) {
            out->push_back(load_be32(e));
            out->push_back(load_be32(e + 4));
        }
    }
    // Without `out` the records are still consumed, just discarded.
    store_be32(f + 4, rd);
}

}  // namespace board
