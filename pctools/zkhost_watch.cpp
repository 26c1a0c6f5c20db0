#include "pctools/zkhost_watch.h"

#include <unistd.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pctools/exact_seconds.h"
#include "pctools/hsvc_program_builder.h"

namespace hostlink {

namespace {

using namespace tool_corner;

// The record of the program the tool has in a service, kept where the next
// tool finds it: a tool ended by SIGKILL cannot take its program away, and
// the program would go on writing into the buffer of every later capture.
// Words: mark, service, answer of the add, answer of the remove (the image
// writes the answers there; 0 until it has taken the command).
constexpr uint32_t RECORD_MARK = 0, RECORD_SERVICE = 4, RECORD_ADDED = 8, RECORD_REMOVED = 12;
static_assert(RECORD_REMOVED + 4 <= RECORD_SIZE);
// In use: a tool works with the program, or was killed doing so. Given up: a
// tool that lived on gave up on its command and left the program to the next.
constexpr uint32_t RECORD_IN_USE = 0x7A6B4341u, RECORD_GIVEN_UP = 0x7A6B4347u, RECORD_FREE = 0;
constexpr uint32_t HSVC_NO_TIME_WORD = 0xFFFFFFFFu;  // both time words of a sample taken without a time

const char *state_names[] = {"STOP", "PAUSE", "RUN"};

struct session {
    watch_context &c;
    command_client cmd{c.memory};
    image_variables variables;
    const symbol_table &symbols = variables.symbols();
    uint32_t scratch = 0;
    message_reader messages;  // where the command server reports a command it refused

    explicit session(watch_context &ctx) : c(ctx) {}

    // Queue ready, symbols loaded, scratch found; prints the reason otherwise.
    bool open()
    {
        std::string error;
        if (!variables.load(c.image, error)) {
            std::fprintf(stderr, "zkhost: %s\n", error.c_str());
            return false;
        }
        if (!same_build(c, symbols))
            return false;
        if (!cmd.ready()) {
            std::fprintf(stderr, "zkhost: %s\n", cmd.problem().c_str());
            return false;
        }
        auto corner = tool_corner_of(cmd);
        if (!corner) {
            std::fprintf(stderr, "zkhost: no host memory to work in (__cfg_hostmem_start/size)\n");
            return false;
        }
        scratch = *corner;
        if (!remove_what_a_killed_tool_left(c.memory, c.step, c.timeout_ms))
            return false;
        messages.poll(c.memory);  // what was there before is not ours
        return true;
    }

    // The image's warning about the command it refused last, if it wrote one.
    std::string refusal()
    {
        for (const message &m : messages.poll(c.memory).messages)
            if (m.cls == 2 && m.text.rfind("zkserver:", 0) == 0)
                return m.text;
        return {};
    }

    std::optional<watched_variable> resolve(const std::string &item)
    {
        std::string error;
        auto v = variables.resolve(item, error);
        if (!v)
            std::fprintf(stderr, "zkhost: %s\n", error.c_str());
        return v;
    }

    // The write commands have no answer: a command the server refused shows
    // only as its warning in the message buffer, written before it moves on.
    // `why` (when given) takes the reason instead of standard error.
    bool run(const command &k, std::string *why = nullptr)
    {
        std::string reason;
        if (!cmd.execute(k, c.step, c.timeout_ms))
            reason = cmd.problem();
        else if (const std::string refused = refusal(); !refused.empty())
            reason = "the image refused the command: " + refused;
        else
            return true;
        if (why)
            *why = reason;
        else
            std::fprintf(stderr, "zkhost: %s\n", reason.c_str());
        return false;
    }

    // The model's simState, or nothing when the image has none to read.
    std::optional<int32_t> sim_state()
    {
        const auto sym = symbols.find("simState");
        if (!sym || sym->address > 0xFFFFFFFFu)
            return std::nullopt;
        const auto v = read_native(uint32_t(sym->address), 4);
        return v ? std::optional<int32_t>(int32_t(uint32_t(*v))) : std::nullopt;
    }

