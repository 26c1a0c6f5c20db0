// Model of the packet engine behind the host interface: the far side of the
// data acquisition's packet transport. It finds the handle pool through the
// word the image publishes at the start of the data-acquisition memory,
// takes the packets of every active handle's send FIFO (marking each taken
// packet and each finished block, as the engine does), keeps their payloads
// as one byte stream per handle for the host, and answers the image's
// requests: a delete request with "released", a clear or reconnect request
// with "idle". It leaves a FIFO alone while the image's writer-busy word is
// set, and drains (takes and drops) the packets of a handle whose tool has
// gone. It runs on a timed event, so the image's waits (which poll the
// board) see it answer. It can be told to misbehave: not answer, not take.
#pragma once

#include <cstdint>
#include <string>

#include <sys/un.h>
#include <vector>

namespace board {

// The socket's name (abstract namespace) for a host memory name.
inline std::string pkt_engine_socket_name(const std::string &host_memory)
{
    return "zk-packet-engine/" + (host_memory.empty() || host_memory[0] != '/' ? host_memory : host_memory.substr(1));
}
// The longest host memory name a socket can be named after.
constexpr size_t PKT_ENGINE_HOST_MEMORY_MAX = sizeof(sockaddr_un::sun_path) - 1 - (sizeof "zk-packet-engine/" - 1);

// Installs the engine, polling every `period_ticks` (0: every 100 µs of board
// time), the pool word at `pool_word` (a board address). With `keep`, it takes
// every active handle's packets and keeps them for pkt_engine_take; without,
// only those of handles a tool asked for, as a real engine waits for its peer.
void pkt_engine_install(uint32_t pool_word, uint64_t period_ticks = 0, bool keep = true);
// Opens the tool's socket (false: it cannot be had; the engine runs without).
bool pkt_engine_listen(const std::string &host_memory);
void pkt_engine_remove();
// One pass over the pool (the timed event runs the same).
void pkt_engine_poll();
// false: requests stay unanswered / packets stay untaken.
void pkt_engine_set_answers(bool on);
void pkt_engine_set_taking(bool on);
// Asks the image to invalidate a handle's data (entry state 3, handle state 5).
bool pkt_engine_request_invalidate(uint32_t handle_number);
// The payload bytes taken from handle `number` since the last call, in order;
// the packets' flag words in `flags` when given.
std::vector<uint8_t> pkt_engine_take(uint32_t number, std::vector<uint16_t> *flags = nullptr);

}  // namespace board
