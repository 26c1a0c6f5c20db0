#include "pctools/zkhost_seq.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>

#include "pctools/hostlink.h"
#include "pctools/seq_client.h"

namespace hostlink {

using namespace seq_layout;

namespace {

constexpr uint32_t RUNTIME_MODULE = 44;  // the test runtime's messages
constexpr int HELPER_REFUSED = 4;         // the helper's status for input it cannot take

// The PC-side helper, run by CPython 2.7: compiles a sequence into an archive,
// pickles a literal, or answers host calls through a host script.
const char HELPER[] = R"PY(
import sys
# Run from the user's folder: its files (os.py, zipfile.py) are no modules of ours.
if sys.path[:1] == ['']:
    del sys.path[0]
import os, struct, marshal, imp, zipfile, ast, cPickle, traceback
import __builtin__, collections, datetime, cStringIO
# What the image sends is data: a function or class its pickle names is never
# looked up on the PC (only a few plain data types are), it stands for itself.
class Global(type):
    def __repr__(cls):
        return cls.named
class Named(object):
    __metaclass__ = Global
    named = 'object'
    def __new__(cls, *args):
        o = object.__new__(cls)
        o.args, o.state = args, None
        return o
    def __init__(self, *args):
        pass
    def __setstate__(self, state):
        self.state = state
    def __repr__(self):
        parts = [repr(a) for a in self.args]
        if self.state is not None:
            parts.append('state=%r' % (self.state,))
        return '%s(%s)' % (self.named, ', '.join(parts))
plain = dict((('__builtin__', n), getattr(__builtin__, n)) for n in
             ('set', 'frozenset', 'complex', 'bytearray', 'list', 'dict', 'tuple', 'str', 'unicode', 'int', 'long',
              'float', 'bool'))
plain[('collections', 'OrderedDict')] = collections.OrderedDict
for n in ('date', 'time', 'datetime', 'timedelta'):
    plain[('datetime', n)] = getattr(datetime, n)
def find_global(module, name):
    known = plain.get((module, name))
    return known if known is not None else type(name, (Named,), {'named': module + '.' + name})
def data_loads(pickle):
    u = cPickle.Unpickler(cStringIO.StringIO(pickle))
    u.find_global = find_global
    return u.load()
mode = sys.argv[1]
if mode == 'archive':
    src, out = sys.argv[2], sys.argv[3]
    name = os.path.basename(src).split('.')[0]
    text = sys.stdin.read().replace('\r\n', '\n').replace('\r', '\n')
    try:
        code = compile(text + '\n', name + '.py', 'exec')
    except Exception, e:
        # The user's file and line, not this helper's frame.
        if isinstance(e, SyntaxError):
            e.args = (e.msg, (src, e.lineno, e.offset, e.text))
        sys.stdout.write(''.join(traceback.format_exception_only(type(e), e)).rstrip('\n'))
        sys.exit(4)
    data = imp.get_magic() + struct.pack('<I', 0) + marshal.dumps(code)
    z = zipfile.ZipFile(out, 'w', zipfile.ZIP_STORED)
    info = zipfile.ZipInfo(name + '.pyc', (1980, 1, 1, 0, 0, 0))
    z.writestr(info, data)
    z.close()
elif mode == 'pickle':
    os.dup2(os.open(os.devnull, os.O_WRONLY), 2)  # the parser's own complaints: the tool says what is wrong
    try:
        value = ast.literal_eval(sys.argv[2])
    except Exception:
        sys.exit(3)
    sys.stdout.write(cPickle.dumps(value, 2))
elif mode == 'check':
    try:
        data_loads(sys.stdin.read())
    except Exception, e:
        sys.stdout.write(traceback.format_exception_only(type(e), e)[-1].strip())
        sys.exit(4)
elif mode == 'repr':
    sys.stdout.write(repr(data_loads(sys.stdin.read())))
elif mode == 'host':
    import fcntl, signal
    # Ctrl-C is the follower's: it ends this process when it ends the follow.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # The follower's link comes as fd 3: standard output and error are the
    # script's own (the follower's), and the script's programs do not inherit
    # the link. It moves out of the script's way: fd 3 is then /dev/null, so
    # a script that writes to or closes the first free descriptor breaks nothing.
    path, most = sys.argv[2], int(sys.argv[3])
    link = fcntl.fcntl(3, fcntl.F_DUPFD, 200)
    fcntl.fcntl(link, fcntl.F_SETFD, fcntl.FD_CLOEXEC)
    os.dup2(os.open(os.devnull, os.O_RDWR), 3)
    def send(status, data):
        data = struct.pack('>iI', status, len(data)) + data
        try:
            for f in (sys.stdout, sys.stderr):  # what the script printed comes before what follows the answer
                f.flush()
        except Exception:
            pass
        try:
            while data:
                data = data[os.write(link, data):]
        except OSError:
            os._exit(0)  # the follower has gone
    def receive(n):
        b = ''
        while len(b) < n:
            try:
                c = os.read(link, n - len(b))
            except OSError:
                c = ''
            if not c:
                return None
            b += c
        return b
    def text_of(e):
        try:
            return str(e) or type(e).__name__
        except Exception:
            try:
                return unicode(e).encode('utf-8', 'replace')
            except Exception:
                return type(e).__name__
    def own_traceback():
        # The script's frames, not this runner's.
        t, v, tb = sys.exc_info()
        while tb is not None and tb.tb_frame.f_code.co_filename == '<string>':
            tb = tb.tb_next
        return ''.join(traceback.format_exception(t, v, tb))
    # A reader of the follow's output that went away (| head) ends the
    # follow as Ctrl-C does: the script's prints do not fail its calls.
    import errno
    class Output(object):
        def __init__(self, f):
            self.f = f
        def write(self, text):
            try:
                self.f.write(text)
            except IOError, e:
                if e.errno != errno.EPIPE:
                    raise
        def flush(self):
            try:
                self.f.flush()
            except IOError, e:
                if e.errno != errno.EPIPE:
                    raise
        def __getattr__(self, name):
            return getattr(self.f, name)
    sys.stdout, sys.stderr = Output(sys.stdout), Output(sys.stderr)
    space = {'__name__': '__hostscript__', '__file__': path}
    sys.argv = [path]
    sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
    try:
        execfile(path, space)
        fn = space.get('hostcall')
        if not callable(fn):
            raise NameError(path + ' defines no hostcall(*args)')
    except BaseException:
        send(1, own_traceback())
        sys.exit(0)
    send(0, '')
    def say(text):
        try:
            sys.stderr.write('zkhost seq: ' + text)
        except Exception:
            pass
    while True:
        head = receive(4)
        request = head and receive(struct.unpack('>I', head)[0])
        if request is None:
            break
        try:
            reply, status = cPickle.dumps(fn(*data_loads(request)), 2), 0
        except BaseException, e:
            reply, status = text_of(e), 33001
            say('the host script\'s hostcall raised (the sequence gets HostException):\n' + own_traceback())
        if len(reply) > most:
            if status == 0:
                reply = ('the host script\'s answer takes %d bytes pickled: a host call\'s answer takes at most %d '
                         '(the HostCalls pipe)' % (len(reply), most))
                say(reply + '\n')
            reply, status = reply[:most], 33001
        send(status, reply)
)PY";

// A file the image is sent: regular (a FIFO or device is refused, not
// waited on) and no larger than the image takes, known before it is read.
bool read_file(const std::string &path, std::vector<uint8_t> &out, std::string &error)
{
    if (read_regular_file(path, out, error, FILE_LIMIT, "the image"))
        return true;
    error += "; nothing was sent";
    return false;
}

bool ends_with(const std::string &s, const char *tail)
{
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Ctrl-C (or another signal that ends the tool) while an answer is awaited
// ends the command within a fraction of a second, not at the end of its
// time; an answer that comes later is dropped by the next command. `what`
// names a wait that is not for the image.
struct interrupted {
    const char *what = nullptr;
};

// Whether a helper process that a call still waits for is to be ended: the
// stop was heard and its grace is over (the tool's alarm, from then on,
// breaks every blocked call).
bool helper_stopped(stop_grace &grace) { return errno == EINTR && grace.over(); }

// The end of a helper process; once the stop's grace is over it is ended.
// False when it was.
bool reap(pid_t pid, int &status, stop_grace &grace)
{
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return true;
        if (helper_stopped(grace)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
    }
    return true;
}

// Runs the helper with `in` on its standard input (a pipe: no limit of an
// argument's length); its standard output in `out`; true when it exited with 0.
// Status 4 is the input's fault: what it wrote is the reason, in `error`.
bool helper(const std::vector<std::string> &args, std::vector<uint8_t> &out, std::string &error,
            const std::vector<uint8_t> &in = {})
{
    int fds[2], ins[2] = {-1, -1};
    const auto close_all = [&] {
        for (int fd : {fds[0], fds[1], ins[0], ins[1]})
            if (fd >= 0)
                close(fd);
    };
    if (pipe(fds) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (pipe(ins) != 0) {
        error = std::strerror(errno);
        close_all();
        return false;
    }
    const std::string python = zkhost_python27();
    const pid_t pid = fork();
    if (pid < 0) {
        error = std::strerror(errno);
        close_all();
        return false;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(ins[0], 0);
        close(fds[0]);
        close(fds[1]);
        close(ins[0]);
        close(ins[1]);
        std::vector<char *> argv{const_cast<char *>(python.c_str()), const_cast<char *>("-E"),
                                 const_cast<char *>("-S"), const_cast<char *>("-c"), const_cast<char *>(HELPER)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "zkhost: cannot run %s: %s\n", python.c_str(), std::strerror(errno));
        _exit(127);
    }
    close(fds[1]);
    close(ins[0]);
    stop_grace grace;
    bool stopped = false;
    // The helper reads all of its input before it writes.
    for (size_t at = 0; at < in.size() && !stopped;) {
        const ssize_t n = write(ins[1], in.data() + at, in.size() - at);
        if (n > 0)
            at += size_t(n);
        else if (errno != EINTR)
            break;
        else
            stopped = helper_stopped(grace);
    }
    close(ins[1]);
    out.clear();
    uint8_t buf[4096];
    for (ssize_t n; !stopped && (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n > 0)
            out.insert(out.end(), buf, buf + n);
        else if (errno != EINTR)
            break;
        else
            stopped = helper_stopped(grace);
    }
    close(fds[0]);
    if (stopped)
        kill(pid, SIGKILL);
    int status = 0;
    if (!reap(pid, status, grace) || stopped)
        throw interrupted{"its CPython 2.7 helper"};
    if (WIFEXITED(status) && WEXITSTATUS(status) == HELPER_REFUSED) {
        error.assign(out.begin(), out.end());
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "CPython 2.7 (" + python + ") failed";
        return false;
    }
    return true;
}

// A pickle: the bytes of an existing file, else the pickle of a Python literal.
// A file CPython 2.7 cannot unpickle (a later protocol, a file that merely
// shares the literal's name) is refused before it is sent.
bool argument_pickle(const std::string &text, std::vector<uint8_t> &out, std::string &error)
{
    if (access(text.c_str(), R_OK) == 0) {
        if (!read_file(text, out, error))
            return false;
        std::vector<uint8_t> ignored;
        if (helper({"check"}, ignored, error, out))
            return true;
        error = "\"" + text + "\" is taken as the pickle file of that name, which CPython 2.7 cannot read (" +
                error + "); nothing was sent";
        return false;
    }
    if (!helper({"pickle", text}, out, error)) {
        // A long text is named by its start.
        const std::string shown = text.size() > 60 ? text.substr(0, 60) + "...\" (" + std::to_string(text.size()) +
                                                         " characters)"
                                                   : text + "\"";
        error = "\"" + shown + " is neither a pickle file nor a Python literal";
        return false;
    }
    return true;
}

// The sequence archive: a .zip as it is, a .py compiled.
bool sequence_archive(const std::string &file, std::vector<uint8_t> &out, std::string &error)
{
    if (ends_with(file, ".zip")) {
        if (!read_file(file, out, error))
            return false;
        if (out.empty()) {
            error = file + " is empty: no archive to send";
            return false;
        }
        return true;
    }
    std::vector<uint8_t> source;
    if (!read_file(file, source, error))
        return false;
    char tmp[] = "/tmp/zkhost_seq_XXXXXX";
    const int fd = mkstemp(tmp);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    close(fd);
    // Removed on every way out, Ctrl-C's (thrown) among them.
    struct removed {
        const char *path;
        ~removed() { unlink(path); }
    } removed_tmp{tmp};
    std::vector<uint8_t> ignored;
    const bool ok = helper({"archive", file, tmp}, ignored, error, source) && read_file(tmp, out, error);
    if (!ok)
        error = "cannot compile " + file + (error.empty() ? "" : ":\n" + error) + "\nnothing was sent";
    return ok;
}

std::optional<uint32_t> parse_handle(const std::string &s)
{
    bool negative = false;
    const auto v = parse_whole(s, negative);
    if (!v || negative || s[0] == '+' || *v > 0xFFFFFFFFu)
        return std::nullopt;
    return uint32_t(*v);
}

std::optional<int32_t> parse_int(const std::string &s)
{
    bool negative = false;
    const auto v = parse_whole(s, negative);
    if (!v || *v > (negative ? uint64_t(1) << 31 : uint64_t(INT32_MAX)))
        return std::nullopt;
    return int32_t(negative ? -int64_t(*v) : int64_t(*v));
}

int usage_error(const std::string &text)
{
    std::fprintf(stderr, "zkhost seq: %s\n", text.c_str());
    return EXIT_USAGE;
}

// A code of the link or of the pipes, in words.
const char *link_reason(int rc)
{
    switch (rc) {
    case pipe_layout::RPC_FORMAT: return "its answer was malformed";
    case pipe_layout::RPC_SIZE: return "its answer was not of the form the command expects";
    case pipe_layout::RPC_TIMEOUT: return "no answer in time";
    case pipe_layout::RPC_NO_ROOM: return "its answer was larger than the command's";
    case pipe_layout::CORRUPT: return "a pipe of the sequence is damaged (its indexes lie outside the ring)";
    case pipe_layout::ENTRY_TOO_LARGE: return "an entry larger than the pipe";
    case -1: return "the sequence's pipes are not there (was it removed?)";
    default: return "the link failed";
    }
}

const char *runtime_reason(int32_t code);
bool runtime_answer(int32_t rc);

int rpc_failed(int rc, const seq_client *client = nullptr)
{
    // The runtime's own refusal of the answer (no memory to build it).
    if (runtime_answer(rc) && *runtime_reason(rc)) {
        std::fprintf(stderr, "zkhost seq: the image could not answer: %s (%d)\n", runtime_reason(rc), rc);
    } else if (rc == pipe_layout::RPC_TOO_LARGE) {
        // What the user gave is too large: the command line's fault, with the most the pipe takes.
        const auto sizes = client ? client->too_large() : std::nullopt;
        if (sizes)
            std::fprintf(stderr,
                         "zkhost seq: not sent: the request is larger than the image's command pipe carries: it "
                         "takes %u bytes, the pipe at most %u in one command (a smaller --args, value, description "
                         "or file name)\n",
                         sizes->first, sizes->second);
        else
            std::fprintf(stderr, "zkhost seq: not sent: the request is larger than the image's command pipe carries\n");
        return EXIT_USAGE;
    } else
        std::fprintf(stderr, "zkhost seq: the image did not answer: %s (%d)\n", link_reason(rc), rc);
    return EXIT_FAILED;
}

// The runtime's refusals in words ("" where the code says no more).
const char *runtime_reason(int32_t code)
{
    switch (code) {
    case -7004: return "the image has no memory left for the sequence's pipes (commands, output): remove sequences first";
    case -8200: return "the image is out of memory";
    case -8201: return "the runtime knows no such command";
    case -8204: return "the sequence's state does not allow it (`seq state` shows it)";
    case -8205: return "the runtime knows no such sequence command";
    case -8207: return "no sequence was named";
    case -8209: return "the image did not receive the command's data";
    case -8215: return "the first filling of its data streams failed (it started all the same)";
    case -8228: return "no such sequence on the image (`seq list` shows the handles)";
    case -8263: return "its pickle is larger than the image's command pipe carries";
    default: return "";
    }
}

// The runtime's messages come padded with spaces.
std::string trimmed(const std::string &text)
{
    const size_t from = text.find_first_not_of(' ');
    return from == std::string::npos ? "" : text.substr(from, text.find_last_not_of(' ') - from + 1);
}

// A start argument the image could not unpickle, in the image's words ("" if
// it said nothing of it).
std::string unpickling_refused(const message_poll &poll, const std::string &args)
{
    const std::string said = "The start argument cannot be unpickled: ";
    for (const message &m : poll.messages) {
        const size_t at = m.text.find(said);
        if (m.module == RUNTIME_MODULE && at != std::string::npos)
            return "the image cannot unpickle the --args " +
                   (access(args.c_str(), F_OK) == 0 ? "file \"" + args + "\"" : std::string("value")) + ": " +
                   trimmed(m.text.substr(at + said.size()));
    }
    return "";
}

int report_result(const char *what, int32_t result, const std::string &why = "")
{
    if (result == 0) {
        std::printf("%s: done\n", what);
        return EXIT_OK;
    }
    const std::string reason = why.empty() ? runtime_reason(result) : why;
    std::fflush(stdout);
    std::fprintf(stderr, "%s: refused (%d)%s%s\n", what, result, reason.empty() ? "" : ": ", reason.c_str());
    return EXIT_FAILED;
}

// The host script's process, run by the helper: requests go to it and
// answers come back on a socket of their own (its fd 3), frames of a length
// word; the script's standard output and error are the follower's. It runs
// in a process group of its own, so that what the script starts ends with
// it, and Ctrl-C is the follower's to hear.
class host_script {
public:
    // Every wait for the script runs `between` (the follow's other work) and
    // ends once `stopped` says so.
    host_script(std::function<void()> between, std::function<bool()> stopped)
        : between_(std::move(between)), stopped_(std::move(stopped))
    {
    }
    ~host_script() { end(false); }
    host_script(const host_script &) = delete;
    host_script &operator=(const host_script &) = delete;

    // Starts the script and waits until it has loaded; false with the reason
    // (its own traceback) otherwise. `most`: the largest answer, in bytes.
    bool load(const std::string &path, uint32_t most, std::string &why)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            why = std::strerror(errno);
            return false;
        }
        const std::string python = zkhost_python27(), limit = std::to_string(most);
        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // a follower killed leaves no script behind
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(sv[1], 3);
            // Unbuffered: what the script prints shows as it prints it.
            execlp(python.c_str(), python.c_str(), "-u", "-c", HELPER, "host", path.c_str(), limit.c_str(), nullptr);
            std::fprintf(stderr, "zkhost: cannot run %s: %s\n", python.c_str(), std::strerror(errno));
            _exit(127);
        }
        close(sv[1]);
        if (pid_ < 0) {
            why = std::strerror(errno);
            close(sv[0]);
            return false;
        }
        setpgid(pid_, pid_);
        group_ = pid_;
        fd_ = sv[0];
        watch_group();
        std::vector<uint8_t> text;
        const std::optional<int32_t> loaded = receive(text, true);
        if (!loaded) {
            why = "interrupted while it loaded";
            end(true);
            return false;
        }
        if (*loaded != 0) {
            why.assign(text.begin(), text.end());
            if (why.empty())
                why = "CPython 2.7 (" + python + ") ended before the script was read";
            while (!why.empty() && why.back() == '\n')
                why.pop_back();
            end(true);
            return false;
        }
        return true;
    }
    bool running() const { return pid_ > 0; }

