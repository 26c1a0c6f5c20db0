#include "pctools/hostlink.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <set>

#include "platform/endian.h"
#include "platform/file_mapping.h"

namespace hostlink {

// ---- link ----

namespace {

// The instance record at the end of an object of `size` bytes, if it is one.
std::optional<link::instance> read_instance(int fd, uint64_t size)
{
    using namespace layout;
    uint8_t w[16];
    if (size < uint64_t(INSTANCE_RECORD_SIZE) + 0x1000 ||
        pread(fd, w, sizeof w, off_t(size - INSTANCE_RECORD_SIZE)) != ssize_t(sizeof w) ||
        load_be32(w + INSTANCE_WORD_MAGIC) != INSTANCE_MAGIC)
        return std::nullopt;
    return link::instance{load_be32(w + INSTANCE_WORD_PID), load_be64(w + INSTANCE_WORD_STARTED)};
}

// Whether a running image holds its lock on the object (the lock goes with
// the image's process however it ends). A system without these locks
// cannot tell: the image counts as running.
bool image_holds(int fd, uint64_t record_at)
{
    struct flock f{};
    f.l_type = F_RDLCK;
    f.l_whence = SEEK_SET;
    f.l_start = off_t(record_at);
    f.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &f) != 0 || f.l_type != F_UNLCK;
}

std::string shm_name_of(const std::string &name) { return name.empty() || name[0] == '/' ? name : "/" + name; }

}  // namespace

std::unique_ptr<link> link::attach(const std::string &name, std::string &error, bool writable)
{
    std::string shm = shm_name_of(name);
    // Non-blocking: a FIFO of that name would hold the open until a writer came.
    int fd = shm_open(shm.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK, 0);
    if (fd < 0) {
        error = "cannot open host memory \"" + shm + "\": " + std::strerror(errno) +
                " (is the image running with this --host-memory name?)";
        return nullptr;
    }
    struct stat st{};
    if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        error = "host memory \"" + shm + "\" is no shared-memory object (a FIFO, a device or a directory)";
        close(fd);
        return nullptr;
    }
    if (fstat(fd, &st) != 0 || st.st_size < 0x1000) {
        error = "host memory \"" + shm + "\" is too small to hold a configuration block";
        close(fd);
        return nullptr;
    }
    const std::optional<instance> inst = read_instance(fd, uint64_t(st.st_size));
    const uint64_t record_at = inst ? uint64_t(st.st_size) - layout::INSTANCE_RECORD_SIZE : 0;
    // A name a killed image left: its memory stands still, no one answers.
    if (inst && !image_holds(fd, record_at)) {
        error = "no image runs on host memory \"" + shm.substr(1) + "\": the image that used it (process " +
                std::to_string(inst->pid) + ") has ended";
        close(fd);
        return nullptr;
    }
    const uint64_t board_size = inst ? record_at : uint64_t(st.st_size);
    uint32_t size = uint32_t(std::min<uint64_t>(board_size, 0xFFFFFFFFu));
    void *p = mmap(nullptr, size, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        error = "cannot map host memory \"" + shm + "\": " + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    // Cut short under the tool (the image's end, another program), its pages
    // would raise SIGBUS: the tool's handler asks here (platform/file_mapping.h).
    const std::string what = "the host memory \"" + shm.substr(1) + "\" (/dev/shm" + shm + ")";
    board::file_mapping_add(p, size, fd, what.c_str(), 0);
    auto l = std::make_unique<link>(p, size, writable);
    l->owns_ = true;
    l->fd_ = fd;  // kept for take_turn and the image's lock
    l->name_ = shm;
    l->instance_ = inst;
    l->record_at_ = record_at;
    return l;
}

namespace {

// What /proc says of a process after its name: "S ppid ..." (its state
// first); empty when there is no such process.
std::string stat_of(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *st = std::fopen(path, "r");
    if (!st)
        return {};
    char line[512] = {};
    const size_t n = std::fread(line, 1, sizeof line - 1, st);
    std::fclose(st);
    // "pid (name) S ...": a name may hold ')', the state follows the last.
    const char *close = std::strrchr(line, ')');
    return close && close + 2 < line + n ? std::string(close + 2, size_t(line + n - (close + 2))) : std::string();
}

// The process that holds the turn, and whether it is stopped (SIGSTOP, Ctrl-Z):
// a stopped holder keeps every other tool waiting until it goes on or ends.
struct turn_holder {
    pid_t pid = 0;
    bool stopped = false;
    bool operator!=(const turn_holder &o) const { return pid != o.pid || stopped != o.stopped; }
};

turn_holder holder_of(int fd, const struct flock &want)
{
    struct flock f = want;
    if (fcntl(fd, F_GETLK, &f) != 0 || f.l_type == F_UNLCK)
        return {};
    return {f.l_pid, process_stopped(f.l_pid)};
}

}  // namespace

