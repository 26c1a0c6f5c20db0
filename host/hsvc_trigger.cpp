// Host-service trigger operations: a program captures around the moment a
// variable crosses a level. The 64 typed operations come from two templates
// (pre- and post-trigger) over type, pointer form and edge; the two chain
// operations take type and edge from their operands.
#include <bit>
#include <cstring>
#include <type_traits>

#include "frame/intlock.h"
#include "host/hsvc.h"
#include "host/hsvc_ops.h"
#include "platform/memory.h"

namespace {

template <typename T>
constexpr uint32_t value_words = sizeof(T) == 8 ? 2 : 1;

template <typename T>
using bits_of = std::conditional_t<sizeof(T) == 8, uint64_t,
                                   std::conditional_t<sizeof(T) == 4, uint32_t,
                                                      std::conditional_t<sizeof(T) == 2, uint16_t, uint8_t>>>;

// A value held in operand words: 64-bit floats in two words (upper first),
// 32-bit values in the whole word, 16- and 8-bit values in the part of the
// word that `shift` selects (0: the low-order half or byte).
template <typename T>
T word_value(const be32 *w, unsigned shift)
{
    if constexpr (sizeof(T) == 8)
        return std::bit_cast<T>(uint64_t(uint32_t(w[0])) << 32 | uint32_t(w[1]));
    else if constexpr (sizeof(T) == 4)
        return std::bit_cast<T>(uint32_t(w[0]));
    else
        return std::bit_cast<T>(bits_of<T>(uint32_t(w[0]) >> shift));
}

// Stores into that part only; the rest of the word stays.
template <typename T>
void store_word_value(be32 *w, T v, unsigned shift)
{
    if constexpr (sizeof(T) == 8) {
        uint64_t bits = std::bit_cast<uint64_t>(v);
        w[0] = uint32_t(bits >> 32);
        w[1] = uint32_t(bits);
    } else if constexpr (sizeof(T) == 4) {
        w[0] = std::bit_cast<uint32_t>(v);
    } else {
        uint32_t mask = uint32_t(bits_of<T>(~bits_of<T>(0))) << shift;
        uint32_t part = uint32_t(std::bit_cast<bits_of<T>>(v)) << shift;
        w[0] = (uint32_t(w[0]) & ~mask) | part;
    }
}

// The pre-trigger keeps a 16- or 8-bit previous value in the high-order part
// of its word, the post-trigger in the low-order part.
template <typename T, bool Pre>
constexpr unsigned prev_shift = Pre && sizeof(T) < 4 ? 32 - 8 * sizeof(T) : 0;

// Application variables are native values.
template <typename T>
bool read_value(uint32_t addr, T *v)
{
    const void *p = board::ptr(addr, sizeof(T), board::READ);
    if (!p)
        return false;
    std::memcpy(v, p, sizeof(T));
    return true;
}

// The pointer variable holds a board address (the low word of a 64-bit
// pointer on this machine, read natively).
bool read_pointer(uint32_t addr, uint32_t *v)
{
    return read_value(addr, v);
}

// Rising: from below the level to the level or above; falling the mirror
// image. A NaN level or previous value never fires; a NaN value is neither
// below nor above the level.
template <typename T>
bool edge(T prev, T level, T v, bool rise)
{
    return rise ? (prev < level && !(v < level)) : (level < prev && !(level < v));
}

void fire(hsvc_buffer_descriptor *d, const ts_timestamp *time)
{
    d->trigger_state = 0;
    hsvc_store_time(&d->trigger_mat, &d->trigger_mit, time);
}

// Reads the variable (directly or through the pointer at `addr_word` with the
// offset in the next word), stores it as the previous value and, when `test`,
// tests the edge. A variable that cannot be read leaves the previous value
// and never fires.
template <typename T, bool Ptr, bool Pre>
bool sample(be32 *w, uint32_t level_at, uint32_t prev_at, uint32_t addr_at, bool rise, bool test)
{
    uint32_t a = w[addr_at];
    if constexpr (Ptr) {
        uint32_t base;
        if (!read_pointer(a, &base))
            return false;
        a = base + uint32_t(w[addr_at + 1]);
    }
    T v;
    if (!read_value(a, &v))
        return false;
    constexpr unsigned shift = prev_shift<T, Pre>;
    T prev = word_value<T>(w + prev_at, shift);
    store_word_value<T>(w + prev_at, v, shift);
    return test && edge(prev, word_value<T>(w + level_at, 0), v, rise);
}

// Post-trigger: operands level, previous value, variable (or pointer variable
// and offset), delay count.
template <typename T, bool Ptr, bool Rise>
void post_trigger(hsvc_pc *pc, const ts_timestamp *time)
{
    constexpr uint32_t W = value_words<T>;
    constexpr uint32_t LEVEL = 2, PREV = 2 + W, ADDR = 2 + 2 * W, DELAY = ADDR + 1 + Ptr, LEN = DELAY + 1;
    if (!hsvc_fits(pc, LEN))
        return hsvc_end_run(pc);
    be32 *w = pc->pc;
    hsvc_buffer_descriptor *d = pc->desc;
    uint32_t state = d->trigger_state;
    if (state == 1) {
        if (!sample<T, Ptr, false>(w, LEVEL, PREV, ADDR, Rise, true))
            return hsvc_end_run(pc);
        fire(d, time);
    } else if (state != 0) {
        return hsvc_end_run(pc);  // neither armed nor fired: not ours to capture
    }
    if (w[DELAY] == 0) {
        pc->pc += LEN;  // a delay of 0 captures in the firing run itself
        return;
    }
    w[DELAY] -= 1;
    hsvc_end_run(pc);
}

// Pre-trigger: operands post-trigger count, pre-trigger count, level,
// previous value, variable (or pointer variable and offset).
template <typename T, bool Ptr, bool Rise>
void pre_trigger(hsvc_pc *pc, const ts_timestamp *time)
{
    constexpr uint32_t W = value_words<T>;
    constexpr uint32_t POST = 2, PRE = 3, LEVEL = 4, PREV = 4 + W, ADDR = 4 + 2 * W, LEN = ADDR + 1 + Ptr;
    if (!hsvc_fits(pc, LEN))
        return hsvc_end_run(pc);
    be32 *w = pc->pc;
    hsvc_buffer_descriptor *d = pc->desc;
    if (d->trigger_state == 0) {
        if (w[POST] == 0) {
            d->state = HSVC_STATE_STOPPED;
            return hsvc_end_run(pc);
        }
        w[POST] -= 1;
    } else if (w[PRE] != 0) {
        w[PRE] -= 1;
        sample<T, Ptr, true>(w, LEVEL, PREV, ADDR, Rise, false);
    } else {
        d->trigger_state = 1;
        if (sample<T, Ptr, true>(w, LEVEL, PREV, ADDR, Rise, true)) {
            fire(d, time);
            if (d->flags != HSVC_PRE_TRIGGER_FLAGS_KEEP_COUNT && w[POST] != 0)
                w[POST] -= 1;
            d->trigger_write = uint32_t(d->write);
        }
    }
    pc->pc += LEN;
}

// ---- pointer-chain triggers ----

// Follows the chain: a := (32-bit value at a) + offset for each offset.
bool chain_address(const be32 *base, uint32_t n, uint32_t *out)
{
    uint32_t a = base[0];
    for (uint32_t k = 0; k < n; k++) {
        uint32_t v;
        if (!read_pointer(a, &v))
            return false;
        a = v + uint32_t(base[1 + k]);
    }
    *out = a;
    return true;
}

// The 8-byte level and previous-value fields hold the value in the first
// word (64-bit floats: both); a value read is stored widened to the whole
// first word.
template <typename T>
bool chain_sample_typed(uint32_t addr, const be32 *level, be32 *prev, bool rise, bool test)
{
    T v;
    if (!read_value(addr, &v))
        return false;
    T p = word_value<T>(prev, 0);
    if constexpr (sizeof(T) >= 4)
        store_word_value<T>(prev, v, 0);
    else
        prev[0] = uint32_t(int64_t(v));
    return test && edge(p, word_value<T>(level, 0), v, rise);
}

bool chain_sample(uint32_t type, const be32 *chain, uint32_t n, const be32 *level, be32 *prev, bool rise, bool test)
{
    uint32_t a;
    if (!chain_address(chain, n, &a))
        return false;
    switch (type) {
    case HSVC_TYPE_FLT32: return chain_sample_typed<float>(a, level, prev, rise, test);
    case HSVC_TYPE_FLT64: return chain_sample_typed<double>(a, level, prev, rise, test);
    case HSVC_TYPE_INT32: return chain_sample_typed<int32_t>(a, level, prev, rise, test);
    case HSVC_TYPE_INT8: return chain_sample_typed<int8_t>(a, level, prev, rise, test);
    case HSVC_TYPE_INT16: return chain_sample_typed<int16_t>(a, level, prev, rise, test);
    case HSVC_TYPE_UINT8: return chain_sample_typed<uint8_t>(a, level, prev, rise, test);
    case HSVC_TYPE_UINT16: return chain_sample_typed<uint16_t>(a, level, prev, rise, test);
    case HSVC_TYPE_UINT32: return chain_sample_typed<uint32_t>(a, level, prev, rise, test);
    default: return false;  // reads nothing, never fires
    }
}

}  // namespace

