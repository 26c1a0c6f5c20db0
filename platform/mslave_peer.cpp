/*
 * Plays the slave's side of a dual-port memory command interface: per client, the master fills a
 * command ring and the peer fills a data ring. A master write into the command rings leads, at
 * once or after a delay, to take_all, which decodes entries, publishes the read position, logs
 * each command and passes it to the kind's handler. Answers go back through put_entry. Ring
 * lengths must be powers of two, since positions wrap by masking with ring - 1.
 */
#include "platform/mslave_peer.h"

#include <map>
#include <memory>

#include "platform/cpu.h"

namespace board {

struct mslave_peer {
    dpm_model *dpm = nullptr;
    mslave_layout l;
    mslave_kind kind;
    std::vector<uint32_t> cmd_read;    // slave's command-ring read position per client
    std::vector<uint32_t> data_write;  // slave's data-ring write position per client
    struct entry_rec {
        uint16_t code;
        std::vector<uint16_t> params;
    };
    std::map<uint32_t, entry_rec> entries;  // client << 16 | entry
    std::vector<mslave_command> log;
    uint64_t delay = 0;
    bool silent = false;
    // Status word written after a registration; a negative value writes none.
    int ack = 12;
    int event = 0;
    bool taking = false;
};

namespace {

// Held by pointer because the DPM callback and the event carry a peer's address, which must
// survive growth of the vector.
std::vector<std::unique_ptr<mslave_peer>> &peers()
{
    static std::vector<std::unique_ptr<mslave_peer>> p;
    return p;
}

// Word offsets run: command rings, data rings, then one word per client for data read, command
// read and status. With 4 clients and rings of 64, client 1 has its command ring at 64, its data
// ring at 320 and those words at 513, 517 and 521.
uint32_t addr(const mslave_peer *p, uint32_t word_offset) { return p->l.base + word_offset * p->l.stride; }
uint32_t cmd_ring(const mslave_peer *p, unsigned i) { return i * p->l.ring; }
uint32_t data_ring(const mslave_peer *p, unsigned i) { return (p->l.clients + i) * p->l.ring; }
uint32_t data_read_word(const mslave_peer *p, unsigned i) { return 2 * p->l.ring * p->l.clients + i; }
uint32_t cmd_read_word(const mslave_peer *p, unsigned i) { return (2 * p->l.ring + 1) * p->l.clients + i; }
uint32_t status_word(const mslave_peer *p, unsigned i) { return (2 * p->l.ring + 2) * p->l.clients + i; }

uint16_t rd(const mslave_peer *p, uint32_t word_offset) { return dpm_peer_read(p->dpm, addr(p, word_offset)); }
void wr(mslave_peer *p, uint32_t word_offset, uint16_t v) { dpm_peer_write(p->dpm, addr(p, word_offset), v); }

uint16_t ring_word(const mslave_peer *p, unsigned i, uint32_t pos)
{
    return rd(p, cmd_ring(p, i) + (pos & (p->l.ring - 1)));
}

// Takes the complete entries of client i's command ring.
void take_client(mslave_peer *p, unsigned i)
{
    const uint32_t q = p->l.ring;
    // An entry takes at least one word, so q rounds cover a full ring; the bound ends the loop
    // even when no zero word does.
    for (unsigned guard = 0; guard < q; ++guard) {
        uint32_t pos = p->cmd_read[i];
        const uint16_t first = ring_word(p, i, pos);
        if (first == 0)
            return;
        mslave_command c{i, MSLAVE_UNKNOWN, 0, 0, {}};
        uint32_t at = pos + 1;
        unsigned count = 0;
        if (first & 0x8000u) {
            c.code = first & 0x7FFFu;
            // Registration: 0x8002, entry, code, count, parameters. With count 2 at position 0,
            // the parameters start at 4 and the next entry at 6.
            if (c.code == 2) {
                c.kind = MSLAVE_REGISTER;
                c.entry = ring_word(p, i, at);
                c.code = ring_word(p, i, at + 1);
                count = ring_word(p, i, at + 2);
                at += 3;
            } else {
                unsigned k = p->kind.command_words ? p->kind.command_words(p->kind.ctx, i, c.code) : 0;
                if (k == MSLAVE_VARLEN) {
                    c.kind = MSLAVE_VARIABLE;
                    k = ring_word(p, i, at);
                    at += 1;
                } else {
                    c.kind = MSLAVE_FIXED;
                }
                count = k;
            }
        } else {
            c.kind = MSLAVE_EXECUTE;
            c.entry = first;
            // The key joins client and entry: client 2's entry 5 is 0x20005, apart from another
            // client's entry 5. An unregistered entry gets code 0 and empty parameters.
            auto it = p->entries.find(i << 16 | first);
            static const std::vector<uint16_t> none;
            const uint16_t code = it == p->entries.end() ? 0 : it->second.code;
            c.code = code;
            count = p->kind.execute_words
                        ? p->kind.execute_words(p->kind.ctx, i, code, it == p->entries.end() ? none : it->second.params)
                        : 0;
        }
        if (count > q - 2)
            count = q - 2;  // garbage: the master never sends that much
        for (unsigned k = 0; k < count; ++k)
            c.words.push_back(ring_word(p, i, at + k));
        p->cmd_read[i] = (at + count) & (q - 1);
        // Published once the words are copied out, because the master may reuse their space from
        // here on. Position 6 with scale 2 is published as 12.
        wr(p, cmd_read_word(p, i), static_cast<uint16_t>(p->cmd_read[i] * p->l.scale));
        if (c.kind == MSLAVE_REGISTER) {
            p->entries[i << 16 | c.entry] = {c.code, c.words};
            if (p->ack >= 0)
                wr(p, status_word(p, i), static_cast<uint16_t>(p->ack));
        }
        p->log.push_back(c);
        if (p->kind.command)
            p->kind.command(p->kind.ctx, p, p->log.back());
    }
}

void take_all(mslave_peer *p)
{
    // A silent peer leaves commands in the ring for a later pass. A nested call returns too: it
    // would append to the log and could move the record the running handler holds by reference.
    if (p->silent || p->taking)
        return;
    p->taking = true;  // a module's command handler may write the DPM itself
    for (unsigned i = 0; i < p->l.clients; ++i)
        take_client(p, i);
    p->taking = false;
}

void fire(void *ctx)
{
    auto *p = static_cast<mslave_peer *>(ctx);
    // Cleared first, so that a master write during take_all can schedule the next event.
    p->event = 0;
    take_all(p);
}

void on_write(void *ctx, uint32_t byte_address, uint16_t value)
{
    auto *p = static_cast<mslave_peer *>(ctx);
    const uint32_t first = p->l.base;
    const uint32_t end = addr(p, p->l.clients * p->l.ring);
    if (byte_address < first || byte_address >= end) {
        if (p->kind.master_write)
            p->kind.master_write(p->kind.ctx, p, byte_address, value);
        return;  // only the command rings concern the slave's loop
    }
    if (p->delay == 0) {
        take_all(p);
    } else if (p->event == 0) {
        // Writes during a pending event share it, so the delay counts from the first of them.
        p->event = event_after(p->delay, fire, p);
    }
}

bool put_entry(mslave_peer *p, unsigned i, const uint16_t *head, unsigned nhead, const uint16_t *words, unsigned n)
{
    if (i >= p->l.clients || nhead == 0)
        return false;
    const uint32_t q = p->l.ring;
    // The extra word is the closing zero; an entry that does not fit leaves the ring untouched and
    // sets status 11.
    if (nhead + n + 1 > mslave_peer_data_space(p, i)) {
        wr(p, status_word(p, i), 11);
        return false;
    }
    // The first word, at h, is written last and makes the entry visible: a master that stops at
    // zero does not see half an entry. With ring 64 and h 62, one head and three words fill 62,
    // 63, 0 and 1, and the closing zero goes to 2.
    const uint32_t h = p->data_write[i];
    uint32_t at = h + 1;
    for (unsigned k = 1; k < nhead; ++k, ++at)
        wr(p, data_ring(p, i) + (at & (q - 1)), head[k]);
    for (unsigned k = 0; k < n; ++k, ++at)
        wr(p, data_ring(p, i) + (at & (q - 1)), words[k]);
    p->data_write[i] = at & (q - 1);
    wr(p, data_ring(p, i) + p->data_write[i], 0);
    wr(p, data_ring(p, i) + h, head[0]);
    return true;
}

}  // namespace

mslave_peer *mslave_peer_attach(dpm_model *dpm, const mslave_layout &layout, const mslave_kind &kind)
{
    for (auto &old : peers())
        if (old->dpm == dpm) {
            // Detaching erases from the vector being walked, so the loop must end here.
            mslave_peer_detach(old.get());
            break;
        }
    auto p = std::make_unique<mslave_peer>();
    p->dpm = dpm;
    p->l = layout;
    p->kind = kind;
    p->cmd_read.assign(layout.clients, 0);
    p->data_write.assign(layout.clients, 0);
    mslave_peer *raw = p.get();
    peers().push_back(std::move(p));
    dpm_model_on_master_write(dpm, on_write, raw);
    return raw;
}

void mslave_peer_detach(mslave_peer *peer)
{
    auto &all = peers();
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it->get() == peer) {
            // The event and the write hook both hold this peer's address, so they go before erase
            // frees it.
            if (peer->event)
                event_cancel(peer->event);
            if (dpm_model *d = peer->dpm)
                dpm_model_on_master_write(d, nullptr, nullptr);
            all.erase(it);
            return;
        }
    }
}

