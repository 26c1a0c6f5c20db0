#include "platform/io.h"

#include <algorithm>
#include <vector>

namespace board {
namespace {

struct mapping {
    uint32_t base, size;
    io_device dev;
    bool shadowed;  // a newer mapping overlaps it: never the answer for all of its range
};

std::vector<mapping> &maps()
{
    static std::vector<mapping> m;
    return m;
}
unsigned unclaimed;
uint32_t last_unclaimed;
// The mapping that answered last. A driver talks to one device dozens of
// times in a row; an unshadowed mapping answers every address of its range.
const mapping *last_hit;

void maps_changed()
{
    auto &m = maps();
    for (size_t i = 0; i < m.size(); ++i) {
        m[i].shadowed = false;
        for (size_t j = i + 1; j < m.size(); ++j)
            if (m[j].base - m[i].base < m[i].size || m[i].base - m[j].base < m[j].size)
                m[i].shadowed = true;
    }
    last_hit = nullptr;
}

const mapping *search(uint32_t a)
{
    // newest first, so a test's model shadows the default one
    auto &m = maps();
    for (auto it = m.rbegin(); it != m.rend(); ++it)
        if (a - it->base < it->size)
            return &*it;
    return nullptr;
}

[[gnu::always_inline]] inline const mapping *find(uint32_t a)
{
    if (const mapping *m = last_hit; m && a - m->base < m->size)
        return m;
    const mapping *m = search(a);
    if (m && !m->shadowed)
        last_hit = m;
    return m;
}

// inlined into each access call: one call less per register access
[[gnu::always_inline]] inline uint32_t rd(uint32_t a, unsigned w)
{
    if (const mapping *m = find(a); m && m->dev.read)
        return m->dev.read(m->dev.ctx, a - m->base, w);
    unclaimed++;
    last_unclaimed = a;
    return w == 4 ? 0xFFFFFFFFu : (w == 2 ? 0xFFFFu : 0xFFu);
}

[[gnu::always_inline]] inline void wr(uint32_t a, uint32_t v, unsigned w)
{
    if (const mapping *m = find(a); m && m->dev.write) {
        m->dev.write(m->dev.ctx, a - m->base, v, w);
        return;
    }
    unclaimed++;
    last_unclaimed = a;
}

}  // namespace

void io_map(uint32_t base, uint32_t size, const io_device &dev)
{
    io_unmap(base);
    maps().push_back({base, size, dev, false});
    maps_changed();
}

void io_unmap(uint32_t base)
{
    auto &m = maps();
    m.erase(std::remove_if(m.begin(), m.end(), [&](const mapping &x) { return x.base == base; }), m.end());
    maps_changed();
}

void io_reset()
{
    maps().clear();
    maps_changed();
    unclaimed = 0;
    last_unclaimed = 0;
}

unsigned io_unclaimed_count() { return unclaimed; }
uint32_t io_last_unclaimed() { return last_unclaimed; }

}  // namespace board

uint8_t io_read8(uint32_t a) { return static_cast<uint8_t>(board::rd(a, 1)); }
uint16_t io_read16(uint32_t a) { return static_cast<uint16_t>(board::rd(a, 2)); }
uint32_t io_read32(uint32_t a) { return board::rd(a, 4); }
void io_write8(uint32_t a, uint8_t v) { board::wr(a, v, 1); }
void io_write16(uint32_t a, uint16_t v) { board::wr(a, v, 2); }
void io_write32(uint32_t a, uint32_t v) { board::wr(a, v, 4); }
