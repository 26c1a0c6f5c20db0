#include "platform/canfd_frames.h"
#include "platform/output_file.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace board {
namespace {

constexpr unsigned MAX_LINE = 512;  // a 64-byte frame with separators needs about 200

// Digit values by character, -1 for every other: a replayed log is megabytes
// of hex digits, one look-up each.
constexpr struct hex_table {
    int8_t v[256];
    constexpr hex_table() : v{}
    {
        for (int c = 0; c < 256; ++c)
            v[c] = c >= '0' && c <= '9' ? int8_t(c - '0')
                   : c >= 'a' && c <= 'f' ? int8_t(c - 'a' + 10)
                   : c >= 'A' && c <= 'F' ? int8_t(c - 'A' + 10)
                                          : int8_t(-1);
    }
} hex_digits;

int hex(char c) { return hex_digits.v[static_cast<unsigned char>(c)]; }

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const char *skip_space(const char *p)
{
    while (space(*p))
        ++p;
    return p;
}

// "(seconds.fraction)": digits only, so no locale, no infinities, no exponents.
bool parse_time(const char *&p, double *t)
{
    if (*p != '(')
        return false;
    ++p;
    double whole = 0.0, frac = 0.0, scale = 1.0;
    unsigned n = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++n) {
        if (n >= 12)
            return false;
        whole = whole * 10.0 + (*p - '0');
    }
    if (n == 0)
        return false;
    if (*p == '.') {
        ++p;
        for (unsigned k = 0; *p >= '0' && *p <= '9'; ++p, ++k) {
            if (k >= 9)
                return false;
            scale /= 10.0;
            frac += (*p - '0') * scale;
        }
    }
    if (*p != ')')
        return false;
    ++p;
    *t = whole + frac;
    return true;
}

// Eight bytes from 16 hex digits at p (before `end`); false where one is no
// digit. The payload is most of a log: sixteen digits at a time where the
// machine has vectors.
bool hex_block(const char *p, const char *end, uint8_t *out)
{
    if (end - p < 16)
        return false;
#if defined(__SSE2__)
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i d = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    const __m128i l = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    // unsigned d <= 9 and l <= 5, as min(x, limit) == x
    const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
    const __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(l, _mm_set1_epi8(5)), l);
    if (_mm_movemask_epi8(_mm_or_si128(is_digit, is_letter)) != 0xFFFF)
        return false;
    const __m128i v = _mm_or_si128(_mm_and_si128(is_digit, d),
                                   _mm_andnot_si128(is_digit, _mm_add_epi8(l, _mm_set1_epi8(10))));
    // per 16-bit lane: the first digit (low byte) is the high nibble
    const __m128i b = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(v, 4), _mm_set1_epi16(0x00F0)), _mm_srli_epi16(v, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(b, b));
    return true;
#else
    int8_t d[16];
    int8_t bad = 0;
    for (unsigned k = 0; k < 16; ++k)
        bad |= d[k] = hex_digits.v[static_cast<unsigned char>(p[k])];
    if (bad < 0)
        return false;
    for (unsigned k = 0; k < 8; ++k)
        out[k] = static_cast<uint8_t>(d[2 * k] << 4 | d[2 * k + 1]);
    return true;
#endif
}

// Hex byte pairs, optionally separated by dots, up to `max` bytes; stops at
// the first character that starts no pair. `end` is the end of the line.
const char *parse_data(const char *p, const char *end, canfd_frame *f, unsigned max, const char **why)
{
    unsigned n = 0;
    for (; n + 8 <= max && hex_block(p, end, f->data + n); p += 16)
        n += 8;
    for (;;) {
        int hi = hex(p[0]);
        if (hi < 0) {  // a dot between bytes is passed over
            if (*p != '.' || n == 0)
                break;
            hi = hex(*++p);
            if (hi < 0)
                break;
        }
        const int lo = hex(p[1]);
        if (lo < 0) {
            *why = "odd number of data digits";
            return nullptr;
        }
        if (n >= max) {
            *why = max == 8 ? "more than 8 data bytes in a classic frame" : "more than 64 data bytes";
            return nullptr;
        }
        f->data[n++] = static_cast<uint8_t>(hi << 4 | lo);
        p += 2;
    }
    f->len = static_cast<uint8_t>(n);
    return p;
}

}  // namespace

