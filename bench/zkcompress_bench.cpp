// The compressed image format beside zlib (levels 1 and 6) and lz4 on the
// same inputs: noise, runs, and bitstream-like frames of 1 MiB (the exhaustive
// compressor on 64 KiB). Per input: MB/s (bytes_per_second of the original
// size) and "ratio" = compressed / original. The default compressor also packs
// 2 MiB of zeros and 4 MiB of the shared libraries this program has loaded.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "io/zkcompress.h"
#include "support/zkc_inputs.h"
#ifdef ZK_HAVE_LZ4
#include <lz4.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Generates the input for a kind and size once and keeps it, so every compressor sees the same
// bytes and repeated runs skip the generation. The reference holds only until another miss grows
// the cache; each benchmark here asks for one input and is done with it before the next asks.
const Bytes &input(int64_t kind, size_t n)
{
    static std::vector<std::pair<std::pair<int64_t, size_t>, Bytes>> cache;
    for (auto &c : cache)
        if (c.first == std::make_pair(kind, n))
            return c.second;
    Bytes b = kind == 0 ? zkc::random_bytes(n, 1) : kind == 1 ? zkc::run_heavy(n, 1) : zkc::bitstream_like(n, 1);
    cache.emplace_back(std::make_pair(kind, n), std::move(b));
    return cache.back().second;
}

// The order of kinds must match the one input() uses.
const char *label(int64_t kind) { return kind == 0 ? "noise" : kind == 1 ? "runs" : "bitstream"; }

constexpr size_t MIB = 1 << 20;

// Called after the timing loop. Throughput counts original bytes in both directions, so packing
// and unpacking compare directly; 262,144 packed bytes from 1 MiB give a ratio of 0.25. Without a
// text of its own, the label comes from argument 0, which must then be an input kind.
void finish(benchmark::State &state, size_t original, size_t packed, const char *what = nullptr)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * original));
    state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(original);
    state.SetLabel(what != nullptr ? what : label(state.range(0)));
}

// Packs `in` once per iteration with compressor How (0 exhaustive, 1 fast,
// 2 very fast) and reports it.
template <int How>
void pack_timed(benchmark::State &state, const Bytes &in, const char *what = nullptr)
{
    const auto n = static_cast<uint32_t>(in.size());
    // Output and work space are sized from n and allocated once, so allocation stays out of the
    // timing.
    Bytes out(zkcompress_bound(n));
    std::vector<int32_t> work(zkcompress_work_words(n));
    uint32_t got = 0;
    for (auto _ : state) {
        // How is a template constant, so the choice costs nothing per pass. The exhaustive
        // compressor takes no work array.
        got = How == 0   ? zkcompress_pack(in.data(), out.data(), n)
              : How == 1 ? zkcompress_packFast(in.data(), out.data(), n, work.data())
                         : zkcompress_packVeryFast(in.data(), out.data(), n, work.data());
        benchmark::DoNotOptimize(out.data());
    }
    // got is the size from the last pass; the input does not change, so it stands for all of them.
    finish(state, n, got, what);
}

template <int How>
void BM_zkcompress_pack(benchmark::State &state)
{
    pack_timed<How>(state, input(state.range(0), How == 0 ? 64 * 1024 : MIB));
}

// Prepares the compressed stream for the unpack benchmarks, outside their timing.
Bytes packed_fast(const Bytes &in)
{
    const auto n = static_cast<uint32_t>(in.size());
    Bytes s(zkcompress_bound(n));
    std::vector<int32_t> work(zkcompress_work_words(n));
    // Cut to the packed length, because callers pass s.size() on as the length of the stream.
    s.resize(zkcompress_packFast(in.data(), s.data(), n, work.data()));
    return s;
}