#define HSVC_TRIGGER_DEFINE(name, base, type, ptr)                                                                  \
    void hsvc_pre_trigger_##name##_rise(hsvc_pc *pc, const ts_timestamp *t) { pre_trigger<type, ptr, true>(pc, t); }   \
    void hsvc_pre_trigger_##name##_fall(hsvc_pc *pc, const ts_timestamp *t) { pre_trigger<type, ptr, false>(pc, t); }  \
    void hsvc_post_trigger_##name##_rise(hsvc_pc *pc, const ts_timestamp *t) { post_trigger<type, ptr, true>(pc, t); } \
    void hsvc_post_trigger_##name##_fall(hsvc_pc *pc, const ts_timestamp *t) { post_trigger<type, ptr, false>(pc, t); }
HSVC_TRIGGER_TYPES(HSVC_TRIGGER_DEFINE)
#undef HSVC_TRIGGER_DEFINE

// Words: 3 post-trigger count, 4 pre-trigger count, 6-7 level, 9 edge,
// 10-11 previous value, 12-13 time of the last run that did not fire,
// 14 type code, 15 chain length n, 16 base address, 17.. the n offsets.
void hsvc_pre_trigger_ts(hsvc_pc *pc, const ts_timestamp *time)
{
    if (!hsvc_fits(pc, 17))
        return hsvc_end_run(pc);
    be32 *w = pc->pc;
    uint64_t len = 17 + uint64_t(uint32_t(w[15]));
    if (!hsvc_fits(pc, len))
        return hsvc_end_run(pc);
    hsvc_buffer_descriptor *d = pc->desc;
    if (d->trigger_state == 0) {
        if (w[3] == 0) {
            d->state = HSVC_STATE_STOPPED;
            return hsvc_end_run(pc);
        }
        w[3] -= 1;
    } else if (w[4] != 0) {
        w[4] -= 1;
        chain_sample(w[14], w + 16, w[15], w + 6, w + 10, w[9] == 0, false);
        hsvc_store_time(&w[12], &w[13], time);
    } else {
        d->trigger_state = 1;
        bool fired = chain_sample(w[14], w + 16, w[15], w + 6, w + 10, w[9] == 0, true);
        zk_int_guard lock;
        if (!fired) {
            hsvc_store_time(&w[12], &w[13], time);
        } else {
            fire(d, time);
            if (d->flags != HSVC_PRE_TRIGGER_FLAGS_KEEP_COUNT && w[3] != 0)
                w[3] -= 1;
            d->trigger_write = uint32_t(d->write);
        }
    }
    pc->pc += len;
}

