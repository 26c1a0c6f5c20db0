// The PC tool's side of the image's pipes and remote calls: a pipe opened
// from the 12-byte description the image publishes (mirrored: the tool sends
// into the image's receive queue and reads its send queue), calls marshalled
// by the same "%d %u %f %p %r" formats, and the staging-buffer transport.
//
// The queue words are the image's, in host-visible memory; nothing here
// trusts them: an index or length word outside the ring is reported.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pctools/hostlink.h"

namespace hostlink {

namespace pipe_layout {
constexpr uint32_t Q_WRITE = 0, Q_READ = 4, Q_END = 8, Q_DATA = 12, Q_ID = 16, Q_LAST = 20;
constexpr int EMPTY_OR_FULL = -7001, BUFFER_TOO_SMALL = -7002, ENTRY_TOO_LARGE = -7003, CORRUPT = -7006;
constexpr int RPC_FORMAT = -8001, RPC_SIZE = -8002, RPC_TIMEOUT = -8003, RPC_NO_ROOM = -8004;
// A call larger than the queue's whole ring: it can never be queued.
constexpr int RPC_TOO_LARGE = -8005;
constexpr uint32_t MB_STATE = 0, MB_ADDRESS = 8, MB_SIZE = 16, MB_MAGIC = 20;
constexpr uint32_t MB_REQUEST = 0xFFFF, MB_TAKEN = 0, MB_REPLY = 0xEEEE, MB_MAGIC_WORD = 0x5E8322FAu;
}  // namespace pipe_layout

// One queue buffer at a board address, seen through the link.
class queue_view {
public:
    queue_view(link &l, uint32_t board_address);
    bool valid() const { return valid_; }
    const std::string &problem() const { return problem_; }

    // As the image's queue: the data length, or a code.
    int send(const std::vector<uint8_t> &data);
    // All entries or none: written first, then made visible by one move of
    // the write index, so the reader never sees part of them. The bytes
    // queued, EMPTY_OR_FULL while there is no room for all of them now,
    // ENTRY_TOO_LARGE when the ring could never hold them together.
    int send_all(const std::vector<std::vector<uint8_t>> &entries);
    int receive(std::vector<uint8_t> &out);
    // Reading without taking: the entry at `cursor` (a ring position from
    // the read index on), the cursor moved past it; `release_to` then takes
    // every entry before the cursor at once.
    std::optional<uint32_t> read_index() const;
    int receive_at(uint32_t &cursor, std::vector<uint8_t> &out) const;
    void release_to(uint32_t cursor);
    uint32_t pending() const;
    // The ring bytes entries may take (each entry takes a length word and
    // its data padded to 4; one word stays free).
    uint32_t capacity() const { return ring_ > 4 ? ring_ - 4 : 0; }
    static uint32_t room_of(const std::vector<std::vector<uint8_t>> &entries);
    uint32_t board_address() const { return address_; }
    const link &memory() const { return l_; }

private:
    bool indexes(uint32_t &w, uint32_t &r) const;
    uint32_t ring_word(uint32_t pos) const;

    link &l_;
    uint32_t address_, off_ = 0, ring_ = 0, data_ = 0;
    bool valid_ = false;
    std::string problem_;
};

class pipe_client {
public:
    // From the description at `description_address` (receive buffer, send
    // buffer, channel id of the image's side).
    pipe_client(link &l, uint32_t description_address);
    bool valid() const { return to_target_ && from_target_ && to_target_->valid() && from_target_->valid(); }
    const std::string &problem() const { return problem_; }
    queue_view &to_target() { return *to_target_; }
    queue_view &from_target() { return *from_target_; }
    int32_t channel() const { return channel_; }

private:
    std::optional<queue_view> to_target_, from_target_;
    int32_t channel_ = -1;
    std::string problem_;
};

// A pipe's turn (link::take_pipe_turn) while this lives; held() says
// whether it was had (not when a stop came first).
class pipe_turn {
public:
    pipe_turn(link &l, pipe_client &p, const char *what);
    ~pipe_turn();
    pipe_turn(const pipe_turn &) = delete;
    pipe_turn &operator=(const pipe_turn &) = delete;
    bool held() const { return held_; }

private:
    link &l_;
    uint32_t queue_ = 0;
    bool held_ = false;
};

// One marshalled value.
struct rpc_value {
    char kind = 'd';
    int64_t i = 0;  // d, u
    double f = 0;
    std::vector<uint32_t> words;  // p
    std::vector<uint8_t> bytes;   // r

