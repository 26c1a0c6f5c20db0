#include "io/zkcompress.h"

#include <algorithm>
#include <cstring>

uint32_t zkcompress_StringCompare(const uint8_t *a, const uint8_t *b, uint32_t start, uint32_t limit)
{
    uint32_t i = start;
    // Eight bytes at a time while they agree; the byte loop finds the first
    // difference (in either byte order).
    for (uint64_t x, y; limit >= 8 && i <= limit - 8; i += 8) {
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y)
            break;
    }
    while (i < limit && a[i] == b[i])
        ++i;
    return std::max(i, start);
}

uint32_t zkcompress_WriteVarSize(uint32_t value, uint8_t *dst)
{
    uint32_t groups = 1;
    while (groups < 5 && (value >> (7 * groups)) != 0)
        ++groups;
    for (uint32_t g = groups; g-- > 0;)
        *dst++ = static_cast<uint8_t>(((value >> (7 * g)) & 0x7F) | (g != 0 ? 0x80 : 0));
    return groups;
}

uint32_t zkcompress_ReadVarSize(uint32_t *result, const uint8_t *src, uint32_t avail)
{
    uint32_t value = 0;
    for (uint32_t k = 0; k < avail; ++k) {
        value = (value << 7) | (src[k] & 0x7Fu);
        if ((src[k] & 0x80) == 0) {
            *result = value;
            return k + 1;
        }
    }
    return 0;
}

