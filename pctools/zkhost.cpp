// zkhost: the PC tool's view of a running image, over the host link.
//
//   zkhost --host-memory NAME messages [--follow] [--binary-ts]
//   zkhost --host-memory NAME versions
//   zkhost --host-memory NAME --image PATH state [stop|pause|run]
//   zkhost --host-memory NAME --image PATH write SYMBOL VALUE
//   zkhost --host-memory NAME --image PATH capture SYMBOL... [--count N] [--service S]
//   zkhost recorder FLASH_FILE [--out CSV]
//   zkhost --host-memory NAME [--image PATH] seq SUBCOMMAND ...
//
// Each command is one row of the table below; a new one needs a function
// and a row.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "platform/file_mapping.h"
#include "platform/output_file.h"
#include "platform/signal_hold.h"
#include "platform/std_streams.h"
#include "pctools/flrec_reader.h"
#include "pctools/hostlink.h"
#include "pctools/symbols.h"
#include "pctools/zkhost_daq.h"
#include "pctools/zkhost_seq.h"
#include "pctools/zkhost_stream.h"
#include "pctools/zkhost_watch.h"

namespace {

using args = std::vector<std::string>;

struct command {
    const char *name;
    const char *usage;
    const char *help;
    bool writes;  // attaches read-write
    int (*run)(hostlink::link &l, const args &a);
    bool needs_image = false;  // names variables by the image's symbols
    bool own_turns = false;    // takes turns itself, on what it uses (not the whole image)
};

using hostlink::EXIT_ATTACH, hostlink::EXIT_FAILED, hostlink::EXIT_NOTHING, hostlink::EXIT_OK,
    hostlink::EXIT_USAGE;

// The signal that asked the command to end (0: none).
volatile std::sig_atomic_t stop_requested;
void on_alarm(int) {}
// A write that blocks on an output nobody reads (a full pipe) after the stop
// was heard would wait for good: no later signal ends it. From the grace's
// end on, SIGALRM (without SA_RESTART) ends every such write in turn.
void on_signal(int sig)
{
    if (!stop_requested) {
        itimerval t{};
        t.it_value.tv_usec = hostlink::STOP_GRACE_MS * 1000;
        t.it_interval.tv_usec = 100 * 1000;
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    stop_requested = sig;
}

// The host memory cut short under the tool (the image's end, or another
// program truncating it): its pages are gone, so the command cannot go on.
// It ends with the reason instead of dying of SIGBUS.
void on_memory_lost(const char *what)
{
    const auto say = [](const char *t) {
        if (write(STDERR_FILENO, t, std::strlen(t)) < 0)
            return;
    };
    say("zkhost: ");
    say(what);
    say(" was cut short under the tool: nothing more can be read from it\n");
    _exit(EXIT_FAILED);
}
void on_bus_error(int sig, siginfo_t *si, void *)
{
    if (board::file_mapping_lost(si->si_addr))
        return;
    // Any other bus error is the tool's own fault: the default end.
    signal(sig, SIG_DFL);
    raise(sig);
}

// The signals that end a command: held from the program's first instruction
// (before any library's constructor) until main has its handlers in place,
// and taken then: one that came meanwhile, or was held already by the
// caller's mask, ends the command unstarted with its status and a word.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
void hold_stop_signals(int, char **, char **) { zk::hold_signals_raw(STOP_SIGNALS); }
__attribute__((section(".preinit_array"), used)) void (*const hold_first)(int, char **, char **) = hold_stop_signals;

struct sigaction inherited[std::size(STOP_SIGNALS)];

// The handlers in place (the inherited ones kept), and the hold let go.
void set_stop_handlers()
{
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigset_t held;
    sigemptyset(&held);
    for (size_t i = 0; i < std::size(STOP_SIGNALS); i++) {
        sigaction(STOP_SIGNALS[i], &sa, &inherited[i]);
        sigaddset(&held, STOP_SIGNALS[i]);
    }
    sigprocmask(SIG_UNBLOCK, &held, nullptr);
}

// Nothing on the image to take back: a signal acts as the caller set it
// (under nohup SIGHUP stays ignored).
void inherited_stop_handlers()
{
    for (size_t i = 0; i < std::size(STOP_SIGNALS); i++)
        sigaction(STOP_SIGNALS[i], &inherited[i], nullptr);
}

// A stop that came before anything was sent: nothing was done.
bool stopped_before_start(const char *what)
{
    if (!stop_requested)
        return false;
    std::fprintf(stderr, "zkhost%s%s: interrupted before the command started: nothing was done\n", what[0] ? " " : "",
                 what);
    return true;
}

bool has_flag(const args &a, const char *flag)
{
    for (const std::string &s : a)
        if (s == flag)
            return true;
    return false;
}

void print_message(const hostlink::message &m, bool binary_ts)
{
    // The number is the image's int.
    std::printf("#%-6u %-7s %4u/%-5d ", m.seq, hostlink::message_class_text(m.cls), m.module, int32_t(m.number));
    // The stamp is a double the image stored: every digit it holds.
    if (binary_ts)
        std::printf("[%s] ", hostlink::show({"", 0, 'f', 8}, std::bit_cast<uint64_t>(m.binary_stamp)).c_str());
    std::printf("%s%s\n", m.text.c_str(), m.dialog == 2 ? "  [dialog]" : "");
}

// True when standard output is a pipe or socket whose reader has gone;
// waits up to `ms` for that.
bool output_closed(int ms)
{
    pollfd p{STDOUT_FILENO, 0, 0};
    return ::poll(&p, 1, ms) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL));
}

