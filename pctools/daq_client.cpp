// The data acquisition service's remote calls as the PC tool makes them.
#include "pctools/daq_client.h"

#include <chrono>
#include <random>
#include <thread>
#include <algorithm>

#include "pctools/hostlink.h"

namespace hostlink {

using namespace pipe_layout;

namespace {

rpc_value d(uint32_t x) { return rpc_value::d(int32_t(x)); }

std::vector<uint32_t> descriptor_words(const std::vector<daq_variable> &v)
{
    std::vector<uint32_t> w;
    for (const daq_variable &x : v)
        w.insert(w.end(), {x.address, x.size, x.indirection, x.offset[0], x.offset[1], x.offset[2]});
    return w;
}

uint32_t word(const rpc_values &r, size_t i) { return i < r.size() ? uint32_t(r[i].i) : 0; }
int32_t result(const rpc_values &r, size_t i) { return int32_t(word(r, i)); }

}  // namespace

std::optional<daq_service> find_daq_service(const link &l, std::string &problem)
{
    registry reg = read_registry(l);
    if (!reg.valid) {
        problem = "the image's registry is not valid";
        return std::nullopt;
    }
    daq_service s;
    bool manager = false, pipe = false;
    for (const registry_entry &e : reg.entries) {
        if (e.id == daq_layout::VCM_ID_DAQ && e.mem_length >= 12) {
            auto o = l.read32(e.mem_offs), k = l.read32(e.mem_offs + 4), t = l.read32(e.mem_offs + 8);
            if (o && k && t) {
                s.manager = {*o, *k};
                s.manager_type = *t;
                manager = true;
            }
        }
        if (e.id == daq_layout::VCM_ID_DAQ_RPC && e.mem_length >= 12) {
            s.pipe_description = layout::GLOBAL_BASE + e.mem_offs;
            pipe = true;
        }
    }
    if (!manager || !pipe) {
        problem = manager ? "the image publishes no data acquisition RPC channel"
                          : "the image has no data acquisition service";
        return std::nullopt;
    }
    return s;
}

std::vector<uint8_t> daq_token_bytes(const std::vector<uint32_t> &tokens)
{
    std::vector<uint8_t> b;
    for (uint32_t t : tokens)
        for (int i = 0; i < 4; i++)
            b.push_back(uint8_t(t >> (8 * i)));
    return b;
}

int daq_client::call(uint32_t function, const rpc_values &args, const std::string &reply_format, rpc_values &reply,
                     const std::function<void(const rpc_values &)> &before_taken)
{
    reply.clear();
    // Refused before anything is queued: the pipe stays in step.
    if (rpc_call_room(args) >= p_.to_target().capacity())
        return RPC_TOO_LARGE;
    if (!in_step_) {
        int rc = sync();
        if (rc < 0)
            return rc;
    }
    int rc = rpc_send_call(p_, 0, 0, function, args, step_, timeout_ms_);
    if (rc < 0)
        return rc;
    in_step_ = false;
    rc = rpc_receive_values(p_, reply_format, reply, step_, timeout_ms_, before_taken);
    if (rc < 0)
        return rc;
    in_step_ = true;
    return 0;
}

namespace {

constexpr uint32_t READ_VARIABLES = 8;
// Reply room the image keeps back in its send ring for a read's other entries.
constexpr uint32_t READ_RESERVE = 64;

std::function<uint32_t()> sync_sizes;

// Drains the image's send queue into `out` (when given).
void take_all(pipe_client &p, std::vector<std::vector<uint8_t>> *out)
{
    std::vector<uint8_t> e;
    while (p.from_target().receive(e) >= 0)
        if (out)
            out->push_back(e);
}

}  // namespace

void daq_sync_sizes_from(std::function<uint32_t()> draw) { sync_sizes = std::move(draw); }

int daq_client::sync(std::vector<std::vector<uint8_t>> *leftover)
{
    in_step_ = false;
    // Two reads of sizes chosen now, back to back: each replies its length,
    // that many bytes, and a result, and only these two replies in this
    // order mark the end of what earlier tools left. One read was not
    // enough: a tool stopped after queueing its own sync read leaves a reply
    // that a fresh draw matches now and then. Sizes from 64 up also keep the
    // words of a call from passing for a call number, should an image still
    // waiting for an earlier call's arguments take part of them.
    static std::mt19937 random(std::random_device{}());
    const uint32_t sizes = std::min<uint32_t>(largest_read() > 64 ? largest_read() - 63 : 1, 4096);
    auto draw = [&]() -> uint32_t { return sync_sizes ? sync_sizes() : 64 + random() % sizes; };
    for (int attempt = 0; attempt < 3; attempt++) {
        const uint32_t first = draw(), second = draw();
        image_wait bound(p_.to_target().memory(), timeout_ms_);
        auto waiting = [&] {
            if (bound.over())
                return false;
            if (step_)
                step_();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return true;
        };
        // What an earlier tool queued is served first; its replies go. An
        // image that takes nothing in a whole time-out serves no calls.
        while (p_.to_target().pending())
            if (take_all(p_, leftover); !waiting())
                return RPC_TIMEOUT;
        if (rpc_send_call(p_, 0, 0, READ_VARIABLES, {rpc_value::p({0, 0, first})}) < 0 ||
            rpc_send_call(p_, 0, 0, READ_VARIABLES, {rpc_value::p({0, 0, second})}) < 0) {
            take_all(p_, leftover);
            continue;
        }
        std::vector<std::vector<uint8_t>> seen;
        std::vector<uint8_t> e;
        auto word = [](const std::vector<uint8_t> &b) {
            return b.size() == 4 ? uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3] : ~0u;
        };
        auto read_reply = [&](size_t at, uint32_t size) {
            return word(seen[at]) == size && seen[at + 1].size() == size && seen[at + 2].size() == 4;
        };
        do {
            while (p_.from_target().receive(e) >= 0) {
                seen.push_back(e);
                const size_t n = seen.size();
                if (n >= 6 && read_reply(n - 6, first) && read_reply(n - 3, second)) {
                    if (leftover)
                        leftover->insert(leftover->end(), seen.begin(), seen.end() - 6);
                    in_step_ = true;
                    return 0;
                }
            }
        } while (waiting());
        if (leftover)
            leftover->insert(leftover->end(), seen.begin(), seen.end());
        // Nothing came back at all: no use asking again. Replies that were
        // not ours: an image still busy with an earlier call may have taken
        // part of this one; ask again. A stop asks nothing more.
        if (seen.empty() || bound.interrupted())
            break;
    }
    return RPC_TIMEOUT;
}