    // The variable's bytes as they lie in the image, copied by the target.
    std::optional<uint64_t> read_native(uint32_t address, uint32_t width, std::string *why = nullptr)
    {
        if (!run({cmd_layout::COPY_ARRAY_DIRECT, 0, address, 0, scratch + READ, width}, why))
            return std::nullopt;
        uint8_t b[8] = {};
        if (!cmd.read_bytes(scratch + READ, b, width))
            return std::nullopt;
        uint64_t v = 0;
        for (uint32_t i = 0; i < width; i++)
            v |= uint64_t(b[symbols.big_endian() ? i : width - 1 - i]) << (8 * (width - 1 - i));
        return v;
    }
};

// Why a read after a write failed: the image that ended did so after the write.
std::string read_back_failed(const std::string &why)
{
    return stop_is_image_end() ? "the image ended after it took the write" : why;
}

std::string type_name(const watched_variable &v) { return v.type + std::to_string(v.width * 8); }

// Seconds per count of the time stamp's upper and lower words, from the
// time-stamp module's host block (registry entry 0x1110: upper at offset 8,
// lower at 16); zeros when the image publishes none.
struct stamp_periods {
    double upper = 0, lower = 0;
};
stamp_periods stamp_seconds(const link &l)
{
    registry r = read_registry(l);
    for (const registry_entry &e : r.entries)
        if (e.id == 0x1110 && e.mem_offs && e.mem_length >= 24) {
            auto upper = l.read64(e.mem_offs + 8), lower = l.read64(e.mem_offs + 16);
            if (upper && lower)
                return {std::bit_cast<double>(*upper), std::bit_cast<double>(*lower)};
        }
    return {};
}

}  // namespace

const char *application_state_text(uint32_t state)
{
    static const struct {
        uint32_t code;
        const char *text;
    } states[] = {
        {100, "board initialisation running"},
        {200, "running"},
        {300, "main returned"},
        {310, "ended"},
        {320, "ended after a fatal exception"},
        {330, "ended by over-temperature, board powered down"},
        {340, "board initialisation refused the firmware"},
        {350, "ended during board initialisation"},
    };
    for (const auto &k : states)
        if (k.code == state)
            return k.text;
    return "unknown";
}

namespace {

// The application's own state beside simState: an image ended by a fatal
// error still answers "RUN" for simState, as the last state it established.
void print_application_state(const link &l)
{
    const uint32_t appl = l.read32(layout::CFG_APPL_STATE).value_or(0);
    const char *text = application_state_text(appl);
    std::printf("application state: %u (%s)\n", appl, text);
    const uint32_t code = l.read32(layout::CFG_EXCEPT_FLAG).value_or(0);
    if (code == 0)
        return;
    static const char *const exceptions[] = {"", "", "data access", "instruction access", "interrupt without a handler",
                                             "alignment", "program", "floating point", "floating point unavailable",
                                             "system call", "trace", "", "", "", "breakpoint"};
    const char *what = code < sizeof exceptions / sizeof exceptions[0] && exceptions[code][0] ? exceptions[code] : "unknown";
    std::printf("exception: 0x%04X (%s) at address 0x%08X, data address 0x%08X, DSISR 0x%08X, SRR1 0x%08X, "
                "stack pointer 0x%08X\n",
                code, what, l.read32(layout::CFG_EXC_ADDR).value_or(0), l.read32(layout::CFG_EXC_DAR).value_or(0),
                l.read32(layout::CFG_EXC_DSISR).value_or(0), l.read32(layout::CFG_EXC_SRR1).value_or(0),
                l.read32(layout::CFG_REGISTER_DUMP + 4).value_or(0));
}

}  // namespace

std::optional<uint32_t> tool_corner_of(const command_client &cmd)
{
    auto start = cmd.host_memory_start();
    uint32_t size = cmd.host_memory_size();
    if (!start || size < SIZE || !cmd.offset_of(*start + size - SIZE, SIZE))
        return std::nullopt;
    return (*start + size - SIZE) & ~7u;
}

std::optional<capture_areas> place_capture(uint32_t program_bytes, uint32_t sample_bytes, uint32_t count)
{
    if (program_bytes > PROGRAM_LIMIT)
        return std::nullopt;
    capture_areas a;
    a.program = PROGRAM;
    // The mirror behind the program: a mirror among the program's words
    // would read one of them for another program's mark.
    a.mirror = (a.program + program_bytes + 7) & ~7u;
    a.buffer = (a.mirror + 4 * hsvc_layout::DESC_WORDS + 7) & ~7u;
    const uint64_t end = a.buffer + uint64_t(sample_bytes) * count;
    if (end > SIZE)
        return std::nullopt;
    a.end = uint32_t(end);
    return a;
}

std::string model_at_rest(std::optional<int32_t> sim_state, bool holding)
{
    if (!sim_state || *sim_state == 2)
        return {};
    const int32_t st = *sim_state;
    return std::string("the model is ") + (st == 0 ? "stopped" : st == 1 ? "paused" : "in no state that runs") +
           " (simState " + std::to_string(st) + "): `zkhost state run` starts it" +
           (holding ? " (Ctrl-C here first: this tool holds the image while it runs)" : "");
}

std::optional<int32_t> read_sim_state(watch_context &c)
{
    if (c.image.empty())
        return std::nullopt;
    session s(c);
    return s.open() ? s.sim_state() : std::nullopt;
}

bool remove_what_a_killed_tool_left(link &l, const std::function<void()> &step, int timeout_ms)
{
    command_client cmd(l);
    auto corner = tool_corner_of(cmd);
    if (!corner || !l.writable())
        return true;
    const uint32_t record = *corner + RECORD;
    uint8_t r[16];
    if (!cmd.read_bytes(record, r, sizeof r))
        return true;
    const uint32_t mark = hsvc_be32(r + RECORD_MARK);
    if (mark != RECORD_IN_USE && mark != RECORD_GIVEN_UP)
        return true;
    const char *who = mark == RECORD_IN_USE ? "a killed zkhost" : "a zkhost that gave up on its command";
    // Whatever the dead tool queued goes first: an add still queued would
    // otherwise answer after the record was read.
    if (!cmd.ready() || !cmd.wait(step, timeout_ms)) {
        std::fprintf(stderr, "zkhost: %s left a program in the image, and %s\n", who, cmd.problem().c_str());
        return false;
    }
    cmd.read_bytes(record, r, sizeof r);
    const uint32_t service = hsvc_be32(r + RECORD_SERVICE), added = hsvc_be32(r + RECORD_ADDED);
    const int slot = decode_answer(added).code;
    if (added != 0 && slot >= 0 && hsvc_be32(r + RECORD_REMOVED) == 0) {
        auto removed = cmd.remove_program_answered_at(service, uint32_t(slot), record + RECORD_REMOVED, step,
                                                      timeout_ms);
        if (!removed) {
            std::fprintf(stderr, "zkhost: %s left a program in service %u, slot %d, and %s\n", who, service, slot,
                         cmd.problem().c_str());
            return false;
        }
        // An answer below 0: the program is gone already.
        if (removed->code == 0)
            std::fprintf(stderr, "zkhost: removed the program %s left in service %u, slot %d\n", who, service,
                         slot);
    }
    return cmd.write_words(record + RECORD_MARK, {RECORD_FREE});
}

std::optional<uint64_t> parse_whole(const std::string &text, bool &negative)
{
    size_t i = 0;
    negative = !text.empty() && text[0] == '-';
    if (negative || (!text.empty() && text[0] == '+'))
        i = 1;
    unsigned base = 10;
    if (text.size() > i + 1 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= text.size())
        return std::nullopt;
    uint64_t v = 0;
    for (; i < text.size(); i++) {
        const char ch = text[i];
        unsigned d;
        if (ch >= '0' && ch <= '9')
            d = unsigned(ch - '0');
        else if (base == 16 && ch >= 'a' && ch <= 'f')
            d = unsigned(ch - 'a' + 10);
        else if (base == 16 && ch >= 'A' && ch <= 'F')
            d = unsigned(ch - 'A' + 10);
        else
            return std::nullopt;
        if (v > (UINT64_MAX - d) / base)
            return std::nullopt;
        v = v * base + d;
    }
    return v;
}

// The bits to write, or nothing when the text is no value of the variable's
// type: a value that does not fit is refused, never cut to the width, and
// so is one too small to be told from 0. Signed types also take their
// width's bit patterns (0xFFFFFFFF for an i32).
std::optional<uint64_t> parse_value(const watched_variable &v, const std::string &text)
{
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    // Decimal text is a number and must fit the type; hex after 0x is a bit
    // pattern of its width, for every type (0xFF for an i8 is -1, 0x3F800000
    // for an f32 is 1.0).
    const size_t at = text[0] == '+' || text[0] == '-' ? 1 : 0;
    const bool hex = text.size() > at + 1 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X');
    const uint64_t max = v.width >= 8 ? UINT64_MAX : (uint64_t(1) << (8 * v.width)) - 1;
    if (v.type == 'f')
        return read_real(text, v.width);
    bool negative = false;
    const auto x = parse_whole(text, negative);
    if (!x)
        return std::nullopt;
    if (negative) {
        const uint64_t lowest = v.width >= 8 ? uint64_t(1) << 63 : uint64_t(1) << (8 * v.width - 1);
        if (v.type == 'u' || *x > lowest)
            return std::nullopt;
        return (0 - *x) & max;
    }
    const uint64_t largest = v.type == 'i' && !hex ? max >> 1 : max;
    if (*x > largest)
        return std::nullopt;
    return *x;
}

// A count or service number of the command line.
bool parse_number(const std::string &text, uint32_t &out)
{
    bool negative = false;
    const auto n = parse_whole(text, negative);
    if (!n || negative || text[0] == '+' || *n > UINT32_MAX)
        return false;
    out = uint32_t(*n);
    return true;
}

namespace {

// Decimal text as strtod takes it, without its extras (hex floats, a NaN's
// payload, leading blanks): a sign, digits with at most one point, an
// exponent; or inf, infinity, nan.
bool decimal_real_text(const std::string &text)
{
    size_t i = text[0] == '+' || text[0] == '-' ? 1 : 0;
    std::string word;
    for (size_t k = i; k < text.size(); k++)
        word += char(std::tolower(static_cast<unsigned char>(text[k])));
    if (word == "inf" || word == "infinity" || word == "nan")
        return true;
    size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        i++, digits++;
    if (i < text.size() && text[i] == '.')
        for (i++; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));)
            i++, digits++;
    if (!digits)
        return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        i++;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            i++;
        size_t exponent = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            i++, exponent++;
        if (!exponent)
            return false;
    }
    return i == text.size();
}

}  // namespace