int cmd_messages(hostlink::link &l, const args &a)
{
    for (const std::string &s : a)
        if (s != "--follow" && s != "--binary-ts") {
            std::fprintf(stderr, "zkhost messages: unknown option \"%s\"\n", s.c_str());
            return EXIT_USAGE;
        }
    bool follow = has_flag(a, "--follow");
    bool binary_ts = has_flag(a, "--binary-ts");

    hostlink::message_reader reader;
    hostlink::message_poll p = reader.poll(l);
    if (!p.buffer.present) {
        std::printf("message buffer: %s\n", p.problem.c_str());
        return EXIT_NOTHING;
    }
    std::printf("message buffer at offset 0x%08X (board address 0x%08X): mode %s (%u), %u entries, "
                "total count %u\n",
                p.buffer.offset, hostlink::layout::GLOBAL_BASE + p.buffer.offset,
                hostlink::message_mode_text(p.buffer.mode), p.buffer.mode, p.buffer.entries, p.buffer.total);
    if (!p.problem.empty())
        std::printf("warning: %s\n", p.problem.c_str());
    size_t count = 0;
    for (;;) {
        if (p.restarted)
            std::printf("-- the message count was reset on the target --\n");
        if (p.lost)
            std::printf("-- %u earlier message%s no longer in the buffer --\n", p.lost, p.lost == 1 ? " is" : "s are");
        for (const hostlink::message &m : p.messages)
            print_message(m, binary_ts);
        count += p.messages.size();
        if (!follow)
            break;
        // An output that fails (a full disk) takes nothing more: the caller
        // says why.
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            return EXIT_OK;
        // Waiting for the next message, the output may go (`| head`): then
        // there is no one to tell anything.
        if (output_closed(200))
            return EXIT_OK;
        if (stop_requested)
            break;
        p = reader.poll(l);
    }
    if (p.pending)
        std::printf("-- message %u is still being written --\n", reader.last_seq() + 1);
    std::printf("%zu message%s read\n", count, count == 1 ? "" : "s");
    return EXIT_OK;
}

