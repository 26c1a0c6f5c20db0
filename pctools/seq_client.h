// The PC tool's side of the test runtime: its registry entries ("Sequira
// Module" with "Global Control" and "HostCalls", one entry per sequence with
// "Script Control" and "Standard Out"), the remote calls on their pipes, the
// file transfers of the access-board and create commands, standard output
// and host calls.
//
// A sequence is named by its handle: the board address of its registry entry.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pctools/hostlink.h"
#include "pctools/pipe_client.h"

namespace hostlink {

namespace seq_layout {
constexpr uint32_t VCM_RUNTIME = 5632, VCM_SEQUENCE = 5633, VCM_GLOBAL_CONTROL = 5648, VCM_STDOUT = 5649,
                   VCM_SCRIPT_CONTROL = 5651, VCM_HOSTCALLS = 5652;
constexpr uint32_t CMD_SEQUENCE_INFO = 1, CMD_CREATE = 2, CMD_STATE = 3, CMD_ACCESS_BOARD = 4, CMD_PROCESS = 5,
                   CMD_EXCEPTION = 6, CMD_PYTHON_VERSION = 13;
constexpr uint32_t CMD_DYNVAR_COUNT = 7, CMD_DYNVAR_INFO = 8, CMD_DYNVAR_GET = 9, CMD_DYNVAR_SET = 10;
constexpr uint32_t DYNVAR_INFO_WORDS = 390;
constexpr int32_t GL_REMOVE = 1, GL_START = 2, GL_STOP = 3, GL_PAUSE = 4, GL_CONTINUE = 5, GL_ERROR = 6;
constexpr int32_t SEQ_START = 20, SEQ_STOP = 21, SEQ_PAUSE = 22, SEQ_CONTINUE = 23;
constexpr uint32_t INFO_WORDS = 268, EXCEPTION_BLOCK = 3072;
constexpr uint32_t FILE_CHUNK = 16384;
// A file entry: magic "ZKFT", the transfer's identity, the offset (big-endian words), the bytes.
constexpr uint32_t FILE_ENTRY_MAGIC = 0x5A4B4654, FILE_ENTRY_HEADER = 12;
constexpr size_t FILE_LIMIT = 16u * 1024 * 1024;  // the largest file the runtime takes
constexpr int32_t HOSTCALL_OK = 0, HOSTCALL_NO_SCRIPT = 33000, HOSTCALL_SCRIPT_ERROR = 33001;
}  // namespace seq_layout

const char *sequence_state_text(uint32_t state);

// Entries sent while `step` runs between tries (null: sleep 1 ms): with
// `whole`, published at once where they fit, so that a tool that dies half
// way leaves no part of a call; otherwise one by one (a file).
int send_entries(pipe_client &p, const std::vector<std::vector<uint8_t>> &entries, bool whole,
                 const std::function<void()> &step, int timeout_ms);
// A call's identifier and arguments, published at once.
int send_call(pipe_client &p, uint32_t command, const rpc_values &args, const std::function<void()> &step,
              int timeout_ms);
// Before a tool's first call on a pipe: what a tool that is gone left there
// goes, answers the image sends it later too. Its calls are taken first;
// then a call of ours that the image answers only once we send its
// argument marks where every earlier answer ends.
int clear_left_over(pipe_client &p, const std::function<void()> &step, int timeout_ms);

struct sequence_info {
    uint32_t state = 0;
    std::string name, description, file_name;
    int32_t channel = 0, priority = 0;
    uint64_t running_ns = 0, active_ns = 0, step_ns = 0;
};

struct sequence_exception {
    std::string name, value, traceback;
};

// A dynamic variable as its 1560-byte record describes it.
struct dynvar_info {
    uint32_t handle = 0, value_address = 0;
    std::string name, trc_path, sequence;
};

struct hostcall_request {
    uint32_t handle = 0, serial = 0;
    std::vector<uint8_t> pickle;  // the pickled tuple of the call's arguments
};

class seq_client {
public:
    // `step` gives the image time between looks (null: sleep a millisecond).
    seq_client(link &l, std::function<void()> step = nullptr, int timeout_ms = 20000);

    // Called once per call whose answer takes longer than a second, with the
    // ms of it in which the image could run (image_chance).
    void on_waiting(std::function<void(int64_t)> f) { waiting_ = std::move(f); }

    // The runtime's entries and its Global Control pipe were found.
    bool ready();
    const std::string &problem() const { return problem_; }

