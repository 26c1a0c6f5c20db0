// The camera's traffic as a candump-format log: every one of the 88 receive
// messages once per cycle, in order of identifier, each a 64-byte CAN FD frame
// (standard identifier, bit-rate switch) whose signals are written through the
// model's own layout tables. Values are deterministic and slow, as a camera's
// are: fields drift along triangle waves of their own period and phase, flags
// toggle, small enumerations step. The same arguments give the same file on
// every machine (no floating point in the values).
//
//   camera_traffic [--seconds S] [--cycle MS] OUT      writes the log (can0)
//   camera_traffic [--seconds S] [--cycle MS] --check FILE
//                                                     0 when FILE is what the
//                                                     generator writes, else 1
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model/camera/camera.h"
#include "platform/output_file.h"
#include "platform/canfd_frames.h"

namespace {

constexpr double FRAME_SPACING = 0.0003;  // a 64-byte frame at 500 kbit/s / 2 Mbit/s takes about 0.3 ms

// Writes the low `length` bits of `raw` at payload bit `start` (Intel numbering:
// payload bit b is bit b mod 8 of byte b div 8).
void put_field(uint8_t *data, unsigned start, unsigned length, uint32_t raw)
{
    for (unsigned i = 0; i < length; ++i) {
        const unsigned b = start + i;
        if (b >= 512)
            return;
        const uint8_t mask = static_cast<uint8_t>(1u << (b % 8));
        if ((raw >> i) & 1u)
            data[b / 8] |= mask;
        else
            data[b / 8] &= static_cast<uint8_t>(~mask);
    }
}

// The raw field of signal j of message i in cycle n. Integer arithmetic only,
// so every machine writes the same log: fields move along triangle waves of
// their own period (2 to 6 s) and phase around the middle of their range.
uint32_t field_value(const CameraRow &row, unsigned i, unsigned j, unsigned n)
{
    const unsigned L = row.length;
    const uint32_t mask = L >= 32 ? 0xFFFFFFFFu : (1u << L) - 1u;
    if (row.type == DTYPE_BOOLEAN || L == 1)
        return ((n / (10 + j % 7)) + i + j) & 1u;
    if (L <= 3)  // a small enumeration: steps through its values
        return ((n / (5 + j % 5)) + j) & mask;
    const int64_t period = 40 + 20 * int64_t((i + j) % 5);  // cycles
    const int64_t u = (int64_t(n) + int64_t((i * 31 + j * 7) % 64) * period / 64) % period;
    const int64_t d = 2 * u - period;
    const int64_t wave = 2 * (d < 0 ? -d : d) - period;  // -period .. period
    const int64_t top = (int64_t(1) << L) - 1;
    const int64_t v = row.is_signed ? wave * (top / 2 / 4) / period : top / 2 + wave * (top / 4) / period;
    return static_cast<uint32_t>(v) & mask;
}

// Calls `line` with every log line in order; stops at the first false.
template <typename Fn>
bool for_each_line(double seconds, double cycle, Fn line)
{
    const unsigned cycles = static_cast<unsigned>(std::llround(seconds / cycle));
    char text[256];
    for (unsigned n = 0; n < cycles; ++n) {
        for (unsigned i = 0; i < CAMERA_MESSAGES; ++i) {
            const CameraMessage &m = camera_messages[i];
            const double t = n * cycle + i * FRAME_SPACING;
            board::canfd_frame f;
            f.t = t;
            f.id = static_cast<uint32_t>(m.id);
            f.fdf = f.brs = true;
            f.len = 64;
            for (unsigned j = 0; j < m.count; ++j)
                put_field(f.data, m.rows[j].start, m.rows[j].length, field_value(m.rows[j], i, j, n));
            board::canfd_log_format(text, sizeof text, t, "can0", f);
            if (!line(text))
                return false;
        }
    }
    return true;
}

int usage(FILE *to = stderr)
{
    std::fprintf(to, "usage: camera_traffic [--seconds S] [--cycle MS] (OUT | --check FILE)\n");
    return to == stderr ? 2 : zk::usage_status("camera_traffic");
}

}  // namespace

int main(int argc, char **argv)
{
    zk::file_limit_fails_writes();
    double seconds = 3.0, cycle = 0.05;
    const char *out = nullptr, *check = nullptr;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--help" || arg == "-h")
            return usage(stdout);
        if ((arg == "--seconds" || arg == "--cycle" || arg == "--check") && a + 1 < argc) {
            const char *v = argv[++a];
            if (arg == "--check") {
                check = v;
                continue;
            }
            char *end = nullptr;
            const double x = std::strtod(v, &end);
            if (*end != '\0' || !(x > 0.0) || x > 3600.0)
                return usage();
            if (arg == "--seconds")
                seconds = x;
            else
                cycle = x / 1000.0;
        } else if (arg[0] != '-' && !out) {
            out = argv[a];
        } else {
            return usage();
        }
    }
    if (!!out == !!check || cycle < double(CAMERA_MESSAGES) * FRAME_SPACING)
        return usage();
    if (check) {
        FILE *f = std::fopen(check, "r");
        if (!f) {
            std::fprintf(stderr, "camera_traffic: cannot read %s: %s\n", check, std::strerror(errno));
            return 1;
        }
        char have[512];
        unsigned number = 0;
        bool same = for_each_line(seconds, cycle, [&](const char *want) {
            ++number;
            if (!std::fgets(have, sizeof have, f))
                return false;
            have[std::strcspn(have, "\r\n")] = '\0';
            return std::strcmp(have, want) == 0;
        });
        same = same && !std::fgets(have, sizeof have, f);
        std::fclose(f);
        if (!same) {
            std::fprintf(stderr, "camera_traffic: %s differs from the generator's output at line %u "
                                 "(rebuild it with the target camera_sample_log)\n", check, number);
            return 1;
        }
        return 0;
    }
    // Written whole or not at all: a log cut by a full disk would replay as
    // a shorter one.
    std::string text;
    for_each_line(seconds, cycle, [&](const char *line) {
        text.append(line).push_back('\n');
        return true;
    });
    if (std::string why; !zk::write_file(out, text.data(), text.size(), why)) {
        std::fprintf(stderr, "camera_traffic: cannot write %s: %s\n", out, why.c_str());
        return 1;
    }
    return 0;
}