uint32_t daq_client::variables_per_call() const
{
    // Identifier, owner, key, and the descriptor block's count and words.
    const uint32_t fixed = rpc_call_room({rpc_value::d(0), rpc_value::d(0), rpc_value::p({})});
    const uint32_t ring = p_.to_target().capacity();
    return ring > fixed ? (ring - fixed - 1) / 24 : 0;
}

uint32_t daq_client::equation_words_per_call() const
{
    // Owner, key, parameter, host word, result type, and the tokens' bytes.
    const uint32_t fixed = rpc_call_room({d(0), d(0), d(0), d(0), d(0), rpc_value::r({})});
    const uint32_t ring = p_.to_target().capacity();
    return ring > fixed ? (ring - fixed - 1) / 4 : 0;
}

uint32_t daq_client::largest_read() const
{
    const uint32_t ring = p_.from_target().capacity();
    return ring > READ_RESERVE ? ring - READ_RESERVE : 0;
}

int32_t daq_client::simple(uint32_t function, const rpc_values &args)
{
    rpc_values r;
    int rc = call(function, args, "%d", r);
    return rc < 0 ? rc : result(r, 0);
}

daq_client::created daq_client::create_object(uint32_t type, daq_handle parent,
                                              const std::function<void(const created &)> &made)
{
    auto created_of = [](const rpc_values &v) { return created{{word(v, 0), word(v, 1)}, result(v, 2)}; };
    rpc_values r;
    int rc = call(1, {d(type), d(parent.owner), d(parent.key)}, "%d%d%d", r,
                  made ? [&](const rpc_values &v) { made(created_of(v)); } : std::function<void(const rpc_values &)>());
    if (rc < 0)
        return {{}, rc};
    return created_of(r);
}

int32_t daq_client::delete_object(daq_handle h) { return simple(2, {d(h.owner), d(h.key)}); }
int32_t daq_client::activate(daq_handle h) { return simple(3, {d(h.owner), d(h.key)}); }
int32_t daq_client::deactivate(daq_handle h) { return simple(4, {d(h.owner), d(h.key)}); }

int32_t daq_client::add_variables(daq_handle h, const std::vector<daq_variable> &v)
{
    // The image appends: a list longer than one call carries goes in parts.
    const size_t per_call = variables_per_call();
    if (per_call == 0)
        return RPC_TOO_LARGE;
    for (size_t at = 0; at < v.size() || at == 0; at += per_call) {
        const std::vector<daq_variable> part(v.begin() + long(at), v.begin() + long(std::min(v.size(), at + per_call)));
        const int32_t rc = simple(5, {d(h.owner), d(h.key), rpc_value::p(descriptor_words(part))});
        if (rc < 0 || v.empty())
            return rc;
    }
    return 0;
}

daq_client::applied daq_client::apply(daq_handle h)
{
    rpc_values r;
    int rc = call(6, {d(h.owner), d(h.key)}, "%d%d%d%d", r);
    if (rc < 0)
        return {0, 0, 0, rc};
    return {word(r, 0), word(r, 1), word(r, 2), result(r, 3)};
}

