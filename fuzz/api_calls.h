// The user-code API fuzzers' common ground: the input read as a sequence of
// calls with their arguments, the handles a user's code may pass (live,
// destroyed, of another kind, made up), sizes at and past every limit, and
// the checks made after every call (the board heap's guard words, the
// made-up blocks left untouched, interrupts enabled again).
//
// A target keeps one fuzz_calls for the input and runs one call per step;
// the callbacks it installs run further steps from the same input
// (fuzz_calls::nested), so a callback may create, destroy and call anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <tuple>
#if !__has_builtin(__builtin_COLUMN)
#include <source_location>
#endif
#include <vector>

#include "frame/heap.h"
#include "platform/cpu.h"
#include "platform/memory.h"
#include "platform/exit.h"
#include "support/board_up.h"
#include "support/misuse_blocks.h"

// Where a target's source draws a value from the input: its line and column
// as the compiler gives them (clang the start of the call, gcc its opening
// parenthesis). A draw helper takes one and passes it on, so each value is
// laid to the expression in the target that asked for it.
struct fuzz_site {
#if __has_builtin(__builtin_COLUMN)
    fuzz_site(const char *file = __builtin_FILE(), unsigned line = __builtin_LINE(), unsigned column = __builtin_COLUMN())
        : file(file), line(line), column(column)
    {
    }
#else
    fuzz_site(std::source_location at = std::source_location::current())
        : file(at.file_name()), line(at.line()), column(at.column())
    {
    }
#endif
    const char *file;
    unsigned line, column;
};

// FUZZ_DRAWS=FILE writes the trace of the draws there: each input's size,
// then for every byte drawn the site that drew it and its place in the input
// (-1 past the end), and after every call its name and the place reached.
// A gcc build's trace and a clang build's of the same inputs must be the same
// (scripts/fuzz-order.sh): a call's arguments are evaluated in an order each
// compiler picks, so a call that draws two of them takes them in other order.
inline std::FILE *fuzz_draws()
{
    static std::FILE *const trace = [] {
        const char *name = std::getenv("FUZZ_DRAWS");
        if (name == nullptr || *name == 0)
            return static_cast<std::FILE *>(nullptr);
        std::FILE *f = std::fopen(name, "w");
        if (f == nullptr) {  // a check that writes nothing must not pass
            std::perror(name);
            std::abort();
        }
        return f;
    }();
    return trace;
}

class fuzz_calls {
public:
    fuzz_calls(const uint8_t *data, size_t size) : begin_(data), p_(data), end_(data + size)
    {
        if (std::FILE *t = fuzz_draws())
            std::fprintf(t, "input %zu\n", size);
    }

    bool more() const { return p_ < end_; }
    long offset() const { return long(p_ - begin_); }
    uint8_t u8(fuzz_site at = {})
    {
        if (std::FILE *t = fuzz_draws())
            std::fprintf(t, "%s:%u:%u %ld\n", at.file, at.line, at.column, more() ? offset() : -1L);
        return p_ < end_ ? *p_++ : 0;
    }
    // (each byte in a statement of its own: the order is the input's)
    uint16_t u16(fuzz_site at = {})
    {
        const unsigned high = u8(at);
        return uint16_t(high << 8 | u8(at));
    }
    uint32_t u32(fuzz_site at = {})
    {
        const uint32_t high = u16(at);
        return high << 16 | u16(at);
    }
    bool flag(fuzz_site at = {}) { return u8(at) & 1; }
    // One of n choices (n > 0).
    unsigned pick(unsigned n, fuzz_site at = {}) { return u8(at) % n; }

    // A size, count or index: mostly at or one beside one of the callee's
    // limits, else a value at a type's edge, else any 32-bit value.
    uint32_t size(std::initializer_list<uint32_t> limits, fuzz_site at = {})
    {
        static constexpr uint32_t EDGES[] = {0,     1,     2,          3,          4,          7,         8,
                                             15,    16,    31,         32,         63,         64,        127,
                                             128,   255,   256,        1023,       1024,       4095,      4096,
                                             32767, 32768, 65535,      65536,      0x7FFFFFFF, 0x80000000, 0xFFFFFFFE,
                                             0xFFFFFFFF};
        const uint8_t sel = u8(at);
        if (sel < 0x90 && limits.size() != 0) {
            const uint32_t limit = limits.begin()[sel % limits.size()];
            return limit + uint32_t(int32_t((sel / limits.size()) % 3) - 1);
        }
        if (sel < 0xF0)
            return EDGES[sel % (sizeof EDGES / sizeof EDGES[0])];
        return u32(at);
    }
    int32_t signed_size(std::initializer_list<uint32_t> limits, fuzz_site at = {}) { return int32_t(size(limits, at)); }