    // Status and reply of one call; nothing when the follow was stopped
    // meanwhile (the call stays unanswered), or when `over` (asked about
    // twice a second) says the calling sequence no longer waits for it: the
    // script, busy with a call no one will read, is then ended.
    std::optional<int32_t> call(const std::vector<uint8_t> &request, std::vector<uint8_t> &reply,
                                std::function<bool()> over = {})
    {
        reply.clear();
        over_ = std::move(over);
        struct forget {
            std::function<bool()> &f;
            ~forget() { f = {}; }
        } forget_over{over_};
        if (pid_ <= 0) {
            const std::string text = ended_;
            reply.assign(text.begin(), text.end());
            return HOSTCALL_SCRIPT_ERROR;
        }
        std::vector<uint8_t> frame;
        put_be32(frame, uint32_t(request.size()));
        frame.insert(frame.end(), request.begin(), request.end());
        std::fflush(stdout);  // the follow's lines before what the script prints
        bool stop = false;
        std::optional<int32_t> status;
        if (send(frame, stop))
            status = receive(reply, false);
        else if (!stop)
            return gone(reply);
        if (abandoned_) {
            abandoned_ = false;
            end(true);
            ended_ = "the host script was ended (it still ran a call of a sequence that no longer waited for it)";
            return std::nullopt;
        }
        if (!status && !stopped_())
            return gone(reply);
        return status;
    }

private:
    static void put_be32(std::vector<uint8_t> &b, uint32_t v)
    {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(uint8_t(v >> s));
    }
    // The script is gone: this call and every later one fail with the reason.
    int32_t gone(std::vector<uint8_t> &reply)
    {
        const pid_t pid = pid_;
        end(true);
        int status = reaped_;
        ended_ = "the host script ended";
        if (!broke_.empty())
            ended_ += broke_;
        else if (pid > 0 && WIFSIGNALED(status))
            ended_ += " (killed by signal " + std::to_string(WTERMSIG(status)) + ")";
        else if (pid > 0 && WIFEXITED(status))
            ended_ += " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
        std::fprintf(stderr, "zkhost seq: %s: its host calls end with HostException\n", ended_.c_str());
        reply.assign(ended_.begin(), ended_.end());
        return HOSTCALL_SCRIPT_ERROR;
    }
    // Waits until the socket is ready for `events`; false once stopped.
    bool wait(short events)
    {
        const auto since = std::chrono::steady_clock::now();
        auto asked = since, looked = since;
        bool said = false, was_stopped = false;
        for (;;) {
            if (stopped_())
                return false;
            if (over_ && std::chrono::steady_clock::now() - asked >= std::chrono::milliseconds(500)) {
                asked = std::chrono::steady_clock::now();
                if (over_()) {
                    abandoned_ = true;
                    return false;
                }
            }
            pollfd p{fd_, events, 0};
            if (::poll(&p, 1, 20) > 0)
                return true;
            if (!said && std::chrono::steady_clock::now() - since > std::chrono::seconds(2)) {
                said = true;
                std::fprintf(stderr, "zkhost seq: waiting for the host script (Ctrl-C ends the follow)\n");
            }
            // A stopped script answers nothing until it is continued: said each time it stops.
            if (said && std::chrono::steady_clock::now() - looked >= std::chrono::milliseconds(500)) {
                looked = std::chrono::steady_clock::now();
                const bool now_stopped = process_stopped(pid_);
                if (now_stopped && !was_stopped)
                    std::fprintf(stderr, "zkhost seq: the host script (process %d) is stopped: `kill -CONT %d` lets "
                                         "it go on (Ctrl-C ends the follow)\n",
                                 int(pid_), int(pid_));
                was_stopped = now_stopped;
            }
            if (between_)
                between_();
        }
    }
    bool send(const std::vector<uint8_t> &frame, bool &stop)
    {
        for (size_t at = 0; at < frame.size();) {
            if (!wait(POLLOUT)) {
                stop = true;
                return false;
            }
            const ssize_t n = ::send(fd_, frame.data() + at, frame.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                at += size_t(n);
            else if (n < 0 && errno != EINTR && errno != EAGAIN)
                return false;
        }
        return true;
    }
    bool read_exact(uint8_t *p, size_t n)
    {
        while (n > 0) {
            if (!wait(POLLIN))
                return false;
            const ssize_t r = ::recv(fd_, p, n, MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN))
                return false;
            if (r > 0) {
                p += r;
                n -= size_t(r);
            }
        }
        return true;
    }
    // One frame: status and text (nothing when it did not come).
    std::optional<int32_t> receive(std::vector<uint8_t> &text, bool loading)
    {
        uint8_t head[8];
        if (!read_exact(head, sizeof head))
            return loading && !stopped_() ? std::optional<int32_t>(1) : std::nullopt;
        const uint32_t n = uint32_t(head[4]) << 24 | head[5] << 16 | head[6] << 8 | head[7];
        // The runner's frames are an answer or a traceback: a larger length
        // is a script that wrote into the link, not a frame to wait for.
        if (n > FILE_LIMIT) {
            broke_ = " (it wrote into its link to zkhost: a frame of " + std::to_string(n) + " bytes)";
            return std::nullopt;
        }
        text.resize(n);
        if (!read_exact(text.data(), n))
            return std::nullopt;
        return int32_t(uint32_t(head[0]) << 24 | head[1] << 16 | head[2] << 8 | head[3]);
    }
    // A follower killed (SIGKILL too) ends the script's whole group: a
    // watcher in it ends it once the pipe that only this process holds
    // closes. The script's own end signal reaches the script alone.
    void watch_group()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        watcher_ = fork();
        if (watcher_ == 0) {
            dup2(fds[0], 0);  // no longer close-on-exec, and no other descriptor kept
            for (int fd = 1; fd < 1024; ++fd)
                close(fd);
            char b;
            if (setpgid(0, group_) == 0)
                while (read(0, &b, 1) != 0 && errno == EINTR) {
                }
            if (getpgrp() == group_)
                kill(0, SIGKILL);
            _exit(0);
        }
        close(fds[0]);
        if (watcher_ > 0)
            watch_fd_ = fds[1];
        else
            close(fds[1]);
    }
    // Ends the script: asked to (the link closed), or at once.
    void end(bool now)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        if (pid_ <= 0)
            return;
        // Given a second to end by itself once its link is closed.
        for (int i = 0; !now && i < 100 && !stopped_(); ++i) {
            if (waitpid(pid_, &reaped_, WNOHANG) == pid_) {
                pid_ = -1;
                kill(-group_, SIGKILL);  // what it left running
                end_watcher();
                return;
            }
            usleep(10000);
        }
        const pid_t pid = pid_;
        pid_ = -1;
        kill(-pid, SIGKILL);
        while (waitpid(pid, &reaped_, 0) < 0 && errno == EINTR) {
        }
        end_watcher();
    }
    void end_watcher()
    {
        if (watch_fd_ >= 0)
            close(watch_fd_);  // the watcher ends the group, itself in it
        watch_fd_ = -1;
        if (watcher_ > 0)
            while (waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
            }
        watcher_ = -1;
    }
    std::function<void()> between_;
    std::function<bool()> stopped_, over_;
    bool abandoned_ = false;
    pid_t pid_ = -1, group_ = -1, watcher_ = -1;
    int fd_ = -1, watch_fd_ = -1;
    int reaped_ = 0;
    std::string ended_ = "the host script ended", broke_;
};

