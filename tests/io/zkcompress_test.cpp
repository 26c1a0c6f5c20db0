/*
 * Checks the compressors and decoders of zkcompress against each other and against streams written
 * out by hand. A stream is the escape byte E, then literals and matches, a match being E, a length
 * and a distance in seven-bit groups. pack makes a stream with a chosen compressor, unpack decodes
 * it in one call, and unpack_in_chunks decodes it piece by piece, carrying a window and three
 * state values from call to call. The last tests pin the output of packFast by hash, so a stream
 * that decodes well but differs from the recorded one fails there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "io/zkcompress.h"
#include "support/zkc_inputs.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum class Packer { Exhaustive, Fast, VeryFast };

// Only the two fast packers take the work words; the exhaustive one runs without them. The result
// is cut to the returned length, so streams can be compared as whole vectors.
Bytes pack(const Bytes &in, Packer how)
{
    const auto n = static_cast<uint32_t>(in.size());
    Bytes out(zkcompress_bound(n));
    std::vector<int32_t> work(zkcompress_work_words(n));
    uint32_t got = how == Packer::Exhaustive ? zkcompress_pack(in.data(), out.data(), n)
                   : how == Packer::Fast     ? zkcompress_packFast(in.data(), out.data(), n, work.data())
                                             : zkcompress_packVeryFast(in.data(), out.data(), n, work.data());
    out.resize(got);
    return out;
}

// Bytes the decoder leaves alone stay 0xEE and show up when the output is compared. After a
// negative result out keeps all its capacity bytes, so callers check the result before the
// contents.
int32_t unpack(const Bytes &s, Bytes &out, uint32_t capacity)
{
    out.assign(capacity, 0xEE);
    int32_t got = zkcompress_unpack_s(s.data(), out.data(), static_cast<uint32_t>(s.size()), capacity);
    if (got >= 0)
        out.resize(static_cast<size_t>(got));
    return got;
}

// The resumable decoder run to the end of the stream, as the programming
// loop drives it; the concatenated first halves and the calls made.
struct Partly {
    Bytes out;
    int calls = 0;
    bool crossed = false;  // a call ended inside a match
    int32_t result = 0;
};

// Each call delivers a whole chunk, so the last one may bring filler behind the end of the data,
// and out is cut to expected for that. 130000 bytes in chunks of 0x8000 take four calls, 131072
// bytes, of which 1072 are dropped.
Partly unpack_in_chunks(const Bytes &s, uint32_t chunk, size_t expected)
{
    Partly r;
    Bytes window(2 * chunk);
    // These carry the decoder's place in the stream from call to call: zero at the start of a
    // stream, then handed back as the last call left them.
    uint32_t in = 0, pending = 0;
    uint8_t esc = 0;
    while (r.out.size() < expected) {
        r.result = zkcompress_unpack_partly(s.data(), window.data(), static_cast<uint32_t>(s.size()), chunk, &in,
                                            &pending, &esc);
        if (r.result != 0)
            return r;
        ++r.calls;
        r.crossed |= pending != 0;
        r.out.insert(r.out.end(), window.begin(), window.begin() + chunk);
    }
    r.out.resize(expected);
    // The loop ends by output size alone, so these two make sure that the stream was used up and
    // no match is left half done.
    EXPECT_EQ(in, s.size());
    EXPECT_EQ(pending, 0u);
    return r;
}

// The high group comes first and all bytes but the last have the top bit set: 20000 is 1 * 16384 +
// 28 * 128 + 32, hence 0x81, 0x9C, 0x20. 0xFFFFFFFF takes five bytes, the first with just the top
// four bits.
TEST(ZkCompress, NumbersUseTheFewestSevenBitGroups)
{
    struct Case {
        uint32_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x81, 0x00}},
        {16384, {0x81, 0x80, 0x00}},
        {20000, {0x81, 0x9C, 0x20}},
        {0xFFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
        {0xFFFFFFFF, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const auto &c : cases) {
        uint8_t buf[8] = {};
        ASSERT_EQ(zkcompress_WriteVarSize(c.value, buf), c.bytes.size()) << c.value;
        EXPECT_EQ(Bytes(buf, buf + c.bytes.size()), c.bytes) << c.value;
        uint32_t back = 1;
        EXPECT_EQ(zkcompress_ReadVarSize(&back, buf, 8), c.bytes.size());
        EXPECT_EQ(back, c.value);
        // Cut one byte short: nothing read, nothing written.
        back = 0x5A5A5A5A;
        EXPECT_EQ(zkcompress_ReadVarSize(&back, buf, static_cast<uint32_t>(c.bytes.size() - 1)), 0u);
        EXPECT_EQ(back, 0x5A5A5A5Au);
    }
    // A longer number than any writer makes keeps the low 32 bits.
    const uint8_t six[] = {0x81, 0x80, 0x80, 0x80, 0x80, 0x05};
    // The six groups make 2^35 + 5; the high part falls out of 32 bits and 5 is left.
    uint32_t v = 0;
    EXPECT_EQ(zkcompress_ReadVarSize(&v, six, 6), 6u);
    EXPECT_EQ(v, 5u);
}

// Each token copies everything written so far: 4 bytes become 8, then 16, up to 512, and the last
// token takes the 488 still needed for 1000. 488 is 3 * 128 + 104, written 0x83, 0x68. The stream
// has 35 bytes, and all three compressors must arrive at it.
TEST(ZkCompress, ThousandEqualBytesDoubleTheirDistanceEachToken)
{
    const Bytes in(1000, 0x41);
    const Bytes want = {0x00, 0x41, 0x41, 0x41, 0x41,            // E, four literals
                        0x00, 4, 4, 0x00, 8, 8, 0x00, 16, 16,    //
                        0x00, 32, 32, 0x00, 64, 64,              //
                        0x00, 0x81, 0x00, 0x81, 0x00,            // 128
                        0x00, 0x82, 0x00, 0x82, 0x00,            // 256
                        0x00, 0x83, 0x68, 0x83, 0x68};           // 488
    for (Packer how : {Packer::Exhaustive, Packer::Fast, Packer::VeryFast}) {
        Bytes s = pack(in, how);
        EXPECT_EQ(s, want) << static_cast<int>(how);
        Bytes back;
        EXPECT_EQ(unpack(s, back, 1000), 1000);
        EXPECT_EQ(back, in);
    }
}

// The lowest value wins when several are equally rare. In the first input each value occurs twice,
// so all tie and 0 is taken; in 0, 1, 0 the value 2 is the lowest that does not occur.
TEST(ZkCompress, EscapeIsTheRarestLowestValue)
{
    Bytes all;
    for (int k = 0; k < 512; ++k)
        all.push_back(static_cast<uint8_t>(k));
    EXPECT_EQ(pack(all, Packer::Fast)[0], 0x00);
    EXPECT_EQ(pack(Bytes(10, 0x41), Packer::Fast)[0], 0x00);
    EXPECT_EQ(pack(Bytes{0x00, 0x01, 0x00}, Packer::Fast), (Bytes{0x02, 0x00, 0x01, 0x00}));
    EXPECT_EQ(pack(Bytes{0x07}, Packer::VeryFast), (Bytes{0x00, 0x07}));
    EXPECT_TRUE(pack(Bytes{}, Packer::Exhaustive).empty());
    // Every value equally often: E is 0 and each of its n/256 literals doubles.
    Bytes spread;
    // 167 is odd, so k * 167 runs through all 256 values in each block of 256, and the xor with
    // the block number only reorders them: each value occurs exactly 40 times. Without matches the
    // stream would take 1 + 10240 + 40 bytes, the most doubling that choosing the rarest value can
    // leave.
    for (int k = 0; k < 256 * 40; ++k)
        spread.push_back(static_cast<uint8_t>((k * 167) ^ (k >> 8)));
    Bytes s = pack(spread, Packer::Fast);
    EXPECT_LE(s.size(), zkcompress_bound(static_cast<uint32_t>(spread.size())));
}

// A match is written only when its token is shorter than what it covers.
TEST(ZkCompress, ShortMatchesAreWrittenOnlyWhereTheyPay)
{
    // A token costs E, the length and the distance. Length 4 at distance 127 costs 3 bytes and
    // pays; at 128 the distance takes two bytes and the token is as long as the match. For length
    // 5 the same happens at 16384, where the distance takes three bytes.
    struct Case {
        uint32_t len, dist;
        bool written;
    } cases[] = {{4, 127, true}, {4, 128, false}, {5, 16383, true}, {5, 16384, false}, {8, 19999, true}};
    for (const auto &c : cases) {
        // Values 0..254 only: E = 255 never doubles, so stream = 1 + n without tokens.
        Bytes in = zkc::random_bytes(c.dist + c.len + 16, 7 + c.dist, 254);
        std::memcpy(&in[c.dist], &in[0], c.len);
        // Ends the match at exactly len by making the next byte differ from the one after the
        // source; modulo 255 keeps it in 0..254.
        in[c.dist + c.len] = static_cast<uint8_t>((in[c.len] + 1) % 255);
        Bytes s = pack(in, Packer::Fast);
        // Without a token the size is n + 1, since E does not occur in the input. The 147 bytes of
        // the first row cannot hold all 255 values, so E may be lower than 255 there, with the
        // same size.
        EXPECT_EQ(s.size() < in.size() + 1, c.written) << c.len << "@" << c.dist;
        Bytes back;
        ASSERT_EQ(unpack(s, back, static_cast<uint32_t>(in.size())), static_cast<int32_t>(in.size()));
        EXPECT_EQ(back, in);
    }
}

// Runs of one or two values with lengths that often repeat, single bytes
// after them and copies of earlier stretches: runs that match runs up to their
// length, past it into what follows, or only partly within reach.
Bytes runs_and_copies(size_t n, uint32_t seed, size_t longest)
{
    std::mt19937 rng(seed);
    Bytes v;
    while (v.size() < n) {
        unsigned kind = rng() % 10;
        if (kind < 6) {
            const bool long_run = rng() % 8 == 0;
            const size_t len = 1 + rng() % (long_run ? longest : 12);
            v.insert(v.end(), len, static_cast<uint8_t>(rng() % 2));
        } else if (kind < 8 && v.size() > 1) {
            // The source starts 1 to 22000 bytes back and can run into the bytes being appended,
            // which then repeat. The test for v.size() > 1 keeps the modulus from being zero.
            size_t from = v.size() - 1 - rng() % std::min<size_t>(v.size() - 1, 22000);
            for (size_t k = 1 + rng() % 50; k > 0; --k)
                v.push_back(v[from++]);
        } else {
            v.push_back(static_cast<uint8_t>(rng() % 3));
        }
    }
    return v;
}

// The property every stream of this format rests on: pack and packFast agree
// byte for byte, and every compressor's stream decodes to its input.
TEST(ZkCompress, CompressorsAgreeAndRoundTrip)
{
    std::vector<Bytes> inputs;
    for (size_t n : {0, 1, 2, 3, 4, 5, 9, 300})
        inputs.push_back(zkc::random_bytes(n, static_cast<uint32_t>(n)));
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        inputs.push_back(zkc::random_bytes(6000 * seed, seed));
        inputs.push_back(zkc::random_bytes(5000, seed, 3));
        inputs.push_back(zkc::run_heavy(20000 * seed, seed));
        inputs.push_back(zkc::bitstream_like(24000, seed));
        inputs.push_back(runs_and_copies(30000, seed, seed == 1 ? 25000 : 60));
    }
    inputs.push_back(zkc::program_like(40000, 1));
    inputs.push_back(Bytes(45000, 0xFF));
    for (size_t k = 0; k < inputs.size(); ++k) {
        const Bytes &in = inputs[k];
        Bytes exhaustive = pack(in, Packer::Exhaustive);
        EXPECT_EQ(exhaustive, pack(in, Packer::Fast)) << "input " << k;
        for (Packer how : {Packer::Exhaustive, Packer::VeryFast}) {
            Bytes s = how == Packer::Exhaustive ? exhaustive : pack(in, how);
            EXPECT_LE(s.size(), zkcompress_bound(static_cast<uint32_t>(in.size())));
            if (in.empty()) {  // no stream at all, which the decoders refuse
                EXPECT_TRUE(s.empty());
                continue;
            }
            Bytes back;
            ASSERT_EQ(unpack(s, back, static_cast<uint32_t>(in.size())), static_cast<int32_t>(in.size()))
                << "input " << k;
            EXPECT_EQ(back, in) << "input " << k;
        }
    }
}

TEST(ZkCompress, CorruptStreamsAreRefused)
{
    // An escape byte alone is a stream without output, unlike no stream at all. Five literals and
    // a match of 4 at distance 5 start at index 0 and give 9 bytes; distance 6 would start before
    // it. In the last row the length is 0xFFFFFFFF: added to the one byte already written, a
    // 32-bit sum would wrap to 0 and seem to fit.
    struct Case {
        const char *what;
        Bytes stream;
        uint32_t capacity;
        int32_t result;
    } cases[] = {
        {"empty", {}, 16, -1},
        {"escape byte only", {0xFF}, 16, 0},
        {"E last", {0xFF, 'a', 0xFF}, 16, -1},
        {"length cut", {0xFF, 'a', 'b', 'c', 'd', 0xFF, 0x84}, 16, -1},
        {"distance missing", {0xFF, 'a', 'b', 'c', 'd', 0xFF, 0x04}, 16, -1},
        {"distance 0", {0xFF, 'a', 'b', 'c', 'd', 0xFF, 0x04, 0x00}, 16, -1},
        {"reaches index 0", {0xFF, 'a', 'b', 'c', 'd', 'e', 0xFF, 0x04, 0x05}, 16, 9},
        {"one before index 0", {0xFF, 'a', 'b', 'c', 'd', 'e', 0xFF, 0x04, 0x06}, 16, -1},
        {"repeating copy", {0xFF, 'a', 'b', 0xFF, 0x07, 0x02}, 16, 9},
        {"output full", {0xFF, 'a', 'b', 'c'}, 2, -1},
        {"copy overflows", {0xFF, 'a', 'b', 0xFF, 0x07, 0x02}, 8, -1},
        {"huge length", {0xFF, 'a', 0xFF, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x01}, 16, -1},
    };
    for (const auto &c : cases) {
        Bytes out(c.capacity);
        EXPECT_EQ(zkcompress_unpack_s(c.stream.data(), out.data(), static_cast<uint32_t>(c.stream.size()), c.capacity),
                  c.result)
            << c.what;
    }
    Bytes out;
    // The source is two bytes long and the match seven, so the copy has to go forward byte by byte
    // and read what it has just written.
    ASSERT_EQ(unpack({0xFF, 'a', 'b', 0xFF, 0x07, 0x02}, out, 16), 9);
    EXPECT_EQ(out, (Bytes{'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b', 'a'}));
}

TEST(ZkCompress, ChunkedDecodingEqualsTheOneShot)
{
    Bytes window(2 * 19999);
    uint32_t in = 0, pending = 0;
    uint8_t esc = 0;
    const Bytes one = {0xFF, 'a'};
    EXPECT_EQ(zkcompress_unpack_partly(one.data(), window.data(), 2, 19999, &in, &pending, &esc), -1);

    // 50000 bytes of long references: three calls of 20000, matches cross
    // the call boundaries.
    Bytes in_bytes = zkc::bitstream_like(50000, 11);
    Bytes s = pack(in_bytes, Packer::Fast);
    Partly r = unpack_in_chunks(s, 20000, in_bytes.size());
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.calls, 3);
    // Makes sure that a match was really interrupted; otherwise the equal output would say nothing
    // about resuming one.
    EXPECT_TRUE(r.crossed);
    EXPECT_EQ(r.out, in_bytes);
    // A long run crosses every boundary; more calls after the end change nothing.
    Bytes runs = zkc::run_heavy(130000, 5);
    s = pack(runs, Packer::VeryFast);
    r = unpack_in_chunks(s, 0x8000, runs.size());
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.out, runs);
}

TEST(ZkCompress, ChunkedDecodingRefusesReferencesBehindItsOutput)
{
    const uint32_t chunk = 20000;
    Bytes window(2 * chunk, 0xEE);
    struct Case {
        Bytes stream;
        int32_t result;
    } cases[] = {
        {{0xFF, 'a', 'b', 'c', 'd', 'e', 0xFF, 0x04, 0x05}, 0},   // to the first byte of the stream
        {{0xFF, 'a', 'b', 'c', 'd', 'e', 0xFF, 0x04, 0x06}, -1},  // into history it never wrote
        {{0xFF, 'a', 'b', 'c', 'd', 'e', 0xFF, 0x04, 0x00}, -1},  // distance 0
        {{0xFF, 'a', 0xFF}, -1},
        {{0xFF, 'a', 0xFF, 0x84}, -1},
    };
    for (const auto &c : cases) {
        uint32_t in = 0, pending = 0;
        uint8_t esc = 0;
        EXPECT_EQ(zkcompress_unpack_partly(c.stream.data(), window.data(), static_cast<uint32_t>(c.stream.size()),
                                           chunk, &in, &pending, &esc),
                  c.result);
    }
    // A resumed match that reaches past the history half is refused and forgotten.
    Bytes s = {0xFF, 'a', 0xFF, 0x84, 0x00, 0x81, 0x9C, 0x21};  // L 512, D 20001
    // Sets up a call in the middle of a match: in points at the length behind the second E, and
    // five bytes are left to copy. The new chunk starts at index 0 with 20000 bytes of history,
    // one fewer than distance 20001 needs.
    uint32_t in = 3, pending = 5;
    uint8_t esc = 0xFF;
    EXPECT_EQ(zkcompress_unpack_partly(s.data(), window.data(), static_cast<uint32_t>(s.size()), chunk, &in, &pending,
                                       &esc),
              -1);
    // After a refusal nothing may be left to resume, or a later call would go on with the bad
    // match.
    EXPECT_EQ(pending, 0u);
}

// Streams of the default compressor pinned byte for byte: images packed by
// earlier releases must come out the same. Each case is a generated input and
// the length and FNV-1a hash of the stream packFast wrote for it.
uint64_t fnv1a(const Bytes &b)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t c : b)
        h = (h ^ c) * 0x100000001b3ull;
    return h;
}

Bytes repeated(const std::string &pattern, size_t n)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(pattern[i % pattern.size()]);
    return v;
}

// Runs of a few values with lengths around the token and window limits.
Bytes runs_near_limits(uint32_t seed)
{
    static const size_t lengths[] = {1, 3, 4, 5, 7, 8, 127, 128, 3000, 19999, 20000, 20001, 20004, 30000};
    // The numbers are taken modulo directly, since the standard fixes the output of mt19937 but
    // not that of the distributions, and the pinned hash needs the same input everywhere.
    std::mt19937 rng(seed);
    Bytes v;
    for (int k = 0; k < 60; ++k) {
        // Drawn in a statement of its own: as arguments of one call, length and value could be
        // drawn in either order, and the input would change with it.
        const size_t len = lengths[rng() % 14];
        v.insert(v.end(), len, static_cast<uint8_t>("\0\0\x55\xFF"[rng() % 4]));
    }
    return v;
}

TEST(ZkCompressGolden, StreamsEqualTheReleasedOnes)
{
    // Noise grows from 262144 bytes to 263082, because E and the escaped literals cost more than
    // chance matches save.
    struct Case {
        const char *what;
        std::function<Bytes()> input;
        size_t size;
        uint64_t hash;
    } cases[] = {
        {"2 MiB of zeros", [] { return Bytes(2u << 20, 0); }, 788, 0x33153f170cf16b6bull},
        {"program-like 1 MiB", [] { return zkc::program_like(1u << 20, 1); }, 293962, 0x2700221becab7277ull},
        {"bitstream-like 1 MiB", [] { return zkc::bitstream_like(1u << 20, 2); }, 190537, 0x43f3bdd3be234688ull},
        {"run-heavy 1 MiB", [] { return zkc::run_heavy(1u << 20, 3); }, 3838, 0xd6d068e0a8fe9e52ull},
        {"runs near the limits", [] { return runs_near_limits(4); }, 971, 0x9c89b7088a2b2d81ull},
        {"noise 256 KiB", [] { return zkc::random_bytes(256u << 10, 5); }, 263082, 0xbad556e9165ddb42ull},
        {"four values 200000", [] { return zkc::random_bytes(200000, 6, 3); }, 116913, 0x90891fa55259b338ull},
        {"period 2", [] { return repeated(std::string("\0\xFF", 2), 100000); }, 88, 0x9a0d2145f359a97full},
        {"period 3", [] { return repeated("ab\x01", 100000); }, 83, 0xaad44fef7ec08517ull},
        {"period 7", [] { return repeated("AURELIA", 100000); }, 84, 0xcdfadac75aec43eeull},
        {"empty", [] { return Bytes{}; }, 0, 0xcbf29ce484222325ull},
    };
    for (const auto &c : cases) {
        Bytes s = pack(c.input(), Packer::Fast);
        EXPECT_EQ(s.size(), c.size) << c.what;
        EXPECT_EQ(fnv1a(s), c.hash) << c.what;
    }
}

// Edge sizes of noise and of one repeated value: the whole stream.
TEST(ZkCompressGolden, SmallStreamsEqualTheReleasedOnes)
{
    struct Case {
        size_t n;
        uint64_t noise, run;
    } cases[] = {
        {1, 0x0832a307b4eb9dceull, 0x08324707b4eb017aull},     {2, 0xd7eba7186ae2ef8eull, 0xd86fed186b531741ull},
        {3, 0xdfc04f7ece653e04ull, 0x1946e07e5e301500ull},     {4, 0x958d3ef8686abbfbull, 0x2384b7ba0bb41d73ull},
        {5, 0x00463d76a76a1fe4ull, 0x0ea16321e30d9bf6ull},     {8, 0x33d9e02cd5431748ull, 0xac1f85dee5584ba9ull},
        {255, 0x40b6beb975977745ull, 0xce3ae15bab8dd829ull},   {256, 0xeb76a58068e3b934ull, 0xa1b9c6ec44758343ull},
        {257, 0xa2ad73a3361757edull, 0x4430057853ad9c66ull},   {19999, 0x686fa43a21955651ull, 0x5363a35749b12949ull},
        {20000, 0x588eef4dec4490dcull, 0xea9c4158305fc1b1ull}, {20001, 0xe61537788bbee03full, 0xdf14b75829081a21ull},
        {20004, 0x4d2056735cc840c8ull, 0xc84821581d0578d1ull}, {65535, 0x30170296c28c81e8ull, 0x3d2b6299550a90fdull},
        {65536, 0x70d45d12bc1e1c22ull, 0x1d431e99414a9ee1ull}, {65537, 0x949cc6915975d3b6ull, 0x27a7269947ab4051ull},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(fnv1a(pack(zkc::random_bytes(c.n, static_cast<uint32_t>(c.n)), Packer::Fast)), c.noise) << c.n;
        EXPECT_EQ(fnv1a(pack(Bytes(c.n, 0x41), Packer::Fast)), c.run) << c.n;
    }
}

}  // namespace
