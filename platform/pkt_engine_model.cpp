#include "platform/pkt_engine_model.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>

#include "platform/cpu.h"
#include "platform/endian.h"
#include "platform/memory.h"

namespace board {
namespace {

// The layouts both sides of the transport agree on.
enum : uint32_t {
    POOL_SIZE = 812,
    ENTRIES = 100,
    HANDLE_SIZE = 216,
    H_KIND = 0,
    H_NUMBER = 16,
    H_SEND_FIFO = 84,
    H_STATE = 110,
    FIFO_SIZE = 56,
    F_READ_BLOCK = 20,   // the engine's own words: where it goes on reading
    F_READ_OFFSET = 24,
    F_FIRST = 36,
    F_BUSY = 32,         // the image's writer-busy word (16 bits)
    F_CURRENT = 48,
    D_HEADER = 4,
    D_CONSUMED = 8,
    D_WRITE = 12,
    D_DATA = 16,
    D_NEXT = 20,
    P_STATUS = 0,
    P_FLAGS = 8,
    P_LENGTH = 12,
    HEADER = 24,
    CLOSED = 0xFFFFFFFFu,
    ENTRY_ACTIVE = 1,
    ENTRY_RELEASED = 2,
    ENTRY_INVALIDATE = 3,
    STATE_OPEN = 2,
    STATE_DELETE = 3,
    STATE_CLEAR = 4,
    STATE_INVALIDATE = 5,
    STATE_RECONNECT = 6,
};

struct peer {
    sockaddr_un address{};
    socklen_t length = 0;
};

struct engine {
    bool installed = false, answers = true, taking = true, keep = true;
    int socket = -1;
    std::map<uint32_t, peer> peers;  // by handle number
    // Handles whose tool has gone (said goodbye or cannot be reached): their
    // packets are taken and dropped, so that a list the tool left active
    // cannot fill the data-acquisition memory.
    std::set<uint32_t> orphans;
    uint32_t pool_word = 0;
    uint64_t period = 0;
    int event = 0;
    int64_t requests_ms = -1;  // wall millisecond of the last look at the socket
    std::map<uint32_t, std::vector<uint8_t>> stream;
    std::map<uint32_t, std::vector<uint16_t>> flags;
};
engine e;

uint8_t *at(uint32_t address, uint32_t size) { return static_cast<uint8_t *>(ptr(address, size, WRITE)); }

uint8_t *pool()
{
    const uint8_t *w = at(e.pool_word, 4);
    return w ? at(load_be32(w), POOL_SIZE) : nullptr;
}

// Takes the packets of one send FIFO from where it stopped last time: every
// closed packet, and the open one when it holds data; a block left behind
// for good is marked finished (never the current write block).
// Hands one packet's payload on; false when it cannot go now (the packet
// stays untaken).
bool deliver(uint32_t number, const uint8_t *payload, uint32_t n, uint16_t flags)
{
    auto p = e.peers.find(number);
    if (p != e.peers.end()) {
        const ssize_t sent = sendto(e.socket, payload, n, MSG_DONTWAIT,
                                    reinterpret_cast<const sockaddr *>(&p->second.address), p->second.length);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            e.peers.erase(p);
            e.orphans.insert(number);
            return true;
        }
        return sent >= 0;
    }
    // Kept only for pkt_engine_take; an engine serving tools keeps nothing
    // (the rest of a pass whose tool has just gone is dropped as an orphan's).
    if (!e.keep)
        return true;
    auto &s = e.stream[number];
    s.insert(s.end(), payload, payload + n);
    e.flags[number].push_back(flags);
    return true;
}

void take(uint32_t number, uint8_t *f, bool keep)
{
    // In the middle of a write the open packet's length and the block's
    // write offset do not yet agree: the FIFO waits for the next pass.
    if (load_be16(f + F_BUSY))
        return;
    uint32_t block = load_be32(f + F_READ_BLOCK), offset = load_be32(f + F_READ_OFFSET);
    if (block == 0) {
        block = load_be32(f + F_FIRST);
        offset = 0;
    }
    for (int guard = 0; guard < 100000; guard++) {
        uint8_t *d = at(block, 24);
        uint8_t *data = d ? at(load_be32(d + D_DATA), 1) : nullptr;
        if (!d || !data)
            break;
        const bool closed = load_be32(d + D_WRITE) == CLOSED;
        const uint32_t end = closed ? load_be32(d + D_HEADER) : load_be32(d + D_WRITE);
        if (offset >= end) {
            if (!closed || block == load_be32(f + F_CURRENT))
                break;
            store_be32(d + D_CONSUMED, 0xFFFFFFFFu);
            block = load_be32(d + D_NEXT);
            offset = 0;
            continue;
        }
        uint8_t *p = at(load_be32(d + D_DATA) + offset, HEADER);
        if (!p)
            break;
        const uint32_t length = load_le32(p + P_LENGTH);
        const bool open = !closed && offset == load_be32(d + D_HEADER);
        if (length < HEADER || offset + length > end || (open && length == HEADER))
            break;
        const uint8_t *payload = at(load_be32(d + D_DATA) + offset + HEADER, length - HEADER);
        // A packet taken before (the image's invalidation can leave its
        // blocks in the chain for a while) is not delivered again.
        const bool again = load_le16(p + P_STATUS) & 0x0002;
        if (keep && payload && !again && !deliver(number, payload, length - HEADER, load_le16(p + P_FLAGS)))
            break;
        store_le16(p + P_STATUS, uint16_t(load_le16(p + P_STATUS) | 0x0002));
        offset += (length + 7u) & ~7u;
        if (open)
            break;
    }
    store_be32(f + F_READ_BLOCK, block);
    store_be32(f + F_READ_OFFSET, offset);
}

// The tools' requests: "ZKPC"/"ZKPB" and a handle number.
void serve_requests()
{
    for (uint8_t m[16]; e.socket >= 0;) {
        peer from;
        iovec io{m, sizeof m};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(ucred))];
        msghdr h{};
        h.msg_name = &from.address;
        h.msg_namelen = sizeof from.address;
        h.msg_iov = &io;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(e.socket, &h, 0);
        if (n < 0)
            break;
        from.length = h.msg_namelen;
        const cmsghdr *c = CMSG_FIRSTHDR(&h);
        ucred who{};
        if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
            std::memcpy(&who, CMSG_DATA(c), sizeof who);
        if (n != 8 || !c || who.uid != getuid())
            continue;
        // Only a number of the pool's handles is kept (peers and orphans go
        // with the handle's deletion; no other number ever would).
        const uint32_t number = load_be32(m + 4);
        if (number == 0 || number > ENTRIES)
            continue;
        if (std::memcmp(m, "ZKPC", 4) == 0) {
            e.peers[number] = from;
            e.orphans.erase(number);
        } else if (std::memcmp(m, "ZKPB", 4) == 0) {
            e.peers.erase(number);
            e.orphans.insert(number);
        }
    }
}