int canfd_fd_length(unsigned len)
{
    static const uint8_t steps[] = {12, 16, 20, 24, 32, 48, 64};
    if (len <= 8)
        return static_cast<int>(len);
    for (uint8_t s : steps)
        if (len <= s)
            return s;
    return -1;
}

int canfd_log_parse(const char *line, canfd_frame *f, const char **why)
{
    *f = canfd_frame{};
    *why = "";
    const size_t length = std::strlen(line);
    if (length > MAX_LINE) {
        *why = "line too long";
        return -1;
    }
    const char *const end = line + length;
    const char *p = skip_space(line);
    if (*p == '\0' || *p == '#' || *p == ';')
        return 0;
    if (!parse_time(p, &f->t)) {
        *why = "no time stamp '(seconds.fraction)'";
        return -1;
    }
    if (!space(*p)) {
        *why = "no interface after the time stamp";
        return -1;
    }
    p = skip_space(p);
    const char *iface = p;
    while (*p && !space(*p))
        ++p;
    if (p == iface || p - iface > 15) {
        *why = "no interface name";
        return -1;
    }
    // The module's two channels only: a frame of any other bus must not
    // replay into one of them.
    const size_t iface_len = static_cast<size_t>(p - iface);
    if (iface_len != 4 || std::strncmp(iface, "can", 3) != 0 || (iface[3] != '0' && iface[3] != '1')) {
        *why = "interface is neither can0 nor can1";
        return -1;
    }
    f->channel = iface[3] == '1' ? 2 : 1;
    p = skip_space(p);

    uint32_t id = 0;
    unsigned digits = 0;
    for (int h; (h = hex(*p)) >= 0; ++p, ++digits) {
        if (digits >= 8) {
            *why = "identifier has more than 8 digits";
            return -1;
        }
        id = id << 4 | static_cast<uint32_t>(h);
    }
    if (digits == 0 || *p != '#') {
        *why = "no 'ID#data' frame";
        return -1;
    }
    ++p;
    f->ext = digits > 3;
    if (f->ext && (id & 0x20000000u)) {
        *why = "error frames are not replayed";
        return -1;
    }
    if (id > (f->ext ? 0x1FFFFFFFu : 0x7FFu)) {
        *why = "identifier out of range";
        return -1;
    }
    f->id = id;

    if (*p == '#') {
        ++p;
        if (*p == '#') {
            *why = "CAN XL frames are not supported";
            return -1;
        }
        int flags = hex(*p);
        if (flags < 0) {
            *why = "no flags digit after '##'";
            return -1;
        }
        ++p;
        f->fdf = true;
        f->brs = flags & 1;
        f->esi = flags & 2;
        p = parse_data(p, end, f, 64, why);
        if (!p)
            return -1;
        if (canfd_fd_length(f->len) != f->len) {
            *why = "not a CAN FD data length";
            return -1;
        }
    } else if (*p == 'R' || *p == 'r') {
        ++p;
        f->rtr = true;
        if (*p >= '0' && *p <= '8')
            f->len = static_cast<uint8_t>(*p++ - '0');
    } else {
        p = parse_data(p, end, f, 8, why);
        if (!p)
            return -1;
        if (*p == '_') {  // the DLC of an 8-byte frame above 8 ("_9" .. "_F")
            if (f->len != 8 || hex(p[1]) < 9) {
                *why = "bad '_DLC' suffix";
                return -1;
            }
            p += 2;
        }
    }
    if (*p != '\0' && !space(*p)) {
        *why = "unexpected characters after the data";
        return -1;
    }
    p = skip_space(p);
    if ((*p == 'R' || *p == 'T') && (p[1] == '\0' || space(p[1])))  // direction, newer candump
        p = skip_space(p + 1);
    if (*p != '\0') {
        *why = "unexpected characters at the end of the line";
        return -1;
    }
    return 1;
}