std::optional<uint64_t> read_real(const std::string &text, uint32_t width)
{
    if (text.empty() || (width != 4 && width != 8))
        return std::nullopt;
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        bool negative = false;
        const auto bits = parse_whole(text, negative);
        if (!bits || (width == 4 && *bits > UINT32_MAX))
            return std::nullopt;
        return bits;
    }
    if (!decimal_real_text(text))
        return std::nullopt;
    errno = 0;
    // Read at the width itself: a float read as a double first could be
    // rounded twice.
    if (width == 8) {
        const double d = std::strtod(text.c_str(), nullptr);
        if (errno == ERANGE && (std::isinf(d) || d == 0))
            return std::nullopt;
        return std::bit_cast<uint64_t>(d);
    }
    const float f = std::strtof(text.c_str(), nullptr);
    if (errno == ERANGE && (std::isinf(f) || f == 0))
        return std::nullopt;
    return std::bit_cast<uint32_t>(f);
}

std::string show_real(uint64_t raw, uint32_t width)
{
    char b[64];
    // A NaN other than the one "nan" or "-nan" reads as is shown by its bit
    // pattern, which reads back as it is.
    if (width == 8) {
        const double d = std::bit_cast<double>(raw);
        if (std::isnan(d) && raw != *read_real(std::signbit(d) ? "-nan" : "nan", 8)) {
            std::snprintf(b, sizeof b, "0x%016" PRIX64, raw);
            return b;
        }
        return std::string(b, std::to_chars(b, b + sizeof b, d).ptr);
    }
    const float f = std::bit_cast<float>(uint32_t(raw));
    if (std::isnan(f) && uint32_t(raw) != *read_real(std::signbit(f) ? "-nan" : "nan", 4)) {
        std::snprintf(b, sizeof b, "0x%08" PRIX32, uint32_t(raw));
        return b;
    }
    return std::string(b, std::to_chars(b, b + sizeof b, f).ptr);
}