// A tool asks at the host's pace: on virtual time, which may run hundreds of
// times faster, the socket is looked at once per millisecond of wall time,
// not in every poll of the board.
bool requests_due()
{
    if (e.socket < 0)
        return false;
    if (time_is_wall_clock())
        return true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ms = int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    if (ms == e.requests_ms)
        return false;
    e.requests_ms = ms;
    return true;
}

void take_packets()
{
    uint8_t *p = pool();
    if (!p)
        return;
    for (uint32_t i = 0; i < ENTRIES; i++) {
        uint8_t *entry = p + 8 * i;
        const uint32_t handle = load_be32(entry);
        uint8_t *h = handle ? at(handle, HANDLE_SIZE) : nullptr;  // most entries are free
        if (!h)
            continue;
        const uint32_t number = load_be32(h + H_NUMBER);
        const uint16_t state = load_be16(h + H_STATE);
        uint8_t *f = load_be16(h + H_KIND) == 1 ? at(load_be32(h + H_SEND_FIFO), FIFO_SIZE) : nullptr;
        if (e.answers) {
            if (state == STATE_DELETE) {
                e.peers.erase(number);
                e.orphans.erase(number);
                store_be32(entry + 4, ENTRY_RELEASED);
                continue;
            }
            if (state == STATE_CLEAR || state == STATE_RECONNECT) {
                // What the host had not yet received goes.
                if (f && state == STATE_CLEAR)
                    take(number, f, false);
                if (state == STATE_CLEAR) {
                    e.stream.erase(number);
                    e.flags.erase(number);
                }
                store_be16(h + H_STATE, 0);
                continue;
            }
        }
        const bool wanted = e.keep || e.peers.count(number), orphan = !wanted && e.orphans.count(number);
        if (e.taking && (wanted || orphan) && f && load_be32(entry + 4) == ENTRY_ACTIVE &&
            (state == STATE_OPEN || state == 0))
            take(number, f, !orphan);
    }
}

void on_event(void *)
{
    e.event = 0;
    if (!e.installed)
        return;
    if (requests_due())
        serve_requests();
    take_packets();
    e.event = event_after(e.period, on_event, nullptr);
}

}  // namespace

void pkt_engine_install(uint32_t pool_word, uint64_t period_ticks, bool keep)
{
    pkt_engine_remove();
    e = engine{};
    e.installed = true;
    e.keep = keep;
    e.pool_word = pool_word;
    e.period = period_ticks ? period_ticks : time_rate() / 10000;
    if (e.period == 0)
        e.period = 1;
    e.event = event_after(e.period, on_event, nullptr);
}

void pkt_engine_remove()
{
    if (e.event)
        event_cancel(e.event);
    if (e.socket >= 0)
        close(e.socket);
    e = engine{};
}

bool pkt_engine_listen(const std::string &host_memory)
{
    if (e.socket >= 0 || host_memory.empty())
        return e.socket >= 0;
    const std::string name = pkt_engine_socket_name(host_memory);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof a.sun_path)
        return false;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    // An abstract name has no file permissions: the sender's credentials
    // come with every request, and only the image's own user is served (as
    // only it may open the host memory).
    const int on = 1;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        close(s);
        return false;
    }
    e.socket = s;
    return true;
}

void pkt_engine_set_answers(bool on) { e.answers = on; }
void pkt_engine_set_taking(bool on) { e.taking = on; }

void pkt_engine_poll()
{
    serve_requests();
    take_packets();
}

bool pkt_engine_request_invalidate(uint32_t number)
{
    uint8_t *p = pool();
    if (!p || number == 0 || number > ENTRIES)
        return false;
    uint8_t *entry = p + 8 * (number - 1);
    uint8_t *h = at(load_be32(entry), HANDLE_SIZE);
    if (!h)
        return false;
    store_be16(h + H_STATE, STATE_INVALIDATE);
    store_be32(entry + 4, ENTRY_INVALIDATE);
    e.stream.erase(number);
    e.flags.erase(number);
    return true;
}

std::vector<uint8_t> pkt_engine_take(uint32_t number, std::vector<uint16_t> *flags)
{
    std::vector<uint8_t> out;
    out.swap(e.stream[number]);
    if (flags)
        flags->swap(e.flags[number]);
    e.flags.erase(number);
    return out;
}

}  // namespace board