// What the model does, as the image's messages tell it (the last one counts).
enum class model_state { running, paused, stopped, overrun };

// A task overrun stops the model until it is started again: a running
// sequence cannot step meanwhile, nor while the model is paused or stopped.
// `told`, when given, is set once a line of the model's state was read.
model_state model(message_reader &messages, const link &l, model_state now, bool *told = nullptr)
{
    for (const message &m : messages.poll(l).messages) {
        if (m.text.rfind("Task Overrun:", 0) == 0)
            now = model_state::overrun;
        else if (m.text == "Simulation state: RUN")
            now = model_state::running;
        else if (m.text == "Simulation state: PAUSE")
            now = model_state::paused;
        else if (m.text == "Simulation state: STOP")
            now = now == model_state::overrun ? now : model_state::stopped;
        else
            continue;
        if (told)
            *told = true;
    }
    return now;
}

// A stop or removal waits for the model's steps, which a paused model does
// not take: said when the last state message still in the buffer is PAUSE.
std::string steps_held(const link &l)
{
    message_reader all;
    if (model(all, l, model_state::running) != model_state::paused)
        return "";
    return "the model is paused, and a stop or removal waits for its steps: `zkhost state run` starts it";
}

// Why a sequence cannot step: an ended model ends the follow.
bool model_ended(model_state m, uint32_t handle)
{
    if (m == model_state::overrun)
        std::printf("sequence 0x%08X: the model stopped (task overrun): the sequence cannot step\n", handle);
    else if (m == model_state::stopped)
        std::printf("sequence 0x%08X: the model was stopped (zkhost state stop): the sequence cannot step\n", handle);
    return m == model_state::overrun || m == model_state::stopped;
}

