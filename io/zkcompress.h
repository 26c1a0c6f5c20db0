// zkcompress: the board library's byte-oriented LZ77 format for FPGA
// configuration images.
//
// Stream: byte 0 is the escape byte E; then tokens to the end (no header,
// length or checksum). A byte other than E is a literal; E 00 is the literal
// E; E L D (variable-length numbers, L never starting with 00) copies L bytes
// from D bytes back, one at a time in ascending order.
//
// Numbers: 7-bit groups, most significant first, bit 7 set on every byte but
// the last (0 -> 00, 128 -> 81 00, 0xFFFFFFFF -> 8F FF FF FF 7F).
//
// Plain functions without state; nothing allocates. The board calls only the
// resumable decoder; the compressors serve the host tool and the tests.
#pragma once

#include <cstdint>

enum : uint32_t {
    ZKCOMPRESS_MAX_DISTANCE = 20000,  // farthest reference the compressors write
    ZKCOMPRESS_MIN_CHUNK = 20000,     // the history half must hold every reachable byte
    ZKCOMPRESS_HEAD_WORDS = 65536,    // head table of the chained compressors' work buffer
};

// Destination bytes a compressor may write for n input bytes.
constexpr uint64_t zkcompress_bound(uint32_t n) { return 1ull + n + n / 256u; }
// Words of the chained compressors' work buffer for n input bytes.
constexpr uint64_t zkcompress_work_words(uint32_t n) { return uint64_t{ZKCOMPRESS_HEAD_WORDS} + n; }

// First index i >= start with i == limit or a[i] != b[i] (start when start >= limit).
uint32_t zkcompress_StringCompare(const uint8_t *a, const uint8_t *b, uint32_t start, uint32_t limit);
// Writes the shortest encoding of value; returns its bytes (1-5).
uint32_t zkcompress_WriteVarSize(uint32_t value, uint8_t *dst);
// Bytes consumed, or 0 (result untouched) when avail ends inside the number.
// Any length is read; the low 32 bits of the value are kept.
uint32_t zkcompress_ReadVarSize(uint32_t *result, const uint8_t *src, uint32_t avail);

// Compressors: the caller provides zkcompress_bound(n) destination bytes and,
// for the chained two, zkcompress_work_words(n) work words. pack and packFast
// write identical streams; packVeryFast trades a little ratio for speed on runs.
uint32_t zkcompress_pack(const uint8_t *src, uint8_t *dst, uint32_t n);
uint32_t zkcompress_packFast(const uint8_t *src, uint8_t *dst, uint32_t n, int32_t *work);
uint32_t zkcompress_packVeryFast(const uint8_t *src, uint8_t *dst, uint32_t n, int32_t *work);
// Rewrites the chain entries inside runs of one byte value (packVeryFast).
void reworkJumpTable(const uint8_t *src, uint32_t n, int32_t *chain);

// Whole stream into dst[0 .. capacity); bytes produced, or -1 for a corrupt
// stream or one that does not fit.
int32_t zkcompress_unpack_s(const uint8_t *stream, uint8_t *dst, uint32_t length, uint32_t capacity);

// Bytes the stream decodes to, or -1 when the one-shot decoder would refuse
// it; writes nothing (a caller checks an image before it programs anything).
int64_t zkcompress_unpacked_length(const uint8_t *stream, uint32_t length);

// One chunk per call into window[chunk .. 2 chunk), which then moves to
// window[0 .. chunk) as the next call's history. The caller keeps in_pos
// (0 before the first call), pending and escape between calls. 0, or -1.
int32_t zkcompress_unpack_partly(const uint8_t *stream, uint8_t *window, uint32_t length, uint32_t chunk,
                                 uint32_t *in_pos, uint32_t *pending, uint8_t *escape);