bool process_stopped(pid_t pid)
{
    const std::string st = stat_of(pid);
    return !st.empty() && (st[0] == 'T' || st[0] == 't');
}

namespace {

// The image process's state and CPU time from /proc; nothing once it is gone.
std::optional<image_chance::look> look_at(pid_t pid)
{
    // utime and stime are the 12th and 13th fields after the state.
    const std::string st = stat_of(pid);
    unsigned long long utime = 0, stime = 0;
    if (st.empty() ||
        std::sscanf(st.c_str() + 1, "%*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return std::nullopt;
    return image_chance::look{st[0] == 'R' || st[0] == 'T' || st[0] == 't', utime + stime};
}

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

image_chance::image_chance(const link &l)
    : image_chance(
          [&l]() -> std::optional<look> {
              const auto &inst = l.image_instance();
              if (!inst)
                  return std::nullopt;
              auto k = look_at(pid_t(inst->pid));
              if (k)
                  k->progress += l.read32(layout::CFG_BACKGROUND_LOOP_COUNTER).value_or(0);
              return k;
          },
          steady_ms)
{
}

image_chance::image_chance(std::function<std::optional<look>()> look, std::function<int64_t()> now_ms)
    : look_(std::move(look)), now_ms_(std::move(now_ms)), last_ms_(now_ms_())
{
}

void image_chance::restart()
{
    last_ms_ = now_ms_();
    held_ms_ = given_ms_ = 0;
}

int64_t image_chance::given_ms()
{
    const int64_t now = now_ms_(), passed = now - last_ms_;
    last_ms_ = now;
    const std::optional<look> k = look_();
    if (!k) {
        given_ms_ += passed;
        return given_ms_;
    }
    const bool moved = progress_ && *progress_ != k->progress;
    progress_ = k->progress;
    if (moved || !k->held_back) {
        // What it did shows it ran, though perhaps only in a burst at the end of a hold.
        given_ms_ += std::min(held_ms_ + passed, BURST_MS);
        held_ms_ = 0;
    } else {
        held_ms_ += passed;
    }
    return given_ms_;
}

image_wait::image_wait(const link &l, int timeout_ms) : image_wait(image_chance(l), timeout_ms) {}

image_wait::image_wait(image_chance chance, int timeout_ms)
    : chance_(std::move(chance)), timeout_ms_(timeout_ms), looked_ms_(chance_.last_ms_)
{
}

bool image_wait::over()
{
    if (grace_.over())
        return interrupted_ = true;
    if (timeout_ms_ <= 0)
        return true;  // one look, no wait
    const int64_t now = chance_.now_ms_();
    if (now - looked_ms_ >= LOOK_MS) {
        looked_ms_ = now;
        given_ms_ = chance_.given_ms();
    }
    return given_ms_ > timeout_ms_;
}

int image_wait::left_ms() const { return int(std::max<int64_t>(1, timeout_ms_ - given_ms_)); }

void image_wait::restart()
{
    chance_.restart();
    looked_ms_ = chance_.last_ms_;
    given_ms_ = 0;
}

std::string link::image_gone() const
{
    if (fd_ < 0 || !instance_ || image_holds(fd_, record_at_))
        return {};
    const std::string shown = "the image on host memory \"" + name_.substr(1) + "\" (process " +
                              std::to_string(instance_->pid) + ")";
    // A new image makes an object of its own under the name: this one is the
    // dead image's, kept as it was for whoever still maps it.
    std::optional<instance> now;
    const int fd = shm_open(name_.c_str(), O_RDONLY, 0);
    if (fd >= 0) {
        struct stat st{};
        if (fstat(fd, &st) == 0 && (now = read_instance(fd, uint64_t(st.st_size))) &&
            (*now == *instance_ || !image_holds(fd, uint64_t(st.st_size) - layout::INSTANCE_RECORD_SIZE)))
            now.reset();
        close(fd);
    }
    if (now)
        return shown + " was started again: process " + std::to_string(now->pid) + " runs there now";
    return shown + " has ended";
}

namespace {
const volatile std::sig_atomic_t *heard_stop = nullptr;
std::atomic<bool> image_end_heard{false};
}

void link::watch_image(volatile std::sig_atomic_t *stop)
{
    if (fd_ < 0 || !instance_ || watcher_.joinable())
        return;
    auto pause = [this](int ms) {
        for (int i = 0; i < ms / 20 && !unwatch_; i++)
            usleep(20 * 1000);
        return !unwatch_;
    };
    watcher_ = std::thread([this, stop, pause] {
        // Signals are the command's: taken here, they would not interrupt
        // a call it blocks in (a write to a reader that stalls).
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::string why;
        while (pause(100) && (why = image_gone()).empty()) {
        }
        if (unwatch_)
            return;
        std::fprintf(stderr, "zkhost: %s: this session ends\n", why.c_str());
        phase_ |= GONE;
        image_end_heard = true;
        if (stop)
            *stop = 1;
        // A command that had done what was asked is on its way out.
        if (!pause(2000) || (phase_ & DONE))
            return;
        // Still waiting for answers that will never come: what the command
        // wrote goes out (unless its writer is in the middle of it), then it ends.
        if (ftrylockfile(stdout) == 0) {
            fflush_unlocked(stdout);
            funlockfile(stdout);
        }
        _exit(4);
    });
}

void hear_stop(const volatile std::sig_atomic_t *stop) { heard_stop = stop; }

bool stop_heard() { return heard_stop && *heard_stop; }
bool stop_is_image_end() { return image_end_heard; }

bool stop_grace::over()
{
    if (!stop_heard())
        return false;
    const auto now = std::chrono::steady_clock::now();
    if (!seen_) {
        seen_ = true;
        until_ = now + std::chrono::milliseconds(STOP_GRACE_MS);
    }
    return now > until_;
}

namespace {

// Whether `pid` is this process's parent, or its parent's, and so on.
bool runs_under(pid_t pid)
{
    for (pid_t p = getppid(), guard = 0; p > 1 && guard < 64; ++guard) {
        if (p == pid)
            return true;
        // "S ppid ...": the parent follows the state.
        const std::string st = stat_of(p);
        if (st.size() < 3)
            return false;
        p = pid_t(std::atoi(st.c_str() + 2));
    }
    return false;
}

// Waits until this process holds the lock `f` on the object: false when
// *stop is set meanwhile. Says once on standard error who holds it, after
// `say_after_ms` of waiting, and again when that holder is stopped.
bool wait_for_lock(int fd, struct flock f, const volatile std::sig_atomic_t *stop, const char *what,
                   int say_after_ms)
{
    const auto started = std::chrono::steady_clock::now();
    for (turn_holder said{-1, false}; fcntl(fd, F_SETLK, &f) != 0;) {
        if (errno != EAGAIN && errno != EACCES && errno != EINTR)
            return true;  // no locks on this system: nothing to take turns with
        if (stop && *stop)
            return false;
        const bool long_enough = std::chrono::steady_clock::now() - started >=
                                 std::chrono::milliseconds(say_after_ms);
        const turn_holder h = holder_of(fd, f);
        // A zkhost run by a host script that the holder runs waits for itself.
        if (h.pid && runs_under(h.pid)) {
            std::fprintf(stderr, "zkhost: another zkhost (process %d) %s, and this one runs under it (from its host "
                                 "script): it would wait for itself\n",
                         int(h.pid), what);
            return false;
        }
        if (long_enough && h != said) {
            if (h.stopped)
                // A stopped tool takes the signal only once it goes on.
                std::fprintf(stderr,
                             "zkhost: waiting while another zkhost (process %d) %s, and it is "
                             "stopped: `kill -CONT %d` lets it go on, `kill %d; kill -CONT %d` ends it\n",
                             int(h.pid), what, int(h.pid), int(h.pid), int(h.pid));
            else if (h.pid)
                std::fprintf(stderr, "zkhost: waiting while another zkhost (process %d) %s\n", int(h.pid), what);
            said = h;
        }
        usleep(long_enough ? 20 * 1000 : 1000);
    }
    return true;
}

}  // namespace

namespace {

// The turn: a record lock on the object's first byte (the image's own lock
// on the name is a different kind and does not meet it).
struct flock turn_lock(short type)
{
    struct flock f{};
    f.l_type = type;
    f.l_whence = SEEK_SET;
    f.l_len = 1;
    return f;
}

}  // namespace

bool link::take_turn(const volatile std::sig_atomic_t *stop)
{
    return fd_ < 0 || wait_for_lock(fd_, turn_lock(writable_ ? F_WRLCK : F_RDLCK), stop, "works with this image", 0);
}

bool link::try_turn()
{
    if (fd_ < 0)
        return true;
    const struct flock f = turn_lock(writable_ ? F_WRLCK : F_RDLCK);
    return fcntl(fd_, F_SETLK, &f) == 0 || (errno != EAGAIN && errno != EACCES);
}

void link::give_turn()
{
    if (fd_ < 0)
        return;
    const struct flock f = turn_lock(F_UNLCK);
    fcntl(fd_, F_SETLK, &f);
}

bool link::take_pipe_turn(uint32_t queue_offset, const char *what)
{
    if (fd_ < 0 || queue_offset == 0)
        return true;
    // The process's record locks are one per byte: a turn it already holds
    // is counted, and given back only by the last of its holders.
    for (auto &t : pipe_turns_)
        if (t.first == queue_offset) {
            t.second++;
            return true;
        }
    struct flock f{};
    f.l_type = F_WRLCK;
    f.l_whence = SEEK_SET;
    f.l_start = off_t(queue_offset);
    f.l_len = 1;
    if (!wait_for_lock(fd_, f, heard_stop, what, 1000))
        return false;
    pipe_turns_.emplace_back(queue_offset, 1);
    return true;
}

void link::give_pipe_turn(uint32_t queue_offset)
{
    if (fd_ < 0 || queue_offset == 0)
        return;
    for (auto t = pipe_turns_.begin(); t != pipe_turns_.end(); ++t)
        if (t->first == queue_offset && --t->second == 0) {
            pipe_turns_.erase(t);
            struct flock f{};
            f.l_type = F_UNLCK;
            f.l_whence = SEEK_SET;
            f.l_start = off_t(queue_offset);
            f.l_len = 1;
            fcntl(fd_, F_SETLK, &f);
            return;
        }
}

link::link(const void *base, uint32_t size, bool writable)
    : base_(static_cast<const uint8_t *>(base)), size_(size), writable_(writable)
{
}

link::~link()
{
    unwatch_ = true;
    if (watcher_.joinable())
        watcher_.join();
    if (owns_) {
        board::file_mapping_remove(const_cast<uint8_t *>(base_));
        munmap(const_cast<uint8_t *>(base_), size_);
    }
    if (fd_ >= 0)
        close(fd_);
}

bool link::contains(uint32_t offset, uint32_t length) const
{
    return uint64_t(offset) + length <= size_;
}

// The image writes these words while we read: load each in one access.
std::optional<uint32_t> link::read32(uint32_t offset) const
{
    if (!contains(offset, 4))
        return std::nullopt;
    uint32_t raw;
    if (offset % 4 == 0)
        raw = __atomic_load_n(reinterpret_cast<const uint32_t *>(base_ + offset), __ATOMIC_ACQUIRE);
    else
        std::memcpy(&raw, base_ + offset, 4);
    return load_be32(&raw);
}

std::optional<uint64_t> link::read64(uint32_t offset) const
{
    if (!contains(offset, 8))
        return std::nullopt;
    uint8_t raw[8];
    std::memcpy(raw, base_ + offset, 8);
    return load_be64(raw);
}

bool link::read(uint32_t offset, void *dst, uint32_t length) const
{
    if (!contains(offset, length))
        return false;
    std::memcpy(dst, base_ + offset, length);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return true;
}

std::string link::read_text(uint32_t offset, uint32_t max) const
{
    if (max == 0 || !contains(offset, max))
        return {};
    std::string s(reinterpret_cast<const char *>(base_ + offset), max - 1);
    return s.substr(0, s.find('\0'));
}

bool link::write32(uint32_t offset, uint32_t value)
{
    if (!writable_ || !contains(offset, 4) || offset % 4)
        return false;
    uint32_t raw;
    store_be32(&raw, value);
    __atomic_store_n(reinterpret_cast<uint32_t *>(const_cast<uint8_t *>(base_) + offset), raw, __ATOMIC_RELEASE);
    return true;
}

bool link::exchange32(uint32_t offset, uint32_t expected, uint32_t replacement)
{
    if (!writable_ || !contains(offset, 4) || offset % 4)
        return false;
    uint32_t raw_expected, raw_replacement;
    store_be32(&raw_expected, expected);
    store_be32(&raw_replacement, replacement);
    return __atomic_compare_exchange_n(reinterpret_cast<uint32_t *>(const_cast<uint8_t *>(base_) + offset),
                                       &raw_expected, raw_replacement, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// ---- version registry ----

namespace {

bool read_entry(const link &l, uint32_t off, registry_entry &e)
{
    if (off % 4 || !l.contains(off, layout::VCM_ENTRY_SIZE))
        return false;
    using namespace layout;
    e.offset = off;
    e.id = *l.read32(off + VCM_ID);
    e.status = *l.read32(off + VCM_STATUS);
    e.version_high = *l.read32(off + VCM_VERSION_HIGH);
    e.version_low = *l.read32(off + VCM_VERSION_LOW);
    e.sibling = *l.read32(off + VCM_SIBLING);
    e.child = *l.read32(off + VCM_CHILD);
    e.next = *l.read32(off + VCM_NEXT);
    e.instance = *l.read32(off + VCM_INSTANCE);
    e.mem_offs = *l.read32(off + VCM_MEM_OFFS);
    e.mem_length = *l.read32(off + VCM_MEM_LENGTH);
    e.kind = *l.read32(off + VCM_KIND);
    e.name = l.read_text(off + VCM_NAME, VCM_NAME_LENGTH);
    e.depth = -1;
    return true;
}

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

}  // namespace

registry read_registry(const link &l)
{
    using namespace layout;
    registry r;
    r.format_high = l.read32(CFG_VCM_VERSION_HIGH).value_or(0);
    r.format_low = l.read32(CFG_VCM_VERSION_LOW).value_or(0);
    r.num_modules = l.read32(CFG_VCM_NUM_MODULES).value_or(0);
    r.max_name_length = l.read32(CFG_VCM_MAX_NAME_LENGTH).value_or(0);
    r.valid_word = l.read32(CFG_VCM_VALID_WORD).value_or(0);
    r.first_entry = l.read32(CFG_VCM_FIRST_ENTRY).value_or(0);
    r.valid = r.valid_word == VCM_VALID_WORD;

    // Registration list. No more entries than fit in the memory, and none twice.
    const size_t cap = l.size() / VCM_ENTRY_SIZE;
    std::set<uint32_t> seen;
    for (uint32_t off = r.first_entry; off != 0;) {
        if (!seen.insert(off).second) {
            r.problems.push_back("registration list loops back to the entry at offset " + hex(off));
            break;
        }
        registry_entry e;
        if (r.entries.size() >= cap || !read_entry(l, off, e)) {
            r.problems.push_back("registration list points outside the memory (offset " + hex(off) + ")");
            break;
        }
        r.entries.push_back(e);
        off = e.next;
    }
    if (r.entries.size() != r.num_modules)
        r.problems.push_back("the header counts " + std::to_string(r.num_modules) + " entries, the list holds " +
                             std::to_string(r.entries.size()));

    // Tree, pre-order: first entry and its siblings, children under their parent.
    auto index_of = [&](uint32_t off) -> long {
        for (size_t i = 0; i < r.entries.size(); i++)
            if (r.entries[i].offset == off)
                return long(i);
        return -1;
    };
    std::set<uint32_t> placed;
    std::vector<std::pair<uint32_t, int>> stack;  // (offset, depth) still to visit
    if (r.first_entry)
        stack.push_back({r.first_entry, 0});
    while (!stack.empty()) {
        auto [off, depth] = stack.back();
        stack.pop_back();
        if (off == 0)
            continue;
        long i = index_of(off);
        if (i < 0) {
            r.problems.push_back("tree link to offset " + hex(off) + ", which is not a registered entry");
            continue;
        }
        if (!placed.insert(off).second) {
            r.problems.push_back("tree reaches the entry at offset " + hex(off) + " twice");
            continue;
        }
        r.entries[size_t(i)].depth = depth;
        r.tree.push_back(size_t(i));
        // Sibling after the whole subtree: push it first.
        stack.push_back({r.entries[size_t(i)].sibling, depth});
        stack.push_back({r.entries[size_t(i)].child, depth + 1});
    }
    for (const registry_entry &e : r.entries)
        if (e.depth < 0 && e.status != 2)  // removed entries may be unlinked from the tree
            r.problems.push_back("entry " + hex(e.id) + " \"" + e.name + "\" is registered but not in the tree");

    for (const registry_entry &e : r.entries)
        if (e.id == VCM_ID_VCM) {
            if (e.mem_offs && e.mem_length >= 4)
                r.change_counter = l.read32(e.mem_offs);
            break;
        }
    return r;
}

std::string version_text(uint32_t high, uint32_t low)
{
    uint32_t mar = high >> 24, mir = (high >> 16) & 0xFF, mai = (high >> 8) & 0xFF, spb = high & 0xFF;
    uint32_t spn = low >> 16, plv = low & 0xFFFF;
    std::string s = std::to_string(mar) + "." + std::to_string(mir);
    if (mai)
        s += "." + std::to_string(mai);
    if (spb == 10)
        s += "a" + std::to_string(spn);
    else if (spb == 11)
        s += "b" + std::to_string(spn);
    if (plv)
        s += "p" + std::to_string(plv);
    return s;
}

const char *status_text(uint32_t status)
{
    switch (status) {
    case 0: return "registered";
    case 1: return "running";
    case 2: return "removed";
    default: return "unknown";
    }
}

// ---- message buffer ----

message_buffer_state read_message_buffer_state(const link &l)
{
    using namespace layout;
    message_buffer_state b;
    b.offset = l.read32(CFG_MSG_OFFS).value_or(0);
    if (b.offset == 0 || b.offset % 4 || !l.contains(b.offset, MSG_BUFFER_SIZE))
        return b;
    b.present = true;
    b.mode = *l.read32(b.offset + MSG_MODE);
    b.entries = *l.read32(b.offset + MSG_ENTRIES);
    b.text_length = *l.read32(b.offset + MSG_TEXT_LENGTH);
    b.total = *l.read32(b.offset + MSG_TOTAL);
    return b;
}

message_poll message_reader::poll(const link &l)
{
    using namespace layout;
    message_poll p;
    p.buffer = read_message_buffer_state(l);
    if (!p.buffer.present) {
        p.problem = p.buffer.offset ? "the published message buffer offset " + hex(p.buffer.offset) +
                                          " lies outside the memory"
                                    : "no message buffer published (__cfg_msg_offs is 0)";
        return p;
    }
    if (p.buffer.entries != MSG_ENTRY_COUNT || p.buffer.text_length != MSG_TEXT_FIELD)
        p.problem = "unexpected buffer header: " + std::to_string(p.buffer.entries) + " entries, text field " +
                    std::to_string(p.buffer.text_length);

    uint32_t total = p.buffer.total;
    if (total < seen_) {
        p.restarted = true;
        seen_ = 0;
    }
    // Sequence s lives in entry (s - 1) mod 32; only the last 32 can still be there.
    uint32_t first = std::max(seen_ + 1, total > MSG_ENTRY_COUNT ? total - MSG_ENTRY_COUNT + 1 : 1u);
    p.lost = first - (seen_ + 1);
    for (uint32_t s = first; s <= total && s != 0; s++) {
        uint32_t slot = (s - 1) % MSG_ENTRY_COUNT;
        uint32_t at = p.buffer.offset + MSG_FIRST_ENTRY + slot * MSG_ENTRY_SIZE;
        uint32_t tail = *l.read32(at + MSG_TAIL);
        uint32_t head = *l.read32(at + MSG_HEAD);
        if (head == tail && head != MSG_CLAIMED && head > s) {
            p.lost++;  // already overwritten by a newer message
            seen_ = s;
            continue;
        }
        if (head != s || tail != s) {
            p.pending = true;  // claimed but not complete yet
            break;
        }
        message m;
        m.seq = s;
        m.entry = slot;
        m.header = *l.read32(at + MSG_HEADER);
        m.cls = (m.header >> 24) & 0xF;
        m.dialog = (m.header >> 20) & 0xF;
        m.module = (m.header >> 8) & 0xFFF;
        m.number = *l.read32(at + MSG_NUMBER);
        char text[MSG_TEXT_FIELD];
        l.read(at + MSG_TEXT, text, MSG_TEXT_FIELD);
        m.text.assign(text, strnlen(text, MSG_TEXT_FIELD - 1));
        m.binary_stamp = [&] {
            uint64_t bits = load_be64(text + MSG_BINARY_TS);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }();
        // Overwritten while we copied: the entry no longer holds s.
        if (*l.read32(at + MSG_HEAD) != s) {
            p.lost++;
            seen_ = s;
            continue;
        }
        p.messages.push_back(std::move(m));
        seen_ = s;
    }
    return p;
}

const char *message_class_text(uint32_t cls)
{
    static const char *const names[] = {"LOG", "INFO", "WARNING", "ERROR"};
    return cls < 4 ? names[cls] : "CLASS?";
}

const char *message_mode_text(uint32_t mode)
{
    return mode == 0 ? "BLOCKING" : mode == 1 ? "OVERWRITE" : "unknown";
}

}  // namespace hostlink