int canfd_log_format(char *out, size_t size, double t, const char *iface, const canfd_frame &f)
{
    if (t < 0.0)
        t = 0.0;
    uint64_t us = static_cast<uint64_t>(t * 1e6 + 0.5);
    int n = std::snprintf(out, size, "(%010llu.%06llu) %s ", static_cast<unsigned long long>(us / 1000000),
                          static_cast<unsigned long long>(us % 1000000), iface);
    auto put = [&](const char *fmt, unsigned v) {
        if (n >= 0 && static_cast<size_t>(n) < size)
            n += std::snprintf(out + n, size - static_cast<size_t>(n), fmt, v);
    };
    put(f.ext ? "%08X#" : "%03X#", f.ext ? (f.id & 0x1FFFFFFFu) : (f.id & 0x7FFu));
    if (f.fdf)
        put("#%X", (f.brs ? 1u : 0u) | (f.esi ? 2u : 0u));
    else if (f.rtr) {
        put("R", 0);
        if (f.len)
            put("%u", f.len > 8 ? 8u : f.len);
        return n;
    }
    unsigned len = f.len > 64 ? 64 : f.len;
    if (!f.fdf && len > 8)
        len = 8;
    for (unsigned k = 0; k < len; ++k)
        put("%02X", f.data[k]);
    return n;
}

uint64_t canfd_source_due(uint64_t start, double t0, double t, uint64_t rate)
{
    const double dt = t - t0;
    if (!(dt > 0.0))
        return start;
    const double ticks = dt * static_cast<double>(rate);
    if (!(ticks < 0x1p63))
        return CANFD_NEVER;
    const auto k = static_cast<uint64_t>(ticks);
    return k > CANFD_NEVER - start ? CANFD_NEVER : start + k;
}

// ---- log file source ----

struct canfd_log_reader {
    FILE *file = nullptr;
    char path[256] = {};
    unsigned line = 0;
    unsigned malformed = 0;
    unsigned frames = 0;
    canfd_log_report_fn report = nullptr;
    double loop = 0.0;   // seconds a pass lasts; 0: played once
    double first = NAN;  // the first frame's time stamp (NaN: none read yet)
    double shift = 0.0;  // added to this pass's time stamps
    unsigned pass = 0, pass_frames = 0;
};

namespace {

void report_stderr(const char *path, unsigned line, const char *why)
{
    std::fprintf(stderr, "%s:%u: %s; line skipped\n", path, line, why);
}

// One line, to its newline or the end of the file, of whatever length and
// bytes: a NUL character must not hide the rest of it, nor a long line come
// back as a line of its own. False at the end of the file.
//
// fgets reads in blocks but gives no length, and a NUL may be part of the
// line: the buffer is first filled with newlines, so the first newline after
// fgets is either the line's own (fgets' terminator right behind it) or the
// first of those left untouched (its terminator right before it).
enum class line_kind { ok, too_long, nul };
bool read_line(FILE *file, char (&buf)[MAX_LINE + 2], line_kind &kind)
{
    kind = line_kind::ok;
    std::memset(buf, '\n', sizeof buf);
    if (!std::fgets(buf, sizeof buf, file))
        return false;
    const auto *nl = static_cast<const char *>(std::memchr(buf, '\n', sizeof buf));
    size_t n;
    if (nl == nullptr)
        n = MAX_LINE + 1;  // no newline in the most fgets takes: too long
    else if (nl + 1 < buf + sizeof buf && nl[1] == '\0')
        n = static_cast<size_t>(nl - buf);
    else
        n = static_cast<size_t>(nl - buf) - 1;  // the file ended without a newline
    if (std::memchr(buf, '\0', n))
        kind = line_kind::nul;
    else if (n > MAX_LINE)
        kind = line_kind::too_long;
    if (n > MAX_LINE) {
        n = MAX_LINE;
        for (int c; (c = getc_unlocked(file)) != EOF && c != '\n';) {
        }
    }
    buf[n] = '\0';
    return true;
}

bool log_next(void *ctx, canfd_frame *f)
{
    auto *r = static_cast<canfd_log_reader *>(ctx);
    if (!r || !r->file)
        return false;
    char buf[MAX_LINE + 2];
    for (;;) {
        for (line_kind kind; read_line(r->file, buf, kind);) {
            ++r->line;
            const char *why = kind == line_kind::nul ? "NUL character in the line" : "line too long";
            const int k = kind == line_kind::ok ? canfd_log_parse(buf, f, &why) : -1;
            if (k == 1) {
                if (r->loop > 0.0) {
                    if (std::isnan(r->first))
                        r->first = f->t;
                    if (f->t - r->first >= r->loop)
                        break;
                    f->t += r->shift;
                    ++r->pass_frames;
                }
                ++r->frames;
                return true;
            }
            if (k < 0 && r->pass == 0) {  // said once, not once a pass
                ++r->malformed;
                r->report(r->path, r->line, why);
            }
        }
        if (r->loop <= 0.0 || r->pass_frames == 0)
            return false;
        std::rewind(r->file);
        r->line = 0;
        r->shift += r->loop;
        ++r->pass;
        r->pass_frames = 0;
    }
}

}  // namespace