    // A floating-point argument: ordinary, zero, negative, huge, tiny, not a
    // number, or at a floating type's limits (infinities, past a float's range,
    // a float's smallest step, minus zero).
    double real(fuzz_site at = {})
    {
        static constexpr double VALUES[] = {0.0, 1.0, -1.0, 0.5, 1e-6, 1e-3, 10.0, 1e9, -1e9, 1e300, -1e300, 4.9e-324};
        static constexpr double LIMITS[] = {__builtin_inf(), -__builtin_inf(), 3.5e38, -3.5e38,
                                            3.4028234663852886e38, 1.4e-45, -0.0, 4294967296.0};
        const uint8_t sel = u8(at);
        if (sel < 0xC0)
            return VALUES[sel % (sizeof VALUES / sizeof VALUES[0])];
        if (sel < 0xE0)
            return __builtin_nan("");
        if (sel >= 0xF8)
            return LIMITS[sel - 0xF8];
        return double(int32_t(u32(at))) / 1024.0;
    }

    // A caller's block for the words a call moves: now and then none at all.
    template <typename T>
    T *block(T *p, fuzz_site at = {})
    {
        return u8(at) < 0x10 ? nullptr : p;
    }

    // Runs `step` from inside a callback while the input lasts, two levels
    // deep at most, when the input asks for it.
    template <typename Step>
    void nested(Step step, fuzz_site at = {})
    {
        if (depth_ >= 2 || !more() || !flag(at))
            return;
        ++depth_;
        step();
        --depth_;
    }
    int depth() const { return depth_; }

private:
    const uint8_t *begin_, *p_, *end_;
    int depth_ = 0;
};

// A call's arguments drawn from the input in the order they are written:
// the elements of a braced list are evaluated left to right, where a call's
// arguments are taken in an order each compiler picks (gcc and clang pick
// opposite ones), and an input must take the same path under both (the
// corpora are found under clang and replayed under gcc). drawn{a(), b()}(f)
// calls f with a() and then b().
template <typename... A>
class drawn {
public:
    drawn(A... args) : args_(args...) {}
    template <typename F>
    decltype(auto) operator()(F f) const
    {
        return std::apply(f, args_);
    }

private:
    std::tuple<A...> args_;
};

// The handles a user's code holds, by kind, as it may pass them back: a live
// one, one it destroyed, a live one of another kind, a zeroed or random
// block, an address that is no memory, the middle of a live one, null.
class fuzz_handles {
public:
    explicit fuzz_handles(unsigned kinds) : kinds_(kinds), blocks_(BLOCK) {}

    void made(unsigned kind, void *p)
    {
        if (p == nullptr)
            return;
        forget(kinds_[kind].gone, p);  // the heap gave the address again
        kinds_[kind].live.push_back(p);
    }
    void destroyed(unsigned kind, void *p)
    {
        if (forget(kinds_[kind].live, p))
            kinds_[kind].gone.push_back(p);
    }
    void clear()
    {
        for (auto &k : kinds_)
            k.live.clear(), k.gone.clear();
    }
    const std::vector<void *> &live(unsigned kind) const { return kinds_[kind].live; }

    // Moves the handles of the kind that `still_live` no longer knows (a
    // call destroyed them, or their parent) to the destroyed ones.
    template <typename Live>
    void sweep(unsigned kind, Live still_live)
    {
        auto &k = kinds_[kind];
        for (size_t i = k.live.size(); i-- > 0;)
            if (!still_live(k.live[i])) {
                k.gone.push_back(k.live[i]);
                k.live.erase(k.live.begin() + long(i));
            }
    }

    // A live handle of the kind, or null when there is none.
    void *live_one(fuzz_calls &in, unsigned kind, fuzz_site at = {})
    {
        const auto &l = kinds_[kind].live;
        return l.empty() ? nullptr : l[in.pick(unsigned(l.size()), at)];
    }

    // Any handle a user may pass where one of `kind` belongs.
    void *any(fuzz_calls &in, unsigned kind, fuzz_site at = {})
    {
        const unsigned sel = in.pick(32, at);
        if (sel < 20)
            return live_one(in, kind, at);
        switch (sel) {
        case 20:
        case 21: {
            const auto &g = kinds_[kind].gone;
            return g.empty() ? nullptr : g[in.pick(unsigned(g.size()), at)];
        }
        case 22:
        case 23: {
            const unsigned other = in.pick(unsigned(kinds_.size()), at);
            return live_one(in, other, at);
        }
        case 24: return blocks_.zeroed();
        case 25: return blocks_.random();
        case 26: return blocks_.unmapped();
        case 27: {
            void *p = live_one(in, kind, at);
            return p ? static_cast<uint8_t *>(p) + 4 * (1 + in.pick(4, at)) : nullptr;
        }
        case 28: return static_cast<uint8_t *>(blocks_.random()) + 1;  // misaligned
        default: return nullptr;
        }
    }