void mslave_peer_detach_all()
{
    while (!peers().empty())
        mslave_peer_detach(peers().back().get());
}

dpm_model *mslave_peer_dpm(mslave_peer *peer) { return peer->dpm; }
const mslave_layout &mslave_peer_layout(const mslave_peer *peer) { return peer->l; }

void mslave_peer_set_delay(mslave_peer *peer, uint64_t ticks) { peer->delay = ticks; }
void mslave_peer_set_silent(mslave_peer *peer, bool silent) { peer->silent = silent; }
void mslave_peer_set_ack(mslave_peer *peer, int status) { peer->ack = status; }
// Takes commands now whatever the delay, unless the peer is silent.
void mslave_peer_poll(mslave_peer *peer) { take_all(peer); }

const std::vector<mslave_command> &mslave_peer_commands(const mslave_peer *peer) { return peer->log; }
void mslave_peer_commands_clear(mslave_peer *peer) { peer->log.clear(); }

uint16_t mslave_peer_entry_code(const mslave_peer *peer, unsigned client, uint16_t entry)
{
    auto it = peer->entries.find(client << 16 | entry);
    return it == peer->entries.end() ? 0 : it->second.code;
}

bool mslave_peer_answer(mslave_peer *peer, unsigned client, uint16_t entry, const uint16_t *words, unsigned n)
{
    return put_entry(peer, client, &entry, 1, words, n);
}

bool mslave_peer_answer_var(mslave_peer *peer, unsigned client, uint16_t entry, const uint16_t *words,
                            unsigned n)
{
    const uint16_t head[2] = {entry, static_cast<uint16_t>(n)};
    return put_entry(peer, client, head, 2, words, n);
}

bool mslave_peer_raw(mslave_peer *peer, unsigned client, const uint16_t *words, unsigned n)
{
    // The test for n comes first, as n - 1 would wrap at zero.
    return n > 0 && put_entry(peer, client, words, 1, words + 1, n - 1);
}

unsigned mslave_peer_data_space(const mslave_peer *peer, unsigned client)
{
    const uint32_t q = peer->l.ring;
    const uint32_t r = rd(peer, data_read_word(peer, client)) & (q - 1);
    // One word stays free so that equal positions mean empty. With ring 64, read 10 and write 60
    // this gives 13; with both equal, 63.
    return (r - peer->data_write[client] - 1) & (q - 1);
}

void mslave_peer_status_set(mslave_peer *peer, unsigned client, uint16_t status)
{
    wr(peer, status_word(peer, client), status);
}

uint16_t mslave_peer_status(const mslave_peer *peer, unsigned client) { return rd(peer, status_word(peer, client)); }

}  // namespace board