canfd_log_reader *canfd_log_open(const char *path, canfd_log_report_fn report, const char **why)
{
    const char *unused;
    const char *&reason = why ? *why : unused;
    // Only a regular file: a directory opens but has no lines, a pipe would
    // block the open until a writer comes. Opened non-blocking, then looked
    // at: what is read is what was looked at.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return nullptr;
    }
    struct stat st;
    const int looked = fstat(fd, &st);
    const int e = looked != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? 0 : EINVAL;
    // Held shared while it is read: an output of any program (a tool,
    // another image) refuses to empty it under this one.
    if (e == 0)
        (void)flock(fd, LOCK_SH | LOCK_NB);
    FILE *file = e == 0 ? fdopen(fd, "r") : nullptr;
    if (!file) {
        errno = e != 0 ? e : errno;
        reason = errno == EINVAL && looked == 0 ? "not a regular file" : std::strerror(errno);
        close(fd);
        return nullptr;
    }
    auto *r = new canfd_log_reader;
    r->file = file;
    std::snprintf(r->path, sizeof r->path, "%s", path);
    r->report = report ? report : report_stderr;
    return r;
}

void canfd_log_close(canfd_log_reader *r)
{
    if (!r)
        return;
    if (r->file)
        std::fclose(r->file);
    delete r;
}

canfd_source canfd_log_source(canfd_log_reader *r) { return canfd_source{log_next, r}; }
unsigned canfd_log_malformed(const canfd_log_reader *r) { return r ? r->malformed : 0; }
unsigned canfd_log_frames(const canfd_log_reader *r) { return r ? r->frames : 0; }
void canfd_log_set_loop(canfd_log_reader *r, double seconds)
{
    if (r)
        r->loop = !(seconds > 0.0) ? 0.0 : seconds < CANFD_LOG_SHORTEST_LOOP ? CANFD_LOG_SHORTEST_LOOP : seconds;
}

// ---- sink ----

bool canfd_sink_open(canfd_sink *s, const char *path, const char **why, bool empty)
{
    const char *unused;
    const char *&reason = why ? *why : unused;
    // As every program's output: a FIFO without a reader fails at once, a
    // file another running image holds is never emptied under it, and this
    // image holds its own output the same way.
    static thread_local std::string why_text;
    const int fd = zk::open_output(path, why_text, empty);
    if (fd < 0) {
        reason = why_text.c_str();
        return false;
    }
    FILE *f = fdopen(fd, "w");
    if (!f) {
        reason = std::strerror(errno);
        close(fd);
        return false;
    }
    canfd_sink_close(s);
    s->file = f;
    s->own = true;
    s->frames = 0;
    s->lost = 0;
    s->error = 0;
    return true;
}

bool canfd_sink_empty(canfd_sink *s)
{
    if (!s->file || std::fflush(s->file) != 0)
        return false;
    const int fd = fileno(s->file);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    return !S_ISREG(st.st_mode) || (ftruncate(fd, 0) == 0 && std::fseek(s->file, 0, SEEK_SET) == 0);
}

void canfd_sink_close(canfd_sink *s)
{
    if (s->file && s->own)
        std::fclose(s->file);
    s->file = nullptr;
    s->own = false;
}

void canfd_sink_write(canfd_sink *s, double t, const canfd_frame &f)
{
    if (!s || !s->file)
        return;
    char line[256];
    canfd_log_format(line, sizeof line, t, f.channel == 2 ? "can1" : "can0", f);
    if (std::fprintf(s->file, "%s\n", line) < 0 || std::fflush(s->file) != 0) {
        if (s->lost++ == 0)
            s->error = errno;
        std::clearerr(s->file);
        return;
    }
    ++s->frames;
}

}  // namespace board