namespace {

constexpr int32_t NONE = -1;

// A match is written only when its token is shorter than the bytes it covers.
bool worth_a_token(uint32_t len, uint32_t dist)
{
    switch (len) {
    case 0: case 1: case 2: case 3: return false;
    case 4: return dist <= 0x7F;
    case 5: return dist <= 0x3FFF;
    case 6: return dist <= 0x1FFFFF;
    case 7: return dist <= 0xFFFFFFF;
    default: return true;
    }
}

// Least frequent byte value, the lowest among equals.
uint8_t escape_of(const uint8_t *src, uint32_t n)
{
    uint32_t count[256] = {};
    for (uint32_t i = 0; i < n; ++i)
        ++count[src[i]];
    uint32_t best = 0;
    for (uint32_t v = 1; v < 256; ++v)
        if (count[v] < count[best])
            best = v;
    return static_cast<uint8_t>(best);
}

struct Match {
    uint32_t len = 3;  // 3 with distance 0: none
    uint32_t dist = 0;
};

// Tries the candidate at distance d, comparing from index `from`; only a
// strictly longer match replaces the best. False once nothing can beat it.
inline bool try_candidate(const uint8_t *src, uint32_t p, uint32_t r, uint32_t d, uint32_t from, Match &m)
{
    uint32_t limit = std::min(d, r);
    if (limit <= m.len)
        return true;
    const uint8_t *c = src + p - d;
    if (c[m.len] != src[p + m.len])  // p + len < p + r: inside the input
        return true;
    uint32_t got = zkcompress_StringCompare(c, src + p, from, limit);
    if (got > m.len) {
        m.len = got;
        m.dist = d;
    }
    return m.len < r;
}

// Candidates along the chain from p, nearest first, compared from index `from`
// (the bytes before it are equal by the chain's key).
inline void chain_walk(const uint8_t *src, const int32_t *chain, uint32_t p, uint32_t r, uint32_t from, Match &m)
{
    for (int32_t c = chain[p]; c != NONE && p - static_cast<uint32_t>(c) <= ZKCOMPRESS_MAX_DISTANCE; c = chain[c])
        if (!try_candidate(src, p, r, p - static_cast<uint32_t>(c), from, m))
            return;
}

// Head table, then one chain word per position linking to the next older
// position with the same two leading bytes.
int32_t *build_chains(const uint8_t *src, uint32_t n, int32_t *work)
{
    int32_t *head = work;
    int32_t *chain = work + ZKCOMPRESS_HEAD_WORDS;
    std::fill(head, head + ZKCOMPRESS_HEAD_WORDS, NONE);
    for (uint32_t i = 0; i + 1 < n; ++i) {
        uint32_t key = uint32_t{src[i]} << 8 | src[i + 1];
        chain[i] = head[key];
        head[key] = static_cast<int32_t>(i);
    }
    chain[n - 1] = NONE;
    return chain;
}

// The index of packFast. Every match of 4 or more bytes starts with the same
// four bytes at both ends, so positions are indexed by them: a hash chain
// over positions whose four bytes are not all equal, and a chain of runs per
// byte value for the others, since a run of equal bytes gives thousands of
// candidates with one closed-form best. The search over it finds exactly the
// match the exhaustive one finds (the longest, the nearest among equals).

inline bool in_run(const uint8_t *src, uint32_t i)  // i + 3 < n
{
    return src[i] == src[i + 1] && src[i] == src[i + 2] && src[i] == src[i + 3];
}

inline uint32_t hash4(const uint8_t *s)
{
    uint32_t w = uint32_t{s[0]} << 24 | uint32_t{s[1]} << 16 | uint32_t{s[2]} << 8 | s[3];
    return (w * 2654435761u) >> 16;
}

// Chain words: at a position outside runs the next older one with the same
// hash; at the start s of a run of four or more equal bytes the start of the
// previous such run of that value; at s + 1, where the run is longer than
// four, its last index. Head table: the newest position per hash.
int32_t *build_index(const uint8_t *src, uint32_t n, int32_t *work)
{
    int32_t *head = work;
    int32_t *chain = work + ZKCOMPRESS_HEAD_WORDS;
    std::fill(head, head + ZKCOMPRESS_HEAD_WORDS, NONE);
    int32_t last_run[256];
    std::fill(last_run, last_run + 256, NONE);
    for (uint32_t i = 0; i + 3 < n;) {
        if (!in_run(src, i)) {
            uint32_t h = hash4(src + i);
            chain[i] = head[h];
            head[h] = static_cast<int32_t>(i);
            ++i;
            continue;
        }
        // A run position whose predecessor is no run position starts the run.
        const uint8_t v = src[i];
        uint32_t e = i + 3;
        while (e + 1 < n && src[e + 1] == v)
            ++e;
        chain[i] = last_run[v];
        last_run[v] = static_cast<int32_t>(i);
        if (e - i >= 4)
            chain[i + 1] = static_cast<int32_t>(e);
        i = e - 2;  // the last three bytes start no run of four
    }
    return chain;
}

inline uint32_t run_end(const uint8_t *src, uint32_t n, const int32_t *chain, uint32_t s)
{
    return s + 4 < n && src[s + 4] == src[s] ? static_cast<uint32_t>(chain[s + 1]) : s + 3;
}

// Best match at p inside a run of v: k equal bytes from p on, b before it.
// A candidate inside the same run (distance d <= b) matches exactly k bytes,
// so the nearest best there is min(k, b) at that distance. In an older run
// [s, e] a candidate with k' bytes of v ahead matches min(k', k) bytes, or k
// and then on as far as the bytes after both runs agree when k' == k: per run
// only the position with k' == k, or failing that the oldest one in reach,
// can be the best.
void run_search(const uint8_t *src, uint32_t n, const int32_t *chain, uint32_t p, uint32_t r, Match &m)
{
    constexpr uint32_t FAR = ZKCOMPRESS_MAX_DISTANCE;
    const uint8_t v = src[p];
    uint32_t k = 4;
    while (k <= FAR && k < r && src[p + k] == v)  // past FAR only "longer than any reach" counts
        ++k;
    uint32_t b = 0;
    while (b < FAR && b < p && src[p - 1 - b] == v)
        ++b;
    if (std::min(k, b) > m.len)
        m = Match{std::min(k, b), std::min(k, b)};
    if (b == FAR || m.len == r)
        return;
    for (int32_t c = chain[p - b]; c != NONE; c = chain[c]) {
        const auto s = static_cast<uint32_t>(c);
        const uint32_t e = run_end(src, n, chain, s);
        if (p - (e - 3) > FAR)
            return;  // this run and all older ones out of reach
        const uint32_t lo = std::max(s, p - std::min(p, FAR));
        if (e + 1 >= lo + k) {
            if (!try_candidate(src, p, r, p - (e + 1 - k), k, m))
                return;
        } else if (e + 1 - lo > m.len) {
            m = Match{e + 1 - lo, p - lo};
        }
    }
}

inline uint32_t put_literal(uint8_t *dst, uint32_t o, uint8_t b, uint8_t esc)
{
    dst[o++] = b;
    if (b == esc)
        dst[o++] = 0x00;
    return o;
}

// The token loop all three compressors share; `find` fills the best match at p.
template <typename Find>
uint32_t pack_with(const uint8_t *src, uint8_t *dst, uint32_t n, Find find)
{
    if (n == 0)
        return 0;
    const uint8_t esc = escape_of(src, n);
    dst[0] = esc;
    uint32_t o = 1, p = 0, r = n;
    do {
        Match m;
        find(p, r, m);
        if (worth_a_token(m.len, m.dist)) {
            dst[o++] = esc;
            o += zkcompress_WriteVarSize(m.len, dst + o);
            o += zkcompress_WriteVarSize(m.dist, dst + o);
            p += m.len;
            r -= m.len;
        } else {
            o = put_literal(dst, o, src[p], esc);
            ++p;
            --r;
        }
    } while (r > 3);
    for (; p < n; ++p)
        o = put_literal(dst, o, src[p], esc);
    return o;
}

}  // namespace