// Prints the sequence's output and answers its host calls until it is
// neither running nor paused, the model stopped (or Ctrl-C); its last state.
// A line a sequence printed, every byte of it (a zero among them), ended by
// a newline if it has none.
void print_line(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (text.empty() || text.back() != '\n')
        std::fputc('\n', stdout);
}

// The script of a follow, loaded before anything is started; empty
// without one. Its waits print the sequence's output and hear Ctrl-C.
struct follow_script {
    seq_client &client;
    std::string path;
    bool turn = false;
    host_script host;
    follow_script(watch_context &c, seq_client &cl, uint32_t handle, std::string p)
        : client(cl), path(std::move(p)),
          host([&cl, handle] {
              for (const std::string &text : cl.read_stdout(handle))
                  print_line(text);
              std::fflush(stdout);
          },
               [&c] { return c.stop && *c.stop; })
    {
    }
    ~follow_script()
    {
        if (turn)
            client.give_host_calls_turn();
    }
    // The follower's turn, then the script: false (the reason said) when
    // either is not had. `following`: whether a follow comes at all.
    bool load(bool following)
    {
        if (!following)
            return true;
        if (!(turn = client.take_host_calls_turn())) {
            if (stop_heard())
                std::fprintf(stderr, "zkhost seq: interrupted while waiting for the other follow: nothing was "
                                     "started\n");
            return false;
        }
        if (path.empty())
            return true;
        const std::optional<uint32_t> most = client.hostcall_answer_most();
        std::string why;
        if (most && host.load(path, *most, why))
            return true;
        std::fflush(stdout);
        std::fprintf(stderr, "zkhost seq: the host script %s did not load%s%s\nnothing was started\n", path.c_str(),
                     most ? ":\n" : ": the image's HostCalls pipe is not there", why.c_str());
        return false;
    }
    std::optional<int32_t> call(const hostcall_request &r, std::vector<uint8_t> &reply)
    {
        if (path.empty()) {
            reply.clear();
            return HOSTCALL_NO_SCRIPT;
        }
        // A sequence stopped (or removed) meanwhile no longer waits for the answer.
        return host.call(r.pickle, reply, [this, r] { return !client.waits_for_hostcall(r.handle, r.serial); });
    }
};

