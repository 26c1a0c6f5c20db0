// Fixed-byte-order value types for records the host, a file or a peer sees.
//
// A field declared `be32` holds its value big-endian in memory whatever the
// machine; reading it yields the native number. On the board (big-endian)
// the conversion is free. Alignment is the natural one of the value, so the
// records keep the target's layout and can carry static_asserts on offsets.
#pragma once

#include <cstdint>
#include <cstring>

namespace zk {

constexpr bool host_is_big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

constexpr uint16_t bswap(uint16_t v) { return __builtin_bswap16(v); }
constexpr uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }
constexpr uint64_t bswap(uint64_t v) { return __builtin_bswap64(v); }

template <typename T, bool Big>
struct ordered {
    T raw;  // bytes as they lie in memory

    static constexpr T conv(T v) { return (Big == host_is_big_endian) ? v : bswap(v); }

    constexpr ordered() = default;
    constexpr ordered(T v) : raw(conv(v)) {}
    constexpr operator T() const { return conv(raw); }
    constexpr T get() const { return conv(raw); }
    constexpr void set(T v) { raw = conv(v); }
    ordered &operator=(T v) { raw = conv(v); return *this; }
    ordered &operator+=(T v) { set(get() + v); return *this; }
    ordered &operator-=(T v) { set(get() - v); return *this; }
    ordered &operator|=(T v) { set(get() | v); return *this; }
    ordered &operator&=(T v) { set(get() & v); return *this; }
    ordered &operator++() { set(get() + 1); return *this; }
};

}  // namespace zk

using be16 = zk::ordered<uint16_t, true>;
using be32 = zk::ordered<uint32_t, true>;
using be64 = zk::ordered<uint64_t, true>;
using le16 = zk::ordered<uint16_t, false>;
using le32 = zk::ordered<uint32_t, false>;
using le64 = zk::ordered<uint64_t, false>;

static_assert(sizeof(be16) == 2 && alignof(be16) == 2);
static_assert(sizeof(be32) == 4 && alignof(be32) == 4);
static_assert(sizeof(be64) == 8);

// Unaligned loads and stores of fixed byte order into byte buffers
// (payloads, packed streams).
inline uint16_t load_be16(const void *p) { uint16_t v; std::memcpy(&v, p, 2); return zk::host_is_big_endian ? v : zk::bswap(v); }
inline uint32_t load_be32(const void *p) { uint32_t v; std::memcpy(&v, p, 4); return zk::host_is_big_endian ? v : zk::bswap(v); }
inline uint64_t load_be64(const void *p) { uint64_t v; std::memcpy(&v, p, 8); return zk::host_is_big_endian ? v : zk::bswap(v); }
inline uint16_t load_le16(const void *p) { uint16_t v; std::memcpy(&v, p, 2); return zk::host_is_big_endian ? zk::bswap(v) : v; }
inline uint32_t load_le32(const void *p) { uint32_t v; std::memcpy(&v, p, 4); return zk::host_is_big_endian ? zk::bswap(v) : v; }
inline uint64_t load_le64(const void *p) { uint64_t v; std::memcpy(&v, p, 8); return zk::host_is_big_endian ? zk::bswap(v) : v; }
inline void store_be16(void *p, uint16_t v) { if (!zk::host_is_big_endian) v = zk::bswap(v); std::memcpy(p, &v, 2); }
inline void store_be32(void *p, uint32_t v) { if (!zk::host_is_big_endian) v = zk::bswap(v); std::memcpy(p, &v, 4); }
inline void store_be64(void *p, uint64_t v) { if (!zk::host_is_big_endian) v = zk::bswap(v); std::memcpy(p, &v, 8); }
inline void store_le16(void *p, uint16_t v) { if (zk::host_is_big_endian) v = zk::bswap(v); std::memcpy(p, &v, 2); }
inline void store_le32(void *p, uint32_t v) { if (zk::host_is_big_endian) v = zk::bswap(v); std::memcpy(p, &v, 4); }
inline void store_le64(void *p, uint64_t v) { if (zk::host_is_big_endian) v = zk::bswap(v); std::memcpy(p, &v, 8); }
