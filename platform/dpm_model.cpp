/*
 * Simulates dual-port memories shared by the processor, as master, and a slave played by other
 * code. Master accesses arrive through the mapped read() and write(), which count them and pass
 * writes on to a hook. The slave side uses the dpm_peer functions, which work on the same words
 * without touching the counters or the hook. Models are kept in one list and found by module
 * address.
 */
#include "platform/dpm_model.h"

#include <memory>
#include <vector>

#include "platform/cpu.h"
#include "platform/io.h"

namespace board {

struct dpm_model {
    uint32_t address = 0;
    std::vector<uint16_t> words;
    // The device-clock tick each word has held its value since, when the
    // slave wrote it in a timed event; 0 for a value there at once.
    std::vector<uint64_t> since;
    dpm_write_hook hook = nullptr;
    void *hook_ctx = nullptr;
    uint32_t flicker_word = 0;
    unsigned flicker_reads = 0;
    uint64_t reads = 0;
    uint64_t writes = 0;
};

namespace {

// The list owns the models. Holding them by pointer keeps their addresses stable as it grows,
// which matters because io_map() and callers keep raw pointers.
std::vector<std::unique_ptr<dpm_model>> &models()
{
    static std::vector<std::unique_ptr<dpm_model>> m;
    return m;
}

// Processor byte offset -> word: 4 bytes per DPM byte address, 2 per word.
uint32_t word_of(uint32_t offset) { return offset / 8; }

uint32_t read(void *ctx, uint32_t offset, unsigned)
{
    auto *m = static_cast<dpm_model *>(ctx);
    const uint32_t w = word_of(offset);
    if (w >= m->words.size())
        return 0xFFFF;
    m->reads++;
    if (m->since[w] != 0)
        device_answer_since(m->since[w]);
    uint16_t v = m->words[w];
    if (m->flicker_reads > 0 && w == m->flicker_word) {
        // Inverts on odd remaining counts: a count of 4 gives inverted, true, inverted, true. The
        // last read is therefore true, and the stored word never changes.
        if (--m->flicker_reads & 1u)
            v = static_cast<uint16_t>(~v);
    }
    return v;
}

void write(void *ctx, uint32_t offset, uint32_t value, unsigned)
{
    auto *m = static_cast<dpm_model *>(ctx);
    const uint32_t w = word_of(offset);
    if (w >= m->words.size())
        return;
    m->writes++;
    m->words[w] = static_cast<uint16_t>(value);
    m->since[w] = 0;
    // Called last, so the hook sees the new word and may answer with dpm_peer_write() without
    // being overwritten. It gets the DPM byte address, not the processor offset.
    if (m->hook)
        m->hook(m->hook_ctx, w * 2, static_cast<uint16_t>(value));
}

}  // namespace

dpm_model *dpm_model_install(uint32_t module_address, uint32_t dpm_bytes)
{
    // Reinstalling at an address destroys the earlier model, so pointers to it become invalid.
    if (dpm_model *old = dpm_model_at(module_address))
        dpm_model_remove(old);
    auto m = std::make_unique<dpm_model>();
    m->address = module_address;
    m->words.assign(dpm_bytes / 2, 0);
    m->since.assign(dpm_bytes / 2, 0);
    dpm_model *p = m.get();
    models().push_back(std::move(m));
    // Four processor bytes per DPM byte: 0x1000 bytes map 0x4000, whose last offset 0x3FFF falls
    // in word 0x7FF, the last one.
    io_map(module_address, dpm_bytes * 4, {"dpm", read, write, p});
    return p;
}

void dpm_model_remove(dpm_model *m)
{
    auto &all = models();
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it->get() == m) {
            // Unmapped before the erase, as the mapping still holds the pointer to the model.
            io_unmap(m->address);
            all.erase(it);
            return;
        }
    }
}

void dpm_model_remove_all()
{
    for (auto &m : models())
        io_unmap(m->address);
    models().clear();
}

dpm_model *dpm_model_at(uint32_t module_address)
{
    for (auto &m : models())
        if (m->address == module_address)
            return m.get();
    return nullptr;
}

uint32_t dpm_model_bytes(const dpm_model *m) { return static_cast<uint32_t>(m->words.size() * 2); }

uint16_t dpm_peer_read(const dpm_model *m, uint32_t byte_address)
{
    // An odd address selects the word containing it. Beyond the end the slave gets 0, whereas the
    // master reads 0xFFFF.
    const uint32_t w = byte_address / 2;
    return w < m->words.size() ? m->words[w] : 0;
}

void dpm_peer_write(dpm_model *m, uint32_t byte_address, uint16_t value)
{
    const uint32_t w = byte_address / 2;
    if (w >= m->words.size() || m->words[w] == value)
        return;  // a word written again as it was has held since before
    m->words[w] = value;
    m->since[w] = device_event_tick();
}

void dpm_model_on_master_write(dpm_model *m, dpm_write_hook hook, void *ctx)
{
    m->hook = hook;
    m->hook_ctx = ctx;
}

void dpm_model_flicker(dpm_model *m, uint32_t byte_address, unsigned reads)
{
    m->flicker_word = byte_address / 2;
    m->flicker_reads = reads;
}

uint64_t dpm_model_master_reads(const dpm_model *m) { return m->reads; }
uint64_t dpm_model_master_writes(const dpm_model *m) { return m->writes; }

}  // namespace board