daq_client::stamp daq_client::stamp_call(uint32_t function, daq_handle h)
{
    rpc_values r;
    int rc = call(function, {d(h.owner), d(h.key)}, "%d%d%d", r);
    if (rc < 0)
        return {0, 0, rc};
    return {word(r, 0), word(r, 1), result(r, 2)};
}

daq_client::stamp daq_client::time_stamp(daq_handle h) { return stamp_call(7, h); }

daq_client::bytes daq_client::read_variables(daq_handle h, const std::vector<daq_variable> &v, uint32_t size)
{
    // A reply the image's send ring cannot carry is refused here.
    if (size > largest_read())
        return {{}, RPC_TOO_LARGE};
    std::vector<uint32_t> w{h.owner, h.key};
    for (uint32_t x : descriptor_words(v))
        w.push_back(x);
    w.push_back(size);
    rpc_values r;
    int rc = call(8, {rpc_value::p(w)}, "%r%d", r);
    if (rc < 0)
        return {{}, rc};
    return {r[0].bytes, result(r, 1)};
}

int32_t daq_client::write_variables(daq_handle h, const std::vector<daq_variable> &v,
                                    const std::vector<uint8_t> &values)
{
    std::vector<uint32_t> w{h.owner, h.key};
    for (uint32_t x : descriptor_words(v))
        w.push_back(x);
    return simple(9, {rpc_value::p(w), rpc_value::r(values)});
}

int32_t daq_client::set32(daq_handle h, uint32_t id, uint32_t value)
{
    return simple(10, {d(h.owner), d(h.key), d(id), d(value)});
}

int32_t daq_client::set64(daq_handle h, uint32_t id, double value)
{
    return simple(11, {d(h.owner), d(h.key), d(id), rpc_value::real(value)});
}

int32_t daq_client::set_ptr(daq_handle h, uint32_t id, const std::vector<uint8_t> &block)
{
    return simple(12, {d(h.owner), d(h.key), d(id), rpc_value::r(block)});
}

int32_t daq_client::set_equation(daq_handle h, uint32_t id, uint32_t host_word, uint32_t result_type,
                                 const std::vector<uint32_t> &tokens)
{
    return simple(13, {d(h.owner), d(h.key), d(id), d(host_word), d(result_type),
                       rpc_value::r(daq_token_bytes(tokens))});
}

daq_client::value32 daq_client::get32(daq_handle h, uint32_t id)
{
    rpc_values r;
    int rc = call(14, {d(h.owner), d(h.key), d(id)}, "%d%d", r);
    if (rc < 0)
        return {0, rc};
    return {word(r, 0), result(r, 1)};
}

daq_client::value64 daq_client::get64(daq_handle h, uint32_t id)
{
    rpc_values r;
    int rc = call(15, {d(h.owner), d(h.key), d(id)}, "%f%d", r);
    if (rc < 0)
        return {0, rc};
    return {r[0].f, result(r, 1)};
}

daq_client::equation daq_client::get_equation(daq_handle h, uint32_t id)
{
    rpc_values r;
    int rc = call(16, {d(h.owner), d(h.key), d(id)}, "%d%d%r%d", r);
    if (rc < 0)
        return {0, 0, {}, rc};
    return {word(r, 0), word(r, 1), r[2].bytes, result(r, 3)};
}

daq_client::bytes daq_client::get_ptr(daq_handle h, uint32_t id)
{
    rpc_values r;
    int rc = call(17, {d(h.owner), d(h.key), d(id)}, "%r%d", r);
    if (rc < 0)
        return {{}, rc};
    return {r[0].bytes, result(r, 1)};
}

int32_t daq_client::clear_data(daq_handle h) { return simple(18, {d(h.owner), d(h.key)}); }

daq_client::result_word daq_client::result_word_call(uint32_t function, daq_handle h)
{
    rpc_values r;
    int rc = call(function, {d(h.owner), d(h.key)}, "%d%d", r);
    return rc < 0 ? result_word{rc, 0} : result_word{result(r, 0), word(r, 1)};
}

daq_client::result_word daq_client::enable_remote_start(daq_handle h) { return result_word_call(19, h); }
daq_client::result_word daq_client::enable_remote_stop(daq_handle h) { return result_word_call(20, h); }

int32_t daq_client::disable_remote_start(daq_handle h) { return simple(21, {d(h.owner), d(h.key)}); }
int32_t daq_client::disable_remote_stop(daq_handle h) { return simple(22, {d(h.owner), d(h.key)}); }

int32_t daq_client::ack_remote_trigger(daq_handle h, uint32_t a, uint32_t b)
{
    return simple(23, {d(h.owner), d(h.key), d(a), d(b)});
}

int32_t daq_client::reconnect(uint32_t a, uint32_t b) { return simple(24, {d(a), d(b)}); }

daq_client::stamp daq_client::current_sim_time(daq_handle h) { return stamp_call(25, h); }

}  // namespace hostlink