    // True when no call wrote into the made-up blocks.
    bool untouched() const { return blocks_.untouched(); }

private:
    static constexpr size_t BLOCK = 4096;
    struct kind {
        std::vector<void *> live, gone;
    };
    static bool forget(std::vector<void *> &v, void *p)
    {
        for (size_t i = 0; i < v.size(); ++i)
            if (v[i] == p) {
                v.erase(v.begin() + long(i));
                return true;
            }
        return false;
    }
    std::vector<kind> kinds_;
    misuse_blocks blocks_;
};

// The board up as `options` say on fresh memory, its heap laid out with the
// monitor on, so every block carries guard words (a fresh memory lays the
// heap out as the image was built, without them), and under the address
// sanitizer with freed blocks held back and unreadable for a while, so a
// use after a free is reported where it happens.
inline void fuzz_board_up(board_up_options options)
{
    heap_quarantine(false);
    board::memory_init();
    board::memory_clear();
    board::cpu_reset();
    zk7310_app_heap_mon_on_off = HEAP_MON_ENABLE;
    heap_setup(heap_layout_default());
    heap_quarantine(true);
    options.reset = false;
    board_up(options);
}

// The first monitored block below the break whose guard words are damaged,
// found through the usage bitmap as the safety monitor finds it; 0 when none.
// It runs after every call over the whole bitmap: left out of the coverage
// tracing, whose compare hooks took most of a run's time and whose edges
// here say nothing of the calls.
#if defined(__clang__)
__attribute__((no_sanitize("coverage")))
#endif
inline uint32_t fuzz_heap_damaged()
{
    if (zk7310_fse_heap_usage_data == nullptr || _HEAP <= _HEAP_START)
        return 0;  // nothing allocated yet
    uint32_t bits = (_HEAP - _HEAP_START) / HEAP_MON_GRANULE;
    if (bits > HEAP_MON_BITMAP_BITS)
        bits = HEAP_MON_BITMAP_BITS;
    for (uint32_t w = 0; w < (bits + 31) / 32; ++w) {
        uint32_t set = zk7310_fse_heap_usage_data[w];
        while (set != 0) {
            const uint32_t b = uint32_t(__builtin_ctz(set));
            set &= set - 1;
            const uint32_t raw = _HEAP_START + HEAP_MON_GRANULE * (32 * w + b);
            if (!heap_mon_guards_intact(raw))
                return raw;
        }
    }
    return 0;
}

// After every call: the heap's guards whole, the made-up blocks untouched,
// the interrupt lock given back (a callback may run under it). A finding
// ends the run at once.
inline void fuzz_after_call(const char *call, const fuzz_handles &h, const fuzz_calls &in)
{
    static const bool trace = std::getenv("FUZZ_TRACE") != nullptr;  // names every call, for a finding's replay
    if (trace)
        std::fprintf(stderr, "%*s%s\n", 2 * in.depth(), "", call);
    if (std::FILE *t = fuzz_draws())
        std::fprintf(t, "call %s %ld\n", call, in.offset());
    if (zk7310_fse_heap_usage_data == nullptr) {  // a check that cannot fail proves nothing
        std::fprintf(stderr, "%s: the heap carries no guard words (its monitor is off)\n", call);
        std::abort();
    }
    if (const uint32_t raw = fuzz_heap_damaged()) {
        std::fprintf(stderr, "%s: the guard words of the heap block at 0x%08x are damaged\n", call, raw);
        std::abort();
    }
    if (!h.untouched()) {
        std::fprintf(stderr, "%s: wrote into a block that is no handle\n", call);
        std::abort();
    }
    if (in.depth() == 0 && !board::interrupts_enabled()) {
        std::fprintf(stderr, "%s: returned with interrupts locked\n", call);
        std::abort();
    }
}

// FNV-1a of `n` bytes, continuing from `h`: a block of state as one value.
inline uint64_t fuzz_hash(const void *p, size_t n, uint64_t h = 14695981039346656037ull)
{
    for (size_t k = 0; k < n; ++k)
        h = (h ^ static_cast<const uint8_t *>(p)[k]) * 1099511628211ull;
    return h;
}