uint32_t zkcompress_pack(const uint8_t *src, uint8_t *dst, uint32_t n)
{
    return pack_with(src, dst, n, [src](uint32_t p, uint32_t r, Match &m) {
        uint32_t far = std::min(p, uint32_t{ZKCOMPRESS_MAX_DISTANCE});
        for (uint32_t d = 3; d <= far; ++d) {
            if (src[p - d] != src[p])
                continue;
            if (!try_candidate(src, p, r, d, 0, m))
                return;
        }
    });
}

uint32_t zkcompress_packFast(const uint8_t *src, uint8_t *dst, uint32_t n, int32_t *work)
{
    if (n == 0)
        return 0;
    const int32_t *chain = build_index(src, n, work);
    return pack_with(src, dst, n, [src, chain, n](uint32_t p, uint32_t r, Match &m) {
        if (r < 4)  // the first token of an input of 1 to 3 bytes: nothing indexed
            return;
        if (in_run(src, p))
            run_search(src, n, chain, p, r, m);
        else
            chain_walk(src, chain, p, r, 0, m);  // hashed: the four bytes may differ
    });
}

void reworkJumpTable(const uint8_t *src, uint32_t n, int32_t *chain)
{
    int32_t remembered[256];
    std::fill(remembered, remembered + 256, NONE);
    auto too_far = [](uint32_t j, int32_t x) { return x == NONE || j - static_cast<uint32_t>(x) > ZKCOMPRESS_MAX_DISTANCE; };
    uint32_t s = 0;
    while (s < n) {
        const uint8_t v = src[s];
        uint32_t e = s;
        while (e + 1 < n && src[e + 1] == v)
            ++e;
        if (e > s) {
            int32_t cand = remembered[v];
            remembered[v] = static_cast<int32_t>(e - 1);
            for (uint32_t j = e - 1;; --j) {
                if (too_far(j, cand)) {
                    chain[j] = NONE;
                } else {
                    chain[j] = cand;
                    if (j != s) {
                        // The next older position whose following byte is also v.
                        for (int32_t x = cand;;) {
                            if (x > 0 && src[x - 1] == v) {
                                cand = x - 1;
                                break;
                            }
                            x = chain[x];
                            if (too_far(j, x))
                                break;
                        }
                    }
                }
                if (j == s)
                    break;
            }
        }
        s = e + 1;
    }
}

uint32_t zkcompress_packVeryFast(const uint8_t *src, uint8_t *dst, uint32_t n, int32_t *work)
{
    if (n == 0)
        return 0;
    int32_t *chain = build_chains(src, n, work);
    reworkJumpTable(src, n, chain);
    return pack_with(src, dst, n, [src, chain, n](uint32_t p, uint32_t r, Match &m) {
        if (p > 0 && p + 1 < n && src[p - 1] == src[p] && src[p + 1] == src[p]) {
            const uint8_t v = src[p];
            uint32_t ahead = 0, behind = 0;
            while (ahead < ZKCOMPRESS_MAX_DISTANCE && p + ahead < n && src[p + ahead] == v)
                ++ahead;
            while (behind < ZKCOMPRESS_MAX_DISTANCE && behind < p && src[p - 1 - behind] == v)
                ++behind;
            uint32_t run = std::min(ahead, behind);
            if (run >= 4)
                m = Match{run, run};
        }
        chain_walk(src, chain, p, r, 2, m);
    });
}