    // Command 4: the variable description and, when not empty, a library
    // archive; the interpreter starts. The runtime's error (0) in `error`.
    int access_board(const std::vector<uint8_t> &zud, const std::vector<uint8_t> &archive, int32_t &error);
    // Command 2: error and handle of the new sequence.
    int create(const std::string &file_name, const std::vector<uint8_t> &creation_args,
               const std::string &description, int32_t channel, int32_t priority,
               const std::vector<uint8_t> &archive, int32_t &error, uint32_t &handle);
    // Command 5 with a sequence command on the sequence's Script Control pipe.
    int sequence_command(uint32_t handle, int32_t command, const std::vector<uint8_t> &argument, int32_t &result);
    // Command 5 with a global command (remove takes a handle, or -1 for all).
    int global_command(int32_t command, int32_t argument, int32_t &result);
    int state(uint32_t handle, uint32_t &state);
    int info(uint32_t handle, sequence_info &out);
    int last_exception(uint32_t handle, sequence_exception &out);
    int python_version(uint32_t &version);

    // Commands 7-10: the dynamic variables of the sequences, their records and
    // their pickled DynamicValue (read, and written for the sequence's next read).
    int dynvar_count(int32_t &count);
    int dynvar(int32_t index, dynvar_info &out);
    int dynvar_get(uint32_t handle, std::vector<uint8_t> &pickle);
    int dynvar_set(uint32_t handle, const std::vector<uint8_t> &pickle);
    // Any other call on the Global Control pipe (a stream's commands 11 and
    // 12), as the ones above: the pipe's turn held, cleared when needed.
    int runtime_call(uint32_t command, const rpc_values &args, const std::string &reply_format, rpc_values &out);

    // What the sequence printed since the last call (one text per message).
    std::vector<std::string> read_stdout(uint32_t handle);
    // Tells the image that a reader takes the sequence's lines (a followed
    // sequence keeps them on virtual time): every read does, and a start that
    // is followed does it first.
    void announce_reader(uint32_t handle);
    // The next host-call request, if one is waiting; it stays in the pipe
    // until it is answered. A call whose sequence no longer waits for it
    // (removed, ended, or one drop_earlier_hostcalls named) is dropped.
    std::optional<hostcall_request> next_hostcall();
    // Whether the sequence still waits for this call (its run is not over).
    bool waits_for_hostcall(uint32_t handle, uint32_t serial);
    // The calls of `handle` in the pipe now are of an earlier run: called
    // before the sequence is started again, they are dropped when read.
    void drop_earlier_hostcalls(uint32_t handle);
    // The call leaves the pipe once its answer is sent (0); a code otherwise.
    int answer_hostcall(const hostcall_request &r, int32_t status, const std::vector<uint8_t> &reply);
    // The turn of the one follower that answers host calls (they come on one
    // pipe for every sequence): waits while another tool has it, saying so;
    // false on a stop. Given back by give_host_calls_turn.
    bool take_host_calls_turn();
    void give_host_calls_turn();
    // The largest answer (its bytes) the HostCalls pipe takes in one go.
    std::optional<uint32_t> hostcall_answer_most();

    // The last call refused as larger than its pipe could ever carry: the
    // bytes it takes and the most the pipe takes.
    std::optional<std::pair<uint32_t, uint32_t>> too_large() const { return too_large_; }

    // A removed sequence's output, its cleanup's among it: true once all of
    // it is on its pipe (read it after), false while the removal still
    // runs, nothing when the handle is no removed sequence's (any more).
    std::optional<bool> removal_output_done(uint32_t handle);
    // The sequences the registry lists now: handle and name.
    std::vector<std::pair<uint32_t, std::string>> sequences();
    // The handle's entry is a sequence the image removed: its pipes stay in
    // memory, and nothing serves them.
    bool removed(uint32_t handle) const;

private:
    std::optional<pipe_client> child_pipe(uint32_t parent_handle, uint32_t id);
    // The Script Control pipe of a sequence not removed.
    std::optional<pipe_client> control_pipe(uint32_t handle);
    // `owner`: the sequence whose pipe it is; its removal ends the wait (-1).
    int call(pipe_client &p, uint32_t command, const rpc_values &args, const std::string &reply_format,
             rpc_values &out, uint32_t owner = 0);
    // Ends an exchange on the pipe: in step when rc says it was whole.
    int send_file(const std::vector<uint8_t> &file);
    int resync(pipe_client &p);
    int out_of_step_on(pipe_client &p, int rc);

    link &l_;
    std::function<void()> step_;
    int timeout_ms_;
    std::string problem_;
    std::optional<pipe_client> global_, hostcalls_;
    std::optional<std::pair<uint32_t, uint32_t>> too_large_;
    // Where this tool left each pipe after its last whole exchange: found so
    // again, no other tool wrote it since and no answer is still to come.
    struct in_step {
        uint32_t pipe = 0, to_write = 0, to_last = 0, from_write = 0;
        bool operator==(const in_step &) const = default;
    };
    std::optional<in_step> mark_of(pipe_client &p) const;
    std::vector<in_step> in_step_;
    std::function<void(int64_t)> waiting_;
    std::optional<std::pair<uint32_t, uint32_t>> unanswered_;  // the host call read: serial, where it ends
    std::vector<uint32_t> stale_;                                // serials of an earlier run's calls
};

}  // namespace hostlink
