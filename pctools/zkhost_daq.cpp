// zkhost's data acquisition commands: a DAQ server and list made over the
// image's remote calls, records read from the list's data queue and written
// as CSV; calibration through the server's mailbox. Whatever the tool made on
// the image is deleted again when it ends.
#include "pctools/zkhost_daq.h"

#include <bit>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>

#include "daq/ring_size.h"
#include "daq/trig_ops.h"
#include "pctools/command_client.h"
#include "pctools/daq_client.h"
#include "platform/output_file.h"
#include "platform/pkt_engine_model.h"

namespace hostlink {

namespace {

constexpr uint32_t P_FLAGS = 0x06002008u, FLAG_PACKETS = 2;
constexpr uint32_t P_PERIOD = 0x12003104u, P_START_DELAY = 0x12003102u, P_SERVICE = 0x06003009u,
                   P_START_ON_ACTIVATION = 0x06003002u, P_RECORD_PRETRIGGER = 0x06003014u,
                   P_SINGLE_SHOT = 0x06003013u, P_START_EQN = 0xA1003201u, P_STOP_EQN = 0xA1003202u,
                   P_MIT_PERIOD = 0x12002001u, P_MAT_PERIOD = 0x12002002u;
constexpr uint32_t P_DIVIDER = 0x06003003u, P_TIME_SOURCE = 0x06003004u;
constexpr uint32_t FLOAT64_RESULT = 0x10A;
constexpr int32_t INCONSISTENT_LIST = -167;
// The background loop runs service 0 every 25 ms; the other services run in
// the base step (the image's zkStepSize).
constexpr double BACKGROUND_PERIOD = 0.025, DEFAULT_STEP = 0.005;
// New-format list status word (status block offset 16).
constexpr uint32_t ST_INACTIVE = 0x40000000u, ST_ARMED = 0x80000000u, ST_PRETRIGGER = 0x00800000u,
                   ST_STOPPED = 0x04000000u, ST_RECORDING = 0x08000000u, EV_REFUSED = 0x01000000u,
                   EV_LOST = 0x02000000u;
// How long a capture waits without a record before it says why, and how
// long the image's heartbeat may stand still before the capture counts the
// image as gone.
constexpr int QUIET_MS = 2000, GONE_MS = 5000;
constexpr int64_t HEARTBEAT_MS = 50;  // the board's time between two moves of the counter, at least
constexpr int32_t CANNOT_REACH = -221;

uint64_t value_at(const uint8_t *p, uint32_t width, bool big_endian)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < width; i++)
        v |= uint64_t(p[big_endian ? i : width - 1 - i]) << (8 * (width - 1 - i));
    return v;
}

uint32_t value_type(const watched_variable &v)
{
    if (v.type == 'f')
        return v.width == 8 ? 10 : 9;
    const uint32_t base = v.width == 1 ? 1 : v.width == 2 ? 3 : v.width == 4 ? 5 : 7;
    return v.type == 'u' ? base : base + 1;
}

const struct {
    const char *name;
    uint32_t op;
} operators[] = {
    {"+", 0x401},    {"-", 0x402},     {"*", 0x403},       {"/", 0x404},         {"pow", 0x405},
    {"%", 0x406},    {"abs", 0x407},   {"neg", 0x408},     {"and", 0x411},       {"&&", 0x411},
    {"or", 0x412},   {"||", 0x412},    {"xor", 0x413},     {"not", 0x414},       {"!", 0x414},
    {"==", 0x415},   {">", 0x416},     {"<", 0x417},       {">=", 0x418},        {"<=", 0x419},
    {"!=", 0x41A},   {"nand", 0x41B},  {"nor", 0x41C},     {"eqv", 0x41D},       {"min", 0x421},
    {"max", 0x422},  {"sin", 0x431},   {"cos", 0x432},     {"rises", 0x501},     {"falls", 0x502},
    {"changed", 0x503}, {"increased", 0x505}, {"decreased", 0x506}, {";", 0x801},
};

// The tool's mark in host memory, just below the corner the other commands
// work in: the server it made (lists go with their server), so that the
// next tool removes what a killed one left. One tool at a time steers an
// image (link::take_turn), so one mark is enough, and every server a mark
// names when a tool starts is a dead tool's.
constexpr uint32_t MARK_SIZE = 16, MARK_MAGIC = 0x5A4B4451u;  // "ZKDQ"
enum : uint32_t { M_MAGIC = 0, M_STATE = 4, M_OWNER = 8, M_KEY = 12 };
enum : uint32_t { MARK_FREE = 0, MARK_CREATING = 1, MARK_MADE = 2 };
constexpr uint32_t P_VERSION = 0x06002001u, SERVER_VERSION = 0x0001000Fu;

std::function<void()> server_marking;

// One side of the capture: what the tool made on the image, removed when it goes.
struct daq_session {
    watch_context &c;
    image_variables variables;
    const symbol_table &symbols = variables.symbols();
    std::optional<pipe_client> pipe;
    std::optional<daq_client> client;
    daq_handle manager, server;
    bool have_server = false;
    std::optional<uint32_t> mark;  // offset of the mark in the link

    explicit daq_session(watch_context &ctx) : c(ctx) {}
    ~daq_session()
    {
        if (have_server) {
            const int32_t rc = client->delete_object(server);  // its lists go with it
            if (rc == 0 || rc == -130)
                set_mark(MARK_FREE);
        }
    }

