// The PC side of the host link: what the experiment tool does with a running
// image's host-visible memory.
//
// A `link` attaches to the image's global memory by its shared-memory name
// (board::memory_init names it) and reads it as the tool reads the board:
// 32-bit big-endian words at offsets from the configuration block's base
// (board address 0x03000000). Nothing here trusts the image: every offset is
// checked against the mapped size, and every walk over links is bounded.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hostlink {

// The records as the PC tool knows them (offsets in bytes).
namespace layout {
constexpr uint32_t GLOBAL_BASE = 0x03000000u;  // board address of offset 0

// configuration block words
constexpr uint32_t CFG_VCM_VERSION_HIGH = 0x2C;
constexpr uint32_t CFG_VCM_VERSION_LOW = 0x30;
constexpr uint32_t CFG_VCM_NUM_MODULES = 0x34;
constexpr uint32_t CFG_VCM_MAX_NAME_LENGTH = 0x38;
constexpr uint32_t CFG_VCM_VALID_WORD = 0x3C;
constexpr uint32_t CFG_VCM_FIRST_ENTRY = 0x40;
constexpr uint32_t CFG_MSG_OFFS = 0x284;
constexpr uint32_t CFG_EXCEPT_FLAG = 0x08C, CFG_EXC_ADDR = 0x248, CFG_EXC_SRR1 = 0x24C, CFG_EXC_DSISR = 0x574,
                   CFG_EXC_DAR = 0x578, CFG_LR_DUMP = 0x588, CFG_REGISTER_DUMP = 0x0C8;
constexpr uint32_t CFG_APPL_STATE = 0x8AC, CFG_APPL_GUID = 0x8B0;
// Moved by the image's background loop, every 50 ms of the board's time at least.
constexpr uint32_t CFG_BACKGROUND_LOOP_COUNTER = 0x8C0;
constexpr uint32_t VCM_VALID_WORD = 0xA56BDCE7u;

// The image's instance record: the page after the board's memory in the
// shared object, which no board code reaches. Its first byte carries the
// image's lock for as long as the image runs.
constexpr uint32_t INSTANCE_RECORD_SIZE = 0x1000;
constexpr uint32_t INSTANCE_MAGIC = 0x5A4B494Eu;  // "ZKIN"
constexpr uint32_t INSTANCE_WORD_MAGIC = 0, INSTANCE_WORD_PID = 4, INSTANCE_WORD_STARTED = 8;  // started: 8 bytes, ns
constexpr uint32_t VCM_ID_VCM = 1001;

// registry entry
constexpr uint32_t VCM_ENTRY_SIZE = 88;
constexpr uint32_t VCM_ID = 0, VCM_STATUS = 4, VCM_VERSION_HIGH = 8, VCM_VERSION_LOW = 12, VCM_SIBLING = 24,
                   VCM_CHILD = 28, VCM_NEXT = 32, VCM_INSTANCE = 36, VCM_MEM_OFFS = 40, VCM_MEM_LENGTH = 44,
                   VCM_KIND = 48, VCM_NAME = 56, VCM_NAME_LENGTH = 32;

// message buffer
constexpr uint32_t MSG_MODE = 0, MSG_ENTRIES = 4, MSG_TEXT_LENGTH = 8, MSG_TOTAL = 12, MSG_FIRST_ENTRY = 16;
constexpr uint32_t MSG_ENTRY_COUNT = 32, MSG_ENTRY_SIZE = 420, MSG_BUFFER_SIZE = 16 + 32 * 420;
constexpr uint32_t MSG_HEAD = 0, MSG_HEADER = 4, MSG_NUMBER = 8, MSG_TAIL = 12, MSG_TEXT = 16, MSG_TEXT_FIELD = 404;
constexpr uint32_t MSG_BINARY_TS = 392;  // position of the binary time stamp in the text field
constexpr uint32_t MSG_CLAIMED = 0xFFFFFFFFu;
}  // namespace layout

// The flag every wait of the tool hears (Ctrl-C and the signals that end
// the tool as it does; null: none). A wait that finds it set gives the image
// STOP_GRACE_MS more to answer (a running image finishes what the tool still
// asks on its way out), then gives up as on its time-out.
void hear_stop(const volatile std::sig_atomic_t *stop);
bool stop_heard();
// Whether what the waits heard is the watched image's end, not Ctrl-C or a
// signal: a message then says the image ended, not "interrupted".
bool stop_is_image_end();
constexpr int STOP_GRACE_MS = 500;
// The process is stopped (SIGSTOP, Ctrl-Z): it goes on only once continued.
bool process_stopped(pid_t pid);
// One wait's view of the flag: over() once the grace has passed.
class stop_grace {
public:
    bool over();

private:
    bool seen_ = false;
    std::chrono::steady_clock::time_point until_{};
};

