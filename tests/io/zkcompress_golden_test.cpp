// Streams of the default compressor pinned byte for byte: images packed by
// earlier releases must come out the same. Each case is a generated input and
// the length and FNV-1a hash of the stream packFast wrote for it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "io/zkcompress.h"
#include "support/zkc_inputs.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// FNV-1a xors a byte in first and multiplies afterwards, so the hash depends on the order of the
// bytes. No bytes at all leave the start value 0xcbf29ce484222325, which is the hash in the row
// "empty".
uint64_t fnv1a(const Bytes &b)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t c : b)
        h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// The buffer starts at zkcompress_bound(n), the room for the stream, and is cut to the length
// packFast returns; without the cut the unused zeros would enter size and hash. The work words are
// scratch memory for this one call.
Bytes pack_fast(const Bytes &in)
{
    const auto n = static_cast<uint32_t>(in.size());
    Bytes out(zkcompress_bound(n));
    std::vector<int32_t> work(zkcompress_work_words(n));
    out.resize(zkcompress_packFast(in.data(), out.data(), n, work.data()));
    return out;
}

// The pattern is used by its length, so it may hold zero bytes, but it must not be empty because
// the index is taken modulo its size. With period 3, v[4] is pattern[1].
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
    // A change to this list needs the modulus 14 below changed with it. Zero stands twice among
    // the four values, so neighbouring runs often join into a longer one.
    static const size_t lengths[] = {1, 3, 4, 5, 7, 8, 127, 128, 3000, 19999, 20000, 20001, 20004, 30000};
    std::mt19937 rng(seed);
    Bytes v;
    for (int k = 0; k < 60; ++k)
        v.insert(v.end(), lengths[rng() % 14], static_cast<uint8_t>("\0\0\x55\xFF"[rng() % 4]));
    return v;
}

TEST(ZkCompressGolden, StreamsEqualTheReleasedOnes)
{
    // The input is a function, so a buffer is made only when its row runs. Period 2 hands its
    // length to std::string because its pattern begins with a zero byte.
    struct Case {
        const char *what;
        std::function<Bytes()> input;
        size_t size;
        uint64_t hash;
    } cases[] = {
        {"2 MiB of zeros", [] { return Bytes(2u << 20, 0); }, 788, 0x33153f170cf16b6bull},
        {"program-like 1 MiB", [] { return zkc::program_like(1u << 20, 1); }, 312261, 0x89d6ca10ba87c87bull},
        {"bitstream-like 1 MiB", [] { return zkc::bitstream_like(1u << 20, 2); }, 190537, 0x43f3bdd3be234688ull},
        {"run-heavy 1 MiB", [] { return zkc::run_heavy(1u << 20, 3); }, 3474, 0x8f5679397b0a17f1ull},
        {"runs near the limits", [] { return runs_near_limits(4); }, 1099, 0xbe701330b6f1095eull},
        {"noise 256 KiB", [] { return zkc::random_bytes(256u << 10, 5); }, 263082, 0xbad556e9165ddb42ull},
        {"four values 200000", [] { return zkc::random_bytes(200000, 6, 3); }, 116913, 0x90891fa55259b338ull},
        {"period 2", [] { return repeated(std::string("\0\xFF", 2), 100000); }, 88, 0x9a0d2145f359a97full},
        {"period 3", [] { return repeated("ab\x01", 100000); }, 83, 0xaad44fef7ec08517ull},
        {"period 7", [] { return repeated("AURELIA", 100000); }, 84, 0xcdfadac75aec43eeull},
        {"empty", [] { return Bytes{}; }, 0, 0xcbf29ce484222325ull},
    };
    for (const auto &c : cases) {
        Bytes s = pack_fast(c.input());
        // The size is checked apart from the hash, so a failure tells a stream of another length
        // from one with other bytes.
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
        // The noise is seeded with its own length, so a hash holds only for its n.
        EXPECT_EQ(fnv1a(pack_fast(zkc::random_bytes(c.n, static_cast<uint32_t>(c.n)))), c.noise) << c.n;
        EXPECT_EQ(fnv1a(pack_fast(Bytes(c.n, 0x41))), c.run) << c.n;
    }
}

} // namespace