    bool open()
    {
        std::string error;
        if (!variables.load(c.image, error)) {
            std::fprintf(stderr, "zkhost: %s\n", error.c_str());
            return false;
        }
        // Before any symbol is used: another build's addresses name other objects.
        if (!same_build(c, symbols))
            return false;
        // An ended application's data acquisition answers no call.
        if (const std::string ended = application_ended(c.memory); !ended.empty()) {
            std::fprintf(stderr, "zkhost: %s: its data acquisition answers no call\n", ended.c_str());
            return false;
        }
        std::optional<daq_service> s;
        // An image still starting publishes its service in a moment.
        if (!wait_while_starting(c, [&] { return (s = find_daq_service(c.memory, error)).has_value(); })) {
            std::fprintf(stderr, "zkhost: %s\n",
                         start_wait_ended(image_starting(c.memory) ? "the image is still starting" : error.c_str()));
            return false;
        }
        manager = s->manager;
        pipe.emplace(c.memory, s->pipe_description);
        if (!pipe->valid()) {
            std::fprintf(stderr, "zkhost: the data acquisition pipe: %s\n", pipe->problem().c_str());
            return false;
        }
        client.emplace(*pipe, c.step, c.timeout_ms);
        // Whatever an earlier tool left in the pipe goes first.
        std::vector<std::vector<uint8_t>> leftover;
        if (client->sync(&leftover) < 0) {
            std::fprintf(stderr, stop_is_image_end() ? "zkhost: the image ended before its data acquisition answered\n"
                                 : stop_heard() ? "zkhost: interrupted while waiting for the image's data acquisition\n"
                                                : "zkhost: the image's data acquisition does not answer its remote calls\n");
            return false;
        }
        const command_client cmd(c.memory);
        if (const auto corner = tool_corner_of(cmd)) {
            const uint32_t at = *corner - MARK_SIZE;
            if (at >= layout::GLOBAL_BASE && c.memory.contains(at - layout::GLOBAL_BASE, MARK_SIZE))
                mark = at - layout::GLOBAL_BASE;
        }
        reclaim(leftover);
        return true;
    }

    // The model's simState, read through the server, or nothing.
    std::optional<int32_t> sim_state()
    {
        const auto sym = symbols.find("simState");
        if (!sym || sym->address > 0xFFFFFFFFu || !have_server)
            return std::nullopt;
        const auto b = client->read_variables(server, {{uint32_t(sym->address), 4}}, 4);
        if (b.result < 0 || b.data.size() != 4)
            return std::nullopt;
        return int32_t(uint32_t(value_at(b.data.data(), 4, symbols.big_endian())));
    }

    uint32_t mark_word(uint32_t at) const { return mark ? c.memory.read32(*mark + at).value_or(0) : 0; }
    void set_mark(uint32_t state, daq_handle h = {})
    {
        if (!mark)
            return;
        c.memory.write32(*mark + M_OWNER, h.owner);
        c.memory.write32(*mark + M_KEY, h.key);
        c.memory.write32(*mark + M_MAGIC, MARK_MAGIC);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        c.memory.write32(*mark + M_STATE, state);
    }

    // Removes the server a dead tool left, as its mark names it.
    void reclaim(const std::vector<std::vector<uint8_t>> &leftover)
    {
        if (!mark || mark_word(M_MAGIC) != MARK_MAGIC) {
            set_mark(MARK_FREE);
            return;
        }
        std::optional<daq_handle> left;
        if (mark_word(M_STATE) == MARK_MADE)
            left = daq_handle{mark_word(M_OWNER), mark_word(M_KEY)};
        // Killed while it waited for its server: the image's reply to that
        // create, the last one it left, names the server.
        auto word = [&](size_t i) {
            const auto &e = leftover[i];
            return uint32_t(e[0]) << 24 | e[1] << 16 | e[2] << 8 | e[3];
        };
        const size_t n = leftover.size();
        if (mark_word(M_STATE) == MARK_CREATING && n >= 3 && leftover[n - 3].size() == 4 &&
            leftover[n - 2].size() == 4 && leftover[n - 1].size() == 4 && word(n - 1) == 0)
            left = daq_handle{word(n - 3), word(n - 2)};
        // Only a server is removed: a mark of an image since restarted may
        // name another object, or none.
        if (left) {
            const auto v = client->get32(*left, P_VERSION);
            if (v.result == 0 && v.value == SERVER_VERSION)
                client->delete_object(*left);
        }
        set_mark(MARK_FREE);
    }

    // A server of the tool's own, applied: its apply reply.
    std::optional<daq_client::applied> make_server()
    {
        set_mark(MARK_CREATING);
        // The mark names the server before the image's answer leaves the
        // pipe: a tool killed in between leaves the next one either.
        auto made = client->create_object(daq_layout::OBJ_SERVER, manager, [&](const daq_client::created &m) {
            if (m.result < 0)
                return;
            if (server_marking)
                server_marking();
            set_mark(MARK_MADE, m.handle);
        });
        if (!said("create a server", made.result))
            return std::nullopt;
        server = made.handle;
        have_server = true;
        auto a = client->apply(server);
        if (!said("apply the server", a.result))
            return std::nullopt;
        return a;
    }