int cmd_versions(hostlink::link &l, const args &a)
{
    if (!a.empty()) {
        std::fprintf(stderr, "zkhost versions: unexpected argument \"%s\"\n", a[0].c_str());
        return EXIT_USAGE;
    }
    hostlink::registry r = hostlink::read_registry(l);
    if (r.valid)
        std::printf("version registry: valid (0x%08X), format %s, %u entries", r.valid_word,
                    hostlink::version_text(r.format_high, r.format_low).c_str(), r.num_modules);
    else
        std::printf("version registry: not set up (valid word 0x%08X, expected 0x%08X), %u entries", r.valid_word,
                    hostlink::layout::VCM_VALID_WORD, r.num_modules);
    if (r.change_counter)
        std::printf(", change counter %u\n", *r.change_counter);
    else
        std::printf(", no change counter\n");

    for (size_t i : r.tree) {
        const hostlink::registry_entry &e = r.entries[i];
        std::string name = std::string(size_t(e.depth) * 2, ' ') + e.name;
        char line[256];
        int n = std::snprintf(line, sizeof line, "%-40s 0x%04X  %-12s %-10s", name.c_str(), e.id,
                              hostlink::version_text(e.version_high, e.version_low).c_str(),
                              hostlink::status_text(e.status));
        std::string text(line, size_t(std::max(0, std::min(n, int(sizeof line) - 1))));
        if (e.instance)
            text += " instance " + std::to_string(e.instance);
        if (e.kind)
            text += " kind " + std::to_string(e.kind);
        if (e.mem_offs) {
            std::snprintf(line, sizeof line, " block 0x%08X (%u bytes)", hostlink::layout::GLOBAL_BASE + e.mem_offs,
                          e.mem_length);
            text += line;
        }
        text.erase(text.find_last_not_of(' ') + 1);
        std::printf("%s\n", text.c_str());
    }
    for (const std::string &s : r.problems)
        std::printf("problem: %s\n", s.c_str());
    return r.entries.empty() ? EXIT_NOTHING : EXIT_OK;
}

// The image's executable, for its symbols (--image, or ZKHOST_IMAGE).
std::string image_path;
// Its host memory name (--host-memory).
std::string host_memory;

int watch(int (*f)(hostlink::watch_context &, const args &), hostlink::link &l, const args &a)
{
    hostlink::watch_context c{l, image_path, nullptr};
    c.stop = &stop_requested;
    c.host_memory = host_memory;
    return f(c, a);
}
int cmd_state(hostlink::link &l, const args &a) { return watch(hostlink::zkhost_state, l, a); }
int cmd_write(hostlink::link &l, const args &a) { return watch(hostlink::zkhost_write, l, a); }
int cmd_capture(hostlink::link &l, const args &a) { return watch(hostlink::zkhost_capture, l, a); }
int cmd_daq(hostlink::link &l, const args &a) { return watch(hostlink::zkhost_daq, l, a); }
int cmd_calibrate(hostlink::link &l, const args &a) { return watch(hostlink::zkhost_calibrate, l, a); }
int cmd_stream(hostlink::link &l, const args &a)
{
    hostlink::watch_context c{l, image_path, nullptr};
    c.stop = &stop_requested;
    c.host_memory = host_memory;
    return hostlink::zkhost_stream(c, a);
}
int cmd_seq(hostlink::link &l, const args &a)
{
    hostlink::watch_context c{l, image_path, nullptr};
    c.stop = &stop_requested;
    c.timeout_ms = 60000;  // an import or a stop may take the image a while
    return hostlink::zkhost_seq(c, a);
}

// The flight recorder's data from a copy of the board's flash (the image's
// --flash file); needs no running image.
int recorder(const args &a)
{
    std::string file, out;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i] == "--out" && i + 1 < a.size()) {
            out = a[++i];
            if (out.empty()) {  // else the CSV would go to standard output, unsaid
                std::fprintf(stderr, "zkhost recorder: --out takes a file name, not an empty one\n");
                return EXIT_USAGE;
            }
        } else if (file.empty() && a[i].rfind("--", 0) != 0) {
            file = a[i];
        } else {
            std::fprintf(stderr, "zkhost recorder: unexpected argument \"%s\"\n", a[i].c_str());
            return EXIT_USAGE;
        }
    }
    if (file.empty()) {
        std::fprintf(stderr, "zkhost recorder: name the flash file\n");
        return EXIT_USAGE;
    }
    std::vector<uint8_t> flash;
    std::string error;
    if (!hostlink::read_regular_file(file, flash, error, hostlink::FLREC_FLASH_SIZE, "a board's flash")) {
        std::fprintf(stderr, "zkhost recorder: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    if (!out.empty() && zk::same_file(file.c_str(), out.c_str())) {
        std::fprintf(stderr, "zkhost recorder: %s: the output is the flash file itself\n", out.c_str());
        return EXIT_USAGE;
    }
    hostlink::flrec_data d;
    if (!hostlink::flrec_decode(flash.data(), flash.size(), d, error)) {
        std::fprintf(stderr, "zkhost recorder: %s: %s\n", file.c_str(), error.c_str());
        // A flash without a recorder has nothing to show; any other refusal
        // (no flash image, a damaged chain) is a failure.
        return d.no_recorder ? EXIT_NOTHING : EXIT_FAILED;
    }
    for (const std::string &n : d.notes)
        std::fprintf(stderr, "zkhost recorder: %s: %s\n", file.c_str(), n.c_str());
    const std::string csv = hostlink::flrec_csv(d);
    if (out.empty()) {
        std::fputs(csv.c_str(), stdout);
        return EXIT_OK;
    }
    if (!zk::write_file(out.c_str(), csv.data(), csv.size(), error)) {
        std::fprintf(stderr, "zkhost recorder: cannot write %s: %s\n", out.c_str(), error.c_str());
        return EXIT_FAILED;
    }
    std::printf("%zu samples written to %s\n", d.samples.size(), out.c_str());
    return EXIT_OK;
}
int cmd_recorder(hostlink::link &, const args &a) { return recorder(a); }

