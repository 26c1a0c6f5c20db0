#include "pctools/flrec_reader.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/endian.h"

namespace hostlink {
namespace {

constexpr uint32_t WINDOW = 0x02000000u, MANAGED = 0x02200000u, END = 0x02F80000u, BLOCK = 0x40000u;
constexpr uint32_t HEAD = 0x48454144u, DATA = 0x44415441u, VALID = 0x76616C69u, MAGIC = 0x486C5263u;
constexpr uint32_t HEADER_AREA = 0x28000, TABLE = 0x28080, PAGE = 128, DATA_START = 0x80;
constexpr double TICK = 80e-9;

// Every read goes through here: past the end of what was given reads as
// erased flash.
struct image {
    const uint8_t *p;
    size_t n;
    bool has(uint32_t a, uint32_t len) const { return a >= WINDOW && a - WINDOW + uint64_t(len) <= n; }
    uint32_t w(uint32_t a) const { return has(a, 4) ? load_be32(p + (a - WINDOW)) : 0xFFFFFFFFu; }
    uint8_t b(uint32_t a) const { return has(a, 1) ? p[a - WINDOW] : 0xFFu; }
};

bool block_start(uint32_t a) { return a >= MANAGED && a < END && (a - MANAGED) % BLOCK == 0; }

struct stream_state {
    unsigned run = 0;
    uint32_t hi = 0, base = 0;
};

void decode_block(const image &im, uint32_t block, const flrec_data &d, stream_state &st,
                  std::vector<flrec_sample> &out)
{
    for (uint32_t page = block + DATA_START; page + PAGE <= block + BLOCK; page += PAGE) {
        if (im.w(page) == 0xFFFFFFFFu && im.w(page + 4) == 0xFFFFFFFFu)
            return;  // the end of the recorded data in this block
        for (uint32_t at = page; at < page + PAGE; at += 8) {
            const uint32_t w0 = im.w(at), w1 = im.w(at + 4);
            const unsigned tag = w1 >> 24;
            if (tag == 0xFF)
                break;  // the rest of the page was never written
            const uint32_t field = w1 & 0xFFFFFFu;
            const double t = (double(st.hi) * 4294967296.0 + double(st.base) + double(field) * 128.0) * TICK;
            if (tag == 0xFB) {
                st = stream_state{st.run + 1, 0, 0};
            } else if (tag == 0xFD) {
                // Block start: clock stamp, then the current time base.
                const uint32_t hi = im.w(at + 8), tb = im.w(at + 12);
                if ((tb >> 24) == 0xFE) {
                    st.hi = hi;
                    st.base = (tb & 0xFFFFFFu) << 8;
                }
                at += 8;
            } else if (tag == 0xFE) {
                st.hi = w0;
                st.base = field << 8;
            } else if (tag == 0xFC) {
                out.push_back({st.run, t, 0, "(lost)", w0});
            } else if (tag >= 1 && tag <= 250) {
                out.push_back({st.run, t, tag, tag < d.names.size() ? d.names[tag] : "", w0});
            }
        }
    }
}

}  // namespace

bool flrec_decode(const uint8_t *flash, size_t size, flrec_data &out, std::string &error)
{
    if (size != size_t(END - WINDOW)) {
        error = "not a whole flash image: " + std::to_string(size) + " bytes, a board's flash has " +
                std::to_string(END - WINDOW) + (size < END - WINDOW ? " (the file is truncated)" : "");
        return false;
    }
    const image im{flash, size};
    uint32_t head = 0;
    for (uint32_t b = MANAGED; b < END; b += BLOCK)
        if (im.w(b) == HEAD && im.w(b + 12) == 0 && im.w(b + 36) == VALID)
            head = b;
    if (!head) {
        error = "no flight recorder header block in the flash";
        return false;
    }
    const uint32_t hdr = head + HEADER_AREA;
    if (im.w(hdr) != MAGIC) {
        error = "the header block holds no recorder header ('HlRc')";
        return false;
    }
    if ((im.w(hdr + 36) & 0x00FFFF00u) > 0x00010000u) {
        error = "recorder format newer than 1.0";
        return false;
    }
    out = flrec_data{};
    out.mode = im.w(hdr + 28);
    out.names.assign(251, "");
    for (unsigned i = 1; i <= 250; i++) {
        const uint32_t e = head + TABLE + (i - 1) * 128;
        if (((im.w(e) >> 16) & 0xFF) == 0xFF)
            break;
        std::string name;
        for (uint32_t k = 0; k < 122; k++) {
            const char c = char(im.b(e + 6 + k));
            if (!c)
                break;
            name += c;
        }
        out.names[i] = name;
    }
    // The chain in order, bounded by the number of blocks.
    std::vector<uint32_t> chain;
    for (uint32_t b = im.w(hdr + 8); block_start(b) && im.w(b) == DATA && chain.size() < 54; b = im.w(b + 24))
        chain.push_back(b);
    if (chain.empty()) {
        error = "the recorder's data chain is missing";
        return false;
    }
    // A ring recording starts with its oldest block: the first written block
    // after an erased one.
    size_t first = 0;
    auto written = [&](uint32_t b) { return im.w(b + DATA_START + 4) != 0xFFFFFFFFu; };
    if (out.mode == 1)
        for (size_t k = 0; k < chain.size(); k++)
            if (!written(chain[(k + chain.size() - 1) % chain.size()]) && written(chain[k]))
                first = k;
    stream_state st;
    for (size_t k = 0; k < chain.size(); k++) {
        const uint32_t b = chain[(first + k) % chain.size()];
        if (!written(b))
            continue;
        decode_block(im, b, out, st, out.samples);
    }
    return true;
}

std::string flrec_csv(const flrec_data &d)
{
    std::string s = "run,time_s,index,name,int32,float32\n";
    char line[256];
    for (const flrec_sample &x : d.samples) {
        float f;
        std::memcpy(&f, &x.raw, 4);
        std::snprintf(line, sizeof line, "%u,%.8f,%u,%s,%d,%.9g\n", x.run, x.time, x.index, x.name.c_str(),
                      int32_t(x.raw), double(f));
        s += line;
    }
    return s;
}

}  // namespace hostlink