int follow(watch_context &c, seq_client &client, uint32_t handle, follow_script &host)
{
    uint32_t state = 0;
    message_reader messages;
    // The buffer keeps the last 32 messages: the line of a model stopped or
    // paused long before may be gone from it, and simState still tells. It
    // takes a session of the command queue with the image's symbols, so it
    // is read only when the buffer holds no such line.
    bool told = false;
    model_state m = model(messages, c.memory, model_state::running, &told);
    // The command queue's turn only if free: a follow holds no other tool.
    std::optional<int32_t> st;
    if (!told && c.memory.try_turn()) {
        st = read_sim_state(c);
        c.memory.give_turn();
    }
    if (st)
        m = *st == 0 ? model_state::stopped : *st == 1 ? model_state::paused : model_state::running;
    bool said_paused = false;
    for (;;) {
        for (const std::string &text : client.read_stdout(handle))
            print_line(text);
        // Output that cannot be written (a full disk) ends the follow; the
        // caller says why. A reader that went away stops it as Ctrl-C does.
        if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && !(c.stop && *c.stop))
            return EXIT_FAILED;
        bool interrupted = false;
        while (auto r = client.next_hostcall()) {
            std::vector<uint8_t> reply;
            const std::optional<int32_t> status = host.call(*r, reply);
            if (!status && !(c.stop && *c.stop))
                continue;  // its sequence no longer waits: the call is not answered
            if (!status) {
                interrupted = true;  // the call stays for the next follower
                break;
            }
            if (const int rc = client.answer_hostcall(*r, *status, reply); rc != 0) {
                std::fflush(stdout);
                std::fprintf(stderr, "zkhost seq: the answer to the host call of sequence 0x%08X was not sent: %s "
                                     "(%d); the call stays for the next follow\n",
                             r->handle, link_reason(rc), rc);
                return EXIT_FAILED;
            }
        }
        const int rc = client.state(handle, state);
        if (rc != 0 && client.removed(handle)) {
            // By another zkhost, or by the host script: its pipes are not served any more.
            for (const std::string &text : client.read_stdout(handle))
                print_line(text);
            std::printf("sequence 0x%08X: removed\n", handle);
            return EXIT_FAILED;
        }
        if (rc != 0)
            return rpc_failed(rc);
        if (interrupted || (state != 4 && state != 5) || (c.stop && *c.stop))
            break;
        m = model(messages, c.memory, m);
        if (model_ended(m, handle))
            return EXIT_FAILED;
        // Paused, the sequence waits.
        if (m == model_state::paused && !said_paused)
            std::printf("sequence 0x%08X: the model is paused: the sequence waits until it runs again (`zkhost "
                        "state run`)\n",
                        handle);
        said_paused = m == model_state::paused;
        std::fflush(stdout);
        if (c.step)
            c.step();
        else
            usleep(20000);
    }
    // The image ships one message per background pass: the last ones of an
    // ended sequence may still come (one that runs on, left by Ctrl-C, would
    // never be quiet). Quiet for ten looks and while the image had 200 ms.
    const bool ended = state != 4 && state != 5;
    image_wait quiet_time(c.memory, 200);
    for (int quiet = 0; ended && (quiet < 10 || !quiet_time.over()); ++quiet) {
        for (const std::string &text : client.read_stdout(handle)) {
            print_line(text);
            quiet = 0;
            quiet_time.restart();
        }
        if (c.step)
            c.step();
        else
            usleep(20000);
    }
    // The model's stop also stops its sequences: say why this one ended.
    if (state == 3)
        model_ended(model(messages, c.memory, m), handle);
    std::printf("sequence 0x%08X: %s (%u)\n", handle, sequence_state_text(state), state);
    if (state == 2) {
        sequence_exception e;
        if (client.last_exception(handle, e) == 0)
            std::printf("%s%s: %s\n", e.traceback.c_str(), e.name.c_str(), e.value.c_str());
    }
    return state == 1 ? EXIT_OK : EXIT_FAILED;
}

