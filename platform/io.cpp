#include "platform/io.h"

#include <algorithm>
#include <vector>

namespace board {

io_cached io_last;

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

void maps_changed()
{
    auto &m = maps();
    for (size_t i = 0; i < m.size(); ++i) {
        m[i].shadowed = false;
        for (size_t j = i + 1; j < m.size(); ++j)
            if (m[j].base - m[i].base < m[i].size || m[i].base - m[j].base < m[j].size)
                m[i].shadowed = true;
    }
    io_last = io_cached{};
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

// An unshadowed mapping answers every address of its range: remember it.
const mapping *find(uint32_t a)
{
    const mapping *m = search(a);
    if (m && !m->shadowed)
        io_last = io_cached{m->base, m->size, m->dev};
    return m;
}

}  // namespace

uint32_t io_read_dispatch(uint32_t a, unsigned w)
{
    if (const mapping *m = find(a); m && m->dev.read) {
        uint16_t v;  // the device's image answers here as in the cached road
        if (w == 2 && io_plain_word(m->dev, a - m->base, &v))
            return v;
        return m->dev.read(m->dev.ctx, a - m->base, w);
    }
    unclaimed++;
    last_unclaimed = a;
    return w == 4 ? 0xFFFFFFFFu : (w == 2 ? 0xFFFFu : 0xFFu);
}

void io_write_dispatch(uint32_t a, uint32_t v, unsigned w)
{
    if (const mapping *m = find(a); m && m->dev.write) {
        m->dev.write(m->dev.ctx, a - m->base, v, w);
        return;
    }
    unclaimed++;
    last_unclaimed = a;
}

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