std::string show_double(double d) { return show_real(std::bit_cast<uint64_t>(d), 8); }

std::string show(const watched_variable &v, uint64_t raw)
{
    char b[64];
    // The shortest text that reads back to the same bits.
    if (v.type == 'f')
        return show_real(raw, v.width);
    if (v.type == 'u')
        std::snprintf(b, sizeof b, "%" PRIu64, raw);
    else {
        int64_t s = v.width == 1 ? int8_t(raw) : v.width == 2 ? int16_t(raw) : v.width == 4 ? int32_t(raw) : int64_t(raw);
        std::snprintf(b, sizeof b, "%" PRId64, s);
    }
    return b;
}

void capture_mirror::look(const uint8_t *m)
{
    if (hsvc_be32(m + 4 * hsvc_layout::D_START) == 0)
        return;  // nothing copied yet
    const uint32_t mark = hsvc_be32(m + 4 * hsvc_layout::D_TAG);
    if (mark == 0 && !marked)
        return;  // the first copy is under way (the words are copied in ascending order, the mark after the rest)
    marked = true;
    ours = ours && mark == tag && hsvc_be32(m + 4 * hsvc_layout::D_START) == start &&
           hsvc_be32(m + 4 * hsvc_layout::D_END) == end;
    written = hsvc_be32(m + 4 * hsvc_layout::D_WRITE);
    state = hsvc_be32(m + 4 * hsvc_layout::D_STATE);
}

std::optional<watched_variable> resolve_variable(const symbol_table &t, const std::string &item, std::string &error,
                                                 const var_types *debug_types)
{
    std::string name = item, type;
    if (auto colon = item.find(':'); colon != std::string::npos) {
        name = item.substr(0, colon);
        type = item.substr(colon + 1);
    }
    // "NAME:" names no type: not the declared one unsaid.
    if (name.size() < item.size() && type.empty()) {
        error = "\"" + item + "\" names no type after the colon (i8 u8 i16 u16 i32 u32 i64 u64 f32 f64)";
        return std::nullopt;
    }
    auto s = t.find(name);
    if (!s) {
        error = "no symbol \"" + name + "\" in the image";
        return std::nullopt;
    }
    if (const size_t n = t.count(name); n > 1) {
        error = "\"" + name + "\" names " + std::to_string(n) +
                " variables in the image (static ones of several files): zkhost cannot tell which";
        return std::nullopt;
    }
    if (s->address > 0xFFFFFFFFu) {
        error = "\"" + name + "\" has no board address";
        return std::nullopt;
    }
    watched_variable v{name, uint32_t(s->address)};
    static const struct {
        const char *name;
        char type;
        uint32_t width;
    } types[] = {{"i8", 'i', 1},  {"u8", 'u', 1},  {"i16", 'i', 2}, {"u16", 'u', 2},
                 {"i32", 'i', 4}, {"u32", 'u', 4}, {"i64", 'i', 8}, {"u64", 'u', 8},
                 {"f32", 'f', 4}, {"f64", 'f', 8}};
    const std::optional<var_type> declared = (type.empty() && debug_types) ? debug_types->find(name) : std::nullopt;
    if (declared) {
        static const char *const what[] = {"a number", "a pointer", "a record", "an array", "of a type the tool has no name for"};
        if (declared->kind != var_type::number) {
            error = "\"" + name + "\" is " + what[declared->kind] + " (" + declared->name +
                    "), not a number to capture or write; NAME:TYPE takes its bits anyway";
            return std::nullopt;
        }
        type = declared->number_type + std::to_string(declared->width * 8);
    }
    if (type.empty()) {
        // Without a declared type the size is all there is: a pointer's size
        // or a record's would read an address or the first member as a number.
        // A zkhost built without the debug reader (the PowerPC test build)
        // goes by size alone, as it always has.
        const bool pointer_sized = var_types::supported() && s->size == t.pointer_size();
        if (pointer_sized || (s->size != 1 && s->size != 2 && s->size != 4 && s->size != 8)) {
            // The hint names types of its own size (or the widest that fits).
            const uint64_t n = s->size;
            const char *fits = n >= 8 ? ":i64, :u64 or :f64" : n >= 4 ? ":i32, :u32 or :f32" : n >= 2 ? ":i16 or :u16" : ":i8 or :u8";
            error = "\"" + name + "\" is " + std::to_string(s->size) +
                    " bytes and the image gives no type for it (a pointer or a record?): give its type (" + name +
                    fits + ")";
            return std::nullopt;
        }
        type = s->size == 1 ? "u8" : s->size == 2 ? "i16" : s->size == 4 ? "i32" : "f64";
    }
    for (const auto &k : types)
        if (type == k.name) {
            v.type = k.type;
            v.width = k.width;
            // A wider type would write over the variables behind it.
            if (s->size && v.width > s->size) {
                error = "\"" + name + "\" is " + std::to_string(s->size) + " byte" + (s->size == 1 ? "" : "s") +
                        ": " + type + " is wider";
                return std::nullopt;
            }
            return v;
        }
    error = "unknown type \"" + type + "\" (i8 u8 i16 u16 i32 u32 i64 u64 f32 f64)";
    return std::nullopt;
}