    bool said(const char *what, int32_t rc)
    {
        if (rc >= 0)
            return true;
        // The call lies in the pipe: an image that runs again carries it out.
        if (rc == pipe_layout::RPC_TIMEOUT && stop_is_image_end()) {
            std::fprintf(stderr, "zkhost: the image ended before it answered the call to %s\n", what);
            return false;
        }
        if (rc == pipe_layout::RPC_TIMEOUT && stop_heard()) {
            std::fprintf(stderr, "zkhost: interrupted before the image answered the call to %s: it may take effect "
                                 "yet\n", what);
            return false;
        }
        const char *why = rc == pipe_layout::RPC_TOO_LARGE ? ": the request is larger than one remote call carries"
                          : rc == pipe_layout::RPC_TIMEOUT   ? ": no answer in time"
                                                             : "";
        std::fprintf(stderr, "zkhost: the image could not %s (%d)%s\n", what, rc, why);
        return false;
    }
};

// The records of a list's packet connection, as the packet engine behind the
// image's host interface passes them on: a datagram per packet, every record
// in them a 4-byte length (big-endian) and the record, padded to 4 bytes.
class packet_source {
public:
    ~packet_source()
    {
        if (fd_ >= 0) {
            request("ZKPB");
            close(fd_);
        }
    }
    bool open(const std::string &host_memory, uint32_t number)
    {
        const std::string name = board::pkt_engine_socket_name(host_memory);
        engine_ = {};
        engine_.sun_family = AF_UNIX;
        if (name.size() + 1 > sizeof engine_.sun_path)
            return false;
        std::memcpy(engine_.sun_path + 1, name.data(), name.size());
        length_ = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        number_ = number;
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // An address of its own (autobind), so that the engine can answer.
        sa_family_t own = AF_UNIX;
        return fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&own), sizeof own) == 0 && request("ZKPC");
    }
    // The next whole record, or false when none is there yet.
    bool receive(std::vector<uint8_t> &record)
    {
        for (uint8_t buffer[65536];;) {
            if (stream_.size() >= 4) {
                const uint32_t n = uint32_t(stream_[0]) << 24 | stream_[1] << 16 | stream_[2] << 8 | stream_[3];
                const size_t whole = (size_t(n) + 4 + 3) & ~size_t(3);
                if (stream_.size() >= whole) {
                    record.assign(stream_.begin() + 4, stream_.begin() + 4 + n);
                    stream_.erase(stream_.begin(), stream_.begin() + long(whole));
                    return true;
                }
            }
            const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0)
                return false;
            stream_.insert(stream_.end(), buffer, buffer + got);
        }
    }

private:
    bool request(const char *what)
    {
        uint8_t m[8];
        std::memcpy(m, what, 4);
        for (int i = 0; i < 4; i++)
            m[4 + i] = uint8_t(number_ >> (24 - 8 * i));
        return sendto(fd_, m, sizeof m, 0, reinterpret_cast<const sockaddr *>(&engine_), length_) == 8;
    }
    int fd_ = -1;
    sockaddr_un engine_{};
    socklen_t length_ = 0;
    uint32_t number_ = 0;
    std::vector<uint8_t> stream_;
};

// What the list's status word says about a capture that gets no records.
// A list without a start trigger starts at its service's first step: armed,
// it is still waiting for that step.
std::string quiet_reason(uint32_t status, uint32_t service, bool start_trigger)
{
    const std::string not_run = " (or service " + std::to_string(service) + " does not run)";
    if (status & (EV_LOST | EV_REFUSED))
        return "the image lost records of this capture: its data acquisition memory is full";
    if (status & ST_PRETRIGGER)
        return "the list collects its pre-trigger samples" + not_run;
    if ((status & ST_ARMED) && !start_trigger)
        return "the list waits for the first step of service " + std::to_string(service) +
               ": the service does not run";
    if (status & ST_ARMED)
        return "the list is armed and waits for its start trigger" + not_run;
    if (status & ST_RECORDING)
        return "the list records, but no record reached the tool" + not_run;
    if (status & ST_STOPPED)
        return "the list has stopped";
    if (status & ST_INACTIVE)
        return "the list is not active";
    return "the image gives no state of the list";
}

// Seconds, as every real number is read; hex after 0x is a whole number
// of seconds here, as a count is (no period is a bit pattern).
bool parse_period(const std::string &text, double &out)
{
    bool negative = false;
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const auto n = parse_whole(text, negative);
        out = n ? double(*n) : 0.0;
        return n && *n > 0;
    }
    const auto bits = read_real(text, 8);
    out = bits ? std::bit_cast<double>(*bits) : 0.0;
    return bits && out > 0.0 && std::isfinite(out);
}

}  // namespace