struct options {
    std::vector<std::string> positional;
    std::string zud, archive, args, description, host_script;
    int32_t channel = 0, priority = 0;
    bool follow = false, has_args = false;
};

bool parse(const std::vector<std::string> &a, options &o, std::string &error)
{
    for (size_t i = 1; i < a.size(); ++i) {
        const std::string &s = a[i];
        auto value = [&](std::string &into) {
            if (i + 1 >= a.size()) {
                error = s + " needs a value";
                return false;
            }
            into = a[++i];
            // An empty file name would be taken for none (the default file, no script), unsaid.
            if (into.empty() && (s == "--zud" || s == "--archive" || s == "--host-script")) {
                error = s + " takes a file name, not an empty one";
                return false;
            }
            return true;
        };
        std::string v;
        if (s == "--zud") {
            if (!value(o.zud))
                return false;
        } else if (s == "--archive") {
            if (!value(o.archive))
                return false;
        } else if (s == "--args") {
            if (!value(o.args))
                return false;
            o.has_args = true;
        } else if (s == "--description") {
            if (!value(o.description))
                return false;
        } else if (s == "--host-script") {
            if (!value(o.host_script))
                return false;
        } else if (s == "--channel" || s == "--priority") {
            if (!value(v))
                return false;
            auto n = parse_int(v);
            if (!n || (s == "--channel" && *n != 0 && *n != 1)) {
                error = s + ": \"" + v + "\" is no " + (s == "--channel" ? "channel (0 or 1)" : "number");
                return false;
            }
            (s == "--channel" ? o.channel : o.priority) = *n;
        } else if (s == "--follow") {
            o.follow = true;
        } else if (s.rfind("--", 0) == 0) {
            error = "unknown option \"" + s + "\"";
            return false;
        } else {
            o.positional.push_back(s);
        }
    }
    return true;
}

// The runtime's answers to commands 8-10 (anything else negative is the link's).
bool runtime_answer(int32_t rc) { return rc <= -8200 && rc >= -8263; }

// The runtime's codes that get words of their own.
constexpr int32_t ERR_INVALID_STATE = -8204, ERR_NO_DYNAMIC_VALUE = -8262;

// The runtime's registry entry runs once `seq load` has started the interpreter.
bool interpreter_started(const link &l)
{
    for (const registry_entry &e : read_registry(l).entries)
        if (e.id == VCM_RUNTIME)
            return e.status == 1;
    return false;
}

// The registry lists a sequence of that handle.
bool listed(seq_client &client, uint32_t handle)
{
    for (const auto &[h, name] : client.sequences())
        if (h == handle)
            return true;
    return false;
}