const command commands[] = {
    {"messages", "[--follow] [--binary-ts]",
     "print the messages the buffer holds (--follow: keep printing new ones until Ctrl-C;\n"
     "      --binary-ts: show the binary time stamp of each entry)",
     false, cmd_messages},
    {"versions", "", "print the version registry as a tree", false, cmd_versions},
    {"state", "[stop|pause|run]", "print simState, or set it first (needs --image)", true, cmd_state, true},
    {"write", "SYMBOL VALUE",
     "write a variable through the command queue (needs --image); VALUE is decimal, or hex after 0x", true,
     cmd_write, true},
    {"capture", "SYMBOL[:type]... [--count N] [--service S]",
     "capture variables in a host service (default 1) and print N samples (default 10; at most what the\n"
     "      tool's 1 MB buffer holds, which it names when N is more) (needs --image)",
     true, cmd_capture, true},
    {"recorder", "FLASH_FILE [--out CSV]",
     "decode the flight recorder's data from a flash file (the image's --flash) as CSV:\n"
     "      run,time_s,index,name,int32,float32 (needs no --host-memory)",
     false, cmd_recorder},
    {"daq", "SYMBOL[:type]... [--period S] [--service N] [--start RPN] [--stop RPN] [--pretrigger N] [--count N] [--out FILE]",
     "capture variables with the image's data acquisition and write them as CSV until the\n"
     "      window closes, N samples came or Ctrl-C (needs --image)",
     true, cmd_daq, true},
    {"calibrate", "SYMBOL[:type] [VALUE]",
     "read (or write) a variable through a data acquisition server's calibration mailbox (needs --image)", true,
     cmd_calibrate, true},
    {"seq", "load|create|start|follow|stop|pause|continue|state|exception|remove|list|dynvars|dynvar ...",
     "test sequences on the image's test runtime:\n"
     "      seq load [--zud FILE] [--archive FILE]   (needs --image, the build that runs; default description:\n"
     "                                               the image's PATH.zud)\n"
     "      seq create FILE.py|ARCHIVE.zip [--channel C] [--priority P] [--args PICKLE-or-literal]\n"
     "                 [--description TEXT]          (prints the sequence's HANDLE)\n"
     "      seq start HANDLE [--args PICKLE-or-literal] [--follow] [--host-script FILE.py]\n"
     "      seq follow HANDLE [--host-script FILE.py] (its output and host calls until it ends)\n"
     "      seq stop|pause|continue|state|exception HANDLE;  seq remove HANDLE|all;  seq list\n"
     "      seq dynvars                               (the sequences' dynamic variables)\n"
     "      seq dynvar NAME [PICKLE-or-literal]       (read one, or write it)",
     true, cmd_seq, false, true},
    {"stream", "HANDLE [--index N] [--file FILE] [--sets-per-packet K] [--repeat]",
     "stream a data file to the sequence's data stream N (default 0) until its replay stops:\n"
     "      the stream's MAT file (level 5), or a CSV file whose header names its columns (--file);\n"
     "      run it before `seq start` and wait for its \"streaming\" line",
     false, cmd_stream},
};

