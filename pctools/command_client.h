// The PC tool's side of the master command server: six-word commands into the
// queue the image publishes in __cfg_CQP, answers from the acknowledge area
// (__cfg_AQP), and the host-service programs it adds and removes with them.
//
// All through a `link` (big-endian words at offsets from 0x03000000). The
// image executes one command per background pass; `wait` gives it time (or,
// in a test that runs the image in the same process, calls its server).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pctools/hostlink.h"

namespace hostlink {

namespace cmd_layout {
constexpr uint32_t CFG_STP = 0x94, CFG_STRP = 0x98, CFG_CQP = 0x9C, CFG_AQP = 0xA0, CFG_HOSTSVC = 0xA4;
constexpr uint32_t CFG_HOSTMEM_START = 0x84, CFG_HOSTMEM_SIZE = 0x88;
constexpr uint32_t Q_SLOTS = 0, Q_READ = 4, Q_WRITE = 8, Q_FIRST = 12, CMD_SIZE = 24, SLOTS = 64;
constexpr uint32_t ACK_WORDS = 51;
constexpr uint32_t ACKNOWLEDGE = 2, WRITE_ADR32 = 7, WRITE_PTR32 = 8, WRITE_ADR64 = 9, WRITE_PTR64 = 10,
                   COPY_ARRAY_DIRECT = 15, COPY_ARRAY_INDIRECT = 16, ADD_SERVICE_TABLE = 17,
                   REMOVE_SERVICE_TABLE = 18, WRITE_ADR16 = 19, WRITE_PTR16 = 20, WRITE_ADR8 = 21,
                   WRITE_PTR8 = 22, COPY_ARRAY_DST_INDIRECT = 23, COPY_DIRECT_MISALG = 24,
                   COPY_INDIRECT_MISALG = 25, COPY_DST_INDIRECT_MISALG = 26, COPY_DOUBLE_DIRECT = 27,
                   COPY_DOUBLE_INDIRECT = 28, COPY_DOUBLE_DST_IND = 29, REMOVE_ALL_SERVICE_TABLES = 30,
                   GET_TIME_STAMP = 32, GET_FR_TIME_STRUCT = 33, ADD_SERVICE_TABLE_EX = 36,
                   REMOVE_SERVICE_TABLE_EX = 37, REMOVE_ALL_SERVICE_TABLES_EX = 38;
}  // namespace cmd_layout

struct command {
    uint32_t code = 0;
    uint32_t route = 0;
    uint32_t a = 0, b = 0, c = 0, d = 0;
};

// Answer word of the add and remove commands.
struct command_answer {
    int code = 0;         // slot (add), 0 (remove), or -1 .. -5
    uint32_t low = 0;     // low half of word c (bit 0 set in the _ex forms)
};
inline command_answer decode_answer(uint32_t w) { return {int16_t(uint16_t(w >> 16)), w & 0xFFFFu}; }

class command_client {
public:
    explicit command_client(link &l) : l_(l) {}

    // The queue and the acknowledge area are published and sane.
    bool ready();
    const std::string &problem() const { return problem_; }

    // Writes the command into the slot at the write index, then advances the
    // index. False when the queue is full (or not ready).
    bool send(const command &c);
    // The target has taken every command sent so far.
    bool done() const;
    // Gives the target time until done(): `step` runs between looks (null:
    // sleep a millisecond). False after `timeout_ms`, or once the stop flag's
    // grace is over (hear_stop, Ctrl-C): then every command sent that the
    // image has not taken is withdrawn (it never takes effect), and
    // problem() says whether one was taken already and may take effect.
    bool wait(const std::function<void()> &step, int timeout_ms = 5000);
    // After a failed wait: every command it gave up on was withdrawn.
    bool withdrawn() const { return withdrawn_; }
    // send + wait.
    bool execute(const command &c, const std::function<void()> &step, int timeout_ms = 5000);

    std::optional<uint32_t> ack(uint32_t index) const;
    bool clear_ack(uint32_t index);

    // Board address <-> offset of the link (global memory).
    std::optional<uint32_t> offset_of(uint32_t board_address, uint32_t length) const;

    // Host memory (__cfg_hostmem_start/size): where the tool keeps programs,
    // buffers and answers.
    std::optional<uint32_t> host_memory_start() const;
    uint32_t host_memory_size() const;

    // Writes words big-endian at a board address (host-visible memory).
    bool write_words(uint32_t board_address, const std::vector<uint32_t> &words);
    bool write_bytes(uint32_t board_address, const std::vector<uint8_t> &bytes);
    bool read_bytes(uint32_t board_address, void *dst, uint32_t length) const;

    // Host-service programs: the program goes to `scratch` (host memory),
    // then the add command; the answer comes in acknowledge word `ack_index`.
    std::optional<command_answer> add_program(uint32_t service, const std::vector<uint8_t> &program,
                                              uint32_t scratch, uint32_t ack_index,
                                              const std::function<void()> &step, int timeout_ms = 5000);
    std::optional<command_answer> remove_program(uint32_t service, uint32_t slot, uint32_t ack_index,
                                                 const std::function<void()> &step, int timeout_ms = 5000);
    // The same with the answer at board address `answer` (the _ex forms): the
    // word is cleared first, so 0 there means the image has not taken the
    // command yet (its answer always has bit 0 set).
    std::optional<command_answer> add_program_answered_at(uint32_t service, const std::vector<uint8_t> &program,
                                                          uint32_t scratch, uint32_t answer,
                                                          const std::function<void()> &step,
                                                          int timeout_ms = 5000);
    std::optional<command_answer> remove_program_answered_at(uint32_t service, uint32_t slot, uint32_t answer,
                                                             const std::function<void()> &step,
                                                             int timeout_ms = 5000);

private:
    std::optional<uint32_t> word(uint32_t offset) const { return l_.read32(offset); }
    // Runs `k`, whose answer comes to acknowledge word `index` or (ex) to the address `index`.
    std::optional<command_answer> answered(const command &k, uint32_t index, bool ex,
                                           const std::function<void()> &step, int timeout_ms);

    // Withdraws what was sent and not taken; true when nothing was taken.
    bool withdraw();

    link &l_;
    std::string problem_;
    struct sent_command {
        uint32_t slot, code;
    };
    std::vector<sent_command> sent_;  // since the last completed wait
    bool withdrawn_ = false;
    uint32_t queue_ = 0;  // offsets in the link
    uint32_t acks_ = 0;
};

}  // namespace hostlink
