// Frames on the simulated CAN FD bus: where the module's received frames come
// from and where its transmitted frames go. The machine has no SocketCAN, so
// traffic is a candump-format log ("(t) can0 ID#data" for classic frames,
// "(t) can0 ID##Fdata" for CAN FD, as can-utils and python-can write them) or a
// generator; transmitted frames are written in the same format.
#pragma once

#include <cstdint>
#include <cstdio>

namespace board {

struct canfd_frame {
    double t = 0.0;     // seconds: log time stamp, or the generator's own time
    uint32_t id = 0;    // 11 or 29 bits
    uint8_t channel = 1;  // module channel 1 or 2 (can0 -> 1, can1 -> 2)
    uint8_t len = 0;    // data bytes 0..64 (remote frames: the requested length)
    bool ext = false, rtr = false, fdf = false, brs = false, esi = false;
    uint8_t data[64] = {};
};

// A source hands out frames in time order; false when it has no more.
struct canfd_source {
    bool (*next)(void *ctx, canfd_frame *f) = nullptr;
    void *ctx = nullptr;
};

// One log line. 1: a frame in *f; 0: nothing to deliver (blank line, comment);
// -1: malformed or of an interface other than can0 and can1, *why says what.
int canfd_log_parse(const char *line, canfd_frame *f, const char **why);

// Formats a frame as one log line (no newline) with the given time and
// interface name; returns the length written (always below 200).
int canfd_log_format(char *out, size_t size, double t, const char *iface, const canfd_frame &f);

// Smallest CAN FD length at or above len (0..8, 12, 16, 20, 24, 32, 48, 64),
// or -1 above 64.
int canfd_fd_length(unsigned len);

// The time-base tick a source's frame of time t is due, for a source started
// at tick `start` whose first frame has time t0, at `rate` ticks a second: at
// once for a time that runs backwards, CANFD_NEVER (held for ever) for one the
// 64-bit time base never reaches, whose conversion to ticks would be undefined.
constexpr uint64_t CANFD_NEVER = ~uint64_t{0};
uint64_t canfd_source_due(uint64_t start, double t0, double t, uint64_t rate);

// A log file as a frame source. Malformed lines go to the report routine with
// their line number (default: a line on standard error) and are skipped.
using canfd_log_report_fn = void (*)(const char *path, unsigned line, const char *why);
struct canfd_log_reader;
// nullptr (and errno) when the file cannot be opened or is no regular file
// (EISDIR for a directory, EINVAL for anything else); *why, where given, then
// says which ("not a regular file", or the system's text).
canfd_log_reader *canfd_log_open(const char *path, canfd_log_report_fn report = nullptr,
                                 const char **why = nullptr);
void canfd_log_close(canfd_log_reader *r);
canfd_source canfd_log_source(canfd_log_reader *r);
unsigned canfd_log_malformed(const canfd_log_reader *r);  // lines skipped so far
unsigned canfd_log_frames(const canfd_log_reader *r);     // frames handed out so far
// Plays the log's first `seconds` (from its first frame) again and again, each
// pass `seconds` later than the one before; a frame at or past that time ends
// a pass. A log without a frame in it ends all the same. A pass is at least
// CANFD_LOG_SHORTEST_LOOP long (a shorter one is taken as that): one shorter
// than the time stamps' resolution would hand out frames for ever at one time.
constexpr double CANFD_LOG_SHORTEST_LOOP = 0.001;
void canfd_log_set_loop(canfd_log_reader *r, double seconds);

// A sink writes every transmitted frame as a log line (interface "can0" for
// channel 1, "can1" for channel 2).
struct canfd_sink {
    FILE *file = nullptr;
    bool own = false;  // opened here: closed by canfd_sink_close
    uint64_t frames = 0;  // written
    uint64_t lost = 0;    // not written (a full disk, a reader gone)
    int error = 0;        // errno of the first frame lost
};
// Creates or empties the file (`empty` false: creates it, leaves what it
// holds for canfd_sink_empty, so that a run refused meanwhile changes no
// output). A FIFO must have its reader already: without one the open fails at
// once (ENXIO; *why "a FIFO without a reader") instead of waiting for one;
// *why otherwise holds the system's text.
bool canfd_sink_open(canfd_sink *s, const char *path, const char **why = nullptr, bool empty = true);
// Empties a sink's regular file (a FIFO or device has nothing to empty);
// false with errno when it cannot.
bool canfd_sink_empty(canfd_sink *s);
void canfd_sink_close(canfd_sink *s);
void canfd_sink_write(canfd_sink *s, double t, const canfd_frame &f);

}  // namespace board