std::optional<std::vector<uint32_t>> daq_rpn_compile(image_variables &vars, const std::string &text,
                                                     std::string &error)
{
    std::vector<uint32_t> w;
    // The image's check answers a malformed equation with a bare code:
    // the stack is counted here too, to say what is wrong and where.
    uint32_t depth = 0;
    std::string last;
    size_t pos = 0;
    auto wrong = [&](size_t at, const std::string &what) {
        error = "in \"" + text + "\" at character " + std::to_string(at + 1) + ": " + what;
        return std::nullopt;
    };
    while (pos < text.size()) {
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
            pos++;
        if (pos >= text.size())
            break;
        size_t end = pos;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])))
            end++;
        const std::string item = text.substr(pos, end - pos);
        const size_t at = pos;
        pos = end;
        uint32_t op = 0;
        for (const auto &o : operators)
            if (item == o.name)
                op = o.op;
        if (op) {
            const zkrpn_op_info info = zkrpn_op_lookup(op, FLOAT64_RESULT);
            if (info.kind == zkrpn_kind::refused)
                return wrong(at, "\"" + item + "\" works on whole numbers only (equations of an unsigned result "
                                 "type), and zkhost builds its equations in float64");
            if (info.takes > depth)
                return wrong(at, "\"" + item + "\" takes " + std::to_string(info.takes) + " value" +
                                     (info.takes == 1 ? "" : "s") + ", " +
                                     (depth ? "only " + std::to_string(depth) + " come" + (depth == 1 ? "s" : "") :
                                              "none comes") +
                                     " before it");
            depth = depth - info.takes + info.gives;
            w.push_back(op);
            last = item;
            continue;
        }
        if (++depth > ZKRPN_STACK_DEPTH)
            return wrong(at, "more than " + std::to_string(ZKRPN_STACK_DEPTH) + " values wait for an operator");
        last = item;
        if (const auto bits = read_real(item, 8)) {
            // A float64 constant: one 8-byte value, low word first in the host's order.
            w.insert(w.end(), {0x30A, uint32_t(*bits), uint32_t(*bits >> 32)});
            continue;
        }
        // No name begins so.
        if (std::isdigit(static_cast<unsigned char>(item[0])) || item[0] == '-' || item[0] == '+' || item[0] == '.')
            return wrong(at, "\"" + item + "\" is no float64 number (decimal, inf, nan, or its bit pattern after 0x)");
        auto v = vars.resolve(item, error);
        if (!v) {
            error = "in \"" + text + "\": " + error;
            return std::nullopt;
        }
        w.insert(w.end(), {0x200 | value_type(*v), v->address, 0, 0, 0, 0});
    }
    if (w.empty()) {
        error = "the equation \"" + text + "\" is empty";
        return std::nullopt;
    }
    if (depth != 1) {
        error = "in \"" + text + "\": " +
                (depth ? "it leaves " + std::to_string(depth) + " values, one is its result: an operator is missing"
                       : "it leaves no value after \"" + last + "\": the last stage needs one");
        return std::nullopt;
    }
    return w;
}

void daq_on_server_marking(std::function<void()> hook) { server_marking = std::move(hook); }