bool image_variables::load(const std::string &image, std::string &error)
{
    image_ = image;
    symbols_ = symbol_table::load(image, error);
    types_loaded_ = false;
    return symbols_.size() != 0;
}

std::optional<watched_variable> image_variables::resolve(const std::string &item, std::string &error)
{
    if (!types_loaded_ && item.find(':') == std::string::npos) {
        std::string why;
        types_ = var_types::load(image_, why);
        types_loaded_ = true;
        if (!types_.size() && var_types::supported())
            std::fprintf(stderr,
                         "zkhost: %s: variables go by their symbol's size; pointer-sized ones and records need "
                         "NAME:TYPE\n",
                         why.empty() ? ("\"" + image_ + "\" has no debug information").c_str() : why.c_str());
    }
    return resolve_variable(symbols_, item, error, &types_);
}

int zkhost_state(watch_context &c, const std::vector<std::string> &args)
{
    if (args.size() > 1) {
        std::fprintf(stderr, "zkhost state: [stop|pause|run]\n");
        return EXIT_USAGE;
    }
    session s(c);
    if (!s.open())
        return EXIT_FAILED;
    auto sym = s.symbols.find("simState");
    if (!sym) {
        std::fprintf(stderr, "zkhost: no symbol \"simState\" in the image\n");
        return EXIT_FAILED;
    }
    uint32_t address = uint32_t(sym->address);
    if (args.size() == 1) {
        int want = -1;
        for (int i = 0; i < 3; i++)
            if (strcasecmp(args[0].c_str(), state_names[i]) == 0)
                want = i;
        if (want < 0) {
            std::fprintf(stderr, "zkhost state: \"%s\" is none of stop, pause, run\n", args[0].c_str());
            return EXIT_USAGE;
        }
        if (!s.run({cmd_layout::WRITE_ADR32, 0, address, 0, uint32_t(want)}))
            return EXIT_FAILED;
    }
    // Once set, only the read can fail: said in one line (the set's stop may end the image).
    std::string why;
    auto v = s.read_native(address, 4, args.size() == 1 ? &why : nullptr);
    if (!v) {
        if (args.size() == 1)
            std::fprintf(stderr, "zkhost state: simState was set to %s, but not read back: %s\n", args[0].c_str(),
                         read_back_failed(why).c_str());
        return EXIT_FAILED;
    }
    c.memory.done();
    int32_t state = int32_t(*v);
    std::printf("simState: %d (%s)\n", state, state >= 0 && state < 3 ? state_names[state] : "invalid");
    print_application_state(c.memory);
    return EXIT_OK;
}