// seq dynvars: every dynamic variable; seq dynvar NAME [VALUE]: its DynamicValue
// read (as the PC's CPython shows it) or written (a pickle file or a literal).
int dynamic_variables(seq_client &client, const std::string &sub, const options &o)
{
    int32_t count = 0;
    int rc = client.dynvar_count(count);
    if (rc != 0)
        return rpc_failed(rc);
    std::vector<dynvar_info> all;
    for (int32_t i = 0; i < count; ++i) {
        dynvar_info d;
        rc = client.dynvar(i, d);
        if (rc == 0)
            all.push_back(d);
        else if (!runtime_answer(rc))
            return rpc_failed(rc);
    }
    if (sub == "dynvars") {
        for (const dynvar_info &d : all)
            std::printf("0x%08X  %-24s %s\n", d.handle, d.name.c_str(), d.sequence.c_str());
        return EXIT_OK;
    }
    if (o.positional.empty() || o.positional.size() > 2)
        return usage_error("dynvar needs a NAME and, to write it, a VALUE");
    const dynvar_info *d = nullptr;
    for (const dynvar_info &v : all)
        if (v.name == o.positional[0])
            d = &v;  // the newest of that name
    if (!d) {
        std::printf("dynvar: no dynamic variable \"%s\"\n", o.positional[0].c_str());
        return EXIT_FAILED;
    }
    std::string error;
    std::vector<uint8_t> pickle;
    if (o.positional.size() == 2) {
        if (!argument_pickle(o.positional[1], pickle, error))
            return usage_error(error);
        rc = client.dynvar_set(d->handle, pickle);
        return rc < 0 && !runtime_answer(rc) ? rpc_failed(rc, &client) : report_result("dynvar", rc);
    }
    rc = client.dynvar_get(d->handle, pickle);
    if (rc < 0 && !runtime_answer(rc))
        return rpc_failed(rc);
    if (rc == ERR_NO_DYNAMIC_VALUE) {
        std::fprintf(stderr, "dynvar: %s has no value yet (%d)\n", d->name.c_str(), rc);
        return EXIT_FAILED;
    }
    if (rc != 0)
        return report_result("dynvar", rc);
    std::vector<uint8_t> text;
    if (!helper({"repr"}, text, error, pickle)) {
        std::fprintf(stderr, "zkhost seq: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    std::printf("%s = %s\n", d->name.c_str(), std::string(text.begin(), text.end()).c_str());
    return EXIT_OK;
}

}  // namespace

std::string zkhost_python27()
{
    if (const char *e = std::getenv("ZKHOST_PYTHON27"); e && *e)
        return e;
#ifdef ZKHOST_PYTHON27
    return ZKHOST_PYTHON27;
#else
    return "python2.7";
#endif
}

namespace {

// An image whose application has ended (a fatal exception) serves no
// command: a wait for its answer ends at once.
struct image_ended {
    std::string why;
};

std::function<void()> interruptible(const watch_context &c)
{
    return [&c, since = std::chrono::steady_clock::time_point{}]() mutable {
        if (std::string ended = application_ended(c.memory); !ended.empty())
            throw image_ended{std::move(ended)};
        if (c.stop && *c.stop) {
            const auto now = std::chrono::steady_clock::now();
            if (since == std::chrono::steady_clock::time_point{})
                since = now;
            else if (now - since > std::chrono::milliseconds(250))
                throw interrupted{};
        }
        if (c.step)
            c.step();
        else
            usleep(1000);
    };
}

// The output of removed sequences, what their cleanup (finally clauses,
// finalizers) printed as they went among it, up to the image's mark that
// each one's output is all on its pipe. A sequence that stays (still
// importing) has no such mark and is not waited for.
void print_cleanup_output(watch_context &c, seq_client &client, std::vector<uint32_t> handles)
{
    const auto step = interruptible(c);
    image_wait bound(c.memory, c.timeout_ms);
    while (!handles.empty()) {
        for (auto h = handles.begin(); h != handles.end();) {
            const std::optional<bool> done = client.removal_output_done(*h);  // before the read: all is there
            for (const std::string &text : client.read_stdout(*h))
                print_line(text);
            h = !done || *done ? handles.erase(h) : h + 1;
        }
        std::fflush(stdout);
        if (handles.empty())
            break;
        if (bound.over()) {
            std::fprintf(stderr, "zkhost seq: the cleanup of sequence 0x%08X still runs: what it prints is not "
                                 "shown\n", handles.front());
            return;
        }
        step();
    }
}

int seq_command(watch_context &c, const std::vector<std::string> &args)
{
    if (args.empty())
        return usage_error("name a subcommand: load, create, start, follow, stop, pause, continue, state, exception, "
                           "remove, list, dynvars, dynvar");
    options o;
    std::string error;
    if (!parse(args, o, error))
        return usage_error(error);
    // The host script's process reads it by name: a FIFO would block it.
    if (!o.host_script.empty() && !is_regular_file(o.host_script, error))
        return usage_error(error + "; nothing was sent");
    const std::string &sub = args[0];
    static const char *const subcommands[] = {"load",  "create",    "start",  "follow", "stop",    "pause", "continue",
                                              "state", "exception", "remove", "list",   "dynvars", "dynvar"};
    if (std::none_of(std::begin(subcommands), std::end(subcommands), [&](const char *k) { return sub == k; }))
        return usage_error("unknown subcommand \"" + sub +
                           "\" (load, create, start, follow, stop, pause, continue, state, exception, remove, "
                           "list, dynvars, dynvar)");
    seq_client client(c.memory, interruptible(c), c.timeout_ms);
    // Each cause of a slow answer is said once: a follow makes many calls.
    client.on_waiting([&c, said = 0u](int64_t had_ms) mutable {
        const std::optional<link::instance> &image = c.memory.image_instance();
        const int pid = image ? int(image->pid) : 0;
        const std::string held = steps_held(c.memory);
        const unsigned cause = pid && process_stopped(pid) ? 1 : had_ms < 500 ? 2 : !held.empty() ? 4 : 8;
        if (said & cause)
            return;
        said |= cause;
        std::string why;
        if (cause == 1)
            why = "the image (process " + std::to_string(pid) + ") is stopped: `kill -CONT " + std::to_string(pid) +
                  "` lets it go on";
        else if (cause == 2)
            why = "the image ran only " + std::to_string(had_ms) + " ms of that second: the host is short of "
                  "processor time (the wait counts only the time in which the image could run)";
        else if (cause == 4)
            why = held;
        else
            why = "its runtime serves the commands one at a time, and a create, import, removal or stop in progress "
                  "holds the next (each up to 8 s of board time), as does a start whose data stream is still filling "
                  "(up to 20 s: run `zkhost stream` first)";
        std::fprintf(stderr, "zkhost seq: no answer from the image after 1 s, still waiting: %s\n", why.c_str());
    });
    // An image still starting has no runtime yet: it is waited for.
    if (!wait_while_starting(c, [&] { return client.ready(); })) {
        if (stop_heard())
            throw interrupted{};
        if (std::string ended = application_ended(c.memory); !ended.empty())
            throw image_ended{std::move(ended)};
        std::fprintf(stderr, "zkhost seq: %s\n",
                     image_starting(c.memory) ? "the image is still starting" : client.problem().c_str());
        return EXIT_FAILED;
    }

    // Before `seq load` the runtime holds no sequence nor dynamic variable:
    // an empty list would read as a runtime without any.
    if ((sub == "list" || sub == "dynvars" || sub == "dynvar") && !interpreter_started(c.memory)) {
        // An image that has ended takes no `seq load` either.
        if (std::string ended = application_ended(c.memory); !ended.empty())
            throw image_ended{std::move(ended)};
        std::fprintf(stderr, "zkhost seq: %s: the interpreter is not started, run `seq load` first\n", sub.c_str());
        return EXIT_FAILED;
    }
    if (sub == "list") {
        // A state the image did not give fails the list, as any command
        // without its answer: what was listed before it stays on the screen.
        for (auto &[handle, name] : client.sequences()) {
            uint32_t state = 0;
            const int rc = client.state(handle, state);
            if (rc != 0) {
                std::fflush(stdout);
                std::fprintf(stderr, "zkhost seq: list: no state for 0x%08X %s\n", handle, name.c_str());
                return rpc_failed(rc);
            }
            if (state == 9)  // answered, so no create runs: its archive never came
                std::printf("0x%08X  %-20s created, never imported (its archive did not arrive): `seq remove` it\n",
                            handle, name.c_str());
            else
                std::printf("0x%08X  %-20s %s\n", handle, name.c_str(), sequence_state_text(state));
        }
        return EXIT_OK;
    }
    if (sub == "dynvars" || sub == "dynvar")
        return dynamic_variables(client, sub, o);
    if (sub == "load") {
        // A description of another build names other addresses.
        if (c.image.empty())
            return usage_error("load needs the image's executable (--image PATH) to check that it is the build that "
                               "runs");
        image_variables image;
        if (!image.load(c.image, error)) {
            std::fprintf(stderr, "zkhost seq: %s\n", error.c_str());
            return EXIT_FAILED;
        }
        if (!same_build(c, image.symbols()))
            return EXIT_FAILED;
        std::string zud = o.zud.empty() && !c.image.empty() ? c.image + ".zud" : o.zud;
        std::vector<uint8_t> description, archive;
        if (zud.empty())
            return usage_error("no variable description to send (--zud FILE)");
        if (!read_file(zud, description, error) || (!o.archive.empty() && !read_file(o.archive, archive, error)))
            return usage_error(error);
        if (description.empty())
            return usage_error("no variable description to send (--zud FILE; " + zud + " is empty)");
        // The image gives its reason for a refusal as a message of the runtime.
        message_reader messages;
        messages.poll(c.memory);
        int32_t result = 0;
        const int rc = client.access_board(description, archive, result);
        if (rc != 0)
            return rpc_failed(rc);
        std::string why;
        for (const message &m : messages.poll(c.memory).messages)
            if (m.module == RUNTIME_MODULE && m.cls >= 2)
                why = trimmed(m.text);
        return report_result("load", result, result ? why : "");
    }
    if (sub == "create") {
        if (o.positional.size() != 1)
            return usage_error("create needs one FILE.py or ARCHIVE.zip");
        std::vector<uint8_t> archive, pickle;
        if (!sequence_archive(o.positional[0], archive, error) || (o.has_args && !argument_pickle(o.args, pickle, error)))
            return usage_error(error);
        if (archive.size() > FILE_LIMIT)
            return usage_error(o.positional[0] + " makes an archive of " + std::to_string(archive.size()) +
                               " bytes: the image takes at most " + std::to_string(FILE_LIMIT) + "; nothing was sent");
        // The runtime takes the module's name from the file name after the last backslash.
        std::string file = o.positional[0];
        const size_t slash = file.find_last_of('/');
        if (slash != std::string::npos)
            file = file.substr(slash + 1);
        if (ends_with(file, ".zip"))
            file = file.substr(0, file.size() - 4) + ".py";
        int32_t result = 0;
        uint32_t handle = 0;
        const int rc = client.create(file, pickle, o.description, o.channel, o.priority, archive, result, handle);
        if (rc != 0)
            return rpc_failed(rc, &client);
        if (int32_t(handle) == -1) {
            std::fprintf(stderr, "create: refused (%d)%s%s\n", result, *runtime_reason(result) ? ": " : "",
                        result == ERR_INVALID_STATE ? "the interpreter is not started, run `seq load` first"
                                                    : runtime_reason(result));
            return EXIT_FAILED;
        }
        std::printf("sequence 0x%08X created%s\n", handle,
                    result ? (" but its import failed (" + std::to_string(result) + ")").c_str() : "");
        // The import's exception says why.
        sequence_exception e;
        if (result != 0 && client.last_exception(handle, e) == 0 && !e.name.empty())
            std::printf("%s: %s\n", e.name.c_str(), e.value.c_str());
        return result == 0 ? EXIT_OK : EXIT_FAILED;
    }
    if (sub == "remove") {
        if (o.positional.size() != 1)
            return usage_error("remove needs a HANDLE or all");
        auto handle = o.positional[0] == "all" ? std::optional<uint32_t>(0xFFFFFFFFu) : parse_handle(o.positional[0]);
        if (!handle)
            return usage_error("\"" + o.positional[0] + "\" is no handle");
        // The runtime reads the handle -1 as every sequence: a number is never that.
        if (*handle == 0xFFFFFFFFu && o.positional[0] != "all") {
            std::fprintf(stderr, "zkhost seq: no sequence 0xFFFFFFFF on the image (`seq remove all` removes every "
                                 "one)\n");
            return EXIT_FAILED;
        }
        std::vector<uint32_t> removed;
        if (*handle != 0xFFFFFFFFu)
            removed.push_back(*handle);
        else
            for (const auto &s : client.sequences())
                removed.push_back(s.first);
        int32_t result = 0;
        const int rc = client.global_command(GL_REMOVE, int32_t(*handle), result);
        if (rc != 0)
            return rpc_failed(rc);
        print_cleanup_output(c, client, removed);
        return report_result("remove", result);
    }

    if (o.positional.size() != 1)
        return usage_error(sub + " needs one HANDLE (the number create printed)");
    auto handle = parse_handle(o.positional[0]);
    if (!handle)
        return usage_error("\"" + o.positional[0] + "\" is no handle");
    if (!listed(client, *handle)) {
        std::fprintf(stderr, "zkhost seq: no sequence 0x%08X on the image (`seq list` shows the handles)\n", *handle);
        return EXIT_FAILED;
    }
    const struct {
        const char *name;
        int32_t command;
    } commands[] = {{"start", SEQ_START}, {"stop", SEQ_STOP}, {"pause", SEQ_PAUSE}, {"continue", SEQ_CONTINUE}};
    for (const auto &cmd : commands) {
        if (sub != cmd.name)
            continue;
        std::vector<uint8_t> pickle;
        if (o.has_args && !argument_pickle(o.args, pickle, error))
            return usage_error(error);
        int32_t result = 0;
        // The state before a start tells its refused transition (from an
        // error) from a preparation that failed (into one).
        uint32_t before = 0;
        if (cmd.command == SEQ_START) {
            if (const int rc = client.state(*handle, before); rc != 0)
                return rpc_failed(rc);
        }
        // The host script is read first: one that does not load starts nothing.
        const bool follows = o.follow && cmd.command == SEQ_START;
        follow_script host(c, client, *handle, o.host_script);
        if (!host.load(follows))
            return EXIT_FAILED;
        // The image says in a message why it could not unpickle --args.
        message_reader messages;
        if (o.has_args)
            messages.poll(c.memory);
        if (follows) {
            client.announce_reader(*handle);  // its first lines are kept for the follow
            client.drop_earlier_hostcalls(*handle);
        }
        const int rc = client.sequence_command(*handle, cmd.command, pickle, result);
        if (rc != 0)
            return rpc_failed(rc, &client);
        // A start whose preparation failed left its exception.
        std::string why;
        uint32_t state = 0;
        sequence_exception e;
        if (result == ERR_INVALID_STATE && cmd.command == SEQ_START && before == 2)
            why = "the sequence is in error since an earlier run, which a start does not leave (`seq exception` "
                  "shows why; `seq remove` it and create it again)";
        else if (result != 0 && cmd.command == SEQ_START && client.state(*handle, state) == 0 && state == 2 &&
                 client.last_exception(*handle, e) == 0 && !e.name.empty())
            why = e.name + ": " + e.value;
        else if (result == ERR_INVALID_STATE && cmd.command == SEQ_START && o.has_args)
            why = unpickling_refused(messages.poll(c.memory), o.args);
        if (result == -8204 && cmd.command == SEQ_STOP)
            why = steps_held(c.memory);
        const int status = report_result(cmd.name, result, why);
        return status == EXIT_OK && follows ? follow(c, client, *handle, host) : status;
    }
    if (sub == "follow") {
        follow_script host(c, client, *handle, o.host_script);
        return host.load(true) ? follow(c, client, *handle, host) : EXIT_FAILED;
    }
    if (sub == "state") {
        sequence_info info;
        const int rc = client.info(*handle, info);
        if (rc != 0)
            return rpc_failed(rc);
        std::printf("%s (%s): %s (%u), channel %d, priority %d, %llu steps run, %.3f s active\n", info.name.c_str(),
                    info.file_name.c_str(), sequence_state_text(info.state), info.state, info.channel, info.priority,
                    static_cast<unsigned long long>(info.step_ns ? info.running_ns / info.step_ns : 0),
                    double(info.active_ns) / 1e9);
        return EXIT_OK;
    }
    if (sub == "exception") {
        sequence_exception e;
        const int rc = client.last_exception(*handle, e);
        if (rc != 0)
            return rpc_failed(rc);
        if (e.name.empty()) {
            std::printf("no exception\n");
            return EXIT_OK;
        }
        std::printf("%s%s: %s\n", e.traceback.c_str(), e.name.c_str(), e.value.c_str());
        return EXIT_OK;
    }
    return usage_error("unknown subcommand \"" + sub + "\"");
}

}  // namespace

int zkhost_seq(watch_context &c, const std::vector<std::string> &args)
{
    try {
        return seq_command(c, args);
    } catch (const interrupted &i) {
        // The call may lie in the pipe already: an image that runs again carries it out.
        if (stop_is_image_end())
            std::fprintf(stderr, "zkhost seq: the image ended while waiting for %s\n",
                         i.what ? i.what : "the image's answer");
        else if (i.what)
            std::fprintf(stderr, "zkhost seq: interrupted while waiting for %s\n", i.what);
        else
            std::fprintf(stderr, "zkhost seq: interrupted while waiting for the image's answer (a command it was "
                                 "sent may take effect yet)\n");
        return EXIT_FAILED;
    } catch (const image_ended &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "zkhost seq: %s: it answers no command\n", e.why.c_str());
        return EXIT_FAILED;
    }
}

}  // namespace hostlink