// A command's status, unless what it printed never reached standard output
// (a full disk); a reader that went away (SIGPIPE) is an ordinary end.
int with_output_written(int status)
{
    // After Ctrl-C what is left to print gets half a second: a reader that
    // stalls (a full pipe, a held terminal) keeps no tool past it (SIGALRM's
    // handler, in since the start, has no SA_RESTART: the blocked write ends).
    const bool stopped = stop_requested;
    if (stopped) {
        itimerval t{};
        t.it_value.tv_usec = hostlink::STOP_GRACE_MS * 1000;
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    std::string why;
    const bool written = zk::standard_output_written(why);
    if (stopped) {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
    }
    // A reader that went away (SIGPIPE) is an ordinary end.
    if (!written && stop_requested != SIGPIPE) {
        std::fprintf(stderr, "zkhost: the output could not be written: %s\n",
                     stopped ? "interrupted while its reader took nothing" : why.c_str());
        return status == EXIT_OK || status == EXIT_NOTHING ? EXIT_FAILED : status;
    }
    return status;
}

void usage(FILE *to)
{
    std::fprintf(to, "usage: zkhost --host-memory NAME [--image PATH] <command> [options]\n"
                     "       zkhost recorder FLASH_FILE [--out CSV]   (needs no running image)\n\ncommands:\n");
    for (const command &c : commands)
        std::fprintf(to, "  %s %s\n      %s\n", c.name, c.usage, c.help);
    std::fprintf(to, "\nNAME is the shared-memory name the image was started with; PATH (--image, or\n"
                     "ZKHOST_IMAGE) its executable, whose symbols name the variables. Both go before the\n"
                     "command. Numbers are decimal, or hex after 0x.\n"
                     "Exit status: 0 done, 1 nothing to show, 2 a command line it cannot take, 3 no image\n"
                     "of that NAME, 4 the command did not do what was asked (the reason on standard error).\n");
}

// Standard output was closed when the program started (it is on /dev/null
// now, so that no file opened later lands on it).
bool output_closed_at_start = false;

// A command whose product is what it prints fails at once on a closed
// standard output: nothing done, nothing lost unsaid. Output into a file
// (--out) needs none.
bool output_refused(const char *what, const args &a)
{
    if (!output_closed_at_start || has_flag(a, "--out"))
        return false;
    std::fprintf(stderr, "zkhost%s%s: standard output is closed: what it prints would be lost (send it to a file, "
                         "or to /dev/null to drop it)\n",
                 what[0] ? " " : "", what);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    // Before anything is opened: the host memory must not become "standard output".
    zk::file_limit_fails_writes();
    output_closed_at_start = fcntl(STDOUT_FILENO, F_GETFD) == -1;
    if (!zk::keep_standard_streams_open())
        return EXIT_FAILED;
    // A reader gone, before the image is attached too (help, recorder), is an
    // ordinary end, not the tool killed by the signal; the alarm ends a write
    // blocked past a stop's grace. Neither with SA_RESTART.
    {
        struct sigaction sa{};
        sigemptyset(&sa.sa_mask);
        sa.sa_handler = on_alarm;
        sigaction(SIGALRM, &sa, nullptr);
        sa.sa_handler = on_signal;
        sigaction(SIGPIPE, &sa, nullptr);
        sa.sa_handler = nullptr;
        sa.sa_sigaction = on_bus_error;
        sa.sa_flags = SA_SIGINFO;
        sigaction(SIGBUS, &sa, nullptr);
        board::file_mapping_on_lost(on_memory_lost);
    }
    // Whatever ends the tool short of SIGKILL lets it take its objects off
    // the image: a closed terminal, a quit key, and (in since the start) a
    // reader that went away (`zkhost daq X | head -2`: the write fails, the
    // command ends as on Ctrl-C). Without SA_RESTART: a call that blocks (a
    // write to a reader that stalls) ends with EINTR and the command sees the
    // request.
    set_stop_handlers();
    std::string memory;
    const command *cmd = nullptr;
    args rest;
    for (int i = 1; i < argc; i++) {
        std::string s = argv[i];
        const bool global = s == "--host-memory" || s == "--image" || s.rfind("--host-memory=", 0) == 0 ||
                            s.rfind("--image=", 0) == 0;
        if (cmd && global) {
            std::fprintf(stderr, "zkhost: %s goes before the command: zkhost --host-memory NAME --image PATH %s ...\n",
                         s.c_str(), cmd->name);
            return EXIT_USAGE;
        } else if (cmd && (s == "-h" || s == "--help")) {
            // Help is help after a command too: nothing is attached for it.
            if (stopped_before_start("") || output_refused("", {}))
                return EXIT_FAILED;
            inherited_stop_handlers();
            usage(stdout);
            return with_output_written(EXIT_OK);
        } else if (cmd) {
            rest.push_back(s);
        } else if ((s == "--host-memory" || s == "--image") && i + 1 < argc &&
                   std::strncmp(argv[i + 1], "--", 2) == 0) {
            std::fprintf(stderr, "zkhost: %s needs a %s before the next option \"%s\"\n\n", s.c_str(),
                         s == "--image" ? "PATH" : "NAME", argv[i + 1]);
            usage(stderr);
            return EXIT_USAGE;
        } else if (s == "--host-memory" && i + 1 < argc) {
            memory = argv[++i];
        } else if (s.rfind("--host-memory=", 0) == 0) {
            memory = s.substr(14);
        } else if (s == "--image" && i + 1 < argc) {
            image_path = argv[++i];
        } else if (s.rfind("--image=", 0) == 0) {
            image_path = s.substr(8);
        } else if (s == "-h" || s == "--help") {
            if (stopped_before_start("") || output_refused("", {}))
                return EXIT_FAILED;
            inherited_stop_handlers();
            usage(stdout);
            return with_output_written(EXIT_OK);
        } else if (s == "--host-memory" || s == "--image") {
            std::fprintf(stderr, "zkhost: %s needs a %s\n\n", s.c_str(), s == "--image" ? "PATH" : "NAME");
            usage(stderr);
            return EXIT_USAGE;
        } else {
            for (const command &c : commands)
                if (s == c.name)
                    cmd = &c;
            if (!cmd) {
                std::fprintf(stderr, "zkhost: unknown command or option \"%s\"\n\n", s.c_str());
                usage(stderr);
                return EXIT_USAGE;
            }
        }
    }
    if (cmd && cmd->run == cmd_recorder && (stopped_before_start(cmd->name) || output_refused(cmd->name, rest)))
        return EXIT_FAILED;
    if (cmd && cmd->run == cmd_recorder) {
        inherited_stop_handlers();
        return with_output_written(recorder(rest));
    }
    if (image_path.empty())
        if (const char *e = std::getenv("ZKHOST_IMAGE"))
            image_path = e;
    if (memory.empty() || !cmd) {
        std::fprintf(stderr, "zkhost: %s\n\n",
                     memory.empty() ? "name the image's shared memory with --host-memory NAME" : "no command given");
        usage(stderr);
        return EXIT_USAGE;
    }
    // /dev/shm itself and its parent, as an image refuses them.
    if (memory == "." || memory == "..") {
        std::fprintf(stderr, "zkhost: --host-memory: \"%s\" is no shared-memory name\n", memory.c_str());
        return EXIT_USAGE;
    }
    if (cmd->needs_image && image_path.empty()) {
        std::fprintf(stderr, "zkhost %s: name the image's executable with --image PATH (or ZKHOST_IMAGE): its "
                             "symbols name the variables\n",
                     cmd->name);
        return EXIT_USAGE;
    }
    if (output_refused(cmd->name, rest))
        return EXIT_FAILED;
    std::string error;
    host_memory = memory;
    auto l = hostlink::link::attach(memory, error, cmd->writes);
    if (!l) {
        std::fprintf(stderr, "zkhost: %s\n", error.c_str());
        return EXIT_ATTACH;
    }
    if (stopped_before_start(cmd->name))
        return EXIT_FAILED;
    // An image that ends or is started again under the name ends the session
    // with the reason, whatever the command waits for.
    l->watch_image(&stop_requested);
    hostlink::hear_stop(&stop_requested);
    // Two tools steering one image at once would share its acknowledge
    // words and the tool's corner of host memory.
    const bool takes_turn = cmd->writes && !cmd->own_turns;
    if (takes_turn && !l->take_turn(&stop_requested)) {
        if (l->gone() || !stop_requested)
            return EXIT_FAILED;
        std::fprintf(stderr, "zkhost: interrupted while waiting\n");
        return EXIT_FAILED;
    }
    // The turn before us may have been a killed capture's.
    if (takes_turn && !hostlink::remove_what_a_killed_tool_left(*l, nullptr, 10000))
        return EXIT_FAILED;
    const int status = with_output_written(cmd->run(*l, rest));
    // The image's end fails a command only when it came first: one that had
    // done what was asked (a stop read back before the stop ended the
    // image) keeps its own status.
    return l->ended_first() ? EXIT_FAILED : status;
}