class link;

// The host time a wait has given the image: it counts while the image could
// run (it sleeps of its own accord, or it showed progress: its CPU time or
// its background loop's counter moved), not while the host holds it back
// (runnable but not run, or stopped). A wait on a starved image thus gives up
// only once the image had its chance. Without a process to watch (a view, or
// the image is gone) host time counts.
class image_chance {
public:
    struct look {
        bool held_back = false;  // runnable or stopped
        uint64_t progress = 0;   // moves only while the image runs
    };
    explicit image_chance(const link &l);
    image_chance(std::function<std::optional<look>()> look, std::function<int64_t()> now_ms);
    // The time given so far, in ms.
    int64_t given_ms();
    // From now on (the image showed what was waited for so far).
    void restart();
    // The most one look credits: what the image did in a burst after a long hold.
    static constexpr int64_t BURST_MS = 100;

private:
    friend class image_wait;
    std::function<std::optional<look>()> look_;
    std::function<int64_t()> now_ms_;
    int64_t last_ms_ = 0, held_ms_ = 0, given_ms_ = 0;
    std::optional<uint64_t> progress_;
};

// Every wait of the tool on the image: over once the image had `timeout_ms`
// of chance (image_chance), or once a heard stop's grace has passed
// (interrupted()). The image is looked at every LOOK_MS of host time at
// most: a look reads /proc, and the waits poll every millisecond.
class image_wait {
public:
    image_wait(const link &l, int timeout_ms);
    image_wait(image_chance chance, int timeout_ms);
    bool over();
    bool interrupted() const { return interrupted_; }
    // What is left of the time-out, at least 1 ms (for a wait made of several).
    int left_ms() const;
    // The time the image was given so far, as of the last look.
    int64_t given_ms() const { return given_ms_; }
    // The image showed what was waited for so far: the time-out starts again.
    void restart();
    static constexpr int64_t LOOK_MS = 10;

private:
    image_chance chance_;
    stop_grace grace_;
    int64_t timeout_ms_, given_ms_ = 0, looked_ms_;
    bool interrupted_ = false;
};

class link {
public:
    // Attaches to the image's global memory by its shared-memory name (with or
    // without the leading "/"). Null and a reason in `error` when it cannot.
    static std::unique_ptr<link> attach(const std::string &name, std::string &error, bool writable = false);

    // A view of memory that is already mapped in this process (tests).
    link(const void *base, uint32_t size, bool writable);
    ~link();
    link(const link &) = delete;
    link &operator=(const link &) = delete;

    uint32_t size() const { return size_; }
    bool writable() const { return writable_; }
    bool contains(uint32_t offset, uint32_t length) const;

    // Big-endian word at an offset; nothing when outside the memory.
    std::optional<uint32_t> read32(uint32_t offset) const;
    std::optional<uint64_t> read64(uint32_t offset) const;
    bool read(uint32_t offset, void *dst, uint32_t length) const;
    // Text of at most max - 1 characters up to its NUL.
    std::string read_text(uint32_t offset, uint32_t max) const;
    bool write32(uint32_t offset, uint32_t value);
    // Replaces the word by `replacement` only while it still holds `expected`,
    // in one step against the image's own exchange; false when it did not.
    bool exchange32(uint32_t offset, uint32_t expected, uint32_t replacement);

    // Tools that use the command queue, its acknowledge words and the tool's
    // corner of host memory take turns on one image: true once this process
    // has the turn (it waits while another has it, saying so once on
    // standard error; false when *stop is set meanwhile). Until the process
    // ends. A view without a file (tests) always has it.
    bool take_turn(const volatile std::sig_atomic_t *stop = nullptr);
    // The turn now if no other tool has it (false otherwise), and given back.
    bool try_turn();
    void give_turn();
    // One pipe of the image, by its host-to-image queue's offset: a queue has
    // one writer, so every tool that writes a pipe others write too (a
    // stream beside `seq` commands) holds the pipe's turn for a whole
    // exchange, and the reply it waits for is its own. Waits (saying so
    // after a second, "another zkhost ... `what`"); false once a stop is
    // heard (hear_stop). Held by the process, counted: each take is given back.
    bool take_pipe_turn(uint32_t queue_offset, const char *what);
    void give_pipe_turn(uint32_t queue_offset);