int zkhost_daq(watch_context &c, const std::vector<std::string> &args)
{
    std::vector<std::string> names;
    double period = 0;  // 0: the service's own
    uint32_t service = 1, pretrigger = 0, count = 0;
    bool have_count = false;
    std::string start, stop, out_path, period_text;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        const bool value = i + 1 < args.size();
        if (a == "--period" && value) {
            period_text = args[i + 1];
            if (!parse_period(args[++i], period)) {
                std::fprintf(stderr, "zkhost daq: --period must be a number of seconds above 0\n");
                return EXIT_USAGE;
            }
        } else if ((a == "--service" || a == "--pretrigger" || a == "--count") && value) {
            uint32_t &n = a == "--service" ? service : a == "--pretrigger" ? pretrigger : count;
            if (!parse_number(args[++i], n) || (a == "--service" && n > 63)) {
                std::fprintf(stderr, "zkhost daq: %s must be a number%s\n", a.c_str(),
                             a == "--service" ? " from 0 to 63" : "");
                return EXIT_USAGE;
            }
            have_count |= a == "--count";
            if (a == "--count" && n == 0) {
                std::fprintf(stderr, "zkhost daq: --count takes 1 or more rows (without it: until the window "
                                     "closes or Ctrl-C)\n");
                return EXIT_USAGE;
            }
        } else if ((a == "--start" || a == "--stop" || a == "--out") && value) {
            // An empty one would be taken for none: a trigger or a file not had, unsaid.
            std::string &into = a == "--start" ? start : a == "--stop" ? stop : out_path;
            into = args[++i];
            if (into.empty()) {
                std::fprintf(stderr, "zkhost daq: %s takes %s, not an empty one\n", a.c_str(),
                             a == "--out" ? "a file name" : "an equation (RPN text)");
                return EXIT_USAGE;
            }
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "zkhost daq: unknown option or missing value \"%s\"\n", a.c_str());
            return EXIT_USAGE;
        } else {
            names.push_back(a);
        }
    }
    if (names.empty()) {
        std::fprintf(stderr, "zkhost daq: name at least one variable\n");
        return EXIT_USAGE;
    }
    daq_session s(c);
    if (!s.open())
        return EXIT_FAILED;
    std::vector<watched_variable> vars;
    std::vector<daq_variable> descriptors;
    for (const std::string &n : names) {
        std::string error;
        auto v = s.variables.resolve(n, error);
        if (!v) {
            std::fprintf(stderr, "zkhost: %s\n", error.c_str());
            return EXIT_USAGE;
        }
        vars.push_back(*v);
        descriptors.push_back({v->address, v->width});
    }
    // The image answers the adding of a sample larger than it takes with a
    // bare code, part way through the list: checked here, whole.
    uint64_t element = 0;  // a sample's bytes
    size_t fit = 0;
    for (const daq_variable &d : descriptors)
        if ((element += d.size) <= ZKDAQ_MAX_ELEMENT)
            fit++;
    if (element > ZKDAQ_MAX_ELEMENT) {
        std::fprintf(stderr,
                     "zkhost daq: these %zu variables take %" PRIu64 " bytes a sample; the image takes at most %u "
                     "(%u MiB): the first %zu of them fit\n",
                     descriptors.size(), element, unsigned(ZKDAQ_MAX_ELEMENT), unsigned(ZKDAQ_MAX_ELEMENT >> 20), fit);
        return EXIT_USAGE;
    }
    std::optional<std::vector<uint32_t>> start_tokens, stop_tokens;
    for (auto [text, tokens] : {std::pair{&start, &start_tokens}, std::pair{&stop, &stop_tokens}}) {
        if (text->empty())
            continue;
        std::string error;
        *tokens = daq_rpn_compile(s.variables, *text, error);
        if (!*tokens) {
            std::fprintf(stderr, "zkhost: %s\n", error.c_str());
            return EXIT_USAGE;
        }
        // The image's pipe answers one too long with a bare code.
        if (const uint32_t most = s.client->equation_words_per_call(); (*tokens)->size() > most) {
            std::fprintf(stderr,
                         "zkhost daq: the %s equation takes %zu words (a variable 6, a number 3, an operator 1); one "
                         "remote call of the image carries at most %u\n",
                         text == &start ? "--start" : "--stop", (*tokens)->size(), most);
            return EXIT_USAGE;
        }
    }
    FILE *out = stdout;
    // The rows never go over the file the symbols come from.
    struct stat image_st{}, out_st{};
    if (!out_path.empty() && stat(out_path.c_str(), &out_st) == 0 && stat(c.image.c_str(), &image_st) == 0 &&
        out_st.st_dev == image_st.st_dev && out_st.st_ino == image_st.st_ino) {
        std::fprintf(stderr, "zkhost daq: --out \"%s\" is the image's executable: name another file\n",
                     out_path.c_str());
        return EXIT_USAGE;
    }
    if (!out_path.empty()) {
        std::string why;
        const int fd = zk::open_output(out_path.c_str(), why);
        if (fd >= 0 && !(out = fdopen(fd, "w"))) {
            why = std::strerror(errno);
            close(fd);
        }
        if (fd < 0 || !out) {
            std::fprintf(stderr, "zkhost: cannot write \"%s\": %s\n", out_path.c_str(), why.c_str());
            return EXIT_FAILED;
        }
    }
    struct closer {
        FILE *f;
        ~closer()
        {
            if (f != stdout)
                std::fclose(f);
        }
    } close_out{out};

    if (!s.make_server())
        return EXIT_FAILED;
    daq_client &k = *s.client;
    // Reading the flags selects the packet transport where the image has it;
    // the records then come through the packet engine, not the data queue.
    bool packets = false;
    if (!c.host_memory.empty()) {
        const auto flags = k.get32(s.server, P_FLAGS);
        packets = flags.result == 0 && (flags.value & FLAG_PACKETS);
    }
    // A list takes its service's own period: the image keeps the period of
    // the first list of a service for every later one. A longer --period
    // records every n-th step.
    double service_period = service == 0 ? BACKGROUND_PERIOD : DEFAULT_STEP;
    if (service != 0)
        if (auto step = s.symbols.find("zkStepSize"); step && step->size == 8 && step->address <= 0xFFFFFFFFu) {
            auto b = k.read_variables(s.server, {{uint32_t(step->address), 8}}, 8);
            if (b.result >= 0 && b.data.size() == 8) {
                const double d = std::bit_cast<double>(value_at(b.data.data(), 8, s.symbols.big_endian()));
                if (d > 0 && std::isfinite(d))
                    service_period = d;
            }
        }
    uint32_t divider = 1;
    if (period > 0) {
        const double n = std::round(period / service_period);
        const bool whole = n >= 1 && std::fabs(n * service_period - period) <= 1e-9 * period;
        if (whole && n > 0xFFFFFFFFu) {  // the image counts the steps in 32 bits
            std::fprintf(stderr,
                         "zkhost daq: --period %s is more than the image counts: at most 4294967295 of service %u's "
                         "periods (%s s)\n",
                         period_text.c_str(), service, show_double(service_period * 4294967295.0).c_str());
            return EXIT_USAGE;
        }
        if (!whole) {
            std::fprintf(stderr,
                         "zkhost daq: --period %s is no whole multiple of service %u's period (%s s): give one "
                         "or leave it out\n",
                         show_double(period).c_str(), service, show_double(service_period).c_str());
            return EXIT_USAGE;
        }
        divider = uint32_t(n);
    }
    period = service_period * divider;
    // The image answers a ring it cannot make with a bare code at apply, and
    // counts the pre-trigger in service steps of 32 bits (more is cut to
    // what the count holds): the pre-trigger is checked here by its rules.
    if (pretrigger) {
        auto fits = [&](uint32_t samples) {
            const zkdaq_pretrigger p =
                zkdaq_pretrigger_of(zkdaq_pretrigger_steps(-double(samples) * period, service_period), divider);
            return !p.refused && uint32_t(p.samples) >= samples &&
                   zkdaq_ring_slots(service_period, divider, element, p.samples, p.remainder) != 0;
        };
        if (!fits(pretrigger)) {
            uint32_t most = 0, over = pretrigger;  // fits(most), !fits(over)
            while (over - most > 1) {
                const uint32_t mid = most + (over - most) / 2;
                (fits(mid) ? most : over) = mid;
            }
            std::fprintf(stderr,
                         "zkhost daq: --pretrigger %u is more than the image keeps: at most %u samples of these "
                         "variables at this period before the start (a list's ring holds at most %u MiB, and "
                         "2^32 - 1 steps of its service)\n",
                         pretrigger, most, unsigned(ZKDAQ_RING_MAX_BYTES >> 20));
            return EXIT_USAGE;
        }
    }
    auto made = k.create_object(daq_layout::OBJ_LIST, s.server);
    if (!s.said("create a list", made.result))
        return EXIT_FAILED;
    const daq_handle l = made.handle;
    if (!s.said("set the period", k.set64(l, P_PERIOD, service_period)) ||
        !s.said("set the service", k.set32(l, P_SERVICE, service)) ||
        (divider > 1 && !s.said("set the divider", k.set32(l, P_DIVIDER, divider))) ||
        // The background loop hands its service no time: the board's time stamp.
        (service == 0 && !s.said("take the board time", k.set32(l, P_TIME_SOURCE, 1))))
        return EXIT_FAILED;
    if (start_tokens) {
        int32_t rc = k.set_equation(l, P_START_EQN, 0, FLOAT64_RESULT, *start_tokens);
        if (!s.said("take the start equation", rc))
            return EXIT_USAGE;
    } else if (!s.said("start on activation", k.set32(l, P_START_ON_ACTIVATION, 1))) {
        return EXIT_FAILED;
    }
    // One window: the capture ends when it closes, by a stop trigger too.
    if (!s.said("set single shot", k.set32(l, P_SINGLE_SHOT, 1)))
        return EXIT_FAILED;
    if (stop_tokens && !s.said("take the stop equation", k.set_equation(l, P_STOP_EQN, 0, FLOAT64_RESULT, *stop_tokens)))
        return EXIT_USAGE;
    if (pretrigger && (!s.said("set the pre-trigger", k.set64(l, P_START_DELAY, -double(pretrigger) * period)) ||
                       !s.said("record the pre-trigger", k.set32(l, P_RECORD_PRETRIGGER, 1))))
        return EXIT_FAILED;
    if (!s.said("add the variables", k.add_variables(l, descriptors)))
        return EXIT_FAILED;
    auto applied = k.apply(l);
    if (applied.result == INCONSISTENT_LIST) {
        std::fprintf(stderr,
                     "zkhost: the image could not apply the list (%d): service %u already samples lists of "
                     "another tool at another period than %s s\n",
                     applied.result, service, show_double(service_period).c_str());
        return EXIT_FAILED;
    }
    if (!s.said("apply the list", applied.result))
        return EXIT_FAILED;
    const uint32_t status_block = applied.word0;
    auto list_status = [&] {
        return status_block > layout::GLOBAL_BASE
                   ? c.memory.read32(status_block - layout::GLOBAL_BASE + 16).value_or(0)
                   : 0u;
    };
    const double mit = k.get64(s.server, P_MIT_PERIOD).value, mat = k.get64(s.server, P_MAT_PERIOD).value;
    std::optional<queue_view> q;
    packet_source engine;
    if (packets) {
        if (!engine.open(c.host_memory, applied.word1 & 0xFFFFu)) {
            std::fprintf(stderr, "zkhost: the image's packet engine cannot be reached: %s\n", std::strerror(errno));
            return EXIT_FAILED;
        }
    } else {
        q.emplace(c.memory, applied.word1);
        if (!q->valid()) {
            std::fprintf(stderr, "zkhost: the list's data queue: %s\n", q->problem().c_str());
            return EXIT_FAILED;
        }
    }
    if (!s.said("activate the list", k.activate(l)))
        return EXIT_FAILED;

    std::fprintf(out, "time");
    for (const watched_variable &v : vars)
        std::fprintf(out, ",%s", v.name.c_str());
    std::fprintf(out, "\n");
    uint32_t rows = 0;
    bool ended = false, gone = false;
    std::vector<uint8_t> record, e;
    auto idle = std::chrono::steady_clock::now();
    std::string said_why;
    // The image's heartbeat: a count its background loop moves every 50 ms.
    auto heartbeat = [&] { return c.memory.read32(layout::CFG_BACKGROUND_LOOP_COUNTER).value_or(0); };
    uint32_t beat = heartbeat(), beat_at_data = beat;
    // The board's time can be told by the heartbeat: always on a running
    // image; under a test's stepping once it was seen to move.
    bool beats = !c.step;
    // Since the heartbeat last moved: a host that does not run the image does not make it gone.
    image_wait still(c.memory, GONE_MS);
    while (!ended && !(have_count && rows >= count) && !(c.stop && *c.stop)) {
        const int got = packets ? (engine.receive(e) ? 0 : pipe_layout::EMPTY_OR_FULL) : q->receive(e);
        if (got < 0) {
            const auto now = std::chrono::steady_clock::now();
            const auto quiet = now - idle;
            if (heartbeat() != beat) {
                beat = heartbeat();
                still.restart();
                beats = true;
            }
            // An image that ended stands still; one started again in its
            // place has no queue of this list.
            if (got == pipe_layout::CORRUPT || (!c.step && still.over())) {
                std::fprintf(stderr, "zkhost daq: the image %s: the capture ends\n",
                             got == pipe_layout::CORRUPT ? "was started again (the list's data queue is gone)"
                                                         : "stopped running (it ended, or hangs)");
                gone = true;
                break;
            }
            // No data for a while: the user hears why, once per reason.
            // Between two samples of a long period nothing is missing yet.
            // The period is the board's time, which waits while the host does
            // not run the image: it is counted in heartbeats (each at least
            // HEARTBEAT_MS of board time), the wait the user feels on the wall.
            const auto quiet_bound = std::chrono::milliseconds(std::min(QUIET_MS, c.timeout_ms / 2));
            const int64_t period_ms = int64_t(period * 1000.0);
            const bool period_passed = beats ? int64_t(beat - beat_at_data) * HEARTBEAT_MS > period_ms
                                             : quiet > quiet_bound + std::chrono::milliseconds(period_ms);
            if (quiet > quiet_bound && period_passed) {
                std::string why = quiet_reason(list_status(), service, bool(start_tokens));
                // This daq holds the image meanwhile: `state run` would wait for its turn.
                if (const std::string at_rest = service ? model_at_rest(s.sim_state(), true) : "";
                    !at_rest.empty())
                    why = "service " + std::to_string(service) + " runs with the model's steps, and " + at_rest;
                if (why != said_why)
                    std::fprintf(stderr, "zkhost daq: no data for %lld ms: %s\n",
                                 (long long)std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count(),
                                 why.c_str());
                said_why = why;
            }
            if (c.step) {
                c.step();
                // Under a test's stepping nothing may wait for ever.
                if (quiet > std::chrono::milliseconds(c.timeout_ms))
                    break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            continue;
        }
        idle = std::chrono::steady_clock::now();
        beat_at_data = heartbeat();
        said_why.clear();
        if (e.empty())
            continue;
        // A record, or one piece of a long one (a piece word's top bits).
        if (e[0] & 0xC0) {
            if (e.size() < 4)
                continue;
            record.insert(record.end(), e.begin() + 4, e.end());
            if (!(e[0] & 0x40))
                continue;
        } else {
            record = e;
        }
        const uint8_t type = record.empty() ? 0 : record[0];
        if ((type == 1 || type == 2) && record.size() >= 12) {
            const uint32_t hi = uint32_t(record[4]) << 24 | record[5] << 16 | record[6] << 8 | record[7];
            const uint32_t lo = uint32_t(record[8]) << 24 | record[9] << 16 | record[10] << 8 | record[11];
            std::fprintf(out, "%s", board_time(hi, lo, mit, mat).c_str());
            size_t at = type == 2 ? 20 : 12;
            for (const watched_variable &v : vars) {
                const uint64_t raw = at + v.width <= record.size()
                                         ? value_at(record.data() + at, v.width, s.symbols.big_endian())
                                         : 0;
                std::fprintf(out, ",%s", show(v, raw).c_str());
                at += v.width;
            }
            std::fprintf(out, "\n");
            // A reader at the other end of a pipe gets each row as it comes
            // (and a closed one ends the capture at once).
            if (out == stdout)
                std::fflush(out);
            if (std::ferror(out))
                break;
            rows++;
        } else if (type == 11 || type == 12) {
            ended = true;  // the list ended, or its window closed
        }
        record.clear();
    }
    // The session's watcher saw the image go: nothing is left to deactivate.
    if (c.memory.gone())
        gone = true;
    // After Ctrl-C a reader that stalls (a FIFO) does not hold the end: what
    // it has not taken yet is dropped.
    if (out != stdout && c.stop && *c.stop)
        fcntl(fileno(out), F_SETFL, fcntl(fileno(out), F_GETFL) | O_NONBLOCK);
    // Rows that did not reach the output (a full disk) are a failure; a
    // reader that went away (SIGPIPE) is an ordinary end.
    bool written = std::fflush(out) == 0 && !std::ferror(out);
    if (out != stdout) {  // the close counts as a write (a file system that reports late)
        const int error = errno;
        written = std::fclose(out) == 0 && written;
        if (!written && errno == 0)
            errno = error;
        close_out.f = stdout;
    }
    if (!written && !(c.stop && *c.stop)) {
        std::fprintf(stderr, "zkhost daq: the rows could not be written to %s: %s\n",
                     out == stdout ? "the standard output" : ("\"" + out_path + "\"").c_str(), std::strerror(errno));
        if (!out_path.empty())
            zk::remove_cut_file(out_path.c_str());
        if (gone)
            s.have_server = false;
        else
            k.deactivate(l);
        return EXIT_FAILED;
    }
    if (gone) {
        s.have_server = false;  // nothing of the tool is left on that image
        if (have_count)
            std::fprintf(stderr, "zkhost daq: %u of %u rows\n", rows, count);
        return EXIT_FAILED;
    }
    const bool lost = list_status() & (EV_LOST | EV_REFUSED);
    if (lost)
        std::fprintf(stderr, "zkhost daq: the image lost records of this capture (its data acquisition memory or "
                             "the list's ring was full): rows are missing\n");
    k.deactivate(l);
    if (lost)
        return EXIT_FAILED;
    if (!rows)
        return EXIT_NOTHING;
    // Fewer rows than asked for: only a window the triggers closed ends a capture short.
    if (have_count && rows < count && !ended) {
        std::fprintf(stderr, "zkhost daq: %u of %u rows: %s\n", rows, count,
                     stop_is_image_end() ? "the image ended" : c.stop && *c.stop ? "interrupted" : "the image sent no more");
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

int zkhost_calibrate(watch_context &c, const std::vector<std::string> &args)
{
    if (args.empty() || args.size() > 2) {
        std::fprintf(stderr, "zkhost calibrate: SYMBOL[:type] [VALUE]\n");
        return EXIT_USAGE;
    }
    daq_session s(c);
    if (!s.open())
        return EXIT_FAILED;
    std::string error;
    auto v = s.variables.resolve(args[0], error);
    if (!v) {
        std::fprintf(stderr, "zkhost: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    std::optional<uint64_t> value;
    if (args.size() == 2 && !(value = parse_value(*v, args[1]))) {
        std::fprintf(stderr, "zkhost calibrate: \"%s\" is no %c%u value\n", args[1].c_str(), v->type, v->width * 8);
        return EXIT_USAGE;
    }
    command_client cmd(c.memory);
    const auto corner = tool_corner_of(cmd);
    if (!corner) {
        std::fprintf(stderr, "zkhost: no host memory to work in (__cfg_hostmem_start/size)\n");
        return EXIT_FAILED;
    }
    const uint32_t area = *corner + tool_corner::CALIBRATION;
    auto a = s.make_server();
    if (!a)
        return EXIT_FAILED;
    const uint32_t mailbox = a->word1;
    // One command through the mailbox (sequence numbers 1, 2, ... after
    // apply): its result, the value read into `read`; nothing when it failed
    // (said on standard error).
    auto exchange = [&](uint16_t sequence, std::optional<uint64_t> write,
                        uint64_t &read) -> std::optional<int32_t> {
        const uint32_t word = (write ? 0x80000000u : 0) | 1u << 16 | sequence;
        static_assert(36 + 8 <= tool_corner::CALIBRATION_SIZE, "the longest command and its answer fit the area");
        std::vector<uint8_t> command(36 + 8, 0);
        auto put = [&](size_t at, uint32_t w) {
            for (int i = 0; i < 4; i++)
                command[at + i] = uint8_t(w >> (24 - 8 * i));
        };
        put(4, word);
        put(12, v->address);
        put(16, v->width);
        if (write)
            for (uint32_t i = 0; i < v->width; i++)
                command[36 + i] = uint8_t(*write >> (8 * (s.symbols.big_endian() ? v->width - 1 - i : i)));
        const uint32_t length = write ? 36 + v->width : 36 + 8;
        command.resize(length);
        if (!cmd.write_bytes(area, command) || !c.memory.write32(mailbox - layout::GLOBAL_BASE + 4, length) ||
            !c.memory.write32(mailbox - layout::GLOBAL_BASE + 8, area)) {
            std::fprintf(stderr, "zkhost: cannot write the calibration command\n");
            return std::nullopt;
        }
        image_wait bound(c.memory, c.timeout_ms);
        // Left before the answer, for whatever reason: the image has the
        // command and may still carry it out.
        const char *may_still = write ? " (it may still write the value)" : "";
        while (c.memory.read32(mailbox - layout::GLOBAL_BASE).value_or(0) != sequence) {
            if (c.stop && *c.stop) {
                if (!c.memory.gone())  // else the session's end said why
                    std::fprintf(stderr, "zkhost calibrate: interrupted before the image answered%s\n", may_still);
                return std::nullopt;
            }
            if (bound.over()) {
                std::fprintf(stderr, "zkhost calibrate: the image did not answer in time%s\n", may_still);
                return std::nullopt;
            }
            if (c.step)
                c.step();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        uint8_t answer[12 + 8] = {};
        cmd.read_bytes(area, answer, sizeof answer);
        read = value_at(answer + 12, v->width, s.symbols.big_endian());
        return int32_t(uint32_t(answer[8]) << 24 | answer[9] << 16 | answer[10] << 8 | answer[11]);
    };
    uint64_t now = 0;
    auto result = exchange(1, value, now);
    if (!result)
        return EXIT_FAILED;
    if (*result == CANNOT_REACH) {
        std::fprintf(stderr, "zkhost: the image cannot %s %s at 0x%08X (%d): %s\n", value ? "write" : "read",
                     v->name.c_str(), v->address, *result,
                     value ? "the memory is read-only or outside its map; the value is unchanged"
                           : "the memory is outside its map");
        return EXIT_FAILED;
    }
    if (*result < 0) {
        std::fprintf(stderr, "zkhost: the image refused the calibration command (%d)\n", *result);
        return EXIT_FAILED;
    }
    if (!value) {
        c.memory.done();
        std::printf("%s = %s\n", v->name.c_str(), show(*v, now).c_str());
        return EXIT_OK;
    }
    // Read back in a later pass, after the image's own checks of the pass
    // that wrote (simState takes only its states and puts the last back).
    result = exchange(2, std::nullopt, now);
    if (!result || *result < 0) {
        if (result)
            std::fprintf(stderr, "zkhost: the image refused to read the value back (%d)\n", *result);
        return EXIT_FAILED;
    }
    c.memory.done();
    if (now != *value) {
        std::fprintf(stderr, "zkhost calibrate: the value did not hold: %s was written, the image has %s\n",
                     show(*v, *value).c_str(), show(*v, now).c_str());
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

}  // namespace hostlink