namespace {

// Copies `count` bytes from `dist` back, ascending: a distance shorter than the
// count repeats the last `dist` bytes.
inline void copy_back(uint8_t *out, uint32_t dist, uint32_t count)
{
    const uint8_t *from = out - dist;
    if (dist >= count) {
        std::memcpy(out, from, count);
    } else {
        for (uint32_t k = 0; k < count; ++k)
            out[k] = from[k];
    }
}

// Reads the L and D numbers of a match at stream[*at]; false when cut off.
inline bool read_match(const uint8_t *stream, uint32_t length, uint32_t *at, uint32_t *len, uint32_t *dist)
{
    uint32_t k = zkcompress_ReadVarSize(len, stream + *at, length - *at);
    if (k == 0)
        return false;
    *at += k;
    k = zkcompress_ReadVarSize(dist, stream + *at, length - *at);
    if (k == 0)
        return false;
    *at += k;
    return true;
}

struct Token {
    enum Kind { Literal, Match, Bad } kind;
    uint8_t byte = 0;
    uint32_t len = 0, dist = 0;
};

// The token at stream[*in] (in < length). Distance 0 would copy the byte
// being written, never a real reference: such a match is corrupt.
inline Token next_token(const uint8_t *stream, uint32_t length, uint32_t *in, uint8_t esc)
{
    uint8_t b = stream[(*in)++];
    if (b != esc)
        return {Token::Literal, b};
    if (*in == length)
        return {Token::Bad};
    if (stream[*in] == 0x00) {
        ++*in;
        return {Token::Literal, esc};
    }
    Token t{Token::Match};
    if (!read_match(stream, length, in, &t.len, &t.dist) || t.dist == 0)
        t.kind = Token::Bad;
    return t;
}

}  // namespace

int32_t zkcompress_unpack_s(const uint8_t *stream, uint8_t *dst, uint32_t length, uint32_t capacity)
{
    if (length == 0)
        return -1;
    const uint8_t esc = stream[0];
    uint32_t in = 1, out = 0;
    while (in < length) {
        if (out == capacity)
            return -1;
        Token t = next_token(stream, length, &in, esc);
        if (t.kind == Token::Literal) {
            dst[out++] = t.byte;
            continue;
        }
        if (t.kind == Token::Bad || t.dist > out || t.len > capacity - out)
            return -1;
        copy_back(dst + out, t.dist, t.len);
        out += t.len;
    }
    return static_cast<int32_t>(out);
}

int64_t zkcompress_unpacked_length(const uint8_t *stream, uint32_t length)
{
    if (length == 0)
        return -1;
    const uint8_t esc = stream[0];
    uint32_t in = 1;
    uint64_t out = 0;
    while (in < length) {
        Token t = next_token(stream, length, &in, esc);
        if (t.kind == Token::Literal) {
            ++out;
            continue;
        }
        if (t.kind == Token::Bad || t.dist > out)
            return -1;
        out += t.len;
    }
    return static_cast<int64_t>(out);
}

int32_t zkcompress_unpack_partly(const uint8_t *stream, uint8_t *window, uint32_t length, uint32_t chunk,
                                 uint32_t *in_pos, uint32_t *pending, uint8_t *escape)
{
    if (length == 0 || chunk < ZKCOMPRESS_MIN_CHUNK || chunk > 0x7FFFFFFFu)
        return -1;
    // On the first call the history half holds nothing of this stream: a
    // reference may reach back only to what this call produced.
    const bool first = *in_pos == 0;
    if (first) {
        *escape = stream[0];
        *in_pos = 1;
        *pending = 0;
    }
    if (*in_pos > length)
        return -1;
    const uint8_t esc = *escape;
    const uint32_t end = 2 * chunk;
    const uint32_t floor = first ? chunk : 0;  // lowest index a reference may reach
    uint32_t w = chunk;
    uint32_t in = *in_pos;

    auto finish = [&](uint32_t at) {
        *in_pos = at;
        std::memcpy(window, window + chunk, chunk);
        return 0;
    };
    // Copies what fits of a match that has `done` of its `len` bytes behind it;
    // true when the window filled first (the match is then pending).
    auto copy_match = [&](uint32_t len, uint32_t dist, uint32_t done) {
        uint32_t n = std::min(len - done, end - w);
        copy_back(window + w, dist, n);
        w += n;
        done += n;
        if (done < len) {
            *pending = done;
            return true;
        }
        return false;
    };

    if (*pending != 0) {
        uint32_t at = in, len, dist;
        if (!read_match(stream, length, &at, &len, &dist) || dist == 0 || dist > chunk || *pending >= len) {
            *pending = 0;
            return -1;
        }
        if (copy_match(len, dist, *pending))
            return finish(in);
        *pending = 0;
        in = at;
    }
    while (in < length) {
        if (w == end)
            return finish(in);
        const uint32_t len_at = in + 1;  // a match resumes at its length number
        Token t = next_token(stream, length, &in, esc);
        if (t.kind == Token::Literal) {
            window[w++] = t.byte;
            continue;
        }
        if (t.kind == Token::Bad || t.dist > w - floor)
            return -1;
        if (copy_match(t.len, t.dist, 0))
            return finish(len_at);
    }
    return finish(in);
}
