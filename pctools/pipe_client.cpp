/*
 * Moves marshalled calls and replies between the tool and the image, either as length-prefixed
 * entries in two ring queues or as packed words in one staging area. For a pipe, values become
 * big-endian entries, which are written into the ring and published by one move of the write
 * index. Reading steps a cursor over entries while the read index stays put, and a later release
 * frees what the cursor passed. Staging has a state word instead of indexes: a request fills the
 * area before setting it, and a reply is read from that same area once the word changes.
 */
#include "pctools/pipe_client.h"

#include <unistd.h>

#include <algorithm>
#include <bit>

namespace hostlink {

using namespace pipe_layout;

namespace {

constexpr uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

// Bytes past the end of `b` count as zero, which pads the last word: for 11 22 33 44 55, i = 4
// gives 0x55000000.
uint32_t word_of(const std::vector<uint8_t> &b, size_t i)
{
    uint32_t w = 0;
    for (size_t k = 0; k < 4; k++)
        w |= uint32_t(i + k < b.size() ? b[i + k] : 0) << (24 - 8 * k);
    return w;
}

void put_be32(std::vector<uint8_t> &b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}

uint32_t get_be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Waits with `step` (or a millisecond's sleep) until `f` stops answering
// "empty", or the image had its time (Ctrl-C's grace too).
int poll(const link &l, const std::function<int()> &f, const std::function<void()> &step, int timeout_ms)
{
    image_wait bound(l, timeout_ms);
    for (;;) {
        // The attempt comes before the time check, so even a timeout of 0 tries once. Any result
        // but EMPTY_OR_FULL, success or error, ends the wait.
        int rc = f();
        if (rc != EMPTY_OR_FULL)
            return rc;
        if (bound.over())
            return RPC_TIMEOUT;
        if (step)
            step();
        else
            usleep(1000);
    }
}

}  // namespace

// ---- queue ----

queue_view::queue_view(link &l, uint32_t board_address) : l_(l), address_(board_address)
{
    // The lower bound is tested first because the unsigned subtraction would wrap for an address
    // below GLOBAL_BASE.
    if (board_address < layout::GLOBAL_BASE || !l.contains(board_address - layout::GLOBAL_BASE, 32)) {
        problem_ = "queue buffer outside host-visible memory";
        return;
    }
    off_ = board_address - layout::GLOBAL_BASE;
    uint32_t end = l.read32(off_ + Q_END).value_or(0), data = l.read32(off_ + Q_DATA).value_or(0);
    // Q_DATA and Q_END are offsets from the start of the buffer, and the ring may not overlap the
    // 32-byte header. A failed read became 0 and is refused here too. With data 32 and end 1056
    // the ring is 1024 bytes.
    if (data < 32 || end <= data || (end - data) % 4 != 0 || !l.contains(off_, end)) {
        problem_ = "queue header does not describe a ring in host-visible memory";
        return;
    }
    ring_ = end - data;
    data_ = data;
    valid_ = true;
}

bool queue_view::indexes(uint32_t &w, uint32_t &r) const
{
    if (!valid_)
        return false;
    // The header is read again on each use and must still match what the constructor saw, since
    // the image can rewrite it. A failed index read becomes ~0u, which can't be below ring_.
    uint32_t end = l_.read32(off_ + Q_END).value_or(0), data = l_.read32(off_ + Q_DATA).value_or(0);
    w = l_.read32(off_ + Q_WRITE).value_or(~0u);
    r = l_.read32(off_ + Q_READ).value_or(~0u);
    return data == data_ && end == data_ + ring_ && w < ring_ && r < ring_ && (w | r) % 4 == 0;
}

uint32_t queue_view::ring_word(uint32_t pos) const
{
    return l_.read32(off_ + data_ + pos).value_or(0);
}

uint32_t queue_view::pending() const
{
    // An unusable header also gives 0, so 0 alone doesn't prove that the queue is empty.
    uint32_t w, r;
    if (!indexes(w, r))
        return 0;
    // Once the writer has wrapped, the distance goes round the end: ring 1024, r = 1000, w = 16
    // gives 1024 - 1000 + 16 = 40 bytes.
    return r <= w ? w - r : ring_ - r + w;
}

int queue_view::send(const std::vector<uint8_t> &data)
{
    int rc = send_all({data});
    return rc < 0 ? rc : int(data.size());
}

uint32_t queue_view::room_of(const std::vector<std::vector<uint8_t>> &entries)
{
    uint64_t n = 0;
    // An entry of 5 bytes takes 8 + 4 = 12. The size is clamped so that rounding can't wrap, and
    // the 64-bit sum is capped on return, so a huge total still compares as too large.
    for (const auto &e : entries)
        n += round4(uint32_t(std::min<size_t>(e.size(), 0xFFFFFFF0u))) + 4;
    return uint32_t(std::min<uint64_t>(n, 0xFFFFFFFFu));
}

int queue_view::send_all(const std::vector<std::vector<uint8_t>> &entries)
{
    uint32_t w, r;
    if (!indexes(w, r))
        return CORRUPT;
    const uint32_t need = room_of(entries);
    if (need >= ring_)
        return ENTRY_TOO_LARGE;
    uint32_t used = r <= w ? w - r : ring_ - r + w;
    // Equal indexes mean empty, so a write may not fill the ring completely. With ring 1024 and
    // 1000 used, 20 bytes fit but 24 are refused, because w would land on r.
    if (need >= ring_ - used)
        return EMPTY_OR_FULL;
    uint32_t pos = w, last = w;
    for (const auto &data : entries) {
        const uint32_t n = uint32_t(data.size());
        last = pos;
        // The length word counts itself but not the padding: 5 data bytes are stored as 9.
        l_.write32(off_ + data_ + pos, n + 4);
        pos = (pos + 4) % ring_;
        // Positions move by whole words in a ring whose size is a multiple of 4, so an entry can
        // wrap between any two words, even right after its length.
        for (uint32_t i = 0; i < round4(n); i += 4, pos = (pos + 4) % ring_)
            l_.write32(off_ + data_ + pos, word_of(data, i));
    }
    // The reader sees the entries only once the write index moves past them.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // Q_LAST holds the start of the newest entry and is set before the write index. seq_client
    // compares both words to tell whether another tool has written since.
    l_.write32(off_ + Q_LAST, last);
    l_.write32(off_ + Q_WRITE, pos);
    return int(need);
}

std::optional<uint32_t> queue_view::read_index() const
{
    uint32_t w, r;
    if (!indexes(w, r))
        return std::nullopt;
    return r;
}

int queue_view::receive_at(uint32_t &cursor, std::vector<uint8_t> &out) const
{
    uint32_t w, r;
    if (!indexes(w, r) || cursor >= ring_ || cursor % 4 != 0)
        return CORRUPT;
    // Both distances are taken from the read index, so the comparison holds across the wrap. With
    // ring 1024, r = 1000, w = 16 and cursor = 8, used is 40 and passed is 32, which leaves 8
    // bytes.
    const uint32_t used = r <= w ? w - r : ring_ - r + w, passed = r <= cursor ? cursor - r : ring_ - r + cursor;
    if (passed > used)
        return CORRUPT;
    if (cursor == w)
        return EMPTY_OR_FULL;
    const uint32_t left = used - passed;
    uint32_t len = ring_word(cursor);
    if (len < 4 || round4(len) > left)
        return CORRUPT;
    uint32_t n = len - 4;
    out.assign(n, 0);
    uint32_t pos = (cursor + 4) % ring_;
    for (uint32_t i = 0; i < n; i += 4, pos = (pos + 4) % ring_) {
        uint32_t v = ring_word(pos);
        // The bound on n keeps the padding of the last word out of `out`.
        for (uint32_t k = 0; k < 4 && i + k < n; k++)
            out[i + k] = uint8_t(v >> (24 - 8 * k));
    }
    // The cursor moves only on success, so a caller that got EMPTY_OR_FULL can try again from the
    // same place.
    cursor = (cursor + round4(len)) % ring_;
    return int(n);
}

void queue_view::release_to(uint32_t cursor)
{
    // The data must have been read before the index moves, because the writer may reuse the space
    // from then on. The cursor is stored unchecked: pass one that came from read_index and
    // receive_at.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    l_.write32(off_ + Q_READ, cursor);
}

int queue_view::receive(std::vector<uint8_t> &out)
{
    auto cursor = read_index();
    if (!cursor)
        return CORRUPT;
    const int rc = receive_at(*cursor, out);
    if (rc >= 0)
        release_to(*cursor);
    return rc;
}

// ---- pipe ----

pipe_client::pipe_client(link &l, uint32_t description_address)
{
    if (description_address < layout::GLOBAL_BASE) {
        problem_ = "pipe description outside host-visible memory";
        return;
    }
    uint32_t off = description_address - layout::GLOBAL_BASE;
    auto receive = l.read32(off), send = l.read32(off + 4), channel = l.read32(off + 8);
    // Returning here leaves both queues unset, so valid() is false and to_target() and
    // from_target() must not be called.
    if (!receive || !send || !channel) {
        problem_ = "pipe description outside host-visible memory";
        return;
    }
    // Mirrored: the image receives what the tool sends.
    to_target_.emplace(l, *receive);
    from_target_.emplace(l, *send);
    channel_ = int32_t(*channel);
    if (!to_target_->valid())
        problem_ = "receive queue: " + to_target_->problem();
    else if (!from_target_->valid())
        problem_ = "send queue: " + from_target_->problem();
}

pipe_turn::pipe_turn(link &l, pipe_client &p, const char *what) : l_(l)
{
    // The turn is keyed by the offset of the queue the tool writes to. An invalid pipe may have no
    // queue to ask, so its key stays 0.
    if (p.valid())
        queue_ = p.to_target().board_address() - layout::GLOBAL_BASE;
    held_ = l_.take_pipe_turn(queue_, what);
}

pipe_turn::~pipe_turn()
{
    // A turn that was not obtained must not be given back.
    if (held_)
        l_.give_pipe_turn(queue_);
}

// ---- marshalling ----

std::optional<std::string> rpc_format_letters(const std::string &format)
{
    std::string letters;
    for (size_t i = 0; i < format.size();) {
        if (format[i] == ' ') {
            i++;
            continue;
        }
        // Spaces are optional: "%d%r" and "%d %r" both give "dr". Anything else between the
        // specifiers refuses the whole format.
        if (format[i] != '%' || i + 1 >= format.size() || std::string("dufpr").find(format[i + 1]) == std::string::npos)
            return std::nullopt;
        letters += format[i + 1];
        i += 2;
    }
    if (letters.empty())
        return std::nullopt;
    return letters;
}

std::vector<std::vector<uint8_t>> rpc_entries(const rpc_values &values)
{
    // 'p' and 'r' make two entries each, even when empty: words {1, 2} give a 4-byte count of 2
    // and then 8 data bytes. The count is in words for 'p' and in bytes for 'r'.
    std::vector<std::vector<uint8_t>> e;
    for (const rpc_value &v : values) {
        std::vector<uint8_t> b;
        switch (v.kind) {
        case 'd':
        case 'u': put_be32(b, uint32_t(v.i)); e.push_back(b); break;
        case 'f': {
            uint64_t bits = std::bit_cast<uint64_t>(v.f);
            put_be32(b, uint32_t(bits >> 32));
            put_be32(b, uint32_t(bits));
            e.push_back(b);
            break;
        }
        case 'p':
            put_be32(b, uint32_t(v.words.size()));
            e.push_back(b);
            b.clear();
            for (uint32_t w : v.words)
                put_be32(b, w);
            e.push_back(b);
            break;
        case 'r':
            put_be32(b, uint32_t(v.bytes.size()));
            e.push_back(b);
            e.push_back(v.bytes);
            break;
        }
    }
    return e;
}

int rpc_send_values(pipe_client &p, const rpc_values &values)
{
    return p.to_target().send_all(rpc_entries(values));
}

namespace {

std::vector<std::vector<uint8_t>> call_entries(uint32_t w1, uint32_t w2, uint32_t w3, const rpc_values &args)
{
    std::vector<uint8_t> id;
    put_be32(id, w1);
    put_be32(id, w2);
    put_be32(id, w3);
    std::vector<std::vector<uint8_t>> e{id};
    for (auto &a : rpc_entries(args))
        e.push_back(std::move(a));
    return e;
}

}  // namespace

// The identifier's values don't affect its size, so zeros will do. One %d argument needs (12 + 4)
// + (4 + 4) = 24 bytes.
uint32_t rpc_call_room(const rpc_values &args) { return queue_view::room_of(call_entries(0, 0, 0, args)); }

int rpc_send_call(pipe_client &p, uint32_t w1, uint32_t w2, uint32_t w3, const rpc_values &args)
{
    // Whole or not at all: a call cut off part way would leave the image
    // waiting for arguments that the next call's entries would then fill.
    const int rc = p.to_target().send_all(call_entries(w1, w2, w3, args));
    // EMPTY_OR_FULL passes through unchanged, since the waiting overload retries on it.
    return rc == ENTRY_TOO_LARGE ? RPC_TOO_LARGE : rc;
}

int rpc_send_call(pipe_client &p, uint32_t w1, uint32_t w2, uint32_t w3, const rpc_values &args,
                  const std::function<void()> &step, int timeout_ms)
{
    // Retrying is harmless because a refused send_all has written nothing.
    return poll(p.to_target().memory(), [&] { return rpc_send_call(p, w1, w2, w3, args); }, step, timeout_ms);
}

namespace {

int receive_values(queue_view &q, const std::string &letters, uint32_t &cursor, rpc_values &out,
                   const std::function<void()> &step, int timeout_ms)
{
    std::vector<uint8_t> b;
    auto entry = [&](uint32_t need) -> int {
        // Each entry starts a wait of its own, so a message of several entries can take longer
        // than timeout_ms in total.
        int rc = poll(q.memory(), [&] { return q.receive_at(cursor, b); }, step, timeout_ms);
        // A longer entry is accepted and its extra bytes are ignored. After RPC_SIZE the cursor is
        // already past the short entry.
        return rc >= 0 && uint32_t(rc) < need ? RPC_SIZE : rc;
    };
    int rc = 0;
    for (char c : letters) {
        rpc_value v;
        v.kind = c;
        if ((rc = entry(c == 'f' ? 8 : 4)) < 0)
            return rc;
        if (c == 'd')
            v.i = int32_t(get_be32(b.data()));
        else if (c == 'u')
            v.i = get_be32(b.data());
        else if (c == 'f')
            v.f = std::bit_cast<double>(uint64_t(get_be32(b.data())) << 32 | get_be32(b.data() + 4));
        else {
            uint32_t count = get_be32(b.data());
            // Computed in 64 bits: a count of 0x40000000 words is 0x100000000 bytes, which would
            // wrap to 0 in 32.
            uint64_t need = c == 'p' ? uint64_t(count) * 4 : count;
            if (need > 0xFFFFFFFFu)
                return RPC_SIZE;
            if ((rc = entry(uint32_t(need))) < 0)
                return rc;
            if (c == 'p')
                for (uint32_t i = 0; i < count; i++)
                    v.words.push_back(get_be32(b.data() + 4 * i));
            else
                v.bytes.assign(b.begin(), b.begin() + count);
        }
        out.push_back(std::move(v));
    }
    // This is the data length of the last entry read, not a count of values; callers test just for
    // a negative code.
    return rc;
}

}  // namespace

int rpc_receive_values(pipe_client &p, const std::string &format, rpc_values &out,
                       const std::function<void()> &step, int timeout_ms,
                       const std::function<void(const rpc_values &)> &before_taken)
{
    // The entries read are taken together when the call returns: a tool
    // that ends while it waits for the rest of them leaves the whole message
    // for the next reader, never its tail.
    queue_view &q = p.from_target();
    auto cursor = q.read_index();
    if (!cursor)
        return CORRUPT;
    const int rc = rpc_read_values(p, format, out, *cursor, step, timeout_ms);
    // This runs before the release, while the values are still in the queue.
    if (rc >= 0 && before_taken)
        before_taken(out);
    // A timeout or a wrong size also releases up to where the cursor got, so the entries read by
    // then are dropped. If `step` throws, as seq_client's can, this is skipped and the read index
    // stays.
    if (rc != CORRUPT && rc != RPC_FORMAT)
        q.release_to(*cursor);
    return rc;
}

int rpc_read_values(pipe_client &p, const std::string &format, rpc_values &out, uint32_t &cursor,
                    const std::function<void()> &step, int timeout_ms)
{
    auto letters = rpc_format_letters(format);
    // A malformed format returns before `out` is cleared or the queue touched.
    if (!letters)
        return RPC_FORMAT;
    out.clear();
    return receive_values(p.from_target(), *letters, cursor, out, step, timeout_ms);
}

// ---- staging ----

std::optional<uint32_t> staging_client::offset_of(uint32_t board_address, uint32_t length) const
{
    if (board_address < layout::GLOBAL_BASE || !l_.contains(board_address - layout::GLOBAL_BASE, length))
        return std::nullopt;
    return board_address - layout::GLOBAL_BASE;
}

std::optional<uint32_t> staging_client::state() const
{
    auto a = offset_of(admin_, 44);
    // No value comes back when the block is out of reach; reply() then sees no MB_REPLY and waits
    // until its time is up.
    return a ? l_.read32(*a + MB_STATE) : std::nullopt;
}

int staging_client::request(uint32_t area, uint32_t w1, uint32_t w2, uint32_t w3, const rpc_values &args)
{
    auto a = offset_of(admin_, 44);
    // A failed read compares unequal to the magic word, so it is refused as well.
    if (!a || l_.read32(*a + MB_MAGIC) != MB_MAGIC_WORD)
        return RPC_NO_ROOM;
    uint32_t size = l_.read32(*a + MB_SIZE).value_or(0);
    std::vector<uint8_t> b;
    put_be32(b, w1);
    put_be32(b, w2);
    put_be32(b, w3);
    for (const rpc_value &v : args) {
        // Staging form: values without length entries, each padded to a word.
        auto entries = rpc_entries({v});
        for (const auto &e : entries) {
            b.insert(b.end(), e.begin(), e.end());
            // An 'r' of 5 bytes takes 4 for its length and 8 for its padded data; with the 12-byte
            // identifier the request is 24 bytes.
            b.resize(round4(uint32_t(b.size())), 0);
        }
    }
    auto off = offset_of(area, uint32_t(b.size()));
    // The size is checked before the first write, so a refused request leaves the area and the
    // state word as they were.
    if (!off || b.size() > size)
        return RPC_NO_ROOM;
    for (size_t i = 0; i < b.size(); i += 4)
        l_.write32(*off + uint32_t(i), word_of(b, i));
    // reply() reads from this area, so a request has to come before it.
    area_ = area;
    l_.write32(*a + MB_ADDRESS, area);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // The state word goes last, behind the fence: an image that sees MB_REQUEST must find the
    // address and the contents in place.
    l_.write32(*a + MB_STATE, MB_REQUEST);
    return int(b.size());
}

int staging_client::reply(const std::string &format, rpc_values &out, const std::function<void()> &step,
                          int timeout_ms)
{
    auto letters = rpc_format_letters(format);
    if (!letters)
        return RPC_FORMAT;
    int rc = poll(l_, [&] { return state() == MB_REPLY ? 0 : EMPTY_OR_FULL; }, step, timeout_ms);
    if (rc < 0)
        return rc;
    auto a = offset_of(admin_, 44);
    uint32_t size = l_.read32(*a + MB_SIZE).value_or(0);
    auto base = offset_of(area_, size);
    if (!base)
        return RPC_NO_ROOM;
    uint32_t pos = 0;
    auto next = [&](uint64_t n) -> std::optional<std::vector<uint8_t>> {
        // The padded size is checked in 64 bits before anything is allocated, so an oversized
        // count from the area ends as RPC_NO_ROOM.
        if (pos + ((n + 3) & ~uint64_t(3)) > size)
            return std::nullopt;
        std::vector<uint8_t> b(n);
        if (n && !l_.read(*base + pos, b.data(), n))
            return std::nullopt;
        // The position skips the padding that `b` leaves out: 5 bytes read at 4 move it to 12.
        pos += uint32_t((n + 3) & ~uint64_t(3));
        return b;
    };
    out.clear();
    for (char c : *letters) {
        rpc_value v;
        v.kind = c;
        auto b = next(c == 'f' ? 8 : 4);
        if (!b)
            return RPC_NO_ROOM;
        if (c == 'd')
            v.i = int32_t(get_be32(b->data()));
        else if (c == 'u')
            v.i = get_be32(b->data());
        else if (c == 'f')
            v.f = std::bit_cast<double>(uint64_t(get_be32(b->data())) << 32 | get_be32(b->data() + 4));
        else {
            uint32_t count = get_be32(b->data());
            auto data = next(c == 'p' ? uint64_t(count) * 4 : count);
            if (!data)
                return RPC_NO_ROOM;
            if (c == 'p')
                for (uint32_t i = 0; i < count; i++)
                    v.words.push_back(get_be32(data->data() + 4 * i));
            else
                v.bytes = *data;
        }
        out.push_back(std::move(v));
    }
    // The bytes consumed, padding included.
    return int(pos);
}

}  // namespace hostlink