void BM_zkcompress_unpack_s(benchmark::State &state)
{
    const Bytes &in = input(state.range(0), MIB);
    const Bytes s = packed_fast(in);
    Bytes out(in.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(zkcompress_unpack_s(s.data(), out.data(), static_cast<uint32_t>(s.size()),
                                                     static_cast<uint32_t>(out.size())));
    finish(state, in.size(), s.size());
}

// As the programming loop drives it: 0x8000-byte chunks, each moved to the
// history half after the call.
void BM_zkcompress_unpack_partly(benchmark::State &state)
{
    constexpr uint32_t CHUNK = 0x8000;
    const Bytes &in = input(state.range(0), MIB);
    const Bytes s = packed_fast(in);
    // Two halves of one chunk each: new output and the history that later chunks refer back to.
    Bytes window(2 * CHUNK);
    for (auto _ : state) {
        // These carry the position and the decoder's state from call to call, so they start at
        // zero for each pass over the stream.
        uint32_t pos = 0, pending = 0;
        uint8_t esc = 0;
        // 1 MiB in chunks of 0x8000 makes 32 calls, with no shorter one at the end.
        for (size_t done = 0; done < in.size(); done += CHUNK)
            zkcompress_unpack_partly(s.data(), window.data(), static_cast<uint32_t>(s.size()), CHUNK, &pos, &pending,
                                     &esc);
        benchmark::DoNotOptimize(window.data());
    }
    finish(state, in.size(), s.size());
}

template <int Level>
void BM_zlib_compress(benchmark::State &state)
{
    const Bytes &in = input(state.range(0), MIB);
    Bytes out(compressBound(in.size()));
    uLongf got = 0;
    for (auto _ : state) {
        // compress2 reads got as the room available and overwrites it with the packed length, so
        // it is set again on every pass.
        got = out.size();
        compress2(out.data(), &got, in.data(), in.size(), Level);
    }
    finish(state, in.size(), got);
}

void BM_zlib_uncompress(benchmark::State &state)
{
    const Bytes &in = input(state.range(0), MIB);
    Bytes z(compressBound(in.size()));
    uLongf zn = z.size();
    // Packed once at level 6 before timing; zn turns from capacity into the stream's length, which
    // uncompress and the ratio then use.
    compress2(z.data(), &zn, in.data(), in.size(), 6);
    Bytes out(in.size());
    for (auto _ : state) {
        // In and out like got above: capacity before the call, length after it.
        uLongf on = out.size();
        uncompress(out.data(), &on, z.data(), zn);
    }
    finish(state, in.size(), zn);
}

#ifdef ZK_HAVE_LZ4
void BM_lz4_compress(benchmark::State &state)
{
    const Bytes &in = input(state.range(0), MIB);
    Bytes out(LZ4_compressBound(static_cast<int>(in.size())));
    int got = 0;
    for (auto _ : state)
        got = LZ4_compress_default(reinterpret_cast<const char *>(in.data()), reinterpret_cast<char *>(out.data()),
                                   static_cast<int>(in.size()), static_cast<int>(out.size()));
    finish(state, in.size(), static_cast<size_t>(got));
}

void BM_lz4_decompress(benchmark::State &state)
{
    const Bytes &in = input(state.range(0), MIB);
    // Sized by the bound, so the packing ahead of the loop has room even for noise; zn then gives
    // the stream's true length.
    Bytes z(LZ4_compressBound(static_cast<int>(in.size())));
    int zn = LZ4_compress_default(reinterpret_cast<const char *>(in.data()), reinterpret_cast<char *>(z.data()),
                                  static_cast<int>(in.size()), static_cast<int>(z.size()));
    Bytes out(in.size());
    for (auto _ : state)
        LZ4_decompress_safe(reinterpret_cast<const char *>(z.data()), reinterpret_cast<char *>(out.data()), zn,
                            static_cast<int>(out.size()));
    finish(state, in.size(), static_cast<size_t>(zn));
}
// Registered inside the conditional, since these functions exist only when lz4 is built in.
BENCHMARK(BM_lz4_compress)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lz4_decompress)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
#endif

// Shared libraries mapped into this process, concatenated and cut to 4 MiB
// (program-like data where there are too few).
const Bytes &libraries()
{
    // Collected on the first call only, so later runs reuse the same bytes.
    static const Bytes libs = [] {
        constexpr size_t WANT = 4 * MIB;
        // A library is usually mapped in several segments; the set keeps each path once and in
        // sorted order.
        std::set<std::string> paths;
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) {
            size_t at = line.find('/');
            // Searching from the first slash also finds versioned names such as libc.so.6.
            if (at != std::string::npos && line.find(".so", at) != std::string::npos)
                paths.insert(line.substr(at));
        }
        Bytes all;
        for (const auto &path : paths) {
            std::ifstream f(path, std::ios::binary);
            // A file that cannot be opened adds nothing.
            all.insert(all.end(), std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
            if (all.size() >= WANT)
                break;
        }
        // Too little collected: the partial data is replaced as a whole, not topped up.
        if (all.size() < WANT)
            all = zkc::program_like(WANT, 1);
        all.resize(WANT);
        return all;
    }();
    return libs;
}

void BM_zkcompress_packFast_large(benchmark::State &state)
{
    static const Bytes zeros(2 * MIB, 0);
    // Argument 0 selects the data set here, not an input kind, which is why both calls pass their
    // own label.
    if (state.range(0) == 0)
        pack_timed<1>(state, zeros, "2 MiB zeros");
    else
        pack_timed<1>(state, libraries(), "4 MiB shared libraries");
}
BENCHMARK(BM_zkcompress_packFast_large)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// DenseRange(0, 2) runs kinds 0, 1 and 2. The explicit names replace the template spelling in the
// report.
BENCHMARK(BM_zkcompress_pack<0>)->Name("BM_zkcompress_pack_64KiB")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zkcompress_pack<1>)->Name("BM_zkcompress_packFast")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zkcompress_pack<2>)->Name("BM_zkcompress_packVeryFast")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zkcompress_unpack_s)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zkcompress_unpack_partly)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_compress<1>)->Name("BM_zlib_compress_level1")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_compress<6>)->Name("BM_zlib_compress_level6")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_uncompress)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