    // The image instance this link reached: its process and start time,
    // from the instance record. Nothing for an image without one (a view).
    struct instance {
        uint32_t pid = 0;
        uint64_t started_ns = 0;
        bool operator==(const instance &o) const { return pid == o.pid && started_ns == o.started_ns; }
    };
    const std::optional<instance> &image_instance() const { return instance_; }

    // Empty while the image this link reached runs (it holds its lock on the
    // object); otherwise why the session cannot go on: it ended, or another
    // image now runs under the name. A view without a file always runs.
    std::string image_gone() const;

    // From now until the link goes, every 100 ms: once the image is gone,
    // says why on standard error, sets *stop (the command ends as on
    // Ctrl-C) and gone(); a command still busy 2 s later (waiting for
    // answers a dead image never gives) is ended with status 4.
    void watch_image(volatile std::sig_atomic_t *stop);
    bool gone() const { return phase_ & GONE; }
    // The command did what was asked (a value set and read back): an end of
    // the image heard before or after is no failure of it.
    void done() { phase_ |= DONE; }
    // Once the command returned: whether the image's end was heard before
    // the command was done, so that it cut the command short. Whatever is
    // heard from now on is the command's no more.
    bool ended_first() { return phase_.fetch_or(DONE) == GONE; }

private:
    const uint8_t *base_;
    uint32_t size_;
    bool writable_;
    bool owns_ = false;
    int fd_ = -1;  // the shared-memory object (attached links)
    std::string name_;
    std::optional<instance> instance_;
    uint64_t record_at_ = 0;  // the instance record's offset in the object
    enum : int { GONE = 1, DONE = 2 };
    std::atomic<int> phase_{0};
    std::atomic<bool> unwatch_{false};
    std::thread watcher_;
    std::vector<std::pair<uint32_t, int>> pipe_turns_;  // held: queue offset, holders
};

// ---- version registry ----

struct registry_entry {
    uint32_t offset = 0;
    uint32_t id = 0, status = 0, version_high = 0, version_low = 0;
    uint32_t sibling = 0, child = 0, next = 0, instance = 0;
    uint32_t mem_offs = 0, mem_length = 0, kind = 0;
    std::string name;
    int depth = 0;  // in the tree; -1 when only the registration list reaches it
};

struct registry {
    uint32_t valid_word = 0, format_high = 0, format_low = 0, num_modules = 0, max_name_length = 0,
             first_entry = 0;
    bool valid = false;
    std::optional<uint32_t> change_counter;   // memory block of entry 1001
    std::vector<registry_entry> entries;      // registration order
    std::vector<size_t> tree;                 // indices into entries, tree pre-order
    std::vector<std::string> problems;        // damaged links and the like
};

registry read_registry(const link &l);

// "4.5p2"-style text of a packed version, as the image prints it.
std::string version_text(uint32_t high, uint32_t low);
const char *status_text(uint32_t status);

// ---- message buffer ----

struct message {
    uint32_t seq = 0, entry = 0;
    uint32_t cls = 0, dialog = 0, module = 0, number = 0, header = 0;
    std::string text;
    double binary_stamp = 0.0;  // meaningful only when the image writes binary time stamps
};

struct message_buffer_state {
    bool present = false;  // __cfg_msg_offs names a buffer inside the memory
    uint32_t offset = 0, mode = 0, entries = 0, text_length = 0, total = 0;
};

struct message_poll {
    message_buffer_state buffer;
    std::vector<message> messages;  // in sequence order
    uint32_t lost = 0;      // overwritten before they could be read
    bool pending = false;   // an entry is still being written; read again later
    bool restarted = false; // the count went back (reset on the target)
    std::string problem;
};

message_buffer_state read_message_buffer_state(const link &l);

// Reads what the image wrote since the last poll, with the head/tail check:
// an entry counts only when both sequence words equal its sequence number.
// The first poll reads everything the ring still holds.
class message_reader {
public:
    message_poll poll(const link &l);
    uint32_t last_seq() const { return seen_; }

private:
    uint32_t seen_ = 0;
};

const char *message_class_text(uint32_t cls);
const char *message_mode_text(uint32_t mode);

}  // namespace hostlink
