// zkhost commands that watch and steer a running image through its command
// queue: the simulation state, writes of variables, and a data capture of
// variables in a host service. Variables are named by the symbols of the
// image's executable (--image), optionally with a type: NAME[:i8|u8|i16|u16|
// i32|u32|i64|u64|f32|f64] (default: the type its debug information gives;
// without one by size, 1 u8, 2 i16, 4 i32, 8 f64, where that size is not
// the image's pointer size).
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pctools/command_client.h"
#include "pctools/hostlink.h"
#include "pctools/symbols.h"
#include "pctools/var_types.h"

namespace hostlink {

// zkhost's exit statuses, the same for every command: 1 when there was
// nothing to show, 2 a command line it cannot take, 3 no image to attach to,
// 4 a command that did not do what was asked.
enum zkhost_status : int { EXIT_OK = 0, EXIT_NOTHING = 1, EXIT_USAGE = 2, EXIT_ATTACH = 3, EXIT_FAILED = 4 };

struct watch_context {
    link &memory;
    std::string image;               // the image's executable
    std::function<void()> step;      // between looks (null: sleep); tests run the image here
    int timeout_ms = 10000;
    const volatile std::sig_atomic_t *stop = nullptr;  // set by Ctrl-C: a capture stops waiting
    std::string host_memory = {};    // the image's host memory name (empty: no packet engine to reach)
};

// What a capture makes of its mirror, look by look. The image copies the
// descriptor into it word by word, in ascending order, while the tool may
// read: until its first copy has reached the mark (the tool cleared the
// mirror before), a look can show the start and end and not the mark yet,
// which is no sign of another program. Once the mark was there, every copy
// of this program leaves it; another mark, none, or other bounds are another
// program's copy, and its buffer is written by it too.
struct capture_mirror {
    uint32_t tag = 0, start = 0, end = 0;
    bool ours = true;
    uint32_t written = start, state = 0;
    bool marked = false;
    void look(const uint8_t *mirror);
};

// A variable resolved from the image's symbols.
struct watched_variable {
    std::string name;
    uint32_t address = 0;
    char type = 'i';    // i signed, u unsigned, f float
    uint32_t width = 4; // bytes
};

// "NAME[:type]" against the table; the reason in `error` when it fails.
// Without a type the variable's type comes from the image's debug
// information (`types`) where it has one; a pointer, record or array is
// refused with its type named. A variable the debug information does not
// know goes by its symbol's size, unless that size could be a pointer's or
// a record's: then only a given type takes it.
std::optional<watched_variable> resolve_variable(const symbol_table &t, const std::string &item, std::string &error,
                                                 const var_types *types = nullptr);

// The image's variables as every zkhost command names them: its symbols and
// the types of its debug information, read once. An image without debug
// information is said so once, on the first variable that needs it.
class image_variables {
public:
    // false and the reason in `error` when the image has no symbols.
    bool load(const std::string &image, std::string &error);
    const symbol_table &symbols() const { return symbols_; }
    std::optional<watched_variable> resolve(const std::string &item, std::string &error);

private:
    std::string image_;
    symbol_table symbols_;
    var_types types_;
    bool types_loaded_ = false;
};

// Symbols of another build would name other addresses: true when the
// application UUID that the executable `image` carries is the one the running
// image published (`c.image`, `c.memory`); otherwise the reason goes to
// stderr. An image still starting is waited for (wait_while_starting): a
// tool that comes early finds its identity there. Every command that reads
// symbols asks this before it touches the image.
bool same_build(watch_context &c, const symbol_table &symbols);

// The image's application state (__cfg_appl_state) in words; from 300 on
// the application has ended: its data acquisition, host services and test
// runtime serve no more (the command queue still does).
const char *application_state_text(uint32_t state);
constexpr uint32_t APPLICATION_ENDED = 300;
// "the image has stopped (application state 320, ...)" once the application
// has ended; empty while it runs.
std::string application_ended(const link &l);

// A time stamp as the board counts it (upper and lower words, seconds per
// count of each): whole seconds and nanoseconds, without the rounding of a
// sum of doubles.
std::string board_time(uint32_t upper, uint32_t lower, double lower_period, double upper_period);

// Whether the image has not yet said that its initialisation is complete
// (the registry fills and the test runtime comes up meanwhile).
bool image_starting(const link &l);
// Asks `ready` until it answers true, while the image is still starting,
// and once more when it is found started (at most STARTING_MS; Ctrl-C's
// grace ends it too): whether it did.
constexpr int STARTING_MS = 15000;
bool wait_while_starting(watch_context &c, const std::function<bool()> &ready);
// Why such a wait ended short, for a message: the image's end, Ctrl-C, or
// `otherwise` (it is still starting).
const char *start_wait_ended(const char *otherwise);

// Whole-number text as every zkhost command reads it: decimal, or hex after
// 0x (a leading 0 is no octal), an optional sign in `negative`; nothing for
// other text or more than 64 bits.
std::optional<uint64_t> parse_whole(const std::string &text, bool &negative);
// The bits of a value of the variable's type (refused when it does not fit),
// a value shown as the tool prints it, and a count of the command line.
std::optional<uint64_t> parse_value(const watched_variable &v, const std::string &text);
std::string show(const watched_variable &v, uint64_t raw);
// Every real number a user types or reads, at a float's width (4) or a
// double's (8): decimal text (a sign, digits with a point, an exponent; inf,
// nan), or after 0x the width's bit pattern; nothing for other text, a
// finite number too large for the width, or one too small to be told from 0.
// Shown as the shortest text that reads back to the same bits.
std::optional<uint64_t> read_real(const std::string &text, uint32_t width);
std::string show_real(uint64_t raw, uint32_t width);
// A double in a sentence, shown as `show_real` shows it.
std::string show_double(double d);
bool parse_number(const std::string &text, uint32_t &out);

// Why the model's steps (and the services they call) do not run: the model
// is stopped or paused, and `state run` starts it; empty while it runs or
// when the state is unknown.
std::string model_at_rest(std::optional<int32_t> sim_state, bool holding = false);
// The model's simState read through the command queue with the image's
// symbols; nothing without --image or the symbol.
std::optional<int32_t> read_sim_state(watch_context &c);

// A tool ended by SIGKILL leaves its capture program in the image (it would
// write into every later capture's buffer and hold a slot for good): the
// next tool takes it away, after the image has taken whatever the dead tool
// queued. True when nothing was left or it is gone; false with the reason
// on standard error. Every tool that takes the turn calls it first.
bool remove_what_a_killed_tool_left(link &l, const std::function<void()> &step, int timeout_ms);

// The tool's own corner of host memory: its last 1 MB, where the commands
// that steer the image build what the target reads or writes. Each fixed
// area has its place; a capture's program, mirror and buffer follow one
// another from `PROGRAM` on, sized for each capture (capture_areas). The
// data acquisition's mark lies just below the corner.
namespace tool_corner {
constexpr uint32_t SIZE = 0x100000;
constexpr uint32_t READ = 0, READ_SIZE = 8;                    // a value the target copied
constexpr uint32_t RECORD = 0x80, RECORD_SIZE = 16;            // the capture program's record
constexpr uint32_t CALIBRATION = 0xC0, CALIBRATION_SIZE = 64;  // calibrate's command and its answer
constexpr uint32_t PROGRAM = 0x100;
static_assert(READ + READ_SIZE <= RECORD && RECORD + RECORD_SIZE <= CALIBRATION &&
              CALIBRATION + CALIBRATION_SIZE <= PROGRAM);
// The board-library heap that takes the copy of a program: 64 KB, first
// fit, one 8-byte header per block, less the end it keeps clear; a longer
// program is never added.
constexpr uint32_t PROGRAM_LIMIT = 0xFFE8 - 8;
}  // namespace tool_corner

// Board address of the corner, or nothing without host memory of that size.
std::optional<uint32_t> tool_corner_of(const command_client &cmd);

// Where a capture's program, its mirror and its buffer lie in the corner
// (offsets), or nothing when they do not fit together.
struct capture_areas {
    uint32_t program = 0, mirror = 0, buffer = 0, end = 0;
};
std::optional<capture_areas> place_capture(uint32_t program_bytes, uint32_t sample_bytes, uint32_t count);

// zkhost ... state [stop|pause|run]
int zkhost_state(watch_context &c, const std::vector<std::string> &args);
// zkhost ... write SYMBOL VALUE
int zkhost_write(watch_context &c, const std::vector<std::string> &args);
// zkhost ... capture SYMBOL... [--count N] [--service S]
int zkhost_capture(watch_context &c, const std::vector<std::string> &args);

}  // namespace hostlink