int zkhost_write(watch_context &c, const std::vector<std::string> &args)
{
    if (args.size() != 2) {
        std::fprintf(stderr, "zkhost write: SYMBOL VALUE\n");
        return EXIT_USAGE;
    }
    session s(c);
    if (!s.open())
        return EXIT_FAILED;
    auto v = s.resolve(args[0]);
    if (!v)
        return EXIT_USAGE;
    auto value = parse_value(*v, args[1]);
    if (!value) {
        std::fprintf(stderr, "zkhost write: \"%s\" is no value for %s (%s)\n", args[1].c_str(), v->name.c_str(),
                     type_name(*v).c_str());
        return EXIT_USAGE;
    }
    command k{0, 0, v->address, 0, uint32_t(*value)};
    switch (v->width) {
    case 1: k.code = cmd_layout::WRITE_ADR8; break;
    case 2: k.code = cmd_layout::WRITE_ADR16; break;
    case 4: k.code = cmd_layout::WRITE_ADR32; break;
    default:
        k.code = cmd_layout::WRITE_ADR64;
        k.c = uint32_t(*value >> 32);
        k.d = uint32_t(*value);
    }
    if (!s.run(k))
        return EXIT_FAILED;
    std::string why;
    auto back = s.read_native(v->address, v->width, &why);
    if (!back) {
        // What failed was the read: the write itself took effect.
        std::fprintf(stderr, "zkhost write: %s was written, but not read back: %s\n", show(*v, *value).c_str(),
                     read_back_failed(why).c_str());
        return EXIT_FAILED;
    }
    c.memory.done();
    std::printf("%s = %s\n", v->name.c_str(), show(*v, *back).c_str());
    // The image may put its own value back at once (simState takes only its states).
    if (*back != *value) {
        std::fprintf(stderr, "zkhost write: the value did not hold: %s was written, the image has %s\n",
                     show(*v, *value).c_str(), show(*v, *back).c_str());
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

namespace {

// The image's host services as its service structure publishes them (the
// configuration block's __cfg_HostService_Struct): how many there are, and
// which have run (bit n: service n).
struct host_services {
    uint32_t count = 0, ran = 0;
};
constexpr uint32_t CFG_HOST_SERVICE_STRUCT = 0x0A4;

std::optional<host_services> host_services_of(const link &l)
{
    const uint32_t at = l.read32(CFG_HOST_SERVICE_STRUCT).value_or(0);
    if (at < layout::GLOBAL_BASE || !l.contains(at - layout::GLOBAL_BASE, 8))
        return std::nullopt;
    const auto ran = l.read32(at - layout::GLOBAL_BASE), count = l.read32(at - layout::GLOBAL_BASE + 4);
    if (!ran || !count || *count == 0 || *count > 32)
        return std::nullopt;
    return host_services{*count, *ran};
}

std::string services_that_ran(const host_services &h)
{
    std::string list;
    for (uint32_t n = 0; n < h.count; n++)
        if (h.ran >> n & 1)
            list += (list.empty() ? "" : ", ") + std::to_string(n);
    return list.empty() ? "none has run yet" : "those that ran: " + list;
}

}  // namespace

int zkhost_capture(watch_context &c, const std::vector<std::string> &args)
{
    std::vector<std::string> specs;
    uint32_t count = 10, service = 1;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--count" || args[i] == "--service") {
            if (i + 1 >= args.size() || !parse_number(args[i + 1], args[i] == "--count" ? count : service)) {
                std::fprintf(stderr, "zkhost capture: %s needs a number%s%s%s\n", args[i].c_str(),
                             i + 1 < args.size() ? " (not \"" : "", i + 1 < args.size() ? args[i + 1].c_str() : "",
                             i + 1 < args.size() ? "\")" : "");
                return EXIT_USAGE;
            }
            i++;
        } else if (args[i].rfind("--", 0) == 0) {
            std::fprintf(stderr, "zkhost capture: unknown option \"%s\"\n", args[i].c_str());
            return EXIT_USAGE;
        } else {
            specs.push_back(args[i]);
        }
    }
    if (count == 0) {
        std::fprintf(stderr, "zkhost capture: --count takes 1 or more samples (default 10)\n");
        return EXIT_USAGE;
    }
    if (specs.empty()) {
        std::fprintf(stderr, "zkhost capture: SYMBOL[:type]... [--count N] [--service S]\n");
        return EXIT_USAGE;
    }
    session s(c);
    if (!s.open())
        return EXIT_FAILED;
    // A service the image does not have is the command line's fault (the
    // image answers it with a bare code).
    const auto services = host_services_of(c.memory);
    if (services && service >= services->count) {
        std::fprintf(stderr, "zkhost capture: --service %u: the image's host services are 0 to %u (%s)\n", service,
                     services->count - 1, services_that_ran(*services).c_str());
        return EXIT_USAGE;
    }
    std::vector<watched_variable> vars;
    std::vector<hsvc_var> capture;
    for (const std::string &item : specs) {
        auto v = s.resolve(item);
        if (!v)
            return EXIT_USAGE;
        vars.push_back(*v);
        capture.push_back(hsvc_var::direct(v->width, v->address));
    }
    // The buffer keeps the list order of the capture: 8-byte values first,
    // then 4, 2 and 1 (stored as 16 bits).
    std::vector<uint32_t> at(vars.size());
    uint32_t pos = 8;  // after the time
    for (unsigned l = 0; l < 8; l += 2)
        for (size_t i = 0; i < vars.size(); i++)
            if (capture[i].list() == l) {
                at[i] = pos;
                pos += capture[i].stored_size();
            }
    hsvc_program_builder b(hsvc_buffer::linear);
    b.capture(capture, true);
    const uint32_t sample = b.sample_bytes(), program_bytes = uint32_t(b.build().size());
    const auto areas = place_capture(program_bytes, sample, count);
    if (!areas) {
        // Refused before anything goes to the image, with what would fit.
        if (place_capture(program_bytes, sample, 1)) {
            const uint32_t most = (SIZE - place_capture(program_bytes, sample, 0)->buffer) / sample;
            std::fprintf(stderr,
                         "zkhost capture: %u samples of %u bytes do not fit the tool's buffer: at most %u samples "
                         "of these variables fit\n",
                         count, sample, most);
            return EXIT_USAGE;
        }
        // Each variable takes one program word; the first k fit where the
        // program and k's samples do.
        size_t k = vars.size();
        std::vector<uint32_t> stored(vars.size() + 1, 8);  // the time, then each variable's bytes
        for (size_t i = 0; i < vars.size(); i++)
            stored[i + 1] = stored[i] + capture[i].stored_size();
        while (k > 0 && !place_capture(program_bytes - 4 * uint32_t(vars.size() - k), (stored[k] + 7) & ~7u, count))
            k--;
        std::fprintf(stderr,
                     "zkhost capture: %zu variables do not fit one capture of %u samples: the first %zu fit (the "
                     "image takes a program of at most %u bytes, this one has %u; the tool's buffer holds %u "
                     "bytes)\n",
                     vars.size(), count, k, PROGRAM_LIMIT, program_bytes,
                     SIZE - place_capture(0, 0, 0)->buffer);
        return EXIT_USAGE;
    }
    // The services of an ended application run no more: no sample would come.
    if (const std::string ended = application_ended(c.memory); !ended.empty()) {
        std::fprintf(stderr, "zkhost capture: %s: its services no longer run\n", ended.c_str());
        return EXIT_FAILED;
    }
    uint32_t buffer = s.scratch + areas->buffer, mirror = s.scratch + areas->mirror;
    const uint32_t record = s.scratch + RECORD;
    b.descriptor().start = buffer;
    b.descriptor().end = buffer + sample * count;
    b.descriptor().mirror = mirror;
    b.descriptor().mirror_count = hsvc_layout::DESC_WORDS;
    // This capture's mark in the mirror: words of any other program's are not vouched for.
    const uint32_t tag =
        ((uint32_t(getpid()) * 2654435761u) ^ uint32_t(std::chrono::steady_clock::now().time_since_epoch().count())) |
        1u;
    b.descriptor().tag = tag;
    s.cmd.write_words(mirror, std::vector<uint32_t>(hsvc_layout::DESC_WORDS, 0));
    // The record first (marked last): from here on a kill leaves what the next tool needs.
    s.cmd.write_words(record + RECORD_SERVICE, {service, 0, 0});
    s.cmd.write_words(record + RECORD_MARK, {RECORD_IN_USE});
    auto answer = s.cmd.add_program_answered_at(service, b.build(), s.scratch + areas->program,
                                                record + RECORD_ADDED, c.step, c.timeout_ms);
    if (!answer) {
        std::fprintf(stderr, "zkhost: %s\n", s.cmd.problem().c_str());
        // Withdrawn: no program went in. Else the record stays: the next tool
        // takes the program away should it come.
        s.cmd.write_words(record + RECORD_MARK, {s.cmd.withdrawn() ? RECORD_FREE : RECORD_GIVEN_UP});
        return EXIT_FAILED;
    }
    if (answer->code < 0) {
        s.cmd.write_words(record + RECORD_MARK, {RECORD_FREE});
        // The image's words for what the command line asked.
        if (answer->code == -1 || answer->code == -4) {
            const auto h = host_services_of(c.memory);
            if (answer->code == -1)
                std::fprintf(stderr, "zkhost capture: the image has no host service %u%s\n", service,
                             h ? (" (its services are 0 to " + std::to_string(h->count - 1) + ")").c_str() : "");
            else
                std::fprintf(stderr, "zkhost capture: host service %u has never run: no sample would come (%s)\n",
                             service, h ? services_that_ran(*h).c_str() : "the image does not say which ran");
            return answer->code == -1 ? EXIT_USAGE : EXIT_FAILED;
        }
        static const char *why[] = {"", "no such service", "the service has 8 programs", "no memory on the target",
                                    "the service has never run", "the target refused the program"};
        const std::string image_says = s.refusal();
        const std::string unknown = "an answer this tool has no words for (code " + std::to_string(answer->code) + ")";
        std::fprintf(stderr, "zkhost capture: add refused: %s%s%s\n",
                     -answer->code <= 5 ? why[-answer->code] : unknown.c_str(), image_says.empty() ? "" : ": ",
                     image_says.c_str());
        return EXIT_FAILED;
    }
    uint32_t slot = uint32_t(answer->code);

    // Wait for the linear buffer to fill (state word 1 in the mirror), or
    // Ctrl-C. A long capture takes as long as its samples do: the wait ends
    // only when the service gives no sample for the whole time-out.
    image_wait since_sample(c.memory, c.timeout_ms);  // a host that does not run the image takes none of it
    capture_mirror seen{tag, buffer, buffer + sample * count};
    bool interrupted = false;
    for (uint32_t progress = seen.written;;) {
        uint8_t m[4 * hsvc_layout::DESC_WORDS];
        if (s.cmd.read_bytes(mirror, m, sizeof m))
            seen.look(m);
        if (seen.written != progress) {
            progress = seen.written;
            since_sample.restart();
        }
        // Every sample in: what was asked is done, whatever ends after.
        if (seen.state == 1) {
            c.memory.done();
            break;
        }
        interrupted = c.stop && *c.stop;
        if (interrupted || since_sample.over())
            break;
        if (c.step)
            c.step();
        else
            usleep(1000);
    }
    // A program left behind would hold one of the service's 8 slots for good.
    auto removed = s.cmd.remove_program_answered_at(service, slot, record + RECORD_REMOVED, c.step, c.timeout_ms);
    // Removed: gone, or not there to remove. Else the next tool removes it.
    s.cmd.write_words(record + RECORD_MARK, {removed ? RECORD_FREE : RECORD_GIVEN_UP});
    // The image's end is no stop of the output (the rows taken are all that
    // is left of its run), and an image that has ended keeps no program.
    const auto image_ended = [&c] { return c.stop && *c.stop && stop_is_image_end(); };
    const auto asked_to_stop = [&c] { return c.stop && *c.stop && !stop_is_image_end(); };
    if ((!removed || removed->code < 0) && !image_ended())
        std::fprintf(stderr, "zkhost capture: warning: the program stays in service %u, slot %u (%s)\n", service,
                     slot, removed ? "the image refused to remove it" : s.cmd.problem().c_str());
    if (!seen.ours) {
        std::fprintf(stderr, "zkhost capture: another program writes into the tool's buffer: no rows printed\n");
        return EXIT_FAILED;
    }

    const uint32_t written = seen.written;
    uint32_t samples = written > buffer ? (written - buffer) / sample : 0;
    if (samples > count)
        samples = count;  // the mirror is host memory: never read past the buffer
    stamp_periods periods = stamp_seconds(c.memory);
    const bool seconds = periods.upper > 0 && periods.lower > 0;
    std::printf("%-14s", seconds ? "time [s]" : "time [ticks]");
    for (const watched_variable &v : vars)
        std::printf(" %14s", v.name.c_str());
    std::printf("\n");
    std::vector<uint8_t> data(size_t(sample) * samples);
    if (samples && !s.cmd.read_bytes(buffer, data.data(), uint32_t(data.size())))
        return EXIT_FAILED;
    uint32_t shown = 0;
    for (uint32_t k = 0; k < samples; k++, shown++) {
        // An output that takes nothing more (a reader that stalls, and
        // Ctrl-C, whose signal ended the blocked write) takes no more rows.
        if (asked_to_stop() || std::ferror(stdout))
            break;
        const uint8_t *p = data.data() + size_t(k) * sample;
        uint32_t upper = hsvc_be32(p), lower = hsvc_be32(p + 4);
        if (upper == HSVC_NO_TIME_WORD && lower == HSVC_NO_TIME_WORD)
            std::printf("%-14s", "-");  // a service without a time (the background loop)
        else if (seconds)
            std::printf("%-14s", board_time(upper, lower, periods.lower, periods.upper).c_str());
        else
            std::printf("%-14" PRIu64, uint64_t(upper) << 32 | lower);
        for (size_t i = 0; i < vars.size(); i++) {
            const uint8_t *q = p + at[i];
            uint32_t w = vars[i].width;
            uint64_t raw = w == 8 ? hsvc_be64(q) : w == 4 ? hsvc_be32(q) : hsvc_be16(q);
            std::printf(" %14s", show(vars[i], raw).c_str());
        }
        std::printf("\n");
    }
    if (shown < samples) {
        if (asked_to_stop())
            std::fprintf(stderr, "zkhost capture: interrupted after %u of %u samples were printed\n", shown, samples);
        return EXIT_FAILED;
    }
    if (samples == count)
        return EXIT_OK;
    const std::string at_rest = interrupted ? "" : model_at_rest(s.sim_state());
    std::printf("-- %u of %u samples: %s --\n", samples, count,
                interrupted && stop_is_image_end() ? "the image ended"
                : interrupted      ? "interrupted"
                : at_rest.empty() ? "the service did not run often enough"
                                   : at_rest.c_str());
    return samples ? EXIT_FAILED : EXIT_NOTHING;
}

