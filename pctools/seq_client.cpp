#include "pctools/seq_client.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

namespace hostlink {

using namespace seq_layout;

namespace {

uint32_t to_board(uint32_t offset) { return layout::GLOBAL_BASE + offset; }

// What another tool waits for while this one holds a pipe's turn.
constexpr char PIPE_USE[] = "uses the same pipe of the test runtime";

std::string text_of(const std::vector<uint8_t> &b, size_t at, size_t field)
{
    std::string s;
    for (size_t i = at; i < at + field && i < b.size() && b[i]; ++i)
        s.push_back(char(b[i]));
    return s;
}

void put_be32(std::vector<uint8_t> &b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}

}  // namespace

const char *sequence_state_text(uint32_t state)
{
    switch (state) {
    case 0: return "new";
    case 1: return "terminated";
    case 2: return "error";
    case 3: return "stopped";
    case 4: return "running";
    case 5: return "paused";
    case 6: return "removing";
    case 8: return "importing";
    case 9: return "created";
    case 10: return "import timed out";
    case 11: return "starting import";
    default: return "unknown";
    }
}

seq_client::seq_client(link &l, std::function<void()> step, int timeout_ms)
    : l_(l), step_(std::move(step)), timeout_ms_(timeout_ms)
{
}

bool seq_client::ready()
{
    if (global_ && hostcalls_)
        return true;
    registry r = read_registry(l_);
    const registry_entry *runtime = nullptr;
    for (const registry_entry &e : r.entries)
        if (e.id == VCM_RUNTIME)
            runtime = &e;
    if (!runtime) {
        problem_ = "the image has no test runtime (no \"Sequira Module\" in the registry)";
        return false;
    }
    auto g = child_pipe(to_board(runtime->offset), VCM_GLOBAL_CONTROL);
    auto h = child_pipe(to_board(runtime->offset), VCM_HOSTCALLS);
    if (!g || !h) {
        if (problem_.empty())
            problem_ = "the test runtime's pipes are not there";
        return false;
    }
    global_.emplace(*g);
    hostcalls_.emplace(*h);
    return true;
}

std::optional<pipe_client> seq_client::child_pipe(uint32_t parent_handle, uint32_t id)
{
    if (parent_handle < layout::GLOBAL_BASE)
        return std::nullopt;
    uint32_t off = parent_handle - layout::GLOBAL_BASE;
    auto child = l_.read32(off + layout::VCM_CHILD);
    for (int guard = 0; child && *child && guard < 64; ++guard) {
        uint32_t c = *child;
        if (l_.read32(c + layout::VCM_ID).value_or(0) == id) {
            uint32_t mem = l_.read32(c + layout::VCM_MEM_OFFS).value_or(0);
            if (!mem)
                break;
            pipe_client p(l_, to_board(mem));
            if (!p.valid()) {
                problem_ = p.problem();
                return std::nullopt;
            }
            return p;
        }
        child = l_.read32(c + layout::VCM_SIBLING);
    }
    problem_ = "no pipe " + std::to_string(id) + " under the entry";
    return std::nullopt;
}

bool seq_client::removed(uint32_t handle) const
{
    if (handle < layout::GLOBAL_BASE)
        return false;
    const uint32_t off = handle - layout::GLOBAL_BASE;
    return l_.read32(off + layout::VCM_ID).value_or(0) == VCM_SEQUENCE &&
           l_.read32(off + layout::VCM_STATUS).value_or(0) == 2;
}

std::optional<pipe_client> seq_client::control_pipe(uint32_t handle)
{
    if (removed(handle)) {
        problem_ = "the sequence was removed";
        return std::nullopt;
    }
    return child_pipe(handle, VCM_SCRIPT_CONTROL);
}

namespace {

void wait_with(const std::function<void()> &step)
{
    if (step)
        step();
    else
        usleep(1000);
}

}  // namespace

int send_entries(pipe_client &p, const std::vector<std::vector<uint8_t>> &entries, bool whole,
                 const std::function<void()> &step, int timeout_ms)
{
    image_wait bound(p.to_target().memory(), timeout_ms);
    if (whole) {
        int rc;
        while ((rc = p.to_target().send_all(entries)) == pipe_layout::EMPTY_OR_FULL) {
            if (bound.over())
                return pipe_layout::RPC_TIMEOUT;
            wait_with(step);
        }
        if (rc != pipe_layout::ENTRY_TOO_LARGE)
            return rc < 0 ? rc : 0;
    }
    for (const auto &e : entries) {
        int rc;
        while ((rc = p.to_target().send(e)) == pipe_layout::EMPTY_OR_FULL) {
            if (bound.over())
                return pipe_layout::RPC_TIMEOUT;
            wait_with(step);
        }
        if (rc < 0)
            return rc;
    }
    return 0;
}

int clear_left_over(pipe_client &p, const std::function<void()> &step, int timeout_ms)
{
    using namespace pipe_layout;
    image_wait bound(p.to_target().memory(), timeout_ms);
    auto taken = [&] {
        while (p.to_target().pending() != 0) {
            if (bound.over())
                return false;
            wait_with(step);
        }
        return true;
    };
    // What a tool that is gone queued is taken first.
    if (!taken())
        return RPC_TIMEOUT;
    // A call's identifier alone: the image takes it and then waits for its
    // argument, answering nothing on this pipe meanwhile. Once it is taken,
    // the answer to every call before it has been sent (a create or a
    // removal too: no pipe is served while one runs), and nothing more comes
    // until the argument does: what is there now is all another tool's.
    int rc = rpc_send_call(p, 0, 0, CMD_DYNVAR_INFO, {});
    if (rc < 0)
        return rc;
    if (!taken())
        return RPC_TIMEOUT;
    std::vector<uint8_t> stale;
    while (p.from_target().receive(stale) >= 0) {
    }
    // The argument (an index no variable has), and a call of its own behind
    // it: an image that stopped waiting for the argument (the tool held up
    // for 10 s of board time) drops it and answers only the second, which
    // tells itself apart by its result 0.
    std::vector<uint8_t> call;
    for (uint32_t w : {0u, 0u, CMD_PYTHON_VERSION})
        put_be32(call, w);
    auto entries = rpc_entries({rpc_value::d(-1)});
    entries.push_back(std::move(call));
    const int left = bound.left_ms();
    if ((rc = send_entries(p, entries, true, step, left)) < 0)
        return rc;
    rpc_values out;
    if ((rc = rpc_receive_values(p, "%d", out, step, left)) < 0)
        return rc;
    if (out[0].i != 0 && (rc = rpc_receive_values(p, "%p %d", out, step, left)) < 0)
        return rc;
    if ((rc = rpc_receive_values(p, "%u", out, step, left)) < 0)
        return rc;
    return 0;
}

int send_call(pipe_client &p, uint32_t command, const rpc_values &args, const std::function<void()> &step,
              int timeout_ms)
{
    const int rc = rpc_send_call(p, 0, 0, command, args, step, timeout_ms);
    return rc < 0 ? rc : 0;
}

std::optional<seq_client::in_step> seq_client::mark_of(pipe_client &p) const
{
    using namespace pipe_layout;
    if (!p.valid())
        return std::nullopt;
    const uint32_t to = p.to_target().board_address() - layout::GLOBAL_BASE,
                   from = p.from_target().board_address() - layout::GLOBAL_BASE;
    const auto w = l_.read32(to + Q_WRITE), last = l_.read32(to + Q_LAST), reply = l_.read32(from + Q_WRITE);
    if (!w || !last || !reply || p.from_target().pending() != 0)
        return std::nullopt;
    return in_step{to, *w, *last, *reply};
}

int seq_client::resync(pipe_client &p)
{
    // Every writer of the pipe holds its turn, and moves the write index
    // and the last-entry word: both as this tool left them, and the answers
    // where it left them, nobody wrote between.
    if (const auto now = mark_of(p); now && std::find(in_step_.begin(), in_step_.end(), *now) != in_step_.end())
        return 0;
    return clear_left_over(p, step_, timeout_ms_);
}

int seq_client::call(pipe_client &p, uint32_t command, const rpc_values &args, const std::string &reply_format,
                     rpc_values &out, uint32_t owner)
{
    // The image serves no pipe while it creates or imports a sequence: say so
    // once when an answer is slow to come.
    const auto started = std::chrono::steady_clock::now();
    image_wait had(l_, 1000);
    bool told = false;
    const std::function<void()> outer = step_;
    struct owner_removed {};
    step_ = [&] {
        if (owner && removed(owner))
            throw owner_removed{};
        if (!told && waiting_) {
            had.over();  // a look at the image now and then
            if (std::chrono::steady_clock::now() - started > std::chrono::seconds(1)) {
                told = true;
                waiting_(had.given_ms());
            }
        }
        if (outer)
            outer();
        else
            usleep(1000);
    };
    struct restore {
        std::function<void()> &to;
        const std::function<void()> &from;
        ~restore() { to = from; }
    } back{step_, outer};
    const pipe_turn turn(l_, p, PIPE_USE);
    if (!turn.held())
        return out_of_step_on(p, pipe_layout::RPC_TIMEOUT);
    int rc;
    try {
        rc = resync(p);
        if (rc < 0)
            return out_of_step_on(p, rc);
        rc = send_call(p, command, args, step_, timeout_ms_);
        if (rc == pipe_layout::RPC_TOO_LARGE)
            too_large_ = {rpc_call_room(args), p.to_target().capacity()};
        if (rc == 0 && !reply_format.empty())
            rc = rpc_receive_values(p, reply_format, out, step_, timeout_ms_);
    } catch (const owner_removed &) {
        // Removed while the call waited: no answer comes.
        problem_ = "the sequence was removed";
        rc = -1;
    }
    return out_of_step_on(p, rc);
}

int seq_client::out_of_step_on(pipe_client &p, int rc)
{
    // A call not sent whole or not answered whole (given up, a wrong size)
    // may still be answered: the pipe is brought into step again before the
    // next call on it.
    const uint32_t key = p.to_target().board_address() - layout::GLOBAL_BASE;
    std::erase_if(in_step_, [&](const in_step &m) { return m.pipe == key; });
    if (const auto now = mark_of(p); rc >= 0 && now)
        in_step_.push_back(*now);
    return rc;
}

int seq_client::runtime_call(uint32_t command, const rpc_values &args, const std::string &reply_format,
                             rpc_values &out)
{
    if (!ready())
        return -1;
    return call(*global_, command, args, reply_format, out);
}

int seq_client::send_file(const std::vector<uint8_t> &file)
{
    // Each entry names its transfer and its place in the file: what a tool
    // that died half way left in the pipe is never taken for this file, nor
    // this tool's next command for the rest of the dead one's.
    static std::random_device entropy;
    uint32_t identity = 0;
    while (identity == 0)
        identity = entropy();
    std::vector<std::vector<uint8_t>> chunks;
    for (size_t at = 0; at < file.size(); at += FILE_CHUNK) {
        const size_t end = std::min(file.size(), at + FILE_CHUNK);
        std::vector<uint8_t> entry;
        for (uint32_t word : {FILE_ENTRY_MAGIC, identity, uint32_t(at)})
            put_be32(entry, word);
        entry.insert(entry.end(), file.begin() + long(at), file.begin() + long(end));
        chunks.push_back(std::move(entry));
    }
    return send_entries(*global_, chunks, false, step_, timeout_ms_);
}

int seq_client::access_board(const std::vector<uint8_t> &zud, const std::vector<uint8_t> &archive, int32_t &error)
{
    if (!ready())
        return -1;
    // The call, both files and the answer: one exchange.
    const pipe_turn turn(l_, *global_, PIPE_USE);
    if (!turn.held())
        return pipe_layout::RPC_TIMEOUT;
    rpc_values out;
    int rc = call(*global_, CMD_ACCESS_BOARD, {rpc_value::d(int32_t(zud.size())), rpc_value::d(int32_t(archive.size()))},
                  "", out);
    if (rc >= 0)
        rc = send_file(zud);
    if (rc >= 0)
        rc = send_file(archive);
    if (rc >= 0)
        rc = rpc_receive_values(*global_, "%d", out, step_, timeout_ms_);
    if (out_of_step_on(*global_, rc) < 0)
        return rc;
    error = int32_t(out[0].i);
    return 0;
}

int seq_client::create(const std::string &file_name, const std::vector<uint8_t> &creation_args,
                       const std::string &description, int32_t channel, int32_t priority,
                       const std::vector<uint8_t> &archive, int32_t &error, uint32_t &handle)
{
    if (!ready())
        return -1;
    rpc_values out;
    rpc_values args{rpc_value::r({file_name.begin(), file_name.end()}), rpc_value::r(creation_args),
                    rpc_value::r({description.begin(), description.end()}), rpc_value::d(channel),
                    rpc_value::d(priority), rpc_value::d(int32_t(archive.size()))};
    const pipe_turn turn(l_, *global_, PIPE_USE);
    if (!turn.held())
        return pipe_layout::RPC_TIMEOUT;
    int rc = call(*global_, CMD_CREATE, args, "", out);
    if (rc >= 0)
        rc = send_file(archive);
    if (rc >= 0)
        rc = rpc_receive_values(*global_, "%d %d", out, step_, timeout_ms_);
    if (out_of_step_on(*global_, rc) < 0)
        return rc;
    error = int32_t(out[0].i);
    handle = uint32_t(out[1].i);
    return 0;
}

int seq_client::sequence_command(uint32_t handle, int32_t command, const std::vector<uint8_t> &argument,
                                 int32_t &result)
{
    auto p = control_pipe(handle);
    if (!p)
        return -1;
    const std::string format = argument.empty() ? "" : "%r";
    rpc_values args{rpc_value::d(command), rpc_value::r({format.begin(), format.end()})};
    if (!argument.empty())
        args.push_back(rpc_value::r(argument));
    rpc_values out;
    int rc = call(*p, CMD_PROCESS, args, "%d", out, handle);
    if (rc < 0)
        return rc;
    result = int32_t(out[0].i);
    return 0;
}

int seq_client::global_command(int32_t command, int32_t argument, int32_t &result)
{
    if (!ready())
        return -1;
    const std::string format = command == GL_REMOVE ? "%d" : "";
    rpc_values args{rpc_value::d(command), rpc_value::r({format.begin(), format.end()})};
    if (command == GL_REMOVE)
        args.push_back(rpc_value::d(argument));
    rpc_values out;
    int rc = call(*global_, CMD_PROCESS, args, "%d", out);
    if (rc < 0)
        return rc;
    result = int32_t(out[0].i);
    return 0;
}

int seq_client::state(uint32_t handle, uint32_t &state)
{
    auto p = control_pipe(handle);
    if (!p)
        return -1;
    rpc_values out;
    int rc = call(*p, CMD_STATE, {}, "%d %u", out, handle);
    if (rc < 0)
        return rc;
    state = uint32_t(out[1].i);
    return int32_t(out[0].i);
}

int seq_client::info(uint32_t handle, sequence_info &s)
{
    auto p = control_pipe(handle);
    if (!p)
        return -1;
    rpc_values out;
    int rc = call(*p, CMD_SEQUENCE_INFO, {}, "%d %p", out, handle);
    if (rc < 0)
        return rc;
    const auto &w = out[1].words;
    if (out[0].i != 0 || w.size() != INFO_WORDS)
        return out[0].i != 0 ? int(out[0].i) : pipe_layout::RPC_SIZE;
    std::vector<uint8_t> bytes;
    for (uint32_t v : w)
        put_be32(bytes, v);
    s.state = w[0];
    s.name = text_of(bytes, 4, 256);
    s.description = text_of(bytes, 260, 512);
    s.file_name = text_of(bytes, 772, 256);
    s.channel = int32_t(w[257]);
    s.priority = int32_t(w[258]);
    s.running_ns = uint64_t(w[261]) << 32 | w[260];
    s.active_ns = uint64_t(w[263]) << 32 | w[262];
    s.step_ns = uint64_t(w[265]) << 32 | w[264];
    return 0;
}

int seq_client::last_exception(uint32_t handle, sequence_exception &e)
{
    auto p = control_pipe(handle);
    if (!p)
        return -1;
    rpc_values out;
    int rc = call(*p, CMD_EXCEPTION, {}, "%d %r", out, handle);
    if (rc < 0)
        return rc;
    if (out[0].i != 0)
        return int(out[0].i);
    const auto &b = out[1].bytes;
    e.name = text_of(b, 0, 512);
    e.value = text_of(b, 512, 512);
    e.traceback = text_of(b, 1024, 2048);
    return 0;
}

int seq_client::python_version(uint32_t &version)
{
    if (!ready())
        return -1;
    rpc_values out;
    int rc = call(*global_, CMD_PYTHON_VERSION, {}, "%d %u", out);
    if (rc < 0)
        return rc;
    version = uint32_t(out[1].i);
    return int32_t(out[0].i);
}

int seq_client::dynvar_count(int32_t &count)
{
    if (!ready())
        return -1;
    rpc_values out;
    int rc = call(*global_, CMD_DYNVAR_COUNT, {}, "%d %d", out);
    if (rc < 0)
        return rc;
    count = int32_t(out[1].i);
    return int32_t(out[0].i);
}

int seq_client::dynvar(int32_t index, dynvar_info &d)
{
    if (!ready())
        return -1;
    rpc_values out;
    int rc = call(*global_, CMD_DYNVAR_INFO, {rpc_value::d(index)}, "%d %p", out);
    if (rc < 0)
        return rc;
    const auto &w = out[1].words;
    if (out[0].i != 0 || w.size() != DYNVAR_INFO_WORDS)
        return out[0].i != 0 ? int(out[0].i) : pipe_layout::RPC_SIZE;
    // The record's bytes: its words, most significant byte first.
    std::vector<uint8_t> bytes;
    for (uint32_t v : w)
        put_be32(bytes, v);
    auto text = [&](size_t at, size_t size) {
        const char *p = reinterpret_cast<const char *>(bytes.data() + at);
        return std::string(p, ::strnlen(p, size));
    };
    d.value_address = w[1];
    d.handle = w[3];
    d.name = text(24, 256);
    d.trc_path = text(792, 512);
    d.sequence = text(1304, 256);
    return 0;
}

int seq_client::dynvar_get(uint32_t handle, std::vector<uint8_t> &pickle)
{
    if (!ready())
        return -1;
    rpc_values out;
    int rc = call(*global_, CMD_DYNVAR_GET, {rpc_value::u(handle)}, "%d%r", out);
    if (rc < 0)
        return rc;
    pickle = out[1].bytes;
    return int32_t(out[0].i);
}

int seq_client::dynvar_set(uint32_t handle, const std::vector<uint8_t> &pickle)
{
    if (!ready())
        return -1;
    rpc_values out;
    int rc = call(*global_, CMD_DYNVAR_SET, {rpc_value::u(handle), rpc_value::r(pickle)}, "%d", out);
    if (rc < 0)
        return rc;
    return int32_t(out[0].i);
}

void seq_client::announce_reader(uint32_t handle)
{
    // One word on the pipe's other direction, which nothing else uses.
    auto p = child_pipe(handle, VCM_STDOUT);
    if (!p)
        return;
    const pipe_turn turn(l_, *p, PIPE_USE);
    if (turn.held() && p->to_target().pending() == 0)
        p->to_target().send(std::vector<uint8_t>(4, 0));
}

std::vector<std::string> seq_client::read_stdout(uint32_t handle)
{
    std::vector<std::string> texts;
    announce_reader(handle);
    auto p = child_pipe(handle, VCM_STDOUT);
    if (!p)
        return texts;
    std::vector<uint8_t> b;
    while (p->from_target().receive(b) >= 0) {
        std::string t(b.begin(), b.end());
        while (!t.empty() && t.back() == '\0')
            t.pop_back();  // an empty message comes as one zero byte
        texts.push_back(t);
    }
    return texts;
}

void seq_client::drop_earlier_hostcalls(uint32_t handle)
{
    stale_.clear();
    if (!ready())
        return;
    // Only what is in the pipe now: a call being written is no earlier one.
    auto cursor = hostcalls_->from_target().read_index();
    rpc_values out;
    while (cursor && rpc_read_values(*hostcalls_, "%u%u%r", out, *cursor, {}, 0) >= 0)
        if (uint32_t(out[0].i) == handle)
            stale_.push_back(uint32_t(out[1].i));
}

bool seq_client::waits_for_hostcall(uint32_t handle, uint32_t serial)
{
    if (std::find(stale_.begin(), stale_.end(), serial) != stale_.end())
        return false;
    // Only the sequence's own state or its removal drops a call: a link
    // that failed leaves it (the image drops an answer it has no sequence for).
    if (removed(handle))
        return false;
    uint32_t state = 0;
    return !(this->state(handle, state) == 0 && state != 4 && state != 5);
}

std::optional<hostcall_request> seq_client::next_hostcall()
{
    for (;;) {
        if (!ready() || hostcalls_->from_target().pending() == 0)
            return std::nullopt;
        // The image sends a call once: it leaves the pipe only when it has been
        // answered, so that a follower that ends before leaves it to the next
        // (an answer sent twice is dropped by its serial).
        queue_view &q = hostcalls_->from_target();
        auto cursor = q.read_index();
        rpc_values out;
        const int rc = cursor ? rpc_read_values(*hostcalls_, "%u%u%r", out, *cursor, step_, timeout_ms_)
                              : pipe_layout::CORRUPT;
        if (rc < 0) {
            if (rc != pipe_layout::CORRUPT)
                q.release_to(*cursor);  // no call's form: dropped
            return std::nullopt;
        }
        // A call of a run that is over (its sequence removed, ended, or
        // started again under the same handle) is nobody's: the image drops
        // its answer, and the script is not asked it.
        if (!waits_for_hostcall(uint32_t(out[0].i), uint32_t(out[1].i))) {
            q.release_to(*cursor);
            continue;
        }
        unanswered_ = {uint32_t(out[1].i), *cursor};
        return hostcall_request{uint32_t(out[0].i), uint32_t(out[1].i), out[2].bytes};
    }
}

namespace {

std::vector<std::vector<uint8_t>> answer_entries(const hostcall_request &r, int32_t status,
                                                 const std::vector<uint8_t> &reply)
{
    return rpc_entries({rpc_value::u(r.handle), rpc_value::u(uint32_t(status)), rpc_value::u(r.serial),
                        rpc_value::r(reply)});
}

}  // namespace

namespace {
uint32_t host_calls_key(pipe_client &p) { return p.from_target().board_address() - layout::GLOBAL_BASE; }
}  // namespace

bool seq_client::take_host_calls_turn()
{
    return ready() && l_.take_pipe_turn(host_calls_key(*hostcalls_), "follows a sequence: one follow at a time "
                                                                       "answers the image's host calls");
}

void seq_client::give_host_calls_turn()
{
    if (ready())
        l_.give_pipe_turn(host_calls_key(*hostcalls_));
}

std::optional<uint32_t> seq_client::hostcall_answer_most()
{
    if (!ready())
        return std::nullopt;
    // The answer's fixed entries and its bytes, in one go into the ring.
    const uint32_t fixed = queue_view::room_of(answer_entries({}, 0, {})), room = hostcalls_->to_target().capacity();
    return room > fixed ? std::optional<uint32_t>((room - fixed) & ~3u) : std::nullopt;
}

int seq_client::answer_hostcall(const hostcall_request &r, int32_t status, const std::vector<uint8_t> &reply)
{
    if (!ready())
        return -1;
    const pipe_turn turn(l_, *hostcalls_, PIPE_USE);
    if (!turn.held())
        return pipe_layout::RPC_TIMEOUT;
    const int rc = send_entries(*hostcalls_, answer_entries(r, status, reply), true, step_, timeout_ms_);
    // An answer not sent leaves the call in the pipe: the sequence still waits for one.
    if (rc == 0 && unanswered_ && unanswered_->first == r.serial) {
        hostcalls_->from_target().release_to(unanswered_->second);
        unanswered_.reset();
    }
    return rc;
}

std::optional<bool> seq_client::removal_output_done(uint32_t handle)
{
    if (!removed(handle))
        return std::nullopt;  // taken by a new sequence, or never removed
    const uint32_t off = handle - layout::GLOBAL_BASE;
    auto child = l_.read32(off + layout::VCM_CHILD);
    for (int guard = 0; child && *child && guard < 64; ++guard) {
        if (l_.read32(*child + layout::VCM_ID).value_or(0) == VCM_STDOUT)
            return l_.read32(*child + layout::VCM_STATUS).value_or(0) == 2;
        child = l_.read32(*child + layout::VCM_SIBLING);
    }
    return std::nullopt;
}

std::vector<std::pair<uint32_t, std::string>> seq_client::sequences()
{
    std::vector<std::pair<uint32_t, std::string>> list;
    registry r = read_registry(l_);
    for (size_t i : r.tree) {
        const registry_entry &e = r.entries[i];
        if (e.id == VCM_SEQUENCE && e.status == 1)
            list.emplace_back(to_board(e.offset), e.name);
    }
    return list;
}

}  // namespace hostlink