// Words: 4 delay count, 6-7 level, 8 edge, 9 type code, 10-11 previous
// value, 12-13 time of the last run that did not fire, 14 chain length n,
// 15 base address, 16.. the n offsets.
void hsvc_post_trigger_ts(hsvc_pc *pc, const ts_timestamp *time)
{
    if (!hsvc_fits(pc, 16))
        return hsvc_end_run(pc);
    be32 *w = pc->pc;
    uint64_t len = 16 + uint64_t(uint32_t(w[14]));
    if (!hsvc_fits(pc, len))
        return hsvc_end_run(pc);
    hsvc_buffer_descriptor *d = pc->desc;
    uint32_t state = d->trigger_state;
    if (state == 1) {
        bool fired = chain_sample(w[9], w + 15, w[14], w + 6, w + 10, w[8] == 0, true);
        zk_int_guard lock;
        if (!fired) {
            hsvc_store_time(&w[12], &w[13], time);
            return hsvc_end_run(pc);
        }
        fire(d, time);
        if (w[4] == 0) {
            pc->pc += len;
        } else {
            w[4] -= 1;
            hsvc_end_run(pc);
        }
        return;
    }
    if (state != 0)
        return hsvc_end_run(pc);
    if (w[4] == 0) {
        pc->pc += len;
        return;
    }
    w[4] -= 1;
    hsvc_end_run(pc);
}