namespace {

std::string uuid_text(const uint32_t w[4])
{
    char b[40];
    std::snprintf(b, sizeof b, "%08X-%04X-%04X-%04X-%04X%08X", unsigned(w[0]), unsigned(w[1] >> 16),
                  unsigned(w[1] & 0xFFFFu), unsigned(w[2] >> 16), unsigned(w[2] & 0xFFFFu), unsigned(w[3]));
    return b;
}

}  // namespace

std::string board_time(uint32_t hi, uint32_t lo, double mit, double mat)
{
    char b[48];
    const double ticks_per_second = mit > 0 ? 1.0 / mit : 0;
    // Whole ticks a second, up to the 10 GHz exact_seconds takes.
    const uint64_t rate = ticks_per_second >= 1 && ticks_per_second <= 1e10 ? uint64_t(std::llround(ticks_per_second)) : 0;
    if (!rate || std::fabs(mat - 4294967296.0 * mit) > 1e-9 * mat ||
        std::fabs(double(rate) - ticks_per_second) > 1e-6 * ticks_per_second) {
        std::snprintf(b, sizeof b, "%.9f", hi * mat + lo * mit);
        return b;
    }
    return exact_seconds(hi, lo, rate, 9);
}

std::string application_ended(const link &l)
{
    const uint32_t appl = l.read32(layout::CFG_APPL_STATE).value_or(0);
    if (appl < APPLICATION_ENDED)
        return "";
    return "the image has stopped (application state " + std::to_string(appl) + ", " + application_state_text(appl) +
           ")";
}