    static rpc_value of(char kind)
    {
        rpc_value v;
        v.kind = kind;
        return v;
    }
    static rpc_value d(int32_t x) { rpc_value v = of('d'); v.i = x; return v; }
    static rpc_value u(uint32_t x) { rpc_value v = of('u'); v.i = x; return v; }
    static rpc_value real(double x) { rpc_value v = of('f'); v.f = x; return v; }
    static rpc_value p(std::vector<uint32_t> w) { rpc_value v = of('p'); v.words = std::move(w); return v; }
    static rpc_value r(std::vector<uint8_t> b) { rpc_value v = of('r'); v.bytes = std::move(b); return v; }
};
using rpc_values = std::vector<rpc_value>;

// The letters of a format ("%d %r" -> "dr"); nothing when it is malformed.
std::optional<std::string> rpc_format_letters(const std::string &format);

// The queue entries of the values (d/u: 4 bytes, f: 8, p and r: count or
// length, then the data).
std::vector<std::vector<uint8_t>> rpc_entries(const rpc_values &values);

// A call over the pipe: identifier entry, then the argument entries, queued
// whole or not at all (waiting with `step` up to `timeout_ms` for room);
// RPC_TOO_LARGE when the ring could never take it.
int rpc_send_call(pipe_client &p, uint32_t w1, uint32_t w2, uint32_t w3, const rpc_values &args,
                  const std::function<void()> &step, int timeout_ms = 5000);
// The queue bytes a call of these arguments takes.
uint32_t rpc_call_room(const rpc_values &args);
// Sends without waiting for room.
int rpc_send_call(pipe_client &p, uint32_t w1, uint32_t w2, uint32_t w3, const rpc_values &args);
// Sends the values (a reply, or arguments the image receives).
int rpc_send_values(pipe_client &p, const rpc_values &values);
// Reads values of the format from the image's send queue; `step` runs while
// nothing is there (null: sleep 1 ms). `before_taken` sees values read whole
// while they are still in the queue: what it records of them, a tool killed
// after it leaves with the values for the next reader.
int rpc_receive_values(pipe_client &p, const std::string &format, rpc_values &out,
                       const std::function<void()> &step, int timeout_ms = 5000,
                       const std::function<void(const rpc_values &)> &before_taken = nullptr);
// The same from `cursor` on (a ring position from the read index on),
// leaving the entries in the queue; the cursor moves past them.
int rpc_read_values(pipe_client &p, const std::string &format, rpc_values &out, uint32_t &cursor,
                    const std::function<void()> &step, int timeout_ms = 5000);

// The staging transport: the admin block at `admin_address`, the area where
// the tool puts its request.
class staging_client {
public:
    staging_client(link &l, uint32_t admin_address) : l_(l), admin_(admin_address) {}
    // Writes identifier and arguments into the area at `area` (board
    // address), publishes it, and sets the state word to request.
    int request(uint32_t area, uint32_t w1, uint32_t w2, uint32_t w3, const rpc_values &args);
    // Waits for the reply state, then reads values of the format from the area.
    int reply(const std::string &format, rpc_values &out, const std::function<void()> &step, int timeout_ms = 5000);
    std::optional<uint32_t> state() const;

private:
    std::optional<uint32_t> offset_of(uint32_t board_address, uint32_t length) const;
    link &l_;
    uint32_t admin_;
    uint32_t area_ = 0;
};

}  // namespace hostlink