// What a call may change, as a list of named values (a double by its bits),
// taken before the call and again after it.
class fuzz_state {
public:
    // Room for `n` values at once: a snapshot per call grows no vector step by step.
    explicit fuzz_state(size_t n = 0) { values_.reserve(n); }
    void add(const char *what, uint32_t index, uint64_t value) { values_.push_back({what, index, value}); }
    void add_real(const char *what, uint32_t index, double value)
    {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        add(what, index, bits);
    }
    // The first value that `now` has other than this state, printed for the
    // call and its answer: false when there is none.
    bool differs(const fuzz_state &now, const char *call, long answer) const
    {
        if (now.values_.size() != values_.size()) {
            std::fprintf(stderr, "%s answered %ld yet the state went from %zu values to %zu\n", call, answer,
                         values_.size(), now.values_.size());
            return true;
        }
        for (size_t k = 0; k < values_.size(); ++k) {
            const value &a = values_[k], &b = now.values_[k];
            if (a.v != b.v || a.what != b.what || a.index != b.index) {
                std::fprintf(stderr, "%s answered %ld yet %s %u went 0x%llx -> 0x%llx\n", call, answer, a.what,
                             a.index, static_cast<unsigned long long>(a.v), static_cast<unsigned long long>(b.v));
                return true;
            }
        }
        return false;
    }

private:
    struct value {
        const char *what;
        uint32_t index;
        uint64_t v;
    };
    std::vector<value> values_;
};

// A call that answers a refusal has changed nothing: `take` (a fuzz_state)
// before the call, when the check is made, and again after a refused
// answer; a difference ends the run. `refused` is the caller's reading of
// the answer from the call's documented answers.
template <typename Take>
class fuzz_unchanged_when_refused {
public:
    explicit fuzz_unchanged_when_refused(Take take) : take_(take), before_(take_()) {}
    template <typename Answer>
    Answer operator()(const char *call, Answer answer, bool refused) const
    {
        if (refused && before_.differs(take_(), call, long(answer)))
            std::abort();
        return answer;
    }

private:
    Take take_;
    fuzz_state before_;
};

// The call being made, named before it is made: a callback's nested calls
// name theirs and give the outer name back when they end, so an end of the
// application is laid to the call that made it.
class fuzz_call {
public:
    fuzz_call() : outer_(current()) {}
    ~fuzz_call() { current() = outer_; }
    fuzz_call(const fuzz_call &) = delete;
    fuzz_call &operator=(const fuzz_call &) = delete;
    fuzz_call &operator=(const char *name)
    {
        current() = name;
        return *this;
    }
    operator const char *() const { return current(); }
    static const char *&current()
    {
        static const char *name = "";
        return name;
    }

private:
    const char *outer_;
};

// The calls of a family whose API says they end the application (a refused
// argument reported by a message that stops, a module that is not there).
// An end in such a call ends the input instead of the fuzzer (the next
// input starts on a fresh board); an end in any other call is a finding.
using fuzz_ends = std::initializer_list<const char *>;

inline const fuzz_ends *&fuzz_documented_ends()
{
    static const fuzz_ends *ends = nullptr;
    return ends;
}

struct fuzz_exit {};

inline void fuzz_exit_hook(int status)
{
    const char *call = fuzz_call::current();
    static const bool trace = std::getenv("FUZZ_TRACE") != nullptr;
    if (std::FILE *t = fuzz_draws())
        std::fprintf(t, "end %s %d\n", call, status), std::fflush(t);  // an end that is a finding aborts
    if (const fuzz_ends *ends = fuzz_documented_ends())
        for (const char *name : *ends)
            if (std::strcmp(name, call) == 0) {
                if (trace)
                    std::fprintf(stderr, "%s: ended the application (status %d), as its API says\n", call, status);
                throw fuzz_exit{};
            }
    // FUZZ_ENDS=list names such ends and goes on (to draw up a table).
    static const char *mode = std::getenv("FUZZ_ENDS");
    std::fprintf(stderr, "%s: ended the application (status %d), which its API does not say\n", call, status);
    if (mode != nullptr && std::strcmp(mode, "list") == 0)
        throw fuzz_exit{};
    std::abort();
}

// Runs the input's calls to its end, or to a call that ends the application.
template <typename Step>
void fuzz_run(fuzz_calls &in, const fuzz_ends &ends, Step step)
{
    fuzz_documented_ends() = &ends;
    fuzz_call::current() = "";
    board::set_exit_hook(fuzz_exit_hook);
    try {
        while (in.more())
            step();
    } catch (const fuzz_exit &) {
    }
}

// A target's input on a fresh board (fuzz_board_up), the target's own
// `set_up`, interrupts on, no handles yet; then the input's calls.
template <typename SetUp, typename Step>
void fuzz_on_fresh_board(fuzz_calls &in, fuzz_handles &h, const board_up_options &options, const fuzz_ends &ends,
                         SetUp set_up, Step step)
{
    fuzz_board_up(options);
    set_up();
    board::msr_write(board::msr_read() | board::MSR_EE);
    h.clear();
    fuzz_run(in, ends, step);
}