bool image_starting(const link &l)
{
    if (l.read32(layout::CFG_APPL_STATE).value_or(0) >= APPLICATION_ENDED)
        return false;  // it ended: the command finds what it left
    message_reader reader;
    const message_poll p = reader.poll(l);
    if (!p.buffer.present)
        return true;
    if (p.lost || p.restarted)
        return false;  // it has run a while
    for (const message &m : p.messages)
        if (m.module == 1 && m.number == 721)  // "Initialization completed"
            return false;
    return true;
}

bool wait_while_starting(watch_context &c, const std::function<bool()> &ready)
{
    image_wait bound(c.memory, STARTING_MS);
    for (;;) {
        // Whether it starts, before the look: an image that finishes its start
        // between the two has published what it will by then.
        const bool starting = image_starting(c.memory);
        if (ready())
            return true;
        if (!starting || bound.over())
            return false;
        for (int i = 0; i < 20; i++)
            if (c.step)
                c.step();
            else
                usleep(1000);
    }
}

const char *start_wait_ended(const char *otherwise)
{
    return stop_is_image_end() ? "the image ended while it was starting"
           : stop_heard()      ? "interrupted while waiting for the image to start"
                               : otherwise;
}

bool same_build(watch_context &c, const symbol_table &symbols)
{
    const std::string &image = c.image;
    uint32_t file[4], running[4] = {};
    for (int i = 0; i < 4; i++) {
        auto w = symbols.initial_word("hblib_appl_uuid_" + std::to_string(i + 1));
        if (!w) {
            std::fprintf(stderr, "zkhost: \"%s\" carries no application UUID: is it the image's executable?\n",
                         image.c_str());
            return false;
        }
        file[i] = *w;
    }
    auto published = [&] {
        for (int i = 0; i < 4; i++)
            running[i] = c.memory.read32(layout::CFG_APPL_GUID + 4 * i).value_or(0);
        return (running[0] | running[1] | running[2] | running[3]) != 0;
    };
    if (!wait_while_starting(c, published)) {
        std::fprintf(stderr, "zkhost: %s\n",
                     start_wait_ended("the image is still starting: it has not published its application UUID yet"));
        return false;
    }
    if (std::memcmp(file, running, sizeof file) != 0) {
        std::fprintf(stderr,
                     "zkhost: \"%s\" is not the build that runs: its application UUID is %s, the running "
                     "image's %s\n",
                     image.c_str(), uuid_text(file).c_str(), uuid_text(running).c_str());
        return false;
    }
    return true;
}

}  // namespace hostlink
